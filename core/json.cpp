#include "core/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "core/numfmt.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"

namespace qv5 {

namespace {

void append_u(std::string& out, unsigned v) {
  static const char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 0xF]);
}

void dump_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (c == 0x7F && ensure_ascii))
            append_u(out, c);
          else
            out.push_back(static_cast<char>(c));
      }
      continue;
    }
    char32_t cp = 0;
    size_t len = 0;
    if (!utf8_next(s, i, cp, len)) utf8_decode_strict(s);  // throws with the usual message
    if (!ensure_ascii) {
      out.append(s, i, len);
    } else if (cp < 0x10000) {
      append_u(out, static_cast<unsigned>(cp));
    } else {
      const unsigned v = static_cast<unsigned>(cp) - 0x10000;
      append_u(out, 0xD800 + (v >> 10));
      append_u(out, 0xDC00 + (v & 0x3FF));
    }
    i += len;
  }
  out.push_back('"');
}

void dump(std::string& out, const Json& j, const JsonDumpsOptions& o, int level = 0) {
  const bool pretty = o.indent >= 0;
  const char* item_sep = pretty ? "," : o.compact ? "," : ", ";
  // The line break and indentation before an item at `depth`.
  auto newline = [&](int depth) {
    if (!pretty) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(o.indent) * static_cast<size_t>(depth), ' ');
  };
  const char* key_sep = o.compact ? ":" : ": ";
  switch (j.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(j.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(j.get<uint64_t>()); break;
    case Json::value_t::number_float: {
      const double d = j.get<double>();
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
      else
        out += float_repr(d);
      break;
    }
    case Json::value_t::string: dump_string(out, j.get_ref<const std::string&>(), o.ensure_ascii); break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : j) {
        if (!first) out += item_sep;
        first = false;
        newline(level + 1);
        dump(out, item, o, level + 1);
      }
      if (!first) newline(level);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      std::vector<const std::string*> keys;
      for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(&it.key());
      if (o.sort_keys)
        std::stable_sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
          // Code point order, which byte order of valid UTF-8 preserves.
          return *a < *b;
        });
      out.push_back('{');
      bool first = true;
      for (const std::string* k : keys) {
        if (!first) out += item_sep;
        first = false;
        newline(level + 1);
        dump_string(out, *k, o.ensure_ascii);
        out += key_sep;
        dump(out, j.at(*k), o, level + 1);
      }
      if (!first) newline(level);
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      throw TypeError("Object of this type is not JSON serializable");
  }
}

// The deepest bracket nesting of `text`, brackets inside strings ignored;
// stops counting once past `limit`. Malformed text is the parser's to
// refuse: this only has to see the nesting the parser would build.
size_t nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest && (deepest = depth) > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string json_dumps(const Json& doc, const JsonDumpsOptions& options) {
  std::string out;
  dump(out, doc, options);
  return out;
}

namespace {
// The parser's account of a fault without the tag that names its exception
// class ("[json.exception.parse_error.101] "), which tells a reader nothing:
// "not valid JSON at line 1, column 2: syntax error while parsing value -
// invalid literal; last read: 'x'".
// The parser quotes the token it stopped in, whole: a line of 100 MB that
// opens a string and never closes it would be a sentence of 100 MB. A
// reader needs the token's start and its length.
std::string shorten_quoted_token(std::string said) {
  constexpr size_t kShown = 48;
  size_t open = said.find("last read: '");
  if (open != std::string::npos) open += 11;
  else if ((open = said.find("parsing '")) != std::string::npos) open += 8;
  else return said;
  // The token ends where the sentence does or before what it expected
  // ("; expected ':'"), which is kept.
  size_t close = said.rfind("'; expected ");
  if (close == std::string::npos || close <= open) close = said.rfind('\'');
  if (close <= open || close - open - 1 <= kShown + 16) return said;
  size_t cut = open + 1 + kShown;
  // Back off to the start of a UTF-8 character, so the sentence stays text.
  while (cut > open + 1 && (static_cast<unsigned char>(said[cut]) & 0xC0) == 0x80) --cut;
  const size_t length = close - open - 1;
  return said.substr(0, cut) + "...' (" + std::to_string(length) + " bytes)" + said.substr(close + 1);
}

std::string not_json(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  std::string said = text.starts_with("parse error ") ? "not valid JSON " + std::string(text.substr(12))
                                                       : "not valid JSON: " + std::string(text);
  return shorten_quoted_token(said);
}
}  // namespace

namespace {
// The document parser, telling where each number read as a double stands
// (a JSON pointer) and the text it was read from.
class NumberTextSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // `past_double` holds, per number of the text in order, the text of one
  // that no double holds (1E400), read here as a stand-in; empty otherwise.
  NumberTextSax(Json& root, std::vector<std::pair<Json::json_pointer, std::string>>& found,
                DuplicateMembers duplicates, const std::vector<std::string>* past_double = nullptr)
      : Base(root, true), found_(found), past_double_(past_double), duplicates_(duplicates) {}

  bool null() { return advance(), Base::null(); }
  bool boolean(bool v) { return advance(), Base::boolean(v); }
  bool number_integer(Json::number_integer_t v) { return advance(), ++numbers_, Base::number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return advance(), ++numbers_, Base::number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& text) {
    advance();
    const size_t k = numbers_++;
    if (past_double_ && k < past_double_->size() && !(*past_double_)[k].empty()) {
      // The double it stands for is infinite, with the sign of its text.
      const std::string& real = (*past_double_)[k];
      found_.emplace_back(here(), real);
      return Base::number_float(real[0] == '-' ? -HUGE_VAL : HUGE_VAL, real);
    }
    found_.emplace_back(here(), text);
    return Base::number_float(v, text);
  }
  bool string(std::string& v) { return advance(), Base::string(v); }
  bool binary(Json::binary_t& v) { return advance(), Base::binary(v); }
  bool start_object(size_t n) {
    advance();
    frames_.push_back({false, 0, {}});
    return Base::start_object(n);
  }
  bool key(std::string& k) {
    Frame& f = frames_.back();
    if (duplicates_ == DuplicateMembers::refuse && !f.keys.insert(k).second) {
      std::vector<std::string> parents;
      for (size_t i = 0; i + 1 < frames_.size(); ++i)
        parents.push_back(frames_[i].array ? std::to_string(frames_[i].seen - 1) : frames_[i].key);
      throw DuplicateMember(std::move(parents), k);
    }
    f.key = k;
    return Base::key(k);
  }
  bool end_object() {
    frames_.pop_back();
    return Base::end_object();
  }
  bool start_array(size_t n) {
    advance();
    frames_.push_back({true, 0, {}});
    return Base::start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return Base::end_array();
  }

 private:
  struct Frame {
    bool array;
    size_t seen;      // the elements of an array met so far, the current one included
    std::string key;  // an object's current member
    std::unordered_set<std::string> keys{};  // an object's members so far, when duplicates are refused
  };
  // Where the value being read stands.
  Json::json_pointer here() const {
    Json::json_pointer p;
    for (const Frame& f : frames_) p /= f.array ? std::to_string(f.seen - 1) : f.key;
    return p;
  }
  // A value begins: in an array, the next element.
  void advance() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().seen;
  }
  std::vector<Frame> frames_;
  std::vector<std::pair<Json::json_pointer, std::string>>& found_;
  const std::vector<std::string>* past_double_;
  DuplicateMembers duplicates_;
  size_t numbers_ = 0;
};

// Whether `t` is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number_text(std::string_view t) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// `text` with every number no double holds (1E400, which the parser refuses
// as an overflow) replaced by a stand-in of the same length ("0.0" and
// blanks, so every place in the text stays where it was), and the numbers'
// texts in order, each number's own where it was replaced, empty otherwise.
std::pair<std::string, std::vector<std::string>> stand_ins_past_double(std::string_view text) {
  std::string out(text);
  std::vector<std::string> numbers;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; i += text[i] == '\\' ? 2 : 1) {
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '-' || text[j] == '+' ||
                               text[j] == '.' || text[j] == 'e' || text[j] == 'E'))
      ++j;
    const std::string token(text.substr(i, j - i));
    std::string real;
    if (json_number_text(token) && std::isinf(std::strtod(token.c_str(), nullptr))) {
      real = token;
      out.replace(i, token.size(), "0.0" + std::string(token.size() - 3, ' '));
    }
    numbers.push_back(std::move(real));
    i = j;
  }
  return {std::move(out), std::move(numbers)};
}
}  // namespace

Json json_loads(std::string_view text, size_t max_depth, DuplicateMembers duplicates) {
  if (nesting_depth(text, max_depth) > max_depth)
    throw JSONDecodeError("not valid JSON: nested deeper than " + std::to_string(max_depth) + " levels");
  try {
    if (duplicates == DuplicateMembers::keep_last) return Json::parse(text.begin(), text.end());
    Json doc;
    std::vector<std::pair<Json::json_pointer, std::string>> found;
    NumberTextSax sax(doc, found, duplicates);
    Json::sax_parse(text.begin(), text.end(), &sax);
    return doc;
  } catch (const nlohmann::json::exception& e) {
    throw JSONDecodeError(not_json(e));
  }
}

namespace {
std::string duplicate_sentence(const std::vector<std::string>& parents, const std::string& key) {
  std::string out = py_repr_str(key) + " is given twice";
  for (size_t i = parents.size(); i-- > 0;) out += (i + 1 == parents.size() ? " in " : " of ") + py_repr_str(parents[i]);
  return out;
}
}  // namespace

DuplicateMember::DuplicateMember(std::vector<std::string> parents, std::string key)
    : ValueError(duplicate_sentence(parents, key)), parents_(std::move(parents)), key_(std::move(key)) {}

JsonWithNumbers::JsonWithNumbers(std::string_view text, size_t max_depth, DuplicateMembers duplicates) {
  if (nesting_depth(text, max_depth) > max_depth)
    throw JSONDecodeError("not valid JSON: nested deeper than " + std::to_string(max_depth) + " levels");
  std::vector<std::pair<Json::json_pointer, std::string>> found;
  try {
    NumberTextSax sax(doc_, found, duplicates);
    Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const nlohmann::json::exception& e) {
    // A number past a double's range (406) is a number all the same, as a
    // command line reads its text: infinite as a double, its digits kept.
    // Only then is the text read a second time.
    if (e.id != 406) throw JSONDecodeError(not_json(e));
    const auto [stood_in, numbers] = stand_ins_past_double(text);
    doc_ = Json();
    found.clear();
    try {
      NumberTextSax sax(doc_, found, duplicates, &numbers);
      Json::sax_parse(stood_in.begin(), stood_in.end(), &sax);
    } catch (const nlohmann::json::exception& again) {
      throw JSONDecodeError(not_json(again));
    }
  }
  // A member named twice keeps its last value, which is also the last
  // text found at its place.
  for (const auto& [where, number] : found) {
    if (!doc_.contains(where)) continue;
    const Json& v = doc_.at(where);
    if (v.is_number_float()) texts_[&v] = number;
  }
}

JsonRequest::JsonRequest(std::string_view body)
    : JsonWithNumbers(body.empty() ? std::string_view("{}") : body, JSON_MAX_DEPTH, DuplicateMembers::refuse) {}

const std::string* JsonWithNumbers::number_text(const Json& value) const {
  const auto it = texts_.find(&value);
  return it == texts_.end() ? nullptr : &it->second;
}

const Json* json_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool json_truthy(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

}  // namespace qv5
