// Error kinds, ordered maps, exact integers and file helpers.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/base64.hpp"
#include "core/bigint.hpp"
#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ordered_map.hpp"
#include "core/program.hpp"
#include "core/thread_pool.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

TEST(Errors, KindsAndHierarchy) {
  EXPECT_STREQ(QV5Error("x").kind(), "QV5Error");
  EXPECT_EQ(QV5Error("bad magic").describe(), "QV5Error: bad magic");
  EXPECT_EQ(NotImplementedError().describe(), "NotImplementedError");
  KeyError k("blocks");
  EXPECT_STREQ(k.what(), "'blocks'");
  EXPECT_EQ(k.describe(), "KeyError: 'blocks'");
  EXPECT_STREQ(KeyError("it's").what(), "\"it's\"");
  // QV5Error is a ValueError; NotQueryable deliberately is not.
  EXPECT_THROW(throw QV5Error("x"), ValueError);
  try {
    throw NotQueryable("no");
  } catch (const ValueError&) {
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.kind(), "NotQueryable");
  }
  EXPECT_THROW(throw IndexError("i"), LookupError);
  OSError os(ENOENT, "/nope");
  EXPECT_STREQ(os.kind(), "FileNotFoundError");
  EXPECT_STREQ(os.what(), "[Errno 2] No such file or directory: '/nope'");
}

// Under taskset or a cpuset the default worker count follows the CPUs the
// process may use, not the machine's.
TEST(CpuCount, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(cpu_count(), static_cast<size_t>(CPU_COUNT(&all)));
  size_t seen = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = cpu_count();
  }).join();
  EXPECT_EQ(seen, 1u);
}

TEST(Base64, StandardAlphabetWithPadding) {
  // The RFC 4648 vectors, and every byte value (the two alphabet ends).
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="}};
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(base64_encode(in), want);
    EXPECT_EQ(base64_decode(want), in) << want;
  }
  // Strict: padding required, no blanks or stray bits, nothing after it.
  for (const char* bad : {"YQ=", "YR==", "Y Q==", "YQ==YQ==", "****", "Zg", "Zm9v\n"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

TEST(OrderedMap, AssignKeepsFirstPosition) {
  OrderedMap<std::string, int> m;
  m.set("b", 1);
  m.set("a", 2);
  m.set("b", 3);
  m["c"] = 4;
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.at("b"), 3);
  EXPECT_THROW(m.at("zz"), KeyError);
  EXPECT_TRUE(m.erase("a"));
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(m.at("c"), 4);
  EXPECT_EQ(m.find("a"), nullptr);
}

TEST(BigInt, ArithmeticAcrossTheFastPath) {
  BigInt max(INT64_MAX);
  BigInt over = max + BigInt(1);
  EXPECT_FALSE(over.is_small());
  EXPECT_EQ(over.str(), "9223372036854775808");
  EXPECT_TRUE((over - BigInt(1)).is_small());
  EXPECT_EQ(BigInt(INT64_MIN).str(), "-9223372036854775808");
  EXPECT_EQ((-BigInt(INT64_MIN)).str(), "9223372036854775808");
  EXPECT_EQ(floordiv(BigInt(-7), BigInt(2)), BigInt(-4));
  EXPECT_EQ(floormod(BigInt(-7), BigInt(2)), BigInt(1));
  EXPECT_THROW(floordiv(BigInt(1), BigInt(0)), ZeroDivisionError);
  auto big = *BigInt::from_decimal("-170141183460469231731687303715884105727");
  EXPECT_EQ(BigInt::from_i128(*big.to_i128()), big);
  EXPECT_LT(big, BigInt(0));
  EXPECT_FALSE(BigInt::from_decimal("170141183460469231731687303715884105728")->to_i128());
  EXPECT_TRUE(BigInt::from_decimal("-170141183460469231731687303715884105728")->to_i128());
  // Correct rounding to double: 2^53 + 1 rounds to even, a long value to nearest.
  EXPECT_EQ(BigInt::from_decimal("9007199254740993")->to_double(), 9007199254740992.0);
  EXPECT_EQ(BigInt::from_decimal("18446744073709551617")->to_double(), 18446744073709551616.0);
  EXPECT_EQ(BigInt(5).bit_length(), 3u);
  EXPECT_FALSE(BigInt::from_decimal("12a").has_value());
}

// A decimal keeps the side of every integer it lies on, where its nearest
// double would put 12345678901234566.5 on 12345678901234566.
TEST(ExactDecimal, ComparesWithIntegersByExactValue) {
  const struct {
    const char* text;
    const char* floor;
    bool integral;
    bool exact_double;
  } cases[] = {
      {"12345678901234566.5", "12345678901234566", false, false},
      {"12459003062399361672.5", "12459003062399361672", false, false},
      {"-12459003062399361672.5", "-12459003062399361673", false, false},
      {"12459003062399361673.000", "12459003062399361673", true, false},
      {"1.5", "1", false, true},
      {"-0.5", "-1", false, true},
      {"0.1", "0", false, false},
      {"1.25e2", "125", true, true},
      {"125e-1", "12", false, true},
      {".5", "0", false, true},
      {"7.", "7", true, true},
      // Trailing zeros, of the fraction and of the whole digits, with an
      // exponent beside them.
      {"1200e-2", "12", true, true},
      {"-1200e-3", "-2", false, false},
      {"10.10e1", "101", true, true},
      {"0.000e5", "0", true, true},
      {"-00.00", "0", true, true},
      {"100", "100", true, true},
  };
  for (const auto& c : cases) {
    const std::optional<ExactDecimal> x = ExactDecimal::parse(c.text);
    ASSERT_TRUE(x) << c.text;
    EXPECT_EQ(x->floor().str(), c.floor) << c.text;
    EXPECT_EQ(x->integral(), c.integral) << c.text;
    EXPECT_EQ(x->exact_double(), c.exact_double) << c.text;
    EXPECT_EQ(x->ceil(), c.integral ? x->floor() : x->floor() + BigInt(1)) << c.text;
    EXPECT_EQ(x->compare(x->floor()), c.integral ? 0 : -1) << c.text;
    EXPECT_EQ(x->compare(x->floor() + BigInt(1)), 1) << c.text;
  }
  const ExactDecimal half = *ExactDecimal::parse("12345678901234566.5");
  EXPECT_EQ(half.nearest(), 12345678901234566.0);
  EXPECT_EQ(half.compare(*BigInt::from_decimal("12345678901234567")), 1);
  EXPECT_EQ(half.compare(12345678901234566.0), -1);
  EXPECT_EQ(half.compare(*ExactDecimal::parse("12345678901234566.50")), 0);
  EXPECT_EQ(half.compare(*ExactDecimal::parse("12345678901234566.49")), -1);
  EXPECT_TRUE(half == *ExactDecimal::parse("12345678901234566.500"));
  EXPECT_FALSE(half.compare(NAN).has_value());
  // Not decimals, and exponents no bound needs.
  for (const char* bad : {"", "-", ".", "1e", "1.5x", " 1", "1_0.5", "e5", "1e5000", "1e-5000"})
    EXPECT_FALSE(ExactDecimal::parse(bad).has_value()) << bad;
}

// Each test gets a private TMPDIR.
class TempDir : public ::testing::Test {
 protected:
  size_t entries() const { return tmp_.entries().size(); }
  test::PrivateTmpdir tmp_;
  const std::string dir_ = tmp_.dir().dir();
};

TEST_F(TempDir, TempFileIsPrivateAndRemoved) {
  std::string path;
  {
    TempFile t(".qv5autosel");
    path = t.path();
    EXPECT_EQ(path.rfind(dir_, 0), 0u);
    EXPECT_EQ(path.substr(path.size() - 11), ".qv5autosel");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    t.write("hello");
    t.close();
    EXPECT_EQ(read_file(path), "hello");
  }
  EXPECT_FALSE(path_exists(path));
  // Also on the way out of a throwing scope.
  try {
    TempFile t;
    path = t.path();
    throw ValueError("boom");
  } catch (const ValueError&) {
  }
  EXPECT_FALSE(path_exists(path));
}

// $TMPDIR is used when it is a directory that takes files; otherwise the
// system's directory, and the reason is there for a service to tell.
TEST_F(TempDir, AnUnusableTmpdirIsPassedOver) {
  const std::string file = dir_ + "/plain";
  write_file(file, "x");
  struct Case {
    std::string tmpdir;
    std::string dir;                      // temp_dir()
    std::optional<std::string> problem;  // temp_dir_problem()
  } const cases[] = {
      {dir_, dir_, std::nullopt},
      {dir_ + "/missing", "/tmp",
       "$TMPDIR " + dir_ + "/missing (No such file or directory) is not a usable directory; temporary files go to /tmp"},
      {file, "/tmp", "$TMPDIR " + file + " (Not a directory) is not a usable directory; temporary files go to /tmp"},
      {"", "/tmp", std::nullopt},
  };
  for (const Case& c : cases) {
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    EXPECT_EQ(temp_dir(), c.dir) << c.tmpdir;
    EXPECT_EQ(temp_dir_problem(), c.problem) << c.tmpdir;
  }
  // Files and directories made without a place named go to the one chosen.
  ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  TempFile t(".qv5autosel");
  EXPECT_EQ(t.path().rfind("/tmp/", 0), 0u) << t.path();
  TempDirectory d("qv5region");
  EXPECT_EQ(d.path().rfind("/tmp/qv5region", 0), 0u) << d.path();
  ::setenv("TMPDIR", dir_.c_str(), 1);
}

TEST_F(TempDir, TempDirectoryIsPrivateAndRemovedWithItsFiles) {
  std::string path;
  {
    TempDirectory d("qv5region");
    path = d.path();
    EXPECT_EQ(path.rfind(dir_ + "/qv5region", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    atomic_write(path + "/inner", "data");
  }
  EXPECT_FALSE(path_exists(path));
  EXPECT_EQ(entries(), 0u);
}

TEST_F(TempDir, AtomicWriteReplacesWholeOrNothing) {
  std::string out = dir_ + "/out.bin";
  write_file(out, "old");
  atomic_write(out, "new contents");
  EXPECT_EQ(read_file(out), "new contents");
  EXPECT_EQ(entries(), 1u);  // no temp file left beside it
  try {
    atomic_write(dir_ + "/missing/out.bin", "x");
    ADD_FAILURE();
  } catch (const OSError& e) {
    // The message names the folder of the file the caller asked for, as
    // the check before a writer's work says it, never a temp name.
    EXPECT_EQ(error_sentence(e), dir_ + "/missing: no such folder");
    EXPECT_STREQ(e.kind(), "FileNotFoundError");
  }
  EXPECT_THROW(read_file(dir_ + "/nope"), OSError);
  EXPECT_THROW(read_file(dir_), OSError);
  EXPECT_EQ(read_head(out, 3), "new");
}

TEST(Compress, XzAndZstdRoundTripWithCeiling) {
  Bytes data(100000, 'a');
  Bytes xz = xz_compress(data, 6);
  auto back = xz_decompress(xz, 1 << 20);
  EXPECT_TRUE(back.complete);
  EXPECT_FALSE(back.over_limit);
  EXPECT_EQ(back.data, data);
  EXPECT_EQ(xz_compress("", 9).size(), 32u);
  auto capped = xz_decompress(xz, 1000);
  EXPECT_TRUE(capped.over_limit);
  EXPECT_LE(capped.data.size(), 1001u);
  EXPECT_EQ(xz_decompress(xz + "trailing", 1 << 20).data, data);
  Bytes bad = xz;
  bad[bad.size() / 2] ^= 0x55;
  EXPECT_THROW(xz_decompress(bad, 1 << 20), LZMAError);

  Bytes zs = zstd_compress(data, 3);
  EXPECT_EQ(zstd_decompress(zs, 1 << 20).data, data);
  EXPECT_TRUE(zstd_decompress(zs, 1000).over_limit);
  EXPECT_THROW(zstd_decompress("not a frame", 1 << 20), ValueError);
  EXPECT_THROW(zstd_decompress(zs.substr(0, zs.size() - 3), 1 << 20), ValueError);
}

}  // namespace
}  // namespace qv5
