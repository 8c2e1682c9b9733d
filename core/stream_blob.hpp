// The stream blob: a self-contained byte string holding one stream map, used
// by the codecs' stand-alone benchmark harnesses (containers never use it).
//
//   varint  N                      number of streams
//   N times, in map order:
//     varint  L, L bytes           stream name (UTF-8)
//     varint  C, C bytes           one complete .xz stream (CRC-64) of the
//                                  stream's bytes
//
// No magic, version, padding or checksum of its own; nothing follows the last
// payload. Every stream of the map is written, an empty one included (its xz
// stream is still a few dozen bytes).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.hpp"
#include "core/codec.hpp"
#include "core/ordered_map.hpp"

namespace qv5 {

// Per stream name: (raw length, compressed payload length), in blob order.
using BlobSizes = OrderedMap<std::string, std::pair<uint64_t, uint64_t>>;

struct SerializedBlob {
  Bytes blob;
  BlobSizes sizes;
};

// Writes every stream of `streams` in the map's order at xz `preset` (0-9).
SerializedBlob serialize_stream_blob(const StreamMap& streams, uint32_t preset = 9);
// Writes exactly the streams `names` of `streams`, in that order, whatever
// else the map holds; a missing one is a KeyError.
SerializedBlob serialize_stream_blob(const StreamMap& streams, std::span<const std::string_view> names,
                                     uint32_t preset = 9);

// Reads a blob back. A length that starts past the end fails with
// "truncated varint"; a name cut short leaves the position past the end so the
// next length fails the same way; a payload that is not a whole xz stream
// fails with LZMAError; a name that is not UTF-8 with UnicodeDecodeError.
// Bytes after the last payload are ignored. A name given twice keeps its first
// position and the later payload. No stream may decode to more than `ceiling`
// bytes (ValueError otherwise). `names` says how a name is read: as UTF-8
// (the decode error above), as ASCII (a byte above 0x7F is the ASCII decode
// error instead) or one byte per character (never an error).
enum class BlobNames { kUtf8, kAscii, kLatin1 };
StreamMap deserialize_stream_blob(BytesView blob, uint64_t ceiling = uint64_t(1) << 34,
                                  BlobNames names = BlobNames::kUtf8);

}  // namespace qv5
