// Frames as images: PNG payloads (libpng), the perceptual feature, and the
// operations that encode or decode frames (build, get, redact).
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include "core/confined.hpp"
#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/half.hpp"
#include "media/internal.hpp"

namespace qv5::media {

Frame Frame::grey(uint32_t h, uint32_t w, std::vector<uint8_t> px) {
  Frame f;
  f.H = h;
  f.W = w;
  f.px = px.empty() ? std::vector<uint8_t>(size_t{h} * w) : std::move(px);
  if (f.px.size() != f.size()) throw ValueError("frame data does not match its shape");
  return f;
}

Frame Frame::colour(uint32_t h, uint32_t w, uint32_t c, std::vector<uint8_t> px) {
  Frame f;
  f.H = h;
  f.W = w;
  f.C = c;
  f.ndim = 3;
  f.px = px.empty() ? std::vector<uint8_t>(size_t{h} * w * c) : std::move(px);
  if (f.px.size() != f.size()) throw ValueError("frame data does not match its shape");
  return f;
}

namespace detail {

namespace {

// libpng reports errors by longjmp: the message is kept here and thrown as a
// C++ error once control is back in our own frame.
struct PngIo {
  BytesView in;
  size_t pos = 0;
  Bytes* out = nullptr;
  char message[200] = "";
};

void on_png_error(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::snprintf(io->message, sizeof io->message, "%s", msg);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_read(png_structp png, png_bytep data, png_size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (io->in.size() - io->pos < n) png_error(png, "PNG data cut short");
  std::memcpy(data, io->in.data() + io->pos, n);
  io->pos += n;
}

void on_png_write(png_structp png, png_bytep data, png_size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  try {
    io->out->append(reinterpret_cast<const char*>(data), n);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory");
  }
}

void on_png_flush(png_structp) {}

int colour_type(uint32_t c) {
  switch (c) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    case 4: return PNG_COLOR_TYPE_RGB_ALPHA;
    default: throw TypeError("Cannot handle this data type: (1, 1, " + std::to_string(c) + "), |u1");
  }
}

// Decoded images larger than this are refused before their pixels are
// allocated: a few hundred bytes of PNG can claim gigabytes.
constexpr uint64_t MAX_DECODED_BYTES = uint64_t{1} << 30;

// Writes a PNG of H rows of W x C 8-bit samples, asking `row` for each row
// in turn: a frame is never needed whole.
Bytes png_encode_rows(uint32_t H, uint32_t W, uint32_t C, const std::function<const uint8_t*(uint32_t)>& row) {
  const int type = colour_type(C);
  if (H == 0 || W == 0) throw ValueError("cannot store an empty frame as PNG");
  Bytes out;
  PngIo io;
  io.out = &out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, on_png_error, on_png_warning);
  if (!png) throw std::bad_alloc();
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw ValueError(std::string("PNG encoding failed: ") + io.message);
  }
  png_set_write_fn(png, &io, on_png_write, on_png_flush);
  png_set_IHDR(png, info, W, H, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < H; ++y) png_write_row(png, const_cast<uint8_t*>(row(y)));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

Bytes png_encode(const Frame& fr) {
  colour_type(fr.C);
  if (fr.H == 0 || fr.W == 0) throw ValueError("cannot store an empty frame as PNG");
  if (fr.px.size() != fr.size()) throw ValueError("frame data does not match its shape");
  const size_t stride = size_t{fr.W} * fr.C;
  return png_encode_rows(fr.H, fr.W, fr.C, [&](uint32_t y) { return fr.px.data() + y * stride; });
}

Bytes png_encode_blank(uint32_t H, uint32_t W, uint32_t C) {
  colour_type(C);
  const std::vector<uint8_t> zeros(size_t{W} * C);
  return png_encode_rows(H, W, C, [&](uint32_t) { return zeros.data(); });
}

PngShape png_shape(BytesView b) {
  // The signature, then IHDR: length 13, type, width, height, depth, colour
  // type, compression, filter, interlace. libpng would refuse anything else
  // as the first chunk, so nothing is lost by reading it here.
  static constexpr char SIG[] = "\x89PNG\r\n\x1a\n";
  const auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<uint8_t>(b[at + k]);
    return v;
  };
  if (b.size() < 33 || b.substr(0, 8) != BytesView(SIG, 8) || be32(8) != 13 || b.substr(12, 4) != "IHDR")
    throw ValueError("cannot identify image file: not a PNG image");
  PngShape s;
  s.W = be32(16);
  s.H = be32(20);
  const int depth = static_cast<uint8_t>(b[24]), type = static_cast<uint8_t>(b[25]);
  s.interlaced = b[28] != 0;
  bool ok = depth == 8 || depth == 16;
  switch (type) {
    case PNG_COLOR_TYPE_GRAY: s.C = 1, ok = ok || depth == 1 || depth == 2 || depth == 4; break;
    case PNG_COLOR_TYPE_PALETTE: s.C = 1, ok = depth != 16 && (ok || depth == 1 || depth == 2 || depth == 4); break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: s.C = 2; break;
    case PNG_COLOR_TYPE_RGB: s.C = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: s.C = 4; break;
    default: ok = false;
  }
  if (!ok || s.W == 0 || s.H == 0) throw ValueError("cannot identify image file: invalid PNG header");
  if (s.W > PNG_MAX_SIDE || s.H > PNG_MAX_SIDE) throw ValueError("cannot identify image file: image too large");
  s.bits = depth == 16 ? 16 : 8;
  s.depth = depth;
  return s;
}

namespace {

// One row of 1-, 2- or 4-bit samples widened to a byte each, as libpng's
// own transforms widen a plain image's: grey scaled to the full 8-bit range
// (a 2-bit 3 is 255), palette indices kept as they are.
void widen_row(const uint8_t* packed, int depth, bool grey, uint8_t* out, uint32_t W) {
  const int per_byte = 8 / depth;
  const unsigned mask = (1u << depth) - 1;
  const unsigned scale = grey ? 255 / mask : 1;
  for (uint32_t x = 0; x < W; ++x) {
    const int shift = 8 - depth * (1 + static_cast<int>(x % per_byte));
    out[x] = static_cast<uint8_t>(((packed[x / per_byte] >> shift) & mask) * scale);
  }
}

// The decode proper, in the confined child: rows go to `out` as they are
// read, so a plain image needs one row of memory. An interlaced one is
// whole only after its last pass: it is held as the PNG packs it (1-bit
// samples eight to a byte) and widened a row at a time as it is sent.
void png_decode_child(BytesView b, const PngShape& want, ConfinedOutput& out) {
  PngIo io;
  io.in = b;
  std::vector<uint8_t> image;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, on_png_error, on_png_warning);
  if (!png) out.out_of_allowance();
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw ValueError(std::string("cannot identify image file: ") + io.message);
  }
  png_set_user_limits(png, PNG_MAX_SIDE, PNG_MAX_SIDE);
  png_set_chunk_malloc_max(png, PNG_MAX_CHUNK);
  png_set_read_fn(png, &io, on_png_read);
  png_read_info(png, info);
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  // Pixels keep the image's own colour type: a palette image gives its
  // indices, low-depth grey is widened to 8 bits (here by libpng for a
  // plain image, by widen_row for an interlaced one).
  if (depth < 8 && !interlaced) {
    if (type == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
    else png_set_packing(png);
  }
  if (depth == 16) png_set_swap(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t rowbytes = png_get_rowbytes(png, info);
  const size_t wide = size_t{want.W} * want.C * (want.bits / 8);
  const size_t held = interlaced ? static_cast<size_t>(want.packed_bytes() / want.H) : wide;
  if (png_get_image_height(png, info) != want.H || png_get_image_width(png, info) != want.W ||
      png_get_channels(png, info) != want.C || depth != want.depth || (passes > 1) != interlaced ||
      rowbytes != held) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw ValueError("cannot identify image file: its pixels are not the shape its header gives");
  }
  if (interlaced) {
    image.resize(rowbytes * want.H);
    std::vector<png_bytep> rows(want.H);
    for (uint32_t y = 0; y < want.H; ++y) rows[y] = image.data() + y * rowbytes;
    png_read_image(png, rows.data());
    std::vector<uint8_t> row(depth < 8 ? wide : 0);
    for (uint32_t y = 0; y < want.H; ++y) {
      const uint8_t* packed = rows[y];
      if (depth < 8) widen_row(packed, depth, type == PNG_COLOR_TYPE_GRAY, row.data(), want.W);
      out.send(BytesView(reinterpret_cast<const char*>(depth < 8 ? row.data() : packed), wide));
    }
  } else {
    image.resize(rowbytes);
    for (uint32_t y = 0; y < want.H; ++y) {
      png_read_row(png, image.data(), nullptr);
      out.send(BytesView(reinterpret_cast<const char*>(image.data()), image.size()));
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
}

}  // namespace

PngShape png_plan(BytesView b, const std::optional<PngShape>& declared, const std::string& what) {
  PngShape has = png_shape(b);
  if (declared && (has.W != declared->W || has.H != declared->H || has.C != declared->C))
    throw ValueError(what + " is a PNG of " + std::to_string(has.W) + "x" + std::to_string(has.H) + "x" +
                     std::to_string(has.C) + " but is recorded as " + std::to_string(declared->W) + "x" +
                     std::to_string(declared->H) + "x" + std::to_string(declared->C));
  // The output is checked against the decode limit before anything runs.
  DecodeBudget(requested_decode_limit()).require(has.bytes());
  if (has.bytes() > MAX_DECODED_BYTES) throw ValueError("cannot identify image file: image too large");
  return has;
}

void png_decode_confined(BytesView b, const PngShape& plan, const std::string& what,
                         const std::function<void(BytesView)>& receive) {
  // The decoder's memory follows from the output the container declares
  // (which png_plan held to the recorded shape and the limit), never from
  // what the PNG's own streams might inflate to. It holds at most the image
  // packed at its own depth (an interlaced one; a plain one holds a row),
  // which for 1-, 2- and 4-bit samples is a fraction of the output.
  const uint64_t output = plan.bytes();
  const uint64_t limit = requested_decode_limit();
  ConfinedAllowance allowance = ConfinedAllowance::for_decode(b.size(), output);
  allowance.memory =
      std::min(allowance.memory, std::min<uint64_t>(limit, 2 * plan.packed_bytes()) + (uint64_t(64) << 20));
  uint64_t got = 0;
  run_confined(what, allowance, [&](ConfinedOutput& out) { png_decode_child(b, plan, out); },
               [&](BytesView piece) {
                 got += piece.size();
                 if (got > output) throw ValueError("cannot identify image file: more pixels than its header gives");
                 receive(piece);
               });
  if (got != output) throw ValueError("cannot identify image file: fewer pixels than its header gives");
}

Frame png_decode(BytesView b, const std::optional<PngShape>& declared, const std::string& what) {
  const PngShape shape = png_plan(b, declared, what);
  Frame fr;
  fr.H = shape.H;
  fr.W = shape.W;
  fr.C = shape.C;
  fr.ndim = fr.C == 1 ? 2 : 3;
  fr.bits = shape.bits;
  uint8_t* base;
  if (fr.bits == 16) {
    fr.px16.resize(fr.size());
    base = reinterpret_cast<uint8_t*>(fr.px16.data());
  } else {
    fr.px.resize(fr.size());
    base = fr.px.data();
  }
  size_t at = 0;
  png_decode_confined(b, shape, what, [&](BytesView piece) {
    std::memcpy(base + at, piece.data(), piece.size());
    at += piece.size();
  });
  return fr;
}

namespace {

// Area-average weights of one axis reduced from n to 8: output o covers
// [o*n/8, (o+1)*n/8) of the input, each input pixel weighing the share of
// it that lies inside, relative to the area's width. An input pixel touches
// at most two outputs when n >= 8 and one output area spans parts of at
// most two inputs when n < 8; the loops below handle both.
struct Tap {
  uint32_t in;
  int out;
  double w;
};

std::vector<Tap> taps(uint32_t n) {
  std::vector<Tap> t;
  const double scale = static_cast<double>(n) / 8.0;
  for (int o = 0; o < 8; ++o) {
    const double lo = o * scale, hi = (o + 1) * scale;
    for (uint32_t x = static_cast<uint32_t>(lo); x < n && x < hi; ++x) {
      const double cover = std::min<double>(x + 1, hi) - std::max<double>(x, lo);
      if (cover > 0) t.push_back({x, o, cover / scale});
    }
  }
  return t;
}

}  // namespace

std::array<uint16_t, FDIM> feat(const Frame& fr) {
  if (fr.H == 0 || fr.W == 0) throw ValueError("cannot compute the feature of an empty frame");
  if (fr.C == 0) throw ValueError("cannot compute the feature of a frame without channels");
  if ((fr.bits == 16 ? fr.px16.size() : fr.px.size()) != fr.size())
    throw ValueError("frame data does not match its shape");
  const size_t plane = size_t{fr.H} * fr.W;
  auto sample = [&](size_t k) -> double {
    return fr.bits == 16 ? static_cast<uint8_t>(fr.px16[k]) : fr.px[k];
  };
  // Grey plane: the channels' mean in double, truncated to 8 bits.
  std::vector<uint8_t> grey(plane);
  for (size_t p = 0; p < plane; ++p) {
    double s = 0;
    for (uint32_t c = 0; c < fr.C; ++c) s += sample(p * fr.C + c);
    grey[p] = static_cast<uint8_t>(s / fr.C);
  }
  const auto tx = taps(fr.W), ty = taps(fr.H);
  std::vector<double> rows(size_t{fr.H} * 8, 0.0);  // H x 8 after the horizontal pass
  for (uint32_t y = 0; y < fr.H; ++y)
    for (const Tap& t : tx) rows[y * 8 + t.out] += t.w * grey[size_t{y} * fr.W + t.in];
  double thumb[64] = {};
  for (const Tap& t : ty)
    for (int x = 0; x < 8; ++x) thumb[t.out * 8 + x] += t.w * rows[t.in * 8 + x];
  float v[64];
  float sum = 0;
  for (int j = 0; j < 64; ++j) {
    v[j] = static_cast<float>(std::clamp(std::floor(thumb[j] + 0.5), 0.0, 255.0));
    sum += v[j];
  }
  const float mean = sum / 64.0f;  // exact: integers below 2^24, a power-of-two divisor
  std::array<uint16_t, FDIM> out{};
  for (int j = 0; j < 64; ++j) out[j] = float_to_half(v[j] - mean);
  return out;
}

}  // namespace detail

using namespace detail;

BuildResult build(const std::function<std::optional<Frame>()>& next, const std::string& out_path, double fps) {
  Writer w;
  while (std::optional<Frame> fr = next()) {
    check_fps(fps);
    if (fr->ndim < 2) throw ValueError("not enough values to unpack (expected 2, got 1)");
    const double t = frame_time(w.frames(), fps);
    w.add(png_encode(*fr), t, fr->H, fr->W, fr->C, feat(*fr));
  }
  const uint64_t bytes = w.write(out_path, fps);
  return {out_path, w.frames(), bytes, w.payload_start()};
}

BuildResult build(const std::vector<Frame>& frames, const std::string& out_path, double fps) {
  size_t i = 0;
  return build([&]() -> std::optional<Frame> {
    if (i == frames.size()) return std::nullopt;
    return frames[i++];
  }, out_path, fps);
}

std::string get_stored(const std::string& path, int64_t i, const std::string& out_file) {
  MediaIndex ix = index(path);
  const Bytes b = checked_payload(ix, i);
  const std::string sha = hex_encode(pick(ix, i).sha);
  ix.f.close();
  if (!out_file.empty()) atomic_write(out_file, b);
  return sha;
}

std::pair<Frame, std::string> get(const std::string& path, int64_t i, const std::string& out_file) {
  MediaIndex ix = index(path);
  const Bytes b = checked_payload(ix, i);
  const FrameRecord& r = pick(ix, i);
  const std::string sha = hex_encode(r.sha);
  const PngShape declared{r.H, r.W, r.C};
  ix.f.close();
  if (!out_file.empty()) atomic_write(out_file, b);
  return {png_decode(b, declared, "frame " + std::to_string(i)), sha};
}

RedactResult redact(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path) {
  MediaIndex ix = index(path);
  Writer w(ix, path);
  // Frames are named as clip names them; one the file does not hold is
  // refused, not skipped, so a redaction never leaves a frame in the clear
  // that the caller meant to blank.
  std::vector<bool> blank(ix.records.size(), false);
  for (int64_t i : indices) blank[static_cast<size_t>(&pick(ix, i) - ix.records.data())] = true;
  uint64_t redacted = 0;
  for (size_t i = 0; i < ix.records.size(); ++i) {
    const FrameRecord& r = ix.records[i];
    Bytes b;
    if (blank[i]) {
      b = png_encode_blank(r.H, r.W, r.C);
      ++redacted;
    } else {
      // A kept frame must still match its hash: re-stamping it would make a
      // tampered frame verify.
      b = checked_payload(ix, static_cast<int64_t>(i));
    }
    w.add(b, r.t, r.H, r.W, r.C, fit_feature(r.feat));
  }
  ix.f.close();
  w.write(out_path, ix.fps);
  return {out_path, ix.records.size(), redacted, w.header_covered()};
}

}  // namespace qv5::media
