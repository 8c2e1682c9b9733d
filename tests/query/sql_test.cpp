// The SQL front end: the compiler, the predicates it builds, run_sql over a
// small container, the qv5_sql program and the `qv5 sql` command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "core/value.hpp"
#include "query/sql.hpp"
#include "readers/query_command.hpp"
#include "readers/qv5reader.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/errors.hpp"

namespace qv5 {
namespace {

using test::error_of;

// The tests drive the SQL front end from the inside out: statement text to compiled form, compiled
// form to reader predicates, predicates to rows, and then the same statements through the built
// programs. The first stages flatten each result into one line of text, so a case is a pair of
// strings and an error sits in the same table as a success. Later tests build small containers in
// temporary directories and compare rows, statistics, exit status and both output streams.
// Expected group counts depend on the header line taking up a row of the first row group. This
// constant is the directory the two programs are started from.
const std::string kBin = QV5_BIN_DIR;

// "[a,b] col(eq=n:7 lo=s:5 lx=1)" or "*" for all columns.
std::string render(const CompiledSql& c) {
  // Conditions are printed in the order the compiled statement holds them, so the expected strings
  // also fix that order: a = 1 AND 0 = 2 must give a before 0.
  std::string out;
  // An absent select list and an explicit one are different states: "*" comes from the absent
  // optional, while a list prints in brackets even with a single entry.
  if (!c.select) {
    out = "*";
  } else {
    out = "[";
    for (size_t i = 0; i < c.select->size(); ++i) out += (i ? "," : "") + (*c.select)[i];
    out += "]";
  }
  for (const auto& [col, r] : c.conditions) {
    std::vector<std::string> parts;
    // The literal is dereferenced without a check, so a caller must test the optional first, as
    // the three calls below do. The s: or n: prefix keeps a quoted '5' apart from the number 5.
    auto lit = [](const char* name, const std::optional<SqlLiteral>& l) {
      return std::string(name) + "=" + (l->kind == SqlLiteral::Kind::str ? "s:" : "n:") + l->text;
    };
    if (r.eq) parts.push_back(lit("eq", r.eq));
    if (r.lo) parts.push_back(lit("lo", r.lo));
    if (r.hi) parts.push_back(lit("hi", r.hi));
    // The flag is printed when it is set at all, not just when it is true. That separates three
    // forms: a > 5 gives lx=1, a >= 5 gives lx=0, and BETWEEN leaves both flags out.
    if (r.lo_excl) parts.push_back(std::string("lx=") + (*r.lo_excl ? "1" : "0"));
    if (r.hi_excl) parts.push_back(std::string("hx=") + (*r.hi_excl ? "1" : "0"));
    out += " " + col + "(";
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
    out += ")";
  }
  return out;
}

// The compiled form, or the error; a SqlError must end with the grammar,
// which is cut off here to keep the table short.
std::string compiled_or_error(const std::string& q) {
  // Written inside the lambda only if compiling and rendering both succeed; when an exception is
  // raised the text from error_of is returned in its place.
  std::string out;
  std::string err = error_of([&] { out = render(compile_sql(q)); });
  if (err == "no error") return out;
  const std::string tail = std::string("; ") + detail::SQL_GRAMMAR;
  // rfind with position 0 is a prefix test. Other exception types skip the grammar check and come
  // back unchanged, so they show up as a mismatch in the table.
  if (err.rfind("SqlError: ", 0) == 0) {
    // The length is compared first because the subtraction is unsigned: a message shorter than the
    // tail would wrap round to a huge offset and make compare throw.
    if (err.size() < tail.size() || err.compare(err.size() - tail.size(), tail.size(), tail) != 0)
      return "SqlError without the grammar: " + err;
    err.resize(err.size() - tail.size());
  }
  return err;
}

// Positions count from 0 and point at the offending token, not at the blank before it. In "SELECT
// * WHERE a = b" the b is at 19; when the text runs out, the position is its length, as 6 for a
// bare "SELECT".
TEST(SqlCompiler, StatementsAndErrors) {
  // Longer than the excerpt a parse error quotes. The case that uses it expects a blank, "!", a
  // blank and 21 digits, which is 24 characters, so the other 10 of the 31 digits must be cut off.
  const std::string digits = "0123456789012345678901234567890";
  // Literals are expected as written, not evaluated: 1e5, .5 and 1_000 keep their spelling. Signs
  // are the exception and are folded into one: "- -5" gives 5, "+-2.5" gives -2.5, and a plus
  // disappears.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "SqlError: query must start with SELECT at position 0"},
      {" \t\n ", "SqlError: query must start with SELECT at position 4"},
      {"FROM t SELECT *", "SqlError: query must start with SELECT at position 0"},
      {"select * where ts between 1 and 5", "* ts(lo=n:1 hi=n:5)"},
      {"SeLeCt * WHERE Ts BETWEEN 1 AnD 5", "* Ts(lo=n:1 hi=n:5)"},
      {"SELECT *", "*"},
      {"SELECT 0, 2", "[0,2]"},
      {"SELECT a,b , t.price", "[a,b,t.price]"},
      {"SELECT * WHERE a = 'x y'", "* a(eq=s:x y)"},
      // A name in double quotes, as DuckDB and the store's /sql read one: a
      // doubled quote inside is one quote, a keyword quoted is a name. A value
      // in double quotes names a column, which the subset does not compare
      // with: refused, never read as the text it spells.
      {"SELECT \"my col\", \"x\"\"y\" WHERE \"a b\" > 3 AND \"where\" = 'w'",
       "[my col,x\"y] a b(lo=n:3 lx=1) where(eq=s:w)"},
      {"SELECT * WHERE a = \"x y\"",
       "SqlError: a column on the right (\"x y\") is not part of the subset; a text is written in single quotes "
       "at position 19"},
      {"SELECT \"\"", "SqlError: parse error near ' \"\"' at position 7"},
      {"SELECT \"a", "SqlError: parse error near ' \"a' at position 7"},
      {"SELECT * WHERE a = ''", "* a(eq=s:)"},
      {"SELECT * WHERE a > -5 AND b <= 2.25", "* a(lo=n:-5 lx=1) b(hi=n:2.25 hx=0)"},
      {"SELECT * WHERE a>=5", "* a(lo=n:5 lx=0)"},
      {"SELECT * WHERE a > 5 AND a < 10", "* a(lo=n:5 hi=n:10 lx=1 hx=1)"},
      {"SELECT * WHERE a = 1 AND 0 = 2", "* a(eq=n:1) 0(eq=n:2)"},
      {"SELECT * WHERE a = 1   \n", "* a(eq=n:1)"},
      // Word characters and digits of any script; any white space.
      {"SELECT naïve,\u3000x\u0663 WHERE a = \u0663\u0664", "[naïve,x\u0663] a(eq=n:\u0663\u0664)"},
      // What the subset does not cover is refused where it starts, never
      // skipped: each of these once answered a different statement.
      {"SELECT * WHERE a = 1 OR b = 2",
       "SqlError: OR is not supported (conditions are joined by AND) at position 21"},
      {"SELECT * FROM t WHERE x = 1",
       "SqlError: FROM is not part of the subset (the container is named on the command line) at position 9"},
      {"SELECT a FROM t",
       "SqlError: FROM is not part of the subset (the container is named on the command line) at position 9"},
      // A number is written in every form SQL writes one: an exponent, a
      // point with digits on one side only, "_" between digits.
      {"SELECT * WHERE a > 1e5", "* a(lo=n:1e5 lx=1)"},
      {"SELECT * WHERE a < -2.5E-3 AND b = .5 AND c >= 5. AND d = 1_000", "* a(hi=n:-2.5E-3 hx=1) b(eq=n:.5) "
                                                                       "c(lo=n:5. lx=0) d(eq=n:1_000)"},
      {"SELECT * WHERE a < 10ms",
       "SqlError: a number is written as digits with an optional point and exponent, without a unit: "
       "'10ms' at position 19"},
      {"SELECT * WHERE a < 1e5x",
       "SqlError: a number is written as digits with an optional point and exponent, without a unit: "
       "'1e5x' at position 19"},
      {"SELECT * WHERE a < 1__0",
       "SqlError: a number is written as digits with an optional point and exponent, without a unit: "
       "'1__0' at position 19"},
      {"SELECT * WHERE a = 1 ORDER BY a LIMIT 3",
       "SqlError: unexpected 'ORDER', expected AND or the end of the statement at position 21"},
      {"SELECT * WHERE a = 1 AND", "SqlError: expected a column name or index, got the end of the statement at position 24"},
      {"SELECT * WHERE a = b", "SqlError: expected a number or a quoted string, got 'b' at position 19"},
      {"SELECT * WHERE a < inf", "SqlError: expected a number or a quoted string, got 'inf' at position 19"},
      {"SELECT * WHERE a = 'it''s' AND b = 'say \"hi\"'", "* a(eq=s:it's) b(eq=s:say \"hi\")"},
      {"SELECT * WHERE a = 'it''s' AND b = \"say \"\"hi\"\"\"",
       "SqlError: a column on the right (\"say \"\"hi\"\"\") is not part of the subset; a text is written in single "
       "quotes at position 35"},
      {"SELECT * WHERE a=>5", "SqlError: expected a number or a quoted string, got '>' at position 17"},
      {"SELECT * WHERE a <> 5", "SqlError: the operator <> is not supported at position 17"},
      {"SELECT * WHERE a > 5 AND a >= 3",
       "SqlError: a second condition of this kind on 'a' (give a column one = or at most one lower and one "
       "upper bound) at position 25"},
      {"SELECT * WHERE a > 5 AND a BETWEEN 1 AND 9",
       "SqlError: a second condition of this kind on 'a' (give a column one = or at most one lower and one "
       "upper bound) at position 25"},
      {"SELECT * WHERE a = 7 AND a > 10",
       "SqlError: a second condition of this kind on 'a' (give a column one = or at most one lower and one "
       "upper bound) at position 25"},
      {"SELECT", "SqlError: expected a column name or index, got the end of the statement at position 6"},
      {"SELECT WHERE id < 3", "SqlError: expected a column name or index, got 'WHERE' at position 7"},
      {"SELECT a b,,c", "SqlError: unexpected 'b', expected WHERE or the end of the statement at position 9"},
      {"SELECT a,,c", "SqlError: expected a column name or index, got ',' at position 9"},
      {"SELECT a, *", "SqlError: expected a column name or index, got '*' at position 10"},
      {"SELECT 'q', t.price", "SqlError: expected a column name or index, got \"'q'\" at position 7"},
      {"SELECT 1.5", "SqlError: expected a column name or index, got '1.5' at position 7"},
      {"SELECT * WHERE a != 3", "SqlError: parse error near ' != 3' at position 17"},
      {"SELECT * WHERE a ~ 3", "SqlError: parse error near ' ~ 3' at position 17"},
      // A sign before a number, with or without blanks, as DuckDB reads it;
      // "--" opens a comment, which the subset does not take.
      {"SELECT * WHERE a > - 5", "* a(lo=n:-5 lx=1)"},
      {"SELECT * WHERE a >= +5 AND b BETWEEN - -5 AND +-2.5 AND c = -+1e3",
       "* a(lo=n:5 lx=0) b(lo=n:5 hi=n:-2.5) c(eq=n:-1e3)"},
      {"SELECT * WHERE a > -'5'", "SqlError: expected a number after the sign, got \"'5'\" at position 20"},
      {"SELECT * WHERE a > +", "SqlError: expected a number after the sign, got the end of the statement at position 20"},
      {"SELECT * WHERE a > --5", "SqlError: parse error near ' --5' at position 19"},
      {"SELECT * WHERE a = 'open", "SqlError: parse error near \" 'open\" at position 19"},
      {"SELECT * WHERE a = 1 ! " + digits,
       "SqlError: parse error near ' ! " + digits.substr(0, 21) + "' at position 21"},
      {"SELECT ä", "SqlError: parse error near ' ä' at position 7"},
      {"SELECT * WHERE a like 'x'", "SqlError: unsupported operator 'LIKE' at position 17"},
      {"SELECT * WHERE a straße 1", "SqlError: unsupported operator 'STRASSE' at position 17"},
      {"SELECT * WHERE a , 1", "SqlError: unsupported operator ',' at position 17"},
      {"SELECT * WHERE a BETWEEN 1 OR 5", "SqlError: BETWEEN expects AND, got 'OR' at position 27"},
      {"SELECT * WHERE a", "SqlError: expected an operator after 'a', got the end of the statement at position 16"},
      {"SELECT * WHERE a >",
       "SqlError: expected a number or a quoted string, got the end of the statement at position 18"},
      {"SELECT * WHERE a BETWEEN 1", "SqlError: BETWEEN expects AND, got the end of the statement at position 26"},
      {"SELECT * WHERE a BETWEEN 1 AND",
       "SqlError: expected a number or a quoted string, got the end of the statement at position 30"},
      // One text would stand for two columns: the second column and the
      // column headed 1.
      {"SELECT \"1\" WHERE 1 > 15",
       "SqlError: '1' is written both as an index and as a quoted name (the column headed 1); write each column one "
       "way at position 17"},
      {"SELECT * WHERE \"1\" > 5 AND 1 < 3",
       "SqlError: '1' is written both as an index and as a quoted name (the column headed 1); write each column one "
       "way at position 27"},
      {"SELECT 1, \"1\"",
       "SqlError: '1' is written both as an index and as a quoted name (the column headed 1); write each column one "
       "way at position 10"},
      // The statement's fault, said as a statement's error (never as the
      // file's damage): a Latin-1 text in it too.
      {"SELECT \xff", "SqlError: the statement is not UTF-8 text ('utf-8' codec can't decode byte 0xff in position 7: "
                      "invalid start byte)"},
      {"SELECT * WHERE city = 'K\xf6ln'", "SqlError: the statement is not UTF-8 text ('utf-8' codec can't decode "
                                         "byte 0xf6 in position 24: invalid start byte)"},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(compiled_or_error(q), want) << q;
}

// Any exception other than SqlError leaves the loop and fails the test. The edits may also leave a
// valid statement, so compiling without an error is accepted too.
TEST(SqlCompiler, RandomAndMutatedStatementsRaiseOnlySqlErrors) {
  const std::vector<std::string> seeds = {
      "SELECT a, b WHERE ts BETWEEN 1 AND 5 AND price >= 4.5",
      "select * where name = 'x y' and n < -3",
      "SELECT naïve WHERE x\u0663 = \"q\"",
  };
  // The tail holds single bytes of multi-byte characters as well as 0xff, which UTF-8 does not
  // use. Edits work on bytes, so inserting one of these or erasing half of a non-ASCII letter in a
  // seed also exercises the UTF-8 check.
  const std::string alphabet = "SELECTWHRANDBTswhr*,<>=!'\" \t\n-.0123456789_\xc3\xa4\xff\x80\xe3\x80";
  // A fixed start value makes the 3000 statements the same on each run, so a failure can be
  // repeated.
  uint64_t state = 42;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the upper 31 bits. With a modulus of 2^64 the low bits of such a generator repeat
    // after short periods, and the small remainders taken below would inherit that.
    return static_cast<uint32_t>(state >> 33);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string q = seeds[next() % seeds.size()];
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int k = 0; k < edits; ++k) {
      // The range includes q.size(), so an insertion can also append. An empty string takes
      // position 0 without drawing a number.
      const size_t at = q.empty() ? 0 : next() % (q.size() + 1);
      switch (next() % 3) {
        case 0: q.insert(at, 1, alphabet[next() % alphabet.size()]); break;
        // A position at the very end has nothing to erase, and the edit then changes nothing.
        case 1: if (at < q.size()) q.erase(at, 1); break;
        // Here at is no larger than the length, so this cuts the statement short and does not pad
        // it.
        default: q.resize(std::min(q.size(), at)); break;
      }
    }
    try {
      compile_sql(q);
    } catch (const SqlError&) {
    }
  }
}

// ---------------------------------------------------------------- predicates

// INT, DEC and TEXT columns under a header row, three row groups of three
// rows; the last id lies beyond 2^62.
const char* const kTable =
    "id,price,name\n"
    "1,0.5,n1\n2,1.5,n2\n3,2.5,n3\n4,3.5,n4\n5,4.5,n5\n6,5.5,n6\n7,6.5,n7\n"
    "4611686018427387905,7.5,big\n";

// One container serves every test of the suite, so the tests must leave it unchanged. Its nine
// lines, header included, are split by three: header, 1, 2 then 3, 4, 5 then 6, 7 and the large
// id. The group counts expected in RunSql follow from this split.
class SqlTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by a static pointer because the directory must outlive the individual test objects;
    // table_ is a path inside it and is of use only until the suite is torn down.
    dir_ = new test::TempDir;
    table_ = test::make_container(*dir_, "t.qv5", kTable, 3);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static inline test::TempDir* dir_ = nullptr;
  static inline std::string table_;
};

std::string pred_value_text(const PredValue& v) {
  // The empty alternative stands for an open end of a range, which has to stay distinct from any
  // number or text.
  if (std::holds_alternative<std::monostate>(v)) return "None";
  if (const auto* i = std::get_if<BigInt>(&v)) return i->str();
  if (const auto* d = std::get_if<double>(&v)) return float_repr(*d);
  // The prefix shows which type was chosen. Without it 0.1 would print alike as a double and as an
  // exact decimal, and the cases about exactness would prove nothing.
  if (const auto* x = std::get_if<ExactDecimal>(&v)) return "exact " + x->text();
  // The last alternative is fetched without a test, so a type newly added to PredValue would throw
  // here until it gets a branch of its own.
  return py_repr_str(std::get<std::string>(v));
}

// Each statement is compiled first and then resolved against the open table. For price > 5 the
// integer 5 becomes the lower end, marked strict, with no upper end: "price:(5!, None)". The
// choice of number type shows as well: 1.5 fits a double exactly, 0.1 does not and is expected as
// an exact decimal.
TEST_F(SqlTable, BuildWhere) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A strict bound (!) goes to the reader as written, which settles it
      // against the column's values.
      {"SELECT * WHERE id > 5", "id:(5!, None)"},
      {"SELECT * WHERE price > 5", "price:(5!, None)"},
      {"SELECT * WHERE id < 10 AND id > 2", "id:(2!, 10!)"},
      {"SELECT * WHERE id <= 10", "id:(None, 10)"},
      {"SELECT * WHERE id > 5 AND id < 6", "id:(5!, 6!)"},
      {"SELECT * WHERE name = 'x'", "name:= 'x'"},
      {"SELECT * WHERE price >= 1.5", "price:(1.5, None)"},
      {"SELECT * WHERE price <= 2 AND price > 1", "price:(1!, 2)"},
      {"SELECT * WHERE price < 2", "price:(None, 2!)"},
      // A quoted bound goes to the reader as text, which compares it with
      // the column's type.
      {"SELECT * WHERE id >= '42'", "id:('42', None)"},
      {"SELECT * WHERE name > '5' AND name <= '9'", "name:('5'!, '9')"},
      {"SELECT * WHERE name > 5", "name:(5!, None)"},
      {"SELECT * WHERE id BETWEEN 1 AND 99999999999999999999", "id:(1, 99999999999999999999)"},
      {"SELECT * WHERE 1 >= 1 AND c2 = 'n1' AND id < 3", "1:(1, None) c2:= 'n1' id:(None, 3!)"},
      // A fractional bound on integers is rounded inwards by the reader; a
      // text bound compares as text.
      {"SELECT * WHERE id >= 1.5", "id:(1.5, None)"},
      {"SELECT * WHERE id > 2.0", "id:(2.0!, None)"},
      // A decimal no double holds stays exact.
      {"SELECT * WHERE id > 12345678901234566.5", "id:(exact 12345678901234566.5!, None)"},
      {"SELECT * WHERE id = 0.1", "id:= exact 0.1"},
      {"SELECT * WHERE price < 'abc'", "price:(None, 'abc'!)"},
      {"SELECT * WHERE id > 1 AND 0 < 5",
       "SqlError: 'id' and '0' name the same column; give its conditions under one name"},
      {"SELECT * WHERE nosuch = 1", "KeyError: \"unknown column/field 'nosuch'\""},
  };
  // Names need a real table to resolve. That is why 'id' and '0' are found to be the same column
  // at this stage and not by the compiler, and why that error carries neither a position nor the
  // grammar.
  RangeReader reader(table_);
  for (const auto& [q, want] : cases) {
    std::string got;
    std::string err = error_of([&] {
      RefPredicates where = detail::build_where(reader, compile_sql(q).conditions);
      for (const auto& [col, p] : where) {
        got += (got.empty() ? "" : " ") + detail::ref_text(col) + ":";
        // An equality keeps its value in lo; hi has no part in it and is not printed.
        if (p.kind == Predicate::Kind::eq) got += "= " + pred_value_text(p.lo);
        else
          got += "(" + pred_value_text(p.lo) + (p.lo_excl ? "!" : "") + ", " + pred_value_text(p.hi) +
                 (p.hi_excl ? "!" : "") + ")";
      }
    });
    // If build_where throws, got is still empty and the error text is compared, so a case can
    // expect either outcome.
    EXPECT_EQ(err == "no error" ? got : err, want) << q;
  }
}

// The group count tells whether row groups were skipped. id BETWEEN 2 AND 3 needs two, since 2
// ends the first group and 3 begins the second. The equality on name expects all three, though one
// row matches. id > 5 AND id < 6 admits no integer and expects none to be read.
TEST_F(SqlTable, RunSql) {
  struct Case {
    std::string query, rows;
    int64_t matched, groups;
  };
  // The large id is 2^62 + 1. Doubles of that size are 1024 apart, so a bound or cell passed
  // through a double would become 2^62, and the equality on this id would miss its row.
  const std::vector<Case> cases = {
      // Open ends stay open: the value beyond 2^62 is found.
      {"SELECT id WHERE id > 5", "6|7|4611686018427387905", 3, 1},
      {"SELECT name, id WHERE id = 4611686018427387905", "big,4611686018427387905", 1, 1},
      {"SELECT id WHERE id >= 4611686018427387904", "4611686018427387905", 1, 1},
      // Strict bounds are strict on decimals too.
      {"SELECT id WHERE price > 6.5", "4611686018427387905", 1, 1},
      {"SELECT id WHERE price < 1.5", "1", 1, 1},
      {"SELECT id WHERE id BETWEEN 2 AND 3", "2|3", 2, 2},
      {"SELECT * WHERE id = 3", "3,2.5,n3", 1, 1},
      {"SELECT c2, 0 WHERE name = 'n2'", "n2,2", 1, 3},
      {"SELECT id, id WHERE id < 2", "1,1", 1, 1},
      {"SELECT id WHERE id > 5 AND id < 6", "", 0, 0},
  };
  for (const Case& c : cases) {
    SqlRun run = run_sql(table_, c.query);
    std::string rows;
    for (size_t r = 0; r < run.result.rows.size(); ++r) {
      // Separators go between rows and between cells, so a result without rows gives an empty
      // string; the matched count then confirms that it was empty.
      if (r) rows += "|";
      for (size_t k = 0; k < run.result.rows[r].size(); ++k) rows += (k ? "," : "") + run.result.rows[r][k];
    }
    EXPECT_EQ(rows, c.rows) << c.query;
    EXPECT_EQ(run.result.stats.at("matched"), Value(c.matched)) << c.query;
    EXPECT_EQ(run.result.stats.at("groups_scanned"), Value(c.groups)) << c.query;
    EXPECT_EQ(run.result.stats.at("total_groups"), Value(int64_t(3))) << c.query;
  }
  // The reader stays open for the caller.
  SqlRun run = run_sql(table_, "SELECT id WHERE id = 1");
  // A fatal check, because the next line dereferences the reader.
  ASSERT_TRUE(run.reader);
  EXPECT_EQ(run.reader->column_names(), (std::vector<Bytes>{"id", "price", "name"}));
}

TEST_F(SqlTable, RunSqlErrors) {
  // The file is looked at before the statement.
  const std::string csv = dir_->write("data.csv", "a,b\n1,2\n");
  // Both arguments are wrong here, so the error that comes back shows which one is examined first.
  EXPECT_EQ(error_of([&] { run_sql(csv, "nonsense"); }),
            "NotQueryable: '" + csv + "' is not an QV-5 file");
  EXPECT_EQ(error_of([&] { run_sql(dir_->path("missing.qv5"), "SELECT *"); }).rfind("FileNotFoundError", 0), 0u);
  // The library reports an unknown column as a KeyError. The programs word the same fault
  // differently and list the columns there are, which the program tests below check.
  EXPECT_EQ(error_of([&] { run_sql(table_, "SELECT nosuch"); }),
            "KeyError: \"unknown column/field 'nosuch'\"");
  // A text that is no integer cannot be compared with an integer column:
  // refused, as a SQL engine refuses the conversion, never "no rows". A
  // quoted number converts.
  EXPECT_THROW(run_sql(table_, "SELECT * WHERE id = 'x'"), RequestRefused);
  EXPECT_EQ(run_sql(table_, "SELECT * WHERE id = '1'").result.rows.size(), 1u);
}

// Ties go to the even neighbour: 5/2 is 2.5 and gives 2, while 7/2 is 3.5 and gives 4.
// 96104211/812330 is about 118.3 and gives 118. A divisor of zero acts like 1, so a run that read
// no bytes still has a ratio to print.
TEST(SqlFormat, IoRatioRoundsHalfToEven) {
  EXPECT_EQ(detail::io_ratio_text(5, 2), "2");
  EXPECT_EQ(detail::io_ratio_text(7, 2), "4");
  EXPECT_EQ(detail::io_ratio_text(96104211, 812330), "118");
  EXPECT_EQ(detail::io_ratio_text(5, 0), "5");
  EXPECT_EQ(detail::io_ratio_text(0, 0), "0");
}

// This works on the raw text and does not require a statement that compiles. Blanks at the ends
// are dropped and inner spacing is kept. The keywords that end the list need no word boundary, as
// "whereabouts" shows, but SELECT must be followed by white space, so "SELECTED a" falls back to
// "*".
TEST(SqlFormat, SelectListText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * WHERE price >= 42000", "*"},
      {"SELECT ts, price WHERE price >= 42000", "ts, price"},
      {"select 2,0 where 0 between 5 and 9", "2,0"},
      {"SELECT ts,price", "ts,price"},
      {"SELECT a b WHERE ts > 0", "a b"},
      {"SELECT WHERE ts > 0", ""},
      {"SELECT  \t a\n ORDER BY a", "a"},
      {"xselect a limit 3", "a"},
      {"SELECT a whereabouts", "a"},
      {"SELECTED a", "*"},
      {"SELECT", "*"},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(detail::select_list_text(q), want) << q;
}

// ---------------------------------------------------------------- programs

std::string table_of(int rows) {
  // Row i holds i and 100 + i, so an expected row can be worked out from its id. The text has rows
  // + 1 lines, and it is this number that is divided into row groups.
  std::string s = "id,ts\n";
  for (int i = 0; i < rows; ++i) s += std::to_string(i) + "," + std::to_string(100 + i) + "\n";
  return s;
}

TEST(SqlProgram, UsageAndErrors) {
  // With fewer than two arguments the usage text goes to standard output, not to the error stream.
  // x.qv5 is not created anywhere in this test, so the arguments must be counted before the file
  // is opened.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"x.qv5"}}) {
    test::ProgramResult r = test::run_program(kBin + "/qv5_sql", args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, sql::USAGE);
    EXPECT_EQ(r.err, "");
  }
  const std::string usage = sql::USAGE;
  // The line count and one line with its exact indentation are pinned here. The comparison above
  // takes its text from the same constant and would not notice a change to it.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 18);
  EXPECT_NE(usage.find("\n            | col (>= | <= | > | <) v          (numeric)\n"), std::string::npos);

  test::TempDir dir;
  const std::string t = test::make_container(dir, "t.qv5", table_of(5));
  // A statement outside the subset or a column the table lacks is a usage
  // fault (status 2), a file that is no queryable container status 3, a
  // decode past its limit status 2; every line reads "error: ...".
  test::ProgramResult r = test::run_program(kBin + "/qv5_sql", {t, "FROM t"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            std::string("error: query must start with SELECT at position 0; ") + detail::SQL_GRAMMAR + "\n");
  r = test::run_program(kBin + "/qv5_sql", {t, "SELECT * WHERE id > 1 OR ts < 2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // This statement compiles; the refusal comes once the bound meets the column's type. It is still
  // a usage fault, and the message names the column by its index.
  r = test::run_program(kBin + "/qv5_sql", {t, "SELECT * WHERE id = 'x'"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: the bound 'x' is not a number, and column 0 holds whole numbers\n");

  // The first line is all numbers and is taken as data, so the columns get the made-up names c0
  // and c1 that the error below lists.
  const std::string headerless = test::make_container(dir, "h.qv5", "1,2\n3,4\n");
  dir.write("plain.qv5", "not a container\n");
  // About 2.6 million bytes of text, kept in a single row group because 300000 exceeds the number
  // of lines. Decoding it must therefore pass the 1 MB limit set for that case.
  const std::string wide = test::make_container(dir, "wide.qv5", table_of(200000), 300000);
  struct Bad {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;
  } const bad[] = {
      {{t, "SELECT nosuch"}, {}, 2, "error: unknown column 'nosuch'; the columns are 'id', 'ts'\n"},
      {{t, "SELECT id WHERE nosuch = 1"}, {}, 2,
       "error: unknown column 'nosuch'; the columns are 'id', 'ts'\n"},
      {{headerless, "SELECT x"}, {}, 2,
       "error: unknown column 'x'; the columns are 'c0', 'c1'\n"},
      {{dir.path("plain.qv5"), "SELECT *"}, {}, 3,
       "error: " +
           detail::not_queryable_message(dir.path("plain.qv5"), detail::Road::query, detail::Naming::as_given) + "\n"},
      {{wide, "SELECT *"}, {"QV5_DECODE_LIMIT_MB=1"}, 2,
       "error: output exceeds the decode limit of 1 MB; raise QV5_DECODE_LIMIT_MB to allow it\n"},
  };
  for (const Bad& b : bad) {
    r = test::run_program(kBin + "/qv5_sql", b.args, "", b.env);
    EXPECT_EQ(r.status, b.status) << b.args[1];
    // For the wide table this also means that no row may be printed before the limit is reported.
    EXPECT_EQ(r.out, "") << b.args[1];
    EXPECT_EQ(r.err, b.err) << b.args[1];
  }
}

TEST(SqlProgram, GoldenOutput) {
  test::TempDir dir;
  // 120 rows and the header are 121 lines, which groups of 40 split into four; hence the "/4" in
  // the statistics line below.
  const std::string t = test::make_container(dir, "t.qv5", table_of(120), 40);
  struct Case {
    std::string query;
    int rows;
  };
  // The row counts lie around the display limit of 50: none, exactly 50 (ts 100 to 149) and 51.
  // Only the last may print the line about rows left out.
  for (const Case& c : std::vector<Case>{{"SELECT id, ts WHERE ts > 1000", 0},
                                         {"SELECT id, ts WHERE ts BETWEEN 100 AND 149", 50},
                                         {"SELECT id, ts WHERE ts BETWEEN 100 AND 150", 51}}) {
    test::ProgramResult r = test::run_program(kBin + "/qv5_sql", {t, c.query});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    for (int i = 0; i < std::min(c.rows, 50); ++i)
      want += std::to_string(i) + "," + std::to_string(100 + i) + "\n";
    if (c.rows > 50) want += "... (51 rows total; showing 50)\n";
    EXPECT_EQ(r.out, want) << c.query;
    // The statistics line agrees with the library's numbers.
    SqlRun run = run_sql(t, c.query);
    const Stats& st = run.result.stats;
    const int64_t size = st.at("file_size").as<int64_t>();
    const int64_t read = st.at("file_bytes_read").as<int64_t>();
    // The matched number counts every match, 51 in the last case, although 50 rows are shown.
    EXPECT_EQ(r.err, "# matched " + std::to_string(c.rows) + " | groups " +
                         std::to_string(st.at("groups_scanned").as<int64_t>()) + "/4 | read " +
                         group_digits(read) + "/" + group_digits(size) + " B (" +
                         detail::io_ratio_text(size, read) + "x less I/O)\n")
        << c.query;
  }
  // A line of another shape is kept verbatim: the statistics line is followed
  // by the count of lines no statement searched.
  const std::string odd = test::make_container(dir, "odd.qv5", "id,ts\n1,101\n2,102,x\n3,103\n");
  test::ProgramResult r = test::run_program(kBin + "/qv5_sql", {odd, "SELECT id WHERE ts >= 100"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n3\n");
  const std::string note = "\n# 1 of 4 lines not searched (stored verbatim)\n";
  // The length must exceed that of the note because a statistics line comes before it; the check
  // also keeps the unsigned subtraction below from wrapping.
  ASSERT_GT(r.err.size(), note.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - note.size()), note);
}

// The same 120 records are stored once as CSV and once as JSON lines, so the row limit is tested
// on both kinds of container.
TEST(SqlRunKeep, KeepsTheFirstRowsAndCountsEveryMatch) {
  test::TempDir dir;
  std::string ndjson;
  for (int i = 0; i < 120; ++i)
    ndjson += "{\"id\": " + std::to_string(i) + ", \"ts\": " + std::to_string(100 + i) + "}\n";
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.row_group = 40;
  compress("qjson", dir.write("t.ndjson", ndjson), dir.path("j.qv5"), o);
  const std::vector<std::string> containers = {test::make_container(dir, "c.qv5", table_of(120), 40),
                                               dir.path("j.qv5")};
  for (const std::string& t : containers) {
    // ts 110 to 189 are the ids 10 to 89, 80 rows that run over several row groups.
    const std::string q = "SELECT id WHERE ts BETWEEN 110 AND 189";
    const SqlRun all = run_sql(t, q);
    ASSERT_EQ(all.result.rows.size(), 80u) << t;
    // Covers no rows, one, a cut inside a later group, exactly all and more than there are. In the
    // CSV container the first group ends at id 38 and yields 29 matches, so keeping 45 stops at id
    // 54 in the second group.
    for (uint64_t keep : {0, 1, 45, 80, 500}) {
      const SqlRun some = run_sql(t, q, keep);
      EXPECT_EQ(some.result.stats.at("matched"), all.result.stats.at("matched")) << t << " " << keep;
      // Fatal, because the loop below uses this size to index the full result as well.
      ASSERT_EQ(some.result.rows.size(), std::min<uint64_t>(keep, 80)) << t << " " << keep;
      for (size_t i = 0; i < some.result.rows.size(); ++i) EXPECT_EQ(some.result.rows[i], all.result.rows[i]);
      // Keeping fewer rows does not end the scan early: the matches can be counted only by reading
      // the same bytes.
      EXPECT_EQ(some.result.stats.at("file_bytes_read"), all.result.stats.at("file_bytes_read"));
    }
  }
}

TEST(SqlCommand, EndToEnd) {
  test::TempDir dir;
  // 31 lines in groups of 10. The first group holds the header and ids 0 to 8, so the statement on
  // ids 3 and 4 expects one scanned group.
  const std::string t = test::make_container(dir, "t.qv5", table_of(30), 10);
  const std::string qv5 = kBin + "/qv5";

  test::ProgramResult r = test::run_program(qv5, {"sql", t, "SELECT ts WHERE id BETWEEN 3 AND 4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "103\n104\n");
  EXPECT_EQ(r.err.rfind("# matched 2 | groups 1/", 0), 0u) << r.err;

  // Extraction names the columns as the select list writes them.
  const std::string sub = dir.path("sub.qv5");
  // The select list reverses the table's column order and has a blank before its comma. The new
  // container must have ts first, and its column names must come without the blank.
  r = test::run_program(qv5, {"sql", t, "SELECT ts , id WHERE id > 26", "--extract", sub});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("extracted 3 matching rows -> " + sub + "  (a new verified, queryable .qv5)\n"),
            std::string::npos)
      << r.out;
  r = test::run_program(kBin + "/qv5_sql", {sub, "SELECT *"});
  EXPECT_EQ(r.out, "127,27\n128,28\n129,29\n");
  EXPECT_EQ(QV5Reader(sub).column_names(), (std::vector<Bytes>{"ts", "id"}));

  // "*" takes the container's names.
  const std::string all = dir.path("all.qv5");
  r = test::run_program(qv5, {"sql", t, "SELECT * WHERE ts >= 128", "--extract", all});
  EXPECT_EQ(r.status, 0) << r.err;
  r = test::run_program(kBin + "/qv5_sql", {all, "SELECT *"});
  EXPECT_EQ(r.out, "28,128\n29,129\n");
  EXPECT_EQ(QV5Reader(all).column_names(), (std::vector<Bytes>{"id", "ts"}));

  // Errors: statements outside the subset (also on the extract path, which
  // then writes nothing), a plain CSV, a bundle.
  r = test::run_program(qv5, {"sql", t, "DELETE *"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string("error: query must start with SELECT at position 0; ") +
                       detail::SQL_GRAMMAR + "\n");
  // One statement for each kind of refusal: an unsupported joiner, a clause outside the subset and
  // a number with a unit.
  for (const char* q : {"SELECT * WHERE id > 1 OR ts < 2", "SELECT * FROM t WHERE id > 1",
                               "SELECT * WHERE ts > 1e2ms"}) {
    for (const auto& extra : {std::vector<std::string>{}, {"--extract", dir.path("never.qv5")}}) {
      std::vector<std::string> args = {"sql", t, q};
      args.insert(args.end(), extra.begin(), extra.end());
      r = test::run_program(qv5, args);
      EXPECT_EQ(r.status, 2) << q;
      EXPECT_EQ(r.out, "") << q;
      EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
      // The exception's type name must not reach the user, while the position in the statement
      // must.
      EXPECT_EQ(r.err.find("SqlError"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(" at position "), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path("never.qv5")));

  // A column the table lacks is a usage error that names it and the columns
  // there are, on both paths; nothing is written.
  for (const auto& extra : {std::vector<std::string>{}, {"--extract", dir.path("never.qv5")}}) {
    std::vector<std::string> args = {"sql", t, "SELECT nosuch"};
    args.insert(args.end(), extra.begin(), extra.end());
    r = test::run_program(qv5, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: unknown column 'nosuch'; the columns are 'id', 'ts'\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path("never.qv5")));

  const std::string csv = dir.write("data.csv", "a,b\n1,2\n");
  for (const auto& extra : {std::vector<std::string>{}, {"--extract", dir.path("x.qv5")}}) {
    std::vector<std::string> args = {"sql", csv, "SELECT *"};
    args.insert(args.end(), extra.begin(), extra.end());
    r = test::run_program(qv5, args);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    // Named as given, so that the command it names runs as it stands.
    EXPECT_EQ(r.err, "error: " + detail::not_queryable_message(csv, detail::Road::query, detail::Naming::as_given) +
                         "\n");
    // The expected text above comes from the same helper the message is built with, so this
    // separately checks that the path appears first and exactly as it was given.
    EXPECT_EQ(r.err.rfind("error: " + csv + " ", 0), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path("x.qv5")));

  // A bundle's head before bytes no bundle holds is a damaged bundle.
  const std::string damaged = dir.write("b.qv5", Bytes(MAGIC) + "\x0c" + "rest");
  r = test::run_program(qv5, {"sql", damaged, "SELECT *"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string("error: ") + NOT_A_VALID_CONTAINER + "\n");
  // A bundle with no manifest is damaged too: decompress refuses it.
  const std::string empty = dir.write("b.qv5", Bytes(MAGIC) + Bytes("\x0c\x00", 2));
  r = test::run_program(qv5, {"sql", empty, "SELECT *"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string("error: ") + NOT_A_VALID_CONTAINER + "\n");
  // The same path as the two damaged files above, so the bundle command has to succeed with a file
  // already there.
  const std::string bundle = dir.path("b.qv5");
  ASSERT_EQ(test::run_program(qv5, {"bundle", bundle, csv}).status, 0);
  r = test::run_program(qv5, {"sql", bundle, "SELECT *"});
  // An intact bundle gives status 3, like the CSV, since it is simply nothing a query can read;
  // the damaged ones above give 2.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.rfind("error: " + bundle + " is a bundle of files, which no query reads: `qv5 decompress " + bundle +
                        " OUT` gives the files back", 0), 0u) << r.err;
}

}  // namespace
}  // namespace qv5
