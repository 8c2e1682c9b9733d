#include "core/confined.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/unique_fd.hpp"

namespace qv5 {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Frames on the pipe: a kind byte and a 64-bit length, then the bytes.
constexpr char kData = 'd';
constexpr char kError = 'e';     // kind, NUL, text
constexpr char kMemory = 'm';    // the decoder ran out of its allowance
constexpr char kDone = 'k';
constexpr uint64_t kMaxFrame = uint64_t(1) << 20;  // an error's text
constexpr uint64_t kChunk = uint64_t(1) << 20;
// Exit statuses of the child.
constexpr int kChildOk = 0;
constexpr int kChildPipe = 120;  // the parent went away

// Writes all of `iov` to `fd`, or ends the child: the parent stopped
// listening.
void write_all(int fd, iovec* iov, int n) {
  while (n > 0) {
    const ssize_t w = ::writev(fd, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      ::_exit(kChildPipe);
    }
    auto left = static_cast<size_t>(w);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

void send_frame(int fd, char kind, BytesView a, BytesView b = {}) {
  char head[9];
  head[0] = kind;
  const uint64_t len = a.size() + (b.data() ? b.size() + 1 : 0);
  std::memcpy(head + 1, &len, 8);
  char nul = '\0';
  iovec iov[4] = {{head, 9},
                  {const_cast<char*>(a.data()), a.size()},
                  {&nul, b.data() ? size_t(1) : size_t(0)},
                  {const_cast<char*>(b.data()), b.size()}};
  write_all(fd, iov, 4);
}

// The size of this process's address space, from /proc with plain system
// calls (no stdio: its locks may be held by a thread that did not follow
// the fork). 0 when it cannot be read.
uint64_t address_space() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  uint64_t pages = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pages = pages * 10 + uint64_t(buf[i] - '0');
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Gives up the reserves of the heaps of other threads than the main one.
// Such a heap is a 64 MiB reservation of which only the used part is
// accessible; growing into the rest adds nothing to the address space, and
// an allocation the main heap cannot make is retried in those heaps, so
// their reserves would be memory outside the limit. Without them, such a
// heap that is full stays full. Read from /proc/self/maps a line at a time.
void drop_heap_reserves() {
  constexpr uintptr_t kHeap = uintptr_t(64) << 20;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::pair<uintptr_t, uintptr_t>> reserves;
  uintptr_t prev_b = 0, prev_e = 0;
  bool prev_heap_part = false;
  char buf[8192];
  size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) have += static_cast<size_t>(n);
    size_t start = 0;
    for (size_t i = 0; i < have; ++i) {
      if (buf[i] != '\n') continue;
      // "begin-end perms offset dev inode [path]"
      const std::string_view line(buf + start, i - start);
      start = i + 1;
      uintptr_t b = 0, e = 0;
      size_t k = 0;
      auto hex = [&](uintptr_t& v) {
        for (; k < line.size(); ++k) {
          const char c = line[k];
          const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
          if (d < 0) break;
          v = v * 16 + static_cast<uintptr_t>(d);
        }
      };
      hex(b);
      ++k;
      hex(e);
      const std::string_view perms = line.substr(std::min(line.size(), k + 1), 4);
      const bool anonymous = line.find('/') == std::string_view::npos && line.find('[') == std::string_view::npos;
      // A heap: read-write from a 64 MiB boundary, then reserved to the next.
      if (anonymous && perms == "---p" && e % kHeap == 0 && prev_heap_part && prev_e == b && prev_b == e - kHeap)
        reserves.emplace_back(b, e);
      prev_b = b;
      prev_e = e;
      prev_heap_part = anonymous && perms == "rw-p" && b % kHeap == 0;
    }
    std::memmove(buf, buf + start, have - start);
    have -= start;
    if (n <= 0 || have == sizeof buf) break;
  }
  ::close(fd);
  for (const auto& [b, e] : reserves) ::munmap(reinterpret_cast<void*>(b), e - b);
}

void set_limit(int resource, uint64_t value) {
  rlimit now{};
  if (::getrlimit(resource, &now) != 0) return;
  // A child may only lower a hard limit: one its parent runs under stays.
  rlimit want{value, value};
  if (now.rlim_max != RLIM_INFINITY && now.rlim_max < want.rlim_max) want.rlim_max = now.rlim_max;
  if (want.rlim_cur > want.rlim_max) want.rlim_cur = want.rlim_max;
  ::setrlimit(resource, &want);
}

// The child: limits, then the body, then _exit. Never returns.
[[noreturn]] void child_main(pid_t parent, int fd, const ConfinedAllowance& a,
                             const std::function<void(ConfinedOutput&)>& body) {
  // Dies with its parent; a parent gone before this line is noticed here.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(kChildPipe);
  // The parent's handlers (clean-up of its temporary files, a fuzzer's
  // crash reports) are not the child's: each goes back to its default, as
  // exec does. What the parent ignores stays ignored, also as exec does: a
  // decode run under nohup must not die of the hangup its parent is immune
  // to. No mask either, so the CPU limit's signal arrives.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) continue;
    ::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The pipe at 3, every other inherited descriptor closed; nothing the
  // library prints reaches the parent's outputs.
  if (fd != 3) {
    if (::dup2(fd, 3) < 0) ::_exit(kChildPipe);
    fd = 3;
  }
  ::close_range(4, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (!kSanitized) ::dup2(null, 2);  // a sanitizer's report stays visible
    if (null > 3) ::close(null);
  }
  // Large blocks mapped on their own, so that what the decoder allocates
  // shows in the address space rather than in heap already reserved.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  set_limit(RLIMIT_CORE, 0);
  // SIGXCPU at the allowance, SIGKILL a second later if that is caught.
  rlimit cpu{a.cpu_seconds, a.cpu_seconds + 1};
  rlimit cpu_now{};
  if (::getrlimit(RLIMIT_CPU, &cpu_now) == 0 && cpu_now.rlim_max != RLIM_INFINITY && cpu_now.rlim_max < cpu.rlim_max)
    cpu = {cpu_now.rlim_max, cpu_now.rlim_max};
  ::setrlimit(RLIMIT_CPU, &cpu);
  if (!kSanitized) {
    drop_heap_reserves();
    const uint64_t base = address_space();
    if (base == 0) ::_exit(kChildPipe);
    set_limit(RLIMIT_AS, base + a.memory);
  }
  ConfinedOutput out(fd);
  try {
    body(out);
  } catch (const std::bad_alloc&) {
    send_frame(fd, kMemory, {});
    ::_exit(kChildOk);
  } catch (const Error& e) {
    send_frame(fd, kError, e.kind(), e.what());
    ::_exit(kChildOk);
  } catch (const std::exception& e) {
    send_frame(fd, kError, "RuntimeError", e.what());
    ::_exit(kChildOk);
  }
  send_frame(fd, kDone, {});
  ::_exit(kChildOk);
}

// The child until it is reaped; one left by an exception is killed first.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Waits for the child's end; its wait status.
  int reap() {
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return ws;
  }
  void kill() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_;
};

using Clock = std::chrono::steady_clock;

// Reads exactly `n` bytes, waiting for them no longer than `left` allows
// (what the wait took is taken from it); false at end of file, on an error
// or once `left` is spent.
bool read_exact(int fd, char* to, size_t n, Clock::duration& left) {
  while (n > 0) {
    if (left <= Clock::duration::zero()) return false;
    pollfd p{fd, POLLIN, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const auto start = Clock::now();
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 60'000)));
    left -= Clock::now() - start;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) continue;
    const ssize_t got = ::read(fd, to, n);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (got == 0) return false;
    to += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

[[noreturn]] void rethrow(const std::string& kind, const std::string& text) {
  if (kind == "ValueError") throw ValueError(text);
  if (kind == "QV5Error") throw QV5Error(text);
  if (kind == "UnicodeDecodeError") throw UnicodeDecodeError(text);
  if (kind == "RuntimeError") throw RuntimeError(text);
  if (kind == "IndexError") throw IndexError(text);
  if (kind == "EOFError") throw EOFError(text);
  throw RuntimeError(kind + ": " + text);
}

// Digests of decodes delivered within their allowance (a few, the latest).
std::mutex settled_mutex;
std::deque<Bytes> settled;
constexpr size_t kSettledKept = 64;

bool was_settled(const Bytes& key) {
  if (key.empty()) return false;
  const std::lock_guard<std::mutex> lock(settled_mutex);
  for (const Bytes& k : settled)
    if (k == key) return true;
  return false;
}

void note_settled(const Bytes& key) {
  if (key.empty() || was_settled(key)) return;
  const std::lock_guard<std::mutex> lock(settled_mutex);
  settled.push_back(key);
  if (settled.size() > kSettledKept) settled.pop_front();
}

std::string mb(uint64_t bytes) { return std::to_string((bytes + (uint64_t(1) << 20) - 1) >> 20); }

// The memory the confined children of this process are allowed at once: a
// service decodes for several requests together, and the limit in force is
// the most all of them may take, not each.
std::mutex share_mutex;
std::condition_variable share_freed;
uint64_t share_held = 0;
// Shares this thread holds: a decode started while another is under way on
// the same thread (from its receiver) would wait for itself, so it does not.
thread_local int shares_here = 0;

// One child's part of that memory, held until its decode is over.
class MemoryShare {
 public:
  MemoryShare() = default;
  MemoryShare(const MemoryShare&) = delete;
  MemoryShare& operator=(const MemoryShare&) = delete;
  ~MemoryShare() {
    if (!taken_) return;
    {
      const std::lock_guard<std::mutex> lock(share_mutex);
      share_held -= bytes_;
    }
    --shares_here;
    share_freed.notify_all();
  }

  // Takes `bytes` once the shares held leave that much of `most`, waiting
  // no longer than `wait`; false when they did not. Alone, a decode always
  // gets its share (its allowance is within `most` already).
  bool take(uint64_t bytes, uint64_t most, Clock::duration wait) {
    std::unique_lock<std::mutex> lock(share_mutex);
    const auto room = [&] {
      return share_held == 0 || shares_here > 0 || (share_held <= most && most - share_held >= bytes);
    };
    if (!share_freed.wait_until(lock, Clock::now() + wait, room)) return false;
    share_held += bytes;
    bytes_ = bytes;
    taken_ = true;
    ++shares_here;
    return true;
  }

 private:
  uint64_t bytes_ = 0;
  bool taken_ = false;
};

}  // namespace

ConfinedAllowance ConfinedAllowance::for_decode(uint64_t input, uint64_t output) {
  ConfinedAllowance a;
  const uint64_t cap = uint64_t(1) << 50;
  a.memory = 2 * std::min(output, cap) + (uint64_t(64) << 20);
  a.cpu_seconds = 30 + std::min(input, cap) / (uint64_t(1) << 20);
  return a;
}

AllowanceExceeded::AllowanceExceeded(const std::string& what, const ConfinedAllowance& a)
    : DecodeLimitExceeded(a.memory, what + " cannot be decoded within " + mb(a.memory) + " MB of memory and " +
                                        std::to_string(a.cpu_seconds) + " CPU-seconds") {}

void ConfinedOutput::send(BytesView piece) {
  if (!piece.empty()) send_frame(fd_, kData, piece);
}

void ConfinedOutput::out_of_allowance() {
  send_frame(fd_, kMemory, {});
  ::_exit(kChildOk);
}

bool confined_memory_enforced() { return !kSanitized; }

void run_confined(const std::string& what, const ConfinedAllowance& asked,
                  const std::function<void(ConfinedOutput&)>& body, const std::function<void(BytesView)>& receive) {
  ConfinedAllowance a = asked;
  const bool again = was_settled(asked.settled_key);
  if (again) {
    a.memory = a.memory > UINT64_MAX / 2 ? UINT64_MAX : 2 * a.memory;
    a.cpu_seconds *= 2;
  }
  // The limit in force bounds the child, run again or not.
  a.memory = std::min(a.memory, a.most);
  // A child that blocks uses no CPU: waiting for it ends too, after ten
  // times its CPU allowance (a loaded machine shares its cores) and a
  // minute. The time the caller takes with a piece (a slow client) is not
  // the child's. Room among the decodes running at once is waited for as
  // long.
  Clock::duration deadline = std::chrono::seconds(60 + 10 * a.cpu_seconds);
  MemoryShare share;
  if (!share.take(a.memory, a.most, deadline))
    throw OSError(EAGAIN, what + " cannot be decoded now: the decodes running at once hold the " + mb(a.most) +
                              " MB it may take", true);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno, "pipe");
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw_os_error(errno, "fork");
  if (pid == 0) child_main(parent, write_end.get(), a, body);
  ChildProcess child(pid);
  write_end.reset();
  char end = 0;
  std::string kind, text;
  Bytes piece;
  for (;;) {
    char head[9];
    if (!read_exact(read_end.get(), head, sizeof head, deadline)) break;
    uint64_t len = 0;
    std::memcpy(&len, head + 1, 8);
    if (head[0] == kData) {
      // Handed on a MiB at a time as it comes: what this process holds
      // never follows a length the child wrote.
      bool whole = true;
      while (len > 0 && whole) {
        piece.resize(static_cast<size_t>(std::min<uint64_t>(len, kChunk)));
        whole = read_exact(read_end.get(), piece.data(), piece.size(), deadline);
        if (whole) receive(piece);
        len -= piece.size();
      }
      if (!whole) break;
      continue;
    }
    if (len > kMaxFrame) break;
    piece.resize(static_cast<size_t>(len));
    if (!read_exact(read_end.get(), piece.data(), piece.size(), deadline)) break;
    end = head[0];
    if (end == kError) {
      const size_t nul = piece.find('\0');
      kind = piece.substr(0, nul);
      text = nul == Bytes::npos ? "" : piece.substr(nul + 1);
    }
    break;
  }
  if (end == 0) child.kill();  // no answer: stopped, or still running at the deadline
  const int ws = child.reap();
  const bool clean = WIFEXITED(ws) && WEXITSTATUS(ws) == kChildOk;
  if (clean && end == kDone) {
    note_settled(asked.settled_key);
    return;
  }
  if (clean && end == kError) rethrow(kind, text);
  throw AllowanceExceeded(what, a);
}

}  // namespace qv5
