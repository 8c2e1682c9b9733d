// One codec's stream decoder (QV5_FUZZ_DOMAIN) on a stream set. The seeds
// store every stream as is, so mutations reach the decoder's own bytes
// instead of a compressed payload.
//
// Built with QV5_FUZZ_DEFAULTS, the set is read as a container from outside
// is at the default settings: its streams within the default ceiling and
// what the input's size allows them, and the mutator's runs of 512 MiB. The
// output may reach kOutput, so that libFuzzer's limits (twice that plus a
// constant, set by scripts/fuzz.sh) report any decode that holds more than
// its streams and output warrant.
#include <exception>
#include <memory>

#include "engine/qv5.hpp"
#include "fuzz/support.hpp"

namespace {
#ifdef QV5_FUZZ_DEFAULTS
constexpr uint64_t kOutput = uint64_t{256} << 20;
constexpr uint64_t kRun = uint64_t{256} << 20;  // runs of 128 MiB and 512 MiB
#else
constexpr uint64_t kCeiling = uint64_t{16} << 20;
#endif
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv5::fuzz::init();
  // The codec's library is loaded on first use: load it before the fuzzing
  // starts, so its coverage counts from the first input on.
  qv5::make_codec(QV5_FUZZ_DOMAIN);
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
#ifdef QV5_FUZZ_DEFAULTS
  return qv5::fuzz::mutate_stream_set(data, size, max_size, seed, 0, kRun);
#else
  return qv5::fuzz::mutate_stream_set(data, size, max_size, seed, 0);
#endif
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
#ifdef QV5_FUZZ_DEFAULTS
    const qv5::StreamMap streams =
        qv5::unpack_container(qv5::fuzz::input(data, size), 0, qv5::DEFAULT_DECODE_LIMIT);
    const std::unique_ptr<qv5::Codec> codec = qv5::make_codec(QV5_FUZZ_DOMAIN);
    codec->decode_limit = kOutput;
#else
    const qv5::StreamMap streams = qv5::unpack(qv5::fuzz::input(data, size), 0, kCeiling);
    const std::unique_ptr<qv5::Codec> codec = qv5::make_codec(QV5_FUZZ_DOMAIN);
    codec->decode_limit = kCeiling;
#endif
    codec->decode(streams);
  } catch (const std::exception&) {
  }
  return 0;
}
