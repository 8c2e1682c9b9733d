/*
 * Packs a column as it is appended and unpacks any range of it on request. Values gather in a
 * pending buffer, and each full buffer becomes one piece; finish() packs the remainder and frees
 * the buffer. Reading finds a piece by division alone, so every piece but the last must hold
 * exactly kPiece values, and appending after a finish() that packed a short piece would break
 * that.
 */
#include "tools/optimize/packed.hpp"

#include <algorithm>
#include <cstring>

namespace qv5::optimize {

PackedColumn::PackedColumn(const Column& x) {
  append(x.data(), x.size());
  finish();
}

void PackedColumn::append(const int64_t* v, size_t k) {
  while (k > 0) {
    if (pending_.capacity() < kPiece) pending_.reserve(kPiece);
    const size_t take = std::min(k, kPiece - pending_.size());
    pending_.insert(pending_.end(), v, v + take);
    v += take;
    k -= take;
    n_ += take;
    if (pending_.size() == kPiece) pack_pending();
  }
}

void PackedColumn::finish() {
  if (!pending_.empty()) pack_pending();
  Column().swap(pending_);
}

// Needs a non-empty buffer, since the minimum and maximum are dereferenced; both callers ensure
// it.
void PackedColumn::pack_pending() {
  Piece p;
  const auto [lo, hi] = std::minmax_element(pending_.begin(), pending_.end());
  p.base = *lo;
  // Subtracting as unsigned keeps the widest range exact: INT64_MIN to INT64_MAX gives 2^64 - 1,
  // where signed subtraction would overflow. Values from 1000 to 1300 span 300, so they take 2
  // bytes each.
  const uint64_t span = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(*lo);
  p.width = span == 0 ? 0 : span <= 0xFF ? 1 : span <= 0xFFFF ? 2 : span <= 0xFFFFFFFFu ? 4 : 8;
  p.offsets.resize(pending_.size() * p.width);
  uint8_t* o = p.offsets.data();
  for (int64_t v : pending_) {
    const uint64_t d = static_cast<uint64_t>(v) - static_cast<uint64_t>(p.base);
    switch (p.width) {
      case 1: *o = static_cast<uint8_t>(d); break;
      case 2: { const auto w = static_cast<uint16_t>(d); std::memcpy(o, &w, 2); break; }
      case 4: { const auto w = static_cast<uint32_t>(d); std::memcpy(o, &w, 4); break; }
      case 8: std::memcpy(o, &d, 8); break;
      default: break;
    }
    o += p.width;
  }
  pieces_.push_back(std::move(p));
  pending_.clear();
}

// Pending values are checked too, so the answer also holds before finish().
bool PackedColumn::all_zero() const {
  for (const Piece& p : pieces_)
    if (p.base != 0 || p.width != 0) return false;
  return std::all_of(pending_.begin(), pending_.end(), [](int64_t v) { return v == 0; });
}

void PackedColumn::read(uint64_t at, int64_t* out, size_t k) const {
  while (k > 0) {
    // With 65536 values a piece, position 65540 is offset 4 of piece 1.
    const size_t i = static_cast<size_t>(at / kPiece);
    const size_t from = static_cast<size_t>(at % kPiece);
    const Piece& p = pieces_[i];
    const size_t take = std::min(k, kPiece - from);
    const auto base = static_cast<uint64_t>(p.base);
    const uint8_t* o = p.offsets.data() + from * p.width;
    switch (p.width) {
      case 0:
        std::fill(out, out + take, p.base);
        break;
      case 1:
        // The unsigned sum wraps modulo 2^64, undoing the subtraction made when packing.
        for (size_t j = 0; j < take; ++j) out[j] = static_cast<int64_t>(base + o[j]);
        break;
      case 2:
        for (size_t j = 0; j < take; ++j) {
          uint16_t w;
          // Copied bytewise because the byte buffer promises no alignment for wider types.
          std::memcpy(&w, o + 2 * j, 2);
          out[j] = static_cast<int64_t>(base + w);
        }
        break;
      case 4:
        for (size_t j = 0; j < take; ++j) {
          uint32_t w;
          std::memcpy(&w, o + 4 * j, 4);
          out[j] = static_cast<int64_t>(base + w);
        }
        break;
      default:
        for (size_t j = 0; j < take; ++j) {
          uint64_t w;
          std::memcpy(&w, o + 8 * j, 8);
          out[j] = static_cast<int64_t>(base + w);
        }
    }
    out += take;
    at += take;
    k -= take;
  }
}

// Counts neither the piece headers nor values still pending.
uint64_t PackedColumn::held_bytes() const {
  uint64_t b = 0;
  for (const Piece& p : pieces_) b += p.offsets.size();
  return b;
}

Column PackedColumn::unpacked() const {
  Column x(static_cast<size_t>(n_));
  if (n_ > 0) read(0, x.data(), x.size());
  return x;
}

}  // namespace qv5::optimize
