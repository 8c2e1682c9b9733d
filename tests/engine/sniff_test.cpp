// Structural sniffing, the trial slice, trial sizes, the bake-off rule and
// auto_select.
#include <sys/stat.h>

#include <cstdlib>

#include "core/unicode.hpp"
#include "engine/searchable.hpp"
#include "tests/engine/support.hpp"

namespace qv5 {
namespace {

using test::ScopedCodec;
using test::TempDir;

}  // namespace

void PrintTo(const Family& f, std::ostream* os) {
  *os << "(" << f.family << ", " << (f.delimiter ? py_repr_str(*f.delimiter) : "None") << ")";
}
void PrintTo(const Selection& s, std::ostream* os) {
  *os << "(" << s.domain << ", " << (s.delimiter ? py_repr_str(*s.delimiter) : "None") << ")";
}

namespace {

std::u32string u(std::string_view utf8) { return utf8_decode_replace(utf8); }

TEST(Sniff, DetectDelim) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> delim;
  } cases[] = {
      {"two lines are too few", "a,b\nc,d\n", std::nullopt},
      {"three lines", "a,b\nc,d\ne,f", ","},
      {"blank lines do not count", "a;b\n\n   \n\t\nc;d\n \ne;f\n", ";"},
      {"tie keeps the earlier candidate", "a,b\tc\nd,e\tf\ng,h\ti\n", ","},
      {"more separators win", "a\tb\tc,d\ne\tf\tg,h\ni\tj\tk,l\n", "\t"},
      {"minority candidate is passed over", "a,b\ncd\nef\n", std::nullopt},
      {"mode tie goes to the first value (1 -> 0.5)", "a,b|c|d\na,b,c\na,b|c|d\na,b,c\n", "|"},
      {"mode tie goes to the first value (2 -> 1.0)", "a,b,c|d\na,b|c\na,b,c|d\na,b|c\n", ","},
      {"quoted commas do not count", "\"a,b\"\n\"c,d\"\n\"e,f\"\n", std::nullopt},
      {"tabs and line breaks inside quotes do not count",
       "id,host,msg\r\n1,h1,\"Event 1\r\n\tProcess ID:\t7\r\n\tName:\tx\"\r\n"
       "2,h2,\"Event 2\r\n\tProcess ID:\t8\r\n\tName:\ty\"\r\n"
       "3,h3,\"Event 3\r\n\tProcess ID:\t9\r\n\tName:\tz\tq\"\r\n",
       ","},
      {"doubled quotes stay inside the field", "a;b\n\"x\"\"|y|z\";1\n\"p\"\"|q|r\";2\nc;d\n", ";"},
      {"a quote inside a cell opens nothing", "a|b\"c\nd|e\nf|g\n", "|"},
      {"a stray open quote counts lines", "\"a|b\nc|d\ne|f\n", "|"},
      {"a record cut by the sample's end is left out", "a,b\nc,d\ne,f\ng,\"h\ti\tj\tk\tl\tm", ","},
      {"other line ends split lines", "a|b\x0B" "c|d\x0C" "e|f", "|"},
      {"CR LF is one boundary", "a;b\r\nc;d\r\ne;f\r\n", ";"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::detect_delim(u(c.text)), c.delim) << c.name;

  std::string late;
  for (int i = 0; i < 200; ++i) late += "plain line\n";
  late += "a|b\nc|d\ne|f\n";
  EXPECT_EQ(detail::detect_delim(u(late)), std::nullopt);
}

TEST(Sniff, LooksLikeJson) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  std::string long_doc = "{\"key\": [";
  while (long_doc.size() < 70000) long_doc += "1234567890, ";
  std::string late_key = "[" + std::string(8200, ' ') + "\"k\": 1";
  struct Case {
    const char* name;
    std::string text;
    bool json;
  } cases[] = {
      {"array", "[1, 2.5e3, -0, true, null]", true},
      {"pretty object", "{\n  \"a\": {\n    \"b\": [1, 2]\n  }\n}\n", true},
      {"scalar", "\"text\"", true},
      {"NaN and Infinity", "[NaN, Infinity, -Infinity]", true},
      {"lone surrogate escape", "[\"\\ud800\"]", true},
      {"deep nesting", deep, true},
      {"bracketed log line", "[2024-01-01 10:00:00] server started\n[2024-01-01] ok", false},
      {"cut document with a key", long_doc, true},
      {"two records", "{\"a\": 1}\n{\"a\": 2}\n", true},
      {"empty", "", false},
      {"key of 60", "{\"" + std::string(60, 'k') + "\" : ", true},
      {"key of 61", "{\"" + std::string(61, 'k') + "\" : ", false},
      {"key after the window", late_key, false},
      {"trailing comma", "[1, 2,]", false},
      {"leading zero", "[01]", false},
      {"control character in string", "[\"a\x01\"]", false},
      {"unicode space before colon", "[\"k\"\xE3\x80\x80:", true},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::looks_like_json(u(c.text)), c.json) << c.name;
}

TEST(Sniff, NdjsonLike) {
  auto lines = [](std::initializer_list<const char32_t*> l) {
    return std::vector<std::u32string_view>(l.begin(), l.end());
  };
  EXPECT_TRUE(detail::ndjson_like(lines({U"{\"a\":1}", U"   {\"a\":2}"})));
  EXPECT_FALSE(detail::ndjson_like(lines({U"{\"a\":1}"})));
  EXPECT_FALSE(detail::ndjson_like(lines({U"{", U"  \"a\": 1"})));
  EXPECT_FALSE(detail::ndjson_like(lines({U"[1]", U"[2]"})));
}

// One JSON object on a line of `length` bytes (its line end included).
Bytes long_record(size_t length) {
  Bytes r = "{\"a\": 1, \"s\": \"";
  r += Bytes(length - r.size() - 3, 'y');
  return r + "\"}\n";
}

// The head a file is judged by: its first 64 KiB where they hold five line
// ends, else up to the fifth line's end, never past 4 MiB; more bytes are
// asked for where those at hand cannot tell.
TEST(Sniff, SniffExtent) {
  const size_t head = detail::HEAD_BYTES, cap = detail::LONG_HEAD_BYTES;
  Bytes lines;
  while (lines.size() < head + 1000) lines += "short line\n";
  const Bytes long_first = Bytes(70000, 'x') + "\n" + "b\nb\nb\nb\nb\nb\n";
  const struct {
    const char* name;
    Bytes bytes;
    bool whole;
    std::optional<size_t> want;
  } cases[] = {
      {"small file", "a\nb\n", true, 4},
      {"empty file", "", true, 0},
      {"short read of a longer file", "a\nb\n", false, std::nullopt},
      {"many lines", lines, false, head},
      {"many lines, whole", lines, true, head},
      {"first line past the head", long_first, true, 70001 + 8},
      {"first line past the head, more to come", long_first, false, 70001 + 8},
      {"CR LF pairs count once", Bytes(70000, 'x') + "\r\n1\r\n2\r\n3\r\n4\r\n5\r\n", true, 70000 + 2 + 4 * 3},
      {"lone CRs", Bytes(70000, 'x') + "\r1\r2\r3\r4\r5\r", true, 70001 + 4 * 2},
      {"a CR at the end of the bytes is told by the next", Bytes(70000, 'x') + "\r1\r2\r3\r4\r", false,
       std::nullopt},
      {"fewer lines, file ends", long_first.substr(0, 70003), true, 70003},
      {"fewer lines, more to come", long_first.substr(0, 70003), false, std::nullopt},
      {"no line end up to the cap", Bytes(cap + 1, 'z'), false, cap},
      {"no line end, file of the cap", Bytes(cap, 'z'), true, cap},
      {"no line end, past the cap", Bytes(cap + 1, 'z'), true, cap},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::sniff_extent(c.bytes, c.whole), c.want) << c.name;

  // Read from a file in doubling steps: the same head, and whether it is
  // the whole file.
  TempDir dir;
  const struct {
    const char* name;
    Bytes content;
    size_t head;
    bool whole;
  } files[] = {
      {"small", "a\nb\n", 4, true},
      {"exactly 64 KiB of one line", Bytes(head, 'x'), head, true},
      {"many lines", lines, head, false},
      {"first line past the head", long_first, 70009, false},
      {"one line of 1 MiB", Bytes(1 << 20, 'x'), size_t(1) << 20, true},
      {"no line end past the cap", Bytes(cap + 10, 'z'), cap, false},
  };
  for (const auto& f : files) {
    const detail::SniffHead got = detail::sniff_head(dir.write("f", f.content));
    EXPECT_EQ(got.bytes, f.content.substr(0, f.head)) << f.name;
    EXPECT_EQ(got.whole, f.whole) << f.name;
  }
}

TEST(Sniff, DetectFamilyTable) {
  TempDir dir;
  Bytes dicm = Bytes(128, '\0') + "DICM";
  std::string big_json = "{\"k\": [";
  while (big_json.size() < 70000) big_json += "\"value\", ";
  struct Case {
    const char* name;
    Bytes content;
    Family want;
  } cases[] = {
      {"DICM at 128, 132 bytes", dicm, {"dicom", std::nullopt}},
      {"DICM cut, 131 bytes", dicm.substr(0, 131), {"log", std::nullopt}},
      {"DICM beats NPY", Bytes("\x93NUMPY", 6) + dicm.substr(6), {"dicom", std::nullopt}},
      {"NPY", Bytes("\x93NUMPY\x01\x00", 8) + "{'descr': '<f8'}", {"embed", std::nullopt}},
      {"VCF", "##fileformat=VCFv4.2\n#CHROM\tPOS\n", {"vcf", std::nullopt}},
      {"VCF after blanks", "\n  \n\t##fileformat=VCFv4.1\n", {"vcf", std::nullopt}},
      {"lower-case VCF marker", "##fileformat=vcf\n", {"log", std::nullopt}},
      {"BOM before VCF", "\xEF\xBB\xBF##fileformat=VCFv4.2\n", {"log", std::nullopt}},
      // A byte-order mark is no part of the JSON after it.
      {"BOM before JSON", "\xEF\xBB\xBF{\"a\": 1}", {"jsondoc", std::nullopt}},
      {"BOM before records", "\xEF\xBB\xBF{\"a\": 1}\n{\"a\": 2}\n{\"a\": 3}\n", {"ndjson", std::nullopt}},
      {"BOM before blanks and records", "\xEF\xBB\xBF\n {\"a\": 1}\n{\"a\": 2}\n", {"ndjson", std::nullopt}},
      {"one-line object", "{\"a\": 1, \"b\": [1, 2]}\n", {"jsondoc", std::nullopt}},
      {"records", "{\"a\": 1}\n\n  {\"a\": 2}\n{\"a\": 3}\n", {"ndjson", std::nullopt}},
      {"arrays per line", "[{\"a\": 1}]\n[{\"a\": 2}]\n", {"jsondoc", std::nullopt}},
      {"keyless arrays per line are not JSON", "[1, 2]\n[3, 4]\n[5, 6]\n", {"table", ","}},
      {"pretty object", "{\n  \"a\": 1,\n  \"b\": 2\n}\n", {"jsondoc", std::nullopt}},
      {"JSON over 64 KiB", big_json, {"jsondoc", std::nullopt}},
      {"bracketed log", "[10:00] start\n[10:01] run\n[10:02] stop\n", {"log", std::nullopt}},
      {"CSV", "a,b,c\n1,2,3\n4,5,6\n", {"table", ","}},
      {"TSV with leading tab", "\ta\tb\n1\t2\t3\n4\t5\t6\n", {"table", "\t"}},
      {"semicolons", "a;b\n1;2\n3;4\n", {"table", ";"}},
      {"bars", "a|b|c\n1|2|3\n4|5|6\n", {"table", "|"}},
      {"sshd log", "Dec 10 host sshd[1]: ok\nDec 10 host sshd[2]: ok\n", {"log", std::nullopt}},
      {"plain log", "started\nrunning\nstopped\n", {"log", std::nullopt}},
      {"empty", "", {"log", std::nullopt}},
      {"blank", " \n\t\n  ", {"log", std::nullopt}},
      {"head ends inside a character", "a\nb\nc\nd\ne\n" + Bytes(65525, 'x') + "\xE2\x82\xAC", {"log", std::nullopt}},
      // First lines longer than 64 KiB: the file is judged on its first five
      // lines, with lone CR or LF line ends, up to 4 MiB; a long-lined log
      // stays one.
      {"CR table, first line past the head", "1," + Bytes(70000, 'x') + "\r2,b\r3,c\r4,d\r", {"table", ","}},
      {"LF table, first line past the head", "1;" + Bytes(70000, 'x') + "\n2;b\n3;c\n", {"table", ";"}},
      {"table, header of 2 MiB", "id," + Bytes(2 << 20, 'h') + "\n1,a\n2,b\n3,c\n", {"table", ","}},
      {"log, first line past the head", "started " + Bytes(70000, 'x') + "\nrunning\nstopped\n",
       {"log", std::nullopt}},
      {"records, first past the head", long_record(70000) + "{\"a\": 2}\n{\"a\": 3}\n", {"ndjson", std::nullopt}},
      {"records, first of 2 MiB", long_record(2 << 20) + "{\"a\": 2}\n", {"ndjson", std::nullopt}},
      {"records, five long ones", long_record(20000) + long_record(20000) + long_record(20000) + long_record(20000) +
                                      long_record(20000) + "[not a record]\n",
       {"ndjson", std::nullopt}},
      // Past the 4 MiB the head holds at most, a first line says nothing of
      // its end: a document.
      {"records, first past 4 MiB", long_record(5 << 20) + "{\"a\": 2}\n", {"jsondoc", std::nullopt}},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string p = dir.write(std::to_string(i++) + ".in", c.content);
    EXPECT_EQ(detect_family(p), c.want) << c.name;
  }
  EXPECT_THROW(detect_family(dir.path("missing")), OSError);
  EXPECT_THROW(detect_family(dir.dir()), OSError);
}

TEST(Slice, CutsBeforeTheLastLineFeed) {
  TempDir dir;  // made before TMPDIR moves, so it is not a leftover
  test::PrivateTmpdir tmp;
  const size_t cap = detail::AUTO_SLICE;
  Bytes lines;
  while (lines.size() < cap + 5000) lines += "some line of text\n";
  struct Case {
    const char* name;
    Bytes content;
    Bytes want;
  } cases[] = {
      {"empty", "", ""},
      {"small file kept whole", "a\nb\n", "a\nb\n"},
      {"exactly cap kept whole", Bytes(cap - 1, 'x') + "\n", Bytes(cap - 1, 'x') + "\n"},
      {"cap + 1 cut before last LF", Bytes(cap - 1, 'x') + "\ny", Bytes(cap - 1, 'x')},
      {"long lines", lines, lines.substr(0, lines.rfind('\n', cap - 1))},
      {"no LF", Bytes(cap + 10, 'z'), Bytes(cap, 'z')},
      {"only LF at 0", "\n" + Bytes(cap + 10, 'z'), "\n" + Bytes(cap - 1, 'z')},
  };
  for (const auto& c : cases) {
    std::string in = dir.write("in", c.content);
    std::string path;
    {
      TempFile slice = detail::newline_slice_to_tmp(in, cap);
      path = slice.path();
      EXPECT_EQ(path.substr(path.size() - 11), ".qv5autosel");
      EXPECT_EQ(read_file(path), c.want) << c.name;
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(path_exists(path));
  }
  EXPECT_THROW(detail::newline_slice_to_tmp(dir.path("missing"), cap), OSError);
  EXPECT_TRUE(tmp.entries().empty());
}

// What `--optimize query` chooses where a user asks it: the queryable codec
// that reads the file, NDJSON included, with no trial run; a file no
// queryable codec reads gets auto's choice. auto_select itself still weighs
// NDJSON by size under "query" (the store and the tiering programs).
TEST(AutoSelect, SearchableSelectTakesTheQueryableCodecThatReadsTheFile) {
  TempDir dir;
  const struct {
    const char* name;
    Bytes content;
    Selection want;
  } cases[] = {
      {"ndjson", "{\"a\": 1}\n{\"a\": 2}\n{\"a\": 3}\n", {"qjson", std::nullopt}},
      {"one object on one line", "{\"a\": 1, \"b\": \"x\"}\n", {"qjson", std::nullopt}},
      {"one object on a line of 1 MiB", long_record(1 << 20), {"qjson", std::nullopt}},
      {"records, first past 64 KiB", long_record(70000) + "{\"a\": 2, \"s\": \"b\"}\n", {"qjson", std::nullopt}},
      {"table, header past 64 KiB", "id," + Bytes(70000, 'h') + "\n1,a\n2,b\n", {"qcolumnar", ","}},
      {"table", "a;b\n1;2\n3;4\n", {"qcolumnar", ";"}},
      {"generic log", "one\ntwo\n", {"log", std::nullopt}},
      {"document", "{\"a\": [1,\n 2]}\n", {"jsondoc", std::nullopt}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string p = dir.write("s" + std::to_string(i++) + ".in", c.content);
    EXPECT_EQ(searchable_select(p), c.want) << c.name;
  }
  EXPECT_EQ(auto_select(dir.path("s0.in"), "query").domain, "json");
  EXPECT_THROW(searchable_select(dir.path("missing")), OSError);
}

TEST(Trial, SizesAndFailures) {
  TempDir dir;
  ScopedCodec c("log", test::line_codec());
  std::string numbers = dir.write("n", test::numbered_lines(3000));
  std::string noise = dir.write("r", test::random_bytes(5000));
  auto n = detail::trial_size("log", numbers, std::nullopt);
  ASSERT_TRUE(n);
  Bytes raw_n = detail::backend_compress(read_file(numbers), B_XZ, 6);
  EXPECT_LT(*n, 4 + 2 + raw_n.size());
  // Data the codec cannot structure: the size of the raw payload the engine
  // would write.
  const Bytes r = read_file(noise);
  detail::PayloadOptions covered;
  covered.covered = true;
  const Bytes raw_r = detail::encode_payloads({r}, B_XZ, 6, nullptr, nullptr, covered)[0].payload;
  EXPECT_EQ(detail::trial_size("log", noise, ""), 4 + 2 + raw_r.size());

  EXPECT_EQ(detail::trial_size("nope", numbers, ","), std::nullopt);
  EXPECT_EQ(detail::trial_size("embed", numbers, ","), std::nullopt);
  EXPECT_EQ(detail::trial_size("log", dir.path("missing"), ","), std::nullopt);
  struct Throwing : test::LineCodec {
    EncodeResult encode(const std::string&, std::optional<int64_t>) override { throw std::bad_alloc(); }
  };
  ScopedCodec t("json", [](const CodecOptions&) { return std::make_unique<Throwing>(); });
  EXPECT_EQ(detail::trial_size("json", numbers, ","), std::nullopt);
}

TEST(Trial, ChooseRule) {
  using detail::Trial;
  std::vector<Selection> table = {{"columnar", ","}, {"qcolumnar", ","}};
  struct Case {
    const char* name;
    std::vector<Trial> trials;
    std::string want;
  } cases[] = {
      {"qcolumnar at 1.1x wins", {{1000, "columnar", ","}, {1100, "qcolumnar", ","}}, "qcolumnar"},
      {"qcolumnar above 1.1x loses", {{1000, "columnar", ","}, {1101, "qcolumnar", ","}}, "columnar"},
      {"990 is the limit", {{900, "columnar", ","}, {1000, "qcolumnar", ","}}, "columnar"},
      {"equal sizes", {{500, "columnar", ","}, {500, "qcolumnar", ","}}, "qcolumnar"},
      {"only qcolumnar succeeded", {{9999, "qcolumnar", ","}}, "qcolumnar"},
      {"nothing succeeded", {}, "columnar"},
      {"ndjson tie goes to json", {{70, "jsondoc", std::nullopt}, {70, "json", std::nullopt}}, "json"},
      {"log tie goes to log", {{70, "ssh", std::nullopt}, {70, "log", std::nullopt}}, "log"},
      {"smaller wins", {{70, "log", std::nullopt}, {69, "ssh", std::nullopt}}, "ssh"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::choose(c.trials, table).domain, c.want) << c.name;
  EXPECT_EQ(detail::choose({{1, "columnar", "\t"}}, table).delimiter, "\t");
}

// After the first round on the slice's head: which trials come again on
// the whole slice. A choice that no one size off by the margin would
// change stands; the sizes that would change it are measured again.
TEST(Trial, RerunAfterFirstRound) {
  using detail::TrialParts;
  const std::vector<Selection> text = {{"log", std::nullopt}, {"ssh", std::nullopt}};
  const std::vector<Selection> table = {{"columnar", ","}, {"qcolumnar", ","}, {"log", std::nullopt}};
  using Parts = std::vector<std::optional<TrialParts>>;
  struct Case {
    const char* name;
    std::vector<Selection> candidates;
    Parts parts;
    std::optional<uint64_t> raw;
    std::vector<size_t> want;
    bool want_raw;
  } cases[] = {
      {"clear win stands", text, Parts{TrialParts{1000, {}}, TrialParts{900, {}}}, 1300, {}, false},
      {"near call: both again, raw far", text, Parts{TrialParts{1000, {}}, TrialParts{1010, {}}}, 1300, {0, 1}, false},
      {"equal sizes: both again", text, Parts{TrialParts{1000, {}}, TrialParts{1000, {}}}, 1300, {0, 1}, false},
      {"near call: raw within the margin comes too", text, Parts{TrialParts{1000, {}}, TrialParts{1010, {}}}, 1040,
       {0, 1}, true},
      {"the choice runs again beside its contender", text, Parts{TrialParts{1100, {}}, TrialParts{1100, {}}}, 1090,
       {0, 1}, true},
      {"raw that sways the choice: everything again", table,
       Parts{TrialParts{1000, {}}, TrialParts{1200, {}}, TrialParts{1500, {}}}, 1050, {0, 1, 2}, true},
      {"qcolumnar near its tenth", table, Parts{TrialParts{1000, {}}, TrialParts{1090, {}}, TrialParts{2000, {}}},
       3000, {0, 1}, false},
      {"qcolumnar well within its tenth", table,
       Parts{TrialParts{1000, {}}, TrialParts{1030, {}}, TrialParts{2000, {}}}, 3000, {}, false},
      {"qcolumnar well past its tenth", table,
       Parts{TrialParts{1000, {}}, TrialParts{1200, {}}, TrialParts{2000, {}}}, 3000, {}, false},
      {"a failed trial stays out", text, Parts{std::nullopt, TrialParts{1000, {}}}, 1300, {}, false},
      {"a failed raw drops the trials sharing it", text, Parts{TrialParts{1000, {}}, TrialParts{1001, {}}},
       std::nullopt, {}, false},
      {"a codec's own raw size near another trial", text, Parts{TrialParts{2000, 1000}, TrialParts{1010, {}}}, 3000,
       {0, 1}, false},
  };
  for (const auto& c : cases) {
    const detail::Rerun r = detail::rerun_after_first(c.parts, c.raw, c.candidates);
    EXPECT_EQ(r.candidates, c.want) << c.name;
    EXPECT_EQ(r.raw, c.want_raw) << c.name;
  }
  // A raw size not measured again is never the smaller.
  EXPECT_EQ(detail::choose_from({TrialParts{1000, {}}, TrialParts{999, {}}}, UINT64_MAX, text).domain, "ssh");
  EXPECT_EQ(detail::choose_from({TrialParts{1000, {}}, TrialParts{999, {}}}, 500, text).domain, "log");
}

TEST(AutoSelect, FamiliesPoliciesAndBakeOff) {
  TempDir dir;  // made before TMPDIR moves, so it is not a leftover
  test::PrivateTmpdir tmp;
  ScopedCodec log("log", test::line_codec());
  struct NoCodec : test::LineCodec {
    EncodeResult encode(const std::string&, std::optional<int64_t>) override {
      throw ValueError("not for this input");
    }
  };
  auto failing = [](const CodecOptions&) { return std::make_unique<NoCodec>(); };
  ScopedCodec ssh("ssh", failing);
  ScopedCodec col("columnar", failing);
  ScopedCodec qcol("qcolumnar", test::line_codec());

  std::string csv = dir.write("t.csv", "a\tb\n1\t2\n3\t4\n");
  struct Case {
    const char* name;
    Bytes content;
    std::string optimize;
    Selection want;
  } cases[] = {
      {"empty", "", "size", {"log", std::nullopt}},
      {"blank", "  \n", "size", {"log", std::nullopt}},
      {"vcf", "##fileformat=VCFv4.2\n", "query", {"vcf", std::nullopt}},
      {"document", "{\"a\": [1, 2]}", "size", {"jsondoc", std::nullopt}},
      {"dicom", Bytes(128, '\0') + "DICMxx", "size", {"dicom", std::nullopt}},
      // The embed codec belongs to an optional engine this build lacks: an
      // NPY array goes where any file of its shape goes.
      {"npy, no embed codec", Bytes("\x93NUMPY\x01\x00", 8) + "{'descr': '<f8'}\n", "size", {"log", std::nullopt}},
      {"npy, no embed codec, under query", Bytes("\x93NUMPY", 6), "query", {"log", std::nullopt}},
      {"table under query", "a,b\n1,2\n3,4\n", "query", {"qcolumnar", ","}},
      {"table, columnar fails", "a\tb\n1\t2\n3\t4\n", "size", {"qcolumnar", "\t"}},
      {"generic log", "one\ntwo\n", "size", {"log", std::nullopt}},
      {"sshd log, ssh fails", "Dec 1 h sshd[1]: x\n", "", {"log", std::nullopt}},
      {"ndjson, neither codec built", "{\"a\":1}\n{\"a\":2}\n", "query", {"json", std::nullopt}},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string p = dir.write(std::to_string(i++) + ".in", c.content);
    EXPECT_EQ(auto_select(p, c.optimize), c.want) << c.name;
  }
  {
    // With the embed codec there, an NPY array is its own.
    ScopedCodec embed("embed", test::line_codec());
    EXPECT_EQ(auto_select(dir.write("a.npy", Bytes("\x93NUMPY", 6))), (Selection{"embed", std::nullopt}));
  }
  {
    // Every trial fails: the first candidate, and the slice is gone.
    ScopedCodec q2("qcolumnar", failing);
    ScopedCodec l2("log", failing);
    EXPECT_EQ(auto_select(csv), (Selection{"columnar", "\t"}));
  }
  EXPECT_THROW(auto_select(dir.path("missing")), OSError);
  EXPECT_TRUE(tmp.entries().empty());
}

// A codec whose trial always wins, counting how often it was tried.
int tiny_encodes = 0;
struct Tiny : test::LineCodec {
  EncodeResult encode(const std::string&, std::optional<int64_t>) override {
    ++tiny_encodes;
    return {};
  }
};

// The log codec and the OSM codec join the bake-off whenever their sniff
// matches, also when the head looks like a table: a log with a delimiter in
// every line, OSM XML indented with tabs.
TEST(AutoSelect, LogAndOsmJoinTheTrialsOfTableLookingFiles) {
  TempDir dir;
  ScopedCodec col("columnar", test::line_codec());
  ScopedCodec qcol("qcolumnar", test::line_codec());
  Bytes log_text, osm_text = "<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\">\n";
  for (int i = 0; i < 50; ++i) {
    log_text += "Jun 14 15:16:0" + std::to_string(i % 10) + " combo su(pam_unix)[" + std::to_string(100 + i) +
                "]: session opened; uid=0; tty=NODEVssh\n";
    osm_text += "\t<node id=\"" + std::to_string(i) + "\" lat=\"1.0\" lon=\"2.0\"/>\n";
  }
  osm_text += "</osm>\n";
  const std::string log_path = dir.write("syslog.log", log_text), osm_path = dir.write("map.osm", osm_text);
  ASSERT_EQ(detect_family(log_path).family, "table");
  ASSERT_EQ(detect_family(osm_path).family, "table");
  {
    ScopedCodec log("log", [](const CodecOptions&) { return std::make_unique<Tiny>(); });
    tiny_encodes = 0;
    EXPECT_EQ(auto_select(log_path), (Selection{"log", std::nullopt}));
    EXPECT_EQ(tiny_encodes, 1);
    EXPECT_EQ(auto_select(log_path, "query").domain, "qcolumnar");  // no trial under query
    EXPECT_EQ(tiny_encodes, 1);
  }
  ScopedCodec log("log", test::line_codec());
  ScopedCodec osm("osm", [](const CodecOptions&) { return std::make_unique<Tiny>(); });
  tiny_encodes = 0;
  EXPECT_EQ(auto_select(osm_path), (Selection{"osm", std::nullopt}));
  EXPECT_EQ(tiny_encodes, 1);
  // Without the OSM root element it stays out.
  EXPECT_NE(auto_select(log_path).domain, "osm");
  EXPECT_EQ(tiny_encodes, 1);
}

// A codec whose streams hold the input as it is (about the raw container's
// size), counting its encodes in `count`.
// With `trim`, its stream leaves out that share of the input; it fails on
// inputs longer than `fail_above`.
struct Echo : test::LineCodec {
  int* count;
  double trim = 0;
  size_t fail_above = SIZE_MAX;
  explicit Echo(int* c, double t = 0, size_t f = SIZE_MAX) : count(c), trim(t), fail_above(f) {}
  EncodeResult encode(const std::string& path, std::optional<int64_t>) override {
    ++*count;
    EncodeResult r;
    r.original = read_file(path);
    if (r.original.size() > fail_above) throw ValueError("not for this input");
    r.streams.set("text", r.original.substr(0, r.original.size() - size_t(double(r.original.size()) * trim)));
    return r;
  }
};

// A file longer than the first round's head: a clear call is made on the
// head alone, a near one measures its contenders again on the whole slice;
// a file the head holds whole has one round.
TEST(AutoSelect, NearCallsAreTriedAgainOnTheWholeSlice) {
  TempDir dir;
  const Bytes text = test::sample_lines(9000);
  const size_t first_cap = std::max(detail::AUTO_SLICE / detail::kFirstTrialShare, detail::kFirstTrialMin);
  ASSERT_GT(text.size(), first_cap);
  ASSERT_LT(text.size(), detail::AUTO_SLICE);
  const std::string big = dir.write("big.log", text), small = dir.write("small.log", text.substr(0, 100000));
  static int log_encodes, ssh_encodes;
  struct Case {
    const char* name;
    std::string path;
    bool near;  // log and ssh write the same sizes, else log writes nothing
    int log_encodes, ssh_encodes;
  } cases[] = {
      {"clear call on the head alone", big, false, 1, 1},
      {"near call again on the whole slice", big, true, 2, 2},
      {"near call, file within the head", small, true, 1, 1},
  };
  for (const auto& c : cases) {
    ScopedCodec ssh("ssh", [](const CodecOptions&) { return std::make_unique<Echo>(&ssh_encodes); });
    ScopedCodec log("log", c.near ? CodecFactory([](const CodecOptions&) { return std::make_unique<Echo>(&log_encodes); })
                                  : CodecFactory([](const CodecOptions&) { return std::make_unique<Tiny>(); }));
    log_encodes = ssh_encodes = tiny_encodes = 0;
    // Equal sizes go to the earlier name.
    EXPECT_EQ(auto_select(c.path).domain, "log") << c.name;
    EXPECT_EQ(log_encodes + tiny_encodes, c.log_encodes) << c.name;
    EXPECT_EQ(ssh_encodes, c.ssh_encodes) << c.name;
  }
}

// A near call whose second round fails everywhere keeps what the first
// round measured (one round on the whole slice would have fallen back to
// the first candidate).
TEST(AutoSelect, FailedSecondRoundKeepsTheFirstChoice) {
  TempDir dir;
  const size_t first_cap = std::max(detail::AUTO_SLICE / detail::kFirstTrialShare, detail::kFirstTrialMin);
  const std::string big = dir.write("big.log", test::sample_lines(9000));
  static int log_encodes, ssh_encodes;
  static size_t fail_above;
  fail_above = first_cap;
  ScopedCodec log("log", [](const CodecOptions&) { return std::make_unique<Echo>(&log_encodes, 0, fail_above); });
  ScopedCodec ssh("ssh", [](const CodecOptions&) { return std::make_unique<Echo>(&ssh_encodes, 0.02, fail_above); });
  log_encodes = ssh_encodes = 0;
  EXPECT_EQ(auto_select(big).domain, "ssh");
  EXPECT_EQ(log_encodes, 2);
  EXPECT_EQ(ssh_encodes, 2);
}

TEST(AutoSelect, SshMarkerOnlyCountsInTheHead) {
  TempDir dir;
  ScopedCodec log("log", test::line_codec());
  ScopedCodec ssh("ssh", [](const CodecOptions&) { return std::make_unique<Tiny>(); });
  tiny_encodes = 0;
  Bytes lines;
  while (lines.size() < detail::HEAD_BYTES) lines += "a line of a log\n";
  std::string late = dir.write("late", lines + "sshd[1]\n");
  EXPECT_EQ(auto_select(late).domain, "log");
  EXPECT_EQ(tiny_encodes, 0);
  std::string early = dir.write("early", "x\xFF\xFEsshd[1]\n" + Bytes(100, 'x'));
  EXPECT_EQ(auto_select(early).domain, "ssh");
  EXPECT_EQ(tiny_encodes, 1);
}

}  // namespace
}  // namespace qv5
