/*
 * Passes the arguments, without the program name, to tier_main inside run_main, whose result
 * becomes the exit status.
 */
#include <string>
#include <vector>

#include "core/program.hpp"
#include "tools/qv5_tier/tier.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return qv5::run_main([&] { return qv5::tier::tier_main(args); });
}
