// Streaming compress and decompress of generated line data: throughput,
// CPU-seconds and peak resident memory at several input sizes, for a CSV
// table of short rows (`columnar`) and for NDJSON events of many shapes
// with long lines, about 420 bytes (`json`). Frames are cut at a line count
// or a byte size, whichever comes first, so the RSS column should stay flat
// whatever the MB column and the line length. Each run is
// `qv5 compress --stream` / `qv5 decompress` in a child process of its
// own, and the output must be the input's bytes.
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

// Writes about `mb` MB of NDJSON events to `path`, a block at a time: page
// views, clicks, purchases, searches, errors and logins, each with its own
// fields, nested user and client objects, request ids and user agents, so
// lines run from about 250 to 600 bytes.
void write_events(const std::string& path, size_t mb) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  static const char* kinds[] = {"page_view", "page_view", "page_view", "click", "purchase", "search", "error", "login"};
  static const char* pages[] = {"/", "/home", "/p/1842", "/cart", "/search", "/account/settings", "/help/faq"};
  static const char* cc[] = {"NO", "IT", "PE", "IN", "DE", "BR", "JP", "US"};
  static const char* ua[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
      "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "curl/8.4.0"};
  using ull = unsigned long long;
  std::mt19937_64 rng(11);
  const size_t target = mb << 20;
  size_t written = 0;
  uint64_t ts = 1700000000000;
  std::string block;
  char line[1024];
  while (written + block.size() < target) {
    const uint64_t r = rng(), r2 = rng();
    ts += r2 % 900;
    const char* kind = kinds[r % 8];
    int n = std::snprintf(line, sizeof line,
                          "{\"ts\":%llu,\"event\":\"%s\",\"request_id\":\"%016llx-%08llx\",\"user\":{\"id\":%llu,"
                          "\"country\":\"%s\"},\"client\":{\"ip\":\"10.%llu.%llu.%llu\",\"user_agent\":\"%s\"},"
                          "\"page\":\"%s\"",
                          (ull)ts, kind, (ull)r, (ull)(r2 >> 32), (ull)(r2 % 200000), cc[(r >> 20) % 8],
                          (ull)(r >> 24 & 255), (ull)(r >> 32 & 255), (ull)(r >> 40 & 255), ua[(r2 >> 9) % 4],
                          pages[(r2 >> 24) % 7]);
    if (kind[0] == 'c')
      n += std::snprintf(line + n, sizeof line - n, ",\"target\":{\"id\":\"btn-%llu\",\"x\":%llu,\"y\":%llu}",
                         (ull)(r2 % 1000), (ull)(r >> 48) % 1920, (ull)(r >> 52) % 1080);
    else if (kind[0] == 'p' && kind[1] == 'u')
      n += std::snprintf(line + n, sizeof line - n,
                         ",\"order\":{\"id\":\"o-%llu\",\"total\":%llu.%02llu,\"currency\":\"EUR\",\"items\":[%llu,%llu]}",
                         (ull)(r % 10000000), (ull)(r2 >> 40) % 500, (ull)(r2 % 100), (ull)(r2 >> 16) % 5000,
                         (ull)(r2 >> 28) % 5000);
    else if (kind[0] == 's')
      n += std::snprintf(line + n, sizeof line - n, ",\"q\":\"w%llu w%llu\",\"hits\":%llu", (ull)(r2 % 5000),
                         (ull)(r >> 50) % 5000, (ull)(r2 >> 50) % 1000);
    else if (kind[0] == 'e')
      n += std::snprintf(line + n, sizeof line - n,
                         ",\"code\":%llu,\"error\":{\"message\":\"upstream timed out after %llu ms\","
                         "\"stack\":[\"at fetch (app.js:%llu)\",\"at main (app.js:12)\"]}",
                         500 + (ull)(r2 % 4), (ull)(r2 >> 20) % 30000, (ull)(r >> 44) % 900);
    else if (kind[0] == 'l')
      n += std::snprintf(line + n, sizeof line - n, ",\"ok\":%s,\"method\":\"password\",\"referrer\":\"%s\"",
                         r2 % 9 ? "true" : "false", ua[r % 4]);
    n += std::snprintf(line + n, sizeof line - n, ",\"ms\":%llu}\n", (ull)(r2 >> 12) % 2000);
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

  const std::string qv5 = qv5::bench::own_bin_dir() + "/qv5";
  qv5::TempDirectory dir("qv5-bench-stream");
  const std::string packed = dir.path() + "/in.qv5";
  const std::string back = dir.path() + "/in.back";

  struct Input {
    const char* domain;
    const char* title;
    const char* file;
    void (*write)(const std::string&, size_t);
  };
  const Input inputs[] = {{"columnar", "sensor CSV table", "table.csv", write_table},
                          {"json", "NDJSON events of many shapes, about 420-byte lines", "events.ndjson", write_events}};
  bool all_ok = true;
  for (const Input& input : inputs) {
    if (!qv5::find_codec_factory(input.domain)) {
      std::printf("bench_stream: the %s codec is not part of this build\n", input.domain);
      continue;
    }
    const std::string in = dir.path() + "/" + input.file;
    std::vector<std::string> rows;
    for (size_t mb : sizes) {
      input.write(in, mb);
      const uint64_t n = qv5::file_size(in).value_or(0);
      const auto c = qv5::bench::run_child({qv5, "compress", input.domain, in, packed, "--stream", "--preset", preset,
                                            "--backend", backend, "--chunk-lines", chunk_lines},
                                           {});
      const uint64_t packed_size = qv5::file_size(packed).value_or(0);
      const auto d = qv5::bench::run_child({qv5, "decompress", packed, back}, {});
      // The bytes, not only the length, must come back.
      const bool same = c.ok && d.ok && same_bytes(in, back);
      all_ok = all_ok && same;
      char row[320];
      std::snprintf(row, sizeof row,
                    "%8.1f MB  %6.2f%%  compress %7.1fs %7.1f CPU-s %7.1f MB/s rss %7.1f MiB   "
                    "decompress %6.1fs %6.1f CPU-s rss %7.1f MiB  %s",
                    n / 1048576.0, n ? 100.0 * static_cast<double>(packed_size) / n : 0.0, c.seconds,
                    c.cpu_seconds, n / 1048576.0 / c.seconds, c.rss_mib, d.seconds, d.cpu_seconds, d.rss_mib,
                    same ? "ok" : "FAILED");
      rows.push_back(row);
      ::unlink(in.c_str());
      ::unlink(packed.c_str());
      ::unlink(back.c_str());
    }
    std::printf("\nstreaming %s (%s), preset %s, %s, %s lines a chunk\n", input.domain, input.title, preset.c_str(),
                backend.c_str(), chunk_lines.c_str());
    for (const auto& r : rows) std::printf("%s\n", r.c_str());
  }
  if (!all_ok) std::fprintf(stderr, "bench_stream: a round trip did not give the input back\n");
  return all_ok ? 0 : 1;
}
