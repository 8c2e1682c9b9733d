// Decoding of the derive codec: hand-built streams, deep tapes, damaged
// input, and round trips of awkward NDJSON through the codec and the engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/json_derive_codec/json_derive_codec.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "engine/qv5.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"
#include "tests/support/streams.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using namespace std::string_literals;
using test::hx;

// A stream map from the eight streams; rules default to an empty table.
StreamMap streams_of(Bytes meta, Bytes flags, Bytes tape, Bytes keyvocab, Bytes value_index, Bytes values,
                     Bytes verbatim, Bytes rules = hx("00")) {
  // The streams go in under the names and in the order the encoder gives them. The default rules
  // stream, 00, is a table of zero rules, so a case with a derived token on its tape passes a
  // table of its own.
  StreamMap m;
  m.set("meta", meta);
  m.set("flags", flags);
  m.set("tape", tape);
  m.set("keyvocab", keyvocab);
  m.set("rules", rules);
  m.set("value_index", value_index);
  m.set("values", values);
  m.set("verbatim", verbatim);
  return m;
}

// A rules stream with one rule: the given parts and source columns.
Bytes one_rule(const std::vector<Bytes>& parts, const std::vector<int>& sources) {
  // The layout is the rule count 01, the part count, each part as its length and bytes, the source
  // count and the source columns. Parts p and q with source column 0 give 01 02 01 70 01 71 01 00.
  Bytes r = hx("01") + test::vi(parts.size());
  for (const Bytes& p : parts) r += test::vi(p.size()) + p;
  r += test::vi(sources.size());
  for (int s : sources) r += test::vi(static_cast<uint64_t>(s));
  return r;
}

// Folds success and failure into one string, so that a table row can expect either: the decoded
// text after "ok: ", or the kind and message of the error. Only Error is caught; another exception
// type leaves the function and fails the test.
std::string decode_result(const StreamMap& m) {
  try {
    return "ok: " + ShredDeriveJSON().decode(m);
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
}

// In these rows meta is the line count as a varint and one byte that means a final newline only
// when it is 1. A flag of 0 takes the next verbatim line, while 1 or 2 reads an object from the
// tape.
TEST(DeriveDecode, EdgeTable) {
  // Token 00 is a leaf followed by its column id, 01 an object and 02 an array followed by a
  // count, 03 a derived leaf followed by its rule id. An object's members each put a key id before
  // the token, so 01 01 00 03 00 is an object of one member, key 0, derived by rule 0. Keys are
  // stored with their quotes.
  const Bytes kv_a = "\"a\"";
  struct Case {
    const char* name;
    // value_index holds the column count, then the byte length of each column's blob. An empty
    // blob still counts as one empty text, so its first leaf prints nothing and a second one is
    // out of range. Lengths are clipped to the bytes left in values: 02 FF FF 03 05 claims 65535
    // and 5 bytes, so over "12" column 0 gets both bytes and column 1 gets none.
    StreamMap streams;
    // A derived leaf is a quote, the parts with the source contents between them, the last part
    // and a quote. The source is unescaped and not escaped again, so \n in it comes back as a raw
    // newline byte. The single part L with source x gives LxL, because the same part opens and
    // closes the text. A wanted text with a NUL inside needs the s suffix, or it would end at the
    // NUL.
    std::string want;
  } cases[] = {
      {"no lines", streams_of(hx("00 00"), "", "", "", hx("00"), "", ""), "ok: "},
      {"no lines, trailing newline", streams_of(hx("00 01"), "", "", "", hx("00"), "", ""), "ok: \n"},
      {"one empty verbatim line", streams_of(hx("01 00"), hx("00"), "", "", hx("00"), "", ""), "ok: "},
      {"two empty verbatim lines", streams_of(hx("02 01"), hx("00 00"), "", "", hx("00"), "", "\n"),
       "ok: \n\n"},
      {"trailing byte 2 is no newline", streams_of(hx("01 02"), hx("00"), "", "", hx("00"), "", "x"), "ok: x"},
      {"flag 2 is structured", streams_of(hx("01 00"), hx("02"), hx("01 00"), "", hx("00"), "", ""), "ok: {}"},
      {"token 7 reads as an array",
       streams_of(hx("01 00"), hx("01"), hx("01 01 00 07 00"), kv_a, hx("00"), "", ""), "ok: {\"a\":[]}"},
      {"empty blob is one empty text",
       streams_of(hx("01 00"), hx("01"), hx("01 01 00 00 00"), kv_a, hx("01 00"), "", ""), "ok: {\"a\":}"},
      {"second leaf on an empty blob",
       streams_of(hx("01 00"), hx("01"), hx("01 02 00 00 00 00 00 00"), kv_a, hx("01 00"), "", ""),
       "IndexError: list index out of range"},
      {"derived leaf without source content gets NUL",
       streams_of(hx("01 00"), hx("01"), hx("01 01 00 03 00"), kv_a, hx("00"), "", "",
                  one_rule({"p", "q"}, {0})),
       "ok: {\"a\":\"p\0q\"}"s},
      {"derived leaf from an escaped source",
       streams_of(hx("01 00"), hx("01"), hx("01 02 00 00 00 00 03 00"), kv_a, hx("01 08"), "\"a\\nb\\\"\"",
                  "", one_rule({"", ""}, {0})),
       "ok: {\"a\":\"a\\nb\\\"\",\"a\":\"a\nb\"\"}"},
      {"rule with as many parts as sources closes with its last part",
       streams_of(hx("01 00"), hx("01"), hx("01 02 00 00 00 00 03 00"), kv_a, hx("01 03"), "\"x\"", "",
                  one_rule({"L"}, {0})),
       "ok: {\"a\":\"x\",\"a\":\"LxL\"}"},
      {"extra bytes everywhere are ignored",
       streams_of(hx("01 00 09"), hx("01 01"), hx("01 01 00 00 00 05"), kv_a + "\nzz", hx("01 01 07"),
                  "1\n2\0zz"s, "v", hx("00 33")),
       "ok: {\"a\":1}"},
      {"rule id out of range",
       streams_of(hx("01 00"), hx("01"), hx("01 01 00 03 01"), kv_a, hx("00"), "", "", one_rule({""}, {})),
       "IndexError: rule id out of range"},
      {"rule without parts",
       streams_of(hx("01 00"), hx("01"), hx("01 01 00 03 00"), kv_a, hx("00"), "", "", one_rule({}, {})),
       "IndexError: rule has too few literal parts"},
      {"key id out of range", streams_of(hx("01 00"), hx("01"), hx("01 01 05 00 00"), kv_a, hx("01 01"), "1", ""),
       "IndexError: key id out of range"},
      {"column id out of range",
       streams_of(hx("01 00"), hx("01"), hx("01 01 00 00 01"), kv_a, hx("01 01"), "1", ""),
       "IndexError: column id out of range"},
      {"tape ends inside a varint", streams_of(hx("01 00"), hx("01"), hx("01 81"), "", hx("00"), "", ""),
       "ValueError: truncated varint"},
      {"tape ends where a token is due", streams_of(hx("01 00"), hx("01"), hx("01 01 00"), kv_a, hx("00"), "", ""),
       "IndexError: tape ended where a token was due"},
      {"meta without trailing byte", streams_of(hx("01"), hx("00"), "", "", hx("00"), "", ""),
       "IndexError: meta has no trailing-newline byte"},
      {"fewer flags than lines", streams_of(hx("02 00"), hx("00"), "", "", hx("00"), "", "a\nb"),
       "IndexError: fewer flags than lines"},
      {"no verbatim line left", streams_of(hx("03 00"), hx("00 00 00"), "", "", hx("00"), "", "a\nb"),
       "IndexError: no verbatim line left"},
      {"malformed string leaf, read by no rule",
       streams_of(hx("01 00"), hx("01"), hx("01 01 00 00 00"), kv_a, hx("01 04"), "\"ab\\", ""),
       "ValueError: leaf text is not one JSON string literal"},
      {"blob lengths beyond the stream are cut",
       streams_of(hx("01 00"), hx("01"), hx("01 02 00 00 00 00 00 01"), kv_a, hx("02 FF FF 03 05"), "12", ""),
       "ok: {\"a\":12,\"a\":}"},
      {"rebuilt character above 0xFF",
       streams_of(hx("01 00"), hx("01"), hx("01 02 00 00 00 00 03 00"), kv_a, hx("01 08"), "\"\\u0100\"", "",
                  one_rule({"", ""}, {0})),
       "UnicodeEncodeError: 'latin-1' codec can't encode character '\\u0100' in position 19: ordinal not in "
       "range(256)"},
  };
  // The position in the UnicodeEncodeError row counts characters of the output: the object's
  // start, the escaped leaf and the second key with its opening quote fill 0 to 18, so the rebuilt
  // character stands at 19.
  for (const auto& c : cases) EXPECT_EQ(decode_result(c.streams), c.want) << c.name;

  // Works on a copy of the row with no lines at all: the rules stream has to be present even when
  // nothing on the tape refers to it.
  StreamMap missing = cases[0].streams;
  missing.erase("rules");
  EXPECT_EQ(decode_result(missing), "KeyError: 'rules'");
}

// Code that recursed once per level would risk running out of stack on this input. The root object
// counts as a level, so 999,999 arrays inside it reach the limit of 1,000,000 exactly.
TEST(DeriveDecode, MillionLevelsDeep) {
  // {"a":[[[...]]]}: the root object and 999,999 arrays.
  const size_t arrays = 999999;
  // The root has one member, key 0, whose value is a chain of one-element arrays around an empty
  // one. The loop therefore stops one short: three arrays would be 01 01 00, 02 01, 02 01, 02 00.
  Bytes tape = hx("01 01 00");
  for (size_t i = 0; i + 1 < arrays; ++i) tape += hx("02 01");
  tape += hx("02 00");
  const StreamMap m = streams_of(hx("01 00"), hx("01"), tape, "\"a\"", hx("00"), "", "");
  const std::string want = "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  EXPECT_EQ(ShredDeriveJSON().decode(m), want);
  // The encoder takes such a line as structured, and one level more verbatim.
  ShredDeriveJSON codec;
  EXPECT_EQ(codec.encode_lines({want}, false).streams.at("tape"), tape);
  // The substring drops the five bytes before the first bracket and the closing brace, which
  // leaves the brackets alone. One more pair around them makes 1,000,001 levels.
  const std::string deeper = "{\"a\":[" + want.substr(5, want.size() - 6) + "]}";
  EXPECT_EQ(codec.encode_lines({deeper}, false).streams.at("flags"), hx("00"));

  // Here the loop runs the full count, so the empty array at the end is number 1,000,000 and, with
  // the root, one level too many.
  Bytes too_deep = hx("01 01 00");
  for (size_t i = 0; i < arrays; ++i) too_deep += hx("02 01");
  too_deep += hx("02 00");
  EXPECT_EQ(decode_result(streams_of(hx("01 00"), hx("01"), too_deep, "\"a\"", hx("00"), "", "")),
            "ValueError: tape nested deeper than 1000000 levels");
}

// The two lines hold the same keys in opposite order, so a key table left over from the frame
// before would mix up login and display_login. The first frame has a final newline and the second
// has none, so that too must come from each frame's own meta. Decoding the first again shows that
// the second left nothing behind.
TEST(DeriveDecode, FramesDecodeOnTheirOwn) {
  ShredDeriveJSON codec;
  const Bytes f1 = R"({"actor":{"login":"ann","display_login":"ann"}})";
  const Bytes f2 = R"({"actor":{"display_login":"ann","login":"ann"}})";
  const StreamMap s1 = codec.encode_lines({f1}, true).streams;
  const StreamMap s2 = codec.encode_lines({f2}, false).streams;
  ShredDeriveJSON dec;
  EXPECT_EQ(dec.decode(s1), f1 + "\n");
  EXPECT_EQ(dec.decode(s2), f2);
  EXPECT_EQ(dec.decode(s1), f1 + "\n");
}

// Awkward NDJSON: every byte sequence must come back.
const std::vector<Bytes>& awkward_inputs() {
  // Built once and shared by the round-trip and end-to-end tests. The empty text and the lone
  // newline both hold one empty line and differ only in the final newline. Numbers such as 1E400,
  // -0 and 1.0 would change if they were parsed and printed again, so they have to come back as
  // text.
  static const std::vector<Bytes> inputs = {
      "",
      "\n",
      "\n\n",
      "{\"a\":1}",
      "{\"a\":1}\r\n{\"b\":2}\r\n",
      "{\"caf\xe9\":\"\xe9t\xe9\"}\n\xff\xfe\x80 latin-1 and broken UTF-8\n",
      "\xef\xbb\xbf{\"bom\":1}\n",
      "[1,2]\n\"s\"\n42\nnull\n",
      "{\"a\":1,\"a\":2}\n{\"a\":{\"b\":1,\"b\":1}}\n",
      "{\"n\":1E400}\n{\"n\":-0}\n{\"n\":1.0}\n{\"n\":1e16}\n{\"n\":1e+16}\n{\"n\":NaN}\n",
      "{\"s\":\"\\u0000\\u001f\\n\\\"\\\\\"}\n{\"s\":\"\\u00e9\"}\n",
      "{\"actor\":{\"login\":\"a\\u0000b\",\"display_login\":\"a\\u0000b\"}}\n",
      "  {\"lead\":1}\n{\"trail\":1} \n{\"a\":[1,{\"b\":[]},{}]}\n",
      "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}\n",
  };
  return inputs;
}

TEST(DeriveDecode, AwkwardInputsRoundTrip) {
  for (const Bytes& text : awkward_inputs()) {
    ShredDeriveJSON codec;
    TextLines t = split_text_lines(text);
    // A new object decodes, so the streams alone must be enough; state kept by the encoding codec
    // cannot help.
    EXPECT_EQ(ShredDeriveJSON().decode(codec.encode_lines(t.lines, t.trailing_newline).streams), text)
        << test::lines_of(text).size();
  }
}

// A large stream of events goes out in pieces of about a MiB, which
// together are the whole text.
TEST(DeriveDecode, DecodeToHandsLargeOutputOutInPieces) {
  Bytes text;
  // Stops once the text has reached 3 MiB. A line that is not JSON comes before every 991st event,
  // the first included, so verbatim and structured lines both occur in the output.
  for (int i = 0; text.size() < (size_t(3) << 20); ++i) {
    if (i % 991 == 0) text += "not json\n";
    text += "{\"id\":" + std::to_string(i) + ",\"actor\":{\"login\":\"u" + std::to_string(i % 13) +
            "\",\"display_login\":\"u" + std::to_string(i % 13) + "\"},\"ok\":" + (i % 3 ? "true" : "false") +
            "}\n";
  }
  ShredDeriveJSON codec;
  TextLines t = split_text_lines(text);
  const StreamMap streams = codec.encode_lines(t.lines, t.trailing_newline).streams;
  std::vector<Bytes> pieces;
  // Each view is copied into its own Bytes, so the checks below do not depend on a view outliving
  // its callback.
  ShredDeriveJSON().decode_to(streams, [&](BytesView piece) { pieces.emplace_back(piece); });
  Bytes joined;
  for (const Bytes& p : pieces) {
    // The 256 bytes of slack are more than a line of this text takes. Two pieces of this greatest
    // size hold 2 MiB and 512 bytes, less than the text, so three is the smallest count that can
    // be right.
    EXPECT_LE(p.size(), (size_t(1) << 20) + 256);
    joined += p;
  }
  EXPECT_GE(pieces.size(), 3u);
  // Compared as a bool, so that a mismatch does not print megabytes of text.
  EXPECT_EQ(joined == text, true);
}

TEST(DeriveDecode, DamagedStreamsAndContainersFailCleanly) {
  // A real encode with rules, escapes and verbatim lines.
  const Bytes text =
      "{\"actor\":{\"id\":1,\"login\":\"a\\nb\",\"display_login\":\"a\\nb\"},\"v\":[1.5,\"\\u0001\",{}]}\n"
      "plain\n{\"actor\":{\"login\":\"zz\",\"display_login\":\"zz\"}}\n";
  ShredDeriveJSON codec;
  TextLines t = split_text_lines(text);
  const StreamMap good = codec.encode_lines(t.lines, t.trailing_newline).streams;
  // The undamaged streams must decode first; otherwise the checks below could pass on errors that
  // have nothing to do with the damage.
  ASSERT_EQ(ShredDeriveJSON().decode(good), text);
  // The damaged maps go straight to the decoder, with no container to unpack in between.
  test::decode_damaged_streams(good, 1, 1, "\x80\x80\x80",
                               [](const StreamMap& m) { test::limited<ShredDeriveJSON>().decode(m); });
  const Bytes container = pack(good, 1).blob;
  // A changed container may still unpack and decode, so the output is not compared. Only Error is
  // accepted as a failure; another exception type fails the test.
  for (const Bytes& bad : test::mutated_copies(container, 7, 3, "junk")) {
    try {
      ShredDeriveJSON().decode(unpack(bad));
    } catch (const Error&) {
    }
  }
}

TEST(DeriveEndToEnd, CompressAndStream) {
  test::TempDir dir;
  Bytes text;
  // Texts without a final newline run into the next one, so the fourth and fifth inputs meet in a
  // line of two objects side by side.
  for (const Bytes& b : awkward_inputs()) text += b;
  // Fifty more lines make sure that the streamed run, at 7 lines a chunk, is cut into several
  // chunks.
  for (int i = 0; i < 50; ++i)
    text += "{\"id\":" + std::to_string(i) + ",\"actor\":{\"login\":\"u" + std::to_string(i % 7) +
            "\",\"display_login\":\"u" + std::to_string(i % 7) + "\"}}\n";
  const std::string in = dir.write("events.ndjson", text);
  const std::string qv5 = std::string(QV5_BIN_DIR) + "/qv5";
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--stream", "--chunk-lines", "7"}}) {
    std::vector<std::string> args = {"compress", "json", in, dir.path("e.qv5")};
    // The options go right after the subcommand, ahead of the codec name and the paths.
    args.insert(args.begin() + 1, extra.begin(), extra.end());
    auto c = test::run_program(qv5, args);
    ASSERT_EQ(c.status, 0) << c.err;
    auto d = test::run_program(qv5, {"decompress", dir.path("e.qv5"), dir.path("back")});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(read_file(dir.path("back")), text);
    // Both outputs are removed so that the second run cannot pass on files left by the first.
    std::remove(dir.path("e.qv5").c_str());
    std::remove(dir.path("back").c_str());
  }
}

}  // namespace
}  // namespace qv5
