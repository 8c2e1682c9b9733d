// Changes made right after a file was written can fall in the same tick of
// the file system's coarse clock and get the same change time. A test that
// changes a file to see the change time move first waits until that clock
// has passed the file's change time: a probe file beside it is written until
// its own change time differs. No sleeping: the wait ends on the condition.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/errors.hpp"
#include "core/files.hpp"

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

}  // namespace qv5::test
