/*
 * Checks the byte encoding of single field values and of whole records, and the ranking of a
 * vocabulary. Records are written one after another, with their fields in the order of the specs.
 * Delta fields also read and update a DeltaState, so their bytes depend on what was encoded before
 * with the same state.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/value.hpp"
#include "tests/support/bytes.hpp"

namespace qv5 {
namespace {

using test::hx;

// A varint holds seven bits per byte, lowest first, with the high bit set while more follow: 300
// is 2 * 128 + 44, giving AC 02. Fixed integers take four bytes, low byte first. Raw bytes get a
// closing 00 even when they contain one.
TEST(Fields, OneValuePerType) {
  struct Case {
    FieldValue v;
    std::string_view type;
    Bytes bytes;
  } cases[] = {
      {5, ENUM, hx("05")},
      {0, VOCAB_ID, hx("00")},
      {300, VARINT, hx("AC 02")},
      {BigInt::from_u128(u128(1) << 64), VARINT, hx("80 80 80 80 80 80 80 80 80 02")},
      {1, FIXED_INT, hx("01 00 00 00")},
      {4294967295LL, FIXED_INT, hx("FF FF FF FF")},
      {"ab", RAW_BYTES, hx("61 62 00")},
      {"", RAW_BYTES, hx("00")},
      {std::string("\xC3\xA9\x00x", 4), RAW_BYTES, Bytes("\xC3\xA9\x00x\x00", 5)},  // no 0x00 search
  };
  for (auto& c : cases) EXPECT_EQ(encode_field(c.v, c.type), c.bytes) << c.type << " " << bytes_repr(c.bytes);
}

TEST(Fields, DeltaChains) {
  // One chain per delta type, shared by every field of that type.
  DeltaState s;
  Bytes got;
  // The chain starts from 0, so the deltas are 100, 5 and -2. Zigzag maps them to 200, 10 and 3,
  // which keeps small negative steps short, and these are written as varints.
  for (int v : {100, 105, 103}) got += encode_field(v, DELTA_INT, &s);
  EXPECT_EQ(got, hx("C8 01 0A 03"));
  EXPECT_TRUE(*s.find("_delta_key") == 103);
  EXPECT_FALSE(s.contains("_ts_key"));

  std::vector<FieldSpec> two = {{"a", "DELTA_INT"}, {"b", "DELTA_INT"}};
  std::vector<Record> recs = {{{"a", 10}, {"b", 12}}, {{"a", 11}, {"b", 15}}};
  // The shared chain runs 10, 12, 11, 15 across both fields and records, so the deltas are 10, 2,
  // -1 and 4. Reordering the specs would change the bytes.
  EXPECT_EQ(encode_records(recs, two), hx("14 04 01 08"));

  // DELTA_INT and TIMESTAMP_DELTA keep separate chains; a state map carries
  // both into the next call.
  std::vector<FieldSpec> mixed = {{"d", "DELTA_INT"}, {"t", "TIMESTAMP_DELTA"}};
  DeltaState st;
  EXPECT_EQ(encode_records({{{"d", 10}, {"t", 1000}}, {{"d", 12}, {"t", 1003}}}, mixed, &st),
            hx("14 D0 0F 04 06"));
  // Continues from 12 and 1003, left by the call before: the deltas are -1 and 0.
  EXPECT_EQ(encode_records({{{"d", 11}, {"t", 1003}}}, mixed, &st), hx("01 00"));
  EXPECT_TRUE(*st.find("_delta_key") == 11);
  EXPECT_TRUE(*st.find("_ts_key") == 1003);
}

TEST(Fields, AbsentFieldsReadAsZero) {
  std::vector<FieldSpec> specs = {{"e", "ENUM"}, {"f", "FIXED_INT"}, {"d", "DELTA_INT"}};
  DeltaState s;
  s.set("_delta_key", 5);
  // The absent delta field still moves its chain: from 5 to 0 is -5, zigzag 9. The five zero bytes
  // before it are the one-byte enum and the four-byte integer.
  EXPECT_EQ(encode_records({Record{}}, specs, &s), hx("00 00 00 00 00 09"));
  EXPECT_TRUE(*s.find("_delta_key") == 0);
  // Fields that no spec names are not written.
  EXPECT_EQ(encode_records({{{"x", 7}, {"e", 3}}}, {{"e", "ENUM"}}), hx("03"));
  // The zero standing in for an absent field is a number, which raw bytes do not accept.
  EXPECT_THROW(encode_records({Record{}}, {{"r", "RAW_BYTES"}}), TypeError);
}

TEST(Fields, EmptyInputsGiveEmptyStreams) {
  EXPECT_EQ(encode_records({}, {{"a", "VARINT"}}), "");
  EXPECT_EQ(encode_records({{{"a", 1}}}, {}), "");
  // The type is only looked at when a value is encoded.
  EXPECT_EQ(encode_records({}, {{"a", "enum"}}), "");
}

TEST(Fields, Errors) {
  auto unknown = [] { encode_field(1, "enum"); };
  try {
    unknown();
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown field type: enum");
  }
  DeltaState s;
  // The state is passed so that the null value, not a missing state, is what the delta types
  // refuse.
  for (std::string_view t : {ENUM, VOCAB_ID, VARINT, FIXED_INT, DELTA_INT, TIMESTAMP_DELTA, RAW_BYTES})
    EXPECT_THROW(encode_field(nullptr, t, &s), TypeError) << t;
  EXPECT_THROW(encode_field("7", VARINT), TypeError);
  EXPECT_THROW(encode_field(7, RAW_BYTES), TypeError);
  EXPECT_THROW(encode_field(-1, ENUM), ValueError);
  EXPECT_THROW(encode_field(-1, FIXED_INT), StructError);
  EXPECT_THROW(encode_field(4294967296LL, FIXED_INT), StructError);
  EXPECT_THROW(encode_field(1, DELTA_INT), TypeError);  // no state map

  // A failure keeps the chain updates made before it.
  DeltaState kept;
  // The first record moves the chain to 10 before the null in the second throws. A caller reusing
  // the state after a failure therefore starts from 10, not from where the call began.
  EXPECT_THROW(encode_records({{{"a", 10}}, {{"a", nullptr}}}, {{"a", "DELTA_INT"}}, &kept), TypeError);
  EXPECT_TRUE(*kept.find("_delta_key") == 10);
}

// Items are ranked by falling count, and those seen fewer than min_count times are dropped: with
// 2, b (three) and a (two) stay and c (one) goes.
TEST(Fields, BuildVocab) {
  using V = std::vector<std::string>;
  struct Case {
    V items;
    size_t min_count;
    V ranked;
  } cases[] = {
      {{"b", "a", "b", "c", "a", "b"}, 1, {"b", "a", "c"}},
      {{"b", "a", "b", "c", "a", "b"}, 2, {"b", "a"}},
      {{"x", "y", "y", "x"}, 1, {"x", "y"}},  // ties keep first-seen order
      {{"q", "p", "r"}, 1, {"q", "p", "r"}},
      {{}, 1, {}},
      {{"a", "a"}, 3, {}},
  };
  for (auto& c : cases) {
    auto built = build_vocab(c.items, c.min_count);
    EXPECT_EQ(built.list, c.ranked);
    // Equal sizes rule out extra keys in the map, which the lookups below would not notice. Each
    // item must map to its index in the ranked list.
    ASSERT_EQ(built.map.size(), c.ranked.size());
    for (size_t i = 0; i < c.ranked.size(); ++i) EXPECT_EQ(built.map.at(c.ranked[i]), i);
  }
}

}  // namespace
}  // namespace qv5
