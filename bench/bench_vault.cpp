// The query vault under a bounded loopback load: 8 client threads, 100
// requests each through libcurl (500 with QV5_BENCH_SIZE), for a point query and a 1% range query on a
// generated qcolumnar table; requests per second and p50/p99 latency, beside
// the same statements run through the qv5_sql program as one process per
// query (the latency ratio shows what a resident service saves).
//
//   bench_vault [MB]     (default 10, or QV5_BENCH_SIZE)
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/orders.hpp"
#include "core/dynlib.hpp"
#include "core/files.hpp"
#include "core/http_server/http_server.hpp"
#include "core/numfmt.hpp"
#include "engine/qv5.hpp"
#include "query/vault.hpp"

// Builds one queryable container in a temp file and measures two ways of querying it. An HTTP
// server runs on a background thread of this same process, so its worker load shares the machine
// with the libcurl clients. For each query the whole client load finishes first and only then do
// the one-shot processes run, so the two measurements never compete with each other. Both read the
// same container with the same SQL text, and their median latencies give the printed ratio.
extern char** environ;

namespace {

using namespace qv5;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
// The quick run keeps the p99 to a few hundred requests per query.
const int kPerThread = bench::bench_size() > 10 ? 500 : 100;
constexpr int kProcessRuns = 20;

// libcurl takes any return value other than the byte count it passed as a write error and aborts
// the transfer. The buffer is replaced on each call, not appended to, which is enough because
// nobody reads the body.
size_t sink(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->assign(data, size * n);
  return size * n;
}

// Takes the vector by value so that sorting leaves the caller's order alone. The index is p times
// the count, rounded down: 800 samples give index 792 for p99, and 20 give index 10 for p50. The
// clamp keeps p = 1 inside the vector.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

struct Load {
  double seconds = 0;
  std::vector<double> latencies;  // ms
  int failures = 0;
};

// Each thread writes only to its own slot of `lat` and `fails`, so no lock is needed. The slots
// are merged after every join.
Load run_load(int port, const std::string& body) {
  Load load;
  std::vector<std::vector<double>> lat(kThreads);
  std::vector<int> fails(kThreads, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/query";
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  // `t` is captured by value because the loop goes on changing it while the threads run.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // An easy handle must not be used by two threads at once, so each thread has its own and
      // reuses it for all its requests.
      CURL* c = curl_easy_init();
      std::string out;
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      // libcurl keeps this pointer without copying the data; `body` stays valid because the
      // threads are joined before the function returns.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
      curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
      for (int i = 0; i < kPerThread; ++i) {
        const auto s = Clock::now();
        long code = 0;
        // `code` is read only after a completed transfer, through the comma operator, so transport
        // errors and statuses other than 200 both count as failures.
        if (curl_easy_perform(c) != CURLE_OK ||
            (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code), code != 200))
          ++fails[t];
        // Failed requests are timed too, so they count in the percentiles and in the request rate.
        lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      }
      curl_easy_cleanup(c);
    });
  for (auto& th : threads) th.join();
  load.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int t = 0; t < kThreads; ++t) {
    load.latencies.insert(load.latencies.end(), lat[t].begin(), lat[t].end());
    load.failures += fails[t];
  }
  return load;
}

// One qv5_sql process per query; its latencies in ms.
std::vector<double> run_processes(const std::string& exe, const std::string& file, const std::string& sql) {
  std::vector<double> out;
  for (int i = 0; i < kProcessRuns; ++i) {
    // posix_spawn wants mutable, null-terminated argument strings; `argv` points into `copy`,
    // which must therefore outlive the call.
    std::vector<std::string> copy{exe, file, sql};
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const auto s = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
      int ws = 0;
      ::waitpid(pid, &ws, 0);
    }
    posix_spawn_file_actions_destroy(&fa);
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = bench::megabytes_arg(argc, argv, 1, bench::bench_size());
  const bench::Table t = bench::generate(mb << 20);
  TempFile src(".csv", "bench_vault");
  src.write(t.csv);
  src.close();
  TempFile qfile(".qv5", "bench_vault");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qcolumnar", src.path(), qfile.path(), o);
  std::printf("table %s B (%s rows), qcolumnar container %s B\n", group_digits(int64_t(t.csv.size())).c_str(),
              group_digits(int64_t(t.line_starts.size())).c_str(),
              group_digits(int64_t(*file_size(qfile.path()))).c_str());

  // Done while the process has no client threads yet, since global setup is not thread-safe in
  // every libcurl build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  vault::VaultOptions vo;
  http::ServerOptions so;
  so.max_body_bytes = 64 * 1024;
  // Eight clients with one outstanding request each stay far below this limit.
  so.max_active_requests = 64;
  const std::string container = qfile.path();
  // The handler holds `container` and `vo` by reference, so both must outlive the server.
  http::Server server(so, [&](const http::Request& r) { return vault::handle(container, vo, r); });
  std::thread serving([&] { server.run(); });

  const uint64_t span = t.last_ts - t.first_ts;
  // With a span of 1,000,000 the range runs from first_ts + 500,000 to first_ts + 510,000.
  const uint64_t lo = t.first_ts + span / 2, hi = lo + span / 100;
  const std::vector<std::pair<const char*, std::string>> queries = {
      {"point query on id", "SELECT * WHERE id = " + std::to_string(t.line_starts.size() / 2)},
      {"1% range on ts", "SELECT id, amount WHERE ts BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi)},
  };
  const std::string qv5_sql = program_dir() + "/qv5_sql";
  std::printf("%d client threads x %d requests each, loopback; qv5_sql: %d runs one after another\n\n", kThreads,
              kPerThread, kProcessRuns);
  std::printf("%-20s %10s %10s %10s %8s %16s %12s\n", "query", "req/s", "p50 ms", "p99 ms", "failed",
              "qv5_sql p50 ms", "ratio");
  for (const auto& [title, sql] : queries) {
    // The SQL goes into the JSON string unescaped, so a query added above must contain no double
    // quote or backslash.
    const Load load = run_load(server.port(), "{\"sql\": \"" + sql + "\"}");
    const std::vector<double> proc = run_processes(qv5_sql, container, sql);
    const double p50 = percentile(load.latencies, 0.50);
    std::printf("%-20s %10.0f %10.2f %10.2f %8d %16.2f %11.1fx\n", title,
                double(load.latencies.size()) / load.seconds, p50, percentile(load.latencies, 0.99), load.failures,
                percentile(proc, 0.50), percentile(proc, 0.50) / std::max(p50, 1e-9));
  }
  // Must come before the join, which waits for `run()` to return.
  server.stop();
  serving.join();
  curl_global_cleanup();
  return 0;
}
