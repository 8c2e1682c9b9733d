// How the cost of `qv5 compress` grows with the input, codec by codec, beside
// `xz -9 -T1` on the same bytes: the larger points of `make bench`
// (QV5_BENCH_SIZE=200 measures 100 and 200 MB, QV5_BENCH_SIZE=1000 also
// 1000 MB; the quick run measures nothing here). Each input comes from the
// generator of the codec's own bench (`bench_x --emit`): an sshd log, a
// mixed sshd/HDFS/Linux log, a multi-sample VCF, an OSM extract, NDJSON
// events and an HDFS log CSV. Per point: CPU-seconds (user + system), wall
// time and peak RSS of the compress with 4 encode workers and of xz -9 -T1,
// and the goals: CPU <= 2x and peak RSS <= 1.5x xz -9's from 200 MB on, and
// a cost that grows with the input (2x the bytes at most 2.2x the CPU, the
// same peak).
//
//   bench_scale [MB ...]     (default: the points above)
#include <cstdio>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "core/files.hpp"

namespace {

using namespace qv5;

struct Shape {
  const char* codec;  // qv5 compress's codec
  const char* bench;  // the bench whose generator makes the input
  const char* variant;
  const char* what;
};

const Shape kShapes[] = {
    {"ssh", "bench_engine", "sshd", "sshd log"},
    {"log", "bench_engine", "mixed", "mixed sshd/HDFS/Linux log"},
    {"vcf", "bench_vcf", "", "multi-sample VCF"},
    {"osm", "bench_osm", "", "OSM extract"},
    {"json", "bench_engine", "events", "NDJSON events"},
    {"columnar", "bench_engine", "hdfs-log", "HDFS log CSV"},
};

struct Point {
  size_t mb = 0;
  bench::ChildRun qv5, xz;
  uint64_t qv5_size = 0, xz_size = 0;
};

void row(const char* name, uint64_t size, const bench::ChildRun& r) {
  std::printf("  %-34s %12llu %8.1fs %8.1fs CPU %8.0f MiB%s\n", name, (unsigned long long)size, r.seconds,
              r.cpu_seconds, r.rss_mib, r.ok ? "" : "  FAILED");
}

bool measure(const Shape& s, const std::vector<size_t>& points) {
  const std::string bin = bench::own_bin_dir();
  bool ok = true;
  std::vector<Point> got;
  for (size_t mb : points) {
    TempFile in(".in", "qv5scale"), packed(".qv5", "qv5scale"), peer(".xz", "qv5scale");
    in.close();
    std::vector<std::string> emit = {bin + "/" + s.bench, "--emit", in.path(), std::to_string(mb << 20)};
    if (*s.variant) emit.push_back(s.variant);
    if (!bench::run_child(emit, {}).ok) {
      std::printf("  !! %s --emit failed\n", s.bench);
      return false;
    }
    Point p;
    p.mb = mb;
    p.xz = bench::run_child({"/usr/bin/xz", "-9", "-T1", "-c"}, {}, in.path(), peer.path());
    p.xz_size = file_size(peer.path()).value_or(0);
    p.qv5 = bench::run_child({bin + "/qv5", "compress", s.codec, in.path(), packed.path()}, {"QV5_ENCODE_WORKERS=4"});
    p.qv5_size = file_size(packed.path()).value_or(0);
    std::printf("%s, %zu MB, beside xz -9 -T1\n", s.what, mb);
    row("xz -9 -T1", p.xz_size, p.xz);
    row(("qv5 compress " + std::string(s.codec) + ", 4 workers").c_str(), p.qv5_size, p.qv5);
    ok = ok && p.xz.ok && p.qv5.ok;
    const std::string at = std::string(s.codec) + " " + std::to_string(mb) + " MB";
    if (mb >= 200) {
      bench::goal(at + " compress CPU-s / xz -9's", p.qv5.cpu_seconds / p.xz.cpu_seconds, "<=", 2.0);
      bench::goal(at + " compress peak RSS / xz -9's", p.qv5.rss_mib / p.xz.rss_mib, "<=", 1.5);
    }
    if (!got.empty()) {
      const Point& prev = got.back();
      const double grew = double(mb) / double(prev.mb);
      const std::string from = " / " + std::to_string(prev.mb) + " MB's";
      bench::goal(at + " compress CPU-s" + from, p.qv5.cpu_seconds / prev.qv5.cpu_seconds, "<=", 1.1 * grew);
      std::printf("    xz -9 CPU-s%s: %.2f; peak RSS%s: %.2f\n", from.c_str(), p.xz.cpu_seconds / prev.xz.cpu_seconds,
                  from.c_str(), p.qv5.rss_mib / prev.qv5.rss_mib);
    }
    got.push_back(p);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> points;
  for (int i = 1; i < argc; ++i) points.push_back(bench::megabytes_arg(argc, argv, i, 0));
  if (points.empty()) {
    if (bench::bench_size() < 200) {
      std::printf("bench_scale: the 200 MB and 1 GB points run with QV5_BENCH_SIZE=200 or 1000\n");
      return 0;
    }
    points = {100, 200};
    if (bench::bench_size() >= 1000) points.push_back(1000);
  }
  bool ok = true;
  for (const Shape& s : kShapes) ok = measure(s, points) && ok;
  bench::print_goal_table();
  return ok ? 0 : 1;
}
