// Sizes only: `qv5 compress auto` next to xz -9, xz -9e, zstd -19,
// zstd --ultra -22 and brotli -q 11 -w 24 over the test fixtures, the
// samples and the generated input of every bench that makes one (about 1 MB
// each; 10 and 100 MB with QV5_BENCH_SIZE=100 and 1000). Prints each file's
// sizes as ratios to xz -9, the geometric mean of each column, and names the
// files where a peer is smaller than qv5.
//
// Then the held sizes: inputs shaped like real files at a fixed length (an
// sshd log of a host on the internet, an Apache access log, an OSM extract),
// each compressed with the codec users choose for it and held to the size
// it had before; sizes do not depend on the machine or the worker count.
//
//   bench_sizes [FILE ...]     (default: the inputs above)
//   bench_sizes --held         (the held sizes alone)
//   bench_sizes --emit PATH BYTES sshd|apache|osm   (one of the shapes)
#include <brotli/encode.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "bench/shapes.hpp"
#include "core/compress.hpp"
#include "core/files.hpp"

namespace {

using namespace qv5;

#ifndef QV5_SOURCE_DIR
#define QV5_SOURCE_DIR "."
#endif

struct Input {
  std::string name;  // as shown
  std::string path;
};

// Every regular file under `dir` (recursively) but QV-5 containers.
void add_files(const std::string& dir, const std::string& shown, std::vector<Input>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string p = dir + "/" + n;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      add_files(p, shown + "/" + n, out);
    } else if (S_ISREG(st.st_mode) && st.st_size > 0 && n.size() > 4 && n.substr(n.size() - 4) != ".qv5") {
      out.push_back({shown + "/" + n, p});
    }
  }
}

size_t brotli_size(BytesView d) {
  Bytes out(BrotliEncoderMaxCompressedSize(d.size()) + 1024, '\0');
  size_t n = out.size();
  if (!BrotliEncoderCompress(11, 24, BROTLI_MODE_GENERIC, d.size(), reinterpret_cast<const uint8_t*>(d.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data())))
    return d.size();
  return n;
}

constexpr int kPeers = 5;
const char* const kPeerNames[kPeers] = {"xz -9", "xz -9e", "zstd -19", "zstd -22", "brotli -q11"};

// The peers' sizes, each peer on a thread of its own.
std::vector<size_t> peer_sizes(BytesView data) {
  XzSettings e;
  e.extreme = true;
  std::future<size_t> runs[kPeers] = {
      std::async(std::launch::async, [data] { return xz_compress(data, 9).size(); }),
      std::async(std::launch::async, [data, e] { return xz_compress(data, e).size(); }),
      std::async(std::launch::async, [data] { return zstd_compress(data, 19).size(); }),
      std::async(std::launch::async, [data] { return zstd_compress(data, 22).size(); }),
      std::async(std::launch::async, [data] { return brotli_size(data); }),
  };
  std::vector<size_t> out;
  for (auto& r : runs) out.push_back(r.get());
  return out;
}

Bytes shape(const std::string& name, size_t bytes) {
  if (name == "sshd") return bench::sshd_internet_log(bytes);
  if (name == "apache") return bench::apache_access_log(bytes);
  if (name == "osm") return bench::osm_extract(bytes);
  throw ValueError("unknown shape: " + name);
}

// A shape at a fixed length, how it is compressed, and the bytes qv5 wrote
// for it before the extreme xz setting was taken at any length.
struct Held {
  const char* shape;
  size_t bytes;
  std::vector<std::string> how;  // codec and options
  uint64_t bar;
};
const Held kHeld[] = {
    {"sshd", 10'000'000, {"ssh"}, 464'612},
    {"apache", 2'500'000, {"auto"}, 148'421},
    {"osm", 3'100'000, {"auto"}, 168'062},
    {"osm", 3'100'000, {"qcolumnar", "--keep-queryable"}, 178'218},
};

// Compresses each held shape and checks it against its bar.
bool held_sizes(const std::string& bin, const std::string& dir) {
  std::printf("\nheld sizes: generated files shaped like real ones, with the codec users choose\n");
  std::printf("  %-36s %11s %11s %11s %11s %8s %8s\n", "shape", "bytes", "xz -9 B", "xz -9e B", "before B", "qv5 B",
              "change");
  bool ok = true;
  for (const Held& h : kHeld) {
    const Bytes data = shape(h.shape, h.bytes);
    const std::string in = dir + "/" + h.shape, packed = in + ".qv5";
    atomic_write(in, data);
    XzSettings e;
    e.extreme = true;
    auto e_run = std::async(std::launch::async, [&data, e] { return xz_compress(data, e).size(); });
    const size_t x9 = xz_compress(data, 9).size();
    const size_t x9e = e_run.get();
    std::vector<std::string> argv = {bin + "/qv5", "compress"};
    argv.insert(argv.end(), h.how.begin(), h.how.end());
    argv.push_back(in);
    argv.push_back(packed);
    const auto run = bench::run_child(argv, {});
    const uint64_t q = file_size(packed).value_or(0);
    ::unlink(packed.c_str());
    ::unlink(in.c_str());
    std::string how;
    for (const std::string& w : h.how) how += (how.empty() ? "" : " ") + w;
    const std::string label = std::string(h.shape) + " (" + how + ")";
    if (!run.ok || q == 0) {
      std::printf("  %-36s qv5 compress %s FAILED\n", label.c_str(), how.c_str());
      ok = false;
      continue;
    }
    std::printf("  %-36s %11zu %11zu %11zu %11llu %8llu %+7.1f%%\n", label.c_str(), data.size(), x9, x9e,
                (unsigned long long)h.bar, (unsigned long long)q, 100.0 * (double(q) / double(h.bar) - 1.0));
    bench::goal("sizes: " + label + " / its size before", double(q) / double(h.bar), "<=", 1.01);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = bench::emit_main(argc, argv, [](size_t n, const std::string& v) { return shape(v, n); }); rc >= 0)
    return rc;
  const std::string bin = bench::own_bin_dir();
  TempDirectory work("qv5-bench-sizes");
  if (argc == 2 && std::string(argv[1]) == "--held") return held_sizes(bin, work.path()) ? 0 : 1;
  std::vector<Input> inputs;
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) inputs.push_back({argv[i], argv[i]});
  } else {
    add_files(std::string(QV5_SOURCE_DIR) + "/tests/data", "tests/data", inputs);
    add_files(std::string(QV5_SOURCE_DIR) + "/samples", "samples", inputs);
    // The generated inputs of the other benches, each made by its own program.
    const size_t bytes = (bench::bench_size() << 20) / 10;
    const std::pair<const char*, const char*> generated[] = {
        {"bench_sshd", ""},      {"bench_log", ""},          {"bench_json", ""},
        {"bench_qjson", ""},     {"bench_jsondoc", "geojson"}, {"bench_jsondoc", "config"},
        {"bench_jsondoc", "catalogue"}, {"bench_vcf", ""},   {"bench_osm", ""},
        {"bench_columnar", ""},  {"bench_engine", ""},
    };
    for (const auto& [prog, variant] : generated) {
      const std::string name = std::string(prog) + (*variant ? std::string(":") + variant : "");
      const std::string path = work.path() + "/" + prog + (*variant ? std::string("-") + variant : "");
      const auto r = bench::run_child({bin + "/" + prog, "--emit", path, std::to_string(bytes), variant}, {});
      if (!r.ok) {
        std::printf("  (%s could not generate its input: left out)\n", name.c_str());
        continue;
      }
      inputs.push_back({"generated " + name, path});
    }
  }

  std::printf("sizes against xz -9 (lower is better); qv5 is `qv5 compress auto`\n");
  std::printf("  %-40s %11s %11s", "file", "bytes", "xz -9 B");
  std::printf(" %8s", "qv5");
  for (int p = 1; p < kPeers; ++p) std::printf(" %11s", kPeerNames[p]);
  std::printf("\n");
  std::vector<double> log_sum(kPeers + 1, 0.0);
  size_t counted = 0, above_9e = 0;
  bool ok = true;
  std::vector<std::string> beaten;
  const std::string packed = work.path() + "/out.qv5";
  for (const Input& in : inputs) {
    Bytes data;
    try {
      data = read_file(in.path);
    } catch (const Error& e) {
      std::printf("  %-40s unreadable: %s\n", in.name.c_str(), e.describe().c_str());
      ok = false;
      continue;
    }
    // Only sizes are measured here: qv5 and the peers run at once.
    auto peers_run = std::async(std::launch::async, [&data] { return peer_sizes(data); });
    const auto run = bench::run_child({bin + "/qv5", "compress", "auto", in.path, packed}, {});
    const uint64_t q = file_size(packed).value_or(0);
    ::unlink(packed.c_str());
    const std::vector<size_t> peers = peers_run.get();
    if (!run.ok || q == 0) {
      std::printf("  %-40s qv5 compress auto FAILED\n", in.name.c_str());
      ok = false;
      continue;
    }
    const double base = double(peers[0]);
    std::printf("  %-40s %11zu %11zu %8.3f", in.name.c_str(), data.size(), peers[0], double(q) / base);
    for (int p = 1; p < kPeers; ++p) std::printf(" %11.3f", double(peers[p]) / base);
    std::printf("\n");
    log_sum[0] += std::log(double(q) / base);
    for (int p = 1; p < kPeers; ++p) log_sum[p] += std::log(double(peers[p]) / base);
    ++counted;
    std::string smaller;
    for (int p = 0; p < kPeers; ++p)
      if (peers[p] < q) smaller += std::string(smaller.empty() ? "" : ", ") + kPeerNames[p] + " " + std::to_string(peers[p]);
    if (!smaller.empty()) beaten.push_back(in.name + " (qv5 " + std::to_string(q) + " B; " + smaller + ")");
    if (data.size() > 10240 && q > peers[1]) ++above_9e;
  }
  if (counted == 0) return 1;
  std::printf("  %-40s %11s %11s %8.3f", "geometric mean", "", "", std::exp(log_sum[0] / double(counted)));
  for (int p = 1; p < kPeers; ++p) std::printf(" %11.3f", std::exp(log_sum[p] / double(counted)));
  std::printf("\n");
  if (beaten.empty()) {
    std::printf("  no peer is smaller than qv5 on any file\n");
  } else {
    std::printf("  a peer is smaller than qv5 on %zu of %zu files:\n", beaten.size(), counted);
    for (const std::string& b : beaten) std::printf("    %s\n", b.c_str());
  }
  bench::goal("sizes: qv5 auto / xz -9, geometric mean", std::exp(log_sum[0] / double(counted)), "<=", 0.90);
  bench::goal("sizes: files above 10 KB where qv5 auto > xz -9e", double(above_9e), "<=", 0);
  if (argc <= 1 && !held_sizes(bin, work.path())) ok = false;
  return ok ? 0 : 1;
}
