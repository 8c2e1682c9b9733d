// Column type codes shared by the columnar codecs and the query layers.
//
// The queryable layout stores one of the first three per column (its zone
// map form follows from it); the delimited columnar codec extends the list
// with codes of its own from 3 up.
#pragma once

#include <cstdint>

namespace qv5 {

inline constexpr uint8_t T_TEXT = 0;
inline constexpr uint8_t T_INT = 1;
inline constexpr uint8_t T_DEC = 2;

}  // namespace qv5
