// Encoding and decoding logs: the stream layout, the line limit, damaged
// stream maps, and round trips through the engine's batch and streaming paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"
#include "engine/stream.hpp"
#include "test_util.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/engine_round_trip.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/streams.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using namespace std::string_literals;
using logtest::split_lines;
using test::error_of;
using test::TempDir;

// Round trips log text through LosslessLog and pins the stream bytes, the counts and the error
// messages on the way. Text goes in through a file (encode) or as a list of lines (encode_lines),
// comes out as a map of named streams, and decode turns such a map back into text. The encode
// tests compare that map with hand-written bytes; the decode tests start from a good map, replace
// or erase streams in it, and check the text or the error that follows. The last tests go through
// containers and the engine as well. Random input comes from fixed seeds, so a failure repeats.
StreamMap streams_of(const std::vector<std::pair<std::string, Bytes>>& items) {
  StreamMap m;
  for (const auto& [k, v] : items) m.set(k, v);
  return m;
}

// encode takes a path, so the text goes through a file. The name is the same on every call, so in
// a loop over cases each one replaces the input of the case before. An empty max_lines means no
// limit, which is not the same as 0.
EncodeResult encode_text(const TempDir& dir, BytesView text, std::optional<int64_t> max_lines = {}) {
  return LosslessLog().encode(dir.write("in.log", text), max_lines);
}

TEST(LogEncode, TwoLineExampleByteExact) {
  TempDir dir;
  EncodeResult r = encode_text(dir, "a 1\na 2\n");
  // The order of the names is checked here because the loop below looks each stream up by name and
  // would not notice a different order.
  EXPECT_EQ(r.streams.keys(),
            (std::vector<std::string>{"meta", "templates", "flags", "tids", "vars", "verbatim"}));
  // meta is the line count as a varint, then 1 for a final line feed. flags has a byte per line,
  // tids a template id per templated line, and vars joins the variables with line feeds. Both
  // lines share template 0, where 0x00 marks the place of the variable. Literals that hold 0x00
  // need the s suffix, or they would end at that byte.
  const StreamMap want = streams_of({{"meta", "\x02\x01"},
                                     {"templates", "a \0"s},
                                     {"flags", "\x01\x01"},
                                     {"tids", "\x00\x00"s},
                                     {"vars", "1\n2"},
                                     {"verbatim", ""}});
  for (const auto& [name, bytes] : want) EXPECT_EQ(r.streams.at(name), bytes) << name;
  EXPECT_EQ(stats_repr(r.stats), "{'lines': 2, 'templated': 2, 'verbatim': 0, 'templates': 1}");
  EXPECT_EQ(r.original, "a 1\na 2\n");
}

TEST(LogEncode, EdgeStreamTable) {
  struct Case {
    const char* what;
    Bytes text;
    std::vector<std::pair<std::string, Bytes>> streams;
    const char* stats;
  };
  // An empty file counts as one empty line, so it has one flag, one id and one empty template. Its
  // templates stream is as empty as that of the input with verbatim lines only; the 'templates'
  // count, 1 against 0, tells them apart. A line that holds 0x00 cannot be a template, since that
  // byte is the variable marker, and it takes no entry in tids.
  const std::vector<Case> cases = {
      {"empty file", "",
       {{"meta", "\x01\x00"s}, {"templates", ""}, {"flags", "\x01"}, {"tids", "\x00"s}, {"vars", ""}, {"verbatim", ""}},
       "{'lines': 1, 'templated': 1, 'verbatim': 0, 'templates': 1}"},
      {"one line feed", "\n",
       {{"meta", "\x01\x01"}, {"templates", ""}, {"flags", "\x01"}, {"tids", "\x00"s}, {"vars", ""}, {"verbatim", ""}},
       "{'lines': 1, 'templated': 1, 'verbatim': 0, 'templates': 1}"},
      {"0x00 goes verbatim, with or without digits", "a\0b\nx 1\n\0\0"s,
       {{"meta", "\x03\x00"s}, {"templates", "x \0"s}, {"flags", "\x00\x01\x00"s}, {"tids", "\x00"s},
        {"vars", "1"}, {"verbatim", "a\0b\n\0\0"s}},
       "{'lines': 3, 'templated': 1, 'verbatim': 2, 'templates': 1}"},
      {"every line holds 0x00", "\0\n1\0"s,
       {{"meta", "\x02\x00"s}, {"templates", ""}, {"flags", "\x00\x00"s}, {"tids", ""}, {"vars", ""},
        {"verbatim", "\0\n1\0"s}},
       "{'lines': 2, 'templated': 0, 'verbatim': 2, 'templates': 0}"},
      {"a line without digits is its own template", "start\nstop 9\nstart\n",
       {{"meta", "\x03\x01"}, {"templates", "start\nstop \0"s}, {"flags", "\x01\x01\x01"},
        {"tids", "\x00\x01\x00"s}, {"vars", "9"}, {"verbatim", ""}},
       "{'lines': 3, 'templated': 3, 'verbatim': 0, 'templates': 2}"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    EncodeResult r = encode_text(dir, c.text);
    for (const auto& [name, bytes] : c.streams) EXPECT_EQ(r.streams.at(name), bytes) << c.what << ": " << name;
    EXPECT_EQ(stats_repr(r.stats), c.stats) << c.what;
    EXPECT_EQ(r.original, c.text) << c.what;
    EXPECT_EQ(LosslessLog().decode(r.streams), c.text) << c.what;
  }
}

TEST(LogEncode, TemplateIdsAreVarints) {
  // 130 distinct templates (letters only, so no digit makes them variable).
  std::string text;
  // The letter and the number of q's together identify i: 0 gives "taq", 26 gives "taqq", 129
  // gives "tz" and five q's. No two lines are alike, so line i gets template id i.
  for (int i = 0; i < 130; ++i) text += "t" + std::string(1, char('a' + i % 26)) + std::string(1 + i / 26, 'q') + "\n";
  std::vector<BytesView> lines = split_lines(text);
  // The text ends in a line feed, so the split leaves an empty last entry. It is dropped, and the
  // true passed to encode_lines stands for that line feed; keeping both would add an empty line.
  lines.pop_back();
  LinesResult r = LosslessLog().encode_lines(lines, true);
  const Bytes& tids = r.streams.at("tids");
  // Ids 0 to 126 take one byte each, so id 127 sits at offset 127 as 7F. Ids 128 and 129 need two
  // bytes each, 80 01 and 81 01.
  EXPECT_EQ(tids.substr(127, 1 + 2 + 2), "\x7F\x80\x01\x81\x01"s);
  EXPECT_EQ(r.stats.at("templates"), Value(130));
}

// The encode templatizes runs of lines at once and joins them: on any
// worker count the streams are those of one pass, templates numbered by
// their first line in the whole input. The input has templates first seen
// in later runs, templates every run shares, verbatim lines in some runs
// only, empty lines and runs of lines without variables.
TEST(LogEncode, StreamsAreTheSameOnEveryWorkerCount) {
  // The sizes below derive from the codec's own run length, so the input covers three full runs
  // and a short fourth one.
  const size_t run = LosslessLog::kEncodeRun;
  std::string text;
  for (size_t i = 0; i < 3 * run + 123; ++i) {
    // The order of the branches matters: the verbatim test comes first, so no other rule can take
    // one of its lines.
    if (i % 3000 == 7) text += "bad \0 byte "s + std::to_string(i);  // verbatim
    else if (i / run == 1 && i % 5 == 0) text += "late template " + std::to_string(i % 3);
    else if (i / run == 2 && i % 97 == 0) text += "";                          // empty line
    else if (i % 11 == 0) text += "no variables here";
    else text += "job " + std::to_string(i) + " took " + std::to_string(i % 13) + " ms";
    // The first 50 lines of the third run get a letter at the end, which makes new templates right
    // at the start of a run. Their ids must still follow all those of the runs before.
    if (i >= 2 * run && i < 2 * run + 50) text += " tail" + std::string(1, char('a' + i % 26));
    text += "\n";
  }
  std::vector<BytesView> lines = split_lines(text);
  lines.pop_back();
  ASSERT_GT(lines.size(), 3 * run);
  // The five lines are 7, 3007, 6007, 9007 and 12007. This holds while the input has 12008 to
  // 15007 lines, that is for a kEncodeRun from 3962 to 4961; another run length may need another
  // count here and in the stats check below.
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [](BytesView l) { return l.find(MARK) != BytesView::npos; }), 5);
  // What one pass over the lines gives: templates in first-seen order.
  std::vector<Bytes> first_seen;
  Bytes want_tids, want_vars;
  for (BytesView line : lines) {
    // A verbatim line adds neither an id nor variables, so the expected streams pass over it.
    if (line.find(MARK) != BytesView::npos) continue;
    const Templated t = templatize(line);
    auto at = std::find(first_seen.begin(), first_seen.end(), t.tmpl);
    // The insert may move the whole vector, so the iterator is taken anew from its result; the
    // index below would otherwise be computed from a dead one.
    if (at == first_seen.end()) at = first_seen.insert(first_seen.end(), t.tmpl);
    put_varint(want_tids, static_cast<uint64_t>(at - first_seen.begin()));
    // An empty string serves as the sign of the first item. That works because a variable holds a
    // digit and so is never empty.
    for (BytesView v : t.vars) want_vars += (want_vars.empty() ? "" : "\n") + Bytes(v);
  }
  Bytes want_templates;
  for (const Bytes& t : first_seen) want_templates += (want_templates.empty() ? "" : "\n") + t;
  // One worker is held against the expected streams, and the other worker counts against this
  // result, so a failure shows whether the encoding itself or the joining of runs went wrong.
  const LinesResult one = LosslessLog(1).encode_lines(lines, true);
  EXPECT_EQ(one.stats.at("verbatim"), Value(5));
  EXPECT_EQ(one.streams.at("templates"), want_templates);
  EXPECT_EQ(one.streams.at("tids"), want_tids);
  EXPECT_EQ(one.streams.at("vars"), want_vars);
  EXPECT_EQ(LosslessLog().decode(one.streams), text);
  for (size_t workers : {2, 3, 8}) {
    const LinesResult r = LosslessLog(workers).encode_lines(lines, true);
    EXPECT_EQ(r.streams.keys(), one.streams.keys());
    for (const auto& [name, bytes] : one.streams) EXPECT_EQ(r.streams.at(name), bytes) << name << " on " << workers;
    EXPECT_EQ(stats_repr(r.stats), stats_repr(one.stats)) << workers;
  }
}

TEST(LogEncode, EmptyLineList) {
  // An empty list has no lines at all, unlike an empty file, which is encoded as one empty line.
  // Both decode to nothing, but the line count in meta differs.
  LinesResult r = LosslessLog().encode_lines({}, false);
  EXPECT_EQ(r.streams.at("meta"), "\x00\x00"s);
  for (const char* s : {"templates", "flags", "tids", "vars", "verbatim"}) EXPECT_EQ(r.streams.at(s), "") << s;
  EXPECT_EQ(stats_repr(r.stats), "{'lines': 0, 'templated': 0, 'verbatim': 0, 'templates': 0}");
  EXPECT_EQ(LosslessLog().decode(r.streams), "");
}

TEST(LogEncode, LineLimitTable) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  const std::string ten_open = ten.substr(0, ten.size() - 1);
  struct Case {
    std::string text;
    std::optional<int64_t> limit;
    Bytes original, meta;
  };
  // A negative limit leaves lines off the end: -8 on ten lines keeps 10 - 8 = 2, and -10 or
  // anything below keeps none, INT64_MIN included. The final line feed follows the whole input,
  // not the cut: ten ends in one, so even a limit of 0 leaves "\n", while ten_open gives an empty
  // result.
  const std::vector<Case> cases = {
      {ten, std::nullopt, ten, "\x0A\x01"},
      {ten, 0, "\n", "\x00\x01"s},
      {ten_open, 0, "", "\x00\x00"s},
      {ten_open, 3, "line 1\nline 2\nline 3", "\x03\x00"s},
      {ten, 3, "line 1\nline 2\nline 3\n", "\x03\x01"},
      {ten, 99, ten, "\x0A\x01"},
      {ten, -8, "line 1\nline 2\n", "\x02\x01"},
      {ten, -10, "\n", "\x00\x01"s},
      {ten, INT64_MIN, "\n", "\x00\x01"s},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string label = c.limit ? std::to_string(*c.limit) : "none";
    EncodeResult r = encode_text(dir, c.text, c.limit);
    EXPECT_EQ(r.original, c.original) << label;
    EXPECT_EQ(r.streams.at("meta"), c.meta) << label;
    // The decode must give the shortened text, since original is what the limit left and not the
    // content of the file.
    EXPECT_EQ(LosslessLog().decode(r.streams), c.original) << label;
  }
}

TEST(LogDecode, ReadsLeniently) {
  const StreamMap base = streams_of({{"meta", "\x03\x01"},
                                     {"templates", "a \0 b \0\nplain"s},
                                     {"flags", "\x01\x00\x01"s},
                                     {"tids", "\x00\x01"s},
                                     {"vars", "1\n2"},
                                     {"verbatim", "raw"}});
  EXPECT_EQ(LosslessLog().decode(base), "a 1 b 2\nraw\nplain\n");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Bytes>> changes;
    Bytes want;
  };
  // Only a trailing byte of exactly 1 adds the final line feed, while any flag other than 0 means
  // templated. Missing variables leave their markers empty: with "1" alone, "a \0 b \0" becomes "a
  // 1 b ". The last case changes tids as well, because an empty templates stream leaves id 0 as
  // the only valid one.
  const std::vector<Case> cases = {
      {"flag bytes above 1 mean templated", {{"flags", "\xFF\x00\x02"s}}, "a 1 b 2\nraw\nplain\n"},
      {"trailing byte other than 1", {{"meta", "\x03\x02"}}, "a 1 b 2\nraw\nplain"},
      {"surplus meta, flags, tids, vars", {{"meta", "\x03\x01zz"}, {"flags", "\x01\x00\x01\x01"s},
                                           {"tids", "\x00\x01\x05"s}, {"vars", "1\n2\n3"}}, "a 1 b 2\nraw\nplain\n"},
      {"variables run out", {{"vars", "1"}}, "a 1 b \nraw\nplain\n"},
      {"empty vars stream is one empty variable", {{"vars", ""}}, "a  b \nraw\nplain\n"},
      {"no lines", {{"meta", "\x00\x01"s}}, "\n"},
      {"empty templates stream is one empty template", {{"templates", ""}, {"tids", "\x00\x00"s}}, "\nraw\n\n"},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so its result comes from its own changes alone.
    StreamMap m = base;
    for (const auto& [k, v] : c.changes) m.set(k, v);
    EXPECT_EQ(LosslessLog().decode(m), c.want) << c.what;
  }
}

TEST(LogDecode, DamagedMapTable) {
  const StreamMap base = streams_of({{"meta", "\x02\x01"},
                                     {"templates", "a \0"s},
                                     {"flags", "\x01\x00"s},
                                     {"tids", "\x00"s},
                                     {"vars", "1"},
                                     {"verbatim", "v"}});
  ASSERT_EQ(LosslessLog().decode(base), "a 1\nv\n");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Bytes>> changes;
    const char* missing;
    std::string error;
  };
  // The messages tell the kinds of stream apart: "index out of range" for the bytes of meta and
  // flags, "list index out of range" for templates and verbatim lines. The huge line count is 2^63
  // - 1 and must end at the short flags. The huge template id is 2^64 - 1, which as a signed
  // number would be -1; it has to fail as too large and not wrap round to a valid place.
  const std::vector<Case> cases = {
      {"no meta", {}, "meta", "KeyError: 'meta'"},
      {"no templates", {}, "templates", "KeyError: 'templates'"},
      {"no verbatim", {}, "verbatim", "KeyError: 'verbatim'"},
      {"meta read before templates is looked up", {{"meta", ""}}, "templates", "ValueError: truncated varint"},
      {"empty meta", {{"meta", ""}}, nullptr, "ValueError: truncated varint"},
      {"meta without trailing byte", {{"meta", "\x02"}}, nullptr, "IndexError: index out of range"},
      {"ten-byte varint", {{"meta", Bytes(10, '\x80') + "\x01"}}, nullptr, "ValueError: varint too long"},
      {"short flags", {{"flags", "\x01"}}, nullptr, "IndexError: index out of range"},
      {"huge line count", {{"meta", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F\x01"}}, nullptr,
       "IndexError: index out of range"},
      {"bad template id", {{"tids", "\x01"}}, nullptr, "IndexError: list index out of range"},
      {"huge template id", {{"tids", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"}}, nullptr,
       "IndexError: list index out of range"},
      {"tids cut short", {{"tids", ""}}, nullptr, "ValueError: truncated varint"},
      {"too few verbatim lines", {{"flags", "\x00\x00"s}}, nullptr, "IndexError: list index out of range"},
  };
  for (const auto& c : cases) {
    StreamMap m = base;
    for (const auto& [k, v] : c.changes) m.set(k, v);
    // Changes and removal can both apply: an emptied meta along with a missing templates shows
    // which of the two is met first.
    if (c.missing) m.erase(c.missing);
    EXPECT_EQ(error_of([&] { LosslessLog().decode(m); }), c.error) << c.what;
  }
}

TEST(LogDecode, OutputCeiling) {
  LosslessLog codec;
  codec.decode_limit = 100;
  // 0x20 is 32 lines of ten bytes each, with 31 line feeds between them: 351 bytes from streams
  // that are valid in themselves, well past the limit of 100.
  const StreamMap m = streams_of({{"meta", "\x20\x00"s},
                                  {"templates", std::string(10, 'x')},
                                  {"flags", std::string(32, '\x01')},
                                  {"tids", std::string(32, '\x00')},
                                  {"vars", ""},
                                  {"verbatim", ""}});
  EXPECT_EQ(error_of([&] { codec.decode(m); }).rfind("QV5Error: ", 0), 0u);
}

// The output goes out in pieces of about a MiB (a line past the MiB at
// most), which together are the whole decode, with or without a final line
// feed.
TEST(LogDecode, PiecesOfAboutAMiB) {
  for (bool trailing : {true, false}) {
    std::vector<Bytes> owned;
    for (int i = 0; i < 60000; ++i)
      owned.push_back("2024-03-01 06:00:" + std::to_string(10 + i % 50) + " worker " + std::to_string(i % 7) +
                      " took " + std::to_string(i * 13 % 997) + " ms for job " + std::to_string(i));
    // The views point into owned, which must stay alive and unchanged as long as lines is in use.
    std::vector<BytesView> lines(owned.begin(), owned.end());
    const LinesResult r = LosslessLog().encode_lines(lines, trailing);
    std::vector<size_t> sizes;
    Bytes joined;
    LosslessLog().decode_to(r.streams, [&](BytesView piece) {
      sizes.push_back(piece.size());
      joined.append(piece);
    });
    EXPECT_EQ(joined, LosslessLog().decode(r.streams));
    ASSERT_GE(sizes.size(), 2u) << "one piece of " << joined.size();
    // The last piece is left out because it holds whatever remains. The lines here are under 60
    // bytes, so a piece that is closed once it reaches a MiB stays well inside the margin of 200.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) {
      EXPECT_GE(sizes[i], size_t(1) << 20);
      EXPECT_LT(sizes[i], (size_t(1) << 20) + 200);
    }
    // Every line ends in a digit of its job number, so a line feed at the very end can only come
    // from the trailing flag.
    EXPECT_EQ(joined.back() == '\n', trailing);
  }
}

// The streams a large container keeps in scratch files are read back in
// pieces: whatever the piece size, the output and the failures are those of
// a decode from memory, for a large log and for damaged streams.
TEST(LogDecode, StreamsReadInPiecesDecodeAsFromMemory) {
  // Each side gets a codec of its own, set up alike, and whole outcomes are compared. A damaged
  // stream may fail, but then it must fail in the same way on both sides.
  auto compare = [](const StreamMap& m, size_t piece) {
    LosslessLog from_memory = test::limited<LosslessLog>(), from_pieces = test::limited<LosslessLog>();
    return test::decode_outcome([&](const DecodeSink& sink) {
             from_pieces.decode_from(m, test::sources_in_pieces(from_pieces, m, piece), sink);
           }) == test::decode_outcome([&](const DecodeSink& sink) { from_memory.decode_to(m, sink); });
  };
  std::vector<Bytes> owned;
  // Every 97th line holds 0x00 and goes verbatim, so that stream too is long enough to be read in
  // many pieces.
  for (int i = 0; i < 60000; ++i)
    owned.push_back(i % 97 == 0 ? "verbatim \x00 line "s + std::to_string(i)
                                : "2024-03-01 06:00:" + std::to_string(10 + i % 50) + " worker " +
                                      std::to_string(i % 7) + " took " + std::to_string(i * 13 % 997) +
                                      " ms for job " + std::to_string(i));
  std::vector<BytesView> lines(owned.begin(), owned.end());
  const StreamMap large = LosslessLog().encode_lines(lines, true).streams;
  // With 5 bytes a piece, templates and verbatim lines run across several pieces.
  for (size_t piece : {size_t(5), size_t(4096), size_t(256) << 10}) EXPECT_TRUE(compare(large, piece)) << piece;

  const StreamMap good = LosslessLog().encode(logtest::fixture("syslog.log")).streams;
  // One stream at a time is damaged while the others stay as encoded.
  for (const auto& [name, bytes] : good)
    for (const Bytes& bad : test::mutated_copies(bytes, 3, 2, "\x00\x80\n"s)) {
      StreamMap m = good;
      m.set(name, bad);
      EXPECT_TRUE(compare(m, 3)) << name << " " << testing::PrintToString(bad);
    }
}

// Random lines of any bytes (0x00 and 0x80-0xFF included) come back exactly.
TEST(LogRoundTrip, RandomByteLines) {
  std::mt19937 rng(23);
  // The bytes are picked for the line model: 0x85 and 0xA0 separate tokens, 0xB2 counts as a
  // digit, 0xBD does not, and 0x00 sends a line verbatim. A line feed must stay out, since within
  // a line it would read as the end of that line.
  const std::string alphabet = "ab1 \t\r\x85\xA0\xB2\xBD\xFF\x00:=[]"s;
  for (int round = 0; round < 200; ++round) {
    std::vector<Bytes> owned(rng() % 12);
    for (auto& line : owned) {
      const size_t len = rng() % 20;
      for (size_t i = 0; i < len; ++i) line.push_back(alphabet[rng() % alphabet.size()]);
    }
    std::vector<BytesView> lines(owned.begin(), owned.end());
    const bool trailing = rng() % 2;
    std::string want;
    // The separator depends on the index and not on want being empty, because the first lines may
    // be empty themselves.
    for (size_t i = 0; i < owned.size(); ++i) want += (i ? "\n" : "") + owned[i];
    if (trailing) want += "\n";
    LinesResult r = LosslessLog().encode_lines(lines, trailing);
    ASSERT_EQ(LosslessLog().decode(r.streams), want) << "round " << round;
  }
}

TEST(LogRoundTrip, OddInputs) {
  TempDir dir;
  std::mt19937 rng(5);
  Bytes noise(5000, '\0');
  for (auto& b : noise) b = static_cast<char>(rng());
  // The unique lines have different ids but only ten templates, from two endings and zero to four
  // z's. The very long line is 300004 bytes without a line feed, with two variables, one of them
  // 100000 bytes long.
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"one repeated line", [] { std::string s; for (int i = 0; i < 300; ++i) s += "GET /health 200\n"; return s; }()},
      {"every line unique", [] { std::string s; for (int i = 0; i < 300; ++i) s += "id" + std::to_string(i * 7919) + (i % 2 ? " x" : "\ty") + std::string(i % 5, 'z') + "\n"; return s; }()},
      {"a very long line", std::string(200000, 'a') + " 42 " + std::string(100000, '9')},
      {"noise", noise},
      {"CRLF and tabs", "a\t1\r\nb\t\t2\r\n\r\n"},
      {"invalid UTF-8", "\xC3\x28 7\n\xE2\x82 \xF0\x9F\x98\n"},
  };
  for (const auto& [what, text] : inputs) {
    EncodeResult r = encode_text(dir, text);
    EXPECT_EQ(r.original, text) << what;
    EXPECT_EQ(LosslessLog().decode(r.streams), text) << what;
  }
}

// The fixtures in several common formats, through the engine's batch
// compress and the framed stream file with small chunks.
TEST(LogRoundTrip, FixturesBatchAndStreaming) {
  TempDir dir;
  for (const char* name : {"syslog.log", "java.log", "access.log", "keyvalue.log"}) {
    const std::string in = logtest::fixture(name);
    const Bytes text = read_file(in);
    // The codec runs alone first, so a failure here points at the codec and not at the container
    // or the framing.
    EncodeResult r = LosslessLog().encode(in);
    EXPECT_EQ(LosslessLog().decode(r.streams), text) << name;
    const test::EngineRoundTrip back = test::engine_round_trip("log", in, dir);
    EXPECT_EQ(back.batch, text) << name;
    EXPECT_EQ(back.framed, text) << name;
  }
}

// Builds the container straight from the codec's streams. The engine's own compress may choose the
// raw fallback, and damage to that would not reach the log decoder.
Bytes log_container(const std::string& path) {
  EncodeResult r = LosslessLog().encode(path);
  return test::structured_container("log", r.streams, r.original);
}

// Damaged containers end in a library error or in output that the trailer
// vouches for, never in a crash.
TEST(LogMutation, DamagedContainers) {
  TempDir dir;
  const Bytes good = log_container(logtest::fixture("java.log"));
  const std::string in = dir.path("m.qv5"), out = dir.path("m.out");
  write_file(in, good);
  // The undamaged container has to decode first, and the "[log]" prefix shows that the log codec
  // did it; otherwise the damaged copies would prove little.
  EXPECT_EQ(test::capture_stdout([&] { decompress(in, out); }).rfind("[log] decompressed", 0), 0u);
  EXPECT_EQ(read_file(out), read_file(logtest::fixture("java.log")));
  const std::vector<Bytes> variants = test::mutated_copies(good, 7, 3, Bytes(50, '\x80'));
  for (const Bytes& v : variants) {
    write_file(in, v);
    // Either ending is accepted, an Error or a normal return. An exception of another type, such
    // as std::bad_alloc, is not caught and fails the test.
    try {
      test::decompress_quietly(in, out);
    } catch (const Error&) {
    }
  }
}

// Damaged streams reach the decoder directly (the container's checks would
// stop most of them first).
TEST(LogMutation, DamagedStreams) {
  const StreamMap good = LosslessLog().encode(logtest::fixture("syslog.log")).streams;
  test::decode_damaged_streams(good, 3, 2, "\x00\x80\n"s,
                               [](const StreamMap& m) { test::limited<LosslessLog>().decode(m); });
}

}  // namespace
}  // namespace qv5
