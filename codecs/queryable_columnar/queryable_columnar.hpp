// Queryable columnar codec ("qcolumnar"): delimited tables stored in row
// groups of independently compressed column blocks, with zone maps and bloom
// filters so that a query decompresses only the blocks it touches.
//
// Stream set, in this order:
//   meta       varint nlines, 1 byte trailing ("\n" at the end), varint
//              delimiter length + delimiter bytes, varint ncols, varint rg
//              (rows per row group), varint n_struct, varint nrg, then ncols
//              column type bytes (T_TEXT 0, T_INT 1, T_DEC 2), then
//              optionally one flags byte (absent: 0). Flag QCOL_ESCAPED:
//              some structured row is a record whose quoted field holds a
//              line feed, and every cell in the blocks is escaped ("\\"
//              for a backslash, "\n" for a line feed) so that "\n" still
//              ends a cell. Flag QCOL_CR_ENDS: the file's records end
//              with a lone CR ("\r", old Mac text) where the layout says
//              "\n": the rows are joined by "\r", `trailing` means a final
//              "\r", and a line feed lies only inside a quoted cell of a
//              structured row (so the verbatim lines hold none and the
//              stream still joins them by "\n"). Absent, records end with
//              "\n" as always. Flag QCOL_BOM: the file opens with a UTF-8
//              byte-order mark (EF BB BF), which no cell or verbatim line
//              holds: the layout is that of the file after it, and the
//              decode writes it first. nlines counts the entries of
//              row_modes.
//   row_modes  one byte per record: 1 = next structured row (in quote-aware
//              mode a record may span lines: its line feeds lie inside
//              quotes), anything else = next verbatim line.
//   verbatim   the lines whose field count is not the modal count, joined
//              by "\n" (no final "\n"); a multi-line record whose field
//              count is not the modal count is kept here line by line.
//   index      per block, grid order (row group 0 columns 0..ncols-1, then
//              row group 1, ...): varint stored length, then the zone map:
//              T_INT two signed varints (min, max), T_DEC two little-endian
//              doubles (min, max), other types nothing. No offsets: a block
//              starts where the previous one ends.
//   blocks     every block back to back, stored as is by the container.
//              A block is one codec byte (0 xz, 1 zstd) and the compressed
//              raw payload: the column's cells of the row group joined by
//              "\n". An xz block carries its CRC-64 and a zstd block frame
//              its content checksum (blocks written before it carry none and
//              still read), so damage to either is a decode error.
//   bloom      optional: varint nfilters, then per filter varint g, varint c,
//              varint m (bits) and m/8 filter bytes, ascending (g, c).
//
// Cells are bytes, one character per byte: every byte value round-trips.
// Joining a line's cells with the delimiter always gives the line back, in
// both the naive and the quote-aware split.
//
// The free functions in `detail` are shared with the other queryable codecs,
// the readers, SQL and the services; their signatures are stable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/bigint.hpp"
#include "core/bytes.hpp"
#include "core/codec.hpp"
#include "core/column_types.hpp"
#include "core/lines.hpp"
#include "core/ordered_map.hpp"
#include "core/thread_pool.hpp"

namespace qv5 {

// Column type codes T_TEXT, T_INT and T_DEC come from core/column_types.hpp.

// Meta flags.
inline constexpr uint8_t QCOL_ESCAPED = 1;
inline constexpr uint8_t QCOL_CR_ENDS = 2;
inline constexpr uint8_t QCOL_BOM = 4;

// Block codec bytes.
inline constexpr uint8_t B_BLK_XZ = 0;
inline constexpr uint8_t B_BLK_ZSTD = 1;

// ---------------------------------------------------------------------------
// Layout records

// What parse_meta returns. Counts above 2^64 - 1 are refused when parsed.
struct QcolMeta {
  uint64_t nlines = 0;
  int trailing = 0;  // the stored byte; any non-zero value means "\n" at the end
  Bytes delim;
  uint64_t ncols = 0;
  uint64_t rg = 0;
  uint64_t n_struct = 0;
  uint64_t nrg = 0;
  std::vector<int> coltypes;  // ncols codes; codes >= 3 read as text
  uint8_t flags = 0;          // QCOL_ESCAPED, QCOL_CR_ENDS, QCOL_BOM
  // The byte that ends a record: "\r" in a table of lone CR line ends.
  char record_end() const { return (flags & QCOL_CR_ENDS) ? '\r' : '\n'; }
};

enum class ZoneKind : uint8_t { none, integer, decimal };

// One block of the grid: its place in `blocks` and its zone map.
struct BlockRecord {
  uint64_t off = 0;
  uint64_t clen = 0;
  ZoneKind zone = ZoneKind::none;
  i128 imin = 0, imax = 0;        // ZoneKind::integer
  double dmin = 0.0, dmax = 0.0;  // ZoneKind::decimal
};

// ---------------------------------------------------------------------------
// Predicates and queries

// A predicate value: null, an integer, a double, a decimal no double holds
// (an integer compares with it exactly; a value read as a double with its
// nearest double) or text (bytes compared as stored in the cells).
using PredValue = std::variant<std::monostate, BigInt, double, std::string, ExactDecimal>;

// ("=", value) or a (lo, hi) range whose null bounds are open. A bound is
// inclusive unless it is strict (`lo_excl`, `hi_excl`): a strict whole
// number moves past itself on integers, a strict bound to the next double
// on values read as doubles.
struct Predicate {
  enum class Kind : uint8_t { eq, range };
  Kind kind = Kind::range;
  PredValue lo;  // the value for an equality
  PredValue hi;
  bool lo_excl = false, hi_excl = false;

  static Predicate equals(PredValue v) { return {Kind::eq, std::move(v), {}}; }
  static Predicate between(PredValue lo, PredValue hi) {
    return {Kind::range, std::move(lo), std::move(hi)};
  }
};

// Column index -> predicate, in the caller's order.
using PredicateMap = OrderedMap<int64_t, Predicate>;

// An integer bound that may be open on either side.
struct IntBound {
  int inf = 0;  // -1 negative infinity, +1 positive infinity, 0 finite
  BigInt v;
  static IntBound neg_inf() { return {-1, {}}; }
  static IntBound pos_inf() { return {1, {}}; }
  static IntBound of(BigInt x) { return {0, std::move(x)}; }
};

// What a CSV reader (DuckDB's read_csv) types a column of dates or times as,
// judged from its values in file order (detail::TimeJudge): none (the
// column is something else), dates, timestamps, timestamps with a time
// zone, or timestamps with a zone that this reader cannot place in time
// (one given by name, or values without one beside values with one, which
// a reader places in its own zone), on which every bound is refused; or
// dates a reader reads by a format it detects from the values (by_format: a
// two-digit year it reads as 19xx or 20xx, or one way of writing a date
// after another, which it reads as text or refuses), on which every bound
// is refused too; or times of day (clock: "09:30:00", "8:00"), compared as
// times, not as text.
enum class TimeKind : uint8_t { none, date, timestamp, timestamptz, unreadable, by_format, clock };

// A normalised predicate: "range" (integers), "frange" (doubles), "eq_text"
// (bytes), "trange" (texts compared byte by byte, which orders UTF-8 by code
// point; an absent bound is open) or "nothing" (a bound no cell can equal,
// such as null: no row).
//
// A text bound that reads as a number compares as that number on a column
// of numbers and as text on a column of text, as a CSV or JSON reader
// compares it with the column's type. Where the stored type alone cannot
// tell (a decimal column may hold leading-zero values, which readers keep as
// text; a text column may hold numbers and empty cells, which readers type
// as numbers with nulls), the matcher is `dual`: it holds both the number
// form (kind range or frange) and the text form (`s` for an equality,
// `tlo`/`thi` for a range), and no zone map prunes for it. resolve_dual
// settles it once the column's values are known; a JSON cell settles it by
// its own syntax (a string is text).
struct Matcher {
  enum class Kind : uint8_t { range, frange, eq_text, trange, nothing };
  Kind kind = Kind::range;
  IntBound lo, hi;
  double flo = 0.0, fhi = 0.0;
  Bytes s;                        // eq_text
  std::optional<Bytes> tlo, thi;  // trange
  bool tlo_excl = false, thi_excl = false;
  bool dual = false;
  bool dual_eq = false;  // the text form is an equality (`s`), else a range
  // A bound on a column stored as text, which a CSV reader may type as
  // dates or times: the scan judges the column's values (TimeJudge) before
  // the matcher is used, and no bloom filter prunes for it meanwhile.
  bool time_check = false;
  // A range over the values of a column of dates or times (`lo` and `hi`
  // in the column's unit, see detail::time_value), set once the column was
  // judged.
  TimeKind time = TimeKind::none;
  int64_t time_lo = INT64_MIN, time_hi = INT64_MAX;  // `lo` and `hi` as the values' own integers
  // Whether the bounds compare with any whole number below 2^53 as they
  // compare rounded to doubles (`flo`, `fhi`): then whether the column
  // holds doubles or integers changes nothing, and no scan asks.
  bool double_safe = true;
  // A column a CSV reader types DOUBLE (decimals, or whole numbers past 64
  // bits): every cell compares by its double with `flo` and `fhi`, as the
  // reader compares, so two integers one double holds are one value.
  bool doubles = false;
  const char* tag() const;
  // The text form of a dual matcher (`as_text`) or its number form; either
  // way the matcher is no longer dual.
  void resolve_dual(bool as_text);
};
using NormPredicates = OrderedMap<int64_t, Matcher>;

using Row = std::vector<Bytes>;
// Fetches one block by its offset inside the blocks payload and its length.
using ReadBlock = std::function<Bytes(uint64_t off, uint64_t clen)>;

struct QueryResult {
  std::vector<Row> rows;
  // groups_scanned, total_groups, groups_skipped, blocks_read, bytes_read,
  // total_block_bytes, matched, lines, lines_not_searched (in this order);
  // readers append their own.
  Stats stats;
};

struct StreamingEncodeResult {
  StreamMap streams;  // meta, row_modes, verbatim, index, blocks
  Stats stats;        // ... ends with streaming: True
};

// ---------------------------------------------------------------------------
// The codec object

class QueryableColumnar : public Codec {
 public:
  static constexpr int64_t default_row_group = 16384;
  static constexpr int block_preset = 6;

  // A row group of 0 or none means default_row_group; a negative one is a
  // ValueError.
  explicit QueryableColumnar(std::string delimiter = ",",
                             std::optional<int64_t> row_group = std::nullopt,
                             bool bloom = false, std::string block_backend = "auto",
                             bool quote_aware = false);

  Bytes delim;
  int64_t row_group;
  bool bloom;
  bool quote_aware;

  // One line into its cells (views into `ln`).
  std::vector<BytesView> split(BytesView ln) const;

  EncodeResult encode(const std::string& path,
                      std::optional<int64_t> max_lines = std::nullopt) override;
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines,
                      std::optional<int64_t> row_group);
  // Three passes over the file (four when quote-aware) holding one row group
  // of cells at a time; the streams equal encode()'s without a line limit,
  // minus `bloom`.
  StreamingEncodeResult encode_streaming(const std::string& input_path,
                                         std::optional<int64_t> row_group = std::nullopt);
  std::optional<LinesResult> encode_file_streaming(const std::string& path,
                                                   std::optional<int64_t> row_group) override {
    StreamingEncodeResult r = encode_streaming(path, row_group);
    return LinesResult{std::move(r.streams), std::move(r.stats)};
  }
  Bytes decode(const StreamMap& streams) override;
  // One row group of column payloads held at a time.
  void decode_to(const StreamMap& streams, const DecodeSink& sink) override;
  std::vector<std::string> stored_streams() const override { return {"blocks"}; }

  static QcolMeta parse_meta(BytesView meta);
  // The block records are a table that a decode or query holds throughout:
  // they are held to the table and decode limits of `limits`, the codec
  // that reads the container (see detail::parse_index_entries).
  static std::vector<BlockRecord> parse_index(BytesView index, const QcolMeta& m, const Codec& limits);
  // `times` (indexed by column, shorter than the table when some are not
  // known) holds what the scan judged the columns stored as text to be: a
  // column of dates or times compares its bounds as such (time_bound).
  static NormPredicates norm_predicates(const PredicateMap& predicates,
                                        const std::vector<int>& coltypes,
                                        const std::vector<TimeKind>& times = {});
  // The exact row test for one cell: whether `cell` of a column (an integer
  // column when `int_col`) satisfies the normalised predicate. A delimited
  // cell (`csv`) is tested by the value a CSV reader gives (a dual matcher by
  // its number form: resolve it first). A JSON cell (the NDJSON codec's) is
  // tested by its JSON value: a string by its decoded text (a dual matcher
  // by its text form), null by nothing, any other value by its JSON text (a
  // dual matcher by its number form).
  static bool matcher_accepts(const Matcher& mt, BytesView cell, bool int_col, bool csv = true);

  // Predicate and projection query; `projection` none means every column.
  // With `keep`, only the first `keep` matching rows are kept while "matched"
  // still counts every match.
  // With `read_block`, blocks are fetched through it on this thread in
  // ascending offset order and `blocks` is not used. The first structured
  // row is the table's header, and no row, when `header` says so; without
  // it, when first_row_is_header judges it one.
  // `first_row` gives the first structured row's cells as stored
  // (unescaped) where the caller holds them; without it a cell row group
  // 0's pruning asks for is read from the front of its block and counted.
  QueryResult query(const StreamMap& streams, const PredicateMap& predicates = {},
                    const std::optional<std::vector<int64_t>>& projection = std::nullopt,
                    const ReadBlock& read_block = nullptr,
                    std::optional<uint64_t> keep = std::nullopt,
                    std::optional<bool> header = std::nullopt,
                    const std::function<Bytes(size_t col)>& first_row = nullptr) const;

 private:
  int64_t resolve_row_group(std::optional<int64_t> arg) const;
  // The encodes with records cut at `eol`; none where "\r" cannot hold the
  // file (see cr_record_fits).
  std::optional<StreamingEncodeResult> encode_streaming_at(const std::string& input_path, uint64_t rg, char eol);
  std::optional<EncodeResult> encode_lines_at(const std::string& path, std::optional<int64_t> max_lines,
                                              uint64_t rg, char eol);
};

namespace detail {

// ----- cells and value tests ------------------------------------------------

// Naive split on `delim` (leftmost, non-overlapping occurrences).
std::vector<BytesView> split_naive(BytesView line, BytesView delim);
// Quote-aware split: quotes open only at a cell start, "" inside quotes is
// literal, quote bytes stay in the cells. Never fails for a non-empty delim.
std::vector<BytesView> split_quote_aware(BytesView line, BytesView delim);
// Number of cells the split would give, without building them.
size_t count_cells(BytesView line, BytesView delim, bool quote_aware);
// Calls fn(cell) for each cell in order.
void for_each_cell(BytesView line, BytesView delim, bool quote_aware,
                   const std::function<void(BytesView)>& fn);
// Whether a quoted field is open at the end of `line`, read as the
// quote-aware split reads it; `open` says the line starts inside one.
bool quote_open_after(BytesView line, BytesView delim, bool open);

// The byte a table's records are cut at is the whole file's (record_end_of
// in core/lines.hpp), asked of the file after its byte-order mark, which
// the encodes keep apart from the cells (QCOL_BOM); an encode of "\r" still
// falls back to "\n" where a record does not fit (cr_record_fits), the same
// for every encode, since the records are the same.
// Whether a record of a table cut at lone CRs can be kept so that a CSV
// reader's rows come back: a line feed in it must lie inside a quoted cell
// of a structured row. Where one does not, the file is not a table of CR
// line ends (it mixes line ends) and is cut at line feeds, as it always was.
bool cr_record_fits(BytesView rec, bool structured, BytesView delim, bool quote_aware);

// Records whose quoted field holds a line feed. Lines are cut at every line
// feed and a block's cells are joined by line feeds, so such a record cannot
// be one row; stored as cells it would give a truncated row and stray
// pieces. The quote-aware encodes keep its lines verbatim instead.
//
// Fed the lines in file order, it finds each span from a line that ends
// inside an open quoted field to the line that closes the field. A quote
// never closed before the end of the file opens no span: every later line
// would be read inside the same open field, so no later span can close
// either, and those lines are read as ordinary lines.
class MultilineRecords {
 public:
  explicit MultilineRecords(BytesView delim) : delim_(delim) {}
  void add(BytesView line);
  // The spans as [first, last] line numbers (from 0), ascending.
  std::vector<std::pair<uint64_t, uint64_t>> finish() const { return spans_; }

 private:
  Bytes delim_;
  uint64_t n_ = 0, start_ = 0;
  bool open_ = false;
  std::vector<std::pair<uint64_t, uint64_t>> spans_;
};

// Asked about ascending line numbers, whether a line lies in one of the
// spans.
class SpanCursor {
 public:
  explicit SpanCursor(std::vector<std::pair<uint64_t, uint64_t>> spans) : spans_(std::move(spans)) {}
  bool holds(uint64_t line);

 private:
  std::vector<std::pair<uint64_t, uint64_t>> spans_;
  size_t at_ = 0;
};

// A cell as the blocks of an escaped layout hold it, and back.
Bytes escape_cell(BytesView cell);
Bytes unescape_cell(BytesView stored);
// Unescapes every cell in place (each cell only shrinks).
void unescape_cells(Bytes& payload, std::vector<BytesView>& cells);

// One pair of surrounding double quotes removed, if there is one.
BytesView unquote(BytesView v);
// The value a CSV reader gives for a stored cell: a cell in double quotes
// loses them and its doubled quotes are undone; in the last column (`last`)
// the CR of a CR LF line end is not part of the value. Every query compares
// and every typed result returns this value; the stored cell is unchanged.
Bytes csv_value(BytesView cell, bool last = false);
// A stored cell as its column's type and zone map judge it: in the last
// column of a delimited table (`last`), without the CR of a CR LF line end,
// so that a file's line ends never change a column's type. The stored cell
// keeps the CR, and the file its bytes.
BytesView typed_cell(BytesView cell, bool last);
// The value a CSV reader gives for cell `c` of a table's first structured
// row of `ncols` cells: csv_value, and in the first column without a UTF-8
// byte-order mark, which opens the file and is no part of its first cell.
Bytes first_row_value(BytesView cell, size_t c, size_t ncols);
// The type a CSV reader gives a column, as far as the header rule asks: a
// column stored as integers is integer; any other (stored as text, or as
// numbers a reader may still type as text: "081109", "+5") is what
// ColumnTypeJudge makes of its values below the first row (column_type).
struct ColumnType {
  enum class Of : uint8_t { text, integer, decimal, boolean, clock, time };
  Of of = Of::text;
  TimeKind time = TimeKind::none;  // the dates or times of `time`
  // How its first value's date is written (TimeJudge::form), 0 for none.
  uint16_t form = 0;
};
// Whether a value (unquoted, csv_value) is one a CSV reader's cast takes
// into a column of `type`, as it asks of a first row that may be the header:
// an empty value (a null) and any value of a text column fit; a whole number
// of 64 bits with blanks around it an integer column; a number without a
// blank after it (a whole number past 64 bits too: a reader types a column
// of those as doubles) a decimal column; booleans are true, false, t, f, yes
// and no in any case; a time of day is hours (up to 24), minutes and
// optionally seconds and a fraction; dates and times fit as their column's
// values do, except that a column of dates written with "-" (the standard
// form) takes "/", "\\" and " " beside it and no dots, and one whose dates
// are written otherwise takes only dates written alike (the reader reads
// such a column by a format it detects).
bool cell_fits(BytesView value, const ColumnType& type);
// Whether a non-empty value may fit a column of some type other than text:
// false only where cell_fits takes it into no such column (a word).
bool fits_some_type(BytesView value);
// Whether the first structured row of a table holds its column names, judged
// as a CSV reader judges a header once it has typed the columns on the rows
// below it: when every column is text, when every cell is empty, or when a
// cell does not fit its column's type (cell_fits). `cell` gives the row's
// cells as stored and `type` the type of a column not stored as integers
// (column_type, given the first row's value where only whether it fits is
// asked); each is asked only where the answer turns on it, so a header of
// words beside a number column, or a table of words alone, reads no column
// for it. Such a row is no record for any query; extraction writes it as the
// header.
using FirstCell = std::function<Bytes(size_t col)>;
using ColumnTypeOf = std::function<ColumnType(size_t col, std::optional<BytesView> first)>;
using ColumnTimeKind = std::function<TimeKind(size_t col)>;
bool first_row_is_header(const std::vector<int>& coltypes, const FirstCell& cell, const ColumnTypeOf& type);
bool first_row_is_header(const std::vector<int>& coltypes, std::span<const Bytes> first_cells,
                         const ColumnTypeOf& type);
// "0", "-0" or an optional "-" and digits without a leading zero.
bool is_canonical_int(BytesView v);
// Whether a canonical integer fits the signed varints the index reader
// accepts (-2^69 .. 2^69 - 1).
bool canonical_int_fits_zone(BytesView v);
// The decimal value of a cell (one pair of quotes removed first); nullopt
// when the cell is not a number.
std::optional<double> as_float(BytesView v);
// The same without removing quotes (predicate texts).
std::optional<double> parse_float_text(BytesView text);
// A predicate text as the number it reads as: an integer (lenient_int), else
// a double when one holds the value exactly (1.5, inf), else the exact
// decimal (12345678901234566.5, 0.1); nullopt for a text that is no number.
std::optional<PredValue> number_value(BytesView text);
// A bound as it compares with a column stored as `coltype` (T_TEXT, T_INT
// or T_DEC; `col` is its position, for the refusal): the one reading of a
// bound every query road shares, following the cast a SQL engine (DuckDB)
// applies to a quoted literal compared with a column of that type. A null
// or a number stays as it is (a number literal compares numerically on any
// column). A text on a column of whole numbers reads as an integer literal
// does (blanks around, a sign, "_" between digits, a point and a fraction,
// an exponent, or unsigned "0x"/"0b" digits), at its exact value; on a
// column of decimals as a double does, NaN and the infinities included; on
// a column of any other type it stays text. A text that does not convert ('', 'a',
// 'nan' on whole numbers, '0x10' on decimals) is RequestRefused, never
// compared as text: no cell of such a column could meet it; so is a double
// NaN or infinity on whole numbers, as its text is.
PredValue column_bound(const PredValue& bound, int coltype, int64_t col);
// A bound as it compares with a column of dates or times (`kind`, not none;
// `col` is its position, for the refusal), as DuckDB casts a literal to the
// column's type: on dates a text that starts with a date ('2024-01-31',
// '2024-1-31', '2024/01/31 10:00', 'infinity', 'epoch') is that day; on
// timestamps a date, optionally a time after " " or "T", then optionally
// "Z", an offset (which is not applied) or " UTC" is that moment; on
// timestamps with a zone the same with its zone named by "Z", an offset
// or UTC, which is applied. The value is a whole number in the column's
// unit (time_value); null stays null. A number, a text that is no such
// date or time ('2024-02-30', '2024-01-02 10'), a zone given by name, and
// on timestamps with a zone a bound without one are RequestRefused: the
// answer would depend on a time zone this reader does not know.
PredValue time_bound(const PredValue& bound, TimeKind kind, int64_t col);
// A stored value as a column of `kind` reads it: days from 1970-01-01 for a
// date, microseconds from 1970-01-01 00:00:00 for a timestamp (the moment in
// UTC where the value has a zone); infinity and -infinity are INT64_MAX and
// -INT64_MAX. nullopt for an empty value (a null) and any value the kind
// does not take.
std::optional<int64_t> time_value(BytesView value, TimeKind kind);
// The type a CSV reader gives a column of values added in file order (nulls
// left out), as far as dates and times go: dates while every value is one;
// timestamps while every value is one without a zone; timestamps with a zone
// once a value names one, the column having held timestamps until then;
// times of day while every value is one.
// Any other value makes the column none.
// A column of dates or times whose dates are written with a two-digit year,
// in more than one way (2024-01-05 and 2024/01/05), or as timestamps with
// another separator than "-" is by_format: the reader reads it by a format
// it detects from the values, which no value tells alone.
class TimeJudge {
 public:
  void add(BytesView value);
  TimeKind kind() const;
  // A value was neither a date nor a timestamp: the column is none whatever
  // came before or comes after it.
  bool hopeless() const { return hopeless_; }
  // How the first value's date is written: its separator ("\\" as "-")
  // in the low byte, 0x100 for a two-digit year; 0 before one.
  uint16_t form() const { return form_; }

 private:
  enum class State : uint8_t { empty, date, timestamp, zoned, clock, other };
  State state_ = State::empty;
  bool zones_unread_ = false;
  bool hopeless_ = false;
  // How the first value's date is written (its separator, and whether its
  // year has two digits), 0 before one; and whether a value asked for a
  // format the reader detects.
  uint16_t form_ = 0;
  bool by_format_ = false;
};
// How much of the front of a text column's first block is judged before
// the column is read whole for its dates or times.
inline constexpr uint64_t TIME_HEAD = uint64_t(16) << 10;
// Bytes `at` .. `at + n` of block `block` (its place in the block index);
// fewer only where the data ends.
using IndexedBlockRead = std::function<Bytes(size_t block, uint64_t at, uint64_t n)>;
// The kind of dates or times a CSV reader gives column `col` of a qcolumnar
// table (`entries` its block index, read through `read`): what TimeJudge
// makes of its values below the first row, which may be the header (of
// that row alone in a table of one row). The front of row group 0's block
// is judged first, which settles most text columns; one whose front holds
// only dates or times is read whole, one block decoded at a time within
// `decode_limit`. none for a column stored as numbers.
TimeKind column_time_kind(const QcolMeta& meta, const std::vector<BlockRecord>& entries, size_t col,
                          const IndexedBlockRead& read, uint64_t decode_limit);
// Whether every zone map of column `col` lies within [-limit, limit): then
// no value of it reaches `limit` in magnitude (a column without a numeric
// zone map says nothing, and is not).
bool zones_within(const QcolMeta& meta, const std::vector<BlockRecord>& entries, size_t col, double limit);
// Whether a number bound orders every whole number of magnitude up to 2^53
// as its double does: then comparing exactly and as doubles are one.
bool bound_double_safe(const PredValue& num);
// The double a SQL engine holds a number literal written as a whole number
// past 64 bits as, on a DOUBLE column: DuckDB types such a literal HUGEINT
// and converts it as its low 64 bits' double plus its high 64 bits' double
// times 2^64, rounding twice (100000000003000000000 is
// 100000000003000008704, where the nearest double is 100000000002999992320);
// any other number (a text cast to DOUBLE too) is its nearest double.
double literal_double(const PredValue& num);
// Whether a CSV reader types column `col` DOUBLE: numbers with a decimal
// or a whole number past 64 bits among them (below the first row), which it
// compares by their doubles. Its blocks are read as column_time_kind reads
// them, where the zone maps cannot tell; a qjson container's never are.
bool column_doubles(BytesView blocks, const QcolMeta& meta, const std::vector<BlockRecord>& entries, size_t col,
                    uint64_t decode_limit);
// The same, from the blocks payload in hand.
TimeKind column_time_kind(BytesView blocks, const QcolMeta& meta, const std::vector<BlockRecord>& entries,
                          size_t col, uint64_t decode_limit);
// The type a CSV reader gives column `col` (the header rule's question),
// read as column_time_kind reads it, by ColumnTypeJudge: its dates and
// times are column_time_kind's. With `first`, a column stored as decimals is
// read only as far as settles whether `first` fits it (cell_fits): its type
// only widens as values come (integer, decimal, text), so once `first` fits
// no later value makes it not fit; the type given is then the one so far.
ColumnType column_type(const QcolMeta& meta, const std::vector<BlockRecord>& entries, size_t col,
                       const IndexedBlockRead& read, uint64_t decode_limit,
                       std::optional<BytesView> first = std::nullopt);
ColumnType column_type(BytesView blocks, const QcolMeta& meta, const std::vector<BlockRecord>& entries, size_t col,
                       uint64_t decode_limit, std::optional<BytesView> first = std::nullopt);
// Lenient integer text: blanks around, optional sign, digits with single
// underscores between them; leading zeros allowed.
std::optional<BigInt> lenient_int(BytesView text);
// What a value reads as when a CSV or JSON reader types its column, as
// DuckDB's read_csv casts a value when it types a column:
// an integer within 64 bits (digits without a leading zero, or "-" and any
// digits, "-05" too, blanks on either side allowed; or "0x" and hex digits,
// "0b" and binary digits, a single "_" between two, unsigned, blanks
// before it only), a decimal (an optional "-", an integer part without a
// leading zero unless after the "-", or none, then a point and digits, or
// an exponent, or both; or "nan" in any case, "nan(...)" too; blanks before
// it allowed), or text. A "+", underscores between decimal digits, a
// leading zero without a "-" ("081109", zip codes), the infinities and
// blanks elsewhere keep a value text. The blanks are those a CSV reader
// passes over (space, tab, line breaks, vertical tab, form feed).
enum class ValueKind : uint8_t { text, integer, decimal };
// The blanks a CSV reader passes over around a number.
bool csv_blank(char c);
ValueKind value_kind(BytesView value);
// Whether a value is written in hex or binary ("0x10", "0b101", blanks
// before it): a whole number to a reader, which its double cast does not
// take, so beside a decimal its column is text.
bool radix_value(BytesView value);
// "inf" or "infinity" in any case, "-" before it or none, blanks before it:
// a double to a reader once its column holds a number before it.
bool infinity_word(BytesView value);
// The whole number a stored delimited cell reads as where a CSV reader types
// its column as whole numbers: a canonical integer of any size, also in
// quotes and with blanks around it, or any other value value_kind calls an
// integer ("0x10" is 16, "-05" is -5); nullopt for any other cell.
std::optional<BigInt> whole_number(BytesView cell);
// The type of a column judged value by value: integer while every value is
// one, decimal while every value is a number, else text; a column without a
// value is text. As a reader types one, a value narrows the type and none
// is looked at again: an infinity after a number is a decimal, hex or
// binary after a decimal text. Null values (empty CSV cells, JSON null) are
// not added.
class KindJudge {
 public:
  void add(BytesView value);
  ValueKind kind() const { return any_ ? kind_ : ValueKind::text; }
  bool settled_text() const { return any_ && kind_ == ValueKind::text; }

 private:
  bool any_ = false;
  ValueKind kind_ = ValueKind::integer;
};
// Whether a column of CSV values compares as numbers, as a CSV reader types
// it: KindJudge's verdict, where a whole number past 64 bits (value_kind
// calls it text: no 64-bit integer holds it) is a number too, as read_csv
// holds it (a double, or HUGEINT where the values allow); a double takes no
// blank after its digits, so beside such a number a value with one keeps
// the column text. Values are unquoted (csv_value); empty ones (nulls) are
// not added.
class CsvColumnJudge {
 public:
  void add(BytesView value);
  // Whether some value is a whole number past 64 bits.
  bool past64() const { return past64_; }
  // Whether the reader types the column DOUBLE: numbers, a decimal or a
  // whole number past 64 bits among them.
  bool doubles() const { return numbers() && (others_.kind() == ValueKind::decimal || past64_); }
  // Whether the values added compare as numbers; a column without a value
  // is text.
  bool numbers() const;
  // The type a CSV reader gives the column: text unless numbers(); decimal
  // where a value is one, else integer (whole numbers past 64 bits too).
  ValueKind kind() const;
  // No later value makes the column numbers.
  bool settled_text() const { return others_.settled_text(); }
  // The verdict on the values other than those past 64 bits.
  const KindJudge& others() const { return others_; }

 private:
  KindJudge others_;
  bool past64_ = false, other_ = false, blank_after_ = false;
};
// The type a CSV reader gives a column stored as text, of values added in
// file order (nulls left out): numbers as CsvColumnJudge types them,
// booleans, times of day, or the dates and times TimeJudge finds; text
// otherwise, and without a value.
class ColumnTypeJudge {
 public:
  void add(BytesView value);
  ColumnType type() const;
  // Whether a value was added.
  bool any() const { return any_; }
  // No later value makes the column anything but text.
  bool hopeless() const {
    return times_.hopeless() && numbers_.settled_text() && !booleans_ && !clocks_;
  }

 private:
  TimeJudge times_;
  CsvColumnJudge numbers_;
  bool any_ = false, booleans_ = true, clocks_ = true;
};
// The value of a JSON string cell: quotes removed, escapes undone (\uXXXX
// to UTF-8, a lone surrogate to U+FFFD); nullopt for any other cell or a
// string with a malformed escape.
std::optional<Bytes> json_string_value(BytesView cell);
// T_INT, T_DEC or T_TEXT for one column's cells in row order; the first cell
// is exempt from the tests when there are two or more. A column whose integer
// zone bounds could not be stored is typed T_TEXT. `last` for the last
// column of a delimited table (typed_cell).
int col_type(std::span<const BytesView> vals, bool last = false);

// ----- blocks and worker pools ----------------------------------------------

inline constexpr uint64_t MAX_BLOCK_OUT = uint64_t(1) << 32;

enum class BlockStatus : uint8_t {
  ok,
  empty,            // "empty qcolumnar block"
  unknown_codec,    // "unknown qcolumnar block codec N"
  xz_ceiling,       // "xz block exceeds decode ceiling"
  zstd_ceiling,     // "zstd block exceeds decode ceiling"
  zstd_corrupt,     // "corrupt zstd block"
  lzma_error,       // "corrupt qcolumnar block (LZMAError)"
  memory_error,     // "corrupt qcolumnar block (MemoryError)"
};

// The exception-free core of block_decompress: fills `out` and returns the
// status; `codec` receives the codec byte (for the unknown-codec message).
BlockStatus block_decode(BytesView blk, Bytes& out, uint64_t ceiling, uint8_t* codec) noexcept;
std::string block_status_message(BlockStatus s, uint8_t codec);
// One block from a raw payload: "zstd" forces zstd; anything else keeps the
// shortest of the candidates worth their cost (xz at the preset; its extreme
// variant where the payload is repetitive; zstd on payloads up to 128 KiB,
// short outputs, and literal-heavy payloads whose head it compresses
// better; the earlier one on a tie). A payload up to 128 KiB is never
// larger than the shorter of xz at the preset and zstd.
Bytes block_compress(BytesView raw, int xz_preset, std::string_view block_backend = "auto");
// Throws ValueError with the status message.
Bytes block_decompress(BytesView blk, uint64_t ceiling = MAX_BLOCK_OUT);

// Worker counts from QV5_ENCODE_WORKERS / QV5_DECODE_WORKERS, read on first
// use (unset: min(cpus, 8)). A value that is not a whole number from 1 to
// kMaxPoolThreads is a SettingError naming the variable at every use.
int64_t encode_workers();
int64_t decode_workers();
// A pool of encode_workers() threads (no more than there are blocks) when
// there are at least 2 of each, else null. A block is seconds of work for a
// large column, so even a few blocks are worth spreading.
std::unique_ptr<ThreadPool> make_pool(size_t nblocks, int64_t workers);
std::unique_ptr<ThreadPool> make_pool(size_t nblocks);
// The blocks of `nblocks` cell runs compressed on `pool`, largest first,
// returned in block order.
std::vector<Bytes> compress_blocks(ThreadPool* pool, size_t nblocks,
                                   const std::function<std::span<const BytesView>(size_t)>& cells_of, int preset,
                                   const std::string& block_backend);
// One block per payload, in payload order; serial without a pool.
std::vector<Bytes> compress_many(const std::vector<Bytes>& payloads, int preset,
                                 ThreadPool* pool, std::string_view block_backend = "auto");

// ----- zone maps ------------------------------------------------------------

// Appends the zone map of one block's cells to `index`.
// `last` for the last column of a delimited table (typed_cell).
void encode_zonemap(int coltype, std::span<const BytesView> vals, Bytes& index, bool last = false);
// What both encodes have gathered once every block is compressed.
struct LayoutParts {
  uint64_t nlines = 0;
  bool trailing = false;
  BytesView delim;
  uint64_t ncols = 0, rg = 0, n_struct = 0, nrg = 0;
  const std::vector<int>* coltypes = nullptr;
  Bytes row_modes, verbatim, index, blocks;
  // Layouts without a delimiter (the NDJSON codec's) leave the field out of
  // `meta` and keep their own directory streams right after it.
  bool has_delim = true;
  std::vector<std::pair<std::string, Bytes>> after_meta;
  uint8_t flags = 0;  // written only when not 0
  // The cells of the first structured row (none in a layout without a
  // delimiter). Where they name the columns (first_row_is_header, judged on
  // the streams written) the row is no record, so the statistics leave it
  // out as every reader does.
  std::vector<Bytes> first = {};
};
// Sets the layout streams in their order and the shared statistics (rows,
// structured, verbatim, columns, row_groups, row_group), so every queryable
// encode, in memory or streaming, writes them the same way.
void set_layout(LayoutParts&& p, StreamMap& streams, Stats& stats);

// Walks the index of an nrg x ncols grid (the grid is not checked against
// the index's size up front). `codec` names the layout in the messages
// ("<codec> index: ..."). A column without a type code is an IndexError.
// An entry may take one byte of the index and its record far more in memory,
// so the records are a table of the decode, held to the limits of `limits`
// (the codec that reads the container) before any is made: past its
// `table_limit` where that is below its `decode_limit` (the container's size
// bounds it), a StreamAllowanceExceeded; past its `decode_limit`, a
// DecodeLimitExceeded.
std::vector<BlockRecord> parse_index_entries(BytesView index, const QcolMeta& m,
                                             std::string_view codec, const Codec& limits);

// ----- encode pieces shared by the queryable codecs ------------------------

// A file read whole and cut into lines as the in-memory encodes see it.
// With `max_lines`, only the first lines are kept (a negative limit drops
// that many from the end) and `original` becomes the kept lines joined by
// their line end, plus one when the file ended with one. The lines are views into
// `original`, so the object neither copies nor moves.
struct InputLines {
  // `eol` is the byte the lines are cut at and joined by (see record_end_of).
  InputLines(const std::string& path, std::optional<int64_t> max_lines, char eol = '\n');
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;

  Bytes original;                // what the container must rebuild
  std::vector<BytesView> lines;  // without their line ends
  bool trailing = false;         // the whole file ended with a line end
  bool bom = false;              // the first line's byte-order mark is kept apart
  // Takes a byte-order mark off the first line (see without_bom).
  void keep_bom_apart();
};

// The verbatim lines of a layout handed out in order; an empty stream holds
// one empty line.
class VerbatimLines {
 public:
  explicit VerbatimLines(BytesView stream) : s_(stream) {}
  // IndexError "<codec>: row modes ask for more verbatim lines than the
  // stream holds" after the last line.
  BytesView next(std::string_view codec);

 private:
  BytesView s_;
  size_t pos_ = 0;
  bool done_ = false;
};

// Cells joined by "\n": the raw payload of one block.
Bytes join_cells(std::span<const BytesView> cells);
// Appends one block's index entry (its length, then its zone map) and the
// block itself; `last` for the last column of a delimited table.
void append_block(BytesView blk, int coltype, std::span<const BytesView> cells, Bytes& index,
                  Bytes& blocks, bool last = false);
// The columns of an in-memory encode, typed, cut into row groups and
// compressed block by block (on a pool when make_pool grants one, the
// largest blocks first; the result does not depend on the order), with their
// index entries in grid order. With `delimited`, the last column is typed
// and mapped without the CR of a CR LF line end (typed_cell).
struct EncodedColumns {
  std::vector<int> coltypes;
  uint64_t nrg = 0;
  Bytes index, blocks;
};
EncodedColumns encode_columns(const std::vector<std::vector<BytesView>>& cols, uint64_t rg,
                              uint64_t n_struct, int preset, const std::string& block_backend,
                              bool delimited = false);

// The row modes and verbatim lines of the lines in order.
struct LineModes {
  Bytes row_modes, verbatim;
  void structured() { row_modes.push_back(1); }
  void verbatim_line(BytesView line);

 private:
  bool any_verbatim_ = false;
};

// Pass 3 of the streaming encodes: the row modes and verbatim lines of the
// lines in order, and one row group of cells at a time, each column's cells
// already joined into its block payload; a full group is compressed and
// appended to the index and the blocks at once. `delimited` as for
// encode_columns.
class GroupWriter : public LineModes {
 public:
  GroupWriter(const std::vector<int>& coltypes, uint64_t rg, int preset, std::string block_backend,
              bool delimited = false);
  // Cell c of the current structured row; end_row() closes the row.
  void add(size_t c, BytesView cell);
  void end_row();
  // Writes the last, partial row group.
  void finish();

  Bytes index, blocks;

 private:
  void flush();
  const std::vector<int>& coltypes_;
  uint64_t rg_;
  int preset_;
  std::string backend_;
  uint64_t rows_ = 0;
  std::vector<Bytes> buf_;
  std::vector<std::vector<std::pair<size_t, size_t>>> spans_;  // cell extents in buf_
  std::vector<BytesView> cells_;
  bool delimited_;
};

// The modal field count of a table's records, the first count seen winning
// a tie: the number of columns every encode cuts the structured rows into.
class ModalCount {
 public:
  void add(size_t n);
  size_t best() const;

 private:
  std::vector<std::pair<size_t, size_t>> seen_;  // (count, records), first seen first
  std::unordered_map<size_t, size_t> at_;        // a count's place in seen_
};

// The column types of the streaming encodes, judged one cell at a time with
// the outcome of col_type over the whole column. `delimited` as for
// encode_columns.
class TypeJudge {
 public:
  explicit TypeJudge(size_t ncols, bool delimited = false);
  // One cell of column c; `first_row` for the cells of the first structured
  // row.
  void add(size_t c, BytesView v, bool first_row);
  std::vector<int> types(uint64_t n_struct) const;

 private:
  // A test stops once it has failed twice: by then a failure lies outside
  // the first row, which settles the type.
  std::vector<uint8_t> iv_, dv_, first_iv_, first_dv_, has_, too_big_;
  bool delimited_;
};

// ----- queries ---------------------------------------------------------------

// Whether a block's zone map rules out every row for the matcher.
bool zone_rules_out(const Matcher& mt, const BlockRecord& r);
// Whether the first structured row, read as a row, may meet the matchers of
// `ruled`: columns stored as integers whose row group 0 zone maps rule the
// group out. Such a map holds the canonical whole numbers alone, and the
// first row (which may be the header) may hold another spelling a reader
// reads as a whole number ("0x10", "-05", " 5"). `cell` gives a column's
// first cell as stored (unescaped).
bool first_row_may_match(const NormPredicates& norm, const std::vector<size_t>& ruled, uint64_t ncols,
                         const FirstCell& cell);

// One decoded block split at "\n" into its cells. The payload lives on the
// heap so that the views stay valid when the record moves.
struct BlockCells {
  std::unique_ptr<Bytes> payload;
  std::vector<BytesView> cells;
};
// With `escaped`, the cells are unescaped.
BlockCells split_block_cells(Bytes payload, bool escaped = false);

// The stored bytes of a block: its range of the blocks stream, cut at the
// stream's end (none when the offset is past it).
BytesView block_bytes(BytesView blocks, const BlockRecord& r);
// One block decompressed within what is left of `budget`, and charged to it.
Bytes budgeted_block(BytesView blk, DecodeBudget& budget);
// A block decoded and split into its cells, its bytes read through
// `read_block` when there is one, else taken from `blocks`; with a budget,
// its decoded size is charged to it.
BlockCells fetch_block_cells(const BlockRecord& r, const ReadBlock& read_block, BytesView blocks,
                             bool escaped = false, DecodeBudget* budget = nullptr);

// The projected columns (all of them when there is no projection) and the
// ascending distinct columns a query must read.
struct ColumnPlan {
  std::vector<size_t> proj;
  std::vector<size_t> needed;
};
// IndexError "<codec>: column index N out of range" for a projection item
// outside 0..ncols-1.
ColumnPlan plan_columns(const std::optional<std::vector<int64_t>>& projection,
                        const NormPredicates& norm, uint64_t ncols, std::string_view codec);

// The lines a query never tests: every line that is not a structured row is
// kept verbatim, outside the columns, zone maps and blooms. From the layout's
// own counts, so no query has to read the verbatim stream to know.
uint64_t verbatim_lines(const QcolMeta& m);

// The scan statistics in their order, ending with "lines" (every line of the
// container) and "lines_not_searched" (verbatim_lines).
void set_scan_stats(Stats& stats, uint64_t scanned, uint64_t total_groups, uint64_t blocks_read,
                    u128 bytes_read, uint64_t total_block_bytes, uint64_t matched,
                    const QcolMeta& m);

// ----- bloom filters --------------------------------------------------------

inline constexpr int BLOOM_K = 8;
uint64_t fnv1a(BytesView data, uint64_t seed);
uint64_t bloom_m(uint64_t n);
// The BLOOM_K probe positions of `value` for m bits (ValueError for m 0).
std::vector<uint64_t> bloom_hashes(BytesView value, u128 m);
Bytes bloom_build(const std::vector<BytesView>& distinct, uint64_t m);
// ValueError when a probe falls outside `bits` or m is 0.
bool bloom_maybe(BytesView bits, u128 m, BytesView value);
Bytes build_bloom_stream(const std::vector<std::vector<BytesView>>& cols,
                         const std::vector<int>& coltypes, uint64_t nrg, uint64_t rg,
                         uint64_t n_struct);

struct BloomFilter {
  u128 m = 0;
  BytesView bits;  // view into the stream
};
struct PairHash {
  size_t operator()(const std::pair<u128, u128>& k) const noexcept;
};
using BloomFilters = OrderedMap<std::pair<u128, u128>, BloomFilter, PairHash>;
BloomFilters parse_bloom_stream(BytesView blob);

// ----- line streaming -------------------------------------------------------

// The lines of a file read chunk by chunk: k line feeds give k + 1 lines.
// The file opens on the first next(); an open error surfaces there.
class LineReader {
 public:
  // `eol` is the byte that ends a line ("\r" for a table of lone CRs).
  explicit LineReader(std::string path, size_t chunk = 1 << 20, char eol = '\n');
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // The next line into `line`; false after the last one.
  bool next(std::string& line);

 private:
  bool fill();
  std::string path_;
  size_t chunk_;
  int fd_ = -1;
  bool started_ = false;
  bool eof_ = false;
  bool done_ = false;
  std::string buf_;
  size_t pos_ = 0;
  char eol_ = '\n';
};
inline LineReader stream_lines(const std::string& path, size_t chunk = 1 << 20) {
  return LineReader(path, chunk);
}

// The lines of a file as the in-memory encodes see them: the empty piece
// after a final line feed is not a line.
class RealLines {
 public:
  RealLines(const std::string& path, bool trailing, size_t chunk = 1 << 20, char eol = '\n')
      : reader_(path, chunk, eol), trailing_(trailing) {}
  bool next(std::string& out);

 private:
  LineReader reader_;
  bool trailing_;
  bool have_ = false, ended_ = false;
  std::string held_, next_;
};

// Whether the file's last byte is "\n" (false for an empty file); a file
// that cannot be read again from the start (a FIFO) fails here.
bool file_ends_with_newline(const std::string& path, char eol = '\n');

}  // namespace detail
}  // namespace qv5
