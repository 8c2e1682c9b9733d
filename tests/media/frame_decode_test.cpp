// Frames given back and decoded: get hands back the stored bytes, a PNG is
// held to the shape its index records and decoded in a confined child, a
// damaged frame is refused by its hash before any decoder sees it, and a
// wide frame costs what its rows cost, not what its whole image would.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>

#include "media/internal.hpp"
#include "support.hpp"
#include "tests/support/address_cap.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::media {
namespace {

using qv5::test::error_of;
using qv5::test::ProgramResult;
using qv5::test::TempDir;
using namespace qv5::media::test;

// A PNG written straight through libpng, a row at a time from `row`.
Bytes make_png(uint32_t w, uint32_t h, int type, int depth, bool interlaced,
               const std::function<std::vector<uint8_t>(uint32_t)>& row) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        static_cast<Bytes*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, w, h, depth, type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (uint32_t y = 0; y < h; ++y) {
      std::vector<uint8_t> r = row(y);
      png_write_row(png, r.data());
    }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

ProgramResult media(std::vector<std::string> words, const std::string& cwd, const std::vector<std::string>& env = {}) {
  words.insert(words.begin(), "media");
  return qv5::test::run_program(std::string(QV5_BIN_DIR) + "/qv5", words, cwd, env);
}

// `qv5 media WORDS` run from a fresh child of this process, so that the
// peak resident size it reports is that of the program and of any decoder
// it confined (the larger of them), and nobody else's.
struct Measured {
  int status = -1;
  std::string err;
  uint64_t peak = 0;
};
Measured measured(const std::vector<std::string>& words, const std::string& cwd,
                  const std::vector<std::string>& env = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const ProgramResult r = media(words, cwd, env);
    rusage kids{};
    ::getrusage(RUSAGE_CHILDREN, &kids);
    const std::string report =
        std::to_string(r.status) + "\n" + std::to_string(uint64_t(kids.ru_maxrss) << 10) + "\n" + r.err;
    const ssize_t n = ::write(fds[1], report.data(), report.size());
    ::_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  Measured m;
  const size_t a = got.find('\n'), b = a == std::string::npos ? a : got.find('\n', a + 1);
  if (b == std::string::npos) return m;
  m.status = std::stoi(got.substr(0, a));
  m.peak = std::stoull(got.substr(a + 1, b - a - 1));
  m.err = got.substr(b + 1);
  return m;
}

constexpr uint64_t MiB = uint64_t(1) << 20;

// One 1-bit frame 65535 wide and 7800 high: 511 MB of 8-bit pixels from a
// PNG of a few dozen kilobytes. get and clip hand it back as stored, export
// and redact work a row at a time; none of them holds the whole image.
TEST(MediaFrameDecode, WideOneBitFrameCostsRowsNotTheImage) {
  if (!qv5::test::kAddressCapWorks) GTEST_SKIP() << "the sanitizer's shadow memory makes resident sizes meaningless";
  TempDir dir;
  constexpr uint32_t W = 65535, H = 7800;
  const Bytes png = make_png(W, H, PNG_COLOR_TYPE_GRAY, 1, false, [](uint32_t y) {
    std::vector<uint8_t> r((W + 7) / 8, 0);
    r[y % r.size()] = static_cast<uint8_t>(y);
    return r;
  });
  ASSERT_LT(png.size(), 1 * MiB);
  PayloadOptions o;
  o.shapes = {{H, W, 1}};
  build_payloads({png}, dir.path("m.bin"), o);
  // What a confined decode of it may take: twice the frame plus 64 MiB.
  const uint64_t allowance = 2 * uint64_t{W} * H + 64 * MiB;

  Measured m = measured({"get", "m.bin", "0", "f.png"}, dir.dir());
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(slurp(dir.path("f.png")), png);
  EXPECT_LT(m.peak, 128 * MiB);

  m = measured({"clip", "m.bin", "c.bin", "0,0"}, dir.dir());
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_LT(m.peak, 128 * MiB);

  m = measured({"export", "m.bin", "a.gif", "0"}, dir.dir());
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(slurp(dir.path("a.gif")).substr(0, 6), "GIF89a");
  EXPECT_LT(m.peak, 256 * MiB);
  EXPECT_LT(m.peak, allowance);

  m = measured({"redact", "m.bin", "r.bin", "0"}, dir.dir());
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_LT(m.peak, 256 * MiB);
  EXPECT_TRUE(verify(dir.path("r.bin")).first);

  // The frame's size is checked against the decode limit before a decoder
  // starts.
  m = measured({"export", "m.bin", "b.gif", "0"}, dir.dir(), {"QV5_DECODE_LIMIT_MB=100"});
  EXPECT_EQ(m.status, 2);
  EXPECT_EQ(m.err, "error: output exceeds the decode limit of 100 MB; raise QV5_DECODE_LIMIT_MB to allow it\n");
  EXPECT_LT(m.peak, 128 * MiB);
  EXPECT_FALSE(path_exists(dir.path("b.gif")));
}

// The same frame Adam7-interlaced: its passes are only whole at the end,
// so the decoder holds the image, but packed at its own bit depth (64 MB),
// never widened to 8 bits (511 MB). Export stays within twice that plus
// 64 MiB; get and redact decode nothing.
TEST(MediaFrameDecode, InterlacedOneBitFrameIsHeldPacked) {
  if (!qv5::test::kAddressCapWorks) GTEST_SKIP() << "the sanitizer's shadow memory makes resident sizes meaningless";
  TempDir dir;
  constexpr uint32_t W = 65535, H = 7800;
  const auto row = [](uint32_t y) {
    std::vector<uint8_t> r((W + 7) / 8, 0);
    r[y % r.size()] = static_cast<uint8_t>(y);
    return r;
  };
  const Bytes png = make_png(W, H, PNG_COLOR_TYPE_GRAY, 1, true, row);
  ASSERT_LT(png.size(), 1 * MiB);
  PayloadOptions o;
  o.shapes = {{H, W, 1}};
  build_payloads({png}, dir.path("m.bin"), o);
  build_payloads({make_png(W, H, PNG_COLOR_TYPE_GRAY, 1, false, row)}, dir.path("plain.bin"), o);
  const uint64_t packed = uint64_t{(W + 7) / 8} * H;
  const uint64_t bound = 2 * packed + 64 * MiB;

  Measured m = measured({"export", "m.bin", "a.gif", "0"}, dir.dir());
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_LT(m.peak, bound) << m.peak / 1e6 << " MB";
  // The same pixels as the frame stored without interlacing.
  m = measured({"export", "plain.bin", "b.gif", "0"}, dir.dir());
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(slurp(dir.path("a.gif")), slurp(dir.path("b.gif")));

  m = measured({"get", "m.bin", "0", "f.png"}, dir.dir());
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(slurp(dir.path("f.png")), png);
  EXPECT_LT(m.peak, 128 * MiB);

  m = measured({"redact", "m.bin", "r.bin", "0"}, dir.dir());
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_LT(m.peak, 256 * MiB);
  EXPECT_TRUE(verify(dir.path("r.bin")).first);
}

// An interlaced image of every bit depth below 8, grey and palette, decodes
// to the samples of the same image stored plainly: grey widened to 8 bits
// as its levels scale (a 2-bit 3 is 255), palette indices as they are.
TEST(MediaFrameDecode, InterlacedLowDepthsDecodeAsPlainOnes) {
  struct Case {
    int type;
    int depth;
  };
  const Case cases[] = {{PNG_COLOR_TYPE_GRAY, 1},    {PNG_COLOR_TYPE_GRAY, 2},    {PNG_COLOR_TYPE_GRAY, 4},
                        {PNG_COLOR_TYPE_PALETTE, 1}, {PNG_COLOR_TYPE_PALETTE, 2}, {PNG_COLOR_TYPE_PALETTE, 4}};
  // Odd sizes, so that passes and rows end inside a byte.
  constexpr uint32_t W = 13, H = 11;
  for (const Case& c : cases) {
    const int per_byte = 8 / c.depth;
    const auto row = [&](uint32_t y) {
      std::vector<uint8_t> r((W + per_byte - 1) / per_byte, 0);
      for (uint32_t x = 0; x < W; ++x) {
        const uint32_t v = (x * 7 + y * 3 + x * y) % (1u << c.depth);
        r[x / per_byte] |= static_cast<uint8_t>(v << (8 - c.depth * (1 + static_cast<int>(x) % per_byte)));
      }
      return r;
    };
    const auto png = [&](bool interlaced) {
      if (c.type == PNG_COLOR_TYPE_GRAY) return make_png(W, H, c.type, c.depth, interlaced, row);
      // A palette PNG needs its PLTE chunk: written by hand after IHDR.
      Bytes b = make_png(W, H, PNG_COLOR_TYPE_GRAY, c.depth, interlaced, row);
      b[25] = PNG_COLOR_TYPE_PALETTE;
      const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data() + 12), 17));
      for (int k = 0; k < 4; ++k) b[29 + k] = static_cast<char>(crc >> (24 - 8 * k));
      Bytes plte = Bytes("\0\0\0\x30PLTE", 8);
      for (int k = 0; k < 48; ++k) plte.push_back(static_cast<char>(k * 5));
      const uint32_t pcrc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(plte.data() + 4), 52));
      for (int k = 0; k < 4; ++k) plte.push_back(static_cast<char>(pcrc >> (24 - 8 * k)));
      return b.insert(33, plte);
    };
    const Frame plain = detail::png_decode(png(false));
    const Frame interlaced = detail::png_decode(png(true));
    EXPECT_EQ(interlaced, plain) << c.type << "/" << c.depth;
    ASSERT_EQ(plain.px.size(), size_t{W} * H);
    // Grey samples are widened to the full 8-bit range.
    const uint8_t top = c.type == PNG_COLOR_TYPE_GRAY ? 255 : static_cast<uint8_t>((1 << c.depth) - 1);
    EXPECT_EQ(*std::max_element(plain.px.begin(), plain.px.end()), top) << c.type << "/" << c.depth;
  }
}

// A PNG whose own header gives another size or channel count than its
// record is refused before it is decoded, on every road that decodes.
TEST(MediaFrameDecode, PngHeaderMustMatchItsRecord) {
  TempDir dir;
  const Bytes png = detail::png_encode(pattern(6, 8, 4));  // 8 wide, 6 high, grey
  struct Case {
    std::array<int64_t, 3> shape;
    const char* error;
  };
  const Case cases[] = {
      {{6, 8, 1}, ""},
      {{6, 9, 1}, "frame 0 is a PNG of 8x6x1 but is recorded as 9x6x1"},
      {{7, 8, 1}, "frame 0 is a PNG of 8x6x1 but is recorded as 8x7x1"},
      {{6, 8, 3}, "frame 0 is a PNG of 8x6x1 but is recorded as 8x6x3"},
      {{0, 0, 1}, "frame 0 is a PNG of 8x6x1 but is recorded as 0x0x1"},
  };
  for (const Case& c : cases) {
    PayloadOptions o;
    o.shapes = {c.shape};
    const std::string p = dir.path("m.bin");
    build_payloads({png}, p, o);
    const std::string want = *c.error ? std::string("ValueError: ") + c.error : "no error";
    EXPECT_EQ(error_of([&] { get(p, 0); }), want);
    EXPECT_EQ(error_of([&] { export_gif(p, {0}, dir.path("a.gif")); }), want);
    const ProgramResult r = media({"export", "m.bin", "b.gif", "0"}, dir.dir());
    EXPECT_EQ(r.err, *c.error ? "error: m.bin: " + std::string(c.error) + "\n" : "");
    EXPECT_EQ(r.status, *c.error ? 2 : 0);
    EXPECT_EQ(path_exists(dir.path("b.gif")), !*c.error);
    std::remove(dir.path("a.gif").c_str());
    std::remove(dir.path("b.gif").c_str());
  }
}

// A frame larger than the decode limit is refused before a decoder starts;
// handing back its stored bytes decodes nothing and is not refused.
TEST(MediaFrameDecode, FrameOverTheDecodeLimit) {
  TempDir dir;
  build({Frame::grey(1100, 1024)}, dir.path("m.bin"));
  const std::vector<std::string> limit{"QV5_DECODE_LIMIT_MB=1"};
  ProgramResult r = media({"export", "m.bin", "a.gif", "0"}, dir.dir(), limit);
  EXPECT_EQ(r.err, "error: output exceeds the decode limit of 1 MB; raise QV5_DECODE_LIMIT_MB to allow it\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(path_exists(dir.path("a.gif")));
  r = media({"get", "m.bin", "0", "f.png"}, dir.dir(), limit);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(media({"export", "m.bin", "a.gif", "0"}, dir.dir(), {"QV5_DECODE_LIMIT_MB=2"}).status, 0);
}

// A damaged frame is refused by its hash, never handed to the PNG library.
TEST(MediaFrameDecode, DamagedFrameIsRefusedByItsHash) {
  TempDir dir;
  build({pattern(16, 16, 1), pattern(16, 16, 2)}, dir.path("m.bin"));
  const uint64_t at = payload_at(dir.path("m.bin"), 1);
  Bytes b = slurp(dir.path("m.bin"));
  b[at + b.substr(at).find("IDAT") + 10] ^= 0x20;
  dir.write("d.bin", b);
  const std::string refusal = "error: d.bin: frame 1 integrity check failed\n";
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"export", "d.bin", "a.gif", "0,1"}, {"get", "d.bin", "1", "f.png"}, {"get", "d.bin", "1"}}) {
    const ProgramResult r = media(words, dir.dir());
    EXPECT_EQ(r.err, refusal) << words[0];
    EXPECT_EQ(r.status, 2) << words[0];
  }
  EXPECT_FALSE(path_exists(dir.path("a.gif")));
  EXPECT_FALSE(path_exists(dir.path("f.png")));
  EXPECT_EQ(media({"export", "d.bin", "a.gif", "0"}, dir.dir()).status, 0);
}

// Interlaced and 16-bit frames come back whole through the confined decode,
// and export takes the low 8 bits of a 16-bit sample, as of any other.
TEST(MediaFrameDecode, InterlacedAndWideSamples) {
  TempDir dir;
  const Frame colour = pattern(7, 5, 3, 3);
  const Bytes interlaced = make_png(5, 7, PNG_COLOR_TYPE_RGB, 8, true, [&](uint32_t y) {
    return std::vector<uint8_t>(colour.px.begin() + y * 15, colour.px.begin() + (y + 1) * 15);
  });
  const Frame grey = pattern(3, 4, 9);
  const Bytes wide = make_png(4, 3, PNG_COLOR_TYPE_GRAY, 16, false, [&](uint32_t y) {
    std::vector<uint8_t> r;
    for (uint32_t x = 0; x < 4; ++x) {
      r.push_back(static_cast<uint8_t>(x + 1));
      r.push_back(grey.px[y * 4 + x]);
    }
    return r;
  });
  PayloadOptions o;
  o.shapes = {{7, 5, 3}, {3, 4, 1}, {3, 4, 1}};
  build_payloads({interlaced, wide, detail::png_encode(grey)}, dir.path("m.bin"), o);
  EXPECT_EQ(get(dir.path("m.bin"), 0).first, colour);
  const Frame w = get(dir.path("m.bin"), 1).first;
  EXPECT_EQ(w.bits, 16);
  ASSERT_EQ(w.px16.size(), 12u);
  for (size_t k = 0; k < 12; ++k) EXPECT_EQ(w.px16[k], ((k % 4 + 1) << 8) | grey.px[k]) << k;
  export_gif(dir.path("m.bin"), {1}, dir.path("wide.gif"));
  export_gif(dir.path("m.bin"), {2}, dir.path("grey.gif"));
  EXPECT_EQ(slurp(dir.path("wide.gif")), slurp(dir.path("grey.gif")));
}

}  // namespace
}  // namespace qv5::media
