// Archive runs against real PostgreSQL and MariaDB servers (started by the
// pg_server and mariadb_server fixtures): the export of every column kind,
// the deletion, and changes that land in the range while the run works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/db_cold_tier/fixtures.hpp"

namespace qv5::db_cold_tier {
namespace {

std::map<std::string, std::string> services_env(const std::string& kind) {
  const std::string path = std::string(QV5_SERVICES_DIR) + "/" + kind + "/services.env";
  std::ifstream in(path);
  std::map<std::string, std::string> env;
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (env.empty()) ADD_FAILURE() << "no " << path << ": run through ctest, which starts the " << kind << " server";
  return env;
}

// One server kind: how to reach it, run SQL through its own client and
// name a fresh database.
struct Server {
  std::string kind;
  std::map<std::string, std::string> env = services_env(kind);

  std::string dsn(const std::string& db, const std::string& user = "") const {
    if (kind == "pg")
      return "postgresql://" + (user.empty() ? "postgres" : user) + "@127.0.0.1:" + env.at("QV5_TEST_PG_PORT") + "/" +
             db;
    return "mysql://" + (user.empty() ? "root" : user) + "@127.0.0.1:" + env.at("QV5_TEST_MYSQL_PORT") + "/" + db;
  }
  // Standard output of the client running `sql` ("" for the server's default
  // database); a failure fails the test.
  std::string sql(const std::string& db, const std::string& sql) const {
    qv5::test::ProgramResult r;
    if (kind == "pg")
      r = qv5::test::run_program("/usr/bin/psql", {"-X", "-At", "-v", "ON_ERROR_STOP=1", dsn(db.empty() ? "postgres" : db), "-c", sql},
                                 "", {"PGCLIENTENCODING=UTF8"});
    else
      r = qv5::test::run_program("/usr/bin/mariadb", {"--no-defaults", "-h", "127.0.0.1", "-P", env.at("QV5_TEST_MYSQL_PORT"),
                                                      "-u", "root", "--default-character-set=utf8mb4", "-N", "-e", sql,
                                                      db});
    EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
    return r.out;
  }
  // A database of its own for each test, dropped at the end.
  std::string fresh_database() const {
    static std::atomic<int> n{0};
    const std::string db = "qv5t_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
    sql("", "CREATE DATABASE " + db);
    return db;
  }
};

struct Database {
  const Server& server;
  std::string name = server.fresh_database();
  ~Database() { server.sql("", "DROP DATABASE " + name); }
};

// Every kind of column, three cold rows and one hot one.
void make_events(const Server& s, const std::string& db) {
  const bool pg = s.kind == "pg";
  s.sql(db, std::string("CREATE TABLE ev(id int, big bigint, amount ") + (pg ? "numeric(10,2)" : "decimal(10,2)") +
                ", d double precision, ts " + (pg ? "timestamp" : "datetime") + ", msg text, b " +
                (pg ? "bytea" : "blob") + ")" + (pg ? "" : " CHARACTER SET utf8mb4"));
  const std::string blob = pg ? "'\\x0102ff'::bytea" : "x'0102ff'";
  const std::string empty_blob = pg ? "''::bytea" : "x''";
  s.sql(db, "INSERT INTO ev VALUES (1, 9000000000, 12.50, 0.1, '2024-01-01 10:00:00', 'a,\"q\"\n\xc3\xa9', " + blob +
                "), (2, NULL, NULL, 1e16, '2024-01-02 00:00:00', NULL, NULL), (3, -5, -0.01, 2.5, "
                "'2024-01-03 00:00:00', 'plain', " + empty_blob + "), (4, 4, 4.00, 4.0, '2024-07-01 00:00:00', 'hot', NULL)");
}

const std::string EXPECTED_EXPORT =
    "1,9000000000,12.50,0.1,2024-01-01 10:00:00,\"a,\"\"q\"\"\n\xc3\xa9\",\\x0102ff\n"
    "2,,,1e+16,2024-01-02 00:00:00,,\n"
    "3,-5,-0.01,2.5,2024-01-03 00:00:00,plain,\\x\n";

std::string decoded(const std::string& container) {
  qv5::test::TempDir tmp;
  decompress(container, tmp.path("out"));
  return read_file(tmp.path("out"));
}

void archive_and_delete(const std::string& kind) {
  const Server s{kind};
  Database db{s};
  make_events(s, db.name);
  qv5::test::TempDir out;
  auto conn = connect(s.dsn(db.name));
  EXPECT_EQ(conn->driver_name(), kind == "pg" ? "postgresql" : "mysql");
  ArchiveOptions o;
  o.delete_rows = true;
  o.batch = 2;  // more than one fetch
  std::vector<std::string> log;
  o.log = [&log](const std::string& line) { log.push_back(line); };
  const Json rec = archive(*conn, "ev", "ts", db_text("2024-06-01"), out.dir(), o);
  conn->close();
  EXPECT_EQ(rec["rows"], 3);
  EXPECT_EQ(rec["wm_low"], "2024-01-01 10:00:00");
  EXPECT_EQ(rec["wm_high"], "2024-01-03 00:00:00");
  EXPECT_EQ(rec["deleted_from_source"], 3);
  EXPECT_EQ(decoded(out.path(rec["qv5"].get<std::string>())), EXPECTED_EXPORT);
  EXPECT_EQ(s.sql(db.name, "SELECT id FROM ev ORDER BY id"), "4\n");

  // The next run continues above the stored cursor, which goes back to the
  // server as text.
  s.sql(db.name, "INSERT INTO ev (id, ts) VALUES (5, '2024-01-04 00:00:00'), (6, '2024-01-02 00:00:00')");
  auto again = connect(s.dsn(db.name));
  o.log = [](const std::string&) {};
  const Json next = archive(*again, "ev", "ts", db_text("2024-06-01"), out.dir(), o);
  again->close();
  EXPECT_EQ(next["rows"], 1);
  EXPECT_EQ(next["wm_low"], "2024-01-04 00:00:00");
  EXPECT_EQ(s.sql(db.name, "SELECT id FROM ev ORDER BY id"), "4\n6\n");
}

// What another session's statement came to: "done" or the server's error.
std::string try_in_other_session(const Server& s, const std::string& db, const std::string& sql) {
  auto other = connect(s.dsn(db));
  try {
    // Gives up waiting for a lock after a second.
    other->cursor()->execute(s.kind == "pg" ? "SET lock_timeout = 1000" : "SET SESSION innodb_lock_wait_timeout = 1",
                             {});
    other->cursor()->execute(sql, {});
    other->commit();
    return "done";
  } catch (const DatabaseError& e) {
    return e.what();
  }
}

// A run with deletion on the events, another session trying each of
// `changes` while the engine compresses; what each came to in `outcomes`.
Json delete_run_with_changes(const Server& s, const std::string& db, const std::vector<std::string>& changes,
                             std::vector<std::string>& outcomes, const qv5::test::TempDir& out) {
  auto conn = connect(s.dsn(db));
  ArchiveOptions o;
  o.delete_rows = true;
  o.log = [](const std::string&) {};
  const EngineOps real = default_engine_ops();
  o.engine.compress = [&](const std::string& d, const std::string& in, const std::string& outp,
                          const CompressOptions& copts) {
    for (const std::string& sql : changes) outcomes.push_back(try_in_other_session(s, db, sql));
    return real.compress(d, in, outp, copts);
  };
  const Json rec = archive(*conn, "ev", "ts", db_text("2024-06-01"), out.dir(), o);
  conn->close();
  return rec;
}

const std::string LATE_ROW = "INSERT INTO ev (id, ts) VALUES (9, '2024-01-01 12:00:00')";
const std::string LOCK_WAIT = "Lock wait timeout exceeded; try restarting transaction";

// A row with an old time stamp committed by another session after the
// SELECT: PostgreSQL's DELETE works in the SELECT's snapshot and leaves it.
TEST(Postgres, LateRowStaysInTheTable) {
  const Server s{"pg"};
  Database db{s};
  make_events(s, db.name);
  qv5::test::TempDir out;
  std::vector<std::string> outcomes;
  EXPECT_EQ(delete_run_with_changes(s, db.name, {LATE_ROW}, outcomes, out)["deleted_from_source"], 3);
  EXPECT_EQ(outcomes, std::vector<std::string>{"done"});
  EXPECT_EQ(s.sql(db.name, "SELECT id FROM ev ORDER BY id"), "4\n9\n");
}

// A row of the range updated by another session after the SELECT: the
// REPEATABLE READ DELETE fails with a serialization error, the run rolls
// back and leaves no container behind, its ledger saying it placed one and
// closed it.
TEST(Postgres, UpdateInTheRangeFailsTheRunAndLeavesNothing) {
  const Server s{"pg"};
  Database db{s};
  make_events(s, db.name);
  qv5::test::TempDir out;
  std::vector<std::string> outcomes;
  try {
    delete_run_with_changes(s, db.name, {"UPDATE ev SET msg = 'changed' WHERE id = 3"}, outcomes, out);
    ADD_FAILURE() << "the run went through";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("could not serialize access"), std::string::npos) << e.what();
  }
  EXPECT_EQ(outcomes, std::vector<std::string>{"done"});
  EXPECT_EQ(out.entries(), std::vector<std::string>{LEDGER});
  EXPECT_TRUE(archived_names(out.dir(), "ev").empty());
  EXPECT_EQ(test::archive_actions(read_file(out.path(LEDGER))), (std::vector<std::string>{"placing", "abandoned"}));
  EXPECT_EQ(s.sql(db.name, "SELECT id, msg FROM ev WHERE id = 3"), "3|changed\n");
  EXPECT_EQ(s.sql(db.name, "SELECT count(*) FROM ev"), "4\n");
}

// InnoDB's DELETE sees rows committed after the SELECT. A late row, an
// archived row updated or deleted while the run works: each would leave the
// table and the archive apart (a DELETE count alone misses a deletion and
// an insertion together), so each waits for the run to end.
TEST(Mariadb, ChangesInTheRangeWaitForTheRun) {
  const Server s{"mariadb"};
  Database db{s};
  make_events(s, db.name);
  qv5::test::TempDir out;
  std::vector<std::string> outcomes;
  const Json rec = delete_run_with_changes(
      s, db.name, {LATE_ROW, "UPDATE ev SET msg = 'changed' WHERE id = 3", "DELETE FROM ev WHERE id = 2"}, outcomes,
      out);
  EXPECT_EQ(outcomes, (std::vector<std::string>{LOCK_WAIT, LOCK_WAIT, LOCK_WAIT}));
  EXPECT_EQ(rec["deleted_from_source"], 3);
  EXPECT_EQ(decoded(out.path(rec["qv5"].get<std::string>())), EXPECTED_EXPORT);
  EXPECT_EQ(s.sql(db.name, "SELECT id FROM ev ORDER BY id"), "4\n");
}

// Another session adds a table whose key cascades from ev, and a row in it,
// while the run compresses. MariaDB lets it through beside the SELECT's
// metadata lock: the run asks once more after its DELETE and rolls back,
// in one sentence, with every row of both tables kept. PostgreSQL makes
// the new key wait for the run (its lock, taken before its snapshot) and
// the run deletes what it archived.
void cascading_key_added_during_the_run(const std::string& kind) {
  const Server s{kind};
  Database db{s};
  make_events(s, db.name);
  s.sql(db.name, "ALTER TABLE ev ADD PRIMARY KEY (id)");
  qv5::test::TempDir out;
  std::vector<std::string> outcomes;
  const std::vector<std::string> changes{
      "CREATE TABLE child(cid int PRIMARY KEY, ev_id int, CONSTRAINT fk_child FOREIGN KEY (ev_id) REFERENCES ev(id) "
      "ON DELETE CASCADE)",
      "INSERT INTO child VALUES (1, 1), (2, 2), (3, 3), (4, 4)"};
  if (kind == "pg") {
    const Json rec = delete_run_with_changes(s, db.name, changes, outcomes, out);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_NE(outcomes[0].find("lock timeout"), std::string::npos) << outcomes[0];
    EXPECT_EQ(rec["deleted_from_source"], 3);
    EXPECT_EQ(s.sql(db.name, "SELECT id FROM ev ORDER BY id"), "4\n");
    return;
  }
  try {
    delete_run_with_changes(s, db.name, changes, outcomes, out);
    ADD_FAILURE() << "the run deleted";
  } catch (const RequestRefused& e) {
    EXPECT_EQ(std::string(e.what()),
              "not deleting from ev: its DELETE would reach beyond the archived rows through the foreign key fk_child "
              "of child (ON DELETE CASCADE), and no archive would hold what it changes there; nothing done (archive "
              "it without --delete)");
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"done", "done"}));
  EXPECT_EQ(s.sql(db.name, "SELECT id FROM ev ORDER BY id"), "1\n2\n3\n4\n");
  EXPECT_EQ(s.sql(db.name, "SELECT cid FROM child ORDER BY cid"), "1\n2\n3\n4\n");
  EXPECT_TRUE(archived_names(out.dir(), "ev").empty());
}

TEST(Mariadb, CascadingKeyAddedDuringTheRun) { cascading_key_added_during_the_run("mariadb"); }
TEST(Postgres, CascadingKeyAddedDuringTheRun) { cascading_key_added_during_the_run("pg"); }

// A run without a deletion reads under the same locks, and lets them go
// when it ends, even with the caller's connection still open.
TEST(Mariadb, ReadOnlyRunHoldsNoLocksAfterIt) {
  const Server s{"mariadb"};
  Database db{s};
  make_events(s, db.name);
  qv5::test::TempDir out;
  auto conn = connect(s.dsn(db.name));
  ArchiveOptions o;
  o.log = [](const std::string&) {};
  const Json rec = archive(*conn, "ev", "ts", db_text("2024-06-01"), out.dir(), o);
  EXPECT_EQ(rec["rows"], 3);
  EXPECT_EQ(rec["deleted_from_source"], 0);
  EXPECT_EQ(decoded(out.path(rec["qv5"].get<std::string>())), EXPECTED_EXPORT);
  EXPECT_EQ(try_in_other_session(s, db.name, LATE_ROW), "done");
  EXPECT_EQ(try_in_other_session(s, db.name, "UPDATE ev SET msg = 'changed' WHERE id = 3"), "done");
  conn->close();
  EXPECT_EQ(s.sql(db.name, "SELECT id FROM ev ORDER BY id"), "1\n2\n3\n4\n9\n");
}

// Unsigned ids near 2^64 lie closer together than doubles do: the bounds go
// to the server as integers, not as text it would compare as doubles.
TEST(Mariadb, UnsignedWatermarkNear2To64) {
  const Server s{"mariadb"};
  Database db{s};
  s.sql(db.name, "CREATE TABLE big(id BIGINT UNSIGNED, v text); INSERT INTO big VALUES (1, 'a'), "
                 "(18446744073709551000, 'b'), (18446744073709551001, 'c'), (18446744073709551002, 'd')");
  qv5::test::TempDir out;
  ArchiveOptions o;
  o.log = [](const std::string&) {};
  const auto big = [](u128 v) { return DbValue(std::in_place_type<BigInt>, BigInt::from_u128(v)); };
  auto conn = connect(s.dsn(db.name));
  const Json first = archive(*conn, "big", "id", big(18446744073709551001ULL), out.dir(), o);
  EXPECT_EQ(first["rows"], 2);
  EXPECT_EQ(first["wm_high"], 18446744073709551000ULL);
  // The next run starts above the stored cursor.
  const Json next = archive(*conn, "big", "id", big(UINT64_MAX), out.dir(), o);
  conn->close();
  EXPECT_EQ(next["rows"], 2);
  EXPECT_EQ(next["wm_low"], 18446744073709551001ULL);
  EXPECT_EQ(next["wm_high"], 18446744073709551002ULL);
}

// What a watermark column can hold, at its edges, on each server: the
// ledger line reads back, and the cursor serves the next run. Values no
// cut-off reaches (+Infinity, NaN, the type's top) stay in the table.
TEST(Postgres, WatermarkEdges) {
  const Server s{"pg"};
  Database db{s};
  test::check_watermark_edges(
      {
          {"double -Infinity", "double precision", {"'-Infinity'", "1.5"}, "1", 1, "-inf..-inf", "2", 1, 0},
          {"real -Infinity", "real", {"'-Infinity'", "2"}, "1", 1, "-inf..-inf", "3", 1, 0},
          {"double -0", "double precision", {"'-0'", "0.5"}, "0.25", 1, "-0.0..-0.0", "1", 1, 0},
          {"double bounds", "double precision", {"-1.7976931348623157e308", "1.7976931348623157e308"}, "0", 1,
           "-1.7976931348623157e+308..-1.7976931348623157e+308", "1e308", 0, 1},
          {"double, the least subnormal", "double precision", {"5e-324", "1"}, "1e-300", 1, "5e-324..5e-324", "2",
           1, 0},
          {"double NaN and Infinity stay", "double precision", {"'NaN'", "'Infinity'", "1"}, "1e308", 1,
           "1.0..1.0", "1.7976931348623157e308", 0, 2},
          {"bigint bounds", "bigint", {"-9223372036854775808", "9223372036854775807"}, "0", 1,
           "-9223372036854775808..-9223372036854775808", "9223372036854775807", 0, 1},
          {"timestamp -infinity", "timestamp", {"'-infinity'", "'2024-01-01'"}, "2000-01-01", 1,
           "-infinity..-infinity", "2025-01-01", 1, 0},
          // A real's value is no double's short form: the rows deleted are
          // the ones archived all the same.
          {"real 0.1 and 0.2", "real", {"0.1", "0.2", "'Infinity'"}, "0.15", 1, "0.1..0.1", "0.25", 1, 1},
          {"real bounds", "real", {"-3.4028235e38", "3.4028235e38"}, "0", 1, "-3.4028235e+38..-3.4028235e+38",
           "3.4028235e38", 0, 1},
          {"numeric NaN stays", "numeric", {"1.5", "'NaN'"}, "2", 1, "1.5..1.5", "1e10", 0, 1},
      },
      [&] { return connect(s.dsn(db.name)); });
}

TEST(Mariadb, WatermarkEdges) {
  const Server s{"mariadb"};
  Database db{s};
  test::check_watermark_edges(
      {
          {"double bounds", "double", {"-1.7976931348623157e308", "1.7976931348623157e308"}, "0", 1,
           "-1.7976931348623157e+308..-1.7976931348623157e+308", "1e308", 0, 1},
          // MariaDB keeps no negative zero: the column holds 0.
          {"double -0", "double", {"-0e0", "0.5"}, "0.25", 1, "0.0..0.0", "1", 1, 0},
          {"double, the least subnormal", "double", {"2.2250738585072014e-308", "1"}, "1e-300", 1,
           "2.2250738585072014e-308..2.2250738585072014e-308", "2", 1, 0},
          {"bigint bounds", "bigint", {"-9223372036854775808", "9223372036854775807"}, "0", 1,
           "-9223372036854775808..-9223372036854775808", "9223372036854775807", 0, 1},
          {"bigint unsigned top", "bigint unsigned", {"0", "18446744073709551615"}, "1", 1, "0..0",
           "18446744073709551615", 0, 1},
          // A float is read as the double it is, whose digits the cursor
          // compares with exactly.
          {"float 0.1 and 0.2", "float", {"0.1", "0.2", "1"}, "0.15", 1, "0.10000000149011612..0.10000000149011612",
           "0.25", 1, 1},
          {"float bounds", "float", {"-3.40282e38", "3.40282e38"}, "0", 1,
           "-3.402820018375656e+38..-3.402820018375656e+38", "3.40282e38", 0, 1},
      },
      [&] { return connect(s.dsn(db.name)); });
}

TEST(Postgres, ArchiveAndDelete) { archive_and_delete("pg"); }
TEST(Postgres, PlaceholderInsideAQuotedTableName) {
  const Server s{"pg"};
  Database db{s};
  s.sql(db.name, "CREATE TABLE \"a%sb\"(ts int, v text); INSERT INTO \"a%sb\" VALUES (1, 'x'), (5, 'y')");
  qv5::test::TempDir out;
  auto conn = connect(s.dsn(db.name));
  ArchiveOptions o;
  o.log = [](const std::string&) {};
  EXPECT_EQ(archive(*conn, "a%sb", "ts", db_text("3"), out.dir(), o)["rows"], 1);
}
TEST(Mariadb, ArchiveAndDelete) { archive_and_delete("mariadb"); }

// An option file that asks for another character set: text still arrives
// as UTF-8.
TEST(Mariadb, TextIsUtf8WhateverTheOptionFileSays) {
  const Server s{"mariadb"};
  Database db{s};
  make_events(s, db.name);
  qv5::test::TempDir home;
  write_file(home.path(".my.cnf"), "[client]\ndefault-character-set=latin1\n");
  const char* was = std::getenv("HOME");
  const std::string saved = was ? was : "";
  ::setenv("HOME", home.dir().c_str(), 1);
  auto conn = connect(s.dsn(db.name));
  if (was) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  auto cur = conn->cursor();
  cur->execute("SELECT msg FROM ev WHERE id = 1", {});
  const auto rows = cur->fetchmany(10);
  conn->close();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text_form(rows[0][0]), "a,\"q\"\n\xc3\xa9");
}

// A run killed at each step, then one that finishes: every row exactly once,
// in the table or in an archive.
void kill_at_each_step(const std::string& kind) {
  const Server s{kind};
  for (const test::KillCase& c : test::kill_cases()) {
    if (!c.engine.empty() && kind != "mariadb") continue;
    Database db{s};
    for (const std::string& sql : test::kill_table_sql(c)) s.sql(db.name, sql);
    test::check_kill_case(std::string(QV5_BIN_DIR) + "/db_cold_tier", c, s.dsn(db.name), [&] {
      std::vector<std::string> ids;
      const std::string text = s.sql(db.name, "SELECT id FROM events ORDER BY id");
      size_t start = 0;
      for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        ids.push_back(text.substr(start, nl - start));
      return ids;
    }, [&](const std::string& sql) { s.sql(db.name, sql); }, kind == "pg");
  }
}

void primary_key_decides(const std::string& kind) {
  const Server s{kind};
  Database db{s};
  test::check_primary_key_decides(
      std::string(QV5_BIN_DIR) + "/db_cold_tier", s.dsn(db.name), [&](const std::string& sql) { s.sql(db.name, sql); },
      [&] {
        std::vector<std::string> rows;
        std::string text = s.sql(db.name, "SELECT id, ts, msg FROM keyed ORDER BY id");
        for (char& c : text)
          if (c == '\t') c = '|';
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
          rows.push_back(text.substr(start, nl - start));
        return rows;
      });
}

void keyless_replay(const std::string& kind) {
  const Server s{kind};
  Database db{s};
  test::check_keyless_replay(
      std::string(QV5_BIN_DIR) + "/db_cold_tier", s.dsn(db.name), [&](const std::string& sql) { s.sql(db.name, sql); },
      [&] {
        std::vector<std::string> rows;
        std::string text = s.sql(db.name, "SELECT ts, msg FROM ev");
        for (char& c : text)
          if (c == '\t') c = '|';
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
          rows.push_back(text.substr(start, nl - start));
        return rows;
      },
      kind == "pg");
}

// A connection to PostgreSQL that answers as a server that no longer
// remembers a transaction (once enough transactions have passed): the
// status of every transaction id is NULL.
class ForgetfulConnection : public Connection {
 public:
  explicit ForgetfulConnection(Connection& inner) : inner_(inner) {}
  std::unique_ptr<Cursor> cursor() override {
    struct Forgetful : Cursor {
      std::unique_ptr<Cursor> inner;
      explicit Forgetful(std::unique_ptr<Cursor> c) : inner(std::move(c)) {}
      void execute(const std::string& sql, const std::vector<DbValue>& params) override {
        const std::string ask = "SELECT pg_catalog.txid_status(";
        if (sql.rfind(ask, 0) != 0) return inner->execute(sql, params);
        const std::string id = sql.substr(ask.size(), sql.size() - ask.size() - 1);
        inner->execute("SELECT CAST(NULL AS text) FROM (SELECT CAST(" + id + " AS bigint) AS id) AS forgotten", params);
      }
      const std::vector<ColumnDescription>& description() const override { return inner->description(); }
      std::vector<std::vector<DbValue>> fetchmany(int64_t n) override { return inner->fetchmany(n); }
      int64_t rowcount() const override { return inner->rowcount(); }
    };
    return std::make_unique<Forgetful>(inner_.cursor());
  }
  void commit() override { inner_.commit(); }
  void rollback() override { inner_.rollback(); }
  void begin_write() override { inner_.begin_write(); }
  void close() override { inner_.close(); }
  std::string driver_name() const override { return inner_.driver_name(); }
  std::optional<std::string> paramstyle() const override { return inner_.paramstyle(); }

 private:
  Connection& inner_;
};

// A committed run, then the same keys written again with new text, for
// each kind of key the server takes (none takes a NULL in a key): no row the
// run archived is lost. PostgreSQL says the run committed, unless it has
// forgotten the transaction (`forgotten`); MariaDB cannot say. Where nothing
// can say, the container waits for a person.
void keyed_replay(const std::string& kind, bool forgotten) {
  const Server s{kind};
  // On MariaDB, also tables whose engine cannot roll back.
  const std::vector<std::string> engines =
      kind == "mariadb" ? std::vector<std::string>{"", "MyISAM", "Aria"} : std::vector<std::string>{""};
  for (const std::string& engine : engines)
  for (const test::ReplayKey& key : test::replay_keys()) {
    if (key.null_ids) continue;
    Database db{s};
    const std::string dsn = s.dsn(db.name);
    test::SettlingRun settle;
    if (forgotten)
      settle = [&](const std::vector<std::string>&, const std::string& out) {
        auto inner = connect(dsn);
        ForgetfulConnection conn(*inner);
        qv5::test::ProgramResult r;
        ArchiveOptions o;
        o.delete_rows = true;
        o.log = [&r](const std::string& line) { r.out += line + "\n"; };
        archive(conn, "ev", "ts", db_text("11"), out, o);
        inner->close();
        r.status = 0;
        return r;
      };
    test::check_keyed_replay(
        std::string(QV5_BIN_DIR) + "/db_cold_tier", dsn, key, [&](const std::string& sql) { s.sql(db.name, sql); },
        [&] {
          std::vector<std::string> rows;
          std::string text = s.sql(db.name, "SELECT id, part, ts, msg FROM ev");
          std::replace(text.begin(), text.end(), '\t', '|');
          for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            rows.push_back(text.substr(start, nl - start));
          return rows;
        },
        kind == "pg" && !forgotten, settle,
        // What the server said is in the line, beside what the table holds.
        forgotten ? "the server no longer knows whether its transaction " : "", engine);
  }
}

TEST(Postgres, KeyedRowsWrittenAgainAfterACommittedRun) { keyed_replay("pg", false); }
TEST(Postgres, KeyedRowsWrittenAgainOnceTheServerForgot) { keyed_replay("pg", true); }
TEST(Mariadb, KeyedRowsWrittenAgainAfterACommittedRun) { keyed_replay("mariadb", false); }

// PostgreSQL says the run committed; MariaDB cannot, so the container waits.
TEST(Postgres, KeylessRowsWrittenAgainAfterACommittedRun) { keyless_replay("pg"); }
TEST(Mariadb, KeylessRowsWrittenAgainAfterACommittedRun) { keyless_replay("mariadb"); }

TEST(Postgres, PrimaryKeyDecidesWhatADeadRunLeft) { primary_key_decides("pg"); }
TEST(Mariadb, PrimaryKeyDecidesWhatADeadRunLeft) { primary_key_decides("mariadb"); }

// Whether process `pid` (a child not yet waited for) has ended.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// A run with --delete ended by SIGTERM while its DELETE runs on the server
// (it waits for a row another session holds), for each engine. A table that
// rolls back keeps every row; the signal removes nothing the run placed,
// and the next run settles it by its ledger (no intent line, so no DELETE
// committed) and archives every row once. An engine that cannot roll back
// is refused before any DELETE, in one sentence, and every row stays.
TEST(Mariadb, SigtermDuringTheDeleteLosesNoRow) {
  const Server s{"mariadb"};
  const std::string program = std::string(QV5_BIN_DIR) + "/db_cold_tier";
  for (const std::string engine : {"MyISAM", "Aria", "MEMORY", "InnoDB"}) {
    SCOPED_TRACE(engine);
    Database db{s};
    s.sql(db.name, "CREATE TABLE ev(id int PRIMARY KEY, ts int, msg varchar(20)) ENGINE=" + engine);
    s.sql(db.name, "INSERT INTO ev SELECT seq, seq, CONCAT('m', seq) FROM seq_1_to_60");
    // A shared lock on a row of the range: the run reads beside it and its
    // DELETE waits for it.
    auto holder = connect(s.dsn(db.name));
    {
      auto cur = holder->cursor();
      cur->execute("SELECT id FROM ev WHERE id = 50 LOCK IN SHARE MODE", {});
      cur->fetchmany(10);
    }
    qv5::test::TempDir dir;
    const std::string out = dir.path("arc");
    const std::vector<std::string> args{"archive", "--dsn", s.dsn(db.name), "--table", "ev", "--watermark", "ts",
                                        "--before", "51", "--out", out, "--delete"};
    qv5::test::RunningProgram run = qv5::test::start_program(program, args);
    // The run's DELETE takes 5 s at least; the server lists it, or the
    // trigger's statement it runs for each row.
    auto watch = connect(s.dsn(db.name));
    bool deleting = false;
    while (!deleting && !ended(run.pid())) {
      auto cur = watch->cursor();
      cur->execute("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> CONNECTION_ID() AND INFO LIKE "
                   "'DELETE FROM%ts%'",
                   {db_text(db.name)});
      deleting = !cur->fetchmany(1).empty();
      watch->rollback();
      if (!deleting) ::usleep(20000);
    }
    watch->close();
    if (deleting) ::kill(run.pid(), SIGTERM);
    const qv5::test::ProgramResult r = run.wait();
    const auto count = [&] { return s.sql(db.name, "SELECT count(*) FROM ev"); };
    if (engine != "InnoDB") {
      holder->close();
      EXPECT_FALSE(deleting);
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_EQ(r.err, test::no_rollback_refusal("ev", engine));
      EXPECT_FALSE(path_exists(out));
      EXPECT_EQ(count(), "60\n");
      continue;
    }
    ASSERT_TRUE(deleting) << r.out << r.err;
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
    // What it placed stays, named by its line, for the next run to settle;
    // its work files went with the signal, their folder left empty.
    const std::vector<std::string> files = qv5::test::TempDir::entries_of(out);
    ASSERT_EQ(files.size(), 4u);
    const std::string name = files[2];
    EXPECT_EQ(files, (std::vector<std::string>{LEDGER, ".db_cold_tier_work", name, name + ".schema.json"}));
    EXPECT_EQ(qv5::test::TempDir::entries_of(out + "/.db_cold_tier_work"), std::vector<std::string>{});
    // The server rolls back the dead run's session once it notices.
    holder->rollback();
    holder->close();
    s.sql(db.name, "LOCK TABLES ev WRITE; UNLOCK TABLES");
    EXPECT_EQ(count(), "60\n");

    const qv5::test::ProgramResult next = qv5::test::run_program(program, args);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_NE(next.out.find("  settled " + name + ": its run ended before it wrote the intent line that precedes "
                            "its commit, so it deleted no row; container removed\n"),
              std::string::npos)
        << next.out;
    EXPECT_NE(next.out.find("  archived 50 rows of ev [1..50] -> " + name), std::string::npos) << next.out;
    EXPECT_EQ(count(), "10\n");
    std::vector<std::string> ids;
    for (const Row& row : query(out, "ev", {}, {"id"}, 1000).rows) ids.push_back(row.at(0));
    std::vector<std::string> expected;
    for (int i = 1; i <= 50; ++i) expected.push_back(std::to_string(i));
    std::sort(ids.begin(), ids.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
  }
}

// The table of the deletion refusals: ev(id, ts, msg), ids and ts 1..20.
void make_twenty(const Server& s, const std::string& db) {
  const bool pg = s.kind == "pg";
  s.sql(db, "CREATE TABLE ev(id int PRIMARY KEY, ts int, msg varchar(20))");
  s.sql(db, pg ? "INSERT INTO ev SELECT g, g, 'm' || g FROM generate_series(1, 20) g"
               : "INSERT INTO ev SELECT seq, seq, CONCAT('m', seq) FROM seq_1_to_20");
}

std::string reach_refusal(const std::string& through) {
  return "error: not deleting from ev: its DELETE would reach beyond the archived rows through " + through +
         ", and no archive would hold what it changes there; nothing done (archive it without --delete)\n";
}

const std::string PROGRAM = std::string(QV5_BIN_DIR) + "/db_cold_tier";

std::vector<std::string> delete_args(const std::string& dsn, const std::string& out, const std::string& before = "16") {
  return {"archive", "--dsn", dsn, "--table", "ev", "--watermark", "ts", "--before", before, "--out", out, "--delete"};
}

// A DELETE that would change rows outside the table (a key that cascades
// or sets NULL in a child table, a trigger, a rule; on PostgreSQL the same
// on any partition or inheritance child, or a child's own columns, which
// the export does not hold), that the server does not allow the
// connection, or whose reach the connection's user may not see in the
// catalog, is refused in one sentence before anything is made, naming what
// it would reach or could not see: every row stays where it was, in the
// table and beside it.
struct ReachCase {
  const char* name;
  const char* kind;  // the one server it runs on; "" both
  // Run in the test's database after ev is made; "{db}" stands for its
  // name, "{port}" for the server's port.
  std::vector<std::string> setup;
  // Standard error, exact ("{db}" its database's name); or its start when
  // the server's own words follow it.
  std::string err;
  // A user of the run's own ("" the servers' own), made by the test and
  // given `grants` ("{user}" its name, "{db}" the database's).
  std::string user = "";
  // Queries and what they give afterwards, as before the run.
  std::vector<std::pair<std::string, std::string>> unchanged = {};
  // What `user` is granted.
  std::vector<std::string> grants = {};
  // Run at the end, before the database is dropped.
  std::vector<std::string> teardown = {};
  // Grants the refusal advises; once given, the run sees what its DELETE
  // would reach and is refused by that (`err_advised`).
  std::vector<std::string> advised = {};
  std::string err_advised = "";
};

// `text` with each "{name}" replaced by its value.
std::string filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values)
    for (size_t at; (at = text.find("{" + name + "}")) != std::string::npos;)
      text.replace(at, name.size() + 2, value);
  return text;
}

// ev(id, ts, msg) again as a table partitioned by id, ev_a holding 1..10
// and ev_b 11..20.
const std::vector<std::string> PARTITIONED_EV{
    "DROP TABLE ev",
    "CREATE TABLE ev(id int PRIMARY KEY, ts int, msg varchar(20)) PARTITION BY RANGE (id)",
    "CREATE TABLE ev_a PARTITION OF ev FOR VALUES FROM (1) TO (11)",
    "CREATE TABLE ev_b PARTITION OF ev FOR VALUES FROM (11) TO (21)",
    "INSERT INTO ev SELECT g, g, 'm' || g FROM generate_series(1, 20) g"};

// ev(id, ts, msg) holding 1..10 itself and 11..20 in the inheritance child
// `child`, made by `child_sql`.
std::vector<std::string> inherited_ev(const std::string& child, const std::string& child_sql) {
  return {"DROP TABLE ev",
          "CREATE TABLE ev(id int PRIMARY KEY, ts int, msg varchar(20))",
          child_sql,
          "INSERT INTO ev SELECT g, g, 'm' || g FROM generate_series(1, 10) g",
          "INSERT INTO " + child + " (id, ts, msg) SELECT g, g, 'm' || g FROM generate_series(11, 20) g"};
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The refusal of a run whose user may not see in the catalog what its
// DELETE from ev would reach.
std::string unseen_refusal(const std::string& unseen, const std::string& grants) {
  return "error: not deleting from ev: the catalog this connection's user may read does not show " + unseen +
         ", so nothing says what else its DELETE would reach; nothing done (archive it without --delete, or grant "
         "the user " + grants + ")\n";
}
const std::string UNSEEN_KEYS =
    "every foreign key that could cascade from it (this user is granted, in its own name, no privilege besides "
    "SELECT on *.*)";
const std::string UNSEEN_TRIGGERS = "its triggers (this user is granted, in its own name, no TRIGGER privilege on it)";

const std::vector<ReachCase>& reach_cases() {
  static const std::string plpgsql = " RETURNS trigger LANGUAGE plpgsql AS $$BEGIN ";
  static const std::vector<ReachCase> cases{
      {"a child whose rows cascade", "",
       {"CREATE TABLE child(cid int PRIMARY KEY, ev_id int, CONSTRAINT fk_child FOREIGN KEY (ev_id) REFERENCES ev(id) "
        "ON DELETE CASCADE)",
        "INSERT INTO child SELECT id, id FROM ev"},
       reach_refusal("the foreign key fk_child of child (ON DELETE CASCADE)"),
       "",
       {{"SELECT count(*) FROM child", "20\n"}}},
      {"a child whose key is set to NULL", "",
       {"CREATE TABLE child(cid int PRIMARY KEY, ev_id int, CONSTRAINT fk_null FOREIGN KEY (ev_id) REFERENCES ev(id) "
        "ON DELETE SET NULL)",
        "INSERT INTO child SELECT id, id FROM ev"},
       reach_refusal("the foreign key fk_null of child (ON DELETE SET NULL)"),
       "",
       {{"SELECT count(ev_id) FROM child", "20\n"}}},
      {"a DELETE trigger writing to a MyISAM table", "mariadb",
       {"CREATE TABLE deleted_log(id int) ENGINE=MyISAM",
        "CREATE TRIGGER ev_log AFTER DELETE ON ev FOR EACH ROW INSERT INTO deleted_log VALUES (OLD.id)"},
       reach_refusal("the trigger ev_log on DELETE"),
       "",
       {{"SELECT count(*) FROM deleted_log", "0\n"}}},
      {"a DELETE trigger writing to another table", "pg",
       {"CREATE TABLE deleted_log(id int)",
        "CREATE FUNCTION log_delete()" + plpgsql + "INSERT INTO deleted_log VALUES (OLD.id); RETURN OLD; END$$",
        "CREATE TRIGGER ev_log AFTER DELETE ON ev FOR EACH ROW EXECUTE FUNCTION log_delete()"},
       reach_refusal("the trigger ev_log on DELETE"),
       "",
       {{"SELECT count(*) FROM deleted_log", "0\n"}}},
      {"a soft-delete trigger", "pg",
       {"CREATE FUNCTION soft_delete()" + plpgsql + "UPDATE ev SET msg = 'gone' WHERE id = OLD.id; RETURN NULL; END$$",
        "CREATE TRIGGER ev_soft BEFORE DELETE ON ev FOR EACH ROW EXECUTE FUNCTION soft_delete()"},
       reach_refusal("the trigger ev_soft on DELETE"),
       "",
       {{"SELECT count(*) FROM ev WHERE msg = 'gone'", "0\n"}}},
      {"a rule that does nothing instead", "pg",
       {"CREATE RULE ev_keep AS ON DELETE TO ev DO INSTEAD NOTHING"},
       reach_refusal("the rule ev_keep on DELETE")},
      {"a cascading child, a trigger and a rule at once", "pg",
       {"CREATE TABLE child(cid int PRIMARY KEY, ev_id int, CONSTRAINT fk_child FOREIGN KEY (ev_id) REFERENCES ev(id) "
        "ON DELETE CASCADE)",
        "CREATE TABLE deleted_log(id int)",
        "CREATE FUNCTION log_delete()" + plpgsql + "INSERT INTO deleted_log VALUES (OLD.id); RETURN OLD; END$$",
        "CREATE TRIGGER ev_log AFTER DELETE ON ev FOR EACH ROW EXECUTE FUNCTION log_delete()",
        "CREATE RULE ev_also AS ON DELETE TO ev DO ALSO INSERT INTO deleted_log VALUES (OLD.id)"},
       reach_refusal("the foreign key fk_child of child (ON DELETE CASCADE), the rule ev_also on DELETE and the "
                     "trigger ev_log on DELETE")},
      {"no DELETE privilege", "pg", {},
       "error: not deleting from ev: the server refuses this connection a DELETE on it (",
       "select_only", {}, {"GRANT SELECT ON ev TO {user}"}},
      {"no DELETE privilege", "mariadb", {},
       "error: not deleting from ev: the server refuses this connection a DELETE on it (",
       "select_only", {}, {"GRANT SELECT ON {db}.* TO '{user}'@'%'"}},
      {"a table referencing a partition, ON DELETE CASCADE", "pg",
       joined(PARTITIONED_EV,
              {"CREATE TABLE c_leaf(cid int PRIMARY KEY, ev_id int, CONSTRAINT fk_leaf FOREIGN KEY (ev_id) "
               "REFERENCES ev_a(id) ON DELETE CASCADE)",
               "INSERT INTO c_leaf SELECT id, id FROM ev_a"}),
       reach_refusal("the foreign key fk_leaf of c_leaf referencing the partition ev_a (ON DELETE CASCADE)"),
       "",
       {{"SELECT count(*) FROM c_leaf", "10\n"}}},
      {"a DELETE trigger on a partition", "pg",
       joined(PARTITIONED_EV,
              {"CREATE TABLE audit(id int)",
               "CREATE FUNCTION audit_delete()" + plpgsql + "INSERT INTO audit VALUES (OLD.id); RETURN OLD; END$$",
               "CREATE TRIGGER ev_a_audit AFTER DELETE ON ev_a FOR EACH ROW EXECUTE FUNCTION audit_delete()"}),
       reach_refusal("the trigger ev_a_audit of the partition ev_a on DELETE"),
       "",
       {{"SELECT count(*) FROM audit", "0\n"}}},
      {"a DELETE trigger on a partition of a partition", "pg",
       {"DROP TABLE ev",
        "CREATE TABLE ev(id int, ts int, msg varchar(20)) PARTITION BY RANGE (id)",
        "CREATE TABLE ev_a PARTITION OF ev FOR VALUES FROM (1) TO (21) PARTITION BY RANGE (ts)",
        "CREATE TABLE ev_a1 PARTITION OF ev_a FOR VALUES FROM (1) TO (21)",
        "INSERT INTO ev SELECT g, g, 'm' || g FROM generate_series(1, 20) g",
        "CREATE TABLE audit(id int)",
        "CREATE FUNCTION audit_delete()" + plpgsql + "INSERT INTO audit VALUES (OLD.id); RETURN OLD; END$$",
        "CREATE TRIGGER ev_a1_audit AFTER DELETE ON ev_a1 FOR EACH ROW EXECUTE FUNCTION audit_delete()"},
       reach_refusal("the trigger ev_a1_audit of the partition ev_a1 on DELETE"),
       "",
       {{"SELECT count(*) FROM audit", "0\n"}}},
      {"an inheritance child with a column of its own, and a table referencing it ON DELETE CASCADE", "pg",
       joined(inherited_ev("ih_kid", "CREATE TABLE ih_kid(extra text, PRIMARY KEY (id)) INHERITS (ev)"),
              {"UPDATE ih_kid SET extra = 'x' || id",
               "CREATE TABLE kid_ref(rid int PRIMARY KEY, kid int, CONSTRAINT fk_kid FOREIGN KEY (kid) REFERENCES "
               "ih_kid(id) ON DELETE CASCADE)",
               "INSERT INTO kid_ref SELECT id, id FROM ih_kid"}),
       reach_refusal("the column extra of the inheritance child ih_kid and the foreign key fk_kid of kid_ref "
                     "referencing the inheritance child ih_kid (ON DELETE CASCADE)"),
       "",
       {{"SELECT count(extra) FROM ih_kid", "10\n"}, {"SELECT count(*) FROM kid_ref", "10\n"}}},
      {"an inheritance child with a column of its own", "pg",
       inherited_ev("ih_kid", "CREATE TABLE ih_kid(extra text DEFAULT 'x') INHERITS (ev)"),
       reach_refusal("the column extra of the inheritance child ih_kid"),
       "",
       {{"SELECT count(extra) FROM ih_kid", "10\n"}}},
      {"a row DELETE trigger on the child of an inheritance child", "pg",
       joined(inherited_ev("ih_grand", "CREATE TABLE ih_kid() INHERITS (ev); CREATE TABLE ih_grand() INHERITS "
                                       "(ih_kid)"),
              {"CREATE TABLE audit(id int)",
               "CREATE FUNCTION audit_delete()" + plpgsql + "INSERT INTO audit VALUES (OLD.id); RETURN OLD; END$$",
               "CREATE TRIGGER ih_grand_audit AFTER DELETE ON ih_grand FOR EACH ROW EXECUTE FUNCTION "
               "audit_delete()"}),
       reach_refusal("the trigger ih_grand_audit of the inheritance child ih_grand on DELETE"),
       "",
       {{"SELECT count(*) FROM audit", "0\n"}}},
      {"a view over a table with a column it does not show", "pg",
       {"DROP TABLE ev",
        "CREATE TABLE ev_base(id int PRIMARY KEY, ts int, msg varchar(20), note text)",
        "INSERT INTO ev_base SELECT g, g, 'm' || g, 'n' || g FROM generate_series(1, 20) g",
        "CREATE VIEW ev AS SELECT id, ts, msg FROM ev_base"},
       reach_refusal("the view ev itself, whose DELETE deletes from the tables it reads"),
       "",
       {{"SELECT count(note) FROM ev_base", "20\n"}}},
      {"a partition that is a foreign table, its rows referenced ON DELETE CASCADE where they are", "pg",
       {"DROP TABLE ev",
        "CREATE TABLE ev(id int, ts int, msg varchar(20)) PARTITION BY RANGE (id)",
        "CREATE TABLE ev_a PARTITION OF ev FOR VALUES FROM (1) TO (11)",
        "INSERT INTO ev SELECT g, g, 'm' || g FROM generate_series(1, 10) g",
        "CREATE TABLE ev_far(id int PRIMARY KEY, ts int, msg varchar(20))",
        "INSERT INTO ev_far SELECT g, g, 'm' || g FROM generate_series(11, 20) g",
        "CREATE TABLE far_kid(id int REFERENCES ev_far ON DELETE CASCADE)",
        "INSERT INTO far_kid SELECT id FROM ev_far",
        "CREATE EXTENSION postgres_fdw",
        "CREATE SERVER far FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host '127.0.0.1', port '{port}', dbname "
        "'{db}')",
        "CREATE USER MAPPING FOR CURRENT_USER SERVER far",
        "CREATE FOREIGN TABLE ev_b PARTITION OF ev FOR VALUES FROM (11) TO (21) SERVER far OPTIONS (table_name "
        "'ev_far')"},
       reach_refusal("the partition ev_b, a foreign table whose DELETE acts on another server"),
       "",
       {{"SELECT count(*) FROM far_kid", "10\n"}}},
      {"a user with SELECT, INSERT and DELETE on ev alone, and a child it cannot see", "mariadb",
       {"CREATE TABLE kid(kid int PRIMARY KEY, ev_id int, CONSTRAINT kid_ibfk_1 FOREIGN KEY (ev_id) REFERENCES "
        "ev(id) ON DELETE CASCADE)",
        "INSERT INTO kid SELECT id, id FROM ev"},
       unseen_refusal(UNSEEN_KEYS + " nor " + UNSEEN_TRIGGERS, "REFERENCES ON *.* and TRIGGER ON {db}.ev"),
       "t_only",
       {{"SELECT count(*) FROM kid", "20\n"}},
       {"GRANT SELECT, INSERT, DELETE ON {db}.ev TO '{user}'@'%'"},
       {},
       {"GRANT REFERENCES ON *.* TO '{user}'@'%'", "GRANT TRIGGER ON {db}.ev TO '{user}'@'%'"},
       reach_refusal("the foreign key kid_ibfk_1 of kid (ON DELETE CASCADE)")},
      {"a user whose default role holds every privilege", "mariadb", {},
       unseen_refusal(UNSEEN_KEYS + " nor " + UNSEEN_TRIGGERS, "REFERENCES ON *.* and TRIGGER ON {db}.ev"),
       "by_role",
       {},
       {"CREATE ROLE {user}_r", "GRANT ALL ON *.* TO {user}_r", "GRANT {user}_r TO '{user}'@'%'",
        "SET DEFAULT ROLE {user}_r FOR '{user}'@'%'"},
       {"DROP ROLE {user}_r"}},
      {"a user with every privilege on the database, and a child in another database", "mariadb",
       {"CREATE DATABASE {db}_other",
        "CREATE TABLE {db}_other.kid(kid int PRIMARY KEY, ev_id int, CONSTRAINT kid_ibfk_1 FOREIGN KEY (ev_id) "
        "REFERENCES {db}.ev(id) ON DELETE CASCADE)",
        "INSERT INTO {db}_other.kid SELECT id, id FROM ev"},
       unseen_refusal(UNSEEN_KEYS, "REFERENCES ON *.*"),
       "db_only",
       {{"SELECT count(*) FROM {db}_other.kid", "20\n"}},
       {"GRANT ALL ON {db}.* TO '{user}'@'%'"},
       {"DROP DATABASE {db}_other"},
       {"GRANT REFERENCES ON *.* TO '{user}'@'%'"},
       reach_refusal("the foreign key kid_ibfk_1 of {db}_other.kid (ON DELETE CASCADE)")},
  };
  return cases;
}

void delete_reaching_beyond_is_refused(const std::string& kind) {
  const Server s{kind};
  for (const ReachCase& c : reach_cases()) {
    if (*c.kind && c.kind != kind) continue;
    SCOPED_TRACE(c.name);
    Database db{s};
    const std::string user = c.user.empty() ? "" : db.name + "_" + c.user;
    const std::map<std::string, std::string> names{
        {"db", db.name}, {"user", user}, {"port", s.env.at(kind == "pg" ? "QV5_TEST_PG_PORT" : "QV5_TEST_MYSQL_PORT")}};
    make_twenty(s, db.name);
    for (const std::string& sql : c.setup) s.sql(db.name, filled(sql, names));
    if (!user.empty()) {
      if (kind == "pg") s.sql(db.name, "CREATE ROLE " + user + " LOGIN");
      else s.sql("", "CREATE USER '" + user + "'@'%'");
      for (const std::string& sql : c.grants) s.sql(db.name, filled(sql, names));
    }
    const bool server_words = c.err.back() != '\n';
    qv5::test::TempDir dir;
    const std::string out = dir.path("arc");
    const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, delete_args(s.dsn(db.name, user), out));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    if (!server_words) {
      EXPECT_EQ(r.err, filled(c.err, names));
    } else {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      const std::string tail = "); nothing done (archive it without --delete, or grant DELETE on it)\n";
      EXPECT_TRUE(r.err.size() > tail.size() && r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
          << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_FALSE(path_exists(out));
    EXPECT_EQ(s.sql(db.name, "SELECT count(*), min(id), max(id) FROM ev"), kind == "pg" ? "20|1|20\n" : "20\t1\t20\n");
    for (const auto& [sql, want] : c.unchanged) EXPECT_EQ(s.sql(db.name, filled(sql, names)), want) << sql;
    if (!c.advised.empty()) {
      for (const std::string& sql : c.advised) s.sql(db.name, filled(sql, names));
      const qv5::test::ProgramResult seen =
          qv5::test::run_program(PROGRAM, delete_args(s.dsn(db.name, user), dir.path("advised")));
      EXPECT_EQ(seen.status, 2) << seen.out << seen.err;
      EXPECT_EQ(seen.err, filled(c.err_advised, names));
      for (const auto& [sql, want] : c.unchanged) EXPECT_EQ(s.sql(db.name, filled(sql, names)), want) << sql;
    }
    // Without --delete the rows are archived and stay.
    std::vector<std::string> copy = delete_args(s.dsn(db.name, user), out);
    copy.pop_back();
    const qv5::test::ProgramResult plain = qv5::test::run_program(PROGRAM, copy);
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_NE(plain.out.find("  archived 15 rows of ev [1..15]"), std::string::npos) << plain.out;
    EXPECT_EQ(s.sql(db.name, "SELECT count(*) FROM ev"), "20\n");
    if (!user.empty()) {
      if (kind == "pg") {
        s.sql(db.name, "DROP OWNED BY " + user);
        s.sql("", "DROP ROLE " + user);
      } else {
        s.sql("", "DROP USER '" + user + "'@'%'");
      }
    }
    for (const std::string& sql : c.teardown) s.sql(db.name, filled(sql, names));
  }
}

// Every kind of watermark column against bounds of every shape.
void cutoff_typed_by_its_column(const std::string& kind) {
  const Server s{kind};
  Database db{s};
  test::check_cutoff_table(
      PROGRAM, kind == "pg" ? test::Db::pg : test::Db::mariadb, s.dsn(db.name),
      [&](const std::string& sql) { s.sql(db.name, sql); },
      [&] { return std::stoll(s.sql(db.name, "SELECT count(*) FROM ev")); });
}
TEST(Postgres, CutoffTypedByItsColumn) { cutoff_typed_by_its_column("pg"); }
TEST(Mariadb, CutoffTypedByItsColumn) { cutoff_typed_by_its_column("mariadb"); }

// A table or column the catalogue does not show the connection's user (a
// schema it may not use, a column it may not read) is refused with nothing
// done, in a sentence that says what the connection was shown, not that
// the database has no such thing.
void hidden_from_the_user(const std::string& kind) {
  const Server s{kind};
  const struct {
    const char* kind;
    std::vector<std::string> setup;  // as the server's owner; {user} is the run's user
    std::string dsn_tail;
    std::string err;
  } cases[] = {
      {"pg",
       {"CREATE SCHEMA hid", "CREATE TABLE hid.ev(id int, ts int)", "GRANT SELECT ON hid.ev TO {user}"},
       "?options=-csearch_path%3Dhid",
       "error: the database shows this connection no table 'ev' (PostgreSQL matches a name with its letter case); "
       "nothing done\n"},
      {"mariadb", {"CREATE TABLE ev(id int, ts int)", "GRANT SELECT (id) ON {db}.ev TO '{user}'@'%'"}, "",
       "error: ev shows this connection no column 'ts'; nothing done\n"},
  };
  for (const auto& c : cases) {
    if (c.kind != kind) continue;
    Database db{s};
    const std::string user = db.name + "_hid";
    if (kind == "pg") s.sql(db.name, "CREATE ROLE " + user + " LOGIN");
    else s.sql("", "CREATE USER '" + user + "'@'%'");
    for (const std::string& sql : c.setup) s.sql(db.name, filled(sql, {{"db", db.name}, {"user", user}}));
    qv5::test::TempDir dir;
    const qv5::test::ProgramResult r = qv5::test::run_program(
        PROGRAM, {"archive", "--dsn", s.dsn(db.name, user) + c.dsn_tail, "--table", "ev", "--watermark", "ts",
                  "--before", "5", "--out", dir.path("arc")});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(path_exists(dir.path("arc")));
    if (kind == "pg") {
      s.sql(db.name, "DROP OWNED BY " + user);
      s.sql("", "DROP ROLE " + user);
    } else {
      s.sql("", "DROP USER '" + user + "'@'%'");
    }
  }
}
TEST(Postgres, TableOrColumnHiddenFromTheUser) { hidden_from_the_user("pg"); }

// A watermark whose type an extension orders (citext, in public), named
// as it is or through domains over it: the run's session looks up no name
// through a search_path, yet its bounds compare by the type's own
// operators, the order its ORDER BY and the next run's cursor follow, not
// as the text the type casts to. Every row is archived once and no row
// above the cut-off is deleted.
TEST(Postgres, WatermarkOrderedByAnExtensionsOperators) {
  const Server s{"pg"};
  Database db{s};
  s.sql(db.name, "CREATE EXTENSION citext");
  s.sql(db.name, "CREATE DOMAIN ci AS citext");
  s.sql(db.name, "CREATE DOMAIN ci_of_ci AS ci");
  for (const std::string type : {"citext", "ci", "ci_of_ci"}) {
    SCOPED_TRACE(type);
    s.sql(db.name, "DROP TABLE IF EXISTS ev");
    s.sql(db.name, "CREATE TABLE ev(id int, ts " + type + ")");
    s.sql(db.name, "INSERT INTO ev VALUES (1, 'a'), (2, 'B'), (3, 'c'), (4, 'D')");
    qv5::test::TempDir dir;
    const auto run = [&](const std::string& before, bool del) {
      std::vector<std::string> args{"archive", "--dsn", s.dsn(db.name), "--table", "ev", "--watermark", "ts",
                                    "--before", before, "--out", dir.path("arc")};
      if (del) args.push_back("--delete");
      return qv5::test::run_program(PROGRAM, args);
    };
    const qv5::test::ProgramResult first = run("c", true);
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("compares with it as text: 2 rows lie below it"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("  archived 2 rows of ev [a..B]"), std::string::npos) << first.out;
    EXPECT_EQ(s.sql(db.name, "SELECT id FROM ev ORDER BY id"), "3\n4\n");
    s.sql(db.name, "INSERT INTO ev VALUES (5, 'A')");  // below the cursor: the next run leaves it
    const qv5::test::ProgramResult second = run("e", false);
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("  archived 2 rows of ev [c..D]"), std::string::npos) << second.out;
    const qv5::test::ProgramResult q =
        qv5::test::run_program(PROGRAM, {"query", "--out", dir.path("arc"), "--table", "ev", "--select", "id"});
    // Each row once, in whichever archive holds it.
    std::vector<std::string> ids;
    for (size_t at = q.out.find('\n') + 1, nl; (nl = q.out.find('\n', at)) != std::string::npos; at = nl + 1)
      ids.push_back(q.out.substr(at, nl - at));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"})) << q.out << q.err;
  }
}

// A domain over a domain is read as the type beneath both: a number, with
// the width the nearer domain gives.
TEST(Postgres, CutoffThroughADomainOverADomain) {
  const Server s{"pg"};
  Database db{s};
  s.sql(db.name, "CREATE DOMAIN whole AS integer");
  s.sql(db.name, "CREATE DOMAIN whole_of_whole AS whole");
  s.sql(db.name, "CREATE DOMAIN money6 AS numeric(6,2)");
  s.sql(db.name, "CREATE DOMAIN money6_of_money6 AS money6");
  const struct {
    std::string type, before;
    bool refused;
    int64_t left;
  } cases[] = {
      {"whole_of_whole", "3", false, 2},
      {"whole_of_whole", "2147483648", true, 4},
      {"money6_of_money6", "3", false, 2},
      {"money6_of_money6", "12345", true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " < '" + c.before + "'");
    s.sql(db.name, "DROP TABLE IF EXISTS ev");
    s.sql(db.name, "CREATE TABLE ev(ts " + c.type + ")");
    s.sql(db.name, "INSERT INTO ev VALUES (1), (2), (3), (4)");
    qv5::test::TempDir dir;
    const qv5::test::ProgramResult r = qv5::test::run_program(
        PROGRAM, {"archive", "--dsn", s.dsn(db.name), "--table", "ev", "--watermark", "ts", "--before", c.before,
                  "--out", dir.path("arc"), "--delete"});
    if (c.refused) {
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_EQ(r.err, "error: --before " + py_repr_str(c.before) + " is not a value of ev.ts (public." + c.type +
                           "); nothing done\n");
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    EXPECT_EQ(s.sql(db.name, "SELECT count(*) FROM ev"), std::to_string(c.left) + "\n") << r.out;
  }
}
TEST(Mariadb, TableOrColumnHiddenFromTheUser) { hidden_from_the_user("mariadb"); }

// The types beyond the table's: widths, decimals, zones and a type no
// cut-off is read as, each read as the server holds it.
void cutoff_by_width_and_zone(const std::string& kind) {
  const Server s{kind};
  Database db{s};
  const bool pg = kind == "pg";
  const struct {
    std::string type, values, before;
    std::string refused;  // how the refusal names the type; empty when taken
    int64_t left = 0;     // rows of 4 left after the run
  } cases[] = {
      {pg ? "smallint" : "smallint", "1, 2, 3, 4", "32768", pg ? "smallint" : "smallint(6)"},
      {pg ? "smallint" : "smallint", "1, 2, 3, 4", "3", "", 2},
      {pg ? "integer" : "int unsigned", "1, 2, 3, 4", "-1", pg ? "" : "int(10) unsigned", pg ? 4 : 0},
      {pg ? "integer" : "int", "1, 2, 3, 4", "2147483648", pg ? "integer" : "int(11)"},
      {pg ? "real" : "float", "1.5, 2.5, 3.5, 4.5", "1e39", pg ? "real" : "float"},
      {pg ? "numeric(6,2)" : "decimal(6,2)", "1.25, 2.25, 3.25, 4.25", "3.25", "", 2},
      {pg ? "numeric(6,2)" : "decimal(6,2)", "1.25, 2.25, 3.25, 4.25", "2.2500001", "", 2},
      {pg ? "numeric(6,2)" : "decimal(6,2)", "1.25, 2.25, 3.25, 4.25", "12345", pg ? "numeric(6,2)" : "decimal(6,2)"},
      {pg ? "numeric(6,2)" : "decimal(6,2)", "1.25, 2.25, 3.25, 4.25", "nan", pg ? "numeric(6,2)" : "decimal(6,2)"},
      {"time", "'01:00', '02:00', '03:00', '04:00'", "02:30", "", 2},
      {"time", "'01:00', '02:00', '03:00', '04:00'", "25:00", pg ? "time without time zone" : "time"},
      {pg ? "timestamp" : "datetime", "'2024-01-01', '2024-01-02', '2024-01-03', '2024-01-04'",
       "2024-01-02 00:00:00+05", pg ? "timestamp without time zone" : "datetime"},
      // A zone offset is a moment on a type that keeps zones (22:00 UTC
      // here: one row lies below it); elsewhere the server would drop it.
      {pg ? "timestamptz" : "timestamp",
       pg ? "'2024-01-01 00:00:00+00', '2024-01-02 00:00:00+00', '2024-01-03 00:00:00+00', '2024-01-04 00:00:00+00'"
          : "'2024-01-01', '2024-01-02', '2024-01-03', '2024-01-04'",
       "2024-01-02 03:00:00+05", pg ? "" : "timestamp", 3},
      {pg ? "boolean" : "bit(1)", pg ? "true, false, true, false" : "1, 0, 1, 0", "1", pg ? "boolean" : "bit(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " < '" + c.before + "'");
    s.sql(db.name, "DROP TABLE IF EXISTS ev");
    s.sql(db.name, "CREATE TABLE ev(ts " + c.type + ")");
    std::string values = c.values;
    for (size_t at = 0; (at = values.find(", ", at)) != std::string::npos; at += 4) values.replace(at, 2, "), (");
    s.sql(db.name, "INSERT INTO ev VALUES (" + values + ")");
    qv5::test::TempDir dir;
    const qv5::test::ProgramResult r = qv5::test::run_program(
        PROGRAM, {"archive", "--dsn", s.dsn(db.name), "--table", "ev", "--watermark", "ts", "--before", c.before,
                  "--out", dir.path("arc"), "--delete"});
    if (c.refused == "boolean" || c.refused == "bit(1)") {
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(r.err, "error: ev.ts (" + c.refused + ") cannot be a watermark: a cut-off is read only for a column "
                       "of numbers, text, dates or times; nothing done\n");
      EXPECT_EQ(s.sql(db.name, "SELECT count(*) FROM ev"), "4\n");
      continue;
    }
    if (!c.refused.empty()) {
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_EQ(r.err, "error: --before " + py_repr_str(c.before) + " is not a value of ev.ts (" + c.refused +
                           "); nothing done\n");
      EXPECT_FALSE(path_exists(dir.path("arc")));
      EXPECT_EQ(s.sql(db.name, "SELECT count(*) FROM ev"), "4\n");
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(s.sql(db.name, "SELECT count(*) FROM ev"), std::to_string(c.left) + "\n") << r.out;
  }
}
TEST(Postgres, CutoffByWidthAndZone) { cutoff_by_width_and_zone("pg"); }
TEST(Mariadb, CutoffByWidthAndZone) { cutoff_by_width_and_zone("mariadb"); }

// TLS a MySQL DSN asks for is had or the run is refused, never run in the
// clear; the test server speaks no TLS. Each parameter that is honoured
// connects as asked.
TEST(Mariadb, DsnTlsAskedIsHadOrRefused) {
  const Server s{"mariadb"};
  Database db{s};
  make_twenty(s, db.name);
  const struct {
    std::string query;
    int status;
    std::string says;  // in standard error, or in standard output when the run goes through
  } cases[] = {
      {"?ssl-mode=REQUIRED", 1, "error: no TLS connection, which the DSN asks for (ssl-mode=REQUIRED)"},
      {"?ssl-mode=verify_identity", 1, "error: no TLS connection, which the DSN asks for (ssl-mode=VERIFY_IDENTITY): "},
      {"?ssl-ca=%2Fnonexistent%2Fca.pem", 1, "error: no TLS connection, which the DSN asks for (ssl- parameters): "},
      {"?ssl-mode=PREFERRED", 0, "  archived 15 rows of ev [1..15]"},
      {"?ssl-mode=DISABLED", 0, "  archived 15 rows of ev [1..15]"},
      {"?ssl-mode=on", 2, "error: the DSN's ssl-mode 'on' is none of DISABLED, PREFERRED, REQUIRED, VERIFY_CA and "
                          "VERIFY_IDENTITY; nothing done\n"},
      {"?sslmode=require", 2, "error: the DSN's parameter 'sslmode' is not one a mysql:// DSN takes here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    qv5::test::TempDir dir;
    const qv5::test::ProgramResult r =
        qv5::test::run_program(PROGRAM, delete_args(s.dsn(db.name) + c.query, dir.path("arc")));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
      s.sql(db.name, "DROP TABLE ev");
      make_twenty(s, db.name);
      continue;
    }
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(path_exists(dir.path("arc")));
    EXPECT_EQ(s.sql(db.name, "SELECT count(*) FROM ev"), "20\n");
  }
}

// libpq reads its own parameters: TLS asked of a server without it is
// refused by the client, an unknown parameter by name.
TEST(Postgres, DsnParametersAsLibpqReadsThem) {
  const Server s{"pg"};
  Database db{s};
  make_twenty(s, db.name);
  const struct {
    std::string query;
    int status;
    std::string err;
  } cases[] = {
      {"?sslmode=require", 1, "error: "},
      {"?sslmode=verify-full", 1, "error: "},
      {"?ssl-mode=REQUIRED", 2, "error: the DSN is not one libpq reads: invalid URI query parameter: \"ssl-mode\"; "
                                "nothing done\n"},
      // libpq keeps the last of a parameter given twice: TLS asked, then
      // taken back, in any spelling libpq reads.
      {"?sslmode=require&sslmode=disable", 2, "error: the DSN gives its parameter 'sslmode' twice; nothing done\n"},
      {"?ssl=true&sslmode=disable", 2, "error: the DSN gives its parameter 'sslmode' twice; nothing done\n"},
      {"?ssl%6dode=require&sslmode=disable", 2, "error: the DSN gives its parameter 'sslmode' twice; nothing done\n"},
      {"?sslmode=disable&sslmode=require", 2, "error: the DSN gives its parameter 'sslmode' twice; nothing done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    qv5::test::TempDir dir;
    const qv5::test::ProgramResult r =
        qv5::test::run_program(PROGRAM, delete_args(s.dsn(db.name) + c.query, dir.path("arc")));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    if (c.status == 1) {
      EXPECT_NE(r.err.find("SSL"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(path_exists(dir.path("arc")));
    EXPECT_EQ(s.sql(db.name, "SELECT count(*) FROM ev"), "20\n");
  }
}

// Catalogue look-alikes first on the session's search_path (a DSN's
// options, a role's or a database's setting) are never read: the run asks
// pg_catalog's own tables and functions, so an inheritance child with a
// column of its own is still seen and refuses --delete, and nothing is
// deleted whose values are in no archive.
TEST(Postgres, CatalogueLookAlikesFirstOnTheSearchPath) {
  const Server s{"pg"};
  const std::vector<std::string> catalogue{"pg_inherits", "pg_class",  "pg_attribute", "pg_constraint",
                                           "pg_trigger",  "pg_rewrite", "pg_index",     "pg_namespace"};
  const struct {
    const char* name;
    std::string schema;                 // where the look-alikes stand
    std::string path;                   // the session's search_path
    std::vector<std::string> set_path;  // how the session gets it
  } worlds[] = {
      {"in public, by the DSN's options", "public", "public,pg_catalog", {}},
      {"in a schema of their own, by the role's setting", "planted", "planted,public,pg_catalog",
       {"ALTER ROLE {user} SET search_path = planted, public, pg_catalog"}},
      {"in a schema of their own, by the database's setting", "planted", "planted,public,pg_catalog",
       {"ALTER DATABASE {db} SET search_path = planted, public, pg_catalog"}},
  };
  for (const auto& w : worlds) {
    SCOPED_TRACE(w.name);
    Database db{s};
    const std::string user = db.name + "_u";
    const std::map<std::string, std::string> names{{"db", db.name}, {"user", user}};
    make_twenty(s, db.name);
    for (const std::string& sql :
         inherited_ev("ih_kid", "CREATE TABLE ih_kid(extra text, PRIMARY KEY (id)) INHERITS (ev)"))
      s.sql(db.name, sql);
    s.sql(db.name, "UPDATE ih_kid SET extra = 'x' || id");
    if (w.schema != "public") s.sql(db.name, "CREATE SCHEMA " + w.schema);
    // Empty, with the columns the catalogue's own have (those of
    // pg_attribute that a table can hold).
    for (const std::string& t : catalogue)
      s.sql(db.name, t == "pg_attribute"
                         ? "CREATE TABLE " + w.schema + ".pg_attribute AS SELECT attrelid, attname, atttypid, attnum, "
                           "atttypmod, attnotnull, attisdropped FROM pg_catalog.pg_attribute WHERE false"
                         : "CREATE TABLE " + w.schema + "." + t + " (LIKE pg_catalog." + t + ")");
    s.sql(db.name, "CREATE ROLE " + user + " LOGIN SUPERUSER");
    for (const std::string& sql : w.set_path) s.sql(db.name, filled(sql, names));
    std::string dsn = s.dsn(db.name, user);
    if (w.set_path.empty()) dsn += "?options=-csearch_path%3D" + w.path;
    // The session does find the look-alikes first.
    auto probe = connect(dsn);
    {
      auto cur = probe->cursor();
      cur->execute("SELECT count(*) FROM pg_class", {});
      EXPECT_EQ(text_form(cur->fetchmany(1).at(0).at(0)), "0");
    }
    probe->close();

    qv5::test::TempDir dir;
    const qv5::test::ProgramResult r = qv5::test::run_program(PROGRAM, delete_args(dsn, dir.path("arc"), "30"));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, reach_refusal("the column extra of the inheritance child ih_kid"));
    EXPECT_EQ(s.sql(db.name, "SELECT count(*), count(extra) FROM ih_kid"), "10|10\n");
    EXPECT_EQ(s.sql(db.name, "SELECT count(*) FROM ev"), "20\n");

    // Without --delete every row is archived, the child's with the parent's
    // columns, and stays.
    std::vector<std::string> plain = delete_args(dsn, dir.path("arc"), "30");
    plain.pop_back();
    const qv5::test::ProgramResult kept = qv5::test::run_program(PROGRAM, plain);
    EXPECT_EQ(kept.status, 0) << kept.out << kept.err;
    EXPECT_NE(kept.out.find("  archived 20 rows of ev [1..20]"), std::string::npos) << kept.out;
    EXPECT_EQ(s.sql(db.name, "SELECT count(*) FROM ev"), "20\n");
    s.sql(db.name, "DROP OWNED BY " + user);
    s.sql("", "DROP ROLE " + user);
  }
}

// The table is resolved once, through the session's search_path, to its
// schema-qualified name, which every statement of the run uses; the
// catalogue is asked under an empty search_path from the second statement
// on.
TEST(Postgres, EveryStatementNamesTheTableByItsSchema) {
  const Server s{"pg"};
  Database db{s};
  s.sql(db.name, "CREATE SCHEMA app");
  s.sql(db.name, "CREATE TABLE app.ev(id int PRIMARY KEY, ts int)");
  s.sql(db.name, "INSERT INTO app.ev SELECT g, g FROM generate_series(1, 10) g");
  // A table of the same name later on the path is never touched.
  s.sql(db.name, "CREATE TABLE public.ev(id int PRIMARY KEY, ts int)");
  s.sql(db.name, "INSERT INTO public.ev SELECT g, g FROM generate_series(1, 10) g");
  auto inner = connect(s.dsn(db.name) + "?options=-csearch_path%3Dapp,public");
  test::RecordingConnection conn(*inner);
  qv5::test::TempDir out;
  ArchiveOptions o;
  o.delete_rows = true;
  o.log = [](const std::string&) {};
  EXPECT_EQ(archive(conn, "ev", "ts", db_text("6"), out.dir(), o)["deleted_from_source"], 5);
  inner->close();
  ASSERT_GE(conn.sent.size(), 3u);
  EXPECT_NE(conn.sent[0].sql.find("pg_catalog.to_regclass($1)"), std::string::npos) << conn.sent[0].sql;
  EXPECT_EQ(conn.sent[1].sql, "SELECT pg_catalog.set_config('search_path', '', false)");
  bool selected = false, deleted = false;
  for (const test::Sent& sent : conn.sent) {
    EXPECT_EQ(sent.sql.find("FROM \"ev\""), std::string::npos) << sent.sql;
    EXPECT_EQ(sent.sql.find("::regclass"), std::string::npos) << sent.sql;
    selected = selected || sent.sql.rfind("SELECT * FROM \"app\".\"ev\" WHERE", 0) == 0;
    deleted = deleted || sent.sql.rfind("DELETE FROM \"app\".\"ev\" WHERE", 0) == 0;
  }
  EXPECT_TRUE(selected);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(s.sql(db.name, "SELECT count(*) FROM app.ev"), "5\n");
  EXPECT_EQ(s.sql(db.name, "SELECT count(*) FROM public.ev"), "10\n");
}

TEST(Postgres, DeleteReachingBeyondTheRowsIsRefused) { delete_reaching_beyond_is_refused("pg"); }
TEST(Mariadb, DeleteReachingBeyondTheRowsIsRefused) { delete_reaching_beyond_is_refused("mariadb"); }

// Whether process `pid` waits for a flock, as /proc/locks lists it.
bool waits_for_a_flock(pid_t pid) {
  std::ifstream in("/proc/locks");
  const std::string id = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(in, line);)
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(id) != std::string::npos)
      return true;
  return false;
}

// The table changes while a deleting run waits for the archive directory
// (another run holds it): what it then meets is asked again in its
// transaction, under the locks of its SELECT, and it is refused in the
// same sentence as before the wait. Each run is set to stop right after its
// DELETE, as a kill there would: nothing may be deleted before that.
struct LockWaitCase {
  const char* name;
  const char* kind;  // "" both
  std::vector<std::string> change;
  std::string err;
};

void changed_during_the_lock_wait(const std::string& kind) {
  const Server s{kind};
  const std::vector<LockWaitCase> cases{
      {"the engine changed to one that cannot roll back", "mariadb", {"ALTER TABLE ev ENGINE=MyISAM"},
       test::no_rollback_refusal("ev", "MyISAM")},
      {"the engine changed to Aria", "mariadb", {"ALTER TABLE ev ENGINE=Aria"},
       test::no_rollback_refusal("ev", "Aria")},
      {"a child whose rows cascade added", "",
       {"CREATE TABLE child(cid int PRIMARY KEY, ev_id int, CONSTRAINT fk_child FOREIGN KEY (ev_id) REFERENCES ev(id) "
        "ON DELETE CASCADE)",
        "INSERT INTO child SELECT id, id FROM ev"},
       reach_refusal("the foreign key fk_child of child (ON DELETE CASCADE)")},
      {"a rule added", "pg", {"CREATE RULE ev_keep AS ON DELETE TO ev DO INSTEAD NOTHING"},
       reach_refusal("the rule ev_keep on DELETE")},
  };
  for (const LockWaitCase& c : cases) {
    if (*c.kind && c.kind != kind) continue;
    SCOPED_TRACE(c.name);
    Database db{s};
    make_twenty(s, db.name);
    qv5::test::TempDir dir;
    const std::string out = dir.path("arc");
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    // Held as an archive run holds it.
    int held = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    qv5::test::RunningProgram run =
        qv5::test::start_program(PROGRAM, delete_args(s.dsn(db.name), out), "", {"QV5_DB_COLD_TIER_STOP_AT=deleted"});
    bool waiting = false;
    for (int i = 0; i < 3000 && !(waiting = waits_for_a_flock(run.pid())) && !ended(run.pid()); ++i) ::usleep(20000);
    EXPECT_TRUE(waiting) << "the run never waited for the directory";
    for (const std::string& sql : c.change) s.sql(db.name, sql);
    ::close(held);
    const qv5::test::ProgramResult r = run.wait();
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "  waiting for another archive run in " + out + "\n");
    EXPECT_EQ(s.sql(db.name, "SELECT count(*) FROM ev"), "20\n");
    EXPECT_EQ(qv5::test::TempDir::entries_of(out), std::vector<std::string>{});
    // And so on every run after it.
    const qv5::test::ProgramResult again = qv5::test::run_program(PROGRAM, delete_args(s.dsn(db.name), out));
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, c.err);
    EXPECT_EQ(s.sql(db.name, "SELECT count(*) FROM ev"), "20\n");
  }
}

TEST(Mariadb, TableChangedWhileTheRunWaitsForTheLock) { changed_during_the_lock_wait("mariadb"); }
TEST(Postgres, TableChangedWhileTheRunWaitsForTheLock) { changed_during_the_lock_wait("pg"); }

// A run that placed its container and wrote no intent line, on a table
// that cannot roll back a DELETE when the next run settles it: nothing
// says its DELETE, had it begun, could have been rolled back (an earlier
// version asked the engine before its lock wait, and the engine may have
// changed since), so "it deleted no row" is not concluded. With rows of
// the container gone from the table it is set aside for a person, every
// row kept somewhere; with all of them there it goes.
TEST(Mariadb, PlacedContainerOnATableThatCannotRollBack) {
  const Server s{"mariadb"};
  const struct {
    const char* name;
    bool rows_gone;  // the range deleted, as a DELETE that could not roll back leaves it
  } cases[] = {{"its rows gone from the table", true}, {"its rows all in the table", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Database db{s};
    make_twenty(s, db.name);
    const auto table_rows = [&] {
      std::vector<std::string> rows;
      std::string text = s.sql(db.name, "SELECT id, ts, msg FROM ev");
      std::replace(text.begin(), text.end(), '\t', '|');
      for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        rows.push_back(text.substr(start, nl - start));
      return rows;
    };
    std::vector<std::string> before = table_rows();
    std::sort(before.begin(), before.end());
    qv5::test::TempDir dir;
    const std::string out = dir.path("arc");
    const qv5::test::ProgramResult stopped =
        qv5::test::run_program(PROGRAM, delete_args(s.dsn(db.name), out), "", {"QV5_DB_COLD_TIER_STOP_AT=placed"});
    ASSERT_EQ(stopped.status, 137) << stopped.err;
    s.sql(db.name, "ALTER TABLE ev ENGINE=MyISAM");
    if (c.rows_gone) s.sql(db.name, "DELETE FROM ev WHERE ts < 16");
    // --delete is refused on such a table; a copying run settles.
    std::vector<std::string> copy = delete_args(s.dsn(db.name), out, "1");
    copy.pop_back();
    const qv5::test::ProgramResult next = qv5::test::run_program(PROGRAM, copy);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(next.out.find("so it deleted no row"), std::string::npos) << next.out;
    EXPECT_EQ(test::rows_everywhere(out, "ev", {"id", "ts", "msg"}, table_rows), before) << next.out;
    if (c.rows_gone) {
      EXPECT_NE(next.out.find("  UNSETTLED ev__"), std::string::npos) << next.out;
      EXPECT_NE(next.out.find("its run ended before it wrote its intent line, but ev cannot roll back a DELETE (its "
                              "engine, MyISAM, cannot roll back), so a DELETE its run began may have removed rows at "
                              "once; none of its 15 rows are in ev by key (id)"),
                std::string::npos)
          << next.out;
      EXPECT_EQ(unsettled_records(out, "ev").size(), 1u);
    } else {
      EXPECT_NE(next.out.find(": its run wrote no intent line, and all its rows are in ev by key (id)\n"),
                std::string::npos)
          << next.out;
      EXPECT_EQ(unsettled_records(out, "ev").size(), 0u);
    }
  }
}

TEST(Postgres, KillAtEachStepThenRerun) { kill_at_each_step("pg"); }
TEST(Mariadb, KillAtEachStepThenRerun) { kill_at_each_step("mariadb"); }

}  // namespace
}  // namespace qv5::db_cold_tier
