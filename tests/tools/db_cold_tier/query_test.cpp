// Queries over the archives that runs leave: names per archive, the limit,
// sidecar forms, neighbouring tables, field-form equality and the count of
// lines no query searches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "readers/reader_common.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/db_cold_tier/fixtures.hpp"

namespace qv5::db_cold_tier {
namespace {

using test::sqlite_exec;

// Archives `table` of a fresh SQLite file made by `sql` into `out`.
void archive_rows(const std::string& out, const std::string& table, const std::vector<std::string>& sql,
                  const std::string& before = "1000") {
  qv5::test::TempDir dir;
  sqlite_exec(dir.path("s.db"), sql);
  auto conn = open_sqlite(dir.path("s.db"));
  ArchiveOptions o;
  o.log = [](const std::string&) {};
  archive(*conn, table, "ts", db_text(before), out, o);
}

std::vector<std::string> lines(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) line += (i ? "," : "") + r[i];
    out.push_back(line);
  }
  return out;
}

TEST(Query, NamesResolvePerArchiveAndTheLimitCutsInside) {
  qv5::test::TempDir dir;
  const std::string out = dir.path("arc");
  archive_rows(out, "events", {"CREATE TABLE events(ts INTEGER, kind TEXT, n INTEGER)",
                               "INSERT INTO events VALUES (1, 'a', 10), (2, 'b', 20), (3, 'a', 30)"});
  // Later rows come from a table whose columns stand in another order.
  archive_rows(out, "events", {"CREATE TABLE events(n INTEGER, kind TEXT, ts INTEGER)",
                               "INSERT INTO events VALUES (40, 'a', 4), (50, 'a', 5), (60, 'a', 6), (70, 'b', 7)"});
  const std::vector<std::string> paths = archive_paths(out, "events");
  ASSERT_EQ(paths.size(), 2u);

  WhereMap where;
  where.set("kind", Predicate::equals(std::string("a")));
  const ArchiveQueryResult all = query(out, "events", where, {"ts", "n"}, 1000);
  std::vector<std::string> got = lines(all.rows);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"1,10", "3,30", "4,40", "5,50", "6,60"}));
  EXPECT_EQ(all.columns, (std::vector<std::string>{"ts", "n"}));

  // Range on the renamed position too; a limit inside the second archive.
  WhereMap range;
  range.set("ts", Predicate::between(BigInt(2), std::monostate{}));
  const ArchiveQueryResult full = query(out, "events", range, {}, 1000);
  const size_t first_matched = full.per_file[0]["matched"].get<size_t>();
  const size_t limit = first_matched + 1;
  const ArchiveQueryResult cut = query(out, "events", range, {}, int64_t(limit));
  EXPECT_EQ(cut.rows.size(), limit);
  ASSERT_EQ(cut.per_file.size(), 2u);
  EXPECT_EQ(cut.per_file[1]["matched"], full.per_file[1]["matched"]) << "the cut archive counts all its matches";
  std::vector<std::string> keys;
  for (const auto& [k, v] : cut.per_file[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "matched", "bytes_read", "total_block_bytes"}));
  EXPECT_EQ(cut.per_file[0]["file"], paths[0].substr(out.size() + 1));
  // The archives are read by name: rows of the second line up under the
  // same columns as the first's.
  EXPECT_EQ(cut.columns.size(), 3u);
  std::vector<std::string> by_name = lines(full.rows);
  std::sort(by_name.begin(), by_name.end());
  if (full.columns == std::vector<std::string>{"ts", "kind", "n"}) {
    EXPECT_EQ(by_name, (std::vector<std::string>{"2,b,20", "3,a,30", "4,a,40", "5,a,50", "6,a,60", "7,b,70"}));
  } else {
    EXPECT_EQ(full.columns, (std::vector<std::string>{"n", "kind", "ts"}));
    EXPECT_EQ(by_name, (std::vector<std::string>{"20,b,2", "30,a,3", "40,a,4", "50,a,5", "60,a,6", "70,b,7"}));
  }


  // A cut answer knows how many rows it left out, the archives after the
  // cut counted too, and its summary line says so.
  EXPECT_EQ(full.matched, 6u);
  EXPECT_EQ(query_summary(full, 50), "-- 6 rows from 2 archive(s)");
  const ArchiveQueryResult first = query(out, "events", range, {}, 1);
  EXPECT_EQ(first.rows.size(), 1u);
  EXPECT_EQ(first.matched, 6u);
  EXPECT_EQ(first.per_file.size(), 2u);
  EXPECT_EQ(query_summary(first, 1), "-- 1 of 6 rows from 2 archive(s) (cut by --limit 1)");
  EXPECT_EQ(query_summary(first, 50), "-- 1 of 6 rows from 2 archive(s) (cut by the --limit, 50 by default)");

  // An archive after the cut (by name: ts 9 gives a stamp that sorts last)
  // without the predicate's column: its kind is NULL, which no equality
  // holds, so the count stays exact.
  archive_rows(out, "events", {"CREATE TABLE events(ts INTEGER, n INTEGER)", "INSERT INTO events VALUES (9, 90)"},
               "1000");
  const ArchiveQueryResult counted = query(out, "events", where, {"ts"}, 1);
  EXPECT_EQ(counted.rows.size(), 1u);
  EXPECT_EQ(counted.matched, 5u);
  EXPECT_EQ(query_summary(counted, 1), "-- 1 of 5 rows from 3 archive(s) (cut by --limit 1)");
}

// A column added to the table between runs: the archives written before it
// read it as NULL (a predicate on it matches none of their rows), and only
// a column that no archive has is unknown.
TEST(Query, ArchivesWhoseColumnsGrewReadByName) {
  qv5::test::TempDir dir;
  const std::string out = dir.path("arc"), db = dir.path("s.db");
  sqlite_exec(db, {"CREATE TABLE ev(ts INTEGER, kind TEXT)", "INSERT INTO ev VALUES (1, 'a'), (2, 'b')"});
  ArchiveOptions o;
  o.log = [](const std::string&) {};
  {
    auto conn = open_sqlite(db);
    archive(*conn, "ev", "ts", db_text("3"), out, o);
  }
  sqlite_exec(db, {"ALTER TABLE ev ADD COLUMN tag TEXT",
                   "INSERT INTO ev VALUES (3, 'a', 't1'), (4, 'b', 't2'), (5, 'a', NULL)"});
  {
    auto conn = open_sqlite(db);
    archive(*conn, "ev", "ts", db_text("1000"), out, o);
  }
  ASSERT_EQ(archive_paths(out, "ev").size(), 2u);

  const auto eq = [](const char* v) { return Predicate::equals(std::string(v)); };
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Predicate>> where;
    std::vector<std::string> select;
    std::vector<std::string> columns;
    std::vector<std::string> rows;  // sorted
    uint64_t nulls;                 // NULL cells in the answer
  } cases[] = {
      {"where on the new column", {{"tag", eq("t1")}}, {"ts"}, {"ts"}, {"3"}, 0},
      {"where on the new column, every column", {{"tag", eq("t1")}}, {}, {"ts", "kind", "tag"}, {"3,a,t1"}, 0},
      {"select the new column", {}, {"tag", "ts"}, {"tag", "ts"}, {",1", ",2", ",5", "t1,3", "t2,4"}, 3},
      {"select only the new column", {{"kind", eq("a")}}, {"tag"}, {"tag"}, {"", "", "t1"}, 2},
      {"select only it, over old rows alone", {{"ts", Predicate::between(BigInt(1), BigInt(2))}}, {"tag"}, {"tag"},
       {"", ""}, 2},
      {"every column", {}, {}, {"ts", "kind", "tag"}, {"1,a,", "2,b,", "3,a,t1", "4,b,t2", "5,a,"}, 3},
      {"a range beside the new column", {{"tag", eq("t2")}, {"ts", Predicate::between(BigInt(2), std::monostate{})}},
       {"kind"}, {"kind"}, {"b"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WhereMap where;
    for (const auto& [k, v] : c.where) where.set(k, v);
    const ArchiveQueryResult r = query(out, "ev", where, c.select, 1000);
    EXPECT_EQ(r.columns, c.columns);
    std::vector<std::string> got = lines(r.rows);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.rows);
    EXPECT_EQ(r.matched, c.rows.size());
    ASSERT_EQ(r.nulls.size(), r.rows.size());
    uint64_t nulls = 0;
    for (const std::vector<bool>& row : r.nulls) nulls += std::count(row.begin(), row.end(), true);
    EXPECT_EQ(nulls, c.nulls);
    const ArchiveQueryResult count = query(out, "ev", where, c.select, 0);
    EXPECT_TRUE(count.rows.empty());
    EXPECT_EQ(count.matched, c.rows.size());
    EXPECT_EQ(count.per_file.size(), 2u);
  }

  // A column no archive has is unknown, in --where as in --select.
  WhereMap nope;
  nope.set("nope", eq("x"));
  for (const auto& [where, select] : {std::pair<WhereMap, std::vector<std::string>>{nope, {}},
                                      std::pair<WhereMap, std::vector<std::string>>{{}, {"ts", "nope"}}}) {
    try {
      query(out, "ev", where, select, 1000);
      ADD_FAILURE() << "no refusal";
    } catch (const UnknownColumn& e) {
      EXPECT_EQ(e.plain(), "unknown column 'nope'; the columns are 'ts', 'kind', 'tag'");
    }
  }
}

TEST(Query, OnlyTheTablesOwnArchives) {
  qv5::test::TempDir dir;
  const std::string out = dir.path("arc");
  archive_rows(out, "events", {"CREATE TABLE events(ts INTEGER, v TEXT)", "INSERT INTO events VALUES (1, 'mine')"});
  archive_rows(out, "events__x", {"CREATE TABLE events__x(ts INTEGER, v TEXT)", "INSERT INTO events__x VALUES (1, 'other')"});
  archive_rows(out, "ev*", {"CREATE TABLE \"ev*\"(ts INTEGER, v TEXT)", "INSERT INTO \"ev*\" VALUES (1, 'star')"});
  write_file(out + "/events__0123456789ab.qv5.bak", "x");
  write_file(out + "/events__0123456789AB.qv5", "not an archive of a run");
  EXPECT_EQ(lines(query(out, "events").rows), (std::vector<std::string>{"1,mine"}));
  EXPECT_EQ(lines(query(out, "ev*").rows), (std::vector<std::string>{"1,star"}));
  EXPECT_EQ(lines(query(out, "events__x").rows), (std::vector<std::string>{"1,other"}));
  // A folder that is not there, or a table of which it holds no run, asks
  // for something that is not there: refused, not answered as empty.
  try {
    query(dir.path("missing"), "events", {}, {"a", "b"});
    ADD_FAILURE() << "a missing folder answered";
  } catch (const OSError& e) {
    EXPECT_EQ(e.err(), ENOENT);
  }
  try {
    query(out, "other");
    ADD_FAILURE() << "an unknown table answered";
  } catch (const RequestRefused& e) {
    EXPECT_EQ(std::string(e.what()), "unknown table 'other': the tables of " + out + " are 'events', 'events__x', 'ev*'");
  }
}

TEST(Query, SidecarForms) {
  const struct {
    const char* name;
    const char* sidecar;  // nullptr: as the run wrote it; "": removed
    const char* column;   // the name the first row's column goes by; none when it has no name
    bool older_record = false;  // the ledger as an older build wrote it
    bool refused = false;       // every query refuses the archive
    // The sidecar of another table's archive of the same bytes (its values
    // under another column name), sealed to those bytes, put in its place.
    bool equal_bytes_other = false;
  } cases[] = {
      {"header false", nullptr, "ts"},
      // Without a sidecar that names them, the export's columns have no
      // names: its first row is a record, not a header.
      {"header true", "{\"columns\": [{\"name\": \"ts\"}, {\"name\": \"v\"}], \"header\": true}", nullptr, true},
      {"header 0", "{\"columns\": [{\"name\": \"ts\"}, {\"name\": \"v\"}], \"header\": 0}", nullptr, true},
      {"no header member", "{\"columns\": [{\"name\": \"ts\"}, {\"name\": \"v\"}]}", nullptr, true},
      // A run of this build wrote one, and its ledger line says so.
      {"no sidecar", "", nullptr, false, true},
      {"no sidecar, an older build's record", "", nullptr, true},
      {"empty object", "{}", nullptr, true},
      {"another table's sealed sidecar over equal bytes", nullptr, nullptr, false, true, true},
  };
  for (const auto& c : cases) {
    qv5::test::TempDir dir;
    const std::string out = dir.path("arc");
    archive_rows(out, "t", {"CREATE TABLE t(ts INTEGER, v TEXT)", "INSERT INTO t VALUES (1, 'a'), (2, 'b')"});
    const std::string sidecar = archive_paths(out, "t")[0] + ".schema.json";
    if (c.equal_bytes_other) {
      archive_rows(out, "u", {"CREATE TABLE u(ts INTEGER, w TEXT)", "INSERT INTO u VALUES (1, 'a'), (2, 'b')"});
      const std::string other = archive_paths(out, "u")[0];
      ASSERT_EQ(read_file(other), read_file(archive_paths(out, "t")[0]));
      write_file(sidecar, read_file(other + ".schema.json"));
    }
    if (c.sidecar && !*c.sidecar) std::filesystem::remove(sidecar);
    // An unsealed sidecar is an older build's, recorded as it recorded them.
    else if (c.sidecar) write_file(sidecar, c.sidecar);
    if (c.older_record) test::ledger_as_older_build_wrote_it(ledger_path(out));
    if (c.refused) {
      EXPECT_THROW(query(out, "t", {}, {"1"}), InvalidFile) << c.name;
      EXPECT_THROW(query(out, "t"), InvalidFile) << c.name;
      continue;
    }
    if (!c.column) {
      EXPECT_THROW(query(out, "t", {}, {"1"}), KeyError) << c.name;
      EXPECT_EQ(query(out, "t").rows.size(), 2u) << c.name;
      continue;
    }
    const ArchiveQueryResult r = query(out, "t", {}, {c.column});
    EXPECT_EQ(r.rows.size(), 2u) << c.name;
    EXPECT_EQ(lines(r.rows).back(), "2") << c.name;
  }
}

TEST(Query, Failures) {
  const struct {
    const char* name;
    const char* sidecar;
    const char* select;
    const char* kind;
  } cases[] = {
      {"a name the archive lacks", nullptr, "nope", "KeyError"},
      {"a sidecar that is not JSON", "{\"columns\": ", "ts", "JSONDecodeError"},
      {"a sidecar without columns", "{\"header\": false}", "ts", "KeyError"},
      {"an entry without a name", "{\"columns\": [{}], \"header\": false}", "ts", "KeyError"},
      {"a sidecar that is a list", "[1]", "ts", "TypeError"},
  };
  for (const auto& c : cases) {
    qv5::test::TempDir dir;
    const std::string out = dir.path("arc");
    archive_rows(out, "t", {"CREATE TABLE t(ts INTEGER, v TEXT)", "INSERT INTO t VALUES (1, 'a')"});
    if (c.sidecar) {
      write_file(archive_paths(out, "t")[0] + ".schema.json", c.sidecar);
      test::ledger_as_older_build_wrote_it(ledger_path(out));
    }
    try {
      query(out, "t", {}, {c.select});
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
  }
  qv5::test::TempDir dir;
  write_file(dir.path("t__0123456789ab.qv5"), "plain text, not a container");
  // A file no ledger line names is no archive: without a ledger the folder
  // holds no table.
  try {
    query(dir.dir(), "t");
    ADD_FAILURE() << "no refusal";
  } catch (const RequestRefused& e) {
    EXPECT_EQ(std::string(e.what()), "unknown table 't': " + dir.dir() + " holds no archives");
  }
  append_ledger(dir.dir(), json_loads("{\"table\": \"t\", \"action\": \"archived\", \"qv5\": \"t__0123456789ab.qv5\"}"), 0666);
  EXPECT_THROW(query(dir.dir(), "t"), NotQueryable);
}

TEST(Query, EqualityFindsQuotedCellsAndCountsUnsearchableLines) {
  qv5::test::TempDir dir;
  const std::string out = dir.path("arc");
  archive_rows(out, "t", {"CREATE TABLE t(ts INTEGER, v TEXT)",
                          "INSERT INTO t VALUES (1, 'a,b'), (2, 'quote \"x\"'), (3, 'plain'), (4, 'two\nlines'), (5, 'e')"});
  const struct {
    const char* value;
    const char* row;
  } cases[] = {{"a,b", "1"}, {"quote \"x\"", "2"}, {"plain", "3"}};
  for (const auto& c : cases) {
    WhereMap w;
    w.set("v", Predicate::equals(std::string(c.value)));
    const ArchiveQueryResult r = query(out, "t", w, {"ts"});
    EXPECT_EQ(lines(r.rows), (std::vector<std::string>{c.row})) << c.value;
  }
  // The value with a line break is one row like any other.
  const ArchiveQueryResult all = query(out, "t");
  EXPECT_EQ(all.rows.size(), 5u);
  EXPECT_EQ(all.unsearchable_lines, 0u);
  WhereMap two;
  two.set("v", Predicate::equals(std::string("two\nlines")));
  EXPECT_EQ(lines(query(out, "t", two, {"ts"}).rows), (std::vector<std::string>{"4"}));
  archive_rows(out, "u", {"CREATE TABLE u(ts INTEGER)", "INSERT INTO u VALUES (1)"});
  EXPECT_EQ(query(out, "u").unsearchable_lines, 0u);
}

// NULL is the empty unquoted field and the empty text "": queries tell them
// apart in archives that say so, and read older archives as before.
TEST(Query, NullAndEmptyTextStayApart) {
  qv5::test::TempDir dir;
  const std::string out = dir.path("arc");
  archive_rows(out, "t", {"CREATE TABLE t(ts INTEGER, v TEXT)", "INSERT INTO t VALUES (1, NULL), (2, ''), (3, 'x')"});
  const ArchiveQueryResult r = query(out, "t");
  EXPECT_EQ(lines(r.rows), (std::vector<std::string>{"1,", "2,\"\"", "3,x"}));
  EXPECT_EQ(r.nulls, (std::vector<std::vector<bool>>{{false, true}, {false, false}, {false, false}}));

  // An archive without the sidecar's "null": its empty fields are texts.
  const std::string sidecar = archive_paths(out, "t")[0] + ".schema.json";
  write_file(sidecar, "{\"columns\": [{\"name\": \"ts\"}, {\"name\": \"v\"}], \"rows\": 3, \"header\": false}");
  test::ledger_as_older_build_wrote_it(ledger_path(out));
  EXPECT_EQ(query(out, "t").nulls, (std::vector<std::vector<bool>>(3, std::vector<bool>{false, false})));
}

}  // namespace
}  // namespace qv5::db_cold_tier
