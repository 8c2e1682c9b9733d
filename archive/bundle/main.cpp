// qv5_bundle: the bundle operations from the command line. Usage errors end
// with status 2; any error of an operation with its message on standard error
// and status 1.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "archive/bundle/bundle.hpp"

int main(int argc, char** argv) {
  int status = 1;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    status = qv5::bundle::bundle_main(args);
  } catch (const qv5::ExitRequest& e) {
    status = e.status;
  } catch (const qv5::Error& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.describe().c_str());
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "MemoryError\n");
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
  }
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && status == 0) {
    std::fprintf(stderr, "OSError: cannot write to standard output\n");
    status = 1;
  }
  return status;
}
