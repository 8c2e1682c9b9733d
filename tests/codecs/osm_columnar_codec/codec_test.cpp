// The columnar OSM codec: its 31 streams, the tag columns, the decoder and
// damaged streams.
#include <gtest/gtest.h>

#include "codecs/osm_columnar_codec/osm_columnar_codec.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "tests/codecs/osm_codec/osm_test_util.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/streams.hpp"

namespace qv5 {
namespace {

using test::error_of;
using test::hx;

// Pairs what one encode returned with the text its streams decode to. A test feeds text to
// columnar_round_trip, checks single columns in enc.streams and then compares decoded with the
// input. When a line limit cuts the input, enc.original is the text to compare with, since it
// holds just the encoded scope. The struct of the same name in osmtest belongs to LosslessOSM and
// stays apart because it sits in its own namespace.
struct RoundTrip {
  EncodeResult enc;
  Bytes decoded;
};

// The encoder reads from a path, so the text first goes to a temporary file that must outlive the
// encode call. Decoding uses a new ColumnarOSM, so it can draw on nothing but the streams; bases
// or vocabularies left over in the encoder cannot hide a missing one.
RoundTrip columnar_round_trip(BytesView text, std::optional<int64_t> max_lines = std::nullopt) {
  TempFile f = osmtest::temp_with(text);
  ColumnarOSM enc;
  RoundTrip r{enc.encode(f.path(), max_lines), {}};
  r.decoded = ColumnarOSM().decode(r.enc.streams);
  return r;
}

// Builds one node line without its line feed. The id is printed by to_string and is therefore
// canonical, while lat and lon are pasted as given, which lets a caller pass spellings such as
// 6.10 or 1.5e1 that numbers alone could not restore. Passing another `rest` changes the tag's
// ending or adds child lines.
std::string node(int64_t id, const std::string& lat, const std::string& lon, const std::string& rest = "/>") {
  return "  <node id=\"" + std::to_string(id) + "\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"" +
         lat + "\" lon=\"" + lon + "\"" + rest;
}

TEST(ColumnarOsmEncode, WorkedExample) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "  <node id=\"10\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"49.5\" lon=\"6.25\"/>\n"
      "  <node id=\"12\" version=\"3\" timestamp=\"2020-01-01T00:01:00Z\" lat=\"49.5000001\" lon=\"6.2\"/>\n"
      "  <node id=\"013\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"1\" lon=\"2\"/>\n";
  auto r = columnar_round_trip(text);
  ASSERT_EQ(r.enc.streams.size(), 31u);
  size_t i = 0;
  for (const auto& [name, data] : r.enc.streams) EXPECT_EQ(name, osm_columnar::STREAM_NAMES[i++]);
  // Signed columns hold zigzag varints of the difference from the previous node, starting from 0.
  // Ids 10 and 12 give 20 and 4, hence 14 04. Coordinates count steps of 0.0000001 degrees: lon
  // 6.25 to 6.2 is -500000, zigzag 999999, hence bf 84 3d. Versions are stored plainly. The id 013
  // would come back as 13, so that line stays verbatim and adds nothing to the node columns.
  const std::pair<const char*, const char*> expected[] = {
      {"meta", "01"},           {"opcodes", "00 01 01 00"}, {"tag_keys", "00"},
      {"roles", "00"},          {"n_id", "14 04"},          {"n_ver", "01 03"},
      {"n_ts", "80 84 df e0 0b 78"}, {"n_lat", "80 e7 88 d8 03 02"},
      {"n_lon", "c0 b2 cd 3b bf 84 3d"}, {"n_tagcnt", "00 00"}, {"n_tagkey", ""}, {"w_id", ""},
      {"r_tagval", ""},
  };
  for (const auto& [name, bytes] : expected) EXPECT_EQ(r.enc.streams.at(name), hx(bytes)) << name;
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const std::string last = "  <node id=\"013\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"1\" lon=\"2\"/>";
  // Each verbatim block is its byte length followed by its text. One length byte is enough here
  // because both lines are shorter than 128 bytes.
  EXPECT_EQ(r.enc.streams.at("verbatim"),
            Bytes(1, char(decl.size())) + decl + Bytes(1, char(last.size())) + last);
  EXPECT_EQ(stats_repr(r.enc.stats), "{'verbatim': 2, 'nodes': 2}");
  EXPECT_EQ(r.enc.original, text);
  EXPECT_EQ(r.decoded, text);
}

TEST(ColumnarOsmEncode, DeltaColumnsAndVocabularies) {
  auto r = columnar_round_trip(
      "  <way id=\"1\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\">\n"
      "    <nd ref=\"5\"/>\n    <nd ref=\"6\"/>\n    <tag k=\"b\" v=\"1\"/>\n  </way>\n"
      "<!-- between -->\n"
      "  <way id=\"2\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\">\n"
      "    <nd ref=\"7\"/>\n    <nd ref=\"8\"/>\n    <tag k=\"a\" v=\"2\"/>\n  </way>\n"
      "  <relation id=\"1\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\">\n"
      "    <member type=\"way\" ref=\"100\" role=\"inner\"/>\n"
      "    <member type=\"node\" ref=\"90\" role=\"outer\"/>\n"
      "    <member type=\"relation\" ref=\"90\" role=\"outer\"/>\n"
      "    <tag k=\"c\" v=\"\"/>\n    <tag k=\"c\" v=\"Café\"/>\n"
      "  </relation>\n");
  // The base for node references runs on from one way to the next, even over the comment between
  // them: 5 is stored as 0a, then 6, 7 and 8 are each +1, stored as 02.
  EXPECT_EQ(r.enc.streams.at("w_ndref"), hx("0a 02 02 02"));
  EXPECT_EQ(r.enc.streams.at("w_ndcnt"), hx("02 02"));
  // Members share one reference base whatever their type: 100 gives c8 01, 90 is -10 and gives 13,
  // and the second 90 gives 00 although it names a relation rather than a node.
  EXPECT_EQ(r.enc.streams.at("r_memref"), hx("c8 01 13 00"));
  EXPECT_EQ(r.enc.streams.at("r_memtype"), hx("01 00 02"));
  // "c" twice comes first; "b" and "a" tie and keep their first-seen order.
  EXPECT_EQ(decode_vocab(r.enc.streams.at("tag_keys")), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(decode_vocab(r.enc.streams.at("roles")), (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(r.enc.streams.at("r_memrole"), hx("01 00 00"));
  EXPECT_EQ(r.enc.streams.at("w_tagkey"), hx("01 02"));
  EXPECT_EQ(r.enc.streams.at("r_tagcnt"), hx("02"));
  EXPECT_EQ(r.enc.streams.at("r_tagkey"), hx("00 00"));
  EXPECT_EQ(r.enc.streams.at("r_tagval"), hx("00 05 43 61 66 c3 a9"));
  EXPECT_TRUE(r.enc.streams.at("n_tagcnt").empty());  // kinds never mix
  EXPECT_EQ(r.decoded, r.enc.original);

  // Value lengths count bytes: 127 takes one byte, 128 two.
  const std::string v127(127, 'x'), v128(128, 'y');
  r = columnar_round_trip(node(1, "0", "0", ">\n    <tag k=\"k\" v=\"" + v127 + "\"/>\n    <tag k=\"k\" v=\"" +
                                              v128 + "\"/>\n  </node>"));
  EXPECT_EQ(r.enc.streams.at("n_tagval"), "\x7f" + v127 + "\x80\x01" + v128);
  EXPECT_EQ(r.enc.streams.at("n_tagkey"), hx("00 00"));
  EXPECT_EQ(r.decoded, r.enc.original);
}

TEST(ColumnarOsmEncode, EdgeFilesRoundTrip) {
  const std::string files[] = {
      osmtest::SMALL_OSM,
      // only relations
      "<osm>\n  <relation id=\"5\" version=\"2\" timestamp=\"2001-02-03T04:05:06Z\"/>\n"
      "  <relation id=\"3\" version=\"1\" timestamp=\"2001-02-03T04:05:06Z\">\n"
      "    <member type=\"node\" ref=\"9223372036854775807\" role=\"\"/>\n"
      "    <member type=\"node\" ref=\"0\" role=\"\"/>\n  </relation>\n</osm>",
      // extreme ids, negative and unusual coordinates
      node(INT64_MAX, "-90", "-180") + "\n" + node(INT64_MIN, "0.0000001", "-0.0000001") + "\n" +
          node(-1, "89.9999999", "179.9999999") + "\n" + node(0, "922337203685.4775807", "-922337203685.4775808") +
          "\n" + node(2, "1.00000000", "1.5e1") + "\n" + node(3, "-0", "+1") + "\n",
      // no elements at all
      "\n\n  \n",
  };
  for (const std::string& text : files) {
    auto r = columnar_round_trip(text);
    EXPECT_EQ(r.decoded, text);
  }
  auto r = columnar_round_trip(files[2]);
  // The counts are compared as text, so the order of the keys matters as well as the numbers.
  EXPECT_EQ(stats_repr(r.enc.stats), "{'nodes': 3, 'verbatim': 3}");

  // Non-canonical forms go verbatim, one block each.
  r = columnar_round_trip(node(7, "49.61", "6.10") + "\n" + node(7, "49.61", "6.1", " />") + "\n" +
                          "  <node id=\"+5\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"1\" lon=\"1\"/>\r\n" +
                          node(8, "1", "1", ">") + "\n");
  // Each line has a detail the columns cannot carry: a trailing zero in 6.10, a space before the
  // slash, a plus sign with a carriage return, and an opened node that is never closed.
  EXPECT_EQ(stats_repr(r.enc.stats), "{'verbatim': 4}");
  EXPECT_EQ(r.decoded, r.enc.original);

  // Scopes: 0 lines, a cut inside an element.
  r = columnar_round_trip(osmtest::SMALL_OSM, 0);
  // An empty scope still decodes to one line feed, because that comes from meta and not from a
  // block.
  EXPECT_EQ(r.decoded, "\n");
  EXPECT_TRUE(r.enc.streams.at("opcodes").empty());
  r = columnar_round_trip(osmtest::SMALL_OSM, 6);
  // Six lines end after the first tag of node 5. The three header lines are a block each, and the
  // two lines of the cut node share the fourth.
  EXPECT_EQ(stats_repr(r.enc.stats), "{'verbatim': 4, 'nodes': 1}");
  EXPECT_EQ(r.decoded, r.enc.original);
}

// Starts from a valid set of streams for an empty file, so a test states just the columns it cares
// about. The vocabularies need their zero count and meta its byte even then. The overrides go in
// last and can replace these defaults.
StreamMap columnar_streams(std::initializer_list<std::pair<const char*, Bytes>> set) {
  StreamMap m;
  for (auto name : osm_columnar::STREAM_NAMES) m.set(std::string(name), "");
  m.set("meta", hx("00"));
  m.set("tag_keys", hx("00"));
  m.set("roles", hx("00"));
  for (const auto& [name, data] : set) m.set(name, data);
  return m;
}

TEST(ColumnarOsmDecode, EdgeCases) {
  ColumnarOSM codec;
  EXPECT_EQ(codec.decode(columnar_streams({{"meta", hx("01")}})), "\n");
  EXPECT_EQ(codec.decode(columnar_streams({{"meta", hx("02")}})), "");
  // A node, a verbatim block, a node: the bases carry over the block; opcode
  // 7 is a relation.
  const Bytes out = codec.decode(columnar_streams({
      {"opcodes", hx("01 00 01 07")},
      {"verbatim", Bytes("\x03" "a\nb" "extra", 9)},
      {"n_id", hx("14 05 ff")},
      {"n_ver", hx("01 01")},
      {"n_ts", hx("00 02")},
      {"n_lat", hx("80 e7 88 d8 03 09")},
      {"n_lon", hx("00 0a")},
      {"n_tagcnt", hx("00 00")},
      {"r_id", hx("02")}, {"r_ver", hx("01")}, {"r_ts", hx("00")}, {"r_memcnt", hx("00")},
      {"r_tagcnt", hx("00")},
  }));
  EXPECT_EQ(out,
            "  <node id=\"10\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\" lat=\"49.5\" lon=\"0\"/>\n"
            "a\nb\n"
            "  <node id=\"7\" version=\"1\" timestamp=\"1970-01-01T00:00:01Z\" lat=\"49.4999995\" lon=\"0.0000005\"/>\n"
            "  <relation id=\"1\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\"/>");
  // Element streams are looked up when first read, so a file without ways
  // needs no way streams.
  StreamMap no_ways = columnar_streams({});
  no_ways.erase("w_id");
  EXPECT_EQ(codec.decode(no_ways), "");
  no_ways.set("opcodes", hx("02"));
  EXPECT_EQ(error_of([&] { codec.decode(no_ways); }), "KeyError: 'w_id'");
  StreamMap no_verbatim = columnar_streams({});
  no_verbatim.erase("verbatim");
  // Unlike the element streams, verbatim must be present even when no opcode asks for a block.
  EXPECT_EQ(error_of([&] { codec.decode(no_verbatim); }), "KeyError: 'verbatim'");

  // Ten characters keep the error's type name and drop most of its message, so rewording a message
  // does not break these checks.
  auto fails = [&](std::initializer_list<std::pair<const char*, Bytes>> set) {
    return error_of([&] { codec.decode(columnar_streams(set)); }).substr(0, 10);
  };
  EXPECT_EQ(fails({{"meta", ""}}), "IndexError");
  EXPECT_EQ(fails({{"opcodes", hx("01")}}), "ValueError");  // truncated varint
  EXPECT_EQ(fails({{"opcodes", hx("01")}, {"n_id", hx("02")}, {"n_ver", hx("01")}, {"n_ts", hx("00")},
                   {"n_lat", hx("00")}, {"n_lon", hx("00")}, {"n_tagcnt", hx("01")}, {"n_tagkey", hx("00")},
                   {"n_tagval", hx("00")}}),
            "IndexError");  // key index beyond an empty vocabulary
  // Member types run from 0 to 2, so 3 has no name. The role vocabulary is given one empty entry
  // to make role index 0 valid, which leaves the type as the fault.
  EXPECT_EQ(fails({{"opcodes", hx("03")}, {"r_id", hx("02")}, {"r_ver", hx("01")}, {"r_ts", hx("00")},
                   {"r_memcnt", hx("01")}, {"r_memtype", hx("03")}, {"r_memref", hx("00")},
                   {"r_memrole", hx("00")}, {"roles", hx("01 00")}}),
            "KeyError: ");
  // Sums that leave 64 bits fail instead of wrapping.
  const Bytes big = hx("fe ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(fails({{"opcodes", hx("01 01")}, {"n_id", hx("02 02")}, {"n_ver", hx("01 01")},
                   {"n_ts", hx("00 00")}, {"n_lat", big + big}, {"n_lon", hx("00 00")},
                   {"n_tagcnt", hx("00 00")}}),
            "ValueError");
}

TEST(ColumnarOsmDecode, DamagedStreamsFailCleanly) {
  TempFile f = osmtest::temp_with(osmtest::SMALL_OSM);
  const EncodeResult enc = ColumnarOSM().encode(f.path());
  ColumnarOSM codec;
  // A damaged count or vocabulary index can ask for much more text than the streams hold, so the
  // limit is lowered before the first decode.
  codec.decode_limit = test::kDamageDecodeLimit;
  test::decode_damaged_streams(enc.streams, 1, 1, "\x05\x01",
                               [&](const StreamMap& m) { codec.decode(m); });
}

}  // namespace
}  // namespace qv5
