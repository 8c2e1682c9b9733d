// The `lakehouse_adapter` program. An error that ends a run prints its own
// message on standard error and ends with status 1; the engine's refusal of
// a mismatching reconstruction ends it with status 2.
#include <cstdio>
#include <iostream>
#include <new>

#include "core/errors.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"

int main(int argc, char** argv) {
  int status;
  try {
    status = qv5::lakehouse::lakehouse_main(std::vector<std::string>(argv, argv + argc));
  } catch (const qv5::ExitRequest& e) {
    status = e.status;
  } catch (const qv5::Error& e) {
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
