// Byte helpers for building and damaging test inputs: byte strings from
// numbers or hex text, varints, and the truncated, flipped and extended
// copies that the mutation loops feed to the parsers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/varint.hpp"

namespace qv5::test {

// {0x14, 0x04} -> "\x14\x04".
inline Bytes hex(std::initializer_list<int> bs) {
  Bytes b;
  for (int x : bs) b.push_back(static_cast<char>(x));
  return b;
}

// "14 04 01 08" -> "\x14\x04\x01\x08": two hex digits a byte, one separator
// between bytes.
inline Bytes hx(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 3)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Bytes of a varint, for building stream sets by hand.
inline Bytes vi(uint64_t v) { return encode_varint(v); }

// The lines of captured output, without their line feeds; a final line feed
// ends the last line and starts no new one.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// `n` lines of 76 letters and digits drawn at random (a fixed seed): text
// the engine selects the log codec for and then writes as the raw fallback,
// since no codec pays on it.
inline std::string noise_lines(int n, uint32_t seed = 1) {
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (int line = 0; line < n; ++line) {
    for (int i = 0; i < 76; ++i) {
      seed = seed * 1664525u + 1013904223u;
      out.push_back(kDigits[(seed >> 24) % kDigits.size()]);
    }
    out.push_back('\n');
  }
  return out;
}

// Varints of counts and lengths far beyond any data: 2^32 - 1 and 2^62.
inline const std::vector<Bytes>& huge_varints() {
  static const std::vector<Bytes> v = {Bytes("\xFF\xFF\xFF\xFF\x0F", 5),
                                       Bytes("\x80\x80\x80\x80\x80\x80\x80\x80\x40", 9)};
  return v;
}

// Damaged copies of `good`: every prefix of a length divisible by
// `cut_step`, a copy with one bit flipped at every `flip_step`-th byte (bit
// i % 8 of byte i), a copy with that byte replaced by a huge varint (the
// two of huge_varints in turn), so that a count or a length read there
// claims far more than is present, and `good` followed by `tail`.
inline std::vector<Bytes> mutated_copies(const Bytes& good, size_t cut_step, size_t flip_step,
                                         BytesView tail) {
  std::vector<Bytes> out;
  for (size_t n = 0; n < good.size(); n += cut_step) out.push_back(good.substr(0, n));
  for (size_t i = 0; i < good.size(); i += flip_step) {
    Bytes f = good;
    f[i] = static_cast<char>(f[i] ^ (1 << (i % 8)));
    out.push_back(std::move(f));
  }
  for (size_t i = 0, k = 0; i < good.size(); i += flip_step, ++k)
    out.push_back(good.substr(0, i) + huge_varints()[k % 2] + good.substr(i + 1));
  out.push_back(good + Bytes(tail));
  return out;
}

}  // namespace qv5::test
