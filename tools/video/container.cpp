// The video container: frame encoder, frame decoder and the trailer.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/half.hpp"
#include "core/sha256.hpp"
#include "tools/video/video.hpp"

namespace qv5::video {

using optimize::Availability;

namespace {

Availability g_avail;  // both optional libraries are linked

// Samples a container with an empty residual stream may declare: such frames
// are all zero, and a damaged header must not make the decoder reserve
// unbounded memory for them.
constexpr uint64_t kMaxZeroSamples = uint64_t{1} << 24;
// A zigzag varint takes at most 10 bytes.
constexpr uint64_t kMaxVarintBytes = 10;

uint64_t mul_or_max(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

void put_u32_field(Bytes& out, uint64_t v, const char* what) {
  if (v > UINT32_MAX)
    throw StructError(std::string(what) + " " + std::to_string(v) + " does not fit the container's 32-bit field");
  put_u32le(out, static_cast<uint32_t>(v));
}

// Reads a whole 4-byte length field or fails.
uint32_t take_u32(BytesView blob, size_t& pos, const char* what) {
  if (pos > blob.size() || blob.size() - pos < 4)
    throw StructError(std::string("QV5V container cut short: no room for ") + what);
  const uint32_t v = get_u32le(blob, pos);
  pos += 4;
  return v;
}

// Up to `len` bytes from `pos`, cut at the end of the blob.
BytesView take_cut(BytesView blob, size_t& pos, uint64_t len) {
  const size_t start = std::min(pos, blob.size());
  const size_t got = static_cast<size_t>(std::min<uint64_t>(len, blob.size() - start));
  pos = start + got;
  return blob.substr(start, got);
}

// `x` as a double when that is exactly `x`.
std::optional<double> exact_double(int64_t x) {
  const double d = static_cast<double>(x);
  if (!(d < 9223372036854775808.0) || static_cast<int64_t>(d) != x) return std::nullopt;
  return d;
}

struct TypeInfo {
  const char* descr;
  size_t width;
};
constexpr TypeInfo kTypes[] = {{"|b1", 1}, {"|u1", 1}, {"<u2", 2}, {"<u4", 4}, {"<u8", 8}, {"|i1", 1},
                               {"<i2", 2}, {"<i4", 4}, {"<i8", 8}, {"<f2", 2}, {"<f4", 4}, {"<f8", 8}};
constexpr uint8_t kLastType = static_cast<uint8_t>(SampleType::f8);

const TypeInfo& info_of(SampleType t) {
  const uint8_t code = static_cast<uint8_t>(t);
  if (code < 1 || code > kLastType) throw ValueError("unknown sample type " + std::to_string(code));
  return kTypes[code - 1];
}

// The version 2 trailer: the container's bytes before it, then every sample.
Bytes container_digest(BytesView before, const std::vector<Frame>& frames) {
  Sha256 sha;
  sha.update(before);
  Bytes chunk;
  for (const Frame& f : frames) {
    chunk.clear();
    chunk.reserve(f.v.size() * 8);
    for (int64_t x : f.v) {
      put_u32le(chunk, static_cast<uint32_t>(static_cast<uint64_t>(x)));
      put_u32le(chunk, static_cast<uint32_t>(static_cast<uint64_t>(x) >> 32));
    }
    sha.update(chunk);
  }
  return sha.digest();
}

}  // namespace

const char* npy_descr(SampleType t) { return info_of(t).descr; }
size_t sample_width(SampleType t) { return info_of(t).width; }

std::optional<SampleType> sample_type_of(char kind, unsigned itemsize) {
  for (uint8_t code = 1; code <= kLastType; ++code) {
    const TypeInfo& i = kTypes[code - 1];
    if (i.descr[1] == kind && i.width == itemsize) return static_cast<SampleType>(code);
  }
  return std::nullopt;
}

bool sample_fits(SampleType t, int64_t x) {
  switch (t) {
    case SampleType::b1: return x == 0 || x == 1;
    case SampleType::u1: return x >= 0 && x <= UINT8_MAX;
    case SampleType::u2: return x >= 0 && x <= UINT16_MAX;
    case SampleType::u4: return x >= 0 && x <= UINT32_MAX;
    case SampleType::u8: return x >= 0;
    case SampleType::i1: return x >= INT8_MIN && x <= INT8_MAX;
    case SampleType::i2: return x >= INT16_MIN && x <= INT16_MAX;
    case SampleType::i4: return x >= INT32_MIN && x <= INT32_MAX;
    case SampleType::i8: return true;
    case SampleType::f2: {
      if (x < -65504 || x > 65504) return false;
      const double d = static_cast<double>(x);
      return static_cast<double>(half_to_float(float_to_half(d))) == d;
    }
    case SampleType::f4: {
      const std::optional<double> d = exact_double(x);
      return d && static_cast<double>(static_cast<float>(*d)) == *d;
    }
    case SampleType::f8: return exact_double(x).has_value();
  }
  return false;
}

void put_sample(Bytes& out, SampleType t, int64_t x) {
  if (!sample_fits(t, x))
    throw ValueError("sample " + std::to_string(x) + " does not fit " + std::string(npy_descr(t)));
  uint64_t bits = static_cast<uint64_t>(x);
  if (t == SampleType::f2) bits = float_to_half(static_cast<double>(x));
  if (t == SampleType::f4) bits = std::bit_cast<uint32_t>(static_cast<float>(x));
  if (t == SampleType::f8) bits = std::bit_cast<uint64_t>(static_cast<double>(x));
  for (size_t b = 0; b < sample_width(t); ++b) out.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
}

SampleType narrowest_type(const std::vector<Frame>& frames) {
  int64_t lo = 0, hi = 0;
  for (const Frame& f : frames)
    for (int64_t x : f.v) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  for (SampleType t : {SampleType::u1, SampleType::u2, SampleType::i2, SampleType::i4})
    if (sample_fits(t, lo) && sample_fits(t, hi)) return t;
  return SampleType::i8;
}

const Availability& video_availability() { return g_avail; }
void set_video_availability(const Availability& a) { g_avail = a; }

Bytes xz_c(BytesView b) { return optimize::backend_compress(0, b, g_avail, false); }
Bytes xz_d(BytesView b) { return optimize::backend_decompress(0, b, g_avail, false, UINT64_MAX); }

std::pair<int, Bytes> best_codec(BytesView blob) {
  if (blob.empty()) return {0, Bytes()};
  std::pair<int, Bytes> best{-1, Bytes()};
  for (int id : optimize::avail_ids(g_avail)) {
    Bytes c = optimize::backend_compress(id, blob, g_avail, false);
    if (best.first < 0 || c.size() < best.second.size()) best = {id, std::move(c)};
  }
  return best;
}

Bytes frames_digest(const std::vector<Frame>& frames) {
  Sha256 sha;
  Bytes chunk;
  for (const Frame& f : frames) {
    chunk.clear();
    chunk.reserve(f.v.size() * 4);
    for (int64_t x : f.v) put_u32le(chunk, static_cast<uint32_t>(static_cast<uint64_t>(x)));
    sha.update(chunk);
  }
  return sha.digest();
}

Bytes encode_frames(const std::vector<Frame>& frames, std::optional<SampleType> type) {
  if (frames.empty()) throw ValueError("encode_frames: no frames to encode");
  const size_t H = frames[0].h, W = frames[0].w;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    if (f.h != H || f.w != W)
      throw ValueError("encode_frames: frame " + std::to_string(i) + " has shape (" + std::to_string(f.h) + ", " +
                       std::to_string(f.w) + "), frame 0 has (" + std::to_string(H) + ", " + std::to_string(W) +
                       ")");
    if (f.v.size() != H * W) throw ValueError("encode_frames: frame " + std::to_string(i) + " holds the wrong count");
  }
  const SampleType stype = type ? *type : narrowest_type(frames);
  const char* descr = npy_descr(stype);
  for (const Frame& f : frames)
    for (int64_t x : f.v)
      if (!sample_fits(stype, x))
        throw ValueError("encode_frames: sample " + std::to_string(x) + " does not fit " + descr);
  Bytes modes, motion, residuals;
  const Frame* prev = nullptr;
  for (const Frame& f : frames) {
    struct Candidate {
      uint8_t mode;
      std::vector<int64_t> mvs;
      Frame residual;
    };
    std::vector<Candidate> cands;
    cands.push_back({M_RAW, {}, f});
    cands.push_back({M_INTRA, {}, grad_fwd(f)});
    if (prev && H >= BLOCK && W >= BLOCK) {
      MotionPrediction mp = motion_predict(f, *prev);
      Frame r(H, W);
      for (size_t i = 0; i < r.v.size(); ++i)
        r.v[i] = static_cast<int64_t>(static_cast<uint64_t>(f.v[i]) - static_cast<uint64_t>(mp.prediction.v[i]));
      cands.push_back({M_INTER, std::move(mp.mvs), std::move(r)});
    }
    // Cost: wrapping sum of |residual| plus two per motion-vector integer,
    // compared as signed 64-bit; the earlier candidate wins ties.
    size_t best = 0;
    int64_t best_cost = 0;
    for (size_t c = 0; c < cands.size(); ++c) {
      uint64_t sum = 0;
      for (int64_t x : cands[c].residual.v) {
        const uint64_t u = static_cast<uint64_t>(x);
        sum += x < 0 ? 0 - u : u;
      }
      sum += 2 * static_cast<uint64_t>(cands[c].mvs.size());
      const int64_t cost = static_cast<int64_t>(sum);
      if (c == 0 || cost < best_cost) {
        best = c;
        best_cost = cost;
      }
    }
    Candidate& ch = cands[best];
    modes.push_back(static_cast<char>(ch.mode));
    if (ch.mode == M_INTER) optimize::append_varints(motion, ch.mvs);
    optimize::append_varints(residuals, ch.residual.v);
    prev = &f;  // the exact input frame, whatever its mode
  }
  const auto [rid, rblob] = best_codec(residuals);
  residuals.clear();
  residuals.shrink_to_fit();
  const auto [mid, mblob] = best_codec(motion);

  Bytes out(MAGIC, 4);
  out.push_back(static_cast<char>(VERSION));
  put_u32_field(out, frames.size(), "frame count");
  put_u32_field(out, H, "H");
  put_u32_field(out, W, "W");
  out.push_back(static_cast<char>(rid));
  out.push_back(static_cast<char>(mid));
  out.push_back(static_cast<char>(stype));
  out += modes;
  put_u32_field(out, mblob.size(), "motion blob length");
  out += mblob;
  put_u32_field(out, rblob.size(), "residual blob length");
  out += rblob;
  out += container_digest(out, frames);
  return out;
}

namespace {

// The fields of a container after the checks that need nothing inflated.
struct Parsed {
  VideoHeader head;
  int rid = 0, mid = 0;
  BytesView modes, mblob, rblob, trailer;
  size_t trailer_at = 0;
  uint64_t total = 0;   // samples, saturating
  uint64_t inter = 0;   // motion-compensated frames
  uint64_t blocks = 0;  // grid blocks of a frame
};

size_t header_size(int version) { return version == VERSION ? 20 : 19; }

Parsed parse_container(BytesView blob, uint64_t limit) {
  Parsed c;
  c.head = read_video_header(blob);
  const VideoHeader& h = c.head;
  c.rid = byte_at(blob, 17);
  c.mid = byte_at(blob, 18);
  size_t pos = header_size(h.version);
  c.modes = take_cut(blob, pos, h.frames);
  const uint32_t lm = take_u32(blob, pos, "the motion blob length");
  c.mblob = take_cut(blob, pos, lm);
  const uint32_t lr = take_u32(blob, pos, "the residual blob length");
  c.rblob = take_cut(blob, pos, lr);
  c.trailer_at = pos;
  c.trailer = take_cut(blob, pos, 32);
  // Reaching Lm means every mode byte was present.
  const uint64_t per_frame = uint64_t(h.h) * h.w;  // both below 2^32
  c.total = mul_or_max(h.frames, per_frame);
  // The output holds each sample in its recorded type (a version 1
  // container's type is known only from its samples: one byte at least): a
  // header that declares more than the limit allows is refused before any
  // stream is inflated.
  DecodeBudget budget(limit);
  budget.require(mul_or_max(c.total, h.type ? sample_width(*h.type) : 1));
  // Anything the encoder never writes is damage.
  if (pos != blob.size()) throw ValueError("QV5V container holds bytes after its trailer");
  for (size_t i = 0; i < c.modes.size(); ++i)
    if (static_cast<uint8_t>(c.modes[i]) > M_INTER)
      throw ValueError("QV5V frame " + std::to_string(i) + " has unknown mode " +
                       std::to_string(static_cast<uint8_t>(c.modes[i])));
  // The encoder writes id 0 for an empty stream.
  if ((c.mblob.empty() && c.mid != 0) || (c.rblob.empty() && c.rid != 0))
    throw ValueError("QV5V container names a back-end for an empty stream");
  c.blocks = (h.h / BLOCK) * (h.w / BLOCK);
  for (char m : c.modes)
    if (static_cast<uint8_t>(m) == M_INTER) ++c.inter;
  return c;
}

// `n` samples as `t`'s little-endian bytes at `dst`; each must fit.
void store_samples(char* dst, SampleType t, const int64_t* src, size_t n) {
  const size_t w = sample_width(t);
  switch (t) {
    case SampleType::b1:
    case SampleType::u1:
    case SampleType::i1:
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(src[i]);
      return;
    case SampleType::f2:
    case SampleType::f4:
    case SampleType::f8: {
      Bytes one;
      for (size_t i = 0; i < n; ++i) {
        one.clear();
        put_sample(one, t, src[i]);
        std::memcpy(dst + i * w, one.data(), w);
      }
      return;
    }
    default:
      for (size_t i = 0; i < n; ++i) {
        const uint64_t u = static_cast<uint64_t>(src[i]);
        for (size_t b = 0; b < w; ++b) dst[i * w + b] = static_cast<char>((u >> (8 * b)) & 0xFF);
      }
  }
}

// The samples store_samples wrote.
void load_samples(int64_t* dst, SampleType t, const char* src, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(src);
  const size_t w = sample_width(t);
  auto le = [&](size_t i) {
    uint64_t u = 0;
    for (size_t b = 0; b < w; ++b) u |= uint64_t(p[i * w + b]) << (8 * b);
    return u;
  };
  switch (t) {
    case SampleType::b1:
    case SampleType::u1:
      for (size_t i = 0; i < n; ++i) dst[i] = p[i];
      return;
    case SampleType::i1:
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<int8_t>(p[i]);
      return;
    case SampleType::u2:
    case SampleType::u4:
    case SampleType::u8:
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<int64_t>(le(i));
      return;
    case SampleType::i2:
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<int16_t>(le(i));
      return;
    case SampleType::i4:
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<int32_t>(le(i));
      return;
    case SampleType::i8:
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<int64_t>(le(i));
      return;
    case SampleType::f2:
      for (size_t i = 0; i < n; ++i)
        dst[i] = static_cast<int64_t>(half_to_float(static_cast<uint16_t>(le(i))));
      return;
    case SampleType::f4:
      for (size_t i = 0; i < n; ++i)
        dst[i] = static_cast<int64_t>(std::bit_cast<float>(static_cast<uint32_t>(le(i))));
      return;
    case SampleType::f8:
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<int64_t>(std::bit_cast<double>(le(i)));
      return;
  }
}

// The index of the first of `n` samples that `t` does not hold; n for none.
size_t first_misfit(SampleType t, const int64_t* x, size_t n) {
  int64_t lo = 0, hi = 0;
  switch (t) {
    case SampleType::b1: lo = 0, hi = 1; break;
    case SampleType::u1: lo = 0, hi = UINT8_MAX; break;
    case SampleType::u2: lo = 0, hi = UINT16_MAX; break;
    case SampleType::u4: lo = 0, hi = UINT32_MAX; break;
    case SampleType::u8: lo = 0, hi = INT64_MAX; break;
    case SampleType::i1: lo = INT8_MIN, hi = INT8_MAX; break;
    case SampleType::i2: lo = INT16_MIN, hi = INT16_MAX; break;
    case SampleType::i4: lo = INT32_MIN, hi = INT32_MAX; break;
    case SampleType::i8: return n;
    default:
      for (size_t i = 0; i < n; ++i)
        if (!sample_fits(t, x[i])) return i;
      return n;
  }
  for (size_t i = 0; i < n; ++i)
    if (x[i] < lo || x[i] > hi) return i;
  return n;
}

// A frame held whole while the next frame draws on it: its samples in the
// held type, unset until written.
struct HeldFrame {
  std::unique_ptr<char[]> bytes;
  void ensure(uint64_t size) {
    if (!bytes) bytes = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
  }
};

// Samples rebuilt at a time: a piece of a row.
constexpr size_t kPieceSamples = 4096;  // a multiple of BLOCK

}  // namespace

VideoHeader read_video_header(BytesView blob) {
  if (blob.substr(0, 4) != BytesView(MAGIC, 4)) throw AssertionError("not an QV5V container");
  if (blob.size() < 5) throw StructError("QV5V container cut short inside its header");
  VideoHeader h;
  h.version = byte_at(blob, 4);
  if (h.version != VERSION && h.version != VERSION_1)
    throw ValueError("QV5V version " + std::to_string(h.version) + " is not one this decoder reads");
  if (blob.size() < header_size(h.version)) throw StructError("QV5V container cut short inside its header");
  h.frames = get_u32le(blob, 5);
  h.h = get_u32le(blob, 9);
  h.w = get_u32le(blob, 13);
  if (h.version == VERSION) {
    const uint8_t code = static_cast<uint8_t>(byte_at(blob, 19));
    if (code < 1 || code > kLastType) throw ValueError("QV5V sample type " + std::to_string(code) + " is unknown");
    h.type = static_cast<SampleType>(code);
  }
  return h;
}

SampleType decode_video_samples(BytesView blob, uint64_t limit, const SampleSink& sink) {
  const Parsed c = parse_container(blob, limit);
  const VideoHeader& head = c.head;
  const uint64_t n = head.frames;
  const size_t H = head.h, W = head.w;
  const uint64_t per_frame = uint64_t(H) * W;
  // Samples held between rows and frames keep the recorded type; a version
  // 1 container's type is known only at the end, so it holds them as 64-bit
  // samples.
  const SampleType held_type = head.type ? *head.type : SampleType::i8;
  const size_t hw = sample_width(held_type);

  // What the decoder holds at once: the frame a motion-compensated frame
  // draws on, and the frame being built when the next draws on it; the row
  // above, for an intra frame; one frame's motion vectors. It is charged
  // against the limit before anything is inflated, as the output is, so
  // what a decode holds is bounded by construction, whatever the machine's
  // memory and however far the header's claim goes.
  uint64_t frames_held = 0;
  bool intra = false;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t m = static_cast<uint8_t>(c.modes[i]);
    const bool draws = m == M_INTER;
    const bool drawn_on = i + 1 < n && static_cast<uint8_t>(c.modes[i + 1]) == M_INTER;
    frames_held = std::max<uint64_t>(frames_held, uint64_t(draws) + uint64_t(drawn_on));
    intra = intra || m == M_INTRA;
  }
  const uint64_t row_above = intra && H >= 2 ? mul_or_max(W, hw) : 0;
  const uint64_t vectors = c.inter ? mul_or_max(c.blocks, 2 * sizeof(int64_t)) : 0;
  DecodeBudget held(limit);
  held.require(u128(mul_or_max(mul_or_max(frames_held, per_frame), hw)) + row_above + vectors);

  // The streams are bounded by the frames the header declares, whose output
  // the limit has just allowed: each residual and each motion vector
  // component takes at most a varint's ten bytes. A still clip of a few
  // hundred bytes that declares megabytes of frames reads at every setting
  // that allows its frames, and a stream that inflates past what they can
  // take stops there. Both are read a piece at a time as the frames use
  // them.
  const uint64_t motion_bound = mul_or_max(mul_or_max(c.inter, 2 * c.blocks), kMaxVarintBytes);
  const uint64_t residual_bound = mul_or_max(c.total, kMaxVarintBytes);
  std::optional<optimize::StreamReader> mstream, rstream;
  std::optional<optimize::VarintReader> motion, residuals;
  if (!c.mblob.empty()) {
    mstream.emplace(c.mid, c.mblob, g_avail, false,
                    DecodeBudget(limit, DecodeBudget::ForDeclared{motion_bound}).limit());
    motion.emplace(*mstream);
  }
  if (!c.rblob.empty()) {
    rstream.emplace(c.rid, c.rblob, g_avail, false,
                    DecodeBudget(limit, DecodeBudget::ForDeclared{residual_bound}).limit());
    residuals.emplace(*rstream);
  }
  // Without residuals every frame is zeros before its prediction.
  const bool zero = !residuals || residuals->at_end();
  if (zero && c.total > kMaxZeroSamples)
    throw ValueError("QV5V header declares " + std::to_string(n) + " frames of " + std::to_string(H) + " x " +
                     std::to_string(W) + " samples but holds no residuals");

  Sha256 sha;
  if (head.version == VERSION) sha.update(blob.substr(0, c.trailer_at));
  std::optional<std::string> misfit;  // the first sample the recorded type does not hold
  int64_t lo = 0, hi = 0;             // a version 1 container's type comes from these
  HeldFrame prev, cur;
  std::unique_ptr<char[]> above;
  if (row_above) above = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(row_above));
  std::vector<int64_t> mvs;
  const size_t nby = H / BLOCK, nbx = W / BLOCK;
  std::vector<int64_t> pieces(3 * kPieceSamples);
  int64_t* const r = pieces.data();
  int64_t* const x = r + kPieceSamples;
  int64_t* const up = x + kPieceSamples;
  Bytes digest_piece;
  if (n > 0 && static_cast<uint8_t>(c.modes[0]) == M_INTER)
    throw ValueError("QV5V frame 0 is motion-compensated but has no previous frame");

  // Frames without samples have nothing to rebuild.
  for (uint64_t i = 0; i < n && per_frame > 0; ++i) {
    const uint8_t m = static_cast<uint8_t>(c.modes[i]);
    const bool keep = i + 1 < n && static_cast<uint8_t>(c.modes[i + 1]) == M_INTER;
    if (m == M_INTER) {
      mvs.resize(2 * c.blocks);
      if (!mvs.empty()) {
        if (!motion) throw ValueError("varint stream: fewer bytes than values to read");
        motion->read(mvs.data(), mvs.size());
      }
      // Vectors come from the file: compare without forming sums that
      // overflow, every block before any is used.
      const int64_t Hs = static_cast<int64_t>(H), Ws = static_cast<int64_t>(W), B = static_cast<int64_t>(BLOCK);
      for (size_t by = 0, k = 0; by < nby; ++by)
        for (size_t bx = 0; bx < nbx; ++bx, k += 2) {
          const int64_t dy = mvs[k], dx = mvs[k + 1];
          const int64_t y0 = static_cast<int64_t>(by) * B, x0 = static_cast<int64_t>(bx) * B;
          if (!(dy >= -y0 && dy <= Hs - B - y0) || !(dx >= -x0 && dx <= Ws - B - x0))
            throw ValueError("motion vector (" + std::to_string(dy) + ", " + std::to_string(dx) +
                             ") of block (" + std::to_string(by) + ", " + std::to_string(bx) +
                             ") leaves the frame");
        }
    }
    if (keep) {
      // A frame that draws on none takes the held frame's room: no more
      // frames are held than were charged.
      if (m != M_INTER && !cur.bytes) std::swap(prev, cur);
      cur.ensure(per_frame * hw);
    }
    for (size_t y = 0; y < H; ++y) {
      uint64_t acc = 0;  // an intra row's running sum
      for (size_t x0 = 0; x0 < W; x0 += kPieceSamples) {
        const size_t len = std::min(kPieceSamples, W - x0);
        if (zero) std::fill(r, r + len, 0);
        else residuals->read(r, len);
        if (m == M_RAW) {
          std::copy(r, r + len, x);
        } else if (m == M_INTRA) {
          // The gradient predictor's inverse: the row's running sum plus the
          // sample above, all wrapping.
          if (y > 0) load_samples(up, held_type, above.get() + x0 * hw, len);
          for (size_t j = 0; j < len; ++j) {
            acc += static_cast<uint64_t>(r[j]);
            x[j] = static_cast<int64_t>(y > 0 ? acc + static_cast<uint64_t>(up[j]) : acc);
          }
        } else {
          // The previous frame where it lies, each grid block's source block
          // moved by its vector.
          const char* pb = prev.bytes.get();
          for (size_t j = 0; j < len;) {
            const size_t col = x0 + j;
            size_t run = len - j;
            size_t sy = y, sx = col;
            if (y < nby * BLOCK && col < nbx * BLOCK) {
              const size_t k = 2 * ((y / BLOCK) * nbx + col / BLOCK);
              run = std::min(run, BLOCK - col % BLOCK);
              sy = static_cast<size_t>(static_cast<int64_t>(y) + mvs[k]);
              sx = static_cast<size_t>(static_cast<int64_t>(col) + mvs[k + 1]);
            } else if (col < nbx * BLOCK) {
              run = std::min(run, nbx * BLOCK - col);
            }
            load_samples(x + j, held_type, pb + (uint64_t(sy) * W + sx) * hw, run);
            j += run;
          }
          for (size_t j = 0; j < len; ++j)
            x[j] = static_cast<int64_t>(static_cast<uint64_t>(x[j]) + static_cast<uint64_t>(r[j]));
        }
        // The trailer covers every sample as it is rebuilt: as int64, or
        // for version 1 its low 32 bits.
        if (head.version == VERSION) {
          if constexpr (std::endian::native == std::endian::little) {
            sha.update(BytesView(reinterpret_cast<const char*>(x), len * sizeof(int64_t)));
          } else {
            digest_piece.clear();
            for (size_t j = 0; j < len; ++j) {
              put_u32le(digest_piece, static_cast<uint32_t>(static_cast<uint64_t>(x[j])));
              put_u32le(digest_piece, static_cast<uint32_t>(static_cast<uint64_t>(x[j]) >> 32));
            }
            sha.update(digest_piece);
          }
          // A sample its type does not hold is refused once the trailer has
          // been checked; until then it is held as 0, and nothing more is
          // given out.
          for (size_t j = first_misfit(held_type, x, len); j < len;
               j += 1 + first_misfit(held_type, x + j + 1, len - j - 1)) {
            if (!misfit)
              misfit = "QV5V sample " + std::to_string(x[j]) + " does not fit its type " + npy_descr(held_type);
            x[j] = 0;
          }
        } else {
          digest_piece.clear();
          for (size_t j = 0; j < len; ++j) {
            put_u32le(digest_piece, static_cast<uint32_t>(static_cast<uint64_t>(x[j])));
            lo = std::min(lo, x[j]);
            hi = std::max(hi, x[j]);
          }
          sha.update(digest_piece);
        }
        if (keep) store_samples(cur.bytes.get() + (uint64_t(y) * W + x0) * hw, held_type, x, len);
        if (m == M_INTRA && row_above) store_samples(above.get() + x0 * hw, held_type, x, len);
        if (sink && !misfit) sink(x, len);
      }
    }
    if (keep) std::swap(prev, cur);
  }
  // Every value the streams hold belongs to a frame; reading them to their
  // end (without keeping them) also holds each to its bound.
  if (residuals && !zero && residuals->drain() != 0)
    throw ValueError("QV5V residual stream holds more values than its frames");
  if (motion && motion->drain() != 0) throw ValueError("QV5V motion stream holds more values than its frames");
  if (c.trailer.size() != 32 || sha.digest() != c.trailer)
    throw ValueError("integrity check failed (QV5V trailer mismatch)");
  if (misfit) throw ValueError(*misfit);
  if (head.type) return *head.type;
  for (SampleType t : {SampleType::u1, SampleType::u2, SampleType::i2, SampleType::i4})
    if (sample_fits(t, lo) && sample_fits(t, hi)) return t;
  return SampleType::i8;
}

Video decode_video(BytesView blob, uint64_t limit) {
  try {
    const VideoHeader head = read_video_header(blob);
    const size_t per_frame = head.h * head.w;
    Video out;
    out.type = decode_video_samples(blob, limit, [&](const int64_t* s, size_t count) {
      if (out.frames.empty() || out.frames.back().v.size() == per_frame) {
        out.frames.emplace_back();
        out.frames.back().h = head.h;
        out.frames.back().w = head.w;
        out.frames.back().v.reserve(per_frame);
      }
      out.frames.back().v.insert(out.frames.back().v.end(), s, s + count);
    });
    // Frames without samples get none from the sink.
    while (out.frames.size() < head.frames) out.frames.emplace_back(head.h, head.w);
    return out;
  } catch (const std::bad_alloc&) {
    // The machine's memory ran out before the limit did (the frames a small
    // container declares may take it all): a refusal for size all the
    // same, never an out-of-memory failure.
    throw DecodeLimitExceeded(limit);
  }
}

std::vector<Frame> decode_frames(BytesView blob, uint64_t limit) { return decode_video(blob, limit).frames; }

}  // namespace qv5::video
