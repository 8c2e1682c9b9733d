// Bulk migration of a generated tree (200 files of CSV, logs and NDJSON):
//   - the built qv5_migrate in thread and in process mode with 1, 2, 4 and
//     nproc workers: aggregate MB/s and stored bytes,
//   - next to xz -9 -T1 and zstd -19 run per file through xargs -P with the
//     same worker counts (time and total bytes),
//   - then the savings scan of the same tree: its projected size next to
//     what the migration stored (the extrapolation error) and its run time
//     next to the migration's.
//
//   bench_migrate [MB]   (default 10 MB in the quick run, 500 at QV5_BENCH_SIZE=100)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/thread_pool.hpp"
#include "tools/qv5_doctor/doctor.hpp"

namespace {

using namespace qv5;
namespace fs = std::filesystem;

constexpr int kFiles = 200;

Bytes generate(int kind, size_t bytes, bench::XorShift& rng) {
  static const char* const hosts[] = {"web-1", "web-2", "db-1", "cache-3"};
  static const char* const words[] = {"GET", "POST", "PUT", "DELETE"};
  Bytes out;
  if (kind == 0) out = "id,ts,host,status,latency_ms,bytes\n";
  uint64_t id = 1000, ts = 1700000000;
  while (out.size() < bytes) {
    const uint64_t r = rng();
    id += 1 + r % 3;
    ts += r % 5;
    const char* host = hosts[(r >> 8) % 4];
    const char* verb = words[(r >> 12) % 4];
    const int status = (r >> 16) % 10 == 0 ? 500 : 200;
    const unsigned latency = static_cast<unsigned>((r >> 20) % 900);
    char line[256];
    int n;
    if (kind == 0)
      n = std::snprintf(line, sizeof line, "%llu,%llu,%s,%d,%u.%u,%u\n", (unsigned long long)id,
                        (unsigned long long)ts, host, status, latency, (unsigned)(r >> 30) % 10,
                        (unsigned)(r >> 34) % 100000);
    else if (kind == 1)
      n = std::snprintf(line, sizeof line, "2024-03-%02u 10:%02u:%02u %s app[%u]: %s /api/v1/items/%llu %d %ums\n",
                        (unsigned)(ts / 86400 % 28 + 1), (unsigned)(ts / 60 % 60), (unsigned)(ts % 60), host,
                        (unsigned)(r >> 40) % 4000, verb, (unsigned long long)id, status, latency);
    else
      n = std::snprintf(line, sizeof line,
                        "{\"id\": %llu, \"ts\": %llu, \"host\": \"%s\", \"method\": \"%s\", \"status\": %d, "
                        "\"latency\": %u}\n",
                        (unsigned long long)id, (unsigned long long)ts, host, verb, status, latency);
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

uint64_t bytes_under(const std::string& dir, const std::string& suffix) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().string().ends_with(suffix)) n += e.file_size();
  return n;
}

void remove_under(const std::string& dir, const std::string& suffix) {
  std::vector<fs::path> gone;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().string().ends_with(suffix)) gone.push_back(e.path());
  for (const auto& p : gone) fs::remove(p);
}

struct Run {
  double seconds = 0;
  uint64_t stored = 0;
  bool ok = false;
};

// A peer compressor on every file, `workers` at once, each output beside its
// input; the list of files is NUL-separated in `list`.
Run peer(const std::string& list, const std::string& src, const std::string& command, const std::string& suffix,
         size_t workers) {
  Run r;
  r.seconds = bench::time_it([&] {
    // The command is fixed text; each file name reaches it as "$0".
    const ProcessResult p = run_process({"/usr/bin/xargs", "-0", "-a", list, "-P", std::to_string(workers), "-n",
                                         "1", "/bin/sh", "-c", command + " \"$0\" > \"$0" + suffix + "\""});
    r.ok = p.status == 0;
  });
  r.stored = bytes_under(src, suffix);
  remove_under(src, suffix);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // The quick run migrates 10 MB so the bench suite ends in minutes.
  const size_t mb = bench::megabytes_arg(argc, argv, 1, bench::bench_size() > 10 ? bench::scaled(50) : 10);
  const std::string bin = bench::own_bin_dir();
  TempDirectory work("qv5-bench-migrate-");
  const std::string src = work.path() + "/src";
  bench::XorShift rng;
  uint64_t input = 0;
  std::string list;
  for (int i = 0; i < kFiles; ++i) {
    static const char* const ext[] = {".csv", ".log", ".ndjson"};
    const std::string dir = src + "/part" + std::to_string(i % 10);
    fs::create_directories(dir);
    const std::string path = dir + "/f" + std::to_string(i) + ext[i % 3];
    const Bytes data = generate(i % 3, mb * 1'000'000 / kFiles, rng);
    write_file(path, data);
    input += data.size();
    list += path;
    list.push_back('\0');
  }
  const std::string list_path = work.path() + "/files";
  write_file(list_path, list);

  // The quick run measures one worker and all of them; the longer runs add
  // the points between.
  std::vector<size_t> counts = {1, cpu_count()};
  if (bench::bench_size() > 10) counts = {1, 2, 4, cpu_count()};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

  std::printf("\n== bulk migration: %d files, %.1f MB of CSV, logs and NDJSON\n", kFiles, input / 1e6);
  std::printf("%-26s %8s %10s %14s %8s\n", "run", "workers", "seconds", "stored bytes", "MB/s");
  bool failed = false;
  double migrate_seconds = 0;
  uint64_t migrate_stored = 0;
  auto row = [&](const std::string& name, size_t w, const Run& r) {
    std::printf("%-26s %8zu %10.2f %14llu %8.1f%s\n", name.c_str(), w, r.seconds, (unsigned long long)r.stored,
                input / 1e6 / r.seconds, r.ok ? "" : "  (FAILED)");
    failed = failed || !r.ok;
  };
  for (size_t w : counts) {
    for (const std::string mode : {"thread", "process"}) {
      // The quick run measures process mode with every worker only.
      if (mode == "process" && bench::bench_size() <= 10 && w != counts.back()) continue;
      const std::string dst = work.path() + "/dst";
      Run r;
      r.seconds = bench::time_it([&] {
        const ProcessResult p = run_process(
            {bin + "/qv5_migrate", src, dst, "--mode", mode, "--workers", std::to_string(w)});
        r.ok = p.status == 0 && p.out.find("files ok           : 200 / 200\n") != std::string::npos;
      });
      r.stored = bytes_under(dst, ".qv5");
      fs::remove_all(dst);
      row("qv5_migrate " + mode, w, r);
      if (mode == "thread" && w == counts.back()) {
        migrate_seconds = r.seconds;
        migrate_stored = r.stored;
      }
    }
    row("xz -9 -T1 (xargs -P)", w, peer(list_path, src, "xz -9 -T1 -c", ".xz", w));
    row("zstd -19 (xargs -P)", w, peer(list_path, src, "zstd -19 -q -c", ".zst", w));
  }

  // The scan of the same tree, its table sent away.
  std::vector<Json> rows;
  double scan_seconds;
  {
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    scan_seconds = bench::time_it([&] { rows = doctor::scan(src); });
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(null);
    ::close(saved);
  }
  double projected = 0;
  for (const Json& r : rows) {
    const double size = static_cast<double>(r.at("size").get<uint64_t>());
    const double ratio = r.value("ratio", 0.0);
    projected += ratio != 0 ? size / ratio : size;
  }
  std::printf("qv5_doctor scan: %zu files in %.2fs (migration with %zu threads: %.2fs)\n", rows.size(), scan_seconds,
              counts.back(), migrate_seconds);
  std::printf("projected %.0f bytes after QV-5, migration stored %llu: extrapolation error %+.1f%%\n", projected,
              (unsigned long long)migrate_stored,
              migrate_stored ? (projected - static_cast<double>(migrate_stored)) / migrate_stored * 100 : 0.0);
  return failed ? 1 : 0;
}
