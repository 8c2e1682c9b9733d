// The row-major OSM codec: stream bytes, the verbatim fallback, round trips
// and the decoder's handling of damaged streams.
#include <gtest/gtest.h>

#include "codecs/osm_codec/osm_codec.hpp"
#include "core/errors.hpp"
#include "osm_test_util.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/streams.hpp"

namespace qv5 {
namespace {

using osmtest::round_trip;
using test::hx;

// Checks the OSM codec at both ends: real text goes through round_trip, which returns the
// encoder's result and the decoded text, while hand-built stream maps go straight to the decoder.
// An element is stored as a record only if it can be rebuilt exactly; otherwise its text goes to
// the verbatim stream, and one opcode per block records the choice and the order. Ids and
// references are stored as signed deltas that run on from element to element, and tag keys and
// roles as indexes into vocabularies, so several tests depend on what earlier elements or earlier
// encodes left behind.
const std::string HEAD = "  <node id=\"1\" version=\"2\" timestamp=\"1970-01-01T00:00:10Z\" lat=\"1.5\" lon=\"-0.25\"/>";

// Pins the record bytes. Signed numbers use zigzag varints, where n >= 0 becomes 2n and n < 0
// becomes -2n - 1, so small deltas of either sign take one byte.
TEST(OsmEncode, GoldenRecords) {
  auto r = round_trip(HEAD + "\n");
  // Id 1 is 02, version 2 is plain 02 and 10 seconds is 14. Latitude 1.5 is 15000000 steps,
  // doubled to 30000000 = 80 87 a7 0e; longitude -0.25 is -2500000 steps, giving 4999999 = bf 96
  // b1 02. The last 00 is the tag count.
  EXPECT_EQ(r.enc.streams.at("nodes"), hx("02 02 14 80 87 a7 0e bf 96 b1 02 00"));
  // The flag says that the text ended in a newline.
  EXPECT_EQ(r.enc.streams.at("meta"), hx("01"));
  EXPECT_EQ(r.enc.streams.at("opcodes"), hx("01"));
  EXPECT_EQ(r.enc.streams.at("tag_keys"), hx("00"));
  EXPECT_EQ(r.decoded, r.enc.original);

  // Tag lists: "name" is counted twice, so it ranks before "building".
  r = round_trip(
      "  <node id=\"1\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\" lat=\"0\" lon=\"0\">\n"
      "    <tag k=\"name\" v=\"x\"/>\n"
      "  </node>\n"
      "  <node id=\"10\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\" lat=\"0\" lon=\"0\">\n"
      "    <tag k=\"building\" v=\"yes\"/>\n"
      "    <tag k=\"name\" v=\"Café\"/>\n"
      "  </node>\n"
      "  <node id=\"3\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\" lat=\"0\" lon=\"0\"/>");
  // The vocabulary is a count followed by zero-terminated keys. The explicit length of 15 is
  // needed because the literal contains zero bytes.
  EXPECT_EQ(r.enc.streams.at("tag_keys"), Bytes("\x02name\0building\0", 15));
  // After the five head fields come the tag count and, for each tag, a key index, a value length
  // and the value. Lengths count bytes, so "Café" takes 5.
  EXPECT_EQ(r.enc.streams.at("nodes"),
            hx("02 01 00 00 00 01 00 01 78 "
               "12 01 00 00 00 02 01 03 79 65 73 00 05 43 61 66 c3 a9 "
               "0d 01 00 00 00 00"));  // id 10 -> 3 is the delta -7
  EXPECT_EQ(r.decoded, r.enc.original);

  // Node references run on across ways; member references across relations
  // and member types.
  r = round_trip(
      "  <way id=\"1\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\">\n"
      "    <nd ref=\"100\"/>\n"
      "  </way>\n"
      "  <way id=\"2\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\"/>\n"
      "  <way id=\"3\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\">\n"
      "    <nd ref=\"101\"/>\n"
      "    <nd ref=\"99\"/>\n"
      "  </way>\n"
      "  <relation id=\"1\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\">\n"
      "    <member type=\"way\" ref=\"20\" role=\"\"/>\n"
      "    <member type=\"node\" ref=\"25\" role=\"\"/>\n"
      "  </relation>\n"
      "  <relation id=\"2\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\">\n"
      "    <member type=\"way\" ref=\"21\" role=\"\"/>\n"
      "  </relation>\n");
  // Reference 100 is stored as c8 01. The empty second way leaves the running value alone, so 101
  // in the third is +1 (02) and 99 is -2 (03).
  EXPECT_EQ(r.enc.streams.at("ways"), hx("02 01 00 01 c8 01 00 02 01 00 00 00 02 01 00 02 02 03 00"));
  // Each member is a type, a reference delta and a role index. Reference 20 is 28, 25 is +5 (0a)
  // although the type changes, and 21 in the next relation is -4 (07).
  EXPECT_EQ(r.enc.streams.at("relations"), hx("02 01 00 02 01 28 00 00 0a 00 00 02 01 00 01 01 07 00 00"));
  // The vocabulary holds one entry, the empty role: a count of 1 and its terminator.
  EXPECT_EQ(r.enc.streams.at("roles"), hx("01 00"));
  EXPECT_EQ(r.decoded, r.enc.original);
}

// Each text carries information that a record cannot hold, so rebuilding it would change bytes. An
// id of 007 would come back as 7, latitude 49.6100000 as 49.61, and 1.23456789 as 1.2345679,
// because coordinates keep seven decimals.
TEST(OsmEncode, NonCanonicalElementsGoVerbatim) {
  const std::string good_tail = " timestamp=\"2020-01-05T00:00:00Z\" lat=\"49.61\" lon=\"6.1\"/>";
  const std::string cases[] = {
      "  <node id=\"007\" version=\"1\"" + good_tail,
      "  <node id=\"+5\" version=\"1\"" + good_tail,
      "  <node id=\"-0\" version=\"1\"" + good_tail,
      "  <node id=\"99999999999999999999\" version=\"1\"" + good_tail,
      "  <node id=\"7\" version=\"-1\"" + good_tail,
      "  <node id=\"7\" version=\"1\" timestamp=\"2020-1-05T00:00:00Z\" lat=\"49.61\" lon=\"6.1\"/>",
      "  <node id=\"7\" version=\"1\" timestamp=\"0999-01-05T00:00:00Z\" lat=\"49.61\" lon=\"6.1\"/>",
      "  <node id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00z\" lat=\"49.61\" lon=\"6.1\"/>",
      "  <node id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\" lat=\"49.6100000\" lon=\"6.1\"/>",
      "  <node id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\" lat=\"1e2\" lon=\"6.1\"/>",
      "  <node id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\" lat=\"nan\" lon=\"6.1\"/>",
      "  <node id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\" lat=\"1e300\" lon=\"6.1\"/>",
      "  <node id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\" lat=\"1.23456789\" lon=\"6.1\"/>",
      "  <node id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\" lat=\"49.61\"/>",
      "  <node id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\" lat=\"49.61\" lon=\"6.1\" />",
      "  <node version=\"1\" id=\"7\" timestamp=\"2020-01-05T00:00:00Z\" lat=\"49.61\" lon=\"6.1\"/>",
      "  <node id='7' version=\"1\"" + good_tail,
      "   <node id=\"7\" version=\"1\"" + good_tail,
      "\t<node id=\"7\" version=\"1\"" + good_tail,
      "  <node id=\"7\" version=\"1\"" + good_tail + "\r",
      "  <node id=\"7\" version=\"1\" visible=\"false\"" + good_tail,
      "  <node id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\" lat=\"49.61\" lon=\"6.1\">\n  </node>",
      "  <node id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\" lat=\"49.61\" lon=\"6.1\">\n"
      "    <tag k=\"a\0b\" v=\"x\"/>\n  </node>",
      "  <node id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\" lat=\"49.61\" lon=\"6.1\">\n"
      "    <tag k=\"a\" v=\"x\"/>\n  </nodes>",
      "  <way id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\">\n"
      "    <tag k=\"a\" v=\"b\"/>\n    <nd ref=\"1\"/>\n  </way>",
      "  <way id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\">\n    <nd ref=\"01\"/>\n  </way>",
      "  <way\tid=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\">\n    <nd ref=\"1\"/>\n  </way>\n"
      "  <node id=\"8\" version=\"1\"" + good_tail,
      "  <relation id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\">\n"
      "    <member type=\"way\" ref=\"1\" role=\"a\0\"/>\n  </relation>",
      "  <relation id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\">\n"
      "    <member type=\"way\" ref=\"1\" role=\"a\"/>",  // cut before the close line
      "  </node>",
      "<![CDATA[ <node id=\"7\"/> ]]>",
      "  <node id=\"7\" version=\"1\" timestamp=\"2020-01-05T00:00:00Z\" lat=\"49.61\" lon=\"6.1\"/> <!-- x -->",
  };
  for (const std::string& c : cases) {
    // The final newline is kept outside the elements, so each case must behave the same with and
    // without it.
    for (const std::string& text : {c, c + "\n"}) {
      auto r = round_trip(text);
      EXPECT_EQ(r.decoded, text) << text;
      // A single counter named verbatim shows that no part of the text was stored as a record.
      EXPECT_EQ(r.enc.stats.size(), 1u) << text;
      EXPECT_TRUE(r.enc.stats.contains("verbatim")) << text;
    }
  }
  // The canonical counterpart of those lines is structured.
  auto r = round_trip("  <node id=\"-7\" version=\"1\"" + good_tail);
  EXPECT_EQ(stats_repr(r.enc.stats), "{'nodes': 1}");
}

// Covers whole documents and the line limit. A limit counts lines from the start, a negative one
// drops lines from the end, and one beyond the text keeps all of it.
TEST(OsmEncode, RoundTripsAndScopes) {
  auto r = round_trip(osmtest::SMALL_OSM);
  EXPECT_EQ(r.decoded, osmtest::SMALL_OSM);
  EXPECT_EQ(stats_repr(r.enc.stats), "{'verbatim': 6, 'nodes': 3, 'ways': 2, 'relations': 1}");
  // CRLF everywhere keeps every element verbatim, still exact.
  std::string crlf;
  // The carriage return becomes part of each line, and the rebuilt form has no place for it.
  for (char c : osmtest::SMALL_OSM) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  r = round_trip(crlf);
  EXPECT_EQ(r.decoded, crlf);
  EXPECT_EQ(r.enc.stats.size(), 1u);

  struct Scope {
    std::string text;
    std::optional<int64_t> max_lines;
    std::string original;
    std::string meta;
    size_t blocks;
  };
  // A limit of 0 leaves no blocks, yet a final newline in the source is still recorded, so
  // "a\nb\n" comes back as "\n". With -1, "a\nb\nc\n" loses its last line and keeps the newline.
  const Scope scopes[] = {
      {"", std::nullopt, "", "00", 1},
      {"\n", std::nullopt, "\n", "01", 1},
      {"a\nb\n", 0, "\n", "01", 0},
      {"a\nb", 0, "", "00", 0},
      {"a\nb\nc\n", -1, "a\nb\n", "01", 2},
      {"a\nb\nc", 99, "a\nb\nc", "00", 3},
      {osmtest::SMALL_OSM, 6, osmtest::SMALL_OSM.substr(0, osmtest::SMALL_OSM.find("    <tag k=\"name\"")), "01", 5},
  };
  for (const auto& s : scopes) {
    r = round_trip(s.text, s.max_lines);
    EXPECT_EQ(r.enc.original, s.original) << s.text;
    EXPECT_EQ(r.decoded, s.original) << s.text;
    EXPECT_EQ(r.enc.streams.at("meta"), hx(s.meta)) << s.text;
    // Opcodes take one byte each, so the size of the stream is the number of blocks.
    EXPECT_EQ(r.enc.streams.at("opcodes").size(), s.blocks) << s.text;
  }
  // A cut in the middle of the tagged node leaves its block verbatim.
  r = round_trip(osmtest::SMALL_OSM, 6);
  EXPECT_EQ(stats_repr(r.enc.stats), "{'verbatim': 4, 'nodes': 1}");

  // The input must be valid UTF-8 even for lines that would end up verbatim.
  TempFile bad = osmtest::temp_with("<node v=\"\xff\"/>\n");
  LosslessOSM codec;
  EXPECT_THROW(codec.encode(bad.path()), UnicodeDecodeError);
  EXPECT_THROW(codec.encode("/nonexistent/x.osm"), OSError);
}

// Tag key counts live in the codec object and carry over from one encode to the next. The second
// file uses only "shop", yet its vocabulary lists the first file's keys too.
TEST(OsmEncode, CountersAccumulateOverEncodes) {
  TempFile a = osmtest::temp_with(osmtest::SMALL_OSM);
  TempFile b = osmtest::temp_with(
      "  <node id=\"1\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\" lat=\"0\" lon=\"0\">\n"
      "    <tag k=\"shop\" v=\"bakery\"/>\n"
      "  </node>\n");
  LosslessOSM codec;
  codec.encode(a.path());
  EncodeResult second = codec.encode(b.path());
  const auto keys = decode_vocab(second.streams.at("tag_keys"));
  // name (2) first, then the rest in first-seen order, the new key last.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "amenity", "highway", "type", "shop"}));
  // A fresh codec can decode the result because the whole vocabulary travels in the streams.
  EXPECT_EQ(LosslessOSM().decode(second.streams), second.original);
}

// A stream map for the decoder, built by hand.
StreamMap streams_of(const std::string& meta, const std::string& opcodes, const Bytes& nodes = "",
                     const Bytes& ways = "", const Bytes& rels = "", const Bytes& verbatim = "",
                     const Bytes& tag_keys = Bytes(1, '\0'), const Bytes& roles = Bytes(1, '\0')) {
  // Meta and opcodes are given as hex text, the other streams as raw bytes. The default
  // vocabularies are a single zero byte, which is a count of 0 and not an empty stream.
  StreamMap m;
  m.set("meta", hx(meta));
  m.set("opcodes", hx(opcodes));
  m.set("tag_keys", tag_keys);
  m.set("roles", roles);
  m.set("nodes", nodes);
  m.set("ways", ways);
  m.set("relations", rels);
  m.set("verbatim", verbatim);
  return m;
}

// Builds maps that the encoder would not write, to pin what the decoder tolerates, such as
// leftover bytes, and which error it raises for the rest.
TEST(OsmDecode, EdgeCases) {
  LosslessOSM codec;
  EXPECT_EQ(codec.decode(streams_of("01", "")), "\n");
  // A first byte of 02 does not count as the newline flag, and the byte after it is ignored.
  EXPECT_EQ(codec.decode(streams_of("02 01", "")), "");
  // Verbatim blocks are length-prefixed: an empty one, then three bytes that include a newline.
  // The literal is split because "\x03a" would be read as one hex escape.
  EXPECT_EQ(codec.decode(streams_of("00", "00 00", "", "", "", Bytes("\x00\x03" "a\nb", 5))), "\na\nb");
  const std::string rel = "  <relation id=\"1\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\"/>";
  // Opcode c8 is none of the named kinds and is decoded as a relation; the ff after the record is
  // left unread.
  EXPECT_EQ(codec.decode(streams_of("00", "c8", "", "", hx("02 01 00 00 00 ff"))), rel);
  // Node ids 5 and 7, a way, then node id 4: deltas +5, +2, -3.
  const Bytes out = codec.decode(streams_of("00", "01 01 02 01",
                                            hx("0a 01 00 00 00 00 04 01 00 00 00 00 05 01 00 00 00 00"),
                                            hx("02 01 00 00 00")));
  EXPECT_NE(out.find("<node id=\"4\""), Bytes::npos);
  EXPECT_NE(out.find("<way id=\"1\""), Bytes::npos);
  // Member type 1 is a way; the role comes from the vocabulary.
  EXPECT_NE(codec.decode(streams_of("00", "03", "", "", hx("02 01 00 01 01 28 00 00"), "", hx("00"),
                                    Bytes("\x01outer\0", 7)))
                .find("<member type=\"way\" ref=\"20\" role=\"outer\"/>"),
            Bytes::npos);

  using test::error_of;
  auto fails = [&](const StreamMap& m) { return error_of([&] { codec.decode(m); }); };
  // The stream is required even though there are no opcodes to read from it.
  StreamMap missing = streams_of("00", "");
  missing.erase("relations");
  EXPECT_EQ(fails(missing), "KeyError: 'relations'");
  EXPECT_EQ(fails(streams_of("", "")).substr(0, 10), "IndexError");
  EXPECT_EQ(fails(streams_of("00", "01")), "ValueError: truncated varint");
  // The first block claims five bytes and gets the one that is there; the failure comes when the
  // second opcode finds nothing left. With a single opcode there would be no second read.
  EXPECT_EQ(fails(streams_of("00", "00 00", "", "", "", hx("05 61"))), "ValueError: truncated varint");
  EXPECT_EQ(fails(streams_of("00", "00", "", "", "", hx("01 ff"))).substr(0, 18), "UnicodeDecodeError");
  // Member type 3 names no element kind.
  EXPECT_EQ(fails(streams_of("00", "03", "", "", hx("02 01 00 01 03 00 00 00"), "", hx("00"), hx("01 00")))
                .substr(0, 8),
            "KeyError");
  // Role index 1 is one past the end of a vocabulary with a single entry.
  EXPECT_EQ(fails(streams_of("00", "03", "", "", hx("02 01 00 01 00 00 01 00"), "", hx("00"), hx("01 00")))
                .substr(0, 10),
            "IndexError");
  // The tag refers to key 0 while the key vocabulary is empty.
  EXPECT_EQ(fails(streams_of("00", "01", hx("02 01 00 00 00 01 00 00"))).substr(0, 10), "IndexError");
  // A value that runs past the end is cut; the next read then fails.
  EXPECT_EQ(fails(streams_of("00", "01 01", hx("02 01 00 00 00 01 00 09 61"), "", "", "", hx("01 6b 00"))),
            "ValueError: truncated varint");
  // Running sums that leave 64 bits fail instead of wrapping.
  const Bytes big = hx("fe ff ff ff ff ff ff ff ff 01");
  // The first node id reaches the maximum, and adding the second delta would pass it.
  EXPECT_EQ(fails(streams_of("00", "01 01", big + hx("01 00 00 00 00") + big + hx("01 00 00 00 00")))
                .substr(0, 10),
            "ValueError");
  // The same number used as a timestamp fits 64 bits but lies far beyond the year 9999, the last
  // that can be formatted.
  EXPECT_EQ(fails(streams_of("00", "01", hx("02 01") + big + hx("00 00 00"))).substr(0, 10), "ValueError");
}

// Both outcomes must occur among the damaged copies: some fail with a library error and others
// still decode to some text.
TEST(OsmDecode, DamagedStreamsFailCleanly) {
  TempFile f = osmtest::temp_with(osmtest::SMALL_OSM);
  LosslessOSM codec;
  const EncodeResult enc = codec.encode(f.path());
  // The limit is set after encoding, so it is in place only for the damaged decodes.
  codec.decode_limit = test::kDamageDecodeLimit;
  const test::DamageOutcome outcome = test::decode_damaged_streams(
      enc.streams, 1, 1, "\x01\x02\x03", [&](const StreamMap& m) { codec.decode(m); });
  EXPECT_GT(outcome.failed, 0u);
  EXPECT_GT(outcome.decoded, 0u);

  // The same through the harness blob: damage ends in a library error.
  const Bytes blob = osm::serialize(enc.streams, 1).blob;
  for (const Bytes& bad : test::mutated_copies(blob, 7, 5, "\x08")) {
    try {
      // Reading the blob and decoding its streams share the try block, so an Error from either
      // step is accepted.
      codec.decode(osm::deserialize(bad));
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace qv5
