// One template repeated on millions of lines: refused within the decode
// limit, in a child whose address space is capped.
#include <gtest/gtest.h>

#include "codecs/sshd_log_codec/sshd_log_codec.hpp"
#include "core/varint.hpp"
#include "tests/support/bounded_child.hpp"

namespace qv5 {
namespace {

// 4 Mi templated lines of empty fields, each the one 1 MiB template: 4 TiB
// from a few bytes a line.
StreamMap template_bomb() {
  const size_t n = size_t(1) << 22;
  Bytes meta = encode_varint(n);
  meta.push_back('\0');
  const Bytes entries(n - 1, '\n');
  StreamMap s;
  s.set("templates", Bytes(size_t(1) << 20, 'x'));
  s.set("meta", meta);
  s.set("flags", Bytes(n, '\x02'));
  for (const char* name : {"months", "days", "times", "hosts", "vars"}) s.set(name, entries);
  s.set("rawmsgs", Bytes());
  s.set("verbatim", Bytes());
  s.set("pids", Bytes(n, '\0'));
  s.set("template_ids", Bytes(n, '\0'));
  return s;
}

TEST(SshdDecodeLimit, TemplateRepeatedOverLinesIsRefused) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const Bytes container = test::bomb_container("ssh", template_bomb());
  ASSERT_LT(container.size(), 65536u);
  test::expect_refused_at_limit(container, 64);
}

}  // namespace
}  // namespace qv5
