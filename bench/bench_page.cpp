// The search page on a generated table. The page's decoder reads every block
// of a zstd-profile container three ways: as WebAssembly under Node through
// its loader (the cells alone, and each cell also turned into text as the
// page shows it), natively from the same C file, and `qv5 query` scanning
// every block (the built program, process start included). Speeds are MB/s
// of the source CSV; the ratios compare each with the Node figure. No times
// pass or fail.
//
//   bench_page [MB]     (default 10, or QV5_BENCH_SIZE)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/page/wasm/qv5_block.h"
#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "engine/qv5.hpp"

namespace {

using namespace qv5;

// Orders: an id, a day, a customer, a city, an amount and a quantity.
std::string generate(size_t target) {
  static const char* cities[] = {"Lisboa", "Zürich", "Kraków", "Reykjavík", "Nairobi", "Osaka"};
  std::string s = "id,day,customer,city,amount,qty\n";
  s.reserve(target + 128);
  bench::XorShift rnd;
  char buf[160];
  for (uint64_t id = 1; s.size() < target; ++id) {
    uint64_t r = rnd();
    int n = std::snprintf(buf, sizeof buf, "%llu,2024-%02llu-%02llu,customer %llu,%s,%llu.%02llu,%llu\n",
                          (unsigned long long)id, (unsigned long long)(1 + r % 12),
                          (unsigned long long)(1 + (r >> 4) % 28), (unsigned long long)((r >> 9) % 50000),
                          cities[(r >> 25) % 6], (unsigned long long)((r >> 28) % 5000),
                          (unsigned long long)((r >> 40) % 100), (unsigned long long)(1 + (r >> 48) % 20));
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// One full pass of the native decoder over every block, as the page reads
// it; the cell bytes decoded, or -1 on a failure.
long long native_pass(int h) {
  long long bytes = 0;
  std::vector<uint32_t> offs;
  std::vector<uint8_t> buf;
  for (int g = 0; g < qv5q_nrowgroups(h); ++g) {
    const int n = qv5q_rows_in_group(h, g);
    offs.resize(static_cast<size_t>(n) + 1);
    for (int c = 0; c < qv5q_ncols(h); ++c) {
      uint32_t need = 0;
      int r = qv5q_decode_text(h, g, c, offs.data(), n + 1, nullptr, 0, &need);
      if (r == QV5Q_EROOM) {
        buf.resize(need ? need : 1);
        r = qv5q_decode_text(h, g, c, offs.data(), n + 1, buf.data(), static_cast<int>(need), &need);
      }
      if (r < 0) return -1;
      bytes += need;
    }
  }
  return bytes;
}

// The node figure: best seconds of three passes, or a negative number;
// `open_secs` receives the seconds of the page's sealed open.
double node_seconds(const std::string& file, const char* cells, double* open_secs = nullptr) {
  const std::string node = QV5_BENCH_NODE;
  if (node.empty()) {
    std::fprintf(stderr, "bench_page: node was not found when the bench was configured\n");
    return -1;
  }
  ProcessResult run;
  try {
    run = run_process({node, std::string(QV5_BENCH_DIR) + "/bench_page_decoder.mjs", QV5_PAGE_WASM_DIR, file,
                       cells, "3"});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_page: %s\n", e.what());
    return -1;
  }
  std::fputs(run.err.c_str(), stderr);
  double secs = -1, open = -1;
  long long bytes = 0;
  if (run.status != 0 || std::sscanf(run.out.c_str(), "%lf %lld %lf", &secs, &bytes, &open) != 3) return -1;
  if (open_secs) *open_secs = open;
  return secs;
}

void row(const char* name, double secs, size_t csv_bytes, double node_secs) {
  const double mbs = double(csv_bytes) / (1 << 20) / secs;
  std::printf("  %-34s %9.3f s %9.1f MB/s %8.2fx the Node speed\n", name, secs, mbs, node_secs / secs);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = bench::megabytes_arg(argc, argv, 1, bench::bench_size());
  const std::string csv = generate(mb << 20);
  TempFile src(".csv", "bench_page"), packed(".qv5", "bench_page");
  src.write(csv);
  src.close();

  CompressOptions o;
  o.backend = B_ZSTD;
  o.block_backend = "zstd";
  o.keep_queryable = true;
  o.quiet = true;
  compress("qcolumnar", src.path(), packed.path(), o);
  const Bytes archive = read_file(packed.path());
  std::printf("Page decoder: %zu MB CSV, %zu B zstd-profile container\n", csv.size() >> 20, archive.size());

  // Native: the same C file on the system's libzstd.
  auto* copy = static_cast<uint8_t*>(std::malloc(archive.size()));
  std::copy(archive.begin(), archive.end(), copy);
  qv5fs_put("/in.qv5", copy, static_cast<uint32_t>(archive.size()));
  const int h = qv5q_open("/in.qv5");
  if (h <= 0) {
    std::fprintf(stderr, "bench_page: the decoder does not open the container\n");
    return 1;
  }
  double native = 1e30;
  for (int i = 0; i < 3; ++i) {
    long long bytes = 0;
    native = std::min(native, bench::time_it([&] { bytes = native_pass(h); }));
    if (bytes < 0) {
      std::fprintf(stderr, "bench_page: a native decode failed\n");
      return 1;
    }
  }

  double node_open = -1;
  const double node_raw = node_seconds(packed.path(), "raw", &node_open);
  const double node_text = node_seconds(packed.path(), "text");
  if (node_raw <= 0 || node_text <= 0) {
    std::fprintf(stderr, "bench_page: the Node run failed\n");
    return 1;
  }
  bench::ChildRun query = bench::run_child(
      {bench::own_bin_dir() + "/qv5", "query", packed.path(), "--limit", "0"}, {});
  if (!query.ok) {
    std::fprintf(stderr, "bench_page: qv5 query failed\n");
    return 1;
  }

  row("wasm under Node (cells)", node_raw, csv.size(), node_raw);
  row("wasm under Node (cells as text)", node_text, csv.size(), node_raw);
  row("native, same C file", native, csv.size(), node_raw);
  row("qv5 query, every block", query.seconds, csv.size(), node_raw);
  // What the page spends before it shows anything: its archive's digest
  // checked against the seal its builder recorded.
  std::printf("  %-34s %9.3f s %9.1f MB/s of archive\n", "wasm under Node, sealed open", node_open,
              double(archive.size()) / (1 << 20) / node_open);
  return 0;
}
