// VCF containers whose counts claim far more than their streams hold, decoded
// in a child whose address space is capped: a clean end, never a failed
// allocation or a kill.
#include <gtest/gtest.h>

#include "codecs/vcf_codec/vcf_codec.hpp"
#include "core/varint.hpp"
#include "tests/support/bounded_child.hpp"

namespace qv5 {
namespace {

// One structured record; `nsamp` genotype cells of the reference token each,
// and `pos` as its POS delta column.
StreamMap one_record(uint64_t nsamp, Bytes pos) {
  Bytes meta;
  put_varint(meta, 1);  // lines
  meta.push_back('\0');
  put_varint(meta, nsamp);
  meta.push_back('\x01');  // POS as running deltas
  put_varint(meta, 3);
  meta += "0|0";
  put_varint(meta, 0);  // no other genotype texts
  StreamMap s;
  s.set("meta", meta);
  s.set("flags", Bytes(1, '\x01'));
  for (const char* name : COLUMN_STREAMS) s.set(name, Bytes());
  s.set("pos", std::move(pos));
  s.set("verbatim", Bytes());
  s.set("gt", Bytes(1, '\0'));
  return s;
}

TEST(VcfDecodeLimit, CraftedCountsEndCleanly) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  // A meta varint that makes the one record 2^30 cells of "0|0": 4 GiB.
  {
    const Bytes container = test::bomb_container("vcf", one_record(uint64_t(1) << 30, Bytes(1, '\x02')));
    ASSERT_LT(container.size(), 8192u);
    test::expect_refused_at_limit(container, 64);
  }
  // A POS column of 60 Mi deltas for one record: within the limit as a
  // stream, but sixteen times that as a table of running sums.
  {
    const Bytes container = test::bomb_container("vcf", one_record(2, Bytes(size_t(60) << 20, '\0')));
    ASSERT_LT(container.size(), 65536u);
    // Far more than a container of a few kilobytes may inflate to.
    const test::BoundedOutcome o = test::decompress_bounded(container, 64);
    EXPECT_EQ(o.how, "error") << o.message;
    EXPECT_EQ(o.message.rfind("QV5Error: streams inflate past ", 0), 0u) << o.message;
  }
}

}  // namespace
}  // namespace qv5
