/*
 * Runs the shared shredding code with an empty rule table. Encoding checks the whole input as
 * UTF-8, shreds its lines and turns the columns into streams, while decoding works from the
 * streams alone and leaves the shredder untouched.
 */
#include "codecs/json_shred_codec/json_shred_codec.hpp"

#include "core/lines.hpp"
#include "core/unicode.hpp"

namespace qv5 {

namespace {
const std::vector<shred::DerivationRule> NO_RULES;
constexpr shred::TapeFormat SHRED_TAPE{false, true, ShredJSON::MAX_DEPTH};
}  // namespace

ShredJSON::ShredJSON() : shredder_(NO_RULES) {}

EncodeResult ShredJSON::encode(const std::string& path, std::optional<int64_t> max_lines) {
  FileLines in;
  read_file_lines(path, max_lines, in);
  // Runs before any line is shredded, so input that is refused leaves the shredder's state as it
  // was.
  if (!utf8_valid(in.data)) utf8_decode_strict(in.data);  // throws the decode error
  shred::ShreddedLines sl = shred::shred_lines(shredder_, in.text.lines, in.text.trailing_newline, MAX_DEPTH);
  // Has to precede the next step, which moves `sl` away.
  Stats stats = shred::shredded_stats(shredder_, sl, false);
  StreamMap streams = shred::shredded_streams(shredder_, std::move(sl), false);
  return {std::move(streams), std::move(stats), in.take_original()};
}

Bytes ShredJSON::decode(const StreamMap& streams) {
  return shred::decode_shredded(streams, SHRED_TAPE, {decode_limit, table_limit, container_bytes});
}

void ShredJSON::decode_to(const StreamMap& streams, const DecodeSink& sink) {
  shred::decode_shredded_to(streams, SHRED_TAPE, {decode_limit, table_limit, container_bytes}, sink);
}

const shred::HarnessStyle SHRED_HARNESS{"Lossless JSON v2 (shredded)", "QV-5 v2", BlobNames::kUtf8, false};

shred::HarnessResult shred_run(const std::string& input_path, uint32_t preset,
                               std::optional<int64_t> max_lines, std::ostream& out) {
  // A new ShredJSON for each call matters here: encode does not reset the shredder, so a reused
  // instance would carry columns from one input into the next.
  return shred::run_harness(
      SHRED_HARNESS, [](const std::string& p, std::optional<int64_t> m) { return ShredJSON().encode(p, m); },
      [](const StreamMap& s) { return ShredJSON().decode(s); }, input_path, preset, max_lines, out);
}

}  // namespace qv5
