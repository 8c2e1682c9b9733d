// Reading framed stream files: hand-built layouts, the digest, truncation,
// and a mutation loop over a real file.
#include <gtest/gtest.h>

#include <functional>

#include "core/compress.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "engine/internal.hpp"
#include "engine/stream.hpp"
#include "stream_support.hpp"

namespace qv5::stest {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr int VCF = 5;  // the run codec stands in for this domain here

// A stream-set frame body of the run codec for `chunk`.
Bytes set_body(BytesView chunk, char flag = '\x00', int backend = B_STORED) {
  TextLines cl = split_text_lines(chunk);
  RunCodec c;
  Bytes body(1, flag);
  body += pack(c.encode_lines(cl.lines, cl.trailing_newline).streams, 6, backend).blob;
  return body;
}

Bytes raw_body(BytesView chunk, int backend_byte, int backend) {
  Bytes body("\x01", 1);
  body.push_back(static_cast<char>(backend_byte));
  body += detail::backend_compress(chunk, backend, 6);
  return body;
}

struct Outcome {
  bool ok;
  std::string error;  // "Kind: message"
  Bytes output;
  std::string stdout_text;
};

// As the command line decompresses: what the frames of a file without its
// trailer hold is kept, and announced as unchecked.
Outcome run_decompress(const TempDir& dir, BytesView file) {
  const std::string in = dir.write("in.qv5", file);
  const std::string out = dir.path("out.bin");
  ::unlink(out.c_str());
  Outcome r{true, "", "", ""};
  CaptureStdout();
  try {
    decompress(in, out, detail::MAX_BACKEND_OUT, true);
  } catch (const Error& e) {
    r.ok = false;
    r.error = e.describe();
  }
  r.stdout_text = GetCapturedStdout();
  if (path_exists(out)) r.output = read_file(out);
  return r;
}

TEST(StreamFrames, EmptyFileIsHeaderAndTrailerOnly) {
  ScopedRunCodec codec("vcf");
  TempDir dir;
  const std::string in = dir.write("empty.txt", "");
  const std::string out = dir.path("empty.qv5");
  CaptureStdout();
  EXPECT_EQ(compress_stream("vcf", in, out), 44u);
  GetCapturedStdout();
  const Bytes file = read_file(out);
  ASSERT_EQ(file.size(), 44u);
  EXPECT_EQ(file.substr(0, 8), Bytes("QV5\x03\x05\xA0\xC2\x1E", 8));
  EXPECT_EQ(file.substr(8, 32), sha256_digest(""));
  EXPECT_EQ(file.substr(40), Bytes(INTEG_MAGIC));

  Outcome r = run_decompress(dir, file);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.output, "");
  // No frame was the codec's: nothing vouches for the header's codec id.
  EXPECT_EQ(lines_of(r.stdout_text),
            (std::vector<std::string>{"[raw/stream] decompressed -> " + dir.path("out.bin"),
                                      "  integrity: SHA-256 verified (decode == original)"}));
}

// Hand-built cores: each either decodes to `want` or fails with `error`.
TEST(StreamFrames, HandBuiltLayouts) {
  ScopedRunCodec vcf("vcf");
  ScopedRunCodec osm("osm");
  const Bytes h = stream_header(VCF);
  const Bytes ab = "a\nb\n";
  struct Case {
    const char* name;
    Bytes core;
    const char* want;   // output when it decodes
    const char* error;  // "Kind: message" when it fails
  };
  const Case cases[] = {
      {"no frames", h, "", nullptr},
      {"stream-set frame", h + frame(set_body(ab)), "a\nb\n", nullptr},
      {"flag 0x02 and 0x05 read as stream sets",
       h + frame(set_body("x\n", '\x02')) + frame(set_body("y", '\x05')), "x\ny", nullptr},
      {"raw stored", h + frame(raw_body(ab, B_STORED, B_STORED)), "a\nb\n", nullptr},
      {"raw zstd", h + frame(raw_body(ab, B_ZSTD, B_ZSTD)), "a\nb\n", nullptr},
      {"raw xz", h + frame(raw_body(ab, B_XZ, B_XZ)), "a\nb\n", nullptr},
      {"raw backend 7 is xz", h + frame(raw_body(ab, 7, B_XZ)), "a\nb\n", nullptr},
      {"raw stored, no payload", h + frame(Bytes("\x01\x02", 2)), "", nullptr},
      {"other chunk-line count", stream_header(VCF, 3) + frame(set_body(ab)), "a\nb\n", nullptr},
      {"osm id is accepted", stream_header(2) + frame(set_body(ab)), "a\nb\n", nullptr},
      {"frame ending exactly at the end", h + frame(Bytes("\x01\x02z", 3)), "z", nullptr},
      {"frame length 0", h + Bytes(1, '\x00'), nullptr, "QV5Error: frame length out of range"},
      {"frame one byte too long", h + vi(4) + Bytes("\x01\x02z", 3), nullptr,
       "QV5Error: frame length out of range"},
      {"raw frame of one byte", h + frame(Bytes("\x01", 1)), nullptr,
       "QV5Error: truncated raw frame"},
      {"bundle id", stream_header(12), nullptr, "QV5Error: unknown codec id 12"},
      {"raw-fallback id", stream_header(255), nullptr, "QV5Error: unknown codec id 255"},
      {"cut inside a frame length", h + Bytes(1, '\x80'), nullptr, "ValueError: truncated varint"},
      {"cut inside the chunk-line count", Bytes("QV5\x03\x05\x80", 6), nullptr,
       "ValueError: truncated varint"},
      {"corrupt xz payload", h + frame(Bytes("\x01\x00garbage", 9)), nullptr, nullptr},
      {"stream set cut inside its frame", h + frame(set_body(ab).substr(0, 6)), nullptr, nullptr},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool trailer : {false, true}) {
      const Bytes file = trailer && c.want ? with_trailer(c.core, c.want) : c.core;
      Outcome r = run_decompress(dir, file);
      if (c.want) {
        // Without its trailer nothing shows where the frames end: what they
        // hold is written, and the decode refuses to answer for it.
        if (trailer) {
          ASSERT_TRUE(r.ok) << r.error;
        } else {
          EXPECT_EQ(r.error, std::string("QV5Error: ") + STREAM_END_UNSEEN);
        }
        EXPECT_EQ(r.output, c.want);
        EXPECT_NE(r.stdout_text.find(trailer ? "integrity: SHA-256 verified"
                                             : "(no integrity hash in file)"),
                  std::string::npos);
      } else {
        EXPECT_FALSE(r.ok);
        if (c.error) {
          EXPECT_EQ(r.error, c.error);
        }
        // A failed decode leaves nothing behind: no output, no temp file.
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.qv5"});
      }
    }
  }
}

TEST(StreamFrames, CutAtFrameBoundaryIsAnnounced) {
  ScopedRunCodec codec("vcf");
  TempDir dir;
  const Bytes input = "one\ntwo\nthree\nfour\nfive\n";
  const std::string in = dir.write("in.txt", input);
  StreamOptions o;
  o.preset = 1;  // fast; the preset is not under test
  o.chunk_lines = 2;
  CaptureStdout();
  compress_stream("vcf", in, dir.path("full.qv5"), o);
  GetCapturedStdout();
  const Bytes file = read_file(dir.path("full.qv5"));
  auto frames = walk_frames(file);
  ASSERT_EQ(frames.size(), 3u);

  // Keep the header and the first frame only.
  const size_t first_end = file.size() - INTEG_LEN - [&] {
    size_t rest = 0;
    for (size_t i = 1; i < frames.size(); ++i) rest += frames[i].body_len + 1;
    return rest;
  }();
  Outcome r = run_decompress(dir, file.substr(0, first_end));
  EXPECT_EQ(r.error, std::string("QV5Error: ") + STREAM_END_UNSEEN);
  EXPECT_EQ(r.output, "one\ntwo\n");
  EXPECT_NE(r.stdout_text.find("  (no integrity hash in file)\n  " + std::string(STREAM_END_UNSEEN)),
            std::string::npos);

  // Cut inside the second frame's body.
  r = run_decompress(dir, file.substr(0, first_end + 3));
  EXPECT_EQ(r.error, "QV5Error: frame length out of range");
  EXPECT_EQ(r.output, "");
}

// A framed stream file cut at each of its frame boundaries, from the header
// alone to every frame without the trailer, on every road that decodes or
// judges one: none answers for it as whole. With its trailer each road
// answers the whole original.
TEST(StreamFrames, CutAtEveryFrameBoundaryIsNeverWhole) {
  ScopedRunCodec codec("vcf");
  TempDir dir;
  // Repeated lines make frames of the codec, distinct ones raw frames.
  Bytes input;
  for (int i = 0; i < 4; ++i) input += "same line\n";
  input += "one\ntwo\nthree\nfour\n";
  for (int i = 0; i < 4; ++i) input += "again\n";
  StreamOptions o;
  o.preset = 1;  // fast; the preset is not under test
  o.chunk_lines = 4;
  const std::string in = dir.write("in.txt", input);
  CaptureStdout();
  compress_stream("vcf", in, dir.path("full.qv5"), o);
  GetCapturedStdout();
  const Bytes file = read_file(dir.path("full.qv5"));
  const std::vector<FrameInfo> frames = walk_frames(file);
  ASSERT_EQ(frames.size(), 3u);
  std::vector<size_t> ends = {decode_varint(file, 5).pos};
  for (const FrameInfo& f : frames) ends.push_back(ends.back() + vi(f.body_len).size() + f.body_len);
  ASSERT_EQ(ends.back() + INTEG_LEN, file.size());
  const Bytes digest = sha256_digest(input);

  struct Road {
    const char* name;
    // What the road answered: the original it gives, or "refused: <error>".
    std::function<std::string(const std::string& path)> answer;
  };
  const auto refused = [](const Error& e) { return "refused: " + e.describe(); };
  // The engine's decompress, as every tool and service calls it, and as the
  // command line calls it to keep what the frames hold: a refusal says what
  // it left at the output's name.
  const auto decompress_road = [&](bool keep_unchecked) {
    return [&, keep_unchecked](const std::string& path) -> std::string {
      const std::string out = dir.path("out.bin");
      ::unlink(out.c_str());
      CaptureStdout();
      try {
        decompress(path, out, detail::MAX_BACKEND_OUT, keep_unchecked);
      } catch (const Error& e) {
        GetCapturedStdout();
        return refused(e) + (path_exists(out) ? ", " + std::to_string(read_file(out).size()) + " bytes left" : "");
      }
      GetCapturedStdout();
      return read_file(out);
    };
  };
  const Road roads[] = {
      {"decompress", decompress_road(false)},
      {"decompress keeping what the frames hold", decompress_road(true)},
      {"pieces",
       [&](const std::string& path) -> std::string {
         Bytes got;
         try {
           PieceDecode d(path);
           d.run([&](BytesView p) { got += p; });
         } catch (const Error& e) {
           // Nothing was handed out before the refusal.
           return refused(e) + (got.empty() ? "" : " after " + std::to_string(got.size()) + " bytes");
         }
         return got;
       }},
      {"pieces with the original's digest given",
       [&](const std::string& path) -> std::string {
         Bytes got;
         try {
           PieceDecode d(path);
           d.expect(digest);
           d.run([&](BytesView p) { got += p; });
         } catch (const Error& e) {
           return refused(e);
         }
         return got;
       }},
      {"layout",
       [&](const std::string& path) -> std::string {
         const Layout l = check_layout(read_file(path));
         return l.whole ? input : "refused: its end is not shown";
       }},
      {"whole without trailer",
       [&](const std::string& path) -> std::string {
         return whole_without_trailer(path) ? input : "refused: not whole";
       }},
  };
  const std::string unseen = std::string("refused: QV5Error: ") + STREAM_END_UNSEEN;
  const std::string mismatch = std::string("refused: QV5Error: ") + detail::INTEGRITY_FAILED;
  for (size_t i = 0; i < ends.size(); ++i) {
    const std::string path = dir.write("cut.qv5", file.substr(0, ends[i]));
    const bool all_frames = i + 1 == ends.size();
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(road.name) + ", cut after frame " + std::to_string(i));
      const std::string a = road.answer(path);
      if (road.name == std::string("decompress") || road.name == std::string("pieces")) {
        EXPECT_EQ(a, unseen);
      } else if (road.name == std::string("decompress keeping what the frames hold")) {
        // What the frames before the cut hold, and the refusal says so.
        const size_t held[] = {0, 40, 59, 83};  // four lines a chunk
        ASSERT_EQ(held[3], input.size());
        EXPECT_EQ(a, unseen + ", " + std::to_string(held[i]) + " bytes left");
      } else if (road.name == std::string("pieces with the original's digest given")) {
        // The caller's own digest covers the whole original.
        EXPECT_EQ(a, all_frames ? input : mismatch);
      } else if (road.name == std::string("layout")) {
        EXPECT_EQ(a, "refused: its end is not shown");
      } else {
        EXPECT_EQ(a, "refused: not whole");
      }
    }
  }
  // The sound file: every road answers the original.
  const std::string path = dir.write("sound.qv5", file);
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    if (road.name == std::string("whole without trailer")) continue;  // it has one
    EXPECT_EQ(road.answer(path), input);
  }
}

TEST(StreamFrames, DigestMismatchLeavesExistingOutputAlone) {
  ScopedRunCodec codec("vcf");
  TempDir dir;
  const Bytes core = stream_header(VCF) + frame(set_body("a\n"));
  const std::string in = dir.write("in.qv5", with_trailer(core, "b\n"));
  const std::string out = dir.write("out.bin", "precious");
  CaptureStdout();
  try {
    decompress(in, out);
    ADD_FAILURE() << "no error";
  } catch (const QV5Error& e) {
    EXPECT_STREQ(e.what(),
                 "INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; "
                 "output discarded");
  }
  GetCapturedStdout();
  EXPECT_EQ(read_file(out), "precious");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.qv5", "out.bin"}));
}

// Truncations, byte flips and extensions of a real file end in a library
// error or a correct decode, never a crash, and never a wrong output that
// passed its digest check.
TEST(StreamFrames, MutationsEndInErrors) {
  ScopedRunCodec codec("vcf");
  TempDir dir;
  Bytes input;
  for (int i = 0; i < 6; ++i) input += "repeated-line-here\n";
  input += "alpha\nbeta\ngamma\ndelta\nlast";
  const std::string in = dir.write("in.txt", input);
  // Stored frames expose the stream sets to the mutations; zstd frames the
  // back end's decoder.
  for (int backend : {B_STORED, B_ZSTD}) {
    SCOPED_TRACE(backend);
    StreamOptions o;
    o.preset = 1;  // fast; the preset is not under test
    o.chunk_lines = 6;
    o.backend = backend;
    CaptureStdout();
    compress_stream("vcf", in, dir.path("good.qv5"), o);
    GetCapturedStdout();
    const Bytes good = read_file(dir.path("good.qv5"));
    ::unlink(dir.path("good.qv5").c_str());
    auto frames = walk_frames(good);
    ASSERT_EQ(frames.size(), 2u);
    if (backend == B_STORED) {
      EXPECT_EQ(frames[0].flag, 0);
    }

    std::vector<Bytes> variants;
    for (size_t n = 0; n < good.size(); ++n) variants.push_back(good.substr(0, n));
    for (size_t i = 0; i < good.size(); ++i)
      for (unsigned char mask : {0x01, 0x80, 0xFF}) {
        Bytes m = good;
        m[i] = static_cast<char>(m[i] ^ mask);
        variants.push_back(m);
      }
    variants.push_back(good + "x");
    variants.push_back(good.substr(0, good.size() - INTEG_LEN) + "\x01\x02z" +
                       good.substr(good.size() - INTEG_LEN));
    for (const Bytes& v : variants) {
      Outcome r = run_decompress(dir, v);
      if (r.error == std::string("QV5Error: ") + STREAM_END_UNSEEN) {
        // Frames without the trailer: what they hold is written, unchecked.
        EXPECT_TRUE(BytesView(input).starts_with(r.output));
        continue;
      }
      if (!r.ok) {
        EXPECT_EQ(r.output, "");
        continue;
      }
      // A decode that passed its digest check is the input itself.
      if (r.stdout_text.find("SHA-256 verified") != std::string::npos) {
        EXPECT_EQ(r.output, input);
      }
    }
  }
}

}  // namespace
}  // namespace qv5::stest
