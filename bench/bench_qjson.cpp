// Queryable NDJSON codec on a generated event log (increasing timestamps,
// user ids, nested objects, arrays, optional fields, some lines of another
// shape):
//   - encode and decode MB/s,
//   - container size beside xz -9, zstd -19, brotli -q 11 (and the other
//     reference compressors),
//   - a ~1% timestamp range query: bytes read against the container size,
//   - the streaming encode's peak RSS against the in-memory encode's,
//   - encode time of one very wide line (a JSON document of thousands of
//     values on one line) at three widths: it should grow linearly,
//   - peak RSS of the programs at 100 and 300 MB: `qv5 compress qjson
//     --stream` beside `qv5 compress json --stream` and `xz -9`,
//   - on a second log of several interleaved event shapes: qjson against the
//     multi-template qjson2, size and MB/s, beside xz -9 and zstd -19;
//   - `qv5 compress qjson --stream` on two-template event NDJSON (a request
//     log and an auth log interleaved, so nearly half the lines are
//     verbatim, or 30% of them), on a Zeek-like connection log and on a
//     product's events of eighteen shapes (two thirds of the lines
//     verbatim): peak RSS, which must stay flat at 150 MiB whatever the size
//     and the verbatim share, and CPU-seconds against xz -9 -T1 on the same
//     file (10-15 MB; with QV5_BENCH_SIZE=100, 100 and 200 MB of the first,
//     and 20, 60 and 120 MB of the eighteen shapes and of the 30% variant).
//
//   bench_qjson [MB]     (default 10, or QV5_BENCH_SIZE)
//   bench_qjson --emit-log PATH BYTES many|two|two-30|zeek   (one event log)
//
// The two encodes run in forked children so that each peak RSS is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <future>
#include <string>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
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

// One line of JSON of about `target` bytes: an object of plugin records,
// ten values each, the shape of an update-centre listing.
std::string wide_line(size_t target) {
  std::string s = "{\"id\":\"default\",\"plugins\":{";
  bench::XorShift rnd;
  char buf[512];
  for (int i = 0; s.size() < target; ++i) {
    const uint64_t r = rnd();
    const int n = std::snprintf(
        buf, sizeof buf,
        "%s\"p%d\":{\"name\":\"p%d\",\"version\":\"%llu.%llu\",\"url\":\"https://example.org/p%d.hpi\","
        "\"sha1\":\"%016llx\",\"size\":%llu,\"released\":%s,\"labels\":[\"scm\",\"misc\"],"
        "\"requiredCore\":\"2.%llu\",\"popularity\":%llu.%llu,\"wiki\":null}",
        i ? "," : "", i, i, (unsigned long long)(r % 9), (unsigned long long)(r >> 8) % 99, i,
        (unsigned long long)r, (unsigned long long)(r >> 20) % 10000000, r % 2 ? "true" : "false",
        (unsigned long long)(r >> 30) % 400, (unsigned long long)(r >> 40) % 1000, (unsigned long long)(r >> 50) % 100);
    s.append(buf, static_cast<size_t>(n));
  }
  return s + "}}\n";
}

void wide_lines() {
  std::printf("one wide line of JSON: qjson encode time\n");
  for (size_t kb : {128, 256, 512}) {
    TempFile f(".json", "bench_qjson");
    const std::string line = wide_line(kb << 10);
    f.write(line);
    f.close();
    const double t = bench::time_it([&] { (void)QueryableJSON().encode(f.path()); });
    std::printf("  %4zu KB  %8.3f s  %8.2f us/KB\n", kb, t, t * 1e6 / double(line.size() >> 10));
  }
}

// The peak RSS in MiB of a program run to its end (the probe's wait4 of that
// child alone), its standard output going to /dev/null; -1 when it failed.
double program_peak_mib(const std::vector<std::string>& args) {
  const bench::ChildRun r = bench::run_child(args, {}, "", "");
  return r.ok ? r.rss_mib : -1;
}

// Peak RSS of the streaming compresses and of xz -9 on the same NDJSON at
// a third of the bench size and at the bench size (3 and 10 MB by default,
// 33 and 100 MB with QV5_BENCH_SIZE=100):
// the queryable streaming encode should stay flat. This runs first and the
// inputs are written by a child that exits, so this process stays small.
void streaming_peaks() {
  const std::string qv5 = bench::own_bin_dir() + "/qv5";
  const size_t sizes[] = {bench::bench_size() / 3, bench::bench_size()};
  std::vector<TempFile> files;
  for (size_t i = 0; i < 2; ++i) {
    files.emplace_back(".ndjson", "bench_qjson");
    files.back().close();
  }
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string data = generate(sizes[1] * 1000 * 1000);
    for (size_t i = 0; i < 2; ++i)
      write_file(files[i].path(), BytesView(data).substr(0, data.rfind('\n', sizes[i] * 1000 * 1000) + 1));
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("peak RSS (MiB)               %6zu MB %6zu MB\n", sizes[0], sizes[1]);
  // Each child's peak is its own, and no time is read here, so the six runs
  // go at once, each compress writing its own output.
  std::vector<TempFile> outs;
  for (size_t i = 0; i < 4; ++i) {
    outs.emplace_back(".qv5", "bench_qjson");
    outs.back().close();
  }
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {"qv5 compress qjson --stream", {qv5, "compress", "qjson", "--stream", "in", "out"}},
      {"qv5 compress json --stream", {qv5, "compress", "json", "--stream", "in", "out"}},
      {"xz -9", {"/usr/bin/xz", "-9", "-c", "in"}},
  };
  std::vector<std::future<double>> peaks;
  for (size_t r = 0; r < 3; ++r) {
    for (size_t i = 0; i < 2; ++i) {
      std::vector<std::string> a = rows[r].second;
      for (std::string& w : a) {
        if (w == "in") w = files[i].path();
        if (w == "out") w = outs[2 * r + i].path();
      }
      peaks.push_back(std::async(std::launch::async, [a] { return program_peak_mib(a); }));
    }
  }
  for (size_t r = 0; r < 3; ++r) {
    std::printf("  %-28s", rows[r].first);
    for (size_t i = 0; i < 2; ++i) {
      const double peak = peaks[2 * r + i].get();
      if (peak < 0)
        std::printf("    failed");
      else
        std::printf(" %9.1f", peak);
    }
    std::printf("\n");
  }
}

// The event logs stream_memory writes.
enum class Log {
  two_shapes,     // HTTP requests (55%) and logins: 45% of the lines verbatim
  two_shapes_30,  // the same with 70% requests: 30% verbatim
  zeek,           // Zeek-like connection records
  many_shapes,    // eighteen event shapes: 66% verbatim
};

// One line of a product's event log of eighteen shapes (page views with and
// without a referrer or a campaign, clicks, purchases with nested orders and
// item arrays, errors with stacks, logins, searches, carts, sign-ups,
// heartbeats, video plays), the most common on about a third of the lines.
int many_shapes_line(char* b, size_t cap, uint64_t ts, uint64_t r, uint64_t r2) {
  static const int weight[18] = {34, 8, 4, 8, 3, 5, 2, 3, 2, 5, 3, 5, 3, 4, 2, 2, 5, 2};
  static const char* pages[] = {"/", "/home", "/p/1842", "/cart", "/search", "/account/settings", "/help/faq"};
  static const char* cc[] = {"NO", "IT", "PE", "IN", "DE", "BR", "JP", "US"};
  using ull = unsigned long long;
  int pick = static_cast<int>(r % 100), k = 0;
  while (pick >= weight[k]) pick -= weight[k++];
  const ull uid = r2 % 200000, n1 = (r2 >> 28) % 1000, n2 = (r2 >> 38) % 5000;
  const char* c = cc[(r2 >> 20) % 8];
  const char* page = pages[(r2 >> 24) % 7];
  const ull t = ts;
  switch (k) {
    case 0:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"page_view\",\"user\":{\"id\":%llu,\"country\":\"%s\"},"
                           "\"page\":\"%s\",\"ms\":%llu}\n", t, uid, c, page, n1);
    case 1:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"page_view\",\"user\":{\"id\":%llu,\"country\":\"%s\"},"
                           "\"page\":\"%s\",\"ms\":%llu,\"referrer\":\"https://www.google.com/search?q=w%llu\"}\n",
                           t, uid, c, page, n1, n2);
    case 2:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"page_view\",\"user\":{\"id\":%llu,\"country\":\"%s\"},"
                           "\"page\":\"%s\",\"ms\":%llu,\"utm\":{\"source\":\"newsletter\",\"campaign\":\"spring-%llu\"}}\n",
                           t, uid, c, page, n1, n1);
    case 3:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"click\",\"user\":{\"id\":%llu},\"target\":{\"id\":\"btn-%llu\","
                           "\"x\":%llu,\"y\":%llu}}\n", t, uid, n1, n2, n1);
    case 4:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"click\",\"user\":{\"id\":%llu},\"target\":{\"id\":\"btn-%llu\","
                           "\"x\":%llu,\"y\":%llu},\"modifiers\":[\"shift\"]}\n", t, uid, n1, n2, n1);
    case 5:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"purchase\",\"user\":{\"id\":%llu,\"country\":\"%s\"},"
                           "\"order\":{\"id\":\"o-%llu\",\"total\":%llu.%02llu,\"currency\":\"EUR\",\"items\":[%llu,%llu]}}\n",
                           t, uid, c, (ull)r, n1, (ull)(r2 % 100), n2, n1);
    case 6:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"purchase\",\"user\":{\"id\":%llu,\"country\":\"%s\"},"
                           "\"order\":{\"id\":\"o-%llu\",\"total\":%llu.50,\"currency\":\"EUR\",\"items\":[%llu],"
                           "\"coupon\":\"SAVE10\"}}\n", t, uid, c, (ull)r, n1, n2);
    case 7:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"error\",\"code\":%llu,\"error\":{\"message\":\"upstream timed "
                           "out after %llu ms\",\"stack\":[\"at fetch (app.js:%llu)\",\"at main (app.js:12)\"]}}\n",
                           t, 500 + (ull)(r2 % 4), n2, n1);
    case 8:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"error\",\"code\":404,\"request\":{\"method\":\"GET\","
                           "\"path\":\"%s/%llu\"}}\n", t, page, n2);
    case 9:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"login\",\"user\":{\"id\":%llu},\"ok\":%s,\"method\":\"password\"}\n",
                           t, uid, r2 % 9 ? "true" : "false");
    case 10:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"logout\",\"user\":{\"id\":%llu}}\n", t, uid);
    case 11:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"search\",\"user\":{\"id\":%llu,\"country\":\"%s\"},"
                           "\"q\":\"w%llu w%llu\",\"hits\":%llu}\n", t, uid, c, n2, n1, n1);
    case 12:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"search\",\"q\":\"w%llu\",\"hits\":%llu}\n", t, n2, n1);
    case 13:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"add_to_cart\",\"user\":{\"id\":%llu},\"sku\":\"SKU-%llu\","
                           "\"qty\":%llu}\n", t, uid, n2, 1 + (ull)(r2 % 4));
    case 14:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"remove_from_cart\",\"user\":{\"id\":%llu},\"sku\":\"SKU-%llu\"}\n",
                           t, uid, n2);
    case 15:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"signup\",\"user\":{\"id\":%llu,\"email\":\"u%llu@example.com\"},"
                           "\"plan\":\"%s\"}\n", t, uid, uid, r2 % 3 ? "free" : "pro");
    case 16:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"heartbeat\",\"node\":\"web-%llu\",\"load\":%llu.%02llu}\n",
                           t, (ull)(r2 % 16), (ull)(r2 % 4), (ull)(r2 % 100));
    default:
      return std::snprintf(b, cap, "{\"ts\":%llu,\"event\":\"video_play\",\"user\":{\"id\":%llu},\"video\":{\"id\":\"v%llu\","
                           "\"position\":%llu}}\n", t, uid, n2, n1);
  }
}

// Writes about `bytes` of NDJSON of `log` to `path` a megabyte at a time:
// Zeek-like connection records whose optional fields come and go as Zeek's
// do; two event shapes interleaved, HTTP requests and logins, with their own
// key sets, nested objects, ids, IPs and user agents; or the eighteen shapes
// of many_shapes_line.
void write_events(const std::string& path, size_t bytes, Log log) {
  const bool zeek = log == Log::zeek;
  const unsigned request_pct = log == Log::two_shapes_30 ? 70 : 55;
  uint64_t ms = 1700000000000;
  static const char* ua[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
      "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "curl/8.4.0",
      "python-requests/2.31.0",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148"};
  static const char* meth[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
  static const char* paths[] = {"/api/v1/orders", "/api/v1/users", "/static/app.js", "/login", "/api/v1/cart/items",
                                "/health", "/api/v2/search"};
  static const char* cc[] = {"US", "DE", "FR", "BR", "IN", "JP", "NO", "GB"};
  static const char* city[] = {"Austin", "Berlin", "Paris", "Recife", "Pune", "Osaka", "Oslo", "Leeds"};
  static const char* res[] = {"success", "success", "success", "failure", "locked"};
  static const char* proto[] = {"tcp", "udp", "icmp"};
  static const char* svc[] = {"dns", "http", "ssl", "ssh", "-"};
  static const char* st[] = {"SF", "S0", "REJ", "RSTO", "SH", "OTH"};
  static const char* hist[] = {"ShADadFf", "Dd", "S", "ShADadfF", "ShR", "D"};
  using ull = unsigned long long;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  bench::XorShift rnd;
  std::string block;
  size_t written = 0;
  double ts = 1700000000.0;
  uint64_t seq = 100000;
  char b[1024];
  while (written + block.size() < bytes) {
    ts += double(rnd() % 100000) / 1e6;
    const uint64_t a = rnd(), c = rnd();
    int n;
    if (log == Log::many_shapes) {
      ms += c % 900;
      n = many_shapes_line(b, sizeof b, ms, a, c);
    } else if (zeek) {
      char opt[160] = "";
      int k = 0;
      if ((a >> 8) % 5 != 4) k += std::snprintf(opt + k, sizeof opt - k, ",\"service\":\"%s\"", svc[(a >> 8) % 5]);
      if ((a >> 12) % 5)
        std::snprintf(opt + k, sizeof opt - k, ",\"duration\":%.6f,\"orig_bytes\":%llu,\"resp_bytes\":%llu",
                      double(c % 100000000) / 1e6, (ull)(c >> 20) % 100000, (ull)(c >> 40) % 1000000);
      n = std::snprintf(b, sizeof b,
                        "{\"ts\":%.6f,\"uid\":\"C%016llx\",\"id.orig_h\":\"192.168.%llu.%llu\",\"id.orig_p\":%llu,"
                        "\"id.resp_h\":\"%llu.%llu.%llu.%llu\",\"id.resp_p\":%llu,\"proto\":\"%s\"%s,\"conn_state\":\"%s\","
                        "\"local_orig\":true,\"local_resp\":false,\"missed_bytes\":0,\"history\":\"%s\",\"orig_pkts\":%llu,"
                        "\"orig_ip_bytes\":%llu,\"resp_pkts\":%llu,\"resp_ip_bytes\":%llu}\n",
                        ts, (ull)c, (ull)(a >> 16 & 255), (ull)(a >> 24 & 255), (ull)(1024 + (a >> 32) % 60000),
                        (ull)(c >> 8 & 255), (ull)(c >> 16 & 255), (ull)(c >> 24 & 255), (ull)(c >> 32 & 255),
                        (ull)((a >> 40) % 3 ? 443 : 53), proto[(a >> 4) % 3], opt, st[(a >> 44) % 6], hist[(a >> 48) % 6],
                        (ull)(a >> 52) % 40, (ull)(a >> 20) % 9000, (ull)(c >> 52) % 40, (ull)(c >> 36) % 9000);
    } else {
      const time_t t = static_cast<time_t>(ts);
      struct tm tm;
      gmtime_r(&t, &tm);
      char when[80];
      std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ts - double(t)) * 1000));
      if (a % 100 < request_pct)
        n = std::snprintf(
            b, sizeof b,
            "{\"timestamp\":\"%s\",\"event\":\"http_request\",\"request_id\":\"%08llx-%04llx-%04llx-%012llx\","
            "\"client\":{\"ip\":\"10.%llu.%llu.%llu\",\"port\":%llu,\"user_agent\":\"%s\"},\"http\":{\"method\":\"%s\","
            "\"path\":\"%s\",\"status\":%d,\"bytes\":%llu,\"duration_ms\":%llu.%03llu},\"geo\":{\"country\":\"%s\","
            "\"city\":\"%s\"}}\n",
            when, (ull)(c >> 32), (ull)(c >> 16 & 0xffff), (ull)(c & 0xffff), (ull)(a >> 8 & 0xffffffffffffull),
            (ull)(a >> 8 & 255), (ull)(a >> 16 & 255), (ull)(a >> 24 & 255), (ull)(1024 + (c >> 40) % 60000),
            ua[(a >> 32) % 6], meth[(a >> 36) % 6], paths[(a >> 40) % 7],
            (a >> 44) % 20 == 0 ? 500 : (a >> 44) % 7 == 0 ? 404 : 200, (ull)(c >> 7) % 200000, (ull)(c >> 20) % 900,
            (ull)(c >> 30) % 1000, cc[(a >> 50) % 8], city[(a >> 50) % 8]);
      else
        n = std::snprintf(b, sizeof b,
                          "{\"timestamp\":\"%s\",\"event\":\"auth\",\"session_id\":\"%016llx\",\"user\":{\"id\":%llu,"
                          "\"name\":\"user%llu\",\"roles\":[\"%s\",\"reader\"]},\"source_ip\":\"192.168.%llu.%llu\","
                          "\"result\":\"%s\",\"mfa\":%s,\"attempt\":%llu,\"seq\":%llu}\n",
                          when, (ull)c, (ull)(a >> 20) % 50000, (ull)(a >> 20) % 50000, (a >> 3) % 5 ? "member" : "admin",
                          (ull)(c >> 8 & 255), (ull)(c >> 16 & 255), res[(a >> 40) % 5], (a >> 45) % 3 ? "true" : "false",
                          (ull)(1 + (a >> 50) % 3), (ull)seq++);
    }
    block.append(b, static_cast<size_t>(n));
    if (block.size() >= (size_t(1) << 20)) {
      written += std::fwrite(block.data(), 1, block.size(), f);
      block.clear();
    }
  }
  std::fwrite(block.data(), 1, block.size(), f);
  std::fclose(f);
}

// Peak RSS and CPU of `qv5 compress qjson --stream` beside xz -9 -T1 on
// the same file, run at once (each child's figures are its own). The quick
// run measures 15 MB of two-template NDJSON; QV5_BENCH_SIZE=100 measures 100
// and 200 MB of it, 100 MB of a Zeek-like log and 20, 60 and 120 MB of
// eighteen-shape events (66% of the lines verbatim) and of two shapes with
// 30% verbatim.
void stream_memory() {
  const std::string qv5 = bench::own_bin_dir() + "/qv5";
  const bool big = bench::bench_size() >= 100;
  struct Input {
    size_t mb;
    Log log;
  };
  std::vector<Input> inputs;
  if (big) {
    inputs = {{100, Log::two_shapes}, {200, Log::two_shapes}, {100, Log::zeek}};
    for (Log log : {Log::many_shapes, Log::two_shapes_30})
      for (size_t mb : {20, 60, 120}) inputs.push_back({mb, log});
  } else {
    inputs = {{15, Log::two_shapes}};
  }
  std::printf("qjson --stream: peak RSS and CPU against xz -9 -T1\n");
  for (const Input& in : inputs) {
    TempFile file(".ndjson", "bench_qjson"), out(".qv5", "bench_qjson"), xz(".xz", "bench_qjson");
    file.close();
    out.close();
    xz.close();
    write_events(file.path(), in.mb * 1000 * 1000, in.log);
    auto q = std::async(std::launch::async, [&] {
      return bench::run_child({qv5, "compress", "qjson", "--stream", file.path(), out.path()}, {});
    });
    const bench::ChildRun x = bench::run_child({"/usr/bin/xz", "-9", "-T1", "-c", file.path()}, {}, "", xz.path());
    const bench::ChildRun r = q.get();
    const char* kind = in.log == Log::zeek            ? "Zeek-like conn log"
                       : in.log == Log::many_shapes   ? "18-shape events, 66% verbatim"
                       : in.log == Log::two_shapes_30 ? "two-shape NDJSON, 30% verbatim"
                                                      : "two-template NDJSON";
    const std::string what = std::to_string(in.mb) + " MB " + kind;
    const double qs = double(file_size(out.path()).value_or(0)), xs = double(file_size(xz.path()).value_or(0));
    std::printf("  %-40s qjson --stream %7.1f MiB %7.1f CPU-s %7.1f s %11.0f B | xz -9 -T1 %7.1f MiB %7.1f CPU-s %7.1f s %11.0f B%s\n",
                what.c_str(), r.rss_mib, r.cpu_seconds, r.seconds, qs, x.rss_mib, x.cpu_seconds, x.seconds, xs,
                r.ok && x.ok ? "" : "  (a run failed)");
    bench::goal("qjson --stream peak RSS (MiB), " + what, r.ok ? r.rss_mib : 1e9, "<=", 150);
    if (x.cpu_seconds > 0)
      bench::goal("qjson --stream CPU-s / xz -9 -T1 CPU-s, " + what, r.cpu_seconds / x.cpu_seconds, "<=", 2.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // One of stream_memory's event logs, for a run by hand.
  if (argc == 5 && std::string(argv[1]) == "--emit-log") {
    const std::string kind = argv[4];
    const Log log = kind == "many"     ? Log::many_shapes
                    : kind == "two-30" ? Log::two_shapes_30
                    : kind == "zeek"   ? Log::zeek
                                       : Log::two_shapes;
    write_events(argv[2], std::strtoull(argv[3], nullptr, 10), log);
    return 0;
  }
  if (int rc = qv5::bench::emit_main(argc, argv, [](size_t n, const std::string&) { return generate_mixed(n); }); rc >= 0) return rc;
  streaming_peaks();
  stream_memory();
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
  const auto recs = QueryableJSON::parse_index(enc.streams.at("index"), m, QueryableJSON());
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
  wide_lines();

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
  bench::print_goal_table();
  return 0;
}
