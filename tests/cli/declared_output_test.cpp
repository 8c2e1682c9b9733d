// Containers of a few kilobytes that declare an output up to the decode
// limit (frames, values), through every road that decodes them, each run in
// a program whose address space is capped at the limit plus room for the
// program itself: what a decode holds is bounded by the limit by
// construction, so each ends in a decode or in the limit's sentence with
// status 2, never in a refusal for the machine's memory, status 1 or a
// signal. An operation of `qv5 video`, `qv5 optimize` or their stand-alone
// programs added without a row fails the completeness check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/npy.hpp"
#include "core/sha256.hpp"
#include "tests/support/address_cap.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zstd_runs.hpp"

namespace qv5 {
namespace {

namespace fs = std::filesystem;

const std::string BIN = QV5_BIN_DIR;

// The decode limit of every run, and what a program may map besides what
// the limit allows: itself, its libraries and its streams' back-end state
// (zstd windows of 128 KiB here). A decoder holding what the old ones held
// (the values twice, frames as 64-bit samples) does not fit.
constexpr uint64_t kLimitMb = 128;
constexpr uint64_t kLimit = kLimitMb << 20;
constexpr uint64_t kProgramRoom = uint64_t(96) << 20;

const std::string kRefused =
    "error: output exceeds the decode limit of " + std::to_string(kLimitMb) + " MB; raise QV5_DECODE_LIMIT_MB to allow it\n";

// `n` zero bytes into `sha`.
void hash_zeros(Sha256& sha, uint64_t n) {
  const Bytes zeros(size_t(1) << 20, '\0');
  while (n > 0) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, zeros.size()));
    sha.update(BytesView(zeros).substr(0, k));
    n -= k;
  }
}

// A video container of `n` frames of `h` x `w` uint8 zeros: frame 0 intra,
// the others motion-compensated by zero vectors, each stream a zstd run of
// zeros, its trailer right; in the first version's layout when `v1`.
Bytes still_video(uint32_t n, uint32_t h, uint32_t w, bool v1 = false) {
  Bytes b("QV5V");
  b.push_back(char(v1 ? 1 : 2));
  put_u32le(b, n);
  put_u32le(b, h);
  put_u32le(b, w);
  b += {char(1), char(n > 1 ? 1 : 0)};  // zstd residuals and motion (none for one frame)
  if (!v1) b.push_back(char(2));         // uint8
  b.push_back(char(1));
  b += Bytes(n - 1, char(2));
  const Bytes motion = n > 1 ? test::zstd_zero_frame(size_t(n - 1) * 2 * (h / 16) * (w / 16)) : Bytes();
  put_u32le(b, static_cast<uint32_t>(motion.size()));
  b += motion;
  const uint64_t samples = uint64_t(n) * h * w;
  const Bytes residuals = test::zstd_zero_frame(samples);
  put_u32le(b, static_cast<uint32_t>(residuals.size()));
  b += residuals;
  Sha256 sha;
  if (!v1) sha.update(b);
  hash_zeros(sha, samples * (v1 ? 4 : 8));
  return b + sha.digest();
}

// A numeric container of `n` zeros by transform `method` (0 identity, 4
// spectral with no bins), its payload a zstd run of zeros, its trailer right.
Bytes zero_column(uint64_t n, int method) {
  Bytes b("QV5O");
  b += {char(3), char(0), char(method), char(1)};
  for (int i = 0; i < 8; ++i) b.push_back(char((n >> (8 * i)) & 0xFF));
  b += Bytes(8, '\0');
  Bytes params;
  if (method == 4) {
    put_u32le(params, static_cast<uint32_t>(n / 2 + 1));
    put_u32le(params, 0);
  }
  put_u32le(b, static_cast<uint32_t>(params.size()));
  b += params;
  const Bytes payload = test::zstd_zero_frame(n);
  put_u32le(b, static_cast<uint32_t>(payload.size()));
  b += payload;
  Sha256 sha;
  sha.update(b);
  hash_zeros(sha, n * 8);
  return b + sha.digest();
}

enum Kind { kVideo, kNumeric };

// A crafted file and what every road of its kind must do with it.
struct Crafted {
  std::string name;
  Kind kind;
  Bytes bytes;
  bool decodes;                      // else refused in the limit's sentence
  uint64_t count = 0;                // frames or values, when it decodes
  std::vector<uint64_t> shape = {};  // of the NPY a decompress writes
};

// Placeholders: IN the crafted file, OUT.npy / OUT.txt what a decompress
// writes.
struct Road {
  std::string program;
  std::vector<std::string> words;
  Kind kind;
};

const std::vector<Road>& roads() {
  static const std::vector<Road> r = {
      {"qv5", {"video", "verify", "IN"}, kVideo},
      {"qv5", {"video", "decompress", "IN", "OUT.npy"}, kVideo},
      {"qv5", {"video", "decompress", "IN", "OUT.npy", "--narrow"}, kVideo},
      {"qv5-video", {"verify", "IN"}, kVideo},
      {"qv5-video", {"decompress", "IN", "OUT.npy"}, kVideo},
      {"qv5", {"optimize", "verify", "IN"}, kNumeric},
      {"qv5", {"optimize", "decompress", "IN", "OUT.npy"}, kNumeric},
      {"qv5", {"optimize", "decompress", "IN", "OUT.txt"}, kNumeric},
      {"qv5-optimize", {"verify", "IN"}, kNumeric},
      {"qv5-optimize", {"decompress", "IN", "OUT.npy"}, kNumeric},
  };
  return r;
}

// Operations that read no container of their kind: what they write is read
// back by the rows above (and by the writers' own tests).
const std::set<std::string> kWritesOnly = {"compress"};

// The program and operation of a road: "qv5 video verify", "qv5-video verify".
std::string road_name(const Road& r) {
  return r.program == "qv5" ? "qv5 " + r.words[0] + " " + r.words[1] : r.program + " " + r.words[0];
}

// The operations a program's help lists on its "CLI:" lines: the word after
// `name` on each.
std::set<std::string> listed_operations(const std::string& help, const std::string& name) {
  std::set<std::string> ops;
  const size_t cli = help.find("CLI:");
  if (cli == std::string::npos) return ops;
  std::istringstream lines(help.substr(cli));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    for (size_t i = 0; i + 1 < w.size(); ++i)
      if (w[i] == name) ops.insert(w[i + 1]);
  }
  return ops;
}

TEST(DeclaredOutputRoads, EveryOperationThatReadsAContainerHasARow) {
  std::set<std::string> rows;
  for (const Road& r : roads()) rows.insert(road_name(r));
  struct Program {
    std::string exe;
    std::vector<std::string> help;
    std::string name;    // the word before each operation in its help
    std::string prefix;  // of its rows' names
  } programs[] = {
      {"qv5", {"video"}, "video", "qv5 video "},
      {"qv5-video", {"--help"}, "video", "qv5-video "},
      {"qv5", {"optimize"}, "qv5-optimize", "qv5 optimize "},
      {"qv5-optimize", {"--help"}, "qv5-optimize", "qv5-optimize "},
  };
  for (const Program& p : programs) {
    const test::ProgramResult h = test::run_program(BIN + "/" + p.exe, p.help);
    ASSERT_EQ(h.status, 0) << p.exe << " " << h.err;
    const std::set<std::string> ops = listed_operations(h.out, p.name);
    ASSERT_GE(ops.size(), 3u) << h.out;
    for (const std::string& op : ops) {
      const bool has_row = rows.count(p.prefix + op) > 0;
      EXPECT_NE(has_row, kWritesOnly.count(op) > 0) << p.prefix << op << ": a road that decodes needs a row";
    }
  }
}

TEST(DeclaredOutputRoads, DecodeWithinTheLimitOrAreRefusedInItsWords) {
  if (!test::kAddressCapWorks) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const uint64_t still = kLimitMb - 1;  // frames of a mebibyte, just under the limit
  const std::vector<Crafted> files = {
      // Frames whose output is the limit's, which a decoder holding them
      // as 64-bit samples would need nine times over.
      {"still frames up to the limit", kVideo, still_video(static_cast<uint32_t>(still), 1024, 1024), true, still,
       {still, 1024, 1024}},
      {"one frame of the limit", kVideo, still_video(1, 8192, 16384), true, 1, {1, 8192, 16384}},
      // A first-version container holds the frame a motion frame draws on
      // as 64-bit samples: 256 MiB for an output of 64 MiB.
      {"first-version frames held past the limit", kVideo, still_video(2, 4096, 8192, true), false},
      {"frames past the limit", kVideo, still_video(static_cast<uint32_t>(kLimitMb + 1), 1024, 1024), false},
      {"values up to the limit", kNumeric, zero_column(kLimit / 8, 0), true, kLimit / 8, {kLimit / 8}},
      {"spectral values within the limit", kNumeric, zero_column(uint64_t(1) << 20, 4), true, uint64_t(1) << 20,
       {uint64_t(1) << 20}},
      // Four million values take 32 MiB, but their inverse transform (a
      // prime length: Bluestein's) takes gigabytes.
      {"spectral values whose transform passes the limit", kNumeric, zero_column(4194301, 4), false},
      {"values past the limit", kNumeric, zero_column(kLimit / 8 + 1, 0), false},
  };
  const std::string cap = "--as=" + std::to_string(kProgramRoom + kLimit);
  for (const Crafted& f : files) {
    ASSERT_LT(f.bytes.size(), size_t(64) << 10) << f.name;
    test::TempDir dir;
    const std::string in = dir.write(f.kind == kVideo ? "c.qv5v" : "c.qv5o", f.bytes);
    for (const Road& r : roads()) {
      if (r.kind != f.kind) continue;
      std::vector<std::string> args{cap, BIN + "/" + r.program};
      std::string out;
      for (const std::string& w : r.words) {
        if (w == "IN") args.push_back(in);
        else if (w.starts_with("OUT")) args.push_back(out = dir.path(w));
        else args.push_back(w);
      }
      const std::string what = f.name + ", " + road_name(r) + (r.words.back() == "--narrow" ? " --narrow" : "");
      const test::ProgramResult p =
          test::run_program("/usr/bin/prlimit", args, "", {"QV5_DECODE_LIMIT_MB=" + std::to_string(kLimitMb)});
      EXPECT_LT(p.status, 128) << what << ": killed";
      if (!f.decodes) {
        EXPECT_EQ(p.err, kRefused) << what;
        EXPECT_EQ(p.status, 2) << what;
        EXPECT_EQ(p.out, "") << what;
        if (!out.empty()) {
          EXPECT_FALSE(fs::exists(out)) << what;
        }
        continue;
      }
      EXPECT_EQ(p.status, 0) << what << ": " << p.err;
      EXPECT_EQ(p.err, "") << what;
      const std::string count = std::to_string(f.count) + (f.kind == kVideo ? " frames" : " values");
      if (out.empty()) {
        EXPECT_TRUE(p.out.starts_with("OK  integrity verified  " + count)) << what << ": " << p.out;
        continue;
      }
      EXPECT_TRUE(p.out.starts_with("wrote " + out + "  " + count)) << what << ": " << p.out;
      uint64_t samples = 1;
      for (uint64_t d : f.shape) samples *= d;
      const uint64_t want = out.ends_with(".txt")   ? 2 * samples  // "0\n" each
                            : f.kind == kNumeric    ? make_npy("<i8", f.shape, "").size() + 8 * samples
                                                    : make_npy("|u1", f.shape, "").size() + samples;
      EXPECT_EQ(file_size(out).value_or(0), want) << what;
      fs::remove(out);
    }
  }
}

}  // namespace
}  // namespace qv5
