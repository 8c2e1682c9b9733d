// One-shot xz and zstd primitives shared by the engine's back ends, the
// queryable block codec and the harness stream blobs.
//
// Decoders take an output ceiling and never produce more than ceiling + 1
// bytes, so a payload that expands without bound is caught after one byte
// past the limit. Failures carry the library's reason:
//   LZMAError  "xz: <reason>" (data error, memory, truncated input, ...)
//   ValueError "zstd: <reason>"
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>
#include <functional>
#include <optional>

#include "core/bytes.hpp"
#include "core/decode_budget.hpp"

typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace qv5 {

// The memory any xz decoder may use: ample for presets 0-9 (xz -9 needs
// 65 MiB); a payload that asks for more fails with LZMA_MEMLIMIT_ERROR.
inline constexpr uint64_t XZ_DECODER_MEMLIMIT = uint64_t(256) << 20;

// One .xz stream (LZMA2, CRC-64) at `preset` 0-9, made in one call through the
// streaming encoder.
// With `cancel`, the input is fed a slice at a time (the bytes do not depend
// on it) and an empty result comes back as soon as *cancel turns true.
Bytes xz_compress(BytesView data, uint32_t preset, const std::atomic<bool>* cancel = nullptr);
// The same at `preset` with the dictionary no larger than `data` needs (the
// next power of two at or above its size, at least 4 KiB): a standard .xz
// stream whose encoder costs time and memory in proportion to the input, not
// to the preset's dictionary, which matters when many small inputs are
// compressed one by one.
Bytes xz_compress_fitted(BytesView data, uint32_t preset);

// An LZMA2 encoding beyond a plain preset, as the engine tunes it per stream.
// Every setting here still makes a standard .xz stream that any xz decoder
// reads.
struct XzSettings {
  uint32_t preset = 9;       // 0-9: the base the other fields change
  bool extreme = false;      // the preset's extreme variant (slower, often smaller)
  uint32_t dict_size = 0;    // 0: the preset's; else at least LZMA_DICT_SIZE_MIN (4 KiB)
  int lc = -1, lp = -1, pb = -1;  // literal context / position bits; -1: the preset's
  bool crc64 = true;         // false: no check (something else covers integrity)
};

// The dictionary an encoder of `n` bytes needs at most: the next power of
// two at or above n, at least 4 KiB and at most `cap` (the preset's). A
// match can reach no further back than the stream's start, so a larger
// dictionary only costs memory, in the encoder and in every decoder.
uint32_t xz_dict_for(uint64_t n, uint32_t cap);

// One .xz stream of `data` with `s`; with `cancel` as for the preset form.
// With `out_limit`, an empty result also comes back once more than
// *out_limit bytes have come out (read as the run goes, so the caller may
// lower it): the whole stream would be longer still, as an encoder only
// ever appends.
// With `progress`, the input is fed XZ_PROGRESS_SLICE bytes at a time and
// (*progress)(input fed, output made) is called after each slice; false
// stops the run with an empty result. The call may block: the encoder waits.
// The output grows in whole LZMA2 chunks (at most 64 KiB each), so it lags
// the input by up to one chunk; the bytes never depend on the slicing.
// Throws LZMAError on settings the library refuses (lc + lp > 4, say).
inline constexpr size_t XZ_PROGRESS_SLICE = size_t(64) << 10;
using XzProgress = std::function<bool(uint64_t in, uint64_t out)>;
Bytes xz_compress(BytesView data, const XzSettings& s, const std::atomic<bool>* cancel = nullptr,
                  const std::atomic<uint64_t>* out_limit = nullptr, const XzProgress* progress = nullptr);

// One .xz stream of `data` with `s`, as xz_compress makes it, flushed (a
// sync flush: the encoder's dictionary and state go on) after the first
// marks[k] input bytes, each mark within data and in rising order;
// out_at[k] is then the length of the stream up to that flush. A flush
// costs a few bytes of the stream, so the length so far is the length the
// stream would have had ending there, within a few dozen bytes, from one
// encode. With `cancel` as for the preset form.
Bytes xz_compress_marked(BytesView data, const XzSettings& s, const std::vector<uint64_t>& marks,
                         std::vector<uint64_t>& out_at, const std::atomic<bool>* cancel = nullptr);

// The same stream cut into independent blocks of `block_size` bytes that
// `threads` encoders compress at once (xz's multi-threaded mode); any xz
// decoder reads it as one stream.
Bytes xz_compress_blocks(BytesView data, const XzSettings& s, uint64_t block_size, uint32_t threads,
                         const std::atomic<bool>* cancel = nullptr,
                         const std::atomic<uint64_t>* out_limit = nullptr);

// The whole state of an xz encoder with `s` (its dictionary as set).
uint64_t xz_encoder_state(const XzSettings& s);

struct XzDecodeResult {
  Bytes data;
  bool complete;    // the stream end was reached
  bool over_limit;  // more than `ceiling` bytes would come out
  size_t consumed;  // input bytes the decoder used (the stream's length once complete)
};
// Decodes the first .xz (or legacy .lzma) stream in `payload`, stopping after
// ceiling + 1 output bytes. Bytes after the stream are ignored. A payload
// that is exactly one .xz stream declares its size in its index: above the
// ceiling it is over the limit before anything is decoded, and otherwise it
// sizes the output buffer (as far as the payload could plausibly expand).
// Throws LZMAError with the reason's identifier (LZMA_DATA_ERROR,
// LZMA_MEMLIMIT_ERROR past XZ_DECODER_MEMLIMIT, ...).
// With `shared`, the output is also charged to that budget as it is written
// (a few MiB at a time) and the buffer never grows past what the budget has
// left, so streams decoded at once together stay within one limit; a passed
// budget is over the limit.
XzDecodeResult xz_decompress(BytesView payload, uint64_t ceiling, DecodeBudget* shared = nullptr);

// The same decode handed out in pieces of up to `piece` bytes as they come,
// never held whole: `sink` gets every piece in order, and no more than
// ceiling + 1 bytes in all (over_limit tells). `data` stays empty and
// `consumed` is as above. A declared size above the ceiling decodes nothing.
XzDecodeResult xz_decompress_to(BytesView payload, uint64_t ceiling, const std::function<void(BytesView)>& sink,
                                size_t piece = size_t(1) << 20);

// The uncompressed size that a payload which is exactly one .xz stream
// declares in its index; nothing for anything else.
std::optional<uint64_t> xz_declared_size(BytesView payload);

// The whole state of an xz encoder at `preset` (lzma_easy_encoder_memusage).
uint64_t xz_encoder_state(uint32_t preset);
// Memory an xz encoder at `preset` touches for `n` input bytes: its match
// finder grows with the input up to the dictionary size, never past the
// whole state.
uint64_t xz_encoder_footprint(uint64_t n, uint32_t preset);
// The same for a zstd encoder at `level`.
uint64_t zstd_encoder_footprint(uint64_t n, int level);

// One zstd frame with the content size in its header and the frame's own
// content checksum (4 bytes after the last block), at `level`. The checksum
// is what lets a decoder tell a damaged frame from a sound one: without it a
// flipped bit in a block mostly decodes to other bytes of the right length.
// Every zstd decoder checks it when present, and frames written without it
// still decode.
Bytes zstd_compress(BytesView data, int level);
inline constexpr size_t ZSTD_FRAME_CHECK_LEN = 4;

// Turns the content checksum on for frames `cctx` writes from now on (for
// encoders that feed a frame piece by piece).
void zstd_set_frame_check(ZSTD_CCtx* cctx);

struct ZstdDecodeResult {
  Bytes data;
  bool over_limit;
  size_t consumed;  // input bytes the frame took, once it is whole (zstd_decompress_to)
};
// Decodes one zstd frame; a declared size above the ceiling is over the
// limit at once, one below it sizes the output buffer.
// Throws ValueError "corrupt zstd stream" on a zstd error. `shared` as for
// xz_decompress.
ZstdDecodeResult zstd_decompress(BytesView payload, uint64_t ceiling, DecodeBudget* shared = nullptr);

// The same frame handed out in pieces of up to `piece` bytes as they come,
// never held whole: `sink` gets every piece in order and no more than
// ceiling + 1 bytes in all (over_limit tells); `data` stays empty. A declared
// size above the ceiling decodes nothing; a frame that runs past the size it
// declares stops there, a corrupt frame. Bytes after the frame are ignored
// (`consumed` tells where it ended).
// Throws ValueError "corrupt zstd stream" on a zstd error or a frame cut short.
ZstdDecodeResult zstd_decompress_to(BytesView payload, uint64_t ceiling, const std::function<void(BytesView)>& sink,
                                    size_t piece = size_t(1) << 20);

}  // namespace qv5
