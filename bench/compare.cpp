#include "bench/compare.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/files.hpp"

extern char** environ;

namespace qv5::bench {

namespace {

// Spawns argv with `env` as its whole environment and the given stdin and
// stdout; returns the pid or -1.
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
  posix_spawn_file_actions_addopen(&fa, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  const int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

int probe_main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[1], "--rss-probe") != 0) return -1;
  // argv: --rss-probe RESULT IN OUT program args...
  std::vector<std::string> args(argv + 5, argv + argc);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = spawn(args, environment(), argv[3], argv[4]);
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) return 1;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  FILE* f = std::fopen(argv[2], "w");
  if (!f) return 1;
  std::fprintf(f, "%d %.6f %ld\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0, secs,
               static_cast<long>(ru.ru_maxrss));
  std::fclose(f);
  return 0;
}

ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& in_path, const std::string& out_path) {
  // A child spawned from this (large) process would inherit its peak RSS
  // across exec, so a fresh copy of this program, still small, starts the
  // child and reports the child's own figures.
  TempFile result(".txt", "qv5probe");
  result.close();
  std::vector<std::string> args = {"/proc/self/exe", "--rss-probe", result.path(),
                                    in_path.empty() ? "/dev/null" : in_path,
                                    out_path.empty() ? "/dev/null" : out_path};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<std::string> envs;
  for (const std::string& e : environment())
    if (e.rfind("QV5_ENCODE_WORKERS=", 0) != 0 && e.rfind("QV5_DECODE_WORKERS=", 0) != 0) envs.push_back(e);
  envs.insert(envs.end(), env.begin(), env.end());
  ChildRun r;
  std::fflush(stdout);
  const pid_t pid = spawn(args, envs, "", "");
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  int ok = 0;
  long kib = 0;
  FILE* f = std::fopen(result.path().c_str(), "r");
  if (!f) return r;
  if (std::fscanf(f, "%d %lf %ld", &ok, &r.seconds, &kib) == 3) {
    r.ok = ok == 1;
    r.rss_mib = static_cast<double>(kib) / 1024.0;
  }
  std::fclose(f);
  return r;
}

std::string own_bin_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

namespace {

struct Row {
  std::string name;
  uint64_t size;
  ChildRun run;
};

void print_row(const Row& r, size_t input) {
  const double mbs = r.run.seconds > 0 ? double(input) / 1e6 / r.run.seconds : 0.0;
  std::printf("  %-34s %12llu %8.2fs %9.1f MB/s %8.0f MiB%s\n", r.name.c_str(),
              (unsigned long long)r.size, r.run.seconds, mbs, r.run.rss_mib,
              r.run.ok ? "" : "  FAILED");
}

uint64_t size_of(const std::string& path) { return file_size(path).value_or(0); }

}  // namespace

bool compare_engine(const CompareSpec& spec, BytesView data) {
  const std::string bin = own_bin_dir();
  const std::string qv5 = bin + "/qv5";
  TempFile in(".in", "qv5cmp"), packed(".qv5", "qv5cmp"), back(".out", "qv5cmp"),
      peer(".peer", "qv5cmp");
  in.write(data);
  in.close();
  const double in_mib = double(data.size()) / 1048576.0;
  bool ok = true;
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

  std::printf("%s, %.1f MB (%zu bytes)\n", spec.title.c_str(), double(data.size()) / 1e6, data.size());
  std::printf("  %-34s %12s %9s %14s %12s\n", "run", "bytes", "wall", "", "peak RSS");

  // The peers first.
  Row xz9{"xz -9 -T1", 0, run_child({"/usr/bin/xz", "-9", "-T1", "-c"}, {}, in.path(), peer.path())};
  xz9.size = size_of(peer.path());
  Row xzd{"xz -d", xz9.size, run_child({"/usr/bin/xz", "-d", "-c"}, {}, peer.path(), back.path())};
  Row zs{"zstd -19", 0, run_child({"/usr/bin/zstd", "-19", "-q", "-c"}, {}, in.path(), peer.path())};
  zs.size = size_of(peer.path());
  Row zsd{"zstd -d", zs.size, run_child({"/usr/bin/zstd", "-d", "-q", "-c"}, {}, peer.path(), back.path())};
  for (const Row* r : {&xz9, &xzd, &zs, &zsd}) print_row(*r, data.size());

  struct Qv5Runs {
    Row c1, c4, d1, d4;
  };
  auto qv5_runs = [&](const std::string& label, const std::vector<std::string>& more) {
    Qv5Runs q;
    q.c1 = {"qv5 " + label + " compress, 1 worker", 0,
            run_child(compress_args(more), {"QV5_ENCODE_WORKERS=1"})};
    q.c4 = {"qv5 " + label + " compress, 4 workers", 0,
            run_child(compress_args(more), {"QV5_ENCODE_WORKERS=4"})};
    q.c1.size = q.c4.size = size_of(packed.path());
    q.d1 = {"qv5 decompress, 1 worker", q.c1.size,
            run_child({qv5, "decompress", packed.path(), back.path()}, {"QV5_DECODE_WORKERS=1"})};
    check_back(label + " decompress");
    q.d4 = {"qv5 decompress, 4 workers", q.c1.size,
            run_child({qv5, "decompress", packed.path(), back.path()}, {"QV5_DECODE_WORKERS=4"})};
    check_back(label + " decompress");
    for (const Row* r : {&q.c1, &q.c4, &q.d1, &q.d4}) {
      print_row(*r, data.size());
      ok = ok && r->run.ok;
    }
    return q;
  };
  std::string name;
  for (const auto& c : spec.codec) name += (name.empty() ? "" : " ") + c;
  Qv5Runs x = qv5_runs(name, {});

  // The allowances: xz -9's own encoder state plus 2x the input; 2x the output.
  const double xz_state = double(lzma_easy_encoder_memusage(9)) / 1048576.0;
  const double c_allow = xz_state + 2 * in_mib, d_allow = std::max(2 * in_mib, 1.0);
  std::printf("  ratios (goal in brackets)\n");
  std::printf("    compress / xz -9 -T1:  4 workers %.2f [<= 0.5]   1 worker %.2f [<= 1.0]\n",
              x.c4.run.seconds / xz9.run.seconds, x.c1.run.seconds / xz9.run.seconds);
  std::printf("    decompress / xz -d:    %.2f (1 worker) %.2f (4 workers) [<= 1.5]\n",
              x.d1.run.seconds / xzd.run.seconds, x.d4.run.seconds / xzd.run.seconds);
  std::printf("    size / xz -9:          %.3f\n", double(x.c1.size) / double(xz9.size));
  std::printf("    compress RSS / (xz -9 state %.0f MiB + 2x input): %.2f (4 workers) [<= 1]\n",
              xz_state, x.c4.run.rss_mib / c_allow);
  std::printf("    decompress RSS / 2x output: %.2f (4 workers) [<= 1]\n", x.d4.run.rss_mib / d_allow);

  if (spec.zstd_backend) {
    Qv5Runs z = qv5_runs(name + " --backend zstd", {"--backend", "zstd"});
    std::printf("    zstd back end: compress %.1f MB/s on 1 worker [>= 50]; decompress / zstd -d %.2f [<= 2]\n",
                double(data.size()) / 1e6 / z.c1.run.seconds, z.d1.run.seconds / zsd.run.seconds);
  }
  return ok;
}

std::vector<size_t> size_points(int argc, char** argv, int first) {
  std::vector<size_t> out;
  for (int i = first; i < argc; ++i)
    if (std::strcmp(argv[i], "--engine-only") != 0) out.push_back(std::strtoul(argv[i], nullptr, 10));
  if (!out.empty()) return out;
  out = {10, 100};
  const char* big = std::getenv("QV5_BENCH_1000");
  if (big && std::strcmp(big, "1") == 0) out.push_back(1000);
  return out;
}

bool engine_only(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--engine-only") == 0) return true;
  return false;
}

}  // namespace qv5::bench
