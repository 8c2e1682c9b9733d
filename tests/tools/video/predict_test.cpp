// The intra gradient predictor and block motion search / reconstruction.
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "tests/support/errors.hpp"
#include "tools/video/video.hpp"

namespace qv5::video {
namespace {

// Distinct values, so every shift but the true one costs something.
Frame distinct(size_t h, size_t w, int64_t base = 1000) {
  // Values climb by 7 per sample in row-major order, so no two samples of a frame match. Two
  // frames of one shape with different bases differ by the same amount everywhere: 5 against 1000
  // gives -995.
  Frame f(h, w);
  for (size_t i = 0; i < f.v.size(); ++i) f.v[i] = base + static_cast<int64_t>(i) * 7;
  return f;
}

// Row 0 is coded against the left neighbour and column 0 against the one above, the first sample
// as itself: 5, 7, 4, 4 gives 5, 7-5=2, 4-7=-3, 4-4=0.
TEST(VideoGradient, SmallShapesAndRamp) {
  EXPECT_EQ(grad_fwd(Frame(1, 1, {42})), Frame(1, 1, {42}));
  EXPECT_EQ(grad_fwd(Frame(1, 4, {5, 7, 4, 4})), Frame(1, 4, {5, 2, -3, 0}));
  EXPECT_EQ(grad_fwd(Frame(3, 1, {5, 7, 4})), Frame(3, 1, {5, 2, -3}));
  EXPECT_EQ(grad_fwd(Frame(2, 2, {9, 9, 9, 9})), Frame(2, 2, {9, 0, 0, 0}));
  // A horizontal ramp a + b*j: a, then b along row 0, zero below.
  Frame ramp(3, 4);
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 4; ++j) ramp.at(i, j) = 10 + 3 * static_cast<int64_t>(j);
  EXPECT_EQ(grad_fwd(ramp), Frame(3, 4, {10, 3, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(grad_inv(grad_fwd(ramp)), ramp);
  // A zero height, a zero width or both must come back with the same shape, with no sample read.
  for (auto [h, w] : {std::pair<size_t, size_t>{0, 5}, {4, 0}, {0, 0}}) {
    EXPECT_EQ(grad_fwd(Frame(h, w)), Frame(h, w));
    EXPECT_EQ(grad_inv(Frame(h, w)), Frame(h, w));
  }
}

TEST(VideoGradient, ExtremesWrapAndComeBack) {
  const Frame x(2, 3, {INT64_MAX, INT64_MIN, 0, INT64_MIN, -1, INT64_MAX});
  const Frame r = grad_fwd(x);
  EXPECT_EQ(r.at(0, 1), 1);  // INT64_MIN - INT64_MAX wraps to 1
  EXPECT_EQ(grad_inv(r), x);
  // The inverse holds in the other order too, so arbitrary residuals, not just those the forward
  // pass makes, survive a decode and re-encode.
  EXPECT_EQ(grad_fwd(grad_inv(x)), x);
}

TEST(VideoMotion, ConstantFrameTakesFirstInRangeShift) {
  Frame c(32, 32);
  for (int64_t& v : c.v) v = 77;
  const MotionPrediction mp = motion_predict(c, c);
  // Vectors are (dy, dx) pairs, blocks in row-major order. All shifts tie here, so the first that
  // stays inside the frame wins: block (0, 1) cannot go above row 0 but can go 4 columns left,
  // giving (0, -4).
  EXPECT_EQ(mp.mvs, (std::vector<int64_t>{0, 0, 0, -4, -4, 0, -4, -4}));
  EXPECT_EQ(mp.prediction, c);
}

TEST(VideoMotion, IdenticalFramesAndThreeColumnShift) {
  const Frame prev = distinct(32, 48);
  MotionPrediction same = motion_predict(prev, prev);
  EXPECT_EQ(same.mvs, std::vector<int64_t>(12, 0));
  EXPECT_EQ(same.prediction, prev);

  // Columns 0 to 2 keep their old samples. Block 1, columns 16..31, now equals columns 13..28 of
  // prev, hence a shift of -3.
  Frame cur = prev;
  for (size_t i = 0; i < 32; ++i)
    for (size_t j = 3; j < 48; ++j) cur.at(i, j) = prev.at(i, j - 3);
  const MotionPrediction mp = motion_predict(cur, prev);
  for (size_t b = 0; b < 6; ++b) {
    if (b % 3 == 0) continue;  // column 0 cannot reach its source
    EXPECT_EQ(mp.mvs[2 * b], 0) << b;
    EXPECT_EQ(mp.mvs[2 * b + 1], -3) << b;
    for (size_t y = 0; y < 16; ++y)
      for (size_t x = 0; x < 16; ++x) {
        const size_t yy = (b / 3) * 16 + y, xx = (b % 3) * 16 + x;
        ASSERT_EQ(mp.prediction.at(yy, xx), cur.at(yy, xx));
      }
  }
  // With a zero residual the decoder must rebuild the encoder's prediction exactly, column 0
  // blocks included.
  EXPECT_EQ(motion_reconstruct(prev, mp.mvs, Frame(32, 48)), mp.prediction);
}

TEST(VideoMotion, RemainderStripAndSearchZero) {
  const Frame prev = distinct(40, 50);
  const Frame cur = distinct(40, 50, 5);
  const MotionPrediction mp = motion_predict(cur, prev);
  // 40 x 50 holds 2 x 3 whole blocks, two values each. Rows 32..39 and columns 48..49 have no
  // vector and are predicted from the same position in prev.
  ASSERT_EQ(mp.mvs.size(), 12u);
  for (size_t i = 0; i < 40; ++i)
    for (size_t j = 0; j < 50; ++j)
      if (i >= 32 || j >= 48) {
        ASSERT_EQ(mp.prediction.at(i, j), prev.at(i, j)) << i << "," << j;
      }
  // A search of 0 leaves just the zero shift, however badly it fits.
  const MotionPrediction zero = motion_predict(cur, prev, 16, 0);
  EXPECT_EQ(zero.mvs, std::vector<int64_t>(12, 0));
  EXPECT_EQ(zero.prediction, prev);
}

TEST(VideoMotion, ReconstructAcceptsAnyInRangeVectorAndRefusesOthers) {
  const Frame prev = distinct(32, 32);
  Frame residual(32, 32);
  residual.at(16, 0) = 1;
  // Block (1, 0) takes (-8, 5): rows 8..23, columns 5..20.
  const Frame out = motion_reconstruct(prev, {0, 0, 0, 0, -8, 5, 0, 0}, residual);
  // The residual is added after the shifted fetch: row 16-8=8, column 0+5=5.
  EXPECT_EQ(out.at(16, 0), prev.at(8, 5) + 1);
  EXPECT_EQ(out.at(31, 15), prev.at(23, 20));
  EXPECT_EQ(out.at(0, 0), prev.at(0, 0));

  EXPECT_EQ(test::error_of([&] { motion_reconstruct(prev, {-1, 0, 0, 0, 0, 0, 0, 0}, residual); })
                .rfind("ValueError: motion vector (-1, 0)", 0),
            0u);
  // INT64_MIN cannot be negated without overflow, so the range check has to refuse it without
  // doing so.
  EXPECT_EQ(test::error_of([&] { motion_reconstruct(prev, {0, 0, 0, INT64_MIN, 0, 0, 0, 0}, residual); })
                .rfind("ValueError", 0),
            0u);
  // Four blocks need eight values; a short list is refused.
  EXPECT_EQ(test::error_of([&] { motion_reconstruct(prev, {0, 0, 0}, residual); }).rfind("ValueError", 0), 0u);
  // No blocks: no vectors read.
  const Frame small = distinct(15, 40);
  EXPECT_EQ(motion_reconstruct(small, {}, Frame(15, 40)), small);
}

TEST(VideoMotion, WrappingDifferencesRoundTrip) {
  std::mt19937_64 rng(5);
  Frame prev(32, 32), cur(32, 32);
  for (size_t i = 0; i < prev.v.size(); ++i) {
    prev.v[i] = static_cast<int64_t>(rng());
    // Every third sample is an extreme, alternating INT64_MAX (i=0) and INT64_MIN (i=3), so
    // differences overflow.
    cur.v[i] = i % 3 ? static_cast<int64_t>(rng()) : (i % 2 ? INT64_MIN : INT64_MAX);
  }
  const MotionPrediction mp = motion_predict(cur, prev);
  Frame r(32, 32);
  // Subtracting as unsigned wraps modulo 2^64, where signed overflow would be undefined;
  // reconstruction has to wrap the same way to return cur.
  for (size_t i = 0; i < r.v.size(); ++i)
    r.v[i] = static_cast<int64_t>(static_cast<uint64_t>(cur.v[i]) - static_cast<uint64_t>(mp.prediction.v[i]));
  EXPECT_EQ(motion_reconstruct(prev, mp.mvs, r), cur);
}

}  // namespace
}  // namespace qv5::video
