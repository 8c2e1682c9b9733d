/*
 * Encodes typed values into bytes, one at a time or as a stream of records. Type names are first
 * mapped to a Kind, then put_field checks the value and appends its bytes. encode_field and
 * encode_records_remapped both work through a Chains object, which loads the delta state at the
 * start and stores it back when it goes out of scope, including on an exception; encode_records is
 * the remapped form with no tables.
 */
#include "core/fields.hpp"

#include <array>
#include <optional>

#include "core/errors.hpp"
#include "core/varint.hpp"

namespace qv5 {

namespace {

enum class Kind { Varint, Fixed, Delta, Timestamp, Raw, Unknown };

// An unrecognized name is not an error here: put_field throws when a value of that type is
// written, so a stream with no records accepts unknown types.
Kind kind_of(std::string_view t) {
  if (t == ENUM || t == VOCAB_ID || t == VARINT) return Kind::Varint;
  if (t == FIXED_INT) return Kind::Fixed;
  if (t == DELTA_INT) return Kind::Delta;
  if (t == TIMESTAMP_DELTA) return Kind::Timestamp;
  if (t == RAW_BYTES) return Kind::Raw;
  return Kind::Unknown;
}

const char* value_kind(const FieldValue& v) {
  if (v.is_null()) return "NoneType";
  if (v.integer()) return "int";
  return "str";
}

const BigInt& need_int(const FieldValue& v, std::string_view type) {
  if (const BigInt* i = v.integer()) return *i;
  throw TypeError(std::string(type) + " field needs an integer, not " + value_kind(v));
}

void put_unsigned(Bytes& out, const BigInt& v) {
  if (auto small = v.to_int64(); small && *small >= 0) {
    put_varint(out, static_cast<u128>(*small));
  } else {
    out += encode_varint(v);  // large values, and the error for negatives
  }
}

void put_signed(Bytes& out, const BigInt& v) {
  if (auto small = v.to_int64()) {
    put_signed_varint(out, *small);
  } else {
    out += encode_signed_varint(v);
  }
}

// The two delta chains of one stream, held in locals while a stream is
// encoded and stored back into the caller's map on every exit, so a failure
// keeps the updates made before it.
class Chains {
 public:
  explicit Chains(DeltaState* state) : state_(state) {
    if (!state_) return;
    for (size_t i = 0; i < 2; ++i)
      if (const BigInt* v = state_->find(KEYS[i])) slots_[i] = *v;
  }
  // Only chains that were stepped are written back, so a stream without delta fields adds no keys
  // to the caller's map.
  ~Chains() {
    if (!state_) return;
    for (size_t i = 0; i < 2; ++i)
      if (touched_[i]) state_->set(KEYS[i], *slots_[i]);
  }
  // A copy would store its own slots into the same state a second time, so copying is ruled out.
  Chains(const Chains&) = delete;
  Chains& operator=(const Chains&) = delete;

  // Stores v and returns v minus the previous value of chain i.
  BigInt step(size_t i, const BigInt& v) {
    BigInt prev = slots_[i] ? *slots_[i] : BigInt(0);
    slots_[i] = v;
    touched_[i] = true;
    return v - prev;
  }

 private:
  static constexpr std::array<const char*, 2> KEYS = {"_delta_key", "_ts_key"};
  DeltaState* state_;
  std::array<std::optional<BigInt>, 2> slots_;
  std::array<bool, 2> touched_{false, false};
};

void put_field(Bytes& out, const FieldValue& value, Kind kind, std::string_view type, Chains& chains) {
  switch (kind) {
    case Kind::Varint:
      put_unsigned(out, need_int(value, type));
      return;
    case Kind::Fixed: {
      const BigInt& v = need_int(value, type);
      auto small = v.to_int64();
      // to_int64 is empty for integers beyond 64 bits, so those are refused along with negatives
      // and values above u32.
      if (!small || *small < 0 || *small > 0xFFFFFFFFLL)
        throw StructError("'I' format requires 0 <= number <= 4294967295");
      put_u32le(out, static_cast<uint32_t>(*small));
      return;
    }
    case Kind::Delta:
    case Kind::Timestamp:
      // need_int runs before step is entered, so a value of the wrong kind leaves the chain as it
      // was.
      put_signed(out, chains.step(kind == Kind::Delta ? 0 : 1, need_int(value, type)));
      return;
    case Kind::Raw: {
      const std::string* b = value.bytes();
      if (!b) throw TypeError(std::string(type) + " field needs text or bytes, not " + value_kind(value));
      out += *b;
      out.push_back('\0');
      return;
    }
    case Kind::Unknown:
      break;
  }
  throw ValueError("Unknown field type: " + std::string(type));
}

const FieldValue& zero_value() {
  static const FieldValue zero(0);
  return zero;
}

}  // namespace

Bytes encode_field(const FieldValue& value, std::string_view field_type, DeltaState* state) {
  Kind kind = kind_of(field_type);
  // Chains accepts a null state and would count from 0, so the missing state has to be refused
  // here.
  if ((kind == Kind::Delta || kind == Kind::Timestamp) && !state)
    throw TypeError(std::string(field_type) + " field needs a delta state");
  Chains chains(state);
  Bytes out;
  put_field(out, value, kind, field_type, chains);
  return out;
}

Bytes encode_records(const std::vector<Record>& records, const std::vector<FieldSpec>& specs,
                     DeltaState* state) {
  return detail::encode_records_remapped(records, specs, state, {});
}

namespace detail {

Bytes encode_records_remapped(const std::vector<Record>& records, const std::vector<FieldSpec>& specs,
                              DeltaState* state, const std::vector<const std::vector<size_t>*>& remaps) {
  // Declared before chains so that it is destroyed after it: the destructor of Chains still writes
  // into this map.
  DeltaState local;
  Chains chains(state ? state : &local);
  std::vector<Kind> kinds;
  kinds.reserve(specs.size());
  for (const FieldSpec& s : specs) kinds.push_back(kind_of(s.second));
  Bytes out;
  for (const Record& r : records) {
    for (size_t i = 0; i < specs.size(); ++i) {
      const FieldValue* v = r.find(specs[i].first);
      // Only an absent field becomes 0; a field present as null stays null and fails. An absent
      // RAW_BYTES field also fails, because the substitute is an integer.
      const FieldValue& value = v ? *v : zero_value();
      const std::vector<size_t>* table = i < remaps.size() ? remaps[i] : nullptr;
      // The table applies to ENUM and VARINT specs as well as VOCAB_ID; for other kinds it is
      // ignored. A short or empty remaps list means no translation for the remaining specs.
      if (table && kinds[i] == Kind::Varint) {
        const BigInt& id = need_int(value, specs[i].second);
        if (id.sign() < 0) encode_varint(id);  // the usual error for a negative varint
        auto small = id.to_int64();
        // Negatives were turned away above, so the cast to unsigned keeps the value. With a table
        // of 3 items, ids 0 to 2 pass and 3 throws.
        if (!small || static_cast<uint64_t>(*small) >= table->size())
          throw IndexError(specs[i].first + ": vocabulary index " + id.str() + " out of range (" +
                           std::to_string(table->size()) + " items)");
        put_varint(out, (*table)[static_cast<size_t>(*small)]);
        continue;
      }
      put_field(out, value, kinds[i], specs[i].second, chains);
    }
  }
  return out;
}

}  // namespace detail

}  // namespace qv5
