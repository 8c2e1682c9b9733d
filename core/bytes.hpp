// Byte strings and wide integers shared by every library.
//
// Data moves as `Bytes` (a binary-safe std::string). Text read "one byte per
// character" is the same bytes: no transcoding happens until text is shown.
// Varints carry up to 70 bits, so readers return 128-bit integers and callers
// narrow them with a check (see `narrow`).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qv5 {

using Bytes = std::string;
using BytesView = std::string_view;
using u128 = unsigned __int128;
using i128 = __int128;

// Decimal text of a 128-bit value (std::to_string has no overload for them).
std::string to_string_u128(u128 v);
std::string to_string_i128(i128 v);

// Appends raw integers in little-endian order.
inline void put_u32le(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline uint32_t get_u32le(BytesView b, size_t pos) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(b[pos + i])) << (8 * i);
  return v;
}

inline unsigned char byte_at(BytesView b, size_t i) { return static_cast<unsigned char>(b[i]); }

// Hashes text by view. With std::equal_to<> it lets a map keyed by Bytes be
// probed with a BytesView, without copying the probe into a string.
struct BytesViewHash {
  using is_transparent = void;
  size_t operator()(BytesView s) const noexcept { return std::hash<BytesView>{}(s); }
};

}  // namespace qv5
