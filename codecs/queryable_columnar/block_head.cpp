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

// The decoded text so far, watched for line feeds: each line that comes out
// whole goes to `line` (the first line alone when there is none), until it
// says that is enough.
class Head {
 public:
  using Line = std::function<bool(BytesView)>;
  Head(uint64_t limit, const Line& line) : limit_(limit), line_(line) {}
  // Room for the decoder's next output: a pointer and its size.
  char* room(size_t& n) {
    used_ = out_.size();
    if (used_ - from_ > limit_) throw DecodeLimitExceeded(limit_);
    const uint64_t left = limit_ - (used_ - from_);  // one byte past it shows a cell too long
    n = left >= kOutStep ? kOutStep : static_cast<size_t>(left + 1);
    out_.resize(used_ + n);
    return out_.data() + used_;
  }
  // Keeps `produced` bytes of the room; true once `line` had enough.
  bool took(size_t produced) {
    out_.resize(used_ + produced);
    size_t at = used_;
    while (true) {
      const void* nl = at < out_.size() ? std::memchr(out_.data() + at, '\n', out_.size() - at) : nullptr;
      if (!nl) break;
      const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - out_.data());
      if (line_(BytesView(out_).substr(from_, end - from_))) {
        out_.resize(end);
        return true;
      }
      from_ = at = end + 1;
    }
    // Only the line being decoded is kept: the ones handed out are done.
    if (from_ > kOutStep) {
      out_.erase(0, from_);
      from_ = 0;
    }
    return false;
  }
  // The block ended: its last line, then the text from the last line feed.
  Bytes all() {
    if (out_.size() - from_ > limit_) throw DecodeLimitExceeded(limit_);
    line_(BytesView(out_).substr(from_));
    return out_.substr(from_);
  }
  // The text of the line that was enough.
  Bytes cell() { return out_.substr(from_); }

 private:
  uint64_t limit_;
  const Line& line_;
  Bytes out_;
  size_t used_ = 0;
  size_t from_ = 0;  // where the line being decoded starts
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

namespace {

// The block decoded from its front until `line` had enough, or to its end.
Bytes decode_head(Pieces& pieces, uint64_t limit, const Head::Line& line) {
  const Bytes start = pieces.next();
  if (start.empty()) fail(BlockStatus::empty);
  const uint8_t codec = static_cast<uint8_t>(start[0]);
  Head head(limit, line);
  if (codec == B_BLK_XZ) return xz_head(pieces, BytesView(start).substr(1), head);
  if (codec == B_BLK_ZSTD) return zstd_head(pieces, BytesView(start).substr(1), head);
  fail(BlockStatus::unknown_codec, codec);
}

}  // namespace

Bytes block_first_cell(uint64_t clen, const BlockPieceRead& read, uint64_t limit, uint64_t first_read) {
  Pieces pieces(clen, read, first_read);
  return decode_head(pieces, limit, [](BytesView) { return true; });
}

Bytes block_head_lines(uint64_t clen, const BlockPieceRead& read, uint64_t limit,
                       const std::function<bool(BytesView)>& line, uint64_t first_read) {
  Bytes stored;
  const BlockPieceRead keep = [&](uint64_t at, uint64_t n) {
    Bytes piece = read(at, n);
    stored += piece;
    return piece;
  };
  Pieces pieces(clen, keep, first_read);
  decode_head(pieces, limit, line);
  return stored;
}

}  // namespace qv5::detail
