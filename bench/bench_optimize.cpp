// Numeric optimizer on generated sensor-like columns: smooth signals,
// periodic signals, counters and random walks. For each column the container
// size and compress/decompress speed, next to the reference compressors on
// the raw int64 bytes and on the CSV text of the same values.
//
//   bench_optimize [MVALUES]     (million values per column; default 0.25, so the four
//                                 columns hold 8 MB of int64; 2.5 and 25 with QV5_BENCH_SIZE)
//
// Then containers of a pure tone holding every residual (one spectral bin,
// the values its reconstruction, zero residuals), whose reconstruction spans
// the column: `qv5 optimize verify` and `decompress` of each as their own
// processes, peak RSS and CPU-seconds, against about twice the values the
// container declares plus 64 MiB, at lengths 2^24, 2^26, 61^4 (radix-61
// levels) and 2^24 + 1 (a prime factor past 64: the chirp transform).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "core/files.hpp"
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

// The pure tone of `n` values, as the container's own writer writes it.
qv5::Bytes pure_tone(uint64_t n) {
  using namespace qv5::optimize;
  qv5::Bytes params;
  qv5::put_u32le(params, static_cast<uint32_t>(n / 2 + 1));
  qv5::put_u32le(params, 1);
  append_varints(params, Column{static_cast<int64_t>(n / 1000 + 3)});
  append_varints(params, Column{static_cast<int64_t>(n / 2) * 1000});
  append_varints(params, Column{0});
  const Column values = m_fft_d(params, Column(n, 0), n);
  const qv5::Bytes residuals = backend_compress(1, qv5::Bytes(n, '\0'), optimizer_availability(), true);
  return pack(0, 4, 1, params, residuals, n, 0, values);
}

bool tones() {
  bool ok = true;
  std::printf("pure tones holding every residual: peak RSS and CPU of each command\n");
  const std::pair<const char*, uint64_t> lengths[] = {
      {"2^24", uint64_t(1) << 24},
      {"2^26", uint64_t(1) << 26},
      {"61^4", uint64_t(61) * 61 * 61 * 61},
      {"2^24+1", (uint64_t(1) << 24) + 1},
  };
  const std::string qv5 = qv5::bench::own_bin_dir() + "/qv5";
  for (const auto& [name, n] : lengths) {
    qv5::TempDirectory dir("bench-optimize-tone-");
    const std::string file = dir.path() + "/tone.qv5o";
    const qv5::Bytes tone = pure_tone(n);
    qv5::write_file(file, tone);
    const double allowed = 2.0 * 8 * static_cast<double>(n) / (1 << 20) + 64;
    for (const char* cmd : {"verify", "decompress"}) {
      std::vector<std::string> argv = {qv5, "optimize", cmd, file};
      if (std::string(cmd) == "decompress") argv.push_back("/dev/null");
      const qv5::bench::ChildRun r = qv5::bench::run_child(argv, {});
      ok = ok && r.ok;
      std::printf("  %-7s %7zu B  %-10s %s  %8.1f MiB  %6.2f CPU-s  %6.2f s\n", name, tone.size(), cmd,
                  r.ok ? "ok    " : "FAILED", r.rss_mib, r.cpu_seconds, r.seconds);
      qv5::bench::goal(std::string("optimize ") + cmd + " of a pure tone of " + name + " values, peak RSS MiB",
                       r.rss_mib, "<=", allowed);
    }
  }
  return ok;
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
  if (!tones()) status = 1;
  qv5::bench::print_goal_table();
  return status;
}
