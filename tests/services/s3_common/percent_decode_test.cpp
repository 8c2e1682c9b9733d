// Percent-decoding of request targets: escapes become UTF-8 text with
// replacement, everything else stays as sent.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/escape.hpp"

namespace qv5 {
namespace {

TEST(PercentDecode, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a%2Fb", "a/b"},
      {"%41%62", "Ab"},
      {"%c3%A9", "\xc3\xa9"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"a+b", "a+b"},
      {"%ff", "\xef\xbf\xbd"},
      {"%c3", "\xef\xbf\xbd"},
      {"%e2%82x", "\xef\xbf\xbdx"},       // one U+FFFD for a truncated sequence
      {"%c3%28", "\xef\xbf\xbd("},         // the invalid lead alone, then "("
      {"%00", std::string(1, '\0')},
      {"caf\xc3\xa9", "caf\xc3\xa9"},      // unescaped bytes pass through
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

}  // namespace
}  // namespace qv5
