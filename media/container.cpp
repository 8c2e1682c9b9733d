// The media container file: writing it in one pass, reading its index and
// single payloads, and the operations that work on the index and payloads
// without decoding an image (queries, verification, info, clip).
#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/half.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "engine/qv5.hpp"
#include "engine/stream.hpp"
#include "media/internal.hpp"

namespace qv5::media {

namespace detail {

namespace {

// The 8 magic bytes are read separately and are not counted here.
constexpr size_t HEADER_SIZE = 9;  // u32 n, u8 d, f32 fps

// Appends the low byte first: 258 in 2 bytes becomes 02 01. Bits above the requested width are
// dropped without an error, so callers check the range beforehand.
void put_le(Bytes& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Works from the last byte down to the first. The cast to uint8_t matters where char is signed: a
// byte of 0xff would otherwise widen to all ones and overwrite the higher bytes.
uint64_t get_le(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Infinity and NaN pass the finite test and are stored as they are; a finite value is refused only
// when rounding to single precision turns it into infinity.
void put_f32(Bytes& out, double v, const char* what) {
  if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
    // Values that round to FLT_MAX still fit, as in any f32 packer.
    const float f = static_cast<float>(v);
    if (std::isinf(f)) throw OverflowError(std::string("float too large to pack with f format (") + what + ")");
  }
  put_le(out, std::bit_cast<uint32_t>(static_cast<float>(v)), 4);
}

double get_f32(const char* p) { return std::bit_cast<float>(static_cast<uint32_t>(get_le(p, 4))); }

// The value arrives signed so that a negative one is refused here, before the caller casts it to
// unsigned. The letter in `fmt` only goes into the message; `hi` sets the limit.
void check_range(int64_t v, int64_t hi, const char* fmt) {
  if (v < 0 || v > hi)
    throw StructError(std::string("'") + fmt + "' format requires 0 <= number <= " + std::to_string(hi));
}

// Reads up to `n` bytes; fewer only at the end of the file.
Bytes read_some(std::ifstream& f, uint64_t n) {
  // The buffer is allocated in full before reading, so `n` must already be bounded by the caller,
  // as payload() does with the file size.
  Bytes b(n, '\0');
  f.read(b.data(), static_cast<std::streamsize>(n));
  // A short read also leaves the stream in a failed state, so it must be cleared before the next
  // seek or tellg.
  b.resize(static_cast<size_t>(f.gcount()));
  return b;
}

}  // namespace

// Frame 3 at 24 fps gets 0.125 s. Zero is refused explicitly because a floating-point division
// would quietly give infinity or NaN.
double frame_time(uint64_t i, double fps) {
  if (fps == 0) throw ZeroDivisionError("float division by zero");
  return static_cast<double>(i) / fps;
}

void check_fps(double fps) {
  // 0 is left to the division, which reports it as such.
  if (fps == 0) return;
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // too.
  if (!(fps > 0) || !std::isfinite(fps)) throw ValueError("fps must be a positive number, got " + float_repr(fps));
}

// Extra values are cut off and missing ones stay zero. clip() needs this because the feature
// length of its source is read from that file and may differ from FDIM.
std::array<uint16_t, FDIM> fit_feature(const std::vector<float>& values) {
  std::array<uint16_t, FDIM> out{};
  for (size_t j = 0; j < FDIM && j < values.size(); ++j) out[j] = float_to_half(values[j]);
  return out;
}

// Appends one index record and its payload. The field order and widths must stay the same as
// read_index() expects: 21 fixed bytes, the 32-byte hash, then the features as half floats.
void Writer::add(BytesView bytes, double t, int64_t H, int64_t W, int64_t C,
                 const std::array<uint16_t, FDIM>& feat) {
  if (bytes.size() > UINT32_MAX) throw StructError("'I' format requires 0 <= number <= 4294967295");
  check_range(H, 65535, "H");
  // The "H" here is the format letter of an unsigned 16-bit field, not the height.
  check_range(W, 65535, "H");
  check_range(C, 255, "B");
  // The offset is relative to the start of the payload area, so it must be taken before the
  // payload is appended. Payloads of 100 and 50 bytes get offsets 0 and 100.
  put_le(index_, payloads_.size(), 8);
  put_le(index_, bytes.size(), 4);
  put_f32(index_, t, "frame time");
  put_le(index_, static_cast<uint64_t>(H), 2);
  put_le(index_, static_cast<uint64_t>(W), 2);
  put_le(index_, static_cast<uint64_t>(C), 1);
  index_ += sha256_digest(bytes);
  for (uint16_t h : feat) put_le(index_, h, 2);
  payloads_.append(bytes);
  // The global hash depends on the order of the add() calls; check_all() recomputes it by walking
  // the records in that same order.
  global_.update(bytes);
  ++frames_;
}

uint64_t Writer::write(const std::string& out_path, double fps) {
  if (frames_ > UINT32_MAX) throw StructError("'I' format requires 0 <= number <= 4294967295");
  Bytes head(header_covered_ ? MAGIC : MAGIC_V1, 8);
  put_le(head, frames_, 4);
  put_le(head, FDIM, 1);
  put_f32(head, fps, "fps");
  head += index_;
  head += global_.digest();
  // The digest is computed before it is appended, so it covers everything from the magic to the
  // global hash but not itself. read_index() must feed `seen` exactly these bytes.
  if (header_covered_) head += sha256_digest(head);
  // With no frames this is 8 + 9 + 32 + 32 = 81, or 49 without the header digest.
  const uint64_t start = head.size();
  OutputFile out(out_path);
  out.write(head);
  out.write(payloads_);
  out.close();
  // The check sits between close and commit: if it throws, commit() is not reached. Without a
  // staged path it is skipped.
  if (const std::string* staged = out.staged_path()) check_written(*staged, out_path);
  out.commit();
  payload_start_ = start;
  // The bytes written, not a size read back: the rename may still be held
  // until the caller has reported.
  return start + payloads_.size();
}

// The header and frame records of an opened container, into `ix`; `seen`
// receives every byte read, for the header digest.
void read_index(MediaIndex& ix, qv5::Sha256& seen);

void check_written(const std::string& staged, const std::string& out_path) {
  // Read back as `verify` reads a file: one it would refuse never takes
  // the place of `out_path`.
  bool ok = false;
  try {
    MediaIndex ix = index(staged);
    ok = check_all(ix).first;
  } catch (const Error&) {
    // A read error counts as a failed check, so the caller gets one message that names the
    // intended output and not the staged file.
    ok = false;
  }
  if (!ok) throw RequestRefused(out_path + " is not written: it does not read back as the media container it should be");
}

// Returns with the stream still open, because payload() reads frames through it later.
MediaIndex index(const std::string& path) {
  MediaIndex ix;
  check_regular_input(path);  // a FIFO would block the open
  // Cleared so that an error left by an earlier call is not reported for this open.
  errno = 0;
  ix.f.open(input_os_path(path), std::ios::binary);
  if (!ix.f) throw OSError(errno ? errno : ENOENT, path);
  ix.f.seekg(0, std::ios::end);
  ix.file_size = static_cast<uint64_t>(ix.f.tellg());
  ix.f.seekg(0);
  // A header or index that cannot be read is the file's fault, said as such.
  qv5::Sha256 seen;
  Bytes digest;
  guard_invalid_file(path, "QV-5 media container", [&] {
    read_index(ix, seen);
    // Read here and not in read_index(), because the digest must not be fed into the hash it is
    // compared with.
    if (ix.header_covered) digest = read_some(ix.f, 32);
  });
  // Without a header digest, the checks below are skipped and the payload start set by
  // read_index() stands.
  if (!ix.header_covered) return ix;
  const auto refuse = [&](const std::string& why) {
    throw InvalidFile(path + ": not a valid QV-5 media container (" + why + ")");
  };
  // Nothing else is read from an index its digest does not prove: a changed
  // rate, time, shape or offset would otherwise be answered as if written.
  if (digest.size() != 32 || digest != seen.digest())
    refuse("its header or index is damaged: they do not match their digest");
  ix.f.clear();
  // read_index() left the start at the digest; it now moves 32 bytes on, to the first payload.
  ix.payload_start = static_cast<uint64_t>(ix.f.tellg());
  // The writer puts the payloads back to back after the index, so the
  // proven index says where the file ends.
  u128 end = ix.payload_start;
  // The sum is taken in 128 bits because a 64-bit offset plus the start and length could wrap.
  // With no records the end stays at the payload start.
  for (const FrameRecord& r : ix.records) end = std::max<u128>(end, u128(ix.payload_start) + r.off + r.ln);
  if (end < ix.file_size) refuse("it holds " + std::to_string(ix.file_size - static_cast<uint64_t>(end)) +
                                 " bytes after its last frame");
  if (end > ix.file_size) refuse("it is cut short: its last frame ends past the end of the file");
  return ix;
}

void read_index(MediaIndex& ix, qv5::Sha256& seen) {
  const Bytes magic = read_some(ix.f, 8);
  if (magic == BytesView(MAGIC_V1, 8)) ix.header_covered = false;
  else if (magic != BytesView(MAGIC, 8)) throw ValueError("not an QV-5 media container");
  seen.update(magic);
  const Bytes head = read_some(ix.f, HEADER_SIZE);
  if (head.size() != HEADER_SIZE) throw StructError("unpack requires a buffer of 9 bytes");
  seen.update(head);
  const uint64_t n = get_le(head.data(), 4);
  // Taken as unsigned: where char is signed, a length of 200 would turn negative and then into a
  // huge size.
  const size_t d = static_cast<uint8_t>(head[4]);
  ix.fps = get_f32(head.data() + 5);
  // The count comes from the file: records are read one at a time, so a
  // hostile count ends at the end of the file instead of sizing anything.
  for (uint64_t i = 0; i < n; ++i) {
    const Bytes fixed = read_some(ix.f, RSZ);
    if (fixed.size() != RSZ) throw StructError("unpack requires a buffer of 21 bytes");
    FrameRecord r;
    r.off = get_le(fixed.data(), 8);
    r.ln = static_cast<uint32_t>(get_le(fixed.data() + 8, 4));
    r.t = get_f32(fixed.data() + 12);
    r.H = static_cast<uint32_t>(get_le(fixed.data() + 16, 2));
    r.W = static_cast<uint32_t>(get_le(fixed.data() + 18, 2));
    r.C = static_cast<uint8_t>(fixed[20]);
    r.sha = read_some(ix.f, 32);
    const Bytes fb = read_some(ix.f, 2 * d);
    // The requested size 2 * d is even, so an odd result means the file ended in the middle of a
    // value.
    if (fb.size() % 2) throw ValueError("buffer size must be a multiple of element size");
    seen.update(fixed);
    seen.update(r.sha);
    seen.update(fb);
    r.feat.resize(fb.size() / 2);
    for (size_t j = 0; j < r.feat.size(); ++j)
      r.feat[j] = half_to_float(static_cast<uint16_t>(get_le(fb.data() + 2 * j, 2)));
    ix.records.push_back(std::move(r));
  }
  ix.global_sha = read_some(ix.f, 32);
  seen.update(ix.global_sha);
  // The last read may have run into the end of the file, and tellg() gives -1 on a failed stream.
  ix.f.clear();
  ix.payload_start = static_cast<uint64_t>(ix.f.tellg());
}

// Returns fewer bytes, or none, when the record reaches past the file; callers notice through the
// hash. With a start of 81, a file of 181 bytes, offset 90 and length 50, only 10 bytes come back.
Bytes payload(MediaIndex& ix, const FrameRecord& r) {
  // A length read from the file is bounded by what the file still holds.
  const uint64_t at = ix.payload_start + r.off;
  // The first comparison catches an offset so large that the sum wrapped around.
  if (at < ix.payload_start || at >= ix.file_size) return {};
  ix.f.clear();
  ix.f.seekg(static_cast<std::streamoff>(at));
  return read_some(ix.f, std::min<uint64_t>(r.ln, ix.file_size - at));
}

// Negative numbers count from the end: with 5 frames, -1 picks frame 4. The reference points into
// `ix.records` and is valid only while that vector is unchanged.
const FrameRecord& pick(const MediaIndex& ix, int64_t i) {
  const int64_t n = static_cast<int64_t>(ix.records.size());
  const int64_t j = i < 0 ? i + n : i;
  if (j < 0 || j >= n)
    throw IndexRefused("no frame " + std::to_string(i) + ": the file has " + std::to_string(n) + " frame" +
                       (n == 1 ? "" : "s"));
  return ix.records[static_cast<size_t>(j)];
}

Bytes checked_payload(MediaIndex& ix, int64_t i) {
  const FrameRecord& r = pick(ix, i);
  Bytes b = payload(ix, r);
  if (sha256_digest(b) != r.sha) throw ValueError("frame " + std::to_string(i) + " integrity check failed");
  return b;
}

}  // namespace detail

using namespace detail;

BuildResult build_payloads(const std::vector<Bytes>& payloads, const std::string& out_path,
                           const PayloadOptions& opts) {
  // An empty list skips the rate check, since no frame time is computed from it.
  if (!payloads.empty()) check_fps(opts.fps);
  Writer w;
  for (size_t i = 0; i < payloads.size(); ++i) {
    std::array<int64_t, 3> shape{0, 0, 1};
    if (!opts.shapes.empty()) {
      // Shapes, when given, must cover each payload; surplus entries are ignored.
      if (i >= opts.shapes.size()) throw IndexError("list index out of range");
      shape = opts.shapes[i];
    }
    std::array<uint16_t, FDIM> feature{};
    if (opts.feats) {
      if (i >= opts.feats->size()) throw IndexError("list index out of range");
      const auto& f = (*opts.feats)[i];
      for (size_t j = 0; j < FDIM && j < f.size(); ++j) feature[j] = float_to_half(f[j]);
    }
    w.add(payloads[i], frame_time(i, opts.fps), shape[0], shape[1], shape[2], feature);
  }
  const uint64_t bytes = w.write(out_path, opts.fps);
  return {out_path, payloads.size(), bytes, w.payload_start()};
}

// Both ends are inclusive. Stored times are single precision, so a frame written at 0.1 s reads
// back slightly above 0.1 and a `t1` of 0.1 misses it.
std::vector<int64_t> query_time(const std::string& path, double t0, double t1) {
  const auto records = index(path).records;
  std::vector<int64_t> out;
  for (size_t i = 0; i < records.size(); ++i)
    if (t0 <= records[i].t && records[i].t <= t1) out.push_back(static_cast<int64_t>(i));
  return out;
}

namespace {

// Euclidean distance in single precision, as the features are stored.
double l2(const std::vector<float>& a, const std::vector<float>& b) {
  // The lengths can differ when an image is searched in a file whose feature length is not that of
  // the query.
  if (a.size() != b.size())
    throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(a.size()) +
                     ",) (" + std::to_string(b.size()) + ",)");
  float s = 0;
  for (size_t j = 0; j < a.size(); ++j) {
    const float d = a[j] - b[j];
    s += d * d;
  }
  return std::sqrt(s);
}

// Flags a frame whose distance to the one before it lies more than `z` standard deviations above
// the mean. Distances 1, 1, 1, 1, 6 have mean 2 and deviation 2, so the last scores 2 and a `z` of
// 1.5 returns frame 5.
std::vector<int64_t> outliers(const std::string& path, double z) {
  const auto records = index(path).records;
  if (records.size() < 2) return {};
  std::vector<double> dist;
  for (size_t k = 1; k < records.size(); ++k) dist.push_back(l2(records[k].feat, records[k - 1].feat));
  double mean = 0;
  for (double d : dist) mean += d;
  mean /= static_cast<double>(dist.size());
  double var = 0;
  for (double d : dist) var += (d - mean) * (d - mean);
  // The small term keeps the division defined when all distances are equal; the scores are then
  // about zero.
  const double sd = std::sqrt(var / static_cast<double>(dist.size())) + 1e-9;
  std::vector<int64_t> out;
  for (size_t k = 0; k < dist.size(); ++k)
    if ((dist[k] - mean) / sd > z) out.push_back(static_cast<int64_t>(k + 1));
  return out;
}

// A `skip` of -1 matches no frame, so all are ranked. Without `k`, or with one above the count,
// the whole list is returned.
Ranked rank(const std::vector<FrameRecord>& records, const std::vector<float>& ref, int64_t skip,
            std::optional<int64_t> k) {
  if (k && *k < 0) throw ValueError("k must not be negative");
  Ranked out;
  for (size_t j = 0; j < records.size(); ++j)
    if (static_cast<int64_t>(j) != skip) out.emplace_back(static_cast<int64_t>(j), l2(records[j].feat, ref));
  // A stable sort keeps frames at equal distance in index order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (k && static_cast<uint64_t>(*k) < out.size()) out.resize(static_cast<size_t>(*k));
  return out;
}

}  // namespace

std::vector<int64_t> query_motion(const std::string& path, double z) { return outliers(path, z); }
std::vector<int64_t> scene_cuts(const std::string& path, double z) { return outliers(path, z); }

Ranked query_similar(const std::string& path, int64_t ref_i, std::optional<int64_t> k) {
  const auto records = index(path).records;
  const int64_t n = static_cast<int64_t>(records.size());
  const int64_t ref = ref_i < 0 ? ref_i + n : ref_i;
  if (ref < 0 || ref >= n)
    throw IndexRefused("no frame " + std::to_string(ref_i) + ": the file has " + std::to_string(n) + " frame" +
                       (n == 1 ? "" : "s"));
  return rank(records, records[static_cast<size_t>(ref)].feat, ref, k);
}

Ranked search_by_image(const std::string& path, const Frame& query_img, std::optional<int64_t> k) {
  const auto f = feat(query_img);
  std::vector<float> ref(f.size());
  // The query is compared in the same half-precision form as the stored features.
  for (size_t j = 0; j < f.size(); ++j) ref[j] = half_to_float(f[j]);
  return rank(index(path).records, ref, -1, k);
}

// A file whose index cannot be read or proven throws from index(); a false result is about the
// payloads.
std::pair<bool, std::optional<int64_t>> verify(const std::string& path) {
  MediaIndex ix = index(path);
  return check_all(ix);
}

std::pair<bool, std::optional<int64_t>> detail::check_all(MediaIndex& ix) {
  qv5::Sha256 global;
  std::optional<int64_t> bad;
  for (size_t k = 0; k < ix.records.size(); ++k) {
    const Bytes b = payload(ix, ix.records[k]);
    global.update(b);
    // Only the first mismatch is kept, but the loop goes on because the global hash needs all
    // payloads.
    if (!bad && sha256_digest(b) != ix.records[k].sha) bad = static_cast<int64_t>(k);
  }
  return {global.digest() == ix.global_sha && !bad, bad};
}

Info info(const std::string& path) {
  MediaIndex ix = index(path);
  ix.f.close();
  const auto& records = ix.records;
  Info out;
  out.frames = records.size();
  out.fps = ix.fps;
  if (records.empty()) {
    out.resolution = "-";
  } else {
    // Measured from the first frame's time to the last one's, so 5 frames at 10 fps give 0.4 and a
    // single frame gives 0.
    const double span = records.back().t - records.front().t;
    out.duration_s = std::stod(format_fixed(span, 2));
    out.resolution = std::to_string(records.front().W) + "x" + std::to_string(records.front().H);
  }
  const auto size = file_size(path);
  out.bytes = size ? *size : 0;
  return out;
}

void detail::require_verified(MediaIndex& ix, const std::string& path) {
  const auto [ok, bad] = check_all(ix);
  if (ok) return;
  throw ValueError(path + " fails verify (" +
                   (bad ? "frame " + std::to_string(*bad) + " does not match its hash"
                        : std::string("its frames do not match the container's hash")) +
                   "): no copy is made from it");
}

// The new container takes over the source's format: a source without a header digest yields a copy
// without one.
detail::Writer::Writer(MediaIndex& source, const std::string& path) : header_covered_(source.header_covered) {
  require_verified(source, path);
}

ClipResult clip(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path) {
  MediaIndex ix = index(path);
  // Verifies the whole source, so a damaged frame stops the clip even if it is not among
  // `indices`.
  Writer w(ix, path);
  for (int64_t i : indices) {
    const FrameRecord& r = pick(ix, i);
    // A tampered frame is refused, never re-stamped with a fresh hash.
    const Bytes b = checked_payload(ix, i);
    // Times restart at zero and follow the output position: frames 10 and 20 at 10 fps get 0.0 and
    // 0.1.
    w.add(b, frame_time(w.frames(), ix.fps), r.H, r.W, r.C, fit_feature(r.feat));
  }
  ix.f.close();
  const uint64_t bytes = w.write(out_path, ix.fps);
  return {out_path, indices.size(), bytes, w.header_covered()};
}

}  // namespace qv5::media
