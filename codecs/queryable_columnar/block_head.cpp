#include "codecs/queryable_columnar/block_head.hpp"

#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/compress.hpp"
#include "core/decode_budget.hpp"
#include "core/errors.hpp"

namespace qv5::detail {

namespace {

constexpr uint64_t kMaxPiece = uint64_t(1) << 20;
constexpr size_t kOutStep = size_t(1) << 16;

[[noreturn]] void fail(BlockStatus s, uint8_t codec = 0) {
  throw ValueError(block_status_message(s, codec));
}

// The stored block handed out piece by piece.
class Pieces {
 public:
  Pieces(uint64_t clen, const BlockPieceRead& read, uint64_t first_read)
      : clen_(clen), read_(read), step_(std::max<uint64_t>(first_read, 1)) {}

  // The next piece: `want` bytes when the decoder knows what it needs next,
  // else the next step of the growing reads; empty once the block (or the
  // data behind it) ends.
  Bytes next(uint64_t want = 0) {
    if (ended_ || at_ >= clen_) return Bytes();
    const uint64_t n = std::min(want ? std::min(want, kMaxPiece) : step_, clen_ - at_);
    Bytes piece = read_(at_, n);
    at_ += piece.size();
    if (piece.size() < n) ended_ = true;
    step_ = std::min(step_ * 4, kMaxPiece);
    return piece;
  }

 private:
  uint64_t clen_;
  const BlockPieceRead& read_;
  uint64_t step_;
  uint64_t at_ = 0;
  bool ended_ = false;
};

// The decoded text so far, watched for its first line feed.
class Head {
 public:
  explicit Head(uint64_t limit) : limit_(limit) {}
  // Room for the decoder's next output: a pointer and its size.
  char* room(size_t& n) {
    used_ = out_.size();
    if (used_ > limit_) throw DecodeLimitExceeded(limit_);
    const uint64_t left = limit_ - used_;  // one byte past it shows a cell too long
    n = left >= kOutStep ? kOutStep : static_cast<size_t>(left + 1);
    out_.resize(used_ + n);
    return out_.data() + used_;
  }
  // Keeps `produced` bytes of the room; true once a line feed is in.
  bool took(size_t produced) {
    out_.resize(used_ + produced);
    const void* nl = produced ? std::memchr(out_.data() + used_, '\n', produced) : nullptr;
    if (!nl) return false;
    out_.resize(static_cast<size_t>(static_cast<const char*>(nl) - out_.data()));
    return true;
  }
  // The whole text of a block without a line feed.
  Bytes all() {
    if (out_.size() > limit_) throw DecodeLimitExceeded(limit_);
    return std::move(out_);
  }
  Bytes cell() { return std::move(out_); }

 private:
  uint64_t limit_;
  Bytes out_;
  size_t used_ = 0;
};

Bytes xz_head(Pieces& pieces, BytesView first, Head& head) {
  lzma_stream s = LZMA_STREAM_INIT;
  struct End {
    lzma_stream* p;
    ~End() { lzma_end(p); }
  } end{&s};
  lzma_ret r = lzma_auto_decoder(&s, XZ_DECODER_MEMLIMIT, 0);
  if (r == LZMA_MEM_ERROR) fail(BlockStatus::memory_error);
  if (r != LZMA_OK) fail(BlockStatus::lzma_error);
  Bytes piece(first);
  s.next_in = reinterpret_cast<const uint8_t*>(piece.data());
  s.avail_in = piece.size();
  while (true) {
    if (s.avail_in == 0) {
      piece = pieces.next();
      // The block ended inside the stream: refused as the whole decode
      // refuses a block cut short.
      if (piece.empty()) fail(BlockStatus::lzma_error);
      s.next_in = reinterpret_cast<const uint8_t*>(piece.data());
      s.avail_in = piece.size();
    }
    size_t n = 0;
    char* at = head.room(n);
    s.next_out = reinterpret_cast<uint8_t*>(at);
    s.avail_out = n;
    r = lzma_code(&s, LZMA_RUN);
    if (head.took(n - s.avail_out)) return head.cell();
    if (r == LZMA_STREAM_END) return head.all();
    if (r == LZMA_OK || (r == LZMA_BUF_ERROR && s.avail_in == 0)) continue;
    if (r == LZMA_MEM_ERROR) fail(BlockStatus::memory_error);
    fail(BlockStatus::lzma_error);
  }
}

Bytes zstd_head(Pieces& pieces, BytesView first, Head& head) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) fail(BlockStatus::memory_error);
  struct Free {
    ZSTD_DCtx* p;
    ~Free() { ZSTD_freeDCtx(p); }
  } free_ctx{dctx};
  Bytes piece(first);
  ZSTD_inBuffer in{piece.data(), piece.size(), 0};
  // The decoder tells how many bytes its next step takes (the rest of a
  // block header, then the whole block: zstd gives nothing of a block before
  // all of it is in), so the reads after the first are exact.
  size_t hint = 0;
  while (true) {
    if (in.pos == in.size) {
      piece = pieces.next(hint);
      if (piece.empty()) fail(BlockStatus::zstd_corrupt);  // cut short
      in = ZSTD_inBuffer{piece.data(), piece.size(), 0};
    }
    size_t n = 0;
    char* at = head.room(n);
    ZSTD_outBuffer ob{at, n, 0};
    const size_t r = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(r))
      fail(ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? BlockStatus::memory_error
                                                                : BlockStatus::zstd_corrupt);
    if (head.took(ob.pos)) return head.cell();
    if (r == 0) return head.all();  // the frame is complete
    hint = r;
  }
}

}  // namespace

Bytes block_first_cell(uint64_t clen, const BlockPieceRead& read, uint64_t limit, uint64_t first_read) {
  Pieces pieces(clen, read, first_read);
  const Bytes start = pieces.next();
  if (start.empty()) fail(BlockStatus::empty);
  const uint8_t codec = static_cast<uint8_t>(start[0]);
  Head head(limit);
  if (codec == B_BLK_XZ) return xz_head(pieces, BytesView(start).substr(1), head);
  if (codec == B_BLK_ZSTD) return zstd_head(pieces, BytesView(start).substr(1), head);
  fail(BlockStatus::unknown_codec, codec);
}

}  // namespace qv5::detail
