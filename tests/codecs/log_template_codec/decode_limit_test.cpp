// Log containers whose streams describe far more than they hold, decoded in
// a child whose address space is capped: a clean end, never a failed
// allocation or a kill.
#include <gtest/gtest.h>

#include "codecs/log_template_codec/log_template_codec.hpp"
#include "core/varint.hpp"
#include "tests/support/bounded_child.hpp"

namespace qv5 {
namespace {

StreamMap log_streams(uint64_t lines, Bytes templates, Bytes vars) {
  Bytes meta = encode_varint(lines);
  meta.push_back('\0');
  StreamMap s;
  s.set("meta", meta);
  s.set("templates", std::move(templates));
  s.set("flags", Bytes(lines, '\x01'));
  s.set("tids", Bytes(lines, '\0'));
  s.set("vars", std::move(vars));
  s.set("verbatim", Bytes());
  return s;
}

TEST(LogDecodeLimit, CraftedStreamsEndCleanly) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  // One 1 MiB template on 4 Mi lines: 4 TiB from two stream bytes a line.
  {
    const size_t lines = size_t(1) << 22;
    const Bytes container =
        test::bomb_container("log", log_streams(lines, Bytes(size_t(1) << 20, 'x'), Bytes()));
    ASSERT_LT(container.size(), 8192u);
    const test::BoundedOutcome o = test::decompress_bounded(container, 64);
    EXPECT_EQ(o.how, "error") << o.message;
    EXPECT_EQ(o.message, test::limit_message(64));
  }
  // 60 Mi empty variables for one line of one marker: a stream within the
  // limit, sixteen times that as a table of views.
  {
    const Bytes container =
        test::bomb_container("log", log_streams(1, Bytes(1, '\0'), Bytes(size_t(60) << 20, '\n')));
    ASSERT_LT(container.size(), 65536u);
    const test::BoundedOutcome o = test::decompress_bounded(container, 64);
    EXPECT_EQ(o.how, "ok") << o.message;
  }
}

}  // namespace
}  // namespace qv5
