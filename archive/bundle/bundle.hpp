// Bundles: many files in one container, each entry compressed, verified and
// extractable on its own.
//
// Bundle file
//   0   4  MAGIC "QV5" 0x02
//   4   1  BUNDLE_ID (12)
//   5   .. a stream set, nothing after it (a byte more is a damaged file),
//          no trailer of its own:
//          "e0" .. "e<N-1>"  stored (B_STORED): entry i's complete inner
//                            container, trailer included, exactly as the
//                            engine's compress wrote it
//          "manifest"        xz at preset 9: the manifest text
//
// Manifest: a JSON array with one record per entry stream, record i for
// stream "e<i>", in input order; each record is
//   {"name": text, "size": int, "sha256": 64 hex digits, "codec": text,
//    "qv5_bytes": int}
// written by json_dumps (", " and ": ", pure ASCII). "codec" names the codec
// that creation chose even when the inner container is a raw fallback.
// Names use "/" as separator; entries are addressed by their position.
// Creation gives every entry a name of its own, and nothing extracts two
// entries to one file (a bundle written before names had to differ may
// hold one twice).
//
// Extraction confines every entry under its output directory: the name must
// stay inside it lexically, and every directory and file is made relative to
// the opened output directory without following a symbolic link, so a link
// on the way or at the destination is refused, never written through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "engine/qv5.hpp"

namespace qv5::bundle {

inline constexpr int BUNDLE_ID = 12;

// One manifest record.
struct EntryRecord {
  std::string name;
  int64_t size = 0;
  std::string sha256;
  std::string codec;
  int64_t qv5_bytes = 0;
  bool operator==(const EntryRecord&) const = default;
};

namespace detail {
struct Opened {
  Json manifest;      // the parsed manifest, as the file holds it
  StreamMap streams;  // "e0".. then "manifest", in file order; manifest decompressed
};
// Reads and parses a bundle: every road that reads one opens it here. Not a
// bundle: QV5Error "<path quoted> is not an QV-5 bundle"; a malformed stream
// set: unpack's QV5Error; bytes after the stream set: QV5Error "corrupt
// bundle: N bytes follow its data"; no manifest: KeyError; a manifest that is
// not JSON: JSONDecodeError; one larger than MANIFEST_RECORD_BYTES for each
// entry stream present, or nested deeper than a list of records: QV5Error.
// File errors pass. The streams together may not decode to more than
// `ceiling` bytes.
Opened open(const std::string& path, uint64_t ceiling = DEFAULT_DECODE_LIMIT);
// open on a bundle's bytes, held already, named `path` in what it says.
Opened open_bytes(BytesView blob, const std::string& path, uint64_t ceiling = DEFAULT_DECODE_LIMIT);
// The most manifest text one entry may account for: five fields, the name
// a path of at most PATH_MAX bytes written with escapes.
inline constexpr size_t MANIFEST_RECORD_BYTES = 32768;
// Parses a manifest text for `entry_streams` entry streams (see open).
Json parse_manifest(BytesView text, size_t entry_streams);
// The manifest text of `records`.
std::string manifest_text(const std::vector<EntryRecord>& records);
}  // namespace detail

// The manifest records of a bundle. A record without the five keys of the
// right types is a QV5Error. The streams decode within `ceiling` bytes.
std::vector<EntryRecord> list_entries(const std::string& path, uint64_t ceiling = DEFAULT_DECODE_LIMIT);

// Compresses each input on its own (automatic codec choice that prefers a
// queryable codec, the verification gate) and writes the bundle atomically
// once every entry succeeded. Returns the manifest records. Two inputs that
// would get one entry name are a QV5Error naming both, before anything is
// compressed or written.
std::vector<EntryRecord> create(const std::string& out_path, const std::vector<std::string>& inputs,
                                bool quiet = false);

// An entry name the bundle does not hold: the request's fault, not the file's.
class NoSuchEntry : public KeyError {
 public:
  using KeyError::KeyError;
};

// Writes the entries (all, or those named `entry`: NoSuchEntry when none is)
// under `outdir`, each checked against its inner trailer and its manifest
// SHA-256. Returns the destinations (outdir joined with the name). Each
// entry, like the bundle's own streams, may decode to at most `ceiling`
// bytes. Two selected entries that would be written to one file are a
// QV5Error before anything is made. A failure or refusal leaves no file or
// directory the call made (see extract in bundle.cpp).
std::vector<std::string> extract(const std::string& path, const std::string& outdir = ".",
                                 const std::optional<std::string>& entry = std::nullopt,
                                 bool quiet = false, uint64_t ceiling = DEFAULT_DECODE_LIMIT);

// Checks every entry as extract does (its name, no other entry written to
// the same file, its own trailer, the manifest's SHA-256; the manifest
// itself by its stream's check) without writing anything: each entry is
// decoded a piece at a time and hashed, and reported in two lines as
// extracting it would be. Returns "N entries byte-exact"; raises on any
// failure, in extract's words.
std::string check(const std::string& path, uint64_t ceiling = DEFAULT_DECODE_LIMIT);
// check, as the qv5_bundle verify command reports it.
std::pair<bool, std::string> verify(const std::string& path);

// An entry position (negative counts from the end) or an entry name.
using Selector = std::variant<int64_t, std::string>;
// Extracts the selected entries and bundles them again into `out_path`.
// Returns the resolved names in selection order.
std::vector<std::string> subset(const std::string& in_path, const std::string& out_path,
                                const std::vector<Selector>& sel, bool quiet = false);

// The `qv5_bundle` command line (words after the program name). Returns the
// exit status; usage errors throw ExitRequest{2}, operation errors propagate.
int bundle_main(const std::vector<std::string>& args);

}  // namespace qv5::bundle
