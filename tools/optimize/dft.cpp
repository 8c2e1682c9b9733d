#include "tools/optimize/dft.hpp"

#include <algorithm>
#include <array>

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
// block of n/p), so the input can go before the butterflies run;
// combine_levels() then runs the butterflies of each block in place, its
// sub-blocks first. The operations and their order per value are those of
// the recursion that reads the input where it lies, so the results are the
// same bits. In that recursion a block of n with smallest prime factor p
// and m = n/p, over a table tw of exp(-2*pi*i*t/N) for the top length N:
// t_j = out[j*m + k] * tw[(j*k % n) * N/n] (t_0 = out[k] as it is), and
// out[k + q*m] = t_0 + sum over j = 1..p-1 of t_j * tw[(j*q % p) * N/p], in
// that order, for each k below m (for p = 2: a + b and a - b).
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

// x in the leaves' order; x itself is freed.
std::vector<Cplx> placed(std::vector<Cplx> x) {
  std::vector<Cplx> out(x.size());
  place(x.data(), 1, out.data(), x.size());
  return out;
}

// The radix of each level of the recursion, the top first.
std::vector<uint64_t> radices(uint64_t n) {
  std::vector<uint64_t> ps;
  while (n > 1) {
    const uint64_t p = smallest_factor(n);
    ps.push_back(p);
    n /= p;
  }
  return ps;
}

// Where place() puts input i of a transform whose level radices are `ps`
// (its length their product).
uint64_t placed_at(uint64_t i, const std::vector<uint64_t>& ps, uint64_t n) {
  if ((n & (n - 1)) == 0) {
    // Every radix 2: the low bits of i reversed, a byte at a time.
    static constexpr auto kReversed = [] {
      std::array<uint8_t, 256> r{};
      for (unsigned b = 0; b < 256; ++b)
        for (unsigned k = 0; k < 8; ++k)
          if (b & (1u << k)) r[b] |= static_cast<uint8_t>(1u << (7 - k));
      return r;
    }();
    uint64_t rev = 0;
    for (int byte = 0; byte < 8; ++byte, i >>= 8) rev = (rev << 8) | kReversed[i & 0xFF];
    return ps.empty() ? 0 : rev >> (64 - ps.size());
  }
  uint64_t pos = 0;
  for (const uint64_t p : ps) {
    n /= p;
    pos += (i % p) * n;
    i /= p;
  }
  return pos;
}

// Twiddles made per level, a chunk of positions at a time.
constexpr uint64_t kTwiddleChunk = 1024;

// The butterflies of the recursion, over the placed array `a` of length n, level
// by level from the bottom, so that no table of n twiddles is held: a level
// of blocks of length s reads exp(-2*pi*i*t/s), which is the bits of the
// top table's entry t*(n/s) (the octant and the remainder scale by n/s, and
// the remainder's ratio is one correctly rounded division of the same
// value), made here for a chunk of positions and used by every block of the
// level. Each butterfly reads and writes what it did in the recursion, so
// the results are the same bits. `leaves`, when set, lists (ascending) the
// positions that may be nonzero: a block holding none of them stays zero
// through its butterflies, and is skipped (a zero's sign aside, which no
// nonzero result and no rounded sample depends on).
//
// With `odd_half` (a length that is a power of two), `a` is the odd half of
// a transform of length 2n, its bottom butterflies already run: at each
// level a block of length s holds the odd positions of a block of 2s, and
// the butterfly at position k is the one of position 2k + 1 there, whose
// twiddle is exp(-2*pi*i*(2k+1)/(2s)). Without it a power-of-two length is
// equally the even half (position 2k of a block of 2s reads the twiddle of
// k in s, the same bits).
void combine_levels(Cplx* a, uint64_t n, const std::vector<uint64_t>* leaves, bool odd_half = false) {
  const std::vector<uint64_t> ps = radices(n);
  std::vector<uint64_t> sizes(ps.size());
  for (uint64_t d = 0, s = n; d < ps.size(); s /= ps[d], ++d) sizes[d] = s;
  std::vector<Cplx> w, pw, t(64), r(64);
  std::vector<uint64_t> blocks;
  for (size_t d = ps.size(); d-- > 0;) {
    const uint64_t s = sizes[d], p = ps[d], m = s / p, nb = n / s;
    const bool all = leaves == nullptr || leaves->size() >= nb;
    if (!all) {
      blocks.clear();
      for (const uint64_t l : *leaves)
        if (blocks.empty() || blocks.back() != l / s) blocks.push_back(l / s);
    }
    pw.resize(p);
    for (uint64_t x = 0; x < p; ++x) pw[x] = unit_root(x, p);
    for (uint64_t k0 = 0; k0 < m; k0 += kTwiddleChunk) {
      const uint64_t k1 = std::min(m, k0 + kTwiddleChunk);
      w.resize((k1 - k0) * (p - 1));
      for (uint64_t k = k0; k < k1; ++k)
        for (uint64_t j = 1; j < p; ++j)
          w[(k - k0) * (p - 1) + (j - 1)] = odd_half ? unit_root(2 * k + 1, 2 * s) : unit_root(j * k % s, s);
      const auto run = [&](uint64_t b) {
        Cplx* out = a + b * s;
        if (p == 2) {
          for (uint64_t k = k0; k < k1; ++k) {
            const Cplx x = out[k];
            const Cplx y = mul(out[k + m], w[k - k0]);
            out[k] = add(x, y);
            out[k + m] = sub(x, y);
          }
          return;
        }
        for (uint64_t k = k0; k < k1; ++k) {
          const Cplx* wk = w.data() + (k - k0) * (p - 1);
          for (uint64_t j = 0; j < p; ++j) t[j] = j == 0 ? out[k] : mul(out[j * m + k], wk[j - 1]);
          for (uint64_t q = 0; q < p; ++q) {
            Cplx acc = t[0];
            // pw[j * q % p], its index stepped rather than divided for.
            for (uint64_t j = 1, at = q; j < p; ++j, at = at + q >= p ? at + q - p : at + q)
              acc = add(acc, mul(t[j], pw[at]));
            r[q] = acc;
          }
          for (uint64_t q = 0; q < p; ++q) out[k + q * m] = r[q];
        }
      };
      if (all) {
        for (uint64_t b = 0; b < nb; ++b) run(b);
      } else {
        for (const uint64_t b : blocks) run(b);
      }
    }
  }
}

uint64_t bluestein_length(uint64_t n) {
  uint64_t M = 1;
  while (M < 2 * n - 1) M <<= 1;
  return M;
}

// exp(-i*pi*k^2/n).
Cplx chirp(uint64_t k, uint64_t n) {
  const unsigned __int128 kk = (unsigned __int128)k * k % (2 * (unsigned __int128)n);
  return unit_root(static_cast<uint64_t>(kk), 2 * n);
}

// The array `a` of a power-of-two length, in place, into the order place()
// gives it.
void bit_reverse(std::vector<Cplx>& a) {
  const std::vector<uint64_t> ps = radices(a.size());
  for (uint64_t i = 0; i < a.size(); ++i) {
    const uint64_t j = placed_at(i, ps, a.size());
    if (i < j) std::swap(a[i], a[j]);
  }
}

// Bluestein's transform of the length-n input that `each(f)` hands as f(k,
// value) (any k not handed being zero; `sparse` when they are few; it is
// called twice), with the bits of the form that runs its three transforms
// of length M whole, holding far less. Only the first n outputs of the
// last transform are read, and n <= M/2, so its top butterflies read the
// transform of the even-indexed products (E) and of the odd-indexed ones
// (O) at positions below n. The products of a parity need the two first
// transforms at that parity only, and the outputs of one parity of a
// transform of length M are a transform of length M/2: the bottom
// butterflies of the whole (each input with the one M/2 after it) turned
// into its inputs, and the twiddles of that parity's butterflies above
// (combine_levels' odd half). So E is made from two half-length transforms,
// kept to its first n, then O the same way: at most M + n values are held,
// where the whole form held 2M, and no twiddle table.
template <class Each>
std::vector<Cplx> bluestein(uint64_t n, bool sparse, const Each& each) {
  const uint64_t M = bluestein_length(n), H = M / 2;
  const std::vector<uint64_t> hps = radices(H);
  const Cplx w0 = unit_root(0, 2);
  // The chirp filter b: conj(chirp) at k and M - k for k < n, zero between.
  const auto b_at = [&](uint64_t i) {
    if (i < n) return conj(chirp(i, n));
    if (i > M - n) return conj(chirp(M - i, n));
    return Cplx{};
  };
  // The products of parity `odd` (position j holding product 2j + odd),
  // transformed as the last transform's half of that parity.
  const auto half = [&](bool odd) {
    // a is zero from n on, so at and after M/2: its bottom butterflies
    // pass each input on unchanged but for a zero's sign.
    std::vector<Cplx> A(H);
    {
      std::vector<uint64_t> leaves;
      each([&](uint64_t k, Cplx v) {
        const uint64_t at = placed_at(k, hps, H);
        A[at] = mul(v, chirp(k, n));
        if (sparse) leaves.push_back(at);
      });
      std::sort(leaves.begin(), leaves.end());
      combine_levels(A.data(), H, sparse ? &leaves : nullptr, odd);
    }
    {
      std::vector<Cplx> B(H);
      for (uint64_t i = 0; i < H; ++i) {
        const Cplx x = b_at(i);
        const Cplx y = mul(b_at(i + H), w0);
        B[placed_at(i, hps, H)] = odd ? sub(x, y) : add(x, y);
      }
      combine_levels(B.data(), H, nullptr, odd);
      for (uint64_t j = 0; j < H; ++j) A[j] = conj(mul(A[j], B[j]));
    }
    bit_reverse(A);
    combine_levels(A.data(), H, nullptr);
    return A;
  };
  std::vector<Cplx> E;
  {
    const std::vector<Cplx> even = half(false);
    E.assign(even.begin(), even.begin() + static_cast<ptrdiff_t>(n));
  }
  const std::vector<Cplx> O = half(true);
  // The last transform's top butterflies (conj of M times the inverse),
  // then the chirp.
  const double inv = 1.0 / static_cast<double>(M);
  std::vector<Cplx> out(n);
  for (uint64_t k = 0; k < n; ++k) {
    const Cplx c = add(E[k], mul(O[k], unit_root(k, M)));
    const Cplx v{c.re * inv, -c.im * inv};
    out[k] = mul(v, chirp(k, n));
  }
  return out;
}

// The transform of x, which it consumes: the input goes once it is placed,
// and the butterflies run in place.
std::vector<Cplx> fft(std::vector<Cplx> x) {
  if (x.empty()) throw ValueError("transform of length 0");
  const uint64_t n = x.size();
  if (largest_factor(n) > 64)
    return bluestein(n, false, [&](const auto& f) {
      for (uint64_t k = 0; k < n; ++k) f(k, x[k]);
    });
  std::vector<Cplx> out = placed(std::move(x));
  combine_levels(out.data(), n, nullptr);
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

uint64_t inverse_workspace(uint64_t n) {
  if (n == 0) return 0;
  // The mixed-radix transform holds its array of n and a chunk of twiddles
  // per level; Bluestein's, with M the power of two at or above 2n - 1,
  // two arrays of M/2 beside the first n of a half (then its result of n
  // beside the two halves' n and M/2), counted as M + 2n. Both hold the
  // positions of the leaves that may be nonzero when they are few (below
  // an eighth of n, so within n itself).
  // A level's chunk of twiddles is at most (p - 1) per position below
  // s / p for blocks of s, so fewer than the transform's length and
  // kTwiddleChunk * 63; beside it a butterfly's two rows and the level's
  // roots, p <= 64 each. A short column is charged what it holds, so a
  // small limit still reads it.
  const u128 c = sizeof(Cplx);
  const auto chunk = [&](u128 len) { return c * (std::min<u128>(len, kTwiddleChunk * 63) + 3 * 64); };
  u128 most = c * n + chunk(n) + u128(n);
  if (largest_factor(n) > 64) {
    const u128 M = bluestein_length(n);
    most = c * (M + 2 * u128(n)) + chunk(M / 2) + u128(n);
  }
  return most < UINT64_MAX ? static_cast<uint64_t>(most) : UINT64_MAX;
}

uint64_t irfft_workspace(uint64_t n) {
  if (n == 0) return 0;
  // The transform, then its result beside the samples (n doubles).
  const u128 most = std::max<u128>(inverse_workspace(n), sizeof(Cplx) * u128(n) + sizeof(double) * u128(n));
  return most < UINT64_MAX ? static_cast<uint64_t>(most) : UINT64_MAX;
}

std::vector<Cplx> inverse_of_sparse(std::vector<SpectrumBin> bins, uint64_t n) {
  if (n == 0) throw ValueError("transform of length 0");
  const uint64_t half = n / 2;
  // A bin given twice keeps its last value; bins past n/2 play no part.
  std::stable_sort(bins.begin(), bins.end(),
                   [](const SpectrumBin& a, const SpectrumBin& b) { return a.index < b.index; });
  size_t kept = 0;
  for (size_t i = 0; i < bins.size(); ++i) {
    if (bins[i].index > half) break;
    if (i + 1 < bins.size() && bins[i + 1].index == bins[i].index) continue;
    bins[kept++] = bins[i];
  }
  bins.resize(kept);
  // The input of the forward transform: the spectrum made Hermitian, then
  // conjugated (the inverse as the conjugate of the forward transform of
  // the conjugate; only the real part is kept, which the outer
  // conjugation leaves alone). Entry j <= n/2 is conj(z[j]), its mirror
  // n - j (for 0 < j < (n+1)/2) is z[j] itself; zeros are left out.
  const auto value = [&](const SpectrumBin& b) {
    Cplx z = b.value;
    if (b.index == 0 || (n % 2 == 0 && b.index == half)) z.im = 0.0;
    return z;
  };
  const auto each = [&](const auto& f) {
    for (const SpectrumBin& b : bins) {
      const Cplx z = value(b);
      if (z.re != 0 || z.im != 0) f(b.index, conj(z));
    }
    for (size_t i = bins.size(); i-- > 0;) {
      const Cplx z = value(bins[i]);
      if ((z.re != 0 || z.im != 0) && bins[i].index >= 1 && bins[i].index < (n + 1) / 2) f(n - bins[i].index, z);
    }
  };
  const bool sparse = 2 * bins.size() < n / 8;
  if (largest_factor(n) > 64) return bluestein(n, sparse, each);
  const std::vector<uint64_t> ps = radices(n);
  std::vector<Cplx> a(n);
  std::vector<uint64_t> leaves;
  each([&](uint64_t k, Cplx v) {
    const uint64_t at = placed_at(k, ps, n);
    a[at] = v;
    if (sparse) leaves.push_back(at);
  });
  std::sort(leaves.begin(), leaves.end());
  combine_levels(a.data(), n, sparse ? &leaves : nullptr);
  return a;
}

namespace {

// irfft, freeing `consumed` (the bins themselves) once they are read.
std::vector<double> irfft_freeing(const std::vector<Cplx>& bins, uint64_t n, std::vector<Cplx>* consumed) {
  std::vector<SpectrumBin> listed;
  for (uint64_t j = 0; j <= n / 2 && j < bins.size(); ++j)
    if (bins[j].re != 0 || bins[j].im != 0) listed.push_back({j, bins[j]});
  if (consumed) std::vector<Cplx>().swap(*consumed);
  const std::vector<Cplx> f = inverse_of_sparse(std::move(listed), n);
  std::vector<double> out(n);
  const double dn = static_cast<double>(n);
  for (uint64_t t = 0; t < n; ++t) out[t] = f[t].re / dn;
  return out;
}

}  // namespace

std::vector<double> irfft(const std::vector<Cplx>& bins, uint64_t n) { return irfft_freeing(bins, n, nullptr); }

std::vector<double> irfft_of(std::vector<Cplx> bins, uint64_t n) { return irfft_freeing(bins, n, &bins); }

}  // namespace qv5::optimize
