// Standard output captured around a call, for tests of code that prints its
// report lines.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qv5::test {

// Runs f with standard output captured and returns what it printed.
template <class F>
std::string capture_stdout(F&& f) {
  ::testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace qv5::test
