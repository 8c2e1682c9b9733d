// Coordinate and timestamp texts and the integers the streams carry.
#include <cmath>
#include <cstdio>

#include "codecs/osm_codec/osm_codec.hpp"
#include "codecs/osm_codec/osm_internal.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace qv5 {

namespace detail {

namespace {

// Days from 1970-01-01 to y-m-d on the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: -1 falls in era -1, not
  // 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The month term gives the days before a month counted from March: 0 for March, 155 / 5 = 31 for
  // April, 308 / 5 = 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the era is 4 and doe is 135080, so 584388
  // + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

// Inverse of days_from_civil, with the same March-based years and eras.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing: day 1460, the leap day ending the fourth year, gives
  // 1459 / 365 = 3, where 1460 / 365 would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table.
unsigned month_days(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// One to `max` ASCII digits at `i`.
bool read_field(std::string_view s, size_t& i, size_t min, size_t max, unsigned& out) {
  size_t n = 0;
  out = 0;
  while (n < max && i < s.size() && digit(s[i])) {
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
    ++i;
    ++n;
  }
  // The position has moved past the digits read even when there were too few, so a caller must
  // give up on failure.
  return n >= min;
}

bool expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

const int64_t MIN_EPOCH = days_from_civil(1, 1, 1) * 86400;
const int64_t MAX_EPOCH = days_from_civil(9999, 12, 31) * 86400 + 86399;

}  // namespace

std::optional<int64_t> try_parse_ts(std::string_view ts) {
  size_t i = 0;
  unsigned y, mo, d, h, mi, se;
  if (!read_field(ts, i, 4, 4, y) || !expect(ts, i, '-') || !read_field(ts, i, 1, 2, mo) ||
      !expect(ts, i, '-') || !read_field(ts, i, 1, 2, d) || !expect(ts, i, 'T') ||
      !read_field(ts, i, 1, 2, h) || !expect(ts, i, ':') || !read_field(ts, i, 1, 2, mi) ||
      !expect(ts, i, ':') || !read_field(ts, i, 1, 2, se) || !expect(ts, i, 'Z') || i != ts.size())
    return std::nullopt;
  // The month range is tested before month_days uses it as an index. A seconds value of 60 is
  // refused.
  if (y == 0 || mo < 1 || mo > 12 || d < 1 || d > month_days(y, mo) || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
}

std::optional<int64_t> try_quant(std::string_view s, bool* overflow) {
  if (overflow) *overflow = false;
  auto d = parse_py_float(s);
  if (!d || std::isnan(*d)) return std::nullopt;
  const double product = *d * 10000000.0;
  // nearbyint rounds half to even in the default rounding mode.
  const double r = std::nearbyint(product);
  // -2^63 fits int64 but 2^63 does not, hence the uneven comparisons; casting a double outside the
  // range would be undefined.
  if (!std::isfinite(r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0) {
    if (overflow) *overflow = true;
    return std::nullopt;
  }
  return static_cast<int64_t>(r);
}

std::string fmt_ts_checked(int64_t epoch, bool& ok) {
  ok = epoch >= MIN_EPOCH && epoch <= MAX_EPOCH;
  if (!ok) return {};
  int64_t days = epoch / 86400, secs = epoch % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: epoch -1 gives day 0 and
  // second -1, corrected to day -1 and second 86399, which is 1969-12-31T23:59:59Z.
  if (secs < 0) secs += 86400, --days;
  const Civil c = civil_from_days(days);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(c.y), c.m,
                c.d, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

}  // namespace detail

int64_t quant(std::string_view s) {
  bool overflow = false;
  if (auto q = detail::try_quant(s, &overflow)) return *q;
  if (overflow) throw OverflowError("cannot convert float infinity to integer");
  throw ValueError("could not convert string to float: " + std::string(s));
}

std::string fmt_coord(int64_t q) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.7f", static_cast<double>(q) / 10000000.0);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The point stops the zero trimming, so whole numbers keep their own zeros: 500000000 goes from
  // "50.0000000" to "50." and then "50".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

int64_t parse_ts(std::string_view ts) {
  if (auto v = detail::try_parse_ts(ts)) return *v;
  throw ValueError("time data '" + std::string(ts) + "' does not match format '" +
                   std::string(EPOCH_FMT) + "'");
}

std::string fmt_ts(int64_t epoch) {
  bool ok;
  std::string s = detail::fmt_ts_checked(epoch, ok);
  if (!ok) throw ValueError("year is out of range");
  return s;
}

}  // namespace qv5
