// qv5_sql CONTAINER STATEMENT: runs one SQL statement over a queryable
// container. An error ends the program with status 1 and its message on
// standard error; the usage text ends it with status 2.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "query/sql.hpp"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv, argv + argc);
    return qv5::sql::main(args);
  } catch (const qv5::Error& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.describe().c_str());
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "MemoryError\n");
  }
  return 1;
}
