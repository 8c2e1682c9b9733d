// The stream blob and the benchmark report of the columnar OSM codec.
#include <algorithm>
#include <chrono>
#include <iostream>

#include "codecs/osm_columnar_codec/osm_columnar_codec.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace qv5::osm_columnar {

// Packs a map of codec streams into one blob and back, and measures the codec by a full round
// trip: encode, pack, unpack, decode, compare, report. Packing first checks each stream name for
// bytes above 0x7F, so a bad name is refused before a blob is made. The round trip goes through
// the packed bytes, not the streams in memory, so a mismatch can come from the packing as well as
// from the codec.
SerializedBlob serialize(const StreamMap& streams, uint32_t preset) {
  for (const auto& [name, data] : streams) {
    for (size_t i = 0; i < name.size(); ++i) {
      // The cast matters where plain char is signed: byte 0xC3 would otherwise read as -61 and
      // pass the test.
      if (static_cast<unsigned char>(name[i]) > 0x7F)
        throw UnicodeEncodeError("'ascii' codec can't encode character in position " +
                                 std::to_string(i) + ": ordinal not in range(128)");
    }
  }
  return serialize_stream_blob(streams, preset);
}

StreamMap deserialize(BytesView blob) {
  return deserialize_stream_blob(blob, uint64_t(1) << 34, BlobNames::kAscii);
}

std::vector<std::pair<std::string, uint64_t>> grouped_sizes(const BlobSizes& sizes) {
  OrderedMap<std::string, uint64_t> groups;
  // A name without an underscore gives npos, and substr then takes the whole name: n_id and n_lat
  // both add to n, while meta stays meta.
  for (const auto& [name, sz] : sizes) groups[name.substr(0, name.find('_'))] += sz.second;
  std::vector<std::pair<std::string, uint64_t>> out(groups.begin(), groups.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

RunResult run(const std::string& input_path, uint32_t preset, std::optional<int64_t> max_lines,
              std::optional<uint64_t> pbf_size, std::ostream* out) {
  ColumnarOSM codec;
  // The clock covers packing, unpacking and the comparison as well as the codec itself.
  const auto t0 = std::chrono::steady_clock::now();
  EncodeResult enc = codec.encode(input_path, max_lines);
  SerializedBlob packed = serialize(enc.streams, preset);
  // A fresh codec decodes: everything it needs travels in the streams.
  ColumnarOSM second;
  const Bytes decoded = second.decode(deserialize(packed.blob));
  const bool lossless = decoded == enc.original;
  const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t blob_size = packed.blob.size();
  auto grouped = [](uint64_t v, size_t width) { return group_digits(static_cast<int64_t>(v), width); };
  auto megabytes = [](uint64_t v) { return format_fixed(static_cast<double>(v) / 1048576.0, 2); };

  std::string r;
  r += "\n=== Columnar OSM v2: " + osm::base_name(input_path) + " (" + osm::scope_text(max_lines) +
       ") ===\n";
  r += "Original (scope):    " + grouped(enc.original.size(), 14) + " bytes\n";
  r += "Counts: " + stats_repr(enc.stats) + "\n";
  r += "\nStreams (lzma), grouped:\n";
  for (const auto& [group, total] : grouped_sizes(packed.sizes))
    r += "  " + pad_right(group, 12) + " " + grouped(total, 12) + "\n";
  r += "\nQV-5 v2 lossless:    " + grouped(blob_size, 14) + " bytes  (" + megabytes(blob_size) + " MB)\n";
  // A baseline of 0 counts as none, so no percentage is worked out against it.
  if (pbf_size && *pbf_size != 0) {
    r += "PBF baseline:        " + grouped(*pbf_size, 14) + " bytes  (" + megabytes(*pbf_size) + " MB)\n";
    if (blob_size < *pbf_size)
      r += "  QV-5 v2 beats PBF by " + osm::excess_percent(*pbf_size, blob_size) + "%\n";
    else
      r += "  PBF beats QV-5 v2 by " + osm::excess_percent(blob_size, *pbf_size) + "%\n";
  }
  r += std::string("\nLOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False") + "\n";
  r += "time: " + format_fixed(dt, 1) + "s\n";
  // A mismatch is reported and returned, not thrown; the lengths are printed even when no
  // differing position is found.
  if (!lossless) {
    if (auto i = osm::first_difference(enc.original, decoded)) {
      r += "  first diff @ " + std::to_string(*i) + ": orig " + osm::diff_window(enc.original, *i) + "\n";
      r += "               dec  " + osm::diff_window(decoded, *i) + "\n";
    }
    r += "  len original=" + std::to_string(enc.original.size()) +
         " decoded=" + std::to_string(decoded.size()) + "\n";
  }
  // The report is built whole before it is written, so an exception in an earlier step leaves the
  // stream untouched.
  std::ostream& os = out ? *out : std::cout;
  os << r;
  os.flush();
  return {lossless, blob_size};
}

}  // namespace qv5::osm_columnar
