// Helpers shared by the engine's own source files; not part of its interface.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "engine/qv5.hpp"

namespace qv5::detail {

inline constexpr const char* INTEGRITY_FAILED =
    "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 "
    "(corrupt file or tampered output); output discarded";

// One report line on standard output, flushed so that it interleaves with
// output of other streams in order.
void print_line(std::string_view line);

// Throws OSError "cannot write to standard output" when a report line could
// not be written (a full disk, a broken descriptor). Writers call it after
// their report and before moving the output into place: the run then ends
// with a failure status, and a failed run leaves no new output behind.
void check_report_written();

// The registered hooks; ModuleUnavailable when none is there. The bundle hook
// loads the bundle library on first use.
StreamDecompressHook stream_decompress_hook();
BundleExtractHook bundle_extract_hook();
std::pair<BundleExtractHook, BundleCheckHook> bundle_hooks();

// The line that reports a checked digest, or that the file had none.
void print_integrity_result(bool had_digest);

// The codecs whose containers readers query in place (and whose encoding a
// compress may keep although the raw fallback is smaller).
inline bool is_queryable_domain(std::string_view domain) {
  return domain == "qcolumnar" || domain == "qjson" || domain == "qjson2";
}

// QV5Error for a container without a trailer whose data is followed by
// `after` bytes: the trailer that was written there is damaged.
[[noreturn]] void trailer_lost(uint64_t after);

// For a single-file container whose data (its stream set, or its raw
// payload's xz stream or zstd frame) ended `after` bytes before its core
// did, as its open or decode found: nothing is ever written there, so those
// bytes (a trailer, bytes appended after it, another container) are
// refused, with or without a trailer closing the file (`trailer`): what
// the data decodes to is not all the file holds. Passes when `after` is 0.
void check_nothing_follows(uint64_t after, bool trailer);

// Reads `n` bytes at `at` of a container, all of them or an error.
using ReadAt = std::function<Bytes(uint64_t at, size_t n)>;

// A raw-fallback container's payload as a decode reads it: its back end
// (B_STORED for both stored forms) and where it lies.
struct RawPayload {
  int backend = B_XZ;
  uint64_t at = 0, len = 0;
  bool sized = false;  // stored with its length (RAW_STORED_SIZED)
};
// The one reader of a raw-fallback container's header, for every road that
// reads one: `core` bytes (the container before any trailer) read through
// `read`, `trailer` whether one closes the file. A payload stored with its
// length that holds fewer bytes than it declares (the file was cut) is
// refused ("truncated raw container: ..."), one with more is refused as
// bytes after its data (check_nothing_follows); a stored payload of the
// older form, which runs to the trailer, is scanned for a trailer within it
// when none closes the file (StoredTrailerScan).
RawPayload raw_payload(const ReadAt& read, uint64_t core, bool trailer);
RawPayload raw_payload(BytesView core, bool trailer);

// A stored raw payload of a container without a trailer, fed in order: a
// trailer stands in it where INTEG_MAGIC follows the SHA-256 of every byte
// before that digest (the bytes after it were appended), or, with its
// marker damaged or cut short, where it ends in that digest and 4 bytes or
// the first bytes of the marker. Either refuses the file (trailer_lost) as
// soon as it is seen. Every byte
// is hashed once and each marker found costs one more step of a digest, so
// the scan grows with the payload however many markers it holds.
class StoredTrailerScan {
 public:
  explicit StoredTrailerScan(uint64_t payload_size) : size_(payload_size) {}
  void feed(BytesView piece);
  // After the last piece: the check of the last 32 to 36 bytes.
  void finish();

 private:
  uint64_t size_;
  Sha256 sha_;
  uint64_t hashed_ = 0;  // bytes of the payload hashed so far
  // The bytes after those: the last INTEG_LEN bytes of the pieces before
  // (where a trailer that ends in the next piece starts) and the latest.
  Bytes pending_;
};

// A container's streams, with the large ones a codec reads from front to
// back kept in scratch files instead of memory.
struct UnpackedStreams {
  StreamMap held;  // the streams in memory
  struct Spilled {
    std::shared_ptr<UnnamedTempFile> fd;  // an unlinked file: nothing of it outlives the decode
    uint64_t size = 0;
  };
  std::map<std::string, Spilled> spilled;
  // Where nothing may be written: the large streams a codec reads in pieces
  // stay compressed (views into the container, which the caller keeps) and
  // are inflated as the codec reads them, charged to `inflating`, the
  // budget every stream was charged to (so its total is theirs).
  struct Deferred {
    BytesView payload;
    int backend = 0;
  };
  std::map<std::string, Deferred> deferred;
  std::shared_ptr<DecodeBudget> inflating;
  uint64_t total = 0;  // the bytes of every stream, held or spilled (deferred ones once read)
  size_t end = 0;      // the offset just past the stream set in the blob it was read from
  // A fresh source per spilled or deferred stream, each read from its start
  // in pieces.
  StreamSources sources() const;
  bool in_pieces() const { return !spilled.empty() || !deferred.empty(); }
};

// Streams whose declared sizes together pass this are spilled (those of a
// codec's source_streams() above kSpillStream): a decode then holds one
// stream's decoder (its dictionary, as large as the stream up to 64 MiB) at
// a time and reads the streams back in pieces, instead of holding all of
// them and, while they decode at once, their dictionaries besides.
inline constexpr uint64_t kSpillAbove = uint64_t(32) << 20;
inline constexpr uint64_t kSpillStream = uint64_t(1) << 20;

// unpack_within with spilling: the stream set at `pos` of `blob`, charged to
// `budget` as unpack and unpack_container charge theirs, with the same
// errors. The streams named in `spillable` go, one after another, to
// unlinked files in `dir` ($TMPDIR when empty) when spilling applies; the
// others decode in parallel into memory. Without a `dir` (a caller that may
// write nothing) they are deferred instead: `blob` must then outlive the
// result, and the caller sets `inflating` to `budget`, kept alive, which
// what they inflate to is charged to as they are read.
UnpackedStreams unpack_spilling(BytesView blob, size_t pos, DecodeBudget& budget,
                                const std::vector<std::string>& spillable,
                                const std::optional<std::string>& dir);

// open_container with spilling: the stream set at `pos` of `blob` unpacked
// within what the container's size allows, the large streams its codec reads
// in pieces kept in unlinked files in `scratch_dir` ($TMPDIR when empty), and
// a codec of `domain` held to the same bounds; bytes after the stream set
// are refused (`trailer`: whether the file has one, for the sentence).
// decompress and PieceDecode open containers here.
struct SpillingContainer {
  UnpackedStreams streams;
  std::unique_ptr<Codec> codec;
  // Rebuilds the original, from memory or from the spilled streams.
  void decode_to(const DecodeSink& put);
};
SpillingContainer open_container_spilling(BytesView blob, size_t pos, const std::string& domain,
                                          uint64_t ceiling, bool trailer,
                                          const std::optional<std::string>& scratch_dir);

// Buffers held for later while an encode that does not read them runs
// beside them (the codec's streams while the raw container encodes, a
// frame's chunk while its stream set encodes): their whole pages wait in
// an unnamed scratch file (the system's temporary directory; gone however
// the run ends) and come back into the same place with back(), so views
// into them stay good. Pieces under 1 MiB stay, and so does everything
// where the scratch cannot take it (a full disk). Nothing may read a
// buffer between put() and back().
class SetAside {
 public:
  SetAside() = default;
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  // Sets aside the whole pages of each buffer (data, size), all or none.
  void put(const std::vector<std::pair<char*, size_t>>& buffers);
  // Reads back everything put aside; throws where the scratch cannot, or
  // where what it gives back is not what went (changed or cut short).
  void back();
  bool empty() const { return held_.empty(); }

 private:
  struct Held {
    char* at;
    size_t len;
    uint64_t offset;  // in the scratch file
    uint64_t check;   // CRC-64 of the pages as they went
  };
  std::unique_ptr<UnnamedTempFile> scratch_;
  std::vector<Held> held_;
};

}  // namespace qv5::detail
