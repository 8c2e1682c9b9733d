// Typed fields, record streams and frequency-ranked vocabularies.
//
// A record is a map from field name to value; a list of field specs (name,
// type) says which fields are written and in which order. A record stream is
// the plain concatenation, record after record, of each record's fields in
// spec order: no count, no names, no lengths. Bytes per value v:
//
//   ENUM, VOCAB_ID, VARINT   varint of v
//   FIXED_INT                v as u32 LE
//   DELTA_INT                signed varint of v minus the previous DELTA_INT value
//   TIMESTAMP_DELTA          signed varint of v minus the previous TIMESTAMP_DELTA value
//   RAW_BYTES                the bytes of v, then one 0x00
//
// Types are compared as text. The two delta types each keep one chain per
// stream (not per field), held in a DeltaState under "_delta_key" and
// "_ts_key"; an absent key counts as 0, and the slot holds the value itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bigint.hpp"
#include "core/bytes.hpp"
#include "core/ordered_map.hpp"

namespace qv5 {

inline constexpr std::string_view ENUM = "ENUM";
inline constexpr std::string_view VOCAB_ID = "VOCAB_ID";
inline constexpr std::string_view DELTA_INT = "DELTA_INT";
inline constexpr std::string_view TIMESTAMP_DELTA = "TIMESTAMP_DELTA";
inline constexpr std::string_view RAW_BYTES = "RAW_BYTES";
inline constexpr std::string_view FIXED_INT = "FIXED_INT";
inline constexpr std::string_view VARINT = "VARINT";

// A record value: null, an integer of any size, or text/bytes (text is
// stored as its UTF-8 bytes, which is also what RAW_BYTES writes).
class FieldValue {
 public:
  using Storage = std::variant<std::monostate, BigInt, std::string>;
  FieldValue() = default;
  FieldValue(std::nullptr_t) {}
  template <class T>
    requires std::is_integral_v<T>
  FieldValue(T v) : v_(BigInt::from_i128(static_cast<i128>(v))) {}
  FieldValue(const BigInt& v) : v_(v) {}
  FieldValue(std::string s) : v_(std::move(s)) {}
  FieldValue(std::string_view s) : v_(std::string(s)) {}
  FieldValue(const char* s) : v_(std::string(s)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  const BigInt* integer() const { return std::get_if<BigInt>(&v_); }
  const std::string* bytes() const { return std::get_if<std::string>(&v_); }
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

using Record = OrderedMap<std::string, FieldValue>;
// (field name, field type)
using FieldSpec = std::pair<std::string, std::string>;
using DeltaState = OrderedMap<std::string, BigInt>;

// Encodes one value. The delta types read and update `state` (the update
// happens before the difference is encoded) and fail with TypeError without
// one. Errors: ValueError "Unknown field type: <t>"; TypeError for a value of
// the wrong kind (null, text for an integer type, an integer for RAW_BYTES);
// ValueError for a negative varint; StructError for FIXED_INT outside u32.
Bytes encode_field(const FieldValue& value, std::string_view field_type, DeltaState* state = nullptr);

// Encodes records by field specs into one stream. A field absent from a
// record reads as the integer 0. Without `state` a fresh map serves this call;
// a caller's map carries the chains into later calls and keeps the updates
// made before a failure.
Bytes encode_records(const std::vector<Record>& records, const std::vector<FieldSpec>& specs,
                     DeltaState* state = nullptr);

namespace detail {
// encode_records where the VOCAB_ID values of some specs are indices to
// translate: remaps[i], when set, maps the value of spec i to the value
// written. An index outside the table fails with IndexError.
Bytes encode_records_remapped(const std::vector<Record>& records, const std::vector<FieldSpec>& specs,
                              DeltaState* state, const std::vector<const std::vector<size_t>*>& remaps);
}  // namespace detail

template <class T>
struct BuiltVocab {
  OrderedMap<T, size_t> map;  // item -> position in `list`
  std::vector<T> list;        // distinct items, most frequent first
};

// Ranks the distinct items by count, highest first; equal counts keep the
// order in which the items were first seen. Items seen fewer than
// `min_count` times are dropped.
template <class T>
BuiltVocab<T> build_vocab(const std::vector<T>& items, size_t min_count = 1) {
  OrderedMap<T, size_t> counts;
  for (const T& it : items) ++counts[it];
  std::vector<std::pair<T, size_t>> order(counts.begin(), counts.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  BuiltVocab<T> out;
  for (auto& [item, n] : order) {
    if (n < min_count) continue;
    out.map.set(item, out.list.size());
    out.list.push_back(item);
  }
  return out;
}

}  // namespace qv5
