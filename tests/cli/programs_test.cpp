// What every built program does with --help, and the status every query
// command gives a file that is not a queryable container.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

namespace fs = std::filesystem;

const std::string BIN = QV5_BIN_DIR;

// Every program of the build: the executables in the program directory and
// its subdirectories, test binaries left out.
std::vector<std::string> built_programs() {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(BIN)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.ends_with("_tests") || name.ends_with(".so") || name.find('.') != std::string::npos) continue;
    if ((e.status().permissions() & fs::perms::owner_exec) == fs::perms::none) continue;
    out.push_back(e.path().string());
  }
  return out;
}

TEST(Programs, EveryProgramAnswersHelpWithItsUsage) {
  const std::vector<std::string> programs = built_programs();
  std::set<std::string> names;
  for (const std::string& p : programs) names.insert(fs::path(p).filename().string());
  // The glob found the programs, the positional ones included.
  for (const char* must : {"qv5", "qv5reader", "qv5remote", "qv5_sql", "qv5_page", "qv5_table", "qv5-optimize",
                           "qv5-video", "columnar_codec_harness", "json_derive_codec_harness",
                           "json_shred_codec_harness", "log_template_codec_harness", "osm_codec_harness",
                           "osm_columnar_codec_harness", "sshd_log_codec_harness", "qv5_mcp"})
    EXPECT_TRUE(names.count(must)) << must;
  test::TempDir cwd;
  for (const std::string& p : programs) {
    for (const char* flag : {"--help", "-h"}) {
      const test::ProgramResult r = test::run_program(p, {flag}, cwd.dir());
      EXPECT_EQ(r.status, 0) << p << " " << flag << "\n" << r.err;
      EXPECT_NE(r.out, "") << p << " " << flag;
      EXPECT_EQ(r.err, "") << p << " " << flag;
    }
    EXPECT_TRUE(fs::is_empty(cwd.dir())) << p << " left files behind";
  }
}

TEST(Programs, EveryQv5SubcommandAnswersHelp) {
  const test::ProgramResult top = test::run_program(BIN + "/qv5", {"--help"});
  ASSERT_EQ(top.status, 0);
  // "usage: qv5 [-h] [--version] {compress,decompress,...} ..."
  const size_t open = top.out.find('{'), close = top.out.find('}');
  ASSERT_NE(open, std::string::npos) << top.out;
  std::vector<std::vector<std::string>> commands;
  std::string list = top.out.substr(open + 1, close - open - 1);
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    word.erase(std::remove_if(word.begin(), word.end(), [](char c) { return c == ' ' || c == '\n'; }), word.end());
    commands.push_back({word, "--help"});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  ASSERT_GE(commands.size(), 10u) << top.out;
  // Operations of the commands that take one: each prints its own usage,
  // the words it was asked about.
  for (const char* op : {"build", "info", "query", "get", "clip", "verify"}) commands.push_back({"media", op, "--help"});
  for (const char* op : {"compress", "decompress", "verify"}) commands.push_back({"video", op, "--help"});
  commands.push_back({"optimize", "compress", "--help"});
  commands.push_back({"vault", "serve", "--help"});
  test::TempDir cwd;
  for (const auto& words : commands) {
    std::string shown;
    for (const std::string& w : words) shown += " " + w;
    const test::ProgramResult r = test::run_program(BIN + "/qv5", words, cwd.dir());
    EXPECT_EQ(r.status, 0) << "qv5" << shown << "\n" << r.err;
    EXPECT_NE(r.out.find("usage"), std::string::npos) << "qv5" << shown << "\n" << r.out;
    EXPECT_EQ(r.err, "") << "qv5" << shown;
    if (words.size() == 3) {
      const std::string own = words[0] + " " + words[1];
      const size_t at = r.out.find(own);
      EXPECT_NE(at, std::string::npos) << "qv5" << shown << "\n" << r.out;
      // The first usage line is the operation's, not another's.
      EXPECT_LT(at, r.out.find('\n')) << "qv5" << shown << "\n" << r.out;
    }
  }
  EXPECT_TRUE(fs::is_empty(cwd.dir()));

  // The stand-alone programs of those commands answer the same way.
  const std::vector<std::vector<std::string>> standalone = {
      {"qv5-video", "compress", "--help"},      {"qv5-video", "decompress", "--help"},
      {"qv5-video", "verify", "--help"},        {"qv5-optimize", "compress", "--help"},
      {"qv5-optimize", "decompress", "--help"}, {"qv5-optimize", "verify", "--help"},
  };
  for (const auto& words : standalone) {
    const test::ProgramResult r =
        test::run_program(BIN + "/" + words[0], std::vector<std::string>(words.begin() + 1, words.end()), cwd.dir());
    EXPECT_EQ(r.status, 0) << words[0] << " " << words[1] << "\n" << r.err;
    EXPECT_NE(r.out.find(words[1]), std::string::npos) << words[0] << " " << words[1] << "\n" << r.out;
    EXPECT_LT(r.out.find(words[1]), r.out.find('\n')) << words[0] << " " << words[1] << "\n" << r.out;
    EXPECT_EQ(r.err, "") << words[0] << " " << words[1];
  }
  EXPECT_TRUE(fs::is_empty(cwd.dir()));
}

// One status, 3, wherever a query meets a file that is not a queryable
// container, with a line on standard error that says so.
TEST(Programs, NotAQueryableContainerIsStatus3Everywhere) {
  test::TempDir dir;
  dir.write("plain.qv5", "just some text\n");
  const std::vector<std::vector<std::string>> runs = {
      {"qv5", "query", "plain.qv5"},
      {"qv5", "query", "plain.qv5", "--eq", "0:x"},
      {"qv5", "sql", "plain.qv5", "SELECT *"},
      {"qv5", "page", "plain.qv5", "out.html"},
      {"qv5", "arrow", "plain.qv5"},
      {"qv5", "vault", "serve", "plain.qv5", "--port", "0"},
      {"qv5_arrow", "plain.qv5"},
      {"qv5_duckdb", "plain.qv5"},
      {"qv5reader", "plain.qv5"},
      {"qv5_sql", "plain.qv5", "SELECT *"},
  };
  for (const auto& words : runs) {
    std::string shown;
    for (const std::string& w : words) shown += w + " ";
    if (!fs::exists(BIN + "/" + words[0])) {
      ADD_FAILURE() << words[0] << " is not built";
      continue;
    }
    const test::ProgramResult r =
        test::run_program(BIN + "/" + words[0], std::vector<std::string>(words.begin() + 1, words.end()), dir.dir());
    EXPECT_EQ(r.status, 3) << shown << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("queryable"), std::string::npos) << shown << "\n" << r.out << r.err;
  }
  EXPECT_FALSE(fs::exists(dir.path("out.html")));
  EXPECT_FALSE(fs::exists(dir.path("plain.qv5.arrow")));
}

}  // namespace
}  // namespace qv5
