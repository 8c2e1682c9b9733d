// The folder watcher over a generated tree of 1,000 small files (1-50 KB;
// 200 in the quick run) and 10 large ones (CSV, logs, NDJSON), all aged ten days: one
// `qv5_watch --once` run keeping the originals and one with
// `--delete-original` (which decodes every container again and compares
// digests before removing anything), each on its own copy of the tree. Prints
// files/s, MB/s and the bytes before and after, next to `xz -9 -T1` and
// `zstd -19` run on the same files one by one, and the re-verify's share of
// the delete run: the time of the re-verify's own work (`qv5 decompress` of
// every container and the SHA-256 of what it gives), measured on its own,
// over the delete run's time. A difference of the two runs would drown in
// the noise of a shared machine.
//
//   bench_watch [LARGE_MB]   (size of each large file; default 1 MB in the
//                             quick run, 50 MB at QV5_BENCH_SIZE=100)
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/sha256.hpp"

namespace {

using namespace qv5;
namespace fs = std::filesystem;

constexpr int kLarge = 10;
// The quick run keeps the tree small enough for the whole bench suite to end
// in minutes; the larger points use the full thousand small files.
int small_files() { return bench::bench_size() > 10 ? 1000 : 200; }

// About `bytes` of one kind of text: 0 CSV, 1 log, 2 NDJSON.
Bytes text_of(int kind, size_t bytes, bench::XorShift& rnd) {
  static const char* const hosts[] = {"web1", "web2", "db1", "cache"};
  static const char* const words[] = {"ok", "retry", "timeout", "queued", "done", "denied"};
  Bytes out;
  if (kind == 0) out = "id,host,status,latency_ms,bytes\n";
  for (uint64_t i = 0; out.size() < bytes; ++i) {
    const uint64_t r = rnd();
    const std::string host = hosts[r % 4], word = words[(r >> 8) % 6];
    const std::string ms = std::to_string((r >> 16) % 5000), n = std::to_string((r >> 32) % 100000);
    if (kind == 0) {
      out += std::to_string(i) + "," + host + "," + word + "," + ms + "," + n + "\n";
    } else if (kind == 1) {
      out += "2024-05-01T12:" + std::to_string(10 + i / 60 % 50) + ":" + std::to_string(10 + i % 50) + " " + host +
             " app[" + std::to_string(r % 90 + 10) + "]: request " + n + " " + word + " in " + ms + " ms\n";
    } else {
      out += "{\"id\": " + std::to_string(i) + ", \"host\": \"" + host + "\", \"status\": \"" + word +
             "\", \"latency\": " + ms + ", \"bytes\": " + n + "}\n";
    }
  }
  return out;
}

const char* extension_of(int kind) { return kind == 0 ? ".csv" : kind == 1 ? ".log" : ".ndjson"; }

struct Tree {
  std::vector<std::string> files;  // relative paths
  uint64_t bytes = 0;
};

Tree generate(const std::string& root, size_t large_mb) {
  bench::XorShift rnd;
  Tree t;
  const auto put = [&](const std::string& rel, const Bytes& data) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    write_file(root + "/" + rel, data);
    t.files.push_back(rel);
    t.bytes += data.size();
  };
  for (int i = 0, n = small_files(); i < n; ++i)
    put("small/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + extension_of(i % 3),
        text_of(i % 3, 1024 + rnd() % (49 * 1024), rnd));
  for (int i = 0; i < kLarge; ++i)
    put("large/f" + std::to_string(i) + extension_of(i % 3), text_of(i % 3, large_mb << 20, rnd));
  return t;
}

void age(const std::string& root, const Tree& t) {
  const timespec old{::time(nullptr) - 10 * 86400, 0};
  const timespec times[2] = {old, old};
  for (const std::string& rel : t.files) ::utimensat(AT_FDCWD, (root + "/" + rel).c_str(), times, 0);
}

uint64_t containers_bytes(const std::string& root, const Tree& t) {
  uint64_t n = 0;
  for (const std::string& rel : t.files) n += file_size(root + "/" + rel + ".qv5").value_or(0);
  return n;
}

// What the delete run adds per file, timed on its own: the container
// decoded by the engine into a temp file and that file hashed.
double reverify_seconds(const std::string& root, const Tree& t) {
  const std::string qv5 = bench::own_bin_dir() + "/qv5";
  TempFile decoded(".out", "bench-watch-");
  decoded.close();
  double seconds = 0;
  for (const std::string& rel : t.files) {
    const bench::ChildRun r = bench::run_child({qv5, "decompress", root + "/" + rel + ".qv5", decoded.path()}, {});
    seconds += r.seconds + bench::time_it([&] { sha256_file(decoded.path()); });
  }
  return seconds;
}

void row(const char* name, double seconds, const Tree& t, uint64_t after) {
  std::printf("  %-34s %8.2f %9.1f %8.2f %15s -> %-13s %6.2fx\n", name, seconds, t.files.size() / seconds,
              t.bytes / 1e6 / seconds, group_digits(static_cast<int64_t>(t.bytes)).c_str(),
              group_digits(static_cast<int64_t>(after)).c_str(), static_cast<double>(t.bytes) / after);
}

// One reference compressor over every file on its own, as the watcher works:
// the seconds summed over its runs and the bytes it wrote; none when a run
// failed.
struct PeerRun {
  double seconds = 0;
  uint64_t after = 0;
};
std::optional<PeerRun> peer(const char* name, const std::vector<std::string>& command, const std::string& root,
                            const Tree& t) {
  TempFile out(".out", "bench-watch-");
  out.close();
  PeerRun p;
  for (const std::string& rel : t.files) {
    const bench::ChildRun r = bench::run_child(command, {}, root + "/" + rel, out.path());
    if (!r.ok) {
      std::fprintf(stderr, "bench_watch: %s failed on %s\n", name, rel.c_str());
      return std::nullopt;
    }
    p.seconds += r.seconds;
    p.after += file_size(out.path()).value_or(0);
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t large_mb =
      bench::megabytes_arg(argc, argv, 1, bench::bench_size() > 10 ? bench::scaled(5) : 1);
  const std::string watch = bench::own_bin_dir() + "/qv5_watch";
  if (!path_exists(watch)) {
    std::fprintf(stderr, "bench_watch: %s is missing: build the qv5_watch_cli target\n", watch.c_str());
    return 1;
  }
  TempDirectory dir("bench-watch-");
  const std::string source = dir.path() + "/source";
  const Tree t = generate(source, large_mb);
  std::printf("qv5_watch over %d files of 1-50 KB and %d of %zu MB (CSV, log, NDJSON): %s bytes\n", small_files(), kLarge,
              large_mb, group_digits(static_cast<int64_t>(t.bytes)).c_str());
  std::printf("  %-34s %8s %9s %8s %15s    %-13s %7s\n", "run", "seconds", "files/s", "MB/s", "bytes before",
              "after", "ratio");

  double keep_s = 0, delete_s = 0, reverify_s = 0;
  for (const bool del : {false, true}) {
    const std::string root = dir.path() + (del ? "/delete" : "/keep");
    fs::copy(source, root, fs::copy_options::recursive);
    age(root, t);
    std::vector<std::string> args{watch, root, "--once"};
    if (del) args.push_back("--delete-original");
    const bench::ChildRun r = bench::run_child(args, {}, "", "");
    if (!r.ok) {
      std::fprintf(stderr, "bench_watch: qv5_watch %s failed\n", del ? "--delete-original" : "");
      return 1;
    }
    (del ? delete_s : keep_s) = r.seconds;
    row(del ? "qv5_watch --once --delete-original" : "qv5_watch --once", r.seconds, t, containers_bytes(root, t));
    if (del) reverify_s = reverify_seconds(root, t);
    fs::remove_all(root);
  }
  // Each peer's figure is the sum of its own single-threaded runs, so the two
  // run at once.
  auto xz = std::async(std::launch::async,
                       [&] { return peer("xz -9 -T1", {"/usr/bin/xz", "-9", "-T1", "-c"}, source, t); });
  const std::optional<PeerRun> zs = peer("zstd -19", {"/usr/bin/zstd", "-19", "-q", "-c"}, source, t);
  const std::optional<PeerRun> x = xz.get();
  if (!x || !zs) return 1;
  row("xz -9 -T1", x->seconds, t, x->after);
  row("zstd -19", zs->seconds, t, zs->after);
  std::printf("  re-verify (decode + SHA-256 of every container): %.2f s, %.2f of the delete run"
              " (delete run / keep run: %.2f)\n",
              reverify_s, delete_s > 0 ? reverify_s / delete_s : 0.0, keep_s > 0 ? delete_s / keep_s : 0.0);
  return 0;
}
