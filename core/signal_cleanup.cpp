// The table of paths that SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ
// remove before the process ends. The handler may run on any thread at any moment, so it only
// reads slot states (lock-free atomics) and calls unlink, both safe in a
// signal handler; registering copies the path into a free slot before
// marking it ready. Directories are emptied with openat, getdents64 and
// unlinkat on a fixed stack buffer: readdir and std::filesystem allocate.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/files.hpp"

namespace qv5 {

namespace {

enum : int { FREE = 0, FILLING = 1, READY = 2 };

struct Slot {
  std::atomic<int> state{FREE};
  bool directory = false;  // removed with its contents, after every file
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kSlots = 64;
Slot g_slots[kSlots];

// SIGPIPE (a reader that went away) and SIGXFSZ (a file-size limit) end a
// process in the middle of a write, with a full-size temp file on disk.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

// Deeper trees than this are left partly in place: each level holds a
// descriptor and a buffer on the handler's stack.
constexpr int kMaxDepth = 16;

// Removes every entry of the open directory `fd`, sub-directories with their
// contents, never following a symbolic link; async-signal-safe. Passes
// repeat until one removes nothing, since removing entries while reading can
// make getdents skip some.
void empty_directory(int fd, int depth) {
  struct Dirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  alignas(8) char buf[2048];
  for (bool removed = true; removed;) {
    removed = false;
    if (::lseek(fd, 0, SEEK_SET) < 0) return;
    while (true) {
      const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n <= 0) break;
      for (long pos = 0; pos < n;) {
        const auto* d = reinterpret_cast<const Dirent64*>(buf + pos);
        pos += d->reclen;
        const char* name = d->name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        if (::unlinkat(fd, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (depth >= kMaxDepth) continue;
        const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        empty_directory(sub, depth + 1);
        ::close(sub);
        if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
  }
}

void remove_directory(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  empty_directory(fd, 0);
  ::close(fd);
  ::rmdir(path);
}

// Files first, then each temporary directory with whatever else it holds
// (what a program wrote there without a temp file of its own), as its
// guard's destructor would.
void remove_table_paths() {
  for (Slot& s : g_slots)
    if (s.state.load(std::memory_order_acquire) == READY && !s.directory) ::unlink(s.path);
  for (Slot& s : g_slots)
    if (s.state.load(std::memory_order_acquire) == READY && s.directory) remove_directory(s.path);
}

extern "C" void remove_temp_paths(int sig) {
  const int saved = errno;
  remove_table_paths();
  // The default action back (SA_RESETHAND did it already, unless someone
  // put this handler back without it); the signal stays blocked until the
  // handler returns and then ends the process as it would have without us.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  errno = saved;
  ::raise(sig);
}

void install_handlers() {
  for (int sig : kSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = remove_temp_paths;
    sigemptyset(&sa.sa_mask);
    for (int other : kSignals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
}

void ensure_handlers() {
  static std::once_flag once;
  std::call_once(once, install_handlers);
}

}  // namespace

namespace detail {
void remove_temp_paths_now() { remove_table_paths(); }
bool is_temp_cleanup_handler(void (*handler)(int)) { return handler == remove_temp_paths; }
}  // namespace detail

static_assert(sizeof(sigset_t) <= 128);

SignalHold::SignalHold() {
  ensure_handlers();
  sigset_t block;
  sigemptyset(&block);
  for (int sig : kSignals) sigaddset(&block, sig);
  ::pthread_sigmask(SIG_BLOCK, &block, reinterpret_cast<sigset_t*>(saved_));
}

SignalHold::~SignalHold() {
  ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_), nullptr);
}

SignalCleanup::SignalCleanup(const std::string& path, bool directory) {
  if (path.size() >= PATH_MAX) return;
  ensure_handlers();
  for (int i = 0; i < kSlots; ++i) {
    int expected = FREE;
    if (!g_slots[i].state.compare_exchange_strong(expected, FILLING, std::memory_order_acquire))
      continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].directory = directory;
    g_slots[i].state.store(READY, std::memory_order_release);
    slot_ = i;
    return;
  }
}

SignalCleanup& SignalCleanup::operator=(SignalCleanup&& o) noexcept {
  if (this != &o) {
    disarm();
    slot_ = o.slot_;
    o.slot_ = -1;
  }
  return *this;
}

void SignalCleanup::disarm() {
  if (slot_ < 0) return;
  g_slots[slot_].state.store(FREE, std::memory_order_release);
  slot_ = -1;
}

}  // namespace qv5
