// Shell-style wildcard matching of one name, as users write include
// patterns: "*" any run of characters (a "/" too), "?" one character, "[...]"
// a set with ranges and a leading "!" for its complement. A "]" first in a
// set is taken literally, an unclosed "[" matches itself, a backslash is an
// ordinary character, case counts and a leading dot needs no special match.
// Text is read as UTF-8 code points; each byte of an invalid sequence is one
// character. glibc's fnmatch differs (backslash escapes, "^" for the
// complement, ranges by locale), so it is not used.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv5 {

bool glob_match(std::string_view name, std::string_view pattern);

// Why `pattern` cannot serve as an include pattern, or nullopt: it is empty
// or blank; it holds a "/" (a name never does); an opening bracket is never
// closed (read as itself by glob_match, it is a set mistyped far more often
// than a name that holds one, which "[[]" matches); or a set in it holds no
// character ("[z-a]"). Each would match no file, and a filter that matches
// nothing, or that reads as no filter, is never what was meant.
std::optional<std::string> pattern_problem(std::string_view pattern);

// The patterns of a comma-separated include list, each trimmed of white
// space, in order. ValueError naming the list and the item for any item
// pattern_problem refuses: an empty or blank text, two commas in a row, a
// comma at either end. Asked before anything is touched.
std::vector<std::string> include_patterns(std::string_view text);

}  // namespace qv5
