#include "cli/delim_escape.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace qv5::cli {
namespace {

TEST(DelimEscape, DecodesLikeUnicodeEscape) {
  struct Case {
    std::string in;
    std::string out;  // bytes, one per character
  } cases[] = {
      {",", ","},
      {";", ";"},
      {"\\t", "\t"},
      {"\\\\", "\\"},
      {"\\'", "'"},
      {"\\\"", "\""},
      {"\\a\\b\\f\\n\\r\\v", "\x07\x08\x0c\n\r\x0b"},
      {"a\\\nb", "ab"},
      {"\\q", "\\q"},
      {"\\1", "\x01"},
      {"\\174", "|"},
      {"\\0012", std::string("\x01", 1) + "2"},
      {"\\x7c", "|"},
      {"\\u00A7", "\xa7"},
      {"\\U0000001f", "\x1f"},
      {"\xc2\xa7", "\xc2\xa7"},  // a UTF-8 character stays one byte per character
      {"\\N{VERTICAL LINE}", "|"},
      {"\\N{section sign}", "\xa7"},
      {"\\N{UNIT SEPARATOR}", "\x1f"},
      {"\\N{line feed}", "\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_delimiter(c.in), c.out) << c.in;
}

TEST(DelimEscape, RejectsMalformedEscapes) {
  struct Case {
    std::string in;
    std::string reason;
  } cases[] = {
      {"\\", "\\ at end of string"},
      {"a\\x4", "truncated \\xXX escape"},
      {"\\xg0", "truncated \\xXX escape"},
      {"\\u12", "truncated \\uXXXX escape"},
      {"\\U0001", "truncated \\UXXXXXXXX escape"},
      {"\\U00110000", "illegal Unicode character"},
      {"\\N", "malformed \\N character escape"},
      {"\\N{", "malformed \\N character escape"},
      {"\\N{}", "malformed \\N character escape"},
      {"\\N{NO SUCH CHARACTER}", "unknown Unicode character name"},
  };
  for (const Case& c : cases) {
    try {
      decode_delimiter(c.in);
      ADD_FAILURE() << c.in;
    } catch (const UnicodeDecodeError& e) {
      std::string msg = e.what();
      EXPECT_EQ(msg.rfind("'unicodeescape' codec can't decode ", 0), 0u) << msg;
      EXPECT_EQ(msg.substr(msg.size() - c.reason.size()), c.reason) << msg;
    }
  }
  // Characters above 0xFF never occur in input read one byte per character.
  for (std::string in : {"\\u2014", "\\N{EM DASH}", "\\777"}) EXPECT_THROW(decode_delimiter(in), ValueError) << in;
}

}  // namespace
}  // namespace qv5::cli
