// A reader held at a point of its input, for tests that change a file while a
// program reads it. Preloaded into the program (LD_PRELOAD), it holds the
// first read of one file that starts at or past a byte offset, so that the
// test changes the file at a moment it knows: after the program opened the
// file and read its first part, before it read the rest. Nothing else of the
// program changes, so a build without any hook of its own is held the same.
//
//   QV5_READ_GATE       a folder holding the FIFOs "reached" and "go"
//   QV5_READ_GATE_FILE  the file, as "DEV:INO" (the one at the name before
//                       the change), or as the absolute path it is read by
//                       (a file the run makes, such as its container)
//   QV5_READ_GATE_AT    the offset
//
// The first such read, in whichever process of the run comes to it first
// (the folder's "claimed" file is made by that one alone), writes a byte to
// "reached", then waits until "go" has been opened and closed by the test,
// and reads on. Reads through read() and pread() are seen (and their
// fortified forms); a mapped file is not.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

struct Gate {
  bool armed = false;
  std::string dir;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;  // matched by name where set
  off_t at = 0;
  ReadFn real_read = nullptr;
  PreadFn real_pread = nullptr;
  std::atomic<bool> done{false};

  Gate() {
    real_read = reinterpret_cast<ReadFn>(::dlsym(RTLD_NEXT, "read"));
    real_pread = reinterpret_cast<PreadFn>(::dlsym(RTLD_NEXT, "pread"));
    const char* d = std::getenv("QV5_READ_GATE");
    const char* f = std::getenv("QV5_READ_GATE_FILE");
    const char* a = std::getenv("QV5_READ_GATE_AT");
    if (!d || !f || !a) return;
    if (f[0] == '/') {
      path = f;
    } else {
      char* end = nullptr;
      dev = static_cast<dev_t>(std::strtoull(f, &end, 10));
      if (!end || *end != ':') return;
      ino = static_cast<ino_t>(std::strtoull(end + 1, nullptr, 10));
    }
    at = static_cast<off_t>(std::strtoll(a, nullptr, 10));
    dir = d;
    armed = true;
  }

  bool is_the_file(int fd) const {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (path.empty()) return st.st_dev == dev && st.st_ino == ino;
    char name[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), name, sizeof name);
    return n > 0 && std::string(name, static_cast<size_t>(n)) == path;
  }

  // Holds this read when it is the first at or past the offset.
  void before(int fd, off_t from) {
    if (!armed || from < at || done.load() || !is_the_file(fd)) return;
    if (done.exchange(true)) return;
    const int saved = errno;
    const int claim = ::open((dir + "/claimed").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (claim >= 0) {
      ::close(claim);
      const int reached = ::open((dir + "/reached").c_str(), O_WRONLY | O_CLOEXEC);
      if (reached >= 0) {
        [[maybe_unused]] const ssize_t w = ::write(reached, "r", 1);
        ::close(reached);
      }
      const int go = ::open((dir + "/go").c_str(), O_RDONLY | O_CLOEXEC);
      if (go >= 0) {
        char c;
        while (real_read(go, &c, 1) > 0) {
        }
        ::close(go);
      }
    }
    errno = saved;
  }
};

Gate& gate() {
  static Gate g;
  return g;
}

off_t offset_of(int fd) {
  const int saved = errno;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  errno = saved;
  return at;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t n) {
  Gate& g = gate();
  if (g.armed) {
    const off_t at = offset_of(fd);
    if (at >= 0) g.before(fd, at);
  }
  return g.real_read(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) {
  Gate& g = gate();
  g.before(fd, off);
  return g.real_pread(fd, buf, n, off);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t off) { return pread(fd, buf, n, off); }

ssize_t __read_chk(int fd, void* buf, size_t n, size_t) { return read(fd, buf, n); }
ssize_t __pread_chk(int fd, void* buf, size_t n, off_t off, size_t) { return pread(fd, buf, n, off); }
ssize_t __pread64_chk(int fd, void* buf, size_t n, off_t off, size_t) { return pread(fd, buf, n, off); }

}  // extern "C"
