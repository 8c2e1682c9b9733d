// End-to-end tests of how `qv5` treats its output files: an output that is an
// input, existing files and links, non-regular files, a report that cannot be
// written, write errors, and signals while an output is being written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "core/files.hpp"
#include "core/json.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace qv5 {
namespace {

const std::string kQv5 = QV5_BIN_DIR "/qv5";

class CliOutputs : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp_.path(name); }
  test::ProgramResult run(const std::vector<std::string>& args) {
    return test::run_program(kQv5, args, tmp_.dir());
  }
  // Runs `qv5 ARGS` through sh, after the shell words in `setup`.
  test::ProgramResult run_sh(const std::string& setup, const std::string& args) {
    return test::run_program("/bin/sh", {"-c", setup + " exec '" + kQv5 + "' " + args}, tmp_.dir());
  }
  // Every entry of the directory with its contents (links and FIFOs by kind).
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> m;
    for (const std::string& e : tmp_.entries()) {
      const fs::file_status st = fs::symlink_status(path(e));
      m[e] = fs::is_symlink(st)        ? "link -> " + fs::read_symlink(path(e)).string()
             : fs::is_regular_file(st) ? read_file(path(e))
                                       : "other";
    }
    return m;
  }
  std::string csv(int rows = 300) const {
    std::string s = "id,name,price\n";
    for (int i = 0; i < rows; ++i)
      s += std::to_string(i) + ",item" + std::to_string(i * 7 % 13) + "," +
           std::to_string(100 + i * 37 % 900) + ".5\n";
    return s;
  }
  // t.csv, its batch (c.qv5), framed (s.qv5) and queryable (q.qv5) containers.
  void make_inputs() {
    write_file(path("t.csv"), csv());
    for (auto args : std::vector<std::vector<std::string>>{
             {"compress", "columnar", "t.csv", "c.qv5"},
             {"compress", "columnar", "t.csv", "s.qv5", "--stream", "--chunk-lines", "100"},
             {"compress", "qcolumnar", "t.csv", "q.qv5", "--keep-queryable"}}) {
      test::ProgramResult r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  // col.csv (an integer column), v.y4m (two 2x2 frames) and m.qv5m (a
  // media container built from them), for the tools' own writers.
  void make_tool_inputs() {
    std::string col;
    for (int i = 0; i < 200; ++i) col += std::to_string(i * i % 97) + "\n";
    write_file(path("col.csv"), col);
    const std::string frame = std::string("FRAME\n") + "\x10\x20\x30\x40" + "\x80" + "\x80";
    write_file(path("v.y4m"), "YUV4MPEG2 W2 H2 F30:1 C420jpeg\n" + frame + frame);
    test::ProgramResult r = run({"media", "build", "v.y4m", "m.qv5m"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"optimize", "compress", "col.csv", "col.qo"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"video", "compress", "v.y4m", "v.qvv"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  test::TempDir tmp_{"qv5outputs"};
};

// Every writer of the program and its tools refuses an output that is one
// of its inputs, also through a link, before anything is written.
TEST_F(CliOutputs, ToolsRefuseAnOutputThatIsAnInput) {
  make_inputs();
  make_tool_inputs();
  ASSERT_EQ(::symlink("q.qv5", path("lq").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"page", "q.qv5", "q.qv5"}, "output 'q.qv5' is the same file as input 'q.qv5'"},
      {{"page", "q.qv5", "lq"}, "output 'lq' is the same file as input 'q.qv5'"},
      {{"page", "t.csv", "t.csv"}, "output 't.csv' is the same file as input 't.csv'"},
      {{"bundle", "t.csv", "t.csv"}, "output 't.csv' is the same file as input 't.csv'"},
      {{"bundle", "q.qv5", "t.csv", "q.qv5"}, "output 'q.qv5' is the same file as input 'q.qv5'"},
      {{"media", "get", "m.qv5m", "0", "m.qv5m"}, "output 'm.qv5m' is the same file as input 'm.qv5m'"},
      {{"media", "export", "m.qv5m", "m.qv5m", "0"}, "output 'm.qv5m' is the same file as input 'm.qv5m'"},
      {{"media", "clip", "m.qv5m", "m.qv5m", "0"}, "output 'm.qv5m' is the same file as input 'm.qv5m'"},
      {{"media", "redact", "m.qv5m", "m.qv5m", "0"}, "output 'm.qv5m' is the same file as input 'm.qv5m'"},
      {{"media", "build", "v.y4m", "v.y4m"}, "output 'v.y4m' is the same file as input 'v.y4m'"},
      {{"optimize", "compress", "col.csv", "col.csv"}, "output 'col.csv' is the same file as input 'col.csv'"},
      {{"optimize", "decompress", "col.qo", "col.qo"}, "output 'col.qo' is the same file as input 'col.qo'"},
      {{"video", "compress", "v.y4m", "v.y4m"}, "output 'v.y4m' is the same file as input 'v.y4m'"},
  };
  const auto before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    test::ProgramResult r = run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_EQ(snapshot(), before);
  }
}

// The tools report first and move their output into place after, as the
// engine does: a report that cannot be written leaves no output.
TEST_F(CliOutputs, ToolsLeaveNoOutputWhenTheReportFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  make_tool_inputs();
  write_file(path("old.out"), "old");
  const auto before = snapshot();
  for (std::string args : {"optimize compress col.csv new.qo", "optimize decompress col.qo new.csv",
                           "optimize compress col.csv old.out", "video compress v.y4m new.qvv",
                           "video decompress v.qvv new.npy", "media build v.y4m new.qv5m",
                           "media get m.qv5m 0 new.png", "media clip m.qv5m new.qv5m 0",
                           "media redact m.qv5m new.qv5m 0", "media export m.qv5m new.gif 0,1",
                           "media get m.qv5m 1 old.out"}) {
    SCOPED_TRACE(args);
    test::ProgramResult r = run_sh("", args + " >/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: cannot write to standard output\n");
    EXPECT_EQ(snapshot(), before);
  }
}

// Past `ulimit -f` the program is ended by SIGXFSZ in the middle of a write:
// the temp file goes with it.
TEST_F(CliOutputs, FileSizeLimitLeavesNoTempFile) {
  make_inputs();
  const auto before = snapshot();
  for (const std::string in : {"c.qv5", "s.qv5"}) {
    test::ProgramResult r = run_sh("ulimit -f 1;", "decompress " + in + " big.csv");
    EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.err;
    EXPECT_EQ(snapshot(), before);
  }
}

// A report written to a pipe nobody reads any more ends the program by
// SIGPIPE while its output is staged: the temp file goes with it.
TEST_F(CliOutputs, ClosedOutputPipeLeavesNoTempFile) {
  make_inputs();
  make_tool_inputs();
  const auto before = snapshot();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"decompress", "c.qv5", "new.csv"}, {"compress", "columnar", "t.csv", "new.qv5"},
           {"optimize", "compress", "col.csv", "new.qo"}, {"media", "clip", "m.qv5m", "new.qv5m", "0"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);  // the reader is gone before the program starts
    test::detail::CaptureFile err;
    std::string error;
    const pid_t pid = test::detail::spawn(kQv5, args, tmp_.dir(), {}, -1, fds[1], err.fd(), error);
    ::close(fds[1]);
    ASSERT_GT(pid, 0) << error;
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(ws)) << err.contents();
    EXPECT_EQ(WTERMSIG(ws), SIGPIPE);
    EXPECT_EQ(snapshot(), before);
  }
}

// An interrupted region extract leaves nothing behind in the temporary
// directory.
TEST_F(CliOutputs, InterruptedRegionExtractLeavesNothingInTmp) {
  std::string vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (int i = 1; i <= 40000; ++i)
    vcf += "chr1\t" + std::to_string(i * 10) + "\trs" + std::to_string(i) + "\tA\tG\t" +
           std::to_string(i % 60) + "\tPASS\tDP=" + std::to_string(i % 97) + "\n";
  write_file(path("v.vcf"), vcf);
  test::ProgramResult made = run({"compress", "vcf", "v.vcf", "v.qv5"});
  ASSERT_EQ(made.status, 0) << made.err;
  test::TempDir tmpdir{"qv5regiontmp"};
  test::RunningProgram p = test::start_program(
      kQv5, {"query", "v.qv5", "--region", "chr1:100-900000", "--extract", "r.qv5"}, tmp_.dir(),
      {"TMPDIR=" + tmpdir.dir()});
  // Interrupted once it holds something there, named or not.
  auto holds_there = [&] {
    if (!tmpdir.entries().empty()) return true;
    const std::string fds = "/proc/" + std::to_string(p.pid()) + "/fd";
    std::error_code ec;
    for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path target = fs::read_symlink(it->path(), ec);
      if (!ec && target.string().rfind(tmpdir.dir() + "/", 0) == 0) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!holds_there() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(holds_there());
  ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
  test::ProgramResult r = p.wait();
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_EQ(tmpdir.entries(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(path("r.qv5")));
}

TEST_F(CliOutputs, OutputThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
  make_inputs();
  write_file(path("tpl.csv"), "E1,Accepted password for <*>\n");
  ASSERT_EQ(::symlink("t.csv", path("lt").c_str()), 0);
  ASSERT_EQ(::symlink("c.qv5", path("lc").c_str()), 0);
  ASSERT_EQ(::link(path("c.qv5").c_str(), path("hc").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"compress", "columnar", "t.csv", "t.csv"}, "output 't.csv' is the same file as input 't.csv'"},
      {{"compress", "auto", "t.csv", "lt"}, "output 'lt' is the same file as input 't.csv'"},
      {{"compress", "ssh", "t.csv", "tpl.csv", "--templates", "tpl.csv"},
       "output 'tpl.csv' is the same file as input 'tpl.csv'"},
      {{"compress", "columnar", "lt", "t.csv", "--stream"}, "output 't.csv' is the same file as input 'lt'"},
      {{"compress", "qcolumnar", "t.csv", "lt", "--stream"}, "output 'lt' is the same file as input 't.csv'"},
      {{"decompress", "c.qv5", "lc"}, "output 'lc' is the same file as input 'c.qv5'"},
      {{"decompress", "c.qv5", "hc"}, "output 'hc' is the same file as input 'c.qv5'"},
      {{"decompress", "s.qv5", "s.qv5"}, "output 's.qv5' is the same file as input 's.qv5'"},
      {{"query", "q.qv5", "--where", "id:1:50", "--extract", "q.qv5"},
       "output 'q.qv5' is the same file as input 'q.qv5'"},
      {{"query", "q.qv5", "--region", "chr1:1-2", "--extract", "q.qv5"},
       "output 'q.qv5' is the same file as input 'q.qv5'"},
      {{"sql", "q.qv5", "SELECT id WHERE id > 1", "--extract", "q.qv5"},
       "output 'q.qv5' is the same file as input 'q.qv5'"},
  };
  const auto before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    test::ProgramResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(CliOutputs, ExistingOutputsKeepModeAndLinksNonRegularOnesAreWrittenThrough) {
  make_inputs();
  write_file(path("secret.csv"), "old");
  ASSERT_EQ(::chmod(path("secret.csv").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("secret.csv", path("link.csv").c_str()), 0);
  for (const std::string out : {"secret.csv", "link.csv"}) {
    test::ProgramResult r = run({"decompress", "c.qv5", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("secret.csv")), csv());
    EXPECT_EQ(fs::status(path("secret.csv")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path("link.csv"))));

  // A FIFO is written through, batch and framed.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (const std::string in : {"c.qv5", "s.qv5"}) {
    Bytes got;
    std::thread reader([&] { got = read_file(path("fifo")); });
    test::ProgramResult r = run({"decompress", in, "fifo"});
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got, csv());
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path("fifo"))));
  }
  // So is standard output, which then carries the original alone: the
  // report goes to standard error.
  test::ProgramResult out = run({"decompress", "c.qv5", "/dev/stdout"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, csv());
  EXPECT_NE(out.err.find("integrity: SHA-256 verified"), std::string::npos) << out.err;
}

// What a run sent down a descriptor this test reads while it runs (made
// non-blocking: a FIFO's read end may have no writer yet, or never get one),
// with its status and what it printed.
struct Sent {
  test::ProgramResult run;
  std::string data;
};

// Runs `exe ARGS` in `cwd` with `out_fd` as standard output (a capture file
// when negative), reading `read_fd` until the run has ended. A run that
// takes more than two minutes is killed: a program waiting for a reader
// that never comes fails its row rather than the whole test.
Sent run_reading(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                 int read_fd, int out_fd, int in_fd = -1) {
  Sent s;
  test::detail::CaptureFile out, err;
  std::string error;
  ::fcntl(read_fd, F_SETFL, ::fcntl(read_fd, F_GETFL) | O_NONBLOCK);
  const pid_t pid = test::detail::spawn(exe, args, cwd, {}, in_fd, out_fd >= 0 ? out_fd : out.fd(), err.fd(), error);
  if (out_fd >= 0) ::close(out_fd);  // the child holds its own copy
  if (pid < 0) {
    s.run.err = error;
    return s;
  }
  const auto drain = [&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read_fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) s.data.append(buf, static_cast<size_t>(n));
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int ws = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &ws, WNOHANG);
    drain();
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      s.run.err = "killed after two minutes\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  drain();
  ::close(read_fd);
  s.run.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  s.run.out = out.contents();
  s.run.err += err.contents();
  return s;
}

// Every command that writes an original, a container or a report file, with
// its output named as standard output itself (/dev/stdout, /dev/fd/1 and
// /proc/self/fd/1 on a pipe, /dev/stdout and /dev/fd/1 on a file (written
// through the descriptor, never renamed onto what it names), a FIFO that standard
// output also is) and as a FIFO of its own: what arrives is byte for byte
// what the same command writes into a regular file, under the name given,
// and the report lines go to standard error wherever the output is
// standard output.
TEST_F(CliOutputs, StandardOutputAsTheOutputCarriesTheDataAlone) {
  make_inputs();
  make_tool_inputs();
  const std::string bin = QV5_BIN_DIR;
  test::ProgramResult t = test::run_program(bin + "/qv5_table", {"tbl", "append", "t.csv"}, tmp_.dir());
  ASSERT_EQ(t.status, 0) << t.err;
  ASSERT_TRUE(fs::create_directory(path("tree")));
  write_file(path("tree/t.csv"), csv());
  // The table `fetch` downloads.
  const std::string table = csv();
  qv5::testing::HttpServer server(
      [&](const qv5::testing::HttpRequest& r) { return qv5::testing::serve_bytes(r, table, qv5::testing::RangeMode::kHonour, "text/csv"); });
  struct Writer {
    std::string program;
    std::vector<std::string> words;  // OUT stands for the output
    std::string file = "ref.out";    // the output's name in the file run
    bool dated = false;              // the output says when it was made ("generated <UTC time>")
  };
  const std::vector<Writer> writers = {
      {"qv5", {"compress", "columnar", "t.csv", "OUT"}},
      {"qv5", {"compress", "auto", "t.csv", "OUT"}},
      {"qv5", {"compress", "columnar", "t.csv", "OUT", "--stream", "--chunk-lines", "100"}},
      {"qv5", {"compress", "qcolumnar", "t.csv", "OUT", "--stream"}},
      {"qv5", {"decompress", "c.qv5", "OUT"}},
      {"qv5", {"decompress", "s.qv5", "OUT"}},
      {"qv5", {"decompress", "q.qv5", "OUT"}},
      {"qv5", {"query", "q.qv5", "--where", "id:1:50", "--extract", "OUT"}},
      {"qv5", {"sql", "q.qv5", "SELECT id WHERE id > 1", "--extract", "OUT"}},
      {"qv5", {"arrow", "q.qv5", "OUT"}},
      {"qv5", {"page", "t.csv", "OUT"}},
      {"qv5", {"page", "q.qv5", "OUT"}},
      {"qv5", {"bundle", "OUT", "t.csv", "col.csv"}},
      {"qv5", {"fetch", server.url("/t.csv"), "OUT"}},
      {"qv5", {"fetch", server.url("/t.csv"), "OUT", "columnar", "--buffer"}},
      {"qv5", {"media", "build", "v.y4m", "OUT"}},
      {"qv5", {"media", "get", "m.qv5m", "0", "OUT"}},
      {"qv5", {"media", "clip", "m.qv5m", "OUT", "0"}},
      {"qv5", {"media", "redact", "m.qv5m", "OUT", "0"}},
      {"qv5", {"media", "export", "m.qv5m", "OUT", "0,1"}},
      {"qv5", {"optimize", "compress", "col.csv", "OUT"}},
      {"qv5", {"optimize", "decompress", "col.qo", "OUT"}},
      {"qv5", {"video", "compress", "v.y4m", "OUT"}},
      {"qv5", {"video", "decompress", "v.qvv", "OUT"}, "ref.npy"},
      {"qv5-optimize", {"decompress", "col.qo", "OUT"}},
      {"qv5-video", {"decompress", "v.qvv", "OUT"}, "ref.npy"},
      {"qv5_page", {"t.csv", "OUT"}},
      {"qv5_bundle", {"create", "OUT", "t.csv", "col.csv"}},
      {"qv5_arrow", {"q.qv5", "--to", "ipc", "--out", "OUT"}},
      {"lakehouse_adapter", {"from", "q.qv5", "OUT"}},
      {"qv5_attest", {"tbl", "--report", "OUT"}, "ref.out", true},
      {"qv5_doctor", {"scan", "tree", "--report", "OUT"}},
  };
  const auto words = [](const Writer& w, const std::string& out) {
    std::vector<std::string> args;
    for (const std::string& word : w.words) args.push_back(word == "OUT" ? out : word);
    return args;
  };
  // An output as the checks compare it: the time a dated one was made
  // masked, as two runs a second apart differ there alone.
  const auto compared = [](const Writer& w, Bytes data) {
    const std::string mark = "generated ";
    if (const size_t at = data.find(mark); w.dated && at != std::string::npos)
      data.replace(at + mark.size(), std::min<size_t>(20, data.size() - at - mark.size()), 20, '#');
    return data;
  };
  const auto before = snapshot();
  for (const Writer& w : writers) {
    const std::string exe = bin + "/" + w.program;
    SCOPED_TRACE(w.program + " " + ::testing::PrintToString(w.words));
    // What the command writes into a regular file, and its report there.
    const test::ProgramResult file = test::run_program(exe, words(w, w.file), tmp_.dir());
    ASSERT_EQ(file.status, 0) << file.out << file.err;
    ASSERT_TRUE(fs::exists(path(w.file)));
    const Bytes want = compared(w, read_file(path(w.file)));
    fs::remove(path(w.file));
    ASSERT_FALSE(want.empty());
    ASSERT_NE(file.out, "") << "no report to move";

    // Standard output named as the output ("-" names it as xz and zstd
    // take it), on a pipe and on a file.
    for (const std::string out : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1", "-"}) {
      SCOPED_TRACE(out + " on a pipe");
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      const Sent got = run_reading(exe, words(w, out), tmp_.dir(), fds[0], fds[1]);
      EXPECT_EQ(got.run.status, 0) << got.run.err;
      EXPECT_TRUE(compared(w, got.data) == want) << got.data.size() << " bytes, not " << want.size() << "; past them: "
                                    << got.data.substr(std::min(want.size(), got.data.size()), 200);
      EXPECT_NE(got.run.err, "") << "the report is missing";
    }
    for (const std::string out : {"/dev/stdout", "/dev/fd/1", "-"}) {
      SCOPED_TRACE(out + " on a file");
      const test::ProgramResult got = test::run_program(exe, words(w, out), tmp_.dir());
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_TRUE(compared(w, got.out) == want) << got.out.size() << " bytes, not " << want.size();
      EXPECT_NE(got.err, "") << "the report is missing";
    }
    // A FIFO named as the output: once as standard output too, once apart
    // from it (its report then stays on standard output).
    for (bool also_stdout : {true, false}) {
      SCOPED_TRACE(also_stdout ? "a FIFO that standard output is" : "a FIFO");
      ASSERT_EQ(::mkfifo(path("out.fifo").c_str(), 0600), 0);
      const int rd = ::open(path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(rd, 0);
      int wr = -1;
      if (also_stdout) {
        wr = ::open(path("out.fifo").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(wr, 0);
      }
      const Sent got = run_reading(exe, words(w, "out.fifo"), tmp_.dir(), rd, wr);
      EXPECT_EQ(got.run.status, 0) << got.run.err;
      EXPECT_TRUE(compared(w, got.data) == want) << got.data.size() << " bytes, not " << want.size();
      EXPECT_NE(also_stdout ? got.run.err : got.run.out, "") << "the report is missing";
      fs::remove(path("out.fifo"));
    }
    // Nothing was left beside the inputs (no "out.fifo.npy").
    EXPECT_EQ(snapshot(), before);
  }
}

// The MCP server's compress tool judges an existing output by its first
// bytes, and only a regular file is ever opened to read them: standard
// output (on a pipe: the server's own replies, not yet read by the client)
// is refused unopened, and a FIFO that holds another writer's bytes is
// written through, never read: its reader gets those bytes and then the
// container. Every reply arrives whole.
TEST_F(CliOutputs, TheMcpServerNeverReadsAnOutputToJudgeIt) {
  write_file(path("t.csv"), csv());
  const std::string mcp = QV5_BIN_DIR "/mcp_server/qv5_mcp";
  // What waits in the FIFO: a container's magic, which a look would take.
  const std::string pending = std::string("QV5\x02", 4) + "rest of another writer's data";
  for (const std::string out : {"/dev/stdout", "/proc/self/fd/1", "out.fifo"}) {
    SCOPED_TRACE(out);
    const bool fifo = out == "out.fifo";
    int fifo_rd = -1, fifo_wr = -1;
    if (fifo) {
      ASSERT_EQ(::mkfifo(path(out).c_str(), 0600), 0);
      fifo_rd = ::open(path(out).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      fifo_wr = ::open(path(out).c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fifo_wr, 0);
      ASSERT_EQ(::write(fifo_wr, pending.data(), pending.size()), static_cast<ssize_t>(pending.size()));
    }
    const std::string calls =
        R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})"
        "\n" +
        json_dumps(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                        {"params", {{"name", "qv5_compress"},
                                    {"arguments", {{"input_path", path("t.csv")}, {"output_path", fifo ? path(out) : out}}}}}}) +
        "\n";
    write_file(path("calls.in"), calls);
    const int in = ::open(path("calls.in").c_str(), O_RDONLY | O_CLOEXEC);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const Sent got = run_reading(mcp, {}, tmp_.dir(), fds[0], fds[1], in);
    ::close(in);
    EXPECT_EQ(got.run.status, 0) << got.run.err;
    // Two replies, each whole JSON.
    std::vector<Json> replies;
    for (size_t start = 0; start < got.data.size();) {
      size_t end = got.data.find('\n', start);
      if (end == std::string::npos) end = got.data.size();
      try {
        replies.push_back(json_loads(got.data.substr(start, end - start)));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "a reply is not whole: " << got.data.substr(start, end - start);
      }
      start = end + 1;
    }
    EXPECT_EQ(replies.size(), 2u) << got.data;
    if (replies.size() == 2) {
      const Json& result = replies[1]["result"];
      EXPECT_EQ(result.value("isError", false), !fifo) << result.dump();
      EXPECT_NE(result.dump().find(fifo ? "(a FIFO: the container went to its reader)" : "not a QV-5 container"),
                std::string::npos)
          << result.dump();
    }
    if (fifo) {
      ::close(fifo_wr);
      std::string left;
      char buf[4096];
      for (ssize_t n; (n = ::read(fifo_rd, buf, sizeof buf)) > 0;) left.append(buf, static_cast<size_t>(n));
      EXPECT_EQ(left.substr(0, pending.size()), pending);
      EXPECT_EQ(left.substr(pending.size(), 4), std::string("QV5\x02", 4));
      ::close(fifo_rd);
      fs::remove(path(out));
    }
  }
}

// A bounded-memory encode spills what grows with the input to a file beside
// its output. Standard output named as the output has no folder of its own
// (beside /dev/stdout is the devices' folder, held in memory): there the
// spill goes to the temporary directory, and the data arrives alone.
TEST_F(CliOutputs, AStreamEncodeToStandardOutputSpillsToTheTemporaryDirectory) {
  std::string ndjson;
  for (int i = 0; i < 3000; ++i)
    ndjson += "{\"id\": " + std::to_string(i) + ", \"user\": {\"name\": \"u" + std::to_string(i % 7) + "\"}}\n";
  write_file(path("e.ndjson"), ndjson);
  ASSERT_TRUE(fs::create_directory(path("tmp")));
  const std::vector<std::string> env = {"TMPDIR=" + path("tmp")};
  const test::ProgramResult ref = test::run_program(kQv5, {"compress", "qjson", "e.ndjson", "ref.qv5", "--stream"},
                                                    tmp_.dir(), env);
  ASSERT_EQ(ref.status, 0) << ref.err;
  const Bytes want = read_file(path("ref.qv5"));
  for (const std::string out : {"/dev/stdout", "/proc/self/fd/1"}) {
    SCOPED_TRACE(out);
    // Every name made in the temporary directory, as it is made.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, path("tmp").c_str(), IN_CREATE), 0);
    const test::ProgramResult got =
        test::run_program(kQv5, {"compress", "qjson", "e.ndjson", out, "--stream"}, tmp_.dir(), env);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == want) << got.out.size() << " bytes, not " << want.size();
    bool spilled = false;
    alignas(struct inotify_event) char buf[65536];
    ssize_t n;
    while ((n = ::read(watch, buf, sizeof buf)) > 0)
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(p);
        if (e->len > 0 && std::string(e->name).starts_with(".qv5-spill-")) spilled = true;
        p += sizeof(struct inotify_event) + e->len;
      }
    ::close(watch);
    EXPECT_TRUE(spilled) << "the spill went elsewhere";
  }
}

// A container whose digest does not match what it decodes to sends nothing
// down a pipe named as the output: its report line and its refusal both go
// to standard error.
TEST_F(CliOutputs, DamagedContainerSendsNothingToStandardOutput) {
  make_inputs();
  for (const std::string in : {"c.qv5", "s.qv5"}) {
    SCOPED_TRACE(in);
    Bytes damaged = read_file(path(in));
    const size_t digest = damaged.size() - 36;  // its trailer: the digest, then 4 bytes of magic
    damaged[digest] = static_cast<char>(damaged[digest] ^ 1);
    write_file(path("damaged.qv5"), damaged);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const Sent got = run_reading(kQv5, {"decompress", "damaged.qv5", "/dev/stdout"}, tmp_.dir(), fds[0], fds[1]);
    EXPECT_EQ(got.run.status, 2) << got.run.err;
    EXPECT_EQ(got.data, "");
    EXPECT_NE(got.run.err.find("decompressed -> /dev/stdout"), std::string::npos) << got.run.err;
    EXPECT_NE(got.run.err.find("INTEGRITY CHECK FAILED"), std::string::npos) << got.run.err;
  }
}

TEST_F(CliOutputs, DevicesAreRefusedAsInputs) {
  if (!fs::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
  for (auto args : std::vector<std::vector<std::string>>{{"info", "/dev/zero"},
                                                          {"decompress", "/dev/zero", "o.csv"},
                                                          {"integrity", "/dev/zero"}}) {
    SCOPED_TRACE(args[0]);
    test::ProgramResult r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "error: '/dev/zero' is a device, not a file: it cannot be read to its end\n");
  }
  EXPECT_EQ(tmp_.entries(), std::vector<std::string>{});
}

// The report goes out before the output takes its place: when it cannot be
// written the run fails and no new output is left, nor is an old one replaced.
TEST_F(CliOutputs, FailedReportLeavesNoNewOutput) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  make_inputs();
  write_file(path("old.csv"), "old");
  const auto before = snapshot();
  for (std::string args : {"decompress c.qv5 new.csv", "decompress s.qv5 new.csv",
                           "decompress c.qv5 old.csv", "compress columnar t.csv new.qv5",
                           "compress columnar t.csv new.qv5 --stream",
                           "compress qcolumnar t.csv new.qv5 --stream",
                           "query q.qv5 --where id:1:50 --extract new.qv5"}) {
    SCOPED_TRACE(args);
    test::ProgramResult r = run_sh("", args + " >/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: cannot write to standard output\n");
    EXPECT_EQ(snapshot(), before);
  }
}

// A write that fails part-way (a full disk; here the file size limit) names
// the output, not the hidden temp file, and leaves no temp file behind.
TEST_F(CliOutputs, WriteErrorNamesTheOutput) {
  make_inputs();
  const auto before = snapshot();
  for (const std::string in : {"c.qv5", "s.qv5"}) {
    test::ProgramResult r = run_sh("trap '' XFSZ; ulimit -f 1;", "decompress " + in + " big.csv");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: big.csv: file too large\n");
    EXPECT_EQ(snapshot(), before);
  }
}

// A streamed compress has its temp file open from the start and then waits
// for its input (a FIFO nobody writes): a signal then must not leave it.
TEST_F(CliOutputs, SignalWhileWritingLeavesNoTempFile) {
  ASSERT_EQ(::mkfifo(path("in.fifo").c_str(), 0600), 0);
  const auto before = snapshot();
  auto temp_present = [&] {
    for (const std::string& e : tmp_.entries())
      if (e.rfind(".qv5-", 0) == 0) return true;
    return false;
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(sig);
    test::RunningProgram p = test::start_program(
        kQv5, {"compress", "columnar", "in.fifo", "o.qv5", "--stream"}, tmp_.dir());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!temp_present() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(temp_present());
    ASSERT_EQ(::kill(p.pid(), sig), 0);
    test::ProgramResult r = p.wait();
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(snapshot(), before);
  }
}

}  // namespace
}  // namespace qv5
