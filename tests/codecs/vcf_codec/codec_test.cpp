// Encoding and decoding VCF: the stream layout, line classes, the POS form,
// damaged stream maps, and round trips through the engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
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
using test::error_of;
using test::hx;
using test::TempDir;

// Four lines covering both line classes: two header lines kept verbatim and two records with three
// sample cells. The text 0|0 occurs four times, 0|1 and 1|1 once each, so 0|0 becomes the
// reference token and the others form the vocabulary. The byte strings in the tests below are
// worked out from this text and must change with it.
const std::string EXAMPLE =
    "##fileformat=VCFv4.2\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC\n"
    "1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0|0\t0|1\t0|0\n"
    "1\t105\t.\tC\tT\t50\tPASS\t.\tGT\t0|0\t0|0\t1|1\n";

// Encodes text held in memory. The final newline travels as a separate flag, since the list of
// lines alone cannot say whether the last one was terminated.
LinesResult encode_text(BytesView text) {
  TextLines t = split_text_lines(text);
  return LosslessVCF().encode_lines(t.lines, t.trailing_newline);
}

TEST(VcfEncode, WorkedExampleByteExact) {
  LinesResult r = encode_text(EXAMPLE);
  EXPECT_EQ(r.streams.keys(), (std::vector<std::string>{"meta", "flags", "chrom", "pos", "id", "ref", "alt",
                                                         "qual", "filter", "info", "format", "gt", "verbatim"}));
  // In order: 4 lines, final newline present, 3 samples, POS stored as deltas, the reference token
  // 0|0 behind its length 3, then 2 vocabulary entries, 0|1 with id 0 and 1|1 with id 1.
  EXPECT_EQ(r.streams.at("meta"), hx("04 01 03 01 03 30 7C 30 02 03 30 7C 31 03 31 7C 31"));
  // One byte per input line: 0 sends the line to the verbatim stream, 1 splits it into columns.
  EXPECT_EQ(r.streams.at("flags"), hx("00 00 01 01"));
  EXPECT_EQ(r.streams.at("chrom"), "1\n1");
  // Zigzag varints of the running difference: the first POS counts from 0, so 100 becomes 200 (C8
  // 01), and 105 - 100 = 5 becomes 10 (0A).
  EXPECT_EQ(r.streams.at("pos"), hx("C8 01 0A"));
  EXPECT_EQ(r.streams.at("ref"), "A\nC");
  EXPECT_EQ(r.streams.at("qual"), "50\n50");
  for (const char* s : {"id", "info"}) EXPECT_EQ(r.streams.at(s), ".\n.");
  EXPECT_EQ(r.streams.at("alt"), "G\nT");
  EXPECT_EQ(r.streams.at("filter"), "PASS\nPASS");
  EXPECT_EQ(r.streams.at("format"), "GT\nGT");
  // Per record, a count of cells that differ from the reference token, then a gap and a vocabulary
  // id for each. Record one is 1 cell, sample 1, id 0 (0|1); record two is 1 cell, sample 2, id 1
  // (1|1).
  EXPECT_EQ(r.streams.at("gt"), hx("01 01 00 01 02 01"));
  EXPECT_EQ(r.streams.at("verbatim"),
            "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC");
  EXPECT_EQ(stats_repr(r.stats), "{'lines': 4, 'structured': 2, 'verbatim': 2, 'samples': 3, 'vocab': 2}");
  EXPECT_EQ(LosslessVCF().decode(r.streams), EXAMPLE);
}

TEST(VcfEncode, EmptyAndHeaderOnly) {
  TempDir dir;
  // Both inputs hold a single empty line and differ only in the final newline, which is the second
  // byte of meta.
  for (const Bytes& text : {Bytes(""), Bytes("\n")}) {
    EncodeResult r = LosslessVCF().encode(dir.write("e.vcf", text));
    // Without a structured line the sample count is 0, yet meta keeps its full layout: delta POS
    // form, 0|0 as the default reference token and an empty vocabulary.
    EXPECT_EQ(r.streams.at("meta"), hx(text.empty() ? "01 00 00 01 03 30 7C 30 00" : "01 01 00 01 03 30 7C 30 00"));
    // The s suffix matters: as a plain C string the zero byte would end the literal and compare as
    // empty.
    EXPECT_EQ(r.streams.at("flags"), "\x00"s);
    for (const auto& [name, bytes] : r.streams)
      if (name != "meta" && name != "flags") {
        EXPECT_EQ(bytes, "") << name;
      }
    EXPECT_EQ(stats_repr(r.stats), "{'lines': 1, 'structured': 0, 'verbatim': 1, 'samples': 0, 'vocab': 0}");
    EXPECT_EQ(r.original, text);
    EXPECT_EQ(LosslessVCF().decode(r.streams), text);
  }
  LinesResult h = encode_text("##fileformat=VCFv4.2\n#CHROM\tPOS\n");
  EXPECT_EQ(h.streams.at("meta"), hx("02 01 00 01 03 30 7C 30 00"));
  EXPECT_EQ(h.streams.at("gt"), "");
}

// A line is structured when it is no header and has at least one cell after the nine fixed
// columns. The first such line fixes the sample count, and later lines with another count go
// verbatim.
TEST(VcfEncode, LineClassesAndTokens) {
  struct Case {
    const char* what;
    Bytes text;
    Bytes flags, gt, meta_tail;  // meta after n_lines and trailing_nl
  };
  // In the tie case a, b, c and d occur twice each. b is seen first and becomes the reference; a,
  // c, d get ids 0, 1, 2. The first gap in a record is the sample index itself and later gaps
  // count from the previous cell, so the second record reads 3 cells: sample 0 id 0, sample 2 id
  // 2, sample 3 id 2.
  const std::vector<Case> cases = {
      {"nine columns are verbatim", "1\t5\t.\tA\tG\t.\t.\t.\tGT\n", "\x00"s, "", hx("00 01 03 30 7C 30 00")},
      {"first structured line sets the count",
       "1\t5\t.\tA\tG\t.\t.\t.\tGT\t0\n1\t6\t.\tA\tG\t.\t.\t.\tGT\t0\t1\n1\t7\t.\tA\tG\t.\t.\t.\tGT\t0\t1\n",
       "\x01\x00\x00"s, "\x00"s, hx("01 01 01 30 00")},
      {"tie for reference: first counted wins; vocabulary ties keep first-seen order",
       "1\t5\t.\tA\tG\t.\t.\t.\tGT\tb\ta\tc\tc\n1\t6\t.\tA\tG\t.\t.\t.\tGT\ta\tb\td\td\n",
       "\x01\x01"s, hx("03 01 00 01 01 01 01 03 00 00 02 02 01 02"),
       hx("04 01 01 62 03 01 61 01 63 01 64")},
      {"CR stays in the last cell", "1\t5\t.\tA\tG\t.\t.\t.\tGT\t0|0\t0|0\r\n",
       "\x01"s, hx("01 01 00"), hx("02 01 03 30 7C 30 01 04 30 7C 30 0D")},
      {"trailing tab adds an empty cell", "1\t5\t.\tA\tG\t.\t.\t.\tGT\t0|1\t\n",
       "\x01"s, hx("01 01 00"), hx("02 01 03 30 7C 31 01 00")},
      {"header line with tabs", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n", "\x00"s, "",
       hx("00 01 03 30 7C 30 00")},
  };
  for (const auto& c : cases) {
    LinesResult r = encode_text(c.text);
    EXPECT_EQ(r.streams.at("flags"), c.flags) << c.what;
    EXPECT_EQ(r.streams.at("gt"), c.gt) << c.what;
    // Skipping two bytes works because these line counts are below 128 and so take one varint
    // byte.
    EXPECT_EQ(r.streams.at("meta").substr(2), c.meta_tail) << c.what;
    EXPECT_EQ(LosslessVCF().decode(r.streams), c.text) << c.what;
  }
}

TEST(VcfEncode, PosForm) {
  auto line = [](const std::string& pos) { return "1\t" + pos + "\t.\tA\tG\t.\t.\t.\tGT\t0\n"; };
  // Each of these would not come back byte for byte from a signed 64-bit number: leading zeros,
  // signs, blanks, other notations, an empty field, or 2^63, one past the largest value.
  for (const char* bad : {"00", "012", "+5", "1e3", "5.0", "", "1 2", "-3", "9223372036854775808", "\xB2"}) {
    const std::string text = line("7") + line(bad);
    LinesResult r = encode_text(text);
    // Byte 3 is the POS form, after one byte each for lines, newline and samples. A single bad
    // field turns the whole column to text, including the valid 7 before it.
    EXPECT_EQ(r.streams.at("meta")[3], '\x00') << bad;
    EXPECT_EQ(r.streams.at("pos"), "7\n"s + bad) << bad;
    // The fallback concerns the column only; both lines stay structured.
    EXPECT_EQ(r.streams.at("flags"), "\x01\x01") << bad;
    EXPECT_EQ(LosslessVCF().decode(r.streams), text) << bad;
  }
  // Zero, a step down and the largest signed 64-bit value all keep the delta form. The step of 900
  // is stored as 1800 (88 0E), and -890 as 1779 (F3 0D).
  const std::string ok = line("0") + line("900") + line("10") + line("9223372036854775807");
  LinesResult r = encode_text(ok);
  EXPECT_EQ(r.streams.at("pos").substr(0, 5), hx("00 88 0E F3 0D"));  // 0, +900, -890
  EXPECT_EQ(LosslessVCF().decode(r.streams), ok);
}

StreamMap base_map() { return encode_text(EXAMPLE).streams; }

// Streams the encoder would not write but the decoder accepts. The exact output is pinned, so a
// stricter or differently lenient decoder fails here.
TEST(VcfDecode, LenientForms) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Bytes>> changes;
    Bytes want;
  };
  const std::string head = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC\n";
  // In the gap 0 case the first record lists two cells: gap 1 with id 0 puts 0|1 in sample 1, then
  // gap 0 stays there and id 1 replaces it with 1|1. In the negative case 03 is -2, and adding 5
  // (0A) gives 3.
  const std::vector<Case> cases = {
      {"gap 0: the later id wins", {{"gt", hx("02 01 00 00 01 00")}},
       head + "1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0|0\t1|1\t0|0\n1\t105\t.\tC\tT\t50\tPASS\t.\tGT\t0|0\t0|0\t0|0\n"},
      {"flags 255 and 2 are structured", {{"flags", hx("00 00 FF 02")}}, EXAMPLE},
      {"nsamp 0", {{"meta", hx("04 01 00 01 03 30 7C 30 00")}, {"gt", hx("00 00")}},
       head + "1\t100\t.\tA\tG\t50\tPASS\t.\tGT\n1\t105\t.\tC\tT\t50\tPASS\t.\tGT\n"},
      {"negative running POS", {{"pos", hx("03 0A")}},
       head + "1\t-2\t.\tA\tG\t50\tPASS\t.\tGT\t0|0\t0|1\t0|0\n1\t3\t.\tC\tT\t50\tPASS\t.\tGT\t0|0\t0|0\t1|1\n"},
      {"surplus is ignored",
       {{"meta", hx("04 01 03 01 03 30 7C 30 02 03 30 7C 31 03 31 7C 31 99")}, {"flags", hx("00 00 01 01 01")},
        {"gt", hx("01 01 00 01 02 01 07")}, {"verbatim", head + "extra"}},
       EXAMPLE},
      {"text POS form", {{"meta", hx("04 01 03 00 03 30 7C 30 02 03 30 7C 31 03 31 7C 31")}, {"pos", "x\ny"}},
       head + "1\tx\t.\tA\tG\t50\tPASS\t.\tGT\t0|0\t0|1\t0|0\n1\ty\t.\tC\tT\t50\tPASS\t.\tGT\t0|0\t0|0\t1|1\n"},
      {"shortened last vocabulary entry", {{"meta", hx("04 01 03 01 03 30 7C 30 02 03 30 7C 31 05 31 7C")}},
       head + "1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0|0\t0|1\t0|0\n1\t105\t.\tC\tT\t50\tPASS\t.\tGT\t0|0\t0|0\t1|\n"},
  };
  for (const auto& c : cases) {
    StreamMap m = base_map();
    for (const auto& [k, v] : c.changes) m.set(k, v);
    EXPECT_EQ(LosslessVCF().decode(m), c.want) << c.what;
  }
}

TEST(VcfDecode, DamagedMapTable) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Bytes>> changes;
    const char* missing;
    std::string error;
  };
  // Each row breaks one thing, and the error shows which read notices it. A 9-byte token with 3
  // bytes left takes what there is, so the failure comes at the vocabulary count after it. The
  // huge count is 2^32 - 1 lines, which ends at the fifth flag because only four exist.
  const std::vector<Case> cases = {
      {"no meta", {}, "meta", "KeyError: 'meta'"},
      {"no format", {}, "format", "KeyError: 'format'"},
      {"verbatim looked up before gt", {}, "verbatim", "KeyError: 'verbatim'"},
      {"no gt", {}, "gt", "KeyError: 'gt'"},
      {"empty meta", {{"meta", ""}}, nullptr, "ValueError: truncated varint"},
      {"meta ends before a flag byte", {{"meta", hx("04 01 03")}}, nullptr, "IndexError: index out of range"},
      {"long reference token then a varint", {{"meta", hx("04 01 03 01 09 30 7C 30")}}, nullptr,
       "ValueError: truncated varint"},
      {"short flags", {{"flags", hx("00 00 01")}}, nullptr, "IndexError: index out of range"},
      {"sample index at nsamp", {{"gt", hx("01 03 00 00")}}, nullptr,
       "IndexError: list assignment index out of range"},
      {"vocabulary id past the end", {{"gt", hx("01 00 02 00")}}, nullptr, "IndexError: list index out of range"},
      {"gt cut short", {{"gt", hx("01 01 00 02")}}, nullptr, "ValueError: truncated varint"},
      {"too few POS values", {{"pos", hx("C8 01")}}, nullptr, "IndexError: list index out of range"},
      {"too few chrom pieces", {{"chrom", "1"}}, nullptr, "IndexError: list index out of range"},
      {"too few verbatim lines", {{"verbatim", "one"}}, nullptr, "IndexError: list index out of range"},
      {"bad POS varint", {{"pos", hx("C8")}}, nullptr, "ValueError: truncated varint"},
      {"huge line count", {{"meta", hx("FF FF FF FF 0F 01 03 01 03 30 7C 30 02 03 30 7C 31 03 31 7C 31")}}, nullptr,
       "IndexError: index out of range"},
  };
  for (const auto& c : cases) {
    StreamMap m = base_map();
    for (const auto& [k, v] : c.changes) m.set(k, v);
    if (c.missing) m.erase(c.missing);
    EXPECT_EQ(error_of([&] { LosslessVCF().decode(m); }), c.error) << c.what;
  }
}

// A sample count that no real file has costs nothing before it is refused.
TEST(VcfDecode, OutputCeiling) {
  StreamMap m = base_map();
  // Eight FF bytes and 7F make a sample count of 2^63 - 1.
  m.set("meta", hx("04 01 FF FF FF FF FF FF FF FF 7F 01 03 30 7C 30 02 03 30 7C 31 03 31 7C 31"));
  EXPECT_EQ(error_of([&] { LosslessVCF().decode(m); }).rfind("QV5Error: output exceeds the decode limit", 0), 0u);
  LosslessVCF small;
  small.decode_limit = 100;
  EXPECT_EQ(error_of([&] { small.decode(base_map()); }).rfind("QV5Error: ", 0), 0u);
  // The limit is inclusive: output of exactly this size, 147 bytes, still decodes.
  small.decode_limit = EXAMPLE.size();
  EXPECT_EQ(small.decode(base_map()), EXAMPLE);
}

TEST(VcfRoundTrip, FixturesBatchAndStreaming) {
  TempDir dir;
  const Bytes calls = read_file(vcftest::fixture("calls.vcf"));
  Bytes crlf;
  // Puts a CR before each LF, so the last cell of a record ends in CR and becomes a different
  // genotype text.
  for (char c : calls) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"calls", calls},
      {"calls with CRLF", crlf},
      {"no final newline", calls.substr(0, calls.size() - 1)},
      {"2000 samples", vcftest::cohort(2000, 40)},
      {"unsorted, malformed and odd bytes",
       "##x\n1\t9\t.\tA\tG\t.\t.\t.\tGT\t0|0\t1|0\n1\t3\t.\tA\tG\t.\t.\t.\tGT\t\xFF\t0|0\nbroken line\n\t\t\t\t\t\t\t\t\t\t\n"},
  };
  // Decodes the streams directly first, then goes through the engine, so a failure shows which
  // layer lost the bytes.
  for (const auto& [what, text] : inputs) {
    const std::string in = dir.write("in.vcf", text);
    EncodeResult r = LosslessVCF().encode(in);
    EXPECT_EQ(LosslessVCF().decode(r.streams), text) << what;
    const test::EngineRoundTrip back = test::engine_round_trip("vcf", in, dir);
    EXPECT_EQ(back.batch, text) << what;
    EXPECT_EQ(back.framed, text) << what;
  }
}

// Damaged containers end in a library error or in output that the trailer
// vouches for, never in a crash or an allocation sized by a damaged count.
TEST(VcfMutation, DamagedContainersAndStreams) {
  TempDir dir;
  const std::string in = dir.write("c.vcf", vcftest::cohort(30, 12));
  EncodeResult r = LosslessVCF().encode(in);
  const Bytes good = test::structured_container("vcf", r.streams, r.original);
  const std::string path = dir.path("m.qv5"), out = dir.path("m.out");
  write_file(path, good);
  // The undamaged container must decompress first; otherwise the mutations below would prove
  // nothing.
  EXPECT_EQ(test::capture_stdout([&] { decompress(path, out); }).rfind("[vcf] decompressed", 0), 0u);
  for (const Bytes& v : test::mutated_copies(good, 11, 5, Bytes(40, '\xFF'))) {
    write_file(path, v);
    // Only library errors are accepted. Another exception type escapes the handler and fails the
    // test.
    try {
      test::decompress_quietly(path, out);
    } catch (const Error&) {
    }
  }
  // Hands damaged streams straight to the codec, so its own bounds checks are exercised without a
  // container around them.
  test::decode_damaged_streams(r.streams, 3, 2, "\xFF\xFF\x7F"s,
                               [](const StreamMap& m) { test::limited<LosslessVCF>().decode(m); });
}

}  // namespace
}  // namespace qv5
