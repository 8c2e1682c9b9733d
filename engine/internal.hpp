// Helpers shared by the engine's own source files; not part of its interface.
#pragma once

#include <string_view>

#include "engine/qv5.hpp"

namespace qv5::detail {

inline constexpr const char* INTEGRITY_FAILED =
    "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 "
    "(corrupt file or tampered output); output discarded";

// One report line on standard output, flushed so that it interleaves with
// output of other streams in order.
void print_line(std::string_view line);

// Throws OSError "cannot write to standard output" when a report line could
// not be written (a full disk, a broken descriptor). Writers call it after
// their report and before moving the output into place: the run then ends
// with a failure status, and a failed run leaves no new output behind.
void check_report_written();

// The registered hooks; ModuleUnavailable when none is there. The bundle hook
// loads the bundle library on first use.
StreamDecompressHook stream_decompress_hook();
BundleExtractHook bundle_extract_hook();

// The line that reports a checked digest, or that the file had none.
void print_integrity_result(bool had_digest);

// The codecs whose containers readers query in place (and whose encoding a
// compress may keep although the raw fallback is smaller).
inline bool is_queryable_domain(std::string_view domain) {
  return domain == "qcolumnar" || domain == "qjson" || domain == "qjson2";
}

// QV5Error for a container without a trailer whose data is followed by
// `after` bytes: the trailer that was written there is damaged.
[[noreturn]] void trailer_lost(uint64_t after);

// The text after the last "/".
std::string_view base_name(std::string_view path);

}  // namespace qv5::detail
