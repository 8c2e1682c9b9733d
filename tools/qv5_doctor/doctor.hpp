// The savings scan: every candidate file of a tree contributes a bounded
// sample that goes through the real pipeline (automatic codec choice and
// compression behind the verification gate); the measured ratios are
// extrapolated to whole files, summed and priced, printed as a table and,
// on request, written as a self-contained HTML page.
//
// Measurement record (key order fixed):
//   measured {"file", "size", "sample", "out", "ratio", "codec", "raw_fallback"}
//   error    {"file", "size", "error"}
// "error" is "did not verify (gate refused)" or the name of an error kind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/json.hpp"
#include "engine/engine_ops.hpp"

namespace qv5::doctor {

// Suffixes (lower case) of files that are never measured: compressed
// archives, images, video, documents, web fonts and containers.
extern const std::vector<std::string> SKIP_EXT;

namespace detail {

// The first `max_files` candidates (at least one, when any) in walk order:
// a directory's non-directory entries by code-point order, then its
// subdirectories depth-first in listing order; links to directories are not
// entered. A candidate is a non-empty regular file (links followed) whose
// suffix is not in SKIP_EXT. A directory that cannot be read is passed
// over, its error ("Kind: message") added to `unread` when given. `more`,
// when given, tells whether the walk stopped at the limit with candidates
// left over.
std::vector<std::string> candidates(const std::string& root, int64_t max_files,
                                    std::vector<std::string>* unread = nullptr, bool* more = nullptr);

struct Sample {
  Bytes data;
  uint64_t size = 0;  // of the whole file
};
// At most `limit` bytes from the start of the file (none when `limit` is
// below 1); a sample shorter than the file ends after its last line feed
// when it has one past its first byte.
Sample sample(const std::string& path, int64_t limit);

// Writes the report page for the scan of `root` (atomically); directories
// that could not be read, and `cut` (what the file limit left out, when it
// did), are named after the table.
void write_html(const std::string& path, const std::string& root, const std::vector<Json>& rows, uint64_t total,
                double est_after, double yearly, double rate, int64_t sample_mb,
                const std::vector<std::string>& unread = {}, const std::string& cut = "");

}  // namespace detail

// Measures a sample of `sample_mb` MiB of one file. A refusal of the gate,
// an error of the compression, and a file that cannot be read where it
// stands (gone since the walk, not permitted: "not read (<reason>)") become
// the error form; a failure of the machine while sampling is an error of
// the call.
Json measure(const std::string& path, int64_t sample_mb = 8, const EngineOps& ops = default_engine_ops());

struct ScanOptions {
  int64_t sample_mb = 8;
  int64_t max_files = 200;
  double rate_storage = 0.023;        // dollars per GB-month
  std::optional<std::string> report;  // page to write; none or "" for none
  EngineOps ops = default_engine_ops();
  std::function<double()> clock;      // wall-clock seconds; none: the system's
};

// Scans `root`, prints the table, the summary and the projection, writes the
// page when asked, and returns the records in candidate order.
std::vector<Json> scan(const std::string& root, const ScanOptions& options = {});

// The program: `args` are the words after the program name.
int doctor_main(const std::vector<std::string>& args);

}  // namespace qv5::doctor
