// What a tool that tiers, migrates or deletes acts on is its own: two runs
// at once on one tree never lose a byte, another user's file keeps its
// owner in what holds it, and nothing at a name the tool uses that it did
// not write is replaced, written through or removed. Every table lists each
// tool that writes (the watcher in both modes, the migration in both
// worker modes and through `qv5 migrate`).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/lines.hpp"
#include "core/originals.hpp"
#include "tests/support/dead_run.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

namespace fs = std::filesystem;

const std::string BIN = QV5_BIN_DIR;
const std::string WATCH = BIN + "/qv5_watch";
const std::string MIGRATE = BIN + "/qv5_migrate";
const std::string QV5 = BIN + "/qv5";

// A dozen cold logs under `dir`, ten days old; returns what each holds.
std::map<std::string, Bytes> cold_logs(const std::string& dir, int count = 12) {
  std::map<std::string, Bytes> made;
  fs::create_directories(dir);
  for (int f = 0; f < count; ++f) {
    std::string text;
    for (int i = 0; i < 200 + 37 * f; ++i)
      text += "2024-03-0" + std::to_string(1 + i % 9) + " 10:0" + std::to_string(i % 10) + ":00 host app[" +
              std::to_string(100 + f) + "]: request " + std::to_string(i * 7 + f) + " served\n";
    const std::string name = "app-" + std::to_string(10 + f) + ".log";
    const std::string p = dir + "/" + name;
    write_file(p, text);
    const struct timespec old[2] = {{time(nullptr) - 10 * 86400, 0}, {time(nullptr) - 10 * 86400, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), old, 0);
    made[name] = text;
  }
  return made;
}

// What the container at `c` decodes to, by the qv5 a user runs; nullopt
// when it does not decode.
std::optional<Bytes> decoded(const std::string& c, const std::string& scratch) {
  const std::string out = scratch + "/decoded";
  const test::ProgramResult r = test::run_program(QV5, {"decompress", c, out});
  if (r.status != 0) return std::nullopt;
  Bytes data = read_file(out);
  ::unlink(out.c_str());
  return data;
}

// How many times `line` stands in `out`.
size_t times_said(const std::string& out, const std::string& line) {
  size_t n = 0;
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + line.size())) ++n;
  return n;
}

std::vector<Json> ledger_events(const std::string& lpath) {
  std::vector<Json> out;
  if (!path_exists(lpath)) return out;
  const Bytes text = read_file(lpath);
  for (std::string_view line : split_any_line_ends(text)) out.push_back(json_loads(line));
  return out;
}

// One run of a tool over the estate `root` (source `root/src`, a
// migration's destination `root/dst`).
struct Mode {
  const char* name;
  const char* tool;  // "watch" or "migrate"
  std::function<std::vector<std::string>(const std::string& root)> command;  // program first
  bool deletes = false;
};

const Mode WATCH_DELETE{"qv5_watch --once --delete-original", "watch",
                        [](const std::string& r) {
                          return std::vector<std::string>{WATCH, r + "/src", "--once", "--delete-original"};
                        },
                        true};
const Mode WATCH_KEEP{"qv5_watch --once", "watch",
                      [](const std::string& r) { return std::vector<std::string>{WATCH, r + "/src", "--once"}; }};
const Mode MIGRATE_THREAD{"qv5_migrate", "migrate", [](const std::string& r) {
                            return std::vector<std::string>{MIGRATE, r + "/src", r + "/dst", "--workers", "2"};
                          }};
const Mode MIGRATE_PROCESS{"qv5_migrate --mode process", "migrate", [](const std::string& r) {
                             return std::vector<std::string>{MIGRATE, r + "/src", r + "/dst", "--workers", "2",
                                                             "--mode", "process"};
                           }};
const Mode QV5_MIGRATE{"qv5 migrate", "migrate", [](const std::string& r) {
                         return std::vector<std::string>{QV5, "migrate", r + "/src", r + "/dst", "--workers", "2"};
                       }};

test::RunningProgram start(const std::vector<std::string>& command) {
  return test::start_program(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
}

// Every input byte is where the tools say it is: an original still at its
// name holds what it held, a container decodes to it, and a watcher's
// original is gone only where its container holds it, with one "tier"
// event per file and one "delete-original" per removed original, and no
// container removed.
void expect_every_byte_kept(const std::string& root, const std::map<std::string, Bytes>& inputs, bool migrated,
                            const std::string& scratch) {
  std::map<std::string, int> tiers, deletes;
  for (const Json& e : ledger_events(root + "/src/.qv5_watch_ledger.jsonl")) {
    const std::string op = e["op"].get<std::string>(), detail = e["detail"].get<std::string>();
    if (op == "tier") ++tiers[json_loads(detail)["file"].get<std::string>()];
    if (op == "delete-original") ++deletes[detail.substr(0, detail.rfind(':'))];
    EXPECT_NE(op, "container-removed") << detail;
  }
  for (const auto& [name, data] : inputs) {
    SCOPED_TRACE(name);
    const std::string original = root + "/src/" + name;
    const bool there = path_exists(original);
    if (there) { EXPECT_EQ(read_file(original), data); }
    if (migrated) {
      EXPECT_TRUE(there) << "a migration never removes its source";
      const std::string c = root + "/dst/" + name + ".qv5";
      if (path_exists(c)) { EXPECT_EQ(decoded(c, scratch), std::optional<Bytes>(data)); }
      continue;
    }
    const std::string c = original + ".qv5";
    if (path_exists(c)) { EXPECT_EQ(decoded(c, scratch), std::optional<Bytes>(data)); }
    EXPECT_TRUE(there || path_exists(c)) << "neither the original nor its container";
    EXPECT_EQ(tiers[name], path_exists(c) ? 1 : 0);
    EXPECT_EQ(deletes[name], there ? 0 : 1);
  }
}

// A run that did not work says why: another run holds the tree (named by
// its process), or, for a migration that came after another had filled
// the destination, each container it found there, never replaced.
void expect_said(const test::ProgramResult& r, const Mode& m) {
  if (r.status == 0) return;
  EXPECT_EQ(r.status, 2) << m.name << "\n" << r.out << r.err;
  const bool locked_out = r.err.find("; one run per tree") != std::string::npos && r.err.find("(pid ") != std::string::npos;
  const bool found_filled = std::string(m.tool) == "migrate" &&
                            r.out.find("holds a file this run did not write; left as it is") != std::string::npos;
  EXPECT_TRUE(locked_out || found_filled) << m.name << "\n" << r.out << r.err;
}

TEST(TwoRunsAtOnce, EveryInputByteStaysInAVerifiedPlace) {
  const struct Row {
    const Mode& first;
    const Mode& second;
    int apart_ms;  // the second started this long after the first
  } rows[] = {
      {WATCH_DELETE, WATCH_DELETE, 0},      {WATCH_DELETE, WATCH_DELETE, 50},  {WATCH_DELETE, WATCH_DELETE, 300},
      {WATCH_KEEP, WATCH_DELETE, 0},        {WATCH_DELETE, WATCH_KEEP, 120},   {WATCH_KEEP, WATCH_KEEP, 0},
      {MIGRATE_THREAD, MIGRATE_THREAD, 0},  {MIGRATE_THREAD, MIGRATE_PROCESS, 80},
      {MIGRATE_PROCESS, QV5_MIGRATE, 0},    {QV5_MIGRATE, MIGRATE_THREAD, 250},
  };
  for (const Row& row : rows) {
    const std::string trace = std::string(row.first.name) + " and " + row.second.name + ", " +
                              std::to_string(row.apart_ms) + " ms apart";
    SCOPED_TRACE(trace);
    test::TempDir t;
    const std::map<std::string, Bytes> inputs = cold_logs(t.path("src"));
    test::RunningProgram a = start(row.first.command(t.dir()));
    std::this_thread::sleep_for(std::chrono::milliseconds(row.apart_ms));
    test::RunningProgram b = start(row.second.command(t.dir()));
    const test::ProgramResult ra = a.wait(), rb = b.wait();
    expect_said(ra, row.first);
    expect_said(rb, row.second);
    EXPECT_TRUE(ra.status == 0 || rb.status == 0) << ra.err << rb.err;
    expect_every_byte_kept(t.dir(), inputs, std::string(row.first.tool) == "migrate", t.dir());
    // No staged file or removal folder of either run is left behind.
    for (const std::string& folder : {t.path("src"), t.path("dst")}) {
      if (!path_exists(folder)) continue;
      for (const std::string& n : test::TempDir::entries_of(folder))
        EXPECT_TRUE(n.ends_with(".log") || n.ends_with(".qv5") || n == ".qv5_watch_ledger.jsonl") << n;
    }
  }
}

// Two scheduled watchers on one tree: the one that holds it tiers and
// removes, the other ends at once naming it; stopped, the first leaves
// every byte in place.
TEST(TwoRunsAtOnce, TwoScheduledWatchersOnOneTree) {
  test::TempDir t;
  const std::map<std::string, Bytes> inputs = cold_logs(t.path("src"));
  const std::vector<std::string> command = {WATCH, t.path("src"), "--interval", "1", "--delete-original"};
  test::RunningProgram a = start(command);
  test::RunningProgram b = start(command);
  // The one refused ends by itself; the other runs until it is stopped,
  // here once every original has gone (or after a generous while on a
  // loaded machine: the bytes are checked either way).
  for (int i = 0; i < 1200; ++i) {
    if (std::none_of(inputs.begin(), inputs.end(),
                     [&](const auto& in) { return path_exists(t.path("src/" + in.first)); }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(a.pid(), SIGTERM);
  ::kill(b.pid(), SIGTERM);
  const test::ProgramResult ra = a.wait(), rb = b.wait();
  const test::ProgramResult& refused = ra.status == 2 ? ra : rb;
  EXPECT_EQ(refused.status, 2) << ra.err << rb.err;
  EXPECT_NE(refused.err.find("another run works in this folder (pid "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("qv5_watch); one run per tree"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
  expect_every_byte_kept(t.dir(), inputs, false, t.dir());
}

// Runs `command` as the user `uid` (group `uid`, no other group).
test::ProgramResult run_as(uid_t uid, const std::vector<std::string>& command, const std::string& tmpdir) {
  std::vector<std::string> args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                                   "--"};
  args.insert(args.end(), command.begin(), command.end());
  return test::run_program("/usr/bin/setpriv", args, "", {"TMPDIR=" + tmpdir});
}

// A file of another user (uid and gid 65534), private (0600) or shared with
// its group (0640), tiered or migrated by root: what holds its bytes is that
// user's with that mode, so the owner reads it and another user does not.
TEST(AnotherUsersFile, WhatHoldsItsBytesIsItsOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user are made and given by root";
  const struct Row {
    const Mode& mode;
    const char* container;  // under the estate
  } rows[] = {
      {WATCH_DELETE, "src/app-10.log.qv5"},
      {WATCH_KEEP, "src/app-10.log.qv5"},
      {MIGRATE_THREAD, "dst/app-10.log.qv5"},
      {MIGRATE_PROCESS, "dst/app-10.log.qv5"},
      {QV5_MIGRATE, "dst/app-10.log.qv5"},
  };
  for (const Row& row : rows)
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}}) {
      SCOPED_TRACE(std::string(row.mode.name) + ", mode " + std::to_string(mode));
      test::TempDir t;
      ::chmod(t.dir().c_str(), 0755);
      const std::map<std::string, Bytes> inputs = cold_logs(t.path("src"), 1);
      ::chmod(t.path("src").c_str(), 0755);
      const std::string original = t.path("src/app-10.log");
      ASSERT_EQ(::chown(original.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(original.c_str(), mode), 0);
      // A folder each user may write its decoded copy in.
      for (const uid_t u : {65534u, 65533u}) {
        const std::string home = t.path("home-" + std::to_string(u));
        fs::create_directory(home);
        ASSERT_EQ(::chown(home.c_str(), u, u), 0);
      }
      if (run_as(65534, {"/usr/bin/test", "-r", original}, t.path("home-65534")).status != 0)
        GTEST_SKIP() << "the temporary folder's parents cannot be searched by another user";

      const std::vector<std::string> command = row.mode.command(t.dir());
      const test::ProgramResult r = start(command).wait();
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      if (std::string(row.mode.tool) == "migrate") ::chmod(t.path("dst").c_str(), 0755);
      const std::string c = t.path(row.container);
      struct stat st {};
      ASSERT_EQ(::lstat(c.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
      EXPECT_EQ(st.st_mode & 07777, mode);
      const test::ProgramResult owner =
          run_as(65534, {QV5, "decompress", c, t.path("home-65534/back")}, t.path("home-65534"));
      EXPECT_EQ(owner.status, 0) << owner.err;
      EXPECT_EQ(read_file(t.path("home-65534/back")), inputs.begin()->second);
      const test::ProgramResult other =
          run_as(65533, {QV5, "decompress", c, t.path("home-65533/back")}, t.path("home-65533"));
      EXPECT_EQ(other.status, 2) << "another user reads what the original kept from it";
      EXPECT_NE(other.err.find("permission denied"), std::string::npos) << other.err;
      EXPECT_FALSE(path_exists(t.path("home-65533/back")));
    }
}

// A watched folder of another user (uid 65534), tiered by root: the ledger
// it keeps there is that user's, no wider than the files it describes (a
// private file's digest is not for everyone), whether root makes it or
// appends to one an earlier run left root's and readable by all; the
// owner's own next run then works on its ledger.
TEST(AnotherUsersFile, TheWatchLedgerIsTheFolderOwnersAndPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user are made and given by root";
  const struct Row {
    const char* what;
    bool left_by_root;  // a ledger root:root 0644 stands there already
    mode_t file_mode;
    mode_t ledger_mode;
  } rows[] = {
      {"a new ledger, a private file", false, 0600, 0600},
      {"a new ledger, a file its group reads", false, 0640, 0600},
      {"a ledger left root's and readable by all, a private file", true, 0600, 0600},
      {"a ledger left root's and readable by all, a file its group reads", true, 0640, 0640},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir t;
    ::chmod(t.dir().c_str(), 0755);
    const std::map<std::string, Bytes> inputs = cold_logs(t.path("src"), 2);
    const std::string src = t.path("src"), ledger = src + "/.qv5_watch_ledger.jsonl";
    ASSERT_EQ(::chown(src.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(src.c_str(), 0755), 0);
    for (const auto& [name, data] : inputs) {
      ASSERT_EQ(::chown((src + "/" + name).c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod((src + "/" + name).c_str(), row.file_mode), 0);
    }
    if (row.left_by_root) {
      // An earlier run's: one event, of a file since gone.
      write_file(ledger, "{\"op\": \"refused\", \"detail\": \"x:gate\", \"prev\": \"genesis\", \"chain\": \"c\", "
                         "\"at\": \"2024-01-01T00:00:00Z\"}\n");
      ASSERT_EQ(::chown(ledger.c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(ledger.c_str(), 0644), 0);
    }
    const std::string home = t.path("home");
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    if (run_as(65534, {"/usr/bin/test", "-r", src + "/app-10.log"}, home).status != 0)
      GTEST_SKIP() << "the temporary folder's parents cannot be searched by another user";

    const test::ProgramResult r = start(WATCH_KEEP.command(t.dir())).wait();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    struct stat st {};
    ASSERT_EQ(::lstat(ledger.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, row.ledger_mode);
    // The owner's own run appends to it: a file of its own changed since is
    // tiered again.
    const std::string changed = src + "/app-10.log";
    ASSERT_EQ(run_as(65534, {"/bin/sh", "-c", "echo more >> " + changed + " && touch -d 2020-01-01 " + changed}, home)
                  .status,
              0);
    const test::ProgramResult own = run_as(65534, {WATCH, src, "--once"}, home);
    EXPECT_EQ(own.status, 0) << own.out << own.err;
    EXPECT_NE(own.out.find("  tiered app-10.log: "), std::string::npos) << own.out;
    ASSERT_EQ(::lstat(ledger.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, row.ledger_mode);
  }
}

// A migration by root of another user's private folders: each folder it
// makes in the destination is that user's with the source folder's mode,
// the destination itself included when the run makes it, so nothing
// private becomes readable there; the owner reads its containers.
TEST(AnotherUsersFile, MigratedFoldersKeepTheirOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user are made and given by root";
  for (const Mode* mode : {&MIGRATE_THREAD, &MIGRATE_PROCESS, &QV5_MIGRATE}) {
    SCOPED_TRACE(mode->name);
    test::TempDir t;
    ::chmod(t.dir().c_str(), 0755);
    const std::map<std::string, Bytes> inputs = cold_logs(t.path("src/private/deeper"), 1);
    const struct Folder {
      const char* at;
      mode_t mode;
    } folders[] = {{"src", 0750}, {"src/private", 0700}, {"src/private/deeper", 0711}};
    for (const Folder& f : folders) {
      ASSERT_EQ(::chown(t.path(f.at).c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(t.path(f.at).c_str(), f.mode), 0);
    }
    const std::string original = t.path("src/private/deeper/app-10.log");
    ASSERT_EQ(::chown(original.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(original.c_str(), 0600), 0);
    const test::ProgramResult r = start(mode->command(t.dir())).wait();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const Folder& f : folders) {
      SCOPED_TRACE(f.at);
      const std::string mirrored = t.path("dst" + std::string(f.at).substr(3));
      struct stat st {};
      ASSERT_EQ(::lstat(mirrored.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
      EXPECT_EQ(st.st_mode & 07777, f.mode);
    }
    const std::string home = t.path("home");
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    if (run_as(65534, {"/usr/bin/test", "-r", original}, home).status != 0)
      GTEST_SKIP() << "the temporary folder's parents cannot be searched by another user";
    const test::ProgramResult owner =
        run_as(65534, {QV5, "decompress", t.path("dst/private/deeper/app-10.log.qv5"), home + "/back"}, home);
    EXPECT_EQ(owner.status, 0) << owner.err;
    EXPECT_EQ(read_file(home + "/back"), inputs.begin()->second);
  }
}

// Where the run may not give the container its original's owner (a run
// without root's powers over another user's file), the original stays,
// said with why; the container is no one's to read beyond the run's user.
TEST(AnotherUsersFile, AnOwnerThatCannotBeGivenKeepsTheOriginal) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user are made by root";
  test::TempDir t;
  const std::map<std::string, Bytes> inputs = cold_logs(t.path("src"), 1);
  const std::string original = t.path("src/app-10.log");
  ASSERT_EQ(::chown(original.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(original.c_str(), 0644), 0);
  // Root without the power to give files away: it keeps only the lease,
  // which tells it that no process writes to the original.
  const std::vector<std::string> powerless = {"/usr/bin/setpriv", "--bounding-set=-all,+lease", "--"};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::vector<std::string> args(powerless.begin() + 1, powerless.end());
    for (const std::string& a : WATCH_DELETE.command(t.dir())) args.push_back(a);
    const test::ProgramResult r = test::run_program(powerless[0], args);
    // Without the lease on another user's file, a run that may not look
    // into every process cannot tell whether one writes to it.
    if (r.out.find("!! not yet ready: app-10.log") != std::string::npos) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("  !! original KEPT: app-10.log (its container app-10.log.qv5 could not be given the "
                         "original's owner: this process may not give it the owner uid 65534 and group gid 65534"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(original), inputs.begin()->second);
    struct stat st {};
    ASSERT_EQ(::lstat((original + ".qv5").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 04u) << "the group it could not be given reads nothing";
  }
}

// Things at a name the tool writes that it did not write there: a user's
// file, a foreign container, a link (to a file only root reads, or to
// nothing), a stray scratch entry of a live process. Each survives as it
// was, and the run names it with status 2.
TEST(ForeignThings, SurviveAndAreNamed) {
  const struct Thing {
    const char* what;
    std::function<void(const std::string& at, const std::string& secret)> plant;
    const char* said;
  } things[] = {
      {"a user's file", [](const std::string& at, const std::string&) { write_file(at, "mine, not a container"); },
       "holds a file this run did not write"},
      {"a foreign container (of other bytes)",
       [](const std::string& at, const std::string& secret) {
         const std::string other = secret + ".other.log";
         write_file(other, "2024-03-01 10:00:00 host other[1]: not this file\n");
         ASSERT_EQ(test::run_program(QV5, {"compress", "log", other, at}).status, 0);
       },
       "holds a file this run did not write"},
      {"a link to a file only root reads",
       [](const std::string& at, const std::string& secret) { fs::create_symlink(secret, at); }, "is a symbolic link"},
      {"a dangling link", [](const std::string& at, const std::string& secret) { fs::create_symlink(secret + ".no", at); },
       "is a symbolic link"},
      {"a folder", [](const std::string& at, const std::string&) { fs::create_directory(at); }, "is a folder"},
  };
  const struct Tool {
    const Mode& mode;
    const char* at;  // where the thing is planted, under the estate
    const char* said_first;  // how the run names it, before the thing's words
  } tools[] = {
      {MIGRATE_THREAD, "dst/app-11.log.qv5", "dst/app-11.log.qv5"},
      {MIGRATE_PROCESS, "dst/app-11.log.qv5", "dst/app-11.log.qv5"},
      {QV5_MIGRATE, "dst/app-11.log.qv5", "dst/app-11.log.qv5"},
  };
  for (const Tool& tool : tools)
    for (const Thing& thing : things) {
      SCOPED_TRACE(std::string(tool.mode.name) + ", " + thing.what);
      test::TempDir t;
      const std::map<std::string, Bytes> inputs = cold_logs(t.path("src"), 3);
      const std::string secret = t.write("secret", "root only\n");
      ::chmod(secret.c_str(), 0600);
      fs::create_directories(t.path("dst"));
      const std::string at = t.path(tool.at);
      thing.plant(at, secret);
      struct stat before {};
      ASSERT_EQ(::lstat(at.c_str(), &before), 0);
      const test::ProgramResult r = start(tool.mode.command(t.dir())).wait();
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.out.find(t.path(tool.said_first) + " " + thing.said), std::string::npos) << r.out;
      struct stat after {};
      ASSERT_EQ(::lstat(at.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(read_file(secret), "root only\n");
      // The others are migrated.
      EXPECT_EQ(decoded(t.path("dst/app-10.log.qv5"), t.dir()), std::optional<Bytes>(inputs.at("app-10.log")));
    }
}

// What stands at the name of a watcher's container that the watcher did not
// put there (no event names it), something other than a file included: the
// file beside it is not tiered, the thing is left as it is, and the run
// names it once (though --once scans twice), with status 2, at every run.
TEST(ForeignThings, AtTheWatchersContainerNameAreNamedOnceAtEveryRun) {
  const struct Thing {
    const char* what;
    std::function<void(const std::string& at, const std::string& secret)> plant;
    const char* said;  // after "  !! "
  } things[] = {
      {"a link to a file only root reads",
       [](const std::string& at, const std::string& secret) { fs::create_symlink(secret, at); },
       "not tiered: app-11.log (app-11.log.qv5 is a symbolic link)"},
      {"a dangling link", [](const std::string& at, const std::string& secret) { fs::create_symlink(secret + ".no", at); },
       "not tiered: app-11.log (app-11.log.qv5 is a symbolic link)"},
      {"a folder", [](const std::string& at, const std::string&) { fs::create_directory(at); },
       "not tiered: app-11.log (app-11.log.qv5 is a folder)"},
      {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "not tiered: app-11.log (app-11.log.qv5 is not a regular file)"},
      {"a user's file", [](const std::string& at, const std::string&) { write_file(at, "mine, not a container"); },
       "app-11.log: app-11.log.qv5 stands beside it, and no event of the ledger names it"},
  };
  for (const Mode* mode : {&WATCH_KEEP, &WATCH_DELETE})
    for (const Thing& thing : things) {
      SCOPED_TRACE(std::string(mode->name) + ", " + thing.what);
      test::TempDir t;
      const std::map<std::string, Bytes> inputs = cold_logs(t.path("src"), 2);
      const std::string secret = t.write("secret", "root only\n");
      ::chmod(secret.c_str(), 0600);
      const std::string at = t.path("src/app-11.log.qv5");
      thing.plant(at, secret);
      struct stat before {};
      ASSERT_EQ(::lstat(at.c_str(), &before), 0);
      for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const test::ProgramResult r = start(mode->command(t.dir())).wait();
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(times_said(r.out, std::string("  !! ") + thing.said), 1u) << r.out;
        EXPECT_NE(r.err.find("1 file(s) failed, each named above with its reason: app-11.log"), std::string::npos)
            << r.err;
        struct stat after {};
        ASSERT_EQ(::lstat(at.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(read_file(t.path("src/app-11.log")), inputs.at("app-11.log"));
        EXPECT_EQ(read_file(secret), "root only\n");
      }
      // The other file is tiered.
      EXPECT_EQ(decoded(t.path("src/app-10.log.qv5"), t.dir()), std::optional<Bytes>(inputs.at("app-10.log")));
    }
}

// What stands at the manifest's name, a name the user gave: a link (to a
// file only root reads, or to nothing), a FIFO or a folder is refused
// before the work with status 2, never written through nor waited on, and
// left as it is; a file there (an earlier run's manifest) is replaced at
// that name.
TEST(ForeignThings, AtTheManifestsNameNothingIsWrittenThrough) {
  const struct Thing {
    const char* what;
    std::function<void(const std::string& at, const std::string& secret)> plant;
    const char* said;  // after "argument --manifest: AT"; empty: the run writes it
  } things[] = {
      {"a link to a file only root reads",
       [](const std::string& at, const std::string& secret) { fs::create_symlink(secret, at); }, " is a symbolic link"},
      {"a dangling link", [](const std::string& at, const std::string& secret) { fs::create_symlink(secret + ".no", at); },
       " is a symbolic link"},
      {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       " is not a regular file"},
      {"a folder", [](const std::string& at, const std::string&) { fs::create_directory(at); }, ": is a folder"},
      {"an earlier run's manifest", [](const std::string& at, const std::string&) { write_file(at, "{}\n"); }, ""},
  };
  // (`qv5 migrate` writes no manifest.)
  for (const Mode* mode : {&MIGRATE_THREAD, &MIGRATE_PROCESS})
    for (const Thing& thing : things) {
      SCOPED_TRACE(std::string(mode->name) + ", " + thing.what);
      test::TempDir t;
      cold_logs(t.path("src"), 2);
      const std::string secret = t.write("secret", "root only\n");
      ::chmod(secret.c_str(), 0600);
      // The folder the manifest goes in is another user's, who put the thing
      // there (as root runs it; otherwise this user's own).
      fs::create_directories(t.path("udst"));
      const std::string at = t.path("udst/run.json");
      thing.plant(at, secret);
      if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(t.path("udst").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
      }
      struct stat before {};
      ASSERT_EQ(::lstat(at.c_str(), &before), 0);
      std::vector<std::string> command = mode->command(t.dir());
      command.insert(command.end(), {"--manifest", at});
      command.insert(command.begin(), {"/usr/bin/timeout", "120"});
      const test::ProgramResult r = start(command).wait();
      EXPECT_EQ(read_file(secret), "root only\n");
      EXPECT_FALSE(path_exists(secret + ".no"));
      if (*thing.said == '\0') {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(json_loads(read_file(at)).value("ok", 0), 2) << read_file(at);
        continue;
      }
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find("argument --manifest: " + at + thing.said + "\n"), std::string::npos) << r.err;
      EXPECT_FALSE(path_exists(t.path("dst"))) << "refused before the work";
      struct stat after {};
      ASSERT_EQ(::lstat(at.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
}

// A link among the folders above the manifest is followed only where the
// running user or root owns it (a user's own `~/link/run.json`): one
// another user owns, planted in a folder they may write, is refused before
// the work with status 2, and nothing is written where it leads (a folder
// only root writes).
TEST(ForeignThings, ALinkAboveTheManifestIsFollowedOnlyWhenTheRunsUsersOrRoots) {
  const struct Row {
    const char* what;
    uid_t link_owner;  // kept by the running user where it is not root
    bool followed;
  } rows[] = {
      {"a link another user owns", 65534, false},
      {"a link the running user owns", ::geteuid(), true},
  };
  for (const Mode* mode : {&MIGRATE_THREAD, &MIGRATE_PROCESS})
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(mode->name) + ", " + row.what);
      if (row.link_owner != ::geteuid() && ::geteuid() != 0) continue;  // another user's link is made by root
      test::TempDir t;
      cold_logs(t.path("src"), 2);
      fs::create_directories(t.path("udst"));
      fs::create_directories(t.path("rootonly"));
      const std::string link = t.path("udst/up");
      fs::create_directory_symlink(t.path("rootonly"), link);
      ASSERT_EQ(::lchown(link.c_str(), row.link_owner, row.link_owner), 0);
      if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(t.path("udst").c_str(), 65534, 65534), 0);
      }
      const std::string at = link + "/run.json";
      std::vector<std::string> command = mode->command(t.dir());
      command.insert(command.end(), {"--manifest", at});
      const test::ProgramResult r = start(command).wait();
      if (row.followed) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(json_loads(read_file(t.path("rootonly/run.json"))).value("ok", 0), 2);
        continue;
      }
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find("argument --manifest: " + link + " is a symbolic link that another user owns (uid 65534), "
                           "which is not followed\n"),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(path_exists(t.path("dst"))) << "refused before the work";
      EXPECT_TRUE(test::TempDir::entries_of(t.path("rootonly")).empty());
      EXPECT_TRUE(fs::is_symlink(link));
    }
}

// A second migration into the destination an earlier one filled replaces
// nothing: what holds each source already is left as it is, counted done.
TEST(ForeignThings, ASecondMigrationLeavesTheFirstsContainers) {
  for (const Mode* mode : {&MIGRATE_THREAD, &MIGRATE_PROCESS, &QV5_MIGRATE}) {
    SCOPED_TRACE(mode->name);
    test::TempDir t;
    const std::map<std::string, Bytes> inputs = cold_logs(t.path("src"), 3);
    ASSERT_EQ(start(mode->command(t.dir())).wait().status, 0);
    const auto inode = [&](const std::string& name) {
      struct stat st {};
      EXPECT_EQ(::lstat(t.path("dst/" + name + ".qv5").c_str(), &st), 0) << name;
      return st.st_ino;
    };
    std::map<std::string, ino_t> first;
    for (const auto& [name, data] : inputs) first[name] = inode(name);
    const test::ProgramResult r = start(mode->command(t.dir())).wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("files ok           : 3 / 3\n"), std::string::npos) << r.out;
    for (const auto& [name, data] : inputs) EXPECT_EQ(inode(name), first[name]) << name;
  }
}

// A link planted among the destination's folders is refused as a bundle's
// extraction refuses one: nothing is written where it leads.
TEST(ForeignThings, ALinkAmongTheDestinationsFoldersIsRefused) {
  for (const Mode* mode : {&MIGRATE_THREAD, &MIGRATE_PROCESS, &QV5_MIGRATE}) {
    SCOPED_TRACE(mode->name);
    test::TempDir t;
    cold_logs(t.path("src/logs"), 2);
    fs::create_directories(t.path("dst"));
    fs::create_directories(t.path("elsewhere"));
    fs::create_directory_symlink(t.path("elsewhere"), t.path("dst/logs"));
    const test::ProgramResult r = start(mode->command(t.dir())).wait();
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find(t.path("dst/logs") + " is a symbolic link"), std::string::npos) << r.out;
    EXPECT_TRUE(test::TempDir::entries_of(t.path("elsewhere")).empty());
  }
}

// A stray scratch entry of a process that still runs (this test's own
// mark) beside the files is none of the run's: it stays.
TEST(ForeignThings, AScratchEntryOfALiveProcessStays) {
  for (const Mode* mode : {&WATCH_DELETE, &MIGRATE_THREAD}) {
    SCOPED_TRACE(mode->name);
    test::TempDir t;
    cold_logs(t.path("src"), 2);
    fs::create_directories(t.path("dst"));
    const std::string stray = ".qv5-" + detail::process_mark() + "-abc123.tmp";
    for (const char* folder : {"src", "dst"}) write_file(t.path(folder) + "/" + stray, "in the making");
    const test::ProgramResult r = start(mode->command(t.dir())).wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* folder : {"src", "dst"})
      EXPECT_EQ(read_file(t.path(folder) + "/" + stray), "in the making") << folder;
  }
}

// A temp file a killed run left in a watched folder (its maker provably
// gone: a child's mark, read before it ended) goes with the next watcher
// run there, though that run writes nothing in the folder: the folder
// owner's run removes a killed root run's, root's run anyone's. A live
// run's stays.
TEST(ForeignThings, AKilledRunsTempGoesWithTheNextWatcherRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  const std::string mark = test::ended_process_mark();
  ASSERT_FALSE(mark.empty());
  const std::string dead = ".qv5-" + mark + "-Ab12Cd.tmp", live = ".qv5-" + detail::process_mark() + "-Ef34Gh.tmp";
  test::TempDir t;
  ASSERT_EQ(::chmod(t.dir().c_str(), 0755), 0);
  const std::string src = t.path("src");
  fs::create_directories(src + "/sub");
  for (const std::string& p : {src, src + "/sub"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  const auto put = [](const std::string& path, uid_t uid) {
    write_file(path, "");
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
  };
  const std::vector<std::string> setpriv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const auto as_owner = [&](const std::vector<std::string>& command) {
    std::vector<std::string> args(setpriv.begin() + 1, setpriv.end());
    args.insert(args.end(), command.begin(), command.end());
    return test::run_program(setpriv.front(), args);
  };
  if (as_owner({"/usr/bin/test", "-x", WATCH}).status == 0) {
    put(src + "/sub/" + dead, 0);
    put(src + "/sub/" + live, 0);
    const test::ProgramResult owner = as_owner(WATCH_KEEP.command(t.dir()));
    EXPECT_EQ(owner.status, 0) << owner.out << owner.err;
    EXPECT_EQ(test::TempDir::entries_of(src + "/sub"), std::vector<std::string>{live});
  }
  put(src + "/sub/" + dead, 12345);
  const test::ProgramResult root = start(WATCH_KEEP.command(t.dir())).wait();
  EXPECT_EQ(root.status, 0) << root.out << root.err;
  EXPECT_EQ(test::TempDir::entries_of(src + "/sub"), std::vector<std::string>{live});
}

// Keep mode looks again at what it vouches for: a container damaged since
// (one byte), an original cut to nothing, or replaced by a link or a
// folder, is named with status 2 at every run until the user settles it;
// the container is never marked with the original's time again.
TEST(KeepModeRevisit, WhatChangedSinceItWasTieredIsNamedAtEveryRun) {
  const struct Row {
    const char* what;
    std::function<void(const std::string& original)> change;
    const char* said;
    bool damages = false;  // the change is to the container
  } rows[] = {
      {"a container damaged by one byte",
       [](const std::string& p) {
         Bytes c = read_file(p + ".qv5");
         c[c.size() / 2] = static_cast<char>(c[c.size() / 2] ^ 0x20);
         write_file(p + ".qv5", c);
       },
       "  !! app-10.log: its container app-10.log.qv5 does not hold it (", true},
      {"an original cut to 0 bytes", [](const std::string& p) { write_file(p, ""); },
       "  !! app-10.log: it is an empty file now; its container app-10.log.qv5 holds the file as it was tiered"},
      {"an original replaced by a link",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_symlink("/etc/hostname", p);
       },
       "  !! app-10.log: it is a symbolic link now; its container app-10.log.qv5 holds the file as it was tiered"},
      {"an original replaced by a folder",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "  !! app-10.log: it is a folder now; its container app-10.log.qv5 holds the file as it was tiered"},
      // A line that says the container holds the file is said only of one
      // known to: one damaged as well is named as such.
      {"a container damaged by one byte and the original cut to 0 bytes",
       [](const std::string& p) {
         Bytes c = read_file(p + ".qv5");
         c[c.size() / 2] = static_cast<char>(c[c.size() / 2] ^ 0x20);
         write_file(p + ".qv5", c);
         write_file(p, "");
       },
       "  !! app-10.log: it is an empty file now; its container app-10.log.qv5 does not hold the file as it was "
       "tiered either (",
       true},
      {"a container damaged by one byte and the original replaced by a link",
       [](const std::string& p) {
         Bytes c = read_file(p + ".qv5");
         c[c.size() / 2] = static_cast<char>(c[c.size() / 2] ^ 0x20);
         write_file(p + ".qv5", c);
         fs::remove(p);
         fs::create_symlink("/etc/hostname", p);
       },
       "  !! app-10.log: it is a symbolic link now; its container app-10.log.qv5 does not hold the file as it was "
       "tiered either (",
       true},
      {"a container damaged, then given the original's times back (touch -r)",
       [](const std::string& p) {
         Bytes c = read_file(p + ".qv5");
         c[c.size() / 2] = static_cast<char>(c[c.size() / 2] ^ 0x20);
         write_file(p + ".qv5", c);
         ASSERT_EQ(test::run_program("/usr/bin/touch", {"-r", p, p + ".qv5"}).status, 0);
       },
       "  !! app-10.log: its container app-10.log.qv5 does not hold it (", true},
      {"a container cut to its first half, then given the original's times back",
       [](const std::string& p) {
         const Bytes c = read_file(p + ".qv5");
         write_file(p + ".qv5", c.substr(0, c.size() / 2));
         ASSERT_EQ(test::run_program("/usr/bin/touch", {"-r", p, p + ".qv5"}).status, 0);
       },
       "  !! app-10.log: its container app-10.log.qv5 is not the one the ledger records (", true},
      {"a container replaced by a link to a copy of itself",
       [](const std::string& p) {
         fs::rename(p + ".qv5", p + ".copy");
         fs::create_symlink(p + ".copy", p + ".qv5");
       },
       "  !! app-10.log: its container app-10.log.qv5 is a symbolic link now; both left as they are"},
      {"a container replaced by a folder",
       [](const std::string& p) {
         fs::remove(p + ".qv5");
         fs::create_directory(p + ".qv5");
       },
       "  !! app-10.log: its container app-10.log.qv5 is a folder now; both left as they are"},
      {"a container replaced by a FIFO",
       [](const std::string& p) {
         fs::remove(p + ".qv5");
         ASSERT_EQ(::mkfifo((p + ".qv5").c_str(), 0600), 0);
       },
       "  !! app-10.log: its container app-10.log.qv5 is not a regular file now; both left as they are"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir t;
    const std::map<std::string, Bytes> inputs = cold_logs(t.path("src"), 2);
    const std::string p = t.path("src/app-10.log");
    struct stat original {};
    ASSERT_EQ(::stat(p.c_str(), &original), 0);
    ASSERT_EQ(start(WATCH_KEEP.command(t.dir())).wait().status, 0);
    row.change(p);
    struct stat then {};
    ASSERT_EQ(::lstat((p + ".qv5").c_str(), &then), 0);
    const bool container_is_file = S_ISREG(then.st_mode);
    const Bytes changed = container_is_file ? read_file(p + ".qv5") : Bytes();
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      const test::ProgramResult r = start(WATCH_KEEP.command(t.dir())).wait();
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      // Once in the run, though --once scans twice.
      EXPECT_EQ(times_said(r.out, row.said), 1u) << r.out;
      EXPECT_NE(r.err.find("failed, each named above with its reason: app-10.log"), std::string::npos) << r.err;
      struct stat now {};
      ASSERT_EQ(::lstat((p + ".qv5").c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, then.st_ino) << "what stands at the container's name is left as it is";
      if (!container_is_file) continue;
      EXPECT_EQ(read_file(p + ".qv5"), changed) << "the container is left as it is";
      struct stat c {};
      ASSERT_EQ(::stat((p + ".qv5").c_str(), &c), 0);
      // A damaged container is never marked again with the original's time:
      // its times are the ones the change left.
      if (row.damages) {
        EXPECT_EQ(c.st_mtim.tv_sec, then.st_mtim.tv_sec);
        EXPECT_EQ(c.st_mtim.tv_nsec, then.st_mtim.tv_nsec);
      }
    }
    // The other file is as it was: tiered, kept, unread.
    EXPECT_EQ(read_file(t.path("src/app-11.log")), inputs.at("app-11.log"));
  }
}

// A container an earlier run made, damaged since (one byte), is one
// finding: named on one line per run in either mode, never also as an
// original kept, and the original stays.
TEST(KeepModeRevisit, ADamagedContainerIsNamedOnceInEitherMode) {
  for (const Mode* mode : {&WATCH_KEEP, &WATCH_DELETE}) {
    SCOPED_TRACE(mode->name);
    test::TempDir t;
    const std::map<std::string, Bytes> inputs = cold_logs(t.path("src"), 2);
    const std::string p = t.path("src/app-10.log");
    ASSERT_EQ(start(WATCH_KEEP.command(t.dir())).wait().status, 0);
    Bytes c = read_file(p + ".qv5");
    c[c.size() / 2] = static_cast<char>(c[c.size() / 2] ^ 0x20);
    write_file(p + ".qv5", c);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      const test::ProgramResult r = start(mode->command(t.dir())).wait();
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      size_t lines = 0;
      for (std::string_view line : split_any_line_ends(r.out))
        if (line.starts_with("  !! ") && line.find("app-10.log") != std::string_view::npos) ++lines;
      EXPECT_EQ(lines, 1u) << r.out;
      EXPECT_EQ(times_said(r.out, "  !! app-10.log: its container app-10.log.qv5 does not hold it ("), 1u) << r.out;
      EXPECT_EQ(read_file(p), inputs.at("app-10.log"));
      EXPECT_EQ(read_file(p + ".qv5"), c);
    }
  }
}

}  // namespace
}  // namespace qv5
