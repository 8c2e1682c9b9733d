// Run directories of a process that was killed: a child makes `n`
// ScratchAreas in `area` and ends without their destructors, as SIGKILL
// would end it. Their paths; leftovers are then written into them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/originals.hpp"
#include "core/scratch_area.hpp"

namespace qv5::test {

// The mark of a process that has ended: a child's, read from it before it
// exits and kept once it has been waited for. "" if no child could be made.
inline std::string ended_process_mark() {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string mark = detail::process_mark();
    ::_exit(::write(fds[1], mark.data(), mark.size()) == static_cast<ssize_t>(mark.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string mark;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) mark.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int ws = 0;
  if (pid < 0 || ::waitpid(pid, &ws, 0) != pid) return "";
  return mark;
}

inline std::vector<std::string> dead_runs(const std::string& area, int n) {
  int link[2];
  if (::pipe(link) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(link[0]);
    try {
      for (int i = 0; i < n; ++i) {
        auto* run = new ScratchArea(area);  // never destroyed: the process dies holding it
        const std::string line = run->path() + "\n";
        if (::write(link[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
      }
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(link[1]);
  std::string text;
  char buf[4096];
  for (ssize_t got; (got = ::read(link[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
  ::close(link[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::vector<std::string> paths;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) paths.push_back(text.substr(at, nl - at));
  return paths;
}

inline std::string dead_run(const std::string& area) {
  const std::vector<std::string> one = dead_runs(area, 1);
  return one.empty() ? "" : one[0];
}

}  // namespace qv5::test
