/*
 * Checks the container that packs named streams into one blob, and the harness that encodes a
 * file, verifies it and prints a one-line report. The blob tests cover order, sizes and damaged
 * input. The harness tests call run in this process or start the built program as a child, then
 * compare the printed text, so the report format itself is fixed here.
 */
#include <gtest/gtest.h>

#include "codecs/columnar_codec/columnar_codec.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/stream_blob.hpp"
#include "test_util.hpp"
#include "tests/support/process.hpp"

namespace qv5 {
namespace {

TEST(StreamBlob, WritesEveryStreamInOrder) {
  auto empty = serialize_stream_blob({});
  // A blob opens with its stream count, so an empty map is the single byte 0.
  EXPECT_EQ(empty.blob, test::hex({0x00}));
  EXPECT_TRUE(empty.sizes.empty());
  EXPECT_TRUE(deserialize_stream_blob(empty.blob).empty());

  StreamMap m;
  // The names are deliberately out of alphabetical order: insertion order must survive, and a
  // sorted container would fail.
  m.set("zeta", "");
  m.set("alpha", std::string(1000, 'a'));
  m.set("mid", "x");
  auto sb = serialize_stream_blob(m, 0);
  EXPECT_EQ(sb.sizes.keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(sb.sizes.at("zeta").first, 0u);
  // sizes pairs the raw length with the stored length. Even an empty stream takes up space once
  // packed.
  EXPECT_GT(sb.sizes.at("zeta").second, 0u);
  EXPECT_EQ(sb.sizes.at("alpha").first, 1000u);
  // Reading stops after the announced number of streams, so bytes that follow are ignored.
  StreamMap back = deserialize_stream_blob(sb.blob + "trailing bytes");
  EXPECT_EQ(back, m);
}

TEST(StreamBlob, MalformedBlobs) {
  StreamMap m;
  m.set("a", "hello");
  m.set("b", "world");
  Bytes blob = serialize_stream_blob(m, 0).blob;
  // More streams announced than present.
  Bytes more = blob;
  // Byte 0 is the count. Raising it from 2 to 3 sends the reader past the last stream, where the
  // next length varint finds no data.
  more[0] = 3;
  try {
    deserialize_stream_blob(more);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "truncated varint");
  }
  for (size_t cut = 0; cut < blob.size(); ++cut)
    EXPECT_THROW(deserialize_stream_blob(blob.substr(0, cut)), Error) << cut;
  Bytes bad_name = blob;
  // Byte 0 is the count, byte 1 the name length and byte 2 the name "a" itself. 0xFF cannot occur
  // in valid UTF-8.
  bad_name[2] = static_cast<char>(0xFF);
  EXPECT_THROW(deserialize_stream_blob(bad_name), UnicodeDecodeError);
  // The name is decoded before its payload length is read.
  EXPECT_THROW(deserialize_stream_blob(bad_name.substr(0, 3)), UnicodeDecodeError);

  // A name given twice keeps its first place and the later payload.
  Bytes twice = test::hex({2});
  for (const char* payload : {"first", "second"}) {
    // Dropping the count byte leaves a bare stream record, so two of them can follow one
    // hand-written count of 2.
    Bytes xz = serialize_stream_blob(StreamMap{{"s", payload}}, 0).blob.substr(1);
    twice += xz;
  }
  auto back = deserialize_stream_blob(twice);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.at("s"), "second");
}

test::ProgramResult run_harness(const std::vector<std::string>& args) {
  return test::run_program(QV5_BIN_DIR "/columnar_codec_harness", args);
}

TEST(Harness, ReportLine) {
  std::string fixture = std::string(QV5_SOURCE_DIR) + "/tests/data/columnar/three_rows.csv";
  ColumnarDelimited probe;
  auto enc = probe.encode(fixture);
  uint64_t blob = serialize_stream_blob(enc.streams).blob.size();
  HarnessResult r;
  // Capturing has to start before run prints and end before the line is compared.
  testing::internal::CaptureStdout();
  r = run(fixture);
  std::string line = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.lossless);
  EXPECT_EQ(r.blob_size, blob);
  const std::string stats =
      "{'rows': 2, 'structured': 2, 'verbatim': 0, 'columns': 3, 'int_cols': 1, 'dec_cols': 1, "
      "'numexc_cols': 0, 'derived_cols': 0, 'dict_cols': 0, 'text_cols': 1}\n";
  char ratio[32];
  // The ratio is the xz size over the blob size, so above 1 means the blob is smaller. The casts
  // avoid integer division.
  std::snprintf(ratio, sizeof ratio, "%.2f", double(r.xz_size) / double(r.blob_size));
  EXPECT_EQ(line, "three_rows.csv: orig=42 QV-5=" + std::to_string(blob) +
                      " LZMA=" + std::to_string(r.xz_size) + " (" + ratio +
                      "x) lossless=True qa=False " + stats);

  // The child gets only the path, like the call above, so its output must match byte for byte.
  test::ProgramResult o = run_harness({fixture});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, line);
}

TEST(Harness, ProgramArguments) {
  TempFile f(".tsv");
  f.write("k\tv\n\"a\"\t1\n\"b\"\t2\n\"c\"\t3\n");
  f.close();
  // The program receives a backslash and a t and turns them into a tab itself. A dash means no
  // limit: 4 bytes of header line plus 3 lines of 6 give 22.
  test::ProgramResult o = run_harness({f.path(), "\\t", "-", "quoted"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("orig=22 "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("lossless=True qa=True {'rows': 3, 'structured': 3,"), std::string::npos)
      << o.out;

  // The limit may carry spaces and a plus sign; two lines give 4 + 6 = 10 bytes. The quoted
  // keyword is case-sensitive, so "Quoted" leaves quote handling off.
  o = run_harness({f.path(), "\\x09", " +2 ", "Quoted"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("orig=10 "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("qa=False {'rows': 2,"), std::string::npos) << o.out;

  o = run_harness({f.path(), ",", "-1"});
  EXPECT_NE(o.out.find("orig=16 "), std::string::npos) << o.out;

  struct Bad {
    std::vector<std::string> args;
  } bad[] = {{{}}, {{f.path(), ",", "many"}}, {{f.path() + ".missing"}}, {{f.path(), "\\u0100"}},
             {{f.path(), "\\x1"}}};
  for (const auto& b : bad) {
    // The bad calls are no arguments, a limit that is no number, a missing file, an escape for
    // code 256 and a hex escape one digit short. Each must fail before printing any report.
    o = run_harness(b.args);
    EXPECT_NE(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err, "");
  }
}

}  // namespace
}  // namespace qv5
