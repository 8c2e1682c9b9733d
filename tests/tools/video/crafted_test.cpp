// Small real video containers whose residuals are a compressed run of
// zeros: a run longer than the declared frames' residuals can be stops
// there, in a child whose memory is capped, and frames that outgrow the
// machine's memory as 64-bit samples decode all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/support/bounded_child.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zstd_runs.hpp"
#include "tools/video/video.hpp"

namespace qv5::video {
namespace {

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
  const Bytes run = test::zstd_zero_frame(run_bytes);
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
// settings a piece of a row at a time: a frame whose 64-bit samples would
// take 2 GiB decodes in a program capped at 1.5 GiB, and what refuses this
// one is its trailer, never the machine's memory.
TEST(VideoCrafted, AFrameLargerThanMemoryDecodesInPieces) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  test::TempDir dir;
  // One frame of 16384 x 16384: 256 MiB of output, 2 GiB as 64-bit samples.
  const std::string in = dir.write("c.qv5v", crafted_video(16384, size_t(256) << 20));
  const test::ProgramResult r = test::run_program(
      "/usr/bin/prlimit", {"--as=1610612736", QV5_BIN_DIR "/qv5", "video", "verify", in}, "", {"QV5_DECODE_LIMIT_MB"});
  EXPECT_EQ(r.err, "error: " + in +
                       ": not a valid QV-5 video container (it is damaged, cut short or another kind of file)\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

// A hand-made container of `modes.size()` frames of `side` x `side` 64-bit
// zeros: residuals and motion vectors zstd runs of zeros, a trailer that
// does not match.
Bytes zero_frames(uint32_t side, const Bytes& modes) {
  Bytes b("QV5V");
  b.push_back(char(VERSION));
  put_u32le(b, static_cast<uint32_t>(modes.size()));
  put_u32le(b, side);
  put_u32le(b, side);
  const size_t inter = static_cast<size_t>(std::count(modes.begin(), modes.end(), char(M_INTER)));
  b += {char(1), char(inter ? 1 : 0), char(SampleType::i8)};
  b += modes;
  const Bytes motion = inter ? test::zstd_zero_frame(inter * 2 * (side / BLOCK) * (side / BLOCK)) : Bytes();
  put_u32le(b, static_cast<uint32_t>(motion.size()));
  b += motion;
  const Bytes residuals = test::zstd_zero_frame(modes.size() * side * side);
  put_u32le(b, static_cast<uint32_t>(residuals.size()));
  b += residuals;
  return b + Bytes(32, '\0');
}

// What the decoder holds is what it charged: the frame a motion-compensated
// frame draws on, and the one it builds when the next draws on it, never a
// frame that nothing draws on any more. Each runs to its trailer in a
// program whose address space has room for the frames charged and no more.
TEST(VideoCrafted, HoldsNoMoreFramesThanItCharged) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const uint64_t frame = uint64_t(2048) * 2048 * 8;  // one held frame of 64-bit samples: 32 MiB
  // The program and its libraries (about 21 MiB), a row, the streams' state.
  const uint64_t room = uint64_t(48) << 20;
  struct Case {
    Bytes modes;
    uint64_t held;
  } cases[] = {
      {Bytes("\x01\x02\x01\x02\x00\x02", 6), frame},  // each frame drawn on by the next alone
      {Bytes("\x01\x02\x02", 3), 2 * frame},            // the middle one draws and is drawn on
      {Bytes("\x01\x01\x00", 3), 0},                    // none drawn on
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    const std::string in = dir.write("z.qv5v", zero_frames(2048, c.modes));
    const test::ProgramResult r = test::run_program(
        "/usr/bin/prlimit", {"--as=" + std::to_string(room + c.held), QV5_BIN_DIR "/qv5-video", "verify", in}, "",
        {"QV5_DECODE_LIMIT_MB=1024"});
    EXPECT_EQ(r.err, "error: " + in +
                         ": not a valid QV-5 video container (it is damaged, cut short or another kind of file)\n")
        << c.modes.size() << " frames";
    EXPECT_EQ(r.status, 2) << c.modes.size() << " frames";
  }
}

}  // namespace
}  // namespace qv5::video
