#include "tools/db_cold_tier/cutoff.hpp"

#include <cmath>
#include <cstdio>
#include <optional>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/value.hpp"

namespace qv5::db_cold_tier {

namespace {

[[noreturn]] void not_a_value(const std::string& text, const std::string& column, const ColumnType& type) {
  throw RequestRefused("--before " + py_repr_str(text) + " is not a value of " + column + " (" + type.shown +
                       "); nothing done");
}

// The number a text reads as on a column of whole numbers (T_INT) or of
// numbers with a fraction (T_DEC), as every query road reads a bound;
// nullopt where it reads as none.
std::optional<PredValue> number_of(const std::string& text, int coltype) {
  try {
    PredValue v = detail::column_bound(PredValue(text), coltype, 0);
    if (std::holds_alternative<std::string>(v) || std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return v;
  } catch (const RequestRefused&) {
    return std::nullopt;
  }
}

// A finite whole double as an integer, exactly.
BigInt whole_double(double d) {
  char digits[400];
  std::snprintf(digits, sizeof digits, "%.0f", d);
  return *BigInt::from_decimal(digits);
}

// The value as an integer when it is a whole number.
std::optional<BigInt> whole_value(const PredValue& v) {
  if (const auto* b = std::get_if<BigInt>(&v)) return *b;
  if (const auto* d = std::get_if<double>(&v)) {
    if (std::isfinite(*d) && *d == std::floor(*d)) return whole_double(*d);
    return std::nullopt;
  }
  if (const auto* x = std::get_if<ExactDecimal>(&v); x && x->integral()) return x->floor();
  return std::nullopt;
}

// The nearest double, and whether the value is zero.
double nearest(const PredValue& v, bool& zero) {
  if (const auto* b = std::get_if<BigInt>(&v)) {
    zero = *b == BigInt(0);
    return b->to_double();
  }
  if (const auto* d = std::get_if<double>(&v)) {
    zero = *d == 0;
    return *d;
  }
  const auto& x = std::get<ExactDecimal>(v);
  zero = x.integral() && x.floor() == BigInt(0);
  return x.nearest();
}

DbValue integer_value(const BigInt& v) {
  if (const std::optional<int64_t> small = v.to_int64()) return db_int(*small);
  return DbValue(std::in_place_type<BigInt>, v);
}

// How many digits stand before the point of |v| (none for a value below 1).
size_t whole_digits(const PredValue& v) {
  BigInt magnitude;
  if (const auto* b = std::get_if<BigInt>(&v)) {
    magnitude = *b;
  } else if (const auto* d = std::get_if<double>(&v)) {
    magnitude = whole_double(std::trunc(*d));
  } else {
    const auto& x = std::get<ExactDecimal>(v);
    // Toward zero: the floor of a negative fraction has one more digit than
    // -9.5 holds before its point.
    magnitude = x.floor() < BigInt(0) ? x.ceil() : x.floor();
  }
  std::string text = magnitude.str();
  if (!text.empty() && text[0] == '-') text.erase(0, 1);
  return text == "0" ? 0 : text.size();
}

// A calendar reading: digits at fixed places, each part checked.
class Clock {
 public:
  explicit Clock(std::string_view text) : t_(text) {}

  // `n` digits as a number; nullopt unless exactly there.
  std::optional<int> digits(size_t n) {
    if (i_ + n > t_.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = t_[i_ + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    return v;
  }
  bool take(char c) {
    if (i_ < t_.size() && t_[i_] == c) return ++i_, true;
    return false;
  }
  bool at_end() const { return i_ == t_.size(); }
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }

  // YYYY-MM-DD of the calendar, as written.
  std::optional<std::string> date() {
    const size_t start = i_;
    const std::optional<int> y = digits(4);
    if (!y || !take('-')) return std::nullopt;
    const std::optional<int> m = digits(2);
    if (!m || !take('-')) return std::nullopt;
    const std::optional<int> d = digits(2);
    if (!d || *y < 1 || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
    if (*d > days[*m - 1] + (*m == 2 && leap ? 1 : 0)) return std::nullopt;
    return std::string(t_.substr(start, i_ - start));
  }

  // HH:MM[:SS[.f{1,6}]] of a day, with the seconds written out.
  std::optional<std::string> time() {
    const std::optional<int> h = digits(2);
    if (!h || !take(':')) return std::nullopt;
    const std::optional<int> m = digits(2);
    if (!m || *h > 23 || *m > 59) return std::nullopt;
    std::string out = std::string(t_.substr(i_ - 5, 5));
    if (!take(':')) return out + ":00";
    const std::optional<int> s = digits(2);
    if (!s || *s > 59) return std::nullopt;
    out += ":" + std::string(t_.substr(i_ - 2, 2));
    if (!take('.')) return out;
    const size_t start = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    if (i_ == start || i_ - start > 6) return std::nullopt;
    return out + "." + std::string(t_.substr(start, i_ - start));
  }

  // Z, +HH, +HHMM or +HH:MM (or -), as +HH:MM; nullopt for none or a
  // malformed one.
  std::optional<std::string> zone() {
    if (take('Z')) return std::string("+00:00");
    const char sign = peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    ++i_;
    const std::optional<int> h = digits(2);
    if (!h || *h > 15) return std::nullopt;
    int m = 0;
    const bool colon = take(':');
    if (colon || (peek() >= '0' && peek() <= '9')) {
      const std::optional<int> mm = digits(2);
      if (!mm || *mm > 59) return std::nullopt;
      m = *mm;
    }
    char out[8];
    std::snprintf(out, sizeof out, "%c%02d:%02d", sign, *h, m);
    return std::string(out);
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

// The canonical text of a date, time or timestamp, or nullopt.
std::optional<std::string> calendar_text(std::string_view text, const ColumnType& type) {
  Clock c(text);
  std::string out;
  if (type.kind == CutoffKind::date) {
    std::optional<std::string> d = c.date();
    if (!d) return std::nullopt;
    out = *d;
  } else if (type.kind == CutoffKind::time) {
    std::optional<std::string> t = c.time();
    if (!t) return std::nullopt;
    out = *t;
  } else {
    std::optional<std::string> d = c.date();
    if (!d) return std::nullopt;
    out = *d;
    if (c.take(' ') || c.take('T')) {
      std::optional<std::string> t = c.time();
      if (!t) return std::nullopt;
      out += " " + *t;
    }
  }
  if (!c.at_end()) {
    if (!type.zone) return std::nullopt;
    std::optional<std::string> z = c.zone();
    if (!z || !c.at_end()) return std::nullopt;
    // A date alone with a zone is a moment too: midnight there.
    if (type.kind == CutoffKind::timestamp && out.size() == 10) out += " 00:00:00";
    out += *z;
  }
  return out;
}

}  // namespace

ColumnType integer_type(std::string shown, unsigned bits, bool is_unsigned) {
  ColumnType t;
  t.kind = CutoffKind::integer;
  t.shown = std::move(shown);
  if (is_unsigned) {
    t.min = BigInt(0);
    t.max = BigInt::from_u128((u128(1) << bits) - 1);
  } else {
    t.min = BigInt::from_i128(-(i128(1) << (bits - 1)));
    t.max = BigInt::from_i128((i128(1) << (bits - 1)) - 1);
  }
  return t;
}

DbValue read_cutoff(const DbValue& before, const std::string& column, const ColumnType& type) {
  if (std::holds_alternative<std::monostate>(before))
    throw RequestRefused("--before is NULL, which is no value of " + column + " (" + type.shown + "); nothing done");
  const std::string text = text_form(before);
  switch (type.kind) {
    case CutoffKind::text:
      return db_text(text);
    case CutoffKind::integer: {
      const std::optional<PredValue> v = number_of(text, T_INT);
      const std::optional<BigInt> whole = v ? whole_value(*v) : std::nullopt;
      if (!whole || *whole < type.min || *whole > type.max) not_a_value(text, column, type);
      return integer_value(*whole);
    }
    case CutoffKind::real: {
      const std::optional<PredValue> v = number_of(text, T_DEC);
      if (!v) not_a_value(text, column, type);
      bool zero = false;
      const double d = nearest(*v, zero);
      // NaN sorts above every number: as a cut-off it would take every row.
      if (!std::isfinite(d) || (!zero && d == 0)) not_a_value(text, column, type);
      if (type.single) {
        const float f = static_cast<float>(d);
        if (!std::isfinite(f) || (!zero && f == 0)) not_a_value(text, column, type);
      }
      if (type.whole_as_integer)
        if (const std::optional<BigInt> whole = whole_value(*v))
          if (const std::optional<int64_t> small = whole->to_int64()) return db_int(*small);
      return db_real(d);
    }
    case CutoffKind::decimal: {
      const std::optional<PredValue> v = number_of(text, T_DEC);
      if (!v) not_a_value(text, column, type);
      bool zero = false;
      if (!std::isfinite(nearest(*v, zero)) && !std::holds_alternative<ExactDecimal>(*v))
        not_a_value(text, column, type);
      const size_t limit = type.int_digits >= 0 ? static_cast<size_t>(type.int_digits) : 1000;
      if (whole_digits(*v) > limit) not_a_value(text, column, type);
      std::string exact;
      if (const auto* b = std::get_if<BigInt>(&*v)) exact = b->str();
      else if (const auto* d = std::get_if<double>(&*v)) exact = float_repr(*d);
      else exact = std::get<ExactDecimal>(*v).text();
      return DbTyped{DbTyped::Type::decimal, exact};
    }
    case CutoffKind::date:
    case CutoffKind::time:
    case CutoffKind::timestamp: {
      const std::optional<std::string> canonical = calendar_text(text, type);
      if (!canonical) not_a_value(text, column, type);
      const DbTyped::Type t = type.kind == CutoffKind::date   ? DbTyped::Type::date
                              : type.kind == CutoffKind::time ? DbTyped::Type::time
                                                              : DbTyped::Type::datetime;
      return DbTyped{t, *canonical};
    }
  }
  not_a_value(text, column, type);
}

}  // namespace qv5::db_cold_tier
