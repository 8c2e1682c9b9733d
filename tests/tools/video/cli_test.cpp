// The video command line, through the stand-alone program and `qv5 video`,
// and its frame readers.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/npy.hpp"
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
  for (size_t i = 0; i < 4; ++i) inter += blob[19 + i] == char(M_INTER);
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.3f", blob.size() / double(48 * 32 * 4));
  EXPECT_EQ(c.out, "wrote t.qv5v  " + std::to_string(blob.size()) + " bytes  4 frames (" + std::to_string(inter) +
                       " motion-compensated)  " + ratio + " bytes/px\n");
  const ProgramResult v = qv5({"verify", "t.qv5v"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "OK  integrity verified  4 frames (32, 48)\n");
  const ProgramResult d = run({"decompress", "t.qv5v", "o"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out, "wrote o  4 frames (32, 48)\n");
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
  } cases[] = {
      {{"compress", "t.y4m"}, "error: IndexError"},
      {{"compress", "flat.npy", "o.qv5v"}, "error: ValueError: expect .y4m or a 3-D .npy (frames x H x W)"},
      {{"compress", "missing.npy", "o.qv5v"}, "error: FileNotFoundError"},
      {{"decompress", "bad.qv5v", "o.npy"}, "error: StructError"},
      {{"verify", "t.y4m"}, "error: AssertionError: not an QV5V container"},
  };
  for (const Case& c : cases) {
    const ProgramResult e = run(c.args);
    EXPECT_EQ(e.status, 1) << c.args[0];
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err.rfind(c.err_start, 0), 0u) << e.err;
  }
  EXPECT_EQ(tmp_.entries(), (std::vector<std::string>{"bad.qv5v", "flat.npy", "t.y4m"}));
}

TEST_F(VideoCli, WideNpySamplesKeepTheirLowByteWithAWarning) {
  Bytes data;
  for (int i = 0; i < 3 * 16 * 16; ++i) {
    const uint16_t v = static_cast<uint16_t>(i == 0 ? 65535 : i == 1 ? 256 : i * 97);
    data.push_back(static_cast<char>(v & 0xFF));
    data.push_back(static_cast<char>(v >> 8));
  }
  tmp_.write("w.npy", make_npy("<u2", {3, 16, 16}, data));
  ASSERT_EQ(run({"compress", "w.npy", "w.qv5v"}).status, 0);
  const std::vector<Frame> back = decode_frames(read_file(path("w.qv5v")));
  EXPECT_EQ(back, load_frames(path("w.npy")));
  EXPECT_EQ(run({"verify", "w.qv5v"}).out, "OK  integrity verified  3 frames (16, 16)\n");
  const ProgramResult d = run({"decompress", "w.qv5v", "o.npy"});
  EXPECT_EQ(d.out, "wrote o.npy  3 frames (16, 16)\n");
  EXPECT_NE(d.err.find("warning: samples outside 0..255"), std::string::npos);
  const Bytes out = read_file(path("o.npy"));
  const NpyArray a = parse_npy(out);
  EXPECT_EQ(a.shape, (std::vector<uint64_t>{3, 16, 16}));
  EXPECT_EQ(byte_at(a.data, 0), 255);
  EXPECT_EQ(byte_at(a.data, 1), 0);
}

TEST_F(VideoCli, Y4mReader) {
  // W640 then W320: the last wins. W = 5, H = 4 skips 2*2*2 = 8 chroma bytes.
  Bytes b = "YUV4MPEG2 W640 H4 W5 C420\nFRAME Ixyz\n" + Bytes(20, 'a') + Bytes(8, 'c') + "JUNK\n" +
            Bytes(20, 'b') + Bytes(3, 'c');  // chroma cut short: the frame counts
  tmp_.write("a.y4m", b);
  std::vector<Frame> f = read_y4m(path("a.y4m"));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], Frame(4, 5, std::vector<int64_t>(20, 'a')));
  EXPECT_EQ(f[1], Frame(4, 5, std::vector<int64_t>(20, 'b')));
  // An incomplete luma plane is dropped.
  tmp_.write("b.y4m", "YUV4MPEG2 W4 H2\nFRAME\n12345678abcdFRAME\n1234");
  EXPECT_EQ(read_y4m(path("b.y4m")).size(), 1u);

  const std::pair<const char*, const char*> bad[] = {
      {"YUV4MPEG2 W4 F25:1\nFRAME\n", "ValueError"},
      {"YUV4MPEG2 W H2\n", "ValueError"},
      {"YUV4MPEG2 W4 H2", "ValueError"},  // no end of the header line
      {"YUV4MPEG2 W-4 H2\n", "ValueError"},
      {"YUV4MPEG2 W99999999999999999999 H2\n", "ValueError"},
      {"YUV4MPEG2 W9999999999999 H9999999999999\n", "ValueError"},
  };
  for (auto [text, kind] : bad) {
    tmp_.write("bad.y4m", text);
    EXPECT_EQ(error_of([&] { read_y4m(path("bad.y4m")); }).rfind(kind, 0), 0u) << text;
  }
  // A huge declared size just finds no complete frame.
  tmp_.write("big.y4m", "YUV4MPEG2 W1000000 H1000000\nFRAME\nxx");
  EXPECT_TRUE(read_y4m(path("big.y4m")).empty());
  tmp_.write("clip.Y4M", y4m(4, 2, 1));
  EXPECT_NE(error_of([&] { load_frames(path("clip.Y4M")); }), "no error");
  // No complete frame: compress refuses and writes nothing.
  const ProgramResult e = run({"compress", "big.y4m", "o.qv5v"});
  EXPECT_EQ(e.status, 1);
  EXPECT_FALSE(path_exists(path("o.qv5v")));
}

TEST_F(VideoCli, NpyInputShapes) {
  Bytes f8;
  for (double d : {2.9, -2.9, 0.0, 1.0}) f8.append(reinterpret_cast<const char*>(&d), 8);
  tmp_.write("f.npy", make_npy("<f8", {1, 2, 2}, f8));
  EXPECT_EQ(load_frames(path("f.npy")), (std::vector<Frame>{Frame(2, 2, {2, -2, 0, 1})}));
  tmp_.write("r4.npy", make_npy("|u1", {1, 1, 2, 2}, Bytes(4, '\0')));
  EXPECT_EQ(error_of([&] { load_frames(path("r4.npy")); }),
            "ValueError: expect .y4m or a 3-D .npy (frames x H x W)");
  tmp_.write("many.npy", make_npy("|u1", {uint64_t(1) << 60, 0, 5}, ""));
  EXPECT_EQ(error_of([&] { load_frames(path("many.npy")); }).rfind("ValueError", 0), 0u);
  // No samples at all: the ratio divides by 1.
  tmp_.write("e.npy", make_npy("|u1", {2, 0, 5}, ""));
  const ProgramResult c = run({"compress", "e.npy", "e.qv5v"});
  EXPECT_EQ(c.out, "wrote e.qv5v  61 bytes  2 frames (0 motion-compensated)  61.000 bytes/px\n");
}

}  // namespace
}  // namespace qv5::video
