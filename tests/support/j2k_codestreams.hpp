// Hand-made JPEG 2000 codestreams for the tests of what a decoder sets up
// for the image a codestream declares.
#pragma once

#include <cstdint>

#include "core/bytes.hpp"

namespace qv5::test {

// A JPEG 2000 codestream of a `side` x `side` 8-bit image cut into tiles
// of `tile_w` x `tile_h` that carries only the first tile of each row (or,
// with `every_tile`, all of them), each an empty packet: a few kilobytes
// (a few once compressed) that declare tens of thousands of tiles, each of
// which the library sets up before it decodes anything.
inline Bytes many_tile_codestream(uint32_t side, uint32_t tile_w, uint32_t tile_h, bool every_tile = false) {
  Bytes c;
  auto u16 = [&](uint32_t v) { c += {char(v >> 8), char(v & 0xFF)}; };
  auto u32 = [&](uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  };
  u16(0xFF4F);  // SOC
  u16(0xFF51);  // SIZ: one 8-bit unsigned component
  u16(41);
  u16(0);
  for (uint32_t v : {side, side, 0u, 0u, tile_w, tile_h, 0u, 0u}) u32(v);
  u16(1);
  c += {'\x07', '\x01', '\x01'};
  u16(0xFF52);  // COD: one layer, no decomposition, 64 x 64 blocks, 5/3
  u16(12);
  c += {'\x00', '\x00'};
  u16(1);
  c += {'\x00', '\x00', '\x04', '\x04', '\x00', '\x01'};
  u16(0xFF5C);  // QCD: no quantisation
  u16(4);
  c += {'\x40', '\x40'};
  const uint32_t across = (side + tile_w - 1) / tile_w, down = (side + tile_h - 1) / tile_h;
  for (uint32_t row = 0; row < down; ++row)
    for (uint32_t col = 0; col < (every_tile ? across : 1); ++col) {
      u16(0xFF90);  // SOT: one tile-part of 15 bytes
      u16(10);
      u16(row * across + col);
      u32(15);
      c += {'\x00', '\x01'};
      u16(0xFF93);  // SOD, then an empty packet
      c.push_back('\x00');
    }
  u16(0xFFD9);  // EOC
  return c;
}

}  // namespace qv5::test
