#include "tools/optimize/backends.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>

#include "core/compress.hpp"
#include "core/errors.hpp"

namespace qv5::optimize {

const char* const CODEC_NAMES[5] = {"xz", "zstd", "bz2", "zlib", "brotli"};

namespace {

constexpr size_t kChunk = 1 << 16;

[[noreturn]] void too_large(const char* name) {
  throw ValueError(std::string(name) + ": decompressed payload exceeds the size its column allows");
}

// Grows `out` by up to one chunk without passing ceiling + 1 bytes; returns
// the number of new bytes, or throws once the ceiling is passed.
size_t grow(Bytes& out, uint64_t ceiling, const char* name) {
  if (out.size() > ceiling) too_large(name);
  const uint64_t left = ceiling - out.size();
  const uint64_t room = left == UINT64_MAX ? left : left + 1;
  const size_t add = static_cast<size_t>(std::min<uint64_t>(std::max(kChunk, out.size()), room));
  out.resize(out.size() + add);
  return add;
}

lzma_options_lzma lzma_opts(bool extreme) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 9 | (extreme ? LZMA_PRESET_EXTREME : 0))) throw LZMAError("xz: bad preset");
  return opt;
}

std::string lzma_reason(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "Memory allocation failed";
    case LZMA_OPTIONS_ERROR: return "Invalid or unsupported options";
    case LZMA_DATA_ERROR: return "Corrupt input data";
    case LZMA_BUF_ERROR: return "Compressed data ended before the end-of-stream marker was reached";
    default: return "Internal error";
  }
}

Bytes xz_c(BytesView data, bool extreme) {
  lzma_options_lzma opt = lzma_opts(extreme);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret r = lzma_raw_encoder(&s, filters);
  if (r != LZMA_OK) throw LZMAError(lzma_reason(r));
  Bytes out(data.size() + data.size() / 16 + 1024, '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  s.avail_in = data.size();
  size_t used = 0;
  while (true) {
    if (used == out.size()) out.resize(out.size() * 2);
    s.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    s.avail_out = out.size() - used;
    r = lzma_code(&s, LZMA_FINISH);
    used = out.size() - s.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) {
      lzma_end(&s);
      throw LZMAError(lzma_reason(r));
    }
  }
  lzma_end(&s);
  out.resize(used);
  return out;
}

Bytes xz_d(BytesView data, bool extreme, uint64_t ceiling) {
  lzma_options_lzma opt = lzma_opts(extreme);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret r = lzma_raw_decoder(&s, filters);
  if (r != LZMA_OK) throw LZMAError(lzma_reason(r));
  struct End {
    lzma_stream* s;
    ~End() { lzma_end(s); }
  } end{&s};
  Bytes out;
  s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  s.avail_in = data.size();
  size_t used = 0;
  while (true) {
    if (used == out.size()) grow(out, ceiling, "xz");
    s.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    s.avail_out = out.size() - used;
    r = lzma_code(&s, LZMA_FINISH);
    used = out.size() - s.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) throw LZMAError(lzma_reason(r));
    if (s.avail_out != 0 && s.avail_in == 0) throw LZMAError(lzma_reason(LZMA_BUF_ERROR));
  }
  out.resize(used);
  if (used > ceiling) too_large("xz");
  return out;
}

Bytes zs_d(BytesView data, uint64_t ceiling) {
  ZstdDecodeResult r = zstd_decompress(data, ceiling);
  if (r.over_limit) too_large("zstd");
  return std::move(r.data);
}

Bytes bz_c(BytesView data) {
  unsigned int cap = static_cast<unsigned int>(data.size() + data.size() / 100 + 601);
  if (data.size() > (size_t(1) << 31)) throw ValueError("bz2: input too large");
  Bytes out(cap, '\0');
  int r = BZ2_bzBuffToBuffCompress(out.data(), &cap, const_cast<char*>(data.data()),
                                   static_cast<unsigned int>(data.size()), 9, 0, 0);
  if (r != BZ_OK) throw ValueError("bz2: compression failed (" + std::to_string(r) + ")");
  out.resize(cap);
  return out;
}

Bytes bz_d(BytesView data, uint64_t ceiling) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw ValueError("bz2: cannot start the decoder");
  struct End {
    bz_stream* s;
    ~End() { BZ2_bzDecompressEnd(s); }
  } end{&s};
  Bytes out;
  s.next_in = const_cast<char*>(data.data());
  s.avail_in = static_cast<unsigned int>(std::min<size_t>(data.size(), UINT32_MAX));
  size_t used = 0;
  while (true) {
    if (used == out.size()) grow(out, ceiling, "bz2");
    s.next_out = out.data() + used;
    const size_t room = std::min<size_t>(out.size() - used, UINT32_MAX);
    s.avail_out = static_cast<unsigned int>(room);
    int r = BZ2_bzDecompress(&s);
    used += room - s.avail_out;
    if (r == BZ_STREAM_END) break;
    if (r != BZ_OK) throw ValueError("bz2: Invalid data stream");
    if (s.avail_out != 0 && s.avail_in == 0)
      throw ValueError("bz2: Compressed data ended before the end-of-stream marker was reached");
  }
  out.resize(used);
  if (used > ceiling) too_large("bz2");
  return out;
}

Bytes zl_c(BytesView data) {
  uLongf cap = compressBound(data.size());
  Bytes out(cap, '\0');
  int r = compress2(reinterpret_cast<Bytef*>(out.data()), &cap, reinterpret_cast<const Bytef*>(data.data()),
                    data.size(), 9);
  if (r != Z_OK) throw ValueError("zlib: compression failed (" + std::to_string(r) + ")");
  out.resize(cap);
  return out;
}

Bytes zl_d(BytesView data, uint64_t ceiling) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) throw ValueError("zlib: cannot start the decoder");
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&s};
  Bytes out;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), UINT32_MAX));
  size_t used = 0;
  while (true) {
    if (used == out.size()) grow(out, ceiling, "zlib");
    s.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    const size_t room = std::min<size_t>(out.size() - used, UINT32_MAX);
    s.avail_out = static_cast<uInt>(room);
    int r = inflate(&s, Z_NO_FLUSH);
    used += room - s.avail_out;
    if (r == Z_STREAM_END) break;
    if (r == Z_BUF_ERROR && s.avail_in == 0)
      throw ValueError("zlib: Error -5 while decompressing data: incomplete or truncated stream");
    if (r != Z_OK && r != Z_BUF_ERROR)
      throw ValueError(std::string("zlib: Error ") + std::to_string(r) + " while decompressing data" +
                       (s.msg ? std::string(": ") + s.msg : std::string()));
  }
  out.resize(used);
  if (used > ceiling) too_large("zlib");
  return out;
}

Bytes br_c(BytesView data) {
  size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  if (cap == 0) cap = data.size() + data.size() / 2 + 1024;
  Bytes out(cap, '\0');
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &cap,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw ValueError("brotli: compression failed");
  out.resize(cap);
  return out;
}

Bytes br_d(BytesView data, uint64_t ceiling) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) throw ValueError("brotli: cannot start the decoder");
  struct End {
    BrotliDecoderState* st;
    ~End() { BrotliDecoderDestroyInstance(st); }
  } end{st};
  Bytes out;
  size_t avail_in = data.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  size_t used = 0;
  while (true) {
    if (used == out.size()) grow(out, ceiling, "brotli");
    size_t avail_out = out.size() - used;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    const size_t room = avail_out;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    used += room - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_ERROR)
      throw ValueError(std::string("brotli: ") +
                       BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st)));
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) throw ValueError("brotli: truncated stream");
  }
  out.resize(used);
  if (used > ceiling) too_large("brotli");
  return out;
}

void check_id(int id) {
  if (id < 0 || id > 4) throw KeyError(std::to_string(id));
}

Availability g_optimizer_avail{};

}  // namespace

Bytes backend_compress(int id, BytesView data, const Availability& avail, bool extreme_xz) {
  check_id(id);
  switch (id) {
    case 1: return avail.zstd ? zstd_compress(data, 19) : xz_c(data, extreme_xz);
    case 2: return bz_c(data);
    case 3: return zl_c(data);
    case 4: return avail.brotli ? br_c(data) : xz_c(data, extreme_xz);
    default: return xz_c(data, extreme_xz);
  }
}

Bytes backend_decompress(int id, BytesView data, const Availability& avail, bool extreme_xz,
                         uint64_t ceiling) {
  check_id(id);
  switch (id) {
    case 1: return avail.zstd ? zs_d(data, ceiling) : xz_d(data, extreme_xz, ceiling);
    case 2: return bz_d(data, ceiling);
    case 3: return zl_d(data, ceiling);
    case 4: return avail.brotli ? br_d(data, ceiling) : xz_d(data, extreme_xz, ceiling);
    default: return xz_d(data, extreme_xz, ceiling);
  }
}

std::vector<int> avail_ids(const Availability& avail) {
  std::vector<int> ids{0, 2, 3};
  if (avail.zstd) ids.push_back(1);
  if (avail.brotli) ids.push_back(4);
  return ids;
}

const Availability& optimizer_availability() { return g_optimizer_avail; }
void set_optimizer_availability(const Availability& a) { g_optimizer_avail = a; }

void append_varints(Bytes& out, const std::vector<int64_t>& vals) {
  for (int64_t x : vals) {
    uint64_t z = zig(x);
    while (z >= 0x80) {
      out.push_back(static_cast<char>((z & 0x7F) | 0x80));
      z >>= 7;
    }
    out.push_back(static_cast<char>(z));
  }
}

Bytes varint_stream(const std::vector<int64_t>& vals) {
  Bytes out;
  out.reserve(vals.size() * 2);
  append_varints(out, vals);
  return out;
}

Unvarint read_varints(BytesView buf, uint64_t n, size_t pos) {
  if (n == 0) return {{}, pos};
  if (pos >= buf.size() || n > buf.size() - pos) throw ValueError("varint stream: fewer bytes than values to read");
  Unvarint r{std::vector<int64_t>(static_cast<size_t>(n)), 0};
  size_t p = pos;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    unsigned s = 0;
    while (true) {
      if (p >= buf.size()) throw ValueError("varint stream: read past the end");
      const unsigned c = byte_at(buf, p++);
      const uint64_t g = c & 0x7F;
      if (g) {
        if (s >= 64 || (s > 57 && (g >> (64 - s)) != 0)) throw ValueError("varint stream: value of 2^64 or more");
        v |= g << s;
      }
      if (!(c & 0x80)) break;
      if (s < 64) s += 7;
    }
    r.values[i] = unzig(v);
  }
  r.pos = p;
  return r;
}

}  // namespace qv5::optimize
