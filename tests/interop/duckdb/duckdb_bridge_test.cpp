/*
 * Checks how a qv5 archive is read into an Arrow table, described as a schema, attached to a
 * DuckDB connection and queried through the qv5_duckdb program. Each fixture test starts from a
 * freshly compressed 12-row archive, and tests needing other data compress their own into the same
 * temporary directory. Most tests call the library in process; the transcript tests start the
 * built program and compare its exit status, standard output and standard error. Expected numbers
 * depend on the sample rows and on row groups of 4, so changing either shifts the row and skip
 * counts below.
 */
#include "interop/duckdb/duckdb_bridge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <arrow/api.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "engine/qv5.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::duckdb_bridge {
namespace {

using test::TempDir;

const std::string PROGRAM = std::string(QV5_BIN_DIR) + "/qv5_duckdb";

// id (int), price (dec), name (text) in row groups of 4: 12 rows, with a
// UTF-8 name and a name holding the lone byte 0xE9.
std::string sample_csv() {
  std::string csv;
  for (int i = 1; i <= 12; ++i) {
    // A hex escape takes in every hex digit that follows it. The t after \xe9 is not one, so the
    // third name is exactly three bytes.
    std::string name = i == 2 ? "caf\xc3\xa9" : i == 3 ? "\xe9t\xe9" : "n" + std::to_string(i);
    csv += std::to_string(i) + "," + std::to_string(i) + ".5," + name + "\n";
  }
  return csv;
}

// Writes the body beside the archive as name.src, compresses it and returns the archive's path.
// The default domain suits CSV text; JSON lines need "qjson" passed in.
std::string make_archive(const TempDir& dir, const std::string& name, const std::string& body,
                         const std::string& domain = "qcolumnar") {
  const std::string src = dir.write(name + ".src", body);
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  // Small groups let a 12-row file span three of them (1-4, 5-8, 9-12), which the groups_skipped
  // checks count on.
  o.row_group = 4;
  compress(domain, src, dir.path(name), o);
  return dir.path(name);
}

// GoogleTest builds a new fixture object for each test, so a test may add files to dir or replace
// relations without another test seeing it.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { archive = make_archive(dir, "t.qv5", sample_csv()); }
  TempDir dir;
  std::string archive;
};

std::vector<std::string> field_names(const arrow::Table& t) { return t.schema()->field_names(); }

// Compares type ids only, in schema order; parameters a type may carry would not show up here.
std::vector<arrow::Type::type> type_ids(const arrow::Table& t) {
  std::vector<arrow::Type::type> out;
  for (const auto& f : t.schema()->fields()) out.push_back(f->type()->id());
  return out;
}

TEST_F(Bridge, ProjectionNamesAndTypes) {
  using arrow::Type;
  using Refs = std::vector<ColumnRef>;
  using Names = std::vector<std::string>;
  // An expectation on the resulting table: field names and types in column order, then the row
  // count.
  struct Case {
    const char* what;
    ReadOptions options;
    Names names;
    std::vector<Type::type> types;
    int64_t rows;
  };
  // Builds options that override types by column name and leave the rest at their defaults.
  auto with_types = [](std::initializer_list<std::pair<const std::string, std::string>> t) {
    ReadOptions o;
    for (const auto& [k, v] : t) o.types.set(k, v);
    return o;
  };
  // The filter column c0 is not projected, yet it still selects: ids 3, 4 and 5 remain, so the
  // table has 3 rows of c2 alone.
  ReadOptions filtered;
  filtered.columns = Refs{"c2"};
  filtered.where = {{ColumnRef("c0"), Predicate::between(BigInt(3), BigInt(5))}};
  // The ids run from 1 to 12, so nothing falls in 100 to 200. The result must still carry all
  // three columns with their usual types, only with 0 rows.
  ReadOptions nothing_matches;
  nothing_matches.where = {{ColumnRef(int64_t(0)), Predicate::between(BigInt(100), BigInt(200))}};
  ReadOptions empty_where;
  ReadOptions later_wins;  // the same column twice: the later predicate holds
  // One key is a name and the other an index, but both mean the first column. Only the row with id
  // 7 is left.
  later_wins.where = {{ColumnRef("c0"), Predicate::between(BigInt(1), BigInt(12))},
                      {ColumnRef(int64_t(0)), Predicate::equals(BigInt(7))}};
  // The third column takes the name of the first. The result has two fields: "a" stays in first
  // place but holds the text of the third column, and "b" follows as the number column.
  ReadOptions dup_names;
  dup_names.names = Names{"a", "b", "a"};
  // There are three columns, so the fourth name, "w", goes unused.
  ReadOptions long_names;
  long_names.names = Names{"x", "y", "z", "w"};
  // A list that is set but empty acts like no list: the names fall back to c0, c1, c2.
  ReadOptions empty_names;
  empty_names.names = Names{};
  // Asking for a column twice yields it once.
  ReadOptions repeat;
  repeat.columns = Refs{int64_t(0), int64_t(0)};
  // Unlike the names, an empty projection differs from an unset one: unset returns all three
  // columns, empty returns none and a row count of 0.
  ReadOptions none;
  none.columns = Refs{};
  // Columns come back in the order asked for, not in file order, and a list may mix indexes with
  // names.
  ReadOptions by_index;
  by_index.columns = Refs{int64_t(2), "c0"};

  const Case cases[] = {
      {"defaults", {}, {"c0", "c1", "c2"}, {Type::INT64, Type::DOUBLE, Type::STRING}, 12},
      {"empty names", empty_names, {"c0", "c1", "c2"}, {Type::INT64, Type::DOUBLE, Type::STRING}, 12},
      {"longer names", long_names, {"x", "y", "z"}, {Type::INT64, Type::DOUBLE, Type::STRING}, 12},
      {"equal names: first place, later column", dup_names, {"a", "b"}, {Type::STRING, Type::DOUBLE}, 12},
      {"empty projection", none, {}, {}, 0},
      {"repeated column", repeat, {"c0"}, {Type::INT64}, 12},
      {"index and name", by_index, {"c2", "c0"}, {Type::STRING, Type::INT64}, 12},
      {"float override", with_types({{"c1", "float"}}), {"c0", "c1", "c2"},
       {Type::INT64, Type::DOUBLE, Type::STRING}, 12},
      {"words are case-sensitive", with_types({{"c1", "INT"}}), {"c0", "c1", "c2"},
       {Type::INT64, Type::STRING, Type::STRING}, 12},
      {"empty word keeps the default", with_types({{"c1", ""}, {"c0", "text"}}), {"c0", "c1", "c2"},
       {Type::STRING, Type::DOUBLE, Type::STRING}, 12},
      {"filter on an unprojected column", filtered, {"c2"}, {Type::STRING}, 3},
      {"no row matches", nothing_matches, {"c0", "c1", "c2"}, {Type::INT64, Type::DOUBLE, Type::STRING}, 0},
      {"empty filter", empty_where, {"c0", "c1", "c2"}, {Type::INT64, Type::DOUBLE, Type::STRING}, 12},
      {"later predicate wins", later_wins, {"c0", "c1", "c2"}, {Type::INT64, Type::DOUBLE, Type::STRING}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadResult r = read_qv5(archive, c.options);
    EXPECT_EQ(field_names(*r.table), c.names);
    EXPECT_EQ(type_ids(*r.table), c.types);
    EXPECT_EQ(r.table->num_rows(), c.rows);
    // The table may be empty, but the statistics must hold this entry in every case.
    ASSERT_NE(r.stats.find("matched"), nullptr);
  }
}

TEST_F(Bridge, ValuesAndStatistics) {
  ReadOptions o;
  // Both ends of the range count: ids 2, 3, 4 and 5 match, which makes 4 rows.
  o.where = {{ColumnRef("c0"), Predicate::between(BigInt(2), BigInt(5))}};
  ReadResult r = read_qv5(archive, o);
  // Must stop the test on a mismatch, since the lines below index rows up to 3.
  ASSERT_EQ(r.table->num_rows(), 4);
  // The casts are unchecked, so the column types must be as the projection test expects. The
  // matches span two row groups, yet all are looked up in chunk 0, so the table must hold each
  // column as one chunk.
  auto ids = std::static_pointer_cast<arrow::Int64Array>(r.table->column(0)->chunk(0));
  auto prices = std::static_pointer_cast<arrow::DoubleArray>(r.table->column(1)->chunk(0));
  auto names = std::static_pointer_cast<arrow::StringArray>(r.table->column(2)->chunk(0));
  EXPECT_EQ(ids->Value(0), 2);
  // Row 3 of the result is id 5, whose price was written as 5.5.
  EXPECT_EQ(prices->Value(3), 5.5);
  // Valid UTF-8 enters unchanged; the lone byte 0xE9 is read as one character.
  EXPECT_EQ(names->GetString(0), "caf\xc3\xa9");
  EXPECT_EQ(names->GetString(1), "\xc3\xa9t\xc3\xa9");
  // Groups of 4 rows: 1-4 and 5-8 can match, 9-12 is skipped.
  EXPECT_EQ(r.stats.at("groups_skipped"), Value(1));
  EXPECT_EQ(r.stats.at("matched"), Value(4));
}

// A typed read never changes a value: a column is a number column only when
// every value of the whole column (not only of the rows a filter leaves)
// reads back as written; JSON strings enter decoded and stay text.
TEST_F(Bridge, TypesComeFromTheWholeColumnAndKeepValues) {
  using arrow::Type;
  // The first line is taken as a header, so the filter below can use the name "n". Date has
  // leading zeros in its first three rows and Time in its third (000012), so reading either as a
  // number would lose digits.
  const std::string csv = make_archive(dir, "z.qv5",
                                       "Date,Time,n,x,s\n081109,203615,1,1.5,a\n081109,203807,2,2,\n"
                                       "081110,000012,3,1e3,c\n281110,100012,4,-0.5,d\n");
  struct Case {
    const char* what;
    std::optional<Predicate> where_n;
    std::vector<Type::type> types;
    // Text form lets one list cover integer, double and string columns alike.
    std::vector<std::string> first;  // the first row's values as text
  };
  const Case cases[] = {
      {"whole table", std::nullopt, {Type::STRING, Type::STRING, Type::INT64, Type::DOUBLE, Type::STRING},
       {"081109", "203615", "1", "1.5", "a"}},
      // The rows left hold only values that read as numbers: the columns
      // stay text.
      {"filtered", Predicate::between(BigInt(4), BigInt(4)),
       {Type::STRING, Type::STRING, Type::INT64, Type::DOUBLE, Type::STRING},
       {"281110", "100012", "4", "-0.5", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadOptions o;
    // Without a predicate, where stays empty and the whole table is read. With n = 4 only the last
    // row is left.
    if (c.where_n) o.where = {{ColumnRef("n"), *c.where_n}};
    ReadResult r = read_qv5(csv, o);
    EXPECT_EQ(type_ids(*r.table), c.types);
    std::vector<std::string> first;
    for (int i = 0; i < r.table->num_columns(); ++i)
      first.push_back(r.table->column(i)->GetScalar(0).ValueOrDie()->ToString());
    EXPECT_EQ(first, c.first);
  }

  const std::string json = make_archive(
      dir, "j.qv5",
      "{\"a\":\"p\\\"q\",\"n\":1,\"z\":\"007\",\"v\":null}\n{\"a\":\"\\u00e9\",\"n\":2,\"z\":\"8\",\"v\":2.5}\n",
      "qjson");
  ReadResult r = read_qv5(json);
  EXPECT_EQ(type_ids(*r.table), (std::vector<Type::type>{Type::STRING, Type::INT64, Type::STRING, Type::DOUBLE}));
  auto a = std::static_pointer_cast<arrow::StringArray>(r.table->column(0)->chunk(0));
  EXPECT_EQ(a->GetString(0), "p\"q");
  EXPECT_EQ(a->GetString(1), "\xc3\xa9");
  auto z = std::static_pointer_cast<arrow::StringArray>(r.table->column(2)->chunk(0));
  EXPECT_EQ(z->GetString(0), "007");
  EXPECT_EQ(z->GetString(1), "8");
  EXPECT_TRUE(r.table->column(3)->chunk(0)->IsNull(0));
}

// A quoted empty cell is null to a CSV reader (read_csv's quoted nulls), as
// an empty one is: it neither makes a column of numbers text nor counts as
// a value.
TEST_F(Bridge, QuotedEmptyCellsAreNull) {
  using arrow::Type;
  const std::string csv = make_archive(dir, "q.qv5",
                                       "a,b,c,d\n1,\"\",x,99999999999999999999\n2,5,\"\",\"\"\n"
                                       "3,\"\",\"\",1\n4,7,y,\"\"\n");
  ReadResult r = read_qv5(csv);
  // Column b is 5 and 7 with two empty cells and is still an integer column. Column d holds a
  // 20-digit number too large for 64 bits, so in Arrow it stays text.
  EXPECT_EQ(type_ids(*r.table), (std::vector<Type::type>{Type::INT64, Type::INT64, Type::STRING, Type::STRING}));
  // The expected null pattern by row. For b the cells are empty, 5, empty, 7, which gives true,
  // false, true, false.
  const struct {
    int col;
    std::vector<bool> nulls;
  } cases[] = {{1, {true, false, true, false}}, {2, {false, true, true, false}}, {3, {false, true, false, true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.col);
    std::vector<bool> nulls;
    for (int64_t i = 0; i < r.table->num_rows(); ++i)
      nulls.push_back(!r.table->column(c.col)->GetScalar(i).ValueOrDie()->is_valid);
    EXPECT_EQ(nulls, c.nulls);
  }
  // Through DuckDB: the whole numbers past 64 bits stay HUGEINT, and a
  // quoted empty cell is no empty text.
  const auto r2 = test::run_program(PROGRAM, {csv, "SELECT typeof(b), typeof(d), count(b), count(c), count(d) FROM t GROUP BY ALL"});
  EXPECT_EQ(r2.status, 0) << r2.err;
  // GROUP BY ALL groups on the two typeof values, so one row comes back. count() leaves out nulls:
  // 5 and 7 for b, x and y for c, the long number and 1 for d, hence 2 each.
  EXPECT_NE((r2.out + r2.err).find("[('BIGINT', 'HUGEINT', 2, 2, 2)]\n"), std::string::npos) << r2.out << r2.err;
}

TEST(BridgeCells, IntAndFloatGrammar) {
  // A cell without a wanted value must throw ValueError; it must not turn into 0 or a clipped
  // number.
  struct IntCase { const char* cell; std::optional<int64_t> want; };
  // Some literals are split in two because a hex escape would otherwise swallow the digits after
  // it. The lone bytes 0xA0, 0x85 and 0x1C count as blanks around a number, but the UTF-8 pair
  // 0xC2 0xA0 does not, so cells are judged byte by byte.
  const IntCase ints[] = {
      {"42", 42}, {" 42 ", 42}, {"+7", 7}, {"-0", 0}, {"007", 7}, {"1_000", 1000},
      {"\xa0" "42\x85", 42}, {"\x1c" "5\t", 5},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"-99999999999999999999", std::nullopt},
      {"4.0", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}, {"1__0", std::nullopt},
      {"_1", std::nullopt}, {"1_", std::nullopt}, {"4 2", std::nullopt},
      // Hex and binary as read_csv types them: unsigned, within 63 bits.
      {"0x10", 16}, {"0b101", 5}, {"-0x10", std::nullopt}, {"0x8000000000000000", std::nullopt},
      {"\xc2\xa0" "1", std::nullopt}, {"id", std::nullopt},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.cell);
    if (c.want)
      EXPECT_EQ(detail::int_cell(c.cell), *c.want);
    else
      EXPECT_THROW(detail::int_cell(c.cell), ValueError);
  }
  struct FloatCase { const char* cell; std::optional<double> want; };
  const double inf = HUGE_VAL;
  // Too large a magnitude becomes infinity and too small a one becomes 0, without an error. Hex
  // floats and nan(1), which C's strtod accepts, are refused here.
  const FloatCase floats[] = {
      {"2.5", 2.5}, {" -2.5 ", -2.5}, {".5", 0.5}, {"5.", 5.0}, {"1E-3", 0.001}, {"+1e2", 100.0},
      {"1_0.5", 10.5}, {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0.0}, {"Infinity", inf},
      {"-inf", -inf}, {"42", 42.0}, {"\xa0" "3\x85", 3.0},
      {"", std::nullopt}, {"1e", std::nullopt}, {".", std::nullopt}, {"0x1p3", std::nullopt},
      {"nan(1)", std::nullopt}, {"1._5", std::nullopt}, {"--1", std::nullopt}, {"1,5", std::nullopt},
      {"price", std::nullopt},
  };
  for (const auto& c : floats) {
    SCOPED_TRACE(c.cell);
    if (c.want)
      EXPECT_EQ(detail::float_cell(c.cell), *c.want);
    else
      EXPECT_THROW(detail::float_cell(c.cell), ValueError);
  }
  // NaN compares unequal to itself, so it cannot sit in the table above, which uses EXPECT_EQ.
  EXPECT_TRUE(std::isnan(detail::float_cell("nan")));
  EXPECT_TRUE(std::isnan(detail::float_cell(" NaN ")));
}

TEST_F(Bridge, BadInputFailsWholeCall) {
  // The number past 64 bits below the first line: above a line of small
  // numbers it would make that line the header, as read_csv reads it.
  const std::string big = make_archive(dir, "big.qv5", "1,2.0\n9223372036854775808,4.0\n");
  // The name ends in .qv5 but the content is no container, so the refusal must come from the
  // content.
  const std::string plain = dir.write("plain.qv5", "just some text\n");
  struct Case {
    const char* what;
    std::string path;
    ReadOptions options;
    std::function<void(const std::function<void()>&)> expect;
  };
  // The argument serves only to carry its type: decltype(tag) names the exception expected, and
  // the values it was built with are not compared.
  auto raises = [](auto tag) {
    return [](const std::function<void()>& f) { EXPECT_THROW(f(), decltype(tag)); };
  };
  auto cols = [](std::vector<ColumnRef> refs) {
    ReadOptions o;
    o.columns = std::move(refs);
    return o;
  };
  // Index 7 is past the three columns. A filter key is held to the same bounds as a projected
  // column.
  ReadOptions bad_key;
  bad_key.where = {{ColumnRef(int64_t(7)), Predicate::equals(BigInt(1))}};
  // One name for three columns: reading all of them fails, while a projection of just "a" succeeds
  // at the end of this test.
  ReadOptions short_names;
  short_names.names = std::vector<std::string>{"a"};
  // The cells are 2.0 and 4.0. Being whole is not enough: the int grammar takes no decimal point,
  // and the read does not round.
  ReadOptions as_int;
  as_int.types.set("c1", "int");
  // 9223372036854775808 is one more than the largest signed 64-bit integer.
  ReadOptions big_int;
  big_int.types.set("c0", "int");
  const Case cases[] = {
      {"not a queryable file", plain, {}, raises(NotQueryable())},
      {"missing file", dir.path("missing.qv5"), {}, raises(OSError(0, ""))},
      {"unknown name", archive, cols({"nope"}), raises(UnknownColumn("", ""))},
      {"a text is never an index", archive, cols({"1"}), raises(UnknownColumn("", ""))},
      {"negative index", archive, cols({int64_t(-1)}), raises(IndexError())},
      {"index too large", archive, cols({int64_t(3)}), raises(IndexError())},
      {"filter key too large", archive, bad_key, raises(IndexError())},
      {"short name list", archive, short_names, raises(IndexError())},
      {"4.0 in an int column", big, as_int, raises(ValueError())},
      {"integer beyond 64 bits", big, big_int, raises(ValueError())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.expect([&] { read_qv5(c.path, c.options); });
  }
  // A short name list is fine while the projection stays within it.
  ReadOptions within = short_names;
  // The projection is resolved against the names given in the options, so "a" stands for the first
  // column.
  within.columns = std::vector<ColumnRef>{"a"};
  EXPECT_EQ(read_qv5(archive, within).table->num_columns(), 1);
}

TEST_F(Bridge, SchemaOf) {
  auto recs = schema_of(archive);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].name, "c1");
  EXPECT_EQ(recs[1].qv5_type, "dec");
  EXPECT_EQ(recs[1].duckdb_type, "DOUBLE");
  EXPECT_EQ(recs[2].duckdb_type, "VARCHAR");
  // A list longer than the columns is accepted, and the spare name is ignored; a shorter one
  // throws, as in read_qv5.
  EXPECT_EQ(schema_of(archive, std::vector<std::string>{"id", "price", "name", "extra"})[2].name, "name");
  EXPECT_THROW(schema_of(archive, std::vector<std::string>{"id"}), IndexError);
  // An empty schema prints on one line, unlike the spread-out form of a filled one; the program's
  // "schema: []" output relies on this.
  EXPECT_EQ(schema_text({}), "[]");
  EXPECT_EQ(schema_text({{"a", "int", "BIGINT"}}),
            "[\n{\n\"name\": \"a\",\n\"qv5_type\": \"int\",\n\"duckdb_type\": \"BIGINT\"\n}\n]");
}

TEST_F(Bridge, AttachAnswersManyQueriesAndReplaces) {
  Database db;
  duckdb_connection con = db.connection();
  ReadOptions o;
  // std::monostate leaves the upper end open. Ids 9 to 12 match, so groups 1-4 and 5-8 are
  // skipped, the count is 4 and the sum is 9+10+11+12 = 42.
  o.where = {{ColumnRef("c0"), Predicate::between(BigInt(9), std::monostate{})}};
  Stats st = attach_qv5(con, "t", archive, o);
  EXPECT_EQ(st.at("groups_skipped"), Value(2));
  // Rows are compared in Python's notation: a list of tuples, where a one-column row keeps its
  // trailing comma, as in (12,).
  EXPECT_EQ(py_repr(Value(query_rows(con, "SELECT count(*), sum(c0) FROM t"))), "[(4, 42)]");
  EXPECT_EQ(py_repr(Value(query_rows(con, "SELECT c2, c1 FROM t WHERE c0 = 10"))), "[('n10', 10.5)]");
  EXPECT_EQ(py_repr(Value(query_rows(con, "SELECT * FROM t WHERE false"))), "[]");
  // Attaching the name again replaces the relation.
  attach_qv5(con, "t", archive);
  // All 12 rows are back, so neither the data nor the filter of the first attach lingers.
  EXPECT_EQ(py_repr(Value(query_rows(con, "SELECT count(*) FROM t"))), "[(12,)]");
  EXPECT_EQ(py_repr(Value(query_rows(con, "SELECT c2 FROM t WHERE c0 = 2"))), "[('caf\xc3\xa9',)]");
  // A name with quotes stays one identifier.
  attach_qv5(con, "x\" (a int); DROP TABLE t; --", archive);
  // Had the quote in the name ended the identifier, the DROP TABLE inside it would have run and t
  // would be gone.
  EXPECT_EQ(py_repr(Value(query_rows(con, "SELECT count(*) FROM t"))), "[(12,)]");
  EXPECT_EQ(py_repr(Value(query_rows(con, "SELECT count(*) FROM \"x\"\" (a int); DROP TABLE t; --\""))),
            "[(12,)]");
  // The explicit length keeps the zero byte in the string; built from the bare literal, the name
  // would end at "a".
  EXPECT_THROW(attach_qv5(con, std::string("a\0b", 3), archive), ValueError);
  // A failed attach leaves the relation as it was.
  ReadOptions bad;
  // c2 holds names such as n1, which no int read accepts.
  bad.types.set("c2", "int");
  EXPECT_THROW(attach_qv5(con, "t", archive, bad), ValueError);
  EXPECT_EQ(py_repr(Value(query_rows(con, "SELECT count(*) FROM t"))), "[(12,)]");
  EXPECT_THROW(query_rows(con, "SELEC 1"), RuntimeError);
  // Nothing is installed or loaded behind the caller's back.
  EXPECT_EQ(py_repr(Value(query_rows(con, "SELECT current_setting('autoinstall_known_extensions'), "
                                          "current_setting('autoload_known_extensions')"))),
            "[(False, False)]");
  EXPECT_EQ(detail::quote_identifier("a\"b"), "\"a\"\"b\"");
}

TEST_F(Bridge, ProgramTranscripts) {
  const std::string header = make_archive(dir, "h.qv5", "id,price\n1,2.5\n2,3.5\n");
  // Two JSON objects without members give an archive with lines but no columns.
  const std::string empty = make_archive(dir, "z.qv5", "{}\n{}\n", "qjson");
  const std::string schema_prefix = "schema: [\n{\n\"name\": \"c0\",\n\"qv5_type\": \"int\",\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    // Only the start and end of standard output are compared. Empty strings match any output, so
    // those cases rest on the status and on standard error.
    std::string out_prefix, out_suffix;
    bool err_empty;
  };
  // The misspelt SELEC case still prints the schema, so the schema goes out before the SQL runs.
  // Called without arguments, the program writes its usage to standard output and leaves standard
  // error empty, yet exits with 2.
  const Case cases[] = {
      {{archive}, 0, schema_prefix, "}\n]\n[(12,)]\n", true},
      {{archive, "SELECT c0 FROM t WHERE c0 > 10 ORDER BY c0"}, 0, schema_prefix, "[(11,), (12,)]\n", true},
      // A second statement is refused before the archive is read, never
      // dropped.
      {{archive, "SELECT 1", "SELECT 2"}, 2, "", "", false},
      {{archive, "SELECT c0 FROM t WHERE c0 > 99"}, 0, schema_prefix, "[]\n", true},
      {{archive, "SELEC nothing"}, 2, schema_prefix, "}\n]\n", false},
      // A header line names the columns and is no row.
      {{header}, 0, "schema: [\n{\n\"name\": \"id\",\n\"qv5_type\": \"int\",", ",)]\n", true},
      // No column to register: refused as every reader refuses a file it
      // cannot answer from.
      {{empty}, 2, "schema: []\n", "schema: []\n", false},
      {{dir.path("plain.csv")}, 2, "", "", false},
      {{}, 2, "usage: qv5_duckdb <file.qv5> [SQL]\n", "", true},
  };
  for (const Case& c : cases) {
    // back() must not be called on an empty vector, hence the separate label.
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
    auto r = test::run_program(PROGRAM, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix);
    // Guards the unsigned subtraction below: with output shorter than the suffix it would wrap
    // round and substr would throw.
    ASSERT_GE(r.out.size(), c.out_suffix.size());
    EXPECT_EQ(r.out.substr(r.out.size() - c.out_suffix.size()), c.out_suffix);
    EXPECT_EQ(r.err.empty(), c.err_empty) << r.err;
  }
}

TEST_F(Bridge, TablesCountTheLinesLeftOut) {
  // The third line holds a fourth cell: the archive keeps it verbatim, so
  // the table cannot hold it, and both the statistics and the program say so.
  const std::string odd = make_archive(dir, "odd.qv5", "1,1.5,a\n2,2.5,b\n3,3.5,c,extra\n4,4.5,d\n");
  ReadResult r = read_qv5(odd);
  EXPECT_EQ(r.table->num_rows(), 3);
  EXPECT_EQ(r.stats.at("lines"), Value(4));
  EXPECT_EQ(r.stats.at("lines_not_searched"), Value(1));
  Database db;
  EXPECT_EQ(attach_qv5(db.connection(), "t", odd).at("lines_not_searched"), Value(1));

  auto run = test::run_program(PROGRAM, {odd});
  EXPECT_EQ(run.status, 0) << run.err;
  // The expected text is 7 characters long, newline included.
  EXPECT_EQ(run.out.substr(run.out.size() - 7), "[(3,)]\n");
  // The notice goes to standard error and the status stays 0, so the result on standard output
  // remains usable by itself.
  EXPECT_EQ(run.err, "# 1 of 4 lines not searched (stored verbatim)\n");
}

// Damaged containers end in a library error, never a crash or a hang.
TEST_F(Bridge, MutatedArchivesFailCleanly) {
  const Bytes good = read_file(archive);
  const std::string path = dir.path("m.qv5");
  // A fixed seed repeats the same damage on each run, so a failing round can be reproduced. The
  // generator relies on unsigned arithmetic wrapping at 32 bits.
  uint32_t seed = 12345;
  auto rnd = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 300; ++round) {
    Bytes m = good;
    // Three kinds of damage take turns, 100 rounds each: cutting the file short (possibly to
    // nothing), altering one to four bytes, and appending 1 to 64 copies of one byte. The XOR
    // value runs from 1 to 255, never 0, so each step changes its byte.
    switch (round % 3) {
      case 0: m.resize(rnd() % m.size()); break;
      case 1: for (int k = 0; k < 1 + round % 4; ++k) m[rnd() % m.size()] ^= char(1 + rnd() % 255); break;
      default: m += Bytes(1 + rnd() % 64, char(rnd())); break;
    }
    write_file(path, m);
    ReadOptions o;
    // The kind of damage cycles by 3 and the filter by 2, so each kind meets both the filtered and
    // the full read.
    if (round % 2) o.where = {{ColumnRef("c0"), Predicate::between(BigInt(2), BigInt(6))}};
    // A read that succeeds also passes, as damage need not make the file unreadable. Running out
    // of memory is accepted too, but an exception of another type escapes and fails the test.
    try {
      read_qv5(path, o);
    } catch (const Error&) {
    } catch (const std::bad_alloc&) {
    }
  }
}

}  // namespace
}  // namespace qv5::duckdb_bridge
