// The numeric optimizer: one column of signed 64-bit integers into a numeric
// container ("QV5O") and back.
//
// Container layout (little-endian):
//   0  "QV5O"          4  version (3)     5  mode (0 lossless, 1 bounded)
//   6  transform id    7  back-end id     8  n (u64)     16 bound step (i64)
//   24 P (u32), params, C (u32), payload, then a 32-byte SHA-256 over every
//   byte before it followed by the values decoding must yield (each as
//   int64 LE), and nothing after it: a changed header byte, a changed value
//   or an appended byte fails the check.
// Containers of an earlier version (any other version byte) still read: their
// trailer covers the values alone, so a header field that does not change
// the values goes unnoticed, and bytes after the trailer are ignored.
// The compressor tries every transform with every available back-end, keeps
// the smallest and never does worse than the plain varint stream (a column
// of zeros, whose every transform gives the identity's stream, is coded by
// the identity without trying the others, which could only tie or lose). It
// holds the column packed and makes each transform's residual stream a
// piece at a time, so besides the back-ends it holds about one stream and
// the packed column (and, for the spectral transform, its spectrum and
// reconstruction, which span the column). In bounded
// mode the column is first quantised to multiples of a step, so every decoded
// value lies within step // 2 of its input.
//
// The bound certificate binds that promise to the container's bytes with
// plain SHA-256 digests. It has no key: it proves that the statement matches
// the container (consistency), not who made it (origin).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/decode_budget.hpp"
#include "core/sha256.hpp"
#include "tools/optimize/backends.hpp"
#include "tools/optimize/packed.hpp"
#include "tools/optimize/transforms.hpp"

namespace qv5::optimize {

inline constexpr char MAGIC[] = "QV5O";
inline constexpr int VERSION = 3;

struct DecodeMeta {
  std::string mode;    // "lossless" or "bounded"
  std::string method;  // transform name
  std::string codec;   // back-end name
  int64_t max_abs_error = 0;
};

struct Decoded {
  Column values;
  DecodeMeta meta;
  // False for a container of an earlier version, whose trailer covers the
  // values only.
  bool header_covered = true;
};

// Writes a container. `reference` is what decoding must yield; only the
// trailer's digest of it is stored.
Bytes pack(int mode, int method, int codec, BytesView params, BytesView payload, uint64_t n, int64_t bound_step,
           const Column& reference);

// What a decode found, besides the values.
struct ColumnInfo {
  uint64_t count = 0;
  DecodeMeta meta;
  // As Decoded::header_covered.
  bool header_covered = true;
};

// Where a decode hands its values: `k` of them at `values`, in order, out
// of the `count` the column declares. Nothing handed out is checked until
// the decode returns: a caller shows none of it before then.
using ValuePieces = std::function<void(const int64_t* values, size_t k, uint64_t count)>;

// Reads and verifies a container, its values decoded, handed to `sink` (when
// set) and hashed a piece at a time, so a decode holds one piece of values
// (and, for the spectral transform, its reconstruction), never the column.
// The reconstruction is made only once the stream has been read to its end
// and held every value the header declares (its residuals kept packed
// meanwhile), and not at all for a spectrum whose bins are all zero: what a
// decode makes follows the bytes the container holds, not only its count.
// Errors, in the order they can arise: AssertionError "not an QV5O
// container"; StructError for a header or length field cut short; KeyError
// for a back-end id; the back-end's or the varint reader's error; KeyError
// for a transform id; the transform's error; ValueError "integrity check
// failed (QV5O trailer mismatch)", also for bytes after the trailer of a
// current container. A count whose values would pass `limit` bytes is
// refused (DecodeLimitExceeded) first, and so is one whose values and the
// transform's work space together would.
ColumnInfo decode_column(BytesView blob, uint64_t limit, const ValuePieces& sink);
// The same with the values kept: the column is held whole.
Decoded decompress_column(BytesView blob, uint64_t limit = DEFAULT_DECODE_LIMIT);

struct Candidate {
  uint64_t size;
  int method;
  int codec;
  Bytes params;
  Bytes payload;
};
// The smallest (params + payload) over every transform and available
// back-end; ties keep the earlier one. Nothing when every transform failed.
std::optional<Candidate> try_all(const Column& x);

// One column into a container; lossless unless `bound_frac` > 0.
Bytes compress_column(const Column& x, double bound_frac = 0.0);
// The same from a packed column, which is all the compressor holds of the
// values: each transform's residuals are made from it a piece at a time.
Bytes compress_packed(const PackedColumn& x, double bound_frac = 0.0);

struct Certificate {
  std::string mode;
  int64_t max_abs_error;
  std::string container_sha256;
  std::string certificate_sha256;
};
Certificate bound_certificate(BytesView blob);
// The same for a container already decoded to `meta`, without decoding it
// again.
Certificate bound_certificate(BytesView blob, const DecodeMeta& meta);

// The text whose digest is certificate_sha256: "mode|err|container_sha256".
std::string certificate_text(const std::string& mode, int64_t max_abs_error, const std::string& container_sha256);
using qv5::sha256_hex;

// The command line: compress IN OUT [--bound F] | decompress IN OUT |
// verify IN. `prog` names the program in usage errors ("qv5 optimize" when
// reached through qv5). Errors propagate to the caller.
int optimize_main(const std::vector<std::string>& argv, const std::string& prog = "qv5-optimize");
// Loads a column from .npy, .csv/.txt or raw bytes.
Column load_column(const std::string& path);
// The same packed as it is read, never held as a plain column (but for a
// multi-dimensional .npy in Fortran order, whose values are reordered).
PackedColumn load_packed_column(const std::string& path);

}  // namespace qv5::optimize
