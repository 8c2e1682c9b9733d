// The one-shot xz and zstd decoders on hostile payloads: declared sizes above
// the ceiling, payloads that declare nothing, dictionaries past the decoder
// memory limit; and the memory budget that encoders share.
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"
#include "tests/support/legacy_lzma.hpp"

namespace qv5 {
namespace {

// The .xz stream of `data` with its LZMA2 dictionary size byte replaced (40
// asks for 4 GiB) and the block header's CRC made good again.
Bytes with_dict_byte(BytesView data, uint8_t dict) {
  Bytes xz = xz_compress(data, 6);
  const size_t h = LZMA_STREAM_HEADER_SIZE;
  const size_t hsize = (static_cast<uint8_t>(xz[h]) + 1) * 4;
  EXPECT_EQ(static_cast<uint8_t>(xz[h + 1]), 0);     // one filter, no sizes
  EXPECT_EQ(static_cast<uint8_t>(xz[h + 2]), 0x21);  // LZMA2
  xz[h + 4] = static_cast<char>(dict);
  const uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t*>(xz.data()) + h, hsize - 4, 0);
  for (int i = 0; i < 4; ++i) xz[h + hsize - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return xz;
}

TEST(Decoders, DeclaredSizeAboveTheCeilingDecodesNothing) {
  const Bytes zeros(4 << 20, '\0');
  const Bytes xz = xz_compress(zeros, 6);
  EXPECT_EQ(xz_declared_size(xz), uint64_t(4) << 20);
  XzDecodeResult r = xz_decompress(xz, 1 << 20);
  EXPECT_TRUE(r.over_limit);
  EXPECT_TRUE(r.data.empty());  // refused from the index, before any output
  // Exactly at the ceiling is fine.
  r = xz_decompress(xz, 4 << 20);
  EXPECT_TRUE(r.complete);
  EXPECT_FALSE(r.over_limit);
  EXPECT_EQ(r.data, zeros);

  // Trailing bytes: no declaration, the decoder stops one byte past the cap.
  EXPECT_EQ(xz_declared_size(xz + "junk"), std::nullopt);
  r = xz_decompress(xz + "junk", 1 << 20);
  EXPECT_TRUE(r.over_limit);
  EXPECT_EQ(r.data.size(), (1u << 20) + 1);

  // Nothing to declare: legacy streams, short or cut payloads.
  const Bytes legacy = test::lzma_alone(zeros);
  EXPECT_EQ(xz_declared_size(legacy), std::nullopt);
  EXPECT_EQ(xz_declared_size(xz.substr(0, xz.size() - 1)), std::nullopt);
  EXPECT_EQ(xz_declared_size(""), std::nullopt);
  // A buffer sized from the payload grows as far as the data really goes.
  r = xz_decompress(legacy, 8 << 20);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.data, zeros);

  const Bytes zs = zstd_compress(zeros, 3);
  ZstdDecodeResult z = zstd_decompress(zs, 1 << 20);
  EXPECT_TRUE(z.over_limit);
  EXPECT_TRUE(z.data.empty());
  EXPECT_EQ(zstd_decompress(zs, 4 << 20).data, zeros);
}

// A zstd frame of run blocks of `block` bytes of 'z' that holds `n` bytes,
// declaring `declared` bytes when given.
Bytes zstd_runs(size_t n, size_t block, std::optional<uint8_t> declared = std::nullopt) {
  Bytes f("\x28\xB5\x2F\xFD", 4);
  if (declared) {
    f += {'\x20', char(*declared)};  // one segment, its size in one byte
  } else {
    f += {'\x00', char(7 << 3)};  // no declared size, a window of 2^17 bytes
  }
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(block, n - done);
    done += k;
    const uint32_t h = (done == n ? 1u : 0u) | (1u << 1) | static_cast<uint32_t>(k << 3);
    f += {char(h & 0xFF), char((h >> 8) & 0xFF), char((h >> 16) & 0xFF), 'z'};
  }
  return f;
}

TEST(Decoders, ZstdInPiecesStopsAtTheCeilingAndAtWhatTheFrameDeclares) {
  auto pieces = [](BytesView frame, uint64_t ceiling, Bytes& got, size_t& largest) {
    got.clear();
    largest = 0;
    return zstd_decompress_to(
        frame, ceiling,
        [&](BytesView p) {
          got.append(p);
          largest = std::max(largest, p.size());
        },
        size_t(64) << 10);
  };
  Bytes got;
  size_t largest = 0;
  // Whole, a piece at a time, whether or not the frame declares its size.
  const Bytes text = [] {
    Bytes t;
    for (int i = 0; t.size() < (3u << 20); ++i) t += "2024-05-01 INFO worker " + std::to_string(i % 97) + " ok\n";
    return t;
  }();
  EXPECT_FALSE(pieces(zstd_compress(text, 3), 16 << 20, got, largest).over_limit);
  EXPECT_EQ(got, text);
  EXPECT_LE(largest, size_t(64) << 10);
  EXPECT_FALSE(pieces(zstd_runs(1 << 20, 128 << 10), 16 << 20, got, largest).over_limit);
  EXPECT_EQ(got, Bytes(1 << 20, 'z'));
  // Past the ceiling: a declared size decodes nothing, an undeclared one
  // stops one byte past it.
  EXPECT_TRUE(pieces(zstd_compress(text, 3), 1 << 20, got, largest).over_limit);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(pieces(zstd_runs(8 << 20, 128 << 10), 1 << 20, got, largest).over_limit);
  EXPECT_EQ(got.size(), (1u << 20) + 1);
  // A frame that runs past its declared size, a frame cut short and bytes
  // that are no frame are corrupt.
  EXPECT_THROW(pieces(zstd_runs(200, 100, 10), 1 << 20, got, largest), ValueError);
  EXPECT_LE(got.size(), 11u);
  const Bytes whole = zstd_runs(1 << 20, 128 << 10);
  EXPECT_THROW(pieces(whole.substr(0, whole.size() - 8), 16 << 20, got, largest), ValueError);
  EXPECT_THROW(pieces("not a frame", 16 << 20, got, largest), ValueError);
  EXPECT_THROW(pieces("", 16 << 20, got, largest), ValueError);
}

// A frame carries its content checksum, so a flipped bit anywhere past the
// magic is refused by both decoders, or (a bit the decoder never reads)
// decodes to the very same bytes; never to other bytes. Frames written
// without the checksum still decode.
TEST(Decoders, ZstdFramesCarryTheirContentChecksum) {
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += "081109 2036" + std::to_string(10 + i) + " 148 INFO dfs.DataNode: Receiving block blk_" +
            std::to_string(7503483334202473044LL - i * 7919LL) + " src: /10.250.19." + std::to_string(i) + "\n";
  const Bytes frame = zstd_compress(text, 19);
  ASSERT_EQ(static_cast<uint8_t>(frame[4]) & 0x04, 0x04);  // the descriptor's checksum flag
  size_t refused = 0;
  for (size_t at = 4; at < frame.size(); ++at) {
    Bytes bad = frame;
    bad[at] = static_cast<char>(bad[at] ^ (1 << (at % 8)));
    Bytes pieces;
    bool whole_refused = false, pieces_refused = false;
    try {
      const ZstdDecodeResult r = zstd_decompress(bad, 1 << 20);
      EXPECT_EQ(r.data, text) << "flip at " << at;
    } catch (const ValueError&) {
      whole_refused = true;
    }
    try {
      zstd_decompress_to(bad, 1 << 20, [&](BytesView b) { pieces += b; });
      EXPECT_EQ(pieces, text) << "flip at " << at;
    } catch (const ValueError&) {
      pieces_refused = true;
    }
    EXPECT_EQ(whole_refused, pieces_refused) << "flip at " << at;
    refused += whole_refused;
  }
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(zstd_decompress(zstd_runs(300, 100), 1 << 20).data, Bytes(300, 'z'));  // no checksum
}

TEST(Decoders, DictionaryPastTheMemoryLimitIsRefused) {
  const Bytes data = "a small payload whose header asks for a huge dictionary";
  // 26 asks for 64 MiB (xz -9), which stays well inside the limit.
  EXPECT_EQ(xz_decompress(with_dict_byte(data, 26), 1 << 20).data, data);
  for (uint8_t dict : {38, 40}) {  // 1 GiB, 4 GiB
    try {
      xz_decompress(with_dict_byte(data, dict), 1 << 20);
      ADD_FAILURE() << "dictionary byte " << int(dict) << " decoded";
    } catch (const LZMAError& e) {
      EXPECT_STREQ(e.what(), "xz: LZMA_MEMLIMIT_ERROR");
    }
  }
  // The legacy format says its dictionary size in its header.
  Bytes legacy = test::lzma_alone(data);
  for (int i = 1; i <= 4; ++i) legacy[i] = '\xFF';
  EXPECT_THROW(xz_decompress(legacy, 1 << 20), LZMAError);
}

TEST(Decoders, EncoderFootprintGrowsWithInputUpToTheFullState) {
  const uint64_t full = xz_encoder_state(9);
  EXPECT_EQ(full, lzma_easy_encoder_memusage(9));
  EXPECT_LE(xz_encoder_footprint(UINT64_MAX, 9), full);
  EXPECT_LT(xz_encoder_footprint(1 << 20, 9), xz_encoder_footprint(16 << 20, 9));
  EXPECT_LT(xz_encoder_footprint(16 << 20, 9), full);
  EXPECT_LT(xz_encoder_footprint(1 << 20, 1), xz_encoder_footprint(1 << 20, 9));
  EXPECT_GT(zstd_encoder_footprint(1 << 20, 19), zstd_encoder_footprint(1 << 20, 1));
}

TEST(Decoders, SlicedEncodeGivesTheSameBytesAndStopsWhenCancelled) {
  // Several slices of varied text: the encoder's output does not depend on
  // how its input arrives.
  Bytes data;
  for (int i = 0; data.size() < (1u << 20) + 12345; ++i)
    data += "line " + std::to_string(i * 7919 % 100003) + " of a text that repeats a little\n";
  std::atomic<bool> go{false};
  EXPECT_EQ(xz_compress(data, 9, &go), xz_compress(data, 9));
  EXPECT_EQ(xz_compress("", 6, &go), xz_compress("", 6));
  std::atomic<bool> stop{true};
  EXPECT_EQ(xz_compress(data, 6, &stop), "");
}

// Work called off (a service's client gone) stops at the next look at its
// flag, on every thread it runs on, with Cancelled rather than a result that
// could be taken for one; with the flag down the bytes are the same.
TEST(Cancel, EncodesDecodesAndPoolTasksStopWhenCalledOff) {
  Bytes data;
  for (int i = 0; data.size() < (2u << 20); ++i)
    data += "line " + std::to_string(i * 7919 % 100003) + " of a text that repeats a little\n";
  const Bytes xz = xz_compress(data, 6);
  std::atomic<bool> flag{false};
  {
    const CancelScope scope(&flag);
    EXPECT_EQ(xz_compress(data, 6), xz);
    EXPECT_EQ(xz_decompress(xz, data.size()).data, data);
    // Turned while the encoder runs: it stops within its slice.
    uint64_t fed = 0;
    const XzProgress turn = [&](uint64_t in, uint64_t) {
      fed = in;
      if (in >= XZ_PROGRESS_SLICE) flag = true;
      return true;
    };
    XzSettings s;
    s.preset = 6;
    EXPECT_THROW(xz_compress(data, s, nullptr, nullptr, &turn), Cancelled);
    EXPECT_LT(fed, data.size());
    EXPECT_THROW(xz_decompress(xz, data.size()), Cancelled);
    EXPECT_THROW(xz_decompress_to(xz, data.size(), [](BytesView) {}), Cancelled);
    // A pool's tasks run under their caller's flag, on its threads too:
    // the first turns it, those begun meanwhile wait for that, and every
    // later one stops.
    ThreadPool pool(4);
    flag = false;
    EXPECT_THROW(pool.map<int>(64,
                               [&](size_t i) {
                                 if (i == 0) flag = true;
                                 while (!flag) std::this_thread::yield();
                                 return 0;
                               }),
                 Cancelled);
    EXPECT_THROW(map_ordered<int>(nullptr, 4, [](size_t) { return 0; }), Cancelled);
  }
  // Out of the scope the flag means nothing here.
  EXPECT_EQ(current_cancel(), nullptr);
  EXPECT_EQ(xz_compress(data, 6), xz);
}

// One encode flushed at marks tells the stream's length at each within a
// few dozen bytes of the stream that ends there, and still reads back
// whole; a mark at the start or the end is a length too.
TEST(Encoders, AnEncodeFlushedAtMarksTellsItsLengthThere) {
  Bytes data;
  for (int i = 0; data.size() < (600u << 10); ++i)
    data += "Dec 10 host sshd[" + std::to_string(20000 + i * 7919 % 9000) + "]: Failed password for root from 10." +
            std::to_string(i % 256) + ".0.1 port " + std::to_string(1024 + i * 104729 % 60000) + " ssh2\n";
  XzSettings s;
  s.crc64 = false;
  const std::vector<uint64_t> marks = {0, data.size() / 4, data.size() / 2, data.size()};
  std::vector<uint64_t> at;
  const Bytes xz = xz_compress_marked(data, s, marks, at);
  ASSERT_EQ(at.size(), marks.size());
  const XzDecodeResult back = xz_decompress(xz, data.size() + 1);
  EXPECT_TRUE(back.complete);
  EXPECT_EQ(back.data, data);
  for (size_t k = 0; k < marks.size(); ++k) {
    const double alone = double(xz_compress(BytesView(data).substr(0, marks[k]), s).size());
    EXPECT_NEAR(double(at[k]), alone, 64.0) << marks[k];
    if (k > 0) {
      EXPECT_LE(at[k - 1], at[k]);
    }
  }
  EXPECT_NEAR(double(xz.size()), double(xz_compress(data, s).size()), 128.0);
  std::atomic<bool> stop{true};
  EXPECT_EQ(xz_compress_marked(data, s, marks, at, &stop), "");
}

// The stream as the library writes it with its own allocator, fed whole:
// the bytes an encode of the same input and options must equal.
Bytes library_encode(BytesView data, const lzma_options_lzma& opt) {
  lzma_options_lzma o = opt;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_stream_encoder(&s, filters, LZMA_CHECK_CRC64), LZMA_OK);
  Bytes out(lzma_stream_buffer_bound(data.size()), '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  s.avail_in = data.size();
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(s.total_out);
  lzma_end(&s);
  return out;
}

// From 8 MiB of input an encoder's large tables are mapped on their own
// pages and its cleared hash table handed back: what it writes stays the
// library's own stream, on every encode road, across inputs whose hash
// table is touched sparsely (few distinct words) or all over, and an
// input just under the size that road starts at.
TEST(Encoders, ALargeInputEncodesAsTheLibraryAlone) {
  const auto text = [](size_t n, uint32_t words) {
    Bytes data;
    uint32_t x = 12345;
    while (data.size() < n) {
      x = x * 1103515245u + 12345u;
      data += "w" + std::to_string((x >> 8) % words) + (x % 7 == 0 ? "\n" : " ");
    }
    data.resize(n);
    return data;
  };
  // The fast mode with a large dictionary keeps the test quick and its
  // tables past the road's size (a hash of 16 MiB and chains of 64 MiB).
  XzSettings fast;
  fast.preset = 1;
  fast.dict_size = 16u << 20;
  lzma_options_lzma fast_opt;
  ASSERT_FALSE(lzma_lzma_preset(&fast_opt, 1));
  fast_opt.dict_size = fast.dict_size;
  lzma_options_lzma three_opt;
  ASSERT_FALSE(lzma_lzma_preset(&three_opt, 3));
  struct Case {
    const char* name;
    Bytes data;
    bool every_road;  // also the preset road (at 3: a hash of 8 MiB, chains of 16 MiB), sliced and marked
  } cases[] = {{"few words", text((9u << 20) + 777, 50), true},
               {"many words", text((9u << 20) + 777, 4000000), false},
               {"just under the road", text((8u << 20) - 1, 4000000), false}};
  for (const Case& c : cases) {
    const Bytes expect = library_encode(c.data, fast_opt);
    EXPECT_TRUE(xz_compress(c.data, fast) == expect) << c.name;
    if (!c.every_road) continue;
    EXPECT_TRUE(xz_compress(c.data, 3) == library_encode(c.data, three_opt)) << c.name;
    std::atomic<bool> go{false};
    std::atomic<uint64_t> room{UINT64_MAX};
    EXPECT_TRUE(xz_compress(c.data, fast, &go, &room) == expect) << c.name;
    std::vector<uint64_t> at;
    const Bytes marked = xz_compress_marked(c.data, fast, {c.data.size() / 2}, at);
    const XzDecodeResult back = xz_decompress(marked, c.data.size() + 1);
    EXPECT_TRUE(back.complete) << c.name;
    EXPECT_TRUE(back.data == c.data) << c.name;
  }
}

// The dictionary a fitted stream declares (its LZMA2 property byte, in the
// first block header right after the 12-byte stream header) follows the
// input, so its encoder's set-up does too; the stream reads back as any xz.
TEST(Encoders, FittedDictionaryFollowsTheInput) {
  struct Case {
    size_t size;
    uint32_t dict;
  } cases[] = {{1, 4096}, {4096, 4096}, {5000, 8192}, {300000, 512 * 1024},
               {20 << 20, 8 << 20}};  // never beyond the preset's own (8 MiB at 6)
  for (const Case& c : cases) {
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    const Bytes xz = xz_compress_fitted(data, 6);
    ASSERT_GT(xz.size(), 17u);
    ASSERT_EQ(static_cast<unsigned char>(xz[14]), LZMA_FILTER_LZMA2) << c.size;
    const unsigned b = static_cast<unsigned char>(xz[16]);
    EXPECT_EQ((2u | (b & 1u)) << (b / 2 + 11), c.dict) << c.size;
    const XzDecodeResult back = xz_decompress(xz, data.size() + 1);
    EXPECT_TRUE(back.complete);
    EXPECT_EQ(back.data, data) << c.size;
  }
}

TEST(MemoryBudget, LeasesReturnTheirShareAndBigRequestsAreClipped) {
  MemoryBudget b(100);
  {
    MemoryBudget::Lease a = b.acquire(60);
    MemoryBudget::Lease c = b.acquire(40);  // fits exactly beside the first
    EXPECT_EQ(b.held(), 100u);
  }
  EXPECT_EQ(b.held(), 0u);
  {
    // A request above the whole budget runs alone instead of never.
    MemoryBudget::Lease big = b.acquire(1000);
    EXPECT_EQ(b.held(), 100u);
  }
  MemoryBudget::Lease again = b.acquire(100);
  MemoryBudget::Lease none = MemoryBudget::acquire(nullptr, 1u << 30);  // no budget: no wait
}

}  // namespace
}  // namespace qv5
