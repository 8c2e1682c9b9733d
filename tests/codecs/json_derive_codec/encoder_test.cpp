// Encoding of the derive codec: stream layout, line classification, ids and
// the line limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/json_derive_codec/json_derive_codec.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/varint.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using namespace std::string_literals;
using test::hx;

// The final newline travels apart from the lines and ends up in meta, not as one more empty line.
// A text of {} and a newline is one line with the flag set; an empty text is one empty line with
// the flag clear.
LinesResult encode_text(ShredDeriveJSON& codec, BytesView text) {
  TextLines t = split_text_lines(text);
  return codec.encode_lines(t.lines, t.trailing_newline);
}

TEST(DeriveEncode, WorkedExample) {
  test::TempDir dir;
  const std::string path = dir.write("in.ndjson", "{\"a\":[1,\"x\"],\"b\":{}}\n");
  ShredDeriveJSON codec;
  EncodeResult r = codec.encode(path);
  // Comparing the whole vector fixes the order of the streams as well as their names.
  EXPECT_EQ(r.streams.keys(), (std::vector<std::string>{"meta", "flags", "tape", "keyvocab", "rules",
                                                         "value_index", "values", "verbatim"}));
  EXPECT_EQ(r.streams.at("meta"), hx("01 01"));
  EXPECT_EQ(r.streams.at("flags"), hx("01"));
  // 01 02 opens the root with two members. 00 02 02 is key 0 with an array of two, and 00 00 twice
  // is a leaf of column 0. 01 01 00 is key 1 with an empty object.
  EXPECT_EQ(r.streams.at("tape"), hx("01 02 00 02 02 00 00 00 00 01 01 00"));
  EXPECT_EQ(r.streams.at("keyvocab"), "\"a\"\n\"b\"");
  // One column of 5 bytes: the 1, a newline and the x with its quotes. Both elements share it
  // because their index in the array does not tell columns apart.
  EXPECT_EQ(r.streams.at("value_index"), hx("01 05"));
  EXPECT_EQ(r.streams.at("values"), "1\n\"x\"");
  EXPECT_EQ(r.streams.at("verbatim"), "");
  EXPECT_EQ(stats_repr(r.stats),
            "{'lines': 1, 'structured': 1, 'verbatim': 0, 'columns': 1, 'keys': 2, 'derived': 0}");
  EXPECT_EQ(r.original, read_file(path));
  EXPECT_EQ(codec.decode(r.streams), r.original);
}

TEST(DeriveEncode, RulesStreamCarriesTheWholeTable) {
  ShredDeriveJSON codec;
  // The input has no leaf and so no column, yet the table is written in full.
  const Bytes rules = encode_text(codec, "{}").streams.at("rules");
  // Rule 0 first: two parts (the API repos prefix, ""), one source, column 0.
  const std::string api_repos = "https://api.github.com/repos/";
  // 0F is the count of 15 rules, 02 the two parts and 1D the prefix length, 29. After the prefix
  // come 00 for the empty part, 01 for one source and 00 for its column, hence three bytes on
  // either side.
  EXPECT_EQ(rules.substr(0, 3 + api_repos.size() + 3),
            hx("0F 02 1D") + api_repos + hx("00 01 00"));
  // Read back, it is the table with every source column 0.
  ByteCursor c(rules);
  // The cursor only moves forward, so the reads must follow the order of the layout. The counts
  // use ASSERT because after a wrong one the later reads would start at the wrong byte.
  ASSERT_EQ(c.varint(), RULES.size());
  for (const auto& rule : RULES) {
    ASSERT_EQ(c.varint(), rule.parts.size());
    for (const auto& p : rule.parts) EXPECT_EQ(c.take(static_cast<size_t>(c.varint())), p);
    ASSERT_EQ(c.varint(), rule.sources.size());
    for (size_t i = 0; i < rule.sources.size(); ++i) EXPECT_EQ(c.varint(), 0u);
  }
  EXPECT_TRUE(c.at_end());
  EXPECT_EQ(RULE_BY_PATH.at("/actor/display_login"), 3u);
  EXPECT_EQ(RULE_BY_PATH.size(), 15u);
}

TEST(DeriveEncode, EdgeTable) {
  // Each row lists every stream but rules, which does not depend on the row's purpose and has its
  // own test above.
  struct Case {
    const char* name;
    Bytes text;
    // Columns go by path, with * standing for an array element, so a key spelled a/b meets b
    // inside a, and a key spelled * meets the elements of an array. Sharing loses nothing, since
    // the tape takes the texts in the order they were written: 1 for the first leaf, 2 for the
    // second.
    Bytes meta, flags, tape, keyvocab, value_index, values, verbatim;
    // A line counts as structured or verbatim as a whole. A leading blank, a carriage return at
    // the end, a repeated key or an escaped solidus each send the line to verbatim, where lines
    // are joined by newlines with none added at the end: "[1,2]", " {}" and an empty line end in
    // the newline before the empty one.
    const char* stats;
  } cases[] = {
      {"empty file", "", hx("01 00"), hx("00"), "", "", hx("00"), "", "",
       "{'lines': 1, 'structured': 0, 'verbatim': 1, 'columns': 0, 'keys': 0, 'derived': 0}"},
      {"single newline", "\n", hx("01 01"), hx("00"), "", "", hx("00"), "", "",
       "{'lines': 1, 'structured': 0, 'verbatim': 1, 'columns': 0, 'keys': 0, 'derived': 0}"},
      {"empty object, no final newline", "{}", hx("01 00"), hx("01"), hx("01 00"), "", hx("00"), "", "",
       "{'lines': 1, 'structured': 1, 'verbatim': 0, 'columns': 0, 'keys': 0, 'derived': 0}"},
      {"array, leading blank, blank line", "[1,2]\n {}\n\n", hx("03 01"), hx("00 00 00"), "", "", hx("00"),
       "", "[1,2]\n {}\n",
       "{'lines': 3, 'structured': 0, 'verbatim': 3, 'columns': 0, 'keys': 0, 'derived': 0}"},
      {"bytes above 0x7F as themselves", "{\"\xe9\":\"\xc3\xa9\"}\n", hx("01 01"), hx("01"),
       hx("01 01 00 00 00"), "\"\xe9\"", hx("01 04"), "\"\xc3\xa9\"", "",
       "{'lines': 1, 'structured': 1, 'verbatim': 0, 'columns': 1, 'keys': 1, 'derived': 0}"},
      {"key a/b and a->b share a column", R"({"a/b":1,"a":{"b":2}})", hx("01 00"), hx("01"),
       hx("01 02 00 00 00 01 01 01 02 00 00"), "\"a/b\"\n\"a\"\n\"b\"", hx("01 03"), "1\n2", "",
       "{'lines': 1, 'structured': 1, 'verbatim': 0, 'columns': 1, 'keys': 3, 'derived': 0}"},
      {"key * and array elements share a column", "{\"a\":[1]}\n{\"a\":{\"*\":2}}", hx("02 00"),
       hx("01 01"), hx("01 01 00 02 01 00 00 01 01 00 01 01 01 00 00"), "\"a\"\n\"*\"", hx("01 03"), "1\n2",
       "", "{'lines': 2, 'structured': 2, 'verbatim': 0, 'columns': 1, 'keys': 2, 'derived': 0}"},
      {"CRLF, repeated key, escaped solidus", "{\"a\":1}\r\n{\"a\":1,\"a\":2}\n{\"a\":\"\\/\"}\n",
       hx("03 01"), hx("00 00 00"), "", "", hx("00"), "",
       "{\"a\":1}\r\n{\"a\":1,\"a\":2}\n{\"a\":\"\\/\"}",
       "{'lines': 3, 'structured': 0, 'verbatim': 3, 'columns': 0, 'keys': 0, 'derived': 0}"},
  };
  for (const auto& c : cases) {
    ShredDeriveJSON codec;
    LinesResult r = encode_text(codec, c.text);
    EXPECT_EQ(r.streams.at("meta"), c.meta) << c.name;
    EXPECT_EQ(r.streams.at("flags"), c.flags) << c.name;
    EXPECT_EQ(r.streams.at("tape"), c.tape) << c.name;
    EXPECT_EQ(r.streams.at("keyvocab"), c.keyvocab) << c.name;
    EXPECT_EQ(r.streams.at("value_index"), c.value_index) << c.name;
    EXPECT_EQ(r.streams.at("values"), c.values) << c.name;
    EXPECT_EQ(r.streams.at("verbatim"), c.verbatim) << c.name;
    EXPECT_EQ(stats_repr(r.stats), c.stats) << c.name;
    // Decoding with a new codec shows that the streams carry all that is needed.
    EXPECT_EQ(ShredDeriveJSON().decode(r.streams), c.text) << c.name;
  }
}

TEST(DeriveEncode, CountsAndIdsAreVarints) {
  std::string line = "{\"a\":[";
  for (int i = 0; i < 130; ++i) line += (i ? ",0" : "0");
  line += "]}";
  ShredDeriveJSON codec;
  LinesResult r = encode_text(codec, line);
  // 130 does not fit in 7 bits: its low bits, 2, go out with the continuation bit as 82, and the
  // remaining 1 follows as 01.
  EXPECT_EQ(r.streams.at("tape").substr(0, 5), hx("01 01 00 02 82"));
  EXPECT_EQ(r.streams.at("tape")[5], '\x01');
  EXPECT_EQ(ShredDeriveJSON().decode(r.streams), line);
}

TEST(DeriveEncode, EveryCallStartsAfresh) {
  ShredDeriveJSON codec;
  const Bytes text = "{\"b\":1}\n{\"a\":{\"b\":\"x\"}}\nplain\n";
  // Leaves z and y in the codec's history. If a call kept its tables, the keys of the next text
  // would be numbered after these and the comparison with a new codec would fail.
  LinesResult first = encode_text(codec, "{\"z\":{\"y\":2}}\n");
  LinesResult a = encode_text(codec, text);
  LinesResult b = encode_text(codec, text);
  EXPECT_EQ(a.streams, b.streams);
  EXPECT_EQ(a.streams, encode_text(*std::make_unique<ShredDeriveJSON>(), text).streams);
  // Ids follow first appearance, and the b inside a reuses the entry made by the first line.
  EXPECT_EQ(a.streams.at("keyvocab"), "\"b\"\n\"a\"");
}

TEST(DeriveEncode, LineLimit) {
  test::TempDir dir;
  const std::string with_nl = dir.write("a", "{}\n{\"a\":1}\nx\n");
  const std::string without_nl = dir.write("b", "{}\n{\"a\":1}\nx");
  struct Case {
    const std::string* path;
    // A limit beyond the three lines keeps them all, and -1 leaves off the last one. With 0 no
    // line is kept, but the file's final newline still is, so the result is a lone newline or
    // nothing.
    std::optional<int64_t> max_lines;
    // original is the text that was kept, not the whole file. Whether it ends in a newline follows
    // the end of the file and not the cut: two lines of the file without a final newline end
    // without one, although a newline followed them there.
    Bytes original, meta;
  } cases[] = {
      {&with_nl, 10, "{}\n{\"a\":1}\nx\n", hx("03 01")},
      {&with_nl, 2, "{}\n{\"a\":1}\n", hx("02 01")},
      {&without_nl, 2, "{}\n{\"a\":1}", hx("02 00")},
      {&with_nl, -1, "{}\n{\"a\":1}\n", hx("02 01")},
      {&with_nl, 0, "\n", hx("00 01")},
      {&without_nl, 0, "", hx("00 00")},
  };
  for (const auto& c : cases) {
    EncodeResult r = ShredDeriveJSON().encode(*c.path, c.max_lines);
    EXPECT_EQ(r.original, c.original) << *c.max_lines;
    EXPECT_EQ(r.streams.at("meta"), c.meta) << *c.max_lines;
    EXPECT_EQ(ShredDeriveJSON().decode(r.streams), c.original) << *c.max_lines;
  }
}

}  // namespace
}  // namespace qv5
