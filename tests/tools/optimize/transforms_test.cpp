#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"
#include "tools/optimize/backends.hpp"
#include "tools/optimize/dft.hpp"
#include "tools/optimize/optimize.hpp"
#include "tools/optimize/transforms.hpp"

namespace qv5::optimize {
namespace {

using test::hx;

Column roundtrip(int id, const Column& x) {
  const Encoded e = METHODS[id].encode(x);
  EXPECT_EQ(e.residuals.size(), x.size());
  return METHODS[id].decode(e.params, e.residuals, x.size());
}

TEST(OptimizeTransforms, TableAndDeltaFamily) {
  const char* names[] = {"identity", "delta", "double_delta", "ar_lpc", "fft_sparse"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(METHODS[i].name, names[i]);
  EXPECT_EQ(test::error_of([] { method(5); }), "KeyError: '5'");

  const Column x{5, 7, 10};
  EXPECT_EQ(m_delta_e(x).residuals, (Column{5, 2, 3}));
  EXPECT_EQ(ddelta_pack(x), (Column{5, -3, 1}));
  for (int id = 0; id < 3; ++id) {
    EXPECT_EQ(METHODS[id].encode(x).params, "");
    EXPECT_EQ(roundtrip(id, x), x);
    // Decoders ignore their parameters.
    const Encoded e = METHODS[id].encode(x);
    EXPECT_EQ(METHODS[id].decode("junk", e.residuals, 3), x);
  }
  EXPECT_EQ(ddelta_pack({4, 7, 10, 13, 16}), (Column{4, -1, 0, 0, 0}));  // ramp a + b*i: [a, b - a, 0...]
  const Column ends{INT64_MAX, INT64_MIN};
  EXPECT_EQ(m_delta_e(ends).residuals, (Column{INT64_MAX, 1}));
  for (int id = 0; id < 3; ++id) EXPECT_EQ(roundtrip(id, ends), ends);
  EXPECT_EQ(roundtrip(1, {42}), Column{42});
  EXPECT_EQ(ddelta_pack({42}), Column{42});
  // The empty column: identity takes it, the delta family refuses it.
  EXPECT_TRUE(m_identity_e({}).residuals.empty());
  EXPECT_NE(test::error_of([] { m_delta_e({}); }), "no error");
  EXPECT_NE(test::error_of([] { m_ddelta_e({}); }), "no error");
  EXPECT_TRUE(m_delta_d("", {}, 0).empty());
}

TEST(OptimizeTransforms, LinearPredictionGoldens) {
  Encoded e = m_arlpc_e(Column(7, 9));
  EXPECT_EQ(e.params, hx("04 80 10 80 10 80 10 80 10"));
  EXPECT_EQ(e.residuals, (Column{9, 9, 9, 9, 0, 0, 0}));
  e = m_arlpc_e(Column(10, 0));
  EXPECT_EQ(e.params, hx("04 00 00 00 00"));
  EXPECT_EQ(e.residuals, Column(10, 0));
  // Up to p + 2 values: exactly the identity output.
  e = m_arlpc_e({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(e.params, "");
  EXPECT_EQ(e.residuals, (Column{1, 2, 3, 4, 5, 6}));
  EXPECT_NE(test::error_of([] { m_arlpc_d("", {1}, 1); }), "no error");
  // Order 0 predicts nothing.
  EXPECT_EQ(m_arlpc_d(hx("00"), {3, -4, 5}, 3), (Column{3, -4, 5}));
  EXPECT_NE(test::error_of([] { m_arlpc_d(hx("04 80"), {1, 2, 3, 4, 5}, 5); }), "no error");
}

TEST(OptimizeTransforms, LinearPredictionRoundTripsNearTheEdges) {
  Column big, wild, signal;
  for (int i = 0; i < 400; ++i) {
    big.push_back((int64_t(1) << 60) + static_cast<int64_t>(1e15 * std::sin(i * 0.37)) + i * 7919);
    wild.push_back(i % 2 ? INT64_MAX - i : INT64_MIN + 3 * i);
    signal.push_back(static_cast<int64_t>(1000 * std::sin(i * 0.05) + 300 * std::cos(i * 0.31)));
  }
  for (const Column& x : {big, wild, signal}) EXPECT_EQ(roundtrip(3, x), x);
  // A smooth signal is predicted well.
  int64_t worst = 0;
  const Encoded e = m_arlpc_e(signal);
  for (size_t t = 4; t < signal.size(); ++t) worst = std::max(worst, std::abs(e.residuals[t]));
  EXPECT_LT(worst, 10);
}

TEST(OptimizeTransforms, SpectralGoldens) {
  Encoded e = m_fft_e({123456});
  EXPECT_EQ(e.params, hx("01 00 00 00 01 00 00 00 00") + varint_stream({123456}) + hx("00"));
  EXPECT_EQ(e.residuals, Column{0});
  // Up to 23 values every bin is kept; the residual carries only rounding.
  for (int n : {2, 3, 5, 7, 16, 23}) {
    Column x;
    for (int i = 0; i < n; ++i) x.push_back(static_cast<int64_t>((i * 7919 + 13) % 100000) - 50000);
    e = m_fft_e(x);
    EXPECT_EQ(get_u32le(e.params, 4), static_cast<uint32_t>(n / 2 + 1));
    for (int64_t r : e.residuals) EXPECT_LE(std::abs(r), 1) << n;
    EXPECT_EQ(m_fft_d(e.params, e.residuals, n), x);
  }
  e = m_fft_e(Column(100, 7));
  EXPECT_EQ(e.residuals, Column(100, 0));
  EXPECT_EQ(get_u32le(e.params, 4), 12u);
  EXPECT_NE(test::error_of([] { m_fft_e({}); }), "no error");
}

TEST(OptimizeTransforms, SpectralRoundTripsAnyLength) {
  Column huge(8, (int64_t(1) << 61) + 12345);  // the sum leaves the int64 range
  Column above53, prime, periodic;
  for (int i = 0; i < 97; ++i) prime.push_back(static_cast<int64_t>(500 * std::sin(2 * M_PI * 5 * i / 97.0)) + i % 4);
  for (int i = 0; i < 60; ++i) above53.push_back((int64_t(1) << 55) + i * 1234567);
  for (int i = 0; i < 1000; ++i)
    periodic.push_back(static_cast<int64_t>(800 * std::sin(2 * M_PI * i / 50.0) + 200 * std::cos(2 * M_PI * i / 125.0)));
  for (const Column& x : {huge, above53, prime, periodic}) EXPECT_EQ(roundtrip(4, x), x);
  EXPECT_EQ(get_u32le(m_fft_e(huge).params, 0), 5u);
  // The periodic column is almost entirely in the kept bins.
  int64_t worst = 0;
  for (int64_t r : m_fft_e(periodic).residuals) worst = std::max(worst, std::abs(r));
  EXPECT_LE(worst, 2);
  // A kept bin past nf, or cut parameters, fail cleanly.
  Bytes bad = hx("02 00 00 00 01 00 00 00") + varint_stream({5, 1, 1});
  EXPECT_NE(test::error_of([&] { m_fft_d(bad, {0, 0}, 2); }), "no error");
  EXPECT_NE(test::error_of([] { m_fft_d(hx("01 00 00"), {0}, 1); }), "no error");
  EXPECT_NE(test::error_of([] { m_fft_d(hx("01 00 00 00 FF FF FF FF 00"), {0}, 1); }), "no error");
}

// A spectrum with nothing in the bins the inverse reads (none kept, zeros,
// or only the imaginary parts of bin 0 and of bin n/2 that it ignores)
// reconstructs to zero at every sample: the decoder gives the residuals
// back as the values without making the transform, and they are what the
// transform would have given.
TEST(OptimizeTransforms, EmptySpectrumGivesTheResidualsBack) {
  for (uint64_t n : {uint64_t(1000), uint64_t(1001), uint64_t(1009)}) {
    SCOPED_TRACE(n);
    Column r;
    for (uint64_t i = 0; i < n; ++i) r.push_back(static_cast<int64_t>((i * 7919) % 201) - 100);
    Column idx{0, 5}, re{0, 0}, im{9, 0};
    if (n % 2 == 0) {
      idx.push_back(static_cast<int64_t>(n / 2));
      re.push_back(0);
      im.push_back(-4);
    }
    std::vector<Cplx> bins(n / 2 + 1);
    bins[0] = {0, 9};
    if (n % 2 == 0) bins[n / 2] = {0, -4};
    for (double y : irfft(bins, n)) ASSERT_EQ(rounded_to_i64(std::nearbyint(y)), 0);
    for (const Column& kept : {Column{}, idx}) {
      Bytes params;
      put_u32le(params, static_cast<uint32_t>(n / 2 + 1));
      put_u32le(params, static_cast<uint32_t>(kept.size()));
      append_varints(params, kept);
      append_varints(params, kept.empty() ? Column{} : re);
      append_varints(params, kept.empty() ? Column{} : im);
      EXPECT_FALSE(piece_decoder(4, params, n)->spans_column());
      EXPECT_EQ(m_fft_d(params, r, n), r);
      const Bytes payload = backend_compress(3, varint_stream(r), optimizer_availability(), true);
      EXPECT_EQ(decompress_column(pack(0, 4, 3, params, payload, n, 0, r)).values, r);
    }
  }
}

// The forward and inverse transforms' bits, pinned: a container's spectral
// residuals were made against them, so a change in how the transform
// schedules or holds its work must not change a bit. Lengths through radix
// 2, mixed radices (2, 3, 5 and the largest direct factor, 61) and
// Bluestein's algorithm (two primes).
TEST(OptimizeDft, BitsArePinned) {
  const std::pair<uint64_t, const char*> pins[] = {
      {360, "2c19cabee563182a5d2300b9d7aa5bb417e0d08959df294ea8c866c24e246074"},
      {1000, "402c9c1d4daa47ab5ce7e7f215bd1699c1eba0878a7a196c7200a3c8fdd9cf86"},
      {4096, "58eb60610e558c657b495077198dae143171716acbb921c9ccadb782bfbba02a"},
      {11712, "bbc56c276ec885953990678718f41ba2534b73fbe50b4f3fc6b6d9fd88f78e3a"},
      {1009, "2fbcc6a3f99723ebfcbb55dbee2e4b84786600e78bc8935ff297b933dfeb47cd"},
      {65537, "9783baa8bf413901af5054c03088f834c6da47a6541b12dc2530f408fc4e6b71"},
  };
  for (const auto& [n, pin] : pins) {
    std::vector<double> x(n);
    for (uint64_t t = 0; t < n; ++t)
      x[t] = static_cast<double>(static_cast<int64_t>((t * 7919 + 13) % 2001) - 1000 + static_cast<int64_t>(t % 7));
    const std::vector<Cplx> F = rfft(x);
    const std::vector<double> y = irfft(F, n);
    Bytes bits(reinterpret_cast<const char*>(F.data()), F.size() * sizeof(Cplx));
    bits.append(reinterpret_cast<const char*>(y.data()), y.size() * sizeof(double));
    EXPECT_EQ(sha256_hex(bits), pin) << n;
  }
}

// The transform against a plain O(n^2) DFT with libm twiddles.
TEST(OptimizeDft, MatchesTheDefinition) {
  for (uint64_t n : {1, 2, 3, 4, 12, 97, 128, 210, 331, 1000}) {
    std::vector<double> x(n);
    for (uint64_t t = 0; t < n; ++t) x[t] = std::sin(t * 1.7) * 100 + static_cast<double>(t % 5);
    const std::vector<Cplx> F = rfft(x);
    ASSERT_EQ(F.size(), n / 2 + 1);
    for (uint64_t j = 0; j < F.size(); ++j) {
      double re = 0, im = 0;
      for (uint64_t t = 0; t < n; ++t) {
        re += x[t] * std::cos(2 * M_PI * double(j * t % n) / double(n));
        im -= x[t] * std::sin(2 * M_PI * double(j * t % n) / double(n));
      }
      EXPECT_NEAR(F[j].re, re, 1e-8 * n * 100) << n << " " << j;
      EXPECT_NEAR(F[j].im, im, 1e-8 * n * 100) << n << " " << j;
    }
    const std::vector<double> back = irfft(F, n);
    for (uint64_t t = 0; t < n; ++t) EXPECT_NEAR(back[t], x[t], 1e-9 * 100) << n;
  }
  const Cplx w = unit_root(1, 4);
  EXPECT_EQ(w.re, 0.0);
  EXPECT_EQ(w.im, -1.0);
  EXPECT_EQ(unit_root(0, 7).re, 1.0);
}

}  // namespace
}  // namespace qv5::optimize

namespace qv5::optimize {
namespace {

// Containers made by one build must decode in every other, so what the
// decoders make of fixed stored parameters and residuals is pinned to exact
// values: the spectral reconstruction (a prime length through Bluestein, a
// smooth one through mixed radix) and the linear prediction. The encoders
// may choose differently between builds (which bins are strongest rests on
// libm's hypot, the fitted coefficients on LAPACK); that only changes what is
// stored, and their output must still decode back exactly.
TEST(OptimizeTransforms, PinnedOutputs) {
  // Spectral parameters: u32 bins, u32 kept, then the kept bins' indices,
  // real and imaginary parts as varint lists.
  auto spectrum = [](uint32_t n) {
    Bytes params;
    const uint32_t nf = n / 2 + 1;
    for (uint32_t v : {nf, 12u})
      for (int b = 0; b < 4; ++b) params.push_back(static_cast<char>(v >> (8 * b) & 0xFF));
    Column idx, re, im;
    for (int64_t i = 0; i < 12; ++i) {
      idx.push_back(i * 3 + (i % 2));
      re.push_back((i * 7919) % 50021 - 25000);
      im.push_back(i == 0 ? 0 : (i * 104729) % 30011 - 15000);
    }
    append_varints(params, idx);
    append_varints(params, re);
    append_varints(params, im);
    return params;
  };
  Column r97, r1000;
  for (int i = 0; i < 97; ++i) r97.push_back(static_cast<int64_t>((i * 2654435761u) % 2001) - 1000);
  for (int i = 0; i < 1000; ++i) r1000.push_back(i * i % 977 - 488);
  const Column prime = m_fft_d(spectrum(97), r97, 97);
  const Column smooth = m_fft_d(spectrum(1000), r1000, 1000);
  // The values an independent inverse real FFT gives, rounded to the
  // nearest integer (none lies within 1e-3 of a half), plus the residuals.
  EXPECT_EQ((Column(prime.begin(), prime.begin() + 6)), (Column{-1308, -1226, -645, -1282, -1714, 82}));
  EXPECT_EQ(sha256_hex(varint_stream(prime)), "24e06142322f6dbf7ee3b6ae6b5e1ee64b6b7781f68a6494b2e08c4cd327ad1a");
  EXPECT_EQ((Column(smooth.begin(), smooth.begin() + 6)), (Column{-518, -528, -537, -544, -550, -553}));
  EXPECT_EQ(sha256_hex(varint_stream(smooth)), "1fb451f2ec43054d8080b5e39318344cb77a10f1d4557f16305b8e9bb309f987");

  // Twelve bins at lengths where they are few, so the inverse skips the
  // blocks they leave zero: through Bluestein (two primes) and radix 61.
  // The values are those of the form that held a whole twiddle table.
  const std::pair<uint32_t, const char*> sparse_pins[] = {
      {1009, "6d86437983c145002044b590ca4fd6f1a89359bc5b2e0c7d36a493acce5e8a35"},
      {7442, "58408ed2b0c48feb749eb8292a649f5a444c39dd771936d51215ae0f6e9c6a4b"},
      {65537, "490e61ab3418ee5a7c1bdc11b2beea85c7f5f82c0d20435254120270811e8866"},
  };
  for (const auto& [n, pin] : sparse_pins) {
    Column res;
    for (uint32_t i = 0; i < n; ++i) res.push_back(static_cast<int64_t>(i * i % 977) - 488);
    EXPECT_EQ(sha256_hex(varint_stream(m_fft_d(spectrum(n), res, n))), pin) << n;
  }

  Bytes params(1, '\x04');
  append_varints(params, {5001, -1499, 703, -113});
  Column r;
  for (int i = 0; i < 300; ++i) r.push_back(i < 4 ? (int64_t(1) << 58) + i * 977 : (i * 7919) % 2001 - 1000);
  EXPECT_EQ(sha256_hex(varint_stream(m_arlpc_d(params, r, 300))),
            "e84bf3a5fc4be0b5bb4583c2cb46b4b1a724b1d3b57da4554c6fb1d6e4c1e0dc");

  // Whatever the encoders choose, their output decodes back exactly.
  Column x97, x1000;
  for (int i = 0; i < 97; ++i) x97.push_back(static_cast<int64_t>((i * 2654435761u) % 20011) - 10000 + 37 * i);
  for (int i = 0; i < 1000; ++i) x1000.push_back(static_cast<int64_t>(i * i % 977) * 13 + (i % 50) * 250 - 7000);
  for (const Column& x : {x97, x1000}) {
    const Encoded f = m_fft_e(x);
    EXPECT_EQ(m_fft_d(f.params, f.residuals, x.size()), x);
    const Encoded a = m_arlpc_e(x);
    EXPECT_EQ(m_arlpc_d(a.params, a.residuals, x.size()), x);
  }
}

}  // namespace
}  // namespace qv5::optimize

namespace qv5::optimize {
namespace {

// A noisy periodic column with a trend: every transform has work on it.
Column signal_column(size_t n) {
  Column x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = static_cast<int64_t>(900 * std::sin(i * 0.013) + 40 * std::cos(i * 0.31)) + static_cast<int64_t>(i / 7) +
           static_cast<int64_t>(i * 2654435761u % 5);
  return x;
}

// Residuals turned into values a piece at a time, whatever the pieces'
// sizes (one value, fewer than a prediction's lags, a whole column), give
// the column the whole decoder gives; and a container longer than the
// decoder's own piece reads back through every transform.
TEST(OptimizeTransforms, PieceDecodersMatchTheWholeDecoders) {
  const Column x = signal_column(5000);
  struct Row {
    const char* name;
    int id;
    Encoded e;
  };
  const Row rows[] = {{"identity", 0, m_identity_e(x)}, {"delta", 1, m_delta_e(x)},
                      {"double_delta", 2, m_ddelta_e(x)}, {"ar_lpc", 3, m_arlpc_e(x)},
                      {"ar_lpc order 16", 3, m_arlpc_e(x, 16)}, {"fft_sparse", 4, m_fft_e(x)}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(METHODS[r.id].decode(r.e.params, r.e.residuals, x.size()), x);
    for (size_t piece : {size_t(1), size_t(3), size_t(5), size_t(17), size_t(4096), x.size()}) {
      Column got = r.e.residuals;
      const std::unique_ptr<PieceDecoder> d = piece_decoder(r.id, r.e.params, x.size());
      for (size_t at = 0; at < got.size(); at += piece) d->next(got.data() + at, std::min(piece, got.size() - at));
      EXPECT_EQ(got, x) << "pieces of " << piece;
    }
  }
  EXPECT_EQ(test::error_of([] { piece_decoder(5, "", 1); }), "KeyError: '5'");

  const Column long_column = signal_column(200000);
  for (int id = 0; id < 5; ++id) {
    SCOPED_TRACE(METHODS[id].name);
    const Encoded e = METHODS[id].encode(long_column);
    const Bytes payload = backend_compress(3, varint_stream(e.residuals), optimizer_availability(), true);
    const Bytes blob = pack(0, id, 3, e.params, payload, long_column.size(), 0, long_column);
    EXPECT_EQ(decompress_column(blob).values, long_column);
    uint64_t seen = 0;
    const ColumnInfo info = decode_column(blob, DEFAULT_DECODE_LIMIT, [&](const int64_t*, size_t k, uint64_t count) {
      EXPECT_EQ(count, long_column.size());
      seen += k;
    });
    EXPECT_EQ(seen, long_column.size());
    EXPECT_EQ(info.count, long_column.size());
    EXPECT_EQ(info.meta.method, METHODS[id].name);
  }
}

}  // namespace
}  // namespace qv5::optimize
