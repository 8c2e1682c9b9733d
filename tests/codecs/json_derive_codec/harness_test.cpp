// The derive codec's benchmark harness: the report, the command line and the
// exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/json_derive_codec/json_derive_codec.hpp"
#include "core/compress.hpp"
#include "core/numfmt.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

// CommandLine runs this program as a separate process, to see its exit status and both of its
// output streams; the other tests here call the harness functions directly.
const std::string HARNESS = std::string(QV5_BIN_DIR) + "/json_derive_codec_harness";

// The lines take 55 + 9 + 55 = 119 bytes, the figure the Report test writes out by hand. In the
// first and third line display_login equals login, so each yields one derived leaf, and the
// columns left are those of id and login.
const Bytes SAMPLE =
    "{\"actor\":{\"id\":3,\"login\":\"ann\",\"display_login\":\"ann\"}}\n"
    "not json\n"
    "{\"actor\":{\"id\":4,\"login\":\"bob\",\"display_login\":\"bob\"}}\n";

TEST(DeriveHarness, Report) {
  test::TempDir dir;
  const std::string path = dir.write("events.json", SAMPLE);
  std::ostringstream out;
  const shred::HarnessResult r = derive_run(path, 6, std::nullopt, out);
  EXPECT_TRUE(r.lossless);

  // Encodes the same file again with a separate codec and the preset given to derive_run, so the
  // compressed sizes in the wanted report follow the compressor in use instead of being fixed
  // numbers.
  ShredDeriveJSON codec;
  const EncodeResult enc = codec.encode(path);
  const SerializedBlob blob = serialize_stream_blob(enc.streams, 6);
  const uint64_t xz = xz_compress(SAMPLE, 6).size();
  EXPECT_EQ(r.blob_size, blob.blob.size());
  EXPECT_EQ(r.xz_size, xz);

  std::vector<std::string> want = {
      "",
      "=== Lossless JSON v3 (shred+derive): events.json (full file) ===",
      "Original (scope):               119 bytes",
      "Lines: 3 | structured: 2 | verbatim: 1 | columns: 2 | derived leaves: 2",
      "",
      "Streams (raw -> lzma):",
  };
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> rows(blob.sizes.begin(), blob.sizes.end());
  // Rows go by compressed size, largest first. The stable sort leaves streams of equal size in the
  // order of blob.sizes, and the report has to break ties the same way to match line for line.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  for (const auto& [name, sz] : rows)
    want.push_back("  " + pad_right(name, 14) + " " + pad_left(std::to_string(sz.first), 14) + " -> " +
                   pad_left(std::to_string(sz.second), 12));
  const double pct = static_cast<double>(blob.blob.size()) / 119 * 100;
  want.push_back("");
  want.push_back("QV-5 v3 lossless:    " + pad_left(group_digits(static_cast<int64_t>(blob.blob.size())), 14) +
                 " bytes  (" + format_fixed(pct, 2) + "% of original)");
  want.push_back("plain LZMA (preset6): " + pad_left(std::to_string(xz), 14) + " bytes  (" +
                 format_fixed(static_cast<double>(xz) / 119 * 100, 2) + "% of original)");
  want.push_back(shred::winner_line(DERIVE_HARNESS, blob.blob.size(), xz));
  want.push_back("");
  want.push_back("LOSSLESS (byte-for-byte): True");
  EXPECT_EQ(test::lines_of(out.str()), want);
}

// The margin is measured against the winner's size: 9000 / 8000 - 1 is 12.5% and 150 / 100 - 1 is
// 50%. The ratio 1.125 lies exactly halfway and prints as 1.12, so a switch to rounding half up
// would show here. Equal sizes count as a win for LZMA by 0.0%.
TEST(DeriveHarness, WinnerLines) {
  struct Case {
    uint64_t blob, xz;
    const char* want;
  } cases[] = {
      {8000, 9000, "Winner: QV-5 v3 WINS by 12.5%  (1.12x)"},
      {1000, 1500, "Winner: QV-5 v3 WINS by 50.0%  (1.50x)"},
      {100, 100, "Winner: LZMA WINS by 0.0%"},
      {150, 100, "Winner: LZMA WINS by 50.0%"},
  };
  for (const auto& c : cases) EXPECT_EQ(shred::winner_line(DERIVE_HARNESS, c.blob, c.xz), c.want);
}

TEST(DeriveHarness, StreamNamesAreBytes) {
  // Read one byte per character: any name comes back, never an error.
  StreamMap m;
  // FF occurs nowhere in UTF-8 and C3 needs a continuation byte after it, so a reader that decoded
  // names as UTF-8 would fail on this one.
  m.set("\xff\xc3", "v");
  const StreamMap back = deserialize_stream_blob(serialize_stream_blob(m, 0).blob, 1 << 20, DERIVE_HARNESS.names);
  EXPECT_EQ(back.keys(), std::vector<std::string>{"\xff\xc3"});
}

// run_harness takes its encode and decode steps as callables, which lets the test spoil correctly
// decoded bytes and check how the report describes the difference.
TEST(DeriveHarness, MismatchReport) {
  test::TempDir dir;
  const std::string path = dir.write("in", "{\"a\":\"it's\"}\n");
  auto encode = [](const std::string& p, std::optional<int64_t> m) { return ShredDeriveJSON().encode(p, m); };
  struct Case {
    std::function<Bytes(Bytes)> damage;
    std::vector<std::string> tail;
  } cases[] = {
      {[](Bytes b) {
         // Index 5 is the opening quote of the value. The report prints bytes in Python's b'...'
         // notation; the text holds both kinds of quote, so the single one appears escaped.
         b[5] = '\xff';
         return b;
       },
       {"LOSSLESS (byte-for-byte): False",
        "  first diff @ 5: b'{\"a\":\"it\\'s\"}\\n' vs b'{\"a\":\\xffit\\'s\"}\\n'",
        "  len original=13 decoded=13"}},
      {[](Bytes b) { return b.substr(0, 3); },
       {"LOSSLESS (byte-for-byte): False", "  len original=13 decoded=3"}},
  };
  // The second case keeps 3 of 13 bytes. No byte within the common length differs, so its tail
  // wants the length line directly after the verdict, with no "first diff" line between them.
  for (const auto& c : cases) {
    std::ostringstream out;
    auto decode = [&](const StreamMap& s) { return c.damage(ShredDeriveJSON().decode(s)); };
    EXPECT_FALSE(shred::run_harness(DERIVE_HARNESS, encode, decode, path, 0, std::nullopt, out).lossless);
    std::vector<std::string> lines = test::lines_of(out.str());
    ASSERT_GE(lines.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()), lines.end()),
              c.tail);
  }
}

TEST(DeriveHarness, CommandLine) {
  test::TempDir dir;
  dir.write("events.json", SAMPLE);
  dir.write("empty.json", "");
  // The directory has the same name as the file inside it because the program, given no arguments,
  // opens that nested path relative to its working directory. The case run from elsewhere finds
  // nothing there and ends with status 2.
  std::filesystem::create_directory(dir.path("2024-01-01-12.json"));
  dir.write("2024-01-01-12.json/2024-01-01-12.json", SAMPLE);
  test::TempDir elsewhere;

  // The arguments are path, preset and line limit. A limit of 0 means the full file, and -1 drops
  // the last line, which leaves 55 + 9 = 64 bytes. Empty input fails after part of the report is
  // printed, so that case fills both head and err.
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    int status;
    std::vector<std::string> head;  // first lines of stdout
    std::string err;
  } cases[] = {
      {{}, dir.dir(), 0, {"", "=== Lossless JSON v3 (shred+derive): 2024-01-01-12.json (full file) ==="}, ""},
      {{}, elsewhere.dir(), 2, {}, "error: 2024-01-01-12.json/2024-01-01-12.json: no such file\n"},
      {{"events.json", "6", "1000", "ignored"}, dir.dir(), 0,
       {"", "=== Lossless JSON v3 (shred+derive): events.json (first 1,000 lines) ==="}, ""},
      {{dir.path("events.json"), " 9 ", "0"}, "", 0,
       {"", "=== Lossless JSON v3 (shred+derive): events.json (full file) ==="}, ""},
      {{"events.json", "9", "-1"}, dir.dir(), 0,
       {"", "=== Lossless JSON v3 (shred+derive): events.json (first -1 lines) ===",
        "Original (scope):                64 bytes"}, ""},
      {{"empty.json"}, dir.dir(), 2,
       {"", "=== Lossless JSON v3 (shred+derive): empty.json (full file) ===",
        "Original (scope):                 0 bytes",
        "Lines: 1 | structured: 0 | verbatim: 1 | columns: 0 | derived leaves: 0", "", "Streams (raw -> lzma):"},
       "error: the input is empty: no share of it can be given\n"},
      {{"events.json", "x"}, dir.dir(), 2, {}, "error: invalid literal for int() with base 10: 'x'\n"},
      {{"events.json", "10"}, dir.dir(), 2, {}, "error: xz: LZMA_OPTIONS_ERROR\n"},
  };
  for (const auto& c : cases) {
    auto r = test::run_program(HARNESS, c.args, c.cwd);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<std::string> lines = test::lines_of(r.out);
    // Stops before the iterator arithmetic can run past the end. It also keeps lines.back() below
    // valid, since each case with status 0 has a head that is not empty.
    ASSERT_GE(lines.size(), c.head.size()) << r.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(c.head.size())),
              c.head);
    if (c.status == 0) {
      EXPECT_EQ(lines.back(), "LOSSLESS (byte-for-byte): True");
    }
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace qv5
