/*
 * Turns NPY bytes into 64-bit integers and builds version 1 files. parse_npy checks the magic and
 * version, walks the header dictionary with HeaderScanner, and holds the shape against the bytes
 * left before it sets the data view, so the input must outlive the returned array. The converters
 * rely on those checks: they index the data by count and itemsize and hand each element to
 * npy_element, which widens or refuses it. make_npy goes the other way and writes a header that
 * the parser reads.
 */
#include "core/npy.hpp"

#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>

#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace qv5 {

namespace {

// The hex escape stops at 'N', which is no hex digit. Users of the array pass the length 6
// themselves, which leaves out the terminating zero.
const char kMagic[] = "\x93NUMPY";

[[noreturn]] void bad(const std::string& why) { throw ValueError("not a readable NPY array: " + why); }

// A reader for the dictionary literal of an NPY header.
class HeaderScanner {
 public:
  explicit HeaderScanner(BytesView s) : s_(s) {}

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Leading whitespace is consumed even when the character does not match, so a failed try can be
  // followed by one for another character.
  bool accept(char c) {
    skip_ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!accept(c)) bad(std::string("expected '") + c + "' in the header");
  }
  std::string quoted() {
    skip_ws();
    if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) bad("expected a quoted string in the header");
    const char q = s_[i_++];
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != q) ++i_;
    if (i_ >= s_.size()) bad("unterminated string in the header");
    // The post-increment gives the index of the closing quote for the length and leaves the
    // scanner just past it. A backslash has no special meaning here.
    return std::string(s_.substr(start, i_++ - start));
  }
  std::string word() {
    skip_ws();
    const size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }
  uint64_t integer() {
    const std::string w = word();
    // A sign is not a word character, so "-1" arrives here as an empty word and is refused.
    if (w.empty()) bad("expected a dimension in the shape");
    std::string digits = w;
    if (digits.back() == 'L') digits.pop_back();  // written by old writers
    uint64_t v = 0;
    if (digits.empty()) bad("bad dimension '" + w + "'");
    for (char c : digits) {
      if (c < '0' || c > '9') bad("bad dimension '" + w + "'");
      // The bound is 1844674407370955160: ten times that plus a digit of 9 still fits 64 bits, so
      // the next line cannot wrap.
      if (v > (UINT64_MAX - 9) / 10) bad("dimension too large");
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  }

 private:
  BytesView s_;
  size_t i_ = 0;
};

// Gathers the bytes from the most significant down. The bytes 01 02 give 0x0102 when big and
// 0x0201 when not. Sizes below 8 leave the upper bits zero, which the sign extension in
// npy_element counts on.
uint64_t load_uint(const unsigned char* p, unsigned size, bool big) {
  uint64_t v = 0;
  for (unsigned k = 0; k < size; ++k) {
    const unsigned idx = big ? k : size - 1 - k;
    v = (v << 8) | p[idx];
  }
  return v;
}

// Widens a half-precision value without rounding. Normal values get their hidden bit back: 0x3E00
// has exponent 15 and mantissa 512, so 1536 * 2^-10 = 1.5. Exponent 0 has no hidden bit and covers
// zero and the subnormals.
double half_to_double(uint16_t h) {
  const int sign = (h >> 15) & 1;
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  double v;
  if (exp == 0)
    v = std::ldexp(static_cast<double>(mant), -24);
  else if (exp == 31)
    v = mant ? NAN : INFINITY;
  else
    v = std::ldexp(static_cast<double>(mant | 0x400), exp - 25);
  // Negating, rather than subtracting from zero, keeps -0.0 for 0x8000, which npy_element tests
  // for.
  return sign ? -v : v;
}

}  // namespace

uint64_t NpyArray::count() const {
  uint64_t c = 1;
  for (uint64_t d : shape) c *= d;  // checked against overflow by the parser
  return c;
}

NpyArray parse_npy(BytesView file) {
  // Ten bytes cover the magic, the two version bytes and the shortest length field, so the reads
  // for version 1 stay inside the file.
  if (file.size() < 10 || file.substr(0, 6) != BytesView(kMagic, 6)) bad("missing NPY magic");
  const unsigned major = byte_at(file, 6);
  size_t header_len, pos;
  if (major == 1) {
    header_len = byte_at(file, 8) | (size_t(byte_at(file, 9)) << 8);
    pos = 10;
  } else if (major == 2 || major == 3) {
    if (file.size() < 12) bad("truncated header");
    header_len = get_u32le(file, 8);
    pos = 12;
  } else {
    bad("unsupported format version " + std::to_string(major));
  }
  // Here pos is at most the file size, so the subtraction cannot wrap, while adding pos to a huge
  // header_len could.
  if (header_len > file.size() - pos) bad("truncated header");
  HeaderScanner sc(file.substr(pos, header_len));
  pos += header_len;

  NpyArray a;
  bool have_descr = false, have_order = false, have_shape = false;
  sc.expect('{');
  // Keys may come in any order. After a comma the loop tries the closing brace again, which is how
  // a trailing comma is accepted.
  while (!sc.accept('}')) {
    const std::string key = sc.quoted();
    sc.expect(':');
    if (key == "descr") {
      const std::string d = sc.quoted();
      if (d.size() < 3) bad("unsupported element type '" + d + "'");
      const char order = d[0];
      if (order != '<' && order != '>' && order != '|' && order != '=') bad("unsupported element type '" + d + "'");
      // Only '>' selects big-endian; '<', '|' and '=' are all read with the low byte first.
      a.big_endian = order == '>';
      a.kind = d[1];
      const std::string width = d.substr(2);
      if (width.size() != 1 || width[0] < '1' || width[0] > '8') bad("unsupported element type '" + d + "'");
      a.itemsize = static_cast<unsigned>(width[0] - '0');
      const bool ok = (a.kind == 'b' && a.itemsize == 1) ||
                      ((a.kind == 'i' || a.kind == 'u') && std::has_single_bit(a.itemsize)) ||
                      (a.kind == 'f' && (a.itemsize == 2 || a.itemsize == 4 || a.itemsize == 8));
      if (!ok) bad("unsupported element type '" + d + "'");
      have_descr = true;
    } else if (key == "fortran_order") {
      const std::string w = sc.word();
      if (w != "True" && w != "False") bad("bad fortran_order value");
      a.fortran_order = w == "True";
      have_order = true;
    } else if (key == "shape") {
      sc.expect('(');
      // "()" leaves the shape empty, a scalar of one element. "(3,)" and "(3)" both give one
      // dimension of 3.
      while (!sc.accept(')')) {
        a.shape.push_back(sc.integer());
        if (!sc.accept(',')) {
          sc.expect(')');
          break;
        }
      }
      have_shape = true;
    } else {
      bad("unexpected header key '" + key + "'");
    }
    if (!sc.accept(',')) {
      sc.expect('}');
      break;
    }
  }
  if (!have_descr || !have_order || !have_shape) bad("header lacks descr, fortran_order or shape");

  // Both factors stay below 2^64, since count is checked after each step, so a 128-bit product
  // cannot overflow. The check must stay inside the loop for that to hold.
  u128 count = 1;
  for (uint64_t d : a.shape) {
    count *= d;
    if (count > u128(UINT64_MAX)) bad("shape too large");
  }
  const u128 bytes = count * a.itemsize;
  // Bytes beyond what the shape needs are tolerated and left out of the view.
  if (bytes > u128(file.size() - pos)) bad("data shorter than the shape needs");
  a.data = file.substr(pos, static_cast<size_t>(bytes));
  return a;
}

namespace {

// The element stored at `p` as a signed 64-bit integer.
int64_t npy_element(const NpyArray& a, const unsigned char* p, NpyFloats floats, const std::string& what) {
  const uint64_t raw = load_uint(p, a.itemsize, a.big_endian);
  switch (a.kind) {
    case 'b':
      return raw != 0;
    case 'i': {
      // Moves the element's sign bit to bit 63 and shifts it back arithmetically. For one byte
      // 0xFF the shift is 56 and the result is -1.
      const unsigned shift = 64 - 8 * a.itemsize;
      return static_cast<int64_t>(raw << shift) >> shift;
    }
    case 'u':
      if (raw > uint64_t(INT64_MAX))
        throw ValueError("value " + std::to_string(raw) + " in " + what + " does not fit a signed 64-bit integer");
      return static_cast<int64_t>(raw);
    default: {
      double d;
      if (a.itemsize == 2) {
        d = half_to_double(static_cast<uint16_t>(raw));
      } else if (a.itemsize == 4) {
        d = std::bit_cast<float>(static_cast<uint32_t>(raw));
      } else {
        d = std::bit_cast<double>(raw);
      }
      // The upper bound is exclusive because 2^63 is an exact double but one above the largest
      // int64, while -2^63 itself fits. This has to come before the cast, which is undefined for
      // values out of range.
      if (!std::isfinite(d) || !(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw ValueError("value " + float_repr(d) + " in " + what + " does not fit a signed 64-bit integer");
      if (floats == NpyFloats::RequireIntegral && d != std::trunc(d))
        throw ValueError("non-integer value " + float_repr(d) + " in " + what +
                         ": only integers are coded exactly; round the data first");
      // -0.0 equals 0 but is not it: stored as 0 its sign would be lost.
      if (floats == NpyFloats::RequireIntegral && d == 0 && std::signbit(d))
        throw ValueError("negative zero in " + what +
                         ": only integers are coded exactly and -0.0 is none; write it as 0 first");
      // The cast drops the fraction toward zero, so -2.7 becomes -2 under Truncate.
      return static_cast<int64_t>(d);
    }
  }
}

}  // namespace

std::vector<int64_t> npy_to_int64(const NpyArray& a, NpyFloats floats, const std::string& what) {
  const uint64_t n = a.count();
  std::vector<int64_t> out(n);
  // Row-major position of the element stored at Fortran position k.
  std::vector<uint64_t> idx(a.shape.size(), 0);
  const auto* base = reinterpret_cast<const unsigned char*>(a.data.data());
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t dst = k;
    if (a.fortran_order && a.shape.size() > 1) {
      dst = 0;
      // The index of the k-th stored element is folded with the last dimension fastest. In shape
      // (2, 3), the element at k = 1 has index (1, 0) and goes to 1 * 3 + 0 = 3.
      for (size_t d = 0; d < a.shape.size(); ++d) dst = dst * a.shape[d] + idx[d];
      // Steps the index as Fortran order stores it, first dimension fastest: a dimension that
      // reaches its size returns to 0 and carries into the next.
      for (size_t d = 0; d < a.shape.size(); ++d) {
        if (++idx[d] < a.shape[d]) break;
        idx[d] = 0;
      }
    }
    out[dst] = npy_element(a, base + k * a.itemsize, floats, what);
  }
  return out;
}

bool npy_in_row_major_order(const NpyArray& a) { return !a.fortran_order || a.shape.size() <= 1; }

void npy_to_int64_at(const NpyArray& a, NpyFloats floats, const std::string& what, uint64_t first, int64_t* out,
                     size_t k) {
  if (!npy_in_row_major_order(a)) throw ValueError("npy_to_int64_at: the array is not stored in row-major order");
  // Testing first before the subtraction keeps the unsigned difference from wrapping. An empty
  // range at the very end is allowed.
  if (first > a.count() || k > a.count() - first) throw ValueError("npy_to_int64_at: elements past the array");
  const auto* base = reinterpret_cast<const unsigned char*>(a.data.data());
  for (size_t i = 0; i < k; ++i) out[i] = npy_element(a, base + (first + i) * a.itemsize, floats, what);
}

Bytes make_npy(const std::string& descr, const std::vector<uint64_t>& shape, BytesView data) {
  std::string shape_text = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) shape_text += ", ";
    shape_text += std::to_string(shape[i]);
  }
  // A tuple of one needs the comma: a shape of 5 is written "(5,)".
  if (shape.size() == 1) shape_text += ",";
  shape_text += ")";
  std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape_text + ", }";
  // Magic, version and length take 10 bytes; the header ends in a line feed
  // and pads the whole to a multiple of 64.
  const size_t total = 10 + header.size() + 1;
  // For "<i8" and shape (3,) the text is 57 characters, so total is 68 and 60 spaces bring it to
  // 128. The outer remainder makes the padding 0, not 64, when total is already a multiple.
  header.append((64 - total % 64) % 64, ' ');
  header += '\n';
  Bytes out(kMagic, 6);
  out += '\x01';
  out += '\x00';
  // The length goes out low byte first and counts the padding and line feed, as parse_npy reads it
  // for version 1.
  out += static_cast<char>(header.size() & 0xFF);
  out += static_cast<char>(header.size() >> 8);
  out += header;
  out.append(data.data(), data.size());
  return out;
}

Bytes make_npy_int64(const std::vector<int64_t>& values) {
  Bytes data(values.size() * 8, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    const auto u = static_cast<uint64_t>(values[i]);
    // Shifting the unsigned value writes the low byte first whatever the host's byte order; -2
    // becomes FE followed by seven FF bytes.
    for (int b = 0; b < 8; ++b) data[i * 8 + b] = static_cast<char>((u >> (8 * b)) & 0xFF);
  }
  return make_npy("<i8", {values.size()}, data);
}

}  // namespace qv5
