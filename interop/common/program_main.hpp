// The entry of the interop programs: runs the command line and turns its
// outcome into the exit status. An error that ends a run prints its own
// message on standard error and ends with status 1; ExitRequest ends with its
// status.
#pragma once

#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace qv5 {

inline int run_program(int (*body)(const std::vector<std::string>&), int argc, char** argv) {
  int status;
  try {
    status = body(std::vector<std::string>(argv, argv + argc));
  } catch (const ExitRequest& e) {
    status = e.status;
  } catch (const Error& e) {
    std::cout.flush();
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    std::fprintf(stderr, "out of memory\n");
    status = 1;
  }
  std::cout.flush();
  if (std::fflush(stdout) != 0 || !std::cout) {
    std::fprintf(stderr, "cannot write to standard output\n");
    if (status == 0) status = 1;
  }
  return status;
}

}  // namespace qv5
