// Pieces shared by the sources of qv5_media.
#pragma once

#include "engine/stream.hpp"
#include "media/media.hpp"

namespace qv5::media::detail {


// i / fps; fps 0 is a division by zero, not an infinite time.
double frame_time(uint64_t i, double fps);
// Refuses a negative, infinite or NaN frame rate (ValueError).
void check_fps(double fps);

// A stored feature (widened) back in binary16, padded or cut to FDIM.
std::array<uint16_t, FDIM> fit_feature(const std::vector<float>& values);

// The record at position i (negative counts from the end); IndexError
// outside -n .. n-1.
const FrameRecord& pick(const MediaIndex& ix, int64_t i);
// That record's payload, proven against its frame hash: ValueError
// "frame {i} integrity check failed" otherwise.
Bytes checked_payload(MediaIndex& ix, int64_t i);
// What `verify` checks: every frame against its hash and the payloads, in
// index order, against the global hash. {ok, first tampered frame}.
std::pair<bool, std::optional<int64_t>> check_all(MediaIndex& ix);
// Refuses (ValueError) a source that fails those checks: a copy made from
// it would carry fresh hashes and pass `verify`, hiding the damage.
void require_verified(MediaIndex& ix, const std::string& path);

// Reads the file `staged` back as `verify` does; RequestRefused naming
// `out_path` when it would not pass.
void check_written(const std::string& staged, const std::string& out_path);

// Collects records and payloads in memory, then writes the whole container
// in one pass; the file replaces out_path only once it is complete.
class Writer {
 public:
  // A new file, in the current layout.
  Writer() = default;
  // A file made from an opened source (clip, redact): every such road goes
  // through here. The source must pass verify, and the copy is written in
  // the source's layout: a digest over a header and index that nothing
  // proved (a first-layout source) would vouch for a changed rate, time or
  // shape, so the copy keeps the doubt `verify` states for its source.
  Writer(MediaIndex& source, const std::string& path);
  void add(BytesView bytes, double t, int64_t H, int64_t W, int64_t C, const std::array<uint16_t, FDIM>& feat);
  // Returns the size of the written file.
  uint64_t write(const std::string& out_path, double fps);
  uint64_t frames() const { return frames_; }
  uint64_t payload_start() const { return payload_start_; }
  // False when the file is written in the first layout (no header digest).
  bool header_covered() const { return header_covered_; }

 private:
  bool header_covered_ = true;
  Bytes index_;
  Bytes payloads_;
  qv5::Sha256 global_;
  uint64_t frames_ = 0;
  uint64_t payload_start_ = 0;
};

}  // namespace qv5::media::detail
