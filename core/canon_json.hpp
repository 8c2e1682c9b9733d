// Canonical compact JSON text, and the decoder of single string literals.
//
// The canonical text of a value is what the compact writer makes of it:
//   - no whitespace: "," between items, ":" between a key and its value;
//   - object members in their own order, keys not sorted;
//   - inside strings the double quote and the backslash as \" and \\, the
//     control characters 08 09 0A 0C 0D as \b \t \n \f \r, every other byte
//     below 0x20 as \u00xx with lower-case hex digits, and every other byte
//     (0x7F and 0x80-0xFF included) as itself;
//   - an integer (no fraction, no exponent) as its decimal digits, any length,
//     never "-0";
//   - any other number in the shortest round-trip layout of `float_repr`
//     (1.0, 0.0001, 1e-05, 1e+16, -0.0); NaN, Infinity and -Infinity as those
//     words.
// A line is canonical when it is exactly the canonical text of the value the
// usual reader makes of it. The reader keeps one member per key, so an object
// with a repeated key is never canonical; a number that overflows (1E400)
// reads as Infinity and is not canonical either.
//
// The checks work on bytes: text read one byte per character and UTF-8 text
// take the same path, since the writer escapes only ASCII characters.
#pragma once

#include <cstdint>
#include <vector>

#include "core/bytes.hpp"

namespace qv5 {

// One item of a scanned value, in document order (depth-first, members and
// elements in order). Containers carry their member or element count; keys
// and leaves carry their text as a span of the line (a key with its quotes, a
// string leaf with its quotes, any other leaf as written).
enum class JsonItemKind : uint8_t { kObject, kArray, kKey, kLeaf };
struct JsonItem {
  JsonItemKind kind;
  size_t pos;   // start of the container or text in the line
  size_t size;  // count of a container; length of a key or leaf text
};

// Scans lines for canonical object text with one explicit stack, so nesting
// costs heap, never call stack. Reuse one scanner for many lines.
class CanonicalJsonScanner {
 public:
  // Containers may nest `max_depth` levels (the root object is level 1); a
  // deeper line is not taken as canonical.
  explicit CanonicalJsonScanner(size_t max_depth) : max_depth_(max_depth) {}

  // Whether `line` is exactly the canonical text of a JSON object. On true,
  // items() describes it; on false, items() is meaningless.
  bool scan_object(BytesView line);
  const std::vector<JsonItem>& items() const { return items_; }

 private:
  struct Frame {
    size_t item;        // index of the container's item
    size_t count;       // values finished so far
    size_t keys_begin;  // first of this object's keys in keys_
    bool object;
  };
  bool key_at(BytesView s, size_t& i);
  bool keys_distinct(size_t begin);

  size_t max_depth_;
  std::vector<JsonItem> items_;
  std::vector<Frame> stack_;
  std::vector<BytesView> keys_;
  std::vector<BytesView> sorted_;
};

// How escaped characters of a string literal are written out.
//   kLatin1: text is one byte per character; an escaped code point up to 0xFF
//            becomes that byte, anything above it becomes one '?' byte and is
//            reported as a wide character.
//   kUtf8:   escaped code points are written as UTF-8; a surrogate pair
//            becomes its one character, a lone surrogate its three-byte
//            (WTF-8) form, so the text round-trips.
//   kUtf8Valid: as kUtf8, but a lone surrogate becomes U+FFFD: the value a
//            JSON reader gives.
// Bytes outside escapes are copied as they are in every mode.
enum class JsonTextMode { kLatin1, kUtf8, kUtf8Valid };

// A decoded character that one byte per character cannot hold: its code point
// and its offset in the decoded text.
struct WideChar {
  size_t at;
  char32_t cp;
};

// Appends the string that `literal` (one JSON string literal, quotes
// included, nothing before or after) denotes to `out`. Returns false, with
// `out` in an unspecified state, when `literal` is not exactly one literal:
// a missing quote, a raw control character, an unknown escape, a \u without
// four hex digits, or text after the closing quote. `wide` (optional)
// receives the wide characters of kLatin1 mode, offsets relative to the start
// of what this call appended.
bool json_string_literal_decode(BytesView literal, Bytes& out, JsonTextMode mode,
                                std::vector<WideChar>* wide = nullptr);

}  // namespace qv5
