// The archive query: one predicate and projection over every archive of a
// table in an archive directory. The archives are those the directory's
// ledger records as archived (ledger.hpp: a container a run left without
// its ledger line is no archive), named exactly table + "__" + 12
// lower-case hex digits + ".qv5" (so `events` never picks up `events__x`'s
// archives), in code-point order. Column names resolve per archive, through its sidecar when its
// `header` is false, else through the reader's first row; the predicate and
// projection reach the reader by position, so only the blocks they touch are
// decompressed. The archives are read by name over the union of their
// columns (each where it is first met, in archive order), as a table whose
// columns were added to between runs reads: a column an archive lacks is
// NULL in its rows, so a predicate on it matches none of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/json.hpp"
#include "core/ordered_map.hpp"

namespace qv5::db_cold_tier {

// Column name -> predicate: equality with a value or an inclusive range
// whose null bounds are open. A text value or bound is a literal: each
// archive reads it as its own column's type (column_bound), so a column
// whose type changed between runs answers every archive by that archive's
// type.
using WhereMap = OrderedMap<std::string, Predicate>;

// The bound a literal gives on a column of stored type `coltype` (T_INT,
// T_DEC, anything else text): the conversion every query road reads a
// literal with (detail::column_bound), nullopt where the column's type
// cannot take it ('nan', 'a' or '' on whole numbers).
std::optional<PredValue> column_bound(std::string_view literal, int coltype);

struct ArchiveQueryResult {
  std::vector<Row> rows;
  // Per row, per cell: true where the cell is NULL. Only archives whose
  // sidecar records NULL as the empty unquoted field tell NULL apart; in
  // older ones an empty field is the empty text, as it always read.
  std::vector<std::vector<bool>> nulls;
  std::vector<std::string> columns;
  // One {"file", "matched", "bytes_read", "total_block_bytes"} per scanned
  // archive.
  std::vector<Json> per_file;
  // Lines of the scanned archives that no query searches (records with a
  // line break inside a field, kept verbatim).
  uint64_t unsearchable_lines = 0;
  // The scanned archives whose sidecar carries no seal (written before
  // sealing): their column names are unchecked.
  std::vector<std::string> unchecked_sidecars;
  // Every row that matches, in all the archives: more than rows.size() when
  // the limit cut the answer.
  uint64_t matched = 0;
};

// The archive paths of `table` in `out_dir` (archived_names), sorted;
// empty without a ledger.
std::vector<std::string> archive_paths(const std::string& out_dir, const std::string& table);

// `columns` is `select`, or without one the union of the archives' columns.
// OSError when `out_dir` is missing (ENOENT) or no folder (ENOTDIR);
// RequestRefused when its ledger records no run of `table` (naming the
// tables it does record). A column of `where` or `select` that no archive
// has is an UnknownColumn (none is, without any archive). A text value or
// bound of `where` that no archive holding its column can take
// (column_bound) is a RequestRefused; an archive whose column cannot take it
// has no row that matches. Holds at most `limit` rows; the archives after the one in which the limit
// falls are still scanned for their count of matches only, so `matched`
// says how many the cut left out (a limit of 0 only counts). ValueError for
// a limit below 0.
ArchiveQueryResult query(const std::string& out_dir, const std::string& table, const WhereMap& where = {},
                         const std::vector<std::string>& select = {}, int64_t limit = 1000);

}  // namespace qv5::db_cold_tier
