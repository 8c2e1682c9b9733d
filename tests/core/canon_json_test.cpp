// The canonical compact JSON check and the string literal decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/canon_json.hpp"

namespace qv5 {
namespace {

using namespace std::string_literals;

// Each row pairs one line with the verdict expected from scan_object. A line passes when its bytes
// are exactly what the compact form would spell, so many rejected rows are valid JSON in another
// spelling. Floats show the rule best: 1e15 is refused because that value is spelled
// 1000000000000000.0, while one power higher 1e16 is refused in favour of 1e+16. The row with ten
// keys and a second k3 checks that a repeat is found across a larger object, not just between
// neighbours.
TEST(CanonicalJson, LineTable) {
  struct Case {
    Bytes line;
    bool canonical;
  } cases[] = {
      {"{}", true},
      {R"({"a":1,"b":[true,false,null],"c":{"d":"x"}})", true},
      {R"({"a": 1})", false},            // blank after the colon
      {R"({ "a":1})", false},            // blank after the brace
      {R"({"a":1} )", false},            // blank after the object
      {"{\"a\":1}\r", false},            // carriage return at the end
      {"", false},
      {"[1,2]", false},                  // not an object
      {R"("x")", false},
      {R"({"a":"\/"})", false},          // the writer writes "/" as itself
      {R"({"a":"\u0041"})", false},      // ... and "A"
      {R"({"a":"\u001f"})", true},       // control characters as \u00xx
      {R"({"a":"\u001F"})", false},      // ... in lower case only
      {R"({"a":"\u0008"})", false},      // \b has its short form
      {R"({"a":"\b\f\n\r\t\"\\"})", true},
      {R"({"a":"\u0000"})", true},
      {"{\"a\":\"\t\"}", false},         // raw tab inside a string
      {"{\"a\":\"\xe9\"}", true},        // a byte above 0x7F as itself
      {"{\"\xc3\xa9\":\"\xff\x7f\"}", true},
      {R"({"a":"\u00e9"})", false},      // escaped instead of written
      {R"({"a":1.5})", true},
      {R"({"a":1.50})", false},
      {R"({"a":1.0})", true},
      {R"({"a":1e5})", false},           // written 100000.0
      {R"({"a":1E5})", false},
      {R"({"a":100000.0})", true},
      {R"({"a":-0})", false},            // reads as 0
      {R"({"a":-0.0})", true},
      {R"({"a":0})", true},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":1e15})", false},
      {R"({"a":1000000000000000.0})", true},
      {R"({"a":1e16})", false},
      {R"({"a":1e+16})", true},
      {R"({"a":1e-05})", true},
      {R"({"a":0.0001})", true},
      {R"({"a":0.1})", true},
      {R"({"a":5e-324})", true},
      {R"({"a":1.7976931348623157e+308})", true},
      {R"({"a":1E400})", false},         // reads as Infinity
      {R"({"a":1e-400})", false},        // reads as 0.0
      {R"({"a":123456789012345678901234567890})", true},
      {R"({"a":-123456789012345678901234567890})", true},
      {R"({"a":NaN,"b":Infinity,"c":-Infinity})", true},
      {R"({"a":nan})", false},
      {R"({"a":tru})", false},
      {R"({"a":1,"a":2})", false},       // repeated key
      {R"({"a":{"b":1},"c":{"b":2}})", true},  // same key in two objects
      {R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k3":0})", false},
      {R"({"a":[1,2,]})", false},
      {R"({"a":1,})", false},
      {R"({"a":[}])", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":"x)", false},
  };
  // One scanner serves the whole table, so a refused line must leave nothing behind that changes
  // the verdict on the next one. The depth limit of 1000 is far above what the rows nest, so depth
  // decides none of them.
  CanonicalJsonScanner scanner(1000);
  for (const auto& c : cases) EXPECT_EQ(scanner.scan_object(c.line), c.canonical) << c.line;
}

// Checks the item list that a successful scan leaves in the scanner: a container comes before its
// contents, and a key comes right before its value.
TEST(CanonicalJson, ItemsInDocumentOrder) {
  CanonicalJsonScanner scanner(10);
  const Bytes line = R"({"a":[1,"x"],"b":{}})";
  ASSERT_TRUE(scanner.scan_object(line));
  std::vector<std::string> got;
  for (const JsonItem& it : scanner.items()) {
    // Indexed by the numeric value of JsonItemKind, so the order here must match the enum: object
    // 0, array 1, key 2, leaf 3.
    const char* kinds[] = {"obj", "arr", "key", "leaf"};
    std::string s = kinds[static_cast<int>(it.kind)];
    // The size field has two meanings. For a container it counts the direct children, so the root
    // with keys a and b gives 2; for a key or leaf it is a length in bytes from pos, quotes
    // included, so "x" has size 3.
    if (it.kind == JsonItemKind::kObject || it.kind == JsonItemKind::kArray)
      s += " " + std::to_string(it.size);
    else
      s += " " + line.substr(it.pos, it.size);
    got.push_back(s);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"obj 2", "key \"a\"", "arr 2", "leaf 1", "leaf \"x\"",
                                           "key \"b\"", "obj 0"}));
}

TEST(CanonicalJson, DepthLimit) {
  // The root object is level 1; containers deeper than the limit make the
  // line not canonical, empty ones included.
  auto nested = [](size_t arrays) {
    // The result has arrays + 1 levels, since the object counts too: nested(4) is {"a":[[[[]]]]},
    // five levels deep.
    return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  CanonicalJsonScanner scanner(5);
  EXPECT_TRUE(scanner.scan_object(nested(4)));
  EXPECT_FALSE(scanner.scan_object(nested(5)));
  // A million levels also shows that depth does not exhaust the call stack, which one recursive
  // call per level would risk.
  CanonicalJsonScanner deep(1000000);
  EXPECT_TRUE(deep.scan_object(nested(999999)));
  EXPECT_FALSE(deep.scan_object(nested(1000000)));
}

// Runs the decoder over whole literals, quotes included, in its three text modes. The surrogate
// pair rows combine two escapes into one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four
// bytes in UTF-8. The modes kUtf8 and kUtf8Valid agree on such pairs and differ on a lone half.
TEST(JsonStringLiteral, DecodeTable) {
  struct Case {
    Bytes literal;
    JsonTextMode mode;
    bool ok;
    // Compared when decoding succeeds; the refused rows leave it empty and do not check the
    // output. The expected NUL byte needs the s suffix, because a plain "\0" would become an empty
    // string.
    Bytes decoded;
  } cases[] = {
      {R"("")", JsonTextMode::kLatin1, true, ""},
      {R"("abc")", JsonTextMode::kLatin1, true, "abc"},
      {R"("a\"b\\c\/d")", JsonTextMode::kLatin1, true, "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", JsonTextMode::kLatin1, true, "\b\f\n\r\t"},
      {R"("\u0000")", JsonTextMode::kLatin1, true, "\0"s},
      {R"("\u00E9\u00e9")", JsonTextMode::kLatin1, true, "\xe9\xe9"},
      {R"("\u00e9")", JsonTextMode::kUtf8, true, "\xc3\xa9"},
      {R"("\ud83d\ude00")", JsonTextMode::kUtf8, true, "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", JsonTextMode::kUtf8, true, "\xed\xa0\xbd"},  // lone surrogate, WTF-8
      {R"("\ude00\ud83d")", JsonTextMode::kUtf8, true, "\xed\xb8\x80\xed\xa0\xbd"},
      {R"("\ud83d\ude00")", JsonTextMode::kUtf8Valid, true, "\xf0\x9f\x98\x80"},
      {R"("\ud83d!")", JsonTextMode::kUtf8Valid, true, "\xef\xbf\xbd!"},  // lone surrogate, U+FFFD
      {R"("\ude00\ud83d")", JsonTextMode::kUtf8Valid, true, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe9\"", JsonTextMode::kLatin1, true, "\xe9"},
      {R"("abc)", JsonTextMode::kLatin1, false, ""},
      {R"("a"b")", JsonTextMode::kLatin1, false, ""},
      {R"("a" )", JsonTextMode::kLatin1, false, ""},
      {R"("\x")", JsonTextMode::kLatin1, false, ""},
      {R"("\u12")", JsonTextMode::kLatin1, false, ""},
      {R"("\u12g4")", JsonTextMode::kLatin1, false, ""},
      {"\"\t\"", JsonTextMode::kLatin1, false, ""},
      {R"(abc)", JsonTextMode::kLatin1, false, ""},
      {R"(")", JsonTextMode::kLatin1, false, ""},
      {R"("\")", JsonTextMode::kLatin1, false, ""},
  };
  for (const auto& c : cases) {
    Bytes out;
    const bool ok = json_string_literal_decode(c.literal, out, c.mode);
    EXPECT_EQ(ok, c.ok) << c.literal;
    // A wrong verdict is already reported above, so the bytes are compared just when success was
    // both expected and returned.
    if (ok && c.ok) {
      EXPECT_EQ(out, c.decoded) << c.literal;
    }
  }
}

TEST(JsonStringLiteral, WideCharactersInLatin1Mode) {
  // Starts non-empty to show that decoding appends to the output instead of replacing it.
  Bytes out = "pre";
  std::vector<WideChar> wide;
  ASSERT_TRUE(json_string_literal_decode(R"("a\u0100\ud83d\ude00b")", out, JsonTextMode::kLatin1, &wide));
  // Each character above 0xFF leaves one '?' as a placeholder, and the surrogate pair counts as
  // one character, so two wide characters give two marks.
  EXPECT_EQ(out, "prea??b");
  ASSERT_EQ(wide.size(), 2u);
  // Offsets count from where this literal's text begins, not from the start of the output. With
  // "pre" already there, offset 1 is the '?' at index 3 + 1 = 4, so a caller that appends must add
  // the earlier length.
  EXPECT_EQ(wide[0].at, 1u);
  EXPECT_EQ(wide[0].cp, U'\u0100');
  EXPECT_EQ(wide[1].at, 2u);
  EXPECT_EQ(wide[1].cp, U'\U0001F600');
}

}  // namespace
}  // namespace qv5
