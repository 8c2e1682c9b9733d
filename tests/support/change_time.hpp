// Changes made right after a file was written can fall in the same tick of
// the file system's coarse clock and get the same change time. A test that
// changes a file to see the change time move first waits until that clock
// has passed the file's change time: a probe file beside it is written until
// its own change time differs. No sleeping: the wait ends on the condition.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/unique_fd.hpp"

namespace qv5::test {

inline void past_change_time_of(const std::string& path) {
  struct stat was {};
  if (::stat(path.c_str(), &was) != 0) throw_os_error(path);
  const std::string probe = path + ".probe";
  for (int i = 0;; ++i) {
    write_file(probe, std::to_string(i));
    struct stat now {};
    if (::stat(probe.c_str(), &now) != 0) throw_os_error(probe);
    if (now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec) break;
  }
  ::unlink(probe.c_str());
}

// An edit as an editor that writes over the same inode makes it: `edit`
// changes the file's bytes (their size kept), written back from the start
// once the change time can move.
inline void edit_in_place(const std::string& path, const std::function<void(Bytes&)>& edit) {
  past_change_time_of(path);
  Bytes b = read_file(path);
  edit(b);
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::pwrite(fd.get(), b.data(), b.size(), 0) != static_cast<ssize_t>(b.size()))
    throw_os_error(path);
}

// Runs `change` on the file, then puts its access and modification times
// back, as `touch -r` does: only the change time still tells.
inline void keeping_times(const std::string& path, const std::function<void()>& change) {
  struct stat was {};
  if (::stat(path.c_str(), &was) != 0) throw_os_error(path);
  change();
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw_os_error(path);
}

}  // namespace qv5::test
