// The DuckDB bridge: a queryable archive (qcolumnar or qjson) decoded into one
// typed Arrow table, with the projection and the filter pushed down to the
// archive's zone maps, so only the row groups that can match and only the
// blocks of the touched columns are decompressed.
//
// Columns are named by a name list: the caller's `names` when given and not
// empty, else the archive's own header or field names, where a column
// without one (or whose name an earlier column has) is "c<index>"; an archive
// without names gives "c0", "c1", ... A column reference is a name of that
// list (never read as a number: "3" names a column called "3") or an integer
// index. The header line is no row.
//
// Cells enter the table as the values a CSV reader gives (quotes removed,
// doubled quotes undone, no CR of a CR LF line end; an empty cell is null),
// or, from an NDJSON archive, as JSON values (a string decoded, null as
// null, any other value as its JSON text). A column is int64 when every
// value is an integer, float64 when every value is a number, and string
// otherwise, where a number must read back as what the file says
// (value_kind: "081109", "+5" and "1_000" stay text, and a JSON string is
// text whatever it holds), unless `types` overrides it by name with "int",
// "double"/"float" or any other word (string). Under a type the caller asked
// for, cells follow the int()/float() grammar (surrounding white space,
// single underscores between digits; inf/infinity/nan for floats), and a
// cell that does not read, or an integer outside the 64-bit range, fails the
// whole call with ValueError. A text cell that is
// valid UTF-8 enters the string column as it is; any other cell is read one
// byte per character (0xE9 gives C3 A9).
//
// `attach_qv5` makes the table a temporary table of a DuckDB connection
// (CREATE OR REPLACE TEMP TABLE, filled through the appender), so the
// relation answers any number of queries and attaching a name again replaces
// it. Databases opened here run with extension auto-install and auto-load off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>
#include <duckdb.h>

#include "core/codec.hpp"
#include "core/ordered_map.hpp"
#include "readers/reader_common.hpp"

namespace qv5::duckdb_bridge {

struct ReadOptions {
  // The projection, in order, repeats kept; none for every column, an empty
  // list for no column.
  std::optional<std::vector<ColumnRef>> columns;
  // Filters keyed by column references; empty for none. A later key that
  // resolves to the same column replaces the earlier value in its place.
  RefPredicates where;
  // The name list; none or empty for "c0", "c1", ...
  std::optional<std::vector<std::string>> names;
  // Type word by column name; an empty word keeps the default.
  OrderedMap<std::string, std::string> types;
};

struct ReadResult {
  std::shared_ptr<arrow::Table> table;
  // The scan's statistics, unchanged: "lines_not_searched" of "lines" counts
  // the lines the table leaves out because the archive keeps them verbatim.
  Stats stats;
};

ReadResult read_qv5(const std::string& path, const ReadOptions& options = {});

// read_qv5 handed out a row group at a time, for a writer that never holds
// the whole table: `schema` gets the table's schema (each column typed from
// all its values, as read_qv5 types it, by a first pass over the blocks)
// before `batch` gets each row group's rows in order, and `stats` the
// scan's statistics. For a qjson archive read without filters; false, with
// nothing called, for any other (read_qv5 reads it whole).
bool read_qv5_batches(const std::string& path, const ReadOptions& options,
                      const std::function<void(const std::shared_ptr<arrow::Schema>&)>& schema,
                      const std::function<void(const std::shared_ptr<arrow::RecordBatch>&)>& batch,
                      Stats* stats = nullptr);

// The refusals read_qv5 gives the options' column references (UnknownColumn,
// IndexError), without decompressing any block.
void check_references(const std::string& path, const ReadOptions& options);

// Registers the decoded table as the temporary table `name` of `con` and
// returns the scan statistics. Nothing is registered when the call fails; a
// table without columns cannot be registered (ValueError).
Stats attach_qv5(duckdb_connection con, const std::string& name, const std::string& path,
                 const ReadOptions& options = {});

struct ColumnRecord {
  std::string name;
  std::string qv5_type;     // "int", "dec" or "text"
  std::string duckdb_type;  // "BIGINT", "DOUBLE" or "VARCHAR"
};

// One record per archive column, without decompressing any block: the types
// the archive stores (a table read from it may hold a stored number column
// as text, see above). A name list shorter than the column count is an
// IndexError.
std::vector<ColumnRecord> schema_of(const std::string& path,
                                    const std::optional<std::vector<std::string>>& names = std::nullopt);
// The records as a JSON list: with an indent of 0, one member per line and no
// indentation; with -1, on one line.
std::string schema_text(const std::vector<ColumnRecord>& records, int indent = 0);

// An in-memory database and one connection to it, closed on destruction.
class Database {
 public:
  Database();
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  duckdb_connection connection() const { return con_; }

 private:
  duckdb_database db_ = nullptr;
  duckdb_connection con_ = nullptr;
};

// Runs `sql` on `con` and returns its rows, each a tuple of display values
// (integers, floats, texts, True/False, None). An SQL error is a RuntimeError
// with DuckDB's message.
ValueList query_rows(duckdb_connection con, const std::string& sql);

// The `qv5_duckdb` program; `argv` includes the program name. Lines of the
// archive that the table leaves out are counted on standard error.
int duckdb_main(const std::vector<std::string>& argv);

namespace detail {
// The index `col` stands for: a name's first position in `names` (an
// UnknownColumn when it is not there, naming the list, or, when not `named`,
// saying the table is read by position), an integer unchanged.
int64_t resolve(const ColumnRef& col, const std::vector<std::string>& names, bool named = true);
// The name list for `ncols` columns: the caller's names, else the archive's
// own (`own`), else "c0", "c1", ...
std::vector<std::string> name_list(const std::optional<std::vector<std::string>>& names, uint64_t ncols,
                                   const std::optional<std::vector<Bytes>>& own = std::nullopt);
// A cell of an "int" column and of a "double" column; ValueError when it does
// not read.
int64_t int_cell(BytesView cell);
double float_cell(BytesView cell);
// `name` as an SQL identifier in double quotes, inner quotes doubled;
// ValueError for a name holding NUL.
std::string quote_identifier(const std::string& name);
}  // namespace detail

}  // namespace qv5::duckdb_bridge
