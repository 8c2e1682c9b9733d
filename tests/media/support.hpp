// Fixtures shared by the media tests.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/files.hpp"
#include "media/media.hpp"

namespace qv5::media::test {

inline Bytes slurp(const std::string& path) { return read_file(path); }

// A W x H grey frame whose pixels follow (x, y, seed).
inline Frame pattern(uint32_t h, uint32_t w, int seed, uint32_t c = 1) {
  std::vector<uint8_t> px(size_t{h} * w * c);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t k = 0; k < c; ++k)
        px[(size_t{y} * w + x) * c + k] = static_cast<uint8_t>((x * 7 + y * 13 + k * 50 + seed * 31) & 0xff);
  return c == 1 ? Frame::grey(h, w, px) : Frame::colour(h, w, c, px);
}

// Distinct packets "packet-0", "packet-1", ...
inline std::vector<Bytes> packets(size_t n) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) out.push_back("packet-" + std::to_string(i) + std::string(i, 'x'));
  return out;
}

// Offset of frame i's payload in a container of packets without shapes.
inline uint64_t payload_at(const std::string& path, size_t i) {
  auto ix = detail::index(path);
  return ix.payload_start + ix.records[i].off;
}

// The same container in the first layout (magic "QV5VID01", no header
// digest), as files written before the digest was added look.
inline Bytes old_layout(const Bytes& current) {
  const uint64_t n = static_cast<uint8_t>(current[8]) | static_cast<uint8_t>(current[9]) << 8 |
                     static_cast<uint8_t>(current[10]) << 16 | uint64_t{static_cast<uint8_t>(current[11])} << 24;
  const uint64_t d = static_cast<uint8_t>(current[12]);
  const uint64_t digest_at = 17 + n * (53 + 2 * d) + 32;
  return Bytes("QV5VID01") + current.substr(8, digest_at - 8) + current.substr(digest_at + 32);
}

inline void patch(const std::string& path, uint64_t at, BytesView bytes) {
  Bytes b = read_file(path);
  b.replace(at, bytes.size(), bytes);
  write_file(path, b);
}

}  // namespace qv5::media::test
