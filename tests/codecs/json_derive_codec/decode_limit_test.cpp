// A rule text derived millions of times from a few bytes of tape: refused
// within the decode limit, in a child whose address space is capped.
#include <gtest/gtest.h>

#include "codecs/json_derive_codec/json_derive_codec.hpp"
#include "core/varint.hpp"
#include "tests/support/bounded_child.hpp"

namespace qv5 {
namespace {

// One line: an array of 4 Mi derived leaves, each the one 1 MiB rule text.
StreamMap derived_bomb() {
  const std::vector<BytesView> lines = {"{\"a\":1}"};
  StreamMap s = ShredDeriveJSON().encode_lines(lines, true).streams;
  const size_t n = size_t(1) << 22;
  Bytes rules;
  put_varint(rules, 1);
  put_varint(rules, 1);  // one literal part ...
  put_varint(rules, size_t(1) << 20);
  rules += Bytes(size_t(1) << 20, 'x');
  put_varint(rules, 0);  // ... and no source
  Bytes tape(1, char(T_ARRAY));
  put_varint(tape, n);
  for (size_t i = 0; i < n; ++i) {
    tape.push_back(char(T_DERIVED));
    tape.push_back('\0');
  }
  s.set("tape", tape);
  s.set("rules", rules);
  return s;
}

TEST(DeriveDecodeLimit, RuleDerivedMillionsOfTimesIsRefused) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const Bytes container = test::bomb_container("json", derived_bomb());
  ASSERT_LT(container.size(), 8192u);
  test::expect_refused_at_limit(container, 64);
}

}  // namespace
}  // namespace qv5
