// A 1% range query on a generated queryable table through each reader, beside
// decompressing the whole file: wall time and bytes read or fetched. The
// headline figure is the I/O ratio, total block bytes over block bytes read.
//
//   bench_query [MB]     (default 10, or QV5_BENCH_SIZE)
//
// The HTTP reader talks to a loopback server started by the benchmark.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/baselines.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "engine/qv5.hpp"
#include "readers/qv5reader.hpp"
#include "readers/range_reader.hpp"
#include "readers/remote.hpp"
#include "tests/support/http_server.hpp"

namespace {

using namespace qv5;

// Trades: a rising id and timestamp, a symbol, a price and a size.
std::string generate(size_t target, uint64_t* last_ts) {
  static const char* syms[] = {"AAPL", "MSFT", "NVDA", "AMZN", "GOOG", "META", "TSLA", "AMD"};
  std::string s = "id,ts,sym,price,size\n";
  // The loop stops at the first row that reaches target, so the text overshoots by less than one
  // row and the extra 128 bytes avoid a last reallocation.
  s.reserve(target + 128);
  // The fixed seed makes runs of the same size produce the same rows, so their figures can be
  // compared.
  bench::XorShift rnd{0x9E3779B97F4A7C15ull};
  uint64_t id = 0, ts = 1700000000000ull;
  char buf[128];
  while (s.size() < target) {
    // Steps are 0 to 49, so neighbouring rows can share a timestamp; the column never falls, but
    // it is not strictly increasing.
    ts += rnd() % 50;
    uint64_t r = rnd();
    // One draw feeds four fields from different bit positions: r % 8 picks the symbol, then come a
    // price of 100 to 499, its cents and a size of 1 to 900. A row stays well under the 128 bytes
    // of buf even with 20-digit numbers, so n is the full length.
    int n = std::snprintf(buf, sizeof buf, "%llu,%llu,%s,%llu.%02llu,%llu\n",
                          (unsigned long long)id++, (unsigned long long)ts, syms[r % 8],
                          (unsigned long long)(100 + (r >> 8) % 400),
                          (unsigned long long)((r >> 20) % 100), (unsigned long long)(1 + (r >> 30) % 900));
    s.append(buf, static_cast<size_t>(n));
  }
  *last_ts = ts;
  return s;
}

// Runs f with standard output sent to /dev/null.
template <class F>
void quietly(F&& f) {
  // Text already buffered belongs to the real output; without this flush it would be written after
  // descriptor 1 points at /dev/null and be lost.
  std::fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  f();
  // Pushes out what f printed while descriptor 1 is still /dev/null; flushed later, it would land
  // in the bench's table.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
}

int64_t stat_of(const Stats& s, const char* key) { return s.at(key).as<int64_t>(); }

void row(const char* name, double secs, int64_t bytes, int64_t matched, double full_secs,
         int64_t full_bytes) {
  // Both ratios compare against the full decompress: 10,000,000 bytes against 200,000 read prints
  // 50.0x. The floors of 1e-9 s and 1 byte keep the divisions finite.
  std::printf("%-26s %9.3f s %16s B %9lld rows   %7.1fx time   %7.1fx I/O\n", name, secs,
              group_digits(bytes).c_str(), (long long)matched, full_secs / std::max(secs, 1e-9),
              double(full_bytes) / double(std::max<int64_t>(bytes, 1)));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = bench::megabytes_arg(argc, argv, 1, bench::bench_size());
  uint64_t last_ts = 0;
  const std::string csv = generate(mb << 20, &last_ts);
  TempFile src(".csv", "bench_query");
  src.write(csv);
  src.close();
  TempFile qv5file(".qv5", "bench_query");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.preset = 6;
  double enc = bench::time_it([&] { compress("qcolumnar", src.path(), qv5file.path(), o); });
  const uint64_t file_size = *qv5::file_size(qv5file.path());
  std::printf("table %s B, container %s B, encoded in %.1f s\n",
              group_digits(int64_t(csv.size())).c_str(), group_digits(int64_t(file_size)).c_str(), enc);

  // 1% of the time span, in the middle.
  const uint64_t first_ts = 1700000000000ull;
  // first_ts repeats the starting value in generate; the two must change together or the window
  // leaves the middle of the data.
  const uint64_t span = last_ts - first_ts;
  // With a span of 1,000,000 the window runs from first_ts + 500,000 to first_ts + 510,000.
  const BigInt lo(int64_t(first_ts + span / 2)), hi(int64_t(first_ts + span / 2 + span / 100));
  // Keys are column positions, and 1 is ts in the generated header.
  PredicateMap where;
  where.set(1, Predicate::between(lo, hi));

  TempFile out(".csv", "bench_query_out");
  // decompress prints its report; keep the bench's own table readable.
  double full = bench::time_it([&] { quietly([&] { decompress(qv5file.path(), out.path()); }); });

  std::printf("\n%-26s %11s %18s %14s %14s %12s\n", "path", "wall", "bytes read", "matched",
              "vs full", "");
  // Nothing is filtered here, so matched is passed as 0, and both ratios come out as 1.0x because
  // the row is compared with itself.
  row("full decompress", full, int64_t(file_size), 0, full, int64_t(file_size));

  QueryResult r;
  // The reader is built inside the timed lambda, so the cost of opening the file counts as part of
  // the query.
  double t = bench::time_it([&] {
    QV5Reader reader(qv5file.path());
    r = reader.scan(where, std::vector<int64_t>{0, 1, 3});
  });
  // This row is charged the whole file, which makes its I/O ratio 1.0x; the block counts printed
  // below it show what the predicate saved.
  row("QV5Reader (in memory)", t, int64_t(file_size), stat_of(r.stats, "matched"), full, int64_t(file_size));
  std::printf("%-26s block bytes decompressed %s of %s\n", "",
              group_digits(stat_of(r.stats, "bytes_read")).c_str(),
              group_digits(stat_of(r.stats, "total_block_bytes")).c_str());

  t = bench::time_it([&] {
    RangeReader reader(qv5file.path());
    // Reuses the predicate from where, so this reader answers the same query as the others.
    RefPredicates w{{int64_t(1), where.at(1)}};
    r = reader.scan(w, std::vector<ColumnRef>{int64_t(0), int64_t(1), int64_t(3)});
  });
  row("RangeReader (disk ranges)", t, stat_of(r.stats, "file_bytes_read"), stat_of(r.stats, "matched"), full,
      int64_t(file_size));

  // The handler captures blob by reference; declared before the server, it is destroyed after it.
  const Bytes blob = read_file(qv5file.path());
  qv5::testing::HttpServer server(
      [&](const qv5::testing::HttpRequest& req) { return qv5::testing::serve_bytes(req, blob); });
  int64_t fetched = 0, requests = 0;
  t = bench::time_it([&] {
    RemoteQV5 reader(server.url("/t.qv5"));
    r = reader.query(where, std::vector<int64_t>{0, 1, 3});
    // The counters live in the reader, which ends with the lambda, so they are copied out here.
    fetched = int64_t(reader.http_bytes());
    requests = int64_t(reader.http_requests());
  });
  row("RemoteQV5 (HTTP ranges)", t, fetched, stat_of(r.stats, "matched"), full, int64_t(file_size));
  std::printf("%-26s %lld range-GETs\n", "", (long long)requests);
  return 0;
}
