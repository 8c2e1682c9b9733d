// Block codec: one codec byte and an xz or zstd body per block, and the
// worker settings of the block pools.
//
// The decoder core (block_decode) reports failures as status codes and never
// throws, so it can be built without exceptions for other targets; the one
// throw happens in block_decompress.
#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <new>
#include <optional>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/settings.hpp"

namespace qv5::detail {

namespace {

// zstd cannot expand a byte into more than 32768 bytes (an RLE block of
// 128 KiB costs 4 bytes), so a frame claiming more than this per input byte
// is decoded by streaming instead of trusting the claim with one allocation.
constexpr uint64_t kZstdMaxRatio = 65536;

// Grows `out` by up to `want` bytes; false when memory ran out.
bool grow(Bytes& out, size_t want) noexcept {
#if defined(__cpp_exceptions)
  try {
    out.resize(out.size() + want);
  } catch (const std::bad_alloc&) {
    return false;
  }
#else
  out.resize(out.size() + want);
#endif
  return true;
}

BlockStatus xz_decode(BytesView body, Bytes& out, uint64_t ceiling) noexcept {
  lzma_stream s = LZMA_STREAM_INIT;
  struct End {
    lzma_stream* p;
    ~End() { lzma_end(p); }
  } end{&s};
  // Blocks get the limit of every other xz decoder, so that a forged header
  // of a few bytes cannot make the decoder reserve a dictionary of its choice.
  lzma_ret r = lzma_auto_decoder(&s, XZ_DECODER_MEMLIMIT, 0);
  if (r == LZMA_MEM_ERROR) return BlockStatus::memory_error;
  if (r != LZMA_OK) return BlockStatus::lzma_error;
  s.next_in = reinterpret_cast<const uint8_t*>(body.data());
  s.avail_in = body.size();
  const uint64_t limit = ceiling + 1;
  size_t chunk = static_cast<size_t>(
      std::min<uint64_t>(std::max<uint64_t>(uint64_t(body.size()) * 4, 1 << 16), limit));
  while (true) {
    if (out.size() >= limit) return BlockStatus::xz_ceiling;
    size_t used = out.size();
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, limit - used));
    if (!grow(out, want)) return BlockStatus::memory_error;
    s.next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    s.avail_out = want;
    r = lzma_code(&s, LZMA_RUN);
    out.resize(used + want - s.avail_out);
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_OK) {
      // Room left and no input left: the body ended inside the stream. A
      // block cut short is damage (no writer makes one), never a shorter
      // column: refused like any other broken stream.
      if (s.avail_out > 0 && s.avail_in == 0) return BlockStatus::lzma_error;
      chunk = std::min<size_t>(chunk * 2, size_t(1) << 30);
      continue;
    }
    if (r == LZMA_BUF_ERROR && s.avail_in == 0) return BlockStatus::lzma_error;
    if (r == LZMA_MEM_ERROR) return BlockStatus::memory_error;
    return BlockStatus::lzma_error;
  }
  if (out.size() > ceiling) return BlockStatus::xz_ceiling;
  return BlockStatus::ok;
}

BlockStatus zstd_status(size_t code) noexcept {
  return ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation ? BlockStatus::memory_error
                                                                 : BlockStatus::zstd_corrupt;
}

BlockStatus zstd_decode(BytesView body, Bytes& out, uint64_t ceiling) noexcept {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) return BlockStatus::memory_error;
  struct Free {
    ZSTD_DCtx* p;
    ~Free() { ZSTD_freeDCtx(p); }
  } free_ctx{dctx};

  unsigned long long declared = ZSTD_getFrameContentSize(body.data(), body.size());
  if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (declared > ceiling) return BlockStatus::zstd_ceiling;
    const uint64_t plausible = uint64_t(body.size()) * kZstdMaxRatio + (uint64_t(1) << 17);
    if (declared <= plausible) {
      if (!grow(out, static_cast<size_t>(declared))) return BlockStatus::memory_error;
      size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), body.data(), body.size());
      if (!ZSTD_isError(n)) {
        out.resize(n);
        return BlockStatus::ok;
      }
      if (ZSTD_getErrorCode(n) == ZSTD_error_memory_allocation) return BlockStatus::memory_error;
      out.clear();
    }
  }
  // Streaming decode of the first frame, never more than ceiling + 1 bytes.
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  const uint64_t limit = ceiling + 1;
  size_t chunk = ZSTD_DStreamOutSize();
  while (true) {
    if (out.size() >= limit) return BlockStatus::zstd_ceiling;
    size_t used = out.size();
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, limit - used));
    if (!grow(out, want)) return BlockStatus::memory_error;
    ZSTD_outBuffer ob{out.data() + used, want, 0};
    size_t r = ZSTD_decompressStream(dctx, &ob, &in);
    out.resize(used + ob.pos);
    if (ZSTD_isError(r)) return zstd_status(r);
    if (r == 0) break;  // the frame is complete; later bytes are not read
    if (in.pos == in.size && ob.pos < want) return BlockStatus::zstd_corrupt;  // cut short
    chunk = std::min<size_t>(chunk * 2, size_t(1) << 30);
  }
  // The streaming decoder does not hold a frame to the size its header
  // declares; a frame that does not deliver it is damaged.
  if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN &&
      out.size() != declared && out.size() <= ceiling)
    return BlockStatus::zstd_corrupt;
  if (out.size() > ceiling) return BlockStatus::zstd_ceiling;
  return BlockStatus::ok;
}

}  // namespace

BlockStatus block_decode(BytesView blk, Bytes& out, uint64_t ceiling, uint8_t* codec) noexcept {
  out.clear();
  if (blk.empty()) return BlockStatus::empty;
  if (ceiling == UINT64_MAX) --ceiling;  // keep ceiling + 1 representable
  const uint8_t c = static_cast<uint8_t>(blk[0]);
  if (codec) *codec = c;
  BytesView body = blk.substr(1);
  if (c == B_BLK_XZ) return xz_decode(body, out, ceiling);
  if (c == B_BLK_ZSTD) return zstd_decode(body, out, ceiling);
  return BlockStatus::unknown_codec;
}

std::string block_status_message(BlockStatus s, uint8_t codec) {
  switch (s) {
    case BlockStatus::ok: return "";
    case BlockStatus::empty: return "empty qcolumnar block";
    case BlockStatus::unknown_codec: return "unknown qcolumnar block codec " + std::to_string(codec);
    case BlockStatus::xz_ceiling: return "xz block exceeds decode ceiling";
    case BlockStatus::zstd_ceiling: return "zstd block exceeds decode ceiling";
    case BlockStatus::zstd_corrupt: return "corrupt zstd block";
    case BlockStatus::lzma_error: return "corrupt qcolumnar block (LZMAError)";
    case BlockStatus::memory_error: return "corrupt qcolumnar block (MemoryError)";
  }
  return "corrupt qcolumnar block";
}

Bytes block_decompress(BytesView blk, uint64_t ceiling) {
  Bytes out;
  uint8_t codec = 0;
  BlockStatus s = block_decode(blk, out, ceiling, &codec);
  if (s != BlockStatus::ok) throw ValueError(block_status_message(s, codec));
  return out;
}

namespace {

// Payloads up to this size are tried every way: the trials cost little and
// the fixed bytes of each format weigh most on short outputs.
constexpr size_t kTryAllUpTo = size_t(128) << 10;
// A longer payload is judged from its head: how far xz gets on it tells
// repetitive columns (long repeated values, where the extreme setting finds
// the long matches and zstd at level 19 is several times slower for less)
// from literal-heavy ones (hashes, where zstd's literal coding can beat xz
// at about xz's cost).
constexpr size_t kSample = size_t(32) << 10;
// Repetitive: the head compresses below a quarter of its size.
bool repetitive(size_t in, size_t out) { return out * 4 < in; }
// Outputs this short are where zstd's smaller frame most often wins.
constexpr size_t kTinyOutput = 1024;

Bytes tagged(uint8_t codec, Bytes body) {
  body.insert(body.begin(), static_cast<char>(codec));
  return body;
}

Bytes xz_block(BytesView raw, int preset, bool extreme) {
  if (!extreme) return xz_compress_fitted(raw, static_cast<uint32_t>(preset));
  XzSettings s;
  s.preset = static_cast<uint32_t>(preset);
  s.extreme = true;
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, s.preset)) throw LZMAError("xz: LZMA_OPTIONS_ERROR");
  s.dict_size = xz_dict_for(raw.size(), opt.dict_size);
  return xz_compress(raw, s);
}

// The zstd candidate, or none when zstd fails: it is only ever a candidate.
std::optional<Bytes> zstd_block(BytesView raw) {
  try {
    return tagged(B_BLK_ZSTD, zstd_compress(raw, 19));
  } catch (const Error&) {
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

// `best` becomes `cand` when strictly shorter (the earlier candidate wins a
// tie).
void keep_shorter(Bytes& best, std::optional<Bytes> cand) {
  if (cand && cand->size() < best.size()) best = std::move(*cand);
}

}  // namespace

Bytes block_compress(BytesView raw, int xz_preset, std::string_view block_backend) {
  if (block_backend == "zstd") {
    Bytes out(1, static_cast<char>(B_BLK_ZSTD));
    out += zstd_compress(raw, 19);
    return out;
  }
  // A container whose streams are zstd at some level: the blocks take the
  // same level, with no xz trial (that profile is chosen for speed).
  if (block_backend.starts_with("zstd:")) {
    int level = 0;
    const BytesView digits = block_backend.substr(5);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), level);
    if (ec != std::errc() || end != digits.data() + digits.size() || level < 1 || level > 22)
      throw ValueError("invalid block back end: " + std::string(block_backend));
    Bytes out(1, static_cast<char>(B_BLK_ZSTD));
    out += zstd_compress(raw, level);
    return out;
  }
  // Each candidate costs a whole encode, so only those that can pay are
  // tried: the preset, its extreme variant on repetitive payloads, and zstd
  // on short payloads and outputs and where it wins on a literal-heavy head.
  if (raw.size() <= kTryAllUpTo) {
    Bytes best = tagged(B_BLK_XZ, xz_block(raw, xz_preset, false));
    if (repetitive(raw.size(), best.size())) keep_shorter(best, tagged(B_BLK_XZ, xz_block(raw, xz_preset, true)));
    keep_shorter(best, zstd_block(raw));
    return best;
  }
  const BytesView head = raw.substr(0, kSample);
  const size_t head_xz = xz_block(head, xz_preset, false).size();
  Bytes best;
  if (repetitive(head.size(), head_xz)) {
    // The extreme setting is kept only where it does not lose on the head.
    const bool extreme = xz_block(head, xz_preset, true).size() <= head_xz;
    best = tagged(B_BLK_XZ, xz_block(raw, xz_preset, extreme));
    if (best.size() < kTinyOutput) keep_shorter(best, zstd_block(raw));
  } else {
    best = tagged(B_BLK_XZ, xz_block(raw, xz_preset, false));
    // zstd is tried only where it wins on the head: on most text it loses,
    // at a higher cost than xz's.
    const std::optional<Bytes> head_zstd = zstd_block(head);
    if (head_zstd && head_zstd->size() < head_xz) keep_shorter(best, zstd_block(raw));
  }
  return best;
}

int64_t encode_workers() { return static_cast<int64_t>(encode_workers_setting()); }

int64_t decode_workers() { return static_cast<int64_t>(decode_workers_setting()); }

std::unique_ptr<ThreadPool> make_pool(size_t nblocks, int64_t workers) {
  if (workers >= 2 && nblocks >= 2)
    return std::make_unique<ThreadPool>(static_cast<size_t>(std::min<int64_t>(workers, static_cast<int64_t>(nblocks))));
  return nullptr;
}

std::unique_ptr<ThreadPool> make_pool(size_t nblocks) { return make_pool(nblocks, encode_workers()); }

std::vector<Bytes> compress_many(const std::vector<Bytes>& payloads, int preset, ThreadPool* pool,
                                 std::string_view block_backend) {
  const std::string backend(block_backend);
  return map_ordered<Bytes>(pool, payloads.size(), [&](size_t i) {
    return block_compress(payloads[i], preset, backend);
  });
}

}  // namespace qv5::detail
