// Start-up: the built `qv5` on a small input next to xz on the same bytes,
// where the run is all start-up (loading the program's libraries) and almost
// no work. Each round runs every pair once, alternating, each run its own
// child under the RSS probe; a ratio is the median of the rounds' ratios, so
// a change in the machine's load moves both sides. Prints wall and
// CPU-seconds per run, the shared objects each qv5 run maps (from the
// loader's own report), and the goal lines:
//   qv5 decompress of a 1 KB container / xz -d of the same     <= 4
//   qv5 compress of a 1 KB file        / xz -9 -T1 of the same <= 4
//   qv5 --help                         / xz --help             <= 4
//
//   bench_startup [ROUNDS]     (default 41: a round costs well under a
//                               second, so the engine benches' round
//                               count does not apply)
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench/compare.hpp"
#include "bench/shapes.hpp"
#include "core/files.hpp"

using namespace qv5;
using namespace qv5::bench;

namespace {

struct Pair {
  std::string what;
  std::vector<std::string> qv5;
  std::vector<std::string> peer;
  std::string peer_name;
  std::string qv5_out;   // removed before each run ("" = none)
  std::string peer_in;   // the peer's stdin ("" = /dev/null)
  std::string peer_out;  // the peer's stdout file, removed before each run
  std::vector<double> wall_ratio, qv5_wall, peer_wall, qv5_cpu, peer_cpu;
};

// The shared objects a run of `argv` loads, by the loader's report
// (LD_DEBUG=files): every object it maps from a file, those opened later
// with dlopen included, plus the loader itself.
size_t objects_loaded(const std::vector<std::string>& argv, const std::string& dir) {
  const std::string prefix = dir + "/ld";
  ChildRun r = run_child(argv, {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + prefix});
  if (!r.ok) return 0;
  std::set<std::string> files;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("ld.", 0) != 0) continue;
    std::ifstream in(dir + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
      const size_t at = line.find("file=");
      if (at == std::string::npos || line.find("generating link map") == std::string::npos) continue;
      files.insert(line.substr(at + 5, line.find(' ', at) - at - 5));
    }
    ::unlink((dir + "/" + name).c_str());
  }
  ::closedir(d);
  return files.size() + 1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rounds = 41;
  if (argc > 1) rounds = std::strtoul(argv[1], nullptr, 10);
  if (rounds < 1) rounds = 1;
  const std::string qv5 = own_bin_dir() + "/qv5";
  TempDirectory tmp("qv5startup");
  const std::string dir = tmp.path();
  const std::string input = dir + "/events.log", packed = dir + "/events.qv5", back = dir + "/events.back",
                    peer = dir + "/events.xz", peer_back = dir + "/events.xzback", packed2 = dir + "/again.qv5",
                    peer2 = dir + "/again.xz";

  // An sshd log cut to whole lines: a 1 KB file; the same file makes the
  // container decompressed below (the raw form wins at this size, as it
  // does for a user's small file).
  Bytes log = sshd_log(4096);
  log.resize(log.rfind('\n', 1024) + 1);
  write_file(input, log);
  ChildRun made = run_child({qv5, "compress", "auto", input, packed}, {});
  ChildRun made_peer = run_child({"/usr/bin/xz", "-9", "-T1", "-c"}, {}, input, peer);
  if (!made.ok || !made_peer.ok) {
    std::printf("startup: cannot make the inputs (qv5 compress %s, xz %s)\n", made.ok ? "ok" : "FAILED",
                made_peer.ok ? "ok" : "FAILED");
    return 1;
  }
  std::printf("start-up: %zu B sshd log; qv5 container %llu B, xz -9 %llu B; %zu alternating rounds\n",
              log.size(), (unsigned long long)file_size(packed).value_or(0),
              (unsigned long long)file_size(peer).value_or(0), rounds);

  std::vector<Pair> pairs = {
      {"1 KB decompress", {qv5, "decompress", packed, back}, {"/usr/bin/xz", "-d", "-c"}, "xz -d", back,
       peer, peer_back, {}, {}, {}, {}, {}},
      {"1 KB compress", {qv5, "compress", "auto", input, packed2}, {"/usr/bin/xz", "-9", "-T1", "-c"}, "xz -9 -T1",
       packed2, input, peer2, {}, {}, {}, {}, {}},
      {"--help", {qv5, "--help"}, {"/usr/bin/xz", "--help"}, "xz --help", "", "", "", {}, {}, {}, {}, {}},
  };
  bool ok = true;
  for (size_t i = 0; i < rounds; ++i)
    for (Pair& p : pairs) {
      if (!p.peer_out.empty()) ::unlink(p.peer_out.c_str());
      const ChildRun x = run_child(p.peer, {}, p.peer_in, p.peer_out);
      if (!p.qv5_out.empty()) ::unlink(p.qv5_out.c_str());
      const ChildRun q = run_child(p.qv5, {});
      if (!x.ok || !q.ok || x.seconds <= 0 || x.cpu_seconds < 0) {
        ok = false;
        continue;
      }
      p.qv5_wall.push_back(q.seconds);
      p.peer_wall.push_back(x.seconds);
      p.qv5_cpu.push_back(q.cpu_seconds);
      p.peer_cpu.push_back(x.cpu_seconds);
      p.wall_ratio.push_back(q.seconds / x.seconds);
    }
  if (read_file(back) != log) {
    std::printf("  !! qv5 decompress did not give the input back\n");
    ok = false;
  }

  std::printf("  %-18s %-12s %12s %12s %12s %12s\n", "run", "peer", "qv5 wall", "peer wall", "qv5 CPU",
              "peer CPU");
  for (const Pair& p : pairs)
    std::printf("  %-18s %-12s %10.2fms %10.2fms %10.2fms %10.2fms\n", p.what.c_str(), p.peer_name.c_str(),
                1e3 * median(p.qv5_wall), 1e3 * median(p.peer_wall), 1e3 * median(p.qv5_cpu),
                1e3 * median(p.peer_cpu));
  std::printf("  shared objects loaded: qv5 decompress %zu, qv5 compress auto %zu, qv5 --help %zu, xz -d %zu\n",
              objects_loaded(pairs[0].qv5, dir), objects_loaded(pairs[1].qv5, dir), objects_loaded(pairs[2].qv5, dir),
              objects_loaded({"/usr/bin/xz", "-d", "-c", "-k", "-f", peer}, dir));
  for (const Pair& p : pairs) {
    // CPU time is counted in coarse steps for runs this short: the ratio of
    // the medians, not a median of ratios.
    const double cpu_peer = median(p.peer_cpu);
    if (cpu_peer > 0) std::printf("    %s CPU-s / %s's: %.2f\n", p.what.c_str(), p.peer_name.c_str(), median(p.qv5_cpu) / cpu_peer);
    goal(p.what + " wall / " + p.peer_name, median(p.wall_ratio), "<=", 4);
  }
  print_goal_table();
  return ok ? 0 : 1;
}
