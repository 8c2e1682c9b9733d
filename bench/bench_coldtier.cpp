// Cold-tier gateway on a generated table (ints, doubles, a zoned timestamp,
// low-cardinality and free text with commas) written by pyarrow as Parquet
// with snappy and with zstd:
//   - the container's size next to both Parquet files and to the reference
//     compressors (xz -9, zstd -19, ...) of the snappy file,
//   - `tier` MB/s of Parquet, its read-back verification included,
//   - loopback latency through libcurl of the footer range (the last 256 KiB,
//     as engines ask first) and of a whole-file GET, on a first miss (the
//     Parquet file is materialised), a disk hit (after a restart) and a RAM
//     hit,
//   - polars reading the table over the gateway next to polars reading the
//     local snappy file,
//   - concurrent cold load on `parquet_cold_gateway serve` run as its own
//     process with --max-cache-mb 40: 32 client threads asking for 4 large
//     keys (the table) and 6 small ones, caches empty, with the memory
//     allocator the gateway picks itself: peak RSS (the kernel's high-water
//     mark over the load), idle RSS (sampled for 10 s after the load; the
//     first value within the goal, or the last), the disk cache's largest
//     size (sampled) against its budget, CPU seconds beside wall (goal
//     lines).
//
//   bench_coldtier [ROWS]     (default 200000; 1000000 for the full point)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <atomic>
#include <thread>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "bench/server_proc.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/process.hpp"
#include "services/cold_tier/cold_tier.hpp"

#include "bench/python_peer.hpp"

namespace {

using namespace qv5;
using bench::python;
using bench::Quiet;

const char* const GENERATE =
    "import sys, random, pyarrow as pa, pyarrow.parquet as pq\n"
    "n = int(sys.argv[1])\n"
    "rnd = random.Random(7)\n"
    "cities = ['Oslo', 'Rome', 'Lima', 'Pune', 'Kyiv', 'Oulu', 'Bern', 'Nice']\n"
    "words = ['fast', 'gift, wrapped', 'late', 'fragile', 'express', 'repeat', 'bulk', 'blue \"small\"']\n"
    "ids, ts, city, price, qty, note = [], [], [], [], [], []\n"
    "key, t = 1000000, 1700000000000000\n"
    "for i in range(n):\n"
    "    key += 1 + rnd.randrange(3); t += rnd.randrange(60000000)\n"
    "    ids.append(key); ts.append(t); city.append(cities[rnd.randrange(8)])\n"
    "    price.append(rnd.randrange(100000) / 100.0); qty.append(rnd.randrange(20))\n"
    "    w = words[rnd.randrange(8)]\n"
    "    note.append(w + ' #' + str(rnd.randrange(100000)) if rnd.randrange(4) == 0 else w)\n"
    "table = pa.table({'id': pa.array(ids, pa.int64()),\n"
    "                  'ts': pa.array(ts, pa.int64()).cast(pa.timestamp('us', tz='UTC')),\n"
    "                  'city': city, 'price': pa.array(price, pa.float64()),\n"
    "                  'qty': pa.array(qty, pa.int32()), 'note': note})\n"
    "pq.write_table(table, sys.argv[2], compression='snappy')\n"
    "pq.write_table(table, sys.argv[3], compression='zstd')\n";

const char* const POLARS =
    "import sys, time, polars as pl\n"
    "url, path = sys.argv[1], sys.argv[2]\n"
    "pl.read_parquet(path)\n"
    "t = time.perf_counter(); a = pl.read_parquet(url); remote = time.perf_counter() - t\n"
    "t = time.perf_counter(); b = pl.read_parquet(path); local = time.perf_counter() - t\n"
    "print(remote, local, a.equals(b))\n";

double fetch(const std::string& url, const HttpHeaders& headers, size_t& got) {
  return bench::time_it([&] {
    HttpResponse r = http_get(url, headers);
    got = r.body.size();
  });
}

// The disk cache's entries (40 hex digits + ".parquet") added up, in MiB.
double entries_mib(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() != 48 || name.compare(40, 8, ".parquet") != 0) continue;
    const uintmax_t size = e.file_size(ec);
    if (!ec) total += size;  // else evicted while listed
  }
  return static_cast<double>(total) / 1048576.0;
}

// 32 threads on a cold gateway process: 4 large keys, 6 small ones.
void cold_load(const std::string& dir, const std::string& container, long long rows) {
  const std::string lake = dir + "/lake-load";
  std::filesystem::create_directories(lake);
  const std::string schema = container + ".schema.json";
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    const std::string k = "big" + std::to_string(i) + ".parquet";
    std::filesystem::copy_file(container, lake + "/" + k + ".qv5");
    if (std::filesystem::exists(schema)) std::filesystem::copy_file(schema, lake + "/" + k + ".qv5.schema.json");
    keys.push_back(k);
  }
  const std::string small = dir + "/small.parquet";
  ProcessResult gen =
      run_process({python(), "-c", GENERATE, std::to_string(std::max<long long>(rows / 40, 1000)), small, small + ".z"});
  if (gen.status != 0) return;
  for (int i = 0; i < 6; ++i) {
    const std::string k = "small" + std::to_string(i) + ".parquet";
    std::filesystem::copy_file(small, lake + "/" + k);
    keys.push_back(k);
  }
  {
    Quiet quiet;
    cold_tier::tier_dir_to_qv5(lake);
  }
  const std::string cache = dir + "/cache-load";
  constexpr int kBudgetMb = 40;
  const uint16_t port = bench::free_port();
  bench::ServerProcess gw({bench::own_bin_dir() + "/parquet_cold_gateway", "serve", lake, "--port",
                           std::to_string(port), "--cache", cache, "--max-cache-mb", std::to_string(kBudgetMb)},
                          {}, port);
  if (!gw.ok()) {
    std::printf("cold load: not measured (the gateway did not start)\n");
    return;
  }
  const int per_thread = bench::bench_size() >= 100 ? 60 : 12;
  std::atomic<int> failed{0};
  uint64_t served = 0;
  std::mutex lock;
  const double cpu0 = gw.cpu_seconds();
  const double before_load = gw.status_mib("VmRSS");
  gw.reset_peak();
  bench::PeakSampler rss([&] { return gw.status_mib("VmRSS"); });
  bench::PeakSampler disk([&] { return entries_mib(cache); });
  const double wall = bench::time_it([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          try {
            const HttpResponse r = http_get(gw.url() + "/" + keys[(t * 7 + i) % keys.size()], {});
            if (r.status != 200) ++failed;
            std::lock_guard<std::mutex> hold(lock);
            served += r.body.size();
          } catch (const std::exception&) {
            ++failed;
          }
        }
      });
    for (auto& t : threads) t.join();
  });
  const double cpu = gw.cpu_seconds() - cpu0;
  const double sampled_rss = rss.finish(), peak_disk = disk.finish();
  const double peak_rss = std::max(gw.status_mib("VmHWM"), sampled_rss);
  // Idle: the first sample within the goal, else the last of 10 s.
  constexpr double kIdleGoal = kBudgetMb + 64;
  double idle = gw.status_mib("VmRSS"), idle_after = 0;
  for (int i = 1; i <= 20 && idle > kIdleGoal; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    idle = gw.status_mib("VmRSS");
    idle_after = i * 0.5;
  }
  std::printf("\ncold load: 32 threads x %d requests, 4 large keys + 6 small, --max-cache-mb %d, caches empty\n",
              per_thread, kBudgetMb);
  std::printf("  %.1f s wall, %.1f CPU-s, %.0f MB served, %d failed; RSS %.0f MiB before, peak %.0f MiB, idle %.0f MiB "
              "%.1f s after the load; disk cache peak %.1f MiB\n",
              wall, cpu, static_cast<double>(served) / 1e6, failed.load(), before_load, peak_rss, idle, idle_after,
              peak_disk);
  bench::goal("cold gateway RSS peak MiB under cold load", peak_rss, "<=", kBudgetMb + 256);
  bench::goal("cold gateway idle RSS MiB within 10 s after the load", idle, "<=", kIdleGoal);
  bench::goal("cold gateway disk cache peak MiB", peak_disk, "<=", kBudgetMb);
}

}  // namespace

int main(int argc, char** argv) {
  const long long rows = argc > 1 ? std::atoll(argv[1]) : 200000;
  TempDirectory dir("bench-coldtier-");
  const std::string snappy = dir.path() + "/snappy.parquet", zstd = dir.path() + "/zstd.parquet";
  ProcessResult gen = run_process({python(), "-c", GENERATE, std::to_string(rows), snappy, zstd});
  if (gen.status != 0) {
    std::fprintf(stderr, "bench_coldtier: pyarrow could not write the table: %s\n", gen.err.c_str());
    return 1;
  }
  const Bytes snappy_bytes = read_file(snappy);
  const std::string lake = dir.path() + "/lake";
  std::filesystem::create_directories(lake);
  std::filesystem::copy_file(snappy, lake + "/t.parquet");

  cold_tier::TierSummary tiered;
  double tier_s = 0;
  {
    Quiet quiet;
    tier_s = bench::time_it([&] { tiered = cold_tier::tier_dir_to_qv5(lake); });
  }
  if (tiered.files != 1) {
    std::fprintf(stderr, "bench_coldtier: the table did not tier\n");
    return 1;
  }
  std::printf("\n== cold tier: %lld rows, snappy Parquet %zu bytes\n", rows, snappy_bytes.size());
  bench::print_header("snappy Parquet", snappy_bytes.size());
  bench::print_row({"parquet (zstd)", size_t(*file_size(zstd)), 0}, snappy_bytes.size());
  bench::print_row({"qv5 container", size_t(tiered.qv5_bytes), tier_s}, snappy_bytes.size());
  for (const auto& m : bench::baselines(snappy_bytes)) bench::print_row(m, snappy_bytes.size());
  std::printf("tier: %.1f MB/s of Parquet (%.2fs, verification included)\n", tiered.parquet_bytes / 1e6 / tier_s,
              tier_s);

  // Latency by cache state: each kind of request on a fresh miss, after a
  // restart (disk hit) and once more (RAM hit).
  const std::string cache = dir.path() + "/cache";
  cold_tier::GatewayOptions options;
  options.cache_dir = cache;
  const HttpHeaders footer = {{"Range", "bytes=-262144"}};
  std::printf("%-24s %12s %12s %12s %12s\n", "request", "bytes", "miss s", "disk hit s", "RAM hit s");
  for (const auto& [name, headers] : {std::pair{"footer (last 256 KiB)", footer}, {"whole file", HttpHeaders{}}}) {
    std::filesystem::remove_all(cache);
    size_t got = 0;
    double miss = 0, disk = 0, ram = 0;
    {
      Quiet quiet;
      {
        cold_tier::ColdTierGateway first(lake, options);
        const std::string url = first.start() + "/t.parquet";
        miss = fetch(url, headers, got);
      }
      cold_tier::ColdTierGateway again(lake, options);
      const std::string url = again.start() + "/t.parquet";
      disk = fetch(url, headers, got);
      ram = fetch(url, headers, got);
    }
    std::printf("%-24s %12zu %12.4f %12.4f %12.4f\n", name, got, miss, disk, ram);
  }

  // polars over the gateway (warm caches) and from the local file.
  std::string polars_line;
  {
    cold_tier::ColdTierGateway gw(lake, options);
    std::string url;
    {
      Quiet quiet;
      url = gw.start() + "/t.parquet";
      size_t got = 0;
      fetch(url, {}, got);
    }
    ProcessResult pr = run_process({python(), "-c", POLARS, url, snappy});
    double remote = 0, local = 0;
    char same[16] = {0};
    if (pr.status == 0 && std::sscanf(pr.out.c_str(), "%lf %lf %15s", &remote, &local, same) == 3)
      std::printf("polars read_parquet: over the gateway %.3fs, local snappy file %.3fs (%.2fx); same frame: %s\n",
                  remote, local, remote / local, same);
    else
      std::printf("polars read_parquet: not measured (%s)\n", pr.err.c_str());
  }
  cold_load(dir.path(), lake + "/t.parquet.qv5", rows);
  return 0;
}
