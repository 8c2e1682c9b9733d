/*
 * Checks three text helpers against literal bytes: a forgiving CSV reader, newline translation and
 * the conversion of UTF-8 to Latin-1. The CSV and error cases are tables walked by one loop, so a
 * new case needs just a new row. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/latin1.hpp"

namespace qv5 {
namespace {

using Rows = std::vector<CsvRow>;

TEST(CsvLenient, ReadsRowsLikeTheLenientDialect) {
  struct Case {
    const char* name;
    std::string text;
    Rows rows;
  };
  // Malformed quoting gives rows here, not errors. The last row passes its length explicitly
  // because building a std::string from a bare literal would stop at the NUL.
  const std::vector<Case> cases = {
      {"plain cells", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"no final line end", "a,b", {{"a", "b"}}},
      {"empty cells", ",a,\n", {{"", "a", ""}}},
      {"empty line is a row without cells", "a\n\nb\n", {{"a"}, {}, {"b"}}},
      {"quoted comma and doubled quote", "\"x,\"\"y\"\"\",z\n", {{"x,\"y\"", "z"}}},
      {"quoted cell spans lines", "E1,\"one\ntwo\",3\nE2,x\n", {{"E1", "one\ntwo", "3"}, {"E2", "x"}}},
      {"quote inside an unquoted cell is ordinary", "ab\"c,d\n", {{"ab\"c", "d"}}},
      {"text after the closing quote is appended", "\"ab\"cd,e\n", {{"abcd", "e"}}},
      {"quote after the cell start does not open", " \"a,b\"\n", {{" \"a", "b\""}}},
      {"input ends inside quotes", "x,\"abc", {{"x", "abc"}}},
      {"input ends right after an opening quote", "x,\"", {{"x", ""}}},
      {"empty quoted cell", "\"\",a\n", {{"", "a"}}},
      {"crlf and cr line ends", "a,b\r\nc\rd\n", {{"a", "b"}, {"c"}, {"d"}}},
      {"crlf kept inside quotes", "\"a\r\nb\"\n", {{"a\r\nb"}}},
      {"cells are not trimmed", " a , b \n", {{" a ", " b "}}},
      {"nul is an ordinary byte", std::string("a\0b,c\n", 6), {{std::string("a\0b", 3), "c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_read_lenient(c.text), c.rows) << c.name;
}

TEST(CsvLenient, TranslateNewlines) {
  // A CRLF pair counts as one line end and a lone CR as another, so the closing "\n\r\r\n" gives
  // three newlines.
  EXPECT_EQ(translate_newlines("a\r\nb\rc\n\r\r\n"), "a\nb\nc\n\n\n");
  EXPECT_EQ(translate_newlines(""), "");
}

TEST(Latin1, EncodesAndNamesTheFirstBadRun) {
  EXPECT_EQ(encode_latin1("caf\xC3\xA9 \xC2\xA0"), "caf\xE9 \xA0");
  struct Case {
    std::string text;
    const char* message;
  };
  // Positions count characters, not bytes. In the second case the two-byte é is position 0, the
  // next two characters are 1 and 2, and "!" ends the run, so the later U+0100 goes unreported.
  const std::vector<Case> cases = {
      {"ab\xC4\x80" "c",
       "'latin-1' codec can't encode character '\\u0100' in position 2: ordinal not in range(256)"},
      {"\xC3\xA9\xC4\x80\xE2\x82\xAC!\xC4\x80",
       "'latin-1' codec can't encode characters in position 1-2: ordinal not in range(256)"},
      {"\xF0\x9F\x98\x80",
       "'latin-1' codec can't encode character '\\U0001f600' in position 0: ordinal not in range(256)"},
  };
  for (const auto& c : cases) {
    try {
      encode_latin1(c.text);
      // Reached when nothing was thrown; without it a call that wrongly succeeds would pass.
      ADD_FAILURE() << c.message;
    } catch (const UnicodeEncodeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace qv5
