#include "core/tree_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "core/files.hpp"

namespace qv5 {

namespace {

// The program a process runs, by the first word of its command line
// (what a user typed, without its folder); its kernel name where that
// cannot be read.
std::string program_of(long pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream cmd(proc + "/cmdline", std::ios::binary);
  std::string first;
  if (cmd && std::getline(cmd, first, '\0') && !first.empty()) {
    const size_t slash = first.rfind('/');
    return slash == std::string::npos ? first : first.substr(slash + 1);
  }
  std::ifstream comm(proc + "/comm");
  std::string name;
  if (comm && std::getline(comm, name)) return name;
  return "";
}

// One flock, asked without waiting (again when a signal broke in) or
// waiting: false when another holds what it conflicts with.
bool take(int fd, int how, bool wait, const std::string& dir) {
  while (::flock(fd, how | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    if (!wait && errno == EWOULDBLOCK) return false;
    throw_os_error(dir);
  }
  return true;
}

std::string holder_note(int fd, bool exclusive_only) {
  const std::string holders = tree_lock_holders(fd, exclusive_only);
  return holders.empty() ? "" : " (" + holders + ")";
}

}  // namespace

std::string tree_lock_holders(int fd, bool exclusive_only) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "";
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  std::set<long> seen;
  std::string out;
  while (locks && std::getline(locks, line)) {
    // "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INO 0 EOF"; a waiter's line
    // has "->" after its number, and waiters hold nothing.
    std::istringstream words(line);
    std::string number, kind, advisory, access, dev_ino;
    long pid = 0;
    if (!(words >> number >> kind) || kind == "->" || kind != "FLOCK") continue;
    if (!(words >> advisory >> access >> pid >> dev_ino) || dev_ino != id || pid <= 0) continue;
    if (exclusive_only && access != "WRITE") continue;
    if (pid == ::getpid() || !seen.insert(pid).second) continue;
    const std::string program = program_of(pid);
    out += (out.empty() ? "" : "; ") + std::string("pid ") + std::to_string(pid) +
           (program.empty() ? "" : ", " + program);
  }
  return out;
}

TreeLock::TreeLock(const std::string& root, Wait wait, const std::function<void(const std::string&)>& waiting) {
  root_.adopt(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_.get() < 0) throw_os_error(root);
  // Where the kernel has the folder: the folders above are those of its
  // real path, whatever link the user's path went through.
  {
    std::string buf(PATH_MAX, '\0');
    const std::string self = "/proc/self/fd/" + std::to_string(root_.get());
    const ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size() || buf[0] != '/') throw_os_error(EINVAL, root);
    real_ = buf.substr(0, static_cast<size_t>(n));
  }
  // Each folder above, opened one component at a time from "/" without
  // following a link (O_PATH passes a folder this process may only
  // search), then opened for its lock where it may be read.
  std::vector<std::string> above_paths;
  {
    UniqueFd walk(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string at = "/";
    size_t from = 1;
    while (walk.get() >= 0 && from < real_.size()) {
      UniqueFd lockable(::openat(walk.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (lockable.get() >= 0) {
        above_.push_back(std::move(lockable));
        above_paths.push_back(at);
      }
      const size_t slash = real_.find('/', from);
      const std::string part = real_.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      const size_t end = slash == std::string::npos ? real_.size() : slash;
      if (end == real_.size()) break;  // the last component is the root itself
      walk.adopt(::openat(walk.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      at = real_.substr(0, end);
      from = end + 1;
    }
  }
  const bool waits = wait == Wait::yes;
  bool said = false;
  const auto refuse_or_wait = [&](int fd, const std::string& sentence, bool exclusive_only) {
    const std::string text = sentence + holder_note(fd, exclusive_only) + "; one run per tree";
    if (!waits) throw TreeInUse(text);
    if (!said && waiting) waiting("waiting: " + text);
    said = true;
  };
  for (size_t i = 0; i < above_.size(); ++i) {
    if (take(above_[i].get(), LOCK_SH, false, above_paths[i])) continue;
    refuse_or_wait(above_[i].get(), root + ": another run works in " + above_paths[i] + ", which holds it", true);
    take(above_[i].get(), LOCK_SH, true, above_paths[i]);
  }
  if (!take(root_.get(), LOCK_EX, false, root)) {
    // An exclusive holder works in this very folder; shared ones, in a
    // folder inside it.
    const bool same = !tree_lock_holders(root_.get(), true).empty();
    refuse_or_wait(root_.get(),
                   same ? root + ": another run works in this folder" : root + ": another run works in a folder inside it",
                   same);
    take(root_.get(), LOCK_EX, true, root);
  }
}

}  // namespace qv5
