// The benchmark harness that both shredding codecs carry: encode a file,
// pack the streams into a stream blob (every stream as one .xz stream at the
// preset), unpack and decode with a fresh codec, compare byte for byte, and
// report the sizes beside plain xz of the same bytes.
//
// Command line of both programs: [input [preset [max_lines]]]; input defaults
// to "2024-01-01-12.json/2024-01-01-12.json", preset to 9, and a line limit
// of 0 means none. A finished run exits 0 even when the bytes differ; any
// error exits 1 with "Kind: message" on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "core/codec.hpp"
#include "core/stream_blob.hpp"

namespace qv5::shred {

// What sets the two harnesses apart.
struct HarnessStyle {
  std::string heading;  // "Lossless JSON v3 (shred+derive)"
  std::string version;  // "QV-5 v3"
  BlobNames names;      // how stream names are read back
  bool derived;         // the statistics line ends with derived leaves, else keys
};

struct HarnessResult {
  bool lossless;
  uint64_t blob_size;
  uint64_t xz_size;
};

using HarnessEncode = std::function<EncodeResult(const std::string&, std::optional<int64_t>)>;
using HarnessDecode = std::function<Bytes(const StreamMap&)>;

// One run; the report goes to `out`. Computes everything before it prints;
// an empty input prints the first lines and then fails with
// ZeroDivisionError, as the percentages cannot be formed.
HarnessResult run_harness(const HarnessStyle& style, const HarnessEncode& encode,
                          const HarnessDecode& decode, const std::string& input_path,
                          uint32_t preset, std::optional<int64_t> max_lines, std::ostream& out);

// "Winner: ..." for a blob of `blob_size` against plain xz of `xz_size`.
std::string winner_line(const HarnessStyle& style, uint64_t blob_size, uint64_t xz_size);

using HarnessRun =
    std::function<void(const std::string& input_path, uint32_t preset, std::optional<int64_t> max_lines)>;
// Parses the command line and calls `run`; returns the exit status.
int harness_main(int argc, char** argv, const HarnessRun& run);

}  // namespace qv5::shred
