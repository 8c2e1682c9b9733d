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

  // Every run directory whose lock can be taken belongs to a process that
  // is gone.
  std::vector<std::string> runs;
  if (DIR* d = ::opendir(area_.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (is_run_name(e->d_name)) runs.emplace_back(area_ + "/" + e->d_name);
    ::closedir(d);
  } else {
    throw_os_error(area_);
  }
  for (const std::string& run : runs) {
    struct stat st {};
    if (::lstat(run.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd held{::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (held.fd < 0 || ::flock(held.fd, LOCK_EX | LOCK_NB) != 0) continue;  // alive
    }
    remove_tree_quietly(run);
    ++removed_;
  }

  std::string templ = area_ + "/run-XXXXXX";
  if (!::mkdtemp(templ.data())) throw_os_error(area_);
  path_ = templ;
  lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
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
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
  remove_tree_quietly(path_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace qv5
