// How much output one decode may produce.
//
// A container of a few kilobytes can describe gigabytes: a repeat count, a
// declared size or a vocabulary reference used over and over. Decoders keep a
// running total of what they produce against a limit and stop as soon as it
// is passed, and they size nothing from a count that the bytes present could
// not hold. The limit is a parameter: a file a user decompresses on purpose
// gets DEFAULT_DECODE_LIMIT; a reader of files from anywhere passes
// decode_limit_setting(), which QV5_DECODE_LIMIT_MB sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/errors.hpp"

namespace qv5 {

// The engine's ceiling for a file decompressed on purpose (16 GiB).
inline constexpr uint64_t DEFAULT_DECODE_LIMIT = uint64_t(1) << 34;
// QV5_DECODE_LIMIT_MB when it is not set.
inline constexpr uint64_t DEFAULT_DECODE_LIMIT_MB = 4096;

// A decode that would produce more than its limit. Message: "output exceeds
// the decode limit of N MB; raise QV5_DECODE_LIMIT_MB to allow it". Programs
// report it as it is, with status 2.
class DecodeLimitExceeded : public QV5Error {
 public:
  explicit DecodeLimitExceeded(uint64_t limit);
  uint64_t limit() const { return limit_; }

 protected:
  DecodeLimitExceeded(uint64_t limit, const std::string& message) : QV5Error(message), limit_(limit) {}

 private:
  uint64_t limit_;
};

// A container whose streams would inflate past what its own size allows
// (stream_allowance). Caught and reported as DecodeLimitExceeded is.
// Message: "streams inflate past N MB, more than M bytes of container
// allow; set QV5_DECODE_LIMIT_MB above 4096 to decode it".
class StreamAllowanceExceeded : public DecodeLimitExceeded {
 public:
  StreamAllowanceExceeded(uint64_t allowance, uint64_t container);
};

// Streams of a container may inflate to at most kStreamSlack bytes plus
// kStreamRatio times the container's own size. No file of a few kilobytes
// declares how much it will write, and codecs read streams leniently, so
// without this a compressed run of zeros before or after one stream would
// cost gigabytes of memory before any rule could see that no line uses it.
// Real data compresses a few dozen times, rarely past a few hundred; a zero
// run compresses several thousand times.
inline constexpr uint64_t kStreamSlack = uint64_t(32) << 20;
inline constexpr uint64_t kStreamRatio = 512;

// What the streams of a container of `container` bytes may inflate to at
// the default settings: kStreamSlack plus kStreamRatio times its size. An
// encoder writes no container past it, so a default decode reads them all.
uint64_t default_stream_allowance(uint64_t container);

// The bytes the streams of a container of `container` bytes may inflate to
// within `ceiling`. A QV5_DECODE_LIMIT_MB set above its default is the
// user's trust in the file: only the ceiling bounds the streams then.
uint64_t stream_allowance(uint64_t container, uint64_t ceiling);

// The decode limit in bytes for readers of untrusted input, from
// QV5_DECODE_LIMIT_MB (whole megabytes, default 4096; read once). A value
// that is not a whole number of megabytes from 1 to 2^43 is a SettingError.
uint64_t decode_limit_setting();
// The limit of a decode the user asked for: QV5_DECODE_LIMIT_MB when it is
// set, else DEFAULT_DECODE_LIMIT.
uint64_t requested_decode_limit();

// For services that run the qv5 programs on input from outside: sets
// QV5_DECODE_LIMIT_MB in this process's environment to its default when it is
// not set, so that every child decodes within the untrusted budget, also in
// the commands a user would run with the larger ceiling. Call it before
// anything reads the setting.
void pass_decode_limit_to_children();

// The running total of one decode's output. Shared by the workers of a
// parallel decode.
class DecodeBudget {
 public:
  explicit DecodeBudget(uint64_t limit) : limit_(limit) {}
  // The budget of the streams of a container of `container` bytes decoded
  // within `ceiling`: stream_allowance(container, ceiling). Passing it
  // throws StreamAllowanceExceeded when it is the container's size, not the
  // ceiling, that bounds it.
  struct ForContainer {
    uint64_t bytes;
  };
  DecodeBudget(uint64_t ceiling, ForContainer container);
  // The budget of the streams of a container that declares its output (a
  // count and shape of samples or values): `bytes` is the most the streams
  // of that output can take in the container's own form, within `ceiling`.
  // The caller has checked the declared output against the limit first, so
  // a small container that declares a large output reads at every setting
  // that allows that output, and its streams stop as soon as they pass what
  // it declares. Passing it is damage (QV5Error) when it is the declared
  // size, not the ceiling, that bounds it.
  struct ForDeclared {
    u128 bytes;
  };
  DecodeBudget(uint64_t ceiling, ForDeclared declared);
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  uint64_t limit() const { return limit_; }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }

  // Throws DecodeLimitExceeded when `total` bytes are more than the limit.
  // For decoders that append to one buffer: pass its size (plus what is
  // about to be appended).
  void check_total(u128 total) const {
    if (total > limit_) fail();
  }
  // Throws when `n` more bytes on top of what was charged would pass the
  // limit, without charging them: the check before sizing anything from a
  // count or a declared size.
  void require(u128 n) const { check_total(u128(used()) + n); }
  // Adds `n` bytes of output to the total; throws once it passes the limit.
  void charge(u128 n);
  // The same without throwing, for code that may not throw where it runs (a
  // buffer's fill callback): false once the total passes the limit.
  bool try_charge(u128 n);
  // What may still be charged before the limit is passed.
  uint64_t room() const {
    const uint64_t u = used();
    return u < limit_ ? limit_ - u : 0;
  }

  [[noreturn]] void fail() const;

 private:
  uint64_t limit_;
  std::atomic<uint64_t> used_{0};
  // Set when the container's size bounds the budget: its size.
  std::optional<uint64_t> container_;
  // Set when the container's declared output bounds the budget.
  bool declared_ = false;
};

}  // namespace qv5
