// The `qv5_duckdb` program: prints an archive's schema, registers it as the
// table "t" of an in-memory DuckDB database and runs one SQL statement. A
// word it does not take (an option, a second statement) is a usage error
// before the archive is read.
#include "core/argparse.hpp"
#include "core/program.hpp"
#include "interop/duckdb/duckdb_bridge.hpp"
#include "readers/reader_common.hpp"

int main(int argc, char** argv) {
  return qv5::run_main(
      [&] {
        if (qv5::answered_help(argc, argv,
                               "usage: qv5_duckdb <file.qv5> [SQL]\n\n"
                               "registers a queryable .qv5 as the table \"t\" of an in-memory DuckDB database\n"
                               "and runs SQL on it (default: SELECT count(*) FROM t)"))
          return 0;
        std::vector<std::string> words{argv[0]};
        if (argc > 1) {
          qv5::argparse::ArgumentParser parser("qv5_duckdb", "", false);
          parser.add_argument("file").metavar("<file.qv5>");
          parser.add_argument("SQL").nargs(qv5::argparse::Nargs::Optional);
          const qv5::argparse::Namespace ns = parser.parse_args(argc, argv);
          words.push_back(ns.str("file"));
          if (const auto sql = ns.opt_str("SQL")) {
            // Blank is no statement: neither the default count nor an
            // empty answer is what was asked.
            if (sql->find_first_not_of(" \t\r\n\f\v") == std::string::npos)
              parser.error("argument SQL: an empty statement asks nothing");
            words.push_back(*sql);
          }
        }
        // A file whose bytes do not decode (a damaged block or stream) is an
        // invalid file: "error: ..." and status 2, as every reader gives it.
        return qv5::reader_statuses(
            [&] {
              try {
                return qv5::duckdb_bridge::duckdb_main(words);
              } catch (const qv5::NotQueryable& e) {
                // The status every query command gives a file that is not queryable.
                qv5::err_line(e.what());
                return 3;
              }
            },
            [](const std::string& what) { return what; });
      },
      {.kind = false});
}
