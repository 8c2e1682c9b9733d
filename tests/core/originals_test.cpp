// Removing a verified original: only the file that was verified goes, a file
// some process writes to stays, and every refusal of the world is an outcome
// with its sentence, the file left where it was (or, its name taken
// meanwhile, beside it), nothing lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/originals.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/change_time.hpp"
#include "tests/support/held_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

namespace qv5 {
namespace {

using Outcome = OriginalRemoval::Outcome;

WalkedFile verified_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_os_error(path);
  return WalkedFile::of(st);
}

// Sets or clears the immutable flag; false where the file system keeps none.
bool set_immutable(const std::string& path, bool on) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  long flags = 0;
  if (fd.get() < 0 || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~static_cast<long>(FS_IMMUTABLE_FL));
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

struct Hooked {
  explicit Hooked(detail::RemovalHook h) { detail::removal_hook = std::move(h); }
  ~Hooked() { detail::removal_hook = nullptr; }
};

// Puts a new file with `data` at `path` the way writers replace files: a
// new inode renamed over the name.
void replace(const std::string& path, const std::string& data) {
  write_file(path + ".new", data);
  if (::rename((path + ".new").c_str(), path.c_str()) != 0) throw_os_error(path);
}

// Writes `data` (of the file's length) over the file in place and puts its
// modification time back, as rsync --inplace -t and touch -r leave it.
void rewrite_with_time_put_back(const std::string& path, const std::string& data) {
  struct stat was {};
  if (::stat(path.c_str(), &was) != 0) throw_os_error(path);
  test::past_change_time_of(path);
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::pwrite(fd.get(), data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()))
    throw_os_error(path);
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw_os_error(path);
}

// Whether some lease of this machine is being broken: a process waits to
// open its file for writing.
bool a_lease_is_breaking() {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line))
    if (line.find("LEASE") != std::string::npos && line.find("BREAKING") != std::string::npos) return true;
  return false;
}

// A child process that opens `path` for writing, waiting as long as the
// system makes it, and ends.
pid_t opener_child(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  return pid;
}

TEST(RemoveOriginal, OnlyTheVerifiedFileGoesAndNothingIsLost) {
  // The world at the moment of the removal. `hold` returns what holds the
  // file while the removal runs (nullptr when nothing does) or a reason to
  // skip the row; `after` what the folder holds once nothing holds it any
  // more, by name and bytes.
  struct World {
    std::shared_ptr<void> guard;
    std::string skip;
  };
  const struct Row {
    const char* name;
    std::function<World(const test::TempDir&, const std::string& f)> hold;
    std::function<void(const std::string& step, const std::string& path)> hook;
    Outcome outcome;
    std::string reason;  // after the path: "{dir}" stands for the folder
    std::vector<std::pair<std::string, std::string>> after;
  } rows[] = {
      {"a file nobody holds", nullptr, nullptr, Outcome::removed, "", {{"keep", "k"}}},
      {"open for appending in this process",
       [](const test::TempDir&, const std::string& f) {
         auto fd = std::make_shared<UniqueFd>(::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
         return World{fd, fd->get() < 0 ? "cannot open" : ""};
       },
       nullptr, Outcome::open_for_writing, ": open for writing by another process, so it was not removed",
       {{"f", "old bytes"}, {"keep", "k"}}},
      {"open for appending in another process",
       [](const test::TempDir&, const std::string& f) {
         auto w = std::make_shared<test::ChildWriter>(f);
         return World{w, w->works() ? "" : "no writer child"};
       },
       nullptr, Outcome::open_for_writing, ": open for writing by another process, so it was not removed",
       {{"f", "old bytes"}, {"keep", "k"}}},
      {"replaced after it was verified", nullptr,
       [](const std::string& step, const std::string& p) {
         if (step == "before") replace(p, "new bytes");
       },
       Outcome::changed, ": changed since it was verified, so it was not removed",
       {{"f", "new bytes"}, {"keep", "k"}}},
      {"written to after it was verified", nullptr,
       [](const std::string& step, const std::string& p) {
         if (step == "before") write_file(p, "old bytes, and a line more");
       },
       Outcome::changed, ": changed since it was verified, so it was not removed",
       {{"f", "old bytes, and a line more"}, {"keep", "k"}}},
      {"gone after it was verified", nullptr,
       [](const std::string& step, const std::string& p) {
         if (step == "before") ::unlink(p.c_str());
       },
       Outcome::changed, ": gone since it was verified", {{"keep", "k"}}},
      {"rewritten in place after it was verified, its time put back", nullptr,
       [](const std::string& step, const std::string& p) {
         if (step == "before") rewrite_with_time_put_back(p, "OLD BYTES");
       },
       Outcome::changed, ": changed since it was verified, so it was not removed",
       {{"f", "OLD BYTES"}, {"keep", "k"}}},
      {"a writer comes to open it while it is being removed", nullptr,
       [](const std::string& step, const std::string& p) {
         static pid_t opener = -1;
         if (step == "marked") {
           // It resolved the name before the file was taken from it; its
           // open waits on the removal's lease.
           opener = opener_child(p);
           int status = 0;
           while (!a_lease_is_breaking() && ::waitpid(opener, &status, WNOHANG) == 0) ::sched_yield();
         } else if (step == "reaped") {
           int status = 0;
           ::waitpid(opener, &status, 0);
         }
       },
       Outcome::open_for_writing, ": open for writing by another process, so it was not removed",
       {{"f", "old bytes"}, {"keep", "k"}}},
      {"replaced, and its name taken again while it was out", nullptr,
       [](const std::string& step, const std::string& p) {
         static std::string name;
         if (step == "marked") {
           name = p;
           replace(p, "second");
         } else if (step == "taken") {
           write_file(name, "third");
         }
       },
       Outcome::changed,
       ": changed since it was verified, so it was not removed; its name was taken meanwhile, so it is kept as "
       "{dir}/f.kept",
       {{"f", "third"}, {"f.kept", "second"}, {"keep", "k"}}},
      {"a mount point (a file bind-mounted over it)",
       [](const test::TempDir& d, const std::string& f) {
         auto m = std::make_shared<test::BindMount>(d.path("keep"), f);
         return World{m, m->works() ? "" : m->why_not()};
       },
       nullptr, Outcome::refused, ": busy (a mount point, or held by the system)",
       {{"f", "old bytes"}, {"keep", "k"}}},
      {"immutable",
       [](const test::TempDir&, const std::string& f) {
         if (!set_immutable(f, true)) return World{nullptr, "no immutable flag here"};
         return World{std::shared_ptr<void>(nullptr, [f](void*) { set_immutable(f, false); }), ""};
       },
       nullptr, Outcome::refused, ": permission denied", {{"f", "old bytes"}, {"keep", "k"}}},
  };
  std::vector<std::string> skipped;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const test::TempDir d;
    const std::string f = d.write("f", "old bytes");
    d.write("keep", "k");
    OriginalRemoval r;
    {
      World world;
      if (row.hold) world = row.hold(d, f);
      if (!world.skip.empty()) {
        skipped.push_back(std::string(row.name) + ": " + world.skip);
        continue;
      }
      // Verified as the world holds it: a flag set or a mount made after
      // the read moves the file's change time, a change of its own.
      const WalkedFile verified = verified_of(f);
      const Hooked hooked(row.hook);
      r = remove_original(f, verified);
      if (row.hook) row.hook("reaped", f);
    }
    EXPECT_EQ(r.outcome, row.outcome) << r.reason;
    std::string reason = row.reason;
    if (const size_t at = reason.find("{dir}"); at != std::string::npos) reason.replace(at, 5, d.dir());
    EXPECT_EQ(r.reason, row.outcome == Outcome::removed ? "" : f + reason);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : row.after) {
      names.push_back(name);
      EXPECT_EQ(read_file(d.path(name)), bytes) << name;
    }
    EXPECT_EQ(d.entries(), names) << "nothing else, no private name left";
  }
  if (!skipped.empty()) {
    std::string said;
    for (const std::string& s : skipped) said += "\n  " + s;
    GTEST_SKIP() << "rows not run on this machine:" << said;
  }
}

// A writer's next line, after a removal that left its file, lands in the
// file at its name: nothing it writes is lost.
TEST(RemoveOriginal, AWritersNextLinesStayReachable) {
  const test::TempDir d;
  const std::string f = d.write("app.log", "line 1\n");
  test::ChildWriter daemon(f);
  ASSERT_TRUE(daemon.works());
  EXPECT_EQ(remove_original(f, verified_of(f)).outcome, Outcome::open_for_writing);
  ASSERT_TRUE(daemon.write("line 2\n"));
  EXPECT_EQ(read_file(f), "line 1\nline 2\n");
}

// Where no lease can be taken (another user's file, and no CAP_LEASE), the
// writers are found in the process table; where a process there may not be
// looked into (a writer of another user, here root with its powers), no one
// can tell, and the file is kept as if written to.
TEST(RemoveOriginal, WithoutALeaseTheProcessTableNamesTheWriter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  const std::string cannot_tell = "refused cannot tell whether another process holds it open for writing (process ";
  const struct Row {
    const char* name;
    std::optional<bool> writer_without_powers;  // nullopt: no writer
    bool through_a_mapping;                     // the writer holds it by a shared writable mapping alone
    std::string said;                           // its start
  } rows[] = {
      {"a writer without powers holds it", true, false, "refused open for writing by another process"},
      {"a writer without powers holds it by a shared writable mapping, its descriptor closed", true, true,
       "refused open for writing by another process"},
      {"a writer this user may not look into holds it", false, false, cannot_tell},
      // Root's own processes are not to be looked into by this user either.
      {"nobody holds it", std::nullopt, false, cannot_tell},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const test::TempDir d;
    const std::string f = d.write("f", "bytes");
    ::chmod(f.c_str(), 0666);
    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
    std::optional<test::ChildWriter> w;
    if (row.writer_without_powers) {
      w.emplace(f, *row.writer_without_powers, row.through_a_mapping);
      ASSERT_TRUE(w->works());
    }
    const std::string said = test::output_as_unprivileged([&] {
      const UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
      // The lease is refused to a process that neither owns the file nor
      // holds CAP_LEASE.
      const bool refused = ::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0 && errno == EACCES;
      const std::optional<std::string> why = open_for_writing(fd.get());
      std::printf("%s %s", refused ? "refused" : "granted", why ? why->c_str() : "no writer");
    });
    EXPECT_TRUE(said.starts_with(row.said)) << said;
    // The removal keeps it, for the same reason.
    const std::string removal = test::output_as_unprivileged([&] {
      const OriginalRemoval r = remove_original(f, verified_of(f));
      std::printf("%s", r.reason.c_str());
    });
    EXPECT_TRUE(removal.starts_with(f + ": " + row.said.substr(8))) << removal;
    EXPECT_EQ(read_file(f), "bytes");
    EXPECT_EQ(d.entries(), std::vector<std::string>{"f"});
  }
}

// From inside a PID namespace of its own (as in a container), the process
// table shows none of the processes outside it; from outside, with another
// namespace's process table mounted at /proc (as `nsenter --mount` into a
// container gives), the table shows neither them nor this process. Where no
// lease can be taken, no one can tell whether one of them writes to the
// file.
TEST(RemoveOriginal, AProcessTableThatShowsSomeProcessesOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user and make a namespace";
  const struct Row {
    const char* name;
    bool asked_inside;  // else by a process outside the namespace whose table is mounted
    std::string said;
  } rows[] = {
      {"inside a PID namespace of its own", true,
       "cannot tell whether another process holds it open for writing (processes outside this PID namespace "
       "cannot be seen)"},
      {"outside, another namespace's process table mounted", false,
       "cannot tell whether another process holds it open for writing (this process is not in the process table "
       "it reads)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const test::TempDir d;
    const std::string f = d.write("f", "bytes");
    ::chmod(f.c_str(), 0666);
    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
    // A writer without powers: one the process table would show.
    test::ChildWriter w(f, true);
    ASSERT_TRUE(w.works());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      const auto say = [&](const std::string& text) {
        static_cast<void>(::write(fds[1], text.data(), text.size()));
        ::_exit(0);
      };
      const auto ask = [&] {
        if (!test::drop_root_powers()) say("skip: powers kept");
        const UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
        const std::optional<std::string> why = open_for_writing(fd.get());
        say(why ? *why : "no writer");
      };
      if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) say("skip: no PID namespace here");
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) say("skip: no mount namespace here");
      const pid_t inner = ::fork();
      if (inner < 0) say("skip: no fork");
      if (inner > 0) {
        int status = 0;
        ::waitpid(inner, &status, 0);
        if (row.asked_inside) ::_exit(0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) say("skip: no process table of its own");
        ask();
      }
      // The first process of the namespace mounts its process table.
      if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) {
        if (row.asked_inside) say("skip: no process table of its own");
        ::_exit(1);
      }
      if (!row.asked_inside) ::_exit(0);
      ask();
    }
    ::close(fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
    EXPECT_EQ(said, row.said);
  }
}

// A name as long as a name can be: the private name does not grow from it.
TEST(RemoveOriginal, ANameAsLongAsANameCanBe) {
  const test::TempDir d;
  const std::string f = d.write(std::string(255, 'n'), "bytes");
  const OriginalRemoval r = remove_original(f, verified_of(f));
  EXPECT_TRUE(r.removed()) << r.reason;
  EXPECT_EQ(d.entries(), std::vector<std::string>{});
}

// What a removal frees is what is gone: a file's size, nothing where
// another name still holds the file (a hard link) or the name was a link
// (which goes as a link; what it leads to stays).
TEST(RemoveOriginal, WhatARemovalFrees) {
  const struct Row {
    const char* name;
    std::function<void(const test::TempDir&)> make;  // "f" and whatever else stays
    uint64_t freed;
    std::vector<std::string> after;
  } rows[] = {
      {"a file alone", [](const test::TempDir& d) { d.write("f", "bytes"); }, 5, {}},
      {"a file with another name",
       [](const test::TempDir& d) {
         d.write("f", "bytes");
         ASSERT_EQ(::link(d.path("f").c_str(), d.path("other").c_str()), 0);
       },
       0, {"other"}},
      {"a link to a file",
       [](const test::TempDir& d) {
         d.write("target", "bytes");
         ASSERT_EQ(::symlink("target", d.path("f").c_str()), 0);
       },
       0, {"target"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const test::TempDir d;
    row.make(d);
    const OriginalRemoval r = remove_original(d.path("f"), verified_of(d.path("f")));
    EXPECT_TRUE(r.removed()) << r.reason;
    EXPECT_EQ(r.freed, row.freed);
    EXPECT_EQ(d.entries(), row.after);
    for (const std::string& n : row.after) EXPECT_EQ(read_file(d.path(n)), "bytes");
  }
}

// A removal killed after it took the file out of its name (SIGKILL, a
// power loss) leaves it in its private folder; the next removal or check in
// that folder puts it back at its name, or beside a file put there since,
// so nothing stays hidden.
TEST(RemoveOriginal, ARemovalKilledBetweenItsStepsLeavesNothingHidden) {
  for (const bool name_taken : {false, true}) {
    SCOPED_TRACE(name_taken ? "its name taken since" : "its name free");
    const test::TempDir d;
    const std::string f = d.write("f", "old bytes");
    const std::string g = d.write("g", "other");
    const WalkedFile verified = verified_of(f);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      detail::removal_hook = [](const std::string& step, const std::string&) {
        if (step == "taken") ::_exit(9);
      };
      static_cast<void>(remove_original(f, verified));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child ended between the steps";
    std::vector<std::string> left = d.entries();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left[0].starts_with(".qv5-removing-")) << left[0];
    if (name_taken) d.write("f", "new bytes");
    check_removable(g);
    if (name_taken) {
      EXPECT_EQ(d.entries(), (std::vector<std::string>{"f", "f.kept", "g"}));
      EXPECT_EQ(read_file(f), "new bytes");
      EXPECT_EQ(read_file(f + ".kept"), "old bytes");
    } else {
      EXPECT_EQ(d.entries(), (std::vector<std::string>{"f", "g"}));
      EXPECT_EQ(read_file(f), "old bytes");
    }
  }
}

// Runs a removal of `f` in a child process that ends at `step` (as a
// SIGKILL would: no clean-up runs); true when it ended there. With
// `unreaped`, the child is not waited for: it stays a zombie, whose id
// goes there, until the caller reaps it.
// `meanwhile`, when given, is called at every step before the kill.
bool killed_at(const std::string& step, const std::string& f, pid_t* unreaped = nullptr,
               const detail::RemovalHook& meanwhile = {}) {
  const WalkedFile verified = verified_of(f);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    detail::removal_hook = [&](const std::string& at, const std::string& path) {
      if (meanwhile) meanwhile(at, path);
      if (at == step) ::_exit(9);
    };
    static_cast<void>(remove_original(f, verified));
    ::_exit(0);
  }
  if (unreaped) {
    *unreaped = child;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0 && info.si_code == CLD_EXITED &&
           info.si_status == 9;
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 9;
}

std::vector<std::string> sentences(const std::vector<SettledRemoval>& settled) {
  std::vector<std::string> out;
  for (const SettledRemoval& s : settled) out.push_back(s.sentence);
  return out;
}

// A removal killed at any of its steps (SIGKILL, a power loss), and then a
// run that settles the folder with nothing else in it to check: the file
// is back at its name (or beside what took its name meanwhile), or gone
// where the removal had unlinked it; no private folder is left, and what
// was put back is named, as is what the removal had done where it held no
// file.
TEST(SettleRemovals, ARemovalKilledAtEachStepIsSettledByTheNextRun) {
  // Once taken, the file gets a new modification time, and the name a new
  // file when `taken_meanwhile`: the removal puts it back unremoved (at a
  // ".kept" name beside the new file), which moves its change time.
  const auto put_back_first = [](bool taken_meanwhile) {
    return [taken_meanwhile](const std::string& at, const std::string& path) {
      if (at != "taken") return;
      const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      if (taken_meanwhile) write_file(path.substr(0, path.rfind('/', path.rfind('/') - 1)) + "/f", "new bytes");
    };
  };
  const struct Row {
    const char* step;
    bool name_taken;
    std::vector<std::string> said;  // "{dir}" stands for the folder
    std::vector<std::pair<std::string, std::string>> after;
    detail::RemovalHook meanwhile = {};
  } rows[] = {
      {"marked", false, {"{dir}/f: a removal cut short had not yet taken it from its name"}, {{"f", "old bytes"}}},
      {"taken", false, {"{dir}/f: put back at its name, from which a removal cut short had taken it"}, {{"f", "old bytes"}}},
      {"taken", true,
       {"{dir}/f: a removal cut short had taken it from its name, which is taken now, so it is put back as {dir}/f.kept"},
       {{"f", "new bytes"}, {"f.kept", "old bytes"}}},
      {"checked", false, {"{dir}/f: put back at its name, from which a removal cut short had taken it"}, {{"f", "old bytes"}}},
      {"removed", false, {"{dir}/f: gone, and a removal of it had been cut short"}, {}},
      // A file written at the name since is not the one removed: the mark's
      // device and inode tell them apart.
      {"removed", true, {"{dir}/f: a removal cut short had removed it; the file at its name now is another"},
       {{"f", "new bytes"}}},
      {"recorded", false, {"{dir}/f: gone, and a removal of it had been cut short"}, {}},
      // Killed once it had put the file back: the file is where it was, not
      // removed, though its change time moved.
      {"returned", false, {"{dir}/f: a removal cut short had not yet taken it from its name"}, {{"f", "old bytes"}},
       put_back_first(false)},
      {"returned", false,
       {"{dir}/f: a removal cut short had taken it from its name, which is taken now, so it is put back as {dir}/f.kept"},
       {{"f", "new bytes"}, {"f.kept", "old bytes"}}, put_back_first(true)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.step) + (row.name_taken ? ", its name taken since" : "") +
                 (row.meanwhile ? ", put back first" : ""));
    const test::TempDir d;
    const std::string f = d.write("f", "old bytes");
    ASSERT_TRUE(killed_at(row.step, f, nullptr, row.meanwhile));
    ASSERT_EQ(d.entries().size(), row.meanwhile ? row.after.size() + 1 : row.step == std::string("marked") ? 2u : 1u);
    EXPECT_TRUE(d.entries()[0].starts_with(".qv5-removing-")) << d.entries()[0];
    if (row.name_taken) d.write("f", "new bytes");
    std::vector<std::string> said = row.said;
    for (std::string& line : said)
      for (size_t at; (at = line.find("{dir}")) != std::string::npos;) line.replace(at, 5, d.dir());
    EXPECT_EQ(sentences(settle_removals(d.dir())), said);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : row.after) {
      names.push_back(name);
      EXPECT_EQ(read_file(d.path(name)), bytes) << name;
    }
    EXPECT_EQ(d.entries(), names);
  }
}

// Only a folder that a removal made is settled, and only once its removal
// is over: a user's folder whose name looks like one (whatever the id in
// it), a look-alike without the mark a removal puts in, a link, and a
// removal still going on are left as they are; a removal whose process id
// now names another program is over, and is settled.
TEST(SettleRemovals, OnlyAFolderARemovalMadeAndWhoseRemovalIsOver) {
  const auto holder_of = [](const test::TempDir& d) {
    for (const std::string& n : d.entries())
      if (n.starts_with(".qv5-removing-")) return n;
    return std::string();
  };
  // The holder's name with its process id replaced (its mark moves along).
  const auto with_pid = [](const test::TempDir& d, const std::string& holder, pid_t pid) {
    const size_t from = std::string(".qv5-removing-").size();
    const std::string renamed = ".qv5-removing-" + std::to_string(pid) + holder.substr(holder.find('-', from));
    EXPECT_EQ(::rename(d.path(holder + "/" + holder).c_str(), d.path(holder + "/" + renamed).c_str()), 0);
    EXPECT_EQ(::rename(d.path(holder).c_str(), d.path(renamed).c_str()), 0);
    return renamed;
  };
  pid_t zombie = 0;  // a killed removal's process, reaped only after the settling
  const struct Row {
    const char* name;
    std::function<void(const test::TempDir&)> make;
    bool settled;  // else every entry stays as made
  } rows[] = {
      {"a user's folder named like one, of an id no process has",
       [](const test::TempDir& d) {
         std::filesystem::create_directories(d.path(".qv5-removing-4000000-mine/sub"));
         d.write(".qv5-removing-4000000-mine/notes.txt", "mine");
       },
       false},
      {"a look-alike of a removal's folder without its mark",
       [](const test::TempDir& d) {
         const std::string name = ".qv5-removing-4000000-1-0-1-0-1";
         ASSERT_EQ(::mkdir(d.path(name).c_str(), 0700), 0);
         d.write(name + "/notes.txt", "mine");
       },
       false},
      {"a removal's folder whose mark names another file than the one it holds",
       [&](const test::TempDir& d) {
         d.write("f", "old bytes");
         ASSERT_TRUE(killed_at("taken", d.path("f")));
         const std::string holder = holder_of(d);
         const std::string text = read_file(d.path(holder + "/" + holder));
         d.write(holder + "/" + holder, text.substr(0, text.find('\n') + 1) + "other");
       },
       false},
      {"a removal's folder holding more than its file",
       [&](const test::TempDir& d) {
         d.write("f", "old bytes");
         ASSERT_TRUE(killed_at("taken", d.path("f")));
         d.write(holder_of(d) + "/notes.txt", "mine");
       },
       false},
      {"a link named like an earlier build's folder",
       [](const test::TempDir& d) {
         std::filesystem::create_directories(d.path("elsewhere"));
         ::chmod(d.path("elsewhere").c_str(), 0700);
         d.write("elsewhere/notes.txt", "mine");
         ASSERT_EQ(::symlink("elsewhere", d.path(".qv5-removing-4000000-0-1").c_str()), 0);
       },
       false},
      {"a removal still going on",
       [&](const test::TempDir& d) {
         // This process's own: it is alive.
         d.write("f", "old bytes");
         ASSERT_TRUE(killed_at("taken", d.path("f")));
         const std::string holder = holder_of(d);
         const size_t from = std::string(".qv5-removing-").size();
         const std::string rest = holder.substr(holder.find('-', from));
         std::ifstream stat("/proc/self/stat");
         std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
         std::istringstream fields(text.substr(text.rfind(')') + 2));
         std::string field, start;
         for (int i = 0; i < 20 && fields >> field; ++i) start = field;
         const std::string renamed = ".qv5-removing-" + std::to_string(::getpid()) + "-" + start +
                                     rest.substr(rest.find('-', 1));
         ASSERT_EQ(::rename(d.path(holder + "/" + holder).c_str(), d.path(holder + "/" + renamed).c_str()), 0);
         ASSERT_EQ(::rename(d.path(holder).c_str(), d.path(renamed).c_str()), 0);
       },
       false},
      {"a removal whose process id now names another program",
       [&](const test::TempDir& d) {
         d.write("f", "old bytes");
         ASSERT_TRUE(killed_at("taken", d.path("f")));
         // The first process, started long before the removal's.
         with_pid(d, holder_of(d), 1);
       },
       true},
      {"a removal whose process was killed and not yet waited for by its parent",
       [&](const test::TempDir& d) {
         d.write("f", "old bytes");
         ASSERT_TRUE(killed_at("taken", d.path("f"), &zombie));
       },
       true},
      {"an earlier build's folder, its process gone",
       [](const test::TempDir& d) {
         const std::string name = ".qv5-removing-4000000-0-123";
         ASSERT_EQ(::mkdir(d.path(name).c_str(), 0700), 0);
         d.write(name + "/f", "old bytes");
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const test::TempDir d;
    row.make(d);
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& e : std::filesystem::recursive_directory_iterator(d.dir()))
      before.emplace_back(e.path().string(), e.is_regular_file() && !e.is_symlink() ? read_file(e.path().string()) : "");
    const std::vector<SettledRemoval> settled = settle_removals(d.dir());
    if (zombie > 0) {
      ::waitpid(zombie, nullptr, 0);
      zombie = 0;
    }
    if (row.settled) {
      EXPECT_EQ(sentences(settled),
                std::vector<std::string>{d.path("f") + ": put back at its name, from which a removal cut short had taken it"});
      EXPECT_EQ(d.entries(), std::vector<std::string>{"f"});
      EXPECT_EQ(read_file(d.path("f")), "old bytes");
      continue;
    }
    EXPECT_EQ(sentences(settled), std::vector<std::string>{});
    std::vector<std::pair<std::string, std::string>> after;
    for (const auto& e : std::filesystem::recursive_directory_iterator(d.dir()))
      after.emplace_back(e.path().string(), e.is_regular_file() && !e.is_symlink() ? read_file(e.path().string()) : "");
    EXPECT_EQ(after, before) << "left as it was";
  }
}

// The files that now hold the original's bytes are made durable before
// it goes; one that cannot be (here: gone) keeps the original.
TEST(RemoveOriginal, TheCopiesAreDurableBeforeTheOriginalGoes) {
  const test::TempDir d;
  const std::string f = d.write("f", "bytes");
  const std::string c = d.write("f.qv5", "container");
  const OriginalRemoval kept = remove_original(f, verified_of(f), {c, d.path("f.qv5.schema.json")});
  EXPECT_EQ(kept.outcome, Outcome::refused);
  EXPECT_EQ(kept.reason, f + ": kept, as " + d.path("f.qv5.schema.json") + " could not be made durable (" +
                             d.path("f.qv5.schema.json") + ": no such file)");
  EXPECT_EQ(d.entries(), (std::vector<std::string>{"f", "f.qv5"}));
  EXPECT_EQ(read_file(f), "bytes");
  const OriginalRemoval removed = remove_original(f, verified_of(f), {c});
  EXPECT_TRUE(removed.removed()) << removed.reason;
  EXPECT_EQ(d.entries(), std::vector<std::string>{"f.qv5"});
}

TEST(CheckRemovable, AMountPointIsBusy) {
  const test::TempDir d;
  const std::string f = d.write("f", "bytes");
  d.write("other", "o");
  check_removable(f);
  const test::BindMount m(d.path("other"), f);
  if (!m.works()) GTEST_SKIP() << m.why_not();
  try {
    check_removable(f);
    ADD_FAILURE() << "a mount point passed";
  } catch (const OSError& e) {
    EXPECT_EQ(e.err(), EBUSY);
    EXPECT_EQ(e.path(), f);
  }
}

}  // namespace
}  // namespace qv5
