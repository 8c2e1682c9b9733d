#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/errors.hpp"

namespace qv5 {

namespace {
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

void write_all(int fd, BytesView data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(path);
    }
    off += static_cast<size_t>(n);
  }
}

Bytes read_head(const std::string& path, size_t limit) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw_os_error(path);
  struct stat st;
  if (::fstat(f.fd, &st) == 0 && S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  Bytes out;
  if (S_ISREG(st.st_mode)) out.reserve(std::min<size_t>(limit, static_cast<size_t>(st.st_size)));
  std::vector<char> buf(1 << 16);
  while (out.size() < limit) {
    size_t want = std::min(buf.size(), limit - out.size());
    ssize_t n = ::read(f.fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(path);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

Bytes read_file(const std::string& path) { return read_head(path, SIZE_MAX); }

void write_file(const std::string& path, BytesView data) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (f.fd < 0) throw_os_error(path);
  write_all(f.fd, data, path);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) throw_os_error(path);
}

void atomic_write(const std::string& path, BytesView data) {
  TempFile tmp = temp_file_beside(path);
  tmp.write(data);
  ::fchmod(tmp.fd(), 0644 & ~[] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
  tmp.close();
  tmp.commit(path);
}

TempDirectory::TempDirectory(const std::string& prefix) {
  std::string tmpl = temp_dir() + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw_os_error(tmpl);
  path_.assign(buf.data());
}

TempDirectory::~TempDirectory() {
  std::error_code ec;  // clean-up never throws; a leftover is not worth a failure
  std::filesystem::remove_all(path_, ec);
}

TempFile temp_file_beside(const std::string& dest) {
  try {
    return TempFile(".tmp", ".qv5-", dir_of(dest));
  } catch (const OSError& e) {
    throw OSError(e.err(), dest);
  }
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

TempFile::TempFile(const std::string& suffix, const std::string& prefix, const std::string& dir) {
  std::string d = dir.empty() ? temp_dir() : dir;
  std::string tmpl = d + "/" + prefix + "XXXXXX" + suffix;
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  fd_ = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd_ < 0) throw_os_error(tmpl);
  path_.assign(buf.data());
}

TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_), owned_(o.owned_) {
  o.fd_ = -1;
  o.owned_ = false;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (owned_ && !path_.empty()) ::unlink(path_.c_str());
}

void TempFile::write(BytesView data) {
  if (fd_ < 0) throw OSError(EBADF, path_);
  write_all(fd_, data, path_);
}

void TempFile::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw_os_error(path_);
}

void TempFile::commit(const std::string& dest) {
  close();
  if (::rename(path_.c_str(), dest.c_str()) != 0) throw_os_error(dest);
  owned_ = false;
}

std::string TempFile::release() {
  owned_ = false;
  return path_;
}

}  // namespace qv5
