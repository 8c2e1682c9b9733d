// Stream maps in test assertions.
#pragma once

#include <algorithm>
#include <functional>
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

// Sources over the streams of `m` that `codec` reads through sources, each
// handing its stream out in pieces of `piece` bytes.
inline StreamSources sources_in_pieces(const Codec& codec, const StreamMap& m, size_t piece) {
  StreamSources out;
  for (const std::string& name : codec.source_streams()) {
    if (!m.find(name)) continue;
    out[name] = [whole = m.at(name), piece, at = size_t(0)]() mutable {
      const Bytes p = whole.substr(std::min(at, whole.size()), piece);
      at += p.size();
      return p;
    };
  }
  return out;
}

// What a decode into `run`'s sink gave: the output's length and bytes, or
// the library error it ended in.
inline std::string decode_outcome(const std::function<void(const DecodeSink&)>& run) {
  Bytes out;
  try {
    run([&](BytesView piece) { out.append(piece); });
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "ok " + std::to_string(out.size()) + ": " + out;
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
