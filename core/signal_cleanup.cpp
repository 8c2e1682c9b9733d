// The table of paths that SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ
// remove before the process ends. The handler may run on any thread at any moment, so it only
// reads slot states (lock-free atomics) and calls unlink, both safe in a
// signal handler; registering copies the path into a free slot before
// marking it ready.
#include <limits.h>
#include <signal.h>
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
  bool directory = false;  // removed with rmdir, after every file
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kSlots = 64;
Slot g_slots[kSlots];

// SIGPIPE (a reader that went away) and SIGXFSZ (a file-size limit) end a
// process in the middle of a write, with a full-size temp file on disk.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

extern "C" void remove_temp_paths(int sig) {
  const int saved = errno;
  // Files first: a temporary directory goes only once the temp files made
  // in it are gone (and is left when it still holds anything else).
  for (Slot& s : g_slots)
    if (s.state.load(std::memory_order_acquire) == READY && !s.directory) ::unlink(s.path);
  for (Slot& s : g_slots)
    if (s.state.load(std::memory_order_acquire) == READY && s.directory) ::rmdir(s.path);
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
