// The line model: which tokens become variables, and how templates refill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.hpp"

namespace qv5 {
namespace {

using namespace std::string_literals;

// Checks that templatize moves each token with a digit out of a line and leaves 0x00 in its place,
// and that fill puts the tokens back byte for byte. Bytes are judged one by one as Latin-1, not as
// UTF-8.
std::vector<std::string> strs(const std::vector<BytesView>& v) { return {v.begin(), v.end()}; }

TEST(LogModel, TemplatizeTable) {
  struct Case {
    const char* what;
    Bytes line, tmpl;
    std::vector<std::string> vars;
  };
  // The whole token becomes the variable, so "id=42" goes out with its key. Some literals are
  // split, as in "\xA0" "b1", because a hex escape would swallow the hex digits after it.
  const std::vector<Case> cases = {
      {"empty line", "", "", {}},
      {"blanks only", "   ", "   ", {}},
      {"key=value tokens", "user=alice id=42 t=0.5s", "user=alice \0 \0"s, {"id=42", "t=0.5s"}},
      {"digits only", "12 34", "\0 \0"s, {"12", "34"}},
      {"superscript two is a digit", "v\xB2 x", "\0 x"s, {"v\xB2"}},
      {"fraction byte is not", "a\xBD b", "a\xBD b", {}},
      {"no-break space separates", "a\xA0" "b1", "a\xA0\0"s, {"b1"}},
      {"0x85 and 0x1C-0x1F separate", "a\x85" "1\x1C" "2\x1F" "3", "a\x85\0\x1C\0\x1F\0"s, {"1", "2", "3"}},
      {"final CR is a separator", "c 7\r", "c \0\r"s, {"7"}},
      {"separators kept byte for byte", "x1  \ty2", "\0  \t\0"s, {"x1", "y2"}},
      {"bracketed pid with colon", "sshd[812]: ok", "\0 ok"s, {"sshd[812]:"}},
      {"version after letters", "release v2.1.0 out", "release \0 out"s, {"v2.1.0"}},
      {"latin-1 letters stay", "caf\xE9 na\xEFve", "caf\xE9 na\xEFve", {}},
      {"leading and trailing blanks", " 5 ", " \0 "s, {"5"}},
  };
  for (const auto& c : cases) {
    Templated t = templatize(c.line);
    EXPECT_EQ(t.tmpl, c.tmpl) << c.what;
    EXPECT_EQ(strs(t.vars), c.vars) << c.what;
    EXPECT_EQ(fill(t.tmpl, t.vars), c.line) << c.what;
  }
}

TEST(LogModel, SplitKeepsSeparatorRuns) {
  EXPECT_EQ(strs(SPLIT_RE.split("")), std::vector<std::string>{""});
  // Tokens and separators alternate, so a line of blanks has an empty token on either side.
  EXPECT_EQ(strs(SPLIT_RE.split("   ")), (std::vector<std::string>{"", "   ", ""}));
  EXPECT_EQ(strs(SPLIT_RE.split("a \t b\xA0")), (std::vector<std::string>{"a", " \t ", "b", "\xA0", ""}));
}

TEST(LogModel, FillPairsLikeZip) {
  // Each variable is paired with the text after its marker. With one variable for two markers, the
  // second marker and the "c" behind it both drop out.
  EXPECT_EQ(fill("a\0b\0c"s, {"1"}), "a1b");
  EXPECT_EQ(fill("a\0b"s, {"1", "2"}), "a1b");
  EXPECT_EQ(fill("plain", {"1", "2"}), "plain");
  EXPECT_EQ(fill("\0\0"s, {"1", "2"}), "12");
  EXPECT_EQ(fill("x\0"s, {}), "x");
}

}  // namespace
}  // namespace qv5
