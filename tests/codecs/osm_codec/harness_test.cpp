// The harness stream blob, the report and the benchmark program.
#include <gtest/gtest.h>

#include <sstream>

#include "codecs/osm_codec/osm_codec.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "osm_test_util.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using test::error_of;
using test::hx;

// Tests the code around the OSM codec from the inside out: first the blob that packs the streams
// into one byte string, then the small text helpers of the report, then run, which prints the
// whole report, and finally the built program with its exit codes. The blob tests use eight(), a
// map with a distinct text under each fixed stream name, so a swapped or lost stream shows up in
// the comparison.
StreamMap eight() {
  StreamMap m;
  for (auto name : osm::STREAM_NAMES) m.set(std::string(name), "data of " + std::string(name));
  return m;
}

// The writer follows the fixed name list, not the order of the map, so equal contents give equal
// blobs. Names outside the list are dropped, and one that is missing is an error.
TEST(OsmBlob, WritesTheFixedEightInOrder) {
  StreamMap reordered;
  reordered.set("extra", "ignored");
  // The test and the decrement are one expression because an unsigned index cannot go below 0: the
  // body sees 7 down to 0.
  for (size_t i = osm::STREAM_NAMES.size(); i-- > 0;) {
    std::string name(osm::STREAM_NAMES[i]);
    reordered.set(name, eight().at(name));
  }
  const auto a = osm::serialize(eight(), 6);
  const auto b = osm::serialize(reordered, 6);
  EXPECT_EQ(a.blob, b.blob);
  // The blob starts with the stream count, 8, then the length of the first name, 4, and the name
  // itself.
  EXPECT_EQ(a.blob.substr(0, 6), "\x08\x04meta");
  EXPECT_EQ(b.sizes.size(), 8u);
  EXPECT_FALSE(b.sizes.contains("extra"));
  EXPECT_EQ(osm::deserialize(a.blob), eight());
  // Reading stops after the announced number of streams, so extra bytes at the end do no harm.
  EXPECT_EQ(osm::deserialize(a.blob + "trailing"), eight());

  StreamMap empty;
  for (auto name : osm::STREAM_NAMES) empty.set(std::string(name), "");
  // Sizes are pairs of raw and compressed bytes. Even an empty stream costs something, because the
  // compressed format has its own framing.
  for (const auto& [name, sz] : osm::serialize(empty).sizes) {
    EXPECT_EQ(sz.first, 0u);
    EXPECT_GT(sz.second, 0u);
  }
  StreamMap missing = eight();
  missing.erase("verbatim");
  EXPECT_EQ(error_of([&] { osm::serialize(missing); }), "KeyError: 'verbatim'");
}

TEST(OsmBlob, ReaderEdgeCases) {
  // Unlike the writer, the reader accepts any count, so a zero count gives an empty map.
  EXPECT_TRUE(osm::deserialize(hx("00")).empty());
  EXPECT_EQ(error_of([] { osm::deserialize(""); }), "ValueError: truncated varint");
  Bytes nine = osm::serialize(eight()).blob;
  // A count of 9 over eight streams makes the reader look for another name length at the end of
  // the blob.
  nine[0] = 9;
  EXPECT_EQ(error_of([&] { osm::deserialize(nine); }), "ValueError: truncated varint");
  // One stream named "a" with a compressed length of 0: no bytes at all is not a valid compressed
  // stream.
  EXPECT_EQ(error_of([] { osm::deserialize(hx("01 01 61 00")); }).substr(0, 9), "LZMAError");
  // The name byte 80 is not valid UTF-8. The data is empty here as well, so the error also shows
  // that the name is checked before the data is unpacked.
  EXPECT_EQ(error_of([] { osm::deserialize(hx("01 01 80 00")); }).substr(0, 18), "UnicodeDecodeError");
}

TEST(OsmHarness, ReportLines) {
  EXPECT_EQ(osm::scope_text(std::nullopt), "full file");
  // In the report a limit of 0 means no limit, whereas the codec's own max_lines of 0 keeps no
  // lines.
  EXPECT_EQ(osm::scope_text(0), "full file");
  EXPECT_EQ(osm::scope_text(1000), "first 1,000 lines");
  // The result is how far the first size exceeds the second: 1.5 million against 1 million is 50
  // percent more.
  EXPECT_EQ(osm::excess_percent(1500000, 1000000), "50.0");
  EXPECT_EQ(osm::excess_percent(1000, 1000), "0.0");
  EXPECT_EQ(osm::base_name("a/b/map.osm"), "map.osm");
  EXPECT_EQ(osm::base_name("map.osm"), "map.osm");

  std::string a(200, 'x'), b = a;
  b[10] = 'y';
  EXPECT_EQ(osm::first_difference(a, b), 10u);
  // The window spans 40 bytes on either side of the position, clamped to the text. At position 10
  // it covers bytes 0 to 49: ten x, the y and 39 more x.
  EXPECT_EQ(osm::diff_window(b, 10), "b'" + std::string(10, 'x') + "y" + std::string(39, 'x') + "'");
  EXPECT_EQ(osm::diff_window(a, 100), "b'" + std::string(80, 'x') + "'");
  // The text is shown like a Python bytes literal, so a single quote inside switches the outer
  // quotes to double ones.
  EXPECT_EQ(osm::diff_window("it's\t\x80", 0), "b\"it's\\t\\x80\"");
  // When one text is a prefix of the other, no position is reported.
  EXPECT_FALSE(osm::first_difference("abc", "ab"));
}

// The report has a fixed layout, so lines are checked by index: six header lines, then one line
// per stream from index 6 to 13, then the totals.
TEST(OsmHarness, RunPrintsTheReport) {
  test::TempDir dir;
  const std::string path = dir.write("map.osm", osmtest::SMALL_OSM);
  std::ostringstream out;
  const auto r = osm::run(path, 9, std::nullopt, 1000000, &out);
  EXPECT_TRUE(r.lossless);
  std::vector<std::string> lines = test::lines_of(out.str());
  ASSERT_EQ(lines.size(), 21u) << out.str();
  EXPECT_EQ(lines[20].substr(0, 17), "timings: encode 0");
  lines.pop_back();  // the timings vary
  const std::vector<std::string> expected = {
      "",
      "=== Lossless OSM: map.osm (full file) ===",
      "Original (scope):             1,166 bytes",
      "Counts: {'verbatim': 6, 'nodes': 3, 'ways': 2, 'relations': 1}",
      "",
      "Streams (raw -> lzma):",
  };
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  EXPECT_EQ(lines[6], "  meta                      1 ->           60");
  EXPECT_EQ(lines[13], "  verbatim                332 ->          304");
  // The blob size is taken from the result and not pinned, so this line checks its formatting.
  const std::string blob = group_digits(static_cast<int64_t>(r.blob_size), 14);
  EXPECT_EQ(lines[15], "QV-5 lossless:       " + blob + " bytes  (0.00 MB)");
  // A megabyte here is 1024 * 1024 bytes, so 1,000,000 bytes show as 0.95.
  EXPECT_EQ(lines[16], "PBF baseline:             1,000,000 bytes  (0.95 MB)");
  EXPECT_EQ(lines[17].substr(0, 20), "  QV-5 beats PBF by ");
  EXPECT_EQ(lines[19], "LOSSLESS (byte-for-byte): True");

  // A limit names itself in the header even when the file is shorter.
  std::ostringstream limited;
  osm::run(path, 1, 5000, std::nullopt, &limited);
  EXPECT_NE(limited.str().find("(first 5,000 lines) ==="), std::string::npos);
  // Without a baseline size the comparison lines are left out altogether.
  EXPECT_EQ(limited.str().find("PBF"), std::string::npos);
}

// Runs the built program. The two zeros stand for no line limit and no baseline, so the header
// says full file and PBF is not mentioned.
TEST(OsmHarness, Program) {
  test::TempDir dir;
  const std::string path = dir.write("map.osm", osmtest::SMALL_OSM);
  const std::string exe = std::string(QV5_BIN_DIR) + "/osm_codec_harness";
  auto ok = test::run_program(exe, {path, "6", "0", "0"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("(full file) ==="), std::string::npos);
  EXPECT_NE(ok.out.find("LOSSLESS (byte-for-byte): True"), std::string::npos);
  EXPECT_EQ(ok.out.find("PBF"), std::string::npos);
  auto bad = test::run_program(exe, {path, "six"});
  EXPECT_EQ(bad.status, 2);
  // The bad number is rejected before any part of the report is printed.
  EXPECT_TRUE(bad.out.empty());
  auto missing = test::run_program(exe, {}, dir.dir());  // default input is absent here
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("data_sets/luxembourg.osm"), std::string::npos);
}

}  // namespace
}  // namespace qv5
