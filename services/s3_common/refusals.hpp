// What a read of an object found when the object could not be served,
// kept while the files it was made from stay the same files, so that a
// refused object is refused again at once on every road rather than decoded
// again on every request.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace qv5::s3 {

// One file as the system knows it: a rename over it, a rewrite in place or
// a change of its times gives another identity. A file that is not there
// is an identity too (`present` false), so that its appearing counts as a
// change.
struct FileIdentity {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  static FileIdentity of(const struct stat& st);
  // The identity of the file at `path` (links followed); absent when there
  // is none.
  static FileIdentity at(const std::string& path);
  bool operator==(const FileIdentity& o) const;
};

// An object that cannot be served: its container, or a file it needs beside
// it, cannot be read back. The message is one sentence naming the object.
// first() is true for the request whose read found it; later requests are
// answered from what was found, and say nothing more of it in the log.
class ObjectRefused : public Error {
 public:
  ObjectRefused(const std::string& msg, bool first) : Error(msg), first_(first) {}
  const char* kind() const noexcept override { return "ObjectRefused"; }
  bool first() const { return first_; }

 private:
  bool first_;
};

// Whether a failed read says something of the object's files rather than of
// the service's own state (a full scratch disk, no descriptors or memory
// left, a setting): the former is kept, the latter passes out and the next
// request tries again. The engine's refusal of its output is about the file.
bool about_the_object(const std::exception_ptr& failure);
bool about_the_object(const Error& e);

// What a failed read found, in the system's words: the engine's own
// sentence, never the name of an error's kind.
std::string failure_words(const std::exception_ptr& failure);
std::string failure_words(const std::exception& e);
// The sentence an object's refusal is told with: failure_words after
// "the object 'K' cannot be read back: ".
std::string refusal_sentence(const std::string& key, const std::exception_ptr& failure);

// Says a refusal on standard error ("error: <sentence>") when it is the
// first of its files, nothing otherwise: a service names each refused
// object once, never once per request.
void tell_once(const ObjectRefused& refused);
// The line itself: "error: " and `sentence` on one line (control bytes
// as spaces), after what standard output holds.
void tell_line(const std::string& sentence);

// Failures kept per object key, each with the identities of the files it
// was found on; at most `capacity` keys (the oldest found goes first).
// Safe to share between threads.
class RefusalMemo {
 public:
  explicit RefusalMemo(size_t capacity = 16384) : capacity_(capacity) {}
  // The refusal kept for `key` when `files` are still the files it was
  // found on, as an ObjectRefused with first() false; nullopt otherwise.
  std::optional<ObjectRefused> find(const std::string& key, const std::vector<FileIdentity>& files) const;
  // Keeps the refusal of `key`, found on `files`, unless `failure` is not
  // about the object; returns the ObjectRefused to throw (first() true when
  // kept here), or nullopt when the failure is to pass out as it is.
  std::optional<ObjectRefused> keep(const std::string& key, std::vector<FileIdentity> files,
                                    const std::exception_ptr& failure);
  void forget(const std::string& key);
  size_t size() const;

 private:
  struct Entry {
    std::vector<FileIdentity> files;
    std::string sentence;
    uint64_t order = 0;
  };
  size_t capacity_;
  mutable std::mutex lock_;
  std::map<std::string, Entry> entries_;
  uint64_t next_ = 0;
};

}  // namespace qv5::s3
