// The path-shredding NDJSON codec without derivation. It has no codec id:
// only its own benchmark harness uses it.
//
// The input must be strict UTF-8 as a whole (otherwise the encode fails). A
// line that is exactly the canonical compact text of a JSON object
// (core/canon_json.hpp) is shredded into the token tape, the key vocabulary
// and one value column per path (codecs/json_shred_common/shred_tape.hpp);
// every other line, and a line nested deeper than MAX_DEPTH, is kept
// verbatim. Every leaf is stored, so every column holds at least one text.
//
// Streams, in this order: meta, flags, tape, keyvocab, value_index, values,
// verbatim (all texts UTF-8). The state lives from construction on: one
// instance encodes one input, a second encode continues its ids.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "codecs/json_shred_common/shred_harness.hpp"
#include "codecs/json_shred_common/shred_tape.hpp"
#include "core/codec.hpp"
#include "core/stream_blob.hpp"

namespace qv5 {

class ShredJSON : public Codec {
 public:
  // Deepest nesting that a structured line may have and the decoder handles.
  static constexpr size_t MAX_DEPTH = 100000;

  ShredJSON();

  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines = std::nullopt) override;
  Bytes decode(const StreamMap& streams) override;
  // The lines go to `sink` in pieces of about a MiB as they are rebuilt.
  void decode_to(const StreamMap& streams, const DecodeSink& sink) override;

 private:
  shred::Shredder shredder_;
};

// The harness of this codec (Lossless JSON v2): stream names are UTF-8.
shred::HarnessResult shred_run(const std::string& input_path, uint32_t preset,
                               std::optional<int64_t> max_lines, std::ostream& out);
extern const shred::HarnessStyle SHRED_HARNESS;

}  // namespace qv5
