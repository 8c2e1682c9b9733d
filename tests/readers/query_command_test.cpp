// Row extraction into new containers, and `qv5 query` end to end: stdout,
// the statistics line on stderr, exit statuses and the extracted files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/numfmt.hpp"
#include "readers/query_command.hpp"
#include "readers/qv5reader.hpp"
#include "readers/range_reader.hpp"
#include "tests/readers/support.hpp"

namespace qv5 {
namespace {

// The original bytes of a qcolumnar container.
Bytes decoded(const std::string& path) {
  Bytes blob = read_file(path);
  auto split = detail::split_integrity(blob);
  return make_codec("qcolumnar")->decode(unpack(split.core, 5));
}

class Extract : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(tmp_.entries().empty()) << "a temporary file was left behind";
  }
  // Extracts and returns what the engine printed.
  std::string extract(const std::string& out, const std::vector<Bytes>& header,
                      const std::vector<Row>& rows) {
    ::testing::internal::CaptureStdout();
    try {
      detail::extract_rows(out, header, rows);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }
  test::TempDir dir_;
  test::PrivateTmpdir tmp_;
};

TEST_F(Extract, CellsKeepTheirBytes) {
  const std::vector<Bytes> header{"id", "name"};
  const std::vector<Row> rows{{"1", "x"},
                              {"2", "caf\xE9"},             // one latin-1 byte
                              {"3", "caf\xC3\xA9"},         // UTF-8 stays UTF-8
                              {"4", "say \"hi\""},          // quotes inside a cell
                              {"5", "\"q\""},               // a quoted cell
                              {"6", "end\r"}};              // CR glued by a CRLF source
  std::string out = dir_.path("x.qv5");
  std::string report = extract(out, header, rows);
  EXPECT_EQ(report.substr(0, 12), "[qcolumnar] ");
  EXPECT_NE(report.find("] extracted-rows.csv\n"), std::string::npos);  // names the rows, not a temp file
  EXPECT_EQ(decoded(out),
            "id,name\n1,x\n2,caf\xE9\n3,caf\xC3\xA9\n4,say \"hi\"\n5,\"q\"\n6,end\r\n");
  QV5Reader r(out);
  EXPECT_EQ(r.column_names(), header);
  // The header line names the columns and is no row.
  auto back = r.scan(PredicateMap{}, std::nullopt);
  ASSERT_EQ(back.rows.size(), rows.size());
  // The file keeps every byte; read back, the CR before the last line feed
  // is that line's end, no part of its last cell.
  std::vector<Row> want = rows;
  want.back().back() = "end";
  EXPECT_EQ(back.rows, want);
  EXPECT_EQ(r.resolve(std::string("name")), 1);
  EXPECT_EQ(r.meta().coltypes.at(0), T_INT);  // "id" then integers: still an int column
}

TEST_F(Extract, RecordShapes) {
  // Every cell reads back with its bytes: cells go out as they are, joined
  // by the source's delimiter, read quote-aware only where a cell holds the
  // delimiter inside its quotes, else joined by the first delimiter that
  // keeps them.
  struct Case {
    std::vector<Bytes> header;
    std::vector<Row> rows;
    Bytes delim;
    Bytes text;
  } cases[] = {
      {{}, {}, ",", "\n"},
      {{"a"}, {{""}}, ",", "a\n\n"},
      {{"a", "b"}, {{"", ""}, {"1", "2"}}, ",", "a,b\n,\n1,2\n"},
      {{"a", "b"}, {{"\"q\"", "say \"hi\""}}, ",", "a,b\n\"q\",say \"hi\"\n"},
      // Cells of a tab-separated source may hold commas.
      {{"id", "name"}, {{"1", "a,b"}, {"2", "c"}}, "\t", "id\tname\n1\ta,b\n2\tc\n"},
      // Cells of a quote-aware source hold their quotes; nothing is re-quoted.
      {{"a", "b"}, {{"\"x,y\"", "\"say \"\"hi\"\"\""}, {"1", "2"}}, ",",
       "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n1,2\n"},
      // Joined by "::" these cells would split elsewhere.
      {{"a", "b"}, {{"x:", ":y"}}, "::", "a,b\nx:,:y\n"},
      {{"a", "b"}, {{"x:y", "z"}}, "::", "a::b\nx:y::z\n"},
      // Cells handed in from elsewhere that no split on "," keeps.
      {{"a", "b"}, {{"x,y", "say \"hi\""}, {"1", "2"}}, ",", "a\tb\nx,y\tsay \"hi\"\n1\t2\n"},
      {{"a", "b"}, {{"\"open,", "z"}}, ",", "a\tb\n\"open,\tz\n"},
      // A record whose quoted field holds line breaks is written as the
      // source held it, and read back as one record.
      {{"k", "v"}, {{"1", "\"line\none\""}, {"2", "two"}}, ",", "k,v\n1,\"line\none\"\n2,two\n"},
      {{"k", "v"}, {{"1", "\"a\r\nb\nc\""}, {"2", "\"x,\ny\""}}, ",", "k,v\n1,\"a\r\nb\nc\"\n2,\"x,\ny\"\n"},
      {{"k", "v"}, {{"1", "\"say \"\"hi\"\"\nbye\""}}, "\t", "k\tv\n1\t\"say \"\"hi\"\"\nbye\"\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = dir_.path("shape" + std::to_string(n++) + ".qv5");
    ::testing::internal::CaptureStdout();
    detail::extract_rows(out, c.header, c.rows, B_XZ, 9, c.delim);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(decoded(out), c.text);
    if (c.header.empty()) continue;
    EXPECT_EQ(QV5Reader(out).scan().rows, c.rows);
  }
}

TEST_F(Extract, FailuresLeaveNothingBehind) {
  EXPECT_THROW(extract(dir_.path("no/such/dir/x.qv5"), {"a"}, {{"1"}}), OSError);
  EXPECT_FALSE(path_exists(dir_.path("no/such/dir/x.qv5")));
  // A line feed outside quotes splits a record whatever the delimiter:
  // refused, not changed.
  EXPECT_THROW(extract(dir_.path("lf.qv5"), {"a"}, {{"two\nlines"}}), ValueError);
  EXPECT_THROW(extract(dir_.path("lf.qv5"), {"a\nb"}, {}), ValueError);
  EXPECT_THROW(extract(dir_.path("lf.qv5"), {"a"}, {{"\"closed\"\nafter"}}), ValueError);
  EXPECT_FALSE(path_exists(dir_.path("lf.qv5")));
}

// ---------------------------------------------------------------- qv5 query

class QueryCommand : public test::TableSuite {
 protected:
  static void SetUpTestSuite() {
    TableSuite::SetUpTestSuite();
    dir_->write("t.csv", test::table_csv(30));
    dir_->write("empty.qv5", test::no_row_group_container(2));
    // Two fields share the key "id".
    dir_->write("amb.ndjson", "{\"a\":{\"id\":1},\"b\":{\"id\":2}}\n{\"a\":{\"id\":3},\"b\":{\"id\":4}}\n");
    ASSERT_EQ(qv5({"compress", "qjson", "amb.ndjson", "amb.qv5", "--keep-queryable"}).status, 0);
  }
  static test::ProgramResult qv5(const std::vector<std::string>& args) {
    return test::run_program(QV5_BIN_DIR "/qv5", args, dir_->dir());
  }
  // The statistics line the command prints for this scan: every byte a
  // range reader reads for it, opening included, against the file's size.
  static std::string stats_line(const RefPredicates& where,
                                const std::optional<std::vector<ColumnRef>>& select = std::nullopt) {
    RangeReader r(dir_->path("t.qv5"));
    auto s = r.scan(where, select).stats;
    auto n = [&](const char* k) { return s.at(k).as<int64_t>(); };
    char factor[32];
    std::snprintf(factor, sizeof factor, "%.0f",
                  double(n("file_size")) / double(std::max<int64_t>(n("file_bytes_read"), 1)));
    return "# matched " + std::to_string(n("matched")) + " rows | scanned " +
           std::to_string(n("groups_scanned")) + "/" + std::to_string(n("total_groups")) +
           " row-groups (skipped " + std::to_string(n("groups_skipped")) + ") | read " +
           group_digits(n("file_bytes_read")) + "/" + group_digits(n("file_size")) + " B (" + factor +
           "x less I/O than full decode)\n";
  }
};

RefPredicates range_on(ColumnRef col, int64_t lo, int64_t hi) {
  return {{std::move(col), Predicate::between(BigInt(lo), BigInt(hi))}};
}

TEST_F(QueryCommand, PrintsRowsAndTheStatisticsLine) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--where", "ts:1100:1200", "--select", "id,name"},
       "10,n3\n11,n4\n12,n5\n13,n6\n14,n0\n15,n1\n16,n2\n17,n3\n18,n4\n19,n5\n20,n6\n",
       stats_line(range_on(std::string("ts"), 1100, 1200), std::vector<ColumnRef>{std::string("id"), std::string("name")})},
      // The header names the columns and is no row.
      {{"--limit", "2"}, "0,n0,1000\n1,n1,1010\n... (30 rows total; showing 2)\n", stats_line({})},
      {{"--where", "0:3:3", "--limit", "0"}, "... (1 rows total; showing 0)\n",
       stats_line(range_on(int64_t(0), 3, 3))},
      {{"--where", "id:3:3", "--limit", "1"}, "3,n3,1030\n", stats_line(range_on(std::string("id"), 3, 3))},
      {{"--where", "id:500:600"}, "", stats_line(range_on(std::string("id"), 500, 600))},
      // A lower bound and an upper one on one column make one range, as in
      // qv5 sql.
      {{"--where", "id:5:", "--where", "id::7"}, "5,n5,1050\n6,n6,1060\n7,n0,1070\n", ""},
      {{"--eq", "name:a:b"}, "", ""},
      {{"--select", "ts,ts,0", "--where", "ts:1290:1290"}, "1290,1290,29\n", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"query", "t.qv5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = qv5(args);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    EXPECT_EQ(r.err.substr(0, 10), "# matched ");
  }
  // This small file comes whole with the read of its stream headers.
  const std::string size = std::to_string(read_file(dir_->path("t.qv5")).size());
  EXPECT_EQ(stats_line(range_on(int64_t(0), 500, 600)),
            "# matched 0 rows | scanned 0/4 row-groups (skipped 4) | read " + size + "/" + size +
                " B (1x less I/O than full decode)\n");
}

TEST_F(QueryCommand, Failures) {
  const std::string not_queryable =
      "error: t.csv is a delimited table, not a queryable container: `qv5 compress auto t.csv OUT.qv5 --optimize "
      "query --keep-queryable` makes it queryable by `qv5 sql` and `qv5 query`\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of stderr, or its start when it ends in "..."
  } cases[] = {
      {{"t.csv"}, 3, not_queryable},
      // A name that resolves to no column, or to several: the message itself.
      {{"t.qv5", "--select", "id, name"}, 2,
       "error: unknown column ' name'; the columns are 'id', 'name', 'ts'\n"},
      {{"t.qv5", "--where", "price:1:2"}, 2,
       "error: unknown column 'price'; the columns are 'id', 'name', 'ts'\n"},
      {{"empty.qv5", "--eq", "id:1"}, 2,
       "error: unknown column 'id'; the columns are 'c0', 'c1'\n"},
      {{"amb.qv5", "--eq", "id:1"}, 2, "error: ambiguous column 'id': use a.id or b.id, or an index\n"},
      // A malformed filter is a refused request, worded as one. (A bound
      // holding a colon is refused by its own table of roads and cases, in
      // tests/query/bound_roads_table.cpp.)
      {{"t.qv5", "--where", "ts:10"}, 2,
       "error: --where 'ts:10' is not COL:LO:HI (a column and two bounds, either of which may be empty)\n"},
      {{"t.qv5", "--eq", "ts"}, 2, "error: --eq 'ts' is not COL:VALUE\n"},
      // An empty bound is open.
      {{"t.qv5", "--where", "ts::5"}, 0, "# matched 0 rows..."},
      // Refused requests, each in a sentence.
      {{"t.qv5", "--where=--5:1:2"}, 2, "error: column '--5' is neither a column number nor a column name\n"},
      {{"t.qv5", "--where=-1:0:5"}, 2, "error: column index -1 out of range (the table has 3 columns)\n"},
      {{"t.qv5", "--select", "3"}, 2, "error: column index 3 out of range (the table has 3 columns)\n"},
      {{"t.qv5", "--limit", "-1"}, 2, "error: --limit must not be negative, got -1\n"},
      // A column list naming nothing, and bounds that are no value of an
      // integer column, would answer what nobody asked.
      {{"t.qv5", "--select", ""}, 2, "error: --select '' names no column\n"},
      // A second condition of a kind on one column was once dropped (the
      // first --where) or kept alone (the --eq): refused as qv5 sql refuses it.
      {{"t.qv5", "--where", "id:0:3", "--where", "id:5:6"}, 2,
       "error: a second condition of this kind on 'id' (give a column one = or at most one lower and one upper "
       "bound)\n"},
      {{"t.qv5", "--where", "id:0:5", "--eq", "0:7"}, 2,
       "error: 'id' and '0' name the same column; give its conditions under one name\n"},
      {{"t.qv5", "--eq", "name:n1", "--eq", "name:n2"}, 2, "error: a second condition of this kind on 'name'..."},
      {{"t.qv5", "--where", "ts::", "--where", "ts:1000:"}, 2, "error: a second condition of this kind on 'ts'..."},
      {{"t.qv5", "--where", "id:a:b"}, 2, "error: the bound 'a' is not a number, and column 0 holds whole numbers\n"},
      {{"t.qv5", "--where", "ts:1000:b"}, 2, "error: the bound 'b' is not a number, and column 2 holds whole numbers\n"},
      {{"t.qv5", "--eq", "0:x"}, 2, "error: the bound 'x' is not a number, and column 0 holds whole numbers\n"},
      {{"t.qv5", "--region", "chr1:1-2"}, 2, "error: --region requires --extract OUT.qv5\n"},
      {{"t.qv5", "--region", "chr1:1-2", "--extract", ""}, 2,
       "error: --region requires --extract OUT.qv5\n"},
      {{"missing.qv5"}, 2, "error: missing.qv5: no such file..."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"query"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = qv5(args);
    std::string what = c.args.back();
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
    if (c.err.size() > 3 && c.err.substr(c.err.size() - 3) == "...")
      EXPECT_EQ(r.err.substr(0, c.err.size() - 3), c.err.substr(0, c.err.size() - 3)) << r.err;
    else
      EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST_F(QueryCommand, NotQueryableExplanation) {
  // A container whose codec keeps no kind of its own is decompressed
  // before its file is compressed again: compressing the container itself
  // would only wrap its compressed bytes.
  const auto held = [](const std::string& name) {
    return ", which answers no query: `qv5 decompress " + name +
           " OUT` gives the file back, which `qv5 compress auto OUT OUT.qv5 --optimize query --keep-queryable` makes "
           "queryable by `qv5 sql` and `qv5 query` where it is a delimited table or NDJSON";
  };
  const std::string other =
      " is not a queryable QV-5 file: queries read a queryable table (qcolumnar) or NDJSON (qjson) container, which "
      "`qv5 compress auto --optimize query --keep-queryable` makes of a delimited table or of NDJSON";
  dir_->write("b.qv5", Bytes(MAGIC) + '\x0c' + Bytes(8, '\0'));
  dir_->write("raw.qv5", Bytes(MAGIC) + '\xff' + Bytes(8, '\0'));
  dir_->write("j.qv5", Bytes(MAGIC) + '\x01' + Bytes(8, '\0'));
  dir_->write("osm.qv5", Bytes(MAGIC) + '\x02' + Bytes(8, '\0'));
  dir_->write("framed.qv5", Bytes(MAGIC_STREAM) + '\x08' + Bytes(8, '\0'));
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {dir_->path("b.qv5"),
       "b.qv5 is a bundle of files, which no query reads: `qv5 decompress b.qv5 OUT` gives the files back"},
      {dir_->path("j.qv5"),
       "j.qv5 holds NDJSON in a json container, which answers no query: `qv5 decompress j.qv5 OUT` gives the NDJSON "
       "back, which `qv5 compress qjson OUT OUT.qv5 --keep-queryable` makes queryable by `qv5 sql` and `qv5 query`"},
      {dir_->path("raw.qv5"), "raw.qv5 holds a file in a raw container" + held("raw.qv5")},
      {dir_->path("osm.qv5"), "osm.qv5 holds a file in an osm container" + held("osm.qv5")},
      {dir_->path("framed.qv5"), "framed.qv5 holds a file in a qjson container written as a stream" + held("framed.qv5")},
      // Only the codec byte is read: a road that refused it took it for no container.
      {dir_->path("t.qv5"), "t.qv5 is a queryable table (qcolumnar) container: `qv5 sql` and `qv5 query` answer on it"},
      {dir_->path("t.csv"),
       "t.csv is a delimited table, not a queryable container: `qv5 compress auto t.csv OUT.qv5 --optimize query "
       "--keep-queryable` makes it queryable by `qv5 sql` and `qv5 query`"},
      {dir_->path("missing.qv5"), "missing.qv5" + other},
      {"plain.csv", "plain.csv" + other},
      {dir_->dir() + "/", other},  // the base name is empty
  };
  for (const auto& c : cases) EXPECT_EQ(detail::not_queryable_message(c.path), c.want) << c.path;
}

TEST_F(QueryCommand, ExtractWritesAQueryableContainer) {
  auto r = qv5({"query", "t.qv5", "--where", "ts:1100:1200", "--select", "ts,id", "--extract",
                "sub.qv5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string tail =
      "extracted 11 matching rows -> sub.qv5  (a new verified, queryable .qv5 \xE2\x80\x94 source "
      "never rehydrated)\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(r.out.substr(0, 12), "[qcolumnar] ");
  std::string want = "ts,id\n";
  for (int i = 10; i <= 20; ++i) want += std::to_string(1000 + 10 * i) + "," + std::to_string(i) + "\n";
  EXPECT_EQ(decoded(dir_->path("sub.qv5")), want);

  // The new container answers by name, the last column included.
  auto back = qv5({"query", "sub.qv5", "--where", "id:12:13", "--select", "id,ts"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, "12,1120\n13,1130\n");
  auto info = qv5({"info", "sub.qv5"});
  EXPECT_NE(info.out.find("coltypes    : c0:int, c1:int\n"), std::string::npos) << info.out;

  // The limit bounds printing only, so an extraction takes any value.
  auto all = qv5({"query", "t.qv5", "--where", "id:3:4", "--limit", "-1", "--extract", "lim.qv5"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(decoded(dir_->path("lim.qv5")), "id,name,ts\n3,n3,1030\n4,n4,1040\n");

  // No names and no match: nothing, not even a header line.
  auto none = qv5({"query", "empty.qv5", "--extract", "none.qv5"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(decoded(dir_->path("none.qv5")), "");
  EXPECT_NE(none.out.find("extracted 0 matching rows -> none.qv5"), std::string::npos);
}


TEST_F(QueryCommand, ExtractWritesTheNamesRowOnce) {
  // The names row is also the first structured row: when it passes the
  // filters it must not come back as data under the header.
  struct Case {
    std::vector<std::string> args;
    std::string want;
    const char* count;
  } cases[] = {
      // The count is what the extract holds: every matching row once; the
      // header line names the columns and is no row, so it never matches.
      {{}, test::table_csv(30), "extracted 30 matching rows"},
      {{"--select", "name"}, "name\n", "extracted 30 matching rows"},
      {{"--eq", "name:name"}, "id,name,ts\n", "extracted 0 matching rows"},
      {{"--eq", "id:3"}, "id,name,ts\n3,n3,1030\n", "extracted 1 matching rows"},
      {{"--eq", "name:n3", "--select", "ts,name"}, "ts,name\n1030,n3\n1100,n3\n1170,n3\n1240,n3\n",
       "extracted 4 matching rows"},
  };
  for (int i = 0; i < 30; ++i) cases[1].want += "n" + std::to_string(i % 7) + "\n";
  int n = 0;
  for (const auto& c : cases) {
    std::string out = "once" + std::to_string(n++) + ".qv5";
    std::vector<std::string> args{"query", "t.qv5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--extract", out});
    auto r = qv5(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decoded(dir_->path(out)), c.want) << out;
    EXPECT_NE(r.out.find(c.count), std::string::npos) << r.out;
  }
}

TEST_F(QueryCommand, ExtractKeepsTheSourceCells) {
  // A cell of the extract reads back as the same cell of the source: the
  // source's delimiter and quoting travel with the rows.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> flags;
  } cases[] = {
      {"tab", "id\tname\n1\ta,b\n2\tc\n", {"--delim", "\\t"}},
      {"quoted", "id,name\n1,\"a,b\"\n2,\"say \"\"hi\"\"\"\n3,plain\n", {"--quoted"}},
      {"semi", "id;name\n1;\"x\"\n2;a,b\n", {"--delim", ";"}},
      // Records whose quoted cells hold line breaks, and CR LF line ends,
      // come out as the source held them.
      {"multiline", "id,name\n1,\"a\nb\"\n2,c\n3,\"x,\ny\nz\"\n", {"--quoted"}},
      {"crlf", "id,name\r\n1,a\r\n2,b\r\n", {}},
      {"crlf_multiline", "id,name\r\n1,\"a\r\nb\"\r\n2,c\r\n", {"--quoted"}},
      {"crlf_headerless", "1,a\r\n2,b\r\n", {}},
      // So does a byte-order mark opening the file.
      {"bom", "\xEF\xBB\xBFid,name\n1,a\n2,b\n", {}},
      {"bom_cr", "\xEF\xBB\xBFid,name\r1,a\r2,b\r", {}},
      {"bom_headerless", "\xEF\xBB\xBF" "1,a\n2,b\n", {}},
  };
  // Both extracting commands.
  const std::vector<std::vector<std::string>> extracts = {{"query"}, {"sql", "SELECT *"}};
  for (const auto& c : cases) {
    for (const auto& how : extracts) {
      SCOPED_TRACE(std::string(c.name) + " " + how[0]);
      const std::string src = std::string(c.name) + ".txt", q = std::string(c.name) + ".qv5",
                        x = std::string(c.name) + "_" + how[0] + "_x.qv5";
      dir_->write(src, c.text);
      std::vector<std::string> args{"compress", "qcolumnar", src, q, "--keep-queryable"};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      ASSERT_EQ(qv5(args).status, 0);
      std::vector<std::string> ex{how[0], q};
      ex.insert(ex.end(), how.begin() + 1, how.end());
      ex.insert(ex.end(), {"--extract", x});
      const auto made = qv5(ex);
      ASSERT_EQ(made.status, 0) << made.err;
      for (const char* col : {"1", "0"}) {
        auto want = qv5({"query", q, "--select", col});
        auto got = qv5({"query", x, "--select", col});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, want.out);
      }
      EXPECT_EQ(decoded(dir_->path(x)), c.text);
    }
  }

  // A table without a header line: its first row is data, and when it
  // matches it is written (as the first line) and counted.
  dir_->write("nohead.csv", "1,a\n2,b\n3,c\n");
  ASSERT_EQ(qv5({"compress", "qcolumnar", "nohead.csv", "nohead.qv5", "--keep-queryable"}).status, 0);
  auto r = qv5({"query", "nohead.qv5", "--where", "0:1:2", "--extract", "nohead_x.qv5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("extracted 2 matching rows -> nohead_x.qv5"), std::string::npos) << r.out;
  EXPECT_EQ(decoded(dir_->path("nohead_x.qv5")), "1,a\n2,b\n");
}
}  // namespace
}  // namespace qv5

namespace qv5 {
namespace {

TEST_F(QueryCommand, CrLfHeaderNamesTheLastColumnWithoutItsLineEnd) {
  // Most CSV files end their lines in CR LF: the CR of the header line is no
  // part of the last column's name, for every reader.
  const std::string csv = "a,b,c\r\n1,10,x\r\n2,20,\"y\"\r\n3,30,x y\r\n";
  dir_->write("crlf.csv", csv);
  ASSERT_EQ(qv5({"compress", "qcolumnar", "crlf.csv", "crlf.qv5", "--keep-queryable"}).status, 0);
  const std::string path = dir_->path("crlf.qv5");

  const std::vector<Bytes> names{"a", "b", "c"};
  EXPECT_EQ(QV5Reader(path).column_names(), names);
  EXPECT_EQ(QV5Reader(path).resolve(ColumnRef(std::string("c"))), 2);
  RangeReader range(path);
  EXPECT_EQ(range.column_names(), names);
  EXPECT_EQ(range.resolve(ColumnRef(std::string("c"))), 2);

  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"query", "crlf.qv5", "--where", "b:15:25", "--select", "a"}, "2\n"},
      {{"sql", "crlf.qv5", "SELECT a WHERE b > 15"}, "2\n3\n"},
      // The CR is no part of the last column's values either.
      {{"query", "crlf.qv5", "--eq", "c:x", "--select", "a"}, "1\n"},
      {{"query", "crlf.qv5", "--eq", "c:y", "--select", "a"}, "2\n"},
      {{"sql", "crlf.qv5", "SELECT a WHERE c = 'x y'"}, "3\n"},
  };
  for (const Case& c : cases) {
    auto r = qv5(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  auto info = qv5({"info", "crlf.qv5"});
  EXPECT_NE(info.out.find("names       : ['a', 'b', 'c']\n"), std::string::npos) << info.out;

  // The bloom filters hold the cells with their CR: an equal text still
  // finds its row group.
  std::string keys = "id,k\r\n";
  for (int i = 0; i < 600; ++i) keys += std::to_string(i) + ",key" + std::to_string(i) + "\r\n";
  dir_->write("keys.csv", keys);
  ASSERT_EQ(qv5({"compress", "qcolumnar", "keys.csv", "keys.qv5", "--keep-queryable", "--bloom", "--row-group",
                 "100"}).status, 0);
  auto found = qv5({"query", "keys.qv5", "--eq", "k:key432"});
  EXPECT_EQ(found.out, "432,key432\n");
  EXPECT_EQ(found.err.rfind("# matched 1 rows", 0), 0u) << found.err;

  // The names row still comes back once in an extract, under a header that
  // holds the names alone; every line, the header's too, ends as the
  // source's lines do.
  auto x = qv5({"query", "crlf.qv5", "--extract", "crlf_x.qv5"});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(decoded(dir_->path("crlf_x.qv5")), "a,b,c\r\n1,10,x\r\n2,20,\"y\"\r\n3,30,x y\r\n");
  auto xs = qv5({"query", "crlf.qv5", "--where", "b:15:25", "--select", "c,a", "--extract", "crlf_s.qv5"});
  ASSERT_EQ(xs.status, 0) << xs.err;
  EXPECT_EQ(decoded(dir_->path("crlf_s.qv5")), "c,a\r\n\"y\",2\r\n");
}

}  // namespace
}  // namespace qv5
