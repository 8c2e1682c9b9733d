// The running total of a decode against its limit.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/decode_budget.hpp"
#include "tests/support/errors.hpp"

namespace qv5 {
namespace {

using test::error_of;

TEST(DecodeBudget, LimitIsInclusiveAndTheMessageNamesTheSetting) {
  DecodeBudget b(uint64_t(3) << 20);
  b.charge(uint64_t(2) << 20);
  b.require(uint64_t(1) << 20);  // exactly the limit
  b.check_total(uint64_t(3) << 20);
  EXPECT_EQ(error_of([&] { b.require((uint64_t(1) << 20) + 1); }),
            "QV5Error: output exceeds the decode limit of 3 MB; raise QV5_DECODE_LIMIT_MB to allow it");
  EXPECT_EQ(b.used(), uint64_t(2) << 20);  // require charges nothing
  b.charge(uint64_t(1) << 20);
  EXPECT_THROW(b.charge(1), DecodeLimitExceeded);
  // Counts far beyond 64 bits are refused, not wrapped.
  DecodeBudget c(100);
  EXPECT_THROW(c.check_total(u128(1) << 100), DecodeLimitExceeded);
  EXPECT_THROW(c.charge(u128(1) << 64), DecodeLimitExceeded);
  EXPECT_EQ(c.used(), 0u);
}

// The streams of a container that declares its output are bounded by what
// that output can take, whatever the container's own size: passing that is
// damage, while passing the ceiling below it is the limit's refusal.
TEST(DecodeBudget, DeclaredOutputBoundsTheStreams) {
  DecodeBudget declared(uint64_t(1) << 30, DecodeBudget::ForDeclared{u128(100) << 20});
  EXPECT_EQ(declared.limit(), uint64_t(100) << 20);
  declared.charge(uint64_t(100) << 20);
  EXPECT_EQ(error_of([&] { declared.charge(1); }),
            "QV5Error: streams inflate past 104857600 bytes, more than the output the container declares can take");
  DecodeBudget ceiling(uint64_t(3) << 20, DecodeBudget::ForDeclared{u128(1) << 80});
  EXPECT_EQ(ceiling.limit(), uint64_t(3) << 20);
  EXPECT_THROW(ceiling.require((uint64_t(3) << 20) + 1), DecodeLimitExceeded);
}

TEST(DecodeBudget, WorkersShareOneTotal) {
  DecodeBudget b(1000);
  std::vector<std::thread> ts;
  std::atomic<int> refused{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        try {
          b.charge(5);
        } catch (const DecodeLimitExceeded&) {
          ++refused;
        }
      }
    });
  for (auto& t : ts) t.join();
  // 400 charges of 5 against 1000: exactly the 200 past the limit fail.
  EXPECT_EQ(refused.load(), 200);
}

}  // namespace
}  // namespace qv5
