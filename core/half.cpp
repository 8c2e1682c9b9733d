#include "core/half.hpp"

#include <bit>

namespace qv5 {

namespace {

// Shifts the significand right by `shift` bits, rounding to nearest even.
uint64_t round_shift(uint64_t m, int shift) {
  if (shift >= 64) return 0;
  const uint64_t q = m >> shift;
  const uint64_t rem = m & ((uint64_t{1} << shift) - 1);
  const uint64_t halfway = uint64_t{1} << (shift - 1);
  return (rem > halfway || (rem == halfway && (q & 1))) ? q + 1 : q;
}

}  // namespace

uint16_t float_to_half(double v) {
  const uint64_t b = std::bit_cast<uint64_t>(v);
  const uint16_t sign = static_cast<uint16_t>((b >> 48) & 0x8000);
  const int exp = static_cast<int>((b >> 52) & 0x7ff);
  const uint64_t man = b & ((uint64_t{1} << 52) - 1);
  if (exp == 0x7ff) return sign | (man ? 0x7e00 : 0x7c00);
  if (exp == 0) return sign;  // zero or a double subnormal: far below half's range
  const uint64_t m = man | (uint64_t{1} << 52);
  const int e = exp - 1023 + 15;  // the biased half exponent
  if (e >= 31) return sign | 0x7c00;
  if (e <= 0) {
    // Half subnormal: units of 2^-24. A carry into 0x400 is the smallest normal.
    return sign | static_cast<uint16_t>(round_shift(m, 42 + 1 - e));
  }
  // q keeps the implicit bit (0x400); a carry to 0x800 moves into the exponent,
  // and past exponent 30 that is exactly infinity's encoding.
  const uint64_t q = round_shift(m, 42);
  return sign | static_cast<uint16_t>((static_cast<uint64_t>(e - 1) << 10) + q);
}

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1f;
  const uint32_t man = h & 0x3ff;
  if (exp == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (man << 13));
  if (exp == 0) {
    const float mag = static_cast<float>(man) * 0x1p-24f;  // exact
    return sign ? -mag : mag;
  }
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (man << 13));
}

}  // namespace qv5
