// Streaming compress and decompress of a generated CSV table: throughput and
// peak resident memory at several input sizes. Memory should stay near one
// chunk's worth whatever the input size, so the RSS column should not grow
// with the MB column. Each run is a child process so that its peak RSS is
// its own.
//
//   bench_stream [MB ...] [--preset N] [--backend xz|zstd] [--chunk-lines N]
//   default: 64 256 MB, preset 6, zstd, 500000 lines a chunk; with xz the
//   whole-chunk compression of every frame dominates (about 1 MB/s here).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "engine/stream.hpp"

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

struct ChildResult {
  bool ok;
  double seconds;
  long peak_rss_kb;
};

// Runs `body` in a child process; reports its wall time and peak RSS.
template <class F>
ChildResult in_child(F&& body) {
  std::fflush(stdout);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    int rc = 0;
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s\n", e.what());
      rc = 1;
    } catch (const qv5::ExitRequest& e) {
      rc = e.status;
    }
    std::fflush(stdout);
    ::_exit(rc);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, secs, ru.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  qv5::StreamOptions opts;
  opts.preset = 6;
  opts.backend = qv5::B_ZSTD;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--preset" && i + 1 < argc) {
      opts.preset = std::atoi(argv[++i]);
    } else if (a == "--backend" && i + 1 < argc) {
      opts.backend = std::strcmp(argv[++i], "zstd") == 0 ? qv5::B_ZSTD : qv5::B_XZ;
    } else if (a == "--chunk-lines" && i + 1 < argc) {
      opts.chunk_lines = std::atoll(argv[++i]);
    } else {
      sizes.push_back(static_cast<size_t>(std::atoll(a.c_str())));
    }
  }
  if (sizes.empty()) sizes = {64, 256};
  if (!qv5::find_codec_factory("columnar")) {
    std::printf("bench_stream: the columnar codec is not part of this build\n");
    return 0;
  }

  const std::string dir = qv5::temp_dir();
  const std::string in = dir + "/qv5-bench-stream-" + std::to_string(::getpid()) + ".csv";
  const std::string packed = in + ".qv5";
  const std::string back = in + ".back";

  std::vector<std::string> rows;
  for (size_t mb : sizes) {
    write_table(in, mb);
    const uint64_t n = qv5::file_size(in).value_or(0);
    ChildResult c = in_child([&] { qv5::compress_stream("columnar", in, packed, opts); });
    const uint64_t packed_size = qv5::file_size(packed).value_or(0);
    ChildResult d = in_child([&] { qv5::decompress(packed, back); });
    const bool same = d.ok && qv5::file_size(back).value_or(0) == n;
    char row[256];
    std::snprintf(row, sizeof row,
                  "%8.1f MB  %6.2f%%  compress %7.1fs %7.1f MB/s rss %7.1f MB   "
                  "decompress %6.1fs %7.1f MB/s rss %7.1f MB  %s",
                  n / 1048576.0, n ? 100.0 * static_cast<double>(packed_size) / n : 0.0,
                  c.seconds, n / 1048576.0 / c.seconds, c.peak_rss_kb / 1024.0, d.seconds,
                  n / 1048576.0 / d.seconds, d.peak_rss_kb / 1024.0,
                  c.ok && same ? "ok" : "FAILED");
    rows.push_back(row);
    ::unlink(in.c_str());
    ::unlink(packed.c_str());
    ::unlink(back.c_str());
  }
  std::printf("\nstreaming columnar CSV, preset %d, %s, %lld lines a chunk\n", opts.preset,
              opts.backend == qv5::B_ZSTD ? "zstd" : "xz", static_cast<long long>(opts.chunk_lines));
  for (const auto& r : rows) std::printf("%s\n", r.c_str());
  return 0;
}
