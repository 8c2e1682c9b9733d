// The built qv5_watch program with the real engine: its exit statuses, the
// ledger check, one real run over cold files, and the scan loop's start line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "services/cloud/cloud_store.hpp"
#include "tests/support/held_file.hpp"
#include "tests/support/process.hpp"
#include "tests/support/unprivileged.hpp"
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
      // Status 1 as for a broken chain, the line named in a sentence.
      {"a line that does not parse", {"T", "--verify-ledger"}, "{\"op\n", 1, "",
       ", line 1: not valid JSON at line 1, column "},
      {"scan a missing directory once", {"T/no/such", "--once"}, nullptr, 2, "", "/no/such: no such file\n"},
      {"scan a missing directory", {"T/no/such", "--interval", "1"}, nullptr, 2, "", "/no/such: no such file\n"},
      {"an unreadable age before the check", {"T", "--verify-ledger", "--older-than", "90s"}, nullptr, 2, "",
       "qv5_watch: error: argument --older-than: invalid age value: '90s' (seconds, or a number with m, h, d or w "
       "after it: 30m, 12h, 7d, 2w)\n"},
      {"nan as an age", {"T", "--once", "--older-than=nan"}, nullptr, 2, "",
       "qv5_watch: error: argument --older-than: invalid age value: 'nan' "},
      {"no directory", {}, nullptr, 2, "", "qv5_watch: error: "},
      {"two directories", {"T", "T"}, nullptr, 2, "", "qv5_watch: error: "},
      {"an interval that is no whole number", {"T", "--interval", "1.5"}, nullptr, 2, "", "--interval"},
      {"an unknown option", {"T", "--recursive"}, nullptr, 2, "", "qv5_watch: error: "},
      {"an option without its value", {"T", "--older-than"}, nullptr, 2, "", "--older-than"},
      {"a negative interval", {"T", "--interval", "-1"}, nullptr, 2, "",
       "qv5_watch: error: argument --interval: must be at least 1 second, got -1\n"},
      // A pattern list that would read as no filter, or match nothing, is
      // refused before any file is touched (an unset variable in a
      // scheduled line: every file tiered and removed).
      {"an empty pattern", {"T", "--once", "--older-than", "0", "--delete-original", "--include", ""}, nullptr, 2, "",
       "qv5_watch: error: argument --include: the pattern item 1 of '' is refused: it is empty, and an empty "
       "pattern matches no name\n"},
      {"an empty pattern after =", {"T", "--once", "--older-than", "0", "--include="}, nullptr, 2, "",
       "qv5_watch: error: argument --include: the pattern item 1 of '' is refused"},
      {"a blank pattern", {"T", "--once", "--older-than", "0", "--include", " "}, nullptr, 2, "",
       "qv5_watch: error: argument --include: the pattern item 1 of ' ' is refused"},
      {"a comma alone", {"T", "--once", "--older-than", "0", "--include", ","}, nullptr, 2, "",
       "qv5_watch: error: argument --include: the pattern item 1 of ',' is refused"},
      {"an empty item", {"T", "--once", "--older-than", "0", "--include", "*.log, "}, nullptr, 2, "",
       "qv5_watch: error: argument --include: the pattern item 2 of '*.log, ' is refused"},
      {"a pattern that cannot match", {"T", "--once", "--older-than", "0", "--include", "["}, nullptr, 2, "",
       "qv5_watch: error: argument --include: the pattern '[' of '[' is refused: its \"[\" is never closed by a "
       "\"]\"\n"},
      {"an empty pattern before the check", {"T", "--verify-ledger", "--include", ""}, nullptr, 2, "",
       "argument --include: the pattern item 1 of '' is refused"},
  };
  for (const auto& c : cases) {
    Tree t;
    cold_files(t);
    if (c.ledger) write_file(t.path(LEDGER), c.ledger);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a.rfind("T", 0) == 0 ? t.dir() + a.substr(1) : a);
    const qv5::test::ProgramResult r = qv5::test::run_program(WATCH, args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_FALSE(path_exists(t.path("data.csv.qv5"))) << c.name << ": nothing tiered";
    EXPECT_TRUE(path_exists(t.path("sub/app.log"))) << c.name << ": nothing removed";
  }
}

// A FIFO at the ledger's name is refused at once, with the status of a
// broken chain, never waited on for a writer (`timeout` ends a run that
// waits, so a wait fails the row).
TEST(WatchProgram, VerifyRefusesAFifoAtTheLedgersName) {
  Tree t;
  ASSERT_EQ(::mkfifo(t.path(LEDGER).c_str(), 0644), 0);
  const qv5::test::ProgramResult r =
      qv5::test::run_program("/usr/bin/timeout", {"120", WATCH, t.dir(), "--verify-ledger"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + t.path(LEDGER) + ": not a regular file\n");
}

// What stands at the ledger's name and is no ledger is named in one
// sentence on every road, the reading one and the appending one alike, and
// left as it is: nothing tiered, nothing written through a link (`timeout`
// ends a run that waits on the FIFO, so a wait fails the row).
TEST(WatchProgram, NoLedgerAtTheLedgersNameIsNamedAlikeOnEveryRoad) {
  namespace fs = std::filesystem;
  const struct Thing {
    const char* what;
    std::function<void(const std::string& at, const std::string& aside)> plant;
    const char* said;  // after the ledger's path
  } things[] = {
      {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       ": not a regular file"},
      {"a link to a file", [](const std::string& at, const std::string& aside) {
         write_file(aside, "");
         fs::create_symlink(aside, at);
       }, " is a symbolic link, which is not read as a ledger"},
      {"a dangling link", [](const std::string& at, const std::string& aside) { fs::create_symlink(aside, at); },
       " is a symbolic link, which is not read as a ledger"},
      {"a folder", [](const std::string& at, const std::string&) { fs::create_directory(at); }, ": is a folder"},
      // Another file's second name (a writer of the folder linked a file of
      // someone else's there): never written into, nor given away.
      {"a hard link to another file", [](const std::string& at, const std::string& aside) {
         write_file(aside, "");
         ASSERT_EQ(::link(aside.c_str(), at.c_str()), 0);
       }, " is a hard link (the file has 2 names), which is not read as a ledger; it is left as it is"},
  };
  // A dry run reads the ledger as the run would, writing nothing: it names
  // what stands there as the run does, whether it scans once or on, and
  // whether or not the tree holds anything to tier.
  for (const bool cold : {true, false})
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{"--once"}, {"--once", "--delete-original"}, {"--verify-ledger"},
        {"--once", "--dry-run"}, {"--interval", "1", "--dry-run"}})
    for (const Thing& thing : things) {
      SCOPED_TRACE(::testing::PrintToString(mode) + ", " + thing.what + (cold ? "" : ", nothing to tier"));
      Tree t;
      if (cold)
        cold_files(t);
      else
        fs::create_directories(t.path("sub"));
      const std::string aside = t.path("sub/aside.txt");
      thing.plant(t.path(LEDGER), aside);
      struct stat planted {};
      const bool aside_there = ::stat(aside.c_str(), &planted) == 0;
      std::vector<std::string> args = {"120", WATCH, t.dir()};
      args.insert(args.end(), mode.begin(), mode.end());
      const qv5::test::ProgramResult r = qv5::test::run_program("/usr/bin/timeout", args);
      EXPECT_EQ(r.status, mode[0] == "--verify-ledger" ? 1 : 2) << r.out << r.err;
      EXPECT_NE(r.err.find("error: " + t.path(LEDGER) + thing.said + "\n"), std::string::npos) << r.err;
      EXPECT_FALSE(path_exists(t.path("data.csv.qv5")));
      EXPECT_EQ(path_exists(t.path("data.csv")), cold);
      if (aside_there) {
        EXPECT_EQ(read_file(aside), "");
        struct stat st;
        ASSERT_EQ(::stat(aside.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, planted.st_mode) << "its bits are left as they are";
        EXPECT_EQ(st.st_uid, planted.st_uid);
      }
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

// Every tiered line names the codec its container holds, as its ledger
// event does: the raw fallback where the codec chosen did not pay (a small
// uniform NDJSON file, which the query policy leaves to the size bake-off,
// and bytes no codec shrinks), the queryable table where it was kept. The
// container itself, read by `qv5 info`, is the judge.
TEST(WatchProgram, EachTieredLineNamesTheCodecItsContainerHolds) {
  Tree t;
  cold_files(t);
  std::string ndjson;
  for (int i = 0; i < 20; ++i)
    ndjson += "{\"id\": " + std::to_string(i) + ", \"name\": \"n" + std::to_string(i % 3) + "\"}\n";
  t.put("events.ndjson", ndjson, 10 * 86400);
  std::string noise;
  uint32_t state = 7;
  for (int i = 0; i < 4000; ++i) {
    state = state * 1103515245u + 12345u;
    noise += static_cast<char>(state >> 24);
  }
  t.put("noise.bin", noise, 10 * 86400);
  const qv5::test::ProgramResult r = qv5::test::run_program(WATCH, {t.dir(), "--once"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::string, std::string> recorded;
  for (const Json& e : test::ledger_events(t.path(LEDGER)))
    if (e["op"] == "tier") {
      const Json rec = json_loads(e["detail"].get<std::string>());
      recorded[rec["file"].get<std::string>()] = rec["codec"].get<std::string>();
    }
  const std::map<std::string, std::string> expected = {
      {"data.csv", "qcolumnar"}, {"events.ndjson", "raw"}, {"noise.bin", "raw"}};
  for (const char* name : {"data.csv", "sub/app.log", "events.ndjson", "noise.bin"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(recorded.count(name)) << r.out;
    const std::string& codec = recorded[name];
    if (expected.count(name)) {
      EXPECT_EQ(codec, expected.at(name));
    }
    const qv5::test::ProgramResult info = qv5::test::run_program(QV5, {"info", t.path(name) + ".qv5"});
    EXPECT_NE(info.out.find("codec       : " + codec + " ("), std::string::npos) << info.out;
    const size_t at = r.out.find(std::string("  tiered ") + name + ": ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with("x, " + codec + ")")) << line;
  }
}

// A file the watcher cannot read, among cold ones: --once names it with its
// reason, tiers the others, and ends with status 2 naming it; the file stays
// as it was, with no container and no event. A rerun names it again and
// does nothing else.
TEST(WatchProgram, OnceGoesPastAFileItCannotRead) {
  Tree t;
  cold_files(t);
  for (const char* n : {"a.csv", "c.csv", "d.csv", "sub/e.csv"}) t.put(n, std::string(n) + ",1\n2,3\n", 10 * 86400);
  const std::string bad = t.path("c.csv");
  ::chmod(bad.c_str(), 0);
  // Run without root's powers: root reads a mode-000 file.
  qv5::test::TempDir tmp;
  const auto run = [&] {
    const std::string shown = qv5::test::output_as_unprivileged([&] {
      const qv5::test::ProgramResult r =
          qv5::test::run_program(WATCH, {t.dir(), "--once", "--delete-original"}, "", {"TMPDIR=" + tmp.dir()});
      std::printf("%d\n%s\x1f%s", r.status, r.out.c_str(), r.err.c_str());
    });
    qv5::test::ProgramResult r;
    const size_t nl = shown.find('\n'), sep = shown.find('\x1f');
    if (nl == std::string::npos || sep == std::string::npos) {
      ADD_FAILURE() << shown;
      return r;
    }
    r.status = std::atoi(shown.substr(0, nl).c_str());
    r.out = shown.substr(nl + 1, sep - nl - 1);
    r.err = shown.substr(sep + 1);
    return r;
  };
  const std::string line = "  !! not tiered: c.csv (" + bad + ": permission denied)\n";
  const std::string error = "error: 1 file(s) failed, each named above with its reason: c.csv\n";

  const qv5::test::ProgramResult first = run();
  EXPECT_EQ(first.status, 2) << first.out << first.err;
  EXPECT_EQ(first.err, error);
  EXPECT_NE(first.out.find(line), std::string::npos) << first.out;
  for (const char* n : {"a.csv", "d.csv", "data.csv", "sub/e.csv", "sub/app.log"}) {
    EXPECT_NE(first.out.find(std::string("  tiered ") + n + ": "), std::string::npos) << n << "\n" << first.out;
    EXPECT_FALSE(path_exists(t.path(n))) << n;
    EXPECT_TRUE(path_exists(t.path(n) + ".qv5")) << n;
  }
  ::chmod(bad.c_str(), 0600);
  EXPECT_EQ(read_file(bad), "c.csv,1\n2,3\n");
  ::chmod(bad.c_str(), 0);
  EXPECT_FALSE(path_exists(bad + ".qv5"));
  const std::vector<std::string> ops = test::ledger_ops(t.path(LEDGER));
  EXPECT_EQ(ops.size(), 10u);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "tier"), 5);
  EXPECT_TRUE(tmp.entries().empty());

  const qv5::test::ProgramResult again = run();
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.err, error);
  EXPECT_EQ(again.out, line);
  EXPECT_EQ(test::ledger_ops(t.path(LEDGER)), ops);
  EXPECT_TRUE(tmp.entries().empty());
}

// A log that the world still holds, among cold files: a daemon that keeps
// it open for appending (writing rarely, so it is old and of the same size
// in two scans), or a file mounted over its name. --once tiers the others,
// names it and leaves it untiered; the daemon's next line is in the log. A
// log still written to is not yet ready, as a young file is not (status
// 0); one that cannot go is a file not done (status 2). A run that cannot
// tell whether a writer holds it (a user's run over a shared folder: the
// log is another user's, so no lease, and root's daemon is not to be
// looked into) keeps it as not yet ready too. A rerun says the same; once
// the daemon has closed it, the log is tiered.
TEST(WatchProgram, OnceLeavesALogTheWorldHolds) {
  const struct Row {
    const char* name;
    bool mounted;  // else held open for appending
    bool by_a_user;  // the watcher runs without root's powers, the log another user's, the folder shared
    std::string line;  // "{path}": the log's path; "...": any text up to the line's end
    int status;
  } rows[] = {
      {"a daemon holds it open", false, false,
       "  !! not yet ready: sub/app.log (open for writing by another process; left as it is)\n", 0},
      {"a file is mounted over it", true, false,
       "  !! not tiered: sub/app.log (the original cannot be removed: {path}: busy (a mount point, or held by the "
       "system))\n",
       2},
      {"a daemon this user may not look into holds it, the lease refused", false, true,
       "  !! not yet ready: sub/app.log (cannot tell whether another process holds it open for writing (process "
       "...",
       0},
  };
  std::vector<std::string> skipped;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tree t;
    cold_files(t);
    const std::string log = t.path("sub/app.log");
    const Bytes bytes = read_file(log);
    const std::string copy = t.path("copy.qv5");  // a name the watcher passes over
    write_file(copy, bytes);
    test::set_mtime(copy, {::time(nullptr) - 10 * 86400, 0});
    if (row.by_a_user) {
      if (::geteuid() != 0) {
        skipped.push_back(std::string(row.name) + ": needs root to give the log to another user");
        continue;
      }
      ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
      ::chmod(log.c_str(), 0666);
      ::chmod(t.path("sub").c_str(), 0777);
    }
    std::optional<qv5::test::ChildWriter> daemon;
    std::optional<qv5::test::BindMount> mount;
    if (row.mounted) mount.emplace(copy, log);
    else daemon.emplace(log);
    if (row.mounted ? !mount->works() : !daemon->works()) {
      skipped.push_back(std::string(row.name) + ": " + (row.mounted ? mount->why_not() : "no writer child"));
      continue;
    }
    std::string line = row.line;
    if (const size_t at = line.find("{path}"); at != std::string::npos) line.replace(at, 6, log);
    qv5::test::PrivateTmpdir tmp;
    const auto once = [&](bool by_a_user) {
      const std::vector<std::string> words =
          by_a_user ? qv5::test::unprivileged_command(WATCH, {t.dir(), "--once", "--delete-original"})
                    : std::vector<std::string>{WATCH, t.dir(), "--once", "--delete-original"};
      return qv5::test::run_program(words.front(), std::vector<std::string>(words.begin() + 1, words.end()), "",
                                    {"TMPDIR=" + tmp.dir().dir()});
    };
    // The line as said: once, with the text a "..." stands for.
    const auto said_once = [&](const std::string& out) {
      const size_t any = line.find("...");
      const size_t at = out.find(line.substr(0, any));
      if (at == std::string::npos || out.find(line.substr(0, any), at + 1) != std::string::npos) return std::string();
      return any == std::string::npos ? line : out.substr(at, out.find('\n', at) + 1 - at);
    };
    const qv5::test::ProgramResult first = once(row.by_a_user);
    EXPECT_EQ(first.status, row.status) << first.out << first.err;
    EXPECT_EQ(first.err,
              row.status == 0 ? "" : "error: 1 file(s) failed, each named above with its reason: sub/app.log\n");
    EXPECT_NE(said_once(first.out), "") << first.out;
    EXPECT_NE(first.out.find("  tiered data.csv: "), std::string::npos) << first.out;
    EXPECT_FALSE(path_exists(log + ".qv5"));
    EXPECT_EQ(test::ledger_ops(t.path(LEDGER)), (std::vector<std::string>{"tier", "delete-original"}));
    if (daemon) {
      ASSERT_TRUE(daemon->write("the daemon's next line\n"));
      EXPECT_EQ(read_file(log), bytes + "the daemon's next line\n");
      test::set_mtime(log, {::time(nullptr) - 10 * 86400, 0});
    }
    const qv5::test::ProgramResult again = once(row.by_a_user);
    EXPECT_EQ(again.status, row.status);
    EXPECT_EQ(again.out, said_once(first.out));
    // Let go, the log is tiered by the next run (one that can ask).
    daemon.reset();
    mount.reset();
    const qv5::test::ProgramResult freed = once(false);
    EXPECT_EQ(freed.status, 0) << freed.out << freed.err;
    EXPECT_FALSE(path_exists(log));
    EXPECT_TRUE(path_exists(log + ".qv5"));
    EXPECT_TRUE(tmp.entries().empty());
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows not run on this machine: " << skipped.front();
}

// A watched folder holding a table: the watcher tiers the user's file
// beside it and leaves the table's files alone, so the table still scans.
TEST(WatchProgram, LeavesATableInTheFolderAlone) {
  const std::string TABLE = std::string(QV5_BIN_DIR) + "/qv5_table";
  Tree t;
  const std::string rows = t.put("batch.csv", "id,name\n1,a\n2,b\n3,c\n");
  ASSERT_EQ(qv5::test::run_program(TABLE, {t.path("tab"), "append", rows}).status, 0);
  ::unlink(rows.c_str());
  t.put("notes.log", "2024-01-01 host app: started\n");
  const std::string manifest = read_file(t.path("tab/_manifest.json"));
  const qv5::test::ProgramResult before = qv5::test::run_program(TABLE, {t.path("tab"), "scan"});
  ASSERT_EQ(before.status, 0) << before.err;

  qv5::test::PrivateTmpdir tmp;
  const qv5::test::ProgramResult r = qv5::test::run_program(
      WATCH, {"--once", "--older-than", "0", "--delete-original", t.dir()}, "", {"TMPDIR=" + tmp.dir().dir()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  tiered notes.log: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tab/"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(t.path("tab/_manifest.json")), manifest);
  const qv5::test::ProgramResult after = qv5::test::run_program(TABLE, {t.path("tab"), "scan"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, before.out);
}

// Every entry under `dir`, links not followed, by its path under `dir`: a
// file's bytes, a link's target, or "dir".
std::map<std::string, std::string> entries_below(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().string().substr(dir.size() + 1);
    if (e.is_symlink()) out[rel] = "link to " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "dir";
    else out[rel] = "file " + read_file(e.path().string());
  }
  return out;
}

// The names whose entries differ between two listings, with how.
std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, what] : before) {
    const auto it = after.find(name);
    if (it == after.end()) out += "gone: " + name + "\n";
    else if (it->second != what) out += "changed: " + name + "\n";
  }
  for (const auto& [name, what] : after)
    if (!before.contains(name)) out += "new: " + name + "\n";
  return out;
}

// Sets every file under `path` (not through links) cold.
void make_cold(const std::string& path) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(path))
    if (!e.is_directory() || e.is_symlink()) test::set_mtime(e.path().string(), {test::T0 - 86400, 0}, false);
}

// A program on $PATH, or "" when there is none.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t from = 0; from <= dirs.size();) {
    const size_t colon = std::min(dirs.find(':', from), dirs.size());
    const std::string p = path_join(dirs.substr(from, colon - from), name);
    if (colon > from && ::access(p.c_str(), X_OK) == 0) return p;
    from = colon + 1;
  }
  return "";
}

// What stands beside the user's files and is not the user's to tier: left
// exactly as it was (names and bytes, in the tree and outside it) by a
// `--once --delete-original` run that tiers an ordinary cold file beside it.
TEST(WatchProgram, LeavesTheNeighboursAlone) {
  const std::string git = on_path("git");
  const std::vector<std::string> git_env{"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                                         "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.invalid",
                                         "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.invalid"};
  const struct {
    const char* name;
    std::function<void(const Tree& t, const Tree& outside)> make;
  } cases[] = {
      {"a git checkout",
       [&](const Tree& t, const Tree&) {
         // The checkout's own file is young: only the repository's files are cold.
         std::filesystem::create_directories(t.path("repo"));
         write_file(t.path("repo/notes.txt"), "first line\n");
         if (git.empty()) {  // the files a checkout keeps, made by hand
           t.put("repo/.git/HEAD", "ref: refs/heads/main\n");
           t.put("repo/.git/config", "[core]\n\trepositoryformatversion = 0\n");
           t.put("repo/.git/objects/ab/cdef0123", "blob 11\n");
           return;
         }
         for (const std::vector<std::string>& args :
              {std::vector<std::string>{"init", "-q"}, {"add", "notes.txt"}, {"commit", "-q", "-m", "first"}}) {
           const qv5::test::ProgramResult r = qv5::test::run_program(git, args, t.path("repo"), git_env);
           ASSERT_EQ(r.status, 0) << r.err;
         }
         make_cold(t.path("repo/.git"));
       }},
      {"a hidden file", [](const Tree& t, const Tree&) { t.put(".env", "TOKEN=1\n"); }},
      {"a hidden folder", [](const Tree& t, const Tree&) { t.put(".cache/state.csv", "1,2\n"); }},
      {"the object store's files",
       [](const Tree& t, const Tree&) {
         {
           cloud::CloudStore store(t.path("bucket"));
           cloud::PutOptions o;
           o.content_type = "text/csv";
           o.user_meta = {{"owner", "ops"}};
           cloud::Upload up = store.begin_upload();
           up.write(BytesView("id,v\n1,2\n"));
           up.close();
           store.put("logs/a.csv", std::move(up), o);
         }
         ASSERT_TRUE(path_exists(t.path("bucket/logs/a.csv.qv5meta")));
         ASSERT_TRUE(path_exists(t.path("bucket/.qv5-scratch")));
         make_cold(t.path("bucket"));
       }},
      {"a link to a file outside",
       [](const Tree& t, const Tree& outside) { t.link("secret.csv", outside.put("secret.csv", "root:x:0:0\n")); }},
      {"a link to a folder outside",
       [](const Tree& t, const Tree& outside) {
         outside.put("d/inner.csv", "1,2\n");
         t.link("dlink", outside.path("d"));
       }},
      {"a table whose _manifest.json is a link into the tree",
       [](const Tree& t, const Tree&) {
         t.put("manifests/tab.json", "{\"segments\": []}\n");
         t.put("tab/seg.csv", "1,2\n");
         t.link("tab/_manifest.json", "../manifests/tab.json");
       }},
      {"a link to a table's _manifest.json outside",
       [](const Tree& t, const Tree& outside) {
         t.link("current.json", outside.put("table/_manifest.json", "{\"segments\": []}\n"));
       }},
      {"a link to the current log beside it",
       [](const Tree& t, const Tree&) {
         t.put("logs/app-2024.log", "2024-01-01 host app: started\n");
         t.link("logs/current.log", "app-2024.log");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t, outside;
    c.make(t, outside);
    const std::string mine = t.put("mine/old.csv", "id,v\n1,2\n3,4\n");
    const std::map<std::string, std::string> before = entries_below(t.dir());
    const std::map<std::string, std::string> outside_before = entries_below(outside.dir());

    qv5::test::PrivateTmpdir tmp;
    const qv5::test::ProgramResult r = qv5::test::run_program(WATCH, {t.dir(), "--once", "--delete-original"}, "",
                                                              {"TMPDIR=" + tmp.dir().dir()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  tiered mine/old.csv: "), std::string::npos) << r.out;
    EXPECT_TRUE(path_exists(mine + ".qv5"));
    // Nothing else went or came: the ordinary file became its container, and
    // the ledger was made.
    std::map<std::string, std::string> after = entries_below(t.dir());
    EXPECT_EQ(after.erase("mine/old.csv.qv5"), 1u);
    EXPECT_EQ(after.erase(LEDGER), 1u);
    std::map<std::string, std::string> expected = before;
    expected.erase("mine/old.csv");
    EXPECT_EQ(differences(expected, after), "");
    EXPECT_EQ(differences(outside_before, entries_below(outside.dir())), "");
    if (std::string(c.name) == "a git checkout" && !git.empty()) {
      const qv5::test::ProgramResult status =
          qv5::test::run_program(git, {"status", "--porcelain"}, t.path("repo"), git_env);
      EXPECT_EQ(status.status, 0) << status.err;
      EXPECT_EQ(status.out, "");
    }
  }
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
