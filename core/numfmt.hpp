// Number text as users see it: grouped decimals ("1,234,567"), the shortest
// round-trip float form (1e+16, 1e-05, 123.0, inf, nan), fixed-point with
// printf rounding, and integer parsing with the lenient int() rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bigint.hpp"

namespace qv5 {

// "1,234,567"; padded with spaces on the left to `width`, never cut.
std::string group_digits(int64_t v, size_t width = 0);
std::string group_digits(const BigInt& v, size_t width = 0);

// Shortest text that reads back as the same double, in the dynamic language's
// layout: scientific below 1e-4 and from 1e16 on, ".0" on integral values.
std::string float_repr(double d);

// printf("%.*f"): round-half-even on the exact binary value.
std::string format_fixed(double d, int decimals);

// Pads on the left (right-aligns) or on the right to `width`.
std::string pad_left(std::string_view s, size_t width);
std::string pad_right(std::string_view s, size_t width);
// pad_right counting characters of UTF-8 text rather than bytes (each byte
// of an invalid sequence counts as one), so columns of names line up.
std::string pad_right_cp(std::string_view s, size_t width);
// The first `n` characters of UTF-8 text (each byte of an invalid sequence
// one character), never cutting a character in two.
std::string cut_cp(std::string_view s, size_t n);

// A number literal's text under the signs written before it in SQL
// ("- 5", "+-5"): `number` (which may open with its own "-") negated when
// `negative`, as "-5" or "5".
std::string signed_number(bool negative, std::string_view number);

// int(text): surrounding whitespace, an optional sign, ASCII digits with
// single underscores between them. nullopt when the text is not an integer.
std::optional<BigInt> parse_py_int(std::string_view text);
// Like parse_py_int, but throws ValueError
// "invalid literal for int() with base 10: '<text>'".
BigInt parse_py_int_or_throw(std::string_view text);
// int64 form; nullopt when not an integer or out of range.
std::optional<int64_t> parse_py_int64(std::string_view text);
// Like parse_py_int_or_throw, with values beyond 64 bits taken as the nearest
// int64 (for counts and limits, where any huge value means "no limit").
int64_t parse_py_int_clamped(std::string_view text);

// float(text) on UTF-8 text: surrounding whitespace, decimal or exponent
// forms with single underscores between digits, decimal digits of any script
// (Arabic-Indic, fullwidth, ...), inf/infinity/nan words in any case. nullopt
// when the text is not a float.
std::optional<double> parse_py_float(std::string_view text);

}  // namespace qv5
