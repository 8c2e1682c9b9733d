// A small real DFT whose results are the same bits on every machine.
//
// The sparse spectral transform recomputes its reconstruction on the decoding
// side, so encoder and decoder must agree to the last bit, also across CPUs.
// Library FFTs pick SIMD code paths at run time and libm's sin/cos may differ
// between FMA and non-FMA variants; this one uses plain double arithmetic only
// (the library is built with -ffp-contract=off), its own twiddle factors, and
// a fixed order of operations: mixed radix for lengths whose prime factors are
// small, Bluestein's algorithm around a power-of-two transform otherwise.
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
// The same consuming `bins`, which are freed once laid out.
std::vector<double> irfft_of(std::vector<Cplx> bins, uint64_t n);
// The most irfft(bins, n) allocates at once, its result included (`bins`
// aside): what a decoder that runs it on a length read from a file charges
// against its limit before it starts. Saturates at UINT64_MAX.
uint64_t irfft_workspace(uint64_t n);

}  // namespace qv5::optimize
