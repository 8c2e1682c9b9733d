// The `qv5_duckdb` program: prints an archive's schema, registers it as the
// table "t" of an in-memory DuckDB database and runs one SQL statement.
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
        // A file whose bytes do not decode (a damaged block or stream) is an
        // invalid file: "error: ..." and status 2, as every reader gives it.
        return qv5::reader_statuses(
            [&] {
              try {
                return qv5::duckdb_bridge::duckdb_main({argv, argv + argc});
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
