// Exact integers of any width, for values that the formats leave unbounded
// (column cells, deltas of long digit strings, byte-shuffled planes).
//
// Small values stay in an int64 fast path; anything larger lives in a GMP
// integer. Conversion to double rounds correctly (half to even), unlike
// mpz_get_d, which truncates.
#pragma once

#include <gmpxx.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace qv5 {

class BigInt {
 public:
  BigInt() = default;
  BigInt(int64_t v) : small_(v) {}  // NOLINT: implicit like a Python int
  BigInt(int v) : small_(v) {}      // NOLINT
  explicit BigInt(const mpz_class& v);
  static BigInt from_u128(u128 v);
  static BigInt from_i128(i128 v);
  // Parses an optional sign followed by ASCII digits only; nullopt otherwise.
  static std::optional<BigInt> from_decimal(std::string_view text);

  bool is_small() const { return !big_; }
  // The value as int64 when it fits.
  std::optional<int64_t> to_int64() const;
  std::optional<i128> to_i128() const;
  mpz_class to_mpz() const;
  double to_double() const;
  std::string str() const;
  int sign() const;
  // Number of bits of the magnitude (0 for zero).
  size_t bit_length() const;

  BigInt operator-() const;
  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend BigInt operator*(const BigInt& a, const BigInt& b);
  // Floor division and modulo, as the dynamic language defines them.
  friend BigInt floordiv(const BigInt& a, const BigInt& b);
  friend BigInt floormod(const BigInt& a, const BigInt& b);
  BigInt& operator+=(const BigInt& b) { return *this = *this + b; }
  BigInt& operator-=(const BigInt& b) { return *this = *this - b; }
  friend bool operator==(const BigInt& a, const BigInt& b) { return cmp(a, b) == 0; }
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
    int c = cmp(a, b);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }

 private:
  static int cmp(const BigInt& a, const BigInt& b);
  static BigInt normalize(mpz_class v);

  int64_t small_ = 0;
  std::optional<mpz_class> big_;  // set only when the value does not fit int64
};

}  // namespace qv5
