// Small real video containers whose residuals are a compressed run of
// zeros: a run longer than the declared frames' residuals can be stops
// there, in a child whose memory is capped, and frames that outgrow the
// machine's memory are refused in the limit's words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/support/bounded_child.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/video/video.hpp"

namespace qv5::video {
namespace {

// A zstd frame of `n` zero bytes in run blocks of 128 KiB, four bytes each.
Bytes zstd_zero_frame(size_t n) {
  Bytes f("\x28\xB5\x2F\xFD", 4);
  f.push_back('\x00');        // no declared size, no checksum: a window descriptor follows
  f.push_back(char(7 << 3));  // a window of 2^17 bytes
  const size_t block = size_t(128) << 10;
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(block, n - done);
    done += k;
    const uint32_t h = (done == n ? 1u : 0u) | (1u << 1) | static_cast<uint32_t>(k << 3);
    f += {char(h & 0xFF), char((h >> 8) & 0xFF), char((h >> 16) & 0xFF), '\0'};
  }
  return f;
}

// A small real video container whose header declares `side` x `side`
// samples of one frame, its residuals a zstd frame of `run_bytes` zeros.
Bytes crafted_video(uint32_t side, size_t run_bytes) {
  std::vector<Frame> frames;
  for (int f = 0; f < 2; ++f) {
    Frame fr(16, 16);
    for (size_t i = 0; i < fr.v.size(); ++i) fr.v[i] = static_cast<int64_t>((i * 7 + f * 3) % 200);
    frames.push_back(fr);
  }
  const Bytes real = encode_frames(frames);
  const uint32_t n = get_u32le(real, 5);
  const uint32_t lm = get_u32le(real, 20 + n);
  const size_t lr_at = 24 + n + lm;
  const uint32_t lr = get_u32le(real, lr_at);
  Bytes crafted = real.substr(0, 5);
  put_u32le(crafted, 1);
  put_u32le(crafted, side);
  put_u32le(crafted, side);
  crafted.push_back(char(1));  // residuals in zstd
  crafted.push_back(char(0));
  crafted.push_back(char(SampleType::u1));
  crafted.push_back(char(1));  // one intra frame
  put_u32le(crafted, 0);
  const Bytes run = zstd_zero_frame(run_bytes);
  put_u32le(crafted, static_cast<uint32_t>(run.size()));
  crafted += run;
  crafted += real.substr(lr_at + 4 + lr, 32);
  return crafted;
}

TEST(VideoCrafted, ResidualsStopPastWhatTheDeclaredFramesTake) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  // One frame of 1024 x 1024 (a mebibyte of output, at most ten of
  // residuals), its residuals 256 MiB of zeros: a few kilobytes.
  const Bytes crafted = crafted_video(1024, size_t(256) << 20);
  ASSERT_LT(crafted.size(), 65536u);
  const test::BoundedOutcome o = test::run_bounded(
      [&] {
        ::unsetenv("QV5_DECODE_LIMIT_MB");
        decode_frames(crafted, DEFAULT_DECODE_LIMIT);
      },
      test::ChildCaps{uint64_t(768) << 20, 0});
  EXPECT_EQ(o.how, "error") << o.message;
  EXPECT_EQ(o.message, "ValueError: zstd: decompressed payload exceeds the size its column allows");
  EXPECT_LE(o.grew, 2 * (uint64_t(1) << 20) + test::kDefaultsSlack) << o.grew / 1e6 << " MB";
}

// The frames a small container declares are decoded at the default
// settings, and a machine whose memory runs out first refuses with the
// limit's words and status 2, never with an out-of-memory failure.
TEST(VideoCrafted, MemoryRunningOutIsTheLimitsRefusal) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  test::TempDir dir;
  // One frame of 16384 x 16384: 256 MiB of output, 2 GiB as the decoder's
  // 64-bit samples.
  const std::string in = dir.write("c.qv5v", crafted_video(16384, size_t(256) << 20));
  const test::ProgramResult r = test::run_program(
      "/usr/bin/prlimit", {"--as=1610612736", QV5_BIN_DIR "/qv5", "video", "verify", in}, "", {"QV5_DECODE_LIMIT_MB"});
  EXPECT_EQ(r.err, "error: output exceeds the decode limit of 16384 MB; raise QV5_DECODE_LIMIT_MB to allow it\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qv5::video
