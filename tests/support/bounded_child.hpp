// Decodes in a child process whose address space is capped, for the tests
// of containers that claim far more output than they hold: the decoder must
// end with a library error, never run out of memory or be killed.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "engine/qv5.hpp"
#include "tests/support/address_cap.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::test {

// Room the child gets on top of what it has mapped when it starts.
inline constexpr uint64_t kChildHeadroom = uint64_t(384) << 20;

// The address space this process has mapped, from /proc/self/status.
inline uint64_t mapped_bytes() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmSize:") {
      uint64_t kb = 0;
      in >> kb;
      return kb << 10;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// The resident size of this process, or of process `pid` (`key` "VmRSS:"),
// its peak since the last reset ("VmHWM:") or its address space
// ("VmSize:"), in bytes.
inline uint64_t resident_bytes(const char* key, pid_t pid = 0) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string k;
  while (in >> k) {
    if (k == key) {
      uint64_t kb = 0;
      in >> kb;
      return kb << 10;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// How a bounded child ended.
struct BoundedOutcome {
  // "ok", "error" (a library error, `message` is "Kind: text"),
  // "out of memory" (std::bad_alloc) or "killed" (a signal, `message` names it).
  std::string how;
  std::string message;
  // How far the child's resident size grew over what it had at the start,
  // or a child of its own (a confined decoder) over that start.
  uint64_t grew = 0;
};

// What a bounded child may use.
struct ChildCaps {
  // Address space on top of what the child has mapped when it starts.
  uint64_t headroom = kChildHeadroom;
  // The largest file it may write (RLIMIT_FSIZE); 0: no cap. A write past it
  // fails (EFBIG) rather than ending the child.
  uint64_t file_bytes = 0;
};

// Runs `body` in a child whose address space may grow by `caps.headroom`.
inline BoundedOutcome run_bounded(const std::function<void()>& body, const ChildCaps& caps = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return {"killed", "pipe failed"};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    int status = 0;
    // Every thread of the decode allocates from the one arena: a new arena
    // reserves 64 MiB of address space up front, so how many threads happen
    // to allocate first would otherwise decide whether a decode fits the cap.
    ::mallopt(M_ARENA_MAX, 1);
    const rlimit cap{mapped_bytes() + caps.headroom, mapped_bytes() + caps.headroom};
    ::setrlimit(RLIMIT_AS, &cap);
    if (caps.file_bytes) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit fcap{caps.file_bytes, caps.file_bytes};
      ::setrlimit(RLIMIT_FSIZE, &fcap);
    }
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    const uint64_t start = resident_bytes("VmRSS:");
    try {
      body();
      report = "ok\n";
    } catch (const Error& e) {
      report = "error\n" + std::string(e.kind()) + ": " + e.what();
    } catch (const std::bad_alloc&) {
      report = "out of memory\n";
      status = 3;
    }
    const uint64_t peak = resident_bytes("VmHWM:");
    uint64_t grew = peak > start ? peak - start : 0;
    // A decoder confined in a child of its own counts too: that child's
    // peak holds what it shared with this one when it started, so its
    // excess over this one's start bounds what the two held together.
    rusage kids{};
    ::getrusage(RUSAGE_CHILDREN, &kids);
    const uint64_t kid_peak = static_cast<uint64_t>(kids.ru_maxrss) << 10;
    if (kid_peak > start) grew = std::max(grew, kid_peak - start);
    report = std::to_string(grew) + "\n" + report;
    if (::write(fds[1], report.data(), report.size()) < 0) status = 4;
    ::_exit(status);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFSIGNALED(st)) return {"killed", "signal " + std::to_string(WTERMSIG(st))};
  const size_t first = got.find('\n');
  const size_t nl = first == std::string::npos ? first : got.find('\n', first + 1);
  if (nl == std::string::npos) return {"killed", "no report"};
  return {got.substr(first + 1, nl - first - 1), got.substr(nl + 1), std::stoull(got.substr(0, first))};
}

// The message of a decode refused for its size at `mb` megabytes.
inline std::string limit_message(uint64_t mb) {
  return "QV5Error: output exceeds the decode limit of " + std::to_string(mb) +
         " MB; raise QV5_DECODE_LIMIT_MB to allow it";
}

// A structured container of `streams` under codec `domain` (no trailer: it is
// checked only after decoding).
inline Bytes bomb_container(const std::string& domain, const StreamMap& streams) {
  return Bytes(MAGIC) + char(CODEC_ID.at(domain)) + pack(streams, 6).blob;
}

// Decompresses `container` in a bounded child within `limit_mb` megabytes;
// the outcome, with no output file left behind checked as well.
inline BoundedOutcome decompress_bounded(const Bytes& container, uint64_t limit_mb) {
  TempDir dir;
  const std::string in = dir.write("bomb.qv5", container);
  const std::string out = dir.path("out");
  BoundedOutcome o = run_bounded([&] {
    if (!std::freopen("/dev/null", "w", stdout)) return;  // the report lines are not wanted
    decompress(in, out, limit_mb << 20);
  });
  if (path_exists(out)) o.message += " (and an output was written)";
  return o;
}

// What a decode at the default settings may cost on top of twice what it
// writes: in memory, and in bytes staged on disk.
inline constexpr uint64_t kDefaultsSlack = uint64_t(64) << 20;

// Decompresses `container` at the default settings (QV5_DECODE_LIMIT_MB not
// set, the ceiling of a file decompressed on purpose) in a child whose
// files may not pass `2 * expected + kDefaultsSlack` bytes; `written` gets
// the output's size (0 when none was left).
inline BoundedOutcome decompress_at_defaults(const Bytes& container, uint64_t expected, uint64_t& written) {
  TempDir dir;
  const std::string in = dir.write("crafted.qv5", container);
  const std::string out = dir.path("out");
  ChildCaps caps;
  caps.headroom = uint64_t(768) << 20;
  caps.file_bytes = 2 * expected + kDefaultsSlack;
  BoundedOutcome o = run_bounded(
      [&] {
        if (!std::freopen("/dev/null", "w", stdout)) return;
        ::unsetenv("QV5_DECODE_LIMIT_MB");
        decompress(in, out, DEFAULT_DECODE_LIMIT);
      },
      caps);
  written = path_exists(out) ? file_size(out).value_or(0) : 0;
  return o;
}

// `container` decompressed in a bounded child within `limit_mb` megabytes
// must end in the decode limit's refusal, with no output left.
inline void expect_refused_at_limit(const Bytes& container, uint64_t limit_mb) {
  const BoundedOutcome o = decompress_bounded(container, limit_mb);
  EXPECT_EQ(o.how, "error") << o.message;
  EXPECT_EQ(o.message, limit_message(limit_mb));
}

}  // namespace qv5::test
