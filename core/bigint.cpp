/*
 * Adds, subtracts and multiplies in int64 while the result fits and in GMP otherwise, and holds
 * decimals exactly beside their nearest double. Integers that come out of GMP pass through
 * normalize, which brings a value that fits back to the small form, so equal integers share one
 * form. ExactDecimal::parse derives its fields once from the text; comparisons then use the floor
 * for integers and exact rationals for doubles and other decimals.
 */
#include "core/bigint.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <limits>

#include "core/errors.hpp"

namespace qv5 {

namespace {
mpz_class mpz_from_i64(int64_t v) {
  mpz_class m;
  if (v >= std::numeric_limits<long>::min() && v <= std::numeric_limits<long>::max()) {
    m = static_cast<long>(v);
  } else {
    // GMP's C++ class takes a long but no wider integer, so such a value goes in as decimal text.
    m = std::to_string(v);
  }
  return m;
}
}  // namespace

BigInt::BigInt(const mpz_class& v) { *this = normalize(v); }

BigInt BigInt::normalize(mpz_class v) {
  BigInt r;
  if (mpz_fits_slong_p(v.get_mpz_t())) {
    r.small_ = mpz_get_si(v.get_mpz_t());
  } else {
    r.big_ = std::move(v);
  }
  return r;
}

BigInt BigInt::from_u128(u128 v) {
  if (v <= static_cast<u128>(std::numeric_limits<int64_t>::max())) return BigInt(int64_t(v));
  return normalize(mpz_class(to_string_u128(v)));
}

BigInt BigInt::from_i128(i128 v) {
  if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max())
    return BigInt(int64_t(v));
  return normalize(mpz_class(to_string_i128(v)));
}

std::optional<BigInt> BigInt::from_decimal(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  for (size_t j = i; j < t.size(); ++j)
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  // Eighteen digits stay below 10^18, inside int64 (about 9.22 * 10^18), so neither the sum nor
  // its negation overflows. Leading zeros count towards the 18, but normalize still finds the
  // small form of a longer text.
  if (t.size() - i <= 18) {
    int64_t v = 0;
    for (size_t j = i; j < t.size(); ++j) v = v * 10 + (t[j] - '0');
    return BigInt(neg ? -v : v);
  }
  // Base 10 is spelled out because GMP's default would read a leading 0 as octal. The sign is left
  // off, as GMP takes no leading '+'.
  mpz_class m(std::string(t.substr(i)), 10);
  if (neg) m = -m;
  return normalize(std::move(m));
}

std::optional<int64_t> BigInt::to_int64() const {
  if (!big_) return small_;
  return std::nullopt;
}

std::optional<i128> BigInt::to_i128() const {
  if (!big_) return i128(small_);
  // Also keeps mpz_export within the two words it is given below.
  if (mpz_sizeinbase(big_->get_mpz_t(), 2) > 128) return std::nullopt;
  mpz_class mag = abs(*big_);
  size_t count = 0;
  uint64_t words[2] = {0, 0};
  // The least significant word comes first; a magnitude under 2^64 leaves words[1] at its initial
  // 0.
  mpz_export(words, &count, -1, sizeof(uint64_t), 0, 0, mag.get_mpz_t());
  u128 v = (u128(words[1]) << 64) | words[0];
  const u128 top = u128(1) << 127;
  if (sgn(*big_) < 0) {
    // The negative side reaches one further: a magnitude of exactly 2^127 is the lowest i128.
    // Subtracting in u128 yields its bits without signed overflow.
    if (v > top) return std::nullopt;
    return static_cast<i128>(u128(0) - v);
  }
  if (v >= top) return std::nullopt;
  return static_cast<i128>(v);
}

mpz_class BigInt::to_mpz() const { return big_ ? *big_ : mpz_from_i64(small_); }

double BigInt::to_double() const {
  if (!big_) return static_cast<double>(small_);  // int64 -> double rounds to nearest
  // The text is digits with at most a minus, so the locale's decimal point plays no part. A
  // magnitude past the double range gives an infinity.
  return std::strtod(big_->get_str().c_str(), nullptr);
}

std::string BigInt::str() const { return big_ ? big_->get_str() : std::to_string(small_); }

int BigInt::sign() const {
  if (big_) return sgn(*big_);
  return (small_ > 0) - (small_ < 0);
}

size_t BigInt::bit_length() const {
  if (!big_) {
    if (small_ == 0) return 0;
    // Negating as unsigned also works for the lowest int64, whose magnitude 2^63 has no int64
    // form.
    uint64_t m = small_ < 0 ? 0 - static_cast<uint64_t>(small_) : static_cast<uint64_t>(small_);
    // The builtin is undefined for 0, hence the early return above. 5 has 61 leading zeros and so
    // 3 bits.
    return 64 - static_cast<size_t>(__builtin_clzll(m));
  }
  return mpz_sizeinbase(big_->get_mpz_t(), 2);
}

BigInt BigInt::operator-() const {
  // The lowest int64 has no int64 negative, so it takes the GMP path and becomes a big value.
  if (!big_ && small_ != std::numeric_limits<int64_t>::min()) return BigInt(-small_);
  return normalize(-to_mpz());
}

BigInt operator+(const BigInt& a, const BigInt& b) {
  int64_t r;
  if (!a.big_ && !b.big_ && !__builtin_add_overflow(a.small_, b.small_, &r)) return BigInt(r);
  // Two operands can also meet in the small range, as 2^63 + -1 does, which is why the result is
  // normalized.
  return BigInt::normalize(a.to_mpz() + b.to_mpz());
}
BigInt operator-(const BigInt& a, const BigInt& b) {
  int64_t r;
  if (!a.big_ && !b.big_ && !__builtin_sub_overflow(a.small_, b.small_, &r)) return BigInt(r);
  return BigInt::normalize(a.to_mpz() - b.to_mpz());
}
BigInt operator*(const BigInt& a, const BigInt& b) {
  int64_t r;
  if (!a.big_ && !b.big_ && !__builtin_mul_overflow(a.small_, b.small_, &r)) return BigInt(r);
  return BigInt::normalize(a.to_mpz() * b.to_mpz());
}
// Rounds towards minus infinity, where C++ division cuts towards zero: -7 by 2 gives -4, and
// floormod gives 1, so a == q * b + r holds.
BigInt floordiv(const BigInt& a, const BigInt& b) {
  if (b.sign() == 0) throw ZeroDivisionError("integer division or modulo by zero");
  mpz_class q;
  mpz_class bb = b.to_mpz();
  mpz_fdiv_q(q.get_mpz_t(), a.to_mpz().get_mpz_t(), bb.get_mpz_t());
  return BigInt::normalize(std::move(q));
}
// The remainder takes the divisor's sign: 7 by -2 gives -1.
BigInt floormod(const BigInt& a, const BigInt& b) {
  if (b.sign() == 0) throw ZeroDivisionError("integer division or modulo by zero");
  mpz_class r;
  mpz_class bb = b.to_mpz();
  mpz_fdiv_r(r.get_mpz_t(), a.to_mpz().get_mpz_t(), bb.get_mpz_t());
  return BigInt::normalize(std::move(r));
}

int BigInt::cmp(const BigInt& a, const BigInt& b) {
  if (!a.big_ && !b.big_) return (a.small_ > b.small_) - (a.small_ < b.small_);
  int c = ::cmp(a.to_mpz(), b.to_mpz());
  return (c > 0) - (c < 0);
}

namespace {

// With this locale strtod_l reads '.' as the point whatever locale the process has set. It is made
// once and kept.
locale_t c_numeric_locale() {
  static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

mpz_class pow10(unsigned n) {
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, n);
  return p;
}

}  // namespace

std::optional<ExactDecimal> ExactDecimal::parse(std::string_view t) {
  constexpr long kMaxExponent = 4096;
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  std::string digits;  // the mantissa's digits without the point
  size_t frac = 0;     // how many of them follow the point
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') digits.push_back(t[i++]);
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      digits.push_back(t[i++]);
      ++frac;
    }
  }
  if (digits.empty()) return std::nullopt;
  long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_neg = t[i++] == '-';
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      exp = exp * 10 + (t[i++] - '0');
      // Checked after each digit, so exp never exceeds 40969 and cannot overflow however long the
      // text is.
      if (exp > kMaxExponent) return std::nullopt;
    }
    if (i == start) return std::nullopt;
    if (exp_neg) exp = -exp;
  }
  if (i != t.size()) return std::nullopt;

  // Trailing zeros come off as text: dividing them off the number one at a
  // time costs the square of its length ("1." and a million zeros).
  const size_t kept = digits.find_last_not_of('0') + 1;  // 0 when every digit is 0
  const long zeros = static_cast<long>(digits.size() - kept);
  // An all-zero mantissa keeps one '0', since GMP refuses an empty string.
  digits.resize(std::max<size_t>(kept, 1));
  mpz_class m(digits, 10);
  if (neg) m = -m;
  // "12.50e1" has digits 1250, frac 2 and one trailing zero: m is 125 and shift is 1 - 2 + 1 = 0.
  long shift = exp - static_cast<long>(frac) + (kept == 0 ? 0 : zeros);  // value = m * 10^shift
  if (shift >= 0) {
    m *= pow10(static_cast<unsigned>(shift));
    shift = 0;
  }
  // Drop the point's trailing zeros, so that equal values compare equal.
  while (shift < 0 && m != 0 && mpz_divisible_ui_p(m.get_mpz_t(), 10)) {
    m /= 10;
    ++shift;
  }
  // Zero has a single form, so "0.00" equals "0".
  if (m == 0) shift = 0;

  ExactDecimal d;
  d.scale_ = static_cast<unsigned>(-shift);
  d.num_ = BigInt(m);
  if (d.scale_ == 0) {
    d.floor_ = d.num_;
    d.integral_ = true;
  } else {
    mpz_class q;
    // Rounds down for negatives too: -2.5 is -25 at scale 1 and its floor is -3, from which ceil()
    // makes -2.
    mpz_fdiv_q(q.get_mpz_t(), m.get_mpz_t(), pow10(d.scale_).get_mpz_t());
    d.floor_ = BigInt(q);
    d.integral_ = false;
  }
  d.text_ = std::string(t);
  d.nearest_ = strtod_l(d.text_.c_str(), nullptr, c_numeric_locale());
  // An infinity has no rational value to compare; exact_double_ then stays false.
  if (std::isfinite(d.nearest_)) {
    mpq_class exact(m, pow10(d.scale_));
    // GMP compares rationals in lowest terms: 15/10 must become 3/2 to equal the double 1.5.
    exact.canonicalize();
    d.exact_double_ = mpq_class(d.nearest_) == exact;
  }
  return d;
}

mpq_class ExactDecimal::value() const {
  mpq_class v(num_.to_mpz(), pow10(scale_));
  v.canonicalize();
  return v;
}

std::optional<int> ExactDecimal::compare(double x) const {
  if (std::isnan(x)) return std::nullopt;
  if (std::isinf(x)) return x < 0 ? -1 : 1;
  const int c = cmp(mpq_class(x), value());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ExactDecimal::compare(const ExactDecimal& x) const {
  const int c = cmp(x.value(), value());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ExactDecimal::compare(const BigInt& x) const {
  // The floor suffices because no integer lies between it and the value: against 2.5, 2 is the
  // floor and lies below, while 3 lies above.
  if (x < floor_) return -1;
  if (x == floor_) return integral_ ? 0 : -1;
  return 1;
}

}  // namespace qv5
