// The engine with the codec libraries of this build: round trips through
// compress/decompress and auto_select on generated files. A codec that is not
// part of the build skips its cases.
#include "tests/engine/support.hpp"

namespace qv5 {
namespace {

using test::capture_stdout;
using test::TempDir;

Bytes sshd_log(size_t lines) {
  static const char* users[] = {"root", "admin", "oracle", "test", "git"};
  Bytes out;
  for (size_t i = 0; i < lines; ++i) {
    // A line runs to about 100 characters; snprintf would cut one that outgrew the buffer and drop
    // its newline.
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "Dec %2zu %02zu:%02zu:%02zu LabSZ sshd[%zu]: Failed password for %s from "
                  "183.62.140.%zu port %zu ssh2\n",
                  1 + i / 5000 % 28, i / 3600 % 24, i / 60 % 60, i % 60, 24000 + i / 3 % 900,
                  users[i % 5], i % 253, 30000 + i * 37 % 20000);
    out += buf;
    // Comes on top of `lines`, starting at i = 0: 3000 requested lines gain 429 of these.
    if (i % 7 == 0) out += "Dec 10 06:55:48 LabSZ sshd[24200]: Connection closed by 173.234.31.186 [preauth]\n";
  }
  return out;
}

Bytes csv_table(size_t rows) {
  Bytes out = "id,name,score,city\n";
  static const char* cities[] = {"Oslo", "Lima", "Pune", "Kyiv"};
  // Row 15 is "1015,user15,5.5,Kyiv".
  for (size_t i = 0; i < rows; ++i)
    out += std::to_string(1000 + i) + ",user" + std::to_string(i % 97) + "," +
           std::to_string(i * 7 % 100) + "." + std::to_string(i % 10) + "," + cities[i % 4] + "\n";
  return out;
}

// `in` is a path, not content. Output names derive from `domain` alone, so repeated calls for one
// domain in the same `dir` reuse both files.
void round_trip(const std::string& domain, const std::string& in, const std::string& delimiter,
                const TempDir& dir) {
  CompressOptions o;
  o.quiet = true;
  o.delimiter = delimiter;
  std::string out = dir.path(domain + ".qv5"), back = dir.path(domain + ".out");
  compress(domain, in, out, o);
  capture_stdout([&] { decompress(out, back); });
  EXPECT_EQ(read_file(back), read_file(in)) << domain;
}

TEST(WithCodecs, SshdLog) {
  if (!test::has_codec("ssh")) GTEST_SKIP() << "ssh codec not in this build";
  TempDir dir;
  std::string in = dir.write("auth.log", sshd_log(3000));
  round_trip("ssh", in, ",", dir);
  // Zero bytes must come back as zero bytes.
  std::string empty = dir.write("empty.log", "");
  round_trip("ssh", empty, ",", dir);
  Selection s = auto_select(in);
  if (!test::has_codec("log")) EXPECT_EQ(s, (Selection{"ssh", std::nullopt}));
  else EXPECT_TRUE(s.domain == "ssh" || s.domain == "log");
  // Not guarded by has_codec("log"): the answer is expected even without that codec.
  EXPECT_EQ(auto_select(dir.write("app.log", "started\nworking\nstopped\n")).domain, "log");
}

TEST(WithCodecs, CsvTable) {
  if (!test::has_codec("columnar")) GTEST_SKIP() << "columnar codec not in this build";
  TempDir dir;
  std::string in = dir.write("t.csv", csv_table(5000));
  round_trip("columnar", in, ",", dir);
  Selection s = auto_select(in);
  EXPECT_EQ(s.delimiter, ",");
  if (!test::has_codec("qcolumnar")) EXPECT_EQ(s.domain, "columnar");
  else EXPECT_TRUE(s.domain == "columnar" || s.domain == "qcolumnar");
  // Feeds auto_select's own answer back into compress, which covers qcolumnar when that is the
  // choice.
  round_trip(s.domain, in, *s.delimiter, dir);
}

}  // namespace
}  // namespace qv5
