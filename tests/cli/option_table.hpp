// The option table: every program of the build against the ways a command
// line can ask for what the program does not take (an option it does not
// know, a word too many, an option given twice, a value it cannot take, a
// path that is not there). Each is refused before anything runs: status 2,
// one error line, nothing made or changed in the working folder. A program
// added to the build without its rows fails the table.
//
// Rows come from more than one file (one per group of programs); each adds
// its own with a namespace-scope `AddRows`, and option_table_test.cpp runs
// them all and checks that every program has its rows.
#pragma once

#include <string>
#include <vector>

namespace qv5::test::option_table {

// What a row shows.
enum class Case {
  UnknownOption,  // "--nope": refused, never dropped
  ExtraArgument,  // a word past the last positional
  EqualsForm,     // "--opt=value" read as "--opt value": the row is also run split, and must answer the same
  Repeated,       // a single-valued option given twice
  BadValue,       // one value of each kind the program takes that it cannot take
  MissingPath,    // a path option (or argument) naming what is not there or cannot be written
};

struct Row {
  std::string program;            // its file name in the build's bin folder
  std::string command;            // the subcommand the row speaks for, "" where there is none
  Case what;
  std::vector<std::string> args;  // the words after the program, run in a fresh copy of the fixtures
  std::string error;              // the last line on standard error, without its newline; "" for none
  int status = 2;
  bool reports = false;           // standard output may hold lines before the refusal
};

// The fixtures each row runs among, in its working folder: t.csv (a table
// of 300 rows), app.log (a log of 2,000 lines), q.qv5 (t.csv as a
// queryable container), src/ (a folder holding a.csv), afile (a plain
// file, for a folder that is not one), table/ (an empty folder), clip.y4m
// (three 8x8 frames) with m.bin (its media file) and v.qv5v (its video),
// col.txt (a numeric column) with o.qv5o (its optimized container), and
// tb/ (a table folder made from a.csv, columns c0 and c1).
inline std::vector<Row>& rows() {
  static std::vector<Row> all;
  return all;
}

struct AddRows {
  explicit AddRows(const std::vector<Row>& more) { rows().insert(rows().end(), more.begin(), more.end()); }
};

}  // namespace qv5::test::option_table
