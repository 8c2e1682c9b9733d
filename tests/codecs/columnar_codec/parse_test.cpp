/*
 * Tests how one line becomes fields and back. parse_csv_line is the strict quote-aware parser,
 * which gives no result for a line it cannot represent; parse_row uses either that or a plain
 * split, depending on the codec's mode, and serialize_row must rebuild the same line from contents
 * and flags. The remaining tests cover the packing of quote flags and the patterns that decide
 * whether a value may be stored as a number.
 */
#include <gtest/gtest.h>

#include "codecs/columnar_codec/columnar_codec.hpp"
#include "test_util.hpp"

namespace qv5 {
namespace {

using test::hex;

// Lines of one character per byte; Q in the table stands for a double quote.
std::string q(std::string s) {
  for (auto& c : s)
    if (c == 'Q') c = '"';
  return s;
}

// A quote may open only at the start of a field, and a closing quote must be followed by the
// delimiter or the end of the line. Inside, a doubled quote stands for one, so four quotes in a
// row are a field holding a single quote. A space or CR after the closing quote rejects the line.
TEST(ParseCsvLine, QuoteAwareTable) {
  struct Case {
    std::string line;
    bool ok;
    std::vector<std::pair<std::string, bool>> fields;
  } cases[] = {
      {"", true, {{"", false}}},
      {"a,b", true, {{"a", false}, {"b", false}}},
      {",", true, {{"", false}, {"", false}}},
      {"a,", true, {{"a", false}, {"", false}}},
      {q("QaQ"), true, {{"a", true}}},
      {q("QQ"), true, {{"", true}}},
      {q("QQQQ"), true, {{"\"", true}}},
      {q("Qa,bQ,c"), true, {{"a,b", true}, {"c", false}}},
      {q("QaQ,"), true, {{"a", true}, {"", false}}},
      {q("Qx QQyQQ zQ"), true, {{q("x QyQ z"), true}}},
      {q("a\rQb\rQ"), false, {}},
      {q("Qab"), false, {}},
      {q("a,Qb"), false, {}},
      {q("QaQb"), false, {}},
      {q("QaQ ,b"), false, {}},
      {q("QaQ\r"), false, {}},
      {q("aQb"), false, {}},
      {q(" QbQ"), false, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_csv_line(c.line, ",");
    // Stops the test on a mismatch, because the code below dereferences r.
    ASSERT_EQ(r.has_value(), c.ok) << test::printable(c.line);
    if (!c.ok) continue;
    ASSERT_EQ(r->size(), c.fields.size()) << test::printable(c.line);
    for (size_t i = 0; i < r->size(); ++i) {
      EXPECT_EQ((*r)[i].content, c.fields[i].first) << c.line;
      EXPECT_EQ((*r)[i].quoted, c.fields[i].second) << c.line;
    }
  }
}

TEST(ParseCsvLine, MultiCharacterDelimiterNeverSplits) {
  auto r = parse_csv_line("a;;b", ";;");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].content, "a;;b");
  // With no split at ";;", the text after the closing quote is stray and the line is rejected.
  EXPECT_FALSE(parse_csv_line(q("QaQ;;b"), ";;"));
  r = parse_csv_line(q("QaQ"), ";;");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].content, "a");
  EXPECT_TRUE((*r)[0].quoted);
}

// The split takes the leftmost match and goes on after it, so a;;;b gives a and ;b. Quotes are
// ordinary characters here, and the flags are therefore all 0.
TEST(ParseRow, NaiveSplitsOnWholeDelimiterAndKeepsQuotes) {
  struct Case {
    std::string delim, line;
    std::vector<std::string> fields;
  } cases[] = {
      {",", q("Qa,bQ,c"), {q("Qa"), q("bQ"), "c"}},
      {",", "", {""}},
      {",", ",,", {"", "", ""}},
      {";;", "a;;b", {"a", "b"}},
      {";;", "a;;;b", {"a", ";b"}},
      {"::", "x", {"x"}},
  };
  for (const auto& c : cases) {
    ColumnarDelimited codec(c.delim, false);
    auto r = codec.parse_row(c.line);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->contents, c.fields) << c.line;
    EXPECT_EQ(r->flags, std::vector<uint8_t>(c.fields.size(), 0));
    EXPECT_EQ(codec.serialize_row(r->contents, r->flags), c.line);
  }
}

TEST(ParseRow, EmptyDelimiterFailsInNaiveModeOnly) {
  EXPECT_THROW(ColumnarDelimited("", false).parse_row("a,b"), ValueError);
  // No delimiter can match in quote-aware mode, so the whole line is one field.
  auto r = ColumnarDelimited("", true).parse_row("a,b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contents, std::vector<std::string>{"a,b"});
}

TEST(ParseRow, QuoteAwareRoundTripsOrRejects) {
  ColumnarDelimited codec(",", true);
  auto r = codec.parse_row(q("Qa,bQ,c,QxQQyQ"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contents, (std::vector<std::string>{"a,b", "c", q("xQy")}));
  // The flags remember which fields were quoted. Without them c and "c" would have the same
  // content and could not be written back exactly.
  EXPECT_EQ(r->flags, (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(codec.serialize_row(r->contents, r->flags), q("Qa,bQ,c,QxQQyQ"));
  EXPECT_FALSE(codec.parse_row(q("QaQ\r")));
}

// Mode 0 means no field is quoted, which includes an empty column, mode 1 means all are, and mode
// 2 adds a bitmap, lowest bit first. In the nine-flag case, flags 0 and 2 give 0x05 and flag 8
// starts a second byte, 0x01.
TEST(QuoteModes, ModesAndBitmaps) {
  struct Case {
    std::vector<uint8_t> flags;
    Bytes modes, bits;
  } cases[] = {
      {{}, hex({0}), ""},
      {{0, 0}, hex({0}), ""},
      {{1, 1, 1}, hex({1}), ""},
      {{1, 0, 1, 0, 0, 0, 0, 0, 1}, hex({2}), hex({0x05, 0x01})},
      {{0, 1, 1}, hex({2}), hex({0x06})},
  };
  for (const auto& c : cases) {
    Bytes modes = "M", bits = "B";  // appends after what is there
    detail::emit_quotemode(c.flags, modes, bits);
    EXPECT_EQ(modes, "M" + c.modes);
    EXPECT_EQ(bits, "B" + c.bits);
  }
}

// A value counts as numeric only if its spelling can be rebuilt from the number. 007, +5 and -0
// would come back as 7, 5 and 0, so they are refused; digit count is no limit at this stage.
TEST(ValuePatterns, IntegersAndDecimals) {
  for (const char* v : {"0", "5", "-5", "10", "12345678901234567890123"})
    EXPECT_TRUE(is_canonical_int(v)) << v;
  for (const char* v : {"", "-", "-0", "+5", "007", "1.0", " 1", "1 ", "1a", "\xb2"})
    EXPECT_FALSE(is_canonical_int(v)) << v;
  // Trailing zeros are fine, since the number of places is kept apart from the digits.
  for (const char* v : {"0.50", "-0.0", "12.000", "0.0", "-3.25"})
    EXPECT_TRUE(is_fixed_decimal(v)) << v;
  for (const char* v : {".5", "5.", "01.5", "1e3", "1.5.2", "-.5", "", "1,5", "1.5 "})
    EXPECT_FALSE(is_fixed_decimal(v)) << v;
}

}  // namespace
}  // namespace qv5
