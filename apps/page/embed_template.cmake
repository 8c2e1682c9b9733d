# Writes the page template as a C++ header: cmake -DIN=template.html
# -DOUT=page_template.hpp -P embed_template.cmake. The text goes in as byte
# values, so nothing in it needs escaping.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('[^']*',){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from apps/page/template.html at build time.
#pragma once

#include <string_view>

namespace qv5::detail {

inline constexpr char kTemplateText[] = {
${bytes}'\\0'};
// The page template: one HTML document whose script holds the eight slots.
inline constexpr std::string_view TEMPLATE{kTemplateText, ${size}};

}  // namespace qv5::detail
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
