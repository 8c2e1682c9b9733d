// What a tool acts on is its own: one run per tree (the tree lock), a file
// written for another takes its owner, a name the tool uses holds its own
// work or nothing, and a clean-up removes only what its run wrote.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/originals.hpp"
#include "core/sha256.hpp"
#include "core/tree_lock.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/dead_run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

namespace qv5 {
namespace {

// A child process that holds the tree lock on `root` until it is killed;
// constructed once the lock is held.
class Holder {
 public:
  explicit Holder(const std::string& root) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      char said = 'n';
      try {
        TreeLock lock(root);
        said = 'y';
        [[maybe_unused]] auto n = ::write(fds[1], &said, 1);
        for (;;) ::pause();
      } catch (...) {
        [[maybe_unused]] auto n = ::write(fds[1], &said, 1);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    char got = 'n';
    [[maybe_unused]] auto n = ::read(fds[0], &got, 1);
    ::close(fds[0]);
    held_ = got == 'y';
  }
  ~Holder() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

std::string refusal_of(const std::string& root) {
  try {
    TreeLock lock(root);
  } catch (const TreeInUse& e) {
    return e.what();
  }
  return "";
}

TEST(TreeLock, OneRunPerTreeWhateverPathAndNestingReachesIt) {
  test::TempDir t;
  std::filesystem::create_directories(t.path("a/b/c"));
  std::filesystem::create_directories(t.path("a/d"));
  std::filesystem::create_directory_symlink(t.path("a"), t.path("link-to-a"));
  struct Row {
    const char* held;
    const char* asked;
    const char* refused_with;  // nullptr: both run
  } rows[] = {
      {"a", "a", "another run works in this folder"},
      {"a", "link-to-a", "another run works in this folder"},
      {"link-to-a", "a", "another run works in this folder"},
      {"a", "a/b", ", which holds it"},
      {"a", "a/b/c", ", which holds it"},
      {"a/b", "a", "another run works in a folder inside it"},
      {"a/b/c", "link-to-a", "another run works in a folder inside it"},
      {"a/b", "a/d", nullptr},
      {"a/b", "a/b/../d", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.held) + " held, " + row.asked + " asked");
    Holder holder(t.path(row.held));
    ASSERT_TRUE(holder.held());
    const std::string refused = refusal_of(t.path(row.asked));
    if (!row.refused_with) {
      EXPECT_EQ(refused, "");
      continue;
    }
    EXPECT_NE(refused.find(row.refused_with), std::string::npos) << refused;
    // The holder is named, by its process and its program.
    EXPECT_NE(refused.find("pid " + std::to_string(holder.pid())), std::string::npos) << refused;
    EXPECT_NE(refused.find("; one run per tree"), std::string::npos) << refused;
    holder.stop();
    EXPECT_EQ(refusal_of(t.path(row.asked)), "") << "a holder that ended lets go";
  }
}

TEST(TreeLock, AWaitingRunSaysWhomItWaitsForAndGoesOnOnceItLetsGo) {
  test::TempDir t;
  Holder holder(t.dir());
  ASSERT_TRUE(holder.held());
  std::promise<std::string> said;
  auto run = std::async(std::launch::async, [&] {
    TreeLock lock(t.dir(), TreeLock::Wait::yes, [&](const std::string& s) { said.set_value(s); });
    return true;
  });
  const std::string sentence = said.get_future().get();
  EXPECT_EQ(sentence.rfind("waiting: ", 0), 0u) << sentence;
  EXPECT_NE(sentence.find("pid " + std::to_string(holder.pid())), std::string::npos) << sentence;
  holder.stop();
  EXPECT_TRUE(run.get());
}

TEST(TreeLock, NothingIsWrittenIntoTheTree) {
  test::TempDir t;
  {
    TreeLock lock(t.dir());
    EXPECT_TRUE(t.entries().empty());
  }
  EXPECT_THROW(TreeLock(t.path("missing")), OSError);
}

struct stat lstat_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(OwnOutput, AFileForAnotherUsersFileTakesItsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  test::TempDir t;
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}}) {
    SCOPED_TRACE(mode);
    const std::string original = t.write("f.csv", "a,b\n1,2\n");
    ASSERT_EQ(::chown(original.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(original.c_str(), mode), 0);
    {
      OwnOutput out(original + ".qv5");
      write_file(out.path(), "container");
      EXPECT_EQ(out.take_owner(FileOwner::of(lstat_of(original))), std::nullopt);
      out.place_new();
    }
    const struct stat st = lstat_of(original + ".qv5");
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, mode);
    // Without root's powers the owner cannot be given: said, and the group
    // that could not be given reads nothing.
    test::expect_as_unprivileged([&] {
      const std::string again = t.dir() + "/g.csv.qv5";
      OwnOutput other(again);
      write_file(other.path(), "container");
      const std::optional<std::string> problem = other.take_owner(FileOwner::of(lstat_of(original)));
      ASSERT_TRUE(problem.has_value());
      EXPECT_NE(problem->find("uid 65534"), std::string::npos) << *problem;
      other.place_new();
      EXPECT_EQ(lstat_of(again).st_mode & 077, 0u);
      ::unlink(again.c_str());
    });
    std::filesystem::remove(original + ".qv5");
    std::filesystem::remove(original);
  }
}

TEST(OwnOutput, ANameHoldsTheToolsOwnWorkOrNothing) {
  test::TempDir t;
  const std::string secret = t.write("secret", "root only");
  struct Row {
    const char* what;
    std::function<void(const std::string&)> plant;
    const char* said;
  } rows[] = {
      {"a user's file", [&](const std::string& p) { write_file(p, "mine"); }, "holds a file this run did not write"},
      {"a link to a file", [&](const std::string& p) { ::symlink(secret.c_str(), p.c_str()); }, "is a symbolic link"},
      {"a dangling link", [&](const std::string& p) { ::symlink((secret + "-not").c_str(), p.c_str()); },
       "is a symbolic link"},
      {"a folder", [&](const std::string& p) { ::mkdir(p.c_str(), 0755); }, "is a folder"},
      {"a FIFO", [&](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, "is not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = t.path("x.qv5");
    row.plant(name);
    const struct stat planted = lstat_of(name);
    for (const bool over : {false, true}) {
      OwnOutput out(name);
      write_file(out.path(), "ours");
      try {
        if (over) out.place_over(WalkedFile::of(planted));  // a record naming something else there
        else out.place(std::nullopt);
        if (!over) ADD_FAILURE() << "placed over " << row.what;
      } catch (const NameTaken& e) {
        EXPECT_NE(std::string(e.what()).find(row.said), std::string::npos) << e.what();
      }
      if (over && S_ISREG(planted.st_mode)) continue;  // the record named it: replaced, tested below
      const struct stat now = lstat_of(name);
      EXPECT_EQ(now.st_ino, planted.st_ino);
    }
    EXPECT_EQ(read_file(secret), "root only");
    std::filesystem::remove_all(name);
    // Nothing staged is left behind.
    EXPECT_EQ(t.entries(), std::vector<std::string>{"secret"});
  }
}

TEST(OwnOutput, ItsOwnFileIsReplacedOnlyWhileItIsTheOneRecorded) {
  test::TempDir t;
  const std::string name = t.path("x.qv5");
  write_file(name, "first");
  const WalkedFile own = WalkedFile::of(lstat_of(name));
  {
    OwnOutput out(name);
    write_file(out.path(), "second");
    out.place_over(own);
  }
  EXPECT_EQ(read_file(name), "second");
  // Another file put at the name since the record was taken stays.
  const WalkedFile stale = WalkedFile::of(lstat_of(name));
  std::filesystem::remove(name);
  write_file(name, "someone's");
  {
    OwnOutput out(name);
    write_file(out.path(), "third");
    EXPECT_THROW(out.place_over(stale), NameTaken);
  }
  EXPECT_EQ(read_file(name), "someone's");
  EXPECT_EQ(t.entries(), std::vector<std::string>{"x.qv5"});
}

TEST(RemoveOwn, ACleanUpRemovesOnlyWhatItsRunWrote) {
  test::TempDir t;
  const std::string name = t.path("x.qv5");
  const auto place = [&](const std::string& data) {
    OwnOutput out(name);
    write_file(out.path(), data);
    return out.place_new();
  };
  // Its own, unchanged: removed.
  WalkedFile mine = place("ours");
  EXPECT_TRUE(remove_own(name, mine, sha256_hex("ours")).removed());
  EXPECT_FALSE(path_exists(name));
  // Its own, but not the bytes it wrote (a digest that is not its): kept.
  mine = place("ours");
  EXPECT_FALSE(remove_own(name, mine, sha256_hex("other")).removed());
  EXPECT_EQ(read_file(name), "ours");
  // Another run's file at the name since: kept.
  std::filesystem::remove(name);
  place("theirs");
  const OriginalRemoval r = remove_own(name, mine, sha256_hex("ours"));
  EXPECT_EQ(r.outcome, OriginalRemoval::Outcome::changed);
  EXPECT_EQ(read_file(name), "theirs");
  // A link put at the name, to the very file it wrote: the link is not it.
  const WalkedFile theirs = WalkedFile::of(lstat_of(name));
  std::filesystem::rename(name, t.path("moved"));
  ASSERT_EQ(::symlink(t.path("moved").c_str(), name.c_str()), 0);
  EXPECT_FALSE(remove_own(name, theirs).removed());
  EXPECT_EQ(read_file(t.path("moved")), "theirs");
  EXPECT_TRUE(S_ISLNK(lstat_of(name).st_mode));
}

}  // namespace
}  // namespace qv5

namespace qv5 {
namespace {

// An OutputFile told an owner gives it to the file before it is moved into
// place, new or replacing one; give_owner_at does the same by a path, never
// through a link.
TEST(OwnOutput, AnOutputFileAndAPathTakeTheOwnerAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  test::TempDir t;
  const FileOwner theirs{65534, 65534, 0640};
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing);
    const std::string dest = t.path("commit.json");
    if (replacing) write_file(dest, "old");
    OutputFile out(dest);
    out.set_owner(theirs);
    out.write("{}");
    out.commit();
    EXPECT_EQ(out.owner_problem(), std::nullopt);
    const struct stat st = lstat_of(dest);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::filesystem::remove(dest);
  }
  const std::string staged = t.write("staged", "x");
  EXPECT_EQ(give_owner_at(staged, theirs), std::nullopt);
  EXPECT_EQ(lstat_of(staged).st_uid, 65534u);
  ASSERT_EQ(::symlink(staged.c_str(), t.path("link").c_str()), 0);
  EXPECT_THROW(give_owner_at(t.path("link"), FileOwner{0, 0, 0600}), OSError);
  EXPECT_EQ(lstat_of(staged).st_uid, 65534u);
}

// Removes the stale temps of `dir` as the user `uid`, in a child.
void remove_stale_as(uid_t uid, const std::string& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(3);
    remove_stale_output_temps(dir);
    _exit(0);
  }
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
}

// A temp file a killed run left beside an output (its maker provably
// ended) is removed by a later run there: root's, whoever's it is, and the
// folder owner's, a killed root run's in their folder too. A live run's, a
// file with a second name, or another user's in a folder neither this
// user's nor root's stays, whoever may unlink it.
TEST(StaleTemps, RootAndTheFoldersOwnerRemoveWhatAKilledRunLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  test::TempDir t;
  ASSERT_EQ(::chmod(t.dir().c_str(), 0755), 0);
  const std::string owners = t.path("owners"), shared = t.path("shared");
  ASSERT_EQ(::mkdir(owners.c_str(), 0755), 0);
  ASSERT_EQ(::chown(owners.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chown(shared.c_str(), 12345, 12345), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string dead = ".qv5-" + test::ended_process_mark() + "-", live = ".qv5-" + detail::process_mark() + "-";
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto put = [](const std::string& path, uid_t uid) {
    write_file(path, "");
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
  };
  put(owners + "/" + dead + "Ab12Cd.tmp", 0);         // a killed root run's
  put(owners + "/" + live + "Ef34Gh.tmp", 0);         // a live run's
  put(owners + "/" + dead + "Ij56Kl.tmp", 0);         // with a second name
  ASSERT_EQ(::link((owners + "/" + dead + "Ij56Kl.tmp").c_str(), t.path("second").c_str()), 0);
  put(shared + "/" + dead + "Mn78Op.tmp", 0);         // root's, in a third user's folder
  remove_stale_as(65534, owners);
  remove_stale_as(65534, shared);
  EXPECT_EQ(sorted(test::TempDir::entries_of(owners)), sorted({dead + "Ij56Kl.tmp", live + "Ef34Gh.tmp"}));
  EXPECT_EQ(test::TempDir::entries_of(shared), std::vector<std::string>{dead + "Mn78Op.tmp"});
  // Root's run removes another user's, and still not a live run's.
  put(owners + "/" + dead + "Qr90St.tmp", 12345);
  remove_stale_output_temps(owners);
  remove_stale_output_temps(shared);
  EXPECT_EQ(sorted(test::TempDir::entries_of(owners)), sorted({dead + "Ij56Kl.tmp", live + "Ef34Gh.tmp"}));
  EXPECT_TRUE(test::TempDir::entries_of(shared).empty());
}

}  // namespace
// A ledger is its folder's owner's: a new one is made private, an existing}  // namespace
// A ledger is its folder's owner's: a new one is made private, an existing
// one keeps no wider bits than the files it describes, and a link, a FIFO
// or a folder at its name is refused, never followed nor made.
TEST(RecordOwner, ALedgerTakesItsFoldersOwnerAndNoWiderBits) {
  test::TempDir t;
  const std::string folder = t.path("theirs");
  std::filesystem::create_directory(folder);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  }
  const std::string ledger = folder + "/ledger.jsonl";
  const auto stat_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  };
  EXPECT_EQ(give_record_owner(ledger, 0644), std::nullopt);
  struct stat st = stat_of(ledger);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  // An existing ledger made wider (an earlier run's 0644) is narrowed to
  // what the files it describes allow, and keeps what it holds.
  write_file(ledger, "a line\n");
  ASSERT_EQ(::chmod(ledger.c_str(), 0644), 0);
  EXPECT_EQ(give_record_owner(ledger, 0640), std::nullopt);
  EXPECT_EQ(stat_of(ledger).st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(ledger), "a line\n");

  const std::string target = t.path("elsewhere");
  const std::string link = folder + "/link.jsonl";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_THROW(give_record_owner(link), OSError);
  EXPECT_FALSE(path_exists(target));
  const std::string fifo = folder + "/fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(give_record_owner(fifo), OSError);
  std::filesystem::create_directory(folder + "/dir.jsonl");
  EXPECT_THROW(give_record_owner(folder + "/dir.jsonl"), OSError);
}

}  // namespace qv5
