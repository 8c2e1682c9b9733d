// Fixtures of the streaming tests: a small run-length line codec registered
// for a domain while a test runs, hand-built framed files and a frame walker.
// Scratch directories and byte builders come from tests/support.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/varint.hpp"
#include "engine/qv5.hpp"
#include "engine/stream.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/scoped_codec.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::stest {

using test::has_codec;
using test::lines_of;
using test::TempDir;
using test::vi;

// A line codec: "meta" holds the line count and the trailing-newline flag,
// "runs" each run of equal lines as (count, length, bytes). Repeated lines
// shrink to almost nothing, distinct ones do not shrink at all, so a test
// picks which frame kind wins. A lying codec appends "!" when decoding.
class RunCodec : public Codec {
 public:
  explicit RunCodec(bool liar = false) : liar_(liar) {}
  bool streamable() const override { return true; }
  LinesResult encode_lines(const std::vector<BytesView>& lines, bool trailing) override;
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines) override;
  Bytes decode(const StreamMap& streams) override;

 private:
  bool liar_;
};

// Registers RunCodec for `domain` while alive and restores the previous
// factory (or none) afterwards.
class ScopedRunCodec : public test::ScopedCodec {
 public:
  explicit ScopedRunCodec(const std::string& domain, bool liar = false);
};

// MAGIC_STREAM, id, varint chunk-line count.
Bytes stream_header(int id, uint64_t chunk_lines = DEFAULT_CHUNK_LINES);
// varint(len(body)) + body.
Bytes frame(BytesView body);
// Appends the integrity trailer over `original`.
Bytes with_trailer(BytesView core, BytesView original);

struct FrameInfo {
  int flag;
  size_t body_len;
};
// Frames of a framed stream file that carries its trailer.
std::vector<FrameInfo> walk_frames(BytesView file);

// An open source over a byte string, handing out at most `step` bytes a read.
class StringSource : public ByteSource {
 public:
  explicit StringSource(Bytes data, size_t step = 7) : data_(std::move(data)), step_(step) {}
  size_t read(char* buf, size_t n) override;
  size_t reads() const { return reads_; }

 private:
  Bytes data_;
  size_t step_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

}  // namespace qv5::stest
