// Shell-style wildcard matching of one name, as users write include
// patterns: "*" any run of characters (a "/" too), "?" one character, "[...]"
// a set with ranges and a leading "!" for its complement. A "]" first in a
// set is taken literally, an unclosed "[" matches itself, a backslash is an
// ordinary character, case counts and a leading dot needs no special match.
// Text is read as UTF-8 code points; each byte of an invalid sequence is one
// character. glibc's fnmatch differs (backslash escapes, "^" for the
// complement, ranges by locale), so it is not used.
#pragma once

#include <string_view>

namespace qv5 {

bool glob_match(std::string_view name, std::string_view pattern);

}  // namespace qv5
