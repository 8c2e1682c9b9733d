#include "core/stream_blob.hpp"

#include <algorithm>
#include <cstdio>

#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "core/varint.hpp"

namespace qv5 {

SerializedBlob serialize_stream_blob(const StreamMap& streams, uint32_t preset) {
  SerializedBlob out;
  put_varint(out.blob, streams.size());
  for (const auto& [name, data] : streams) {
    Bytes payload = xz_compress(data, preset);
    out.sizes.set(name, {data.size(), payload.size()});
    put_varint(out.blob, name.size());
    out.blob += name;
    put_varint(out.blob, payload.size());
    out.blob += payload;
  }
  return out;
}

namespace {
// A slice that stops at the end of the buffer, as the reader has no bounds
// checks of its own: the following varint read then reports the truncation.
BytesView clipped(BytesView buf, size_t pos, u128 len) {
  if (pos >= buf.size()) return {};
  size_t avail = buf.size() - pos;
  return buf.substr(pos, len < avail ? static_cast<size_t>(len) : avail);
}
size_t advance(size_t pos, u128 len) {
  // Saturates: a position past the end only has to stay past the end.
  u128 p = u128(pos) + len;
  return p > u128(SIZE_MAX) ? SIZE_MAX : static_cast<size_t>(p);
}
void check_ascii(BytesView name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b > 0x7F) {
      char msg[128];
      std::snprintf(msg, sizeof msg,
                    "'ascii' codec can't decode byte 0x%02x in position %zu: ordinal not in range(128)",
                    b, i);
      char said[192];
      std::snprintf(said, sizeof said,
                    "the input is damaged, cut short or another kind of file (a stream name is not ASCII text: "
                    "byte 0x%02x at position %zu)",
                    b, i);
      throw TextDecodeError(msg, said);
    }
  }
}
}  // namespace

SerializedBlob serialize_stream_blob(const StreamMap& streams, std::span<const std::string_view> names,
                                     uint32_t preset) {
  StreamMap fixed;
  for (std::string_view name : names) {
    std::string key(name);
    fixed.set(key, streams.at(key));
  }
  return serialize_stream_blob(fixed, preset);
}

StreamMap deserialize_stream_blob(BytesView blob, uint64_t ceiling, BlobNames names) {
  StreamMap out;
  auto n = decode_varint(blob, 0);
  size_t pos = n.pos;
  // The count is only a loop bound: every stream consumes at least two bytes,
  // so a huge count fails at the first missing length.
  for (u128 i = 0; i < n.value; ++i) {
    auto l = decode_varint(blob, pos);
    BytesView name = clipped(blob, l.pos, l.value);
    pos = advance(l.pos, l.value);
    // The name is decoded before the payload length is read, so a bad name
    // is reported even when the rest of the entry is cut off.
    if (names == BlobNames::kAscii) {
      check_ascii(name);
    } else if (names == BlobNames::kUtf8 && !utf8_valid(name)) {
      utf8_decode_strict(name);  // throws the decode error
    }
    auto c = decode_varint(blob, pos);
    BytesView payload = clipped(blob, c.pos, c.value);
    pos = advance(c.pos, c.value);
    XzDecodeResult r = xz_decompress(payload, ceiling);
    if (r.over_limit) throw ValueError("stream blob payload exceeds the decode limit");
    if (!r.complete)
      throw LZMAError("Compressed data ended before the end-of-stream marker was reached");
    out.set(std::string(name), std::move(r.data));
  }
  return out;
}

}  // namespace qv5
