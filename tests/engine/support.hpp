// Fixtures shared by the engine tests: a small line codec and helpers to
// build byte blobs. Scratch directories, codec registration guards and byte
// builders (vi, hex) come from tests/support.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/varint.hpp"
#include "engine/qv5.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/scoped_codec.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::test {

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

// Pseudo-random bytes from a fixed seed.
Bytes random_bytes(size_t n, uint32_t seed = 1);
// Lines of growing numbers, which the line codec shrinks far below xz.
Bytes numbered_lines(size_t lines);
// A compressible text of `lines` lines.
Bytes sample_lines(size_t lines);

}  // namespace qv5::test
