// A large folder's entries kept in key order, so that a listing page costs
// what it lists instead of a read and a sort of the whole folder.
//
// A folder's entries are what the listing walks: a file gives its key, a
// folder the text every key under it begins with ("d/"). An index of a
// folder is its entries, sorted, with the identity the folder had when it
// was read (device, inode, size, modification and change times to the
// nanosecond). It answers for the folder only while the folder keeps that
// identity and no write of the store's own has changed it since (a count of
// such writes per folder, kept in memory):
//   - a change of a folder's entries (a create, remove or rename in it)
//     sets its change time to the clock's time, so an index read before the
//     change no longer matches. File system clocks are coarse (a change in
//     the same tick as the read keeps the time), so an index is kept only
//     when the folder's times lie `settle_ns` before the read began: any
//     change after the read then moves them;
//   - a folder that holds a link is never kept: what a link leads to (a
//     folder, which the listing leaves out, or a file) changes without the
//     folder changing.
// Kept are the folders of at least `index_from` entries (smaller ones cost
// little to read): in memory, the most recently used up to `entries_kept`
// entries in all, and each in a file of the index folder, so that a
// restarted store pages through a large folder without reading it whole.
//
// Index file, one per folder, named by the SHA-256 (hex) of the folder's
// text: the line INDEX_HEAD; the line "dev ino size mtime_s mtime_ns ctime_s
// ctime_ns count"; the folder's text ("" for the root, "a/b/" below it);
// `count` lines of an entry each, "k" and the key or "d" and the folder's
// text, in byte order; the line "end " and the SHA-256 (hex) of all the
// text before it. Entries hold no line end (a name with a control
// character maps to no key, and no folder so named is an entry). A file
// that is not whole in this form, or of another folder, is not used; one
// that is whole but holds an entry no read of the folder gives (a key the
// key rules refuse, such as one with a ".." segment, or a name of another
// folder) is removed, named in the log, and the folder is read.
#pragma once

#include <atomic>
#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/s3_common/refusals.hpp"

namespace qv5::cloud {

inline constexpr const char* INDEX_HEAD = "qv5 store listing 1";

// A folder's entries in byte order of their text, held in one buffer (an
// index file's text as read, or the names as a read found them): a large
// folder costs one allocation, not one per entry.
class FolderEntries {
 public:
  FolderEntries() = default;
  // Adds an entry: the key, or the folder's "rel/" when `folder`; sort()
  // puts them in order.
  void add(std::string_view text, bool folder);
  void sort();
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::string_view text(size_t i) const { return std::string_view(buf_).substr(spans_[i].at, spans_[i].size); }
  bool folder(size_t i) const { return spans_[i].folder; }
  // The first entry whose text is not before `t`, and the first after it.
  size_t lower_bound(std::string_view t) const;
  size_t upper_bound(std::string_view t) const;

 private:
  friend std::optional<FolderEntries> parse_index(std::string text, const std::string& rel,
                                                  const s3::FileIdentity& id);
  struct Span {
    size_t at;
    uint32_t size;
    bool folder;
  };
  std::string buf_;
  std::vector<Span> spans_;
};

// A folder as a read found it.
struct FolderRead {
  FolderEntries entries;  // sorted
  bool has_link = false;  // an entry is a link (the folder is never kept)
};

// The index file's text of the folder `rel` with identity `id`.
std::string index_text(const std::string& rel, const s3::FileIdentity& id, const FolderEntries& entries);
// The entries an index file's text holds when it is whole and of the
// folder `rel` with identity `id`; nullopt otherwise.
std::optional<FolderEntries> parse_index(std::string text, const std::string& rel, const s3::FileIdentity& id);

// Whether a read of the folder `rel` can give every one of `entries`: an
// index that holds one it cannot is not the folder's, whatever its digest
// says.
class FolderEntries;
using FolderGives = std::function<bool(const std::string& rel, const FolderEntries& entries)>;

class ListingIndex {
 public:
  // `dir`: the index folder (made when first needed); the others as above.
  ListingIndex(std::string dir, size_t index_from, int64_t settle_ns, size_t entries_kept, FolderGives gives);

  // The entries of the folder `rel` at `path`: from an index that answers
  // for it, else from `read` (which reads the folder whole), kept when it
  // may be. nullptr when `path` is no folder now.
  std::shared_ptr<const FolderEntries> entries(const std::string& rel, const std::string& path,
                                               const std::function<FolderRead()>& read);
  // A write of the store's own has changed the entries of the folder `rel`;
  // called once the change is made.
  void changed(const std::string& rel);
  // How many times a folder was read whole rather than answered from an
  // index.
  size_t folders_read() const { return folders_read_.load(); }

 private:
  struct Held {
    s3::FileIdentity id;
    uint64_t writes = 0;  // the folder's count of own writes when it was read
    std::shared_ptr<const FolderEntries> entries;
    std::list<std::string>::iterator order;
  };
  std::atomic<uint64_t>& writes_of(const std::string& rel);
  std::string file_of(const std::string& rel) const;
  // The index file of `rel` when it answers for the folder `id`.
  std::shared_ptr<const FolderEntries> load(const std::string& rel, const s3::FileIdentity& id) const;
  void save(const std::string& rel, const s3::FileIdentity& id, const FolderEntries& entries) const;
  // Keeps `entries` in memory (lock_ held), dropping the least recently used past the cap.
  void hold(const std::string& rel, const s3::FileIdentity& id, uint64_t writes,
            std::shared_ptr<const FolderEntries> entries);

  std::string dir_;
  FolderGives gives_;
  size_t index_from_;
  int64_t settle_ns_;
  size_t entries_kept_;
  std::array<std::atomic<uint64_t>, 64> writes_{};
  std::atomic<size_t> folders_read_{0};

  std::mutex lock_;
  std::map<std::string, Held> held_;
  std::list<std::string> recent_;  // most recently used first
  size_t held_entries_ = 0;
};

}  // namespace qv5::cloud
