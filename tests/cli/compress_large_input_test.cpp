// `qv5 compress` and `qv5_bundle create` of inputs past the sizes where
// compress maps its input rather than reading it (64 MiB) and where a line
// is too long to be a template (64 MiB): the original comes back byte for
// byte, a line codec leaves such a line to the raw container alone, and the
// input is never held in memory beside copies of itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/sha256.hpp"
#include "engine/qv5.hpp"
#include "tests/support/address_cap.hpp"
#include "tests/support/peak.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

const std::string kQv5 = QV5_BIN_DIR "/qv5";
const std::string kBundle = QV5_BIN_DIR "/qv5_bundle";
constexpr uint64_t kMiB = uint64_t(1) << 20;

struct Case {
  std::string name;
  Bytes head;         // before the long line
  uint64_t long_line; // bytes of 'a'
  Bytes tail;         // after it
  bool declined;      // the line codec leaves the input to the raw container
};

// Writes the case's input a MiB at a time; returns its length and digest.
std::pair<uint64_t, std::string> write_input(const std::string& path, const Case& c) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  Sha256 md;
  uint64_t n = 0;
  auto put = [&](BytesView b) {
    EXPECT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    md.update(b);
    n += b.size();
  };
  put(c.head);
  const Bytes block(kMiB, 'a');
  for (uint64_t done = 0; done < c.long_line; done += block.size())
    put(BytesView(block).substr(0, static_cast<size_t>(std::min<uint64_t>(block.size(), c.long_line - done))));
  put(c.tail);
  EXPECT_EQ(std::fclose(f), 0);
  return {n, hex_encode(md.digest())};
}

// The codec id of a container: the byte after the magic.
int codec_id(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  Bytes head(MAGIC.size() + 1, '\0');
  const size_t got = std::fread(head.data(), 1, head.size(), f);
  std::fclose(f);
  return got == head.size() ? static_cast<unsigned char>(head.back()) : -1;
}

// Each road round trips; a line of 64 MiB or more is declined by the log
// codec (the raw container alone, said in the report), one byte less is
// still templated. Encoded at --preset 1, so that the peak is the input's
// handling rather than an xz -9 encoder: three copies of a one-line input
// were held (the input, its template, the template's stream), where the
// mapped input alone is at most one.
TEST(CompressLargeInput, LongLinesRoundTripAndAreNotHeldTwice) {
  const std::vector<Case> cases = {
      {"one line of 65 MiB, no line feed", "", 65 * kMiB, "", true},
      {"a line of 64 MiB between short ones", "id 1 start\n", 64 * kMiB, "\nid 2 end\n", true},
      {"a line one byte short of 64 MiB", "id 1 start\n", 64 * kMiB - 1, "\nid 2 end\n", false},
  };
  test::TempDir dir("qv5-large-");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [size, digest] = write_input(dir.path("in.log"), c);
    const test::PeakRun made =
        test::run_with_peak(kQv5, {"compress", "log", "--preset", "1", "in.log", "in.qv5"}, dir.dir());
    ASSERT_EQ(made.result.status, 0) << made.result.err;
    EXPECT_EQ(made.result.out.find("declines a line") != std::string::npos, c.declined) << made.result.out;
    if (c.declined) {
      EXPECT_EQ(codec_id(dir.path("in.qv5")), RAW_ID);
      EXPECT_NE(made.result.out.find("declines a line of " + group_digits(static_cast<int64_t>(c.long_line)) + " B"),
                std::string::npos)
          << made.result.out;
      // The sanitizer's shadow and quarantine blur the resident size.
      if (!test::kAddressSanitizer) {
        EXPECT_LT(made.peak, 2 * size) << made.peak / 1e6 << " MB";
      }
    }
    std::filesystem::remove(dir.path("in.log"));
    const test::ProgramResult back = test::run_program(kQv5, {"decompress", "in.qv5", "out.log"}, dir.dir());
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(sha256_file(dir.path("out.log")), digest);
    EXPECT_EQ(file_size(dir.path("out.log")), std::optional<uint64_t>(size));
    std::filesystem::remove(dir.path("in.qv5"));
    std::filesystem::remove(dir.path("out.log"));
  }
}

// The bundle's entry of one long line: compressed by the same road, vouched
// for by a digest read a MiB at a time, and extracted whole.
TEST(CompressLargeInput, BundleOfALongLineExtractsWhole) {
  test::TempDir dir("qv5-large-");
  const Case c{"", "", 65 * kMiB, "\n", true};
  const auto [size, digest] = write_input(dir.path("long.log"), c);
  const test::PeakRun made = test::run_with_peak(kBundle, {"create", "b.qv5b", "long.log"}, dir.dir());
  ASSERT_EQ(made.result.status, 0) << made.result.err;
  std::filesystem::remove(dir.path("long.log"));
  const test::ProgramResult out = test::run_program(kBundle, {"extract", "b.qv5b", "-C", "out"}, dir.dir());
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(sha256_file(dir.path("out/long.log")), digest);
  EXPECT_EQ(file_size(dir.path("out/long.log")), std::optional<uint64_t>(size));
}

// A large input is mapped, not read: cut short while the compress runs (a
// log truncated by its rotation), it ends the run with a clear error and
// nothing written, never with SIGBUS. The file is cut once the run has it
// mapped, as /proc shows, while the raw container still reads it.
TEST(CompressLargeInput, InputCutShortWhileMappedWritesNothing) {
  test::TempDir dir("qv5-large-");
  write_input(dir.path("cut.log"), Case{"", "", 96 * kMiB, "", true});
  test::RunningProgram p = test::start_program(kQv5, {"compress", "log", "cut.log", "cut.qv5"}, dir.dir());
  const std::string maps = "/proc/" + std::to_string(p.pid()) + "/maps";
  bool mapped = false;
  for (int i = 0; i < 20000 && !mapped; ++i) {
    std::FILE* f = std::fopen(maps.c_str(), "r");
    if (!f) break;  // it ended
    char line[4096];
    while (!mapped && std::fgets(line, sizeof line, f))
      mapped = std::string_view(line).find("/cut.log") != std::string_view::npos;
    std::fclose(f);
    if (!mapped) ::usleep(1000);
  }
  ASSERT_TRUE(mapped);
  ASSERT_EQ(::truncate(dir.path("cut.log").c_str(), 4096), 0);
  const test::ProgramResult r = p.wait();
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("cut.log changed while it was compressed; nothing was written"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path("cut.qv5")));
}

}  // namespace
}  // namespace qv5
