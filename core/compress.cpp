#include "core/compress.hpp"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/errors.hpp"

namespace qv5 {

namespace {

const char* lzma_ret_name(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "LZMA_MEM_ERROR";
    case LZMA_MEMLIMIT_ERROR: return "LZMA_MEMLIMIT_ERROR";
    case LZMA_FORMAT_ERROR: return "LZMA_FORMAT_ERROR";
    case LZMA_OPTIONS_ERROR: return "LZMA_OPTIONS_ERROR";
    case LZMA_DATA_ERROR: return "LZMA_DATA_ERROR";
    case LZMA_BUF_ERROR: return "LZMA_BUF_ERROR";
    case LZMA_PROG_ERROR: return "LZMA_PROG_ERROR";
    case LZMA_UNSUPPORTED_CHECK: return "LZMA_UNSUPPORTED_CHECK";
    default: return "LZMA_ERROR";
  }
}

struct LzmaStream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~LzmaStream() { lzma_end(&s); }
};

}  // namespace

Bytes xz_compress(BytesView data, uint32_t preset) {
  LzmaStream st;
  lzma_ret r = lzma_easy_encoder(&st.s, preset, LZMA_CHECK_CRC64);
  if (r != LZMA_OK) throw LZMAError(std::string("xz: ") + lzma_ret_name(r));
  Bytes out;
  out.resize(lzma_stream_buffer_bound(data.size()));
  st.s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  st.s.avail_in = data.size();
  st.s.next_out = reinterpret_cast<uint8_t*>(out.data());
  st.s.avail_out = out.size();
  while (true) {
    r = lzma_code(&st.s, LZMA_FINISH);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) throw LZMAError(std::string("xz: ") + lzma_ret_name(r));
    if (st.s.avail_out == 0) {
      size_t used = out.size();
      out.resize(out.size() * 2 + 64);
      st.s.next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
      st.s.avail_out = out.size() - used;
    }
  }
  out.resize(st.s.total_out);
  return out;
}

XzDecodeResult xz_decompress(BytesView payload, uint64_t ceiling) {
  LzmaStream st;
  lzma_ret r = lzma_auto_decoder(&st.s, UINT64_MAX, 0);
  if (r != LZMA_OK) throw LZMAError(std::string("xz: ") + lzma_ret_name(r));
  st.s.next_in = reinterpret_cast<const uint8_t*>(payload.data());
  st.s.avail_in = payload.size();
  XzDecodeResult res{{}, false, false, 0};
  const uint64_t limit = ceiling == UINT64_MAX ? ceiling : ceiling + 1;
  // Grow the output as data arrives; never reserve from a declared size.
  size_t chunk = std::min<uint64_t>(std::max<size_t>(payload.size() * 4, 1 << 16), limit);
  Bytes& out = res.data;
  while (true) {
    if (out.size() >= limit) {
      res.over_limit = true;
      break;
    }
    size_t used = out.size();
    size_t grow = static_cast<size_t>(std::min<uint64_t>(chunk, limit - used));
    out.resize(used + grow);
    st.s.next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    st.s.avail_out = grow;
    r = lzma_code(&st.s, LZMA_FINISH);
    out.resize(used + grow - st.s.avail_out);
    if (r == LZMA_STREAM_END) {
      res.complete = true;
      break;
    }
    if (r == LZMA_BUF_ERROR && st.s.avail_in == 0 && st.s.avail_out != 0) break;  // cut short
    if (r != LZMA_OK) throw LZMAError(std::string("xz: ") + lzma_ret_name(r));
    chunk = std::min<size_t>(chunk * 2, size_t(1) << 30);
  }
  if (out.size() > ceiling) res.over_limit = true;
  res.consumed = payload.size() - st.s.avail_in;
  return res;
}

Bytes zstd_compress(BytesView data, int level) {
  Bytes out;
  out.resize(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw ValueError(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

namespace {
struct DStream {
  ZSTD_DStream* d = ZSTD_createDStream();
  ~DStream() { ZSTD_freeDStream(d); }
};
}  // namespace

ZstdDecodeResult zstd_decompress(BytesView payload, uint64_t ceiling) {
  ZstdDecodeResult res{{}, false};
  unsigned long long declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (declared > ceiling) {
      res.over_limit = true;
      return res;
    }
  }
  // Even below the ceiling a declared size is only a claim of the input: a
  // few forged header bytes could ask for gigabytes. The output grows as
  // decoded data arrives instead.
  DStream ds;
  if (!ds.d) throw ValueError("corrupt zstd stream");
  ZSTD_initDStream(ds.d);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  const uint64_t limit = ceiling == UINT64_MAX ? ceiling : ceiling + 1;
  Bytes& out = res.data;
  size_t chunk = ZSTD_DStreamOutSize();
  while (true) {
    if (out.size() >= limit) {
      res.over_limit = true;
      return res;
    }
    size_t used = out.size();
    size_t grow = static_cast<size_t>(std::min<uint64_t>(chunk, limit - used));
    out.resize(used + grow);
    ZSTD_outBuffer ob{out.data() + used, grow, 0};
    size_t r = ZSTD_decompressStream(ds.d, &ob, &in);
    out.resize(used + ob.pos);
    if (ZSTD_isError(r)) throw ValueError("corrupt zstd stream");
    if (r == 0) break;  // frame complete
    if (in.pos == in.size && ob.pos < grow) throw ValueError("corrupt zstd stream");  // truncated
    chunk = std::min<size_t>(chunk * 2, size_t(1) << 30);
  }
  if (out.size() > ceiling) res.over_limit = true;
  return res;
}

}  // namespace qv5
