// The numeric optimizer's container decoder on outside bytes, within a
// ceiling that keeps a run inside the fuzzer's memory limits.
#include <exception>

#include "fuzz/support.hpp"
#include "tools/optimize/optimize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    qv5::optimize::decompress_column(qv5::fuzz::input(data, size), uint64_t{16} << 20);
  } catch (const std::exception&) {
  }
  return 0;
}
