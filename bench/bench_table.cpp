// Appendable tables end to end: generated CSV log rows streamed through
// qv5_live in batches of 50,000 (rows/s and segment bytes next to the
// reference compressors of the same stream), a selective scan over the
// segments (how many are skipped, bytes read against the total), and the
// compaction of every segment into one.
//
//   bench_table [rows, default 100000; 10x, 100x with QV5_BENCH_SIZE]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "archive/table/table.hpp"
#include "bench/baselines.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"

extern char** environ;

namespace {

using qv5::Bytes;

Bytes log_rows(size_t rows) {
  std::mt19937 rng(11);
  static const char* levels[] = {"INFO", "INFO", "INFO", "WARN", "ERROR"};
  static const char* paths[] = {"/api/orders", "/api/users", "/health", "/login", "/static/app.js"};
  Bytes out;
  char line[200];
  for (size_t i = 0; i < rows; ++i) {
    std::snprintf(line, sizeof line, "%zu,%zu,%s,%s,%u,%u.%03u\n", i, size_t(1700000000 + i / 20),
                  levels[rng() % 5], paths[rng() % 5], unsigned(200 + (rng() % 10 == 0) * 300),
                  unsigned(rng() % 900), unsigned(rng() % 1000));
    out += line;
  }
  return out;
}

std::string own_dir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

// Runs qv5_live on the table with `input` as its standard input.
int run_live(const std::string& input, const std::string& table) {
  std::string exe = own_dir() + "/qv5_live";
  std::vector<std::string> args{exe, table, "--batch-lines", "50000", "--batch-secs", "100000"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 127;
  int ws = 0;
  waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : qv5::bench::scaled(100000);
  const Bytes data = log_rows(rows);
  qv5::TempDirectory work("bench-table-");
  const std::string input = work.path() + "/stream.csv";
  const std::string table = work.path() + "/t";
  qv5::write_file(input, data);

  qv5::bench::print_header("qv5_live: " + qv5::group_digits(int64_t(rows)) + " log rows", data.size());
  double secs = qv5::bench::time_it([&] {
    if (run_live(input, table) != 0) {
      std::fprintf(stderr, "qv5_live failed\n");
      std::exit(1);
    }
  });
  qv5::AppendableTable t(table);
  const int64_t seg_bytes = t.stats().at("bytes").as<int64_t>();
  qv5::bench::print_row({"qv5_live segments", size_t(seg_bytes), secs}, data.size());
  for (const auto& m : qv5::bench::baselines(data)) qv5::bench::print_row(m, data.size());
  std::printf("  ingest: %s rows/s, %s segments\n",
              qv5::group_digits(int64_t(double(rows) / secs)).c_str(),
              qv5::group_digits(t.stats().at("segments").as<int64_t>()).c_str());

  // A selective scan: one narrow id range.
  qv5::RefPredicates where{{qv5::ColumnRef(std::string("c0")),
                            qv5::Predicate::between(qv5::BigInt(int64_t(rows / 2)),
                                                    qv5::BigInt(int64_t(rows / 2 + 100)))}};
  qv5::QueryResult r;
  double scan_secs = qv5::bench::time_it([&] { r = t.scan(where); });
  std::printf("  selective scan: %zu rows in %.3f s; %s\n", r.rows.size(), scan_secs,
              qv5::stats_json(r.stats).c_str());

  double compact_secs = qv5::bench::time_it([&] { t.compact(); });
  std::printf("  compaction of all segments: %.2f s -> %s bytes\n", compact_secs,
              qv5::group_digits(t.stats().at("bytes").as<int64_t>()).c_str());
  return 0;
}
