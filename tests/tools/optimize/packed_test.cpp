#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "tests/support/errors.hpp"
#include "tools/optimize/backends.hpp"
#include "tools/optimize/optimize.hpp"
#include "tools/optimize/packed.hpp"
#include "tools/optimize/transforms.hpp"

extern "C" void dgelsd_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b,
                        const int* ldb, double* s, const double* rcond, int* rank, double* work,
                        const int* lwork, int* iwork, int* info);

namespace qv5::optimize {
namespace {

// Columns of the shapes the compressor meets, several spanning more than
// one piece of the packed column (and more than one block of the fit), and
// the edges: nothing, a value, lengths around the prediction's order, the
// ends of the int64 range.
std::vector<std::pair<std::string, Column>> columns() {
  std::vector<std::pair<std::string, Column>> out;
  auto add = [&](const std::string& name, size_t n, auto&& f) {
    Column x(n);
    for (size_t i = 0; i < n; ++i) x[i] = f(i);
    out.emplace_back(name, std::move(x));
  };
  auto noise = [](size_t i) { return static_cast<int64_t>(i * 2654435761u % 7) - 3; };
  add("sensor", 150001, [&](size_t i) {
    return static_cast<int64_t>(20000 + 1500 * std::sin(i * 2 * M_PI / 8640) + 80 * std::sin(i / 37.0)) + noise(i);
  });
  int64_t c = 1000000;
  add("counter", 140000, [&](size_t i) { return c += static_cast<int64_t>(i * 40503u % 4); });
  int64_t p = 250000;
  add("prices", 90000, [&](size_t i) {
    return p += noise(i) * 5 + (i % 997 == 0 ? 300 : 0) - (i % 1409 == 0 ? 300 : 0);
  });
  add("sine", 70000, [](size_t i) { return static_cast<int64_t>(1000 * std::sin(2 * M_PI * i / 100)); });
  add("bytes", 131072, [](size_t i) { return static_cast<int64_t>("2026-12-15 INFO ok\n"[i % 19]); });
  add("zeros", 70000, [](size_t) { return int64_t(0); });
  add("constant", 66000, [](size_t) { return int64_t(-7); });
  add("large", 20000, [&](size_t i) {
    return (int64_t(1) << 60) + static_cast<int64_t>(1e15 * std::sin(i * 0.37)) + static_cast<int64_t>(i) * 7919;
  });
  add("ends", 3000, [](size_t i) { return i % 2 ? INT64_MAX - static_cast<int64_t>(i) : INT64_MIN + 3 * static_cast<int64_t>(i); });
  for (size_t n = 0; n <= 8; ++n) add("short " + std::to_string(n), n, [](size_t i) { return static_cast<int64_t>(i * i) - 3; });
  return out;
}

TEST(OptimizePacked, GivesBackEveryValueFromAnyPosition) {
  for (const auto& [name, x] : columns()) {
    SCOPED_TRACE(name);
    const PackedColumn whole(x);
    EXPECT_EQ(whole.size(), x.size());
    EXPECT_EQ(whole.unpacked(), x);
    // Appended in uneven runs it is the same column.
    PackedColumn runs;
    for (size_t at = 0, k = 1; at < x.size(); at += k, k = k * 3 + 1)
      runs.append(x.data() + at, std::min(k, x.size() - at));
    runs.finish();
    EXPECT_EQ(runs.unpacked(), x);
    // Reads that start inside a piece and cross into the next.
    for (uint64_t at : {uint64_t(0), uint64_t(1), uint64_t(PackedColumn::kPiece - 2), uint64_t(x.size() / 2)}) {
      if (at >= x.size()) continue;
      const size_t k = std::min<size_t>(5, x.size() - at);
      Column got(k);
      whole.read(at, got.data(), k);
      EXPECT_EQ(got, Column(x.begin() + at, x.begin() + at + k)) << at;
    }
    EXPECT_EQ(whole.all_zero(), std::all_of(x.begin(), x.end(), [](int64_t v) { return v == 0; }));
  }
  // A piece takes the bytes its range needs: none for one repeated value,
  // one a value for bytes.
  EXPECT_EQ(PackedColumn(Column(200000, 0)).held_bytes(), 0u);
  EXPECT_EQ(PackedColumn(Column(200000, INT64_MIN)).held_bytes(), 0u);
  Column bytes(200000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<int64_t>(i % 256);
  EXPECT_EQ(PackedColumn(bytes).held_bytes(), bytes.size());
  EXPECT_FALSE(PackedColumn(Column{0, 0, 1}).all_zero());
  EXPECT_TRUE(PackedColumn(Column{}).all_zero());
}

// The order-p fit as a fit of the whole matrix of lags at once: the
// reference the block-at-a-time fit must agree with.
Column whole_matrix_fit(const Column& x, int p) {
  const int rows = static_cast<int>(x.size()) - p;
  std::vector<double> a(static_cast<size_t>(rows) * p), b(static_cast<size_t>(std::max(rows, p)));
  for (int k = 0; k < p; ++k)
    for (int i = 0; i < rows; ++i) a[static_cast<size_t>(k) * rows + i] = static_cast<double>(x[p + i - 1 - k]);
  for (int i = 0; i < rows; ++i) b[i] = static_cast<double>(x[p + i]);
  const int nrhs = 1, lda = rows, ldb = std::max(rows, p);
  std::vector<double> s(static_cast<size_t>(p) + 1);
  const double rcond = std::numeric_limits<double>::epsilon() * std::max(rows, p);
  int rank = 0, info = 0, lwork = -1, iwq = 0;
  double wq = 0;
  dgelsd_(&rows, &p, &nrhs, a.data(), &lda, b.data(), &ldb, s.data(), &rcond, &rank, &wq, &lwork, &iwq, &info);
  lwork = static_cast<int>(wq) + 1;
  std::vector<double> work(static_cast<size_t>(lwork));
  std::vector<int> iwork(static_cast<size_t>(std::max(iwq, 1)) + 8 * p + 64);
  dgelsd_(&rows, &p, &nrhs, a.data(), &lda, b.data(), &ldb, s.data(), &rcond, &rank, work.data(), &lwork,
          iwork.data(), &info);
  EXPECT_EQ(info, 0);
  Column q(static_cast<size_t>(p));
  for (int k = 0; k < p; ++k) q[k] = rounded_to_i64(std::nearbyint(b[k] * 4096.0));
  return q;
}

int64_t wrap_sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }

// What each transform gives, defined over the whole column at once.
Encoded whole_column(int id, const Column& x) {
  const size_t n = x.size();
  Encoded e;
  switch (id) {
    case 0:
      e.residuals = x;
      break;
    case 1:
    case 2:
      e.residuals = x;
      for (int pass = 0; pass < id; ++pass)
        for (size_t i = n; i-- > 1;) e.residuals[i] = wrap_sub(e.residuals[i], e.residuals[i - 1]);
      break;
    case 3: {
      const int p = 4;
      if (n <= size_t(p) + 2) {
        e.residuals = x;
        break;
      }
      const Column q = whole_matrix_fit(x, p);
      e.params = Bytes(1, static_cast<char>(p));
      append_varints(e.params, q);
      e.residuals = x;
      for (size_t t = p; t < n; ++t) {
        double s = 0.0;
        for (int k = 0; k < p; ++k) s = s + (static_cast<double>(q[k]) / 4096.0) * static_cast<double>(x[t - 1 - k]);
        e.residuals[t] = wrap_sub(x[t], rounded_to_i64(std::nearbyint(s)));
      }
      break;
    }
    default:
      e = m_fft_e(x);
  }
  return e;
}

// Each transform's residuals made a piece at a time from the packed column
// are the ones its whole-column definition gives, byte for byte, and so are
// its parameters: the fit reduced a block at a time picks the coefficients
// the fit of the whole matrix does.
TEST(OptimizeTransforms, PieceEncodersGiveTheWholeColumnResult) {
  for (const auto& [name, x] : columns()) {
    const PackedColumn packed(x);
    for (int id = 0; id < 5; ++id) {
      SCOPED_TRACE(name + " / " + METHODS[id].name);
      if (x.empty() && id != 0 && id != 3) {
        // No first value to take a difference from, no spectrum.
        EXPECT_NE(test::error_of([&] { encode_pieces(id, packed, [](const int64_t*, size_t) {}); }), "no error");
        continue;
      }
      Column got;
      const Bytes params =
          encode_pieces(id, packed, [&](const int64_t* r, size_t k) { got.insert(got.end(), r, r + k); });
      const Encoded want = whole_column(id, x);
      EXPECT_EQ(params, want.params);
      EXPECT_EQ(got, want.residuals);
      // (A column too short to fit keeps the identity's output, without
      // parameters to decode.)
      if (!params.empty() || id != 3) {
        EXPECT_EQ(METHODS[id].decode(params, got, x.size()), x);
      }
    }
  }
}

// A column of zeros is coded by the identity alone, and that is what the
// search over every transform and back-end gives: each transform's stream
// is the identity's, and only the identity stores no parameters.
TEST(OptimizeSearch, ColumnOfZerosIsWhatTheWholeSearchGives) {
  for (size_t n : {size_t(1), size_t(3), size_t(7), size_t(100), size_t(70000)}) {
    SCOPED_TRACE(n);
    const Column zeros(n, 0);
    const Bytes identity_stream = varint_stream(zeros);
    uint64_t best = UINT64_MAX;
    int best_method = -1, best_codec = -1;
    for (int m = 0; m < 5; ++m) {
      const Encoded e = METHODS[m].encode(zeros);
      EXPECT_EQ(varint_stream(e.residuals), identity_stream) << METHODS[m].name;
      EXPECT_EQ(e.params.empty(), m < 3 || (m == 3 && n <= 6)) << METHODS[m].name;
      for (int id : avail_ids(optimizer_availability())) {
        const uint64_t size = e.params.size() + backend_compress(id, varint_stream(e.residuals), optimizer_availability(), true).size();
        if (size < best) best = size, best_method = m, best_codec = id;
      }
    }
    const Bytes blob = compress_column(zeros);
    EXPECT_EQ(blob[6], static_cast<char>(best_method));
    EXPECT_EQ(blob[7], static_cast<char>(best_codec));
    EXPECT_EQ(decompress_column(blob).values, zeros);
  }
}

}  // namespace
}  // namespace qv5::optimize
