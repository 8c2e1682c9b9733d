// `qv5 sql INPUT QUERY [--extract OUT]`: the SQL front end over a queryable
// container, printing its rows or writing them to a new container.
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/unicode.hpp"
#include "query/sql.hpp"
#include "readers/query_command.hpp"

namespace qv5::cli {

namespace {

// The column names of an extract: the select list as written, cut at ",",
// or for "*" (and an empty list) the container's names or c0, c1, ...
std::vector<Bytes> extract_header(const std::string& sql, RangeReader& reader, size_t width) {
  std::vector<Bytes> header;
  const std::string s = detail::select_list_text(sql);
  if (s == "*" || s.empty()) {
    std::vector<Bytes> names = reader.column_names().value_or(std::vector<Bytes>{});
    if (names.empty()) {
      for (size_t i = 0; i < width; ++i) header.push_back("c" + std::to_string(i));
    } else {
      for (size_t i = 0; i < width && i < names.size(); ++i) header.push_back(names[i]);
    }
    return header;
  }
  size_t start = 0;
  while (header.size() < width) {
    const size_t comma = s.find(',', start);
    const std::string_view piece =
        std::string_view(s).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    header.emplace_back(strip_utf8(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return header;
}

}  // namespace

void cmd_sql(const argparse::Namespace& ns, const Prepared& prep) {
  const std::string input = ns.str("input");
  const std::string sql = ns.str("query");
  std::optional<std::string> extract = ns.opt_str("extract");
  if (extract && extract->empty()) extract.reset();
  try {
    if (!extract) {
      sql::main({"qv5_sql", input, sql});  // its status is not the command's
      return;
    }
    check_distinct_output(*extract, {input});
    SqlRun run = run_sql(input, sql);
    const std::vector<Row>& rows = run.result.rows;
    const size_t width = rows.empty() ? 0 : rows.front().size();
    const std::vector<Bytes> header = extract_header(sql, *run.reader, width);
    detail::extract_rows(*extract, header, rows, prep.backend);
    out_line("extracted " + group_digits(static_cast<int64_t>(rows.size())) + " matching rows -> " +
             *extract + "  (a new verified, queryable .qv5)");
    if (auto note = detail::not_searched_note(run.result.stats)) err_line("# " + *note);
  } catch (const SqlError& e) {
    err_line("error: " + e.describe());
    throw ExitRequest{2};
  } catch (const UnknownColumn& e) {
    err_line("error: " + e.plain());
    throw ExitRequest{2};
  } catch (const KeyError& e) {
    // A name that several fields share is a fault of the statement: its
    // message as it is, not its repr.
    if (e.key().rfind("ambiguous column ", 0) != 0) throw;
    err_line("error: " + e.key());
    throw ExitRequest{2};
  } catch (const NotQueryable&) {
    err_line("error: " + detail::friendly_not_queryable(input));
    throw ExitRequest{3};
  }
}

}  // namespace qv5::cli
