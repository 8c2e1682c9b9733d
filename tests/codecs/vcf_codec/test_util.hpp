// Helpers shared by the VCF codec tests.
#pragma once

#include <string>

#include "codecs/vcf_codec/vcf_codec.hpp"

namespace qv5::vcftest {

inline std::string fixture(const std::string& name) {
  return std::string(QV5_SOURCE_DIR) + "/tests/data/vcf/" + name;
}

// A VCF of `lines` variants over `samples` samples: a header, then sites on
// chr1 and chr2 with mostly reference genotypes, some phased, some missing.
inline std::string cohort(size_t samples, size_t lines, uint32_t seed = 7) {
  uint64_t x = seed * 2654435761u + 1;
  auto rnd = [&x](uint64_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % n;
  };
  std::string s = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (size_t i = 0; i < samples; ++i) s += "\tS" + std::to_string(i);
  s += "\n";
  uint64_t pos = 9000;
  for (size_t l = 0; l < lines; ++l) {
    const char* chrom = l < lines / 2 ? "chr1" : "chr2";
    if (l == lines / 2) pos = 9000;
    pos += 1 + rnd(700);
    s += std::string(chrom) + "\t" + std::to_string(pos) + "\t.\tA\tG\t" + std::to_string(rnd(90)) +
         "\tPASS\tAF=0." + std::to_string(rnd(99)) + "\tGT";
    for (size_t i = 0; i < samples; ++i) {
      const uint64_t r = rnd(1000);
      s += r < 930 ? "\t0|0" : r < 960 ? "\t0|1" : r < 980 ? "\t1|0" : r < 995 ? "\t1|1" : "\t.|.";
    }
    s += "\n";
  }
  return s;
}

}  // namespace qv5::vcftest
