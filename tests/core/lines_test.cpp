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

// A table's line end is the whole file's: a lone CR where some record ends
// with one and no line feed stands outside quotes, wherever the first line
// end lies; fed in pieces of every size, the answer is the same.
TEST(Lines, RecordEndIsTheWholeFiles) {
  const std::string long_cell(70000, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string delim;
    bool quote_aware;
    char eol;
    size_t first_end;  // first_record_end at `eol`
  };
  const Case cases[] = {
      {"lf", "a,b\n1,2\n", ",", true, '\n', 3},
      {"crlf", "a,b\r\n1,2\r\n", ",", true, '\n', 4},
      {"cr", "a,b\r1,2\r", ",", true, '\r', 3},
      {"cr_without_final", "a,b\r1,2", ",", false, '\r', 3},
      {"quoted_lf_first", "1,\"a\nb\"\r2,c\r", ",", true, '\r', 7},
      {"quoted_lf_first_naive", "1,\"a\nb\"\r2,c\r", ",", false, '\n', 4},
      {"quoted_lf_in_header", "id,\"v\nw\"\r1,a\r", ",", true, '\r', 8},
      {"doubled_quote_then_lf", "1,\"a\"\"\nb\"\r2,c\r", ",", true, '\r', 9},
      {"lf_after_closed_quote", "1,\"a\"b\nc\r2,d\r", ",", true, '\n', 6},
      {"quote_not_at_cell_start", "1,a\"b\nc\"\r", ",", true, '\n', 5},
      {"first_line_past_64_kib", "1," + long_cell + "\r2,b\r", ",", true, '\r', 70002},
      {"cr_then_lf_later", "a\rb\rc\nd\n", ",", true, '\n', 5},
      {"long_delimiter", "1||\"a\nb\"\r2||c\r", "||", true, '\r', 8},
      {"quoted_cr_only", "\"a\rb\",c", ",", true, '\n', std::string::npos},
      // A quote never closed reads the file as it stands from that quote on.
      {"cr_stray_quote_in_first_record", "\"a,b\r1,2\r3,4\r", ",", true, '\r', std::string::npos},
      {"cr_stray_quote_after_quoted_lf", "1,\"a\nb\"\r\"c,d\r5,6\r", ",", true, '\r', 7},
      {"lf_stray_quote_in_first_record", "\"a,b\n1,2\n", ",", true, '\n', std::string::npos},
      {"crlf_stray_quote_in_first_record", "\"a,b\r\n1,2\r\n", ",", true, '\n', std::string::npos},
      {"no_line_end", "a,b", ",", true, '\n', std::string::npos},
      {"empty", "", ",", true, '\n', std::string::npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record_end_of(c.text, c.delim, c.quote_aware), c.eol);
    EXPECT_EQ(first_record_end(c.text, c.eol, c.delim, c.quote_aware), c.first_end);
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7)}) {
      RecordEndScan scan(c.delim, c.quote_aware);
      for (size_t at = 0; at < c.text.size() && !scan.settled(); at += piece)
        scan.feed(BytesView(c.text).substr(at, piece));
      scan.feed({}, true);
      EXPECT_EQ(scan.end(), c.eol) << "pieces of " << piece;
    }
  }
  EXPECT_EQ(without_bom("\xEF\xBB\xBF" "a"), "a");
  EXPECT_EQ(without_bom("\xEF\xBB" "a"), "\xEF\xBB" "a");
}

}  // namespace
}  // namespace qv5
