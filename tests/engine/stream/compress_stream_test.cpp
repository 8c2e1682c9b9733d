// Writing framed stream files: chunking, frame choice, the report, refusals,
// and round trips through the engine's decompress with the real codecs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>

#include "bench/shapes.hpp"
#include "core/compress.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/numfmt.hpp"
#include "core/value.hpp"
#include "engine/candidate_policy.hpp"
#include "engine/internal.hpp"
#include "engine/stream.hpp"
#include "stream_support.hpp"

namespace qv5::stest {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

struct Compressed {
  uint64_t size;
  std::vector<std::string> report;
};

StreamOptions fast() {
  StreamOptions o;
  o.preset = 1;
  return o;
}

Compressed run_compress(const std::string& domain, const std::string& in, const std::string& out,
                 const StreamOptions& o = fast()) {
  CaptureStdout();
  uint64_t size = 0;
  try {
    size = compress_stream(domain, in, out, o);
  } catch (...) {
    GetCapturedStdout();
    throw;
  }
  return {size, lines_of(GetCapturedStdout())};
}

Bytes round_trip(const TempDir& dir, const std::string& qv5_path) {
  const std::string out = dir.path("back.bin");
  CaptureStdout();
  decompress(qv5_path, out);
  std::string text = GetCapturedStdout();
  EXPECT_NE(text.find("integrity: SHA-256 verified"), std::string::npos) << text;
  return read_file(out);
}

TEST(LineChunks, ChunksAreWholeLines) {
  constexpr int64_t kAny = DEFAULT_CHUNK_BYTES;
  struct Case {
    Bytes input;
    int64_t chunk_lines;
    int64_t chunk_bytes;
    std::vector<Bytes> chunks;
  };
  const Case cases[] = {
      {"", 2, kAny, {}},
      {"a\nb\nc", 2, kAny, {"a\nb\n", "c"}},
      {"a\nb\n", 2, kAny, {"a\nb\n"}},
      {"a\nb\nc\n", 1, kAny, {"a\n", "b\n", "c\n"}},
      {"\n\n\n", 2, kAny, {"\n\n", "\n"}},
      {"x\ry\r\nz", 1, kAny, {"x\ry\r\n", "z"}},
      {"no newline at all", 5, kAny, {"no newline at all"}},
      // The byte cut: the whole lines that fit, whichever limit comes first.
      {"aa\nbb\ncc\n", 10, 5, {"aa\n", "bb\n", "cc\n"}},
      {"aa\nbb\ncc\n", 10, 6, {"aa\nbb\n", "cc\n"}},
      {"aa\nbb\ncc\n", 1, 6, {"aa\n", "bb\n", "cc\n"}},
      {"aa\nbb\ncc", 10, 8, {"aa\nbb\n", "cc"}},
      // A line longer than the cut is split at it.
      {"abcdefgh\nx\n", 10, 3, {"abc", "def", "gh\n", "x\n"}},
      {"ab\ncdefgh", 10, 4, {"ab\n", "cdef", "gh"}},
      {"abc", 10, 1, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t(1), size_t(3), size_t(1) << 20}) {
      StringSource src(c.input, step);
      detail::LineChunks chunks(src, c.chunk_lines, c.chunk_bytes);
      std::vector<Bytes> got;
      for (Bytes ch; chunks.next(ch);) got.push_back(ch);
      EXPECT_EQ(got, c.chunks) << bytes_repr(c.input) << " step " << step << " bytes " << c.chunk_bytes;
    }
  }
  // Longer than one read block, with lines across block edges.
  Bytes big;
  for (int i = 0; i < 300000; ++i) big += "line " + std::to_string(i) + "\n";
  StringSource src(big, size_t(1) << 20);
  detail::LineChunks chunks(src, 100000);
  std::vector<Bytes> got;
  for (Bytes ch; chunks.next(ch);) got.push_back(ch);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0] + got[1] + got[2], big);
  EXPECT_EQ(std::count(got[1].begin(), got[1].end(), '\n'), 100000);

  // Cut by bytes across read blocks: every chunk but the last is as many
  // whole lines as fit.
  for (int64_t cut : {int64_t(1000), int64_t(300000), int64_t(1) << 20}) {
    StringSource by_bytes(big, size_t(1) << 20);
    detail::LineChunks cuts(by_bytes, DEFAULT_CHUNK_LINES, cut);
    Bytes joined;
    size_t n = 0;
    for (Bytes ch; cuts.next(ch); ++n) {
      EXPECT_LE(ch.size(), static_cast<size_t>(cut));
      EXPECT_EQ(ch.back(), '\n');
      // The next line would not have fitted.
      const size_t next_end = big.find('\n', joined.size() + ch.size());
      if (next_end != Bytes::npos) {
        EXPECT_GT(next_end + 1 - joined.size(), static_cast<size_t>(cut));
      }
      joined += ch;
    }
    EXPECT_EQ(joined, big);
    EXPECT_GE(n, (big.size() + static_cast<size_t>(cut) - 1) / static_cast<size_t>(cut)) << "cut " << cut;
  }
}

TEST(LineChunks, SplitsChunksIntoLines) {
  auto split = [](BytesView s) {
    TextLines cl = split_text_lines(s);
    return std::make_pair(std::vector<Bytes>(cl.lines.begin(), cl.lines.end()),
                          cl.trailing_newline);
  };
  using P = std::pair<std::vector<Bytes>, bool>;
  EXPECT_EQ(split("x\n"), (P{{"x"}, true}));
  EXPECT_EQ(split("a\nb"), (P{{"a", "b"}, false}));
  EXPECT_EQ(split("a\n\n"), (P{{"a", ""}, true}));
  EXPECT_EQ(split("\xff\r\x80\n"), (P{{"\xff\r\x80"}, true}));
}

TEST(CompressStream, FramesFollowChunkLines) {
  ScopedRunCodec codec("vcf");
  TempDir dir;
  struct Case {
    Bytes input;
    int64_t chunk_lines;
    size_t frames;
  };
  const Case cases[] = {
      {"a\nb\nc", 2, 2},  {"a\nb\n", 2, 1},          {"a\nb\nc\n", 1, 3},
      {"a\nb\nc\n", 3, 1}, {"a\nb\nc\nd\n", 3, 2},  {"\x80\xff\r\n\r\x01", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(bytes_repr(c.input));
    const std::string in = dir.write("in.txt", c.input);
    StreamOptions o;
    o.preset = 1;  // fast; the preset is not under test
    o.chunk_lines = c.chunk_lines;
    Compressed r = run_compress("vcf", in, dir.path("o.qv5"), o);
    const Bytes file = read_file(dir.path("o.qv5"));
    EXPECT_EQ(r.size, file.size());
    EXPECT_EQ(walk_frames(file).size(), c.frames);
    EXPECT_EQ(round_trip(dir, dir.path("o.qv5")), c.input);
  }
}

TEST(CompressStream, PicksTheSmallerFrameKind) {
  ScopedRunCodec codec("vcf");
  TempDir dir;
  // Chunk 1: 50 equal lines (the run codec wins); chunk 2: distinct lines
  // that the codec cannot shrink (the whole-chunk frame wins).
  Bytes input;
  for (int i = 0; i < 50; ++i) input += "repeated line of text\n";
  for (int i = 0; i < 50; ++i) input += std::to_string(i * 7919) + "\n";
  const std::string in = dir.write("in.txt", input);
  StreamOptions o;
  o.preset = 1;  // fast; the preset is not under test
  o.chunk_lines = 50;
  o.backend = B_STORED;
  Compressed r = run_compress("vcf", in, dir.path("o.qv5"), o);
  const Bytes file = read_file(dir.path("o.qv5"));
  auto frames = walk_frames(file);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].flag, 0);
  EXPECT_EQ(frames[1].flag, 1);
  ASSERT_EQ(r.report.size(), 4u);
  EXPECT_EQ(r.report[1], "  original : " + group_digits(static_cast<int64_t>(input.size()), 14) +
                             " bytes   (2 frames of <= 50 lines / 20,971,520 bytes, 1 raw-fallback)");
  EXPECT_EQ(round_trip(dir, dir.path("o.qv5")), input);
}

// A frame is chosen by the rule a whole-file compress chooses its container
// by: written raw exactly where a compress of the frame's bytes alone writes
// the raw container, at the preset whose trials and look that rule weighs.
// A frame past the raw side's look whose second half repeats its first is
// where a second rule (stopping the raw encode once its head projected it
// clearly longer) wrote the stream set: the repeat it had not reached makes
// the raw body the shorter.
TEST(CompressStream, FramesAreChosenAsAWholeFileCompressChoosesItsContainer) {
  ScopedRunCodec codec("vcf");
  TempDir dir;
  std::mt19937 rng(11);
  // Lines the run codec cannot shrink: its runs cost a count and a length
  // where the chunk has a line feed.
  auto distinct = [&](size_t lines) {
    Bytes out;
    for (size_t i = 0; i < lines; ++i)
      out += "session " + std::to_string(rng() % 1000000) + " user" + std::to_string(rng() % 5000) + " from 10." +
             std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + " port " +
             std::to_string(rng() % 65536) + "\n";
    return out;
  };
  // Each line `times` over: one run each.
  auto repeated = [&](size_t lines, int times) {
    Bytes out;
    const Bytes once = distinct(lines);
    for (const BytesView line : split_text_lines(once).lines)
      for (int t = 0; t < times; ++t) out += Bytes(line) + "\n";
    return out;
  };
  const Bytes half = distinct(60000);
  // Each row is decided clearly in both formats: a frame's payloads keep
  // their own checks, which a whole file's digest makes needless, so on a
  // frame of a few kilobytes with many streams the stream set pays a
  // couple of hundred bytes the whole-file container does not, and a near
  // tie there can rightly go the other way.
  struct Case {
    const char* what;
    Bytes input;
    int64_t chunk_lines;
    std::vector<int> flags;  // 1: raw
  };
  const Case cases[] = {
      {"raw wins past the look, its second half repeating the first", half + half, DEFAULT_CHUNK_LINES, {1}},
      {"the stream set wins", repeated(8000, 6), DEFAULT_CHUNK_LINES, {0}},
      {"a frame no longer than the sample", distinct(2000), DEFAULT_CHUNK_LINES, {1}},
      {"the last frame short", repeated(500, 8) + distinct(4000) + distinct(300), 4000, {0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = dir.write("in.txt", c.input);
    StreamOptions o;
    o.chunk_lines = c.chunk_lines;
    run_compress("vcf", in, dir.path("o.qv5"), o);
    std::vector<int> flags;
    for (const FrameInfo& f : walk_frames(read_file(dir.path("o.qv5")))) flags.push_back(f.flag);
    EXPECT_EQ(flags, c.flags);
    // Each frame's bytes alone, through a whole-file compress.
    detail::LineChunks chunks(in, c.chunk_lines);
    std::vector<int> whole_file;
    for (Bytes chunk; chunks.next(chunk);) {
      const std::string alone = dir.write("chunk.txt", chunk);
      CaptureStdout();
      compress("vcf", alone, dir.path("chunk.qv5"));
      GetCapturedStdout();
      whole_file.push_back(byte_at(read_file(dir.path("chunk.qv5")), MAGIC.size()) == RAW_ID ? 1 : 0);
    }
    EXPECT_EQ(flags, whole_file);
    EXPECT_EQ(round_trip(dir, dir.path("o.qv5")), c.input);
  }
}

// A side a frame's samples left out is encoded after all where the side
// written came out past its estimate by more than the judgement allowed,
// as a whole-file compress does: a log whose head is sshd records and
// whose tail is HDFS records shows its sample only the head, so the
// structured side is left out and the raw body comes out long. Each frame
// is held to the smaller of its two bodies encoded whole (the stream set
// at the preset's settings, the raw body at the preset's candidate); a
// frame of a few megabytes of one system alone is the sibling that keeps
// its choice.
TEST(CompressStream, ASideLeftOutIsEncodedAfterAllInAFrameWhoseWinnerOverranItsEstimate) {
  if (!has_codec("ssh")) GTEST_SKIP() << "the ssh codec is not part of this build";
  TempDir dir;
  const struct {
    const char* what;
    Bytes input;
    int64_t chunk_bytes;
  } cases[] = {
      {"sshd records for 35%, then HDFS, one frame", bench::two_part_log(4'000'000, 0.35), DEFAULT_CHUNK_BYTES},
      {"sshd records for 20%, then HDFS, one frame", bench::two_part_log(4'000'000, 0.2), DEFAULT_CHUNK_BYTES},
      // The first frame all sshd, the second sshd for a sixth, then HDFS.
      {"sshd records for 60%, then HDFS, frames of 4 MiB", bench::two_part_log(8'000'000, 0.6), int64_t(4) << 20},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = dir.write(std::to_string(++n) + ".log", c.input), out = dir.path(std::to_string(n) + ".qv5");
    StreamOptions o;
    o.chunk_bytes = c.chunk_bytes;
    const Compressed r = run_compress("ssh", in, out, o);
    const std::vector<FrameInfo> frames = walk_frames(read_file(out));
    detail::LineChunks chunks(in, o.chunk_lines, o.chunk_bytes);
    size_t i = 0;
    for (Bytes chunk; chunks.next(chunk); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      ASSERT_LT(i, frames.size());
      const detail::Candidate preset = detail::candidates_for(chunk.size(), 9, false)[0];
      const uint64_t raw = 2 + detail::run_candidate(preset, chunk, nullptr).size();
      std::unique_ptr<Codec> codec = make_codec("ssh");
      const TextLines lines = split_text_lines(chunk);
      const LinesResult enc = codec->encode_lines(lines.lines, lines.trailing_newline);
      const uint64_t structured = 1 + detail::pack_streams(enc.streams, 9, B_XZ, {}, nullptr).blob.size();
      EXPECT_LE(frames[i].body_len, std::min(raw, structured))
          << "raw " << raw << ", structured " << structured << ", flag " << frames[i].flag;
    }
    EXPECT_EQ(i, frames.size());
    EXPECT_EQ(round_trip(dir, out), c.input);
  }
}

// Writes past `bytes` fail (EFBIG) while alive, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(size_t bytes) : old_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    rlimit small = old_;
    small.rlim_cur = static_cast<rlim_t>(bytes);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int);
};

// A frame of many megabytes sets aside what its running encode does not
// read (the chunk while the stream set encodes, the codec's streams while
// the raw body does) in a scratch file in TMPDIR, and reads it back before
// anything looks at it again: every frame still checks out against its
// chunk and round-trips, nothing stays in TMPDIR, and where TMPDIR cannot
// take it the frame keeps it in memory and writes the same bytes.
TEST(CompressStream, FramesSetAsideWhatTheirEncodeDoesNotRead) {
  TempDir dir;
  const struct {
    const char* what;
    const char* domain;
    Bytes input;
  } cases[] = {
      {"NDJSON events, the stream set first", "json", bench::event_ndjson(10 << 20)},
      {"sshd records then HDFS, the raw body first", "ssh", bench::two_part_log(10 << 20, 0.3)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!has_codec(c.domain)) continue;
    const std::string in = dir.write(std::to_string(++n) + ".in", c.input);
    Bytes written[2];
    for (int unwritable = 0; unwritable < 2; ++unwritable) {
      SCOPED_TRACE(unwritable ? "TMPDIR takes only 4 MiB" : "TMPDIR private");
      test::PrivateTmpdir tmp;
      const std::string out = dir.path(std::to_string(n) + ".qv5");
      if (unwritable) {
        // A missing TMPDIR only moves the scratch to /tmp: a file size
        // limit makes the scratch fail part way, as a full disk does (the
        // output stays far under it).
        FileSizeLimit limit(size_t(4) << 20);
        run_compress(c.domain, in, out);
      } else {
        run_compress(c.domain, in, out);
      }
      EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
      written[unwritable] = read_file(out);
      EXPECT_EQ(round_trip(dir, out), c.input);
    }
    EXPECT_TRUE(written[0] == written[1]);
  }
}

// What is set aside comes back as it went, or not at all: the scratch file
// lies in a directory others may write to and is open to the user's other
// processes (/proc/PID/fd), and a frame whose chunk came back changed would
// check its raw body against the changed chunk. A scratch changed, cut
// short or emptied while the pages wait is an error at back(), never pages
// handed on as they read.
TEST(SetAside, PagesChangedWhileAsideAreRefused) {
  const size_t len = size_t(3) << 20;
  Bytes pattern(len, '\0');
  for (size_t i = 0; i < len; ++i) pattern[i] = static_cast<char>((i * 2654435761u) >> 13);
  const struct {
    const char* what;
    std::function<void(int fd)> change;
    bool refused;
  } cases[] = {
      {"left alone", [](int) {}, false},
      {"a byte changed", [](int fd) { ASSERT_EQ(::pwrite(fd, "\x5a", 1, 4097), 1); }, true},
      {"a page zeroed",
       [](int fd) {
         const Bytes zeros(4096, '\0');
         ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 1 << 20), 4096);
       },
       true},
      {"cut short", [](int fd) { ASSERT_EQ(::ftruncate(fd, 1 << 20), 0); }, true},
      {"emptied", [](int fd) { ASSERT_EQ(::ftruncate(fd, 0), 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::PrivateTmpdir tmp;
    Bytes buffer = pattern;
    detail::SetAside aside;
    aside.put({{buffer.data(), buffer.size()}});
    ASSERT_FALSE(aside.empty());
    // The scratch, as another process of the user's finds it.
    int fd = -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string to = std::filesystem::read_symlink(e.path(), ec).string();
      if (!ec && to.rfind(tmp.dir().path(""), 0) == 0) fd = ::open(e.path().c_str(), O_RDWR | O_CLOEXEC);
    }
    ASSERT_GE(fd, 0);
    c.change(fd);
    ::close(fd);
    if (c.refused) {
      EXPECT_THROW(aside.back(), Error);
    } else {
      aside.back();
      EXPECT_TRUE(buffer == pattern);
    }
  }
}

// Where the scratch takes only part of what is set aside (TMPDIR fills up,
// a file size limit), the pages stay in memory and the part written is
// given back at once, not held in a full TMPDIR while the encode runs.
TEST(SetAside, AScratchThatCannotTakeItAllHoldsNothing) {
  test::PrivateTmpdir tmp;
  const size_t len = size_t(3) << 20;
  Bytes pattern(len, '\0');
  for (size_t i = 0; i < len; ++i) pattern[i] = static_cast<char>(i * 7 + (i >> 12));
  Bytes buffer = pattern;
  detail::SetAside aside;
  {
    FileSizeLimit limit(size_t(2) << 20);
    aside.put({{buffer.data(), buffer.size()}});
  }
  EXPECT_TRUE(aside.empty());
  EXPECT_TRUE(buffer == pattern);
  // What the scratch still holds in TMPDIR.
  uint64_t held = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string to = std::filesystem::read_symlink(e.path(), ec).string();
    struct stat st {};
    if (!ec && to.rfind(tmp.dir().path(""), 0) == 0 && ::stat(e.path().c_str(), &st) == 0)
      held += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  EXPECT_EQ(held, 0u);
  aside.back();
  EXPECT_TRUE(buffer == pattern);
}

// A raw frame is trusted only once its body decoded, as a decompress reads
// it, to its chunk byte for byte, as every other encode written is: a
// payload's own check (xz's, zstd's) vouches for its bytes, not for what
// they decode to.
TEST(CompressStream, ARawFrameIsDecodedBackAgainstItsChunk) {
  Bytes chunk;
  for (int i = 0; i < 4000; ++i) chunk += "line " + std::to_string(i * 7919 % 10007) + " of the chunk\n";
  Bytes other = chunk;
  other[other.size() / 2] = 'X';
  const Bytes xz = xz_compress(chunk, 6), zstd = zstd_compress(chunk, 3);
  const struct {
    const char* what;
    int backend;
    Bytes payload;
    bool same;
  } cases[] = {
      {"xz of the chunk", B_XZ, xz, true},
      {"zstd of the chunk", B_ZSTD, zstd, true},
      {"the chunk stored", B_STORED, chunk, true},
      {"xz of a chunk one byte apart", B_XZ, xz_compress(other, 6), false},
      {"zstd of a chunk one byte apart", B_ZSTD, zstd_compress(other, 3), false},
      {"stored, one byte apart", B_STORED, other, false},
      {"xz of the chunk's head", B_XZ, xz_compress(BytesView(chunk).substr(0, chunk.size() - 1), 6), false},
      {"xz of the chunk and a byte more", B_XZ, xz_compress(chunk + "x", 6), false},
      {"xz cut short", B_XZ, xz.substr(0, xz.size() - 9), false},
      {"xz with bytes after it", B_XZ, xz + "junk", false},
      {"zstd with bytes after it", B_ZSTD, zstd + "junk", false},
      {"stored, a byte short", B_STORED, chunk.substr(1), false},
      {"xz under another back end's id", B_ZSTD, xz, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detail::raw_frame_decodes_to(c.backend, c.payload, chunk), c.same);
  }
}

TEST(CompressStream, ReportLines) {
  ScopedRunCodec codec("vcf");
  TempDir dir;
  const std::string in = dir.write("access.txt", "a\nb\n");
  Compressed r = run_compress("vcf", in, dir.path("o.qv5"));
  ASSERT_EQ(r.report.size(), 4u);
  EXPECT_EQ(r.report[0], "[vcf/stream] access.txt");
  EXPECT_EQ(r.report[1],
            "  original :              4 bytes   (1 frames of <= 500,000 lines / 20,971,520 bytes, 1 raw-fallback)");
  const std::string pct = format_fixed(static_cast<double>(r.size) / 4 * 100, 2);
  EXPECT_EQ(r.report[2], "  QV-5     : " + pad_left(std::to_string(r.size), 14) + " bytes  (" + pct +
                             "% of original)");
  EXPECT_EQ(r.report[3].rfind("  LOSSLESS (byte-for-byte): True   (", 0), 0u);
  EXPECT_NE(r.report[3].find("s, peak memory ~ one chunk, the largest 4 bytes)"), std::string::npos);

  // An empty label counts as absent; a given one is shown.
  StreamOptions o;
  o.preset = 1;  // fast; the preset is not under test
  o.label = "";
  EXPECT_EQ(run_compress("vcf", in, dir.path("o.qv5"), o).report[0], "[vcf/stream] access.txt");
  o.label = "shown";
  EXPECT_EQ(run_compress("vcf", in, dir.path("o.qv5"), o).report[0], "[vcf/stream] shown");

  // Empty input: no division.
  const std::string empty = dir.write("empty.txt", "");
  r = run_compress("vcf", empty, dir.path("e.qv5"));
  EXPECT_EQ(r.report[1],
            "  original :              0 bytes   (0 frames of <= 500,000 lines / 20,971,520 bytes, 0 raw-fallback)");
  EXPECT_EQ(r.report[2], "  QV-5     :             44 bytes  (empty input)");
}

TEST(CompressStream, OpenSourceIsReadToItsEnd) {
  ScopedRunCodec codec("vcf");
  TempDir dir;
  Bytes input;
  for (int i = 0; i < 40; ++i) input += "row " + std::to_string(i % 3) + "\n";
  StringSource src(input, 5);
  StreamOptions o;
  o.preset = 1;  // fast; the preset is not under test
  o.chunk_lines = 16;
  CaptureStdout();
  compress_stream("vcf", src, dir.path("o.qv5"), o);
  auto report = lines_of(GetCapturedStdout());
  EXPECT_EQ(report[0], "[vcf/stream] stream");
  EXPECT_EQ(walk_frames(read_file(dir.path("o.qv5"))).size(), 3u);
  EXPECT_EQ(round_trip(dir, dir.path("o.qv5")), input);
}

// Refusals and failures leave no output file and never clobber one.
TEST(CompressStream, FailuresLeaveNoOutput) {
  TempDir dir;
  const std::string in = dir.write("in.txt", "a\nb\nc\n");
  const std::string out = dir.path("o.qv5");

  {  // a domain that cannot stream
    try {
      run_compress("osm", in, out);
      ADD_FAILURE() << "osm accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "domain 'osm' does not support streaming (use ['columnar', 'json', 'log', "
                   "'ssh', 'vcf'])");
    }
    EXPECT_FALSE(path_exists(out));
  }
  ScopedRunCodec codec("vcf");
  for (int64_t bad : {int64_t(0), int64_t(-1)}) {  // a chunk-line count or byte cut below 1
    StreamOptions o;
    o.preset = 1;  // fast; the preset is not under test
    o.chunk_lines = bad;
    EXPECT_THROW(run_compress("vcf", in, out, o), ValueError);
    o.chunk_lines = DEFAULT_CHUNK_LINES;
    o.chunk_bytes = bad;
    EXPECT_THROW(run_compress("vcf", in, out, o), ValueError);
    EXPECT_FALSE(path_exists(out));
  }
  {  // an input that cannot be opened
    EXPECT_THROW(run_compress("vcf", dir.path("missing.txt"), out), OSError);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.txt"});
  }
  {  // a destination that is a directory fails before the input is read
    StringSource src("a\nb\n");
    ::mkdir(dir.path("sub").c_str(), 0755);
    EXPECT_THROW(compress_stream("vcf", src, dir.path("sub"), fast()), OSError);
    EXPECT_EQ(src.reads(), 0u);
    ::rmdir(dir.path("sub").c_str());
  }
  {  // a codec error in the middle of the run
    StreamOptions o;
    o.preset = 42;  // xz refuses it when the first frame is packed
    EXPECT_THROW(run_compress("vcf", in, out, o), Error);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.txt"});
  }
  {  // a codec whose frames do not decode back: full report, refusal, exit 2
    ScopedRunCodec liar("vcf", true);
    write_file(out, "existing");
    StreamOptions o;
    o.preset = 1;  // fast; the preset is not under test
    o.chunk_lines = 1;
    CaptureStdout();
    int status = -1;
    try {
      compress_stream("vcf", in, out, o);
    } catch (const ExitRequest& e) {
      status = e.status;
    }
    auto report = lines_of(GetCapturedStdout());
    EXPECT_EQ(status, 2);
    ASSERT_EQ(report.size(), 5u);
    EXPECT_NE(report[1].find("(3 frames of <= 1 lines"), std::string::npos);
    EXPECT_EQ(report[3].rfind("  LOSSLESS (byte-for-byte): False   (", 0), 0u);
    EXPECT_EQ(report[4], "  !! REFUSING TO TRUST THIS OUTPUT");
    EXPECT_EQ(read_file(out), "existing");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.txt", "o.qv5"}));
  }
}

// The real line codecs, chunk sizes 1, 2 and one chunk for everything.
TEST(CompressStream, RealCodecsRoundTrip) {
  Bytes ssh;
  const char* users[] = {"root", "admin", "git", "ubuntu"};
  for (int i = 0; i < 60; ++i) {
    ssh += "Dec 10 06:" + std::to_string(10 + i % 50) + ":4" + std::to_string(i % 10) +
           " LabSZ sshd[" + std::to_string(24200 + i) + "]: Failed password for " +
           users[i % 4] + " from 173.234.31." + std::to_string(i) + " port " +
           std::to_string(38000 + i * 3) + " ssh2\n";
    if (i % 17 == 0) ssh += "odd line \x80\xfe with\rcarriage return\n";
  }
  ssh += "Dec 10 07:00:00 LabSZ sshd[1]: Connection closed by 10.0.0.1 [preauth]";
  Bytes csv = "id,name,score,when\n";
  for (int i = 0; i < 60; ++i)
    csv += std::to_string(i) + ",name" + std::to_string(i % 7) + "," + std::to_string(i * 1.5) +
           ",2024-01-" + std::to_string(10 + i % 20) + "\n";
  csv += "61,\xe9t\xe9,3.5\r\n";

  struct Case {
    const char* domain;
    const Bytes* input;
  };
  int tested = 0;
  TempDir dir;
  for (const Case& c : {Case{"ssh", &ssh}, Case{"columnar", &csv}}) {
    if (!has_codec(c.domain)) continue;
    ++tested;
    const std::string in = dir.write(std::string(c.domain) + ".txt", *c.input);
    for (int64_t chunk : {int64_t(1), int64_t(2), DEFAULT_CHUNK_LINES}) {
      SCOPED_TRACE(std::string(c.domain) + " chunk " + std::to_string(chunk));
      StreamOptions o;
      o.preset = 1;  // fast; the preset is not under test
      o.chunk_lines = chunk;
      o.preset = 1;
      const std::string out = dir.path("o.qv5");
      Compressed r = run_compress(c.domain, in, out, o);
      EXPECT_EQ(r.report[3].rfind("  LOSSLESS (byte-for-byte): True", 0), 0u);
      EXPECT_EQ(qv5_codec_id(out), CODEC_ID.at(c.domain));
      EXPECT_EQ(round_trip(dir, out), *c.input);
    }
  }
  if (tested == 0) GTEST_SKIP() << "no real line codec in this build";
}

// Lines of a codec's shape whose length varies a lot: most short, some
// ten times the rest, a few longer than the byte cut of the test.
Bytes shaped_lines(const std::string& domain, size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  auto filler = [&](size_t n) {
    static const char* words[] = {"alpha", "beta", "gamma", "delta", "error", "timeout", "user", "node"};
    std::string s;
    while (s.size() < n) s += std::string(words[rng() % 8]) + (rng() % 3 ? " " : "-");
    return s.substr(0, n);
  };
  auto length = [&] {
    const uint32_t r = rng() % 100;
    return r < 80 ? 10 + rng() % 60 : r < 97 ? 300 + rng() % 600 : 3000 + rng() % 3000;
  };
  Bytes out = domain == "columnar" ? "id,level,message\n" : "";
  for (uint64_t i = 0; out.size() < bytes; ++i) {
    const std::string id = std::to_string(1000 + i);
    const std::string text = filler(length());
    if (domain == "ssh")
      out += "Dec 10 06:55:" + std::to_string(10 + i % 50) + " LabSZ sshd[" + id + "]: Invalid user " + text +
             " from 173.234.31." + std::to_string(i % 250) + "\n";
    else if (domain == "json")
      out += "{\"ts\":" + id + ",\"event\":\"" + (i % 3 ? "click" : "view") + "\",\"msg\":\"" + text + "\"}\n";
    else if (domain == "columnar")
      out += id + "," + (i % 4 ? "INFO" : "WARN") + ",\"" + text + "\"\n";
    else if (domain == "vcf")
      out += "chr1\t" + id + "\t.\tA\tG\t50\tPASS\tNOTE=" + text + "\n";
    else
      out += "2024-01-10 06:55:" + std::to_string(10 + i % 50) + " INFO worker[" + id + "] " + text + "\n";
  }
  return out;
}

// Whatever the line lengths, a frame holds at most the byte cut: long lines
// cut more frames than the line count alone would (one frame here), lines
// longer than the cut are split, and every file decodes back, on each codec.
TEST(CompressStream, FramesAreCutByBytes) {
  TempDir dir;
  int tested = 0;
  for (const char* domain : {"ssh", "json", "columnar", "log", "vcf"}) {
    if (!has_codec(domain)) continue;
    ++tested;
    for (uint32_t seed : {1u, 2u}) {
      const Bytes input = shaped_lines(domain, 40000, seed);
      const std::string in = dir.write("in.txt", input);
      for (int64_t cut : {int64_t(2048), int64_t(5000)}) {
        SCOPED_TRACE(std::string(domain) + " seed " + std::to_string(seed) + " cut " + std::to_string(cut));
        StreamOptions o;
        o.preset = 1;  // fast; the preset is not under test
        o.chunk_bytes = cut;
        Compressed r = run_compress(domain, in, dir.path("o.qv5"), o);
        const size_t frames = walk_frames(read_file(dir.path("o.qv5"))).size();
        EXPECT_GE(frames, (input.size() + static_cast<size_t>(cut) - 1) / static_cast<size_t>(cut));
        ASSERT_EQ(r.report.size(), 4u);
        EXPECT_NE(r.report[1].find("(" + std::to_string(frames) + " frames of <= 500,000 lines / " +
                                   group_digits(cut) + " bytes, "),
                  std::string::npos)
            << r.report[1];
        // The report names the largest chunk, which is never over the cut.
        const size_t at = r.report[3].find("the largest ");
        ASSERT_NE(at, std::string::npos) << r.report[3];
        Bytes largest = r.report[3].substr(at + 12);
        largest.erase(std::remove(largest.begin(), largest.end(), ','), largest.end());
        EXPECT_LE(std::stoll(largest), cut);
        EXPECT_EQ(r.report[3].rfind("  LOSSLESS (byte-for-byte): True", 0), 0u);
        EXPECT_EQ(round_trip(dir, dir.path("o.qv5")), input);
      }
    }
  }
  if (tested < 2) GTEST_SKIP() << "fewer than two real line codecs in this build";
}

}  // namespace
}  // namespace qv5::stest
