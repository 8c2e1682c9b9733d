// A --where literal read as a column's type, against DuckDB's cast of the
// same string to BIGINT (whole-number columns) and DOUBLE (columns of
// numbers with a fraction): converted alike or refused alike.
#include <gtest/gtest.h>

#include <duckdb.h>

#include <cmath>
#include <optional>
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

TEST(ColumnBound, WholeNumbersAsDuckDBCastsToBigint) {
  Duck duck;
  for (const char* literal : LITERALS) {
    SCOPED_TRACE(std::string("'") + literal + "'");
    const std::optional<std::string> want = duck.cast(literal, "BIGINT");
    const std::optional<PredValue> got = column_bound(literal, T_INT);
    EXPECT_EQ(got.has_value(), want.has_value()) << (want ? *want : "refused by DuckDB");
    if (!got || !want) continue;
    ASSERT_TRUE(std::holds_alternative<BigInt>(*got));
    EXPECT_EQ(std::get<BigInt>(*got).str(), *want);
  }
}

TEST(ColumnBound, NumbersWithAFractionAsDuckDBCastsToDouble) {
  Duck duck;
  for (const char* literal : LITERALS) {
    SCOPED_TRACE(std::string("'") + literal + "'");
    const std::optional<std::string> want = duck.cast(literal, "DOUBLE");
    const std::optional<PredValue> got = column_bound(literal, T_DEC);
    EXPECT_EQ(got.has_value(), want.has_value()) << (want ? *want : "refused by DuckDB");
    if (!got || !want) continue;
    // A finite value stays a text, which the reader reads as the number.
    double value = 0;
    if (const double* d = std::get_if<double>(&*got)) {
      value = *d;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(*got));
      const std::optional<double> read = detail::parse_float_text(std::get<std::string>(*got));
      ASSERT_TRUE(read) << std::get<std::string>(*got);
      value = *read;
    }
    const double expected = std::strtod(want->c_str(), nullptr);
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
