// Backslash-escape decoding of the --delim option.
//
// The option text is taken as UTF-8 bytes; every byte outside an escape
// becomes the character of the same value, which is how the delimited codecs
// read their input (one byte per character). Escapes: \<newline> (dropped),
// \\ \' \" \a \b \f \n \r \t \v, one to three octal digits, \xHH, \uHHHH,
// \UHHHHHHHH, \N{name}; any other escape keeps both characters.
#pragma once

#include <string>
#include <string_view>

namespace qv5::cli {

// The decoded text as code points. UnicodeDecodeError on a trailing
// backslash, short \x/\u/\U digits, \U above 0x10FFFF or a bad \N{...}.
std::u32string unicode_escape_decode(std::string_view text);

// The decoded delimiter as bytes read one per character. A character above
// 0xFF can never occur in such input: ValueError.
std::string decode_delimiter(std::string_view text);

}  // namespace qv5::cli
