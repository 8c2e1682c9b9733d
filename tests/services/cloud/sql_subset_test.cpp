// The SQL subset on its own: the parser's results and error texts, the merge
// of conditions into a predicate map, the exact cell test, and statements run
// against queryable containers made by the engine.
#include "services/cloud/sql_subset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::cloud {
namespace {

using detail::PushEntry;
using Sel = std::optional<std::vector<std::string>>;

std::string parse_error(const std::string& sql) {
  try {
    parse_sql(sql);
  } catch (const SqlError& e) {
    return e.what();
  }
  return "(parsed)";
}

TEST(SqlParse, Statements) {
  struct Case {
    std::string sql;
    ParsedSql want;
  };
  const std::vector<Case> cases = {
      {"select * from t;", {"t", std::nullopt, {}, std::nullopt}},
      {"SELECT * FROM t;;;", {"t", std::nullopt, {}, std::nullopt}},
      // A no-break space and an ideographic space are white space.
      {"\xC2\xA0SELECT\xC2\xA0*\xC2\xA0" "FROM t;\xE3\x80\x80", {"t", std::nullopt, {}, std::nullopt}},
      {"SELECT a, \"b c\", `d` FROM logs/2024-01/app.csv",
       {"logs/2024-01/app.csv", Sel({"a", "b c", "d"}), {}, std::nullopt}},
      {"SELECT * FROM \"2024.csv\"", {"2024.csv", std::nullopt, {}, std::nullopt}},
      // A doubled quote inside a quoted name is one quote, as DuckDB and
      // qv5 sql read it.
      {"SELECT \"x\"\"y\" FROM t WHERE \"a \"\"b\"\"\" > 3",
       {"t", Sel({"x\"y"}), {{"a \"b\"", ">", int64_t(3)}}, std::nullopt}},
      {"SELECT * FROM `2024.csv`", {"2024.csv", std::nullopt, {}, std::nullopt}},
      {"SELECT from FROM t", {"t", Sel({"from"}), {}, std::nullopt}},
      {"SELECT a-1, a, a FROM t", {"t", Sel({"a-1", "a", "a"}), {}, std::nullopt}},
      {"SELECT * FROM t WHERE x BETWEEN 1 AND 5",
       {"t", std::nullopt, {{"x", ">=", int64_t(1)}, {"x", "<=", int64_t(5)}}, std::nullopt}},
      {"SELECT * FROM t WHERE x between 'a' and 'm'",
       {"t", std::nullopt, {{"x", ">=", "a"}, {"x", "<=", "m"}}, std::nullopt}},
      {"SELECT * FROM t WHERE x BETWEEN 9 AND 1",
       {"t", std::nullopt, {{"x", ">=", int64_t(9)}, {"x", "<=", int64_t(1)}}, std::nullopt}},
      {"SELECT * FROM t WHERE x = 'it''s' AND y = ''",
       {"t", std::nullopt, {{"x", "=", "it's"}, {"y", "=", ""}}, std::nullopt}},
      {"SELECT * FROM t WHERE x > -1.5 AND x>=-1 AND x<=5.0",
       {"t", std::nullopt, {{"x", ">", -1.5}, {"x", ">=", int64_t(-1)}, {"x", "<=", 5.0}}, std::nullopt}},
      // A number in every form SQL writes one: an exponent, a point with
      // digits on one side only, "_" between digits.
      {"SELECT * FROM t WHERE f < 1e-4 AND g >= .5 AND h = 1_000 AND k <= 2.5E+3 AND m > 5.",
       {"t",
        std::nullopt,
        {{"f", "<", *ExactDecimal::parse("1e-4")},
         {"g", ">=", 0.5},
         {"h", "=", int64_t(1000)},
         {"k", "<=", 2500.0},
         {"m", ">", 5.0}},
        std::nullopt}},
      // No separator needed: a number then a keyword.
      {"SELECT * FROM t WHERE x=1AND y<2",
       {"t", std::nullopt, {{"x", "=", int64_t(1)}, {"y", "<", int64_t(2)}}, std::nullopt}},
      {"SeLeCt \"a\" FrOm t WhErE \"a\" BeTwEeN 1 aNd 2 LiMiT 3",
       {"t", Sel({"a"}), {{"a", ">=", int64_t(1)}, {"a", "<=", int64_t(2)}}, 3}},
      // Arabic-Indic digits read by their value.
      {"SELECT * FROM t WHERE x = \xD9\xA1\xD9\xA2 LIMIT \xD9\xA3",
       {"t", std::nullopt, {{"x", "=", int64_t(12)}}, 3}},
      {"SELECT * FROM t WHERE x = -9223372036854775808",
       {"t", std::nullopt, {{"x", "=", INT64_MIN}}, std::nullopt}},
      // A sign before a number, with or without blanks, as DuckDB reads it.
      {"SELECT * FROM t WHERE x >= +5 AND y = - 5 AND z BETWEEN - -1.5 AND +-2",
       {"t",
        std::nullopt,
        {{"x", ">=", int64_t(5)}, {"y", "=", int64_t(-5)}, {"z", ">=", 1.5}, {"z", "<=", int64_t(-2)}},
        std::nullopt}},
      {"SELECT * FROM t LIMIT 0", {"t", std::nullopt, {}, 0}},
      {"SELECT * FROM t LIMIT -0", {"t", std::nullopt, {}, 0}},
      {"SELECT * FROM t LIMIT 007", {"t", std::nullopt, {}, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      EXPECT_TRUE(parse_sql(c.sql) == c.want);
    } catch (const SqlError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(SqlParse, ErrorTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * FROM t; ;", "unexpected character at 15: ';'"},
      {"", "query must start with SELECT"},
      {" \t\n", "query must start with SELECT"},
      {";", "query must start with SELECT"},
      {"  SELECT $", "unexpected character at 7: '$'"},
      // Positions count characters, not bytes.
      {"SELECT \"\xC3\xA9\" FROM t $", "unexpected character at 18: '$'"},
      {"SELECT * FROM t \x01", "unexpected character at 16: '\\x01'"},
      {"SELECT * FROM 2024.csv", "expected an object name after FROM"},
      {"SELECT * FROM 'a.csv'", "expected an object name after FROM"},
      {"SELECT * FROM t WHERE x = 'abc", "unexpected character at 26: \"'\""},
      {"SELECT * FROM t WHERE x = 1.2.3", "unexpected trailing tokens near '.3'"},
      {"SELECT * FROM \"\" ", "unexpected character at 14: '\"'"},
      {"SELECT * FROM t WHERE x ! 1", "unexpected character at 24: '!'"},
      {"SELECT FROM t", "expected FROM"},
      {"SELECT a, FROM t", "expected FROM"},
      {"SELECT *, a FROM t", "expected FROM"},
      {"SELECT a, \"FROM\" t", "expected FROM"},
      {"SELECT (a) FROM t", "expected a column name in the SELECT list"},
      {"SELECT 1 FROM t", "expected a column name in the SELECT list"},
      {"SELECT * FROM t WHERE x BETWEEN y AND 5", "expected a literal, got 'y'"},
      {"SELECT * FROM t WHERE x BETWEEN 1 5", "BETWEEN requires AND"},
      {"SELECT * FROM t WHERE x != 1", "the <> / != operator is not supported in v1"},
      {"SELECT * FROM t WHERE x <> y", "the <> / != operator is not supported in v1"},
      {"SELECT * FROM t WHERE x = y", "expected a literal, got 'y'"},
      {"SELECT * FROM t WHERE x =", "expected a literal, got None"},
      {"SELECT * FROM t WHERE x 5", "expected an operator after 'x'"},
      {"SELECT * FROM t WHERE x - 5", "expected an operator after 'x'"},
      {"SELECT * FROM t WHERE x = -'5'", "expected a number after the sign, got \"'5'\""},
      {"SELECT * FROM t WHERE x = +", "expected a number after the sign, got None"},
      // "--" opens a comment in SQL, which the subset does not take.
      {"SELECT * FROM t WHERE x = --5", "unexpected character at 26: '-'"},
      {"SELECT * FROM t WHERE \"it's\" 5", "expected an operator after \"it's\""},
      {"SELECT * FROM t WHERE x = 1 OR y = 2", "unexpected trailing tokens near 'OR'"},
      {"SELECT * FROM t WHERE x = 1 AND", "expected a column name in WHERE"},
      {"SELECT * FROM t LIMIT 10.0", "LIMIT requires an integer"},
      {"SELECT * FROM t LIMIT", "LIMIT requires an integer"},
      // Read as 0, a negative limit would answer no rows and call them all.
      {"SELECT * FROM t LIMIT -3", "LIMIT must be 0 or more, not '-3'"},

      {"SELECT * FROM t LIMIT 5 WHERE x = 1", "unexpected trailing tokens near 'WHERE'"},
      {"SELECT * FROM t 'x'", "unexpected trailing tokens near \"'x'\""},
      {"SELECT * FROM t LIMIT 99999999999999999999", "integer out of range: '99999999999999999999'"},
  };
  for (const auto& [sql, text] : cases) EXPECT_EQ(parse_error(sql), text) << sql;
}

TEST(SqlParse, Tokens) {
  using detail::TokenKind;
  const std::vector<detail::Token> want = {{TokenKind::ident, "x"}, {TokenKind::op, ">="}, {TokenKind::num, "-1"},
                                           {TokenKind::str, "'a''b'"}, {TokenKind::punc, "*"},
                                           {TokenKind::ident, "`q r`"}, {TokenKind::op, "<>"}};
  EXPECT_EQ(detail::tokenize("x>=-1 'a''b'*`q r`<>"), want);
  EXPECT_EQ(detail::unquote_ident("\"a b\""), "a b");
  EXPECT_EQ(detail::unquote_ident("\"a\"\"b\""), "a\"b");
  EXPECT_EQ(detail::unquote_ident("plain"), "plain");
  EXPECT_TRUE(detail::literal({TokenKind::num, "007.50"}) == Literal(7.5));
  // A decimal no double holds keeps its exact value.
  EXPECT_TRUE(detail::literal({TokenKind::num, "12345678901234566.5"}) ==
              Literal(*ExactDecimal::parse("12345678901234566.5")));
  EXPECT_TRUE(detail::is_num(Literal(int64_t(5))) && detail::is_num(Literal(5.0)) && !detail::is_num(Literal("5")));
}

// Every cut and every flipped byte of a statement ends in a result or an
// error of the library, never a crash.
TEST(SqlParse, MutatedStatementsFailCleanly) {
  const std::string sql =
      "SELECT a, \"b c\", `d` FROM logs/x.csv WHERE a BETWEEN -1.5 AND '\xC3\xA9''x' AND b >= \xD9\xA1 LIMIT 7;";
  const auto parse = [](const std::string& text) {
    try {
      parse_sql(text);
    } catch (const Error&) {
    }
  };
  for (size_t n = 0; n <= sql.size(); ++n) parse(sql.substr(0, n));
  for (size_t i = 0; i < sql.size(); ++i)
    for (unsigned char flip : {0x01, 0x20, 0x80, 0xFF}) {
      std::string m = sql;
      m[i] = static_cast<char>(static_cast<unsigned char>(m[i]) ^ flip);
      parse(m);
    }
  EXPECT_EQ(parse_sql(sql).limit, 7);
}

// x resolves to column 0, y to column 2.
detail::Pushdown compile(const std::string& where) {
  const ParsedSql p = parse_sql("SELECT * FROM t WHERE " + where);
  return detail::compile_pushdown(p.conditions, [](const std::string& c) -> int64_t { return c == "y" ? 2 : 0; });
}

TEST(SqlPushdown, MergesConditionsPerColumn) {
  const auto eq = [](Literal v) { return PushEntry{true, v, std::nullopt}; };
  const auto range = [](std::optional<Literal> lo, std::optional<Literal> hi) { return PushEntry{false, lo, hi}; };
  const std::optional<Literal> open;
  struct Case {
    std::string where;
    std::vector<std::pair<int64_t, PushEntry>> want;
  };
  const std::vector<Case> cases = {
      {"x = 5", {{0, eq(int64_t(5))}}},
      {"x > 5", {{0, range(int64_t(5), open)}}},
      {"x <= 2.5", {{0, range(open, 2.5)}}},
      {"x >= 3 AND x <= 7", {{0, range(int64_t(3), int64_t(7))}}},
      {"x BETWEEN 3 AND 7", {{0, range(int64_t(3), int64_t(7))}}},
      {"x > 5 AND x > 8", {{0, range(int64_t(8), open)}}},
      {"x > 8 AND x > 5", {{0, range(int64_t(8), open)}}},
      {"x < 5 AND x <= 2.5", {{0, range(open, 2.5)}}},
      {"x >= 3 AND x = 5", {{0, eq(int64_t(5))}}},
      {"x = 5 AND x >= 7", {{0, range(int64_t(7), int64_t(5))}}},
      {"x = 5 AND x = 5.0", {{0, eq(int64_t(5))}}},
      {"x > 5 AND x < 5", {{0, eq(int64_t(5))}}},
      {"x = 'a' AND x = 'b'", {{0, eq("b")}}},
      {"x >= 'b' AND x >= 'a'", {{0, range("a", open)}}},
      {"x >= 5 AND x >= 'a'", {{0, range("a", open)}}},
      {"x >= 'a' AND x >= 5", {{0, range(int64_t(5), open)}}},
      {"y = 1 AND x > 2 AND y < 9", {{2, eq(int64_t(1))}, {0, range(int64_t(2), open)}}},
      {"x BETWEEN 9 AND 1", {{0, range(int64_t(9), int64_t(1))}}},
  };
  for (const Case& c : cases) {
    const detail::Pushdown got = compile(c.where);
    std::vector<std::pair<int64_t, PushEntry>> items(got.begin(), got.end());
    EXPECT_TRUE(items == c.want) << c.where;
  }
  EXPECT_TRUE(detail::compile_pushdown({}, [](const std::string&) -> int64_t { return 0; }).empty());
}

TEST(SqlPushdown, ExactCellTest) {
  struct Case {
    std::string cell, op;
    Literal val;
    bool want;
  };
  const std::vector<Case> cases = {
      {"12", ">", int64_t(5), true},
      {"12", ">", "5", false},
      {"\"12\"", "=", int64_t(12), true},
      {" 7 ", "=", int64_t(7), true},
      {"1e3", "=", int64_t(1000), true},
      {"5", "=", 5.0, true},
      {"abc", ">", int64_t(5), false},
      {"", "<=", int64_t(0), false},
      {"nan", "<=", int64_t(0), false},
      {"nan", "=", int64_t(0), false},
      {"nan", ">", int64_t(0), false},
      {"nan", ">=", int64_t(0), false},
      {"nan", "<", int64_t(0), false},
      {"1_000", "=", int64_t(1000), true},
      {"apple", "<", "banana", true},
      {"Apple", "=", "apple", false},
      {"10", "<", "9", true},
      {"\"a\"\"b\"", "=", "a\"b", true},
      {"", "=", "", true},
      // Beyond the table: digits of another script, code-point order past ASCII.
      {"\xD9\xA1\xD9\xA2", "=", int64_t(12), true},
      {"\xC3\xA9", ">", "z", true},
      // An integer cell against a fraction or a double past 2^53, by exact
      // value; a decimal cell against the fraction's nearest double.
      {"12345678901234567", ">", *ExactDecimal::parse("12345678901234566.5"), true},
      {"12345678901234567", "<", *ExactDecimal::parse("12345678901234567.5"), true},
      {"12459003062399361673", ">", *ExactDecimal::parse("12459003062399361673.5"), false},
      {"12345678901234567", "=", 12345678901234568.0, false},
      {"0.1", ">", *ExactDecimal::parse("0.1"), false},
      {"0.1", "=", *ExactDecimal::parse("0.1"), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::exact_ok(c.cell, c.op, c.val), c.want) << c.cell << " " << c.op;
}

// Statements against containers compressed by the engine.
class SqlRun : public ::testing::Test {
 protected:
  test::TempDir dir;
  // The object as the store keeps it: a queryable container, with names.
  SqlOutcome run(const std::string& csv, const std::string& sql, int64_t max_rows = 1000,
                 bool header = true) {
    const std::string path = test::make_container(dir, "o.qv5", csv, 2);
    const QV5Reader reader(path);
    std::vector<std::string> names;
    if (header)
      if (auto n = reader.column_names()) names.assign(n->begin(), n->end());
    return execute_sql(parse_sql(sql), reader, names, max_rows);
  }
  std::string rows(const SqlOutcome& o) { return json_dumps(o.answer["rows"]); }
  std::string error(const std::string& csv, const std::string& sql) {
    try {
      run(csv, sql);
    } catch (const SqlError& e) {
      return e.what();
    }
    return "(ran)";
  }
};

// A text column ("n/a" makes v text) and an integer column whose cells would
// sort differently as text: the reader prunes neither by another rule.
constexpr const char* kMixed = "id,v\n1,7\n2,12.5\n3,n/a\n4,10\n10,3\n";

TEST_F(SqlRun, PushdownNeverDropsWhatTheExactTestKeeps) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT id FROM o WHERE v > 5", "[[\"1\"], [\"2\"], [\"4\"]]"},
      {"SELECT id FROM o WHERE v BETWEEN 5 AND 11", "[[\"1\"], [\"4\"]]"},
      {"SELECT id FROM o WHERE v = 12.5", "[[\"2\"]]"},
      // A quoted bound follows the column's type: numbers here.
      {"SELECT id FROM o WHERE id < '5'", "[[\"1\"], [\"2\"], [\"3\"], [\"4\"]]"},
      {"SELECT id FROM o WHERE id > '2'", "[[\"3\"], [\"4\"], [\"10\"]]"},  // the header is no row
      {"SELECT id FROM o WHERE id >= ' 1e1'", "[[\"10\"]]"},
      {"SELECT id FROM o WHERE id >= 4", "[[\"4\"], [\"10\"]]"},
      {"SELECT v FROM o WHERE v = 'n/a'", "[[\"n/a\"]]"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(rows(run(kMixed, sql)), want) << sql;
}

TEST_F(SqlRun, AnswerShapeLabelsAndCap) {
  const std::string csv = "a,b,a,7\n1,x,p,q\n2,\"y,\"\"z\",r,s\n3,w,t,u\n";
  const SqlOutcome all = run(csv, "SELECT * FROM o");
  std::vector<std::string> keys;
  for (const auto& [k, v] : all.answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"columns", "rows", "row_count", "object", "stats"}));
  // A name held twice labels its second column as DuckDB's read_csv names it.
  EXPECT_EQ(json_dumps(all.answer["columns"]), "[\"a\", \"b\", \"a_1\", \"7\"]");
  // The header names the columns and is no row; CSV quotes come off the cells.
  EXPECT_EQ(all.answer["rows"][1][1], "y,\"z");
  EXPECT_EQ(all.rows, 3);
  EXPECT_EQ(all.block_bytes, all.answer["stats"]["total_block_bytes"].get<int64_t>());

  struct Case {
    std::string sql;
    std::string columns, rows;
  };
  const std::vector<Case> cases = {
      // A name held twice means its first position, the second answering
      // to a_1 in any case, as in DuckDB; a digit name is the name.
      {"SELECT a, \"7\" FROM o WHERE b = 'w'", "[\"a\", \"7\"]", "[[\"3\", \"u\"]]"},
      {"SELECT A_1, \"A\" FROM o WHERE B = 'w'", "[\"a_1\", \"a\"]", "[[\"t\", \"3\"]]"},
      // A digit reference that no header holds is a position.
      {"SELECT \"1\", \"1\" FROM o WHERE a_1 = 'r'", "[\"b\", \"b\"]", "[[\"y,\\\"z\", \"y,\\\"z\"]]"},
      // A column only in WHERE is filtered on, not returned.
      {"SELECT b FROM o WHERE \"0\" >= 2", "[\"b\"]", "[[\"y,\\\"z\"], [\"w\"]]"},
      {"SELECT b FROM o LIMIT 0", "[\"b\"]", "[]"},
      {"SELECT b FROM o LIMIT 2", "[\"b\"]", "[[\"x\"], [\"y,\\\"z\"]]"},
  };
  for (const Case& c : cases) {
    const SqlOutcome o = run(csv, c.sql);
    EXPECT_EQ(json_dumps(o.answer["columns"]), c.columns) << c.sql;
    EXPECT_EQ(rows(o), c.rows) << c.sql;
    EXPECT_EQ(o.answer["row_count"], o.answer["rows"].size()) << c.sql;
  }
  // The cap bounds a statement without LIMIT and one with a larger LIMIT, and
  // without conditions the scan builds no more rows than that.
  for (const char* sql : {"SELECT * FROM o", "SELECT * FROM o LIMIT 100"}) {
    const SqlOutcome o = run(csv, sql, 2);
    EXPECT_EQ(o.rows, 2) << sql;
    EXPECT_EQ(o.answer["stats"]["matched"], 3) << sql;
  }
  // Without names the labels are positions.
  EXPECT_EQ(json_dumps(run(csv, "SELECT \"3\", \"0\" FROM o", 1000, false).answer["columns"]), "[\"c3\", \"c0\"]");
}

TEST_F(SqlRun, Refusals) {
  const std::string csv = "a,b\n1,2\n";
  EXPECT_EQ(error(csv, "SELECT zz FROM o WHERE yy = 1"), "unknown column 'yy'; the columns are 'a', 'b'");
  EXPECT_EQ(error(csv, "SELECT zz FROM o"), "unknown column 'zz'; the columns are 'a', 'b'");
  EXPECT_EQ(error(csv, "SELECT \"5\" FROM o"),
            "query error: IndexError: column index 5 out of range (the table has 2 columns)");
  // A quoted bound follows the column's type: one that converts to no value
  // of it is refused, never compared as text; a text beside a number on a
  // text column likewise.
  const std::string hdfs = "id,pid,f,level\n1,13,0.5,INFO\n2,148,150.0,WARN\n3,26,100.0,INFO\n";
  EXPECT_EQ(error(hdfs, "SELECT id FROM o WHERE pid = 'a'"),
            "query error: the bound 'a' is not a number, and column 1 holds whole numbers");
  EXPECT_EQ(error(hdfs, "SELECT id FROM o WHERE pid >= 'nan'"),
            "query error: the bound 'nan' is not a number, and column 1 holds whole numbers");
  EXPECT_EQ(error(hdfs, "SELECT id FROM o WHERE f BETWEEN '0x10' AND 100000"),
            "query error: the bound '0x10' is not a number, and column 2 holds decimal numbers");
  EXPECT_EQ(error(hdfs, "SELECT id FROM o WHERE level >= 'a' AND level <= 100000"),
            "query error: the bounds 'a' and 100000 mix a text and a number, and column 3 holds text; give both "
            "as text or both as numbers");
  // Compared as numbers, as every road and DuckDB compare them.
  EXPECT_EQ(json_dumps(run(hdfs, "SELECT id FROM o WHERE f >= '20'").answer["rows"]), "[[\"2\"], [\"3\"]]");
  EXPECT_EQ(json_dumps(run(hdfs, "SELECT id FROM o WHERE f <= 'nan'").answer["rows"]), "[[\"1\"], [\"2\"], [\"3\"]]");
  EXPECT_EQ(json_dumps(run(hdfs, "SELECT id FROM o WHERE pid >= '0x10' AND pid < '1e2'").answer["rows"]), "[[\"3\"]]");
}

}  // namespace
}  // namespace qv5::cloud
