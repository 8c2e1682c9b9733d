// qv5_bundle: the bundle operations from the command line. Usage errors end
// with status 2, and so does an extraction or a verification refused for its
// bundle ("error: ..." as `qv5 decompress` words it); any other error of an operation with
// its message on standard error and status 1.
#include <string>
#include <vector>

#include "archive/bundle/bundle.hpp"
#include "core/program.hpp"

int main(int argc, char** argv) {
  return qv5::run_main([&] { return qv5::bundle::bundle_main({argv + 1, argv + argc}); });
}
