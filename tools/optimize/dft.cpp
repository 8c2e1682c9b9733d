#include "tools/optimize/dft.hpp"

#include <algorithm>

#include "core/bytes.hpp"
#include "core/errors.hpp"

namespace qv5::optimize {

namespace {

constexpr double kPi4 = 0.78539816339744830961566084581987572;  // pi / 4

// Taylor series on [0, pi/4]; the truncation error is far below one ulp.
double sin_small(double x) {
  const double x2 = x * x;
  double s = 1.0 / 6227020800.0;                // 1/13!
  s = 1.0 / 39916800.0 - x2 * s;                // 1/11!
  s = 1.0 / 362880.0 - x2 * s;                  // 1/9!
  s = 1.0 / 5040.0 - x2 * s;                    // 1/7!
  s = 1.0 / 120.0 - x2 * s;                     // 1/5!
  s = 1.0 / 6.0 - x2 * s;                       // 1/3!
  return x - x * x2 * s;
}
double cos_small(double x) {
  const double x2 = x * x;
  double c = 1.0 / 87178291200.0;               // 1/14!
  c = 1.0 / 479001600.0 - x2 * c;               // 1/12!
  c = 1.0 / 3628800.0 - x2 * c;                 // 1/10!
  c = 1.0 / 40320.0 - x2 * c;                   // 1/8!
  c = 1.0 / 720.0 - x2 * c;                     // 1/6!
  c = 1.0 / 24.0 - x2 * c;                      // 1/4!
  c = 0.5 - x2 * c;                             // 1/2!
  return 1.0 - x2 * c;
}

Cplx mul(Cplx a, Cplx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
Cplx add(Cplx a, Cplx b) { return {a.re + b.re, a.im + b.im}; }
Cplx sub(Cplx a, Cplx b) { return {a.re - b.re, a.im - b.im}; }
Cplx conj(Cplx a) { return {a.re, -a.im}; }

uint64_t smallest_factor(uint64_t n) {
  if (n % 2 == 0) return 2;
  for (uint64_t p = 3; p * p <= n; p += 2)
    if (n % p == 0) return p;
  return n;
}

uint64_t largest_factor(uint64_t n) {
  uint64_t best = 1;
  while (n > 1) {
    const uint64_t p = smallest_factor(n);
    best = p;
    while (n % p == 0) n /= p;
  }
  return best;
}

// Mixed-radix decimation in time, in two passes over one array: place()
// puts each input where the recursion's leaves take it (sub-transform j of
// a block of n reads every p-th value from the j-th on, and writes the j-th
// block of n/p), so the input can go before the butterflies run; combine()
// then runs the butterflies of each block in place, its sub-blocks first.
// The operations and their order per value are those of the recursion
// that reads the input where it lies, so the results are the same bits.
void place(const Cplx* in, size_t stride, Cplx* out, uint64_t n) {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  const uint64_t p = smallest_factor(n);
  const uint64_t m = n / p;
  if (m == 1) {
    for (uint64_t j = 0; j < p; ++j) out[j] = in[j * stride];
    return;
  }
  for (uint64_t j = 0; j < p; ++j) place(in + j * stride, stride * p, out + j * m, m);
}

// `tw` holds exp(-2*pi*i*t/N) for the top length N; a sub-transform of
// length n uses every (N/n)-th entry.
void combine(Cplx* out, uint64_t n, const std::vector<Cplx>& tw, std::vector<Cplx>& tmp) {
  if (n == 1) return;
  const uint64_t N = tw.size();
  const uint64_t p = smallest_factor(n);
  const uint64_t m = n / p;
  if (m > 1)
    for (uint64_t j = 0; j < p; ++j) combine(out + j * m, m, tw, tmp);
  const uint64_t step = N / n;
  if (p == 2) {
    for (uint64_t k = 0; k < m; ++k) {
      const Cplx a = out[k];
      const Cplx b = mul(out[k + m], tw[k * step]);
      out[k] = add(a, b);
      out[k + m] = sub(a, b);
    }
    return;
  }
  if (tmp.size() < 2 * p) tmp.resize(2 * p);
  Cplx* t = tmp.data();
  Cplx* r = tmp.data() + p;
  const uint64_t pstep = N / p;
  for (uint64_t k = 0; k < m; ++k) {
    for (uint64_t j = 0; j < p; ++j) t[j] = j == 0 ? out[k] : mul(out[j * m + k], tw[(j * k % n) * step]);
    for (uint64_t q = 0; q < p; ++q) {
      Cplx acc = t[0];
      for (uint64_t j = 1; j < p; ++j) acc = add(acc, mul(t[j], tw[(j * q % p) * pstep]));
      r[q] = acc;
    }
    for (uint64_t q = 0; q < p; ++q) out[k + q * m] = r[q];
  }
}

// x in the leaves' order; x itself is freed.
std::vector<Cplx> placed(std::vector<Cplx> x) {
  std::vector<Cplx> out(x.size());
  place(x.data(), 1, out.data(), x.size());
  return out;
}

// exp(-2*pi*i*t/n) for t below n.
std::vector<Cplx> twiddles(uint64_t n) {
  std::vector<Cplx> tw(n);
  for (uint64_t t = 0; t < n; ++t) tw[t] = unit_root(t, n);
  return tw;
}

// The transform of x, whose length is tw.size(); x is consumed.
std::vector<Cplx> mixed_radix(std::vector<Cplx> x, const std::vector<Cplx>& tw) {
  std::vector<Cplx> out = placed(std::move(x)), tmp;
  combine(out.data(), out.size(), tw, tmp);
  return out;
}

std::vector<Cplx> bluestein(const std::vector<Cplx>& x) {
  const uint64_t n = x.size();
  uint64_t M = 1;
  while (M < 2 * n - 1) M <<= 1;
  std::vector<Cplx> chirp(n);
  for (uint64_t k = 0; k < n; ++k) {
    const unsigned __int128 kk = (unsigned __int128)k * k % (2 * (unsigned __int128)n);
    chirp[k] = unit_root(static_cast<uint64_t>(kk), 2 * n);  // exp(-i*pi*k^2/n)
  }
  // The three transforms have one length, so they share one twiddle table.
  // Each table goes as soon as the next step no longer reads it, and the
  // product is formed in the first transform's place: at most four tables
  // of M are held at once, not seven.
  const std::vector<Cplx> tw = twiddles(M);
  std::vector<Cplx> A;
  {
    std::vector<Cplx> a(M);
    for (uint64_t k = 0; k < n; ++k) a[k] = mul(x[k], chirp[k]);
    A = mixed_radix(std::move(a), tw);
  }
  {
    std::vector<Cplx> B;
    {
      std::vector<Cplx> b(M);
      b[0] = conj(chirp[0]);
      for (uint64_t k = 1; k < n; ++k) b[k] = b[M - k] = conj(chirp[k]);
      B = mixed_radix(std::move(b), tw);
    }
    for (uint64_t k = 0; k < M; ++k) A[k] = conj(mul(A[k], B[k]));
  }
  const std::vector<Cplx> conv = mixed_radix(std::move(A), tw);  // conj of M times the inverse
  const double inv = 1.0 / static_cast<double>(M);
  std::vector<Cplx> out(n);
  for (uint64_t k = 0; k < n; ++k) {
    const Cplx v{conv[k].re * inv, -conv[k].im * inv};
    out[k] = mul(v, chirp[k]);
  }
  return out;
}

// The transform of x, which it consumes: the input goes once it is placed,
// before the twiddles are made, so a mixed-radix transform holds two
// arrays of n at once, not three.
std::vector<Cplx> fft(std::vector<Cplx> x) {
  if (x.empty()) throw ValueError("transform of length 0");
  if (largest_factor(x.size()) > 64) return bluestein(x);
  std::vector<Cplx> out = placed(std::move(x)), tmp;
  const std::vector<Cplx> tw = twiddles(out.size());
  combine(out.data(), out.size(), tw, tmp);
  return out;
}

}  // namespace

Cplx unit_root(uint64_t k, uint64_t n) {
  k %= n;
  // Octant of the angle 2*pi*k/n, and the position inside it, by integers.
  const unsigned __int128 k8 = (unsigned __int128)k * 8;
  const uint64_t oct = static_cast<uint64_t>(k8 / n);
  const uint64_t r = static_cast<uint64_t>(k8 - (unsigned __int128)oct * n);
  double c, s;
  if (oct % 2 == 0) {
    const double phi = kPi4 * (static_cast<double>(r) / static_cast<double>(n));
    c = cos_small(phi);
    s = sin_small(phi);
  } else {
    const double phi = kPi4 * (static_cast<double>(n - r) / static_cast<double>(n));
    c = sin_small(phi);
    s = cos_small(phi);
  }
  // Rotate by whole quarter turns.
  double cr, sr;
  switch (oct / 2) {
    case 0: cr = c, sr = s; break;
    case 1: cr = -s, sr = c; break;
    case 2: cr = -c, sr = -s; break;
    default: cr = s, sr = -c; break;
  }
  return {cr, -sr};
}

std::vector<Cplx> rfft(const std::vector<double>& x) {
  std::vector<Cplx> z(x.size());
  for (size_t i = 0; i < x.size(); ++i) z[i] = {x[i], 0.0};
  return rfft_of(std::move(z));
}

std::vector<Cplx> rfft_of(std::vector<Cplx> z) {
  const size_t n = z.size();
  std::vector<Cplx> f = fft(std::move(z));
  f.resize(n / 2 + 1);
  f.shrink_to_fit();
  return f;
}

uint64_t irfft_workspace(uint64_t n) {
  if (n == 0) return 0;
  // irfft holds z (n bins) throughout. A mixed-radix transform adds its
  // twiddles and its output (n each, and 2p for the largest factor p,
  // at most 64); Bluestein's adds a chirp and its output (n each) and
  // tables of M, the power of two at or above 2n - 1, charged as seven (a,
  // b, the twiddles, A, B, c and the convolution) though at most four are
  // held at once: a decode at a given limit, and so which transforms a
  // search tries, stays what it was. The result (n) and the samples (n
  // doubles) come after the transform's tables are gone.
  const u128 c = sizeof(Cplx);
  u128 transform = 3 * c * n + 2 * 64 * c;
  if (largest_factor(n) > 64) {
    u128 m = 1;
    while (m < 2 * u128(n) - 1) m <<= 1;
    transform = 3 * c * n + 7 * c * m;
  }
  const u128 after = 2 * c * n + sizeof(double) * u128(n);
  const u128 most = std::max(transform, after);
  return most < UINT64_MAX ? static_cast<uint64_t>(most) : UINT64_MAX;
}

namespace {

// irfft, freeing `consumed` (the bins themselves) once they are laid out.
std::vector<double> irfft_freeing(const std::vector<Cplx>& bins, uint64_t n, std::vector<Cplx>* consumed) {
  const uint64_t half = n / 2;
  std::vector<Cplx> z(n);
  for (uint64_t j = 0; j <= half && j < bins.size(); ++j) z[j] = bins[j];
  if (consumed) std::vector<Cplx>().swap(*consumed);
  z[0].im = 0.0;
  if (n % 2 == 0) z[half].im = 0.0;
  for (uint64_t j = 1; j < (n + 1) / 2; ++j) z[n - j] = conj(z[j]);
  // The inverse as the conjugate of the forward transform of the conjugate;
  // only the real part is kept, which the outer conjugation leaves alone.
  for (Cplx& v : z) v = conj(v);
  const std::vector<Cplx> f = fft(std::move(z));
  std::vector<double> out(n);
  const double dn = static_cast<double>(n);
  for (uint64_t t = 0; t < n; ++t) out[t] = f[t].re / dn;
  return out;
}

}  // namespace

std::vector<double> irfft(const std::vector<Cplx>& bins, uint64_t n) { return irfft_freeing(bins, n, nullptr); }

std::vector<double> irfft_of(std::vector<Cplx> bins, uint64_t n) { return irfft_freeing(bins, n, &bins); }

}  // namespace qv5::optimize
