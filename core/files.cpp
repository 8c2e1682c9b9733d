#include "core/files.hpp"
#include "core/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "core/errors.hpp"
#include "core/fifo_output.hpp"
#include "core/originals.hpp"
#include "core/program.hpp"
#include "core/unique_fd.hpp"
#include "core/value.hpp"

namespace qv5 {

namespace {
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reading the umask means setting it, which races with threads that create
// files meanwhile; so it is read once, while the library loads and before
// the program has started threads. /proc shows it without touching it.
mode_t read_umask() {
  UniqueFd f(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (f.get() >= 0) {
    char buf[4096];
    ssize_t n = ::read(f.get(), buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = '\0';
      if (const char* at = std::strstr(buf, "\nUmask:"))
        return static_cast<mode_t>(std::strtoul(at + 7, nullptr, 8) & 0777);
    }
  }
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

const mode_t kUmask = read_umask();

// Where a chain of symbolic links ends: the name that finally holds (or
// will hold) the file. A chain through /proc names an open descriptor rather
// than a place to write a file: `via_proc` is set, and `fd` is the
// descriptor when it is one of this process's own (/dev/stdout and the like).
struct LinkEnd {
  std::string path;
  bool via_proc = false;
  int fd = -1;
};

// The descriptor number N of "/proc/self/fd/N" (also thread-self and this
// process's id), else -1.
int own_fd_of(const std::string& p) {
  for (const std::string& dir : {std::string("/proc/self/fd/"), std::string("/proc/thread-self/fd/"),
                                 "/proc/" + std::to_string(::getpid()) + "/fd/"}) {
    if (p.rfind(dir, 0) != 0 || p.size() == dir.size() || p.size() - dir.size() > 9) continue;
    int fd = 0;
    for (size_t i = dir.size(); i < p.size(); ++i) {
      if (p[i] < '0' || p[i] > '9') return -1;
      fd = fd * 10 + (p[i] - '0');
    }
    return fd;
  }
  return -1;
}

LinkEnd follow_links(const std::string& path) {
  LinkEnd end{path};
  for (int hops = 0;; ++hops) {
    std::string& p = end.path;
    // A folder that leads into /proc (/dev/fd, a link to /proc/self/fd) names
    // descriptors too: the entry's own link says only what the descriptor
    // is open on ("pipe:[N]", "/a/file (deleted)"), never where to write.
    if (p.rfind("/proc/", 0) != 0) {
      char real[PATH_MAX];
      if (::realpath(dir_of(p).c_str(), real) != nullptr && std::string_view(real).starts_with("/proc/"))
        p = std::string(real) + "/" + p.substr(p.rfind('/') + 1);
    }
    if (p.rfind("/proc/", 0) == 0) {
      end.via_proc = true;
      if ((end.fd = own_fd_of(p)) >= 0) return end;
    }
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return end;
    if (hops == 40) throw OSError(ELOOP, path);
    std::vector<char> buf(PATH_MAX);
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) throw_os_error(path);
    std::string link(buf.data(), static_cast<size_t>(n));
    p = !link.empty() && link[0] == '/' ? link : dir_of(p) + "/" + link;
  }
}

Bytes read_up_to(const std::string& path, size_t limit, bool whole) {
  const std::string& os = input_os_path(path);
  if (!whole) {
    // A look at a FIFO's start would take bytes from it (and its open waits
    // for a writer); a device's start is fine to read.
    struct stat st;
    if (::stat(os.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
      throw OSError(ENODEV, path + ": not a regular file", true);
  }
  if (path.find('\0') != std::string::npos) throw OSError(EINVAL, "a path holds a NUL byte", true);
  UniqueFd f(::open(os.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) throw_os_error(path);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) throw_os_error(path);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  if (whole) check_whole_readable(st, path);
  Bytes out;
  if (S_ISREG(st.st_mode)) out.reserve(std::min<size_t>(limit, static_cast<size_t>(st.st_size)));
  std::vector<char> buf(1 << 16);
  while (out.size() < limit) {
    size_t want = std::min(buf.size(), limit - out.size());
    ssize_t n = ::read(f.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(path);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}
}  // namespace

mode_t process_umask() { return kUmask; }

const std::string& input_os_path(const std::string& path) {
  static const std::string in = "/dev/stdin";
  return path == "-" ? in : path;
}

const std::string& output_os_path(const std::string& path) {
  static const std::string out = "/dev/stdout";
  return path == "-" ? out : path;
}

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

void check_whole_readable(const struct stat& st, const std::string& path) {
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    throw OSError(ENODEV,
                  py_repr_str(path) + " is a device, not a file: it cannot be read to its end",
                  true);
}

void check_regular_input(const std::string& path) {
  struct stat st;
  if (path.find('\0') != std::string::npos) throw OSError(EINVAL, "a path holds a NUL byte", true);
  const std::string& os = input_os_path(path);
  if (::stat(os.c_str(), &st) != 0) throw_os_error(path);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw OSError(ENODEV, path + ": not a regular file", true);
  // A file that cannot be read is said as such here, before a reader that
  // takes any failure to open for "not this kind of file" is asked. Without
  // blocking: a FIFO put at the name since the stat does not hold the open.
  UniqueFd f(::open(os.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.get() < 0) throw_os_error(path);
}

void check_folder_input(const std::string& path) {
  struct stat st;
  if (path.find('\0') != std::string::npos) throw OSError(EINVAL, "a path holds a NUL byte", true);
  if (::stat(input_os_path(path).c_str(), &st) != 0) throw_os_error(path);
  if (!S_ISDIR(st.st_mode)) throw OSError(ENOTDIR, path + ": not a folder", true);
}

namespace {

void refuse_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw OSError(EINVAL, "a path holds a NUL byte", true);
}

// Whether this process, by its effective ids, may do `mode` to `path`.
bool may(const std::string& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// The folder a path's last component stands in ("." for a bare name).
std::string folder_of(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

// A folder entries are made in: there, a folder, open to this process.
void check_folder_to_write(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) throw OSError(ENOENT, dir + ": no such folder", true);
    throw_os_error(dir);
  }
  if (!S_ISDIR(st.st_mode)) throw OSError(ENOTDIR, dir + ": not a folder", true);
  if (!may(dir, W_OK | X_OK)) throw_os_error(EACCES, dir);
}

}  // namespace

void check_input_file(const std::string& path) {
  refuse_nul(path);
  // `-` is standard input, checked as /dev/stdin and named as given.
  const std::string& os = input_os_path(path);
  struct stat st;
  if (::stat(os.c_str(), &st) != 0) throw_os_error(path);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  if (!may(os, R_OK)) throw_os_error(EACCES, path);
}

void check_readable_folder(const std::string& path) {
  check_folder_input(path);
  if (!may(path, R_OK | X_OK)) throw_os_error(EACCES, path);
}

namespace {
void refuse_closed_standard_output(const std::string& output, const LinkEnd& end);

// FIFOs named as outputs, opened by the check a writer makes of its output
// before its work (check_output_file, check_distinct_output) and handed to
// the OutputFile that then writes them. Opened only at the end of the work,
// a FIFO would keep its reader waiting for all of it, with nothing to tell
// the writer that the reader left meanwhile; and a reader that came and
// went while it worked would leave the open waiting for ever.
struct HeldFifo {
  dev_t dev;
  ino_t ino;
  int fd;
};
std::mutex held_fifos_mutex;
std::vector<HeldFifo>& held_fifos() {
  static auto* held = new std::vector<HeldFifo>;
  return *held;
}

// Opens the FIFO `output` names, once: it waits for a reader, as a shell's
// redirection does before its command runs, and from then on the reader is
// watched as a pipe's is (detail::watch_reader): one that leaves ends the
// run at once, whatever it is doing. Anything else at the name is left to
// the OutputFile.
void hold_fifo_output(const std::string& output) {
  const std::string& os = output_os_path(output);
  struct stat st;
  if (::stat(os.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // One of this process's own descriptors (standard output a pipe) is open
  // already, and watched from keep_reports_off.
  if (follow_links(os).fd >= 0) return;
  {
    const std::lock_guard<std::mutex> lock(held_fifos_mutex);
    for (const HeldFifo& h : held_fifos())
      if (h.dev == st.st_dev && h.ino == st.st_ino) return;
  }
  // A reader already there is taken at once. Otherwise the wait is said,
  // so a run that sits before its input is even looked at is not mistaken
  // for a hang: its checks and its errors come once a reader opens.
  int fd = ::open(os.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENXIO) {
    std::fprintf(stderr, "%s: a FIFO; waiting for a reader to open it\n", output.c_str());
    std::fflush(stderr);
    fd = ::open(os.c_str(), O_WRONLY | O_CLOEXEC);
  } else if (fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      ::close(fd);
      throw_os_error(output);
    }
  }
  if (fd < 0) throw_os_error(output);
  struct stat at;
  if (::fstat(fd, &at) != 0) {
    ::close(fd);
    throw_os_error(output);
  }
  detail::watch_reader(fd, output);
  const std::lock_guard<std::mutex> lock(held_fifos_mutex);
  held_fifos().push_back({at.st_dev, at.st_ino, fd});
}

// The descriptor a check opened for the FIFO `st` describes, handed over
// (-1 when none was).
int take_held_fifo(const struct stat& st) {
  if (!S_ISFIFO(st.st_mode)) return -1;
  const std::lock_guard<std::mutex> lock(held_fifos_mutex);
  auto& held = held_fifos();
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->dev != st.st_dev || it->ino != st.st_ino) continue;
    const int fd = it->fd;
    held.erase(it);
    return fd;
  }
  return -1;
}
}  // namespace

void check_output_file(const std::string& path) {
  refuse_nul(path);
  // An empty name is no place: its write would fail only after the work,
  // or a suffix would make it a hidden file (".npy").
  if (path.empty()) throw OSError(ENOENT, "an empty path names no file", true);
  // `-` is standard output, checked as /dev/stdout and named as given.
  const std::string& os = output_os_path(path);
  struct stat st;
  const bool exists = ::stat(os.c_str(), &st) == 0;
  // ENOTDIR: the folder it would go in is no folder, said below.
  if (!exists && errno != ENOENT && errno != ENOTDIR) throw_os_error(path);
  if (exists && S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  // Where the writer puts the file: the end of a chain of links, as
  // OutputFile follows it.
  const LinkEnd end = follow_links(os);
  refuse_closed_standard_output(path, end);
  if (exists && (!S_ISREG(st.st_mode) || end.via_proc)) {
    // Written through as it is.
    if (!may(os, W_OK)) throw_os_error(EACCES, path);
    // Standard output, for an output written only at the end of the run:
    // the data's alone from now on, the reports to standard error before
    // the first of them is printed.
    keep_reports_off(path);
    hold_fifo_output(path);
    return;
  }
  check_folder_to_write(folder_of(end.path));
}

void check_output_folder(const std::string& path) {
  refuse_nul(path);
  // Names joined to an empty folder's ("" + "/" + name) land at the root.
  if (path.empty()) throw OSError(ENOENT, "an empty path names no folder", true);
  // `-` is standard output, which is no folder: refused as /dev/stdout is,
  // in its own name, never made as a folder of that name.
  if (path == "-") {
    struct stat st;
    if (::stat(output_os_path(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw OSError(ENOTDIR, path + ": not a folder", true);
  }
  std::string p = path;
  while (true) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw OSError(ENOTDIR, p + ": not a folder", true);
      if (!may(p, W_OK | X_OK)) throw_os_error(EACCES, p);
      return;
    }
    // Missing, or below something that is no folder: the nearest that is
    // there decides.
    if (errno != ENOENT && errno != ENOTDIR) throw_os_error(p);
    const std::string up = folder_of(p);
    if (up == p) return;
    p = up;
  }
}

Bytes read_head(const std::string& path, size_t limit) { return read_up_to(path, limit, false); }

Bytes read_file(const std::string& path) { return read_up_to(path, SIZE_MAX, true); }

Bytes read_regular_file(const std::string& path) {
  check_regular_input(path);
  return read_file(path);
}

void write_file(const std::string& path, BytesView data) {
  UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (f.get() < 0) throw_os_error(path);
  write_all(f.get(), data, path);
  if (::close(f.release()) != 0) throw_os_error(path);
}

namespace {
template <class Inputs>
void refuse_same_file(const std::string& output, const Inputs& inputs) {
  struct stat out;
  // A regular output would be clobbered; a FIFO read and written by this
  // one process would wait for ever for a reader or a writer that is itself.
  if (::stat(output_os_path(output).c_str(), &out) != 0 || !(S_ISREG(out.st_mode) || S_ISFIFO(out.st_mode)))
    return;
  for (const auto& in : inputs) {
    struct stat st;
    const std::string p(in);
    if (p.empty() || ::stat(input_os_path(p).c_str(), &st) != 0) continue;
    if (st.st_dev == out.st_dev && st.st_ino == out.st_ino) {
      // A reader already waiting on such a FIFO still gets its end: opened
      // without waiting and closed before the refusal.
      static_cast<void>(open_fifo_without_waiting(output));
      throw SameFileError("output " + py_repr_str(output) + " is the same file as input " +
                          py_repr_str(p));
    }
  }
}
}  // namespace

void refuse_output_among_inputs(const std::string& output, const std::vector<std::string>& inputs) {
  refuse_same_file(output, inputs);
}

FifoOutput open_fifo_without_waiting(const std::string& output) {
  const std::string& os = output_os_path(output);
  FifoOutput out;
  struct stat st;
  if (follow_links(os).via_proc || ::stat(os.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return out;
  out.fifo = true;
  // Without a reader the open fails at once (ENXIO); with one it succeeds.
  out.writer.adopt(::open(os.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  return out;
}

namespace {
// A write of nothing sends nothing, yet a device that takes no writes
// (/dev/full, a read-only one) fails it. 0 when `fd` takes writes, as far as
// that shows, else the errno. A pipe or terminal takes it as a no-op.
int refuses_writes(int fd) {
  if (::write(fd, "", 0) == 0) return 0;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno;
}

// An output that is a device is asked whether it takes writes before
// anything is read or decoded: a writer that holds its output back until it
// is checked would otherwise stage all of it in scratch space, only to fail
// at its first byte. A device that cannot be opened here is left to the
// output's own open to report.
// An output named as one of this process's descriptors that is not open
// fails as a write into it would ("bad file descriptor"), in every program,
// whether or not it held its closed standard descriptors. A standard
// descriptor closed at the start holds /dev/null only so that no file takes
// its number (hold_closed_standard_descriptors): an output named as it
// would vanish there.
void refuse_closed_standard_output(const std::string& output, const LinkEnd& end) {
  if (end.fd < 0) return;
  if (standard_descriptor_was_closed(end.fd) || (::fcntl(end.fd, F_GETFD) == -1 && errno == EBADF))
    throw_os_error(EBADF, output);
}

void refuse_unwritable_device(const std::string& output) {
  const std::string& os = output_os_path(output);
  refuse_closed_standard_output(output, follow_links(os));
  struct stat st;
  if (::stat(os.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) return;
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return;  // the null device takes anything
  const LinkEnd end = follow_links(os);
  UniqueFd opened(end.fd >= 0 ? -1 : ::open(os.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const int fd = end.fd >= 0 ? end.fd : opened.get();
  if (fd < 0) return;
  if (const int err = refuses_writes(fd)) throw_os_error(err, output);
}
}  // namespace

// A writer checks its output here before it reports anything: that is also
// when its reports learn whether they share standard output with the data.
// A reader already gone (a closed pipe, a hung-up terminal, whose writes
// fail) ends the run as its going would, before the device is asked.
// A FIFO is opened here, before the work (hold_fifo_output).
void check_distinct_output(const std::string& output,
                           std::initializer_list<std::string_view> inputs) {
  refuse_same_file(output, inputs);
  keep_reports_off(output);
  refuse_unwritable_device(output);
  hold_fifo_output(output);
}

void check_distinct_output(const std::string& output, const std::vector<std::string>& inputs) {
  refuse_same_file(output, inputs);
  keep_reports_off(output);
  refuse_unwritable_device(output);
  hold_fifo_output(output);
}

// ---------------------------------------------------------------- outputs

namespace {
constexpr std::string_view kBesidePrefix = ".qv5-";
constexpr std::string_view kBesideSuffix = ".tmp";
}  // namespace

bool is_stale_output_temp(std::string_view name) {
  if (!name.starts_with(kBesidePrefix) || !name.ends_with(kBesideSuffix)) return false;
  const std::string_view middle =
      name.substr(kBesidePrefix.size(), name.size() - kBesidePrefix.size() - kBesideSuffix.size());
  const size_t dash = middle.rfind('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view random = middle.substr(dash + 1);
  if (random.size() < 6 || random.size() > 8 ||
      !std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    return false;
  return detail::process_mark_ended(middle.substr(0, dash));
}

namespace {
// The prefix of an output's temp file: it names the process that made it,
// so that a later run can tell one that a killed run left (kill -9, the
// OOM killer: nothing of this process runs to remove it) from one that a
// running writer still fills.
std::string beside_prefix() { return std::string(kBesidePrefix) + detail::process_mark() + "-"; }

// Removes, from the directory open at `dir_fd`, the output temp files that
// a process left when it was ended without its clean-up: only a name this
// helper gives (its maker's mark, then the random part), whose maker has
// ended, of a plain file with no other name, this user's (or any user's,
// for root and for the folder's owner). Each directory is looked at once
// per process; nothing here is an error.
void remove_stale_in(int dir_fd);

void clear_stale_beside(int dir_fd) {
  struct stat dir_st;
  if (::fstat(dir_fd, &dir_st) != 0) return;
  static std::mutex mutex;
  static std::set<std::pair<dev_t, ino_t>> cleared;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!cleared.emplace(dir_st.st_dev, dir_st.st_ino).second) return;
  }
  remove_stale_in(dir_fd);
}

void remove_stale_in(int dir_fd) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d.get()))
    if (is_stale_output_temp(e->d_name)) stale.emplace_back(e->d_name);
  if (stale.empty()) return;
  // Besides this user's own, root's run and the folder owner's may remove
  // what another user's run left ended (a run as root killed in the
  // owner's folder): its maker is known to be gone (its process id, start,
  // boot and namespace, never a guess where the process table hides it),
  // and either may remove any file there.
  struct stat folder;
  const uid_t me = ::geteuid();
  const bool may_remove_any = me == 0 || (::fstat(dirfd(d.get()), &folder) == 0 && folder.st_uid == me);
  for (const std::string& name : stale) {
    struct stat st;
    if (::fstatat(dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || (st.st_uid != me && !may_remove_any) || st.st_nlink != 1) continue;
    ::unlinkat(dirfd(d.get()), name.c_str(), 0);
  }
}

// A temporary file in the directory of `dest`, to be renamed onto it.
// Failing to create it is reported against `name`, the path the caller knows.
TempFile temp_file_beside(const std::string& dest, const std::string& name) {
  const std::string dir = dir_of(dest);
  if (const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd.get() >= 0)
    clear_stale_beside(fd.get());
  try {
    return TempFile(std::string(kBesideSuffix), beside_prefix(), dir);
  } catch (const OSError& e) {
    throw OSError(e.err(), name);
  }
}
}  // namespace

void remove_stale_output_temps(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) remove_stale_in(fd.get());
}

bool written_through(const std::string& dest) {
  const std::string& os = output_os_path(dest);
  struct stat st;
  return ::stat(os.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         (!S_ISREG(st.st_mode) || follow_links(os).via_proc);
}

OutputFile::OutputFile(const std::string& dest) : dest_(dest) {
  keep_reports_off(dest);
  const std::string& os = output_os_path(dest);
  struct stat st;
  const bool exists = ::stat(os.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw_os_error(EISDIR, dest);
  const LinkEnd end = follow_links(os);
  refuse_closed_standard_output(dest, end);
  target_ = end.path;
  // As written_through says.
  if (exists && (!S_ISREG(st.st_mode) || end.via_proc)) {
    // One of our own descriptors is written through a duplicate, which
    // shares its offset: the output and the report then follow each other
    // in order in a file that standard output points at.
    // A FIFO its check opened before the work is written through that.
    const int held = end.fd >= 0 ? -1 : take_held_fifo(st);
    fd_ = end.fd >= 0 ? ::fcntl(end.fd, F_DUPFD_CLOEXEC, 0)
          : held >= 0 ? held
                      : ::open(os.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(dest);
    struct stat at;
    discards_ = ::fstat(fd_, &at) == 0 && S_ISCHR(at.st_mode) && at.st_rdev == makedev(1, 3);
    // Asked again as it is opened (see refuse_unwritable_device), for a
    // writer that opens its output without checking it first.
    if (const int err = discards_ ? 0 : refuses_writes(fd_)) {
      ::close(fd_);
      fd_ = -1;
      throw_os_error(err, dest);
    }
    watched_ = !discards_ && detail::watch_reader(fd_, dest);
    return;
  }
  if (exists) existing_ = st;
  try {
    tmp_.emplace(temp_file_beside(target_, dest));
  } catch (const OSError&) {
    // Said as every writer's check before its work says it (the folder
    // that is missing, is no folder or takes no file), whichever road
    // came here first.
    check_output_file(dest);
    throw;
  }
}

OutputFile::OutputFile(const OpenDirectory& dir, const std::string& name, const std::string& shown)
    : dest_(shown), target_(name) {
  const std::optional<struct stat> st = dir.stat_entry(name);
  if (st && S_ISDIR(st->st_mode)) throw_os_error(EISDIR, shown);
  if (st && S_ISREG(st->st_mode)) existing_ = *st;
  clear_stale_beside(dir.fd());
  try {
    tmp_.emplace(dir, std::string(kBesideSuffix), beside_prefix());
  } catch (const OSError& e) {
    throw OSError(e.err(), shown);
  }
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : dest_(std::move(o.dest_)),
      target_(std::move(o.target_)),
      tmp_(std::move(o.tmp_)),
      existing_(o.existing_),
      fd_(o.fd_),
      discards_(o.discards_),
      watched_(o.watched_),
      new_mode_(o.new_mode_),
      owner_(o.owner_),
      owner_problem_(std::move(o.owner_problem_)) {
  o.tmp_.reset();
  o.fd_ = -1;
  o.watched_ = false;
}

OutputFile::~OutputFile() {
  if (fd_ < 0) return;
  if (watched_) detail::end_reader_watch(fd_);
  ::close(fd_);
}

void OutputFile::check_reader() const {
  if (watched_ && fd_ >= 0) detail::check_reader(fd_, dest_);
}

void OutputFile::write(BytesView data) {
  if (tmp_) {
    if (tmp_->fd() < 0) throw OSError(EBADF, dest_);
    write_all(tmp_->fd(), data, dest_);
  } else {
    if (fd_ < 0) throw OSError(EBADF, dest_);
    write_all(fd_, data, dest_);
  }
}

void OutputFile::close() {
  if (!tmp_) {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    // Everything went out: a reader that goes now takes nothing from it.
    if (watched_) detail::end_reader_watch(fd);
    watched_ = false;
    if (::close(fd) != 0) throw_os_error(dest_);
    return;
  }
  if (tmp_->fd() < 0) return;
  mode_t mode = new_mode_ ? *new_mode_ : 0666 & ~kUmask;
  if (existing_) {
    // Keeping the owner needs privilege (or membership of the group): where
    // it is not permitted the file becomes ours, as a new file would be.
    if (existing_->st_uid != ::geteuid() || existing_->st_gid != ::getegid()) {
      if (::fchown(tmp_->fd(), existing_->st_uid, existing_->st_gid) != 0)
        (void)::fchown(tmp_->fd(), static_cast<uid_t>(-1), existing_->st_gid);
    }
    mode = existing_->st_mode & 0777;
  }
  if (::fchmod(tmp_->fd(), mode) != 0) throw_os_error(dest_);
  if (owner_) owner_problem_ = give_owner(tmp_->fd(), *owner_, dest_);
  try {
    tmp_->close();
  } catch (const OSError& e) {
    throw OSError(e.err(), dest_);
  }
}

namespace {
thread_local CommitAfterReport* t_held_commits = nullptr;
}  // namespace

CommitAfterReport::CommitAfterReport() : outer_(t_held_commits) { t_held_commits = this; }

CommitAfterReport::~CommitAfterReport() { t_held_commits = outer_; }

void CommitAfterReport::commit() {
  check_stdout_written();
  std::vector<OutputFile> held = std::move(held_);
  held_.clear();
  for (OutputFile& f : held) f.commit_now();
}

void OutputFile::commit() {
  close();
  if (!tmp_) return;
  if (t_held_commits) {
    t_held_commits->held_.push_back(std::move(*this));
    return;
  }
  commit_now();
}

void OutputFile::commit_now() {
  close();
  if (!tmp_) return;
  try {
    tmp_->commit(target_);
  } catch (const OSError& e) {
    throw OSError(e.err(), dest_);
  }
  tmp_.reset();
}

void CheckedOutput::write(BytesView data) {
  if (out_.staged()) {
    out_.write(data);
    return;
  }
  if (data.empty() || out_.discards()) return;
  // Nothing more is held for a reader that has gone.
  out_.check_reader();
  if (!scratch_) {
    scratch_dir_ = temp_dir();
    try {
      scratch_.emplace(scratch_dir_);
    } catch (const OSError& e) {
      scratch_failed(e.err());
    }
  }
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(scratch_->fd(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      scratch_failed(errno);
    }
    off += static_cast<size_t>(n);
  }
  held_ += data.size();
}

void CheckedOutput::scratch_failed(int err) const {
  const std::string why = err == ENOSPC || err == EDQUOT ? "no space left on the device" : std::strerror(err);
  throw OSError(err,
                "cannot hold the output for " + out_.path() + " in " + scratch_dir_ + " until it is checked (" +
                    why + "); nothing was sent; set TMPDIR to a folder with room",
                true);
}

void CheckedOutput::release() {
  if (!scratch_) return;
  constexpr size_t kPiece = size_t(1) << 20;
  Bytes buf(kPiece, '\0');
  uint64_t at = 0;
  while (at < held_) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, held_ - at));
    const ssize_t n = ::pread(scratch_->fd(), buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) scratch_failed(errno);
    if (n == 0) scratch_failed(EIO);  // the scratch lost what it was given
    out_.write(BytesView(buf.data(), static_cast<size_t>(n)));
    at += static_cast<uint64_t>(n);
  }
  scratch_.reset();
  held_ = 0;
}

OutputFile stage_output(const std::string& path, BytesView data,
                        std::optional<mode_t> new_file_mode) {
  OutputFile out(path);
  if (new_file_mode) out.set_new_file_mode(*new_file_mode);
  out.write(data);
  out.close();
  return out;
}

void atomic_write(const std::string& path, BytesView data) { stage_output(path, data).commit(); }

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int open_walked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 || errno != ELOOP) return fd;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return -1;
  fd = ::open(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int err = errno;
  ::free(resolved);
  errno = err;
  return fd;
}

WalkedFile WalkedFile::of(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT), st.st_size, st.st_mtim, st.st_ctim};
}

bool WalkedFile::same(const struct stat& st, bool with_ctime) const {
  return st.st_dev == dev && st.st_ino == ino && (st.st_mode & S_IFMT) == type && st.st_size == size &&
         st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec &&
         (!with_ctime || (st.st_ctim.tv_sec == ctime.tv_sec && st.st_ctim.tv_nsec == ctime.tv_nsec));
}

size_t extension_start(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot <= name_start) return path.size();
  const std::string_view before = path.substr(name_start, dot - name_start);
  return before.find_first_not_of('.') == std::string_view::npos ? path.size() : dot;
}

std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

namespace {

constexpr const char* kSystemTemp = "/tmp";

// 0 when `dir` is a directory this process may create entries in, else the
// errno that says why not.
int temp_dir_unusable(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

std::string env_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t ? std::string(t) : std::string();
}

}  // namespace

std::string temp_dir() {
  const std::string env = env_temp_dir();
  if (!env.empty() && temp_dir_unusable(env) == 0) return env;
  return kSystemTemp;
}

std::optional<std::string> temp_dir_problem() {
  const std::string env = env_temp_dir();
  const int env_fault = env.empty() ? 0 : temp_dir_unusable(env);
  if (!env.empty() && env_fault == 0) return std::nullopt;
  const int system_fault = temp_dir_unusable(kSystemTemp);
  const std::string system_said = std::string(kSystemTemp) + " (" + std::strerror(system_fault) + ")";
  if (env.empty())
    return system_fault == 0 ? std::nullopt
                             : std::optional<std::string>("no usable temporary directory: " + system_said);
  const std::string env_said = "$TMPDIR " + env + " (" + std::strerror(env_fault) + ")";
  if (system_fault == 0)
    return env_said + " is not a usable directory; temporary files go to " + kSystemTemp;
  return "no usable temporary directory: " + env_said + ", " + system_said;
}

std::string abspath_normal(const std::string& path) {
  std::string full = path;
  if (path.empty() || path[0] != '/') {
    std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
    if (!cwd) throw_os_error(".");
    full = std::string(cwd.get()) + "/" + path;
  }
  std::vector<std::string_view> parts;
  const std::string_view text(full);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view part = text.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string path_join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

namespace {

// The entries of one directory: names of non-directories and subdirectories
// to enter, in listing order; a link to a directory is neither. 0, or the
// error that stopped the listing.
// A directory below the root is opened without following a link: one swapped
// in for it after its parent was listed would otherwise lead the walk (and a
// privileged caller's changes) out of the tree. The root itself may be a link.
int list_directory(const std::string& dir, bool follow, std::vector<std::string>& files,
                   std::vector<std::string>& subdirs, std::vector<std::string>* links = nullptr) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return errno;
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  while (true) {
    errno = 0;  // readdir tells its end from its failure only by errno
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = path_join(dir, name);
    unsigned char type = e->d_type;
    struct stat st;
    if (type == DT_UNKNOWN) {
      type = ::lstat(path.c_str(), &st) != 0 ? DT_REG
             : S_ISDIR(st.st_mode)           ? DT_DIR
             : S_ISLNK(st.st_mode)           ? DT_LNK
                                             : DT_REG;
    }
    if (type == DT_LNK && links != nullptr) links->push_back(name);
    if (type == DT_DIR) {
      subdirs.push_back(name);
    } else if (type == DT_LNK && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;  // a directory by what it names, but never entered
    } else {
      files.push_back(name);
    }
  }
  return errno;
}

}  // namespace

void walk_tree(const std::string& root, const WalkVisit& visit,
               const std::function<void(const std::string&, int)>& unreadable, const WalkListed& listed) {
  walk_tree_seeing_links(root, visit, unreadable, listed, nullptr);
}

void walk_tree_seeing_links(const std::string& root, const WalkVisit& visit,
                            const std::function<void(const std::string&, int)>& unreadable,
                            const WalkListed& listed, const WalkVisit& link) {
  std::vector<std::string> pending{root};  // directories still to walk, next at the back
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> files, subdirs, links;
    std::vector<std::string>* const seen_links = link ? &links : nullptr;
    int err = list_directory(dir, dir == root, files, subdirs, seen_links);
    if (err == 0 && listed && listed(dir, subdirs)) {
      files.clear();
      subdirs.clear();
      links.clear();
      err = list_directory(dir, dir == root, files, subdirs, seen_links);
    }
    if (err != 0) unreadable(dir, err);
    std::sort(links.begin(), links.end());
    for (const std::string& name : links)
      if (!link(path_join(dir, name), name)) return;
    std::sort(files.begin(), files.end());
    for (const std::string& name : files)
      if (!visit(path_join(dir, name), name)) return;
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(path_join(dir, *it));
  }
}

std::string relpath_lexical(const std::string& path, const std::string& start) {
  auto parts = [](const std::string& p) {
    std::vector<std::string> out;
    const std::string full = abspath_normal(p);
    size_t pos = 1;
    while (pos < full.size()) {
      size_t slash = full.find('/', pos);
      if (slash == std::string::npos) slash = full.size();
      out.push_back(full.substr(pos, slash - pos));
      pos = slash + 1;
    }
    return out;
  };
  const std::vector<std::string> to = parts(path);
  const std::vector<std::string> from = parts(start);
  size_t common = 0;
  while (common < to.size() && common < from.size() && to[common] == from[common]) ++common;
  std::string out;
  for (size_t i = common; i < from.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < to.size(); ++i) {
    if (!out.empty()) out += '/';
    out += to[i];
  }
  return out.empty() ? "." : out;
}

// ---------------------------------------------------------------- directories

OpenDirectory::OpenDirectory(const std::string& path) : path_(path) {
  fd_ = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw_os_error(path);
}

OpenDirectory::~OpenDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

OpenDirectory& OpenDirectory::operator=(OpenDirectory&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

std::optional<struct stat> OpenDirectory::stat_entry(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno != ENOENT) throw_os_error(path_ + "/" + name);
  return std::nullopt;
}

OpenDirectory OpenDirectory::subdirectory(const std::string& name, bool create) const {
  const std::string shown = path_.empty() || path_.back() == '/' ? path_ + name : path_ + "/" + name;
  if (create && ::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error(shown);
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // O_NOFOLLOW reports a link as ELOOP or ENOTDIR, depending on the flags.
    if (auto st = stat_entry(name); st && S_ISLNK(st->st_mode)) e = ELOOP;
    throw_os_error(e, shown);
  }
  return OpenDirectory(fd, shown);
}

std::optional<OpenDirectory> OpenDirectory::without_foreign_links(const std::string& path) {
  // The names still to walk, the next first; a link followed puts its
  // target's names in front.
  std::vector<std::string> rest;
  const auto put_in_front = [&rest](const std::string& p) {
    std::vector<std::string> names;
    for (size_t at = 0; at <= p.size();) {
      const size_t slash = std::min(p.find('/', at), p.size());
      const std::string name = p.substr(at, slash - at);
      if (!name.empty() && name != ".") names.push_back(name);
      at = slash + 1;
    }
    rest.insert(rest.end(), names.rbegin(), names.rend());
  };
  // Folders on the way are only searched, as a path's walk searches them.
  const int walk_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const auto start = [](const std::string& p) {
    return UniqueFd(::open(!p.empty() && p[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  };
  UniqueFd at = start(path);
  put_in_front(path);
  std::string shown = !path.empty() && path[0] == '/' ? "/" : "";
  // As many links as the system itself follows on one path.
  int links_left = 40;
  while (at.get() >= 0 && !rest.empty()) {
    const std::string name = std::move(rest.back());
    rest.pop_back();
    const std::string here = shown.empty() || shown.back() == '/' ? shown + name : shown + "/" + name;
    const int fd = ::openat(at.get(), name.c_str(), walk_flags);
    if (fd >= 0) {
      at.adopt(fd);
      shown = here;
      continue;
    }
    struct stat st;
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
      throw OSError(ELOOP,
                    here + " is a symbolic link that another user owns (uid " + std::to_string(st.st_uid) +
                        "), which is not followed",
                    true);
    if (--links_left < 0) return std::nullopt;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(at.get(), name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    if (target[0] == '/') at = start(target);
    put_in_front(target);
    // Named from here on by the path as given, the way its user reaches it.
    shown = here;
  }
  if (at.get() < 0) return std::nullopt;
  // The folder itself as OpenDirectory opens one.
  const int fd = ::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return OpenDirectory(fd, path);
}

void make_folders(const std::string& dir, mode_t mode) {
  refuse_nul(dir);
  if (dir.empty()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw_os_error(EEXIST, dir);
    return;
  }
  const std::string above = dir_of(dir);
  if (above != dir && above != "." && above != "/") make_folders(above, 0777);
  const std::string made_in = above;
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;  // made meanwhile
    throw_os_error(dir);
  }
  struct stat parent;
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || ::stat(made_in.c_str(), &parent) != 0) return;
  struct stat now;
  if (::fstat(fd.get(), &now) == 0 && (now.st_uid != parent.st_uid || now.st_gid != parent.st_gid))
    static_cast<void>(::fchown(fd.get(), parent.st_uid, parent.st_gid));
}

// ---------------------------------------------------------------- owners and own names

FileOwner FileOwner::of(const struct stat& st) { return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 0666)}; }

std::optional<std::string> give_owner(int fd, const FileOwner& owner, const std::string& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os_error(shown);
  std::optional<std::string> problem;
  bool group_given = st.st_gid == owner.gid;
  if (st.st_uid != owner.uid || st.st_gid != owner.gid) {
    if (::fchown(fd, owner.uid, owner.gid) == 0) {
      group_given = true;
    } else {
      const int err = errno;
      // The group alone may still be ours to give (a group this user is in).
      group_given = st.st_gid == owner.gid || ::fchown(fd, static_cast<uid_t>(-1), owner.gid) == 0;
      problem = "this process may not give it the owner uid " + std::to_string(owner.uid) + " and group gid " +
                std::to_string(owner.gid) + " (" + what_happened(OSError(err, shown)) + ")";
    }
  }
  // Nobody reads the file who could not read the original: a group that
  // could not be given gets nothing.
  const mode_t mode = group_given ? owner.mode : static_cast<mode_t>(owner.mode & ~070);
  if (::fchmod(fd, mode) != 0) throw_os_error(shown);
  return problem;
}

std::optional<std::string> give_owner_at(const std::string& path, const FileOwner& owner) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_os_error(path);
  if (!S_ISREG(st.st_mode)) throw_os_error(EINVAL, path);
  return give_owner(fd.get(), owner, path);
}

int open_record(const std::string& path, int flags, mode_t create_mode) {
  // A link at the name is never read or written through: what it leads to
  // is not the record its tool wrote.
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, create_mode));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat link;
    if (err == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      throw OSError(ELOOP, path + " is a symbolic link, which is not read as a ledger", true);
    throw_os_error(err, path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_os_error(path);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw OSError(ENODEV, path + ": not a regular file", true);
  // A file with a second name (a hard link a writer of the folder made to
  // another user's file), or one that is neither this user's nor the
  // folder owner's, is no record a run of the tool wrote there: appending
  // to it, or giving it to the folder's owner, would change that other
  // file. It is named and left as it is.
  if (st.st_nlink > 1)
    throw OSError(EEXIST,
                  path + " is a hard link (the file has " + std::to_string(st.st_nlink) +
                      " names), which is not read as a ledger; it is left as it is",
                  true);
  if (st.st_uid != ::geteuid()) {
    const std::string dir = dir_of(path);
    struct stat folder;
    if (::stat(dir.c_str(), &folder) != 0) throw_os_error(dir);
    if (st.st_uid != folder.st_uid)
      throw OSError(EACCES,
                    path + " belongs to uid " + std::to_string(st.st_uid) +
                        ", neither this user nor the folder's owner, and is not read as a ledger; it is left as it is",
                    true);
  }
  return fd.release();
}

std::optional<std::string> give_record_owner(const std::string& path, mode_t described) {
  const UniqueFd fd(open_record(path, O_RDWR | O_CREAT, 0600));
  struct stat st, folder;
  if (::fstat(fd.get(), &st) != 0) throw_os_error(path);
  const std::string dir = dir_of(path);
  if (::stat(dir.c_str(), &folder) != 0) throw_os_error(dir);
  const FileOwner owner{folder.st_uid, folder.st_gid, static_cast<mode_t>(st.st_mode & described & 0666)};
  if (st.st_uid == owner.uid && st.st_gid == owner.gid && (st.st_mode & 07777) == owner.mode) return std::nullopt;
  // Another user's ledger that this one may append to (by its group's
  // bits) is not this process's to give away or narrow.
  if (::geteuid() != 0 && ::geteuid() != st.st_uid)
    return "this process may not change it, which is uid " + std::to_string(st.st_uid) + "'s";
  try {
    return give_owner(fd.get(), owner, path);
  } catch (const OSError& e) {
    if (e.err() != EPERM) throw;
    return what_happened(e);
  }
}

std::string stands_at(const std::string& shown, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return shown + " is a symbolic link";
  if (S_ISDIR(st.st_mode)) return shown + " is a folder";
  if (!S_ISREG(st.st_mode)) return shown + " is not a regular file";
  return shown + " holds a file this run did not write";
}

namespace {
// Where an output at a name the user gave goes: written through as it is
// (`through`), or at the name in `folder`, opened with no link another
// user owns on the way (nullopt where it cannot be opened, said by the
// checks that follow); refuses what it may not be written to.
struct GivenName {
  bool through = false;
  std::optional<OpenDirectory> folder;
  std::string name;
};

GivenName given_name(const std::string& path) {
  refuse_nul(path);
  if (path.empty()) throw OSError(ENOENT, "an empty path names no file", true);
  const std::string& os = output_os_path(path);
  GivenName where;
  const size_t slash = os.rfind('/');
  where.name = slash == std::string::npos ? os : os.substr(slash + 1);
  where.folder = OpenDirectory::without_foreign_links(dir_of(os));
  struct stat st;
  if (!where.folder || where.name.empty()) return where;  // said by the checks that follow
  if (::fstatat(where.folder->fd(), where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return where;  // missing
  if (S_ISLNK(st.st_mode)) {
    if (follow_links(os).via_proc) {
      where.through = true;
      return where;
    }
    throw OSError(ELOOP, stands_at(path, st), true);
  }
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    where.through = true;
    return where;
  }
  if (!S_ISREG(st.st_mode)) throw OSError(ENODEV, stands_at(path, st), true);
  return where;
}
}  // namespace

void check_output_at_given_name(const std::string& path) {
  static_cast<void>(given_name(path));
  check_output_file(path);
}

OutputFile output_at_given_name(const std::string& path) {
  GivenName where = given_name(path);
  if (where.through) return OutputFile(path);
  try {
    if (!where.folder) throw_os_error(ENOENT, dir_of(path));
    return OutputFile(*where.folder, where.name, path);
  } catch (const OSError&) {
    // Said as the check before the work says it (the folder that is
    // missing, is no folder or takes no file).
    check_output_file(path);
    throw;
  }
}

OwnOutput::OwnOutput(const std::string& dest, const std::string& shown)
    : OwnOutput(OpenDirectory(dir_of(dest)), dest.substr(dest.rfind('/') + 1), shown.empty() ? dest : shown) {}

OwnOutput::OwnOutput(const OpenDirectory& dir, const std::string& name, const std::string& shown)
    : dir_(::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0)), name_(name), shown_(shown) {
  if (dir_.get() < 0) throw_os_error(dir.path());
  clear_stale_beside(dir.fd());
  try {
    tmp_.emplace(dir, std::string(kBesideSuffix), beside_prefix());
  } catch (const OSError& e) {
    throw OSError(e.err(), shown);
  }
  tmp_->close();
}

int OwnOutput::open_staged() {
  const std::string staged = tmp_->path().substr(tmp_->path().rfind('/') + 1);
  const int fd = ::openat(dir_.get(), staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_os_error(shown_);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    throw_os_error(err, shown_);
  }
  return fd;
}

std::optional<std::string> OwnOutput::take_owner(const FileOwner& owner) {
  owner_ = owner;
  const UniqueFd fd(open_staged());
  return give_owner(fd.get(), owner, shown_);
}

void OwnOutput::refuse_taken(const struct stat& st) { throw NameTaken(stands_at(shown_, st)); }

WalkedFile OwnOutput::place_new() {
  const UniqueFd fd(open_staged());
  // A writer that replaced the staged file made a new one: it takes the
  // owner asked as the first did.
  if (owner_) give_owner(fd.get(), *owner_, shown_);
  const std::string staged = tmp_->path().substr(tmp_->path().rfind('/') + 1);
  if (::renameat2(dir_.get(), staged.c_str(), dir_.get(), name_.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    struct stat there;
    if (err == EEXIST && ::fstatat(dir_.get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) refuse_taken(there);
    throw_os_error(err, shown_);
  }
  tmp_->release();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_os_error(shown_);
  return WalkedFile::of(st);
}

WalkedFile OwnOutput::place_over(const WalkedFile& own) {
  const UniqueFd fd(open_staged());
  if (owner_) give_owner(fd.get(), *owner_, shown_);
  const std::string staged = tmp_->path().substr(tmp_->path().rfind('/') + 1);
  // The file at the name is the tool's own, unchanged (its change time
  // included), as it stands now...
  struct stat was;
  if (::fstatat(dir_.get(), name_.c_str(), &was, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return place_new();  // gone since the caller looked: nothing stands there
    throw_os_error(shown_);
  }
  if (!S_ISREG(was.st_mode) || !own.same(was)) refuse_taken(was);
  // ...and the very one the exchange takes out: the exchange moves the
  // change time, so what came out is compared by its identity.
  if (::renameat2(dir_.get(), staged.c_str(), dir_.get(), name_.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (err == ENOENT) return place_new();
    if (err != EINVAL && err != ENOSYS) throw_os_error(err, shown_);
    // A file system without the exchange: replaced by a rename, right
    // after the comparison above.
    if (::renameat(dir_.get(), staged.c_str(), dir_.get(), name_.c_str()) != 0) throw_os_error(shown_);
  } else {
    struct stat out {};
    if (::fstatat(dir_.get(), staged.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || out.st_dev != was.st_dev ||
        out.st_ino != was.st_ino || !S_ISREG(out.st_mode) || out.st_size != was.st_size) {
      if (::renameat2(dir_.get(), staged.c_str(), dir_.get(), name_.c_str(), RENAME_EXCHANGE) != 0)
        throw_os_error(shown_);
      refuse_taken(out);
    }
    // The staged name holds the old file now.
    static_cast<void>(::unlinkat(dir_.get(), staged.c_str(), 0));
  }
  tmp_->release();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_os_error(shown_);
  return WalkedFile::of(st);
}

WalkedFile OwnOutput::place(const std::optional<WalkedFile>& own) {
  struct stat there;
  if (::fstatat(dir_.get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throw_os_error(shown_);
    return place_new();
  }
  if (!own) refuse_taken(there);
  return place_over(*own);
}

// ---------------------------------------------------------------- temp files

TempFile::TempFile(const std::string& suffix, const std::string& prefix, const std::string& dir) {
  std::string d = dir.empty() ? temp_dir() : dir;
  std::string tmpl = d + "/" + prefix + "XXXXXX" + suffix;
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  SignalHold hold;  // the file is registered before a signal can remove the process
  fd_ = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd_ < 0) throw_os_error(tmpl);
  path_.assign(buf.data());
  on_signal_ = SignalCleanup(path_);
}

TempFile::TempFile(const OpenDirectory& dir, const std::string& suffix, const std::string& prefix) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  const std::string base = dir.path().empty() || dir.path().back() == '/' ? dir.path() : dir.path() + "/";
  SignalHold hold;  // the file is registered before a signal can remove the process
  dir_fd_ = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (dir_fd_ < 0) throw_os_error(dir.path());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 8; ++i) name += kChars[random() % (sizeof kChars - 1)];
    name += suffix;
    fd_ = ::openat(dir_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      name_ = std::move(name);
      path_ = base + name_;
      on_signal_ = SignalCleanup(path_);
      return;
    }
    if (errno != EEXIST) break;
  }
  const int e = errno;
  ::close(dir_fd_);
  dir_fd_ = -1;
  throw_os_error(e, base + prefix + "XXXXXXXX" + suffix);
}

UnnamedTempFile::UnnamedTempFile(const std::string& dir) {
  const std::string d = dir.empty() ? temp_dir() : dir;
  dir_ = d;
  fd_ = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_os_error(d);
    // No O_TMPFILE here: a named file, gone from the directory at once
    // (the clean-up signals wait for the unlink).
    std::string tmpl = d + "/.qv5-XXXXXX.tmp";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    SignalHold hold;
    fd_ = ::mkostemps(buf.data(), 4, O_CLOEXEC);
    if (fd_ < 0) throw_os_error(tmpl);
    ::unlink(buf.data());
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

UnnamedTempFile::~UnnamedTempFile() {
  if (fd_ >= 0) ::close(fd_);
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(o.fd_),
      dir_fd_(o.dir_fd_),
      name_(std::move(o.name_)),
      owned_(o.owned_),
      on_signal_(std::move(o.on_signal_)) {
  o.fd_ = -1;
  o.dir_fd_ = -1;
  o.owned_ = false;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (owned_ && dir_fd_ >= 0)
    ::unlinkat(dir_fd_, name_.c_str(), 0);
  else if (owned_ && !path_.empty())
    ::unlink(path_.c_str());
  if (dir_fd_ >= 0) ::close(dir_fd_);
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

void TempFile::reopen() {
  if (fd_ >= 0) return;
  fd_ = dir_fd_ >= 0 ? ::openat(dir_fd_, name_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
                     : ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) throw_os_error(path_);
}

void TempFile::sync() {
  if (fd_ < 0) throw OSError(EBADF, path_);
  if (::fsync(fd_) != 0) throw_os_error(path_);
}

void TempFile::commit(const std::string& dest) {
  close();
  const int rc = dir_fd_ >= 0 ? ::renameat(dir_fd_, name_.c_str(), dir_fd_, dest.c_str())
                              : ::rename(path_.c_str(), dest.c_str());
  if (rc != 0) throw_os_error(dest);
  // A signal before this line finds the temp name gone: unlinking it is harmless.
  on_signal_.disarm();
  owned_ = false;
}

bool TempFile::commit_new(const std::string& dest) {
  close();
  const int from_dir = dir_fd_ >= 0 ? dir_fd_ : AT_FDCWD;
  const char* from = dir_fd_ >= 0 ? name_.c_str() : path_.c_str();
  int rc = ::renameat2(from_dir, from, from_dir, dest.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: a hard link is just as exclusive,
    // and the temporary name is dropped once the link stands.
    rc = ::linkat(from_dir, from, from_dir, dest.c_str(), 0);
    if (rc == 0) {
      ::unlinkat(from_dir, from, 0);
    }
  }
  if (rc != 0) {
    if (errno == EEXIST) return false;
    throw_os_error(dest);
  }
  on_signal_.disarm();
  owned_ = false;
  return true;
}

std::string TempFile::release() {
  owned_ = false;
  on_signal_.disarm();
  return path_;
}

}  // namespace qv5
