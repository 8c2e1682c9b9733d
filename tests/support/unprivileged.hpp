// Runs a piece of a test as an unprivileged user, so that permission bits
// hold (root reads a mode-000 directory all the same): in a child process
// that takes the uid and gid of "nobody" (65534) when this process is root,
// or in this process otherwise. What the piece prints is returned.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

#include "tests/support/capture.hpp"

namespace qv5::test {

inline std::string output_as_unprivileged(const std::function<void()>& fn) {
  if (::geteuid() != 0) return capture_stdout(fn);
  std::cout.flush();
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    int status = 0;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      status = 3;
    } else {
      try {
        fn();
      } catch (const std::exception& e) {
        std::printf("exception: %s\n", e.what());
      }
    }
    std::cout.flush();
    std::fflush(stdout);
    ::_exit(status);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) out += "[child ended with status " + std::to_string(ws) + "]";
  return out;
}

}  // namespace qv5::test
