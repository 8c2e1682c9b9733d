// Sparse genotype VCF codec on a generated multi-sample VCF: encode and
// decode speed and the size of its thirteen streams (each xz -9, as a
// container stores them) beside the reference compressors on the same bytes.
//
//   bench_vcf [MB [SAMPLES]]     (default 10, or QV5_BENCH_SIZE and 2000)
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "codecs/vcf_codec/vcf_codec.hpp"

namespace {

using namespace qv5;
using Rng = bench::XorShift;

double unit(Rng& r) { return static_cast<double>(r() >> 11) * (1.0 / 9007199254740992.0); }

// Sites with a skewed allele frequency (most variants are rare), genotypes
// drawn under Hardy-Weinberg, mostly phased, with a little missing data.
std::string generate(size_t target, size_t samples) {
  std::string s = "##fileformat=VCFv4.2\n##source=bench_vcf\n";
  for (int c = 1; c <= 22; ++c) s += "##contig=<ID=chr" + std::to_string(c) + ">\n";
  s += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (size_t i = 0; i < samples; ++i) s += "\tHG" + std::to_string(100000 + i);
  s += "\n";
  static const char* bases[] = {"A", "C", "G", "T"};
  Rng r;
  uint64_t pos = 10000;
  int chrom = 1;
  const size_t per_chrom = target / 22 + 1;
  size_t chrom_start = s.size();
  while (s.size() < target) {
    if (s.size() - chrom_start > per_chrom && chrom < 22) {
      ++chrom;
      pos = 10000;
      chrom_start = s.size();
    }
    pos += 1 + r() % 400;
    const double af = std::pow(unit(r), 4.0) * 0.5;  // rare variants dominate
    const int ref = static_cast<int>(r() % 4), alt = (ref + 1 + static_cast<int>(r() % 3)) % 4;
    s += "chr" + std::to_string(chrom) + "\t" + std::to_string(pos) + "\trs" + std::to_string(r() % 900000000) +
         "\t" + bases[ref] + "\t" + bases[alt] + "\t" + std::to_string(30 + r() % 70) + "\tPASS\tAF=" +
         std::to_string(af).substr(0, 6) + ";NS=" + std::to_string(samples) + "\tGT";
    for (size_t i = 0; i < samples; ++i) {
      const bool a = unit(r) < af, b = unit(r) < af;
      if (r() % 500 == 0) {
        s += "\t.|.";
        continue;
      }
      const char sep = r() % 50 == 0 ? '/' : '|';
      s += '\t';
      s += a ? '1' : '0';
      s += sep;
      s += b ? '1' : '0';
    }
    s += "\n";
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = qv5::bench::emit_main(argc, argv, [](size_t n, const std::string&) { return generate(n, 200); }); rc >= 0) return rc;
  const size_t mb = bench::megabytes_arg(argc, argv, 1, bench::bench_size());
  const size_t samples = bench::megabytes_arg(argc, argv, 2, 2000);
  const std::string data = generate(mb << 20, samples);
  LosslessVCF codec, decoder;
  return bench::line_codec_report("bench_vcf", "generated VCF, " + std::to_string(samples) + " samples", "vcf",
                                  "vcf codec + xz -9", codec, decoder, data);
}
