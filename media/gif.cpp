// Animated GIF export (giflib). Grey frames use an exact 256-grey palette;
// colour frames the fixed 6 x 7 x 6 colour cube (more levels of green, to
// which the eye is most sensitive), each pixel mapped to its nearest level.
#include <gif_lib.h>

#include <cmath>
#include <functional>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "media/internal.hpp"

namespace qv5::media {

using detail::MediaIndex;
using detail::PngShape;

namespace {

constexpr int LEVELS_R = 6, LEVELS_G = 7, LEVELS_B = 6;

int level(uint8_t v, int levels) { return (v * (levels - 1) + 127) / 255; }
uint8_t level_value(int l, int levels) { return static_cast<uint8_t>((l * 255 + (levels - 1) / 2) / (levels - 1)); }

// Turns decoded samples (C per pixel, 8-bit or 16-bit little-endian) into
// palette indices as they arrive, in pieces cut anywhere, and hands them to
// `put` a piece at a time: a frame is never held whole.
class IndexStream {
 public:
  IndexStream(uint32_t C, int bits, std::function<void(const GifByteType*, size_t)> put)
      : C_(C), width_(bits / 8), grey_(C < 3), put_(std::move(put)) {}

  void add(BytesView piece) {
    const size_t pixel = size_t{C_} * width_;
    idx_.clear();
    size_t k = 0;
    // A pixel cut by the previous piece is finished first.
    while (!carry_.empty() && k < piece.size()) {
      carry_.push_back(piece[k++]);
      if (carry_.size() == pixel) {
        idx_.push_back(index_of(reinterpret_cast<const uint8_t*>(carry_.data())));
        carry_.clear();
      }
    }
    for (; piece.size() - k >= pixel; k += pixel) idx_.push_back(index_of(reinterpret_cast<const uint8_t*>(piece.data() + k)));
    carry_.append(piece.substr(k));
    if (!idx_.empty()) put_(idx_.data(), idx_.size());
  }

 private:
  // The low 8 bits of a sample.
  uint8_t sample(const uint8_t* p, uint32_t c) const { return p[c * width_]; }
  GifByteType index_of(const uint8_t* p) const {
    if (grey_) return sample(p, 0);
    const int r = level(sample(p, 0), LEVELS_R), g = level(sample(p, 1), LEVELS_G), b = level(sample(p, 2), LEVELS_B);
    return static_cast<GifByteType>((r * LEVELS_G + g) * LEVELS_B + b);
  }

  uint32_t C_;
  uint32_t width_;
  bool grey_;
  std::function<void(const GifByteType*, size_t)> put_;
  Bytes carry_;
  std::vector<GifByteType> idx_;
};

struct MapDeleter {
  void operator()(ColorMapObject* m) const { GifFreeMapObject(m); }
};
using ColorMap = std::unique_ptr<ColorMapObject, MapDeleter>;

ColorMap palette(bool grey) {
  ColorMap m(GifMakeMapObject(256, nullptr));
  if (!m) throw std::bad_alloc();
  for (int i = 0; i < 256; ++i) m->Colors[i] = {0, 0, 0};
  if (grey) {
    for (int i = 0; i < 256; ++i) {
      const auto v = static_cast<GifByteType>(i);
      m->Colors[i] = {v, v, v};
    }
  } else {
    for (int r = 0; r < LEVELS_R; ++r)
      for (int g = 0; g < LEVELS_G; ++g)
        for (int b = 0; b < LEVELS_B; ++b)
          m->Colors[(r * LEVELS_G + g) * LEVELS_B + b] = {level_value(r, LEVELS_R), level_value(g, LEVELS_G),
                                                           level_value(b, LEVELS_B)};
  }
  return m;
}

int to_bytes(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<Bytes*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  return n;
}

void check(int rc, GifFileType* gif) {
  if (rc != GIF_OK) throw OSError(EIO, std::string("GIF writer: ") + GifErrorString(gif->Error), true);
}

// One frame to write: the PNG's plan and how to get its proven bytes.
struct GifFrame {
  int64_t i;
  PngShape shape;
};

Bytes encode_gif(MediaIndex& ix, const std::vector<GifFrame>& frames, int delay_cs) {
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, to_bytes, &err);
  if (!gif) throw OSError(EIO, std::string("GIF writer: ") + GifErrorString(err), true);
  struct Closer {
    GifFileType* g;
    ~Closer() {
      if (g) EGifCloseFile(g, nullptr);
    }
  } closer{gif};
  EGifSetGifVersion(gif, true);
  uint32_t W = 0, H = 0;
  for (const auto& f : frames) W = std::max(W, f.shape.W), H = std::max(H, f.shape.H);
  check(EGifPutScreenDesc(gif, static_cast<int>(W), static_cast<int>(H), 8, 0, nullptr), gif);
  // Loop forever.
  static const GifByteType netscape[] = "NETSCAPE2.0";
  static const GifByteType loop[] = {1, 0, 0};
  check(EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE), gif);
  check(EGifPutExtensionBlock(gif, 11, netscape), gif);
  check(EGifPutExtensionBlock(gif, 3, loop), gif);
  check(EGifPutExtensionTrailer(gif), gif);
  for (const auto& f : frames) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.DelayTime = delay_cs;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext), gif);
    ColorMap map = palette(f.shape.C < 3);
    check(EGifPutImageDesc(gif, 0, 0, static_cast<int>(f.shape.W), static_cast<int>(f.shape.H), false, map.get()),
          gif);
    IndexStream pixels(f.shape.C, f.shape.bits, [&](const GifByteType* p, size_t k) {
      check(EGifPutLine(gif, const_cast<GifByteType*>(p), static_cast<int>(k)), gif);
    });
    // Proven against its hash again: the bytes are read anew, not kept.
    const Bytes b = checked_payload(ix, f.i);
    png_decode_confined(b, f.shape, "frame " + std::to_string(f.i), [&](BytesView piece) { pixels.add(piece); });
  }
  closer.g = nullptr;
  if (EGifCloseFile(gif, &err) != GIF_OK) throw OSError(EIO, std::string("GIF writer: ") + GifErrorString(err), true);
  return out;
}

}  // namespace

using namespace detail;

std::string export_gif(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_gif,
                       double fps) {
  if (!(fps > 0) || !std::isfinite(fps)) {
    // Checked before anything is decoded: a GIF stores no negative delay.
    if (fps == 0) throw ZeroDivisionError("float division by zero");
    throw ValueError("fps must be a positive number");
  }
  MediaIndex ix = index(path);
  // Every frame is proven against its hash and its PNG header against the
  // shape the index records before any decoder sees a byte.
  std::vector<GifFrame> frames;
  for (int64_t i : indices) {
    const FrameRecord& r = pick(ix, i);
    const Bytes b = checked_payload(ix, i);
    frames.push_back({i, png_plan(b, PngShape{r.H, r.W, r.C}, "frame " + std::to_string(i))});
  }
  if (frames.empty()) return out_gif;
  const auto ms = static_cast<int64_t>(1000.0 / fps);  // truncated toward zero
  if (ms / 10 > 65535) throw ValueError("frame duration too long for a GIF (fps too small)");
  const Bytes gif = encode_gif(ix, frames, static_cast<int>(ms / 10));
  ix.f.close();
  atomic_write(out_gif, gif);
  return out_gif;
}

}  // namespace qv5::media
