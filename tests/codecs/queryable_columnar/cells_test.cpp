// Splitting lines into cells and reading cells as numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "qcol_test_util.hpp"

namespace qv5 {
namespace {

using test::strs;
using V = std::vector<std::string>;

struct SplitCase {
  std::string line;
  V naive;
  V quoted;
};

TEST(QcolCells, SplitTableBothModes) {
  const std::vector<SplitCase> cases = {
      {"", {""}, {""}},
      {",", {"", ""}, {"", ""}},
      {"a,,b", {"a", "", "b"}, {"a", "", "b"}},
      {"\"a,b\",c", {"\"a", "b\"", "c"}, {"\"a,b\"", "c"}},
      {"x,\"y\"\"z\",w", {"x", "\"y\"\"z\"", "w"}, {"x", "\"y\"\"z\"", "w"}},
      {"x,\"y\"\",z\"", {"x", "\"y\"\"", "z\""}, {"x", "\"y\"\",z\""}},
      {"ab\"c,d", {"ab\"c", "d"}, {"ab\"c", "d"}},
      {"\"ab\"cd,e", {"\"ab\"cd", "e"}, {"\"ab\"cd", "e"}},
      {"\"ab\"c,d\"", {"\"ab\"c", "d\""}, {"\"ab\"c", "d\""}},
      {"\"open,never,closed", {"\"open", "never", "closed"}, {"\"open,never,closed"}},
      {"\"", {"\""}, {"\""}},
      {",\"\",", {"", "\"\"", ""}, {"", "\"\"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strs(detail::split_naive(c.line, ",")), c.naive) << c.line;
    EXPECT_EQ(strs(detail::split_quote_aware(c.line, ",")), c.quoted) << c.line;
    EXPECT_EQ(detail::count_cells(c.line, ",", false), c.naive.size());
    EXPECT_EQ(detail::count_cells(c.line, ",", true), c.quoted.size());
  }
  // Several-byte delimiters take the leftmost occurrence.
  EXPECT_EQ(strs(detail::split_naive("a:::b", "::")), (V{"a", ":b"}));
  EXPECT_EQ(strs(detail::split_quote_aware("\"a::b\"::c", "::")), (V{"\"a::b\"", "c"}));
  // A delimiter that starts with a quote: at a cell start the quote opens.
  EXPECT_EQ(strs(detail::split_quote_aware("\"|x", "\"|")), (V{"\"|x"}));
  EXPECT_THROW(detail::split_naive("a", ""), ValueError);
  EXPECT_THROW(detail::split_quote_aware("a", ""), ValueError);
  QueryableColumnar q("|", std::nullopt, false, "auto", true);
  EXPECT_EQ(strs(q.split("\"a|b\"|c")), (V{"\"a|b\"", "c"}));
}

TEST(QcolCells, SplitAlwaysRejoins) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab,\";:\xff";
  for (const std::string delim : {",", "\"", ";:", ",\""}) {
    for (int iter = 0; iter < 3000; ++iter) {
      std::string line;
      const int n = static_cast<int>(rng() % 14);
      for (int i = 0; i < n; ++i) line.push_back(alphabet[rng() % alphabet.size()]);
      for (bool qa : {false, true}) {
        auto cells = qa ? detail::split_quote_aware(line, delim) : detail::split_naive(line, delim);
        std::string joined;
        for (size_t i = 0; i < cells.size(); ++i) {
          if (i) joined += delim;
          joined += cells[i];
        }
        ASSERT_EQ(joined, line) << "qa=" << qa << " delim=" << delim;
        if (!qa && line.find('"') == std::string::npos) {
          ASSERT_EQ(strs(cells), strs(detail::split_quote_aware(line, delim)));
        }
      }
    }
  }
}

TEST(QcolCells, UnquoteAndCanonicalInt) {
  EXPECT_EQ(detail::unquote("\"\""), "");
  EXPECT_EQ(detail::unquote("\""), "\"");
  EXPECT_EQ(detail::unquote("\"\"\""), "\"");
  EXPECT_EQ(detail::unquote("\"a\"b\""), "a\"b");
  EXPECT_EQ(detail::unquote("\"a"), "\"a");
  EXPECT_EQ(detail::unquote("a\""), "a\"");

  for (std::string yes : {"0", "-0", "7", "-42", "1234567890123456789012345678901234567890"})
    EXPECT_TRUE(detail::is_canonical_int(yes)) << yes;
  for (std::string no : {"", "-", "--5", "00", "007", "-07", "--0", "+5", " 5", "5 ", "1.0", "1e3",
                         "1_000", "\"5\"", "\xb2"})
    EXPECT_FALSE(detail::is_canonical_int(no)) << no;

  // Zone bounds must fit -2^69 .. 2^69 - 1.
  EXPECT_TRUE(detail::canonical_int_fits_zone("590295810358705651711"));
  EXPECT_FALSE(detail::canonical_int_fits_zone("590295810358705651712"));
  EXPECT_TRUE(detail::canonical_int_fits_zone("-590295810358705651712"));
  EXPECT_FALSE(detail::canonical_int_fits_zone("-590295810358705651713"));
  EXPECT_FALSE(detail::canonical_int_fits_zone("1000000000000000000000"));
}

TEST(QcolCells, AsFloatAccepts) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"1.5", 1.5},         {" 2 ", 2.0},          {"+.5", 0.5},        {"5.", 5.0},
      {"1e3", 1000.0},      {"1_000.5", 1000.5},   {"\"3.25\"", 3.25},  {"2.5\xa0", 2.5},
      {"\xa0-inf", -HUGE_VAL}, {"1e400", HUGE_VAL}, {"INFINITY", HUGE_VAL}, {"007.5", 7.5},
      {"1e-_5", 1e-5},      {"1e1_0", 1e10},       {"1_000.000_1", 1000.0001},
      {"\x1cinf\xa0", HUGE_VAL}, {"\t1E+2\n", 100.0}, {"0.1", 0.1},
  };
  for (const auto& [text, want] : cases) {
    auto got = detail::as_float(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  auto neg_zero = detail::as_float("-1e-400");
  ASSERT_TRUE(neg_zero);
  EXPECT_TRUE(*neg_zero == 0.0 && std::signbit(*neg_zero));
  auto nan = detail::as_float("nan");
  ASSERT_TRUE(nan && std::isnan(*nan) && !std::signbit(*nan));
  auto neg_nan = detail::as_float("-NaN");
  ASSERT_TRUE(neg_nan && std::isnan(*neg_nan) && std::signbit(*neg_nan));
}

TEST(QcolCells, AsFloatRejects) {
  for (std::string bad :
       {"", " ", ".", "e5", "1e", "1__0", "_1", "1_", "1_.5", "1_e5", "-_1", "0x10", "1,5",
        "infinite", "1.5abc", "--1", "+-1", "\"\"", "\x1c" "1", "\x1c" "1\xa0", "1\xb2",
        "1e-_5\xa0", "\x1cinf", "1e_5", "1.2.3", "nan1"})
    EXPECT_FALSE(detail::as_float(bad).has_value()) << bad;
}

TEST(QcolCells, LenientInt) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"007", "7"},   {"+7", "7"},   {" 7 ", "7"},     {"1_000", "1000"}, {"-0", "0"},
      {"\xa0" "5\x85", "5"},         {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-9_223_372_036_854_775_809", "-9223372036854775809"},
  };
  for (const auto& [text, want] : ok) {
    auto got = detail::lenient_int(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->str(), want) << text;
  }
  for (std::string bad : std::vector<std::string>{"", " ", "+", "- 5", "5_", "_5", "1__0", "1.0", "1e3", "\x1c" "5",
                          std::string("5\0", 2), "++5", "5a"})
    EXPECT_FALSE(detail::lenient_int(bad)) << bad;
}

TEST(QcolCells, ColType) {
  struct Case {
    V vals;
    int want;
  };
  const std::vector<Case> cases = {
      {{}, T_TEXT},
      {{"5"}, T_INT},
      {{"abc"}, T_TEXT},
      {{"id", "1", "2"}, T_INT},
      {{"1.5", "2", "3"}, T_INT},
      {{"5", "abc"}, T_TEXT},
      {{"x", "1", "2.5"}, T_DEC},
      {{"x", "1", ""}, T_TEXT},
      {{"x", "-0"}, T_INT},
      {{"x", "007"}, T_DEC},
      {{"x", "\"1\"", "\"2\""}, T_DEC},
      {{"x", "nan"}, T_DEC},
      {{"x", "1e-_5"}, T_DEC},
      // Integer bounds the index cannot store make the column text, also
      // when the big value is the exempt first cell.
      {{"x", "1", "590295810358705651712"}, T_TEXT},
      {{"-590295810358705651713", "1", "2"}, T_TEXT},
      {{"x", "1", "-590295810358705651712"}, T_INT},
  };
  for (const auto& c : cases) {
    std::vector<BytesView> v(c.vals.begin(), c.vals.end());
    EXPECT_EQ(detail::col_type(v), c.want) << (c.vals.empty() ? "" : c.vals.back());
  }
}

// What a typed read makes of a value: a number where DuckDB's read_csv types
// it as one ("-01" and "0x10" are whole numbers, "nan" a double), text where
// it keeps it as written ("081109", "+5", "inf" as a column's first value).
TEST(QcolCells, ValueKindAndColumnKind) {
  using K = detail::ValueKind;
  const std::vector<std::pair<std::string, K>> values = {
      {"0", K::integer}, {"-0", K::integer}, {"42", K::integer}, {"-42", K::integer},
      {"9223372036854775807", K::integer}, {"-9223372036854775808", K::integer},
      {"9223372036854775808", K::text}, {"99999999999999999999", K::text},
      {"081109", K::text}, {"007", K::text}, {"00", K::text}, {"-01", K::integer}, {"00.5", K::text},
      {"+5", K::text}, {"1_000", K::text}, {"inf", K::text}, {"nan", K::decimal},
      // Hex and binary as unsigned whole numbers of 63 bits, blanks before
      // them only; a "-" before a leading zero keeps a number, a decimal too.
      {"0x10", K::integer}, {"0X1f", K::integer}, {"0b101", K::integer}, {"0x1_0", K::integer},
      {" 0x10", K::integer}, {"0x10 ", K::text}, {"-0x10", K::text}, {"+0x10", K::text}, {"0x", K::text},
      {"0xg", K::text}, {"0x_10", K::text}, {"0x10_", K::text}, {"0x1__0", K::text}, {"0b2", K::text},
      {"0x7FFFFFFFFFFFFFFF", K::integer}, {"0x8000000000000000", K::text}, {"-05.5", K::decimal},
      {"05.5", K::text}, {"-00", K::integer}, {"NaN", K::decimal}, {"-nan", K::decimal}, {"+nan", K::text},
      {"nan(1)", K::decimal}, {"nan(", K::text}, {"nan ", K::text}, {"Infinity", K::text},
      // Blanks on either side of a whole number, and before a decimal, as a
      // CSV reader types them; blanks alone, inside or after a decimal are text.
      {" 5", K::integer}, {"5 ", K::integer}, {"\t 5  ", K::integer}, {" -5", K::integer}, {" 1.5", K::decimal},
      {"1.5 ", K::text}, {"  ", K::text}, {"- 5", K::text}, {"1 2", K::text}, {" 05", K::text},
      {"", K::text}, {"-", K::text}, {".", K::text}, {"1e", K::text}, {"e5", K::text}, {"1.5x", K::text},
      {"1.5", K::decimal}, {"1.50", K::decimal}, {"0.5", K::decimal}, {".5", K::decimal}, {"-.5", K::decimal},
      {"1.", K::decimal}, {"1e5", K::decimal}, {"1E+5", K::decimal}, {"2.5e-3", K::decimal},
  };
  for (const auto& [v, want] : values) EXPECT_EQ(detail::value_kind(v), want) << v;

  const std::vector<std::pair<std::vector<std::string>, K>> columns = {
      {{}, K::text}, {{"1", "2"}, K::integer}, {{"1", "2.5"}, K::decimal}, {{"2.5", "1"}, K::decimal},
      {{"1", "081109"}, K::text}, {{"081109", "1.5"}, K::text}, {{"1", "x", "2"}, K::text},
      // Value by value, as read_csv types a column: an infinity after a
      // number is a double, first it is text; hex after a decimal is text,
      // before one it stays.
      {{"1.5", "inf"}, K::decimal}, {{"7", "-Infinity"}, K::decimal}, {{"inf", "1.5"}, K::text},
      {{"1.5", "0x10"}, K::text}, {{"0x10", "1.5"}, K::decimal}, {{"2", "0x10"}, K::integer},
  };
  for (const auto& [vals, want] : columns) {
    detail::KindJudge j;
    for (const auto& v : vals) j.add(v);
    EXPECT_EQ(j.kind(), want) << (vals.empty() ? "" : vals.back());
  }
}

TEST(QcolCells, JsonStringValue) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\"encrypted\"", "encrypted"},
      {"\"p\\\"q\"", "p\"q"},
      {"\"x\\\\y\"", "x\\y"},
      {"\"a\\/b\\tc\\nd\\re\\bf\\fg\"", "a/b\tc\nd\re\bf\fg"},
      {"\"\\u00e9t\\u00e9\"", "\xc3\xa9t\xc3\xa9"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"\"\\ud83d!\"", "\xef\xbf\xbd!"},
      {"\"\\ude00\"", "\xef\xbf\xbd"},
      {"\"\"", ""},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      // Not one JSON string: no value.
      {"12", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt}, {"\"", std::nullopt},
      {"\"a\\\"", std::nullopt}, {"\"\\x\"", std::nullopt}, {"\"\\u12\"", std::nullopt}, {"\"a\"b\"", std::nullopt},
      {"[\"a\"]", std::nullopt},
  };
  for (const auto& [cell, want] : cases) EXPECT_EQ(detail::json_string_value(cell), want) << cell;
}

}  // namespace
}  // namespace qv5

namespace qv5 {
namespace {

TEST(QcolCells, MultilineRecordSpans) {
  using Spans = std::vector<std::pair<uint64_t, uint64_t>>;
  const std::vector<std::pair<std::vector<std::string>, Spans>> cases = {
      {{"a,b", "1,\"x", "y\"", "2,z"}, {{1, 2}}},
      {{"1,\"x\r", "y\"\r", "2,z\r"}, {{0, 1}}},
      // Doubled quotes inside stay inside; a quote inside a cell opens nothing.
      {{"1,\"say \"\"hi\"\"", "more\"", "5\" tall,\"q\"\"\""}, {{0, 1}}},
      // A line that closes one field and opens the next continues the record.
      {{"1,\"a", "b\",\"c", "d\",2", "3,4"}, {{0, 2}}},
      {{"\"", "\""}, {{0, 1}}},
      // Never closed: no record, whatever follows.
      {{"1,\"x", "2,y", "3,z"}, {}},
      {{"1,\"a", "b\"", "2,\"never"}, {{0, 1}}},
      {{"", "plain", "\"closed\",x"}, {}},
  };
  for (const auto& [lines, want] : cases) {
    detail::MultilineRecords found(",");
    for (const auto& l : lines) found.add(l);
    EXPECT_EQ(found.finish(), want) << lines[0];
  }
  // Another delimiter: the quote opens only at a cell start.
  detail::MultilineRecords semi("::");
  for (const char* l : {"a::\"b", "c\"::d", "e,\"f"}) semi.add(l);
  EXPECT_EQ(semi.finish(), (Spans{{0, 1}}));

  detail::SpanCursor cursor({{1, 2}, {5, 5}});
  std::string held;
  for (uint64_t k = 0; k < 7; ++k) held += cursor.holds(k) ? '1' : '0';
  EXPECT_EQ(held, "0110010");
}

}  // namespace
}  // namespace qv5
