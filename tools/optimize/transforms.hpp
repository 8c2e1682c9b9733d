// Column transforms of the numeric optimizer. Each encoder turns a column of
// n signed 64-bit values into parameter bytes and exactly n residuals; its
// decoder rebuilds the column from them. All integer arithmetic wraps modulo
// 2^64 in both directions, so every column decodes back exactly.
//
// Ids (the order is also the search order): 0 identity, 1 delta,
// 2 double_delta, 3 ar_lpc (order-4 linear prediction, Q12 coefficients),
// 4 fft_sparse (the 12 strongest spectrum bins).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace qv5::optimize {

using Column = std::vector<int64_t>;

struct Encoded {
  Bytes params;
  Column residuals;
};

using Encoder = Encoded (*)(const Column& x);
// Rebuilds the column in the residuals' own storage: a decode holds the
// column once, not once as residuals and once as values.
using Decoder = Column (*)(BytesView p, Column r, uint64_t n);

struct Method {
  const char* name;
  Encoder encode;
  Decoder decode;
};

// The five rows, indexed by transform id.
extern const Method METHODS[5];

class PackedColumn;

// Where an encoder hands its residuals: the next `k`, in order.
using ResidualPieces = std::function<void(const int64_t* r, size_t k)>;
// The encoder of transform `id` (at its default order or bin count) over
// `x`: its parameters returned and its x.size() residuals handed to `out`
// a piece at a time, the same as the whole encoder's, with its errors. It
// holds a piece and the few values a prediction reads, besides its own
// state: the fit's block, or for the spectral transform the spectrum and
// its reconstruction, which span the column. KeyError for an id without a
// row.
Bytes encode_pieces(int id, const PackedColumn& x, const ResidualPieces& out);

// A transform's decoder taking the residuals a piece at a time, in order:
// the values come out as the whole decoder gives them, while it holds only
// what the next piece needs (a running sum, the last values a prediction
// reads; the spectral reconstruction, which spans the column, is the
// exception and is charged by decode_workspace).
class PieceDecoder {
 public:
  virtual ~PieceDecoder() = default;
  // Whether the first next() builds something that spans the column (the
  // spectral reconstruction). Its size follows the count the header
  // declares, not the bytes present, so a decode builds it only once the
  // stream has shown that it holds every value: it reads the whole stream
  // before the first call.
  virtual bool spans_column() const { return false; }
  // Turns the next `k` residuals into their values, in place.
  virtual void next(int64_t* r, size_t k) = 0;
};
// The piece decoder of transform `id` for a column of `n` values with
// parameters `p`: KeyError for an id without a row, and the errors of the
// transform's parameters that its whole decoder gives.
std::unique_ptr<PieceDecoder> piece_decoder(int id, BytesView p, uint64_t n);
// The row of `id`; KeyError for an id without one.
const Method& method(int id);
// What the decoder of transform `id` allocates for a column of `n` values
// beyond the column itself, at most: a decode charges it with the column
// against its limit before the stream is read. 0 for an id without a row.
uint64_t decode_workspace(int id, uint64_t n);

Encoded m_identity_e(const Column& x);
Column m_identity_d(BytesView p, Column r, uint64_t n);
Encoded m_delta_e(const Column& x);
Column m_delta_d(BytesView p, Column r, uint64_t n);
Column ddelta_pack(const Column& x);
Column ddelta_unpack(Column r);
Encoded m_ddelta_e(const Column& x);
Column m_ddelta_d(BytesView p, Column r, uint64_t n);

Encoded m_arlpc_e(const Column& x, int p = 4);
Column m_arlpc_d(BytesView params, Column r, uint64_t n);

Encoded m_fft_e(const Column& x, uint64_t k = 12);
Column m_fft_d(BytesView params, Column r, uint64_t n);

// A double already rounded to an integer, as int64; values outside the
// signed 64-bit range (and NaN) become -2^63.
int64_t rounded_to_i64(double v);

}  // namespace qv5::optimize
