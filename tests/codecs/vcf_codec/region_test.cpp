// Cutting a region out of a VCF container: the region text, the kept lines
// against a brute-force filter, temporary files, and the qv5 query command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "engine/vcf_region.hpp"
#include "test_util.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using namespace std::string_literals;
using test::error_of;
using test::PrivateTmpdir;
using test::TempDir;

// One trailing newline is tolerated, a second one is not. The name may hold blanks and tabs but no
// colon, and the bounds are plain digits. A reversed range such as 300-200 parses; it simply
// selects nothing later.
TEST(VcfRegionText, Table) {
  struct Case {
    std::string text;
    const char* chrom;  // nullptr: refused
    int64_t start, end;
  };
  const std::vector<Case> cases = {
      {"chr1:100-200", "chr1", 100, 200},
      {"chr1:1-2\n", "chr1", 1, 2},
      {"chr 1\t:0-0", "chr 1\t", 0, 0},
      {"chr1:300-200", "chr1", 300, 200},
      {"chr1:100", nullptr, 0, 0},
      {"chr1:a-b", nullptr, 0, 0},
      {":1-2", nullptr, 0, 0},
      {"chr1:1-2\n\n", nullptr, 0, 0},
      {"chr1:1-2 ", nullptr, 0, 0},
      {"chr1:-5-6", nullptr, 0, 0},
      {"c:h:1-2", nullptr, 0, 0},
      {"chr1:1_0-20", nullptr, 0, 0},
      {"", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    if (!c.chrom) {
      // The message quotes the text unchanged, including any newline in it.
      EXPECT_EQ(error_of([&] { parse_region(c.text); }),
                "QV5Error: bad region '" + c.text + "', expected CHR:START-END");
      continue;
    }
    VcfRegion r = parse_region(c.text);
    EXPECT_EQ(r.chrom, c.chrom) << c.text;
    EXPECT_EQ(r.start, BigInt(c.start)) << c.text;
    EXPECT_EQ(r.end, BigInt(c.end)) << c.text;
  }
}

// Header lines anywhere, data lines of chr1 and chr2, a CRLF line, a byte
// that is not UTF-8, and POS fields that are not plain numbers.
const std::string SOURCE =
    "##fileformat=VCFv4.2\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
    "chr1\t99\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|1\n"
    "chr1\t100\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0\r\n"
    "chr1\t150\t.\tA\t\xFF\t.\tPASS\t.\tGT\t1|1\t0|0\n"
    "chr1\t12x\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0\n"
    "chr1\t\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0\n"
    "##comment in the middle\n"
    "chr1\t 160\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0\n"
    "chr1\t1_70\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0\n"
    "chr2\t150\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0\n"
    "chr10\t150\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0\n"
    "chr1\t200\n"
    "no tab here\n"
    "chr1\t201\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0";

// The # lines of SOURCE in order. It serves as the expected start only where the kept records come
// after the comment in the middle, or where none are kept.
std::string header_lines() {
  return "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
         "##comment in the middle\n";
}

// Compresses `text` as a VCF container and cuts `region` out of it; returns
// (count, decoded region file).
std::pair<int64_t, Bytes> cut(const TempDir& dir, BytesView text, const std::string& region) {
  // Fixed names are reused, so each call overwrites the files of the one before and a directory
  // serves one call at a time.
  const std::string src = dir.write("src.vcf", text), qv5 = dir.path("src.qv5"), sub = dir.path("sub.qv5");
  // The engine reports on stdout; capturing keeps that out of the test log. The capture has to be
  // closed before returning, as gtest allows one at a time.
  testing::internal::CaptureStdout();
  CompressOptions o;
  o.quiet = true;
  o.preset = 1;
  compress("vcf", src, qv5, o);
  const int64_t n = extract_vcf_region(qv5, region, sub, B_XZ, 1);
  // The result is itself a VCF container, so the cut is judged by the text it decompresses to.
  decompress(sub, dir.path("sub.vcf"));
  testing::internal::GetCapturedStdout();
  return {n, read_file(dir.path("sub.vcf"))};
}

TEST(VcfRegionExtract, KeepsBytesOfTheRegion) {
  TempDir dir;
  PrivateTmpdir tmp;  // after `dir`, so only the operation's own files land there
  struct Case {
    const char* region;
    int64_t count;
    std::string want;
  };
  // The first case keeps 100 and 200, so both ends are inclusive. The fields " 160" and "1_70"
  // count as 160 and 170, while "12x" and the empty field are dropped. chr10 does not match chr1,
  // and the line with only two columns is kept. The comment stays between its neighbours, hence
  // the text is spelled out here. Header lines are kept but not counted.
  const std::vector<Case> cases = {
      {"chr1:100-200", 5,
       "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
       "chr1\t100\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0\r\n"
       "chr1\t150\t.\tA\t\xFF\t.\tPASS\t.\tGT\t1|1\t0|0\n"
       "##comment in the middle\n"
       "chr1\t 160\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0\n"
       "chr1\t1_70\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0\n"
       "chr1\t200\n"},
      {"chr2:150-150", 1, header_lines() + "chr2\t150\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0\n"},
      {"chr1:201-999\n", 1, header_lines() + "chr1\t201\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0"},
      {"chr3:1-1000", 0, header_lines()},
      {"chr1:200-100", 0, header_lines()},
  };
  for (const auto& c : cases) {
    auto [n, text] = cut(dir, SOURCE, c.region);
    EXPECT_EQ(n, c.count) << c.region;
    EXPECT_EQ(text, c.want) << c.region;
  }
  // Compressing, cutting and decompressing must remove whatever they put in the temporary
  // directory.
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

// A generated cohort against a filter written the plain way.
TEST(VcfRegionExtract, MatchesBruteForceOnACohort) {
  TempDir dir;
  PrivateTmpdir tmp;  // after `dir`, so only the operation's own files land there
  // 200 records on each chromosome. POS restarts at 9000 on chr2 and grows by 1 to 700 per line,
  // so positions overlap between the two and the name has to be compared as well.
  const std::string text = vcftest::cohort(50, 400);
  // The last range, 0 to 5, lies below the lowest possible POS of 9001 and must give the header
  // alone.
  for (const auto& [chrom, lo, hi] : {std::tuple{"chr1", 10000, 20000}, {"chr2", 9000, 60000}, {"chr1", 0, 5}}) {
    std::string want;
    int64_t count = 0;
    size_t pos = 0;
    while (pos < text.size()) {
      // The generated text ends in a newline, so the search finds one for each line and pos stops
      // exactly at the end.
      const size_t nl = text.find('\n', pos);
      const std::string line = text.substr(pos, nl + 1 - pos);
      pos = nl + 1;
      if (line[0] == '#') {
        want += line;
        continue;
      }
      const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
      // stoll is enough here because the generator writes plain decimal positions; odd POS fields
      // are covered by the hand-written source above.
      const long long p = std::stoll(line.substr(t1 + 1, t2 - t1 - 1));
      if (line.substr(0, t1) == chrom && p >= lo && p <= hi) {
        want += line;
        ++count;
      }
    }
    const std::string region = std::string(chrom) + ":" + std::to_string(lo) + "-" + std::to_string(hi);
    auto [n, got] = cut(dir, text, region);
    EXPECT_EQ(n, count) << region;
    EXPECT_EQ(got, want) << region;
  }
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

TEST(VcfRegionExtract, FailuresLeaveNothing) {
  TempDir dir;
  PrivateTmpdir tmp;  // after `dir`, so only the operation's own files land there
  const std::string out = dir.path("sub.qv5");
  // The container does not exist, yet the complaint is about the region: its text is checked
  // before the file is opened.
  EXPECT_EQ(error_of([&] { extract_vcf_region(dir.path("missing.qv5"), "chr1:100", out); }),
            "QV5Error: bad region 'chr1:100', expected CHR:START-END");
  // With a valid region the same path gets as far as opening the file and fails there.
  EXPECT_THROW(extract_vcf_region(dir.path("missing.qv5"), "chr1:1-2", out), OSError);
  const std::string junk = dir.write("junk.qv5", "not a container at all");
  testing::internal::CaptureStdout();
  EXPECT_THROW(extract_vcf_region(junk, "chr1:1-2", out), QV5Error);
  testing::internal::GetCapturedStdout();
  // Neither the missing nor the junk container may leave an output file, not even an empty one.
  EXPECT_FALSE(path_exists(out));
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

// Runs the installed command line end to end: compress, decompress, query with extraction, and
// decompression of the extracted part.
TEST(VcfRegionProgram, QueryRegionExtract) {
  TempDir dir;
  const std::string qv5 = std::string(QV5_BIN_DIR) + "/qv5";
  const std::string text = vcftest::cohort(200, 300);
  const std::string calls = dir.write("calls.vcf", text);
  auto c = test::run_program(qv5, {"compress", "vcf", calls, dir.path("c.qv5")});
  ASSERT_EQ(c.status, 0) << c.err;
  auto d = test::run_program(qv5, {"decompress", dir.path("c.qv5"), dir.path("back")});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_file(dir.path("back")), text);

  auto q = test::run_program(qv5, {"query", dir.path("c.qv5"), "--region", "chr1:10000-20000", "--extract",
                                   dir.path("sub.qv5")});
  ASSERT_EQ(q.status, 0) << q.err;
  // The report names the variants it compressed, never a file of the run's own.
  EXPECT_NE(q.out.find("[vcf] extracted-variants.vcf\n"), std::string::npos) << q.out;
  EXPECT_EQ(q.out.find("qv5region"), std::string::npos) << q.out;
  // Takes the output from the last "extracted " on, skipping the compression report printed before
  // it. If the word were absent, substr would throw and fail the test.
  const std::string last = q.out.substr(q.out.rfind("extracted "));
  EXPECT_EQ(last.rfind("extracted ", 0), 0u);
  // The number of variants is left out of the comparison because it depends on the generated
  // cohort; the other tests check counts.
  EXPECT_NE(last.find(" variants in chr1:10000-20000 -> " + dir.path("sub.qv5") +
                      "  (a new verified sub-cohort .qv5)\n"),
            std::string::npos)
      << q.out;
  // The extracted file has to stand on its own: it is decompressed without the container it came
  // from.
  auto v = test::run_program(qv5, {"decompress", dir.path("sub.qv5"), dir.path("sub.vcf")});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("integrity: SHA-256 verified"), std::string::npos);

  // A malformed region ends with status 2 and the message on stderr, and creates no output.
  auto bad = test::run_program(qv5, {"query", dir.path("c.qv5"), "--region", "chr1:x-y", "--extract",
                                     dir.path("bad.qv5")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("bad region 'chr1:x-y', expected CHR:START-END"), std::string::npos) << bad.err;
  EXPECT_FALSE(path_exists(dir.path("bad.qv5")));
}

}  // namespace
}  // namespace qv5
