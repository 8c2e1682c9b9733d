// QV5Catalog: one record per queryable file of a partitioned data set, with
// each numeric column's minimum and maximum over the file, taken from the
// zone maps of the file's index. A scan skips the files whose bounds rule out
// its predicates without opening them and range-reads the others.
//
// Building opens every file once with a RangeReader (container directory,
// small streams and, for the column names, the row-group-0 blocks) and closes
// it before the next. Files that are no queryable container are left out
// silently; every other error of a file propagates.
//
// Pruning compares numbers exactly: an integer predicate value is compared
// with the index's integer bounds as an integer, and a double with an integer
// bound by its exact value, so a value beyond 2^53 never skips the file that
// holds it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bigint.hpp"
#include "core/codec.hpp"
#include "readers/range_reader.hpp"

namespace qv5 {

// A number as the pruning test sees it: an exact integer, a double, or a
// decimal no double holds (exact against integers, its nearest double
// against doubles).
using CatalogNumber = std::variant<BigInt, double, ExactDecimal>;

// A numeric column's bounds over a file: integers for integer columns,
// doubles for decimal columns.
struct ColumnBounds {
  CatalogNumber min, max;
};

struct CatalogEntry {
  std::string path;
  std::string kind;  // "qcolumnar" or "qjson"
  uint64_t ncols = 0;
  std::vector<Bytes> names;  // empty without row groups
  std::optional<std::vector<Bytes>> paths;  // dotted field paths (qjson)
  std::vector<int> coltypes;
  uint64_t rows = 0;                    // lines of the input, header included
  uint64_t verbatim = 0;                // lines kept verbatim: never searched
  std::map<int64_t, ColumnBounds> bounds;  // numeric columns of files with row groups
  uint64_t size = 0;
};

class QV5Catalog {
 public:
  // A directory (its "*.qv5" files, hidden names left out) or else a
  // file-name pattern; either listing sorted by byte order. A missing
  // directory or a pattern without matches gives an empty catalog.
  explicit QV5Catalog(const std::string& files);
  // The paths in the given order; a missing file is an error.
  explicit QV5Catalog(const std::vector<std::string>& paths);

  std::vector<CatalogEntry> entries;

  // The column index that `col` names in the entry's file: an integer as it
  // is, a digit text as its number, a column name, or "c"/"C" and a column
  // number below the column count; nullopt when the file has no such column.
  // A qjson key that several fields share is a KeyError (as in the readers).
  static std::optional<int64_t> idx(const CatalogEntry& e, const ColumnRef& col);
  // The position of the column `name` names in the file, as a name only
  // (a quoted name: digits are no position here); nullopt where none.
  static std::optional<int64_t> name_idx(const CatalogEntry& e, const std::string& name);
  // Whether the entry's bounds leave room for a row satisfying `where`.
  static bool file_can_match(const CatalogEntry& e, const RefPredicates& where);

  // Rows of every file that may match, in catalog order, and the statistics
  // files_total, files_scanned, files_skipped, file_bytes_read, total_size,
  // matched, lines, lines_not_searched. The last two cover every file, the
  // skipped ones too: their zone maps say nothing of their verbatim lines.
  // A file that cannot be opened any more fails the scan.
  QueryResult scan(const RefPredicates& where = {},
                   const std::optional<std::vector<ColumnRef>>& select = std::nullopt) const;
  // files, kind, columns, names, total_rows; empty without entries.
  Stats schema() const;

 private:
  void load(const std::vector<std::string>& paths);
};

namespace detail {

// A predicate value as a number: an integer stays exact, a double stays as it
// is, a text (one pair of enclosing double quotes removed) is read as an
// integer when it is one, else as a float, exactly where no double holds it;
// nullopt for null or any other text.
std::optional<CatalogNumber> num(const PredValue& x);

}  // namespace detail
}  // namespace qv5
