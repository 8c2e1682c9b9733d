# Shared helpers for the project's CMake files.

# qv5_library(name SOURCES ... [LIBS ...]) builds the shared library `name`.
function(qv5_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
endfunction()

# qv5_program(name SOURCES ... [LIBS ...]) builds the program `name`.
function(qv5_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(A_LIBS)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  endif()
endfunction()

# qv5_test(name SOURCES ... [LIBS ...]) builds a GoogleTest binary and registers
# it with CTest. Tests run from the build directory; QV5_BIN_DIR and
# QV5_SOURCE_DIR tell them where the programs and the fixtures are.
function(qv5_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${A_LIBS})
  target_compile_definitions(${name} PRIVATE
    QV5_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    QV5_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
    QV5_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
endfunction()

# qv5_embed_text(target INPUT file HEADER apps/x/y.hpp NAMESPACE ns NAME VAR):
# the text of `file` becomes `ns::VAR` (a std::string_view) in a header that
# `target`'s sources include as "apps/x/y.hpp", regenerated when the file
# changes.
function(qv5_embed_text target)
  cmake_parse_arguments(E "" "INPUT;HEADER;NAMESPACE;NAME" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  add_custom_command(
    OUTPUT ${dir}/${E_HEADER}
    COMMAND ${CMAKE_COMMAND} -DIN=${E_INPUT} -DOUT=${dir}/${E_HEADER} -DNS=${E_NAMESPACE} -DNAME=${E_NAME}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${E_INPUT} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${E_INPUT}")
  target_sources(${target} PRIVATE ${dir}/${E_HEADER})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
