// Pieces the three query readers share: column references and their numeric
// form, the codec of a queryable kind seen through what a reader needs, the
// display form of cells, and the decode budget for files from outside.
//
// A column reference is an index or a text. A text made of ASCII digits after
// any number of leading '-' is always a position ("007" is 7, "-1" is -1,
// "--5" is a ValueError); any other text is a name.
//
// Cells and column names are raw bytes, one character per byte. Names are
// compared byte for byte with what the caller typed; for display a cell that
// is valid UTF-8 is shown as that text, any other cell byte by byte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/bytes.hpp"
#include "core/column_names.hpp"
#include "core/json.hpp"
#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/value.hpp"

namespace qv5 {

struct Layout;

// An integer column index, or a text: a number or a column/field name.
using ColumnRef = std::variant<int64_t, std::string>;

// Predicates keyed by column references, in the caller's order; a later key
// that resolves to the same column replaces the earlier value.
using RefPredicates = std::vector<std::pair<ColumnRef, Predicate>>;

namespace detail {

// The most header bytes a remote reader fetches from a server that does not
// report the object's size.
inline constexpr uint64_t READER_STREAM_CEILING = uint64_t(1) << 30;

// "qcolumnar" for codec id 7, "qjson" for 8, nullopt for any other id.
std::optional<std::string> queryable_kind(int codec_id);

// A queryable codec as the readers use it: parse the layout, name the fields,
// answer a query.
class QueryCodec {
 public:
  virtual ~QueryCodec() = default;
  virtual QcolMeta parse_meta(BytesView meta) const = 0;
  // The block index, which must place the blocks so that they fill the
  // `blocks_len` bytes of the blocks stream (QV5Error otherwise).
  virtual std::vector<BlockRecord> parse_index(BytesView index, const QcolMeta& meta, uint64_t blocks_len) const = 0;
  // Field names of a qjson container; unused for qcolumnar.
  virtual std::vector<Bytes> field_names(const StreamMap& streams) const = 0;
  // The dotted path of each field of a qjson container; unused for qcolumnar.
  virtual std::vector<Bytes> field_paths(const StreamMap& streams) const = 0;
  virtual QueryResult query(const StreamMap& streams, const PredicateMap& predicates,
                            const std::optional<std::vector<int64_t>>& projection,
                            const ReadBlock& read_block,
                            std::optional<uint64_t> keep = std::nullopt,
                            std::optional<bool> header = std::nullopt,
                            const FirstCell& first_row = nullptr) const = 0;
};

// For a file whose head is not a queryable container's, before it is
// refused as not queryable: QV5Error when its head (its first bytes) is no
// magic of a container or framed stream file while it ends in an integrity
// trailer (`tail`, its last bytes, of a file of `size` bytes). Only the
// engine writes that trailer, after a container, so such a file is a
// container whose head was damaged, not a file of another kind. A head with
// a container's magic and a codec id no writer gives is refused too, and so
// is one whose magic has its version byte alone changed to a byte no text
// holds before a codec id a writer gives.
void check_damaged_head(BytesView head, uint64_t size, BytesView tail);
// The same on the file at `path`, whose first bytes are `head` (at least
// five where there are): its last bytes are read where the head is no
// container's. Where the head is a container's or a framed stream file's of
// a kind no query reads, its layout is checked as decompress checks it
// before it inflates anything (check_file_layout: the headers, the stream
// and frame lengths, a raw payload's length and ends, what follows the data,
// the trailer), so that a damaged one (cut short, bytes appended, a version
// byte changed) gets the damage sentence, not its kind's, whose road would
// fail on it. Reads the pages of its layout, not the whole file.
void check_damaged_file(const std::string& path, BytesView head);
// For a container whose layout `layout` checks (check_layout, given a
// decode ceiling or none): QV5Error where decompress would refuse it as it
// stands, as far as its layout shows (a `framed` stream file without its
// trailer) or, where it does not show where its data ends, a decode within
// `decode_limit` finds (a raw xz payload cut short or followed by bytes).
void check_decompressible_layout(const std::function<Layout(std::optional<uint64_t>)>& layout, bool framed,
                                 uint64_t decode_limit);

// The codec for "qcolumnar" or "qjson". A kind whose codec library is not part
// of this build raises CodecUnavailable, as make_codec does.
// Blocks a query decodes count against `decode_limit` (DecodeLimitExceeded
// past it), as a decompress of the same file would. The block index is held
// to the same limit and, given the container's size in `container_bytes`,
// to what its streams may inflate to (StreamAllowanceExceeded past it); a
// reader that does not know the size passes nullopt.
std::unique_ptr<QueryCodec> make_query_codec(const std::string& kind, uint64_t decode_limit,
                                             std::optional<uint64_t> container_bytes);

// Where a reader found the stream set of a queryable container to end: at
// `end`, in a file of `size` bytes whose last bytes (INTEG_MAGIC's length of
// them, fewer only in a shorter file) are `tail`.
struct StreamSetEnd {
  uint64_t end;
  uint64_t size;
  BytesView tail;
};

// Refuses (QV5Error) the stream set of a queryable container of `kind`
// (`names` in file order) unless it holds every stream the codec needs and
// none it does not know (a damaged stream name is a damaged file, never read
// as a container without that stream), and unless exactly nothing or exactly
// one integrity trailer follows it (check_stream_set_end): bytes appended,
// another container appended, a trailer damaged or cut, and a file cut short
// are refused as decompress refuses them. Every reader checks here, on
// opening, before it answers anything. The trailer's digest is not compared,
// since that needs every block decoded; a reader decodes only the blocks it
// needs, each checked by its own frame check.
void check_stream_set(const std::string& kind, const std::vector<std::string>& names, const StreamSetEnd& where);

// A predicate bound as a JSON request gives it: null (open), a boolean as
// the text "true" or "false" (what a bool column's cells hold), a number, a
// text; anything else is a TypeError.
PredValue json_pred_value(const Json& j);
// The same for a bound of the document `from`, whose numbers keep their
// digits: a number a double would round is read from its text at its
// exact value (a 20-digit integer, a fraction, an exponent form alike).
PredValue json_pred_value(const Json& j, const JsonWithNumbers& from);
// A bound typed on a command line: one written as a number (an optional
// "-", digits, an optional point and digits) is that number, and compares
// numerically on any column as a SQL number literal does; any other text is
// a text bound, which the scan reads in the column's type (column_bound).
PredValue typed_bound(std::string_view text);
// The range forms of the command lines, one reading for every program that
// takes one (`qv5 query --where COL:LO:HI`, `qv5_table scan col:lo:hi`,
// `db_cold_tier query --where col=LO..HI`): an empty end is open, any other
// end is read by typed_bound, so the scan reads it in its column's type as
// it reads a SQL literal (column_bound).
PredValue command_line_end(std::string_view text);
// "COL:LO:HI" split at every ':': the column reference and its range, and
// where the text reads as a column and a time of day as well ("t:10:30":
// two whole numbers around a colon a time of day has), the refusal a column
// not stored as numbers gives it (check_colon_range). nullopt with fewer
// than three pieces. RequestRefused, in the one sentence that names the
// colon and writes the user's own bounds as qv5 sql takes them, with more
// than three pieces (a bound holding a colon) and with two pieces of which
// one is no number around such a colon ("ts:2024-01-31 10:00"): no column
// type takes those ends as the range they split into.
// The column is written as qv5 sql writes one: bare digits a position, a
// name in double quotes (`""` inside for a quote) a name, digits or not
// (`"1":5:` is the column headed 1, `1:5:` the second column).
struct ColonRange {
  std::string col;
  Predicate pred;
  std::optional<std::string> unless_numbers;
  bool named = false;  // `col` was written in double quotes: a name, never a position
};
std::optional<ColonRange> colon_range(std::string_view text);
// The column of a command line's condition (COL:LO:HI, COL:VALUE,
// col=LO..HI), ended by the first `sep`: a name in double quotes right
// before a `sep` (`named`: a name, digits or not, as qv5 sql reads one, and
// it may hold `sep`), else the text before the first `sep`. `sep` is the
// index of that separator, npos where there is none.
struct CommandLineColumn {
  std::string text;
  bool named = false;
  size_t sep = std::string_view::npos;
};
CommandLineColumn command_line_column(std::string_view text, char sep);
// Refuses (RequestRefused) a range that reads as a time of day too on a
// column stored as anything but numbers (`coltype`, T_TEXT for a column of
// text, dates or times): there its two numbers are no reading the column
// gives and the time of day one COL:LO:HI cannot carry. Every road that
// takes COL:LO:HI calls it with the column's type before it scans.
void check_colon_range(const ColonRange& r, int coltype);
// "LO..HI" split at the first "..": the range; nullopt without "..".
std::optional<Predicate> dots_range(std::string_view text);
// A JSON value taken as a sequence: an array's items, a text's characters,
// an object's member names; anything else is a TypeError.
std::vector<Json> json_elements(const Json& v);

// The conditions of one request on its columns, added one at a time as qv5
// sql takes a WHERE: under one name a column holds one equality, or at most
// one lower and one upper bound, which make one range (a range open at both
// ends counts as both); a second condition of a kind, and a second name
// that reaches the same column ("id" and its position "0"; not "ID", which
// is the same name), are refused
// (RequestRefused) with the sentences qv5 sql gives. Every road that takes
// more than one condition (a command line's repeated options, a select's
// "where") adds them here, so none keeps the last of two without a word.
class ConditionSet {
 public:
  // The condition that `ref` (as the request wrote it) puts on column `col`.
  void add(int64_t col, Predicate pred, const std::string& ref);
  const PredicateMap& map() const { return where_; }
  PredicateMap take() { return std::move(where_); }

 private:
  PredicateMap where_;
  std::vector<std::pair<int64_t, std::string>> first_ref_;
};

// The text form of a reference.
std::string ref_text(const ColumnRef& ref);

// The position a digit-form text stands for, or nullopt for a name. A text
// that passes the digit test but is no integer ("--5") is a
// BadColumnReference (a ValueError); one beyond the 64-bit range a
// ColumnOutOfRange (an IndexError: no table has that many columns).
std::optional<int64_t> numeric_ref(std::string_view text);

// An index as it is, or the position a digit-form text stands for (as
// numeric_ref); nullopt for a name.
std::optional<int64_t> direct_ref(const ColumnRef& ref);
// Bare digits are a position on every road; where `text`, so written,
// stands for no column of a table of `ncols` columns (`position` nullopt:
// past the 64-bit range) while a column is headed by those digits, the
// refusal (RequestRefused) says how that column is named: in double
// quotes. Nothing for any other text or position.
void check_digits_position(std::string_view text, std::optional<int64_t> position,
                           const std::optional<std::vector<Bytes>>& names, uint64_t ncols);
// The position of `name` among `names` (answering_position), or nullopt
// when it is not there or there are no names. With `paths` (the
// dotted paths of a qjson container's fields) the name resolves as
// field_position does.
std::optional<int64_t> name_position(const std::optional<std::vector<Bytes>>& names,
                                     std::string_view name,
                                     const std::optional<std::vector<Bytes>>& paths = std::nullopt);

// The position "c" + a column number stands for ("c0" is the first column,
// "C12" the thirteenth), the name every path gives a column without a
// header name; nullopt for any other text or a number past the last column.
// Readers try it after the header's names, so a header cell "c0" keeps its
// own column.
std::optional<int64_t> generated_position(std::string_view text, uint64_t ncols);

// The names a table without a header shows for its `ncols` columns: c0, c1, ...
std::vector<Bytes> generated_names(uint64_t ncols);

// The position of a qjson column named by `name`: its dotted path (the keys
// of the enclosing objects and its own, joined by ".", answering as
// answering_names makes them), else its key, each compared as
// same_column_name does. A key that several columns share, or a path held
// twice (a key repeated in its object), is refused with KeyError
// "ambiguous column 'id': use user.id or item.id, or an index" rather than
// read as the first of them.
// `paths` holds one dotted path per name.
std::optional<int64_t> field_position(const std::vector<Bytes>& names,
                                      const std::vector<Bytes>& paths, std::string_view name);

// What every query path reports when a container holds lines no query tests:
// "N of M lines not searched (stored verbatim)".
std::string not_searched_message(uint64_t not_searched, uint64_t lines);
// That message for a scan's statistics ("lines_not_searched" of "lines"), or
// nullopt when every line was searched.
std::optional<std::string> not_searched_note(const Stats& stats);

// What a remote read cost, as every report of one says it: "fetched 1,234 B
// over 3 range-GETs (file: 9,876 B)", "over 1 range-GET"; GETs the server
// answered with the whole object are said so, never called range-GETs, and
// a size no answer told is said to be unknown, never 0.
std::string fetched_text(uint64_t bytes, uint64_t requests, uint64_t whole_answers,
                         std::optional<uint64_t> file_size);
// That sentence for a remote scan's statistics (http_bytes_fetched,
// http_requests, http_whole_answers, file_bytes), or nullopt for a scan that
// fetched nothing over HTTP (a local one).
std::optional<std::string> fetched_note(const Stats& stats);

// ColumnOutOfRange unless 0 <= col < ncols.
void check_column(int64_t col, uint64_t ncols);
// check_column over every key and projection item; then RequestRefused for
// a bound that converts to no value of its column (column_bound: '' or 'nan'
// on whole numbers, '0x10' on decimals) and for a text beside a number on a
// text column. Every road checks a request here before it scans.
void check_columns(const PredicateMap& where, const std::optional<std::vector<int64_t>>& select,
                   const QcolMeta& meta);

// The cell text before the first line feed of a decoded block.
Bytes first_cell(BytesView raw);
// Column names from the cells of the first structured row, when that row is
// the table's header (first_row_is_header), as a CSV reader gives them
// (first_row_value): quotes removed, without a byte-order mark before the
// first, and in a file with CR LF line ends without the CR of the line end.
// nullopt when the first row is a record.
std::optional<std::vector<Bytes>> names_of_header(const std::vector<Bytes>& cells,
                                                  const std::vector<int>& coltypes,
                                                  const ColumnTypeOf& type);

// The first structured row of a qcolumnar container, cell by cell: each cell
// decoded from the start of its row-group-0 block alone (block_first_cell)
// and kept, so that naming columns and judging the header read that row once.
class FirstRow {
 public:
  // Reads `n` bytes from `at` of the block that starts at `block_off` in the
  // blocks payload (fewer only where the data ends), counting them as its
  // reader counts reads. The pieces of one block come in order.
  using Read = std::function<Bytes(uint64_t block_off, uint64_t at, uint64_t n)>;

  // The first cell of column `c` as stored (unescaped in an escaped layout);
  // the layout needs a row group and at least c + 1 columns. With `whole`,
  // the block is read in one piece (a scan is about to read it anyway).
  const Bytes& cell(size_t c, const QcolMeta& meta, const std::vector<BlockRecord>& entries,
                    const Read& read, uint64_t decode_limit, bool whole = false);
  // Every column's first cell; nullopt without a row group or a column.
  std::optional<std::vector<Bytes>> cells(const QcolMeta& meta, const std::vector<BlockRecord>& entries,
                                          const Read& read, uint64_t decode_limit);
  // Whether the row is the table's header (first_row_is_header), reading
  // the first cells and the columns the rule asks for only, the blocks of
  // the columns in `whole` (ascending) in one piece; false without a row
  // group.
  bool is_header(const QcolMeta& meta, const std::vector<BlockRecord>& entries, const Read& read,
                 uint64_t decode_limit, const std::vector<size_t>& whole = {});
  // The dates or times of a text column (column_time_kind), its blocks read
  // through `read`; `meta` and `entries` must outlive the function.
  static ColumnTimeKind time_kinds(const QcolMeta& meta, const std::vector<BlockRecord>& entries, const Read& read,
                                   uint64_t decode_limit);
  // The type a CSV reader gives a column (column_type), read alike.
  static ColumnTypeOf column_types(const QcolMeta& meta, const std::vector<BlockRecord>& entries, const Read& read,
                                   uint64_t decode_limit);

 private:
  std::vector<std::optional<Bytes>> cells_;
};

// Bytes of the blocks payload a reader has in hand already: the payload's
// first bytes that came with the read of the stream headers, and the starts
// (or wholes) of blocks read for the first row. A later read of such a block
// takes them and fetches only the rest, so no byte travels twice.
class HeldBlocks {
 public:
  // Reads `n` bytes at `off` of the blocks payload (fewer only where the
  // data ends).
  using Fetch = std::function<Bytes(uint64_t off, uint64_t n)>;
  // Bytes at most: beyond it, reads are not kept.
  static constexpr uint64_t MAX_HELD = uint64_t(64) << 20;

  // The payload's first bytes.
  void hold_window(Bytes first) {
    held_bytes_ += first.size();
    window_ = std::move(first);
  }
  // Bytes `at` .. `at + n` of the block at `off`: what is held first, the
  // rest through `fetch`. With `keep`, fetched bytes that continue the held
  // start of the block are held too. An `off` inside a held block's bytes
  // reads from that block.
  Bytes take(uint64_t off, uint64_t at, uint64_t n, bool keep, const Fetch& fetch);
  // The whole block of `len` bytes at `off` when it is held, else nullopt.
  std::optional<BytesView> whole(uint64_t off, uint64_t len) const;

 private:
  Bytes window_;
  std::vector<std::pair<uint64_t, Bytes>> starts_;  // block offset -> its first bytes
  uint64_t held_bytes_ = 0;
};

// Whether a qcolumnar scan with `where` may read row group 0: false only when
// a zone map of that group rules a predicate out, as the codec's pruning
// does (a bloom filter may still rule it out), and the first row, where
// `first` gives its cells, is no row the predicates may meet outside the
// zone maps (first_row_may_match).
bool first_group_may_match(const PredicateMap& where, const QcolMeta& meta,
                           const std::vector<BlockRecord>& entries, const FirstCell& first = nullptr);

// The value a reader of the file gives for a stored cell: a delimited cell
// unquoted (csv_value), a JSON string (`json`) decoded, any other JSON value
// as its JSON text.
Bytes cell_value(BytesView cell, bool json);

// Display helpers: a cell as UTF-8 text, a list of cells, one row as a tuple.
std::string cell_text(BytesView cell);
Value cells_value(const std::vector<Bytes>& cells);
Value row_value(const Row& row);
// A scan's statistics as a JSON object: numbers and flags as they are, texts
// as cell_text, anything else in its display form.
Json stats_json(const Stats& stats);

// "unknown column/field 'x'" followed by the list of names (or the hint to use
// integer indices) when `names` is given.
std::string unknown_column_message(const std::string& ref,
                                   const std::optional<std::vector<Bytes>>& names);

// "int", "dec" or "text" for a type code.
const char* type_word(int code);

// A container's schema as every reader states it, local or remote: kind,
// rows and structured rows (a header line is no record), verbatim lines,
// columns, their types, the row groups, the blocks payload's length, and
// the delimiter and column names (a qcolumnar table; c0, c1, ... without a
// header) or the field names (qjson). `names` is the header's names,
// nullopt for a table without one; `fields` a qjson container's fields.
ValueDict schema_dict(const std::string& kind, const QcolMeta& meta, const std::optional<std::vector<Bytes>>& names,
                      const std::vector<Bytes>& fields, uint64_t block_bytes);

// "unknown column 'x'; the columns are 'a', 'b'", naming the columns of a
// table with a header or the fields of a qjson container; a table without
// a header lists its names 'c0' to 'c<ncols - 1>'. Every program and service
// words an unknown column this way, inside its own envelope.
std::string plain_unknown_column(const std::string& ref, const std::optional<std::vector<Bytes>>& names,
                                 uint64_t ncols);

// A column named in double quotes, as DuckDB and every SQL road here read
// one: from the opening '"' at `i` of `s` to the next '"' that is not one
// of a doubled pair (`""` inside stands for one quote). The index past the
// closing quote; `i` where no quote closes it or it holds nothing (DuckDB
// refuses a zero-length name). For text of any code unit, so that a parser
// of bytes and one of code points read the same names.
template <class Ch>
size_t quoted_name_end(std::basic_string_view<Ch> s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != Ch('"')) continue;
    if (j + 1 < s.size() && s[j + 1] == Ch('"')) {
      ++j;
      continue;
    }
    return j == i + 1 ? i : j + 1;
  }
  return i;
}
// The name a token that quoted_name_end took stands for: its quotes
// removed and each `""` inside read as one '"'.
std::string quoted_name(std::string_view token);

}  // namespace detail

// A column name the container does not have. A KeyError as the readers
// raise it (its key unchanged), which also carries the plain message a
// program shows as its refusal.
class UnknownColumn : public KeyError {
 public:
  UnknownColumn(const std::string& key, std::string plain) : KeyError(key), plain_(std::move(plain)) {}
  const std::string& plain() const { return plain_; }

 private:
  std::string plain_;
};

// A column number past the table's columns: an IndexError whose text is the
// sentence a program shows as its refusal.
class ColumnOutOfRange : public IndexError {
 public:
  using IndexError::IndexError;
};

// A column reference that passes the digit test but is no integer ("--5"):
// a ValueError as a failed integer conversion raises it, which also carries
// the sentence a program shows as its refusal.
class BadColumnReference : public ValueError {
 public:
  BadColumnReference(const std::string& message, std::string plain)
      : ValueError(message), plain_(std::move(plain)) {}
  const std::string& plain() const { return plain_; }

 private:
  std::string plain_;
};

// An object that is no queryable container (not QV-5, or another codec),
// read by the remote reader. A QV5Error as before, told apart so a program
// can answer it as it answers a local file that is not queryable.
class RemoteNotQueryable : public QV5Error {
 public:
  using QV5Error::QV5Error;
};

// The HTTP status every service answers a damaged container with: the
// container is the service's, so it is a server error, as the object store
// answers a damaged object.
inline constexpr int DAMAGED_CONTAINER_STATUS = 500;

// Whether an error raised while a queryable container was opened or read
// says the container is damaged (cut short, bytes after its data, a damaged
// head, stream set or block): a ValueError (QV5Error and UnicodeDecodeError
// included), IndexError, KeyError, EOFError, LZMAError or StructError, as
// the reader programs judge it. A service answers it with
// DAMAGED_CONTAINER_STATUS and NOT_A_VALID_CONTAINER. A refused request (an
// unknown column, a column out of range, a bad column reference, an index
// past the end), a file that is not queryable and a decode past its limit
// (whose words name the setting) are not damage.
bool damaged_container(const std::exception& e);

// A container whose bytes do not hold (cut short, bytes after its data, a
// damaged head, block or digest), as a whole sentence naming it, from a
// road that reads a container by other means than the readers' open (the
// search page): damaged_container takes it as damage, so a service answers
// it as every damaged container.
class DamagedContainer : public InvalidFile {
 public:
  using InvalidFile::InvalidFile;
};

// The frame of the reader programs (qv5reader, qv5remote, qv5_sql): every
// error line reads "error: ...", as the `qv5` commands print theirs. A file
// that is no queryable container ends with status 3 (`not_queryable` words
// the line), a refused request, a decode past its limit or a file whose
// bytes do not decode (a damaged block: ValueError, IndexError, KeyError,
// EOFError, LZMAError; said as NOT_A_VALID_CONTAINER, without the error's
// kind) with status 2, any other failure with status 1.
int run_reader_program(const std::function<int()>& body,
                       const std::function<std::string(const std::string& error)>& not_queryable);

// The statuses of that frame for a command run inside another program (`qv5
// sql`): a failure it words is printed and its status returned, anything
// else passes as it is.
int reader_statuses(const std::function<int()>& body,
                    const std::function<std::string(const std::string& error)>& not_queryable);

}  // namespace qv5
