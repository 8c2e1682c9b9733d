// The built delta_qv5 program: its exit statuses, `list` markers, relative
// table paths, and the status of a rehydration that Delta readers refuse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arrow/api.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/lines.hpp"
#include "core/numfmt.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"
#include "services/cold_tier/cold_tier.hpp"
#include "tests/services/delta/fixtures.hpp"
#include "tests/support/held_file.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stuck_file.hpp"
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
      {"a commit line that is not JSON", add("a.parquet") + "{oops\n", "error: not valid JSON at line 1, column 2: "},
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
  // gone.parquet, lost to the table, is named as a file not done.
  ASSERT_EQ(test::run_program(DELTA, {"tier", t.root()}).status, 2);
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
// as Parquet ends nothing: it is named and kept, the next one removed, and
// the run ends with status 2 naming it.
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
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "error: 1 data file(s) failed, each named above with its reason: a.parquet\n");
  for (const std::string& line :
       {std::string("  !! VERIFY FAILED, original kept: a.parquet (not a readable Parquet file: Parquet magic "
                    "bytes not found in footer. Either the file is corrupted or this is not a parquet file.)\n"),
        "  removed original b.parquet (its container reads back the same): " + group_digits(b_size) +
            " bytes freed\n",
        "== tiered 0 data file(s); removed 1 original(s) tiered before; 1 data file(s) failed; reclaimed " +
            group_digits(b_size) + " bytes ==\n"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  EXPECT_TRUE(path_exists(t.path("a.parquet")));
  EXPECT_FALSE(path_exists(t.path("b.parquet")));
}

// Every road of the program (each subcommand, and each with each of its
// options), read from its own help: "tier", "tier --delete-original", ...
std::set<std::string> program_roads() {
  std::set<std::string> roads;
  const std::string top = test::run_program(DELTA, {"--help"}).out;
  const size_t open = top.find('{'), close = top.find('}', open);
  EXPECT_NE(close, std::string::npos) << top;
  if (close == std::string::npos) return roads;
  std::string names = top.substr(open + 1, close - open - 1) + ",";
  for (size_t at = 0, comma; (comma = names.find(',', at)) != std::string::npos; at = comma + 1) {
    const std::string cmd = names.substr(at, comma - at);
    roads.insert(cmd);
    const std::string help = test::run_program(DELTA, {cmd, "--help"}).out;
    for (const std::string_view line : split_any_line_ends(help)) {
      if (!line.starts_with("  --")) continue;
      const std::string_view option = line.substr(2, line.find(' ', 2) - 2);
      if (option != "--help") roads.insert(cmd + " " + std::string(option));
    }
  }
  return roads;
}

// Five data files, the middle one (in a partition) bad for the road that
// reads it, or one the file system will not let go: each road goes past it
// and handles the others, names it with its reason, ends with status 2, and
// leaves it as it was: nothing staged, written, recorded or committed for
// it. A rerun takes up only that file: the others are neither done again
// nor recorded twice.
TEST(DeltaProgram, EveryRoadGoesPastOneBadFile) {
  const std::vector<std::string> names = {"a.parquet", "b.parquet", "p=1/c.parquet", "d.parquet", "e.parquet"};
  const std::string bad = "p=1/c.parquet";
  // Where a road starts, the bad file made bad last.
  enum Start {
    kFresh,        // the originals only; c is not Parquet (4 bytes appended)
    kKept,         // tiered once, originals kept; then c's original is no longer Parquet
    kKeptDamaged,  // tiered once, originals kept; then c's container damaged
    kKeptChanged,  // tiered once, originals kept; then c's original holds another table
    kTieredAway,   // tiered with the originals removed; c's container damaged
    kWrittenBack,  // as kTieredAway, then every file written back by a run that ended
                   // before its commit; c's container damaged after that
    kFreshStuck,   // the originals only; c's cannot be removed (immutable, or a read-only mount)
    kKeptStuck,    // tiered once, originals kept; then c's original cannot be removed
    kFreshBusy,    // the originals only; a file mounted over c's name (EBUSY)
    kKeptBusy,     // tiered once, originals kept; then a file mounted over c's name
    kFreshOpen,    // the originals only; another process holds c open for writing
    kKeptOpen,     // tiered once, originals kept; then another process holds c open for writing
  };
  // Which of a data file's names stand after the run.
  struct Names {
    bool parquet, container;
  };
  const struct Road {
    const char* name;
    std::vector<std::string> args;  // after the table
    Start start;
    std::string bad_line;  // how the run names the bad file ("{path}": its path); empty: it reads no file
    Names others, left;    // the good files after the run, and the bad one
    int ledger_lines;      // in the ledger after the run
    int new_versions;      // table versions the run commits
  } roads[] = {
      {"tier", {"tier"}, kFresh, "  !! not tiered: c.parquet (not a readable Parquet file: ", {true, true},
       {true, false}, 4, 0},
      {"tier --row-group", {"tier", "--row-group", "7"}, kFresh, "  !! not tiered: c.parquet (not a readable Parquet file: ",
       {true, true}, {true, false}, 4, 0},
      {"tier --delete-original, first tiering", {"tier", "--delete-original"}, kFresh,
       "  !! not tiered: c.parquet (not a readable Parquet file: ", {false, true}, {true, false}, 4, 0},
      {"tier --delete-original of kept originals", {"tier", "--delete-original"}, kKept,
       "  !! VERIFY FAILED, original kept: c.parquet (not a readable Parquet file: ", {false, true}, {true, true},
       5 + 4, 0},
      {"tier --delete-original of kept originals, a damaged container", {"tier", "--delete-original"}, kKeptDamaged,
       "  !! VERIFY FAILED, original kept: c.parquet (its container is not a valid QV-5 file (it is damaged, cut "
       "short or another kind of file))",
       {false, true}, {true, true}, 5 + 4, 0},
      {"tier --delete-original of kept originals, one changed since", {"tier", "--delete-original"}, kKeptChanged,
       "  !! VERIFY FAILED, original kept: c.parquet (it and its container no longer hold the same table)",
       {false, true}, {true, true}, 5 + 4, 0},
      {"tier --delete-original, an original that cannot be removed", {"tier", "--delete-original"}, kFreshStuck,
       "  !! not tiered: c.parquet (the original cannot be removed: {path}: ", {false, true}, {true, false}, 4, 0},
      {"tier --delete-original of kept originals, one that cannot be removed", {"tier", "--delete-original"},
       kKeptStuck, "  !! original kept: c.parquet ({path}: ", {false, true}, {true, true}, 5 + 4, 0},
      {"tier --delete-original, an original that is a mount point", {"tier", "--delete-original"}, kFreshBusy,
       "  !! not tiered: c.parquet (the original cannot be removed: {path}: busy (a mount point, or held by the "
       "system))",
       {false, true}, {true, false}, 4, 0},
      {"tier --delete-original of kept originals, one that is a mount point", {"tier", "--delete-original"},
       kKeptBusy, "  !! original kept: c.parquet ({path}: busy (a mount point, or held by the system))",
       {false, true}, {true, true}, 5 + 4, 0},
      {"tier --delete-original, an original open for writing", {"tier", "--delete-original"}, kFreshOpen,
       "  !! not tiered: c.parquet ({path}: open for writing by another process)", {false, true}, {true, false}, 4,
       0},
      {"tier --delete-original of kept originals, one open for writing", {"tier", "--delete-original"}, kKeptOpen,
       "  !! original kept: c.parquet ({path}: open for writing by another process)", {false, true}, {true, true},
       5 + 4, 0},
      {"tier --dry-run", {"tier", "--dry-run", "--delete-original"}, kFresh, "", {true, false}, {true, false}, 0, 0},
      {"rehydrate", {"rehydrate"}, kTieredAway,
       "  !! not rehydrated: c.parquet (its container is not a valid QV-5 file (it is damaged, cut short or another "
       "kind of file))",
       {true, true}, {false, true}, 5, 1},
      {"rehydrate after a run that ended before its commit", {"rehydrate"}, kWrittenBack,
       "  !! not committed: c.parquet (its container is not a valid QV-5 file (it is damaged, cut short or another "
       "kind of file))",
       {true, true}, {true, true}, 5, 1},
      {"rehydrate beside a damaged kept original", {"rehydrate"}, kKept,
       "  !! damaged beside its container: c.parquet (not a readable Parquet file: ", {true, true}, {true, true}, 5, 1},
      {"list", {"list"}, kTieredAway, "", {false, true}, {false, true}, 5, 0},
  };

  std::set<std::string> covered;
  std::vector<std::string> cannot_run;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string cmd = road.args.front();
    covered.insert(cmd);
    for (const std::string& a : road.args)
      if (a.starts_with("--")) covered.insert(cmd + " " + a);

    test::DeltaTable t;
    const test::TempDir tmp;
    std::string log;
    for (size_t i = 0; i < names.size(); ++i) {
      t.parquet(names[i], numbers(static_cast<int64_t>(i) * 100, 60));
      log += add(names[i] == bad ? "p%3D1/c.parquet" : names[i]);
    }
    t.commit("00000000000000000000.json", log);
    const auto tier_first = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"tier", t.root()});
      const test::ProgramResult r = test::run_program(DELTA, args);
      ASSERT_EQ(r.status, 0) << r.err;
    };
    const auto damage_container = [&] {
      std::string bytes = read_file(t.path(bad + ".qv5"));
      bytes[bytes.size() / 2] ^= 0x40;
      write_file(t.path(bad + ".qv5"), bytes);
    };
    switch (road.start) {
      case kFresh:
      case kFreshStuck:
      case kFreshBusy:
      case kFreshOpen:
        break;
      case kKept:
      case kKeptDamaged:
      case kKeptChanged:
      case kKeptStuck:
      case kKeptBusy:
      case kKeptOpen:
        tier_first({});
        break;
      case kTieredAway:
        tier_first({"--delete-original"});
        break;
      case kWrittenBack:
        tier_first({"--delete-original"});
        for (const std::string& n : names)
          write_file(t.path(n), cold_tier::served_parquet_bytes(*lakehouse::from_qv5_table(t.path(n + ".qv5"))));
        break;
    }
    // The bad file: an original, or a container; or an original that stays.
    const bool busy = road.start == kFreshBusy || road.start == kKeptBusy;
    const bool open = road.start == kFreshOpen || road.start == kKeptOpen;
    const bool stuck = busy || open || road.start == kFreshStuck || road.start == kKeptStuck;
    const bool bad_original = stuck || road.start == kFresh || road.start == kKept || road.start == kKeptChanged;
    const std::string bad_file = t.path(bad_original ? bad : bad + ".qv5");
    if (road.start == kKeptChanged) t.parquet(bad, numbers(9000, 60));
    else if (bad_original && !stuck) write_file(bad_file, read_file(bad_file) + "1234");
    else if (!stuck) damage_container();
    // Lifted before the table goes.
    std::optional<test::StuckFile> held;
    const test::TempDir over;  // the file mounted over the bad one: the same bytes
    std::optional<test::BindMount> mounted;
    std::optional<test::ChildWriter> writer;
    if (open) {
      writer.emplace(bad_file);
      if (!writer->works()) {
        cannot_run.push_back(std::string(road.name) + ": no writer child");
        continue;
      }
    } else if (busy) {
      mounted.emplace(over.write("c.parquet", read_file(bad_file)), bad_file);
      if (!mounted->works()) {
        cannot_run.push_back(std::string(road.name) + ": " + mounted->why_not());
        continue;
      }
    } else if (stuck) {
      held.emplace(bad_file);
      if (!held->works()) {
        cannot_run.push_back(std::string(road.name) + ": " + held->why_not());
        continue;
      }
    }
    const auto run_it = [&](const std::vector<std::string>& args) {
      const std::vector<std::string> env = {"TMPDIR=" + tmp.dir()};
      return held ? held->run(DELTA, args, "", env) : test::run_program(DELTA, args, "", env);
    };
    std::string bad_line = road.bad_line;
    if (const size_t at = bad_line.find("{path}"); at != std::string::npos) bad_line.replace(at, 6, bad_file);
    const std::string bad_bytes = read_file(bad_file);
    const std::string ledger_at_start = t.files().front() == ".qv5_delta_ledger.jsonl"
                                            ? read_file(t.path(".qv5_delta_ledger.jsonl"))
                                            : std::string();

    std::vector<std::string> args = road.args;
    args.insert(args.begin() + 1, t.root());
    const test::ProgramResult run = run_it(args);
    if (bad_line.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.status, 2) << run.out;
      EXPECT_EQ(run.err, "error: 1 data file(s) failed, each named above with its reason: " + bad + "\n");
      EXPECT_NE(("\n" + run.out).find("\n" + bad_line), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("; 1 data file(s) failed"), std::string::npos) << run.out;
    }

    // The others done, the bad one as it was; nothing else anywhere.
    std::vector<std::string> want = {"_delta_log/00000000000000000000.json"};
    for (int v = 1; v <= road.new_versions; ++v) want.push_back("_delta_log/0000000000000000000" + std::to_string(v) + ".json");
    if (road.ledger_lines > 0) want.push_back(".qv5_delta_ledger.jsonl");
    for (const std::string& n : names) {
      const Names& there = n == bad ? road.left : road.others;
      if (there.parquet) want.push_back(n);
      if (there.container) {
        want.push_back(n + ".qv5");
        want.push_back(n + ".qv5.schema.json");
      }
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(t.files(), want);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
    EXPECT_EQ(read_file(bad_file), bad_bytes);
    if (road.ledger_lines > 0) {
      const std::string ledger = read_file(t.path(".qv5_delta_ledger.jsonl"));
      EXPECT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), road.ledger_lines);
      ASSERT_TRUE(ledger.starts_with(ledger_at_start));
      EXPECT_EQ(ledger.find(t.path(bad), ledger_at_start.size()), std::string::npos)
          << "no line recorded for the bad file";
    }
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == bad) continue;
      const auto values = numbers(static_cast<int64_t>(i) * 100, 60);
      const auto eq = arrow::EqualOptions::Defaults().nans_equal(true);
      // (A file missing is told by the list of files above.)
      if (road.others.container && path_exists(t.path(names[i] + ".qv5"))) {
        EXPECT_TRUE(lakehouse::from_qv5_table(t.path(names[i] + ".qv5"))->Equals(*values, eq)) << names[i];
      }
      if (road.others.parquet && path_exists(t.path(names[i]))) {
        EXPECT_TRUE(lakehouse::detail::read_table(t.path(names[i]))->Equals(*values, eq)) << names[i];
      }
    }
    if (road.new_versions > 0 && path_exists(t.path("_delta_log/00000000000000000001.json"))) {
      // The commit names the others with their sizes, never the bad one.
      const std::string commit = read_file(t.path("_delta_log/00000000000000000001.json"));
      std::vector<std::string> added;
      for (const std::string_view line : split_any_line_ends(commit)) {
        const Json action = json_loads(line);
        if (!action.contains("add")) continue;
        added.push_back(action["add"]["path"].get<std::string>());
        EXPECT_EQ(action["add"]["size"], static_cast<int64_t>(*file_size(t.path(added.back()))));
      }
      EXPECT_EQ(added, (std::vector<std::string>{"a.parquet", "b.parquet", "d.parquet", "e.parquet"}));
    }

    // A rerun names the bad file again and changes nothing else.
    const std::vector<std::string> before = t.files();
    const std::string ledger_before =
        road.ledger_lines > 0 ? read_file(t.path(".qv5_delta_ledger.jsonl")) : std::string();
    const test::ProgramResult again = run_it(args);
    EXPECT_EQ(again.status, run.status) << again.err;
    EXPECT_EQ(again.err, run.err);
    if (!bad_line.empty()) {
      EXPECT_NE(("\n" + again.out).find("\n" + bad_line), std::string::npos) << again.out;
      EXPECT_EQ(again.out.find("  tiered "), std::string::npos) << again.out;
      EXPECT_EQ(again.out.find("  removed original "), std::string::npos) << again.out;
      EXPECT_EQ(again.out.find("  rehydrated "), std::string::npos) << again.out;
    }
    EXPECT_EQ(t.files(), before);
    if (road.ledger_lines > 0) {
      EXPECT_EQ(read_file(t.path(".qv5_delta_ledger.jsonl")), ledger_before);
    }
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  }
  // A road added to the program without a row here fails the table.
  EXPECT_EQ(covered, program_roads());
  if (!cannot_run.empty()) {
    std::string said;
    for (const std::string& r : cannot_run) said += "\n  " + r;
    GTEST_SKIP() << "rows not run on this machine:" << said;
  }
}

// What stands at the ledger's name and is no ledger of this table (a FIFO,
// a folder, a second name of another file) is said in one sentence by
// every road, the dry run's too, and left as it is: status 2, nothing
// tiered, rehydrated or committed, no FIFO waited on (`timeout` ends a run
// that waits, so a wait fails the row).
TEST(DeltaProgram, NoLedgerAtTheLedgersNameIsSaidAlikeOnEveryRoad) {
  const struct Thing {
    const char* what;
    std::function<void(const std::string& at, const std::string& aside)> plant;
    std::string said;  // after the ledger's path
  } things[] = {
      {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       ": not a regular file"},
      {"a folder", [](const std::string& at, const std::string&) { std::filesystem::create_directory(at); },
       ": is a folder"},
      {"a hard link to the ledger moved elsewhere",
       [](const std::string& at, const std::string& aside) {
         std::filesystem::rename(at + ".was", aside);
         ASSERT_EQ(::link(aside.c_str(), at.c_str()), 0);
       },
       " is a hard link (the file has 2 names), which is not read as a ledger; it is left as it is"},
  };
  const std::vector<std::vector<std::string>> roads = {
      {"tier"}, {"tier", "--dry-run"}, {"tier", "--delete-original"}, {"rehydrate"}};
  for (const Thing& thing : things)
    for (const std::vector<std::string>& road : roads) {
      SCOPED_TRACE(std::string(thing.what) + ", " + ::testing::PrintToString(road));
      test::DeltaTable t;
      t.parquet("a.parquet", numbers(0, 60));
      t.parquet("b.parquet", numbers(100, 60));
      t.commit("00000000000000000000.json", add("a.parquet"));
      ASSERT_EQ(test::run_program(DELTA, {"tier", t.root()}).status, 0);
      t.commit("00000000000000000001.json", add("b.parquet"));
      const std::string at = t.path(".qv5_delta_ledger.jsonl");
      const test::TempDir elsewhere;
      const std::string aside = elsewhere.path("ledger");
      const Bytes ledger = read_file(at);
      std::filesystem::rename(at, at + ".was");
      thing.plant(at, aside);
      const auto before = t.files();
      std::vector<std::string> args = {"120", DELTA, road.front(), t.root()};
      args.insert(args.end(), road.begin() + 1, road.end());
      const test::ProgramResult r = test::run_program("/usr/bin/timeout", args);
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find("error: " + at + thing.said + "\n"), std::string::npos) << r.out << r.err;
      EXPECT_EQ(t.files(), before);
      if (std::filesystem::exists(aside)) {
        EXPECT_EQ(read_file(aside), ledger);
      }
    }
}

// Where a row's run starts: the table as made, tiered with its originals
// kept, or tiered with them removed.
enum TableStart { kFresh, kKept, kTieredAway };

void start_from(const test::DeltaTable& t, TableStart start) {
  if (start == kFresh) return;
  std::vector<std::string> args = {"tier", t.root()};
  if (start == kTieredAway) args.push_back("--delete-original");
  ASSERT_EQ(test::run_program(DELTA, args).status, 0);
}

// `args` (a command, then its options) run on the table, which goes right
// after the command.
test::ProgramResult run_on(const test::DeltaTable& t, const std::vector<std::string>& args) {
  std::vector<std::string> full = {args.front(), t.root()};
  full.insert(full.end(), args.begin() + 1, args.end());
  return test::run_program(DELTA, full);
}

// A link at any name a run reads (a data file's, its container's, the
// ledger's), wherever it leads, is not the run's: nothing is read through
// it, nor written or removed, the link and what it leads to stay as they
// are, and the run names it and ends with status 2.
TEST(DeltaProgram, ALinkAtANameARunReadsIsNamedAndNothingIsReadThroughIt) {
  const struct Row {
    const char* name;
    std::vector<std::string> args;  // after the table
    TableStart start;
    std::string linked;  // the name a link takes, under the table
    std::string said;    // in what the run prints; ROOT stands for the table
  } rows[] = {
      {"tier, a data file", {"tier"}, kFresh, "a.parquet",
       "  !! not tiered: a.parquet (ROOT/a.parquet is a symbolic link; it is left as it is)"},
      {"tier --delete-original, a data file", {"tier", "--delete-original"}, kFresh, "a.parquet",
       "  !! not tiered: a.parquet (ROOT/a.parquet is a symbolic link; it is left as it is)"},
      {"tier --dry-run, a data file", {"tier", "--dry-run"}, kFresh, "a.parquet",
       "  !! not tiered: a.parquet (ROOT/a.parquet is a symbolic link; it is left as it is)"},
      {"tier --delete-original of kept originals, a data file", {"tier", "--delete-original"}, kKept, "a.parquet",
       "  !! not tiered: a.parquet (ROOT/a.parquet is a symbolic link; it is left as it is)"},
      {"tier --delete-original of kept originals, a container", {"tier", "--delete-original"}, kKept,
       "a.parquet.qv5", "  !! not tiered: a.parquet (ROOT/a.parquet.qv5 is a symbolic link; it is left as it is)"},
      {"tier --delete-original of kept originals, a sidecar", {"tier", "--delete-original"}, kKept,
       "a.parquet.qv5.schema.json",
       "  !! not tiered: a.parquet (ROOT/a.parquet.qv5.schema.json is a symbolic link; it is left as it is)"},
      {"tier --delete-original, the ledger", {"tier", "--delete-original"}, kKept, ".qv5_delta_ledger.jsonl",
       "ROOT/.qv5_delta_ledger.jsonl is a symbolic link, which is not read as a ledger"},
      {"rehydrate, a container", {"rehydrate"}, kTieredAway, "a.parquet.qv5",
       "  !! not rehydrated: a.parquet (ROOT/a.parquet.qv5 is a symbolic link; it is left as it is)"},
      {"rehydrate, a sidecar", {"rehydrate"}, kTieredAway, "a.parquet.qv5.schema.json",
       "  !! not rehydrated: a.parquet (ROOT/a.parquet.qv5.schema.json is a symbolic link; it is left as it is)"},
      {"rehydrate, a kept data file", {"rehydrate"}, kKept, "a.parquet",
       "  !! not rehydrated: a.parquet (ROOT/a.parquet is a symbolic link; it is left as it is)"},
      {"rehydrate, the ledger", {"rehydrate"}, kTieredAway, ".qv5_delta_ledger.jsonl",
       "ROOT/.qv5_delta_ledger.jsonl is a symbolic link, which is not read as a ledger"},
      // A dry run reads the ledger as the run would, writing nothing.
      {"tier --dry-run, the ledger", {"tier", "--dry-run"}, kKept, ".qv5_delta_ledger.jsonl",
       "ROOT/.qv5_delta_ledger.jsonl is a symbolic link, which is not read as a ledger"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::DeltaTable t;
    t.parquet("a.parquet", numbers(0, 60));
    t.parquet("b.parquet", numbers(100, 60));
    t.commit("00000000000000000000.json", add("a.parquet") + add("b.parquet"));
    start_from(t, row.start);
    if (HasFatalFailure()) return;
    // The thing at the name moves out of the table, a link to it in its
    // place (its sidecar beside it, for a container).
    const test::TempDir elsewhere;
    const std::string at = t.path(row.linked);
    const std::string target = elsewhere.path(row.linked);
    std::filesystem::rename(at, target);
    if (row.linked.ends_with(".qv5")) std::filesystem::copy_file(at + ".schema.json", target + ".schema.json");
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    const std::string held = read_file(target);
    const auto before = t.files();

    const test::ProgramResult r = run_on(t, row.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    std::string said = row.said;
    said.replace(said.find("ROOT"), 4, t.root());
    EXPECT_NE((r.out + r.err).find(said), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(at));
    EXPECT_EQ(std::filesystem::read_symlink(at).string(), target);
    EXPECT_EQ(read_file(target), held);
    // Nothing was written for the linked file, nor removed, nor committed
    // (b's own rehydration commits b alone).
    const auto after = t.files();
    for (const std::string& f : after) {
      const bool was = std::find(before.begin(), before.end(), f) != before.end();
      if (f.starts_with("a.parquet")) {
        EXPECT_TRUE(was) << f;
      }
      if (f.starts_with("_delta_log/") && !was) {
        EXPECT_EQ(read_file(t.path(f)).find("a.parquet"), std::string::npos) << f;
      }
    }
    for (const std::string& f : before)
      if (f.starts_with("a.parquet") || f.starts_with("_delta_log/")) {
        EXPECT_NE(std::find(after.begin(), after.end(), f), after.end()) << f;
      }
  }
}

// A partition folder moved out of the table and a link to it left in its
// place: nothing below the link is read, tiered, removed or written (nor
// its staging cleared), the file is named as not done (status 2), and the
// run goes on with the table's other files.
TEST(DeltaProgram, ALinkOnTheWayToADataFileIsNamedAndNothingBeyondItIsTouched) {
  const struct Row {
    const char* name;
    std::vector<std::string> args;  // after the table
    TableStart start;
    std::string said;  // ROOT stands for the table
  } rows[] = {
      {"tier", {"tier"}, kFresh, "  !! not tiered: a.parquet (ROOT/p=1 is a symbolic link on the way to it"},
      {"tier --delete-original", {"tier", "--delete-original"}, kFresh,
       "  !! not tiered: a.parquet (ROOT/p=1 is a symbolic link on the way to it"},
      {"tier --delete-original of a kept original", {"tier", "--delete-original"}, kKept,
       "  !! not tiered: a.parquet (ROOT/p=1 is a symbolic link on the way to it"},
      {"rehydrate", {"rehydrate"}, kTieredAway,
       "  !! not rehydrated: a.parquet (ROOT/p=1 is a symbolic link on the way to it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::DeltaTable t;
    t.parquet("p=1/a.parquet", numbers(0, 60));
    t.parquet("b.parquet", numbers(100, 60));
    t.commit("00000000000000000000.json", add("p=1/a.parquet") + add("b.parquet"));
    start_from(t, row.start);
    if (HasFatalFailure()) return;
    const test::TempDir out;
    std::filesystem::rename(t.path("p=1"), out.path("p=1"));
    ASSERT_EQ(::symlink(out.path("p=1").c_str(), t.path("p=1").c_str()), 0);
    const auto outside = [&] {
      std::map<std::string, std::string> held;
      for (const auto& e : std::filesystem::recursive_directory_iterator(out.dir()))
        held[e.path().string()] = e.is_regular_file() ? read_file(e.path().string()) : "folder";
      return held;
    };
    const auto before = outside();

    const test::ProgramResult r = run_on(t, row.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    std::string said = row.said;
    said.replace(said.find("ROOT"), 4, t.root());
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out << r.err;
    EXPECT_EQ(outside(), before);
    EXPECT_EQ(std::filesystem::read_symlink(t.path("p=1")).string(), out.path("p=1"));
    if (row.start == kFresh) {
      EXPECT_TRUE(path_exists(t.path("b.parquet.qv5"))) << "the other file is tiered";
    }
  }
}

// A log entry the replay would read that is not a regular file (a link,
// wherever it leads, a FIFO, a folder), or a link at the log itself, is
// refused unread by every command: status 2, one sentence naming it, and
// nothing of what a link leads to in the message.
TEST(DeltaProgram, ALogEntryThatIsNoFileIsRefusedUnread) {
  const std::string entry = "_delta_log/00000000000000000001.json";
  const struct Row {
    const char* name;
    std::string at;  // under the table
    std::function<void(const std::string& at, const std::string& secret)> make;
    std::string said;  // ROOT stands for the table
  } rows[] = {
      {"a link to a file of someone else's", entry,
       [](const std::string& at, const std::string& secret) { ASSERT_EQ(::symlink(secret.c_str(), at.c_str()), 0); },
       "ROOT/" + entry + " is a symbolic link, which is not read as a log entry"},
      {"a FIFO", entry, [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "ROOT/" + entry + " is not a regular file, which is not read as a log entry"},
      {"a folder", entry, [](const std::string& at, const std::string&) { std::filesystem::create_directory(at); },
       "ROOT/" + entry + " is a folder, which is not read as a log entry"},
      {"a link to a checkpoint", "_delta_log/00000000000000000001.checkpoint.parquet",
       [](const std::string& at, const std::string& secret) { ASSERT_EQ(::symlink(secret.c_str(), at.c_str()), 0); },
       "ROOT/_delta_log/00000000000000000001.checkpoint.parquet is a symbolic link, which is not read as a log entry"},
      {"a link at the log", "_delta_log",
       [](const std::string& at, const std::string&) {
         const std::string moved = at + "-moved";
         std::filesystem::rename(at, moved);
         ASSERT_EQ(::symlink(moved.c_str(), at.c_str()), 0);
       },
       "ROOT/_delta_log is a symbolic link, which is not read as the table's log"},
  };
  for (const Row& row : rows)
    for (const char* command : {"list", "tier", "rehydrate"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + command);
      test::DeltaTable t;
      t.parquet("a.parquet", numbers(0, 60));
      t.commit("00000000000000000000.json", add("a.parquet"));
      const std::string secret = t.tmp().write("secret", "SECRET-LINE root's own words\n");
      row.make(t.path(row.at), secret);
      const auto before = t.files();
      const test::ProgramResult r = test::run_program(DELTA, {command, t.root()});
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      std::string said = row.said;
      said.replace(said.find("ROOT"), 4, t.root());
      EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
      EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos) << r.out << r.err;
      EXPECT_EQ(t.files(), before);
    }
}

TEST(DeltaProgram, RehydrateDecodesWithinTheLimitTheUserSets) {
  test::DeltaTable t;
  t.parquet("a.parquet", numbers(0, 80000));  // about 2 MB of text
  t.commit("0.json", add("a.parquet"));
  ASSERT_EQ(test::run_program(DELTA, {"tier", t.root(), "--delete-original"}).status, 0);
  const test::ProgramResult low = test::run_program(DELTA, {"rehydrate", t.root()}, "", {"QV5_DECODE_LIMIT_MB=1"});
  EXPECT_EQ(low.status, 2) << low.err;
  EXPECT_NE(low.out.find("  !! not rehydrated: a.parquet (output exceeds the decode limit of 1 MB; raise "
                         "QV5_DECODE_LIMIT_MB to allow it)\n"),
            std::string::npos)
      << low.out;
  EXPECT_EQ(low.err, "error: 1 data file(s) failed, each named above with its reason: a.parquet\n");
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
