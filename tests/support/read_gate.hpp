// A program held part way through its read of a file, so that a test changes
// the file at a moment it knows, as another process would: the program has
// opened the file and read its first part, and reads the rest after the
// change. The gate is a library preloaded into the program
// (tests/support/read_gate.cpp); a build without any hook of its own is held
// the same way. No timing is involved: the test waits for the program to
// reach the gate, changes the file, and lets it go.
//
// Also the changes another process makes to a file: rewritten in place with
// the same length (dd conv=notrunc), appended to, cut short (a rotation by
// copy and truncate), a new file renamed over the name; each with its
// modification time put back afterwards or not (rsync --inplace -t, touch -r).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "core/files.hpp"

#ifndef QV5_READ_GATE_LIB
#error "QV5_READ_GATE_LIB names the preloaded gate library"
#endif

namespace qv5::test {

class ReadGate {
 public:
  // Holds the first read of the file now at `file` that starts at or past
  // byte `at`, in any process of the run; `dir` is a folder of the test's.
  // With `by_name`, the file read by that (absolute) name, which need not
  // be there yet: one the run makes.
  ReadGate(const std::string& dir, const std::string& file, uint64_t at, bool by_name = false) : dir_(dir) {
    struct stat st {};
    if (by_name) {
      file_ = file;
    } else {
      if (::stat(file.c_str(), &st) != 0) return;
      file_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    at_ = at;
    if (::mkfifo((dir + "/reached").c_str(), 0600) != 0 || ::mkfifo((dir + "/go").c_str(), 0600) != 0) return;
    // Open before the program starts, so that its open for writing never
    // waits for this one.
    reached_ = ::open((dir + "/reached").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~ReadGate() {
    if (reached_ >= 0) ::close(reached_);
  }
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  bool ready() const { return reached_ >= 0; }

  // The environment that preloads the gate into the program.
  std::vector<std::string> env() const {
    return {"LD_PRELOAD=" QV5_READ_GATE_LIB, "ASAN_OPTIONS=verify_asan_link_order=0", "QV5_READ_GATE=" + dir_,
            "QV5_READ_GATE_FILE=" + file_, "QV5_READ_GATE_AT=" + std::to_string(at_)};
  }

  // Waits until a process of the run started as `pid` is held at the gate:
  // true then, false when `pid` ended without coming to it.
  bool wait_held(pid_t pid) {
    while (true) {
      pollfd p{reached_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
        char c;
        if (::read(reached_, &c, 1) == 1) return true;
      }
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return false;
    }
  }

  // Lets the held process read on.
  void release() {
    const std::string go = dir_ + "/go";
    // The held process opens its end right after it said it was held.
    int fd;
    while ((fd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (fd >= 0) ::close(fd);
  }

 private:
  std::string dir_, file_;
  uint64_t at_ = 0;
  int reached_ = -1;
};

// How another process changes a file that a program reads.
enum class Change {
  rewrite_in_place,  // the same length, other bytes, written over the file (dd conv=notrunc)
  append,            // bytes added at its end
  truncate,          // cut to half its length (a rotation by copy and truncate)
  rename_over,       // another file put at its name by a rename
};

inline const char* change_name(Change c) {
  switch (c) {
    case Change::rewrite_in_place: return "rewritten in place";
    case Change::append: return "appended to";
    case Change::truncate: return "cut to half";
    case Change::rename_over: return "renamed over";
  }
  return "";
}

inline const std::vector<Change>& all_changes() {
  static const std::vector<Change> all = {Change::rewrite_in_place, Change::append, Change::truncate,
                                          Change::rename_over};
  return all;
}

// Makes `change` to the file at `path`, whose bytes are `was`; `other` is a
// version of the same length with other bytes. With `time_put_back`, the
// modification time it had is set again afterwards. False when a step failed.
inline bool change_file(const std::string& path, Change change, BytesView was, BytesView other,
                        bool time_put_back = false) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return false;
  bool ok = false;
  switch (change) {
    case Change::rewrite_in_place: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ok = fd >= 0 && ::pwrite(fd, other.data(), other.size(), 0) == static_cast<ssize_t>(other.size());
      if (fd >= 0) ::close(fd);
      break;
    }
    case Change::append: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      const BytesView more = other.substr(0, other.size() / 4);
      ok = fd >= 0 && ::write(fd, more.data(), more.size()) == static_cast<ssize_t>(more.size());
      if (fd >= 0) ::close(fd);
      break;
    }
    case Change::truncate:
      ok = ::truncate(path.c_str(), static_cast<off_t>(was.size() / 2)) == 0;
      break;
    case Change::rename_over: {
      const std::string beside = path + ".new";
      write_file(beside, other);
      ok = ::rename(beside.c_str(), path.c_str()) == 0;
      break;
    }
  }
  if (ok && time_put_back) {
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ok = ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
  }
  return ok;
}

}  // namespace qv5::test
