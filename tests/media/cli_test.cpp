// `qv5 media`: golden lines and statuses through the real program.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/escape.hpp"
#include "media/internal.hpp"
#include "support.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::media {
namespace {

using qv5::test::ProgramResult;
using qv5::test::TempDir;
using namespace qv5::media::test;

ProgramResult media(std::vector<std::string> words, const std::string& cwd) {
  words.insert(words.begin(), "media");
  return qv5::test::run_program(std::string(QV5_BIN_DIR) + "/qv5", words, cwd);
}

struct Row {
  std::vector<std::string> words;
  std::string out, err;
  int status;
};

TEST(MediaCli, GoldenLines) {
  TempDir dir;
  build({pattern(8, 8, 1), pattern(8, 8, 2), pattern(8, 8, 9)}, dir.path("m.bin"));
  const std::string size = std::to_string(slurp(dir.path("m.bin")).size());
  const std::string sha1 = qv5::hex_encode(detail::index(dir.path("m.bin")).records[1].sha).substr(0, 16);
  // Tampered copies: a payload byte, and the stored global hash alone.
  Bytes b = slurp(dir.path("m.bin"));
  const uint64_t ps = 81 + 3 * 181;
  Bytes t = b;
  t[ps + detail::index(dir.path("m.bin")).records[2].off + 40] ^= 1;
  dir.write("t.bin", t);
  const uint64_t global_at = 17 + 3 * 181;
  Bytes g = b;
  g[global_at + 31] ^= 1;
  dir.write("g2.bin", g);
  // Index records 0 and 1 swapped: each frame still matches its own hash,
  // only the order against the global hash shows it.
  Bytes sw = b;
  std::swap_ranges(sw.begin() + 17, sw.begin() + 17 + 181, sw.begin() + 17 + 181);
  dir.write("s2.bin", sw);
  // The rate 30 made 6.25, and one byte appended.
  Bytes f = b;
  f[16] ^= 0x01;
  f[15] ^= 0x80;
  dir.write("f2.bin", f);
  dir.write("a2.bin", b + Bytes(1, '\0'));
  // The same damage in files of the first layout, which no header digest
  // covers: their frames and global hash are checked as before.
  const Bytes ob = old_layout(b);
  dir.write("old.bin", ob);
  g = ob;
  g[global_at + 31] ^= 1;
  dir.write("g.bin", g);
  sw = ob;
  std::swap_ranges(sw.begin() + 17, sw.begin() + 17 + 181, sw.begin() + 17 + 181);
  dir.write("s.bin", sw);
  dir.write("a.bin", ob + Bytes(1, '\0'));
  const std::string old_size = std::to_string(ob.size());
  const std::string old_note =
      " is of the older layout: its header and index are not covered by a digest, only its frames were checked\n";
  const std::string damaged = ": not a valid QV-5 media container (its header or index is damaged: they do not match their digest)\n";
  // 2500 and 3500 bytes: KB rounds half to even.
  build_payloads({Bytes(2238, 'a')}, dir.path("k25.bin"));
  build_payloads({Bytes(3238, 'a')}, dir.path("k35.bin"));
  // The clip of frames 1, 1, 2 made in process, for its size.
  const uint64_t clip_bytes = clip(dir.path("m.bin"), {1, 1, 2}, dir.path("c0.bin")).bytes;
  const std::string kb_of_clip = std::to_string((clip_bytes + 500) / 1000);
  dir.write("clip.y4m", "YUV4MPEG2 W4 H2 F30:1\nFRAME\n01234567abcdFRAME\n76543210abcdFRAME\n01234567abcd");
  // More frames than a container takes: the report says what was left out.
  Bytes long_clip = "YUV4MPEG2 W2 H2 Cmono\n";
  for (int i = 0; i < 121; ++i) long_clip += "FRAME\n" + Bytes(4, static_cast<char>(i));
  dir.write("long.y4m", long_clip);
  dir.write("exact.y4m", long_clip.substr(0, long_clip.size() - 10));
  const uint64_t first120 = build(frames_from_video(dir.path("long.y4m"), 120), dir.path("l0.bin")).bytes;
  const std::string kb120 = std::to_string((first120 + 500) / 1000);

  const Row rows[] = {
      {{"info", "m.bin"},
       "{'frames': 3, 'fps': 30.0, 'duration_s': 0.07, 'resolution': '8x8', 'bytes': " + size + "}\n", "", 0},
      {{"verify", "m.bin"}, "verify: ok=True\n", "", 0},
      {{"verify", "t.bin"}, "verify: ok=False, tampered_frame=2\n", "", 2},
      {{"verify", "g.bin"}, "verify: ok=False\n", "note: g.bin" + old_note, 2},
      {{"verify", "old.bin"}, "verify: ok=True\n", "note: old.bin" + old_note, 0},
      {{"verify", "a.bin"}, "verify: ok=True\n", "note: a.bin" + old_note, 0},
      {{"info", "old.bin"},
       "{'frames': 3, 'fps': 30.0, 'duration_s': 0.07, 'resolution': '8x8', 'bytes': " + old_size + "}\n", "", 0},
      {{"query", "old.bin", "time", "0", " 0.04"}, "[0, 1]\n", "", 0},
      {{"get", "old.bin", "1", "o.png"}, "frame 1 -> o.png  sha256=" + sha1 + "\u2026\n", "", 0},
      // In the current layout every reader refuses a changed header or
      // index field and a byte appended, before answering from them.
      {{"verify", "g2.bin"}, "", "error: g2.bin" + damaged, 2},
      {{"verify", "s2.bin"}, "", "error: s2.bin" + damaged, 2},
      {{"verify", "f2.bin"}, "", "error: f2.bin" + damaged, 2},
      {{"info", "f2.bin"}, "", "error: f2.bin" + damaged, 2},
      {{"query", "f2.bin", "time", "0.05", "0.15"}, "", "error: f2.bin" + damaged, 2},
      {{"query", "s2.bin", "similar", "0"}, "", "error: s2.bin" + damaged, 2},
      {{"get", "g2.bin", "0"}, "", "error: g2.bin" + damaged, 2},
      {{"export", "s2.bin", "x.gif", "0"}, "", "error: s2.bin" + damaged, 2},
      {{"verify", "a2.bin"}, "",
       "error: a2.bin: not a valid QV-5 media container (it holds 1 bytes after its last frame)\n", 2},
      {{"info", "a2.bin"}, "",
       "error: a2.bin: not a valid QV-5 media container (it holds 1 bytes after its last frame)\n", 2},
      {{"query", "a2.bin", "cuts"}, "",
       "error: a2.bin: not a valid QV-5 media container (it holds 1 bytes after its last frame)\n", 2},
      {{"clip", "a2.bin", "x.bin", "0"}, "",
       "error: a2.bin: not a valid QV-5 media container (it holds 1 bytes after its last frame)\n", 2},
      {{"get", "m.bin", "01"}, "frame 01 -> (in-memory)  sha256=" + sha1 + "\u2026\n", "", 0},
      {{"get", "m.bin", " 1 ", "f.png"}, "frame  1  -> f.png  sha256=" + sha1 + "\u2026\n", "", 0},
      {{"query", "m.bin", "time", "0", " 0.04"}, "[0, 1]\n", "", 0},
      {{"query", "m.bin", "motion"}, "[]\n", "", 0},
      {{"query", "m.bin", "motion", "-5"}, "[1, 2]\n", "", 0},
      {{"query", "m.bin", "cuts"}, "[]\n", "", 0},
      {{"query", "m.bin", "similar", "0"}, "[1, 2]\n", "", 0},
      {{"query", "missing.bin", "sideways"}, "", "query kinds: time t0 t1 | motion [z] | cuts | similar i\n", 2},
      {{"clip", "m.bin", "c.bin", "1, 1,2"}, "clip 3 frames -> c.bin (" + kb_of_clip + " KB, verified)\n", "", 0},
      {{"clip", "k25.bin", "c25.bin", "0"}, "clip 1 frames -> c25.bin (2 KB, verified)\n", "", 0},
      {{"clip", "k35.bin", "c35.bin", "0"}, "clip 1 frames -> c35.bin (4 KB, verified)\n", "", 0},
      {{"export", "m.bin", "a.gif", "0,1,2"}, "exported -> a.gif\n", "", 0},
      {{"redact", "m.bin", "r.bin", "1,1"}, "redacted 1 frames -> r.bin\n", "", 0},
      {{"build", "clip.y4m", "y.bin"}, "built 3 frames -> y.bin (1 KB)\n", "", 0},
      {{"build", "clip.y4m", "y2.bin", "2"}, "built 2 frames -> y2.bin (1 KB)\n", "", 0},
      {{"build", "long.y4m", "l.bin"}, "built 120 frames -> l.bin (" + kb120 + " KB)\n",
       "note: the source holds more than 120 frames; only the first 120 were kept\n", 0},
      {{"build", "exact.y4m", "e.bin"}, "built 120 frames -> e.bin (" + kb120 + " KB)\n", "", 0},
      {{}, "", "usage: qv5 media build|info|query|get|clip|export|redact|verify ...\n", 2},
      {{"Build"}, "", "unknown media op: Build\n", 2},
      {{"info"}, "", "usage: qv5 media info FILE\nqv5 media info: error: the following arguments are required: FILE\n", 2},
      // A word that is no number is refused by the operation's parser,
      // naming the argument it was for.
      {{"clip", "m.bin", "x.bin", "1,,2"}, "",
       "usage: qv5 media clip FILE OUT I,J,...\nqv5 media clip: error: argument I,J,...: invalid int value: ''\n", 2},
      {{"get", "m.bin", "x"}, "", "usage: qv5 media get FILE I [OUT.png]\nqv5 media get: error: argument I: invalid int value: 'x'\n", 2},
      {{"get", "m.bin", "1" + std::string(30, '0')}, "",
       "usage: qv5 media get FILE I [OUT.png]\nqv5 media get: error: argument I: invalid int value: '1" +
           std::string(30, '0') + "'\n",
       2},
      {{"query", "m.bin", "similar", "one"}, "",
       "usage: qv5 media query FILE similar I\nqv5 media query: error: argument I: invalid int value: 'one'\n", 2},
      {{"query", "m.bin", "time", "0", "soon"}, "",
       "usage: qv5 media query FILE time T0 T1\nqv5 media query: error: argument T1: invalid float value: 'soon'\n", 2},
      // A threshold or time that is no finite number answers every frame or none.
      {{"query", "m.bin", "motion", "nan"}, "",
       "usage: qv5 media query FILE motion [Z]\nqv5 media query: error: argument Z: must be a finite number, got nan\n", 2},
      {{"query", "m.bin", "motion", "1e400"}, "",
       "usage: qv5 media query FILE motion [Z]\nqv5 media query: error: argument Z: must be a finite number, got 1e400\n",
       2},
      {{"query", "m.bin", "time", "NaN", "1"}, "",
       "usage: qv5 media query FILE time T0 T1\nqv5 media query: error: argument T0: must be a finite number, got NaN\n", 2},
      {{"query", "m.bin", "time", "0", " Infinity "}, "",
       "usage: qv5 media query FILE time T0 T1\nqv5 media query: error: argument T1: must be a finite number, got  "
       "Infinity \n",
       2},
      // A dash-word that is no plain negative number reads as an option.
      {{"query", "m.bin", "motion", "-inf"}, "",
       "usage: qv5 media query FILE motion [Z]\nqv5 media query: error: unrecognized arguments: -inf\n", 2},
      {{"info", "k25.bin.missing"}, "", "error: k25.bin.missing: no such file\n", 2},
      // A source that fails verify gives no copy, whichever frames are asked for.
      {{"verify", "s.bin"}, "verify: ok=False\n", "note: s.bin" + old_note, 2},
      {{"clip", "t.bin", "t2.bin", "2"}, "", "error: t.bin fails verify (frame 2 does not match its hash): no copy is made from it\n", 2},
      {{"clip", "t.bin", "t2.bin", "0"}, "", "error: t.bin fails verify (frame 2 does not match its hash): no copy is made from it\n", 2},
      {{"redact", "t.bin", "t2.bin", "2"}, "", "error: t.bin fails verify (frame 2 does not match its hash): no copy is made from it\n", 2},
      {{"clip", "s.bin", "t2.bin", "0,1"}, "", "error: s.bin fails verify (its frames do not match the container's hash): no copy is made from it\n", 2},
      {{"redact", "s.bin", "t2.bin", "2"}, "", "error: s.bin fails verify (its frames do not match the container's hash): no copy is made from it\n", 2},
      {{"redact", "g.bin", "t2.bin", "0"}, "", "error: g.bin fails verify (its frames do not match the container's hash): no copy is made from it\n", 2},
      {{"info", "clip.y4m"}, "",
       "error: clip.y4m: not a valid QV-5 media container (it is damaged, cut short or another kind of file)\n", 2},
  };
  for (const Row& r : rows) {
    const ProgramResult got = media(r.words, dir.dir());
    std::string shown;
    for (const auto& w : r.words) shown += "[" + w + "]";
    EXPECT_EQ(got.out, r.out) << shown;
    EXPECT_EQ(got.err, r.err) << shown;
    EXPECT_EQ(got.status, r.status) << shown;
  }
  auto ix = detail::index(dir.path("m.bin"));
  EXPECT_EQ(slurp(dir.path("f.png")), detail::payload(ix, ix.records[1]));
  EXPECT_EQ(slurp(dir.path("c.bin")), slurp(dir.path("c0.bin")));
  EXPECT_FALSE(path_exists(dir.path("t2.bin")));
  EXPECT_FALSE(path_exists(dir.path("x.bin")));
  EXPECT_FALSE(path_exists(dir.path("x.gif")));
  EXPECT_EQ(slurp(dir.path("o.png")), detail::payload(ix, ix.records[1]));
  EXPECT_TRUE(verify(dir.path("c.bin")).first);
  EXPECT_TRUE(verify(dir.path("r.bin")).first);
}

// A file made from another claims no more than its source proved. A file of
// the first layout has no digest over its header and index, so a changed
// rate, time, shape or feature still passes verify (with its note); a copy
// stamped with a fresh digest would vouch for the change. Every operation of
// `qv5 media` runs on such sources: the ones that write a container from it
// keep its layout and say so, the others write none.
TEST(MediaCli, CopiesOfOlderLayoutFilesClaimNoMoreThanTheirSource) {
  TempDir dir;
  build({pattern(8, 8, 1), pattern(8, 8, 2), pattern(8, 8, 3), pattern(8, 8, 4)}, dir.path("new.bin"), 25.0);
  const Bytes current = slurp(dir.path("new.bin"));
  const Bytes old = old_layout(current);
  const auto rec_at = [](size_t i) { return 17 + 181 * i; };
  struct Source {
    const char* name;
    Bytes bytes;
  };
  const auto changed = [&](size_t at, char mask) {
    Bytes b = old;
    b[at] ^= mask;
    return b;
  };
  const Source sources[] = {
      {"new.bin", current},
      {"old.bin", old},
      {"fps.bin", changed(16, 0x01)},                  // 25 made 6.25
      {"time.bin", changed(rec_at(2) + 15, 0x01)},     // frame 2's time
      {"shape.bin", changed(rec_at(0) + 16, 0x01)},    // frame 0's height
      {"channels.bin", changed(rec_at(1) + 20, 0x02)}, // frame 1's channel count
      {"feature.bin", changed(rec_at(3) + 60, 0x01)},  // frame 3's feature
  };
  for (const Source& s : sources) dir.write(s.name, s.bytes);

  // Every operation, with its words (SRC: the source, OUT: an output path);
  // `derives` marks those that write a container made from SRC.
  struct Road {
    std::vector<std::string> words;
    bool derives;
  };
  const Road roads[] = {
      {{"build", "SRC", "OUT"}, false},
      {{"info", "SRC"}, false},
      {{"verify", "SRC"}, false},
      {{"get", "SRC", "0", "OUT"}, false},
      {{"query", "SRC", "time", "0", "1"}, false},
      {{"clip", "SRC", "OUT", "3,0,1"}, true},
      {{"export", "SRC", "OUT", "0,1"}, false},
      {{"redact", "SRC", "OUT", "1"}, true},
  };
  // The operations the program itself names; one without a row fails here.
  const std::string usage = media({}, dir.dir()).err;
  const std::string head = "usage: qv5 media ";
  ASSERT_EQ(usage.rfind(head, 0), 0u) << usage;
  std::vector<std::string> ops;
  for (size_t at = head.size(), end;; at = end + 1) {
    end = usage.find_first_of("| ", at);
    ops.push_back(usage.substr(at, end - at));
    if (usage[end] == ' ') break;
  }
  std::vector<std::string> listed;
  for (const Road& r : roads) listed.push_back(r.words[0]);
  std::sort(ops.begin(), ops.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, ops) << "every media operation needs a row in this table";

  const std::string note =
      " is of the older layout: its header and index are not covered by a digest, only its frames were checked";
  for (const Road& road : roads) {
    for (const Source& s : sources) {
      const bool is_old = s.bytes.starts_with("QV5VID01");
      const std::string out = road.words[0] + "-" + s.name;
      std::vector<std::string> words;
      for (const std::string& w : road.words) words.push_back(w == "SRC" ? s.name : w == "OUT" ? out : w);
      const std::string shown = "[" + road.words[0] + " " + s.name + "]";
      const ProgramResult got = media(words, dir.dir());
      const Bytes made = path_exists(dir.path(out)) ? slurp(dir.path(out)) : Bytes();
      if (!road.derives) {
        EXPECT_FALSE(made.starts_with("QV5VID")) << shown << ": writes a container from another; mark it `derives`";
        continue;
      }
      // Old files can still be clipped and redacted, and the copy says as
      // much as its source did: its layout, its note, its header.
      EXPECT_EQ(got.status, 0) << shown << got.err;
      EXPECT_EQ(got.err, is_old ? "note: " + std::string(s.name) + note + "; " + out +
                                      " is written in that layout too, as nothing proved them\n"
                                : "")
          << shown;
      EXPECT_EQ(made.substr(0, 8), s.bytes.substr(0, 8)) << shown;
      const ProgramResult checked = media({"verify", out}, dir.dir());
      EXPECT_EQ(checked.out, "verify: ok=True\n") << shown;
      EXPECT_EQ(checked.err, is_old ? "note: " + out + note + "\n" : "") << shown;
      EXPECT_EQ(checked.status, 0) << shown;
      EXPECT_EQ(detail::index(dir.path(out)).fps, detail::index(dir.path(s.name)).fps) << shown;
    }
  }
}

// Frame times follow the rate the y4m header records, divided by EVERY; a
// header without one counts as 30 frames a second.
TEST(MediaCli, BuildTakesTheRateFromTheY4mHeader) {
  TempDir dir;
  auto clip = [](const std::string& rate) {
    Bytes y = "YUV4MPEG2 W2 H2 Cmono" + rate + "\n";
    for (int i = 0; i < 12; ++i) y += "FRAME\n" + Bytes(4, static_cast<char>(i * 20));
    return y;
  };
  dir.write("f10.y4m", clip(" F10:1"));
  dir.write("f25.y4m", clip(" F25:1"));
  dir.write("none.y4m", clip(""));
  dir.write("bad.y4m", clip(" F10:0"));
  const Row rows[] = {
      {{"build", "f10.y4m", "f10.bin"}, "built 12 frames -> f10.bin (3 KB)\n", "", 0},
      {{"query", "f10.bin", "time", "0.5", "2"}, "[5, 6, 7, 8, 9, 10, 11]\n", "", 0},
      {{"build", "f10.y4m", "h10.bin", "2"}, "built 6 frames -> h10.bin (2 KB)\n", "", 0},
      {{"query", "h10.bin", "time", "0.5", "2"}, "[3, 4, 5]\n", "", 0},
      {{"build", "f25.y4m", "f25.bin"}, "built 12 frames -> f25.bin (3 KB)\n", "", 0},
      {{"query", "f25.bin", "time", "0.19", "0.3"}, "[5, 6, 7]\n", "", 0},
      {{"build", "none.y4m", "none.bin"}, "built 12 frames -> none.bin (3 KB)\n", "", 0},
      {{"query", "none.bin", "time", "0.09", "0.21"}, "[3, 4, 5, 6]\n", "", 0},
      {{"build", "bad.y4m", "bad.bin"}, "built 12 frames -> bad.bin (3 KB)\n", "", 0},
      {{"query", "bad.bin", "time", "0.09", "0.21"}, "[3, 4, 5, 6]\n", "", 0},
  };
  for (const Row& r : rows) {
    const ProgramResult got = media(r.words, dir.dir());
    std::string shown;
    for (const auto& w : r.words) shown += "[" + w + "]";
    EXPECT_EQ(got.out, r.out) << shown;
    EXPECT_EQ(got.err, r.err) << shown;
    EXPECT_EQ(got.status, r.status) << shown;
  }
}

}  // namespace
}  // namespace qv5::media
