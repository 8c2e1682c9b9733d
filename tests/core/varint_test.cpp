/*
 * Pins the byte form of variable-length integers and of string lists, and the exceptions raised
 * for malformed input. Literal byte tables are checked in both directions, so a writer and a
 * reader that drift together still fail. The decode functions take a buffer and a start index and
 * return the value with the index just behind it, which lets reads be chained; ByteCursor keeps
 * that index itself. A vocab builds on the same integers: its item count is a varint. The tests
 * share no state.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "core/varint.hpp"
#include "tests/support/bytes.hpp"

namespace qv5 {
namespace {

using test::hex;

// Seven bits go into each byte, lowest group first, and the high bit marks that more follow. 300
// is 2 * 128 + 44, so it becomes 44 | 0x80 = 0xAC, then 0x02.
TEST(Varint, WriterTable) {
  const u128 two64 = u128(1) << 64;
  struct Case {
    u128 v;
    Bytes bytes;
  } cases[] = {
      {0, hex({0x00})},
      {1, hex({0x01})},
      {127, hex({0x7F})},
      {128, hex({0x80, 0x01})},
      {300, hex({0xAC, 0x02})},
      {1 << 14, hex({0x80, 0x80, 0x01})},
      {u128(1) << 63, hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {two64 - 1, hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (auto& c : cases) {
    EXPECT_EQ(encode_varint(c.v), c.bytes) << bytes_repr(c.bytes);
    auto d = decode_varint(c.bytes, 0);
    EXPECT_TRUE(d.value == c.v);
    // The reader must consume the whole encoding, not just arrive at the right value.
    EXPECT_EQ(d.pos, c.bytes.size());
  }
}

TEST(Varint, NegativeIsValueError) {
  EXPECT_THROW(encode_varint(-1), ValueError);
  EXPECT_THROW(encode_varint(INT64_MIN), ValueError);
  EXPECT_THROW(encode_varint(BigInt(-5)), ValueError);
}

// Signs are folded into the low bit: n >= 0 is stored as 2n and n < 0 as -2n - 1. So -64 becomes
// 127 and fits in one byte, while 64 becomes 128 and needs two.
TEST(Varint, SignedTable) {
  struct Case {
    int64_t n;
    Bytes bytes;
  } cases[] = {
      {0, hex({0x00})},  {-1, hex({0x01})},       {1, hex({0x02})},
      {63, hex({0x7E})}, {-64, hex({0x7F})},      {64, hex({0x80, 0x01})},
      {INT64_MIN, hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {INT64_MAX, hex({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (auto& c : cases) {
    EXPECT_EQ(encode_signed_varint(c.n), c.bytes) << c.n;
    auto d = decode_signed_varint(c.bytes, 0);
    EXPECT_TRUE(d.value == c.n) << c.n;
    EXPECT_EQ(d.pos, c.bytes.size());
  }
}

TEST(Varint, ReaderEdges) {
  // Padded forms are accepted: 80 00 is zero spread over two bytes, and both are consumed.
  EXPECT_EQ(decode_varint(hex({0x80, 0x00}), 0).pos, 2u);
  EXPECT_TRUE(decode_varint(hex({0x80, 0x80, 0x00}), 0).value == 0);
  // A tenth byte above 0x01 carries bits past 63 and is accepted.
  Bytes nine80 = hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F});
  EXPECT_TRUE(decode_varint(nine80, 0).value == (u128(0x7F) << 63));
  // 70-bit values round-trip through the writer and the signed reader.
  u128 max70 = (u128(1) << 70) - 1;
  EXPECT_TRUE(decode_varint(encode_varint(max70), 0).value == max70);
  // All 70 bits are set, giving the odd number 2^70 - 1, which unfolds to -2^69.
  Bytes neg69 = hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_TRUE(decode_signed_varint(neg69, 0).value == -(i128(1) << 69));
  // Reading inside a buffer returns the index just behind the varint.
  Bytes two = hex({0x05, 0xAC, 0x02, 0x07});
  auto d = decode_varint(two, 1);
  EXPECT_TRUE(d.value == 300);
  EXPECT_EQ(d.pos, 3u);
  // AB 02 is 43 + 2 * 128 = 299, which is odd and so means -150. The next read starts at the
  // returned position, where 04 means 2.
  auto s1 = decode_signed_varint(hex({0xAB, 0x02, 0x04}), 0);
  EXPECT_TRUE(s1.value == -150);
  EXPECT_TRUE(decode_signed_varint(hex({0xAB, 0x02, 0x04}), s1.pos).value == 2);
}

// Ten bytes is the limit. Nine bytes that all announce more are truncated, but a tenth that still
// does is too long, even when the buffer ends there. Starting at the end of the buffer also counts
// as truncated.
TEST(Varint, ReaderErrors) {
  struct Case {
    Bytes buf;
    size_t pos;
    const char* msg;
  } cases[] = {
      {"", 0, "truncated varint"},
      {hex({0x01}), 1, "truncated varint"},
      {hex({0x80}), 0, "truncated varint"},
      {Bytes(9, '\xFF'), 0, "truncated varint"},
      {Bytes(10, '\xFF'), 0, "varint too long"},
      {Bytes(10, '\xFF') + "\x01", 0, "varint too long"},
      {Bytes(10, '\x80') + "\x01", 0, "varint too long"},
  };
  for (auto& c : cases) {
    // Handlers are tried in order, so QV5Error comes first to be reported even if it is also a
    // ValueError.
    try {
      decode_varint(c.buf, c.pos);
      ADD_FAILURE() << bytes_repr(c.buf);
    } catch (const QV5Error&) {
      ADD_FAILURE() << "must be a plain value error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.msg) << bytes_repr(c.buf);
    }
    EXPECT_THROW(decode_signed_varint(c.buf, c.pos), ValueError);
  }
}

// The layout is a varint count, then each item followed by a NUL; an empty item is a lone 00.
// Bytes behind the last counted item are ignored and not checked as UTF-8.
TEST(Vocab, RoundTripsAndBytes) {
  EXPECT_EQ(encode_vocab(std::vector<std::string>{}), hex({0x00}));
  EXPECT_TRUE(decode_vocab(hex({0x00})).empty());
  EXPECT_TRUE(decode_vocab(hex({0x00, 0x41, 0x42})).empty());
  std::vector<std::string> three = {"a", "", "bc"};
  EXPECT_EQ(encode_vocab(three), hex({0x03, 0x61, 0x00, 0x00, 0x62, 0x63, 0x00}));
  EXPECT_EQ(decode_vocab(encode_vocab(three)), three);
  // Integers are stored as decimal text. The length 7 is explicit because of the NULs, and the
  // literal is split so that \0 and 12 do not merge into one octal escape.
  EXPECT_EQ(encode_vocab(std::vector<int64_t>{-5, 12}), Bytes("\x02-5\0" "12\0", 7));
  EXPECT_EQ(decode_vocab(hex({0x01, 0x61, 0x00, 0xFF, 0xFF})), std::vector<std::string>{"a"});
  EXPECT_EQ(decode_vocab(hex({0x02, 0x00, 0x61, 0x00})), (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(decode_vocab(hex({0x01, 0xC3, 0xA9, 0x00})), std::vector<std::string>{"\xC3\xA9"});
}

TEST(Vocab, Errors) {
  // The count claims 2^60 items with three bytes left. A reader that reserved room for them first
  // would fail with a different exception.
  Bytes huge = encode_varint(u128(1) << 60) + Bytes(3, '\0');
  Bytes cases[] = {hex({0x02, 0x61, 0x00}), hex({0x01, 0x61}), hex({0x01, 0xC3, 0x00}),
                   hex({0x01, 0xED, 0xA0, 0x80, 0x00}), huge, ""};
  for (auto& c : cases) EXPECT_THROW(decode_vocab(c), ValueError) << bytes_repr(c);
  // The loop above already proves that the empty buffer throws; this checks that the message of
  // the count's varint is passed on.
  try {
    decode_vocab("");
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "truncated varint");
  }
  // The writer refuses what the reader would refuse, and writes nothing.
  struct Bad {
    std::vector<std::string> items;
    bool unicode;  // a UnicodeDecodeError, else a plain ValueError
  } bad[] = {
      {{"a", std::string("b\0c", 3)}, false},
      {{std::string(1, '\0')}, false},
      {{"ok", "caf\xE9"}, true},            // latin-1, not UTF-8
      {{"\xC3"}, true},                      // cut short
      {{"\xED\xA0\x80"}, true},              // a surrogate
      {{"\xF4\x90\x80\x80"}, true},          // above U+10FFFF
  };
  for (const auto& b : bad) {
    // In each row the offending item is the last one.
    SCOPED_TRACE(bytes_repr(b.items.back()));
    try {
      encode_vocab(b.items);
      ADD_FAILURE() << "accepted";
    } catch (const UnicodeDecodeError&) {
      EXPECT_TRUE(b.unicode);
    } catch (const ValueError& e) {
      EXPECT_FALSE(b.unicode) << e.what();
    }
  }
}

// The varint takes two bytes and take(2) the other two, so both later reads start at the end.
TEST(ByteCursor, BoundsChecked) {
  Bytes buf = hex({0xAC, 0x02, 0x41, 0x42});
  ByteCursor c(buf);
  EXPECT_TRUE(c.varint() == 300);
  EXPECT_EQ(c.take(2), "AB");
  EXPECT_TRUE(c.at_end());
  EXPECT_THROW(c.byte(), IndexError);
  EXPECT_THROW(c.take(1), IndexError);
}

TEST(ByteCursor, ClippedRangesStopAtTheEnd) {
  const Bytes buf = "abcdef";
  ByteCursor c(buf);
  EXPECT_EQ(c.take_clipped(2), "ab");
  EXPECT_EQ(c.pos(), 2u);
  EXPECT_EQ(c.take_clipped(0), "");
  EXPECT_EQ(c.take_clipped(10), "cdef");  // short, no error
  EXPECT_EQ(c.pos(), buf.size());
  // The cursor already stands at the end, so even this length yields nothing and leaves the
  // position alone.
  EXPECT_EQ(c.take_clipped(u128(1) << 100), "");  // a length past 64 bits
  EXPECT_EQ(c.pos(), buf.size());
  EXPECT_THROW(c.byte(), IndexError);  // single reads still raise
}

}  // namespace
}  // namespace qv5
