// Helpers shared by the columnar codec tests.
#pragma once

#include <string>
#include <vector>

#include "codecs/columnar_codec/columnar_codec.hpp"
#include "core/bytes.hpp"
#include "core/lines.hpp"
#include "tests/support/bytes.hpp"

namespace qv5::test {

// Splits text the way a file is read: at "\n", the final empty piece of a
// text that ends in "\n" dropped.
inline std::vector<BytesView> lines_of(BytesView text, bool& trailing) {
  TextLines split = split_text_lines(text);
  trailing = split.trailing_newline;
  return std::move(split.lines);
}

inline LinesResult encode_text(BytesView text, const std::string& delim = ",", bool qa = false) {
  bool trailing;
  auto lines = lines_of(text, trailing);
  ColumnarDelimited c(delim, qa);
  return c.encode_lines(lines, trailing);
}

inline std::vector<BytesView> views(const std::vector<std::string>& v) {
  return std::vector<BytesView>(v.begin(), v.end());
}

inline std::string printable(BytesView b) {
  std::string out;
  for (unsigned char c : b) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace qv5::test
