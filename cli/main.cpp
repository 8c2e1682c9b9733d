// The `qv5` program entry: runs one subcommand and turns the outcome into the
// exit status. A failure that no command handles ends with one "error: ..."
// sentence on standard error: status 2 where the input or the request cannot
// be used, 1 where the install or the machine failed.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cli/cli.hpp"
#include "core/program.hpp"

namespace {

// Blocks of 4 MiB and more (encoder tables, streams, file images) are
// mapped on their own and given back whole when freed. By default the
// allocator raises that threshold to the largest block freed so far (up to
// 32 MiB), so after the first encoder ends, later tables and streams come
// from heaps that keep their pages after a free, one heap per thread, and
// are cleared page by page where fresh mappings are zero already: a
// compress held up to twice the memory its live buffers needed. Smaller
// blocks stay in the heaps: mapping each block of a MiB cost a compress
// about 2% more CPU in page faults for little memory. A threshold the user
// sets in the environment is kept.
void map_large_blocks() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") || (tunables && std::strstr(tunables, "mmap_threshold"))) return;
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  map_large_blocks();
  if (!qv5::hold_closed_standard_descriptors()) return 1;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Every failure reads as one sentence and a status, as in every program.
  const int status = qv5::run_main([&] { return qv5::cli::run(args); });
  std::fflush(stderr);
  return status;
}
