// The image geometry a DICOM file's own header declares, read from the
// bytes before its pixel value by a plain walk over the elements: bounded
// work, no allocation, and no third-party parser on the bytes of a
// container from anywhere.
#include "codecs/dicom_codec/header_geometry.hpp"

#include <cstring>

namespace qv5::detail {
namespace {

constexpr uint32_t kUndefined = 0xFFFFFFFFu;
// Sequences within sequences deeper than this are not walked: no image
// header needs them, and the walk stays bounded in its stack.
constexpr int kMaxDepth = 32;

uint32_t tag_of(uint16_t group, uint16_t element) { return uint32_t(group) << 16 | element; }
constexpr uint32_t kItem = 0xFFFEE000u;
constexpr uint32_t kItemEnd = 0xFFFEE00Du;
constexpr uint32_t kSequenceEnd = 0xFFFEE0DDu;
constexpr uint32_t kPixelData = 0x7FE00010u;

struct Encoding {
  bool implicit = false;
  bool big_endian = false;
};

// One element's header: its tag, VR (explicit encodings) and value length.
struct Head {
  uint32_t tag = 0;
  char vr[2] = {0, 0};
  uint32_t length = 0;
};

class Walker {
 public:
  explicit Walker(BytesView b) : b_(b) {}

  size_t pos = 0;

  bool left(size_t n) const { return pos <= b_.size() && b_.size() - pos >= n; }
  uint16_t u16(size_t at, bool be) const {
    const auto x = uint8_t(b_[at]), y = uint8_t(b_[at + 1]);
    return be ? uint16_t(x << 8 | y) : uint16_t(y << 8 | x);
  }
  uint32_t u32(size_t at, bool be) const {
    const uint32_t lo = u16(at, be), hi = u16(at + 2, be);
    return be ? (lo << 16 | hi) : (hi << 16 | lo);
  }
  BytesView bytes(size_t at, size_t n) const { return b_.substr(at, n); }
  size_t size() const { return b_.size(); }

  // Reads an element header at `pos` and moves past it. Items and
  // delimiters have no VR in any encoding.
  bool head(const Encoding& enc, Head& h) {
    if (!left(8)) return false;
    h.tag = tag_of(u16(pos, enc.big_endian), u16(pos + 2, enc.big_endian));
    if (enc.implicit || h.tag >> 16 == 0xFFFE) {
      h.vr[0] = h.vr[1] = 0;
      h.length = u32(pos + 4, enc.big_endian);
      pos += 8;
      return true;
    }
    h.vr[0] = b_[pos + 4];
    h.vr[1] = b_[pos + 5];
    if (long_form(h.vr)) {
      if (!left(12)) return false;
      h.length = u32(pos + 8, enc.big_endian);
      pos += 12;
    } else {
      h.length = u16(pos + 6, enc.big_endian);
      pos += 8;
    }
    return true;
  }

  bool skip(uint32_t n) {
    if (!left(n)) return false;
    pos += n;
    return true;
  }

  // Moves past the items of a value of undefined length, up to and with
  // its sequence delimiter. `content` is how the items' elements are
  // encoded (implicit little endian for a UN sequence).
  bool skip_items(const Encoding& content, int depth) {
    if (depth > kMaxDepth) return false;
    for (;;) {
      Head h;
      // Items and delimiters are read in the file's byte order.
      if (!head(Encoding{true, content.big_endian}, h)) return false;
      if (h.tag == kSequenceEnd) return true;
      if (h.tag != kItem) return false;
      if (h.length != kUndefined) {
        if (!skip(h.length)) return false;
        continue;
      }
      for (;;) {
        Head e;
        if (!head(content, e)) return false;
        if (e.tag == kItemEnd) break;
        if (!skip_value(content, e, depth + 1)) return false;
      }
    }
  }

  bool skip_value(const Encoding& enc, const Head& h, int depth) {
    if (h.length != kUndefined) return skip(h.length);
    const bool un = !enc.implicit && h.vr[0] == 'U' && h.vr[1] == 'N';
    return skip_items(un ? Encoding{true, false} : enc, depth);
  }

 private:
  static bool long_form(const char* vr) {
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* l : kLong)
      if (vr[0] == l[0] && vr[1] == l[1]) return true;
    return false;
  }

  BytesView b_;
};

bool vr_is(const Head& h, const char* vr) { return h.vr[0] == vr[0] && h.vr[1] == vr[1]; }

// The one integer an element at `w.pos` holds (its whole value present),
// or nothing when it holds another kind or more than one value. In the
// implicit encoding these attributes are unsigned 16-bit.
std::optional<uint64_t> value_of(const Walker& w, const Encoding& enc, const Head& h) {
  const bool be = enc.big_endian;
  if (enc.implicit || vr_is(h, "US")) {
    if (h.length != 2) return std::nullopt;
    return w.u16(w.pos, be);
  }
  if (vr_is(h, "SS")) {
    if (h.length != 2 || (w.u16(w.pos, be) & 0x8000)) return std::nullopt;
    return w.u16(w.pos, be);
  }
  if (vr_is(h, "UL") || vr_is(h, "SL")) {
    if (h.length != 4 || (vr_is(h, "SL") && (w.u32(w.pos, be) & 0x80000000u))) return std::nullopt;
    return w.u32(w.pos, be);
  }
  if (vr_is(h, "IS")) {
    // Decimal text with blanks (and NUL padding) around it and an optional '+'.
    BytesView t = w.bytes(w.pos, h.length);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.find('\\') != BytesView::npos) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
      v = v * 10 + uint64_t(c - '0');
    }
    return v;
  }
  return std::nullopt;
}

BytesView trimmed(BytesView v) {
  while (!v.empty() && (v.back() == '\0' || v.back() == ' ')) v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<HeaderGeometry> read_header_geometry(BytesView pre) {
  Walker w(pre);
  if (pre.size() >= 132 && pre.substr(128, 4) == BytesView("DICM", 4)) w.pos = 132;
  // The file meta information: explicit VR little endian, group 0002.
  BytesView syntax;
  bool have_meta = false;
  while (w.left(8) && w.u16(w.pos, false) == 0x0002) {
    Head h;
    if (!w.head(Encoding{}, h) || h.length == kUndefined) return std::nullopt;
    if (h.tag == 0x00020010u && w.left(h.length)) syntax = trimmed(w.bytes(w.pos, h.length));
    if (!w.skip(h.length)) return std::nullopt;
    have_meta = true;
  }
  // Without it the pixels' encoding is not known, and no image payload is
  // ever made of such a file.
  if (!have_meta || syntax.empty()) return std::nullopt;
  Encoding enc;
  if (syntax == BytesView("1.2.840.10008.1.2")) {
    enc.implicit = true;
  } else if (syntax == BytesView("1.2.840.10008.1.2.2")) {
    enc.big_endian = true;
  } else if (syntax == BytesView("1.2.840.10008.1.2.1.99")) {
    return std::nullopt;  // deflated: the pixel value is not among the file's bytes
  }

  HeaderGeometry g;
  const std::pair<uint32_t, HeaderValue HeaderGeometry::*> wanted[] = {
      {0x00280002u, &HeaderGeometry::samples},      {0x00280010u, &HeaderGeometry::rows},
      {0x00280011u, &HeaderGeometry::cols},         {0x00280100u, &HeaderGeometry::bits_allocated},
      {0x00280101u, &HeaderGeometry::bits_stored},
  };
  bool seen[5] = {};
  for (;;) {
    Head h;
    if (!w.head(enc, h)) return std::nullopt;
    if (h.tag == kPixelData) {
      // The walk must end exactly where the pixel value starts: anything
      // else means these are not the bytes the header belongs to.
      if (w.pos != w.size()) return std::nullopt;
      if (h.length != kUndefined) g.pixel_length = h.length;
      return g;
    }
    if (h.tag >> 16 == 0xFFFE || h.tag >> 16 == 0x0002) return std::nullopt;
    for (size_t i = 0; i < 5; ++i) {
      if (h.tag != wanted[i].first) continue;
      // One value, in the forms the encoder's reading takes (an unsigned
      // or non-negative signed integer, or decimal text); a second
      // occurrence is not a header this reading can trust.
      if (seen[i] || h.length == kUndefined || !w.left(h.length)) return std::nullopt;
      seen[i] = true;
      if (h.length == 0) continue;  // empty: absent
      const auto v = value_of(w, enc, h);
      if (!v) return std::nullopt;
      if (*v != 0) g.*wanted[i].second = *v;
    }
    if (!w.skip_value(enc, h, 0)) return std::nullopt;
  }
}

bool header_declares(BytesView pre, const DicomGeometry& g) {
  const auto h = read_header_geometry(pre);
  if (!h || !h->rows || !h->cols) return false;
  const u128 samples = h->samples.value_or(1), bits = h->bits_allocated.value_or(8);
  if (h->bits_stored && *h->bits_stored > bits) return false;
  return *h->rows == g.rows && *h->cols == g.cols && samples == g.samples && bits == g.bits;
}

bool header_holds(BytesView pre, u128 value) {
  const auto h = read_header_geometry(pre);
  return h && h->pixel_length && value <= *h->pixel_length;
}

}  // namespace qv5::detail
