// One table of CSV and NDJSON files run through the query paths: the typed
// bridge (DuckDB), the in-memory and range readers (`qv5 query`, the vault,
// the S3 gateway, the database tier), `qv5 sql` and the S3 gateway's select;
// number bounds and headerless names also through `qv5_sql`, `qv5remote`,
// the vault and the object store's /sql and select.
// Each answers what DuckDB's read_csv answers on the same file, also where
// `auto` and the object store sniff the delimiter, and in what an extraction
// writes: the header is no row, a quoted cell compares by the value a CSV
// reader gives, a record whose quoted field holds a line break is one row,
// and a bound of another type than its column's compares or answers no rows.
#include <gtest/gtest.h>

#include <arrow/table.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/numfmt.hpp"
#include "query/vault.hpp"
#include "readers/reader_common.hpp"
#include "engine/qv5.hpp"
#include "interop/arrow/arrow_bridge.hpp"
#include "interop/duckdb/duckdb_bridge.hpp"
#include "query/sql.hpp"
#include "readers/qv5reader.hpp"
#include "readers/range_reader.hpp"
#include "services/cloud/cloud_store.hpp"
#include "services/s3_gateway/s3_gateway.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

namespace duck = duckdb_bridge;

struct Case {
  const char* name;
  const char* text;
  const char* col;    // the column of the equality and the range
  const char* value;  // the equality's value, as a CSV reader gives it
  const char* lo;     // the range, compared as DuckDB compares it with the column
  const char* hi;
  bool quoted = false;  // the bounds are written as quoted text on every path
};

// The file cases; every one is compressed quote-aware and plain where the
// file allows.
const Case kCases[] = {
    {"headered", "name,city\nann,rome\nbob,oslo\nann,kiev\n", "name", "ann", "b", "z"},
    {"numbers", "id,name\n1,x\n2,y\n3,x\n", "id", "2", "1.5", "9"},
    {"headerless_numbers", "1,2020,x\n2,2021,y\n3,2022,x\n", "column2", "x", "w", "x"},
    {"crlf", "k,v\r\n1,a\r\n2,b\r\n3,a\r\n", "v", "a", "a", "a"},
    // Line ends never change a type: whole numbers of 19 digits, which no
    // double tells apart, in the last column answer alike after LF and CR LF.
    {"lf_big_last", "id,big\n1,1000000000000000001\n2,1000000000000000000\n3,9007199254740993\n", "big",
     "1000000000000000001", "1000000000000000001", "1000000000000000001", true},
    {"crlf_big_last", "id,big\r\n1,1000000000000000001\r\n2,1000000000000000000\r\n3,9007199254740993\r\n",
     "big", "1000000000000000001", "1000000000000000001", "1000000000000000001", true},
    {"quoted_commas", "k,v\n1,\"a,b\"\n2,plain\n3,\"a,b\"\n", "v", "a,b", "a", "b"},
    {"doubled_quotes", "k,v\n1,\"a\"\"b\"\n2,\"c\"\n3,c\n", "v", "a\"b", "c", "d"},
    {"lf_in_quotes", "k,v,w\n1,\"line\none\",x\n2,two,y\n3,\"three\nlines\nhere\",x\n4,four,x\n", "w", "x", "x",
     "y"},
    {"crlf_in_quotes", "k,v,w\r\n1,\"a\r\nb\",x\r\n2,c,y\r\n3,d,x\r\n", "w", "x", "x", "x"},
    {"nulls", "id,score,tag\n1,10.5,a\n2,,b\n3,12.0,a\n4,11.5,\n", "score", "12.0", "10", "14"},
    {"text_next_to_numbers", "a,b\n1,10\n2,20\n3,30\n", "b", "20", "15", "30"},
    // A text column compares every bound as text, however much it looks
    // like a number; a column of numbers and empty cells is a number column.
    {"text_numeric_bounds", "id,t\n1,10.30 a\n2,07.26 b\n3,abc\n", "t", "abc", "07", "2", true},
    {"text_numeric_values", "k,t\n1,007\n2,10\n3,9x\n4,7\n", "t", "007", "07", "2", true},
    {"numbers_nulls_quoted_bounds", "x,y\n1,a\n,b\n9.5,c\n12,d\n", "x", "9.5", "9", "20", true},
    // Leading zeros stay text; integers stay integers.
    {"leading_zeros", "Date,Time,n\n081109,203615,1\n081109,203807,2\n081110,000012,3\n", "Date", "081110",
     "081109", "081109", true},
    {"leading_zero_decimals", "k,v,w\n1,00.5,-0\n2,1.50,7\n3,.5,12\n", "v", "00.5", "0", "1", true},
    // A first line of dates or times that fits the columns typed below it
    // is a row; a word above dates is the header, beside numbers too.
    {"dates_no_header", "2024-01-01,a\n2024-01-02,b\n2024-01-03,a\n", "column0", "2024-01-01", "2024-01-01",
     "2024-01-02", true},
    {"timestamps_no_header", "2024-01-01 10:00:00,a\n2024-01-02 11:00:00,b\n2024-01-03 12:00:00,a\n", "column1", "a",
     "a", "a", true},
    {"word_over_dates_and_numbers", "x,1\n2024-01-01,2\n2024-01-02,3\n2024-01-03,4\n", "x", "2024-01-02",
     "2024-01-01", "2024-01-02", true},
};

int64_t count_of(const ValueList& rows) {
  const Value& v = rows.at(0).as<ValueTuple>().items.at(0);
  return v.is<int64_t>() ? v.as<int64_t>() : -1;
}

// A SQL number as written, any other value as a text literal.
std::string lit(const std::string& s);
std::string num_or_lit(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789.-") == std::string::npos ? s : lit(s);
}

// A SQL text literal.
std::string lit(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

class Answers : public ::testing::TestWithParam<Case> {};

TEST_P(Answers, EveryPathAnswersAsDuckDB) {
  const Case& k = GetParam();
  test::TempDir dir;
  const std::string src = dir.write(std::string(k.name) + ".csv", k.text);
  duck::Database db;
  const std::string csv = "read_csv(" + lit(src) + ")";
  const std::string col = duck::detail::quote_identifier(k.col);
  const int64_t total = count_of(duck::query_rows(db.connection(), "SELECT count(*) FROM " + csv));
  const int64_t eq = count_of(duck::query_rows(
      db.connection(), "SELECT count(*) FROM " + csv + " WHERE " + col + "::VARCHAR = " + lit(k.value)));
  // DuckDB compares a bound with the column's own type.
  const auto bound = [&](const char* b) { return k.quoted ? lit(b) : num_or_lit(b); };
  const int64_t range = count_of(duck::query_rows(
      db.connection(), "SELECT count(*) FROM " + csv + " WHERE " + col + " BETWEEN " + bound(k.lo) + " AND " +
                           bound(k.hi)));
  const std::vector<Bytes> duck_names = [&] {
    std::vector<Bytes> out;
    for (const Value& row : duck::query_rows(db.connection(), "DESCRIBE SELECT * FROM " + csv))
      out.push_back(row.as<ValueTuple>().items.at(0).as<std::string>());
    return out;
  }();

  const std::string qv5 = dir.path(std::string(k.name) + ".qv5");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qcolumnar", src, qv5, o);
  // The container rebuilds the file byte for byte.
  const std::string back = dir.path("back.csv");
  decompress(qv5, back);
  ASSERT_EQ(read_file(back), k.text);

  const QV5Reader reader(qv5);
  // Column names: the header's, or none; the bridge names the others.
  const std::optional<std::vector<Bytes>> names = reader.column_names();
  const bool headered = std::string(k.col).rfind("column", 0) != 0;
  if (headered) {
    ASSERT_TRUE(names) << k.name;
    EXPECT_EQ(*names, duck_names) << k.name;
  } else {
    EXPECT_FALSE(names) << k.name;
  }
  const int64_t ci = headered ? reader.resolve(ColumnRef(std::string(k.col))) : std::stoll(k.col + 6);

  // The in-memory reader: every record once, the header never.
  EXPECT_EQ(static_cast<int64_t>(reader.scan().rows.size()), total) << k.name;
  PredicateMap where;
  where.set(ci, Predicate::equals(std::string(k.value)));
  EXPECT_EQ(static_cast<int64_t>(reader.scan(where).rows.size()), eq) << k.name;
  PredicateMap between;
  between.set(ci, Predicate::between(std::string(k.lo), std::string(k.hi)));
  EXPECT_EQ(static_cast<int64_t>(reader.scan(between).rows.size()), range) << k.name;

  // The range reader under `qv5 sql`.
  const std::string ref = headered ? std::string(k.col) : std::to_string(ci);
  EXPECT_EQ(static_cast<int64_t>(run_sql(qv5, "SELECT *").result.rows.size()), total) << k.name;
  EXPECT_EQ(static_cast<int64_t>(run_sql(qv5, "SELECT * WHERE " + ref + " = " + lit(k.value)).result.rows.size()),
            eq)
      << k.name;
  EXPECT_EQ(static_cast<int64_t>(
                run_sql(qv5, "SELECT * WHERE " + ref + " BETWEEN " + lit(k.lo) + " AND " + lit(k.hi))
                    .result.rows.size()),
            range)
      << k.name;

  // The typed bridge: named columns, values as a CSV reader gives them.
  duck::attach_qv5(db.connection(), "t", qv5);
  const std::string tcol = duck::detail::quote_identifier(headered ? k.col : "c" + std::to_string(ci));
  EXPECT_EQ(count_of(duck::query_rows(db.connection(), "SELECT count(*) FROM t")), total) << k.name;
  EXPECT_EQ(count_of(duck::query_rows(db.connection(),
                                      "SELECT count(*) FROM t WHERE " + tcol + "::VARCHAR = " + lit(k.value))),
            eq)
      << k.name;
  // Every value equals DuckDB's own reading of the file.
  const std::string cols_csv = "SELECT COLUMNS(*)::VARCHAR FROM " + csv + " EXCEPT ALL SELECT COLUMNS(*)::VARCHAR FROM t";
  EXPECT_TRUE(duck::query_rows(db.connection(), cols_csv).empty()) << k.name;

  // The S3 gateway's select.
  test::TempDir root("qv5-answers-root-"), cache("qv5-answers-cache-");
  std::filesystem::copy_file(qv5, root.path("obj.qv5"));
  s3::S3GatewayOptions go;
  go.cache_dir = cache.path("cache");
  s3::S3Gateway gw(root.dir(), go);
  Json req = Json::object();
  req["where"] = Json::object();
  req["where"][headered ? std::string(k.col) : std::to_string(ci)] = Json::array({"=", k.value});
  auto [status, answer] = gw.select("obj", JsonRequest(json_dumps(req)));
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["row_count"].get<int64_t>(), eq) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Files, Answers, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// NDJSON files through the same paths, against DuckDB's read_json: a string
// is its decoded value (escapes undone, quotes removed) in every comparison
// and every returned value, and compares as text whatever it holds.
struct JsonCase {
  const char* name;
  const char* text;
  const char* col;
  const char* value;  // the equality's value
  const char* lo;     // a text range
  const char* hi;
};

const JsonCase kJsonCases[] = {
    {"escaped_strings",
     "{\"a\":\"p\\\"q\",\"n\":1,\"b\":true,\"s\":null}\n{\"a\":\"enc\",\"n\":2,\"b\":false,\"s\":\"x\"}\n"
     "{\"a\":\"x\\\\y\",\"n\":3,\"b\":true,\"s\":\"x\"}\n{\"a\":\"\\u00e9t\\u00e9\",\"n\":4,\"b\":true,\"s\":null}\n"
     "{\"a\":\"enc\",\"n\":5,\"b\":false,\"s\":\"y\"}\n",
     "a", "p\"q", "a", "q"},
    {"escaped_backslash", "{\"a\":\"x\\\\y\",\"n\":1}\n{\"a\":\"p\\\"q\",\"n\":2}\n{\"a\":\"x\\\\y\",\"n\":3}\n", "a",
     "x\\y", "p", "x\\z"},
    {"numeric_strings", "{\"t\":\"10\",\"n\":1}\n{\"t\":\"9\",\"n\":2}\n{\"t\":\"07\",\"n\":3}\n{\"t\":\"2.5\",\"n\":4}\n",
     "t", "07", "07", "2"},
};

class JsonAnswers : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonAnswers, EveryPathAnswersAsDuckDB) {
  const JsonCase& k = GetParam();
  test::TempDir dir;
  const std::string src = dir.write(std::string(k.name) + ".ndjson", k.text);
  duck::Database db;
  const std::string json = "read_json(" + lit(src) + ")";
  const std::string col = duck::detail::quote_identifier(k.col);
  const int64_t total = count_of(duck::query_rows(db.connection(), "SELECT count(*) FROM " + json));
  const int64_t eq = count_of(
      duck::query_rows(db.connection(), "SELECT count(*) FROM " + json + " WHERE " + col + " = " + lit(k.value)));
  const int64_t range = count_of(duck::query_rows(
      db.connection(),
      "SELECT count(*) FROM " + json + " WHERE " + col + " BETWEEN " + lit(k.lo) + " AND " + lit(k.hi)));

  const std::string qv5 = dir.path(std::string(k.name) + ".qv5");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qjson", src, qv5, o);

  const QV5Reader reader(qv5);
  const int64_t ci = reader.resolve(ColumnRef(std::string(k.col)));
  EXPECT_EQ(static_cast<int64_t>(reader.scan().rows.size()), total) << k.name;
  PredicateMap where;
  where.set(ci, Predicate::equals(std::string(k.value)));
  EXPECT_EQ(static_cast<int64_t>(reader.scan(where).rows.size()), eq) << k.name;
  PredicateMap between;
  between.set(ci, Predicate::between(std::string(k.lo), std::string(k.hi)));
  EXPECT_EQ(static_cast<int64_t>(reader.scan(between).rows.size()), range) << k.name;

  EXPECT_EQ(static_cast<int64_t>(
                run_sql(qv5, "SELECT * WHERE " + std::string(k.col) + " = " + lit(k.value)).result.rows.size()),
            eq)
      << k.name;
  EXPECT_EQ(static_cast<int64_t>(run_sql(qv5, "SELECT * WHERE " + std::string(k.col) + " BETWEEN " + lit(k.lo) +
                                                  " AND " + lit(k.hi))
                                     .result.rows.size()),
            range)
      << k.name;

  // The typed bridge returns decoded strings, and every value equals
  // DuckDB's own reading of the file.
  duck::attach_qv5(db.connection(), "t", qv5);
  EXPECT_EQ(count_of(duck::query_rows(db.connection(), "SELECT count(*) FROM t WHERE " + col + " = " + lit(k.value))),
            eq)
      << k.name;
  EXPECT_EQ(count_of(duck::query_rows(db.connection(), "SELECT count(*) FROM t WHERE " + col + " BETWEEN " +
                                                           lit(k.lo) + " AND " + lit(k.hi))),
            range)
      << k.name;
  EXPECT_TRUE(duck::query_rows(db.connection(), "SELECT COLUMNS(*)::VARCHAR FROM " + json +
                                                    " EXCEPT ALL SELECT COLUMNS(*)::VARCHAR FROM t")
                  .empty())
      << k.name;
  // The S3 gateway's select.
  test::TempDir root("qv5-answers-root-"), cache("qv5-answers-cache-");
  std::filesystem::copy_file(qv5, root.path("obj.qv5"));
  s3::S3GatewayOptions go;
  go.cache_dir = cache.path("cache");
  s3::S3Gateway gw(root.dir(), go);
  Json req = Json::object();
  req["where"] = Json::object();
  req["where"][k.col] = Json::array({"=", k.value});
  req["select"] = Json::array({k.col});
  auto [status, answer] = gw.select("obj", JsonRequest(json_dumps(req)));
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["row_count"].get<int64_t>(), eq) << k.name;
  for (const Json& row : answer["rows"]) EXPECT_EQ(row.at(0).get<std::string>(), k.value) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Files, JsonAnswers, ::testing::ValuesIn(kJsonCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bounds of another type than the column's: compared, refused, or no rows;
// never an internal message.
TEST(Bounds, OfAnotherTypeCompareOrAnswerNothing) {
  test::TempDir dir;
  const std::string qv5 = dir.path("ab.qv5");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qcolumnar", dir.write("ab.csv", "a,b,t\n1,10,E1\n2,20,E2\n3,30,E3\n"), qv5, o);
  struct Row {
    const char* sql;
    size_t rows;
  } const table[] = {
      {"SELECT * WHERE a >= 1.5", 2}, {"SELECT * WHERE a > 1.5", 2},  {"SELECT * WHERE a < 2.5", 2},
      {"SELECT * WHERE a > 2", 1},    {"SELECT * WHERE a = 1.5", 0},
      {"SELECT * WHERE t >= 'E2'", 2}, {"SELECT * WHERE t < 'E2'", 1},
      {"SELECT * WHERE t BETWEEN 'E1' AND 'E2'", 2}, {"SELECT * WHERE t > 'E1'", 2},
      // A quoted number on a number column is that number, strictness and all;
      // on a text column it is text.
      {"SELECT * WHERE a > '2'", 1}, {"SELECT * WHERE a < '2'", 1}, {"SELECT * WHERE a <= '2.5'", 2},
      {"SELECT * WHERE b > '10' AND b < '30'", 1}, {"SELECT * WHERE b = '20'", 1},
      {"SELECT * WHERE t >= '1'", 3}, {"SELECT * WHERE t < '9'", 0},
  };
  for (const Row& r : table) EXPECT_EQ(run_sql(qv5, r.sql).result.rows.size(), r.rows) << r.sql;
  // A text that is no number cannot be compared with a column of whole
  // numbers: refused, as DuckDB refuses the conversion, never no rows.
  for (const char* sql : {"SELECT * WHERE b = 'x'", "SELECT * WHERE b >= 'x'"})
    EXPECT_THROW(run_sql(qv5, sql), RequestRefused) << sql;

  const QV5Reader reader(qv5);
  PredicateMap none;
  none.set(0, Predicate::equals(PredValue{}));
  EXPECT_TRUE(reader.scan(none).rows.empty());
  // Whole numbers meet no infinity: a float one is refused as its text is.
  PredicateMap inf;
  inf.set(0, Predicate::between(HUGE_VAL, PredValue{}));
  EXPECT_THROW(reader.scan(inf), RequestRefused);
}

// Files whose delimiter is sniffed: the codec chosen by `auto` and by the
// object store's uploads splits them as DuckDB does, so every answer
// matches. Tabs and line breaks inside quoted cells (Windows event exports)
// are no delimiters.
struct SniffCase {
  const char* name;
  std::string text;
  const char* col;    // a column of the equality
  const char* value;  // its value
};

std::string event_export(int records) {
  std::string text = "id,host,message\r\n";
  for (int i = 0; i < records; ++i)
    text += std::to_string(i) + ",h" + std::to_string(i % 3) + ",\"Event " + std::to_string(i) +
            "\r\n\tProcess ID:\t" + std::to_string(100 + i) + "\r\n\tName:\tsvc" + std::to_string(i % 4) +
            "\r\n\tStatus:\t0x0\"\r\n";
  return text;
}

class SniffedAnswers : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffedAnswers, AutoAndTheStoreAnswerAsDuckDB) {
  const SniffCase& k = GetParam();
  test::TempDir dir;
  const std::string src = dir.write(std::string(k.name) + ".csv", k.text);
  duck::Database db;
  const std::string csv = "read_csv(" + lit(src) + ")";
  const int64_t total = count_of(duck::query_rows(db.connection(), "SELECT count(*) FROM " + csv));
  const int64_t eq = count_of(duck::query_rows(
      db.connection(), "SELECT count(*) FROM " + csv + " WHERE " + duck::detail::quote_identifier(k.col) +
                           "::VARCHAR = " + lit(k.value)));
  std::vector<Bytes> duck_names;
  for (const Value& row : duck::query_rows(db.connection(), "DESCRIBE SELECT * FROM " + csv))
    duck_names.push_back(row.as<ValueTuple>().items.at(0).as<std::string>());

  // `qv5 compress auto --optimize query --keep-queryable`, as the command runs it.
  const Selection sel = auto_select(src, "query");
  ASSERT_EQ(sel.domain, "qcolumnar") << k.name;
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  if (sel.delimiter) o.delimiter = *sel.delimiter;
  const std::string automatic = dir.path("auto.qv5");
  compress(sel.domain, src, automatic, o);

  // The object store's upload.
  test::TempDir root("qv5-answers-store-");
  cloud::CloudStore store(root.dir());
  store.put(std::string(k.name) + ".csv", k.text, "text/csv");
  const std::string stored = store.path(std::string(k.name) + ".csv");

  for (const std::string& qv5 : {automatic, stored}) {
    SCOPED_TRACE(qv5);
    const QV5Reader reader(qv5);
    ASSERT_EQ(reader.column_names(), duck_names) << k.name;
    EXPECT_EQ(static_cast<int64_t>(reader.scan().rows.size()), total) << k.name;
    PredicateMap where;
    where.set(reader.resolve(ColumnRef(std::string(k.col))), Predicate::equals(std::string(k.value)));
    EXPECT_EQ(static_cast<int64_t>(reader.scan(where).rows.size()), eq) << k.name;
    EXPECT_EQ(static_cast<int64_t>(run_sql(qv5, "SELECT *").result.rows.size()), total) << k.name;
    EXPECT_EQ(static_cast<int64_t>(
                  run_sql(qv5, std::string("SELECT * WHERE ") + k.col + " = " + lit(k.value)).result.rows.size()),
              eq)
        << k.name;
  }
  EXPECT_EQ(*store.get(std::string(k.name) + ".csv"), k.text);
}

const SniffCase kSniffCases[] = {
    {"tabs_in_multiline_cells", event_export(50), "host", "h1"},
    {"plain_commas", "id,host,n\n1,a,2\n2,b,3\n3,a,4\n", "host", "a"},
    {"quoted_semicolons_in_tab_file", "id\thost\tnote\n1\ta\t\"x;y;z\"\n2\tb\t\"p;q;r\"\n3\ta\tplain\n", "host",
     "a"},
};

INSTANTIATE_TEST_SUITE_P(Files, SniffedAnswers, ::testing::ValuesIn(kSniffCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Extraction of matched rows writes each record as the source held it: a
// record whose quoted cell holds line breaks, through `qv5 query --extract`
// and `qv5 sql --extract`, reads back as the same rows DuckDB reads.
TEST(ExtractedAnswers, MultiLineRecordsComeBackWhole) {
  test::TempDir dir;
  const std::string text = "k,v,w\r\n1,\"line\r\none\",x\r\n2,two,y\r\n3,\"three\nlines, here\",x\r\n";
  const std::string src = dir.write("ml.csv", text);
  const std::string qv5 = dir.path("ml.qv5");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qcolumnar", src, qv5, o);
  const std::string bin = QV5_BIN_DIR "/qv5";
  const std::vector<std::vector<std::string>> runs = {
      {"query", qv5, "--eq", "w:x", "--extract", dir.path("q.qv5")},
      {"sql", qv5, "SELECT * WHERE w = 'x'", "--extract", dir.path("s.qv5")},
  };
  duck::Database db;
  const std::string want = "SELECT * FROM read_csv(" + lit(src) + ") WHERE w = 'x'";
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    const test::ProgramResult r = test::run_program(bin, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = args.back();
    const std::string back = dir.path(args[0] + ".csv");
    decompress(out, back);
    // The matched records, byte for byte as the source held them.
    EXPECT_EQ(read_file(back), "k,v,w\r\n1,\"line\r\none\",x\r\n3,\"three\nlines, here\",x\r\n");
    duck::attach_qv5(db.connection(), "t_" + args[0], out);
    EXPECT_TRUE(duck::query_rows(db.connection(), "SELECT COLUMNS(*)::VARCHAR FROM (" + want +
                                                      ") EXCEPT ALL SELECT COLUMNS(*)::VARCHAR FROM t_" + args[0])
                    .empty());
    EXPECT_EQ(count_of(duck::query_rows(db.connection(), "SELECT count(*) FROM t_" + args[0])), 2);
  }
}

// A column whose JSON cells are not all of one type reads as text in the
// typed bridges, and JSON true matches a bool column's cells.
TEST(NdjsonTypes, MixedColumnsReadAsText) {
  test::TempDir dir;
  const std::string qv5 = dir.path("mixed.qv5");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qjson",
           dir.write("mixed.ndjson",
                     "{\"a\":1.5,\"b\":\"x\",\"ok\":true}\n{\"a\":\"1708\",\"b\":\"y\",\"ok\":false}\n"
                     "{\"a\":2.5,\"b\":\"z\",\"ok\":true}\n"),
           qv5, o);
  duck::Database db;
  duck::attach_qv5(db.connection(), "t", qv5);
  EXPECT_EQ(count_of(duck::query_rows(db.connection(), "SELECT count(*) FROM t")), 3);
  const ValueList types = duck::query_rows(db.connection(), "SELECT typeof(a) FROM t LIMIT 1");
  EXPECT_EQ(types.at(0).as<ValueTuple>().items.at(0).as<std::string>(), "VARCHAR");

  const QV5Reader reader(qv5);
  PredicateMap where;
  where.set(reader.resolve(ColumnRef(std::string("ok"))), Predicate::equals(detail::json_pred_value(Json(true))));
  EXPECT_EQ(reader.scan(where).rows.size(), 2u);
}

// Number bounds, for `=` as for ranges, and the names of a headerless
// table's columns, through every query path, against DuckDB reading the file
// as text and casting each value: a number bound compares numerically with
// every cell that is a number, also one written with leading zeros
// (`081109`), and matches no other cell; a column with a whole number past
// 64 bits is DOUBLE to DuckDB's read_csv, so its values are cast to DOUBLE,
// and compare by their doubles; a column without a header name is `cN`
// everywhere.
struct NumberCase {
  const char* name;
  std::string text;
  bool header;
  const char* col;       // the column as every path names it
  const char* duck_col;  // as DuckDB's read_csv names it
  const char* cast;      // the DuckDB type a value is cast to for the truth
  const char* eq;        // `col = eq`
  const char* lo;        // `col BETWEEN lo AND hi`
  const char* hi;
  const char* gt = nullptr;  // `col > gt` and `col < lt` where the paths take strict bounds
  const char* lt = nullptr;
  // JSON requests carry lo and hi as text: a JSON number past 2^53 is a
  // double to every JSON reader, which cannot hold 12345678901234566.5.
  bool json_text = false;
};

// HDFS-like log records: Date and Time keep their leading zeros.
std::string hdfs_records() {
  std::string text = "LineId,Date,Time,Pid,Level,Component,Content,EventId\n";
  const char* dates[] = {"081109", "081110", "081111"};
  for (int i = 1; i <= 60; ++i) {
    char time[16];
    std::snprintf(time, sizeof time, "%06d", i < 40 ? 203615 + i * 7 : i * 31);
    text += std::to_string(i) + "," + dates[i < 30 ? 0 : i < 50 ? 1 : 2] + "," + time + "," +
            std::to_string(140 + i % 9) + ",INFO,dfs.DataNode$PacketResponder,\"Received block blk_" +
            std::to_string(7919 * i) + " of size 67108864 from /10.250.19.102\",E" + std::to_string(i % 5) + "\n";
  }
  return text;
}

const NumberCase kNumberCases[] = {
    {"leading_zero_dates", hdfs_records(), true, "Date", "Date", "DOUBLE", "81109", "81109", "81109"},
    {"leading_zero_times", hdfs_records(), true, "Time", "Time", "DOUBLE", "1240", "10", "204000"},
    {"headerless_leading_zeros", "1,081109,x\n2,081110,y\n3,081109,z\n4,81109,x\n5,abc,y\n", false, "c1",
     "column1", "DOUBLE", "81109", "81109", "81110"},
    {"headerless_first_column", "7,a,1\n007,b,2\n8,c,3\n", false, "c0", "column0", "DOUBLE", "7", "7", "7.5"},
    // No cell holds the number's own text, which is all a bloom filter
    // could find.
    {"leading_zeros_and_text", "k,d\n1,081109\n2,081110\n3,n/a\n4,081109\n", true, "d", "d", "DOUBLE", "81109",
     "81109", "81110"},
    // Mixed cells: a cell that is no number matches no number bound.
    {"text_and_numbers", "k,v\n1,007\n2,7\n3,7.0\n4,seven\n5,\n6,8\n", true, "v", "v", "DOUBLE", "7", "6.5",
     "7"},
    // Strict bounds on a text column's decimal cells: `> 1.5` leaves 1.5 out,
    // `< 2` keeps it.
    {"text_and_fractions", "k,v\n1,1.5\n2,\n3,abc\n4,2\n5,0.1\n", true, "v", "v", "DOUBLE", "2", "0.1", "1.5",
     "1.5", "2"},
    {"beyond_int64", "id,h\n1,10309629145308264645\n2,10309629145308264644\n3,18446744073709551615\n"
     "4,9223372036854775808\n5,123\n6,10309629145308264645\n", true, "h", "h", "DOUBLE",
     "10309629145308264645", "10309629145308264645", "18446744073709551615"},
};

// Integer ids past 2^53, where neighbouring integers share a double, with
// fractional bounds between them: 3,001 rows in one row group whose zone map
// holds the bounds' neighbours.
std::string ids_past_2_53(const std::vector<const char*>& ids) {
  std::string text = "id,tag\n";
  for (int i = 0; i < 3001; ++i) text += std::string(ids[static_cast<size_t>(i) % ids.size()]) + ",t" + std::to_string(i % 7) + "\n";
  return text;
}

// Seven values, so that no range holds more rows than a select returns by
// default.
const std::vector<const char*> k17 = {"12345678901234560", "12345678901234561", "12345678901234562",
                                      "12345678901234563", "12345678901234566", "12345678901234567",
                                      "12345678901234568"};
// Past 64 bits the column is DOUBLE to a CSV reader, whose doubles here lie
// 2048 apart: D = 12459003062399361024 and D + 1 share one, D + 2048 and
// D + 2049 the next, D + 4096, D + 10000 and D + 20000 one each.
const std::vector<const char*> k20 = {"12459003062399361024", "12459003062399361025", "12459003062399363072",
                                      "12459003062399363073", "12459003062399365120", "12459003062399371024",
                                      "12459003062399381024"};

const NumberCase kExactCases[] = {
    {"fraction_past_2_53", ids_past_2_53(k17), true, "id", "id", "BIGINT", "12345678901234567",
     "12345678901234566.5", "12345678901234567.5", "12345678901234566.5", "12345678901234561.5", true},
    {"fraction_20_digits", ids_past_2_53(k20), true, "id", "id", "DOUBLE", "12459003062399361025",
     "12459003062399363071.5", "12459003062399363073.5", "12459003062399365120.5", "12459003062399363072.5", true},
    {"fraction_20_digits_above_row", ids_past_2_53(k20), true, "id", "id", "DOUBLE", "12459003062399371024",
     "12459003062399365119.5", "12459003062399371024.5", "12459003062399371024.5", "12459003062399363073.0", true},
};

using test::count_after;

// The object store's program on a fresh root, with the SQL token "t".
class Store {
 public:
  Store() {
    program_.emplace(std::string(QV5_BIN_DIR) + "/qv5_cloud",
                     std::vector<std::string>{"serve", root_.path("store"), "--port", "0"},
                     std::vector<std::string>{"QV5_CLOUD_TOKEN=t", "QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY",
                                              "QV5_CLOUD_MAX_ROWS"});
    banner_ = program_->line();
    const size_t at = banner_.find(" at http://127.0.0.1:");
    if (at != std::string::npos) port_ = std::atoi(banner_.c_str() + at + 21);
  }
  int port() const { return port_; }
  const std::string& banner() const { return banner_; }
  // Status and body of one request.
  std::pair<int, std::string> curl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-s", "-o", "-", "-w", "\n%{http_code}"});
    const test::ProgramResult r = test::run_program("/usr/bin/curl", args);
    const size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {0, r.out};
    return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
  }
  std::pair<int, std::string> post(const std::string& path, const std::string& body,
                                   const std::vector<std::string>& headers = {}) const {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", "@" + scratch_.write("body", body),
                                     "-H", "Content-Type:"};
    for (const std::string& h : headers) args.insert(args.end(), {"-H", h});
    args.push_back(url(path));
    return curl(args);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  test::TempDir root_{"qv5-answers-cloud-"}, scratch_{"qv5-answers-cloud-body-"};
  std::optional<test::ServiceProgram> program_;
  std::string banner_;
  int port_ = 0;
};

class NumberAnswers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberAnswers, EveryPathAnswersAsDuckDB) {
  const NumberCase& k = GetParam();
  test::TempDir dir;
  const std::string src = dir.write(std::string(k.name) + ".csv", k.text);
  duck::Database db;
  const std::string csv =
      "read_csv(" + lit(src) + ", all_varchar = true, header = " + (k.header ? "true" : "false") + ")";
  const std::string cast = std::string("TRY_CAST(") + duck::detail::quote_identifier(k.duck_col) + " AS " + k.cast + ")";
  const int64_t eq = count_of(duck::query_rows(db.connection(), "SELECT count(*) FROM " + csv + " WHERE " + cast +
                                                                     " = " + k.eq));
  const int64_t range = count_of(duck::query_rows(
      db.connection(), "SELECT count(*) FROM " + csv + " WHERE " + cast + " BETWEEN " + k.lo + " AND " + k.hi));
  ASSERT_GT(eq, 0) << k.name;
  const auto duck_count = [&](const std::string& cond) {
    return count_of(duck::query_rows(db.connection(), "SELECT count(*) FROM " + csv + " WHERE " + cast + cond));
  };
  const int64_t gt = k.gt ? duck_count(std::string(" > ") + k.gt) : -1;
  const int64_t lt = k.lt ? duck_count(std::string(" < ") + k.lt) : -1;

  const std::string qv5 = dir.path(std::string(k.name) + ".qv5");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qcolumnar", src, qv5, o);
  const std::string col = k.col;
  const std::string eq_sql = "SELECT * WHERE " + col + " = " + k.eq;
  const std::string range_sql = "SELECT * WHERE " + col + " BETWEEN " + k.lo + " AND " + k.hi;
  const std::string gt_sql = k.gt ? "SELECT * WHERE " + col + " > " + k.gt : "";
  const std::string lt_sql = k.lt ? "SELECT * WHERE " + col + " < " + k.lt : "";
  struct Answer {
    const char* path;
    int64_t eq, range;
  };
  std::vector<Answer> got;
  // Strict bounds, on the paths that take them: (path, `> gt`, `< lt`).
  std::vector<Answer> strict;
  const auto rows_of = [](const QueryResult& r) { return static_cast<int64_t>(r.rows.size()); };
  const auto strict_preds = [&](const std::string& b, bool lower) {
    Predicate p = lower ? Predicate::between(detail::typed_bound(b), {}) : Predicate::between({}, detail::typed_bound(b));
    (lower ? p.lo_excl : p.hi_excl) = true;
    return p;
  };
  // A JSON request's bound: a number, or the number's text.
  const auto json_bound = [&](const char* b) { return k.json_text ? "\"" + std::string(b) + "\"" : std::string(b); };

  // The in-memory reader, with the bounds a command line's numbers give.
  const QV5Reader reader(qv5);
  const int64_t ci = reader.resolve(ColumnRef(col));
  PredicateMap where_eq, where_range;
  where_eq.set(ci, Predicate::equals(detail::typed_bound(k.eq)));
  where_range.set(ci, Predicate::between(detail::typed_bound(k.lo), detail::typed_bound(k.hi)));
  got.push_back({"reader", static_cast<int64_t>(reader.scan(where_eq).rows.size()),
                 static_cast<int64_t>(reader.scan(where_range).rows.size())});
  if (k.gt && k.lt) {
    PredicateMap where_gt, where_lt;
    where_gt.set(ci, strict_preds(k.gt, true));
    where_lt.set(ci, strict_preds(k.lt, false));
    strict.push_back({"reader", rows_of(reader.scan(where_gt)), rows_of(reader.scan(where_lt))});
  }

  // With bloom filters, which hold the cells' texts: no lookup of a
  // number's text rules a row group out.
  const std::string bloomed = dir.path(std::string(k.name) + "_bloom.qv5");
  CompressOptions ob = o;
  ob.bloom = true;
  compress("qcolumnar", src, bloomed, ob);
  const QV5Reader bloom_reader(bloomed);
  got.push_back({"reader with blooms", static_cast<int64_t>(bloom_reader.scan(where_eq).rows.size()),
                 static_cast<int64_t>(bloom_reader.scan(where_range).rows.size())});
  got.push_back({"qv5 sql with blooms", static_cast<int64_t>(run_sql(bloomed, eq_sql).result.rows.size()),
                 static_cast<int64_t>(run_sql(bloomed, range_sql).result.rows.size())});

  // `qv5 sql` (the range reader), and `qv5_sql` and the vault over it.
  got.push_back({"qv5 sql", static_cast<int64_t>(run_sql(qv5, eq_sql).result.rows.size()),
                 static_cast<int64_t>(run_sql(qv5, range_sql).result.rows.size())});
  if (k.gt && k.lt) {
    strict.push_back({"qv5 sql", rows_of(run_sql(qv5, gt_sql).result), rows_of(run_sql(qv5, lt_sql).result)});
    strict.push_back({"qv5 sql with blooms", rows_of(run_sql(bloomed, gt_sql).result),
                      rows_of(run_sql(bloomed, lt_sql).result)});
  }
  const std::string bin = QV5_BIN_DIR;
  auto program_count = [&](const std::string& exe, const std::vector<std::string>& args, const char* marker) {
    const test::ProgramResult r = test::run_program(bin + "/" + exe, args);
    EXPECT_EQ(r.status, 0) << exe << " " << r.err;
    return count_after(r.out + r.err, marker);
  };
  got.push_back({"qv5_sql", program_count("qv5_sql", {qv5, eq_sql}, "# matched "),
                 program_count("qv5_sql", {qv5, range_sql}, "# matched ")});
  if (k.gt && k.lt)
    strict.push_back({"qv5_sql", program_count("qv5_sql", {qv5, gt_sql}, "# matched "),
                      program_count("qv5_sql", {qv5, lt_sql}, "# matched ")});
  auto vault_count = [&](const std::string& sql) {
    http::Request req;
    req.method = "POST";
    req.target = "/query";
    req.body = json_dumps(Json{{"sql", sql}});
    const http::Response r = vault::handle(qv5, vault::VaultOptions{}, req);
    EXPECT_EQ(r.status, 200) << r.body;
    const Json doc = json_loads(r.body);
    return doc.contains("matched") ? doc["matched"].get<int64_t>() : -1;
  };
  got.push_back({"vault", vault_count(eq_sql), vault_count(range_sql)});
  if (k.gt && k.lt) strict.push_back({"vault", vault_count(gt_sql), vault_count(lt_sql)});

  // `qv5 query`: a value written as a number is a number bound.
  got.push_back({"qv5 query",
                 program_count("qv5", {"query", qv5, "--eq", col + ":" + k.eq, "--limit", "0"}, "# matched "),
                 program_count("qv5", {"query", qv5, "--where", col + ":" + k.lo + ":" + k.hi, "--limit", "0"},
                               "# matched ")});

  // `qv5remote` over HTTP range requests, JSON numbers as the bounds.
  {
    const Bytes bytes = read_file(qv5);
    qv5::testing::HttpServer server([&](const qv5::testing::HttpRequest& r) { return qv5::testing::serve_bytes(r, bytes); });
    const std::string url = server.url("/t.qv5");
    got.push_back({"qv5remote",
                   program_count("qv5remote", {url, "{\"" + col + "\": [\"=\", " + k.eq + "]}"}, "... "),
                   program_count("qv5remote", {url, "{\"" + col + "\": [" + json_bound(k.lo) + ", " + json_bound(k.hi) + "]}"},
                                 "... ")});
  }

  // The S3 gateway's select.
  {
    test::TempDir root("qv5-answers-root-"), cache("qv5-answers-cache-");
    std::filesystem::copy_file(qv5, root.path("obj.qv5"));
    s3::S3GatewayOptions go;
    go.cache_dir = cache.path("cache");
    s3::S3Gateway gw(root.dir(), go);
    auto select = [&](const std::string& cond) {
      auto [status, answer] = gw.select("obj", JsonRequest("{\"where\": {\"" + col + "\": " + cond + "}}"));
      EXPECT_EQ(status, 200) << answer.dump();
      return answer.contains("row_count") ? answer["row_count"].get<int64_t>() : -1;
    };
    got.push_back({"s3 gateway select", select(std::string("[\"=\", ") + k.eq + "]"),
                   select("[" + json_bound(k.lo) + ", " + json_bound(k.hi) + "]")});
  }

  // The object store: its upload, its /sql and its select.
  {
    Store store;
    ASSERT_NE(store.port(), 0) << store.banner();
    const std::string key = std::string(k.name) + ".csv";
    ASSERT_EQ(store.curl({"-T", src, store.url("/qv5/" + key)}).first, 200);
    auto sql = [&](const std::string& where) {
      auto [status, body] = store.post("/sql", json_dumps(Json{{"sql", "SELECT * FROM " + key + " WHERE " + where}}),
                                       {"Authorization: Bearer t"});
      EXPECT_EQ(status, 200) << body;
      const Json doc = json_loads(body);
      return doc.contains("row_count") ? doc["row_count"].get<int64_t>() : -1;
    };
    got.push_back({"store /sql", sql(col + " = " + k.eq), sql(col + " BETWEEN " + k.lo + " AND " + k.hi)});
    if (k.gt && k.lt) strict.push_back({"store /sql", sql(col + " > " + k.gt), sql(col + " < " + k.lt)});
    auto select = [&](const std::string& cond) {
      auto [status, body] = store.post("/qv5/" + key + "?select", "{\"where\": {\"" + col + "\": " + cond + "}}");
      EXPECT_EQ(status, 200) << body;
      const Json doc = json_loads(body);
      return doc.contains("row_count") ? doc["row_count"].get<int64_t>() : -1;
    };
    got.push_back({"store select", select(std::string("[\"=\", ") + k.eq + "]"),
                   select("[" + json_bound(k.lo) + ", " + json_bound(k.hi) + "]")});
  }

  // The bridges: DuckDB over the typed table (its own cast of each value)
  // and the filters they push down.
  duck::attach_qv5(db.connection(), "t", qv5);
  const std::string tcast = std::string("TRY_CAST(") + duck::detail::quote_identifier(col) + "::VARCHAR AS " + k.cast + ")";
  got.push_back({"duckdb bridge",
                 count_of(duck::query_rows(db.connection(), "SELECT count(*) FROM t WHERE " + tcast + " = " + k.eq)),
                 count_of(duck::query_rows(db.connection(), "SELECT count(*) FROM t WHERE " + tcast + " BETWEEN " +
                                                                k.lo + " AND " + k.hi))});
  auto pushed = [&](Predicate p) {
    duck::ReadOptions ro;
    ro.where.emplace_back(ColumnRef(col), std::move(p));
    return static_cast<int64_t>(duck::read_qv5(qv5, ro).table->num_rows());
  };
  got.push_back({"bridge pushdown", pushed(Predicate::equals(detail::typed_bound(k.eq))),
                 pushed(Predicate::between(detail::typed_bound(k.lo), detail::typed_bound(k.hi)))});
  if (k.gt && k.lt) {
    strict.push_back({"duckdb bridge",
                      count_of(duck::query_rows(db.connection(), "SELECT count(*) FROM t WHERE " + tcast + " > " + k.gt)),
                      count_of(duck::query_rows(db.connection(), "SELECT count(*) FROM t WHERE " + tcast + " < " + k.lt))});
    strict.push_back({"bridge pushdown", pushed(strict_preds(k.gt, true)), pushed(strict_preds(k.lt, false))});
  }

  for (const Answer& a : got) {
    EXPECT_EQ(a.eq, eq) << k.name << ": " << a.path << " on " << col << " = " << k.eq;
    EXPECT_EQ(a.range, range) << k.name << ": " << a.path << " on " << col << " BETWEEN " << k.lo << " AND " << k.hi;
  }
  for (const Answer& a : strict) {
    EXPECT_EQ(a.eq, gt) << k.name << ": " << a.path << " on " << col << " > " << k.gt;
    EXPECT_EQ(a.range, lt) << k.name << ": " << a.path << " on " << col << " < " << k.lt;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, NumberAnswers, ::testing::ValuesIn(kNumberCases),
                         [](const auto& info) { return std::string(info.param.name); });
// Fractional bounds between integers no double tells apart, strict and
// inclusive, on a 17-digit column (BIGINT: exact) and on 20-digit ones
// (DOUBLE: by the doubles).
INSTANTIATE_TEST_SUITE_P(Exact, NumberAnswers, ::testing::ValuesIn(kExactCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Float bounds of exactly -2^63 and 2^63 on integers around them, some past
// 64 bits, which make the column DOUBLE to DuckDB's read_csv: every path
// that takes a double (the in-memory reader, the Arrow bridge given a float
// as its Python package sends one) compares it with each integer's double,
// as DuckDB does, so the neighbours of 2^63 that round to it match too.
// `qv5remote` and the S3 gateway's select read a JSON number from its text,
// as the command line reads a bound: the shortest text of 2^63
// (9.223372036854776e+18) has that double, and they answer alike.
TEST(FloatBounds, AtTheEdgesOf64BitsKeepTheEdgeRow) {
  test::TempDir dir;
  const std::string qv5 = dir.path("edges.qv5");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qcolumnar",
           dir.write("edges.csv", "id,tag\n-9223372036854775808,a\n-9223372036854775807,b\n-5,c\n0,d\n"
                                  "9223372036854775807,e\n9223372036854775808,f\n9223372036854775809,g\n"
                                  "18446744073709551615,h\n"),
           qv5, o);
  const double lo = -9223372036854775808.0, hi = 9223372036854775808.0;
  struct Ask {
    const char* what;
    Predicate pred;
    int64_t rows;       // the rows whose id's double compares so with the double
    int64_t text_rows;  // the rows whose id's double compares so with its shortest text's
  } const asks[] = {
      {"= -2^63", Predicate::equals(lo), 2, 2},
      {"= 2^63", Predicate::equals(hi), 3, 3},
      {">= 2^63", Predicate::between(hi, PredValue{}), 4, 4},
      {"<= -2^63", Predicate::between(PredValue{}, lo), 2, 2},
      {"-2^63 .. 2^63", Predicate::between(lo, hi), 7, 7},
  };
  // A bound as each request form writes it.
  const auto json_number = [](const PredValue& v) {
    return std::holds_alternative<double>(v) ? float_repr(std::get<double>(v)) : std::string("null");
  };
  const auto package_value = [](const PredValue& v) {
    return std::holds_alternative<double>(v) ? "{\"float\": \"" + float_repr(std::get<double>(v)) + "\"}"
                                             : std::string("null");
  };
  const Bytes bytes = read_file(qv5);
  qv5::testing::HttpServer server([&](const qv5::testing::HttpRequest& r) { return qv5::testing::serve_bytes(r, bytes); });
  test::TempDir root("qv5-edges-root-"), cache("qv5-edges-cache-");
  std::filesystem::copy_file(qv5, root.path("obj.qv5"));
  s3::S3GatewayOptions go;
  go.cache_dir = cache.path("cache");
  s3::S3Gateway gw(root.dir(), go);
  const QV5Reader reader(qv5);
  for (const Ask& a : asks) {
    const bool eq = a.pred.kind == Predicate::Kind::eq;
    PredicateMap where;
    where.set(0, a.pred);
    EXPECT_EQ(static_cast<int64_t>(reader.scan(where).rows.size()), a.rows) << "reader " << a.what;

    const std::string json = eq ? "[\"=\", " + json_number(a.pred.lo) + "]"
                                : "[" + json_number(a.pred.lo) + ", " + json_number(a.pred.hi) + "]";
    const test::ProgramResult remote =
        test::run_program(std::string(QV5_BIN_DIR) + "/qv5remote", {server.url("/t.qv5"), "{\"id\": " + json + "}"});
    EXPECT_EQ(remote.status, 0) << remote.err;
    EXPECT_EQ(count_after(remote.out + remote.err, "... "), a.text_rows) << "qv5remote " << a.what;

    auto [status, answer] = gw.select("obj", JsonRequest("{\"where\": {\"id\": " + json + "}}"));
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer.value("row_count", int64_t(-1)), a.text_rows) << "s3 gateway select " << a.what;

    const std::string pred = eq ? "{\"eq\": " + package_value(a.pred.lo) + "}"
                                : "{\"range\": [" + package_value(a.pred.lo) + ", " + package_value(a.pred.hi) + "]}";
    const duck::ReadOptions ro = arrow_bridge::detail::options_from_json("{\"where\": [[\"id\", " + pred + "]]}");
    EXPECT_EQ(arrow_bridge::to_arrow(qv5, ro).table->num_rows(), a.rows) << "arrow bridge " << a.what;
  }
}

}  // namespace
}  // namespace qv5
