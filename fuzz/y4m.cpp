// The YUV4MPEG2 reader through both of its users: the media container's
// frames (luma planes, a frame cap, every other frame) and the video codec's.
#include <exception>

#include "fuzz/support.hpp"
#include "media/media.hpp"
#include "tools/video/video.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = qv5::fuzz::input_file(qv5::fuzz::input(data, size), ".y4m");
  try {
    qv5::media::frames_from_video(in, 8, 2);
  } catch (const std::exception&) {
  }
  try {
    qv5::video::read_y4m(in);
  } catch (const std::exception&) {
  }
  return 0;
}
