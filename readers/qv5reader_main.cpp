// qv5reader PATH: prints the schema of a queryable container.
#include <cstdio>
#include <string>

#include "core/errors.hpp"
#include "core/program.hpp"
#include "readers/qv5reader.hpp"

int main(int argc, char** argv) {
  if (qv5::answered_help(argc, argv, "usage: qv5reader PATH\n\nprints the schema of a queryable .qv5 container")) return 0;
  try {
    if (argc < 2) throw qv5::IndexError("list index out of range");
    qv5::QV5Reader reader(argv[1]);
    std::string line = "schema: " + qv5::py_repr(qv5::Value(reader.schema())) + "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
  } catch (const qv5::Error& e) {
    std::fprintf(stderr, "%s\n", e.describe().c_str());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "MemoryError\n");
  }
  return 1;
}
