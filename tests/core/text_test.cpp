// Display forms and text rules that users see in reports and messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/glob.hpp"
#include "core/numfmt.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"

namespace qv5 {
namespace {

// Widths are counted in code points, not bytes. "événements" is 10 characters but 12 bytes, so
// padding to 12 must add two spaces where a byte count would add none. Text already wider than the
// width comes back whole.
TEST(Columns, WidthsAndCutsCountCharacters) {
  EXPECT_EQ(pad_right_cp("événements", 12), "événements  ");
  EXPECT_EQ(pad_right_cp("é", 0), "é");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  EXPECT_EQ(pad_right_cp("a\xff" "b", 4), "a\xff" "b ");  // the stray byte is one character
  EXPECT_EQ(cut_cp("événements", 2), "év");
  EXPECT_EQ(cut_cp("é", 0), "");
  // Three characters are kept here, which is four bytes: a, the stray 0xFF, and the two-byte é,
  // which must not be cut in half.
  EXPECT_EQ(cut_cp("a\xff\xc3\xa9z", 3), "a\xff\xc3\xa9");
  EXPECT_EQ(cut_cp("ab", 10), "ab");
}

// The name comes before the pattern. Matching is case-sensitive, a star also crosses slashes, and
// a leading dot needs no explicit match. A backslash is an ordinary character, not an escape. A
// bracket without its closing partner stands for itself, and a ] right after the opening [ is a
// member of the set. A reversed range such as [z-a] holds nothing, so its negation accepts b.
TEST(Glob, MatchesLikeShellPatterns) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"a.csv", "*.csv", true},      {"A.CSV", "*.csv", false},    {"dir/a.csv", "*.csv", true},
      {"é", "?", true},              {"éé", "?", false},           {"", "*", true},
      {"b", "[a-c]", true},          {"d", "[a-c]", false},        {"a", "[!a]", false},
      {"b", "[!a]", true},           {"]", "[]a]", true},          {"a", "[]a]", true},
      {"[x", "[x", true},            {"[", "[", true},             {"a\\b", "a\\b", true},
      {"ab", "a\\b", false},         {".hidden", "*", true},       {".h", "?h", true},
      {"-", "[a-]", true},           {"b", "[z-a]", false},        {"b", "[!z-a]", true},
      {"x\xff", "x?", true},         {"abcabd", "*ab?", true},     {"aaa", "a*a*a", true},
      {"aa", "a*a*a", false},        {"log.2024.gz", "log.*.gz", true},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

// Single quotes are the default. Double quotes are used only when the bytes hold a single quote
// and no double one; with both present the form goes back to single quotes and escapes the inner
// ones.
TEST(Repr, BytesLiteral) {
  struct Case {
    // Held as Bytes rather than a C string so that a row can carry a NUL; that row passes its
    // length, 4, explicitly.
    Bytes in;
    const char* out;
  } cases[] = {
      {"", "b''"},
      {"\x89PNG", "b'\\x89PNG'"},
      {"it's", "b\"it's\""},
      {"it's \"x\"", "b'it\\'s \"x\"'"},
      {"a\\b\t\n\r", "b'a\\\\b\\t\\n\\r'"},
      {Bytes("\x00\x1f\x7f\xff", 4), "b'\\x00\\x1f\\x7f\\xff'"},
  };
  for (auto& c : cases) EXPECT_EQ(bytes_repr(c.in), c.out);
}

// Text is shown by character: a printable é stays as it is, while U+00A0, U+00AD and U+2028 are
// escaped by code point. A byte that is not valid UTF-8 appears as \xff. A tuple of one keeps its
// trailing comma, and nested values use their quoted form.
TEST(Repr, Values) {
  ValueDict d;
  d.set("rows", 3);
  d.set("bloom", true);
  d.set("rows", 4);  // keeps its first position
  struct Case {
    Value v;
    const char* out;
  } cases[] = {
      {Value(), "None"},
      {Value(false), "False"},
      {Value(-12), "-12"},
      {Value(1.5), "1.5"},
      {Value("it's"), "\"it's\""},
      {Value("a'\""), "'a\\'\"'"},
      {Value("caf\xC3\xA9\n"), "'caf\xC3\xA9\\n'"},
      {Value("\xC2\xA0\xC2\xAD"), "'\\xa0\\xad'"},
      {Value("\xE2\x80\xA8"), "'\\u2028'"},
      {Value("\xFF"), "'\\xff'"},
      {Value(ValueTuple{{Value("x")}}), "('x',)"},
      {Value(ValueTuple{{Value(1), Value(2)}}), "(1, 2)"},
      {Value(ValueList{Value(1), Value("a")}), "[1, 'a']"},
      {Value(d), "{'rows': 4, 'bloom': True}"},
      {Value(*BigInt::from_decimal("123456789012345678901234567890")),
       "123456789012345678901234567890"},
  };
  for (auto& c : cases) EXPECT_EQ(py_repr(c.v), c.out);
  // At the top level py_str gives text without the quotes that py_repr adds.
  EXPECT_EQ(py_str(Value("plain")), "plain");
}

TEST(Numbers, GroupedDecimal) {
  EXPECT_EQ(group_digits(0), "0");
  EXPECT_EQ(group_digits(999), "999");
  EXPECT_EQ(group_digits(1000), "1,000");
  EXPECT_EQ(group_digits(1234567), "1,234,567");
  EXPECT_EQ(group_digits(-1234567), "-1,234,567");
  // The width includes the separators: 1,234,567 takes nine columns, so three blanks go in front
  // to reach 12.
  EXPECT_EQ(group_digits(1234567, 12), "   1,234,567");
  EXPECT_EQ(group_digits(1234567, 3), "1,234,567");  // never cut
  EXPECT_EQ(group_digits(*BigInt::from_decimal("12345678901234567890123")),
            "12,345,678,901,234,567,890,123");
}

TEST(Numbers, FloatRepr) {
  struct Case {
    double d;
    const char* out;
  } cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},     {123.0, "123.0"},  {0.1, "0.1"},
      {0.0001, "0.0001"}, {1e-05, "1e-05"},   {1e16, "1e+16"},   {1e15, "1000000000000000.0"},
      {1.5e300, "1.5e+300"}, {2.5e-300, "2.5e-300"}, {123456.789, "123456.789"},
      {1.0 / 3, "0.3333333333333333"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  // Comparing text rather than numbers is what lets the rows for -0.0 and nan mean something: -0.0
  // equals 0.0 as a number, and nan equals nothing.
  for (auto& c : cases) EXPECT_EQ(float_repr(c.d), c.out) << c.out;
  EXPECT_EQ(format_fixed(2.675, 2), "2.67");  // exact binary value rounds down
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");  // half to even
  // 12.25 is exact in binary, so this is a true tie and goes to the even digit 2, not up to 12.3.
  EXPECT_EQ(format_fixed(12.25, 1), "12.2");
}

// Surrounding blanks and a leading plus are dropped. An underscore is accepted only singly and
// between two digits, so 1__0, _1 and 1_ all fail.
TEST(Numbers, IntParsing) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an integer
  } cases[] = {
      {"42", "42"},        {"  -7\n", "-7"},   {"+1_000", "1000"},
      {"1__0", nullptr},   {"_1", nullptr},    {"1_", nullptr},
      {"", nullptr},       {" ", nullptr},     {"1.0", nullptr},
      {"0x10", nullptr},   {"\xD9\xA3", nullptr},  // non-ASCII digits are refused
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (auto& c : cases) {
    auto v = parse_py_int(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(v.has_value()) << c.in;
    } else {
      // ASSERT stops the test here, because the next line dereferences the result.
      ASSERT_TRUE(v.has_value()) << c.in;
      EXPECT_EQ(v->str(), c.out);
    }
  }
  try {
    parse_py_int_or_throw("x1");
    // Reached only if nothing was thrown; without it a missing exception would let the test pass.
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'x1'");
  }
  // Twenty nines do not fit in 64 bits. This parser then returns no value, while the clamped one
  // below returns the nearer limit.
  EXPECT_FALSE(parse_py_int64("99999999999999999999").has_value());
  EXPECT_EQ(parse_py_int_clamped(" -1_0 "), -10);
  EXPECT_EQ(parse_py_int_clamped("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(parse_py_int_clamped("-99999999999999999999"), INT64_MIN);
  // Clamping covers range only; malformed text still throws.
  EXPECT_THROW(parse_py_int_clamped("1.5"), ValueError);
}

TEST(Numbers, FloatParsing) {
  EXPECT_EQ(*parse_py_float(" 1.5 "), 1.5);
  EXPECT_EQ(*parse_py_float("-2e3"), -2000.0);
  EXPECT_EQ(*parse_py_float(".5"), 0.5);
  EXPECT_TRUE(std::isinf(*parse_py_float("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_py_float("NaN")));
  // 0x1p3 is in the list because C's strtod would read it as 8, so its grammar alone is too wide
  // here.
  for (const char* bad : {"", "e5", "1e", "1.2.3", "0x1p3", "1_", "abc"})
    EXPECT_FALSE(parse_py_float(bad).has_value()) << bad;
  // Decimal digits of other scripts read by their value, blanks of any kind
  // around; superscripts, fullwidth letters and inner blanks are no number.
  const std::vector<std::pair<const char*, double>> wide = {
      {"\xD9\xA1\xD9\xA2", 12.0},                          // Arabic-Indic 12
      {"\xEF\xBC\x93.5", 3.5},                              // fullwidth 3
      {"\xC2\xA0-\xF0\x9D\x9F\x8F_0\xE3\x80\x80", -10.0},  // mathematical bold 1, underscore
      {"1e\xD9\xA2", 100.0}};
  for (const auto& [text, value] : wide) {
    ASSERT_TRUE(parse_py_float(text).has_value()) << bytes_repr(text);
    EXPECT_EQ(*parse_py_float(text), value) << bytes_repr(text);
  }
  // The third literal is split so that the digit 2 does not join the \xA0 escape.
  for (const char* bad : {"\xC2\xB2", "\xEF\xBD\x89nf", "1\xC2\xA0" "2", "1\xFF"})
    EXPECT_FALSE(parse_py_float(bad).has_value()) << bytes_repr(bad);
}

TEST(Unicode, StrictAndReplacement) {
  EXPECT_TRUE(utf8_valid("caf\xC3\xA9"));
  // In order: a sequence cut short, an overlong NUL, a surrogate, a value above U+10FFFF, and a
  // byte that UTF-8 never uses.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
    EXPECT_FALSE(utf8_valid(bad)) << bytes_repr(bad);
  // One U+FFFD replaces each longest run that could still have begun a valid character. E2 82 is
  // such a run and gives one mark; F0 80 80 has none longer than a byte and gives three.
  struct Case {
    Bytes in;
    std::u32string out;
  } cases[] = {
      {"a\xF0\x9F\x98\x80z", U"a\U0001F600z"},
      {"\xE2\x82", U"\uFFFD"},              // one maximal subpart
      {"\xE2\x82" "A", U"\uFFFDA"},
      {"\xF0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},  // F0 80 is not a valid prefix
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogates
      {"\xC3\xA9\xC3", U"\u00E9\uFFFD"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(utf8_decode_replace(c.in), c.out) << bytes_repr(c.in);
    // Sanitizing must give the same result as decoding with replacement and encoding again.
    EXPECT_EQ(utf8_sanitize(c.in), utf8_encode(c.out)) << bytes_repr(c.in);
  }
  try {
    // The position is that of the lead byte that lacks its continuation, index 2, not the end of
    // the buffer.
    utf8_decode_strict("ab\xC3");
    ADD_FAILURE();
  } catch (const UnicodeDecodeError& e) {
    EXPECT_STREQ(e.what(),
                 "'utf-8' codec can't decode byte 0xc3 in position 2: unexpected end of data");
  }
  try {
    utf8_decode_strict("\xC3(");
    ADD_FAILURE();
  } catch (const UnicodeDecodeError& e) {
    EXPECT_STREQ(e.what(),
                 "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte");
  }
  EXPECT_EQ(latin1_to_utf8("\xE9"), "\xC3\xA9");
}

TEST(Unicode, WhitespaceLinesDigits) {
  // Testing all 256 bytes in ascending order and comparing the collected string proves both which
  // bytes are blanks and that no others are.
  std::string spaces;
  for (int c = 0; c < 256; ++c)
    if (is_space_latin1(static_cast<unsigned char>(c))) spaces.push_back(static_cast<char>(c));
  EXPECT_EQ(spaces, "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0");
  EXPECT_TRUE(is_space_cp(0x3000));
  EXPECT_FALSE(is_space_cp(0x200B));
  // Here a blank is one byte; strip_utf8 below must remove whole multi-byte characters instead.
  EXPECT_EQ(strip_latin1("\xA0 x \x85"), "x");
  EXPECT_EQ(strip_utf8("\xE3\x80\x80x\xC2\xA0"), "x");
  // Breaks fall at \r\n (counted once), \r, 0x1D, 0x85 and \n. The final \n ends the line e and
  // does not open an empty sixth one.
  auto lines = splitlines_latin1("a\r\nb\rc\x1d" "d\x85" "e\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "e");
  EXPECT_EQ(splitlines_cp(U"x\u2028y").size(), 2u);
  // Being a digit is wider than having a decimal value: 0xB2 and 0x2460 pass here, yet
  // decimal_value_cp gives -1 for both below.
  EXPECT_TRUE(is_digit_latin1(0xB2));
  EXPECT_FALSE(is_digit_latin1(0xBC));  // vulgar fraction is numeric, not a digit
  EXPECT_TRUE(is_digit_cp(0x0663));
  EXPECT_TRUE(is_digit_cp(0x2460));
  EXPECT_FALSE(is_digit_cp(0x216B));  // roman numeral
  // Decimal values: every script's 0-9, not the superscripts or circled digits.
  const std::vector<std::pair<char32_t, int>> values = {
      {U'7', 7}, {0x0663, 3}, {0xFF19, 9}, {0x1D7CE, 0}, {0x1D7FF, 9}, {0x1FBF5, 5},
      {0xB2, -1}, {0x2460, -1}, {0x2075, -1}, {U'a', -1}, {0x065F, -1}};
  // U+1D7CE to U+1D7FF holds five runs of 0-9, so the last, at offset 49, reads as 9. U+065F sits
  // just before the Arabic-Indic zero and checks that lower edge.
  for (const auto& [cp, value] : values) EXPECT_EQ(decimal_value_cp(cp), value) << std::hex << uint32_t(cp);
}

TEST(Unicode, CollapseWhitespace) {
  // Blanks at both ends vanish, and an inner run of mixed blanks becomes one space.
  EXPECT_EQ(collapse_space_utf8("  Hello\n\tWorld "), "Hello World");
  // U+00A0, U+2028 and U+3000 are blanks; U+200B and U+FEFF are not.
  EXPECT_EQ(collapse_space_utf8("a\xC2\xA0\xE2\x80\xA8" "b\xE3\x80\x80" "c\xE2\x80\x8B" "d\xEF\xBB\xBF"),
            "a b c\xE2\x80\x8B" "d\xEF\xBB\xBF");
  EXPECT_EQ(collapse_space_utf8(" \x1c\xC2\x85 "), "");
  EXPECT_EQ(collapse_space_utf8("\xFF \xE2"), "\xFF \xE2");  // invalid bytes stay words
  // Handed out in pieces, the same text.
  for (std::string_view s : {"  Hello\n\tWorld ", "a\xC2\xA0\xE2\x80\xA8" "b\xE3\x80\x80" "c", " \x1c\xC2\x85 ",
                             "\xFF \xE2", "one", "", "x  y\tz\n"}) {
    std::string joined;
    // The callback form must never pass an empty piece. Where the pieces are divided is left open;
    // only their concatenation is compared.
    collapse_space_utf8(s, [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      joined.append(piece);
    });
    EXPECT_EQ(joined, collapse_space_utf8(s)) << s;
  }
}

TEST(Unicode, WordCharacters) {
  // Letters and digits of any script, numerics included, and the underscore.
  for (char32_t cp : {U'a', U'Z', U'0', U'_', U'\u00AA', U'\u00E4', U'\u00BD', U'\u0663', U'\u216B',
                      U'\u4E00', U'\U00010400', U'\U0001D7CE', U'\U00030000'})
    EXPECT_TRUE(is_word_cp(cp)) << std::hex << uint32_t(cp);
  // U+00D7 lies among the accented Latin letters, so a plain range test would wrongly accept it.
  // The combining accent U+0300 is no word character on its own.
  for (char32_t cp : {U' ', U'.', U'-', U'$', U'\u00A0', U'\u00D7', U'\u0300', U'\u2028', U'\u3000',
                      U'\uFFFD', U'\U0010FFFF'})
    EXPECT_FALSE(is_word_cp(cp)) << std::hex << uint32_t(cp);
}

}  // namespace
}  // namespace qv5
