# Writes a text file as a C++ header:
#   cmake -DIN=file -DOUT=header.hpp -DNS=namespace -DNAME=VARIABLE -P embed_text.cmake
# The text goes in as byte values, so nothing in it needs escaping; the header
# is rewritten only when its contents change.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('[^']*',){24})" "\\1\n" bytes "${bytes}")
get_filename_component(source "${IN}" NAME)
file(WRITE "${OUT}.tmp"
"// Generated from ${source} at build time.
#pragma once

#include <string_view>

namespace ${NS} {

inline constexpr char k${NAME}Bytes[] = {
${bytes}'\\0'};
inline constexpr std::string_view ${NAME}{k${NAME}Bytes, ${size}};

}  // namespace ${NS}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
