// The NPY reader on outside bytes: an array taken a piece at a time gives
// the values, or the refusal, of the array taken whole.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "core/npy.hpp"
#include "fuzz/support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv5::NpyArray a;
  try {
    a = qv5::parse_npy(qv5::fuzz::input(data, size));
  } catch (const std::exception&) {
    return 0;
  }
  if (!qv5::npy_in_row_major_order(a)) return 0;
  for (const qv5::NpyFloats floats : {qv5::NpyFloats::Truncate, qv5::NpyFloats::RequireIntegral}) {
    std::vector<int64_t> whole;
    std::string whole_error;
    try {
      whole = qv5::npy_to_int64(a, floats, "f");
    } catch (const std::exception& e) {
      whole_error = e.what();
    }
    // Pieces of an odd length, so that they start and end anywhere.
    const size_t piece = 1 + size % 7;
    std::vector<int64_t> pieces(a.count());
    std::string piece_error;
    try {
      for (uint64_t at = 0; at < a.count(); at += piece)
        qv5::npy_to_int64_at(a, floats, "f", at, pieces.data() + at,
                             static_cast<size_t>(std::min<uint64_t>(piece, a.count() - at)));
    } catch (const std::exception& e) {
      piece_error = e.what();
    }
    if (whole_error != piece_error) std::abort();
    if (whole_error.empty() && whole != pieces) std::abort();
  }
  return 0;
}
