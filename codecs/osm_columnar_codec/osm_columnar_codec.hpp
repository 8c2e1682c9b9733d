// The OSM columnar codec `ColumnarOSM` (domain "osm", codec id 2).
//
// It cuts OSM XML into blocks and decides every element exactly as
// LosslessOSM does (see codecs/osm_codec/osm_codec.hpp for the element model
// and the canonical layout), then writes every field of the structured
// elements into a stream of its own. Streams, always all 31, in this order
// (v = varint, sv = signed varint; "per node" = one entry per node opcode):
//
//   meta        1 byte: 1 when the text ends with "\n", else 0
//   opcodes     1 byte per block: 0 verbatim, 1 node, 2 way, 3 relation
//               (the decoder reads every other value as a relation)
//   tag_keys    vocabulary list of the tag keys, most frequent first
//   roles       vocabulary list of the member roles, most frequent first
//   verbatim    per verbatim block: v byte length, its lines joined by "\n"
//   n_id        per node: sv id - last node id
//   n_ver       per node: v version
//   n_ts        per node: sv epoch seconds - last node timestamp
//   n_lat       per node: sv latitude (1e-7 degree) - last latitude
//   n_lon       per node: sv longitude - last longitude
//   n_tagcnt    per node: v tag count
//   n_tagkey    per node tag: v key index
//   n_tagval    per node tag: v value byte length, the value's UTF-8
//   w_id, w_ver, w_ts     per way, as for nodes
//   w_ndcnt     per way: v number of node references
//   w_ndref     per reference: sv ref - last ref (one base across all ways)
//   w_tagcnt, w_tagkey, w_tagval
//   r_id, r_ver, r_ts     per relation, as for nodes
//   r_memcnt    per relation: v member count
//   r_memtype   per member: v type code (node 0, way 1, relation 2)
//   r_memref    per member: sv ref - last member ref (one base across all
//               relations and member types)
//   r_memrole   per member: v role index
//   r_tagcnt, r_tagkey, r_tagval
//
// All ten delta bases start at 0 and run over the whole file; verbatim blocks
// leave them alone. Values are int64 and deltas taken in 128 bits, so every
// delta fits the ten-byte varint reader; the decoder checks its running sums.
//
// Harness stream blob (osm_columnar::serialize / deserialize): varint stream
// count, then per stream of the map, in map order: varint name length, ASCII
// name, varint payload length, one .xz stream of the stream's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/osm_codec/osm_codec.hpp"

namespace qv5 {

// Reuses v1 parsing/reconstruction; columnar serialization.
class ColumnarOSM : public LosslessOSM {
 public:
  EncodeResult encode(const std::string& path,
                      std::optional<int64_t> max_lines = std::nullopt) override;
  Bytes decode(const StreamMap& streams) override;
  // The text in pieces of about a MiB as it is rebuilt.
  void decode_to(const StreamMap& streams, const DecodeSink& sink) override;
};

namespace osm_columnar {

// The streams in their fixed order.
inline constexpr std::array<std::string_view, 31> STREAM_NAMES = {
    "meta",     "opcodes",  "tag_keys", "roles",    "verbatim", "n_id",     "n_ver",   "n_ts",
    "n_lat",    "n_lon",    "n_tagcnt", "n_tagkey", "n_tagval", "w_id",     "w_ver",   "w_ts",
    "w_ndcnt",  "w_ndref",  "w_tagcnt", "w_tagkey", "w_tagval", "r_id",     "r_ver",   "r_ts",
    "r_memcnt", "r_memtype", "r_memref", "r_memrole", "r_tagcnt", "r_tagkey", "r_tagval"};

// Writes every stream of the map, in map order, as a stream blob at xz
// `preset`; UnicodeEncodeError for a name that is not ASCII.
SerializedBlob serialize(const StreamMap& streams, uint32_t preset = 9);
// Reads a stream blob with ASCII names.
StreamMap deserialize(BytesView blob);

// The report's groups: compressed sizes summed by the part of the stream
// name before its first "_", largest first (ties in first-met order).
std::vector<std::pair<std::string, uint64_t>> grouped_sizes(const BlobSizes& sizes);

using osm::RunResult;

// Encodes `input_path`, packs the streams into a blob, decodes them with a
// fresh codec and prints the report to `out` (standard output by default).
RunResult run(const std::string& input_path, uint32_t preset = 9,
              std::optional<int64_t> max_lines = std::nullopt,
              std::optional<uint64_t> pbf_size = std::nullopt, std::ostream* out = nullptr);

}  // namespace osm_columnar

}  // namespace qv5
