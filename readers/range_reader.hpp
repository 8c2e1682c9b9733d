// RangeReader: a queryable container queried from disk by seek and read,
// the local form of an object store's range requests.
//
// Opening reads the magic, the codec id and the stream headers, reads and
// decompresses every stream but `blocks`, and steps over the `blocks`
// payload, remembering where it starts and how long it is. That is possible
// because `blocks` is stored without backend compression, so the file
// position of block (g, c) is blocks_off() + entries()[g * ncols + c].off.
// A scan then reads exactly the blocks the codec asks for, one read each.
// Column names come from the first cell of each of row group 0's blocks,
// decoded from the block's start only and kept: a statement naming many
// columns reads that row once. Every byte read from the file is counted, and
// the scan statistics report that count.
//
// The reader holds its file open until close() or destruction. It is a
// single-thread object: its reads share one handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/codec.hpp"
#include "core/errors.hpp"
#include "readers/qv5reader.hpp"
#include "readers/reader_common.hpp"

namespace qv5 {

namespace detail {

// A buffered read-only file for the stream-header walk.
class FileSource {
 public:
  // `size` is the file size as known, which bounds what read() reserves;
  // every byte read is added to `*counter`.
  FileSource(int fd, uint64_t size, uint64_t* counter) : fd_(fd), size_(size), counter_(counter) {}
  // The next byte, or -1 at the end of the file.
  int get();
  // Up to n bytes from the current position (fewer at the end of the file).
  // Memory grows with what is actually read, never with n alone.
  Bytes read(uint64_t n);
  // The last n bytes of the file (fewer in a shorter one), wherever the
  // position is; the position does not move.
  Bytes last(uint64_t n);
  // Moves the position forward without reading; may pass the end.
  void skip(uint64_t n);
  uint64_t tell() const { return pos_ + cur_; }
  // The bytes read already beyond the current position.
  BytesView ahead() const { return BytesView(buf_).substr(cur_); }

 private:
  bool fill();
  int fd_;
  uint64_t size_;
  uint64_t* counter_;
  uint64_t pos_ = 0;  // file offset of buf_[0]
  size_t cur_ = 0;    // read position inside buf_
  Bytes buf_;
};

// Reads one unsigned varint, one byte at a time, from anything with an
// `int get()` that returns -1 at the end. EOFError "truncated varint" when the
// data ends inside it; ValueError "varint too long" for a value that does not
// fit in 64 bits. Redundant zero groups are accepted.
template <class Source>
uint64_t read_uvarint(Source& src);

}  // namespace detail

class RangeReader {
 public:
  explicit RangeReader(const std::string& path, const ReaderOptions& options = {});
  ~RangeReader();
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  const std::string& path() const { return path_; }
  // Size of the whole file when it was opened, the trailer included.
  uint64_t file_size() const { return file_size_; }
  const std::string& kind() const { return kind_; }
  // Every stream but `blocks`, decompressed.
  const StreamMap& streams() const { return streams_; }
  // File offset of the blocks payload; nullopt without a blocks stream.
  std::optional<uint64_t> blocks_off() const { return blocks_off_; }
  uint64_t blocks_len() const { return blocks_len_; }
  const QcolMeta& meta() const { return meta_; }
  const std::vector<BlockRecord>& entries() const { return entries_; }
  // file_size - blocks_len: every byte outside the blocks payload (negative
  // only for a blocks length that runs past the end of the file).
  int64_t header_bytes() const { return header_bytes_; }
  // Every byte read from the file so far: the magic, the stream headers and
  // small streams (and the few bytes a buffered read takes beyond them),
  // first cells for names, blocks.
  uint64_t bytes_read() const { return bytes_read_; }

  std::optional<std::vector<Bytes>> fields() const;
  // Their dotted paths (qjson); nullopt for qcolumnar.
  std::optional<std::vector<Bytes>> field_paths() const;
  // The values of the first structured row when it is the header, as
  // names_of_header gives them (qcolumnar; that row is read once, from the
  // start of row group 0's blocks, on the first call) or the field names
  // (qjson); nullopt without a row group or when the first row is a record.
  std::optional<std::vector<Bytes>> column_names();
  // The kind of dates or times a CSV reader gives column `col`
  // (column_time_kind, its blocks read by ranges); none for a column stored
  // as numbers and in a qjson container.
  TimeKind time_kind(int64_t col);
  // The cells of the first structured row exactly as stored (qcolumnar), or
  // the field names (qjson); nullopt without a row group or a column.
  std::optional<std::vector<Bytes>> header_cells();
  // As QV5Reader::resolve, plus "c"/"C" followed by digits for a column
  // position when no name matches. The unknown-column message lists no names.
  int64_t resolve(const ColumnRef& col);
  // As resolve, with `name` a name whatever its characters: a quoted
  // identifier "1" is the column headed 1, never a position.
  int64_t resolve_name(const std::string& name);
  // The type code of a column; negative indices count from the end
  // (-1 is the last column).
  int coltype(const ColumnRef& col);
  // Closes the file; later calls have no effect. Block reads then fail.
  void close();
  bool closed() const { return fd_ < 0; }

  // At most `clen` bytes of the blocks payload from `off`. A range outside the
  // payload is a ValueError "block range [a,b) outside blocks region (len n)".
  Bytes read_block(int64_t off, int64_t clen);

  // Predicate and projection query reading only the touched blocks. Keys and
  // projection items are column references; a negative or too large index is
  // an IndexError before any block is read. Whether the first row is the
  // header is judged from the first cells of the number columns (read once),
  // and only when row group 0 may be scanned, so a scan reads no block it
  // does not return or test. The codec's statistics are followed by
  // file_size, file_bytes_read (bytes_read(): every byte this reader has read
  // from the file, opening and names included) and block_bytes_read (the
  // blocks this scan read), and total_block_bytes is the length of the
  // blocks payload. With `keep`, only the first `keep` matching rows are
  // kept; "matched" counts every match.
  QueryResult scan(const RefPredicates& where = {},
                   const std::optional<std::vector<ColumnRef>>& select = std::nullopt,
                   std::optional<uint64_t> keep = std::nullopt);

 private:
  Bytes read_at(uint64_t abs, uint64_t len);
  // read_block with the offsets of an index entry.
  Bytes read_entry(uint64_t off, uint64_t clen);
  // Bytes `at` .. `at + n` of the block at `off` through held_.
  Bytes take(uint64_t off, uint64_t at, uint64_t n, bool keep);

  std::string path_;
  uint64_t file_size_ = 0;
  int fd_ = -1;
  std::string kind_;
  StreamMap streams_;
  std::optional<uint64_t> blocks_off_;
  uint64_t blocks_len_ = 0;
  std::unique_ptr<detail::QueryCodec> codec_;
  QcolMeta meta_;
  std::vector<BlockRecord> entries_;
  int64_t header_bytes_ = 0;
  uint64_t decode_limit_ = 0;
  uint64_t bytes_read_ = 0;
  // The file's last bytes, read on opening for a trailer's marker and
  // counted then: in a file without a trailer they are block bytes, which
  // a scan that reads them counts no second time, so that bytes_read()
  // never passes the file's size.
  uint64_t tail_lo_ = 0, tail_hi_ = 0;
  detail::FirstRow first_row_;
  // Blocks bytes read already (the end of the opening read, the block
  // starts decoded for the first row): a scan reads only the rest.
  detail::HeldBlocks held_;
  std::optional<std::optional<std::vector<Bytes>>> names_;  // once resolved
};

// ---------------------------------------------------------------------------

template <class Source>
uint64_t detail::read_uvarint(Source& src) {
  uint64_t result = 0;
  unsigned shift = 0;
  while (true) {
    int b = src.get();
    if (b < 0) throw EOFError("truncated varint");
    uint64_t bits = static_cast<uint64_t>(b & 0x7F);
    if (bits) {
      if (shift >= 64 || (shift > 57 && (bits >> (64 - shift)) != 0))
        throw ValueError("varint too long");
      result |= bits << shift;
    }
    if (!(b & 0x80)) return result;
    if (shift < 64) shift += 7;
  }
}

}  // namespace qv5
