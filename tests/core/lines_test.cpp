#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/lines.hpp"

namespace qv5 {
namespace {

std::vector<std::string> strings(const std::vector<BytesView>& v) {
  return std::vector<std::string>(v.begin(), v.end());
}

// Ledgers written on any platform: LF, CRLF and lone CR all end a line.
TEST(Lines, SplitAnyLineEnds) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\rc\n", {"a", "b", "c"}},
      {"a\n\r\n\rb", {"a", "", "", "b"}},
      {"a\r", {"a"}},
      {"\r\n", {""}},
      {"a\n\rb", {"a", "", "b"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(strings(split_any_line_ends(text)), want) << text;
}

TEST(Lines, SplitAtNewlinesAndTextLines) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;  // split_at_newlines
    std::vector<std::string> lines;   // split_text_lines
    bool trailing;
  } cases[] = {
      {"", {""}, {""}, false},
      {"\n", {"", ""}, {""}, true},
      {"a", {"a"}, {"a"}, false},
      {"a\n", {"a", ""}, {"a"}, true},
      {"a\nb", {"a", "b"}, {"a", "b"}, false},
      {"a\n\nb\n", {"a", "", "b", ""}, {"a", "", "b"}, true},
      {"\n\n", {"", "", ""}, {"", ""}, true},
      {std::string("x\0y\r\n", 5), {std::string("x\0y\r", 4), ""}, {std::string("x\0y\r", 4)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    std::vector<BytesView> pieces{"kept"};
    split_at_newlines(c.text, pieces);
    std::vector<std::string> want{"kept"};
    want.insert(want.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(strings(pieces), want);  // appends, never clears
    TextLines t = split_text_lines(c.text);
    EXPECT_EQ(strings(t.lines), c.lines);
    EXPECT_EQ(t.trailing_newline, c.trailing);
  }
  // The pieces are views into the text itself.
  const std::string text = "ab\ncd";
  TextLines t = split_text_lines(text);
  EXPECT_EQ(t.lines[1].data(), text.data() + 3);
}

}  // namespace
}  // namespace qv5
