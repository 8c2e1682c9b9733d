// The multi-template NDJSON codec: layout, template choice, round trips,
// decode of hand-made maps, template listing and per-template queries.
#include <gtest/gtest.h>

#include "codecs/multi_template_ndjson/multi_template_ndjson.hpp"
#include "core/files.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/streams.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using test::error_of;
using test::hx;

// Drives the codec from outside: small builders make NDJSON text, encode_text writes it to a
// temporary file because encode takes a path, and the tests compare the resulting streams byte for
// byte before decoding them back. Lines whose shape earned a template go into that template's own
// tN: streams, the rest into the top-level verbatim stream, and line_map restores their order. A
// test passes its own codec when it later reads state that encode leaves in the object, such as
// stored_streams; otherwise a local one serves. The input file is gone once encode_text returns,
// so results are used without it.
EncodeResult encode_text(BytesView data, std::optional<int64_t> max_lines = std::nullopt,
                         MultiTemplateJSON* codec = nullptr) {
  test::TempDir dir;
  const std::string p = dir.write("in.ndjson", data);
  MultiTemplateJSON local;
  return (codec ? *codec : local).encode(p, max_lines);
}

// n lines of shape `s`: {"<s>":<i>}.
Bytes shape(const std::string& s, int n, int from = 0) {
  // The values run from `from` to from + n - 1, so shape("a", 2, 5) gives {"a":5} and {"a":6}.
  // Each line ends in a newline, which makes results safe to concatenate.
  Bytes out;
  for (int i = 0; i < n; ++i) out += "{\"" + s + "\":" + std::to_string(from + i) + "}\n";
  return out;
}

// Several event shapes interleaved, a rare one, and many small ones.
Bytes mixed() {
  // The 60 passes give 20 lines of each of three shapes, and passes 0, 20 and 40 add a rare line,
  // 63 lines in all. The timestamp is 100 + i, so it is unique per structured line; the query test
  // counts on that.
  Bytes out;
  for (int i = 0; i < 60; ++i) {
    if (i % 3 == 0) out += "{\"ts\":" + std::to_string(100 + i) + ",\"kind\":\"view\",\"page\":\"/p" + std::to_string(i % 5) + "\"}\n";
    if (i % 3 == 1) out += "{\"ts\":" + std::to_string(100 + i) + ",\"user\":{\"id\":" + std::to_string(i % 7) + "},\"amount\":" + std::to_string(i) + ".5}\n";
    // This shape alone ends in CRLF, so a round trip has to keep two kinds of line ending within
    // one input.
    if (i % 3 == 2) out += "{\"ts\":" + std::to_string(100 + i) + ",\"ok\":" + (i % 2 ? "true" : "false") + "}\r\n";
    // The byte ff is not valid UTF-8, and three such lines are too few to earn a template, so they
    // travel through the verbatim stream.
    if (i % 20 == 0) out += "rare \xff line\n";
  }
  return out;
}

TEST(Qjson2Layout, TwelveLines) {
  Bytes in;
  for (int i = 0; i < 12; ++i) {
    const bool first = i % 4 != 3;
    in += first ? "{\"a\":" + std::to_string(i) + "}\n" : "plain " + std::to_string(i) + "x\n";
  }
  // "plain <n>x" holds a number too, so the other shape is one template of 3.
  MultiTemplateJSON codec;
  EncodeResult r = encode_text(in, std::nullopt, &codec);
  std::vector<std::string> names;
  for (const auto& kv : r.streams) names.push_back(kv.first);
  // The order of the names is checked too: the template's seven streams come first, then the three
  // top-level ones.
  EXPECT_EQ(names, (std::vector<std::string>{"t0:meta", "t0:template", "t0:paths", "t0:row_modes",
                                             "t0:verbatim", "t0:index", "t0:blocks", "meta",
                                             "line_map", "verbatim"}));
  // The fields are the row count (0c = 12), the final-newline flag and the number of templates.
  EXPECT_EQ(r.streams.at("meta"), hx("0c 01 01"));
  // One entry per row: 0 takes the next verbatim line, and k + 1 takes the next line of template
  // k. Every fourth entry is therefore 00.
  EXPECT_EQ(r.streams.at("line_map"), hx("01 01 01 00 01 01 01 00 01 01 01 00"));
  // Verbatim lines are joined by newlines with none after the last, so the stream alone does not
  // tell whether the input ended in one; the flag in meta does.
  EXPECT_EQ(r.streams.at("verbatim"), "plain 3x\nplain 7x\nplain 11x");
  EXPECT_EQ(codec.stored_streams(), (std::vector<std::string>{"t0:blocks"}));
  EXPECT_EQ(stats_repr(r.stats),
            "{'rows': 12, 'templates': 1, 'verbatim': 3, 'structured': 9, 'coverage': 0.75}");
  EXPECT_EQ(MultiTemplateJSON().decode(r.streams), in);
}

// Covers inputs around the limits: empty text still counts as one empty row, a line limit of 0
// leaves no rows and reports full coverage, and 8 lines of a shape earn a template where 7 do not
// (8 / 15 rounds to 0.533).
TEST(Qjson2Layout, EdgesAndCoverage) {
  struct Case {
    Bytes input;
    std::optional<int64_t> max_lines;
    Bytes meta;
    std::string stats;
  };
  const Bytes sixteen = shape("a", 1) + Bytes(15, '\n');  // one structured line of 16
  const std::vector<Case> cases = {
      {"", std::nullopt, hx("01 00 00"),
       "{'rows': 1, 'templates': 0, 'verbatim': 1, 'structured': 0, 'coverage': 0.0}"},
      {"\n", std::nullopt, hx("01 01 00"),
       "{'rows': 1, 'templates': 0, 'verbatim': 1, 'structured': 0, 'coverage': 0.0}"},
      {shape("a", 3), 0, hx("00 01 00"),
       "{'rows': 0, 'templates': 0, 'verbatim': 0, 'structured': 0, 'coverage': 1.0}"},
      // 15 empty lines make a template with no value: neither structured nor
      // top-level verbatim.
      {sixteen, std::nullopt, hx("10 01 01"),
       "{'rows': 16, 'templates': 1, 'verbatim': 1, 'structured': 0, 'coverage': 0.0}"},
      {shape("a", 8) + shape("b", 7), std::nullopt, hx("0f 01 01"),
       "{'rows': 15, 'templates': 1, 'verbatim': 7, 'structured': 8, 'coverage': 0.533}"},
  };
  for (const auto& c : cases) {
    EncodeResult r = encode_text(c.input, c.max_lines);
    EXPECT_EQ(r.streams.at("meta"), c.meta) << c.input;
    EXPECT_EQ(stats_repr(r.stats), c.stats) << c.input;
    // The comparison is with r.original, not with the input, because a line limit shortens what
    // was encoded.
    EXPECT_EQ(MultiTemplateJSON().decode(r.streams), r.original);
  }
  // 8 of 128 (0.0625) rounds half to even.
  Bytes eighth = shape("a", 8);
  // The 120 equal "q" lines form a second template, but they hold no value and so add nothing to
  // the structured count. That leaves 8 structured rows out of 128.
  for (int i = 0; i < 120; ++i) eighth += "q\n";
  EXPECT_EQ(stats_repr(encode_text(eighth).stats),
            "{'rows': 128, 'templates': 2, 'verbatim': 0, 'structured': 8, 'coverage': 0.062}");
  // The limit applies before shapes are counted: "zz" is never seen, and the two remaining rows
  // are too few for a template.
  EXPECT_EQ(stats_repr(encode_text(shape("a", 2) + "zz\n", 2).stats),
            "{'rows': 2, 'templates': 0, 'verbatim': 2, 'structured': 0, 'coverage': 0.0}");
  EncodeResult lim = encode_text(shape("a", 3), 2);
  EXPECT_EQ(lim.original, shape("a", 2));
}

// At most 32 templates are kept, ranked by line count, with ties going to the shape seen first.
// Shape k40 has 10 lines and wins; k0 to k30 fill the other 31 places, and k31 to k39 stay
// verbatim.
TEST(Qjson2Encode, ChoiceOfTemplates) {
  // 40 shapes of 9 lines and one of 10, interleaved: the 10 first, then 31
  // of the 9s in order of first appearance.
  Bytes in;
  for (int round = 0; round < 10; ++round)
    for (int s = 0; s < 41; ++s)
      if (round < 9 || s == 40) in += "{\"k" + std::to_string(s) + "\":" + std::to_string(round) + "}\n";
  MultiTemplateJSON codec;
  // The row count 40 * 9 + 10 = 370 needs two varint bytes: 370 = 2 * 128 + 114, written as f2 02.
  // The last byte, 20, is the 32 templates.
  EncodeResult r = encode_text(in, std::nullopt, &codec);
  EXPECT_EQ(r.streams.at("meta"), hx("f2 02 01 20"));
  EXPECT_EQ(codec.stored_streams().size(), 32u);
  EXPECT_EQ(codec.stored_streams().back(), "t31:blocks");
  auto list = codec.templates(r.streams);
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list[0].fields, (std::vector<Bytes>{"k40"}));
  EXPECT_EQ(list[0].n_struct, 10u);
  EXPECT_EQ(list[1].fields, (std::vector<Bytes>{"k0"}));
  EXPECT_EQ(list[31].fields, (std::vector<Bytes>{"k30"}));
  EXPECT_EQ(codec.decode(r.streams), in);

  // Round trips over interleaved shapes, a rare one and CRLF lines.
  const Bytes m = mixed();
  EncodeResult rm = encode_text(m);
  // Only the start of the text is compared, which pins the row, template and verbatim counts and
  // leaves the remaining figures open.
  EXPECT_EQ(stats_repr(rm.stats).substr(0, 45), "{'rows': 63, 'templates': 3, 'verbatim': 3, '");
  EXPECT_EQ(MultiTemplateJSON().decode(rm.streams), m);
}

// A failed encode must leave no files behind and must not change stored_streams. The bad row group
// of -3 goes unnoticed until a template has to be encoded, which is why the first encode succeeds.
TEST(Qjson2Encode, TemporaryFilesGoOnFailure) {
  test::PrivateTmpdir tmp;
  MultiTemplateJSON codec(-3);
  codec.encode(tmp.dir().write("ok.ndjson", "x\n"));  // no template: nothing to encode
  std::vector<std::string> before = codec.stored_streams();
  // This has to run before in.ndjson is written below, since it relies on the file being absent.
  EXPECT_EQ(error_of([&] { codec.encode(tmp.dir().path("in.ndjson")); }).substr(0, 17),
            "FileNotFoundError");
  tmp.dir().write("in.ndjson", shape("a", 9));
  EXPECT_EQ(error_of([&] { codec.encode(tmp.dir().path("in.ndjson")); }),
            "ValueError: qjson: row_group must be positive");
  // Only the two inputs written by the test remain in the directory.
  EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"in.ndjson", "ok.ndjson"}));
  EXPECT_EQ(codec.stored_streams(), before);
}

// With twelve templates the prefixes t1:, t10: and t11: exist side by side, so a lookup that
// ignored the colon would mix them up. Each template holds a single line, which makes asking for
// too many easy.
TEST(Qjson2Decode, HandMadeMaps) {
  // Twelve templates of one line each, built from real sub-encodings.
  const EncodeResult one = [] {
    test::TempDir d;
    return QueryableJSON().encode(d.write("x", "{\"v\":1}"));
  }();
  StreamMap s;
  for (int t = 0; t < 12; ++t)
    for (const auto& [name, bytes] : one.streams) s.set("t" + std::to_string(t) + ":" + name, bytes);
  s.set("meta", hx("04 01 0c ff"));  // bytes after the count are ignored
  // Reads as template 1, verbatim, verbatim, template 11. Meta announces four rows, so the fifth
  // entry, 07, is never used.
  s.set("line_map", hx("02 00 00 0c 07"));
  s.set("verbatim", "a\nb");
  EXPECT_EQ(MultiTemplateJSON().decode(s), "{\"v\":1}\na\nb\n{\"v\":1}\n");
  // Seven streams belong to template 1; those of templates 10 and 11 are not counted in.
  EXPECT_EQ(MultiTemplateJSON::sub_streams(s, 1).size(), 7u);
  // Template 1 is named twice but holds one line, so the second request fails.
  s.set("line_map", hx("02 02 00 00"));
  EXPECT_EQ(error_of([&] { MultiTemplateJSON().decode(s); }),
            "IndexError: qjson2: line map asks template 1 for more lines than it holds");
  // 0d stands for template 12, one past the last valid index, 11.
  s.set("line_map", hx("0d 00 00 00"));
  EXPECT_EQ(error_of([&] { MultiTemplateJSON().decode(s); }),
            "IndexError: qjson2: line map names template 12 of 12");
  // Four verbatim rows are asked for, while the stream "a\nb" holds two.
  s.set("line_map", hx("00 00 00 00"));
  EXPECT_EQ(error_of([&] { MultiTemplateJSON().decode(s); }),
            "IndexError: qjson2: row modes ask for more verbatim lines than the stream holds");
  // One entry for four rows: the map runs out at the second.
  s.set("line_map", hx("00"));
  EXPECT_EQ(error_of([&] { MultiTemplateJSON().decode(s); }), "ValueError: truncated varint");
  // Zero rows are announced, yet the thirteenth template is still looked up, and its missing meta
  // stream is what gets reported.
  s.set("meta", hx("00 02 0d"));  // a count beyond the templates present
  EXPECT_EQ(error_of([&] { MultiTemplateJSON().decode(s); }), "KeyError: 'meta'");
  // The newline flag 02 counts as set, so zero rows decode to a lone newline.
  s.set("meta", hx("00 02 00"));
  EXPECT_EQ(MultiTemplateJSON().decode(s), "\n");
  // With the flag byte missing the error is an index error and not a truncated varint.
  s.set("meta", hx("00"));
  EXPECT_EQ(error_of([&] { MultiTemplateJSON().decode(s); }), "IndexError: index out of range");
}

// Template lines carry ts = 100 + i, so the closed range 120 to 140 matches i = 20 to 40. That is
// 21 rows spread over the three templates, with both ends included.
TEST(Qjson2Query, ListingAndPerTemplateQueries) {
  const Bytes m = mixed();
  MultiTemplateJSON codec;
  EncodeResult r = encode_text(m, std::nullopt, &codec);
  auto list = codec.templates(r.streams);
  ASSERT_EQ(list.size(), 3u);
  // Damaged blocks do not disturb the listing.
  StreamMap damaged = r.streams;
  damaged.set("t0:blocks", "junk");
  EXPECT_EQ(codec.templates(damaged).size(), 3u);
  // Every template answers ts in [120, 140] with its own lines.
  size_t total = 0;
  for (const auto& t : list) {
    // Predicates and the projection address a field by its position in the template's field list,
    // so the position of ts is looked up for each template.
    const int64_t ts = std::find(t.fields.begin(), t.fields.end(), "ts") - t.fields.begin();
    PredicateMap where;
    where.set(ts, Predicate::between(BigInt(120), BigInt(140)));
    // Only ts is projected, so it is column 0 of each returned row, whatever its position in the
    // template.
    QueryResult q = codec.query(r.streams, static_cast<int64_t>(t.index), where, std::vector<int64_t>{ts});
    for (const auto& row : q.rows) {
      const int v = std::stoi(row[0]);
      EXPECT_TRUE(v >= 120 && v <= 140);
    }
    total += q.rows.size();
  }
  EXPECT_EQ(total, 21u);
  // One index past the last template and one negative index fail alike, on the meta stream that no
  // such template has.
  for (int64_t bad : {int64_t(3), int64_t(-1)})
    EXPECT_EQ(error_of([&] { codec.query(r.streams, bad); }), "KeyError: 'meta'");
}

// Truncated, flipped and extended copies of every stream: a library error
// or some decoded bytes, nothing else.
TEST(Qjson2Decode, MutatedStreamsFailCleanly) {
  const EncodeResult good = encode_text(mixed());
  for (const auto& [stream, bytes] : good.streams) {
    // The two numbers grow with the stream to bound the work on long ones: 600 bytes give 30 and
    // 20. The floor of 1 keeps them from becoming 0 for short streams.
    for (const Bytes& bad : test::mutated_copies(bytes, std::max<size_t>(1, bytes.size() / 20),
                                                 std::max<size_t>(1, bytes.size() / 30), "\x80\x81")) {
      StreamMap s = good.streams;
      s.set(stream, bad);
      // Only the library's Error is caught, so any other exception fails the test. Listing and
      // query run for copies that decode without an error.
      try {
        (void)test::limited<MultiTemplateJSON>().decode(s);
        (void)MultiTemplateJSON().templates(s);
        (void)MultiTemplateJSON().query(s, 1);
      } catch (const Error&) {
      }
    }
  }
}

}  // namespace
}  // namespace qv5
