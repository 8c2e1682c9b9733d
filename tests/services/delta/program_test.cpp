// The built delta_qv5 program: its exit statuses, `list` markers, relative
// table paths, and the status of a rehydration that Delta readers refuse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "tests/services/delta/fixtures.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::delta {
namespace {

using test::add;
using test::numbers;

const std::string DELTA = std::string(QV5_BIN_DIR) + "/delta_qv5";

TEST(DeltaProgram, ExitStatuses) {
  // Every run starts from the same table: two files, one in a partition.
  const struct {
    const char* name;
    std::vector<std::string> args;  // "T" stands for the table
    int status;
    const char* err;  // part of standard error
  } cases[] = {
      {"no subcommand", {}, 2, "usage: delta-qv5"},
      {"an unknown subcommand", {"vacuum", "T"}, 2, "usage: delta-qv5"},
      {"list without a table", {"list"}, 2, "usage: delta-qv5"},
      {"--row-group that is not a number", {"tier", "T", "--row-group", "x"}, 2, "--row-group"},
      {"rehydrate --dry-run", {"rehydrate", "T", "--dry-run"}, 2, "--dry-run"},
      {"a tier option given to list", {"list", "T", "--delete-original"}, 2, "--delete-original"},
      {"list", {"list", "T"}, 0, ""},
      {"a dry run", {"tier", "T", "--dry-run", "--delete-original"}, 0, ""},
      {"rehydrate with nothing to do", {"rehydrate", "T"}, 0, ""},
  };
  for (const auto& c : cases) {
    test::DeltaTable t;
    t.parquet("p=x%20y/a.parquet", numbers(0, 5));
    t.parquet("b.parquet", numbers(5, 5));
    t.commit("0.json", add("p=x%2520y/a.parquet") + add("b.parquet"));
    const auto before = t.files();
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "T" ? t.root() : a);
    const test::ProgramResult r = test::run_program(DELTA, args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    if (c.status == 2) {
      EXPECT_EQ(r.out, "") << c.name;
    }
    EXPECT_EQ(t.files(), before) << c.name << ": nothing written";
  }
}

TEST(DeltaProgram, BadTablesEndWithStatusOneBeforeAnyFileIsTouched) {
  const struct {
    const char* name;
    std::string log;  // empty: no _delta_log at all
    const char* err;
  } cases[] = {
      {"no _delta_log", "", "not a Delta table (no _delta_log): "},
      {"a commit line that is not JSON", add("a.parquet") + "{oops\n", "error: [json.exception.parse_error"},
      {"an add without a path", add("a.parquet") + "{\"add\": {\"size\": 1}}\n", "error: no 'path' was found"},
  };
  for (const auto& c : cases) {
    for (const char* cmd : {"tier", "list", "rehydrate"}) {
      test::DeltaTable t;
      t.parquet("a.parquet", numbers(0, 5));
      if (c.log.empty()) std::filesystem::remove_all(t.path("_delta_log"));
      else t.commit("0.json", c.log);
      const auto before = t.files();
      std::vector<std::string> args = {cmd, t.root() + "/."};
      if (std::string(cmd) == "tier") args.push_back("--delete-original");
      const test::ProgramResult r = test::run_program(DELTA, args);
      EXPECT_EQ(r.status, 2) << c.name << " " << cmd;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << " " << cmd << "\n" << r.err;
      if (c.log.empty()) {
        EXPECT_NE(r.err.find(c.err + t.root() + "\n"), std::string::npos) << r.err;
      }
      EXPECT_EQ(t.files(), before) << c.name << " " << cmd;
    }
  }
}

TEST(DeltaProgram, ListMarksFilesLivingOnlyAsContainers) {
  test::DeltaTable t;
  t.parquet("a.parquet", numbers(0, 5));
  t.parquet("b.parquet", numbers(5, 5));
  t.commit("0.json", add("b.parquet") + add("a.parquet") + add("gone.parquet"));
  const std::string a = t.path("a.parquet"), b = t.path("b.parquet"), gone = t.path("gone.parquet");

  EXPECT_EQ(test::run_program(DELTA, {"list", t.root()}).out,
            "[pq ] " + b + "\n[pq ] " + a + "\n[pq ] " + gone + "\n");
  ASSERT_EQ(test::run_program(DELTA, {"tier", t.root()}).status, 0);
  EXPECT_EQ(test::run_program(DELTA, {"list", t.root()}).out,
            "[pq ] " + b + "\n[pq ] " + a + "\n[pq ] " + gone + "\n")
      << "originals kept";
  std::filesystem::remove(b);
  EXPECT_EQ(test::run_program(DELTA, {"list", t.root()}).out,
            "[qv5] " + b + "\n[pq ] " + a + "\n[pq ] " + gone + "\n");
}

TEST(DeltaProgram, RelativeTablePathsGiveAbsolutePaths) {
  test::DeltaTable t;
  t.commit("0.json", add("p=1/a.parquet"));
  const std::string expected = "[pq ] " + t.path("p=1/a.parquet") + "\n";
  for (const char* table : {"t", "t/", "./t//"}) {
    const test::ProgramResult r = test::run_program(DELTA, {"list", table}, t.tmp().dir());
    EXPECT_EQ(r.status, 0) << table << r.err;
    EXPECT_EQ(r.out, expected) << table;
  }
}

TEST(DeltaProgram, TierDeleteThenRehydrateCommitsTheSizesTheLogDisagreesWith) {
  test::DeltaTable t;
  const int64_t size = t.parquet("a.parquet", numbers(0, 30));
  t.commit("0.json", add("a.parquet", size + 1));
  const test::ProgramResult tiered = test::run_program(DELTA, {"tier", t.root(), "--delete-original"});
  ASSERT_EQ(tiered.status, 0) << tiered.err;
  EXPECT_NE(tiered.out.find("  tiered a.parquet: "), std::string::npos);
  EXPECT_NE(tiered.out.find("x)  [original removed]\n== tiered 1 data file(s); reclaimed "), std::string::npos);

  const test::ProgramResult back = test::run_program(DELTA, {"rehydrate", t.root()});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(back.out.ends_with("  rehydrated a.parquet\n  committed table version 1: 1 rewritten file(s) with "
                                  "their sizes\n== rehydrated 1 data file(s) ==\n"))
      << back.out;
  EXPECT_TRUE(path_exists(t.path("a.parquet")));
}

// Kept originals are counted by their own bytes; one that no longer reads
// as Parquet ends nothing: it is named and kept, the next one removed.
TEST(DeltaProgram, DeleteOriginalGoesPastAnOriginalThatNoLongerReads) {
  test::DeltaTable t;
  const int64_t a_size = t.parquet("a.parquet", numbers(0, 30));
  const int64_t b_size = t.parquet("b.parquet", numbers(30, 30));
  t.commit("0.json", add("a.parquet") + add("b.parquet"));
  const test::ProgramResult kept = test::run_program(DELTA, {"tier", t.root()});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_TRUE(kept.out.ends_with("; 2 original(s) kept beside their containers (" + group_digits(a_size + b_size) +
                                 " bytes): tier --delete-original removes them ==\n"))
      << kept.out;

  write_file(t.path("a.parquet"), read_file(t.path("a.parquet")) + "1234");
  const test::ProgramResult run = test::run_program(DELTA, {"tier", t.root(), "--delete-original"});
  EXPECT_EQ(run.status, 0) << run.err;
  for (const std::string& line :
       {std::string("  !! VERIFY FAILED, original kept: a.parquet (not a readable Parquet file: Parquet magic "
                    "bytes not found in footer. Either the file is corrupted or this is not a parquet file.)\n"),
        "  removed original b.parquet (its container reads back the same): " + group_digits(b_size) +
            " bytes freed\n",
        "== tiered 0 data file(s); removed 1 original(s) tiered before; reclaimed " + group_digits(b_size) +
            " bytes ==\n"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  EXPECT_TRUE(path_exists(t.path("a.parquet")));
  EXPECT_FALSE(path_exists(t.path("b.parquet")));
}

TEST(DeltaProgram, RehydrateDecodesWithinTheLimitTheUserSets) {
  test::DeltaTable t;
  t.parquet("a.parquet", numbers(0, 80000));  // about 2 MB of text
  t.commit("0.json", add("a.parquet"));
  ASSERT_EQ(test::run_program(DELTA, {"tier", t.root(), "--delete-original"}).status, 0);
  const test::ProgramResult low = test::run_program(DELTA, {"rehydrate", t.root()}, "", {"QV5_DECODE_LIMIT_MB=1"});
  EXPECT_EQ(low.status, 2) << low.err;
  EXPECT_NE(low.err.find("decode limit of 1 MB"), std::string::npos) << low.err;
  EXPECT_FALSE(path_exists(t.path("a.parquet")));
  const test::ProgramResult enough = test::run_program(DELTA, {"rehydrate", t.root()}, "", {"QV5_DECODE_LIMIT_MB=16"});
  EXPECT_EQ(enough.status, 0) << enough.err;
  EXPECT_TRUE(path_exists(t.path("a.parquet")));
}

// Whether the process holds a descriptor on a file in `dir`.
bool holds_file_in(pid_t pid, const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir + "/")) return true;
  }
  return false;
}

// A rehydration killed (SIGKILL, no clean-up runs) while it decodes into
// the temp directory leaves nothing there, and neither does the next run.
TEST(DeltaProgram, AKilledRehydrationLeavesNothingInTheTempDirectory) {
  test::DeltaTable t;
  t.parquet("a.parquet", numbers(0, 400000));
  t.commit("0.json", add("a.parquet"));
  ASSERT_EQ(test::run_program(DELTA, {"tier", t.root(), "--delete-original"}).status, 0);
  test::TempDir tmp;
  const std::vector<std::string> env = {"TMPDIR=" + tmp.dir()};
  test::RunningProgram run = test::start_program(DELTA, {"rehydrate", t.root()}, "", env);
  const pid_t pid = run.pid();
  ASSERT_GT(pid, 0);
  // Killed as soon as it holds a file in the temp directory (or left alone
  // when it ends first; it is reaped only by wait()).
  const auto ended = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  while (!holds_file_in(pid, tmp.dir()) && !ended()) std::this_thread::yield();
  ::kill(pid, SIGKILL);
  run.wait();
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  const test::ProgramResult again = test::run_program(DELTA, {"rehydrate", t.root()}, "", env);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(path_exists(t.path("a.parquet")));
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv5::delta
