// The derivation rules: one derived and one stored twin per rule, and the
// cases in which the test must miss.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codecs/json_derive_codec/json_derive_codec.hpp"
#include "core/lines.hpp"
#include "core/varint.hpp"
#include "tests/support/bytes.hpp"

namespace qv5 {
namespace {

// Takes the codec by reference so that a test can make several calls on one instance and see what
// carries over. It splits the text itself and needs no file.
LinesResult encode_text(ShredDeriveJSON& codec, BytesView text) {
  TextLines t = split_text_lines(text);
  return codec.encode_lines(t.lines, t.trailing_newline);
}

int64_t derived_of(const LinesResult& r) { return r.stats.at("derived").as<int64_t>(); }

// Builds the compact text of an object from (path, leaf text) pairs in
// order; members that share a path prefix share their object, and a "*"
// atom is an array holding one element.
struct Tree {
  // Used while kids is empty; once a node has children, text() ignores it.
  std::string leaf;
  // A vector rather than a map, because insertion order becomes member order in the text, and the
  // rules depend on which leaf comes first. The pointer lets a Tree hold nodes of its own, still
  // incomplete, type.
  std::vector<std::pair<std::string, std::unique_ptr<Tree>>> kids;

  // Paths start with a slash, so the search for the next one begins at index 1. For "/actor/id" it
  // is found at 6, the atom is the 5 characters "actor", and the call recurses with "/id"; that
  // call recurses with an empty path, which sets the leaf.
  void add(std::string_view path, const std::string& text) {
    if (path.empty()) {
      leaf = text;
      return;
    }
    const size_t slash = path.find('/', 1);
    const std::string atom(path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1));
    Tree* kid = nullptr;
    for (auto& [k, t] : kids)
      if (k == atom) kid = t.get();
    if (!kid) {
      kids.emplace_back(atom, std::make_unique<Tree>());
      kid = kids.back().second.get();
    }
    kid->add(slash == std::string_view::npos ? std::string_view() : path.substr(slash), text);
  }
  std::string text() const {
    if (kids.empty()) return leaf;
    // An array is written just when "*" is the sole child; beside other members it would come out
    // as an ordinary key.
    if (kids.size() == 1 && kids[0].first == "*") return "[" + kids[0].second->text() + "]";
    std::string s = "{";
    for (size_t i = 0; i < kids.size(); ++i)
      s += (i ? ",\"" : "\"") + kids[i].first + "\":" + kids[i].second->text();
    return s + "}";
  }
};

// The content each source path gets in the fixtures.
std::string source_leaf(const std::string& path) {
  // Ids and the pull request number are bare JSON numbers while the other contents keep their
  // quotes, so unquoted() has both forms to handle when a target is put together.
  if (path == "/actor/id" || path == "/org/id") return "42";
  if (path == "/payload/pull_request/number") return "7";
  if (path.find("sha") != std::string::npos) return "\"6dcb09b\"";
  if (path == "/repo/name") return "\"octo/hello\"";
  return "\"octo\"";
}

std::string unquoted(const std::string& leaf) {
  return leaf[0] == '"' ? leaf.substr(1, leaf.size() - 2) : leaf;
}

// A rule's target text is its parts with the source contents between them, so parts needs one
// entry more than sources: parts P0, P1 and source S give P0 S P1 inside quotes. The twin that
// must be stored differs by one x before the closing quote.
TEST(DeriveRules, EachRuleDerivesItsTargetAndStoresAnyOtherText) {
  for (size_t r = 0; r < RULES.size(); ++r) {
    const auto& rule = RULES[r];
    std::string target = "\"";
    for (size_t i = 0; i < rule.sources.size(); ++i)
      target += rule.parts[i] + unquoted(source_leaf(rule.sources[i]));
    target += rule.parts.back() + "\"";
    for (bool hit : {true, false}) {
      Tree t;
      t.add("/type", "\"Event\"");
      // Sources go in before the target, because a rule can use just the source values already met
      // when the target is reached.
      for (const auto& src : rule.sources) t.add(src, source_leaf(src));
      t.add(rule.target, hit ? target : target.substr(0, target.size() - 1) + "x\"");
      const std::string line = t.text() + "\n";
      ShredDeriveJSON codec;
      LinesResult res = encode_text(codec, line);
      EXPECT_EQ(derived_of(res), hit ? 1 : 0) << r << " " << line;
      // The target is the last leaf, so its token ends the tape.
      const Bytes& tape = res.streams.at("tape");
      // The token is followed by a single byte here: the rule's index for a derived leaf, the
      // column id for a stored one.
      EXPECT_EQ(tape[tape.size() - 2], hit ? T_DERIVED : T_LEAF) << r;
      if (hit) {
        EXPECT_EQ(tape.back(), static_cast<char>(r));
      }
      // Decoding with a new codec shows that the streams carry all that is needed, with nothing
      // left behind in the encoder.
      EXPECT_EQ(ShredDeriveJSON().decode(res.streams), line) << r;
    }
  }
}

// The 14 derived leaves are three in actor, one in repo, eight under _links and two in org. The
// ids, names, number and sha they are built from stay stored.
TEST(DeriveRules, PullRequestEventDerivesEveryUrl) {
  const std::string api = "https://api.github.com/repos/octo/hello";
  const std::string line =
      R"({"id":"1","type":"PullRequestEvent","actor":{"id":42,"login":"octo","display_login":"octo",)"
      R"("url":"https://api.github.com/users/octo","avatar_url":"https://avatars.githubusercontent.com/u/42?"},)"
      R"("repo":{"id":9,"name":"octo/hello","url":")" + api + R"("},)"
      R"("payload":{"pull_request":{"number":7,"head":{"sha":"6dcb09b"},"_links":{)"
      R"("self":{"href":")" + api + R"(/pulls/7"},"html":{"href":"https://github.com/octo/hello/pull/7"},)"
      R"("issue":{"href":")" + api + R"(/issues/7"},"comments":{"href":")" + api + R"(/issues/7/comments"},)"
      R"("review_comments":{"href":")" + api + R"(/pulls/7/comments"},)"
      R"("review_comment":{"href":")" + api + R"(/pulls/comments{/number}"},)"
      R"("commits":{"href":")" + api + R"(/pulls/7/commits"},"statuses":{"href":")" + api +
      R"(/statuses/6dcb09b"}}}},)"
      R"("org":{"id":5,"login":"acme","url":"https://api.github.com/orgs/acme",)"
      R"("avatar_url":"https://avatars.githubusercontent.com/u/5?"}})" "\n";
  ShredDeriveJSON codec;
  LinesResult r = encode_text(codec, line);
  EXPECT_EQ(derived_of(r), 14);
  // Each URL in the line is the target of some rule, so not even a prefix of one may reach the
  // stored values.
  EXPECT_EQ(r.streams.at("values").find("https"), Bytes::npos);
  EXPECT_EQ(ShredDeriveJSON().decode(r.streams), line);
}

// A target is compared with the latest value in its source column. In the four-line case the first
// line has no login yet and is stored; the second and third repeat the login of the line before
// and are derived; "zed" meets "cy" and is stored. That gives 2.
TEST(DeriveRules, Misses) {
  struct Case {
    const char* name;
    std::vector<Bytes> calls;  // one encode_lines call each, all on one codec
    int64_t derived;           // in the last call
    // In the first case display_login asks for login's column before its own, so login gets column
    // 0 and display_login column 1; the tape shows these ids swapped against the order in the
    // text.
    Bytes tape, value_index;   // of the last call, when given
  } cases[] = {
      {"display_login before login in the first line: stored, its column after login's",
       {R"({"actor":{"display_login":"ann","login":"ann"}})"}, 0,
       test::hx("01 01 00 01 02 01 00 01 02 00 00"), test::hx("02 05 05")},
      {"later lines test against the login of earlier lines",
       {R"({"actor":{"display_login":"ann","login":"ann"}})" "\n"
        R"({"actor":{"display_login":"ann","login":"bob"}})" "\n"
        R"({"actor":{"display_login":"bob","login":"cy"}})" "\n"
        R"({"actor":{"display_login":"zed","login":"dee"}})"},
       2, "", ""},
      {"avatar with a size query",
       {R"({"actor":{"id":42,"avatar_url":"https://avatars.githubusercontent.com/u/42?s=460"}})"}, 0, "", ""},
      {"avatar without one",
       {R"({"actor":{"id":42,"avatar_url":"https://avatars.githubusercontent.com/u/42?"}})"}, 1, "", ""},
      {"numeric target", {R"({"actor":{"login":"5","display_login":5}})"}, 0, "", ""},
      {"login with a quote", {R"({"actor":{"login":"a\"b","display_login":"a\"b"}})"}, 0, "", ""},
      {"a second call forgets the first",
       {R"({"actor":{"login":"ann"}})", R"({"actor":{"display_login":"ann","login":"ann"}})"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    ShredDeriveJSON codec;
    LinesResult r;
    // Each call replaces r, so the checks below see the last call alone. Its streams must decode
    // without those of the earlier calls.
    for (const Bytes& text : c.calls) r = encode_text(codec, text);
    EXPECT_EQ(derived_of(r), c.derived) << c.name;
    if (!c.tape.empty()) {
      EXPECT_EQ(r.streams.at("tape"), c.tape) << c.name;
      EXPECT_EQ(r.streams.at("value_index"), c.value_index) << c.name;
    }
    EXPECT_EQ(ShredDeriveJSON().decode(r.streams), c.calls.back()) << c.name;
  }
}

// The actor object by itself reserves nothing: the two columns belong to type and actor/name.
TEST(DeriveRules, OtherRecordsRequestNoSourceColumn) {
  ShredDeriveJSON codec;
  LinesResult r = encode_text(codec, R"({"type":"x","actor":{"name":"q"}})");
  EXPECT_EQ(r.stats.at("columns").as<int64_t>(), 2);
  // A target alone allocates its source column first, which stays empty.
  r = encode_text(codec, R"({"repo":{"url":"u"}})");
  EXPECT_EQ(r.streams.at("value_index"), test::hx("02 00 03"));
  // The explicit length is needed because the text begins with a zero byte, which separates the
  // empty first column from the second; without it the literal would end at once.
  EXPECT_EQ(r.streams.at("values"), Bytes("\0\"u\"", 4));
}

}  // namespace
}  // namespace qv5
