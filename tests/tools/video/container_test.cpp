// The video container: frame encoder, decoder, trailer and back-ends.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <climits>
#include <random>

#include "core/files.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"
#include "tools/video/video.hpp"

namespace qv5::video {
namespace {

using test::error_of;
using test::hx;

struct Layout {
  uint32_t n, h, w;
  int rid, mid, type;
  Bytes modes;
  uint32_t lm, lr;
};

// The fields of a container as the encoder writes it (version 2).
Layout layout_of(const Bytes& b) {
  Layout l{get_u32le(b, 5), get_u32le(b, 9), get_u32le(b, 13), byte_at(b, 17), byte_at(b, 18), byte_at(b, 19),
           "", 0, 0};
  l.modes = b.substr(20, l.n);
  l.lm = get_u32le(b, 20 + l.n);
  l.lr = get_u32le(b, 24 + l.n + l.lm);
  return l;
}

Bytes sha(BytesView b) {
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), md);
  return Bytes(reinterpret_cast<const char*>(md), 32);
}

// A version 1 container (no sample type) assembled field by field.
Bytes container(int version, uint32_t n, uint32_t h, uint32_t w, int rid, int mid, const Bytes& modes,
                const Bytes& mblob, const Bytes& rblob, const Bytes& trailer) {
  Bytes b("QV5V");
  b.push_back(static_cast<char>(version));
  put_u32le(b, n);
  put_u32le(b, h);
  put_u32le(b, w);
  b.push_back(static_cast<char>(rid));
  b.push_back(static_cast<char>(mid));
  b += modes;
  put_u32le(b, static_cast<uint32_t>(mblob.size()));
  b += mblob;
  put_u32le(b, static_cast<uint32_t>(rblob.size()));
  b += rblob;
  return b + trailer;
}

Frame textured(size_t h, size_t w, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Frame f(h, w);
  for (int64_t& v : f.v) v = static_cast<int64_t>(rng() % 256);
  return f;
}

// A textured 32 x 32 square moving right by two columns a frame over a
// textured background.
std::vector<Frame> moving_square(size_t count) {
  const Frame bg = textured(64, 80, 1), sq = textured(32, 32, 2);
  std::vector<Frame> out;
  for (size_t t = 0; t < count; ++t) {
    Frame f = bg;
    for (size_t i = 0; i < 32; ++i)
      for (size_t j = 0; j < 32; ++j) f.at(16 + i, 8 + 2 * t + j) = sq.at(i, j);
    out.push_back(f);
  }
  return out;
}

TEST(VideoEncoder, ModeChoice) {
  // All zero: raw and intra cost 0, raw comes first.
  const std::vector<Frame> zeros(3, Frame(32, 32));
  Bytes b = encode_frames(zeros);
  EXPECT_EQ(layout_of(b).modes, Bytes(3, '\0'));
  EXPECT_EQ(decode_frames(b), zeros);

  const std::vector<Frame> moving = moving_square(4);
  b = encode_frames(moving);
  Layout l = layout_of(b);
  EXPECT_NE(l.modes[0], char(M_INTER));
  EXPECT_EQ(l.modes.substr(1), hx("02 02 02"));
  EXPECT_GT(l.lm, 0u);
  EXPECT_EQ(b.size(), 60 + l.n + l.lm + l.lr);
  EXPECT_EQ(decode_frames(b), moving);

  // 15 rows never get an inter candidate, however well it would do.
  std::vector<Frame> short_rows;
  for (const Frame& f : moving) short_rows.emplace_back(15, 80, std::vector<int64_t>(f.v.begin(), f.v.begin() + 15 * 80));
  b = encode_frames(short_rows);
  l = layout_of(b);
  for (char m : l.modes) EXPECT_NE(m, char(M_INTER));
  EXPECT_EQ(l.lm, 0u);
  EXPECT_EQ(l.mid, 0);
  EXPECT_EQ(decode_frames(b), short_rows);

  // A smooth ramp codes intra.
  Frame ramp(20, 20);
  for (size_t i = 0; i < ramp.v.size(); ++i) ramp.v[i] = 100 + static_cast<int64_t>(i % 20);
  EXPECT_EQ(layout_of(encode_frames({ramp})).modes, hx("01"));
}

TEST(VideoEncoder, SingleEmptyAndMixedShapes) {
  const Frame one = textured(8, 8, 3);
  Bytes b = encode_frames({one});
  Layout l = layout_of(b);
  EXPECT_EQ(l.mid, 0);
  EXPECT_EQ(l.lm, 0u);
  EXPECT_EQ(b.size(), 60 + 1 + l.lr);

  // H = 0: nothing to code, both streams empty.
  b = encode_frames({Frame(0, 7), Frame(0, 7)});
  l = layout_of(b);
  EXPECT_EQ(l.rid, 0);
  EXPECT_EQ(l.lr, 0u);
  EXPECT_EQ(b.size(), 60u + 2);
  EXPECT_EQ(b.substr(b.size() - 32), sha(b.substr(0, b.size() - 32)));
  EXPECT_EQ(decode_frames(b), (std::vector<Frame>{Frame(0, 7), Frame(0, 7)}));

  EXPECT_EQ(error_of([] { encode_frames({}); }).rfind("ValueError", 0), 0u);
  EXPECT_EQ(error_of([] { encode_frames({Frame(4, 4), Frame(4, 5)}); }),
            "ValueError: encode_frames: frame 1 has shape (4, 5), frame 0 has (4, 4)");
}

// The trailer covers every byte before it and every sample whole, so
// samples that share their low 32 bits (0 and -2^63) are told apart.
TEST(VideoEncoder, TrailerCoversTheContainerAndWholeSamples) {
  const Bytes a = encode_frames({Frame(1, 1, {(int64_t(1) << 32) + 5})});
  const Bytes b = encode_frames({Frame(1, 1, {5})});
  EXPECT_NE(a.substr(a.size() - 32), b.substr(b.size() - 32));
  EXPECT_EQ(b.substr(b.size() - 32), sha(b.substr(0, b.size() - 32) + hx("05 00 00 00 00 00 00 00")));
  // Wide samples come back exactly, in the type recorded.
  const std::vector<Frame> wide{Frame(2, 2, {INT64_MIN, INT64_MAX, -1, int64_t(1) << 40})};
  EXPECT_EQ(decode_frames(encode_frames(wide)), wide);
  EXPECT_EQ(layout_of(encode_frames(wide)).type, int(SampleType::i8));
}

// Sample types: the one given is recorded and given back; without one the
// narrowest that holds the samples; a sample the type cannot hold is
// refused.
TEST(VideoEncoder, SampleTypeIsRecorded) {
  const std::vector<Frame> ct{Frame(1, 3, {0, 1024, 3071})};
  EXPECT_EQ(decode_video(encode_frames(ct, SampleType::i2)).type, SampleType::i2);
  EXPECT_EQ(decode_video(encode_frames(ct)).type, SampleType::u2);
  EXPECT_EQ(decode_video(encode_frames(ct, SampleType::f4)).type, SampleType::f4);
  EXPECT_EQ(error_of([&] { encode_frames(ct, SampleType::u1); }),
            "ValueError: encode_frames: sample 1024 does not fit |u1");
  EXPECT_EQ(error_of([] { encode_frames({Frame(1, 1, {16777217})}, SampleType::f4); }),
            "ValueError: encode_frames: sample 16777217 does not fit <f4");
  EXPECT_EQ(error_of([] { encode_frames({Frame(1, 1, {2})}, SampleType::b1); }),
            "ValueError: encode_frames: sample 2 does not fit |b1");
  for (uint8_t code = 1; code <= uint8_t(SampleType::f8); ++code) {
    const SampleType t = static_cast<SampleType>(code);
    const std::string descr = npy_descr(t);
    EXPECT_EQ(sample_type_of(descr[1], unsigned(sample_width(t))), t) << descr;
  }
  EXPECT_EQ(sample_type_of('c', 8), std::nullopt);
  // A type byte the encoder never writes is refused.
  for (int code : {0, 13, 255}) {
    Bytes t = encode_frames(ct);
    t[19] = static_cast<char>(code);
    EXPECT_EQ(error_of([&] { decode_frames(t); }), "ValueError: QV5V sample type " + std::to_string(code) + " is unknown");
  }
}

// One-bit flips of every byte of a small container of int64 extremes, whose
// samples share their low 32 bits: every one is refused.
TEST(VideoDecoder, EveryFlippedBitOfInt64ExtremesIsRefused) {
  std::vector<Frame> frames(2, Frame(8, 8));
  const int64_t extremes[] = {INT64_MIN, INT64_MAX, 0, -1, INT64_MIN + 1, INT64_MAX - 1};
  for (size_t f = 0; f < 2; ++f)
    for (size_t i = 0; i < 64; ++i) frames[f].v[i] = extremes[(i * 5 + f * 3 + i / 7) % 6];
  const Bytes good = encode_frames(frames);
  ASSERT_EQ(decode_frames(good), frames);
  for (size_t at = 0; at < good.size(); ++at)
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = good;
      bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
      EXPECT_NE(error_of([&] { decode_frames(bad); }), "no error") << "byte " << at << " bit " << bit;
    }
}

// Version 1 containers, written before the sample type was recorded: still
// read, their trailer over the low 32 bits, their type the narrowest that
// holds the samples. Anything their encoder never wrote is refused.
TEST(VideoDecoder, HandMadeContainers) {
  const Bytes zeros_digest = sha(Bytes(2 * 2 * 3 * 4, '\0'));
  // Lr = 0 with raw frames: all zeros.
  const Video zeros = decode_video(container(1, 2, 2, 3, 0, 0, hx("00 00"), "", "", zeros_digest));
  EXPECT_EQ(zeros.frames, (std::vector<Frame>(2, Frame(2, 3))));
  EXPECT_EQ(zeros.type, SampleType::u1);
  EXPECT_TRUE(decode_frames(container(1, 0, 5, 5, 0, 0, "", "", "", sha(""))).empty());
  // Mode 2 is an inter frame; small frames have no blocks to read.
  const Bytes rstream = optimize::varint_stream({1, 2, 3, 4, 0, 0, 0, 1});
  const Bytes rblob = xz_c(rstream);
  Bytes digest_src;
  for (int v : {1, 2, 3, 4, 1, 2, 3, 5}) put_u32le(digest_src, static_cast<uint32_t>(v));
  const auto f = decode_frames(container(1, 2, 2, 2, 0, 0, hx("00 02"), "", rblob, sha(digest_src)));
  EXPECT_EQ(f[1], Frame(2, 2, {1, 2, 3, 5}));
  // ... but never the first frame.
  EXPECT_NE(error_of([&] { decode_frames(container(1, 1, 2, 2, 0, 0, hx("02"), "", rblob, sha(digest_src))); }),
            "no error");
  // An int16 CT slice within 0..3071 comes back as uint16 from such a file.
  const Bytes ct_stream = optimize::varint_stream({0, 1024, 3071});
  Bytes ct_digest;
  for (int v : {0, 1024, 3071}) put_u32le(ct_digest, static_cast<uint32_t>(v));
  EXPECT_EQ(decode_video(container(1, 1, 1, 3, 0, 0, hx("00"), "", xz_c(ct_stream), sha(ct_digest))).type,
            SampleType::u2);

  const Bytes good = container(1, 2, 2, 2, 0, 0, hx("00 02"), "", rblob, sha(digest_src));
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
  } cases[] = {
      {"version 0", container(0, 2, 2, 3, 0, 0, hx("00 00"), "", "", zeros_digest),
       "ValueError: QV5V version 0 is not one this decoder reads"},
      {"version 255", container(255, 2, 2, 3, 0, 0, hx("00 00"), "", "", zeros_digest),
       "ValueError: QV5V version 255 is not one this decoder reads"},
      {"mode 5", container(1, 2, 2, 2, 0, 0, hx("00 05"), "", rblob, sha(digest_src)),
       "ValueError: QV5V frame 1 has unknown mode 5"},
      {"back-end of an empty motion stream", container(1, 2, 2, 3, 0, 200, hx("00 00"), "", "", zeros_digest),
       "ValueError: QV5V container names a back-end for an empty stream"},
      {"back-end of an empty residual stream", container(1, 0, 5, 5, 9, 0, "", "", "", sha("")),
       "ValueError: QV5V container names a back-end for an empty stream"},
      {"bytes after the trailer", good + "junk", "ValueError: QV5V container holds bytes after its trailer"},
      {"residuals left over", container(1, 1, 2, 2, 0, 0, hx("00"), "", rblob, sha(digest_src.substr(0, 16))),
       "ValueError: QV5V residual stream holds more values than its frames"},
      {"motion vectors left over",
       container(1, 2, 16, 16, 0, 0, hx("00 02"), xz_c(optimize::varint_stream({0, 0, 0, 0})),
                 xz_c(Bytes(512, '\0')), sha(Bytes(512 * 4, '\0'))),
       "ValueError: QV5V motion stream holds more values than its frames"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { decode_frames(c.file); }), c.error) << c.name;
  EXPECT_EQ(error_of([] { decode_frames(encode_frames(moving_square(3)) + "j"); }),
            "ValueError: QV5V container holds bytes after its trailer");
}

TEST(VideoDecoder, DamagedContainersFailCleanly) {
  const Bytes good = encode_frames(moving_square(3));
  const Layout l = layout_of(good);
  const std::string integrity = "ValueError: integrity check failed (QV5V trailer mismatch)";
  EXPECT_EQ(error_of([] { decode_frames("QV5"); }), "AssertionError: not an QV5V container");
  EXPECT_EQ(error_of([] { decode_frames("QV5W" + Bytes(60, '\0')); }), "AssertionError: not an QV5V container");
  // Cut inside the header, the modes, the motion blob: an unpacking error
  // (or the back-end's), never the integrity message.
  for (size_t cut : {size_t(4), size_t(18), size_t(20), size_t(24), size_t(24 + l.n + l.lm / 2)}) {
    const std::string e = error_of([&] { decode_frames(good.substr(0, cut)); });
    EXPECT_NE(e, "no error") << cut;
    EXPECT_NE(e, integrity) << cut;
  }
  // Cut inside the trailer, or a trailer byte changed.
  EXPECT_EQ(error_of([&] { decode_frames(good.substr(0, good.size() - 1)); }), integrity);
  Bytes t = good;
  t.back() ^= 1;
  EXPECT_EQ(error_of([&] { decode_frames(t); }), integrity);
  // Unknown back-end ids for non-empty blobs.
  t = good;
  t[18] = char(7);
  EXPECT_EQ(error_of([&] { decode_frames(t); }).rfind("KeyError", 0), 0u);
  // A header that declares far more samples than the output may hold fails
  // before anything that size is reserved.
  t = good;
  put_u32le(t, 0);
  for (int i = 0; i < 4; ++i) t[9 + i] = t[13 + i] = char(0xFF);
  EXPECT_NE(error_of([&] { decode_frames(t); }).find("exceeds the decode limit"), std::string::npos);
  EXPECT_NE(error_of([] {
              decode_frames(container(1, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, hx("00"), "", "", sha("")));
            }).find("exceeds the decode limit"),
            std::string::npos);
  // ... and more than the stream holds, within the limit: refused against
  // the stream's length.
  t = good;
  t[9] = char(0x7F);  // H = 127 * 64 rows of the same width
  t[10] = char(0x1F);
  EXPECT_EQ(error_of([&] { decode_frames(t); }).rfind("ValueError", 0), 0u);
  EXPECT_EQ(error_of([] { decode_frames(container(1, 1, 5000, 5000, 0, 0, hx("00"), "", "", sha(""))); }),
            "ValueError: QV5V header declares 1 frames of 5000 x 5000 samples but holds no residuals");
}

// A few hundred bytes can declare a frame of millions of samples and carry a
// residual stream that inflates to it: the declared output is checked against
// the decode limit before any stream is inflated.
TEST(VideoDecoder, DeclaredSamplesAreBoundedByTheDecodeLimit) {
  const uint32_t side = 2048;  // 4 Mi samples, one byte each in the output
  const Bytes rblob = xz_c(Bytes(size_t(side) * side, '\0'));
  const Bytes bomb = container(1, 1, side, side, 0, 0, hx("00"), "", rblob, Bytes(32, '\0'));
  ASSERT_LT(bomb.size(), 4096u);
  const std::string refused = error_of([&] { decode_frames(bomb, uint64_t(1) << 20); });
  EXPECT_NE(refused.find("exceeds the decode limit of 1 MB"), std::string::npos) << refused;
  // Within the limit the same container decodes as far as its trailer.
  EXPECT_EQ(error_of([&] { decode_frames(bomb, uint64_t(8) << 20); }),
            "ValueError: integrity check failed (QV5V trailer mismatch)");
  // A header declaring more samples than the default limit allows is refused
  // the same way.
  const std::string huge = error_of([&] { decode_frames(container(1, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, hx("00"), "",
                                                                   rblob, sha(""))); });
  EXPECT_NE(huge.find("exceeds the decode limit"), std::string::npos) << huge;
  // The output holds each sample in its recorded type: 2^18 samples take
  // 256 KiB as uint8 and 2 MiB as int64.
  const std::vector<Frame> zeros{Frame(512, 512)};
  EXPECT_EQ(decode_frames(encode_frames(zeros, SampleType::u1), uint64_t(1) << 20), zeros);
  const std::string wide = error_of([&] { decode_frames(encode_frames(zeros, SampleType::i8), uint64_t(1) << 20); });
  EXPECT_NE(wide.find("exceeds the decode limit of 1 MB"), std::string::npos) << wide;
}

// A still clip compresses far further than its container's own size would
// let streams inflate; the frames its header declares, which the limit
// allows, bound them instead. This one, 64 frames of 1024 x 1024 (a gradient
// shifted a pixel a frame) in 553 bytes, was written while its reader still
// refused it at the default settings.
TEST(VideoDecoder, StillClipOfAFewHundredBytesReadsAtTheDefaults) {
  const Bytes blob = read_file(QV5_SOURCE_DIR "/tests/data/video/still_64x1024x1024.qv5v");
  ASSERT_EQ(blob.size(), 553u);
  const Video v = decode_video(blob);
  ASSERT_EQ(v.frames.size(), 64u);
  EXPECT_EQ(v.type, SampleType::u1);
  for (size_t k : {0u, 1u, 63u})
    for (size_t y : {0u, 511u, 1023u})
      for (size_t x : {0u, 1u, 300u, 1023u})
        EXPECT_EQ(v.frames[k].at(y, x), static_cast<int64_t>((x + k) & 0xFF)) << k << " " << y << " " << x;
}

// `frames` with every sample passed through `f`.
std::vector<Frame> mapped(std::vector<Frame> frames, int64_t (*f)(int64_t)) {
  for (Frame& fr : frames)
    for (int64_t& v : fr.v) v = f(v);
  return frames;
}

// The same container in the first version's layout: no sample type, and a
// trailer over every sample's low 32 bits alone.
Bytes as_version_1(const Bytes& v2, const std::vector<Frame>& frames) {
  Bytes v1 = v2.substr(0, 19) + v2.substr(20, v2.size() - 32 - 20);
  v1[4] = char(VERSION_1);
  return v1 + frames_digest(frames);
}

// A decode rebuilds frames a piece of a row at a time and holds the frame
// a motion-compensated frame draws on in the recorded type: every type
// comes back exact through intra, raw and motion frames, also in frames
// wider than a piece with columns outside the block grid, and the samples
// handed out as they are rebuilt are the frames in order.
TEST(VideoDecoder, EveryTypeThroughMotionFrames) {
  struct Case {
    SampleType type;
    int64_t (*f)(int64_t);  // from 0..255 into the type's range
  } cases[] = {
      {SampleType::b1, [](int64_t v) { return v & 1; }},
      {SampleType::u1, [](int64_t v) { return v; }},
      {SampleType::i1, [](int64_t v) { return v - 128; }},
      {SampleType::u2, [](int64_t v) { return v * 257; }},
      {SampleType::i2, [](int64_t v) { return (v - 128) * 255; }},
      {SampleType::u4, [](int64_t v) { return v * 16843009; }},
      {SampleType::i4, [](int64_t v) { return (v - 128) * 16777216 + v; }},
      {SampleType::u8, [](int64_t v) { return (v << 55) + v; }},
      {SampleType::i8, [](int64_t v) { return (v - 128) * (int64_t(1) << 55) - v; }},
      {SampleType::f2, [](int64_t v) { return (v - 128) * 8; }},
      {SampleType::f4, [](int64_t v) { return (v - 128) * 65536; }},
      {SampleType::f8, [](int64_t v) { return (v - 128) * (int64_t(1) << 40); }},
  };
  // A square moving over a texture, and (for a few types) a texture wider
  // than a piece of a row (4096 samples) moving two columns a frame.
  std::vector<Frame> wide;
  const Frame tex = textured(20, 4200, 5);
  for (size_t t = 0; t < 2; ++t) {
    Frame f(20, 4200);
    for (size_t i = 0; i < 20; ++i)
      for (size_t j = 0; j < 4200; ++j) f.at(i, j) = tex.at(i, (j + 4200 - 2 * t) % 4200);
    wide.push_back(f);
  }
  for (const std::vector<Frame>& clip : {moving_square(4), wide})
    for (const Case& c : cases) {
      if (clip[0].w == 4200 && c.type != SampleType::u1 && c.type != SampleType::i2 && c.type != SampleType::f4)
        continue;
      const std::vector<Frame> frames = mapped(clip, c.f);
      const Bytes b = encode_frames(frames, c.type);
      const Layout l = layout_of(b);
      EXPECT_NE(l.modes.find(char(M_INTER)), std::string::npos) << npy_descr(c.type) << " " << clip[0].w;
      const Video v = decode_video(b);
      EXPECT_EQ(v.type, c.type);
      EXPECT_TRUE(v.frames == frames) << npy_descr(c.type) << " " << clip[0].w;
      std::vector<int64_t> handed, want;
      decode_video_samples(b, DEFAULT_DECODE_LIMIT,
                           [&](const int64_t* s, size_t n) { handed.insert(handed.end(), s, s + n); });
      for (const Frame& f : frames) want.insert(want.end(), f.v.begin(), f.v.end());
      EXPECT_TRUE(handed == want) << npy_descr(c.type) << " " << clip[0].w;
    }
}

// A first-version container's type is known only from all its samples, so
// the frames its motion frames draw on are held as 64-bit samples: it
// decodes, and that is charged against the limit with its output, where a
// current container's held frames never cost more than its output.
TEST(VideoDecoder, FirstVersionMotionFramesAndWhatTheyHold) {
  const std::vector<Frame> frames = moving_square(3);  // 3 x 64 x 80: 15360 samples
  const Bytes v2 = encode_frames(frames, SampleType::u1);
  ASSERT_EQ(layout_of(v2).modes.substr(1), hx("02 02"));
  const Bytes v1 = as_version_1(v2, frames);
  const Video old = decode_video(v1);
  EXPECT_EQ(old.type, SampleType::u1);
  EXPECT_EQ(old.frames, frames);
  // 15360 bytes of output, and two frames of 5120 samples held while the
  // third is built: 10 KiB as uint8, 80 KiB as 64-bit samples.
  EXPECT_EQ(decode_frames(v2, 64 << 10), frames);
  EXPECT_NE(error_of([&] { decode_frames(v1, 64 << 10); }).find("exceeds the decode limit"), std::string::npos);
  EXPECT_EQ(decode_frames(v1, 128 << 10), frames);
}

// Single-byte changes and cuts of a small container either decodes
// to the original frames or fails with a library error.
TEST(VideoDecoder, MutationLoop) {
  const Frame a = textured(32, 32, 4);
  Frame b = a;
  for (size_t i = 0; i < 32; ++i)
    for (size_t j = 2; j < 32; ++j) b.at(i, j) = a.at(i, j - 2);
  const std::vector<Frame> frames{a, b};
  const Bytes good = encode_frames(frames);
  ASSERT_EQ(good[21], char(M_INTER));
  std::mt19937 rng(7);
  // Every header and length byte, then a stride through the blobs (each
  // decode of a blob sets up a full-size xz dictionary).
  for (size_t i = 0; i < good.size(); i += i < 40 || i + 40 > good.size() ? 1 : 11) {
    Bytes t = good;
    t[i] = static_cast<char>(t[i] ^ (1 + rng() % 255));
    // Every change is refused: the trailer covers every byte.
    try {
      decode_frames(t);
      ADD_FAILURE() << "byte " << i << " changed and decoded";
    } catch (const Error&) {
    }
    try {
      decode_frames(good.substr(0, i));
      ADD_FAILURE() << "cut at " << i << " decoded";
    } catch (const Error&) {
    }
  }
}

TEST(VideoBackends, PositionedVarintsAndXzFallback) {
  auto r = optimize::read_varints(hx("7F 7F 02 04"), 2, 2);
  EXPECT_EQ(r.values, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r.pos, 4u);
  r = optimize::read_varints(hx("7F 7F 02 04"), 2);
  EXPECT_EQ(r.values, (std::vector<int64_t>{-64, -64}));
  EXPECT_EQ(r.pos, 2u);
  r = optimize::read_varints(hx("7F 7F"), 0, 2);
  EXPECT_TRUE(r.values.empty());
  EXPECT_EQ(r.pos, 2u);
  EXPECT_EQ(error_of([] { optimize::read_varints(hx("7F 7F"), 1, 2); }).rfind("ValueError", 0), 0u);

  const Bytes data = optimize::varint_stream(textured(40, 40, 9).v);
  set_video_availability({false, false});
  EXPECT_EQ(optimize::backend_compress(1, data, video_availability(), false), xz_c(data));
  EXPECT_EQ(optimize::backend_compress(4, data, video_availability(), false), xz_c(data));
  EXPECT_EQ(xz_d(xz_c(data)), data);
  set_video_availability({});
  EXPECT_EQ(best_codec(""), (std::pair<int, Bytes>{0, ""}));
}

}  // namespace
}  // namespace qv5::video
