#include "core/glob.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"

namespace qv5 {

namespace {

// Code points, with each byte of an invalid sequence as U+DC80 + byte, the
// way file names that are not UTF-8 are read elsewhere.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp;
    size_t len;
    if (utf8_next(s, pos, cp, len)) {
      out.push_back(cp);
      pos += len;
    } else {
      out.push_back(0xDC00 + static_cast<unsigned char>(s[pos++]));
    }
  }
  return out;
}

struct Token {
  enum Kind { kChar, kAny, kStar, kSet } kind = kChar;
  char32_t ch = 0;
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // empty + !negate: matches nothing

  static Token of(Kind kind, char32_t ch = 0) {
    Token t;
    t.kind = kind;
    t.ch = ch;
    return t;
  }
};

// The set whose text (between "[" and "]") is p[from, to). A "-" between two
// characters makes a range; ranges running backwards are dropped, and the
// characters around them join (so "[z-a]" matches nothing, "[!z-a]" anything).
Token parse_set(const std::u32string& p, size_t from, size_t to) {
  Token t = Token::of(Token::kSet);
  size_t i = from;
  if (i < to && p[i] == U'!') {
    t.negate = true;
    ++i;
  }
  // Chunks between the hyphens that make ranges: the last character of one
  // chunk and the first of the next are a range's ends.
  std::vector<std::u32string> chunks;
  size_t k = i + 1;  // a "-" right after the start is literal
  size_t begin = i;
  for (;;) {
    size_t dash = k;
    while (dash < to && p[dash] != U'-') ++dash;
    if (dash >= to) break;
    chunks.push_back(p.substr(begin, dash - begin));
    begin = dash + 1;
    k = dash + 3;
  }
  std::u32string last = p.substr(begin, to - begin);
  if (!last.empty())
    chunks.push_back(last);
  else if (!chunks.empty())
    chunks.back() += U'-';
  else
    chunks.push_back(U"");
  for (size_t c = chunks.size() - 1; c > 0; --c) {
    if (!chunks[c - 1].empty() && !chunks[c].empty() && chunks[c - 1].back() > chunks[c].front()) {
      chunks[c - 1] = chunks[c - 1].substr(0, chunks[c - 1].size() - 1) + chunks[c].substr(1);
      chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
    }
  }
  for (size_t c = 0; c < chunks.size(); ++c) {
    const std::u32string& s = chunks[c];
    for (size_t j = 0; j < s.size(); ++j) {
      const bool range_end = c > 0 && j == 0;               // closes the range opened before
      const bool range_start = c + 1 < chunks.size() && j + 1 == s.size();  // opens one
      if (range_end) continue;
      if (range_start && !chunks[c + 1].empty())
        t.ranges.emplace_back(s[j], chunks[c + 1].front());
      else
        t.ranges.emplace_back(s[j], s[j]);
    }
  }
  return t;
}

// `unclosed`, when given, is set when an opening bracket has no closing one.
std::vector<Token> compile(const std::u32string& p, bool* unclosed = nullptr) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < p.size()) {
    const char32_t c = p[i++];
    if (c == U'*') {
      if (out.empty() || out.back().kind != Token::kStar) out.push_back(Token::of(Token::kStar));
    } else if (c == U'?') {
      out.push_back(Token::of(Token::kAny));
    } else if (c == U'[') {
      size_t j = i;
      if (j < p.size() && p[j] == U'!') ++j;
      if (j < p.size() && p[j] == U']') ++j;
      while (j < p.size() && p[j] != U']') ++j;
      if (j >= p.size()) {
        if (unclosed) *unclosed = true;
        out.push_back(Token::of(Token::kChar, U'['));
      } else {
        out.push_back(parse_set(p, i, j));
        i = j + 1;
      }
    } else {
      out.push_back(Token::of(Token::kChar, c));
    }
  }
  return out;
}

bool matches_one(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::kChar:
      return t.ch == c;
    case Token::kAny:
      return true;
    case Token::kSet: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges)
        if (lo <= c && c <= hi) in = true;
      return in != t.negate;
    }
    case Token::kStar:
      break;
  }
  return false;
}

}  // namespace

bool glob_match(std::string_view name, std::string_view pattern) {
  const std::u32string s = decode(name);
  const std::vector<Token> tokens = compile(decode(pattern));
  // Every token but "*" takes exactly one character, so remembering the last
  // star and backtracking to it alone is enough (linear in practice).
  size_t ti = 0, si = 0;
  size_t star = std::u32string::npos, star_s = 0;
  while (si < s.size()) {
    if (ti < tokens.size() && tokens[ti].kind == Token::kStar) {
      star = ti++;
      star_s = si;
    } else if (ti < tokens.size() && matches_one(tokens[ti], s[si])) {
      ++ti;
      ++si;
    } else if (star != std::u32string::npos) {
      ti = star + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (ti < tokens.size() && tokens[ti].kind == Token::kStar) ++ti;
  return ti == tokens.size();
}

std::optional<std::string> pattern_problem(std::string_view pattern) {
  if (strip_utf8(pattern).empty()) return std::string("it is empty, and an empty pattern matches no name");
  if (pattern.find('/') != std::string_view::npos)
    return std::string("it holds a \"/\", and a pattern matches a file's name, never its path");
  bool unclosed = false;
  const std::vector<Token> tokens = compile(decode(pattern), &unclosed);
  if (unclosed) return std::string("its \"[\" is never closed by a \"]\"");
  for (const Token& t : tokens)
    if (t.kind == Token::kSet && !t.negate && t.ranges.empty())
      return std::string("a set in it holds no character, so it matches no name");
  return std::nullopt;
}

std::vector<std::string> include_patterns(std::string_view text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    const size_t comma = text.find(',', from);
    const std::string_view raw = text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    const std::string_view piece = strip_utf8(raw);
    if (const std::optional<std::string> why = pattern_problem(piece)) {
      // An empty item says which one, as the user wrote the list.
      const std::string item = piece.empty() ? "item " + std::to_string(out.size() + 1) : py_repr_str(piece);
      throw ValueError("the pattern " + item + " of " + py_repr_str(text) + " is refused: " + *why);
    }
    out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return out;
}

}  // namespace qv5
