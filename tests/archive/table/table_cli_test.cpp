// qv5_table and qv5_live run as a user runs them.
#include <gtest/gtest.h>
#include <signal.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "archive/table/table.hpp"
#include "core/files.hpp"
#include "engine/qv5.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using test::ProgramResult;
using test::TempDir;

const std::string TABLE = std::string(QV5_BIN_DIR) + "/qv5_table";
const std::string LIVE = std::string(QV5_BIN_DIR) + "/qv5_live";

ProgramResult table(const std::vector<std::string>& args) { return test::run_program(TABLE, args); }

// Runs qv5_live with `input` on its standard input.
ProgramResult live(const std::vector<std::string>& args, const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto p = test::start_program(LIVE, args, "", {}, fds[0]);
  ::close(fds[0]);
  // A refused command line ends before reading its input: the write may then
  // meet a closed pipe, which must fail with EPIPE, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  const ssize_t wrote = ::write(fds[1], input.data(), input.size());
  EXPECT_TRUE(wrote == static_cast<ssize_t>(input.size()) || (wrote < 0 && errno == EPIPE));
  ::close(fds[1]);
  return p.wait();
}

// Every segment of the table decoded and joined, a later segment's
// repeated header line left out: the stream as stored.
std::string stored(const TempDir& d, const std::string& dir) {
  std::string all;
  std::optional<std::string> header;
  for (const std::string& seg : AppendableTable(dir).segment_paths()) {
    decompress(seg, d.path("dec"));
    std::string text = read_file(d.path("dec"));
    if (header && text.starts_with(*header)) text.erase(0, header->size());
    else if (all.empty() && segment_has_header(seg)) header = text.substr(0, text.find('\n') + 1);
    all += text;
  }
  return all;
}

TEST(TableCli, Transcripts) {
  TempDir d;
  const std::string dir = d.path("t");
  ProgramResult r = table({dir});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "usage: qv5_table <dir> append <csv> | <dir> scan [col:lo:hi]\n");
  EXPECT_FALSE(path_exists(dir));

  // Help anywhere prints the usage and touches nothing.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"--help"}, {dir, "--help"}, {dir, "append", "--help"},
                                             {dir, "append", d.write("h.csv", "1,a\n"), "-h"}, {dir, "scan", "-h"}}) {
    r = table(words);
    EXPECT_EQ(r.status, 0) << words.back();
    EXPECT_EQ(r.out,
              "usage: qv5_table <dir> append <csv> | <dir> scan [col:lo:hi]\n"
              "       qv5_table <dir> stats\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(path_exists(dir));
  }

  // Only a command that extends a table makes one.
  r = table({dir, "stats"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: " + dir + ": no such table (the folder does not exist)\n");
  EXPECT_FALSE(path_exists(dir));

  // A word a command does not take is refused before the table is made.
  r = table({dir, "append", d.write("a.csv", "1,a\n2,b\n3,c\n"), "b.csv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: qv5_table <dir> append <csv>\nqv5_table: error: unrecognized arguments: b.csv\n");
  EXPECT_FALSE(path_exists(dir));

  r = table({dir, "append", d.path("a.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex("\\{'id': 0, 'file': 'seg_000000.qv5', 'rows': 3, 'bytes': (\\d+), 'sha256': "
                 "'[0-9a-f]{64}', 'added': '\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ'\\}\n"
                 "\\{'segments': 1, 'rows': 3, 'bytes': (\\d+)\\}\n")))
      << r.out;
  EXPECT_EQ(m[1], m[2]);
  r = table({dir, "append", d.write("b.csv", "4,d\n5,e\n")});
  EXPECT_NE(r.out.find("'id': 1, 'file': 'seg_000001.qv5'"), std::string::npos) << r.out;

  r = table({dir, "scan", "c0:2:4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("3 rows; \\{\"file_bytes_read\": \\d+, \"total_size\": \\d+, \"matched\": 3, "
                        "\"lines\": \\d+, \"lines_not_searched\": 0, "
                        "\"segments_total\": 2, \"segments_skipped\": 0, \"segments_scanned\": 2\\}\n"
                        "\\{'segments': 2, 'rows': 5, 'bytes': \\d+\\}\n")))
      << r.out;
  r = table({dir, "scan", "c0:-5:1"});
  EXPECT_EQ(r.out.substr(0, 8), "1 rows; ");
  EXPECT_NE(r.out.find("\"segments_skipped\": 1"), std::string::npos) << r.out;
  r = table({dir, "scan"});
  EXPECT_EQ(r.out.substr(0, 8), "5 rows; ");
  EXPECT_EQ(r.err, "");

  // A batch line with a third cell is kept verbatim: every scan, skipping
  // that segment or not, says it was not searched.
  r = table({dir, "append", d.write("c.csv", "6,f\n7,g,extra\n8,h\n")});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* range : {"c0:6:8", "c0:1:2"}) {
    r = table({dir, "scan", range});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"lines\": 8, \"lines_not_searched\": 1"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "# 1 of 8 lines not searched (stored verbatim)\n") << range;
  }

  // A fractional bound keeps the integers the number itself keeps.
  r = table({dir, "scan", "c0:1.5:3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 8), "2 rows; ") << r.out;

  // A malformed range and an append without a CSV it can read are refused
  // (2), the missing file said as such before the table is touched.
  struct Bad {
    std::vector<std::string> args;
    int status;
  } bad[] = {{{dir, "scan", "c0:1"}, 2}, {{dir, "scan", "a:b:1:2"}, 2},
             {{dir, "append"}, 2}, {{dir, "append", d.path("missing.csv")}, 2}};
  const std::string manifest = read_file(dir + "/_manifest.json");
  for (const Bad& b : bad) {
    r = table(b.args);
    EXPECT_EQ(r.status, b.status) << b.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(r.err, "error: " + d.path("missing.csv") + ": no such file\n") << r.err;
  EXPECT_EQ(read_file(dir + "/_manifest.json"), manifest);
}

// A table's rows are records as every scan counts them: a batch's header
// line is none, and a quoted cell's line breaks add none. The record, the
// statistics and the scan agree.
TEST(TableCli, RowsCountRecordsNotTheHeader) {
  TempDir d;
  std::string with_header = "id,name\n";
  for (int i = 1; i <= 50; ++i) with_header += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  const struct Case {
    const char* what;
    std::string csv;
    int rows;
  } cases[] = {
      {"a header line and 50 rows", with_header, 50},
      {"no header", "1,a\n2,b\n3,c", 3},
      {"a header and a quoted line break", "id,note\n1,\"two\nlines\"\n2,plain\n", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = d.path("t" + std::to_string(n++));
    const std::string rows = std::to_string(c.rows);
    ProgramResult r = table({dir, "append", d.write("in.csv", c.csv)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("'file': 'seg_000000.qv5', 'rows': " + rows + ","), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n{'segments': 1, 'rows': " + rows + ", "), std::string::npos) << r.out;
    r = table({dir, "scan"});
    EXPECT_EQ(r.out.substr(0, r.out.find(';')), rows + " rows") << r.out;
    EXPECT_NE(r.out.find("\n{'segments': 1, 'rows': " + rows + ", "), std::string::npos) << r.out;
  }
}

// A segment the manifest lists is part of the table: one that no longer
// reads is a damaged table, refused in the readers' words (status 2), never
// answered as a smaller one. A missing table folder is refused too, and
// not made.
TEST(TableCli, DamagedOrMissingTablesAreRefused) {
  TempDir d;
  const std::string dir = d.path("t");
  ASSERT_EQ(table({dir, "append", d.write("a.csv", "1,a\n2,b\n")}).status, 0);
  ASSERT_EQ(table({dir, "append", d.write("b.csv", "3,c\n")}).status, 0);
  const std::string seg = dir + "/seg_000001.qv5";
  const std::string sound = read_file(seg);
  const std::string invalid =
      "error: " + seg + ": not a valid QV-5 file (it is damaged, cut short or another kind of file)\n";
  const struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"first five bytes changed", "XXXXX" + sound.substr(5)},
      {"first byte changed", "R" + sound.substr(1)},
      {"emptied", ""},
      {"cut to its first four bytes", sound.substr(0, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(seg, c.bytes);
    for (const char* range : {"", "c0:1:2"}) {
      std::vector<std::string> args{dir, "scan"};
      if (*range) args.push_back(range);
      ProgramResult r = table(args);
      EXPECT_EQ(r.status, 2) << range;
      EXPECT_EQ(r.out, "") << range;
      EXPECT_EQ(r.err, invalid) << range;
    }
  }
  write_file(seg, sound);
  EXPECT_EQ(table({dir, "scan"}).out.substr(0, 8), "3 rows; ");

  for (const std::string& missing : {d.path("nosuch"), d.path("nosuch/deeper"), d.path("a.csv/t")}) {
    ProgramResult r = table({missing, "scan"});
    EXPECT_EQ(r.status, 2) << missing;
    EXPECT_EQ(r.out, "") << missing;
    EXPECT_EQ(r.err, "error: " + missing + ": no such table (the folder does not exist)\n");
  }
  EXPECT_FALSE(path_exists(d.path("nosuch")));
}

// ------------------------------------------------ concurrent and killed appends

// The pids of the processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = read_file(e.path().string() + "/stat");
    } catch (const std::exception&) {
      continue;  // gone meanwhile
    }
    // "pid (comm) state ppid ...": the command name may hold anything.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %ld", &ppid) == 1 && ppid == pid)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Waits until no process has `needle` on its command line (a child that
// outlived its killed parent), at most ten seconds.
void wait_for_no_process_with(const std::string& needle) {
  for (int tries = 0; tries < 1000; ++tries) {
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string cmd;
      try {
        cmd = read_file(e.path().string() + "/cmdline");
      } catch (const std::exception&) {
        continue;
      }
      found = found || cmd.find(needle) != std::string::npos;
    }
    if (!found) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "processes on " << needle << " did not end";
}

std::vector<std::string> temp_files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".qv5-")) out.push_back(name);
  }
  return out;
}

// The table is whole: chain and digests check, every recorded segment holds
// the rows its record says, and nothing but the manifest and the segments
// is left in the directory.
void expect_consistent(const TempDir& d, const std::string& dir) {
  AppendableTable t(dir);
  EXPECT_TRUE(t.verify_chain());
  EXPECT_TRUE(t.verify_immutable());
  for (const Json& rec : t.manifest["segments"]) {
    decompress(dir + "/" + rec["file"].get<std::string>(), d.path("seg.csv"));
    EXPECT_EQ(_count_rows(d.path("seg.csv")), rec["rows"].get<int64_t>());
  }
  EXPECT_EQ(temp_files_in(dir), std::vector<std::string>{});
}

TEST(TableCli, ConcurrentAppendsAllLand) {
  TempDir d;
  const std::string dir = d.path("t");
  ASSERT_EQ(table({dir, "append", d.write("a.csv", "0,start\n")}).status, 0);
  constexpr int kWriters = 3, kRounds = 5;
  std::string expected = "0,start\n";
  for (int round = 0; round < kRounds; ++round) {
    // Every writer waits on one pipe; closing it releases them at once.
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    std::vector<test::RunningProgram> writers;
    std::vector<std::string> batches;
    for (int w = 0; w < kWriters; ++w) {
      const std::string batch = std::to_string(round) + "," + std::to_string(w) + "\n";
      batches.push_back(batch);
      const std::string csv = d.write("x" + std::to_string(w) + ".csv", batch);
      writers.push_back(test::start_program("/bin/sh", {"-c", "read _ ; exec \"$0\" \"$@\"", TABLE, dir, "append", csv},
                                            "", {}, gate[0]));
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (test::RunningProgram& w : writers) {
      ProgramResult r = w.wait();
      EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
    }
    // Each batch is in exactly once, in whatever order the lock gave.
    const std::string all = stored(d, dir);
    for (const std::string& b : batches) EXPECT_NE(all.find(b), std::string::npos) << b;
    for (const std::string& b : batches) expected += b;
    EXPECT_EQ(all.size(), expected.size());
  }
  AppendableTable t(dir);
  EXPECT_EQ(t.manifest["segments"].size(), static_cast<size_t>(1 + kWriters * kRounds));
  expect_consistent(d, dir);
}

TEST(TableCli, KilledAppendsLeaveNothingBehind) {
  TempDir d;
  const std::string dir = d.path("t");
  std::string big;
  for (int i = 0; i < 40000; ++i) big += std::to_string(i) + ",name" + std::to_string(i % 97) + "\n";
  const std::string csv = d.write("big.csv", big);
  const std::string small = d.write("s.csv", "1,a\n");
  ASSERT_EQ(table({dir, "append", small}).status, 0);
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 6; ++round) {
    const int delay_ms = std::uniform_int_distribution<int>(0, 400)(rng);
    SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
    auto p = test::start_program(TABLE, {dir, "append", csv});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // The append and its compress child, as a kill of the whole job would.
    for (pid_t child : children_of(p.pid())) ::kill(child, SIGKILL);
    ::kill(p.pid(), SIGKILL);
    p.wait();
    wait_for_no_process_with(dir);
    ProgramResult r = table({dir, "append", small});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_consistent(d, dir);
  }
}

TEST(LiveCli, BatchesByCountAndAge) {
  TempDir d;
  struct Case {
    std::vector<std::string> opts;
    size_t segments;
  } cases[] = {// The first line waits for a second: one line alone cannot say
               // whether it is the stream's header.
               {{"--batch-lines", "1"}, 2}, {{"--batch-lines", "2"}, 2},
               {{"--batch-lines", "3"}, 1}, {{"--batch-lines", "100"}, 1},
               {{"--batch-secs", "0"}, 2}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = d.path("t" + std::to_string(n++));
    std::vector<std::string> args{dir};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    ProgramResult r = live(args, "x,1\ny,2\nz,3\n");
    EXPECT_EQ(r.status, 0) << r.err;
    size_t sealed = 0;
    for (size_t p = 0; (p = r.out.find("\r  sealed seg ", p)) != std::string::npos; ++p) ++sealed;
    EXPECT_EQ(sealed, c.segments) << c.opts[1];
    EXPECT_NE(r.out.find("\nstream ended: 3 rows in " + std::to_string(c.segments) +
                         " segment(s); chain verified: True\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(stored(d, dir), "x,1\ny,2\nz,3\n");
  }
  ProgramResult r = live({d.path("t1"), "--batch-lines", "2"}, "x,1\ny,2\nz,3\n");
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("^\r  sealed seg 2: 2 rows total, 8 -> [\\d,]+ B \\(\\d+\\.\\dx\\), [\\d,]+ "
                        "rows/s, queryable NOW\n")))
      << r.out;
  // The table already had two segments; the row total covers this run.
  EXPECT_NE(r.out.find("stream ended: 3 rows in 4 segment(s)"), std::string::npos) << r.out;

  r = live({d.path("e")}, "");
  EXPECT_EQ(r.out, "\nstream ended: 0 rows in 0 segment(s); chain verified: True\n");
}

TEST(LiveCli, BytesComeBackExactly) {
  TempDir d;
  const std::string input = "a,caf\xc3\xa9\r\nb,\xe9\xff\r\nc,\xe2\x82\xac\nd,end";
  ProgramResult r = live({d.path("t"), "--batch-lines", "2"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  // Every column is text: the first line is the header, as every reader
  // judges it, and no row.
  EXPECT_NE(r.out.find("stream ended: 3 rows in 2 segment(s)"), std::string::npos) << r.out;
  EXPECT_EQ(stored(d, d.path("t")), input);
}

// A batch ends only where a record ends: never inside a quoted field, so a
// record whose cell holds line breaks (LF or CR LF) lands in one segment and
// counts as one row, as a scan counts it.
TEST(LiveCli, BatchesEndAtRecordEnds) {
  TempDir d;
  struct Case {
    const char* input;
    const char* summary;  // the end of the summary line: the rows and segments sealed
  } const cases[] = {
      // The first record waits for the second (alone it cannot say
      // whether it is a header): they are sealed together.
      {"1,\"a\nb\nc\"\n2,\"d\ne\"\n3,f\n", " 3 rows in 2 segment(s); chain verified: True\n"},
      {"1,\"a\r\nb\"\r\n2,plain\r\n", " 2 rows in 1 segment(s); chain verified: True\n"},
      {"1,\"x\"\"\ny\"\n2,\"\"\n", " 2 rows in 1 segment(s); chain verified: True\n"},
      // The input ends inside a quoted cell: the rest is one more row.
      {"1,a\n2,\"b\nc", " 2 rows in 1 segment(s); chain verified: True\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = d.path("q" + std::to_string(n++));
    ProgramResult r = live({dir, "--batch-lines", "1"}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.summary), std::string::npos) << c.input << "\n" << r.out;
    EXPECT_EQ(stored(d, dir), c.input);
  }
}

TEST(LiveCli, UsageAndErrors) {
  TempDir d;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {d.path("t"), "--batch-secs", "x"},
        {d.path("t"), "--batch-lines", "1.5"}, {d.path("t"), "--nope"},
        {d.path("t"), "--row-group", "0"}, {d.path("t"), "--row-group", "-1"}}) {
    ProgramResult r = live(args, "a,1\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: qv5_live"), std::string::npos) << r.err;
    EXPECT_FALSE(path_exists(d.path("t"))) << args.back();  // refused before the table is made
  }
  write_file(d.path("file"), "");
  ProgramResult r = live({d.path("file")}, "a\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

// Starts qv5_live on a pipe and writes `input` to it; `ready` is the
// condition to wait for before acting: every byte taken from the pipe and
// `ready` true. A generous bound, polled, never a fixed sleep.
struct LiveFeed {
  int fd = -1;
  test::RunningProgram p;
  LiveFeed(const std::vector<std::string>& args, const std::string& input)
      : p([&] {
          int fds[2];
          EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
          fd = fds[1];
          auto r = test::start_program(LIVE, args, "", {}, fds[0]);
          ::close(fds[0]);
          return r;
        }()) {
    EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  ~LiveFeed() {
    if (fd >= 0) ::close(fd);
  }
  bool wait_until(const std::function<bool()>& ready) const {
    int unread = -1;
    for (int i = 0; i < 6000; ++i) {
      if (::ioctl(fd, FIONREAD, &unread) != 0) return false;
      if (unread == 0 && ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Whether the table's manifest lists `segment` (it is replaced whole, never
// written in place).
bool lists(const std::string& dir, const std::string& segment) {
  return path_exists(dir + "/_manifest.json") &&
         read_file(dir + "/_manifest.json").find(segment) != std::string::npos;
}

// Whether the program sleeps in its wait for input (ppoll), where a signal
// held back until it is let go is taken before the input is looked at again.
bool waits_for_input(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  if (!path_exists(path)) return false;
  const std::string call = read_file(path);
  return call.starts_with(std::to_string(SYS_ppoll) + " ");
}

// The files of the table folder that hold what a stop cut off.
std::vector<std::string> unsealed_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("unsealed-")) out.push_back(e.path().string());
  return out;
}

// A stop signal while the program waits for more input, one batch sealed
// and three lines in the open one: each signal a user or a service manager
// sends seals the open batch, so every line read is in the table, and the
// run ends as at the end of its input. A record the stop cut (a line whose
// end has not come, a quoted field still open) is no row: it stays out of
// the table, and its bytes are kept in a file that a note names. SIGQUIT
// keeps its meaning: the program ends at once, the open batch unsealed.
TEST(LiveCli, EveryStopSignalSealsTheOpenBatch) {
  const std::string whole = "1,a\n2,b\n3,c\n4,d\n5,e\n6,f\n7,g\n";
  struct Case {
    std::string name;
    std::string cut;   // what follows the whole lines
    std::string note;  // how the note names the cut
    // Sent while the program is held (SIGSTOP) just before the signal: what
    // the pipe holds, not yet read, at the stop; then the records of the
    // table after the whole lines, the rows and segments, and the bytes
    // kept apart (none: `cut`).
    std::string late = "";
    std::string tail = "";
    int rows = 7, segments = 2;
    std::optional<std::string> kept = std::nullopt;
  } const cases[] = {
      {"whole lines", "", ""},
      {"a half line", "8,hal", "a line without its end"},
      {"a quoted field still open", "8,\"ha\nl", "a line without its end"},
      {"a quoted field still open at a line end", "8,\"ha\nl\n", "a quoted field still open"},
      {"a half line whose end is in the pipe", "8,hal", "", "f\n9,x\n", "8,half\n9,x\n", 9, 3, ""},
      {"a half line, its end and another half in the pipe", "8,hal", "a line without its end", "f\n9,x",
       "8,half\n", 8, 2, "9,x"},
  };
  // SIGQUIT may dump core: not from a test.
  struct rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(strsignal(sig)) + ", " + c.name);
      TempDir d;
      const std::string dir = d.path("t");
      LiveFeed feed({dir, "--batch-lines", "4"}, whole + c.cut);
      // Every byte taken from the pipe, and the first batch in the table,
      // before the signal is sent.
      ASSERT_TRUE(feed.wait_until([&] { return lists(dir, "seg_000000.qv5") && waits_for_input(feed.p.pid()); }))
          << "the input was never read or the first batch never sealed";
      if (!c.late.empty()) {
        ::kill(feed.p.pid(), SIGSTOP);
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(feed.p.pid()), &info, WSTOPPED | WNOWAIT), 0);
        ASSERT_EQ(::write(feed.fd, c.late.data(), c.late.size()), static_cast<ssize_t>(c.late.size()));
      }
      ::kill(feed.p.pid(), sig);
      if (!c.late.empty()) ::kill(feed.p.pid(), SIGCONT);
      const ProgramResult r = feed.p.wait();
      if (sig == SIGQUIT) {
        EXPECT_EQ(r.status, 128 + SIGQUIT) << r.err;
        EXPECT_EQ(stored(d, dir), "1,a\n2,b\n3,c\n4,d\n");
        EXPECT_TRUE(unsealed_files(dir).empty());
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("\nstream ended: " + std::to_string(c.rows) + " rows in " + std::to_string(c.segments) +
                           " segment(s); chain verified: True\n"),
                std::string::npos)
          << r.out;
      const ProgramResult scan = table({dir, "scan"});
      EXPECT_EQ(scan.out.substr(0, 8), std::to_string(c.rows) + " rows; ") << scan.out << scan.err;
      EXPECT_EQ(stored(d, dir), whole + c.tail);
      const std::vector<std::string> kept = unsealed_files(dir);
      const std::string cut = c.kept.value_or(c.cut);
      if (cut.empty()) {
        EXPECT_TRUE(kept.empty());
        EXPECT_EQ(r.err, "");
        continue;
      }
      EXPECT_EQ(kept.size(), 1u);
      if (kept.size() != 1) continue;
      EXPECT_EQ(read_file(kept[0]), cut);
      EXPECT_EQ(r.err, "note: the stop came in the middle of a record (" + c.note + "): its " +
                           std::to_string(cut.size()) + " bytes are not in the table; they are kept in " +
                           kept[0] + "\n");
      // The table with the file beside it is whole to every check.
      EXPECT_EQ(test::run_program(std::string(QV5_BIN_DIR) + "/qv5_attest", {dir}).status, 0);
    }
  }
}

// The end of the input is no cut: a last line without its end is the
// input's last line, sealed as it is.
TEST(LiveCli, TheEndOfTheInputSealsALastLineWithoutItsEnd) {
  TempDir d;
  const ProgramResult r = live({d.path("t"), "--batch-lines", "4"}, "1,a\n2,b\n3,c\n4,d\n5,e\n8,hal");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\nstream ended: 6 rows in 2 segment(s)"), std::string::npos) << r.out;
  EXPECT_EQ(stored(d, d.path("t")), "1,a\n2,b\n3,c\n4,d\n5,e\n8,hal");
  EXPECT_TRUE(unsealed_files(d.path("t")).empty());
}

// --batch-secs seals a batch once it is that old, whether or not another
// line arrives: a stream that goes quiet has its lines in the table, and a
// kill -9 then loses none of them. A record still open waits for its end.
TEST(LiveCli, AQuietStreamIsSealedByAge) {
  struct Case {
    std::string name;
    std::string input;
    std::string sealed;  // what the table holds once the batch is due
  } const cases[] = {
      {"two lines", "1,a\n2,b\n", "1,a\n2,b\n"},
      {"two lines and a half", "1,a\n2,b\n3,c", "1,a\n2,b\n"},
      {"two lines and an open quoted field", "1,a\n2,b\n3,\"c\n", "1,a\n2,b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string dir = d.path("t");
    LiveFeed feed({dir, "--batch-secs", "1"}, c.input);
    EXPECT_TRUE(feed.wait_until([&] { return lists(dir, "seg_000000.qv5"); })) << "the quiet batch was never sealed";
    ::kill(feed.p.pid(), SIGKILL);
    feed.p.wait();
    EXPECT_EQ(stored(d, dir), c.sealed);
    const ProgramResult scan = table({dir, "scan"});
    EXPECT_EQ(scan.out.substr(0, 8), "2 rows; ") << scan.out << scan.err;
  }
}

// A first batch that falls due holding one record (a header, or a row)
// is not sealed alone: it waits for rows, kept meanwhile in a file of the
// table folder, and is sealed with them, so the header names the columns
// and is no row; a stream of one record is stored at its end as a file of
// one line is read (a row), and says so; a run killed while the line waits
// leaves it in that file.
TEST(LiveCli, AFirstRecordAloneWaitsForRows) {
  const std::string header = "LineId,msg\n";
  std::string rows;
  for (int i = 1; i <= 6; ++i) rows += std::to_string(i) + ",m" + std::to_string(i) + "\n";
  struct Case {
    std::string name;
    std::string first, then;  // `then` written once the first waits
    bool kill;
    std::string count;        // qv5_table scan's row count
    std::string by_name;      // scan LineId:2:4, or "" where the names are c0, c1
    std::string note;         // the one-record note: what the record was stored as
  } const cases[] = {
      {"a header, then rows", header, rows, false, "6 rows; ", "3 rows; ", ""},
      {"a row, then rows", "1,m1\n", rows.substr(5), false, "6 rows; ", "", ""},
      // As DuckDB reads a file of that one line.
      {"a header and nothing after", header, "", false, "0 rows; ", "", "the table's header line, with no rows"},
      {"a row and nothing after", "1,m1\n", "", false, "1 rows; ", "", "a row"},
      {"a header, then a kill", header, "", true, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string dir = d.path("t");
    LiveFeed feed({dir, "--batch-secs", "1"}, c.first);
    ASSERT_TRUE(feed.wait_until([&] { return path_exists(dir) && unsealed_files(dir).size() == 1; }))
        << "the first record was not kept while it waited";
    EXPECT_FALSE(lists(dir, "seg_000000.qv5")) << "sealed alone";
    if (c.kill) {
      ::kill(feed.p.pid(), SIGKILL);
      feed.p.wait();
      ASSERT_EQ(unsealed_files(dir).size(), 1u);
      EXPECT_EQ(read_file(unsealed_files(dir)[0]), c.first);
      continue;
    }
    EXPECT_EQ(::write(feed.fd, c.then.data(), c.then.size()), static_cast<ssize_t>(c.then.size()));
    ::close(feed.fd);
    feed.fd = -1;
    const ProgramResult r = feed.p.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("note: the stream held one record only") != std::string::npos, !c.note.empty()) << r.out;
    if (!c.note.empty()) {
      EXPECT_NE(r.out.find("; it is stored as " + c.note), std::string::npos) << r.out;
    }
    EXPECT_TRUE(unsealed_files(dir).empty());
    EXPECT_EQ(stored(d, dir), c.first + c.then);
    const ProgramResult scan = table({dir, "scan"});
    EXPECT_EQ(scan.out.substr(0, c.count.size()), c.count) << scan.out << scan.err;
    if (!c.by_name.empty()) {
      const ProgramResult named = table({dir, "scan", "LineId:2:4"});
      EXPECT_EQ(named.out.substr(0, c.by_name.size()), c.by_name) << named.out << named.err;
    }
  }
}

}  // namespace
}  // namespace qv5
