// The stream blob of the codec's stand-alone harness and the harness itself.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "codecs/log_template_codec/log_template_codec.hpp"
#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace qv5::logtpl {

SerializedBlob serialize(const StreamMap& streams, uint32_t preset) {
  return serialize_stream_blob(streams, preset);
}

StreamMap deserialize(BytesView blob) { return deserialize_stream_blob(blob); }

namespace {

std::string base_name(const std::string& path) {
  // Cuts after the last slash, so "logs/app.txt" gives "app.txt"; a path without a slash comes
  // back whole, and one that ends in a slash gives an empty name.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string grouped(uint64_t v, size_t width = 0) { return group_digits(static_cast<int64_t>(v), width); }

// `whole` must not be zero; run() leaves by its exception before it gets here with an empty
// original. For example, 1 of 8 gives "12.50".
std::string percent(uint64_t part, uint64_t whole) {
  return format_fixed(static_cast<double>(part) / static_cast<double>(whole) * 100, 2);
}

}  // namespace

RunResult run(const std::string& input_path, uint32_t preset, std::optional<int64_t> max_lines,
              std::ostream& out) {
  EncodeResult enc = LosslessLog().encode(input_path, max_lines);
  const SerializedBlob packed = serialize(enc.streams, preset);
  // The decode reads the packed blob rather than `enc.streams`, and with a second codec object, so
  // the comparison below covers the blob's packing and unpacking as well as the line model.
  const Bytes decoded = LosslessLog().decode(deserialize(packed.blob));
  const bool lossless = decoded == enc.original;
  const uint64_t lzma_size = xz_compress(enc.original, preset).size();
  const uint64_t blob_size = packed.blob.size();
  const uint64_t original_size = enc.original.size();

  // Largest payload first; equal sizes keep the stream map's order.
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> rows(packed.sizes.begin(),
                                                                          packed.sizes.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.second > b.second.second; });

  std::string r;
  r += "\n=== Generic log: " + base_name(input_path) + " ===\n";
  r += "Original: " + grouped(original_size) + "  | " + stats_repr(enc.stats) + "\n";
  for (const auto& [name, sz] : rows)
    r += "  " + pad_right(name, 10) + " " + grouped(sz.first, 12) + " -> " + grouped(sz.second, 10) + "\n";
  if (original_size == 0) {
    // No share of nothing: the rows stand, the summary lines cannot.
    out << r;
    // The rows are flushed before the throw because the exception skips the write at the end of
    // the function.
    out.flush();
    throw ZeroDivisionError("the input is empty: no share of it can be given");
  }
  r += "QV-5 generic-log: " + grouped(blob_size) + "  (" + percent(blob_size, original_size) + "%)\n";
  r += "plain LZMA:       " + grouped(lzma_size) + "  (" + percent(lzma_size, original_size) + "%)\n";
  r += std::string("LOSSLESS: ") + (lossless ? "True" : "False") + "\n";
  out << r;
  out.flush();
  // A failed round trip is no exception here: it shows in the report and in `lossless`, so a
  // caller that needs to act on it has to read the field.
  return RunResult{lossless, blob_size, lzma_size};
}

}  // namespace qv5::logtpl
