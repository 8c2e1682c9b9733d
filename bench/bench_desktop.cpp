// The desktop app's overhead: a 1% range query on a generated qcolumnar
// container through POST /api/query of a running qv5_desktop, next to the
// `qv5 query` program on the same file; and an upload through POST
// /api/compress, next to `qv5 compress auto` on the same bytes. The ratios
// are what the app adds (HTTP, JSON, the upload's temporary copy).
//
//   bench_desktop [MB] [upload MB]     (defaults the QV5_BENCH_SIZE, and 4 (32 with QV5_BENCH_SIZE))
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/orders.hpp"
#include "core/dynlib.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/process.hpp"
#include "engine/qv5.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace qv5;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The port in the start-up line of qv5_desktop, or 0.
int desktop_port(test::ServiceProgram& desktop) {
  const std::string line = desktop.line();
  const size_t colon = line.rfind(':', line.find("  (auth="));
  return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

size_t keep(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One POST; the status, or 0 when the exchange failed.
long post(int port, const std::string& path, const std::string& body, const std::string& filename,
          std::string& reply) {
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* h = curl_slist_append(nullptr, "X-QV5-Key: bench");
  h = curl_slist_append(h, ("X-Filename: " + filename).c_str());
  h = curl_slist_append(h, "Expect:");
  reply.clear();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  long code = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return code;
}

template <class F>
std::vector<double> timed(int runs, F&& f) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    const auto s = Clock::now();
    f();
    out.push_back(std::chrono::duration<double>(Clock::now() - s).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = bench::megabytes_arg(argc, argv, 1, bench::bench_size());
  // Six compresses of the upload: 4 MB in the quick run.
  const size_t upload_mb = bench::megabytes_arg(argc, argv, 2, bench::bench_size() > 10 ? 32 : 4);
  const std::string bin = program_dir();
  TempDirectory work("bench_desktop");
  const bench::Table t = bench::generate(mb << 20);
  const std::string csv_path = work.path() + "/orders.csv";
  write_file(csv_path, t.csv);
  const std::string container = work.path() + "/orders.qv5";
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qcolumnar", csv_path, container, o);
  std::printf("table %s B (%s rows), qcolumnar container %s B\n", group_digits(int64_t(t.csv.size())).c_str(),
              group_digits(int64_t(t.line_starts.size())).c_str(), group_digits(int64_t(*file_size(container))).c_str());

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string outdir = work.path() + "/out";
  test::ServiceProgram desktop(bin + "/qv5_desktop",
                               {"--port", "0", "--no-browser", "--key", "bench", "--outdir", outdir});
  const int port = desktop_port(desktop);
  if (port == 0) {
    std::fprintf(stderr, "qv5_desktop did not start\n");
    return 1;
  }

  // 1% range on ts, all matching rows materialised, the first 1000 returned.
  const uint64_t span = t.last_ts - t.first_ts;
  const uint64_t lo = t.first_ts + span / 2, hi = lo + span / 100;
  const std::string body = "{\"path\": \"" + container + "\", \"where\": {\"1\": [" + std::to_string(lo) + ", " +
                           std::to_string(hi) + "]}, \"limit\": 1000}";
  std::string reply;
  long status = 0;
  const double app_q = median(timed(kRuns, [&] { status = post(port, "/api/query", body, "-", reply); }));
  const std::vector<std::string> qargs{bin + "/qv5", "query", container, "--where",
                                       "1:" + std::to_string(lo) + ":" + std::to_string(hi), "--limit", "1000"};
  const double cli_q = median(timed(kRuns, [&] { run_process(qargs); }));
  std::printf("\n1%% range query (%d runs, median)   status %ld\n", kRuns, status);
  std::printf("  %-28s %10.3f s\n  %-28s %10.3f s\n  %-28s %10.2fx\n", "POST /api/query", app_q, "qv5 query", cli_q,
              "app / cli", app_q / std::max(cli_q, 1e-9));

  // Upload and compress.
  const std::string upload = t.csv.substr(0, std::min(t.csv.size(), upload_mb << 20));
  const std::string upload_path = work.path() + "/upload.csv";
  write_file(upload_path, upload);
  const double mbytes = double(upload.size()) / 1e6;
  const double app_c = median(timed(3, [&] { status = post(port, "/api/compress", upload, "upload.csv", reply); }));
  const size_t at = reply.find("\"codec\": \"");
  const std::string codec = at == std::string::npos ? "?" : reply.substr(at + 10, reply.find('"', at + 10) - at - 10);
  const std::vector<std::string> cargs{bin + "/qv5", "compress", "auto", upload_path, work.path() + "/cli.qv5"};
  const double cli_c = median(timed(3, [&] { run_process(cargs); }));
  std::printf("\nupload of %.1f MB (3 runs, median)   status %ld, codec %s\n", mbytes, status, codec.c_str());
  std::printf("  %-28s %10.2f MB/s\n  %-28s %10.2f MB/s\n  %-28s %10.2fx\n", "POST /api/compress", mbytes / app_c,
              "qv5 compress auto", mbytes / cli_c, "app time / cli time", app_c / std::max(cli_c, 1e-9));
  curl_global_cleanup();
  return 0;
}
