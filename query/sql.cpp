#include "query/sql.hpp"

#include <unicode/urename.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include "core/bigint.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"

namespace qv5 {

namespace {

// The code point at `pos` of valid UTF-8 text, and its length.
char32_t cp_at(std::string_view s, size_t pos, size_t& len) {
  char32_t cp = 0;
  if (!utf8_next(s, pos, cp, len)) {  // only reachable on invalid text
    len = 1;
    return 0xFFFD;
  }
  return cp;
}

size_t skip_space(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    size_t len = 0;
    if (!is_space_cp(cp_at(s, pos, len))) break;
    pos += len;
  }
  return pos;
}

// End of a run of one or more digits starting at `pos`, single "_" between
// two of them allowed, as SQL writes 1_000_000; `pos` when none.
size_t digits_end(std::string_view s, size_t pos) {
  const size_t start = pos;
  while (pos < s.size()) {
    size_t len = 0;
    if (is_digit_cp(cp_at(s, pos, len))) {
      pos += len;
      continue;
    }
    size_t next = 0;
    if (s[pos] == '_' && pos > start && pos + 1 < s.size() && is_digit_cp(cp_at(s, pos + 1, next))) {
      ++pos;
      continue;
    }
    break;
  }
  return pos;
}

// End of a number literal starting at `p` (after an optional "-"): digits
// with an optional point and digits, either part possibly empty but not
// both (5. and .5), then an optional exponent (1e-4, 2.5E+3); `p` when none.
size_t number_end(std::string_view s, size_t p) {
  const size_t n = s.size();
  size_t q = p;
  if (q < n && s[q] == '-') ++q;
  size_t e = digits_end(s, q);
  const bool whole = e > q;
  if (e < n && s[e] == '.') {
    const size_t f = digits_end(s, e + 1);
    if (!whole && f == e + 1) return p;
    e = f;
  } else if (!whole) {
    return p;
  }
  if (e < n && (s[e] == 'e' || s[e] == 'E')) {
    size_t k = e + 1;
    if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
    const size_t x = digits_end(s, k);
    if (x > k) e = x;
  }
  return e;
}

// The length of the token that starts exactly at `p`, or 0 when none does.
// The alternatives are tried in a fixed order; the first that matches wins.
size_t token_at(std::string_view s, size_t p) {
  const size_t n = s.size();
  if (p >= n) return 0;
  const char c = s[p];
  if ((c == '>' || c == '<') && p + 1 < n && s[p + 1] == '=') return 2;
  if (c == '=' || c == '>' || c == '<' || c == ',' || c == '*') return 1;
  // A column named in double quotes, as DuckDB and the store's /sql read
  // one (a doubled quote inside is one quote); an empty one names nothing.
  if (c == '"') return detail::quoted_name_end(s, p) - p;
  if (c == '\'') {
    // A doubled quote inside stands for one quote, as in SQL.
    size_t from = p + 1;
    while (true) {
      size_t close = s.find(c, from);
      if (close == std::string_view::npos) return 0;  // unterminated: matches nothing else either
      if (close + 1 < n && s[close + 1] == c) {
        from = close + 2;
        continue;
      }
      return close + 1 - p;
    }
  }
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
    size_t q = p + 1;
    while (q < n) {
      size_t len = 0;
      char32_t cp = cp_at(s, q, len);
      if (cp != '.' && !is_word_cp(cp)) break;
      q += len;
    }
    return q - p;
  }
  if (const size_t e = number_end(s, p); e > p) return e - p;
  // A sign before a number ("+5", "- 5"), as SQL writes one; "--" opens a
  // comment there, which the subset does not take.
  if (c == '+' || (c == '-' && !(p + 1 < n && s[p + 1] == '-'))) return 1;
  return 0;
}

// The text from `pos` cut at `max_cps` code points.
std::string_view head_cps(std::string_view s, size_t pos, size_t max_cps) {
  size_t q = pos;
  for (size_t k = 0; k < max_cps && q < s.size(); ++k) {
    size_t len = 0;
    cp_at(s, q, len);
    q += len;
  }
  return s.substr(pos, q - pos);
}

// str.upper(): the full Unicode case mapping ("ß" becomes "SS").
std::string up(std::string_view t) {
  if (t.empty()) return std::string();
  bool ascii = true;
  for (char ch : t) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  // A text ICU cannot take in one call is far too long to be a keyword.
  if (ascii || t.size() > (size_t(1) << 28)) {
    std::string out(t);
    for (char& ch : out)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, t.data(), static_cast<int32_t>(t.size()), &err);
  err = U_ZERO_ERROR;
  std::u16string src(static_cast<size_t>(n16), u'\0');
  u_strFromUTF8(src.data(), n16, nullptr, t.data(), static_cast<int32_t>(t.size()), &err);
  if (U_FAILURE(err)) return std::string(t);
  // Upper-casing at most triples the length.
  std::u16string dst(src.size() * 3 + 1, u'\0');
  err = U_ZERO_ERROR;
  int32_t nu = u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), n16, "", &err);
  if (U_FAILURE(err)) return std::string(t);
  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &n8, dst.data(), nu, &err);
  std::string out(static_cast<size_t>(n8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, nullptr, dst.data(), nu, &err);
  if (U_FAILURE(err)) return std::string(t);
  return out;
}

double parse_bound_double(const std::string& text) {
  if (std::optional<double> d = parse_py_float(text)) return *d;
  throw ValueError("could not convert string to float: " + py_repr_str(text));
}

// A number literal as the reader compares it: an integer exactly, any other
// number as the double that holds it, or exactly where no double does
// (12345678901234566.5 lies between two integers no double tells apart).
PredValue number_bound(const std::string& text) {
  if (std::optional<BigInt> i = parse_py_int(text)) return std::move(*i);
  const double d = parse_bound_double(text);
  if (std::optional<PredValue> v = detail::number_value(text)) return std::move(*v);
  return d;
}

int64_t stat_int(const Stats& stats, const std::string& key) {
  const Value& v = stats.at(key);
  if (v.is<int64_t>()) return v.as<int64_t>();
  if (v.is<BigInt>()) return v.as<BigInt>().to_int64().value_or(0);
  return 0;
}

void write_out(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
}

}  // namespace

namespace {

// A token and the character (code point) index where it starts.
struct Token {
  std::string text;
  size_t byte = 0;
  size_t pos = 0;
};

size_t chars_before(std::string_view s, size_t byte) {
  size_t n = 0;
  for (size_t k = 0; k < byte && k < s.size(); ++k)
    n += (static_cast<unsigned char>(s[k]) & 0xC0) != 0x80;
  return n;
}

std::vector<Token> tokenize_at(std::string_view s) {
  if (!utf8_valid(s)) {
    // The statement's fault, never the file's: said as a statement's error,
    // naming the byte.
    std::string why = "invalid UTF-8";
    try {
      utf8_decode_strict(s);
    } catch (const UnicodeDecodeError& e) {
      why = e.what();
    }
    throw SqlError("the statement is not UTF-8 text (" + why + "); " + detail::SQL_GRAMMAR);
  }
  std::vector<Token> tokens;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t p = skip_space(s, pos);
    const size_t len = token_at(s, p);
    if (len == 0) {
      if (p < s.size())
        throw SqlError("parse error near " + py_repr_str(head_cps(s, pos, 24)) + " at position " +
                       std::to_string(chars_before(s, p)) + "; " + detail::SQL_GRAMMAR);
      break;
    }
    tokens.push_back({std::string(s.substr(p, len)), p, chars_before(s, p)});
    pos = p + len;
  }
  return tokens;
}

bool is_string_token(std::string_view t) { return !t.empty() && t[0] == '\''; }
bool is_quoted_name_token(std::string_view t) { return !t.empty() && t[0] == '"'; }
bool is_name_token(std::string_view t) {
  return !t.empty() &&
         ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z') || t[0] == '_' || is_quoted_name_token(t));
}
bool is_symbol_token(std::string_view t) {
  return !t.empty() && (t[0] == '=' || t[0] == '<' || t[0] == '>' || t[0] == ',' || t[0] == '*');
}
bool is_sign_token(std::string_view t) { return t == "+" || t == "-"; }
// What is left of the token kinds: a number literal.
bool is_number_token(std::string_view t) {
  return !t.empty() && !is_string_token(t) && !is_name_token(t) && !is_symbol_token(t) && !is_sign_token(t);
}
// A column is a name or a position (digits with an optional minus sign).
bool is_column_token(std::string_view t) {
  return is_name_token(t) || (is_number_token(t) && t.find_first_of("._eE") == std::string_view::npos);
}

}  // namespace

namespace detail {

const char* const SQL_GRAMMAR =
    "the subset is SELECT * | col[, col...] [WHERE cond [AND cond]...] with cond: col = v | "
    "col >= v | col <= v | col > v | col < v | col BETWEEN v AND v, where v is a number or a "
    "quoted string";

std::vector<std::string> tokenize(std::string_view s) {
  std::vector<std::string> out;
  for (Token& t : tokenize_at(s)) out.push_back(std::move(t.text));
  return out;
}

SqlLiteral litval(std::string_view t) {
  if (!t.empty() && (t[0] == '\'' || t[0] == '"')) {
    std::string text;
    const std::string_view inner = t.size() >= 2 ? t.substr(1, t.size() - 2) : std::string_view();
    for (size_t k = 0; k < inner.size(); ++k) {
      text.push_back(inner[k]);
      if (inner[k] == t[0] && k + 1 < inner.size() && inner[k + 1] == t[0]) ++k;
    }
    return {SqlLiteral::Kind::str, std::move(text)};
  }
  return {SqlLiteral::Kind::num, std::string(t)};
}

}  // namespace detail

CompiledSql compile_sql(std::string_view query) {
  const std::vector<Token> toks = tokenize_at(query);
  const size_t n = toks.size();
  const size_t end_pos = chars_before(query, query.size());
  auto pos_of = [&](size_t k) { return k < n ? toks[k].pos : end_pos; };
  auto shown = [&](size_t k) {
    return k < n ? py_repr_str(toks[k].text) : std::string("the end of the statement");
  };
  auto is_kw = [&](size_t k, const char* word) { return k < n && up(toks[k].text) == word; };
  // Nothing outside the subset is skipped: a statement is answered as
  // written or refused.
  auto refuse = [&](const std::string& what, size_t k) -> void {
    throw SqlError(what + " at position " + std::to_string(pos_of(k)) + "; " + detail::SQL_GRAMMAR);
  };
  CompiledSql out;
  // Digits written bare (an index) and the same digits in quotes (a name)
  // would be one text for two columns: such a statement is refused.
  std::set<std::string> bare_digits;
  const auto all_digits = [](const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto column_at = [&](size_t k) -> std::string {
    if (k >= n || !is_column_token(toks[k].text) || is_kw(k, "WHERE") || is_kw(k, "AND"))
      refuse("expected a column name or index, got " + shown(k), k);
    const bool quoted = is_quoted_name_token(toks[k].text);
    std::string name = quoted ? detail::quoted_name(toks[k].text) : toks[k].text;
    if (all_digits(name) && (quoted ? bare_digits.count(name) : out.named.count(name)))
      refuse(py_repr_str(name) + " is written both as an index and as a quoted name (the column headed " + name +
                 "); write each column one way",
             k);
    if (quoted) {
      // A quoted identifier is a name as DuckDB reads it, digits or not:
      // "1" is the column headed 1, never the second column.
      out.named.insert(name);
    } else if (all_digits(name)) {
      bare_digits.insert(name);
    }
    return name;
  };
  // A literal from `k`, which is left past it: a quoted string, or a number
  // after any signs ("+5", "- 5", "- -5" read as DuckDB reads them).
  auto literal_at = [&](size_t& k) {
    bool negative = false;
    const size_t first = k;
    for (; k < n && is_sign_token(toks[k].text); ++k) negative = negative != (toks[k].text == "-");
    if (k > first && (k >= n || !is_number_token(toks[k].text)))
      refuse("expected a number after the sign, got " + shown(k), k);
    // A name in double quotes is a column, which the subset does not
    // compare with another: refused, never read as the text it spells.
    if (k < n && is_quoted_name_token(toks[k].text))
      refuse("a column on the right (" + toks[k].text + ") is not part of the subset; a text is written in single "
             "quotes",
             k);
    if (k >= n || !(is_string_token(toks[k].text) || is_number_token(toks[k].text)))
      refuse("expected a number or a quoted string, got " + shown(k), k);
    // "10ms" or "1e5x": the tokens touch, so the number was written with
    // more than a number literal holds.
    if (is_number_token(toks[k].text) && k + 1 < n && is_name_token(toks[k + 1].text) &&
        toks[k + 1].byte == toks[k].byte + toks[k].text.size())
      refuse("a number is written as digits with an optional point and exponent, without a unit: " +
                 py_repr_str(toks[k].text + toks[k + 1].text),
             k);
    SqlLiteral lit = detail::litval(toks[k++].text);
    if (k - 1 > first) lit.text = signed_number(negative, lit.text);
    return lit;
  };

  if (n == 0 || up(toks[0].text) != "SELECT") refuse("query must start with SELECT", 0);
  size_t i = 1;
  if (i < n && toks[i].text == "*") {
    ++i;
  } else {
    out.select.emplace();
    while (true) {
      out.select->push_back(column_at(i++));
      if (i < n && toks[i].text == ",") {
        ++i;
        continue;
      }
      break;
    }
  }
  if (i < n && !is_kw(i, "WHERE")) {
    if (is_kw(i, "FROM"))
      refuse("FROM is not part of the subset (the container is named on the command line)", i);
    refuse("unexpected " + shown(i) + ", expected WHERE or the end of the statement", i);
  }
  if (i >= n) return out;
  ++i;
  while (true) {
    const size_t at = i;
    const std::string col = column_at(i++);
    if (i >= n) refuse("expected an operator after " + py_repr_str(col) + ", got the end of the statement", i);
    const std::string op = up(toks[i].text);
    ++i;
    // Two spellings of one name ("Id", "ID") are one column's conditions.
    std::string key = col;
    for (const auto& [named, had] : out.conditions)
      if (detail::same_column_name(named, col)) key = named;
    SqlCondition& rec = out.conditions[key];
    const bool had_lo = rec.lo.has_value(), had_hi = rec.hi.has_value(), had_eq = rec.eq.has_value();
    const bool sets_lo = op == "BETWEEN" || op == ">=" || op == ">";
    const bool sets_hi = op == "BETWEEN" || op == "<=" || op == "<";
    if (had_eq || (op == "=" && (had_lo || had_hi)) || (sets_lo && had_lo) || (sets_hi && had_hi))
      refuse("a second condition of this kind on " + py_repr_str(col) +
                 " (give a column one = or at most one lower and one upper bound)",
             at);
    if (op == "BETWEEN") {
      rec.lo = literal_at(i);
      if (!is_kw(i, "AND")) refuse("BETWEEN expects AND, got " + shown(i), i);
      ++i;
      rec.hi = literal_at(i);
    } else if (op == ">=" || op == ">") {
      rec.lo = literal_at(i);
      rec.lo_excl = op == ">";
    } else if (op == "<=" || op == "<") {
      if (op == "<" && i < n && toks[i].text == ">") refuse("the operator <> is not supported", i - 1);
      rec.hi = literal_at(i);
      rec.hi_excl = op == "<";
    } else if (op == "=") {
      rec.eq = literal_at(i);
    } else {
      refuse("unsupported operator " + py_repr_str(op), i - 1);
    }
    if (i >= n) break;
    if (is_kw(i, "AND")) {
      ++i;
      continue;
    }
    if (is_kw(i, "OR")) refuse("OR is not supported (conditions are joined by AND)", i);
    refuse("unexpected " + shown(i) + ", expected AND or the end of the statement", i);
  }
  return out;
}

namespace detail {

RefPredicates build_where(RangeReader& reader, const SqlConditions& conds, const std::set<std::string>& named) {
  RefPredicates where;
  // The reader keeps one predicate per column, so two names of one column
  // (its name and its index) would silently drop one of the conditions.
  std::vector<std::pair<int64_t, std::string>> seen;
  for (const auto& [col, rec] : conds) {
    const int64_t index = named.count(col) ? reader.resolve_name(col) : reader.resolve(ColumnRef(col));
    for (const auto& [other_index, other] : seen)
      if (other_index == index)
        throw SqlError(py_repr_str(other) + " and " + py_repr_str(col) +
                       " name the same column; give its conditions under one name");
    seen.emplace_back(index, col);
    // A quoted name goes to the reader as its position, which the reader
    // would otherwise read back from digits as a position of its own.
    const ColumnRef key = named.count(col) ? ColumnRef(index) : ColumnRef(col);
    if (rec.eq) {
      // A number compares numerically on any column, as a range from the
      // number to itself does; a quoted value follows the column's type.
      PredValue v = rec.eq->text;
      if (rec.eq->kind == SqlLiteral::Kind::num) v = number_bound(rec.eq->text);
      where.emplace_back(key, Predicate::equals(std::move(v)));
      continue;
    }
    // An absent end stays open (null), so no value is ever beyond it. Each
    // bound goes to the reader on its own, strictness and all: a number as
    // written (the reader settles a strict bound against the column's
    // values, where a fraction is still exact), a quoted bound as text,
    // which the reader reads in the column's type. A quoted bound beside a
    // number never turns the number into text.
    auto number = [](const SqlLiteral& l) {
      return l.kind == SqlLiteral::Kind::num && parse_py_float(l.text).has_value();
    };
    auto bound = [&](const SqlLiteral& l) -> PredValue {
      if (number(l)) return number_bound(l.text);
      return l.text;
    };
    Predicate p = Predicate::between(rec.lo ? bound(*rec.lo) : PredValue{}, rec.hi ? bound(*rec.hi) : PredValue{});
    p.lo_excl = rec.lo && rec.lo_excl.value_or(false);
    p.hi_excl = rec.hi && rec.hi_excl.value_or(false);
    where.emplace_back(key, std::move(p));
  }
  return where;
}

std::string io_ratio_text(int64_t file_size, int64_t file_bytes_read) {
  const double ratio = static_cast<double>(file_size) /
                       static_cast<double>(file_bytes_read > 1 ? file_bytes_read : 1);
  return format_fixed(ratio, 0);
}

std::string select_list_text(std::string_view sql) {
  auto space_len = [&](size_t p) -> size_t {  // length of a whitespace char at p, or 0
    if (p >= sql.size()) return 0;
    size_t len = 0;
    char32_t cp = 0;
    if (!utf8_next(sql, p, cp, len) || !is_space_cp(cp)) return 0;
    return len;
  };
  auto word_at = [&](size_t p, std::string_view w) {
    if (p + w.size() > sql.size()) return false;
    for (size_t k = 0; k < w.size(); ++k) {
      char ch = sql[p + k];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (ch != w[k]) return false;
    }
    return true;
  };
  size_t start = std::string_view::npos;
  for (size_t p = 0; p < sql.size(); ++p)
    if (word_at(p, "select") && space_len(p + 6) > 0) {
      start = p + 6;
      break;
    }
  if (start == std::string_view::npos) return "*";
  size_t end = sql.size();
  for (size_t p = start; p < sql.size();) {
    size_t len = space_len(p);
    if (len == 0) {
      ++p;
      continue;
    }
    size_t q = p;
    while (size_t l = space_len(q)) q += l;
    if (word_at(q, "where") || word_at(q, "order") || word_at(q, "limit")) {
      end = p;
      break;
    }
    p = q;
  }
  return std::string(strip_utf8(sql.substr(start, end - start)));
}

}  // namespace detail

SqlRun run_sql(const std::string& qv5_path, std::string_view query, std::optional<uint64_t> keep) {
  SqlRun run;
  run.reader = std::make_unique<RangeReader>(qv5_path);
  CompiledSql compiled = compile_sql(query);
  // Every name is looked up before anything is scanned, so a name the
  // container lacks is refused as such, with the columns it has.
  auto known = [&](const std::string& ref) -> ColumnRef {
    if (compiled.named.count(ref)) return run.reader->resolve_name(ref);
    run.reader->resolve(ColumnRef(ref));
    return ColumnRef(ref);
  };
  std::vector<ColumnRef> chosen;
  if (compiled.select)
    for (const std::string& ref : *compiled.select) chosen.push_back(known(ref));
  for (const auto& [ref, cond] : compiled.conditions) known(ref);
  RefPredicates where = detail::build_where(*run.reader, compiled.conditions, compiled.named);
  std::optional<std::vector<ColumnRef>> select;
  if (compiled.select) select.emplace(std::move(chosen));
  run.result = run.reader->scan(where, select, keep);
  return run;
}

namespace sql {

const char* const USAGE =
    "\n"
    "A small SQL-ish front-end over queryable QV-5 files. Compiles a constrained\n"
    "SELECT ... WHERE into predicate/projection pushdown on the range-GET reader, so a\n"
    "query fetches only the touched blocks (and, on an object store, only those byte ranges).\n"
    "\n"
    "Supported grammar (case-insensitive keywords, conditions joined by AND):\n"
    "\n"
    "    SELECT * | col[, col...]\n"
    "    [ WHERE <cond> [ AND <cond> ]* ]\n"
    "    <cond> := col BETWEEN v AND v\n"
    "            | col (>= | <= | > | <) v          (numeric)\n"
    "            | col = v                          (numeric or 'string')\n"
    "\n"
    "`col` is a field/column name or index; strict >/< are exact on every column type.\n"
    "A statement outside this grammar is refused, never partly answered. Run:\n"
    "\n"
    "    qv5 sql trades.qv5 \"SELECT aggId, price WHERE ts BETWEEN 1704067200000 AND "
    "1704067201000 AND price >= 42000\"\n"
    "\n";

int main(const std::vector<std::string>& argv) {
  if (argv.size() < 3) {
    write_out(stdout, USAGE);
    std::fflush(stdout);
    return 2;
  }
  QueryResult result;
  {
    SqlRun run = run_sql(argv[1], argv[2]);
    result = std::move(run.result);
  }  // the reader is closed here
  const std::vector<Row>& rows = result.rows;
  std::string out;
  for (size_t r = 0; r < rows.size() && r < 50; ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) {
      if (c) out += ',';
      out += rows[r][c];
    }
    out += '\n';
  }
  if (rows.size() > 50)
    out += "... (" + group_digits(static_cast<int64_t>(rows.size())) +
           " rows total; showing 50)\n";
  write_out(stdout, out);
  std::fflush(stdout);

  const Stats& st = result.stats;
  const int64_t file_size = stat_int(st, "file_size");
  const int64_t bytes_read = stat_int(st, "file_bytes_read");
  std::string line = "# matched " + group_digits(stat_int(st, "matched")) + " | groups " +
                     std::to_string(stat_int(st, "groups_scanned")) + "/" +
                     std::to_string(stat_int(st, "total_groups")) + " | read " +
                     group_digits(bytes_read) + "/" + group_digits(file_size) + " B (" +
                     detail::io_ratio_text(file_size, bytes_read) + "x less I/O)\n";
  if (auto note = detail::not_searched_note(st)) line += "# " + *note + "\n";
  write_out(stderr, line);
  std::fflush(stderr);
  return 0;
}

}  // namespace sql
}  // namespace qv5
