// Coordinate and timestamp texts, element parsing and the canonical rebuild.
#include <gtest/gtest.h>

#include "codecs/osm_codec/osm_codec.hpp"
#include "core/errors.hpp"
#include "tests/support/errors.hpp"

namespace qv5 {
namespace {

// Tests the layer beneath the stream format, which turns OSM text into records and back.
// Coordinates become integers in steps of 1e-7 and timestamps become seconds since 1970;
// parse_block reads an element's lines into a record, and the build functions write a record out
// in one fixed layout. Parsing accepts more spellings than the layout can express, so a successful
// parse does not mean that the same text comes back.
TEST(OsmTextForms, QuantRoundsTheProductHalfToEven) {
  // Ties show the rounding: 0.00000025 scales to 2.5 and gives 2, while 0.00000035 scales to 3.5
  // and gives 4. Blanks around the number, a plus sign and an exponent are accepted.
  const std::pair<const char*, int64_t> cases[] = {
      {"0.0000123", 123},     {"-0.0000001", -1},         {"180", 1800000000},
      {"-12.5", -125000000},  {"0.00000025", 2},          {"0.00000035", 4},
      {"-0.00000025", -2},    {"0.00000005", 0},          {"1.00000005", 10000000},
      {"1.23456789", 12345679}, {"0.0", 0},               {"-0", 0},
      {" +1.50 ", 15000000},  {"1e2", 1000000000},
  };
  for (const auto& [text, q] : cases) EXPECT_EQ(quant(text), q) << text;
  for (const char* bad : {"", "abc", "1,5", "nan", "0x10"})
    EXPECT_THROW(quant(bad), ValueError) << bad;
  // Infinity is a valid number that has no integer form, so it overflows, while "nan" above is a
  // value error.
  EXPECT_THROW(quant("inf"), OverflowError);
  EXPECT_THROW(quant("1e300"), OverflowError);  // outside int64 after scaling
}

TEST(OsmTextForms, FmtCoordStripsTrailingZeros) {
  // The sign has to survive an integer part of 0, as in -5, which gives -0.0000005. 123456789
  // splits into 12 and 3456789, and a fraction of zero loses its point as well.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},          {1, "0.0000001"},     {-1, "-0.0000001"}, {-5, "-0.0000005"},
      {123, "0.0000123"}, {10000000, "1"},     {-1800000000, "-180"},
      {-125000000, "-12.5"}, {123456789, "12.3456789"},
  };
  for (const auto& [q, text] : cases) EXPECT_EQ(fmt_coord(q), text) << q;
}

// Parsing and formatting are not mirror images: parsing takes one-digit fields, while formatting
// pads the month, day and time to two digits and leaves the year unpadded.
TEST(OsmTextForms, TimestampsBothWays) {
  EXPECT_EQ(parse_ts("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_ts("1969-12-31T23:59:59Z"), -1);
  EXPECT_EQ(parse_ts("1970-01-02T00:00:00Z"), 86400);
  // 2000 is a leap year because it is divisible by 400; 1900, in the list of bad dates below, is
  // not.
  EXPECT_EQ(parse_ts("2000-02-29T00:00:00Z"), 951782400);
  EXPECT_EQ(parse_ts("2020-1-5T1:2:3Z"), parse_ts("2020-01-05T01:02:03Z"));
  // Each text breaks one rule: a day the month lacks, hour 24, second 60, a missing or trailing
  // character, a wrong separator, or a year outside four digits.
  for (const char* bad : {"1900-02-29T00:00:00Z", "2021-02-29T00:00:00Z", "2020-01-01T24:00:00Z",
                          "2020-01-01T00:00:60Z", "2020-01-01T00:00:00", "2020-01-01T00:00:00Z ",
                          "2020-01-01 00:00:00Z", "0000-01-01T00:00:00Z", "12020-01-01T00:00:00Z",
                          "-2020-01-01T00:00:00Z", "2020-13-01T00:00:00Z", ""})
    EXPECT_THROW(parse_ts(bad), ValueError) << bad;

  EXPECT_EQ(fmt_ts(0), "1970-01-01T00:00:00Z");
  // Negative seconds round down to the day: -1 is day -1 plus 86399 seconds, not a negative time
  // on day 0.
  EXPECT_EQ(fmt_ts(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(fmt_ts(-86400), "1969-12-31T00:00:00Z");
  EXPECT_EQ(fmt_ts(86399), "1970-01-01T23:59:59Z");
  const int64_t first_1000 = parse_ts("1000-01-01T00:00:00Z");
  const int64_t last_9999 = parse_ts("9999-12-31T23:59:59Z");
  EXPECT_EQ(fmt_ts(first_1000), "1000-01-01T00:00:00Z");
  EXPECT_EQ(fmt_ts(last_9999), "9999-12-31T23:59:59Z");
  // Years below 1000 are not padded, so such timestamps never rebuild.
  EXPECT_EQ(fmt_ts(first_1000 - 1), "999-12-31T23:59:59Z");
  // This is the first second of year 1, the lowest value that can be formatted; one second less is
  // refused.
  EXPECT_EQ(fmt_ts(-62135596800), "1-01-01T00:00:00Z");
  EXPECT_THROW(fmt_ts(-62135596801), ValueError);
  EXPECT_THROW(fmt_ts(last_9999 + 1), ValueError);
  // The extreme value must be refused by the range check and not overflow in the date arithmetic.
  EXPECT_THROW(fmt_ts(INT64_MIN), ValueError);
}

std::vector<BytesView> views(const std::vector<std::string>& lines) {
  // The views point into the caller's strings. When a braced list is passed, those strings last
  // only until the end of the full expression, so the views must not be kept beyond it.
  return std::vector<BytesView>(lines.begin(), lines.end());
}

// Child lines must match their fixed layout exactly, including four spaces of indent, and must
// suit the element kind. The head line is read more loosely.
TEST(OsmParse, EdgeCases) {
  struct Case {
    std::vector<std::string> lines;
    bool refused;
  };
  const Case cases[] = {
      {{"\t<node id=\"1\">", "   <tag k=\"a\" v=\"b\"/>", "</node>"}, true},   // 3-space tag
      {{"<node id=\"1\">", "\t<tag k=\"a\" v=\"b\"/>", "</node>"}, true},      // tab tag
      {{"<node id=\"1\">", "    <tag v=\"b\" k=\"a\"/>", "</node>"}, true},   // swapped
      {{"<node id=\"1\">", "    <tag k=\"a\" v=\"b\" />", "</node>"}, true},  // blank before />
      {{"<node id=\"1\">", "    <tag k=\"a\" v=\"b\"/>\r", "</node>"}, true}, // CR
      {{"<node id=\"1\">", "    <nd ref=\"1\"/>", "</node>"}, true},          // node with nd
      {{"<way id=\"1\">", "    <member type=\"node\" ref=\"1\" role=\"\"/>", "</way>"}, true},
      {{"<relation id=\"1\">", "    <nd ref=\"1\"/>", "</relation>"}, true},
      {{"<relation>", "    <member type=\"Node\" ref=\"1\" role=\"\"/>", "</relation>"}, true},
      {{"<way>", "    <nd ref=\"-1\"/>", "</way>"}, true},
      {{"<way>", "    <nd ref=\"\"/>", "</way>"}, true},
      {{"<way>", "    <nd ref=\"99999999999999999999\"/>", "</way>"}, true},  // beyond int64
      {{"<osm version=\"0.6\">"}, true},
      {{"<!-- <node> -->"}, true},
      {{""}, true},
      {{"<nodeX id=\"1\"/>"}, false},  // a longer name counts as its prefix
      {{"<way id=\"1\">", "    <nd ref=\"1\"/>"}, false},  // last line never examined
  };
  for (const auto& c : cases) {
    auto r = LosslessOSM::parse_block(views(c.lines));
    // A refusal is an empty result, not an exception, so the caller can tell a line that is no
    // element from a failure.
    EXPECT_EQ(!r.has_value(), c.refused) << c.lines[0] << " / " << c.lines.size();
  }
  // An empty list has no head line to read, so it throws instead of returning an empty result.
  EXPECT_THROW(LosslessOSM::parse_block({}), IndexError);
}

// An attribute that is present but empty stays apart from one that is absent: version is "", while
// the timestamp has no value.
TEST(OsmParse, HeadAttributesAndChildren) {
  auto r = LosslessOSM::parse_block(views(
      {"\xC2\xA0 <node id=\"1\" osm:id=\"2\" version=\"\" lat='3' LON=\"4\" x = \"5\">",
       "    <tag k=\"\" v=\"&amp; 'a' <b> =\"/>", "    <tag k=\"k\" v=\"1\"/>",
       "    <tag k=\"k\" v=\"2\"/>", "anything at all"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->op, OP_NODE);
  EXPECT_EQ(r->rec.id, "2");  // the later occurrence wins
  EXPECT_EQ(r->rec.version, "");
  EXPECT_FALSE(r->rec.ts);
  // Single quotes do not form an attribute for the parser, and names are case-sensitive, so
  // lat='3' and LON are both passed over.
  EXPECT_FALSE(r->rec.lat);
  EXPECT_FALSE(r->rec.lon);
  // Three tags come back: a repeated key is kept twice and in order, and the last line is skipped
  // whatever it says.
  ASSERT_EQ(r->rec.tags.size(), 3u);
  // Entities such as &amp; stay as written, which lets the value be written back unchanged.
  EXPECT_EQ(r->rec.tags[0], OsmTag("", "&amp; 'a' <b> ="));
  EXPECT_EQ(r->rec.tags[2], OsmTag("k", "2"));

  auto w = LosslessOSM::parse_block(views({"  <way id=\"9\" lat=\"1\">", "    <tag k=\"a\" v=\"b\"/>",
                                           "    <nd ref=\"007\"/>", "  </way>"}));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->op, OP_WAY);
  // The number 7 no longer shows its leading zeros, so this way parses but would be rebuilt with
  // different text.
  EXPECT_EQ(w->rec.nds, std::vector<int64_t>{7});
  // Coordinates are taken from nodes only; a lat attribute on a way is dropped.
  EXPECT_FALSE(w->rec.lat);
  auto rel = LosslessOSM::parse_block(
      views({"<relation id=\"1\">", "    <member type=\"relation\" ref=\"3\" role=\"\"/>", "</relation>"}));
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->rec.members.size(), 1u);
  EXPECT_EQ(rel->rec.members[0].type, "relation");
  EXPECT_EQ(rel->rec.members[0].ref, 3);
  EXPECT_EQ(rel->rec.members[0].role, "");
}

// Without children an element is one self-closed line; any child turns it into an open line, the
// children and a close line.
TEST(OsmRebuild, LayoutOfTheThreeKinds) {
  OsmRecord node{"1", "2", "T", "1.5", std::nullopt, {}, {}, {}};
  // A missing coordinate is printed as "None". A node that lacks lon therefore does not match its
  // own rebuilt text.
  EXPECT_EQ(LosslessOSM::build_node(node),
            std::vector<std::string>{
                "  <node id=\"1\" version=\"2\" timestamp=\"T\" lat=\"1.5\" lon=\"None\"/>"});
  node.tags = {{"a", ""}, {"", "é"}};
  EXPECT_EQ(LosslessOSM::build_node(node),
            (std::vector<std::string>{
                "  <node id=\"1\" version=\"2\" timestamp=\"T\" lat=\"1.5\" lon=\"None\">",
                "    <tag k=\"a\" v=\"\"/>", "    <tag k=\"\" v=\"é\"/>", "  </node>"}));

  OsmRecord way{"3", "1", "T", std::nullopt, std::nullopt, {}, {}, {}};
  EXPECT_EQ(LosslessOSM::build_way(way),
            std::vector<std::string>{"  <way id=\"3\" version=\"1\" timestamp=\"T\"/>"});
  way.nds = {0, -4};
  // References are written as given, negative ones included, although the parser refuses a
  // negative nd reference.
  EXPECT_EQ(LosslessOSM::build_way(way),
            (std::vector<std::string>{"  <way id=\"3\" version=\"1\" timestamp=\"T\">",
                                      "    <nd ref=\"0\"/>", "    <nd ref=\"-4\"/>", "  </way>"}));
  way.nds.clear();
  way.tags = {{"k", "v"}};
  // One tag alone is enough for the open form: head, tag and close line.
  EXPECT_EQ(LosslessOSM::build_way(way).size(), 3u);

  OsmRecord rel{"4", "1", "T", std::nullopt, std::nullopt, {}, {}, {{"type", "route"}}};
  rel.members = {{"way", 7, ""}};
  // Members come before tags in the output, so source text with the two mixed would not be
  // reproduced.
  EXPECT_EQ(LosslessOSM::build_rel(rel),
            (std::vector<std::string>{"  <relation id=\"4\" version=\"1\" timestamp=\"T\">",
                                      "    <member type=\"way\" ref=\"7\" role=\"\"/>",
                                      "    <tag k=\"type\" v=\"route\"/>", "  </relation>"}));
  EXPECT_EQ(LosslessOSM::reconstruct(OP_REL, rel), LosslessOSM::build_rel(rel));
  // The verbatim code and unknown codes have no layout and give an empty result. The decoder
  // differs here, since it reads an unknown opcode as a relation.
  EXPECT_FALSE(LosslessOSM::reconstruct(OP_VERBATIM, rel));
  EXPECT_FALSE(LosslessOSM::reconstruct(4, rel));
}

}  // namespace
}  // namespace qv5
