// Named components and the component container file.
//
// A Component is a named byte stream that compresses itself into one .xz
// stream (LZMA2, CRC-64) and reports its sizes. The component container file
// stores a list of compressed components:
//
//   magic        7 bytes   "QV5FRM1"
//   count        u32 LE    number of components
//   count times:
//     name_len   u32 LE    byte length of the UTF-8 name
//     name       name_len  UTF-8, no terminator
//     comp_len   u32 LE    byte length of the payload
//     payload    comp_len  the .xz stream
//     raw_len    u32 LE    length of the decompressed data (after the payload)
//
// There is no trailer and no checksum of the file itself; each payload carries
// the CRC-64 of its .xz stream. Bytes after the last record are ignored. This
// format has nothing in common with the engine's container file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"

namespace qv5 {

// One complete .xz stream of `data` at the plain `preset` 0-9 (never the
// extreme variant). Any other preset fails with LZMAError, as liblzma refuses it.
Bytes compress_lzma_stream(BytesView data, int preset = 9);

class Component {
 public:
  Component(std::string name, Bytes data) : name(std::move(name)), raw(std::move(data)) {}

  // Compresses `raw` from scratch and replaces `compressed`; on failure
  // `compressed` keeps its previous value.
  const Bytes& compress(int preset = 9);

  size_t raw_size() const { return raw.size(); }
  // 0 while the component has not been compressed.
  size_t comp_size() const { return compressed ? compressed->size() : 0; }
  // Compressed size as a percentage of the raw size; 0 for an empty `raw`.
  double ratio() const {
    return raw_size() > 0 ? static_cast<double>(comp_size()) / static_cast<double>(raw_size()) * 100
                          : 0.0;
  }

  std::string name;  // UTF-8
  Bytes raw;
  std::optional<Bytes> compressed;
};

namespace component_file {
inline constexpr std::string_view MAGIC = "QV5FRM1";
// The most bytes that one read may decode in total, over all components.
inline constexpr uint64_t DECODE_CEILING = uint64_t(1) << 34;
}  // namespace component_file

using ComponentEntry = std::pair<std::string, Bytes>;

// Writes the components in list order, atomically: every component must have
// been compressed (TypeError otherwise) and every count and length must fit
// in 32 bits (StructError); both are checked before anything is written, so a
// refused call leaves an existing file untouched.
void write_qv5_file(const std::string& output_path, const std::vector<Component>& components);

// Reads a component container file into (name, decompressed data) pairs in
// file order. Errors:
//   AssertionError "Bad magic: b'...'"         wrong or short magic
//   AssertionError "<name>: size mismatch"     decoded length != raw length
//   StructError    "unpack requires a buffer of 4 bytes"  a length field cut short
//   UnicodeDecodeError                         a name that is not UTF-8
//   LZMAError                                  a payload that is not a complete .xz/.lzma stream
//   QV5Error "xz output exceeds decode ceiling"  more than `ceiling` bytes in total
// Each payload is decoded in the automatic format mode: complete streams one
// after another are joined, and bytes after a complete stream that do not
// start another stream are ignored. A payload never decodes to more than its
// recorded raw length plus one byte.
std::vector<ComponentEntry> read_qv5_file(const std::string& input_path,
                                          uint64_t ceiling = component_file::DECODE_CEILING);
// The same, on the bytes of a file already in memory.
std::vector<ComponentEntry> read_qv5_bytes(BytesView file,
                                           uint64_t ceiling = component_file::DECODE_CEILING);

}  // namespace qv5
