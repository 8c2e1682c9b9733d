// The delimited columnar codec (domain "columnar"): delimited text (CSV, TSV,
// any delimiter string) becomes ten typed streams, column by column, and the
// decoder rebuilds the exact input bytes from them.
//
// Text is handled one byte per character: a line is the bytes between two
// "\n" (a "\r" before the "\n" is an ordinary character). The first line is a
// header when rows 1 and 2 look numeric where row 0 does not. Every other line
// is a row: structured (split into values with a quoted flag each) or, in
// quote-aware mode, verbatim when it does not parse and re-serialize to itself.
// Column k holds the k-th values of the structured rows that have them.
//
// Streams, always all ten, in this order ("varint" = unsigned LEB128,
// "svarint" = zigzag then varint; values and deltas are exact integers):
//   meta         varint rows | u8 trailing "\n" | u8 has header |
//                varint delimiter length, delimiter bytes | varint columns
//   row_modes    u8 per row: 1 structured, 0 verbatim
//   fieldcounts  varint per structured row: its number of values
//   coltypes     u8 per column: T_TEXT .. T_SHUF
//   col_index    varint per column: byte length of its chunk in `values`
//   values       the column chunks back to back
//   quotemodes   u8 per column: 0 none quoted, 1 all quoted, 2 bitmap follows
//   quotebits    for each mode-2 column: (m+7)/8 bytes, value k = bit k%8 of
//                byte k/8 (LSB first), set = quoted
//   verbatim     the verbatim rows joined by "\n"
//   header       the header line (empty when none; meta says whether one exists)
//
// Column chunks:
//   T_TEXT     values joined by "\n"
//   T_INT      svarint delta per value (previous value starts at 0)
//   T_DEC      u8 D (fractional digits) | svarint delta per scaled value
//   T_NUMEXC   u8 subtype (0 int, 1 decimal) | [u8 D when 1] | varint n |
//              numeric bitmap (n+7)/8 bytes | varint e | e x (varint len, bytes) |
//              svarint delta per numeric value
//   T_DERIVED  varint determining column a (< this column) | varint k |
//              k x (varint len, bytes): the value paired with each distinct
//              value of column a, in first-occurrence order
//   T_DICT     varint n | varint k | k x (varint len, bytes) | n x varint position
//   T_SHUF     varint n | svarint minimum | u8 W | W planes of n bytes: plane p
//              holds byte p of each little-endian offset (value - minimum)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bigint.hpp"
#include "core/bytes.hpp"
#include "core/codec.hpp"
#include "core/column_types.hpp"
#include "core/lines.hpp"  // kept_line_count

namespace qv5 {

// T_TEXT, T_INT and T_DEC come from core/column_types.hpp.
inline constexpr uint8_t T_NUMEXC = 3;
inline constexpr uint8_t T_DERIVED = 4;
inline constexpr uint8_t T_DICT = 5;
inline constexpr uint8_t T_SHUF = 6;

// A canonical integer: "0", or an optional "-" then 1-9 and more digits.
bool is_canonical_int(BytesView v);
// A fixed-point decimal: optional "-", "0" or 1-9 and digits, ".", 1+ digits.
bool is_fixed_decimal(BytesView v);

struct CsvField {
  std::string content;
  bool quoted = false;
};

// Parses one line with double-quote quoting; the delimiter matches only as a
// single character. nullopt when the line is not standard quoted CSV
// (unterminated quote, text after a closing quote, quote in an unquoted field).
std::optional<std::vector<CsvField>> parse_csv_line(BytesView line, BytesView delim);

// `n` written with exactly `d` (>= 1) fractional digits: 1250,2 -> "12.50".
std::string fmt_fixed(const BigInt& n, int d);
// Number of characters after the first "." of `v` (0 when there is none).
size_t dec_digits(BytesView v);

namespace detail {
// Appends one column's quote mode to `modes` and, for mixed flags, its bitmap
// to `bits`.
void emit_quotemode(const std::vector<uint8_t>& flags, Bytes& modes, Bytes& bits);
}  // namespace detail

class ColumnarDelimited : public Codec {
 public:
  explicit ColumnarDelimited(std::string delimiter = ",", bool quote_aware = false);

  EncodeResult encode(const std::string& path,
                      std::optional<int64_t> max_lines = std::nullopt) override;
  bool streamable() const override { return true; }
  LinesResult encode_lines(const std::vector<BytesView>& lines, bool trailing_newline) override;
  // Rebuilds the encoded bytes; takes the delimiter from `meta` (and keeps it).
  Bytes decode(const StreamMap& streams) override;
  // The rows go to `sink` in pieces of about a MiB as they are rebuilt.
  void decode_to(const StreamMap& streams, const DecodeSink& sink) override;

  const std::string& delim() const { return delim_; }
  bool quote_aware() const { return quote_aware_; }

  struct Row {
    std::vector<std::string> contents;
    std::vector<uint8_t> flags;
  };
  // Splits a row; nullopt when it must be stored verbatim (quote-aware only).
  std::optional<Row> parse_row(BytesView line) const;
  std::string serialize_row(const std::vector<std::string>& contents,
                            const std::vector<uint8_t>& flags) const;

  // Column chunk encoders. Each takes the column's values in row order.
  static Bytes enc_int(const std::vector<BytesView>& col);
  static Bytes enc_dec(const std::vector<BytesView>& col, int D);
  static BigInt scale(BytesView v);
  static Bytes enc_numexc(const std::vector<BytesView>& col, int subtype, int D);
  static Bytes enc_dict(const std::vector<BytesView>& col);
  static Bytes enc_shuf(const std::vector<BytesView>& col);
  struct Derivation {
    size_t source;                     // the determining column, always earlier
    std::vector<BytesView> mapvals;    // value paired with each distinct source value
  };
  // Columns that are a function of an earlier low-cardinality column, as
  // (column, derivation) in ascending column order.
  static std::vector<std::pair<size_t, Derivation>> detect_derivations(
      const std::vector<std::vector<BytesView>>& columns);
  static Bytes enc_derived(size_t a, const std::vector<BytesView>& mapvals);

 private:
  std::string delim_;
  bool quote_aware_;
};

// Benchmark harness: encodes `input_path`, packs the streams into a stream
// blob, decodes it with a fresh codec, checks the round trip and prints one
// report line to stdout.
struct HarnessResult {
  bool lossless;
  uint64_t blob_size;
  uint64_t xz_size;
};
HarnessResult run(const std::string& input_path, const std::string& delimiter = ",",
                  uint32_t preset = 9, std::optional<int64_t> max_lines = std::nullopt,
                  bool quote_aware = false);

}  // namespace qv5
