// Columnar codec on a generated numeric/text CSV: encode and decode speed and
// the size of its streams (each xz -9, as a container stores them) beside the
// reference compressors on the same bytes.
//
// Then the engine end to end (`qv5 compress columnar`, `qv5 decompress`)
// against xz and zstd on the same bytes at each size point.
//
//   bench_columnar [MB ...]     (default 10; 100 and 1000 too with QV5_BENCH_SIZE)
#include <cstdio>
#include <string>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "codecs/columnar_codec/columnar_codec.hpp"

namespace {

// Orders with an id, a timestamp, a customer, a city (dictionary material),
// a country that follows the city, a price, a quantity, a free-text note.
std::string generate(size_t target) {
  static const char* cities[] = {"Oslo", "Rome", "Lima", "Pune", "Kyiv", "Oulu", "Bern", "Nice"};
  static const char* countries[] = {"NO", "IT", "PE", "IN", "UA", "FI", "CH", "FR"};
  static const char* words[] = {"fast", "gift", "late", "fragile", "express", "", "repeat", "bulk"};
  std::string s = "id,ts,customer,city,country,price,qty,note\n";
  s.reserve(target + 256);
  qv5::bench::XorShift rnd;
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
  if (int rc = qv5::bench::emit_main(argc, argv, [](size_t n, const std::string&) { return generate(n); }); rc >= 0) return rc;
  using namespace qv5;
  const std::vector<size_t> points = bench::size_points(argc, argv, 1);
  if (!bench::engine_only(argc, argv)) {
    std::string data = generate(points.front() << 20);
    ColumnarDelimited encoder, decoder;
    if (int status = bench::line_codec_report("bench_columnar", "generated CSV", "columnar",
                                              "columnar + xz -9", encoder, decoder, data))
      return status;
  }
  bool ok = true;
  if (!bench::no_engine(argc, argv))
    for (size_t mb : points)
      ok = bench::compare_engine({"engine: generated CSV", {"columnar"}, {}, true, "columnar"}, generate(mb << 20)) && ok;
  return ok ? 0 : 1;
}
