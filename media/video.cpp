// Frames of a video file: raw YUV4MPEG2 read directly (luma only), other
// formats through the FFmpeg plug-in.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/errors.hpp"
#include "core/dynlib.hpp"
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

// The digits after the first `letter` that is directly followed by one.
std::optional<uint64_t> token(const std::string& header, char letter) {
  for (size_t i = 0; i + 1 < header.size(); ++i) {
    if (header[i] != letter || !std::isdigit(static_cast<unsigned char>(header[i + 1]))) continue;
    uint64_t v = 0;
    for (size_t j = i + 1; j < header.size() && std::isdigit(static_cast<unsigned char>(header[j])); ++j) {
      v = v * 10 + static_cast<uint64_t>(header[j] - '0');
      if (v > UINT32_MAX) throw ValueError("y4m frame size out of range");
    }
    return v;
  }
  return std::nullopt;
}

std::vector<Frame> read_y4m(const std::string& path, int64_t max_frames, int64_t every) {
  errno = 0;
  std::ifstream f(path, std::ios::binary);
  if (!f) throw OSError(errno ? errno : ENOENT, path);
  f.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(f.tellg());
  f.seekg(0);
  std::string header;
  std::getline(f, header);
  const auto W = token(header, 'W'), H = token(header, 'H');
  if (!W || !H) throw ValueError("y4m header without a width or height");
  const uint64_t luma = *W * *H;  // both below 2^32: no overflow
  std::vector<Frame> out;
  for (int64_t pos = 0; static_cast<int64_t>(out.size()) < max_frames; ++pos) {
    std::string line;
    if (!std::getline(f, line) || line.compare(0, 5, "FRAME") != 0) break;
    // A claimed plane larger than what is left of the file is refused
    // before anything is allocated for it.
    const uint64_t at = static_cast<uint64_t>(f.tellg());
    if (luma > size - std::min(size, at))
      throw ValueError("cannot reshape the y4m frame: its luma plane is cut short by the end of the file");
    if (pos % every == 0) {
      std::vector<uint8_t> px(luma);
      f.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(luma));
      out.push_back(Frame::grey(static_cast<uint32_t>(*H), static_cast<uint32_t>(*W), std::move(px)));
    } else {
      f.seekg(static_cast<std::streamoff>(luma), std::ios::cur);
    }
    // Chroma: skipped, also when cut short.
    f.seekg(static_cast<std::streamoff>(std::min<uint64_t>(luma / 2, size - std::min(size, at + luma))),
            std::ios::cur);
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
  const int rc = decode(path.c_str(), max_frames, every, &sink, on_frame, err, sizeof err);
  if (sink.failed) throw std::bad_alloc();
  if (rc != 0) throw OSError(EIO, path + ": " + err, true);
  return std::move(sink.frames);
}

}  // namespace

std::vector<Frame> frames_from_video(const std::string& path, int64_t max_frames, int64_t every) {
  if (every <= 0) throw ValueError("every must be a positive whole number");
  if (max_frames <= 0) return {};
  return ends_with_y4m(path) ? read_y4m(path, max_frames, every) : read_video(path, max_frames, every);
}

}  // namespace qv5::media
