#include "codecs/json_shred_codec/json_shred_codec.hpp"

#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/unicode.hpp"

namespace qv5 {

namespace {
const std::vector<shred::DerivationRule> NO_RULES;
constexpr shred::TapeFormat SHRED_TAPE{false, true, ShredJSON::MAX_DEPTH};
}  // namespace

ShredJSON::ShredJSON() : shredder_(NO_RULES) {}

EncodeResult ShredJSON::encode(const std::string& path, std::optional<int64_t> max_lines) {
  Bytes data = read_file(path);
  if (!utf8_valid(data)) utf8_decode_strict(data);  // throws the decode error
  TextLines split = split_text_lines(data);
  const size_t keep = kept_line_count(split.lines.size(), max_lines);
  Bytes original;
  if (max_lines) original = kept_text(data, split.lines, keep, split.trailing_newline);
  split.lines.resize(keep);
  shred::ShreddedLines sl = shred::shred_lines(shredder_, split.lines, split.trailing_newline, MAX_DEPTH);
  Stats stats = shred::shredded_stats(shredder_, sl, false);
  StreamMap streams = shred::shredded_streams(shredder_, std::move(sl), false);
  if (!max_lines) original = std::move(data);
  return {std::move(streams), std::move(stats), std::move(original)};
}

Bytes ShredJSON::decode(const StreamMap& streams) { return shred::decode_shredded(streams, SHRED_TAPE); }

const shred::HarnessStyle SHRED_HARNESS{"Lossless JSON v2 (shredded)", "QV-5 v2", BlobNames::kUtf8, false};

SerializedBlob shred_serialize(const StreamMap& streams, uint32_t preset) {
  return serialize_stream_blob(streams, preset);
}

StreamMap shred_deserialize(BytesView blob) {
  return deserialize_stream_blob(blob, uint64_t(1) << 34, BlobNames::kUtf8);
}

shred::HarnessResult shred_run(const std::string& input_path, uint32_t preset,
                               std::optional<int64_t> max_lines, std::ostream& out) {
  return shred::run_harness(
      SHRED_HARNESS, [](const std::string& p, std::optional<int64_t> m) { return ShredJSON().encode(p, m); },
      [](const StreamMap& s) { return ShredJSON().decode(s); }, input_path, preset, max_lines, out);
}

}  // namespace qv5
