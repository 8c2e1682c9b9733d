// The line template splitter and the column names of a template.
//
// One forward scan per line, no tokeniser: value detection only has to be
// useful, never correct, because segments and cells always rejoin to the
// line exactly.
#include <cstring>
#include <optional>

#include "codecs/queryable_ndjson/queryable_ndjson.hpp"

namespace qv5 {

namespace {

// ASCII digits and the latin-1 superscripts two, three and one.
inline bool is_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || c == 0xB2 || c == 0xB3 || c == 0xB9;
}
inline bool is_num_cont(unsigned char c) {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Position just past the string whose opening quote is at i - 1 (at most n):
// an escape skips the byte after it, the first other quote ends it.
size_t string_end(BytesView s, size_t i) {
  const size_t n = s.size();
  while (i < n) {
    if (s[i] == '\\')
      i += 2;
    else if (s[i] == '"')
      return i + 1;
    else
      ++i;
  }
  return n;
}

bool word_at(BytesView s, size_t i, BytesView w) { return s.size() - i >= w.size() && s.compare(i, w.size(), w) == 0; }

// Whitespace of the key pattern: 0x09-0x0D, 0x1C-0x1F, 0x20, 0x85, 0xA0.
inline bool is_ws(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}

}  // namespace

namespace detail {

size_t balanced_end(BytesView s, size_t i) {
  const size_t n = s.size();
  int64_t depth = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '"') {
      i = string_end(s, i + 1);
    } else if (c == '[' || c == '{') {
      ++depth;
      ++i;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
      ++i;
    } else {
      ++i;
    }
  }
  return n;
}

std::vector<Bytes> column_paths(const std::vector<Bytes>& segments, const std::vector<Bytes>& names) {
  if (segments.size() != names.size() + 1) return names;
  // Every path repeats the keys around it, so a template of deep objects
  // holding many values (a damaged or crafted one) could ask for far more
  // bytes than it holds: past this budget the names stand for the paths.
  size_t budget = size_t(1) << 20;
  for (const Bytes& s : segments) budget += 16 * s.size();
  for (const Bytes& n : names) budget += n.size();
  // The keys of the objects that enclose the current position; the outermost
  // object (and anything opened without a key) has none.
  std::vector<std::optional<Bytes>> open;
  std::optional<Bytes> key;
  std::vector<Bytes> out;
  out.reserve(names.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    const BytesView seg = segments[i];
    const size_t n = seg.size();
    for (size_t p = 0; p < n;) {
      const char c = seg[p];
      if (c == '"') {
        const size_t end = string_end(seg, p + 1);
        size_t k = end;
        while (k < n && is_ws(static_cast<unsigned char>(seg[k]))) ++k;
        if (k < n && seg[k] == ':' && end > p + 1 && seg[end - 1] == '"')
          key = Bytes(seg.substr(p + 1, end - p - 2));
        p = end;
        continue;
      }
      if (c == '{' || c == '[') {
        open.push_back(std::move(key));
        key.reset();
      } else if (c == '}' || c == ']') {
        if (!open.empty()) open.pop_back();
        key.reset();
      } else if (c == ',') {
        key.reset();
      }
      ++p;
    }
    if (i == names.size()) break;
    Bytes path;
    for (const auto& k : open)
      if (k && path.size() <= budget) path += *k + ".";
    if (path.size() > budget) return names;
    budget -= path.size();
    out.push_back(path + names[i]);
    key.reset();
  }
  return out;
}

Bytes column_name(BytesView seg, size_t c) {
  // The first opening quote p from which: quote, items (a byte that is no
  // quote and no backslash, or a backslash and the byte after it), quote,
  // blanks, ":", blanks, end of segment.
  const size_t n = seg.size();
  for (size_t p = seg.find('"'); p != BytesView::npos; p = seg.find('"', p + 1)) {
    size_t j = p + 1;
    bool closed = false;
    while (j < n) {
      if (seg[j] == '"') {
        closed = true;
        break;
      }
      if (seg[j] == '\\') {
        if (j + 1 >= n) break;  // a final lone backslash forms no item
        j += 2;
      } else {
        ++j;
      }
    }
    if (!closed) continue;
    size_t k = j + 1;
    while (k < n && is_ws(static_cast<unsigned char>(seg[k]))) ++k;
    if (k >= n || seg[k] != ':') continue;
    ++k;
    while (k < n && is_ws(static_cast<unsigned char>(seg[k]))) ++k;
    if (k == n) return Bytes(seg.substr(p + 1, j - p - 1));
  }
  return "[" + std::to_string(c) + "]";
}

}  // namespace detail

namespace {

// Calls span(start, end) for every value span of `s`, in increasing order.
template <class F>
void for_each_value_span(BytesView s, F&& span) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      const size_t end = string_end(s, i + 1);
      // A key: blanks (space, tab) and a colon follow. Those stay for the
      // literal scan, so they land in the segment.
      size_t k = end;
      while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
      if (!(k < n && s[k] == ':')) span(i, end);
      i = end;
    } else if (c == '[') {
      const size_t end = detail::balanced_end(s, i);
      span(i, end);
      i = end;
    } else if (c == '-' || is_digit(c)) {
      size_t j = i + 1;
      while (j < n && is_num_cont(static_cast<unsigned char>(s[j]))) ++j;
      span(i, j);
      i = j;
    } else if (word_at(s, i, "true") || word_at(s, i, "null")) {
      span(i, i + 4);
      i += 4;
    } else if (word_at(s, i, "false")) {
      span(i, i + 5);
      i += 5;
    } else {
      ++i;
    }
  }
}

}  // namespace

std::vector<std::pair<size_t, size_t>> scan_value_spans(BytesView s) {
  std::vector<std::pair<size_t, size_t>> spans;
  for_each_value_span(s, [&](size_t a, size_t b) { spans.emplace_back(a, b); });
  return spans;
}

SplitLine split_line(BytesView s) {
  SplitLine out;
  split_line(s, out);
  return out;
}

void split_line(BytesView s, SplitLine& out) {
  out.segments.clear();
  out.cells.clear();
  size_t prev = 0;
  for_each_value_span(s, [&](size_t a, size_t b) {
    out.segments.push_back(s.substr(prev, a - prev));
    out.cells.push_back(s.substr(a, b - a));
    prev = b;
  });
  out.segments.push_back(s.substr(prev));
}

}  // namespace qv5
