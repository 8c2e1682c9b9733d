// Sums of counts read from files: a count a file states is outside input,
// and a sum of them must not wrap.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.hpp"

namespace qv5 {

// a + b, or an OverflowError naming `what` when the sum leaves int64.
inline int64_t checked_add(int64_t a, int64_t b, const std::string& what) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw OverflowError(what + " out of range");
  return sum;
}

}  // namespace qv5
