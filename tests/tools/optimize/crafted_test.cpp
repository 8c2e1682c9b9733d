// Small real numeric containers whose residuals are a compressed run of
// zeros: a run longer than the values the header declares can take stops
// there, in a child whose memory is capped, and values that outgrow the
// machine's memory are refused in the limit's words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "tests/support/bounded_child.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/optimize/optimize.hpp"

namespace qv5::optimize {
namespace {

// A small real numeric container whose header claims `count` values, its
// residuals `run` (back end `codec`), a compressed run of zeros.
Bytes crafted_column(char codec, const Bytes& run, uint64_t count = uint64_t(1) << 28) {
  Column x;
  for (int i = 0; i < 2000; ++i) x.push_back(static_cast<int64_t>(1000 * std::sin(i * 0.01)) + i % 3);
  const Bytes real = compress_column(x);
  // Header (24 bytes: magic, mode, method, codec, count, step), then the
  // params and payload, each after its 32-bit length, then the trailer.
  const uint32_t p = get_u32le(real, 24);
  const uint32_t c = get_u32le(real, 28 + p);
  Bytes crafted = real.substr(0, 7);
  crafted.push_back(codec);
  for (int i = 0; i < 8; ++i) crafted.push_back(char((count >> (8 * i)) & 0xFF));
  crafted += real.substr(16, 8 + 4 + p);
  put_u32le(crafted, static_cast<uint32_t>(run.size()));
  crafted += run;
  crafted += real.substr(32 + p + c, 32);
  return crafted;
}

// A zstd frame of `n` zero bytes in run blocks of 128 KiB, four bytes each.
Bytes zstd_zero_frame(size_t n) {
  Bytes f("\x28\xB5\x2F\xFD", 4);
  f.push_back('\x00');       // no declared size, no checksum: a window descriptor follows
  f.push_back(char(7 << 3));  // a window of 2^17 bytes
  const size_t block = size_t(128) << 10;
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(block, n - done);
    done += k;
    const uint32_t h = (done == n ? 1u : 0u) | (1u << 1) | static_cast<uint32_t>(k << 3);
    f += {char(h & 0xFF), char((h >> 8) & 0xFF), char((h >> 16) & 0xFF), '\0'};
  }
  return f;
}

// 2^20 values (8 MiB of output, at most ten of residuals) whose residuals
// are 256 MiB of zeros.
TEST(NumericCrafted, ResidualsStopPastWhatTheDeclaredValuesTake) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const Bytes crafted = crafted_column(1, zstd_zero_frame(size_t(256) << 20), uint64_t(1) << 20);
  ASSERT_LT(crafted.size(), 65536u);
  const test::BoundedOutcome o = test::run_bounded(
      [&] {
        ::unsetenv("QV5_DECODE_LIMIT_MB");
        decompress_column(crafted, DEFAULT_DECODE_LIMIT);
      },
      test::ChildCaps{uint64_t(768) << 20, 0});
  EXPECT_EQ(o.how, "error") << o.message;
  EXPECT_EQ(o.message, "ValueError: zstd: decompressed payload exceeds the size its column allows");
  EXPECT_LE(o.grew, 2 * (uint64_t(8) << 20) + test::kDefaultsSlack) << o.grew / 1e6 << " MB";
}

// A setting above the default trusts the file, and the values it claims
// then outgrow the machine's memory before the limit: the program refuses
// with the limit's words and status 2, as every decoder does, never with an
// out-of-memory failure.
TEST(NumericCrafted, MemoryRunningOutIsTheLimitsRefusal) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  test::TempDir dir;
  const std::string in = dir.write("c.qv5o", crafted_column(1, zstd_zero_frame(size_t(256) << 20)));
  const test::ProgramResult r =
      test::run_program("/usr/bin/prlimit", {"--as=1610612736", QV5_BIN_DIR "/qv5", "optimize", "verify", in}, "",
                        {"QV5_DECODE_LIMIT_MB=5000"});
  EXPECT_EQ(r.err, "error: output exceeds the decode limit of 5000 MB; raise QV5_DECODE_LIMIT_MB to allow it\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qv5::optimize
