// The entry point `qv5 video` loads: the forwarded words, unchanged.
#include "core/engine_entry.hpp"
#include "tools/video/video.hpp"

extern "C" int qv5_engine_entry(int argc, const char* const* argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
  return qv5::video::video_main(words, "qv5 video");
}
