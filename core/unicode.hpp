// Text helpers with the dynamic language's Unicode rules.
//
// Two alphabets occur: bytes read one per character (latin-1, code points
// 0-255) and UTF-8 text. Whitespace, line boundaries and digits follow the
// same tables in both; the latin-1 variants work on bytes directly.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace qv5 {

// Decodes one UTF-8 sequence at `pos` strictly (no overlongs, surrogates or
// values above U+10FFFF). Returns false when the bytes there are not one.
bool utf8_next(std::string_view s, size_t pos, char32_t& cp, size_t& len);
bool utf8_valid(std::string_view s);
// Strict decode; throws UnicodeDecodeError with the usual message
// ("'utf-8' codec can't decode byte 0xc3 in position 0: unexpected end of data").
std::u32string utf8_decode_strict(std::string_view s);
// Throws utf8_decode_strict's error when `s` is not UTF-8, its positions
// counted from `offset`: where `s` starts in a text read piece by piece. A
// piece must end where the text does or past the end of a character's
// sequence (an ASCII byte after it), or it would read as cut short.
void utf8_check(std::string_view s, size_t offset = 0);
// Decode with replacement: one U+FFFD per maximal invalid subsequence.
std::u32string utf8_decode_replace(std::string_view s);
// Replaces invalid sequences with U+FFFD and returns UTF-8 text.
std::string utf8_sanitize(std::string_view s);
void utf8_append(std::string& out, char32_t cp);
std::string utf8_encode(std::u32string_view s);
// Each byte becomes the code point of the same value.
std::string latin1_to_utf8(std::string_view s);

// Whitespace (str.isspace): on latin-1 09-0D, 1C-1F, 20, 85, A0.
bool is_space_latin1(unsigned char c);
bool is_space_cp(char32_t cp);
// Line boundaries of str.splitlines.
bool is_linebreak_latin1(unsigned char c);
bool is_linebreak_cp(char32_t cp);
// str.isdigit on one character (decimal digits, superscripts, circled digits...).
bool is_digit_latin1(unsigned char c);
bool is_digit_cp(char32_t cp);
// The value of a decimal digit (general category Nd, str.isdecimal: 0-9 of
// every script, not the superscripts is_digit_cp also accepts), or -1.
int decimal_value_cp(char32_t cp);
// Word characters of the token patterns (\w): letters and digits of any
// script (str.isalnum) and the underscore.
bool is_word_cp(char32_t cp);
// Whether the character prints as itself inside a quoted repr.
bool is_printable_cp(char32_t cp);

// str.strip / lstrip / rstrip with the whitespace table, on latin-1 bytes.
std::string_view strip_latin1(std::string_view s);
std::string_view lstrip_latin1(std::string_view s);
std::string_view rstrip_latin1(std::string_view s);
// The same on UTF-8 text (invalid bytes are never whitespace).
std::string_view strip_utf8(std::string_view s);
std::string_view lstrip_utf8(std::string_view s);
std::string_view rstrip_utf8(std::string_view s);
std::u32string_view strip_cp(std::u32string_view s);
// " ".join(s.split()) on UTF-8 text: every run of whitespace becomes one
// blank, none at either end.
std::string collapse_space_utf8(std::string_view s);
// The same text handed to `put` in pieces (its words and the blanks between
// them), in order, so that a long text is never copied whole.
void collapse_space_utf8(std::string_view s, const std::function<void(std::string_view)>& put);
std::u32string_view lstrip_cp(std::u32string_view s);

// str.splitlines() on latin-1 bytes and on code points (no line ends kept).
std::vector<std::string_view> splitlines_latin1(std::string_view s);
std::vector<std::u32string_view> splitlines_cp(std::u32string_view s);

}  // namespace qv5
