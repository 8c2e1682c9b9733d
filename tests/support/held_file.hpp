// Files the world holds, made the way the world holds them: a process that
// keeps a file open for appending (a daemon and its log) and appends a line
// when asked, and a file mounted over a name (`mount --bind`, as container
// platforms place files), which can then be neither renamed nor removed
// there (EBUSY).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/unprivileged.hpp"

namespace qv5::test {

class ChildWriter {
 public:
  // A child process opens `path` for appending and holds it until the
  // guard goes; `without_powers`: the child drops root's capabilities first.
  // `through_a_mapping`: the child maps the file shared and writable and
  // closes its descriptor, so that only the mapping holds it; a write then
  // goes over the file's first bytes.
  explicit ChildWriter(const std::string& path, bool without_powers = false, bool through_a_mapping = false) {
    int cmd[2], ack[2];
    if (::pipe2(cmd, O_CLOEXEC) != 0) return;
    if (::pipe2(ack, O_CLOEXEC) != 0) {
      ::close(cmd[0]);
      ::close(cmd[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(cmd[1]);
      ::close(ack[0]);
      const int fd = without_powers && !drop_root_powers()
                         ? -1
                         : ::open(path.c_str(), through_a_mapping ? O_RDWR : O_WRONLY | O_APPEND);
      char* mapped = nullptr;
      struct stat st {};
      if (fd >= 0 && through_a_mapping) {
        void* at = ::fstat(fd, &st) == 0 && st.st_size > 0
                       ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                       : MAP_FAILED;
        ::close(fd);
        if (at != MAP_FAILED) mapped = static_cast<char*>(at);
      }
      char ok = fd >= 0 && (!through_a_mapping || mapped) ? '1' : '0';
      if (::write(ack[1], &ok, 1) != 1 || ok != '1') ::_exit(1);
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(cmd[0], buf, sizeof buf);
        if (n <= 0) ::_exit(0);
        if (mapped) {
          ok = n <= st.st_size ? '1' : '0';
          if (ok == '1') std::memcpy(mapped, buf, static_cast<size_t>(n));
        } else {
          ok = ::write(fd, buf, static_cast<size_t>(n)) == n ? '1' : '0';
        }
        if (::write(ack[1], &ok, 1) != 1) ::_exit(1);
      }
    }
    ::close(cmd[0]);
    ::close(ack[1]);
    cmd_ = cmd[1];
    ack_ = ack[0];
    char ok = 0;
    works_ = pid_ > 0 && ::read(ack_, &ok, 1) == 1 && ok == '1';
  }
  ~ChildWriter() {
    if (cmd_ >= 0) ::close(cmd_);
    if (ack_ >= 0) ::close(ack_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ChildWriter(const ChildWriter&) = delete;
  ChildWriter& operator=(const ChildWriter&) = delete;

  bool works() const { return works_; }
  // Has the child append `text` through the descriptor it holds.
  bool write(const std::string& text) {
    char ok = 0;
    return works_ && ::write(cmd_, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
           ::read(ack_, &ok, 1) == 1 && ok == '1';
  }

 private:
  pid_t pid_ = -1;
  int cmd_ = -1;
  int ack_ = -1;
  bool works_ = false;
};

class BindMount {
 public:
  // Mounts the file `source` over the file `target`.
  BindMount(const std::string& source, const std::string& target) : target_(target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) works_ = true;
    else why_not_ = "a bind mount could not be made (" + std::string(std::strerror(errno)) + ")";
  }
  ~BindMount() {
    if (works_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool works() const { return works_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::string target_;
  bool works_ = false;
  std::string why_not_;
};

}  // namespace qv5::test
