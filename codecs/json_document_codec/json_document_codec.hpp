// The whole-document JSON codec ("jsondoc", codec id 6): one JSON document
// per file, whitespace-exact.
//
// Document mode splits the document in one pass (scan_document) into its
// skeleton, a column-id tape and one value column per value path; the
// decoder copies the skeleton and splices the values back in, parsing no
// JSON. Any input that is not a single clean UTF-8 document (a 0x00 byte,
// invalid UTF-8, text the scanner refuses) is stored unchanged in raw mode,
// so every readable input encodes.
//
// Streams, document mode, in this order:
//   meta         0x01
//   skeleton     the document's bytes with 0x00 in place of each scalar value
//                (string value, number, true, false, null); keys, whitespace
//                and punctuation stay as written
//   colids       one varint column id per 0x00 of the skeleton, in order
//   value_index  varint column count, then each column's chunk length in bytes
//   values       the chunks in column order, nothing between them; a chunk is
//                the column's value texts (as written) joined by "\n"
// Raw mode:
//   meta         0x00
//   raw          the input bytes
// A decoder takes raw mode when meta starts with 0x00 and document mode
// otherwise, an empty meta included.
//
// Value paths: the top-level value has the path ""; a member with key k of an
// object opened at path p has p + "/" + k (k decoded: escapes resolved, lone
// surrogates kept), an element of an array opened at p has p + "/*". Places
// with equal paths share a column; column ids follow first occurrence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/codec.hpp"

namespace qv5 {

// The scanner's results.
struct DocumentScan {
  Bytes skeleton;
  Bytes colids;
  std::vector<Bytes> chunks;      // per column: its value texts joined by "\n"
  std::vector<uint64_t> counts;   // per column: how many texts its chunk holds
};

// Splits `text` (valid UTF-8 without 0x00 bytes) when it is exactly one
// document as the scanner's grammar takes it, with nothing but whitespace
// (space, tab, CR, LF) around it; nullopt otherwise. The grammar checks only
// what rebuilding depends on: string tokens closed and free of raw line feeds,
// keys that decode as JSON strings, closing brackets, commas and colons inside
// an open container (a colon only after a key), tokens that start a number
// ("-" or a digit, then any of "+-0123456789.eE") or are true, false or null,
// and one top-level value. It does not match brackets to their kind, check
// commas between values or the form of numbers and string escapes. The scan
// keeps an explicit stack, so nesting depth costs heap only.
std::optional<DocumentScan> scan_document(BytesView text);

class JSONDoc : public Codec {
 public:
  // The whole file is always encoded; a line limit is ignored.
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines = std::nullopt) override;
  Bytes decode(const StreamMap& streams) override;

  struct Encoded {
    StreamMap streams;
    Stats stats;  // mode ("doc" or "raw"), cols, values
  };
  static Encoded encode_bytes(BytesView raw);
};

}  // namespace qv5
