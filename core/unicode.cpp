/*
 * Reads, checks, repairs and writes UTF-8, classifies characters, and builds the strip,
 * whitespace-collapse and line-split helpers on top of that. UTF-8 reading goes through one step,
 * probe, which reports either a code point or how many bytes of a bad sequence to skip; its
 * callers differ in whether they stop, throw or put U+FFFD in its place. The space, line-break and
 * digit tests hand code points up to 0xFF to their latin-1 twins, so both alphabets agree there.
 * No state is kept between calls. The strip and line-split functions return views into the
 * caller's text, which must outlive them.
 */
#include "core/unicode.hpp"

#include <algorithm>
#include <cstdio>

#include "core/errors.hpp"

namespace qv5 {

namespace {

// Length of the maximal prefix of a valid sequence starting at pos (at least
// 1), and whether it is complete. Follows the "maximal subpart" rule: a lead
// byte plus the continuation bytes that could still belong to it.
struct Probe {
  bool ok;
  // On failure this is the count of bytes to skip, still at least 1, so a loop that adds it to its
  // position moves forward.
  size_t len;
  char32_t cp;
  // Null when ok is true. throw_decode_error compares this text to choose its message form, so the
  // wording in probe and there must match.
  const char* reason;
};

// Needs pos below s.size(), since the first byte is read before any length check. E2 82 AC gives
// need 2 and cp 2, then (2 << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC with len 3.
Probe probe(std::string_view s, size_t pos) {
  unsigned char c = byte_at(s, pos);
  if (c < 0x80) return {true, 1, c, nullptr};
  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 end up as invalid start bytes, because a two-byte sequence from them could only
  // spell a value below 0x80.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    // Narrowing the second byte rejects bad values before they are assembled: E0 80 would be an
    // overlong form of a value below 0x800, and ED A0 would begin a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    // F0 needs a second byte of at least 90 to reach 0x10000, and F4 with one above 8F would pass
    // 0x10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {false, 1, 0, "invalid start byte"};
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {false, i, 0, "unexpected end of data"};
    unsigned char d = byte_at(s, pos + i);
    unsigned char l = (i == 1) ? lo : 0x80, h = (i == 1) ? hi : 0xBF;
    // The offending byte is not counted in len, so it is probed afresh as a possible start: E2 82
    // 41 fails at i = 2 with len 2, and 41 is then read as A.
    if (d < l || d > h) return {false, i, 0, "invalid continuation byte"};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {true, need + 1, cp, nullptr};
}

// Linear scan with both bounds inclusive, so the table needs no particular order, unlike the one
// in is_word_cp.
bool in_ranges(char32_t cp, const char32_t (*ranges)[2], size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (cp >= ranges[i][0] && cp <= ranges[i][1]) return true;
  return false;
}

}  // namespace

// cp and len are written only on success, so a caller must not read them after false unless it set
// them itself.
bool utf8_next(std::string_view s, size_t pos, char32_t& cp, size_t& len) {
  if (pos >= s.size()) return false;
  Probe p = probe(s, pos);
  if (!p.ok) return false;
  cp = p.cp;
  len = p.len;
  return true;
}

namespace {

// Where the first sequence of `s` that is no UTF-8 starts (s.size() when
// there is none), with its probe in `fault`; ASCII runs are stepped bytewise.
size_t first_fault(std::string_view s, Probe& fault) {
  size_t i = 0;
  while (i < s.size()) {
    if (byte_at(s, i) < 0x80) {
      ++i;
      continue;
    }
    // Good sequences overwrite fault too, so it describes an error only when the returned index is
    // below s.size().
    fault = probe(s, i);
    if (!fault.ok) return i;
    i += fault.len;
  }
  return s.size();
}

}  // namespace

bool utf8_valid(std::string_view s) {
  Probe fault{};
  return first_fault(s, fault) == s.size();
}

namespace {

// The strict decode's error for the sequence at `i` of `s`, its positions
// counted from `offset`.
[[noreturn]] void throw_decode_error(std::string_view s, size_t i, const Probe& p, size_t offset) {
  char buf[160];
  char said[160];
  // A cut-off sequence of several bytes is reported as a range: offset 10, i 5 and len 2 give
  // 15-16. A lone lead byte at the end has len 1 and takes the single-byte form.
  if (std::string_view(p.reason) == "unexpected end of data" && p.len > 1) {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: unexpected end of data",
                  offset + i, offset + i + p.len - 1);
    std::snprintf(said, sizeof said, "the input is not valid UTF-8 text (it ends inside a character at position %zu)",
                  offset + i);
  } else {
    // The byte named is the one the sequence starts with, even when a later byte broke it.
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", byte_at(s, i),
                  offset + i, p.reason);
    std::snprintf(said, sizeof said, "the input is not valid UTF-8 text (byte 0x%02x at position %zu: %s)",
                  byte_at(s, i), offset + i, p.reason);
  }
  throw TextDecodeError(buf, said);
}

}  // namespace

std::u32string utf8_decode_strict(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so this is an upper bound and the loop never
  // reallocates.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Probe p = probe(s, i);
    if (!p.ok) throw_decode_error(s, i, p, 0);
    out.push_back(p.cp);
    i += p.len;
  }
  return out;
}

void utf8_check(std::string_view s, size_t offset) {
  Probe fault{};
  const size_t at = first_fault(s, fault);
  if (at < s.size()) throw_decode_error(s, at, fault, offset);
}

std::u32string utf8_decode_replace(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Probe p = probe(s, i);
    // One replacement covers the whole skipped prefix: E2 82 at the end gives one U+FFFD, while E0
    // 80 gives two, as 80 cannot follow E0.
    out.push_back(p.ok ? p.cp : U'\uFFFD');
    i += p.len;
  }
  return out;
}

std::string utf8_sanitize(std::string_view s) {
  // Valid sequences are copied as they are, so the text never passes through
  // code points (four bytes each).
  std::string out;
  // Only a first estimate: a single bad byte becomes three bytes, so the result can outgrow the
  // input.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const Probe p = probe(s, i);
    if (p.ok)
      out.append(s, i, p.len);
    else
      out.append("\xEF\xBF\xBD");
    i += p.len;
  }
  return out;
}

// The lead byte carries the length in its high bits, and the rest follows six bits at a time:
// 0x20AC gives E0 | 2, 80 | 02 and 80 | 2C, that is E2 82 AC.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) utf8_append(out, cp);
  return out;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The cast comes before the widening: where char is signed, byte E9 would otherwise become
  // 0xFFFFFFE9 instead of 0xE9, which is written as C3 A9.
  for (char c : s) utf8_append(out, static_cast<unsigned char>(c));
  return out;
}

bool is_space_latin1(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}

bool is_space_cp(char32_t cp) {
  // The range test keeps the cast exact; without it 0x120 would be cut to 0x20 and taken for a
  // blank.
  if (cp <= 0xFF) return is_space_latin1(static_cast<unsigned char>(cp));
  return cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Narrower than is_space_latin1: tab, 1F, the blank and A0 are whitespace but end no line.
bool is_linebreak_latin1(unsigned char c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
         c == 0x1E || c == 0x85;
}

bool is_linebreak_cp(char32_t cp) {
  if (cp <= 0xFF) return is_linebreak_latin1(static_cast<unsigned char>(cp));
  return cp == 0x2028 || cp == 0x2029;
}

// B2, B3 and B9 are the superscripts two, three and one, for which decimal_value_cp returns -1.
bool is_digit_latin1(unsigned char c) {
  return (c >= '0' && c <= '9') || c == 0xB2 || c == 0xB3 || c == 0xB9;
}

int decimal_value_cp(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  // 0x660 is the lowest zero in the table, so anything below it leaves before the scan.
  if (cp < 0x660) return -1;
  // Blocks of ten decimal digits, by their zero; the mathematical digits are
  // five such blocks in a row.
  static const char32_t zeros[] = {
      0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
      0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,
      0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,
      0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,
      0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0,
      0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
      0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};
  for (char32_t z : zeros)
    if (cp >= z && cp < z + 10) return static_cast<int>(cp - z);
  // Fifty characters, five runs of 0 to 9: 0x1D7D9 lies 11 past the first zero, so its value is 1.
  if (cp >= 0x1D7CE && cp <= 0x1D7FF) return static_cast<int>((cp - 0x1D7CE) % 10);
  return -1;
}

bool is_digit_cp(char32_t cp) {
  if (cp <= 0xFF) return is_digit_latin1(static_cast<unsigned char>(cp));
  if (decimal_value_cp(cp) >= 0) return true;
  // Other characters with a digit value: superscripts, subscripts, circled and
  // parenthesised digits.
  static const char32_t ranges[][2] = {
      {0x1369, 0x1371}, {0x19DA, 0x19DA}, {0x2070, 0x2070}, {0x2074, 0x2079},
      {0x2080, 0x2089}, {0x2460, 0x2468}, {0x2474, 0x247C}, {0x2488, 0x2490},
      {0x24EA, 0x24EA}, {0x24F5, 0x24FD}, {0x24FF, 0x24FF}, {0x2776, 0x277E},
      {0x2780, 0x2788}, {0x278A, 0x2792}, {0x10A40, 0x10A43}, {0x1F100, 0x1F10A}};
  return in_ranges(cp, ranges, sizeof ranges / sizeof ranges[0]);
}

bool is_word_cp(char32_t cp) {
  if (cp < 0x80)
    return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') ||
           cp == '_';
  static const char32_t word[][2] = {
#include "core/word_chars.inc"
  };
  // Binary search for the last range that starts at or before cp.
  size_t lo = 0, hi = sizeof word / sizeof word[0];
  // Ranges before lo start at or below cp, and those from hi on start above it. This holds only
  // while the table is sorted by start, and the single check after the loop also needs ranges that
  // do not overlap.
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (word[mid][0] <= cp) lo = mid + 1;
    else hi = mid;
  }
  // lo is now the number of ranges starting at or before cp. Zero means cp precedes the whole
  // table, and the test keeps lo - 1 from wrapping.
  return lo > 0 && cp <= word[lo - 1][1];
}

bool is_printable_cp(char32_t cp) {
  // Settles the controls, A0 and the soft hyphen AD. The plain blank counts as printable, though
  // A0 and the wider blanks in the table do not.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if (cp < 0x7F) return true;
  static const char32_t nonprint[][2] = {
      {0x034F, 0x034F}, {0x0378, 0x0379}, {0x0600, 0x0605}, {0x061C, 0x061C},
      {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E},
      {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F}, {0x3000, 0x3000},
      {0xD800, 0xF8FF}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF}};
  return !in_ranges(cp, nonprint, sizeof nonprint / sizeof nonprint[0]);
}

std::string_view lstrip_latin1(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_space_latin1(byte_at(s, i))) ++i;
  return s.substr(i);
}

// For one-byte text only: in UTF-8 the letter à is C3 A0, and its last byte would be stripped here
// as a no-break space.
std::string_view rstrip_latin1(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && is_space_latin1(byte_at(s, n - 1))) --n;
  return s.substr(0, n);
}

std::string_view strip_latin1(std::string_view s) { return rstrip_latin1(lstrip_latin1(s)); }

std::string_view lstrip_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = byte_at(s, i);
    if (c < 0x80) {  // the common ASCII case without a decode
      if (!is_space_latin1(c)) break;
      ++i;
      continue;
    }
    char32_t cp;
    size_t len;
    // An invalid sequence ends the strip. The order of the tests matters, since cp is set only
    // when utf8_next succeeds.
    if (!utf8_next(s, i, cp, len) || !is_space_cp(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view rstrip_utf8(std::string_view s) {
  // From the end: step back over whole sequences.
  size_t n = s.size();
  while (n > 0) {
    // Backs up over at most three continuation bytes to where a sequence could start, four bytes
    // being the longest.
    size_t start = n - 1;
    while (start > 0 && (byte_at(s, start) & 0xC0) == 0x80 && n - start < 4) --start;
    char32_t cp;
    size_t len;
    // The sequence must end exactly at n. For a blank followed by a stray 80, start lands on the
    // blank with len 1, which falls short of n, so nothing is stripped.
    if (!utf8_next(s, start, cp, len) || start + len != n || !is_space_cp(cp)) break;
    n = start;
  }
  return s.substr(0, n);
}

std::string_view strip_utf8(std::string_view s) { return rstrip_utf8(lstrip_utf8(s)); }

namespace {
// The words of `s` and the single blanks between them, in order, each
// handed to `put`: the text " ".join(s.split()) writes, in pieces.
template <class Put>
void collapse_space_pieces(std::string_view s, Put&& put) {
  constexpr size_t none = std::string_view::npos;
  bool gap = false;   // whitespace seen since the last word
  bool any = false;   // a word was handed out
  size_t word = none;  // where the word being read starts
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len;
    if (!utf8_next(s, i, cp, len)) {
      // This value only feeds the whitespace test; the piece handed out still holds the original
      // byte.
      cp = 0xFFFD;  // an invalid byte is never whitespace
      len = 1;
    }
    if (is_space_cp(cp)) {
      if (word != none) put(s.substr(word, i - word));
      word = none;
      gap = true;
    } else if (word == none) {
      // A blank is written only once a later word turns up, so leading and trailing runs vanish: "
      // a  b " gives the pieces "a", " " and "b".
      if (gap && any) put(std::string_view(" "));
      gap = false;
      any = true;
      word = i;
    }
    i += len;
  }
  // A word that reaches the end of the text has no whitespace after it to hand it out in the loop.
  if (word != none) put(s.substr(word));
}
}  // namespace

std::string collapse_space_utf8(std::string_view s) {
  std::string out;
  // Collapsing never lengthens the text, so one allocation is enough.
  out.reserve(s.size());
  collapse_space_pieces(s, [&](std::string_view piece) { out.append(piece); });
  return out;
}

void collapse_space_utf8(std::string_view s, const std::function<void(std::string_view)>& put) {
  collapse_space_pieces(s, put);
}

std::u32string_view lstrip_cp(std::u32string_view s) {
  size_t i = 0;
  while (i < s.size() && is_space_cp(s[i])) ++i;
  return s.substr(i);
}

std::u32string_view strip_cp(std::u32string_view s) {
  s = lstrip_cp(s);
  size_t n = s.size();
  while (n > 0 && is_space_cp(s[n - 1])) --n;
  return s.substr(0, n);
}

namespace {
template <class View, class IsBreak>
std::vector<View> splitlines_impl(View s, IsBreak is_break) {
  std::vector<View> out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    auto c = s[i];
    if (is_break(c)) {
      out.push_back(s.substr(start, i - start));
      // CR LF is one boundary: in "a\r\nb" this moves i from 1 to 2, and the next line sets start
      // to 3.
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // The rest counts as a line only when it is not empty, so "a\n" gives one line, "\n" one empty
  // line and "" none.
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}
}  // namespace

std::vector<std::string_view> splitlines_latin1(std::string_view s) {
  return splitlines_impl(s, [](char c) { return is_linebreak_latin1(static_cast<unsigned char>(c)); });
}

std::vector<std::u32string_view> splitlines_cp(std::u32string_view s) {
  return splitlines_impl(s, [](char32_t c) { return is_linebreak_cp(c); });
}

}  // namespace qv5
