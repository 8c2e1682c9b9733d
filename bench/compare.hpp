// The engine against the reference command-line tools on the same bytes:
// `qv5 compress` / `qv5 decompress` (the built program beside this one)
// next to `xz -9 -T1`, `xz -d`, `zstd -19` and `zstd -d`, each run as its own
// child process so that its wall time and peak RSS are its own. Prints size,
// MB/s and peak RSS per run and the ratios the engine is measured by:
//   compress wall time against xz -9 -T1 (with one and with four encode
//   workers), zstd back-end compress MB/s, decompress wall time against
//   xz -d / zstd -d, and peak RSS against the allowances (compress: the xz -9
//   encoder state plus 2x the input; decompress: 2x the output).
#pragma once

#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace qv5::bench {

struct ChildRun {
  bool ok = false;
  double seconds = 0;
  double rss_mib = 0;
};

// Every program that calls run_child starts with
//   if (int rc = bench::probe_main(argc, argv); rc >= 0) return rc;
// (the measuring helper run_child starts is this program again).
int probe_main(int argc, char** argv);

// Runs argv (argv[0] a path) with `env` added to this process's environment
// (QV5_*_WORKERS dropped first), stdout to `out_path` ("" = /dev/null),
// stdin from `in_path` ("" = /dev/null).
ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& in_path = "", const std::string& out_path = "");

// The directory of this program (the built qv5 lives there).
std::string own_bin_dir();

struct CompareSpec {
  std::string title;               // e.g. "sshd log"
  std::vector<std::string> codec;  // qv5 compress arguments before the paths, e.g. {"ssh"}
  std::vector<std::string> extra;  // qv5 compress arguments after the paths
  bool zstd_backend = true;        // also run with --backend zstd
};

// Writes `data` to a temporary file and prints the comparison table. Returns
// false when a run failed or a round trip did not give the input back.
bool compare_engine(const CompareSpec& spec, BytesView data);

// The sizes `make bench` measures: the arguments as megabytes when given,
// else 10 and 100 (and 1000 with QV5_BENCH_1000=1 in the environment). An
// argument "--engine-only" is skipped here and reported by engine_only().
std::vector<size_t> size_points(int argc, char** argv, int first);
// Whether the arguments hold "--engine-only": only the engine comparison runs.
bool engine_only(int argc, char** argv);

}  // namespace qv5::bench
