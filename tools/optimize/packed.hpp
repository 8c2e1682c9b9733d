// A column of signed 64-bit integers held compactly, for the encoders: in
// pieces of kPiece values, each piece stored as offsets from its smallest
// value in the fewest bytes (0, 1, 2, 4 or 8) that hold its range. A piece
// of one repeated value takes no bytes beyond its header, a column of byte
// values one byte a value: the compressor's memory follows what the values
// need, not eight bytes each. Values are read back a piece at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tools/optimize/transforms.hpp"

namespace qv5::optimize {

class PackedColumn {
 public:
  static constexpr size_t kPiece = size_t(1) << 16;

  PackedColumn() = default;
  explicit PackedColumn(const Column& x);

  uint64_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Whether every value is 0 (true for the empty column).
  bool all_zero() const;
  // Values [at, at + k) into `out`; at + k must not pass size().
  void read(uint64_t at, int64_t* out, size_t k) const;
  // Calls f(values, k, at) for each piece in order, `at` being the index of
  // its first value.
  template <class F>
  void for_each_piece(F&& f) const {
    Column buf(static_cast<size_t>(std::min<uint64_t>(kPiece, n_)));
    for (uint64_t at = 0; at < n_; at += kPiece) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(kPiece, n_ - at));
      read(at, buf.data(), k);
      f(static_cast<const int64_t*>(buf.data()), k, at);
    }
  }
  // Bytes the values take (the pieces' offsets).
  uint64_t held_bytes() const;
  // The values as a plain column.
  Column unpacked() const;

  // Appends values; pieces are packed as they fill. finish() packs the
  // last one; a column is read only once finished.
  void append(const int64_t* v, size_t k);
  void append(int64_t v) { append(&v, 1); }
  void finish();

 private:
  struct Piece {
    int64_t base = 0;  // the piece's smallest value
    unsigned width = 0;  // bytes per offset: 0 when every value is `base`
    std::vector<uint8_t> offsets;
  };
  void pack_pending();

  std::vector<Piece> pieces_;
  Column pending_;
  uint64_t n_ = 0;
};

}  // namespace qv5::optimize
