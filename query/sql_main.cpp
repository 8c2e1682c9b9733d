// qv5_sql CONTAINER STATEMENT: runs one SQL statement over a queryable
// container. Every error line reads "error: ...": a statement outside the
// subset (its sentence, which says what the subset takes) or a column the container lacks ends the
// program with status 2, as the usage text does; a file that is no
// queryable container with status 3; any other error with status 1.
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/program.hpp"
#include "query/sql.hpp"
#include "readers/query_command.hpp"

int main(int argc, char** argv) {
  // A setting that cannot be honoured stops the program before anything, help included.
  if (const int status = qv5::refuse_unusable_settings()) return status;
  if (qv5::answered_help(argc, argv, std::string("usage: qv5_sql CONTAINER STATEMENT\n") + qv5::sql::USAGE)) return 0;
  const std::string path = argc > 1 ? argv[1] : "";
  return qv5::run_reader_program(
      [&] {
        try {
          return qv5::sql::main({argv, argv + argc});
        } catch (const qv5::SqlError& e) {
          qv5::err_line(std::string("error: ") + e.what());
          return 2;
        }
      },
      [&](const std::string&) { return qv5::detail::friendly_not_queryable(path); });
}
