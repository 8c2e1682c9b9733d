// Confined decodes: what the child sends arrives whole and in order, its
// errors come back as themselves, and whatever else ends it (memory past
// the allowance, CPU time, a crash, a silent exit) is the one refusal,
// with no child left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/confined.hpp"
#include "core/errors.hpp"

namespace qv5 {
namespace {

// No child of this process is left, running or unreaped.
bool no_children() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Confined, PiecesComeBackInOrder) {
  Bytes got;
  size_t calls = 0;
  run_confined(
      "test", ConfinedAllowance{},
      [](ConfinedOutput& out) {
        out.send("a");
        out.send("");
        out.send(Bytes(size_t(3) << 20, 'b'));  // past a pipe's buffer and a MiB
        out.send("c");
      },
      [&](BytesView piece) {
        EXPECT_LE(piece.size(), size_t(1) << 20);
        got.append(piece);
        ++calls;
      });
  EXPECT_EQ(got, "a" + Bytes(size_t(3) << 20, 'b') + "c");
  EXPECT_GE(calls, 5u);
  EXPECT_TRUE(no_children());
}

TEST(Confined, ErrorsComeBackAsThemselves) {
  struct Case {
    std::function<void()> raise;
    std::string kind, text;
  } cases[] = {
      {[] { throw ValueError("bad payload"); }, "ValueError", "bad payload"},
      {[] { throw QV5Error("corrupt"); }, "QV5Error", "corrupt"},
      {[] { throw RuntimeError("locked"); }, "RuntimeError", "locked"},
      {[] { throw TypeError("odd"); }, "RuntimeError", "TypeError: odd"},
  };
  for (const Case& c : cases) {
    std::string kind, text;
    try {
      run_confined("test", ConfinedAllowance{}, [&](ConfinedOutput&) { c.raise(); }, [](BytesView) {});
    } catch (const AllowanceExceeded& e) {
      kind = "AllowanceExceeded";
    } catch (const Error& e) {
      kind = e.kind();
      text = e.what();
    }
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(text, c.text);
  }
  EXPECT_TRUE(no_children());
}

// Every other end is the refusal, worded with the allowance; the pieces
// sent before it have arrived.
TEST(Confined, AnythingElseIsTheRefusal) {
  ConfinedAllowance small;
  small.memory = uint64_t(32) << 20;
  small.cpu_seconds = 1;
  struct Case {
    std::string name;
    std::function<void(ConfinedOutput&)> body;
    bool needs_memory_limit = false;
  } cases[] = {
      {"memory past the allowance",
       [](ConfinedOutput& out) {
         out.send("x");
         std::vector<Bytes> held;
         for (int i = 0; i < 64; ++i) held.emplace_back(size_t(8) << 20, char('a' + i % 26));
         out.send(held.back().substr(0, 1));
       },
       true},
      {"memory a C library asks for",
       [](ConfinedOutput& out) {
         out.send("x");
         void* p = std::malloc(size_t(256) << 20);
         if (!p) std::abort();  // as a library that does not check would end
         std::memset(p, 1, size_t(256) << 20);
         out.send(static_cast<char*>(p)[12345] == 1 ? "y" : "z");
       },
       true},
      {"CPU past the allowance",
       [](ConfinedOutput& out) {
         out.send("x");
         volatile uint64_t n = 0;
         for (;;) n = n + 1;
       }},
      {"a crash", [](ConfinedOutput& out) {
         out.send("x");
         ::raise(SIGSEGV);
       }},
      {"an exit without an answer", [](ConfinedOutput& out) {
         out.send("x");
         ::_exit(0);
       }},
      {"the decoder's own report", [](ConfinedOutput& out) {
         out.send("x");
         out.out_of_allowance();
       }},
  };
  for (const Case& c : cases) {
    if (c.needs_memory_limit && !confined_memory_enforced()) continue;
    Bytes got;
    std::string message;
    try {
      run_confined("the test payload", small, c.body, [&](BytesView piece) { got.append(piece); });
    } catch (const AllowanceExceeded& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "the test payload cannot be decoded within 32 MB of memory and 1 CPU-seconds") << c.name;
    EXPECT_EQ(got, "x") << c.name;
  }
  EXPECT_TRUE(no_children());
}

// A receiver that stops the decode (a client gone) ends the child.
TEST(Confined, AReceiverThatThrowsEndsTheChild) {
  EXPECT_THROW(run_confined(
                   "test", ConfinedAllowance{},
                   [](ConfinedOutput& out) {
                     for (;;) out.send(Bytes(4096, 'z'));
                   },
                   [](BytesView) { throw OSError(EPIPE, "client"); }),
               OSError);
  EXPECT_TRUE(no_children());
}

// The child keeps what its parent ignores ignored, as a program started by
// exec would: a decode under nohup lives through the hangup. A handler the
// parent installed is not the child's: that signal has its default action
// there. The hangup is sent by the receiver once the child has said its
// process id, then a SIGUSR1 the child waits for: a hangup that ends the
// child ends it before the SIGUSR1 could wake it.
TEST(Confined, SignalsTheParentIgnoresStayIgnored) {
  struct Case {
    std::string name;
    void (*parent)(int);
    bool survives;
  } cases[] = {
      {"ignored", SIG_IGN, true},
      {"a handler of the parent's", [](int) {}, false},
      {"the default", SIG_DFL, false},
  };
  for (const Case& c : cases) {
    struct sigaction was {};
    struct sigaction now {};
    now.sa_handler = c.parent;
    sigemptyset(&now.sa_mask);
    ASSERT_EQ(::sigaction(SIGHUP, &now, &was), 0);
    Bytes got;
    bool signalled = false;
    std::string outcome = "answered";
    try {
      run_confined(
          "test", ConfinedAllowance{},
          [](ConfinedOutput& out) {
            static volatile sig_atomic_t woke = 0;
            struct sigaction usr {};
            usr.sa_handler = [](int) { woke = 1; };
            sigemptyset(&usr.sa_mask);
            ::sigaction(SIGUSR1, &usr, nullptr);
            sigset_t block, before;
            sigemptyset(&block);
            sigaddset(&block, SIGUSR1);
            ::sigprocmask(SIG_BLOCK, &block, &before);
            const pid_t self = ::getpid();
            out.send(BytesView(reinterpret_cast<const char*>(&self), sizeof self));
            sigdelset(&before, SIGUSR1);
            while (!woke) ::sigsuspend(&before);
            out.send("alive");
          },
          [&](BytesView piece) {
            got.append(piece);
            if (!signalled && got.size() >= sizeof(pid_t)) {
              pid_t child = 0;
              std::memcpy(&child, got.data(), sizeof child);
              ::kill(child, SIGHUP);
              ::kill(child, SIGUSR1);
              signalled = true;
            }
          });
    } catch (const AllowanceExceeded&) {
      outcome = "refused";
    }
    ::sigaction(SIGHUP, &was, nullptr);
    EXPECT_EQ(outcome, c.survives ? "answered" : "refused") << c.name;
    EXPECT_EQ(got.size() > sizeof(pid_t) && got.substr(sizeof(pid_t)) == "alive", c.survives) << c.name;
  }
  EXPECT_TRUE(no_children());
}

// The room a confined child running under `a` has: its address-space
// limit less what it has mapped.
uint64_t room_in_child(const ConfinedAllowance& a) {
  uint64_t room = 0;
  run_confined(
      "test", a,
      [](ConfinedOutput& out) {
        rlimit lim{};
        ::getrlimit(RLIMIT_AS, &lim);
        uint64_t pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        const uint64_t mapped = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        const uint64_t r = lim.rlim_cur > mapped ? lim.rlim_cur - mapped : 0;
        out.send(BytesView(reinterpret_cast<const char*>(&r), sizeof r));
      },
      [&](BytesView piece) {
        if (piece.size() == sizeof room) std::memcpy(&room, piece.data(), sizeof room);
      });
  return room;
}

// The child's address space is limited to what it had at its start plus
// the allowance: the limit it runs under, less what it has mapped, is the
// allowance (less the little it has mapped since).
TEST(Confined, TheAddressSpaceLimitIsTheAllowance) {
  if (!confined_memory_enforced()) GTEST_SKIP() << "the address-space limit is not set under the sanitizer";
  const ConfinedAllowance a = ConfinedAllowance::for_decode(4096, uint64_t(16) << 20);
  const uint64_t room = room_in_child(a);
  EXPECT_EQ(a.memory, uint64_t(96) << 20);
  EXPECT_GT(room, 0u);
  EXPECT_LE(room, a.memory);
  EXPECT_GE(room, a.memory - (uint64_t(8) << 20)) << "room " << room / 1e6 << " MB";
}

// The limit in force bounds a child's allowance (192 MiB for its output
// here, 100 MiB in force), and the doubled allowance of a decode run again
// after it was once delivered as well.
TEST(Confined, TheLimitInForceBoundsTheAllowanceRunAgainToo) {
  if (!confined_memory_enforced()) GTEST_SKIP() << "the address-space limit is not set under the sanitizer";
  ConfinedAllowance a = ConfinedAllowance::for_decode(4096, uint64_t(64) << 20);
  a.settled_key = "a decode run twice";
  a.most = uint64_t(100) << 20;
  for (const char* run : {"first run", "run again"}) {
    const uint64_t room = room_in_child(a);
    EXPECT_GT(room, 0u) << run;
    EXPECT_LE(room, uint64_t(100) << 20) << run << ": room " << room / 1e6 << " MB";
  }
}

// Two confined decodes at once, the second started once the first's child
// runs: the first ends when the second's child leaves a mark, or after a
// second without one. Gives when each child started and ended, on the
// clock all processes share.
struct Spans {
  int64_t first_end = 0, second_start = 0;
};
Spans two_at_once(uint64_t memory, uint64_t most) {
  char dir_template[] = "/tmp/qv5-confined-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string mark = dir + "/second-ran";
  auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
  auto as_bytes = [](const int64_t& v) { return BytesView(reinterpret_cast<const char*>(&v), sizeof v); };
  ConfinedAllowance a;
  a.memory = memory;
  a.most = most;
  Spans s;
  std::mutex m;
  std::condition_variable started;
  bool first_runs = false;
  std::thread first([&] {
    run_confined(
        "first", a,
        [&](ConfinedOutput& out) {
          out.send("go");
          // Long enough for the second to start beside it on a loaded
          // machine, where both fit.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(most >= 2 * memory ? 60 : 1);
          while (::access(mark.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          const int64_t end = now();
          out.send(as_bytes(end));
        },
        [&](BytesView piece) {
          if (piece == "go") {
            const std::lock_guard<std::mutex> lock(m);
            first_runs = true;
            started.notify_all();
          } else if (piece.size() == sizeof(int64_t)) {
            std::memcpy(&s.first_end, piece.data(), sizeof(int64_t));
          }
        });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    started.wait(lock, [&] { return first_runs; });
  }
  run_confined(
      "second", a,
      [&](ConfinedOutput& out) {
        const int64_t start = now();
        if (FILE* f = std::fopen(mark.c_str(), "w")) std::fclose(f);
        out.send(as_bytes(start));
      },
      [&](BytesView piece) {
        if (piece.size() == sizeof(int64_t)) std::memcpy(&s.second_start, piece.data(), sizeof(int64_t));
      });
  first.join();
  std::filesystem::remove_all(dir);
  return s;
}

// The confined decodes of one process share the limit in force: a second
// whose allowance the first leaves no room for starts only once the first
// is over; where both fit, they run side by side.
TEST(Confined, DecodesAtOnceShareTheLimitInForce) {
  const uint64_t mib = uint64_t(1) << 20;
  const Spans shared = two_at_once(64 * mib, 100 * mib);
  EXPECT_GE(shared.second_start, shared.first_end) << "the second started while the first held the limit";
  const Spans side_by_side = two_at_once(64 * mib, 128 * mib);
  EXPECT_LT(side_by_side.second_start, side_by_side.first_end) << "the second waited for room it had";
  EXPECT_TRUE(no_children());
}

// The allowance of a decode grows with what it writes and what it reads.
TEST(Confined, AllowanceOfADecode) {
  const ConfinedAllowance small = ConfinedAllowance::for_decode(6000, 16 << 20);
  EXPECT_EQ(small.memory, uint64_t(96) << 20);
  EXPECT_EQ(small.cpu_seconds, 30u);
  const ConfinedAllowance large = ConfinedAllowance::for_decode(uint64_t(100) << 20, uint64_t(1) << 30);
  EXPECT_EQ(large.memory, (uint64_t(2) << 30) + (uint64_t(64) << 20));
  EXPECT_EQ(large.cpu_seconds, 130u);
}

}  // namespace
}  // namespace qv5
