#include "services/cloud/verdicts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/program.hpp"
#include "core/sha256.hpp"

namespace qv5::cloud {

namespace {

// Verdicts found but not yet in the journal, before it is written anyway;
// past kUnwrittenMost (a journal that cannot be written) new ones stay in
// memory's recent list alone.
constexpr size_t kUnwrittenLeast = 2048;
constexpr size_t kUnwrittenMost = 32768;
// Refused objects remembered (a few hundred bytes each).
constexpr size_t kRefusalsKept = 16384;
// The longest journal line read: a key is at most a few KiB even escaped.
constexpr size_t kLongestLine = size_t{1} << 16;
// Seconds after which verdicts found are written even when few.
constexpr int64_t kWriteAfterSeconds = 60;
constexpr int64_t kRetryAfterSeconds = 5;

int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string checksum(std::string_view text) { return sha256_hex(text).substr(0, 16); }

// The journal line of `key` (with its newline); nullopt for a key that JSON
// text cannot hold.
std::optional<std::string> line_of(const std::string& key, const Verdict& v) {
  Json a = Json::array();
  a.push_back(key);
  a.push_back(static_cast<uint64_t>(v.id.dev));
  a.push_back(static_cast<uint64_t>(v.id.ino));
  a.push_back(static_cast<int64_t>(v.id.size));
  a.push_back(static_cast<int64_t>(v.id.mtime.tv_sec));
  a.push_back(static_cast<int64_t>(v.id.mtime.tv_nsec));
  a.push_back(static_cast<int64_t>(v.id.ctime.tv_sec));
  a.push_back(static_cast<int64_t>(v.id.ctime.tv_nsec));
  a.push_back(v.orig_bytes);
  a.push_back(v.sha256);
  if (v.fault)
    a.push_back(*v.fault);
  else
    a.push_back(nullptr);
  try {
    const std::string text = json_dumps(a);
    return text + "\t" + checksum(text) + "\n";
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

bool hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A journal line (without its newline) as key and verdict; nullopt unless
// its checksum holds and every field has its type.
std::optional<std::pair<std::string, Verdict>> parse_line(std::string_view line) {
  const size_t tab = line.rfind('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::string_view text = line.substr(0, tab);
  if (line.substr(tab + 1) != checksum(text)) return std::nullopt;
  try {
    const Json a = json_loads(text);
    if (!a.is_array() || a.size() != 11 || !a[0].is_string() || !a[9].is_string()) return std::nullopt;
    for (size_t i = 1; i <= 8; ++i)
      if (!a[i].is_number_integer()) return std::nullopt;
    for (size_t i : {1, 2, 8})
      if (!a[i].is_number_unsigned()) return std::nullopt;
    if (!a[10].is_null() && !a[10].is_string()) return std::nullopt;
    Verdict v;
    v.id.present = true;
    v.id.dev = static_cast<dev_t>(a[1].get<uint64_t>());
    v.id.ino = static_cast<ino_t>(a[2].get<uint64_t>());
    v.id.size = static_cast<off_t>(a[3].get<int64_t>());
    v.id.mtime = {static_cast<time_t>(a[4].get<int64_t>()), static_cast<long>(a[5].get<int64_t>())};
    v.id.ctime = {static_cast<time_t>(a[6].get<int64_t>()), static_cast<long>(a[7].get<int64_t>())};
    v.orig_bytes = a[8].get<uint64_t>();
    v.sha256 = a[9].get<std::string>();
    if (a[10].is_string()) v.fault = a[10].get<std::string>();
    if (!v.fault && !hex64(v.sha256)) return std::nullopt;
    return std::make_pair(a[0].get<std::string>(), std::move(v));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The line that starts at `pos` (without its newline) and where the next
// one starts; nullopt when none ends before `limit` or within kLongestLine.
std::optional<std::pair<std::string, off_t>> line_at(int fd, off_t pos, off_t limit) {
  std::string line;
  char buf[4096];
  while (pos + static_cast<off_t>(line.size()) < limit && line.size() < kLongestLine) {
    const off_t at = pos + static_cast<off_t>(line.size());
    const size_t want = static_cast<size_t>(std::min<off_t>(sizeof buf, limit - at));
    const ssize_t n = ::pread(fd, buf, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    const std::string_view got(buf, static_cast<size_t>(n));
    const size_t nl = got.find('\n');
    if (nl != std::string_view::npos) {
      line.append(got.substr(0, nl));
      return std::make_pair(std::move(line), pos + static_cast<off_t>(line.size()) + 1);
    }
    line.append(got);
  }
  return std::nullopt;
}

// Where the first line starting at or after `pos` starts (`pos` itself
// when a line ends just before it); `limit` when none does before it.
off_t line_start_from(int fd, off_t pos, off_t limit) {
  char buf[4096];
  for (off_t at = pos - 1; at < limit;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(sizeof buf, limit - at));
    const ssize_t n = ::pread(fd, buf, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return limit;
    const std::string_view got(buf, static_cast<size_t>(n));
    const size_t nl = got.find('\n');
    if (nl != std::string_view::npos) return at + static_cast<off_t>(nl) + 1;
    at += n;
  }
  return limit;
}

// Reads a file front to back in pieces, a line at a time (by offset: the
// descriptor is shared with lookups).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its newline; nullopt at the end (a last line
  // without a newline is not one: a write cut short).
  std::optional<std::string_view> next() {
    while (true) {
      const size_t nl = buf_.find('\n', at_);
      if (nl != std::string::npos) {
        const std::string_view line(buf_.data() + at_, nl - at_);
        at_ = nl + 1;
        return line;
      }
      if (eof_) return std::nullopt;
      buf_.erase(0, at_);
      at_ = 0;
      if (buf_.size() > kLongestLine) return std::nullopt;
      const size_t had = buf_.size();
      buf_.resize(had + (1 << 20));
      ssize_t n = 0;
      do {
        n = ::pread(fd_, buf_.data() + had, buf_.size() - had, offset_);
      } while (n < 0 && errno == EINTR);
      buf_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0)
        eof_ = true;
      else
        offset_ += n;
    }
  }

 private:
  int fd_;
  off_t offset_ = 0;
  std::string buf_;
  size_t at_ = 0;
  bool eof_ = false;
};

// The journal at `path` opened for reading when it is a regular file of
// this user (never through a link); -1 otherwise.
int open_own(const std::string& path, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

VerdictTable::VerdictTable(std::string journal, std::string run_dir,
                           std::function<std::optional<s3::FileIdentity>(const std::string&)> current, size_t kept)
    : journal_(std::move(journal)),
      run_dir_(std::move(run_dir)),
      current_(std::move(current)),
      kept_(std::max<size_t>(kept, 1)),
      last_write_(steady_seconds()) {
  std::lock_guard<std::mutex> hold(journal_mutex_);
  open_journal();
}

VerdictTable::~VerdictTable() {
  try {
    // Not the final write: the store whose files it would ask of is gone.
    write_journal(false);
  } catch (...) {
    // Best effort: the verdicts are found again by a decode.
  }
}

void VerdictTable::open_journal() {
  struct stat st {};
  auto fd = std::make_shared<UniqueFd>(open_own(journal_, st));
  size_t lines = 0;
  bool damaged = false, usable = fd->get() >= 0;
  std::vector<std::pair<std::string, s3::FileIdentity>> faults;
  if (usable) {
    // Read once whole, front to back: the refused objects it names are
    // remembered, and whether every line holds.
    LineReader in(fd->get());
    const std::optional<std::string_view> head = in.next();
    usable = head && *head == JOURNAL_HEAD;
    std::string last;
    for (std::optional<std::string_view> line; usable && (line = in.next());) {
      const auto entry = parse_line(*line);
      if (!entry) {
        damaged = true;
        continue;
      }
      // Lookups halve the file by key: keys out of order make it foreign.
      if (lines > 0 && entry->first <= last) usable = false;
      last = entry->first;
      ++lines;
      if (entry->second.fault) faults.emplace_back(entry->first, entry->second.id);
    }
  }
  const bool present = fd->get() >= 0 || ::access(journal_.c_str(), F_OK) == 0;
  std::lock_guard<std::mutex> hold(lock_);
  if (usable) {
    journal_fd_ = std::move(fd);
    journal_size_ = st.st_size;
    journal_lines_ = lines;
    journal_damaged_ = damaged;
    for (const auto& [key, id] : faults) note_refused(key, id, false);
  } else {
    journal_fd_.reset();
    journal_size_ = 0;
    journal_lines_ = 0;
    journal_damaged_ = present;  // a foreign or damaged file is replaced
  }
}

std::optional<Verdict> VerdictTable::from_journal(const std::string& key, const s3::FileIdentity& id) const {
  std::shared_ptr<const UniqueFd> fd;
  off_t size = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    fd = journal_fd_;
    size = journal_size_;
  }
  if (!fd) return std::nullopt;
  // Lines start at `lo` and `hi` (or `hi` is the end); the key's line, if
  // any, lies between them.
  off_t lo = static_cast<off_t>(std::string_view(JOURNAL_HEAD).size() + 1), hi = size;
  while (lo < hi) {
    const off_t mid = lo + (hi - lo) / 2;
    off_t start = mid == lo ? lo : line_start_from(fd->get(), mid, hi);
    if (start >= hi) start = lo;  // no line starts in the upper half
    const auto line = line_at(fd->get(), start, hi);
    if (!line) return std::nullopt;
    const auto entry = parse_line(line->first);
    if (!entry) return std::nullopt;  // a damaged line: decoded again
    if (entry->first == key) {
      if (!(entry->second.id == id)) return std::nullopt;
      return entry->second;
    }
    if (entry->first < key)
      lo = line->second;
    else
      hi = start;
  }
  return std::nullopt;
}

std::optional<Verdict> VerdictTable::find(const std::string& key, const s3::FileIdentity& id) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (const auto it = index_.find(key); it != index_.end() && it->second->v.id == id) {
      recent_.splice(recent_.begin(), recent_, it->second);
      return it->second->v;
    }
    if (const auto it = unwritten_.find(key); it != unwritten_.end() && it->second.id == id) return it->second;
  }
  std::optional<Verdict> v = from_journal(key, id);
  if (v) {
    std::lock_guard<std::mutex> hold(lock_);
    remember(key, *v);
  }
  return v;
}

void VerdictTable::remember(const std::string& key, const Verdict& v) {
  if (const auto it = index_.find(key); it != index_.end()) {
    it->second->v = v;
    recent_.splice(recent_.begin(), recent_, it->second);
    return;
  }
  recent_.push_front(Recent{key, v});
  index_[key] = recent_.begin();
  if (recent_.size() > kept_) {
    index_.erase(recent_.back().key);
    recent_.pop_back();
  }
}

void VerdictTable::keep(const std::string& key, const Verdict& v) {
  bool write = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    remember(key, v);
    if (unwritten_.size() < kUnwrittenMost || unwritten_.count(key)) unwritten_[key] = v;
    if (v.fault) note_refused(key, v.id, false);
    // Written in batches that grow with the journal, so that writing it
    // costs a few times its size in all, however many verdicts it holds.
    const size_t batch = std::clamp(journal_lines_ / 4, kUnwrittenLeast, kUnwrittenMost);
    const int64_t now = steady_seconds();
    // A journal that cannot be written (a full disk) is tried again
    // after a pause, not on every verdict.
    write = (unwritten_.size() >= batch || now - last_write_ >= kWriteAfterSeconds) &&
            now - write_failed_at_ >= kRetryAfterSeconds;
  }
  if (write && journal_mutex_.try_lock()) {
    std::lock_guard<std::mutex> held(journal_mutex_, std::adopt_lock);
    try_write_held(false);
  }
}

void VerdictTable::forget(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  if (const auto it = index_.find(key); it != index_.end()) {
    recent_.erase(it->second);
    index_.erase(it);
  }
  unwritten_.erase(key);
  if (const auto it = refusals_.find(key); it != refusals_.end()) {
    refusal_order_.erase(it->second.order);
    refusals_.erase(it);
  }
}

void VerdictTable::write_journal(bool final) {
  std::lock_guard<std::mutex> held(journal_mutex_);
  try_write_held(final);
}

void VerdictTable::try_write_held(bool final) {
  try {
    write_journal_held(final);
  } catch (const std::exception& e) {
    bool tell = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      write_failed_at_ = steady_seconds();
      tell = !std::exchange(failure_told_, true);
    }
    // Serving goes on from memory; what is lost is the next run's
    // knowledge, so the operator is told once, with the cause.
    if (tell) {
      const auto* os = dynamic_cast<const OSError*>(&e);
      err_line("warning: the verdict journal " + journal_ + " is not kept (" +
               (os ? what_happened(*os) : error_sentence(e)) +
               "): objects decoded since its last write are decoded again after a restart");
    }
  }
}

void VerdictTable::write_journal_held(bool final) {
  std::map<std::string, Verdict> pending;
  {
    std::lock_guard<std::mutex> hold(lock_);
    last_write_ = steady_seconds();
    if (unwritten_.empty() && !journal_damaged_) return;
    pending = unwritten_;
  }
  // The journal as it is on disk, merged a line at a time, never read
  // whole.
  struct stat old_st {};
  const UniqueFd old(open_own(journal_, old_st));
  TempFile out(".tmp", "verdicts-", run_dir_);
  std::string buf = std::string(JOURNAL_HEAD) + "\n";
  size_t lines = 0;
  auto emit = [&](const std::string& text) {
    buf += text;
    ++lines;
    if (buf.size() >= (1 << 20)) {
      out.write(buf);
      buf.clear();
    }
  };
  auto emit_pending = [&](const std::string& key, const Verdict& v) {
    if (const auto text = line_of(key, v)) emit(*text);
  };
  auto it = pending.begin();
  if (old.get() >= 0) {
    // The lines that hold, in key order, the new verdicts taking the place
    // of a key's old line.
    LineReader in(old.get());
    if (in.next() == std::optional<std::string_view>(JOURNAL_HEAD)) {
      std::string last;
      bool any = false;
      for (std::optional<std::string_view> line; (line = in.next());) {
        auto entry = parse_line(*line);
        if (!entry || (any && entry->first <= last)) continue;
        any = true;
        last = entry->first;
        for (; it != pending.end() && it->first < entry->first; ++it) emit_pending(it->first, it->second);
        if (it != pending.end() && it->first == entry->first) continue;  // the newer verdict follows
        // The last write of a run drops the lines of files no longer there.
        if (final && !(current_(entry->first) == std::optional<s3::FileIdentity>(entry->second.id))) continue;
        emit(std::string(*line) + "\n");
      }
    }
  }
  for (; it != pending.end(); ++it) emit_pending(it->first, it->second);
  out.write(buf);
  out.close();
  out.commit(journal_);

  struct stat st {};
  auto fd = std::make_shared<UniqueFd>(open_own(journal_, st));
  std::lock_guard<std::mutex> hold(lock_);
  failure_told_ = false;
  if (fd->get() >= 0) {
    journal_fd_ = std::move(fd);
    journal_size_ = st.st_size;
    journal_lines_ = lines;
    journal_damaged_ = false;
  }
  for (const auto& [key, v] : pending) {
    const auto u = unwritten_.find(key);
    if (u != unwritten_.end() && u->second.id == v.id && u->second.fault == v.fault && u->second.sha256 == v.sha256)
      unwritten_.erase(u);
  }
}

void VerdictTable::note_refused(const std::string& key, const s3::FileIdentity& id, bool told) {
  if (const auto it = refusals_.find(key); it != refusals_.end()) {
    if (!(it->second.id == id)) {
      it->second.id = id;
      it->second.told = told;
    } else if (told) {
      it->second.told = true;
    }
    return;
  }
  const uint64_t order = next_order_++;
  refusals_[key] = Refusal{id, told, order};
  refusal_order_[order] = key;
  if (refusals_.size() > kRefusalsKept) {
    const auto oldest = refusal_order_.begin();
    refusals_.erase(oldest->second);
    refusal_order_.erase(oldest);
  }
}

bool VerdictTable::first_refusal(const std::string& key, const s3::FileIdentity& id) {
  std::lock_guard<std::mutex> hold(lock_);
  if (const auto it = refusals_.find(key); it != refusals_.end() && it->second.id == id)
    return !std::exchange(it->second.told, true);
  note_refused(key, id, true);
  return true;
}

bool VerdictTable::refused(const std::string& key, const s3::FileIdentity& id) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = refusals_.find(key);
  return it != refusals_.end() && it->second.id == id;
}

void VerdictTable::cleared(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  if (const auto it = refusals_.find(key); it != refusals_.end()) {
    refusal_order_.erase(it->second.order);
    refusals_.erase(it);
  }
}

size_t VerdictTable::in_memory() const {
  std::lock_guard<std::mutex> hold(lock_);
  return recent_.size() + unwritten_.size();
}

}  // namespace qv5::cloud
