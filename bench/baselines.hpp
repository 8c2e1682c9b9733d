// Reference compressors for side-by-side benchmarks: every benchmark reports
// its sizes and speeds next to xz -9, zstd -19, bzip2 -9 and gzip -9 of the
// same input, and brotli -q 11 from QV5_BENCH_SIZE on. Also the pieces the benchmark programs share:
// the size argument, a seeded generator for their inputs, and the report of
// a line codec.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/codec.hpp"

namespace qv5::bench {

struct Measure {
  std::string name;
  size_t size;
  double seconds;
};

// Compresses `data` with each reference compressor; they run at once, each
// timed on its own thread.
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

// The largest size point QV5_BENCH_SIZE selects, in MB: 10 by default (the
// quick run), 100, 200 or 1000 on request (QV5_BENCH_1000=1 still means
// 1000). 200 adds bench_scale's 200 MB points to what 100 measures.
size_t bench_size();
// `quick` scaled to the selected size: quick at 10, 10x at 100, 100x at 1000.
// Benches whose natural parameter is not megabytes (rows, segments, frames)
// use it for their default.
size_t scaled(size_t quick);

// A bench whose input is generated hands it to bench_sizes:
//   bench_x --emit PATH BYTES [VARIANT]
// writes about BYTES bytes of that input (of the named variant, where the
// bench has several) to PATH. Returns the exit status when the arguments
// ask for it, -1 otherwise.
int emit_main(int argc, char** argv, const std::function<Bytes(size_t bytes, const std::string& variant)>& generate);

// argv[index] as a number of megabytes, or `fallback` when it is not given.
size_t megabytes_arg(int argc, char** argv, int index, size_t fallback);

// xorshift64: a fast generator whose sequence is fixed by its seed, so every
// run benchmarks the same bytes.
struct XorShift {
  uint64_t x = 88172645463325252ull;
  uint64_t operator()() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

// `n` pseudo-random bytes, the same on every run (seeded).
Bytes random_bytes(size_t n);

// The summed size of every stream compressed on its own with xz -9, as a
// container stores them.
size_t xz_streams_size(const StreamMap& streams);

// Encodes the lines of `data` (a text ending in a line feed) with `encoder`,
// compresses each stream with xz -9 and decodes with `decoder`; then prints
// the table under `title` (the codec's row as `row`, the reference
// compressors) and a line with `name`'s encode and decode speeds. A round
// trip that does not give `data` back is reported on stderr as `prog`'s
// failure; the result is the exit status.
int line_codec_report(const char* prog, const std::string& title, const std::string& name,
                      const std::string& row, Codec& encoder, Codec& decoder,
                      const std::string& data);

}  // namespace qv5::bench
