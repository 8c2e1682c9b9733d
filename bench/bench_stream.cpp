// Streaming compress and decompress of a generated CSV table: throughput and
// peak resident memory at several input sizes. Memory should stay near one
// chunk's worth whatever the input size, so the RSS column should not grow
// with the MB column. Each run is `qv5 compress --stream` / `qv5 decompress`
// in a child process of its own, and the output must be the input's bytes.
//
//   bench_stream [MB ...] [--preset N] [--backend xz|zstd] [--chunk-lines N]
//   default: 10 and 40 MB (100/400, 1000/4000 with QV5_BENCH_SIZE), preset 6,
//   zstd, 500000 lines a chunk; with xz the
//   whole-chunk compression of every frame dominates (about 1 MB/s here).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/compare.hpp"
#include "core/files.hpp"
#include "core/codec.hpp"

namespace {

// Writes about `mb` MB of a sensor-style CSV table to `path`, a block at a
// time, so generating it costs no memory.
void write_table(const std::string& path, size_t mb) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  static const char* sites[] = {"north", "south", "east", "west", "harbour", "airport"};
  std::mt19937 rng(5);
  const size_t target = mb << 20;
  size_t written = 0;
  std::string block = "ts,site,sensor,temp_c,humidity,status\n";
  char line[160];
  for (uint64_t i = 0; written + block.size() < target; ++i) {
    int n = std::snprintf(line, sizeof line, "%llu,%s,%u,%d.%u,%u,%s\n",
                          static_cast<unsigned long long>(1700000000ULL + i * 7), sites[rng() % 6],
                          static_cast<unsigned>(rng() % 512), static_cast<int>(rng() % 60) - 20,
                          static_cast<unsigned>(rng() % 10), static_cast<unsigned>(rng() % 101),
                          rng() % 50 ? "ok" : "degraded");
    block.append(line, static_cast<size_t>(n));
    if (block.size() >= (1u << 20)) {
      std::fwrite(block.data(), 1, block.size(), f);
      written += block.size();
      block.clear();
    }
  }
  std::fwrite(block.data(), 1, block.size(), f);
  std::fclose(f);
}

// Whether two files hold the same bytes, read a block at a time.
bool same_bytes(const std::string& a, const std::string& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    const size_t na = std::fread(ba.data(), 1, ba.size(), fa);
    const size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) same = false;
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  std::string preset = "6", backend = "zstd", chunk_lines = "500000";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--preset" && i + 1 < argc) {
      preset = argv[++i];
    } else if (a == "--backend" && i + 1 < argc) {
      backend = argv[++i];
    } else if (a == "--chunk-lines" && i + 1 < argc) {
      chunk_lines = argv[++i];
    } else {
      sizes.push_back(static_cast<size_t>(std::atoll(a.c_str())));
    }
  }
  if (sizes.empty()) sizes = {qv5::bench::bench_size(), 4 * qv5::bench::bench_size()};
  if (!qv5::find_codec_factory("columnar")) {
    std::printf("bench_stream: the columnar codec is not part of this build\n");
    return 0;
  }

  const std::string qv5 = qv5::bench::own_bin_dir() + "/qv5";
  qv5::TempDirectory dir("qv5-bench-stream");
  const std::string in = dir.path() + "/table.csv";
  const std::string packed = in + ".qv5";
  const std::string back = in + ".back";

  bool all_ok = true;
  std::vector<std::string> rows;
  for (size_t mb : sizes) {
    write_table(in, mb);
    const uint64_t n = qv5::file_size(in).value_or(0);
    const auto c = qv5::bench::run_child({qv5, "compress", "columnar", in, packed, "--stream", "--preset", preset,
                                          "--backend", backend, "--chunk-lines", chunk_lines},
                                         {});
    const uint64_t packed_size = qv5::file_size(packed).value_or(0);
    const auto d = qv5::bench::run_child({qv5, "decompress", packed, back}, {});
    // The bytes, not only the length, must come back.
    const bool same = c.ok && d.ok && same_bytes(in, back);
    all_ok = all_ok && same;
    char row[256];
    std::snprintf(row, sizeof row,
                  "%8.1f MB  %6.2f%%  compress %7.1fs %7.1f MB/s rss %7.1f MiB   "
                  "decompress %6.1fs %7.1f MB/s rss %7.1f MiB  %s",
                  n / 1048576.0, n ? 100.0 * static_cast<double>(packed_size) / n : 0.0,
                  c.seconds, n / 1048576.0 / c.seconds, c.rss_mib, d.seconds,
                  n / 1048576.0 / d.seconds, d.rss_mib, same ? "ok" : "FAILED");
    rows.push_back(row);
    ::unlink(in.c_str());
    ::unlink(packed.c_str());
    ::unlink(back.c_str());
  }
  std::printf("\nstreaming columnar CSV, preset %s, %s, %s lines a chunk\n", preset.c_str(), backend.c_str(),
              chunk_lines.c_str());
  for (const auto& r : rows) std::printf("%s\n", r.c_str());
  if (!all_ok) std::fprintf(stderr, "bench_stream: a round trip did not give the input back\n");
  return all_ok ? 0 : 1;
}
