// Entropy back-ends and zigzag varint streams of the numeric optimizer, also
// used by the video codec (which runs xz without the extreme flag and keeps
// its own record of which optional libraries are available).
//
// Back-end ids: 0 xz (raw LZMA2, no container), 1 zstd (level 19), 2 bz2
// (level 9), 3 zlib (level 9), 4 brotli (quality 11). zstd and brotli are
// optional: when marked unavailable their ids leave the trial list and their
// table entries run xz instead, so a table built either way decodes what it
// wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace qv5::optimize {

// Which optional libraries a back-end table may use.
struct Availability {
  bool zstd = true;
  bool brotli = true;
};

struct Backend {
  std::string name;
  int id;
};

// The names of ids 0-4, in id order.
extern const char* const CODEC_NAMES[5];

// Compresses with back-end `id` (0-4). `extreme_xz` selects LZMA2 preset
// 9|extreme (the optimizer) or plain 9 (the video codec). Throws KeyError for
// an id outside the table.
Bytes backend_compress(int id, BytesView data, const Availability& avail, bool extreme_xz);
// Decompresses; output beyond `ceiling` bytes is refused (ValueError) before
// it is held, so a small payload cannot expand without bound. The library's
// own error passes through on damaged input.
Bytes backend_decompress(int id, BytesView data, const Availability& avail, bool extreme_xz,
                         uint64_t ceiling);
// The ids a search tries, in trial order: 0, 2, 3, then 1 and 4 when available.
std::vector<int> avail_ids(const Availability& avail);

// The optimizer's own availability record: both libraries are linked, so both
// are available unless a test switches one off.
const Availability& optimizer_availability();
void set_optimizer_availability(const Availability& a);

// Zigzag varint stream: every value zigzag-mapped, then an unsigned LEB128
// varint, with nothing between values.
Bytes varint_stream(const std::vector<int64_t>& vals);
void append_varints(Bytes& out, const std::vector<int64_t>& vals);

struct Unvarint {
  std::vector<int64_t> values;
  size_t pos;  // just past the last byte read
};
// Reads n values from byte `pos` of `buf` on; the returned position counts
// from the start of `buf`. ValueError when the buffer ends first or a value
// reaches 2^64. n is checked against the bytes left (every value takes a
// byte) before anything is allocated. n = 0 reads nothing, wherever `pos` is.
Unvarint read_varints(BytesView buf, uint64_t n, size_t pos = 0);

inline uint64_t zig(int64_t x) {
  return (static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63);
}
inline int64_t unzig(uint64_t z) { return static_cast<int64_t>((z >> 1) ^ (0 - (z & 1))); }

}  // namespace qv5::optimize
