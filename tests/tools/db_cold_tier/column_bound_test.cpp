// A --where literal read as a column's type, against DuckDB's cast of the
// same string to BIGINT (whole-number columns) and DOUBLE (columns of
// numbers with a fraction): converted alike or refused alike.
#include <gtest/gtest.h>

#include <duckdb.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/column_types.hpp"
#include "tools/db_cold_tier/query.hpp"

namespace qv5::db_cold_tier {
namespace {

// One DuckDB connection; `cast` gives TRY_CAST(literal AS type) as text,
// nullopt where DuckDB cannot convert the literal.
class Duck {
 public:
  Duck() {
    EXPECT_EQ(duckdb_open(nullptr, &db_), DuckDBSuccess);
    EXPECT_EQ(duckdb_connect(db_, &con_), DuckDBSuccess);
  }
  ~Duck() {
    duckdb_disconnect(&con_);
    duckdb_close(&db_);
  }
  std::optional<std::string> cast(const std::string& literal, const char* type) {
    duckdb_prepared_statement st = nullptr;
    const std::string sql = std::string("SELECT CAST(TRY_CAST(CAST($1 AS VARCHAR) AS ") + type + ") AS VARCHAR)";
    EXPECT_EQ(duckdb_prepare(con_, sql.c_str(), &st), DuckDBSuccess);
    EXPECT_EQ(duckdb_bind_varchar_length(st, 1, literal.data(), literal.size()), DuckDBSuccess);
    duckdb_result r;
    EXPECT_EQ(duckdb_execute_prepared(st, &r), DuckDBSuccess) << duckdb_result_error(&r);
    std::optional<std::string> out;
    if (!duckdb_value_is_null(&r, 0, 0)) {
      char* v = duckdb_value_varchar(&r, 0, 0);
      out = v;
      duckdb_free(v);
    }
    duckdb_destroy_result(&r);
    duckdb_destroy_prepare(&st);
    return out;
  }

 private:
  duckdb_database db_ = nullptr;
  duckdb_connection con_ = nullptr;
};

// The literals of the bound table and their neighbours: blanks, signs,
// fractions that round either way, exponents, 0x / 0b, underscores, the
// edges of 64 bits, words and malformed forms.
const char* const LITERALS[] = {
    "", "a", "nan", "NaN", "-nan", "inf", "-inf", "+inf", "infinity", "-Infinity", "INF", "info", "infinityx",
    "1e3", "1E2", "1e+2", "1E-0", "0x10", "0X1f", "0x1_0", "0x", "0x_1", "-0x10", "+0x10", "0x10 ", " 0x10", "0b11",
    "0b", "0b2", "-0b1", "1.0", "1.5", "-1.5", "2.5", "1.49", "1.9999", "1.05", "-0.5", ".5", "+.5", "-.5", "5.",
    ".", "00.5", "1.e5", ".e1", "1e", "1e+", "1e-1", "5e-1", "4.9e-1", "0.95e1", "1.55e1", "1.5e0", "50e-2",
    "45e-2", "1e-400", "1e400", "0e400", "0e40000", "1e-40000", "1e18", "1e19", " 1", "1 ", " +1 ", "\t7\n", "+1",
    "-0", "01", "00000000000000000000001", "+-1", "-+1", "--1", "-", "+", "1_000", "1__0", "_1", "1_", "0_1",
    "1_000.5_5", "0.1_5", "1e1_0", "1_e1", "1._5", "1e_1", "1.2.3", "1,5", "1 2", "1 e1", "1d", "1f",
    "\xef\xbc\x91", "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "9223372036854775807.4", "9223372036854775807.5", "-9223372036854775808.5", "9_223_372_036_854_775_807",
    "99999999999999999999e-2", "1234567890123456789012345678901234567890e-30",
};

// The value a numeric bound stands for, as the nearest double.
double nearest(const PredValue& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  if (const ExactDecimal* x = std::get_if<ExactDecimal>(&v)) return x->nearest();
  if (const BigInt* i = std::get_if<BigInt>(&v)) return std::strtod(i->str().c_str(), nullptr);
  ADD_FAILURE() << "not a number";
  return 0;
}

// The literal is the bound every query road reads it as. Two differences
// from DuckDB's cast are meant: a fraction is kept exact (a bound of 1.5
// keeps the whole numbers past it, where the cast would round it to 2
// first), and a number past 64 bits stays that number, since these columns
// hold ids of 20 digits; so do the forms whose digits or exponent pass what
// DuckDB's reader holds before it scales them ("99999999999999999999e-2",
// "1e-40000"), which are ordinary numbers.
TEST(ColumnBound, WholeNumbersAsDuckDBCastsToBigint) {
  Duck duck;
  for (const char* literal : LITERALS) {
    SCOPED_TRACE(std::string("'") + literal + "'");
    const std::optional<std::string> want = duck.cast(literal, "BIGINT");
    const std::optional<PredValue> got = column_bound(literal, T_INT);
    if (!got) {
      EXPECT_FALSE(want) << *want;
      continue;
    }
    const double value = nearest(*got);
    if (!want) {
      static const std::set<std::string> past_the_reader{"0e40000", "1e-40000", "99999999999999999999e-2",
                                                         "1234567890123456789012345678901234567890e-30"};
      if (!past_the_reader.count(literal)) {
        EXPECT_GE(std::fabs(value), 9223372036854775807.0) << "taken, refused by DuckDB";
      }
      continue;
    }
    if (const BigInt* i = std::get_if<BigInt>(&*got)) {
      EXPECT_EQ(i->str(), *want);
    } else {
      // Kept exact: DuckDB rounds it half away from zero.
      EXPECT_EQ(std::round(value), std::strtod(want->c_str(), nullptr));
    }
  }
}

TEST(ColumnBound, NumbersWithAFractionAsDuckDBCastsToDouble) {
  Duck duck;
  for (const char* literal : LITERALS) {
    SCOPED_TRACE(std::string("'") + literal + "'");
    const std::optional<std::string> want = duck.cast(literal, "DOUBLE");
    const std::optional<PredValue> got = column_bound(literal, T_DEC);
    // DuckDB's parser takes a plus sign before a minus one; no reader does.
    if (std::string(literal) == "+-1") {
      EXPECT_FALSE(got);
      continue;
    }
    EXPECT_EQ(got.has_value(), want.has_value()) << (want ? *want : "refused by DuckDB");
    if (!got || !want) continue;
    const double value = nearest(*got), expected = std::strtod(want->c_str(), nullptr);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(value));
    } else {
      EXPECT_EQ(value, expected);
    }
  }
}

// A text column compares the literal as written, blanks and all.
TEST(ColumnBound, TextIsTheLiteral) {
  for (const char* literal : {"", " 1", "nan", "0x10", "n02"})
    EXPECT_EQ(column_bound(literal, T_TEXT), std::optional<PredValue>(std::string(literal))) << literal;
}

}  // namespace
}  // namespace qv5::db_cold_tier
