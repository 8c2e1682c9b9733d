// Reading raw YUV4MPEG2 (.y4m) streams, the one reader behind every tool
// that takes them.
//
// Layout: a header line "YUV4MPEG2" followed by blank-separated tokens and a
// line feed; each token starts with its letter (W width, H height, C colour
// space, F frame rate as N:D, I, A, X: read and ignored apart from W, H, C and
// F; a letter given twice counts as its last value; an F that is not two
// positive whole numbers gives no rate). Then, per frame, a line that starts with
// "FRAME" (optional parameters after a blank, ended by a line feed) and the
// planes of 8-bit samples, row-major: luma W x H, then the two chroma planes
// whose size the colour space gives (for 4:2:0 ceil(W/2) x ceil(H/2) each,
// 4:2:2 ceil(W/2) x H, 4:4:4 W x H, none for mono). No C token means 4:2:0.
//
// Anything else (another colour space, samples wider than 8 bits, a frame
// line that does not start with "FRAME", a frame cut short by the end of the
// file) is refused with a ValueError naming the file: a misread stream would
// turn into wrong frames, not into a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv5 {

struct Y4mFormat {
  uint32_t width = 0, height = 0;
  std::string colour;        // the C token's value ("420jpeg", "mono", ...), "420jpeg" when absent
  uint64_t luma_bytes = 0;   // width * height
  uint64_t chroma_bytes = 0; // both chroma planes together
  double fps = 0;            // frames per second from the F token, 0 without one
};

class Y4mReader {
 public:
  // Opens the file and reads its header (OSError, ValueError). The file
  // must be a regular one (a FIFO, socket, device or folder is refused
  // unopened, as core/input_file.hpp refuses it).
  explicit Y4mReader(const std::string& path);
  ~Y4mReader();
  Y4mReader(const Y4mReader&) = delete;
  Y4mReader& operator=(const Y4mReader&) = delete;

  const Y4mFormat& format() const { return format_; }
  // Reads the next frame and stores its luma plane in `luma` (skipped when
  // null). False at a clean end of the stream; ValueError for a frame line
  // that is not one or a frame cut short, InputChanged where the file
  // changed since it was opened.
  bool next(std::vector<uint8_t>* luma);
  // Frames read so far.
  uint64_t frames() const { return frames_; }
  // InputChanged when the file is no longer as it stood when it was opened:
  // a reader calls it after its last frame, before it vouches for them.
  void check() const;

 private:
  bool next_frame(std::vector<uint8_t>* luma);
  struct Input;
  std::unique_ptr<Input> in_;
  std::string path_;
  Y4mFormat format_;
  uint64_t frames_ = 0;
};

// The chroma bytes per frame of a colour-space value for a W x H frame;
// ValueError naming `path` for a colour space this reader does not read.
uint64_t y4m_chroma_bytes(const std::string& colour, uint32_t width, uint32_t height, const std::string& path);

}  // namespace qv5
