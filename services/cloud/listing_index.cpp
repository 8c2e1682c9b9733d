#include "services/cloud/listing_index.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/program.hpp"
#include "core/sha256.hpp"

namespace qv5::cloud {

namespace {

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// The next line of `text` (without its end), advancing past it; false at
// the end or before a line without one.
bool next_line(std::string_view& text, std::string_view& line) {
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return false;
  line = text.substr(0, nl);
  text.remove_prefix(nl + 1);
  return true;
}

std::string identity_line(const s3::FileIdentity& id, size_t count) {
  std::string s;
  for (const int64_t v : {static_cast<int64_t>(id.dev), static_cast<int64_t>(id.ino), static_cast<int64_t>(id.size),
                          static_cast<int64_t>(id.mtime.tv_sec), static_cast<int64_t>(id.mtime.tv_nsec),
                          static_cast<int64_t>(id.ctime.tv_sec), static_cast<int64_t>(id.ctime.tv_nsec)})
    s += std::to_string(v) + " ";
  return s + std::to_string(count);
}

}  // namespace

void FolderEntries::add(std::string_view text, bool folder) {
  spans_.push_back({buf_.size(), static_cast<uint32_t>(text.size()), folder});
  buf_ += text;
}

void FolderEntries::sort() {
  std::sort(spans_.begin(), spans_.end(), [this](const Span& x, const Span& y) {
    return std::string_view(buf_).substr(x.at, x.size) < std::string_view(buf_).substr(y.at, y.size);
  });
}

size_t FolderEntries::lower_bound(std::string_view t) const {
  size_t lo = 0, hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (text(mid) < t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

size_t FolderEntries::upper_bound(std::string_view t) const {
  size_t lo = 0, hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (!(t < text(mid))) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

ListingIndex::ListingIndex(std::string dir, size_t index_from, int64_t settle_ns, size_t entries_kept,
                           FolderGives gives)
    : dir_(std::move(dir)),
      gives_(std::move(gives)),
      index_from_(index_from),
      settle_ns_(settle_ns),
      entries_kept_(entries_kept) {}

std::atomic<uint64_t>& ListingIndex::writes_of(const std::string& rel) {
  return writes_[std::hash<std::string>{}(rel) % writes_.size()];
}

void ListingIndex::changed(const std::string& rel) { writes_of(rel).fetch_add(1); }

std::string ListingIndex::file_of(const std::string& rel) const { return dir_ + "/" + sha256_hex(rel); }

std::shared_ptr<const FolderEntries> ListingIndex::entries(const std::string& rel, const std::string& path,
                                                           const std::function<FolderRead()>& read) {
  // In this order: a write counted after this reading, or a change of the
  // folder after its status is taken, makes what is kept now stale.
  const uint64_t writes = writes_of(rel).load();
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  const s3::FileIdentity id = s3::FileIdentity::of(st);
  bool stale = false;
  {
    std::lock_guard<std::mutex> held(lock_);
    if (const auto it = held_.find(rel); it != held_.end()) {
      if (it->second.id == id && it->second.writes == writes) {
        recent_.splice(recent_.begin(), recent_, it->second.order);
        return it->second.entries;
      }
      held_entries_ -= it->second.entries->size();
      recent_.erase(it->second.order);
      held_.erase(it);
      stale = true;
    }
  }
  // The file holds what memory held: stale as well, whatever identity it records.
  if (stale) ::unlink(file_of(rel).c_str());
  if (std::shared_ptr<const FolderEntries> loaded = stale ? nullptr : load(rel, id)) {
    std::lock_guard<std::mutex> held(lock_);
    hold(rel, id, writes, loaded);
    return loaded;
  }
  FolderRead r = read();
  ++folders_read_;
  auto entries = std::make_shared<const FolderEntries>(std::move(r.entries));
  const int64_t settled_before = nanoseconds(now) - settle_ns_;
  const bool settled = nanoseconds(st.st_mtim) < settled_before && nanoseconds(st.st_ctim) < settled_before;
  if (entries->size() >= index_from_ && settled && !r.has_link) {
    save(rel, id, *entries);
    std::lock_guard<std::mutex> held(lock_);
    hold(rel, id, writes, entries);
  }
  return entries;
}

std::string index_text(const std::string& rel, const s3::FileIdentity& id, const FolderEntries& entries) {
  std::string text = std::string(INDEX_HEAD) + "\n" + identity_line(id, entries.size()) + "\n" + rel + "\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    text += entries.folder(i) ? 'd' : 'k';
    text += entries.text(i);
    text += '\n';
  }
  return text + "end " + sha256_hex(text) + "\n";
}

std::optional<FolderEntries> parse_index(std::string text, const std::string& rel, const s3::FileIdentity& id) {
  // The digest first: nothing of a file that is not whole is read.
  constexpr size_t trailer = 4 + 64 + 1;  // "end " + digest + "\n"
  const std::string_view all(text);
  if (all.size() < trailer || all.substr(all.size() - trailer, 4) != "end " || all.back() != '\n') return std::nullopt;
  const std::string_view body = all.substr(0, all.size() - trailer);
  if (all.substr(all.size() - trailer + 4, 64) != sha256_hex(body)) return std::nullopt;
  std::string_view rest = body, line;
  if (!next_line(rest, line) || line != INDEX_HEAD) return std::nullopt;
  if (!next_line(rest, line)) return std::nullopt;
  const size_t count_at = line.rfind(' ');
  if (count_at == std::string_view::npos) return std::nullopt;
  size_t count = 0;
  const std::string_view digits = line.substr(count_at + 1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), count).ptr != digits.data() + digits.size())
    return std::nullopt;
  // Another identity: the folder changed since it was written.
  if (line != identity_line(id, count)) return std::nullopt;
  if (!next_line(rest, line) || line != rel) return std::nullopt;
  // Never more entries than the text has lines for.
  if (count > rest.size() / 2) return std::nullopt;
  FolderEntries entries;
  entries.spans_.reserve(count);
  std::string_view last;
  for (size_t i = 0; i < count; ++i) {
    if (!next_line(rest, line) || line.size() < 2 || (line[0] != 'k' && line[0] != 'd')) return std::nullopt;
    const std::string_view entry = line.substr(1);
    if (i > 0 && !(last < entry)) return std::nullopt;
    last = entry;
    entries.spans_.push_back({static_cast<size_t>(entry.data() - all.data()), static_cast<uint32_t>(entry.size()),
                              line[0] == 'd'});
  }
  if (!rest.empty()) return std::nullopt;
  // The entries point into the text, which they now hold.
  entries.buf_ = std::move(text);
  return entries;
}

std::shared_ptr<const FolderEntries> ListingIndex::load(const std::string& rel, const s3::FileIdentity& id) const {
  const std::string file = file_of(rel);
  Bytes text;
  try {
    text = read_file(file);
  } catch (const OSError&) {
    return nullptr;  // none (or none readable): the folder is read
  }
  std::optional<FolderEntries> entries = parse_index(std::move(text), rel, id);
  if (!entries) {
    // Of no use now or later: the next read that may keep the folder writes it again.
    ::unlink(file.c_str());
    return nullptr;
  }
  // Whole and sealed, yet not what the store wrote: a digest proves the
  // file whole, not that its entries are the folder's.
  if (!gives_(rel, *entries)) {
    ::unlink(file.c_str());
    err_line("warning: the listing index " + file + " of the folder '" + rel +
             "' holds an entry no read of the folder gives; it is removed and the folder is read");
    return nullptr;
  }
  return std::make_shared<const FolderEntries>(std::move(*entries));
}

void ListingIndex::save(const std::string& rel, const s3::FileIdentity& id, const FolderEntries& entries) const {
  try {
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(dir_);
    atomic_write(file_of(rel), index_text(rel, id, entries));
  } catch (const OSError&) {
    // A full scratch: the folder is kept in memory alone, and read again
    // after a restart.
  }
}

void ListingIndex::hold(const std::string& rel, const s3::FileIdentity& id, uint64_t writes,
                        std::shared_ptr<const FolderEntries> entries) {
  if (const auto it = held_.find(rel); it != held_.end()) {
    held_entries_ -= it->second.entries->size();
    recent_.erase(it->second.order);
    held_.erase(it);
  }
  recent_.push_front(rel);
  held_entries_ += entries->size();
  held_.emplace(rel, Held{id, writes, std::move(entries), recent_.begin()});
  // The folder just used stays, however large.
  while (held_entries_ > entries_kept_ && recent_.size() > 1) {
    const auto it = held_.find(recent_.back());
    held_entries_ -= it->second.entries->size();
    held_.erase(it);
    recent_.pop_back();
  }
}

}  // namespace qv5::cloud
