// The YUV4MPEG2 reader: every colour space it reads gives back exactly the
// luma planes written, and what it cannot read is refused, never misread.
#include "core/y4m.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using test::error_of;

// Frame t's luma plane: distinct values per frame and position.
std::vector<uint8_t> luma_of(uint32_t w, uint32_t h, size_t t) {
  std::vector<uint8_t> v(size_t{w} * h);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(t * 37 + i * 3 + 1);
  return v;
}

// A stream of `count` frames whose chroma bytes (0x80 + frame) are `chroma`
// per frame.
Bytes stream(uint32_t w, uint32_t h, const std::string& c_token, size_t count, size_t chroma) {
  Bytes b = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F30:1 Ip A1:1" + c_token + "\n";
  for (size_t t = 0; t < count; ++t) {
    b += t % 2 ? "FRAME Ixyz\n" : "FRAME\n";
    const auto l = luma_of(w, h, t);
    b.append(l.begin(), l.end());
    b += Bytes(chroma, static_cast<char>(0x80 + t));
  }
  return b;
}

TEST(Y4mReader, ReadsTheLumaOfEveryColourSpace) {
  struct Case {
    uint32_t w, h;
    const char* c_token;
    size_t chroma;  // bytes of both chroma planes
  } cases[] = {
      {4, 2, " C420jpeg", 2 * 2 * 1},
      {4, 2, "", 2 * 2 * 1},  // no C token: 4:2:0
      {3, 1, " C420jpeg", 2 * 2 * 1},    // odd: ceil(3/2) x ceil(1/2)
      {321, 241, " C420mpeg2", 2 * 161 * 121},
      {5, 4, " C420paldv", 2 * 3 * 2},
      {5, 3, " C420", 2 * 3 * 2},
      {5, 3, " C422", 2 * 3 * 3},
      {5, 3, " C444", 2 * 5 * 3},
      {5, 3, " Cmono", 0},
  };
  test::TempDir dir("qv5y4m");
  for (const Case& c : cases) {
    const std::string p = dir.write("s.y4m", stream(c.w, c.h, c.c_token, 5, c.chroma));
    Y4mReader in(p);
    EXPECT_EQ(in.format().width, c.w);
    EXPECT_EQ(in.format().height, c.h);
    EXPECT_EQ(in.format().chroma_bytes, c.chroma) << c.c_token;
    std::vector<uint8_t> luma;
    for (size_t t = 0; t < 5; ++t) {
      ASSERT_TRUE(in.next(t == 2 ? nullptr : &luma)) << c.c_token << " frame " << t;
      if (t != 2) {
        EXPECT_EQ(luma, luma_of(c.w, c.h, t)) << c.c_token << " frame " << t;
      }
    }
    EXPECT_FALSE(in.next(&luma)) << c.c_token;
    EXPECT_EQ(in.frames(), 5u);
  }
}

TEST(Y4mReader, RefusesWhatItCannotRead) {
  const Bytes good = stream(4, 2, " C420jpeg", 2, 4);
  struct Case {
    Bytes text;
    const char* message;  // the start of the ValueError after "y4m: "
  } cases[] = {
      {"YUV4MPEG2 W4 C420\nFRAME\n", "the header line of P has no H token"},
      {"YUV4MPEG2 W H2\n", "P: invalid header token 'W'"},
      {"YUV4MPEG2 W-4 H2\n", "P: invalid header token 'W-4'"},
      {"YUV4MPEG2 W0 H2\n", "P: W0 is not a frame size"},
      {"YUV4MPEG2 W99999999999 H2\n", "P: W99999999999 is too large"},
      {"YUV4MPEG2 W4 H2", "the header line of P has no end"},
      {"W4 H2\nFRAME\n12345678abcd", "P is not a YUV4MPEG2 stream"},
      {"YUV4MPEG2 W4 H2 C420p10\n", "P: colour space C420p10 is not supported (samples wider than 8 bits)"},
      {"YUV4MPEG2 W4 H2 Cmono16\n", "P: colour space Cmono16 is not supported (samples wider than 8 bits)"},
      {"YUV4MPEG2 W4 H2 C411\n", "P: colour space C411 is not supported;"},
      {"YUV4MPEG2 W4 H2 C444alpha\n", "P: colour space C444alpha is not supported;"},
      // Every frame line must be one, also after the first.
      {good + "JUNK\n12345678abcd", "frame 3 of P does not start with a FRAME line"},
      {"YUV4MPEG2 W4 H2\nFRAMX\n12345678abcd", "frame 1 of P does not start with a FRAME line"},
      {"YUV4MPEG2 W4 H2\nFRAMES\n12345678abcd", "frame 1 of P does not start with a FRAME line"},
      // Cut short in the luma, in the chroma, in the frame line.
      {good + "FRAME\n1234", "frame 3 of P is cut short: 4 of its 12 bytes (C420jpeg)"},
      {good.substr(0, good.size() - 1), "frame 2 of P is cut short: 11 of its 12 bytes (C420jpeg)"},
      {good + "FRAME Ixy", "frame 3 of P is cut short in its FRAME line"},
      {good + "FRAME", "frame 3 of P is cut short in its FRAME line"},
      {"YUV4MPEG2 W1000000 H1000000\nFRAME\nxx", "frame 1 of P is cut short: 2 of its"},
  };
  test::TempDir dir("qv5y4m");
  const std::string p = dir.path("bad.y4m");
  for (const Case& c : cases) {
    dir.write("bad.y4m", c.text);
    std::string want = std::string("ValueError: y4m: ") + c.message;
    want.replace(want.find('P', 17), 1, p);
    const std::string got = error_of([&] {
      Y4mReader in(p);
      std::vector<uint8_t> luma;
      while (in.next(&luma)) {
      }
    });
    EXPECT_EQ(got.substr(0, want.size()), want) << got;
  }
  EXPECT_EQ(error_of([&] { Y4mReader in(dir.path("missing.y4m")); }).rfind("FileNotFoundError", 0), 0u);
  EXPECT_EQ(error_of([&] { Y4mReader in("/dev/zero"); }).rfind("OSError", 0), 0u);
}

// Every truncation, a flipped byte at every position and a few extensions
// of a valid stream: each read ends in frames or a library error.
TEST(Y4mReader, DamagedStreamsFailCleanly) {
  const Bytes good = stream(5, 3, " C420jpeg", 3, 2 * 3 * 2);
  std::vector<Bytes> inputs;
  for (size_t n = 0; n < good.size(); ++n) inputs.push_back(good.substr(0, n));
  for (size_t i = 0; i < good.size(); ++i)
    for (char bit : {'\x01', '\x80'}) {
      Bytes b = good;
      b[i] ^= bit;
      inputs.push_back(b);
    }
  for (const Bytes& tail : {Bytes("F"), Bytes("FRAME\n"), Bytes(1000, 'x'), Bytes("FRAME\n") + Bytes(27, 'y')})
    inputs.push_back(good + tail);
  test::TempDir dir("qv5y4m");
  const std::string p = dir.path("m.y4m");
  size_t read_whole = 0;
  for (const Bytes& in : inputs) {
    dir.write("m.y4m", in);
    try {
      Y4mReader r(p);
      std::vector<uint8_t> luma;
      while (r.next(&luma)) EXPECT_EQ(luma.size(), r.format().luma_bytes);
      ++read_whole;
    } catch (const ValueError&) {
    }
  }
  EXPECT_GT(read_whole, 0u);
}

}  // namespace
}  // namespace qv5
