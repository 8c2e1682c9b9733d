// Runs a built program the way a user would and captures what it did: exit
// status, standard output and standard error. Standard input is /dev/null
// unless the caller hands in a descriptor (the read end of a pipe it feeds).
// The output goes to anonymous memory files, so the run leaves nothing in the
// working directory or the temporary directory that a test may inspect.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace qv5::test {

struct ProgramResult {
  int status = -1;  // exit status; 128 + signal when killed; 127 when it could not start
  std::string out, err;
};

// The count a program printed after `marker` in `text` (digits and
// thousands commas, "# matched 1,234"); -1 when there is none.
inline int64_t count_after(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return -1;
  std::string digits;
  for (size_t i = at + marker.size();
       i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ','); ++i)
    if (text[i] != ',') digits += text[i];
  return digits.empty() ? -1 : std::stoll(digits);
}

// Bytes process `pid` ("self" for this one) and the children it has waited
// for wrote to files, as the kernel counted them when they were dirtied
// (removed files too); 0 where /proc does not say.
inline uint64_t file_bytes_written(const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/io");
  std::string key;
  while (in >> key) {
    uint64_t v = 0;
    in >> v;
    if (key == "write_bytes:") return v;
  }
  return 0;
}

namespace detail {

// An anonymous file that a child writes and the parent reads back.
class CaptureFile {
 public:
  CaptureFile() : fd_(::memfd_create("qv5-test-capture", MFD_CLOEXEC)) {}
  ~CaptureFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  CaptureFile(CaptureFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  int fd() const { return fd_; }
  std::string contents() const {
    std::string out;
    if (fd_ < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return out;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

// The current environment with `env` applied: "NAME=value" sets NAME, a bare
// "NAME" removes it.
inline std::vector<std::string> child_environment(const std::vector<std::string>& env) {
  auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    bool overridden = false;
    for (const std::string& o : env) overridden = overridden || name_of(o) == name_of(kv);
    if (!overridden) out.push_back(kv);
  }
  for (const std::string& o : env)
    if (o.find('=') != std::string::npos) out.push_back(o);
  return out;
}

// Starts `exe` with `args` (not counting the program itself) in `cwd` (empty:
// the current directory), with the environment changed as `env` says, `stdin_fd`
// (when not negative; /dev/null otherwise) as standard input and `out_fd`,
// `err_fd` as standard output and error. The child starts with the default
// action for the signals a user sends, even when this process was started
// with them ignored (a background job). The pid, or -1 with the reason in
// `error`.
inline pid_t spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                   const std::vector<std::string>& env, int stdin_fd, int out_fd, int err_fd,
                   std::string& error) {
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(env);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    error = "cannot run " + exe + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

}  // namespace detail

// A program started by start_program and not yet waited for.
// One left unwaited (a failed assertion on the way) is killed and reaped.
class RunningProgram {
 public:
  RunningProgram(RunningProgram&& o) noexcept
      : pid_(o.pid_), start_error_(std::move(o.start_error_)),
        out_(std::move(o.out_)), err_(std::move(o.err_)) {
    o.pid_ = -1;
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return pid_; }
  // Waits for the program to end and returns what it did.
  ProgramResult wait() {
    ProgramResult r;
    if (pid_ < 0) {
      r.status = 127;
      r.err = start_error_;
      return r;
    }
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = out_.contents();
    r.err = err_.contents();
    return r;
  }

 private:
  friend RunningProgram start_program(const std::string&, const std::vector<std::string>&,
                                      const std::string&, const std::vector<std::string>&, int);
  RunningProgram() = default;
  pid_t pid_ = -1;
  std::string start_error_;
  detail::CaptureFile out_, err_;
};

// Starts `exe` with `args` (not counting the program itself) in `cwd` (empty:
// the current directory), with the environment changed as `env` says, and
// `stdin_fd` (when not negative) as its standard input.
inline RunningProgram start_program(const std::string& exe, const std::vector<std::string>& args,
                                    const std::string& cwd = "",
                                    const std::vector<std::string>& env = {},
                                    int stdin_fd = -1) {
  RunningProgram p;
  if (p.out_.fd() < 0 || p.err_.fd() < 0) {
    p.start_error_ = std::string("cannot capture output: ") + std::strerror(errno);
    return p;
  }
  p.pid_ = detail::spawn(exe, args, cwd, env, stdin_fd, p.out_.fd(), p.err_.fd(), p.start_error_);
  return p;
}

// Runs `exe` to its end; the arguments are those of start_program.
inline ProgramResult run_program(const std::string& exe, const std::vector<std::string>& args,
                                 const std::string& cwd = "",
                                 const std::vector<std::string>& env = {}) {
  return start_program(exe, args, cwd, env).wait();
}

// A running service program, its standard output on a pipe so that a test
// can wait for its start-up line and its standard error in an anonymous
// file; killed at scope exit if still running.
class ServiceProgram {
 public:
  ServiceProgram(const std::string& exe, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
    int fds[2];
    if (err_.fd() < 0 || ::pipe2(fds, O_CLOEXEC) != 0) return;
    out_ = fds[0];
    std::string ignored;
    pid_ = detail::spawn(exe, args, "", env, -1, fds[1], err_.fd(), ignored);
    ::close(fds[1]);
  }
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;
  ~ServiceProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // One line of standard output (without its newline); "" at the end or
  // after 20 s.
  std::string line() {
    std::string s;
    char c;
    while (true) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0 || ::read(out_, &c, 1) != 1) return s;
      if (c == '\n') return s;
      s += c;
    }
  }
  // The running program's process id (-1 when it never started).
  pid_t pid() const { return pid_; }
  // Sends `sig` (0: none) and waits: exit status, rest of stdout, stderr.
  // A program that never started gives status -1 and nothing else.
  ProgramResult finish(int sig) {
    ProgramResult r;
    if (pid_ <= 0) return r;  // kill(-1) would signal every process
    if (sig) ::kill(pid_, sig);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    r.err = err_.contents();
    return r;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  detail::CaptureFile err_;
};

}  // namespace qv5::test
