// A small real DFT whose results are the same bits on every machine.
//
// The sparse spectral transform recomputes its reconstruction on the decoding
// side, so encoder and decoder must agree to the last bit, also across CPUs.
// Library FFTs pick SIMD code paths at run time and libm's sin/cos may differ
// between FMA and non-FMA variants; this one uses plain double arithmetic only
// (the library is built with -ffp-contract=off), its own twiddle factors, and
// a fixed order of operations: mixed radix for lengths whose prime factors are
// small, Bluestein's algorithm around a power-of-two transform otherwise.
// Transforms run in place, level by level, making each level's twiddles a
// chunk at a time rather than holding a table of the length; an inverse of
// a few bins skips the blocks they leave zero. The bits are those of the
// recursive form with a whole twiddle table, which stored containers were
// made with.
#pragma once

#include <cstdint>
#include <vector>

namespace qv5::optimize {

struct Cplx {
  double re = 0, im = 0;
};

// exp(-2*pi*i*k/n) computed deterministically (k taken modulo n).
Cplx unit_root(uint64_t k, uint64_t n);

// Unscaled forward transform of real input: floor(n/2) + 1 bins. n >= 1.
std::vector<Cplx> rfft(const std::vector<double>& x);
// The same of samples already laid out as complex values with imaginary
// parts 0, which it consumes: they are freed once transformed.
std::vector<Cplx> rfft_of(std::vector<Cplx> z);
// Inverse real transform for output length n from `bins` (only the first
// floor(n/2) + 1 are used, missing ones count as zero; the imaginary parts of
// bin 0 and of bin n/2 for even n are ignored), divided by n.
std::vector<double> irfft(const std::vector<Cplx>& bins, uint64_t n);
// The same consuming `bins`, which are freed once read.
std::vector<double> irfft_of(std::vector<Cplx> bins, uint64_t n);
// The most irfft(bins, n) allocates at once, its result included (`bins`
// and the list of their nonzero entries aside). Saturates at UINT64_MAX.
uint64_t irfft_workspace(uint64_t n);

// One bin of a spectrum given by its nonzero entries.
struct SpectrumBin {
  uint64_t index = 0;
  Cplx value;
};
// What irfft computes before it keeps the real parts and divides them by n
// (irfft's samples are f[t].re / n, the same bits), of the spectrum that is
// zero but at `bins`: a bin given twice keeps its last value (in the order
// given), bins past n/2 are ignored. Its cost follows the length, not the
// bins: nothing of the length's size is made for the bins beyond one array
// of n (two of the power of two at or above 2n - 1 where the length has a
// prime factor past 64), and the transform skips what the zero bins leave
// zero.
std::vector<Cplx> inverse_of_sparse(std::vector<SpectrumBin> bins, uint64_t n);
// The most inverse_of_sparse(bins, n) allocates at once, its result
// included (`bins` aside): what a decoder that runs it on a length read from
// a file charges against its limit before it starts. Saturates at
// UINT64_MAX.
uint64_t inverse_workspace(uint64_t n);

}  // namespace qv5::optimize
