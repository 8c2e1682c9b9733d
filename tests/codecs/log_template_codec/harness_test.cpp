// The stream blob, the benchmark report, and the programs run as a user would.
#include <gtest/gtest.h>

#include <cctype>

#include <sstream>
#include <string>

#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "test_util.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using namespace std::string_literals;
using test::run_program;
using test::TempDir;

// Checks the log harness at three levels: the blob that packs a stream map into one string, the
// report that logtpl::run writes to a stream, and the built programs run as child processes. The
// blob test serializes a map and reads it back; the report tests call run directly and compare its
// text; the program tests look at exit status, output and the files left behind. The programs are
// found under QV5_BIN_DIR, so they have to be built before these tests run.
std::string harness() { return std::string(QV5_BIN_DIR) + "/log_template_codec_harness"; }
std::string qv5_program() { return std::string(QV5_BIN_DIR) + "/qv5"; }

TEST(LogBlob, RoundTripsInMapOrder) {
  StreamMap m;
  // The names go in out of alphabetical order, so a blob that sorted them would fail the walk
  // below.
  m.set("zeta", "last name first");
  m.set("\xC3\xA9t\xC3\xA9", "non-ASCII name");
  m.set("empty", "");
  m.set("meta", "\x02\x01");
  const SerializedBlob s = logtpl::serialize(m, 6);
  // The added bytes show that reading stops after the last stream and ignores what follows.
  const StreamMap back = logtpl::deserialize(s.blob + "extra bytes");
  // The loop below advances it without testing for the end, so the sizes have to agree first.
  ASSERT_EQ(back.size(), m.size());
  auto it = back.begin();
  for (const auto& [name, value] : m) {
    EXPECT_EQ(it->first, name);
    EXPECT_EQ(it->second, value);
    EXPECT_EQ(s.sizes.at(name).first, value.size());
    ++it;
  }
  // Four streams, then a name length of 4 and the name itself. An empty map is the count alone, a
  // single zero byte.
  EXPECT_EQ(s.blob.substr(0, 6), "\x04\x04zeta"s);
  EXPECT_EQ(logtpl::serialize(StreamMap{}).blob, "\x00"s);
}

// Twenty lines of a small service log: the whole report, figure by figure.
TEST(LogHarness, GoldenReport) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 20; ++i)
    text += (i % 5 == 4 ? "WARN  slow request id=" : "INFO  request id=") + std::to_string(1000 + i) +
            " took " + std::to_string(i * 13 % 97) + "ms\n";
  const std::string in = dir.write("svc.log", text);
  std::ostringstream out;
  const logtpl::RunResult r = logtpl::run(in, 9, std::nullopt, out);
  EXPECT_TRUE(r.lossless);
  EXPECT_EQ(r.lzma_size, xz_compress(text, 9).size());
  // The figures can be checked by hand. The templates are 22 and 27 bytes with a line feed
  // between, which makes 50. The packed streams add up to 492; the other 48 bytes of the 540 are
  // the count, the names and the lengths. 540 of 657 is 82.19%. The rows stand in falling order of
  // packed size, not in map order. A change in the stream layout or in what xz produces shows up
  // here.
  EXPECT_EQ(out.str(),
            "\n"
            "=== Generic log: svc.log ===\n"
            "Original: 657  | {'lines': 20, 'templated': 20, 'verbatim': 0, 'templates': 2}\n"
            "  vars                256 ->        160\n"
            "  templates            50 ->        100\n"
            "  tids                 20 ->         72\n"
            "  flags                20 ->         68\n"
            "  meta                  2 ->         60\n"
            "  verbatim              0 ->         32\n"
            "QV-5 generic-log: 540  (82.19%)\n"
            "plain LZMA:       212  (32.27%)\n"
            "LOSSLESS: True\n");
}

TEST(LogHarness, LineLimitAndEmptyInput) {
  TempDir dir;
  const std::string in = dir.write("a.log", logtest::app_log(40));
  std::ostringstream limited;
  logtpl::run(in, 1, 3, limited);
  // Relies on app_log(3) being the first three lines of app_log(40). The reported size is that of
  // the lines kept, not of the file.
  const std::string first3 = logtest::app_log(3);
  EXPECT_NE(limited.str().find("Original: " + std::to_string(first3.size()) + "  | {'lines': 3,"),
            std::string::npos)
      << limited.str();

  std::ostringstream out;
  // The percentages divide by the original size, which is 0 here. The exception comes only after
  // the stream rows have been written, so out still holds them for the checks below.
  EXPECT_THROW(logtpl::run(dir.write("empty.log", ""), 1, std::nullopt, out), ZeroDivisionError);
  const std::vector<std::string> lines = test::lines_of(out.str());
  ASSERT_EQ(lines.size(), 9u) << out.str();  // blank, title, original, six rows
  EXPECT_EQ(lines[2], "Original: 0  | {'lines': 1, 'templated': 1, 'verbatim': 0, 'templates': 1}");
}

TEST(LogHarness, ProgramArguments) {
  TempDir dir;
  const std::string in = dir.write("app.log", logtest::app_log(30));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;
  };
  // The arguments are the file, the xz preset and the line limit. A limit of 0 means all lines
  // here, whereas the codec itself keeps none for 0. -25 leaves 30 - 25 = 5 lines. Preset 12 is
  // refused because presets end at 9.
  const std::vector<Case> cases = {
      {{in}, 0, "LOSSLESS: True"},
      {{in, "3", "0"}, 0, "{'lines': 30,"},
      {{in, "3", "5"}, 0, "{'lines': 5,"},
      {{in, "3", "-25"}, 0, "{'lines': 5,"},
      {{}, 2, ""},
      {{in, "x"}, 2, ""},
      {{in, "3", "1.5"}, 2, ""},
      {{in, "12"}, 2, ""},
      {{dir.path("missing.log")}, 2, ""},
  };
  for (const auto& c : cases) {
    auto r = run_program(harness(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    // A failure has to say something on standard error; the wording is left open.
    if (c.status != 0) {
      EXPECT_FALSE(r.err.empty());
    }
  }
}

// What a user types: compress, decompress and compare, batch and streaming,
// and the automatic choice. The batch container may be the raw fallback when
// plain xz is smaller, and so may each frame of the framed file: decompress
// names the log codec only where it decoded a frame.
TEST(LogProgram, CompressDecompressAndAuto) {
  TempDir dir;
  const Bytes text = logtest::app_log(3000);
  const std::string in = dir.write("app.log", text);
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--stream"}}) {
    std::vector<std::string> args = {"compress", "log", in, dir.path("a.qv5")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto c = run_program(qv5_program(), args);
    // Both rounds write to a.qv5, so a failed compress has to stop the test here; otherwise the
    // second round could decompress the file of the first.
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    auto d = run_program(qv5_program(), {"decompress", dir.path("a.qv5"), dir.path("back")});
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    if (!extra.empty()) {
      // "(F frames of ..., R raw-fallback)": every frame raw when R is F.
      const auto number_before = [&](const std::string& word) {
        const size_t at = c.out.find(word);
        size_t from = at;
        while (from > 0 && std::isdigit(static_cast<unsigned char>(c.out[from - 1]))) --from;
        return at == std::string::npos ? std::string() : c.out.substr(from, at - from);
      };
      // The counts are compared as text: 3 frames with 3 raw-fallback means that no frame went
      // through the log codec, so decompress has to report raw.
      const bool all_raw = number_before(" frames of") == number_before(" raw-fallback");
      EXPECT_NE(d.out.find(all_raw ? "[raw/stream] decompressed" : "[log/stream] decompressed"), std::string::npos)
          << c.out << d.out;
    }
    EXPECT_EQ(read_file(dir.path("back")), text);
  }
  auto a = run_program(qv5_program(), {"compress", "auto", in, dir.path("auto.qv5")});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out.rfind("[auto] selected codec: log ", 0), 0u) << a.out;
}

}  // namespace
}  // namespace qv5
