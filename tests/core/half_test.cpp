#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/half.hpp"

namespace qv5 {
namespace {

TEST(Half, NarrowsToNearestTiesToEven) {
  struct Case {
    double in;
    uint16_t out;
  };
  const Case cases[] = {
      {0.0, 0x0000},           {-0.0, 0x8000},
      {1.0, 0x3c00},           {-2.0, 0xc000},
      {0.1, 0x2e66},           {65504.0, 0x7bff},
      {65519.99, 0x7bff},      {65520.0, 0x7c00},  // overflow is infinity, not an error
      {-1e300, 0xfc00},        {0x1p-24, 0x0001},  // smallest subnormal
      {0x1p-25, 0x0000},       {0x3p-25, 0x0002},  // ties to even in the subnormals
      {0x1.0000000001p-25, 0x0001},
      {1.0 + 0x1p-11, 0x3c00}, {1.0 + 0x3p-11, 0x3c02},  // ties to even among normals
      {0x1.ffcp-15, 0x0400},   // the largest subnormal rounds up to the smallest normal
      {1e-300, 0x0000},        {5e-324, 0x0000},
      {std::numeric_limits<double>::infinity(), 0x7c00},
  };
  for (const Case& c : cases) EXPECT_EQ(float_to_half(c.in), c.out) << c.in;
  const uint16_t nan = float_to_half(std::nan(""));
  EXPECT_EQ(nan & 0x7c00, 0x7c00);
  EXPECT_NE(nan & 0x03ff, 0);
}

TEST(Half, EveryHalfWidensExactlyAndNarrowsBack) {
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    const float f = half_to_float(static_cast<uint16_t>(h));
    if (std::isnan(f)) {
      EXPECT_EQ(h & 0x7c00, 0x7c00u);
      continue;
    }
    ASSERT_EQ(float_to_half(f), h) << std::hex << h;
  }
  EXPECT_EQ(half_to_float(0x3555), 0.333251953125f);
  EXPECT_EQ(half_to_float(0x0001), 0x1p-24f);
}

}  // namespace
}  // namespace qv5
