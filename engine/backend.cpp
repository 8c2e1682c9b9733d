// Entropy back ends and the stream set.
#include <new>
#include <unordered_set>

#include "core/compress.hpp"
#include "core/unicode.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"

namespace qv5 {

namespace detail {

Bytes backend_compress(BytesView data, int backend, int preset) {
  if (backend == B_STORED) return Bytes(data);
  if (backend == B_ZSTD) return zstd_compress(data, preset >= 10 ? preset : 3);
  if (preset < 0) throw LZMAError("xz: LZMA_OPTIONS_ERROR");
  return xz_compress(data, static_cast<uint32_t>(preset));
}

namespace {
[[noreturn]] void corrupt(const char* kind) {
  throw QV5Error(std::string("corrupt backend stream (") + kind + ")");
}
}  // namespace

Bytes backend_decompress(BytesView data, int backend, uint64_t ceiling) {
  try {
    if (backend == B_STORED) return Bytes(data);
    if (backend == B_ZSTD) {
      ZstdDecodeResult r;
      try {
        r = zstd_decompress(data, ceiling);
      } catch (const ValueError&) {
        throw QV5Error("corrupt zstd stream");
      }
      if (r.over_limit) throw QV5Error("zstd output exceeds decode ceiling");
      return std::move(r.data);
    }
    XzDecodeResult r = xz_decompress(data, ceiling);
    if (r.over_limit) throw QV5Error("xz output exceeds decode ceiling");
    // A stream cut short would hand back a silently shortened stream; only an
    // empty payload, which no writer produces, reads as empty data.
    if (!r.complete && !data.empty()) corrupt("EOFError");
    return std::move(r.data);
  } catch (const QV5Error&) {
    throw;
  } catch (const LZMAError&) {
    corrupt("LZMAError");
  } catch (const std::bad_alloc&) {
    corrupt("MemoryError");
  } catch (const OSError&) {
    corrupt("OSError");
  } catch (const EOFError&) {
    corrupt("EOFError");
  } catch (const ValueError&) {
    corrupt("ValueError");
  }
}

}  // namespace detail

Packed pack(const StreamMap& streams, int preset, int backend, const std::vector<std::string>& stored) {
  std::unordered_set<std::string> stored_set(stored.begin(), stored.end());
  Packed out;
  put_varint(out.blob, streams.size());
  for (const auto& [name, data] : streams) {
    if (!utf8_valid(name)) throw ValueError("stream name is not valid UTF-8");
    int b = stored_set.count(name) ? B_STORED : backend;
    Bytes payload = detail::backend_compress(data, b, preset);
    if (b < 0 || b > 255) throw ValueError("byte must be in range(0, 256)");
    out.sizes.set(name, {data.size(), payload.size()});
    put_varint(out.blob, name.size());
    out.blob += name;
    out.blob.push_back(static_cast<char>(b));
    put_varint(out.blob, payload.size());
    out.blob += payload;
  }
  return out;
}

StreamMap unpack(BytesView blob, size_t pos, uint64_t ceiling) {
  const size_t total = blob.size();
  auto count = decode_varint(blob, pos);
  if (count.value > total) throw QV5Error("stream count exceeds input size");
  pos = count.pos;
  StreamMap out;
  for (size_t i = 0, n = static_cast<size_t>(count.value); i < n; ++i) {
    auto len = decode_varint(blob, pos);
    pos = len.pos;
    if (len.value > total - pos) throw QV5Error("stream name out of range");
    BytesView name = blob.substr(pos, static_cast<size_t>(len.value));
    utf8_decode_strict(name);  // the decoder's own error on malformed names
    pos += name.size();
    if (pos >= total) throw QV5Error("truncated stream header");
    int backend = byte_at(blob, pos);
    pos += 1;
    auto plen = decode_varint(blob, pos);
    pos = plen.pos;
    if (plen.value > total - pos) throw QV5Error("stream body out of range");
    BytesView payload = blob.substr(pos, static_cast<size_t>(plen.value));
    pos += payload.size();
    out.set(std::string(name), detail::backend_decompress(payload, backend, ceiling));
  }
  return out;
}

}  // namespace qv5
