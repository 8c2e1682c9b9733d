// The body of `qv5 query` and row extraction into a new queryable container.
//
// `query` opens the container with RangeReader (reading the file by ranges),
// resolves the column references of its filters and column list, scans, and
// prints the matching rows (cells joined by ",", raw bytes) or writes them to
// a new container, then prints one statistics line on standard error, the
// bytes read from the file (opening, names and blocks) against its size:
//   # matched 1,204 rows | scanned 3/40 row-groups (skipped 37) | read
//   52,311/1,630,882 B (31x less I/O than full decode)
// followed, when the container keeps lines verbatim, by
//   # 3 of 1,210 lines not searched (stored verbatim)
//
// Row extraction writes the rows as CSV to a temporary file and compresses it
// as qcolumnar, kept queryable and verified. Cells keep their bytes exactly
// and records end with LF, so the new container's names and values equal the
// source's (a CR LF record end would glue "\r" to the last column).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "engine/qv5.hpp"
#include "readers/range_reader.hpp"

namespace qv5 {

struct QueryOptions {
  // Range filters "COL:LO:HI" (split at every ':'), in order.
  std::optional<std::vector<std::string>> where;
  // Equality filters "COL:VALUE" (split at the first ':'), after the ranges.
  std::optional<std::vector<std::string>> eq;
  // Column references separated by ','; none means every column, an empty
  // text is refused.
  std::optional<std::string> select;
  // Most rows printed; negative is a ValueError.
  int64_t limit = 50;
  // When given (non-empty), the matching rows go to a new container here.
  std::optional<std::string> extract;
  int backend = B_XZ;
};

// Runs the query command. A file that is not queryable or an unknown column
// prints "error: ..." on standard error and throws ExitRequest{2}; other
// failures propagate. Returns the scan's rows and statistics.
QueryResult query(const std::string& input_path, const QueryOptions& options = {});

namespace detail {

// Every piece of `s` between the separators, empty pieces included ("a::b"
// gives a, "", b; "" gives one empty piece).
std::vector<std::string> split_all(const std::string& s, char sep);

// What an extract of a container's rows keeps of its source: the delimiter,
// the line end ("\r\n" for a CR LF table, judged from the first row as
// stored) and the header's cells as the source line holds them (quotes
// kept; nullopt when the first row is a record), and whether the source
// opens with a UTF-8 byte-order mark. A qjson container gives ",", "\n" and
// its field names.
struct ExtractSource {
  Bytes delimiter = ",";
  Bytes line_end = "\n";
  std::optional<std::vector<Bytes>> header;
  bool bom = false;
};
ExtractSource extract_source(RangeReader& reader);

// Writes `header` and `rows` as a delimited file and compresses it into
// `out_path` as a verified queryable container (the engine prints its
// report). Every cell keeps its bytes: a query of the new container gives
// back the same cells. Cells are written as they are, joined by `delimiter`
// (the source's), read quote-aware only when a cell holds the delimiter
// inside quotes; when the cells cannot be kept that way (cells handed in
// from elsewhere), the first of ",", "\t", "|", ";" and "\x1f" that keeps
// them is used. A cell whose line feed lies inside its quoted field (a
// record that spans lines in the source) is written as it is and read
// quote-aware, so the record stays one; a line feed outside quotes cannot
// be kept and is refused with ValueError before anything is written.
// Without a header the file
// holds the rows alone. Every line, the header's too, ends in `line_end`
// (the source's: "\r\n" for a CR LF table). With `bom` the file opens with
// a UTF-8 byte-order mark, as its source did.
void extract_rows(const std::string& out_path, const std::optional<std::vector<Bytes>>& header,
                  const std::vector<Row>& rows, int backend = B_XZ, int preset = 9,
                  const Bytes& delimiter = ",", const Bytes& line_end = "\n", bool bom = false);

}  // namespace detail
}  // namespace qv5
