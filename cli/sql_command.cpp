// `qv5 sql INPUT QUERY [--extract OUT]`: the SQL front end over a queryable
// container, printing its rows or writing them to a new container.
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/unicode.hpp"
#include "query/sql.hpp"
#include "readers/query_command.hpp"
#include "readers/reader_common.hpp"

namespace qv5::cli {

namespace {

// The header line of an extract: the names the select list gives, as the
// statement reads them (a name in double quotes without its quotes, a
// comma inside it kept); for "*" the source's header cells as it holds
// them, or none when the source has no header line (its first record stays
// the first line).
std::optional<std::vector<Bytes>> extract_header(const std::string& sql, const detail::ExtractSource& source) {
  const std::optional<std::vector<std::string>> select = compile_sql(sql).select;
  if (!select || select->empty()) return source.header;
  return std::vector<Bytes>(select->begin(), select->end());
}

}  // namespace

void cmd_sql(const argparse::Namespace& ns, const Prepared& prep) {
  const std::string input = ns.str("input");
  const std::string sql = ns.str("query");
  std::optional<std::string> extract = ns.opt_str("extract");
  if (extract && extract->empty()) extract.reset();
  // The statuses every query program gives: a damaged file is an invalid
  // file (2), one that is not queryable 3.
  const int status = reader_statuses(
      [&] {
        try {
          if (!extract) {
            sql::main({"qv5_sql", input, sql});  // its status is not the command's
            return 0;
          }
          check_distinct_output(*extract, {input});
          SqlRun run = run_sql(input, sql);
          const std::vector<Row>& rows = run.result.rows;
          // Written as the source holds its records: its delimiter, its line ends.
          const detail::ExtractSource source = detail::extract_source(*run.reader);
          const std::optional<std::vector<Bytes>> header = extract_header(sql, source);
          detail::extract_rows(*extract, header, rows, prep.backend, 9, source.delimiter, source.line_end, source.bom);
          out_line("extracted " + group_digits(static_cast<int64_t>(rows.size())) + " matching rows -> " +
                   *extract + "  (a new verified, queryable .qv5)");
          if (auto note = detail::not_searched_note(run.result.stats)) err_line("# " + *note);
          return 0;
        } catch (const SqlError& e) {
          err_line(std::string("error: ") + e.what());
          return 2;
        } catch (const KeyError& e) {
          // A name that several fields share is a fault of the statement: its
          // message as it is, not its repr.
          if (e.key().rfind("ambiguous column ", 0) != 0) throw;
          err_line("error: " + e.key());
          return 2;
        }
      },
      [&](const std::string&) {
        return detail::not_queryable_message(input, detail::Road::query, detail::Naming::as_given);
      });
  if (status != 0) throw ExitRequest{status};
}

}  // namespace qv5::cli
