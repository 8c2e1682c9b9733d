// What a call failed with, as one comparable text.
#pragma once

#include <string>

#include "core/errors.hpp"

namespace qv5::test {

// "Kind: message" of the library error that `f` raises, or "no error".
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "no error";
}

}  // namespace qv5::test
