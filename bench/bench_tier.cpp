// The bucket agent on 200 generated objects (CSV, logs, NDJSON; 1 KB up,
// 400 MB in all at the full point) in moto's S3 server on loopback: one
// `--once` scan without and one with `--delete-original`, each on a bucket
// of its own, reporting objects/s, MB/s, the time split between S3
// transfers, the engine and the rest (hashing, temp files), and the bytes
// reclaimed; next to `zstd -19` and `xz -9 -T1` over the same files (total
// size and time, one child per file). moto serves from Python, so the
// transfer figures are moto's speed more than the client's.
//
//   bench_tier [MB]   (default 10 MB in the quick run, 400 at QV5_BENCH_SIZE=100)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "bench/python_peer.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "tools/qv5_tier/tier.hpp"

#ifndef QV5_SOURCE_DIR
// Fallback for a build that passes no source directory. Moto's script path then starts at ".", so
// the program has to be started from the root of the source tree.
#define QV5_SOURCE_DIR "."
#endif

namespace {

using namespace qv5;
using Clock = std::chrono::steady_clock;

// The steady clock doesn't move with changes to the system time, so a duration can't come out
// negative.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Sums the time spent in every S3 call.
struct Timed : s3::S3Api {
  // Held by reference, so the wrapped client must outlive this object.
  s3::S3Api& inner;
  // A plain running sum, so it equals elapsed transfer time only while calls follow one another.
  // Overlapping calls would count the same second twice.
  double seconds = 0;
  explicit Timed(s3::S3Api& s) : inner(s) {}
  template <class F>
  auto timed(F&& f) {
    const auto t0 = Clock::now();
    // The destructor runs after the return expression has been evaluated and also when the call
    // throws, so failed requests are counted too. It also lets one template serve every result
    // type without storing the result first.
    struct Add {
      double& s;
      Clock::time_point t0;
      ~Add() { s += since(t0); }
    } add{seconds, t0};
    return f();
  }
  s3::ListPage list_page(const std::string& b, const std::string& p, const std::string& t) override {
    return timed([&] { return inner.list_page(b, p, t); });
  }
  s3::VersionPage list_versions_page(const std::string& b, const std::string& p, const std::string& km,
                                     const std::string& vm) override {
    return timed([&] { return inner.list_versions_page(b, p, km, vm); });
  }
  std::optional<s3::ObjectHead> head(const std::string& b, const std::string& k) override {
    return timed([&] { return inner.head(b, k); });
  }
  std::optional<s3::ObjectHead> head_version(const std::string& b, const std::string& k,
                                             const std::string& v) override {
    return timed([&] { return inner.head_version(b, k, v); });
  }
  s3::ObjectHead get_to_file(const std::string& b, const std::string& k, const std::string& p) override {
    return timed([&] { return inner.get_to_file(b, k, p); });
  }
  // A default argument comes from the static type, so a call through S3Api& uses the default
  // declared there, not this one.
  std::string put_file(const std::string& p, const std::string& b, const std::string& k,
                       const s3::PutCondition& c = {}) override {
    return timed([&] { return inner.put_file(p, b, k, c); });
  }
  s3::DeleteOutcome delete_object(const std::string& b, const std::string& k, const s3::DeleteTarget& t) override {
    return timed([&] { return inner.delete_object(b, k, t); });
  }
  std::optional<s3::SmallObject> get_small(const std::string& b, const std::string& k, uint64_t cap) override {
    return timed([&] { return inner.get_small(b, k, cap); });
  }
  s3::PutOutcome put_small(const std::string& b, const std::string& k, BytesView body,
                           const s3::PutCondition& c) override {
    return timed([&] { return inner.put_small(b, k, body, c); });
  }
};

// Kind 0 is CSV, 1 is log lines and anything else NDJSON. The generator is taken by reference and
// its state carries over from file to file, so changing the order or number of calls changes all
// later contents.
Bytes generate(size_t n, int kind, bench::XorShift& rnd) {
  static const char* const cities[] = {"Oslo", "Rome", "Lima", "Pune", "Kyiv", "Oulu", "Bern", "Nice"};
  static const char* const levels[] = {"INFO", "INFO", "INFO", "WARN", "ERROR", "DEBUG"};
  Bytes out;
  if (kind == 0) out = "id,ts,city,price,qty\n";
  uint64_t i = 0, t = 1797000000;
  while (out.size() < n) {
    ++i;
    // Steps of 0 to 4 seconds keep timestamps from decreasing, and rows may share one. In log
    // lines only the time of day is taken from it: 1797000000 leaves 52800 seconds of its day,
    // which prints as 14:40:00.
    t += rnd() % 5;
    char line[256];
    if (kind == 0)
      std::snprintf(line, sizeof line, "%llu,%llu,%s,%llu.%02llu,%llu\n", static_cast<unsigned long long>(i),
                    static_cast<unsigned long long>(t), cities[rnd() % 8],
                    static_cast<unsigned long long>(rnd() % 1000), static_cast<unsigned long long>(rnd() % 100),
                    static_cast<unsigned long long>(rnd() % 20));
    else if (kind == 1)
      std::snprintf(line, sizeof line, "2026-12-13T%02llu:%02llu:%02lluZ host%llu app[%llu]: %s request %llu took %llu ms\n",
                    static_cast<unsigned long long>(t / 3600 % 24), static_cast<unsigned long long>(t / 60 % 60),
                    static_cast<unsigned long long>(t % 60), static_cast<unsigned long long>(rnd() % 4),
                    static_cast<unsigned long long>(1000 + rnd() % 50), levels[rnd() % 6],
                    static_cast<unsigned long long>(i), static_cast<unsigned long long>(rnd() % 900));
    else
      std::snprintf(line, sizeof line, "{\"id\": %llu, \"ts\": %llu, \"city\": \"%s\", \"ok\": %s, \"n\": %llu}\n",
                    static_cast<unsigned long long>(i), static_cast<unsigned long long>(t), cities[rnd() % 8],
                    rnd() % 3 ? "true" : "false", static_cast<unsigned long long>(rnd() % 100000));
    out += line;
  }
  // The loop overshoots n by part of a line, so cut back to the last newline at index n or before.
  // With newlines at 99 and 139 and n = 120, 100 bytes stay. The result has at most n + 1 bytes,
  // unless no newline lies that early, when everything is kept.
  out.resize(out.rfind('\n', n) == std::string::npos ? out.size() : out.rfind('\n', n) + 1);
  return out;
}

// Object sizes from 1 KB up, growing geometrically, summing to about `total`.
std::vector<size_t> sizes(size_t count, size_t total) {
  // Bisects on the largest size. Size i is 1024 * (top / 1024)^(i / (count - 1)), so three sizes
  // with a top of 4096 are 1024, 2048 and 4096. The count must be at least 2, or the exponent
  // divides by zero.
  double lo = 1.0, hi = 1e12;
  for (int it = 0; it < 200; ++it) {
    // The geometric mean halves the range on a log scale, which suits bounds twelve orders of
    // magnitude apart.
    const double mid = std::sqrt(lo * hi);
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += 1024.0 * std::pow(mid / 1024.0, double(i) / double(count - 1));
    (sum > double(total) ? hi : lo) = mid;
  }
  std::vector<size_t> out;
  // Built from lo, the side whose sum did not exceed the total. Each cast drops less than a byte,
  // so the sum lands just below the target.
  for (size_t i = 0; i < count; ++i)
    out.push_back(static_cast<size_t>(1024.0 * std::pow(lo / 1024.0, double(i) / double(count - 1))));
  return out;
}

// Ties the server's life to this object. The destructor body runs before the members are
// destroyed, so the home directory still exists when the stop command is given its path.
struct Moto {
  std::string script = std::string(QV5_SOURCE_DIR) + "/scripts/test-services.sh";
  std::string url;
  TempDirectory home{"qv5benchmoto"};
  Moto() {
    const ProcessResult r = run_process({script, "start", home.path(), "moto"});
    if (r.status != 0) throw RuntimeError("moto did not start: " + r.err);
    const Bytes env = read_file(home.path() + "/services.env");
    const size_t at = env.find("QV5_MOTO_URL=");
    // 13 is the length of "QV5_MOTO_URL=". The value runs up to the end of its line: with the key
    // at 0 and the newline at 40, 27 characters are taken.
    url = env.substr(at + 13, env.find('\n', at) - at - 13);
  }
  ~Moto() { run_process({script, "stop", home.path(), "moto"}); }
};

}  // namespace

int main(int argc, char** argv) {
  // The quick run tiers 10 MB so the bench suite ends in minutes.
  const size_t total_mb =
      bench::megabytes_arg(argc, argv, 1, bench::bench_size() > 10 ? bench::scaled(40) : 10);
  const size_t count = 200;
  // Declared first and so destroyed last: the server is still up for everything below that talks
  // to it.
  Moto moto;
  s3::ClientOptions o;
  o.endpoint = moto.url;
  o.credentials = s3::Credentials{"AK", "SK", ""};
  s3::S3Client client(o);

  TempDirectory work("qv5benchtier");
  std::vector<std::string> files;
  std::vector<std::string> keys;
  bench::XorShift rnd;
  size_t total = 0;
  const std::vector<size_t> want = sizes(count, total_mb << 20);
  static const char* const ext[] = {".csv", ".log", ".ndjson"};
  for (size_t i = 0; i < count; ++i) {
    // Rotating the kinds while sizes grow gives each format small, medium and large objects.
    const int kind = static_cast<int>(i % 3);
    const Bytes data = generate(want[i], kind, rnd);
    // Counts the bytes really generated, since trimming to whole lines misses the wanted size a
    // little. Every MB/s and ratio below uses this sum.
    total += data.size();
    files.push_back(work.path() + "/" + std::to_string(i) + ext[kind]);
    keys.push_back("data/" + std::to_string(i) + ext[kind]);
    write_file(files.back(), data);
  }
  std::printf("bench_tier: %zu objects (CSV, logs, NDJSON), %.1f MB, %zu B .. %.1f MB, in moto on loopback\n", count,
              double(total) / 1e6, want.front(), double(want.back()) / 1e6);
  std::printf("  (moto serves from Python: its speed bounds the transfer figures)\n\n");
  std::printf("%-26s %9s %8s %11s %9s %9s %12s %14s\n", "run", "objects/s", "MB/s", "transfers s", "engine s",
              "other s", "archives MB", "reclaimed MB");

  size_t archives = 0;
  for (bool del : {false, true}) {
    s3::S3Request mb;
    mb.http.method = "PUT";
    mb.bucket = del ? "bench-delete" : "bench-keep";
    // In S3, a PUT that names a bucket and no key creates the bucket.
    client.send(mb);
    // Uploads go through the bare client and before the clock starts, so they count neither as
    // transfers nor as wall time.
    for (size_t i = 0; i < count; ++i) client.put_file(files[i], mb.bucket, keys[i]);

    // The wrappers below capture this by reference and add to it only after a call returns. Time
    // in an engine call that throws therefore ends up under "other s".
    double engine_s = 0;
    EngineOps engine;
    const EngineOps& real = default_engine_ops();
    engine.auto_select = [&](const std::string& p, const std::string& q) {
      const auto t0 = Clock::now();
      auto r = real.auto_select(p, q);
      engine_s += since(t0);
      return r;
    };
    engine.compress = [&](const std::string& d, const std::string& in, const std::string& out,
                          const CompressOptions& co) {
      const auto t0 = Clock::now();
      auto r = real.compress(d, in, out, co);
      engine_s += since(t0);
      return r;
    };
    engine.decompress = [&](const std::string& in, const std::string& out, uint64_t c) {
      const auto t0 = Clock::now();
      real.decompress(in, out, c);
      engine_s += since(t0);
    };
    // A new wrapper for each run starts its transfer time at zero.
    Timed s3(client);
    tier::ScanOptions so;
    so.bucket = mb.bucket;
    // The objects were uploaded moments ago, so the age limit has to be zero for them to qualify.
    so.older_than = "0";
    so.delete_original = del;
    std::vector<Json> recs;
    const auto t0 = Clock::now();
    {
      // The inner block ends the silencing before the result row is printed.
      bench::Quiet quiet;  // the engine reports every decode
      recs = tier::run_once(s3, so, [](const std::string&) {}, engine);
    }
    const double wall = since(t0);
    int64_t reclaimed = 0;
    // Reset for each run, so the comparison table after the loop shows the archives of the last
    // one, with --delete-original.
    archives = 0;
    size_t tiered = 0;
    for (const Json& r : recs) {
      // Only a "tiered" record has sizes: a failed verify uploads nothing.
      if (r["action"] != "tiered") continue;
      ++tiered;
      // Signed, so an archive larger than its original lowers the sum instead of wrapping. In the
      // run that keeps the originals, this is only the size difference, as nothing is deleted.
      reclaimed += r["orig_bytes"].get<int64_t>() - r["compressed_bytes"].get<int64_t>();
      archives += r["compressed_bytes"].get<size_t>();
    }
    // The rest is what remains of the wall time: 10 s with 4 s of transfers and 5 s of engine
    // leaves 1 s. Objects/s counts every record, tiered or not.
    std::printf("%-26s %9.1f %8.1f %11.2f %9.2f %9.2f %12.2f %14.2f\n",
                del ? "--once --delete-original" : "--once", double(recs.size()) / wall, double(total) / 1e6 / wall,
                s3.seconds, engine_s, wall - s3.seconds - engine_s, double(archives) / 1e6, double(reclaimed) / 1e6);
    if (tiered != count)
      std::fprintf(stderr, "bench_tier: only %zu of %zu objects tiered (%zu failed their verify)\n", tiered, count,
                   recs.size() - tiered);
  }

  std::printf("\n%-26s %12s %8s %9s\n", "same files, one per child", "size MB", "ratio", "time s");
  // Ratio is original over compressed size. The fallback to 1 avoids dividing by zero when nothing
  // was tiered.
  std::printf("%-26s %12.2f %8.2f %9s\n", "qv5 archives (above)", double(archives) / 1e6,
              double(total) / double(archives ? archives : 1), "-");
  for (const auto& [name, argv0] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"zstd -19", {"/usr/bin/zstd", "-19", "-q", "-c"}}, {"xz -9 -T1", {"/usr/bin/xz", "-9", "-T1", "-c"}}}) {
    size_t size = 0;
    double seconds = 0;
    bool ok = true;
    for (const std::string& f : files) {
      const std::string out = work.path() + "/out";
      // A fresh copy for each file, as the file name is appended to the command.
      std::vector<std::string> args = argv0;
      args.push_back(f);
      // With -c both tools write to standard output, which is collected in the out file. Its size
      // is read before the next file reuses the path. Each child's time includes starting the
      // process.
      const bench::ChildRun r = bench::run_child(args, {}, "", out);
      // One failure marks the whole row, but the remaining files still run.
      ok = ok && r.ok;
      seconds += r.seconds;
      size += file_size(out).value_or(0);
    }
    std::printf("%-26s %12.2f %8.2f %9.2f%s\n", name.c_str(), double(size) / 1e6, double(total) / double(size ? size : 1),
                seconds, ok ? "" : "  (a run failed)");
  }
  return 0;
}
