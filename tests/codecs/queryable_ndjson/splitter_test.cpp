// The line template splitter and the column names of a template.
#include <gtest/gtest.h>

#include <random>

#include "qjson_test_util.hpp"

namespace qv5 {
namespace {

// Segments and cells interleaved: seg0, cell0, seg1, ..., segN.
std::vector<std::string> parts(BytesView line) {
  SplitLine sl = split_line(line);
  std::vector<std::string> out;
  for (size_t i = 0; i < sl.segments.size(); ++i) {
    out.emplace_back(sl.segments[i]);
    if (i < sl.cells.size()) out.emplace_back(sl.cells[i]);
  }
  return out;
}

// Apostrophes stand for double quotes, as in the worked examples.
std::string q(std::string s) {
  for (char& c : s)
    if (c == '\'') c = '"';
  return s;
}

TEST(QjsonSplitter, Table) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      {q("{'id':17,'user':{'name':'ann','tags':['a','b']},'ok':true,'note':null}"),
       V{q("{'id':"), "17", q(",'user':{'name':"), q("'ann'"), q(",'tags':"), q("['a','b']"),
         q("},'ok':"), "true", q(",'note':"), "null", "}"}},
      {q("{'a': -1.5e+3 , 'b' :'x:y', 'c':[1,{'d':']'}], 'e':false}"),
       V{q("{'a': "), "-1.5e+3", q(" , 'b' :"), q("'x:y'"), q(", 'c':"), q("[1,{'d':']'}]"),
         q(", 'e':"), "false", "}"}},
      {"GET /index.html 200", V{"GET /index.html ", "200", ""}},
      {"", V{""}},
      {"{}", V{"{}"}},
      {"abc", V{"abc"}},
      {"42", V{"", "42", ""}},
      {q("'x'"), V{"", q("'x'"), ""}},
      {"[1,2]", V{"", "[1,2]", ""}},
      {"true", V{"", "true", ""}},
      {q("{'a' :1}"), V{q("{'a' :"), "1", "}"}},
      {q("{'a'\t:1}"), V{q("{'a'\t:"), "1", "}"}},
      // CR is no blank: the string is a value and ":" starts the next segment.
      {q("{'a'\r:1}"), V{"{", q("'a'"), "\r:", "1", "}"}},
      {q("{'a':'',\"b\"}"), V{q("{'a':"), q("''"), ",", q("'b'"), "}"}},
      {q("{'a':'b\\'c'}"), V{q("{'a':"), q("'b\\'c'"), "}"}},
      {q("{'a':'b\\\\'}"), V{q("{'a':"), q("'b\\\\'"), "}"}},
      {q("'abc"), V{"", q("'abc"), ""}},
      {q("'ab\\"), V{"", q("'ab\\"), ""}},
      {q("[1,']',2]"), V{"", q("[1,']',2]"), ""}},
      {"[1,2", V{"", "[1,2", ""}},
      {"[1}]", V{"", "[1}", "]"}},
      {q("[{'a':1}]"), V{"", q("[{'a':1}]"), ""}},
      {"-", V{"", "-", ""}},
      {"1.2.3 12-3 1e", V{"", "1.2.3", " ", "12-3", " ", "1e", ""}},
      {"+5", V{"+", "5", ""}},
      {".5", V{".", "5", ""}},
      {"0x1F", V{"", "0", "x", "1", "F"}},
      {"12abc", V{"", "12", "abc"}},
      {"\xb2\xb9", V{"", "\xb2\xb9", ""}},
      {q("'\xb2'"), V{"", q("'\xb2'"), ""}},
      {"untrue", V{"un", "true", ""}},
      {"nullable", V{"", "null", "able"}},
      {"nullnull", V{"", "null", "", "null", ""}},
      {"truefalse", V{"", "true", "", "false", ""}},
      {"tru", V{"tru"}},
      {"fals", V{"fals"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parts(c.line), c.want) << c.line;
}

TEST(QjsonSplitter, BalancedEnd) {
  EXPECT_EQ(detail::balanced_end("[1,[2]],3", 0), 7u);
  EXPECT_EQ(detail::balanced_end("[\"]\"]", 0), 5u);
  EXPECT_EQ(detail::balanced_end("[1}]", 0), 3u);
  EXPECT_EQ(detail::balanced_end("[[", 0), 2u);
  // A closer seen at depth 0 drives the depth negative; it never ends there.
  EXPECT_EQ(detail::balanced_end("]][]", 0), 4u);
  EXPECT_EQ(detail::balanced_end("]][[]", 0), 5u);
}

TEST(QjsonSplitter, RandomBytesRejoinExactly) {
  std::mt19937 rng(17);
  const std::string alphabet = "\"\\[]{}:,- \t0123456789.eE+truefalsnl\xb2\xb3\xb9\r\x80\xff";
  SplitLine reused;  // keeps the buffers of the line before
  for (int iter = 0; iter < 3000; ++iter) {
    std::string line;
    const size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i)
      line.push_back(rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256));
    SplitLine sl = split_line(line);
    ASSERT_EQ(sl.segments.size(), sl.cells.size() + 1) << line;
    std::string joined;
    for (size_t i = 0; i < sl.cells.size(); ++i) {
      joined.append(sl.segments[i]);
      ASSERT_FALSE(sl.cells[i].empty());
      joined.append(sl.cells[i]);
    }
    joined.append(sl.segments.back());
    ASSERT_EQ(joined, line);
    split_line(line, reused);
    ASSERT_EQ(reused.segments, sl.segments) << line;
    ASSERT_EQ(reused.cells, sl.cells) << line;
  }
}

TEST(QjsonSplitter, ColumnNames) {
  struct Case {
    std::string segment;
    size_t c;
    std::string want;
  };
  const std::vector<Case> cases = {
      {q("{'id':"), 0, "id"},
      {q(",'user':{'name':"), 1, "name"},
      {q(" , 'b' :"), 1, "b"},
      {q("{'a': "), 0, "a"},
      {q("{'a':\xa0"), 0, "a"},
      {q("{'a':\r"), 0, "a"},
      {q("{'a':\x01"), 3, "[3]"},
      {"", 0, "[0]"},
      {"GET /index.html ", 0, "[0]"},
      {q("{'k\\'x':"), 0, q("k\\'x")},
      {q("{'a\\\\':"), 0, q("a\\\\")},
      {q("'x', 'y':"), 2, "y"},
      {q("{'a' : :"), 0, "[0]"},
      {q("{'a\\"), 0, "[0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::column_name(c.segment, c.c), c.want) << c.segment;
}

TEST(QjsonSplitter, ColumnPaths) {
  // The keys of the enclosing objects lead a column's name; arrays and
  // strings are values, so brackets inside them never open a level.
  struct Case {
    std::string line;
    std::vector<Bytes> want;
  };
  const std::vector<Case> cases = {
      {q("{'user':{'id':1,'name':'a'},'item':{'id':2},'id':3}"), {"user.id", "user.name", "item.id", "id"}},
      {q("{'a':{'b':{'c':true}},'d':null}"), {"a.b.c", "d"}},
      {q("{'a':[{'x':1}],'b':{'s':'{not an object}'}}"), {"a", "b.s"}},
      {q("{'o':{'k\\'q':1}}"), {q("o.k\\'q")}},
      {q("{'a':{},'b':{'c':1}}"), {"b.c"}},
      {"17", {"[0]"}},
  };
  for (const auto& c : cases) {
    SplitLine sl = split_line(c.line);
    std::vector<Bytes> names;
    for (size_t i = 0; i + 1 < sl.segments.size(); ++i) names.push_back(detail::column_name(sl.segments[i], i));
    std::vector<Bytes> segments(sl.segments.begin(), sl.segments.end());
    EXPECT_EQ(detail::column_paths(segments, names), c.want) << c.line;
  }
  // A template that does not fit its names gives the names back.
  EXPECT_EQ(detail::column_paths({q("{'a':")}, {"a"}), (std::vector<Bytes>{"a"}));

  // 1,000 values under 1,000 levels of objects would need about 2 MB of
  // paths from a 12 KB template: the names stand for them instead.
  std::vector<Bytes> segments{"{"}, names;
  for (int d = 0; d < 1000; ++d) segments[0] += q("'a':{");
  segments[0] += q("'v':");
  for (int i = 0; i < 1000; ++i) {
    names.push_back("v");
    segments.push_back(i + 1 < 1000 ? q(",'v':") : std::string(1000, '}') + "}");
  }
  EXPECT_EQ(detail::column_paths(segments, names), names);
  segments.resize(3);
  names.resize(2);
  segments[2] = std::string(1000, '}') + "}";
  const std::vector<Bytes> paths = detail::column_paths(segments, names);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[1].size(), 2001u);  // "a." 1,000 times, then "v"
}

}  // namespace
}  // namespace qv5
