# Writes the C++ source that holds the UI page: cmake -DIN=ui.html -DOUT=ui_page.cpp -P embed.cmake
file(READ "${IN}" content)
string(FIND "${content}" ")QV5UI\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string delimiter )QV5UI\"")
endif()
file(WRITE "${OUT}" "// Generated from ui.html at build time.\n#include \"apps/desktop/desktop.hpp\"\n\nnamespace qv5::desktop {\nextern const std::string_view PAGE = R\"QV5UI(${content})QV5UI\";\n}  // namespace qv5::desktop\n")
