/*
 * Writes and reads integers as little-endian groups of seven bits, and vocabulary lists as a count
 * followed by zero-terminated items. Signed values are first zigzag-mapped to unsigned ones, so
 * small magnitudes stay short. Decoders return the value with the position after it, which the
 * caller uses for the next read. Malformed input ends in an exception.
 */
#include "core/varint.hpp"

#include "core/errors.hpp"
#include "core/unicode.hpp"

namespace qv5 {

std::string to_string_u128(u128 v) {
  // The loop would leave zero as an empty string. Other values yield their lowest digit first,
  // hence the reversal at the end.
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return std::string(s.rbegin(), s.rend());
}

std::string to_string_i128(i128 v) {
  if (v >= 0) return to_string_u128(static_cast<u128>(v));
  // Subtracting as unsigned also works for the lowest i128, whose magnitude 2^127 has no positive
  // i128.
  std::string s = to_string_u128(u128(0) - static_cast<u128>(v));
  s.insert(s.begin(), '-');
  return s;
}

// The high bit marks that more bytes follow: 300 writes 0x2C | 0x80 = AC, then 02. Zero still
// writes one byte.
void put_varint(Bytes& out, u128 value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

namespace {
// Zigzag without signed overflow: the magnitude is taken as unsigned.
u128 zigzag(i128 v) {
  if (v >= 0) return static_cast<u128>(v) << 1;
  u128 mag = u128(0) - static_cast<u128>(v);
  // Maps 0, -1, 1, -2 to 0, 1, 2, 3. For the lowest i128 the shift wraps to 0, and subtracting 1
  // gives the correct 2^128 - 1.
  return (mag << 1) - 1;
}
}  // namespace

void put_signed_varint(Bytes& out, i128 value) { put_varint(out, zigzag(value)); }

void throw_negative_varint(const std::string& value) {
  throw ValueError("varint of a negative value: " + value);
}

Bytes encode_varint_u128(u128 value) {
  Bytes out;
  put_varint(out, value);
  return out;
}

Bytes encode_varint(const BigInt& value) {
  if (value.sign() < 0) throw_negative_varint(value.str());
  // At most 126 bits always fit an i128, so the optional holds a value; larger numbers take the
  // same seven-bit loop on mpz_class.
  if (value.bit_length() <= 126) return encode_varint_u128(static_cast<u128>(*value.to_i128()));
  mpz_class v = value.to_mpz();
  Bytes out;
  while (v >= 0x80) {
    mpz_class low = v & 0x7F;
    out.push_back(static_cast<char>(low.get_ui() | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v.get_ui()));
  return out;
}

Bytes encode_signed_varint_i128(i128 value) { return encode_varint_u128(zigzag(value)); }

Bytes encode_signed_varint(const BigInt& value) {
  if (value.bit_length() <= 125) return encode_signed_varint_i128(*value.to_i128());
  // The zigzag mapping in BigInt arithmetic: -3 gives 3 * 2 - 1 = 5. The result is never negative,
  // as encode_varint demands.
  BigInt z = value.sign() >= 0 ? value * BigInt(2) : (-value) * BigInt(2) - BigInt(1);
  return encode_varint(z);
}

// The count comes first, then each item with its terminator: "a" and "bc" become 02 61 00 62 63
// 00.
Bytes encode_vocab(const std::vector<std::string>& items) {
  Bytes out;
  put_varint(out, items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& it = items[i];
    // Refused here rather than written as a list that decode_vocab refuses.
    if (it.find('\0') != std::string::npos)
      throw ValueError("vocabulary item " + std::to_string(i) +
                       " holds U+0000, which a vocabulary list cannot carry");
    // Checking first spares a valid item the decoded copy.
    if (!utf8_valid(it)) utf8_decode_strict(it);  // throws with the exact reason
    out += it;
    out.push_back('\0');
  }
  return out;
}

Bytes encode_vocab(const std::vector<int64_t>& items) {
  Bytes out;
  put_varint(out, items.size());
  // Decimal text holds no zero byte and is plain ASCII, so the checks made for strings are not
  // needed.
  for (int64_t it : items) {
    out += std::to_string(it);
    out.push_back('\0');
  }
  return out;
}

Decoded<u128> decode_varint(BytesView buf, size_t pos) {
  u128 value = 0;
  unsigned shift = 0;
  const size_t n = buf.size();
  while (true) {
    if (pos >= n) throw ValueError("truncated varint");
    unsigned char b = static_cast<unsigned char>(buf[pos++]);
    value |= static_cast<u128>(b & 0x7F) << shift;
    if (!(b & 0x80)) return {value, pos};
    shift += 7;
    // Allows ten bytes, with shifts 0 to 63. A tenth byte that still has its high bit set raises
    // the shift to 70 and is refused.
    if (shift > 63) throw ValueError("varint too long");
  }
}

Decoded<i128> decode_signed_varint(BytesView buf, size_t pos) {
  auto d = decode_varint(buf, pos);
  u128 z = d.value;  // below 2^70, so the halvings below cannot overflow
  // Odd values are negative: 5 gives -(6 >> 1) = -3, and 4 gives 2.
  i128 v = (z & 1) ? -static_cast<i128>((z + 1) >> 1) : static_cast<i128>(z >> 1);
  return {v, d.pos};
}

std::vector<std::string> decode_vocab(BytesView buf) {
  auto d = decode_varint(buf, 0);
  u128 count = d.value;
  size_t pos = d.pos;
  std::vector<std::string> out;
  for (u128 i = 0; i < count; ++i) {
    // The count only bounds the loop; one larger than the list fails here at the first item
    // without a terminator.
    size_t end = buf.find('\0', pos);
    if (end == BytesView::npos)
      throw ValueError("vocabulary item " + to_string_u128(i) + " has no terminator");
    BytesView item = buf.substr(pos, end - pos);
    if (!utf8_valid(item)) utf8_decode_strict(item);  // throws with the exact reason
    out.emplace_back(item);
    pos = end + 1;
  }
  return out;
}

// Returns the value unchanged or throws; what names the quantity in the message.
uint64_t narrow_u64(u128 v, const char* what) {
  if (v > static_cast<u128>(UINT64_MAX))
    throw ValueError(std::string(what) + " out of range: " + to_string_u128(v));
  return static_cast<uint64_t>(v);
}

int64_t narrow_i64(i128 v, const char* what) {
  if (v > static_cast<i128>(INT64_MAX) || v < static_cast<i128>(INT64_MIN))
    throw ValueError(std::string(what) + " out of range: " + to_string_i128(v));
  return static_cast<int64_t>(v);
}

uint8_t ByteCursor::byte() {
  if (pos_ >= buf_.size()) throw IndexError("index out of range");
  return static_cast<uint8_t>(buf_[pos_++]);
}

BytesView ByteCursor::take(size_t n) {
  // Comparing with what remains avoids forming pos_ + n, which could wrap for a huge n. On failure
  // the position has not moved.
  if (n > remaining()) throw IndexError("index out of range");
  BytesView v = buf_.substr(pos_, n);
  pos_ += n;
  return v;
}

}  // namespace qv5
