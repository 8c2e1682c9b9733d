// qv5_media: a queryable, verifiable container of frames.
//
// A media container file holds a sequence of payloads (the lossless PNG of a
// frame, or an opaque packet handed in by the caller) behind an index that
// every query reads without touching the payloads. All integers unsigned
// little-endian, floats IEEE 754 single precision, n frames, d feature values:
//
//   0                  8   MAGIC "QV5VID02"
//   8                  4   u32 frame count n
//   12                 1   u8  feature dimension d (always 64 when written here)
//   13                 4   f32 frames per second
//   17                 n x (53 + 2d) frame records:
//                            u64 off   payload offset from the payload start
//                            u32 ln    payload length
//                            f32 t     frame time in seconds
//                            u16 H, u16 W, u8 C   frame shape
//                            32  SHA-256 of the payload's ln bytes
//                            2d  feature, d binary16 values
//   17 + n(53 + 2d)    32  global hash: SHA-256 of all payloads in record order
//   49 + n(53 + 2d)    32  header digest: SHA-256 of every byte before it
//   81 + n(53 + 2d)    ..  payloads back to back (the payload start); the file
//                          ends where the last of them ends
//
// The header digest covers the header, the records and the global hash, so
// a changed field of the index is refused before anything reads it; the
// payloads are covered by their frame hashes and the global hash, and the
// index fixes where they end, so bytes appended to the file are refused too.
// Files of the first layout (MAGIC_V1 "QV5VID01": no header digest, the
// payloads follow the global hash) still read; nothing covers their header
// or records, and a copy made from one (clip, redact) keeps that layout.
//
// The hashes are plain SHA-256 with no key: they catch accidents and naive
// edits, not a forger who rewrites the hashes along with the bytes.
//
// The perceptual feature of a frame is its grey plane (the plain mean of its
// channels, truncated to 8 bits) reduced to 8 x 8 by area averaging (every
// output pixel is the mean of the source area it covers, fractional pixels
// weighted by their coverage, rounded to the nearest 8-bit value), read row
// by row as floats, with their mean subtracted, stored as binary16.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.hpp"

namespace qv5::media {

inline constexpr char MAGIC[] = "QV5VID02";
inline constexpr char MAGIC_V1[] = "QV5VID01";

// A frame array: H x W (ndim 2) or H x W x C (ndim 3), rows first. Decoded
// 16-bit PNGs fill px16 instead of px (bits 16).
struct Frame {
  uint32_t H = 0, W = 0, C = 1;
  int ndim = 2;
  int bits = 8;
  std::vector<uint8_t> px;
  std::vector<uint16_t> px16;

  static Frame grey(uint32_t h, uint32_t w, std::vector<uint8_t> px = {});
  static Frame colour(uint32_t h, uint32_t w, uint32_t c, std::vector<uint8_t> px = {});
  size_t size() const { return size_t{H} * W * C; }
  bool operator==(const Frame&) const = default;
};

struct FrameRecord {
  uint64_t off = 0;
  uint32_t ln = 0;
  double t = 0;  // the stored single-precision value
  uint32_t H = 0, W = 0, C = 0;
  Bytes sha;                // 32 bytes (fewer in a cut-short file)
  std::vector<float> feat;  // the stored binary16 values, widened
};

struct BuildResult {
  std::string path;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t payload_start = 0;
};

struct PayloadOptions {
  std::optional<std::vector<std::vector<double>>> feats;  // flattened, row-major
  std::vector<std::array<int64_t, 3>> shapes;             // (H, W, C); empty: (0, 0, 1)
  double fps = 30.0;
};

BuildResult build_payloads(const std::vector<Bytes>& payloads, const std::string& out_path,
                           const PayloadOptions& opts = {});
BuildResult build(const std::vector<Frame>& frames, const std::string& out_path, double fps = 30.0);
// The same over a source that yields frames once (nullopt at the end); each
// frame is encoded as it arrives and not kept.
BuildResult build(const std::function<std::optional<Frame>()>& next, const std::string& out_path,
                  double fps = 30.0);

// Frames of a video: a ".y4m" path (any letter case) through the raw luma
// reader, anything else through the FFmpeg plug-in (RGB, 3 channels).
std::vector<Frame> frames_from_video(const std::string& path, int64_t max_frames = 120,
                                     int64_t every = 1);
// The frame rate a video's own header records (a ".y4m" path's F token), or
// 0 when it records none this reader takes.
double video_frame_rate(const std::string& path);

std::vector<int64_t> query_time(const std::string& path, double t0, double t1);
std::vector<int64_t> query_motion(const std::string& path, double z = 1.0);
std::vector<int64_t> scene_cuts(const std::string& path, double z = 2.5);

using Ranked = std::vector<std::pair<int64_t, double>>;
// k absent returns every candidate; a negative k is refused (ValueError). A
// negative ref_i counts from the end and the frame it names is skipped.
Ranked query_similar(const std::string& path, int64_t ref_i, std::optional<int64_t> k = 5);
Ranked search_by_image(const std::string& path, const Frame& query_img, std::optional<int64_t> k = 5);

// The frame (decoded) and its hash as 64 hex digits; the payload is proven
// against its hash before anything is written to out_file (empty: none).
// The PNG must have the shape the index records, and is decoded in a
// confined child (detail::png_decode_confined).
std::pair<Frame, std::string> get(const std::string& path, int64_t i, const std::string& out_file = "");
// The same without a decode: the stored payload, proven by its hash, is
// written to out_file as it is; returns the hash.
std::string get_stored(const std::string& path, int64_t i, const std::string& out_file = "");
// (ok, first frame whose own hash fails).
std::pair<bool, std::optional<int64_t>> verify(const std::string& path);

struct Info {
  uint64_t frames = 0;
  double fps = 0;
  std::optional<double> duration_s;  // absent (the integer 0) without frames
  std::string resolution;
  uint64_t bytes = 0;
};
Info info(const std::string& path);

struct ClipResult {
  std::string path;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  bool header_covered = true;  // false: written in the first layout, as its source
};
struct RedactResult {
  std::string path;
  uint64_t frames = 0;
  uint64_t redacted = 0;
  bool header_covered = true;  // false: written in the first layout, as its source
};
// Both prove every payload they copy against its frame hash first and refuse
// (ValueError "frame {i} integrity check failed") rather than re-stamp a
// tampered frame; both take frames as `get` does (-1 the last) and refuse
// one the file does not hold (IndexRefused "no frame {i}: ..."). The output
// replaces out_path atomically, so it may name the source. A copy of a first-layout file is written in that layout: its
// header digest would otherwise vouch for a rate, times and shapes that
// nothing proved in the source.
ClipResult clip(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path);
RedactResult redact(const std::string& path, const std::vector<int64_t>& indices,
                    const std::string& out_path);

// An animated GIF (loop forever, int(1000 / fps) ms a frame); nothing is
// written for no indices. fps must be positive.
std::string export_gif(const std::string& path, const std::vector<int64_t>& indices,
                       const std::string& out_gif, double fps = 10.0);

// `qv5 media WORDS...`: 0, or 2 for usage errors and a failed verify.
int cli(const std::vector<std::string>& words);

namespace detail {

inline constexpr size_t RSZ = 21;  // u64 u32 f32 u16 u16 u8, packed
inline constexpr size_t FDIM = 64;

struct MediaIndex {
  std::ifstream f;
  std::vector<FrameRecord> records;
  Bytes global_sha;
  uint64_t payload_start = 0;
  double fps = 0;
  uint64_t file_size = 0;
  // False for a file of the first layout, whose header and records no
  // digest covers.
  bool header_covered = true;
};

// Opens a container and reads its index: the one way in for every reader.
// A file of the current layout whose header digest does not match, or whose
// size is not where its last payload ends, is refused (InvalidFile).
MediaIndex index(const std::string& path);
// The payload's bytes, at most as many as the file still holds.
Bytes payload(MediaIndex& ix, const FrameRecord& r);

Bytes png_encode(const Frame& fr);
// An all-zero frame's PNG, written a row at a time.
Bytes png_encode_blank(uint32_t H, uint32_t W, uint32_t C);
// PNGs over these limits are refused before their pixels are allocated.
inline constexpr uint32_t PNG_MAX_SIDE = 65535;
inline constexpr uint64_t PNG_MAX_CHUNK = 64u << 20;

// The decoded shape a PNG's own header gives: H x W x C samples of 8 bits
// (1-, 2- and 4-bit images widened) or 16 bits.
struct PngShape {
  uint32_t H = 0, W = 0, C = 1;
  int bits = 8;
  bool interlaced = false;
  int depth = 8;  // the PNG's own bits per sample (1, 2, 4, 8 or 16)
  uint64_t bytes() const { return uint64_t{H} * W * C * (bits / 8); }
  // The image as the PNG stores it, rows packed at its own depth: what a
  // decoder holds of an interlaced one, whose passes are whole only at the end.
  uint64_t packed_bytes() const { return uint64_t{H} * ((uint64_t{W} * C * depth + 7) / 8); }
};
// Read from the header's bytes alone; ValueError "cannot identify image
// file: ..." for anything that is not a PNG header this decoder takes.
PngShape png_shape(BytesView b);
// The shape of the PNG `b`, refused (ValueError naming `what`) where it
// differs from the `declared` one, its decoded size checked against the
// decode limit: all before a decoder sees the bytes.
PngShape png_plan(BytesView b, const std::optional<PngShape>& declared, const std::string& what);
// Decodes `b` (of the shape png_plan gave) in a confined child whose memory
// is twice the image packed at its own depth plus 64 MiB, never past the
// decode limit plus 64 MiB; the decoded rows (samples 16-bit little-endian where bits is 16)
// reach `receive` in order, in pieces. libpng never reads the untrusted
// bytes in this process: a limit hit is AllowanceExceeded naming `what`.
void png_decode_confined(BytesView b, const PngShape& plan, const std::string& what,
                         const std::function<void(BytesView)>& receive);
// The whole frame, decoded confined; `declared` is the shape its container
// records (none: the PNG's own).
Frame png_decode(BytesView b, const std::optional<PngShape>& declared = std::nullopt,
                 const std::string& what = "the PNG image");
std::array<uint16_t, FDIM> feat(const Frame& fr);

}  // namespace detail

}  // namespace qv5::media
