// The stream blob, the benchmark report and program, and the codec inside the
// engine: registration, containers, automatic choice.
#include <gtest/gtest.h>

#include <sstream>

#include "codecs/osm_columnar_codec/osm_columnar_codec.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "engine/qv5.hpp"
#include "tests/codecs/osm_codec/osm_test_util.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using test::error_of;
using test::hx;

TEST(ColumnarOsmBlob, WritesTheMapAsGiven) {
  // A blob opens with the number of streams, so an empty map is a single zero byte.
  EXPECT_EQ(osm_columnar::serialize({}).blob, hx("00"));
  EXPECT_TRUE(osm_columnar::deserialize(hx("00")).empty());
  StreamMap m;
  m.set("zeta", "");
  m.set(std::string(128, 'n'), "payload");
  const auto s = osm_columnar::serialize(m, 1);
  EXPECT_EQ(s.blob.substr(0, 7), "\x02\x04zeta" + Bytes(1, s.blob[6]));
  EXPECT_EQ(s.sizes.at("zeta").first, 0u);
  // Even an empty stream takes up room once compressed, which is why sizes keeps the raw and the
  // compressed length apart.
  EXPECT_GT(s.sizes.at("zeta").second, 0u);
  // Name lengths are varints: 128 is the first that needs two bytes, 80 01.
  EXPECT_NE(s.blob.find("\x80\x01" + std::string(128, 'n')), Bytes::npos);
  // Reading stops after the counted streams, so trailing bytes do no harm, and the map comes back
  // equal.
  EXPECT_EQ(osm_columnar::deserialize(s.blob + "junk"), m);
  // Eight bytes hold the count, the name length, "zeta" and two bytes more, so the cut falls in
  // the compressed data. The one-byte cut below leaves a count of 2 with no name after it.
  EXPECT_EQ(error_of([&] { osm_columnar::deserialize(s.blob.substr(0, 8)); }).substr(0, 9), "LZMAError");
  EXPECT_EQ(error_of([&] { osm_columnar::deserialize(s.blob.substr(0, 1)); }), "ValueError: truncated varint");
  EXPECT_EQ(error_of([] { osm_columnar::deserialize(""); }), "ValueError: truncated varint");
  StreamMap bad;
  bad.set("caf\xc3\xa9", "");
  EXPECT_EQ(error_of([&] { osm_columnar::serialize(bad); }).substr(0, 18), "UnicodeEncodeError");
}

TEST(ColumnarOsmHarness, GroupsAndReport) {
  // Each pair is raw size, then compressed size. Groups add up and sort by the second: n_id and
  // n_ver merge into n with 70 + 60 = 130, ahead of the two at 60.
  BlobSizes sizes;
  sizes.set("meta", {1, 60});
  sizes.set("n_id", {5, 70});
  sizes.set("opcodes", {3, 60});
  sizes.set("n_ver", {2, 60});
  const auto groups = osm_columnar::grouped_sizes(sizes);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], (std::pair<std::string, uint64_t>("n", 130)));
  EXPECT_EQ(groups[1].first, "meta");  // ties keep their first-met order
  EXPECT_EQ(groups[2].first, "opcodes");

  test::TempDir dir;
  const std::string path = dir.write("map.osm", osmtest::SMALL_OSM);
  std::ostringstream out;
  const auto r = osm_columnar::run(path, 9, std::nullopt, 1000000, &out);
  EXPECT_TRUE(r.lossless);
  std::vector<std::string> lines = test::lines_of(out.str());
  ASSERT_EQ(lines.size(), 21u) << out.str();
  EXPECT_EQ(lines[20].substr(0, 6), "time: ");
  const std::string blob = group_digits(static_cast<int64_t>(r.blob_size), 14);
  const std::vector<std::string> expected = {
      "",
      "=== Columnar OSM v2: map.osm (full file) ===",
      "Original (scope):             1,166 bytes",
      "Counts: {'verbatim': 6, 'nodes': 3, 'ways': 2, 'relations': 1}",
      "",
      "Streams (lzma), grouped:",
  };
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  // In so small a file the fixed cost of compressing each stream dominates, and relations have the
  // most streams, ten of the 31, so their group leads.
  EXPECT_EQ(lines[6].substr(0, 16), "  r             ");
  EXPECT_EQ(lines[15], "QV-5 v2 lossless:    " + blob + " bytes  (0.00 MB)");
  // MB here means 1,048,576 bytes, which makes 1,000,000 bytes 0.95.
  EXPECT_EQ(lines[16], "PBF baseline:             1,000,000 bytes  (0.95 MB)");
  EXPECT_EQ(lines[17].substr(0, 23), "  QV-5 v2 beats PBF by ");
  EXPECT_EQ(lines[19], "LOSSLESS (byte-for-byte): True");

  std::ostringstream small_pbf;
  // Taking the blob size from preset 9 as the baseline leaves preset 1 nothing to win by, so the
  // report takes its other branch. The heading shows the line limit as given, though the file is
  // far shorter.
  osm_columnar::run(path, 1, 250000, r.blob_size, &small_pbf);
  EXPECT_NE(small_pbf.str().find("(first 250,000 lines) ==="), std::string::npos);
  EXPECT_NE(small_pbf.str().find("\n  PBF beats QV-5 v2 by "), std::string::npos);
}

TEST(ColumnarOsmHarness, Program) {
  test::TempDir dir;
  const std::string path = dir.write("map.osm", osmtest::SMALL_OSM);
  const std::string exe = std::string(QV5_BIN_DIR) + "/osm_columnar_codec_harness";
  // On the command line a line limit of 0 means the full file, whereas the codec itself takes 0 as
  // no lines. The surplus argument does not change the exit status.
  auto ok = test::run_program(exe, {path, "6", "0", "0", "ignored"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("=== Columnar OSM v2: map.osm (full file) ==="), std::string::npos);
  EXPECT_NE(ok.out.find("LOSSLESS (byte-for-byte): True"), std::string::npos);
  // An argument that is not a number ends the program with status 2 before it prints any of the
  // report.
  auto bad = test::run_program(exe, {path, "9", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.out.empty());
}

// A generated extract large enough for the element codec to win.
std::string extract(size_t nodes) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<osm version=\"0.6\">\n";
  // Coordinates are in steps of 0.0000001 degrees, so this starts at 49.6116, 6.1319.
  int64_t lat = 496116000, lon = 61319000;
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < nodes; ++i) {
    // A xorshift generator with a fixed, nonzero seed gives the same file on each run; from zero
    // it would stay at zero.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The remainder is cast to signed before 2000 is taken off, as an unsigned difference would
    // wrap. Steps of at most 0.0002 degrees keep neighbouring nodes close, so their differences
    // are short.
    lat += static_cast<int64_t>(x % 4001) - 2000;
    lon += static_cast<int64_t>((x >> 20) % 4001) - 2000;
    // Ids rise strictly, since node i draws from its own three values: 1000 to 1002, then 1003 to
    // 1005. fmt_ts and fmt_coord write the canonical spelling, without which the lines would be
    // stored verbatim.
    s += "  <node id=\"" + std::to_string(1000 + 3 * i + x % 3) + "\" version=\"" + std::to_string(1 + x % 4) +
         "\" timestamp=\"" + fmt_ts(1300000000 + static_cast<int64_t>((x >> 8) % 300000000)) + "\" lat=\"" +
         fmt_coord(lat) + "\" lon=\"" + fmt_coord(lon) + "\"/>\n";
  }
  return s + "</osm>\n";
}

TEST(ColumnarOsmEngine, ContainersRoundTripAndAutoPicksOsm) {
  test::TempDir dir;
  const std::string in = dir.write("map.osm", extract(3000));
  const std::string out = dir.path("m.qv5"), back = dir.path("back.osm");
  CompressOptions o;
  o.quiet = true;
  o.preset = 6;
  testing::internal::CaptureStdout();
  compress("osm", in, out, o);
  decompress(out, back);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(back), read_file(in));
  EXPECT_EQ(qv5_codec_id(out), 2);
  EXPECT_EQ(auto_select(in), (Selection{"osm", std::nullopt}));

  // Damaged containers end in a library error, never a crash.
  const Bytes good = read_file(out);
  for (const Bytes& bad : test::mutated_copies(good, 211, 61, "\x00")) {
    try {
      StreamMap streams = unpack(bad, 5);
      // A changed byte may still leave a readable container, so decoding without an error is
      // accepted too. An exception not derived from Error escapes the handler and fails the test.
      ColumnarOSM().decode(streams);
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace qv5
