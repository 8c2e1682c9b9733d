// The built qv5_watch program with the real engine: its exit statuses, the
// ledger check, one real run over cold files, and the scan loop's start line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "tests/support/process.hpp"
#include "tests/tools/qv5_watch/fixtures.hpp"

namespace qv5::watch {
namespace {

using test::Tree;

const std::string WATCH = std::string(QV5_BIN_DIR) + "/qv5_watch";
const std::string QV5 = std::string(QV5_BIN_DIR) + "/qv5";

// A tree of two cold files, a CSV (private) and a log in a subdirectory.
void cold_files(const Tree& t) {
  std::string csv = "id,name,amount\n";
  for (int i = 0; i < 400; ++i) csv += std::to_string(i) + ",name" + std::to_string(i % 7) + "," + std::to_string(i * 3) + "\n";
  ::chmod(t.put("data.csv", csv, 10 * 86400).c_str(), 0600);
  std::string log;
  for (int i = 0; i < 300; ++i) log += "2024-01-01 00:00:" + std::to_string(i % 60) + " host app[1]: event " + std::to_string(i) + "\n";
  t.put("sub/app.log", log, 10 * 86400);
}

TEST(WatchProgram, StatusesAndLedgerCheck) {
  const struct {
    const char* name;
    std::vector<std::string> args;  // "T" stands for the tree
    const char* ledger;             // written before the run; nullptr: none
    int status;
    const char* out;  // all of standard output
    const char* err;  // part of standard error
  } cases[] = {
      {"verify a missing directory", {"T/no/such", "--verify-ledger"}, nullptr, 0, "ledger: VERIFIED (chain intact)\n", ""},
      {"verify with --once and --dry-run verifies only", {"T", "--verify-ledger", "--once", "--dry-run"}, nullptr, 0,
       "ledger: VERIFIED (chain intact)\n", ""},
      {"a prefix of --verify-ledger", {"T", "--verify"}, nullptr, 0, "ledger: VERIFIED (chain intact)\n", ""},
      {"a tampered line",
       {"T", "--verify-ledger"},
       "{\"op\": \"tear\", \"detail\": \"x\", \"prev\": \"genesis\", \"chain\": "
       "\"0000000000000000000000000000000000000000000000000000000000000000\", \"at\": \"x\"}\n",
       1, "ledger: TAMPERED (chain broken)\n", ""},
      {"a line that does not parse", {"T", "--verify-ledger"}, "{\"op\n", 2, "", ", line 1: "},
      {"an unreadable age before the check", {"T", "--verify-ledger", "--older-than", "90s"}, nullptr, 2, "",
       "error: could not convert string to float: '90s'\n"},
      {"nan as an age", {"T", "--once", "--older-than=nan"}, nullptr, 2, "", "error: could not convert string to float: 'nan'"},
      {"no directory", {}, nullptr, 2, "", "qv5_watch: error: "},
      {"two directories", {"T", "T"}, nullptr, 2, "", "qv5_watch: error: "},
      {"an interval that is no whole number", {"T", "--interval", "1.5"}, nullptr, 2, "", "--interval"},
      {"an unknown option", {"T", "--recursive"}, nullptr, 2, "", "qv5_watch: error: "},
      {"an option without its value", {"T", "--older-than"}, nullptr, 2, "", "--older-than"},
      {"a negative interval ends after the first scan", {"T", "--interval", "-1"}, nullptr, 2, "",
       "error: sleep length must be non-negative\n"},
  };
  for (const auto& c : cases) {
    Tree t;
    cold_files(t);
    if (c.ledger) write_file(t.path(LEDGER), c.ledger);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a.rfind("T", 0) == 0 ? t.dir() + a.substr(1) : a);
    const qv5::test::ProgramResult r = qv5::test::run_program(WATCH, args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    if (std::string(c.name).find("negative") == std::string::npos) {
      EXPECT_EQ(r.out, c.out) << c.name;
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_FALSE(path_exists(t.path("data.csv.qv5"))) << c.name << ": nothing tiered";
  }
}

TEST(WatchProgram, OnceOverColdFilesWithTheRealEngine) {
  Tree t;
  cold_files(t);
  const Bytes csv = read_file(t.path("data.csv")), log = read_file(t.path("sub/app.log"));
  qv5::test::PrivateTmpdir tmp;
  const qv5::test::ProgramResult r =
      qv5::test::run_program(WATCH, {t.dir(), "--once", "--delete-original"}, "", {"TMPDIR=" + tmp.dir().dir()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  tiered data.csv: " + group_digits(static_cast<int64_t>(csv.size())) + " -> "),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", qcolumnar, original deleted)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  tiered sub/app.log: "), std::string::npos) << r.out;
  EXPECT_TRUE(tmp.entries().empty());
  EXPECT_FALSE(path_exists(t.path("data.csv")));
  struct stat st;
  ASSERT_EQ(::stat(t.path("data.csv.qv5").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a private original gives a private container";
  EXPECT_EQ(test::ledger_ops(t.path(LEDGER)),
            (std::vector<std::string>{"tier", "delete-original", "tier", "delete-original"}));
  for (const auto& [name, original] : {std::pair{"data.csv", csv}, std::pair{"sub/app.log", log}}) {
    const std::string back = tmp.dir().path("back");
    ASSERT_EQ(qv5::test::run_program(QV5, {"decompress", t.path(name) + ".qv5", back}).status, 0) << name;
    EXPECT_EQ(read_file(back), original) << name;
    ::unlink(back.c_str());
  }
  EXPECT_EQ(qv5::test::run_program(WATCH, {t.dir(), "--verify-ledger"}).out, "ledger: VERIFIED (chain intact)\n");
}

TEST(WatchProgram, LoopPrintsItsStartLineAndEndsBySignal) {
  const struct {
    std::vector<std::string> args;
    const char* tail;
  } cases[] = {
      {{}, " (older than 604800s, every 60s, keep originals)"},
      {{"--delete-original", "--interval", "300", "--older-than", "12h"}, " (older than 43200s, every 300s, delete-original)"},
      {{"--dry-run", "--delete-original", "--older-than", "1.5h"}, " (older than 5400s, every 60s, DRY RUN)"},
  };
  for (const auto& c : cases) {
    Tree t;
    std::vector<std::string> args{t.dir() + "/./"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    qv5::test::ServiceProgram p(WATCH, args);
    EXPECT_EQ(p.line(), "qv5_watch: " + t.dir() + c.tail);
    const qv5::test::ProgramResult r = p.finish(SIGTERM);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  }
}

}  // namespace
}  // namespace qv5::watch
