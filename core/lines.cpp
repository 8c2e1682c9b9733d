#include "core/lines.hpp"

#include <algorithm>

#include "core/errors.hpp"

namespace qv5 {

void split_at_newlines(BytesView text, std::vector<BytesView>& out) {
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == BytesView::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

TextLines split_text_lines(BytesView text) {
  TextLines out;
  split_at_newlines(text, out.lines);
  out.trailing_newline = !text.empty() && text.back() == '\n';
  if (out.trailing_newline) out.lines.pop_back();
  return out;
}

BytesView JoinedReader::next() {
  if (done_) throw IndexError("list index out of range");
  const size_t at = s_.find('\n', pos_);
  if (at == BytesView::npos) {
    done_ = true;
    return s_.substr(pos_);
  }
  BytesView entry = s_.substr(pos_, at - pos_);
  pos_ = at + 1;
  return entry;
}

size_t kept_line_count(size_t total, std::optional<int64_t> max_lines) {
  if (!max_lines) return total;
  const int64_t m = *max_lines;
  if (m >= 0) return static_cast<size_t>(std::min<uint64_t>(total, static_cast<uint64_t>(m)));
  const uint64_t drop = static_cast<uint64_t>(-(m + 1)) + 1;  // no overflow at INT64_MIN
  return drop >= total ? 0 : total - static_cast<size_t>(drop);
}

}  // namespace qv5
