// Animated GIF export (giflib). Grey frames use an exact 256-grey palette;
// colour frames the fixed 6 x 7 x 6 colour cube (more levels of green, to
// which the eye is most sensitive), each pixel mapped to its nearest level.
#include <gif_lib.h>

#include <cmath>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "media/internal.hpp"

namespace qv5::media {

namespace {

constexpr int LEVELS_R = 6, LEVELS_G = 7, LEVELS_B = 6;

int level(uint8_t v, int levels) { return (v * (levels - 1) + 127) / 255; }
uint8_t level_value(int l, int levels) { return static_cast<uint8_t>((l * 255 + (levels - 1) / 2) / (levels - 1)); }

struct GifImage {
  uint32_t W = 0, H = 0;
  bool grey = true;
  std::vector<GifByteType> idx;
};

uint8_t sample(const Frame& fr, size_t k) {
  return fr.bits == 16 ? static_cast<uint8_t>(fr.px16[k]) : fr.px[k];  // keeps the low 8 bits
}

GifImage to_gif_image(const Frame& fr) {
  GifImage g;
  g.W = fr.W;
  g.H = fr.H;
  g.grey = fr.C < 3;
  const size_t plane = size_t{fr.H} * fr.W;
  g.idx.resize(plane);
  for (size_t p = 0; p < plane; ++p) {
    if (g.grey) {
      g.idx[p] = sample(fr, p * fr.C);
    } else {
      const int r = level(sample(fr, p * fr.C), LEVELS_R), gg = level(sample(fr, p * fr.C + 1), LEVELS_G),
                b = level(sample(fr, p * fr.C + 2), LEVELS_B);
      g.idx[p] = static_cast<GifByteType>((r * LEVELS_G + gg) * LEVELS_B + b);
    }
  }
  return g;
}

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

Bytes encode_gif(const std::vector<GifImage>& frames, int delay_cs) {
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
  for (const auto& f : frames) W = std::max(W, f.W), H = std::max(H, f.H);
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
    ColorMap map = palette(f.grey);
    check(EGifPutImageDesc(gif, 0, 0, static_cast<int>(f.W), static_cast<int>(f.H), false, map.get()), gif);
    for (uint32_t y = 0; y < f.H; ++y)
      check(EGifPutLine(gif, const_cast<GifByteType*>(f.idx.data()) + size_t{y} * f.W, static_cast<int>(f.W)),
            gif);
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
  std::vector<GifImage> frames;
  for (int64_t i : indices) {
    const Bytes b = payload(ix, pick(ix, i));
    const Frame fr = png_decode(b);
    if (fr.W == 0 || fr.H == 0) throw ValueError("cannot write an empty frame to a GIF");
    frames.push_back(to_gif_image(fr));
  }
  ix.f.close();
  if (frames.empty()) return out_gif;
  const auto ms = static_cast<int64_t>(1000.0 / fps);  // truncated toward zero
  if (ms / 10 > 65535) throw ValueError("frame duration too long for a GIF (fps too small)");
  atomic_write(out_gif, encode_gif(frames, static_cast<int>(ms / 10)));
  return out_gif;
}

}  // namespace qv5::media
