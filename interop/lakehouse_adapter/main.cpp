// The `lakehouse_adapter` program. An error that ends a run prints its own
// message on standard error and ends with status 1; the engine's refusal of
// a mismatching reconstruction ends it with status 2.
#include "core/program.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"

int main(int argc, char** argv) {
  return qv5::run_main([&] { return qv5::lakehouse::lakehouse_main({argv, argv + argc}); }, {.kind = false});
}
