// A delimiter written between every two cells of millions of rows: refused
// within the decode limit, in a child whose address space is capped.
#include <gtest/gtest.h>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "tests/support/bounded_child.hpp"

namespace qv5 {
namespace {

// 4 Mi rows of two empty cells joined by a 1 MiB delimiter: 4 TiB.
StreamMap delimiter_bomb() {
  const size_t rows = size_t(1) << 22;
  const Bytes delim(size_t(1) << 20, ';');
  const std::vector<std::vector<BytesView>> cols(2, std::vector<BytesView>(rows, BytesView()));
  detail::EncodedColumns enc = detail::encode_columns(cols, rows, rows, 6, "xz");
  const std::vector<int> coltypes = enc.coltypes;
  StreamMap streams;
  Stats stats;
  detail::set_layout({rows, false, delim, 2, rows, rows, enc.nrg, &coltypes, Bytes(rows, '\x01'), Bytes(),
                      std::move(enc.index), std::move(enc.blocks), true, {}},
                     streams, stats);
  return streams;
}

TEST(QcolumnarDecodeLimit, RepeatedDelimiterIsRefused) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const Bytes container = test::bomb_container("qcolumnar", delimiter_bomb());
  ASSERT_LT(container.size(), 16384u);
  test::expect_refused_at_limit(container, 64);
}

}  // namespace
}  // namespace qv5
