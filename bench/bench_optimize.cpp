// Numeric optimizer on generated sensor-like columns: smooth signals,
// periodic signals, counters and random walks. For each column the container
// size and compress/decompress speed, next to the reference compressors on
// the raw int64 bytes and on the CSV text of the same values.
//
//   bench_optimize [MVALUES]     (million values per column; default 0.25, so the four
//                                 columns hold 8 MB of int64; 2.5 and 25 with QV5_BENCH_SIZE)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/baselines.hpp"
#include "tools/optimize/optimize.hpp"

namespace {

using qv5::optimize::Column;

Column generate(const std::string& kind, size_t n) {
  qv5::bench::XorShift rnd;
  Column x(n);
  int64_t walk = 0, counter = 1000000;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    const int64_t noise = static_cast<int64_t>(rnd() % 5) - 2;
    if (kind == "smooth") {
      x[i] = static_cast<int64_t>(20000 * std::sin(t * 1e-4) + 3000 * std::sin(t * 3e-3)) + noise;
    } else if (kind == "periodic") {
      x[i] = static_cast<int64_t>(5000 * std::sin(2 * M_PI * t / 100.0) + 1200 * std::cos(2 * M_PI * t / 25.0)) + noise;
    } else if (kind == "counter") {
      counter += 1 + static_cast<int64_t>(rnd() % 4 == 0);
      x[i] = counter;
    } else {
      walk += static_cast<int64_t>(rnd() % 21) - 10;
      x[i] = walk;
    }
  }
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv5::bench;
  const size_t n = static_cast<size_t>((argc > 1 ? std::atof(argv[1]) : double(scaled(1)) / 4) * 1e6);
  int status = 0;
  for (const char* kind : {"smooth", "periodic", "counter", "random_walk"}) {
    const Column x = generate(kind, n);
    qv5::Bytes raw(reinterpret_cast<const char*>(x.data()), x.size() * 8);
    std::string csv;
    for (int64_t v : x) csv += std::to_string(v) + "\n";

    qv5::Bytes blob;
    const double tc = time_it([&] { blob = qv5::optimize::compress_column(x); });
    qv5::optimize::Decoded d;
    const double td = time_it([&] { d = qv5::optimize::decompress_column(blob); });
    if (d.values != x) {
      std::fprintf(stderr, "bench_optimize: %s column did not round-trip\n", kind);
      status = 1;
    }
    print_header(std::string(kind) + " column, raw int64 bytes (" + d.meta.method + "/" + d.meta.codec + ")",
                 raw.size());
    print_row({"qv5 optimize", blob.size(), tc}, raw.size());
    for (const Measure& m : baselines(raw)) print_row(m, raw.size());
    std::printf("  decompress %.1f MB/s of int64\n", raw.size() / 1e6 / td);
    print_header(std::string(kind) + " column, CSV text", csv.size());
    print_row({"qv5 optimize", blob.size(), tc}, csv.size());
    for (const Measure& m : baselines(csv)) print_row(m, csv.size());
    std::printf("\n");
  }
  return status;
}
