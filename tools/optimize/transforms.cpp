#include "tools/optimize/transforms.hpp"

#include <algorithm>
#include <climits>
#include <iterator>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/errors.hpp"
#include "tools/optimize/backends.hpp"
#include "tools/optimize/dft.hpp"
#include "tools/optimize/packed.hpp"

extern "C" void dgelsd_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b,
                        const int* ldb, double* s, const double* rcond, int* rank, double* work,
                        const int* lwork, int* iwork, int* info);
extern "C" void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work,
                        const int* lwork, int* info);

namespace qv5::optimize {

namespace {

int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// One linear prediction: the sum of c_k * v_k in lag order, each product and
// sum rounded to double, then rounded to an integer (ties to even).
int64_t predict(const double* c, int p, const int64_t* column, size_t t) {
  double s = 0.0;
  for (int k = 0; k < p; ++k) s = s + c[k] * static_cast<double>(column[t - 1 - k]);
  return rounded_to_i64(std::nearbyint(s));
}

std::vector<double> q12_to_double(const Column& q) {
  std::vector<double> c(q.size());
  for (size_t k = 0; k < q.size(); ++k) c[k] = static_cast<double>(q[k]) / 4096.0;
  return c;
}

// Minimum-norm least squares through an SVD (LAPACK dgelsd), singular values
// at or below rcond * largest treated as zero.
// `b` holds the target (rows values); it is overwritten.
std::vector<double> lstsq(std::vector<double>& a_colmajor, int rows, int cols, std::vector<double> b, double rcond) {
  const int nrhs = 1, lda = std::max(1, rows), ldb = std::max({1, rows, cols});
  b.resize(static_cast<size_t>(ldb), 0.0);
  std::vector<double> s(static_cast<size_t>(std::min(rows, cols)) + 1);
  int rank = 0, info = 0, lwork = -1;
  double wq = 0;
  int iwq = 0;
  dgelsd_(&rows, &cols, &nrhs, a_colmajor.data(), &lda, b.data(), &ldb, s.data(), &rcond, &rank, &wq, &lwork,
          &iwq, &info);
  if (info != 0) throw ValueError("least squares: workspace query failed");
  lwork = static_cast<int>(wq) + 1;
  std::vector<double> work(static_cast<size_t>(lwork));
  std::vector<int> iwork(static_cast<size_t>(std::max(iwq, 1)) + 8 * std::min(rows, cols) + 64);
  dgelsd_(&rows, &cols, &nrhs, a_colmajor.data(), &lda, b.data(), &ldb, s.data(), &rcond, &rank, work.data(),
          &lwork, iwork.data(), &info);
  if (info != 0) throw ValueError("SVD did not converge in Linear Least Squares");
  b.resize(static_cast<size_t>(cols));
  return b;
}

// The least-squares fit of a tall system taken a row at a time: rows are
// gathered into a block, and each full block is stacked under the triangle
// R of everything before it and reduced by a Householder QR (LAPACK
// dgeqrf) back to a triangle. The last column is the target, so at the end
// R = [R_A c; 0 rho] with A = Q R_A and Q'b = c, and the fit over all rows
// is the one of R_A x = c: the same minimiser (and minimum-norm solution)
// as a fit of the whole matrix, while what is held is one block, never a
// copy of the column per lag.
class TallLeastSquares {
 public:
  // `unknowns` coefficients, one target.
  explicit TallLeastSquares(int unknowns)
      : p_(unknowns), cols_(unknowns + 1), ld_(cols_ + kBlock), a_(static_cast<size_t>(ld_) * cols_, 0.0) {}
  // One row: `lags` (p values) and its target.
  void add(const double* lags, double target) {
    const size_t at = static_cast<size_t>(cols_ + filled_);
    for (int k = 0; k < p_; ++k) a_[static_cast<size_t>(k) * ld_ + at] = lags[k];
    a_[static_cast<size_t>(p_) * ld_ + at] = target;
    ++rows_;
    if (++filled_ == kBlock) reduce();
  }
  // The minimum-norm solution, singular values of the whole matrix at or
  // below eps * max(rows, unknowns) * largest counted as zero.
  std::vector<double> solve() {
    if (filled_ > 0) reduce();
    if (p_ == 0) return {};
    std::vector<double> r(static_cast<size_t>(p_) * p_), c(static_cast<size_t>(p_));
    for (int j = 0; j < p_; ++j)
      for (int i = 0; i < p_; ++i) r[static_cast<size_t>(j) * p_ + i] = a_[static_cast<size_t>(j) * ld_ + i];
    for (int i = 0; i < p_; ++i) c[i] = a_[static_cast<size_t>(p_) * ld_ + i];
    const double rcond =
        std::numeric_limits<double>::epsilon() * static_cast<double>(std::max<uint64_t>(rows_, uint64_t(p_)));
    return lstsq(r, p_, p_, std::move(c), rcond);
  }

 private:
  static constexpr int kBlock = 1 << 14;

  // The triangle so far (its first cols_ rows) and the block's rows below
  // it, reduced to the new triangle.
  void reduce() {
    int m = cols_ + filled_, n = cols_, lda = ld_, info = 0, lwork = -1;
    double wq = 0;
    std::vector<double> tau(static_cast<size_t>(n));
    dgeqrf_(&m, &n, a_.data(), &lda, tau.data(), &wq, &lwork, &info);
    if (info != 0) throw ValueError("least squares: workspace query failed");
    lwork = std::max(1, static_cast<int>(wq));
    if (work_.size() < static_cast<size_t>(lwork)) work_.resize(static_cast<size_t>(lwork));
    dgeqrf_(&m, &n, a_.data(), &lda, tau.data(), work_.data(), &lwork, &info);
    if (info != 0) throw ValueError("least squares: QR factorization failed");
    // Below the diagonal dgeqrf leaves its reflectors: the triangle keeps
    // zeros there, and the block's rows are written afresh.
    for (int j = 0; j < cols_; ++j)
      for (int i = j + 1; i < cols_; ++i) a_[static_cast<size_t>(j) * ld_ + i] = 0.0;
    filled_ = 0;
  }

  int p_, cols_, ld_;
  std::vector<double> a_, work_;
  int filled_ = 0;
  uint64_t rows_ = 0;
};

}  // namespace

int64_t rounded_to_i64(double v) {
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(v);
}

namespace {

struct IdentityPieces : PieceDecoder {
  void next(int64_t*, size_t) override {}
};

// The running sum of the residuals, carried from piece to piece.
struct DeltaPieces : PieceDecoder {
  int64_t acc = 0;
  void next(int64_t* r, size_t k) override {
    for (size_t i = 0; i < k; ++i) r[i] = acc = wrap_add(acc, r[i]);
  }
};

// The running sum of the running sum.
struct DoubleDeltaPieces : PieceDecoder {
  int64_t first = 0, second = 0;
  void next(int64_t* r, size_t k) override {
    for (size_t i = 0; i < k; ++i) {
      first = wrap_add(first, r[i]);
      r[i] = second = wrap_add(second, first);
    }
  }
};

}  // namespace

namespace {

[[noreturn]] void no_first_value() { throw IndexError("index 0 is out of bounds for axis 0 with size 0"); }

// Hands `x` to `out` as it is.
Bytes identity_pieces(const PackedColumn& x, const ResidualPieces& out) {
  x.for_each_piece([&](const int64_t* v, size_t k, uint64_t) { out(v, k); });
  return {};
}

// Each value less the one before it (the first as it is), the last value
// carried from piece to piece.
Bytes delta_pieces(const PackedColumn& x, const ResidualPieces& out) {
  if (x.empty()) no_first_value();
  int64_t prev = 0;
  Column r;
  x.for_each_piece([&](const int64_t* v, size_t k, uint64_t) {
    r.resize(k);
    for (size_t i = 0; i < k; ++i) {
      r[i] = wrap_sub(v[i], prev);
      prev = v[i];
    }
    out(r.data(), k);
  });
  return {};
}

// The delta of the delta.
Bytes ddelta_pieces(const PackedColumn& x, const ResidualPieces& out) {
  if (x.empty()) no_first_value();
  int64_t prev = 0, prev_delta = 0;
  Column r;
  x.for_each_piece([&](const int64_t* v, size_t k, uint64_t) {
    r.resize(k);
    for (size_t i = 0; i < k; ++i) {
      const int64_t d = wrap_sub(v[i], prev);
      r[i] = wrap_sub(d, prev_delta);
      prev = v[i];
      prev_delta = d;
    }
    out(r.data(), k);
  });
  return {};
}

// Calls f(w, h, k): `w` holds the `h` values before a piece (at most p, as
// many as there are) followed by the piece's `k` values, so that position
// h + i of `w` is the piece's value i and its lags lie before it.
template <class F>
void with_lags(const PackedColumn& x, size_t p, F&& f) {
  Column w;
  size_t h = 0;
  x.for_each_piece([&](const int64_t* v, size_t k, uint64_t) {
    // Keep the last h values before the piece, then append it.
    w.erase(w.begin(), w.end() - static_cast<ptrdiff_t>(h));
    w.insert(w.end(), v, v + k);
    f(static_cast<const int64_t*>(w.data()), h, k);
    h = std::min(p, w.size());
  });
}

Bytes arlpc_pieces(const PackedColumn& x, int p, const ResidualPieces& out) {
  const uint64_t L = x.size();
  if (p < 0 || L <= static_cast<uint64_t>(p) + 2) return identity_pieces(x, out);
  if (p > 255) throw ValueError("byte must be in range(0, 256)");
  const size_t lags = static_cast<size_t>(p);
  // The fit: each value from the p before it, rows t = p .. L - 1.
  TallLeastSquares fit(p);
  {
    std::vector<double> row(lags);
    uint64_t done = 0;
    with_lags(x, lags, [&](const int64_t* w, size_t h, size_t k) {
      for (size_t i = 0; i < k; ++i) {
        if (done + i < lags) continue;
        for (size_t j = 0; j < lags; ++j) row[j] = static_cast<double>(w[h + i - 1 - j]);
        fit.add(row.data(), static_cast<double>(w[h + i]));
      }
      done += k;
    });
  }
  const std::vector<double> coef = fit.solve();
  Column q(lags);
  for (size_t k = 0; k < lags; ++k) q[k] = rounded_to_i64(std::nearbyint(coef[k] * 4096.0));
  const std::vector<double> c = q12_to_double(q);
  // The residuals: the first p values as they are, then each value less its
  // prediction.
  Column r;
  uint64_t done = 0;
  with_lags(x, lags, [&](const int64_t* w, size_t h, size_t k) {
    r.resize(k);
    for (size_t i = 0; i < k; ++i)
      r[i] = done + i < lags ? w[h + i] : wrap_sub(w[h + i], predict(c.data(), p, w, h + i));
    done += k;
    out(r.data(), k);
  });
  Bytes params(1, static_cast<char>(p));
  append_varints(params, q);
  return params;
}

// The residuals of an encoder as a column.
Encoded collected(const Column& x, Bytes (*encode)(const PackedColumn&, const ResidualPieces&)) {
  Encoded e;
  e.residuals.reserve(x.size());
  e.params = encode(PackedColumn(x), [&](const int64_t* r, size_t k) { e.residuals.insert(e.residuals.end(), r, r + k); });
  return e;
}

}  // namespace

Encoded m_identity_e(const Column& x) { return {Bytes(), x}; }
Column m_identity_d(BytesView, Column r, uint64_t) { return r; }
Encoded m_delta_e(const Column& x) { return collected(x, delta_pieces); }
Column m_delta_d(BytesView, Column r, uint64_t) {
  DeltaPieces().next(r.data(), r.size());
  return r;
}
Column ddelta_pack(const Column& x) { return collected(x, ddelta_pieces).residuals; }
Column ddelta_unpack(Column r) {
  DoubleDeltaPieces().next(r.data(), r.size());
  return r;
}
Encoded m_ddelta_e(const Column& x) { return collected(x, ddelta_pieces); }
Column m_ddelta_d(BytesView, Column r, uint64_t) { return ddelta_unpack(std::move(r)); }

Encoded m_arlpc_e(const Column& x, int p) {
  Encoded e;
  e.residuals.reserve(x.size());
  e.params = arlpc_pieces(PackedColumn(x), p,
                          [&](const int64_t* r, size_t k) { e.residuals.insert(e.residuals.end(), r, r + k); });
  return e;
}

namespace {

// The order-p prediction: the first p residuals are the values themselves,
// and each later value is its prediction from the p before it plus its
// residual. Those p values are carried from one piece to the next.
class ArLpcPieces : public PieceDecoder {
 public:
  explicit ArLpcPieces(BytesView params) {
    if (params.empty()) throw IndexError("index out of range: linear prediction parameters are empty");
    p_ = byte_at(params, 0);
    c_ = q12_to_double(read_varints(params.substr(1), static_cast<uint64_t>(p_)).values);
  }
  void next(int64_t* r, size_t k) override {
    if (k == 0) return;
    if (done_ == 0) {
      // In place: each prediction reads only values already rebuilt before
      // the residual at its own position is replaced.
      for (size_t t = p_; t < k; ++t) r[t] = wrap_add(predict(c_.data(), p_, r, t), r[t]);
    } else {
      // The values before the piece, then the piece, so that a prediction
      // reads its lags where the whole column would hold them.
      const size_t h = tail_.size();
      work_.assign(tail_.begin(), tail_.end());
      work_.insert(work_.end(), r, r + k);
      for (size_t i = h; i < h + k; ++i)
        if (done_ + (i - h) >= static_cast<uint64_t>(p_))
          work_[i] = wrap_add(predict(c_.data(), p_, work_.data(), i), work_[i]);
      std::copy(work_.begin() + static_cast<ptrdiff_t>(h), work_.end(), r);
    }
    done_ += k;
    // The last p values, for the next piece.
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(p_, done_));
    if (k >= keep) {
      tail_.assign(r + (k - keep), r + k);
    } else {
      tail_.insert(tail_.end(), r, r + k);
      tail_.erase(tail_.begin(), tail_.end() - static_cast<ptrdiff_t>(keep));
    }
  }

 private:
  int p_ = 0;
  std::vector<double> c_;
  uint64_t done_ = 0;
  Column tail_, work_;
};

}  // namespace

Column m_arlpc_d(BytesView params, Column r, uint64_t n) {
  ArLpcPieces d(params);
  if (r.size() < n) throw IndexError("fewer residuals than values");
  r.resize(static_cast<size_t>(n));
  d.next(r.data(), r.size());
  return r;
}

namespace {

// The bins past n/2 that the inverse leaves out are never held.
uint64_t held_bins(uint64_t nf, uint64_t n) { return std::min<uint64_t>(nf, n / 2 + 1); }

}  // namespace

namespace {

// The spectrum spans the column: it is computed over all of it, the
// strongest bins kept, and the residuals against their reconstruction
// handed on a piece at a time.
Bytes fft_pieces(const PackedColumn& x, uint64_t k, const ResidualPieces& out) {
  const uint64_t n = x.size();
  if (n == 0) throw ValueError("Invalid number of FFT data points (0) specified.");
  std::vector<Cplx> F;
  {
    std::vector<Cplx> z(n);
    x.for_each_piece([&](const int64_t* v, size_t c, uint64_t at) {
      for (size_t i = 0; i < c; ++i) z[at + i] = {static_cast<double>(v[i]), 0.0};
    });
    F = rfft_of(std::move(z));
  }
  const uint64_t nf = F.size();
  const uint64_t m = std::min(k, nf);
  if (nf > UINT32_MAX || m > UINT32_MAX) throw ValueError("spectrum too large for its header");
  // The m strongest bins, ties to the lower bin: the first m of the bins
  // stably sorted by falling magnitude, found without sorting them all.
  // `top` runs from the strongest down.
  std::vector<std::pair<double, uint64_t>> top;
  top.reserve(static_cast<size_t>(m) + 1);
  for (uint64_t j = 0; j < nf && m > 0; ++j) {
    const double mag = std::hypot(F[j].re, F[j].im);
    if (top.size() == m && !(mag > top.back().first)) continue;
    auto at = top.end();
    while (at != top.begin() && mag > std::prev(at)->first) --at;
    top.insert(at, {mag, j});
    if (top.size() > m) top.pop_back();
  }
  std::vector<uint64_t> keep;
  for (const auto& [mag, j] : top) keep.push_back(j);
  std::sort(keep.begin(), keep.end());
  Column idx(m), re(m), im(m);
  for (size_t i = 0; i < m; ++i) {
    idx[i] = static_cast<int64_t>(keep[i]);
    re[i] = rounded_to_i64(std::nearbyint(F[keep[i]].re));
    im[i] = rounded_to_i64(std::nearbyint(F[keep[i]].im));
  }
  std::vector<Cplx>().swap(F);
  std::vector<SpectrumBin> sparse(m);
  for (size_t i = 0; i < m; ++i) sparse[i] = {keep[i], {static_cast<double>(re[i]), static_cast<double>(im[i])}};
  // The reconstruction as the decoder makes it (irfft's samples, f[t].re / n).
  const std::vector<Cplx> f = inverse_of_sparse(std::move(sparse), n);
  const double dn = static_cast<double>(n);
  Column r;
  x.for_each_piece([&](const int64_t* v, size_t c, uint64_t at) {
    r.resize(c);
    for (size_t i = 0; i < c; ++i) r[i] = wrap_sub(v[i], rounded_to_i64(std::nearbyint(f[at + i].re / dn)));
    out(r.data(), c);
  });
  Bytes params;
  put_u32le(params, static_cast<uint32_t>(nf));
  put_u32le(params, static_cast<uint32_t>(m));
  append_varints(params, idx);
  append_varints(params, re);
  append_varints(params, im);
  return params;
}

}  // namespace

Encoded m_fft_e(const Column& x, uint64_t k) {
  Encoded e;
  e.residuals.reserve(x.size());
  e.params = fft_pieces(PackedColumn(x), k,
                        [&](const int64_t* r, size_t c) { e.residuals.insert(e.residuals.end(), r, r + c); });
  return e;
}

namespace {

// The sparse spectrum's reconstruction spans the whole column: it is made
// (charged by decode_workspace) on the first piece, which a decode hands
// over only once the stream has shown that it holds every value, and added
// to each piece's residuals. Parameters are read and checked at once. A
// spectrum with nothing in the bins the inverse reads reconstructs to zero
// at every sample, bit for bit: such a column is its residuals, and nothing
// that spans it is made.
class FftPieces : public PieceDecoder {
 public:
  // `residuals`: how many the caller holds, when it holds them all.
  FftPieces(BytesView params, uint64_t n, uint64_t residuals = UINT64_MAX) : n_(n) {
    if (params.size() < 8) throw ValueError("spectral parameters shorter than their 8-byte header");
    const uint64_t nf = get_u32le(params, 0);
    const uint64_t m = get_u32le(params, 4);
    size_t off = 8;
    Unvarint idx = read_varints(params.substr(off), m);
    off += idx.pos;
    Unvarint re = read_varints(params.substr(off), m);
    off += re.pos;
    Unvarint im = read_varints(params.substr(off), m);
    if (n == 0) throw ValueError("Invalid number of data points (0) specified");
    if (residuals < n) throw IndexError("fewer residuals than values");
    // Bins past n/2 play no part in the inverse, so only those up to it are held.
    held_ = held_bins(nf, n);
    bins_.reserve(static_cast<size_t>(m));
    for (size_t i = 0; i < m; ++i) {
      const int64_t j = idx.values[i];
      if (j < 0 || static_cast<uint64_t>(j) >= nf)
        throw IndexError("spectral bin " + std::to_string(j) + " is out of bounds for " + std::to_string(nf) +
                         " bins");
      if (static_cast<uint64_t>(j) >= held_) continue;
      const Cplx c{static_cast<double>(re.values[i]), static_cast<double>(im.values[i])};
      bins_.push_back({static_cast<uint64_t>(j), c});
      // The inverse ignores the imaginary parts of bin 0 and, for an even
      // length, of bin n/2. A bin written twice keeps its last value, but
      // any write that is not 0 counts: at worst a reconstruction is built
      // that comes out zero.
      const bool real_only = j == 0 || (n % 2 == 0 && static_cast<uint64_t>(j) == n / 2);
      if (c.re != 0 || (!real_only && c.im != 0)) zero_ = false;
    }
  }
  bool spans_column() const override { return !zero_; }
  void next(int64_t* r, size_t k) override {
    if (zero_) return;
    if (f_.empty()) f_ = inverse_of_sparse(std::move(bins_), n_);
    const double dn = static_cast<double>(n_);
    for (size_t i = 0; i < k; ++i) r[i] = wrap_add(rounded_to_i64(std::nearbyint(f_[done_ + i].re / dn)), r[i]);
    done_ += k;
  }

 private:
  uint64_t n_, held_ = 0;
  std::vector<SpectrumBin> bins_;
  bool zero_ = true;
  // The inverse, whose real parts over n are the reconstruction's samples.
  std::vector<Cplx> f_;
  size_t done_ = 0;
};

}  // namespace

Column m_fft_d(BytesView params, Column r, uint64_t n) {
  FftPieces d(params, n, r.size());
  r.resize(static_cast<size_t>(n));
  d.next(r.data(), r.size());
  return r;
}

const Method METHODS[5] = {
    {"identity", m_identity_e, m_identity_d},
    {"delta", m_delta_e, m_delta_d},
    {"double_delta", m_ddelta_e, m_ddelta_d},
    {"ar_lpc", [](const Column& x) { return m_arlpc_e(x); }, m_arlpc_d},
    {"fft_sparse", [](const Column& x) { return m_fft_e(x); }, m_fft_d},
};

Bytes encode_pieces(int id, const PackedColumn& x, const ResidualPieces& out) {
  switch (id) {
    case 0: return identity_pieces(x, out);
    case 1: return delta_pieces(x, out);
    case 2: return ddelta_pieces(x, out);
    case 3: return arlpc_pieces(x, 4, out);
    case 4: return fft_pieces(x, 12, out);
    default: throw KeyError(std::to_string(id));
  }
}

std::unique_ptr<PieceDecoder> piece_decoder(int id, BytesView p, uint64_t n) {
  switch (id) {
    case 0: return std::make_unique<IdentityPieces>();
    case 1: return std::make_unique<DeltaPieces>();
    case 2: return std::make_unique<DoubleDeltaPieces>();
    case 3: return std::make_unique<ArLpcPieces>(p);
    case 4: return std::make_unique<FftPieces>(p, n);
    default: throw KeyError(std::to_string(id));
  }
}

const Method& method(int id) {
  if (id < 0 || id > 4) throw KeyError(std::to_string(id));
  return METHODS[id];
}

uint64_t decode_workspace(int id, uint64_t n) {
  if (id != 4 || n == 0) return 0;
  // The spectral decoder: the inverse transform, whose result it reads
  // the samples from (its bins are a list read from the parameters).
  return inverse_workspace(n);
}

}  // namespace qv5::optimize
