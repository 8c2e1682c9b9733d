// The `qv5_arrow` program: an archive to an Arrow IPC stream or Feather file,
// or printed as a pandas or Polars data frame.
#include "interop/arrow/arrow_bridge.hpp"
#include "interop/common/program_main.hpp"

int main(int argc, char** argv) { return qv5::run_program(qv5::arrow_bridge::arrow_main, argc, argv); }
