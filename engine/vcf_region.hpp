// Cutting one genomic region out of a VCF container into a new verified
// container (a sub-cohort file).
//
// The source is decoded whole to a private temporary file; its lines (split
// at "\n" only) are filtered one at a time: every line that begins with "#"
// is kept wherever it stands; a data line is kept when its first
// tab-separated field is exactly CHR and its second reads as an integer
// (int() rules: blanks around it, a sign, single "_" between digits) within
// START..END, both ends included. Kept lines keep their bytes, line endings
// included. The kept text is compressed as "vcf" with the engine's batch
// compress, whose verification gate and atomic write apply. Both temporary
// files sit in a private directory (mode 0700) under the system temporary
// directory, removed on every way out.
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
// data lines kept (header lines not counted). The engine's decompress and
// compress print their usual report lines.
int64_t extract_vcf_region(const std::string& input_qv5, const std::string& region,
                           const std::string& out_qv5, int backend = B_XZ, int preset = 9);

}  // namespace qv5
