// Pieces shared by the encoder, the decoder and the column encoders of the
// columnar codec; not part of its public interface.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "codecs/columnar_codec/columnar_codec.hpp"
#include "core/bigint.hpp"
#include "core/bytes.hpp"

namespace qv5::detail {

// Splits `line` into values (views into the line, or into `arena` when a
// quoted value held doubled quotes) and quoted flags. Returns false when the
// line must go verbatim (quote-aware mode only). `scratch` is reused for the
// re-serialization check.
bool split_row(BytesView line, BytesView delim, bool quote_aware, std::vector<BytesView>& vals,
               std::vector<uint8_t>& flags, std::deque<std::string>& arena, std::string& scratch);

// Appends one rendered row: each value, quoted (with doubled quotes) when its
// flag is set, joined by `delim`.
void append_row(Bytes& out, const BytesView* vals, const uint8_t* flags, size_t n, BytesView delim);

// A decimal that starts with "-" and has only zero digits (-0.0): it scales
// to 0, which cannot carry the sign, so it is never stored as a number.
bool is_negative_zero_decimal(BytesView v);
bool is_scalable_decimal(BytesView v);

BigInt int_value(BytesView canonical);

// Whether the varint reader can take `d` back: zigzag(d) < 2^70.
bool fits_reader(const BigInt& d);
// True when every delta of the chain (first one against 0) fits the reader.
bool deltas_fit(const std::vector<BigInt>& nums);
// Appends the signed varint of x - prev.
void put_delta(Bytes& out, const BigInt& x, const BigInt& prev);
void put_signed(Bytes& out, const BigInt& v);

// Column chunks from values already converted to numbers.
Bytes enc_int_nums(const std::vector<BigInt>& nums);
// nullopt when the width would exceed 255 bytes.
std::optional<Bytes> enc_shuf_nums(const std::vector<BigInt>& nums);

// fmt_fixed on a magnitude given as decimal digits.
void append_fixed(std::string& out, bool neg, std::string_view digits, size_t d);

}  // namespace qv5::detail
