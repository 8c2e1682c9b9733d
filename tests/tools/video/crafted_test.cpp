// A small real video container whose header declares one frame of 1024 x
// 1024 samples, its residuals a compressed run of zeros far longer than that
// frame's residuals can be: at the default settings the run inflates only as
// far as what the declared frame allows, in a child whose memory is capped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/support/bounded_child.hpp"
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

TEST(VideoCrafted, ResidualsStopPastWhatTheDeclaredFramesTake) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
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
  // One frame of 1024 x 1024 (a mebibyte of output, at most ten of
  // residuals), its residuals 256 MiB of zeros in zstd: a few kilobytes.
  Bytes crafted = real.substr(0, 5);
  put_u32le(crafted, 1);
  put_u32le(crafted, 1024);
  put_u32le(crafted, 1024);
  crafted.push_back(char(1));  // residuals in zstd
  crafted.push_back(char(0));
  crafted.push_back(char(SampleType::u1));
  crafted.push_back(char(1));  // one intra frame
  put_u32le(crafted, 0);
  const Bytes run = zstd_zero_frame(size_t(256) << 20);
  put_u32le(crafted, static_cast<uint32_t>(run.size()));
  crafted += run;
  crafted += real.substr(lr_at + 4 + lr, 32);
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

}  // namespace
}  // namespace qv5::video
