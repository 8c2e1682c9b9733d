// Attestation speed on a table of many segments: the contents layer's
// re-hashing next to sha256sum over the same segment files (the ratio), and
// the deep layer's decode rate next to xz -dc and zstd -dc of the same CSV.
//
//   bench_attest [segments, default 5] [MB of CSV per segment, default 2; 20 or 200 with QV5_BENCH_SIZE]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/attest/attest.hpp"
#include "archive/table/table.hpp"
#include "bench/baselines.hpp"
#include "core/files.hpp"

extern char** environ;

namespace {

// Runs argv with stdin from `in` (when given) and stdout to `out`; the status.
int spawn(std::vector<std::string> args, const std::string& in, const std::string& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!in.empty()) posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 127;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

std::string csv_batch(size_t bytes, uint64_t seed) {
  qv5::bench::XorShift rng;
  rng.x ^= seed * 0x9e3779b97f4a7c15ull;
  std::string out = "id,ts,level,value\n";
  static const char* levels[] = {"INFO", "WARN", "ERROR", "DEBUG"};
  char line[96];
  for (uint64_t i = 0; out.size() < bytes; ++i) {
    std::snprintf(line, sizeof line, "%llu,%llu,%s,%llu\n", static_cast<unsigned long long>(i),
                  static_cast<unsigned long long>(1700000000 + i / 7), levels[rng() % 4],
                  static_cast<unsigned long long>(rng() % 100000));
    out += line;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int segments = argc > 1 ? std::atoi(argv[1]) : 5;
  const size_t per = qv5::bench::megabytes_arg(argc, argv, 2, qv5::bench::bench_size() / 5) * 1000000;
  qv5::TempDirectory work;  // removed at exit
  const std::string dir = work.path() + "/t";
  qv5::AppendableTable table(dir);
  const std::string csv = work.path() + "/b.csv";
  uint64_t csv_total = 0;
  for (int s = 0; s < segments; ++s) {
    qv5::write_file(csv, csv_batch(per, s));
    csv_total += per;
    table.append_csv(csv, true);
  }
  std::vector<std::string> files = table.segment_paths();
  uint64_t seg_total = 0;
  for (const auto& f : files) seg_total += qv5::file_size(f).value_or(0);
  std::printf("table: %d segments, %.1f MB of segment files, %.1f MB of CSV\n", segments,
              seg_total / 1e6, csv_total / 1e6);

  double t_contents = qv5::bench::time_it([&] { qv5::attest(dir, false); });
  std::vector<std::string> sum{"sha256sum"};
  sum.insert(sum.end(), files.begin(), files.end());
  double t_sum = qv5::bench::time_it([&] { spawn(sum, "", "/dev/null"); });
  std::printf("contents layer: %.1f MB/s; sha256sum %.1f MB/s; ratio %.2f\n",
              seg_total / 1e6 / t_contents, seg_total / 1e6 / t_sum, t_sum / t_contents);

  std::fflush(stdout);
  int saved = dup(1);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);  // the decoder's progress lines
  double t_deep = qv5::bench::time_it([&] { qv5::attest(dir, true); });
  std::fflush(stdout);
  dup2(saved, 1);
  close(null_fd);
  close(saved);
  std::printf("deep layer: %.1f MB/s of decoded CSV (the contents re-hash subtracted)\n",
              csv_total / 1e6 / (t_deep - t_contents > 0 ? t_deep - t_contents : t_deep));

  // The reference decoders on the last batch, scaled to rates.
  const std::string xz = csv + ".xz", zst = csv + ".zst";
  spawn({"xz", "-6", "-c", csv}, "", xz);
  spawn({"zstd", "-19", "-q", "-c", csv}, "", zst);
  double t_xz = qv5::bench::time_it([&] { spawn({"xz", "-dc", xz}, "", "/dev/null"); });
  double t_zstd = qv5::bench::time_it([&] { spawn({"zstd", "-dc", zst}, "", "/dev/null"); });
  std::printf("xz -dc: %.1f MB/s; zstd -dc: %.1f MB/s\n", per / 1e6 / t_xz, per / 1e6 / t_zstd);
  return 0;
}
