// A stand-in engine for the forwarding subcommands: prints how it was called
// and returns 7, so the tests see the words and the status pass through.
#include <cstdio>

#include "core/engine_entry.hpp"

extern "C" int qv5_engine_entry(int argc, const char* const* argv) {
  std::printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) std::printf("[%s]\n", argv[i]);
  std::printf("terminated=%d\n", argv[argc] == nullptr ? 1 : 0);
  return 7;
}
