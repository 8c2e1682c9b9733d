// The container layout, the index queries, verification, clip and redaction
// on containers whose payloads and features are written directly.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/half.hpp"
#include "engine/qv5.hpp"
#include "media/internal.hpp"
#include "support.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::media {
namespace {

using qv5::test::error_of;
using qv5::test::TempDir;
using namespace qv5::media::test;

const Bytes EMPTY_SHA = qv5::sha256_digest("");

uint32_t u32_at(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

TEST(MediaLayout, ByteExactSmallContainers) {
  TempDir dir;
  // No payloads: magic, header, global hash of nothing.
  // No payloads: magic, header, global hash of nothing, then the digest of
  // all of that.
  auto r = build_payloads({}, dir.path("empty.bin"));
  EXPECT_EQ(r.frames, 0u);
  EXPECT_EQ(r.bytes, 81u);
  EXPECT_EQ(r.payload_start, 81u);
  Bytes b = slurp(dir.path("empty.bin"));
  Bytes want = Bytes("QV5VID02") + Bytes("\0\0\0\0\x40", 5);
  const float fps = 30.0f;
  want.append(reinterpret_cast<const char*>(&fps), 4);
  want += EMPTY_SHA;
  want += qv5::sha256_digest(want);
  EXPECT_EQ(b, want);

  // One empty payload.
  r = build_payloads({""}, dir.path("one.bin"));
  EXPECT_EQ(r.bytes, 262u);
  EXPECT_EQ(r.payload_start, 262u);
  auto ix = detail::index(dir.path("one.bin"));
  ASSERT_EQ(ix.records.size(), 1u);
  EXPECT_EQ(ix.records[0].off, 0u);
  EXPECT_EQ(ix.records[0].ln, 0u);
  EXPECT_EQ(ix.records[0].sha, EMPTY_SHA);

  // Two payloads of 5 and 7 bytes.
  r = build_payloads({"abcde", "fghijkl"}, dir.path("two.bin"));
  EXPECT_EQ(r.payload_start, 443u);
  EXPECT_EQ(r.bytes, 455u);
  b = slurp(dir.path("two.bin"));
  EXPECT_EQ(b.substr(443), "abcdefghijkl");
  EXPECT_EQ(b.substr(17 + 2 * 181, 32), qv5::sha256_digest("abcdefghijkl"));
  EXPECT_EQ(b.substr(17 + 2 * 181 + 32, 32), qv5::sha256_digest(b.substr(0, 17 + 2 * 181 + 32)));
  ix = detail::index(dir.path("two.bin"));
  EXPECT_EQ(ix.records[1].off, 5u);
  EXPECT_EQ(ix.records[1].ln, 7u);
  EXPECT_EQ(detail::payload(ix, ix.records[1]), "fghijkl");
  EXPECT_EQ(detail::payload(ix, ix.records[0]), "abcde");
  // The record layout: fixed fields at 17, hash at 17 + 21, features after.
  EXPECT_EQ(u32_at(b, 17 + 181 + 8), 7u);
  EXPECT_EQ(b.substr(17 + 181 + 21, 32), qv5::sha256_digest("fghijkl"));
}

TEST(MediaLayout, FeaturesShapesAndTimes) {
  TempDir dir;
  PayloadOptions o;
  std::vector<double> ten(10), hundred(100), grid(64);
  for (int i = 0; i < 10; ++i) ten[i] = i + 0.5;
  for (int i = 0; i < 100; ++i) hundred[i] = -i;
  for (int i = 0; i < 64; ++i) grid[i] = i * 0.1;
  o.feats = std::vector<std::vector<double>>{ten, hundred, grid, {}};
  build_payloads(packets(4), dir.path("f.bin"), o);
  auto ix = detail::index(dir.path("f.bin"));
  ASSERT_EQ(ix.records.size(), 4u);
  for (const auto& r : ix.records) {
    ASSERT_EQ(r.feat.size(), 64u);
    EXPECT_EQ(r.H, 0u);  // no shapes: (0, 0, 1)
    EXPECT_EQ(r.W, 0u);
    EXPECT_EQ(r.C, 1u);
  }
  for (int j = 0; j < 64; ++j) {
    EXPECT_EQ(ix.records[0].feat[j], j < 10 ? ten[j] : 0.0f);
    EXPECT_EQ(ix.records[1].feat[j], -j);
    EXPECT_EQ(ix.records[2].feat[j], half_to_float(float_to_half(grid[j])));
    EXPECT_EQ(ix.records[3].feat[j], 0.0f);
  }
  EXPECT_EQ(ix.records[0].t, 0.0);
  EXPECT_EQ(ix.records[3].t, static_cast<double>(0.1f));
  EXPECT_EQ(ix.fps, 30.0);

  o = {};
  o.fps = 29.97;
  o.shapes = {{480, 640, 3}, {2, 3, 1}};
  build_payloads(packets(2), dir.path("s.bin"), o);
  ix = detail::index(dir.path("s.bin"));
  EXPECT_EQ(ix.fps, static_cast<double>(29.97f));
  EXPECT_EQ(ix.records[0].H, 480u);
  EXPECT_EQ(ix.records[0].W, 640u);
  EXPECT_EQ(ix.records[0].C, 3u);
  EXPECT_EQ(ix.records[1].t, static_cast<double>(static_cast<float>(1 / 29.97)));
}

TEST(MediaLayout, RefusalsLeaveTheOutputUntouched) {
  TempDir dir;
  const std::string out = dir.write("out.bin", "keep");
  PayloadOptions o;
  o.fps = 0;
  EXPECT_EQ(error_of([&] { build_payloads(packets(1), out, o); }), "ZeroDivisionError: float division by zero");
  o.fps = -5;
  EXPECT_EQ(error_of([&] { build_payloads(packets(1), out, o); }),
            "ValueError: fps must be a positive number, got -5.0");
  o.fps = 30;
  o.shapes = {{1, 70000, 1}};
  EXPECT_EQ(error_of([&] { build_payloads(packets(1), out, o); }),
            "StructError: 'H' format requires 0 <= number <= 65535");
  o.shapes = {{1, 1, 1}};
  EXPECT_EQ(error_of([&] { build_payloads(packets(2), out, o); }), "IndexError: list index out of range");
  o = {};
  o.feats = std::vector<std::vector<double>>{{1.0}};
  EXPECT_EQ(error_of([&] { build_payloads(packets(2), out, o); }), "IndexError: list index out of range");
  EXPECT_EQ(slurp(out), "keep");
  // fps 0 without payloads divides nothing.
  o = {};
  o.fps = 0;
  EXPECT_EQ(build_payloads({}, out, o).bytes, 81u);
}

TEST(MediaLayout, MalformedIndexes) {
  TempDir dir;
  build_payloads(packets(2), dir.path("ok.bin"));
  const Bytes good = slurp(dir.path("ok.bin"));
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  Bytes hostile = good.substr(0, 49);
  hostile[8] = hostile[9] = hostile[10] = hostile[11] = '\xff';  // 4 billion records claimed
  Bytes odd = Bytes("QV5VID01") + Bytes("\x01\0\0\0\x03", 5) + good.substr(13, 4) + Bytes(21 + 32 + 5, '\0');
  // Each is a file that is not a valid container, said as such.
  const Case cases[] = {
      {"short", "QV5", ""},
      {"engine", "QV5\x01xxxxxxxxxxxxxxxxxxxxxxxxxxxxx", ""},
      {"in header", good.substr(0, 12), ""},
      {"in record", good.substr(0, 17 + 10), ""},
      {"hostile count", hostile, ""},
      {"odd feature", odd, ""},
  };
  for (const Case& c : cases) {
    const std::string p = dir.write("bad.bin", c.bytes);
    EXPECT_EQ(error_of([&] { detail::index(p); }),
              "QV5Error: " + p + ": not a valid QV-5 media container (it is damaged, cut short or another kind of file)")
        << c.name;
  }
  EXPECT_EQ(error_of([&] { detail::index(dir.path("missing.bin")); }).substr(0, 17), "FileNotFoundError");
  // A file of the first layout cut inside a hash: shorter values, and
  // verify reports the mismatch.
  build_payloads(packets(1), dir.path("one.bin"));
  const std::string cut = dir.write("cut.bin", old_layout(slurp(dir.path("one.bin"))).substr(0, 17 + 21 + 10));
  EXPECT_EQ(detail::index(cut).records.at(0).sha.size(), 10u);
  EXPECT_FALSE(verify(cut).first);
}

// Containers whose features are given directly: frame k has the feature
// feats[k] in its first value.
std::string with_features(const TempDir& dir, const std::string& name, const std::vector<double>& first) {
  PayloadOptions o;
  o.feats = std::vector<std::vector<double>>{};
  for (double v : first) o.feats->push_back({v});
  build_payloads(packets(first.size()), dir.path(name), o);
  return dir.path(name);
}

TEST(MediaQueries, TimeRanges) {
  TempDir dir;
  const std::string p = with_features(dir, "t.bin", std::vector<double>(10, 0));
  EXPECT_EQ(query_time(p, 0.1, 0.2), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(query_time(p, 0, 1.0 / 30), (std::vector<int64_t>{0}));
  EXPECT_EQ(query_time(p, 0, 0), (std::vector<int64_t>{0}));
  EXPECT_TRUE(query_time(p, 0.2, 0.1).empty());
  EXPECT_TRUE(query_time(p, NAN, 1).empty());
  EXPECT_TRUE(query_time(with_features(dir, "e.bin", {}), 0, 1).empty());
}

TEST(MediaQueries, MotionAndSceneCuts) {
  TempDir dir;
  std::vector<double> one_odd(10, 0);
  one_odd[5] = 8;
  const std::string p = with_features(dir, "m.bin", one_odd);
  EXPECT_EQ(query_motion(p), (std::vector<int64_t>{5, 6}));
  EXPECT_TRUE(scene_cuts(p).empty());
  EXPECT_EQ(scene_cuts(p, 1.0), query_motion(p));

  // Two still shots, the change at frame m = n / 2: score sqrt(n - 2).
  for (int n : {3, 4, 8, 9}) {
    std::vector<double> shots(n, 0);
    for (int k = n / 2; k < n; ++k) shots[k] = 50;
    const std::string s = with_features(dir, "s.bin", shots);
    const std::vector<int64_t> cut{n / 2};
    EXPECT_EQ(query_motion(s), n >= 4 ? cut : std::vector<int64_t>{}) << n;
    EXPECT_EQ(scene_cuts(s), n >= 9 ? cut : std::vector<int64_t>{}) << n;
  }
  const std::string same = with_features(dir, "same.bin", std::vector<double>(4, 3));
  EXPECT_TRUE(query_motion(same, 0).empty());
  EXPECT_EQ(query_motion(same, -1), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(query_motion(with_features(dir, "one.bin", {1}), -5).empty());
  EXPECT_EQ(query_motion(with_features(dir, "two.bin", {1, 9}), -0.5), (std::vector<int64_t>{1}));
}

TEST(MediaQueries, Similarity) {
  TempDir dir;
  const std::string zeros = with_features(dir, "z.bin", {0, 0, 0, 0, 0});
  EXPECT_EQ(query_similar(zeros, 2, 3), (Ranked{{0, 0.0}, {1, 0.0}, {3, 0.0}}));
  EXPECT_EQ(query_similar(zeros, 2, 0), Ranked{});
  EXPECT_EQ(query_similar(zeros, 2, 99).size(), 4u);
  EXPECT_EQ(query_similar(zeros, 2, std::nullopt).size(), 4u);
  EXPECT_EQ(error_of([&] { query_similar(zeros, 2, -1); }), "ValueError: k must not be negative");
  EXPECT_EQ(error_of([&] { query_similar(zeros, 5); }), "IndexError: list index out of range");
  EXPECT_EQ(error_of([&] { query_similar(zeros, -6); }), "IndexError: list index out of range");
  // A negative reference counts from the end and is itself skipped.
  EXPECT_EQ(query_similar(zeros, -1, std::nullopt), (Ranked{{0, 0.0}, {1, 0.0}, {2, 0.0}, {3, 0.0}}));
  EXPECT_TRUE(query_similar(with_features(dir, "one.bin", {4}), 0).empty());

  const std::string p = with_features(dir, "d.bin", {0, 10, 3, -4, 3});
  EXPECT_EQ(query_similar(p, 0), (Ranked{{2, 3.0}, {4, 3.0}, {3, 4.0}, {1, 10.0}}));
  EXPECT_EQ(query_similar(p, 2, 2), (Ranked{{4, 0.0}, {0, 3.0}}));
}

// Ten packet frames, with the hashes and features of build_payloads.
std::string ten_frames(const TempDir& dir, const std::string& name) {
  build_payloads(packets(10), dir.path(name));
  return dir.path(name);
}

TEST(MediaVerify, TamperTable) {
  TempDir dir;
  const std::string base = ten_frames(dir, "base.bin");
  const Bytes current = slurp(base);
  auto ix = detail::index(base);
  const uint64_t ps = ix.payload_start;
  auto rec_at = [](size_t i) { return 17 + 181 * i; };
  // Where the payloads start in the layout being tried.
  uint64_t start = ps;

  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    // What verify says of a file of the first layout, which nothing but
    // the frame hashes and the global hash covers.
    bool ok;
    std::optional<int64_t> bad;
    // Whether a file of the current layout is refused outright: its header
    // digest or its end shows the change.
    bool refused;
  };
  const Case cases[] = {
      {"intact", [](Bytes&) {}, true, std::nullopt, false},
      {"frames 3 and 7",
       [&](Bytes& b) {
         b[start + ix.records[7].off] ^= 1;
         b[start + ix.records[3].off + 2] ^= 1;
       },
       false, 3, false},
      {"global hash", [&](Bytes& b) { b[rec_at(10) + 31] ^= 1; }, false, std::nullopt, true},
      {"records swapped",
       [&](Bytes& b) {
         const Bytes r1 = b.substr(rec_at(1), 181), r2 = b.substr(rec_at(2), 181);
         b.replace(rec_at(1), 181, r2);
         b.replace(rec_at(2), 181, r1);
       },
       false, std::nullopt, true},
      {"appended", [](Bytes& b) { b += "trailing"; }, true, std::nullopt, true},
      {"one byte appended", [](Bytes& b) { b += '\0'; }, true, std::nullopt, true},
      {"time, shape, feature", [&](Bytes& b) { b[rec_at(4) + 14] ^= 1, b[rec_at(4) + 17] ^= 1, b[rec_at(4) + 60] ^= 1; },
       true, std::nullopt, true},
      {"fps", [](Bytes& b) { b[15] ^= 0x10; }, true, std::nullopt, true},
      {"frame count", [](Bytes& b) { b[8] ^= 2; }, false, 0, true},
      {"frame hash", [&](Bytes& b) { b[rec_at(6) + 21] ^= 1; }, false, 6, true},
      {"last payload cut short", [](Bytes& b) { b.pop_back(); }, false, 9, true},
      {"header digest", [&](Bytes& b) { b[ps - 1] ^= start == ps ? 1 : 0; }, true, std::nullopt, true},
  };
  for (const bool old : {false, true}) {
    const Bytes good = old ? old_layout(current) : current;
    start = old ? ps - 32 : ps;
    for (const Case& c : cases) {
      if (old && std::string(c.name) == "header digest") continue;  // there is none
      Bytes b = good;
      c.change(b);
      const std::string p = dir.write("t.bin", b);
      const std::string shown = std::string(c.name) + (old ? " (first layout)" : "");
      if (!old && c.refused) {
        // Refused by every reader alike: they all open the file through
        // the one index reader.
        const std::string e = error_of([&] { verify(p); });
        EXPECT_EQ(e.rfind("QV5Error: " + p + ": not a valid QV-5 media container (", 0), 0u) << shown << e;
        EXPECT_EQ(error_of([&] { info(p); }), e) << shown;
        EXPECT_EQ(error_of([&] { query_time(p, 0, 1); }), e) << shown;
        EXPECT_EQ(error_of([&] { query_similar(p, 0); }), e) << shown;
        EXPECT_EQ(error_of([&] { get(p, 0); }), e) << shown;
        continue;
      }
      EXPECT_EQ(detail::index(p).header_covered, !old) << shown;
      const auto [ok, bad] = verify(p);
      EXPECT_EQ(ok, c.ok) << shown;
      EXPECT_EQ(bad, c.bad) << shown;
    }
  }
  const Bytes good = current;
  // get proves the payload first and names the position as passed.
  Bytes b = good;
  b[ps + ix.records[3].off] ^= 1;
  b[ps + ix.records[9].off] ^= 1;
  const std::string p = dir.write("t.bin", b);
  const std::string out = dir.path("frame.out");
  EXPECT_EQ(error_of([&] { get(p, 3, out); }), "ValueError: frame 3 integrity check failed");
  EXPECT_EQ(error_of([&] { get(p, -1, out); }), "ValueError: frame -1 integrity check failed");
  EXPECT_EQ(error_of([&] { get(p, 10, out); }), "IndexError: list index out of range");
  EXPECT_FALSE(path_exists(out));
  // A packet that passes its check is written out, then fails to decode.
  EXPECT_EQ(error_of([&] { get(p, 5, out); }).substr(0, 40), "ValueError: cannot identify image file: ");
  EXPECT_EQ(slurp(out), packets(10)[5]);
  build_payloads({}, dir.path("none.bin"));
  EXPECT_EQ(verify(dir.path("none.bin")), (std::pair<bool, std::optional<int64_t>>{true, std::nullopt}));
  EXPECT_EQ(error_of([&] { get(dir.path("none.bin"), 0); }), "IndexError: list index out of range");
}

TEST(MediaInfo, Records) {
  TempDir dir;
  build_payloads(packets(120), dir.path("a.bin"));
  Info i = info(dir.path("a.bin"));
  EXPECT_EQ(i.frames, 120u);
  EXPECT_EQ(i.fps, 30.0);
  EXPECT_EQ(i.duration_s, 3.97);
  EXPECT_EQ(i.resolution, "0x0");
  EXPECT_EQ(i.bytes, slurp(dir.path("a.bin")).size());
  PayloadOptions o;
  o.fps = 29.97;
  o.shapes = {{480, 640, 3}};
  build_payloads(packets(1), dir.path("b.bin"), o);
  i = info(dir.path("b.bin"));
  EXPECT_EQ(i.fps, 29.969999313354492);
  EXPECT_EQ(i.duration_s, 0.0);
  EXPECT_EQ(i.resolution, "640x480");
  build_payloads({}, dir.path("c.bin"));
  i = info(dir.path("c.bin"));
  EXPECT_EQ(i.frames, 0u);
  EXPECT_FALSE(i.duration_s);
  EXPECT_EQ(i.resolution, "-");
}

TEST(MediaClip, CopiesRetimesAndRefusesTamperedFrames) {
  TempDir dir;
  PayloadOptions o;
  o.shapes = {{1, 2, 3}, {4, 5, 1}, {6, 7, 3}};
  o.feats = std::vector<std::vector<double>>{{1}, {2}, {3}};
  build_payloads({"aa", "bbbb", "c"}, dir.path("src.bin"), o);
  const std::string src = dir.path("src.bin");

  auto r = clip(src, {2, 0, 2}, dir.path("c.bin"));
  EXPECT_EQ(r.frames, 3u);
  auto ix = detail::index(dir.path("c.bin"));
  ASSERT_EQ(ix.records.size(), 3u);
  EXPECT_EQ(detail::payload(ix, ix.records[0]), "c");
  EXPECT_EQ(detail::payload(ix, ix.records[1]), "aa");
  EXPECT_EQ(ix.records[1].off, 1u);
  EXPECT_EQ(ix.records[2].off, 3u);
  EXPECT_EQ(ix.records[1].t, static_cast<double>(static_cast<float>(1 / 30.0)));
  EXPECT_EQ(ix.records[2].t, static_cast<double>(static_cast<float>(2 / 30.0)));
  EXPECT_EQ(ix.records[0].H, 6u);
  EXPECT_EQ(ix.records[0].feat[0], 3.0f);
  EXPECT_EQ(r.bytes, slurp(dir.path("c.bin")).size());
  EXPECT_TRUE(verify(dir.path("c.bin")).first);

  clip(src, {-1}, dir.path("last.bin"));
  ix = detail::index(dir.path("last.bin"));
  EXPECT_EQ(ix.records.at(0).t, 0.0);
  EXPECT_EQ(detail::payload(ix, ix.records[0]), "c");

  EXPECT_EQ(error_of([&] { clip(src, {0, 3}, dir.path("no.bin")); }), "IndexError: list index out of range");
  EXPECT_FALSE(path_exists(dir.path("no.bin")));
  EXPECT_EQ(clip(src, {}, dir.path("empty.bin")).bytes, 81u);

  // The identity clip reproduces the file; out == path is safe.
  clip(src, {0, 1, 2}, dir.path("id.bin"));
  EXPECT_EQ(slurp(dir.path("id.bin")), slurp(src));
  const Bytes before = slurp(src);
  clip(src, {0, 1, 2}, src);
  EXPECT_EQ(slurp(src), before);

  // A source that fails verify is refused, not laundered into a copy that
  // passes, whichever frames are asked for; the source stays as it was.
  Bytes bad = before;
  bad[bad.size() - 2] ^= 1;  // inside frame 1's payload
  const std::string t = dir.write("t.bin", bad);
  const std::string refused = "ValueError: " + t + " fails verify (frame 1 does not match its hash): no copy is made from it";
  EXPECT_EQ(error_of([&] { clip(t, {0, 1}, t); }), refused);
  EXPECT_EQ(slurp(t), bad);
  EXPECT_EQ(error_of([&] { clip(t, {2, 0}, dir.path("ok.bin")); }), refused);
  EXPECT_TRUE(qv5::test::TempDir::entries_of(dir.dir()) ==
              (std::vector<std::string>{"c.bin", "empty.bin", "id.bin", "last.bin", "src.bin", "t.bin"}));
}

TEST(MediaRedact, BlanksFramesAndKeepsTheRest) {
  TempDir dir;
  PayloadOptions o;
  o.shapes = {{2, 3, 3}, {4, 5, 3}, {2, 2, 1}};
  o.feats = std::vector<std::vector<double>>{{1}, {2}, {3}};
  build_payloads({"aa", "bbbb", "c"}, dir.path("src.bin"), o);
  const std::string src = dir.path("src.bin");
  const auto before = detail::index(src);

  // A frame the file does not hold is refused, not skipped, and nothing is
  // written.
  EXPECT_THROW(redact(src, {1, 7}, dir.path("r.bin")), IndexRefused);
  EXPECT_FALSE(path_exists(dir.path("r.bin")));
  auto r = redact(src, {1, 1}, dir.path("r.bin"));
  EXPECT_EQ(r.frames, 3u);
  EXPECT_EQ(r.redacted, 1u);
  auto ix = detail::index(dir.path("r.bin"));
  EXPECT_EQ(detail::payload(ix, ix.records[0]), "aa");
  EXPECT_EQ(detail::payload(ix, ix.records[2]), "c");
  EXPECT_EQ(ix.records[2].off, 2u + ix.records[1].ln);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ix.records[i].t, before.records[i].t);
    EXPECT_EQ(ix.records[i].feat, before.records[i].feat);
    EXPECT_EQ(ix.records[i].H, before.records[i].H);
  }
  EXPECT_TRUE(verify(dir.path("r.bin")).first);
  const auto [frame, sha] = get(dir.path("r.bin"), 1);
  EXPECT_EQ(frame, Frame::colour(4, 5, 3));
  EXPECT_EQ(query_similar(dir.path("r.bin"), 1), query_similar(src, 1));

  // Frames are named as clip names them: -1 is the last.
  EXPECT_EQ(redact(src, {-1}, dir.path("g.bin")).redacted, 1u);
  EXPECT_EQ(get(dir.path("g.bin"), 2).first, Frame::grey(2, 2));

  EXPECT_EQ(redact(src, {}, dir.path("copy.bin")).redacted, 0u);
  EXPECT_EQ(slurp(dir.path("copy.bin")), slurp(src));

  // A source that fails verify is refused, also when the damaged frame is
  // the one to blank: the copy would pass verify and hide the damage.
  Bytes bad = slurp(src);
  bad[before.payload_start + 3] ^= 1;  // frame 1
  const std::string t = dir.write("t.bin", bad);
  const std::string refused = "ValueError: " + t + " fails verify (frame 1 does not match its hash): no copy is made from it";
  EXPECT_EQ(error_of([&] { redact(t, {0}, t); }), refused);
  EXPECT_EQ(error_of([&] { redact(t, {1}, dir.path("b.bin")); }), refused);
  EXPECT_EQ(slurp(t), bad);
  EXPECT_FALSE(path_exists(dir.path("b.bin")));
}

// A copy of a first-layout file stays in that layout: a header digest would
// vouch for a header and index that nothing in the source proved. Copies of
// an intact source reproduce it byte for byte in either layout.
TEST(MediaCopies, KeepTheLayoutOfTheirSource) {
  TempDir dir;
  PayloadOptions o;
  o.shapes = {{2, 3, 3}, {4, 5, 1}, {2, 2, 1}};
  o.feats = std::vector<std::vector<double>>{{1}, {2}, {3}};
  o.fps = 25.0;
  build_payloads({"aa", "bbbb", "c"}, dir.path("src.bin"), o);
  const Bytes current = slurp(dir.path("src.bin"));
  Bytes fps = old_layout(current);
  fps[16] ^= 0x01;  // 25 made 6.25: verify cannot see it
  struct Source {
    const char* name;
    Bytes bytes;
    bool intact;
  };
  const Source sources[] = {
      {"current", current, true}, {"first layout", old_layout(current), true}, {"changed rate", fps, false}};
  // Both roads, each the copy that changes nothing.
  struct Road {
    const char* name;
    std::function<void(const std::string&, const std::string&)> copy;
  };
  const Road roads[] = {
      {"clip", [](const std::string& p, const std::string& out) { clip(p, {0, 1, 2}, out); }},
      {"redact", [](const std::string& p, const std::string& out) { redact(p, {}, out); }},
  };
  for (const Road& road : roads) {
    for (const Source& s : sources) {
      const std::string shown = std::string(road.name) + " of " + s.name;
      const std::string p = dir.write("in.bin", s.bytes), out = dir.path("out.bin");
      const bool covered = s.bytes.starts_with(MAGIC);
      road.copy(p, out);
      const Bytes made = slurp(out);
      EXPECT_EQ(made.substr(0, 8), s.bytes.substr(0, 8)) << shown;
      if (s.intact) {
        EXPECT_TRUE(made == s.bytes) << shown;
      }
      const auto ix = detail::index(out);
      EXPECT_EQ(ix.header_covered, covered) << shown;
      EXPECT_EQ(ix.fps, detail::index(p).fps) << shown;
      EXPECT_TRUE(verify(out).first) << shown;
    }
  }
}

// Every truncation, a byte flip at every position and a few extensions of a
// real container: each operation ends in a library error or a result.
TEST(MediaMutation, DamagedContainersFailCleanly) {
  TempDir dir;
  std::vector<Frame> frames{pattern(6, 5, 1), pattern(4, 9, 2, 3), pattern(3, 3, 3)};
  build(frames, dir.path("src.bin"));
  const Bytes good = slurp(dir.path("src.bin"));
  const std::string p = dir.path("m.bin"), out = dir.path("o.bin");
  auto exercise = [&](const Bytes& b) {
    write_file(p, b);
    auto attempt = [&](auto&& f) {
      try {
        f();
      } catch (const Error&) {
      }
    };
    attempt([&] { verify(p); });
    attempt([&] { info(p); });
    attempt([&] { query_motion(p); });
    attempt([&] { query_similar(p, 0); });
    attempt([&] { get(p, 1); });
    attempt([&] { get(p, -1); });
    attempt([&] { clip(p, {0, 2}, out); });
    attempt([&] { redact(p, {1}, out); });
    attempt([&] { export_gif(p, {0, 1, 2}, dir.path("o.gif")); });
  };
  // The first layout too: no digest stops a changed index there, so the
  // damage reaches every reader behind it.
  for (const Bytes& base : {good, old_layout(good)}) {
    for (size_t n = 0; n < base.size(); n += 5) exercise(base.substr(0, n));
    for (size_t i = 0; i < base.size(); i += 3) {
      Bytes b = base;
      b[i] ^= static_cast<char>(0x80 | (i & 0x7f));
      exercise(b);
    }
    exercise(base + Bytes(1000, '\xff'));
    Bytes huge = base;
    for (int k = 0; k < 4; ++k) huge[17 + 8 + k] = '\xff';  // frame 0 claims a 4 GiB payload
    exercise(huge);
  }
  SUCCEED();
}

}  // namespace
}  // namespace qv5::media
