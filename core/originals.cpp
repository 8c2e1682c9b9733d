#include "core/originals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include "core/errors.hpp"
#include "core/program.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"

namespace qv5 {

namespace detail {
RemovalHook removal_hook;
}  // namespace detail

namespace {

using Outcome = OriginalRemoval::Outcome;

void hook(const char* step, const std::string& path) {
  if (detail::removal_hook) detail::removal_hook(step, path);
}

std::string sentence(int err, const std::string& path) { return error_sentence(OSError(err, path)); }

// The prefix of the private folders a file waits in while it is away from
// its name.
constexpr std::string_view kAwayPrefix = ".qv5-removing-";

// Who made a private folder: a process, told apart from any other that has
// had or will have its id by its start time (clock ticks after boot), the
// boot, and the PID namespace in which that id means it.
struct Maker {
  long pid = 0;
  unsigned long long start = 0;
  std::string boot;  // the boot id's hex digits; "0" where it cannot be read
  unsigned long long pidns = 0;
};

// What /proc/PID/stat tells of process `pid`: its start time (clock ticks
// after boot), and whether it has ended (a zombie its parent has not yet
// waited for runs no code). Nothing where that cannot be read.
struct ProcState {
  unsigned long long start = 0;
  bool ended = false;
};
std::optional<ProcState> state_of(long pid) {
  FILE* f = ::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (!f) return std::nullopt;
  char buf[1024];
  const size_t n = ::fread(buf, 1, sizeof buf - 1, f);
  ::fclose(f);
  buf[n] = '\0';
  // The command name, in parentheses, may hold spaces and parentheses: the
  // fields are counted from the last ")", after which the state is the
  // first and the start time the 20th.
  const char* at = std::strrchr(buf, ')');
  if (!at || at[1] != ' ' || at[2] == '\0') return std::nullopt;
  ProcState state;
  state.ended = at[2] == 'Z' || at[2] == 'X';
  ++at;
  for (int field = 0; field < 19; ++field) {
    at = std::strchr(at + 1, ' ');
    if (!at) return std::nullopt;
  }
  char* end = nullptr;
  state.start = std::strtoull(at + 1, &end, 10);
  if (end == at + 1) return std::nullopt;
  return state;
}

// This process. Its boot is asked once; its id, start time and PID
// namespace again in a child a fork made (which may have entered another).
Maker this_process() {
  static const std::string boot = [] {
    std::string hex;
    if (FILE* f = ::fopen("/proc/sys/kernel/random/boot_id", "re")) {
      char line[64] = {};
      if (::fgets(line, sizeof line, f))
        for (const char* c = line; *c; ++c)
          if (std::isxdigit(static_cast<unsigned char>(*c))) hex += *c;
      ::fclose(f);
    }
    return hex.empty() ? std::string("0") : hex;
  }();
  static std::mutex mutex;
  static Maker me;
  const std::lock_guard<std::mutex> lock(mutex);
  if (me.pid != ::getpid()) {
    me.pid = ::getpid();
    me.start = state_of(me.pid).value_or(ProcState{}).start;
    me.boot = boot;
    struct stat ns;
    me.pidns = ::stat("/proc/self/ns/pid", &ns) == 0 ? ns.st_ino : 0;
  }
  return me;
}

// A fresh hidden folder name for the file to wait in while it is away from
// its own name: the file keeps its own name inside it, so that a run killed
// in between leaves a folder from which a later one puts it back, however
// long the name. The name says which process made it; the mark inside, a
// file named as the folder, says that a removal did.
std::string private_name() {
  static std::atomic<unsigned> serial{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const Maker me = this_process();
  return std::string(kAwayPrefix) + std::to_string(me.pid) + "-" + std::to_string(me.start) + "-" + me.boot + "-" +
         std::to_string(me.pidns) + "-" + std::to_string(serial++) + "-" + std::to_string(random() % 1000000000);
}

// The mark's text: a line for whoever opens the folder, then the name of
// the file the removal is of, as it is (a name may hold a line end), which
// tells a later run what the removal was about when it holds no file.
// The file as the mark names it: its device, inode and birth time
// ("DEV:INO:bSEC.NSEC"), or, where the file system keeps no birth time, its
// change time ("DEV:INO:SEC.NSEC", as it stood at its name: taking it from
// there moves it). A freed inode given to a new file comes with a birth
// and change time of its own. A birth time stays as the file is taken away
// and put back (which moves its change time), so a file a removal returned
// to its name is still the one it names. `name` relative to `dir`; "" for
// the descriptor `dir` itself. "" when it cannot be asked.
std::string file_identity(int dir, const std::string& name) {
  struct statx sx {};
  if (::statx(dir, name.c_str(), name.empty() ? AT_EMPTY_PATH : 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return "";
  const bool birth = (sx.stx_mask & STATX_BTIME) != 0 && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0);
  const struct statx_timestamp& t = birth ? sx.stx_btime : sx.stx_ctime;
  return std::to_string(makedev(sx.stx_dev_major, sx.stx_dev_minor)) + ":" + std::to_string(sx.stx_ino) + ":" +
         (birth ? "b" : "") + std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

// The first line names the file by its identity too, which tells a later
// run whether what stands at the name is that file or another.
std::string mark_text(const std::string& base, const std::string& identity) {
  const Maker me = this_process();
  return "removal by process " + std::to_string(me.pid) + " (started at tick " + std::to_string(me.start) +
         ", boot " + me.boot + ", PID namespace " + std::to_string(me.pidns) + ") of file " + identity + ":\n" + base;
}

// The identity a mark's first line names; "" for a mark that names none
// (an earlier build's).
std::string marked_file(std::string_view first_line) {
  const size_t at = first_line.rfind(" of file ");
  if (at == std::string_view::npos || !first_line.ends_with(":")) return "";
  return std::string(first_line.substr(at + 9, first_line.size() - at - 10));
}

// The name a mark gives; empty where it gives none (cut short before it was
// written, or a power loss took its bytes).
std::string marked_name(int inner, const std::string& mark, std::string* file = nullptr) {
  const UniqueFd fd(::openat(inner, mark.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return "";
  char buf[1024];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return "";
  const std::string_view text(buf, static_cast<size_t>(n));
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return "";
  if (file) *file = marked_file(text.substr(0, nl));
  const std::string_view name = text.substr(nl + 1);
  if (name.empty() || name.size() > NAME_MAX || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return "";
  return std::string(name);
}

// The parts of a private folder's name after the prefix, split at "-";
// nothing unless each is digits (hex digits for the boot id of a marked one).
std::optional<std::vector<std::string>> name_parts(std::string_view name) {
  if (!name.starts_with(kAwayPrefix)) return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = name.substr(kAwayPrefix.size());
  while (true) {
    const size_t dash = rest.find('-');
    parts.emplace_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  if (parts.size() != 3 && parts.size() != 6) return std::nullopt;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part.size() > 32) return std::nullopt;
    const bool hex = parts.size() == 6 && i == 2;
    for (const char c : part)
      if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
        return std::nullopt;
  }
  return parts;
}

// renameat2 with RENAME_NOREPLACE; where the file system does not take the
// flag (EINVAL), a hard link and the removal of the old name, which fails
// the same way on a taken name. 0 or an errno.
int rename_new(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
  if (::unlinkat(dir, from.c_str(), 0) != 0) {
    const int err = errno;
    ::unlinkat(dir, to.c_str(), 0);
    return err;
  }
  return 0;
}

// Drops a private folder: its mark, then the folder (which stays if
// anything else is still in it).
void drop_holder(int dir, const std::string& holder) {
  ::unlinkat(dir, (holder + "/" + holder).c_str(), 0);
  ::unlinkat(dir, holder.c_str(), AT_REMOVEDIR);
}

// Where put_back left the file: at `base` (err 0, `kept` empty), at a
// ".kept" name beside it (err 0, `kept` that name), or still away (err).
struct Back {
  int err = 0;
  std::string kept;
};

// Puts the file at `away` (in its private folder) back at `base`, or beside
// it under a visible name when `base` was taken meanwhile, then drops the
// private folder. `folder` is the folder's path as shown (for the hook).
Back put_back(int dir, const std::string& away, const std::string& base, const std::string& folder = "") {
  const std::string holder = away.substr(0, away.find('/'));
  int err = rename_new(dir, away, base);
  if (err == 0) {
    hook("returned", folder + base);
    drop_holder(dir, holder);
    return {};
  }
  if (err == EEXIST) {
    for (int n = 1; n <= 100; ++n) {
      const std::string kept = base + ".kept" + (n == 1 ? "" : "-" + std::to_string(n));
      err = rename_new(dir, away, kept);
      if (err == 0) {
        hook("returned", folder + kept);
        drop_holder(dir, holder);
        return {0, kept};
      }
      if (err != EEXIST) break;
    }
  }
  return {err, ""};
}

// What put_back adds to the reason of a removal that left the file.
std::string put_back_said(int dir, const std::string& away, const std::string& base, const std::string& path) {
  const std::string folder = path.substr(0, path.size() - base.size());
  const Back back = put_back(dir, away, base, folder);
  if (back.err == 0)
    return back.kept.empty() ? "" : "; its name was taken meanwhile, so it is kept as " + folder + back.kept;
  return "; it could not go back to its name (" + sentence(back.err, path) + ") and is kept as " + folder + away;
}

// Whether the removal that made the private folder `name` (in a folder
// whose entries this process settles) is over: its process gone, or its id
// now another process's. Nothing where this run cannot tell.
enum class MakerState { gone, alive, unknown };
MakerState maker_state(const std::vector<std::string>& parts) {
  const Maker me = this_process();
  const long pid = std::strtol(parts[0].c_str(), nullptr, 10);
  if (pid <= 0) return MakerState::unknown;
  if (parts.size() == 3) {
    // An earlier build's folder names the process id alone: only an id no
    // process has tells that its removal is over.
    if (pid == me.pid) return MakerState::alive;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return MakerState::gone;
    const std::optional<ProcState> now = state_of(pid);
    return now && now->ended ? MakerState::gone : MakerState::alive;
  }
  const unsigned long long start = std::strtoull(parts[1].c_str(), nullptr, 10);
  const std::string& boot = parts[2];
  // A process of an earlier boot is gone, whatever has its id now.
  if (boot != "0" && me.boot != "0" && boot != me.boot) return MakerState::gone;
  // An id means a process only in its own PID namespace; a process table
  // in which this process has no entry tells of other processes than the
  // ids it is asked about.
  if (me.pidns == 0 || std::strtoull(parts[3].c_str(), nullptr, 10) != me.pidns) return MakerState::unknown;
  if (pid == me.pid && start == me.start) return MakerState::alive;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return MakerState::gone;
  const std::optional<ProcState> now = state_of(pid);
  if (!now) return MakerState::unknown;
  // A process killed and not yet waited for does nothing more.
  return now->start == start && !now->ended ? MakerState::alive : MakerState::gone;
}

// The entries of the folder open at `fd` other than "." and "..", in name
// order; nothing when it cannot be listed.
std::vector<std::string> entries_at(int fd) {
  std::vector<std::string> names;
  const int listed = ::dup(fd);
  if (listed < 0) return names;
  DIR* d = ::fdopendir(listed);
  if (!d) {
    ::close(listed);
    return names;
  }
  while (const dirent* e = ::readdir(d))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::mutex settled_mutex;
std::set<std::string> settled_folders;

// settle_removals, once per folder and process, unheard: for the roads that
// remove or check in a folder no walk settled first.
void settle_once(const std::string& folder) {
  {
    const std::lock_guard<std::mutex> lock(settled_mutex);
    if (!settled_folders.insert(folder).second) return;
  }
  static_cast<void>(settle_removals(folder));
}

// What the process table shows of writers of the file with this identity:
// one that has it open for writing, none, or (why) it cannot tell.
struct ProcSeen {
  bool writer = false;
  std::string unseen;  // why some process could not be looked into; empty when all could
};

// Whether the process table hides other users' processes (hidepid) from
// this process: then what it lists is not every process.
bool proc_hides_processes() {
  static const bool hides = [] {
    FILE* f = ::fopen("/proc/self/mountinfo", "re");
    if (!f) return false;
    bool found = false;
    char line[4096];
    while (::fgets(line, sizeof line, f)) {
      // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS ... - TYPE SOURCE SUPEROPTIONS"
      const std::string_view l(line);
      size_t at = 0;
      for (int field = 0; field < 4 && at != std::string_view::npos; ++field) at = l.find(' ', at + 1);
      if (at == std::string_view::npos || !l.substr(at + 1).starts_with("/proc ")) continue;
      const size_t dash = l.find(" - proc ");
      if (dash == std::string_view::npos) continue;
      for (const std::string_view hidden : {"hidepid=2", "hidepid=invisible", "hidepid=4", "hidepid=ptraceable"}) {
        const size_t h = l.find(hidden, dash);
        if (h != std::string_view::npos && (h + hidden.size() == l.size() || l[h + hidden.size()] == ',' ||
                                            l[h + hidden.size()] == '\n'))
          found = true;
      }
    }
    ::fclose(f);
    return found;
  }();
  if (!hides) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  return (data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective & CAP_TO_MASK(CAP_SYS_PTRACE)) == 0;
}

// Whether some process has the file with this identity open for writing, by
// the descriptors and the shared writable mappings /proc lists. A process gone meanwhile, or a descriptor
// closed, is no writer; one that may not be looked into is a question left
// open.
ProcSeen writer_in_proc(const struct stat& st) {
  ProcSeen seen;
  // The initial PID namespace's number (PROC_PID_INIT_INO): from any other,
  // the processes outside it are not in this process table.
  constexpr unsigned long long kInitialPidNamespace = 0xEFFFFFFCu;
  const unsigned long long pidns = this_process().pidns;
  if (pidns != kInitialPidNamespace)
    // A table in which this process has no entry (another namespace's
    // mounted at /proc, or none mounted) shows other processes than its
    // own namespace's, or none.
    seen.unseen = pidns == 0 ? "this process is not in the process table it reads"
                             : "processes outside this PID namespace cannot be seen";
  if (proc_hides_processes()) seen.unseen = "the process table hides other users' processes";
  DIR* proc = ::opendir("/proc");
  if (!proc) {
    seen.unseen = "the process table could not be read (" + sentence(errno, "/proc") + ")";
    return seen;
  }
  const auto unseen = [&](const std::string& pid) {
    if (seen.unseen.empty()) seen.unseen = "process " + pid + " could not be looked into";
  };
  const auto gone = [](int err) { return err == ENOENT || err == ESRCH; };
  while (const dirent* p = ::readdir(proc)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + p->d_name;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) {
      if (!gone(errno)) unseen(p->d_name);
      continue;
    }
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat o;
      if (::stat((base + "/fd/" + f->d_name).c_str(), &o) != 0) {
        // A descriptor that leads nowhere this process may reach (a
        // socket's, another mount namespace's) is not this file.
        if (errno == EACCES || errno == EPERM) unseen(p->d_name);
        continue;
      }
      if (o.st_dev != st.st_dev || o.st_ino != st.st_ino) continue;
      // The descriptor's open flags, in octal, on its "flags:" line.
      FILE* info = ::fopen((base + "/fdinfo/" + f->d_name).c_str(), "re");
      if (!info) {
        if (!gone(errno)) unseen(p->d_name);
        continue;
      }
      char line[256];
      while (::fgets(line, sizeof line, info)) {
        if (std::string_view(line).starts_with("flags:")) {
          const unsigned long flags = std::strtoul(line + 6, nullptr, 8);
          if ((flags & O_ACCMODE) != O_RDONLY) seen.writer = true;
          break;
        }
      }
      ::fclose(info);
      if (seen.writer) break;
    }
    ::closedir(fds);
    // A shared writable mapping writes to the file after its descriptor is
    // closed: "START-END PERMS OFFSET MAJOR:MINOR INODE [PATH]", the
    // numbers of the device in hex.
    if (!seen.writer) {
      if (FILE* maps = ::fopen((base + "/maps").c_str(), "re")) {
        char line[512];
        bool whole = true;  // the line read starts a mapping's line
        while (::fgets(line, sizeof line, maps)) {
          const bool starts = whole;
          whole = std::strchr(line, '\n') != nullptr;
          if (!starts) continue;
          char perms[8] = {};
          unsigned int major_of = 0, minor_of = 0;
          unsigned long long inode = 0;
          if (std::sscanf(line, "%*x-%*x %7s %*x %x:%x %llu", perms, &major_of, &minor_of, &inode) == 4 &&
              perms[1] == 'w' && perms[3] == 's' && inode == st.st_ino && major_of == major(st.st_dev) &&
              minor_of == minor(st.st_dev)) {
            seen.writer = true;
            break;
          }
        }
        ::fclose(maps);
      } else if (!gone(errno)) {
        unseen(p->d_name);
      }
    }
    if (seen.writer) break;
  }
  ::closedir(proc);
  return seen;
}

constexpr const char* kWriter = "open for writing by another process";

std::optional<std::string> said_of(const ProcSeen& seen) {
  if (seen.writer) return std::string(kWriter);
  if (!seen.unseen.empty())
    return "cannot tell whether another process holds it open for writing (" + seen.unseen + ")";
  return std::nullopt;
}

bool holds_fowner() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

long inode_flags(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  long flags = 0;
  if (fd.get() < 0 || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return 0;
  return flags;
}

}  // namespace

std::optional<std::string> open_for_writing(int fd) {
  // The lease is taken and given back at once: held, an open for writing
  // elsewhere would wait for it and send this process a signal. That signal
  // is SIGURG, ignored unless a program asks for it, rather than SIGIO,
  // whose default ends the process.
  static_cast<void>(::fcntl(fd, F_SETSIG, SIGURG));
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    static_cast<void>(::fcntl(fd, F_SETLEASE, F_UNLCK));
    return std::nullopt;
  }
  if (errno == EAGAIN) return std::string(kWriter);
  // No lease here (another user's file, a file system without leases):
  // the process table.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return std::string("cannot tell whether another process holds it open for writing (the file could not be "
                       "asked)");
  }
  return said_of(writer_in_proc(st));
}

std::vector<SettledRemoval> settle_removals(const std::string& folder) {
  {
    const std::lock_guard<std::mutex> lock(settled_mutex);
    settled_folders.insert(folder);
  }
  std::vector<SettledRemoval> found;
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return found;
  const std::string shown = folder == "/" ? "" : folder;
  for (const std::string& holder : entries_at(dir.get())) {
    const std::optional<std::vector<std::string>> parts = name_parts(holder);
    if (!parts) continue;
    // Only a real folder of this user, as a removal makes it: never a link,
    // never someone else's.
    struct stat st;
    if (::fstatat(dir.get(), holder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
      continue;
    const UniqueFd inner(::openat(dir.get(), holder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() < 0) continue;
    std::vector<std::string> names = entries_at(inner.get());
    std::string of;  // the name of the file the removal was of, where its mark gives it
    std::string of_file;  // and its identity (file_identity), where the mark gives it
    const bool marked = parts->size() == 6;
    if (marked) {
      // The mark, a file named as the folder, is what says a removal made
      // it: a folder that only looks like one is someone else's. Made
      // before the file is taken, it is there whenever the file is; only a
      // folder that holds nothing yet may lack it.
      const auto mark = std::find(names.begin(), names.end(), holder);
      struct stat ms;
      if (mark != names.end()) {
        if (::fstatat(inner.get(), holder.c_str(), &ms, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(ms.st_mode)) continue;
        names.erase(mark);
        of = marked_name(inner.get(), holder, &of_file);
      } else if (!names.empty()) {
        continue;
      }
      // A removal puts one file there, the one its mark names (a mark a
      // power loss emptied names none): a folder holding anything else is
      // not as a removal left it.
      struct stat es;
      if (names.size() > 1 ||
          (names.size() == 1 &&
           ((!of.empty() && names[0] != of) ||
            ::fstatat(inner.get(), names[0].c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(es.st_mode))))
        continue;
    } else if (names.size() != 1) {
      continue;  // an earlier build's folder holds the one file
    }
    const MakerState state = maker_state(*parts);
    if (state == MakerState::alive) continue;
    if (state == MakerState::unknown) {
      for (const std::string& base : names)
        found.push_back({SettledRemoval::Outcome::unsure, shown + "/" + base, shown + "/" + holder + "/" + base,
                         shown + "/" + base + ": left in " + shown + "/" + holder +
                             ", as this run cannot tell whether the removal that took it there is still going on "
                             "(its process ran in another PID namespace or could not be looked into)"});
      continue;
    }
    bool all_back = true;
    for (const std::string& base : names) {
      const std::string path = shown + "/" + base;
      const Back back = put_back(dir.get(), holder + "/" + base, base);
      if (back.err != 0) {
        all_back = false;
        found.push_back({SettledRemoval::Outcome::stuck, path, shown + "/" + holder + "/" + base,
                         path + ": a removal cut short had taken it from its name, and it could not go back (" +
                             sentence(back.err, path) + "): it is in " + shown + "/" + holder});
      } else if (back.kept.empty()) {
        found.push_back({SettledRemoval::Outcome::put_back, path, path,
                         path + ": put back at its name, from which a removal cut short had taken it"});
      } else {
        found.push_back({SettledRemoval::Outcome::kept_as, path, shown + "/" + back.kept,
                         path + ": a removal cut short had taken it from its name, which is taken now, so it is "
                                "put back as " + shown + "/" + back.kept});
      }
    }
    // A folder that holds no file: its removal had not yet taken it, or had
    // removed it. The file its mark names says which.
    if (names.empty() && !of.empty()) {
      const std::string path = shown + "/" + of;
      struct stat at;
      const bool stands = ::fstatat(dir.get(), of.c_str(), &at, 0) == 0;
      // What stands at the name is the file the removal was of only where
      // the mark's identity says so (a mark of an earlier build names none):
      // another file put there since took the name of one the removal had
      // removed. Where the file system keeps birth times, the file the
      // removal put back (its change time moved) is still that file, and so
      // is one written to since: whoever finishes its removal compares its
      // bytes with what its container holds first.
      const bool same = stands && (of_file.empty() || of_file == file_identity(dir.get(), of));
      // A removal cut short once it had put the file back beside the one
      // that took its name left it under a ".kept" name there.
      std::string kept;
      if (stands && !same)
        for (int n = 1; n <= 100 && kept.empty(); ++n) {
          const std::string name = of + ".kept" + (n == 1 ? "" : "-" + std::to_string(n));
          const std::string id = file_identity(dir.get(), name);
          if (id.empty()) break;
          if (id == of_file) kept = name;
        }
      if (same)
        found.push_back({SettledRemoval::Outcome::not_taken, path, path,
                         path + ": a removal cut short had not yet taken it from its name"});
      else if (!kept.empty())
        found.push_back({SettledRemoval::Outcome::kept_as, path, shown + "/" + kept,
                         path + ": a removal cut short had taken it from its name, which is taken now, so it is "
                                "put back as " + shown + "/" + kept});
      else if (stands)
        found.push_back({SettledRemoval::Outcome::removed, path, "",
                         path + ": a removal cut short had removed it; the file at its name now is another"});
      else
        found.push_back({SettledRemoval::Outcome::removed, path, "",
                         path + ": gone, and a removal of it had been cut short"});
    }
    // What holds nothing more goes with its mark; one still holding a file
    // keeps its mark, for the next run to try again.
    if (all_back) drop_holder(dir.get(), holder);
  }
  return found;
}

bool may_hold_removal(std::string_view name) { return name.starts_with(kAwayPrefix); }

void check_removable(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  settle_once(dir);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) throw_os_error(path);
  constexpr long kFixed = FS_IMMUTABLE_FL | FS_APPEND_FL;
  if ((inode_flags(path) & kFixed) != 0 || (inode_flags(dir) & FS_APPEND_FL) != 0) throw_os_error(EPERM, path);
  struct stat d {}, f {};
  if (::stat(dir.c_str(), &d) != 0) throw_os_error(dir);
  if (::lstat(path.c_str(), &f) != 0) throw_os_error(path);
  const uid_t me = ::geteuid();
  if ((d.st_mode & S_ISVTX) != 0 && f.st_uid != me && d.st_uid != me && !holds_fowner()) throw_os_error(EPERM, path);
  // A file bind-mounted over the name (as container platforms place files)
  // cannot be renamed or unlinked there.
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    throw_os_error(EBUSY, path);
  // Only a regular file is opened to be asked: opening a device can act.
  if (!S_ISREG(f.st_mode)) return;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return;
  if (const std::optional<std::string> why = open_for_writing(fd.get())) throw InvalidFile(path + ": " + *why);
}

namespace {

// Makes the file at `path` and its folder's entry for it durable; 0 or an
// errno.
int make_durable(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return errno;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Some file systems take no fsync of a folder (EINVAL): the file's own is
  // what they offer.
  if (dir.get() < 0 || (::fsync(dir.get()) != 0 && errno != EINVAL)) return errno;
  return 0;
}

}  // namespace

OriginalRemoval remove_original(const std::string& path, const WalkedFile& verified,
                                const std::vector<std::string>& copies, const std::function<void()>& removed) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto left = [&](Outcome outcome, std::string reason) {
    return OriginalRemoval{outcome, std::move(reason), 0};
  };

  // The file is away from its name between the rename and the unlink or
  // its return: no clean-up signal may end the process in between.
  const SignalHold hold;
  hook("before", path);
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return left(Outcome::refused, sentence(errno, path));
  settle_once(folder);
  // Compared with the file as the caller read it while it still stands at
  // its name, since taking it away moves its change time: a write since the
  // read shows there, whoever put its modification time back. From here to
  // the unlink the file is held by a read lease where the system grants
  // one, so that no writer can open it in between: an open for writing
  // waits for the lease, which the removal then finds broken, and the file
  // goes back to its name.
  // Only a regular file is opened (opening a device can act); what is
  // opened is looked at again through the descriptor.
  struct stat was;
  if (::fstatat(dir.get(), base.c_str(), &was, 0) != 0) {
    if (errno == ENOENT) return left(Outcome::changed, path + ": gone since it was verified");
    return left(Outcome::refused, sentence(errno, path));
  }
  const UniqueFd at_name(S_ISREG(was.st_mode)
                             ? ::openat(dir.get(), base.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                             : -1);
  // Given back explicitly however the removal ends: a descriptor closed
  // with its lease leaves a waiting opener the system's whole break time.
  struct Lease {
    int fd = -1;
    ~Lease() {
      if (fd >= 0) static_cast<void>(::fcntl(fd, F_SETLEASE, F_UNLCK));
    }
  } lease;
  bool leased = false;
  {
    if (at_name.get() >= 0 && ::fstat(at_name.get(), &was) != 0) return left(Outcome::refused, sentence(errno, path));
    // Another file at the name (replaced, a mount over it) is left to the
    // steps below, which say what keeps it there.
    const bool same_file = was.st_dev == verified.dev && was.st_ino == verified.ino;
    if (same_file && !verified.same(was))
      return left(Outcome::changed, path + ": changed since it was verified, so it was not removed");
    if (same_file && at_name.get() >= 0 && S_ISREG(was.st_mode)) {
      // As open_for_writing asks: SIGURG, not SIGIO, tells of a break.
      static_cast<void>(::fcntl(at_name.get(), F_SETSIG, SIGURG));
      if (::fcntl(at_name.get(), F_SETLEASE, F_RDLCK) == 0) {
        leased = true;
        lease.fd = at_name.get();
      } else if (errno == EAGAIN) {
        return left(Outcome::open_for_writing, path + ": " + kWriter + ", so it was not removed");
      }
    }
  }
  const std::string holder = private_name();
  if (::mkdirat(dir.get(), holder.c_str(), 0700) != 0) return left(Outcome::refused, sentence(errno, path));
  // The mark goes in before the file does: a later run settles only a
  // folder that holds one.
  {
    const std::string text = mark_text(base, at_name.get() >= 0 ? file_identity(at_name.get(), "")
                                                                 : file_identity(dir.get(), base));
    const UniqueFd mark(::openat(dir.get(), (holder + "/" + holder).c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (mark.get() < 0 || ::write(mark.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      const int err = errno;
      drop_holder(dir.get(), holder);
      return left(Outcome::refused, sentence(err, path));
    }
  }
  hook("marked", path);
  const std::string away = holder + "/" + base;
  if (const int err = rename_new(dir.get(), base, away); err != 0) {
    drop_holder(dir.get(), holder);
    if (err == ENOENT) return left(Outcome::changed, path + ": gone since it was verified");
    return left(Outcome::refused, sentence(err, path));
  }
  hook("taken", path.substr(0, path.size() - base.size()) + away);

  // What the name led to: a link is followed, as the caller's check was,
  // from the folder it stood in (a relative link read from the private
  // folder would lead elsewhere).
  std::string led_to = away;
  struct stat own;
  if (::fstatat(dir.get(), away.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode)) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dir.get(), away.c_str(), target.data(), target.size());
    if (n > 0 && static_cast<size_t>(n) < target.size()) led_to = target.substr(0, static_cast<size_t>(n));
  }
  // The rename moved its change time: the rest of what the caller read is
  // compared, and that it is the very file compared above.
  struct stat st;
  if (::fstatat(dir.get(), led_to.c_str(), &st, 0) != 0 || !verified.same(st, false))
    return left(Outcome::changed, path + ": changed since it was verified, so it was not removed" +
                                      put_back_said(dir.get(), away, base, path));
  // Asked on the file itself, now that no new opener can find it by its
  // name: whoever has it open for writing had it before the rename.
  const UniqueFd fd(::openat(dir.get(), led_to.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  std::optional<std::string> writer;
  if (fd.get() >= 0) {
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0 || !verified.same(opened, false))
      return left(Outcome::changed, path + ": changed since it was verified, so it was not removed" +
                                        put_back_said(dir.get(), away, base, path));
    writer = open_for_writing(fd.get());
  } else {
    writer = said_of(writer_in_proc(st));  // a file this process may not open
  }
  if (writer)
    return left(Outcome::open_for_writing,
                path + ": " + *writer + ", so it was not removed" + put_back_said(dir.get(), away, base, path));
  // The name itself: a link frees nothing, nor a file that another name
  // still holds.
  // What holds the original's bytes from now on is on the disk before they
  // go from it.
  for (const std::string& copy : copies)
    if (const int err = make_durable(copy); err != 0)
      return left(Outcome::refused, path + ": kept, as " + copy + " could not be made durable (" +
                                        sentence(err, copy) + ")" + put_back_said(dir.get(), away, base, path));
  hook("checked", path.substr(0, path.size() - base.size()) + away);
  // A writer that came to open it meanwhile waits for the lease: it gets
  // the file back at its name, not one unlinked under it.
  if (leased && ::fcntl(at_name.get(), F_GETLEASE) != F_RDLCK)
    return left(Outcome::open_for_writing,
                path + ": " + kWriter + ", so it was not removed" + put_back_said(dir.get(), away, base, path));
  struct stat named;
  const bool alone = ::fstatat(dir.get(), away.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
                     named.st_nlink == 1;
  if (::unlinkat(dir.get(), away.c_str(), 0) != 0) {
    const int err = errno;
    return left(Outcome::refused, sentence(err, path) + put_back_said(dir.get(), away, base, path));
  }
  hook("removed", path.substr(0, path.size() - base.size()) + holder);
  // The mark still names the file: a run that ends before the caller has
  // recorded the removal leaves what tells the next one it took place
  // (settle_removals: removed). A record that fails leaves it too.
  if (removed) removed();
  hook("recorded", path.substr(0, path.size() - base.size()) + holder);
  drop_holder(dir.get(), holder);
  return {Outcome::removed, "", alone ? static_cast<uint64_t>(st.st_size) : 0};
}

OriginalRemoval remove_own(const std::string& path, const WalkedFile& written, const std::string& sha256) {
  const auto not_own = [&] {
    return OriginalRemoval{OriginalRemoval::Outcome::changed,
                           path + ": not the file this run wrote there, so it was not removed", 0};
  };
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0) {
    if (errno == ENOENT) return {OriginalRemoval::Outcome::changed, path + ": gone since this run wrote it", 0};
    if (errno == ELOOP) return not_own();
    return {OriginalRemoval::Outcome::refused, sentence(errno, path), 0};
  }
  if (::fstat(fd.get(), &st) != 0 || !written.same(st)) return not_own();
  // Read while its change time holds: remove_original compares that again
  // at the name, so the bytes hashed are the bytes that go.
  if (!sha256.empty() && sha256_fd(fd.get(), path) != sha256) return not_own();
  return remove_original(path, written);
}

namespace detail {

std::string process_mark() {
  const Maker me = this_process();
  return std::to_string(me.pid) + "-" + std::to_string(me.start) + "-" + me.boot + "-" + std::to_string(me.pidns);
}

bool process_mark_ended(std::string_view mark) {
  std::vector<std::string> parts;
  while (true) {
    const size_t dash = mark.find('-');
    parts.emplace_back(mark.substr(0, dash));
    if (dash == std::string_view::npos) break;
    mark = mark.substr(dash + 1);
  }
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i].size() > 32) return false;
    for (const char c : parts[i])
      if (!(i == 2 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
        return false;
  }
  // Another boot's mark may be another machine's, on a folder both share:
  // its process may well be running.
  if (parts[2] == "0" || parts[2] != this_process().boot) return false;
  return maker_state(parts) == MakerState::gone;
}

}  // namespace detail

}  // namespace qv5
