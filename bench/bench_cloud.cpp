// The object store as a store: generated CSV, NDJSON and log files (and the
// repository's samples) PUT and GET through libcurl with SigV4 on loopback:
//   - MB/s each way and the bytes stored, beside xz -9 and zstd -19 of the
//     same file (size, compression and decompression time): what the engine
//     costs and saves on the way in and out,
//   - a 1 KiB ranged GET next to a whole GET (every read decodes the object).
// No pass/fail times.
//
//   bench_cloud [MB]     (default: QV5_BENCH_SIZE, 10 for the quick run)
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/python_peer.hpp"
#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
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

int run(int argc, char** argv) {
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
  for (const char* kind : {"csv", "ndjson", "log"})
    inputs.emplace_back(std::string("gen.") + kind, generated(kind, mb * 1000000));
  const std::string samples = std::string(QV5_SOURCE_DIR) + "/samples";
  if (std::filesystem::is_directory(samples))
    for (const auto& e : std::filesystem::directory_iterator(samples))
      if (e.is_regular_file()) inputs.emplace_back("samples." + e.path().filename().string(), read_file(e.path()));

  std::printf("object store on loopback, SigV4 through libcurl (PUT includes compress + verify)\n");
  for (const auto& [name, data] : inputs) row(name, base, data, svc.store);
  svc.stop();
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
