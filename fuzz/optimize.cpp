// The numeric optimizer's container decoder on outside bytes at the default
// settings, as `qv5 optimize verify` and `decompress` read a file: within the
// ceiling of a file decompressed on purpose, its values handed on a piece at
// a time and never held whole. What a decode holds follows the bytes the
// input holds (a piece, the streams' state, and the spectral inverse only
// once its stream has shown every value), so it stays inside the fuzzer's
// memory limits without a lower ceiling.
#include <cstdlib>
#include <exception>

#include "fuzz/support.hpp"
#include "tools/optimize/optimize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    uint64_t handed = 0;
    qv5::optimize::decode_column(qv5::fuzz::input(data, size), qv5::DEFAULT_DECODE_LIMIT,
                                 [&](const int64_t*, size_t k, uint64_t count) {
                                   handed += k;
                                   if (handed > count) std::abort();
                                 });
  } catch (const std::exception&) {
  }
  return 0;
}
