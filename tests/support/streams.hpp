// Stream maps in test assertions.
#pragma once

#include <string>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "tests/support/bytes.hpp"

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

// The decode limit of the mutation loops. A length made huge must be refused
// or found missing, not decoded at the default ceiling of a file
// decompressed on purpose.
inline constexpr uint64_t kDamageDecodeLimit = uint64_t(64) << 20;

// A codec of type C with the mutation loops' decode limit.
template <class C>
C limited() {
  C codec;
  codec.decode_limit = kDamageDecodeLimit;
  return codec;
}

// How a decoder met the damaged stream maps.
struct DamageOutcome {
  size_t decoded = 0;  // gave some output
  size_t failed = 0;   // ended in a library error
};

// Decodes `good` with each stream in turn replaced by each of its damaged
// copies (mutated_copies with the same steps and tail), the others left
// whole. A library error is a clean failure; any other exception ends the
// test, and a crash shows under the sanitizers.
template <class Decode>
DamageOutcome decode_damaged_streams(const StreamMap& good, size_t cut_step, size_t flip_step,
                                     BytesView tail, Decode&& decode) {
  DamageOutcome out;
  for (const auto& [name, bytes] : good) {
    for (const Bytes& bad : mutated_copies(bytes, cut_step, flip_step, tail)) {
      StreamMap m = good;
      m.set(name, bad);
      try {
        decode(m);
        ++out.decoded;
      } catch (const Error&) {
        ++out.failed;
      }
    }
  }
  return out;
}

}  // namespace qv5::test
