// Stream maps in test assertions.
#pragma once

#include <string>

#include "core/codec.hpp"

namespace qv5::test {

// Serialises a stream map so that two maps compare as one string: every
// stream as its name, its length and its bytes, in the map's order.
inline std::string flatten(const StreamMap& s) {
  std::string out;
  for (const auto& [k, v] : s) {
    out += k + ":" + std::to_string(v.size()) + ":";
    out += v;
  }
  return out;
}

}  // namespace qv5::test
