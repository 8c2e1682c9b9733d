// The object store as a store: generated CSV, NDJSON and log files (and the
// repository's samples) PUT and GET through libcurl with SigV4 on loopback:
//   - MB/s each way and the bytes stored, beside xz -9 and zstd -19 of the
//     same file (size, compression and decompression time): what the engine
//     costs and saves on the way in and out,
//   - a 1 KiB ranged GET next to a whole GET (every read decodes the object),
//   - the PUT time per 100 MB of CSV, NDJSON and log objects (wall and
//     CPU-s), the figures docs/object-store.md gives for a client's read
//     time-out, and the CPU a PUT costs after its client gave up
//     (`bench_cloud --put-times [MB]` runs this alone),
//   - a large log PUT to the store run as its own process (`qv5_cloud`)
//     next to `qv5 compress auto` of the same file: wall and CPU seconds and
//     peak RSS, then the peak RSS of a GET of it (goal lines),
//   - GETs of large log, CSV and NDJSON objects (one per codec the store
//     picks for them): wall and CPU seconds and the store's peak RSS of a
//     whole GET and of a 1 KiB range at the object's head (goal: under
//     128 MiB whatever the object's size),
//   - reads after a restart: the first GET of a large object and the first
//     listing, which settle what they read once per process, against the
//     second,
//   - listings of 20,000 log objects (and 100,000 from QV5_BENCH_SIZE=100
//     on): the first full listing, which decodes each object once, the
//     second, and both after a restart (goal: no decode again, a few
//     CPU-s per 100,000 objects); `bench_cloud --listings [N]` runs this
//     alone,
//   - one flat folder of 100,000 keys (20,000 in the quick run) listed 100
//     keys a page after a restart: a first page, a page from the middle
//     (start-after) and the full walk, CPU-s beside wall time (goal: a page
//     costs what it lists, at most 0.25 CPU-s per 1000 objects listed);
//     `bench_cloud --flat [N]` runs this alone,
//   - HEAD, GET and a range GET of a 200 KB object while a 10 MB PUT holds
//     the store's one compress slot (QV5_CLOUD_WORKERS=1),
//   - the load mix: 32 client threads, 70% GET, 20% PUT, 10% list of small
//     log objects, against the store and against moto's server (which keeps
//     objects as they are), so the cost of compress-on-PUT is on record.
// No pass/fail times.
//
//   bench_cloud [MB]     (default: QV5_BENCH_SIZE, 10 for the quick run;
//                         the large objects are 10 MB there and only the log
//                         is generated, 200 MB and every kind from 100 on;
//                         the mix runs 8 s there, 60 s from 100 on)
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "bench/python_peer.hpp"
#include "bench/server_proc.hpp"
#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "services/cloud/cloud_service.hpp"

namespace {

using namespace qv5;
using bench::Quiet;
using bench::XorShift;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One SigV4-signed request; the status and the body it got back.
struct Reply {
  long status = 0;
  std::string body;
};

Reply request(const std::string& url, const char* method, const std::string& payload = "",
              const char* range = nullptr) {
  Reply r;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("x-amz-content-sha256: " + sha256_hex(payload)).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(curl, CURLOPT_USERPWD, "AK:SK");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  if (std::string(method) == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  if (range) curl_easy_setopt(curl, CURLOPT_RANGE, range);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw RuntimeError("request failed: " + url);
  return r;
}

Bytes generated(const std::string& kind, size_t bytes) {
  static const char* const cities[] = {"Oslo", "Rome", "Lima", "Pune", "Kyiv", "Baku"};
  static const char* const users[] = {"root", "admin", "deploy", "alice", "bob", "git"};
  XorShift rnd;
  Bytes out;
  if (kind == "csv") out = "id,ts,city,amount,status\n";
  for (uint64_t i = 0; out.size() < bytes; ++i) {
    const uint64_t r = rnd();
    const std::string city = cities[r % 6], user = users[(r >> 8) % 6];
    const std::string amount = std::to_string((r >> 16) % 100000) + "." + std::to_string((r >> 40) % 100);
    const uint64_t ts = 1700000000 + i * 3 + (r >> 50) % 3;
    if (kind == "csv") {
      out += std::to_string(i) + "," + std::to_string(ts) + "," + city + "," + amount + "," +
             ((r >> 33) % 10 ? "ok" : "failed") + "\n";
    } else if (kind == "ndjson") {
      out += "{\"id\": " + std::to_string(i) + ", \"ts\": " + std::to_string(ts) + ", \"city\": \"" + city +
             "\", \"amount\": " + amount + ", \"user\": \"" + user + "\"}\n";
    } else {
      out += "Dec 13 " + std::to_string(10 + (i / 3600) % 14) + ":" + std::to_string(10 + (i / 60) % 50) + ":" +
             std::to_string(10 + i % 50) + " gw sshd[" + std::to_string(1000 + (r >> 20) % 9000) + "]: " +
             ((r >> 33) % 4 ? "Accepted publickey for " : "Failed password for ") + user + " from 10.0." +
             std::to_string((r >> 24) % 256) + "." + std::to_string((r >> 32) % 256) + " port " +
             std::to_string(1024 + (r >> 44) % 60000) + " ssh2\n";
    }
  }
  return out;
}

void row(const std::string& name, const std::string& base, const Bytes& data, cloud::CloudStore& store) {
  const std::string url = base + "/qv5/bench/" + name;
  double up = 0, down = 0, ranged = 0;
  {
    Quiet quiet;  // every decode reports on standard output
    auto t = Clock::now();
    const Reply put = request(url, "PUT", data);
    up = seconds_since(t);
    if (put.status != 200) throw RuntimeError("PUT " + name + " answered " + std::to_string(put.status));
    t = Clock::now();
    const Reply whole = request(url, "GET");
    down = seconds_since(t);
    if (whole.body != data) throw RuntimeError("GET " + name + " differs from the upload");
    t = Clock::now();
    const Reply part = request(url, "GET", "", "0-1023");
    ranged = seconds_since(t);
    if (part.status != 206 || part.body != data.substr(0, 1024)) throw RuntimeError("ranged GET " + name);
  }
  const Json m = *store.meta("bench/" + name);
  // The two peers are single-threaded and timed each on its own thread, so
  // they run at once.
  Bytes xz, zs;
  double xz_c = 0, xz_d = 0, zs_c = 0, zs_d = 0;
  std::thread xz_run([&] {
    xz_c = bench::time_it([&] { xz = xz_compress(data, 9); });
    xz_d = bench::time_it([&] { (void)xz_decompress(xz, data.size() + 1); });
  });
  zs_c = bench::time_it([&] { zs = zstd_compress(data, 19); });
  zs_d = bench::time_it([&] { (void)zstd_decompress(zs, data.size() + 1); });
  xz_run.join();
  const double mb = static_cast<double>(data.size()) / 1e6;
  std::printf("%-24s %8.2f MB  PUT %6.2f MB/s  GET %6.1f MB/s  1 KiB GET %8.1f ms (whole GET %8.1f ms)\n",
              name.c_str(), mb, mb / up, mb / down, ranged * 1e3, down * 1e3);
  std::printf("%-24s stored %10lld B (%s)  xz -9 %10zu B c %6.2f s d %6.3f s  zstd -19 %10zu B c %6.2f s d %6.3f s\n",
              "", static_cast<long long>(m["compressed_bytes"].get<int64_t>()), m["codec"].get<std::string>().c_str(),
              xz.size(), xz_c, xz_d, zs.size(), zs_c, zs_d);
}

size_t discard(char*, size_t size, size_t n, void* count) {
  *static_cast<uint64_t*>(count) += size * n;
  return size * n;
}

// A signed request whose body comes from / goes to nowhere in this process:
// PUT streams `file`, GET counts the bytes. Returns the status (0 when the
// transfer failed). With `give_up_ms`, the client closes the connection
// after that long, as a client whose read time-out fired does.
long stream_request(const std::string& url, const char* method, const std::string& file, uint64_t* got,
                    long give_up_ms = 0) {
  CURL* curl = curl_easy_init();
  FILE* in = nullptr;
  curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(curl, CURLOPT_USERPWD, "AK:SK");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  uint64_t sink = 0;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, got ? got : &sink);
  if (give_up_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, give_up_ms);
  if (std::string(method) == "PUT") {
    in = std::fopen(file.c_str(), "rb");
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READDATA, in);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*file_size(file)));
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (in) std::fclose(in);
  return rc == CURLE_OK ? status : 0;
}

// The store as its own process over `root`, with keys, taking uploads of up
// to 4 GiB.
std::unique_ptr<bench::ServerProcess> store_process(const std::string& root) {
  const uint16_t port = bench::free_port();
  auto store = std::make_unique<bench::ServerProcess>(
      std::vector<std::string>{bench::own_bin_dir() + "/qv5_cloud", "serve", root, "--port", std::to_string(port)},
      std::vector<std::string>{"QV5_CLOUD_ACCESS_KEY=AK", "QV5_CLOUD_SECRET_KEY=SK", "QV5_CLOUD_MAX_PUT_MB=4096"},
      port);
  if (!store->ok()) throw RuntimeError("qv5_cloud did not start");
  return store;
}

// A large log PUT to the store as its own process against `qv5 compress
// auto` of the file, then a GET of it.
void large_put(size_t mb) {
  TempDirectory dir("bench-cloud-large-");
  const std::string file = dir.path() + "/big.log";
  write_file(file, generated("log", mb * 1000000));
  const std::string bin = bench::own_bin_dir();
  const bench::ChildRun cli = bench::run_child({bin + "/qv5", "compress", "auto", file, dir.path() + "/cli.qv5"}, {});
  std::remove((dir.path() + "/cli.qv5").c_str());

  const uint16_t port = bench::free_port();
  bench::ServerProcess store({bin + "/qv5_cloud", "serve", dir.path() + "/root", "--port", std::to_string(port)},
                             {"QV5_CLOUD_ACCESS_KEY=AK", "QV5_CLOUD_SECRET_KEY=SK", "QV5_CLOUD_MAX_PUT_MB=4096"},
                             port);
  if (!store.ok()) throw RuntimeError("qv5_cloud did not start");
  const double base_rss = store.status_mib("VmRSS");
  store.reset_peak();
  const double cpu0 = store.cpu_seconds();
  auto t = Clock::now();
  const long put = stream_request(store.url() + "/qv5/big.log", "PUT", file, nullptr);
  const double put_s = seconds_since(t);
  const double put_cpu = store.cpu_seconds() - cpu0;
  const double put_rss = store.status_mib("VmHWM");
  store.reset_peak();
  uint64_t got = 0;
  t = Clock::now();
  const long get = stream_request(store.url() + "/qv5/big.log", "GET", "", &got);
  const double get_s = seconds_since(t);
  const double get_rss = store.status_mib("VmHWM");
  std::printf("\nlarge log PUT (%zu MB) to qv5_cloud as its own process (idle RSS %.0f MiB)\n", mb, base_rss);
  std::printf("  %-28s %8.1f s wall %8.1f CPU-s %8.0f MiB peak%s\n", "qv5 compress auto", cli.seconds,
              cli.cpu_seconds, cli.rss_mib, cli.ok ? "" : "  FAILED");
  std::printf("  %-28s %8.1f s wall %8.1f CPU-s %8.0f MiB peak  (status %ld)\n", "PUT", put_s, put_cpu, put_rss, put);
  std::printf("  %-28s %8.1f s wall %8s       %8.0f MiB peak  (status %ld, %llu bytes)\n", "GET", get_s, "", get_rss,
              get, static_cast<unsigned long long>(got));
  bench::goal("cloud PUT wall / qv5 compress auto", put_s / std::max(cli.seconds, 1e-9), "<=", 1.3);
  bench::goal("cloud PUT CPU-s / qv5 compress auto", put_cpu / std::max(cli.cpu_seconds, 1e-9), "<=", 1.3);
  bench::goal("cloud PUT peak RSS MiB - qv5 compress auto's", put_rss - cli.rss_mib, "<=", 64);
  bench::goal("cloud GET peak RSS MiB", get_rss, "<=", 128);
}

// One GET's figures against a store process: wall, the store's CPU-s and
// its peak RSS during the GET.
struct GetRun {
  long status = 0;
  uint64_t bytes = 0;
  double wall = 0, cpu = 0, rss = 0;
};

GetRun measured_get(const bench::ServerProcess& store, const std::string& url, const char* range = nullptr) {
  GetRun g;
  store.reset_peak();
  const double cpu0 = store.cpu_seconds();
  const auto t = Clock::now();
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(curl, CURLOPT_USERPWD, "AK:SK");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &g.bytes);
  if (range) curl_easy_setopt(curl, CURLOPT_RANGE, range);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &g.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) g.status = 0;
  g.wall = seconds_since(t);
  g.cpu = store.cpu_seconds() - cpu0;
  g.rss = store.status_mib("VmHWM");
  return g;
}

// Large objects of each shape PUT to a store process, then each read whole
// and by a 1 KiB range while the store's peak RSS is watched. The GET sends
// the original as the engine rebuilds it; what stays is the container's
// streams: qcolumnar's are compressed blocks, the raw fallback is read from
// the file, and ssh and log keep their large streams in scratch files and
// hold one stream's decoder at a time, but json unpacks every stream whole,
// so its peak grows with the object (at 200 MB: 293 MiB, against 78 for
// qcolumnar).
void large_gets(size_t mb) {
  TempDirectory dir("bench-cloud-gets-");
  const std::unique_ptr<bench::ServerProcess> running = store_process(dir.path() + "/root");
  bench::ServerProcess& store = *running;
  std::printf("\nGETs of %zu MB objects from qv5_cloud as its own process (goal: peak RSS under 128 MiB)\n", mb);
  // The quick run reads one object; the others take the same road with
  // another codec's decoder.
  const std::vector<const char*> kinds =
      bench::bench_size() >= 100 ? std::vector<const char*>{"log", "csv", "ndjson"} : std::vector<const char*>{"log"};
  for (const char* kind : kinds) {
    const std::string file = dir.path() + "/big." + kind;
    write_file(file, generated(kind, mb * 1000000));
    const std::string url = store.url() + "/qv5/big." + kind;
    const auto t = Clock::now();
    const long put = stream_request(url, "PUT", file, nullptr);
    const double put_s = seconds_since(t);
    std::remove(file.c_str());
    if (put != 200) {
      std::printf("  %-7s PUT answered %ld\n", kind, put);
      continue;
    }
    const Json m = json_loads(read_file(dir.path() + "/root/big." + kind + ".qv5meta"));
    const std::string codec = m["codec"].get<std::string>();
    const GetRun whole = measured_get(store, url);
    const GetRun head = measured_get(store, url, "0-1023");
    std::printf("  %-7s codec %-10s stored %11lld B  PUT %6.1f s\n", kind, codec.c_str(),
                static_cast<long long>(m["compressed_bytes"].get<int64_t>()), put_s);
    std::printf("  %-7s GET whole   %6.2f s wall %6.2f CPU-s %6.0f MiB peak  (status %ld, %llu bytes)\n", "",
                whole.wall, whole.cpu, whole.rss, whole.status, static_cast<unsigned long long>(whole.bytes));
    std::printf("  %-7s GET 1 KiB   %6.2f s wall %6.2f CPU-s %6.0f MiB peak  (status %ld, %llu bytes)\n", "",
                head.wall, head.cpu, head.rss, head.status, static_cast<unsigned long long>(head.bytes));
    bench::goal("cloud GET peak RSS MiB, " + std::string(kind) + " object (" + codec + ")", whole.rss, "<=", 128);
  }
}

// Reads after a restart: the store settles an object (decodes it to its
// end, writing nothing) the first time any road asks for it in a process,
// then answers from what it kept while the file stays the same. A store of
// 200 small log objects and one large one, restarted: the first GET of the
// large object against the second, and the first listing (which settles
// every object it lists) against the second.
void reads_after_a_restart(size_t mb) {
  TempDirectory dir("bench-cloud-restart-");
  const std::string bin = bench::own_bin_dir();
  const std::string root = dir.path() + "/root";
  const std::vector<std::string> env = {"QV5_CLOUD_ACCESS_KEY=AK", "QV5_CLOUD_SECRET_KEY=SK",
                                        "QV5_CLOUD_MAX_PUT_MB=4096"};
  const size_t small = 200;
  {
    const uint16_t port = bench::free_port();
    bench::ServerProcess store({bin + "/qv5_cloud", "serve", root, "--port", std::to_string(port)}, env, port);
    if (!store.ok()) throw RuntimeError("qv5_cloud did not start");
    const Bytes piece = generated("log", 64 * 1024);
    for (size_t i = 0; i < small; ++i) request(store.url() + "/qv5/s/" + std::to_string(1000 + i) + ".log", "PUT", piece);
    const std::string file = dir.path() + "/big.log";
    write_file(file, generated("log", mb * 1000000));
    stream_request(store.url() + "/qv5/big.log", "PUT", file, nullptr);
    std::remove(file.c_str());
  }
  const uint16_t port = bench::free_port();
  bench::ServerProcess store({bin + "/qv5_cloud", "serve", root, "--port", std::to_string(port)}, env, port);
  if (!store.ok()) throw RuntimeError("qv5_cloud did not start");
  std::printf("\nreads after a restart: %zu objects of 64 KiB and one of %zu MB (each settled once per process)\n",
              small, mb);
  for (const char* when : {"first", "second"}) {
    const GetRun g = measured_get(store, store.url() + "/qv5/big.log");
    std::printf("  %-6s GET of the %zu MB object %6.2f s wall %6.2f CPU-s  (status %ld, %llu bytes)\n", when, mb,
                g.wall, g.cpu, g.status, static_cast<unsigned long long>(g.bytes));
  }
  for (const char* when : {"first", "second"}) {
    const double cpu0 = store.cpu_seconds();
    const auto t = Clock::now();
    const Reply r = request(store.url() + "/qv5?list-type=2&prefix=s/", "GET");
    size_t listed = 0;
    for (size_t at = 0; (at = r.body.find("<Key>", at)) != std::string::npos; ++at) ++listed;
    std::printf("  %-6s listing of %zu objects   %6.2f s wall %6.2f CPU-s  (status %ld, %zu listed)\n", when, small,
                seconds_since(t), store.cpu_seconds() - cpu0, r.status, listed);
  }
}

// A whole listing paged as S3 clients page it (1000 keys a page); the keys
// it gave. `prefix` as sent in the query.
size_t full_listing(const std::string& base, const std::string& prefix) {
  size_t listed = 0;
  std::string token;
  while (true) {
    // The parameters in the order a signature takes them ("/" sent as
    // %2F): the signing client takes the query as written.
    const std::string url = base + "/qv5?" + (token.empty() ? "" : "continuation-token=" + token + "&") +
                            "list-type=2&prefix=" + prefix;
    const Reply r = request(url, "GET");
    if (r.status != 200) throw RuntimeError("listing answered " + std::to_string(r.status) + ": " + r.body);
    for (size_t at = 0; (at = r.body.find("<Key>", at)) != std::string::npos; ++at) ++listed;
    const size_t t = r.body.find("<NextContinuationToken>");
    if (t == std::string::npos) return listed;
    token = r.body.substr(t + 23, r.body.find("</NextContinuationToken>") - t - 23);
  }
}

// Listings of a store of `n` log objects of 5 to 60 KB (the pairs of eight
// uploads copied under `n` keys in folders of 1000, as a restored backup
// places them): the first full listing after a start settles every object
// (one decode each), the second in that process, then both again after a
// restart, which the store answers from its verdict journal.
void listings_at_scale(size_t n) {
  TempDirectory dir("bench-cloud-listing-");
  const std::string root = dir.path() + "/root";
  {
    Quiet quiet;
    cloud::CloudStore store(root);
    for (int k = 0; k < 8; ++k) store.put("src/" + std::to_string(k) + ".log", generated("log", 5000 + 7500 * k));
  }
  std::vector<std::pair<Bytes, Json>> sources;
  for (int k = 0; k < 8; ++k) {
    const std::string src = root + "/src/" + std::to_string(k) + ".log";
    sources.emplace_back(read_file(src + ".qv5"), json_loads(read_file(src + ".qv5meta")));
  }
  for (size_t i = 0; i < n; ++i) {
    auto& [container, meta] = sources[i % 8];
    char name[64];
    std::snprintf(name, sizeof name, "logs/2026-12-%02zu/gw-%06zu.log", 1 + i / 1000, i);
    const std::string key = name;
    if (i % 1000 == 0) std::filesystem::create_directories(root + "/" + key.substr(0, key.rfind('/')));
    write_file(root + "/" + key + ".qv5", container);
    meta["key"] = key;
    write_file(root + "/" + key + ".qv5meta", json_dumps(meta));
  }
  std::filesystem::remove_all(root + "/src");
  std::filesystem::remove_all(root + "/" + cloud::SCRATCH_DIR);
  std::printf("\nlistings of %zu log objects (1000 keys a page), each object settled once per container file\n", n);
  const std::string bin = bench::own_bin_dir();
  const std::vector<std::string> env = {"QV5_CLOUD_ACCESS_KEY=AK", "QV5_CLOUD_SECRET_KEY=SK"};
  double restarted_cpu = 0;
  for (const char* run : {"start", "restart"}) {
    const uint16_t port = bench::free_port();
    bench::ServerProcess store({bin + "/qv5_cloud", "serve", root, "--port", std::to_string(port)}, env, port);
    if (!store.ok()) throw RuntimeError("qv5_cloud did not start");
    for (const char* which : {"first", "second"}) {
      const double cpu0 = store.cpu_seconds();
      const auto t = Clock::now();
      const size_t listed = full_listing(store.url(), "logs%2F");
      const double cpu = store.cpu_seconds() - cpu0;
      std::printf("  %-7s %-6s listing %8.2f s wall %7.2f CPU-s  RSS %5.0f MiB  (%zu listed)\n", run, which,
                  seconds_since(t), cpu, store.status_mib("VmRSS"), listed);
      if (listed != n) throw RuntimeError("the listing gave " + std::to_string(listed) + " keys");
      if (std::string(run) == "restart") restarted_cpu = std::max(restarted_cpu, cpu);
    }
  }
  // After a restart nothing is decoded again: what is left is reading the
  // folders, the sidecars and the journal.
  bench::goal("cloud listing after a restart, CPU-s per 1000 objects (" + std::to_string(n) + ")",
              restarted_cpu * 1000 / static_cast<double>(n), "<=", 0.25);
}

// One page of a listing: its keys and the token of the next (empty at the end).
struct Page {
  size_t keys = 0;
  std::string next;
};

Page list_page(const std::string& base, const std::string& query) {
  const Reply r = request(base + "/qv5?" + query, "GET");
  if (r.status != 200) throw RuntimeError("listing answered " + std::to_string(r.status) + ": " + r.body);
  Page p;
  for (size_t at = 0; (at = r.body.find("<Key>", at)) != std::string::npos; ++at) ++p.keys;
  const size_t t = r.body.find("<NextContinuationToken>");
  if (t != std::string::npos) p.next = r.body.substr(t + 23, r.body.find("</NextContinuationToken>") - t - 23);
  return p;
}

// One flat folder of `n` keys (copies of one small object's pair, as a
// restored backup places them) listed `per_page` keys a page as S3 clients
// page it: a full walk in a first run (which settles every object once),
// then after a restart a first page, a page from the middle of the folder
// (start-after) and the full walk again. The store must not read the whole
// folder for every page: a page costs what it lists.
void flat_folder(size_t n, size_t per_page) {
  TempDirectory dir("bench-cloud-flat-");
  const std::string root = dir.path() + "/root";
  {
    Quiet quiet;
    cloud::CloudStore store(root);
    store.put("src.log", generated("log", 2000));
  }
  const Bytes container = read_file(root + "/src.log.qv5");
  Json meta = json_loads(read_file(root + "/src.log.qv5meta"));
  std::filesystem::create_directories(root + "/flat");
  const auto key_of = [](size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "flat/k-%06zu.log", i);
    return std::string(name);
  };
  for (size_t i = 0; i < n; ++i) {
    const std::string key = key_of(i);
    write_file(root + "/" + key + ".qv5", container);
    meta["key"] = key;
    write_file(root + "/" + key + ".qv5meta", json_dumps(meta));
  }
  std::filesystem::remove(root + "/src.log.qv5");
  std::filesystem::remove(root + "/src.log.qv5meta");
  std::printf("\none flat folder of %zu keys listed %zu a page\n", n, per_page);
  const std::string bin = bench::own_bin_dir();
  const std::vector<std::string> env = {"QV5_CLOUD_ACCESS_KEY=AK", "QV5_CLOUD_SECRET_KEY=SK"};
  // A key in a query, "/" sent as %2F.
  const auto escaped = [](const std::string& key) {
    std::string q;
    for (char c : key) q += c == '/' ? std::string("%2F") : std::string(1, c);
    return q;
  };
  const std::string paged = "list-type=2&max-keys=" + std::to_string(per_page) + "&prefix=flat%2F";
  auto walk = [&](const bench::ServerProcess& store, const char* run) {
    const double cpu0 = store.cpu_seconds();
    const auto t = Clock::now();
    size_t listed = 0, pages = 0;
    std::string token;
    do {
      // The parameters in the order a signature takes them.
      const Page p = list_page(store.url(), (token.empty() ? "" : "continuation-token=" + token + "&") + paged);
      listed += p.keys;
      ++pages;
      token = p.next;
    } while (!token.empty());
    const double cpu = store.cpu_seconds() - cpu0;
    std::printf("  %-7s full walk  %8.2f s wall %8.2f CPU-s  %7.2f ms CPU a page  %6.3f CPU-s per 1000 listed"
                "  (%zu pages, %zu listed)\n",
                run, seconds_since(t), cpu, cpu * 1e3 / static_cast<double>(pages),
                cpu * 1000 / static_cast<double>(std::max<size_t>(listed, 1)), pages, listed);
    if (listed != n) throw RuntimeError("the walk listed " + std::to_string(listed) + " keys");
    return cpu * 1000 / static_cast<double>(listed);
  };
  {
    const uint16_t port = bench::free_port();
    bench::ServerProcess store({bin + "/qv5_cloud", "serve", root, "--port", std::to_string(port)}, env, port);
    if (!store.ok()) throw RuntimeError("qv5_cloud did not start");
    walk(store, "start");
  }
  // A page's CPU time is a few clock ticks at most: each page is the first
  // of a fresh process, taken over several restarts.
  const int restarts = 5;
  double worst_page = 0;
  const std::string middle = paged + "&start-after=" + escaped(key_of(n / 2));
  for (const auto& [what, query] : {std::pair<const char*, std::string>{"first page", paged}, {"middle page", middle}}) {
    double cpu = 0, wall = 0;
    size_t listed = 0;
    for (int r = 0; r < restarts; ++r) {
      const uint16_t port = bench::free_port();
      bench::ServerProcess store({bin + "/qv5_cloud", "serve", root, "--port", std::to_string(port)}, env, port);
      if (!store.ok()) throw RuntimeError("qv5_cloud did not start");
      const double cpu0 = store.cpu_seconds();
      const auto t = Clock::now();
      listed += list_page(store.url(), query).keys;
      wall += seconds_since(t);
      cpu += store.cpu_seconds() - cpu0;
    }
    cpu /= restarts;
    worst_page = std::max(worst_page, cpu);
    std::printf("  restart %-11s %7.2f ms wall %7.2f ms CPU  (mean of %d restarts, %zu listed each)\n", what,
                wall * 1e3 / restarts, cpu * 1e3, restarts, listed / restarts);
  }
  const uint16_t port = bench::free_port();
  bench::ServerProcess store({bin + "/qv5_cloud", "serve", root, "--port", std::to_string(port)}, env, port);
  if (!store.ok()) throw RuntimeError("qv5_cloud did not start");
  const double per_thousand = walk(store, "restart");
  bench::goal("cloud flat folder of " + std::to_string(n) + " keys, a page of " + std::to_string(per_page) +
                  " after a restart, CPU-s per 1000 objects listed (worst single page)",
              worst_page * 1000 / static_cast<double>(per_page), "<=", 0.25);
  bench::goal("cloud flat folder of " + std::to_string(n) + " keys, full walk " + std::to_string(per_page) +
                  " a page after a restart, CPU-s per 1000 objects listed",
              per_thousand, "<=", 0.25);
}

// HEAD, GET and a range GET of a small object while a large PUT holds the
// store's only compress slot: reads take no compress slot, so they answer
// at their own pace.
void reads_beside_a_put() {
  TempDirectory dir("bench-cloud-beside-");
  const std::string bin = bench::own_bin_dir();
  const uint16_t port = bench::free_port();
  bench::ServerProcess store({bin + "/qv5_cloud", "serve", dir.path() + "/root", "--port", std::to_string(port)},
                             {"QV5_CLOUD_ACCESS_KEY=AK", "QV5_CLOUD_SECRET_KEY=SK", "QV5_CLOUD_WORKERS=1"}, port);
  if (!store.ok()) throw RuntimeError("qv5_cloud did not start");
  const std::string small = dir.path() + "/small.log", big = dir.path() + "/big.log";
  write_file(small, generated("log", 203000));
  write_file(big, generated("log", 10000000));
  const std::string url = store.url() + "/qv5/small.log";
  if (stream_request(url, "PUT", small, nullptr) != 200) throw RuntimeError("PUT small.log");
  std::atomic<bool> put_done{false};
  long put_status = 0;
  const auto t0 = Clock::now();
  std::thread put([&] {
    put_status = stream_request(store.url() + "/qv5/big.log", "PUT", big, nullptr);
    put_done = true;
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the PUT's body is in, its compress running
  struct Read {
    const char* name;
    const char* method;
    const char* range;
  };
  std::printf("\nreads of a 203 KB object while a 10 MB PUT compresses (QV5_CLOUD_WORKERS=1)\n");
  for (const Read& r : {Read{"HEAD", "HEAD", nullptr}, Read{"GET", "GET", nullptr}, Read{"range GET", "GET", "0-1023"}}) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    uint64_t got = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(curl, CURLOPT_USERPWD, "AK:SK");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
    if (std::string(r.method) == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (r.range) curl_easy_setopt(curl, CURLOPT_RANGE, r.range);
    const auto t = Clock::now();
    curl_easy_perform(curl);
    const double took = seconds_since(t);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    std::printf("  %-10s %8.1f ms  (status %ld, %llu bytes; the PUT %s)\n", r.name, took * 1e3, status,
                static_cast<unsigned long long>(got), put_done ? "had ended" : "still running");
    bench::goal(std::string("cloud ") + r.name + " ms beside a running compress", took * 1e3, "<=", 100);
  }
  put.join();
  std::printf("  the PUT: status %ld after %.1f s\n", put_status, seconds_since(t0));
}

// Latencies of one kind of request, in seconds.
struct Latencies {
  std::mutex lock;
  std::vector<double> get, put, list;
  std::atomic<int> failed{0};
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// 32 threads, 70% GET, 20% PUT, 10% list over small log objects for
// `seconds`; one line of figures.
void mix(const std::string& name, const bench::ServerProcess& server, double seconds, const std::string& body_file,
         const std::vector<std::string>& keys) {
  const std::string base = server.url() + "/qv5/";
  Latencies lat;
  const double cpu0 = server.cpu_seconds();
  server.reset_peak();
  bench::PeakSampler rss([&] { return server.status_mib("VmRSS"); });
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t)
    threads.emplace_back([&, t] {
      XorShift rnd;
      for (int skip = 0; skip < t; ++skip) rnd();
      while (seconds_since(start) < seconds) {
        const uint64_t r = rnd() % 100;
        const std::string& key = keys[rnd() % keys.size()];
        const auto t0 = Clock::now();
        long status = 0;
        std::vector<double>* into = nullptr;
        if (r < 70) {
          status = stream_request(base + key, "GET", "", nullptr);
          into = &lat.get;
        } else if (r < 90) {
          status = stream_request(base + key, "PUT", body_file, nullptr);
          into = &lat.put;
        } else {
          status = stream_request(server.url() + "/qv5?list-type=2&prefix=mix/", "GET", "", nullptr);
          into = &lat.list;
        }
        const double took = seconds_since(t0);
        if (status < 200 || status >= 300) ++lat.failed;
        std::lock_guard<std::mutex> hold(lat.lock);
        into->push_back(took);
      }
    });
  for (auto& t : threads) t.join();
  const double wall = seconds_since(start);
  const double cpu = server.cpu_seconds() - cpu0;
  const double peak = rss.finish();
  const size_t n = lat.get.size() + lat.put.size() + lat.list.size();
  std::printf("  %-10s %7.1f req/s  GET p50 %7.1f p99 %7.1f ms  PUT p50 %7.1f p99 %7.1f ms  list p50 %6.1f ms  "
              "failed %d  server %6.1f CPU-s / %5.1f s wall, peak RSS %6.0f MiB\n",
              name.c_str(), static_cast<double>(n) / wall, percentile(lat.get, 0.5) * 1e3,
              percentile(lat.get, 0.99) * 1e3, percentile(lat.put, 0.5) * 1e3, percentile(lat.put, 0.99) * 1e3,
              percentile(lat.list, 0.5) * 1e3, lat.failed.load(), cpu, wall, peak);
}

void load_mix(double seconds) {
  TempDirectory dir("bench-cloud-mix-");
  const std::string body = dir.path() + "/body.log";
  write_file(body, generated("log", 64 * 1024));
  std::vector<std::string> keys;
  for (int i = 0; i < 16; ++i) keys.push_back("mix/k" + std::to_string(i) + ".log");
  const std::string bin = bench::own_bin_dir();
  std::printf("\nload mix: 32 threads, 70%% GET / 20%% PUT / 10%% list, 64 KiB log objects, %.0f s each\n", seconds);
  {
    const uint16_t port = bench::free_port();
    bench::ServerProcess store({bin + "/qv5_cloud", "serve", dir.path() + "/root", "--port", std::to_string(port)},
                               {"QV5_CLOUD_ACCESS_KEY=AK", "QV5_CLOUD_SECRET_KEY=SK"}, port);
    if (!store.ok()) throw RuntimeError("qv5_cloud did not start");
    for (const auto& k : keys) stream_request(store.url() + "/qv5/" + k, "PUT", body, nullptr);
    mix("qv5_cloud", store, seconds, body, keys);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("  %-10s idle RSS 2 s after the load: %.0f MiB\n", "qv5_cloud", store.status_mib("VmRSS"));
  }
  const std::string py = bench::python();
  const std::string moto = py.substr(0, py.rfind('/')) + "/moto_server";
  if (!std::filesystem::exists(moto)) {
    std::printf("  moto: not measured (no %s)\n", moto.c_str());
    return;
  }
  const uint16_t port = bench::free_port();
  bench::ServerProcess peer({moto, "-p", std::to_string(port)}, {}, port);
  if (!peer.ok()) {
    std::printf("  moto: not measured (did not start)\n");
    return;
  }
  CURL* curl = curl_easy_init();  // the bucket
  curl_easy_setopt(curl, CURLOPT_URL, (peer.url() + "/qv5").c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  uint64_t sink = 0;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  for (const auto& k : keys) stream_request(peer.url() + "/qv5/" + k, "PUT", body, nullptr);
  mix("moto", peer, seconds, body, keys);
}

// How long a PUT of each common kind takes per 100 MB, the store as its
// own process and one PUT at a time (what a client's read time-out must
// allow), and what a PUT whose client gives up mid-compress costs the store
// afterwards: the CPU seconds it spends in the 10 s after the client left.
void put_times(size_t mb) {
  TempDirectory dir("bench-cloud-puts-");
  const std::unique_ptr<bench::ServerProcess> running = store_process(dir.path() + "/root");
  bench::ServerProcess& store = *running;
  std::printf("\nPUT time per 100 MB (%zu MB of each kind, one PUT at a time, %u CPUs)\n", mb,
              std::thread::hardware_concurrency());
  for (const char* kind : {"csv", "ndjson", "log"}) {
    const std::string file = dir.path() + "/in." + kind;
    write_file(file, generated(kind, mb * 1000000));
    const double cpu0 = store.cpu_seconds();
    const auto t = Clock::now();
    const long status = stream_request(store.url() + "/qv5/put." + kind, "PUT", file, nullptr);
    const double wall = seconds_since(t), cpu = store.cpu_seconds() - cpu0;
    std::printf("  %-8s %8.1f s wall %8.1f CPU-s  per 100 MB: %6.1f s wall %6.1f CPU-s  (status %ld)\n", kind, wall,
                cpu, wall * 100 / static_cast<double>(mb), cpu * 100 / static_cast<double>(mb), status);
    std::remove(file.c_str());
  }
  const std::string file = dir.path() + "/leave.log";
  write_file(file, generated("log", mb * 1000000));
  const long status = stream_request(store.url() + "/qv5/leave.log", "PUT", file, nullptr, 3000);
  const double cpu0 = store.cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf("  a %zu MB log PUT whose client leaves after 3 s (status %ld): %.2f CPU-s in the 10 s after\n", mb,
              status, store.cpu_seconds() - cpu0);
}

int run(int argc, char** argv) {
  const bool full = bench::bench_size() >= 100;
  if (argc > 1 && std::string(argv[1]) == "--put-times") {
    // This section alone: `bench_cloud --put-times [MB]` (default 100).
    curl_global_init(CURL_GLOBAL_DEFAULT);
    put_times(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100);
    curl_global_cleanup();
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--listings") {
    // This section alone: `bench_cloud --listings [N]`.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    listings_at_scale(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000);
    curl_global_cleanup();
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--flat") {
    // This section alone: `bench_cloud --flat [N]`.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    flat_folder(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000, 100);
    curl_global_cleanup();
    return 0;
  }
  const size_t mb = bench::megabytes_arg(argc, argv, 1, bench::bench_size());
  TempDirectory dir("bench-cloud-");
  cloud::CloudServiceOptions o;
  o.access_key = "AK";
  o.secret_key = "SK";
  o.limits.max_put_bytes = uint64_t{1} << 30;
  cloud::CloudService svc(dir.path() + "/root", o);
  const std::string base = svc.start();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::vector<std::pair<std::string, Bytes>> inputs;
  // The quick run measures one generated kind beside the samples.
  const std::vector<const char*> kinds =
      bench::bench_size() >= 100 ? std::vector<const char*>{"csv", "ndjson", "log"} : std::vector<const char*>{"log"};
  for (const char* kind : kinds) inputs.emplace_back(std::string("gen.") + kind, generated(kind, mb * 1000000));
  const std::string samples = std::string(QV5_SOURCE_DIR) + "/samples";
  if (std::filesystem::is_directory(samples))
    for (const auto& e : std::filesystem::directory_iterator(samples))
      if (e.is_regular_file()) inputs.emplace_back("samples." + e.path().filename().string(), read_file(e.path()));

  std::printf("object store on loopback, SigV4 through libcurl (PUT includes compress + verify)\n");
  for (const auto& [name, data] : inputs) row(name, base, data, svc.store);
  svc.stop();
  put_times(full ? 100 : 10);
  large_put(full ? 200 : 10);
  large_gets(full ? 200 : 10);
  reads_after_a_restart(full ? 200 : 10);
  listings_at_scale(20000);
  if (full) listings_at_scale(100000);
  flat_folder(full ? 100000 : 20000, 100);
  reads_beside_a_put();
  load_mix(full ? 60 : 8);
  curl_global_cleanup();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
