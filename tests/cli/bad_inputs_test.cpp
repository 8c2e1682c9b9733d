// Every program of the build over the same bad inputs (a folder, a missing
// file, a FIFO, a device, a damaged container, an empty file): each ends in
// time, with a status other than 1 (a refused input is 2, or 3 for a file
// that is not queryable), and says what happened in words, never with the
// internal name of an error's kind.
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
#include "tests/support/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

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

enum Bad { kFolder, kMissing, kFifo, kDevice, kDamaged, kEmpty };
const char* const kBadNames[] = {"a folder", "a missing file", "a FIFO", "a device", "a damaged file",
                                 "an empty file"};

struct Row {
  std::string program;            // its path under the program directory
  std::vector<std::string> args;  // IN: the bad input, OUT: an output file, OUTDIR: an output folder
  bool takes_folder = false;      // a folder is what it takes there: no row for one
  bool fixed_format = false;      // a line whose format names the kind (decompress, integrity)
  bool makes_missing = false;     // a path not there is made (a folder written on first use)
  bool unopenable_is_one = false; // a URL it cannot open is status 1, as its statuses say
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
    fs::remove(path("t.qv5"));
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
    }
    return "";
  }

  // Runs `exe` within the time limit, standard input from `stdin_path`
  // (/dev/null by default). A FIFO input gets a writer, as a pipe would:
  // a program that reads it to its end ends, and one that refuses it never
  // opens it.
  test::ProgramResult run_bounded(const std::string& exe, const std::vector<std::string>& args, bool fifo,
                                  bool* timed_out, const std::string& stdin_path = "/dev/null") {
    const int in = ::open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    test::RunningProgram p = test::start_program(exe, args, dir_.dir(), {}, in);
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
    static const std::set<std::string> keep = {"folder", "fifo", "empty.qv5", "damaged.qv5", "t.csv", "mcp.in"};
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
      {"qv5remote", {"file://IN"}},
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
      {"qv5_live", {"IN"}, true},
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
      {"qv5-tier", {"--bucket", "b", "--once", "--endpoint", "http://127.0.0.1:9", "--scratch-dir", "IN"}, true},
      {"delta_qv5", {"list", "IN"}, true},
      {"delta_qv5", {"tier", "IN"}, true},
      {"delta_qv5", {"rehydrate", "IN"}, true},
      {"db_cold_tier", {"status", "--out", "IN"}, true},
      {"db_cold_tier", {"query", "--out", "IN", "--table", "t"}, true},
      {"parquet_cold_gateway", {"tier", "IN"}, true},
      {"parquet_cold_gateway", {"serve", "--root", "IN", "--port", "0"}, true},
      {"s3_read_gateway", {"serve", "--root", "IN", "--port", "0"}, true},
      {"qv5_cloud", {"serve", "--root", "IN", "--port", "0"}, true},
      {"qv5_desktop", {"--outdir", "IN", "--no-browser", "--port", "0"}, true, false, true},
      {"columnar_codec_harness", {"IN"}},
      {"json_derive_codec_harness", {"IN"}},
      {"json_shred_codec_harness", {"IN"}},
      {"log_template_codec_harness", {"IN"}},
      {"sshd_log_codec_harness", {"IN"}},
      {"osm_codec_harness", {"IN"}},
      {"osm_columnar_codec_harness", {"IN"}},
      {"mcp_server/qv5_mcp", {}},  // its input is a session: below
  };

  // No program of the build is left out of the table.
  std::set<std::string> in_table;
  for (const Row& row : rows) in_table.insert(fs::path(row.program).filename().string());
  for (const std::string& name : built_programs()) EXPECT_TRUE(in_table.count(name)) << name << " has no row";

  int run = 0;
  for (const Row& row : rows) {
    for (Bad bad : {kFolder, kMissing, kFifo, kDevice, kDamaged, kEmpty}) {
      if (bad == kFolder && row.takes_folder) continue;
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
        args.push_back(w);
        shown += " " + w;
      }
      SCOPED_TRACE(shown + "  [" + kBadNames[bad] + "]");
      bool timed_out = false;
      const test::ProgramResult r = run_bounded(BIN + "/" + row.program, args, bad == kFifo, &timed_out, stdin_path);
      EXPECT_FALSE(timed_out) << "did not end";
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
