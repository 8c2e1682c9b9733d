// Registry, batch compress with the gate, decompress, verify, and the
// mutation loop over real containers.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <tuple>

#include "core/compress.hpp"
#include "core/numfmt.hpp"
#include "tests/engine/support.hpp"
#include "tests/support/address_cap.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"

namespace qv5 {
namespace {

using test::capture_stdout;
using test::LineCodec;
using test::ScopedCodec;
using test::lines_of;
using test::TempDir;

// Preset 1 keeps the xz encoders small; the format does not depend on it.
CompressOptions fast() {
  CompressOptions o;
  o.preset = 1;
  return o;
}

VerifyOptions fast_verify() {
  VerifyOptions o;
  o.preset = 1;
  return o;
}

CompressOptions quiet() {
  CompressOptions o = fast();
  o.quiet = true;
  return o;
}

// ------------------------------------------------------------ registry

TEST(Registry, UnknownAndUnavailableDomains) {
  for (std::string d : {"SSH", "auto", "qlog", ""}) {
    try {
      make_codec(d);
      FAIL() << d;
    } catch (const QV5Error&) {
      FAIL() << "not a QV5Error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "unknown domain: " + d);
    }
  }
  try {
    make_codec("embed");
    FAIL();
  } catch (const CodecUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("'embed'"), std::string::npos);
  }
}

struct OptionProbe : Codec {
  CodecOptions seen;
  EncodeResult encode(const std::string&, std::optional<int64_t>) override { return {}; }
  Bytes decode(const StreamMap&) override { return {}; }
};

TEST(Registry, PassesOptionsAndSetsBlockBackendOnQueryableCodecs) {
  auto probe = [](const CodecOptions& o) {
    auto c = std::make_unique<OptionProbe>();
    c->seen = o;
    return c;
  };
  ScopedCodec q("qcolumnar", probe), j("json", probe);
  CodecOptions o;
  o.delimiter = "\t";
  o.row_group = 5000;
  o.bloom = true;
  o.block_backend = "zstd";
  auto qc = make_codec("qcolumnar", o);
  auto* qp = dynamic_cast<OptionProbe*>(qc.get());
  ASSERT_TRUE(qp);
  EXPECT_EQ(qp->seen.delimiter, "\t");
  EXPECT_EQ(qp->seen.row_group, 5000);
  EXPECT_TRUE(qp->seen.bloom);
  EXPECT_EQ(qc->block_backend, "zstd");
  EXPECT_EQ(make_codec("json", o)->block_backend, "auto");
  // Streams going to zstd take the queryable blocks and every codec's
  // trials with them, whatever block back end was named.
  o.zstd_level = 3;
  EXPECT_EQ(make_codec("qcolumnar", o)->block_backend, "zstd:3");
  EXPECT_EQ(make_codec("json", o)->block_backend, "auto");
  EXPECT_EQ(make_codec("json", o)->zstd_level, 3);
  // Each call builds a new object.
  EXPECT_NE(make_codec("json").get(), make_codec("json").get());
}

// ------------------------------------------------------------ compress

TEST(Compress, QuoteAwareChoiceFromTheSampledHead) {
  test::TempDir dir;
  const std::string quoted = dir.write("q.csv", "id,name\n1,\"a,b\"\n");
  const std::string plain = dir.write("p.csv", "id,name\n1,ab\n");
  struct Case {
    std::string domain, path;
    std::optional<bool> choice;
    bool want;
  } cases[] = {
      {"qcolumnar", quoted, std::nullopt, true},
      {"qcolumnar", plain, std::nullopt, false},
      {"qcolumnar", quoted, false, false},
      {"qcolumnar", plain, true, true},
      {"columnar", quoted, std::nullopt, false},  // other codecs split plainly unless asked
      {"columnar", quoted, true, true},
      {"qcolumnar", dir.path("missing.csv"), std::nullopt, false},
      {"qcolumnar", dir.dir(), std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::quote_aware_for(c.domain, c.path, c.choice), c.want) << c.domain << " " << c.path;

  // The library default follows the same rule: every quoted row is a row.
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qcolumnar", quoted, dir.path("q.qv5"), o);
  const StreamMap streams = unpack(read_file(dir.path("q.qv5")), 5);
  EXPECT_EQ(streams.at("row_modes"), Bytes("\x01\x01", 2));
}

TEST(Compress, RoundTripWithReport) {
  TempDir dir;
  ScopedCodec c("ssh", test::line_codec());
  Bytes data = test::numbered_lines(2000);
  std::string in = dir.write("auth.log", data), out = dir.path("auth.qv5");
  uint64_t written = 0;
  std::string report = capture_stdout([&] { written = compress("ssh", in, out); });
  EXPECT_EQ(written, *file_size(out));
  auto lines = lines_of(report);
  ASSERT_EQ(lines.size(), 7u) << report;
  EXPECT_EQ(lines[0], "[ssh] auth.log");
  EXPECT_EQ(lines[1], "  original : " + pad_left(group_digits(data.size()), 14) + " bytes");
  EXPECT_EQ(lines[2].substr(0, 13 + 14), "  QV-5     : " + pad_left(group_digits(written), 14));
  EXPECT_NE(lines[2].find("% of original)  [ssh transform]"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].substr(0, 16), "  vs structured ");
  EXPECT_NE(lines[3].find(group_digits(written - 36) + " [written] / raw-lzma "), std::string::npos);
  // Each side's estimate, the error it was judged with and how far it ran.
  const std::string sides = "  sides    : structured est. ";
  EXPECT_EQ(lines[4].substr(0, sides.size()), sides);
  EXPECT_NE(lines[4].find(", ran whole / raw est. "), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5], "  stats    : {'lines': 2000, 'kind': 'test'}");
  const std::string lossless = "  LOSSLESS (byte-for-byte): True   (";
  EXPECT_EQ(lines[6].substr(0, lossless.size()), lossless);
  EXPECT_EQ(lines[6].substr(lines[6].size() - 2), "s)");

  Bytes file = read_file(out);
  EXPECT_EQ(file.substr(0, 5), Bytes(MAGIC) + '\x00');
  EXPECT_EQ(file.substr(file.size() - 36), sha256_digest(data) + Bytes(INTEG_MAGIC));

  std::string back = dir.path("auth.out");
  std::string dreport = capture_stdout([&] { decompress(out, back); });
  EXPECT_EQ(read_file(back), data);
  EXPECT_EQ(dreport, "[ssh] decompressed -> " + back + " (" + group_digits(data.size()) +
                         " bytes)\n  integrity: SHA-256 verified (decode == original)\n");
}

// A large input (a log of one repeated line, its text stream as large) is
// handed back to the system while the structured container encodes, and its
// streams while the raw one does, each read back into its place after: both
// are encoded here, and the file written decodes to the input.
TEST(Compress, LargeInputAndStreamsHandedBackComeBackWhole) {
  TempDir dir;
  ScopedCodec c("log", test::line_codec());
  const Bytes line = "Dec 15 10:00:00 host sshd[4242]: Connection closed by 203.0.113.9 port 52814 [preauth]\n";
  Bytes data;
  data.reserve((size_t(70) << 20) + line.size());
  while (data.size() < (size_t(70) << 20)) data += line;
  const std::string in = dir.write("one-line.log", data), out = dir.path("o.qv5");
  const std::string report = capture_stdout([&] { compress("log", in, out, fast()); });
  EXPECT_EQ(report.find("estimate"), std::string::npos) << report;
  const std::string back = out + ".back";
  capture_stdout([&] { decompress(out, back); });
  EXPECT_TRUE(read_file(back) == data);
  const Bytes file = read_file(out);
  EXPECT_EQ(file.substr(file.size() - 36), sha256_digest(data) + Bytes(INTEG_MAGIC));
}

TEST(Compress, BackendsMaxLinesAndEmptyInput) {
  TempDir dir;
  // The encoding codec learns the streams' zstd level (0 for xz), so that
  // its own trials follow the back end (the checking codec needs none).
  int seen_level = 0;
  ScopedCodec c("log", [&seen_level, base = test::line_codec()](const CodecOptions& o) {
    seen_level = std::max(seen_level, o.zstd_level);
    return base(o);
  });
  Bytes data = test::sample_lines(300);
  std::string in = dir.write("in.log", data);
  for (auto [backend, preset, level] : {std::tuple{B_XZ, 9, 0}, {B_ZSTD, 9, 3}, {B_ZSTD, 15, 15}, {B_STORED, 9, 0}}) {
    CompressOptions o = quiet();
    o.backend = backend;
    o.preset = preset;
    seen_level = 0;
    std::string out = dir.path("b" + std::to_string(backend));
    compress("log", in, out, o);
    EXPECT_EQ(seen_level, level) << backend;
    capture_stdout([&] { decompress(out, out + ".back"); });
    EXPECT_EQ(read_file(out + ".back"), data) << backend;
  }
  CompressOptions o = quiet();
  o.max_lines = 10;
  compress("log", in, dir.path("ten"), o);
  capture_stdout([&] { decompress(dir.path("ten"), dir.path("ten.back")); });
  Bytes first10 = read_file(dir.path("ten.back"));
  EXPECT_EQ(lines_of(first10).size(), 10u);
  EXPECT_EQ(data.substr(0, first10.size()), first10);

  std::string empty = dir.write("empty", "");
  std::string rep = capture_stdout([&] { compress("log", empty, dir.path("e.qv5"), fast()); });
  EXPECT_NE(rep.find("  original :              0 bytes"), std::string::npos) << rep;
  EXPECT_NE(rep.find("(empty input)"), std::string::npos) << rep;
  capture_stdout([&] { decompress(dir.path("e.qv5"), dir.path("e.out")); });
  EXPECT_EQ(read_file(dir.path("e.out")), "");
}

TEST(Compress, RawFallbackWinsOnRandomBytes) {
  TempDir dir;
  ScopedCodec c("log", test::line_codec());
  std::string in = dir.write("rand.bin", test::random_bytes(20000));
  std::string out = dir.path("rand.qv5");
  CompressOutcome outcome;
  CompressOptions o = fast();
  o.outcome = &outcome;
  std::string rep = capture_stdout([&] { compress("log", in, out, o); });
  EXPECT_NE(rep.find("[RAW-LZMA fallback]"), std::string::npos) << rep;
  // Written for its size: no word of the decode allowance.
  EXPECT_TRUE(outcome.raw);
  EXPECT_FALSE(outcome.raw_stands_in);
  EXPECT_EQ(rep.find("in place of"), std::string::npos) << rep;
  Bytes file = read_file(out);
  EXPECT_EQ(byte_at(file, 4), RAW_ID);
  EXPECT_EQ(byte_at(file, 5), B_XZ);
  std::string drep = capture_stdout([&] { decompress(out, dir.path("rand.out")); });
  EXPECT_EQ(drep.substr(0, 22), "[raw] decompressed -> ");
  EXPECT_EQ(read_file(dir.path("rand.out")), read_file(in));
}

// Earlier builds wrote the raw fallback of a long input as independent
// xz blocks in one stream; such files still decode, whole and in pieces.
TEST(Compress, RawFallbackInIndependentBlocksStillDecodes) {
  TempDir dir;
  const Bytes text = test::sample_lines(6000);  // several 64 KiB blocks
  XzSettings s;
  s.dict_size = 64 << 10;
  s.crc64 = false;
  Bytes raw(MAGIC);
  raw.push_back(static_cast<char>(RAW_ID));
  raw.push_back(static_cast<char>(B_XZ));
  raw += xz_compress_blocks(text, s, 64 << 10, 2);
  const std::string in = dir.write("old.qv5", detail::append_integrity(raw, text));
  capture_stdout([&] { decompress(in, dir.path("back")); });
  EXPECT_TRUE(read_file(dir.path("back")) == text);
  PieceDecode pieces(in, detail::MAX_BACKEND_OUT);
  Bytes got;
  pieces.run([&](BytesView piece) { got.append(piece); });
  EXPECT_TRUE(got == text);
}

TEST(Compress, StructuredContainerADefaultDecompressWouldRefuseGivesWayToRaw) {
  // A constant text line between lines counting by three: the codec's text
  // stream (40 MB of one line) packs to almost nothing, so the structured
  // container is far smaller than the raw one, and far smaller than its
  // streams may be for a decompress at the default settings to read it.
  TempDir dir;
  ScopedCodec c("log", test::line_codec());
  ScopedCodec q("qcolumnar", test::line_codec());
  Bytes data;
  const Bytes text(100, 'A');
  for (size_t i = 0; i < 400000; ++i) data += text + "\n" + std::to_string(100000 + 3 * i) + "\n";
  std::string in = dir.write("rep.log", data);
  std::string out = dir.path("rep.qv5");
  CompressOutcome outcome;
  CompressOptions o = fast();
  o.outcome = &outcome;
  std::string rep = capture_stdout([&] { compress("log", in, out, o); });
  EXPECT_NE(rep.find("[RAW-LZMA fallback]"), std::string::npos) << rep;
  EXPECT_EQ(byte_at(read_file(out), 4), RAW_ID);
  // The report says why a larger container was written.
  EXPECT_TRUE(outcome.raw);
  EXPECT_TRUE(outcome.raw_stands_in);
  EXPECT_NE(rep.find("  note: RAW fallback written in place of the log encoding ("), std::string::npos) << rep;
  EXPECT_NE(rep.find("whose streams inflate past what a decompress at the default settings allows\n"),
            std::string::npos)
      << rep;
  capture_stdout([&] { decompress(out, dir.path("rep.out")); });
  EXPECT_EQ(read_file(dir.path("rep.out")), data);
  // Kept queryable, no raw container can stand in: nothing is written.
  CompressOptions keep = fast();
  keep.keep_queryable = true;
  EXPECT_THROW(capture_stdout([&] { compress("qcolumnar", in, dir.path("k.qv5"), keep); }), ExitRequest);
  EXPECT_FALSE(path_exists(dir.path("k.qv5")));
}

TEST(Compress, KeepQueryableKeepsStructuredContainer) {
  TempDir dir;
  // Storing the text uncompressed makes the structured container lose.
  ScopedCodec q("qcolumnar", test::line_codec(LineCodec::Fault::none, {"text"}));
  ScopedCodec l("log", test::line_codec(LineCodec::Fault::none, {"text"}));
  std::string in = dir.write("t.csv", test::sample_lines(500));

  std::string rep = capture_stdout([&] { compress("qcolumnar", in, dir.path("a"), fast()); });
  EXPECT_NE(rep.find("  note: RAW fallback won on size -- this file will NOT be queryable in place "
                     "(use keep_queryable/--keep-queryable to keep the queryable encoding)\n"),
            std::string::npos);
  EXPECT_EQ(qv5_codec_id(dir.path("a")), RAW_ID);

  CompressOptions o = fast();
  o.keep_queryable = true;
  rep = capture_stdout([&] { compress("qcolumnar", in, dir.path("b"), o); });
  // The raw container could never be written: it is not encoded, and the
  // report says its figure is an estimate.
  EXPECT_NE(rep.find("[qcolumnar transform (kept queryable; raw estimated at "), std::string::npos) << rep;
  EXPECT_NE(rep.find(" / raw-lzma "), std::string::npos) << rep;
  EXPECT_NE(rep.find(" (estimate)\n"), std::string::npos) << rep;
  EXPECT_EQ(rep.find("note:"), std::string::npos);
  EXPECT_TRUE(is_queryable_qv5(dir.path("b")));
  // The stored stream's bytes appear as they are.
  EXPECT_NE(read_file(dir.path("b")).find(test::sample_lines(500).substr(0, 50)), std::string::npos);

  // Outside the queryable set the flag changes nothing, and no note.
  rep = capture_stdout([&] { compress("log", in, dir.path("c"), o); });
  EXPECT_EQ(qv5_codec_id(dir.path("c")), RAW_ID);
  EXPECT_EQ(rep.find("note:"), std::string::npos);
}

TEST(Compress, GateRefusesBrokenCodecAndWritesNothing) {
  TempDir dir;
  std::string in = dir.write("in.log", test::sample_lines(100));
  std::string existing = dir.write("old.qv5", "previous contents");
  for (auto fault : {LineCodec::Fault::flip_at_100, LineCodec::Fault::drop_last,
                     LineCodec::Fault::append}) {
    ScopedCodec c("ssh", test::line_codec(fault));
    for (bool q : {false, true}) {
      CompressOptions o = fast();
      o.quiet = q;
      int status = -1;
      std::string rep = capture_stdout([&] {
        try {
          compress("ssh", in, existing, o);
        } catch (const ExitRequest& e) {
          status = e.status;
        }
      });
      EXPECT_EQ(status, 2);
      EXPECT_EQ(rep, "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
      EXPECT_EQ(read_file(existing), "previous contents");
    }
  }
  auto entries = dir.entries();
  EXPECT_EQ(entries.size(), 2u);  // no temp file left behind
}

TEST(Compress, ErrorsBeforeAnythingIsWritten) {
  TempDir dir;
  EXPECT_THROW(compress("auto", dir.path("missing"), dir.path("o"), quiet()), ValueError);
  ScopedCodec c("log", test::line_codec());
  EXPECT_THROW(compress("log", dir.path("missing"), dir.path("o"), quiet()), OSError);
  EXPECT_THROW(compress("log", dir.write("i", "x\n"), dir.path("no/such/dir/o"), quiet()), OSError);
  EXPECT_EQ(dir.entries().size(), 1u);
}

// ------------------------------------------------------------ decompress

TEST(Decompress, MalformedContainersGiveFixedMessages) {
  TempDir dir;
  Bytes trailer = sha256_digest("x") + Bytes(INTEG_MAGIC);
  struct Case {
    const char* name;
    Bytes file;
    const char* message;
  } cases[] = {
      {"4 bytes", "QV5\x02", "QV5Error: not an QV-5 file (only 4 bytes)"},
      {"trailer-only 40 bytes", Bytes("QV5\x02", 4) + trailer,
       "QV5Error: not an QV-5 file (only 4 bytes)"},
      {"trailer only", trailer, "QV5Error: not an QV-5 file (only 0 bytes)"},
      {"png", Bytes("\x89PNG\r\n\x1a\n", 8), "QV5Error: not an QV-5 file (bad magic b'\\x89PNG')"},
      {"raw without backend", Bytes("QV5\x02\xFF", 5), "QV5Error: truncated raw container"},
      {"unknown id", Bytes("QV5\x02\x0D\x00", 6), "QV5Error: unknown codec id 13"},
      {"unknown id 254", Bytes("QV5\x02\xFE\x00", 6), "QV5Error: unknown codec id 254"},
      {"truncated header", Bytes("QV5\x02\x00\x01\x01", 7) + "a",
       "QV5Error: truncated stream header"},
      {"body out of range", Bytes("QV5\x02\x00\x01\x01", 7) + "a\x02\x09xy",
       "QV5Error: stream body out of range"},
      {"corrupt raw xz", Bytes("QV5\x02\xFF\x00", 6) + "\xFF\xFF\xFF",
       "QV5Error: corrupt backend stream (LZMAError)"},
      {"corrupt raw zstd", Bytes("QV5\x02\xFF\x01", 6) + "nonsense",
       "QV5Error: corrupt zstd stream"},
      {"embed", Bytes("QV5\x02\x0A\x00", 6), "ImportError: "},
  };
  for (const auto& c : cases) {
    std::string in = dir.write("in", c.file), out = dir.path("out");
    const std::string got = test::error_of([&] { capture_stdout([&] { decompress(in, out); }); });
    EXPECT_EQ(got.substr(0, std::string(c.message).size()), c.message) << c.name;
    EXPECT_FALSE(path_exists(out)) << c.name;
  }
}

TEST(Decompress, LargeFileOfAnotherKindIsRefusedUnread) {
  if (!test::kAddressCapWorks) GTEST_SKIP() << "no address-space cap under the sanitizers";
  TempDir dir;
  // 1 GiB (sparse on disk) where 512 MiB of address space is all there is.
  const std::string in = dir.write("big.bin", "\x89PNG\r\n\x1a\n");
  ASSERT_EQ(::truncate(in.c_str(), off_t(1) << 30), 0);
  const int status = test::run_with_address_cap(uint64_t(512) << 20, [&] {
    const std::string got = test::error_of([&] { decompress(in, dir.path("out")); });
    return got == "QV5Error: not an QV-5 file (bad magic b'\\x89PNG')" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(path_exists(dir.path("out")));
}

TEST(Decompress, RawBackendsAndMissingTrailer) {
  TempDir dir;
  Bytes data = test::sample_lines(30);
  for (int b : {B_XZ, B_ZSTD, B_STORED, 9}) {
    Bytes core = Bytes(MAGIC) + '\xFF' + static_cast<char>(b) + detail::backend_compress(data, b, 6);
    std::string in = dir.write("r", detail::append_integrity(core, data));
    capture_stdout([&] { decompress(in, dir.path("o")); });
    EXPECT_EQ(read_file(dir.path("o")), data);
    std::string bare = dir.write("bare", core);
    std::string rep = capture_stdout([&] { decompress(bare, dir.path("o2")); });
    EXPECT_NE(rep.find("  (no integrity hash in file)\n"), std::string::npos);
    EXPECT_EQ(read_file(dir.path("o2")), data);
  }
}

TEST(Decompress, TamperedDigestLeavesNoFileAndKeepsExistingOutput) {
  TempDir dir;
  Bytes data = test::sample_lines(30);
  Bytes core = Bytes(MAGIC) + '\xFF' + '\x02' + data;
  Bytes file = detail::append_integrity(core, data);
  file[file.size() - 40] = static_cast<char>(file[file.size() - 40] ^ 0x01);  // digest bit
  std::string in = dir.write("t", file);
  std::string out = dir.path("o");
  std::string rep;
  testing::internal::CaptureStdout();
  EXPECT_THROW(decompress(in, out), QV5Error);
  rep = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rep.substr(0, 22), "[raw] decompressed -> ");
  EXPECT_FALSE(path_exists(out));
  std::string existing = dir.write("keep", "old");
  try {
    capture_stdout([&] { decompress(in, existing); });
    FAIL();
  } catch (const QV5Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 "
              "(corrupt file or tampered output); output discarded");
  }
  EXPECT_EQ(read_file(existing), "old");
  EXPECT_EQ(dir.entries().size(), 2u);
}

// A raw container is decoded a piece at a time and its pieces hashed and
// written as they come: whatever way it ends, only a whole original whose
// digest matched is left, and what the decode says is wrong is the same as
// for a payload decoded whole.
TEST(Decompress, RawContainerDecodedInPiecesKeepsOnlyCheckedOutput) {
  TempDir dir;
  Bytes original;
  for (int i = 0; original.size() < (size_t(5) << 20); ++i)
    original += "Dec 14 06:55:" + std::to_string(10 + i % 50) + " web-03 sshd[" + std::to_string(24200 + i) +
                "]: Connection closed by 10.4." + std::to_string(i % 7) + ".9 port " + std::to_string(40000 + i % 9000) +
                " [preauth]\n";
  const Bytes payload = detail::backend_compress(original, B_XZ, 6);
  const Bytes core = Bytes(MAGIC) + '\xFF' + '\x00' + payload;
  Bytes tampered = detail::append_integrity(core, original);
  tampered[tampered.size() - INTEG_LEN] = static_cast<char>(tampered[tampered.size() - INTEG_LEN] ^ 0x01);
  const Bytes cut = Bytes(MAGIC) + '\xFF' + '\x00' + payload.substr(0, payload.size() / 2);
  Bytes flipped = core;
  flipped[6 + payload.size() / 2] = static_cast<char>(flipped[6 + payload.size() / 2] ^ 0x20);
  const struct {
    const char* what;
    Bytes file;
    uint64_t ceiling;
    const char* error;  // "" for none
  } cases[] = {
      {"whole", detail::append_integrity(core, original), detail::MAX_BACKEND_OUT, ""},
      {"no trailer", core, detail::MAX_BACKEND_OUT, ""},
      {"digest changed", tampered, detail::MAX_BACKEND_OUT, "INTEGRITY CHECK FAILED"},
      {"stream cut in the middle", detail::append_integrity(cut, original), detail::MAX_BACKEND_OUT,
       "corrupt backend stream (EOFError)"},
      {"a bit flipped in the stream", detail::append_integrity(flipped, original), detail::MAX_BACKEND_OUT,
       "corrupt backend stream (LZMAError)"},
      {"one byte over the ceiling", detail::append_integrity(core, original), original.size() - 1, "exceeds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = dir.write("raw.qv5", c.file), out = dir.path("out");
    std::string error;
    try {
      capture_stdout([&] { decompress(in, out, c.ceiling); });
    } catch (const Error& e) {
      error = e.what();
    }
    if (!*c.error) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(read_file(out) == original);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_FALSE(path_exists(out));
    }
    ::unlink(out.c_str());
    EXPECT_EQ(dir.entries().size(), 1u);
  }
}

// The pieces of a streamed payload decode: in order, none above its size,
// together the payload, and never more than the budget allows past.
TEST(Decompress, APayloadDecodedInPiecesIsTheWholeWithinItsBudget) {
  Bytes original;
  for (uint64_t i = 0; original.size() < (size_t(3) << 20); ++i) original += "row " + std::to_string(i * 7919 % 100003) + "\n";
  for (int b : {B_XZ, B_ZSTD, B_STORED}) {
    SCOPED_TRACE(b);
    const Bytes payload = detail::backend_compress(original, b, 6);
    Bytes got;
    size_t largest = 0;
    DecodeBudget roomy(detail::MAX_BACKEND_OUT);
    detail::backend_decompress_to(payload, b, roomy, [&](BytesView p) {
      got.append(p);
      largest = std::max(largest, p.size());
    });
    EXPECT_TRUE(got == original);
    if (b == B_XZ) {
      EXPECT_LE(largest, size_t(256) << 10);
    }
    uint64_t seen = 0;
    DecodeBudget tight(original.size() - 1);
    EXPECT_THROW(detail::backend_decompress_to(payload, b, tight, [&](BytesView p) { seen += p.size(); }),
                 DecodeLimitExceeded);
    EXPECT_LE(seen, original.size());
  }
}

// A codec whose output is one stored line repeated: a few bytes of streams
// rebuild megabytes, handed out a line at a time.
struct RepeatCodec : Codec {
  EncodeResult encode(const std::string&, std::optional<int64_t>) override { return {}; }
  Bytes decode(const StreamMap& streams) override {
    Bytes out;
    decode_to(streams, [&](BytesView p) { out.append(p); });
    return out;
  }
  void decode_to(const StreamMap& streams, const DecodeSink& sink) override {
    const u128 n = decode_varint(streams.at("times"), 0).value;
    for (u128 i = 0; i < n; ++i) sink(streams.at("unit"));
  }
};

// A whole container decoded in pieces: a regular output is written as the
// pieces come, one written through (a pipe) only after the digest matched;
// either way a bad digest or an output past the ceiling leaves nothing.
TEST(Decompress, PiecewiseDecodeWritesOnlyCheckedOutput) {
  TempDir dir;
  ScopedCodec c("ssh", [](const CodecOptions&) { return std::make_unique<RepeatCodec>(); });
  const Bytes unit = "2026-12-14 event=login user=ann host=10.0.0.7\n";
  const size_t times = (size_t(3) << 20) / unit.size();
  Bytes original;
  for (size_t i = 0; i < times; ++i) original += unit;
  StreamMap streams;
  streams.set("unit", unit);
  Bytes count;
  put_varint(count, times);
  streams.set("times", count);
  const Bytes core = Bytes(MAGIC) + static_cast<char>(CODEC_ID.at("ssh")) + pack(streams, 1).blob;
  const std::string good = dir.write("good", detail::append_integrity(core, original));
  Bytes tampered = detail::append_integrity(core, original);
  tampered[tampered.size() - 40] = static_cast<char>(tampered[tampered.size() - 40] ^ 0x01);
  const std::string bad = dir.write("bad", tampered);

  // Into a pipe, read on another thread; returns what came through.
  auto through_pipe = [&](const std::string& in, bool& failed) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Bytes got;
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    failed = false;
    try {
      capture_stdout([&] { decompress(in, "/proc/self/fd/" + std::to_string(fds[1])); });
    } catch (const QV5Error&) {
      failed = true;
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    return got;
  };

  const std::string out = dir.path("o");
  const std::string report = capture_stdout([&] { decompress(good, out); });
  EXPECT_EQ(read_file(out), original);
  EXPECT_NE(report.find("(" + group_digits(static_cast<int64_t>(original.size())) + " bytes)"), std::string::npos);
  bool failed = true;
  EXPECT_EQ(through_pipe(good, failed), original);
  EXPECT_FALSE(failed);

  EXPECT_THROW(capture_stdout([&] { decompress(bad, out); }), QV5Error);
  EXPECT_EQ(read_file(out), original);  // the earlier output stays as it was
  ::unlink(out.c_str());
  EXPECT_THROW(capture_stdout([&] { decompress(bad, out); }), QV5Error);
  EXPECT_FALSE(path_exists(out));
  EXPECT_EQ(through_pipe(bad, failed), "");
  EXPECT_TRUE(failed);

  // The output counts against the ceiling as it is rebuilt.
  EXPECT_THROW(capture_stdout([&] { decompress(good, out, original.size() - 1); }), DecodeLimitExceeded);
  EXPECT_FALSE(path_exists(out));
  EXPECT_EQ(dir.entries().size(), 2u);
}

// ------------------------------------------------------------ pieces

// What a PieceDecode hands out: the pieces joined, and the largest.
struct Handed {
  Bytes joined;
  size_t pieces = 0, largest = 0;
};
Bytes run_pieces(PieceDecode& d, Handed& h) {
  return d.run([&](BytesView p) {
    h.joined.append(p);
    ++h.pieces;
    h.largest = std::max(h.largest, p.size());
  });
}

// Every single-file kind, with and without a trailer, hands out the
// original in pieces of about a MiB; it can be run again.
TEST(PieceDecode, EveryContainerKindInPieces) {
  TempDir dir;
  ScopedCodec c("ssh", [](const CodecOptions&) { return std::make_unique<RepeatCodec>(); });
  const Bytes unit = "2026-12-14 event=login user=ann host=10.0.0.7\n";
  const size_t times = (size_t(5) << 19) / unit.size();  // 2.5 MiB
  Bytes repeated;
  for (size_t i = 0; i < times; ++i) repeated += unit;
  StreamMap streams;
  streams.set("unit", unit);
  Bytes count;
  put_varint(count, times);
  streams.set("times", count);
  const Bytes lines = test::sample_lines(60000);
  ASSERT_GT(lines.size(), size_t(2) << 20);
  struct Case {
    std::string name;
    Bytes core, original;
  };
  std::vector<Case> cases = {
      {"streams", Bytes(MAGIC) + static_cast<char>(CODEC_ID.at("ssh")) + pack(streams, 1).blob, repeated},
      {"empty raw", Bytes(MAGIC) + '\xFF' + static_cast<char>(RAW_STORED_SIZED) + '\x00', ""},
  };
  {
    // A framed stream file: a frame of streams, then a raw frame.
    Bytes framed = Bytes(MAGIC_STREAM) + static_cast<char>(CODEC_ID.at("ssh"));
    put_varint(framed, 1000);
    const Bytes set = '\x00' + pack(streams, 1).blob;
    const Bytes raw = Bytes{'\x01', static_cast<char>(B_ZSTD)} + detail::backend_compress(lines, B_ZSTD, 1);
    for (const Bytes* frame : {&set, &raw}) {
      put_varint(framed, frame->size());
      framed += *frame;
    }
    cases.push_back({"framed", framed, repeated + lines});
  }
  for (int b : {B_XZ, B_ZSTD, B_STORED, 9})
    cases.push_back({"raw backend " + std::to_string(b),
                     Bytes(MAGIC) + '\xFF' + static_cast<char>(b) + detail::backend_compress(lines, b, 1), lines});
  for (const Case& k : cases) {
    for (const bool trailer : {true, false}) {
      const std::string in =
          dir.write("c", trailer ? detail::append_integrity(k.core, k.original) : k.core);
      ASSERT_TRUE(PieceDecode::takes(in)) << k.name;
      PieceDecode d(in);
      EXPECT_EQ(d.declared_digest(), trailer ? std::optional<Bytes>(sha256_digest(k.original)) : std::nullopt);
      // Only a digest shows where a framed stream file ends: without its
      // trailer, the caller's record of the original stands in.
      if (!trailer && k.name == "framed") d.expect(sha256_digest(k.original));
      for (int again = 0; again < 2; ++again) {
        Handed h;
        EXPECT_EQ(run_pieces(d, h), sha256_digest(k.original)) << k.name;
        EXPECT_TRUE(h.joined == k.original) << k.name << " trailer " << trailer;
        // A raw frame inflates through the back end's own buffer.
        EXPECT_LE(h.largest, k.name == "framed" ? size_t(3) << 19 : (size_t(1) << 20) + unit.size()) << k.name;
        if (k.original.size() > (size_t(2) << 20)) {
          EXPECT_GE(h.pieces, 2u) << k.name;
        }
      }
    }
  }
}

// A codec whose "data" stream may come from a source: the output is
// "head" then "data".
struct SourcedCodec : Codec {
  static inline bool from_source = false;
  EncodeResult encode(const std::string&, std::optional<int64_t>) override { return {}; }
  Bytes decode(const StreamMap& streams) override { return streams.at("head") + streams.at("data"); }
  std::vector<std::string> source_streams() const override { return {"data", "head"}; }
  void decode_from(const StreamMap& streams, const StreamSources& sources, const DecodeSink& sink) override {
    from_source = true;
    sink(streams.at("head"));  // small: held, never spilled
    PieceSource next = sources.at("data");
    for (Bytes piece = next(); !piece.empty(); piece = next()) sink(piece);
  }
};

// Descriptors of this process open on files in `dir` (unlinked ones too).
size_t files_open_in(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(dir + "/", 0) == 0) ++n;
  }
  return n;
}

// The large streams of a large container wait in unlinked scratch files,
// read back in pieces, on both roads that decode a whole container (the
// program's decompress and a service's PieceDecode), with the same output;
// nothing of them is left once the decode ends, whether it succeeds or is
// refused for size.
TEST(PieceDecode, LargeStreamsWaitInScratchFiles) {
  TempDir dir, scratch;
  test::PrivateTmpdir tmp;
  ScopedCodec c("ssh", [](const CodecOptions&) { return std::make_unique<SourcedCodec>(); });
  StreamMap streams;
  streams.set("head", "a head that stays in memory\n");
  Bytes data = test::sample_lines(1);
  while (data.size() <= (size_t(33) << 20)) data += test::sample_lines(20000);
  streams.set("data", data);
  const Bytes original = streams.at("head") + data;
  const Bytes core = Bytes(MAGIC) + static_cast<char>(CODEC_ID.at("ssh")) + pack(streams, 0).blob;
  const std::string in = dir.write("c", detail::append_integrity(core, original));

  {
    PieceDecode d(in, detail::MAX_BACKEND_OUT, scratch.dir());
    for (int again = 0; again < 2; ++again) {
      SourcedCodec::from_source = false;
      Bytes got;
      size_t open_files = 0;
      EXPECT_EQ(d.run([&](BytesView p) {
        got.append(p);
        open_files = std::max(open_files, files_open_in(scratch.dir()));
      }),
                sha256_digest(original));
      EXPECT_TRUE(got == original);
      EXPECT_TRUE(SourcedCodec::from_source);
      EXPECT_EQ(open_files, 1u);
    }
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{});
  }
  EXPECT_EQ(files_open_in(scratch.dir()), 0u);
  EXPECT_THROW(PieceDecode(in, original.size() - 1, scratch.dir()).run([](BytesView) {}), DecodeLimitExceeded);
  EXPECT_EQ(files_open_in(scratch.dir()), 0u);

  SourcedCodec::from_source = false;
  const std::string out = dir.path("o");
  capture_stdout([&] { decompress(in, out); });
  EXPECT_TRUE(read_file(out) == original);
  EXPECT_TRUE(SourcedCodec::from_source);
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  EXPECT_EQ(files_open_in(tmp.dir().dir()), 0u);
}

// Malformed containers fail before any piece, in decompress's words; a
// digest that differs is found once all but the last piece went out; the
// output counts against the ceiling; a sink that throws stops the decode.
TEST(PieceDecode, FailuresAndWhatWentOutBeforeThem) {
  TempDir dir;
  const Bytes trailer = sha256_digest("x") + Bytes(INTEG_MAGIC);
  struct Bad {
    Bytes file;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {"QV5\x02", "QV5Error: not an QV-5 file (only 4 bytes)"},
      {Bytes("\x89PNG\r\n\x1a\n", 8), "QV5Error: not an QV-5 file (bad magic b'\\x89PNG')"},
      {Bytes("QV5\x02\xFF", 5), "QV5Error: truncated raw container"},
      {Bytes("QV5\x02\x0D\x00", 6), "QV5Error: unknown codec id 13"},
      {Bytes("QV5\x02\x00\x01\x01", 7) + "a\x02\x09xy", "QV5Error: stream body out of range"},
      {Bytes("QV5\x02\xFF\x00", 6) + "\xFF\xFF\xFF", "QV5Error: corrupt backend stream (LZMAError)"},
      {Bytes("QV5\x02\xFF\x01", 6) + "nonsense", "QV5Error: corrupt zstd stream"},
      {Bytes("QV5\x02\xFF\x00", 6) + detail::backend_compress("abc", B_XZ, 1).substr(0, 20),
       "QV5Error: corrupt backend stream (EOFError)"},
      {detail::append_integrity(Bytes(MAGIC_STREAM) + '\x00' + "frames", "x"),
       "QV5Error: frame length out of range"},
      {Bytes(MAGIC) + '\x0C' + "bundle body", "QV5Error: not a single-file container: "},
  };
  for (const Bad& b : bad) {
    const std::string in = dir.write("bad", b.file);
    Bytes got;
    const std::string error = test::error_of([&] {
      PieceDecode d(in);
      d.run([&](BytesView p) { got.append(p); });
    });
    EXPECT_EQ(error.substr(0, b.message.size()), b.message) << bytes_repr(b.file.substr(0, 12));
    EXPECT_EQ(got, "");
  }
  EXPECT_TRUE(PieceDecode::takes(dir.write("s", Bytes(MAGIC_STREAM) + '\x00')));
  EXPECT_FALSE(PieceDecode::takes(dir.write("b", Bytes(MAGIC) + '\x0C')));

  const Bytes lines = test::sample_lines(60000);
  const Bytes core = Bytes(MAGIC) + '\xFF' + '\x02' + lines;
  Bytes tampered = detail::append_integrity(core, lines);
  tampered[tampered.size() - 40] ^= 0x01;
  for (const Bytes& body : {lines, Bytes("one line\n")}) {
    Bytes file = body == lines ? tampered : detail::append_integrity(Bytes(MAGIC) + '\xFF' + '\x02' + body, "other");
    PieceDecode d(dir.write("t", file));
    Handed h;
    try {
      run_pieces(d, h);
      ADD_FAILURE() << "no integrity failure";
    } catch (const QV5Error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, 22), "INTEGRITY CHECK FAILED");
    }
    EXPECT_LT(h.joined.size(), body.size());
    EXPECT_TRUE(h.joined == body.substr(0, h.joined.size()));
  }

  const std::string good = dir.write("g", detail::append_integrity(core, lines));
  {
    PieceDecode d(good, lines.size() - 1);
    Handed h;
    EXPECT_THROW(run_pieces(d, h), DecodeLimitExceeded);
  }
  PieceDecode d(good);
  struct Enough {};
  size_t calls = 0;
  EXPECT_THROW(d.run([&](BytesView) {
    ++calls;
    throw Enough{};
  }),
               Enough);
  EXPECT_EQ(calls, 1u);
}

// A trailer whose marker was damaged, or that was cut short, is refused on
// every road (decompress, the program with status 2, a decode in pieces),
// with nothing written: without it the decode would go unchecked. A
// container written without a trailer still decodes. The container's data
// tells the two apart: it ends where its stream set, its xz stream or its
// zstd frame ends; a stored payload only by the digest a trailer left.
TEST(Integrity, ADamagedTrailerIsRefusedAMissingOneIsNot) {
  TempDir dir;
  const Bytes lines = test::sample_lines(20000);
  struct Kind {
    std::string name;
    Bytes core;
  };
  std::vector<Kind> kinds = {{"log streams", Bytes(MAGIC) + static_cast<char>(CODEC_ID.at("log")) +
                                                 pack(make_codec("log")->encode(dir.write("in", lines)).streams, 1).blob}};
  for (int b : {B_XZ, B_ZSTD, B_STORED})
    kinds.push_back({"raw backend " + std::to_string(b),
                     Bytes(MAGIC) + '\xFF' + static_cast<char>(b) + detail::backend_compress(lines, b, 1)});
  const std::string refusal = "corrupt container: 36 bytes follow its data but no integrity trailer closes it";
  struct Variant {
    std::string name;
    std::function<Bytes(const Bytes&)> file;
    std::string refusal;  // "" when it decodes
  };
  const std::vector<Variant> variants = {
      {"whole trailer", [&](const Bytes& core) { return detail::append_integrity(core, lines); }, ""},
      {"written without a trailer", [](const Bytes& core) { return core; }, ""},
      {"marker damaged",
       [&](const Bytes& core) {
         Bytes f = detail::append_integrity(core, lines);
         f.back() ^= 0x40;
         return f;
       },
       refusal},
      {"marker zeroed",
       [&](const Bytes& core) {
         Bytes f = detail::append_integrity(core, lines);
         f.replace(f.size() - INTEG_MAGIC.size(), INTEG_MAGIC.size(), INTEG_MAGIC.size(), '\0');
         return f;
       },
       refusal},
      {"cut within the trailer",
       [&](const Bytes& core) {
         const Bytes f = detail::append_integrity(core, lines);
         return f.substr(0, f.size() - 3);
       },
       "corrupt container: 33 bytes follow its data but no integrity trailer closes it"},
  };
  for (const Kind& k : kinds) {
    for (const Variant& v : variants) {
      SCOPED_TRACE(k.name + ", " + v.name);
      const std::string in = dir.write("c.qv5", v.file(k.core));
      const std::string out = dir.path("out");
      std::string report;
      const std::string error = test::error_of([&] { report = capture_stdout([&] { decompress(in, out); }); });
      Bytes handed;
      const std::string pieces_error = test::error_of([&] {
        PieceDecode d(in);
        d.run([&](BytesView p) { handed.append(p); });
      });
      const test::ProgramResult r = test::run_program(QV5_BIN_DIR "/qv5", {"decompress", in, out}, "", {});
      if (v.refusal.empty()) {
        EXPECT_EQ(error, "no error");
        EXPECT_EQ(pieces_error, "no error");
        EXPECT_TRUE(handed == lines);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(out) == lines);
        const bool whole = v.name == "whole trailer";
        EXPECT_NE(r.out.find(whole ? "integrity: SHA-256 verified" : "(no integrity hash in file)"),
                  std::string::npos)
            << r.out;
        ::unlink(out.c_str());
      } else {
        EXPECT_EQ(error.substr(0, 10 + v.refusal.size()), "QV5Error: " + v.refusal);
        EXPECT_EQ(pieces_error.substr(0, 10 + v.refusal.size()), "QV5Error: " + v.refusal);
        EXPECT_LT(handed.size(), lines.size());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("error: not a valid QV-5 file (QV5Error: " + v.refusal, 0), 0u) << r.err;
        EXPECT_FALSE(path_exists(out));
      }
    }
  }
}

TEST(Decompress, StreamAndBundleGoThroughHooks) {
  TempDir dir;
  // Codec id 10 (embed) is never part of this build, so the built-in
  // streaming reader stops with ModuleUnavailable at a frame of its streams
  // (an empty stream set).
  Bytes stream_core = Bytes(MAGIC_STREAM) + '\x0A' + '\x00' + '\x02' + '\x00' + '\x00';
  std::string sfile = dir.write("s", detail::append_integrity(stream_core, "orig"));
  std::string bfile = dir.write("b", Bytes(MAGIC) + '\x0C' + "bundle body");

  EXPECT_THROW(decompress(sfile, dir.path("o")), ModuleUnavailable);
  // The bundle library sits beside the engine and is loaded on demand; it
  // refuses this body as a malformed stream set.
  EXPECT_THROW(decompress(bfile, dir.path("o")), QV5Error);
  EXPECT_FALSE(path_exists(dir.path("o")));

  Bytes seen_core;
  std::optional<Bytes> seen_digest;
  // Both readers get the caller's decode ceiling.
  set_stream_decompress_hook([&](BytesView core, const std::string& out, const std::optional<Bytes>& d,
                                 uint64_t ceiling, bool) {
    seen_core = Bytes(core);
    seen_digest = d;
    EXPECT_EQ(ceiling, 12345u);
    write_file(out, "streamed");
  });
  set_bundle_extract_hook([&](const std::string& in, const std::string& out, uint64_t ceiling) {
    EXPECT_EQ(in, bfile);
    EXPECT_EQ(ceiling, detail::MAX_BACKEND_OUT);
    return std::vector<std::string>{out + "/a", out + "/b"};
  });
  decompress(sfile, dir.path("o"), 12345);
  EXPECT_EQ(seen_core, stream_core);
  EXPECT_EQ(seen_digest, sha256_digest("orig"));
  EXPECT_EQ(read_file(dir.path("o")), "streamed");
  EXPECT_EQ(capture_stdout([&] { decompress(bfile, dir.path("outdir")); }),
            "[bundle] extracted 2 entries -> " + dir.path("outdir") + "\n");
  set_stream_decompress_hook(nullptr);
  set_bundle_extract_hook(nullptr);
}

// Truncating, flipping and extending real containers must end in a library
// error or a verified output, never a crash, a hang or an unverified file.
TEST(Decompress, MutationLoopNeverCrashesOrWritesUnverifiedOutput) {
  TempDir dir;
  ScopedCodec c("ssh", test::line_codec());
  Bytes data = test::sample_lines(60);
  std::vector<Bytes> containers;
  for (int b : {B_XZ, B_ZSTD, B_STORED}) {
    CompressOptions o = quiet();
    o.backend = b;
    compress("ssh", dir.write("in", data), dir.path("c"), o);
    containers.push_back(read_file(dir.path("c")));
    // And the raw fallback of random bytes.
    compress("ssh", dir.write("in", test::random_bytes(300, b + 1)), dir.path("c"), o);
    containers.push_back(read_file(dir.path("c")));
  }
  std::string in = dir.path("m"), out = dir.path("o");
  size_t errors = 0, runs = 0;
  auto attempt = [&](const Bytes& mutated) {
    write_file(in, mutated);
    ++runs;
    testing::internal::CaptureStdout();
    try {
      decompress(in, out);
    } catch (const Error&) {
      ++errors;
    }
    testing::internal::GetCapturedStdout();
    // A decode in pieces ends in a library error or in the bytes the
    // digest names.
    try {
      Bytes joined;
      PieceDecode d(in);
      d.run([&](BytesView p) { joined.append(p); });
      auto split = detail::split_integrity(mutated);
      if (split.digest) {
        EXPECT_EQ(sha256_digest(joined), *split.digest);
      }
    } catch (const Error&) {
    }
    // An output exists only when it matches the embedded digest.
    if (path_exists(out)) {
      auto split = detail::split_integrity(mutated);
      if (split.digest) {
        EXPECT_EQ(sha256_digest(read_file(out)), *split.digest);
      }
      ::unlink(out.c_str());
    }
  };
  for (const Bytes& f : containers) {
    for (size_t n = 0; n < f.size(); n += 1 + n / 16) attempt(f.substr(0, n));
    for (size_t i = 0; i < f.size(); ++i) {
      for (int bit : {0, 5}) {
        Bytes m = f;
        m[i] = static_cast<char>(m[i] ^ (1 << bit));
        attempt(m);
      }
    }
    attempt(f + "x");
    attempt(f + Bytes(100, '\0'));
    attempt(f.substr(0, f.size() - 36) + "tail" + f.substr(f.size() - 36));
  }
  EXPECT_GT(errors, runs / 2);
}

// ------------------------------------------------------------ verify

TEST(Verify, SummaryAndDiffWindows) {
  TempDir dir;
  Bytes data = test::sample_lines(10);
  std::string in = dir.write("sub.log", data);
  {
    ScopedCodec c("ssh", test::line_codec());
    bool ok = false;
    std::string rep = capture_stdout([&] { ok = verify("ssh", dir.path("sub.log"), fast_verify()); });
    EXPECT_TRUE(ok);
    auto lines = lines_of(rep);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 24), "[ssh] sub.log: original=");
    EXPECT_NE(lines[0].find("original=" + group_digits(data.size()) + "  qv5="), std::string::npos);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 15), "  LOSSLESS=True");
  }
  struct Case {
    LineCodec::Fault fault;
    bool diff_line;
  } cases[] = {{LineCodec::Fault::flip_at_100, true},
               {LineCodec::Fault::drop_last, false},
               {LineCodec::Fault::append, false}};
  for (const auto& c : cases) {
    ScopedCodec sc("ssh", test::line_codec(c.fault));
    int status = -1;
    std::string rep = capture_stdout([&] {
      try {
        verify("ssh", in, fast_verify());
      } catch (const ExitRequest& e) {
        status = e.status;
      }
    });
    EXPECT_EQ(status, 2);
    auto lines = lines_of(rep);
    ASSERT_EQ(lines.size(), c.diff_line ? 2u : 1u) << rep;
    EXPECT_EQ(lines[0].substr(lines[0].size() - 16), "  LOSSLESS=False");
    if (c.diff_line) {
      Bytes broken = data;
      broken[100] = static_cast<char>(broken[100] ^ 1);
      EXPECT_EQ(lines[1], "  first diff @ 100: " + bytes_repr(data.substr(70, 60)) + " vs " +
                              bytes_repr(broken.substr(70, 60)));
    }
  }
  EXPECT_EQ(dir.entries().size(), 1u);
}

TEST(Verify, UnknownDomainBeforeTouchingInput) {
  try {
    verify("nope", "/definitely/missing");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "unknown domain: nope");
  }
}

}  // namespace
}  // namespace qv5
