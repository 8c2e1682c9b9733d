// One-shot xz and zstd primitives shared by the engine's back ends, the
// queryable block codec and the harness stream blobs.
//
// Decoders take an output ceiling and never produce more than ceiling + 1
// bytes, so a payload that expands without bound is caught after one byte
// past the limit. Failures carry the library's reason:
//   LZMAError  "xz: <reason>" (data error, memory, truncated input, ...)
//   ValueError "zstd: <reason>"
#pragma once

#include <cstdint>

#include "core/bytes.hpp"

namespace qv5 {

// One .xz stream (LZMA2, CRC-64) at `preset` 0-9, made in one call through the
// streaming encoder.
Bytes xz_compress(BytesView data, uint32_t preset);

struct XzDecodeResult {
  Bytes data;
  bool complete;    // the stream end was reached
  bool over_limit;  // more than `ceiling` bytes would come out
  size_t consumed;  // input bytes the decoder used (the stream's length once complete)
};
// Decodes the first .xz (or legacy .lzma) stream in `payload`, stopping after
// ceiling + 1 output bytes. Bytes after the stream are ignored. Throws
// LZMAError with the reason's identifier (LZMA_DATA_ERROR, ...).
XzDecodeResult xz_decompress(BytesView payload, uint64_t ceiling);

// One zstd frame with the content size in its header, at `level`.
Bytes zstd_compress(BytesView data, int level);

struct ZstdDecodeResult {
  Bytes data;
  bool over_limit;
};
// Decodes one zstd frame; uses the declared size when present, else streams.
// Throws ValueError "corrupt zstd stream" on a zstd error.
ZstdDecodeResult zstd_decompress(BytesView payload, uint64_t ceiling);

}  // namespace qv5
