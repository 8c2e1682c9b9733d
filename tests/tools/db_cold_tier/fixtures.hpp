// Shared pieces of the cold tier's tests: SQLite tables built through the
// tier's own wrapper, a connection that records what is sent through it, and
// an engine whose calls a test can change.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/record_chain.hpp"
#include "core/value.hpp"
#include "engine/schema_seal.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/db_cold_tier/db_cold_tier.hpp"

namespace qv5::db_cold_tier::test {

// One edge of what a watermark column holds: the column's type, the values
// of its rows (SQL literals), and two runs with --delete, each with its
// cut-off and the rows it archives; `wm` is the first run's range as the
// ledger gives it back ("low..high", each by text_form).
struct WatermarkEdge {
  std::string name, type;
  std::vector<std::string> values;
  std::string before1;
  int64_t rows1;
  std::string wm;
  std::string before2;
  int64_t rows2;
  int64_t left;  // rows the table keeps
};

// Runs each edge in a table of its own of the database `open` connects to:
// the first run's ledger line is JSON a strict reader takes and gives its
// values back exactly, the cursor it leaves serves the second run, the
// ledger answers a query, and the rows deleted are the ones archived.
inline void check_watermark_edges(const std::vector<WatermarkEdge>& edges,
                                  const std::function<std::unique_ptr<Connection>()>& open) {
  for (size_t i = 0; i < edges.size(); ++i) {
    const WatermarkEdge& e = edges[i];
    SCOPED_TRACE(e.name);
    const std::string table = "wm_edge_" + std::to_string(i);
    {
      auto c = open();
      c->cursor()->execute("CREATE TABLE " + table + "(v " + e.type + ", id INTEGER)", {});
      for (size_t k = 0; k < e.values.size(); ++k)
        c->cursor()->execute("INSERT INTO " + table + " VALUES (" + e.values[k] + ", " + std::to_string(k) + ")", {});
      c->commit();
      c->close();
    }
    qv5::test::TempDir out;
    ArchiveOptions o;
    o.delete_rows = true;
    o.log = [](const std::string&) {};
    auto c = open();
    Json first;
    try {
      first = archive(*c, table, "v", db_text(e.before1), out.dir(), o);
    } catch (const std::exception& x) {
      ADD_FAILURE() << "the first run failed: " << x.what();
      continue;
    }
    EXPECT_EQ(first["rows"], e.rows1);
    // Every line parses as strict JSON (no NaN or Infinity words), its chain
    // holds, and its range is the run's, value for value.
    const Bytes text = read_file(out.path(".db_cold_tier_ledger.jsonl"));
    for (std::string_view line : split_any_line_ends(text)) EXPECT_NO_THROW(json_loads(line)) << line;
    std::vector<Json> recs;
    EXPECT_NO_THROW(recs = ledger_records(out.dir()));
    if (recs.empty()) continue;
    const Json& last = recs.back();
    EXPECT_EQ(last["action"], "archived");
    EXPECT_EQ(json_dumps(last["wm_low"]), json_dumps(first["wm_low"]));
    EXPECT_EQ(text_form(from_json(last["wm_low"])) + ".." + text_form(from_json(last["wm_high"])), e.wm);
    // A run of its own, on a connection of its own, as the command runs.
    c->close();
    c = open();
    try {
      const Json second = archive(*c, table, "v", db_text(e.before2), out.dir(), o);
      EXPECT_EQ(second["rows"], e.rows2);
      EXPECT_EQ(query(out.dir(), table).rows.size(), static_cast<size_t>(e.rows1 + e.rows2));
    } catch (const std::exception& x) {
      ADD_FAILURE() << "the next run failed: " << x.what();
    }
    c->close();
    c = open();
    auto count = c->cursor();
    count->execute("SELECT COUNT(*) FROM " + table, {});
    const auto got = count->fetchmany(1);
    EXPECT_EQ(text_form(got.at(0).at(0)), std::to_string(e.left));
    c->close();
  }
}

// Runs each statement on the SQLite file and commits.
inline void sqlite_exec(const std::string& path, const std::vector<std::string>& statements) {
  auto conn = open_sqlite(path);
  for (const std::string& sql : statements) conn->cursor()->execute(sql, {});
  conn->commit();
  conn->close();
}

// Every row of a query on the SQLite file, cells as their text form
// ("<null>" for null).
inline std::vector<std::string> sqlite_rows(const std::string& path, const std::string& sql) {
  auto conn = open_sqlite(path);
  auto cur = conn->cursor();
  cur->execute(sql, {});
  std::vector<std::string> out;
  for (const auto& row : cur->fetchmany(1 << 30)) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i)
      line += (i ? "|" : "") + (std::holds_alternative<std::monostate>(row[i]) ? "<null>" : text_form(row[i]));
    out.push_back(line);
  }
  conn->close();
  return out;
}

// The lines of the ledger text `text` that record archives: without the
// "work" lines, which record the scratch folder a run made (a look-up into
// a container makes one too, so any run, a refused one included, may add
// them, and no answer reads them).
inline std::string archive_lines(const std::string& text) {
  std::string out;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (!line.empty() && json_loads(line).value("action", std::string()) == "work") continue;
    out += line + "\n";
  }
  return out;
}

// The actions of those lines, in order.
inline std::vector<std::string> archive_actions(const std::string& text) {
  std::vector<std::string> actions;
  const std::string lines = archive_lines(text);
  for (std::string_view line : split_any_line_ends(lines))
    if (!line.empty()) actions.push_back(json_loads(line)["action"].get<std::string>());
  return actions;
}

// The chained ledger at `path` (this tool's or delta_qv5's) as a build
// before sealing wrote it: every line without the member that says its
// container's sidecar was sealed, chained afresh.
inline void ledger_as_older_build_wrote_it(const std::string& path) {
  const std::string text = read_file(path);
  std::string out, previous;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.empty()) continue;
    Json record = json_loads(line);
    record.erase("chain");
    record.erase(RECORD_SIDECAR_SEALED);
    previous = record_chain(previous, record);
    out += chained_line(record, previous);
  }
  write_file(path, out);
}

struct Sent {
  std::string sql;
  std::vector<std::string> params;  // each as "kind:text"
  bool operator==(const Sent&) const = default;
};

inline std::string param_text(const DbValue& v) {
  static const char* kinds[] = {"null", "bool", "int", "bigint", "double", "text", "bytes", "typed"};
  return std::string(kinds[v.index()]) + ":" + text_form(v);
}

// A connection over another one that records every statement, commit and
// rollback on the way through.
class RecordingConnection : public Connection {
 public:
  explicit RecordingConnection(Connection& inner) : inner_(inner) {}
  std::vector<Sent> sent;
  int commits = 0, rollbacks = 0;
  // Called with each statement before it runs.
  std::function<void(const std::string& sql)> before_execute;

  std::unique_ptr<Cursor> cursor() override {
    struct Recorder : Cursor {
      RecordingConnection& owner;
      std::unique_ptr<Cursor> inner;
      Recorder(RecordingConnection& o, std::unique_ptr<Cursor> c) : owner(o), inner(std::move(c)) {}
      void execute(const std::string& sql, const std::vector<DbValue>& params) override {
        Sent s{sql, {}};
        for (const DbValue& p : params) s.params.push_back(param_text(p));
        owner.sent.push_back(s);
        if (owner.before_execute) owner.before_execute(sql);
        inner->execute(sql, params);
      }
      const std::vector<ColumnDescription>& description() const override { return inner->description(); }
      std::vector<std::vector<DbValue>> fetchmany(int64_t n) override { return inner->fetchmany(n); }
      int64_t rowcount() const override { return inner->rowcount(); }
    };
    return std::make_unique<Recorder>(*this, inner_.cursor());
  }
  void commit() override {
    ++commits;
    inner_.commit();
  }
  void rollback() override {
    ++rollbacks;
    inner_.rollback();
  }
  void begin_write() override { inner_.begin_write(); }
  void close() override { inner_.close(); }
  std::string driver_name() const override { return inner_.driver_name(); }
  std::optional<std::string> paramstyle() const override { return inner_.paramstyle(); }

 private:
  Connection& inner_;
};

// Options whose log lines land in `lines`.
inline ArchiveOptions logging_to(std::vector<std::string>& lines) {
  ArchiveOptions o;
  o.log = [&lines](const std::string& line) { lines.push_back(line); };
  return o;
}

// Runs of the program that end at a named step, then one that finishes.
struct KillCase {
  const char* name;
  std::vector<std::string> steps;  // one run per step, each ended there
  bool delete_rows = true;
  // Run on the table after the killed runs, as an application would.
  std::string change = "";
  // Ids the change deleted: in neither the table nor an archive at the end.
  std::vector<std::string> gone = {};
  // Where the server cannot say whether the dead run committed (all but
  // PostgreSQL): its container is set aside unsettled, and the test
  // resolves it so ("keep" or "drop"). Empty: settled without a person.
  std::string resolve_as = "";
  // The runs after the change, by their --before; each must finish.
  std::vector<std::string> reruns = {"8"};
  // False: the dead run wrote no line, so no server knows of it either.
  bool server_can_tell = true;
  // Non-empty: before it is resolved as `resolve_as`, `resolve --keep` of
  // the unsettled container is refused with a message holding this (rows of
  // it are in the table or an archive), changing nothing, and no run
  // offers --keep for it.
  std::string keep_refused = "";
  // How the table names its rows: "" none (whole rows), "pk" a primary key
  // on id, "unique" a unique key on id that refuses NULL, "nullable unique"
  // one that allows it (and so names no row).
  std::string key = "";
  // Ids the change added, at the end in the table or an archive too.
  std::vector<std::string> added = {};
  // Texts each UNSETTLED line holds, and one it never holds.
  std::vector<std::string> says = {};
  std::string never_says = "";
  // Runs only where the server can say whether a dead run committed: a
  // later step is reached only on its word.
  bool needs_server = false;
  // The ledger goes after the stopped runs, as in a copy of the directory
  // made without its hidden files: the containers are then named by no line,
  // and every rerun refuses them.
  bool lose_ledger = false;
  // MariaDB only: the table's engine ("": the server's default, InnoDB). One
  // that cannot roll back refuses --delete before anything is done.
  std::string engine = "";
};

// The one sentence a deleting run gives on a table whose engine cannot
// roll back.
inline std::string no_rollback_refusal(const std::string& table, const std::string& engine) {
  return "error: not deleting from " + table + ": its engine, " + engine +
         ", cannot roll back, so a run stopped during its DELETE could lose rows; nothing done (archive it without "
         "--delete, or move it to an engine that rolls back, such as InnoDB)\n";
}

// The rows of the runs a kill interrupts: events(id, ts, msg), ids and ts
// 1..9, one NULL and one empty message among them; id keyed as `c.key` says.
inline std::vector<std::string> kill_table_sql(const KillCase& c) {
  const std::string id = c.key == "pk"                ? "id int PRIMARY KEY"
                         : c.key == "unique"          ? "id int NOT NULL UNIQUE"
                         : c.key == "nullable unique" ? "id int UNIQUE"
                                                      : "id int";
  return {"CREATE TABLE events(" + id + ", ts int, msg text)" + (c.engine.empty() ? "" : " ENGINE=" + c.engine),
          "INSERT INTO events VALUES (1, 1, 'a'), (2, 2, 'b,c'), (3, 3, NULL), (4, 4, ''), (5, 5, 'e'), (6, 6, 'f'), "
          "(7, 7, 'g'), (8, 8, 'h'), (9, 9, 'i')"};
}

inline const std::vector<KillCase>& kill_cases() {
  static const std::vector<KillCase> cases{
      {"exported", {"exported"}},
      {"compressed", {"compressed"}},
      {"verified", {"verified"}},
      {"sidecar", {"sidecar"}},
      {"placed", {"placed"}},
      {"deleted", {"deleted"}},
      // Its DELETE was issued (the intent line stands) and all its rows are
      // in the table: that is also what a commit followed by the same rows
      // written again looks like, so unless the server says, a person
      // decides (the rows are the table's own here: drop it).
      {"intent", {"intent"}, true, "", {}, "drop"},
      {"committed", {"committed"}, true, "", {}, "keep"},
      {"recorded", {"recorded"}},
      // The server says the DELETE never committed: removed without a
      // person, the removal itself killed once. Elsewhere nothing can say,
      // whatever the table holds (the row "intent, all rows under their
      // keys" below).
      {.name = "intent, then settling",
       .steps = {"intent", "settle-removed"},
       .key = "pk",
       .needs_server = true},
      // Its DELETE was issued and every key is in the table: a commit
      // followed by the same keys written again (a replay, a backfill)
      // looks the same, so unless the server says, a person decides, and
      // the line says what is known (the rows are the table's own here:
      // drop it).
      {"intent, all rows under their keys", {"intent"}, true, "", {}, "drop", {"8"}, true, "", "pk", {},
       {"all 5 of its rows are in events by key (id): its DELETE never committed, or it committed and the "
        "application wrote rows under the same keys again since (a replay or backfill), and the database cannot say "
        "which",
        "if its run never deleted them (the rows of events under their keys are its own, changed or not), run: "}},
      {"committed twice over", {"committed", "committed"}, true, "", {}, "keep"},
      {"placed without --delete", {"placed"}, false},
      {"recorded without --delete", {"recorded"}, false},
      // Rows the dead run exported are changed before the next run: still
      // the table's rows, found by its key, to be archived in their new form.
      {"placed, then the range updated", {"placed"}, true, "UPDATE events SET msg = 'v2' WHERE ts <= 5", {}, "", {"8"},
       true, "", "pk"},
      {"intent, then the range updated", {"intent"}, true, "UPDATE events SET msg = 'v2' WHERE ts <= 5", {}, "drop",
       {"8"}, true, "", "pk"},
      {"intent, then the range updated, unique key", {"intent"}, true, "UPDATE events SET msg = 'v2' WHERE ts <= 5",
       {}, "drop", {"8"}, true, "", "unique"},
      // Its run wrote no intent line, so it deleted nothing: settled
      // without looking for its rows, which no key would find changed.
      {"placed, then the range updated, no key", {"placed"}, true, "UPDATE events SET msg = 'v2' WHERE ts <= 5", {},
       "", {"8"}, false},
      {"intent, then the range updated, nullable unique key", {"intent"}, true,
       "UPDATE events SET msg = 'v2' WHERE ts <= 5", {}, "drop", {"8"}, true, "", "nullable unique"},
      // No key, and after the commit the application writes one late row
      // at the last archived watermark: that row is no archived row, so the
      // container's rows are all gone from the table, and keeping it (the
      // course offered) loses nothing and reads nothing twice.
      {"committed, then a late row at an archived watermark, no key", {"committed"}, true,
       "INSERT INTO events VALUES (10, 5, 'late')", {}, "keep", {"8"}, true, "", "", {"10"},
       {"none of its 5 rows are in events as whole rows (events has no primary or unique key)"}},
      // The application deletes the range the dead run exported: its
      // container is no archive (the rows were not archived, but deleted).
      {"intent, then the range deleted", {"intent"}, true, "DELETE FROM events WHERE ts <= 5",
       {"1", "2", "3", "4", "5"}, "drop"},
      // A run that dies before its intent line deleted nothing: rows of its
      // range gone since were deleted by the application, its container is
      // no archive and goes without a person. Reruns over the same range
      // (the same first and last row, so the same name) and later ones
      // finish, and no deleted row comes back.
      {"placed, then some of the range deleted", {"placed"}, true, "DELETE FROM events WHERE ts IN (2, 3)",
       {"2", "3"}, "", {"6", "8", "8"}, false, "", "", {},
       {"  settled events__", ".qv5: its run ended before it wrote the intent line that precedes its commit, so it "
        "deleted no row; container removed"}},
      {"placed, then all of the range deleted", {"placed"}, true, "DELETE FROM events WHERE ts <= 5",
       {"1", "2", "3", "4", "5"}, "", {"6", "8", "8"}, false},
      {"sidecar, then all of the range deleted", {"sidecar"}, true, "DELETE FROM events WHERE ts <= 5",
       {"1", "2", "3", "4", "5"}, "", {"6", "8", "8"}, false, "", "", {},
       {"  settled events__", ".qv5: its run ended before it wrote the intent line that precedes its commit, so it "
        "deleted no row; no container of it was left"}},
      // A container no line names (the ledger lost): whether its run
      // deleted the rows gone, nothing can say, and the line says so
      // rather than blaming the application.
      {.name = "placed, ledger lost, then all of the range deleted, in words",
       .steps = {"placed"},
       .change = "DELETE FROM events WHERE ts <= 5",
       .gone = {"1", "2", "3", "4", "5"},
       .resolve_as = "drop",
       .server_can_tell = false,
       .says = {"it is in no ledger line, though a run names its container in the ledger before it places it: an "
                "earlier version left it (one that wrote its first line only after its DELETE), or this directory's "
                "ledger lost lines (a copy made without its hidden files); none of its 5 rows are in events as whole "
                "rows (events has no primary or unique key): the application deleted or changed them, or its run "
                "deleted them and they are only there, and nothing here can say which",
                "once you know, run: db_cold_tier resolve --out "},
       .never_says = "--drop (the application deleted its rows)",
       .lose_ledger = true},
      {"deleted, then some of the range deleted", {"deleted"}, true, "DELETE FROM events WHERE ts IN (2, 3)",
       {"2", "3"}, "", {"6", "8", "8"}, false},
      {"deleted, then all of the range deleted", {"deleted"}, true, "DELETE FROM events WHERE ts <= 5",
       {"1", "2", "3", "4", "5"}, "", {"6", "8", "8"}, false},
      // An unsettled container keeps its name, named by every run and
      // resolvable, while reruns archive what is left of its range.
      {"intent, then some of the range deleted", {"intent"}, true, "DELETE FROM events WHERE ts IN (2, 3)",
       {"2", "3"}, "drop", {"6", "8", "8"}},
      // Keeping such a container would read the rows the reruns archived
      // twice and bring the deleted ones back: --keep is refused, naming
      // where its rows are.
      {.name = "placed, ledger lost, then some of the range deleted, --keep refused",
       .steps = {"placed"},
       .change = "DELETE FROM events WHERE ts IN (2, 3)",
       .gone = {"2", "3"},
       .resolve_as = "drop",
       .reruns = {"6", "8", "8"},
       .server_can_tell = false,
       .keep_refused = "not kept: 3 of its 5 rows are already elsewhere as whole rows (events has no primary or unique "
                       "key): 3 in the archive events__",
       .lose_ledger = true},
      {"intent, then some of the range deleted, --keep refused", {"intent"}, true,
       "DELETE FROM events WHERE ts IN (2, 3)", {"2", "3"}, "drop", {"6", "8", "8"}, true,
       "not kept: 3 of its 5 rows are already elsewhere as whole rows (events has no primary or unique key): 3 in "
       "the archive events__"},
  };
  // Tables whose engine cannot roll back (MariaDB): --delete is refused at
  // every step, and without it every step is settled as elsewhere.
  static const std::vector<KillCase> with_engines = [] {
    std::vector<KillCase> all = cases;
    for (const char* engine : {"MyISAM", "Aria"}) {
      all.push_back({.name = "every step with --delete",
                     .steps = {"exported", "compressed", "verified", "sidecar", "placed", "deleted", "intent",
                               "committed", "recorded"},
                     .engine = engine});
      for (const char* step : {"exported", "compressed", "verified", "sidecar", "placed", "recorded"})
        all.push_back({.name = step, .steps = {step}, .delete_rows = false, .engine = engine});
    }
    return all;
  }();
  return with_engines;
}

// The runs of `c` against the table `events` of `dsn` into a fresh
// directory, each ended at its step (--before 6, 7, ...), then `c.change`,
// then the reruns (each to finish). Afterwards every id but `c.gone` is exactly
// once in the table (`table_ids`) or in an archive (without --delete: ids
// 1..7 exactly once in the archives, and all still in the table), no
// scratch file is left, and the archive directory holds only what the
// ledger names, as `status` lists. `server_knows`: the server says whether
// a dead run's transaction committed.
inline void check_kill_case(const std::string& program, const KillCase& c, const std::string& dsn,
                            const std::function<std::vector<std::string>()>& table_ids,
                            const std::function<void(const std::string&)>& change, bool server_knows) {
  if (c.needs_server && !server_knows) return;
  SCOPED_TRACE(std::string(c.name) + (c.engine.empty() ? "" : ", " + c.engine));
  qv5::test::TempDir dir;
  const std::string out = dir.path("arc");
  const auto run = [&](const std::string& before, bool del, const std::string& stop) {
    std::vector<std::string> args{"archive", "--dsn", dsn, "--table", "events", "--watermark", "ts", "--before",
                                  before, "--out", out};
    if (del) args.push_back("--delete");
    return qv5::test::run_program(program, args, "", {"QV5_DB_COLD_TIER_STOP_AT=" + stop});
  };
  int before = 6;
  const bool engine_cannot_roll_back = !c.engine.empty() && c.engine != "InnoDB";
  if (engine_cannot_roll_back && c.delete_rows) {
    // Refused in one sentence before anything is done, whatever step it
    // would have stopped at, and again on every rerun: every row stays.
    for (const std::string& step : c.steps) {
      const qv5::test::ProgramResult r = run(std::to_string(before++), true, step);
      EXPECT_EQ(r.status, 2) << step << "\n" << r.out << r.err;
      EXPECT_EQ(r.err, no_rollback_refusal("events", c.engine)) << step;
      EXPECT_EQ(r.out, "") << step;
    }
    for (const std::string& cut : c.reruns) EXPECT_EQ(run(cut, true, "").status, 2);
    EXPECT_FALSE(path_exists(out));
    EXPECT_EQ(table_ids(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
    return;
  }
  for (const std::string& step : c.steps) {
    const qv5::test::ProgramResult r = run(std::to_string(before++), c.delete_rows, step);
    EXPECT_EQ(r.status, 137) << step << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("stopped at " + step), std::string::npos) << r.err;
  }
  if (c.lose_ledger) {
    // Nothing then names the container: it is no run's to settle, so every
    // rerun names it and does nothing, and the table keeps what it holds.
    std::filesystem::remove(out + "/" + LEDGER);
    if (!c.change.empty()) change(c.change);
    const std::vector<std::string> files = qv5::test::TempDir::entries_of(out);
    const std::vector<std::string> ids = table_ids();
    for (const std::string& cut : c.reruns) {
      const qv5::test::ProgramResult r = run(cut, c.delete_rows, "");
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find(".qv5: stands at an archive's name of events, and the folder has no ledger"),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(qv5::test::TempDir::entries_of(out), files);
    EXPECT_EQ(table_ids(), ids);
    return;
  }
  if (!c.change.empty()) change(c.change);
  qv5::test::ProgramResult last;
  std::string said;  // what every rerun printed
  for (const std::string& cut : c.reruns) {
    last = run(cut, c.delete_rows, "");
    EXPECT_EQ(last.status, 0) << "--before " << cut << "\n" << last.out << last.err;
    said += last.out;
  }

  const bool unsettled = !(server_knows && c.server_can_tell) && !c.resolve_as.empty();
  // What the lines say where a person decides, or where no one needs to.
  if (unsettled || c.resolve_as.empty()) {
    for (const std::string& text : c.says) EXPECT_NE(said.find(text), std::string::npos) << text << "\n" << said;
  }
  EXPECT_EQ(last.out.find("UNSETTLED") != std::string::npos, unsettled) << last.out;
  if (unsettled) {
    // Named by status, left out of its listing, until a person resolves it.
    const qv5::test::ProgramResult status = qv5::test::run_program(program, {"status", "--out", out});
    EXPECT_NE(status.err.find("UNSETTLED events__"), std::string::npos) << status.err;
    const std::vector<Json> open = unsettled_records(out, "events");
    EXPECT_EQ(open.size(), c.steps.size());
    // --keep is offered only where it can be taken.
    if (!c.keep_refused.empty()) {
      EXPECT_EQ(last.out.find("--keep --dsn DSN"), std::string::npos) << last.out;
    }
    if (c.resolve_as == "keep") {
      EXPECT_NE(last.out.find("--keep --dsn DSN"), std::string::npos) << last.out;
    }
    if (!c.never_says.empty()) {
      EXPECT_EQ(last.out.find(c.never_says), std::string::npos) << last.out;
    }
    for (const Json& rec : open) {
      const std::vector<std::string> resolve{"resolve", "--out", out, "--table", "events", "--qv5",
                                             rec["qv5"].get<std::string>(), "--dsn", dsn};
      if (!c.keep_refused.empty()) {
        const std::string ledger_before = read_file(out + "/" + LEDGER);
        const std::vector<std::string> files_before = qv5::test::TempDir::entries_of(out),
                                       aside_before = qv5::test::TempDir::entries_of(out + "/.db_cold_tier_unsettled");
        std::vector<std::string> keep = resolve;
        keep.push_back("--keep");
        const qv5::test::ProgramResult r = qv5::test::run_program(program, keep);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.keep_refused), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
        EXPECT_EQ(archive_lines(read_file(out + "/" + LEDGER)), archive_lines(ledger_before));
        EXPECT_EQ(qv5::test::TempDir::entries_of(out), files_before);
        EXPECT_EQ(qv5::test::TempDir::entries_of(out + "/.db_cold_tier_unsettled"), aside_before);
      }
      std::vector<std::string> args = resolve;
      args.push_back("--" + c.resolve_as);
      const qv5::test::ProgramResult r = qv5::test::run_program(program, args);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    EXPECT_EQ(unsettled_records(out, "events").size(), 0u);
  }

  std::vector<std::string> ids = c.delete_rows ? table_ids() : std::vector<std::string>{"8", "9"};
  const ArchiveQueryResult archived = query(out, "events", {}, {"id"}, 1000000);
  for (const Row& row : archived.rows) ids.push_back(row.at(0));
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected_ids;
  for (const char* id : {"1", "2", "3", "4", "5", "6", "7", "8", "9"})
    if (std::find(c.gone.begin(), c.gone.end(), id) == c.gone.end()) expected_ids.push_back(id);
  expected_ids.insert(expected_ids.end(), c.added.begin(), c.added.end());
  std::sort(expected_ids.begin(), expected_ids.end());
  EXPECT_EQ(ids, expected_ids);
  // A row added below the cursor stays in the table (counted once above).
  std::vector<std::string> left = table_ids();
  left.erase(std::remove_if(left.begin(), left.end(),
                            [&](const std::string& id) {
                              return std::find(c.added.begin(), c.added.end(), id) != c.added.end();
                            }),
             left.end());
  if (c.delete_rows) EXPECT_EQ(left, (std::vector<std::string>{"8", "9"}));
  else EXPECT_EQ(table_ids().size(), 9u);
  // A changed row is archived as it now reads.
  if (c.change.rfind("UPDATE", 0) == 0) {
    const ArchiveQueryResult msgs = query(out, "events", {}, {"id", "msg"}, 1000000);
    for (const Row& row : msgs.rows)
      if (row.at(0) <= "5") {
        EXPECT_EQ(row.at(1), "v2") << "id " << row.at(0);
      }
  }

  const std::vector<std::string> names = archived_names(out, "events");
  std::vector<std::string> expected{LEDGER};
  for (const std::string& name : names) {
    expected.push_back(name);
    expected.push_back(name + ".schema.json");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(qv5::test::TempDir::entries_of(out), expected);
  const qv5::test::ProgramResult status = qv5::test::run_program(program, {"status", "--out", out});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(static_cast<size_t>(std::count(status.out.begin(), status.out.end(), '\n')), names.size()) << status.out;
  EXPECT_EQ(status.err, "");
}

// A run killed once its container is placed, its ledger then lost (a copy
// of the directory made without its hidden files, so no line names the
// container), then the application moves the exported rows out of the
// range (their watermark changes, their key stays): whatever key the table
// has, nothing names the container as a run's, so the next run names it
// and does nothing else (status 2), and the container, the folder and the
// rows stay as they are until a person decides.
inline void check_primary_key_decides(const std::string& program, const std::string& dsn,
                                      const std::function<void(const std::string&)>& exec,
                                      const std::function<std::vector<std::string>()>& table_rows) {
  for (const char* id : {"id int PRIMARY KEY", "id int NOT NULL UNIQUE", "id int UNIQUE"}) {
    SCOPED_TRACE(id);
    qv5::test::TempDir dir;
    const std::string out = dir.path("arc");
    exec("DROP TABLE IF EXISTS keyed");
    exec(std::string("CREATE TABLE keyed(") + id + ", ts int, msg text)");
    exec("INSERT INTO keyed VALUES (1, 1, 'a'), (2, 2, 'b'), (3, 3, 'c'), (4, 4, 'd')");
    const std::vector<std::string> args{"archive", "--dsn", dsn, "--table", "keyed", "--watermark", "ts",
                                        "--before", "3", "--out", out, "--delete"};
    const qv5::test::ProgramResult killed =
        qv5::test::run_program(program, args, "", {"QV5_DB_COLD_TIER_STOP_AT=placed"});
    EXPECT_EQ(killed.status, 137) << killed.err;
    std::filesystem::remove(out + "/" + LEDGER);
    exec("UPDATE keyed SET ts = ts + 100 WHERE ts < 3");
    const std::vector<std::string> files = qv5::test::TempDir::entries_of(out);
    const qv5::test::ProgramResult next = qv5::test::run_program(program, args);
    EXPECT_EQ(next.status, 2) << next.out << next.err;
    EXPECT_NE(next.err.find(".qv5: stands at an archive's name of keyed, and the folder has no ledger"),
              std::string::npos)
        << next.err;
    EXPECT_EQ(qv5::test::TempDir::entries_of(out), files);
    EXPECT_EQ(table_rows(), (std::vector<std::string>{"1|101|a", "2|102|b", "3|3|c", "4|4|d"}));
  }
}

// Every row of `table` there is: in the table (`table_rows`, each row its
// cells joined by "|", a NULL as the empty text), in its archives (the
// `columns` a query gives) and in the containers no record makes archives
// (a stopped run's, and those set aside), each counted as often as it
// stands, sorted.
inline std::vector<std::string> rows_everywhere(const std::string& out, const std::string& table,
                                                const std::vector<std::string>& columns,
                                                const std::function<std::vector<std::string>()>& table_rows) {
  std::vector<std::string> rows = table_rows();
  const std::vector<std::string> archives = archived_names(out, table);
  // Before any archive of the table, a query would refuse the table as unknown.
  if (!archives.empty())
    for (const Row& row : query(out, table, {}, columns, 1000000).rows) {
      std::string cells;
      for (size_t i = 0; i < row.size(); ++i) cells += (i ? "|" : "") + row.at(i);
      rows.push_back(cells);
    }
  for (const std::string& place : {out, out + "/.db_cold_tier_unsettled"}) {
    if (!path_exists(place)) continue;
    for (const std::string& name : qv5::test::TempDir::entries_of(place)) {
      if (!is_archive_name(name, table) || std::find(archives.begin(), archives.end(), name) != archives.end())
        continue;
      qv5::test::TempDir tmp;
      decompress(place + "/" + name, tmp.path("rows.csv"));
      std::string text = read_file(tmp.path("rows.csv"));
      // Plain cells only here: no quotes, commas or line breaks inside.
      std::replace(text.begin(), text.end(), ',', '|');
      for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        rows.push_back(text.substr(at, nl - at));
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A table without a key, three events per time stamp (two alike among
// them), whose run stops after its DELETE committed; then the application
// writes the same rows again (a replay, a backfill), and the next run
// settles. Rows in the table cannot tell "never deleted" from "deleted and
// written again", so unless the server says the run committed
// (`server_knows`), the container is set aside with both courses, and no
// row is lost: the rows in the table, the archives and the container set
// aside are the rows there were before the rerun. `table_rows` gives each
// row of ev as "ts|msg".
inline void check_keyless_replay(const std::string& program, const std::string& dsn,
                                 const std::function<void(const std::string&)>& exec,
                                 const std::function<std::vector<std::string>()>& table_rows, bool server_knows) {
  std::string values, replay;
  for (int ts = 1; ts <= 10; ++ts)
    for (const char* msg : {"x", "x", "y"}) {
      const std::string row = "(" + std::to_string(ts) + ", '" + msg + "')";
      values += (values.empty() ? "" : ", ") + row;
      if (ts <= 5) replay += (replay.empty() ? "" : ", ") + row;
    }
  exec("CREATE TABLE ev(ts int, msg varchar(20))");
  exec("INSERT INTO ev VALUES " + values);
  qv5::test::TempDir dir;
  const std::string out = dir.path("arc");
  const std::vector<std::string> args{"archive", "--dsn", dsn, "--table", "ev", "--watermark", "ts",
                                      "--before", "6", "--out", out, "--delete"};
  const qv5::test::ProgramResult killed =
      qv5::test::run_program(program, args, "", {"QV5_DB_COLD_TIER_STOP_AT=committed"});
  ASSERT_EQ(killed.status, 137) << killed.err;
  exec("INSERT INTO ev VALUES " + replay);

  // Every row there is, in the table, the archives and the container set
  // aside, each counted as often as it stands.
  const auto cells_of = [](const std::string& record) {
    const size_t comma = record.find(',');
    return record.substr(0, comma) + "|" + record.substr(comma + 1);
  };
  const auto every_row = [&] {
    std::vector<std::string> rows = table_rows();
    // Until a run settles the stopped one, whose DELETE committed, a query
    // refuses to answer without that container's rows; it holds no archive
    // yet.
    const std::vector<std::string> archives = archived_names(out, "ev");
    try {
      for (const Row& row : query(out, "ev", {}, {"ts", "msg"}, 1000000).rows)
        rows.push_back(row.at(0) + "|" + row.at(1));
    } catch (const InvalidFile& e) {
      EXPECT_NE(std::string(e.what()).find(" at its \"archiving\" line, and no run is at work"), std::string::npos)
          << e.what();
      EXPECT_TRUE(archives.empty());
    }
    // Containers no record makes archives: the stopped run's, and those
    // set aside.
    std::vector<std::string> others;
    for (const std::string& place : {out, out + "/.db_cold_tier_unsettled"})
      if (path_exists(place))
        for (const std::string& name : qv5::test::TempDir::entries_of(place))
          if (is_archive_name(name, "ev") && std::find(archives.begin(), archives.end(), name) == archives.end())
            others.push_back(place + "/" + name);
    for (const std::string& path : others) {
      qv5::test::TempDir tmp;
      decompress(path, tmp.path("rows.csv"));
      const std::string text = read_file(tmp.path("rows.csv"));
      for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        rows.push_back(cells_of(text.substr(at, nl - at)));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const std::vector<std::string> before = every_row();
  ASSERT_EQ(before.size(), 45u) << "30 in ev (15 written again), 15 in the stopped run's container";

  const qv5::test::ProgramResult rerun = qv5::test::run_program(program, args);
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  EXPECT_EQ(every_row(), before) << rerun.out;
  EXPECT_EQ(rerun.out.find("container removed"), std::string::npos) << rerun.out;
  const std::vector<Json> open = unsettled_records(out, "ev");
  if (server_knows) {
    EXPECT_TRUE(open.empty());
    EXPECT_NE(rerun.out.find("committed); recorded"), std::string::npos) << rerun.out;
    return;
  }
  ASSERT_EQ(open.size(), 1u) << rerun.out;
  // The line says why, and offers both courses: the rows in ev are its own
  // (drop it), or its run deleted all 15 and ev holds the application's
  // copies (put all 15 back first).
  for (const char* says :
       {"UNSETTLED ev__",
        "all 15 of its rows are in ev as whole rows (ev has no primary or unique key): its DELETE never committed, "
        "or it committed and the application wrote the same rows again since",
        "--qv5 ev__", " --drop; if it did and the application wrote the same rows again, all 15 of its rows are only "
        "there (the 15 alike found in ev were written since): put all 15 back in ev before you drop it"})
    EXPECT_NE(rerun.out.find(says), std::string::npos) << says << "\n" << rerun.out;
  EXPECT_EQ(rerun.out.find("--keep --dsn DSN"), std::string::npos) << rerun.out;

  // Following that course: the 15 rows the container holds go back, then
  // it goes; nothing is lost or doubled against what stood before.
  qv5::test::TempDir tmp;
  decompress(out + "/.db_cold_tier_unsettled/" + open[0]["qv5"].get<std::string>(), tmp.path("rows.csv"));
  const std::string text = read_file(tmp.path("rows.csv"));
  std::string put_back;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string cells = cells_of(text.substr(at, nl - at));
    const size_t bar = cells.find('|');
    put_back += (put_back.empty() ? "(" : ", (") + cells.substr(0, bar) + ", '" + cells.substr(bar + 1) + "')";
  }
  exec("INSERT INTO ev VALUES " + put_back);
  const qv5::test::ProgramResult drop = qv5::test::run_program(
      program, {"resolve", "--out", out, "--table", "ev", "--qv5", open[0]["qv5"].get<std::string>(), "--drop"});
  EXPECT_EQ(drop.status, 0) << drop.err;
  EXPECT_EQ(every_row(), before);
}

// How a table names its rows, for a run whose DELETE committed before it
// died and whose keys the application then writes again.
struct ReplayKey {
  const char* name;
  const char* columns;     // of ev(id, part, ts, msg), with the key
  const char* by;          // how the lines name the key
  bool composite = false;  // two rows to an id, told apart by part
  // The archived rows, and those written again, have a NULL id: SQLite
  // lets NULL into a primary key that is not INTEGER, the servers do not.
  bool null_ids = false;
};

inline const std::vector<ReplayKey>& replay_keys() {
  static const std::vector<ReplayKey> keys{
      {"primary key", "id int PRIMARY KEY, part int, ts int, msg varchar(20)", "by key (id)"},
      {"composite primary key", "id int, part int, ts int, msg varchar(20), PRIMARY KEY (id, part)",
       "by key (id, part)", true},
      {"unique NOT NULL", "id int NOT NULL, part int, ts int, msg varchar(20), UNIQUE (id)", "by key (id)"},
      {"composite unique NOT NULL", "id int NOT NULL, part int NOT NULL, ts int, msg varchar(20), UNIQUE (id, part)",
       "by key (id, part)", true},
      {"NULL in a primary key", "id int PRIMARY KEY, part int, ts int, msg varchar(20)", "by key (id)", false, true},
  };
  return keys;
}

// The settling run of a replay test, with the program's arguments and its
// archive directory: its status and standard output.
using SettlingRun =
    std::function<qv5::test::ProgramResult(const std::vector<std::string>& args, const std::string& out)>;

// A keyed table of 20 rows whose run over the first 10 stops once its
// DELETE committed; then the application writes those 10 keys again with
// new text (a replay, a backfill), and the next run (`settle`; the program
// when empty) settles. Rows under the keys cannot tell "never deleted" from
// "deleted and written again", so unless the server says the run committed
// (`server_knows`), the container is set aside with the courses, and no
// row is lost: the rows in the table, the archives and the containers are
// the rows there were before the rerun. Then `resolve` follows the course
// the line gives. `table_rows` gives each row of ev as "id|part|ts|msg", a
// NULL as the empty text. The settling run's line also holds `also_says`.
inline void check_keyed_replay(const std::string& program, const std::string& dsn, const ReplayKey& key,
                               const std::function<void(const std::string&)>& exec,
                               const std::function<std::vector<std::string>()>& table_rows, bool server_knows,
                               const SettlingRun& settle = {}, const std::string& also_says = "",
                               const std::string& engine = "") {
  SCOPED_TRACE(std::string(key.name) + (engine.empty() ? "" : ", " + engine));
  const auto row = [&](int i, const char* version) {
    const std::string id = key.null_ids && i <= 10 ? "NULL" : std::to_string(key.composite ? (i + 1) / 2 : i);
    return "(" + id + ", " + std::to_string(i % 2) + ", " + std::to_string(i) + ", '" + version + "-" +
           std::to_string(i) + "')";
  };
  std::string values, replay;
  for (int i = 1; i <= 20; ++i) {
    values += (i > 1 ? ", " : "") + row(i, "v1");
    if (i <= 10) replay += (i > 1 ? ", " : "") + row(i, "v2");
  }
  exec("DROP TABLE IF EXISTS ev");
  exec(std::string("CREATE TABLE ev(") + key.columns + ")" + (engine.empty() ? "" : " ENGINE=" + engine));
  exec("INSERT INTO ev VALUES " + values);
  qv5::test::TempDir dir;
  const std::string out = dir.path("arc");
  const std::vector<std::string> args{"archive", "--dsn", dsn, "--table", "ev", "--watermark", "ts",
                                      "--before", "11", "--out", out, "--delete"};
  const qv5::test::ProgramResult killed =
      qv5::test::run_program(program, args, "", {"QV5_DB_COLD_TIER_STOP_AT=committed"});
  if (!engine.empty() && engine != "InnoDB") {
    // An engine that cannot roll back: refused before anything is done, so
    // nothing is deleted that the replay could then hide.
    EXPECT_EQ(killed.status, 2) << killed.out << killed.err;
    EXPECT_EQ(killed.err, no_rollback_refusal("ev", engine));
    EXPECT_FALSE(path_exists(out));
    std::vector<std::string> rows = table_rows();
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows.size(), 20u);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const std::string& r) { return r.find("|v1-") != std::string::npos; }),
              20);
    return;
  }
  ASSERT_EQ(killed.status, 137) << killed.err;
  exec("INSERT INTO ev VALUES " + replay);

  const std::vector<std::string> columns{"id", "part", "ts", "msg"};
  const auto every_row = [&] { return rows_everywhere(out, "ev", columns, table_rows); };
  const std::vector<std::string> before = every_row();
  ASSERT_EQ(before.size(), 30u) << "20 in ev (10 written again), 10 in the stopped run's container";

  const qv5::test::ProgramResult rerun = settle ? settle(args, out) : qv5::test::run_program(program, args);
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  EXPECT_EQ(every_row(), before) << rerun.out;
  EXPECT_EQ(rerun.out.find("container removed"), std::string::npos) << rerun.out;
  const std::vector<Json> open = unsettled_records(out, "ev");
  if (server_knows) {
    EXPECT_TRUE(open.empty());
    EXPECT_NE(rerun.out.find("committed); recorded"), std::string::npos) << rerun.out;
    return;
  }
  ASSERT_EQ(open.size(), 1u) << rerun.out;
  const std::string name = open[0]["qv5"].get<std::string>();
  // The line says what is known and what is not, and both courses: the
  // rows under its keys are its own (drop it), or its run deleted all 10
  // and they are only in the container. Rows with a NULL key cannot be
  // looked up at all: nothing says they are still there.
  std::vector<std::string> says{"UNSETTLED " + name, "--qv5 " + name + " --drop"};
  if (!also_says.empty()) says.push_back(also_says);
  if (key.null_ids) {
    says.push_back(std::string("its rows cannot be looked up in ev ") + key.by +
                   ": 10 of them have a NULL key, which names no row; whether its DELETE committed, the database "
                   "cannot say");
    says.push_back("if its run deleted them, they are only there: put them back in ev before you drop it");
  } else {
    says.push_back(std::string("all 10 of its rows are in ev ") + key.by +
                   ": its DELETE never committed, or it committed and the application wrote rows under the same "
                   "keys again since (a replay or backfill), and the database cannot say which");
    says.push_back("if it did and the application wrote rows under the same keys again, all 10 of its rows are only "
                   "there (the rows of ev under their keys were written since, perhaps with other content): save "
                   "them from the decoded copy before you drop it");
  }
  for (const std::string& text : says) EXPECT_NE(rerun.out.find(text), std::string::npos) << text << "\n" << rerun.out;
  EXPECT_EQ(rerun.out.find("--keep --dsn DSN"), std::string::npos) << rerun.out;

  // Keeping it would read rows twice (the rerun archived the rows written
  // again under the same keys) or cannot be checked: refused, nothing changed.
  const std::string ledger = read_file(out + "/" + LEDGER);
  const qv5::test::ProgramResult keep = qv5::test::run_program(
      program, {"resolve", "--out", out, "--table", "ev", "--qv5", name, "--dsn", dsn, "--keep"});
  EXPECT_EQ(keep.status, 1) << keep.out << keep.err;
  EXPECT_NE(keep.err.find("error: " + name + " not kept: " +
                          (key.null_ids ? std::string("its rows cannot be looked up in ev by key (id): 10 of them "
                                                      "have a NULL key")
                                        : "10 of its 10 rows are already elsewhere " + std::string(key.by) +
                                              ": 10 in the archive ev__")),
            std::string::npos)
      << keep.err;
  EXPECT_EQ(archive_lines(read_file(out + "/" + LEDGER)), archive_lines(ledger));
  EXPECT_EQ(every_row(), before);

  // Following the course: the rows it holds go back in ev where no row
  // holds their key, are saved elsewhere where one does, then it goes.
  qv5::test::TempDir tmp;
  decompress(out + "/.db_cold_tier_unsettled/" + name, tmp.path("rows.csv"));
  std::string text = read_file(tmp.path("rows.csv"));
  std::vector<std::string> saved;
  std::string put_back;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string cells = text.substr(at, nl - at);
    if (key.null_ids) {
      const size_t last = cells.rfind(',');
      put_back += (put_back.empty() ? "(NULL" : ", (NULL") + cells.substr(cells.find(','), last - cells.find(',')) +
                  ", '" + cells.substr(last + 1) + "')";
    } else {
      std::replace(cells.begin(), cells.end(), ',', '|');
      saved.push_back(cells);
    }
  }
  if (!put_back.empty()) exec("INSERT INTO ev VALUES " + put_back);
  const qv5::test::ProgramResult drop =
      qv5::test::run_program(program, {"resolve", "--out", out, "--table", "ev", "--qv5", name, "--drop"});
  EXPECT_EQ(drop.status, 0) << drop.err;
  EXPECT_TRUE(unsettled_records(out, "ev").empty());
  std::vector<std::string> after = every_row();
  after.insert(after.end(), saved.begin(), saved.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}


// The cut-off table: a watermark column of each kind on each database,
// with --before values of every shape. A bound the column's type cannot
// hold is refused before anything is done; a text column takes any text,
// says so first, and the run deletes what the text order selects.
enum class Db { sqlite = 0, pg = 1, mariadb = 2 };

struct CutoffColumn {
  const char* name;
  // Declared type, and how the refusal names it, on SQLite, PostgreSQL and
  // MariaDB; nullptr where the column is not tried.
  const char* types[3];
  const char* shown[3];
  // Whether that database compares it as text (SQLite keeps dates as text).
  bool text[3];
  // SQL literals of its ten rows, ascending.
  std::vector<std::string> values;
  // The bounds its type takes (of every shape and its own), with the rows
  // each selects; every other bound is refused.
  std::vector<std::pair<std::string, int64_t>> taken;
  // A bound of its own shape beyond what its type holds.
  std::string out_of_range;
};

inline const std::vector<CutoffColumn>& cutoff_columns() {
  const auto ten = [](const std::function<std::string(int)>& value) {
    std::vector<std::string> v;
    for (int i = 1; i <= 10; ++i) v.push_back(value(i));
    return v;
  };
  const auto day = [](int i) { return "2024-01-" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  static const std::vector<CutoffColumn> columns{
      {"integer (epoch seconds)",
       {"integer", "bigint", "bigint"},
       {"integer", "bigint", "bigint(20)"},
       {false, false, false},
       ten([](int i) { return std::to_string(1700000000 + i * 1000); }),
       {{"1700004500", 4}, {"+1700004500", 4}, {" 5", 0}},
       "9223372036854775808"},
      {"epoch seconds in a timestamp column",
       {"timestamp", nullptr, nullptr},
       {"timestamp, holding numbers", nullptr, nullptr},
       {false, false, false},
       ten([](int i) { return std::to_string(1700000000 + i * 1000); }),
       {{"1700004500", 4}, {"1700004500.5", 4}, {"1.5", 0}, {" 5", 0}},
       "1e400"},
      {"real",
       {"real", "double precision", "double"},
       {"real", "double precision", "double"},
       {false, false, false},
       ten([](int i) { return std::to_string(i) + ".5"; }),
       {{"5", 4}, {"5.25", 4}, {"5e0", 4}, {"1.5", 0}, {" 5", 4}},
       "1e400"},
      {"text",
       {"text", "text", "varchar(20)"},
       {"text", "text", "varchar(20)"},
       {true, true, true},
       ten([&](int i) { return "'" + day(i) + "'"; }),
       {},
       ""},
      {"date",
       {"date", "date", "date"},
       {"date, holding text", "date", "date"},
       {true, false, false},
       ten([&](int i) { return "'" + day(i) + "'"; }),
       {{"2024-01-05", 4}},
       "2024-02-30"},
      {"timestamp",
       {"timestamp", "timestamp", "datetime"},
       {"timestamp, holding text", "timestamp without time zone", "datetime"},
       {true, false, false},
       ten([&](int i) { return "'" + day(i) + " 12:00:00'"; }),
       {{"2024-01-05", 4}, {"2024-01-05 00:00:00", 4}, {"2024-01-05T11:59:59.999999", 4}},
       "2024-01-05 24:00:00"},
  };
  return columns;
}

// Bounds of every shape: (what it is, the text).
inline const std::vector<std::pair<std::string, std::string>>& cutoff_bounds() {
  static const std::vector<std::pair<std::string, std::string>> bounds{
      {"empty", ""},          {"non-numeric", "abc"},  {"date-shaped", "2024-01-05"}, {"leading-number", "50abc"},
      {"leading-number with a unit", "10 MB"},         {"non-finite", "nan"},         {"infinite", "inf"},
      {"a fraction", "1.5"},  {"with blanks", " 5"},  {"a number beside a unit", "7d "},
  };
  return bounds;
}

// Runs every column and bound of the table on one database: `exec` runs SQL
// there, `count` gives the rows of ev, `dsn` names it.
inline void check_cutoff_table(const std::string& program, Db db, const std::string& dsn,
                               const std::function<void(const std::string&)>& exec,
                               const std::function<int64_t()>& count) {
  const size_t at = static_cast<size_t>(db);
  for (const CutoffColumn& col : cutoff_columns()) {
    if (!col.types[at]) continue;
    std::vector<std::pair<std::string, std::string>> bounds = cutoff_bounds();
    for (const auto& [own, rows] : col.taken)
      if (std::find_if(bounds.begin(), bounds.end(), [&](const auto& b) { return b.second == own; }) == bounds.end())
        bounds.emplace_back("its own kind", own);
    if (!col.out_of_range.empty()) bounds.emplace_back("out of range", col.out_of_range);
    for (const auto& [what, before] : bounds) {
      SCOPED_TRACE(std::string(col.name) + ", " + what + " '" + before + "'");
      exec("DROP TABLE IF EXISTS ev");
      exec(std::string("CREATE TABLE ev(id int, ts ") + col.types[at] + ")");
      std::string rows;
      for (size_t i = 0; i < col.values.size(); ++i)
        rows += (i ? ", (" : "(") + std::to_string(i + 1) + ", " + col.values[i] + ")";
      exec("INSERT INTO ev VALUES " + rows);
      // Which rows the bound selects: by text order on a text column; else
      // the first four for a bound its type takes, none taken otherwise.
      std::optional<int64_t> selected;
      if (col.text[at]) {
        selected = 0;
        for (const std::string& v : col.values)
          if (v.substr(1, v.size() - 2) < before) ++*selected;
      } else {
        for (const auto& [own, rows] : col.taken)
          if (own == before) selected = rows;
      }
      qv5::test::TempDir dir;
      const std::string out = dir.path("arc");
      const qv5::test::ProgramResult r = qv5::test::run_program(
          program, {"archive", "--dsn", dsn, "--table", "ev", "--watermark", "ts", "--before", before, "--out", out,
                    "--delete"});
      if (!selected) {
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.err, "error: --before " + py_repr_str(before) + " is not a value of ev.ts (" + col.shown[at] +
                             "); nothing done\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(path_exists(out));
        EXPECT_EQ(count(), 10);
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      if (col.text[at]) {
        const std::string note = "  ev.ts is text (" + std::string(col.shown[at]) + "), so --before " +
                                 py_repr_str(before) + " compares with it as text: " + std::to_string(*selected) +
                                 (*selected == 1 ? " row lies" : " rows lie") + " below it\n";
        EXPECT_EQ(r.out.substr(0, note.size()), note) << r.out;
      }
      if (*selected > 0) {
        EXPECT_NE(r.out.find("  archived " + std::to_string(*selected) + " rows of ev ["), std::string::npos) << r.out;
      }
      EXPECT_EQ(count(), 10 - *selected);
    }
  }
}

}  // namespace qv5::db_cold_tier::test
