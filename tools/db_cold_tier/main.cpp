/*
 * Runs the command line inside run_main, whose result becomes the process's exit status.
 */
#include <string>
#include <vector>

#include "core/program.hpp"
#include "tools/db_cold_tier/db_cold_tier.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return qv5::run_main([&] { return qv5::db_cold_tier::db_cold_tier_main(args); });
}
