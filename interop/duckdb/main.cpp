// The `qv5_duckdb` program: prints an archive's schema, registers it as the
// table "t" of an in-memory DuckDB database and runs one SQL statement.
#include "interop/common/program_main.hpp"
#include "interop/duckdb/duckdb_bridge.hpp"

int main(int argc, char** argv) { return qv5::run_program(qv5::duckdb_bridge::duckdb_main, argc, argv); }
