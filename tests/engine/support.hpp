// Fixtures shared by the engine tests: a private directory, small codecs
// registered for one test only, and helpers to build byte blobs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/varint.hpp"
#include "engine/qv5.hpp"

namespace qv5::test {

// A fresh directory under the temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, BytesView data) const;
  const std::string& dir() const { return dir_; }
  // Names of the entries in the directory.
  std::vector<std::string> entries() const;

 private:
  std::string dir_;
};

// Registers `factory` for `domain` for the life of the guard and then puts
// back whatever was registered before (or nothing).
class ScopedCodec {
 public:
  ScopedCodec(const std::string& domain, CodecFactory factory);
  ~ScopedCodec();

 private:
  std::string domain_;
  CodecFactory previous_;
};

// A line codec: decimal lines as deltas in "nums", other lines' lengths in
// "lens" and text in "text", one mode byte per line in "modes", a
// trailing-newline flag in "flags". Honours max_lines. What `decode` does to the rebuilt bytes
// is adjustable so that a broken codec can be made from it.
struct LineCodec : Codec {
  enum class Fault { none, flip_at_100, drop_last, append };
  Fault fault = Fault::none;
  std::vector<std::string> stored;
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines) override;
  Bytes decode(const StreamMap& streams) override;
  std::vector<std::string> stored_streams() const override { return stored; }
};

CodecFactory line_codec(LineCodec::Fault fault = LineCodec::Fault::none,
                        std::vector<std::string> stored = {});

// Bytes of a varint, for building stream sets by hand.
inline Bytes vi(uint64_t v) { return encode_varint(v); }
// Pseudo-random bytes from a fixed seed.
Bytes random_bytes(size_t n, uint32_t seed = 1);
// Lines of growing numbers, which the line codec shrinks far below xz.
Bytes numbered_lines(size_t lines);
// A compressible text of `lines` lines.
Bytes sample_lines(size_t lines);

// Runs f with standard output captured and returns what it printed.
template <class F>
std::string capture_stdout(F&& f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

}  // namespace qv5::test
