/*
 * Runs the reference compressors over one buffer, prints their sizes and speeds as aligned rows,
 * and supplies the input and argument helpers the benchmarks share. baselines() starts one thread
 * per compressor and collects the Measures, which print_row() turns into ratio and MB/s.
 * line_codec_report() puts a line codec through encode, xz and decode, and prints its row above
 * the baselines only once the round trip has matched.
 */
#include "bench/baselines.hpp"

#include <brotli/encode.h>
#include <bzlib.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>

#include "core/compress.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/numfmt.hpp"

namespace qv5::bench {

namespace {
size_t brotli_size(BytesView d) {
  Bytes out(BrotliEncoderMaxCompressedSize(d.size()) + 1024, '\0');
  size_t n = out.size();
  // `n` goes in as the capacity of `out` and comes back as the compressed length.
  BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, d.size(),
                        reinterpret_cast<const uint8_t*>(d.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  return n;
}
size_t bzip2_size(BytesView d) {
  // bzip2 asks for room of the input plus 1% plus 600 bytes in the worst case; this stays above
  // that.
  Bytes out(d.size() + d.size() / 100 + 700, '\0');
  unsigned n = static_cast<unsigned>(out.size());
  BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(d.data()),
                           static_cast<unsigned>(d.size()), 9, 0, 0);
  return n;
}
size_t gzip_size(BytesView d) {
  uLongf n = compressBound(d.size()) + 32;
  Bytes out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(d.data()),
            d.size(), 9);
  // The zlib wrapper takes 6 bytes (2 header, 4 checksum) and a minimal gzip one 18 (10 and 8), so
  // a zlib result of 1000 counts as 1012.
  return n + 18 - 6;  // gzip header and trailer instead of the zlib ones
}
}  // namespace

std::vector<Measure> baselines(BytesView data) {
  // The five are independent single-threaded runs over the same bytes: they
  // run at once, each timed on its own thread, so a bench waits for the
  // slowest instead of their sum. brotli -q 11 (0.4 MB/s, twice zstd -19's
  // time) sets that wait and no goal reads it, so the quick run leaves it to
  // QV5_BENCH_SIZE.
  auto timed = [data](const char* name, size_t (*size_of)(BytesView)) {
    // The explicit async policy forces a thread; the default one could defer the work until get()
    // and run it serially. Only the view is captured, so the caller's bytes must outlive the task.
    return std::async(std::launch::async, [data, name, size_of] {
      size_t n = 0;
      const double t = time_it([&] { n = size_of(data); });
      return Measure{name, n, t};
    });
  };
  std::vector<std::future<Measure>> runs;
  runs.push_back(timed("xz -9", [](BytesView d) { return xz_compress(d, 9).size(); }));
  runs.push_back(timed("zstd -19", [](BytesView d) { return zstd_compress(d, 19).size(); }));
  if (bench_size() > 10) runs.push_back(timed("brotli -q 11", brotli_size));
  runs.push_back(timed("bzip2 -9", bzip2_size));
  runs.push_back(timed("gzip -9", gzip_size));
  std::vector<Measure> out;
  // Collecting in launch order keeps the row order fixed whichever run finishes first; get() also
  // rethrows what a run threw.
  for (auto& r : runs) out.push_back(r.get());
  return out;
}

void print_header(const std::string& title, size_t input_size) {
  std::printf("%s: %s bytes\n", title.c_str(), group_digits(static_cast<int64_t>(input_size)).c_str());
  std::printf("  %-22s %14s %8s %10s\n", "method", "bytes", "ratio", "MB/s");
}

void print_row(const Measure& m, size_t input_size) {
  // A zero size or time prints as 0 instead of dividing by it. For example, 10,000,000 bytes
  // packed to 2,500,000 in 2 s give ratio 4.00 and 5.0 MB/s.
  double ratio = m.size ? static_cast<double>(input_size) / static_cast<double>(m.size) : 0.0;
  double mbs = m.seconds > 0 ? static_cast<double>(input_size) / 1e6 / m.seconds : 0.0;
  std::printf("  %-22s %14s %8s %10s\n", m.name.c_str(),
              group_digits(static_cast<int64_t>(m.size)).c_str(), format_fixed(ratio, 2).c_str(),
              format_fixed(mbs, 1).c_str());
}

Bytes random_bytes(size_t n) {
  std::mt19937_64 rng(11);
  Bytes out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    // Low byte first by shifting, so the bytes don't depend on the host's byte order.
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(v >> (8 * b));
  }
  return out;
}

int emit_main(int argc, char** argv, const std::function<Bytes(size_t, const std::string&)>& generate) {
  // -1 lets the caller carry on with its normal benchmark; 0 and 1 are final exit statuses.
  if (argc < 4 || std::string(argv[1]) != "--emit") return -1;
  try {
    atomic_write(argv[2], generate(std::strtoull(argv[3], nullptr, 10), argc > 4 ? argv[4] : ""));
  } catch (const Error& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.describe().c_str());
    return 1;
  }
  return 0;
}

size_t megabytes_arg(int argc, char** argv, int index, size_t fallback) {
  return argc > index ? std::strtoul(argv[index], nullptr, 10) : fallback;
}

size_t xz_streams_size(const StreamMap& streams) {
  size_t total = 0;
  for (const auto& [name, bytes] : streams) total += xz_compress(bytes, 9).size();
  return total;
}

int line_codec_report(const char* prog, const std::string& title, const std::string& name,
                      const std::string& row, Codec& encoder, Codec& decoder,
                      const std::string& data) {
  const TextLines split = split_text_lines(data);
  LinesResult enc;
  double t_enc = time_it([&] { enc = encoder.encode_lines(split.lines, split.trailing_newline); });
  size_t packed = 0;
  double t_pack = time_it([&] { packed = xz_streams_size(enc.streams); });
  Bytes back;
  double t_dec = time_it([&] { back = decoder.decode(enc.streams); });
  if (back != data) {
    std::fprintf(stderr, "%s: round trip mismatch\n", prog);
    return 1;
  }

  print_header(title, data.size());
  // The row's time includes the xz pass, because the baselines' times also cover input to final
  // size.
  print_row({row, packed, t_enc + t_pack}, data.size());
  for (const auto& m : baselines(data)) print_row(m, data.size());
  const double mbs = double(data.size()) / 1e6;
  std::printf("  %s encode %.1f MB/s (streams only), decode %.1f MB/s, xz of streams %.1f s\n",
              name.c_str(), mbs / t_enc, mbs / t_dec, t_pack);
  return 0;
}

}  // namespace qv5::bench
