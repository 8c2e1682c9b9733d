// Backslash-escape decoding of the --delim option: the shared decoder of
// core/escape.hpp with character names (\N{...}) looked up in the Unicode
// character database, control-character aliases included.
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
