#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/unique_fd.hpp"

extern char** environ;

namespace qv5 {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno, "pipe");
    read.adopt(fds[0]);
    write.adopt(fds[1]);
  }
};

// Owns a started child until it has been waited for; a child left behind by
// an exception is killed and reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    wait_blocking();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reaps the child if it has ended; true then, with its status in `status`.
  bool try_wait(int& status) {
    int ws = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &ws, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r < 0) throw_os_error(errno, "waitpid");
    if (r == 0) return false;
    pid_ = -1;
    status = WIFSIGNALED(ws) ? -WTERMSIG(ws) : WEXITSTATUS(ws);
    return true;
  }
  void kill_and_wait() {
    ::kill(pid_, SIGKILL);
    wait_blocking();
  }

 private:
  void wait_blocking() {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  pid_t pid_;
};

std::string timeout_message(const std::vector<std::string>& argv, double seconds) {
  std::string cmd;
  for (const std::string& a : argv) {
    if (!cmd.empty()) cmd += ' ';
    cmd += a;
  }
  const std::string secs = seconds == std::floor(seconds) && std::abs(seconds) < 1e15
                               ? std::to_string(static_cast<long long>(seconds))
                               : float_repr(seconds);
  return "Command '" + cmd + "' timed out after " + secs + " seconds";
}

// Milliseconds left before `deadline` for poll, rounded up so the wait never
// ends just short of it; -1 without a deadline.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

bool expired(const std::optional<Clock::time_point>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw ValueError("run_process: empty argument vector");
  // An argument vector carries C strings: a NUL would silently cut the text.
  for (const std::string& a : argv)
    if (a.find('\0') != std::string::npos) throw ValueError("a path holds a NUL byte");
  if (options.timeout && !(*options.timeout >= 0)) throw ValueError("run_process: negative time limit");
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (options.timeout) {
    // Limits beyond a year are treated as none rather than overflowing.
    if (*options.timeout < 365.0 * 24 * 3600)
      deadline = start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(*options.timeout));
  }

  Pipe out_pipe, err_pipe;
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe.write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe.write.get(), 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  // The child starts with default signal actions and an empty mask, whatever
  // this process ignores or blocks (a server that ignores SIGPIPE and SIGXFSZ).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) sigaddset(&defaults, sig);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw OSError(rc, argv[0]);
  Child child(pid);
  // Only the child holds the write ends now, so end of file means it closed them.
  out_pipe.write.reset();
  err_pipe.write.reset();

  ProcessResult result;
  Bytes* sinks[2] = {&result.out, &result.err};
  UniqueFd* sources[2] = {&out_pipe.read, &err_pipe.read};
  char buf[65536];
  while (sources[0]->get() >= 0 || sources[1]->get() >= 0) {
    pollfd pfds[2];
    int idx[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (sources[i]->get() < 0) continue;
      pfds[n] = {sources[i]->get(), POLLIN, 0};
      idx[n++] = i;
    }
    const int ready = ::poll(pfds, n, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "poll");
    }
    if (ready == 0) {
      if (!expired(deadline)) continue;
      child.kill_and_wait();
      throw TimeoutError(timeout_message(argv, *options.timeout));
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = idx[k];
      const ssize_t got = ::read(sources[i]->get(), buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw_os_error(errno, "read");
      }
      if (got == 0)
        sources[i]->reset();
      else
        sinks[i]->append(buf, static_cast<size_t>(got));
    }
    if (expired(deadline)) {
      child.kill_and_wait();
      throw TimeoutError(timeout_message(argv, *options.timeout));
    }
  }

  // Both outputs are closed; the child may still be running (it closed them
  // itself or handed them on), so its end is waited for under the same limit.
  while (!child.try_wait(result.status)) {
    if (expired(deadline)) {
      child.kill_and_wait();
      throw TimeoutError(timeout_message(argv, *options.timeout));
    }
    const int ms = poll_timeout(deadline);
    ::poll(nullptr, 0, ms < 0 || ms > 10 ? 10 : ms);
  }
  return result;
}

}  // namespace qv5
