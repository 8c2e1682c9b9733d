// Containers of a few kilobytes that describe terabytes: refused within the
// decode limit, in a child whose address space is capped.
#include <gtest/gtest.h>

#include "codecs/queryable_ndjson/qjson_internal.hpp"
#include "qjson_test_util.hpp"
#include "tests/support/bounded_child.hpp"

namespace qv5 {
namespace {

// One 1 MiB template segment repeated over 4 Mi rows of empty cells: 4 TiB.
StreamMap template_bomb() {
  const size_t rows = size_t(1) << 22;
  const std::vector<Bytes> modal = {Bytes(size_t(1) << 20, 'x'), Bytes()};
  const std::vector<std::vector<BytesView>> cols(1, std::vector<BytesView>(rows, BytesView()));
  detail::EncodedColumns enc = detail::encode_columns(cols, rows, rows, 6, "xz");
  const std::vector<int> coltypes = enc.coltypes;
  StreamMap streams;
  Stats stats;
  detail::set_qjson_layout({rows, false, &modal, rows, rows, enc.nrg, &coltypes,
                            Bytes(rows, '\x01'), Bytes(), std::move(enc.index), std::move(enc.blocks)},
                           streams, stats);
  return streams;
}

TEST(QjsonDecodeLimit, TemplateRepeatedOverRowsIsRefused) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const Bytes container = test::bomb_container("qjson", template_bomb());
  ASSERT_LT(container.size(), 8192u);
  test::expect_refused_at_limit(container, 64);
}

}  // namespace
}  // namespace qv5
