// The canonical JSON text writer, the parse wrapper and the temporary
// directory guard.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <tuple>

#include "core/files.hpp"
#include "core/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

TEST(JsonDumps, CanonicalText) {
  Json rec = Json::object();
  rec["name"] = "d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80 \"q\" \\ \x7F\x01\n\r\t\b\f";
  rec["size"] = 1234;
  rec["neg"] = -5;
  rec["big"] = uint64_t(18446744073709551615u);
  rec["f"] = 1.5;
  rec["e"] = 1e16;
  rec["tiny"] = 1e-05;
  rec["whole"] = 123.0;
  rec["list"] = Json::array({true, false, nullptr, Json::array(), Json::object()});
  const std::string expected =
      "{\"name\": \"d\\u00e9j\\u00e0/\\ud83d\\ude00 \\\"q\\\" \\\\ \\u007f\\u0001\\n\\r\\t\\b\\f\", "
      "\"size\": 1234, \"neg\": -5, \"big\": 18446744073709551615, \"f\": 1.5, \"e\": 1e+16, "
      "\"tiny\": 1e-05, \"whole\": 123.0, \"list\": [true, false, null, [], {}]}";
  EXPECT_EQ(json_dumps(rec), expected);
  EXPECT_EQ(json_dumps(Json::array()), "[]");

  JsonDumpsOptions compact;
  compact.compact = true;
  compact.sort_keys = true;
  compact.ensure_ascii = false;
  Json small = Json::object();
  small["b"] = Json::array({1, 2});
  small["a"] = "\xC3\xA9\x7F";
  EXPECT_EQ(json_dumps(small, compact), "{\"a\":\"\xC3\xA9\x7F\",\"b\":[1,2]}");

  Json specials = Json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(json_dumps(specials), "[NaN, Infinity, -Infinity]");
  // Text that is not UTF-8 has no JSON form.
  EXPECT_THROW(json_dumps(Json("caf\xE9")), UnicodeDecodeError);
}

TEST(JsonLoads, KeepsOrderAndRefusesBadText) {
  Json j = json_loads("{\"z\": 1, \"a\": [\"x\"]}");
  EXPECT_EQ(j.begin().key(), "z");
  EXPECT_EQ(json_dumps(j), "{\"z\": 1, \"a\": [\"x\"]}");
  for (const char* bad : {"", "[", "{\"a\" 1}", "[1] x", "\"\xE9\""})
    EXPECT_THROW(json_loads(bad), JSONDecodeError) << bad;
  // What a reader is told: where and why, never the parser's exception tag.
  const std::pair<std::string, std::string> said[] = {
      {"not json", "not valid JSON at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
      {"[1] x", "not valid JSON at line 1, column 5: syntax error while parsing value - invalid literal"},
      {"[1e999]", "not valid JSON: number overflow parsing '1e999'"},
      {std::string(1001, '['), "not valid JSON: nested deeper than 1000 levels"},
      // A token that runs on is shown by its start and length, not whole.
      {"\"" + std::string(100000, 'x'),
       "not valid JSON at line 1, column 100002: syntax error while parsing value - invalid string: missing closing "
       "quote; last read: '\"" + std::string(47, 'x') + "...' (100001 bytes)"},
      {"{\"a\" \"" + std::string(200, 'k'),
       "not valid JSON at line 1, column 207: syntax error while parsing object separator - invalid string: "
       "missing closing quote; last read: '\"" + std::string(47, 'k') + "...' (201 bytes); expected ':'"},
      // Shortened at the start of a character, so the sentence stays UTF-8.
      {"[\"" + [] { std::string e; for (int i = 0; i < 100; ++i) e += "\xC3\xA9"; return e; }(),
       "not valid JSON at line 1, column 203: syntax error while parsing value - invalid string: missing closing "
       "quote; last read: '\"" + [] { std::string e; for (int i = 0; i < 23; ++i) e += "\xC3\xA9"; return e; }() +
           "...' (201 bytes)"},
  };
  for (const auto& [text, sentence] : said) {
    try {
      json_loads(text);
      ADD_FAILURE() << text << " was taken";
    } catch (const JSONDecodeError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, sentence.size()), sentence) << text;
      EXPECT_EQ(std::string(e.what()).find("json.exception"), std::string::npos) << e.what();
      EXPECT_LT(std::string(e.what()).size(), 300u) << text.size();
    }
  }
}

// A document read with its numbers' texts: each number that became a double
// gives back the text it was read from, wherever it stands; integers that
// fit 64 bits, texts and the rest give none, and a member named twice gives
// its last value's text.
TEST(JsonWithNumbers, EachDoubleKeepsItsText) {
  const JsonWithNumbers j(
      R"({"a": [18446744073709551700, 1, "2", 0.1000000000000000000001], "b": {"c": [[-9223372036854775809]]},)"
      R"( "d": 18446744073709551615, "e": 1.5e3, "f": 1.0, "f": 2.50})");
  const Json& d = j.doc();
  const std::pair<const Json*, const char*> cases[] = {
      {&d["a"][0], "18446744073709551700"},
      {&d["a"][1], nullptr},
      {&d["a"][2], nullptr},
      {&d["a"][3], "0.1000000000000000000001"},
      {&d["b"]["c"][0][0], "-9223372036854775809"},
      {&d["d"], nullptr},
      {&d["e"], "1.5e3"},
      {&d["f"], "2.50"},
      {&d["a"], nullptr},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(value->dump());
    const std::string* got = j.number_text(*value);
    if (!text) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, text);
    }
  }
  // A copy is another value: it has no text of this document.
  const Json copy = d["a"][0];
  EXPECT_EQ(j.number_text(copy), nullptr);
  // A number standing alone.
  const JsonWithNumbers alone("1e2");
  ASSERT_NE(alone.number_text(alone.doc()), nullptr);
  EXPECT_EQ(*alone.number_text(alone.doc()), "1e2");
  // The same refusals as json_loads, but for a number past a double's range
  // (below).
  for (const char* bad : {"", "[", "[1] x"}) EXPECT_THROW(JsonWithNumbers{bad}, JSONDecodeError) << bad;
  EXPECT_THROW(JsonWithNumbers(std::string(1001, '[')), JSONDecodeError);
}

// A number no double holds (1E400) is a number, as the command line reads
// the same text: an infinite double of its sign with its text kept, beside
// the other numbers and their texts; what is no JSON stays refused, an
// overflowing number in it or not, in the parser's words.
TEST(JsonWithNumbers, NumbersPastADoubleKeepTheirText) {
  const JsonWithNumbers j(R"({"w": [1E400, -1e999], "x": "1E400", "y": [2.5, 7, 1e-400], "z": {"1e999": 1e+400}})");
  const Json& d = j.doc();
  const std::tuple<const Json*, double, const char*> cases[] = {
      {&d["w"][0], HUGE_VAL, "1E400"},  {&d["w"][1], -HUGE_VAL, "-1e999"}, {&d["y"][0], 2.5, "2.5"},
      {&d["y"][2], 0.0, "1e-400"},      {&d["z"]["1e999"], HUGE_VAL, "1e+400"},
  };
  for (const auto& [value, number, text] : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(value->is_number_float());
    EXPECT_EQ(value->get<double>(), number);
    ASSERT_NE(j.number_text(*value), nullptr);
    EXPECT_EQ(*j.number_text(*value), text);
  }
  EXPECT_EQ(d["x"], "1E400");
  EXPECT_EQ(d["y"][1], 7);
  EXPECT_EQ(j.number_text(d["y"][1]), nullptr);
  const JsonWithNumbers alone("-1E400");
  EXPECT_EQ(alone.doc().get<double>(), -HUGE_VAL);
  for (const char* bad : {"[1e999,]", "[1e999x]", "[01e999]", "[1e999 1]", "[1e999e5]", "{\"a\": 1e999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(JsonWithNumbers{bad}, JSONDecodeError);
  }
  // Its places in the text are those of the text as written.
  try {
    JsonWithNumbers("[1e999, 1e999, x]");
    ADD_FAILURE() << "accepted";
  } catch (const JSONDecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("column 16"), std::string::npos) << e.what();
  }
}

TEST(TempDirectory, MadeWithPrefixAndRemovedWithContents) {
  test::PrivateTmpdir tmp;
  std::string kept;
  {
    TempDirectory d("qv5b");
    kept = d.path();
    EXPECT_EQ(std::filesystem::path(kept).filename().string().rfind("qv5b", 0), 0u);
    EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::filesystem::create_directories(kept + "/a/b");
    write_file(kept + "/a/b/f", "x");
    std::filesystem::create_directory_symlink(tmp.dir().dir(), kept + "/link");
  }
  EXPECT_FALSE(path_exists(kept));
  EXPECT_TRUE(tmp.entries().empty());
  EXPECT_TRUE(path_exists(tmp.dir().dir()));  // a link inside is removed, not followed
}

// A request names each member once: wherever an object names one twice
// (the same name, also written with escapes), the parse is refused with a
// sentence naming the member and the way to its object, on both request
// parsers; a text that is no JSON stays a JSONDecodeError, and the parse
// that keeps the last is unchanged.
TEST(JsonRequest, AMemberNamedTwiceIsRefusedWhereverItStands) {
  const struct {
    const char* text;
    const char* sentence;  // nullptr: accepted
  } cases[] = {
      {R"({"limit": 1, "limit": 5})", "'limit' is given twice"},
      {R"({"where": {"id": [0, 3], "id": [5, 6]}})", "'id' is given twice in 'where'"},
      {R"({"a": [{"b": 1}, {"c": {"d": 1, "\u0064": 2}}]})", "'d' is given twice in 'c' of '1' of 'a'"},
      {R"({"params": {"arguments": {"sql": "A", "sql": "B"}}})", "'sql' is given twice in 'arguments' of 'params'"},
      // One name in two objects, and names that differ only in case, are
      // no member given twice.
      {R"({"a": {"x": 1}, "b": {"x": 2}, "x": 3, "X": 4})", nullptr},
      {R"([{"x": 1}, {"x": 2}])", nullptr},
      {"", nullptr},  // an empty body is the empty request
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.sentence) {
      EXPECT_NO_THROW(JsonRequest{c.text});
      if (*c.text) {
        EXPECT_NO_THROW(json_loads(c.text, JSON_MAX_DEPTH, DuplicateMembers::refuse));
      }
      continue;
    }
    for (int parser = 0; parser < 2; ++parser) {
      try {
        if (parser == 0)
          JsonRequest{c.text};
        else
          json_loads(c.text, JSON_MAX_DEPTH, DuplicateMembers::refuse);
        ADD_FAILURE() << "accepted by parser " << parser;
      } catch (const DuplicateMember& e) {
        EXPECT_EQ(std::string(e.what()), c.sentence) << parser;
      }
    }
    EXPECT_NO_THROW(json_loads(c.text));
  }
  const DuplicateMember e = [] {
    try {
      JsonRequest(R"({"params": {"arguments": {"sql": "A", "sql": "B"}}})");
    } catch (const DuplicateMember& d) {
      return d;
    }
    return DuplicateMember({}, "");
  }();
  EXPECT_EQ(e.parents(), (std::vector<std::string>{"params", "arguments"}));
  EXPECT_EQ(e.key(), "sql");
  EXPECT_THROW(JsonRequest("{\"a\": "), JSONDecodeError);
  // The request parser keeps a number's text, as JsonWithNumbers does; the
  // plain one refuses a number past a double's range, as json_loads does.
  const JsonRequest numbers(R"({"limit": 1.50})");
  ASSERT_NE(numbers.number_text(numbers.doc()["limit"]), nullptr);
  EXPECT_EQ(*numbers.number_text(numbers.doc()["limit"]), "1.50");
  EXPECT_THROW(json_loads(R"({"x": 1e999})", JSON_MAX_DEPTH, DuplicateMembers::refuse), JSONDecodeError);
}

}  // namespace
}  // namespace qv5
