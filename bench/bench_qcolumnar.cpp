// Queryable columnar codec on a generated CSV (ints, decimals, timestamps,
// low-cardinality text, free text, a high-cardinality key):
//   - encode and decode MB/s with 1 worker and with all workers,
//   - container size beside xz -9, zstd -19 (and the other reference
//     compressors) and the plain columnar codec,
//   - a ~1% range query and a bloom point lookup: time and bytes read
//     against a full decode (the I/O ratio),
//   - the streaming encode's peak RSS against the in-memory encode's.
//
//   - the engine end to end as users run it (`qv5 compress qcolumnar
//     --keep-queryable`, `qcolumnar` and `auto`, `qv5 decompress`) on a CSV
//     of HDFS-like log records against xz and zstd at each size point,
//     CPU-seconds beside wall time, and the goal table at the end.
//
//   bench_qcolumnar [MB ...]     (default 10; 100 and 1000 too with QV5_BENCH_SIZE;
//                                 the sections above run at the first point)
//
// Every measurement runs in a fresh child process so that the worker
// settings (read once per process) and the peak RSS belong to it alone.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "bench/shapes.hpp"
#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/compress.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/thread_pool.hpp"

extern char** environ;

namespace {

using namespace qv5;

std::string generate(size_t target) {
  static const char* cities[] = {"Oslo", "Rome", "Lima", "Pune", "Kyiv", "Oulu", "Bern", "Nice"};
  static const char* words[] = {"fast", "gift", "late", "fragile", "express", "", "repeat", "bulk",
                                "blue", "small", "return", "priority"};
  std::string s = "id,ts,user,city,price,qty,note\n";
  s.reserve(target + 256);
  bench::XorShift rnd;
  uint64_t id = 1000000, ts = 1700000000;
  char buf[320];
  while (s.size() < target) {
    id += 1 + rnd() % 3;
    ts += rnd() % 60;
    const uint64_t r = rnd(), r2 = rnd();
    const time_t t = static_cast<time_t>(ts);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tmv);
    int n = std::snprintf(buf, sizeof buf, "%llu,%s,u%09llu,%s,%llu.%02llu,%llu,%s %s %s\n",
                          (unsigned long long)id, when, (unsigned long long)(r2 % 1000000000),
                          cities[r % 8], (unsigned long long)(r >> 20) % 500,
                          (unsigned long long)(r >> 40) % 100, (unsigned long long)(1 + (r >> 50) % 20),
                          words[r % 12], words[(r >> 8) % 12], words[(r2 >> 30) % 12]);
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

void save_streams(const std::string& path, const StreamMap& s) {
  Bytes out;
  for (const auto& [name, body] : s) {
    out += name;
    out.push_back('\0');
    uint64_t n = body.size();
    out.append(reinterpret_cast<const char*>(&n), 8);
    out += body;
  }
  write_file(path, out);
}

StreamMap load_streams(const std::string& path) {
  Bytes in = read_file(path);
  StreamMap s;
  size_t p = 0;
  while (p < in.size()) {
    size_t z = in.find('\0', p);
    std::string name = in.substr(p, z - p);
    uint64_t n;
    std::memcpy(&n, in.data() + z + 1, 8);
    s.set(name, in.substr(z + 9, n));
    p = z + 9 + n;
  }
  return s;
}

size_t container_size(const StreamMap& s) {
  size_t total = 0;
  for (const auto& [name, body] : s) total += name.size() + 12 + (name == "blocks" ? body.size() : xz_compress(body, 9).size());
  return total;
}

// Runs this program as a child with extra environment; returns its peak RSS
// in MiB (-1 on failure).
double run_child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> all_args = {"/proc/self/exe", "--child"};
  all_args.insert(all_args.end(), args.begin(), args.end());
  const bench::ChildRun r = bench::run_child(all_args, env, "", "-");
  return r.ok ? r.rss_mib : -1;
}

int child(int argc, char** argv) {
  const std::string mode = argv[2], input = argv[3], store = argc > 4 ? argv[4] : "";
  const double mb = double(*file_size(input)) / 1e6;
  const std::string workers_enc = std::to_string(detail::encode_workers());
  const std::string workers_dec = std::to_string(detail::decode_workers());
  if (mode == "encode" || mode == "encode-bloom") {
    QueryableColumnar q(",", std::nullopt, mode == "encode-bloom");
    EncodeResult r;
    double t = bench::time_it([&] { r = q.encode(input); });
    std::printf("  encode  %-12s workers=%-3s %8.2f MB/s  container %s bytes\n", mode.c_str(),
                workers_enc.c_str(), mb / t, std::to_string(container_size(r.streams)).c_str());
    if (!store.empty()) save_streams(store, r.streams);
  } else if (mode == "decode") {
    StreamMap s = load_streams(store);
    Bytes out;
    QueryableColumnar q;
    double t = bench::time_it([&] { out = q.decode(s); });
    const bool ok = out == read_file(input);
    std::printf("  decode               workers=%-3s %8.2f MB/s  %s\n", workers_dec.c_str(), mb / t,
                ok ? "exact" : "MISMATCH");
    if (!ok) return 1;
  } else if (mode == "query") {
    StreamMap s = load_streams(store);
    QueryableColumnar q;
    const QcolMeta m = QueryableColumnar::parse_meta(s.at("meta"));
    const auto recs = QueryableColumnar::parse_index(s.at("index"), m, QueryableColumnar());
    // ~1% of the id range, taken from the zone maps.
    i128 lo = recs.front().imin, hi = recs[recs.size() - m.ncols].imax;
    const int64_t a = static_cast<int64_t>(lo + (hi - lo) / 2), b = a + static_cast<int64_t>((hi - lo) / 100);
    PredicateMap range;
    range.set(0, Predicate::between(BigInt(a), BigInt(b)));
    QueryResult r1;
    double t1 = bench::time_it([&] { r1 = q.query(s, range); });
    // A point lookup on the high-cardinality key of one row in the middle.
    QueryResult probe = q.query(s, range, std::vector<int64_t>{2});
    PredicateMap point;
    point.set(2, Predicate::equals(probe.rows.empty() ? std::string("u000000000") : probe.rows[0][0]));
    QueryResult r2;
    double t2 = bench::time_it([&] { r2 = q.query(s, point); });
    Bytes full;
    double t3 = bench::time_it([&] { full = q.decode(s); });
    const double total = double(s.at("blocks").size());
    auto num = [](const Value& v) { return static_cast<double>(v.as<int64_t>()); };
    std::printf("  range query ~1%%      %8.3f s  rows %-8zu bytes read %12.0f  I/O ratio %.4f  (%.1fx faster than decode)\n",
                t1, r1.rows.size(), num(r1.stats.at("bytes_read")), num(r1.stats.at("bytes_read")) / total, t3 / t1);
    std::printf("  point lookup (bloom) %8.3f s  rows %-8zu bytes read %12.0f  I/O ratio %.4f  groups skipped %lld/%lld\n",
                t2, r2.rows.size(), num(r2.stats.at("bytes_read")), num(r2.stats.at("bytes_read")) / total,
                (long long)r2.stats.at("groups_skipped").as<int64_t>(),
                (long long)r2.stats.at("total_groups").as<int64_t>());
    std::printf("  full decode          %8.3f s  bytes read %12.0f\n", t3, total);
  } else if (mode == "stream") {
    QueryableColumnar q;
    StreamingEncodeResult r;
    double t = bench::time_it([&] { r = q.encode_streaming(input); });
    std::printf("  streaming encode     workers=1   %8.2f MB/s  container %s bytes\n", mb / t,
                std::to_string(container_size(r.streams)).c_str());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) return child(argc, argv);
  const std::vector<size_t> points = bench::size_points(argc, argv, 1);
  if (!bench::engine_only(argc, argv)) {
    const std::string data = generate(points.front() << 20);
    TempFile csv(".csv", "bench_qcol");
    csv.write(data);
    csv.close();
    TempFile store(".streams", "bench_qcol");
    TempFile store_bloom(".streams", "bench_qcol");
    const std::string all = std::to_string(std::min<size_t>(cpu_count(), 8));

    bench::print_header("generated CSV", data.size());
    std::printf("encode / decode (peak RSS in MiB at the end of each line)\n");
    for (const std::string& w : {std::string("1"), all}) {
      double rss = run_child({"encode", csv.path(), store.path()}, {"QV5_ENCODE_WORKERS=" + w});
      std::printf("    peak RSS %.0f MiB\n", rss);
    }
    for (const std::string& w : {std::string("1"), all}) {
      double rss = run_child({"decode", csv.path(), store.path()}, {"QV5_DECODE_WORKERS=" + w});
      std::printf("    peak RSS %.0f MiB\n", rss);
    }
    double rss_stream = run_child({"stream", csv.path()}, {});
    std::printf("    peak RSS %.0f MiB (streaming; the in-memory encode above holds the whole file)\n", rss_stream);

    std::printf("queries (all decode workers, bloom filters on)\n");
    run_child({"encode-bloom", csv.path(), store_bloom.path()}, {"QV5_ENCODE_WORKERS=" + all});
    run_child({"query", csv.path(), store_bloom.path()}, {"QV5_DECODE_WORKERS=" + all});

    std::printf("reference\n");
    {
      const TextLines split = split_text_lines(data);
      // Through the registry: every codec library is linked and registers itself.
      if (const CodecFactory* make = find_codec_factory("columnar")) {
        std::unique_ptr<Codec> codec = (*make)(CodecOptions{});
        size_t packed = 0;
        double t = bench::time_it([&] {
          LinesResult enc = codec->encode_lines(split.lines, split.trailing_newline);
          packed = bench::xz_streams_size(enc.streams);
        });
        bench::print_row({"columnar + xz -9", packed, t}, data.size());
      }
    }
    for (const auto& m : bench::baselines(data)) bench::print_row(m, data.size());
  }

  bool ok = true;
  if (!bench::no_engine(argc, argv)) {
    bool sizes_given = false;
    for (int i = 1; i < argc; ++i) sizes_given = sizes_given || argv[i][0] != '-';
    const bool quick = !sizes_given && bench::bench_size() <= 10;
    for (size_t mb : points) {
      const Bytes logs = bench::hdfs_log_csv(mb << 20);
      ok = bench::compare_engine({"engine: HDFS log CSV", {"qcolumnar"}, {"--keep-queryable"}, true,
                                  "qcolumnar --keep-queryable"}, logs) && ok;
      // The quick run compares the queryable container alone; auto is
      // compared on the mixed log by bench_engine.
      if (quick) continue;
      ok = bench::compare_engine({"engine: HDFS log CSV", {"qcolumnar"}, {}, false, "qcolumnar"}, logs) && ok;
      ok = bench::compare_engine({"engine: HDFS log CSV", {"auto"}, {}, false, "auto"}, logs) && ok;
    }
    bench::print_goal_table();
  }
  return ok ? 0 : 1;
}
