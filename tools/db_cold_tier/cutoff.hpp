// The cut-off of an archive run, typed by its watermark column. The
// catalogue says what the column holds (catalog.hpp); read_cutoff turns the
// --before text into a value of that type, which the run binds as a
// parameter of that type, or refuses it before any row is read:
//   integer    a number as every query road reads one on whole numbers
//              (detail::column_bound), whole and within the type's range
//   real       a finite number the type holds (single precision for float4)
//   decimal    a finite number with no more digits before the point than
//              the type holds, kept exact
//   text       any text, as it is: it compares as text, in the column's
//              collation
//   date       YYYY-MM-DD
//   time       HH:MM, HH:MM:SS or HH:MM:SS.ffffff (at most six digits)
//   timestamp  a date, or a date and a time joined by a blank or "T"
// A date lies between the years 1 and 9999 and exists in the calendar. A
// zone offset ("Z", "+05:30", "-03") is taken only where the type keeps one
// (PostgreSQL's "with time zone" types): elsewhere the server would drop it
// and compare another moment than the one written.
#pragma once

#include <cstdint>
#include <string>

#include "core/bigint.hpp"
#include "tools/db_cold_tier/connection.hpp"

namespace qv5::db_cold_tier {

enum class CutoffKind : uint8_t { integer, real, decimal, text, date, time, timestamp };

struct ColumnType {
  CutoffKind kind = CutoffKind::text;
  // As the catalogue names it ("bigint", "timestamp without time zone"),
  // for messages.
  std::string shown;
  // integer: the values the type holds.
  BigInt min, max;
  // real: single precision (float4, FLOAT).
  bool single = false;
  // real: a whole value is bound as an integer, exact past 2^53 (SQLite
  // columns that hold integers and reals alike).
  bool whole_as_integer = false;
  // decimal: the digits the type holds before the point; -1 when it sets
  // none (then at most 1000).
  int int_digits = -1;
  // time, timestamp: the type keeps a zone offset.
  bool zone = false;

  bool operator==(const ColumnType&) const = default;
};

// The integer range of a type of `bits` bits, signed or not.
ColumnType integer_type(std::string shown, unsigned bits, bool is_unsigned = false);

// `before` as a value of `column` ("table.column", for messages) of type
// `type`, ready to bind: an integer, a double, a text or a DbTyped.
// RequestRefused "--before 'abc' is not a value of ev.ts (integer); nothing
// done" when the type cannot hold it: empty, no number or not a whole one,
// not finite, out of the type's range, not a date or time of the calendar.
// A value that is not text is read as its text form; null is refused.
DbValue read_cutoff(const DbValue& before, const std::string& column, const ColumnType& type);

}  // namespace qv5::db_cold_tier
