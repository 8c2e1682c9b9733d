/*
 * Formats numbers as text and parses text into numbers, without keeping state between calls.
 * Integer parsing runs through parse_py_int, which strips whitespace, takes a sign and checks the
 * digits before building a BigInt; the throwing, 64-bit and clamped forms build on its result.
 * Float parsing checks the whole text against its own grammar first and leaves only the conversion
 * to strtod. float_repr takes the shortest digits from to_chars and lays them out itself.
 */
#include "core/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"

namespace qv5 {

namespace {
std::string group_text(const std::string& digits, size_t width) {
  // The sign is set aside so that it does not count as a digit; otherwise "-123" would come out as
  // "-,123".
  size_t start = (!digits.empty() && digits[0] == '-') ? 1 : 0;
  std::string body = digits.substr(start);
  std::string out;
  size_t n = body.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes in where the digits still to come are a multiple of three: 1234567 gets one
    // with 6 left and one with 3 left.
    if (i && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(body[i]);
  }
  if (start) out.insert(out.begin(), '-');
  return pad_left(out, width);
}
}  // namespace

std::string group_digits(int64_t v, size_t width) { return group_text(std::to_string(v), width); }
std::string group_digits(const BigInt& v, size_t width) { return group_text(v.str(), width); }

std::string pad_left(std::string_view s, size_t width) {
  std::string out;
  // The comparison also guards the unsigned subtraction, which would wrap for text longer than the
  // width.
  if (s.size() < width) out.assign(width - s.size(), ' ');
  out.append(s);
  return out;
}

std::string pad_right(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

namespace {
// Byte length of the character at `pos`: a valid UTF-8 sequence, else 1.
size_t char_len(std::string_view s, size_t pos) {
  char32_t cp;
  size_t len;
  // Falling back to 1 keeps the loops in pad_right_cp and cut_cp moving over invalid bytes.
  return utf8_next(s, pos, cp, len) ? len : 1;
}
}  // namespace

std::string pad_right_cp(std::string_view s, size_t width) {
  size_t chars = 0;
  for (size_t pos = 0; pos < s.size(); pos += char_len(s, pos)) ++chars;
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string cut_cp(std::string_view s, size_t n) {
  size_t pos = 0;
  // Text with fewer than n characters ends the loop at its end and is returned whole.
  for (size_t chars = 0; chars < n && pos < s.size(); ++chars) pos += char_len(s, pos);
  return std::string(s.substr(0, pos));
}

std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision argument, to_chars writes the fewest digits that read back as the same
  // double.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and decimal exponent.
  bool neg = sci[0] == '-';
  size_t p = neg ? 1 : 0;
  size_t epos = sci.find('e');
  std::string digits;
  for (size_t i = p; i < epos; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  // The exponent belongs to the first digit: 1234.5 arrives as "1.2345e+03", giving digits "12345"
  // and exp 3.
  int exp = std::atoi(sci.c_str() + epos + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  if (exp >= -5 + 1 && exp < 16) {
    // Positional notation.
    if (exp < 0) {
      out += "0.";
      // 0.00012 has digits "12" and exp -4, so three zeros follow the point.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      out += digits;
      // Fills the places up to the units with zeros: 1500 has digits "15" and exp 3, so two are
      // added and the result is "1500.0". Zero also comes this way, as "0.0" or "-0.0".
      out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      // The first exp + 1 digits are the integer part, so "12345" with exp 3 splits into "1234"
      // and "5".
      out += digits.substr(0, static_cast<size_t>(exp) + 1);
      out.push_back('.');
      out += digits.substr(static_cast<size_t>(exp) + 1);
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    char eb[16];
    // The exponent has its sign and at least two digits, as in "1e-05"; a single-digit mantissa
    // gets no point.
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  }
  return out;
}

std::string format_fixed(double d, int decimals) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, d);
  if (n < 0) return {};
  // snprintf returns the length needed without the terminator, so n equal to the buffer size
  // already means the text was cut.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // Large values with many decimals come here: 1e308 with 300 decimals needs 610 characters. The
  // extra byte is for the terminator and is dropped by the resize.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, d);
  big.resize(static_cast<size_t>(n));
  return big;
}

namespace {
// Strips Unicode whitespace (the text is UTF-8) and returns the inner view.
std::string_view strip_ws(std::string_view t) { return strip_utf8(t); }

// Removes single underscores between digits; nullopt when misplaced.
std::optional<std::string> clean_digits(std::string_view body) {
  if (body.empty()) return std::nullopt;
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      out.push_back(c);
    } else if (c == '_') {
      // The position tests come first, so the neighbours are read only where they exist. "1_000"
      // passes; "_1", "1_" and "1__0" do not.
      if (i == 0 || i + 1 == body.size() || body[i + 1] == '_' || body[i - 1] == '_')
        return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return out;
}
}  // namespace

std::string signed_number(bool negative, std::string_view number) {
  // Two minus signs cancel: "-5" with negative set gives "5".
  if (!number.empty() && number[0] == '-') {
    number.remove_prefix(1);
    negative = !negative;
  }
  return (negative ? "-" : "") + std::string(number);
}

std::optional<BigInt> parse_py_int(std::string_view text) {
  std::string_view t = strip_ws(text);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  auto digits = clean_digits(t);
  // Also refuses a lone sign, whose remaining text is empty, and a space between the sign and the
  // digits.
  if (!digits) return std::nullopt;
  auto v = BigInt::from_decimal(*digits);
  if (!v) return std::nullopt;
  return neg ? -*v : *v;
}

BigInt parse_py_int_or_throw(std::string_view text) {
  auto v = parse_py_int(text);
  if (!v) throw ValueError("invalid literal for int() with base 10: " + py_repr_str(text));
  return *v;
}

std::optional<int64_t> parse_py_int64(std::string_view text) {
  auto v = parse_py_int(text);
  if (!v) return std::nullopt;
  return v->to_int64();
}

int64_t parse_py_int_clamped(std::string_view text) {
  const BigInt v = parse_py_int_or_throw(text);
  // Only the size is forgiven: text that is not an integer has already thrown above.
  if (auto s = v.to_int64()) return *s;
  return v.sign() < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

namespace {
// Decimal digits of any script as their ASCII digit; nullopt when the text
// holds any other character beyond ASCII (or is not UTF-8), which no number
// form accepts.
std::optional<std::string> ascii_digits(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    char32_t cp;
    size_t len;
    if (!utf8_next(t, i, cp, len)) return std::nullopt;
    if (cp < 0x80) {
      // ASCII characters pass unfiltered, since parse_py_float checks the result against its
      // grammar.
      out.push_back(static_cast<char>(cp));
    } else {
      const int d = decimal_value_cp(cp);
      if (d < 0) return std::nullopt;
      out.push_back(static_cast<char>('0' + d));
    }
    i += len;
  }
  return out;
}
}  // namespace

std::optional<double> parse_py_float(std::string_view text) {
  std::string_view t = strip_ws(text);
  if (t.empty()) return std::nullopt;
  std::optional<std::string> wide;
  for (char c : t)
    if (static_cast<unsigned char>(c) >= 0x80) {
      wide = ascii_digits(t);
      if (!wide) return std::nullopt;
      // t now views the string inside wide, so wide must live as long as t is used. The break is
      // needed too, as the loop's iterators still belong to the former text.
      t = *wide;
      break;
    }
  std::string s;
  s.reserve(t.size());
  // Underscores are allowed between digits only.
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '_') {
      bool ok = i > 0 && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i - 1])) &&
                std::isdigit(static_cast<unsigned char>(t[i + 1]));
      if (!ok) return std::nullopt;
      continue;
    }
    s.push_back(c);
  }
  size_t p = 0;
  bool neg = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) neg = s[p++] == '-';
  std::string rest = s.substr(p);
  std::string low;
  for (char c : rest) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // The words are matched after the sign is taken off, so "-Infinity" works, and before the digit
  // scan, which would refuse them.
  if (low == "inf" || low == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (low == "nan") return neg ? -std::nan("") : std::nan("");
  // Decimal forms only: digits, one point, an optional exponent.
  size_t i = 0;
  size_t nd = 0;
  while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++nd;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++nd;
  }
  // nd counts digits on both sides of the point, so "5." and ".5" pass while "." does not.
  if (nd == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    size_t ne = 0;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++ne;
    if (ne == 0) return std::nullopt;
  }
  // Anything left over refuses the text, which keeps out forms strtod would take by itself, such
  // as "0x10".
  if (i != rest.size()) return std::nullopt;
  // A value too large for a double becomes infinity here rather than nullopt, so "1e999" reads as
  // inf.
  double v = std::strtod(rest.c_str(), nullptr);
  // Applying the sign last makes "-0" come out as -0.0.
  return neg ? -v : v;
}

}  // namespace qv5
