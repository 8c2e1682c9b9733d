#include "services/cloud/sql_subset.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "core/column_types.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"
#include "readers/reader_common.hpp"
#include "services/s3_common/s3_common.hpp"

namespace qv5::cloud {
namespace detail {

namespace {

bool is_nd(char32_t cp) { return decimal_value_cp(cp) >= 0; }

bool is_name_start(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool is_name_char(char32_t c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '-';
}

// End of a run of digits from `i`, single "_" between two of them allowed
// (1_000_000).
size_t digits_end(std::u32string_view s, size_t i) {
  const size_t start = i;
  while (i < s.size() && (is_nd(s[i]) || (s[i] == U'_' && i > start && i + 1 < s.size() && is_nd(s[i + 1])))) ++i;
  return i;
}

// End of a number literal from `i`, as SQL writes one: an optional "-",
// digits with an optional point and digits, either part possibly empty but
// not both (5. and .5), then an optional exponent (1e-4, 2.5E+3); `i` when
// none starts there.
size_t number_end(std::u32string_view s, size_t i) {
  const size_t n = s.size();
  size_t q = i;
  if (q < n && s[q] == U'-') ++q;
  size_t e = digits_end(s, q);
  const bool whole = e > q;
  if (e < n && s[e] == U'.') {
    const size_t f = digits_end(s, e + 1);
    if (!whole && f == e + 1) return i;
    e = f;
  } else if (!whole) {
    return i;
  }
  if (e < n && (s[e] == U'e' || s[e] == U'E')) {
    size_t k = e + 1;
    if (k < n && (s[k] == U'+' || s[k] == U'-')) ++k;
    const size_t x = digits_end(s, k);
    if (x > k) e = x;
  }
  return e;
}

// The end of the token that starts at `i`, and its kind; kind none when no
// token starts there. The first characters of the alternatives never
// overlap, but for a sign, which is one where no number starts.
std::pair<TokenKind, size_t> match_token(std::u32string_view s, size_t i) {
  const size_t n = s.size();
  const char32_t c = s[i];
  if (c == U'\'') {
    for (size_t j = i + 1; j < n; ++j) {
      if (s[j] != U'\'') continue;
      if (j + 1 < n && s[j + 1] == U'\'') {
        ++j;  // a doubled quote stands for one
        continue;
      }
      return {TokenKind::str, j + 1};
    }
    return {TokenKind::none, i};  // unterminated
  }
  if (const size_t end = number_end(s, i); end > i) return {TokenKind::num, end};
  // A sign before a number ("+5", "- 5"); "--" opens a comment, which the
  // subset does not take.
  if (c == U'+' || (c == U'-' && !(i + 1 < n && s[i + 1] == U'-'))) return {TokenKind::sign, i + 1};
  if (i + 1 < n) {
    const std::u32string_view two = s.substr(i, 2);
    if (two == U"<=" || two == U">=" || two == U"<>" || two == U"!=") return {TokenKind::op, i + 2};
  }
  if (c == U'=' || c == U'<' || c == U'>') return {TokenKind::op, i + 1};
  if (c == U'(' || c == U')' || c == U',' || c == U'*') return {TokenKind::punc, i + 1};
  if (c == U'"') {
    // As DuckDB and qv5 sql read a quoted name: `""` inside is one quote.
    const size_t end = qv5::detail::quoted_name_end(s, i);
    return {end > i ? TokenKind::ident : TokenKind::none, end};
  }
  if (c == U'`') {
    const size_t close = s.find(c, i + 1);
    if (close == std::u32string_view::npos || close == i + 1) return {TokenKind::none, i};
    return {TokenKind::ident, close + 1};
  }
  if (is_name_start(c)) {
    size_t j = i + 1;
    while (j < n && is_name_char(s[j])) ++j;
    return {TokenKind::ident, j};
  }
  return {TokenKind::none, i};
}

std::string sql_quoted(std::string_view text) { return py_repr_str(text); }

std::string shown(const Token& t) { return t.kind == TokenKind::none ? "None" : sql_quoted(t.text); }

// ASCII digits (and the sign, point and exponent) for the digits of any
// script, without the "_" between them.
std::string ascii_number(std::string_view text) {
  std::string out;
  for (char32_t cp : utf8_decode_strict(text))
    if (cp != U'_') out.push_back(cp < 0x80 ? static_cast<char>(cp) : static_cast<char>('0' + decimal_value_cp(cp)));
  return out;
}

// Whether a number token is a whole number: digits alone, no point and no
// exponent.
bool whole_token(const Token& tok) { return tok.text.find_first_of(".eE") == std::string::npos; }

int64_t integer_of(const Token& tok) {
  const std::string digits = ascii_number(tok.text);
  const bool neg = !digits.empty() && digits[0] == '-';
  // Accumulated as a negative number, whose range is the larger one.
  int64_t v = 0;
  for (size_t i = neg ? 1 : 0; i < digits.size(); ++i) {
    const int d = digits[i] - '0';
    if (v < (INT64_MIN + d) / 10) throw SqlError("integer out of range: " + sql_quoted(tok.text));
    v = v * 10 - d;
  }
  if (!neg && v == INT64_MIN) throw SqlError("integer out of range: " + sql_quoted(tok.text));
  return neg ? v : -v;
}

// -1, 0 or 1 for an integer against a double by exact value; nullopt for
// NaN.
std::optional<int> cmp_big_double(const BigInt& i, double d) {
  if (std::isnan(d)) return std::nullopt;
  if (std::isinf(d)) return d > 0 ? -1 : 1;
  const double t = std::floor(d);
  const BigInt ti = BigInt(mpz_class(t));
  if (!(i == ti)) return i < ti ? -1 : 1;
  return d > t ? -1 : 0;
}

// -1, 0 or 1 for a < b, a == b, a > b; nullopt when unordered (NaN). Integers
// and doubles compare by exact value, not through a conversion.
std::optional<int> compare_num(const Literal& a, const Literal& b) {
  if (const auto* xa = std::get_if<ExactDecimal>(&a)) {
    if (const auto* i = std::get_if<int64_t>(&b)) return -xa->compare(BigInt(*i));
    if (const auto* i = std::get_if<BigInt>(&b)) return -xa->compare(*i);
    if (const auto* d = std::get_if<double>(&b)) {
      const std::optional<int> r = xa->compare(*d);
      if (!r) return r;
      return -*r;
    }
    return -xa->compare(std::get<ExactDecimal>(b));
  }
  if (std::holds_alternative<ExactDecimal>(b)) {
    const std::optional<int> r = compare_num(b, a);
    if (!r) return r;
    return -*r;
  }
  if (std::holds_alternative<BigInt>(a) || std::holds_alternative<BigInt>(b)) {
    const auto big = [](const Literal& v) -> std::optional<BigInt> {
      if (const auto* i = std::get_if<int64_t>(&v)) return BigInt(*i);
      if (const auto* i = std::get_if<BigInt>(&v)) return *i;
      return std::nullopt;
    };
    const std::optional<BigInt> ia = big(a), ib = big(b);
    if (ia && ib) return *ia < *ib ? -1 : *ia == *ib ? 0 : 1;
    if (ia) return cmp_big_double(*ia, std::get<double>(b));
    const std::optional<int> r = cmp_big_double(*ib, std::get<double>(a));
    if (!r) return r;
    return -*r;
  }
  const auto cmp_int_double = [](int64_t i, double d) -> std::optional<int> {
    if (std::isnan(d)) return std::nullopt;
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    const double t = std::trunc(d);
    const auto ti = static_cast<int64_t>(t);
    if (i != ti) return i < ti ? -1 : 1;
    return d > t ? -1 : d < t ? 1 : 0;
  };
  if (const auto* ia = std::get_if<int64_t>(&a)) {
    if (const auto* ib = std::get_if<int64_t>(&b)) return *ia < *ib ? -1 : *ia > *ib ? 1 : 0;
    return cmp_int_double(*ia, std::get<double>(b));
  }
  const double da = std::get<double>(a);
  if (const auto* ib = std::get_if<int64_t>(&b)) {
    const auto r = cmp_int_double(*ib, da);
    if (!r) return r;
    return -*r;
  }
  const double db = std::get<double>(b);
  if (std::isnan(da) || std::isnan(db)) return std::nullopt;
  return da < db ? -1 : da > db ? 1 : 0;
}

bool same_value(const Literal& a, const Literal& b) {
  if (is_num(a) != is_num(b)) return false;
  if (!is_num(a)) return std::get<std::string>(a) == std::get<std::string>(b);
  const auto c = compare_num(a, b);
  return c && *c == 0;
}

PredValue pred_value(const Literal& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return BigInt(*i);
  if (const auto* i = std::get_if<BigInt>(&v)) return *i;
  if (const auto* x = std::get_if<ExactDecimal>(&v)) return *x;
  return std::get<double>(v);
}

}  // namespace

std::vector<Token> tokenize(std::string_view sql) {
  const std::u32string s = utf8_decode_strict(sql);
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    if (is_space_cp(s[i])) {
      ++i;
      continue;
    }
    const auto [kind, end] = match_token(s, i);
    if (kind == TokenKind::none)
      throw SqlError("unexpected character at " + std::to_string(i) + ": " +
                     sql_quoted(utf8_encode(std::u32string_view(s).substr(i, 1))));
    out.push_back({kind, utf8_encode(std::u32string_view(s).substr(i, end - i))});
    i = end;
  }
  return out;
}

std::string unquote_ident(std::string_view t) {
  if (!t.empty() && t[0] == '"') return qv5::detail::quoted_name(t);
  if (!t.empty() && t[0] == '`') return std::string(t.substr(1, t.size() - 2));
  return std::string(t);
}

Literal literal(const Token& tok) {
  if (tok.kind == TokenKind::str) {
    const std::string_view inner = std::string_view(tok.text).substr(1, tok.text.size() - 2);
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
      out.push_back(inner[i]);
      if (inner[i] == '\'') ++i;  // the second of a doubled quote
    }
    return out;
  }
  if (tok.kind == TokenKind::num) {
    if (whole_token(tok)) {
      // An integer beyond 64 bits is still exact: cells of 20-digit ids
      // compare with it digit for digit.
      const std::string digits = ascii_number(tok.text);
      if (const std::optional<BigInt> v = BigInt::from_decimal(digits)) {
        if (const std::optional<int64_t> small = v->to_int64()) return *small;
        return *v;
      }
      return integer_of(tok);
    }
    const std::string text = ascii_number(tok.text);
    // A decimal no double holds keeps its exact value, so that an integer
    // cell compares with it on the right side.
    if (std::optional<ExactDecimal> x = ExactDecimal::parse(text); x && !x->exact_double()) return *x;
    return std::strtod(text.c_str(), nullptr);
  }
  throw SqlError("expected a literal, got " + shown(tok));
}

bool is_num(const Literal& v) { return !std::holds_alternative<std::string>(v); }

Literal literal_of(const PredValue& v) {
  if (const auto* b = std::get_if<BigInt>(&v)) {
    if (const std::optional<int64_t> small = b->to_int64()) return *small;
    return *b;
  }
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* x = std::get_if<ExactDecimal>(&v)) return *x;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  throw TypeError("a condition's literal cannot be null");
}

Pushdown compile_pushdown(const std::vector<Condition>& conditions,
                          const std::function<int64_t(const std::string&)>& resolve) {
  Pushdown ranges;
  for (const Condition& c : conditions) {
    const int64_t idx = resolve(c.column);
    PushEntry e = ranges.contains(idx) ? ranges.at(idx) : PushEntry{};
    const bool raise = c.op == "=" || c.op == ">" || c.op == ">=";
    const bool lower = c.op == "=" || c.op == "<" || c.op == "<=";
    if (raise && (!e.lo || !is_num(*e.lo) || !is_num(c.value) || compare_num(c.value, *e.lo) == 1))
      e.lo = c.value;
    if (lower && (!e.hi || !is_num(*e.hi) || !is_num(c.value) || compare_num(c.value, *e.hi) == -1))
      e.hi = c.value;
    ranges.set(idx, e);
  }
  Pushdown where;
  for (const auto& [idx, e] : ranges) {
    if (e.lo && e.hi && same_value(*e.lo, *e.hi))
      where.set(idx, PushEntry{true, e.lo, std::nullopt});
    else
      where.set(idx, e);
  }
  return where;
}

PredicateMap predicate_map(const Pushdown& pushdown) {
  PredicateMap out;
  for (const auto& [idx, e] : pushdown) {
    if (e.eq)
      out.set(idx, Predicate::equals(pred_value(*e.lo)));
    else
      out.set(idx, Predicate::between(e.lo ? pred_value(*e.lo) : PredValue{},
                                      e.hi ? pred_value(*e.hi) : PredValue{}));
  }
  return out;
}

bool exact_ok(std::string_view cell, std::string_view op, const Literal& val, TimeKind time, bool doubles) {
  const std::string s = s3::csv_cell(cell);
  int c;
  if (const double* nan = std::get_if<double>(&val); time == TimeKind::none && nan && std::isnan(*nan)) {
    // Every number lies below NaN and none equals it; a cell that is no
    // number meets no number.
    if (!parse_py_float(s)) return false;
    return op == "<" || op == "<=";
  }
  if (time != TimeKind::none) {
    const std::optional<int64_t> t = qv5::detail::time_value(s, time);
    const std::optional<int> r = t ? compare_num(Literal(*t), val) : std::nullopt;
    if (!r) return false;
    c = *r;
  } else if (is_num(val)) {
    // An integer cell compares exactly with any number literal, past the 53
    // bits a double holds (12345678901234567 lies above 12345678901234566.5);
    // any other number as a double.
    std::optional<int> r;
    std::optional<BigInt> ia = doubles ? std::nullopt : parse_py_int(s);
    // A value a CSV reader reads as a whole number: "0x10", "-05".
    if (!doubles && !ia) ia = qv5::detail::whole_number(s);
    if (doubles) {
      const std::optional<double> a = parse_py_float(s);
      if (!a) return false;
      const double d = qv5::detail::literal_double(pred_value(val));
      r = compare_num(Literal(*a), Literal(d));
    } else if (ia) {
      r = compare_num(Literal(*ia), val);
    } else {
      const std::optional<double> a = parse_py_float(s);
      if (!a) return false;
      // A value read as a double meets the double nearest the literal.
      const auto* x = std::get_if<ExactDecimal>(&val);
      r = compare_num(Literal(*a), x ? Literal(x->nearest()) : val);
    }
    if (!r) return false;
    c = *r;
  } else {
    // Byte order of UTF-8 is code-point order.
    const int r = s.compare(std::get<std::string>(val));
    c = r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  if (op == "=") return c == 0;
  if (op == ">") return c > 0;
  if (op == ">=") return c >= 0;
  if (op == "<") return c < 0;
  if (op == "<=") return c <= 0;
  return false;
}

}  // namespace detail

using detail::Token;
using detail::TokenKind;

ParsedSql parse_sql(std::string_view sql) {
  std::u32string text = utf8_decode_strict(sql);
  std::u32string_view trimmed = strip_cp(text);
  while (!trimmed.empty() && trimmed.back() == U';') trimmed.remove_suffix(1);
  const std::vector<Token> toks = detail::tokenize(utf8_encode(trimmed));

  size_t pos = 0;
  static const Token absent{};
  auto peek = [&]() -> const Token& { return pos < toks.size() ? toks[pos] : absent; };
  auto take = [&]() -> const Token& {
    const Token& t = peek();
    ++pos;
    return t;
  };
  auto kw = [&](std::string_view word) {
    const Token& t = peek();
    if (t.kind != TokenKind::ident || t.text.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if (static_cast<char>(std::tolower(static_cast<unsigned char>(t.text[i]))) != word[i]) return false;
    return true;
  };
  auto is_punc = [&](std::string_view p) { return peek().kind == TokenKind::punc && peek().text == p; };
  // A literal: a quoted string, or a number after any signs ("+5", "- 5",
  // "- -5" read as DuckDB reads them).
  auto literal = [&]() -> Literal {
    bool negative = false, signed_ = false;
    for (; peek().kind == TokenKind::sign; signed_ = true) negative = negative != (take().text == "-");
    if (!signed_) return detail::literal(take());
    const Token& num = take();
    if (num.kind != TokenKind::num) throw SqlError("expected a number after the sign, got " + detail::shown(num));
    return detail::literal(Token{TokenKind::num, signed_number(negative, num.text)});
  };

  ParsedSql out;
  if (!kw("select")) throw SqlError("query must start with SELECT");
  take();
  if (is_punc("*")) {
    take();
  } else {
    out.select.emplace();
    while (true) {
      const Token& t = take();
      if (t.kind != TokenKind::ident) throw SqlError("expected a column name in the SELECT list");
      out.select->push_back(detail::unquote_ident(t.text));
      if (!is_punc(",")) break;
      take();
    }
  }
  if (!kw("from")) throw SqlError("expected FROM");
  take();
  const Token& obj = take();
  if (obj.kind != TokenKind::ident) throw SqlError("expected an object name after FROM");
  out.object = detail::unquote_ident(obj.text);

  if (kw("where")) {
    take();
    while (true) {
      const Token& name = take();
      if (name.kind != TokenKind::ident) throw SqlError("expected a column name in WHERE");
      const std::string col = detail::unquote_ident(name.text);
      const bool between = kw("between");
      const Token& op = take();
      if (between) {
        Literal lo = literal();
        if (!kw("and")) throw SqlError("BETWEEN requires AND");
        take();
        Literal hi = literal();
        out.conditions.push_back({col, ">=", std::move(lo)});
        out.conditions.push_back({col, "<=", std::move(hi)});
      } else if (op.kind == TokenKind::op) {
        if (op.text == "<>" || op.text == "!=") throw SqlError("the <> / != operator is not supported in v1");
        out.conditions.push_back({col, op.text, literal()});
      } else {
        throw SqlError("expected an operator after " + detail::sql_quoted(col));
      }
      if (!kw("and")) break;
      take();
    }
  }

  if (kw("limit")) {
    take();
    const Token& n = take();
    if (n.kind != TokenKind::num || !detail::whole_token(n)) throw SqlError("LIMIT requires an integer");
    out.limit = detail::integer_of(n);
    // Read as 0 it would answer no rows and call the answer whole.
    if (*out.limit < 0) throw SqlError("LIMIT must be 0 or more, not " + detail::sql_quoted(n.text));
  }
  if (pos < toks.size()) throw SqlError("unexpected trailing tokens near " + detail::sql_quoted(toks[pos].text));
  return out;
}

namespace detail {

// The reader compares integer columns exactly, so the number must also lie
// where doubles still hold every integer (the exact test compares as
// doubles).
bool pushable(const Condition& c, int coltype) {
  if (!is_num(c.value)) return false;
  if (coltype != T_INT && coltype != T_DEC) return false;
  if (std::holds_alternative<BigInt>(c.value)) return false;
  // Both tests compare an exact decimal by its exact value with integers and
  // by its nearest double with doubles, which rounds monotonically: the
  // reader's inclusive range keeps every row the exact test keeps.
  if (std::holds_alternative<ExactDecimal>(c.value)) return true;
  const double v = std::holds_alternative<int64_t>(c.value) ? static_cast<double>(std::get<int64_t>(c.value))
                                                             : std::get<double>(c.value);
  return std::isfinite(v) && std::fabs(v) < 9007199254740992.0;
}

}  // namespace detail

namespace {

bool pushable(const Condition& c, int64_t idx, const QV5Reader& reader) {
  const std::vector<int>& types = reader.meta().coltypes;
  if (idx < 0 || static_cast<uint64_t>(idx) >= types.size()) return false;
  return detail::pushable(c, types[static_cast<size_t>(idx)]);
}

}  // namespace

SqlOutcome execute_sql(const ParsedSql& stmt, const QV5Reader& reader, const std::vector<std::string>& names,
                       int64_t max_rows) {
  // A name resolves as on every road: its letters' case aside, and a name
  // held twice is its first column (DuckDB's read_csv calls the second a_1).
  const std::vector<Bytes> answering = qv5::detail::answering_names(names);
  const auto resolve = [&](const std::string& col) -> int64_t {
    if (const std::optional<int64_t> at = qv5::detail::answering_position(names, col)) return *at;
    try {
      return reader.resolve(ColumnRef(col));
    } catch (const UnknownColumn& e) {
      throw SqlError(e.plain());
    } catch (const KeyError& e) {
      throw SqlError(e.key());  // a name several fields share
    }
  };

  // Each condition's literal in its column's type, read as every road reads
  // a bound (column_bound): a quoted bound on a number column is that
  // number, compared numerically by the pushdown and the row test alike.
  // A refused request is its own sentence, as the store's select words it.
  const auto refused = [](const Error& e) {
    if (dynamic_cast<const RequestRefused*>(&e)) return SqlError(std::string("query error: ") + e.what());
    return SqlError(std::string("query error: ") + e.kind() + ": " + e.what());
  };
  // A column stored as text may hold dates or times, as a CSV reader types
  // them: there every literal is a bound in the column's unit
  // (time_bound), or refused.
  std::map<int64_t, TimeKind> times;
  const auto time_of = [&](int64_t idx) {
    const auto it = times.find(idx);
    if (it != times.end()) return it->second;
    return times[idx] = reader.time_kind(idx);
  };
  // A column the reader types DOUBLE compares a number literal by its
  // double; asked where that can differ from the exact value (a literal a
  // double does not hold as it is, or values a zone map does not keep
  // below 2^53), as the scan asks.
  std::map<int64_t, bool> doubles;
  const auto doubles_of = [&](int64_t idx, const Literal& value) {
    if (!detail::is_num(value) || idx < 0 || static_cast<uint64_t>(idx) >= reader.meta().coltypes.size()) return false;
    const auto c = static_cast<size_t>(idx);
    const int type = reader.meta().coltypes[c];
    if (type == T_INT) return !qv5::detail::zones_within(reader.meta(), reader.entries(), c, 0x1p63);
    if (type == T_DEC && qv5::detail::bound_double_safe(detail::pred_value(value)) &&
        qv5::detail::zones_within(reader.meta(), reader.entries(), c, 0x1p53))
      return false;
    const auto it = doubles.find(idx);
    if (it != doubles.end()) return it->second;
    return doubles[idx] = reader.column_doubles(idx);
  };
  std::vector<Condition> typed;
  std::vector<int64_t> typed_idx;
  std::vector<TimeKind> typed_time;
  for (const Condition& c : stmt.conditions) {
    const int64_t idx = resolve(c.column);
    Condition t = c;
    const std::vector<int>& types = reader.meta().coltypes;
    TimeKind time = TimeKind::none;
    if (idx >= 0 && static_cast<uint64_t>(idx) < types.size()) {
      try {
        time = time_of(idx);
        if (time != TimeKind::none) {
          t.value = detail::literal_of(qv5::detail::time_bound(detail::pred_value(c.value), time, idx));
        } else if (const auto* text = std::get_if<std::string>(&c.value)) {
          // A text that reads as a number, on a column stored as text that a
          // CSV reader types as numbers ("0x10" beside "5"), compares as that
          // number, as the scan's own test compares it.
          int type = types[static_cast<size_t>(idx)];
          if (type == T_TEXT && qv5::detail::number_value(*text)) {
            const qv5::detail::ColumnType ct = reader.column_type(idx);
            if (ct.of == qv5::detail::ColumnType::Of::integer) type = T_INT;
            if (ct.of == qv5::detail::ColumnType::Of::decimal) type = T_DEC;
          }
          t.value = detail::literal_of(qv5::detail::column_bound(*text, type, idx));
        }
        // A text cast to a DOUBLE column is its nearest double, where a
        // number literal is held as the engine holds it (literal_double).
        if (std::holds_alternative<std::string>(c.value) && detail::is_num(t.value) && doubles_of(idx, t.value)) {
          const PredValue v = detail::pred_value(t.value);
          if (const auto* b = std::get_if<BigInt>(&v)) t.value = b->to_double();
          if (const auto* x = std::get_if<ExactDecimal>(&v)) t.value = x->nearest();
        }
      } catch (const Error& e) {
        throw refused(e);
      }
    }
    typed.push_back(std::move(t));
    typed_idx.push_back(idx);
    typed_time.push_back(time);
  }
  struct Test {
    int64_t idx;
    const Condition* cond;
    TimeKind time;
    bool doubles;
  };
  std::vector<Test> cond_idx;
  std::vector<Condition> pushed, untimed;
  for (size_t i = 0; i < typed.size(); ++i) {
    cond_idx.push_back({typed_idx[i], &typed[i], typed_time[i],
                        typed_time[i] == TimeKind::none && doubles_of(typed_idx[i], typed[i].value)});
    if (pushable(typed[i], typed_idx[i], reader)) pushed.push_back(typed[i]);
    if (typed_time[i] == TimeKind::none) untimed.push_back(typed[i]);
  }
  const PredicateMap where = detail::predicate_map(detail::compile_pushdown(pushed, resolve));

  std::vector<int64_t> want;
  if (stmt.select) {
    for (const std::string& name : *stmt.select) want.push_back(resolve(name));
  } else {
    for (uint64_t i = 0; i < reader.meta().ncols; ++i) want.push_back(static_cast<int64_t>(i));
  }
  std::set<int64_t> need_set(want.begin(), want.end());
  for (const Test& t : cond_idx) need_set.insert(t.idx);
  const std::vector<int64_t> need(need_set.begin(), need_set.end());
  std::map<int64_t, size_t> proj_pos;
  for (size_t i = 0; i < need.size(); ++i) proj_pos[need[i]] = i;

  const int64_t cap = std::max<int64_t>(0, stmt.limit ? std::min(*stmt.limit, max_rows) : max_rows);
  // Without conditions every row the scan returns is an answer row, so the
  // scan builds no more of them than the answer holds.
  const std::optional<uint64_t> keep =
      cond_idx.empty() ? std::optional<uint64_t>(static_cast<uint64_t>(cap)) : std::nullopt;
  // A column the table does not have is the statement's fault; once the
  // columns are known good, a scan that fails says the object is damaged,
  // which is no fault of the statement and passes out as it is.
  try {
    qv5::detail::check_columns(where, need, reader.meta());
    // Every condition, pushed or not, meets the checks every road makes (a
    // text beside a number on a text column is refused); those on dates or
    // times were read in their column's unit above.
    qv5::detail::check_columns(detail::predicate_map(detail::compile_pushdown(untimed, resolve)), need,
                               reader.meta());
  } catch (const Error& e) {
    throw refused(e);
  }
  const QueryResult result = reader.scan(where, need, keep);

  Json rows = Json::array();
  bool more = false;  // a row past the cap also passes
  // The scan counted what the pushed conditions kept; a bound it could not
  // push (on text, dates, times) is tested here, so the rows that pass
  // every condition are counted here, all of them, as the answer's count.
  int64_t matched = 0;
  for (const Row& row : result.rows) {
    bool ok = true;
    for (const Test& t : cond_idx)
      if (!detail::exact_ok(row[proj_pos[t.idx]], t.cond->op, t.cond->value, t.time, t.doubles)) {
        ok = false;
        break;
      }
    if (!ok) continue;
    ++matched;
    if (static_cast<int64_t>(rows.size()) >= cap) {
      more = true;
      continue;
    }
    Json cells = Json::array();
    for (int64_t i : want) cells.push_back(qv5::detail::cell_text(s3::csv_cell(row[proj_pos[i]])));
    rows.push_back(std::move(cells));
  }

  Json columns = Json::array();
  const auto nnames = static_cast<int64_t>(names.size());
  for (int64_t i : want) {
    // A negative position counts back from the last name.
    const int64_t at = i < 0 ? nnames + i : i;
    if (i < nnames && at >= 0)
      columns.push_back(qv5::detail::cell_text(answering[static_cast<size_t>(at)]));
    else
      columns.push_back("c" + std::to_string(i));
  }

  SqlOutcome out;
  out.rows = static_cast<int64_t>(rows.size());
  const auto stat = [&](const char* name) -> int64_t {
    const Value* v = result.stats.find(name);
    return v && v->is<int64_t>() ? v->as<int64_t>() : 0;
  };
  // Without conditions the scan built no row past the cap; its count of
  // matches says whether there were more.
  if (cond_idx.empty()) more = stat("matched") > cap;
  out.bytes_read = stat("bytes_read");
  out.block_bytes = stat("total_block_bytes");
  out.answer = Json::object();
  out.answer["columns"] = std::move(columns);
  out.answer["rows"] = std::move(rows);
  out.answer["row_count"] = out.rows;
  out.answer["object"] = stmt.object;
  Stats stats = result.stats;
  if (!cond_idx.empty()) stats.set("matched", Value(matched));
  out.answer["stats"] = qv5::detail::stats_json(stats);
  // Rows the statement asked for but the service's cap left out: the answer
  // says so (a LIMIT the statement set itself is no loss).
  if (more && (!stmt.limit || *stmt.limit > max_rows)) out.answer["truncated"] = true;
  // Lines kept verbatim are never searched: the answer says so.
  if (auto note = qv5::detail::not_searched_note(result.stats)) out.answer["not_searched"] = *note;
  return out;
}

}  // namespace qv5::cloud
