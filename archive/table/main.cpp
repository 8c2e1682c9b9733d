// qv5_table: appends a CSV batch to a table directory or scans it with
// inclusive ranges, at most one per column (numbers, or texts on a text
// column), then prints the table's statistics. A scan counts on standard
// error the lines its segments keep verbatim, which no scan searches.
// Usage errors (an unknown command word, a word too many, a second range on
// a column included), a column the table does not have, a missing table
// folder (scan, stats), a folder that holds no table and a damaged table (the
// table's verified open names what failed) end with status 2; any other
// failure with its message on standard error and status 1. A command that
// only reads (scan, stats) makes nothing; append makes the table it extends.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "archive/table/table.hpp"
#include "core/argparse.hpp"
#include "core/bigint.hpp"
#include "core/files.hpp"
#include "core/program.hpp"
#include "query/catalog.hpp"
#include "readers/reader_common.hpp"

namespace {

const char* const kUsage = "usage: qv5_table <dir> append <csv> | <dir> scan [col:lo:hi]\n";
// Help names every command word the program takes, stats too.
const char* const kHelp =
    "usage: qv5_table <dir> append <csv> | <dir> scan [col:lo:hi]\n"
    "       qv5_table <dir> stats\n";

// The words `cmd` takes after the table folder, and no other.
std::unique_ptr<qv5::argparse::ArgumentParser> command_parser(const std::string& cmd) {
  auto p = std::make_unique<qv5::argparse::ArgumentParser>("qv5_table", "", false);
  p->add_argument("dir").metavar("<dir>");
  p->add_argument("cmd").metavar(cmd).choices({cmd});
  if (cmd == "append") p->add_argument("csv").metavar("<csv>");
  if (cmd == "scan") p->add_argument("where").metavar("col:lo:hi").nargs(qv5::argparse::Nargs::ZeroOrMore);
  return p;
}

// The column a name written in double quotes names in every segment of
// the table (a name, digits or not, as qv5 sql reads one): its position,
// refused where no segment has it or two place it apart.
qv5::ColumnRef named_column(const qv5::QV5Catalog& catalog, const std::string& name) {
  std::optional<int64_t> at;
  for (const qv5::CatalogEntry& e : catalog.entries) {
    const std::optional<int64_t> c = qv5::QV5Catalog::name_idx(e, name);
    if (c && at && *c != *at)
      throw qv5::RequestRefused("column " + qv5::py_repr_str(name) + " is column " + std::to_string(*at) +
                                " of one segment and column " + std::to_string(*c) + " of another");
    if (c) at = c;
  }
  if (at) return *at;
  if (catalog.entries.empty()) return name;  // an empty table: no row to match
  const qv5::CatalogEntry& first = catalog.entries.front();
  const std::optional<std::vector<qv5::Bytes>> names =
      first.names.empty() ? std::nullopt : std::optional<std::vector<qv5::Bytes>>(first.names);
  throw qv5::UnknownColumn(qv5::detail::unknown_column_message(name, names),
                           qv5::detail::plain_unknown_column(name, names, first.ncols));
}

int run(const std::vector<std::string>& args) {
  // Help anywhere answers before anything is opened or made.
  if (qv5::asks_help(args, 0)) {
    std::cout << kHelp;
    return 0;
  }
  if (args.size() < 2) {
    std::cout << kUsage;
    return 2;
  }
  const std::string& cmd = args[1];
  // A mistyped command is refused before the table is opened (which would
  // make its folder), not answered with the statistics as though it ran.
  // "stats" asks for the statistics alone.
  if (cmd != "append" && cmd != "scan" && cmd != "stats") {
    std::cerr << kUsage << "qv5_table: error: argument cmd: invalid choice: " << qv5::py_repr_str(cmd)
              << " (choose from 'append', 'scan', 'stats')\n";
    return 2;
  }
  const std::unique_ptr<qv5::argparse::ArgumentParser> parser = command_parser(cmd);
  const qv5::argparse::Namespace ns = parser->parse_args(args);
  const std::string& dir = ns.str("dir");
  // Conditions on several columns hold together; a column takes one range,
  // as a statement of `qv5 sql` takes one pair of bounds, since a second
  // would either replace the first or make a range nothing can match.
  qv5::RefPredicates where;
  // Ranges that read as a column and a time of day too ("t:10:30"), which
  // hold only on a column every segment stores as numbers.
  std::vector<std::pair<qv5::detail::ColonRange, size_t>> time_like;  // and its place in `where`
  // Columns named in double quotes (names, digits or not), by their place
  // in `where`: a name resolves against the table's segments, once open.
  std::vector<std::pair<size_t, std::string>> named;
  if (cmd == "scan") {
    std::vector<std::string> columns;
    for (const std::string& word : ns.list("where")) {
      // The form and its ends as every command line reads them.
      auto range = qv5::detail::colon_range(word);
      if (!range)
        parser->error("argument col:lo:hi: scan takes col:lo:hi (a column and two bounds), got " +
                      qv5::py_repr_str(word));
      // Two spellings of one name ("id", "ID") name one column, as they do
      // on every road.
      if (std::any_of(columns.begin(), columns.end(),
                      [&](const std::string& c) { return qv5::detail::same_column_name(c, range->col); }))
        parser->error("a second condition of this kind on " + qv5::py_repr_str(range->col) +
                      " (give a column one range col:lo:hi)");
      columns.push_back(range->col);
      if (range->named) named.emplace_back(where.size(), range->col);
      where.emplace_back(qv5::ColumnRef(range->col), std::move(range->pred));
      if (range->unless_numbers) time_like.emplace_back(std::move(*range), where.size() - 1);
    }
  }
  // Opening a table makes its folder; a read must not answer a mistyped
  // folder as an empty table, nor leave one behind.
  if (cmd != "append") {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
      throw qv5::RequestRefused(dir + ": no such table (the folder does not exist)");
  }
  // A folder, a missing file or a FIFO is said as what it is, before the
  // table is touched (or made).
  if (cmd == "append") qv5::check_regular_input(ns.str("csv"));
  qv5::AppendableTable t(dir);
  if (cmd == "append") {
    std::cout << qv5::record_repr(t.append_csv(ns.str("csv"))) << "\n";
  } else if (cmd == "scan") {
    // A segment whose bytes do not decode (a damaged block) is an invalid
    // file: "error: ..." and status 2, as every query program says.
    const int status = qv5::reader_statuses(
        [&] {
          if (!named.empty() || !time_like.empty()) {
            t.open_verified();
            const qv5::QV5Catalog catalog(t.segment_paths());
            for (const auto& [at, name] : named) where[at].first = named_column(catalog, name);
            for (const auto& [range, at] : time_like) {
              int type = qv5::T_INT;
              for (const qv5::CatalogEntry& e : catalog.entries) {
                // A segment holding no row (a live stream's header alone)
                // types no column: it has no values to type it by.
                if (e.rows <= e.verbatim + (e.names.empty() ? 0 : 1)) continue;
                const std::optional<int64_t> c = qv5::QV5Catalog::idx(e, where[at].first);
                if (c && *c >= 0 && static_cast<size_t>(*c) < e.coltypes.size() &&
                    e.coltypes[static_cast<size_t>(*c)] != qv5::T_INT && e.coltypes[static_cast<size_t>(*c)] != qv5::T_DEC)
                  type = qv5::T_TEXT;
              }
              qv5::detail::check_colon_range(range, type);
            }
          }
          qv5::QueryResult r = t.scan(where);
          std::cout << r.rows.size() << " rows; " << qv5::stats_json(r.stats) << "\n" << std::flush;
          if (auto note = qv5::detail::not_searched_note(r.stats)) std::cerr << "# " << *note << "\n";
          return 0;
        },
        [](const std::string& what) { return what; });
    if (status != 0) return status;
  }
  std::cout << qv5::stats_repr(t.stats()) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qv5::run_main([&] { return run({argv + 1, argv + argc}); }, {.kind = false});
}
