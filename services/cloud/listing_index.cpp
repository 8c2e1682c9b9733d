#include "services/cloud/listing_index.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "core/errors.hpp"
#include "core/files.hpp"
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

ListingIndex::ListingIndex(std::string dir, size_t index_from, int64_t settle_ns, size_t entries_kept)
    : dir_(std::move(dir)), index_from_(index_from), settle_ns_(settle_ns), entries_kept_(entries_kept) {}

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
    }
  }
  if (std::shared_ptr<const FolderEntries> loaded = load(rel, id)) {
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

std::shared_ptr<const FolderEntries> ListingIndex::load(const std::string& rel, const s3::FileIdentity& id) const {
  const std::string file = file_of(rel);
  Bytes text;
  try {
    text = read_file(file);
  } catch (const OSError&) {
    return nullptr;  // none (or none readable): the folder is read
  }
  std::string_view rest(text), line;
  auto entries = std::make_shared<FolderEntries>();
  const bool whole = [&] {
    if (!next_line(rest, line) || line != INDEX_HEAD) return false;
    if (!next_line(rest, line)) return false;
    const size_t count_at = line.rfind(' ');
    if (count_at == std::string_view::npos) return false;
    size_t count = 0;
    const std::string_view digits = line.substr(count_at + 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), count).ptr != digits.data() + digits.size())
      return false;
    // Another folder's identity: the folder changed since it was written.
    if (line != identity_line(id, count)) return false;
    if (!next_line(rest, line) || line != rel) return false;
    // Never more entries than the file has lines for.
    if (count > rest.size() / 2) return false;
    entries->reserve(count);
    for (size_t i = 0; i < count; ++i) {
      if (!next_line(rest, line) || line.size() < 2 || (line[0] != 'k' && line[0] != 'd')) return false;
      FolderEntry e{std::string(line.substr(1)), line[0] == 'd'};
      if (!entries->empty() && !(entries->back().text < e.text)) return false;
      entries->push_back(std::move(e));
    }
    return next_line(rest, line) && line == "end" && rest.empty();
  }();
  if (!whole) {
    // Of no use now or later: the next read that may keep the folder writes it again.
    ::unlink(file.c_str());
    return nullptr;
  }
  return entries;
}

void ListingIndex::save(const std::string& rel, const s3::FileIdentity& id, const FolderEntries& entries) const {
  std::string text = std::string(INDEX_HEAD) + "\n" + identity_line(id, entries.size()) + "\n" + rel + "\n";
  for (const FolderEntry& e : entries) {
    text += e.folder ? 'd' : 'k';
    text += e.text;
    text += '\n';
  }
  text += "end\n";
  try {
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(dir_);
    atomic_write(file_of(rel), text);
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
