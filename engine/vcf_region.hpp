// Cutting one genomic region out of a VCF container into a new verified
// container (a sub-cohort file).
//
// The source is rebuilt a piece at a time and its lines (split at "\n"
// only) are filtered as they come: every line that begins with "#"
// is kept wherever it stands; a data line is kept when its first
// tab-separated field is exactly CHR and its second reads as an integer
// (int() rules: blanks around it, a sign, single "_" between digits) within
// START..END, both ends included. Kept lines keep their bytes, line endings
// included. Only the kept lines wait, in a file without a name in the
// system temporary directory, gone however the run ends; once the source's
// digest matched they are compressed as "vcf" with the engine's batch
// compress, whose verification gate and atomic write apply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bigint.hpp"
#include "engine/qv5.hpp"

namespace qv5 {

struct VcfRegion {
  std::string chrom;
  BigInt start, end;
};

// Reads "CHR:START-END" (CHR: one or more bytes before the first ":"; START
// and END: ASCII digits; one final "\n" is allowed). Anything else is a
// QV5Error "bad region '<text>', expected CHR:START-END".
VcfRegion parse_region(std::string_view text);

// Writes the region of `input_qv5` to `out_qv5` and returns the number of
// data lines kept (header lines not counted). The engine's compress prints
// its usual report, naming the input "extracted-variants.vcf".
int64_t extract_vcf_region(const std::string& input_qv5, const std::string& region,
                           const std::string& out_qv5, int backend = B_XZ, int preset = 9);

}  // namespace qv5
