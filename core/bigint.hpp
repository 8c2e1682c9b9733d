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

// A decimal number held exactly ("12459003062399361672.5", "0.1"), for the
// bounds a double would round: past 2^53 a double cannot tell
// 12345678901234566.5 from 12345678901234566, so an integer compared with it
// through a double can land on the wrong side. The value is num / 10^scale;
// beside it are the integer at or below it, which is all a comparison with
// an integer needs, the double nearest to it (what a value read as a double
// compares with) and the text it was written as.
class ExactDecimal {
 public:
  // An optional sign, digits with an optional point (a digit on at least one
  // side of it) and an optional exponent ("e", an optional sign, digits), in
  // ASCII; nullopt for any other text, and for an exponent beyond 4096 either
  // way, whose integer no bound needs.
  static std::optional<ExactDecimal> parse(std::string_view text);

  const BigInt& floor() const { return floor_; }
  BigInt ceil() const { return integral_ ? floor_ : floor_ + BigInt(1); }
  bool integral() const { return integral_; }
  double nearest() const { return nearest_; }
  // Whether the nearest double is the value itself (1.5, not 0.1).
  bool exact_double() const { return exact_double_; }
  const std::string& text() const { return text_; }
  // -1, 0 or 1 as `x` lies below, at or above the value.
  int compare(const BigInt& x) const;
  // The same for a double by its exact value; nullopt for NaN.
  std::optional<int> compare(double x) const;
  int compare(const ExactDecimal& x) const;

  friend bool operator==(const ExactDecimal& a, const ExactDecimal& b) {
    return a.scale_ == b.scale_ && a.num_ == b.num_;
  }

 private:
  mpq_class value() const;

  BigInt num_;
  unsigned scale_ = 0;  // num_ has no factor 10 left when scale_ > 0
  BigInt floor_;
  bool integral_ = true;
  double nearest_ = 0.0;
  bool exact_double_ = false;
  std::string text_;
};

}  // namespace qv5
