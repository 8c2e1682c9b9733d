/*
 * Runs delta_main on the arguments after the program name, inside run_main.
 */
#include <string>
#include <vector>

#include "core/program.hpp"
#include "services/delta/delta.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return qv5::run_main([&] { return qv5::delta::delta_main(args); });
}
