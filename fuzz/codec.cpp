// One codec's stream decoder (QV5_FUZZ_DOMAIN) on a stream set. The seeds
// store every stream as is, so mutations reach the decoder's own bytes
// instead of a compressed payload.
#include <exception>
#include <memory>

#include "engine/qv5.hpp"
#include "fuzz/support.hpp"

namespace {
constexpr uint64_t kCeiling = uint64_t{16} << 20;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv5::fuzz::init();
  // The codec's library is loaded on first use: load it before the fuzzing
  // starts, so its coverage counts from the first input on.
  qv5::make_codec(QV5_FUZZ_DOMAIN);
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  return qv5::fuzz::mutate_stream_set(data, size, max_size, seed, 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const qv5::StreamMap streams = qv5::unpack(qv5::fuzz::input(data, size), 0, kCeiling);
    const std::unique_ptr<qv5::Codec> codec = qv5::make_codec(QV5_FUZZ_DOMAIN);
    codec->decode_limit = kCeiling;
    codec->decode(streams);
  } catch (const std::exception&) {
  }
  return 0;
}
