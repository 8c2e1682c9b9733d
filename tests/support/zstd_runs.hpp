// A zstd frame of a run of zeros, for tests of containers whose streams
// inflate far past their own size: four bytes carry 128 KiB.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/bytes.hpp"

namespace qv5::test {

// A zstd frame of `n` zero bytes in run blocks of 128 KiB, four bytes each.
inline Bytes zstd_zero_frame(size_t n) {
  Bytes f("\x28\xB5\x2F\xFD", 4);
  f.push_back('\x00');        // no declared size, no checksum: a window descriptor follows
  f.push_back(char(7 << 3));  // a window of 2^17 bytes
  const size_t block = size_t(128) << 10;
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(block, n - done);
    done += k;
    const uint32_t h = (done == n ? 1u : 0u) | (1u << 1) | static_cast<uint32_t>(k << 3);
    f += {char(h & 0xFF), char((h >> 8) & 0xFF), char((h >> 16) & 0xFF), '\0'};
  }
  return f;
}

}  // namespace qv5::test
