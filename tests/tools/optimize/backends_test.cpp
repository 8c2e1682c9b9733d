#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include <climits>

#include "tests/support/bounded_child.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/zstd_runs.hpp"
#include "tools/optimize/backends.hpp"

namespace qv5::optimize {
namespace {

using test::hx;

TEST(OptimizeVarints, ByteTable) {
  struct Case {
    int64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {63, "7E"},
      {-64, "7F"},
      {64, "80 01"},
      {-65, "81 01"},
      {300, "D8 04"},
      {-300, "D7 04"},
      {int64_t(1) << 62, "80 80 80 80 80 80 80 80 80 01"},
      {INT64_MAX, "FE FF FF FF FF FF FF FF FF 01"},
      {INT64_MIN, "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(varint_stream({c.v}), hx(c.hex)) << c.v;
    Unvarint r = read_varints(hx(c.hex), 1);
    EXPECT_EQ(r.values, std::vector<int64_t>{c.v});
    EXPECT_EQ(r.pos, hx(c.hex).size());
  }
  EXPECT_EQ(varint_stream({}), "");
  // Values below 2^62 in magnitude take at most nine bytes.
  EXPECT_EQ(varint_stream({(int64_t(1) << 62) - 1}).size(), 9u);
  EXPECT_EQ(varint_stream({-(int64_t(1) << 62)}).size(), 9u);
}

TEST(OptimizeVarints, Reader) {
  Unvarint r = read_varints(hx("02 04 FF"), 2);
  EXPECT_EQ(r.values, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r.pos, 2u);
  EXPECT_EQ(read_varints("", 0).values.size(), 0u);
  EXPECT_EQ(read_varints(hx("FF"), 0).pos, 0u);
  // Overlong forms are accepted as long as the value stays below 2^64.
  r = read_varints(hx("80 00"), 1);
  EXPECT_EQ(r.values, std::vector<int64_t>{0});
  EXPECT_EQ(r.pos, 2u);
  EXPECT_EQ(read_varints(hx("81 80 80 80 80 80 80 80 80 80 80 00"), 1).values, std::vector<int64_t>{-1});
  EXPECT_EQ(read_varints(hx("FF FF FF FF FF FF FF FF FF 01"), 1).values, std::vector<int64_t>{INT64_MIN});
  for (const char* bad : {"02 04", "80", "FF FF FF FF FF FF FF FF FF 02", "80 80 80 80 80 80 80 80 80 80 01"}) {
    const int n = std::string(bad) == "02 04" ? 3 : 1;
    EXPECT_NE(test::error_of([&] { read_varints(hx(bad), n); }), "no error") << bad;
  }
  // A count larger than the buffer is refused before anything is allocated.
  EXPECT_EQ(test::error_of([] { read_varints(hx("00 00"), UINT64_MAX); }).rfind("ValueError", 0), 0u);
}

TEST(OptimizeVarints, EveryValueRoundTrips) {
  std::vector<int64_t> v{INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX - 1, INT64_MAX};
  for (int64_t x = 1; x > 0 && x < INT64_MAX / 3; x = x * 3 + 1) {
    v.push_back(x);
    v.push_back(-x);
  }
  const Bytes s = varint_stream(v);
  Unvarint r = read_varints(s, v.size());
  EXPECT_EQ(r.values, v);
  EXPECT_EQ(r.pos, s.size());
}

class OptimizeBackends : public ::testing::Test {
 protected:
  void TearDown() override { set_optimizer_availability({}); }
};

// xz and bz2 write into an output that starts small and grows: their bytes
// are those of the libraries' one-call forms, which are given room for the
// whole output at once, on streams that shrink to almost nothing and on one
// that does not shrink (whose output outgrows the first buffer).
TEST_F(OptimizeBackends, GrowingOutputGivesTheOneCallBytes) {
  Bytes noise(1600000, '\0');
  uint64_t s = 88172645463325252ull;
  for (char& c : noise) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    c = static_cast<char>(s);
  }
  Bytes lines;
  for (int i = 0; lines.size() < 700000; ++i) lines += "t=" + std::to_string(1765800000 + i * 3) + " ok\n";
  for (const Bytes& data : {Bytes(3000000, '\0'), noise, lines, Bytes()}) {
    SCOPED_TRACE(data.size());
    lzma_options_lzma opt;
    ASSERT_FALSE(lzma_lzma_preset(&opt, 9 | LZMA_PRESET_EXTREME));
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes xz(data.size() + data.size() / 8 + 4096, '\0');
    size_t xz_used = 0;
    ASSERT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                     reinterpret_cast<uint8_t*>(xz.data()), &xz_used, xz.size()),
              LZMA_OK);
    xz.resize(xz_used);
    EXPECT_EQ(backend_compress(0, data, optimizer_availability(), true), xz);

    unsigned int bz_used = static_cast<unsigned int>(data.size() + data.size() / 100 + 601);
    Bytes bz(bz_used, '\0');
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(bz.data(), &bz_used, const_cast<char*>(data.data()),
                                       static_cast<unsigned int>(data.size()), 9, 0, 0),
              BZ_OK);
    bz.resize(bz_used);
    EXPECT_EQ(backend_compress(2, data, optimizer_availability(), true), bz);
  }
}

TEST_F(OptimizeBackends, EachRoundTripsAndNamesMatchIds) {
  EXPECT_STREQ(CODEC_NAMES[0], "xz");
  EXPECT_STREQ(CODEC_NAMES[1], "zstd");
  EXPECT_STREQ(CODEC_NAMES[2], "bz2");
  EXPECT_STREQ(CODEC_NAMES[3], "zlib");
  EXPECT_STREQ(CODEC_NAMES[4], "brotli");
  Bytes data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>((i * i) % 251);
  const Availability all;
  for (int id = 0; id < 5; ++id)
    for (const Bytes& in : {Bytes(), data}) {
      for (bool extreme : {true, false}) {
        const Bytes c = backend_compress(id, in, all, extreme);
        EXPECT_EQ(backend_decompress(id, c, all, extreme, in.size()), in) << id;
      }
    }
  // Raw LZMA2 carries no stream header; zstd and brotli are real libraries.
  const Bytes xz = backend_compress(0, data, all, true);
  EXPECT_NE(xz.substr(0, 6), "\xFD" "7zXZ");
  EXPECT_NE(backend_compress(1, data, all, true), xz);
  EXPECT_NE(backend_compress(4, data, all, true), xz);
  EXPECT_EQ(test::error_of([&] { backend_compress(5, data, all, true); }), "KeyError: '5'");
}

TEST_F(OptimizeBackends, AvailabilityTableAndXzFallback) {
  EXPECT_EQ(avail_ids({true, true}), (std::vector<int>{0, 2, 3, 1, 4}));
  EXPECT_EQ(avail_ids({false, true}), (std::vector<int>{0, 2, 3, 4}));
  EXPECT_EQ(avail_ids({true, false}), (std::vector<int>{0, 2, 3, 1}));
  EXPECT_EQ(avail_ids({false, false}), (std::vector<int>{0, 2, 3}));
  const Bytes data(3000, 'q');
  const Availability none{false, false};
  const Bytes xz = backend_compress(0, data, none, true);
  EXPECT_EQ(backend_compress(1, data, none, true), xz);
  EXPECT_EQ(backend_compress(4, data, none, true), xz);
  EXPECT_EQ(backend_decompress(1, xz, none, true, data.size()), data);
  // A zstd payload read while zstd is marked missing goes to the xz decoder.
  const Bytes zs = backend_compress(1, data, Availability{}, true);
  EXPECT_NE(test::error_of([&] { backend_decompress(1, zs, none, true, data.size()); }), "no error");
}

TEST_F(OptimizeBackends, OutputIsCappedAndDamageIsAnError) {
  const Bytes big(1 << 20, '\0');
  const Availability all;
  for (int id = 0; id < 5; ++id) {
    const Bytes c = backend_compress(id, big, all, true);
    ASSERT_LT(c.size(), 4096u) << id;
    EXPECT_NE(test::error_of([&] { backend_decompress(id, c, all, true, 1000); }).find("exceeds"),
              std::string::npos)
        << id;
    EXPECT_EQ(backend_decompress(id, c, all, true, big.size()).size(), big.size());
    // Cut short or foreign: the library's error, never a crash.
    EXPECT_NE(test::error_of([&] { backend_decompress(id, c.substr(0, c.size() / 2), all, true, big.size()); }),
              "no error")
        << id;
    EXPECT_NE(test::error_of([&] { backend_decompress(id, "garbage!", all, true, big.size()); }), "no error") << id;
  }
}

// A stream read a piece at a time gives what the whole read gives, in
// pieces of at most kPiece bytes, ends once, and stops as soon as it passes
// its ceiling, with the whole read's errors.
TEST_F(OptimizeBackends, StreamReaderGivesTheWholeReadInPieces) {
  Bytes data;
  for (uint32_t i = 0; data.size() < (size_t(3) << 19); ++i) data += std::to_string(i * 2654435761u % 1000003) + ",";
  const Availability all;
  for (int id = 0; id < 5; ++id) {
    const Bytes c = backend_compress(id, data, all, false);
    StreamReader in(id, c, all, false, data.size());
    Bytes got;
    size_t pieces = 0;
    for (BytesView p = in.next(); !p.empty(); p = in.next(), ++pieces) {
      EXPECT_LE(p.size(), StreamReader::kPiece) << id;
      got.append(p);
    }
    EXPECT_EQ(got, data) << id;
    EXPECT_GT(pieces, 2u) << id;
    EXPECT_TRUE(in.next().empty()) << id;
    EXPECT_EQ(in.total(), data.size()) << id;
    // One byte short of the stream: refused once the ceiling is passed
    // (zstd's declared size at once), having given out no more than the
    // ceiling allows.
    uint64_t given = 0;
    const std::string e = test::error_of([&] {
      StreamReader short_of(id, c, all, false, data.size() - 1);
      for (BytesView p = short_of.next(); !p.empty(); p = short_of.next()) given += p.size();
    });
    EXPECT_EQ(e, std::string("ValueError: ") + CODEC_NAMES[id] +
                     ": decompressed payload exceeds the size its column allows")
        << id;
    EXPECT_LE(given, data.size() - 1) << id;
    EXPECT_EQ(e, test::error_of([&] { backend_decompress(id, c, all, false, data.size() - 1); })) << id;
    // Cut short: the error of the whole read.
    const Bytes cut = c.substr(0, c.size() / 2);
    EXPECT_EQ(test::error_of([&] {
                StreamReader r(id, cut, all, false, data.size());
                while (!r.next().empty()) {
                }
              }),
              test::error_of([&] { backend_decompress(id, cut, all, false, data.size()); }))
        << id;
  }
}

// What a stream inflates to is never held: a gigabyte of zeros from a
// frame of 32 KiB is read to its end in a few megabytes.
TEST(OptimizeStreamReader, HoldsAPieceWhateverTheStreamInflatesTo) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const Bytes run = test::zstd_zero_frame(size_t(1) << 30);
  ASSERT_LT(run.size(), 40000u);
  const test::BoundedOutcome o = test::run_bounded(
      [&] {
        StreamReader in(1, run, Availability{}, false, UINT64_MAX);
        VarintReader values(in);
        for (int i = 0; i < 1000; ++i)
          if (values.next() != 0) throw ValueError("a zero came back as another value");
        if (values.drain() != (uint64_t(1) << 30) - 1000) throw ValueError("the drain missed bytes");
      },
      test::ChildCaps{uint64_t(256) << 20, 0});
  EXPECT_EQ(o.how, "ok") << o.message;
  EXPECT_LE(o.grew, uint64_t(16) << 20) << o.grew / 1e6 << " MB";
}

// Varints read from a stream as they are needed: the values read_varints
// gives, across piece boundaries, and its refusals in its words.
TEST(OptimizeVarints, ReaderOverAStream) {
  std::vector<int64_t> v;
  for (int64_t i = 0; i < 200000; ++i) v.push_back((i % 7 == 0 ? INT64_MIN / (i + 1) : i * i) * (i % 2 ? -1 : 1));
  const Bytes s = varint_stream(v);
  ASSERT_GT(s.size(), 2 * StreamReader::kPiece);
  const Availability all;
  const Bytes z = backend_compress(3, s, all, false);
  StreamReader in(3, z, all, false, s.size());
  VarintReader r(in);
  std::vector<int64_t> got(v.size());
  r.read(got.data(), got.size());
  EXPECT_EQ(got, v);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.drain(), 0u);

  struct Case {
    const char* hex;
    size_t count;
    std::string error;  // empty: reads, and `left` bytes remain
    uint64_t left;
  } cases[] = {
      {"02 04 06", 1, "", 2},
      {"02 04", 2, "", 0},
      {"80 00", 1, "", 0},
      {"02 04", 3, "ValueError: varint stream: fewer bytes than values to read", 0},
      {"", 1, "ValueError: varint stream: fewer bytes than values to read", 0},
      {"02 80", 2, "ValueError: varint stream: read past the end", 0},
      {"FF FF FF FF FF FF FF FF FF 02", 1, "ValueError: varint stream: value of 2^64 or more", 0},
  };
  for (const Case& c : cases) {
    const Bytes blob = backend_compress(2, hx(c.hex), all, false);
    StreamReader src(2, blob, all, false, 64);
    VarintReader rd(src);
    std::vector<int64_t> out(c.count);
    const std::string e = test::error_of([&] { rd.read(out.data(), out.size()); });
    if (c.error.empty()) {
      EXPECT_EQ(e, "no error") << c.hex;
      EXPECT_EQ(out, read_varints(hx(c.hex), c.count).values) << c.hex;
      EXPECT_EQ(rd.drain(), c.left) << c.hex;
    } else {
      EXPECT_EQ(e, c.error) << c.hex;
    }
  }
}

}  // namespace
}  // namespace qv5::optimize
