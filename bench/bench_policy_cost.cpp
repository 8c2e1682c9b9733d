// What the choice between the structured and the raw container costs in
// CPU where it buys no byte, paired with another build in the same round:
// a 10 MB mixed log (OpenSSH, Linux syslog and HDFS records interleaved)
// through `log`, a 10 MB sshd log through `ssh`, a 3.1 MB OSM extract (a
// city's size) through `osm`, a 2.2 MB GeoJSON coastline through `auto`,
// an OSM extract's records written again and again to 10 MB through `osm`,
// 10 MB of event NDJSON through `auto`, and renumbered lab sshd records
// (drawn at random, 0-49 added to every number of four or more digits)
// through `ssh` at 10 MB and, with
// QV5_BENCH_SIZE at 100 or more, at 50 MB (two draws), beside a 30 MB log
// whose vocabulary keeps growing (a new template of new words every 400
// lines, and one every 2,000) through `log`, the mixed log at 20, 30
// and 50 MB and renumbered lab sshd records at 20 and 30 MiB, and a log of
// sshd records then HDFS records through `ssh` at 10 and 40 MB and through
// `ssh --stream` at 10 MB, shuffled HDFS CSV records through `columnar` at 48
// MB, where the structured side runs second (with QV5_BENCH_SIZE at 200 or
// more, the mixed log and the log with a new template every 2,000 lines at
// 100 and 200 MB too). Each input runs `xz -9 -T1`,
// this build's qv5 and, with QV5_BENCH_BEFORE set to the bin directory of
// another build, that build's qv5, alternately, for QV5_BENCH_ROUNDS rounds
// (default 2 where paired, else 1), 4 encode workers each, and with
// QV5_BENCH_ALSO set to a third build's bin directory, that build's qv5
// once a round beside them; CPU-seconds (the children's user and
// system time) are the measure, wall time is shown beside them. Ratios are
// medians of the rounds'.
//
// Goals: the mixed log at most 1.3x xz -9's CPU at every size; where the
// bytes are the before build's, CPU within 10% of its, and for sshd and
// the OSM extract no more than its; every file at most 0.5% past the
// before build's; the GeoJSON and the two-part log no larger than before; the renumbered
// records at 50 MB (both draws) no larger than xz -9's, and, where that file is no
// shorter than the before build's, their CPU ratio to xz grown from 10 to
// 50 MB no more than the before build's grew; the mixed log's
// CPU at 200 MB at most 2.2 times its CPU at 100 MB; the growing
// vocabulary at 100 and 200 MB at most 1.3x xz -9's CPU, and at 200 MB
// at most 2.2 times its CPU at 100 MB.
//
//   bench_policy_cost [--only SUBSTRING]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "core/files.hpp"

namespace {

using namespace qv5;

struct Row {
  std::string name;
  std::vector<std::string> emit;  // the generator and its arguments after the path
  const char* codec;
  // Goal: CPU / before's at most this where the bytes are the same.
  double before_cpu;
  double xz_cpu = 0;  // goal: CPU / xz -9's at most this (0: none)
  bool size_to_before = false;   // goal: size at most before's
  bool size_to_xz = false;       // goal: size at most xz -9's
};

struct Measured {
  uint64_t size = 0, before_size = 0, xz_size = 0, also_size = 0;
  std::vector<double> cpu, before_cpu, xz_cpu, wall, before_wall, xz_wall, also_cpu, also_wall;
  bool ok = true;
};

// A third build shown beside the two (QV5_BENCH_ALSO: its bin directory),
// an older one whose bytes and CPU the goals were first set against; no
// goal is held to it.
const char* also_build() {
  const char* also = std::getenv("QV5_BENCH_ALSO");
  return also && *also ? also : nullptr;
}

// Two rounds where paired with another build, else one (the quick run).
int rounds() {
  const char* before = std::getenv("QV5_BENCH_BEFORE");
  const int fallback = before && *before ? 2 : 1;
  const char* r = std::getenv("QV5_BENCH_ROUNDS");
  const int n = r ? std::atoi(r) : fallback;
  return n > 0 ? n : fallback;
}

bench::ChildRun compress(const std::string& bin, const std::string& codec, const std::string& in,
                         const std::string& out, uint64_t& size) {
  // The other build's output from the round before is no output of this run.
  std::remove(out.c_str());
  // The codec and any options after it ("ssh --stream").
  std::vector<std::string> args = {bin + "/qv5", "compress"};
  for (size_t at = 0; at < codec.size();) {
    const size_t end = std::min(codec.find(' ', at), codec.size());
    if (end > at) args.push_back(codec.substr(at, end - at));
    at = end + 1;
  }
  args.push_back(in);
  args.push_back(out);
  const bench::ChildRun r = bench::run_child(args, {"QV5_ENCODE_WORKERS=4"});
  size = r.ok ? file_size(out).value_or(0) : 0;
  return r;
}

Measured measure(const Row& row, const std::string& in) {
  Measured m;
  const char* before = std::getenv("QV5_BENCH_BEFORE");
  const bool paired = before && *before;
  TempFile packed(".qv5", "qv5cost"), peer(".xz", "qv5cost");
  for (int round = 0; round < rounds(); ++round) {
    const bench::ChildRun xz = bench::run_child({"/usr/bin/xz", "-9", "-T1", "-c"}, {}, in, peer.path());
    m.xz_size = file_size(peer.path()).value_or(0);
    m.xz_cpu.push_back(xz.cpu_seconds);
    m.xz_wall.push_back(xz.seconds);
    // The two builds alternate, each round starting with the other one, so
    // that a change in the machine's load falls on both.
    for (int k = 0; k < 2; ++k) {
      const bool now = (k + round) % 2 == 0;
      if (!now && !paired) continue;
      uint64_t size = 0;
      const bench::ChildRun r = compress(now ? bench::own_bin_dir() : std::string(before), row.codec, in, packed.path(), size);
      m.ok = m.ok && r.ok && xz.ok;
      (now ? m.size : m.before_size) = size;
      (now ? m.cpu : m.before_cpu).push_back(r.cpu_seconds);
      (now ? m.wall : m.before_wall).push_back(r.seconds);
    }
    if (const char* also = also_build()) {
      uint64_t size = 0;
      const bench::ChildRun r = compress(also, row.codec, in, packed.path(), size);
      m.ok = m.ok && r.ok;
      m.also_size = size;
      m.also_cpu.push_back(r.cpu_seconds);
      m.also_wall.push_back(r.seconds);
    }
  }
  return m;
}

void print(const char* who, uint64_t size, const std::vector<double>& cpu, const std::vector<double>& wall,
           const Measured& m) {
  std::printf("    %-10s %12llu B %7.3fx xz  %7.2fs CPU %6.2fx xz  %6.2fs wall %6.2fx xz\n", who,
              (unsigned long long)size, double(size) / double(std::max<uint64_t>(m.xz_size, 1)), bench::median(cpu),
              bench::median(cpu) / std::max(bench::median(m.xz_cpu), 1e-3), bench::median(wall),
              bench::median(wall) / std::max(bench::median(m.xz_wall), 1e-3));
}

// The median over the rounds of a/b.
double ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / std::max(b[i], 1e-3));
  return bench::median(r);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  const std::string bin = bench::own_bin_dir();
  const bool large = bench::bench_size() >= 100;
  std::vector<Row> rows = {
      {"mixed log 10 MB, log", {bin + "/bench_engine", "--emit", "", "10000000", "mixed"}, "log", 1.10, 1.3},
      {"sshd 10 MB, ssh", {bin + "/bench_engine", "--emit", "", "10000000", "sshd"}, "ssh", 1.0},
      {"OSM extract 3.1 MB, osm", {bin + "/bench_osm", "--emit", "", "3100000"}, "osm", 1.0},
      {"GeoJSON coastline 2.2 MB, auto", {bin + "/bench_jsondoc", "--emit", "", "2252800", "geojson"}, "auto", 1.10,
       0, true},
      {"renumbered lab sshd 10 MB, ssh", {bin + "/bench_policy", "--emit", "", "10000000", "sshd-lab:N"}, "ssh", 1.10},
      // Records that repeat within the sample (the extract written again
      // and again) and a structured side whose sample's stretches swing:
      // both have the raw side far behind.
      {"OSM extract repeated whole 10 MB, osm", {bin + "/bench_policy", "--emit", "", "10000000", "osm:R"}, "osm",
       1.10},
      {"event NDJSON 10 MB, auto", {bin + "/bench_engine", "--emit", "", "10000000", "events"}, "auto", 1.10},
      // A sample from the head and the middle sees little of the tail: the
      // side written can come out far past its estimate, and the side left
      // out on it is then encoded after all.
      {"two-part log (sshd, then HDFS) 10 MB, ssh", {bin + "/bench_policy", "--emit", "", "10000000", "two-part"},
       "ssh", 1.10, 0, true},
      // The same through --stream: one frame of it, judged by the same rule
      // (written raw, 1,214,293 B, by a2bbc95, whose frames never encoded
      // a side left out).
      {"two-part log (sshd, then HDFS) 10 MB, ssh --stream",
       {bin + "/bench_policy", "--emit", "", "10000000", "two-part"}, "ssh --stream", 1.10, 0, true},
  };
  if (large) {
    rows.push_back({"renumbered lab sshd 50 MB, ssh", {bin + "/bench_policy", "--emit", "", "50000000", "sshd-lab:N"},
                    "ssh", 1.10, 0, false, true});
    // Another draw of the same records, where the raw side's sample put
    // it 19.5% behind and it came out 4.4% ahead.
    rows.push_back({"renumbered lab sshd 50 MB, another draw, ssh",
                    {bin + "/bench_policy", "--emit", "", "50000000", "sshd-lab:N85"}, "ssh", 1.10, 0, false, true});
    // A new template of new words every 400 lines: the raw side gains at
    // its sample's head, never further on.
    rows.push_back({"growing-vocabulary log 30 MB, log", {bin + "/bench_policy", "--emit", "", "30000000", "growing"},
                    "log", 1.10});
    // A new template every 2,000 lines: the raw side, encoded second,
    // ran through 25 of 30 MB before its output passed the structured one.
    rows.push_back({"growing-vocabulary log (every 2,000 lines) 30 MB, log",
                    {bin + "/bench_policy", "--emit", "", "30000000", "growing:2000"}, "log", 1.10});
    rows.push_back({"two-part log (sshd, then HDFS) 40 MB, ssh",
                    {bin + "/bench_policy", "--emit", "", "40000000", "two-part"}, "ssh", 1.10, 0, true});
    rows.push_back({"renumbered lab sshd 20 MiB, ssh", {bin + "/bench_policy", "--emit", "", "20971520", "sshd-lab:N"},
                    "ssh", 1.10});
    rows.push_back({"renumbered lab sshd 30 MiB, ssh", {bin + "/bench_policy", "--emit", "", "31457280", "sshd-lab:N"},
                    "ssh", 1.10});
    // The raw side projected shorter goes first, and the structured side,
    // second, is held to its length: its one long stream (5.5 MB) is under
    // the length its projection is trusted from, so it stops once past it.
    rows.push_back({"shuffled HDFS CSV 48 MB, columnar",
                    {bin + "/bench_policy", "--emit", "", "48000000", "hdfs-csv:S"}, "columnar", 1.10, 0, true});
    for (const char* mb : {"20", "30", "50"})
      rows.push_back({std::string("mixed log ") + mb + " MB, log",
                      {bin + "/bench_engine", "--emit", "", std::string(mb) + "000000", "mixed"}, "log", 1.10, 1.3});
  }
  if (bench::bench_size() >= 200) {
    for (const char* mb : {"100", "200"})
      rows.push_back({std::string("mixed log ") + mb + " MB, log",
                      {bin + "/bench_engine", "--emit", "", std::string(mb) + "000000", "mixed"}, "log", 1.10, 1.3});
    // A new template every 2,000 lines, at the sizes where the structured
    // side's variables stream (47% of the input) fills xz -9's window of
    // 64 MiB: nearly all of the CPU is xz's on that stream, and xz's cost
    // per byte grows until its window is full (xz -9 on the log itself
    // grows 3x from 50 to 100 MB).
    for (const char* mb : {"100", "200"})
      rows.push_back({std::string("growing-vocabulary log (every 2,000 lines) ") + mb + " MB, log",
                      {bin + "/bench_policy", "--emit", "", std::string(mb) + "000000", "growing:2000"}, "log", 1.10,
                      1.3});
  }
  const char* before = std::getenv("QV5_BENCH_BEFORE");
  const bool paired = before && *before;
  if (!paired) std::printf("(QV5_BENCH_BEFORE unset: no pairing with another build, no goals against it)\n");
  bool ok = true;
  std::map<std::string, Measured> got;
  for (Row& row : rows) {
    if (!only.empty() && row.name.find(only) == std::string::npos) continue;
    TempFile in(".in", "qv5cost");
    in.close();
    row.emit[2] = in.path();
    if (!bench::run_child(row.emit, {}).ok) {
      std::printf("  !! %s --emit failed\n", row.emit[0].c_str());
      ok = false;
      continue;
    }
    const Measured m = measure(row, in.path());
    ok = ok && m.ok;
    std::printf("%s (%llu B), %d rounds\n", row.name.c_str(), (unsigned long long)*file_size(in.path()), rounds());
    print("xz -9 -T1", m.xz_size, m.xz_cpu, m.xz_wall, m);
    print("qv5", m.size, m.cpu, m.wall, m);
    if (paired) {
      print("before", m.before_size, m.before_cpu, m.before_wall, m);
      std::printf("    CPU / before's %.2f, wall / before's %.2f, bytes %s\n", ratio(m.cpu, m.before_cpu),
                  ratio(m.wall, m.before_wall), m.size == m.before_size ? "the same" : "differ");
    }
    if (also_build()) {
      print("also", m.also_size, m.also_cpu, m.also_wall, m);
      std::printf("    CPU / also's %.2f, bytes / also's %.4f\n", ratio(m.cpu, m.also_cpu),
                  double(m.size) / double(std::max<uint64_t>(m.also_size, 1)));
    }
    const std::string at = row.name + ": ";
    if (!m.ok) {
      // A run that failed measured nothing: every goal of its row is unmet.
      std::printf("  !! a run of this row failed (a build's qv5 missing or refusing the input)\n");
      bench::goal(at + "every run ended with status 0", 0.0, ">=", 1.0);
      continue;
    }
    if (row.xz_cpu > 0) bench::goal(at + "CPU-s / xz -9 -T1's", ratio(m.cpu, m.xz_cpu), "<=", row.xz_cpu);
    if (paired && m.size == m.before_size) bench::goal(at + "CPU-s / before's", ratio(m.cpu, m.before_cpu), "<=", row.before_cpu);
    if (paired && row.size_to_before) bench::goal(at + "bytes / before's", double(m.size) / double(m.before_size), "<=", 1.0);
    if (paired && !row.size_to_before)
      bench::goal(at + "bytes / before's", double(m.size) / double(m.before_size), "<=", 1.005);
    if (row.size_to_xz) bench::goal(at + "bytes / xz -9's", double(m.size) / double(m.xz_size), "<=", 1.0);
    got[row.name] = m;
  }
  // The cost of the renumbered records grows from 10 to 50 MB no more than
  // the before build's did.
  const auto ten = got.find("renumbered lab sshd 10 MB, ssh"), fifty = got.find("renumbered lab sshd 50 MB, ssh");
  if (ten != got.end() && fifty != got.end()) {
    const double growth = ratio(fifty->second.cpu, fifty->second.xz_cpu) / ratio(ten->second.cpu, ten->second.xz_cpu);
    std::printf("renumbered lab sshd: CPU / xz grows %.2fx from 10 to 50 MB\n", growth);
    if (paired) {
      const double was = ratio(fifty->second.before_cpu, fifty->second.xz_cpu) /
                         ratio(ten->second.before_cpu, ten->second.xz_cpu);
      std::printf("  before: %.2fx\n", was);
      // As for every row, CPU is held to the before build's where it buys
      // no byte: a 50 MB file shorter than before's was bought with it.
      if (fifty->second.size >= fifty->second.before_size)
        bench::goal("renumbered lab sshd: CPU / xz growth from 10 to 50 MB, against before's", growth / was, "<=", 1.0);
      else
        std::printf("  (no growth goal: at 50 MB the file is %.1f%% shorter than before's)\n",
                    100.0 * (1.0 - double(fifty->second.size) / double(fifty->second.before_size)));
    }
  }
  // Cost that grows with the input: twice the mixed log, at most 2.2 times
  // the CPU.
  const auto hundred = got.find("mixed log 100 MB, log"), two_hundred = got.find("mixed log 200 MB, log");
  if (hundred != got.end() && two_hundred != got.end())
    bench::goal("mixed log: CPU-s at 200 MB / at 100 MB",
                bench::median(two_hundred->second.cpu) / std::max(bench::median(hundred->second.cpu), 1e-3), "<=",
                2.2);
  // The same on the growing vocabulary, xz -9's own growth shown beside.
  const auto g100 = got.find("growing-vocabulary log (every 2,000 lines) 100 MB, log"),
             g200 = got.find("growing-vocabulary log (every 2,000 lines) 200 MB, log");
  if (g100 != got.end() && g200 != got.end()) {
    const double grew = bench::median(g200->second.cpu) / std::max(bench::median(g100->second.cpu), 1e-3);
    const double xz_grew = bench::median(g200->second.xz_cpu) / std::max(bench::median(g100->second.xz_cpu), 1e-3);
    std::printf("growing-vocabulary log: CPU-s at 200 MB / at 100 MB %.2f (xz -9 -T1 %.2f", grew, xz_grew);
    if (paired)
      std::printf(", before %.2f",
                  bench::median(g200->second.before_cpu) / std::max(bench::median(g100->second.before_cpu), 1e-3));
    std::printf(")\n");
    bench::goal("growing-vocabulary log: CPU-s at 200 MB / at 100 MB", grew, "<=", 2.2);
  }
  bench::print_goal_table();
  return ok ? 0 : 1;
}
