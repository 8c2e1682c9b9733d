/*
 * Runs each tool as a measured child process and turns the figures into rows, ratios and goal
 * lines. compare_engine drives it: it writes the input to a temporary file, runs the rounds
 * through run_child, checks that what comes back matches the input, and hands the ratios to goal.
 * Each run_child call goes through a probe process that leaves its figures in a small result file.
 * The runs of a round share their scratch files, so their order matters: later runs read what
 * earlier ones wrote. Goal lines gather in one process-wide list until print_goal_table prints
 * them.
 */
#include "bench/compare.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <cstring>

#include "core/files.hpp"

extern char** environ;

namespace qv5::bench {

namespace {

// Spawns argv with `env` as its whole environment and the given stdin and
// stdout ("" = /dev/null, "-" = this program's); returns the pid or -1.
pid_t spawn(std::vector<std::string> args, std::vector<std::string> envs, const std::string& in_path,
            const std::string& out_path) {
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<char*> ev;
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY, 0);
  if (out_path != "-")
    posix_spawn_file_actions_addopen(&fa, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  // posix_spawn reports failure through its return value, and pid is meaningful only on success,
  // so rc decides what is returned. av and ev point into the by-value parameters, which live until
  // the call is over.
  const int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

std::string own_exe() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. A failed
  // read falls back to a relative name, which own_bin_dir turns into ".".
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "./bench";
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& in_path, const std::string& out_path) {
  // Closed at once, because the probe opens the file by its path and writes it. Each call has its
  // own result file, which lets compare_engine run two children at the same time.
  TempFile result(".txt", "qv5probe");
  result.close();
  std::vector<std::string> args = {own_bin_dir() + "/qv5_rss_probe", result.path(),
                                    in_path.empty() ? "/dev/null" : in_path,
                                    out_path.empty() ? "/dev/null" : out_path};
  args.insert(args.end(), argv.begin(), argv.end());
  // The first four entries belong to the probe, so argv[0] sits at index 4. The link has to be
  // resolved here: inside the probe, /proc/self/exe would name the probe itself.
  if (args[4] == "/proc/self/exe") args[4] = own_exe();
  // rfind with start 0 is a prefix test. Inherited worker counts are dropped so that a setting in
  // the caller's shell cannot stand beside, or in for, the one that env gives.
  std::vector<std::string> envs;
  for (const std::string& e : environment())
    if (e.rfind("QV5_ENCODE_WORKERS=", 0) != 0 && e.rfind("QV5_DECODE_WORKERS=", 0) != 0) envs.push_back(e);
  envs.insert(envs.end(), env.begin(), env.end());
  ChildRun r;
  // Text still in this process's buffer has to go out first, or output that a child writes
  // straight to the shared descriptor would appear ahead of it.
  std::fflush(stdout);
  // The probe hands its standard output on when the child's is this program's.
  const pid_t pid = spawn(args, envs, "", out_path == "-" ? "-" : "");
  int status = 0;
  // The probe exits with 0 even when the measured program fails, so this catches failures of the
  // probe itself: not started, killed, or unable to spawn or report. The default ChildRun then
  // goes back, with ok false and zero figures.
  if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  int ok = 0;
  long kib = 0;
  FILE* f = std::fopen(result.path().c_str(), "r");
  if (!f) return r;
  // All four fields must parse before ok can become true. A program that failed still has its
  // times and peak filled in. Linux gives the peak in KiB, so 51200 becomes 50 MiB.
  if (std::fscanf(f, "%d %lf %ld %lf", &ok, &r.seconds, &kib, &r.cpu_seconds) == 4) {
    r.ok = ok == 1;
    r.rss_mib = static_cast<double>(kib) / 1024.0;
  }
  std::fclose(f);
  return r;
}

namespace {
std::vector<std::string>& goal_lines() {
  static std::vector<std::string> lines;
  return lines;
}
}  // namespace

bool goal(const std::string& what, double measured, const char* op, double target) {
  // Any op other than ">=" is tested as "<=". A NaN measurement, such as 0/0 from two runs without
  // figures, fails either comparison and counts as not met.
  const bool met = std::strcmp(op, ">=") == 0 ? measured >= target : measured <= target;
  char line[512];
  std::snprintf(line, sizeof line, "%-72s %8.3g  %s %-6.3g %s", what.c_str(), measured, op, target,
                met ? "met" : "NOT MET");
  goal_lines().push_back(line);
  std::printf("  goal: %s: %.3g [%s %.3g] %s\n", what.c_str(), measured, op, target,
              met ? "met" : "NOT MET");
  return met;
}

void print_goal_table() {
  if (goal_lines().empty()) return;
  std::printf("\ngoals (ratios paired with the peer in the same round)\n");
  for (const std::string& l : goal_lines()) std::printf("  %s\n", l.c_str());
}

// Takes a copy because it sorts. An odd count gives the middle value, an even one the mean of the
// middle two: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string own_bin_dir() {
  const std::string p = own_exe();
  return p.substr(0, p.rfind('/'));
}

namespace {

struct Row {
  std::string name;
  uint64_t size;
  ChildRun run;
};

// input is the uncompressed size for compress and decompress rows alike, so their rates compare
// directly. A run without a time shows 0 MB/s instead of dividing by zero.
void print_row(const Row& r, size_t input) {
  const double mbs = r.run.seconds > 0 ? double(input) / 1e6 / r.run.seconds : 0.0;
  std::printf("  %-40s %12llu %8.2fs %8.2fs %9.1f MB/s %8.0f MiB%s\n", r.name.c_str(),
              (unsigned long long)r.size, r.run.seconds, r.run.cpu_seconds, mbs, r.run.rss_mib,
              r.run.ok ? "" : "  FAILED");
}

uint64_t size_of(const std::string& path) { return file_size(path).value_or(0); }

std::string fmt_mb(size_t bytes) { return std::to_string((bytes + (1 << 19)) >> 20) + " MB"; }

}  // namespace

size_t rounds_for(size_t bytes) {
  const char* v = std::getenv("QV5_BENCH_ROUNDS");
  // Text that is not a number parses as 0 and is raised to 1, so there is always a first round for
  // rs[0] to read.
  if (v && *v) return std::max<long>(1, std::strtol(v, nullptr, 10));
  // The quick run pairs each peer with qv5 once; the longer runs take the
  // median of three pairs where a pair costs less than a minute.
  return bench_size() > 10 && bytes <= (size_t(32) << 20) ? 3 : 1;
}

bool compare_engine(const CompareSpec& spec, BytesView data) {
  const std::string bin = own_bin_dir();
  const std::string qv5 = bin + "/qv5";
  TempFile in(".in", "qv5cmp"), packed(".qv5", "qv5cmp"), back(".out", "qv5cmp"),
      peer(".peer", "qv5cmp");
  in.write(data);
  in.close();
  const double in_mib = double(data.size()) / 1048576.0;
  const size_t rounds = rounds_for(data.size());
  bool ok = true;
  // Compares bytes, not sizes: a decoder that writes the right length of
  // wrong bytes fails here.
  auto check_back = [&](const std::string& what) {
    if (read_file(back.path()) != data) {
      std::printf("  !! %s: round trip mismatch\n", what.c_str());
      ok = false;
    }
  };
  auto compress_args = [&](const std::vector<std::string>& more) {
    std::vector<std::string> a = {qv5, "compress"};
    a.insert(a.end(), spec.codec.begin(), spec.codec.end());
    a.push_back(in.path());
    a.push_back(packed.path());
    a.insert(a.end(), spec.extra.begin(), spec.extra.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  auto show = [&](const Row& r) {
    print_row(r, data.size());
    if (!r.run.ok) ok = false;
  };

  std::printf("%s, %.1f MB (%zu bytes), %zu round%s of alternating runs\n", spec.title.c_str(),
              double(data.size()) / 1e6, data.size(), rounds, rounds == 1 ? "" : "s");
  std::printf("  %-40s %12s %9s %9s %14s %12s\n", "run", "bytes", "wall", "CPU", "", "peak RSS");

  std::string name;
  for (const auto& c : spec.codec) name += (name.empty() ? "" : " ") + c;
  // One round: the peer, then qv5 with 4 and with 1 worker, compress and
  // then decompress; each ratio pairs runs of the same round.
  struct Round {
    Row xz, c4, c1, xzd, d4, d1;
  };
  std::vector<Round> rs;
  // The zstd -19 file the fast path's decompress is measured against: no
  // ratio reads its compress time, so it runs beside the first xz -9 (both
  // single-threaded) and is done before any qv5 run starts.
  TempFile zstd_file(".zst", "qv5cmp");
  zstd_file.close();
  // The task refers to in and zstd_file. A future from std::async waits in its destructor, and
  // this one is declared after both files, so it is destroyed first and they outlive the run.
  std::future<ChildRun> zstd_peer;
  if (spec.zstd_backend)
    zstd_peer = std::async(std::launch::async, [&] {
      return run_child({"/usr/bin/zstd", "-19", "-q", "-c"}, {}, in.path(), zstd_file.path());
    });
  for (size_t i = 0; i < rounds; ++i) {
    Round r;
    r.xz = {"xz -9 -T1", 0, run_child({"/usr/bin/xz", "-9", "-T1", "-c"}, {}, in.path(), peer.path())};
    r.xz.size = size_of(peer.path());
    if (zstd_peer.valid()) zstd_peer.wait();
    r.c4 = {"qv5 " + name + " compress, 4 workers", 0, run_child(compress_args({}), {"QV5_ENCODE_WORKERS=4"})};
    r.c4.size = size_of(packed.path());
    // Both compress runs write the same packed path, so the bytes of the first are kept in memory
    // before the second overwrites them. The decompress runs below then read the 1-worker file.
    const Bytes four = read_file(packed.path());
    r.c1 = {"qv5 " + name + " compress, 1 worker", 0, run_child(compress_args({}), {"QV5_ENCODE_WORKERS=1"})};
    r.c1.size = size_of(packed.path());
    if (read_file(packed.path()) != four) {
      std::printf("  !! 1 and 4 workers wrote different bytes (%llu against %llu)\n",
                  (unsigned long long)r.c1.size, (unsigned long long)r.c4.size);
      ok = false;
    }
    // The three decompressions of a round share back. xz -d leaves the right bytes there, so a qv5
    // run that wrote nothing is caught by the ok flag that show tests, not by check_back.
    r.xzd = {"xz -d", r.xz.size, run_child({"/usr/bin/xz", "-d", "-c"}, {}, peer.path(), back.path())};
    r.d4 = {"qv5 decompress, 4 workers", r.c1.size,
            run_child({qv5, "decompress", packed.path(), back.path()}, {"QV5_DECODE_WORKERS=4"})};
    check_back(name + " decompress");
    r.d1 = {"qv5 decompress, 1 worker", r.c1.size,
            run_child({qv5, "decompress", packed.path(), back.path()}, {"QV5_DECODE_WORKERS=1"})};
    check_back(name + " decompress");
    for (const Row* row : {&r.xz, &r.c4, &r.c1, &r.xzd, &r.d4, &r.d1}) show(*row);
    rs.push_back(r);
  }
  // A missed goal is printed but leaves ok alone: the return value speaks of failed runs and
  // mismatches, not of speed.
  auto check = [&](const std::string& what, double measured, const char* op, double target) {
    if (spec.goals)
      goal(spec.goal_name + " " + what, measured, op, target);
    else
      std::printf("    %s: %.3g\n", what.c_str(), measured);
  };
  // Takes the ratio within each round first and the median after. Round ratios of 0.5, 0.9 and 0.6
  // give 0.6, so one disturbed round does not set the result.
  auto med = [&](auto f) {
    std::vector<double> v;
    for (const Round& r : rs) v.push_back(f(r));
    return median(v);
  };
  const std::string at = fmt_mb(data.size());
  std::printf("  ratios against xz -9 -T1 in the same round (median of %zu)\n", rounds);
  check(at + " compress CPU-s / xz -9's, 4 workers",
        med([](const Round& r) { return r.c4.run.cpu_seconds / r.xz.run.cpu_seconds; }), "<=", 2.0);
  check(at + " compress CPU-s / xz -9's, 1 worker",
        med([](const Round& r) { return r.c1.run.cpu_seconds / r.xz.run.cpu_seconds; }), "<=", 2.0);
  check(at + " compress wall / xz -9, 4 workers",
        med([](const Round& r) { return r.c4.run.seconds / r.xz.run.seconds; }), "<=", 0.6);
  std::printf("    compress wall / xz -9, 1 worker: %.2f\n",
              med([](const Round& r) { return r.c1.run.seconds / r.xz.run.seconds; }));
  check(at + " decompress wall / xz -d, 4 workers",
        med([](const Round& r) { return r.d4.run.seconds / r.xzd.run.seconds; }), "<=", 1.2);
  std::printf("    decompress wall / xz -d, 1 worker: %.2f; CPU-s / xz -d's: %.2f\n",
              med([](const Round& r) { return r.d1.run.seconds / r.xzd.run.seconds; }),
              med([](const Round& r) { return r.d1.run.cpu_seconds / std::max(r.xzd.run.cpu_seconds, 1e-3); }));
  std::printf("    size / xz -9: %.3f\n", double(rs[0].c1.size) / double(rs[0].xz.size));
  // The container's fixed bytes: header, back-end byte and SHA-256 trailer.
  check(at + " size / (xz -9 + 42 B)", double(rs[0].c1.size) / double(rs[0].xz.size + 42), "<=", 1.0);
  check(at + " compress peak RSS / xz -9's, 4 workers",
        med([](const Round& r) { return r.c4.run.rss_mib / r.xz.run.rss_mib; }), "<=", 1.5);
  std::printf("    compress peak RSS / xz -9's, 1 worker: %.2f\n",
              med([](const Round& r) { return r.c1.run.rss_mib / r.xz.run.rss_mib; }));
  // The goal allows 2x the output plus a constant: the process's fixed
  // cost, measured as the peak of decompressing a container of the same
  // codec that holds only the input's first few lines.
  TempFile tiny_in(".in", "qv5cmp"), tiny_packed(".qv5", "qv5cmp");
  {
    // Cuts after the first newline at or past offset 4096, so the sample ends on a whole line. The
    // min keeps the search start inside a shorter input, which is then used whole.
    const size_t cut = data.find('\n', std::min<size_t>(data.size(), 4096));
    tiny_in.write(data.substr(0, cut == BytesView::npos ? data.size() : cut + 1));
    tiny_in.close();
  }
  std::vector<std::string> tiny_args = {qv5, "compress"};
  tiny_args.insert(tiny_args.end(), spec.codec.begin(), spec.codec.end());
  tiny_args.push_back(tiny_in.path());
  tiny_args.push_back(tiny_packed.path());
  tiny_args.insert(tiny_args.end(), spec.extra.begin(), spec.extra.end());
  double fixed_mib = 0;
  if (run_child(tiny_args, {"QV5_ENCODE_WORKERS=1"}).ok) {
    const ChildRun t = run_child({qv5, "decompress", tiny_packed.path(), back.path()}, {"QV5_DECODE_WORKERS=4"});
    if (t.ok) fixed_mib = t.rss_mib;
  }
  if (fixed_mib <= 0) {
    std::printf("  !! the fixed-cost decompress of a small container failed\n");
    ok = false;
  }
  const double peak_mib = med([](const Round& r) { return r.d4.run.rss_mib; });
  std::printf("    decompress peak RSS %.1f MiB, of which fixed %.1f MiB (qv5 %s on a few lines); "
              "peak / 2x output: %.2f\n",
              peak_mib, fixed_mib, name.c_str(), peak_mib / std::max(2 * in_mib, 1.0));
  // With 10 MiB of input, a peak of 30 and a fixed cost of 12, this is 18 / 20 = 0.9. A peak below
  // the fixed cost counts as 0, and the divisor is at least 1 MiB so that a tiny input does not
  // inflate the ratio.
  check(at + " decompress (peak RSS - fixed) / 2x output",
        std::max(peak_mib - fixed_mib, 0.0) / std::max(2 * in_mib, 1.0), "<=", 1.0);

  if (spec.zstd_backend) {
    // Fast path figures: one pair of runs each.
    Row zc{"qv5 " + name + " --backend zstd, 1 worker", 0,
           run_child(compress_args({"--backend", "zstd"}), {"QV5_ENCODE_WORKERS=1"})};
    zc.size = size_of(packed.path());
    Row zs{"zstd -19 (beside xz -9)", 0, zstd_peer.get()};
    zs.size = size_of(zstd_file.path());
    Row zsd{"zstd -d", zs.size, run_child({"/usr/bin/zstd", "-d", "-q", "-c"}, {}, zstd_file.path(), back.path())};
    Row zd{"qv5 decompress (zstd), 1 worker", zc.size,
           run_child({qv5, "decompress", packed.path(), back.path()}, {"QV5_DECODE_WORKERS=1"})};
    check_back(name + " --backend zstd decompress");
    for (const Row* row : {&zc, &zs, &zsd, &zd}) show(*row);
    check(at + " zstd back end compress MB/s, 1 worker",
         double(data.size()) / 1e6 / zc.run.seconds, ">=", 50);
    check(at + " zstd back end decompress time / zstd -d",
         zd.run.seconds / zsd.run.seconds, "<=", 2);
  }
  return ok;
}

// The initialiser runs once, so the environment is read at the first call and later changes have
// no effect. A non-empty QV5_BENCH_SIZE wins over QV5_BENCH_1000, even when its value is rejected.
size_t bench_size() {
  static const size_t n = [] {
    const char* v = std::getenv("QV5_BENCH_SIZE");
    if (v && *v) {
      const long mb = std::strtol(v, nullptr, 10);
      if (mb == 10 || mb == 100 || mb == 200 || mb == 1000) return size_t(mb);
      std::fprintf(stderr, "QV5_BENCH_SIZE must be 10, 100, 200 or 1000 (not '%s'); measuring 10\n", v);
      return size_t(10);
    }
    const char* big = std::getenv("QV5_BENCH_1000");
    return big && std::strcmp(big, "1") == 0 ? size_t(1000) : size_t(10);
  }();
  return n;
}

// The accepted sizes are multiples of 10, so the division is exact: 10 gives quick itself and 200
// gives 20 times it.
size_t scaled(size_t quick) { return quick * (bench_size() / 10); }

std::vector<size_t> size_points(int argc, char** argv, int first) {
  std::vector<size_t> out;
  for (int i = first; i < argc; ++i)
    if (std::strcmp(argv[i], "--engine-only") != 0 && std::strcmp(argv[i], "--no-engine") != 0)
      out.push_back(std::strtoul(argv[i], nullptr, 10));
  if (!out.empty()) return out;
  for (size_t mb : {10, 100, 1000})
    if (mb <= bench_size()) out.push_back(mb);
  return out;
}

namespace {
bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return true;
  return false;
}
}  // namespace

bool engine_only(int argc, char** argv) { return has_flag(argc, argv, "--engine-only"); }
bool no_engine(int argc, char** argv) { return has_flag(argc, argv, "--no-engine"); }

}  // namespace qv5::bench
