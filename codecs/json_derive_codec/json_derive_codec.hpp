// The NDJSON codec ("json", codec id 1, streamable): path shredding with
// cross-column derivation.
//
// The input is read one byte per character. A line that is exactly the
// canonical compact text of a JSON object (core/canon_json.hpp) is shredded
// into the token tape, the key vocabulary and one value column per path
// (codecs/json_shred_common/shred_tape.hpp); every other line is kept
// verbatim, so any byte sequence round-trips. A line nested deeper than
// MAX_DEPTH is kept verbatim too.
//
// A leaf at the target path of one of the fifteen RULES whose text equals
//   '"' part0 content(source0) part1 ... partN '"'
// built from the last stored contents of the source columns in this call is
// written as T_DERIVED and the rule id, and stored nowhere. The contents are
// those of the latest stored leaf of each source column, earlier in the line
// or in an earlier line of the same call; a source without one can never
// match. Asking a rule allocates its source columns, hit or miss.
//
// Streams, in this order (the shared layout, plus the rule table):
//   meta, flags, tape, keyvocab,
//   rules        varint rule count (the whole table); per rule: varint part
//                count, each part as varint byte length + bytes, varint source
//                count, each source's column id in this call (0 when the path
//                got no column). A decoder needs no table of its own.
//   value_index, values, verbatim
// Every encode_lines call starts from empty state, so each call's streams
// (each frame of a framed stream file) decode on their own.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codecs/json_shred_common/shred_harness.hpp"
#include "codecs/json_shred_common/shred_tape.hpp"
#include "core/codec.hpp"
#include "core/stream_blob.hpp"

namespace qv5 {

using shred::T_ARRAY;
using shred::T_DERIVED;
using shred::T_LEAF;
using shred::T_OBJECT;

// Scheme and host of the endpoints that the event records' URLs point to.
inline constexpr const char* API_BASE = "https://api.github.com";
inline constexpr const char* AVATAR_BASE = "https://avatars.githubusercontent.com";
inline constexpr const char* WEB_BASE = "https://github.com";

// The built-in rules; a rule id is an index into this table.
extern const std::vector<shred::DerivationRule> RULES;
// Target path -> rule id.
extern const std::unordered_map<std::string, size_t> RULE_BY_PATH;

class ShredDeriveJSON : public Codec {
 public:
  // Deepest nesting that a structured line may have and the decoder handles.
  static constexpr size_t MAX_DEPTH = 1000000;

  ShredDeriveJSON();

  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines = std::nullopt) override;
  Bytes decode(const StreamMap& streams) override;
  // The lines go to `sink` in pieces of about a MiB as they are rebuilt.
  void decode_to(const StreamMap& streams, const DecodeSink& sink) override;
  bool streamable() const override { return true; }
  LinesResult encode_lines(const std::vector<BytesView>& lines, bool trailing_newline) override;

 private:
  shred::Shredder shredder_;
};

// The harness of this codec (Lossless JSON v3): stream names are read one
// byte per character.
shred::HarnessResult derive_run(const std::string& input_path, uint32_t preset,
                                std::optional<int64_t> max_lines, std::ostream& out);
extern const shred::HarnessStyle DERIVE_HARNESS;

}  // namespace qv5
