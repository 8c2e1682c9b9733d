// The entry point `qv5 optimize` loads: the forwarded words, unchanged.
#include "core/engine_entry.hpp"
#include "tools/optimize/optimize.hpp"

extern "C" int qv5_engine_entry(int argc, const char* const* argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
  return qv5::optimize::optimize_main(words, "qv5 optimize");
}
