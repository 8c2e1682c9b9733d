// Range header values against entities of known length: the accepted forms,
// the malformed ones, the unsatisfiable ones, and numbers past 64 bits.
#include "core/http_server/byte_range.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv5::http {
namespace {

// "absent", "start-end", "malformed", "malformed: suffix length must be
// positive" or "unsatisfiable".
std::string outcome(std::optional<std::string_view> value, uint64_t total) {
  try {
    const auto span = parse_byte_range(value, total);
    if (!span) return "absent";
    return std::to_string(span->first) + "-" + std::to_string(span->second);
  } catch (const RangeNotSatisfiable& e) {
    return std::string("unsatisfiable") + e.what();
  } catch (const ValueError& e) {
    const std::string msg = e.what();
    return msg == "suffix length must be positive" ? "malformed: " + msg : "malformed";
  }
}

struct Case {
  std::optional<std::string> value;
  uint64_t total;
  std::string expected;
};

TEST(ByteRange, EveryFormAgainstItsEntity) {
  const std::string digits30(30, '9');
  const std::vector<Case> cases = {
      // An entity of 1000 bytes.
      {std::nullopt, 1000, "absent"},
      {"", 1000, "absent"},
      {"items=0-99", 1000, "absent"},
      {"Bytes=0-99", 1000, "absent"},
      {" bytes=0-99", 1000, "absent"},
      {"bytes=0-99", 1000, "0-99"},
      {"bytes=500-", 1000, "500-999"},
      {"bytes=500", 1000, "500-999"},
      {"bytes=0-5000", 1000, "0-999"},
      {"bytes=-100", 1000, "900-999"},
      {"bytes=-5000", 1000, "0-999"},
      {"bytes= 0 - 99", 1000, "0-99"},
      {"bytes=+5-9", 1000, "5-9"},
      {"bytes=999-999", 1000, "999-999"},
      {"bytes=0-0", 1000, "0-0"},
      {"bytes=1000-", 1000, "unsatisfiable"},
      {"bytes=1000-1000", 1000, "unsatisfiable"},
      {"bytes=5-3", 1000, "unsatisfiable"},
      {"bytes=5--3", 1000, "unsatisfiable"},
      {"bytes=-0", 1000, "malformed: suffix length must be positive"},
      {"bytes=--3", 1000, "malformed: suffix length must be positive"},
      {"bytes=", 1000, "malformed"},
      {"bytes=-", 1000, "malformed"},
      {"bytes=0-99,200-299", 1000, "malformed"},
      {"bytes=-5,0-1", 1000, "malformed"},
      {"bytes=a-b", 1000, "malformed"},
      // What a lenient integer reader would take, the rule refuses.
      {"bytes=1_0-20", 1000, "malformed"},
      {"bytes=1 0-20", 1000, "malformed"},
      {"bytes=\xd9\xa1-2", 1000, "malformed"},  // ARABIC-INDIC DIGIT ONE
      {"bytes=++1-2", 1000, "malformed"},
      // Numbers past 64 bits compare as what they are.
      {"bytes=0-" + digits30, 1000, "0-999"},
      {"bytes=" + digits30 + "-", 1000, "unsatisfiable"},
      {"bytes=" + digits30 + "-" + digits30, 1000, "unsatisfiable"},
      {"bytes=-" + digits30, 1000, "0-999"},
      {"bytes=5--" + digits30, 1000, "unsatisfiable"},
      {"bytes=-" + digits30, UINT64_MAX, "0-18446744073709551614"},
      {"bytes=18446744073709551615-", UINT64_MAX, "unsatisfiable"},
      // An empty entity satisfies no byte range.
      {"bytes=0-", 0, "unsatisfiable"},
      {"bytes=-5", 0, "unsatisfiable"},
      {"bytes=abc", 0, "malformed"},
      {std::nullopt, 0, "absent"},
  };
  for (const Case& c : cases) {
    const auto value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(outcome(value, c.total), c.expected) << (c.value ? *c.value : "(absent)") << " of " << c.total;
  }
}

TEST(ByteRange, UnsatisfiableIsNoValueError) {
  // Callers answer the two apart whatever order their handlers stand in.
  try {
    parse_byte_range("bytes=7-", 3);
    FAIL() << "no error";
  } catch (const ValueError&) {
    FAIL() << "taken for a malformed range";
  } catch (const RangeNotSatisfiable& e) {
    EXPECT_STREQ(e.what(), "");
    EXPECT_STREQ(e.kind(), "RangeNotSatisfiable");
  }
}

}  // namespace
}  // namespace qv5::http
