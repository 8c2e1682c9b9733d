// Dates and times as a CSV reader types and compares them.
//
// DuckDB's read_csv types a column DATE when every value reads as a date
// ("2024-01-31", "2024-1-31", "2024/01/31"), TIMESTAMP when every value reads
// as a date and a time ("2024-01-31 10:00:00", "2024-01-31T10:00"), and
// TIMESTAMP WITH TIME ZONE when some value also names its offset; a bound
// compared with such a column is converted to the column's type first, so
// '2024-2-1' is the first of February and '2024-02-30' is refused. The
// readings below follow its conversions field by field (what a separator may
// be, how many digits a field takes, what may follow), so a bound and a cell
// mean here what they mean there.
#include <climits>
#include <cmath>

#include "codecs/queryable_columnar/block_head.hpp"
#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"

namespace qv5 {

namespace {

constexpr int64_t kMicrosPerDay = int64_t(86400) * 1000000;
constexpr int64_t kInfinity = INT64_MAX;
constexpr int64_t kNegInfinity = -INT64_MAX;

enum class Cast : uint8_t { ok, format, range, non_utc };

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool zone_char(char c) { return alpha(c) || digit(c) || c == '_' || c == '/' || c == '+' || c == '-'; }

// One digit or two.
bool two_digits(std::string_view s, size_t& pos, int& out) {
  if (pos >= s.size() || !digit(s[pos])) return false;
  out = s[pos++] - '0';
  if (pos < s.size() && digit(s[pos])) out = out * 10 + (s[pos++] - '0');
  return true;
}

// A special word at `pos`: the whole word, or, where the text ends first,
// its first `abbr` letters ("inf").
bool special_word(std::string_view s, size_t& pos, std::string_view word, size_t abbr) {
  size_t p = pos, k = 0;
  for (; p < s.size() && k < word.size(); ++p, ++k)
    if (lower(s[p]) != word[k]) return false;
  if (k < word.size() && p - pos != abbr) return false;
  pos = p;
  return true;
}

bool leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The dates a reader holds: from 5877642 BC (-5877641-06-25) to 5881580-07-10.
bool valid_date(int64_t y, int m, int d) {
  static const int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  if (y < -5877641 || (y == -5877641 && (m < 6 || (m == 6 && d < 25)))) return false;
  if (y > 5881580 || (y == 5881580 && (m > 7 || (m == 7 && d > 10)))) return false;
  return d <= kDays[m] + (m == 2 && leap(y) ? 1 : 0);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (year 0
// is 1 BC).
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A date: blanks first, a "-" for a year before the era, the year's digits,
// a separator (" ", "-", "/" or "\", and "." with `dots`), the month's one or
// two digits, the same separator, the day's; then an optional " (BC)".
// A reader types a column of year-first dotted dates (2024.01.31) as dates
// by a format it detects, yet refuses such a text as a bound: `dots` is for
// the values of a column only. `strict` takes
// blanks after it and nothing more (a value of a typed column); otherwise
// anything but a digit may follow, and `pos` is left where the date ends
// (a bound, or the date of a timestamp). The words infinity (or its first
// three letters), -infinity and epoch stand alone (`special`).
Cast parse_date(std::string_view s, size_t& pos, int64_t& days, bool& special, bool strict, bool dots) {
  special = false;
  pos = 0;
  const size_t len = s.size();
  if (len == 0) return Cast::format;
  while (pos < len && space(s[pos])) ++pos;
  if (pos >= len) return Cast::format;
  bool negative = false;
  if (s[pos] == '-') {
    negative = true;
    if (++pos >= len) return Cast::format;
  }
  if (!digit(s[pos])) {
    if (special_word(s, pos, "infinity", 3)) {
      days = negative ? kNegInfinity : kInfinity;
    } else if (special_word(s, pos, "epoch", 5)) {
      days = 0;
    } else {
      return Cast::format;
    }
    while (pos < len && space(s[pos])) ++pos;
    special = true;
    return pos == len ? Cast::ok : Cast::format;
  }
  int64_t year = 0;
  size_t year_digits = 0;
  for (; pos < len && digit(s[pos]); ++pos, ++year_digits) {
    if (year >= 100000000) return Cast::range;
    year = year * 10 + (s[pos] - '0');
  }
  if (year_digits < 2 && strict) return Cast::format;
  if (negative) year = -year;
  if (pos >= len) return Cast::format;
  const char sep = s[pos++];
  if (sep != ' ' && sep != '-' && sep != '/' && sep != '\\' && !(dots && sep == '.')) return Cast::format;
  int month = 0, day = 0;
  if (!two_digits(s, pos, month)) return Cast::format;
  if (pos >= len || s[pos++] != sep || pos >= len) return Cast::format;
  if (!two_digits(s, pos, day)) return Cast::format;
  if (len - pos >= 5 && space(s[pos]) && s[pos + 1] == '(' && lower(s[pos + 2]) == 'b' && lower(s[pos + 3]) == 'c' &&
      s[pos + 4] == ')') {
    if (negative || year == 0) return Cast::format;
    year = -year + 1;
    pos += 5;
  }
  if (strict) {
    while (pos < len && space(s[pos])) ++pos;
    if (pos < len) return Cast::format;
  } else if (pos < len && digit(s[pos])) {
    return Cast::format;
  }
  if (!valid_date(year, month, day)) return Cast::range;
  days = days_from_civil(year, month, day);
  return Cast::ok;
}

// A time of day after a timestamp's date: blanks, the hour's digits (at
// most nine), ":", the minute's one or two digits, optionally ":" and the
// second's, optionally "." and a fraction (microseconds; further digits
// dropped). A text that ends after ":" or after the minutes takes zeros
// for what is missing. `used` is where the time ends.
bool parse_time(std::string_view s, size_t& used, int64_t& micros) {
  const size_t len = s.size();
  size_t pos = 0;
  if (len == 0) return false;
  while (pos < len && space(s[pos])) ++pos;
  if (pos >= len || !digit(s[pos])) return false;
  int64_t hour = 0;
  for (int left = 9; pos < len && digit(s[pos]); ++pos) {
    if (left-- <= 0) return false;
    hour = hour * 10 + (s[pos] - '0');
  }
  if (pos >= len || s[pos++] != ':') return false;
  int minute = 0, second = 0;
  if (pos < len) {
    if (!two_digits(s, pos, minute) || minute >= 60) return false;
  }
  if (pos < len) {
    if (s[pos++] != ':') return false;
    if (pos < len && (!two_digits(s, pos, second) || second >= 60)) return false;
  }
  int64_t fraction = 0;
  if (pos < len && s[pos] == '.') {
    ++pos;
    for (int64_t mult = 100000; pos < len && digit(s[pos]); ++pos, mult /= 10)
      if (mult > 0) fraction += (s[pos] - '0') * mult;
  }
  micros = ((hour * 60 + minute) * 60 + second) * 1000000 + fraction;
  used = pos;
  return true;
}

// "+HH", "-HH", then optionally "MM" or ":MM", and after ":MM" optionally
// ":SS"; the seconds of the offset in `delta`.
bool parse_offset(std::string_view s, size_t& pos, int64_t& delta) {
  size_t cur = pos;
  if (cur + 3 > s.size()) return false;
  const char sign = s[cur];
  if (sign != '+' && sign != '-') return false;
  ++cur;
  if (!digit(s[cur]) || !digit(s[cur + 1])) return false;
  int64_t hh = (s[cur] - '0') * 10 + (s[cur + 1] - '0'), mm = 0, ss = 0;
  cur += 2;
  const auto done = [&] {
    pos = cur;
    delta = (hh * 3600 + mm * 60 + ss) * (sign == '-' ? -1 : 1);
    return true;
  };
  if (cur >= s.size()) return done();
  const bool colons = s[cur] == ':';
  if (colons) ++cur;
  if (cur + 2 > s.size() || !digit(s[cur]) || !digit(s[cur + 1])) return done();
  mm = (s[cur] - '0') * 10 + (s[cur + 1] - '0');
  cur += 2;
  if (cur >= s.size() || !colons || s[cur] != ':') return done();
  ++cur;
  if (cur + 2 > s.size() || !digit(s[cur]) || !digit(s[cur + 1])) return done();
  ss = (s[cur] - '0') * 10 + (s[cur + 1] - '0');
  cur += 2;
  return done();
}

// What a timestamp text says: its value (microseconds from 1970-01-01
// 00:00:00, the offset taken off when `use_offset`), whether it names an
// offset ("Z" or "+02:00"; a special word counts as one), and the zone it
// names by name, if any.
struct Stamp {
  Cast result = Cast::format;
  int64_t micros = 0;
  bool offset = false;
  std::string_view zone;
};

// `value` for a column's value, whose date may be dotted (parse_date).
Stamp parse_stamp(std::string_view s, bool use_offset, bool value) {
  Stamp out;
  size_t pos = 0;
  int64_t days = 0;
  const Cast date = parse_date(s, pos, days, out.offset, false, value);
  if (date != Cast::ok) {
    out.result = date;
    return out;
  }
  const size_t len = s.size();
  if (pos == len) {
    if (days == kInfinity || days == kNegInfinity) {
      out.micros = days;
    } else if (__builtin_mul_overflow(days, kMicrosPerDay, &out.micros) || out.micros == kInfinity ||
               out.micros == kNegInfinity) {
      out.result = Cast::range;
      return out;
    }
    out.result = Cast::ok;
    return out;
  }
  if (s[pos] == ' ' || s[pos] == 'T') ++pos;
  size_t used = 0;
  int64_t time = 0;
  if (!parse_time(s.substr(pos), used, time)) return out;
  if (time > kMicrosPerDay) {
    out.result = Cast::range;
    return out;
  }
  pos += used;
  if (__builtin_mul_overflow(days, kMicrosPerDay, &out.micros) ||
      __builtin_add_overflow(out.micros, time, &out.micros) || out.micros == kInfinity ||
      out.micros == kNegInfinity) {
    out.result = Cast::range;
    return out;
  }
  if (pos < len) {
    int64_t delta = 0;
    if (s[pos] == 'Z') {
      ++pos;
      out.offset = true;
    } else if (parse_offset(s, pos, delta)) {
      if (use_offset && __builtin_sub_overflow(out.micros, delta * 1000000, &out.micros)) {
        out.result = Cast::range;
        return out;
      }
      out.offset = true;
    } else {
      if (s[pos++] != ' ') {
        out.result = Cast::non_utc;
        return out;
      }
      const size_t from = pos;
      while (pos < len && zone_char(s[pos])) ++pos;
      out.zone = s.substr(from, pos - from);
    }
    while (pos < len && space(s[pos])) ++pos;
    if (pos < len) return out;
  }
  out.result = Cast::ok;
  return out;
}

bool utc_name(std::string_view zone) {
  return zone.size() == 3 && lower(zone[0]) == 'u' && lower(zone[1]) == 't' && lower(zone[2]) == 'c';
}

// A value as a column of timestamps without a zone takes it: no offset
// (a typed column's value never has one), no zone but UTC.
bool plain_stamp(std::string_view v) {
  const Stamp st = parse_stamp(v, false, true);
  return st.result == Cast::ok && !st.offset && (st.zone.empty() || utc_name(st.zone));
}

// A value a column of timestamps with a zone takes: any timestamp, the
// zone said by an offset, by name, or not at all (read then in the
// reader's own zone).
bool zoned_stamp(std::string_view v, bool& instant) {
  const Stamp st = parse_stamp(v, true, true);
  if (st.result != Cast::ok) return false;
  instant = st.zone.empty() ? st.offset : utc_name(st.zone);
  return true;
}

bool strict_date(std::string_view v) {
  size_t pos = 0;
  int64_t days = 0;
  bool special = false;
  return parse_date(v, pos, days, special, true, true) == Cast::ok;
}

// How a date is written, as far as a reader's choice of format goes: its
// separator ("\\" reads as "-" does) and whether its year has two digits;
// 0 for a special word or a text that is no date.
uint16_t date_form(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size() && space(s[pos])) ++pos;
  if (pos < s.size() && s[pos] == '-') ++pos;
  size_t digits = 0;
  for (; pos < s.size() && digit(s[pos]); ++pos) ++digits;
  if (digits == 0 || pos >= s.size()) return 0;
  const char sep = s[pos] == '\\' ? '-' : s[pos];
  return static_cast<uint16_t>(static_cast<uint8_t>(sep) | (digits == 2 ? 0x100 : 0));
}

std::string shown_bound(const std::string& text) {
  return py_repr_str(utf8_valid(text) ? text : latin1_to_utf8(text));
}

const char* kind_words(TimeKind kind) {
  switch (kind) {
    case TimeKind::date: return "dates";
    case TimeKind::timestamp: return "timestamps";
    case TimeKind::clock: return "times of day";
    default: return "timestamps with a time zone";
  }
}

}  // namespace

namespace detail {

namespace {
std::optional<int64_t> clock_micros(BytesView v);
std::optional<int64_t> clock_bound(std::string_view s);
bool clock_value(BytesView v) { return clock_micros(v).has_value(); }
}  // namespace

void TimeJudge::add(BytesView value) {
  bool instant = false;
  const auto zoned = [&] {
    if (!zoned_stamp(value, instant)) return false;
    if (!instant) zones_unread_ = true;
    return true;
  };
  // The reader's candidates, tried in its order: a column that started as
  // dates stays dates or becomes text; one of timestamps may still take a
  // zone.
  switch (state_) {
    case State::empty:
      if (strict_date(value)) {
        state_ = State::date;
      } else if (plain_stamp(value)) {
        state_ = State::timestamp;
        zones_unread_ = true;  // read in the reader's zone, should the column take one
      } else if (zoned()) {
        state_ = State::zoned;
      } else if (clock_value(value)) {
        state_ = State::clock;
      } else {
        state_ = State::other;
      }
      break;
    case State::clock:
      if (!clock_value(value)) state_ = State::other;
      break;
    case State::date:
      if (!strict_date(value)) state_ = State::other;
      break;
    case State::timestamp:
      if (plain_stamp(value)) break;
      state_ = zoned() ? State::zoned : State::other;
      break;
    case State::zoned:
      if (!zoned()) state_ = State::other;
      break;
    case State::other:
      break;
  }
  if (state_ == State::other && !hopeless_)
    hopeless_ = !strict_date(value) && !plain_stamp(value) && !zoned_stamp(value, instant) && !clock_value(value);
  // The reader fixes one format for the column from its values: a year of
  // two digits is 19xx or 20xx by it; a date written otherwise than the
  // first makes the column text, or fails the file; its timestamp formats
  // ask for a time written in full after any separator but "-".
  if (state_ != State::other && state_ != State::clock && !by_format_) {
    if (const uint16_t form = date_form(value); form != 0) {
      if (form_ == 0) form_ = form;
      by_format_ = form != form_ || (form & 0x100) != 0 || (state_ != State::date && (form & 0xFF) != '-');
    }
  }
}

TimeKind TimeJudge::kind() const {
  if (by_format_ && state_ != State::other && state_ != State::empty && state_ != State::clock)
    return TimeKind::by_format;
  switch (state_) {
    case State::clock: return TimeKind::clock;
    case State::date: return TimeKind::date;
    case State::timestamp: return TimeKind::timestamp;
    case State::zoned: return zones_unread_ ? TimeKind::unreadable : TimeKind::timestamptz;
    default: return TimeKind::none;
  }
}

std::optional<int64_t> time_value(BytesView value, TimeKind kind) {
  if (value.empty()) return std::nullopt;
  switch (kind) {
    case TimeKind::date: {
      size_t pos = 0;
      int64_t days = 0;
      bool special = false;
      if (parse_date(value, pos, days, special, true, true) != Cast::ok) return std::nullopt;
      return days;
    }
    case TimeKind::timestamp: {
      const Stamp st = parse_stamp(value, false, true);
      if (st.result != Cast::ok) return std::nullopt;
      return st.micros;
    }
    case TimeKind::timestamptz: {
      const Stamp st = parse_stamp(value, true, true);
      if (st.result != Cast::ok || !(st.zone.empty() ? st.offset : utc_name(st.zone))) return std::nullopt;
      return st.micros;
    }
    case TimeKind::clock: return clock_micros(value);
    default: return std::nullopt;
  }
}

PredValue time_bound(const PredValue& bound, TimeKind kind, int64_t col) {
  if (std::holds_alternative<std::monostate>(bound)) return bound;
  const std::string column = "column " + std::to_string(col);
  if (kind == TimeKind::unreadable)
    throw RequestRefused(column + " holds timestamps whose time zone is given by name or not at all, "
                         "which this reader cannot place in time; it takes no bound");
  if (kind == TimeKind::by_format)
    throw RequestRefused(column + " holds dates written with a two-digit year or in more than one way, which a "
                         "CSV reader reads by a format it detects from the values; it takes no bound");
  const std::string* text = std::get_if<std::string>(&bound);
  if (!text) {
    std::string shown;
    if (const auto* b = std::get_if<BigInt>(&bound)) shown = b->str();
    else if (const auto* d = std::get_if<double>(&bound)) shown = float_repr(*d);
    else shown = std::get<ExactDecimal>(bound).text();
    throw RequestRefused("the bound " + shown + " is a number, and " + column + " holds " + kind_words(kind) +
                         "; give one as text, as '" +
                         (kind == TimeKind::date    ? "2024-01-31'"
                          : kind == TimeKind::clock ? "10:00:00'"
                                                    : "2024-01-31 10:00:00'"));
  }
  const std::string head = "the bound " + shown_bound(*text);
  if (kind == TimeKind::clock) {
    const std::optional<int64_t> micros = clock_bound(*text);
    if (!micros) throw RequestRefused(head + " is not a time of day, and " + column + " holds times of day");
    return BigInt(*micros);
  }
  if (kind == TimeKind::date) {
    size_t pos = 0;
    int64_t days = 0;
    bool special = false;
    if (parse_date(*text, pos, days, special, false, false) != Cast::ok)
      throw RequestRefused(head + " is not a date, and " + column + " holds dates");
    return BigInt(days);
  }
  const Stamp st = parse_stamp(*text, kind == TimeKind::timestamptz, false);
  if (st.result != Cast::ok && st.result != Cast::non_utc)
    throw RequestRefused(head + " is not a timestamp, and " + column + " holds " + kind_words(kind));
  const bool named = st.result == Cast::non_utc || (!st.zone.empty() && !utc_name(st.zone));
  if (kind == TimeKind::timestamp) {
    if (named)
      throw RequestRefused(head + " names a time zone other than UTC, and " + column +
                           " holds timestamps without one");
    return BigInt(st.micros);
  }
  if (named)
    throw RequestRefused(head + " names its time zone by name, which this reader cannot place in time; give "
                         "its offset (+02:00), as " + column + " holds timestamps with a time zone");
  if (st.zone.empty() && !st.offset)
    throw RequestRefused(head + " names no time zone, and " + column +
                         " holds timestamps with one; add its offset (+00:00 or Z)");
  return BigInt(st.micros);
}

namespace {

// A time of day as a reader takes it when it types a column, in
// microseconds from midnight: blanks, an hour of up to nine digits (at most
// 24:00:00 in all), ":", then either the minutes, one digit or two, ":" and
// the seconds, one or two, optionally "." and a fraction, and blanks; or the
// minutes in two digits ending the text ("9:05", not "9:5" nor "9:05 ").
std::optional<int64_t> clock_micros(BytesView v) {
  size_t used = 0;
  int64_t micros = 0;
  if (!parse_time(v, used, micros) || micros > kMicrosPerDay) return std::nullopt;
  const size_t minutes = v.find(':') + 1;
  const size_t seconds = v.find(':', minutes);
  if (seconds >= used) return used == v.size() && used == minutes + 2 ? std::optional(micros) : std::nullopt;
  // parse_time takes a text that ends after the second ":".
  if (seconds + 1 == used) return std::nullopt;
  for (size_t pos = used; pos < v.size(); ++pos)
    if (!space(v[pos])) return std::nullopt;
  return micros;
}

// A bound as a reader casts a text to a time of day, in microseconds from
// midnight: a time (blanks before it, an hour of any digits up to 24:00:00,
// ":", the minutes, then the end or ":" and the seconds, after which
// anything may follow), else the time of day of a date or a timestamp
// ('2024-01-31' is midnight).
std::optional<int64_t> clock_bound(std::string_view s) {
  size_t used = 0;
  int64_t micros = 0;
  if (parse_time(s, used, micros)) {
    if (micros > kMicrosPerDay) return std::nullopt;
    return micros;
  }
  const Stamp st = parse_stamp(s, false, false);
  if ((st.result != Cast::ok && st.result != Cast::non_utc) || st.micros == kInfinity ||
      st.micros == kNegInfinity)
    return std::nullopt;
  const int64_t day = st.micros % kMicrosPerDay;
  return day < 0 ? day + kMicrosPerDay : day;
}

bool boolean_value(BytesView v) {
  static constexpr std::string_view kWords[] = {"true", "false", "t", "f", "yes", "no"};
  for (std::string_view w : kWords) {
    if (w.size() != v.size()) continue;
    size_t i = 0;
    while (i < w.size() && lower(v[i]) == w[i]) ++i;
    if (i == w.size()) return true;
  }
  return false;
}

// "inf", "infinity" or "nan" in any case, with a sign or none: a double a
// reader's cast takes that value_kind keeps as text.
bool special_double(BytesView v) {
  size_t pos = 0;
  if (pos < v.size() && (v[pos] == '+' || v[pos] == '-')) ++pos;
  const size_t from = pos;
  if (special_word(v, pos, "infinity", 3) && pos == v.size()) return true;
  pos = from;
  return special_word(v, pos, "nan", 3) && pos == v.size();
}

// A date or timestamp of a column whose dates are written with "-": the
// reader's standard cast, which takes " ", "/" and "\\" as separators too,
// and no dots.
bool standard_time(BytesView v, TimeKind kind) {
  if (kind == TimeKind::date) {
    size_t pos = 0;
    int64_t days = 0;
    bool special = false;
    return parse_date(v, pos, days, special, true, false) == Cast::ok;
  }
  const Stamp st = parse_stamp(v, kind == TimeKind::timestamptz, false);
  if (st.result != Cast::ok) return false;
  if (kind == TimeKind::timestamp) return !st.offset && (st.zone.empty() || utc_name(st.zone));
  return true;
}

}  // namespace

bool cell_fits(BytesView value, const ColumnType& type) {
  if (value.empty()) return true;
  switch (type.of) {
    case ColumnType::Of::text: return true;
    // A 64-bit integer, blanks around it or not; one past 64 bits is none.
    case ColumnType::Of::integer: return value_kind(value) == ValueKind::integer;
    // A double takes a whole number of any size, and no blank after a number.
    case ColumnType::Of::decimal:
      return (value_kind(value) != ValueKind::text || special_double(value) || whole_number(value)) &&
             !csv_blank(value.back()) && !radix_value(value);
    case ColumnType::Of::boolean: return boolean_value(value);
    case ColumnType::Of::clock: return clock_value(value);
    case ColumnType::Of::time: break;
  }
  const TimeKind kind = type.time;
  bool instant = false;
  const bool fits = kind == TimeKind::date        ? strict_date(value)
                    : kind == TimeKind::timestamp ? plain_stamp(value)
                    : kind == TimeKind::none      ? true
                    : kind == TimeKind::by_format
                        ? strict_date(value) || plain_stamp(value) || zoned_stamp(value, instant)
                        : zoned_stamp(value, instant);
  if (!fits || kind == TimeKind::none) return fits;
  // A column whose dates are written as the standard form is cast by it; one
  // written otherwise by the format the reader detected from its values.
  const char sep = static_cast<char>(type.form & 0xFF);
  if ((sep == '-' || sep == 0) && (type.form & 0x100) == 0 && kind != TimeKind::by_format)
    return standard_time(value, kind);
  return date_form(value) == type.form;
}

bool fits_some_type(BytesView value) {
  bool instant = false;
  return value_kind(value) != ValueKind::text || whole_number(value) || special_double(value) ||
         boolean_value(value) || clock_value(value) || strict_date(value) || plain_stamp(value) ||
         zoned_stamp(value, instant);
}

void ColumnTypeJudge::add(BytesView value) {
  any_ = true;
  times_.add(value);
  if (!numbers_.settled_text()) numbers_.add(value);
  booleans_ = booleans_ && boolean_value(value);
  clocks_ = clocks_ && clock_value(value);
}

ColumnType ColumnTypeJudge::type() const {
  ColumnType t;
  if (!any_) return t;
  if (numbers_.numbers()) {
    // Whole numbers past 64 bits are doubles to a reader, as decimals are.
    t.of = numbers_.kind() == ValueKind::decimal || numbers_.past64() ? ColumnType::Of::decimal
                                                                     : ColumnType::Of::integer;
  } else if (booleans_) {
    t.of = ColumnType::Of::boolean;
  } else if (clocks_) {
    t.of = ColumnType::Of::clock;
  } else if (const TimeKind k = times_.kind(); k != TimeKind::none) {
    t.of = ColumnType::Of::time;
    t.time = k;
    t.form = times_.form();
  }
  return t;
}

namespace {

// Feeds a judge the values of column `col` below the first row: the front
// of row group 0's block first, as far as a value that settles it, then
// every block whole, one decoded at a time.
template <class Judge>
void judge_column(Judge& judge, const QcolMeta& meta, const std::vector<BlockRecord>& entries, size_t col,
                  const IndexedBlockRead& read, uint64_t decode_limit,
                  const std::function<bool(const Judge&)>& enough = nullptr) {
  const auto settled = [&] { return judge.hopeless() || (enough && enough(judge)); };
  const bool last = col + 1 == meta.ncols;
  const bool escaped = (meta.flags & QCOL_ESCAPED) != 0;
  // The first row may be the header, which the column's type decides in
  // turn: a CSV reader types a column on the rows below it (on that row
  // alone in a table of one row) and then asks whether it fits.
  const size_t from = meta.n_struct >= 2 ? 1 : 0;
  const auto add = [&](BytesView cell) {
    const Bytes v = csv_value(cell, last);
    if (!v.empty()) judge.add(v);
  };
  // Row group 0's block from its front first, as far as a value that is
  // no date or time: that settles most text columns after a line or two.
  const BlockRecord& head_rec = entries.at(col);
  size_t row = 0;
  uint64_t seen = 0;
  Bytes stored = block_head_lines(
      head_rec.clen, [&](uint64_t at, uint64_t n) { return read(col, at, n); }, decode_limit,
      [&](BytesView line) {
        seen += line.size() + 1;
        if (row++ < from) return false;
        if (escaped) {
          add(unescape_cell(line));
        } else {
          add(line);
        }
        return settled() || seen >= TIME_HEAD;
      });
  if (settled()) return;
  // Every value decides the rest: the column is read whole, a block at a time.
  judge = Judge{};
  for (uint64_t g = 0; g < meta.nrg && !settled(); ++g) {
    const size_t bi = static_cast<size_t>(g * meta.ncols + col);
    const BlockRecord& rec = entries.at(bi);
    Bytes whole;
    if (g == 0) {
      whole = std::move(stored);
      if (whole.size() < rec.clen) whole += read(bi, whole.size(), rec.clen - whole.size());
    } else {
      whole = read(bi, 0, rec.clen);
    }
    DecodeBudget budget(decode_limit);  // one block held at a time
    const BlockCells cells = split_block_cells(budgeted_block(whole, budget), escaped);
    for (size_t r = g == 0 ? from : 0; r < cells.cells.size() && !settled(); ++r) add(cells.cells[r]);
  }
}

bool stored_number(const QcolMeta& meta, size_t col) {
  return col < meta.coltypes.size() && (meta.coltypes[col] == T_INT || meta.coltypes[col] == T_DEC);
}

bool no_values(const QcolMeta& meta, size_t col) {
  return col >= meta.ncols || col >= meta.coltypes.size() || meta.nrg == 0 || meta.n_struct == 0;
}

IndexedBlockRead payload_read(BytesView blocks, const std::vector<BlockRecord>& entries) {
  return [blocks, &entries](size_t bi, uint64_t at, uint64_t n) {
    const BytesView b = block_bytes(blocks, entries.at(bi));
    return at < b.size() ? Bytes(b.substr(at, n)) : Bytes();
  };
}

}  // namespace

TimeKind column_time_kind(const QcolMeta& meta, const std::vector<BlockRecord>& entries, size_t col,
                          const IndexedBlockRead& read, uint64_t decode_limit) {
  if (no_values(meta, col) || stored_number(meta, col)) return TimeKind::none;
  TimeJudge judge;
  judge_column(judge, meta, entries, col, read, decode_limit);
  return judge.kind();
}

bool zones_within(const QcolMeta& meta, const std::vector<BlockRecord>& entries, size_t col, double limit) {
  if (col >= meta.ncols) return false;
  bool any = false;
  for (uint64_t g = 0; g < meta.nrg; ++g) {
    const BlockRecord& r = entries.at(static_cast<size_t>(g * meta.ncols + col));
    if (r.zone == ZoneKind::integer) {
      const i128 lim = static_cast<i128>(limit);
      if (r.imin < -lim || r.imax >= lim) return false;
    } else if (r.zone == ZoneKind::decimal) {
      if (!(r.dmin >= -limit && r.dmax < limit)) return false;
    } else {
      continue;
    }
    any = true;
  }
  return any || meta.coltypes.at(col) == T_INT || meta.coltypes.at(col) == T_DEC;
}

namespace {
// CsvColumnJudge as judge_column feeds a judge: no later value makes a
// column of text numbers.
struct DoublesJudge {
  CsvColumnJudge numbers;
  void add(BytesView v) { numbers.add(v); }
  bool hopeless() const { return numbers.settled_text(); }
};
}  // namespace

bool column_doubles(BytesView blocks, const QcolMeta& meta, const std::vector<BlockRecord>& entries, size_t col,
                    uint64_t decode_limit) {
  if (no_values(meta, col)) return false;
  if (meta.coltypes[col] == T_INT) return !zones_within(meta, entries, col, 0x1p63);
  DoublesJudge judge;
  judge_column(judge, meta, entries, col, payload_read(blocks, entries), decode_limit);
  return judge.numbers.doubles();
}

ColumnType column_type(const QcolMeta& meta, const std::vector<BlockRecord>& entries, size_t col,
                       const IndexedBlockRead& read, uint64_t decode_limit, std::optional<BytesView> first) {
  ColumnType t;
  // Whole numbers alone below the first row: a reader's integers. A column
  // stored as decimals is judged as text is: its values may be numbers a
  // reader keeps as text ("081109", "+5", "1.5 ").
  // Such a column may hold whole numbers past 64 bits, which make it doubles
  // to a reader: asked only where the first cell fits one of the two types
  // alone. One that fits integers alone ("0x10", "5 ") lies within 64 bits,
  // so the zone maps tell whether a value below passes them; one past 64
  // bits itself is read until a value below says so.
  if (col < meta.coltypes.size() && meta.coltypes[col] == T_INT) {
    t.of = ColumnType::Of::integer;
    if (!first || no_values(meta, col)) return t;
    const bool as_integer = cell_fits(*first, t);
    if (as_integer == cell_fits(*first, ColumnType{ColumnType::Of::decimal})) return t;
    if (as_integer) {
      if (!zones_within(meta, entries, col, 0x1p63)) t.of = ColumnType::Of::decimal;
      return t;
    }
    ColumnTypeJudge judge;
    judge_column<ColumnTypeJudge>(judge, meta, entries, col, read, decode_limit,
                                  [](const ColumnTypeJudge& j) { return j.type().of == ColumnType::Of::decimal; });
    if (judge.type().of == ColumnType::Of::decimal) t.of = ColumnType::Of::decimal;
    return t;
  }
  if (no_values(meta, col)) return t;
  ColumnTypeJudge judge;
  std::function<bool(const ColumnTypeJudge&)> enough;
  if (first && meta.coltypes[col] == T_DEC)
    enough = [&](const ColumnTypeJudge& j) {
      if (!j.any()) return false;
      const ColumnType now = j.type();
      return cell_fits(*first, now) &&
             (now.of != ColumnType::Of::integer || cell_fits(*first, ColumnType{ColumnType::Of::decimal}));
    };
  judge_column(judge, meta, entries, col, read, decode_limit, enough);
  return judge.type();
}

ColumnType column_type(BytesView blocks, const QcolMeta& meta, const std::vector<BlockRecord>& entries, size_t col,
                       uint64_t decode_limit, std::optional<BytesView> first) {
  return column_type(meta, entries, col, payload_read(blocks, entries), decode_limit, first);
}

TimeKind column_time_kind(BytesView blocks, const QcolMeta& meta, const std::vector<BlockRecord>& entries,
                          size_t col, uint64_t decode_limit) {
  return column_time_kind(meta, entries, col, payload_read(blocks, entries), decode_limit);
}

}  // namespace detail

}  // namespace qv5
