// What the choice between the structured and the raw container costs and
// writes on inputs whose records repeat further apart than the samples the
// encoder plans from: the records of a generated file (made by another
// bench's generator, `bench_x --emit`) written again and again to the
// length asked, whole (R), in a fresh order each pass (S), or with every
// number of four or more digits changed in each pass (P); or, for sshd
// logs, 2,000 records drawn at random again and again with 0-49 added to
// every number of four or more digits (N: renumbered records, where a
// sample projects the whole worst). Each input goes
// through every codec that has a raw side for it, with 4 encode workers,
// beside `xz -9 -T1` on the same bytes: size, CPU-seconds, wall time and
// peak RSS. With QV5_BENCH_BEFORE set to the bin directory of another build
// its `qv5` runs the same inputs in the same round, each pair back to back,
// so the two builds are compared under the same load.
//
// Goals: the size at most xz -9's plus 0.5% (the raw container, written
// whenever it is the smaller, is never longer than xz -9 of the input plus
// its own bytes); 10 MB of random bytes written at most at 0.1x xz -9's CPU
// and at most 100 bytes past the input.
//
//   bench_policy [MB ...]          (default: each codec once at 10 MB; with
//                                   QV5_BENCH_SIZE every variant at 10 and 50)
//   bench_policy --only SUBSTRING  (rows whose name holds it)
//   bench_policy --emit PATH BYTES SHAPE:R|S|P|N[SEED]   (one input; N85:
//                                   renumbered records of another draw)
//   bench_policy --emit PATH N syslog-lines|vcf-sites   (N lines, N sites)
//   bench_policy --emit PATH BYTES osm-small|growing[:LINES]  (an OSM extract,
//                                   a log whose vocabulary grows every LINES
//                                   lines, default 400)
//   bench_policy --emit PATH BYTES two-part[:SHARE]  (sshd records for SHARE
//                                   of it, default 0.35, then HDFS records)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "bench/shapes.hpp"
#include "core/files.hpp"

namespace {

using namespace qv5;

struct Shape {
  const char* name;
  const char* bench;    // the bench whose generator makes the records
  const char* variant;  // its --emit variant
  std::vector<const char*> codecs;
  const char* hows = "RSP";  // the variants measured
};

const Shape kShapes[] = {
    {"events", "bench_engine", "events", {"json", "qjson", "jsondoc", "auto"}},
    {"hdfs-csv", "bench_engine", "hdfs-log", {"columnar", "qcolumnar", "auto"}},
    {"sshd", "bench_engine", "sshd", {"ssh", "log", "auto"}, "RSPN"},
    {"sshd-internet", "bench_engine", "sshd-internet", {"ssh", "log"}, "N"},
    {"sshd-lab", "bench_engine", "sshd-lab", {"ssh", "log"}, "N"},
    {"syslog", "bench_engine", "mixed", {"log", "auto"}},
    {"access", "bench_engine", "apache", {"log"}},
    {"vcf", "bench_vcf", "", {"vcf"}},
    {"osm", "bench_osm", "", {"osm"}},
};

// A file as its head, its records and its tail.
struct Parts {
  Bytes head, tail;
  std::vector<BytesView> records;
  Bytes whole;  // what the views point into
};

bool starts_element(BytesView line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  const BytesView rest = line.substr(i);
  return rest.substr(0, 5) == "<node" || rest.substr(0, 4) == "<way" || rest.substr(0, 9) == "<relation";
}

// Lines are records, but for a VCF's or a CSV's header and an OSM file,
// whose records are its elements (with their nested lines).
Parts split(Bytes data, const std::string& shape) {
  Parts p;
  p.whole = std::move(data);
  const BytesView all = p.whole;
  std::vector<BytesView> lines;
  for (size_t at = 0; at < all.size();) {
    const size_t nl = all.find('\n', at);
    const size_t end = nl == BytesView::npos ? all.size() : nl + 1;
    lines.push_back(all.substr(at, end - at));
    at = end;
  }
  if (!lines.empty() && lines.back().back() != '\n') lines.pop_back();  // a cut last line
  size_t first = 0, last = lines.size();
  if (shape == "hdfs-csv") first = 1;
  if (shape == "vcf")
    while (first < lines.size() && lines[first].substr(0, 1) == "#") ++first;
  if (shape == "osm") {
    while (first < lines.size() && !starts_element(lines[first])) ++first;
    while (last > first && lines[last - 1].find("</osm>") == BytesView::npos) --last;
    if (last > first) --last;
    // One record per element: from its opening line to the next one's.
    for (size_t i = first; i < last;) {
      size_t j = i + 1;
      while (j < last && !starts_element(lines[j])) ++j;
      const size_t from = size_t(lines[i].data() - all.data());
      const size_t to = size_t(lines[j - 1].data() - all.data()) + lines[j - 1].size();
      p.records.push_back(all.substr(from, to - from));
      i = j;
    }
    // Elements cut off by the generator's length are left out.
    if (!p.records.empty()) p.records.pop_back();
  } else {
    for (size_t i = first; i < last; ++i) p.records.push_back(lines[i]);
  }
  for (size_t i = 0; i < first; ++i) p.head.append(lines[i]);
  for (size_t i = last; i < lines.size(); ++i) p.tail.append(lines[i]);
  return p;
}

// Every run of four or more digits in `rec` replaced by as many digits of
// `rnd` (a leading digit stays non-zero).
void perturb(BytesView rec, std::mt19937_64& rnd, Bytes& out) {
  for (size_t i = 0; i < rec.size();) {
    size_t j = i;
    while (j < rec.size() && rec[j] >= '0' && rec[j] <= '9') ++j;
    if (j - i >= 4) {
      for (size_t k = i; k < j; ++k) {
        const char lo = k == i && rec[k] != '0' ? '1' : '0';
        out.push_back(static_cast<char>(lo + rnd() % static_cast<unsigned>('9' - lo + 1)));
      }
      i = j;
    } else if (j > i) {
      out.append(rec.substr(i, j - i));
      i = j;
    } else {
      out.push_back(rec[i]);
      ++i;
    }
  }
}

// Every run of four or more digits in `rec` taken as a number and 0-49
// added to it (as wide as it was where it had leading zeros).
void renumber(BytesView rec, std::mt19937_64& rnd, Bytes& out) {
  for (size_t i = 0; i < rec.size();) {
    size_t j = i;
    while (j < rec.size() && rec[j] >= '0' && rec[j] <= '9') ++j;
    if (j - i >= 4 && j - i <= 18) {
      const uint64_t v = std::strtoull(std::string(rec.substr(i, j - i)).c_str(), nullptr, 10) + rnd() % 50;
      std::string digits = std::to_string(v);
      if (digits.size() < j - i) digits.insert(0, j - i - digits.size(), '0');
      out += digits;
      i = j;
    } else if (j > i) {
      out.append(rec.substr(i, j - i));
      i = j;
    } else {
      out.push_back(rec[i]);
      ++i;
    }
  }
}

// The records a renumbered input draws from: as many as a real sample log
// holds.
constexpr size_t kRenumberedRecords = 2000;

// The records of `p` written to `bytes` long: whole again and again (R),
// in a fresh order each pass (S), changed in their numbers after the
// first pass (P), or drawn one at a time at random and renumbered (N).
Bytes repeat(const Parts& p, size_t bytes, char how, uint64_t seed = 84) {
  Bytes out = p.head;
  std::mt19937_64 rnd(seed);
  if (how == 'N') {
    const size_t n = std::min(p.records.size(), kRenumberedRecords);
    while (n && out.size() + p.tail.size() < bytes) renumber(p.records[rnd() % n], rnd, out);
    out += p.tail;
    return out;
  }
  std::vector<size_t> order(p.records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (size_t pass = 0; out.size() + p.tail.size() < bytes && !order.empty(); ++pass) {
    if (how == 'S' && pass > 0) std::shuffle(order.begin(), order.end(), rnd);
    for (size_t i : order) {
      if (out.size() + p.tail.size() >= bytes) break;
      if (how == 'P' && pass > 0)
        perturb(p.records[i], rnd, out);
      else
        out.append(p.records[i]);
    }
  }
  out += p.tail;
  return out;
}

// The records' own length: repeated from 1 MB on, at a distance past the
// samples the encoder plans from (a quarter of the input, at most 1 MiB).
size_t base_length(size_t bytes) { return std::clamp<size_t>(bytes * 2 / 5, 256 << 10, 3 << 20); }
// A renumbered input's: enough for kRenumberedRecords lines.
size_t base_length(size_t bytes, char how) { return how == 'N' ? size_t(512) << 10 : base_length(bytes); }

bool make_input(const Shape& s, size_t bytes, char how, const std::string& path, uint64_t seed = 84) {
  const std::string bin = bench::own_bin_dir();
  TempFile base(".base", "qv5policy");
  base.close();
  std::vector<std::string> emit = {bin + "/" + s.bench, "--emit", base.path(), std::to_string(base_length(bytes, how))};
  if (*s.variant) emit.push_back(s.variant);
  if (!bench::run_child(emit, {}).ok) {
    std::printf("  !! %s --emit failed\n", s.bench);
    return false;
  }
  atomic_write(path, repeat(split(read_file(base.path()), s.name), bytes, how, seed));
  return true;
}

struct Run {
  bench::ChildRun r;
  uint64_t size = 0;
};

Run compress_with(const std::string& bin, const std::string& codec, const std::string& in, const std::string& out) {
  Run run;
  run.r = bench::run_child({bin + "/qv5", "compress", codec, in, out}, {"QV5_ENCODE_WORKERS=4"});
  run.size = file_size(out).value_or(0);
  return run;
}

void print_run(const char* who, const Run& run, const Run& xz) {
  std::printf("    %-16s %12llu B %7.3fx xz  %7.2fs CPU %7.2fx xz  %6.2fs wall  %6.0f MiB%s\n", who,
              (unsigned long long)run.size, double(run.size) / double(std::max<uint64_t>(xz.size, 1)),
              run.r.cpu_seconds, run.r.cpu_seconds / std::max(xz.r.cpu_seconds, 1e-3), run.r.seconds, run.r.rss_mib,
              run.r.ok ? "" : "  FAILED");
}

bool measure(const Shape& s, size_t mb, char how, const std::string& only) {
  std::vector<const char*> codecs;
  for (const char* c : s.codecs) {
    const std::string name = std::string(s.name) + ":" + how + " " + std::to_string(mb) + " MB " + c;
    if (only.empty() || name.find(only) != std::string::npos) codecs.push_back(c);
  }
  if (codecs.empty()) return true;
  TempFile in(".in", "qv5policy"), packed(".qv5", "qv5policy"), peer(".xz", "qv5policy");
  in.close();
  if (!make_input(s, mb << 20, how, in.path())) return false;
  Run xz;
  xz.r = bench::run_child({"/usr/bin/xz", "-9", "-T1", "-c"}, {}, in.path(), peer.path());
  xz.size = file_size(peer.path()).value_or(0);
  std::printf("%s:%c, %zu MB (records of %zu KB), beside xz -9 -T1\n", s.name, how, mb, base_length(mb << 20, how) >> 10);
  print_run("xz -9 -T1", xz, xz);
  const char* before = std::getenv("QV5_BENCH_BEFORE");
  bool ok = xz.r.ok;
  for (const char* codec : codecs) {
    std::printf("  %s\n", codec);
    const Run now = compress_with(bench::own_bin_dir(), codec, in.path(), packed.path());
    print_run("qv5, 4 workers", now, xz);
    ok = ok && now.r.ok;
    if (before && *before) {
      const Run old = compress_with(before, codec, in.path(), packed.path());
      print_run("before", old, xz);
      std::printf("    size / before's %.4f, CPU / before's %.2f\n", double(now.size) / double(std::max<uint64_t>(old.size, 1)),
                  now.r.cpu_seconds / std::max(old.r.cpu_seconds, 1e-3));
    }
    const std::string at = std::string(s.name) + ":" + how + " " + std::to_string(mb) + " MB " + codec;
    bench::goal(at + " size / xz -9's", double(now.size) / double(std::max<uint64_t>(xz.size, 1)), "<=", 1.005);
  }
  return ok;
}

bool random_row() {
  TempFile in(".in", "qv5policy"), packed(".qv5", "qv5policy"), peer(".xz", "qv5policy");
  in.write(bench::random_bytes(10 << 20));
  in.close();
  Run xz;
  xz.r = bench::run_child({"/usr/bin/xz", "-9", "-T1", "-c"}, {}, in.path(), peer.path());
  xz.size = file_size(peer.path()).value_or(0);
  std::printf("random bytes, 10 MB, beside xz -9 -T1\n");
  print_run("xz -9 -T1", xz, xz);
  const Run now = compress_with(bench::own_bin_dir(), "auto", in.path(), packed.path());
  print_run("qv5 auto", now, xz);
  bench::goal("random 10 MB auto: compress CPU-s / xz -9 -T1's", now.r.cpu_seconds / xz.r.cpu_seconds, "<=", 0.1);
  bench::goal("random 10 MB auto: bytes past the input", double(now.size) - double(10 << 20), "<=", 100);
  return xz.r.ok && now.r.ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--emit") {
    const std::string spec = argv[4];
    const size_t n = std::strtoull(argv[3], nullptr, 10);
    // Shapes of their own, not records written again.
    if (spec.rfind("syslog-lines", 0) == 0)
      return atomic_write(argv[2], bench::linux_syslog(n, spec.size() > 13 ? std::strtoull(spec.c_str() + 13, nullptr, 10) : 0)), 0;
    if (spec.rfind("vcf-sites", 0) == 0)
      return atomic_write(argv[2], bench::small_vcf(n, spec.size() > 10 ? std::strtoull(spec.c_str() + 10, nullptr, 10) : 8)), 0;
    if (spec == "osm-small") return atomic_write(argv[2], bench::osm_extract(n)), 0;
    if (spec.rfind("growing", 0) == 0)
      return atomic_write(argv[2], bench::growing_vocabulary_log(
                                       n, spec.size() > 8 ? std::strtoull(spec.c_str() + 8, nullptr, 10) : 400)),
             0;
    if (spec.rfind("two-part", 0) == 0)
      return atomic_write(argv[2],
                          bench::two_part_log(n, spec.size() > 9 ? std::strtod(spec.c_str() + 9, nullptr) : 0.35)),
             0;
    const size_t colon = spec.find(':');
    // A variant's letter may be followed by the seed of its draw.
    for (const Shape& s : kShapes)
      if (colon != std::string::npos && colon + 1 < spec.size() && spec.substr(0, colon) == s.name) {
        const uint64_t seed = colon + 2 < spec.size() ? std::strtoull(spec.c_str() + colon + 2, nullptr, 10) : 84;
        return make_input(s, n, spec[colon + 1], argv[2], seed) ? 0 : 1;
      }
    std::fprintf(stderr, "bench_policy: unknown shape %s\n", spec.c_str());
    return 2;
  }
  std::string only;
  std::vector<size_t> points;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--only" && i + 1 < argc)
      only = argv[++i];
    else
      points.push_back(std::strtoul(argv[i], nullptr, 10));
  }
  // The quick run measures each codec once, on the first shape that has it,
  // its records written again whole (or renumbered, for a shape that has
  // only that variant); QV5_BENCH_SIZE (or sizes asked for here) runs every
  // variant of every shape, 50 MB included, where a side was once left out
  // on a projection 1.28x its real length.
  const bool quick = points.empty() && bench::bench_size() < 100;
  if (points.empty()) {
    points = {10};
    if (!quick) points.push_back(50);
  }
  bool ok = true;
  try {
    std::vector<std::string> measured;
    for (size_t mb : points)
      for (const Shape& s : kShapes) {
        if (quick) {
          Shape once = s;
          once.codecs.clear();
          for (const char* c : s.codecs)
            if (std::find(measured.begin(), measured.end(), c) == measured.end()) {
              once.codecs.push_back(c);
              measured.push_back(c);
            }
          if (!once.codecs.empty()) ok = measure(once, mb, s.hows[0], only) && ok;
          continue;
        }
        for (const char* how = s.hows; *how; ++how) ok = measure(s, mb, *how, only) && ok;
      }
    if (only.empty() || std::string("random").find(only) != std::string::npos) ok = random_row() && ok;
  } catch (const Error& e) {
    std::fprintf(stderr, "bench_policy: %s\n", e.describe().c_str());
    return 1;
  }
  bench::print_goal_table();
  return ok ? 0 : 1;
}
