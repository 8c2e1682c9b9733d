// The harness stream blob and the benchmark report of the row-major codec.
#include <chrono>
#include <cstdio>
#include <iostream>

#include "codecs/osm_codec/osm_codec.hpp"
#include "core/errors.hpp"
#include "core/program.hpp"
#include "core/numfmt.hpp"
#include "core/value.hpp"

namespace qv5::osm {

// Runs a timed round trip of the row-major codec and reports the sizes. harness_main turns the
// arguments into values and calls the run function once; run encodes the file, packs the streams
// with serialize, unpacks them with deserialize, decodes them and compares the result with the
// original text. The report is collected in one string and written at the end, so an exception in
// an earlier stage leaves none of it printed.
SerializedBlob serialize(const StreamMap& streams, uint32_t preset) {
  // Always the fixed eight, in their order, whatever else the map holds.
  return serialize_stream_blob(streams, STREAM_NAMES, preset);
}

StreamMap deserialize(BytesView blob) {
  // The cast comes before the shift because shifting a 32-bit int by 34 is undefined; the value is
  // 2^34 = 17,179,869,184.
  return deserialize_stream_blob(blob, uint64_t(1) << 34, BlobNames::kAscii);
}

std::string scope_text(std::optional<int64_t> max_lines) {
  if (max_lines && *max_lines != 0) return "first " + group_digits(*max_lines) + " lines";
  return "full file";
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Without a slash the whole path is the name; a path that ends in a slash gives an empty one.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<size_t> first_difference(BytesView a, BytesView b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  // Also reached when one text is a prefix of the other, which is why run prints both lengths as
  // well.
  return std::nullopt;
}

std::string diff_window(BytesView data, size_t at) {
  // The offsets are unsigned, so a plain at - 40 would wrap near the start. With at = 10 the
  // window is bytes 0 to 49, with at = 100 it is bytes 60 to 139.
  const size_t lo = at >= 40 ? at - 40 : 0;
  if (lo >= data.size()) return bytes_repr(BytesView());
  return bytes_repr(data.substr(lo, at + 40 - lo));
}

std::string excess_percent(uint64_t larger, uint64_t smaller) {
  // 150 against 120 gives (1.25 - 1) * 100, printed as 25.0.
  return format_fixed((static_cast<double>(larger) / static_cast<double>(smaller) - 1) * 100, 1);
}

namespace {
std::string grouped(uint64_t v, size_t width) { return group_digits(static_cast<int64_t>(v), width); }
std::string megabytes(uint64_t v) { return format_fixed(static_cast<double>(v) / 1048576.0, 2); }
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

RunResult run(const std::string& input_path, uint32_t preset, std::optional<int64_t> max_lines,
              std::optional<uint64_t> pbf_size, std::ostream* out) {
  LosslessOSM codec;
  const auto t0 = std::chrono::steady_clock::now();
  EncodeResult enc = codec.encode(input_path, max_lines);
  const double t_enc = seconds_since(t0);
  SerializedBlob packed = serialize(enc.streams, preset);
  const double t_ser = seconds_since(t0);
  // Decoding on the encoding object shows that it needs nothing but the streams.
  const Bytes decoded = codec.decode(deserialize(packed.blob));
  // The comparison is with the text in scope, not the whole file, so a line limit does not count
  // as a loss.
  const bool lossless = decoded == enc.original;
  const double t_dec = seconds_since(t0);
  const uint64_t blob_size = packed.blob.size();

  std::string r;
  r += "\n=== Lossless OSM: " + base_name(input_path) + " (" + scope_text(max_lines) + ") ===\n";
  r += "Original (scope):    " + grouped(enc.original.size(), 14) + " bytes\n";
  r += "Counts: " + stats_repr(enc.stats) + "\n";
  r += "\nStreams (raw -> lzma):\n";
  for (const auto& [name, sz] : packed.sizes)
    r += "  " + pad_right(name, 12) + " " + grouped(sz.first, 14) + " -> " + grouped(sz.second, 12) + "\n";
  r += "\nQV-5 lossless:       " + grouped(blob_size, 14) + " bytes  (" + megabytes(blob_size) + " MB)\n";
  // A size of 0 counts as not given, which also keeps the division in excess_percent away from a
  // zero baseline.
  if (pbf_size && *pbf_size != 0) {
    r += "PBF baseline:        " + grouped(*pbf_size, 14) + " bytes  (" + megabytes(*pbf_size) + " MB)\n";
    if (blob_size < *pbf_size)
      r += "  QV-5 beats PBF by " + excess_percent(*pbf_size, blob_size) + "%\n";
    else
      r += "  PBF beats QV-5 by " + excess_percent(blob_size, *pbf_size) + "%\n";
  }
  r += std::string("\nLOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False") + "\n";
  // The three readings share the start t0, so each stage is a difference: readings of 2.0, 5.0 and
  // 6.5 print as 2.0, 3.0 and 1.5. The last stage includes unpacking the blob and the comparison.
  r += "timings: encode " + format_fixed(t_enc, 1) + "s, +serialize " + format_fixed(t_ser - t_enc, 1) +
       "s, +decode/verify " + format_fixed(t_dec - t_ser, 1) + "s\n";
  if (!lossless) {
    if (auto i = first_difference(enc.original, decoded)) {
      r += "  first diff at byte " + std::to_string(*i) + ":\n";
      r += "    orig: " + diff_window(enc.original, *i) + "\n";
      r += "    dec : " + diff_window(decoded, *i) + "\n";
    }
    r += "  len original=" + std::to_string(enc.original.size()) +
         " decoded=" + std::to_string(decoded.size()) + "\n";
  }
  std::ostream& os = out ? *out : std::cout;
  os << r;
  os.flush();
  return {lossless, blob_size};
}

int harness_main(const char* /*prog*/, int argc, char** argv, RunFunction run) {
  try {
    const std::string input = argc > 1 ? argv[1] : "data_sets/luxembourg.osm";
    const int64_t preset = argc > 2 ? parse_py_int_clamped(argv[2]) : 9;
    std::optional<int64_t> max_lines;
    if (argc > 3) {
      const int64_t m = parse_py_int_clamped(argv[3]);
      if (m != 0) max_lines = m;
    }
    std::optional<uint64_t> pbf_size;
    if (argc > 4) {
      const int64_t p = parse_py_int_clamped(argv[4]);
      // Tested before the cast, which would turn -1 into 18446744073709551615.
      if (p < 0) throw ValueError("PBF size must not be negative: " + std::string(argv[4]));
      pbf_size = static_cast<uint64_t>(p);
    }
    // The preset stays 64 bits wide until this test, since narrowing first would let 4294967296
    // pass as 0.
    if (preset < 0 || preset > 9) throw LZMAError("Invalid or unsupported options");
    run(input, static_cast<uint32_t>(preset), max_lines, pbf_size, nullptr);
    return 0;
  } catch (const std::exception& e) {
    err_line("error: " + error_sentence(e));
    return error_status(e);
  }
}

}  // namespace qv5::osm
