// qv5_sql CONTAINER STATEMENT: runs one SQL statement over a queryable
// container. A statement outside the subset ends the program with status 2
// and "SqlError: ..." on standard error, as the usage text does; any other
// error ends it with status 1 and its message on standard error.
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/program.hpp"
#include "query/sql.hpp"

int main(int argc, char** argv) {
  return qv5::run_main([&] {
    if (qv5::answered_help(argc, argv, std::string("usage: qv5_sql CONTAINER STATEMENT\n") + qv5::sql::USAGE)) return 0;
    try {
      return qv5::sql::main({argv, argv + argc});
    } catch (const qv5::SqlError& e) {
      qv5::err_line(e.describe());
      return 2;
    }
  });
}
