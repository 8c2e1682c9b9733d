// `qv5 compress` and `qv5_bundle create` of inputs past the sizes where
// compress maps its input rather than reading it (64 MiB) and where a line
// is too long to be a template (64 MiB): the original comes back byte for
// byte, a line codec leaves such a line to the raw container alone, and the
// input is never held in memory beside copies of itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>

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
  EXPECT_NE(r.err.find("cut.log changed while it was compressed (cut from 100,663,296 B to 4,096 B); nothing was written"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path("cut.qv5")));
}

// A framed (--stream) compress of a file written to while it is read
// would seal chunks from before the write and from after it, a file that
// never existed, as lossless. It is refused, as the whole-file road
// refuses a mapped input cut short, with nothing written. The write lands
// once the run has opened the file and long before it read all of it; the
// worlds: the
// file rewritten in place (same size), and cut short and written again
// (a rotation by copy and truncate).
TEST(CompressLargeInput, StreamInputWrittenWhileReadWritesNothing) {
  struct World {
    std::string name;
    bool cut;
  };
  for (const World& w : {World{"rewritten in place", false}, World{"cut and written again", true}}) {
    SCOPED_TRACE(w.name);
    test::TempDir dir("qv5-changed-");
    Bytes log;
    for (int i = 0; log.size() < 3 * kMiB; ++i)
      log += "Dec 14 10:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i / 50 % 50) + " web01 app[" +
             std::to_string(300 + i % 9) + "]: served /item/" + std::to_string(i * 7919 % 100003) + " in " +
             std::to_string(i * 31 % 997) + " ms\n";
    dir.write("in.log", log);
    test::RunningProgram p = test::start_program(
        kQv5, {"compress", "log", "--stream", "--chunk-lines", "200", "in.log", "in.qv5"}, dir.dir());
    // The run reads the file a MiB at a time from when it opens it, as
    // /proc shows, and encodes each MiB for seconds before it reads on.
    const std::string fds = "/proc/" + std::to_string(p.pid()) + "/fd";
    const std::string input = std::filesystem::canonical(dir.path("in.log")).string();
    bool opened = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!opened && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(fds, ec))
        if (std::filesystem::read_symlink(e.path(), ec).string() == input) opened = true;
      if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(opened);
    Bytes changed = log;
    for (size_t at = 0; (at = changed.find("served", at)) != Bytes::npos; at += 6) changed.replace(at, 6, "SERVED");
    if (w.cut) {
      ASSERT_EQ(::truncate(dir.path("in.log").c_str(), 0), 0);
      changed.resize(changed.size() / 2);
    }
    {
      std::FILE* f = std::fopen(dir.path("in.log").c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(changed.data(), 1, changed.size(), f), changed.size());
      ASSERT_EQ(std::fclose(f), 0);
    }
    // Still reading, so the read saw both files.
    ASSERT_FALSE(std::filesystem::exists(dir.path("in.qv5"))) << "ended before the write";
    const test::ProgramResult r = p.wait();
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("in.log changed while it was compressed (" +
                         std::string(w.cut ? "cut from " : "written to in place") ),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("); nothing was written"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("LOSSLESS"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path("in.qv5")));
  }
}

}  // namespace
}  // namespace qv5
