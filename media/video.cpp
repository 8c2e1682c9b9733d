// Frames of a video file: raw YUV4MPEG2 read directly (luma only), other
// formats through the FFmpeg plug-in.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/errors.hpp"
#include "core/dynlib.hpp"
#include "core/input_file.hpp"
#include "core/y4m.hpp"
#include "media/internal.hpp"
#include "media/video_plugin.hpp"

namespace qv5::media {

namespace {

bool ends_with_y4m(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".y4m";
}

std::vector<Frame> read_y4m(const std::string& path, int64_t max_frames, int64_t every) {
  Y4mReader in(path);
  const Y4mFormat& f = in.format();
  std::vector<Frame> out;
  std::vector<uint8_t> px;
  for (int64_t pos = 0; static_cast<int64_t>(out.size()) < max_frames; ++pos) {
    const bool keep = pos % every == 0;
    if (!in.next(keep ? &px : nullptr)) break;
    if (keep) out.push_back(Frame::grey(f.height, f.width, px));
  }
  return out;
}

// The plug-in sits next to this library.
std::string plugin_path() {
  const std::string dir = library_dir_of(reinterpret_cast<const void*>(&read_y4m));
  return dir.empty() ? "" : dir + "/libqv5_media_ffmpeg.so";
}

std::vector<Frame> read_video(const std::string& path, int64_t max_frames, int64_t every) {
  const std::string lib = plugin_path();
  void* h = lib.empty() ? nullptr : dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    throw Error(std::string("video decoder not available (") + (e ? e : "no plug-in path") + ")");
  }
  auto decode = reinterpret_cast<decltype(&qv5_media_decode_video)>(dlsym(h, QV5_MEDIA_DECODE_SYMBOL));
  if (!decode) throw Error("video decoder not available (no entry point in " + lib + ")");
  struct Sink {
    std::vector<Frame> frames;
    bool failed = false;
  } sink;
  auto on_frame = [](void* ctx, uint32_t fh, uint32_t fw, const uint8_t* rgb) -> bool {
    auto* s = static_cast<Sink*>(ctx);
    try {
      s->frames.push_back(Frame::colour(fh, fw, 3, std::vector<uint8_t>(rgb, rgb + size_t{fh} * fw * 3)));
      return true;
    } catch (const std::bad_alloc&) {
      s->failed = true;
      return false;
    }
  };
  char err[512] = "";
  const int rc = decode(input_os_path(path).c_str(), max_frames, every, &sink, on_frame, err, sizeof err);
  if (sink.failed) throw std::bad_alloc();
  if (rc != 0) throw OSError(EIO, path + ": " + err, true);
  return std::move(sink.frames);
}

}  // namespace

std::vector<Frame> frames_from_video(const std::string& path, int64_t max_frames, int64_t every) {
  if (every <= 0) throw ValueError("every must be a positive whole number");
  if (max_frames <= 0) return {};
  // A FIFO or a device is refused unopened (its open would wait for a
  // writer), and the frames are the file's as it stood at this open.
  const InputFile source(path);
  std::vector<Frame> frames;
  try {
    frames = ends_with_y4m(path) ? read_y4m(path, max_frames, every) : read_video(path, max_frames, every);
  } catch (const Error&) {
    // A decoder that fails on what it read may have read a file written to
    // meanwhile: that is what is said.
    source.check();
    throw;
  }
  source.check();
  return frames;
}

double video_frame_rate(const std::string& path) {
  return ends_with_y4m(path) ? Y4mReader(path).format().fps : 0;
}

}  // namespace qv5::media
