// NPY array files: one reader and writer for every tool that takes or gives
// numeric arrays (the numeric optimizer, the video codec).
//
// The reader takes format versions 1, 2 and 3, any byte order ('<', '>', '|',
// '='), the element types b1, i1-i8, u1-u8, f2, f4, f8, and C or Fortran
// order. Element counts and byte sizes are checked for overflow and against
// the file's length before anything is allocated. Values come out as signed
// 64-bit integers in row-major order (last index fastest), converted by a
// policy the caller chooses for floating-point elements.
//
// The writer emits version 1.0 headers padded to a multiple of 64 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace qv5 {

struct NpyArray {
  char kind = 0;           // 'b' bool, 'i' signed, 'u' unsigned, 'f' float
  unsigned itemsize = 0;   // bytes per element
  bool big_endian = false;
  bool fortran_order = false;
  std::vector<uint64_t> shape;
  BytesView data;          // exactly count() * itemsize bytes, a view into the input
  uint64_t count() const;  // product of the shape (1 for a scalar)
};

// Parses the header of an NPY file held in `file`; `data` views into it.
// Throws ValueError for anything that is not a readable numeric array.
NpyArray parse_npy(BytesView file);

// How floating-point elements become integers.
enum class NpyFloats {
  Truncate,       // toward zero; NaN, infinities and out-of-range values are refused
  RequireIntegral  // a fractional value and -0.0 are refused as well
};

// The elements as signed 64-bit integers in row-major order. Unsigned values
// above 2^63 - 1 are refused (ValueError), never wrapped. `what` names the
// source in messages.
std::vector<int64_t> npy_to_int64(const NpyArray& a, NpyFloats floats, const std::string& what);
// Whether the elements are stored in row-major order (C order, or at most
// one dimension), as npy_to_int64_at needs.
bool npy_in_row_major_order(const NpyArray& a);
// Elements [first, first + k) in row-major order, converted and refused as
// npy_to_int64 does, into `out`: a large array taken a piece at a time.
// ValueError for an array not in row-major order or a range past its end.
void npy_to_int64_at(const NpyArray& a, NpyFloats floats, const std::string& what, uint64_t first, int64_t* out,
                     size_t k);

// A version 1.0 NPY file: `descr` such as "<i8" or "|u1", C order, `shape`,
// followed by `data` (which must hold the shape's elements).
Bytes make_npy(const std::string& descr, const std::vector<uint64_t>& shape, BytesView data);
// A one-dimensional little-endian int64 array.
Bytes make_npy_int64(const std::vector<int64_t>& values);

}  // namespace qv5
