// A small real video container whose header claims one frame of 16384 x
// 16384 samples, its residuals a compressed run of zeros that could hold
// them: at the default settings it is refused before anything is inflated,
// in a child whose memory is capped.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/compress.hpp"
#include "tests/support/bounded_child.hpp"
#include "tools/video/video.hpp"

namespace qv5::video {
namespace {

void set_u32(Bytes& b, size_t at, uint32_t v) {
  Bytes w;
  put_u32le(w, v);
  b.replace(at, 4, w);
}

TEST(VideoCrafted, ClaimedFrameRefusedBeforeInflating) {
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
  // One frame of 16384 x 16384, its residuals 256 MiB of zeros in xz: a
  // few dozen kilobytes.
  Bytes crafted = real.substr(0, 5);
  put_u32le(crafted, 1);
  put_u32le(crafted, 16384);
  put_u32le(crafted, 16384);
  crafted.push_back(char(0));  // residuals in xz
  crafted.push_back(char(0));
  crafted.push_back(char(SampleType::u1));
  crafted.push_back(char(1));  // one intra frame
  put_u32le(crafted, 0);
  const Bytes run = xz_compress(Bytes(size_t(256) << 20, '\0'), 1);
  put_u32le(crafted, static_cast<uint32_t>(run.size()));
  crafted += run;
  crafted += real.substr(lr_at + 4 + lr, 32);
  ASSERT_LT(crafted.size(), 65536u);
  set_u32(crafted, 5, 1);
  const test::BoundedOutcome o = test::run_bounded(
      [&] {
        ::unsetenv("QV5_DECODE_LIMIT_MB");
        decode_frames(crafted, DEFAULT_DECODE_LIMIT);
      },
      test::ChildCaps{uint64_t(768) << 20, 0});
  EXPECT_EQ(o.how, "error") << o.message;
  EXPECT_EQ(o.message.rfind("QV5Error: streams inflate past ", 0), 0u) << o.message;
  EXPECT_LE(o.grew, test::kDefaultsSlack) << o.grew / 1e6 << " MB";
}

}  // namespace
}  // namespace qv5::video
