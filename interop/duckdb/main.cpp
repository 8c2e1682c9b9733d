// The `qv5_duckdb` program: prints an archive's schema, registers it as the
// table "t" of an in-memory DuckDB database and runs one SQL statement.
#include "core/program.hpp"
#include "interop/duckdb/duckdb_bridge.hpp"

int main(int argc, char** argv) {
  return qv5::run_main([&] { return qv5::duckdb_bridge::duckdb_main({argv, argv + argc}); }, {.kind = false});
}
