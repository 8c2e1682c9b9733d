// The stand-alone `qv5-optimize` program: the same command line as
// `qv5 optimize`. A failure ends with status 1 and one "error: Kind: message"
// line on standard error.

#include "core/program.hpp"
#include "tools/optimize/optimize.hpp"

int main(int argc, char** argv) {
  return qv5::run_main([&] { return qv5::optimize::optimize_main({argv + 1, argv + argc}); },
                       {.prefix = "error: ", .out_of_memory = "MemoryError: out of memory"});
}
