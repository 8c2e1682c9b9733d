// Peak memory of the writers on the inputs that cost them the most for
// their size, each beside `xz -9 -T1` on the same file: a column of zeros
// (`qv5 optimize compress`, raw bytes and, at the larger sizes, an int64
// .npy), a CSV of one column of `0` (`qv5_table T append`), and a file of
// one repeated byte, a log of one endless line (`qv5 compress auto`, and
// `qv5_bundle create` at 1 GiB). Every run is a child process of its own;
// the goal is a peak at most 1.5 times xz's.
//
//   bench_writers     (quick: the 36 MB inputs and 256 MiB; the 72 MB CSV
//                     and the .npy with QV5_BENCH_SIZE=100 and up; 1 GiB
//                     with QV5_BENCH_SIZE=1000)
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "core/files.hpp"

namespace {

using qv5::TempDirectory;
using qv5::TempFile;

// Writes `total` bytes to `path` a MiB at a time, each block from `fill`
// (given the block's offset and length).
void write_blocks(const std::string& path, uint64_t total, const std::function<void(std::string&, uint64_t)>& fill) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::string block;
  for (uint64_t at = 0; at < total;) {
    const uint64_t n = std::min<uint64_t>(total - at, uint64_t(1) << 20);
    block.assign(static_cast<size_t>(n), '\0');
    fill(block, at);
    if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) {
      std::perror(path.c_str());
      std::exit(1);
    }
    at += n;
  }
  std::fclose(f);
}

void zero_bytes(const std::string& path, uint64_t n) {
  write_blocks(path, n, [](std::string&, uint64_t) {});
}

void one_byte(const std::string& path, uint64_t n) {
  write_blocks(path, n, [](std::string& b, uint64_t) { b.assign(b.size(), 'a'); });
}

// An int64 .npy of n zeros: the version 1 header padded to 64 bytes.
void npy_zeros(const std::string& path, uint64_t n) {
  std::string head = "{'descr': '<i8', 'fortran_order': False, 'shape': (" + std::to_string(n) + ",), }";
  head.append((64 - (10 + head.size() + 1) % 64) % 64, ' ');
  head += '\n';
  std::string prefix("\x93NUMPY\x01\x00", 8);
  prefix += static_cast<char>(head.size() & 0xFF);
  prefix += static_cast<char>(head.size() >> 8);
  prefix += head;
  write_blocks(path, prefix.size() + n * 8, [&](std::string& b, uint64_t at) {
    for (size_t i = 0; i < b.size() && at + i < prefix.size(); ++i) b[i] = prefix[static_cast<size_t>(at + i)];
  });
}

// A CSV of a header and rows of `0`, `bytes` long.
void zero_column(const std::string& path, uint64_t bytes) {
  write_blocks(path, bytes, [](std::string& b, uint64_t at) {
    for (size_t i = 0; i < b.size(); ++i) {
      const uint64_t k = at + i;
      b[i] = k == 0 ? 'v' : (k % 2 == 0 ? '0' : '\n');
    }
  });
}

struct Row {
  std::string writer, input;
  qv5::bench::ChildRun run, xz;
};
std::vector<Row> rows;

// Runs the writer (argv) and xz -9 -T1 on `input`, prints both, and states
// the goal.
bool measure(const std::string& writer, const std::string& shown, const std::string& input,
             const std::vector<std::string>& argv) {
  Row r{writer, shown, qv5::bench::run_child(argv, {}), {}};
  r.xz = qv5::bench::run_child({"/usr/bin/xz", "-9", "-T1", "-c"}, {}, input, "");
  // A run that failed measured nothing: its goal is not met, whatever it
  // held before it stopped.
  const double ratio = r.run.ok && r.xz.ok && r.xz.rss_mib > 0 ? r.run.rss_mib / r.xz.rss_mib
                                                                : std::numeric_limits<double>::infinity();
  std::printf("  %-26s %-34s %9.0f MiB %7.1f CPU-s | xz -9 -T1 %6.0f MiB %6.1f CPU-s | %5.2fx%s\n", writer.c_str(),
              shown.c_str(), r.run.rss_mib, r.run.cpu_seconds, r.xz.rss_mib, r.xz.cpu_seconds, ratio,
              r.run.ok && r.xz.ok ? "" : "  (FAILED)");
  std::fflush(stdout);
  qv5::bench::goal(writer + ", " + shown + ": peak RSS / xz -9 -T1's", ratio, "<=", 1.5);
  const bool ok = r.run.ok && r.xz.ok;
  rows.push_back(std::move(r));
  return ok;
}

}  // namespace

int main() {
  const size_t size = qv5::bench::bench_size();
  const std::string bin = qv5::bench::own_bin_dir();
  const std::string qv5 = bin + "/qv5", table = bin + "/qv5_table", bundle = bin + "/qv5_bundle";
  bool ok = true;
  std::printf("== the writers' peak memory beside xz -9 -T1 on the same file (goal: at most 1.5x)\n");

  {
    TempFile in(".bin", "qv5writers"), out(".qv5o", "qv5writers");
    zero_bytes(in.path(), 36000000);
    ok &= measure("qv5 optimize compress", "36,000,000 zero bytes", in.path(),
                  {qv5, "optimize", "compress", in.path(), out.path()});
  }
  if (size >= 100) {
    TempFile in(".npy", "qv5writers"), out(".qv5o", "qv5writers");
    npy_zeros(in.path(), 36000000);
    ok &= measure("qv5 optimize compress", "int64 .npy of 36,000,000 zeros", in.path(),
                  {qv5, "optimize", "compress", in.path(), out.path()});
  }
  for (uint64_t mb : {uint64_t(36), uint64_t(72)}) {
    if (mb > 36 && size < 100) continue;
    TempFile in(".csv", "qv5writers");
    TempDirectory dir("qv5writers");
    zero_column(in.path(), mb * 1000000);
    ok &= measure("qv5_table T append", std::to_string(mb) + " MB CSV, one column of 0", in.path(),
                  {table, dir.path() + "/T", "append", in.path()});
  }
  for (uint64_t mib : {uint64_t(256), uint64_t(1024)}) {
    if (mib > 256 && size < 1000) continue;
    TempFile in(".log", "qv5writers"), out(".qv5", "qv5writers");
    one_byte(in.path(), mib << 20);
    const std::string shown = (mib == 1024 ? std::string("1 GiB") : std::to_string(mib) + " MiB") + " of one byte";
    ok &= measure("qv5 compress auto", shown, in.path(), {qv5, "compress", "auto", in.path(), out.path()});
    if (mib == 1024) {
      TempDirectory dir("qv5writers");
      ok &= measure("qv5_bundle create", shown, in.path(), {bundle, "create", dir.path() + "/b.qv5", in.path()});
    }
  }
  qv5::bench::print_goal_table();
  return ok ? 0 : 1;
}
