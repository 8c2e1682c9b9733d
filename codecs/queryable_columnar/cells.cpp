// Cells and their value tests: splitting lines without changing a byte, and
// reading cells as integers and decimals.
#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/canon_json.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"

namespace qv5::detail {

namespace {

constexpr char kQuote = '"';

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

void require_delim(BytesView delim) {
  if (delim.empty()) throw ValueError("empty separator");
}

// Visits the cells of the naive split.
template <class F>
void naive_cells(BytesView line, BytesView delim, F&& fn) {
  size_t s = 0;
  if (delim.size() == 1) {
    const char d = delim[0];
    while (true) {
      const void* hit = s < line.size() ? std::memchr(line.data() + s, d, line.size() - s) : nullptr;
      if (!hit) break;
      size_t p = static_cast<size_t>(static_cast<const char*>(hit) - line.data());
      fn(line.substr(s, p - s));
      s = p + 1;
    }
  } else {
    while (true) {
      size_t p = line.find(delim, s);
      if (p == BytesView::npos) break;
      fn(line.substr(s, p - s));
      s = p + delim.size();
    }
  }
  fn(line.substr(s));
}

// Visits the cells of the quote-aware split and returns whether a quoted
// field is still open at the end of the line; `open` starts the line inside
// one (its cell started on an earlier line).
template <class F>
bool quoted_cells(BytesView line, BytesView delim, F&& fn, bool open = false) {
  const size_t n = line.size();
  const size_t d = delim.size();
  size_t i = 0, s = 0;
  bool q = open;
  while (i < n) {
    const char c = line[i];
    if (q) {
      if (c == kQuote) {
        if (i + 1 < n && line[i + 1] == kQuote) {
          i += 2;
        } else {
          q = false;
          ++i;
        }
      } else {
        // Jump to the next quote byte: nothing else matters inside quotes.
        const void* hit = std::memchr(line.data() + i, kQuote, n - i);
        i = hit ? static_cast<size_t>(static_cast<const char*>(hit) - line.data()) : n;
      }
      continue;
    }
    // After a field open from an earlier line closes, i > s: no quote opens
    // a field before the next delimiter.
    if (c == kQuote && i == s) {
      q = true;
      ++i;
    } else if (c == delim[0] && n - i >= d && line.compare(i, d, delim) == 0) {
      fn(line.substr(s, i - s));
      i += d;
      s = i;
    } else {
      ++i;
    }
  }
  fn(line.substr(s));
  return q;
}

}  // namespace

bool quote_open_after(BytesView line, BytesView delim, bool open) {
  require_delim(delim);
  return quoted_cells(line, delim, [](BytesView) {}, open);
}

void MultilineRecords::add(BytesView line) {
  const uint64_t k = n_++;
  const bool was_open = open_;
  open_ = quote_open_after(line, delim_, open_);
  if (!was_open && open_) start_ = k;
  if (was_open && !open_) spans_.emplace_back(start_, k);
}

bool cr_record_fits(BytesView rec, bool structured, BytesView delim, bool quote_aware) {
  if (rec.find('\n') == BytesView::npos) return true;
  if (!structured || !quote_aware) return false;
  bool fits = true;
  quoted_cells(rec, delim, [&](BytesView cell) {
    // A line feed after the quoted part of a cell (`"a"b<LF>c`) is outside
    // the quotes.
    if (cell.find('\n') == BytesView::npos) return;
    if (cell.size() < 2 || cell.front() != kQuote) {
      fits = false;
      return;
    }
    size_t i = 1;
    while (i < cell.size()) {
      if (cell[i] != kQuote) {
        ++i;
      } else if (i + 1 < cell.size() && cell[i + 1] == kQuote) {
        i += 2;
      } else {
        break;
      }
    }
    if (cell.find('\n', i) != BytesView::npos) fits = false;
  });
  return fits;
}

bool SpanCursor::holds(uint64_t line) {
  while (at_ < spans_.size() && spans_[at_].second < line) ++at_;
  return at_ < spans_.size() && spans_[at_].first <= line;
}

namespace {

// Blanks around a number: ASCII white space, plus 0x85 and 0xA0 when the text
// holds any byte of 0x80 or above.
inline bool is_blank(unsigned char c, bool wide) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || (wide && (c == 0x85 || c == 0xA0));
}

BytesView strip_blanks(BytesView t, bool wide, bool with_separators) {
  auto blank = [&](unsigned char c) {
    return is_blank(c, wide) || (with_separators && c >= 0x1C && c <= 0x1F);
  };
  size_t a = 0, b = t.size();
  while (a < b && blank(static_cast<unsigned char>(t[a]))) ++a;
  while (b > a && blank(static_cast<unsigned char>(t[b - 1]))) --b;
  return t.substr(a, b - a);
}

bool has_high_byte(BytesView t) {
  for (char c : t)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

bool ieq(BytesView a, const char* lower) {
  size_t n = std::strlen(lower);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// [sign] inf | infinity | nan, any case.
std::optional<double> parse_word(BytesView t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (ieq(t, "inf") || ieq(t, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (ieq(t, "nan")) return std::copysign(std::nan(""), neg ? -1.0 : 1.0);
  return std::nullopt;
}

// Digits with single underscores between two digits, appended without the
// underscores. `lead_ok` also allows one underscore before the first digit.
bool take_digits(BytesView t, size_t& i, std::string& out, bool lead_ok, size_t& ndigits) {
  size_t start = i;
  ndigits = 0;
  if (lead_ok && i < t.size() && t[i] == '_' && i + 1 < t.size() && is_digit(t[i + 1])) ++i;
  while (i < t.size()) {
    if (is_digit(t[i])) {
      out.push_back(t[i]);
      ++ndigits;
      ++i;
    } else if (t[i] == '_' && ndigits > 0 && i + 1 < t.size() && is_digit(t[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return i > start || ndigits > 0;
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::vector<BytesView> split_naive(BytesView line, BytesView delim) {
  require_delim(delim);
  std::vector<BytesView> out;
  naive_cells(line, delim, [&](BytesView c) { out.push_back(c); });
  return out;
}

std::vector<BytesView> split_quote_aware(BytesView line, BytesView delim) {
  require_delim(delim);
  std::vector<BytesView> out;
  quoted_cells(line, delim, [&](BytesView c) { out.push_back(c); });
  return out;
}

size_t count_cells(BytesView line, BytesView delim, bool quote_aware) {
  require_delim(delim);
  size_t n = 0;
  if (quote_aware)
    quoted_cells(line, delim, [&](BytesView) { ++n; });
  else
    naive_cells(line, delim, [&](BytesView) { ++n; });
  return n;
}

void for_each_cell(BytesView line, BytesView delim, bool quote_aware,
                   const std::function<void(BytesView)>& fn) {
  require_delim(delim);
  if (quote_aware)
    quoted_cells(line, delim, fn);
  else
    naive_cells(line, delim, fn);
}

BytesView unquote(BytesView v) {
  if (v.size() >= 2 && v.front() == kQuote && v.back() == kQuote) return v.substr(1, v.size() - 2);
  return v;
}

Bytes escape_cell(BytesView cell) {
  Bytes out;
  out.reserve(cell.size());
  for (char ch : cell) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

namespace {
// Unescapes [from, from + n) of `buf` to `to` (never after `from`); returns
// the length written.
size_t unescape_at(char* buf, size_t from, size_t n, size_t to) {
  size_t w = to;
  for (size_t i = from; i < from + n; ++i) {
    char ch = buf[i];
    if (ch == '\\' && i + 1 < from + n) {
      ch = buf[++i] == 'n' ? '\n' : buf[i];
    }
    buf[w++] = ch;
  }
  return w - to;
}
}  // namespace

Bytes unescape_cell(BytesView stored) {
  Bytes out(stored);
  out.resize(unescape_at(out.data(), 0, out.size(), 0));
  return out;
}

void unescape_cells(Bytes& payload, std::vector<BytesView>& cells) {
  size_t w = 0;
  std::vector<std::pair<size_t, size_t>> at;
  at.reserve(cells.size());
  for (BytesView c : cells) {
    const size_t from = static_cast<size_t>(c.data() - payload.data());
    const size_t n = unescape_at(payload.data(), from, c.size(), w);
    at.emplace_back(w, n);
    w += n;
  }
  for (size_t i = 0; i < cells.size(); ++i) cells[i] = BytesView(payload).substr(at[i].first, at[i].second);
}

BytesView typed_cell(BytesView cell, bool last) {
  if (last && !cell.empty() && cell.back() == '\r') cell.remove_suffix(1);
  return cell;
}

Bytes csv_value(BytesView cell, bool last) {
  cell = typed_cell(cell, last);
  if (cell.size() < 2 || cell.front() != kQuote || cell.back() != kQuote) return Bytes(cell);
  const BytesView inner = cell.substr(1, cell.size() - 2);
  Bytes out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    if (inner[i] == kQuote && i + 1 < inner.size() && inner[i + 1] == kQuote) ++i;
  }
  return out;
}

Bytes first_row_value(BytesView cell, size_t c, size_t ncols) {
  // Containers of earlier builds keep a byte-order mark in the first cell.
  return csv_value(c == 0 ? without_bom(cell) : cell, c + 1 == ncols);
}

bool first_row_is_header(const std::vector<int>& coltypes, const FirstCell& cell, const ColumnTypeOf& type) {
  const size_t n = coltypes.size();
  if (n == 0) return false;
  std::vector<Bytes> values(n);
  bool filled = false;
  for (size_t c = 0; c < n; ++c) {
    values[c] = first_row_value(cell(c), c, n);
    filled = filled || !values[c].empty();
  }
  // A line of empty cells names nothing, and is no record either.
  if (!filled) return true;
  // Every column has the type a CSV reader gives it on the rows below, and
  // the row is the header where a cell does not fit its column's type, or
  // where every column is text. A column stored as integers holds whole
  // numbers alone below its first row, which a reader types as integers,
  // or as doubles where one passes 64 bits: it needs no read, unless its
  // first cell fits one of the two alone (a whole number past 64 bits, or
  // hex, binary or a blank after a number, which no double takes).
  // Any other column (stored as text, or as numbers that a reader may still
  // type as text: "081109", "+5", "1.5 ") is typed on its values, and read
  // only where the answer turns on it.
  bool typed = false;
  for (size_t c = 0; c < n; ++c)
    if (coltypes[c] == T_INT) {
      typed = true;
      const bool as_integer = cell_fits(values[c], ColumnType{ColumnType::Of::integer});
      if (as_integer != cell_fits(values[c], ColumnType{ColumnType::Of::decimal})
              ? !cell_fits(values[c], type(c, BytesView(values[c])))
              : !as_integer)
        return true;
    }
  // A cell that fits every type its column may have (an empty one, or a
  // whole number without a blank after it in a column stored as numbers,
  // which a reader types as integers, decimals or text) matters only to
  // whether every column is text; one that fits no type but text (a word)
  // makes the row the header where its column is typed, and otherwise
  // matters only to that too. Both are read last, if at all.
  std::vector<size_t> fit_any, words;
  for (size_t c = 0; c < n; ++c) {
    if (coltypes[c] == T_INT) continue;
    const Bytes& v = values[c];
    if (v.empty() || (coltypes[c] == T_DEC && cell_fits(v, ColumnType{ColumnType::Of::integer}) &&
                      cell_fits(v, ColumnType{ColumnType::Of::decimal}))) {
      fit_any.push_back(c);
    } else if (!fits_some_type(v)) {
      words.push_back(c);
    } else if (const ColumnType t = type(c, BytesView(v)); t.of != ColumnType::Of::text) {
      typed = true;
      if (!cell_fits(v, t)) return true;
    }
  }
  for (size_t i = 0; i < fit_any.size() && !typed; ++i)
    typed = type(fit_any[i], std::nullopt).of != ColumnType::Of::text;
  // Every column text, or a column of words above typed values: the header
  // either way.
  if (!typed) return true;
  for (size_t c : words)
    if (type(c, BytesView(values[c])).of != ColumnType::Of::text) return true;
  return false;
}

bool first_row_is_header(const std::vector<int>& coltypes, std::span<const Bytes> first_cells,
                         const ColumnTypeOf& type) {
  if (first_cells.empty() || first_cells.size() != coltypes.size()) return false;
  return first_row_is_header(
      coltypes, [&](size_t c) { return first_cells[c]; }, type);
}

bool is_canonical_int(BytesView v) {
  if (v == "0" || v == "-0") return true;
  size_t i = 0;
  if (!v.empty() && v[0] == '-') i = 1;
  if (i >= v.size() || v[i] == '0') return false;
  for (; i < v.size(); ++i)
    if (!is_digit(v[i])) return false;
  return true;
}

bool canonical_int_fits_zone(BytesView v) {
  bool neg = !v.empty() && v[0] == '-';
  BytesView digits = neg ? v.substr(1) : v;
  if (digits.size() <= 20) return true;  // below 10^20 < 2^69
  if (digits.size() > 21) return false;
  // 21 digits: compare against 2^69 = 590295810358705651712.
  static constexpr BytesView kLimit = "590295810358705651712";
  int c = digits.compare(kLimit);
  return neg ? c <= 0 : c < 0;
}

namespace {

// A decimal literal ([sign] mantissa [exponent]) in plain ASCII, digits of
// other scripts and underscores between digits taken as a float() reading
// takes them; nullopt for any other text.
std::optional<std::string> decimal_literal(BytesView t, bool wide) {
  if (t.empty()) return std::nullopt;
  std::string lit;
  lit.reserve(t.size());
  size_t i = 0;
  if (t[i] == '+' || t[i] == '-') lit.push_back(t[i++]);
  size_t int_digits = 0, frac_digits = 0;
  take_digits(t, i, lit, false, int_digits);
  if (i < t.size() && t[i] == '.') {
    lit.push_back('.');
    ++i;
    take_digits(t, i, lit, false, frac_digits);
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    lit.push_back('e');
    ++i;
    bool sign = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      lit.push_back(t[i++]);
      sign = true;
    }
    size_t exp_digits = 0;
    take_digits(t, i, lit, sign && !wide, exp_digits);
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  return lit;
}

}  // namespace

std::optional<double> parse_float_text(BytesView text) {
  const bool wide = has_high_byte(text);
  BytesView t = strip_blanks(text, wide, false);
  if (t.empty()) return std::nullopt;
  if (auto w = parse_word(t)) return w;
  if (wide) {
    // Around the words only, the separator controls count as blanks too.
    BytesView tw = strip_blanks(text, true, true);
    if (auto w = parse_word(tw)) return w;
  }
  const std::optional<std::string> lit = decimal_literal(t, wide);
  if (!lit) return std::nullopt;
  return strtod_l(lit->c_str(), nullptr, c_locale());
}

std::optional<PredValue> number_value(BytesView text) {
  if (std::optional<BigInt> i = lenient_int(text)) return PredValue(std::move(*i));
  const std::optional<double> d = parse_float_text(text);
  if (!d) return std::nullopt;
  // A decimal no double holds stays exact, so that an integer compares with
  // it on the right side however many digits either has.
  const bool wide = has_high_byte(text);
  if (const std::optional<std::string> lit = decimal_literal(strip_blanks(text, wide, false), wide))
    if (std::optional<ExactDecimal> x = ExactDecimal::parse(*lit); x && !x->exact_double())
      return PredValue(std::move(*x));
  return PredValue(*d);
}

namespace {

bool cast_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Digits with single underscores between them from `i`, appended to `out`
// without the underscores; false when an underscore is not between digits.
bool cast_digits(std::string_view t, size_t& i, std::string& out, bool (*digit)(char)) {
  const size_t start = i;
  while (i < t.size()) {
    if (digit(t[i])) {
      out.push_back(t[i++]);
    } else if (t[i] == '_' && i > start && i + 1 < t.size() && digit(t[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return i == start || t[i - 1] != '_';
}

bool dec_digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return dec_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool bin_digit(char c) { return c == '0' || c == '1'; }

// "0x.." or "0b.." as SQL reads it into a whole number: unsigned, blanks
// before it only, at most the 63 bits of a signed 64-bit integer.
std::optional<BigInt> cast_radix(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && cast_space(t[i])) ++i;
  if (t.size() - i < 3 || t[i] != '0') return std::nullopt;
  const char r = static_cast<char>(t[i + 1] | 0x20);
  if (r != 'x' && r != 'b') return std::nullopt;
  i += 2;
  std::string digits;
  if (!cast_digits(t, i, digits, r == 'x' ? hex_digit : bin_digit) || digits.empty() || i != t.size())
    return std::nullopt;
  uint64_t v = 0;
  const unsigned shift = r == 'x' ? 4 : 1;
  for (char c : digits) {
    const unsigned d = dec_digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    if (v > (uint64_t(INT64_MAX) - d) >> shift) return std::nullopt;
    v = (v << shift) | d;
  }
  return BigInt::from_u128(v);
}

// The literal of a decimal number as SQL casts a text to one: blanks around,
// an optional sign, digits (a point and a fraction, either part may be
// empty but not both), an optional exponent; "_" only between digits. The
// literal comes back plain ("-12.5e3"); the exponent is clamped, since a
// number past 10^±9999 is no finite double and no 64-bit-zone integer.
std::optional<std::string> cast_decimal(std::string_view t) {
  size_t b = 0, e = t.size();
  while (b < e && cast_space(t[b])) ++b;
  while (e > b && cast_space(t[e - 1])) --e;
  t = t.substr(b, e - b);
  std::string out;
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    if (t[i] == '-') out.push_back('-');
    ++i;
  }
  std::string int_part, frac;
  if (!cast_digits(t, i, int_part, dec_digit)) return std::nullopt;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (i < t.size() && t[i] == '_') return std::nullopt;
    if (!cast_digits(t, i, frac, dec_digit)) return std::nullopt;
  }
  if (int_part.empty() && frac.empty()) return std::nullopt;
  out += int_part.empty() ? "0" : int_part;
  if (!frac.empty()) out += "." + frac;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    std::string exp;
    if (!cast_digits(t, i, exp, dec_digit) || exp.empty()) return std::nullopt;
    const size_t nz = exp.find_first_not_of('0');
    exp = nz == std::string::npos ? "0" : exp.substr(nz);
    if (exp.size() > 4) exp = "9999";
    out += std::string("e") + (neg ? "-" : "") + exp;
  }
  if (i != t.size()) return std::nullopt;
  return out;
}

// "nan", "inf" or "infinity" with an optional sign, any case, blanks around.
std::optional<double> cast_word(std::string_view t) {
  size_t b = 0, e = t.size();
  while (b < e && cast_space(t[b])) ++b;
  while (e > b && cast_space(t[e - 1])) --e;
  t = t.substr(b, e - b);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  std::string w;
  for (char c : t) w.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (w == "nan") return std::nan("");
  if (w == "inf" || w == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  return std::nullopt;
}

std::string shown_bound(const std::string& text) {
  return py_repr_str(utf8_valid(text) ? text : latin1_to_utf8(text));
}

}  // namespace

PredValue column_bound(const PredValue& bound, int coltype, int64_t col) {
  const std::string* text = std::get_if<std::string>(&bound);
  const bool whole = coltype == T_INT;
  // A whole-number column meets no NaN and no infinity, in whatever form the
  // bound comes (a float of a JSON or Python request, as its text does).
  if (const double* d = std::get_if<double>(&bound); whole && d && !std::isfinite(*d))
    throw RequestRefused("the bound " + float_repr(*d) + " is not a finite number, and column " +
                         std::to_string(col) + " holds whole numbers");
  if (!text || (coltype != T_INT && coltype != T_DEC)) return bound;
  std::optional<PredValue> v;
  if (whole) {
    if (std::optional<BigInt> r = cast_radix(*text)) v = std::move(*r);
  } else if (std::optional<double> w = cast_word(*text)) {
    v = *w;
  }
  if (!v)
    if (std::optional<std::string> lit = cast_decimal(*text)) v = number_value(*lit);
  // A whole-number column meets no NaN and no infinity: a text that reads as
  // one (or overflows to one) converts to no integer, as SQL refuses it.
  if (const double* d = v ? std::get_if<double>(&*v) : nullptr; whole && d && !std::isfinite(*d)) v.reset();
  if (!v)
    throw RequestRefused("the bound " + shown_bound(*text) + " is not a number, and column " + std::to_string(col) +
                         (whole ? " holds whole numbers" : " holds decimal numbers"));
  return std::move(*v);
}

std::optional<double> as_float(BytesView v) { return parse_float_text(unquote(v)); }

std::optional<BigInt> lenient_int(BytesView text) {
  BytesView t = strip_blanks(text, true, false);
  if (t.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i >= t.size() || !is_digit(t[i])) return std::nullopt;
  // Fast path: plain digits that fit int64.
  int64_t small = 0;
  size_t nd = 0;
  for (size_t j = i; j < t.size(); ++j) {
    char c = t[j];
    if (is_digit(c)) {
      if (nd < 18) small = small * 10 + (c - '0');
      ++nd;
    } else if (c == '_' && j + 1 < t.size() && is_digit(t[j + 1]) && is_digit(t[j - 1])) {
      // a single underscore between two digits
    } else {
      return std::nullopt;
    }
  }
  if (nd <= 18) return BigInt(neg ? -small : small);
  std::string digits;
  digits.reserve(nd + 1);
  if (neg) digits.push_back('-');
  for (size_t j = i; j < t.size(); ++j)
    if (t[j] != '_') digits.push_back(t[j]);
  return BigInt::from_decimal(digits);
}

int col_type(std::span<const BytesView> vals, bool last) {
  if (vals.empty()) return T_TEXT;
  const size_t first = vals.size() >= 2 ? 1 : 0;
  bool all_int = true;
  for (size_t i = first; i < vals.size(); ++i)
    if (!is_canonical_int(typed_cell(vals[i], last))) {
      all_int = false;
      break;
    }
  if (all_int) {
    // Every canonical cell, the exempt first one included, ends up in a zone
    // map; bounds the index cannot hold make the column text.
    for (BytesView v : vals)
      if (is_canonical_int(typed_cell(v, last)) && !canonical_int_fits_zone(typed_cell(v, last))) return T_TEXT;
    return T_INT;
  }
  for (size_t i = first; i < vals.size(); ++i)
    if (!as_float(typed_cell(vals[i], last))) return T_TEXT;
  return T_DEC;
}

bool csv_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

namespace {
ValueKind bare_value_kind(BytesView v);
bool radix_digits(BytesView t);
}  // namespace

std::optional<BigInt> whole_number(BytesView cell) {
  if (is_canonical_int(cell)) return BigInt::from_decimal(cell);
  if (cell.empty()) return std::nullopt;
  Bytes held;
  BytesView value = cell;
  if (cell.front() == kQuote) value = held = csv_value(cell);
  BytesView t = value;
  while (!t.empty() && csv_blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && csv_blank(t.back())) t.remove_suffix(1);
  // Past 64 bits only the plain digits: a double takes no other spelling.
  if (is_canonical_int(t)) return BigInt::from_decimal(t);
  if (value_kind(value) != ValueKind::integer) return std::nullopt;
  if (std::optional<BigInt> r = cast_radix(t)) return r;
  return lenient_int(t);
}

ValueKind value_kind(BytesView v) {
  // A CSV reader reads a whole number with blanks on either side as that
  // number, a decimal or one written in hex or binary only with blanks
  // before it; blanks alone are text.
  size_t lead = 0, trail = 0;
  while (lead < v.size() && csv_blank(v[lead])) ++lead;
  while (trail < v.size() - lead && csv_blank(v[v.size() - 1 - trail])) ++trail;
  const BytesView t = v.substr(lead, v.size() - lead - trail);
  if (radix_digits(t)) return trail == 0 && cast_radix(t) ? ValueKind::integer : ValueKind::text;
  const ValueKind k = bare_value_kind(t);
  return k == ValueKind::decimal && trail > 0 ? ValueKind::text : k;
}

// "inf" or "infinity" in any case, a "-" before it or none, blanks before.
bool infinity_word(BytesView value) {
  while (!value.empty() && csv_blank(value.front())) value.remove_prefix(1);
  if (!value.empty() && value.front() == '-') value.remove_prefix(1);
  return ieq(value, "inf") || ieq(value, "infinity");
}

bool radix_value(BytesView value) {
  while (!value.empty() && csv_blank(value.front())) value.remove_prefix(1);
  return radix_digits(value);
}

namespace {

// "0x" or "0b" first: a reader casts the rest as digits of that base (an
// unsigned 63-bit whole number) or not at all.
bool radix_digits(BytesView t) {
  return t.size() >= 2 && t[0] == '0' && ((t[1] | 0x20) == 'x' || (t[1] | 0x20) == 'b');
}

// "nan", in any case, optionally followed by "(", letters, digits or "_",
// and ")": the NaN a reader's double cast takes (its infinities it does
// not take when it types a column).
bool nan_word(BytesView t) {
  if (t.size() < 3 || (t[0] | 0x20) != 'n' || (t[1] | 0x20) != 'a' || (t[2] | 0x20) != 'n') return false;
  if (t.size() == 3) return true;
  if (t[3] != '(' || t.back() != ')') return false;
  for (size_t i = 4; i + 1 < t.size(); ++i)
    if (!is_digit(t[i]) && !((t[i] | 0x20) >= 'a' && (t[i] | 0x20) <= 'z') && t[i] != '_') return false;
  return true;
}

ValueKind bare_value_kind(BytesView v) {
  size_t i = 0;
  const bool negative = i < v.size() && v[i] == '-';
  if (negative) ++i;
  if (nan_word(v.substr(i))) return ValueKind::decimal;
  const size_t int_start = i;
  while (i < v.size() && is_digit(v[i])) ++i;
  const size_t int_digits = i - int_start;
  // "0" may stand alone before a point; any other leading zero keeps text,
  // after a "-" too.
  if (!negative && int_digits > 1 && v[int_start] == '0') return ValueKind::text;
  if (i == v.size()) {
    if (int_digits == 0) return ValueKind::text;
    // Beyond 64 bits an integer would change as a double: text.
    size_t lead = int_start;
    while (lead + 1 < i && v[lead] == '0') ++lead;
    const BytesView digits = v.substr(lead);
    if (digits.size() > 19) return ValueKind::text;
    if (digits.size() == 19 &&
        digits > (negative ? BytesView("9223372036854775808") : BytesView("9223372036854775807")))
      return ValueKind::text;
    return ValueKind::integer;
  }
  size_t frac_digits = 0;
  if (v[i] == '.') {
    ++i;
    const size_t f = i;
    while (i < v.size() && is_digit(v[i])) ++i;
    frac_digits = i - f;
  }
  if (int_digits + frac_digits == 0) return ValueKind::text;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    const size_t e = i;
    while (i < v.size() && is_digit(v[i])) ++i;
    if (i == e) return ValueKind::text;
  }
  return i == v.size() ? ValueKind::decimal : ValueKind::text;
}
}  // namespace

void KindJudge::add(BytesView value) {
  if (any_ && kind_ == ValueKind::text) return;
  ValueKind k = value_kind(value);
  // A reader types a column value by value, each value narrowing the types
  // left to it and none looked at again: the infinities a column of
  // numbers takes as doubles, though a first value of them makes it text;
  // hex or binary a column of doubles does not take, though one that came
  // before a decimal stays.
  if (k == ValueKind::text && any_ && infinity_word(value)) k = ValueKind::decimal;
  if (k == ValueKind::integer && kind_ == ValueKind::decimal && radix_value(value)) k = ValueKind::text;
  any_ = true;
  if (k == ValueKind::text)
    kind_ = ValueKind::text;
  else if (k == ValueKind::decimal)
    kind_ = ValueKind::decimal;
}

void CsvColumnJudge::add(BytesView value) {
  blank_after_ = blank_after_ || (!value.empty() && csv_blank(value.back()));
  if (value_kind(value) == ValueKind::text && whole_number(value)) {
    past64_ = true;
    return;
  }
  other_ = true;
  others_.add(value);
}

bool CsvColumnJudge::numbers() const {
  const bool others_numbers = !other_ || others_.kind() != ValueKind::text;
  if (past64_) return !blank_after_ && others_numbers;
  return other_ && others_numbers;
}

ValueKind CsvColumnJudge::kind() const {
  if (!numbers()) return ValueKind::text;
  return others_.kind() == ValueKind::decimal ? ValueKind::decimal : ValueKind::integer;
}

std::optional<Bytes> json_string_value(BytesView cell) {
  Bytes out;
  if (!json_string_literal_decode(cell, out, JsonTextMode::kUtf8Valid)) return std::nullopt;
  return out;
}

}  // namespace qv5::detail
