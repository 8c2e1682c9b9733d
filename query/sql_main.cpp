// qv5_sql CONTAINER STATEMENT: runs one SQL statement over a queryable
// container. An error ends the program with status 1 and its message on
// standard error; the usage text ends it with status 2.
#include <string>
#include <vector>

#include "core/program.hpp"
#include "query/sql.hpp"

int main(int argc, char** argv) {
  return qv5::run_main([&] { return qv5::sql::main({argv, argv + argc}); });
}
