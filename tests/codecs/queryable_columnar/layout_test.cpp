// Meta, index and zone maps, and the bloom filters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>

#include "core/varint.hpp"
#include "qcol_test_util.hpp"
#include "tests/support/errors.hpp"

namespace qv5 {
namespace {

using test::hex;

// Pins the byte layout of the meta, index and bloom streams: encoder output is compared with bytes
// written by hand, and whole, cut or oversized streams are fed back through the parsers. Parsing
// runs in a fixed order, since parse_index needs the column types and row group count that
// parse_meta returns. The expected bytes are part of the stored format, so a change that alters
// them also alters how existing data reads. Error cases compare the exact message through
// value_error, which catches ValueError alone; an exception of another type escapes and fails the
// test.
std::string value_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "no error";
}

TEST(QcolLayout, GoldenMetaAndIndex) {
  auto enc = test::encode_text("a,b\n1,2\n3,4\n");
  const auto& s = enc.streams;
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"meta", "row_modes", "verbatim", "index", "blocks"}));
  // In order: 3 lines, trailing newline flag 1, delimiter length 1 and its byte, 2 columns, 16384
  // rows per group, 3 structured rows, 1 row group, then one type byte per column. The row group
  // size is the one varint here that needs more than a byte: 80 80 01 is 1 << 14.
  EXPECT_EQ(s.at("meta"), hex({0x03, 0x01, 0x01, 0x2C, 0x02, 0x80, 0x80, 0x01, 0x03, 0x01, 0x01, 0x01}));
  EXPECT_EQ(s.at("row_modes"), hex({1, 1, 1}));
  EXPECT_EQ(s.at("verbatim"), "");

  // An index entry is the block's compressed length followed by its zone map. The lengths depend
  // on the compressor, so they are decoded instead of pinned; the bounds are zigzag varints, so 02
  // 06 is 1..3 and 04 08 is 2..4.
  const Bytes& index = s.at("index");
  auto len0 = decode_varint(index, 0);
  ASSERT_EQ(index.substr(len0.pos, 2), hex({0x02, 0x06}));
  auto len1 = decode_varint(index, len0.pos + 2);
  ASSERT_EQ(index.substr(len1.pos), hex({0x04, 0x08}));
  EXPECT_EQ(s.at("blocks").size(), static_cast<size_t>(len0.value + len1.value));

  QcolMeta m = QueryableColumnar::parse_meta(s.at("meta"));
  EXPECT_EQ(m.nlines, 3u);
  EXPECT_EQ(m.trailing, 1);
  EXPECT_EQ(m.delim, ",");
  EXPECT_EQ(m.ncols, 2u);
  EXPECT_EQ(m.rg, 16384u);
  EXPECT_EQ(m.n_struct, 3u);
  EXPECT_EQ(m.nrg, 1u);
  EXPECT_EQ(m.coltypes, (std::vector<int>{T_INT, T_INT}));
  auto recs = QueryableColumnar::parse_index(index, m, QueryableColumnar());
  ASSERT_EQ(recs.size(), 2u);
  // Offsets are not stored in the index: each is the sum of the compressed lengths before it.
  EXPECT_EQ(recs[1].off, recs[0].clen);
  EXPECT_EQ(recs[0].zone, ZoneKind::integer);
  // The header cells "a" and "b" are not integers, so they leave no trace in the zone maps,
  // although the block below still holds them.
  EXPECT_TRUE(recs[0].imin == 1 && recs[0].imax == 3 && recs[1].imin == 2 && recs[1].imax == 4);
  EXPECT_EQ(detail::block_decompress(BytesView(s.at("blocks")).substr(recs[0].off, recs[0].clen)),
            "a\n1\n3");
}

TEST(QcolLayout, ParseMetaAndIndexErrors) {
  // Two-byte delimiter "::", 3 columns, 2 rows per group, 3 structured rows, 1 group, types 1, 2
  // and 7, then a stray EE.
  const Bytes good = hex({0x03, 0x01, 0x02, 0x3A, 0x3A, 0x03, 0x02, 0x03, 0x01, 0x01, 0x02, 0x07, 0xEE});
  QcolMeta m = QueryableColumnar::parse_meta(good);  // bytes after the table are ignored
  EXPECT_EQ(m.delim, "::");
  EXPECT_EQ(m.coltypes, (std::vector<int>{1, 2, 7}));
  struct Case {
    Bytes meta;
    std::string want;
  };
  // Each input stops inside a different field. In the third the delimiter claims 5 bytes and has
  // 1; in the fourth 2 columns are declared but one type byte follows. The last has ten
  // continuation bytes, which carry 70 bits, more than a 64-bit count holds.
  const std::vector<Case> cases = {
      {Bytes(), "truncated varint"},
      {hex({0x03}), "qcolumnar meta truncated"},
      {hex({0x03, 0x01, 0x05, 0x2C}), "qcolumnar meta delimiter truncated"},
      {hex({0x03, 0x01, 0x01, 0x2C, 0x02, 0x01, 0x01, 0x01, 0x01}),
       "qcolumnar meta: column-type table truncated"},
      {hex({0x03, 0x01, 0x01, 0x2C, 0x02, 0x01}), "truncated varint"},
      {hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), "varint too long"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_error([&] { QueryableColumnar::parse_meta(c.meta); }), c.want);

  // Types: an integer zone, a decimal zone, and a code 7 read as text.
  Bytes index;
  put_varint(index, 10);
  index += hex({0x09, 0x06});  // -5 .. 3
  put_varint(index, 7);
  double lo = -1.5, hi = 2.25;
  // Decimal bounds are the raw 8 bytes of each double, minimum first, with no varint coding.
  index.append(reinterpret_cast<const char*>(&lo), 8);
  index.append(reinterpret_cast<const char*>(&hi), 8);
  put_varint(index, 12);
  auto recs = QueryableColumnar::parse_index(index, m, QueryableColumnar());
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].off, 0u);
  EXPECT_EQ(recs[1].off, 10u);
  // 10 + 7: the zone map bytes in the index do not count towards block offsets.
  EXPECT_EQ(recs[2].off, 17u);
  EXPECT_TRUE(recs[0].imin == -5 && recs[0].imax == 3);
  EXPECT_EQ(recs[1].zone, ZoneKind::decimal);
  EXPECT_EQ(recs[1].dmin, -1.5);
  EXPECT_EQ(recs[1].dmax, 2.25);
  EXPECT_EQ(recs[2].zone, ZoneKind::none);

  // The first entry takes 3 bytes and the second needs 1 + 16, so 19 bytes leave the decimal
  // maximum one byte short.
  EXPECT_EQ(value_error([&] { QueryableColumnar::parse_index(index.substr(0, 19), m, QueryableColumnar()); }),
            "qcolumnar index: decimal zone map truncated");
  // An entry takes at least one byte, so 2 bytes cannot describe 3 blocks.
  EXPECT_EQ(value_error([&] { QueryableColumnar::parse_index(index.substr(0, 2), m, QueryableColumnar()); }),
            "qcolumnar index: block grid exceeds index size");
  QcolMeta huge = m;
  huge.nrg = uint64_t(1) << 40;  // would parse, but cannot match the index
  EXPECT_EQ(value_error([&] { QueryableColumnar::parse_index(index, huge, QueryableColumnar()); }),
            "qcolumnar index: block grid exceeds index size");
  // One length byte and 15 of the 16 bound bytes: the grid size check passes, so the zone map
  // check has to catch it.
  Bytes dec_short = hex({0x01}) + Bytes(15, '\0');
  QcolMeta one_dec = m;
  one_dec.ncols = 1;
  one_dec.coltypes = {T_DEC};
  EXPECT_EQ(value_error([&] { QueryableColumnar::parse_index(dec_short, one_dec, QueryableColumnar()); }),
            "qcolumnar index: decimal zone map truncated");
  // No row groups: an empty list.
  QcolMeta none = m;
  none.nrg = 0;
  EXPECT_TRUE(QueryableColumnar::parse_index("", none, QueryableColumnar()).empty());
}

// Each index entry takes a byte and its record far more: the records are
// held to the reading codec's table limit (what the container's streams may
// inflate to) and its decode limit before any is made.
TEST(QcolLayout, IndexRecordsHeldToTheCodecsLimits) {
  const uint64_t mib = uint64_t(1) << 20;
  // The division rounds down, so one more record always lands past 1 MiB, whatever the size of
  // BlockRecord.
  const uint64_t n = mib / sizeof(BlockRecord) + 1;  // records just past 1 MiB
  const uint64_t exact = n * sizeof(BlockRecord);
  struct Case {
    const char* what;
    uint64_t table_limit, decode_limit;
    std::string want;
  };
  // The limits are inclusive: a table of exactly the permitted size parses. When both limits are
  // equal, the decode limit's message is the one reported.
  const Case cases[] = {
      {"past the table limit", mib, UINT64_MAX,
       "QV5Error: streams inflate past 1 MB, more than 2000 bytes of container allow; set QV5_DECODE_LIMIT_MB "
       "above 4096 to decode it"},
      {"past the decode limit", UINT64_MAX, mib,
       "QV5Error: output exceeds the decode limit of 1 MB; raise QV5_DECODE_LIMIT_MB to allow it"},
      {"past a table limit that is the decode limit", mib, mib,
       "QV5Error: output exceeds the decode limit of 1 MB; raise QV5_DECODE_LIMIT_MB to allow it"},
      {"at both limits", exact, exact, "no error"},
  };
  for (const Case& c : cases) {
    QcolMeta m;
    m.ncols = 1;
    m.nrg = n;
    m.coltypes = {T_TEXT};
    QueryableColumnar limits;
    limits.table_limit = c.table_limit;
    limits.decode_limit = c.decode_limit;
    limits.container_bytes = 2000;
    // A zero byte is a complete entry here, a block length of 0, because a text column has no zone
    // map. The index therefore passes the grid size check and the limits decide the outcome.
    const Bytes index(n, '\0');  // n entries of empty blocks
    const std::string got = test::error_of([&] {
      if (QueryableColumnar::parse_index(index, m, limits).size() != n) throw Error("short grid");
    });
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(QcolLayout, ZoneMaps) {
  // The views point into `cells`, which is taken by value and so outlives the encode call.
  auto zone = [](int type, std::vector<std::string> cells) {
    std::vector<BytesView> v(cells.begin(), cells.end());
    Bytes out;
    detail::encode_zonemap(type, v, out);
    return out;
  };
  EXPECT_EQ(zone(T_INT, {"-5", "3", "0"}), hex({0x09, 0x06}));
  // 64 zigzags to 128, the smallest non-negative value that needs a second varint byte.
  EXPECT_EQ(zone(T_INT, {"64"}), hex({0x80, 0x01, 0x80, 0x01}));
  // A block without a canonical integer gets 0..0, the same bytes as a block of real zeros, so the
  // zone map alone cannot tell them apart. "007" below is not canonical either; counted, it would
  // make the maximum 0E.
  EXPECT_EQ(zone(T_INT, {"id"}), hex({0x00, 0x00}));
  EXPECT_EQ(zone(T_INT, {"x", "-0", "007"}), hex({0x00, 0x00}));
  EXPECT_EQ(zone(T_DEC, {"label"}), Bytes(16, '\0'));
  EXPECT_EQ(zone(T_TEXT, {"1", "2"}), "");
  // Long integers keep their exact value.
  EXPECT_EQ(zone(T_INT, {"123456789012345678901234567890123456789012", "-1"}),
            encode_signed_varint(-1) +
                encode_signed_varint(*BigInt::from_decimal("123456789012345678901234567890123456789012")));

  auto dec = [&](std::vector<std::string> cells) {
    Bytes z = zone(T_DEC, std::move(cells));
    double lo, hi;
    std::memcpy(&lo, z.data(), 8);
    std::memcpy(&hi, z.data() + 8, 8);
    return std::make_pair(lo, hi);
  };
  // "x" is skipped and the quoted 2.5 counts as a number. The later NaN changes nothing, because
  // comparisons with NaN are false, and 7 still raises the maximum.
  auto [lo, hi] = dec({"x", "\"2.5\"", "-1", "nan", "7"});
  EXPECT_EQ(lo, -1.0);
  EXPECT_EQ(hi, 7.0);
  std::tie(lo, hi) = dec({"nan", "1", "2"});  // a NaN first stays in both bounds
  EXPECT_TRUE(std::isnan(lo) && std::isnan(hi));
  std::tie(lo, hi) = dec({"-0.0", "0.0"});  // ties keep the first
  // -0.0 == 0.0 holds, so an equality check could not show which zero was kept; the sign bit does.
  EXPECT_TRUE(std::signbit(lo) && std::signbit(hi));
}

TEST(QcolBloom, HashingAndSizing) {
  // The second argument is the starting state, so hashing no bytes returns it unchanged.
  EXPECT_EQ(detail::fnv1a("", 14695981039346656037ull), 14695981039346656037ull);
  EXPECT_EQ(detail::fnv1a("abc", 14695981039346656037ull), 0xe71fa2190541574bull);
  EXPECT_EQ(detail::fnv1a("abc", 1099511628211ull) | 1, 0xac0ce808edeb368dull);
  // Position i is h1 + i * h2 in wrapping 64-bit arithmetic, reduced modulo 384 afterwards; h1 and
  // h2 are the two hashes above, the second with its low bit set. From 75 the step is 13 when the
  // sum wraps past 2^64 and 269 when it does not (101 to 370). Reducing before adding would select
  // other bits.
  EXPECT_EQ(detail::bloom_hashes("abc", 384),
            (std::vector<uint64_t>{75, 88, 101, 370, 383, 12, 281, 294}));
  EXPECT_EQ(detail::bloom_hashes("", 384)[0], 293u);
  EXPECT_THROW(detail::bloom_hashes("abc", 0), ValueError);

  // Twelve bits per value, rounded up to whole bytes, with a floor of 64: 5 gives 60 and so 64,
  // while 33 gives 396 and so 400.
  const std::vector<std::pair<uint64_t, uint64_t>> sizes = {
      {0, 64}, {5, 64}, {6, 72}, {32, 384}, {33, 400}, {34, 408}, {100, 1200}, {16384, 196608}};
  for (auto [n, m] : sizes) EXPECT_EQ(detail::bloom_m(n), m) << n;

  Bytes bits = detail::bloom_build({"abc"}, 384);
  ASSERT_EQ(bits.size(), 48u);
  Bytes want(48, '\0');
  // Bits are numbered from the low end of each byte: position 75 is byte 9, bit 3, hence 0x08.
  for (auto [byte, val] : std::vector<std::pair<int, int>>{
           {9, 0x08}, {11, 0x01}, {12, 0x20}, {46, 0x04}, {47, 0x80}, {1, 0x10}, {35, 0x02}, {36, 0x40}})
    want[byte] = static_cast<char>(want[byte] | val);
  EXPECT_EQ(bits, want);
  EXPECT_TRUE(detail::bloom_maybe(bits, 384, "abc"));
  EXPECT_FALSE(detail::bloom_maybe(bits, 384, "abd"));
  // Nine bytes cover bits 0 to 71 and the first position is 75. A filter too short for its
  // declared size raises an error instead of answering "absent", which would wrongly prune a
  // group.
  EXPECT_THROW(detail::bloom_maybe(bits.substr(0, 9), 384, "abc"), ValueError);
  EXPECT_THROW(detail::bloom_maybe(bits, 0, "abc"), ValueError);
}

TEST(QcolBloom, StreamSelectionOrderAndParsing) {
  auto distinct_col = [](int n, int distinct, const std::string& tag) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(tag + std::to_string(i % distinct));
    return v;
  };
  auto build = [](const std::vector<std::vector<std::string>>& cols, std::vector<int> types,
                  uint64_t nrg, uint64_t rg, uint64_t n) {
    std::vector<std::vector<BytesView>> views;
    for (auto& c : cols) views.emplace_back(c.begin(), c.end());
    return detail::build_bloom_stream(views, types, nrg, rg, n);
  };
  // 80 cells, 32 distinct: a filter of 384 bits. 81 cells: none. 31: never.
  Bytes s80 = build({distinct_col(80, 32, "v")}, {T_TEXT}, 1, 80, 80);
  ASSERT_FALSE(s80.empty());
  auto parsed = detail::parse_bloom_stream(s80);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_TRUE(parsed.front().second.m == 384 && parsed.front().second.bits.size() == 48);
  EXPECT_TRUE(build({distinct_col(81, 32, "v")}, {T_TEXT}, 1, 81, 81).empty());
  EXPECT_TRUE(build({distinct_col(31, 31, "v")}, {T_TEXT}, 1, 31, 31).empty());
  EXPECT_TRUE(build({distinct_col(80, 32, "v")}, {T_INT}, 1, 80, 80).empty());
  EXPECT_TRUE(build({distinct_col(80, 32, "v")}, {T_TEXT}, 0, 80, 80).empty());

  // Columns 1 and 3 over two groups: (0,1) (0,3) (1,1) (1,3).
  auto c = distinct_col(100, 100, "k");
  Bytes four = build({c, c, c, c}, {T_INT, T_TEXT, T_DEC, T_TEXT}, 2, 50, 100);
  ASSERT_EQ(four[0], 4);
  auto p4 = detail::parse_bloom_stream(four);
  std::vector<std::pair<u128, u128>> keys;
  for (auto& kv : p4) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::pair<u128, u128>>{{0, 1}, {0, 3}, {1, 1}, {1, 3}}));
  for (int i = 0; i < 100; ++i) {
    // Filters are keyed by row group, then column; with 50 rows per group, cell i belongs to group
    // i / 50. A stored value must always be reported as possible.
    auto& f = *p4.find({static_cast<u128>(i / 50), 1});
    EXPECT_TRUE(detail::bloom_maybe(f.bits, f.m, c[i]));
  }

  // Parsing: empty forms, truncation, later duplicates win.
  EXPECT_TRUE(detail::parse_bloom_stream("").empty());
  EXPECT_TRUE(detail::parse_bloom_stream(hex({0})).empty());
  // Drops the leading entry count, so the entry can be placed behind a different one.
  Bytes one = s80.substr(1);
  EXPECT_THROW(detail::parse_bloom_stream(hex({2}) + one), ValueError);
  // Removing 40 of the 48 filter bytes is not a parse error: the entry keeps the 8 that remain.
  auto cut = detail::parse_bloom_stream(s80.substr(0, s80.size() - 40));
  EXPECT_EQ(cut.front().second.bits.size(), 8u);
  // The added entry has group 0, column 0 and 64 bits, the same key as the first, so one filter of
  // 64 bits remains.
  Bytes dup = hex({2}) + one + hex({0, 0, 64}) + Bytes(8, '\x55');
  auto pd = detail::parse_bloom_stream(dup);
  ASSERT_EQ(pd.size(), 1u);
  EXPECT_EQ(pd.front().second.m, 64u);
}

}  // namespace
}  // namespace qv5
