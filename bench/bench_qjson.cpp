// Queryable NDJSON codec on a generated event log (increasing timestamps,
// user ids, nested objects, arrays, optional fields, some lines of another
// shape):
//   - encode and decode MB/s,
//   - container size beside xz -9, zstd -19, brotli -q 11 (and the other
//     reference compressors),
//   - a ~1% timestamp range query: bytes read against the container size,
//   - the streaming encode's peak RSS against the in-memory encode's,
//   - on a second log of several interleaved event shapes: qjson against the
//     multi-template qjson2, size and MB/s, beside xz -9 and zstd -19.
//
//   bench_qjson [MB]     (default 10, or QV5_BENCH_SIZE)
//
// The two encodes run in forked children so that each peak RSS is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/baselines.hpp"
#include "codecs/multi_template_ndjson/multi_template_ndjson.hpp"
#include "codecs/queryable_ndjson/queryable_ndjson.hpp"
#include "core/compress.hpp"
#include "core/files.hpp"

namespace {

using namespace qv5;

std::string generate(size_t target) {
  static const char* kinds[] = {"view", "click", "buy", "login", "logout", "search"};
  static const char* countries[] = {"NO", "IT", "PE", "IN", "UA", "FI", "CH", "FR"};
  std::string s;
  s.reserve(target + 512);
  bench::XorShift rnd;
  uint64_t ts = 1700000000000;
  char buf[512];
  while (s.size() < target) {
    ts += rnd() % 900;
    const uint64_t r = rnd(), r2 = rnd();
    const unsigned kind = r % 6;
    int n;
    if (r2 % 50 == 0) {
      // Another shape: a heartbeat without user.
      n = std::snprintf(buf, sizeof buf, "{\"ts\":%llu,\"kind\":\"heartbeat\",\"node\":%llu}\n",
                        (unsigned long long)ts, (unsigned long long)(r % 16));
    } else {
      n = std::snprintf(
          buf, sizeof buf,
          "{\"ts\":%llu,\"kind\":\"%s\",\"user\":{\"id\":%llu,\"country\":\"%s\",\"premium\":%s},"
          "\"session\":\"s%08llx\",\"amount\":%llu.%02llu,\"tags\":[\"t%llu\",\"t%llu\"],"
          "\"latency_ms\":%llu}\n",
          (unsigned long long)ts, kinds[kind], (unsigned long long)(r >> 16) % 200000,
          countries[(r >> 8) % 8], (r >> 40) % 7 == 0 ? "true" : "false",
          (unsigned long long)(r2 >> 20) % 0xFFFFFFFF, (unsigned long long)(kind == 2 ? (r2 >> 5) % 500 : 0),
          (unsigned long long)(r2 >> 13) % 100, (unsigned long long)(r2 >> 3) % 9,
          (unsigned long long)(r2 >> 7) % 9, (unsigned long long)(5 + (r2 >> 33) % 400));
    }
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Events whose shape follows their kind: each kind has fields of its own.
std::string generate_mixed(size_t target) {
  std::string s;
  s.reserve(target + 512);
  bench::XorShift rnd;
  uint64_t ts = 1700000000000;
  char buf[512];
  while (s.size() < target) {
    ts += rnd() % 900;
    const uint64_t r = rnd(), r2 = rnd();
    int n = 0;
    switch (r % 6) {
      case 0:
        n = std::snprintf(buf, sizeof buf, "{\"ts\":%llu,\"kind\":\"view\",\"page\":\"/p/%llu\",\"ms\":%llu}\n",
                          (unsigned long long)ts, (unsigned long long)(r2 % 5000), (unsigned long long)(r2 >> 40) % 900);
        break;
      case 1:
        n = std::snprintf(buf, sizeof buf,
                          "{\"ts\":%llu,\"kind\":\"buy\",\"user\":{\"id\":%llu},\"amount\":%llu.%02llu,\"items\":[%llu,%llu]}\n",
                          (unsigned long long)ts, (unsigned long long)(r2 % 200000), (unsigned long long)(r2 >> 20) % 500,
                          (unsigned long long)(r2 >> 30) % 100, (unsigned long long)(r2 >> 40) % 99, (unsigned long long)(r2 >> 50) % 99);
        break;
      case 2:
        n = std::snprintf(buf, sizeof buf, "{\"ts\":%llu,\"kind\":\"login\",\"user\":{\"id\":%llu},\"ok\":%s}\n",
                          (unsigned long long)ts, (unsigned long long)(r2 % 200000), r2 % 9 ? "true" : "false");
        break;
      case 3:
        n = std::snprintf(buf, sizeof buf, "{\"ts\":%llu,\"kind\":\"search\",\"q\":\"w%llu w%llu\",\"hits\":%llu}\n",
                          (unsigned long long)ts, (unsigned long long)(r2 % 3000), (unsigned long long)(r2 >> 32) % 3000,
                          (unsigned long long)(r2 >> 16) % 80);
        break;
      case 4:
        n = std::snprintf(buf, sizeof buf, "{\"ts\":%llu,\"kind\":\"error\",\"code\":%llu,\"node\":\"n%llu\"}\n",
                          (unsigned long long)ts, 500 + (unsigned long long)(r2 % 4), (unsigned long long)(r2 >> 8) % 16);
        break;
      default:
        n = std::snprintf(buf, sizeof buf, "{\"ts\":%llu,\"kind\":\"heartbeat\",\"node\":\"n%llu\",\"load\":%llu.%llu}\n",
                          (unsigned long long)ts, (unsigned long long)(r2 % 16), (unsigned long long)(r2 >> 8) % 16,
                          (unsigned long long)(r2 >> 16) % 10);
    }
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

size_t container_size(const StreamMap& s, const std::vector<std::string>& stored) {
  size_t total = 0;
  for (const auto& [name, body] : s) {
    const bool as_is = std::find(stored.begin(), stored.end(), name) != stored.end();
    total += name.size() + 12 + (as_is ? body.size() : xz_compress(body, 9).size());
  }
  return total;
}
size_t container_size(const StreamMap& s) { return container_size(s, {"blocks"}); }

// Resident MiB of this process now.
double rss_now() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Runs `fn` in a forked child and prints how far its peak RSS rose above
// what it inherited.
template <class F>
void peak_rss_of(const char* what, F&& fn) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    const double start = rss_now();
    fn();
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("  %-18s peak RSS %+.0f MiB over the %.0f MiB it started with\n", what,
                ru.ru_maxrss / 1024.0 - start, start);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = qv5::bench::emit_main(argc, argv, [](size_t n, const std::string&) { return generate_mixed(n); }); rc >= 0) return rc;
  const size_t mb = bench::megabytes_arg(argc, argv, 1, bench::bench_size());
  const std::string data = generate(mb << 20);
  TempFile file(".ndjson", "bench_qjson");
  file.write(data);
  file.close();
  const double size_mb = double(data.size()) / 1e6;

  bench::print_header("generated NDJSON event log", data.size());
  EncodeResult enc;
  const double t_enc = bench::time_it([&] { enc = QueryableJSON().encode(file.path()); });
  Bytes back;
  const double t_dec = bench::time_it([&] { back = QueryableJSON().decode(enc.streams); });
  const size_t qsize = container_size(enc.streams);
  std::printf("  stats   %s\n", stats_repr(enc.stats).c_str());
  std::printf("  encode  %8.2f MB/s   decode %8.2f MB/s   %s\n", size_mb / t_enc, size_mb / t_dec,
              back == data ? "exact" : "MISMATCH");
  bench::print_row({"qjson (container)", qsize, t_enc}, data.size());

  // ~1% of the timestamp range, taken from the zone maps.
  const QcolMeta m = QueryableJSON::parse_meta(enc.streams.at("meta"));
  const auto recs = QueryableJSON::parse_index(enc.streams.at("index"), m);
  if (!recs.empty() && m.coltypes.at(0) == T_INT) {
    const i128 lo = recs.front().imin, hi = recs[recs.size() - m.ncols].imax;
    const int64_t a = static_cast<int64_t>(lo + (hi - lo) / 2);
    const int64_t b = a + static_cast<int64_t>((hi - lo) / 100);
    PredicateMap range;
    range.set(0, Predicate::between(BigInt(a), BigInt(b)));
    QueryResult r;
    const double t_q = bench::time_it([&] { r = QueryableJSON().query(enc.streams, range, std::vector<int64_t>{0, 2}); });
    const double read = static_cast<double>(r.stats.at("bytes_read").as<int64_t>());
    std::printf("  range query ~1%%  %8.3f s  rows %zu  bytes read %.0f of container %zu  (%.4f)  groups skipped %lld/%lld\n",
                t_q, r.rows.size(), read, qsize, read / double(qsize),
                (long long)r.stats.at("groups_skipped").as<int64_t>(),
                (long long)r.stats.at("total_groups").as<int64_t>());
  }
  enc = EncodeResult{};
  back.clear();

  peak_rss_of("in-memory encode", [&] { (void)QueryableJSON().encode(file.path()); });
  peak_rss_of("streaming encode", [&] { (void)QueryableJSON().encode_streaming(file.path()); });

  std::printf("reference\n");
  for (const auto& ref : bench::baselines(data)) bench::print_row(ref, data.size());

  {
    const std::string mixed = generate_mixed(mb << 20);
    TempFile mfile(".ndjson", "bench_qjson");
    mfile.write(mixed);
    mfile.close();
    bench::print_header("generated NDJSON of six interleaved event shapes", mixed.size());
    EncodeResult one;
    const double t1 = bench::time_it([&] { one = QueryableJSON().encode(mfile.path()); });
    const bool ok1 = QueryableJSON().decode(one.streams) == mixed;
    bench::print_row({ok1 ? "qjson" : "qjson (MISMATCH)", container_size(one.streams), t1}, mixed.size());
    one = EncodeResult{};
    MultiTemplateJSON multi;
    EncodeResult many;
    const double t2 = bench::time_it([&] { many = multi.encode(mfile.path()); });
    const bool ok2 = MultiTemplateJSON().decode(many.streams) == mixed;
    bench::print_row({ok2 ? "qjson2" : "qjson2 (MISMATCH)", container_size(many.streams, multi.stored_streams()), t2},
                     mixed.size());
    std::printf("  qjson2 stats %s\n", stats_repr(many.stats).c_str());
    many = EncodeResult{};
    Bytes xz, zs;
    const double tx = bench::time_it([&] { xz = xz_compress(mixed, 9); });
    const double tz = bench::time_it([&] { zs = zstd_compress(mixed, 19); });
    bench::print_row({"xz -9", xz.size(), tx}, mixed.size());
    bench::print_row({"zstd -19", zs.size(), tz}, mixed.size());
  }
  return 0;
}
