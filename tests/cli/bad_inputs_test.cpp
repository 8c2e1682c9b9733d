// Every program of the build over the same bad inputs (a folder, a missing
// file, a FIFO, a device, a damaged container, an empty file, a file it may
// not read): each ends in time, with a status other than 1 (a refused input
// is 2, or 3 for a file that is not queryable), and says what happened in
// words, never with the internal name of an error's kind; a missing file and
// one it may not read are said as such, with status 2. Then every writer to
// a full disk, and the sentences of single programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

namespace qv5 {
namespace {

namespace fs = std::filesystem;

const std::string BIN = QV5_BIN_DIR;

// Generous for a loaded machine: a run that has not ended by then hangs.
constexpr auto kTimeLimit = std::chrono::seconds(240);

// Names of error kinds, which a user should never have to read.
const char* const kKindNames[] = {
    "ValueError",        "QV5Error",         "UnicodeDecodeError", "UnicodeEncodeError", "LookupError",
    "KeyError",          "IndexError",       "TypeError",          "RuntimeError",       "OverflowError",
    "ZeroDivisionError", "AssertionError",   "NotImplementedError", "EOFError",          "LZMAError",
    "NotQueryable",      "StructError",      "SettingError",       "SqlError",           "RequestRefused",
    "OSError",           "FileNotFoundError", "IsADirectoryError", "NotADirectoryError", "PermissionError",
    "FileExistsError",   "SameFileError",    "URLError",           "HTTPError",          "S3Error",
    "TimeoutError",      "JSONDecodeError",  "ImportError",        "MemoryError",        "DatabaseError",
    "InvalidFile",       "DecodeLimitExceeded", "ConnectionRefusedError", "[Errno ",
};

// Every program of the build, by name.
std::set<std::string> built_programs() {
  std::set<std::string> out;
  for (const std::string& p : test::built_program_paths(BIN)) out.insert(fs::path(p).filename().string());
  return out;
}

enum Bad { kFolder, kMissing, kFifo, kDevice, kDamaged, kEmpty, kUnreadable };
const char* const kBadNames[] = {"a folder", "a missing file", "a FIFO", "a device", "a damaged file",
                                 "an empty file", "a file it may not read"};

// Root reads a file of mode 000 all the same: a run that must meet a
// permission refusal runs without root's powers.
bool runs_as_root() { return ::geteuid() == 0; }

struct Row {
  std::string program;            // its path under the program directory
  std::vector<std::string> args;  // IN: the bad input, OUT: an output file, OUTDIR: an output folder
  bool takes_folder = false;      // a folder is what it takes there: no row for one
  bool fixed_format = false;      // a line whose format names the kind (decompress, integrity)
  bool makes_missing = false;     // a path not there is made (a folder written on first use)
  bool unopenable_is_one = false; // a URL it cannot open is status 1, as its statuses say
  bool no_path_sentence = false;  // its input is no file path (a session on standard input)
};

// The lines a fixed format allows to name a kind.
bool fixed_line(const std::string& line) {
  return line.starts_with("error: not a valid QV-5 file (") ||
         line.find(": INTEGRITY FAIL \u2014 file is corrupt or not decodable (") != std::string::npos;
}

std::string kind_named(const std::string& text, bool fixed_format) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (fixed_format && fixed_line(line)) continue;
    for (const char* kind : kKindNames)
      if (line.find(kind) != std::string::npos) return kind;
  }
  return "";
}

class BadInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::create_directory(path("folder")));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    write_file(path("empty.qv5"), "");
    write_file(path("templates.csv"), "EventId,EventTemplate\nE1,Accepted password for <*> from <*> port <*> ssh2\n");
    // A queryable container with bytes changed in its middle.
    std::string csv = "ts,name,val\n";
    for (int i = 1; i <= 300; ++i)
      csv += std::to_string(i) + ",n" + std::to_string(i % 7) + "," + std::to_string(i * 13 % 101) + "\n";
    write_file(path("t.csv"), csv);
    const test::ProgramResult made =
        test::run_program(BIN + "/qv5", {"compress", "qcolumnar", "t.csv", "t.qv5", "--keep-queryable"}, dir_.dir());
    ASSERT_EQ(made.status, 0) << made.err;
    std::string bytes = read_file(path("t.qv5"));
    for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 40 && i < bytes.size(); ++i) bytes[i] ^= 0x5a;
    write_file(path("damaged.qv5"), bytes);
    fs::rename(path("t.qv5"), path("good.qv5"));
    fs::copy_file(path("good.qv5"), path("unreadable.qv5"));
    fs::permissions(path("unreadable.qv5"), fs::perms::none);
  }

  std::string path(const std::string& name) const { return dir_.path(name); }

  std::string input(Bad bad, int run) const {
    switch (bad) {
      case kFolder: return path("folder");
      case kMissing: return path("missing-" + std::to_string(run) + ".qv5");
      case kFifo: return path("fifo");
      case kDevice: return "/dev/null";
      case kDamaged: return path("damaged.qv5");
      case kEmpty: return path("empty.qv5");
      case kUnreadable: return path("unreadable.qv5");
    }
    return "";
  }

  // Runs `exe` within the time limit, standard input from `stdin_path`
  // (/dev/null by default). A FIFO input gets a writer, as a pipe would:
  // a program that reads it to its end ends, and one that refuses it never
  // opens it.
  test::ProgramResult run_bounded(const std::string& exe, const std::vector<std::string>& args, bool fifo,
                                  bool* timed_out, const std::string& stdin_path = "/dev/null",
                                  bool unprivileged = false, const std::vector<std::string>& env = {}) {
    const int in = ::open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string run = exe;
    std::vector<std::string> words = args;
    if (unprivileged) {
      words = test::unprivileged_command(exe, args);
      run = words.front();
      words.erase(words.begin());
    }
    test::RunningProgram p = test::start_program(run, words, dir_.dir(), env, in);
    if (in >= 0) ::close(in);
    std::atomic<bool> done{false};
    std::atomic<bool> killed{false};
    const pid_t pid = p.pid();
    std::thread watch([&] {
      const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
      bool written = !fifo;
      while (!done) {
        if (!written) {
          const int w = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (w >= 0) {
            const char junk[] = "junk\n";
            (void)!::write(w, junk, sizeof junk - 1);
            ::close(w);
            written = true;
          }
        }
        if (std::chrono::steady_clock::now() > deadline && pid > 0) {
          killed = true;
          ::kill(pid, SIGKILL);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    test::ProgramResult r = p.wait();
    done = true;
    watch.join();
    *timed_out = killed;
    return r;
  }

  // Removes what a run left in the folder, the fixtures aside.
  void tidy() {
    static const std::set<std::string> keep = {"folder",    "fifo",           "empty.qv5", "damaged.qv5",
                                               "good.qv5", "unreadable.qv5", "t.csv",     "mcp.in",
                                               "templates.csv"};
    for (const auto& e : fs::directory_iterator(dir_.dir()))
      if (!keep.count(e.path().filename().string())) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(path("folder"))) fs::remove_all(e.path());
  }

  test::TempDir dir_;
};

TEST_F(BadInputs, EveryProgramRefusesInOneSentenceWithoutAKindName) {
  const std::vector<Row> rows = {
      {"qv5", {"decompress", "IN", "OUT"}, false, true},
      {"qv5", {"integrity", "IN"}, false, true},
      {"qv5", {"info", "IN"}},
      {"qv5", {"query", "IN"}},
      {"qv5", {"sql", "IN", "SELECT * FROM t"}},
      {"qv5", {"arrow", "--format", "ipc", "IN", "OUT"}},
      {"qv5", {"verify", "columnar", "IN"}},
      {"qv5", {"bench", "columnar", "IN"}},
      {"qv5", {"compress", "auto", "IN", "OUT"}},
      {"qv5", {"compress", "qcolumnar", "IN", "OUT"}},
      {"qv5", {"page", "IN", "OUT"}},
      {"qv5", {"bundle", "OUT", "IN"}},
      {"qv5", {"migrate", "IN", "OUTDIR"}, true},
      {"qv5", {"media", "info", "IN"}},
      {"qv5", {"media", "verify", "IN"}},
      {"qv5", {"media", "get", "IN", "0", "OUT"}},
      {"qv5", {"optimize", "verify", "IN"}},
      {"qv5", {"optimize", "decompress", "IN", "OUT"}},
      {"qv5", {"optimize", "compress", "IN", "OUT"}},
      {"qv5", {"video", "verify", "IN"}},
      {"qv5", {"video", "decompress", "IN", "OUT"}},
      {"qv5", {"video", "compress", "IN", "OUT"}},
      {"qv5", {"vault", "serve", "IN", "--port", "0"}},
      {"qv5", {"fetch", "file://IN", "OUT"}, false, false, false, true},
      {"qv5reader", {"IN"}},
      // A URL is its input: a file:// one is refused as a kind of URL.
      {"qv5remote", {"file://IN"}, false, false, false, false, true},
      {"qv5_sql", {"IN", "SELECT * FROM t"}},
      {"qv5_arrow", {"IN", "--to", "ipc", "--out", "OUT"}},
      {"qv5_duckdb", {"IN"}},
      {"lakehouse_adapter", {"to", "IN", "OUT"}},
      {"lakehouse_adapter", {"from", "IN", "OUT"}},
      {"qv5_attest", {"IN"}, true},
      {"qv5_bundle", {"verify", "IN"}},
      {"qv5_bundle", {"list", "IN"}},
      {"qv5_bundle", {"extract", "IN", "-C", "OUTDIR"}},
      {"qv5_table", {"IN", "scan"}, true},
      {"qv5_table", {"OUTDIR", "append", "IN"}},
      {"qv5_live", {"IN"}, true, false, true},  // a table it makes on first use
      {"qv5_page", {"IN", "OUT"}},
      {"qv5_doctor", {"scan", "IN"}, true},
      {"qv5_migrate", {"IN", "OUTDIR"}, true},
      {"qv5_watch", {"--once", "IN"}, true},
      {"qv5-optimize", {"verify", "IN"}},
      {"qv5-optimize", {"decompress", "IN", "OUT"}},
      {"qv5-optimize", {"compress", "IN", "OUT"}},
      {"qv5-video", {"verify", "IN"}},
      {"qv5-video", {"decompress", "IN", "OUT"}},
      {"qv5-video", {"compress", "IN", "OUT"}},
      // The endpoint, closed here, is refused before the scratch folder is used.
      {"qv5-tier", {"--bucket", "b", "--once", "--endpoint", "http://127.0.0.1:9", "--scratch-dir", "IN"}, true,
       false, false, false, true},
      {"delta_qv5", {"list", "IN"}, true},
      {"delta_qv5", {"tier", "IN"}, true},
      {"delta_qv5", {"rehydrate", "IN"}, true},
      {"db_cold_tier", {"status", "--out", "IN"}, true},
      {"db_cold_tier", {"query", "--out", "IN", "--table", "t"}, true},
      {"parquet_cold_gateway", {"tier", "IN"}, true},
      {"parquet_cold_gateway", {"serve", "IN", "--port", "0"}, true},
      {"s3_read_gateway", {"serve", "IN", "--port", "0"}, true},
      {"qv5_cloud", {"serve", "IN", "--port", "0"}, true, false, true},  // a store makes its root
      {"qv5_desktop", {"--outdir", "IN", "--no-browser", "--port", "0"}, true, false, true},
      {"columnar_codec_harness", {"IN"}},
      {"json_derive_codec_harness", {"IN"}},
      {"json_shred_codec_harness", {"IN"}},
      {"log_template_codec_harness", {"IN"}},
      {"sshd_log_codec_harness", {"IN", "TEMPLATES"}},
      {"osm_codec_harness", {"IN"}},
      {"osm_columnar_codec_harness", {"IN"}},
      {"mcp_server/qv5_mcp", {}, false, false, false, false, true},  // its input is a session: below
  };

  // No program of the build is left out of the table.
  std::set<std::string> in_table;
  for (const Row& row : rows) in_table.insert(fs::path(row.program).filename().string());
  for (const std::string& name : built_programs()) EXPECT_TRUE(in_table.count(name)) << name << " has no row";

  if (runs_as_root()) {
    const std::string setpriv = test::unprivileged_command("", {}).front();
    ASSERT_EQ(::access(setpriv.c_str(), X_OK), 0) << setpriv << " is needed to run a program without root's powers";
  }
  int run = 0;
  for (const Row& row : rows) {
    for (Bad bad : {kFolder, kMissing, kFifo, kDevice, kDamaged, kEmpty, kUnreadable}) {
      // A folder is what it takes there: no row for one, nor for a file
      // it may not read in its place.
      if ((bad == kFolder || bad == kUnreadable) && row.takes_folder) continue;
      if (bad == kMissing && row.makes_missing) continue;
      ++run;
      const std::string in = input(bad, run);
      std::vector<std::string> args;
      std::string shown = row.program;
      std::string stdin_path = "/dev/null";
      if (row.program.ends_with("qv5_mcp")) {
        // One tool call on the bad input: an error result in words.
        const std::string call =
            R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})"
            "\n"
            R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "qv5_info", "arguments": {"qv5_path": ")" +
            in + R"("}}})" + "\n" +
            R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "qv5_query", "arguments": {"qv5_path": ")" +
            in + R"(", "sql": "SELECT *"}}})" + "\n";
        write_file(path("mcp.in"), call);
        stdin_path = path("mcp.in");
      }
      for (const std::string& a : row.args) {
        std::string w = a;
        if (w == "OUT") w = path("out.bin");
        else if (w == "OUTDIR") w = path("outdir");
        else if (w == "IN") w = in;
        else if (w == "file://IN") w = "file://" + in;
        else if (w == "TEMPLATES") w = path("templates.csv");
        args.push_back(w);
        shown += " " + w;
      }
      SCOPED_TRACE(shown + "  [" + kBadNames[bad] + "]");
      bool timed_out = false;
      const test::ProgramResult r = run_bounded(BIN + "/" + row.program, args, bad == kFifo, &timed_out, stdin_path,
                                                bad == kUnreadable);
      EXPECT_FALSE(timed_out) << "did not end";
      // A file that is not there, or that it may not read, is said as what
      // happened to it, as a refused input.
      if (!row.no_path_sentence && !row.unopenable_is_one && (bad == kMissing || bad == kUnreadable)) {
        // (A table's folder may say it in the table's words.)
        const bool said = bad == kMissing ? r.err.find(": no such file") != std::string::npos ||
                                                r.err.find("(the folder does not exist)") != std::string::npos
                                          : r.err.find(": permission denied") != std::string::npos;
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(said) << r.out << r.err;
      }
      if (!row.unopenable_is_one) {
        EXPECT_NE(r.status, 1) << r.out << r.err;
      }
      EXPECT_LT(r.status, 128) << "ended by a signal\n" << r.out << r.err;
      EXPECT_EQ(kind_named(r.out + "\n" + r.err, row.fixed_format), "") << r.out << r.err;
      if (r.status != 0) {
        EXPECT_NE(r.err + r.out, "") << "refused without a word";
      }
      if (row.program.ends_with("qv5_mcp")) {
        // Each call on the bad input is an error result, not an answer.
        int calls = 0;
        size_t start = 0;
        while (start < r.out.size()) {
          size_t end = r.out.find('\n', start);
          if (end == std::string::npos) end = r.out.size();
          const auto answer = nlohmann::json::parse(r.out.substr(start, end - start), nullptr, false);
          start = end + 1;
          if (answer.is_discarded() || !answer.contains("id") || answer["id"] == 1) continue;
          ++calls;
          EXPECT_EQ(answer["result"]["isError"], true) << answer.dump();
          // A path that is no regular file is said as the programs say it.
          const char* said = bad == kFolder ? ": is a folder"
                             : bad == kMissing ? ": no such file"
                             : bad == kFifo || bad == kDevice ? ": not a regular file"
                                                               : nullptr;
          if (said) {
            EXPECT_EQ(answer["result"]["content"][0]["text"], "error: " + in + said) << answer.dump();
          }
        }
        EXPECT_EQ(calls, 2) << r.out << r.err;
      }
      tidy();
    }
  }
}

}  // namespace
}  // namespace qv5

namespace qv5 {
namespace {

// Every program that writes a file, on good input, to a disk that is full:
// the failure is the machine's (status 1), said in words naming the output,
// and never a success.
// A container named by a FIFO that nobody writes: every reader of a
// container refuses it unopened, as not a regular file, rather than waiting
// for a writer that never comes.
TEST_F(BadInputs, ContainerReadersRefuseAFifoNobodyWrites) {
  const std::vector<std::vector<std::string>> rows = {
      {"qv5", "optimize", "verify", "IN"},     {"qv5", "optimize", "decompress", "IN", "OUT"},
      {"qv5", "video", "verify", "IN"},        {"qv5", "video", "decompress", "IN", "OUT"},
      {"qv5-optimize", "verify", "IN"},        {"qv5-optimize", "decompress", "IN", "OUT"},
      {"qv5-video", "verify", "IN"},           {"qv5-video", "decompress", "IN", "OUT"},
  };
  for (const std::vector<std::string>& row : rows) {
    std::vector<std::string> args;
    for (size_t i = 1; i < row.size(); ++i)
      args.push_back(row[i] == "IN" ? path("fifo") : row[i] == "OUT" ? path("out.bin") : row[i]);
    SCOPED_TRACE(::testing::PrintToString(row));
    bool timed_out = false;
    const test::ProgramResult r = run_bounded(BIN + "/" + row[0], args, false, &timed_out);
    EXPECT_FALSE(timed_out) << "waited for a writer";
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "error: " + path("fifo") + ": not a regular file\n");
    tidy();
  }
}

TEST_F(BadInputs, EveryWriterToAFullDiskSaysSo) {
  struct Case {
    std::string program;
    std::vector<std::string> args;  // GOOD: a queryable container, CSV: its source
  };
  const std::vector<Case> cases = {
      {"qv5", {"decompress", "GOOD", "/dev/full"}},
      {"qv5", {"arrow", "--format", "ipc", "GOOD", "/dev/full"}},
      {"qv5", {"arrow", "--format", "feather", "GOOD", "/dev/full"}},
      {"qv5", {"compress", "auto", "CSV", "/dev/full"}},
      {"qv5", {"compress", "qcolumnar", "CSV", "/dev/full", "--keep-queryable"}},
      {"qv5", {"page", "CSV", "/dev/full"}},
      {"qv5_arrow", {"GOOD", "--to", "ipc", "--out", "/dev/full"}},
      {"qv5_arrow", {"GOOD", "--to", "feather", "--out", "/dev/full"}},
      {"qv5_page", {"CSV", "/dev/full"}},
      {"lakehouse_adapter", {"from", "GOOD", "/dev/full"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    std::string shown = c.program;
    for (const std::string& a : c.args) {
      args.push_back(a == "GOOD" ? path("good.qv5") : a == "CSV" ? path("t.csv") : a);
      shown += " " + args.back();
    }
    SCOPED_TRACE(shown);
    bool timed_out = false;
    const test::ProgramResult r = run_bounded(BIN + "/" + c.program, args, false, &timed_out);
    EXPECT_FALSE(timed_out) << "did not end";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("/dev/full: no space left on the device"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(kind_named(r.out + "\n" + r.err, false), "") << r.out << r.err;
    tidy();
  }
}

// One program's sentence each, as a user reads it: the status its README
// gives, the words on standard error, and nothing of a library's own text.
TEST_F(BadInputs, SentencesOfSinglePrograms) {
  // A table of the watcher's ledger with a line cut short.
  ASSERT_TRUE(fs::create_directory(path("watched")));
  write_file(path("watched/.qv5_watch_ledger.jsonl"), "{\"op\": \"tier\", \"detail\"\n");
  // Bytes that are no UTF-8 where an OSM file is read as text.
  write_file(path("bad.osm"), "\xff\xfe<osm>\n");
  ASSERT_TRUE(fs::create_directory(path("nothing")));
  // A table to attest, and a time-stamp authority whose reply is far past
  // what a token can be.
  const test::ProgramResult made = test::run_program(BIN + "/qv5_table", {"table", "append", "t.csv"}, dir_.dir());
  ASSERT_EQ(made.status, 0) << made.err;
  testing::HttpServer tsa([](const testing::HttpRequest&) {
    testing::HttpReply rep;
    rep.body.assign(8u << 20, 'x');
    return rep;
  });

  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string said;                        // on standard error ("" none)
    std::vector<std::string> env = {};
    std::string out_said = "";               // on standard output, when it says more
    std::vector<std::string> never = {};     // words that must not appear
  };
  const std::string missing = path("no-such-folder");
  const std::vector<Case> cases = {
      {"qv5", {"media", "get", "good.qv5", "x"}, 2, "qv5 media get: error: argument I: invalid int value: 'x'\n"},
      {"osm_codec_harness", {"bad.osm"}, 2, "error: the input is not valid UTF-8 text (byte 0xff at position 0: ",
       {}, "", {"codec can't decode"}},
      // The README: status 1 for a ledger broken or unreadable, the line named.
      {"qv5_watch", {"watched", "--verify-ledger"}, 1,
       "error: " + path("watched/.qv5_watch_ledger.jsonl") + ", line 1: not valid JSON at line 1, column ",
       {}, "", {"json.exception", "ledger: VERIFIED"}},
      {"qv5_attest", {"table", "--timestamp"}, 0, "", {"QV5_TSA_URL=" + tsa.url("/tsa")},
       "timestamp FAILED (the time-stamp authority answered, but its reply cannot be used: reply from ",
       {"could not be reached"}},
      {"parquet_cold_gateway", {"tier", missing}, 2, "error: " + missing + ": no such file\n"},
      {"qv5_doctor", {"scan", missing}, 2, "error: " + missing + ": no such file\n"},
      {"qv5_watch", {"--once", missing}, 2, "error: " + missing + ": no such file\n"},
      {"qv5_watch", {missing, "--interval", "1"}, 2, "error: " + missing + ": no such file\n"},
      {"qv5_doctor", {"scan", "t.csv"}, 2, "error: t.csv: not a folder\n"},
      // No matching file is status 1, as the migration's statuses say; the
      // reason goes where errors go.
      {"qv5", {"migrate", "nothing", "out"}, 1, "error: no matching files under nothing (extensions: "},
      {"qv5_migrate", {"nothing", "out"}, 1, "error: no matching files under nothing (extensions: "},
      // A value an option cannot take is refused as an argument error,
      // before anything is read or written.
      {"qv5_arrow", {"good.qv5", "--out", "x.arrow"}, 2,
       "qv5_arrow: error: argument --out: only --to ipc or --to feather writes a file, and --to is pandas\n"},
      {"qv5_arrow", {"good.qv5", "--to", "polars", "--out", "x.arrow"}, 2,
       "qv5_arrow: error: argument --out: only --to ipc or --to feather writes a file, and --to is polars\n"},
      {"qv5_watch", {"--once", "nothing", "--older-than", "x"}, 2,
       "qv5_watch: error: argument --older-than: invalid age value: 'x' (seconds, or a number with m, h, d or w "
       "after it: 30m, 12h, 7d, 2w)\n"},
      {"qv5_migrate", {"nothing", "out", "--workers", "0"}, 2,
       "qv5_migrate: error: argument --workers: must be at least 1, got 0\n"},
      // qv5 migrate holds its count to the tool's rule at its own parse.
      {"qv5", {"migrate", "nothing", "out", "--workers", "-1"}, 2,
       "qv5 migrate: error: argument --workers: must be at least 1, got -1\n"},
      {"qv5_table", {"table", "nosuchcmd"}, 2,
       "qv5_table: error: argument cmd: invalid choice: 'nosuchcmd' (choose from 'append', 'scan', 'stats')\n"},
      {"qv5_table", {"no-table", "nosuchcmd"}, 2,
       "qv5_table: error: argument cmd: invalid choice: 'nosuchcmd' (choose from 'append', 'scan', 'stats')\n"},
  };
  for (const Case& c : cases) {
    std::string shown = c.program;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    bool timed_out = false;
    const test::ProgramResult r = run_bounded(BIN + "/" + c.program, c.args, false, &timed_out, "/dev/null", false,
                                              c.env);
    EXPECT_FALSE(timed_out) << "did not end";
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.said.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.said), std::string::npos) << c.said << "\n" << r.err;
      // The reason is not on standard output, where a report would be read.
      EXPECT_EQ(r.out.find(c.said), std::string::npos) << r.out;
    }
    if (!c.out_said.empty()) {
      EXPECT_NE(r.out.find(c.out_said), std::string::npos) << r.out;
    }
    for (const std::string& w : c.never) {
      EXPECT_EQ((r.out + r.err).find(w), std::string::npos) << w;
    }
    EXPECT_EQ(kind_named(r.out + "\n" + r.err, false), "") << r.out << r.err;
  }
  // Nothing was made for a command that did not run.
  EXPECT_FALSE(fs::exists(path("no-table")));
  EXPECT_FALSE(fs::exists(path("out")));
  EXPECT_FALSE(fs::exists(path("x.arrow")));
}

// Words and numbers: a number an option cannot take is refused at the parse,
// in the parser's one sentence and with status 2, before anything is read,
// asked or made; a name is said as what it is, not as a damaged file.
TEST_F(BadInputs, WordsAndNumbers) {
  const std::string not_a_url =
      " is not a URL: qv5remote reads http:// and https:// addresses (qv5reader reads a local file)";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string said;            // standard error's last line, whole
    bool unprivileged = false;   // run without root's powers (a file it may not read)
  };
  const std::vector<Case> cases = {
      // A batch of no lines seals a segment per line.
      {"qv5_live", {"live", "--batch-lines", "-5"}, "qv5_live: error: argument --batch-lines: must be at least 1, got -5"},
      {"qv5_live", {"live", "--batch-lines", "0"}, "qv5_live: error: argument --batch-lines: must be at least 1, got 0"},
      {"qv5_live", {"live", "--batch-secs", "-1"}, "qv5_live: error: argument --batch-secs: must not be negative, got -1"},
      {"qv5_live", {"live", "--batch-secs", "nan"}, "qv5_live: error: argument --batch-secs: must not be negative, got nan"},
      // An age below 0 would take objects still being written; the refusal
      // comes before the (closed) endpoint is asked.
      {"qv5-tier", {"--bucket", "b", "--once", "--endpoint", "http://127.0.0.1:9", "--older-than", "-5"},
       "qv5-tier: error: argument --older-than: must not be negative, got -5"},
      {"qv5-tier", {"--bucket", "b", "--once", "--endpoint", "http://127.0.0.1:9", "--older-than=-1h"},
       "qv5-tier: error: argument --older-than: must not be negative, got -1h"},
      {"qv5_watch", {"--once", "folder", "--older-than", "-5"},
       "qv5_watch: error: argument --older-than: must not be negative, got -5"},
      // Past what a double holds is the infinity the word inf names.
      {"qv5_watch", {"--once", "folder", "--older-than", "1e400"},
       "qv5_watch: error: argument --older-than: invalid age value: '1e400' (seconds, or a number with m, h, d or w "
       "after it: 30m, 12h, 7d, 2w)"},
      {"qv5_watch", {"--once", "folder", "--older-than", "1e308w"},
       "qv5_watch: error: argument --older-than: invalid age value: '1e308w' (seconds, or a number with m, h, d or w "
       "after it: 30m, 12h, 7d, 2w)"},
      // A row group of no rows, and presets the back ends do not have.
      {"qv5", {"compress", "qcolumnar", "t.csv", "out.qv5", "--row-group", "0"},
       "qv5 compress: error: argument --row-group: must be at least 1, got 0"},
      {"qv5", {"compress", "columnar", "t.csv", "out.qv5", "--preset", "10"},
       "qv5 compress: error: argument --preset: must be at most 9 with --backend xz (10 to 22 are zstd levels), got 10"},
      {"qv5", {"fetch", "http://127.0.0.1:9/x.csv", "out.qv5", "--preset", "12"},
       "qv5 fetch: error: argument --preset: must be at most 9 with --backend xz (10 to 22 are zstd levels), got 12"},
      {"qv5", {"compress", "columnar", "t.csv", "out.qv5", "--backend", "zstd", "--preset", "23"},
       "qv5 compress: error: argument --preset: must be at most 22, got 23"},
      {"qv5", {"compress", "columnar", "t.csv", "out.qv5", "--preset", "-1"},
       "qv5 compress: error: argument --preset: must not be negative, got -1"},
      {"parquet_cold_gateway", {"tier", "folder", "--row-group", "0"},
       "parquet_cold_gateway tier: error: argument --row-group: must be at least 1, got 0"},
      // A scan that samples or measures nothing, at a price below nothing.
      {"qv5_doctor", {"scan", "folder", "--sample-mb", "0"},
       "qv5_doctor scan: error: argument --sample-mb: must be at least 1, got 0"},
      {"qv5_doctor", {"scan", "folder", "--max-files", "0"},
       "qv5_doctor scan: error: argument --max-files: must be at least 1, got 0"},
      {"qv5_doctor", {"scan", "folder", "--rate-storage", "-1"},
       "qv5_doctor scan: error: argument --rate-storage: must not be negative, got -1"},
      // A line limit of no lines or fewer (-5 kept all but the last five
      // lines and called the container lossless; 0 kept one line feed).
      {"qv5", {"compress", "columnar", "t.csv", "out.qv5", "--max-lines", "-5"},
       "qv5 compress: error: argument --max-lines: must be at least 1, got -5"},
      {"qv5", {"compress", "columnar", "t.csv", "out.qv5", "--max-lines", "0"},
       "qv5 compress: error: argument --max-lines: must be at least 1, got 0"},
      // The streaming encode reads every line: a limit beside it was
      // answered with the whole file.
      {"qv5", {"compress", "columnar", "t.csv", "out.qv5", "--stream", "--max-lines", "10"},
       "qv5 compress: error: argument --max-lines: not allowed with argument --stream"},
      {"qv5", {"compress", "qcolumnar", "t.csv", "out.qv5", "--max-lines", "10", "--stream"},
       "qv5 compress: error: argument --max-lines: not allowed with argument --stream"},
      // No workers is no run (0 was taken for the tool's default count).
      {"qv5", {"migrate", "folder", "out", "--workers", "0"},
       "qv5 migrate: error: argument --workers: must be at least 1, got 0"},
      // An error bound of 0 or below is no bounded mode: it wrote a
      // lossless container without a word.
      {"qv5", {"optimize", "compress", "good.qv5", "out.qv5", "--bound", "-5"},
       "qv5 optimize compress: error: argument --bound: must be above 0, got -5"},
      {"qv5", {"optimize", "compress", "good.qv5", "out.qv5", "--bound", "0"},
       "qv5 optimize compress: error: argument --bound: must be above 0, got 0"},
      {"qv5-optimize", {"compress", "good.qv5", "out.qv5", "--bound", "0"},
       "qv5-optimize compress: error: argument --bound: must be above 0, got 0"},
      // A projection of less than nothing, a time limit every file has
      // passed before it starts.
      {"qv5_migrate", {"folder", "out", "--project-tb", "-5"},
       "qv5_migrate: error: argument --project-tb: must not be negative, got -5"},
      {"qv5_migrate", {"folder", "out", "--timeout", "-1"},
       "qv5_migrate: error: argument --timeout: must be above 0, got -1"},
      {"qv5_migrate", {"folder", "out", "--timeout", "0"},
       "qv5_migrate: error: argument --timeout: must be above 0, got 0"},
      // Every decimal option takes a finite number: "inf" printed "inf days"
      // and "$inf/GB-mo".
      {"qv5_migrate", {"folder", "out", "--project-tb", "inf"},
       "qv5_migrate: error: argument --project-tb: must be a finite number, got inf"},
      {"qv5_migrate", {"folder", "out", "--timeout", "1e400"},
       "qv5_migrate: error: argument --timeout: must be a finite number, got 1e400"},
      {"qv5_doctor", {"scan", "folder", "--rate-storage", "inf"},
       "qv5_doctor scan: error: argument --rate-storage: must be a finite number, got inf"},
      {"qv5_live", {"live", "--batch-secs", "inf"}, "qv5_live: error: argument --batch-secs: must be a finite number, got inf"},
      {"db_cold_tier", {"archive", "--dsn", "x.db", "--table", "t", "--watermark", "id", "--before", "5", "--out", "o",
                        "--busy-timeout", "inf"},
       "db-cold-tier archive: error: argument --busy-timeout: must be a finite number, got inf"},
      {"db_cold_tier", {"resolve", "--out", "o", "--table", "t", "--qv5", "x.qv5", "--drop", "--busy-timeout", "nan"},
       "db-cold-tier resolve: error: argument --busy-timeout: must be a finite number, got nan"},
      // A port no socket has, refused by every server at its parse.
      {"qv5_desktop", {"--port", "-5", "--no-browser"}, "qv5_desktop: error: argument --port: must not be negative, got -5"},
      {"qv5_cloud", {"serve", "folder", "--port", "-5"},
       "qv5-cloud serve: error: argument --port: must not be negative, got -5"},
      {"s3_read_gateway", {"serve", "folder", "--port", "70000"},
       "s3_read_gateway serve: error: argument --port: must be at most 65535, got 70000"},
      {"parquet_cold_gateway", {"serve", "folder", "--port", "-5"},
       "parquet_cold_gateway serve: error: argument --port: must not be negative, got -5"},
      {"qv5", {"vault", "serve", "good.qv5", "--port", "-5"},
       "qv5 vault serve: error: argument --port: must not be negative, got -5"},
      // qv5remote reads addresses: a local name is none, whatever it names.
      {"qv5remote", {"fifo"}, "error: 'fifo'" + not_a_url},
      {"qv5remote", {"unreadable.qv5"}, "error: 'unreadable.qv5'" + not_a_url, true},
      {"qv5remote", {"good.qv5"}, "error: 'good.qv5'" + not_a_url},
  };
  for (const Case& c : cases) {
    std::string shown = c.program;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    bool timed_out = false;
    const test::ProgramResult r =
        run_bounded(BIN + "/" + c.program, c.args, false, &timed_out, "/dev/null", c.unprivileged && runs_as_root());
    EXPECT_FALSE(timed_out) << "did not end";
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // The usage lines of a parse's refusal come first; the sentence is last.
    ASSERT_TRUE(r.err.ends_with("\n")) << r.err;
    const size_t line = r.err.find_last_of('\n', r.err.size() - 2);
    EXPECT_EQ(r.err.substr(line == std::string::npos ? 0 : line + 1), c.said + "\n") << r.err;
    EXPECT_EQ(kind_named(r.err, false), "") << r.err;
  }
  // Nothing was made, read or written for a request refused at the parse.
  EXPECT_FALSE(fs::exists(path("live")));
  EXPECT_FALSE(fs::exists(path("out.qv5")));
  EXPECT_FALSE(fs::exists(path("out")));
  EXPECT_TRUE(fs::is_empty(path("folder")));
}

// A scan that fails in loop mode is said in this system's words, as every
// other error is: what happened, not the client library's form of it.
TEST_F(BadInputs, ALoopSaysWhatWentWrongInWords) {
  test::ServiceProgram tier("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", BIN + "/qv5-tier", "--bucket", "b",
                                         "--endpoint", "http://127.0.0.1:9", "--interval", "3600"});
  const std::string line = tier.line();
  EXPECT_TRUE(line.starts_with("scan error: the request failed: ")) << line;
  EXPECT_EQ(line.find("urlopen"), std::string::npos) << line;
  EXPECT_EQ(kind_named(line, false), "") << line;
}

}  // namespace
}  // namespace qv5
