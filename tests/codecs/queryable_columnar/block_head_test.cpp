// The first cell of a block from its start alone: the same text as the whole
// decode gives, little of the block read, damage before the cell refused.
#include <gtest/gtest.h>

#include <string>

#include "codecs/queryable_columnar/block_head.hpp"
#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/compress.hpp"
#include "core/decode_budget.hpp"
#include "core/errors.hpp"

namespace qv5::detail {
namespace {

// A column's cells as a block payload: a short first cell, then many
// varied ones.
Bytes column(const Bytes& first, int rows) {
  Bytes s = first;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < rows; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s += "\nReceived block blk_" + std::to_string(x % 1000003) + " of size " + std::to_string(x % 67108864);
  }
  return s;
}

// The whole decode's text up to its first line feed.
Bytes first_cell(const Bytes& payload) { return payload.substr(0, payload.find('\n')); }

// A block of each codec, whichever would be shorter.
Bytes xz_block(const Bytes& payload) { return Bytes(1, char(B_BLK_XZ)) + xz_compress(payload, 6); }
Bytes zstd_block(const Bytes& payload) { return block_compress(payload, 6, "zstd"); }

struct Reads {
  uint64_t bytes = 0;
  int count = 0;
};

Bytes head_of(const Bytes& blk, Reads& reads, uint64_t limit = MAX_BLOCK_OUT, uint64_t first_read = 1024) {
  return block_first_cell(
      blk.size(),
      [&](uint64_t at, uint64_t n) {
        reads.bytes += n;
        ++reads.count;
        EXPECT_LE(at + n, blk.size());
        return blk.substr(at, n);
      },
      limit, first_read);
}

TEST(BlockFirstCell, AgreesWithTheWholeDecodeReadingLittle) {
  const Bytes big = column("LineId", 4000);
  // The share of the block read at most: xz gives its first bytes out at
  // once, zstd only a whole block of its frame (128 KiB of text), here the
  // first of two.
  struct Case {
    const char* what;
    Bytes blk;
    double share = 1.0;
  } cases[] = {
      {"xz", xz_block(big), 0.1},
      {"zstd", zstd_block(big), 0.9},
      {"xz without a line feed", xz_block(Bytes(5000, 'a'))},
      {"zstd without a line feed", zstd_block(Bytes(5000, 'a'))},
      {"empty first cell", zstd_block(column("", 300))},
      {"one cell", xz_block("x")},
  };
  for (const Case& c : cases) {
    const Bytes& blk = c.blk;
    Reads reads;
    EXPECT_EQ(head_of(blk, reads), first_cell(block_decompress(blk))) << c.what;
    EXPECT_LE(double(reads.bytes), c.share * double(blk.size())) << c.what;
    // Pieces of one byte give the same cell.
    Reads tiny;
    EXPECT_EQ(head_of(blk, tiny, MAX_BLOCK_OUT, 1), first_cell(block_decompress(blk))) << c.what;
  }
}

TEST(BlockFirstCell, RefusesWhatTheWholeDecodeRefuses) {
  const Bytes xz = xz_block(column("LineId", 2000));
  const Bytes zs = zstd_block(column("LineId", 2000));
  ASSERT_EQ(xz[0], char(B_BLK_XZ));
  ASSERT_EQ(zs[0], char(B_BLK_ZSTD));
  struct Case {
    const char* what;
    Bytes blk;
  } cases[] = {
      {"empty", ""},
      {"unknown codec", Bytes("\x07rest")},
      {"xz cut inside its header", xz.substr(0, 8)},
      {"zstd cut inside its first block", zs.substr(0, 12)},
      {"xz garbage", Bytes(1, char(B_BLK_XZ)) + Bytes(64, '\x55')},
      {"zstd garbage", Bytes(1, char(B_BLK_ZSTD)) + Bytes(64, '\x55')},
  };
  for (const Case& c : cases) {
    Reads reads;
    EXPECT_THROW(head_of(c.blk, reads), ValueError) << c.what;
    EXPECT_THROW(block_decompress(c.blk), ValueError) << c.what;
  }
  // A first cell longer than the limit is a decode-limit failure, not a
  // buffer grown without bound.
  const Bytes long_cell = xz_block(Bytes(300000, 'z') + "\nrest");
  Reads reads;
  EXPECT_THROW(head_of(long_cell, reads, 1000), DecodeLimitExceeded);
  EXPECT_EQ(head_of(long_cell, reads, 300000).size(), 300000u);
}

}  // namespace
}  // namespace qv5::detail
