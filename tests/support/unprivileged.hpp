// Runs a piece of a test, or a program, without the powers that let root
// pass permission bits (root reads a mode-000 file all the same), so that a
// file "this user may not read" is one. The uid stays: changing user would
// lose the build itself when the checkout lies in a private home directory
// (mode 0700), whereas an owner without powers still reaches its own files.
// What is taken is every capability, from the process and from whatever it
// starts; a user other than root has none to take.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture.hpp"

namespace qv5::test {

// Takes every capability from this process and from the programs it starts;
// false when that failed. No new privileges is what keeps a started program
// from gaining them back as root would; the emptied bounding set says the
// same where this process may empty it.
inline bool drop_root_powers() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  return ::syscall(SYS_capset, &header, none) == 0;
}

// The command line that starts `exe` with `args` without those powers, as
// `drop_root_powers` leaves a process: through setpriv (util-linux) when this
// process is root, as it is otherwise.
inline std::vector<std::string> unprivileged_command(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  if (::geteuid() == 0)
    words = {"/usr/bin/setpriv", "--no-new-privs", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all",
             "--"};
  words.push_back(exe);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// Runs `fn` so, in a child process when this process is root, or in this
// process otherwise; what it prints is returned.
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
    if (!drop_root_powers()) {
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

// Runs `fn`, whose checks are the test's own (EXPECT_...), without those
// powers: in a child when this process is root, where a check that fails
// is printed, and fails the test here with what the child printed.
inline void expect_as_unprivileged(const std::function<void()>& fn) {
  if (::geteuid() != 0) return fn();
  static const std::string failed = "[a check failed without root's powers]";
  const auto failures = [] {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed() ? 1 : 0;
    return n;
  };
  const std::string out = output_as_unprivileged([&] {
    const int before = failures();
    fn();
    if (failures() > before) std::printf("%s\n", failed.c_str());
  });
  if (out.find(failed) != std::string::npos || out.find("[child ended") != std::string::npos ||
      out.find("exception: ") != std::string::npos)
    ADD_FAILURE() << out;
}

}  // namespace qv5::test
