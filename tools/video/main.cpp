// The stand-alone `qv5-video` program: the same command line as
// `qv5 video`. A failure ends with status 1 and one "error: Kind: message"
// line on standard error.

#include "core/program.hpp"
#include "tools/video/video.hpp"

int main(int argc, char** argv) {
  return qv5::run_main([&] { return qv5::video::video_main({argv + 1, argv + argc}); },
                       {.prefix = "error: ", .out_of_memory = "MemoryError: out of memory"});
}
