/*
 * Stores, compares and prints dynamically typed values. The integer constructors pick one storage
 * form for each number, which equality relies on because it compares the stored type before the
 * content. Printing walks a value recursively and appends to a single string, sending strings and
 * map keys through the same quoting routine. Raw bytes have a separate routine that never decodes
 * them.
 */
#include "core/value.hpp"

#include <limits>

#include "core/numfmt.hpp"
#include "core/unicode.hpp"

namespace qv5 {

// An existing key keeps its place and only its value is replaced. A new key is appended to both
// vectors, which must stay the same length because entry i is keys[i] with values[i]. The returned
// reference can dangle after a later insertion, as the vector may move its items.
Value& ValueDict::set(const std::string& key, Value v) {
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return values[i] = std::move(v);
  keys.push_back(key);
  values.push_back(std::move(v));
  return values.back();
}

// Linear search; a missing key gives nullptr. The pointer is good only until the map is changed.
const Value* ValueDict::find(const std::string& key) const {
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &values[i];
  return nullptr;
}

Value::Value(unsigned long u) {
  // BigInt is used only for what int64_t cannot hold: 2^63 - 1 stays an int64_t, 2^63 becomes a
  // BigInt.
  if (u <= static_cast<unsigned long>(std::numeric_limits<int64_t>::max()))
    v_ = int64_t(u);
  else
    v_ = BigInt::from_u128(u);
}

Value::Value(const BigInt& b) {
  // A BigInt that fits is stored as int64_t, so Value(BigInt(5)) equals Value(5); kept as a BigInt
  // it would differ by index.
  if (auto s = b.to_int64())
    v_ = *s;
  else
    v_ = b;
}

bool Value::operator==(const Value& o) const {
  // Different stored types are never equal, so 1, 1.0 and True all differ. The check also ensures
  // that the std::get below finds the type it asks for.
  if (v_.index() != o.v_.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const T& b = std::get<T>(o.v_);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, ValueTuple>) {
          return a.items == b.items;
        } else if constexpr (std::is_same_v<T, ValueDict>) {
          // Order counts: two maps with the same pairs inserted in a different order are unequal.
          return a.keys == b.keys && a.values == b.values;
        } else {
          return a == b;
        }
      },
      v_);
}

namespace {

void append_hex2(std::string& out, char prefix, unsigned v) {
  static const char* hex = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  out.push_back(hex[(v >> 4) & 0xF]);
  out.push_back(hex[v & 0xF]);
}

void append_escaped_cp(std::string& out, char32_t cp) {
  static const char* hex = "0123456789abcdef";
  if (cp <= 0xFF) {
    append_hex2(out, 'x', cp);
  } else if (cp <= 0xFFFF) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(hex[(cp >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(hex[(cp >> s) & 0xF]);
  }
}

}  // namespace

std::string py_repr_str(std::string_view s) {
  bool has_sq = s.find('\'') != std::string_view::npos;
  bool has_dq = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only when they save escaping: it's prints as "it's". With both kinds
  // present, single quotes are used and the inner ones get a backslash.
  char q = (has_sq && !has_dq) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(q);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = byte_at(s, i);
    if (c < 0x80) {
      ++i;
      if (c == '\\' || c == static_cast<unsigned char>(q)) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        append_hex2(out, 'x', c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    size_t len = 0;
    char32_t cp = 0;
    // Only the one byte is consumed, and decoding resumes at the next: C3 28 prints as \xc3
    // followed by an opening parenthesis.
    if (!utf8_next(s, i, cp, len)) {
      // Not UTF-8: show the byte itself, the way a surrogate escape would be.
      append_hex2(out, 'x', c);
      ++i;
      continue;
    }
    if (is_printable_cp(cp))
      out.append(s.substr(i, len));
    else
      append_escaped_cp(out, cp);
    i += len;
  }
  out.push_back(q);
  return out;
}

std::string bytes_repr(BytesView b) {
  bool has_sq = b.find('\'') != BytesView::npos;
  bool has_dq = b.find('"') != BytesView::npos;
  char q = (has_sq && !has_dq) ? '"' : '\'';
  std::string out = "b";
  out.push_back(q);
  for (char ch : b) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == static_cast<unsigned char>(q)) {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      // Everything from 7F up is escaped because bytes are not read as text: C3 A9 prints as
      // \xc3\xa9 here, while py_repr_str shows é.
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      append_hex2(out, 'x', c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(q);
  return out;
}

namespace {
// Appends to the caller's string, so nested containers build no strings of their own to be joined.
// Recursion goes as deep as the value is nested.
void repr_into(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "None";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += a ? "True" : "False";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(a);
        } else if constexpr (std::is_same_v<T, BigInt>) {
          out += a.str();
        } else if constexpr (std::is_same_v<T, double>) {
          out += float_repr(a);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += py_repr_str(a);
        } else if constexpr (std::is_same_v<T, ValueList>) {
          out.push_back('[');
          for (size_t i = 0; i < a.size(); ++i) {
            if (i) out += ", ";
            repr_into(out, a[i]);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, ValueTuple>) {
          out.push_back('(');
          for (size_t i = 0; i < a.items.size(); ++i) {
            if (i) out += ", ";
            repr_into(out, a.items[i]);
          }
          // Without the comma a one-item tuple would read as a parenthesised value. An empty tuple
          // prints as ().
          if (a.items.size() == 1) out.push_back(',');
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, ValueDict>) {
          out.push_back('{');
          for (size_t i = 0; i < a.keys.size(); ++i) {
            if (i) out += ", ";
            out += py_repr_str(a.keys[i]);
            out += ": ";
            repr_into(out, a.values[i]);
          }
          out.push_back('}');
        }
      },
      v.storage());
}
}  // namespace

std::string py_repr(const Value& v) {
  std::string out;
  repr_into(out, v);
  return out;
}

std::string py_str(const Value& v) {
  // Only a string at the top level is bare; one inside a list, tuple or map still gets its quotes
  // through repr_into.
  if (v.is<std::string>()) return v.as<std::string>();
  return py_repr(v);
}

}  // namespace qv5
