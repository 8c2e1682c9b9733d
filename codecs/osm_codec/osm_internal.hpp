// Pieces of the OSM element model shared by the files of osm_codec only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/osm_codec/osm_codec.hpp"

namespace qv5::detail {

// Non-throwing forms of the text conversions, for the encoder's hot path.
std::optional<int64_t> try_parse_ts(std::string_view ts);
// `overflow` tells a range failure from a text that is no number.
std::optional<int64_t> try_quant(std::string_view s, bool* overflow = nullptr);
std::string fmt_ts_checked(int64_t epoch, bool& ok);

// An element record whose texts are views into the lines it was parsed from.
struct ElementView {
  std::optional<BytesView> id, version, ts, lat, lon;
  std::vector<int64_t> nds;
  std::vector<MemberView> members;
  std::vector<TagView> tags;
  void clear() {
    id = version = ts = lat = lon = std::nullopt;
    nds.clear();
    members.clear();
    tags.clear();
  }
};

// Parses the element block lines[0..n) into `rec`; returns the opcode, or
// nullopt for the refusal (n must be at least 1).
std::optional<uint8_t> parse_element(const BytesView* lines, size_t n, ElementView& rec);

// Appends the canonical lines of a parsed-view record, joined by "\n".
void render_view(uint8_t op, const ElementView& rec, Bytes& out);

}  // namespace qv5::detail
