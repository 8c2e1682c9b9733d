// Vocabulary references that render far more text than the streams hold:
// refused within the decode limit, in a child whose address space is capped.
#include <gtest/gtest.h>

#include "codecs/osm_columnar_codec/osm_columnar_codec.hpp"
#include "core/varint.hpp"
#include "tests/support/bounded_child.hpp"

namespace qv5 {
namespace {

// One node with 4 Mi tags, each naming the one 1 MiB tag key: two stream
// bytes a tag, 4 TiB of text.
StreamMap tag_key_bomb() {
  const size_t n = size_t(1) << 22;
  StreamMap s;
  for (std::string_view name : osm_columnar::STREAM_NAMES) s.set(std::string(name), Bytes());
  s.set("meta", Bytes(1, '\0'));
  s.set("opcodes", Bytes(1, char(OP_NODE)));
  s.set("tag_keys", encode_vocab(std::vector<std::string>{std::string(size_t(1) << 20, 'k')}));
  s.set("roles", encode_vocab(std::vector<std::string>{}));
  for (const char* field : {"n_id", "n_ver", "n_ts", "n_lat", "n_lon"}) s.set(field, Bytes(1, '\0'));
  s.set("n_tagcnt", encode_varint(n));
  s.set("n_tagkey", Bytes(n, '\0'));
  s.set("n_tagval", Bytes(n, '\0'));
  return s;
}

TEST(OsmDecodeLimit, RepeatedTagKeyIsRefused) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const Bytes container = test::bomb_container("osm", tag_key_bomb());
  ASSERT_LT(container.size(), 8192u);
  test::expect_refused_at_limit(container, 64);
}

}  // namespace
}  // namespace qv5
