// The line model shared by the encoder and the decoder.
#include <array>

#include "codecs/log_template_codec/log_template_codec.hpp"
#include "codecs/log_template_codec/log_internal.hpp"
#include "core/unicode.hpp"

namespace qv5 {

namespace {

// Both character tests are answered once for all 256 byte values, so the scans below cost one
// array lookup per byte.
struct ByteClasses {
  std::array<bool, 256> space{};
  std::array<bool, 256> digit{};
  ByteClasses() {
    for (int c = 0; c < 256; ++c) {
      space[c] = is_space_latin1(static_cast<unsigned char>(c));
      digit[c] = is_digit_latin1(static_cast<unsigned char>(c));
    }
  }
};
const ByteClasses& classes() {
  // Built on the first call. The encoder's worker threads can arrive here together, and C++
  // guarantees that a function's static is initialised once while the others wait.
  static const ByteClasses table;
  return table;
}

}  // namespace

std::vector<BytesView> PieceSplitter::split(BytesView line) const {
  const auto& space = classes().space;
  std::vector<BytesView> pieces;
  size_t start = 0, i = 0;
  const size_t n = line.size();
  while (i < n) {
    if (!space[byte_at(line, i)]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && space[byte_at(line, j)]) ++j;
    pieces.push_back(line.substr(start, i - start));
    pieces.push_back(line.substr(i, j - i));
    start = i = j;
  }
  // The tail is pushed even when empty, so the count of pieces is odd and tokens sit at the even
  // places: "a b" gives "a", " ", "b", "a " gives "a", " ", "", and an empty line gives one empty
  // piece.
  pieces.push_back(line.substr(start));
  return pieces;
}

namespace detail {

// The scan alternates between whitespace runs and tokens. "id 42 ok" leaves the template "id ",
// MARK, " ok" and the variable "42". The variables are views, so the bytes behind `line` must
// outlive them.
void templatize_into(BytesView line, Bytes& tmpl, std::vector<BytesView>& vars) {
  const auto& [space, digit] = classes();
  tmpl.clear();
  vars.clear();
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    if (space[byte_at(line, i)]) {
      while (j < n && space[byte_at(line, j)]) ++j;
      tmpl.append(line, i, j - i);
    } else {
      bool has_digit = false;
      for (; j < n && !space[byte_at(line, j)]; ++j) has_digit = has_digit || digit[byte_at(line, j)];
      if (has_digit) {
        tmpl.push_back(MARK);
        vars.push_back(line.substr(i, j - i));
      } else {
        tmpl.append(line, i, j - i);
      }
    }
    i = j;
  }
}

void append_fill(Bytes& out, BytesView tmpl, const BytesView* vars, size_t nvars) {
  size_t start = 0;
  for (size_t v = 0;; ++v) {
    const size_t mark = tmpl.find(MARK, start);
    if (mark == BytesView::npos || v == nvars) {
      // Two ways to end: no marker left, and the whole rest is copied; or a marker without a
      // variable, and the copy stops just before it. With "a", MARK, "b", MARK, "c" and the one
      // variable "1", the first turn writes "a1", the second finds v == nvars and writes "b", and
      // the last marker and "c" are dropped.
      out.append(tmpl.substr(start, mark == BytesView::npos || v < nvars ? BytesView::npos : mark - start));
      return;
    }
    out.append(tmpl.substr(start, mark - start));
    out.append(vars[v]);
    start = mark + 1;
  }
}

}  // namespace detail

Templated templatize(BytesView line) {
  Templated t;
  detail::templatize_into(line, t.tmpl, t.vars);
  return t;
}

void append_fill(Bytes& out, BytesView tmpl, const std::vector<BytesView>& vars) {
  detail::append_fill(out, tmpl, vars.data(), vars.size());
}

Bytes fill(BytesView tmpl, const std::vector<BytesView>& vars) {
  Bytes out;
  append_fill(out, tmpl, vars);
  return out;
}

}  // namespace qv5
