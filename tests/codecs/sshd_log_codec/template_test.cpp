// The template set: loading the CSV file and matching messages.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "test_util.hpp"

namespace qv5 {
namespace {

using sshtest::codec_with;
using sshtest::temp_with;

// Checks how templates are loaded from CSV, matched against log messages and filled in again.
// Loading keeps the rows in file order, and a template's position in that set is the index that
// matching returns and filling takes. A pattern is split at each "<*>" into literal pieces, and a
// match yields one capture per gap between them. The matcher is held to fixed cases, to a simple
// backtracking reference on random input, and to long messages that would stall a backtracking
// search. The last tests go through the codec, where set order and missing variables matter.
std::vector<std::string> texts_of(const std::vector<TemplateEntry>& set) {
  std::vector<std::string> out;
  for (const auto& e : set) out.push_back(e.template_str);
  return out;
}

TEST(LoadTemplates, FixtureRows) {
  auto set = load_templates(sshtest::fixture("templates.csv"));
  // The header row starts with "E" like any template row; the lower-case row
  // and the two-line row are not taken, and surrounding blanks are stripped.
  const std::vector<std::string> want = {
      "EventTemplate",
      "Accepted password for <*> from <*> port <*> ssh2",
      "Failed password for <*> from <*> port <*> ssh2",
      "Connection closed by <*> [preauth]",
      "Received disconnect from <*>: 11: <*> [preauth]",
      "Invalid user <*> from <*>",
      "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=<*>",
      "reverse mapping checking getaddrinfo for <*> [<*>] failed - POSSIBLE BREAK-IN ATTEMPT!",
      "Connection closed by <*>",
      "Did not receive identification string from <*>",
      "Disconnecting: Too many authentication failures for <*> [preauth]",
      "Server listening on <*> port <*>.",
  };
  EXPECT_EQ(texts_of(set), want);
  // The header takes index 0, so the first real template is at 1; it has three wildcards and
  // therefore three groups.
  EXPECT_EQ(set[1].compiled_regex.groups(), 3u);
  LosslessSSH codec(sshtest::fixture("templates.csv"));
  EXPECT_EQ(codec.template_strs(), want);
}

TEST(LoadTemplates, RowFilterAndStripping) {
  // A row is kept when its first cell starts with a capital "E" and it has a second cell without a
  // line break. The byte order mark stays part of the first cell, so "E0" is skipped, as is " E2"
  // with its leading blank. "E4" has no second cell, and "E9" spans two lines. Seven rows remain.
  auto f = temp_with(
      "\xEF\xBB\xBF" "E0,bom row\n"
      "E,  \t <*> <*> <*>\xC2\xA0 \n"
      "e1,lower\n"
      " E2,space before\n"
      "X3,other\n"
      "E4\n"
      "\n"
      "Event,\n"
      "E5,\"   \"\n"
      "E6,dup\n"
      "E7,dup,ignored,cells\n"
      "E8,\"quoted, with \"\"quotes\"\"\"\n"
      "E9,\"a\r\nb\"\n"
      "E10,caf\xC3\xA9 \xC4\x80\n",
      ".csv");
  auto set = load_templates(f.path());
  // Empty and duplicate templates stay in the set. Stripping covers the no-break space (C2 A0) as
  // well as ASCII blanks, and cells after the second are ignored.
  EXPECT_EQ(texts_of(set), (std::vector<std::string>{"<*> <*> <*>", "", "", "dup", "dup",
                                                       "quoted, with \"quotes\"",
                                                       "caf\xC3\xA9 \xC4\x80"}));
  EXPECT_EQ(set[0].compiled_regex.groups(), 3u);
  EXPECT_TRUE(set[5].compiled_regex.matchable());
  // This template contains U+0100, which has no Latin-1 byte, so no message can match it. It still
  // keeps its place in the set, and the indexes of the other templates do not shift.
  EXPECT_FALSE(set[6].compiled_regex.matchable());
}

TEST(LoadTemplates, Errors) {
  // FF cannot occur in UTF-8, and one such byte fails the whole load, including the good row
  // before it.
  auto bad = temp_with("E1,ok\nE2,\xFF\n", ".csv");
  EXPECT_THROW(load_templates(bad.path()), UnicodeDecodeError);
  EXPECT_THROW(load_templates("/nonexistent/qv5/templates.csv"), OSError);
  EXPECT_THROW(LosslessSSH("/nonexistent/qv5/templates.csv"), OSError);
  auto empty = temp_with("", ".csv");
  EXPECT_TRUE(load_templates(empty.path()).empty());
  EXPECT_TRUE(LosslessSSH().templates().empty());
  EXPECT_TRUE(LosslessSSH("").template_strs().empty());
}

// The captures of an anchored pattern with lazy "(.+?)" groups, found by plain
// backtracking: the reference the linear matcher must agree with.
bool backtrack(const std::vector<std::string>& pieces, BytesView m, size_t j, size_t pos,
               std::vector<BytesView>& caps) {
  // With all pieces placed, the match counts only if the whole message is used up. This is the end
  // anchor, and it forces a trailing wildcard to stretch to the end.
  if (j == pieces.size()) return pos == m.size();
  // Starting at pos + 1 makes every capture at least one byte long, and trying short ends first
  // makes it lazy. For "A <*> B <*>" on "A x B y B z" the first capture ends at 3, giving "x"; the
  // second starts at 6 and has to run to 11, giving "y B z".
  for (size_t end = pos + 1; end <= m.size(); ++end) {
    if (m.substr(end).substr(0, pieces[j].size()) != pieces[j]) continue;
    caps.push_back(m.substr(pos, end - pos));
    if (backtrack(pieces, m, j + 1, end + pieces[j].size(), caps)) return true;
    // Undoes the capture of the failed branch, so caps holds just the current path and is back to
    // its state on entry when false is returned.
    caps.pop_back();
  }
  return false;
}

// The first piece is a plain prefix with no capture before it, so the search starts at piece 1. A
// single piece means there is no wildcard, and the message must then equal it in full. The list
// must not be empty, since pieces[0] is read at once.
std::optional<std::vector<BytesView>> reference(const std::vector<std::string>& pieces, BytesView m) {
  if (m.substr(0, pieces[0].size()) != pieces[0]) return std::nullopt;
  std::vector<BytesView> caps;
  if (pieces.size() == 1) {
    if (m.size() == pieces[0].size()) return caps;
    return std::nullopt;
  }
  if (backtrack(pieces, m, 1, pieces[0].size(), caps)) return caps;
  return std::nullopt;
}

TEST(TemplatePattern, Cases) {
  struct Case {
    const char* tmpl;
    const char* msg;
    std::optional<std::vector<std::string>> caps;
  };
  using V = std::vector<std::string>;
  // Regex characters in a template are literal, and only the exact text "<*>" is a wildcard, so
  // "<**>" matches itself alone. Templates are UTF-8 but messages are matched as Latin-1 bytes: C3
  // A9 in a template matches the single byte E9, while C4 80 (U+0100) does not match even the same
  // two bytes in a message.
  const std::vector<Case> cases = {
      {"<*>", "anything at all", V{"anything at all"}},
      {"<*>", "", std::nullopt},
      {"x<*>", "x", std::nullopt},
      {"x<*>", "xy", V{"y"}},
      {"", "", V{}},
      {"", "a", std::nullopt},
      {"a.*(b)[c]+?", "a.*(b)[c]+?", V{}},
      {"a.*(b)[c]+?", "aXXbc", std::nullopt},
      {"<<*>>", "<tag>", V{"tag"}},
      {"<<*>>", "<>", std::nullopt},
      {"A <*> B <*>", "A x B y B z", V{"x", "y B z"}},
      {"<*><*>", "abc", V{"a", "bc"}},
      {"<*> <*>", "a b c", V{"a", "b c"}},
      {"<*>:<*>:", "a:b:c:", V{"a", "b:c"}},
      {"Case", "case", std::nullopt},
      {"<**>", "<*>", std::nullopt},
      {"x<*>y", "xy", std::nullopt},
      {"caf\xC3\xA9 <*>", "caf\xE9 au lait", V{"au lait"}},
      {"\xC4\x80<*>", "\xC4\x80x", std::nullopt},
  };
  for (const auto& c : cases) {
    TemplatePattern p(c.tmpl);
    std::vector<BytesView> caps;
    bool ok = p.match(c.msg, caps);
    ASSERT_EQ(ok, c.caps.has_value()) << c.tmpl << " / " << c.msg;
    if (ok) {
      // The captures are views into the message, so they are copied into strings for the
      // comparison.
      EXPECT_EQ(std::vector<std::string>(caps.begin(), caps.end()), *c.caps) << c.tmpl;
    }
  }
}

TEST(TemplatePattern, AgreesWithBacktrackingOnRandomInputs) {
  // The fixed seed repeats the same inputs on every run, so a reported mismatch can be reproduced.
  std::mt19937 rng(12345);
  const char* alphabet = "ab";
  for (int round = 0; round < 20000; ++round) {
    std::string tmpl;
    // One to six parts, about a third of them wildcards, over two letters and messages of at most
    // 8 bytes. Pieces then occur at several offsets, where lazy choices matter, and the
    // backtracking stays cheap.
    int parts = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < parts; ++i) {
      if (rng() % 3 == 0)
        tmpl += "<*>";
      else
        tmpl.push_back(alphabet[rng() % 2]);
    }
    std::string msg;
    int len = static_cast<int>(rng() % 9);
    for (int i = 0; i < len; ++i) msg.push_back(alphabet[rng() % 2]);
    TemplatePattern p(tmpl);
    std::vector<BytesView> caps;
    bool ok = p.match(msg, caps);
    // The reference reuses the pattern's own pieces, so this compares the matching alone; how a
    // template is split is checked by the fixed cases.
    auto ref = reference(p.pieces(), msg);
    ASSERT_EQ(ok, ref.has_value()) << tmpl << " / " << msg;
    if (ok) {
      ASSERT_EQ(caps, *ref) << tmpl << " / " << msg;
    }
  }
}

TEST(TemplatePattern, HostileLongMessagesFinish) {
  // Many wildcards and pieces that almost match everywhere: a backtracking
  // matcher would take exponential time here.
  std::string msg(100000, 'a');
  std::vector<BytesView> caps;
  // Prefix and suffix fit; the middle piece almost matches at every offset.
  TemplatePattern piece("<*>" + std::string(60, 'a') + "b<*>c");
  EXPECT_FALSE(piece.match(msg + "c", caps));
  TemplatePattern many("<*>a<*>a<*>a<*>a<*>a<*>a<*>a<*>a<*>ab<*>b");
  // The only "b" is the last byte. The piece "ab" could match there, but the wildcard and final
  // "b" after it would have nothing left.
  EXPECT_FALSE(many.match(msg + "b", caps));
  TemplatePattern fits("<*>a<*>a<*>a<*>a<*>a<*>a<*>a<*>a<*>b");
  EXPECT_TRUE(fits.match(msg + "b", caps));
  ASSERT_EQ(caps.size(), 9u);
  // Each of the first eight wildcards takes one byte and the "a" after it another, 16 in all,
  // which leaves 100000 - 16 for the last one before the closing "b".
  EXPECT_EQ(caps.back().size(), 100000u - 16);

  auto codec = codec_with({"<*>a<*>a<*>a<*>b", "x <*>", "<*>"});
  std::string line = "Dec 10 06:55:46 LabSZ sshd[1]: " + std::string(100000, 'a');
  auto r = codec.encode_lines({line}, false);
  // The first two templates fail on this message and the bare "<*>" takes it whole, so the line is
  // templated and the long variable must survive the round trip.
  EXPECT_EQ(r.stats.at("templated"), Value(1));
  EXPECT_EQ(codec.decode(r.streams), line);
}

TEST(MatchTemplate, FirstTemplateInSetOrderWins) {
  auto codec = codec_with({"Connection closed by <*> [preauth]", "Connection closed by <*>",
                           "<*> by <*>"});
  struct Case {
    const char* msg;
    std::optional<size_t> tindex;
    std::vector<std::string> vars;
  };
  // A more specific template has to come before a general one, since the third would also match
  // the first two messages. With a trailing carriage return the first no longer fits, and the
  // second captures "[preauth]" and the return as part of its variable. A wildcard does not cross
  // a newline, so "closed by a\nb" matches nothing.
  const std::vector<Case> cases = {
      {"Connection closed by 1.2.3.4 [preauth]", 0, {"1.2.3.4"}},
      {"Connection closed by 1.2.3.4", 1, {"1.2.3.4"}},
      {"Connection closed by 1.2.3.4 [preauth]\r", 1, {"1.2.3.4 [preauth]\r"}},
      {"Opened by me", 2, {"Opened", "me"}},
      {"nothing", std::nullopt, {}},
      {"closed by a\nb", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto m = codec.match_template(c.msg);
    ASSERT_EQ(m.has_value(), c.tindex.has_value()) << c.msg;
    if (!m) continue;
    EXPECT_EQ(m->tindex, *c.tindex) << c.msg;
    EXPECT_EQ(std::vector<std::string>(m->vars.begin(), m->vars.end()), c.vars) << c.msg;
  }
}

TEST(FillTemplate, PairsPiecesWithVariables) {
  auto codec = codec_with({"a <*> b <*> c", "<*>", "plain", "<*> x", "\xC4\x80 <*>"});
  using Vars = std::vector<BytesView>;
  EXPECT_EQ(codec.fill_template(0, Vars{"1", "2"}), "a 1 b 2 c");
  EXPECT_EQ(codec.fill_template(0, Vars{"1", "2", "surplus"}), "a 1 b 2 c");
  // Output stops at the first gap without a variable: "a ", "1" and " b " are written, and " c" is
  // not. Surplus variables are ignored, so neither count mismatch throws.
  EXPECT_EQ(codec.fill_template(0, Vars{"1"}), "a 1 b ");
  EXPECT_EQ(codec.fill_template(0, Vars{}), "a ");
  EXPECT_EQ(codec.fill_template(1, Vars{}), "");
  EXPECT_EQ(codec.fill_template(2, Vars{"x"}), "plain");
  // The piece before the wildcard is empty and " x" comes after the missing variable, so nothing
  // is written.
  EXPECT_EQ(codec.fill_template(3, Vars{}), "");
  // The set holds indexes 0 to 4, so 5 is the first one out of range.
  EXPECT_THROW(codec.fill_template(5, Vars{}), IndexError);
  try {
    // The codec accepts a template it cannot write as Latin-1; the error comes when it is filled,
    // not when it is loaded.
    codec.fill_template(4, Vars{"x"});
    ADD_FAILURE();
  } catch (const UnicodeEncodeError& e) {
    EXPECT_STREQ(e.what(),
                 "'latin-1' codec can't encode character '\\u0100' in position 0: ordinal not in range(256)");
  }
}

}  // namespace
}  // namespace qv5
