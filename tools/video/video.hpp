// The video codec ("QV5V"): a sequence of equally sized integer frames,
// losslessly. Each frame is coded raw, by the intra gradient predictor or by
// block motion compensation from the previous input frame, whichever residual
// is cheapest; the residuals of all frames form one zigzag varint stream and
// the motion vectors of the inter frames a second one, each compressed by the
// back-end that makes it shortest.
//
// Container layout (little-endian), version 2:
//   0 "QV5V"   4 version (2)   5 n (u32)   9 H (u32)   13 W (u32)
//   17 residual back-end id   18 motion back-end id   19 sample type
//   20 n mode bytes, then Lm (u32), motion blob, Lr (u32), residual blob, and
//   a 32-byte SHA-256 over every byte before it followed by every sample as
//   int64 LE, frame after frame: a changed byte anywhere, or a sample that
//   decodes differently, fails the check.
// Version 1 (still read): no sample-type byte (the modes start at 19) and a
// trailer over every sample's low 32 bits (int32 LE) alone; its samples come
// back in the narrowest type that holds them.
// An empty stream is stored as id 0 with a blob of length 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/decode_budget.hpp"
#include "tools/optimize/backends.hpp"

namespace qv5::video {

inline constexpr char MAGIC[] = "QV5V";
inline constexpr int VERSION = 2;
inline constexpr int VERSION_1 = 1;
inline constexpr size_t BLOCK = 16;
inline constexpr size_t SEARCH = 4;
inline constexpr uint8_t M_RAW = 0;
inline constexpr uint8_t M_INTRA = 1;
inline constexpr uint8_t M_INTER = 2;

// The element type of the frames' source, which a decode gives back: a
// lossless round trip returns the type it was given.
enum class SampleType : uint8_t { b1 = 1, u1, u2, u4, u8, i1, i2, i4, i8, f2, f4, f8 };
// The NPY name of `t` ("|u1", "<i2", ...) and its width in bytes.
const char* npy_descr(SampleType t);
size_t sample_width(SampleType t);
// The type of NPY elements of `kind` ('b', 'u', 'i', 'f') and `itemsize`;
// nullopt for any other.
std::optional<SampleType> sample_type_of(char kind, unsigned itemsize);
// Whether `t` holds `x` exactly.
bool sample_fits(SampleType t, int64_t x);
// `x` as `t`'s little-endian bytes (it must fit).
void put_sample(Bytes& out, SampleType t, int64_t x);

// H rows by W columns of signed 64-bit samples, row-major.
struct Frame {
  size_t h = 0, w = 0;
  std::vector<int64_t> v;
  Frame() = default;
  Frame(size_t rows, size_t cols) : h(rows), w(cols), v(rows * cols, 0) {}
  Frame(size_t rows, size_t cols, std::vector<int64_t> samples) : h(rows), w(cols), v(std::move(samples)) {}
  int64_t& at(size_t i, size_t j) { return v[i * w + j]; }
  int64_t at(size_t i, size_t j) const { return v[i * w + j]; }
  bool operator==(const Frame&) const = default;
};

// Intra gradient predictor: r = x - left - up + upper-left (neighbours
// outside the frame count as 0), and its inverse by row then column prefix
// sums. Both wrap modulo 2^64, so the pair is exact for every input.
Frame grad_fwd(const Frame& x);
Frame grad_inv(const Frame& r);

struct MotionPrediction {
  Frame prediction;
  std::vector<int64_t> mvs;  // dy, dx per grid block, blocks in raster order
};
// Exhaustive block matching of `cur` against `prev` (same shape): for every
// block x block grid block the first shift in scan order (dy then dx, each
// -search..search) whose source lies inside `prev` and whose wrapping sum of
// absolute differences is strictly the lowest. Samples outside the grid keep
// `prev`'s values.
MotionPrediction motion_predict(const Frame& cur, const Frame& prev, size_t block = BLOCK,
                                size_t search = SEARCH);
// The prediction `mvs` describes over `prev`, plus `residual` (wrapping).
// ValueError when `mvs` is short or a vector leaves the frame.
Frame motion_reconstruct(const Frame& prev, const std::vector<int64_t>& mvs, const Frame& residual,
                         size_t block = BLOCK);

// The video codec's back-ends: the optimizer's table with plain xz preset 9
// and the codec's own record of which optional libraries are available.
const optimize::Availability& video_availability();
void set_video_availability(const optimize::Availability& a);
Bytes xz_c(BytesView b);
Bytes xz_d(BytesView b);
// The id (in trial order, first wins ties) whose output is shortest; an empty
// input gives (0, "") without running any compressor.
std::pair<int, Bytes> best_codec(BytesView blob);

// Frames of one shape into container bytes, recording `type` as their
// sample type (without one, the narrowest type that holds them). ValueError
// for an empty list, frames of different shapes or a sample `type` does not
// hold.
Bytes encode_frames(const std::vector<Frame>& frames, std::optional<SampleType> type = std::nullopt);

// What a container's header declares: checked as a decode checks it (magic,
// version, length, sample type), nothing inflated.
struct VideoHeader {
  int version = VERSION;
  uint64_t frames = 0;
  size_t h = 0, w = 0;
  std::optional<SampleType> type;  // recorded from version 2 on
};
VideoHeader read_video_header(BytesView blob);

// Receives a decode's samples in order, frame after frame and row after
// row, a piece of a row at a time.
using SampleSink = std::function<void(const int64_t* samples, size_t count)>;

// Decodes container bytes a piece of a row at a time, handing every sample
// to `sink` (which may be empty) as it is rebuilt, and returns the type the
// samples come back in once the trailer matches. The sink sees the samples
// before the trailer is checked: a caller that writes them keeps what it
// wrote back until this returns. From version 2 on, every sample it is
// given fits the recorded type.
// A header declaring more samples than `limit` bytes of output hold is
// refused (DecodeLimitExceeded) before anything is inflated. What the
// decoder holds is bounded by construction and charged against `limit` the
// same way: the frame a motion-compensated frame draws on and the one it
// builds when the next draws on it, in the recorded type (a version 1
// container's as 64-bit samples), the previous row of an intra frame, one
// frame's motion vectors, and pieces of the streams, which are read as the
// frames need them and stop as soon as they pass what the declared frames
// can take. For a version 2 container that is never more than its output.
// A container with anything the encoder never writes (an unknown version,
// mode or type, a back-end id for an empty stream, bytes left over) is
// refused as damaged.
SampleType decode_video_samples(BytesView blob, uint64_t limit, const SampleSink& sink);

struct Video {
  std::vector<Frame> frames;
  SampleType type = SampleType::u1;  // recorded, or for version 1 the narrowest
};
// Every frame of a container, returned only when the trailer matches, as
// decode_video_samples decodes them. It holds them all as 64-bit samples,
// eight bytes a sample whatever the limit allowed, so it is for callers
// that want them all at once (tests, benchmarks); the programs decode with
// decode_video_samples. A decode that runs out of memory is refused as the
// limit refuses.
Video decode_video(BytesView blob, uint64_t limit = DEFAULT_DECODE_LIMIT);
std::vector<Frame> decode_frames(BytesView blob, uint64_t limit = DEFAULT_DECODE_LIMIT);
// The version 1 trailer: SHA-256 of every sample's low 32 bits as int32 LE.
Bytes frames_digest(const std::vector<Frame>& frames);
// The narrowest of uint8, uint16, int16, int32 and int64 that holds every
// sample (uint8 for none).
SampleType narrowest_type(const std::vector<Frame>& frames);

// Frame input: the luma planes of a YUV4MPEG2 stream (its chroma is not
// stored; uint8), or a 3-D NPY array of integers (a fractional float is
// refused). `type`, when given, gets the source's sample type.
std::vector<Frame> read_y4m(const std::string& path);
std::vector<Frame> load_frames(const std::string& path, SampleType* type = nullptr);

// `qv5 video` / `qv5-video`: compress, decompress, verify. Errors are not
// caught; the caller reports them. decompress writes the samples in the
// type the container records (for a version 1 container the narrowest NPY
// integer type that holds them), unless --narrow asks for uint8 of their
// low 8 bits. `prog` names the program in usage errors ("qv5 video" when
// reached through qv5).
int video_main(const std::vector<std::string>& argv, const std::string& prog = "qv5-video");

}  // namespace qv5::video
