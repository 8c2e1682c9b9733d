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
#include <memory>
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

// The output of back-end `id` over `data` a piece at a time: what
// backend_decompress gives whole, with the same errors and the same
// ceiling, while holding no more than one piece and the library's own state.
// A decoder that consumes a stream as it goes reads it through this, so its
// memory does not grow with what the stream inflates to.
class StreamReader {
 public:
  // Largest piece next() gives.
  static constexpr size_t kPiece = size_t(256) << 10;

  StreamReader(int id, BytesView data, const Availability& avail, bool extreme_xz, uint64_t ceiling);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The next piece of output, valid until the next call; empty once the
  // stream has ended where its format says it ends. Throws the back-end's
  // error on damage, and ValueError as soon as more than `ceiling` bytes
  // have come out.
  BytesView next();
  // Bytes given out so far.
  uint64_t total() const { return total_; }

  struct Decoder;  // one per library

 private:
  std::unique_ptr<Decoder> dec_;
  Bytes piece_;
  uint64_t ceiling_;
  uint64_t total_ = 0;
  bool ended_ = false;
};

// The ids a search tries, in trial order: 0, 2, 3, then 1 and 4 when available.
std::vector<int> avail_ids(const Availability& avail);

// The optimizer's own availability record: both libraries are linked, so both
// are available unless a test switches one off.
const Availability& optimizer_availability();
void set_optimizer_availability(const Availability& a);

inline uint64_t zig(int64_t x) {
  return (static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63);
}
inline int64_t unzig(uint64_t z) { return static_cast<int64_t>((z >> 1) ^ (0 - (z & 1))); }

// Zigzag varint stream: every value zigzag-mapped, then an unsigned LEB128
// varint, with nothing between values.
Bytes varint_stream(const std::vector<int64_t>& vals);
void append_varints(Bytes& out, const std::vector<int64_t>& vals);
void append_varints(Bytes& out, const int64_t* vals, size_t k);

struct Unvarint {
  std::vector<int64_t> values;
  size_t pos;  // just past the last byte read
};
// Reads n values from byte `pos` of `buf` on; the returned position counts
// from the start of `buf`. ValueError when the buffer ends first or a value
// reaches 2^64. n is checked against the bytes left (every value takes a
// byte) before anything is allocated. n = 0 reads nothing, wherever `pos` is.
Unvarint read_varints(BytesView buf, uint64_t n, size_t pos = 0);

// Zigzag varints read from a StreamReader as they are needed, by the rules
// of read_varints: ValueError when the stream ends before the values asked
// for or a value reaches 2^64.
class VarintReader {
 public:
  explicit VarintReader(StreamReader& src) : src_(src) {}
  // The next `n` values into `out`.
  void read(int64_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = next();
  }
  int64_t next() {
    uint64_t v = 0;
    unsigned s = 0;
    while (true) {
      if (at_ == end_ && !refill()) ran_out(s != 0);
      const unsigned c = static_cast<unsigned char>(*at_++);
      const uint64_t g = c & 0x7F;
      if (g) {
        if (s >= 64 || (s > 57 && (g >> (64 - s)) != 0)) too_wide();
        v |= g << s;
      }
      if (!(c & 0x80)) return unzig(v);
      if (s < 64) s += 7;
    }
  }
  // Whether the stream has no byte left after the values read so far.
  bool at_end() { return at_ == end_ && !refill(); }
  // Reads the stream to its end without keeping it, so that the back-end
  // checks the rest (its ceiling, its end marker); the bytes that were left.
  uint64_t drain();

 private:
  bool refill();
  [[noreturn]] static void ran_out(bool inside_value);
  [[noreturn]] static void too_wide();

  StreamReader& src_;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
};

}  // namespace qv5::optimize
