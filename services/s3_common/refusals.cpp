#include "services/s3_common/refusals.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <iostream>

#include "core/decode_budget.hpp"

namespace qv5::s3 {

FileIdentity FileIdentity::of(const struct stat& st) {
  FileIdentity id;
  id.present = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

FileIdentity FileIdentity::at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return of(st);
}

bool FileIdentity::operator==(const FileIdentity& o) const {
  if (present != o.present) return false;
  if (!present) return true;
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

bool about_the_object(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const ExitRequest&) {
    return true;  // the engine would not trust what it decoded
  } catch (const ObjectRefused&) {
    return true;
  } catch (const Error& e) {
    return about_the_object(e);
  } catch (...) {
    return false;  // no memory, or a library's own failure
  }
}

bool about_the_object(const Error& e) {
  if (dynamic_cast<const SettingError*>(&e)) return false;
  // A read error of the medium is the file's; any other (no space, no
  // descriptors, a file gone meanwhile) is the service's or passing.
  const auto* os = dynamic_cast<const OSError*>(&e);
  return !os || os->err() == EIO;
}

namespace {

// `text` without the names of error kinds that libraries put in brackets
// ("corrupt backend stream (LZMAError)").
std::string without_kind_names(std::string text) {
  for (size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1)) {
    const size_t close = text.find(')', open);
    if (close == std::string::npos) break;
    const std::string_view inside = std::string_view(text).substr(open + 1, close - open - 1);
    const bool kind = inside.size() > 5 && inside.ends_with("Error") &&
                      std::all_of(inside.begin(), inside.end(), [](char c) {
                        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                      });
    if (!kind) continue;
    const size_t from = open > 0 && text[open - 1] == ' ' ? open - 1 : open;
    text.erase(from, close + 1 - from);
    open = from == 0 ? 0 : from - 1;
  }
  return text;
}

}  // namespace

std::string failure_words(const std::exception& e) {
  std::string why;
  if (const auto* refused = dynamic_cast<const ObjectRefused*>(&e)) {
    why = refused->what();
  } else if (const auto* os = dynamic_cast<const OSError*>(&e)) {
    why = std::string("its file cannot be read (") + std::strerror(os->err()) + ")";
  } else if (const auto* error = dynamic_cast<const Error*>(&e)) {
    // The engine's refusals are its own sentences; what a library or a
    // format's parser raised on the way (a missing key, an index past the
    // end, bytes that are not text, a stream cut short) names no more than
    // that the bytes are not what they should be.
    const std::string_view kind = error->kind();
    if (dynamic_cast<const QV5Error*>(error) || kind == "ValueError" || kind == "ImportError" ||
        kind == "RuntimeError")
      why = without_kind_names(error->what());
  } else {
    why = without_kind_names(e.what());
  }
  if (why.empty()) why = "it is damaged, cut short or another kind of file";
  // One line: the reason is quoted text from the files, never a line break.
  for (char& c : why)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return why;
}

std::string failure_words(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ExitRequest&) {
    return "its decode does not give back what was stored";
  } catch (const std::exception& e) {
    return failure_words(e);
  } catch (...) {
  }
  return "unknown failure";
}

std::string refusal_sentence(const std::string& key, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ObjectRefused& e) {
    return e.what();
  } catch (...) {
  }
  return "the object '" + key + "' cannot be read back: " + failure_words(failure);
}

void tell_once(const ObjectRefused& refused) {
  if (refused.first()) tell_line(refused.what());
}

void tell_line(const std::string& sentence) {
  std::string line = "error: " + sentence;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  line += "\n";
  std::cout << std::flush;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<ObjectRefused> RefusalMemo::find(const std::string& key, const std::vector<FileIdentity>& files) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.files != files) return std::nullopt;
  return ObjectRefused(it->second.sentence, false);
}

std::optional<ObjectRefused> RefusalMemo::keep(const std::string& key, std::vector<FileIdentity> files,
                                               const std::exception_ptr& failure) {
  if (!about_the_object(failure)) return std::nullopt;
  const std::string sentence = refusal_sentence(key, failure);
  std::lock_guard<std::mutex> hold(lock_);
  if (entries_.size() >= capacity_ && !entries_.count(key)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.order < oldest->second.order) oldest = it;
    entries_.erase(oldest);
  }
  entries_[key] = Entry{std::move(files), sentence, next_++};
  return ObjectRefused(sentence, true);
}

void RefusalMemo::forget(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.erase(key);
}

size_t RefusalMemo::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

}  // namespace qv5::s3
