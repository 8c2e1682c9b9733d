#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/program.hpp"
#include "services/cloud/cloud_service.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = qv5::run_main([&] { return qv5::cloud::cloud_main(args); });
  // Requests still in flight run on detached threads: leave without running
  // static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
