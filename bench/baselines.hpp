// Reference compressors for side-by-side benchmarks: every benchmark reports
// its sizes and speeds next to xz -9, zstd -19, brotli -q 11, bzip2 -9 and
// gzip -9 of the same input.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace qv5::bench {

struct Measure {
  std::string name;
  size_t size;
  double seconds;
};

// Compresses `data` with each reference compressor.
std::vector<Measure> baselines(BytesView data);

// Prints one aligned row: name, size, ratio to the input, MB/s.
void print_row(const Measure& m, size_t input_size);
void print_header(const std::string& title, size_t input_size);

template <class F>
double time_it(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace qv5::bench
