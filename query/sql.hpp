// A small SQL subset over one queryable container, answered by predicate and
// projection pushdown through the range reader:
//
//   SELECT * | col[, col...] [ WHERE <cond> [ AND <cond> ]* ]
//   <cond> := col BETWEEN v AND v | col (>= | <= | > | <) v | col = v
//
// A statement is answered as written or refused: anything the grammar does
// not cover (FROM, OR, ORDER BY, LIMIT, a number with a unit, a column on
// the right of an operator, a second lower bound on one column) is a SqlError
// that names the position and the grammar. The compiler knows nothing of
// files or column types; `run_sql` opens the container first, so a file
// problem is reported before a statement problem, then turns the conditions
// into the reader's predicates.
//
// Nothing is caught here: SqlError for statements outside the subset, value
// errors for bounds that are no numbers, the reader's errors (NotQueryable,
// KeyError for unknown columns) as raised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ordered_map.hpp"
#include "readers/range_reader.hpp"

namespace qv5 {

// A value as written in a statement: the inside of a quoted token with its
// doubled quotes made single ("str"), or a number token unchanged ("num");
// nothing is converted here.
struct SqlLiteral {
  enum class Kind : uint8_t { str, num };
  Kind kind = Kind::num;
  std::string text;
  bool operator==(const SqlLiteral&) const = default;
};

// The conditions on one column; a field is set only once a condition set it.
struct SqlCondition {
  std::optional<SqlLiteral> eq, lo, hi;
  std::optional<bool> lo_excl, hi_excl;
  bool operator==(const SqlCondition&) const = default;
};

// Column token as written -> its conditions, in order of first appearance.
using SqlConditions = OrderedMap<std::string, SqlCondition>;

struct CompiledSql {
  // The SELECT columns as written, repeats kept; nullopt for "*".
  std::optional<std::vector<std::string>> select;
  SqlConditions conditions;
  // The columns written as quoted identifiers: names, never positions.
  std::set<std::string> named;
};

// Compiles one statement (UTF-8; invalid UTF-8 is a UnicodeDecodeError).
// Each column holds one "=" condition, or at most one lower and one upper
// bound.
CompiledSql compile_sql(std::string_view query);

// What `run_sql` returns: the scan's rows and statistics, and the reader,
// still open, which the caller owns (releasing it closes the file).
struct SqlRun {
  QueryResult result;
  std::unique_ptr<RangeReader> reader;
};

// Opens `qv5_path` with a RangeReader, compiles `query`, builds the predicates
// and scans. A name the container lacks is an UnknownColumn (a KeyError that
// also words the refusal plainly). On failure the reader is closed and the
// error passes unchanged.
// With `keep`, only the first `keep` result rows are kept (the statistics'
// "matched" still counts every match), so a caller that shows a few rows
// does not hold them all.
SqlRun run_sql(const std::string& qv5_path, std::string_view query,
               std::optional<uint64_t> keep = std::nullopt);

namespace detail {

// The grammar in one line, the end of every SqlError of the compiler.
extern const char* const SQL_GRAMMAR;

// The token texts of a statement. SqlError "parse error near '...' at
// position N" with up to 24 characters from where no token matches.
std::vector<std::string> tokenize(std::string_view s);
// The literal of one token.
SqlLiteral litval(std::string_view t);
// The reader's predicates for the compiled conditions, keyed by the column
// tokens as written. An equality passes its text on; a range of number
// literals becomes an inclusive pair of integers (decimal columns: doubles)
// whose absent ends stay open, strict bounds moved by one on integer and
// text columns and to the next double on decimal columns. A range with a
// quoted bound passes its texts and strictness on, for the reader to compare
// with the column's type. Two references to one column (its name and
// its index) are a SqlError.
RefPredicates build_where(RangeReader& reader, const SqlConditions& conds, const std::set<std::string>& named = {});
// The I/O ratio file_size / max(file_bytes_read, 1), rounded half to even and
// written without a decimal point.
std::string io_ratio_text(int64_t file_size, int64_t file_bytes_read);
// The select list as written in the statement, for naming extracted columns:
// the text after the first "select" that a blank follows, up to blanks before
// "where", "order" or "limit" (any letter case), stripped; "*" when the
// statement holds no such "select".
std::string select_list_text(std::string_view sql);

}  // namespace detail

namespace sql {

// The command line: argv[1] the container, argv[2] the statement; the rest is
// ignored. Prints up to 50 rows on standard output and the statistics line
// (then the count of lines not searched, when there are any) on standard
// error and returns 0; fewer than three entries print the usage text and
// return 2. Errors propagate.
int main(const std::vector<std::string>& argv);

// The 18 lines of the usage text, each ending in "\n".
extern const char* const USAGE;

}  // namespace sql
}  // namespace qv5
