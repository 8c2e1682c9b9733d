// `qv5 decompress` into a pipe, the null device and a regular file: the same
// peak memory on every road, nothing of the original on a pipe before the
// trailer's digest matched, and the scratch that holds it back until then
// in $TMPDIR, gone however the run ends, a full one refused with nothing sent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/files.hpp"
#include "core/originals.hpp"
#include "core/sha256.hpp"
#include "engine/qv5.hpp"
#include "tests/support/address_cap.hpp"
#include "tests/support/peak.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zstd_runs.hpp"

namespace qv5 {
namespace {

const std::string kQv5 = QV5_BIN_DIR "/qv5";
// What one road may take over another: allocator and thread noise, never an
// original of the sizes below.
constexpr uint64_t kAlike = uint64_t(48) << 20;

// A container and what it decodes to; `intact` false when its trailer
// records another digest (damage only the end of the decode finds).
struct Fixture {
  std::string name, path;
  uint64_t size = 0;
  Bytes digest;
  bool intact = true;
};

// A raw container of `n` zero bytes in a zstd run: a few kilobytes that
// declare an original of hundreds of megabytes.
Bytes zero_run_container(uint64_t n, bool intact) {
  Sha256 md;
  const Bytes block(size_t(1) << 20, '\0');
  for (uint64_t done = 0; done < n; done += block.size())
    md.update(BytesView(block).substr(0, static_cast<size_t>(std::min<uint64_t>(block.size(), n - done))));
  Bytes digest = md.digest();
  if (!intact) digest[0] = static_cast<char>(digest[0] ^ 1);
  return Bytes(MAGIC) + static_cast<char>(RAW_ID) + static_cast<char>(B_ZSTD) +
         test::zstd_zero_frame(static_cast<size_t>(n)) + digest + Bytes(INTEG_MAGIC);
}

class DecompressRoads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("qv5-roads-");
    // A web server's log, 128 MiB of lines that differ in their time,
    // address, path, status and size, written through the engine.
    {
      Sha256 md;
      Fixture real;
      real.name = "real";
      real.path = dir_->path("real.qv5");
      const char* paths[] = {"/index.html", "/api/v1/items", "/static/app.js", "/login"};
      Bytes chunk;
      std::FILE* f = std::fopen(dir_->path("real.log").c_str(), "wb");
      ASSERT_NE(f, nullptr);
      for (uint64_t i = 0; real.size < (uint64_t(128) << 20); ++i) {
        char line[160];
        const int n = std::snprintf(line, sizeof line,
                                    "Dec 14 10:%02d:%02d web01 nginx[%d]: 10.0.%d.%d - - \"GET %s HTTP/1.1\" %d %d\n",
                                    int(i / 60 % 60), int(i % 60), int(2000 + i % 7), int(i / 256 % 256),
                                    int(i % 256), paths[i % 4], i % 13 ? 200 : 404, int(600 + i % 977));
        chunk.append(line, static_cast<size_t>(n));
        real.size += static_cast<uint64_t>(n);
        if (chunk.size() >= (size_t(1) << 20)) {
          md.update(chunk);
          ASSERT_EQ(std::fwrite(chunk.data(), 1, chunk.size(), f), chunk.size());
          chunk.clear();
        }
      }
      md.update(chunk);
      ASSERT_EQ(std::fwrite(chunk.data(), 1, chunk.size(), f), chunk.size());
      ASSERT_EQ(std::fclose(f), 0);
      real.digest = md.digest();
      const test::ProgramResult made = test::run_program(
          kQv5, {"compress", "log", "--backend", "zstd", "real.log", "real.qv5"}, dir_->dir());
      ASSERT_EQ(made.status, 0) << made.err;
      std::filesystem::remove(dir_->path("real.log"));
      fixtures_.push_back(real);
    }
    const uint64_t n = uint64_t(512) << 20;
    for (bool intact : {true, false}) {
      Fixture f;
      f.name = intact ? "crafted" : "damaged";
      f.path = dir_->path(f.name + ".qv5");
      f.size = n;
      const Bytes c = zero_run_container(n, intact);
      ASSERT_LT(c.size(), 32768u);
      write_file(f.path, c);
      f.digest = Bytes(c.end() - static_cast<ptrdiff_t>(INTEG_LEN), c.end() - 4);
      f.intact = intact;
      fixtures_.push_back(f);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    fixtures_.clear();
  }

  // What came through a road: its byte count and digest, and what followed
  // the original (nothing: standard output as the output carries the
  // original alone, its report going to standard error).
  struct Through {
    test::PeakRun run;
    uint64_t bytes = 0;  // of the original's size, at most
    Bytes digest;
    std::string head, after;  // the first bytes; those past the original's size
  };

  // `qv5 decompress IN /dev/stdout` with standard output a pipe read here
  // (never held: hashed up to `size`, what follows kept).
  static Through to_pipe(const Fixture& f) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    test::PeakProgram p(kQv5, {"decompress", f.path, "/dev/stdout"}, dir_->dir(), {}, fds[1]);
    ::close(fds[1]);
    Through t;
    Sha256 md;
    std::vector<char> buf(size_t(1) << 16);
    ssize_t got;
    while ((got = ::read(fds[0], buf.data(), buf.size())) != 0) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      size_t k = static_cast<size_t>(got);
      if (t.head.size() < 4096) t.head.append(buf.data(), std::min<size_t>(k, 4096 - t.head.size()));
      const size_t data = static_cast<size_t>(std::min<uint64_t>(k, f.size - std::min(f.size, t.bytes)));
      md.update(BytesView(buf.data(), data));
      t.bytes += data;
      if (t.after.size() < 65536) t.after.append(buf.data() + data, k - data);
    }
    ::close(fds[0]);
    t.digest = md.digest();
    t.run = p.wait();
    return t;
  }

  // `qv5 decompress IN OUT` into a regular file (read back in pieces, then
  // removed) or the null device.
  static Through to_path(const Fixture& f, const std::string& out) {
    Through t;
    t.run = test::PeakProgram(kQv5, {"decompress", f.path, out}, dir_->dir()).wait();
    if (out == "/dev/null" || !path_exists(dir_->path(out))) return t;
    Sha256 md;
    std::FILE* in = std::fopen(dir_->path(out).c_str(), "rb");
    std::vector<char> buf(size_t(1) << 16);
    size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
      md.update(BytesView(buf.data(), got));
      t.bytes += got;
    }
    std::fclose(in);
    std::filesystem::remove(dir_->path(out));
    t.digest = md.digest();
    return t;
  }

  static test::TempDir* dir_;
  static std::vector<Fixture> fixtures_;
};

test::TempDir* DecompressRoads::dir_ = nullptr;
std::vector<Fixture> DecompressRoads::fixtures_;

// Every road takes about what the file road takes, far less than the
// original; a sound container's original comes through whole, a damaged
// one's not at all (not a byte of it on the pipe before the check failed).
TEST_F(DecompressRoads, PipeNullAndFileTakeTheSameMemory) {
  ASSERT_EQ(fixtures_.size(), 3u);
  for (const Fixture& f : fixtures_) {
    SCOPED_TRACE(f.name);
    const Through file = to_path(f, "out.bin");
    const Through null = to_path(f, "/dev/null");
    const Through pipe = to_pipe(f);
    for (const Through* t : {&file, &null, &pipe}) {
      EXPECT_EQ(t->run.result.status == 0, f.intact) << t->run.result.err;
      // The sanitizer's shadow and quarantine blur the resident size; the
      // roads are still compared with one another below.
      if (!test::kAddressSanitizer) {
        EXPECT_LT(t->run.peak, f.size / 2) << t->run.peak / 1e6 << " MB";
      }
    }
    EXPECT_LE(pipe.run.peak, file.run.peak + kAlike) << pipe.run.peak / 1e6 << " MB vs " << file.run.peak / 1e6;
    EXPECT_LE(null.run.peak, file.run.peak + kAlike) << null.run.peak / 1e6 << " MB vs " << file.run.peak / 1e6;
    if (f.intact) {
      EXPECT_EQ(file.bytes, f.size);
      EXPECT_EQ(file.digest, f.digest);
      EXPECT_EQ(pipe.bytes, f.size);
      EXPECT_EQ(pipe.digest, f.digest);
      EXPECT_EQ(pipe.after, "") << pipe.after.substr(0, 200);
      EXPECT_EQ(pipe.run.result.err.rfind("[", 0), 0u) << pipe.run.result.err;
      EXPECT_NE(pipe.run.result.err.find("integrity: SHA-256 verified"), std::string::npos) << pipe.run.result.err;
    } else {
      EXPECT_EQ(file.bytes, 0u);
      EXPECT_FALSE(path_exists(dir_->path("out.bin")));
      // Nothing reaches standard output: no byte of the original (a run of
      // zeros), nor the report, which goes before the refusal on standard
      // error.
      EXPECT_EQ(pipe.head, "") << pipe.head.substr(0, 200);
      EXPECT_EQ(pipe.bytes, 0u);
      EXPECT_EQ(pipe.run.result.err.rfind("[raw] decompressed -> /dev/stdout", 0), 0u) << pipe.run.result.err;
      EXPECT_NE(pipe.run.result.err.find("INTEGRITY CHECK FAILED"), std::string::npos) << pipe.run.result.err;
    }
  }
}

// A framed (--stream) file too: its frames reach a pipe only once the
// digest of them all matched.
TEST_F(DecompressRoads, FramedFileSendsNothingBeforeItsDigestMatched) {
  std::string log;
  for (int i = 0; i < 4000; ++i)
    log += "Dec 14 10:00:" + std::to_string(10 + i % 50) + " web01 app[" + std::to_string(300 + i % 9) +
           "]: served /item/" + std::to_string(i) + " in " + std::to_string(i % 97) + " ms\n";
  dir_->write("framed.log", log);
  const test::ProgramResult made = test::run_program(
      kQv5, {"compress", "log", "--stream", "--chunk-lines", "500", "framed.log", "framed.qv5"}, dir_->dir());
  ASSERT_EQ(made.status, 0) << made.err;
  Bytes damaged = read_file(dir_->path("framed.qv5"));
  damaged[damaged.size() - INTEG_LEN] = static_cast<char>(damaged[damaged.size() - INTEG_LEN] ^ 1);
  dir_->write("framed-damaged.qv5", damaged);
  // The report names the codec that read the frames (raw where every frame
  // is stored whole), which this test leaves to the encoder.
  const auto is_report = [](const std::string& line) {
    return line.rfind("[", 0) == 0 && line.ends_with("/stream] decompressed -> /dev/stdout\n") &&
           line.find('\n') == line.size() - 1;
  };
  for (bool intact : {true, false}) {
    SCOPED_TRACE(intact ? "intact" : "damaged");
    Fixture f;
    f.path = dir_->path(intact ? "framed.qv5" : "framed-damaged.qv5");
    f.size = log.size();
    const Through t = to_pipe(f);
    if (intact) {
      EXPECT_EQ(t.run.result.status, 0) << t.run.result.err;
      EXPECT_EQ(t.head, log.substr(0, t.head.size()));
      EXPECT_EQ(t.digest, sha256_digest(log));
      EXPECT_EQ(t.after, "");
    } else {
      EXPECT_NE(t.run.result.status, 0);
      EXPECT_EQ(t.head, "");
    }
    // The report is on standard error, the original alone on the pipe.
    const std::string& err = t.run.result.err;
    EXPECT_TRUE(is_report(err.substr(0, err.find('\n') + 1))) << err;
  }
}

// The scratch that holds a pipe's output back is in $TMPDIR while the run
// goes on, and nothing of it is left there however the run is ended; the
// pipe gets nothing.
TEST_F(DecompressRoads, KilledRunLeavesNoScratchAndSendsNothing) {
  // Damaged past its end: whenever the signal lands, no byte of it may
  // come through.
  const std::string in = dir_->write("long.qv5", zero_run_container(uint64_t(4) << 30, false));
  for (int sig : {SIGKILL, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    test::TempDir scratch("qv5-scratch-");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    test::detail::CaptureFile err;
    std::string error;
    const pid_t pid = test::detail::spawn(kQv5, {"decompress", in, "/dev/stdout"}, dir_->dir(),
                                          {"TMPDIR=" + scratch.dir()}, -1, fds[1], err.fd(), error);
    ::close(fds[1]);
    ASSERT_GT(pid, 0) << error;
    // The run's scratch: a descriptor open on a file in $TMPDIR.
    auto holds_scratch = [&] {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind(scratch.dir() + "/", 0) == 0) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool seen = false;
    while (!(seen = holds_scratch()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(seen) << err.contents();
    ::kill(pid, sig);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFSIGNALED(ws)) << err.contents();
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(got, "");
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{});
  }
  std::filesystem::remove(in);
}

// A $TMPDIR without room for the original: a clear error, naming where the
// scratch went, and nothing on the pipe.
TEST_F(DecompressRoads, FullScratchIsRefusedWithNothingSent) {
  test::TempDir scratch("qv5-full-");
  const char* mount_it = "mount -t tmpfs -o size=1m none \"$0\" && exec \"$@\"";
  if (test::run_program("/usr/bin/unshare", {"-rm", "/bin/sh", "-c", mount_it, scratch.dir(), "/bin/true"}).status != 0)
    GTEST_SKIP() << "mounting a small scratch file system needs user namespaces (unshare -rm)";
  for (const char* name : {"real", "crafted"}) {
    SCOPED_TRACE(name);
    const Fixture& f = fixtures_[std::string(name) == "real" ? 0 : 1];
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    test::detail::CaptureFile err;
    std::string error;
    const pid_t pid = test::detail::spawn(
        "/usr/bin/unshare",
        {"-rm", "/bin/sh", "-c", mount_it, scratch.dir(), kQv5, "decompress", f.path, "/dev/stdout"},
        dir_->dir(), {"TMPDIR=" + scratch.dir()}, -1, fds[1], err.fd(), error);
    ::close(fds[1]);
    ASSERT_GT(pid, 0) << error;
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1) << ws;
    EXPECT_EQ(got.size(), 0u);
    // The original's scratch, or for a container whose streams are held
    // in scratch files while it decodes, theirs: either names the place.
    const std::string said = err.contents();
    EXPECT_EQ(said.rfind("error: ", 0), 0u) << said;
    EXPECT_NE(said.find(scratch.dir()), std::string::npos) << said;
    EXPECT_NE(said.find("no space left on the device"), std::string::npos) << said;
  }
}

// A device that takes no writes (/dev/full), named or as standard output:
// refused when the output opens, before anything of the original is held
// in the scratch, which here has room for a megabyte only (a staged run
// fails there instead, naming the scratch).
TEST_F(DecompressRoads, DeviceThatTakesNoWritesIsRefusedBeforeStaging) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  test::TempDir scratch("qv5-small-");
  const char* mount_it = "mount -t tmpfs -o size=1m none \"$0\" && exec \"$@\"";
  if (test::run_program("/usr/bin/unshare", {"-rm", "/bin/sh", "-c", mount_it, scratch.dir(), "/bin/true"}).status != 0)
    GTEST_SKIP() << "mounting a small scratch file system needs user namespaces (unshare -rm)";
  struct Road {
    const char* fixture;  // "real" or "crafted"
    const char* output;   // named, or /dev/stdout with standard output on /dev/full
  };
  const std::vector<Road> roads = {
      {"real", "/dev/full"}, {"crafted", "/dev/full"}, {"real", "/dev/stdout"}, {"crafted", "/dev/stdout"}};
  for (const Road& road : roads) {
    SCOPED_TRACE(std::string(road.fixture) + " -> " + road.output);
    const Fixture& f = fixtures_[std::string(road.fixture) == "real" ? 0 : 1];
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    test::detail::CaptureFile out, err;
    std::string error;
    const pid_t pid = test::detail::spawn(
        "/usr/bin/unshare",
        {"-rm", "/bin/sh", "-c", mount_it, scratch.dir(), kQv5, "decompress", f.path, road.output}, dir_->dir(),
        {"TMPDIR=" + scratch.dir()}, -1, std::string(road.output) == "/dev/stdout" ? full : out.fd(), err.fd(),
        error);
    ::close(full);
    ASSERT_GT(pid, 0) << error;
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    const std::string said = err.contents();
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) != 0) << ws << " " << said;
    EXPECT_EQ(said, "error: " + std::string(road.output) + ": no space left on the device\n");
    EXPECT_EQ(said.find(scratch.dir()), std::string::npos) << "staged before it failed: " << said;
  }
}

// A run ended by kill -9 (or the OOM killer) leaves its temp file beside
// the output, as nothing of it runs any more; the next run that writes
// there removes it. Only such a file goes: one whose name says a process
// of this boot made it that has ended, a plain file of this user. A file of
// a user's that looks like one, a running process's, another boot's (maybe
// another machine's, on a shared folder), an earlier build's (a name that
// says nothing of who made it) and a link all stay.
TEST_F(DecompressRoads, KilledRunsTempIsRemovedByTheNextRun) {
  test::TempDir beside("qv5-beside-");
  const std::string long_in = dir_->write("long-intact.qv5", zero_run_container(uint64_t(4) << 30, true));
  const std::string short_in = dir_->write("short.qv5", zero_run_container(uint64_t(1) << 20, true));
  const std::string out = beside.path("out.bin");
  test::detail::CaptureFile err;
  std::string error;
  const pid_t pid = test::detail::spawn(kQv5, {"decompress", long_in, out}, dir_->dir(), {}, -1, -1, err.fd(), error);
  ASSERT_GT(pid, 0) << error;
  // The run's temp file, once it holds some of the original.
  std::string left;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (left.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& e : beside.entries())
      if (e.rfind(".qv5-", 0) == 0 && std::filesystem::file_size(beside.path(e)) > 0) left = e;
    if (left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  ASSERT_FALSE(left.empty()) << err.contents();
  ASSERT_EQ(beside.entries(), std::vector<std::string>{left});
  // "<mark>-<random>.tmp", the mark "PID-START-BOOT-PIDNS".
  const std::string middle = left.substr(5, left.size() - 5 - 4);
  std::vector<std::string> parts;
  for (size_t at = 0, dash; at <= middle.size(); at = dash + 1) {
    dash = middle.find('-', at);
    if (dash == std::string::npos) dash = middle.size();
    parts.push_back(middle.substr(at, dash - at));
  }
  ASSERT_EQ(parts.size(), 5u) << left;
  struct Kept {
    std::string name, why;
  };
  const std::vector<Kept> kept = {
      {".qv5-mine.tmp", "a user's own file"},
      {".qv5-Ab12Cd.tmp", "an earlier build's: no maker named"},
      {".qv5-" + detail::process_mark() + "-Zz99Yy.tmp", "a running process's"},
      {".qv5-" + parts[0] + "-" + parts[1] + "-0123456789abcdef0123456789abcdef-" + parts[3] + "-Qw12Er.tmp",
       "another boot's"},
      {".qv5-" + parts[0] + "-" + parts[1] + "-" + parts[2] + "-" + parts[3] + "-Lk34Mn.tmp", "a link"},
  };
  for (const Kept& k : kept) {
    if (k.why == "a link") {
      std::filesystem::create_symlink(short_in, beside.path(k.name));
    } else {
      beside.write(k.name, "mine");
    }
  }
  const test::ProgramResult again = test::run_program(kQv5, {"decompress", short_in, out}, dir_->dir());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(path_exists(beside.path(left))) << left;
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.why);
    if (k.why == "a link") {
      EXPECT_TRUE(std::filesystem::is_symlink(beside.path(k.name))) << k.name;
    } else {
      EXPECT_EQ(path_exists(beside.path(k.name)) ? read_file(beside.path(k.name)) : "", "mine") << k.name;
    }
  }
  EXPECT_EQ(std::filesystem::file_size(out), uint64_t(1) << 20);
  std::filesystem::remove(long_in);
  std::filesystem::remove(short_in);
}

}  // namespace
}  // namespace qv5
