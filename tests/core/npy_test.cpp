/*
 * Builds small NPY files in memory and checks how they parse, flatten to 64-bit integers, get
 * refused and get written. The hand-made files pair a header string with data bytes made
 * separately, so a test can make the two disagree. Reading goes through one helper that converts
 * the array whole and again in pieces, and demands the same values or the same error text before
 * returning the whole result. Refusals leave that helper as exceptions, which the tests catch as
 * text around the call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <cstring>

#include "core/npy.hpp"
#include "tests/support/errors.hpp"

namespace qv5 {
namespace {

// An NPY file with a hand-written header.
Bytes npy(const std::string& dict, BytesView data, int major = 1) {
  std::string header = dict;
  const size_t prefix = major == 1 ? 10 : 12;
  // Pads so that prefix, header and the final newline fill a multiple of 64 bytes. A 57-character
  // dict in version 1 gives 10 + 57 + 1 = 68, so 60 spaces bring it to 128. The outer remainder
  // keeps an already aligned header from gaining 64 spaces.
  header.append((64 - (prefix + header.size() + 1) % 64) % 64, ' ');
  header += '\n';
  Bytes out = "\x93NUMPY";
  out += static_cast<char>(major);
  out += '\0';
  const size_t len = header.size();
  // The length is little-endian and counts padding and newline: two bytes in version 1, four in
  // later ones, hence the prefix of 10 or 12.
  for (size_t i = 0; i < (major == 1 ? 2u : 4u); ++i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
  return out + header + Bytes(data);
}

// Copies the values in the host's byte order, so the '<' descriptors in these tests rely on a
// little-endian host; `swap` reverses each element to match '>'.
template <class T>
Bytes raw(std::initializer_list<T> vals, bool swap = false) {
  Bytes b;
  for (T v : vals) {
    char buf[sizeof(T)];
    std::memcpy(buf, &v, sizeof(T));
    if (swap) std::reverse(buf, buf + sizeof(T));
    b.append(buf, sizeof(T));
  }
  return b;
}

// The values of `file`, whole; taken a few elements at a time (for an
// array in row-major order) they are the same values, or the same refusal.
std::vector<int64_t> read(const Bytes& file, NpyFloats f = NpyFloats::Truncate) {
  const NpyArray a = parse_npy(file);
  const std::string whole_error = test::error_of([&] { npy_to_int64(a, f, "t.npy"); });
  if (!npy_in_row_major_order(a)) {
    // Column-major data has to be refused piecewise even for its first element.
    EXPECT_NE(test::error_of([&] { int64_t v; npy_to_int64_at(a, f, "t.npy", 0, &v, 1); }), "no error");
  } else {
    // The last piece is cut to what remains: three elements in pieces of 2 are read as 2 and then
    // 1.
    for (uint64_t piece : {1, 2, 5}) {
      std::vector<int64_t> got(a.count());
      const std::string error = test::error_of([&] {
        for (uint64_t at = 0; at < a.count(); at += piece)
          npy_to_int64_at(a, f, "t.npy", at, got.data() + at, static_cast<size_t>(std::min(piece, a.count() - at)));
      });
      EXPECT_EQ(error, whole_error) << piece;
      // After a refusal `got` is only partly filled, so values are compared on success alone.
      if (whole_error == "no error") {
        EXPECT_EQ(got, npy_to_int64(a, f, "t.npy")) << piece;
      }
    }
    // A start at the element count is already out of range, for an empty array too.
    EXPECT_NE(test::error_of([&] { int64_t v; npy_to_int64_at(a, f, "t.npy", a.count(), &v, 1); }), "no error");
  }
  return npy_to_int64(a, f, "t.npy");
}

TEST(Npy, ElementTypesOrdersAndShapes) {
  EXPECT_EQ(read(npy("{'descr': '<i8', 'fortran_order': False, 'shape': (3,), }", raw<int64_t>({1, -2, INT64_MIN}))),
            (std::vector<int64_t>{1, -2, INT64_MIN}));
  EXPECT_EQ(read(npy("{'descr': '>i2', 'fortran_order': False, 'shape': (2,), }", raw<int16_t>({-3, 300}, true))),
            (std::vector<int64_t>{-3, 300}));
  EXPECT_EQ(read(npy("{'descr': '|u1', 'fortran_order': False, 'shape': (2,), }", Bytes("\x00\xff", 2))),
            (std::vector<int64_t>{0, 255}));
  EXPECT_EQ(read(npy("{'descr': '|b1', 'fortran_order': False, 'shape': (2,), }", Bytes("\x01\x00", 2))),
            (std::vector<int64_t>{1, 0}));
  // Read as signed, these four bytes would give -294967296.
  EXPECT_EQ(read(npy("{'descr': '<u4', 'fortran_order': False, 'shape': (1,), }", raw<uint32_t>({4000000000u}))),
            (std::vector<int64_t>{4000000000}));
  // Truncation goes toward zero; rounding down would give -3 for the second value.
  EXPECT_EQ(read(npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }", raw<float>({2.9f, -2.9f}))),
            (std::vector<int64_t>{2, -2}));
  EXPECT_EQ(read(npy("{'descr': '<f2', 'fortran_order': False, 'shape': (2,), }", Bytes("\x00\x3c\x00\xc5", 4))),
            (std::vector<int64_t>{1, -5}));  // 1.0, -5.0 as half floats
  // 2-D, C order and Fortran order flatten row by row.
  EXPECT_EQ(read(npy("{'descr': '<i4', 'fortran_order': False, 'shape': (2, 3), }", raw<int32_t>({1, 2, 3, 4, 5, 6}))),
            (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  // Stored by columns, the element at row r, column c lies at r + 2c, so row 0 takes positions 0,
  // 2 and 4.
  EXPECT_EQ(read(npy("{'descr': '<i4', 'fortran_order': True, 'shape': (2, 3), }", raw<int32_t>({1, 4, 2, 5, 3, 6}))),
            (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  // An empty shape is a scalar and holds one element, unlike a shape with a zero in it.
  EXPECT_EQ(read(npy("{'descr': '<i8', 'fortran_order': False, 'shape': (), }", raw<int64_t>({9}))),
            std::vector<int64_t>{9});
  EXPECT_EQ(read(npy("{\"descr\": \"<i8\", \"fortran_order\": False, \"shape\": (0, 5)}", "", 2)).size(), 0u);
  EXPECT_EQ(read(npy("{'descr': '<i8', 'fortran_order': False, 'shape': (1,), }", raw<int64_t>({7}), 3)),
            std::vector<int64_t>{7});
}

TEST(Npy, RefusesWhatItCannotReadExactly) {
  // Every header gets the same 8 data bytes. The three dimensions of 2^32 multiply to 2^96, which
  // wraps to 0 in 64 bits, so an unchecked product would pass for an empty array.
  const char* bad_headers[] = {
      "{'descr': '<c16', 'fortran_order': False, 'shape': (1,), }",
      "{'descr': [('a', '<i4')], 'fortran_order': False, 'shape': (1,), }",
      "{'descr': '<i3', 'fortran_order': False, 'shape': (1,), }",
      "{'descr': '<i8', 'shape': (1,), }",
      "{'descr': '<i8', 'fortran_order': False, 'shape': (4294967296, 4294967296, 4294967296), }",
      "{'descr': '<i8', 'fortran_order': False, 'shape': (2,), }",  // one element short
      "{'descr': '<i8', 'fortran_order': False, 'shape': (1,)",
  };
  for (const char* h : bad_headers)
    EXPECT_EQ(test::error_of([&] { read(npy(h, raw<int64_t>({1}))); }).rfind("ValueError", 0), 0u) << h;
  // The length field claims 65535 header bytes where one follows.
  EXPECT_NE(test::error_of([] { parse_npy(BytesView("\x93NUMPY\x01\x00\xff\xff{", 11)); }), "no error");
  EXPECT_NE(test::error_of([] { parse_npy("not an npy file"); }), "no error");
  const Bytes frac = npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }", raw<double>({2.0, 2.5}));
  EXPECT_EQ(test::error_of([&] { read(frac, NpyFloats::RequireIntegral); }).rfind("ValueError: non-integer", 0), 0u);
  // -0.0 is integral but no integer keeps its sign; truncation takes it as 0.
  const Bytes negzero = npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }", raw<double>({0.0, -0.0}));
  EXPECT_EQ(test::error_of([&] { read(negzero, NpyFloats::RequireIntegral); }).rfind("ValueError: negative zero", 0), 0u);
  EXPECT_EQ(read(negzero, NpyFloats::Truncate), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(read(npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }", raw<double>({-4.0})),
                 NpyFloats::RequireIntegral),
            std::vector<int64_t>{-4});
  // 1e19 lies above the 64-bit maximum of about 9.22e18, -1e300 far below the minimum, and NaN has
  // no integer value; truncating mode must refuse them too.
  for (double d : {1e19, -1e300, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_NE(test::error_of([&] { read(npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }", raw<double>({d}))); }),
              "no error");
  // 2^63 is one more than INT64_MAX.
  EXPECT_NE(test::error_of([] { read(npy("{'descr': '<u8', 'fortran_order': False, 'shape': (1,), }", raw<uint64_t>({1ull << 63}))); }),
            "no error");
}

TEST(Npy, WriterReadsBack) {
  const Bytes f = make_npy_int64({5, -6, INT64_MAX});
  EXPECT_EQ(f.size() % 64, 24u);  // header padded to 64, then 24 data bytes
  EXPECT_EQ(f.substr(0, 8), Bytes("\x93NUMPY\x01\x00", 8));
  EXPECT_NE(f.find("{'descr': '<i8', 'fortran_order': False, 'shape': (3,), }"), std::string::npos);
  EXPECT_EQ(read(f), (std::vector<int64_t>{5, -6, INT64_MAX}));
  const Bytes empty = make_npy_int64({});
  EXPECT_NE(empty.find("'shape': (0,)"), std::string::npos);
  EXPECT_TRUE(read(empty).empty());
  const Bytes frames = make_npy("|u1", {2, 1, 3}, "abcdef");
  EXPECT_NE(frames.find("'shape': (2, 1, 3)"), std::string::npos);
  EXPECT_EQ(parse_npy(frames).shape, (std::vector<uint64_t>{2, 1, 3}));
}

}  // namespace
}  // namespace qv5
