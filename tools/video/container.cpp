// The video container: frame encoder, frame decoder and the trailer.
#include <bit>
#include <cmath>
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

Bytes stream_of(BytesView blob, int id, uint64_t ceiling) {
  if (blob.empty()) return {};  // the id of an empty blob is never looked up
  return optimize::backend_decompress(id, blob, g_avail, false, ceiling);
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

Video decode_within(BytesView blob, uint64_t limit) {
  if (blob.substr(0, 4) != BytesView(MAGIC, 4)) throw AssertionError("not an QV5V container");
  if (blob.size() < 5) throw StructError("QV5V container cut short inside its header");
  const int version = byte_at(blob, 4);
  if (version != VERSION && version != VERSION_1)
    throw ValueError("QV5V version " + std::to_string(version) + " is not one this decoder reads");
  const size_t head = version == VERSION ? 20 : 19;
  if (blob.size() < head) throw StructError("QV5V container cut short inside its header");
  const uint64_t n = get_u32le(blob, 5), H = get_u32le(blob, 9), W = get_u32le(blob, 13);
  const int rid = byte_at(blob, 17), mid = byte_at(blob, 18);
  std::optional<SampleType> type;
  if (version == VERSION) {
    const uint8_t code = static_cast<uint8_t>(byte_at(blob, 19));
    if (code < 1 || code > kLastType) throw ValueError("QV5V sample type " + std::to_string(code) + " is unknown");
    type = static_cast<SampleType>(code);
  }
  size_t pos = head;
  const BytesView modes = take_cut(blob, pos, n);
  const uint32_t lm = take_u32(blob, pos, "the motion blob length");
  const BytesView mblob = take_cut(blob, pos, lm);
  const uint32_t lr = take_u32(blob, pos, "the residual blob length");
  const BytesView rblob = take_cut(blob, pos, lr);
  const size_t trailer_at = pos;
  const BytesView trailer = take_cut(blob, pos, 32);
  // Reaching Lm means every mode byte was present.
  const uint64_t per_frame = H * W;  // both below 2^32
  const uint64_t total = mul_or_max(n, per_frame);
  // The output holds each sample in its recorded type (a version 1
  // container's type is known only from its samples: one byte at least): a
  // header that declares more than the limit allows is refused before any
  // stream is inflated.
  DecodeBudget budget(limit);
  budget.require(mul_or_max(total, type ? sample_width(*type) : 1));
  // Anything the encoder never writes is damage.
  if (pos != blob.size()) throw ValueError("QV5V container holds bytes after its trailer");
  for (size_t i = 0; i < modes.size(); ++i)
    if (static_cast<uint8_t>(modes[i]) > M_INTER)
      throw ValueError("QV5V frame " + std::to_string(i) + " has unknown mode " +
                       std::to_string(static_cast<uint8_t>(modes[i])));
  // The encoder writes id 0 for an empty stream.
  if ((mblob.empty() && mid != 0) || (rblob.empty() && rid != 0))
    throw ValueError("QV5V container names a back-end for an empty stream");
  const uint64_t blocks = (H / BLOCK) * (W / BLOCK);
  uint64_t inter = 0;
  for (char m : modes)
    if (static_cast<uint8_t>(m) == M_INTER) ++inter;

  // The streams are bounded by the frames the header declares, whose output
  // the limit has just allowed: each residual and each motion vector
  // component takes at most a varint's ten bytes. A still clip of a few
  // hundred bytes that declares megabytes of frames reads at every setting
  // that allows its frames, and a stream that inflates past what they can
  // take stops there. Each sample takes at least a byte of the residual
  // stream: a count the limit cannot hold is refused before anything is
  // inflated.
  const uint64_t motion_bound = mul_or_max(mul_or_max(inter, 2 * blocks), kMaxVarintBytes);
  const uint64_t residual_bound = mul_or_max(total, kMaxVarintBytes);
  DecodeBudget streams(limit, DecodeBudget::ForDeclared{u128(motion_bound) + residual_bound});
  if (!rblob.empty()) streams.require(total);
  const Bytes mstream = stream_of(mblob, mid, std::min(streams.limit(), motion_bound));
  streams.charge(mstream.size());
  Bytes rstream = stream_of(rblob, rid, std::min(streams.room(), residual_bound));
  if (rstream.empty() && total > kMaxZeroSamples)
    throw ValueError("QV5V header declares " + std::to_string(n) + " frames of " + std::to_string(H) + " x " +
                     std::to_string(W) + " samples but holds no residuals");
  // Each sample takes at least one byte of the residual stream, so a count
  // the stream cannot hold is refused before the frames are allocated.
  if (!rstream.empty() && total > rstream.size())
    throw ValueError("varint stream: fewer bytes than values to read");

  std::vector<Frame> frames;
  frames.reserve(static_cast<size_t>(n));
  size_t mpos = 0, rpos = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // One frame's residuals at a time: the whole sequence is never held
    // twice, once as residuals and once as frames.
    Frame r = rstream.empty() ? Frame(static_cast<size_t>(H), static_cast<size_t>(W))
                              : [&] {
                                  optimize::Unvarint rv = optimize::read_varints(rstream, per_frame, rpos);
                                  rpos = rv.pos;
                                  return Frame(static_cast<size_t>(H), static_cast<size_t>(W), std::move(rv.values));
                                }();
    const uint8_t m = static_cast<uint8_t>(modes[i]);
    if (m == M_RAW) {
      frames.push_back(std::move(r));
    } else if (m == M_INTRA) {
      frames.push_back(grad_inv(r));
    } else {
      optimize::Unvarint mv = optimize::read_varints(mstream, 2 * blocks, mpos);
      mpos = mv.pos;
      if (frames.empty()) throw ValueError("QV5V frame 0 is motion-compensated but has no previous frame");
      frames.push_back(motion_reconstruct(frames.back(), mv.values, r));
    }
  }
  // Every value the streams hold belongs to a frame.
  if (!rstream.empty() && rpos != rstream.size())
    throw ValueError("QV5V residual stream holds more values than its frames");
  if (mpos != mstream.size()) throw ValueError("QV5V motion stream holds more values than its frames");
  rstream.clear();
  rstream.shrink_to_fit();
  const Bytes digest =
      version == VERSION ? container_digest(blob.substr(0, trailer_at), frames) : frames_digest(frames);
  if (trailer.size() != 32 || digest != trailer) throw ValueError("integrity check failed (QV5V trailer mismatch)");
  Video out;
  out.type = type ? *type : narrowest_type(frames);
  for (const Frame& f : frames)
    for (int64_t x : f.v)
      if (!sample_fits(out.type, x))
        throw ValueError("QV5V sample " + std::to_string(x) + " does not fit its type " + npy_descr(out.type));
  out.frames = std::move(frames);
  return out;
}

}  // namespace

Video decode_video(BytesView blob, uint64_t limit) {
  try {
    return decode_within(blob, limit);
  } catch (const std::bad_alloc&) {
    // The machine's memory ran out before the limit did (the frames a small
    // container declares may take it all): a refusal for size all the
    // same, never an out-of-memory failure.
    throw DecodeLimitExceeded(limit);
  }
}

std::vector<Frame> decode_frames(BytesView blob, uint64_t limit) { return decode_video(blob, limit).frames; }

}  // namespace qv5::video
