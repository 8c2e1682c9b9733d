// Backslash escapes in a command-line text, such as a delimiter option.
//
// The text is taken as bytes; every byte outside an escape becomes the
// character of the same value, which is how the delimited codecs read their
// input (one byte per character). Escapes: \<newline> (dropped), \\ \' \"
// \a \b \f \n \r \t \v, one to three octal digits, \xHH, \uHHHH,
// \UHHHHHHHH, and \N{name} when a name table is given; any other escape keeps
// both characters.
#pragma once

#include <string>
#include <string_view>

namespace qv5 {

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);

// URL percent-decoding: each run of %XX escapes (either case) becomes the
// bytes it denotes read as UTF-8, one U+FFFD per maximal invalid
// subsequence; a "%" without two hex digits after it stays, "+" stays, and
// every other byte passes through unchanged.
std::string percent_decode(std::string_view text);

// The bytes as lower-case hexadecimal digits, two per byte.
std::string hex_encode(std::string_view bytes);

// The text with every control character escaped the way a repr shows it
// (\t \n \r, else \xHH): C0, DEL and, in UTF-8, the C1 controls U+0080 to
// U+009F. For names from files or manifests printed into report lines, where
// a raw control could forge a line or drive the terminal. Other bytes stay.
std::string escape_controls(std::string_view text);
// A file name (any bytes) as text for JSON or HTML: valid UTF-8 unchanged,
// each byte of an invalid sequence written as \xNN (lower-case hex).
std::string name_text(std::string_view bytes);
// Text for HTML element content and quoted attributes: & < > " ' become
// entities, every other byte stays.
std::string html_escape(std::string_view text);

// The character of a name, or -1 when there is none.
using CharNameLookup = long (*)(std::string_view name);

// The decoded text as code points. UnicodeDecodeError on a trailing
// backslash, short \x/\u/\U digits, \U above 0x10FFFF or, with a name table,
// a bad \N{...}. Without a name table \N is no escape.
std::u32string unicode_escape_decode(std::string_view text, CharNameLookup lookup_name = nullptr);

// The decoded text as bytes read one per character. A character above 0xFF
// can never occur in such input: ValueError.
std::string decode_delimiter(std::string_view text, CharNameLookup lookup_name = nullptr);

}  // namespace qv5
