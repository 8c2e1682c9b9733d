// IEEE 754 binary16 ("half precision") conversions.
//
// Narrowing rounds to nearest, ties to even, straight from the double (no
// intermediate float, so no double rounding); magnitudes from 65520 up become
// infinity with the source's sign, NaN stays NaN. Widening is exact.
#pragma once

#include <cstdint>

namespace qv5 {

uint16_t float_to_half(double v);
float half_to_float(uint16_t h);

}  // namespace qv5
