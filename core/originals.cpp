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
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <random>

#include "core/errors.hpp"
#include "core/program.hpp"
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
// its name; the process id that follows it tells a later run whether the
// removal that made it can still be going on.
constexpr std::string_view kAwayPrefix = ".qv5-removing-";

// A fresh hidden folder name for the file to wait in while it is away from
// its own name: the file keeps its own name inside it, so that a run killed
// in between leaves a folder from which a later one puts it back, however
// long the name.
std::string private_name() {
  static std::atomic<unsigned> serial{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::string(kAwayPrefix) + std::to_string(::getpid()) + "-" + std::to_string(serial++) + "-" +
         std::to_string(random() % 1000000000);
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

// Puts the file at `away` (its private folder's one entry) back at `base`,
// or beside it under a visible name when `base` was taken meanwhile, then
// drops the private folder. Returns what the reason adds: nothing when it is
// back at its name.
std::string put_back(int dir, const std::string& away, const std::string& base, const std::string& path) {
  const std::string folder = path.substr(0, path.size() - base.size());
  const std::string holder = away.substr(0, away.find('/'));
  int err = rename_new(dir, away, base);
  if (err == 0) {
    ::unlinkat(dir, holder.c_str(), AT_REMOVEDIR);
    return "";
  }
  if (err == EEXIST) {
    for (int n = 1; n <= 100; ++n) {
      const std::string kept = base + ".kept" + (n == 1 ? "" : "-" + std::to_string(n));
      err = rename_new(dir, away, kept);
      if (err == 0) {
        ::unlinkat(dir, holder.c_str(), AT_REMOVEDIR);
        return "; its name was taken meanwhile, so it is kept as " + folder + kept;
      }
      if (err != EEXIST) break;
    }
  }
  return "; it could not go back to its name (" + sentence(err, path) + ") and is kept as " + folder + away;
}

// Puts back what a removal killed between taking a file out of its name and
// removing it left in `folder` (a power loss, SIGKILL): each private folder
// whose process is gone gives its file back to its name (or to a ".kept"
// name beside it), so nothing stays hidden. Asked once per folder per
// process, before the first removal or check there.
void settle_stranded(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> settled;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!settled.insert(folder).second) return;
  }
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  const int listed = ::dup(dir.get());
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (!entries) {
    ::close(listed);
    return;
  }
  std::vector<std::string> stranded;
  while (const dirent* e = ::readdir(entries)) {
    const std::string_view name(e->d_name);
    if (!name.starts_with(kAwayPrefix)) continue;
    const std::string_view rest = name.substr(kAwayPrefix.size());
    const long pid = std::strtol(std::string(rest.substr(0, rest.find('-'))).c_str(), nullptr, 10);
    // A removal of this process, or of one still running, may be between
    // its steps: only a dead one's folder is settled.
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    stranded.emplace_back(name);
  }
  ::closedir(entries);
  for (const std::string& holder : stranded) {
    const UniqueFd inner(::openat(dir.get(), holder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() < 0) continue;
    DIR* files = ::fdopendir(::dup(inner.get()));
    if (!files) continue;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(files))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    ::closedir(files);
    for (const std::string& base : names)
      static_cast<void>(put_back(dir.get(), holder + "/" + base, base, folder + "/" + base));
    ::unlinkat(dir.get(), holder.c_str(), AT_REMOVEDIR);
  }
}

// Whether some process has the file with this identity open for writing, by
// the descriptors /proc lists (those of processes this one may look into).
bool writer_in_proc(const struct stat& st) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (const dirent* p = ::readdir(proc)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + p->d_name;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) continue;
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat o;
      if (::stat((base + "/fd/" + f->d_name).c_str(), &o) != 0 || o.st_dev != st.st_dev || o.st_ino != st.st_ino)
        continue;
      // The descriptor's open flags, in octal, on its "flags:" line.
      FILE* info = ::fopen((base + "/fdinfo/" + f->d_name).c_str(), "re");
      if (!info) continue;
      char line[256];
      while (::fgets(line, sizeof line, info)) {
        if (std::string_view(line).starts_with("flags:")) {
          const unsigned long flags = std::strtoul(line + 6, nullptr, 8);
          if ((flags & O_ACCMODE) != O_RDONLY) found = true;
          break;
        }
      }
      ::fclose(info);
      if (found) break;
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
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

bool open_for_writing(int fd) {
  // The lease is taken and given back at once: held, an open for writing
  // elsewhere would wait for it and send this process a signal. That signal
  // is SIGURG, ignored unless a program asks for it, rather than SIGIO,
  // whose default ends the process.
  static_cast<void>(::fcntl(fd, F_SETSIG, SIGURG));
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    static_cast<void>(::fcntl(fd, F_SETLEASE, F_UNLCK));
    return false;
  }
  if (errno == EAGAIN) return true;
  // No lease here (another user's file, a file system without leases):
  // the process table.
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return writer_in_proc(st);
}

void check_removable(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  settle_stranded(dir);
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
  if (fd.get() >= 0 && open_for_writing(fd.get())) throw InvalidFile(path + ": open for writing by another process");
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
                                const std::vector<std::string>& copies) {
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
  settle_stranded(folder);
  const std::string holder = private_name();
  if (::mkdirat(dir.get(), holder.c_str(), 0700) != 0) return left(Outcome::refused, sentence(errno, path));
  const std::string away = holder + "/" + base;
  if (const int err = rename_new(dir.get(), base, away); err != 0) {
    ::unlinkat(dir.get(), holder.c_str(), AT_REMOVEDIR);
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
  struct stat st;
  if (::fstatat(dir.get(), led_to.c_str(), &st, 0) != 0 || !verified.same(st))
    return left(Outcome::changed, path + ": changed since it was verified, so it was not removed" +
                                      put_back(dir.get(), away, base, path));
  // Asked on the file itself, now that no new opener can find it by its
  // name: whoever has it open for writing had it before the rename.
  const UniqueFd fd(::openat(dir.get(), led_to.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  bool writer = false;
  if (fd.get() >= 0) {
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0 || !verified.same(opened))
      return left(Outcome::changed, path + ": changed since it was verified, so it was not removed" +
                                        put_back(dir.get(), away, base, path));
    writer = open_for_writing(fd.get());
  } else {
    writer = writer_in_proc(st);  // a file this process may not open
  }
  if (writer)
    return left(Outcome::open_for_writing, path + ": open for writing by another process, so it was not removed" +
                                               put_back(dir.get(), away, base, path));
  // The name itself: a link frees nothing, nor a file that another name
  // still holds.
  // What holds the original's bytes from now on is on the disk before they
  // go from it.
  for (const std::string& copy : copies)
    if (const int err = make_durable(copy); err != 0)
      return left(Outcome::refused, path + ": kept, as " + copy + " could not be made durable (" +
                                        sentence(err, copy) + ")" + put_back(dir.get(), away, base, path));
  struct stat named;
  const bool alone = ::fstatat(dir.get(), away.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
                     named.st_nlink == 1;
  if (::unlinkat(dir.get(), away.c_str(), 0) != 0) {
    const int err = errno;
    return left(Outcome::refused, sentence(err, path) + put_back(dir.get(), away, base, path));
  }
  ::unlinkat(dir.get(), holder.c_str(), AT_REMOVEDIR);
  return {Outcome::removed, "", alone ? static_cast<uint64_t>(st.st_size) : 0};
}

}  // namespace qv5
