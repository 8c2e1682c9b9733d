// A small writer of synthetic DICOM files for the codec's tests and bench:
// an optional preamble with "DICM", optional file meta information (explicit
// VR little endian), and a data set in implicit or explicit VR little endian
// or explicit VR big endian, ending with native or encapsulated PixelData.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace qv5::test {

inline const std::string TS_IMPLICIT_LE = "1.2.840.10008.1.2";
inline const std::string TS_EXPLICIT_LE = "1.2.840.10008.1.2.1";
inline const std::string TS_EXPLICIT_BE = "1.2.840.10008.1.2.2";
inline const std::string TS_J2K_LOSSLESS = "1.2.840.10008.1.2.4.90";

constexpr uint32_t tag(uint16_t group, uint16_t element) {
  return (uint32_t(group) << 16) | element;
}
inline constexpr uint32_t TAG_SAMPLES = tag(0x0028, 0x0002);
inline constexpr uint32_t TAG_FRAMES = tag(0x0028, 0x0008);
inline constexpr uint32_t TAG_ROWS = tag(0x0028, 0x0010);
inline constexpr uint32_t TAG_COLUMNS = tag(0x0028, 0x0011);
inline constexpr uint32_t TAG_BITS = tag(0x0028, 0x0100);
inline constexpr uint32_t TAG_PIXEL_DATA = tag(0x7FE0, 0x0010);

struct DicomElement {
  std::string vr;   // two letters
  Bytes value;      // as it is written; a big-endian file gets it swapped by `words`
  size_t word = 0;  // 2 or 4: swap these units for big endian; 0: bytes
};

struct DicomFile {
  bool preamble = true;
  bool meta = true;
  std::string transfer_syntax = TS_EXPLICIT_LE;
  bool implicit = false;
  bool big_endian = false;
  // The data set without PixelData, by tag (kept sorted by the map).
  std::map<uint32_t, DicomElement> elements;
  // Native pixel bytes (written with their exact length, odd or even), or
  // the fragments of encapsulated data when `fragments` is set.
  std::optional<Bytes> pixels;
  std::optional<std::vector<Bytes>> fragments;
  std::string pixel_vr = "OW";
  Bytes trailer;  // raw bytes after the PixelData element

  static DicomElement us(uint16_t v) { return {"US", Bytes{char(v & 0xFF), char(v >> 8)}, 2}; }
  static DicomElement text(const std::string& vr, std::string s, char pad = ' ') {
    if (s.size() % 2) s.push_back(pad);
    return {vr, s, 0};
  }

  // An image of `rows` x `cols` with the given samples, bits and frames.
  void set_image(uint16_t rows, uint16_t cols, uint16_t samples, uint16_t bits, int frames = 1,
                 bool is_signed = false) {
    elements[TAG_SAMPLES] = us(samples);
    elements[tag(0x0028, 0x0004)] = text("CS", samples == 3 ? "RGB" : "MONOCHROME2");
    if (frames > 1) elements[TAG_FRAMES] = text("IS", std::to_string(frames));
    elements[TAG_ROWS] = us(rows);
    elements[TAG_COLUMNS] = us(cols);
    elements[TAG_BITS] = us(bits);
    elements[tag(0x0028, 0x0101)] = us(bits);
    elements[tag(0x0028, 0x0102)] = us(static_cast<uint16_t>(bits - 1));
    elements[tag(0x0028, 0x0103)] = us(is_signed ? 1 : 0);
    pixel_vr = bits > 8 ? "OW" : "OB";
  }

  DicomFile() {
    elements[tag(0x0008, 0x0016)] = text("UI", "1.2.840.10008.5.1.4.1.1.2", '\0');
    elements[tag(0x0008, 0x0060)] = text("CS", "CT");
    elements[tag(0x0010, 0x0010)] = text("PN", "Test^Patient");
    elements[tag(0x0010, 0x0020)] = text("LO", "QV5-0001");
  }

  Bytes write() const {
    Bytes out;
    if (preamble) out = Bytes(128, '\0') + "DICM";
    if (meta) {
      Bytes group;
      put_element(group, tag(0x0002, 0x0001), {"OB", Bytes("\x00\x01", 2), 0}, false, false);
      put_element(group, tag(0x0002, 0x0002), text("UI", "1.2.840.10008.5.1.4.1.1.2", '\0'), false,
                  false);
      put_element(group, tag(0x0002, 0x0003), text("UI", "1.2.3.4.5.6.7", '\0'), false, false);
      put_element(group, tag(0x0002, 0x0010), text("UI", transfer_syntax, '\0'), false, false);
      Bytes len;
      put_u32le(len, static_cast<uint32_t>(group.size()));
      put_element(out, tag(0x0002, 0x0000), {"UL", len, 4}, false, false);
      out += group;
    }
    for (const auto& [t, e] : elements) put_element(out, t, e, implicit, big_endian);
    if (fragments) {
      put_tag(out, TAG_PIXEL_DATA, big_endian);
      if (!implicit) out += "OB" + Bytes(2, '\0');
      put_u32(out, 0xFFFFFFFFu, big_endian);
      for (const Bytes& f : *fragments) {
        put_tag(out, tag(0xFFFE, 0xE000), big_endian);
        put_u32(out, static_cast<uint32_t>(f.size()), big_endian);
        out += f;
      }
      put_tag(out, tag(0xFFFE, 0xE0DD), big_endian);
      put_u32(out, 0, big_endian);
    } else if (pixels) {
      put_element(out, TAG_PIXEL_DATA, {pixel_vr, *pixels, pixel_vr == "OW" ? 2u : 0u}, implicit,
                  big_endian);
    }
    return out + trailer;
  }

 private:
  static void put_u16(Bytes& out, uint16_t v, bool be) {
    if (be)
      out += {char(v >> 8), char(v & 0xFF)};
    else
      out += {char(v & 0xFF), char(v >> 8)};
  }
  static void put_u32(Bytes& out, uint32_t v, bool be) {
    if (be) {
      put_u16(out, static_cast<uint16_t>(v >> 16), true);
      put_u16(out, static_cast<uint16_t>(v), true);
    } else {
      put_u32le(out, v);
    }
  }
  static void put_tag(Bytes& out, uint32_t t, bool be) {
    put_u16(out, static_cast<uint16_t>(t >> 16), be);
    put_u16(out, static_cast<uint16_t>(t & 0xFFFF), be);
  }
  static void put_element(Bytes& out, uint32_t t, const DicomElement& e, bool implicit, bool be) {
    put_tag(out, t, be);
    Bytes v = e.value;
    if (be && e.word > 1)
      for (size_t i = 0; i + e.word <= v.size(); i += e.word)
        std::reverse(v.begin() + i, v.begin() + i + e.word);
    const bool long_form =
        e.vr == "OB" || e.vr == "OW" || e.vr == "SQ" || e.vr == "UN" || e.vr == "UT";
    if (implicit) {
      put_u32(out, static_cast<uint32_t>(v.size()), be);
    } else if (long_form) {
      out += e.vr + Bytes(2, '\0');
      put_u32(out, static_cast<uint32_t>(v.size()), be);
    } else {
      out += e.vr;
      put_u16(out, static_cast<uint16_t>(v.size()), be);
    }
    out += v;
  }
};

// Smooth anatomy-like samples with a little noise: `frames` frames of rows x
// cols x samples, little-endian when bits is 16, single bytes otherwise.
inline Bytes make_pixels(size_t rows, size_t cols, size_t samples, int bits, int frames = 1,
                         uint64_t seed = 1) {
  Bytes out;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto rnd = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const double cr = rows / 2.0, cc = cols / 2.0;
  for (int f = 0; f < frames; ++f)
    for (size_t r = 0; r < rows; ++r)
      for (size_t c = 0; c < cols; ++c)
        for (size_t s = 0; s < samples; ++s) {
          const double dr = (r - cr) / (rows + 1.0), dc = (c - cc) / (cols + 1.0);
          const double d = dr * dr + dc * dc;
          double v = d < 0.16 ? 1000.0 + 400.0 * (0.16 - d) + 30.0 * s + 10.0 * f : 24.0 + 8.0 * f;
          v += static_cast<double>(rnd() % 9) - 4.0;
          if (bits == 16) {
            const auto u = static_cast<uint16_t>(v);
            out += {char(u & 0xFF), char(u >> 8)};
          } else {
            out.push_back(static_cast<char>(static_cast<int>(v / 8.0) & 0xFF));
          }
        }
  return out;
}

}  // namespace qv5::test
