// The stream blob of the codec's stand-alone harness and the harness itself.
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>

#include "codecs/sshd_log_codec/sshd_log_codec.hpp"
#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/stream_blob.hpp"
#include "core/value.hpp"

namespace qv5::ssh {

// Packs the codec's streams into one blob through the shared blob writer. run takes both the blob,
// whose length is the codec's score, and the per-stream sizes for its table from the result.
SerializedBlob serialize(const StreamMap& streams, uint32_t preset) {
  // Always the fixed twelve, in their order, whatever else the map holds.
  return serialize_stream_blob(streams, STREAM_NAMES, preset);
}

// The inverse of serialize. The ceiling and the choice of name rule are passed on to the shared
// blob reader, which does all the parsing.
StreamMap deserialize(BytesView blob, uint64_t ceiling) {
  return deserialize_stream_blob(blob, ceiling, BlobNames::kAscii);
}

// The margin is how much larger the loser is than the winner, not the share saved: 50 against 75
// bytes gives 75 / 50 - 1, so "50.0%". A tie goes to LZMA with a margin of 0.0.
std::string winner_text(uint64_t blob_size, uint64_t lzma_size) {
  std::string winner;
  double margin;
  if (blob_size < lzma_size) {
    winner = "QV-5 WINS";
    margin = (static_cast<double>(lzma_size) / static_cast<double>(blob_size) - 1) * 100;
  } else {
    winner = "LZMA WINS";
    // Two empty sizes land here as a tie, so the zero divisor has to be caught.
    margin = lzma_size == 0 ? 0.0
                            : (static_cast<double>(blob_size) / static_cast<double>(lzma_size) - 1) * 100;
  }
  return "Winner: " + winner + " by " + format_fixed(margin, 1) + "%";
}

// When one side is a prefix of the other there is no differing byte to show, so only the lengths
// are reported. "abc" against "abd" differs at byte 2, counted from 0.
std::string mismatch_lines(BytesView input, BytesView decoded) {
  std::string r;
  size_t common = std::min(input.size(), decoded.size());
  size_t i = 0;
  while (i < common && input[i] == decoded[i]) ++i;
  if (i < common) {
    // Since i is below both sizes, substr cannot throw, and it shortens the 40-byte excerpt near
    // the end.
    r += "  first diff at byte " + std::to_string(i) + ": orig=" + bytes_repr(input.substr(i, 40)) +
         " dec=" + bytes_repr(decoded.substr(i, 40)) + "\n";
  }
  r += "  len original=" + std::to_string(input.size()) + " decoded=" + std::to_string(decoded.size()) +
       "\n";
  return r;
}

namespace {

// `whole` must not be zero; run rejects empty input before it gets here. 25 of 200 gives "12.50".
std::string percent(uint64_t part, uint64_t whole) {
  return format_fixed(static_cast<double>(part) / static_cast<double>(whole) * 100, 2);
}

std::string base_name(const std::string& path) {
  // A path without a slash is returned whole; "logs/a.log" gives "a.log".
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t stat_count(const Stats& stats, const char* key) { return stats.at(key).as<int64_t>(); }

}  // namespace

RunResult run(const std::string& input_path, const std::string& template_csv, uint32_t preset,
              std::ostream& out) {
  // The template file is read first, so a run without one names it. The
  // input is read twice (for the figures, then by the codec): a FIFO would
  // give its bytes to the first read and hold the second open forever.
  LosslessSSH codec(template_csv);
  check_regular_input(input_path);
  Bytes input = read_file(input_path);
  EncodeResult enc = codec.encode(input_path);
  SerializedBlob packed = serialize(enc.streams, preset);
  // Decoding starts from the packed blob rather than enc.streams, so the comparison below also
  // covers serialize and deserialize.
  Bytes decoded = codec.decode(deserialize(packed.blob));
  const bool exact = decoded == input;
  // The baseline compresses the whole input with the same preset that serialize was given, which
  // keeps the two sizes comparable.
  const uint64_t lzma_size = xz_compress(input, preset).size();
  const uint64_t blob_size = packed.blob.size();
  // Every figure of the report is a share of the input size.
  if (input.empty())
    throw ValueError("input file " + input_path + " is empty: there is nothing to compare");

  // The report is gathered in one string and written at the end, so an exception before that
  // leaves `out` untouched.
  std::string r;
  r += "\n=== Lossless SSH: " + base_name(input_path) + " ===\n";
  r += "Original:            " + group_digits(static_cast<int64_t>(input.size()), 12) + " bytes\n";
  r += "Lines: " + group_digits(stat_count(enc.stats, "lines")) +
       " | templated: " + group_digits(stat_count(enc.stats, "templated")) +
       " | structured-raw: " + group_digits(stat_count(enc.stats, "structured_raw")) +
       " | verbatim: " + group_digits(stat_count(enc.stats, "verbatim")) + "\n";
  r += "\nPer-stream (raw -> lzma):\n";
  // Each entry pairs a stream name with its raw size and its compressed size, in that order.
  for (const auto& [name, sz] : packed.sizes) {
    r += "  " + pad_right(name, 14) + " " + group_digits(static_cast<int64_t>(sz.first), 12) +
         " -> " + group_digits(static_cast<int64_t>(sz.second), 10) + "\n";
  }
  r += "\nQV-5 lossless:       " + group_digits(static_cast<int64_t>(blob_size), 12) + " bytes  (" +
       percent(blob_size, input.size()) + "% of original)\n";
  r += "plain LZMA (preset" + std::to_string(preset) + "): " +
       group_digits(static_cast<int64_t>(lzma_size), 12) + " bytes  (" +
       percent(lzma_size, input.size()) + "% of original)\n";
  r += winner_text(blob_size, lzma_size) + "\n";
  r += std::string("\nLOSSLESS (byte-for-byte): ") + (exact ? "True" : "False") + "\n";
  if (!exact) r += mismatch_lines(input, decoded);
  out << r;
  out.flush();
  // A failed round trip does not throw: the caller has to check the first field.
  return RunResult{exact, blob_size, lzma_size};
}

}  // namespace qv5::ssh
