// The built db_cold_tier program: status lines, query output, exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/db_cold_tier/fixtures.hpp"

namespace qv5::db_cold_tier {
namespace {

const std::string PROGRAM = std::string(QV5_BIN_DIR) + "/db_cold_tier";

std::string ledger_line(const std::string& table, const std::string& low, const std::string& high, const std::string& rows,
                        const std::string& action = "archived") {
  return "{\"table\": \"" + table + "\", \"watermark\": \"ts\", \"action\": \"" + action + "\", \"rows\": " + rows +
         ", \"wm_low\": " + low + ", \"wm_high\": " + high + ", \"ratio\": 12.5, \"qv5\": \"f.qv5\", \"chain\": \"c\"}\n";
}

TEST(Program, StatusLines) {
  qv5::test::TempDir dir;
  write_file(dir.path(".db_cold_tier_ledger.jsonl"),
             ledger_line("a_table_name_of_25_chars_", "1", "9", "1234567") +
                 ledger_line("\\u00e9v\\u00e9nements", "\"2024-01-01 00:00:00\"", "\"2024-01-02\"", "1234") +
                 ledger_line("skipped", "1", "2", "3", "noop") + ledger_line("t", "0.5", "1e+16", "7"));
  const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, {"status", "--out", dir.dir()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "a_table_name_of_25_chars_ [1..9]  1,234,567 rows  12.5x  f.qv5\n"
            "\xc3\xa9v\xc3\xa9nements           [2024-01-01 00:00:00..2024-01-02]     1,234 rows  12.5x  f.qv5\n"
            "t                    [0.5..1e+16]         7 rows  12.5x  f.qv5\n");
}

TEST(Program, StatusFailures) {
  const struct {
    const char* name;
    std::string ledger;
    const char* out;
  } cases[] = {
      {"a blank line after a record", ledger_line("t", "1", "2", "3") + "\n" + ledger_line("u", "1", "2", "3"),
       "t                    [1..2]         3 rows  12.5x  f.qv5\n"},
      {"a line that is not JSON", "nope\n", ""},
      {"a record without rows", "{\"action\": \"archived\", \"table\": \"t\"}\n", ""},
  };
  for (const auto& c : cases) {
    qv5::test::TempDir dir;
    write_file(dir.path(".db_cold_tier_ledger.jsonl"), c.ledger);
    const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, {"status", "--out", dir.dir()});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  qv5::test::TempDir empty;
  write_file(empty.path(".db_cold_tier_ledger.jsonl"), ledger_line("t", "1", "2", "3", "noop"));
  const qv5::test::ProgramResult quiet = qv5::test::run_program(PROGRAM, {"status", "--out", empty.dir()});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
}

TEST(Program, Transcripts) {
  qv5::test::TempDir dir;
  const std::string db = dir.path("s.db");
  test::sqlite_exec(db, {"CREATE TABLE t(ts INTEGER, v TEXT)", "INSERT INTO t VALUES (1, 'a'), (2, 'b\nc'), (3, 'd')"});
  const std::string arc = dir.path("arc");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;  // exact, or nullptr
    const char* err;  // contained
  } cases[] = {
      {"status without a ledger", {"status", "--out", dir.path("nowhere")}, 0, "no archives yet\n", ""},
      {"query without archives", {"query", "--out", arc, "--table", "t"}, 0, "\n", "-- 0 rows from 0 archive(s)\n"},
      {"no command", {}, 2, "", "usage: db-cold-tier"},
      {"unknown command", {"vacuum"}, 2, "", "usage: db-cold-tier"},
      {"archive without --before", {"archive", "--dsn", db, "--table", "t", "--watermark", "ts", "--out", arc}, 2, "",
       "--before"},
      {"--limit not a number", {"query", "--out", arc, "--table", "t", "--limit", "x"}, 2, "", "--limit"},
      {"help", {"archive", "--help"}, 0, nullptr, ""},
      {"a table name with a slash",
       {"archive", "--dsn", db, "--table", "../t", "--watermark", "ts", "--before", "9", "--out", arc}, 1, "",
       "ValueError: table name cannot be used in a file name: '../t'\n"},
      {"batch 0", {"archive", "--dsn", db, "--table", "t", "--watermark", "ts", "--before", "9", "--out", arc, "--batch", "0"},
       1, "", "ValueError: batch must be at least 1\n"},
      {"a DSN with a bad port", {"archive", "--dsn", "mysql://u:hunter2@h:x/d", "--table", "t", "--watermark", "ts",
                                 "--before", "9", "--out", arc}, 1, "", "ValueError: invalid port in DSN\n"},
      {"archive", {"archive", "--dsn", db, "--table", "t", "--watermark", "ts", "--before", "9", "--out", arc}, 0, nullptr,
       ""},
      {"query a bound that is no integer", {"query", "--out", arc, "--table", "t", "--where", "ts=1.5.."}, 1, "",
       "ValueError"},
      {"query a column the archive lacks", {"query", "--out", arc, "--table", "t", "--select", "ts, v"}, 1, "", "KeyError: ' v'"},
      // A value holding a line break is one row like any other.
      {"query", {"query", "--out", arc, "--table", "t", "--where", "ts=2..", "--select", "v,ts"}, 0,
       "v,ts\n\"b\nc\",2\nd,3\n", "-- 2 rows from 1 archive(s)\n"},
      // A limit that cuts the answer is named in the summary.
      {"query cut by --limit", {"query", "--out", arc, "--table", "t", "--select", "ts", "--limit", "2"}, 0,
       "ts\n1\n2\n", "-- 2 of 3 rows from 1 archive(s) (cut by --limit 2)\n"},
      {"query help", {"query", "--help"}, 0, nullptr, ""},
  };
  for (const auto& c : cases) {
    const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << c.name;
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << c.name;
  }
  EXPECT_EQ(qv5::test::TempDir::entries_of(arc).size(), 3u) << "container, sidecar, ledger";
  const qv5::test::ProgramResult help = qv5::test::run_program(PROGRAM, {"archive", "--help"});
  EXPECT_NE(help.out.find("postgresql://\u2026 | mysql://\u2026 | <sqlite path>"), std::string::npos) << help.out;
  const qv5::test::ProgramResult query_help = qv5::test::run_program(PROGRAM, {"query", "--help"});
  EXPECT_NE(query_help.out.find("(default 50)"), std::string::npos) << query_help.out;
  const qv5::test::ProgramResult resolve_help = qv5::test::run_program(PROGRAM, {"resolve", "--help"});
  EXPECT_NE(resolve_help.out.find("--dsn"), std::string::npos) << resolve_help.out;
}

TEST(Program, DsnFailuresCreateNothingButTheSqliteFile) {
  qv5::test::TempDir dir;
  // A program copied away from its library directory finds no plug-in.
  const std::string lone = dir.path("bin/db_cold_tier");
  std::filesystem::create_directories(dir.path("bin"));
  std::filesystem::copy_file(PROGRAM, lone);
  std::filesystem::permissions(lone, std::filesystem::perms::owner_all);
  const struct {
    const char* name;
    std::string exe, dsn;
    const char* err;
  } cases[] = {
      {"unreachable server", PROGRAM, "postgresql://nobody@127.0.0.1:1/db", "DatabaseError: "},
      {"refused MySQL", PROGRAM, "mysql://nobody:pw@127.0.0.1:1/db", "DatabaseError: "},
      {"missing PostgreSQL plug-in", lone, "postgresql://nobody@127.0.0.1:1/db", "ImportError: "},
      {"missing MySQL plug-in", lone, "mysql://nobody@127.0.0.1:1/db", "ImportError: "},
      {"SQLite file without the table", PROGRAM, dir.path("new.db"), "DatabaseError: no such table: t"},
      {"a malformed password", PROGRAM, "postgresql://u:hunter2%zz@127.0.0.1:1/db", "DatabaseError: "},
  };
  for (const auto& c : cases) {
    const qv5::test::ProgramResult r = qv5::test::run_program(
        c.exe, {"archive", "--dsn", c.dsn, "--table", "t", "--watermark", "ts", "--before", "9", "--out", dir.path("arc")});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << c.name << "\n" << r.err;
  }
  EXPECT_TRUE(path_exists(dir.path("new.db")));
  EXPECT_EQ(qv5::test::TempDir::entries_of(dir.path("arc")), std::vector<std::string>{});
}

// A run killed at each step, then one that finishes: every row exactly once,
// in the table or in an archive.
TEST(Program, KillAtEachStepThenRerun) {
  for (const test::KillCase& c : test::kill_cases()) {
    qv5::test::TempDir dir;
    const std::string db = dir.path("s.db");
    test::sqlite_exec(db, test::KILL_TABLE_SQL);
    test::check_kill_case(
        PROGRAM, c, db, [&] { return test::sqlite_rows(db, "SELECT id FROM events ORDER BY id"); },
        [&](const std::string& sql) { test::sqlite_exec(db, {sql}); }, false);
  }
}

TEST(Program, PrimaryKeyDecidesWhatADeadRunLeft) {
  qv5::test::TempDir dir;
  const std::string db = dir.path("s.db");
  test::check_primary_key_decides(
      PROGRAM, db, [&](const std::string& sql) { test::sqlite_exec(db, {sql}); },
      [&] { return test::sqlite_rows(db, "SELECT id, ts, msg FROM keyed ORDER BY id"); });
}

}  // namespace
}  // namespace qv5::db_cold_tier
