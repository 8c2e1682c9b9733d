// Archive runs on SQLite files through the real engine, and through an engine
// that refuses, corrupts or fails, watching what stays on disk and in the
// table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/record_chain.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "engine/schema_seal.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/change_time.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/db_cold_tier/fixtures.hpp"

namespace qv5::db_cold_tier {
namespace {

using test::logging_to;
using test::RecordingConnection;
using test::Sent;
using test::sqlite_exec;
using test::sqlite_rows;

const std::string LEDGER_NAME = ".db_cold_tier_ledger.jsonl";

struct Source {
  qv5::test::TempDir dir;
  std::string db = dir.path("src.db");
  std::string out = dir.path("arc");
  // events(id, ts, msg) with ts 1..9.
  Source() {
    std::vector<std::string> sql{"CREATE TABLE events(id INTEGER, ts INTEGER, msg TEXT)"};
    for (int i = 1; i <= 9; ++i)
      sql.push_back("INSERT INTO events VALUES (" + std::to_string(100 + i) + ", " + std::to_string(i) + ", 'm" +
                    std::to_string(i) + "')");
    sqlite_exec(db, sql);
  }
  std::vector<std::string> archive_files() const {
    return path_exists(out) ? qv5::test::TempDir::entries_of(out) : std::vector<std::string>{};
  }
};

std::string decoded(const std::string& container) {
  qv5::test::TempDir tmp;
  decompress(container, tmp.path("out"));
  return read_file(tmp.path("out"));
}

// An archive of events by ts below 5 that stops at `step`, as a kill there
// would leave it.
void archive_stopped_at(const std::string& db, const std::string& out, const ArchiveOptions& o,
                        const std::string& step) {
  EXPECT_EXIT(
      {
        auto conn = open_sqlite(db);
        ArchiveOptions stop = o;
        stop.stop_at = step;
        archive(*conn, "events", "ts", db_text("5"), out, stop);
      },
      ::testing::ExitedWithCode(137), "stopped at " + step);
}

// What an SQLite watermark column can hold, at its edges: its ledger line
// reads back (an -Infinity written as JSON has no number for it used to stop
// every road after the rows were deleted), and the cursor serves the next run.
TEST(Archive, WatermarkEdgesOnSqlite) {
  qv5::test::TempDir dir;
  const std::string db = dir.path("edges.db");
  sqlite_exec(db, {"CREATE TABLE x(a INTEGER)"});
  test::check_watermark_edges(
      {
          {"REAL -Infinity (-1e999)", "REAL", {"-1e999", "1.5"}, "1", 1, "-inf..-inf", "2", 1, 0},
          {"REAL -0.0", "REAL", {"-0.0", "0.5"}, "0.25", 1, "0.0..0.0", "1", 1, 0},
          {"REAL bounds", "REAL", {"-1.7976931348623157e308", "1.7976931348623157e308"}, "0", 1,
           "-1.7976931348623157e+308..-1.7976931348623157e+308", "1e308", 0, 1},
          {"REAL, the least subnormal", "REAL", {"5e-324", "1"}, "1e-300", 1, "5e-324..5e-324", "2", 1, 0},
          {"REAL +Infinity stays", "REAL", {"1e999", "-2.5"}, "1e308", 1, "-2.5..-2.5", "1.7976931348623157e308", 0,
           1},
          {"INTEGER bounds", "INTEGER", {"-9223372036854775808", "9223372036854775807"}, "0", 1,
           "-9223372036854775808..-9223372036854775808", "9223372036854775807", 0, 1},
          // Text that reads like the ledger's form of a double stays text.
          {"TEXT like a tagged double", "TEXT", {"'{\"double\": \"NaN\"}'", "'~'"}, "|", 1,
           "{\"double\": \"NaN\"}..{\"double\": \"NaN\"}", "~~", 1, 0},
          {"TEXT -Infinity and NaN", "TEXT", {"'-Infinity'", "'NaN'"}, "M", 1, "-Infinity..-Infinity", "O", 1, 0},
      },
      [&] { return open_sqlite(db); });
}

TEST(Archive, FirstRunThenCursorRunWithDelete) {
  Source s;
  auto inner = open_sqlite(s.db);
  RecordingConnection conn(*inner);
  std::vector<std::string> log;
  Json rec;
  const std::string shown = qv5::test::capture_stdout([&] { rec = archive(conn, "events", "ts", db_text("10"), s.out, logging_to(log)); });

  const std::string name = "events__a436152e309b.qv5";  // SHA-1 of "events:1:9"
  // The catalogue names the table and the column's type before any row is
  // read, and the type again in the run's own transaction; the cut-off is
  // bound as an integer.
  const Sent table{"SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND name = ? COLLATE NOCASE",
                   {"text:events"}};
  const std::vector<Sent> learn{
      {"SELECT name, type FROM pragma_table_info(?) WHERE name = ? COLLATE NOCASE", {"text:events", "text:ts"}},
      {"SELECT typeof(min(\"ts\")) FROM \"events\"", {}},
      {"SELECT typeof(max(\"ts\")) FROM \"events\"", {}}};
  std::vector<Sent> first{table};
  first.insert(first.end(), learn.begin(), learn.end());
  first.insert(first.end(), learn.begin(), learn.end());
  first.push_back({"SELECT * FROM \"events\" WHERE \"ts\" < ? ORDER BY \"ts\"", {"int:10"}});
  EXPECT_EQ(conn.sent, first);
  EXPECT_EQ(conn.commits, 0) << "nothing committed without a deletion";
  EXPECT_EQ(conn.rollbacks, 3) << "each transaction of questions, and the run's, ends with the run";
  std::string csv;
  for (int i = 1; i <= 9; ++i) csv += std::to_string(100 + i) + "," + std::to_string(i) + ",m" + std::to_string(i) + "\n";
  const std::string qv5 = s.out + "/" + name;
  EXPECT_EQ(decoded(qv5), csv);
  // Sealed to the container it stands beside.
  Json sealed = json_loads(
      "{\"columns\": [{\"name\": \"id\"}, {\"name\": \"ts\"}, {\"name\": \"msg\"}], \"rows\": 9, \"header\": false, "
      "\"null\": \"unquoted_empty\"}");
  seal_schema_to(sealed, qv5);
  EXPECT_EQ(read_file(qv5 + ".schema.json"), json_dumps(sealed));
  EXPECT_EQ(s.archive_files(), (std::vector<std::string>{LEDGER_NAME, name, name + ".schema.json"}));

  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"table", "watermark", "action", "rows", "wm_low", "wm_high", "before",
                                            "csv_bytes", "qv5_bytes", "ratio", "qv5", "deleted_from_source", "sha256",
                                            "sidecar_sealed", "ts"}));
  EXPECT_EQ(rec["sidecar_sealed"], true);
  EXPECT_EQ(rec["rows"], 9);
  EXPECT_EQ(rec["wm_low"], 1);
  EXPECT_EQ(rec["wm_high"], 9);
  EXPECT_EQ(rec["before"], "10");
  EXPECT_EQ(rec["csv_bytes"], csv.size());
  EXPECT_EQ(rec["qv5_bytes"], *file_size(qv5));
  EXPECT_EQ(rec["ratio"].get<double>(),
            std::strtod(format_fixed(double(csv.size()) / double(*file_size(qv5)), 3).c_str(), nullptr));
  EXPECT_EQ(rec["qv5"], name);
  EXPECT_EQ(rec["deleted_from_source"], 0);
  EXPECT_EQ(rec["sha256"], sha256_hex(csv));
  Json stored = json_loads(ledger_lines(read_file(s.out + "/" + LEDGER_NAME)).back());
  stored.erase("chain");
  EXPECT_EQ(json_dumps(stored), json_dumps(rec));
  EXPECT_EQ(log, (std::vector<std::string>{"  archived 9 rows of events [1..9] -> " + name + " (" +
                                           float_repr(rec["ratio"].get<double>()) + "x)"}));
  // The check's decode reports as the engine reports one, naming the
  // check file in the work folder (never the descriptor it was written by).
  EXPECT_EQ(shown, "[qcolumnar] decompressed -> " + s.out + "/.db_cold_tier_work/events__" + name.substr(8, 12) +
                       ".chk (" + group_digits(int64_t(csv.size())) +
                       " bytes)\n  integrity: SHA-256 verified (decode == original)\n");

  // Rows 10..14 arrive; the next run starts above the cursor and deletes.
  // Written by another connection while the run's one stays open: the run
  // holds no read lock after it.
  sqlite_exec(s.db, {"INSERT INTO events VALUES (110, 10, 'm10'), (111, 11, 'm11'), (114, 14, 'm14')"});
  conn.sent.clear();
  log.clear();
  ArchiveOptions del = logging_to(log);
  del.delete_rows = true;
  const Json second = archive(conn, "events", "ts", db_text("13"), s.out, del);
  const std::vector<std::string> both{"int:9", "int:13"};
  // What else the DELETE would reach is asked before anything is made, and
  // again in its transaction after the SELECT and after the DELETE.
  const std::vector<Sent> ask{
      {"SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ? COLLATE NOCASE ORDER BY name",
       {"text:events"}},
      {"PRAGMA foreign_keys", {}}};
  std::vector<Sent> expected{table};
  expected.insert(expected.end(), learn.begin(), learn.end());
  expected.insert(expected.end(), ask.begin(), ask.end());
  expected.insert(expected.end(), learn.begin(), learn.end());
  expected.push_back({"SELECT * FROM \"events\" WHERE \"ts\" > ? AND \"ts\" < ? ORDER BY \"ts\"", both});
  expected.insert(expected.end(), ask.begin(), ask.end());
  expected.push_back({"DELETE FROM \"events\" WHERE \"ts\" > ? AND \"ts\" < ?", both});
  expected.insert(expected.end(), ask.begin(), ask.end());
  EXPECT_EQ(conn.sent, expected);
  EXPECT_EQ(conn.commits, 1);
  EXPECT_EQ(conn.rollbacks, 6) << "three of the first run, and each asking before this run ends its own transaction";
  EXPECT_EQ(second["rows"], 2);
  EXPECT_EQ(second["deleted_from_source"], 2);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("[10..11] -> events__"), std::string::npos) << log[0];
  EXPECT_EQ(log[0].substr(log[0].size() - 27), "x)  [deleted 2 from source]") << log[0];
  inner->close();
  EXPECT_EQ(sqlite_rows(s.db, "SELECT ts FROM events ORDER BY ts"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "14"}));
  // Each run names its container before it places it; the deleting run
  // states its intent before its commit.
  // Each run records the work folder it makes first.
  const std::string ledger = read_file(s.out + "/" + LEDGER_NAME);
  std::vector<std::string> actions;
  for (std::string_view line : ledger_lines(ledger))
    actions.push_back(json_loads(line)["action"].get<std::string>());
  EXPECT_EQ(actions, (std::vector<std::string>{"work", "placing", "archived", "work", "placing", "archiving",
                                               "archived"}));
}

TEST(Archive, NothingColdWritesNothing) {
  Source s;
  auto conn = open_sqlite(s.db);
  std::vector<std::string> log;
  ArchiveOptions o = logging_to(log);
  o.delete_rows = true;
  const Json rec = archive(*conn, "events", "ts", db_text("0"), s.out, o);
  EXPECT_EQ(json_dumps(rec), "{\"table\": \"events\", \"action\": \"noop\", \"rows\": 0}");
  EXPECT_EQ(log, (std::vector<std::string>{"  nothing cold to archive for events (< 0)"}));
  EXPECT_TRUE(s.archive_files().empty());
  conn->close();
  EXPECT_EQ(sqlite_rows(s.db, "SELECT count(*) FROM events"), (std::vector<std::string>{"9"}));
}

TEST(Archive, UntypedColumnComparesNumbersAsNumbers) {
  // Without a declared type, text "100" would rank above every integer and
  // the cut-off would select (and delete) the hot row 500 too.
  qv5::test::TempDir dir;
  const std::string db = dir.path("u.db");
  sqlite_exec(db, {"CREATE TABLE t(ts, v)", "INSERT INTO t VALUES (5, 'a'), (50, 'b'), (500, 'c')"});
  auto conn = open_sqlite(db);
  ArchiveOptions o;
  o.log = [](const std::string&) {};
  o.delete_rows = true;
  EXPECT_EQ(archive(*conn, "t", "ts", db_text("100"), dir.path("arc"), o)["rows"], 2);
  conn->close();
  EXPECT_EQ(sqlite_rows(db, "SELECT ts, v FROM t"), (std::vector<std::string>{"500|c"}));
}

TEST(Archive, RefusedBeforeAnyStatement) {
  const struct {
    const char* name;
    std::string table, watermark;
    int64_t batch;
    const char* message;
  } cases[] = {
      {"slash in the table", "../../x", "ts", 100, "table name cannot be used in a file name: '../../x'"},
      {"NUL in the table", std::string("ev\0x", 4), "ts", 100, "invalid identifier: 'ev\\x00x'"},
      {"quote in the column", "events", "t\"s", 100, "invalid identifier: 't\"s'"},
      {"batch 0", "events", "ts", 0, "batch must be at least 1"},
      {"batch below 0", "events", "ts", -5, "batch must be at least 1"},
  };
  for (const auto& c : cases) {
    Source s;
    auto inner = open_sqlite(s.db);
    RecordingConnection conn(*inner);
    ArchiveOptions o;
    o.batch = c.batch;
    o.delete_rows = true;
    try {
      archive(conn, c.table, c.watermark, db_text("100"), s.out, o);
      ADD_FAILURE() << c.name;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    EXPECT_TRUE(conn.sent.empty()) << c.name;
    EXPECT_TRUE(s.archive_files().empty()) << c.name;
    EXPECT_EQ(qv5::test::TempDir::entries_of(s.dir.dir()), std::vector<std::string>{"src.db"}) << c.name;
  }
}

TEST(Archive, TextThatIsNotUtf8FailsNamingTheColumn) {
  Source s;
  sqlite_exec(s.db, {"UPDATE events SET msg = CAST(X'ff41' AS TEXT) WHERE ts = 4"});
  auto conn = open_sqlite(s.db);
  try {
    archive(*conn, "events", "ts", db_text("100"), s.out);
    ADD_FAILURE() << "exported";
  } catch (const UnicodeDecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "column 'msg' holds text that is not UTF-8");
  }
  EXPECT_TRUE(s.archive_files().empty());
}

TEST(Archive, BadLedgerFailsBeforeAnyStatement) {
  const struct {
    const char* name;
    std::string ledger;
  } cases[] = {
      {"a line that is not JSON", "{\"table\": \n"},
      {"a last line without a chain", "{\"table\": \"other\"}\n"},
      {"not UTF-8", "{\"table\": \"\xff\", \"chain\": \"c\"}\n"},
  };
  for (const auto& c : cases) {
    Source s;
    std::filesystem::create_directories(s.out);
    write_file(s.out + "/" + LEDGER_NAME, c.ledger);
    auto inner = open_sqlite(s.db);
    RecordingConnection conn(*inner);
    ArchiveOptions o;
    o.delete_rows = true;
    EXPECT_THROW(archive(conn, "events", "ts", db_text("100"), s.out, o), Error) << c.name;
    EXPECT_TRUE(conn.sent.empty()) << c.name;
    EXPECT_EQ(s.archive_files(), std::vector<std::string>{LEDGER_NAME}) << c.name;
  }
}

TEST(Archive, WatermarkColumnAsTheCatalogueNamesIt) {
  // SQLite's names ignore case: "TS" is the column ts, archived and filed
  // as ts. A column the table lacks is refused before anything is made.
  Source s;
  auto conn = open_sqlite(s.db);
  std::vector<std::string> log;
  EXPECT_EQ(archive(*conn, "EVENTS", "TS", db_text("100"), s.out, logging_to(log))["watermark"], "ts");
  EXPECT_EQ(last_watermark(s.out, "events", "ts"), Json(9));
  // A ledger whose runs filed the table under the spelling given keeps it,
  // with its cursor.
  Source older;
  std::filesystem::create_directories(older.out);
  Json rec = Json::object();
  rec["table"] = "EVENTS";
  rec["watermark"] = "ts";
  rec["action"] = "archived";
  rec["wm_high"] = 4;
  append_ledger(older.out, rec, 0666);
  auto other = open_sqlite(older.db);
  const Json kept = archive(*other, "EVENTS", "ts", db_text("100"), older.out, logging_to(log));
  EXPECT_EQ(kept["table"], "EVENTS");
  EXPECT_EQ(kept["wm_low"], 5);
  EXPECT_EQ(kept["qv5"].get<std::string>().rfind("EVENTS__", 0), 0u);
  Source t;
  try {
    archive(*conn, "events", "nope", db_text("100"), t.out);
    ADD_FAILURE() << "a missing column was taken";
  } catch (const RequestRefused& e) {
    EXPECT_STREQ(e.what(), "events shows this connection no column 'nope'; nothing done");
  }
  EXPECT_FALSE(path_exists(t.out));
}

TEST(Archive, EngineFailuresLeaveNothingAndKeepTheRows) {
  const EngineOps real = default_engine_ops();
  struct Case {
    const char* name;
    std::function<void(EngineOps&)> change;
    std::string message;  // "exit 2" for the engine's refusal
  } cases[] = {
      {"gate refusal",
       [](EngineOps& e) {
         e.compress = [](const std::string&, const std::string&, const std::string&, const CompressOptions&) -> uint64_t {
           throw ExitRequest{2};
         };
       },
       "exit 2"},
      {"decompress that flips a byte",
       [real](EngineOps& e) {
         e.decompress = [real](const std::string& in, const std::string& out, uint64_t ceiling) {
           real.decompress(in, out, ceiling);
           std::string bytes = read_file(out);
           bytes[0] ^= 1;
           write_file(out, bytes);
         };
       },
       "RuntimeError: archive failed byte-exact verification; source left intact"},
      {"decompress that throws",
       [](EngineOps& e) {
         e.decompress = [](const std::string&, const std::string&, uint64_t) { throw QV5Error("INTEGRITY CHECK FAILED"); };
       },
       "QV5Error: INTEGRITY CHECK FAILED"},
  };
  for (const Case& c : cases) {
    Source s;
    auto conn = open_sqlite(s.db);
    ArchiveOptions o;
    o.delete_rows = true;
    c.change(o.engine);
    std::string got;
    try {
      archive(*conn, "events", "ts", db_text("100"), s.out, o);
    } catch (const ExitRequest& e) {
      got = "exit " + std::to_string(e.status);
    } catch (const Error& e) {
      got = e.describe();
    }
    EXPECT_EQ(got, c.message) << c.name;
    // Nothing but the ledger's record of the work folder the run made.
    const std::vector<std::string> files = s.archive_files();
    EXPECT_TRUE(files.empty() || files == std::vector<std::string>{LEDGER_NAME}) << c.name << ": "
                                                                                 << ::testing::PrintToString(files);
    if (!files.empty()) {
      EXPECT_EQ(test::archive_lines(read_file(s.out + "/" + LEDGER_NAME)), "") << c.name;
    }
    // The failed run's transaction is over: another writer gets through
    // while the connection stays open.
    sqlite_exec(s.db, {"INSERT INTO events VALUES (200, 200, 'hot')"});
    conn->close();
    EXPECT_EQ(sqlite_rows(s.db, "SELECT count(*) FROM events WHERE ts < 100"), (std::vector<std::string>{"9"}))
        << c.name;
  }
}

// The ledger a run read is the one its lines go onto: replaced by another
// folder's ledger, removed, emptied or edited in place (its first line, at
// the same size, its times put back or not) while the run compresses, it is
// named, nothing is written to it or in its place, and the rows stay in the
// source. A change of its mode alone changes none of its bytes: the run
// goes on.
TEST(Archive, ALedgerChangedDuringTheRunIsNamedAndNotWritten) {
  Source other;
  {
    auto conn = open_sqlite(other.db);
    archive(*conn, "events", "ts", db_text("5"), other.out, ArchiveOptions{});
  }
  const std::string others = read_file(other.out + "/" + LEDGER_NAME);
  // A digit of the first line's time changed, at the same size, over the
  // file's bytes.
  const auto first_line_edited = [](const std::string& l) {
    qv5::test::edit_in_place(l, [](Bytes& b) {
      const size_t digit = b.find("\"ts\": ") + 6;
      ASSERT_LT(digit, b.find('\n'));
      b[digit] = b[digit] == '1' ? '2' : '1';
    });
  };
  const struct {
    const char* name;
    std::function<void(const std::string& ledger)> make;
    bool refused = true;
  } changes[] = {
      {"another folder's ledger put in its place",
       [&](const std::string& l) {
         write_file(l + ".new", others);
         std::filesystem::rename(l + ".new", l);
       }},
      {"removed", [](const std::string& l) { std::filesystem::remove(l); }},
      {"emptied", [](const std::string& l) { std::filesystem::resize_file(l, 0); }},
      {"its first line edited in place", first_line_edited},
      {"its first line edited, then its times put back",
       [&](const std::string& l) { qv5::test::keeping_times(l, [&] { first_line_edited(l); }); }},
      {"its mode changed, nothing else",
       [](const std::string& l) {
         qv5::test::past_change_time_of(l);
         ASSERT_EQ(::chmod(l.c_str(), 0640), 0);
       },
       false},
  };
  const EngineOps real = default_engine_ops();
  for (const auto& c : changes) {
    Source s;
    const std::string ledger = s.out + "/" + LEDGER_NAME;
    {
      auto conn = open_sqlite(s.db);
      archive(*conn, "events", "ts", db_text("3"), s.out, ArchiveOptions{});  // the folder's ledger holds a run
    }
    auto conn = open_sqlite(s.db);
    ArchiveOptions o;
    o.delete_rows = true;
    std::optional<Bytes> left;
    o.engine.compress = [&](const std::string& domain, const std::string& in, const std::string& out,
                            const CompressOptions& co) {
      if (!left) {
        c.make(ledger);
        left = path_exists(ledger) ? read_file(ledger) : Bytes("(none)");
      }
      return real.compress(domain, in, out, co);
    };
    std::string got;
    try {
      archive(*conn, "events", "ts", db_text("100"), s.out, o);
    } catch (const Error& e) {
      got = e.describe();
    }
    conn->close();
    ASSERT_TRUE(left) << c.name;
    if (!c.refused) {
      EXPECT_EQ(got, "") << c.name;
      // The rows past the earlier run's cursor archived and deleted.
      EXPECT_EQ(sqlite_rows(s.db, "SELECT count(*) FROM events"), (std::vector<std::string>{"2"})) << c.name;
      continue;
    }
    EXPECT_NE(got.find(ledger + " is not the ledger this run last read or wrote"), std::string::npos)
        << c.name << ": " << got;
    EXPECT_EQ(path_exists(ledger) ? read_file(ledger) : Bytes("(none)"), *left) << c.name;
    EXPECT_EQ(sqlite_rows(s.db, "SELECT count(*) FROM events"), (std::vector<std::string>{"9"})) << c.name;
  }
}

// Its first line edited in place (same size) while the run's own first line
// is made durable: the run's note is of what it wrote, so its next line is
// refused and the rows stay. A run with nothing to archive writes nothing
// and never reads the ledger whole; a run that archives reads it once,
// before its first line.
TEST(Archive, AnEditWhileTheRunsLineIsMadeDurableIsNamedByItsNextLine) {
  Source s;
  const std::string ledger = s.out + "/" + LEDGER_NAME;
  {
    auto conn = open_sqlite(s.db);
    archive(*conn, "events", "ts", db_text("3"), s.out, ArchiveOptions{});  // the folder's ledger holds a run
  }
  int bound = 0;
  int written = 0;
  std::optional<Bytes> left;
  bool edit = false;
  qv5::detail::ledger_hook = [&](const std::string& step, const std::string& path) {
    bound += step == "bound";
    if (step != "written") return;
    ++written;
    if (!edit || left) return;
    qv5::test::past_change_time_of(path);
    Bytes b = read_file(path);
    const size_t digit = b.find("\"ts\": ") + 6;
    ASSERT_LT(digit, b.find('\n'));
    b[digit] = b[digit] == '1' ? '2' : '1';
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    left = b;
  };
  {
    auto conn = open_sqlite(s.db);
    archive(*conn, "events", "ts", db_text("3"), s.out, ArchiveOptions{});  // nothing past the cursor
  }
  EXPECT_EQ(written, 0) << "a run with nothing to archive";
  EXPECT_EQ(bound, 0) << "a run with nothing to archive";
  edit = true;
  auto conn = open_sqlite(s.db);
  ArchiveOptions o;
  o.delete_rows = true;
  std::string got;
  try {
    archive(*conn, "events", "ts", db_text("100"), s.out, o);
  } catch (const Error& e) {
    got = e.describe();
  }
  conn->close();
  qv5::detail::ledger_hook = nullptr;
  ASSERT_TRUE(left);
  EXPECT_EQ(bound, 1) << "a run that archives";
  EXPECT_NE(got.find(ledger + " is not the ledger this run last read or wrote (a line before its last was changed)"),
            std::string::npos)
      << got;
  EXPECT_EQ(read_file(ledger), *left);
  EXPECT_EQ(sqlite_rows(s.db, "SELECT count(*) FROM events"), (std::vector<std::string>{"9"}));
}

TEST(Archive, SameStampTakesOnlyTheSameRows) {
  // Two sources with the same table and watermark values into one
  // directory, the second by another column (so another cursor): it must
  // not replace the first one's container.
  Source a, b;
  sqlite_exec(b.db, {"UPDATE events SET msg = 'other' WHERE ts = 5", "ALTER TABLE events ADD COLUMN ts2 INTEGER",
                     "UPDATE events SET ts2 = ts"});
  const std::string out = a.out;
  auto ca = open_sqlite(a.db);
  archive(*ca, "events", "ts", db_text("100"), out, ArchiveOptions{true, 100000, [](const std::string&) {}, {}, {}});
  const std::string name = out + "/events__a436152e309b.qv5";
  const std::string before = read_file(name);
  const std::string sidecar = read_file(name + ".schema.json");

  auto cb = open_sqlite(b.db);
  ArchiveOptions del;
  del.delete_rows = true;
  try {
    archive(*cb, "events", "ts2", db_text("100"), out, del);
    ADD_FAILURE() << "the differing rows replaced the container";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "archive events__a436152e309b.qv5 already holds other rows; nothing written, source left intact");
  }
  EXPECT_EQ(read_file(name), before);
  EXPECT_EQ(read_file(name + ".schema.json"), sidecar);
  cb->close();
  EXPECT_EQ(sqlite_rows(b.db, "SELECT count(*) FROM events"), (std::vector<std::string>{"9"}));

  // The ledger lost, and a table that holds every row of the container:
  // nothing says the container is a run's, so it stays and is named, and
  // the run does nothing.
  std::filesystem::remove(out + "/" + LEDGER_NAME);
  Source c;
  auto cc = open_sqlite(c.db);
  std::vector<std::string> log;
  ArchiveOptions next = logging_to(log);
  next.delete_rows = true;
  EXPECT_THROW(archive(*cc, "events", "ts", db_text("100"), out, next), RequestRefused);
  EXPECT_EQ(read_file(name), before);
  EXPECT_EQ(read_file(name + ".schema.json"), sidecar);
  EXPECT_EQ(sqlite_rows(c.db, "SELECT count(*) FROM events"), (std::vector<std::string>{"9"}));
}

// A DELETE trigger on the table would change rows no archive holds: the
// deleting run is refused in one sentence naming it, before anything is
// made. A trigger on another event (whatever its body or name says) does
// not fire on the DELETE.
TEST(Archive, DeleteTriggerIsRefused) {
  const struct {
    const char* name;
    std::vector<std::string> triggers;
    const char* refused;  // the trigger named, or nullptr: archived and deleted
  } cases[] = {
      {"a trigger after DELETE",
       {"CREATE TRIGGER ev_log AFTER DELETE ON events BEGIN INSERT INTO deleted_log VALUES (OLD.id); END"}, "ev_log"},
      {"a trigger before DELETE, its table's name in another case",
       {"CREATE TRIGGER \"keep it\" BEFORE DELETE ON EVENTS BEGIN INSERT INTO deleted_log VALUES (OLD.id); END"},
       "keep it"},
      {"a trigger on INSERT whose body deletes, named delete_old",
       {"CREATE TRIGGER delete_old AFTER INSERT ON events BEGIN DELETE FROM deleted_log; END"}, nullptr},
      {"a trigger on UPDATE OF a column, a comment naming DELETE",
       {"CREATE TRIGGER /* DELETE */ \"delete\" AFTER UPDATE OF msg ON events BEGIN INSERT INTO deleted_log VALUES "
        "(0); END"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source s;
    std::vector<std::string> sql{"CREATE TABLE deleted_log(id INTEGER)"};
    sql.insert(sql.end(), c.triggers.begin(), c.triggers.end());
    sqlite_exec(s.db, sql);
    auto conn = open_sqlite(s.db);
    ArchiveOptions o;
    o.delete_rows = true;
    o.log = [](const std::string&) {};
    if (c.refused) {
      try {
        archive(*conn, "events", "ts", db_text("100"), s.out, o);
        ADD_FAILURE() << "deleted";
      } catch (const RequestRefused& e) {
        EXPECT_EQ(std::string(e.what()),
                  "not deleting from events: its DELETE would reach beyond the archived rows through the trigger " +
                      std::string(c.refused) +
                      " on DELETE, and no archive would hold what it changes there; nothing done (archive it without "
                      "--delete)");
      }
      EXPECT_FALSE(path_exists(s.out));
    } else {
      EXPECT_EQ(archive(*conn, "events", "ts", db_text("100"), s.out, o)["deleted_from_source"], 9);
    }
    conn->close();
    EXPECT_EQ(sqlite_rows(s.db, "SELECT count(*) FROM events"), (std::vector<std::string>{c.refused ? "9" : "0"}));
    EXPECT_EQ(sqlite_rows(s.db, "SELECT count(*) FROM deleted_log"), (std::vector<std::string>{"0"}));
  }
}

TEST(Archive, DeleteThatMatchesOtherRowsRollsBack) {
  // A row entering the range between the SELECT and the DELETE: here put in
  // by the same transaction just before the DELETE.
  Source s;
  auto inner = open_sqlite(s.db);
  RecordingConnection conn(*inner);
  conn.before_execute = [&](const std::string& sql) {
    if (sql.rfind("DELETE", 0) == 0) inner->cursor()->execute("INSERT INTO events VALUES (99, 3, 'late')", {});
  };
  ArchiveOptions o;
  o.delete_rows = true;
  try {
    archive(conn, "events", "ts", db_text("100"), s.out, o);
    ADD_FAILURE() << "the DELETE of 10 rows was committed";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "source changed during the run: DELETE matched 10 rows, 9 were archived; rolled back, source left intact");
  }
  EXPECT_EQ(conn.commits, 0);
  EXPECT_EQ(conn.rollbacks, 4) << "the questions of the catalogue and the asking before the lock, and the run's own";
  // Rolled back before any intent line: the run closes itself as settling
  // closes a dead one, and its container goes.
  EXPECT_EQ(s.archive_files(), std::vector<std::string>{LEDGER_NAME});
  EXPECT_EQ(test::archive_actions(read_file(s.out + "/" + LEDGER_NAME)), (std::vector<std::string>{"placing", "abandoned"}));
  inner->close();
  EXPECT_EQ(sqlite_rows(s.db, "SELECT count(*) FROM events"), (std::vector<std::string>{"9"}));
}

// A file at a name a run uses that no ledger line names is not the tool's
// to settle, whatever made it: a container an older version left, one whose
// ledger was lost, or a user's own file (with or without a sidecar, or a
// stray entry in the work folder). It stays as it is, the run names it
// and does nothing else (status 2), the table keeps its rows, and a person
// decides; once it is moved away the next run archives the range.
TEST(Archive, WhatNoLedgerLineNamesIsLeftAndNamed) {
  const std::string name = "events__a436152e309b.qv5";
  const struct {
    const char* name;
    bool archived_first;                                      // a real archive, its ledger then lost
    std::vector<std::pair<std::string, std::string>> files;  // placed in the folder
    const char* rows_left;                                   // run on the table before the run
    std::string named;                                       // the folder entry the refusal names
  } cases[] = {
      {"an archive whose ledger is gone, its rows deleted", true, {}, "DELETE FROM events WHERE ts < 100", name},
      {"an archive whose ledger is gone, its rows still there", true, {}, "SELECT 1", name},
      {"an archive whose ledger is gone, some rows there", true, {}, "DELETE FROM events WHERE ts < 5", name},
      {"a user's file at the archive's name", false, {{name, "mine"}}, "SELECT 1", name},
      {"a user's file and sidecar at the archive's names", false,
       {{name, "mine"}, {name + ".schema.json", "{\"mine\": true}"}}, "SELECT 1", name},
      {"a user's sidecar at an archive's sidecar name", false, {{name + ".schema.json", "{}"}}, "SELECT 1",
       name + ".schema.json"},
      {"a user's file in the work folder", false, {{".db_cold_tier_work/notes.txt", "mine"}}, "SELECT 1",
       ".db_cold_tier_work/notes.txt"},
      {"a user's folder in the work folder", false, {{".db_cold_tier_work/keep/notes.txt", "mine"}}, "SELECT 1",
       ".db_cold_tier_work/keep"},
      // Named like a run's export, in a folder no run made (no ledger, no
      // run's mark): the user's.
      {"a user's file named like an export in a work folder no run made", false,
       {{".db_cold_tier_work/events__a436152e309b.csv", "mine"}}, "SELECT 1",
       ".db_cold_tier_work/events__a436152e309b.csv"},
      // A run's mark is no more than a file anyone who writes the folder
      // can make: one no ledger line names makes nothing there a run's.
      {"a user's file named like an export beside a forged (empty) mark", false,
       {{".db_cold_tier_work/.made-by-db_cold_tier", ""}, {".db_cold_tier_work/events__a436152e309b.csv", "mine"}},
       "SELECT 1", ".db_cold_tier_work/events__a436152e309b.csv"},
      {"a user's file named like an export beside a forged mark holding a token", false,
       {{".db_cold_tier_work/.made-by-db_cold_tier", "0123456789abcdef0123456789abcdef"},
        {".db_cold_tier_work/events__a436152e309b.csv", "mine"}},
       "SELECT 1", ".db_cold_tier_work/events__a436152e309b.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source s;
    ArchiveOptions quiet;
    quiet.log = [](const std::string&) {};
    if (c.archived_first) {
      auto conn = open_sqlite(s.db);
      archive(*conn, "events", "ts", db_text("100"), s.out, quiet);
      conn->close();
      std::filesystem::remove(s.out + "/" + LEDGER_NAME);
    }
    for (const auto& [file, text] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(s.out + "/" + file).parent_path());
      write_file(s.out + "/" + file, text);
    }
    sqlite_exec(s.db, {c.rows_left});
    const std::vector<std::string> rows_before = sqlite_rows(s.db, "SELECT count(*) FROM events");
    std::map<std::string, std::string> before;
    for (const auto& e : std::filesystem::recursive_directory_iterator(s.out))
      if (e.is_regular_file()) before[e.path().string()] = read_file(e.path().string());

    std::vector<std::string> log;
    ArchiveOptions o = logging_to(log);
    o.delete_rows = true;
    auto conn = open_sqlite(s.db);
    try {
      archive(*conn, "events", "ts", db_text("100"), s.out, o);
      ADD_FAILURE() << "the run went past a file no ledger line names";
    } catch (const RequestRefused& e) {
      EXPECT_NE(std::string(e.what()).find(s.out + "/" + c.named + ": "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("nothing done"), std::string::npos) << e.what();
    }
    conn->close();
    std::map<std::string, std::string> after;
    for (const auto& e : std::filesystem::recursive_directory_iterator(s.out))
      if (e.is_regular_file()) after[e.path().string()] = read_file(e.path().string());
    EXPECT_EQ(after, before);
    EXPECT_EQ(sqlite_rows(s.db, "SELECT count(*) FROM events"), rows_before);

    // Moved away, the range is archived by the next run.
    for (const auto& e : std::filesystem::directory_iterator(s.out))
      if (e.path().filename() != LEDGER_NAME) std::filesystem::remove_all(e.path());
    auto again = open_sqlite(s.db);
    archive(*again, "events", "ts", db_text("100"), s.out, o);
    again->close();
    EXPECT_EQ(sqlite_rows(s.db, "SELECT count(*) FROM events"), (std::vector<std::string>{"0"}));
  }
}

// A signal ends the process where no destructor runs: once the container is
// written (in the work directory, before the run names it), and at the
// DELETE (placed and named). The first leaves nothing; the second leaves
// what it placed to the settle rule alone, which removes it at the next
// run, since the run wrote no intent line.
TEST(ArchiveDeathTest, SignalLeavesWhatItPlacedToSettling) {
  // The signal comes as the DELETE is sent.
  struct SignalAtDelete : RecordingConnection {
    explicit SignalAtDelete(Connection& inner) : RecordingConnection(inner) {
      before_execute = [](const std::string& sql) {
        if (sql.rfind("DELETE", 0) == 0) std::raise(SIGTERM);
      };
    }
  };
  const EngineOps real = default_engine_ops();
  const std::string name = "events__a436152e309b.qv5";
  for (const bool at_delete : {false, true}) {
    SCOPED_TRACE(at_delete ? "at the DELETE" : "after compress");
    Source s;
    EXPECT_EXIT(
        {
          auto inner = open_sqlite(s.db);
          SignalAtDelete conn(*inner);
          ArchiveOptions o;
          o.delete_rows = true;
          if (!at_delete)
            o.engine.compress = [real](const std::string& d, const std::string& in, const std::string& out,
                                       const CompressOptions& copts) -> uint64_t {
              real.compress(d, in, out, copts);
              std::raise(SIGTERM);
              return 0;
            };
          archive(conn, "events", "ts", db_text("100"), s.out, o);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    // The signal removes the run's work files and leaves their folder,
    // empty, to the next run.
    EXPECT_EQ(s.archive_files(),
              at_delete ? (std::vector<std::string>{LEDGER_NAME, ".db_cold_tier_work", name, name + ".schema.json"})
                        : (std::vector<std::string>{LEDGER_NAME, ".db_cold_tier_work"}));
    EXPECT_EQ(qv5::test::TempDir::entries_of(s.out + "/.db_cold_tier_work"), std::vector<std::string>{});
    EXPECT_EQ(sqlite_rows(s.db, "SELECT count(*) FROM events"), (std::vector<std::string>{"9"}));
    std::vector<std::string> log;
    auto conn = open_sqlite(s.db);
    const Json rec = archive(*conn, "events", "ts", db_text("100"), s.out, logging_to(log));
    conn->close();
    ASSERT_EQ(log.size(), at_delete ? 2u : 1u);
    if (at_delete) {
      EXPECT_EQ(log[0], "  settled " + name + ": its run ended before it wrote the intent line that precedes its "
                        "commit, so it deleted no row; container removed");
    }
    EXPECT_EQ(rec["qv5"], name);
    EXPECT_EQ(query(s.out, "events", {}, {"ts"}, 100).rows.size(), 9u);
  }
}

// A run killed while the engine writes into its work folder (half of the
// container, of its decoded check, or of the copy a settling decodes):
// the half-written file is one the run recorded making, so the next run
// removes it, and a user's file put beside it meanwhile is named and left
// until moved away.
TEST(ArchiveDeathTest, AKillWhileTheEngineWritesLeavesOnlyWhatTheRunMade) {
  const EngineOps real = default_engine_ops();
  // Writes half of what the engine would write at `out`, then dies.
  const auto half_then_die = [](const std::string& whole, const std::string& out) {
    const std::string bytes = read_file(whole);
    write_file(out, bytes.substr(0, bytes.size() / 2));
    ::_exit(137);
  };
  const struct {
    const char* name;
    bool settling;  // a run stopped after its commit first: the next one decodes its container
    std::function<void(EngineOps&)> change;
  } cases[] = {
      {"the container", false,
       [&](EngineOps& e) {
         e.compress = [&](const std::string& d, const std::string& in, const std::string& out,
                          const CompressOptions& copts) -> uint64_t {
           qv5::test::TempDir tmp;
           real.compress(d, in, tmp.path("c.qv5"), copts);
           half_then_die(tmp.path("c.qv5"), out);
           return 0;
         };
       }},
      {"its check", false,
       [&](EngineOps& e) {
         e.decompress = [&](const std::string& in, const std::string& out, uint64_t ceiling) {
           qv5::test::TempDir tmp;
           real.decompress(in, tmp.path("c.csv"), ceiling);
           half_then_die(tmp.path("c.csv"), out);
         };
       }},
      {"a settling's decoded copy", true,
       [&](EngineOps& e) {
         e.decompress = [&](const std::string& in, const std::string& out, uint64_t ceiling) {
           qv5::test::TempDir tmp;
           real.decompress(in, tmp.path("c.csv"), ceiling);
           half_then_die(tmp.path("c.csv"), out);
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source s;
    ArchiveOptions o;
    o.delete_rows = true;
    o.log = [](const std::string&) {};
    if (c.settling) archive_stopped_at(s.db, s.out, o, "committed");
    EXPECT_EXIT(
        {
          auto conn = open_sqlite(s.db);
          ArchiveOptions dying = o;
          c.change(dying.engine);
          archive(*conn, "events", "ts", db_text("100"), s.out, dying);
        },
        ::testing::ExitedWithCode(137), "");
    const std::string work = s.out + "/.db_cold_tier_work";
    const std::vector<std::string> left = qv5::test::TempDir::entries_of(work);
    EXPECT_GE(left.size(), 2u) << "the mark and what the run was writing: " << ::testing::PrintToString(left);
    const std::string mine = work + "/events__000000000000.csv";
    write_file(mine, "my own data\n");
    auto conn = open_sqlite(s.db);
    try {
      archive(*conn, "events", "ts", db_text("100"), s.out, o);
      ADD_FAILURE() << "the run went past a user's file in its work folder";
    } catch (const RequestRefused& e) {
      EXPECT_EQ(std::string(e.what()), mine + ": is in the runs' work folder, and its mark records no file at that "
                                              "name; left as it is and nothing done (move it away once you know "
                                              "what it holds)");
    }
    EXPECT_EQ(read_file(mine), "my own data\n");
    std::vector<std::string> now = qv5::test::TempDir::entries_of(work);
    now.erase(std::find(now.begin(), now.end(), "events__000000000000.csv"));
    EXPECT_EQ(now, left);
    std::filesystem::remove(mine);
    archive(*conn, "events", "ts", db_text("100"), s.out, o);
    conn->close();
    EXPECT_FALSE(path_exists(work));
    EXPECT_EQ(sqlite_rows(s.db, "SELECT count(*) FROM events"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(query(s.out, "events").rows.size(), c.settling ? 5u : 9u);
  }
}

// A run killed after its intent, whose container is one an earlier run made
// an archive (the same rows by another watermark column): settling keeps
// the archive, whatever the table holds.
TEST(ArchiveDeathTest, SettlingNeverRemovesARecordedArchive) {
  qv5::test::TempDir dir;
  const std::string out = dir.path("arc");
  std::vector<std::string> sql{"CREATE TABLE events(id INTEGER, ts INTEGER, msg TEXT)"};
  for (int i = 1; i <= 3; ++i)
    sql.push_back("INSERT INTO events VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ", 'm')");
  sqlite_exec(dir.path("a.db"), sql);
  sqlite_exec(dir.path("b.db"), sql);
  ArchiveOptions o;
  o.delete_rows = true;
  o.log = [](const std::string&) {};
  auto a = open_sqlite(dir.path("a.db"));
  const std::string name = archive(*a, "events", "ts", db_text("100"), out, o)["qv5"];
  a->close();
  EXPECT_EXIT(
      {
        auto b = open_sqlite(dir.path("b.db"));
        ArchiveOptions stop = o;
        stop.stop_at = "intent";
        archive(*b, "events", "id", db_text("100"), out, stop);
      },
      ::testing::ExitedWithCode(137), "stopped at intent");
  auto b = open_sqlite(dir.path("b.db"));
  std::vector<std::string> log;
  ArchiveOptions next = logging_to(log);
  archive(*b, "events", "id", db_text("0"), out, next);
  EXPECT_TRUE(path_exists(out + "/" + name));
  EXPECT_EQ(archive_paths(out, "events"), std::vector<std::string>{out + "/" + name});
  EXPECT_EQ(query(out, "events").rows.size(), 3u);
  b->close();
  EXPECT_EQ(sqlite_rows(dir.path("b.db"), "SELECT count(*) FROM events"), (std::vector<std::string>{"3"}));
}

// Another connection holds the write lock when a deleting run starts: the run
// waits its turn (taking the write lock before it reads, so the row that
// connection adds in the range is archived and deleted too), and when the
// wait runs out it fails naming who held the lock, with the table intact.
TEST(Archive, SqliteWriterBesideTheRun) {
  const struct {
    const char* name;
    int64_t busy_ms;
    bool holder_commits_soon;  // else holds the lock until the run has ended
  } cases[] = {
      {"lock held briefly", DEFAULT_BUSY_TIMEOUT_MS, true},
      {"lock held past the wait", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source s;
    std::promise<void> locked, run_done;
    std::thread holder([&] {
      auto other = open_sqlite(s.db);
      other->begin_write();
      other->cursor()->execute("INSERT INTO events VALUES (110, 10, 'late')", {});
      locked.set_value();
      if (c.holder_commits_soon) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      else run_done.get_future().wait();
      other->commit();
      other->close();
    });
    locked.get_future().wait();
    auto conn = open_sqlite(s.db, c.busy_ms);
    ArchiveOptions o;
    o.delete_rows = true;
    o.log = [](const std::string&) {};
    std::string error;
    Json rec;
    try {
      rec = archive(*conn, "events", "ts", db_text("100"), s.out, o);
    } catch (const DatabaseError& e) {
      error = e.what();
    }
    conn->close();
    if (!c.holder_commits_soon) run_done.set_value();
    holder.join();
    if (c.holder_commits_soon) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(rec["rows"], 10);
      EXPECT_EQ(sqlite_rows(s.db, "SELECT count(*) FROM events"), (std::vector<std::string>{"0"}));
    } else {
      EXPECT_NE(error.find("database is locked"), std::string::npos) << error;
      EXPECT_NE(error.find("waited 0.1 s"), std::string::npos) << error;
      EXPECT_NE(error.find("held by this process"), std::string::npos) << error;
      EXPECT_EQ(sqlite_rows(s.db, "SELECT count(*) FROM events"), (std::vector<std::string>{"10"}));
      EXPECT_EQ(s.archive_files(), (std::vector<std::string>{}));
    }
  }
}

// What the ledger calls unsettled is named by every run, read by no query,
// and resolved by hand: removed, or kept as an archive only while none of
// its rows is elsewhere (here the rows written back at both ends of its
// range are archived again, so keeping is refused). A run killed after the
// "unsettled" line and before moving the container aside is completed by
// the next.
TEST(ArchiveDeathTest, UnsettledContainersWaitForAPerson) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "dropped");
    Source s;
    ArchiveOptions o;
    o.delete_rows = true;
    o.log = [](const std::string&) {};
    archive_stopped_at(s.db, s.out, o, "committed");
    archive_stopped_at(s.db, s.out, o, "unsettled");
    const std::vector<Json> open = unsettled_records(s.out, "events");
    ASSERT_EQ(open.size(), 1u);
    const std::string name = open[0]["qv5"];
    for (int run = 0; run < 2; ++run) {
      // Before the second run the application writes rows of it back at
      // both ends of the range: that run archives them under a name of its
      // own.
      if (run == 1) sqlite_exec(s.db, {"INSERT INTO events VALUES (101, 1, 'm1'), (104, 4, 'm4')"});
      std::vector<std::string> log;
      auto conn = open_sqlite(s.db);
      ArchiveOptions next = logging_to(log);
      archive(*conn, "events", "ts", db_text(run == 0 ? "0" : "5"), s.out, next);
      conn->close();
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log[0].rfind("  UNSETTLED " + name + " [1..4]: none of its 4 rows are in events as whole rows (events has no primary or unique key)", 0),
                0u)
          << log[0];
      EXPECT_TRUE(path_exists(s.out + "/.db_cold_tier_unsettled/" + name));
      EXPECT_FALSE(path_exists(s.out + "/" + name));
      EXPECT_EQ(query(s.out, "events").rows.size(), run == 0 ? 0u : 2u);
      EXPECT_EQ(unsettled_records(s.out, "events").size(), 1u);
    }
    const std::vector<std::string> others = archived_names(s.out, "events");
    ASSERT_EQ(others.size(), 1u);
    EXPECT_NE(others[0], name);
    auto conn = open_sqlite(s.db);
    EXPECT_THROW(resolve_unsettled(s.out, "events", "events__000000000000.qv5", keep, o.log, conn.get()),
                 ValueError);
    std::vector<std::string> expected{LEDGER_NAME, others[0], others[0] + ".schema.json"};
    if (keep) {
      const std::string ledger = read_file(s.out + "/" + LEDGER_NAME);
      try {
        resolve_unsettled(s.out, "events", name, true, o.log, conn.get());
        ADD_FAILURE() << "kept";
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(name + " not kept: 2 of its 4 rows are already elsewhere as whole rows (events has no primary or unique key): "
                                             "2 in the table events, 2 in the archive " + others[0] +
                                             "; keeping it would read them twice"),
                  std::string::npos)
            << e.what();
      }
      EXPECT_EQ(test::archive_lines(read_file(s.out + "/" + LEDGER_NAME)), test::archive_lines(ledger));
      EXPECT_EQ(unsettled_records(s.out, "events").size(), 1u);
      EXPECT_EQ(query(s.out, "events").rows.size(), 2u);
      expected.push_back(".db_cold_tier_unsettled");
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(s.archive_files(), expected);
      conn->close();
      continue;
    }
    resolve_unsettled(s.out, "events", name, false, o.log);
    EXPECT_EQ(unsettled_records(s.out, "events").size(), 0u);
    EXPECT_EQ(query(s.out, "events").rows.size(), 2u);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(s.archive_files(), expected);
    EXPECT_THROW(resolve_unsettled(s.out, "events", name, false, o.log), ValueError);
    conn->close();
  }
}

// A container the ledger calls unsettled, copied back beside the archives
// while its copy stays aside, is still one the ledger names: the next run
// says it is unsettled and never takes it for one no ledger line names.
TEST(ArchiveDeathTest, AnUnsettledContainerCopiedBackIsStillNamedByTheLedger) {
  Source s;
  ArchiveOptions o;
  o.delete_rows = true;
  o.log = [](const std::string&) {};
  for (const char* step : {"committed", "unsettled"})
    archive_stopped_at(s.db, s.out, o, step);
  const std::vector<Json> open = unsettled_records(s.out, "events");
  ASSERT_EQ(open.size(), 1u);
  const std::string name = open[0]["qv5"];
  for (int run = 0; run < 2; ++run) {
    if (run == 1)
      for (const std::string& file : {name, name + ".schema.json"})
        std::filesystem::copy_file(s.out + "/.db_cold_tier_unsettled/" + file, s.out + "/" + file);
    std::vector<std::string> log;
    auto conn = open_sqlite(s.db);
    archive(*conn, "events", "ts", db_text("0"), s.out, logging_to(log));
    conn->close();
    SCOPED_TRACE(run);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].rfind("  UNSETTLED " + name + " [1..4]: ", 0), 0u) << log[0];
    for (const std::string& line : log) EXPECT_EQ(line.find("no ledger line"), std::string::npos) << line;
    EXPECT_EQ(unsettled_records(s.out, "events").size(), 1u);
    EXPECT_EQ(path_exists(s.out + "/" + name), run == 1);
  }
}

// A container of ts 1..4 whose run was killed after its intent line, its
// rows then partly or all deleted from the table, is set aside; what the run found decides whether
// it offers --keep, and `resolve --keep` records it only when none of its
// rows is in the table or a recorded archive (as whole rows here), else refuses naming
// how many and where, changing nothing.
TEST(ArchiveDeathTest, KeepOnlyWhereNoRowIsElsewhere) {
  const struct {
    const char* name;
    const char* deleted;       // by the application, after the run was killed
    const char* before;        // of the run that settles it (with --delete)
    const char* then;          // by the application before the resolve
    const char* advice;        // in the run's UNSETTLED line
    const char* refusal;       // "": kept
    size_t rows_after;         // what queries read after the resolve
  } cases[] = {
      {"nowhere else", "DELETE FROM events WHERE ts < 5", "5", "SELECT 1",
       "once you know, run: db_cold_tier resolve --out ",
       "", 4},
      {"in the table", "DELETE FROM events WHERE ts IN (2, 3)", "1", "SELECT 1",
       "--keep is refused, as 2 of its rows are in events and would be read twice",
       "2 of its 4 rows are already elsewhere as whole rows (events has no primary or unique key): 2 in the table events; keeping it "
       "would read them twice",
       0},
      {"in an archive", "DELETE FROM events WHERE ts IN (2, 3)", "5", "SELECT 1",
       "--keep is refused, as 2 of its rows are in events and would be read twice",
       "2 of its 4 rows are already elsewhere as whole rows (events has no primary or unique key): 2 in the archive events__", 2},
      {"in both", "DELETE FROM events WHERE ts IN (2, 3)", "5", "INSERT INTO events VALUES (103, 3, 'm3')",
       "--keep is refused, as 2 of its rows are in events and would be read twice",
       "3 of its 4 rows are already elsewhere as whole rows (events has no primary or unique key): 1 in the table events, 2 in the "
       "archive events__", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source s;
    ArchiveOptions quiet;
    quiet.log = [](const std::string&) {};
    // A run killed after its intent line: nothing can tell whether its
    // DELETE committed, so its container waits aside for a person.
    EXPECT_EXIT(
        {
          auto inner = open_sqlite(s.db);
          ArchiveOptions stop = quiet;
          stop.delete_rows = true;
          stop.stop_at = "intent";
          archive(*inner, "events", "ts", db_text("5"), s.out, stop);
        },
        ::testing::ExitedWithCode(137), "stopped at intent");
    const std::string name =
        json_loads(ledger_lines(read_file(s.out + "/" + LEDGER_NAME)).back())["qv5"].get<std::string>();
    auto conn = open_sqlite(s.db);
    sqlite_exec(s.db, {c.deleted});
    std::vector<std::string> log;
    ArchiveOptions o = logging_to(log);
    o.delete_rows = true;
    archive(*conn, "events", "ts", db_text(c.before), s.out, o);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].rfind("  UNSETTLED " + name, 0), 0u) << log[0];
    EXPECT_NE(log[0].find(c.advice), std::string::npos) << log[0];
    sqlite_exec(s.db, {c.then});

    EXPECT_THROW(resolve_unsettled(s.out, "events", name, true, quiet.log), ValueError);
    const std::string ledger = read_file(s.out + "/" + LEDGER_NAME);
    const std::vector<std::string> files = s.archive_files();
    std::string refusal;
    try {
      resolve_unsettled(s.out, "events", name, true, quiet.log, conn.get());
    } catch (const ValueError& e) {
      refusal = e.what();
    }
    if (*c.refusal) {
      EXPECT_NE(refusal.find(name + " not kept: " + c.refusal), std::string::npos) << refusal;
      EXPECT_EQ(test::archive_lines(read_file(s.out + "/" + LEDGER_NAME)), test::archive_lines(ledger));
      EXPECT_EQ(s.archive_files(), files);
      EXPECT_EQ(unsettled_records(s.out, "events").size(), 1u);
      resolve_unsettled(s.out, "events", name, false, quiet.log);
    } else {
      EXPECT_EQ(refusal, "");
    }
    EXPECT_EQ(unsettled_records(s.out, "events").size(), 0u);
    EXPECT_EQ(query(s.out, "events", {}, {"ts"}, 100).rows.size(), c.rows_after);
    conn->close();
  }
}

}  // namespace
}  // namespace qv5::db_cold_tier
