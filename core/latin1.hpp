// Text written one byte per character (latin-1): the inverse of reading bytes
// as code points 0-255.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace qv5 {

// Encodes UTF-8 text as latin-1. A character above U+00FF raises
// UnicodeEncodeError with the usual message, naming the first run of such
// characters by code point position:
//   'latin-1' codec can't encode character '\u0100' in position 3: ordinal not in range(256)
//   'latin-1' codec can't encode characters in position 3-4: ordinal not in range(256)
// Bytes that are not UTF-8 pass through as they are.
Bytes encode_latin1(std::string_view utf8);

// The message above for a run of `run_length` unencodable characters that
// starts with `first` at code point position `position`.
std::string latin1_encode_error_message(char32_t first, size_t position, size_t run_length);

}  // namespace qv5
