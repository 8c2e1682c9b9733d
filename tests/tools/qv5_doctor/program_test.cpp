// The built qv5_doctor program over a real tree: the table in walk order,
// the page, and the statuses of its refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string DOCTOR = std::string(QV5_BIN_DIR) + "/qv5_doctor";
const std::string SAMPLES = std::string(QV5_SOURCE_DIR) + "/samples";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

TEST(DoctorProgram, ScansATreeAndWritesThePage) {
  TempDir t;
  fs::create_directories(t.path("src/logs"));
  fs::copy_file(SAMPLES + "/sample.csv", t.path("src/sample.csv"));
  fs::copy_file(SAMPLES + "/sshd.log", t.path("src/logs/sshd.log"));
  t.write("src/notes.md", "x\n");
  const std::string report = t.path("r.html");
  const test::ProgramResult r = test::run_program(DOCTOR, {"scan", t.path("src"), "--report", report});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], "file                                                     size     codec sample ratio  note");
  EXPECT_EQ(lines[1].substr(0, 61), "notes.md                                                    2");
  EXPECT_EQ(lines[2].substr(0, 61), "sample.csv                                            203,457");
  EXPECT_EQ(lines[3].substr(0, 61), "logs/sshd.log                                         299,024");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5].rfind("scanned 3 file(s), 0.001 GB in ", 0), 0u) << lines[5];
  EXPECT_EQ(lines[6].rfind("projected after QV-5: ", 0), 0u) << lines[6];
  EXPECT_EQ(lines[7], "report written: " + report);
  const std::string page = read_file(report);
  EXPECT_NE(page.find("<tr><td>logs/sshd.log</td><td>299,024</td><td>"), std::string::npos) << page;
}

TEST(DoctorProgram, RefusalsAndStatuses) {
  TempDir t;
  fs::create_directories(t.path("src"));
  t.write("src/a.csv", "a,b\n1,2\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start, err_start;
  } cases[] = {
      // A PATH that is no folder is refused, not scanned as an empty tree.
      {{"scan", t.path("missing")}, 2, "", "error: " + t.path("missing") + ": no such file\n"},
      {{"scan", t.path("src/a.csv")}, 2, "", "error: " + t.path("src/a.csv") + ": not a folder\n"},
      // A page that could not be written is refused before the scan.
      {{"scan", t.path("src"), "--report", t.path("no/dir/r.html")}, 2, "", "usage: qv5_doctor scan "},
      {{"scan", t.path("src"), "--report", t.path("src")}, 2, "", "usage: qv5_doctor scan "},
      {{}, 2, "", "usage: qv5_doctor "},
      {{"audit", "x"}, 2, "", "usage: qv5_doctor "},
      {{"scan"}, 2, "", "usage: qv5_doctor scan "},
      {{"scan", "x", "--sample-mb", "1.5"}, 2, "", "usage: qv5_doctor scan "},
      {{"scan", "x", "--rate-storage", "cheap"}, 2, "", "usage: qv5_doctor scan "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "none" : c.args.back());
    const test::ProgramResult r = test::run_program(DOCTOR, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("report written"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(t.path("no")));
}

}  // namespace
}  // namespace qv5
