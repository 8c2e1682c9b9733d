// Streaming compress and decompress of generated line data: throughput,
// CPU-seconds and peak resident memory at several input sizes, for a CSV
// table of short rows (`columnar`) and for NDJSON events of many shapes
// with long lines, about 420 bytes (`json`). Frames are cut at a line count
// or a byte size, whichever comes first, so the RSS column should stay flat
// whatever the MB column and the line length. Each run is
// `qv5 compress --stream` / `qv5 decompress` in a child process of its
// own, and the output must be the input's bytes.
//
// Then, with QV5_BENCH_SIZE=100 or more (or --default-rows), `qv5 compress
// json --stream` at its default settings (preset 9, xz, the default encode
// workers) on the scale bench's NDJSON events (bench_engine's generator) at
// 25, 50 and 100 MB and on 50 MB of one-key word lines, whose frames encode
// both sides: peak RSS, CPU-seconds and bytes beside the figures c02c82f
// gave on the same bytes, paired on this machine. Goals: peak (within the
// 2% two runs of one build differ by), CPU and bytes no higher than
// c02c82f's at each point, the events' peak flat
// (100 MB's at most 1.05x 25 MB's) and every row's peak, the word lines'
// too, under the 256 MiB a frame's encode is sized for.
//
//   bench_stream [MB ...] [--preset N] [--backend xz|zstd] [--chunk-lines N]
//   bench_stream --default-rows     (only the default-settings rows)
//   bench_stream --emit PATH MB columnar|json|events|words   (one input, then stops)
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
#include "bench/shapes.hpp"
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

// About `bytes` of NDJSON whose lines hold one key, a run of 5 to 30 words
// drawn from 30,000 made-up ones: the codec's streams come within reach of
// the chunk compressed whole, so a frame encodes both sides.
qv5::Bytes word_ndjson(size_t bytes) {
  qv5::bench::XorShift rnd;
  std::vector<std::string> words(30000);
  for (std::string& w : words)
    for (size_t k = 2 + rnd() % 8; k > 0; --k) w.push_back(static_cast<char>('a' + rnd() % 26));
  qv5::Bytes out;
  out.reserve(bytes + 512);
  while (out.size() < bytes) {
    out += "{\"msg\":\"";
    for (size_t k = 5 + rnd() % 26; k > 0; --k) {
      out += words[rnd() % words.size()];
      out += k > 1 ? " " : "\"}\n";
    }
  }
  return out;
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

// `qv5 compress json --stream` at the default settings on the scale bench's
// NDJSON events at 25, 50 and 100 MB, and on 50 MB of one-key word lines
// (word_ndjson: both sides of a frame encoded), beside c02c82f's figures on
// the same bytes (peak RSS MiB, CPU-s and bytes, /usr/bin/time paired back
// to back, the default encode workers, a loaded 8-core machine). The frame
// path's promise is a peak that follows the largest chunk, not the input.
bool default_rows(const std::string& qv5, const std::string& dir) {
  struct Row {
    const char* what;
    size_t mb;
    qv5::Bytes (*generate)(size_t bytes);
    double rss_mib, cpu_seconds;  // c02c82f's
    uint64_t bytes;
  };
  const Row rows[] = {{"events", 25, qv5::bench::event_ndjson, 202.6, 17.96, 2399284},
                      {"events", 50, qv5::bench::event_ndjson, 204.4, 37.26, 4787358},
                      {"events", 100, qv5::bench::event_ndjson, 208.0, 67.33, 9667421},
                      {"words", 50, word_ndjson, 277.0, 167.37, 19059917}};
  const std::string in = dir + "/lines.ndjson", packed = dir + "/lines.qv5";
  std::printf("\nqv5 compress json --stream, default settings: the scale bench's NDJSON events, one-key word lines\n");
  std::printf("  %-7s %4s %9s %8s %11s | c02c82f %9s %8s %11s\n", "input", "MB", "peak MiB", "CPU-s", "bytes",
              "peak MiB", "CPU-s", "bytes");
  bool ok = true;
  double first_peak = 0, last_peak = 0;
  for (const Row& b : rows) {
    qv5::write_file(in, b.generate(b.mb << 20));
    const auto r = qv5::bench::run_child({qv5, "compress", "json", "--stream", in, packed}, {});
    const uint64_t bytes = qv5::file_size(packed).value_or(0);
    ::unlink(in.c_str());
    ::unlink(packed.c_str());
    ok = ok && r.ok;
    std::printf("  %-7s %4zu %9.1f %8.1f %11llu | c02c82f %9.1f %8.1f %11llu%s\n", b.what, b.mb, r.rss_mib,
                r.cpu_seconds, static_cast<unsigned long long>(bytes), b.rss_mib, b.cpu_seconds,
                static_cast<unsigned long long>(b.bytes), r.ok ? "" : "  FAILED");
    const std::string at = std::string("json --stream ") + b.what + " " + std::to_string(b.mb) + " MB";
    // Two runs of one build differ by up to 2% in their peak here (c02c82f
    // itself: 204.1 to 207.5 MiB on the 50 MB events).
    qv5::bench::goal(at + " peak RSS MiB / c02c82f's", r.rss_mib / b.rss_mib, "<=", 1.02);
    qv5::bench::goal(at + " CPU-s / c02c82f's", r.cpu_seconds / b.cpu_seconds, "<=", 1.0);
    qv5::bench::goal(at + " bytes / c02c82f's", double(bytes) / double(b.bytes), "<=", 1.0);
    // The word lines' frames encode both sides of a 20 MiB chunk: each
    // encode runs with only what it reads beside it (the chunk set aside
    // while the stream set encodes, the streams while the raw body does),
    // 277 -> 248 MiB.
    qv5::bench::goal(at + " peak RSS MiB", r.rss_mib, "<=", 256);
    if (std::string(b.what) == "events") {
      if (first_peak == 0) first_peak = r.rss_mib;
      last_peak = r.rss_mib;
    }
  }
  if (first_peak > 0)
    qv5::bench::goal("json --stream events peak RSS, 100 MB / 25 MB", last_peak / first_peak, "<=", 1.05);
  qv5::bench::print_goal_table();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--emit") {
    const std::string shape = argv[4];
    const size_t mb = static_cast<size_t>(std::atoll(argv[3]));
    if (shape == "events") {
      qv5::write_file(argv[2], qv5::bench::event_ndjson(mb << 20));
    } else if (shape == "words") {
      qv5::write_file(argv[2], word_ndjson(mb << 20));
    } else if (shape == "columnar" || shape == "json") {
      (shape == "json" ? write_events : write_table)(argv[2], mb);
    } else {
      std::fprintf(stderr, "bench_stream: --emit takes columnar, json, events or words, not %s\n", shape.c_str());
      return 2;
    }
    return 0;
  }
  std::vector<size_t> sizes;
  std::string preset = "6", backend = "zstd", chunk_lines = "500000";
  bool only_default_rows = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--default-rows") {
      only_default_rows = true;
    } else if (a == "--preset" && i + 1 < argc) {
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
  if (only_default_rows) return default_rows(qv5, dir.path()) ? 0 : 1;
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
  if (qv5::bench::bench_size() >= 100) all_ok = default_rows(qv5, dir.path()) && all_ok;
  return all_ok ? 0 : 1;
}
