// The video command line, through the stand-alone program and `qv5 video`,
// and its frame readers.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/npy.hpp"
#include "core/sha256.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/video/video.hpp"

namespace qv5::video {
namespace {

using test::error_of;
using test::ProgramResult;

const std::string kProgram = std::string(QV5_BIN_DIR) + "/qv5-video";
const std::string kQv5 = std::string(QV5_BIN_DIR) + "/qv5";

class VideoCli : public ::testing::Test {
 protected:
  test::TempDir tmp_{"qv5video"};
  std::string path(const std::string& n) const { return tmp_.path(n); }
  ProgramResult run(std::vector<std::string> args) { return test::run_program(kProgram, args, tmp_.dir()); }
  ProgramResult qv5(std::vector<std::string> args) {
    args.insert(args.begin(), "video");
    return test::run_program(kQv5, args, tmp_.dir());
  }
};

// A YUV4MPEG2 stream of `count` frames: a bright square moving over a
// gradient, each frame followed by its 4:2:0 chroma planes.
Bytes y4m(size_t w, size_t h, size_t count, const std::string& header_extra = " F25:1 Ip A1:1 C420jpeg") {
  Bytes b = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + header_extra + "\n";
  for (size_t t = 0; t < count; ++t) {
    b += "FRAME\n";
    for (size_t i = 0; i < h; ++i)
      for (size_t j = 0; j < w; ++j)
        b.push_back(static_cast<char>((i >= 4 + t && i < 20 + t && j >= 8 && j < 24) ? 250 - (i * 3 + j) % 17
                                                                                      : (i * 5 + j * 3) % 200));
    b += Bytes(2 * (w / 2) * (h / 2), char(0x80));
  }
  return b;
}

TEST_F(VideoCli, Y4mRoundTripThroughQv5Video) {
  tmp_.write("t.y4m", y4m(48, 32, 4));
  const ProgramResult c = qv5({"compress", "t.y4m", "t.qv5v"});
  ASSERT_EQ(c.status, 0) << c.err;
  const Bytes blob = read_file(path("t.qv5v"));
  size_t inter = 0;
  for (size_t i = 0; i < 4; ++i) inter += blob[20 + i] == char(M_INTER);
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.3f", blob.size() / double(48 * 32 * 4));
  EXPECT_EQ(c.out, "wrote t.qv5v  " + std::to_string(blob.size()) + " bytes  4 frames (" + std::to_string(inter) +
                       " motion-compensated)  " + ratio + " bytes/px\n");
  const ProgramResult v = qv5({"verify", "t.qv5v"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "OK  integrity verified  4 frames (32, 48)\n");
  const ProgramResult d = run({"decompress", "t.qv5v", "o"});
  EXPECT_EQ(d.status, 0) << d.err;
  // The report names the file written, the .npy name added.
  EXPECT_EQ(d.out, "wrote o.npy  4 frames (32, 48)\n");
  EXPECT_EQ(d.err, "");
  // The luma planes, exactly.
  Bytes luma;
  const Bytes src = y4m(48, 32, 4);
  size_t pos = src.find('\n') + 1;
  for (int t = 0; t < 4; ++t) {
    pos = src.find('\n', pos) + 1;
    luma += src.substr(pos, 48 * 32);
    pos += 48 * 32 + 2 * 24 * 16;
  }
  EXPECT_EQ(read_file(path("o.npy")), make_npy("|u1", {4, 32, 48}, luma));
}

TEST_F(VideoCli, UsageAndErrors) {
  ProgramResult r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("qv5_video \xe2\x80\x94 lossless video / frame-sequence codec (intra + temporal motion comp).\n\n", 0), 0u);
  EXPECT_EQ(r.out.substr(r.out.size() - 36), "      qv5 video verify     in.qv5v\n\n");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 20);
  ProgramResult q = qv5({"Compress"});
  EXPECT_EQ(q.status, 1);
  EXPECT_EQ(q.out, r.out);

  tmp_.write("t.y4m", y4m(16, 16, 2));
  tmp_.write("flat.npy", make_npy("<i8", {2, 2}, Bytes(32, '\0')));
  tmp_.write("bad.qv5v", "QV5V\x01");
  struct Case {
    std::vector<std::string> args;
    const char* err_start;
    int status;
  } cases[] = {
      {{"compress", "t.y4m"},
       "usage: qv5-video compress IN OUT\nqv5-video compress: error: the following arguments are required: OUT\n", 2},
      // An input it cannot take is refused as a file it cannot read.
      {{"compress", "flat.npy", "o.qv5v"}, "error: flat.npy: expect .y4m or a 3-D .npy (frames x H x W)\n", 2},
      {{"compress", "missing.npy", "o.qv5v"}, "error: missing.npy: no such file\n", 2},
      // A file that is not a valid container is an invalid file.
      {{"decompress", "bad.qv5v", "o.npy"},
       "error: bad.qv5v: not a valid QV-5 video container (it is damaged, cut short or another kind of file)\n", 2},
      {{"verify", "t.y4m"},
       "error: t.y4m: not a valid QV-5 video container (it is damaged, cut short or another kind of file)\n", 2},
  };
  for (const Case& c : cases) {
    const ProgramResult e = run(c.args);
    EXPECT_EQ(e.status, c.status) << c.args[0];
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err.rfind(c.err_start, 0), 0u) << e.err;
  }
  EXPECT_EQ(tmp_.entries(), (std::vector<std::string>{"bad.qv5v", "flat.npy", "t.y4m"}));
}

// QV5_DECODE_LIMIT_MB bounds what a decompress or verify may produce, as it
// does for every other container.
TEST_F(VideoCli, DecodeLimitSetting) {
  tmp_.write("big.y4m", y4m(1024, 1040, 1));  // 1,064,960 samples: just over 1 MB of output
  ASSERT_EQ(run({"compress", "big.y4m", "big.qv5v"}).status, 0);
  const std::string refusal = "error: output exceeds the decode limit of 1 MB; raise QV5_DECODE_LIMIT_MB to allow it\n";
  for (const char* cmd : {"decompress", "verify"}) {
    std::vector<std::string> args{cmd, "big.qv5v"};
    if (std::string(cmd) == "decompress") args.push_back("big.npy");
    const ProgramResult low = test::run_program(kProgram, args, tmp_.dir(), {"QV5_DECODE_LIMIT_MB=1"});
    EXPECT_EQ(low.status, 2) << cmd;
    EXPECT_EQ(low.err, refusal) << cmd;
    EXPECT_EQ(test::run_program(kProgram, args, tmp_.dir(), {"QV5_DECODE_LIMIT_MB=2"}).status, 0) << cmd;
  }
}

TEST_F(VideoCli, SamplesComeBackInTheirSourceType) {
  // 16-bit frames (MR slices as uint16, CT as int16), wider and other
  // ones: the decompressed array holds the very samples in the type they
  // were compressed from, whatever range they span.
  struct Case {
    const char* name;
    std::string descr;             // source type
    std::vector<int64_t> special;  // the first samples; the rest are i * 97 modulo `span`
    int64_t span;
  };
  const std::vector<Case> cases = {
      {"uint8", "|u1", {255, 0}, 256},
      {"uint16 MR", "<u2", {65535, 256, 0}, 30000},
      {"int16 CT", "<i2", {-1024, 3071, -32768}, 30000},
      {"int16 CT within 0..3071", "<i2", {0, 3071}, 3072},
      {"int32", "<i4", {-70000, 1 << 30}, 30000},
      {"int32 within 0..65535", "<i4", {65535, 0}, 65536},
      {"int64", "<i8", {int64_t(1) << 40, -5}, 30000},
      {"bool", "|b1", {1, 0}, 2},
      {"float32 holding integers", "<f4", {-3, 16777216}, 30000},
      {"uint16 within 0..255", "<u2", {255, 0}, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SampleType type = *sample_type_of(c.descr[1], unsigned(c.descr[2] - '0'));
    Bytes data;
    std::vector<int64_t> want;
    for (int i = 0; i < 3 * 16 * 16; ++i) {
      int64_t v = size_t(i) < c.special.size() ? c.special[i] : (i * 97) % c.span;
      want.push_back(v);
      put_sample(data, type, v);
    }
    const Bytes source = make_npy(c.descr, {3, 16, 16}, data);
    tmp_.write("w.npy", source);
    ASSERT_EQ(run({"compress", "w.npy", "w.qv5v"}).status, 0);
    EXPECT_EQ(run({"verify", "w.qv5v"}).out, "OK  integrity verified  3 frames (16, 16)\n");
    for (ProgramResult d : {run({"decompress", "w.qv5v", "o.npy"}), qv5({"decompress", "w.qv5v", "o.npy"})}) {
      EXPECT_EQ(d.status, 0) << d.err;
      EXPECT_EQ(d.out, "wrote o.npy  3 frames (16, 16)\n");
      // The round trip gives back the very file.
      EXPECT_EQ(read_file(path("o.npy")), source);
    }
  }
  // --narrow still asks for the low byte of each, as uint8.
  const ProgramResult d = qv5({"decompress", "--narrow", "w.qv5v", "o.npy"});
  ASSERT_EQ(d.status, 0) << d.err;
  const Bytes out = read_file(path("o.npy"));
  const NpyArray a = parse_npy(out);
  EXPECT_EQ(std::string(1, a.kind) + std::to_string(a.itemsize), "u1");
  EXPECT_EQ(byte_at(a.data, 0), 255);
}

// A container written before sample types were recorded (version 1) still
// decompresses, its samples in the narrowest type that holds them.
TEST_F(VideoCli, OldContainersKeepTheNarrowestType) {
  const std::vector<int64_t> ct = {0, 1024, 3071, 5};
  Bytes v1("QV5V\x01", 5), low32;
  for (uint32_t field : {1u, 2u, 2u}) put_u32le(v1, field);
  v1 += Bytes("\0\0\0", 3);  // xz residuals, no motion, one raw frame
  put_u32le(v1, 0);
  const Bytes rblob = xz_c(optimize::varint_stream(ct));
  put_u32le(v1, static_cast<uint32_t>(rblob.size()));
  v1 += rblob;
  for (int64_t x : ct) put_u32le(low32, static_cast<uint32_t>(x));
  v1 += sha256_digest(low32);
  tmp_.write("old.qv5v", v1);
  EXPECT_EQ(qv5({"verify", "old.qv5v"}).out, "OK  integrity verified  1 frames (2, 2)\n");
  const ProgramResult d = qv5({"decompress", "old.qv5v", "o.npy"});
  ASSERT_EQ(d.status, 0) << d.err;
  Bytes want;
  for (int64_t x : ct) put_sample(want, SampleType::u2, x);
  EXPECT_EQ(read_file(path("o.npy")), make_npy("<u2", {1, 2, 2}, want));
}

// Frame files that are not 4:2:0 with even sides: every frame comes back
// exactly, never a misaligned one, and the frame count is the file's.
TEST_F(VideoCli, Y4mColourSpacesAndOddSizesRoundTrip) {
  // The file of the report: 3 x 1, 4:2:0, chroma planes of 2 x 1 each.
  tmp_.write("odd3x1.y4m",
             Bytes("YUV4MPEG2 W3 H1 F30:1 C420jpeg\nFRAME\n\x01\x02\x03\x0a\x0a\x80\x80" "FRAME\n\x04\x05\x06\x80\x80\x80\x80"));
  ProgramResult c = qv5({"compress", "odd3x1.y4m", "o.qv5v"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find(" 2 frames ("), std::string::npos) << c.out;
  EXPECT_EQ(decode_frames(read_file(path("o.qv5v"))),
            (std::vector<Frame>{Frame(1, 3, {1, 2, 3}), Frame(1, 3, {4, 5, 6})}));

  struct Case {
    const char* c_token;
    size_t w, h, chroma;
  } cases[] = {{" C420jpeg", 33, 17, 2 * 17 * 9}, {" C422", 32, 16, 2 * 16 * 16},
               {" C444", 32, 16, 2 * 32 * 16}, {" Cmono", 33, 17, 0}};
  for (const Case& k : cases) {
    Bytes b = "YUV4MPEG2 W" + std::to_string(k.w) + " H" + std::to_string(k.h) + k.c_token + "\n";
    std::vector<Frame> want;
    for (size_t t = 0; t < 6; ++t) {
      b += "FRAME\n";
      Frame f(k.h, k.w);
      for (size_t i = 0; i < f.v.size(); ++i) {
        f.v[i] = static_cast<int64_t>((i * 7 + t * 11) % 251);
        b.push_back(static_cast<char>(f.v[i]));
      }
      b += Bytes(k.chroma, char(0xC0));
      want.push_back(std::move(f));
    }
    tmp_.write("c.y4m", b);
    c = run({"compress", "c.y4m", "c.qv5v"});
    ASSERT_EQ(c.status, 0) << k.c_token << c.err;
    EXPECT_NE(c.out.find(" 6 frames ("), std::string::npos) << k.c_token << c.out;
    EXPECT_EQ(decode_frames(read_file(path("c.qv5v"))), want) << k.c_token;
  }
  // What the reader cannot read is refused and nothing is written.
  tmp_.write("p10.y4m", "YUV4MPEG2 W4 H2 C420p10\nFRAME\n");
  c = qv5({"compress", "p10.y4m", "p.qv5v"});
  EXPECT_EQ(c.status, 2);
  EXPECT_NE(c.err.find("colour space C420p10 is not supported"), std::string::npos) << c.err;
  EXPECT_FALSE(path_exists(path("p.qv5v")));
}

TEST_F(VideoCli, Y4mReader) {
  // W640 then W5: the last wins. W = 5, H = 4 in 4:2:0 has chroma planes of
  // 3 x 2; a frame line may carry parameters.
  Bytes b = "YUV4MPEG2 W640 H4 W5 C420\nFRAME Ixyz\n" + Bytes(20, 'a') + Bytes(12, 'c') + "FRAME\n" +
            Bytes(20, 'b') + Bytes(12, 'c');
  tmp_.write("a.y4m", b);
  std::vector<Frame> f = read_y4m(path("a.y4m"));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], Frame(4, 5, std::vector<int64_t>(20, 'a')));
  EXPECT_EQ(f[1], Frame(4, 5, std::vector<int64_t>(20, 'b')));
  // A frame cut short is refused, not dropped; so is a line that is not a
  // frame line.
  for (const char* text : {"YUV4MPEG2 W4 H2\nFRAME\n12345678abcdFRAME\n1234",
                           "YUV4MPEG2 W4 H2\nFRAME\n12345678abcdFRAME\n12345678ab",
                           "YUV4MPEG2 W4 H2\nFRAME\n12345678abcdJUNK\n12345678abcd",
                           "YUV4MPEG2 W1000000 H1000000\nFRAME\nxx"}) {
    tmp_.write("b.y4m", text);
    EXPECT_EQ(error_of([&] { read_y4m(path("b.y4m")); }).rfind("ValueError: y4m: frame ", 0), 0u) << text;
    const ProgramResult e = run({"compress", "b.y4m", "o.qv5v"});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.err.rfind("error: y4m: frame ", 0), 0u) << e.err;
    EXPECT_FALSE(path_exists(path("o.qv5v")));
  }
  tmp_.write("clip.Y4M", y4m(4, 2, 1));
  EXPECT_NE(error_of([&] { load_frames(path("clip.Y4M")); }), "no error");
  // No frame at all: compress refuses and writes nothing.
  tmp_.write("none.y4m", "YUV4MPEG2 W4 H2\n");
  EXPECT_TRUE(read_y4m(path("none.y4m")).empty());
  const ProgramResult e = run({"compress", "none.y4m", "o.qv5v"});
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.err, "error: none.y4m: it holds no frame\n");
  EXPECT_FALSE(path_exists(path("o.qv5v")));
}

TEST_F(VideoCli, NpyInputShapes) {
  static constexpr double kFrac = 2.9;
  Bytes f8;
  for (double d : {2.0, -2.0, 0.0, 1.0}) f8.append(reinterpret_cast<const char*>(&d), 8);
  tmp_.write("f.npy", make_npy("<f8", {1, 2, 2}, f8));
  EXPECT_EQ(load_frames(path("f.npy")), (std::vector<Frame>{Frame(2, 2, {2, -2, 0, 1})}));
  // A fractional sample would be truncated: refused, as the optimizer does.
  f8.replace(0, 8, Bytes(reinterpret_cast<const char*>(&kFrac), 8));
  tmp_.write("f.npy", make_npy("<f8", {1, 2, 2}, f8));
  EXPECT_EQ(error_of([&] { load_frames(path("f.npy")); }).rfind("ValueError: non-integer value 2.9 in ", 0), 0u);
  const ProgramResult r = qv5({"compress", "f.npy", "f.qv5v"});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(path_exists(path("f.qv5v")));
  tmp_.write("r4.npy", make_npy("|u1", {1, 1, 2, 2}, Bytes(4, '\0')));
  EXPECT_EQ(error_of([&] { load_frames(path("r4.npy")); }),
            "ValueError: expect .y4m or a 3-D .npy (frames x H x W)");
  tmp_.write("many.npy", make_npy("|u1", {uint64_t(1) << 60, 0, 5}, ""));
  EXPECT_EQ(error_of([&] { load_frames(path("many.npy")); }).rfind("ValueError", 0), 0u);
  // No samples at all: the ratio divides by 1.
  tmp_.write("e.npy", make_npy("|u1", {2, 0, 5}, ""));
  const ProgramResult c = run({"compress", "e.npy", "e.qv5v"});
  EXPECT_EQ(c.out, "wrote e.qv5v  62 bytes  2 frames (0 motion-compensated)  62.000 bytes/px\n");
}

}  // namespace
}  // namespace qv5::video
