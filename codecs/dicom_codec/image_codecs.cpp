// Lossless image coding of a native pixel region: reversible JPEG 2000 (a
// bare codestream from OpenJPEG) and JPEG-LS (CharLS, NEAR 0, pixel
// interleaved colour). A coding counts only when it decodes back to the exact
// region; the decoder reads the image header and checks the size it declares
// before anything is decoded. Both libraries read untrusted bytes on the way
// back, so they decode in a confined child (core/confined.hpp) whose
// memory and CPU time the kernel bounds, whatever the bytes make them do.
#include <charls/charls.h>
#include <openjpeg.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/dicom_codec/dicom_codec.hpp"
#include "core/confined.hpp"
#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/sha256.hpp"

namespace qv5 {

static_assert(std::endian::native == std::endian::little,
              "16-bit samples are handed to the image coders in host order");

namespace {

// No single decoded image may be larger than this; the encoder offers no
// image coding of a larger region, so the two sides agree.
constexpr u128 MAX_IMAGE_BYTES = u128(1) << 31;

// The shape in which the coders see a region: `lines` of `width` pixels of
// `comps` components, each sample one byte or (wide) two.
struct Shape {
  uint32_t width, lines, comps;
  bool wide;
};

// bits 16 means 16-bit samples, anything else single bytes. Several samples
// per pixel give rows x cols x samples; one sample gives as many lines of
// cols samples as the region fills.
std::optional<Shape> shape_of(size_t len, const DicomGeometry& g) {
  const bool wide = g.bits == 16;
  if (wide && len % 2 != 0) return std::nullopt;
  const u128 n = wide ? len / 2 : len;
  if (g.cols == 0 || n == 0 || g.cols > UINT32_MAX) return std::nullopt;
  Shape s{static_cast<uint32_t>(g.cols), 0, 1, wide};
  if (g.samples > 1) {
    if (g.rows > UINT32_MAX || g.samples > 255 || g.rows * g.cols * g.samples != n)
      return std::nullopt;
    s.lines = static_cast<uint32_t>(g.rows);
    s.comps = static_cast<uint32_t>(g.samples);
  } else {
    if (n % g.cols != 0 || n / g.cols > UINT32_MAX) return std::nullopt;
    s.lines = static_cast<uint32_t>(n / g.cols);
  }
  return s;
}

// The exact size of the decoded image that a geometry declares, or nothing
// when it is out of range.
std::optional<u128> declared_size(const DicomGeometry& g) {
  u128 bw = g.bits / 8;
  if (bw == 0) bw = 1;
  u128 p = g.rows;
  for (u128 f : {g.cols, g.samples, bw}) {
    if (__builtin_mul_overflow(p, f, &p)) return std::nullopt;
  }
  if (p == 0 || p > MAX_IMAGE_BYTES) return std::nullopt;
  return p;
}

[[noreturn]] void size_mismatch() {
  throw ValueError("dicom: image size does not match the pixel geometry");
}

// ---------------------------------------------------------------- JPEG 2000

void quiet(const char*, void*) {}

// Set when the library reports an allocation it could not make: in a
// confined child, the end of its allowance rather than a damaged payload.
bool j2k_out_of_memory = false;

void note_error(const char* msg, void*) {
  if (msg && (std::strstr(msg, "memory") || std::strstr(msg, "allocate"))) j2k_out_of_memory = true;
}

struct Memory {
  Bytes* out = nullptr;  // writing
  BytesView in;          // reading
  size_t pos = 0;
};

OPJ_SIZE_T mem_read(void* buf, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<Memory*>(user);
  if (m->pos >= m->in.size()) return static_cast<OPJ_SIZE_T>(-1);
  const size_t k = std::min<size_t>(n, m->in.size() - m->pos);
  std::memcpy(buf, m->in.data() + m->pos, k);
  m->pos += k;
  return k;
}

OPJ_SIZE_T mem_write(void* buf, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<Memory*>(user);
  if (m->out->size() < m->pos + n) m->out->resize(m->pos + n);
  std::memcpy(m->out->data() + m->pos, buf, n);
  m->pos += n;
  return n;
}

size_t mem_limit(const Memory* m) { return m->out ? SIZE_MAX / 2 : m->in.size(); }

OPJ_OFF_T mem_skip(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<Memory*>(user);
  if (n < 0) {
    const size_t back = std::min<size_t>(static_cast<size_t>(-n), m->pos);
    m->pos -= back;
    return -static_cast<OPJ_OFF_T>(back);
  }
  const size_t fwd = std::min<size_t>(static_cast<size_t>(n), mem_limit(m) - m->pos);
  m->pos += fwd;
  if (m->out && m->out->size() < m->pos) m->out->resize(m->pos);
  return static_cast<OPJ_OFF_T>(fwd);
}

OPJ_BOOL mem_seek(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<Memory*>(user);
  if (n < 0 || static_cast<uint64_t>(n) > mem_limit(m)) return OPJ_FALSE;
  m->pos = static_cast<size_t>(n);
  if (m->out && m->out->size() < m->pos) m->out->resize(m->pos);
  return OPJ_TRUE;
}

// opj_codec_t and opj_stream_t are both void, so each gets its own deleter.
struct CodecFree {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamFree {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageFree {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using OpjCodec = std::unique_ptr<opj_codec_t, CodecFree>;
using OpjStream = std::unique_ptr<opj_stream_t, StreamFree>;
using OpjImage = std::unique_ptr<opj_image_t, ImageFree>;

OpjStream memory_stream(Memory& m, bool input) {
  OpjStream s(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, input ? OPJ_TRUE : OPJ_FALSE));
  if (!s) throw std::bad_alloc();
  opj_stream_set_user_data(s.get(), &m, nullptr);
  if (input) {
    opj_stream_set_user_data_length(s.get(), m.in.size());
    opj_stream_set_read_function(s.get(), mem_read);
  } else {
    opj_stream_set_write_function(s.get(), mem_write);
  }
  opj_stream_set_skip_function(s.get(), mem_skip);
  opj_stream_set_seek_function(s.get(), mem_seek);
  return s;
}

void silence(opj_codec_t* c) {
  opj_set_info_handler(c, quiet, nullptr);
  opj_set_warning_handler(c, quiet, nullptr);
  opj_set_error_handler(c, note_error, nullptr);
}

std::optional<Bytes> j2k_encode(BytesView region, const Shape& s) {
  std::vector<opj_image_cmptparm_t> parms(s.comps);
  for (auto& p : parms) {
    std::memset(&p, 0, sizeof p);
    p.dx = p.dy = 1;
    p.w = s.width;
    p.h = s.lines;
    p.prec = s.wide ? 16 : 8;
    p.sgnd = 0;
  }
  OpjImage img(
      opj_image_create(s.comps, parms.data(), s.comps == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY));
  if (!img) return std::nullopt;
  img->x0 = img->y0 = 0;
  img->x1 = s.width;
  img->y1 = s.lines;
  const size_t pixels = size_t(s.width) * s.lines;
  for (size_t i = 0; i < pixels; ++i)
    for (uint32_t c = 0; c < s.comps; ++c) {
      const size_t k = i * s.comps + c;
      img->comps[c].data[i] = s.wide ? (byte_at(region, 2 * k) | (byte_at(region, 2 * k + 1) << 8))
                                     : byte_at(region, k);
    }

  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  p.tcp_numlayers = 1;
  p.tcp_rates[0] = 0;  // no rate target: every bit plane, lossless with the 5/3 wavelet
  p.cp_disto_alloc = 1;
  p.irreversible = 0;
  p.tcp_mct = s.comps == 3 ? 1 : 0;
  // Too many resolution levels for a small image make the encoder fail.
  const uint32_t small = std::min(s.width, s.lines);
  p.numresolution = std::min(p.numresolution, static_cast<int>(std::bit_width(small)));

  OpjCodec codec(opj_create_compress(OPJ_CODEC_J2K));
  if (!codec) return std::nullopt;
  silence(codec.get());
  if (!opj_setup_encoder(codec.get(), &p, img.get())) return std::nullopt;
  Bytes out;
  Memory m;
  m.out = &out;
  OpjStream stream = memory_stream(m, false);
  if (!opj_start_compress(codec.get(), img.get(), stream.get()) ||
      !opj_encode(codec.get(), stream.get()) || !opj_end_compress(codec.get(), stream.get()))
    return std::nullopt;
  return out;
}

// How many samples one decode window holds. The decoder keeps every sample
// of what it decodes as a 32-bit integer (and, for a window inside a tile,
// the code-blocks it touches), so a window of 4 Mi samples keeps its working
// set to a few dozen MiB whatever the image's size or bit depth.
constexpr uint64_t kWindowSamples = uint64_t(1) << 22;

// A rectangle of the image in its own coordinates (from its top left).
struct Window {
  uint32_t x0, y0, x1, y1;
};

// The windows an image of `w` x `h` pixels of `comps` samples is decoded
// in, in the order their bytes come in the output: strips of whole rows;
// when one row alone holds more than a window, single rows cut into runs of
// columns.
std::vector<Window> windows_of(uint32_t w, uint32_t h, uint32_t comps, uint64_t samples) {
  std::vector<Window> out;
  const uint64_t row = uint64_t(w) * comps;
  if (row <= samples) {
    const auto strip = static_cast<uint32_t>(std::min<uint64_t>(h, samples / row));
    for (uint32_t y = 0; y < h; y += std::min(strip, h - y)) out.push_back({0, y, w, y + std::min(strip, h - y)});
    return out;
  }
  const auto run = static_cast<uint32_t>(std::max<uint64_t>(1, samples / comps));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; x += std::min(run, w - x)) out.push_back({x, y, x + std::min(run, w - x), y + 1});
  return out;
}

// One reading of a codestream: a decoder, its stream and the image header.
struct J2kReader {
  Memory memory;
  OpjCodec codec;
  OpjStream stream;
  OpjImage image;
  // The image's top left on the reference grid; a decode moves the image's
  // own corner to its window's.
  uint32_t origin_x = 0, origin_y = 0;

  explicit J2kReader(BytesView blob) {
    codec.reset(opj_create_decompress(OPJ_CODEC_J2K));
    if (!codec) throw std::bad_alloc();
    silence(codec.get());
    opj_dparameters_t dp;
    opj_set_default_decoder_parameters(&dp);
    if (!opj_setup_decoder(codec.get(), &dp)) throw ValueError("dicom: JPEG 2000 decoder setup failed");
    memory.in = blob;
    stream = memory_stream(memory, true);
    opj_image_t* raw_img = nullptr;
    const bool header = opj_read_header(stream.get(), codec.get(), &raw_img);
    image.reset(raw_img);
    if (!header || !image) throw ValueError("dicom: unreadable JPEG 2000 header");
    origin_x = image->x0;
    origin_y = image->y0;
  }

  // Whether the codestream is one tile, the case in which one decoder may
  // decode window after window (and keeps what two windows share).
  bool one_tile() const {
    opj_codestream_info_v2_t* info = opj_get_cstr_info(codec.get());
    if (!info) throw std::bad_alloc();
    const bool one = info->tw == 1 && info->th == 1;
    opj_destroy_cstr_info(&info);
    return one;
  }

  // Decodes `win` into the image's planes, which then hold its samples only.
  void decode(const Window& win) {
    opj_image_t* img = image.get();
    if (!opj_set_decode_area(codec.get(), img, static_cast<OPJ_INT32>(origin_x + win.x0),
                             static_cast<OPJ_INT32>(origin_y + win.y0), static_cast<OPJ_INT32>(origin_x + win.x1),
                             static_cast<OPJ_INT32>(origin_y + win.y1)) ||
        !opj_decode(codec.get(), stream.get(), img))
      throw ValueError("dicom: corrupt JPEG 2000 payload");
    const u128 pixels = u128(win.x1 - win.x0) * (win.y1 - win.y0);
    for (uint32_t c = 0; c < img->numcomps; ++c)
      if (!img->comps[c].data || u128(img->comps[c].w) * img->comps[c].h != pixels ||
          img->comps[c].w != win.x1 - win.x0)
        throw ValueError("dicom: corrupt JPEG 2000 payload");
  }
};

// The tiles a codestream's SIZ segment declares, or nothing when the
// codestream does not start with one that can be read. Every tile has at
// least one tile-part, a SOT segment and a SOD marker (14 bytes).
std::optional<u128> declared_tiles(BytesView blob) {
  auto u16 = [&](size_t at) { return uint32_t(byte_at(blob, at)) << 8 | byte_at(blob, at + 1); };
  auto u32 = [&](size_t at) { return u16(at) << 16 | u16(at + 2); };
  if (blob.size() < 42 || u16(0) != 0xFF4F || u16(2) != 0xFF51) return std::nullopt;
  const u128 xsiz = u32(8), ysiz = u32(12), xt = u32(24), yt = u32(28), xto = u32(32), yto = u32(36);
  if (xt == 0 || yt == 0 || xto >= xsiz || yto >= ysiz) return std::nullopt;
  return ((xsiz - xto + xt - 1) / xt) * ((ysiz - yto + yt - 1) / yt);
}
constexpr u128 kTilePartBytes = 14;

// What an image payload's own header declares: the size the decoder will
// set itself up for, read here before any library sees the bytes.
struct StreamShape {
  uint64_t width = 0, lines = 0, comps = 0, prec = 0;
  bool operator==(const StreamShape&) const = default;
};

// From the SIZ segment that follows the codestream's SOC marker: the image
// area, the components, and their one precision (every component unsigned,
// not subsampled). Nothing when there is no such segment or its components
// differ.
std::optional<StreamShape> j2k_stream_shape(BytesView blob) {
  auto u16 = [&](size_t at) { return uint32_t(byte_at(blob, at)) << 8 | byte_at(blob, at + 1); };
  auto u32 = [&](size_t at) { return u16(at) << 16 | u16(at + 2); };
  if (blob.size() < 41 || u16(0) != 0xFF4F || u16(2) != 0xFF51) return std::nullopt;
  const uint32_t length = u16(4), xsiz = u32(8), ysiz = u32(12), xo = u32(16), yo = u32(20), comps = u16(40);
  if (comps == 0 || length != 38 + 3 * comps || blob.size() < 4 + size_t(length) || xo >= xsiz || yo >= ysiz)
    return std::nullopt;
  const uint32_t ssiz = byte_at(blob, 42);
  for (uint32_t c = 0; c < comps; ++c) {
    const size_t at = 42 + 3 * size_t(c);
    if (byte_at(blob, at) != ssiz || byte_at(blob, at + 1) != 1 || byte_at(blob, at + 2) != 1) return std::nullopt;
  }
  if (ssiz & 0x80) return std::nullopt;  // signed samples
  return StreamShape{xsiz - xo, ysiz - yo, comps, ssiz + 1};
}

// From the frame header (SOF55) of a JPEG-LS stream, found among the
// segments after SOI. A stream whose size comes from elsewhere (a height
// of 0 left to a later marker, or the parameters segment that gives sizes
// past 16 bits) is not one this codec writes: nothing.
std::optional<StreamShape> jls_stream_shape(BytesView blob) {
  auto u16 = [&](size_t at) { return uint32_t(byte_at(blob, at)) << 8 | byte_at(blob, at + 1); };
  if (blob.size() < 4 || u16(0) != 0xFFD8) return std::nullopt;
  std::optional<StreamShape> frame;
  for (size_t at = 2; at + 4 <= blob.size();) {
    const uint32_t marker = u16(at), length = u16(at + 2);
    if ((marker & 0xFF00) != 0xFF00 || length < 2 || blob.size() - at - 2 < length) return std::nullopt;
    if (marker == 0xFFDA) return frame;  // start of scan: the header is over
    if (marker == 0xFFF7) {
      if (frame || length < 6) return std::nullopt;
      const uint32_t comps = byte_at(blob, at + 9);
      if (length != 8 + 3 * comps) return std::nullopt;
      frame = StreamShape{u16(at + 7), u16(at + 5), comps, byte_at(blob, at + 4)};
      if (frame->width == 0 || frame->lines == 0 || comps == 0) return std::nullopt;
    } else if ((marker >= 0xFFC0 && marker <= 0xFFCF && marker != 0xFFC4 && marker != 0xFFC8 && marker != 0xFFCC) ||
               (marker == 0xFFF8 && (length < 3 || byte_at(blob, at + 4) != 1))) {
      // Another kind of frame, or a parameters segment other than the
      // coding thresholds: one that resizes the image or maps its samples
      // through a table.
      return std::nullopt;
    }
    at += 2 + size_t(length);
  }
  return std::nullopt;
}

// The size of the image `g` describes, checked against `limit`, once the
// payload's own header is found to declare that very image in the form the
// encoder writes it (shape_of): the same width, lines and components, at 8
// bits for single-byte samples and 16 for two-byte ones. A payload that
// claims anything else is refused here, in this process, before a decoder
// is set up for what it claims.
u128 checked_image_size(int tid, BytesView blob, const DicomGeometry& g, uint64_t limit) {
  const auto want = declared_size(g);
  if (!want) size_mismatch();
  DecodeBudget(limit).check_total(*want);
  const auto shape = shape_of(static_cast<size_t>(*want), g);
  if (!shape) size_mismatch();
  const StreamShape expected{shape->width, shape->lines, shape->comps, shape->wide ? 16u : 8u};
  const auto got = tid == T_IMG_J2K ? j2k_stream_shape(blob) : jls_stream_shape(blob);
  if (!got)
    throw ValueError(std::string("dicom: corrupt ") + (tid == T_IMG_J2K ? "JPEG 2000" : "JPEG-LS") +
                     " payload: no image header the decoder can check");
  if (*got != expected) size_mismatch();
  return *want;
}

// The decode proper, in this process: the image handed to `sink` in pieces
// of about a MiB, decoded a window at a time (windows_of), so the decoder's
// 32-bit planes never hold more than one window: the output of a payload
// of a few hundred bytes may be gigabytes, and memory stays at the output's
// pieces plus a constant.
void j2k_decode_here(BytesView blob, u128 want, const DecodeSink& sink, uint64_t window_samples) {
  auto reader = std::make_unique<J2kReader>(blob);
  const opj_image_t* head = reader->image.get();

  // Every component must be a full-size unsigned plane of one precision.
  const uint32_t comps = head->numcomps;
  if (comps == 0 || head->x1 <= head->x0 || head->y1 <= head->y0) size_mismatch();
  const u128 w = head->x1 - head->x0, h = head->y1 - head->y0;
  const uint32_t prec = head->comps[0].prec;
  for (uint32_t c = 0; c < comps; ++c) {
    const auto& cp = head->comps[c];
    if (cp.dx != 1 || cp.dy != 1 || cp.prec != prec || cp.sgnd != 0) size_mismatch();
  }
  if (prec == 0 || prec > 16) size_mismatch();
  const size_t bw = prec > 8 ? 2 : 1;
  if (w * h * comps * bw != want) size_mismatch();

  // A codestream of several tiles is read afresh for every window: the
  // decoder may reuse itself only over one tile. The reader before goes
  // first, so that two are never held at once.
  const bool reuse = reader->one_tile();
  constexpr size_t kPiece = size_t(1) << 20;
  Bytes out;
  out.reserve(kPiece + 2 * comps);
  const auto windows = windows_of(static_cast<uint32_t>(w), static_cast<uint32_t>(h), comps, window_samples);
  for (size_t k = 0; k < windows.size(); ++k) {
    if (k > 0 && !reuse) {
      reader.reset();
      reader = std::make_unique<J2kReader>(blob);
    }
    reader->decode(windows[k]);
    const opj_image_t* img = reader->image.get();
    const size_t pixels = size_t(windows[k].x1 - windows[k].x0) * (windows[k].y1 - windows[k].y0);
    for (size_t i = 0; i < pixels; ++i) {
      for (uint32_t c = 0; c < comps; ++c) {
        const auto v = static_cast<uint32_t>(img->comps[c].data[i]);
        out.push_back(static_cast<char>(v & 0xFF));
        if (bw == 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
      }
      if (out.size() >= kPiece) {
        sink(out);
        out.clear();
      }
    }
  }
  if (!opj_end_decompress(reader->codec.get(), reader->stream.get()))
    throw ValueError("dicom: corrupt JPEG 2000 payload");
  if (!out.empty()) sink(out);
}

}  // namespace

namespace detail {

// The sizes are checked here; the library reads the payload in a confined
// child, within twice the image's size plus 64 MiB of memory, never past
// `limit`, and 30 CPU-seconds (plus one per MiB of payload). `settled_key`
// lets a second decode of what once passed run with room to spare
// (ConfinedAllowance).
void j2k_decode_to(BytesView blob, const DicomGeometry& g, uint64_t limit, const DecodeSink& sink,
                   uint64_t window_samples) {
  const u128 want = checked_image_size(T_IMG_J2K, blob, g, limit);
  if (const auto tiles = declared_tiles(blob); tiles && *tiles * kTilePartBytes > blob.size())
    throw ValueError("dicom: corrupt JPEG 2000 payload: it declares more tiles than its " +
                     std::to_string(blob.size()) + " bytes can hold");
  ConfinedAllowance allowance = ConfinedAllowance::for_decode(blob.size(), static_cast<uint64_t>(want));
  allowance.settled_key = sha256_digest(blob) + "j2k";
  allowance.most = limit;
  run_confined(
      "dicom: the JPEG 2000 payload", allowance,
      [&](ConfinedOutput& out) {
        try {
          j2k_decode_here(blob, want, [&](BytesView piece) { out.send(piece); }, window_samples);
        } catch (const ValueError&) {
          if (j2k_out_of_memory) out.out_of_allowance();
          throw;
        }
      },
      sink);
}

}  // namespace detail

namespace {

// ---------------------------------------------------------------- JPEG-LS

std::optional<Bytes> jls_encode(BytesView region, const Shape& s) {
  charls::jpegls_encoder enc;
  enc.frame_info({s.width, s.lines, s.wide ? 16 : 8, static_cast<int32_t>(s.comps)});
  enc.near_lossless(0);
  if (s.comps > 1) enc.interleave_mode(charls::interleave_mode::sample);
  Bytes out(enc.estimated_destination_size(), '\0');
  enc.destination(out.data(), out.size());
  out.resize(enc.encode(region.data(), region.size()));
  return out;
}

// The decode proper, in this process, of an image of `want` bytes.
Bytes jls_decode_here(BytesView blob, u128 want) {
  try {
    charls::jpegls_decoder dec;
    dec.source(blob.data(), blob.size());
    dec.read_header();
    const charls::frame_info fi = dec.frame_info();
    const size_t bw = fi.bits_per_sample > 8 ? 2 : 1;
    if (fi.component_count <= 0 ||
        u128(fi.width) * fi.height * static_cast<uint32_t>(fi.component_count) * bw != want)
      size_mismatch();
    if (dec.destination_size() != want) size_mismatch();
    Bytes out(static_cast<size_t>(want), '\0');
    dec.decode(out.data(), out.size());
    return out;
  } catch (const charls::jpegls_error& e) {
    throw ValueError(std::string("dicom: corrupt JPEG-LS payload: ") + e.what());
  }
}

// The image's size, checked against the geometry and the limit.
u128 jls_checked_size(BytesView blob, const DicomGeometry& g, uint64_t limit) {
  // The coder ends every stream with the end-of-image marker. The decoder
  // can spin for many seconds on a stream cut short, so one without the
  // marker is refused at once.
  if (blob.size() < 2 || blob.substr(blob.size() - 2) != BytesView("\xFF\xD9", 2))
    throw ValueError("dicom: corrupt JPEG-LS payload: no end-of-image marker");
  return checked_image_size(T_IMG_JLS, blob, g, limit);
}

// The checks here, the decode in a confined child (as for JPEG 2000), its
// image handed to `sink` a MiB at a time.
void jls_decode_to(BytesView blob, const DicomGeometry& g, uint64_t limit, const DecodeSink& sink) {
  const u128 want = jls_checked_size(blob, g, limit);
  ConfinedAllowance allowance = ConfinedAllowance::for_decode(blob.size(), static_cast<uint64_t>(want));
  allowance.settled_key = sha256_digest(blob) + "jls";
  allowance.most = limit;
  run_confined(
      "dicom: the JPEG-LS payload", allowance,
      [&](ConfinedOutput& out) {
        const Bytes image = jls_decode_here(blob, want);
        constexpr size_t kPiece = size_t(1) << 20;
        for (size_t at = 0; at < image.size(); at += kPiece) out.send(BytesView(image).substr(at, kPiece));
      },
      sink);
}

// A payload the encoder has just made, decoded in this process: its bytes
// come from here, not from a file.
Bytes decode_own(int tid, BytesView blob, const DicomGeometry& g) {
  if (tid != T_IMG_J2K) return jls_decode_here(blob, jls_checked_size(blob, g, DEFAULT_DECODE_LIMIT));
  const auto want = declared_size(g);
  if (!want) size_mismatch();
  Bytes out;
  j2k_decode_here(blob, *want, [&](BytesView piece) { out.append(piece); }, kWindowSamples);
  return out;
}

}  // namespace

std::optional<Bytes> LosslessDICOM::encode_image(int tid, BytesView region,
                                                 const DicomGeometry& g) {
  const auto shape = shape_of(region.size(), g);
  if (!shape || region.size() > MAX_IMAGE_BYTES) return std::nullopt;
  try {
    return tid == T_IMG_J2K ? j2k_encode(region, *shape) : jls_encode(region, *shape);
  } catch (const std::exception&) {
    return std::nullopt;  // the coder refuses this image, or memory ran out
  }
}

std::optional<ImageCandidate> LosslessDICOM::image_candidate(BytesView region,
                                                             const DicomGeometry& g) {
  std::optional<ImageCandidate> held;
  for (int tid : {T_IMG_J2K, T_IMG_JLS}) {
    std::optional<Bytes> blob = encode_image(tid, region, g);
    if (!blob) continue;
    try {
      if (decode_own(tid, *blob, g) != region) continue;
    } catch (const Error&) {
      continue;  // a blob that does not decode drops only this coder
    }
    if (!held || blob->size() < held->blob.size()) held = ImageCandidate{tid, std::move(*blob)};
  }
  return held;
}

Bytes LosslessDICOM::decode_image(int tid, BytesView blob, const DicomGeometry& g, uint64_t limit) {
  Bytes out;
  decode_image_to(tid, blob, g, limit, [&](BytesView piece) { out.append(piece); });
  return out;
}

void LosslessDICOM::decode_image_to(int tid, BytesView blob, const DicomGeometry& g, uint64_t limit,
                                    const DecodeSink& sink) {
  if (tid == T_IMG_J2K) {
    detail::j2k_decode_to(blob, g, limit, sink, kWindowSamples);
    return;
  }
  jls_decode_to(blob, g, limit, sink);
}

}  // namespace qv5
