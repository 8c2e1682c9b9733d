// The object store's SQL subset: one statement reads one stored object.
//
//   SELECT * | name [, name ...] FROM object
//     [WHERE cond [AND cond ...]] [LIMIT integer]
//   cond    := name op literal | name BETWEEN literal AND literal
//   op      := = | >= | <= | > | <
//   literal := 'text' (a quote doubled inside) | -?digits[.digits]
//   name    := [A-Za-z_][A-Za-z0-9_./-]* | "any but a double quote"
//              | `any but a backquote`
//
// Keywords match in any letter case and are not reserved; trailing ";" are
// dropped. Digits are the decimal digits of every script, read by value.
// Anything else is a SqlError whose text says what was expected; token
// positions count code points of the statement after its surrounding white
// space is removed.
//
// A statement runs in two stages. The reader's scan selects candidate rows
// with a predicate map (row groups whose zone maps rule them out are never
// decompressed), then every candidate is tested exactly against every
// condition. Only conditions whose pushed form keeps every row the exact test
// keeps go to the reader: a number literal on an integer or decimal column.
// A text literal, or a number on a text column, is left to the exact test,
// since the reader would compare it by another rule (a text bound on a
// number column by number, a number bound on a text column only against
// integer cells) and silently drop rows the statement selects.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/ordered_map.hpp"
#include "readers/qv5reader.hpp"

namespace qv5::cloud {

// A literal as written: 'text', an integer (one beyond 64 bits as a
// BigInt, so it keeps every digit), or a number with a point: the double
// that holds it, or where none does (12345678901234566.5) the exact decimal.
using Literal = std::variant<std::string, int64_t, double, BigInt, ExactDecimal>;

// (column, operator, literal); the operator is "=", ">=", "<=", ">" or "<".
struct Condition {
  std::string column;
  std::string op;
  Literal value;
  bool operator==(const Condition&) const = default;
};

struct ParsedSql {
  std::string object;                                // as written, quotes removed
  std::optional<std::vector<std::string>> select;    // nullopt for *
  std::vector<Condition> conditions;                 // BETWEEN gives two
  std::optional<int64_t> limit;
  bool operator==(const ParsedSql&) const = default;
};

// Parses one statement (UTF-8 text); SqlError for anything outside the
// subset, also for a LIMIT beyond 64 bits ("integer out of range: '...'").
ParsedSql parse_sql(std::string_view sql);

// What one statement produced: the answer document and the figures the
// store's counters add up.
struct SqlOutcome {
  // columns, rows, row_count, object, stats; then "truncated": true when the
  // row cap (not the statement's LIMIT) left passing rows out, and
  // "not_searched" when the container keeps lines no query sees.
  Json answer;
  int64_t rows = 0;
  int64_t bytes_read = 0;
  int64_t block_bytes = 0;
};

// Runs a parsed statement against the reader of its object, with `names` the
// object's column names (empty when it has none) and at most `max_rows` rows
// in the answer. SqlError for an unknown column and for a column position
// the table does not have ("query error: Kind: message"); a scan that fails
// (a damaged object) passes its error out as it is.
SqlOutcome execute_sql(const ParsedSql& stmt, const QV5Reader& reader, const std::vector<std::string>& names,
                       int64_t max_rows);

namespace detail {

// sign: a "+" or "-" that opens no number, before a literal ("- 5").
enum class TokenKind { none, str, num, op, punc, ident, sign };

// A token: its kind and exactly the characters it was read from (quotes and
// a minus sign included). The default token is the absent one past the end.
struct Token {
  TokenKind kind = TokenKind::none;
  std::string text;
  bool operator==(const Token&) const = default;
};

// The tokens of a statement; SqlError "unexpected character at N: 'c'" where
// no token can start.
std::vector<Token> tokenize(std::string_view sql);
// A name without its enclosing double quotes or backquotes.
std::string unquote_ident(std::string_view t);
// The literal a string or number token stands for; SqlError "expected a
// literal, got ..." for any other token (None for the absent one).
Literal literal(const Token& tok);

// Whether a literal is a number (an integer or a double).
bool is_num(const Literal& v);
// A bound read in its column's type (column_bound) as a literal; null is a
// TypeError.
Literal literal_of(const PredValue& v);

// One entry of the predicate map: an equality (value in `lo`) or an inclusive
// range whose absent bounds are open.
struct PushEntry {
  bool eq = false;
  std::optional<Literal> lo;
  std::optional<Literal> hi;
  bool operator==(const PushEntry&) const = default;
};
using Pushdown = OrderedMap<int64_t, PushEntry>;

// Merges the conditions per column: strict bounds become inclusive ones,
// number bounds tighten, a text bound (or one meeting the other kind) is
// replaced by the later one, equal bounds become an equality. Calls
// `resolve` once per condition, in order.
Pushdown compile_pushdown(const std::vector<Condition>& conditions,
                          const std::function<int64_t(const std::string&)>& resolve);
// The pushdown in the reader's form.
PredicateMap predicate_map(const Pushdown& pushdown);

// Whether a condition goes to the reader for a column of this type (the
// reader's coltype code): only a number on a number column, so that the
// reader's test keeps every cell the exact test keeps.
bool pushable(const Condition& c, int coltype);

// Whether a stored cell (CSV quotes undone first) satisfies `cell op val`:
// a number literal compares with an integer cell by exact value, with any
// other number as doubles (a cell that is no number satisfies nothing), a
// text literal by code point. On a column of dates or times (`time`) the
// literal is a bound already in the column's unit (time_bound) and the
// cell compares by its value (time_value); an empty cell satisfies nothing.
// On a column a CSV reader types DOUBLE (`doubles`, column_doubles) a number
// literal and every cell compare by their doubles, as the reader compares.
bool exact_ok(std::string_view cell, std::string_view op, const Literal& val, TimeKind time = TimeKind::none,
              bool doubles = false);

}  // namespace detail
}  // namespace qv5::cloud
