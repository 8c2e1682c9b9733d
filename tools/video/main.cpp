// The stand-alone `qv5-video` program: the same command line as
// `qv5 video`. A failure ends with status 1 and one "error: Kind: message"
// line on standard error.
#include <cstdio>
#include <new>

#include "core/errors.hpp"
#include "tools/video/video.hpp"

int main(int argc, char** argv) {
  int status;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    status = qv5::video::video_main(args);
  } catch (const qv5::Error& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", e.describe().c_str());
    status = 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "error: MemoryError: out of memory\n");
    status = 1;
  }
  if (std::fflush(stdout) != 0 && status == 0) {
    std::fprintf(stderr, "error: OSError: cannot write to standard output\n");
    status = 1;
  }
  return status;
}
