// Columnar codec on a generated numeric/text CSV: encode and decode speed and
// the size of its streams (each xz -9, as a container stores them) beside the
// reference compressors on the same bytes.
//
//   bench_columnar [MB]     (default 100)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "codecs/columnar_codec/columnar_codec.hpp"
#include "core/compress.hpp"

namespace {

// Orders with an id, a timestamp, a customer, a city (dictionary material),
// a country that follows the city, a price, a quantity, a free-text note.
std::string generate(size_t target) {
  static const char* cities[] = {"Oslo", "Rome", "Lima", "Pune", "Kyiv", "Oulu", "Bern", "Nice"};
  static const char* countries[] = {"NO", "IT", "PE", "IN", "UA", "FI", "CH", "FR"};
  static const char* words[] = {"fast", "gift", "late", "fragile", "express", "", "repeat", "bulk"};
  std::string s = "id,ts,customer,city,country,price,qty,note\n";
  s.reserve(target + 256);
  uint64_t x = 88172645463325252ull;
  auto rnd = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  uint64_t id = 1000000, ts = 1700000000;
  char buf[256];
  while (s.size() < target) {
    id += 1 + rnd() % 3;
    ts += rnd() % 60;
    unsigned c = rnd() % 8;
    uint64_t r = rnd();
    int n = std::snprintf(buf, sizeof buf, "%llu,%llu,C%05llu,%s,%s,%llu.%02llu,%llu,%s %s\n",
                          (unsigned long long)id, (unsigned long long)ts,
                          (unsigned long long)(r % 20000), cities[c], countries[c],
                          (unsigned long long)(r >> 20) % 500, (unsigned long long)(r >> 40) % 100,
                          (unsigned long long)(1 + (r >> 50) % 20), words[r % 8], words[(r >> 8) % 8]);
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv5;
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  std::string data = generate(mb << 20);

  std::vector<BytesView> lines;
  size_t p = 0;
  while (p < data.size()) {
    size_t q = data.find('\n', p);
    lines.push_back(BytesView(data).substr(p, q - p));
    p = q + 1;
  }

  ColumnarDelimited codec;
  LinesResult enc;
  double t_enc = bench::time_it([&] { enc = codec.encode_lines(lines, true); });
  size_t packed = 0;
  double t_pack = bench::time_it([&] {
    for (const auto& [name, bytes] : enc.streams) packed += xz_compress(bytes, 9).size();
  });
  Bytes back;
  double t_dec = bench::time_it([&] { back = ColumnarDelimited().decode(enc.streams); });
  if (back != data) {
    std::fprintf(stderr, "bench_columnar: round trip mismatch\n");
    return 1;
  }

  bench::print_header("generated CSV", data.size());
  bench::print_row({"columnar + xz -9", packed, t_enc + t_pack}, data.size());
  for (const auto& m : bench::baselines(data)) bench::print_row(m, data.size());
  const double mbs = double(data.size()) / 1e6;
  std::printf("  columnar encode %.1f MB/s (streams only), decode %.1f MB/s, xz of streams %.1f s\n",
              mbs / t_enc, mbs / t_dec, t_pack);
  return 0;
}
