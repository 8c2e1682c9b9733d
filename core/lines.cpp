#include "core/lines.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/files.hpp"

namespace qv5 {

void split_at_newlines(BytesView text, std::vector<BytesView>& out, char eol) {
  size_t start = 0;
  while (true) {
    const size_t nl = text.find(eol, start);
    if (nl == BytesView::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<BytesView> split_any_line_ends(BytesView text) {
  std::vector<BytesView> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == BytesView::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

TextLines split_text_lines(BytesView text, char eol) {
  TextLines out;
  split_at_newlines(text, out.lines, eol);
  out.trailing_newline = !text.empty() && text.back() == eol;
  if (out.trailing_newline) out.lines.pop_back();
  return out;
}

size_t kept_line_count(size_t total, std::optional<int64_t> max_lines) {
  if (!max_lines) return total;
  int64_t m = *max_lines;
  if (m >= 0) return std::min<uint64_t>(total, static_cast<uint64_t>(m));
  uint64_t drop = static_cast<uint64_t>(-(m + 1)) + 1;
  return drop >= total ? 0 : total - static_cast<size_t>(drop);
}

Bytes kept_text(BytesView text, const std::vector<BytesView>& lines, size_t keep,
                bool trailing_newline) {
  Bytes out;
  // The kept lines are one contiguous run at the front of the text.
  if (keep > 0) {
    const BytesView last = lines[keep - 1];
    out.assign(text.substr(0, static_cast<size_t>(last.data() + last.size() - text.data())));
  }
  if (trailing_newline) out.push_back('\n');
  return out;
}

void read_file_lines(const std::string& path, std::optional<int64_t> max_lines, FileLines& out) {
  out.data = read_file(path);
  out.text = split_text_lines(out.data);
  const size_t keep = kept_line_count(out.text.lines.size(), max_lines);
  out.limited = max_lines.has_value();
  if (out.limited) out.kept = kept_text(out.data, out.text.lines, keep, out.text.trailing_newline);
  out.text.lines.resize(keep);
}

void JoinedReader::throw_exhausted() { throw IndexError("list index out of range"); }

}  // namespace qv5
