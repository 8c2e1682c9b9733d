// osm_codec_harness [input.osm [preset [max_lines [pbf_size]]]]
//
// Encodes an OSM XML file with the row-major OSM codec, packs the streams
// into a stream blob, decodes them again and prints the size report. A line
// limit of 0 means the whole file. Exits 0 after a completed run, whether or
// not the round trip was exact, and 1 on an error.
#include <cstdio>
#include <iostream>
#include <limits>

#include "codecs/osm_codec/osm_codec.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace {

// A decimal integer argument; values beyond 64 bits saturate.
int64_t int_arg(const char* text) {
  qv5::BigInt v = qv5::parse_py_int_or_throw(text);
  if (auto s = v.to_int64()) return *s;
  return v.sign() < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv5;
  try {
    std::string input = argc > 1 ? argv[1] : "data_sets/luxembourg.osm";
    int64_t preset = argc > 2 ? int_arg(argv[2]) : 9;
    std::optional<int64_t> max_lines;
    if (argc > 3) {
      int64_t m = int_arg(argv[3]);
      if (m != 0) max_lines = m;
    }
    std::optional<uint64_t> pbf_size;
    if (argc > 4) {
      int64_t p = int_arg(argv[4]);
      if (p < 0) throw ValueError("PBF size must not be negative: " + std::string(argv[4]));
      pbf_size = static_cast<uint64_t>(p);
    }
    if (preset < 0 || preset > 9) throw LZMAError("Invalid or unsupported options");
    osm::run(input, static_cast<uint32_t>(preset), max_lines, pbf_size);
    return 0;
  } catch (const Error& e) {
    std::cout.flush();
    std::fprintf(stderr, "osm_codec_harness: %s\n", e.describe().c_str());
    return 1;
  }
}
