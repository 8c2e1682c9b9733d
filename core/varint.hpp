// Varints and vocabulary lists, the byte-level encodings every format shares.
//
// Varint: an unsigned integer as 7-bit groups, least significant group first,
// 0x80 set on every byte but the last; the writer emits the shortest form. A
// reader takes at most ten bytes (values below 2^70) and accepts longer than
// shortest forms (80 00 reads as 0).
//
// Signed varint: n >= 0 maps to 2n, n < 0 to -2n-1, then written as a varint.
//
// Vocabulary list: varint item count, then each item's UTF-8 bytes followed by
// one 0x00. The list fills its buffer; nothing follows the last item.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/bigint.hpp"
#include "core/bytes.hpp"

namespace qv5 {

// Appends the varint of `value` to `out`.
void put_varint(Bytes& out, u128 value);
void put_signed_varint(Bytes& out, i128 value);

Bytes encode_varint_u128(u128 value);
[[noreturn]] void throw_negative_varint(const std::string& value);
// Negative values raise ValueError, for every integer type.
template <class T>
  requires std::is_integral_v<T>
Bytes encode_varint(T value) {
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) throw_negative_varint(to_string_i128(static_cast<i128>(value)));
  }
  return encode_varint_u128(static_cast<u128>(value));
}
Bytes encode_varint(const BigInt& value);
Bytes encode_signed_varint_i128(i128 value);
template <class T>
  requires std::is_integral_v<T>
Bytes encode_signed_varint(T value) {
  return encode_signed_varint_i128(static_cast<i128>(value));
}
Bytes encode_signed_varint(const BigInt& value);
// Items are written as they are (UTF-8 text, each ended by 0x00); integers as
// decimal text. An item holding U+0000 is a ValueError and one that is not
// strict UTF-8 a UnicodeDecodeError: decode_vocab could not read them back.
Bytes encode_vocab(const std::vector<std::string>& items);
Bytes encode_vocab(const std::vector<int64_t>& items);

template <class T>
struct Decoded {
  T value;
  size_t pos;
};

// Reads one varint at `pos`. ValueError "truncated varint" when the buffer
// ends first, "varint too long" when a tenth byte still has 0x80 set.
Decoded<u128> decode_varint(BytesView buf, size_t pos);
Decoded<i128> decode_signed_varint(BytesView buf, size_t pos);
// Reads a whole vocabulary list from the start of `buf`; items must be strict
// UTF-8. Nothing is reserved from the count, so a huge count fails cheaply.
std::vector<std::string> decode_vocab(BytesView buf);

// Narrows a varint value to a 64-bit type, or throws ValueError naming `what`.
uint64_t narrow_u64(u128 v, const char* what);
int64_t narrow_i64(i128 v, const char* what);
// Narrows to size_t for lengths and counts.
inline size_t narrow_size(u128 v, const char* what) { return narrow_u64(v, what); }

// A forward cursor over a byte buffer with bounds-checked reads. Every codec
// parses through it so that the checks live in one place. Reads past the end
// raise IndexError.
class ByteCursor {
 public:
  explicit ByteCursor(BytesView buf, size_t pos = 0) : buf_(buf), pos_(pos) {}
  size_t pos() const { return pos_; }
  void seek(size_t p) { pos_ = p; }
  size_t remaining() const { return pos_ < buf_.size() ? buf_.size() - pos_ : 0; }
  bool at_end() const { return pos_ >= buf_.size(); }
  BytesView buffer() const { return buf_; }

  u128 varint() {
    auto d = decode_varint(buf_, pos_);
    pos_ = d.pos;
    return d.value;
  }
  i128 signed_varint() {
    auto d = decode_signed_varint(buf_, pos_);
    pos_ = d.pos;
    return d.value;
  }
  uint8_t byte();
  // The next n bytes; IndexError when fewer remain.
  BytesView take(size_t n);
  // The next n bytes, or what is left when fewer remain; the position stops
  // at the end. For layouts whose ranges may run short without an error.
  BytesView take_clipped(u128 n) {
    const size_t k = n < remaining() ? static_cast<size_t>(n) : remaining();
    BytesView v = k ? buf_.substr(pos_, k) : BytesView();
    const u128 end = u128(pos_) + n;
    pos_ = end > u128(buf_.size()) ? buf_.size() : static_cast<size_t>(end);
    return v;
  }

 private:
  BytesView buf_;
  size_t pos_;
};

}  // namespace qv5
