// Which files a scan offers: the skip rules, the age and two-scan size
// rules, the walk order, links, and the parsing of the age threshold.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "tests/support/unprivileged.hpp"
#include "tests/tools/qv5_watch/fixtures.hpp"

namespace qv5::watch {
namespace {

using test::Tree;

Watcher watcher(const Tree& t, const std::optional<std::string>& include = std::nullopt) {
  Watcher w(t.dir(), 3600, include);
  w.clock = test::fixed_clock();
  return w;
}

// The candidates as paths relative to the tree.
std::vector<std::string> relative(const Tree& t, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    EXPECT_EQ(p.rfind(t.dir() + "/", 0), 0u) << p;
    out.push_back(p.substr(t.dir().size() + 1));
  }
  return out;
}

TEST(WatchCandidates, TwoScansWithTheSameSizeBeforeAFileIsOffered) {
  Tree t;
  t.put("a.csv", "1,2\n");
  const std::string b = t.put("sub/b.csv", "3,4\n");
  Watcher w = watcher(t);
  EXPECT_TRUE(w.candidates().empty()) << "the first scan only records sizes";
  EXPECT_EQ(relative(t, w.candidates()), (std::vector<std::string>{"a.csv", "sub/b.csv"}));

  // Growing (with an old time kept) puts the file back to waiting.
  write_file(b, "3,4\n5,6\n");
  test::set_mtime(b, {test::T0 - 86400, 0});
  EXPECT_EQ(relative(t, w.candidates()), (std::vector<std::string>{"a.csv"}));
  EXPECT_EQ(w.sizes.at(b), 8u);
  EXPECT_EQ(relative(t, w.candidates()), (std::vector<std::string>{"a.csv", "sub/b.csv"}));
}

TEST(WatchCandidates, NamesContainersLinksAndOrder) {
  Tree t, elsewhere;
  const std::string outside = elsewhere.put("target.csv", "x\n");
  elsewhere.put("d/inner.csv", "y\n");
  struct Entry {
    const char* rel;
    bool offered;
  } entries[] = {
      {"notes.txt.GZ", false}, {"photo.JPG", false}, {"a.qv5", false}, {"a.7z", false}, {"REPORT.PDF", false},
      {"a.tgz", true},         {"a.csv.part", true}, {".gz", false},   {"B.csv", true},  {"a.csv", true},
      {".qv5_watch_ledger.jsonl", false},  // the root's ledger
      {"sub/.qv5_watch_ledger.jsonl", false},
      {"sub/z.log", true},
      {"x.csv", false},  // beside a container file
      {"y.csv", false},  // beside a directory of the container's name
      {"z.csv", false},  // beside a dangling link of the container's name
  };
  // The ledgers are empty: no event names x.csv.qv5.
  for (const Entry& e : entries) t.put(e.rel, std::string(e.rel).ends_with(LEDGER) ? "" : "data\n");
  t.put("x.csv.qv5", "container");
  std::filesystem::create_directory(t.path("y.csv.qv5"));
  t.link("z.csv.qv5", t.path("nowhere/elsewhere"));
  t.put("empty.csv", "");
  t.link("link.csv", outside);
  t.link("dangling.csv", t.path("missing.csv"));
  t.link("dirlink", elsewhere.path("d"));

  Watcher w = watcher(t);
  EXPECT_TRUE(w.candidates().empty());
  // Code-point order within a directory, a directory's files before its
  // subdirectories'; a hidden name (".gz") and a link, to a file or to a
  // directory (never entered), are not offered.
  EXPECT_EQ(relative(t, w.candidates()),
            (std::vector<std::string>{"B.csv", "a.csv", "a.csv.part", "a.tgz", "sub/z.log"}));
  EXPECT_EQ(w.sizes.count(t.path("empty.csv")), 0u) << "an empty file gets no size entry";
}

// What the system's own tools keep is never offered: a folder marked as
// theirs with everything below it, their ledgers and sidecars anywhere.
// Beside each, a file of the user's that is.
TEST(WatchCandidates, LeavesAloneWhatTheSystemsToolsKeep) {
  const struct {
    const char* name;
    std::vector<const char*> kept;  // files written that are never offered
  } cases[] = {
      {"a table folder", {"tab/_manifest.json", "tab/events.csv", "tab/deep/more.log"}},
      {"the table is the watched folder", {"_manifest.json", "events.csv"}},
      {"a database archive folder", {"arch/.db_cold_tier_ledger.jsonl", "arch/t_1.csv"}},
      {"a tiered Delta table", {"dt/.qv5_delta_ledger.jsonl", "dt/p=1/part-0.parquet"}},
      {"a Delta table by its log", {"dt/_delta_log/00000000000000000000.json", "dt/part-0.parquet"}},
      {"the bucket agent's ledger, in a folder synced from a bucket", {".qv5_tier_ledger.jsonl", "sub/.qv5_tier_ledger.jsonl"}},
      {"a schema sidecar beside its container", {"d/x.parquet.qv5.schema.json"}},
      {"Parquet files, which the cold-tier gateway tiers with their sidecars", {"lake/x.parquet", "lake/sub/Y.PARQUET"}},
      {"the object store's metadata beside an object", {"bucket/logs/a.csv.qv5meta"}},
      {"a hidden folder", {".git/HEAD", ".git/objects/ab/cdef", "sub/.cache/x.csv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    for (const char* rel : c.kept) t.put(rel, "data\n");
    const std::string root_file = std::string(c.name).starts_with("the table") ? "" : "mine/user.csv";
    if (!root_file.empty()) t.put(root_file, "1,2\n");
    Watcher w = watcher(t);
    w.candidates();
    EXPECT_EQ(relative(t, w.candidates()),
              root_file.empty() ? std::vector<std::string>{} : std::vector<std::string>{root_file});
  }
}

// A folder inside a Delta table (a partition, or deeper), given as the
// root, is the table's as surely as the table is: nothing in it is
// offered. A folder beside a table is no part of it.
TEST(WatchCandidates, ARootInsideADeltaTableIsTheTables) {
  for (const char* mark : {"dt/_delta_log/00000000000000000000.json", "dt/.qv5_delta_ledger.jsonl"})
    for (const char* root : {"dt/p=1", "dt/p=1/q=2", "part", "part/q=2"}) {
      SCOPED_TRACE(std::string(mark) + ", " + root);
      Tree t;
      t.put(mark, "data\n");
      t.put("dt/p=1/q=2/part-0.csv", "1,2\n");
      t.put("dt/p=1/notes.log", "a line\n");
      t.put("beside/user.csv", "1,2\n");
      // A link to a partition, given in its place, names the same folder.
      std::filesystem::create_directory_symlink(t.path("dt/p=1"), t.path("part"));
      for (const char* other : {root, "beside"}) {
        Watcher w(t.path(other), 3600, std::nullopt);
        w.clock = test::fixed_clock();
        w.candidates();
        const std::vector<std::string> offered = relative(t, w.candidates());
        EXPECT_EQ(offered, std::string(other) == "beside" ? std::vector<std::string>{"beside/user.csv"}
                                                         : std::vector<std::string>{})
            << other;
      }
    }
}

TEST(WatchCandidates, IncludePatternsMatchTheNameOnly) {
  const struct {
    const char* include;
    std::vector<std::string> patterns;
    std::vector<std::string> offered;
  } cases[] = {
      {"*.csv", {"*.csv"}, {"sub/x.csv"}},
      {" *.csv , *.log ", {"*.csv", "*.log"}, {"y.log", "sub/x.csv"}},
      {"[xy].*", {"[xy].*"}, {"x.CSV", "x.csv.bak", "y.log", "sub/x.csv"}},
      {"[[]", {"[[]"}, {}},
  };
  for (const auto& c : cases) {
    Tree t;
    for (const char* rel : {"sub/x.csv", "x.CSV", "x.csv.bak", "y.log"}) t.put(rel, "1\n");
    Watcher w = watcher(t, c.include);
    EXPECT_EQ(w.include, c.patterns) << c.include;
    w.candidates();
    EXPECT_EQ(relative(t, w.candidates()), c.offered) << c.include;
  }
}

// A pattern list that reads as no filter, or a pattern that matches no
// name, is refused before anything is looked at: read as "every file", an
// unset variable in a scheduled line would tier (and remove) the whole tree.
TEST(WatchCandidates, PatternsThatMatchNothingOrEverythingAreRefused) {
  const struct {
    const char* include;
    const char* said;
  } cases[] = {
      {"", "the pattern item 1 of '' is refused: it is empty, and an empty pattern matches no name"},
      {" ", "the pattern item 1 of ' ' is refused: it is empty"},
      {",", "the pattern item 1 of ',' is refused: it is empty"},
      {"*.log, ", "the pattern item 2 of '*.log, ' is refused: it is empty"},
      {"*.csv,,*.log", "the pattern item 2 of '*.csv,,*.log' is refused"},
      {"[", "the pattern '[' of '[' is refused: its \"[\" is never closed by a \"]\""},
      {"*.csv,[a-", "the pattern '[a-' of '*.csv,[a-' is refused: its \"[\" is never closed"},
      {"[z-a].csv", "the pattern '[z-a].csv' of '[z-a].csv' is refused: a set in it holds no character"},
      {"logs/*.csv", "is refused: it holds a \"/\", and a pattern matches a file's name, never its path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.include);
    Tree t;
    t.put("x.csv", "1\n");
    try {
      Watcher w(t.dir(), 3600, std::string(c.include));
      ADD_FAILURE() << "taken";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
    }
    EXPECT_FALSE(path_exists(t.path("x.csv.qv5")));
  }
}

TEST(WatchCandidates, AgeThresholdWithFractions) {
  const struct {
    timespec now;  // the file was written at T0 - 3600 + 0.5 s, the threshold is 3600 s
    bool offered;
  } cases[] = {
      {{test::T0, 500000000}, true},         // exactly the threshold
      {{test::T0, 499999999}, false},        // a nanosecond younger
      {{test::T0 + 7200, 0}, true},
      {{test::T0 - 7200, 0}, false},         // written in the future
  };
  for (const auto& c : cases) {
    Tree t;
    const std::string p = t.put("a.csv", "1\n");
    test::set_mtime(p, {test::T0 - 3600, 500000000});
    Watcher w = watcher(t);
    w.clock = test::fixed_clock(c.now.tv_sec, c.now.tv_nsec);
    w.candidates();
    EXPECT_EQ(w.candidates().size(), c.offered ? 1u : 0u) << c.now.tv_sec << "." << c.now.tv_nsec;
  }
}

TEST(WatchCandidates, MissingOrUnlistableRootGivesNothing) {
  Tree t;
  Watcher missing(t.path("no/such"), 0);
  EXPECT_TRUE(missing.candidates().empty());
  const std::string file = t.put("plain", "x");
  Watcher not_dir(file, 0);
  EXPECT_TRUE(not_dir.candidates().empty());
}

// A folder the scan cannot read leaves its files untiered: each scan says so.
// One it leaves alone anyway (a private run folder in a hidden one) is not
// named.
TEST(WatchCandidates, NamesTheDirectoriesItCouldNotRead) {
  Tree t;
  t.put("open.csv", "1,2\n");
  t.put("locked/hidden.csv", "3,4\n");
  t.put(".qv5-scratch/run-1/in", "5,6\n");
  ::chmod(t.dir().c_str(), 0755);
  ::chmod(t.path("locked").c_str(), 0);
  ::chmod(t.path(".qv5-scratch/run-1").c_str(), 0);
  const std::string out = qv5::test::output_as_unprivileged([&] {
    Watcher w = watcher(t);
    w.candidates();
    for (const std::string& p : w.candidates()) std::printf("offered %s\n", p.c_str());
  });
  ::chmod(t.path("locked").c_str(), 0755);
  ::chmod(t.path(".qv5-scratch/run-1").c_str(), 0755);
  const std::string line = "  !! not scanned (cannot read the directory): " + t.path("locked") +
                           ": permission denied\n";
  EXPECT_EQ(out, line + line + "offered " + t.path("open.csv") + "\n");
}

TEST(WatchAge, ParsesUnitsAndPlainSeconds) {
  const struct {
    const char* text;
    double seconds;
  } good[] = {
      {"30m", 1800.0}, {"12h", 43200.0}, {"1w", 604800.0}, {"7d", 604800.0}, {"1.5h", 5400.0},
      {"0", 0.0},      {"3600", 3600.0}, {" 7d", 604800.0}, {"7 d", 604800.0}, {"1e1m", 600.0},
      {"-1d", -86400.0},
  };
  for (const auto& c : good) EXPECT_EQ(parse_age(c.text), c.seconds) << c.text;
  for (const char* bad : {"90s", "7D", "7d ", "d", "", "nan", "inf", "-inf", "infm", "NaNd", "infinity"})
    EXPECT_THROW(parse_age(bad), ValueError) << "'" << bad << "'";
}

}  // namespace
}  // namespace qv5::watch
