// The first cell of a qcolumnar block, decoded from the start of the block
// alone.
//
// The first structured row of a table holds its column names when it is the
// header, and its first cells decide whether it is. A reader that needs only
// that row has no use for the rest of row group 0: both block codecs (xz and
// zstd) decode from the front, so the block is read and decoded piece by
// piece until its first line feed comes out.
#pragma once

#include <cstdint>
#include <functional>

#include "core/bytes.hpp"

namespace qv5::detail {

// Bytes `at` .. `at + n` of one stored block; fewer only where the data ends.
using BlockPieceRead = std::function<Bytes(uint64_t at, uint64_t n)>;

// The text of a block of `clen` stored bytes up to its first line feed (the
// whole decoded block when it holds none), as first_cell(block_decompress(...))
// gives it for a sound block. The first read asks for at most `first_read`
// bytes and every further one four times as many as the one before, up to
// 1 MiB, so a short cell costs one small read.
// A block that fails before its first line feed fails with block_decompress's
// ValueError; damage after it is not seen. More than `limit` decoded bytes
// without a line feed is a DecodeLimitExceeded.
Bytes block_first_cell(uint64_t clen, const BlockPieceRead& read, uint64_t limit,
                       uint64_t first_read = 1024);

// A block of `clen` stored bytes decoded from its front as block_first_cell
// decodes it, each line handed to `line` as it comes out whole (the last
// one when the block ends), until `line` answers true or the block ends;
// the stored bytes read for that, so that a caller that wants the whole
// block reads only the rest. `limit` bounds each line's decoded bytes.
Bytes block_head_lines(uint64_t clen, const BlockPieceRead& read, uint64_t limit,
                       const std::function<bool(BytesView)>& line, uint64_t first_read = 1024);

}  // namespace qv5::detail
