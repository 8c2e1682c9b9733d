// Block codec, worker settings and the ordered pool.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/compress.hpp"
#include "qcol_test_util.hpp"

namespace qv5 {
namespace {

using test::hex;

std::string decode_error(BytesView blk, uint64_t ceiling = detail::MAX_BLOCK_OUT) {
  try {
    detail::block_decompress(blk, ceiling);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "no error";
}

Bytes text_payload(size_t n) {
  Bytes b;
  for (size_t i = 0; b.size() < n; ++i) b += std::to_string(i * 7919 % 1000) + "\n";
  b.resize(n);
  return b;
}

// Lines of a few long templates in random order: a log parser's template
// column, whose long repeated values only the extreme xz setting finds.
Bytes template_column(size_t n) {
  static const char* t[] = {"Receiving block <*> src: /<*>:<*> dest: /<*>:50010",
                            "PacketResponder <*> for block <*> terminating",
                            "BLOCK* NameSystem.addStoredBlock: blockMap updated: <*>:50010 is added to <*> size <*>",
                            "Verification succeeded for <*>"};
  Bytes b;
  uint64_t x = 88172645463325252ull;
  while (b.size() < n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b += t[x % 4];
    b += '\n';
  }
  return b;
}

// Random hex digests, one a line: literal-heavy, where zstd codes the
// literals better than xz.
Bytes hex_column(size_t n) {
  Bytes b;
  uint64_t x = 2463534242ull;
  while (b.size() < n) {
    for (int i = 0; i < 64; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b += "0123456789abcdef"[x % 16];
    }
    b += '\n';
  }
  return b;
}

TEST(QcolBlock, RoundTripsAndBackendChoice) {
  // Short payloads are never larger than the shorter of xz at the preset and
  // zstd, whatever the back-end name says but "zstd".
  for (const Bytes& raw : {Bytes(), Bytes("a"), text_payload(5000), Bytes(3000, 'z'), template_column(100000)}) {
    Bytes z = detail::block_compress(raw, 6, "zstd");
    EXPECT_EQ(z[0], B_BLK_ZSTD);
    EXPECT_EQ(detail::block_decompress(z), raw);
    const size_t xz_len = 1 + xz_compress_fitted(raw, 6).size();
    const size_t zs_len = 1 + zstd_compress(raw, 19).size();
    for (const char* backend : {"auto", "xz", "ZSTD", ""}) {
      Bytes b = detail::block_compress(raw, 6, backend);
      EXPECT_LE(b.size(), std::min(xz_len, zs_len)) << backend;
      EXPECT_EQ(detail::block_decompress(b), raw);
    }
  }
  // Long payloads: the candidate their kind pays for, the same bytes each
  // time.
  {
    const Bytes raw = template_column(600000);
    const Bytes b = detail::block_compress(raw, 6);
    EXPECT_EQ(b[0], B_BLK_XZ);
    EXPECT_LT(b.size(), (1 + xz_compress_fitted(raw, 6).size()) * 9 / 10) << "the extreme setting was not used";
    EXPECT_EQ(detail::block_decompress(b), raw);
    EXPECT_EQ(detail::block_compress(raw, 6), b);
  }
  {
    const Bytes raw = hex_column(300000);
    const Bytes b = detail::block_compress(raw, 6);
    EXPECT_EQ(b[0], B_BLK_ZSTD);
    EXPECT_EQ(b.size(), 1 + zstd_compress(raw, 19).size());
    EXPECT_EQ(detail::block_decompress(b), raw);
  }
  EXPECT_THROW(detail::block_compress("x", 12, "auto"), LZMAError);
}

TEST(QcolBlock, StreamsLevelProfileIsZstdAtThatLevel) {
  // A container whose streams are zstd: every block is zstd at the streams'
  // level, never an xz trial, and reads back with the plain block reader.
  for (const Bytes& raw : {Bytes(), text_payload(5000), template_column(600000), hex_column(300000)}) {
    for (int level : {1, 3, 19}) {
      const Bytes b = detail::block_compress(raw, 6, "zstd:" + std::to_string(level));
      ASSERT_EQ(b[0], B_BLK_ZSTD);
      EXPECT_EQ(b.substr(1), zstd_compress(raw, level));
      EXPECT_EQ(detail::block_decompress(b), raw);
    }
  }
  for (const char* bad : {"zstd:", "zstd:0", "zstd:23", "zstd:3x", "zstd:-1"})
    EXPECT_THROW(detail::block_compress("x", 6, bad), ValueError) << bad;
}

TEST(QcolBlock, MalformedBlocks) {
  const Bytes xz = hex({0}) + xz_compress("hello world, hello world", 6);
  const Bytes zs = hex({1}) + zstd_compress("hello world, hello world", 19);
  struct Case {
    Bytes blk;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Bytes(), "empty qcolumnar block"},
      {hex({2}), "unknown qcolumnar block codec 2"},
      {hex({255, 0}), "unknown qcolumnar block codec 255"},
      {hex({0, 0xFF, 0xFF, 0xFF, 0xFF}), "corrupt qcolumnar block (LZMAError)"},
      {hex({1, 0xFF, 0xFF, 0xFF, 0xFF}), "corrupt zstd block"},
      {hex({1}), "corrupt zstd block"},
      {zs.substr(0, zs.size() - 3), "corrupt zstd block"},
      // A header claiming 4 GiB - 1 over an empty last block: refused
      // without trusting the claim.
      {hex({1, 0x28, 0xB5, 0x2F, 0xFD, 0x80, 0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}),
       "corrupt zstd block"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.blk), c.want) << c.blk.size();

  // An xz stream cut short, down to the codec byte alone, is refused: its
  // cells would come back shortened. Bytes after a complete stream are
  // ignored.
  const Bytes long_xz = hex({0}) + xz_compress(text_payload(200000), 6);
  for (size_t cut : {size_t(1), size_t(20), long_xz.size() / 2, long_xz.size() - 1, xz.size() - 1})
    EXPECT_EQ(decode_error((cut < xz.size() ? xz : long_xz).substr(0, cut)),
              "corrupt qcolumnar block (LZMAError)")
        << cut;
  EXPECT_EQ(detail::block_decompress(xz + "trailing"), "hello world, hello world");
  EXPECT_EQ(detail::block_decompress(zs + "trailing"), "hello world, hello world");
}

TEST(QcolBlock, ZstdFrameWithoutContentSize) {
  const Bytes raw = text_payload(100000);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  Bytes frame(ZSTD_compressBound(raw.size()), '\0');
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(detail::block_decompress(hex({1}) + frame), raw);
  EXPECT_EQ(decode_error(hex({1}) + frame, raw.size() - 1), "zstd block exceeds decode ceiling");
}

TEST(QcolBlock, DecodeCeilingIsInclusive) {
  const Bytes raw = text_payload(1000);
  const Bytes xz = hex({0}) + xz_compress(raw, 6);
  const Bytes zs = hex({1}) + zstd_compress(raw, 19);
  EXPECT_EQ(detail::block_decompress(xz, 1000), raw);
  EXPECT_EQ(detail::block_decompress(zs, 1000), raw);
  EXPECT_EQ(decode_error(xz, 999), "xz block exceeds decode ceiling");
  EXPECT_EQ(decode_error(zs, 999), "zstd block exceeds decode ceiling");
  // The exception-free core reports the same as a status.
  Bytes out;
  uint8_t codec = 0;
  EXPECT_EQ(detail::block_decode(hex({9, 1}), out, 10, &codec), detail::BlockStatus::unknown_codec);
  EXPECT_EQ(codec, 9);
  EXPECT_EQ(detail::block_decode(zs, out, 999, &codec), detail::BlockStatus::zstd_ceiling);
}

// A legacy .lzma block of `raw` whose header declares `dict` bytes of
// dictionary (the data itself needs only 4 KiB).
Bytes lzma_alone_block(BytesView raw, uint32_t dict) {
  lzma_options_lzma opt;
  EXPECT_FALSE(lzma_lzma_preset(&opt, 0));
  opt.dict_size = 4096;
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&s, &opt), LZMA_OK);
  Bytes out(raw.size() + 1024, '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(raw.data());
  s.avail_in = raw.size();
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(out.size() - s.avail_out);
  lzma_end(&s);
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(dict >> (8 * i));
  return hex({0}) + out;
}

TEST(QcolBlock, DeclaredDictionaryIsBoundedByTheDecoderLimit) {
  const Bytes raw = text_payload(300);
  EXPECT_EQ(detail::block_decompress(lzma_alone_block(raw, 1 << 20)), raw);
  // 14 bytes of header could otherwise reserve 512 MiB.
  EXPECT_EQ(decode_error(lzma_alone_block(raw, 512u << 20)), "corrupt qcolumnar block (LZMAError)");
}

TEST(QcolPool, OrderedResultsFewThreadsLowestErrorWins) {
  ThreadPool pool(8);
  std::function<int(size_t)> staggered = [](size_t i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 ? 0 : 5));
    return static_cast<int>(i * i);
  };
  auto got = pool.map<int>(5, staggered);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 4, 9, 16}));
  EXPECT_LE(pool.thread_count(), 5u);
  EXPECT_TRUE(pool.map<int>(0, staggered).empty());
  auto many = pool.map<int>(100, staggered);
  for (size_t i = 0; i < many.size(); ++i) ASSERT_EQ(many[i], static_cast<int>(i * i));
  EXPECT_LE(pool.thread_count(), 8u);

  std::function<int(size_t)> failing = [](size_t i) -> int {
    // The later failure finishes first; the lower index must still win.
    if (i == 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      throw ValueError("task 3");
    }
    if (i == 6) throw ValueError("task 6");
    return 0;
  };
  for (ThreadPool* p : {&pool, static_cast<ThreadPool*>(nullptr)}) {
    try {
      map_ordered<int>(p, 10, failing);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "task 3");
    }
  }
  // A huge setting never means that many threads.
  ThreadPool big(100000);
  EXPECT_EQ(big.max_threads(), kMaxPoolThreads);
  big.map<int>(3, staggered);
  EXPECT_LE(big.thread_count(), 3u);
}

TEST(QcolPool, PoolThresholdsAndCompressMany) {
  // A few blocks are worth a pool (a large column's block is seconds of
  // work), but never more threads than blocks.
  EXPECT_EQ(detail::make_pool(1, 8), nullptr);
  ASSERT_NE(detail::make_pool(2, 8), nullptr);
  EXPECT_EQ(detail::make_pool(2, 8)->max_threads(), 2u);
  EXPECT_EQ(detail::make_pool(9, 4)->max_threads(), 4u);
  for (int64_t w : {1, 0, -3}) EXPECT_EQ(detail::make_pool(1000, w), nullptr);

  std::vector<Bytes> payloads;
  for (int i = 0; i < 40; ++i) payloads.push_back(text_payload(static_cast<size_t>(100 + 900 * (i % 3))));
  auto pool = detail::make_pool(payloads.size(), 8);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(detail::compress_many(payloads, 6, pool.get(), "auto"),
            detail::compress_many(payloads, 6, nullptr, "auto"));
  EXPECT_TRUE(detail::compress_many({}, 6, pool.get()).empty());
}

// A file of a few row groups, its blocks of very different sizes (so the
// largest-first order differs from the grid order), encodes to the same
// streams on any worker count, and more than one worker encodes it.
TEST(QcolPool, EncodeIsTheSameOnAnyWorkerCount) {
  const Bytes tmpl = template_column(800000), hex = hex_column(300000);
  Bytes csv = "id,event,digest\n";
  size_t a = 0, b = 0;
  for (int i = 0; a < tmpl.size() && b < hex.size(); ++i) {
    const size_t ea = tmpl.find('\n', a), eb = hex.find('\n', b);
    csv += std::to_string(i) + "," + tmpl.substr(a, ea - a) + "," + hex.substr(b, eb - b) + "\n";
    a = ea + 1;
    b = eb + 1;
  }
  std::string first;
  for (const std::string workers : {"1", "2", "4", "8"}) {
    const std::string got = test::run_in_child({{"QV5_ENCODE_WORKERS", workers}}, [&] {
      const EncodeResult enc = test::encode_text(csv, 2048);
      std::string out = detail::make_pool(static_cast<size_t>(enc.stats.at("row_groups").as<int64_t>()) * 3) ? "pool\n" : "serial\n";
      for (const auto& [name, body] : enc.streams) out += name + "=" + std::to_string(body.size()) + ":" + body + "\n";
      return out;
    });
    ASSERT_EQ(got.rfind(workers == "1" ? "serial\n" : "pool\n", 0), 0u) << workers << ": " << got.substr(0, 80);
    const std::string streams = got.substr(got.find('\n') + 1);
    if (first.empty()) first = streams;
    EXPECT_TRUE(streams == first) << workers << " workers";
  }
}

TEST(QcolWorkers, EnvironmentSettings) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  const std::string dflt = std::to_string(std::min<size_t>(cpu_count(), 8));
  const std::vector<Case> cases = {
      {{}, dflt + "/" + dflt},
      {{{"QV5_ENCODE_WORKERS", " 3 "}, {"QV5_DECODE_WORKERS", "+1_6"}}, "3/16"},
      {{{"QV5_ENCODE_WORKERS", "256"}}, "256/" + dflt},
      // More threads than a pool ever runs, none at all or fewer: taken as
      // what they say, they cannot be honoured.
      {{{"QV5_ENCODE_WORKERS", "100000"}},
       "ERROR: QV5_ENCODE_WORKERS='100000' is not a whole number of worker threads from 1 to 256"},
      {{{"QV5_ENCODE_WORKERS", "-2"}},
       "ERROR: QV5_ENCODE_WORKERS='-2' is not a whole number of worker threads from 1 to 256"},
      {{{"QV5_DECODE_WORKERS", "0"}},
       "ERROR: QV5_DECODE_WORKERS='0' is not a whole number of worker threads from 1 to 256"},
      {{{"QV5_ENCODE_WORKERS", "four"}},
       "ERROR: QV5_ENCODE_WORKERS='four' is not a whole number of worker threads from 1 to 256"},
      {{{"QV5_DECODE_WORKERS", ""}},
       "ERROR: QV5_DECODE_WORKERS='' is not a whole number of worker threads from 1 to 256"},
  };
  for (const auto& c : cases) {
    std::string got = test::run_in_child(c.env, [] {
      return std::to_string(detail::encode_workers()) + "/" + std::to_string(detail::decode_workers());
    });
    EXPECT_EQ(got, c.want);
  }
  // A bad setting fails every codec operation that reads it, cleanly.
  std::string got = test::run_in_child({{"QV5_DECODE_WORKERS", "x"}}, [] {
    auto enc = test::encode_text("a,b\n1,2\n");
    QueryableColumnar q;
    q.decode(enc.streams);
    return std::string("decoded");
  });
  EXPECT_EQ(got.rfind("ERROR: QV5_DECODE_WORKERS", 0), 0u) << got;
  // With one encode worker no pool is ever made.
  got = test::run_in_child({{"QV5_ENCODE_WORKERS", "1"}},
                           [] { return std::string(detail::make_pool(10000) ? "pool" : "none"); });
  EXPECT_EQ(got, "none");
}

}  // namespace
}  // namespace qv5
