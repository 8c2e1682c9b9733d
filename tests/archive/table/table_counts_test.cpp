// What a table's commands count and answer comes from its segments, through
// the one check every command passes. A recorded row count one off the
// segment's (headed and header-less segments, and a cell holding a stack
// trace), a recorded digest edited, a manifest member the table never writes
// and a path that holds nothing are run through every command word of
// qv5_table's help, qv5_live and qv5_attest: each refuses what every read
// refuses, a read makes nothing, and every count is the segments' records.
// A headed live stream answers as the same CSV appended in one batch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/table/table.hpp"
#include "core/bigint.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "engine/qv5.hpp"
#include "tests/archive/table/table_files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;
using test::TempDir;

const std::string BIN = QV5_BIN_DIR;
const std::string TABLE = BIN + "/qv5_table";
const std::string LIVE = BIN + "/qv5_live";
const std::string ATTEST = BIN + "/qv5_attest";

const char* const kHeader = "LineId,Date,Time,Pid,Level,Component,Content,EventId,EventTemplate\n";

// Rows of an HDFS DataNode log as a log parser writes them: one of three
// event templates per line, every fifth line a WARN. With `trace`, row
// `first` + 3 is a WARN whose content holds a three-line stack trace.
std::string hdfs_rows(int first, int n, bool trace = false) {
  std::string csv;
  for (int i = first; i < first + n; ++i) {
    const std::string blk = "blk_-16089996879198" + std::to_string(10000 + i * 79);
    const bool warn = i % 5 == 0;
    std::string component, content, event, tmpl;
    if (trace && i == first + 3) {
      component = "dfs.DataNode";
      content = "\"java.io.IOException: Connection reset by peer\n\tat sun.nio.ch.FileDispatcher.read0(Native "
                "Method)\n\tat org.apache.hadoop.dfs.DataNode$BlockReceiver.receiveBlock(DataNode.java:2272)\"";
      event = "E1";
      tmpl = "\"<*>\"";
    } else if (i % 3 == 0) {
      component = "dfs.DataNode$DataXceiver";
      content = "\"Receiving block " + blk + " src: /10.250.19." + std::to_string(i % 200) +
                ":50010 dest: /10.250.19." + std::to_string(i % 200) + ":50010\"";
      event = "E5";
      tmpl = "\"Receiving block <*> src: /<*> dest: /<*>\"";
    } else if (i % 3 == 1) {
      component = "dfs.DataNode$PacketResponder";
      content = "\"PacketResponder " + std::to_string(i % 3) + " for block " + blk + " terminating\"";
      event = "E10";
      tmpl = "\"PacketResponder <*> for block <*> terminating\"";
    } else {
      component = "dfs.FSNamesystem";
      content = "\"BLOCK* NameSystem.allocateBlock: /mnt/hadoop/mapred/system/job_200811092030_000" +
                std::to_string(i % 9) + "/job.jar. " + blk + "\"";
      event = "E22";
      tmpl = "\"BLOCK* NameSystem.allocateBlock: <*>\"";
    }
    csv += std::to_string(i) + ",081109," + std::to_string(203615 + i) + "," + std::to_string(143 + i % 50) + "," +
           (warn ? "WARN" : "INFO") + "," + component + "," + content + "," + event + "," + tmpl + "\n";
  }
  return csv;
}

using test::load_manifest;
using test::save_manifest;
using test::snapshot;

// The rows of the statistics line a table command ends with; -1 when there
// is none.
int64_t stats_rows(const std::string& out) {
  const size_t at = out.rfind("{'segments': ");
  return at == std::string::npos ? -1 : test::count_after(out.substr(at), "'rows': ");
}

// ------------------------------------------------------------------- tables

// Two segments of 20 records each.
struct Kind {
  const char* name;
  bool header;
  bool trace;       // the second batch holds a three-line stack trace cell
  const char* range;  // a range on the Level column as this kind names it
};

const Kind kHeadless{"header-less", false, false, "c4:WARN:WARN"};
const Kind kHeaded{"headed", true, false, "Level:WARN:WARN"};
const Kind kTrace{"headed, a cell holding a stack trace", true, true, "Level:WARN:WARN"};

std::string batch(const Kind& k, int first, int n, bool trace = false) {
  return (k.header ? std::string(kHeader) : std::string()) + hdfs_rows(first, n, trace);
}

// -------------------------------------------------------------------- roads

struct Outcome {
  bool refused = false;
  bool answered = false;
  // Each row count the road printed of the whole table.
  std::vector<int64_t> counts;
  std::string said;
};

// A table command refuses with status 2, nothing on standard output and one
// "error: " line.
Outcome table_command(const ProgramResult& r) {
  Outcome o;
  o.said = "status " + std::to_string(r.status) + "\nout: " + r.out + "\nerr: " + r.err;
  const size_t lf = r.err.find('\n');
  o.refused = r.status == 2 && r.out.empty() && r.err.starts_with("error: ") && lf == r.err.size() - 1;
  o.answered = r.status == 0;
  if (o.answered) o.counts.push_back(stats_rows(r.out));
  return o;
}

Outcome attest_command(const ProgramResult& r, const std::string& report) {
  Outcome o = table_command(r);
  o.counts.clear();
  o.refused = o.refused || (r.status == 1 && r.out.find("\nverdict: VERIFICATION FAILED\n") != std::string::npos);
  o.answered = r.status == 0 && r.out.find("\nverdict: ALL CHECKS VERIFIED\n") != std::string::npos;
  // The report page states the table's rows.
  if (o.answered) o.counts.push_back(test::count_after(read_file(report), " segment(s), "));
  return o;
}

struct Road {
  std::string name;
  std::string word;  // the qv5_table command word it runs, if any
  bool extends;      // it adds the batch: a missing table is made, counts grow
  // Runs on the table at `dir`; `more` is a batch of the table's kind.
  std::function<Outcome(const std::string& dir, const std::string& more, const std::string& scratch,
                        const Kind& kind)>
      run;
};

const std::vector<Road>& roads() {
  static const std::vector<Road> list = {
      {"qv5_table append", "append", true,
       [](const std::string& dir, const std::string& more, const std::string&, const Kind&) {
         return table_command(test::run_program(TABLE, {dir, "append", more}));
       }},
      {"qv5_table scan", "scan", false,
       [](const std::string& dir, const std::string&, const std::string&, const Kind&) {
         const ProgramResult r = test::run_program(TABLE, {dir, "scan"});
         Outcome o = table_command(r);
         if (o.answered) o.counts.push_back(test::count_after(r.out, ""));
         return o;
       }},
      {"qv5_table scan col:lo:hi", "scan", false,
       [](const std::string& dir, const std::string&, const std::string&, const Kind& kind) {
         return table_command(test::run_program(TABLE, {dir, "scan", kind.range}));
       }},
      {"qv5_table stats", "stats", false,
       [](const std::string& dir, const std::string&, const std::string&, const Kind&) {
         return table_command(test::run_program(TABLE, {dir, "stats"}));
       }},
      {"qv5_live", "", true,
       [](const std::string& dir, const std::string& more, const std::string&, const Kind&) {
         const int in = ::open(more.c_str(), O_RDONLY | O_CLOEXEC);
         const ProgramResult r = test::start_program(LIVE, {dir, "--batch-lines", "1000"}, "", {}, in).wait();
         ::close(in);
         Outcome o;
         o.said = "status " + std::to_string(r.status) + "\nout: " + r.out + "\nerr: " + r.err;
         o.refused = r.status == 2 && r.out.find("stream ended") == std::string::npos && r.err.starts_with("error: ");
         o.answered = r.status == 0;
         if (o.answered) o.counts.push_back(stats_rows(test::run_program(TABLE, {dir, "stats"}).out));
         return o;
       }},
      {"qv5_attest", "", false,
       [](const std::string& dir, const std::string&, const std::string& scratch, const Kind&) {
         const std::string report = scratch + "/r.html";
         return attest_command(test::run_program(ATTEST, {dir, "--report", report}), report);
       }},
      {"qv5_attest --deep", "", false,
       [](const std::string& dir, const std::string&, const std::string& scratch, const Kind&) {
         const std::string report = scratch + "/r.html";
         return attest_command(test::run_program(ATTEST, {dir, "--deep", "--report", report}), report);
       }},
  };
  return list;
}

// The command words qv5_table's help names: each word after "<dir> ".
std::set<std::string> help_words() {
  const ProgramResult r = test::run_program(TABLE, {"--help"});
  std::set<std::string> out;
  for (size_t at = r.out.find("<dir> "); at != std::string::npos; at = r.out.find("<dir> ", at + 1)) {
    const size_t from = at + 6;
    out.insert(r.out.substr(from, r.out.find_first_of(" \n", from) - from));
  }
  return out;
}

TEST(TableCounts, EveryHelpWordHasARoad) {
  std::set<std::string> words;
  for (const Road& r : roads())
    if (!r.word.empty()) words.insert(r.word);
  const std::set<std::string> help = help_words();
  EXPECT_EQ(help, words) << "a command word of qv5_table's help needs a row in roads()";
  EXPECT_EQ(help, (std::set<std::string>{"append", "scan", "stats"}));
}

// -------------------------------------------------------------------- edits

struct Edit {
  const char* name;
  const Kind* kind;
  std::function<void(const std::string& dir)> apply;
  bool sound;  // every road answers, counting the segments' records
};

std::function<void(const std::string&)> rows_plus(int64_t delta) {
  return [delta](const std::string& dir) {
    Json m = load_manifest(dir);
    m["segments"][1]["rows"] = m["segments"][1]["rows"].get<int64_t>() + delta;
    save_manifest(dir, m);
  };
}

void edit_sha256(const std::string& dir) {
  Json m = load_manifest(dir);
  std::string sha = m["segments"][1]["sha256"].get<std::string>();
  sha[0] = sha[0] == '0' ? '1' : '0';
  m["segments"][1]["sha256"] = sha;
  save_manifest(dir, m);
}

// A member renamed: the manifest text otherwise as the table wrote it.
void rename_created(const std::string& dir) {
  std::string text = read_file(dir + "/" + MANIFEST);
  const size_t at = text.find("\"created\":");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 10, "\"created_at\":");
  write_file(dir + "/" + MANIFEST, text);
}

TEST(TableCounts, EveryCommandCountsTheSegmentsAndRefusesWhatReadsRefuse) {
  TempDir d;
  const std::string scratch = d.path("scratch");
  fs::create_directory(scratch);
  // The sound tables: two batches of 20 records each.
  std::map<const Kind*, std::string> sound, more;
  for (const Kind* k : {&kHeadless, &kHeaded, &kTrace}) {
    const std::string dir = d.path(std::string("sound-") + (k->header ? "h" : "n") + (k->trace ? "t" : ""));
    AppendableTable t(dir);
    t.append_csv(d.write("a.csv", batch(*k, 1, 20)));
    t.append_csv(d.write("b.csv", batch(*k, 21, 20, k->trace)));
    sound[k] = dir;
    more[k] = d.write(fs::path(dir).filename().string() + "-more.csv", batch(*k, 41, 3));
  }
  // What an older build recorded: every line of the batch, its header and
  // the stack trace's line breaks counted.
  const int64_t trace_lines = 1 + 20 + 2;
  const std::vector<Edit> edits = {
      {"sound", &kHeadless, [](const std::string&) {}, true},
      {"sound", &kHeaded, [](const std::string&) {}, true},
      {"sound", &kTrace, [](const std::string&) {}, true},
      {"rows - 1", &kHeadless, rows_plus(-1), false},
      {"rows + 1", &kHeadless, rows_plus(+1), false},
      {"rows - 1", &kHeaded, rows_plus(-1), false},
      {"rows + 1: an older build's line count", &kHeaded, rows_plus(+1), true},
      {"rows + 1", &kTrace, rows_plus(+1), false},
      {"rows + 3: an older build's line count", &kTrace, rows_plus(trace_lines - 20), true},
      {"sha256 edited", &kHeadless, edit_sha256, false},
      {"sha256 edited", &kHeaded, edit_sha256, false},
      {"a member the table never writes", &kHeadless, rename_created, false},
      {"a member the table never writes", &kHeaded, rename_created, false},
  };
  for (const Edit& edit : edits) {
    for (const Road& road : roads()) {
      SCOPED_TRACE(std::string(edit.kind->name) + " / " + edit.name + " / " + road.name);
      const std::string dir = d.path("t");
      fs::remove_all(dir);
      fs::copy(sound[edit.kind], dir, fs::copy_options::recursive);
      edit.apply(dir);
      const auto before = snapshot(dir);

      const Outcome o = road.run(dir, more[edit.kind], scratch, *edit.kind);
      if (edit.sound) {
        EXPECT_TRUE(o.answered) << o.said;
        for (int64_t n : o.counts) EXPECT_EQ(n, road.extends ? 43 : 40) << o.said;
        continue;
      }
      EXPECT_TRUE(o.refused) << o.said;
      EXPECT_EQ(snapshot(dir), before) << "a refused road changed the table";
    }
  }

  // A path that holds nothing: a read refuses and makes nothing, not even a
  // parent; a road that extends makes the table of its batch.
  for (const Road& road : roads()) {
    SCOPED_TRACE("a missing path / " + road.name);
    fs::remove_all(d.path("nosuch"));
    const std::string dir = d.path("nosuch/deeper");
    const Outcome o = road.run(dir, more[&kHeaded], scratch, kHeaded);
    if (road.extends) {
      EXPECT_TRUE(o.answered) << o.said;
      for (int64_t n : o.counts) EXPECT_EQ(n, 3) << o.said;
      continue;
    }
    EXPECT_TRUE(o.refused) << o.said;
    EXPECT_FALSE(fs::exists(d.path("nosuch"))) << o.said;
    EXPECT_FALSE(fs::exists(dir)) << o.said;
  }
}

// ---------------------------------------------------------- headed live stream

PredValue bound(const std::string& text) {
  if (std::optional<BigInt> v = BigInt::from_decimal(text)) return std::move(*v);
  return detail::typed_bound(text);
}

// A headed stream read by qv5_live in batches answers every scan by the
// stream's column names as the same CSV appended in one batch does, counts
// its records, and compacts into that one batch.
TEST(TableCounts, HeadedLiveStreamAnswersAsOneBatch) {
  TempDir d;
  const std::string csv = std::string(kHeader) + hdfs_rows(1, 40);
  const std::string csv_path = d.write("hdfs.csv", csv);
  const std::string one = d.path("one");
  AppendableTable(one).append_csv(csv_path);
  const struct Query {
    const char* column;
    const char* lo;
    const char* hi;
  } queries[] = {{"Level", "INFO", "INFO"},  {"Level", "WARN", "WARN"},      {"Pid", "150", "170"},
                 {"EventId", "E10", "E10"}, {"LineId", "5", "35"}, {"Component", "dfs.FSNamesystem", "dfs.FSNamesystem"}};

  const struct Case {
    const char* batch_lines;
    int segments;
  // With batches of one line the header waits for the first row: they are
  // sealed together, never the header alone.
  } cases[] = {{"15", 3}, {"1", 40}, {"100", 1}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("--batch-lines ") + c.batch_lines);
    const std::string live = d.path("live" + std::to_string(n++));
    const int in = ::open(csv_path.c_str(), O_RDONLY | O_CLOEXEC);
    const ProgramResult r = test::start_program(LIVE, {live, "--batch-lines", c.batch_lines}, "", {}, in).wait();
    ::close(in);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nstream ended: 40 rows in " + std::to_string(c.segments) + " segment(s);"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(stats_rows(test::run_program(TABLE, {live, "stats"}).out), 40);

    const auto answers_as_one_batch = [&](const std::string& what) {
      SCOPED_TRACE(what);
      const AppendableTable a(live), b(one);
      for (const Query& q : queries) {
        const RefPredicates where{{ColumnRef(std::string(q.column)), Predicate::between(bound(q.lo), bound(q.hi))}};
        const QueryResult got = a.scan(where), want = b.scan(where);
        EXPECT_EQ(got.rows, want.rows) << q.column;
        EXPECT_GT(want.rows.size(), 0u) << q.column;
        const std::string range = std::string(q.column) + ":" + q.lo + ":" + q.hi;
        EXPECT_EQ(test::count_after(test::run_program(TABLE, {live, "scan", range}).out, ""),
                  static_cast<int64_t>(want.rows.size()))
            << range;
      }
      EXPECT_EQ(a.scan().rows, b.scan().rows);
      EXPECT_EQ(a.stats().at("rows").as<int64_t>(), 40);
    };
    answers_as_one_batch("as sealed");

    if (c.segments < 2) continue;
    const QuietReports quiet;
    AppendableTable t(live);
    ASSERT_TRUE(t.compact().has_value());
    answers_as_one_batch("compacted");
    // The compacted segment is the stream, byte for byte.
    decompress(t.segment_paths().front(), d.path("back.csv"));
    EXPECT_EQ(read_file(d.path("back.csv")), csv);
  }
}

}  // namespace
}  // namespace qv5
