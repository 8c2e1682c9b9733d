// S3 read gateway on a generated table tiered into a root (one container):
//   - whole-object and 1 MiB ranged GETs from the RAM cache through libcurl
//     with SigV4 (8 threads, a fixed count each): requests/s and MB/s,
//   - the first listing (it materialises the object to size it) against a
//     memoised one,
//   - a select of a 1% id range: latency and bytes_read / total_block_bytes,
//     next to pyarrow reading the same object through S3FileSystem and
//     filtering, and pyarrow reading the local Parquet file and filtering.
//
//   bench_s3gateway [ROWS]     (default 200000)
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/sha256.hpp"
#include "services/cold_tier/cold_tier.hpp"
#include "services/s3_gateway/s3_gateway.hpp"

#include "bench/python_peer.hpp"

namespace {

using namespace qv5;
using bench::python;
using bench::Quiet;
using Clock = std::chrono::steady_clock;

// Run with python -c, so argv[1] is the row count and argv[2] the output path. Ids are 0 to n-1
// without gaps, which makes the number of rows in an id range known in advance; the seed keeps the
// other columns repeatable.
const char* const GENERATE =
    "import sys, random, pyarrow as pa, pyarrow.parquet as pq\n"
    "n = int(sys.argv[1]); rnd = random.Random(11)\n"
    "ids = list(range(n))\n"
    "amount = [rnd.randrange(1000000) / 100.0 for _ in ids]\n"
    "city = [('Oslo', 'Rome', 'Lima', 'Pune')[rnd.randrange(4)] for _ in ids]\n"
    "pq.write_table(pa.table({'id': pa.array(ids, pa.int64()), 'amount': amount, 'city': city}), sys.argv[2])\n";

// The first S3 read is a warm-up whose result is dropped. The script then prints remote seconds,
// remote rows, local seconds and local rows, in the order the sscanf in run expects. Each timing
// covers reading the whole table and then filtering it, with both ends of the id range included.
const char* const PYARROW =
    "import sys, time, pyarrow.parquet as pq, pyarrow.fs as fs, pyarrow.compute as pc\n"
    "endpoint, path, lo, hi = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])\n"
    "s3 = fs.S3FileSystem(endpoint_override=endpoint, scheme='http', access_key='AK', secret_key='SK', region='us-east-1')\n"
    "def run(src, **kw):\n"
    "    t = time.perf_counter(); tb = pq.read_table(src, **kw)\n"
    "    m = tb.filter(pc.and_(pc.greater_equal(tb['id'], lo), pc.less_equal(tb['id'], hi)))\n"
    "    return time.perf_counter() - t, m.num_rows\n"
    "run('qv5/t.parquet', filesystem=s3)\n"
    "print(*run('qv5/t.parquet', filesystem=s3), *run(path))\n";

// libcurl may call this several times for one response, so it appends. Returning anything other
// than size * n would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One signed request through libcurl; the body it got back.
struct Signed {
  // One handle serves many get calls, which lets libcurl reuse its connection between them.
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string body;
  // The payload hash is fixed at construction, so an object can only send requests with that body;
  // the default suits a GET, whose body is empty.
  explicit Signed(const std::string& payload = "") {
    headers = curl_slist_append(headers, ("x-amz-content-sha256: " + sha256_hex(payload)).c_str());
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(curl, CURLOPT_USERPWD, "AK:SK");
    // libcurl keeps the pointer without copying the list, so the list is freed only in the
    // destructor.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    // libcurl holds the address of body, so the object has to stay where it was built.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  }
  ~Signed() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  // Returns the HTTP status, error statuses included; only a failed transfer throws. A handle that
  // has been given POSTFIELDS sends a POST through here as well.
  long get(const std::string& url, const char* range = nullptr) {
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // A null range clears one left by an earlier call, so the whole object is requested.
    curl_easy_setopt(curl, CURLOPT_RANGE, range);
    if (curl_easy_perform(curl) != CURLE_OK) throw RuntimeError("request failed: " + url);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Total requests are 8 times per_thread: 50 gives 400 and 100 gives 800. The clock also covers
// starting the threads and creating their handles.
void load(const std::string& base, const char* label, const char* range, int per_thread) {
  constexpr int THREADS = 8;
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> failures{0};
  const auto t = Clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < THREADS; ++i)
    pool.emplace_back([&] {
      // Each thread builds its own object because a curl easy handle must not be used by two
      // threads at once.
      Signed s;
      for (int k = 0; k < per_thread; ++k) {
        const long code = s.get(base + "/qv5/t.parquet", range);
        // A whole-object GET answers 200 and a ranged one 206; other statuses count as failures
        // without stopping the run.
        if (code != 200 && code != 206) ++failures;
        bytes += s.body.size();
      }
    });
  for (auto& th : pool) th.join();
  const double secs = seconds_since(t);
  const int n = THREADS * per_thread;
  std::printf("%-28s %6d req  %9.0f req/s  %9.1f MB/s  (%d failed)\n", label, n, n / secs,
              static_cast<double>(bytes) / secs / 1e6, failures.load());
}

int run(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 200000;
  TempDirectory dir("bench-s3gateway-");
  const std::string work = dir.path();
  const std::string root = work + "/root";
  const std::string parquet = work + "/t.parquet";
  ::mkdir(root.c_str(), 0700);
  const auto gen = run_process({python(), "-c", GENERATE, std::to_string(rows), parquet});
  if (gen.status != 0) throw RuntimeError("generating the table failed: " + gen.err);
  {
    Quiet quiet;
    if (!cold_tier::tier_file(parquet, root + "/t.parquet.qv5")) throw RuntimeError("tiering failed");
  }
  std::printf("table: %lld rows, Parquet %llu B, container %llu B\n", static_cast<long long>(rows),
              static_cast<unsigned long long>(*file_size(parquet)),
              static_cast<unsigned long long>(*file_size(root + "/t.parquet.qv5")));

  s3::S3GatewayOptions o;
  // These keys have to match the ones in Signed and in the PYARROW script, which sign their
  // requests with them.
  o.access_key = "AK";
  o.secret_key = "SK";
  o.cache_dir = work + "/cache";
  s3::S3Gateway gw(root, o);
  const std::string base = gw.start();
  // Comes before the first Signed and before load starts its threads, so that curl_easy_init does
  // not have to initialise the library from several threads.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  Signed s;
  double first = 0, again = 0;
  {
    Quiet quiet;
    auto t = Clock::now();
    // Runs ahead of the load calls, so no GET of the object precedes the first listing.
    s.get(base + "/qv5?list-type=2");
    first = seconds_since(t);
    t = Clock::now();
    s.get(base + "/qv5?list-type=2");
    again = seconds_since(t);
  }
  std::printf("first listing (materialises) %.1f ms, memoised listing %.2f ms\n", first * 1e3, again * 1e3);
  load(base, "whole-object GET (RAM)", nullptr, 50);
  load(base, "1 MiB ranged GET (RAM)", "0-1048575", 100);

  // With 200000 rows, lo is 100000 and hi is 101999; both ends count, giving 2000 rows. Below 100
  // rows, hi falls under lo and the range is empty.
  const int64_t lo = rows / 2, hi = lo + rows / 100 - 1;
  const std::string req =
      "{\"where\": {\"id\": [" + std::to_string(lo) + ", " + std::to_string(hi) + "]}, \"limit\": 100000}";
  // Built from req so that the signed hash matches the body sent.
  Signed post(req);
  // Setting the fields turns the request into a POST. libcurl does not copy the string, so req
  // must outlive both calls below.
  curl_easy_setopt(post.curl, CURLOPT_POSTFIELDS, req.c_str());
  post.get(base + "/qv5/t.parquet?select=");  // opens the reader
  const auto t = Clock::now();
  post.get(base + "/qv5/t.parquet?select=");
  const double select_secs = seconds_since(t);
  const Json answer = json_loads(post.body);
  const Json& st = answer.at("stats");
  std::printf("1%% range select: %.1f ms, %lld rows, bytes_read %lld of total_block_bytes %lld (%.1f%%)\n",
              select_secs * 1e3, static_cast<long long>(answer.at("row_count").get<int64_t>()),
              static_cast<long long>(st.at("bytes_read").get<int64_t>()),
              static_cast<long long>(st.at("total_block_bytes").get<int64_t>()),
              100.0 * st.at("bytes_read").get<double>() / std::max(1.0, st.at("total_block_bytes").get<double>()));
  const auto py = run_process({python(), "-c", PYARROW, base.substr(7), parquet, std::to_string(lo),
                               std::to_string(hi)});
  double remote = 0, local = 0;
  long long remote_rows = 0, local_rows = 0;
  // All four numbers must parse; otherwise the script's error output is printed and the benchmark
  // still finishes normally.
  if (py.status == 0 && std::sscanf(py.out.c_str(), "%lf %lld %lf %lld", &remote, &remote_rows, &local,
                                    &local_rows) == 4)
    std::printf("pyarrow S3FileSystem read + filter: %.1f ms (%lld rows); local Parquet read + filter: %.1f ms\n",
                remote * 1e3, remote_rows, local * 1e3);
  else
    std::printf("pyarrow comparison failed: %s\n", py.err.c_str());
  gw.stop();
  curl_global_cleanup();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Catching here ensures the stack unwinds, so the locals of run are destroyed before the process
  // exits with status 1.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
