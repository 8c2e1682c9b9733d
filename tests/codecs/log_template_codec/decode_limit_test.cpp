// Log containers whose streams describe far more than they hold, decoded in
// a child whose address space is capped: a clean end, never a failed
// allocation or a kill.
#include <gtest/gtest.h>

#include "codecs/log_template_codec/log_template_codec.hpp"
#include "core/varint.hpp"
#include "tests/support/bounded_child.hpp"
#include "tests/support/process.hpp"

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
    test::expect_refused_at_limit(container, 64);
  }
  // 60 Mi empty variables for one line of one marker: a stream within the
  // limit, sixteen times that as a table of views, and far more than a
  // container of a few kilobytes may inflate to.
  {
    const Bytes container =
        test::bomb_container("log", log_streams(1, Bytes(1, '\0'), Bytes(size_t(60) << 20, '\n')));
    ASSERT_LT(container.size(), 65536u);
    const test::BoundedOutcome o = test::decompress_bounded(container, 64);
    EXPECT_EQ(o.how, "error") << o.message;
    EXPECT_EQ(o.message.rfind("QV5Error: streams inflate past ", 0), 0u) << o.message;
  }
}

}  // namespace
}  // namespace qv5

namespace qv5 {
namespace {

// The programs: a decode past QV5_DECODE_LIMIT_MB ends with status 2, the
// refusal on standard error and no output; `qv5 integrity` reads the same
// setting; a framed stream file counts its frames together.
TEST(LogDecodeLimit, ProgramsRefuseWithTheSetting) {
  test::TempDir dir;
  const std::string qv5 = std::string(QV5_BIN_DIR) + "/qv5";
  // 8 MiB of output from a few kilobytes.
  const StreamMap s = log_streams(8, Bytes(size_t(1) << 20, 'x'), Bytes());
  const std::string bomb = dir.write("bomb.qv5", test::bomb_container("log", s));
  const std::string refusal = "error: output exceeds the decode limit of 4 MB; raise QV5_DECODE_LIMIT_MB to allow it\n";
  auto d = test::run_program(qv5, {"decompress", bomb, dir.path("out")}, "", {"QV5_DECODE_LIMIT_MB=4"});
  EXPECT_EQ(d.status, 2);
  EXPECT_EQ(d.err, refusal);
  EXPECT_EQ(d.out, "");
  EXPECT_FALSE(path_exists(dir.path("out")));
  const std::string sealed =
      dir.write("sealed.qv5", detail::append_integrity(test::bomb_container("log", s), "digest"));
  auto i = test::run_program(qv5, {"integrity", sealed}, "", {"QV5_DECODE_LIMIT_MB=4"});
  EXPECT_EQ(i.status, 2);
  EXPECT_EQ(i.err, refusal);
  // Unset, a file decompressed on purpose has the large default ceiling.
  auto ok = test::run_program(qv5, {"decompress", bomb, dir.path("out")}, "", {"QV5_DECODE_LIMIT_MB"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(file_size(dir.path("out")), std::optional<uint64_t>(8 * (uint64_t(1) << 20) + 7));
  auto bad = test::run_program(qv5, {"decompress", bomb, dir.path("out2")}, "", {"QV5_DECODE_LIMIT_MB=lots"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("QV5_DECODE_LIMIT_MB"), std::string::npos) << bad.err;
  EXPECT_FALSE(path_exists(dir.path("out2")));
}

}  // namespace
}  // namespace qv5
