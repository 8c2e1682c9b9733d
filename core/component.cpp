#include "core/component.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"

namespace qv5 {

namespace {

constexpr uint64_t U32_MAX = std::numeric_limits<uint32_t>::max();

void put_u32_checked(Bytes& out, uint64_t v) {
  if (v > U32_MAX) throw StructError("'I' format requires 0 <= number <= 4294967295");
  put_u32le(out, static_cast<uint32_t>(v));
}

// Reads as a file read does: at most `n` bytes, fewer when the data ends
// first. Returning a view means a length read from the file never sizes an
// allocation.
class ShortReader {
 public:
  explicit ShortReader(BytesView data) : data_(data) {}
  BytesView read(size_t n) {
    size_t take = std::min(n, data_.size() - pos_);
    BytesView out = data_.substr(pos_, take);
    pos_ += take;
    return out;
  }
  uint32_t u32() {
    BytesView b = read(4);
    if (b.size() != 4) throw StructError("unpack requires a buffer of 4 bytes");
    return get_u32le(b, 0);
  }

 private:
  BytesView data_;
  size_t pos_ = 0;
};

// Decodes a payload in the automatic format mode with at most `cap` output
// bytes; nothing when the payload holds more than that.
std::optional<Bytes> decode_payload(BytesView payload, uint64_t cap) {
  Bytes data;
  BytesView rest = payload;
  bool first = true;
  while (true) {
    XzDecodeResult r{};
    try {
      r = xz_decompress(rest, cap - std::min<uint64_t>(cap, data.size()));
    } catch (const LZMAError&) {
      if (first) throw;
      break;  // what follows a complete stream is not another stream: ignored
    }
    if (data.empty()) {
      data = std::move(r.data);
    } else {
      data += r.data;
    }
    if (r.over_limit) return std::nullopt;
    if (!r.complete)
      throw LZMAError("Compressed data ended before the end-of-stream marker was reached");
    first = false;
    if (r.consumed >= rest.size()) break;
    rest.remove_prefix(r.consumed);
  }
  return data;
}

}  // namespace

Bytes compress_lzma_stream(BytesView data, int preset) {
  // liblzma reads flag bits above the level (the extreme variant), so only the
  // plain levels get through.
  if (preset < 0 || preset > 9) throw LZMAError("xz: LZMA_OPTIONS_ERROR");
  return xz_compress(data, static_cast<uint32_t>(preset));
}

const Bytes& Component::compress(int preset) {
  compressed = compress_lzma_stream(raw, preset);
  return *compressed;
}

void write_qv5_file(const std::string& output_path, const std::vector<Component>& components) {
  size_t total = component_file::MAGIC.size() + 4;
  for (const Component& c : components) {
    if (!c.compressed)
      throw TypeError("component " + py_repr_str(utf8_sanitize(c.name)) + " has not been compressed");
    if (!utf8_valid(c.name)) utf8_decode_strict(c.name);  // throws with the offending byte
    total += 12 + c.name.size() + c.compressed->size();
  }
  Bytes out;
  out.reserve(total);
  out.append(component_file::MAGIC);
  put_u32_checked(out, components.size());
  for (const Component& c : components) {
    put_u32_checked(out, c.name.size());
    out.append(c.name);
    put_u32_checked(out, c.compressed->size());
    out.append(*c.compressed);
    put_u32_checked(out, c.raw.size());
  }
  atomic_write(output_path, out);
}

std::vector<ComponentEntry> read_qv5_bytes(BytesView file, uint64_t ceiling) {
  ShortReader in(file);
  BytesView magic = in.read(component_file::MAGIC.size());
  if (magic != component_file::MAGIC) throw AssertionError("Bad magic: " + bytes_repr(magic));
  uint32_t count = in.u32();
  std::vector<ComponentEntry> out;  // grows per record read, never from `count`
  uint64_t decoded = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t name_len = in.u32();
    BytesView name = in.read(name_len);
    if (!utf8_valid(name)) utf8_decode_strict(name);  // throws UnicodeDecodeError
    uint32_t comp_len = in.u32();
    BytesView payload = in.read(comp_len);
    uint32_t raw_len = in.u32();
    // Decoding past the recorded length can only end in a size mismatch, so
    // the recorded length (within what is left of the budget) caps the output.
    uint64_t budget = ceiling - std::min(ceiling, decoded);
    uint64_t cap = std::min<uint64_t>(raw_len, budget);
    std::optional<Bytes> data = decode_payload(payload, cap);
    if (!data && cap < raw_len) throw QV5Error("xz output exceeds decode ceiling");
    if (!data || data->size() != raw_len) throw AssertionError(std::string(name) + ": size mismatch");
    decoded += data->size();
    out.emplace_back(std::string(name), std::move(*data));
  }
  return out;
}

std::vector<ComponentEntry> read_qv5_file(const std::string& input_path, uint64_t ceiling) {
  // The magic first: a file of another kind is refused without being read.
  const Bytes head = read_head(input_path, component_file::MAGIC.size());
  if (head.size() == component_file::MAGIC.size() && head != component_file::MAGIC)
    throw AssertionError("Bad magic: " + bytes_repr(head));
  return read_qv5_bytes(read_file(input_path), ceiling);
}

}  // namespace qv5
