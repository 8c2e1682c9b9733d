// `qv5 fetch` end to end: the built program against a loopback server.
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "stream_support.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"

namespace qv5::stest {
namespace {

using test::ProgramResult;

// The tests pass relative output names such as "s.qv5" and then read them through dir.path(), so
// the program must run with the temporary directory as its working directory.
ProgramResult run_qv5(const TempDir& dir, const std::vector<std::string>& args) {
  return test::run_program(QV5_BIN_DIR "/qv5", args, dir.dir());
}

TEST(FetchCommand, IngestsFromALoopbackServer) {
  if (!path_exists(QV5_BIN_DIR "/qv5")) GTEST_SKIP() << "the qv5 program is not built";
  if (!has_codec("columnar")) GTEST_SKIP() << "columnar not in this build";
  Bytes csv = "id,name,score\n";
  // Forty rows plus the header make 41 lines and 366 bytes. The frame count and the short-body
  // message checked further down both follow from these sizes.
  for (int i = 0; i < 40; ++i) csv += std::to_string(i) + ",n" + std::to_string(i % 5) + "," + std::to_string(i * 3) + "\n";
  testing::HttpServer server([&](const testing::HttpRequest& req) {
    testing::HttpReply r;
    if (req.target == "/missing") {
      r.status = 404;
      r.reason = "Not Found";
      return r;
    }
    r.headers.push_back({"Content-Type", "text/plain"});
    r.body = csv;
    if (req.target == "/short.csv") r.short_by = 50;
    return r;
  });
  TempDir dir;
  // Decodes into back.csv with stdout captured, then removes that file, because the directory
  // listing at the end must show only the outputs that were kept.
  auto decoded = [&](const std::string& name) {
    ::testing::internal::CaptureStdout();
    decompress(dir.path(name), dir.path("back.csv"));
    ::testing::internal::GetCapturedStdout();
    Bytes b = read_file(dir.path("back.csv"));
    ::unlink(dir.path("back.csv").c_str());
    return b;
  };

  ProgramResult r = run_qv5(dir, {"fetch", server.url("/t.csv"), "s.qv5", "--preset", "1", "--chunk-lines", "16"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[fetch] streaming " + server.url("/t.csv")), std::string::npos);
  // The header counts as a line: 41 lines at 16 a frame split into 16, 16 and 9.
  EXPECT_NE(r.out.find("(3 frames of <= 16 lines"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir.path("s.qv5")).substr(0, 4), MAGIC_STREAM);
  EXPECT_EQ(decoded("s.qv5"), csv);

  r = run_qv5(dir, {"fetch", server.url("/t.csv"), "b.qv5", "columnar", "--buffer", "--preset", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[fetch] codec 'columnar' is not line-streamable"), std::string::npos);
  // With --buffer the same table goes through the batch path, so the file opens with MAGIC where
  // the streamed one opened with MAGIC_STREAM.
  EXPECT_EQ(read_file(dir.path("b.qv5")).substr(0, 4), MAGIC);
  EXPECT_EQ(decoded("b.qv5"), csv);

  // --backend reaches every frame: zstd frames, no xz stream left.
  const Bytes xz_magic("\xFD" "7zXZ", 5), zstd_magic("\x28\xB5\x2F\xFD", 4);
  // A control for the zstd run: the default backend leaves the xz signature where a plain byte
  // search finds it, so its absence from z.qv5 means something.
  EXPECT_NE(read_file(dir.path("s.qv5")).find(xz_magic), Bytes::npos);
  r = run_qv5(dir, {"fetch", server.url("/t.csv"), "z.qv5", "--backend", "zstd", "--chunk-lines", "16"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes z = read_file(dir.path("z.qv5"));
  EXPECT_EQ(z.find(xz_magic), Bytes::npos);
  EXPECT_NE(z.find(zstd_magic), Bytes::npos);
  EXPECT_EQ(decoded("z.qv5"), csv);
  ::unlink(dir.path("z.qv5").c_str());

  r = run_qv5(dir, {"fetch", server.url("/missing"), "m.qv5"});
  // A refusal by the server exits with 1, while the truncated bodies below exit with 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: the server at " + server.url("/missing") + " answered HTTP 404 (Not Found)\n");

  // A download cut short fails and leaves neither output nor temp file.
  for (const char* mode : {"--preset", "--buffer"}) {
    std::vector<std::string> args{"fetch", server.url("/short.csv"), "c.qv5", "columnar", mode};
    // --preset takes a value and --buffer does not, so only the streamed run gets the extra
    // argument.
    if (std::string(mode) == "--preset") args.push_back("1");
    r = run_qv5(dir, args);
    EXPECT_EQ(r.status, 2) << mode;
    // The server announces 50 bytes more than it sends, so the message reads 366 of the 416 bytes.
    EXPECT_EQ(r.err, "error: the server at " + server.url("/short.csv") + " closed the body short (" +
                         std::to_string(csv.size()) + " of the " + std::to_string(csv.size() + 50) +
                         " bytes it announced)\n")
        << mode;
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"b.qv5", "s.qv5"}));
}

}  // namespace
}  // namespace qv5::stest
