/*
 * Pins down the bytes the columnar encoder writes for a column chunk and the conditions under
 * which one column counts as derived from another. The chunk tests call the static encoders
 * directly and compare with literal bytes, or check the stored width and the errors raised. The
 * derivation tests build small string tables, turn them into views and check which columns are
 * reported, from which source and with which map texts. Number formatting and scaling are tested
 * separately in between, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "codecs/columnar_codec/columnar_codec.hpp"
#include "core/errors.hpp"
#include "core/varint.hpp"
#include "test_util.hpp"

namespace qv5 {
namespace {

using test::hex;
using test::views;
using CD = ColumnarDelimited;

// Integers are zigzag varints, stored as differences after the first: 5 7 7 3 becomes 5, +2, 0, -4
// and so 0A 04 00 07. A chunk with exceptions has a bitmap, lowest bit first, that marks the
// numbers. In 12 ? 15 (empty) -3 7 they sit at positions 0, 2, 4 and 5, which gives 1 + 4 + 16 +
// 32 = 35 hex; the exceptions follow with their lengths, then the deltas of the numbers.
TEST(ColumnChunks, GoldenBytes) {
  struct Case {
    const char* what;
    // Shuffled chunks store offsets from the minimum, one byte plane at a time, lowest plane
    // first. For -5, 3 and 1000 the offsets are 0, 8 and 1005 (03ED hex), so the planes read 00 08
    // ED and 00 00 03.
    Bytes got, want;
  } cases[] = {
      {"int 5 7 7 3", CD::enc_int(views({"5", "7", "7", "3"})), hex({0x0A, 0x04, 0x00, 0x07})},
      {"int 64", CD::enc_int(views({"64"})), hex({0x80, 0x01})},
      {"int -1", CD::enc_int(views({"-1"})), hex({0x01})},
      {"int 0", CD::enc_int(views({"0"})), hex({0x00})},
      {"int 300 -300", CD::enc_int(views({"300", "-300"})), hex({0xD8, 0x04, 0xAF, 0x09})},
      {"dec", CD::enc_dec(views({"1.50", "1.25", "-0.05"}), 2),
       hex({0x02, 0xAC, 0x02, 0x31, 0x83, 0x02})},
      {"numexc int", CD::enc_numexc(views({"12", "?", "15", "", "-3", "7"}), 0, 0),
       hex({0x00, 0x06, 0x35, 0x02, 0x01, 0x3F, 0x00, 0x18, 0x06, 0x23, 0x14})},
      {"numexc dec", CD::enc_numexc(views({"2.5", "NA", "2.75", "3.0", "2.5"}), 1, 1),
       hex({0x01, 0x01, 0x05, 0x19, 0x02, 0x02, 0x4E, 0x41, 0x04, 0x32, 0x2E, 0x37, 0x35, 0x32,
            0x0A, 0x09})},
      {"dict", CD::enc_dict(views({"a", "b", "a", "c", "a"})),
       hex({0x05, 0x03, 0x01, 0x61, 0x01, 0x62, 0x01, 0x63, 0x00, 0x01, 0x00, 0x02, 0x00})},
      {"dict empty", CD::enc_dict({}), hex({0x00, 0x00})},
      {"shuf W1", CD::enc_shuf(views({"100", "101", "355"})),
       hex({0x03, 0xC8, 0x01, 0x01, 0x00, 0x01, 0xFF})},
      {"shuf W2", CD::enc_shuf(views({"-5", "3", "1000"})),
       hex({0x03, 0x09, 0x02, 0x00, 0x08, 0xED, 0x00, 0x00, 0x03})},
      {"shuf single", CD::enc_shuf(views({"7"})), hex({0x01, 0x0E, 0x01, 0x00})},
      {"derived", CD::enc_derived(0, views({"1", "2", "3"})),
       hex({0x00, 0x03, 0x01, 0x31, 0x01, 0x32, 0x01, 0x33})},
  };
  for (const auto& c : cases) EXPECT_EQ(test::printable(c.got), test::printable(c.want)) << c.what;
}

TEST(ColumnChunks, NumericExceptionsKeepNegativeZeroAndOddNumbers) {
  // -0.0 is an exception, -0.5 a number (stored as -5).
  Bytes b = CD::enc_numexc(views({"-0.0", "-0.5"}), 1, 1);
  // Bitmap 02 marks the second value as the number. The first keeps its text because a scaled
  // integer 0 could not carry the minus sign.
  EXPECT_EQ(test::printable(b), test::printable(hex({0x01, 0x01, 0x02, 0x02, 0x01, 0x04, '-',
                                                     '0', '.', '0', 0x09})));
  // -0 and 007 are not canonical integers.
  b = CD::enc_numexc(views({"-0", "007", "4"}), 0, 0);
  // Bitmap 04 leaves 4 as the sole number; stored as integers, the other two would come back as 0
  // and 7.
  EXPECT_EQ(test::printable(b), test::printable(hex({0x00, 0x03, 0x04, 0x02, 0x02, '-', '0', 0x03,
                                                     '0', '0', '7', 0x08})));
  // Nine values take two bitmap bytes.
  b = CD::enc_numexc(views({"1", "1", "1", "1", "1", "1", "1", "1", "1"}), 0, 0);
  // Eight flags fill FF and the ninth becomes bit 0 of the next byte. The final 00 is the
  // exception count; the deltas after it are not compared.
  EXPECT_EQ(b.substr(0, 5), hex({0x00, 0x09, 0xFF, 0x01, 0x00}));
}

// The width depends on maximum minus minimum, not on the size of the values: the two int64
// extremes differ by 2^64 - 1 and fit in 8 bytes. A range of zero still takes width 1.
TEST(ColumnChunks, ShuffleWidthFollowsRange) {
  struct Case {
    std::vector<std::string> vals;
    int width;
  } cases[] = {
      {{"0", "255"}, 1},
      {{"0", "256"}, 2},
      {{"0", "65535"}, 2},
      {{"0", "65536"}, 3},
      {{"9", "9", "9"}, 1},
      {{"0", "18446744073709551616"}, 9},  // 2^64
      {{"-9223372036854775808", "9223372036854775807"}, 8},
  };
  for (const auto& c : cases) {
    Bytes b = CD::enc_shuf(views(c.vals));
    auto n = decode_varint(b, 0);
    auto mn = decode_signed_varint(b, n.pos);
    // The width is read at this position next, so a chunk that ends after its minimum has to stop
    // the test here.
    ASSERT_LT(mn.pos, b.size());
    EXPECT_EQ(static_cast<unsigned char>(b[mn.pos]), c.width) << c.vals.back();
    EXPECT_EQ(b.size(), mn.pos + 1 + c.width * c.vals.size());
  }
  // 2^64 lands in plane 8 as a single 1.
  Bytes b = CD::enc_shuf(views({"0", "18446744073709551616"}));
  EXPECT_EQ(b.substr(b.size() - 2), hex({0x00, 0x01}));
}

// An offset of 2326 bits takes 291 bytes, but the width is stored in a single byte and ends at
// 255.
TEST(ColumnChunks, ShuffleRangeBeyondWidthByteFails) {
  std::string huge = "1" + std::string(700, '0');  // about 2^2325
  EXPECT_THROW(CD::enc_shuf(views({"0", huge})), ValueError);
}

TEST(ColumnChunks, DecimalDigitCountMustFitAByte) {
  EXPECT_THROW(CD::enc_dec(views({"1.5"}), 256), ValueError);
  EXPECT_THROW(CD::enc_numexc(views({"1.5"}), 1, 256), ValueError);
}

// Trailing zeros count as digits, so 2.50 has two and can be rebuilt exactly from 250. Going back,
// fmt_fixed pads with zeros on the left: 5 with three digits is 0.005.
TEST(FixedPoint, FormatScaleAndDigits) {
  struct Case {
    int64_t n;
    int d;
    const char* text;
  } cases[] = {{1250, 2, "12.50"}, {100, 2, "1.00"},  {12340, 3, "12.340"}, {5, 3, "0.005"},
               {7, 1, "0.7"},      {-7, 1, "-0.7"},   {-1025, 2, "-10.25"}, {0, 1, "0.0"}};
  for (const auto& c : cases) EXPECT_EQ(fmt_fixed(BigInt(c.n), c.d), c.text);
  EXPECT_EQ(fmt_fixed(*BigInt::from_decimal("-123456789012345678901234"), 20),
            "-1234.56789012345678901234");
  EXPECT_EQ(CD::scale("0.05"), BigInt(5));
  EXPECT_EQ(CD::scale("-0.5"), BigInt(-5));
  EXPECT_EQ(CD::scale("10.0"), BigInt(100));
  EXPECT_EQ(CD::scale("-12345678901234567.890").str(), "-12345678901234567890");
  EXPECT_EQ(dec_digits("3.14159"), 5u);
  EXPECT_EQ(dec_digits("-0.5"), 1u);
  EXPECT_EQ(dec_digits("2.50"), 2u);
}

// Eight rows: column 1 follows column 0.
std::vector<std::vector<std::string>> xyz_table(size_t rows) {
  // x pairs with 1, y with 2 and z with 3; the index wraps at 8, so a longer table repeats the
  // pattern.
  const char* a[] = {"x", "y", "x", "z", "y", "x", "z", "x"};
  const char* b[] = {"1", "2", "1", "3", "2", "1", "3", "1"};
  std::vector<std::vector<std::string>> t(2);
  for (size_t i = 0; i < rows; ++i) {
    t[0].push_back(a[i % 8]);
    t[1].push_back(b[i % 8]);
  }
  return t;
}

// The result holds views, not strings, so the table passed in must outlive it.
std::vector<std::vector<BytesView>> as_views(const std::vector<std::vector<std::string>>& t) {
  std::vector<std::vector<BytesView>> out;
  for (const auto& c : t) out.push_back(views(c));
  return out;
}

TEST(Derivations, Detection) {
  auto t = xyz_table(8);
  auto d = CD::detect_derivations(as_views(t));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].first, 1u);
  EXPECT_EQ(d[0].second.source, 0u);
  EXPECT_EQ(d[0].second.mapvals, views({"1", "2", "3"}));

  // The dependency still holds in the first seven rows, so the smaller row count is what rules it
  // out.
  EXPECT_TRUE(CD::detect_derivations(as_views(xyz_table(7))).empty());

  auto conflict = t;
  conflict[1][7] = "9";  // the last row breaks the dependency
  EXPECT_TRUE(CD::detect_derivations(as_views(conflict)).empty());

  auto ragged = t;
  ragged[1].pop_back();
  EXPECT_TRUE(CD::detect_derivations(as_views(ragged)).empty());

  EXPECT_TRUE(CD::detect_derivations(as_views({t[0]})).empty());
}

// Columns 0 and 2 determine each other, yet the higher one alone is derived, which avoids a cycle.
// Map texts are listed per distinct source value, so x, y and z give p, p, q with p twice.
TEST(Derivations, LowestDeterminantWinsAndEntriesRepeat) {
  // Columns 0 and 2 both determine column 3; column 1 is constant.
  std::vector<std::vector<std::string>> t(4);
  const char* a[] = {"x", "y", "z", "x", "y", "z", "x", "y"};
  const char* m[] = {"p", "p", "q", "p", "p", "q", "p", "p"};
  for (int i = 0; i < 8; ++i) {
    t[0].push_back(a[i]);
    t[1].push_back("c");
    t[2].push_back(std::string(a[i]) + "!");
    t[3].push_back(m[i]);
  }
  auto d = CD::detect_derivations(as_views(t));
  // Column 2 comes from column 0 (same cardinality), column 3 from column 0.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].first, 2u);
  EXPECT_EQ(d[0].second.source, 0u);
  EXPECT_EQ(d[1].first, 3u);
  EXPECT_EQ(d[1].second.source, 0u);
  EXPECT_EQ(d[1].second.mapvals, views({"p", "p", "q"}));
}

TEST(Derivations, CardinalityCapGrowsWithRows) {
  // A determinant with 65 distinct values qualifies from 6500 rows on.
  for (size_t rows : {6499u, 6500u}) {
    // Both row counts include all 65 values, so the cap alone decides. The results fit one value
    // per hundred rows: 6500 / 100 is 65, while 6499 / 100 rounds down to 64.
    std::vector<std::vector<std::string>> t(2);
    for (size_t i = 0; i < rows; ++i) {
      t[0].push_back(std::to_string(i % 65));
      t[1].push_back(std::to_string(i % 65) + "v");
    }
    auto d = CD::detect_derivations(as_views(t));
    // Column 0 has 65 values: it is a determinant only under cap 65; column 1
    // has just as many, so it is derived exactly then.
    EXPECT_EQ(d.size(), rows >= 6500 ? 1u : 0u) << rows;
  }
}

}  // namespace
}  // namespace qv5
