// The engine against the reference command-line tools on the same bytes:
// `qv5 compress` / `qv5 decompress` (the built program beside this one)
// next to `xz -9 -T1`, `xz -d`, `zstd -19` and `zstd -d`, each run as its own
// child process so that its wall time and peak RSS are its own. Prints size,
// MB/s, CPU-seconds and peak RSS per run and the ratios the engine is
// measured by: compress CPU-seconds and wall time against xz -9 -T1 (with
// one and with four encode workers; on a loaded machine the CPU ratio moves
// far less than the wall ratio), the size against xz -9's, whether one and
// four workers wrote the same bytes, zstd back-end compress MB/s,
// decompress wall time against xz -d / zstd -d, and peak RSS against xz -9's
// (compress) and, less the fixed cost of decompressing a container of a
// few lines of the same codec, against 2x the output (decompress).
#pragma once

#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "core/bytes.hpp"

namespace qv5::bench {

struct ChildRun {
  bool ok = false;
  double seconds = 0;
  double rss_mib = 0;
  double cpu_seconds = 0;  // user + system
};

// Runs argv (argv[0] a path; "/proc/self/exe" is this program) with `env`
// added to this process's environment (QV5_*_WORKERS dropped first), stdout
// to `out_path` ("" = /dev/null, "-" = this program's), stdin from `in_path`
// ("" = /dev/null). The
// child runs under the small qv5_rss_probe built beside this program, so its
// peak RSS is its own, not this (large) process's.
ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& in_path = "", const std::string& out_path = "");

// Prints one goal line, which scripts/bench.sh gathers into its summary:
//   "  goal: WHAT: MEASURED [OP TARGET] met" (or "NOT MET").
// OP is "<=" or ">="; returns whether the goal is met. Every goal line is
// also kept for print_goal_table.
bool goal(const std::string& what, double measured, const char* op, double target);
// Prints every goal line so far as one table, the unmet ones marked.
void print_goal_table();

// The median of `v` (0 when empty).
double median(std::vector<double> v);

// The directory of this program (the built qv5 lives there).
std::string own_bin_dir();

struct CompareSpec {
  std::string title;               // e.g. "sshd log"
  std::vector<std::string> codec;  // qv5 compress arguments before the paths, e.g. {"ssh"}
  std::vector<std::string> extra;  // qv5 compress arguments after the paths
  bool zstd_backend = true;        // also run with --backend zstd
  std::string goal_name;           // names its goal lines, e.g. "ssh"
  bool goals = true;               // print the engine's speed and memory goals
};

// Writes `data` to a temporary file and prints the comparison table. Each
// peer and the qv5 runs it is compared with alternate, over several rounds
// (QV5_BENCH_ROUNDS; in the quick run 1, else 3 up to 32 MB and 1 above), and each ratio is the median of
// the rounds' ratios, so a change in the machine's load moves both sides.
// Returns false when a run failed or a round trip did not give the input
// back.
bool compare_engine(const CompareSpec& spec, BytesView data);

// The sizes an engine bench measures: the arguments as megabytes when
// given, else 10, 100 and 1000 up to bench_size(). The arguments
// "--engine-only" and "--no-engine" are skipped here and reported by
// engine_only() and no_engine().
std::vector<size_t> size_points(int argc, char** argv, int first);
// Whether the arguments hold "--engine-only": only the engine comparison runs.
bool engine_only(int argc, char** argv);
// Whether the arguments hold "--no-engine": everything but the engine
// comparison runs (scripts/bench.sh runs that part alone on the machine).
bool no_engine(int argc, char** argv);

}  // namespace qv5::bench
