// QV5Reader: a queryable container (qcolumnar, codec id 7, or qjson, id 8)
// held in memory and queried in place.
//
// The reader reads the whole file once, unpacks its stream set (every small
// stream decompressed, the stored `blocks` payload kept as is) and parses
// `meta` and `index` through the container's codec. A scan hands the stream
// map to the codec, which prunes row groups by their zone maps (and blooms)
// and decompresses only the blocks of the columns the query needs. The
// integrity trailer is neither read nor checked.
//
// Any other file raises NotQueryable (core/errors.hpp), which is not a
// ValueError, so handlers of QV5Error let it pass.
//
// The reader never changes after construction; every method recomputes from
// the members, so a reader may be shared by threads that only call const
// methods.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/codec.hpp"
#include "core/value.hpp"
#include "readers/reader_common.hpp"

namespace qv5 {

struct ReaderOptions {
  // Most bytes the small streams may decode to together. Readers open files
  // from anywhere, so the default is the QV5_DECODE_LIMIT_MB setting.
  uint64_t decode_limit = decode_limit_setting();
  // Whether the first structured row is the table's header (no row, the
  // column names), as a sidecar that knows the export says; none to judge it
  // from the cells (first_row_is_header).
  std::optional<bool> header;
};

class QV5Reader {
 public:
  explicit QV5Reader(const std::string& path, const ReaderOptions& options = {});

  const std::string& path() const { return path_; }
  // "qcolumnar" or "qjson".
  const std::string& kind() const { return kind_; }
  const StreamMap& streams() const { return streams_; }
  const QcolMeta& meta() const { return meta_; }
  const std::vector<BlockRecord>& entries() const { return entries_; }

  // kind, rows, structured, verbatim (the lines no query searches), columns, coltypes, row_groups, row_group,
  // compressed_block_bytes, then fields (qjson) or delimiter and names (qcolumnar: the header's
  // values, None without one). rows and structured count records: a header line is none.
  // KeyError('blocks') when the container has no blocks stream.
  ValueDict schema() const;
  // The field names of a qjson container; nullopt for qcolumnar.
  std::optional<std::vector<Bytes>> fields() const;
  // Their dotted paths ("user.id"), which name a field that shares its key
  // with another; nullopt for qcolumnar.
  std::optional<std::vector<Bytes>> field_paths() const;
  // One name per column: the values of the first structured row when it is
  // the header (qcolumnar, decoding each block of row group 0 whole through
  // the checked block decoder on every call; see names_of_header) or the
  // field names (qjson). nullopt when the
  // first row is a record or there is no row group or no column.
  std::optional<std::vector<Bytes>> column_names() const;
  // The cells of the first structured row exactly as stored (qcolumnar), or
  // the field names (qjson).
  std::optional<std::vector<Bytes>> header_cells() const;
  // The column index of a reference (see reader_common.hpp). An unknown name
  // is a KeyError "unknown column/field 'x'; available: [...]", a qjson key
  // that several fields share a KeyError "ambiguous column ...".
  int64_t resolve(const ColumnRef& col) const;

  // Predicate and projection query over the in-memory streams. Keys and
  // projection items are column indices; one outside 0..ncols-1 is an
  // IndexError before anything is decompressed. With `keep`, only the first
  // `keep` matching rows are built while "matched" still counts every match.
  QueryResult scan(const PredicateMap& where = {},
                   const std::optional<std::vector<int64_t>>& select = std::nullopt,
                   std::optional<uint64_t> keep = std::nullopt) const;

  // What a CSV reader types column `col` as, as far as dates and times go
  // (TimeJudge over its values, the header row left out): none for a column
  // stored as numbers, of a qjson container, or whose values are something
  // else. The scan judges a column it compares by itself; this is for a
  // road that compares values of its own.
  TimeKind time_kind(int64_t col) const;
  // Whether a CSV reader types column `col` DOUBLE (column_doubles), for a
  // road that compares values of its own; false for a qjson container.
  bool column_doubles(int64_t col) const;
  // The type a CSV reader gives column `col` of a qcolumnar container
  // (detail::column_type, the header row left out); text for a qjson one.
  // For a road that compares values of its own.
  detail::ColumnType column_type(int64_t col) const;

  // Zone-map statistics of an integer column, from the index alone: the
  // smallest zone minimum and the largest zone maximum over all row groups
  // (an empty block's 0/0 zone counts), or nullopt for another type or no
  // row group.
  std::optional<std::pair<i128, i128>> column_bounds(int64_t col) const;
  // Whether each row group's minimum is >= the previous group's maximum.
  bool is_monotonic(int64_t col) const;
  // scan with the range lo..hi on `col`, its statistics extended by
  // `monotonic`.
  QueryResult time_range(int64_t col, PredValue lo, PredValue hi,
                         const std::optional<std::vector<int64_t>>& select = std::nullopt) const;

 private:
  std::string path_;
  std::string kind_;
  StreamMap streams_;
  std::unique_ptr<detail::QueryCodec> codec_;
  QcolMeta meta_;
  std::vector<BlockRecord> entries_;
  std::optional<bool> header_;
  uint64_t decode_limit_ = 0;
};

namespace detail {
// What an input is to the roads that query a file or show it as a search
// page, as far as they take it or not: one sentence each, said alike by
// `qv5 sql`, `qv5 query`, `qv5 page`, the readers, the desktop and MCP.
enum class InputKind {
  table_container,  // a table in a container that answers no query (columnar)
  ndjson_file,      // NDJSON, not compressed
  ndjson_container, // NDJSON in a container that answers no query (json, jsondoc, qjson2)
  qjson_container,  // queryable NDJSON, which the search page does not show
  qcolumnar_container,  // a queryable table, which the page shows under a .qv5 name
  table_file,       // a delimited table, not compressed
  lines_file,       // text that is no delimited table (a log), not compressed
  log_container,    // log lines in a container (log, ssh)
  bundle,           // a bundle of files
  other,            // a container of another kind
  not_container,    // no container, and of no kind above (a binary file)
};
// The kind of the file at `path`: a container by its codec id, any other
// file by the family sniffing of `qv5 compress auto`.
InputKind input_kind(const std::string& path);
// The kind of a container with this codec id.
InputKind container_kind(int codec_id);
// The kind of a file that is no container, from its first bytes and the
// family the sniffing of `qv5 compress auto` gives it: NDJSON and a table
// as that family says (the rule the page and `compress auto --optimize
// query` follow), lines only where those bytes are text, else
// not_container. Both roads, a local file and a URL, judge by it.
InputKind plain_kind(BytesView head, const std::string& family);
// Whether `head` (a file's first bytes) reads as text, in UTF-8 or one byte
// per character (Latin-1) as the engine reads text: no NUL, control
// characters rare.
bool looks_like_text(BytesView head);
// What the user asked of the file: an answer to a query (`qv5 sql`, `qv5
// query`, the readers, the desktop's query routes, MCP), or a search page
// (`qv5 page`, the desktop's page route). A refusal speaks of what was
// asked and of what the user can do from there.
enum class Road { query, page };
// The one sentence for an input of `kind` that `road` does not take, naming
// it as `shown` and what takes it, each road a command that runs as it
// stands. A container is said by its kind only once its layout was checked
// (check_damaged_file: a damaged one gets the damage sentence instead);
// one whose layout could not be (`layout_checked` false: a URL's, only its
// head fetched) is said so beside the command.
std::string kind_sentence(const std::string& shown, InputKind kind, int codec_id = -1, Road road = Road::query,
                          bool layout_checked = true);
// Whether a container of a kind no query reads, of `size` bytes and whose
// first bytes are `head`, is decoded whole (its output dropped, within the
// decode limit, against its trailer's digest) before its kind is said: one
// of at most kDecodeWholeMax bytes, where that costs little, so that what
// its sentence names gives the file back byte for byte, whatever was
// damaged. A larger one has its layout checked alone. A bundle's entries
// are checked as its extractor checks them. `blob` is the container held
// whole, named `name`.
inline constexpr uint64_t kDecodeWholeMax = uint64_t(1) << 20;
void decode_whole_to_check(BytesView blob, const std::string& name, uint64_t limit);
bool is_bundle(BytesView head);
// How a refusal names a local file: by its last component (a service,
// which shows no path of its machine), or as the user gave it (a command
// line, whose commands then run from the user's directory as they stand).
enum class Naming { last_component, as_given };
// The message of NotQueryable for `path` on `road`: kind_sentence of its
// kind.
std::string not_queryable_message(const std::string& path, Road road = Road::query,
                                  Naming naming = Naming::last_component);
}  // namespace detail

}  // namespace qv5
