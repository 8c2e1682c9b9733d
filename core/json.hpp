// JSON text in the system's canonical form, and parsing into ordered documents.
//
// Documents are built and read as nlohmann::ordered_json, which keeps member
// order. `json_dumps` writes the one fixed text form that manifests, ledgers
// and reports rely on:
//   - separators ", " and ": " by default, or "," and ":" when compact;
//   - strings escape '"' and '\' with a backslash, \n \r \t \b \f by name,
//     other controls as \u00XX; with ensure_ascii (the default) every
//     character from 0x7F up becomes \uXXXX in lower-case hex, characters
//     beyond the Basic Multilingual Plane as their UTF-16 surrogate pair;
//     "/" is never escaped;
//   - integers in plain decimal; floats in the shortest round-trip form
//     (1.5, 1e+16, 1e-05), NaN, Infinity and -Infinity as those words;
//   - no line breaks unless an indent is given: then every member and every
//     element of a non-empty container stands on its own line, indented by
//     that many blanks per level, with "," ending all but the last (no blank
//     after it) and no newline after the last closing bracket;
//   - with sort_keys, members by key.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace qv5 {

using Json = nlohmann::ordered_json;

// A JSON text that does not parse.
class JSONDecodeError : public ValueError {
 public:
  explicit JSONDecodeError(const std::string& msg) : ValueError(msg) {}
  const char* kind() const noexcept override { return "JSONDecodeError"; }
};

struct JsonDumpsOptions {
  bool compact = false;       // "," and ":" instead of ", " and ": "
  bool ensure_ascii = true;   // escape everything from 0x7F up
  bool sort_keys = false;
  int indent = -1;            // blanks per level; negative: one line
};

// The canonical text of `doc`. Strings must hold valid UTF-8; anything else
// is a UnicodeDecodeError.
std::string json_dumps(const Json& doc, const JsonDumpsOptions& options = {});

// The deepest nesting of arrays and objects that json_loads accepts: far
// beyond any document this system writes, and shallow enough that a text
// from outside cannot make the parse build millions of nested containers.
inline constexpr size_t JSON_MAX_DEPTH = 1000;

// An object of a text from outside that names one member twice. A parser
// that keeps the last of them answers another request than the one sent,
// without a word. `parents` is the way from the document to the object
// (member names, and array positions in decimal), `key` the member.
class DuplicateMember : public ValueError {
 public:
  DuplicateMember(std::vector<std::string> parents, std::string key);
  const std::vector<std::string>& parents() const { return parents_; }
  const std::string& key() const { return key_; }

 private:
  std::vector<std::string> parents_;
  std::string key_;
};

// Whether a parse lets an object name a member twice (the last one kept) or
// refuses it (DuplicateMember).
enum class DuplicateMembers { keep_last, refuse };

// Parses a whole JSON text; JSONDecodeError when it is not one, also when a
// number does not fit a double (1e999) or containers nest deeper than
// `max_depth`. Its message is a phrase that starts "not valid JSON" and says
// where and why, so that a caller says what the text was: "the request body
// is " + what(). A message from outside is parsed with `duplicates` refused.
Json json_loads(std::string_view text, size_t max_depth = JSON_MAX_DEPTH,
                DuplicateMembers duplicates = DuplicateMembers::keep_last);

// A JSON text parsed as json_loads parses it, with the text of every number
// that became a double kept beside it. A double holds 15 to 17 digits, so a
// number such as 18446744073709551700 (beyond 64 bits) or 0.1000000000000000001
// comes out rounded; a reader that must keep a number's digits (a query
// bound) reads them from this text instead. A number past a double's range
// (1E400), which json_loads refuses, is read here as an infinite double of
// its sign, its text kept like any other. The texts are tied to the values
// of this document, which therefore stays where it was built.
class JsonWithNumbers {
 public:
  explicit JsonWithNumbers(std::string_view text, size_t max_depth = JSON_MAX_DEPTH,
                           DuplicateMembers duplicates = DuplicateMembers::keep_last);
  JsonWithNumbers(const JsonWithNumbers&) = delete;
  JsonWithNumbers& operator=(const JsonWithNumbers&) = delete;

  const Json& doc() const { return doc_; }
  // The text `value` was read from, when it is a number of this document
  // held as a double; nullptr for any other value.
  const std::string* number_text(const Json& value) const;

 private:
  Json doc_;
  std::map<const Json*, std::string> texts_;
};

// A request's JSON body as every reader of one parses it: as JsonWithNumbers
// parses it, an empty body read as "{}", and an object anywhere in it that
// names a member twice refused (DuplicateMember, whose what() is the
// sentence: "'limit' is given twice", "'id' is given twice in 'where'"). A
// text that is no JSON is a JSONDecodeError as before.
class JsonRequest : public JsonWithNumbers {
 public:
  explicit JsonRequest(std::string_view body);
};

// The member `key` of an object, or nullptr when it has none.
const Json* json_member(const Json& obj, const char* key);
// Whether a request value counts as given: absent (nullptr), null, false,
// zero, an empty text, list or object do not.
bool json_truthy(const Json* v);

}  // namespace qv5
