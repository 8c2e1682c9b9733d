// The readers of outputs written through to a pipe, a socket or a terminal,
// watched while those outputs are written. A closed pipe shows only to a
// write into it, and a writer that stages its output until it is checked,
// or that encodes for seconds before its first byte, writes nothing for a
// long time: it would stage gigabytes, or spend minutes of CPU, for a reader
// that left at the start. poll() tells at once instead: the write end of a
// pipe whose read end has closed reports POLLERR, a hung-up terminal or a
// closed socket POLLHUP, whatever events were asked for. One thread waits on
// all of them (no events asked, so it sleeps until one goes) and ends the
// run the moment one does, as the write would have ended it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/program.hpp"

namespace qv5 {
namespace detail {

namespace {

// The clean-up signals, held back on the watching thread so that a signal it
// sends lands on a thread of the program (see reader_gone).
constexpr int kHeld[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

struct Watched {
  dev_t dev;
  ino_t ino;
  int fd;               // a duplicate, closed only by the watching thread
  int sig;              // what a write into it brings: SIGPIPE, or SIGHUP for a terminal
  std::string message;  // the error line when that signal is ignored
  bool ended = false;
};

// Whether `fd` has a reader that can go: a pipe or FIFO, a socket, a
// terminal. 0 when it has none (a file, the null device), else the signal
// its going brings.
int reader_kind(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return 0;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return SIGPIPE;
  // A terminal that has hung up answers EIO to the question itself.
  if (S_ISCHR(st.st_mode) && (::isatty(fd) || errno == EIO)) return SIGHUP;
  return 0;
}

bool gone(short revents) { return (revents & (POLLERR | POLLHUP)) != 0; }

// The line a failed write into it would have ended the run with.
std::string gone_message(int sig, const std::string& shown) {
  return "error: " + error_sentence(OSError(sig == SIGPIPE ? EPIPE : EIO, shown)) + "\n";
}

// The reader of an output has gone: the run ends now, with the status a
// write into it would have brought, and with what it staged removed. Where
// that signal takes its default action (or the clean-up handler's), it is
// sent to the process: the clean-up handler removes the temp files and ends
// the run by the signal. Sent to the process rather than raised on this
// thread, it waits while every thread that could take it holds it back
// (SignalHold, between making a file and registering it). On a thread that
// lets it through it lands before kill() returns. Where the program ignores
// it, a write would have failed with EPIPE instead: the run ends as that
// failure ends it, status 1 with its sentence, the temp files removed.
void reader_gone(int sig, const std::string& message) {
  struct sigaction sa;
  if (::sigaction(sig, nullptr, &sa) == 0 && !(sa.sa_flags & SA_SIGINFO) &&
      (sa.sa_handler == SIG_DFL || is_temp_cleanup_handler(sa.sa_handler))) {
    ::kill(::getpid(), sig);
    return;
  }
  remove_temp_paths_now();
  (void)!::write(2, message.data(), message.size());
  ::_exit(1);
}

class ReaderWatch {
 public:
  static ReaderWatch& get() {
    // Never destroyed: the watching thread outlives every static.
    static ReaderWatch* w = new ReaderWatch;
    return *w;
  }

  bool add(int fd, const std::string& shown) {
    struct stat st;
    const int sig = reader_kind(fd, st);
    if (sig == 0) return false;
    const std::string message = gone_message(sig, shown);
    // A reader gone before the run began is seen here, before anything is
    // staged or encoded for it.
    check(fd, sig, message);
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Watched& w : list_)
      if (!w.ended && w.dev == st.st_dev && w.ino == st.st_ino) return true;
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return true;  // left to the writes to find
    list_.push_back({st.st_dev, st.st_ino, dup, sig, message});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake();
    return true;
  }

  void end(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Watched& w : list_)
      if (w.dev == st.st_dev && w.ino == st.st_ino) w.ended = true;
    wake();
  }

  static void check(int fd, int sig, const std::string& message) {
    if (gone_now(fd)) reader_gone(sig, message);
  }

  static bool gone_now(int fd) {
    pollfd p{fd, 0, 0};
    int n;
    do {
      n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && gone(p.revents);
  }

 private:
  ReaderWatch() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void wake() {
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  void run() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kHeld) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
    std::vector<pollfd> polled;
    while (true) {
      polled.clear();
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(list_, [](const Watched& w) {
          if (w.ended) ::close(w.fd);
          return w.ended;
        });
        polled.push_back({wake_, POLLIN, 0});
        for (const Watched& w : list_) polled.push_back({w.fd, 0, 0});
      }
      // Without an eventfd the list is looked at again every 100 ms.
      const int n = ::poll(polled.data(), polled.size(), wake_ >= 0 ? -1 : 100);
      if (n <= 0) continue;
      if (polled[0].revents & POLLIN) {
        uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
      }
      for (size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        int sig = 0;
        std::string message;
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          for (Watched& w : list_) {
            if (w.fd != polled[i].fd || w.ended) continue;
            w.ended = true;  // looked at once
            if (gone(polled[i].revents)) {
              sig = w.sig;
              message = w.message;
            }
          }
        }
        if (sig != 0) reader_gone(sig, message);
      }
    }
  }

  std::mutex mutex_;
  std::vector<Watched> list_;
  int wake_;
  bool started_ = false;
};

}  // namespace

bool watch_reader(int fd, const std::string& shown) { return ReaderWatch::get().add(fd, shown); }

void end_reader_watch(int fd) { ReaderWatch::get().end(fd); }

void check_reader(int fd, const std::string& shown) {
  struct stat st;
  const int sig = reader_kind(fd, st);
  if (sig != 0 && ReaderWatch::gone_now(fd)) reader_gone(sig, gone_message(sig, shown));
}

}  // namespace detail
}  // namespace qv5
