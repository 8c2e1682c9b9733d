// The pieces both of the engine's roads use (engine/roads.hpp).
#include "engine/roads.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/decode_budget.hpp"
#include "core/files.hpp"
#include "core/varint.hpp"
#include "engine/internal.hpp"

namespace qv5::detail {

std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void limit_to_container(Codec& codec, uint64_t container_bytes, uint64_t ceiling) {
  codec.decode_limit = ceiling;
  codec.table_limit = stream_allowance(container_bytes, ceiling);
  codec.container_bytes = container_bytes;
}

bool quote_aware_for(const std::string& domain, const std::string& input_path,
                     std::optional<bool> choice) {
  if (choice) return *choice;
  if (domain != "qcolumnar") return false;
  // A pipe's bytes belong to the codec alone: no sample is taken from one.
  struct stat st;
  if (::stat(input_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  try {
    // Judged on the head the family was, so that a table whose first lines
    // are long is split as auto's trials split it.
    return sniff_head(input_path).bytes.find('"') != Bytes::npos;
  } catch (const OSError&) {
    return false;  // the codec reports the input's faults in its own words
  }
}

// ---------------------------------------------------------------- frames

std::string decode_frames(BytesView blob, uint64_t ceiling, const DecodeSink& put) {
  if (blob.size() < 5 || blob.substr(0, 4) != MAGIC_STREAM)
    throw QV5Error("not a framed stream file");
  const int id = byte_at(blob, 4);
  const std::string* found = ID_DOMAIN.find(id);
  if (!found) throw QV5Error("unknown codec id " + std::to_string(id));
  const std::string domain = *found;
  size_t pos = decode_varint(blob, 5).pos;  // the chunk-line count is informational
  // Made for the first frame of the codec's: frames stored raw need none, so
  // a file of raw frames alone reads without the codec its header names (as
  // its layout check reads it), even where this build lacks that codec.
  std::unique_ptr<Codec> codec;
  // Frames are decoded one at a time, so memory follows the largest frame;
  // their output together stays within the ceiling.
  DecodeBudget output(ceiling);
  uint64_t codec_frames = 0;
  while (pos < blob.size()) {
    auto len = decode_varint(blob, pos);
    pos = len.pos;
    if (len.value == 0 || len.value > blob.size() - pos) throw QV5Error("frame length out of range");
    const BytesView body = blob.substr(pos, static_cast<size_t>(len.value));
    pos += body.size();
    if (byte_at(body, 0) == 0x01) {
      if (body.size() < 2) throw QV5Error("truncated raw frame");
      // A raw frame is the chunk itself: it is handed on a piece at a time
      // as it inflates, charged to the output's total, so a frame that
      // claims gigabytes costs no memory and stops at the ceiling.
      detail::backend_decompress_to(body.substr(2), byte_at(body, 1), output, put);
      continue;
    }
    // The stream set is read within the frame body only; the codec hands
    // the chunk out in pieces where it can.
    const uint64_t room = ceiling - output.used();
    if (!codec) codec = make_codec(domain);
    detail::limit_to_container(*codec, body.size(), room);
    codec->decode_to(unpack_container(body, 1, room), [&](BytesView piece) {
      output.charge(piece.size());
      put(piece);
    });
    ++codec_frames;
  }
  return frames_decoder(id, codec_frames);
}

void check_smallest_frames(BytesView blob, uint64_t ceiling) {
  check_frames(blob);
  const size_t header_end = decode_varint(blob, 5).pos;
  std::optional<BytesView> smallest[2];  // of the codec, raw
  for (size_t pos = header_end; pos < blob.size();) {
    auto len = decode_varint(blob, pos);
    const BytesView body = blob.substr(len.pos, static_cast<size_t>(len.value));
    pos = len.pos + body.size();
    std::optional<BytesView>& kind = smallest[byte_at(body, 0) == 0x01 ? 1 : 0];
    if (!kind || body.size() < kind->size()) kind = body;
  }
  for (const std::optional<BytesView>& body : smallest) {
    if (!body) continue;
    Bytes one(blob.substr(0, header_end));
    put_varint(one, body->size());
    one.append(*body);
    decode_frames(one, ceiling, [](BytesView) {});
  }
}

std::string frames_decoder(int id, uint64_t codec_frames) {
  const std::string* domain = ID_DOMAIN.find(id);
  return codec_frames && domain ? *domain : std::string("raw");
}

void check_held_headers(BytesView held, uint64_t size) {
  if (held.size() < 5 || size < held.size()) return;
  const BytesView magic = held.substr(0, 4);
  const bool framed = magic == MAGIC_STREAM;
  if (!framed && (magic != MAGIC || byte_at(held, 4) == RAW_ID)) return;
  // A trailer may close the file: the walk stops short of where one would
  // be, and judges lengths against the whole size, so no sound file is
  // refused.
  const size_t limit =
      static_cast<size_t>(std::min<uint64_t>(held.size(), size >= INTEG_LEN ? size - INTEG_LEN : size));
  // A varint is judged only where all the bytes it may take are held.
  constexpr size_t kVarintMax = 19;
  const auto held_varint = [&](size_t at) { return at < limit && limit - at >= kVarintMax; };
  if (!held_varint(5)) return;
  size_t pos = decode_varint(held, 5).pos;
  if (framed) {
    // The frames as check_frames walks them, each judged where held whole.
    while (held_varint(pos)) {
      const auto len = decode_varint(held, pos);
      pos = len.pos;
      if (len.value == 0 || len.value > size - pos) throw QV5Error("frame length out of range");
      if (len.value > limit - pos) return;
      const BytesView body = held.substr(pos, static_cast<size_t>(len.value));
      pos += body.size();
      if (byte_at(body, 0) != 0x01)
        stream_set_end(body, 1);
      else if (body.size() < 2)
        throw QV5Error("truncated raw frame");
    }
    return;
  }
  // The stream headers as stream_set_end walks them, against the size.
  const auto count = decode_varint(held, 5);
  if (count.value > size) throw QV5Error("stream count exceeds input size");
  for (u128 i = 0; i < count.value && held_varint(pos); ++i) {
    const auto len = decode_varint(held, pos);
    pos = len.pos;
    if (len.value > size - pos) throw QV5Error("stream name out of range");
    pos += static_cast<size_t>(len.value);
    if (!held_varint(pos + 1)) return;
    pos += 1;  // the backend byte
    const auto plen = decode_varint(held, pos);
    pos = plen.pos;
    if (plen.value > size - pos) throw QV5Error("stream body out of range");
    if (plen.value > limit - pos) return;
    pos += static_cast<size_t>(plen.value);
  }
}

uint64_t check_frames(BytesView blob) {
  if (blob.size() < 5 || blob.substr(0, 4) != MAGIC_STREAM)
    throw QV5Error("not a framed stream file");
  const int id = byte_at(blob, 4);
  if (!ID_DOMAIN.find(id)) throw QV5Error("unknown codec id " + std::to_string(id));
  size_t pos = decode_varint(blob, 5).pos;
  uint64_t codec_frames = 0;
  while (pos < blob.size()) {
    auto len = decode_varint(blob, pos);
    pos = len.pos;
    if (len.value == 0 || len.value > blob.size() - pos) throw QV5Error("frame length out of range");
    const BytesView body = blob.substr(pos, static_cast<size_t>(len.value));
    pos += body.size();
    if (byte_at(body, 0) != 0x01) {
      stream_set_end(body, 1);
      ++codec_frames;
    } else if (body.size() < 2) {
      throw QV5Error("truncated raw frame");
    }
  }
  return codec_frames;
}


}  // namespace qv5::detail
