// The built db_cold_tier program: status lines, query output, exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/record_chain.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/db_cold_tier/fixtures.hpp"

namespace qv5::db_cold_tier {
namespace {

const std::string PROGRAM = std::string(QV5_BIN_DIR) + "/db_cold_tier";

Json ledger_record(const std::string& table, const std::string& low, const std::string& high, const std::string& rows,
                   const std::string& action = "archived") {
  return json_loads("{\"table\": \"" + table + "\", \"watermark\": \"ts\", \"action\": \"" + action +
                    "\", \"rows\": " + rows + ", \"wm_low\": " + low + ", \"wm_high\": " + high +
                    ", \"ratio\": 12.5, \"qv5\": \"f.qv5\"}");
}

// The lines of a ledger holding `records`, each chained to the one before,
// as the runs write them.
std::vector<std::string> chained_lines(const std::vector<Json>& records) {
  std::vector<std::string> lines;
  std::string chain;
  for (const Json& rec : records) {
    chain = record_chain(chain, rec);
    lines.push_back(chained_line(rec, chain));
  }
  return lines;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

TEST(Program, StatusLines) {
  qv5::test::TempDir dir;
  write_file(dir.path(".db_cold_tier_ledger.jsonl"),
             joined_lines(chained_lines(
                 {ledger_record("a_table_name_of_25_chars_", "1", "9", "1234567"),
                  ledger_record("\\u00e9v\\u00e9nements", "\"2024-01-01 00:00:00\"", "\"2024-01-02\"", "1234"),
                  ledger_record("skipped", "1", "2", "3", "noop"), ledger_record("t", "0.5", "1e+16", "7")})));
  const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, {"status", "--out", dir.dir()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "a_table_name_of_25_chars_ [1..9]  1,234,567 rows  12.5x  f.qv5\n"
            "\xc3\xa9v\xc3\xa9nements           [2024-01-01 00:00:00..2024-01-02]     1,234 rows  12.5x  f.qv5\n"
            "t                    [0.5..1e+16]         7 rows  12.5x  f.qv5\n");
}

TEST(Program, StatusFailures) {
  const std::vector<std::string> two =
      chained_lines({ledger_record("t", "1", "2", "3"), ledger_record("u", "1", "2", "3")});
  const struct {
    const char* name;
    std::string ledger;
    const char* out;
  } cases[] = {
      {"a blank line after a record", two[0] + "\n" + two[1],
       "t                    [1..2]         3 rows  12.5x  f.qv5\n"},
      {"a line that is not JSON", "nope\n", ""},
      {"a record without rows",
       joined_lines(chained_lines({json_loads("{\"action\": \"archived\", \"table\": \"t\"}")})), ""},
  };
  for (const auto& c : cases) {
    qv5::test::TempDir dir;
    write_file(dir.path(".db_cold_tier_ledger.jsonl"), c.ledger);
    const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, {"status", "--out", dir.dir()});
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  qv5::test::TempDir empty;
  write_file(empty.path(".db_cold_tier_ledger.jsonl"),
             joined_lines(chained_lines({ledger_record("t", "1", "2", "3", "noop")})));
  const qv5::test::ProgramResult quiet = qv5::test::run_program(PROGRAM, {"status", "--out", empty.dir()});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
}

// A ledger name that holds no file is refused at once, never read as an
// empty ledger nor waited on: a FIFO (whose open would wait for a writer)
// and a folder. `timeout` ends a run that waits, so a wait fails the row.
TEST(Program, ALedgerNameThatHoldsNoFileIsRefused) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* err;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, ": not a regular file\n"},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }, ": is a folder\n"},
      // Another file's second name, linked there by a writer of the folder.
      {"a hard link to another file",
       [](const std::string& p) {
         write_file(p + ".theirs", "");
         ASSERT_EQ(::link((p + ".theirs").c_str(), p.c_str()), 0);
       },
       " is a hard link (the file has 2 names), which is not read as a ledger; it is left as it is\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv5::test::TempDir dir;
    const std::string ledger = dir.path(".db_cold_tier_ledger.jsonl");
    c.make(ledger);
    const qv5::test::ProgramResult r =
        qv5::test::run_program("/usr/bin/timeout", {"120", PROGRAM, "status", "--out", dir.dir()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + ledger + c.err);
  }
}

// A table t of 29 rows (ts 1..29) in the SQLite file `db`, archived to
// `arc` by two deleting runs, ts 1..14 and then 15..29; `archive(before)`
// runs one more.
struct TwoDeletingRuns {
  std::string db, arc;
  TwoDeletingRuns(std::string db_, std::string arc_) : db(std::move(db_)), arc(std::move(arc_)) {
    test::sqlite_exec(db, {"CREATE TABLE t(ts INTEGER, v TEXT)",
                           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 29) INSERT INTO t "
                           "SELECT x, 'v' || x FROM c"});
    EXPECT_EQ(archive("15").status, 0);
    EXPECT_EQ(archive("100").status, 0);
  }
  qv5::test::ProgramResult archive(const char* before) const {
    return qv5::test::run_program(PROGRAM, {"archive", "--dsn", db, "--table", "t", "--watermark", "ts", "--before",
                                            before, "--out", arc, "--delete"});
  }
};

// Runs `command` as the user `uid` (group `uid`, no other group).
qv5::test::ProgramResult run_as(uid_t uid, const std::vector<std::string>& command) {
  std::vector<std::string> args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                                   "--"};
  args.insert(args.end(), command.begin(), command.end());
  return qv5::test::run_program("/usr/bin/setpriv", args);
}

// A run as root in another user's archive folder leaves the ledger to that
// user (owner, group, and 0600 for a new one: it names what was archived
// of their table), so their own next run appends to it and another user
// reads nothing of it.
TEST(Program, ARunAsRootLeavesTheLedgerToTheFolderOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder is made and given by root";
  const qv5::test::TempDir t;
  ::chmod(t.dir().c_str(), 0755);
  const std::string home = t.path("home"), db = home + "/t.db", arc = home + "/arc";
  std::filesystem::create_directories(arc);
  test::sqlite_exec(db, {"CREATE TABLE t(ts INTEGER, v TEXT)",
                         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 29) INSERT INTO t "
                         "SELECT x, 'v' || x FROM c"});
  for (const std::string& p : {home, arc, db}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(arc.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
  if (run_as(65534, {"/usr/bin/test", "-x", PROGRAM}).status != 0)
    GTEST_SKIP() << "the build's folders cannot be searched by another user";
  const auto archive = [&](const char* before) -> std::vector<std::string> {
    return {PROGRAM, "archive", "--dsn", db, "--table", "t", "--watermark", "ts", "--before", before, "--out", arc,
            "--delete"};
  };
  const std::vector<std::string> by_root = archive("15");
  const qv5::test::ProgramResult r =
      qv5::test::run_program(by_root.front(), std::vector<std::string>(by_root.begin() + 1, by_root.end()));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string ledger = arc + "/" + LEDGER;
  struct stat st {};
  ASSERT_EQ(::lstat(ledger.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Widened since (an earlier version, a restore, a copy under umask 0):
  // the next run narrows it to the database file's bits again, as it holds
  // the digests and watermarks of its rows.
  ASSERT_EQ(::chmod(ledger.c_str(), 0666), 0);
  const std::vector<std::string> again = archive("20");
  const qv5::test::ProgramResult second =
      qv5::test::run_program(again.front(), std::vector<std::string>(again.begin() + 1, again.end()));
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  ASSERT_EQ(::lstat(ledger.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 65534u);
  const qv5::test::ProgramResult owner = run_as(65534, archive("100"));
  EXPECT_EQ(owner.status, 0) << owner.out << owner.err;
  EXPECT_EQ(test::sqlite_rows(db, "SELECT count(*) FROM t"), (std::vector<std::string>{"0"}));
  ASSERT_EQ(::lstat(ledger.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A run as root in another user's folder writes what holds their rows as
// theirs: the archive, its sidecar, and the work folder with what a killed
// run leaves in it take the folder owner's owner and group, and bits no
// wider than the database file's (0600 here, in a folder anyone may read).
// The owner's own next run then settles what a killed root run left. The
// folders a root run makes there (the archive folder named by --out, and
// the one unsettled containers wait in) are the owner's too.
TEST(Program, ARunAsRootLeavesItsFilesToTheFolderOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder is made and given by root";
  const qv5::test::TempDir t;
  ::chmod(t.dir().c_str(), 0755);
  // The archive folder and the one above it are missing: the run makes them.
  const std::string home = t.path("home"), db = home + "/t.db", arc = home + "/arcs/arc";
  std::filesystem::create_directories(home);
  test::sqlite_exec(db, {"CREATE TABLE t(ts INTEGER, v TEXT)",
                         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 29) INSERT INTO t "
                         "SELECT x, 'v' || x FROM c"});
  for (const std::string& p : {home, db}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
  if (run_as(65534, {"/usr/bin/test", "-x", PROGRAM}).status != 0)
    GTEST_SKIP() << "the build's folders cannot be searched by another user";
  const auto args = [&](const char* before) -> std::vector<std::string> {
    return {"archive", "--dsn", db, "--table", "t", "--watermark", "ts", "--before", before, "--out", arc, "--delete"};
  };
  const auto owned_by_the_owner = [](const std::string& path, mode_t at_most) {
    SCOPED_TRACE(path);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777 & ~at_most, 0u) << std::oct << (st.st_mode & 07777);
  };
  const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, args("10"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  owned_by_the_owner(home + "/arcs", 0777);
  owned_by_the_owner(arc, 0777);
  size_t archives = 0;
  for (const std::string& name : qv5::test::TempDir::entries_of(arc))
    if (name.ends_with(".qv5") || name.ends_with(".schema.json")) {
      owned_by_the_owner(arc + "/" + name, 0600);
      ++archives;
    }
  EXPECT_EQ(archives, 2u);

  // Killed once its export is written: the work folder and all in it are
  // the owner's, and the owner's run settles them and archives the range.
  const qv5::test::ProgramResult killed =
      qv5::test::run_program(PROGRAM, args("20"), "", {"QV5_DB_COLD_TIER_STOP_AT=exported"});
  ASSERT_EQ(killed.status, 137) << killed.out << killed.err;
  const std::string work = arc + "/.db_cold_tier_work";
  owned_by_the_owner(work, 0700);
  for (const std::string& name : qv5::test::TempDir::entries_of(work)) owned_by_the_owner(work + "/" + name, 0600);
  std::vector<std::string> by_owner{PROGRAM};
  for (const std::string& a : args("20")) by_owner.push_back(a);
  const qv5::test::ProgramResult owner = run_as(65534, by_owner);
  EXPECT_EQ(owner.status, 0) << owner.out << owner.err;
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_EQ(test::sqlite_rows(db, "SELECT count(*) FROM t"), (std::vector<std::string>{"10"}));

  // Killed before its DELETE commits, and the application deletes a row of
  // its range meanwhile: the next root run sets the container aside, in a
  // folder it makes for the owner.
  const qv5::test::ProgramResult before_commit =
      qv5::test::run_program(PROGRAM, args("25"), "", {"QV5_DB_COLD_TIER_STOP_AT=intent"});
  ASSERT_EQ(before_commit.status, 137) << before_commit.out << before_commit.err;
  test::sqlite_exec(db, {"DELETE FROM t WHERE ts = 22"});
  const qv5::test::ProgramResult aside = qv5::test::run_program(PROGRAM, args("25"));
  EXPECT_NE(aside.out.find("  UNSETTLED t__"), std::string::npos) << aside.out << aside.err;
  const std::string unsettled = arc + "/.db_cold_tier_unsettled";
  owned_by_the_owner(unsettled, 0777);
  for (const std::string& name : qv5::test::TempDir::entries_of(unsettled))
    owned_by_the_owner(unsettled + "/" + name, 0600);
}

// A work folder that no run made is no run's, even where the directory's
// ledger shows earlier runs that all ended, and whatever mark stands in
// it (a mark is a file anyone who writes the folder can make; only one
// holding the token of the ledger's last run, in the folder that run
// made, is a run's): a user's file there, named like an export, stays as
// it is and is named (status 2), the table keeping its rows.
TEST(Program, AUserFileInAWorkFolderNoRunMadeIsLeftAfterClosedRuns) {
  const struct {
    const char* what;
    std::optional<std::string> mark;  // what the mark holds, if there is one
    const char* said;
  } rows[] = {
      {"no mark", std::nullopt,
       ": is in a folder at the name of the runs' work folder that holds no run's mark, so nothing shows that a run "
       "made it"},
      // The ledger's last work line names the closed run's folder: this one
      // is another, or (its number given again) holds another token.
      {"an empty mark", "", ", so nothing shows that a run made it"},
      {"a mark holding a made-up token", "00112233445566778899aabbccddeeff", ", so nothing shows that a run made it"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const qv5::test::TempDir t;
    const std::string db = t.path("ev.db"), arc = t.path("arc"), work = arc + "/.db_cold_tier_work";
    test::sqlite_exec(db, {"CREATE TABLE events(id INTEGER PRIMARY KEY, ts INTEGER, v TEXT)",
                           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 29) INSERT "
                           "INTO events SELECT x, x, 'v' || x FROM c"});
    const auto archive = [&](const char* before) {
      return qv5::test::run_program(PROGRAM, {"archive", "--dsn", db, "--table", "events", "--watermark", "ts",
                                              "--before", before, "--out", arc, "--delete"});
    };
    const qv5::test::ProgramResult first = archive("10");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    std::filesystem::create_directories(work);
    if (row.mark) write_file(work + "/.made-by-db_cold_tier", *row.mark);
    const std::string precious = work + "/events__0123456789ab.csv";
    write_file(precious, "precious\n");
    const std::string ledger = read_file(arc + "/.db_cold_tier_ledger.jsonl");
    const qv5::test::ProgramResult next = archive("20");
    EXPECT_EQ(next.status, 2) << next.out << next.err;
    const size_t named = next.err.find(precious + ": is in a folder at the name of the runs' work folder");
    EXPECT_NE(named, std::string::npos) << next.err;
    EXPECT_EQ(next.err.substr(named, next.err.find(';', named) - named).ends_with(row.said), true) << next.err;
    EXPECT_EQ(read_file(precious), "precious\n");
    if (row.mark) {
      EXPECT_EQ(read_file(work + "/.made-by-db_cold_tier"), *row.mark);
    }
    EXPECT_EQ(read_file(arc + "/.db_cold_tier_ledger.jsonl"), ledger);
    EXPECT_EQ(test::sqlite_rows(db, "SELECT count(*) FROM events"), (std::vector<std::string>{"20"}));
  }
}

// Every step of a run in its work folder, in order: the folder made (its
// owner not yet given), the ledger's line naming it, then for each file
// its mark line (not yet named), the file named and empty, and written.
const std::vector<std::string> WORK_STEPS{
    "work-folder",    "work-line",      "export-recorded", "export-made", "exported",
    "container-recorded", "container-made", "compressed",  "check-recorded", "check-made",
    "verified"};

// The table events (ts 1..29) in `db`, and the deleting run below ts 20
// into `arc`, as the run's own command line.
std::vector<std::string> twenty_nine_rows(const std::string& db, const std::string& arc) {
  test::sqlite_exec(db, {"CREATE TABLE events(id INTEGER PRIMARY KEY, ts INTEGER, v TEXT)",
                         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 29) INSERT "
                         "INTO events SELECT x, x, 'v' || x FROM c"});
  return {"archive", "--dsn", db, "--table", "events", "--watermark", "ts", "--before", "20", "--out", arc,
          "--delete"};
}

// A run killed at any step of its work folder, and a user's own files put
// in that folder afterwards: named like this table's export, check file
// and container, like another table's export, or nothing like a run's, and
// one put in place of the dead run's export. Only what the dead run
// recorded making there, as it made it, is its: the next run names each
// of the user's files (status 2) and leaves them and everything else as
// they are; once they are moved away, the run after settles the folder and
// archives the range.
TEST(Program, OnlyWhatADeadRunMadeInItsWorkFolderIsItsToRemove) {
  for (const std::string& step : WORK_STEPS) {
    SCOPED_TRACE(step);
    const qv5::test::TempDir t;
    const std::string db = t.path("ev.db"), arc = t.path("arc"), work = arc + "/.db_cold_tier_work";
    const std::vector<std::string> args = twenty_nine_rows(db, arc);
    const qv5::test::ProgramResult killed =
        qv5::test::run_program(PROGRAM, args, "", {"QV5_DB_COLD_TIER_STOP_AT=" + step});
    ASSERT_EQ(killed.status, 137) << killed.out << killed.err;
    std::vector<std::string> mine{"events__000000000000.csv", "events__000000000000.chk", "events__000000000000.qv5",
                                  "other__0123456789ab.csv", "notes.txt"};
    // The dead run's export, replaced by a user's file of that name.
    for (const std::string& name : qv5::test::TempDir::entries_of(work))
      if (name.ends_with(".csv")) {
        std::filesystem::remove(work + "/" + name);
        mine.push_back(name);
      }
    for (const std::string& name : mine) write_file(work + "/" + name, "my own data\n");
    std::map<std::string, std::string> before;
    for (const std::string& name : qv5::test::TempDir::entries_of(work)) before[name] = read_file(work + "/" + name);
    const std::string ledger_path = arc + "/.db_cold_tier_ledger.jsonl";
    const std::string ledger = path_exists(ledger_path) ? read_file(ledger_path) : "";

    const qv5::test::ProgramResult refused = qv5::test::run_program(PROGRAM, args);
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    for (const auto& [name, text] : before) {
      const bool users = std::find(mine.begin(), mine.end(), name) != mine.end();
      EXPECT_EQ(refused.err.find(work + "/" + name + ": ") != std::string::npos, users) << name << "\n" << refused.err;
    }
    EXPECT_NE(refused.err.find("; left as they are and nothing done (move them away once you know what they hold)"),
              std::string::npos)
        << refused.err;
    std::map<std::string, std::string> after;
    for (const std::string& name : qv5::test::TempDir::entries_of(work)) after[name] = read_file(work + "/" + name);
    EXPECT_EQ(after, before);
    EXPECT_EQ(path_exists(ledger_path) ? read_file(ledger_path) : "", ledger);
    EXPECT_EQ(test::sqlite_rows(db, "SELECT count(*) FROM events"), (std::vector<std::string>{"29"}));

    for (const std::string& name : mine) std::filesystem::remove(work + "/" + name);
    const qv5::test::ProgramResult settled = qv5::test::run_program(PROGRAM, args);
    EXPECT_EQ(settled.status, 0) << settled.out << settled.err;
    EXPECT_FALSE(std::filesystem::exists(work));
    EXPECT_EQ(test::sqlite_rows(db, "SELECT count(*) FROM events"), (std::vector<std::string>{"10"}));
    EXPECT_EQ(query(arc, "events", {}, {}, 100).rows.size(), 19u);
  }
}

// What a refusal says of a dead run's work folder is what the run knows,
// whatever happened to the folder since: a user's file or files beside
// what the run made, a line a user added to its mark, a mark copied from
// another archive folder's run or edited, the folder copied, a ledger that
// names no work folder or no ledger at all, the mark replaced by a link or
// a folder or given to another user. Nothing can show who wrote a mark or a line, so no
// sentence says a run made, or did not make, what it names. One sentence
// per world, its ending in the number of things it names; everything stays
// as it was (status 2), the table keeping its rows.
TEST(Program, WhatARefusalSaysOfAWorkFolderIsWhatTheRunKnows) {
  const std::string mark_name = ".made-by-db_cold_tier";
  const std::string mine = "notes.txt", also_mine = "other.txt";
  const std::string one = "; left as it is and nothing done (move it away once you know what it holds)";
  const std::string many = "; left as they are and nothing done (move them away once you know what they hold)";
  const std::string unbound_token =
      ": is in a folder at the name of the runs' work folder, whose mark does not hold the token the ledger's last "
      "run recorded for this folder (the mark may have been copied from another folder or edited), so nothing "
      "shows that a run made it";
  const std::string unbound_folder =
      ": is in a folder at the name of the runs' work folder that is not the one the ledger's last run recorded "
      "making (the folder or its mark may have been copied), so nothing shows that a run made it";
  const std::string unbound_ledger =
      ": is in a folder at the name of the runs' work folder, whose mark no line of the folder's ledger names, so "
      "nothing shows that a run made it";
  const std::string no_ledger =
      ": is in a folder at the name of the runs' work folder, in an archive folder that has no ledger "
      "(.db_cold_tier_ledger.jsonl), so nothing shows that a run made it";
  const auto mark_not_a_runs = [](const std::string& what) {
    return ": is in a folder at the name of the runs' work folder, whose mark " + what +
           ", so nothing shows that a run made it";
  };
  // A world: what is done to the folder a run killed after its export
  // left (`work`, in `arc`; `elsewhere` is another archive folder with a
  // run killed at the same step), and the sentence the next run refuses
  // with, given the folder's path and the export's name.
  struct World {
    const char* name;
    std::function<void(const std::string& arc, const std::string& work, const std::string& elsewhere)> change;
    std::function<std::string(const std::string& work, const std::string& export_name)> said;
  };
  std::vector<World> worlds = {
      {"one file of a user's",
       [&](const std::string&, const std::string& work, const std::string&) {
         write_file(work + "/" + mine, "mine\n");
       },
       [&](const std::string& work, const std::string&) {
         return work + "/" + mine + ": is in the runs' work folder, and its mark records no file at that name" + one;
       }},
      {"several files of a user's",
       [&](const std::string&, const std::string& work, const std::string&) {
         write_file(work + "/" + mine, "mine\n");
         write_file(work + "/" + also_mine, "mine too\n");
       },
       [&](const std::string& work, const std::string&) {
         return work + "/" + mine + ": is in the runs' work folder, and its mark records no file at that name; " +
                work + "/" + also_mine + ": is in the runs' work folder, and its mark records no file at that name" +
                many;
       }},
      {"a line a user appended to the mark, naming their file with an identity",
       [&](const std::string&, const std::string& work, const std::string&) {
         write_file(work + "/" + mine, "mine\n");
         const std::string mark = work + "/" + mark_name;
         write_file(mark,
                    read_file(mark) + "{\"name\": \"" + mine + "\", \"dev\": 1, \"ino\": 1, \"btime_ns\": null}\n");
       },
       [&](const std::string& work, const std::string&) {
         return work + "/" + mine + ": is in the runs' work folder, and is not the file its mark records at that name" +
                one;
       }},
      {"a line a user appended to the mark, naming their file alone",
       [&](const std::string&, const std::string& work, const std::string&) {
         write_file(work + "/" + mine, "mine\n");
         const std::string mark = work + "/" + mark_name;
         write_file(mark, read_file(mark) + "{\"name\": \"" + mine + "\"}\n");
       },
       [&](const std::string& work, const std::string&) {
         return work + "/" + mine + ": is in the runs' work folder at a name its mark records without the identity "
                                    "of a file made there, so nothing shows that a run made it" + one;
       }},
      {"a mark copied from another archive folder's run",
       [&](const std::string&, const std::string& work, const std::string& elsewhere) {
         write_file(work + "/" + mark_name, read_file(elsewhere + "/.db_cold_tier_work/" + mark_name));
       },
       [&](const std::string& work, const std::string& export_name) {
         return work + "/" + mark_name + unbound_token + "; " + work + "/" + export_name + unbound_token + many;
       }},
      {"an edited mark",
       [&](const std::string&, const std::string& work, const std::string&) {
         std::string text = read_file(work + "/" + mark_name);
         text[0] = text[0] == '0' ? '1' : '0';
         write_file(work + "/" + mark_name, text);
       },
       [&](const std::string& work, const std::string& export_name) {
         return work + "/" + mark_name + unbound_token + "; " + work + "/" + export_name + unbound_token + many;
       }},
      // The run's folder stays aside, so the copy cannot be given its
      // number.
      {"the folder copied, its mark with it",
       [&](const std::string& arc, const std::string& work, const std::string&) {
         std::filesystem::rename(work, arc + "/aside");
         std::filesystem::copy(arc + "/aside", work);
       },
       [&](const std::string& work, const std::string& export_name) {
         return work + "/" + mark_name + unbound_folder + "; " + work + "/" + export_name + unbound_folder + many;
       }},
      {"a ledger that names no work folder",
       [&](const std::string& arc, const std::string&, const std::string&) {
         write_file(arc + "/.db_cold_tier_ledger.jsonl", "");
       },
       [&](const std::string& work, const std::string& export_name) {
         return work + "/" + mark_name + unbound_ledger + "; " + work + "/" + export_name + unbound_ledger + many;
       }},
      {"no ledger",
       [&](const std::string& arc, const std::string&, const std::string&) {
         std::filesystem::remove(arc + "/.db_cold_tier_ledger.jsonl");
       },
       [&](const std::string& work, const std::string& export_name) {
         return work + "/" + mark_name + no_ledger + "; " + work + "/" + export_name + no_ledger + many;
       }},
      {"the mark replaced by a link to a copy of it",
       [&](const std::string& arc, const std::string& work, const std::string&) {
         std::filesystem::rename(work + "/" + mark_name, arc + "/mark-copy");
         std::filesystem::create_symlink(arc + "/mark-copy", work + "/" + mark_name);
       },
       [&](const std::string& work, const std::string& export_name) {
         const std::string why = mark_not_a_runs("is a symbolic link, not a file a run makes");
         return work + "/" + mark_name + why + "; " + work + "/" + export_name + why + many;
       }},
      {"the mark replaced by a folder",
       [&](const std::string& arc, const std::string& work, const std::string&) {
         std::filesystem::rename(work + "/" + mark_name, arc + "/mark-copy");
         std::filesystem::create_directory(work + "/" + mark_name);
       },
       [&](const std::string& work, const std::string& export_name) {
         const std::string why = mark_not_a_runs("is no file, not one a run makes");
         return work + "/" + mark_name + why + "; " + work + "/" + export_name + why + many;
       }},
  };
  // Another user's mark, with the right token: only root can give it away.
  if (::geteuid() == 0)
    worlds.push_back({"the mark owned by another user",
                      [&](const std::string&, const std::string& work, const std::string&) {
                        ASSERT_EQ(::chown((work + "/" + mark_name).c_str(), 65534, 65534), 0);
                      },
                      [&](const std::string& work, const std::string& export_name) {
                        const std::string why =
                            mark_not_a_runs("is owned by neither this user nor the folder's owner");
                        return work + "/" + mark_name + why + "; " + work + "/" + export_name + why + many;
                      }});
  for (const World& world : worlds) {
    SCOPED_TRACE(world.name);
    const qv5::test::TempDir t;
    const std::string db = t.path("ev.db"), arc = t.path("arc"), work = arc + "/.db_cold_tier_work";
    const std::string other_db = t.path("other.db"), elsewhere = t.path("elsewhere");
    const std::vector<std::string> args = twenty_nine_rows(db, arc);
    for (const std::vector<std::string>& run : {args, twenty_nine_rows(other_db, elsewhere)}) {
      const qv5::test::ProgramResult killed =
          qv5::test::run_program(PROGRAM, run, "", {"QV5_DB_COLD_TIER_STOP_AT=exported"});
      ASSERT_EQ(killed.status, 137) << killed.out << killed.err;
    }
    std::string export_name;
    for (const std::string& name : qv5::test::TempDir::entries_of(work))
      if (name.ends_with(".csv")) export_name = name;
    ASSERT_FALSE(export_name.empty());
    world.change(arc, work, elsewhere);
    const auto contents = [&] {
      std::map<std::string, std::string> files;
      for (const auto& e : std::filesystem::recursive_directory_iterator(arc))
        if (e.is_regular_file()) files[e.path().string()] = read_file(e.path().string());
      return files;
    };
    const std::map<std::string, std::string> before = contents();

    const qv5::test::ProgramResult refused = qv5::test::run_program(PROGRAM, args);
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_EQ(refused.err, "error: " + world.said(work, export_name) + "\n");
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(test::sqlite_rows(db, "SELECT count(*) FROM events"), (std::vector<std::string>{"29"}));
  }
}

// A run as root in another user's folder, killed at any step of its work
// folder: every file there is the folder owner's from the moment it has a
// name, with no wider bits than the 0600 database file's while it is
// written (the folder 0700), and the owner's own next run settles it all
// and archives the range (it refused a root-owned partial file as one no
// run writes, until root ran again). A root run killed after making the
// folder and before giving it away leaves it root's and empty: the owner's
// run removes it.
TEST(Program, ARunAsRootKilledAtAnyStepIsSettledByTheFolderOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder is made and given by root";
  for (const std::string& step : WORK_STEPS) {
    SCOPED_TRACE(step);
    const qv5::test::TempDir t;
    ::chmod(t.dir().c_str(), 0755);
    const std::string home = t.path("home"), db = home + "/ev.db", arc = home + "/arc";
    const std::string work = arc + "/.db_cold_tier_work";
    std::filesystem::create_directories(arc);
    const std::vector<std::string> args = twenty_nine_rows(db, arc);
    for (const std::string& p : {home, arc, db}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(arc.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
    if (run_as(65534, {"/usr/bin/test", "-x", PROGRAM}).status != 0)
      GTEST_SKIP() << "the build's folders cannot be searched by another user";
    const qv5::test::ProgramResult killed =
        qv5::test::run_program(PROGRAM, args, "", {"QV5_DB_COLD_TIER_STOP_AT=" + step});
    ASSERT_EQ(killed.status, 137) << killed.out << killed.err;
    struct stat st {};
    ASSERT_EQ(::lstat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, step == "work-folder" ? 0u : 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const std::string& name : qv5::test::TempDir::entries_of(work)) {
      SCOPED_TRACE(name);
      ASSERT_EQ(::lstat((work + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    std::vector<std::string> by_owner{PROGRAM};
    by_owner.insert(by_owner.end(), args.begin(), args.end());
    const qv5::test::ProgramResult owner = run_as(65534, by_owner);
    EXPECT_EQ(owner.status, 0) << owner.out << owner.err;
    EXPECT_FALSE(std::filesystem::exists(work));
    EXPECT_EQ(test::sqlite_rows(db, "SELECT count(*) FROM events"), (std::vector<std::string>{"10"}));
    EXPECT_EQ(query(arc, "events", {}, {}, 100).rows.size(), 19u);
  }
}

// A ledger whose chain does not hold is refused on every road that reads
// it, naming the line, before anything is answered or asked: a bit flipped
// in a line would otherwise hide an archive from query and status (15 rows
// of 29), or move the cursor.
TEST(Program, LedgerThatDoesNotHoldIsRefusedOnEveryRoad) {
  // The ledger of two deleting runs: "work" (the work folder the run made),
  // "placing", "archiving", "archived" (ts 1..14), then the same for ts
  // 15..29.
  const auto line_of = [](const std::string& text, size_t n) {
    size_t at = 0;
    for (size_t i = 1; i < n; ++i) at = text.find('\n', at) + 1;
    return std::make_pair(at, text.find('\n', at) + 1);
  };
  // Flips the lowest bit of the character after `in_line` in line `n`.
  const auto flip = [&](size_t n, const std::string& in_line) {
    return [=](std::string text) {
      const auto [from, to] = line_of(text, n);
      const size_t at = text.find(in_line, from);
      EXPECT_LT(at, to) << in_line;
      text[at + in_line.size()] ^= 0x01;
      return text;
    };
  };
  const struct {
    const char* name;
    std::function<std::string(std::string)> damage;
    int line;
    const char* why;
  } cases[] = {
      {"a bit of the table's name flipped (t to u)", flip(4, "\"table\": \""), 4,
       "its chain is not the one its record and the line before give"},
      {"a bit of a watermark flipped (14 to 15)", flip(4, "\"wm_high\": 1"), 4,
       "its chain is not the one its record and the line before give"},
      {"a bit of the chain flipped", flip(4, "\"chain\": \""), 4,
       "its chain is not the one its record and the line before give"},
      {"the archived line of the first run removed",
       [&](std::string text) {
         const auto [from, to] = line_of(text, 4);
         return text.erase(from, to - from);
       },
       4, "its chain is not the one its record and the line before give"},
      {"a bit of a work line's token digest flipped", flip(5, "\"mark_sha256\": \""), 5,
       "its chain is not the one its record and the line before give"},
      {"the last line cut short",
       [](std::string text) { return text.substr(0, text.size() - 40); }, 8, "it is not JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv5::test::TempDir dir;
    const std::string db = dir.path("s.db"), arc = dir.path("arc");
    const TwoDeletingRuns runs(db, arc);
    const std::string path = arc + "/.db_cold_tier_ledger.jsonl";
    ASSERT_EQ(qv5::test::run_program(PROGRAM, {"query", "--out", arc, "--table", "t", "--limit", "0"}).err,
              "-- 0 of 29 rows from 2 archive(s) (cut by --limit 0)\n");
    const std::string damaged = c.damage(read_file(path));
    write_file(path, damaged);
    const std::string refusal = "error: " + path + " does not hold at line " + std::to_string(c.line) + ": " + c.why;
    test::sqlite_exec(db, {"INSERT INTO t VALUES (30, 'v30')"});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"query", "--out", arc, "--table", "t"},
          std::vector<std::string>{"query", "--out", arc, "--table", "t", "--where", "ts=1..14"},
          std::vector<std::string>{"status", "--out", arc},
          std::vector<std::string>{"archive", "--dsn", db, "--table", "t", "--watermark", "ts", "--before", "100",
                                   "--out", arc, "--delete"},
          std::vector<std::string>{"resolve", "--out", arc, "--table", "t", "--qv5", "t__000000000000.qv5",
                                   "--drop"}}) {
      const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, args);
      EXPECT_EQ(r.status, args[0] == "resolve" ? 1 : 2) << args[0] << "\n" << r.out << r.err;
      EXPECT_EQ(r.out, "") << args[0];
      EXPECT_EQ(r.err.rfind(refusal, 0), 0u) << args[0] << "\n" << r.err;
    }
    // Nothing changed: the ledger as damaged, the row above the cursor
    // still in the table.
    EXPECT_EQ(read_file(path), damaged);
    EXPECT_EQ(test::sqlite_rows(db, "SELECT ts FROM t"), std::vector<std::string>{"30"});
  }
}

// A ledger that still chains but no longer shows a container that stands
// beside it: cut at a line's end (the second run's lines lost, or only its
// "archived" line), or removed. The roads that answer from the ledger
// refuse, naming the container, rather than answer without its rows; the
// next archive run settles a run its lines name, and then every row is
// answered or noted, and refuses a container no line names.
TEST(Program, AContainerTheLedgerDoesNotShowIsRefusedByTheAnsweringRoads) {
  const auto first_lines = [](size_t n) {
    return [n](const std::string& path) {
      const std::string text = read_file(path);
      size_t at = 0;
      for (size_t i = 0; i < n; ++i) at = text.find('\n', at) + 1;
      write_file(path, text.substr(0, at));
    };
  };
  const struct {
    const char* name;
    std::function<void(const std::string& ledger)> damage;
    const char* says;  // after "error: ", "{ledger}", "{arc}", "{second}" and "{both}" filled in
    // What the next archive run says, refusing a container no line names
    // ("": it settles the run its lines name).
    const char* archive_says;
  } cases[] = {
      {"cut after the first run's lines", first_lines(4),
       "{ledger} does not hold: no line names {second} in {arc}, though a run names its container",
       "{arc}/{second}: stands at an archive's name of t, and no line of the folder's ledger names it"},
      {"cut before the second run's archived line", first_lines(7),
       "{ledger} ends the run of {second} at its \"archiving\" line, and no run is at work in {arc}", ""},
      {"removed", [](const std::string& ledger) { ::unlink(ledger.c_str()); },
       "{arc} has no ledger (.db_cold_tier_ledger.jsonl), yet {both} stand in it",
       "{arc}/{second}: stands at an archive's name of t, and the folder has no ledger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv5::test::TempDir dir;
    const std::string db = dir.path("s.db"), arc = dir.path("arc");
    const TwoDeletingRuns runs(db, arc);
    const std::string ledger = arc + "/.db_cold_tier_ledger.jsonl";
    const std::vector<std::string> names = archived_names(arc, "t");
    ASSERT_EQ(names.size(), 2u);
    // The second run's container is the one its own lines name last.
    const std::string text = read_file(ledger);
    const std::string second = text.rfind(names[0]) > text.rfind(names[1]) ? names[0] : names[1];
    c.damage(ledger);
    std::string says = c.says, archive_says = c.archive_says;
    for (std::string* text : {&says, &archive_says})
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"{ledger}", ledger}, {"{arc}", arc},
                                       {"{second}", second}, {"{both}", names[0] + ", " + names[1]}})
        for (size_t at; (at = text->find(key)) != std::string::npos;) text->replace(at, key.size(), value);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--out", arc},
                                                 std::vector<std::string>{"query", "--out", arc, "--table", "t"}}) {
      const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, args);
      EXPECT_EQ(r.status, 2) << args[0] << "\n" << r.out << r.err;
      EXPECT_EQ(r.out, "") << args[0];
      // Without a ledger the folder holds no table to query.
      const std::string want = args[0] == "query" && std::string(c.name) == "removed"
                                   ? "error: unknown table 't': " + arc + " holds no archives"
                                   : "error: " + says;
      EXPECT_EQ(r.err.rfind(want, 0), 0u) << args[0] << "\n" << r.err;
    }
    // A container no line names is no run's: the next run names it and
    // does nothing, every file staying as it is.
    if (!archive_says.empty()) {
      const std::vector<std::string> files = qv5::test::TempDir::entries_of(arc);
      const qv5::test::ProgramResult refused = runs.archive("100");
      EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
      EXPECT_NE(refused.err.find(archive_says), std::string::npos) << refused.err;
      EXPECT_EQ(qv5::test::TempDir::entries_of(arc), files);
      continue;
    }
    // The next run settles it; then every row is answered or noted.
    const qv5::test::ProgramResult settled = runs.archive("100");
    EXPECT_EQ(settled.status, 0) << settled.out << settled.err;
    const qv5::test::ProgramResult q =
        qv5::test::run_program(PROGRAM, {"query", "--out", arc, "--table", "t", "--limit", "0"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_TRUE(q.err.find("of 29 rows") != std::string::npos ||
                q.err.find("is unsettled and not read here") != std::string::npos)
        << q.err;
  }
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
      {"status without a ledger", {"status", "--out", dir.dir()}, 0, "no archives yet\n", ""},
      {"no command", {}, 2, "", "usage: db-cold-tier"},
      {"unknown command", {"vacuum"}, 2, "", "usage: db-cold-tier"},
      {"archive without --before", {"archive", "--dsn", db, "--table", "t", "--watermark", "ts", "--out", arc}, 2, "",
       "--before"},
      {"--limit not a number", {"query", "--out", arc, "--table", "t", "--limit", "x"}, 2, "", "--limit"},
      {"help", {"archive", "--help"}, 0, nullptr, ""},
      {"a table name with a slash",
       {"archive", "--dsn", db, "--table", "../t", "--watermark", "ts", "--before", "9", "--out", arc}, 2, "",
       "error: table name cannot be used in a file name: '../t'\n"},
      {"batch 0", {"archive", "--dsn", db, "--table", "t", "--watermark", "ts", "--before", "9", "--out", arc, "--batch", "0"},
       2, "", "db-cold-tier archive: error: argument --batch: must be at least 1, got 0\n"},
      {"a DSN with a bad port", {"archive", "--dsn", "mysql://u:hunter2@h:x/d", "--table", "t", "--watermark", "ts",
                                 "--before", "9", "--out", arc}, 2, "", "error: invalid port in DSN\n"},
      {"archive", {"archive", "--dsn", db, "--table", "t", "--watermark", "ts", "--before", "9", "--out", arc}, 0, nullptr,
       ""},
      {"query a bound with a fraction on whole numbers",
       {"query", "--out", arc, "--table", "t", "--where", "ts=1.5..", "--select", "ts"}, 0, "ts\n2\n3\n",
       "-- 2 rows from 1 archive(s)\n"},
      {"query a column no archive has", {"query", "--out", arc, "--table", "t", "--select", "ts, v"}, 2, "",
       "error: unknown column ' v'; the columns are 'ts', 'v'\n"},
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

// What a query or status cannot answer as asked is refused with a sentence
// and status 2, never answered as an empty table; a literal in --where reads
// as each archive's column type reads it (as DuckDB casts a string to that
// type), so a column whose type changed between runs answers every archive
// by its own.
TEST(Program, WhereLiteralsAndRefusals) {
  qv5::test::TempDir dir;
  const std::string db = dir.path("s.db"), arc = dir.path("arc");
  std::string rows;
  for (int i = 1; i <= 10; ++i)
    rows += std::string(i > 1 ? ", " : "") + "(" + std::to_string(i) + ", " + std::to_string(i * 10) + ", " +
            std::to_string(i * 1.5) + ", 'n" + (i < 10 ? "0" : "") + std::to_string(i) + "', " + std::to_string(i) + ", " +
            (i == 3 ? "NULL" : std::to_string(i * 10)) + ", " + (i == 1 ? "NULL" : i == 2 ? "'7'" : "'b'") + ")";
  // n: whole numbers and a NULL, which the archive stores as a column of
  // text; note: a NULL, then a number as text, then text.
  test::sqlite_exec(db, {"CREATE TABLE t(ts INTEGER, pid INTEGER, f REAL, name TEXT, v INTEGER, n INTEGER, note TEXT)",
                         "INSERT INTO t VALUES " + rows});
  const auto archive = [&](const char* before) {
    const qv5::test::ProgramResult r = qv5::test::run_program(
        PROGRAM, {"archive", "--dsn", db, "--table", "t", "--watermark", "ts", "--before", before, "--out", arc});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  archive("11");
  // Then v holds text.
  test::sqlite_exec(db, {"DROP TABLE t", "CREATE TABLE t(ts INTEGER, pid INTEGER, f REAL, name TEXT, v TEXT, n INTEGER)",
                         "INSERT INTO t VALUES (11, 110, 16.5, 'n11', 'x11', 110), (12, 120, 18.0, 'n12', 'x12', 120), "
                         "(13, 130, 19.5, 'n13', 'x13', 130), (14, 140, 21.0, 'n14', 'x14', 140)"});
  archive("100");

  const std::string nowhere = dir.path("nowhere");
  const auto whole = [](const char* literal, const char* kind = "bound") {
    return std::string("error: the ") + kind + " '" + literal +
           "' does not convert to a whole number, and column 'pid' holds whole numbers\n";
  };
  const struct {
    const char* name;
    std::vector<std::string> args;  // after "query --out ARC --table t" unless they start with a command
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"--where without '='", {"--where", "pid"}, 2, "",
       "error: --where 'pid' has no '=': give col=VALUE or col=LO..HI\n"},
      // Said by the parse, before anything is read.
      {"a missing --out", {"query", "--out", nowhere, "--table", "t"}, 2, "",
       "db-cold-tier query: error: argument --out: " + nowhere + ": no such file\n"},
      {"--out a file", {"query", "--out", db, "--table", "t"}, 2, "",
       "db-cold-tier query: error: argument --out: " + db + ": not a folder\n"},
      {"an unknown --table", {"query", "--out", arc, "--table", "nope"}, 2, "",
       "error: unknown table 'nope': the tables of " + arc + " are 't'\n"},
      {"status of a missing path", {"status", "--out", nowhere}, 2, "",
       "db-cold-tier status: error: argument --out: " + nowhere + ": no such file\n"},
      {"status of a file", {"status", "--out", db}, 2, "",
       "db-cold-tier status: error: argument --out: " + db + ": not a folder\n"},
      // Whole numbers: a fraction is compared exactly (as every query road
      // compares it), 1e1 and 0x1e are numbers, nan, inf and the empty text
      // are none.
      {"a fractional bound on whole numbers", {"--where", "pid=1.0..30"}, 0, "ts\n1\n2\n3\n",
       "-- 3 rows from 2 archive(s)\n"},
      {"fractional bounds", {"--where", "pid=15.5..25.5"}, 0, "ts\n2\n", "-- 1 rows from 2 archive(s)\n"},
      {"an exponent and hex digits", {"--where", "pid=1e1..0x1e"}, 0, "ts\n1\n2\n3\n",
       "-- 3 rows from 2 archive(s)\n"},
      {"nan on whole numbers", {"--where", "pid=nan.."}, 2, "", whole("nan")},
      {"inf on whole numbers", {"--where", "pid=..inf"}, 2, "", whole("inf")},
      {"-inf on whole numbers", {"--where", "pid=-inf..0"}, 2, "", whole("-inf")},
      {"a text beside a number", {"--where", "pid=a..100"}, 2, "", whole("a")},
      {"the empty text on whole numbers", {"--where", "pid="}, 2, "", whole("", "value")},
      // Whole numbers with a NULL among them read the same.
      {"a fraction on whole numbers with a NULL", {"--where", "n=..39.5"}, 0, "ts\n1\n2\n",
       "-- 2 rows from 2 archive(s)\n"},
      {"nan on whole numbers with a NULL", {"--where", "n=nan.."}, 2, "",
       "error: the bound 'nan' does not convert to a whole number, and column 'n' holds whole numbers\n"},
      {"a text on whole numbers with a NULL", {"--where", "n=a"}, 2, "",
       "error: the value 'a' does not convert to a whole number, and column 'n' holds whole numbers\n"},
      // Numbers with a fraction: decimal bounds; nan orders above every number.
      {"a REAL column", {"--where", "f=1.5..4.5"}, 0, "ts\n1\n2\n3\n", "-- 3 rows from 2 archive(s)\n"},
      {"a REAL column, an exponent", {"--where", "f=4.4..1e1"}, 0, "ts\n3\n4\n5\n6\n",
       "-- 4 rows from 2 archive(s)\n"},
      {"nan as the lower bound", {"--where", "f=nan.."}, 0, "ts\n", "-- 0 rows from 2 archive(s)\n"},
      {"hex digits on a REAL column", {"--where", "f=0x10.."}, 2, "",
       "error: the bound '0x10' does not convert to a number, and column 'f' holds numbers\n"},
      // Text compares as text.
      {"a text column", {"--where", "name=n02..n04"}, 0, "ts\n2\n3\n4\n", "-- 3 rows from 2 archive(s)\n"},
      {"a text column, text order", {"--where", "name=n1..n2"}, 0, "ts\n10\n11\n12\n13\n14\n",
       "-- 5 rows from 2 archive(s)\n"},
      // A number compares as a number on text too (a cell that is no number
      // matches nothing), as every command line and SQL read it; a text
      // beside a number on text is refused, as SQL refuses it.
      {"a number on text that starts with a NULL", {"--where", "note=7.0..7.0"}, 0, "ts\n2\n",
       "-- 1 rows from 2 archive(s)\n"},
      {"a range on text that starts with a NULL", {"--where", "note=7a..c"}, 0, "ts\n3\n4\n5\n6\n7\n8\n9\n10\n",
       "-- 8 rows from 2 archive(s)\n"},
      {"a text beside a number on text", {"--where", "name=a..100000"}, 2, "",
       "error: the bounds 'a' and 100000 mix a text and a number, and column 3 holds text; give both as text or "
       "both as numbers\n"},
      {"an open range on text", {"--where", "note=.."}, 0, "ts\n2\n3\n4\n5\n6\n7\n8\n9\n10\n",
       "-- 9 rows from 2 archive(s)\n"},
      // v: whole numbers in the first archive, text in the second.
      {"a changed column, one text value", {"--where", "v=x12"}, 0, "ts\n12\n", "-- 1 rows from 2 archive(s)\n"},
      {"a changed column, a text range", {"--where", "v=x11..x13"}, 0, "ts\n11\n12\n13\n",
       "-- 3 rows from 2 archive(s)\n"},
      // Conditions on one column hold together: a lower and an upper bound
      // given apart are one range; a second of one kind is refused, never
      // dropped.
      {"a lower and an upper bound given apart", {"--where", "pid=20..", "--where", "name=n01..", "--where", "pid=..40"},
       0, "ts\n2\n3\n4\n", "-- 3 rows from 2 archive(s)\n"},
      {"two equalities on one column", {"--where", "pid=50", "--where", "pid=60"}, 2, "",
       "error: --where 'pid=60': a second condition of this kind on 'pid' (give a column one = or at most one lower "
       "and one upper bound)\n"},
      {"two ranges on one column", {"--where", "pid=10..20", "--where", "pid=50..60"}, 2, "",
       "error: --where 'pid=50..60': a second condition of this kind on 'pid' (give a column one = or at most one "
       "lower and one upper bound)\n"},
      {"an equality beside a bound", {"--where", "pid=..60", "--where", "pid=50"}, 2, "",
       "error: --where 'pid=50': a second condition of this kind on 'pid' (give a column one = or at most one lower "
       "and one upper bound)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (args.empty() || args[0].rfind("--", 0) == 0) {
      args.insert(args.begin(), {"query", "--out", arc, "--table", "t", "--select", "ts"});
    }
    const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // A usage error comes after the usage.
    if (c.err.starts_with("db-cold-tier ")) {
      EXPECT_TRUE(r.err.starts_with("usage: ") && r.err.ends_with("\n" + c.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(Program, DsnFailuresCreateNothing) {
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
      {"unreachable server", PROGRAM, "postgresql://nobody@127.0.0.1:1/db", "error: "},
      {"refused MySQL", PROGRAM, "mysql://nobody:pw@127.0.0.1:1/db", "error: "},
      {"missing PostgreSQL plug-in", lone, "postgresql://nobody@127.0.0.1:1/db", "error: "},
      {"missing MySQL plug-in", lone, "mysql://nobody@127.0.0.1:1/db", "error: "},
  };
  for (const auto& c : cases) {
    const qv5::test::ProgramResult r = qv5::test::run_program(
        c.exe, {"archive", "--dsn", c.dsn, "--table", "t", "--watermark", "ts", "--before", "9", "--out", dir.path("arc")});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << c.name << "\n" << r.err;
  }
  EXPECT_FALSE(path_exists(dir.path("arc")));
}

// A DSN is taken as what it says: a parameter no client reads, a missing
// SQLite file and a table that is not there are refused with status 2
// before anything is made; a table named in another letter case is the one
// the catalogue names, and its archives are filed under that name.
TEST(Program, DsnAndTableAsTheyAre) {
  qv5::test::TempDir dir;
  const std::string db = dir.path("s.db");
  test::sqlite_exec(db, {"CREATE TABLE ev(id int, ts int)", "INSERT INTO ev VALUES (1, 1), (2, 2), (3, 3)"});
  const struct {
    const char* name;
    std::string dsn, table;
    int status;
    std::string err;
  } cases[] = {
      {"missing SQLite file", dir.path("nosuch.db"), "ev", 2, "error: " + dir.path("nosuch.db") + ": no such file\n"},
      {"sqlite:// naming no file", "sqlite://" + dir.path("nosuch.db"), "ev", 2,
       "error: " + dir.path("nosuch.db") + ": no such file\n"},
      {"folder as SQLite file", dir.dir(), "ev", 2, "error: " + dir.dir() + ": is a folder\n"},
      {"no such table", db, "nosuch", 2, "error: the database shows this connection no table 'nosuch'; nothing done\n"},
      {"unknown MySQL parameter", "mysql://u:hunter2@127.0.0.1:1/db?ssl=true", "ev", 2,
       "error: the DSN's parameter 'ssl' is not one a mysql:// DSN takes here (it takes ssl-mode, ssl-ca, "
       "ssl-capath, ssl-cert and ssl-key); nothing done\n"},
      {"MySQL fragment", "mysql://u:hunter2@127.0.0.1:1/db#x", "ev", 2,
       "error: a mysql:// DSN takes no '#' part, which no database reads (a '#' in a password is written %23); "
       "nothing done\n"},
      {"unknown PostgreSQL parameter", "postgresql://u:hunter2@127.0.0.1:1/db?sslmod=require", "ev", 2,
       "error: the DSN is not one libpq reads: invalid URI query parameter: \"sslmod\"; nothing done\n"},
      {"a malformed password", "postgresql://u:hunter2%zz@127.0.0.1:1/db", "ev", 2,
       "error: the DSN is not one libpq reads: invalid percent-encoded token: \"***\"; nothing done\n"},
  };
  for (const auto& c : cases) {
    const qv5::test::ProgramResult r = qv5::test::run_program(
        PROGRAM, {"archive", "--dsn", c.dsn, "--table", c.table, "--watermark", "ts", "--before", "9", "--out",
                  dir.path("arc"), "--delete"});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_FALSE(path_exists(dir.path("arc"))) << c.name;
  }
  EXPECT_FALSE(path_exists(dir.path("nosuch.db")));
  EXPECT_EQ(test::sqlite_rows(db, "SELECT count(*) FROM ev"), std::vector<std::string>{"3"});

  // EV is SQLite's table ev: filed under ev, where query --table ev finds it.
  const qv5::test::ProgramResult r = qv5::test::run_program(
      PROGRAM, {"archive", "--dsn", db, "--table", "EV", "--watermark", "TS", "--before", "3", "--out", dir.path("arc")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  archived 2 rows of ev [1..2] -> ev__"), std::string::npos) << r.out;
  const qv5::test::ProgramResult q =
      qv5::test::run_program(PROGRAM, {"query", "--out", dir.path("arc"), "--table", "ev", "--select", "id,ts"});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.out, "id,ts\n1,1\n2,2\n");
  const qv5::test::ProgramResult status = qv5::test::run_program(PROGRAM, {"status", "--out", dir.path("arc")});
  EXPECT_EQ(status.out.rfind("ev                   [1..2]", 0), 0u) << status.out;
}

// Every kind of watermark column against bounds of every shape, on SQLite.
TEST(Program, CutoffTypedByItsColumn) {
  qv5::test::TempDir dir;
  const std::string db = dir.path("s.db");
  test::sqlite_exec(db, {"CREATE TABLE other(x int)"});
  test::check_cutoff_table(
      PROGRAM, test::Db::sqlite, db, [&](const std::string& sql) { test::sqlite_exec(db, {sql}); },
      [&] { return std::stoll(test::sqlite_rows(db, "SELECT count(*) FROM ev").at(0)); });
}

// A column holding numbers and text has no order a bound means: refused,
// naming the kinds, whatever the bound.
TEST(Program, SqliteColumnOfMixedKindsIsRefused) {
  qv5::test::TempDir dir;
  const std::string db = dir.path("s.db");
  test::sqlite_exec(db, {"CREATE TABLE ev(id int, ts integer)",
                         "INSERT INTO ev VALUES (1, 1700000000), (2, '2024-01-02'), (3, NULL), (4, 1700000500.5)"});
  for (const std::string before : {"1700000100", "2024-01-03", ""}) {
    const qv5::test::ProgramResult r = qv5::test::run_program(
        PROGRAM, {"archive", "--dsn", db, "--table", "ev", "--watermark", "ts", "--before", before, "--out",
                  dir.path("arc"), "--delete"});
    EXPECT_EQ(r.status, 2) << before;
    EXPECT_EQ(r.err, "error: ev.ts holds integer, real and text values, which SQLite orders by kind before value "
                     "(every number before every text, every text before every blob), so no --before selects what "
                     "it means; nothing done\n");
    EXPECT_FALSE(path_exists(dir.path("arc")));
  }
  EXPECT_EQ(test::sqlite_rows(db, "SELECT count(*) FROM ev"), std::vector<std::string>{"4"});
}

// A column that holds no value (a new table, or one whose cold rows were all
// archived and deleted) under a declared type that SQLite fills with numbers
// and text alike (DATETIME, NUMERIC, none): no row lies below any bound and
// the next rows may be of either kind, so the bound is read as what it says:
// a scheduled run on an ISO date goes on finding nothing, not failing. A
// type that says one kind still takes only that kind.
TEST(Program, SqliteColumnHoldingNoValueYet) {
  const auto refused = [](const std::string& before, const std::string& type) {
    return "error: --before '" + before + "' is not a value of ev.ts (" + type + "); nothing done\n";
  };
  const struct {
    const char* type;
    std::string before;
    std::string err;  // empty: taken, with nothing to archive
  } cases[] = {
      {"datetime", "2024-02-02", ""},
      {"datetime", "2024-02-02 10:00:00", ""},
      {"datetime", "1706832000", ""},
      {"datetime", "1706832000.5", ""},
      {"numeric", "2024-02-02", ""},
      {"", "2024-02-02", ""},
      {"", "1706832000", ""},
      {"datetime", "nan", refused("nan", "datetime")},
      {"datetime", "1e400", refused("1e400", "datetime")},
      {"integer", "2024-02-02", refused("2024-02-02", "integer")},
      {"real", "2024-02-02", refused("2024-02-02", "real")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " < '" + c.before + "'");
    qv5::test::TempDir dir;
    const std::string db = dir.path("s.db"), out = dir.path("arc");
    test::sqlite_exec(db, {std::string("CREATE TABLE ev(id int, ts ") + c.type + ")", "INSERT INTO ev VALUES (1, NULL)"});
    const qv5::test::ProgramResult r = qv5::test::run_program(
        PROGRAM, {"archive", "--dsn", db, "--table", "ev", "--watermark", "ts", "--before", c.before, "--out", out,
                  "--delete"});
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 2) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.err.empty() ? "  nothing cold to archive for ev (< " + c.before + ")\n" : "");
    EXPECT_EQ(test::sqlite_rows(db, "SELECT count(*) FROM ev"), std::vector<std::string>{"1"});
  }

  // ISO dates every night: the run after the one that emptied the table
  // finds nothing, and the rows that come next are archived as before.
  qv5::test::TempDir dir;
  const std::string db = dir.path("s.db"), out = dir.path("arc");
  test::sqlite_exec(db, {"CREATE TABLE ev(id int, ts datetime)",
                         "INSERT INTO ev VALUES (1, '2024-01-01 10:00:00'), (2, '2024-01-02 10:00:00')"});
  const auto night = [&](const std::string& before) {
    return qv5::test::run_program(PROGRAM, {"archive", "--dsn", db, "--table", "ev", "--watermark", "ts", "--before",
                                            before, "--out", out, "--delete"});
  };
  ASSERT_EQ(night("2024-02-01").status, 0);
  const qv5::test::ProgramResult empty = night("2024-02-02");
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "  nothing cold to archive for ev (< 2024-02-02)\n");
  test::sqlite_exec(db, {"INSERT INTO ev VALUES (3, '2024-02-02 10:00:00')"});
  const qv5::test::ProgramResult next = night("2024-02-03");
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("  archived 1 rows of ev [2024-02-02 10:00:00..2024-02-02 10:00:00]"), std::string::npos)
      << next.out;
  EXPECT_EQ(test::sqlite_rows(db, "SELECT count(*) FROM ev"), std::vector<std::string>{"0"});
}

// A run killed at each step, then one that finishes: every row exactly once,
// in the table or in an archive.
TEST(Program, KillAtEachStepThenRerun) {
  for (const test::KillCase& c : test::kill_cases()) {
    if (!c.engine.empty()) continue;  // engines are MariaDB's
    qv5::test::TempDir dir;
    const std::string db = dir.path("s.db");
    test::sqlite_exec(db, test::kill_table_sql(c));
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

TEST(Program, KeylessRowsWrittenAgainAfterACommittedRun) {
  qv5::test::TempDir dir;
  const std::string db = dir.path("s.db");
  test::check_keyless_replay(
      PROGRAM, db, [&](const std::string& sql) { test::sqlite_exec(db, {sql}); },
      [&] { return test::sqlite_rows(db, "SELECT ts, msg FROM ev"); }, false);
}

// A committed run, then the same keys written again with new text, for
// each kind of key: no row the run archived is lost (set aside, since
// SQLite cannot say whether the run committed).
TEST(Program, KeyedRowsWrittenAgainAfterACommittedRun) {
  for (const test::ReplayKey& key : test::replay_keys()) {
    qv5::test::TempDir dir;
    const std::string db = dir.path("s.db");
    test::check_keyed_replay(
        PROGRAM, db, key, [&](const std::string& sql) { test::sqlite_exec(db, {sql}); },
        [&] { return test::sqlite_rows(db, "SELECT coalesce(id, ''), part, ts, msg FROM ev"); }, false);
  }
}

// A NULL in a key names no row (SQLite lets NULL into a primary key that
// is not INTEGER): no settling concludes from it that a row of a container
// is still in the table, whether the container's key or the table's is
// NULL, and nothing is lost.
TEST(Program, ANullKeyNamesNoRow) {
  const struct {
    const char* name;
    const char* stop;  // where the first run ends
    const char* rows;  // of ev, ts 1..3 below the cut
    std::vector<std::string> change;  // by the application before the next run
    const char* says;                 // in the next run's UNSETTLED line
    const char* keep_refused;         // "": not tried
  } cases[] = {
      {"intent before its commit, NULL keys in the container", "intent",
       "(NULL, 1, 'a'), (NULL, 2, 'b'), ('k', 3, 'c')",
       {"DELETE FROM ev WHERE id IS NULL", "INSERT INTO ev VALUES (NULL, 1, 'other'), (NULL, 2, 'other')"},
       "its rows cannot be looked up in ev by key (id): 2 of them have a NULL key, which names no row",
       "not kept: its rows cannot be looked up in ev by key (id): 2 of them have a NULL key, which names no row, so "
       "nothing shows that keeping it reads no row twice"},
      {"intent, NULL keys in the container", "committed", "(NULL, 1, 'a'), (NULL, 2, 'b'), ('k', 3, 'c')",
       {"INSERT INTO ev VALUES (NULL, 1, 'other'), (NULL, 2, 'other'), ('k', 3, 'other')"},
       "its rows cannot be looked up in ev by key (id): 2 of them have a NULL key, which names no row",
       "not kept: its rows cannot be looked up in ev by key (id): 2 of them have a NULL key"},
      // The container's key is the empty text; the table's row a NULL.
      {"intent before its commit, a NULL key in the table", "intent", "('', 1, 'a'), ('k', 2, 'b')",
       {"DELETE FROM ev WHERE id = ''", "INSERT INTO ev VALUES (NULL, 1, 'a')"},
       "1 of its 2 rows are in ev by key (id)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv5::test::TempDir dir;
    const std::string db = dir.path("s.db"), out = dir.path("arc");
    test::sqlite_exec(db, {"CREATE TABLE ev(id text PRIMARY KEY, ts int, msg text)",
                           std::string("INSERT INTO ev VALUES ") + c.rows + ", ('h', 9, 'hot')"});
    const std::vector<std::string> args{"archive", "--dsn", db,  "--table", "ev", "--watermark", "ts",
                                        "--before", "4",  "--out", out, "--delete"};
    const qv5::test::ProgramResult killed =
        qv5::test::run_program(PROGRAM, args, "", {std::string("QV5_DB_COLD_TIER_STOP_AT=") + c.stop});
    EXPECT_EQ(killed.status, 137) << killed.err;
    test::sqlite_exec(db, c.change);
    const auto every_row = [&] {
      return test::rows_everywhere(out, "ev", {"id", "ts", "msg"},
                                   [&] { return test::sqlite_rows(db, "SELECT coalesce(id, ''), ts, msg FROM ev"); });
    };
    const std::vector<std::string> before = every_row();

    const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(every_row(), before) << r.out;
    EXPECT_EQ(r.out.find("  removed ev__"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("container removed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  UNSETTLED ev__"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    const std::vector<Json> open = unsettled_records(out, "ev");
    EXPECT_EQ(open.size(), 1u);
    if (open.size() == 1 && *c.keep_refused) {
      const qv5::test::ProgramResult keep = qv5::test::run_program(
          PROGRAM, {"resolve", "--out", out, "--table", "ev", "--qv5", open[0]["qv5"].get<std::string>(), "--dsn", db,
                    "--keep"});
      EXPECT_EQ(keep.status, 1);
      EXPECT_NE(keep.err.find(c.keep_refused), std::string::npos) << keep.err;
      EXPECT_EQ(unsettled_records(out, "ev").size(), 1u);
    }
  }
}

// A table without a key, three rows per time stamp and three alike among
// them: a dead run's container is matched with the table row for row, each
// row counted as often as it stands, and the UNSETTLED line counts rows (not
// time stamps) and never offers a course that loses rows only it holds:
// should its run have deleted them, it deleted all of them at once, so rows
// alike in the table were written since and every row it holds goes back.
TEST(Program, RowsOfATableWithoutAKeyAreMatchedAsWholeRows) {
  const struct {
    const char* name;
    const char* stop;
    const char* change;       // by the application before the next run
    const char* says;         // in the next run's output
    const char* never_says;   // "": nothing checked
    const char* resolve;      // "": settled without a person
    size_t archived, in_table;  // rows at the end
    const char* put_back = "";  // the course should its run have deleted the rows
  } cases[] = {
      // Its DELETE was issued, and rows written again since would look the
      // same: a person says which.
      {"intent, rows untouched", "intent", "SELECT 1",
       "all 9 of its rows are in ev as whole rows (ev has no primary or unique key): its DELETE never committed, or "
       "it committed and the application wrote the same rows again since",
       "--keep --dsn DSN", "drop", 0, 9,
       "all 9 of its rows are only there (the 9 alike found in ev were written since): put all 9 back in ev before "
       "you drop it"},
      // One of three equal rows deleted: 8 of its 9 rows are there, though
      // every time stamp is.
      {"never committed, one of three equal rows deleted", "intent",
       "DELETE FROM ev WHERE rowid = (SELECT min(rowid) FROM ev WHERE ts = 2)",
       "8 of its 9 rows are in ev as whole rows (ev has no primary or unique key)", "--keep --dsn DSN", "drop", 0,
       8, "if its run did, all 9 of its rows are only there (the 8 alike found in ev were written since): put all 9 "
          "back in ev before you drop it"},
      {"committed, then a late row at an archived time stamp", "committed", "INSERT INTO ev VALUES (3, 'late')",
       "none of its 9 rows are in ev as whole rows", "--keep is refused", "keep", 9, 1},
      // An equal row written back after the commit: keeping would read it
      // twice, and dropping would lose the other 8; the line says how to
      // lose nothing.
      {"committed, then an equal row written back", "committed", "INSERT INTO ev VALUES (2, 'same')",
       "--keep is refused, as 1 of its rows are in ev and would be read twice (qv5 decompress ", "--keep --dsn DSN",
       "", 0, 1,
       "if its run did, all 9 of its rows are only there (the 1 alike found in ev were written since): put all 9 "
       "back in ev before you drop it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv5::test::TempDir dir;
    const std::string db = dir.path("s.db"), out = dir.path("arc");
    test::sqlite_exec(db, {"CREATE TABLE ev(ts INTEGER, msg TEXT)",
                           "INSERT INTO ev VALUES (1, 'a'), (1, 'b'), (1, 'c'), (2, 'same'), (2, 'same'), "
                           "(2, 'same'), (3, 'x'), (3, 'y'), (3, NULL)"});
    const std::vector<std::string> args{"archive", "--dsn", db,  "--table", "ev", "--watermark", "ts",
                                        "--before", "4",  "--out", out, "--delete"};
    const qv5::test::ProgramResult killed =
        qv5::test::run_program(PROGRAM, args, "", {std::string("QV5_DB_COLD_TIER_STOP_AT=") + c.stop});
    EXPECT_EQ(killed.status, 137) << killed.err;
    test::sqlite_exec(db, {c.change});
    // The next run settles, then archives what the table holds below 2 only.
    std::vector<std::string> next = args;
    next[8] = "1";
    const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, next);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    if (*c.never_says) {
      EXPECT_EQ(r.out.find(c.never_says), std::string::npos) << r.out;
    }
    const std::vector<Json> open = unsettled_records(out, "ev");
    // Some of its rows there: --drop only beside which rows to put back.
    EXPECT_NE(r.out.find(c.put_back), std::string::npos) << r.out;
    if (*c.resolve) {
      ASSERT_EQ(open.size(), 1u);
      const qv5::test::ProgramResult done = qv5::test::run_program(
          PROGRAM, {"resolve", "--out", out, "--table", "ev", "--qv5", open[0]["qv5"].get<std::string>(), "--dsn", db,
                    std::string("--") + c.resolve});
      EXPECT_EQ(done.status, 0) << done.out << done.err;
    } else if (std::string(c.name).find("equal row") != std::string::npos) {
      ASSERT_EQ(open.size(), 1u);
      const qv5::test::ProgramResult refused = qv5::test::run_program(
          PROGRAM, {"resolve", "--out", out, "--table", "ev", "--qv5", open[0]["qv5"].get<std::string>(), "--dsn", db,
                    "--keep"});
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.err.rfind("error: " + open[0]["qv5"].get<std::string>() +
                                      " not kept: 1 of its 9 rows are already elsewhere as whole rows (ev has no "
                                      "primary or unique key): 1 in the table ev; keeping it would read them twice",
                                  0),
                0u)
          << refused.err;
    } else {
      EXPECT_TRUE(open.empty());
    }
    EXPECT_EQ(query(out, "ev", {}, {}, 1000).rows.size(), c.archived);
    EXPECT_EQ(test::sqlite_rows(db, "SELECT count(*) FROM ev"), std::vector<std::string>{std::to_string(c.in_table)});
  }
}

// A column added to the table between two runs, through the program: the
// older archive reads it as NULL, and a column no archive has is refused.
TEST(Program, QueryOverAnAddedColumn) {
  qv5::test::TempDir dir;
  const std::string db = dir.path("s.db"), out = dir.path("arc");
  const auto archive_below = [&](const char* before) {
    const qv5::test::ProgramResult r = qv5::test::run_program(
        PROGRAM, {"archive", "--dsn", db, "--table", "ev", "--watermark", "ts", "--before", before, "--out", out});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  test::sqlite_exec(db, {"CREATE TABLE ev(ts INTEGER, kind TEXT)", "INSERT INTO ev VALUES (1, 'a'), (2, 'b')"});
  archive_below("3");
  test::sqlite_exec(db, {"ALTER TABLE ev ADD COLUMN tag TEXT", "INSERT INTO ev VALUES (3, 'a', 't1'), (4, 'b', 't2')"});
  archive_below("9");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // the header, then the rows sorted
    const char* err;
  } cases[] = {
      {"--where on it", {"--where", "tag=t1", "--select", "ts,kind"}, 0, {"ts,kind", "3,a"},
       "-- 1 rows from 2 archive(s)\n"},
      {"--select it", {"--select", "tag,ts"}, 0, {"tag,ts", ",1", ",2", "t1,3", "t2,4"},
       "-- 4 rows from 2 archive(s)\n"},
      {"--where and --select over the older archive alone", {"--where", "ts=1..2", "--select", "tag"}, 0,
       {"tag", "", ""}, "-- 2 rows from 2 archive(s)\n"},
      {"only counted", {"--where", "tag=t2", "--limit", "0"}, 0, {"ts,kind,tag"}, "-- 0 of 1 rows from 2 archive(s)"},
      {"a column no archive has", {"--where", "nope=1"}, 2, {},
       "error: unknown column 'nope'; the columns are 'ts', 'kind', 'tag'\n"},
      {"an empty --select", {"--select", ""}, 2, {}, "error: --select '' names no column\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"query", "--out", out, "--table", "ev"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> got;
    for (size_t at = 0; at < r.out.size();) {
      const size_t nl = r.out.find('\n', at);
      got.push_back(r.out.substr(at, nl - at));
      at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    if (got.size() > 1) std::sort(got.begin() + 1, got.end());
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

// The summary of a query over three archives counts every row of all of
// them, whatever the limit and with or without a predicate; a limit of 0
// prints only the count, and one below 0 is a usage error.
TEST(Program, QueryCountsEveryArchive) {
  qv5::test::TempDir dir;
  const std::string db = dir.path("s.db"), out = dir.path("arc");
  std::string rows;
  for (int ts = 1; ts <= 120; ++ts) rows += (ts > 1 ? ", (" : "(") + std::to_string(ts) + ", '" + (ts % 3 ? "b" : "a") + "')";
  test::sqlite_exec(db, {"CREATE TABLE t(ts INTEGER, kind TEXT)", "INSERT INTO t VALUES " + rows});
  // Archives of 60, 30 and 30 rows (20, 10 and 10 of kind a).
  for (const char* before : {"61", "91", "121"}) {
    const qv5::test::ProgramResult r = qv5::test::run_program(
        PROGRAM, {"archive", "--dsn", db, "--table", "t", "--watermark", "ts", "--before", before, "--out", out});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::vector<std::string> paths = archive_paths(out, "t");
  ASSERT_EQ(paths.size(), 3u);
  // The rows of the archive read first (archives are read in name order).
  const Json first_sidecar = json_loads(read_file(paths[0] + ".schema.json"));
  const int64_t first = first_sidecar["rows"].get<int64_t>();
  for (const bool where : {false, true}) {
    const int64_t total = where ? 40 : 120, in_first = where ? first / 3 : first;
    for (const int64_t limit : {in_first - 1, in_first, in_first + 1, total - 1, total, total + 1, int64_t(0),
                                int64_t(-1), int64_t(50)}) {
      SCOPED_TRACE((where ? "--where kind=a, --limit " : "--limit ") + std::to_string(limit));
      std::vector<std::string> args{"query", "--out", out, "--table", "t", "--select", "ts"};
      if (where) args.insert(args.end(), {"--where", "kind=a"});
      if (limit != 50) args.insert(args.end(), {"--limit", std::to_string(limit)});
      const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, args);
      if (limit < 0) {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("error: --limit must be at least 0"), std::string::npos) << r.err;
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      const int64_t shown = std::min(limit, total);
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), shown + 1) << r.out;
      std::string summary = "-- " + std::to_string(shown);
      if (shown < total) summary += " of " + std::to_string(total);
      summary += " rows from 3 archive(s)";
      if (shown < total)
        summary += limit == 50 ? " (cut by the --limit, 50 by default)" : " (cut by --limit " + std::to_string(limit) + ")";
      EXPECT_EQ(r.err, summary + "\n");
    }
  }
}

// An archive among several that does not read: the query names it and
// gives no answer (one without its rows would be a smaller one), whatever
// the archive's damage and however the query reads it.
TEST(Program, QueryNamesAnArchiveThatDoesNotRead) {
  const struct {
    const char* name;
    std::function<Bytes(const Bytes&)> damage;
  } damages[] = {
      {"a byte changed in the middle",
       [](Bytes b) {
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x40);
         return b;
       }},
      {"cut short", [](const Bytes& b) { return b.substr(0, b.size() / 2); }},
  };
  const std::vector<std::vector<std::string>> queries = {
      {},
      {"--limit", "0"},
      {"--where", "kind=a"},
      {"--where", "ts=1..200", "--limit", "0"},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    qv5::test::TempDir dir;
    const std::string db = dir.path("s.db"), out = dir.path("arc");
    std::string rows;
    for (int ts = 1; ts <= 300; ++ts)
      rows += (ts > 1 ? ", (" : "(") + std::to_string(ts) + ", '" + (ts % 3 ? "b" : "a") + "')";
    test::sqlite_exec(db, {"CREATE TABLE t(ts INTEGER, kind TEXT)", "INSERT INTO t VALUES " + rows});
    for (const char* before : {"101", "201", "301"}) {
      const qv5::test::ProgramResult r = qv5::test::run_program(
          PROGRAM, {"archive", "--dsn", db, "--table", "t", "--watermark", "ts", "--before", before, "--out", out});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::vector<std::string> paths = archive_paths(out, "t");
    ASSERT_EQ(paths.size(), 3u);
    write_file(paths[1], d.damage(read_file(paths[1])));
    for (const std::vector<std::string>& q : queries) {
      std::vector<std::string> args{"query", "--out", out, "--table", "t"};
      args.insert(args.end(), q.begin(), q.end());
      SCOPED_TRACE(args.size() > 5 ? args[5] + " " + args[6] : "no options");
      const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error: " + paths[1] + ": not a valid QV-5 file (it is damaged, cut short or another kind of file)\n");
    }
  }
}

// An archive's sidecar names its columns (the export has no header row):
// a query over an archive whose sidecar is gone says so, naming the file,
// rather than that the container has no columns, or answering its rows
// under no names.
TEST(Program, QueryNamesAMissingSidecar) {
  qv5::test::TempDir dir;
  const std::string db = dir.path("s.db"), out = dir.path("arc");
  test::sqlite_exec(db, {"CREATE TABLE t(ts INTEGER, v TEXT)", "INSERT INTO t VALUES (1, 'a'), (2, 'b')"});
  const qv5::test::ProgramResult made = qv5::test::run_program(
      PROGRAM, {"archive", "--dsn", db, "--table", "t", "--watermark", "ts", "--before", "9", "--out", out});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<std::string> paths = archive_paths(out, "t");
  ASSERT_EQ(paths.size(), 1u);
  const std::string sidecar = paths[0] + ".schema.json";
  ASSERT_TRUE(std::filesystem::remove(sidecar));
  for (const std::vector<std::string>& q : std::vector<std::vector<std::string>>{
           {"--where", "ts=1.."}, {"--select", "v"}, {"--where", "v=a", "--limit", "0"}, {}, {"--limit", "0"}}) {
    std::vector<std::string> args{"query", "--out", out, "--table", "t"};
    args.insert(args.end(), q.begin(), q.end());
    std::string shown;
    for (const std::string& a : q) shown += " " + a;
    SCOPED_TRACE("query" + shown);
    const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(sidecar), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no columns"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qv5::db_cold_tier
