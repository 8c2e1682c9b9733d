/*
 * Checks in one pass, without building a tree, that a text is a JSON object written in the one
 * canonical way, and records its items in order; a separate decoder turns a string literal into
 * bytes. scan_object reads a value, then closes containers until a comma calls for another, with
 * an explicit stack in place of recursion. The string and scalar helpers return the end of a token
 * or npos. Keys of open objects pile up in keys_, innermost last, until their object closes.
 */
#include "core/canon_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/escape.hpp"
#include "core/numfmt.hpp"
#include "core/unicode.hpp"

namespace qv5 {

namespace {

constexpr size_t npos = BytesView::npos;

// A character below '0' wraps to a huge unsigned value, so one comparison tests both ends.
inline bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

// Bytes that end a run of plain string characters: the quote, the backslash
// and the control characters.
struct StopTable {
  bool stop[256] = {};
  constexpr StopTable() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopTable STOP{};

// The end of the canonical string literal whose opening quote is at `i`, or
// npos when the literal is not written the canonical way.
size_t canonical_string_end(BytesView s, size_t i) {
  const size_t n = s.size();
  ++i;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!STOP.stop[c]) {
      ++i;
      continue;
    }
    if (c == '"') return i + 1;
    if (c != '\\' || i + 1 >= n) return npos;  // a raw control character
    switch (s[i + 1]) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        i += 2;
        continue;
      case 'u': {
        // Only control characters without a short escape, as \u00xx in
        // lower case; every other character is written as itself.
        if (i + 5 >= n || s[i + 2] != '0' || s[i + 3] != '0') return npos;
        const auto h = static_cast<unsigned char>(s[i + 4]);
        const auto l = static_cast<unsigned char>(s[i + 5]);
        if ((h != '0' && h != '1') || !(is_digit(l) || (l >= 'a' && l <= 'f'))) return npos;
        // h is '0' or '1' here, so v stays within the control characters: "1f" gives 16 + 15 = 31.
        const int v = (h - '0') * 16 + hex_value(l);
        // These five have the short escapes \b, \t, \n, \f and \r.
        if (v == 0x08 || v == 0x09 || v == 0x0A || v == 0x0C || v == 0x0D) return npos;
        i += 6;
        continue;
      }
      default:
        return npos;
    }
  }
  return npos;
}

// substr stops at the end of the text, so a word cut short compares unequal. i must not lie past
// the end.
bool literal_at(BytesView s, size_t i, BytesView word) { return s.substr(i, word.size()) == word; }

// The end of the canonical scalar (number or word) at `i`, or npos.
size_t canonical_scalar_end(BytesView s, size_t i) {
  const size_t n = s.size();
  switch (s[i]) {
    case 't': return literal_at(s, i, "true") ? i + 4 : npos;
    case 'f': return literal_at(s, i, "false") ? i + 5 : npos;
    case 'n': return literal_at(s, i, "null") ? i + 4 : npos;
    case 'N': return literal_at(s, i, "NaN") ? i + 3 : npos;
    case 'I': return literal_at(s, i, "Infinity") ? i + 8 : npos;
    default: break;
  }
  const size_t start = i;
  if (s[i] == '-') {
    ++i;
    if (i < n && s[i] == 'I') return literal_at(s, i, "Infinity") ? i + 8 : npos;
  }
  if (i >= n || !is_digit(static_cast<unsigned char>(s[i]))) return npos;
  // A leading 0 stands alone: for "01" the end comes after the 0, and scan_object then fails on
  // the 1, which is no separator.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(static_cast<unsigned char>(s[i]))) ++i;
  }
  bool is_float = false;
  if (i < n && s[i] == '.') {
    if (i + 1 >= n || !is_digit(static_cast<unsigned char>(s[i + 1]))) return npos;
    i += 2;
    while (i < n && is_digit(static_cast<unsigned char>(s[i]))) ++i;
    is_float = true;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    if (j >= n || !is_digit(static_cast<unsigned char>(s[j]))) return npos;
    while (j < n && is_digit(static_cast<unsigned char>(s[j]))) ++j;
    i = j;
    is_float = true;
  }
  const BytesView text = s.substr(start, i - start);
  if (!is_float) return text == "-0" ? npos : i;  // an integer reads back as itself, but -0 as 0
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(d)) return npos;
  // "1.5" and "1.50" read as the same double, so at most one of them can match its printed form.
  return float_repr(d) == text ? i : npos;
}

}  // namespace

// Moves i to the value after the colon; on failure i stays where it was.
bool CanonicalJsonScanner::key_at(BytesView s, size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  const size_t end = canonical_string_end(s, i);
  if (end == npos || end >= s.size() || s[end] != ':') return false;
  items_.push_back({JsonItemKind::kKey, i, end - i});
  // Kept as the raw literal, a view into s. Each character has one canonical spelling, so keys are
  // equal exactly when their literals are, with no decoding.
  keys_.push_back(s.substr(i, end - i));
  i = end + 1;
  return true;
}

bool CanonicalJsonScanner::keys_distinct(size_t begin) {
  const size_t n = keys_.size() - begin;
  if (n < 2) return true;
  // Up to 8 keys cost at most 28 comparisons and no copy. More are sorted in sorted_, whose
  // storage is reused, so that equal ones become neighbours.
  if (n <= 8) {
    for (size_t a = begin; a < keys_.size(); ++a)
      for (size_t b = a + 1; b < keys_.size(); ++b)
        if (keys_[a] == keys_[b]) return false;
    return true;
  }
  sorted_.assign(keys_.begin() + static_cast<std::ptrdiff_t>(begin), keys_.end());
  std::sort(sorted_.begin(), sorted_.end());
  return std::adjacent_find(sorted_.begin(), sorted_.end()) == sorted_.end();
}

bool CanonicalJsonScanner::scan_object(BytesView s) {
  items_.clear();
  stack_.clear();
  keys_.clear();
  if (s.empty() || s[0] != '{') return false;
  const size_t n = s.size();
  size_t i = 0;
  for (;;) {
    // A value starts at i.
    if (i >= n) return false;
    const char c = s[i];
    if (c == '{' || c == '[') {
      // An empty container counts too, though it is never pushed: with max_depth_ 1, {"a":[]} is
      // refused.
      if (stack_.size() >= max_depth_) return false;
      const bool object = c == '{';
      // A container's size is its number of items, not its length in bytes; it stays 0 until the
      // container closes.
      items_.push_back({object ? JsonItemKind::kObject : JsonItemKind::kArray, i, 0});
      ++i;
      // An empty container is already a finished value, so it goes straight to the closing loop.
      if (i < n && s[i] == (object ? '}' : ']')) {
        ++i;
      } else {
        // The frame names its item by index, since items_ may move as it grows, and notes where
        // the object's keys begin in keys_.
        stack_.push_back({items_.size() - 1, 0, keys_.size(), object});
        if (object && !key_at(s, i)) return false;
        continue;
      }
    } else {
      const size_t end = c == '"' ? canonical_string_end(s, i) : canonical_scalar_end(s, i);
      if (end == npos) return false;
      items_.push_back({JsonItemKind::kLeaf, i, end - i});
      i = end;
    }
    // A value ended at i: close containers until one takes another item.
    for (;;) {
      // The outermost object has closed, and nothing may follow it, not even a newline.
      if (stack_.empty()) return i == n;
      Frame& f = stack_.back();
      ++f.count;
      if (i >= n) return false;
      const char d = s[i++];
      if (d == ',') {
        // An array goes straight on to its next value, so "[1,]" fails there: ']' starts no
        // scalar.
        if (f.object && !key_at(s, i)) return false;
        break;
      }
      if (d != (f.object ? '}' : ']')) return false;
      if (f.object) {
        // Nested objects have removed their keys by now, so everything from keys_begin on belongs
        // to this object.
        if (!keys_distinct(f.keys_begin)) return false;
        keys_.resize(f.keys_begin);
      }
      // Written before the pop, as f refers into stack_. The closed container is itself a value
      // that ended, so the next round counts it in its parent.
      items_[f.item].size = f.count;
      stack_.pop_back();
    }
  }
}

bool json_string_literal_decode(BytesView lit, Bytes& out, JsonTextMode mode,
                                std::vector<WideChar>* wide) {
  const size_t n = lit.size();
  if (n < 2 || lit[0] != '"') return false;
  const size_t base = out.size();
  size_t i = 1;
  auto read_hex4 = [&](size_t at, char32_t& v) {
    if (at + 4 > n) return false;
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = hex_value(static_cast<unsigned char>(lit[at + k]));
      if (h < 0) return false;
      v = v * 16 + static_cast<char32_t>(h);
    }
    return true;
  };
  while (i < n) {
    size_t run = i;
    while (run < n && !STOP.stop[static_cast<unsigned char>(lit[run])]) ++run;
    out.append(lit.data() + i, run - i);
    i = run;
    if (i >= n) return false;
    const char c = lit[i];
    // The closing quote must be the literal's last byte.
    if (c == '"') return i + 1 == n;
    if (c != '\\' || i + 1 >= n) return false;
    const char e = lit[i + 1];
    i += 2;
    char32_t cp = 0;
    switch (e) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case '/': out.push_back('/'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u':
        if (!read_hex4(i, cp)) return false;
        i += 4;
        break;
      default:
        return false;
    }
    // A high surrogate directly followed by an escaped low one is one
    // character; any other surrogate stands alone.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && lit[i] == '\\' && lit[i + 1] == 'u') {
      char32_t lo = 0;
      if (read_hex4(i + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 6;
      }
    }
    // A surrogate still here has no partner. This mode replaces it with U+FFFD; the other UTF-8
    // mode passes it to utf8_append unchanged.
    if (mode == JsonTextMode::kUtf8Valid && cp >= 0xD800 && cp <= 0xDFFF) {
      utf8_append(out, 0xFFFD);
    } else if (mode != JsonTextMode::kLatin1) {
      utf8_append(out, cp);
    } else if (cp <= 0xFF) {
      out.push_back(static_cast<char>(cp));
    } else {
      // The position counts from where this literal's output began, as out may hold earlier text,
      // and is that of the '?' pushed next.
      if (wide) wide->push_back({out.size() - base, cp});
      out.push_back('?');
    }
  }
  return false;
}

}  // namespace qv5
