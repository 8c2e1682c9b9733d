// Queryable NDJSON codec ("qjson", codec id 8): line-delimited JSON stored so
// that it rebuilds byte for byte and answers predicate and projection queries
// by decompressing only the column blocks a query touches.
//
// Every line is cut by split_line into literal segments and value spans
// (strings that are not keys, numbers, true/false/null, whole arrays):
// segment 0, value 0, segment 1, ..., value n-1, segment n concatenate back to
// the line whatever the line holds. The most frequent segment sequence (the
// modal template, ties to the first seen) is the file's template; lines with
// that template and at least one value are structured and stored column by
// column, every other line verbatim.
//
// Stream set, in this order:
//   meta       varint nlines, 1 byte trailing ("\n" at the end), varint
//              ncols, varint rg (rows per row group), varint n_struct,
//              varint nrg, then ncols column type bytes (T_TEXT 0, T_INT 1,
//              T_DEC 2), then, only where the file opens with a UTF-8
//              byte-order mark (EF BB BF), one flags byte QCOL_BOM: no line
//              holds the mark, the layout is that of the file after it, and
//              the decode writes it first. No delimiter field.
//   template   varint nseg (ncols + 1), then per segment a varint length and
//              its bytes.
//   paths      varint ncols, then per column a varint length and its name:
//              the key just before the value ("[c]" when there is none).
//   row_modes  one byte per line: 1 = next structured row, anything else =
//              next verbatim line.
//   verbatim   the other lines joined by "\n" (no final "\n").
//   index      per block in grid order (row group 0 columns 0..ncols-1, then
//              row group 1, ...): varint stored length, then the zone map of
//              the column's type (T_INT two signed varints, T_DEC two
//              little-endian doubles, otherwise nothing).
//   blocks     every block back to back, stored as is by the container: one
//              codec byte (0 xz, 1 zstd) and the compressed cells of the
//              row group joined by "\n".
//
// Cells are bytes, one character per byte; a cell never holds "\n". Column
// typing, zone maps, blocks, pools and predicates are the queryable columnar
// codec's (codecs/queryable_columnar).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/bytes.hpp"
#include "core/codec.hpp"

namespace qv5 {

// The value spans of one line, (start, end) pairs in increasing order.
std::vector<std::pair<size_t, size_t>> scan_value_spans(BytesView s);

// A line cut into ncols + 1 segments and ncols cells (views into the line).
struct SplitLine {
  std::vector<BytesView> segments;
  std::vector<BytesView> cells;
};
SplitLine split_line(BytesView s);
// The same into `out`, whose buffers are reused: the encoders split every
// line, so one SplitLine serves a whole pass.
void split_line(BytesView s, SplitLine& out);

namespace detail {
// Position just past the closer that brings the bracket depth at `i` back to
// zero ("[" and "{" open, "]" and "}" close, brackets in strings ignored), or
// the line length.
size_t balanced_end(BytesView s, size_t i);
// The column name for the segment before value c: the key that ends the
// segment, as written, or "[c]".
Bytes column_name(BytesView segment, size_t c);

// The dotted path of each column of a template: the keys of the objects
// around its value and its own name, joined by "." ({"user":{"id":1}} gives
// "user.id"). `names` are the template's column names; a template that does
// not fit them, or whose paths would need more than 16 times its own size
// (plus 1 MiB), gives the names back.
std::vector<Bytes> column_paths(const std::vector<Bytes>& segments, const std::vector<Bytes>& names);

// Distinct line templates in order of first occurrence, with their counts.
class TemplateCounter {
 public:
  // The id of `segments` (0, 1, ... in order of first occurrence), counted
  // once more.
  size_t add(const std::vector<BytesView>& segments);
  // The template with the highest count, the first seen on a tie; one empty
  // segment when nothing was added.
  std::vector<Bytes> modal() const;
  size_t modal_id() const;  // SIZE_MAX when nothing was added
  size_t size() const { return templates_.size(); }
  uint64_t count(size_t id) const { return counts_[id]; }

 private:
  std::vector<std::vector<Bytes>> templates_;
  std::vector<uint64_t> counts_;
  std::unordered_multimap<size_t, size_t> by_hash_;
};
}  // namespace detail

// The bounded-memory encode's sinks and the check's sources (core's, so
// the engine reaches them through the Codec interface).
using QjsonStreamSinks = SpillSinks;
using QjsonStreamSources = SpillSources;

class QueryableJSON : public Codec {
 public:
  static constexpr int64_t default_row_group = 16384;
  static constexpr int block_preset = 6;

  // A row group of 0 or none means default_row_group.
  explicit QueryableJSON(std::optional<int64_t> row_group = std::nullopt);

  int64_t row_group;

  EncodeResult encode(const std::string& path,
                      std::optional<int64_t> max_lines = std::nullopt) override;
  // `row_group` 0 or none uses the instance's; a size below 1 is a ValueError.
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines,
                      std::optional<int64_t> row_group);
  // Three passes over the file holding one row group of cells at a time; the
  // streams equal encode()'s without a line limit. `chunk` is the read size.
  StreamingEncodeResult encode_streaming(const std::string& input_path,
                                         std::optional<int64_t> row_group = std::nullopt,
                                         size_t chunk = 1 << 20);
  std::optional<LinesResult> encode_file_streaming(const std::string& path,
                                                   std::optional<int64_t> row_group) override {
    StreamingEncodeResult r = encode_streaming(path, row_group);
    return LinesResult{std::move(r.streams), std::move(r.stats)};
  }
  // The same with the row modes and blocks handed to `sinks` as they are
  // made, and the verbatim lines after them in a fourth read of the file:
  // the result holds those streams empty, and memory stays at one row group
  // of cells, a bit per line and about a piece a stream. Without a row
  // group asked for, rows with more than 512 bytes of cells on average get
  // fewer of them a group (about 8 MiB of cells).
  StreamingEncodeResult encode_streaming(const std::string& input_path,
                                         std::optional<int64_t> row_group, size_t chunk,
                                         const QjsonStreamSinks& sinks);
  std::optional<LinesResult> encode_file_spilled(const std::string& path, std::optional<int64_t> row_group,
                                                 const SpillSinks& sinks) override {
    StreamingEncodeResult r = encode_streaming(path, row_group, size_t(1) << 20, sinks);
    return LinesResult{std::move(r.streams), std::move(r.stats)};
  }
  Bytes decode(const StreamMap& streams) override;
  // One row group of cells held at a time.
  void decode_to(const StreamMap& streams, const DecodeSink& sink) override;
  // decode_to with meta, template and index from `small` and the other
  // streams read through `sources`, so nothing grows with the file.
  void decode_to(const StreamMap& small, const QjsonStreamSources& sources, const DecodeSink& sink);
  void decode_spilled(const StreamMap& small, const SpillSources& sources, const DecodeSink& sink) override {
    decode_to(small, sources, sink);
  }
  std::vector<std::string> stored_streams() const override { return {"blocks"}; }

  // The directory parsers. parse_meta leaves `delim` empty; `coltypes` holds
  // fewer than ncols codes when the stream ends inside the type table.
  static QcolMeta parse_meta(BytesView meta);
  static std::vector<Bytes> parse_template(BytesView tmpl);
  static std::vector<Bytes> parse_paths(BytesView paths);
  // Held to the limits of `limits`, as QueryableColumnar::parse_index.
  static std::vector<BlockRecord> parse_index(BytesView index, const QcolMeta& m, const Codec& limits);
  // The column names from `paths` (none when the map has no `paths`).
  std::vector<Bytes> field_names(const StreamMap& streams) const;
  // Their dotted paths (see detail::column_paths), one per name.
  std::vector<Bytes> field_paths(const StreamMap& streams) const;

  // Predicate and projection query over the structured rows; `projection`
  // none means every column. Blocks come through `read_block` when given (on
  // this thread, row groups ascending, needed columns ascending), else from
  // `blocks`; one row group's blocks are held at a time. With `keep`, only
  // the first `keep` matching rows are kept; "matched" counts every match.
  QueryResult query(const StreamMap& streams, const PredicateMap& predicates = {},
                    const std::optional<std::vector<int64_t>>& projection = std::nullopt,
                    const ReadBlock& read_block = nullptr,
                    std::optional<uint64_t> keep = std::nullopt) const;

 private:
  uint64_t resolve_row_group(std::optional<int64_t> arg) const;
};

}  // namespace qv5
