#include "core/lines.hpp"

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

}  // namespace qv5
