// PNG payloads, features, building from frames and videos, GIF export.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>

#include "core/escape.hpp"
#include "core/half.hpp"
#include "engine/qv5.hpp"
#include "media/internal.hpp"
#include "support.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp_dir.hpp"

#ifdef QV5_TEST_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#endif

namespace qv5::media {
namespace {

using qv5::test::error_of;
using qv5::test::TempDir;
using namespace qv5::media::test;

// Half floats widen to float without loss, so the tests can compare features with decimal values
// such as 127.5 exactly.
std::array<float, 64> widened(const std::array<uint16_t, 64>& f) {
  std::array<float, 64> out{};
  for (int j = 0; j < 64; ++j) out[j] = half_to_float(f[j]);
  return out;
}

// Heights, widths and channel counts are crossed, so one-pixel sides and odd row lengths are
// covered for grey, RGB and RGBA. The seed h * w gives frames of different areas different
// content.
TEST(MediaPng, RoundTripsGreyAndColour) {
  for (uint32_t h : {1u, 3u, 17u})
    for (uint32_t w : {1u, 8u, 31u})
      for (uint32_t c : {1u, 3u, 4u}) {
        const Frame f = pattern(h, w, static_cast<int>(h * w), c);
        const Frame back = detail::png_decode(detail::png_encode(f));
        EXPECT_EQ(back, f) << h << "x" << w << "x" << c;
      }
  EXPECT_EQ(detail::png_encode(pattern(2, 2, 0)).substr(1, 3), "PNG");
  // PNG has no colour type with five channels, so the encoder has to refuse the frame instead of
  // writing some of its channels.
  EXPECT_EQ(error_of([] { detail::png_encode(Frame::colour(2, 2, 5)); }),
            "TypeError: Cannot handle this data type: (1, 1, 5), |u1");
}

TEST(MediaPng, DamagedAndHostilePayloads) {
  const Bytes png = detail::png_encode(pattern(16, 16, 3, 3));
  // The compared prefix is 40 characters, which is exactly the fixed part of the message up to the
  // space after its second colon. What follows may vary with the kind of damage and is left open.
  EXPECT_EQ(error_of([&] { detail::png_decode(png.substr(0, png.size() / 2)); }).substr(0, 40),
            "ValueError: cannot identify image file: ");
  EXPECT_EQ(error_of([] { detail::png_decode("not a png at all"); }).substr(0, 40),
            "ValueError: cannot identify image file: ");
  Bytes flipped = png;
  // The last 16 bytes of a PNG are the 12 of IEND and the 4 of the CRC before it. Byte size - 20
  // therefore falls in what that CRC covers, and the flip makes the checksum wrong while the file
  // keeps its length and signature.
  flipped[png.size() - 20] ^= 0x55;
  EXPECT_NE(error_of([&] { detail::png_decode(flipped); }), "no error");
  // A header claiming 100000 x 100000 pixels, with a valid CRC: refused by
  // the user limits before anything is allocated.
  Bytes big = png;
  const uint32_t side = 100000;
  // IHDR holds the width at bytes 16 to 19 and the height at 20 to 23, most significant byte
  // first. 100000 is 0x000186a0, so both fields become 00 01 86 a0.
  for (int k = 0; k < 4; ++k) big[16 + k] = big[20 + k] = static_cast<char>((side >> (24 - 8 * k)) & 0xff);
  uint32_t crc = 0xffffffff;
  // A chunk's CRC covers its type and data but not its length: bytes 12 to 28 are the four of
  // "IHDR" and its 13 of data. With the old CRC left in place the header would be refused for its
  // checksum, and the size limit would go untested.
  for (size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<uint8_t>(big[i]);
    // One bit at a time, lowest first: 0 - (crc & 1) is all ones when the low bit is set and zero
    // otherwise, so the polynomial is applied only for set bits.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  crc ^= 0xffffffff;
  for (int k = 0; k < 4; ++k) big[29 + k] = static_cast<char>((crc >> (24 - 8 * k)) & 0xff);
  EXPECT_EQ(error_of([&] { detail::png_decode(big); }).substr(0, 40), "ValueError: cannot identify image file: ");
}

// A PNG of any colour type and depth, written straight through libpng.
Bytes raw_png(uint32_t w, uint32_t h, int type, int depth, const std::vector<uint8_t>& rows_bytes) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands each piece of output to the first callback, which finds `out` again through the
  // io pointer and appends to it. The flush callback is empty because nothing is buffered outside
  // that string.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        static_cast<Bytes*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, w, h, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (type == PNG_COLOR_TYPE_PALETTE) {
    // Four entries, so the samples of a palette image passed in here must lie between 0 and 3. The
    // palette has to be set before png_write_info, which writes the chunks that come ahead of the
    // image data.
    png_color pal[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    png_set_PLTE(png, info, pal, 4);
  }
  png_write_info(png, info);
  // The rows are expected back to back and of equal length, already in PNG's own layout, so 16-bit
  // samples come high byte first. Two rows of 4 grey bytes are 8 bytes and give a stride of 4; h
  // must not be zero.
  const size_t stride = rows_bytes.size() / h;
  for (uint32_t y = 0; y < h; ++y) png_write_row(png, const_cast<uint8_t*>(rows_bytes.data()) + y * stride);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Decoding must not normalise: no palette lookup, no cut from 16 bits to 8, no dropping of alpha.
// Each case uses an image small enough to write out its expected samples by hand.
TEST(MediaPng, DecodesInTheImagesOwnColourType) {
  // Palette: the indices, unconverted.
  Frame f = detail::png_decode(raw_png(4, 1, PNG_COLOR_TYPE_PALETTE, 8, {3, 2, 1, 0}));
  EXPECT_EQ(f, Frame::grey(1, 4, {3, 2, 1, 0}));
  // 16-bit grey: 16-bit samples in host order.
  f = detail::png_decode(raw_png(2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x12, 0x34, 0xff, 0x01}));
  EXPECT_EQ(f.bits, 16);
  EXPECT_EQ(f.px16, (std::vector<uint16_t>{0x1234, 0xff01}));
  // 0x1234 counts as 0x34 and 0xff01 as 0x01, so a 16-bit frame has the same feature as the 8-bit
  // frame made of its low bytes.
  EXPECT_EQ(detail::feat(f), detail::feat(Frame::grey(1, 2, {0x34, 0x01})));  // the low 8 bits
  // Grey and alpha: two channels.
  f = detail::png_decode(raw_png(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {9, 200}));
  EXPECT_EQ(f, Frame::colour(1, 1, 2, {9, 200}));
}

// The expected values show the feature as an 8 x 8 grid of cell brightness, row by row, with the
// grid's mean taken off. That is why a flat frame gives all zeros whatever its grey level.
TEST(MediaFeature, ExactlyComputableCases) {
  const auto zeros = std::array<uint16_t, 64>{};
  EXPECT_EQ(detail::feat(Frame::grey(30, 40, std::vector<uint8_t>(1200, 77))), zeros);
  // 3 x 5 pixels are fewer than the grid has cells on either side, so this goes through
  // enlargement, which must not bring in any differences of its own.
  EXPECT_EQ(detail::feat(Frame::grey(3, 5, std::vector<uint8_t>(15, 200))), zeros);  // enlarged
  // Grey and the same grey in three channels; RGB and BGR.
  const Frame g = pattern(24, 20, 5);
  std::vector<uint8_t> rgb, bgr;
  for (uint8_t v : g.px) rgb.insert(rgb.end(), {v, v, v});
  EXPECT_EQ(detail::feat(g), detail::feat(Frame::colour(24, 20, 3, rgb)));
  const Frame c = pattern(24, 20, 9, 3);
  // Swapping the first and third channel leaves each pixel's channel mean as it was, so the
  // feature cannot tell RGB from BGR.
  for (size_t p = 0; p < c.px.size(); p += 3) bgr.insert(bgr.end(), {c.px[p + 2], c.px[p + 1], c.px[p]});
  EXPECT_EQ(detail::feat(c), detail::feat(Frame::colour(24, 20, 3, bgr)));
  // Left half black, right half white.
  std::vector<uint8_t> half(16 * 16);
  for (size_t y = 0; y < 16; ++y)
    for (size_t x = 8; x < 16; ++x) half[y * 16 + x] = 255;
  const auto f = widened(detail::feat(Frame::grey(16, 16, half)));
  // Each cell covers 2 x 2 pixels of one colour, so it is 0 or 255, and the mean over the grid is
  // 127.5. Columns 0 to 3 of each grid row come to -127.5 and columns 4 to 7 to 127.5.
  for (int j = 0; j < 64; ++j) EXPECT_EQ(f[j], j % 8 < 4 ? -127.5f : 127.5f) << j;
  // The channels' mean is truncated before the reduction: (0, 1, 1) -> 0.
  std::vector<uint8_t> frac;
  // One pixel per cell. The first 32 are (0, 1, 1), mean 2/3, cut to 0; the rest are (0, 2, 1),
  // mean exactly 1. The grid's mean is then 0.5, which gives -0.5 and 0.5; without the cut the
  // ends would be about -0.17 and 0.17.
  for (int p = 0; p < 64; ++p) frac.insert(frac.end(), {0, static_cast<uint8_t>(p < 32 ? 1 : 2), 1});
  const auto ff = widened(detail::feat(Frame::colour(8, 8, 3, frac)));
  EXPECT_EQ(ff[0], -0.5f);
  EXPECT_EQ(ff[63], 0.5f);
  EXPECT_NE(error_of([] { detail::feat(Frame::grey(0, 4)); }), "no error");
}

TEST(MediaBuild, FramesBecomePngRecords) {
  TempDir dir;
  auto r = build(std::vector<Frame>{}, dir.path("e.bin"));
  // With no frames the file is its 81 fixed bytes alone, the same 81 that the payload start below
  // counts ahead of three records of 181 bytes.
  EXPECT_EQ(r.bytes, 81u);
  const Frame small = Frame::grey(2, 3, {1, 2, 3, 4, 5, 6});
  const Frame colour = pattern(5, 7, 1, 3);
  r = build({small, colour, colour}, dir.path("b.bin"), 25);
  EXPECT_EQ(r.frames, 3u);
  EXPECT_EQ(r.payload_start, 81u + 3 * 181);
  EXPECT_EQ(r.bytes, slurp(dir.path("b.bin")).size());
  auto ix = detail::index(dir.path("b.bin"));
  EXPECT_EQ(ix.records[0].H, 2u);
  EXPECT_EQ(ix.records[0].W, 3u);
  EXPECT_EQ(ix.records[0].C, 1u);
  EXPECT_EQ(ix.records[1].C, 3u);
  // Frame 1 at 25 frames a second is at 0.04 s, but the time has only float precision in the file.
  // The expected value is the float widened to double, since the double 0.04 would not compare
  // equal.
  EXPECT_EQ(ix.records[1].t, static_cast<double>(0.04f));
  const Bytes p0 = detail::payload(ix, ix.records[0]);
  EXPECT_EQ(p0, detail::png_encode(small));
  EXPECT_EQ(ix.records[0].sha, qv5::sha256_digest(p0));
  ix.f.close();
  // The same bytes as build_payloads over the PNGs, features and shapes.
  PayloadOptions o;
  o.fps = 25;
  // The features are optional, so an empty list has to be put in place before the loop can push
  // into it through the arrow.
  o.feats = std::vector<std::vector<double>>{};
  std::vector<Bytes> pngs;
  for (const Frame& f : {small, colour, colour}) {
    pngs.push_back(detail::png_encode(f));
    // Half to float to double is exact, so handing the features over as doubles loses nothing and
    // the two files can match byte for byte.
    const auto w = widened(detail::feat(f));
    o.feats->push_back(std::vector<double>(w.begin(), w.end()));
    o.shapes.push_back({f.H, f.W, f.C});
  }
  build_payloads(pngs, dir.path("p.bin"), o);
  EXPECT_EQ(slurp(dir.path("p.bin")), slurp(dir.path("b.bin")));

  EXPECT_EQ(get(dir.path("b.bin"), 1).first, colour);
  EXPECT_EQ(get(dir.path("b.bin"), 0, dir.path("f0.png")).second, qv5::hex_encode(qv5::sha256_digest(p0)));
  EXPECT_EQ(slurp(dir.path("f0.png")), p0);
  // Search by image: the stored frame itself is at distance 0.
  const auto hits = search_by_image(dir.path("b.bin"), colour, 3);
  // Frames 1 and 2 are the same picture, so both are at distance 0 and the tie is expected in
  // frame order.
  EXPECT_EQ(hits[0], (std::pair<int64_t, double>{1, 0.0}));
  EXPECT_EQ(hits[1], (std::pair<int64_t, double>{2, 0.0}));
  build(std::vector<Frame>{}, dir.path("none.bin"));
  EXPECT_TRUE(search_by_image(dir.path("none.bin"), colour).empty());
  // A rate of zero has to fail before an output file is left behind, which the next check
  // confirms.
  EXPECT_EQ(error_of([&] { build({small}, dir.path("z.bin"), 0); }), "ZeroDivisionError: float division by zero");
  EXPECT_FALSE(path_exists(dir.path("z.bin")));
}

// W4 H2, three frames of 8 luma and 4 chroma bytes.
std::string y4m_fixture(const TempDir& dir, const std::string& name, int frames = 3) {
  // At 4 x 2 in 4:2:0 each chroma plane is 2 x 1, so a frame is 8 + 2 + 2 = 12 bytes. Luma starts
  // at k * 10, so the first sample alone tells which frame was read.
  Bytes b = "YUV4MPEG2 W4 H2 F30:1 Ip A1:1 C420jpeg\n";
  for (int k = 0; k < frames; ++k) {
    b += "FRAME\n";
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(k * 10 + i));
    b += Bytes(4, '\x80');
  }
  return dir.write(name, b);
}

// Reduces each frame to its first sample, which names it in these fixtures: 0, 20 means that
// frames 0 and 2 were kept. at() throws on a frame without 8-bit samples instead of reading past
// its end.
std::vector<int> firsts(const std::vector<Frame>& frames) {
  std::vector<int> out;
  for (const Frame& f : frames) out.push_back(f.px.at(0));
  return out;
}

TEST(MediaVideo, RawY4m) {
  TempDir dir;
  const std::string p = y4m_fixture(dir, "clip.y4m");
  const auto all = frames_from_video(p);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1], Frame::grey(2, 4, {10, 11, 12, 13, 14, 15, 16, 17}));
  struct Case {
    int64_t max, every;
    std::vector<int> want;
  };
  // `every` picks frames 0, every, 2 * every and so on, and `max` caps the result. A cap of zero
  // or less gives an empty list and no error, and a step past the end still keeps frame 0.
  const Case cases[] = {{120, 2, {0, 20}}, {2, 1, {0, 10}}, {1, 2, {0}}, {0, 1, {}}, {-3, 1, {}}, {2, 5, {0}}};
  for (const Case& c : cases) EXPECT_EQ(firsts(frames_from_video(p, c.max, c.every)), c.want) << c.max << c.every;
  EXPECT_EQ(firsts(frames_from_video(y4m_fixture(dir, "UP.Y4M"))), (std::vector<int>{0, 10, 20}));
  EXPECT_EQ(error_of([&] { frames_from_video(p, 10, 0); }), "ValueError: every must be a positive whole number");
  // A header with no frames after it is a valid empty clip.
  EXPECT_TRUE(frames_from_video(dir.write("h.y4m", "YUV4MPEG2 W4 H2\n")).empty());
  // Not a frame line, a frame cut short in its luma or in its chroma: refused.
  EXPECT_EQ(error_of([&] { frames_from_video(dir.write("n.y4m", "YUV4MPEG2 W4 H2\nFRAMX\n12345678")); }),
            "ValueError: y4m: frame 1 of " + dir.path("n.y4m") + " does not start with a FRAME line");
  EXPECT_EQ(error_of([&] { frames_from_video(dir.write("w.y4m", "YUV4MPEG2 H2\nFRAME\n")); }),
            "ValueError: y4m: the header line of " + dir.path("w.y4m") + " has no W token");
  Bytes cut = slurp(p);
  // Cutting 8 bytes leaves 4 of the last frame's 12, inside its luma; cutting 2 leaves 10, inside
  // its chroma. The messages count frames from 1, so the third is frame 3.
  for (size_t short_by : {8, 2})
    EXPECT_EQ(error_of([&] { frames_from_video(dir.write("c.y4m", cut.substr(0, cut.size() - short_by))); }),
              "ValueError: y4m: frame 3 of " + dir.path("c.y4m") + " is cut short: " + std::to_string(12 - short_by) +
                  " of its 12 bytes (C420jpeg)");
  // A hostile size costs no more memory than the file holds.
  EXPECT_EQ(error_of([&] { frames_from_video(dir.write("x.y4m", "YUV4MPEG2 W4000000000 H4000000000\nFRAME\nxx")); })
                .rfind("ValueError: y4m: frame 1 of ", 0),
            0u);
  // Odd sides, 4:2:2, 4:4:4 and mono: every frame, with its own luma.
  struct Colour {
    const char* c_token;
    uint32_t w, h;
    // Bytes of both chroma planes together. Halved sides round up, so 5 x 3 in 4:2:0 has planes of
    // 3 x 2 and 12 bytes in all; mono has none.
    size_t chroma;
  } colours[] = {{" C420jpeg", 5, 3, 2 * 3 * 2}, {" C422", 4, 2, 2 * 2 * 2}, {" C444", 4, 2, 16}, {" Cmono", 3, 3, 0}};
  for (const Colour& c : colours) {
    Bytes b = "YUV4MPEG2 W" + std::to_string(c.w) + " H" + std::to_string(c.h) + c.c_token + "\n";
    // Four frames in a row make a wrong chroma size show: the reader would land off the next FRAME
    // line and fail or return other samples.
    for (int k = 0; k < 4; ++k) b += "FRAME\n" + Bytes(size_t{c.w} * c.h, static_cast<char>(k * 10)) + Bytes(c.chroma, '\x80');
    const auto got = frames_from_video(dir.write("k.y4m", b));
    EXPECT_EQ(firsts(got), (std::vector<int>{0, 10, 20, 30})) << c.c_token;
    EXPECT_EQ(got.at(3), Frame::grey(c.h, c.w, std::vector<uint8_t>(size_t{c.w} * c.h, 30))) << c.c_token;
  }
  EXPECT_NE(error_of([&] { frames_from_video(dir.path("missing.y4m")); }), "no error");

  build(frames_from_video(p), dir.path("m.bin"));
  EXPECT_EQ(detail::index(dir.path("m.bin")).records.at(2).C, 1u);
  EXPECT_TRUE(verify(dir.path("m.bin")).first);
}

#ifdef QV5_TEST_FFMPEG
// Writes `n` frames of W x H, moving bars, as FFV1 in Matroska.
void write_ffv1(const std::string& path, int n, int W, int H) {
  AVFormatContext* fmt = nullptr;
  // The ASSERT macros return from the function they stand in without a value, so this helper has
  // to stay void.
  ASSERT_GE(avformat_alloc_output_context2(&fmt, nullptr, "matroska", path.c_str()), 0);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
  ASSERT_NE(codec, nullptr);
  AVStream* st = avformat_new_stream(fmt, nullptr);
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = W;
  enc->height = H;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 25};
  // Some containers keep the codec's setup data in their own header. The flag must be set before
  // the encoder is opened, and the parameters copied to the stream after it, so that this data
  // exists when it is copied.
  if (fmt->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ASSERT_GE(avcodec_open2(enc, codec, nullptr), 0);
  avcodec_parameters_from_context(st->codecpar, enc);
  st->time_base = enc->time_base;
  ASSERT_GE(avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(fmt, nullptr), 0);
  AVFrame* fr = av_frame_alloc();
  fr->format = enc->pix_fmt;
  fr->width = W;
  fr->height = H;
  // The buffer is sized from the format, width and height, so those three must be set first.
  av_frame_get_buffer(fr, 0);
  AVPacket* pkt = av_packet_alloc();
  auto drain = [&] {
    // Takes packets until the encoder has none ready, which is normal after a single frame.
    // Writing the header may change the stream's time base, so each packet's times are converted
    // from the encoder's. The write takes over the packet's data and leaves it blank for the next
    // round.
    while (avcodec_receive_packet(enc, pkt) == 0) {
      av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
      pkt->stream_index = st->index;
      av_interleaved_write_frame(fmt, pkt);
    }
  };
  for (int i = 0; i < n; ++i) {
    // The encoder may still hold a reference to the last picture's buffer; this gives the frame a
    // buffer of its own before it is drawn over.
    av_frame_make_writable(fr);
    // Bars are 8 pixels wide with luma 20 or 220 and move 4 pixels a frame, so by frame 2 the dark
    // and bright ones have changed places. Rows are addressed by linesize, which can be wider than
    // the picture.
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) fr->data[0][y * fr->linesize[0] + x] = static_cast<uint8_t>(((x + i * 4) / 8 % 2) * 200 + 20);
    for (int y = 0; y < H / 2; ++y)
      for (int x = 0; x < W / 2; ++x) fr->data[1][y * fr->linesize[1] + x] = fr->data[2][y * fr->linesize[2] + x] = 128;
    fr->pts = i;
    avcodec_send_frame(enc, fr);
    drain();
  }
  // A null frame tells the encoder that no more will come, and the drain after it collects what
  // was held back. Both must happen before the trailer is written.
  avcodec_send_frame(enc, nullptr);
  drain();
  av_write_trailer(fmt);
  avio_closep(&fmt->pb);
  av_packet_free(&pkt);
  av_frame_free(&fr);
  avcodec_free_context(&enc);
  avformat_free_context(fmt);
}

TEST(MediaVideo, DecodesAGeneratedVideoThroughFfmpeg) {
  TempDir dir;
  const std::string p = dir.path("clip.mkv");
  write_ffv1(p, 10, 32, 16);
  auto frames = frames_from_video(p);
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(frames[0].H, 16u);
  EXPECT_EQ(frames[0].W, 32u);
  EXPECT_EQ(frames[0].C, 3u);
  // Bars of luma 20 and 220 on neutral chroma come back as near greys.
  EXPECT_NEAR(frames[0].px[0], 5, 6);  // (20 - 16) * 255 / 219
  // The cap counts frames kept, not frames read: 0, 4 and 8 are all returned with a cap of 3,
  // though reaching frame 8 means passing nine.
  EXPECT_EQ(frames_from_video(p, 3, 4).size(), 3u);
  EXPECT_EQ(frames_from_video(p, 120, 4).size(), 3u);  // 0, 4, 8
  build(frames, dir.path("m.bin"));
  EXPECT_TRUE(verify(dir.path("m.bin")).first);
  // Fails only if both queries come back empty; either one finding motion is enough.
  EXPECT_FALSE(query_motion(dir.path("m.bin")).empty() && query_motion(dir.path("m.bin"), -1).empty());
  EXPECT_NE(error_of([&] { frames_from_video(dir.write("bad.mp4", "not a video, just some text")); }), "no error");
  EXPECT_NE(error_of([&] { frames_from_video(dir.path("missing.mkv")); }), "no error");
  // A name is a local path, never a protocol.
  EXPECT_NE(error_of([&] { frames_from_video("concat:" + p + "|" + p); }), "no error");
  EXPECT_NE(error_of([&] { frames_from_video("http://127.0.0.1:9/v.mkv"); }), "no error");
}
#endif

// Reads a whole GIF into memory through giflib and closes it at the end of the scope. When the
// file cannot be opened `g` stays null, and the other methods use it unchecked, so a test must
// assert on `g` first.
struct GifFile {
  GifFileType* g = nullptr;
  explicit GifFile(const std::string& path) {
    int err = 0;
    g = DGifOpenFileName(path.c_str(), &err);
    if (g) DGifSlurp(g);
  }
  ~GifFile() {
    if (g) DGifCloseFile(g, nullptr);
  }
  int delay(int i) const {
    GraphicsControlBlock gcb{};
    // The delay is in hundredths of a second. An image without a graphics control block leaves the
    // zeroed struct as it is and so reports 0.
    DGifSavedExtensionToGCB(g, i, &gcb);
    return gcb.DelayTime;
  }
  bool loops_forever() const {
    const SavedImage& first = g->SavedImages[0];
    // giflib keeps the data that follows an application block as a separate entry, so the loop
    // stops one short of the end to make e + 1 a valid index.
    for (int e = 0; e + 1 < first.ExtensionBlockCount; ++e) {
      const ExtensionBlock& b = first.ExtensionBlocks[e];
      if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
          std::string(reinterpret_cast<char*>(b.Bytes), 11) == "NETSCAPE2.0") {
        const ExtensionBlock& sub = first.ExtensionBlocks[e + 1];
        // The three bytes are the sub-block id 1 and a 16-bit repeat count, low byte first, where
        // 0 stands for endless looping.
        return sub.ByteCount == 3 && sub.Bytes[0] == 1 && sub.Bytes[1] == 0 && sub.Bytes[2] == 0;
      }
    }
    return false;
  }
};

TEST(MediaGif, ExportsAnimatedGifs) {
  TempDir dir;
  const Frame grey = pattern(6, 10, 1), colour = pattern(6, 10, 2, 3);
  build({grey, colour, Frame::colour(6, 10, 3, std::vector<uint8_t>(180, 255))}, dir.path("m.bin"));
  const std::string m = dir.path("m.bin");
  EXPECT_EQ(export_gif(m, {0, 1, 2}, dir.path("a.gif")), dir.path("a.gif"));
  {
    GifFile gif(dir.path("a.gif"));
    ASSERT_NE(gif.g, nullptr);
    EXPECT_EQ(gif.g->ImageCount, 3);
    EXPECT_EQ(gif.g->SWidth, 10);
    // 10 hundredths of a second a frame, so the default rate is 10 frames a second.
    EXPECT_EQ(gif.delay(0), 10);
    EXPECT_EQ(gif.delay(2), 10);
    EXPECT_TRUE(gif.loops_forever());
    // Grey frames keep their exact values.
    const SavedImage& g0 = gif.g->SavedImages[0];
    // An image's own colour table takes precedence over the file's shared one, and a writer may
    // use either for the first frame.
    const ColorMapObject* map = g0.ImageDesc.ColorMap ? g0.ImageDesc.ColorMap : gif.g->SColorMap;
    for (size_t p = 0; p < grey.px.size(); ++p) EXPECT_EQ(map->Colors[g0.RasterBits[p]].Red, grey.px[p]);
    const SavedImage& g2 = gif.g->SavedImages[2];
    EXPECT_EQ(g2.ImageDesc.ColorMap->Colors[g2.RasterBits[0]].Green, 255);
  }
  // Negative indices count from the end, and a repeated index gives a repeated image. At 30 frames
  // a second the delay is 100 / 30 = 3.33, stored as 3.
  export_gif(m, {-1, -1}, dir.path("b.gif"), 30);
  {
    GifFile gif(dir.path("b.gif"));
    ASSERT_NE(gif.g, nullptr);
    EXPECT_EQ(gif.g->ImageCount, 2);
    EXPECT_EQ(gif.delay(1), 3);
  }
  // An existing file stands in the way of each export that follows. An empty frame list succeeds
  // without touching it, and the failing calls must leave its old content whole, as the last check
  // confirms.
  const std::string keep = dir.write("keep.gif", "old");
  EXPECT_EQ(export_gif(m, {}, keep), keep);
  EXPECT_EQ(slurp(keep), "old");
  EXPECT_EQ(error_of([&] { export_gif(m, {0, 3}, keep); }), "IndexError: list index out of range");
  EXPECT_EQ(error_of([&] { export_gif(m, {0}, keep, 0); }), "ZeroDivisionError: float division by zero");
  EXPECT_EQ(error_of([&] { export_gif(m, {0}, keep, -2); }), "ValueError: fps must be a positive number");
  // Payloads are stored without being checked as images, so this build succeeds and the error
  // comes only when export has to decode the frame.
  build_payloads({"not an image"}, dir.path("p.bin"));
  EXPECT_NE(error_of([&] { export_gif(dir.path("p.bin"), {0}, keep); }), "no error");
  EXPECT_EQ(slurp(keep), "old");
}

}  // namespace
}  // namespace qv5::media
