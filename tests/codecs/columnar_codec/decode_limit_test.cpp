// Derived columns that each repeat another column's values from four bytes:
// refused within the decode limit, in a child whose address space is capped.
#include <gtest/gtest.h>

#include "codecs/columnar_codec/columnar_codec.hpp"
#include "core/varint.hpp"
#include "tests/support/bounded_child.hpp"

namespace qv5 {
namespace {

// A dictionary column of 1 Mi rows and 2000 columns derived from it: a value
// held for every row of every column, 34 GB of views.
StreamMap derived_bomb() {
  const size_t rows = size_t(1) << 20, ncols = 2000;
  Bytes meta;
  put_varint(meta, rows);
  meta += Bytes("\0\0", 2);
  put_varint(meta, 1);
  meta += ",";
  put_varint(meta, ncols);
  Bytes dict;
  put_varint(dict, rows);
  put_varint(dict, 1);
  put_varint(dict, 1);
  dict += "a";
  dict += Bytes(rows, '\0');
  const Bytes derived("\x00\x01\x01" "b", 4);
  Bytes values = dict, col_index;
  put_varint(col_index, dict.size());
  for (size_t c = 1; c < ncols; ++c) {
    values += derived;
    put_varint(col_index, derived.size());
  }
  StreamMap s;
  s.set("meta", meta);
  s.set("row_modes", Bytes(rows, '\x01'));
  s.set("fieldcounts", Bytes());
  s.set("coltypes", Bytes(1, char(T_DICT)) + Bytes(ncols - 1, char(T_DERIVED)));
  s.set("col_index", col_index);
  s.set("values", values);
  s.set("quotemodes", Bytes(ncols, '\0'));
  s.set("quotebits", Bytes());
  s.set("verbatim", Bytes());
  s.set("header", Bytes());
  return s;
}

TEST(ColumnarDecodeLimit, DerivedColumnsAreRefused) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const Bytes container = test::bomb_container("columnar", derived_bomb());
  ASSERT_LT(container.size(), 16384u);
  test::expect_refused_at_limit(container, 64);
}

}  // namespace
}  // namespace qv5
