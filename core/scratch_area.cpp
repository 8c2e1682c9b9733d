#include "core/scratch_area.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"

namespace qv5 {

namespace {

// Holds an fd closed on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void ensure_private(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) throw OSError(ec.value(), parent.string());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw_os_error(dir);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw ValueError("scratch directory " + dir + " is not a private directory of this user");
}

bool is_run_name(const char* name) { return std::string_view(name).substr(0, 4) == "run-"; }

// The mark a ScratchArea leaves beside each run directory it makes: a file
// `<area>/.run-XXXXXX` naming the directory's own device and inode. A folder
// of the same name that a user keeps there, or a copy of a run directory,
// has no mark naming it. The mark stands outside the directory, which holds
// only the run's own work.
std::string mark_path(const std::string& run) {
  const size_t slash = run.rfind('/');
  return run.substr(0, slash + 1) + "." + run.substr(slash + 1);
}

std::string identity_of(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
         std::to_string(static_cast<unsigned long long>(st.st_ino)) + "\n";
}

// Writes the mark of the run directory `run`, open at `dir`.
bool mark(const std::string& run, int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return false;
  const std::string text = identity_of(st);
  Fd f{::open(mark_path(run).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
  return f.fd >= 0 && ::write(f.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Whether `run`, open at `dir`, is a run directory a ScratchArea made: its
// mark names that very directory.
bool marked(const std::string& run, int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return false;
  Fd f{::open(mark_path(run).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) return false;
  char buf[64];
  const ssize_t n = ::read(f.fd, buf, sizeof buf);
  return n > 0 && std::string(buf, static_cast<size_t>(n)) == identity_of(st);
}

// Whether `path` still names the directory open at `dir`.
bool same_directory(const std::string& path, int dir) {
  struct stat now {}, held {};
  return ::lstat(path.c_str(), &now) == 0 && ::fstat(dir, &held) == 0 && S_ISDIR(now.st_mode) &&
         now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

}  // namespace

void remove_tree_quietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

ScratchArea::ScratchArea(const std::string& area) : area_(abspath_normal(area)) {
  ensure_private(area_);
  const std::string area_lock = area_ + "/.lock";
  Fd guard{::open(area_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (guard.fd < 0) throw_os_error(area_lock);
  while (::flock(guard.fd, LOCK_EX) != 0)
    if (errno != EINTR) throw_os_error(area_lock);

  // A run directory this class made (its mark names it) whose lock can be
  // taken belongs to a process that is gone. Anything else with a run-*
  // name (a user's file or folder, another program's work) is not ours.
  std::vector<std::string> runs;
  if (DIR* d = ::opendir(area_.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (is_run_name(e->d_name)) runs.emplace_back(area_ + "/" + e->d_name);
    ::closedir(d);
  } else {
    throw_os_error(area_);
  }
  for (const std::string& run : runs) {
    Fd held{::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (held.fd < 0 || ::flock(held.fd, LOCK_EX | LOCK_NB) != 0) continue;  // not a folder, or alive
    struct stat st {};
    if (::fstat(held.fd, &st) != 0 || st.st_uid != ::geteuid() || !marked(run, held.fd)) continue;
    // Checked again at the removal: still the folder whose mark was read.
    if (!same_directory(run, held.fd)) continue;
    remove_tree_quietly(run);
    ::unlink(mark_path(run).c_str());
    ++removed_;
  }

  std::string templ = area_ + "/run-XXXXXX";
  if (!::mkdtemp(templ.data())) throw_os_error(area_);
  path_ = templ;
  lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0 || !mark(path_, lock_fd_)) {
    const int err = errno;
    if (lock_fd_ >= 0) ::close(lock_fd_);
    remove_tree_quietly(path_);
    throw OSError(err, path_);
  }
}

bool ScratchArea::restore() {
  const std::lock_guard<std::mutex> hold(restoring_);
  struct stat now {}, held {};
  if (::lstat(path_.c_str(), &now) == 0 && ::fstat(lock_fd_, &held) == 0 && now.st_dev == held.st_dev &&
      now.st_ino == held.st_ino)
    return false;
  ensure_private(area_);
  if (::mkdir(path_.c_str(), 0700) != 0) throw_os_error(path_);
  const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || !mark(path_, fd)) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw OSError(err, path_);
  }
  // The moved directory is let go: whatever holds it now decides its fate.
  ::close(lock_fd_);
  lock_fd_ = fd;
  return true;
}

ScratchArea::~ScratchArea() {
  // Only the directory this run made: whatever was put at its name since
  // (after a move of it) is someone else's.
  if (lock_fd_ >= 0 && same_directory(path_, lock_fd_)) {
    remove_tree_quietly(path_);
    ::unlink(mark_path(path_).c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace qv5
