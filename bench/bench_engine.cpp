// The engine end to end through the built `qv5` program, each run in a child
// process of its own:
//   - `qv5 compress auto` on a generated CSV against a direct compress with
//     the codec auto chose: the bake-off should cost no more than one full
//     encode on top (ratio <= 2);
//   - each codec and `auto` on an HDFS log CSV, an sshd log, NDJSON events
//     and a mixed sshd/HDFS/Linux log beside xz -9 and xz -d;
//   - random bytes through `qv5 compress ssh` (the raw fallback wins), next
//     to xz and zstd on the same bytes;
//   - first, the compresses users wait on (sshd, a mixed log, an OSM extract,
//     an Apache access log that ends raw) with their CPU, wall and size goals
//     against xz -9 -T1 (see user_row).
//
//   bench_engine [MB ...]     (default 10; 100 and 1000 too with QV5_BENCH_SIZE;
//                              random bytes at the first point only; the quick
//                              run leaves out the HDFS and sshd comparisons,
//                              which their codecs' benches make, and auto on
//                              the events)
//   bench_engine --user-only  only the compresses users wait on
//   bench_engine --emit FILE BYTES [mixed|hdfs-log|sshd|sshd-internet|sshd-lab|events]
//                             writes one input (default: the auto-cost CSV)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "bench/shapes.hpp"
#include "core/files.hpp"

namespace {

using qv5::Bytes;

// Server-side HDFS-like table: timestamps, levels, components, block ids,
// sizes, hosts.
Bytes hdfs_csv(size_t bytes) {
  static const char* levels[] = {"INFO", "INFO", "INFO", "WARN", "ERROR"};
  static const char* comps[] = {"dfs.DataNode$PacketResponder", "dfs.FSNamesystem",
                                "dfs.DataNode$DataXceiver", "dfs.DataBlockScanner"};
  static const char* events[] = {"Received block", "PacketResponder terminating",
                                 "allocateBlock", "Verification succeeded", "Served block"};
  std::mt19937_64 rng(3);
  Bytes out = "date,time,pid,level,component,event,block,size,src\n";
  out.reserve(bytes + 256);
  char line[320];
  uint64_t t = 0;
  while (out.size() < bytes) {
    t += rng() % 4;
    const int n = std::snprintf(
        line, sizeof line, "081109,%06llu,%llu,%s,%s,%s,blk_%lld,%llu,10.251.%llu.%llu:50010\n",
        (unsigned long long)(203615 + t % 760000), (unsigned long long)(140 + rng() % 3000),
        levels[rng() % 5], comps[rng() % 4], events[rng() % 5],
        (long long)(rng() % 2 ? 1 : -1) * (long long)(rng() % 9000000000000000000ull),
        (unsigned long long)(rng() % 2 ? 67108864 : rng() % 67108864),
        (unsigned long long)(rng() % 256), (unsigned long long)(rng() % 256));
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

// A host's log where three sources write into one file, in runs of a few
// lines each as an aggregator interleaves them: sshd records, HDFS DataNode
// records as the daemon writes them (date, time, pid, level, component:
// message), and Linux kernel and systemd records.
Bytes mixed_log(size_t bytes) {
  const Bytes ssh = qv5::bench::sshd_log(bytes / 2 + 4096);
  static const char* hdfs_msgs[] = {
      "dfs.DataNode$PacketResponder: PacketResponder %llu for block blk_%lld terminating",
      "dfs.DataNode$DataXceiver: Receiving block blk_%lld src: /10.251.%llu.%llu:%llu dest: /10.251.%llu.%llu:50010",
      "dfs.FSNamesystem: BLOCK* NameSystem.addStoredBlock: blockMap updated: 10.250.%llu.%llu:50010 is added to "
      "blk_%lld size %llu",
      "dfs.DataNode$PacketResponder: Received block blk_%lld of size %llu from /10.250.%llu.%llu",
      "dfs.DataBlockScanner: Verification succeeded for blk_%lld"};
  static const char* units[] = {"cron.service", "systemd-logind.service", "apt-daily.service", "ssh.service"};
  std::mt19937_64 rng(11);
  Bytes out;
  out.reserve(bytes + 512);
  size_t ssh_at = 0;
  uint64_t t = 0, pid = 1200;
  char line[400];
  while (out.size() < bytes) {
    const uint64_t run = 1 + rng() % 12;
    const uint64_t src = rng() % 10;
    for (uint64_t k = 0; k < run && out.size() < bytes; ++k) {
      t += rng() % 3;
      if (src < 5 && ssh_at < ssh.size()) {
        const size_t end = ssh.find('\n', ssh_at);
        const size_t stop = end == Bytes::npos ? ssh.size() : end + 1;
        out.append(ssh, ssh_at, stop - ssh_at);
        ssh_at = stop;
        continue;
      }
      int n;
      if (src < 8) {
        const long long blk = (long long)(rng() % 2 ? 1 : -1) * (long long)(rng() % 9000000000000000000ull);
        const unsigned long long a = rng() % 256, b = rng() % 256, port = 30000 + rng() % 30000,
                                 size = rng() % 2 ? 67108864 : rng() % 67108864;
        char msg[300];
        switch (rng() % 5) {
          case 0: std::snprintf(msg, sizeof msg, hdfs_msgs[0], (unsigned long long)(rng() % 3), blk); break;
          case 1: std::snprintf(msg, sizeof msg, hdfs_msgs[1], blk, a, b, port, b, a); break;
          case 2: std::snprintf(msg, sizeof msg, hdfs_msgs[2], a, b, blk, size); break;
          case 3: std::snprintf(msg, sizeof msg, hdfs_msgs[3], blk, size, a, b); break;
          default: std::snprintf(msg, sizeof msg, hdfs_msgs[4], blk);
        }
        n = std::snprintf(line, sizeof line, "081109 %06llu %llu INFO %s\n",
                          (unsigned long long)(203615 + t % 760000), (unsigned long long)(140 + rng() % 3000), msg);
      } else if (src == 8) {
        n = std::snprintf(line, sizeof line,
                          "Nov  9 %02llu:%02llu:%02llu combo kernel: [%llu.%06llu] audit: type=1400 "
                          "apparmor=\"DENIED\" operation=\"open\" profile=\"snap.%s\" pid=%llu comm=\"%s\"\n",
                          (unsigned long long)(t / 3600 % 24), (unsigned long long)(t / 60 % 60),
                          (unsigned long long)(t % 60), (unsigned long long)t, (unsigned long long)(rng() % 1000000),
                          rng() % 2 ? "firefox" : "lxd", (unsigned long long)(pid + rng() % 50),
                          rng() % 2 ? "firefox" : "lxc");
      } else {
        if (rng() % 4 == 0) ++pid;
        n = std::snprintf(line, sizeof line, "Nov  9 %02llu:%02llu:%02llu combo systemd[1]: %s %s\n",
                          (unsigned long long)(t / 3600 % 24), (unsigned long long)(t / 60 % 60),
                          (unsigned long long)(t % 60), rng() % 2 ? "Started" : "Finished", units[rng() % 4]);
      }
      out.append(line, static_cast<size_t>(std::max(n, 0)));
    }
  }
  return out;
}

// The codec named on auto's "selected codec: " line.
std::string reported_domain(const std::string& report) {
  const std::string key = "selected codec: ";
  const size_t a = report.find(key);
  if (a == std::string::npos) return "";
  const size_t b = report.find_first_of(" \n", a + key.size());
  return report.substr(a + key.size(), b - a - key.size());
}

bool auto_cost(const Bytes& data) {
  using namespace qv5;
  const std::string qv5 = bench::own_bin_dir() + "/qv5";
  TempFile in(".csv", "qv5auto"), out(".qv5", "qv5auto"), report(".txt", "qv5auto");
  in.write(data);
  in.close();
  const auto a = bench::run_child({qv5, "compress", "auto", in.path(), out.path()}, {}, "", report.path());
  const std::string domain = reported_domain(read_file(report.path()));
  const uint64_t auto_size = file_size(out.path()).value_or(0);
  const auto d = bench::run_child({qv5, "compress", domain, in.path(), out.path()}, {});
  const uint64_t direct_size = file_size(out.path()).value_or(0);
  std::printf("auto on a generated HDFS-like CSV, %.1f MB: chose %s\n", double(data.size()) / 1e6,
              domain.c_str());
  std::printf("  qv5 compress auto        %12llu %8.2fs %8.2fs CPU %8.0f MiB\n", (unsigned long long)auto_size,
              a.seconds, a.cpu_seconds, a.rss_mib);
  std::printf("  qv5 compress %-11s %12llu %8.2fs %8.2fs CPU %8.0f MiB\n", domain.c_str(),
              (unsigned long long)direct_size, d.seconds, d.cpu_seconds, d.rss_mib);
  if (auto_size != direct_size) std::printf("  !! auto and the direct compress wrote different sizes\n");
  bench::goal("auto / direct compress CPU-s, " + std::to_string(data.size() >> 20) + " MB", a.cpu_seconds / d.cpu_seconds, "<=", 2.0);
  return a.ok && d.ok && auto_size == direct_size;
}

// The compresses users wait on, each beside `xz -9 -T1` on the same input
// in the same round (several alternating rounds, QV5_BENCH_ROUNDS, default
// 3), with four encode workers: CPU-seconds and wall time against xz's, and
// the size against the one measured before the candidate policy (at most 1%
// more) and, where given, against xz -9's.
struct UserRow {
  const char* title;
  const char* codec;
  Bytes data;
  double cpu_goal, wall_goal;
  uint64_t size_before;      // bytes the same input took before
  double below_xz = 0;       // the size at most this share of xz -9's (0: no goal)
};

bool user_row(const UserRow& row) {
  using namespace qv5;
  const std::string qv5 = bench::own_bin_dir() + "/qv5";
  TempFile in(".in", "qv5user"), out(".qv5", "qv5user"), peer(".xz", "qv5user");
  in.write(row.data);
  in.close();
  const char* v = std::getenv("QV5_BENCH_ROUNDS");
  const size_t rounds = v && *v ? std::max<long>(1, std::strtol(v, nullptr, 10)) : 3;
  std::vector<double> cpu, wall;
  uint64_t size = 0, xz_size = 0;
  bool ok = true;
  std::printf("%s, %.1f MB, qv5 compress %s, 4 workers beside xz -9 -T1, %zu rounds\n", row.title,
              double(row.data.size()) / 1e6, row.codec, rounds);
  for (size_t r = 0; r < rounds; ++r) {
    const auto x = bench::run_child({"/usr/bin/xz", "-9", "-T1", "-c"}, {}, in.path(), peer.path());
    const auto q = bench::run_child({qv5, "compress", row.codec, in.path(), out.path()}, {"QV5_ENCODE_WORKERS=4"});
    ok = ok && x.ok && q.ok;
    xz_size = file_size(peer.path()).value_or(0);
    size = file_size(out.path()).value_or(0);
    std::printf("  round %zu: xz %6.2fs CPU %6.2fs wall  qv5 %6.2fs CPU %6.2fs wall  %llu B (xz %llu B)\n", r + 1,
                x.cpu_seconds, x.seconds, q.cpu_seconds, q.seconds, (unsigned long long)size,
                (unsigned long long)xz_size);
    if (x.cpu_seconds > 0 && x.seconds > 0) {
      cpu.push_back(q.cpu_seconds / x.cpu_seconds);
      wall.push_back(q.seconds / x.seconds);
    }
  }
  const std::string name = std::string(row.title) + " " + row.codec;
  bench::goal(name + ": compress CPU-s / xz -9 -T1's, 4 workers", bench::median(cpu), "<=", row.cpu_goal);
  bench::goal(name + ": compress wall / xz -9 -T1's, 4 workers", bench::median(wall), "<=", row.wall_goal);
  bench::goal(name + ": size / " + std::to_string(row.size_before) + " B before", double(size) / double(row.size_before),
              "<=", 1.01);
  if (row.below_xz > 0)
    bench::goal(name + ": size / xz -9's", double(size) / double(std::max<uint64_t>(xz_size, 1)), "<=", row.below_xz);
  return ok;
}

// The engine comparisons on an HDFS log CSV and sshd logs at `mb` MB.
bool hdfs_and_sshd_rows(size_t mb) {
  using qv5::bench::CompareSpec;
  bool ok = true;
  const Bytes logs = qv5::bench::hdfs_log_csv(mb << 20);
  for (const CompareSpec& spec : {
           CompareSpec{"engine: HDFS log CSV", {"qcolumnar"}, {"--keep-queryable"}, false, "hdfs qcolumnar --keep-queryable"},
           CompareSpec{"engine: HDFS log CSV", {"qcolumnar"}, {}, false, "hdfs qcolumnar"},
           CompareSpec{"engine: HDFS log CSV", {"columnar"}, {}, false, "hdfs columnar"},
           CompareSpec{"engine: HDFS log CSV", {"auto"}, {}, false, "hdfs auto"}})
    ok = qv5::bench::compare_engine(spec, logs) && ok;
  const Bytes ssh = qv5::bench::sshd_log(mb << 20);
  for (const CompareSpec& spec : {CompareSpec{"engine: sshd log", {"ssh"}, {}, false, "sshd ssh"},
                                  CompareSpec{"engine: sshd log", {"auto"}, {}, false, "sshd auto"}})
    ok = qv5::bench::compare_engine(spec, ssh) && ok;
  // Real-looking sshd text, whose message stream takes the extreme xz
  // setting.
  ok = qv5::bench::compare_engine({"engine: sshd log of a host on the internet", {"ssh"}, {}, false, "sshd-internet ssh"},
                                  qv5::bench::sshd_internet_log(mb << 20)) && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = qv5::bench::emit_main(argc, argv, [](size_t n, const std::string& shape) {
        if (shape == "mixed") return mixed_log(n);
        if (shape == "hdfs-log") return qv5::bench::hdfs_log_csv(n);
        if (shape == "sshd") return qv5::bench::sshd_log(n);
        if (shape == "events") return qv5::bench::event_ndjson(n);
        if (shape == "sshd-internet") return qv5::bench::sshd_internet_log(n);
        if (shape == "sshd-lab") return qv5::bench::openssh_lab_log(n);
        if (shape == "apache") return qv5::bench::apache_access_log(n);
        if (shape == "osm") return qv5::bench::osm_extract(n);
        return hdfs_csv(n);
      }); rc >= 0) return rc;
  using qv5::bench::CompareSpec;
  const std::vector<size_t> points = qv5::bench::size_points(argc, argv, 1);
  bool ok = true;
  try {
    // The inputs users feel the compress of, at their own lengths.
    for (const UserRow& row : {
             UserRow{"user: sshd log of a host on the internet", "ssh", qv5::bench::sshd_internet_log(10 << 20), 2.0, 1.2,
                     419'184},
             UserRow{"user: mixed sshd/HDFS/Linux log", "log", mixed_log(10 << 20), 2.0, 1.2, 1'144'252},
             UserRow{"user: OSM extract", "osm", qv5::bench::osm_extract(13 << 20), 2.0, 1.2, 763'478},
             UserRow{"user: Apache access log", "auto", qv5::bench::apache_access_log(2'400'000), 3.0, 1.5, 129'118, 0.9},
             UserRow{"user: Apache access log", "log", qv5::bench::apache_access_log(2'400'000), 3.0, 1.5, 129'118, 0.9}})
      ok = user_row(row) && ok;
    if (argc > 1 && std::string(argv[1]) == "--user-only") {
      qv5::bench::print_goal_table();
      return ok ? 0 : 1;
    }
    // The quick run compares each codec once: columnar, qcolumnar and ssh
    // at 10 MB are the engine comparisons of their own benches, which run
    // alone too, so the HDFS and sshd rows here wait for QV5_BENCH_SIZE (or
    // sizes asked for by name).
    const bool quick = argc <= 1 && qv5::bench::bench_size() < 100;
    for (size_t mb : points) {
      const Bytes csv = hdfs_csv(mb << 20);
      ok = auto_cost(csv) && ok;
      if (!quick) ok = hdfs_and_sshd_rows(mb) && ok;
      const Bytes events = qv5::bench::event_ndjson(mb << 20);
      for (const CompareSpec& spec : {
               CompareSpec{"engine: NDJSON events", {"json"}, {}, false, "ndjson json"},
               CompareSpec{"engine: NDJSON events", {"qjson"}, {"--keep-queryable"}, false, "ndjson qjson --keep-queryable"},
               CompareSpec{"engine: NDJSON events", {"auto"}, {}, false, "ndjson auto"}})
        if (!quick || spec.codec.front() != "auto") ok = qv5::bench::compare_engine(spec, events) && ok;
      const Bytes mixed = mixed_log(mb << 20);
      // `log` on the mixed log is a user row in the quick run.
      for (const CompareSpec& spec : {CompareSpec{"engine: mixed sshd/HDFS/Linux log", {"log"}, {}, false, "mixed log"},
                                      CompareSpec{"engine: mixed sshd/HDFS/Linux log", {"auto"}, {}, false, "mixed auto"}})
        if (!quick || spec.codec.front() != "log") ok = qv5::bench::compare_engine(spec, mixed) && ok;
    }
    // No goal reads it (bench_policy's random row has them): the quick run
    // leaves it out.
    if (!quick)
      ok = qv5::bench::compare_engine({"engine: random bytes (raw fallback)", {"ssh"}, {}, false, "raw fallback", false},
                                      qv5::bench::random_bytes(points.front() << 20)) && ok;
  } catch (const qv5::Error& e) {
    std::fprintf(stderr, "error: %s\n", e.describe().c_str());
    return 1;
  }
  qv5::bench::print_goal_table();
  return ok ? 0 : 1;
}
