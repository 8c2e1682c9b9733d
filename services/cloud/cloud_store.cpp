#include "services/cloud/cloud_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <list>
#include <utility>

#include "core/cancel.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/scratch_area.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"
#include "engine/written_codec.hpp"
#include "readers/qv5reader.hpp"
#include "services/s3_common/object_rules.hpp"
#include "services/s3_common/refusals.hpp"

namespace qv5::cloud {

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whether two statuses are of one file as it was: the identity every
// service keeps its verdicts by.
bool same_file(const struct stat& a, const struct stat& b) {
  return s3::FileIdentity::of(a) == s3::FileIdentity::of(b);
}

[[noreturn]] void invalid_key() { throw ValueError("invalid key"); }

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

Counters fresh_counters() {
  Counters c;
  for (const char* name : COUNTER_NAMES) c.set(name, 0);
  return c;
}

// The sidecar of a path as JSON, or nullopt when it cannot be used.
std::optional<Json> read_sidecar(const std::string& sidecar) {
  try {
    const Bytes text = read_file(sidecar);
    if (!utf8_valid(text)) return std::nullopt;
    return json_loads(text);
  } catch (const OSError&) {
    return std::nullopt;
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// Whether `name` is "<prefix>" followed by `n` characters and `suffix`.
bool temp_name(std::string_view name, std::string_view prefix, size_t n, std::string_view suffix) {
  return name.size() == prefix.size() + n + suffix.size() && name.substr(0, prefix.size()) == prefix &&
         name.substr(name.size() - suffix.size()) == suffix;
}

// A file beside the objects that a write of a killed run left: a temporary
// sidecar whose name says its process has ended, or of earlier versions
// (".qv5-XXXXXX.tmp"), a copy across
// file systems (".qv5put-<pid>-XXXXXX.part" of a process that is gone, or
// ".qv5putXXXXXX.part" as earlier versions named it).
bool stale_beside(const std::string& name) {
  if (temp_name(name, ".qv5-", 6, ".tmp") || temp_name(name, ".qv5put", 6, ".part") || is_stale_output_temp(name))
    return true;
  if (name.rfind(".qv5put-", 0) != 0 || !name.ends_with(".part")) return false;
  size_t end = 8;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  if (end == 8 || end - 8 > 9 || name[end] != '-') return false;
  const pid_t pid = static_cast<pid_t>(std::stol(name.substr(8, end - 8)));
  return pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes those files of this user from the tree under `root` (links to
// folders not followed, the scratch directory not entered).
void remove_stale_beside(const std::string& root) {
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // The entry's type from the directory where it gives one: a file
      // is looked at only when its name is a leftover's.
      const bool maybe_dir = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN;
      if (!maybe_dir && !stale_beside(name)) continue;
      const std::string path = dir + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!(dir == root && name == SCRATCH_DIR)) pending.push_back(path);
      } else if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && stale_beside(name)) {
        stale.push_back(path);
      }
    }
    ::closedir(d);
    for (const std::string& path : stale) ::unlink(path.c_str());
  }
}

// The owner file's record, "pid N, URL" from its complete lines (a holder
// that has yet to write it, or is writing it, says less); "" when it says
// nothing.
std::string holder_of(int fd) {
  char buf[1024];
  ssize_t n = 0;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  std::string said;
  auto printable = [](std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  };
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    const std::string_view line = text.substr(0, nl);
    for (const std::string_view tag : {std::string_view("pid "), std::string_view("url ")}) {
      if (line.substr(0, tag.size()) != tag || !printable(line.substr(tag.size()))) continue;
      said += (said.empty() ? "" : ", ") + std::string(tag == "pid " ? line : line.substr(tag.size()));
    }
  }
  return said;
}

// What the owner file of the store over `dir` says of its holder ("pid N,
// URL"), "" when there is none or it says nothing.
std::string holder_at(const std::string& dir) {
  const std::string owner = dir + "/" + SCRATCH_DIR + "/owner";
  const UniqueFd fd(::open(owner.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  return fd.get() < 0 ? std::string() : holder_of(fd.get());
}

std::string holder_note(const std::string& dir) {
  const std::string holder = holder_at(dir);
  return holder.empty() ? "" : " (" + holder + ")";
}

// A folder opened for its lock; -1 (errno set) when it cannot be.
int open_folder(const std::string& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// flock without waiting, again when a signal broke in; false when another
// holds what the lock asked conflicts with (EWOULDBLOCK), OSError when the
// file system cannot lock at all.
bool try_flock(int fd, int how, const std::string& dir) {
  while (::flock(fd, how | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw_os_error(dir);
  }
  return true;
}

// The folders above `real` (a path without links), nearest first, up to "/".
std::vector<std::string> folders_above(const std::string& real) {
  std::vector<std::string> out;
  for (std::string dir = real; dir != "/";) {
    const size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    out.push_back(dir);
  }
  return out;
}

// A served root and the folders above it carry marks: read locks of the
// open file (fcntl, F_OFD_*) on one byte of the folder, byte kRootMark on
// the root, byte kAboveMark on each folder above it. Read locks never
// conflict with one another nor with any flock, so a mark keeps nothing
// out: a tool that holds a folder under its own flock (a table's or an
// archive run's) goes on as it did, with a store over, in or below its
// folder. What a mark does is show: another open of the folder asks
// whether a write lock on that byte would conflict. Every store marks
// before it looks, so of two started at once over one folder or nested
// ones, at least one sees the other.
constexpr off_t kRootMark = 0;
constexpr off_t kAboveMark = 1;

// One open-file lock call on byte `at` of the folder; the lock as the
// kernel gives it back (for F_OFD_GETLK, the one that stands in the way).
short ofd_lock(int fd, int cmd, short type, off_t at, const std::string& dir) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  while (::fcntl(fd, cmd, &fl) != 0)
    if (errno != EINTR) throw_os_error(dir);
  return fl.l_type;
}

void mark(int fd, off_t at, const std::string& dir) { ofd_lock(fd, F_OFD_SETLK, F_RDLCK, at, dir); }

// Whether a mark at byte `at` of the folder is held through another open
// of it (this process's other stores too).
bool marked(int fd, off_t at, const std::string& dir) {
  return ofd_lock(fd, F_OFD_GETLK, F_WRLCK, at, dir) != F_UNLCK;
}

// Marks `dirs` as lying above a served root, the folders added to `held`
// (a folder this user cannot open is passed over: a store over it is out
// of sight); then RootInUse when one of them is the root of a live store.
void hold_above(const std::string& root, const std::vector<std::string>& dirs, std::list<UniqueFd>& held) {
  std::vector<std::pair<int, const std::string*>> marked_dirs;
  for (const std::string& dir : dirs) {
    held.emplace_back(open_folder(dir));
    if (held.back().get() < 0) {
      held.pop_back();
      continue;
    }
    mark(held.back().get(), kAboveMark, dir);
    marked_dirs.emplace_back(held.back().get(), &dir);
  }
  for (const auto& [fd, dir] : marked_dirs)
    if (marked(fd, kRootMark, *dir))
      throw RootInUse(root + " lies inside " + *dir + ", served by another qv5_cloud" + holder_note(*dir) +
                      "; one store per root");
}

// Holds the root itself for the store's life: the root folder under its
// root mark, every folder above it under its mark (hold_above). A lock is
// the kernel's, on the folder itself, whatever path or mount reaches it: a
// second store over the same folder, over one below it or over one above
// it meets a mark (RootInUse) before it touches anything, and nothing a clean-up of the scratch folder
// removes can let one in. A holder killed by any signal lets go. `root`
// exists.
std::list<UniqueFd> hold_root(const std::string& root) {
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (!resolved) throw_os_error(root);
  const std::string real = resolved;
  std::free(resolved);
  const int self = open_folder(real);
  if (self < 0) throw_os_error(root);
  std::list<UniqueFd> held;
  held.emplace_back(self);
  mark(self, kRootMark, real);
  if (marked(self, kRootMark, real))
    throw RootInUse(root + " is served by another qv5_cloud" + holder_note(real) + "; one store per root");
  hold_above(root, folders_above(real), held);
  if (marked(self, kAboveMark, real))
    throw RootInUse(root + " holds a folder served by another qv5_cloud; one store per root");
  return held;
}

// For a root that is not there yet: the nearest folder above it that is,
// and every folder above that one, marked and looked at (hold_above) and
// held while the missing folders are made, so that none is made inside a
// served root.
std::list<UniqueFd> hold_above_missing(const std::string& root) {
  std::string dir = root;
  struct stat st {};
  while (dir != "/" && ::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) throw_os_error(dir);
    const size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  std::list<UniqueFd> held;
  if (dir == root) return held;
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (!resolved) throw_os_error(dir);
  const std::string real = resolved;
  std::free(resolved);
  std::vector<std::string> dirs = folders_above(real);
  dirs.insert(dirs.begin(), real);
  hold_above(root, dirs, held);
  return held;
}

// Takes the owner file of the scratch area `area` and records this process
// in it: the name a refused store gives of the holder. It is locked too,
// exclusively, for stores of earlier versions, which lock it alone.
int take_owner_file(const std::string& root, const std::string& area) {
  const std::string path = area + "/owner";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0) throw_os_error(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(path);
  if (!S_ISREG(st.st_mode)) throw OSError(EINVAL, path);
  if (!try_flock(fd.get(), LOCK_EX, path)) {
    const std::string holder = holder_of(fd.get());
    throw RootInUse(root + " is served by another qv5_cloud" + (holder.empty() ? "" : " (" + holder + ")") +
                    "; one store per root");
  }
  return fd.release();
}

// The key rules (see the header): every key names its own files, nothing is
// dropped or folded, so two different keys never reach one object.
bool key_admitted(std::string_view key) {
  if (key.empty() || s3::key_problem(key)) return false;
  if (key.substr(0, key.find('/')) == SCRATCH_DIR) return false;
  return key.find('\\') == std::string_view::npos && key.find(':') == std::string_view::npos && !has_control(key);
}

// Whether the key rules admit keys under the folder `rel` ("" or "a/b/").
bool folder_admits_keys(const std::string& rel) {
  return rel.empty() || key_admitted(std::string_view(rel).substr(0, rel.size() - 1));
}

// Whether a read of the folder `rel` (read_folder) can give the entry
// `text`: one name under `rel`, a folder's ("rel" + name + "/") that holds
// no control character and is not the scratch folder, or a key the key
// rules admit. A key is checked as key_admitted(text) would, in one pass
// over its name, its folder's text (`keys_admitted`: folder_admits_keys)
// checked once for all the folder's entries: an index of a large folder is
// checked whole after every restart.
bool folder_gives_entry(const std::string& rel, bool keys_admitted, std::string_view text, bool folder) {
  if (text.size() <= rel.size() || text.compare(0, rel.size(), rel) != 0) return false;
  std::string_view name = text.substr(rel.size());
  if (folder) {
    if (name.back() != '/') return false;
    name.remove_suffix(1);
  } else if (!keys_admitted) {
    return false;
  }
  if (name.empty() || name == "." || name == ".." || (rel.empty() && name == SCRATCH_DIR)) return false;
  // Per byte: 1 no name holds it, 2 no key does, 4 not ASCII.
  static constexpr std::array<uint8_t, 256> kinds = [] {
    std::array<uint8_t, 256> k{};
    for (int c = 0; c < 256; ++c)
      k[c] = static_cast<uint8_t>((c < 0x20 || c == 0x7f || c == '/' ? 1 : 0) | (c == '\\' || c == ':' ? 2 : 0) |
                                  (c >= 0x80 ? 4 : 0));
    return k;
  }();
  uint8_t found = 0;
  for (const char c : name) found |= kinds[static_cast<unsigned char>(c)];
  if (found & (folder ? 1 : 3)) return false;
  // A folder's text ends in "/", so the key is UTF-8 when both parts are.
  return folder || !(found & 4) || utf8_valid(name);
}

bool folder_gives(const std::string& rel, std::string_view text, bool folder) {
  return folder_gives_entry(rel, folder || folder_admits_keys(rel), text, folder);
}

// The same for every entry of an index of the folder `rel`.
bool folder_gives_all(const std::string& rel, const FolderEntries& entries) {
  const bool keys_admitted = folder_admits_keys(rel);
  for (size_t i = 0; i < entries.size(); ++i)
    if (!folder_gives_entry(rel, keys_admitted, entries.text(i), entries.folder(i))) return false;
  return true;
}

}  // namespace

std::string representation_member(std::string_view header) {
  std::string member = s3::detail::ascii_lower(header);
  std::replace(member.begin(), member.end(), '-', '_');
  return member;
}

double storage_ratio(uint64_t orig_bytes, uint64_t stored_bytes) {
  const double q = static_cast<double>(orig_bytes) / static_cast<double>(std::max<uint64_t>(stored_bytes, 1));
  return std::strtod(format_fixed(q, 3).c_str(), nullptr);
}

// ------------------------------------------------------------------ Upload

Upload::Upload(const std::string& scratch)
    : dir_(std::make_unique<TempDirectory>("upload-", scratch)), hash_(std::make_unique<Sha256>()) {
  const std::string in = path();
  fd_ = ::open(in.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) throw OSError(errno, in);
}

Upload::Upload(Upload&& o) noexcept
    : dir_(std::move(o.dir_)), hash_(std::move(o.hash_)), fd_(std::exchange(o.fd_, -1)), size_(o.size_),
      digest_(std::move(o.digest_)), sha256_(std::move(o.sha256_)) {}

Upload& Upload::operator=(Upload&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    dir_ = std::move(o.dir_);
    hash_ = std::move(o.hash_);
    size_ = o.size_;
    digest_ = std::move(o.digest_);
    sha256_ = std::move(o.sha256_);
  }
  return *this;
}

Upload::~Upload() {
  if (fd_ >= 0) ::close(fd_);
}

const std::string& Upload::dir() const { return dir_->path(); }
std::string Upload::path() const { return dir_->path() + "/in"; }

void Upload::write(BytesView piece) {
  if (fd_ < 0) throw ValueError("upload already closed");
  write_all(fd_, piece, path());
  hash_->update(piece);
  size_ += piece.size();
}

void Upload::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw OSError(errno, path());
  digest_ = hash_->digest();
  sha256_ = hex_encode(digest_);
}

// ------------------------------------------------------------------ store

CloudStore::CloudStore(const std::string& root, CloudStoreOptions options)
    : root_(abspath_normal(root)), options_(std::move(options)),
      readers_(options_.readers_kept, options_.reader_bytes_kept),
      stats_(fresh_counters()), t0_(0) {
  {
    const std::list<UniqueFd> above = hold_above_missing(root_);
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    if (ec) throw OSError(ec.value(), root_);
    // Before anything under the root is made or removed: a live store's
    // writes in progress look like a killed run's leftovers.
    root_locks_ = hold_root(root_);
  }
  scratch_ = std::make_unique<ScratchArea>(root_ + "/" + SCRATCH_DIR);
  owner_.adopt(take_owner_file(root_, scratch_->area()));
  record_owner("");
  remove_stale_beside(root_);
  // The journal outlives the run: it lies in the scratch area beside the
  // run directories, which no key can name and no listing enters.
  verdicts_ = std::make_shared<VerdictTable>(
      scratch_->area() + "/verdicts", scratch_->path(),
      [this](const std::string& key) -> std::optional<s3::FileIdentity> {
        try {
          struct stat st {};
          if (::stat(path(key).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
          return s3::FileIdentity::of(st);
        } catch (const ValueError&) {
          return std::nullopt;
        }
      },
      options_.verdicts_kept);
  listing_ = std::make_unique<ListingIndex>(scratch_->area() + "/listing", options_.listing_index_from,
                                            options_.listing_settle_ns, options_.listing_entries_kept,
                                            folder_gives_all);
  t0_ = now_seconds();
}

CloudStore::~CloudStore() {
  // The journal is written while the store (whose paths it asks) is whole;
  // a reply that outlives it keeps the table alone.
  try {
    verdicts_->write_journal(true);
  } catch (...) {
  }
}

const std::string& CloudStore::scratch_dir() const {
  // A scratch folder moved or removed under a live store (a clean-up) is
  // made again at once, before a write or a decode needs it: never a store
  // that fails every upload from then on.
  scratch_->restore();
  return scratch_->path();
}

void CloudStore::record_address(const std::string& url) { record_owner(url); }

void CloudStore::record_owner(const std::string& url) {
  // Rewritten in place: the lock belongs to this very file, so it is never
  // replaced by a rename.
  const std::string text = "pid " + std::to_string(::getpid()) + "\n" + (url.empty() ? "" : "url " + url + "\n");
  const std::string path = scratch_->area() + "/owner";
  try {
    if (::ftruncate(owner_.get(), 0) != 0 || ::lseek(owner_.get(), 0, SEEK_SET) != 0) throw_os_error(path);
    write_all(owner_.get(), text, path);
  } catch (const OSError&) {
    // A full scratch: the refusal of a second store names no holder, and
    // the lock holds all the same.
  }
}

std::string CloudStore::path(const std::string& key, const std::string& suffix) const {
  if (!key_admitted(key)) invalid_key();
  const std::string p = abspath_normal(root_ + "/" + key + suffix);
  const bool inside = root_ == "/" || (p.size() > root_.size() && p.compare(0, root_.size(), root_) == 0 &&
                                       p[root_.size()] == '/');
  if (!inside) invalid_key();
  return p;
}

Upload CloudStore::begin_upload() const { return Upload(scratch_dir()); }

std::mutex& CloudStore::path_mutex(const std::string& path) const {
  return path_locks_[std::hash<std::string>{}(path) % path_locks_.size()];
}

void CloudStore::drop_reader(const std::string& key) {
  readers_.erase(key);
  verdicts_->forget(key);  // kept by the container's identity anyway; this frees it
}

namespace {

// `from` on the file system of the folder `dir`: itself, or a copy into a
// temporary name in `dir` (removed again unless released) when the two lie
// on different file systems or `copy` asks for one, so that the renames
// that make an object visible cannot fail for that.
class SameFileSystem {
 public:
  SameFileSystem(const std::string& from, const std::string& dir, bool copy) : path_(from) {
    struct stat a {}, b {};
    if (::stat(from.c_str(), &a) != 0) throw OSError(errno, from);
    if (::stat(dir.c_str(), &b) != 0) throw OSError(errno, dir);
    if (a.st_dev == b.st_dev && !copy) return;
    copy_.emplace(".part", part_prefix(), dir);
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw OSError(errno, from);
    std::vector<char> buf(1 << 20);
    while (true) {
      const ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw OSError(errno, from);
      if (n == 0) break;
      copy_->write(BytesView(buf.data(), static_cast<size_t>(n)));
    }
    if (::fchmod(copy_->fd(), a.st_mode & 0777) != 0) throw OSError(errno, dir);
    copy_->close();
    path_ = copy_->path();
  }
  const std::string& path() const { return path_; }
  bool copied() const { return copy_.has_value(); }
  // The name of this process's temporary files beside objects, which a
  // start removes once the process is gone.
  static std::string part_prefix() { return ".qv5put-" + std::to_string(::getpid()) + "-"; }

 private:
  std::string path_;
  std::optional<TempFile> copy_;
};

// Exchanges the two names atomically; false when the file system cannot.
bool exchange(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
  throw OSError(errno, b);
}

// Thrown where a rename between the scratch directory and a key's folder
// failed with EXDEV before anything was visible.
struct OtherMount {};

}  // namespace

void CloudStore::commit_pair(const std::string& work_dir, const std::string& staged_container,
                             const std::string& container, const std::string& sidecar_text,
                             const std::string& sidecar) const {
  const std::string folder = container.substr(0, container.rfind('/'));
  // The sidecar is written whole before anything is visible: a full disk
  // fails the put here, with the store as it was.
  const std::string staged_sidecar = work_dir + "/meta";
  {
    const UniqueFd fd(::open(staged_sidecar.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw OSError(errno, sidecar);
    write_all(fd.get(), sidecar_text, sidecar);
    if (::fchmod(fd.get(), 0666 & ~process_umask()) != 0) throw OSError(errno, sidecar);
  }
  // A key's folder can be another mount of the scratch directory's file
  // system (a bind mount inside the root): the device numbers agree, yet a
  // rename between the two fails with EXDEV. Nothing is visible when it
  // does, so the pair is copied into the folder and moved there instead.
  try {
    move_pair(work_dir, staged_container, staged_sidecar, container, sidecar, false);
  } catch (const OtherMount&) {
    move_pair(work_dir, staged_container, staged_sidecar, container, sidecar, true);
  }
}

void CloudStore::move_pair(const std::string& work_dir, const std::string& staged_container,
                           const std::string& staged_sidecar, const std::string& container,
                           const std::string& sidecar, bool copy) const {
  const std::string folder = container.substr(0, container.rfind('/'));
  const SameFileSystem new_container(staged_container, folder, copy);
  const SameFileSystem new_sidecar(staged_sidecar, folder, copy);
  // A rename that fails with EXDEV before anything is visible asks for the
  // copies; once they are made, it is a failure like any other.
  auto failed = [&](const std::string& path) -> OSError {
    if (errno == EXDEV && !new_container.copied()) throw OtherMount{};
    return OSError(errno, path);
  };

  // Then two renames, the first undone when the second fails. After an
  // exchange the staged name holds the old container until the scratch
  // directory (or the copy's temporary name) goes.
  enum { fresh, exchanged, moved_aside } how;
  std::string aside;  // the old container's second name, for moved_aside
  // Where the new container is a copy in the folder, the old one's second
  // name is there too: a link cannot cross into the scratch directory.
  std::optional<TempFile> aside_name;
  struct stat there {};
  if (::lstat(container.c_str(), &there) != 0) {
    if (::rename(new_container.path().c_str(), container.c_str()) != 0) throw failed(container);
    how = fresh;
  } else {
    bool swapped = false;
    try {
      swapped = exchange(new_container.path(), container);
    } catch (const OSError& e) {
      errno = e.err();
      throw failed(container);
    }
    if (swapped) {
      how = exchanged;
    } else {
      // No exchange on this file system: the old container keeps a second
      // name while the new one takes its place.
      if (new_container.copied()) {
        aside_name.emplace(".part", SameFileSystem::part_prefix(), folder);
        aside_name->close();
        aside = aside_name->path();
        ::unlink(aside.c_str());
      } else {
        aside = work_dir + "/old";
      }
      if (::link(container.c_str(), aside.c_str()) != 0) throw failed(container);
      if (::rename(new_container.path().c_str(), container.c_str()) != 0) throw OSError(errno, container);
      how = moved_aside;
    }
  }
  if (::rename(new_sidecar.path().c_str(), sidecar.c_str()) == 0) return;
  const int err = errno;
  switch (how) {
    case fresh: ::unlink(container.c_str()); break;
    case exchanged:
      try {
        exchange(new_container.path(), container);
      } catch (const OSError&) {
        // Left as it is: a sidecar that records another digest than the
        // container declares is never taken for it.
      }
      break;
    case moved_aside: ::rename(aside.c_str(), container.c_str()); break;
  }
  throw OSError(err, sidecar);
}

Json CloudStore::put(const std::string& key, BytesView data, const std::string& content_type) {
  path(key);  // an invalid key makes no scratch directory
  Upload upload = begin_upload();
  upload.write(data);
  return put(key, std::move(upload), content_type);
}

Json CloudStore::put(const std::string& key, Upload upload, const std::string& content_type) {
  PutOptions options;
  options.content_type = content_type;
  return put(key, std::move(upload), options);
}

namespace {

// Whether the files of a key can be made beside what the root holds: every
// folder on the way is a folder (or not there yet) and neither the container
// nor the sidecar name is a folder of other keys.
void check_no_clash(const std::string& root, const std::string& container, const std::string& sidecar) {
  for (size_t at = container.find('/', root.size() + 1); at != std::string::npos; at = container.find('/', at + 1)) {
    struct stat st {};
    if (::stat(container.substr(0, at).c_str(), &st) != 0) break;  // nothing further down exists either
    if (!S_ISDIR(st.st_mode)) throw KeyConflict("a folder of the key is an object");
  }
  for (const std::string* p : {&container, &sidecar}) {
    struct stat st {};
    if (::lstat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw KeyConflict("the key names a folder of other keys");
  }
}

}  // namespace

std::optional<std::pair<std::string, int64_t>> CloudStore::validators(const std::string& key) const {
  const std::optional<StoredObject> object = find(key);
  if (!object) return std::nullopt;
  return validators(*object);
}

std::optional<std::pair<std::string, int64_t>> CloudStore::validators(const StoredObject& object) const {
  const std::optional<s3::Validators> v = condition_view(object);
  if (!v) return std::nullopt;
  return std::make_pair(v->etag, v->last_modified.value_or(0));
}

std::optional<s3::Validators> CloudStore::condition_view(const StoredObject& object) const {
  const Json m = meta(object);
  if (!m.is_object()) return std::nullopt;
  const Json* sha = json_member(m, "sha256");
  const Json* ts = json_member(m, "ts");
  const Json* size = json_member(m, "orig_bytes");
  s3::Validators v;
  v.etag = sha && sha->is_string() ? "\"" + sha->get<std::string>().substr(0, 32) + "\"" : "";
  v.last_modified =
      ts && ts->is_number_integer() ? ts->get<int64_t>() : static_cast<int64_t>(object.st.st_mtim.tv_sec);
  if (size && size->is_number_unsigned()) v.size = size->get<uint64_t>();
  return v;
}

std::optional<s3::Validators> CloudStore::condition_view(const std::string& key) const {
  const std::optional<StoredObject> object = find(key);
  if (!object) return std::nullopt;
  return condition_view(*object);
}

std::optional<s3::Validators> CloudStore::condition_view_held(const std::string& key) const {
  const std::optional<StoredObject> object = read_object(key);
  if (!object) return std::nullopt;
  return condition_view(*object);
}

int64_t StoredObject::modified_second() const {
  const Json* ts = sidecar && sidecar->is_object() ? json_member(*sidecar, "ts") : nullptr;
  if (ts && ts->is_number_integer()) return ts->get<int64_t>();
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

bool StoredObject::alone_in_second() const {
  if (!sidecar || !sidecar->is_object()) return false;
  const Json* ts = json_member(*sidecar, "ts");
  const Json* shared = json_member(*sidecar, "ts_shared");
  return ts && ts->is_number_integer() && (!shared || (shared->is_boolean() && !shared->get<bool>()));
}

bool CloudStore::second_shared(const std::string& key, int64_t second) {
  bool removed_in_it = false;
  {
    std::lock_guard<std::mutex> hold(removed_lock_);
    const auto removed = removed_seconds_.find(key);
    removed_in_it = removed != removed_seconds_.end() && removed->second >= second;
    if (removed != removed_seconds_.end()) removed_seconds_.erase(removed);
  }
  // The version in place (read under the key's lock the caller holds) is
  // the last made before this one: any other of this second was it, or was
  // removed before it was made.
  if (const std::optional<StoredObject> before = read_object(key)) return before->modified_second() >= second;
  // None: one may have been removed in this second, by this run or by an
  // earlier one over this root, which told this run nothing, should this
  // run have started in it.
  return removed_in_it || second <= static_cast<int64_t>(t0_);
}

std::optional<StoredObject> CloudStore::find(const std::string& key) const {
  // A write moves the container and writes the sidecar under this lock:
  // what is read under it is one object's pair.
  std::lock_guard<std::mutex> one_path(path_mutex(path(key)));
  return read_object(key);
}

std::optional<StoredObject> CloudStore::read_object(const std::string& key) const {
  StoredObject o;
  o.key = key;
  o.container = path(key);
  auto fd = std::make_shared<UniqueFd>(::open(o.container.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd->get() < 0 || ::fstat(fd->get(), &o.st) != 0 || !S_ISREG(o.st.st_mode)) return std::nullopt;
  o.fd = std::move(fd);
  // A sidecar that is no map says nothing that can be used.
  if (std::optional<Json> side = read_sidecar(path(key, META_SUFFIX)); side && side->is_object())
    o.sidecar = std::move(side);
  const Json* sha = o.sidecar && o.sidecar->is_object() ? json_member(*o.sidecar, "sha256") : nullptr;
  if (sha && sha->is_string()) {
    const std::string hex = sha->get<std::string>();
    const bool digits = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                        });
    if (digits) o.recorded_sha256 = hex;
  }
  // A sidecar that records another digest than the container declares
  // belongs to another object (a kill between the two writes, a container
  // copied over this one): the container is the object, so its size, tag
  // and type are learnt from it, never from that sidecar, by every road
  // (GET, HEAD, conditions, the listing).
  if (o.sidecar) {
    const std::optional<std::string> declared = declared_sha256(o);
    if (declared && (!sha || !sha->is_string() || sha->get<std::string>() != *declared)) {
      o.sidecar.reset();
      o.recorded_sha256.reset();
    }
  }
  return o;
}

void CloudStore::check_put(const std::string& key, const PutOptions& options) const {
  const std::string container = path(key);
  const std::string sidecar = path(key, META_SUFFIX);
  // The sidecar is JSON text: both must be text before anything moves.
  if (!utf8_valid(key)) throw UnicodeDecodeError("the key is not UTF-8 text");
  if (!utf8_valid(options.content_type)) throw UnicodeDecodeError("the content type is not UTF-8 text");
  for (const auto& [name, value] : options.representation)
    if (!utf8_valid(value)) throw UnicodeDecodeError("the " + name + " is not UTF-8 text");
  check_no_clash(root_, container, sidecar);
  if (options.condition) options.condition(condition_view(key));
}

Json CloudStore::put(const std::string& key, Upload upload, const PutOptions& options) {
  const std::string& content_type = options.content_type;
  const std::string container = path(key);
  const std::string sidecar = path(key, META_SUFFIX);
  // Refused before any work when it is plain already; asked again under
  // the key's lock below.
  check_put(key, options);
  upload.close();
  const std::string in = upload.path();
  const std::string out = upload.dir() + "/out.qv5";
  const std::string chk = upload.dir() + "/chk";
  const uint64_t orig = upload.size();

  // A write nobody waits for any more stops at the engine's next look at
  // the flag, on every thread its work runs on; the upload's directory goes
  // with it.
  std::optional<CancelWatch> watch;
  if (options.called_off) watch.emplace(options.called_off);
  const CancelScope scope(watch ? watch->flag() : current_cancel());
  const Selection chosen = options_.engine.auto_select(in, "query");
  cancel_point();
  const auto written =
      compress_unless_refused(options_.engine, chosen.domain, in, out, kept_queryable_options(chosen));
  cancel_point();
  // The engine refused its own output (a reconstruction mismatch): for a
  // service that is a failed write, not the end of the process.
  if (!written) throw RuntimeError("verify_failed");
  const uint64_t stored = *written;
  options_.engine.decompress(out, chk, decode_ceiling(options_.max_put_bytes, orig));
  if (sha256_file(chk) != upload.sha256()) throw RuntimeError("verify_failed");
  // The codec the container holds, as its reply and its sidecar name it:
  // the raw fallback where the selected codec did not pay. Only a file
  // that names no codec (written by an engine of another format put in
  // place of this one) is named by the codec it was asked for.
  const std::string codec = written_codec(out).value_or(chosen.domain);
  // Asked once more, now, before anything is moved into place.
  if (watch && watch->called_off()) throw Cancelled();

  Json m = Json::object();
  m["key"] = key;
  m["content_type"] = content_type;
  m["orig_bytes"] = orig;
  m["compressed_bytes"] = stored;
  m["ratio"] = storage_ratio(orig, stored);
  m["sha256"] = upload.sha256();
  m["codec"] = codec;
  // The members after the time, which is taken last, once the version is
  // about to be put in place.
  Json after_time = Json::object();
  for (const auto& [name, value] : options.representation) after_time[representation_member(name)] = value;
  if (!options.user_meta.empty()) {
    Json user = Json::object();
    // Header values arrive one byte per character.
    for (const auto& [name, value] : options.user_meta) user[latin1_to_utf8(name)] = latin1_to_utf8(value);
    after_time["user_meta"] = std::move(user);
  }
  std::optional<Verdict> checked;
  {
    std::lock_guard<std::mutex> one_path(path_mutex(container));
    check_no_clash(root_, container, sidecar);
    if (options.condition) options.condition(condition_view_held(key));
    std::error_code ec;
    const std::string parent = container.substr(0, container.rfind('/'));
    struct stat folder {};
    // Whatever comes of the write, the listing reads its folders again.
    const FolderChanged told{*this, key, ::stat(parent.c_str(), &folder) != 0};
    std::filesystem::create_directories(parent, ec);
    if (ec) throw OSError(ec.value(), parent);
    // The version's time is the moment it is put in place, in the sidecar
    // to the second and on its container to the nanosecond: how long ago a
    // version was made (whether a date sent back still names it alone) is
    // then read from the container a reply is served from, never taken to
    // be when its compression happened to end.
    struct timespec at {};
    ::clock_gettime(CLOCK_REALTIME, &at);
    m["ts"] = static_cast<int64_t>(at.tv_sec);
    if (second_shared(key, static_cast<int64_t>(at.tv_sec))) m["ts_shared"] = true;
    for (auto& [name, value] : after_time.items()) m[name] = std::move(value);
    const struct timespec times[2] = {{0, UTIME_OMIT}, at};
    if (::utimensat(AT_FDCWD, out.c_str(), times, 0) != 0) throw_os_error(out);
    // The file the check above decoded: where it is the one now in place
    // (renamed, not copied), what the check found is the object's account.
    const UniqueFd made(::open(out.c_str(), O_RDONLY | O_CLOEXEC));
    commit_pair(upload.dir(), out, container, json_dumps(m), sidecar);
    struct stat mine {}, there {};
    if (made.get() >= 0 && ::fstat(made.get(), &mine) == 0 && ::stat(container.c_str(), &there) == 0 &&
        same_file(mine, there)) {
      checked.emplace();
      checked->id = s3::FileIdentity::of(there);
      checked->orig_bytes = orig;
      checked->sha256 = upload.sha256();
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    stats_["puts"] += 1;
    stats_["orig_bytes_in"] += static_cast<int64_t>(orig);
    stats_["stored_bytes"] += static_cast<int64_t>(stored);
    drop_reader(key);
  }
  if (checked) verdicts_->keep(key, *checked);
  return m;
}

bool CloudStore::remove(const std::string& key, const PutOptions::Condition& condition) {
  bool removed = false;
  std::optional<std::string> container, sidecar;
  try {
    container = path(key);
    sidecar = path(key, META_SUFFIX);
  } catch (const ValueError&) {
  }
  std::optional<int64_t> second;
  if (container) {
    // The object's account is settled before the key's lock is taken, so a
    // decode never holds it; under the lock it is then known, unless the
    // object changed meanwhile.
    if (condition) validators(key);
    std::lock_guard<std::mutex> one_path(path_mutex(*container));
    if (condition) condition(condition_view_held(key));
    const std::optional<StoredObject> gone = read_object(key);
    removed = ::unlink(container->c_str()) == 0;
    ::unlink(sidecar->c_str());
    if (removed && gone) second = gone->modified_second();
    folder_changed(key);
    // Told under the key's lock, so a write of the key made after the
    // removal finds it.
    if (second) {
      std::lock_guard<std::mutex> hold(removed_lock_);
      const int64_t now = static_cast<int64_t>(now_seconds());
      // A version removed in an earlier second can share no second with
      // one made from now on.
      std::erase_if(removed_seconds_, [&](const auto& entry) { return entry.second < now; });
      if (*second >= now) removed_seconds_[key] = *second;
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  drop_reader(key);
  if (removed) stats_["deletes"] += 1;
  return removed;
}

// ------------------------------------------------------------------ reads

MappedObject::MappedObject(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    throw OSError(e, path);
  }
  size_ = static_cast<size_t>(st.st_size);
  if (size_ > 0) {
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    if (data_ == MAP_FAILED) {
      const int e = errno;
      data_ = nullptr;
      ::close(fd);
      throw OSError(e, path);
    }
    // Sent once from front to back: read ahead, drop behind.
    ::madvise(data_, size_, MADV_SEQUENTIAL);
  }
  ::close(fd);
}

MappedObject::~MappedObject() {
  if (data_) ::munmap(data_, size_);
}

namespace {

// The decode ceiling of a stored object: its recorded size when the sidecar
// has one.
uint64_t object_ceiling(const std::optional<Json>& m, uint64_t max_put_bytes) {
  uint64_t orig_bytes = 0;
  if (m && m->is_object()) {
    const Json* orig = json_member(*m, "orig_bytes");
    if (orig && orig->is_number_unsigned()) orig_bytes = orig->get<uint64_t>();
  }
  return decode_ceiling(max_put_bytes, orig_bytes);
}

// A decode of a container that declares no digest is checked against the
// digest the sidecar records, so that a damaged or missing trailer never
// switches the check off.
void check_recorded(const StoredObject& object, const std::optional<std::string>& declared, BytesView data) {
  if (declared || !object.recorded_sha256) return;
  if (sha256_hex(data) != *object.recorded_sha256)
    throw QV5Error("INTEGRITY CHECK FAILED -- decoded bytes do not match the store's record of the object");
}

}  // namespace

std::optional<Bytes> CloudStore::get(const std::string& key) const {
  const std::optional<StoredObject> object = find(key);
  if (!object) return std::nullopt;
  const TempDirectory scratch("get-", scratch_dir());
  const std::string out = scratch.path() + "/out";
  options_.engine.decompress(object->read_path(), out, object_ceiling(object->sidecar, options_.max_put_bytes));
  Bytes data = read_file(out);
  check_recorded(*object, declared_sha256(*object), data);
  return data;
}

std::shared_ptr<const MappedObject> CloudStore::get_mapped(const std::string& key) const {
  const std::optional<StoredObject> object = find(key);
  if (!object) return nullptr;
  return get_mapped(*object);
}

std::shared_ptr<const MappedObject> CloudStore::get_mapped(const StoredObject& object) const {
  const TempDirectory scratch("get-", scratch_dir());
  const std::string out = scratch.path() + "/out";
  // The engine checks the whole decode against the container's digest
  // before the file is there, and the sidecar's stands in for a digest the
  // container does not declare: nothing unchecked is ever served.
  options_.engine.decompress(object.read_path(), out, object_ceiling(object.sidecar, options_.max_put_bytes));
  auto mapped = std::make_shared<const MappedObject>(out);
  check_recorded(object, declared_sha256(object), mapped->bytes());
  return mapped;
}

std::unique_ptr<PieceDecode> CloudStore::open_pieces(const std::string& key) const {
  const std::optional<StoredObject> object = find(key);
  if (!object) return nullptr;
  return open_pieces(*object);
}

std::unique_ptr<PieceDecode> CloudStore::open_pieces(const StoredObject& object, bool check_recorded) const {
  auto pieces =
      std::make_unique<PieceDecode>(object.read_path(), object_ceiling(object.sidecar, options_.max_put_bytes),
                                    // A large object's streams wait in the store's scratch, never in
                                    // the system's temporary directory.
                                    scratch_dir());
  if (check_recorded && !pieces->declared_digest() && object.recorded_sha256) {
    Bytes digest;
    for (size_t i = 0; i < object.recorded_sha256->size(); i += 2)
      digest.push_back(static_cast<char>(hex_value((*object.recorded_sha256)[i]) * 16 +
                                         hex_value((*object.recorded_sha256)[i + 1])));
    pieces->expect(std::move(digest));
  }
  return pieces;
}

std::optional<std::string> CloudStore::declared_sha256(const std::string& key) const {
  const std::optional<StoredObject> object = find(key);
  if (!object) return std::nullopt;
  return declared_sha256(*object);
}

std::optional<std::string> CloudStore::declared_sha256(const StoredObject& object) const {
  const off_t size = object.st.st_size;
  char tail[INTEG_LEN];
  if (size < static_cast<off_t>(INTEG_LEN) ||
      ::pread(object.fd->get(), tail, INTEG_LEN, size - static_cast<off_t>(INTEG_LEN)) !=
          static_cast<ssize_t>(INTEG_LEN))
    return std::nullopt;
  if (BytesView(tail + 32, INTEG_MAGIC.size()) != INTEG_MAGIC) return std::nullopt;
  return hex_encode(BytesView(tail, 32));
}

std::optional<Json> CloudStore::sidecar(const std::string& key) const {
  return read_sidecar(path(key, META_SUFFIX));
}

std::optional<Json> CloudStore::meta(const std::string& key) const {
  // Through find, so that a sidecar is used only beside its own container.
  const std::optional<StoredObject> object = find(key);  // an invalid key fails here
  if (!object) return std::nullopt;
  return meta(*object);
}

std::optional<Verdict> CloudStore::kept(const StoredObject& object) const {
  return verdicts_->find(object.key, s3::FileIdentity::of(object.st));
}

namespace {

DamagedObject refusal_of(VerdictTable& table, const std::string& key, const struct stat& st, const std::string& why) {
  const bool first = table.first_refusal(key, s3::FileIdentity::of(st));
  std::string sentence = "the object '" + key + "' cannot be read back: " + why;
  for (char& c : sentence)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return DamagedObject(sentence, first);
}

}  // namespace

DamagedObject CloudStore::refusal(const StoredObject& object, const std::string& why) const {
  return refusal_of(*verdicts_, object.key, object.st, why);
}

bool CloudStore::known(const StoredObject& object) const { return kept(object).has_value(); }

bool CloudStore::settled(const StoredObject& object) const {
  const std::optional<Verdict> k = kept(object);
  return k && !k->fault;
}

bool CloudStore::framed(const StoredObject& object) {
  char magic[4];
  return ::pread(object.fd->get(), magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
         BytesView(magic, sizeof magic) == MAGIC_STREAM;
}

void CloudStore::remember_failure(const StoredObject& object, const Error& e) const {
  if (const std::optional<DamagedObject> refused = failure_keeper(object)(e)) throw *refused;
}

std::function<std::optional<DamagedObject>(const Error&)> CloudStore::failure_keeper(const StoredObject& object) const {
  return [table = verdicts_, key = object.key, st = object.st](const Error& e) -> std::optional<DamagedObject> {
    if (!s3::about_the_object(e)) return std::nullopt;
    Verdict d;
    d.id = s3::FileIdentity::of(st);
    d.fault = s3::failure_words(e);
    table->keep(key, d);
    return refusal_of(*table, key, st, *d.fault);
  };
}

std::pair<uint64_t, std::string> CloudStore::settle(const StoredObject& object, PieceDecode& pieces) const {
  const Verdict d = decoded(object, &pieces);
  return {d.orig_bytes, d.sha256};
}

Verdict CloudStore::decoded(const StoredObject& object, PieceDecode* pieces) const {
  if (const std::optional<Verdict> k = kept(object)) {
    if (k->fault) throw refusal(object, *k->fault);
    return *k;
  }
  Verdict d;
  d.id = s3::FileIdentity::of(object.st);
  // What the container gives, whatever a sidecar beside it records (that
  // may change while the container stays): meta compares the two.
  StoredObject bare = object;
  bare.recorded_sha256.reset();
  try {
    if (pieces) {
      d.sha256 = hex_encode(pieces->run([&](BytesView piece) { d.orig_bytes += piece.size(); }));
    } else if (PieceDecode::takes(bare.read_path())) {
      // Counted as it is rebuilt, never held whole.
      d.sha256 = hex_encode(open_pieces(bare)->run([&](BytesView piece) { d.orig_bytes += piece.size(); }));
    } else {
      const auto data = get_mapped(bare);
      d.orig_bytes = data->bytes().size();
      d.sha256 = sha256_hex(data->bytes());
    }
  } catch (const Error& e) {
    if (!s3::about_the_object(e)) throw;
    d.fault = s3::failure_words(std::current_exception());
  }
  verdicts_->keep(object.key, d);
  if (d.fault) throw refusal(object, *d.fault);
  return d;
}

Json CloudStore::meta(const StoredObject& object) const {
  // Nothing is said of an object before a decode of this very file said
  // it can be read back: a sidecar, a trailer and a header that agree say
  // nothing of the bytes between them.
  const Verdict d = decoded(object);
  // A container without a trailer: its sidecar stands for it only where
  // the decode gave the digest recorded, as a GET checks it.
  if (object.sidecar && object.recorded_sha256 && *object.recorded_sha256 != d.sha256)
    throw refusal(object, "its decode does not give the digest the store recorded of it");
  // Its account comes through (a sidecar mended beside the same container).
  verdicts_->cleared(object.key);
  if (object.sidecar) {
    // The size and digest are what a GET sends, whatever the sidecar's
    // figures say: its digest goes with this container, a size beside it
    // that differs is damage of its own, never a length to announce.
    Json m = *object.sidecar;
    m["orig_bytes"] = d.orig_bytes;
    m["sha256"] = d.sha256;
    return m;
  }
  Json m = Json::object();
  m["key"] = object.key;
  m["content_type"] = "application/octet-stream";
  m["orig_bytes"] = d.orig_bytes;
  m["compressed_bytes"] = file_size(object.container).value_or(static_cast<uint64_t>(object.st.st_size));
  m["sha256"] = d.sha256;
  return m;
}

std::vector<std::string> CloudStore::list_keys(const std::string& prefix) const {
  return list_keys(prefix, std::nullopt, SIZE_MAX, nullptr);
}

FolderRead CloudStore::read_folder(const std::string& rel, const std::string& dir) const {
  static const std::string_view suffix = QV5_SUFFIX;
  FolderRead r;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return r;  // unreadable: skipped
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (rel.empty() && name == SCRATCH_DIR) continue;  // the store's own
    const std::string full = dir + "/" + name;
    // The entry's type from the folder where it gives one.
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat lst {};
      if (::lstat(full.c_str(), &lst) != 0) continue;
      is_dir = S_ISDIR(lst.st_mode);
      if (S_ISLNK(lst.st_mode)) {
        r.has_link = true;
        // A link to a directory is neither followed nor listed.
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      }
    }
    if (is_dir) {
      // No key lies under a folder whose name holds a control character.
      const std::string text = rel + name + "/";
      if (folder_gives(rel, text, true)) r.entries.add(text, true);
      continue;
    }
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string key = rel + name.substr(0, name.size() - suffix.size());
    // A name no key maps to is no object.
    if (folder_gives(rel, key, false)) r.entries.add(key, false);
  }
  ::closedir(d);
  r.entries.sort();
  return r;
}

void CloudStore::folder_changed(const std::string& key, bool made_folders) const {
  listing_->changed(key.substr(0, key.rfind('/') + 1));
  if (!made_folders) return;
  listing_->changed("");
  for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1))
    listing_->changed(key.substr(0, at + 1));
}

std::vector<std::string> CloudStore::list_keys(const std::string& prefix, const std::optional<std::string>& after,
                                               size_t limit, bool* cut) const {
  if (cut) *cut = false;
  std::vector<std::string> keys;
  // A folder's entries in key order (FolderEntries): no key of a folder
  // lies between a file's key and the next entry's (a key holds no "/"
  // where a name does), so a walk of the entries in this order, depth
  // first, gives every key in byte (code-point) order, and a page can stop
  // early.
  const auto starts = [](std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; };
  // The first entry at or past `bound` that may hold it: a folder whose
  // text begins `bound` sorts just before it (anything between would begin
  // with that text too, so hold a "/" in its name).
  const auto from = [&](const FolderEntries& entries, const std::string& bound, bool past) {
    size_t i = past ? entries.upper_bound(bound) : entries.lower_bound(bound);
    if (i > 0 && entries.folder(i - 1) && starts(bound, entries.text(i - 1))) --i;
    return i;
  };
  std::function<bool(const std::string&)> walk = [&](const std::string& rel) {
    const std::string dir = rel.empty() ? root_ : root_ + "/" + rel.substr(0, rel.size() - 1);
    const std::shared_ptr<const FolderEntries> entries =
        listing_->entries(rel, dir, [&] { return read_folder(rel, dir); });
    if (!entries) return true;
    size_t i = from(*entries, prefix, false);
    if (after) i = std::max(i, from(*entries, *after, true));
    for (; i < entries->size(); ++i) {
      const std::string_view text = entries->text(i);
      const bool folder = entries->folder(i);
      if (!starts(text, prefix) && !(folder && starts(prefix, text))) {
        if (text > prefix) break;  // so is every later entry
        continue;
      }
      // Nothing under it lies past the resume point.
      if (after && (folder ? text < *after && !starts(*after, text) : text <= *after)) continue;
      if (folder) {
        if (!walk(std::string(text))) return false;
        continue;
      }
      if (keys.size() == limit) {
        if (cut) *cut = true;
        return false;
      }
      keys.emplace_back(text);
    }
    return true;
  };
  walk("");
  return keys;
}

size_t CloudStore::object_count() const {
  size_t n = 0;
  for (const std::string& key : list_keys()) {
    struct stat st {};
    // A container that cannot be looked at now is counted, as the
    // listing would try it.
    if (::stat(path(key).c_str(), &st) != 0 || !verdicts_->refused(key, s3::FileIdentity::of(st))) ++n;
  }
  return n;
}

ReaderPair CloudStore::reader_for(const std::string& key) {
  const std::optional<StoredObject> object = find(key);
  if (!object) return {};
  return reader_for(*object);
}

ReaderPair CloudStore::reader_for(const StoredObject& object) {
  meta(object);  // the account every road asks: a damaged object is refused here
  {
    std::lock_guard<std::mutex> hold(lock_);
    const ReaderEntry* kept = readers_.find(object.key);
    if (kept && same_file(kept->st, object.st)) return {kept->reader, kept->names};
  }
  std::shared_ptr<const QV5Reader> reader;
  try {
    // The very file the account settled, whatever is at its path now.
    reader = std::make_shared<const QV5Reader>(object.read_path());
  } catch (const NotQueryable&) {
    return {};
  }
  std::vector<std::string> names;
  if (auto own = reader->column_names()) names.assign(own->begin(), own->end());
  std::lock_guard<std::mutex> hold(lock_);
  readers_.keep(object.key, ReaderEntry{object.st, reader, names}, static_cast<uint64_t>(object.st.st_size));
  return {reader, names};
}

void CloudStore::add_counts(std::initializer_list<std::pair<const char*, int64_t>> deltas) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [name, delta] : deltas) stats_.at(name) += delta;
}

Counters CloudStore::stats() const {
  std::lock_guard<std::mutex> hold(lock_);
  return stats_;
}

bool CloudStore::cached(const std::string& key) const {
  std::lock_guard<std::mutex> hold(lock_);
  return readers_.contains(key);
}

size_t CloudStore::verdicts_in_memory() const { return verdicts_->in_memory(); }

}  // namespace qv5::cloud
