// Every program that writes data to standard output, with its standard
// output on a pipe whose reader is gone before the run starts, closes after
// 100 bytes, or reads slowly to the end. Each run ends with the status a
// closed pipe gets (or its own, for a reader that took everything), sends
// what a run into a regular file writes (or its first bytes), and leaves
// nothing in the temporary directory; what it staged there is bounded by
// what its check needs, and nothing at all once its reader is known gone.
// The time each run took after its reader went and the bytes it staged are
// printed, not asserted: they are figures of a loaded machine.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "core/sha256.hpp"
#include "core/varint.hpp"
#include "tests/support/bounded_child.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zstd_runs.hpp"

namespace fs = std::filesystem;

namespace qv5 {
namespace {

const std::string kBin = QV5_BIN_DIR;

// A reader gone before the run starts, one that leaves without reading
// while the run works, one that closes after 100 bytes, and one that reads
// everything, slowly.
enum class Reader { gone, leaves, hundred, slow };

const char* reader_name(Reader r) {
  return r == Reader::gone ? "gone" : r == Reader::leaves ? "leaves" : r == Reader::hundred ? "100 B" : "slow";
}

// When a leaving reader goes.
constexpr auto kLeavesAfter = std::chrono::milliseconds(300);

// What a run did with its reader.
struct Piped {
  int status = -1;
  Bytes data;        // what the reader took
  std::string err;   // standard error
  double after = 0;  // seconds from the reader's going (the start, for a slow one) to the exit
  double cpu = 0;    // CPU seconds of the run
  uint64_t staged = 0;  // the most bytes the run held in the temporary directory at once
  std::vector<std::string> left;  // what is left there after it
};

// Bytes held in files under `dir`: those the process `pid` has open there
// (unnamed ones included) and those named there, each file once.
uint64_t staged_now(pid_t pid, const std::string& dir) {
  std::set<std::pair<dev_t, ino_t>> seen;
  uint64_t total = 0;
  const auto count = [&](const struct stat& st) {
    if (S_ISREG(st.st_mode) && seen.emplace(st.st_dev, st.st_ino).second) total += static_cast<uint64_t>(st.st_size);
  };
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fds.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string link = fds + "/" + e->d_name;
      char target[4096];
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0 || std::string_view(target, static_cast<size_t>(n)).rfind(dir + "/", 0) != 0) continue;
      struct stat st;
      if (::stat(link.c_str(), &st) == 0) count(st);
    }
    ::closedir(d);
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0) count(st);
  }
  return total;
}

std::vector<std::string> left_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Starts `exe ARGS` in `cwd` with TMPDIR at `tmpdir` (and the environment
// changed as `env` says), `out_fd` and `err_fd` as its standard output and
// error; SIGPIPE takes its default action in
// the run, as in a shell's pipeline, unless `ignore_sigpipe`. -1 when it
// cannot start.
pid_t start_run(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                const std::string& tmpdir, int out_fd, int err_fd, bool ignore_sigpipe,
                std::vector<std::string> env = {}) {
  std::vector<std::string> argv_s;
  if (ignore_sigpipe) argv_s = {"/bin/sh", "-c", "trap '' PIPE; exec \"$0\" \"$@\"", exe};
  else argv_s = {exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  env.push_back("TMPDIR=" + tmpdir);
  std::vector<std::string> env_s = test::detail::child_environment(env);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv_s[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int status_of(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws); }

// Runs `exe ARGS` as start_run does, with standard output on a pipe read as
// `reader` says.
Piped run_piped(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                const std::string& tmpdir, Reader reader, bool ignore_sigpipe = false) {
  Piped p;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return p;
  test::detail::CaptureFile err;
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> went;
  if (reader == Reader::gone) {
    ::close(fds[0]);
    fds[0] = -1;
    went = start;
  }
  const pid_t pid = start_run(exe, args, cwd, tmpdir, fds[1], err.fd(), ignore_sigpipe);
  ::close(fds[1]);
  if (pid < 0) {
    p.err = "cannot run " + exe;
    if (fds[0] >= 0) ::close(fds[0]);
    return p;
  }
  if (fds[0] >= 0) ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  const auto read_some = [&](size_t at_most) {
    char buf[65536];
    while (at_most > 0 && fds[0] >= 0) {
      const ssize_t n = ::read(fds[0], buf, std::min(sizeof buf, at_most));
      if (n > 0) {
        p.data.append(buf, static_cast<size_t>(n));
        at_most -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n == 0;  // the end
    }
    return false;
  };
  auto last_read = start;
  int ws = 0;
  struct rusage ru {};
  const auto deadline = start + std::chrono::minutes(5);
  while (true) {
    const pid_t done = ::wait4(pid, &ws, WNOHANG, &ru);
    if (done == pid) break;
    p.staged = std::max(p.staged, staged_now(pid, tmpdir));
    const auto now = std::chrono::steady_clock::now();
    if (reader == Reader::leaves && fds[0] >= 0 && now - start >= kLeavesAfter) {
      ::close(fds[0]);
      fds[0] = -1;
      went = now;
    } else if (reader == Reader::hundred && fds[0] >= 0) {
      const bool ended = read_some(100 - p.data.size());
      if (ended || p.data.size() == 100) {
        ::close(fds[0]);
        fds[0] = -1;
        went = std::chrono::steady_clock::now();
      }
    } else if (reader == Reader::slow && now - last_read >= std::chrono::milliseconds(10)) {
      read_some(size_t(64) << 10);
      last_read = now;
    }
    if (now > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &ws, 0, &ru);
      p.err = "killed after five minutes\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto end = std::chrono::steady_clock::now();
  // What a run that ended first left in the pipe.
  if (reader == Reader::slow) read_some(SIZE_MAX);
  if (reader == Reader::hundred && fds[0] >= 0) read_some(100 - p.data.size());
  if (fds[0] >= 0) ::close(fds[0]);
  p.status = status_of(ws);
  p.after = seconds(end - went.value_or(start));
  p.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  p.err += err.contents();
  p.left = left_in(tmpdir);
  return p;
}

std::string log_text(size_t bytes) {
  std::string s;
  uint64_t r = 1;
  for (int i = 0; s.size() < bytes; ++i) {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    s += "2024-05-" + std::to_string(10 + i % 18) + " 10:" + std::to_string(10 + i % 50) + ":" +
         std::to_string(10 + i * 7 % 50) + " INFO worker-" + std::to_string(i % 7) + " served /api/item/" +
         std::to_string(i * 31 % 100000) + " in " + std::to_string(i % 900) + " ms user=" +
         std::to_string(r >> 52) + "\n";
  }
  return s;
}

std::string quoted_csv(int rows) {
  std::string s = "id,name,city,price\n";
  for (int i = 0; i < rows; ++i)
    s += std::to_string(i) + ",\"item " + std::to_string(i * 7 % 13) + ", large\"," +
         (i % 3 ? "Oslo" : "\"Rio, BR\"") + "," + std::to_string(100 + i * 37 % 900) + ".5\n";
  return s;
}

// A log container whose one template of 1 MiB rebuilds `lines` lines, its
// trailer's digest wrong: it stages up to the decode limit, then is refused.
Bytes log_bomb(uint64_t lines) {
  Bytes meta = encode_varint(lines);
  meta.push_back('\0');
  StreamMap s;
  s.set("meta", meta);
  s.set("templates", Bytes(size_t(1) << 20, 'x'));
  s.set("flags", Bytes(lines, '\x01'));
  s.set("tids", Bytes(lines, '\0'));
  s.set("vars", Bytes());
  s.set("verbatim", Bytes());
  return test::bomb_container("log", s) + Bytes(32, '\x11') + Bytes(INTEG_MAGIC);
}

// A numeric container of `n` zeros (identity, a zstd run) whose trailer's
// digest is wrong: its values are staged, then refused.
Bytes zero_column_wrong_digest(uint64_t n) {
  Bytes b("QV5O");
  b += {char(3), char(0), char(0), char(1)};
  for (int i = 0; i < 8; ++i) b.push_back(char((n >> (8 * i)) & 0xFF));
  b += Bytes(8, '\0');
  put_u32le(b, 0);
  const Bytes payload = test::zstd_zero_frame(n);
  put_u32le(b, static_cast<uint32_t>(payload.size()));
  b += payload;
  return b + Bytes(32, '\x11');
}

class PipeReaders : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return work_.path(name); }
  test::ProgramResult run(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) {
    return test::run_program(kBin + "/" + program, args, work_.dir(), env);
  }
  void make_inputs() {
    write_file(path("log.txt"), log_text(size_t(2) << 20));
    write_file(path("t.csv"), quoted_csv(300));
    write_file(path("big.csv"), quoted_csv(60000));
    std::string col;
    for (int i = 0; i < 200; ++i) col += std::to_string(i * i % 97) + "\n";
    write_file(path("col.csv"), col);
    const std::string frame = std::string("FRAME\n") + "\x10\x20\x30\x40" + "\x80" + "\x80";
    write_file(path("v.y4m"), "YUV4MPEG2 W2 H2 F30:1 C420jpeg\n" + frame + frame);
    write_file(path("bomb.qv5"), log_bomb(96));
    write_file(path("crafted.qv5o"), zero_column_wrong_digest(uint64_t(1) << 22));
    ASSERT_TRUE(fs::create_directory(path("tree")));
    write_file(path("tree/t.csv"), quoted_csv(300));
    for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"qv5", {"compress", "log", "log.txt", "log.qv5", "--preset", "1"}},
             {"qv5", {"compress", "log", "log.txt", "s.qv5", "--stream", "--chunk-lines", "4000", "--preset", "1"}},
             {"qv5", {"compress", "qcolumnar", "big.csv", "q.qv5", "--keep-queryable"}},
             {"qv5", {"media", "build", "v.y4m", "m.qv5m"}},
             {"qv5", {"optimize", "compress", "col.csv", "col.qo"}},
             {"qv5", {"video", "compress", "v.y4m", "v.qvv"}},
             {"qv5_table", {"tbl", "append", "t.csv"}},
         }) {
      const test::ProgramResult r = run(program, args);
      ASSERT_EQ(r.status, 0) << program << " " << ::testing::PrintToString(args) << ": " << r.err;
    }
  }
  // log.txt and t.csv over HTTP, for the fetch roads.
  std::unique_ptr<qv5::testing::HttpServer> serve_inputs() {
    return std::make_unique<qv5::testing::HttpServer>(
        [log = read_file(path("log.txt")), table = quoted_csv(300)](const qv5::testing::HttpRequest& r) {
          return qv5::testing::serve_bytes(r, r.target == "/log.txt" ? log : table, qv5::testing::RangeMode::kHonour,
                                           "text/plain");
        });
  }
  test::TempDir work_{"qv5pipes"};
};

// One writer: its words with OUT for the output (none: it prints its data),
// and the staging its check needs, in bytes.
struct Writer {
  std::string program;
  std::vector<std::string> words;
  uint64_t allowed = 0;
  std::vector<std::string> env = {};
  // Refused after its check (a crafted container): its status, and no data.
  int refused = 0;
  bool dated = false;  // the output says when it was made
  std::string file = "ref.out";  // the output's name in the run into a regular file
};

// Every writer of the programs, with what the reader test expects of it:
// `log_url` and `table_url` serve log.txt and t.csv over HTTP.
std::vector<Writer> every_writer(const std::string& log_url, const std::string& table_url, uint64_t log_size,
                                 uint64_t big_size) {
  const uint64_t MiB = uint64_t(1) << 20;
  return {
      {"qv5", {"compress", "log", "log.txt", "OUT"}},
      {"qv5", {"compress", "log", "log.txt", "OUT", "--stream", "--chunk-lines", "4000"}},
      {"qv5", {"compress", "columnar", "big.csv", "OUT", "--preset", "1"}},
      {"qv5", {"decompress", "log.qv5", "OUT"}, log_size},
      {"qv5", {"decompress", "s.qv5", "OUT"}, log_size},
      {"qv5", {"decompress", "q.qv5", "OUT"}, big_size},
      {"qv5", {"decompress", "bomb.qv5", "OUT"}, 64 * MiB + MiB, {"QV5_DECODE_LIMIT_MB=64"}, 2},
      {"qv5", {"query", "q.qv5", "--where", "id:1:50000", "--extract", "OUT"}, 2 * big_size},
      {"qv5", {"sql", "q.qv5", "SELECT id, city WHERE id > 10", "--extract", "OUT"}, 2 * big_size},
      {"qv5", {"arrow", "q.qv5", "OUT"}, 2 * big_size},
      {"qv5", {"page", "t.csv", "OUT"}, MiB},
      {"qv5", {"bundle", "OUT", "t.csv", "col.csv"}, MiB},
      {"qv5", {"fetch", log_url, "OUT", "log"}},
      {"qv5", {"fetch", table_url, "OUT", "columnar", "--buffer"}, MiB},
      {"qv5", {"media", "build", "v.y4m", "OUT"}},
      {"qv5", {"media", "get", "m.qv5m", "0", "OUT"}},
      {"qv5", {"media", "clip", "m.qv5m", "OUT", "0"}},
      {"qv5", {"media", "export", "m.qv5m", "OUT", "0,1"}},
      {"qv5", {"optimize", "compress", "col.csv", "OUT"}},
      {"qv5", {"optimize", "decompress", "col.qo", "OUT"}},
      {"qv5", {"video", "compress", "v.y4m", "OUT"}},
      {"qv5", {"video", "decompress", "v.qvv", "OUT"}, MiB, {}, 0, false, "ref.npy"},
      {"qv5-optimize", {"decompress", "crafted.qv5o", "OUT"}, 0, {}, 2},
      {"qv5-video", {"decompress", "v.qvv", "OUT"}, MiB, {}, 0, false, "ref.npy"},
      {"qv5_page", {"t.csv", "OUT"}, MiB},
      {"qv5_bundle", {"create", "OUT", "t.csv", "col.csv"}, MiB},
      {"qv5_arrow", {"q.qv5", "--to", "ipc", "--out", "OUT"}, 2 * big_size},
      {"lakehouse_adapter", {"from", "q.qv5", "OUT"}, big_size},
      {"qv5_attest", {"tbl", "--report", "OUT"}, 0, {}, 0, true},
      {"qv5_doctor", {"scan", "tree", "--report", "OUT"}, MiB},
      // Data printed on standard output.
      {"qv5", {"query", "q.qv5", "--where", "id:1:50000", "--limit", "100000"}},
      {"qv5", {"sql", "q.qv5", "SELECT id, city WHERE id > 10"}},
      {"qv5_sql", {"q.qv5", "SELECT id, city WHERE id > 10"}},
      {"qv5_table", {"tbl", "scan"}},
  };
}

TEST_F(PipeReaders, EveryWriterToStandardOutputWatchesItsReader) {
  make_inputs();
  const std::unique_ptr<qv5::testing::HttpServer> server = serve_inputs();
  const std::vector<Writer> writers = every_writer(server->url("/log.txt"), server->url("/t.csv"),
                                                   file_size(path("log.txt")).value(),
                                                   file_size(path("big.csv")).value());
  std::printf("%-62s %-6s %7s %10s %12s %8s %7s\n", "writer", "reader", "status", "bytes", "staged", "exit s",
              "cpu s");
  for (const Writer& w : writers) {
    const std::string shown = w.program + " " + ::testing::PrintToString(w.words);
    SCOPED_TRACE(shown);
    const auto words = [&](const std::string& out) {
      std::vector<std::string> args;
      for (const std::string& word : w.words) args.push_back(word == "OUT" ? out : word);
      return args;
    };
    const bool prints = std::find(w.words.begin(), w.words.end(), "OUT") == w.words.end();
    // What the command writes into a regular file (or prints).
    const test::ProgramResult ref = run(w.program, words(w.file), w.env);
    ASSERT_EQ(ref.status, w.refused ? w.refused : 0) << ref.out << ref.err;
    Bytes want = w.refused ? Bytes() : prints ? Bytes(ref.out) : read_file(path(w.file));
    fs::remove(path(w.file));
    if (!w.refused) {
      ASSERT_FALSE(want.empty());
    }
    const auto masked = [&](Bytes data) {
      const std::string mark = "generated ";
      if (const size_t at = data.find(mark); w.dated && at != std::string::npos)
        data.replace(at + mark.size(), std::min<size_t>(20, data.size() - at - mark.size()), 20, '#');
      return data;
    };
    want = masked(want);
    for (const Reader reader : {Reader::gone, Reader::leaves, Reader::hundred, Reader::slow}) {
      SCOPED_TRACE(reader_name(reader));
      test::TempDir tmpdir{"qv5pipestmp"};
      std::vector<std::string> args = words("/dev/stdout");
      std::vector<std::string> env = w.env;
      Piped got;
      if (w.env.empty()) {
        got = run_piped(kBin + "/" + w.program, args, work_.dir(), tmpdir.dir(), reader);
      } else {
        // The setting goes through env(1), which keeps the dispositions.
        std::vector<std::string> wrapped = w.env;
        wrapped.push_back(kBin + "/" + w.program);
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        got = run_piped("/usr/bin/env", wrapped, work_.dir(), tmpdir.dir(), reader);
      }
      std::printf("%-62s %-6s %7d %10zu %12llu %8.2f %7.2f\n", shown.substr(0, 62).c_str(), reader_name(reader),
                  got.status, got.data.size(), static_cast<unsigned long long>(got.staged), got.after, got.cpu);
      std::fflush(stdout);
      EXPECT_EQ(got.left, std::vector<std::string>{}) << "staging left in the temporary directory";
      if (reader == Reader::gone) {
        // Seen before anything was staged: the run ends as a write into
        // the pipe would have ended it.
        EXPECT_EQ(got.status, 128 + SIGPIPE) << got.err;
        EXPECT_EQ(got.staged, 0u);
        continue;
      }
      EXPECT_LE(got.staged, w.allowed) << "staged more than its check needs";
      // Past what the pipe holds, a run cannot have ended before its reader
      // did; within it, it may have.
      const bool blocks = want.size() > 100 + (size_t(1) << 20);
      if (w.refused) {
        if (reader == Reader::leaves) {
          EXPECT_TRUE(got.status == w.refused || got.status == 128 + SIGPIPE) << got.status << ": " << got.err;
        } else {
          EXPECT_EQ(got.status, w.refused) << got.err;
        }
        EXPECT_EQ(got.data, "") << "a refused decode sent data";
        continue;
      }
      if (reader == Reader::leaves) {
        if (blocks) {
          EXPECT_EQ(got.status, 128 + SIGPIPE) << got.err;
        } else {
          EXPECT_TRUE(got.status == 0 || got.status == 128 + SIGPIPE) << got.status << ": " << got.err;
        }
        continue;
      }
      const Bytes data = masked(got.data);
      if (reader == Reader::slow) {
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(data == want) << data.size() << " bytes, not " << want.size();
        continue;
      }
      EXPECT_TRUE(data == want.substr(0, 100)) << data.size() << " bytes: " << data.substr(0, 100);
      if (blocks) {
        EXPECT_EQ(got.status, 128 + SIGPIPE) << got.err;
      } else {
        EXPECT_TRUE(got.status == 0 || got.status == 128 + SIGPIPE) << got.status << ": " << got.err;
      }
    }
  }
}

// A run killed by SIGKILL while it holds what it gathered in the temporary
// directory (the rows an extraction compresses, a decode waiting for its
// digest) leaves nothing there: no end of the run runs a clean-up, so what
// is held has no name to be left under.
TEST_F(PipeReaders, AKilledRunLeavesNothingInTheTemporaryDirectory) {
  make_inputs();
  // A cohort whose region the extraction below cuts out: 30000 sites of
  // chr1, 60 samples each.
  std::string vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (int s = 0; s < 60; ++s) vcf += "\tS" + std::to_string(s);
  vcf += "\n";
  for (int i = 0; i < 30000; ++i) {
    vcf += "chr1\t" + std::to_string(1000 + i * 13) + "\trs" + std::to_string(i) + "\tA\tG\t" +
           std::to_string(i % 90) + "\tPASS\tDP=" + std::to_string(i * 7 % 200) + "\tGT";
    for (int s = 0; s < 60; ++s) vcf += (i * 31 + s * 17) % 23 ? "\t0|0" : "\t0|1";
    vcf += "\n";
  }
  write_file(path("c.vcf"), vcf);
  // Events of two shapes, which qjson2 encodes a shape at a time.
  std::string events;
  for (int i = 0; i < 60000; ++i)
    events += i % 2 ? "{\"t\":\"click\",\"id\":" + std::to_string(i) + ",\"user\":\"u" + std::to_string(i % 977) + "\"}\n"
                    : "{\"kind\":\"view\",\"page\":\"/p/" + std::to_string(i % 313) + "\",\"ms\":" +
                          std::to_string(i * 7 % 900) + "}\n";
  write_file(path("e.ndjson"), events);
  ASSERT_TRUE(fs::create_directory(path("doc")));
  fs::copy_file(path("log.txt"), path("doc/log.txt"));
  const test::ProgramResult made = run("qv5", {"compress", "vcf", "c.vcf", "c.qv5", "--preset", "1"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string table = read_file(path("big.csv"));
  qv5::testing::HttpServer server([&](const qv5::testing::HttpRequest& r) {
    return qv5::testing::serve_bytes(r, table, qv5::testing::RangeMode::kHonour, "text/csv");
  });
  struct Road {
    std::vector<std::string> words;
    const char* out;
    // What it holds waits beside its output (in the working folder), not
    // in the temporary directory.
    bool beside = false;
    std::string program = "qv5";
  };
  const std::vector<Road> roads = {
      {{"fetch", "--buffer", server.url("/t.csv"), "/dev/stdout", "columnar"}, "pipe"},
      {{"fetch", "--buffer", server.url("/t.csv"), "e.qv5", "columnar"}, nullptr, true},
      {{"query", "q.qv5", "--where", "id:1:60000", "--extract", "e.qv5"}, nullptr},
      {{"sql", "q.qv5", "SELECT * WHERE id > 0", "--extract", "e.qv5"}, nullptr},
      {{"query", "c.qv5", "--region", "chr1:1-999999999", "--extract", "e.qv5"}, nullptr},
      {{"decompress", "q.qv5", "/dev/stdout"}, "pipe"},
      {{"compress", "auto", "big.csv", "/dev/stdout"}, "pipe"},
      {{"compress", "qjson2", "e.ndjson", "/dev/stdout"}, "pipe"},
      {{"scan", "doc", "--report", "/dev/stdout"}, "pipe", false, "qv5_doctor"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.program + " " + ::testing::PrintToString(road.words));
    test::TempDir tmpdir{"qv5killtmp"};
    const std::string held_in = road.beside ? work_.dir() : tmpdir.dir();
    std::vector<std::string> before = left_in(held_in);
    std::sort(before.begin(), before.end());
    const uint64_t there = staged_now(0, held_in);  // what was there before the run
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = start_run(kBin + "/" + road.program, road.words, work_.dir(), tmpdir.dir(), road.out ? fds[1] : devnull,
                                devnull, false);
    ::close(fds[1]);
    ::close(devnull);
    ASSERT_GT(pid, 0);
    // Killed once it holds something there; a run that ended first held
    // nothing long enough to be seen, and is said so.
    int ws = 0;
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (::waitpid(pid, &ws, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      if (staged_now(pid, held_in) > there) {
        seen = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &ws, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fds[0]);
    EXPECT_TRUE(seen) << "the run ended before it held anything in " << held_in;
    std::vector<std::string> left = left_in(held_in);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, before);
    fs::remove(path("e.qv5"));
  }
}

// A reader that goes, in the other worlds a writer meets: a program that
// ignores SIGPIPE (a write would fail with EPIPE: status 1 and its
// sentence), a FIFO named as the output, and a terminal that hangs up (the
// status its hang-up brings). Each run ends at once, leaving nothing staged.
TEST_F(PipeReaders, AReaderThatGoesIsSeenInEveryWorld) {
  make_inputs();
  const std::string broken = "error: /dev/stdout: broken pipe\n";
  struct Ignored {
    std::vector<std::string> args;
    Reader reader;
  };
  for (const Ignored& c : std::vector<Ignored>{
           {{"decompress", "log.qv5", "/dev/stdout"}, Reader::gone},
           {{"compress", "log", "log.txt", "/dev/stdout"}, Reader::gone},
           {{"compress", "log", "log.txt", "/dev/stdout"}, Reader::leaves},
           {{"compress", "log", "log.txt", "/dev/stdout", "--stream", "--chunk-lines", "100000"}, Reader::leaves},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " with SIGPIPE ignored, reader " + reader_name(c.reader));
    test::TempDir tmpdir{"qv5pipestmp"};
    const Piped got = run_piped(kBin + "/qv5", c.args, work_.dir(), tmpdir.dir(), c.reader, true);
    std::printf("SIGPIPE ignored, %-6s %-50s status %d, %.2f s after\n", reader_name(c.reader),
                ::testing::PrintToString(c.args).c_str(), got.status, got.after);
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(got.err, broken);
    EXPECT_EQ(got.data, "");
    EXPECT_EQ(got.left, std::vector<std::string>{});
    if (c.reader == Reader::gone) {
      EXPECT_EQ(got.staged, 0u);
    }
  }

  // A FIFO of its own: the decode opens it (a reader is there), stages for
  // its digest, and the reader leaves meanwhile without reading.
  {
    SCOPED_TRACE("a FIFO named as the output");
    test::TempDir tmpdir{"qv5pipestmp"};
    ASSERT_EQ(::mkfifo(path("out.fifo").c_str(), 0600), 0);
    int rd = ::open(path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    test::detail::CaptureFile out, err;
    // 4 GiB that stop at a limit of 2 GiB, should the reader's going be missed.
    write_file(path("big-bomb.qv5"), log_bomb(4096));
    const pid_t pid = start_run(kBin + "/qv5", {"decompress", "big-bomb.qv5", "out.fifo"}, work_.dir(), tmpdir.dir(),
                                out.fd(), err.fd(), false, {"QV5_DECODE_LIMIT_MB=2048"});
    ASSERT_GT(pid, 0);
    // A read finds no data but a writer (EAGAIN) once the run has opened it.
    int ws = 0;
    bool ended = false;
    while (rd >= 0) {
      char c;
      const ssize_t n = ::read(rd, &c, 1);
      if (n < 0 && errno == EAGAIN) {
        ::close(rd);
        rd = -1;
        break;
      }
      if (::waitpid(pid, &ws, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (rd >= 0) ::close(rd);
    if (!ended) ::waitpid(pid, &ws, 0);
    // Only the reader's going ends it so soon.
    EXPECT_EQ(status_of(ws), 128 + SIGPIPE) << err.contents();
    EXPECT_EQ(left_in(tmpdir.dir()), std::vector<std::string>{});
    fs::remove(path("out.fifo"));
  }

  // A terminal that hangs up: before the run began, and while it works.
  for (const Reader reader : {Reader::gone, Reader::leaves}) {
    SCOPED_TRACE(std::string("a terminal that hangs up, ") + reader_name(reader));
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    if (reader == Reader::gone) {
      ::close(master);
      master = -1;
    }
    test::TempDir tmpdir{"qv5pipestmp"};
    test::detail::CaptureFile err;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = start_run(kBin + "/qv5", {"compress", "log", "log.txt", "/dev/stdout"}, work_.dir(),
                                tmpdir.dir(), slave, err.fd(), false);
    ::close(slave);
    ASSERT_GT(pid, 0);
    int ws = 0;
    while (::waitpid(pid, &ws, WNOHANG) != pid) {
      if (master >= 0 && std::chrono::steady_clock::now() - start >= kLeavesAfter) {
        ::close(master);
        master = -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (master >= 0) ::close(master);
    EXPECT_EQ(status_of(ws), 128 + SIGHUP) << err.contents();
    EXPECT_EQ(left_in(tmpdir.dir()), std::vector<std::string>{});
  }
}

// Whether a thread of `pid` waits in an open for writing: a FIFO's open
// that waits for its reader.
bool waits_in_open_for_writing(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    std::ifstream f(t.path() / "syscall");
    std::string nr, dirfd, path_at, flags;
    if (!(f >> nr >> dirfd >> path_at >> flags)) continue;
    // openat(2) on x86-64, its flags asking for writing only.
    if (nr == "257" && (std::stoull(flags, nullptr, 16) & O_ACCMODE) == O_WRONLY) return true;
  }
  return false;
}

// Bytes the process `pid` has read so far (read(2) and the like).
uint64_t bytes_read(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  uint64_t value = 0;
  while (f >> name >> value)
    if (name == "rchar:") return value;
  return 0;
}

// Whether `pid` holds `target` open.
bool holds_open(pid_t pid, const std::string& target) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (fs::read_symlink(e.path(), ec) == target) return true;
  return false;
}

// A FIFO named as the output, on every road that writes one: the run opens
// it before its work, waiting there for a reader (and saying so) before it
// has read its input, and a reader that comes and leaves ends it at once, by the signal
// a write would have brought, leaving nothing staged.
TEST_F(PipeReaders, AFifoOutputIsOpenedBeforeTheWork) {
  make_inputs();
  // A table whose container is large enough that reading it would show.
  std::string noise = "id,a,b,c\n";
  uint64_t r = 7;
  for (int i = 0; i < 40000; ++i) {
    noise += std::to_string(i);
    for (int k = 0; k < 3; ++k) {
      r = r * 6364136223846793005ULL + 1442695040888963407ULL;
      noise += "," + std::to_string(r >> 24);
    }
    noise += "\n";
  }
  write_file(path("noise.csv"), noise);
  ASSERT_EQ(run("qv5", {"compress", "qcolumnar", "noise.csv", "noise.qv5", "--keep-queryable", "--preset", "1"}).status, 0);
  const std::unique_ptr<qv5::testing::HttpServer> server = serve_inputs();
  const std::string fifo = path("out.fifo");
  std::vector<Writer> writers = every_writer(server->url("/log.txt"), server->url("/t.csv"), 0, 0);
  writers.push_back({"qv5", {"sql", "noise.qv5", "SELECT id, a WHERE id > 10", "--extract", "OUT"}});
  writers.push_back({"qv5", {"query", "noise.qv5", "--where", "id:1:30000", "--extract", "OUT"}});
  for (const Writer& w : writers) {
    if (std::find(w.words.begin(), w.words.end(), "OUT") == w.words.end()) continue;
    const std::string shown = w.program + " " + ::testing::PrintToString(w.words);
    SCOPED_TRACE(shown);
    std::vector<std::string> args;
    uint64_t input = 0;  // the bytes of the files it reads
    for (const std::string& word : w.words) {
      args.push_back(word == "OUT" ? fifo : word);
      if (word != "OUT" && fs::is_regular_file(path(word))) input += fs::file_size(path(word));
    }
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::TempDir tmpdir{"qv5pipestmp"};
    test::detail::CaptureFile out, err;
    std::string exe = kBin + "/" + w.program;
    if (!w.env.empty()) {
      args.insert(args.begin(), exe);
      args.insert(args.begin(), w.env.begin(), w.env.end());
      exe = "/usr/bin/env";
    }
    const pid_t pid = start_run(exe, args, work_.dir(), tmpdir.dir(), out.fd(), err.fd(), false);
    ASSERT_GT(pid, 0);
    int ws = 0;
    bool ended = false;
    // A hang, not a time: the run waits there for as long as no reader comes.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    auto wait_for = [&](const std::function<bool()>& done) {
      while (!done()) {
        if (::waitpid(pid, &ws, WNOHANG) == pid) return ended = true, false;
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return true;
    };
    ASSERT_TRUE(wait_for([&] { return waits_in_open_for_writing(pid); })) << "ended: " << ended << " " << err.contents();
    // The wait is said, so that a run waiting before its checks (a missing
    // input is named only once a reader comes) is not taken for a hang.
    EXPECT_NE(err.contents().find("out.fifo: a FIFO; waiting for a reader to open it"), std::string::npos)
        << err.contents();
    const uint64_t read_first = bytes_read(pid);
    std::printf("%-62s read %8llu B of %8llu B before opening its output\n", shown.substr(0, 62).c_str(),
                static_cast<unsigned long long>(read_first), static_cast<unsigned long long>(input));
    // What a program reads to start (its libraries' headers, settings) is
    // a few KiB; an input this large would show.
    if (input >= (uint64_t(256) << 10)) {
      EXPECT_LT(read_first, input) << "the input was read before the output was opened";
    }
    const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    const bool opened = wait_for([&] { return holds_open(pid, fifo); });
    ::close(rd);
    if (!ended) {
      EXPECT_TRUE(opened);
      const auto stop = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (::waitpid(pid, &ws, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > stop) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &ws, 0);
          ADD_FAILURE() << "still running two minutes after its reader left";
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    // Ended by its reader's going, or done within what the FIFO holds.
    EXPECT_TRUE(status_of(ws) == 128 + SIGPIPE || status_of(ws) == 0) << status_of(ws) << ": " << err.contents();
    EXPECT_EQ(left_in(tmpdir.dir()), std::vector<std::string>{});
  }
  fs::remove(fifo);
}

// Runs `exe ARGS` with a reader of `fifo` that opens it as a shell's
// `cat FIFO` would (a blocking open) and reads it to its end. Returns the
// run's status and whether that reader got its end; a run that never opened
// the FIFO leaves the reader waiting, which is released here and said.
struct FifoRun {
  int status = -1;
  bool reader_released = false;
  std::string err;
};
FifoRun run_with_fifo_reader(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                             const std::string& fifo) {
  test::TempDir tmpdir{"qv5pipestmp"};
  test::detail::CaptureFile out, err;
  std::atomic<bool> released{false};
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    released = true;
    if (fd < 0) return;
    char buf[1 << 14];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  FifoRun r;
  const pid_t pid = start_run(exe, args, cwd, tmpdir.dir(), out.fd(), err.fd(), false);
  int ws = 0;
  // A hang, not a time: a run left waiting is ended here.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (pid > 0 && ::waitpid(pid, &ws, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.status = pid > 0 ? status_of(ws) : -1;
  const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!released && std::chrono::steady_clock::now() < grace) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r.reader_released = released;
  if (!released) {
    // Open the write end ourselves so the reader's open returns.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  reader.join();
  r.err = err.contents();
  return r;
}

// A FIFO named as the output of a run refused before its work (its input
// missing, or a folder): the run opens the FIFO first, so the reader gets
// its end and the refusal is the run's status, on every writer.
TEST_F(PipeReaders, AFifoOutputsReaderGetsItsEndWhenTheInputIsRefused) {
  make_inputs();
  const std::unique_ptr<qv5::testing::HttpServer> server = serve_inputs();
  ASSERT_TRUE(fs::create_directory(path("folder")));
  const std::string fifo = path("out.fifo");
  for (const Writer& w : every_writer(server->url("/log.txt"), server->url("/t.csv"), 0, 0)) {
    if (std::find(w.words.begin(), w.words.end(), "OUT") == w.words.end()) continue;
    // The first word that names a file or folder of the work folder is its input.
    const auto input = std::find_if(w.words.begin(), w.words.end(), [&](const std::string& word) {
      return word != "OUT" && !word.empty() && word[0] != '-' && fs::exists(path(word));
    });
    if (input == w.words.end()) continue;
    for (const std::string& instead : {std::string("nosuch") + fs::path(*input).extension().string(), std::string("folder")}) {
      if (instead == "folder" && fs::is_directory(path(*input))) continue;
      std::vector<std::string> args;
      for (auto it = w.words.begin(); it != w.words.end(); ++it)
        args.push_back(*it == "OUT" ? fifo : it == input ? instead : *it);
      const std::string shown = w.program + " " + ::testing::PrintToString(args);
      SCOPED_TRACE(shown);
      fs::remove(fifo);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      std::string exe = kBin + "/" + w.program;
      if (!w.env.empty()) {
        args.insert(args.begin(), exe);
        args.insert(args.begin(), w.env.begin(), w.env.end());
        exe = "/usr/bin/env";
      }
      const FifoRun r = run_with_fifo_reader(exe, args, work_.dir(), fifo);
      EXPECT_TRUE(r.reader_released) << "the FIFO's reader was left waiting; " << r.err;
      EXPECT_NE(r.status, 0) << r.err;
      EXPECT_NE(r.status, 128 + SIGKILL) << "still running after two minutes: " << r.err;
    }
  }
  fs::remove(fifo);
}

// One FIFO given as input and output (or the output a link to it) would
// wait for ever on itself: refused with status 2 before anything waits.
TEST_F(PipeReaders, OneFifoAsInputAndOutputIsRefused) {
  const std::string fifo = path("io.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("io.fifo", path("link.fifo"));
  const std::vector<std::vector<std::string>> rows = {
      {"compress", "log", "io.fifo", "io.fifo", "--stream"},
      {"compress", "log", "io.fifo", "io.fifo"},
      {"compress", "log", "io.fifo", "link.fifo", "--stream"},
      {"decompress", "io.fifo", "io.fifo"},
      {"decompress", "io.fifo", "link.fifo"},
      {"query", "io.fifo", "--extract", "io.fifo"},
      {"query", "link.fifo", "--extract", "io.fifo"},
      {"sql", "io.fifo", "SELECT *", "--extract", "link.fifo"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(::testing::PrintToString(args));
    test::TempDir tmpdir{"qv5pipestmp"};
    test::detail::CaptureFile out, err;
    const pid_t pid = start_run(kBin + "/qv5", args, work_.dir(), tmpdir.dir(), out.fd(), err.fd(), false);
    ASSERT_GT(pid, 0);
    int ws = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool hung = false;
    while (::waitpid(pid, &ws, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > limit) {
        hung = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &ws, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(hung) << err.contents();
    EXPECT_EQ(status_of(ws), 2) << err.contents();
    EXPECT_NE(err.contents().find("is the same file as input"), std::string::npos) << err.contents();
  }
}

// A reader already waiting on that one FIFO still gets its end when the
// run refuses it as both input and output.
TEST_F(PipeReaders, AReaderWaitingOnTheFifoGivenAsInputAndOutputGetsItsEnd) {
  const std::string fifo = path("io.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"decompress", fifo, fifo}, {"page", fifo, fifo}, {"query", fifo, "--extract", fifo}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The reader is there before the run starts (opened without waiting);
    // a writer that came and went since shows as a hang-up on it.
    const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    const test::ProgramResult r = test::run_program(kBin + "/qv5", args, work_.dir());
    pollfd p{rd, POLLIN, 0};
    ASSERT_GE(::poll(&p, 1, 0), 0);
    ::close(rd);
    EXPECT_TRUE(p.revents & POLLHUP) << "the FIFO's reader was left waiting; " << r.err;
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("is the same file as input"), std::string::npos) << r.err;
  }
}

// Standard output closed (`>&-`): an output named as it is refused before
// the work, as a write into it fails, and nothing is made in its place or
// sent elsewhere; never a run that says nothing and ends well with its data
// gone.
TEST_F(PipeReaders, AClosedStandardOutputIsRefused) {
  make_inputs();
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string err;
    std::string closes = ">&-";  // the descriptors closed at the start
  };
  for (const Case& c : std::vector<Case>{
           {"qv5", {"decompress", "log.qv5", "-"}, "error: -: bad file descriptor\n"},
           {"qv5", {"decompress", "log.qv5", "/dev/stdout"}, "error: /dev/stdout: bad file descriptor\n"},
           {"qv5", {"compress", "log", "log.txt", "-"}, "error: -: bad file descriptor\n"},
           {"qv5_page", {"t.csv", "-"}, "error: -: bad file descriptor\n"},
           {"qv5-optimize", {"decompress", "crafted.qv5o", "-"}, "error: -: bad file descriptor\n"},
           {"qv5-optimize", {"decompress", "crafted.qv5o", "/dev/stdout"}, "error: /dev/stdout: bad file descriptor\n"},
           {"qv5_arrow", {"q.qv5", "--to", "ipc", "--out", "-"}, "error: argument --out: -: bad file descriptor\n"},
           {"lakehouse_adapter", {"from", "q.qv5", "-"}, "error: -: bad file descriptor\n"},
           {"qv5_bundle", {"create", "-", "t.csv"}, "error: -: bad file descriptor\n"},
           {"qv5-video", {"decompress", "v.qvv", "-"}, "error: -: bad file descriptor\n"},
           // /dev/fd is a link to this process's descriptors as well.
           {"qv5", {"decompress", "log.qv5", "/dev/fd/1"}, "error: /dev/fd/1: bad file descriptor\n"},
           {"qv5", {"compress", "log", "log.txt", "/dev/fd/5"}, "error: /dev/fd/5: bad file descriptor\n"},
           {"qv5-optimize", {"decompress", "crafted.qv5o", "/dev/fd/1"}, "error: /dev/fd/1: bad file descriptor\n"},
           {"qv5-video", {"decompress", "v.qvv", "/dev/fd/5"}, "error: /dev/fd/5: bad file descriptor\n"},
           // Standard input closed holds /dev/null as standard output does.
           {"qv5", {"decompress", "log.qv5", "/dev/stdin"}, "error: /dev/stdin: bad file descriptor\n", "<&-"},
           {"qv5", {"compress", "log", "log.txt", "/dev/fd/0"}, "error: /dev/fd/0: bad file descriptor\n", "<&-"},
       }) {
    SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.args));
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 5>&- " + c.closes, kBin + "/" + c.program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::ProgramResult r = test::run_program("/bin/sh", args, work_.dir());
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_FALSE(fs::exists(path("-")));
  }
}

// An output that is written only at the end of a long run (a migration's
// manifest) and named as standard output takes it alone from the start:
// the run's reports go to standard error, before the first of them.
TEST_F(PipeReaders, AnOutputWrittenLastTakesStandardOutputAlone) {
  make_inputs();
  ASSERT_TRUE(fs::create_directory(path("src")));
  write_file(path("src/t.csv"), quoted_csv(300));
  for (const auto& [program, words] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"qv5_migrate", {"src", "dst1", "--manifest", "-"}},
           {"qv5_migrate", {"src", "dst2", "--manifest", "/dev/stdout"}},
       }) {
    SCOPED_TRACE(program + " " + ::testing::PrintToString(words));
    const test::ProgramResult r = run(program, words);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("{\n") && r.out.ends_with("}")) << r.out;
    EXPECT_NE(r.err.find("files ok"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("-")));
  }
}

// What a run did, with `in_fd` as its standard input.
test::ProgramResult run_with_input(const std::string& exe, const std::vector<std::string>& args,
                                   const std::string& cwd, int in_fd) {
  test::ProgramResult r;
  test::detail::CaptureFile out, err;
  std::string error;
  const pid_t pid = test::detail::spawn(exe, args, cwd, {}, in_fd, out.fd(), err.fd(), error);
  if (pid < 0) {
    r.err = error;
    return r;
  }
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = status_of(ws);
  r.out = out.contents();
  r.err = err.contents();
  return r;
}

// "-" names standard input wherever a path is read, as xz and zstd take it:
// every road given "-" does what it does given /dev/stdin, with standard
// input a regular file and a pipe: the same status, output and data, and
// the same refusal where the road needs a regular file ("error: -: not a
// regular file", its name as given). An output "-" in a road that cannot
// take a stream is refused as /dev/stdout is.
TEST_F(PipeReaders, DashIsStandardInputOnEveryRoad) {
  make_inputs();
  test::ProgramResult made = run("qv5", {"compress", "columnar", "t.csv", "c.qv5"});
  ASSERT_EQ(made.status, 0) << made.err;
  made = run("qv5", {"compress", "qcolumnar", "t.csv", "small.qv5", "--keep-queryable"});
  ASSERT_EQ(made.status, 0) << made.err;
  struct Road {
    std::string program;
    std::vector<std::string> words;  // IN the input, OUT an output file
    std::string input;               // what standard input holds
    bool bytes = true;               // the output does not name its input
  };
  const std::vector<Road> roads = {
      {"qv5", {"compress", "columnar", "IN", "OUT"}, "t.csv"},
      {"qv5", {"compress", "columnar", "IN", "OUT", "--stream", "--chunk-lines", "100"}, "t.csv"},
      {"qv5", {"verify", "columnar", "IN"}, "t.csv", false},
      {"qv5", {"decompress", "IN", "OUT"}, "c.qv5"},
      {"qv5", {"info", "IN"}, "c.qv5", false},
      {"qv5", {"integrity", "IN"}, "c.qv5", false},
      {"qv5", {"query", "IN", "--where", "id:1:5"}, "small.qv5"},
      {"qv5", {"sql", "IN", "SELECT id WHERE id < 3"}, "small.qv5"},
      {"qv5", {"arrow", "IN", "OUT"}, "small.qv5"},
      {"qv5", {"page", "IN", "OUT"}, "t.csv", false},
      {"qv5", {"bundle", "OUT", "IN"}, "t.csv"},
      {"qv5", {"media", "get", "IN", "0", "OUT"}, "m.qv5m"},
      {"qv5", {"optimize", "decompress", "IN", "OUT"}, "col.qo"},
      {"qv5", {"video", "decompress", "IN", "OUT.npy"}, "v.qvv"},
      {"qv5-optimize", {"verify", "IN"}, "col.qo"},
      {"qv5-video", {"verify", "IN"}, "v.qvv"},
      {"qv5_page", {"IN", "OUT"}, "t.csv", false},
      {"qv5_bundle", {"create", "OUT", "IN"}, "t.csv"},
      {"qv5_arrow", {"IN", "--to", "ipc", "--out", "OUT"}, "small.qv5"},
      {"lakehouse_adapter", {"from", "IN", "OUT"}, "small.qv5"},
      {"qv5reader", {"IN"}, "small.qv5"},
      {"qv5_sql", {"IN", "SELECT id WHERE id < 3"}, "small.qv5"},
      {"qv5_table", {"OUT", "append", "IN"}, "t.csv", false},
  };
  int run_no = 0;
  for (const Road& road : roads) {
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(road.program + " " + ::testing::PrintToString(road.words) + (piped ? " from a pipe" : " from a file"));
      const Bytes data = read_file(path(road.input));
      ASSERT_LT(data.size(), size_t(60) << 10) << "a pipe's buffer takes it whole";
      test::ProgramResult got[2];
      std::string outs[2];
      for (int k = 0; k < 2; ++k) {
        const std::string in = k == 0 ? "/dev/stdin" : "-";
        std::vector<std::string> args;
        for (const std::string& w : road.words) {
          if (w == "IN") {
            args.push_back(in);
          } else if (w.starts_with("OUT")) {
            outs[k] = "out" + std::to_string(++run_no) + w.substr(3);
            args.push_back(outs[k]);
          } else {
            args.push_back(w);
          }
        }
        int fd = -1;
        if (piped) {
          int fds[2];
          ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
          ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
          ::close(fds[1]);
          fd = fds[0];
        } else {
          fd = ::open(path(road.input).c_str(), O_RDONLY | O_CLOEXEC);
          ASSERT_GE(fd, 0);
        }
        got[k] = run_with_input(kBin + "/" + road.program, args, work_.dir(), fd);
        ::close(fd);
      }
      const test::ProgramResult& named = got[0];
      const test::ProgramResult& dash = got[1];
      EXPECT_EQ(dash.status, named.status) << dash.err;
      if (!piped) {
        EXPECT_EQ(dash.status, 0) << dash.err;
      }
      // Said of the path as it was given.
      std::string said = named.err;
      for (size_t at; (at = said.find("/dev/stdin")) != std::string::npos;) said.replace(at, 10, "-");
      if (named.status != 0) {
        EXPECT_EQ(dash.err, said);
        EXPECT_EQ(dash.err, "error: -: not a regular file\n");
      }
      if (!outs[0].empty() && named.status == 0) {
        ASSERT_TRUE(fs::exists(path(outs[1]))) << outs[1];
        if (road.bytes && fs::is_regular_file(path(outs[0]))) {
          EXPECT_TRUE(read_file(path(outs[0])) == read_file(path(outs[1])));
        }
      } else if (outs[0].empty() && road.bytes) {
        EXPECT_EQ(dash.out, named.out);
      }
    }
  }
  // No file named "-" was made or read.
  EXPECT_FALSE(fs::exists(path("-")));

  // An output that cannot be a stream (a bundle extracts into a folder)
  // refuses "-" as it refuses /dev/stdout, in the same sentence with the
  // name given, and makes nothing of that name.
  made = run("qv5", {"bundle", "b.qv5", "t.csv"});
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ProgramResult to_stdout = run("qv5", {"decompress", "b.qv5", "/dev/stdout"});
  const test::ProgramResult to_dash = run("qv5", {"decompress", "b.qv5", "-"});
  EXPECT_EQ(to_stdout.status, 2);
  EXPECT_EQ(to_dash.status, to_stdout.status);
  std::string said = to_stdout.err;
  said.replace(said.find("/dev/stdout"), 11, "-");
  EXPECT_EQ(to_dash.err, said);
  EXPECT_FALSE(fs::exists(path("-")));
}

}  // namespace
}  // namespace qv5
