/*
 * Checks the text conversions around escapes: making names printable, escaping HTML, and decoding
 * backslash and percent escapes. The expected values pin down where each conversion leaves its
 * input alone as well as what it changes. Backslash decoding takes an optional lookup function for
 * named characters, and one_name stands in for it here.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"
#include "core/escape.hpp"

namespace qv5 {
namespace {

// The long result leaves room for -1, meaning an unknown name, beside every character value. That
// -1 is what makes \N{NOPE} fail to decode below.
long one_name(std::string_view name) { return name == "PIPE" ? '|' : -1; }

// Works on code points: the two bytes C2 85 come out as one \x85, while U+00A0, just past the C1
// controls, is kept. Backslashes already present and a cut sequence pass through unchanged, so the
// result cannot be decoded back without ambiguity.
TEST(Escape, ControlsInNamesAreShownEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain name.csv", "plain name.csv"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"a\nOK: forged\r\tz", "a\\nOK: forged\\r\\tz"},
      {std::string("n\0ul\x1b[2J\x7f", 9), "n\\x00ul\\x1b[2J\\x7f"},
      {"c1 \xC2\x85 \xC2\x9B \xC2\xA0", "c1 \\x85 \\x9b \xC2\xA0"},
      {"back\\slash \xC2", "back\\slash \xC2"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

TEST(Escape, NameTextKeepsUtf8AndShowsOtherBytes) {
  EXPECT_EQ(name_text("plain/é.csv"), "plain/é.csv");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of \xfe.
  EXPECT_EQ(name_text("a\xff\xfe" "b"), "a\\xff\\xfeb");
  EXPECT_EQ(name_text("\xc3"), "\\xc3");                 // a sequence cut short
  EXPECT_EQ(name_text("\xed\xa0\x80"), "\\xed\\xa0\\x80");  // a surrogate is not UTF-8
  EXPECT_EQ(name_text(""), "");
}

TEST(Escape, HtmlEscapeCoversContentAndAttributes) {
  EXPECT_EQ(html_escape("<img src=x onerror=\"t='p'\">&amp;é"),
            "&lt;img src=x onerror=&quot;t=&#x27;p&#x27;&quot;&gt;&amp;amp;é");
  EXPECT_EQ(html_escape(""), "");
}

TEST(Escape, DecodesWithoutANameTable) {
  struct Case {
    std::string in;
    std::string out;  // bytes, one per character
  } cases[] = {
      {"", ""},
      {"\\t", "\t"},
      {"\\x09", "\t"},
      {"\\\\\\'\\\"", "\\'\""},
      {"\\a\\b\\f\\n\\r\\v", "\x07\x08\x0c\n\r\x0b"},
      {"a\\\nb", "ab"},
      {"\\1", "\x01"},
      {"\\0012", std::string("\x01", 1) + "2"},
      {"\\u00A6", "\xa6"},
      {"\\U0000001f", "\x1f"},
      {"\\q", "\\q"},
      {"\\N{PIPE}", "\\N{PIPE}"},  // no name table: \N is no escape
      {"\xc2\xa7", "\xc2\xa7"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_delimiter(c.in), c.out) << c.in;
  EXPECT_EQ(decode_delimiter("\\N{PIPE}", &one_name), "|");
  // This decoder returns code points, so it accepts values above U+00FF that decode_delimiter
  // refuses.
  EXPECT_EQ(unicode_escape_decode("\\u0100\\U0010FFFF"), U"\u0100\U0010FFFF");
}

// The reported range covers the whole broken escape: in "ab\x4" it starts at the backslash, byte
// 2, and ends at the last digit, byte 4. 00110000 is the first value past U+10FFFF.
TEST(Escape, Failures) {
  struct Case {
    std::string in;
    std::string message;
  } cases[] = {
      {"\\", "'unicodeescape' codec can't decode byte 0x5c in position 0: \\ at end of string"},
      {"ab\\x4", "'unicodeescape' codec can't decode bytes in position 2-4: truncated \\xXX escape"},
      {"\\U00110000",
       "'unicodeescape' codec can't decode bytes in position 0-9: illegal Unicode character"},
  };
  for (const Case& c : cases) {
    try {
      decode_delimiter(c.in);
      ADD_FAILURE() << c.in;
    } catch (const UnicodeDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(decode_delimiter("\\N{NOPE}", &one_name), UnicodeDecodeError);
  try {
    // The escape itself is well formed; the refusal comes from the result not fitting in one byte.
    decode_delimiter("\\u0100");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "delimiter character U+0100 cannot occur in input read one byte per character");
  }
}

TEST(PercentDecode, EscapesBecomeUtf8Text) {
  // A malformed escape stays as written and decoding goes on after it: in "%zz%41%" just the
  // middle escape changes.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"p=x%2520y/a.parquet", "p=x%20y/a.parquet"},  // decoded once only
      {"p=a%3Ab", "p=a:b"},
      {"%c3%A9", "\xc3\xa9"},
      {"%F0%9F%98%80", "\xf0\x9f\x98\x80"},
      {"d\xc3\xa9j\xc3\xa0", "d\xc3\xa9j\xc3\xa0"},  // no escapes: unchanged
      {"a+b", "a+b"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41%", "%zzA%"},
      {"%C3", "\xef\xbf\xbd"},                                  // a cut sequence
      {"%E2%82x", "\xef\xbf\xbdx"},                             // one U+FFFD for its maximal part
      {"%ED%A0%80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},    // a surrogate is three
      {"\xc3\xa9%A9", "\xc3\xa9\xef\xbf\xbd"},                  // never joins the literal before it
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv5
