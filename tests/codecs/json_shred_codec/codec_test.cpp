// The shred codec: strict UTF-8, streams, decoding limits and its harness.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "codecs/json_shred_codec/json_shred_codec.hpp"
#include "core/files.hpp"
#include "core/varint.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"
#include "tests/support/streams.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using namespace std::string_literals;
using test::hx;

// The codec is passed by value and is new by default, so key and column ids start from zero in
// each call. The directory goes away on return, and the result must not need the file any more.
EncodeResult encode_text(const Bytes& text, ShredJSON codec = ShredJSON()) {
  test::TempDir dir;
  return codec.encode(dir.write("in.ndjson", text));
}

TEST(ShredEncode, WorkedExample) {
  const Bytes text = "{\"k\":\"\xc3\xa9\",\"n\":[]}\nx";
  EncodeResult r = encode_text(text);
  EXPECT_EQ(r.streams.keys(), (std::vector<std::string>{"meta", "flags", "tape", "keyvocab", "value_index",
                                                         "values", "verbatim"}));
  // Two lines and no newline at the end. The flags below mark the first line as structured and the
  // second as verbatim.
  EXPECT_EQ(r.streams.at("meta"), hx("02 00"));
  EXPECT_EQ(r.streams.at("flags"), hx("01 00"));
  // An object with two members: key 0 is a leaf in column 0, and key 1 is an array (02) of no
  // elements. The empty array stores no value, which is why there are two keys but one column.
  EXPECT_EQ(r.streams.at("tape"), hx("01 02 00 00 00 01 02 00"));
  EXPECT_EQ(r.streams.at("keyvocab"), "\"k\"\n\"n\"");
  // One column of 4 bytes: two quotes around a two-byte character.
  EXPECT_EQ(r.streams.at("value_index"), hx("01 04"));
  EXPECT_EQ(r.streams.at("values"), "\"\xc3\xa9\"");
  EXPECT_EQ(r.streams.at("verbatim"), "x");
  EXPECT_EQ(stats_repr(r.stats), "{'lines': 2, 'structured': 1, 'verbatim': 1, 'columns': 1, 'keys': 2}");
  EXPECT_EQ(r.original, text);
  EXPECT_EQ(ShredJSON().decode(r.streams), text);
}

TEST(ShredEncode, Cases) {
  // A byte order mark keeps its line verbatim; shared paths share a column;
  // columns exist only for stored leaves.
  EncodeResult bom = encode_text("\xef\xbb\xbf{\"a\":1}\n");
  EXPECT_EQ(bom.streams.at("verbatim"), "\xef\xbb\xbf{\"a\":1}");
  EncodeResult shared = encode_text(R"({"a/b":1,"a":{"b":2}})");
  EXPECT_EQ(shared.streams.at("values"), "1\n2");
  EXPECT_EQ(shared.stats.at("keys").as<int64_t>(), 3);
  EncodeResult urls = encode_text(R"({"repo":{"url":"https://api.github.com/repos/x","name":"x"}})");
  // This codec derives nothing, so the URL is stored in full: 30 characters and two quotes make 32
  // bytes, 20 in hex. The name takes the other 3.
  EXPECT_EQ(urls.streams.at("value_index"), hx("02 20 03"));

  std::string line = "{\"a\":[";
  for (int i = 0; i < 130; ++i) line += (i ? ",0" : "0");
  EncodeResult big = encode_text(line + "]}");
  // An element count of 130 no longer fits the seven bits of one varint byte and is written as 82
  // 01.
  EXPECT_EQ(big.streams.at("tape").substr(0, 6), hx("01 01 00 02 82 01"));
}

// The first text has a good line before the bad one, and still nothing is returned. The others
// hold an encoded surrogate and a character cut short at the end of the input.
TEST(ShredEncode, InvalidUtf8FailsTheWholeEncode) {
  for (const Bytes& text : {"{\"a\":1}\n\xff\n"s, "{\"a\":\"\xed\xa0\x80\"}\n"s, "\xc3"s}) {
    EXPECT_THROW(encode_text(text), UnicodeDecodeError) << text;
  }
}

// The second call uses key 1 and column 1, because x already took 0 in both. Its keyvocab has to
// repeat the key of the first call, or key 1 would point past the end of the list.
TEST(ShredEncode, OneInstanceContinuesItsIds) {
  test::TempDir dir;
  ShredJSON codec;
  codec.encode(dir.write("a", "{\"x\":1}\n"));
  EncodeResult second = codec.encode(dir.write("b", "{\"y\":2}\n"));
  EXPECT_EQ(second.streams.at("keyvocab"), "\"x\"\n\"y\"");
  EXPECT_EQ(second.streams.at("tape"), hx("01 01 01 00 01"));
}

StreamMap streams_of(Bytes meta, Bytes flags, Bytes tape, Bytes keyvocab, Bytes value_index, Bytes values,
                     Bytes verbatim) {
  StreamMap m;
  // The first pair spells out its type and the rest follow it. The order of this list becomes the
  // order of the streams.
  for (auto& [k, v] : {std::pair<const char*, Bytes*>{"meta", &meta}, {"flags", &flags}, {"tape", &tape},
                       {"keyvocab", &keyvocab}, {"value_index", &value_index}, {"values", &values},
                       {"verbatim", &verbatim}})
    m.set(k, *v);
  return m;
}

// A token of 3 is read like 2, as an array. The key list is checked for UTF-8 even when the tape
// uses no key. C3 and A9 would form one character side by side, but split over two columns each
// piece is invalid.
TEST(ShredDecode, EdgeTable) {
  struct Case {
    const char* name;
    StreamMap streams;
    std::string want;
  } cases[] = {
      {"token 3 is an array", streams_of(hx("01 00"), hx("01"), hx("01 01 00 03 00"), "\"a\"", hx("00"), "", ""),
       "ok: {\"a\":[]}"},
      {"utf-8 across lines",
       streams_of(hx("02 01"), hx("00 01"), hx("01 01 00 00 00"), "\"\xc3\xa9\"", hx("01 03"), "\"\xe2\x82", "\r"),
       "UnicodeDecodeError"},
      {"segment boundary inside a character",
       streams_of(hx("01 00"), hx("01"), hx("01 02 00 00 00 00 00 01"), "\"a\"", hx("02 02 02"),
                  "\"\xc3\0\xa9\""s, ""),
       "UnicodeDecodeError"},
      {"keyvocab not utf-8", streams_of(hx("01 00"), hx("01"), hx("01 00"), "\xff", hx("00"), "", ""),
       "UnicodeDecodeError"},
      {"multi-byte text comes back",
       streams_of(hx("02 00"), hx("01 00"), hx("01 01 00 00 00"), "\"\xc3\xa9\"", hx("01 05"), "\"\xe2\x82\xac\"",
                  "\xf0\x9f\x98\x80\r"),
       "ok: {\"\xc3\xa9\":\"\xe2\x82\xac\"}\n\xf0\x9f\x98\x80\r"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = "ok: " + ShredJSON().decode(c.streams);
    } catch (const Error& e) {
      // Keeps the kind of the error alone, so the table does not depend on the wording or on byte
      // positions.
      got = e.kind();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ShredDecode, HundredThousandLevels) {
  // Writes a root object with one member, then arrays - 1 arrays holding one element each, then an
  // empty array that ends the chain. Comparing i + 1 avoids an unsigned wrap at zero.
  auto tape_of = [](size_t arrays) {
    Bytes tape = hx("01 01 00");
    for (size_t i = 0; i + 1 < arrays; ++i) tape += hx("02 01");
    return tape + hx("02 00");
  };
  const size_t arrays = 99999;  // and the root object: 100,000 levels
  const std::string want = "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  EXPECT_EQ(ShredJSON().decode(streams_of(hx("01 00"), hx("01"), tape_of(arrays), "\"a\"", hx("00"), "", "")),
            want);
  // One more array makes 100,001 levels, just past the limit, and must give an error rather than
  // exhaust the stack.
  EXPECT_EQ(test::error_of([&] {
              ShredJSON().decode(streams_of(hx("01 00"), hx("01"), tape_of(arrays + 1), "\"a\"", hx("00"), "", ""));
            }),
            "ValueError: tape nested deeper than 100000 levels");
  // The encoder keeps a line one level deeper verbatim.
  EncodeResult deeper = encode_text("{\"a\":[" + want.substr(5, want.size() - 6) + "]}");
  // substr(5, size - 6) cuts off the five characters before the arrays and the final brace, so the
  // new brackets add exactly one level. Encoder and decoder thus agree on the limit, and a line
  // the encoder structures can be decoded again.
  EXPECT_EQ(deeper.streams.at("flags"), hx("00"));
  EXPECT_EQ(encode_text(want).streams.at("flags"), hx("01"));
}

TEST(ShredDecode, DamagedStreamsFailCleanly) {
  const EncodeResult good = encode_text("{\"k\":\"\xc3\xa9\",\"n\":[1,{\"m\":null}]}\nx\n{\"k\":\"\"}\n");
  // Without this check, streams that were wrong from the start would make each damaged copy fail
  // and the test would prove nothing.
  ASSERT_EQ(ShredJSON().decode(good.streams), good.original);
  test::decode_damaged_streams(good.streams, 1, 1, "\xc3",
                               [](const StreamMap& m) { test::limited<ShredJSON>().decode(m); });
}

const std::string HARNESS = std::string(QV5_BIN_DIR) + "/json_shred_codec_harness";

TEST(ShredHarness, Report) {
  test::TempDir dir;
  Bytes text;
  // A key of its own in each line gives 1234 keys and 1234 columns, enough to show that the report
  // groups the digits of line counts but not of these two.
  for (int i = 0; i < 1234; ++i) text += "{\"k" + std::to_string(i) + "\":" + std::to_string(i) + "}\n";
  dir.write("keys.json", text);
  auto r = test::run_program(HARNESS, {"keys.json", "0"}, dir.dir());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = test::lines_of(r.out);
  // Six lines come before the seven stream rows, and a blank, two sizes, the winner, a blank and
  // the verdict follow: 6 + 7 + 6 = 19. The fixed indexes below rely on this count.
  ASSERT_EQ(lines.size(), 19u) << r.out;
  EXPECT_EQ(lines[1], "=== Lossless JSON v2 (shredded): keys.json (full file) ===");
  EXPECT_EQ(lines[3], "Lines: 1,234 | structured: 1,234 | verbatim: 0 | columns: 1234 | keys: 1234");
  EXPECT_EQ(lines[5], "Streams (raw -> lzma):");
  // Compares the label and its padding; the size after it depends on the compressor.
  EXPECT_EQ(lines[14].substr(0, 22), "QV-5 v2 lossless:     ");
  EXPECT_EQ(lines[15].substr(0, 22), "plain LZMA (preset0): ");
  EXPECT_EQ(lines[18], "LOSSLESS (byte-for-byte): True");

  EXPECT_EQ(shred::winner_line(SHRED_HARNESS, 8000, 9000), "Winner: QV-5 v2 WINS by 12.5%  (1.12x)");
  EXPECT_EQ(shred::winner_line(SHRED_HARNESS, 1000, 1500), "Winner: QV-5 v2 WINS by 50.0%  (1.50x)");

  dir.write("bad.json", "{\"a\":\"\xff\"}\n");
  auto bad = test::run_program(HARNESS, {"bad.json"}, dir.dir());
  EXPECT_EQ(bad.status, 2);
  // Encoding fails before the first report line is written, so stdout stays empty and the message
  // goes to stderr.
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.substr(0, 41), "error: the input is not valid UTF-8 text ");
}

TEST(ShredHarness, StreamNamesAreUtf8) {
  auto read = [](BytesView blob) { return deserialize_stream_blob(blob, 1 << 20, SHRED_HARNESS.names); };
  // The name is the single byte FF. This harness decodes names strictly, whereas the derive
  // harness returns them byte by byte.
  EXPECT_EQ(test::error_of([&] { read(hx("01 01 FF 00")); }).substr(0, 19), "UnicodeDecodeError:");
  StreamMap m;
  m.set("\xc3\xa9", "v");
  EXPECT_EQ(read(serialize_stream_blob(m, 0).blob).keys(), std::vector<std::string>{"\xc3\xa9"});
}

}  // namespace
}  // namespace qv5
