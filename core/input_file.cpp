#include "core/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/unique_fd.hpp"

namespace qv5 {

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string bytes_text(off_t n) { return group_digits(static_cast<int64_t>(n)) + " B"; }

// What the name leads to now, links followed as the open followed them;
// nullopt where it leads nowhere.
std::optional<struct stat> named_now(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

[[noreturn]] void refuse_kind(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  throw OSError(ENODEV, path + ": not a regular file", true);
}

// A piece of a whole read: large enough that the calls cost nothing beside
// the copy.
constexpr size_t kReadPiece = size_t(1) << 20;

}  // namespace

InputChanged::InputChanged(const std::string& path, const std::string& change)
    : ValueError(path + " changed while it was compressed (" + change + "); nothing was written") {}

std::optional<std::string> change_from(const WalkedFile& was, const struct stat& now,
                                       const std::optional<struct stat>& named) {
  if (!named) return std::string("removed from its name");
  if (named->st_dev != was.dev || named->st_ino != was.ino || now.st_dev != was.dev || now.st_ino != was.ino)
    return std::string("replaced by another file at its name");
  if ((now.st_mode & S_IFMT) != was.type) return std::string("replaced by another kind of file");
  if (now.st_size > was.size) return "grew from " + bytes_text(was.size) + " to " + bytes_text(now.st_size);
  if (now.st_size < was.size) return "cut from " + bytes_text(was.size) + " to " + bytes_text(now.st_size);
  if (!same_time(now.st_mtim, was.mtime)) return std::string("written to in place");
  if (!same_time(now.st_ctim, was.ctime))
    return std::string("written to with its modification time put back, or its mode, owner or links changed");
  return std::nullopt;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    opened_ = o.opened_;
    o.fd_ = -1;
  }
  return *this;
}

// "-" is standard input, held as /dev/stdin is: a file it was given from is
// held and checked like any other.
InputFile::InputFile(const std::string& given, const std::optional<WalkedFile>& as_read)
    : path_(input_os_path(given)) {
  // Opened as the system names it, said as it was given.
  const std::string& path = path_;
  if (given.find('\0') != std::string::npos) throw OSError(EINVAL, "a path holds a NUL byte", true);
  // Looked at before it is opened: opening a device can act, and a FIFO's
  // open would wait for a writer. What is opened is looked at again.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_os_error(given);
  if (!S_ISREG(st.st_mode)) refuse_kind(given, st);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(given);
  if (::fstat(fd.get(), &st) != 0) throw_os_error(given);
  if (!S_ISREG(st.st_mode)) refuse_kind(given, st);
  if (as_read && !as_read->same(st))
    throw InputChanged(given, change_from(*as_read, st, st).value_or("changed"));
  opened_ = as_read ? *as_read : WalkedFile::of(st);
  fd_ = fd.release();
}

std::optional<InputFile> InputFile::if_regular(const std::string& given, const std::optional<WalkedFile>& as_read) {
  const std::string& path = input_os_path(given);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (as_read && (errno == ENOENT || errno == ENOTDIR)) throw InputChanged(given, "removed from its name");
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    if (as_read) throw InputChanged(given, "replaced by another kind of file");
    return std::nullopt;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  InputFile in(path, fd, WalkedFile{});
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (as_read) throw InputChanged(given, "replaced by another kind of file");
    return std::nullopt;
  }
  if (as_read && !as_read->same(st)) throw InputChanged(given, change_from(*as_read, st, st).value_or("changed"));
  in.opened_ = as_read ? *as_read : WalkedFile::of(st);
  return in;
}

Bytes InputFile::read_all() const {
  // Read through a buffer the size of a piece and appended: the kernel's copy
  // lands in memory that stays in the cache, and each page of the result is
  // touched once, by the append (a result filled in place costs a quarter
  // more). Read to the end, past the size it was opened with: a file that
  // grew is read on, and check() names the change.
  Bytes out;
  out.reserve(static_cast<size_t>(opened_.size));
  const std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(kReadPiece);
  while (true) {
    const ssize_t n = ::pread(fd_, piece.get(), kReadPiece, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(path_);
    }
    if (n == 0) break;
    out.append(piece.get(), static_cast<size_t>(n));
  }
  check();
  return out;
}

void check_as_read(int fd, const std::string& path, const WalkedFile& was) {
  struct stat now;
  if (::fstat(fd, &now) != 0) throw_os_error(path);
  if (const std::optional<std::string> change = change_from(was, now, named_now(path)))
    throw InputChanged(path, *change);
}

void InputFile::check() const { check_as_read(fd_, path_, opened_); }

Bytes read_input_file(const std::string& path) { return InputFile(path).read_all(); }

}  // namespace qv5
