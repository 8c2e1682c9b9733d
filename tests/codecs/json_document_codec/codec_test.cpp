// The whole-document JSON codec: the scanner's grammar, both modes, damaged
// streams and round trips of awkward documents.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codecs/json_document_codec/json_document_codec.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/streams.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using namespace std::string_literals;
using test::hx;

// The text holds three values in two columns, two array elements and a null, with spaces after the
// separators and a final newline that the skeleton has to keep.
const Bytes EXAMPLE = hx("7B 22 61 22 3A 20 5B 31 2C 20 22 78 22 5D 2C 20 22 62 22 3A 20 6E 75 6C 6C 7D 0A");

// In the skeleton a zero byte stands for each value, and the other bytes stay as they are. colids
// names the column of each value in text order, so 00 00 01 sends two values to column 0 and one
// to column 1, in line with the counts 2 and 1. Values of one column are joined by newlines.
TEST(DocumentScan, WorkedExample) {
  auto scan = scan_document(EXAMPLE);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->skeleton, hx("7B 22 61 22 3A 20 5B 00 2C 20 00 5D 2C 20 22 62 22 3A 20 00 7D 0A"));
  EXPECT_EQ(scan->colids, hx("00 00 01"));
  EXPECT_EQ(scan->chunks, (std::vector<Bytes>{"1\n\"x\"", "null"}));
  EXPECT_EQ(scan->counts, (std::vector<uint64_t>{2, 1}));
}

// The scanner splits text into tokens rather than validating JSON. Mismatched brackets, missing
// commas and a lone minus pass, since skeleton and chunks still rebuild the same bytes. What it
// refuses includes unclosed or surplus brackets, a second top-level value and a key that does not
// decode.
TEST(DocumentScan, GrammarTable) {
  // nullopt: no result; otherwise the skeleton and the chunks.
  struct Case {
    Bytes text;
    std::optional<Bytes> skeleton;
    std::vector<Bytes> chunks;
  } cases[] = {
      {"", std::nullopt, {}},
      {" \n", std::nullopt, {}},
      {"42", Bytes(1, '\0'), {"42"}},
      {" \"s\"\t\n", " \0\t\n"s, {"\"s\""}},
      {"{}", "{}", {}},
      {"[]", "[]", {}},
      {"1 2", std::nullopt, {}},
      {"{\"a\":1}\n{\"a\":2}\n", std::nullopt, {}},
      {"{} x", std::nullopt, {}},
      {"{}]", std::nullopt, {}},
      {"\xef\xbb\xbf{}", std::nullopt, {}},
      {"{}\f", std::nullopt, {}},
      {"[1", std::nullopt, {}},
      {"[1}", "[\0}"s, {"1"}},
      {"[1 2,]", "[\0 \0,]"s, {"1\n2"}},
      {"[-,1.2.3,1e+-5]", "[\0,\0,\0]"s, {"-\n1.2.3\n1e+-5"}},
      {"[+1]", std::nullopt, {}},
      {"[.5]", std::nullopt, {}},
      {"[NaN]", std::nullopt, {}},
      {"[Infinity]", std::nullopt, {}},
      {"[truex]", std::nullopt, {}},
      {"[true1]", "[\0\0]"s, {"true\n1"}},
      {"[{\"k\":1},{\"\\u006b\":2}]", "[{\"k\":\0},{\"\\u006b\":\0}]"s, {"1\n2"}},
      {"{\"a\tb\":1}", std::nullopt, {}},
      {"{\"a\":\"x\ty\r\"}", "{\"a\":\0}"s, {"\"x\ty\r\""}},
      {"{\"a\":\"x\ny\"}", std::nullopt, {}},
      {"{\"a\":{\"b\":1},\"a/b\":2}", "{\"a\":{\"b\":\0},\"a/b\":\0}"s, {"1\n2"}},
      {"{\"a\":[1],\"b\":{\"*\":2}}", "{\"a\":[\0],\"b\":{\"*\":\0}}"s, {"1", "2"}},
      {"{\"a\" 1}", "{\"a\" \0}"s, {"1"}},       // a number where the colon should be
      {"{1:2}", std::nullopt, {}},               // a colon needs a key
      {"{\"a\":\"x\" \"y\"}", "{\"a\":\0 \0}"s, {"\"x\"\n\"y\""}},
      {"{\"\\x\":1}", std::nullopt, {}},         // a key that does not decode
      {"[\"\\x\"]", "[\0]"s, {"\"\\x\""}},       // a value is not decoded
      {"[\"unterminated\\\"]", std::nullopt, {}},
      {",", std::nullopt, {}},
      {":", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto scan = scan_document(c.text);
    EXPECT_EQ(scan.has_value(), c.skeleton.has_value()) << c.text;
    // Guards the two dereferences when the presence check above has failed, so one wrong case does
    // not end the whole table.
    if (scan && c.skeleton) {
      EXPECT_EQ(scan->skeleton, *c.skeleton) << c.text;
      EXPECT_EQ(scan->chunks, c.chunks) << c.text;
    }
  }
}

// A scanner or decoder that recursed once per level could exhaust the stack at this depth. Without
// its last bracket the text is unclosed and gives no result.
TEST(DocumentScan, HundredThousandLevels) {
  const size_t depth = 100000;
  const Bytes deep = std::string(depth, '[') + "1" + std::string(depth, ']');
  auto scan = scan_document(deep);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->chunks, std::vector<Bytes>{"1"});
  JSONDoc codec;
  EXPECT_EQ(codec.decode(JSONDoc::encode_bytes(deep).streams), deep);
  EXPECT_FALSE(scan_document(deep.substr(0, deep.size() - 1)));
}

// The value index reads 02 05 04: two columns, the first 5 bytes long (1, a newline and the quoted
// x), the second 4 bytes (null). The columns follow each other in values with nothing between
// them, so these lengths are what tells them apart.
TEST(DocumentCodec, WorkedExample) {
  JSONDoc::Encoded e = JSONDoc::encode_bytes(EXAMPLE);
  EXPECT_EQ(e.streams.keys(), (std::vector<std::string>{"meta", "skeleton", "colids", "value_index", "values"}));
  EXPECT_EQ(e.streams.at("meta"), hx("01"));
  EXPECT_EQ(e.streams.at("value_index"), hx("02 05 04"));
  EXPECT_EQ(e.streams.at("values"), "1\n\"x\"null");
  EXPECT_EQ(stats_repr(e.stats), "{'mode': 'doc', 'cols': 2, 'values': 3}");
  EXPECT_EQ(JSONDoc().decode(e.streams), EXAMPLE);

  test::TempDir dir;
  const std::string path = dir.write("doc.json", EXAMPLE);
  // The limit of 1 goes in through the file interface, which must give the same streams as
  // encode_bytes on the whole text.
  EncodeResult r = JSONDoc().encode(path, 1);  // a line limit changes nothing
  EXPECT_EQ(r.streams, e.streams);
  EXPECT_EQ(r.original, EXAMPLE);
}

// Input that cannot be scanned, or is not valid UTF-8, is kept whole under meta 00. A zero byte
// sends the input here too: in a skeleton it would be taken for the place of a value.
TEST(DocumentCodec, RawMode) {
  for (const Bytes& raw : {""s, "{\"a\":1}\n{\"a\":2}\n"s, "{} tail"s, "\xef\xbb\xbf{}"s, "{\"a\":\"\xff\"}"s,
                           "{\"a\":\"\xed\xa0\x80\"}"s, "{\"a\":\"\0\"}"s, "[\"a\nb\"]"s, "\0"s}) {
    JSONDoc::Encoded e = JSONDoc::encode_bytes(raw);
    // Raw mode writes no empty document streams, so the set of names differs between the two
    // modes.
    EXPECT_EQ(e.streams.keys(), (std::vector<std::string>{"meta", "raw"})) << raw;
    EXPECT_EQ(e.streams.at("meta"), hx("00"));
    EXPECT_EQ(e.streams.at("raw"), raw);
    EXPECT_EQ(stats_repr(e.stats), "{'mode': 'raw', 'cols': 0, 'values': 0}");
    EXPECT_EQ(JSONDoc().decode(e.streams), raw);
  }
}

TEST(DocumentCodec, DocumentModeCases) {
  // A lone number is a document of its own: the skeleton is one marker and the newline, and the
  // index gives one column of 7 bytes.
  JSONDoc::Encoded number = JSONDoc::encode_bytes("-12.5e3\n");
  EXPECT_EQ(number.streams.at("skeleton"), hx("00 0A"));
  EXPECT_EQ(number.streams.at("colids"), hx("00"));
  EXPECT_EQ(number.streams.at("value_index"), hx("01 07"));
  // With no values the index still holds its column count, a single 00.
  JSONDoc::Encoded empty = JSONDoc::encode_bytes("{}");
  EXPECT_EQ(empty.streams.at("skeleton"), "{}");
  EXPECT_EQ(empty.streams.at("value_index"), hx("00"));
  EXPECT_EQ(stats_repr(empty.stats), "{'mode': 'doc', 'cols': 0, 'values': 0}");
  // Chunk lengths count bytes.
  const Bytes text = "{\"\xc3\xa9t\xc3\xa9\":\"\xe2\x82\xac \\u00e9\",\"\xf0\x9f\x98\x80\":[1,2]}";
  JSONDoc::Encoded utf = JSONDoc::encode_bytes(text);
  // The first chunk has 12 bytes (0C): two quotes, three bytes for the euro sign, a space and the
  // six characters of the escape, which is not decoded. The second is 1, a newline and 2.
  EXPECT_EQ(utf.streams.at("value_index"), hx("02 0C 03"));
  EXPECT_EQ(JSONDoc().decode(utf.streams), text);
  // Many columns: a two-byte column id.
  Bytes wide = "{";
  for (int i = 0; i < 200; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  JSONDoc::Encoded many = JSONDoc::encode_bytes(wide);
  // The last of 200 columns has id 199. A varint carries seven bits per byte, low bits first, so
  // 199 becomes C7 (71 with the continuation bit) and then 01. Ids up to 127 take one byte.
  EXPECT_EQ(many.streams.at("colids").substr(many.streams.at("colids").size() - 2), hx("C7 01"));
  EXPECT_EQ(JSONDoc().decode(many.streams), wide);
}

// Takes the streams as given and checks nothing, so the decode tests can pair indexes, ids and
// values that contradict each other.
StreamMap doc_streams(Bytes meta, Bytes skeleton, Bytes colids, Bytes value_index, Bytes values) {
  StreamMap m;
  m.set("meta", meta);
  m.set("skeleton", skeleton);
  m.set("colids", colids);
  m.set("value_index", value_index);
  m.set("values", values);
  return m;
}

// A first meta byte of 00 selects raw mode; 02 or an empty meta is decoded as a document. Surplus
// ids, lengths and values are ignored, and a length of 9 over a single remaining byte yields that
// byte. Too few ids or values, or an id beyond the columns, is an error.
TEST(DocumentCodec, DecodeTable) {
  StreamMap raw_with_more = doc_streams(hx("00 01"), "x", "", "", "");
  raw_with_more.set("raw", "as stored");
  struct Case {
    const char* name;
    StreamMap streams;
    std::string want;
  } cases[] = {
      {"meta 00 takes raw", raw_with_more, "ok: as stored"},
      {"meta 01 with more bytes", doc_streams(hx("01 07"), "[\0]"s, hx("00"), hx("01 01"), "5"), "ok: [5]"},
      {"meta 02", doc_streams(hx("02"), "[\0]"s, hx("00"), hx("01 01"), "5"), "ok: [5]"},
      {"empty meta", doc_streams("", "[\0]"s, hx("00"), hx("01 01"), "5"), "ok: [5]"},
      {"piece cut at the end of values", doc_streams(hx("01"), "[\0]"s, hx("00"), hx("01 09"), "5"), "ok: [5]"},
      {"surplus ignored", doc_streams(hx("01"), "[\0]"s, hx("00 00 07"), hx("02 01 01 09"), "5\n67"), "ok: [5]"},
      {"column 5 of 2", doc_streams(hx("01"), "[\0]"s, hx("05"), hx("02 01 01"), "56"),
       "IndexError: column id out of range"},
      {"values run out", doc_streams(hx("01"), "[\0,\0]"s, hx("00 00"), hx("01 01"), "5"),
       "IndexError: list index out of range"},
      {"colids end early", doc_streams(hx("01"), "[\0,\0]"s, hx("00"), hx("01 03"), "5\n6"),
       "ValueError: truncated varint"},
      {"piece not utf-8", doc_streams(hx("01"), "[\0]"s, hx("00"), hx("01 01"), "\xff"), "UnicodeDecodeError"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = "ok: " + JSONDoc().decode(c.streams);
    } catch (const UnicodeDecodeError&) {
      // This handler has to stand before the one for Error, which would catch the same exception
      // and add its message to the text.
      got = "UnicodeDecodeError";
    } catch (const Error& e) {
      got = std::string(e.kind()) + ": " + e.what();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  StreamMap missing = doc_streams(hx("01"), "", "", hx("00"), "");
  missing.erase("colids");
  // A missing stream is reported by name, even though the skeleton here is empty and has no value
  // to place.
  EXPECT_EQ(test::error_of([&] { JSONDoc().decode(missing); }), "KeyError: 'colids'");
}

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid. The short documents cover escapes, a key that is a lone surrogate, mixed line ends and
// loose spacing.
const std::vector<Bytes>& documents() {
  static const std::vector<Bytes> docs = [] {
    std::vector<Bytes> d = {
        "{\n  \"name\": \"caf\xc3\xa9 \\\"quoted\\\" \\ud83d\\ude00\",\n  \"list\": [\n    1,\n    -2.50,\n"
        "    true,\n    null\n  ],\n  \"\\ud800\": {\"nested\": {\"deep\": [[], {}]}}\r\n}\r\n",
        "{\"a\":{\"b\":[1,2,{\"c\":\"d\"}]},\"e\":false}",
        "\t[ 1e5 , 1E-3,-0 ]\n\n",
    };
    // 40 polygons of 10 points with two coordinates each. Array elements share a column whatever
    // their position, so these 800 numbers all land in one.
    Bytes geo = "{\"type\":\"FeatureCollection\",\"features\":[";
    for (int f = 0; f < 40; ++f) {
      geo += std::string(f ? "," : "") + "{\"type\":\"Feature\",\"properties\":{\"id\":" + std::to_string(f) +
             "},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[";
      for (int p = 0; p < 10; ++p)
        geo += std::string(p ? "," : "") + "[" + std::to_string(13.4 + f * 0.01 + p * 0.001) + "," +
               std::to_string(52.5 - p * 0.002) + "]";
      geo += "]]}}";
    }
    d.push_back(geo + "]}\n");
    return d;
  }();
  return docs;
}

TEST(DocumentCodec, RoundTrips) {
  for (const Bytes& doc : documents()) {
    JSONDoc::Encoded e = JSONDoc::encode_bytes(doc);
    // Raw mode would also return the same bytes, so without this check a document the scanner
    // refused could pass unnoticed.
    EXPECT_EQ(e.stats.at("mode").as<std::string>(), "doc") << doc;
    EXPECT_EQ(JSONDoc().decode(e.streams), doc);
  }
}

TEST(DocumentCodec, DamagedStreamsAndContainersFailCleanly) {
  const StreamMap good = JSONDoc::encode_bytes(documents()[0]).streams;
  test::decode_damaged_streams(good, 1, 1, "\x80\x80",
                               [](const StreamMap& m) { test::limited<JSONDoc>().decode(m); });
  const Bytes container = pack(good, 1).blob;
  // A damaged container may still decode or may throw an Error, and both are accepted. An
  // exception of another type leaves the loop and fails the test.
  for (const Bytes& bad : test::mutated_copies(container, 5, 3, "junk")) {
    try {
      JSONDoc().decode(unpack(bad));
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace qv5
