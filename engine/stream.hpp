// Bounded-memory paths: framed stream files written and read chunk by chunk,
// and the queryable codecs' streaming encode into an ordinary container.
//
// Framed stream file
//   0   4  MAGIC_STREAM "QV5" 0x03
//   4   1  codec id (CODEC_ID of a streamable domain)
//   5   .. varint chunk-line count (informational; readers skip it)
//   ..  .. frames, back to back, in input order
//   -36 36 integrity trailer: SHA-256 of the whole input, INTEG_MAGIC
//
// Frame: varint body length (never 0), then the body:
//   00 <stream set>                  the chunk encoded by the codec (pack)
//   01 <backend byte> <payload>      the chunk compressed whole by the back end
// A reader takes 01 as a raw frame and any other first byte as a stream set.
// The writer picks the raw frame only when it is strictly shorter.
//
// A chunk holds the next L whole input lines for a chunk-line count L, or
// fewer when L lines would pass B bytes for a chunk-byte cut B: then it ends
// at the last line end within B bytes, and a line longer than B is split
// at B (its rest starts the next chunk). A line ends at 0x0A (nothing else
// splits lines) or at the end of the input. The header records L only.
// Every frame decodes on its own: no frame refers to another. Concatenating
// the frames' chunks gives the input byte for byte.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/input_file.hpp"
#include "engine/qv5.hpp"

namespace qv5 {

// An already-open source of bytes (an HTTP body, a pipe). read() fills up to
// `n` bytes and returns how many; 0 means the source is exhausted. Errors are
// thrown, never reported as an early end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t read(char* buf, size_t n) = 0;
};

inline constexpr int64_t DEFAULT_CHUNK_LINES = 500000;
// The bytes a chunk may hold. A frame's encode and its check hold a few
// times its chunk, so this, not the line count, bounds the peak when lines
// are long: 500,000 lines of 420-byte events would be a 200 MB chunk. 20 MiB
// is the largest cut whose compress stays near 200 MiB at preset 9; at 24 MiB
// the xz encoder's state sized to the chunk takes it past 256 MiB.
inline constexpr int64_t DEFAULT_CHUNK_BYTES = int64_t(20) << 20;

struct StreamOptions {
  int preset = 9;
  int64_t chunk_lines = DEFAULT_CHUNK_LINES;
  int64_t chunk_bytes = DEFAULT_CHUNK_BYTES;
  std::string delimiter = ",";
  bool quote_aware = false;
  int backend = B_XZ;
  // Name shown in the report; absent or empty: the input's base name, or
  // "stream" for an open source.
  std::optional<std::string> label;
  // As CompressOptions::input_as: the input's status as the caller read it.
  std::optional<WalkedFile> input_as;
};

// Compresses a line-oriented input of a STREAMABLE domain into a framed
// stream file, one verified frame per chunk of at most `chunk_lines` lines
// and `chunk_bytes` bytes. Prints a
// four-line report and returns the size of the file. The output appears
// (atomically) only when every frame decoded back exactly; otherwise the
// report shows LOSSLESS False, "  !! REFUSING TO TRUST THIS OUTPUT" follows
// and ExitRequest{2} is thrown. Any failure leaves no output file. A regular
// input that changed while it was read is refused as compress refuses it
// (InputChanged).
uint64_t compress_stream(const std::string& domain, const std::string& input_path,
                         const std::string& output_path, const StreamOptions& options = {});
// The same from an open source, read to its end and not closed.
uint64_t compress_stream(const std::string& domain, ByteSource& input,
                         const std::string& output_path, const StreamOptions& options = {});

// Decodes a framed stream file (`blob` without its trailer) into
// `output_path` frame by frame. The output is committed only after every
// frame decoded and, when `expected` is given, the digest matched; a file
// without a trailer is announced with "  (no integrity hash in file)".
// Registered as the engine's streaming reader, so decompress() reaches it.
// The frames together may not produce more than `ceiling` bytes.
// Without `expected` the frames' end is unseen (StreamEndUnseen): the output
// is removed again, or with `keep_unchecked` committed and reported first.
void decompress_stream(BytesView blob, const std::string& output_path,
                       const std::optional<Bytes>& expected = std::nullopt,
                       uint64_t ceiling = DEFAULT_DECODE_LIMIT, bool keep_unchecked = false);

struct QueryableStreamOptions {
  int preset = 9;
  std::string delimiter = ",";
  // Quote-aware splitting; none lets detail::quote_aware_for decide.
  std::optional<bool> quote_aware;
  int backend = B_XZ;
  std::optional<int64_t> row_group;
  // As CompressOptions::input_as.
  std::optional<WalkedFile> input_as;
};

// Encodes `input_path` with a queryable codec's streaming encode (one row
// group at a time), checks the whole result against the input, and writes a
// structured container (never the raw fallback). Prints a five-line report
// and returns the container's size. A mismatch prints the refusal line and
// throws ExitRequest{2} without touching `output_path`; a regular input that
// changed under the run's passes is refused as compress refuses it
// (InputChanged).
uint64_t compress_queryable_streaming(const std::string& domain, const std::string& input_path,
                                      const std::string& output_path,
                                      const QueryableStreamOptions& options = {});

namespace detail {

// Cuts a source into chunks of `chunk_lines` whole lines, or of the whole
// lines that fit in `chunk_bytes` when that comes first (a longer line is
// split at `chunk_bytes`), as the framed stream file lays them out. Nothing
// is read before the first next(); an empty source yields no chunk.
class LineChunks {
 public:
  // Reads a file, opened on the first next() and closed with the object. A
  // regular file is read as it stood at that open (InputFile, `as_read` as
  // there): one that changed is refused at its end with InputChanged.
  LineChunks(const std::string& path, int64_t chunk_lines, int64_t chunk_bytes = DEFAULT_CHUNK_BYTES,
             const std::optional<WalkedFile>& as_read = std::nullopt);
  // Reads an open source, which is left open.
  LineChunks(ByteSource& source, int64_t chunk_lines, int64_t chunk_bytes = DEFAULT_CHUNK_BYTES);
  ~LineChunks();
  LineChunks(const LineChunks&) = delete;
  LineChunks& operator=(const LineChunks&) = delete;

  // The next chunk into `chunk`; false after the last one.
  bool next(Bytes& chunk);
  // The most bytes a chunk holds, for the report.
  size_t chunk_bytes() const { return chunk_bytes_; }
  // InputChanged when the regular file read is no longer as it stood at its
  // open (nothing for an open source or a pipe). The end of the read checks
  // this itself.
  void check_unchanged() const {
    if (file_) file_->check();
  }

 private:
  bool fill();
  std::optional<std::string> path_;
  std::optional<WalkedFile> as_read_;
  ByteSource* source_ = nullptr;
  int fd_ = -1;  // a pipe's; a regular file's is held by file_
  // A regular file, held open: its end is checked against its open.
  std::optional<InputFile> file_;
  uint64_t chunk_lines_;
  size_t chunk_bytes_;
  Bytes buf_;
  size_t head_ = 0;   // start of the unconsumed part of buf_
  size_t scan_ = 0;   // bytes of buf_ searched for line feeds
  uint64_t lines_ = 0;  // complete lines in buf_[head_, scan_)
  bool eof_ = false;
};

// Whether a raw frame's body (its back end's id and payload) decodes, as a
// decompress reads it, to exactly `chunk`: checked a piece at a time,
// never holding a second copy of the chunk, within the chunk's length.
bool raw_frame_decodes_to(int backend, BytesView payload, BytesView chunk);

// The streamable domains sorted, as the refusal message shows them:
// ['columnar', 'json', 'log', 'ssh', 'vcf'].
std::string streamable_list();

}  // namespace detail

}  // namespace qv5
