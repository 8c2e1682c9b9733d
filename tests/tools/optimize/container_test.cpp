#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/files.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"
#include "tools/optimize/optimize.hpp"

namespace qv5::optimize {
namespace {

using test::error_of;
using test::hx;

// A container made by hand from a transform's output and a back-end.
Bytes hand_made(int mode, int method_id, int codec, const Column& x, int64_t step, const Column& reference) {
  const Encoded e = METHODS[method_id].encode(x);
  const Bytes payload = backend_compress(codec, varint_stream(e.residuals), Availability{}, true);
  return pack(mode, method_id, codec, e.params, payload, x.size(), step, reference);
}

Column sensor(size_t n) {
  Column x;
  for (size_t i = 0; i < n; ++i)
    x.push_back(static_cast<int64_t>(2000 * std::sin(i * 0.02) + 50 * std::cos(i * 0.7)) + static_cast<int64_t>(i % 3));
  return x;
}

// `blob` as a container of an earlier version writes it: version byte
// `version`, a trailer over the values alone.
Bytes earlier_version(Bytes blob, const Column& values, int version = 2) {
  blob[4] = static_cast<char>(version);
  Bytes le;
  for (int64_t v : values)
    for (int i = 0; i < 8; ++i) le.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
  return blob.substr(0, blob.size() - 32) + sha256_digest(le);
}

void put_u64le_at(Bytes& b, size_t pos, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[pos + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

class OptimizeContainer : public ::testing::Test {
 protected:
  void TearDown() override { set_optimizer_availability({}); }
};

TEST_F(OptimizeContainer, HeaderBytes) {
  const Bytes a = pack(0, 1, 3, "", "", 1000, 0, {});
  EXPECT_EQ(a.substr(0, 24), "QV5O" + hx("03 00 01 03 E8 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  const Bytes b = pack(1, 0, 0, "pp", "ccc", 5, 7, {});
  EXPECT_EQ(b.substr(0, 24), "QV5O" + hx("03 01 00 00 05 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00"));
  EXPECT_EQ(b.substr(24, 13), hx("02 00 00 00") + "pp" + hx("03 00 00 00") + "ccc");
  EXPECT_EQ(b.size(), 64u + 2 + 3);
  // The trailer: every byte before it, then the values as int64 LE.
  EXPECT_EQ(b.substr(37), sha256_digest(b.substr(0, 37)));
  EXPECT_EQ(pack(0, 0, 0, "", "", 1, 0, {-2}).substr(32),
            sha256_digest(pack(0, 0, 0, "", "", 1, 0, {-2}).substr(0, 32) + hx("FE FF FF FF FF FF FF FF")));
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(error_of([] { pack(256, 0, 0, "", "", 0, 0, {}); }).rfind("StructError", 0), 0u);
}

TEST_F(OptimizeContainer, EveryTransformWithEveryBackendRoundTrips) {
  const Column x = sensor(300);
  for (int m = 0; m < 5; ++m)
    for (int c = 0; c < 5; ++c) {
      const Bytes blob = hand_made(0, m, c, x, 0, x);
      const Decoded d = decompress_column(blob);
      EXPECT_EQ(d.values, x) << m << "/" << c;
      EXPECT_EQ(d.meta.method, METHODS[m].name);
      EXPECT_EQ(d.meta.codec, CODEC_NAMES[c]);
      EXPECT_EQ(d.meta.mode, "lossless");
      EXPECT_EQ(d.meta.max_abs_error, 0);
    }
}

TEST_F(OptimizeContainer, HeaderFieldsAsTheReaderTakesThem) {
  const Column x{1, 2, 3};
  Bytes blob = hand_made(0, 1, 3, x, 0, x);
  // Containers of earlier versions: the version byte is not interpreted, the
  // trailer covers the values alone.
  for (int version : {1, 2, 255}) {
    const Decoded old = decompress_column(earlier_version(blob, x, version));
    EXPECT_EQ(old.values, x) << version;
    EXPECT_FALSE(old.header_covered) << version;
  }
  EXPECT_TRUE(decompress_column(blob).header_covered);
  // Mode byte 0 with step 3: values multiplied, reported lossless with error 1.
  Decoded d = decompress_column(hand_made(0, 0, 0, x, 3, {3, 6, 9}));
  EXPECT_EQ(d.values, (Column{3, 6, 9}));
  EXPECT_EQ(d.meta.mode, "lossless");
  EXPECT_EQ(d.meta.max_abs_error, 1);
  // Mode byte 1 with step 0: not multiplied, bounded with error 0.
  d = decompress_column(hand_made(1, 0, 0, x, 0, x));
  EXPECT_EQ(d.meta.mode, "bounded");
  EXPECT_EQ(d.meta.max_abs_error, 0);
  d = decompress_column(hand_made(1, 0, 0, x, 5, {5, 10, 15}));
  EXPECT_EQ(d.meta.max_abs_error, 2);
  // Bytes after an earlier version's trailer, and varints after the n-th,
  // change nothing.
  EXPECT_EQ(decompress_column(earlier_version(blob, x) + "tail").values, x);
  const Bytes extra = backend_compress(0, varint_stream({1, 1, 1, 99, 98}), Availability{}, true);
  EXPECT_EQ(decompress_column(pack(0, 1, 0, "", extra, 3, 0, x)).values, x);
  // n = 0: the digest of the empty byte string.
  d = decompress_column(hand_made(0, 0, 2, {}, 0, {}));
  EXPECT_TRUE(d.values.empty());
}

// A current container's trailer covers every byte before it and nothing may
// follow it: any one-bit change, a cut or an appended byte is refused, never
// answered (a changed version or mode byte used to pass).
TEST_F(OptimizeContainer, EveryChangedOrAppendedByteIsRefused) {
  const Column x = sensor(40);
  for (const int64_t step : {int64_t{0}, int64_t{5}}) {
    Column ref = x;
    if (step)
      for (int64_t& v : ref) v = (v / step) * step;
    Column signal = x;
    if (step)
      for (int64_t& v : signal) v /= step;
    const Bytes blob = hand_made(step ? 1 : 0, 1, 2, signal, step, ref);
    ASSERT_EQ(decompress_column(blob).values, ref);
    for (size_t i = 0; i < blob.size(); ++i)
      for (int bit = 0; bit < 8; ++bit) {
        Bytes b = blob;
        b[i] ^= static_cast<char>(1 << bit);
        EXPECT_NE(error_of([&] { decompress_column(b); }), "no error") << "byte " << i << " bit " << bit;
      }
    for (const Bytes& tail : {Bytes(1, '\0'), Bytes("tail")})
      EXPECT_EQ(error_of([&] { decompress_column(blob + tail); }),
                "ValueError: integrity check failed (QV5O trailer mismatch)");
  }
}

TEST_F(OptimizeContainer, FailuresInTheirOrder) {
  const Column x = sensor(50);
  const Bytes blob = hand_made(0, 1, 2, x, 0, x);
  const std::string magic = "AssertionError: not an QV5O container";
  const std::string trailer = "ValueError: integrity check failed (QV5O trailer mismatch)";
  EXPECT_EQ(error_of([] { decompress_column(""); }), magic);
  EXPECT_EQ(error_of([] { decompress_column("QV5"); }), magic);
  EXPECT_EQ(error_of([&] { decompress_column("QV5X" + blob.substr(4)); }), magic);
  for (size_t cut = 4; cut < 24; ++cut)
    EXPECT_EQ(error_of([&] { decompress_column(blob.substr(0, cut)); }).rfind("StructError", 0), 0u) << cut;
  EXPECT_EQ(error_of([&] { decompress_column(blob.substr(0, 26)); }).rfind("StructError", 0), 0u);
  for (size_t cut = blob.size() - 32; cut < blob.size(); ++cut)
    EXPECT_EQ(error_of([&] { decompress_column(blob.substr(0, cut)); }), trailer) << cut;
  for (size_t i = blob.size() - 32; i < blob.size(); ++i) {
    Bytes b = blob;
    b[i] ^= 0x40;
    EXPECT_EQ(error_of([&] { decompress_column(b); }), trailer);
  }
  // The back-end id is checked first, before the payload; the transform id
  // after the varints.
  Bytes both = blob;
  both[6] = 9;
  both[7] = 7;
  EXPECT_EQ(error_of([&] { decompress_column(both); }), "KeyError: '7'");
  Bytes method_only = blob;
  method_only[6] = 9;
  EXPECT_EQ(error_of([&] { decompress_column(method_only); }), "KeyError: '9'");
  // A hostile count: refused against the decode limit, nothing reserved.
  Bytes hostile = blob;
  for (int i = 8; i < 16; ++i) hostile[i] = '\xFF';
  EXPECT_NE(error_of([&] { decompress_column(hostile); }).find("exceeds the decode limit"), std::string::npos);
  // A count within the limit that the stream cannot hold: refused against
  // the stream's length.
  Bytes short_stream = blob;
  put_u64le_at(short_stream, 8, 1000);
  EXPECT_EQ(error_of([&] { decompress_column(short_stream); }).rfind("ValueError", 0), 0u);
  // A small payload that inflates to millions of values: the count is
  // checked against the limit before the payload is inflated.
  const uint64_t n = uint64_t(1) << 22;
  const Bytes zeros = backend_compress(0, Bytes(n, '\0'), Availability{}, true);
  const Bytes many = pack(0, 0, 0, "", zeros, n, 0, Column{});
  ASSERT_LT(many.size(), 4096u);
  EXPECT_NE(error_of([&] { decompress_column(many, uint64_t(16) << 20); }).find("exceeds the decode limit of 16 MB"),
            std::string::npos);
  EXPECT_EQ(error_of([&] { decompress_column(many, uint64_t(64) << 20); }), trailer);
  // A payload that expands far beyond ten bytes a value.
  const Bytes bomb = backend_compress(0, Bytes(1 << 22, '\0'), Availability{}, true);
  EXPECT_NE(error_of([&] { decompress_column(pack(0, 0, 0, "", bomb, 10, 0, Column(10, 0))); }).find("exceeds"),
            std::string::npos);
}

// A constant column compresses far further than its container's own size
// would let the stream inflate; the count its header declares, which the
// limit allows, bounds it instead: 36 million values in 114 bytes.
TEST_F(OptimizeContainer, ConstantColumnOfAHundredBytesReadsAtTheDefaults) {
  const Bytes blob = read_file(QV5_SOURCE_DIR "/tests/data/optimize/zeros_36000000.qv5o");
  ASSERT_EQ(blob.size(), 114u);
  const Decoded d = decompress_column(blob);
  ASSERT_EQ(d.values.size(), 36000000u);
  EXPECT_EQ(std::count(d.values.begin(), d.values.end(), 0), 36000000);
}

TEST_F(OptimizeContainer, MutationsEndInErrors) {
  const Column x = sensor(120);
  for (int m : {0, 3, 4}) {
    const Bytes good = hand_made(0, m, m == 4 ? 3 : 0, x, 0, x);
    for (const Bytes& bad : test::mutated_copies(good, 3, 1, "xyz")) {
      try {
        const Decoded d = decompress_column(bad);
        EXPECT_EQ(d.values, x);  // whatever decodes passed the trailer
      } catch (const Error&) {
      }
    }
  }
}

TEST_F(OptimizeContainer, SearchPicksTheSmallestAndKeepsTheEarlierOnTies) {
  const Column ramp = [] {
    Column r;
    for (int i = 0; i < 2000; ++i) r.push_back(1000 + 17 * i);
    return r;
  }();
  auto best = try_all(ramp);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->size, best->params.size() + best->payload.size());
  // Check the pick against every candidate.
  for (int m = 0; m < 5; ++m) {
    const Encoded e = METHODS[m].encode(ramp);
    for (int c : avail_ids(Availability{})) {
      const uint64_t size = e.params.size() + backend_compress(c, varint_stream(e.residuals), Availability{}, true).size();
      EXPECT_LE(best->size, size);
      if (size == best->size) {
        EXPECT_LE(best->method, m);
      }
    }
  }
  // All zeros: several candidates tie, and the first in order wins.
  best = try_all(Column(30, 0));
  ASSERT_TRUE(best);
  EXPECT_EQ(best->method, 0);
  // Empty column: delta and double delta drop out, identity remains.
  EXPECT_EQ(try_all({})->method, 0);
  const Decoded d = decompress_column(compress_column({}));
  EXPECT_TRUE(d.values.empty());
  EXPECT_EQ(d.meta.mode, "lossless");
}

TEST_F(OptimizeContainer, SearchFollowsAvailability) {
  const Column x = sensor(500);
  for (Availability a : {Availability{false, false}, Availability{false, true}, Availability{true, false}}) {
    set_optimizer_availability(a);
    const Bytes blob = compress_column(x);
    const int codec = byte_at(blob, 7);
    const std::vector<int> ids = avail_ids(a);
    EXPECT_NE(std::find(ids.begin(), ids.end(), codec), ids.end());
    EXPECT_EQ(decompress_column(blob).values, x);
  }
}

TEST_F(OptimizeContainer, NeverWorseThanThePlainStream) {
  Column noise;
  uint64_t s = 88172645463325252ull;
  for (int i = 0; i < 3000; ++i) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    noise.push_back(static_cast<int64_t>(s));
  }
  for (const Column& x : {noise, sensor(3000)}) {
    const Bytes blob = compress_column(x);
    const Bytes raw = varint_stream(x);
    size_t smallest = SIZE_MAX;
    for (int c : avail_ids(Availability{})) smallest = std::min(smallest, backend_compress(c, raw, Availability{}, true).size());
    EXPECT_LE(blob.size(), smallest + 64);
    EXPECT_EQ(decompress_column(blob).values, x);
  }
}

TEST_F(OptimizeContainer, BoundedModeQuantisation) {
  struct Case {
    Column x;
    double f;
    int64_t step;
    Column reference;
  } cases[] = {
      {{0, 3, 10}, 0.25, 5, {0, 5, 10}},
      {{5, 15}, 0.5, 10, {0, 20}},         // halfway quotients go to even
      {{7, 7, 7}, 0.3, 1, {7, 7, 7}},      // constant: range 1, step 1, exact
      {{7, 7, 7}, 1.0, 2, {8, 8, 8}},      // 7 / 2 = 3.5 -> 4
      {{0, 1000}, 0.0004, 1, {0, 1000}},   // 2 * f * rng < 2: step 1
      {{-7, 0, 7}, 0.25, 7, {-7, 0, 7}},
      {{-9, 1, 11}, 0.25, 10, {-10, 0, 10}},  // -0.9 -> -1, 0.1 -> 0, 1.1 -> 1
  };
  for (const Case& c : cases) {
    const Bytes blob = compress_column(c.x, c.f);
    EXPECT_EQ(byte_at(blob, 5), 1);
    EXPECT_EQ(static_cast<int64_t>(get_u32le(blob, 16)), c.step);
    const Decoded d = decompress_column(blob);
    EXPECT_EQ(d.values, c.reference) << c.f;
    EXPECT_EQ(d.meta.mode, "bounded");
    EXPECT_EQ(d.meta.max_abs_error, c.step / 2);
    for (size_t i = 0; i < c.x.size(); ++i) EXPECT_LE(std::abs(d.values[i] - c.x[i]), c.step / 2);
  }
  // Lossless for zero, negative and NaN fractions.
  for (double f : {0.0, -0.5, std::nan("")}) {
    const Bytes blob = compress_column({1, 2, 3}, f);
    EXPECT_EQ(byte_at(blob, 5), 0);
    EXPECT_EQ(get_u32le(blob, 16), 0u);
  }
  // Exact quantisation for values beyond 2^53.
  const Column big{(int64_t(1) << 62) + 1, (int64_t(1) << 62) + 123456789, 3 * (int64_t(1) << 61) + 987654321};
  const Decoded d = decompress_column(compress_column(big, 1e-9));
  EXPECT_GT(d.meta.max_abs_error, 1000);
  for (size_t i = 0; i < big.size(); ++i) {
    const i128 diff = static_cast<i128>(d.values[i]) - big[i];
    EXPECT_LE(diff < 0 ? -diff : diff, d.meta.max_abs_error);
  }
  EXPECT_NE(error_of([] { compress_column({}, 0.1); }), "no error");
  EXPECT_EQ(error_of([] { compress_column({0, 1}, INFINITY); }).rfind("OverflowError", 0), 0u);
  EXPECT_EQ(error_of([] { compress_column({INT64_MIN, INT64_MAX}, 0.9); }).rfind("OverflowError", 0), 0u);
  // A value whose nearest multiple of the step lies outside int64 is refused,
  // not wrapped to the other end of the range.
  EXPECT_EQ(error_of([] { compress_column({0, INT64_MAX}, 0.3); }).rfind("ValueError", 0), 0u);
}

TEST_F(OptimizeContainer, Certificate) {
  Column x = sensor(400);
  const Bytes blob = compress_column(x, 0.01);
  const Certificate c = bound_certificate(blob);
  EXPECT_EQ(c.mode, "bounded");
  EXPECT_EQ(c.max_abs_error, decompress_column(blob).meta.max_abs_error);
  EXPECT_EQ(c.container_sha256, sha256_hex(blob));
  EXPECT_EQ(c.certificate_sha256, sha256_hex("bounded|" + std::to_string(c.max_abs_error) + "|" + c.container_sha256));
  const Certificate again = bound_certificate(blob);
  EXPECT_EQ(again.certificate_sha256, c.certificate_sha256);
  const Certificate lossless = bound_certificate(compress_column(x));
  EXPECT_EQ(lossless.mode, "lossless");
  EXPECT_EQ(lossless.max_abs_error, 0);
  EXPECT_EQ(certificate_text("lossless", 0, "ab"), "lossless|0|ab");
  // Any one-byte change either fails the decode or changes both digests.
  for (size_t i = 0; i < blob.size(); ++i) {
    Bytes b = blob;
    b[i] ^= 0x01;
    try {
      const Certificate m = bound_certificate(b);
      EXPECT_NE(m.container_sha256, c.container_sha256);
      EXPECT_NE(m.certificate_sha256, c.certificate_sha256);
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace qv5::optimize
