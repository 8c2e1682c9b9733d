// A dynamically typed value and its display form.
//
// Statistics, schema maps, scan statistics and query rows are shown to users in
// one fixed notation: strings in quotes with escapes, True/False/None, tuples
// with a trailing comma when they hold one item, maps as {'k': v}. `py_repr`
// produces that notation; `bytes_repr` the b'...' form of raw bytes.
//
// String values hold UTF-8 text. Data read one byte per character (latin-1)
// is converted with `latin1_to_utf8` before it is put in a Value for display.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bigint.hpp"
#include "core/bytes.hpp"

namespace qv5 {

class Value;
using ValueList = std::vector<Value>;

struct ValueTuple {
  std::vector<Value> items;
};

// An insertion-ordered string-keyed map of values (a display dict).
struct ValueDict {
  std::vector<std::string> keys;
  std::vector<Value> values;
  Value& set(const std::string& key, Value v);
  const Value* find(const std::string& key) const;
  size_t size() const { return keys.size(); }
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, BigInt, double, std::string,
                               ValueList, ValueTuple, ValueDict>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t(i)) {}
  Value(long i) : v_(int64_t(i)) {}
  Value(long long i) : v_(int64_t(i)) {}
  Value(unsigned u) : v_(int64_t(u)) {}
  Value(unsigned long u);
  Value(unsigned long long u) : Value(static_cast<unsigned long>(u)) {}
  Value(const BigInt& b);
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(ValueTuple t) : v_(std::move(t)) {}
  Value(ValueDict d) : v_(std::move(d)) {}

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }
  bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T& as() const { return std::get<T>(v_); }
  template <class T>
  T& as() { return std::get<T>(v_); }

  bool operator==(const Value& o) const;

 private:
  Storage v_;
};

// The display form of a value: 'text', 12, 1.5, True, None, [1, 2], ('x',),
// {'rows': 3}.
std::string py_repr(const Value& v);
// The display form of one string (UTF-8 text): quote choice and escapes.
std::string py_repr_str(std::string_view utf8);
// The b'...' display form of raw bytes.
std::string bytes_repr(BytesView b);
// The str() form: strings bare, everything else as py_repr.
std::string py_str(const Value& v);

}  // namespace qv5
