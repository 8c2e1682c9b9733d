/*
 * Measures one codec on one input and reports the result as text. harness_main turns the arguments
 * into a path, a preset and an optional line limit and hands them to a callback; an exception that
 * leaves the callback becomes an error line and an exit status. run_harness encodes, packs the
 * streams, decodes from the packed blob and compares with the bytes that were encoded, so the
 * packing is part of the round trip. The report grows in one string that is written at the end, or
 * early when the input is empty.
 */
#include "codecs/json_shred_common/shred_harness.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <vector>

#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/program.hpp"
#include "core/numfmt.hpp"
#include "core/value.hpp"

namespace qv5::shred {

namespace {

std::string grouped(uint64_t v, size_t width = 0) { return group_digits(static_cast<int64_t>(v), width); }
std::string grouped_stat(const Stats& s, const char* key) { return group_digits(s.at(key).as<int64_t>()); }
std::string plain_stat(const Stats& s, const char* key) { return std::to_string(s.at(key).as<int64_t>()); }

// `whole` must not be zero; run_harness throws on an empty scope before it gets here. A part of 25
// in a whole of 200 gives 12.50.
std::string percent_of(uint64_t part, uint64_t whole) {
  return format_fixed(static_cast<double>(part) / static_cast<double>(whole) * 100, 2);
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The margin is relative to the smaller size: a blob of 80 against xz of 100 gives 100 / 80 - 1,
// so "25.0%" and "1.25x". Equal sizes fall through to the LZMA line with 0.0%.
std::string winner_line(const HarnessStyle& style, uint64_t blob_size, uint64_t xz_size) {
  const double b = static_cast<double>(blob_size), x = static_cast<double>(xz_size);
  if (blob_size < xz_size)
    return "Winner: " + style.version + " WINS by " + format_fixed((x / b - 1) * 100, 1) + "%  (" +
           format_fixed(x / b, 2) + "x)";
  return "Winner: LZMA WINS by " + format_fixed((b / x - 1) * 100, 1) + "%";
}

HarnessResult run_harness(const HarnessStyle& style, const HarnessEncode& encode,
                          const HarnessDecode& decode, const std::string& input_path,
                          uint32_t preset, std::optional<int64_t> max_lines, std::ostream& out) {
  EncodeResult enc = encode(input_path, max_lines);
  const SerializedBlob packed = serialize_stream_blob(enc.streams, preset);
  const Bytes decoded = decode(deserialize_stream_blob(packed.blob, uint64_t(1) << 34, style.names));
  // Everything below measures against the bytes the encoder reports as its original, not the file
  // on disk, so a line limit shrinks both sides of the comparison alike.
  const BytesView scope = enc.original;
  const bool lossless = decoded == scope;
  const uint64_t xz_size = xz_compress(scope, preset).size();
  const uint64_t blob_size = packed.blob.size();

  const std::string label = max_lines && *max_lines != 0
                                ? "first " + group_digits(*max_lines) + " lines"
                                : std::string("full file");
  std::string r;
  r += "\n=== " + style.heading + ": " + base_name(input_path) + " (" + label + ") ===\n";
  r += "Original (scope):    " + grouped(scope.size(), 14) + " bytes\n";
  r += "Lines: " + grouped_stat(enc.stats, "lines") + " | structured: " +
       grouped_stat(enc.stats, "structured") + " | verbatim: " + grouped_stat(enc.stats, "verbatim") +
       " | columns: " + plain_stat(enc.stats, "columns");
  r += style.derived ? " | derived leaves: " + grouped_stat(enc.stats, "derived")
                     : " | keys: " + plain_stat(enc.stats, "keys");
  r += "\n\nStreams (raw -> lzma):\n";
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> rows(packed.sizes.begin(),
                                                                         packed.sizes.end());
  // Largest packed size first; streams of equal packed size keep the order they had in
  // packed.sizes.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  for (const auto& [name, sz] : rows)
    r += "  " + pad_right(name, 14) + " " + grouped(sz.first, 14) + " -> " + grouped(sz.second, 12) + "\n";
  if (scope.empty()) {
    out << r << std::flush;
    throw ZeroDivisionError("the input is empty: no share of it can be given");
  }
  r += "\n" + style.version + " lossless:    " + grouped(blob_size, 14) + " bytes  (" +
       percent_of(blob_size, scope.size()) + "% of original)\n";
  r += "plain LZMA (preset" + std::to_string(preset) + "): " + grouped(xz_size, 14) + " bytes  (" +
       percent_of(xz_size, scope.size()) + "% of original)\n";
  r += winner_line(style, blob_size, xz_size) + "\n";
  r += std::string("\nLOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False") + "\n";
  if (!lossless) {
    // When one side is a prefix of the other the scan stops at `common`, so no differing byte is
    // shown and only the two lengths tell them apart.
    const size_t common = std::min(scope.size(), decoded.size());
    size_t i = 0;
    while (i < common && scope[i] == decoded[i]) ++i;
    if (i < common) {
      // Shows up to 30 bytes before the difference and 30 from it on: i = 100 gives bytes 70 to
      // 129, while i = 10 starts at 0 and gives 40 bytes.
      const size_t lo = i >= 30 ? i - 30 : 0;
      r += "  first diff @ " + std::to_string(i) + ": " + bytes_repr(scope.substr(lo, i + 30 - lo)) +
           " vs " + bytes_repr(BytesView(decoded).substr(lo, i + 30 - lo)) + "\n";
    }
    r += "  len original=" + std::to_string(scope.size()) + " decoded=" + std::to_string(decoded.size()) +
         "\n";
  }
  out << r << std::flush;
  return {lossless, blob_size, xz_size};
}

int harness_main(int argc, char** argv, const HarnessRun& run) {
  try {
    const std::string input = argc > 1 ? argv[1] : "2024-01-01-12.json/2024-01-01-12.json";
    uint32_t preset = 9;
    if (argc > 2) {
      // xz knows the presets 0-9; anything else reaches it as an invalid
      // one, so the failure is xz's own when the first stream is packed.
      const auto p = parse_py_int_or_throw(argv[2]).to_int64();
      preset = p && *p >= 0 && *p <= 9 ? static_cast<uint32_t>(*p) : 10u;
    }
    std::optional<int64_t> max_lines;
    if (argc > 3) {
      // Limits beyond 64 bits act as the nearest 64-bit one.
      max_lines = parse_py_int_clamped(argv[3]);
      // An empty limit is how the callback learns that there is none; negative limits are passed
      // on as they are.
      if (*max_lines == 0) max_lines.reset();
    }
    run(input, preset, max_lines);
    return 0;
  } catch (const std::exception& e) {
    err_line("error: " + error_sentence(e));
    return error_status(e);
  }
}

}  // namespace qv5::shred
