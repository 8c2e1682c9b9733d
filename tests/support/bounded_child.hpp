// Decodes in a child process whose address space is capped, for the tests
// of containers that claim far more output than they hold: the decoder must
// end with a library error, never run out of memory or be killed.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// How a bounded child ended.
struct BoundedOutcome {
  // "ok", "error" (a library error, `message` is "Kind: text"),
  // "out of memory" (std::bad_alloc) or "killed" (a signal, `message` names it).
  std::string how;
  std::string message;
};

// Runs `body` in a child whose address space may grow by kChildHeadroom.
inline BoundedOutcome run_bounded(const std::function<void()>& body) {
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
    const rlimit cap{mapped_bytes() + kChildHeadroom, mapped_bytes() + kChildHeadroom};
    ::setrlimit(RLIMIT_AS, &cap);
    try {
      body();
      report = "ok\n";
    } catch (const Error& e) {
      report = "error\n" + std::string(e.kind()) + ": " + e.what();
    } catch (const std::bad_alloc&) {
      report = "out of memory\n";
      status = 3;
    }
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
  const size_t nl = got.find('\n');
  if (nl == std::string::npos) return {"killed", "no report"};
  return {got.substr(0, nl), got.substr(nl + 1)};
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

// `container` decompressed in a bounded child within `limit_mb` megabytes
// must end in the decode limit's refusal, with no output left.
inline void expect_refused_at_limit(const Bytes& container, uint64_t limit_mb) {
  const BoundedOutcome o = decompress_bounded(container, limit_mb);
  EXPECT_EQ(o.how, "error") << o.message;
  EXPECT_EQ(o.message, limit_message(limit_mb));
}

}  // namespace qv5::test
