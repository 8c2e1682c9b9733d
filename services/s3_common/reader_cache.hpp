// The query readers a service keeps open between requests, by key: the
// most recently used, up to a count and to the container bytes they hold in
// all (a reader holds its whole container); past either cap the least
// recently used go. Every service that answers queries from containers (the
// store's /sql and select, the read gateway's select) keeps its readers
// here, under the same caps by default, so that many distinct keys queried
// once each cost memory for the cap, never for the life of the process.
//
// Not locked: the owner's lock guards it. A reader a request took stays
// valid when its entry goes (entries hold shared pointers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace qv5::s3 {

// The caps by default.
inline constexpr size_t READERS_KEPT = 256;
inline constexpr uint64_t READER_BYTES_KEPT = uint64_t{256} << 20;

template <class Entry>
class ReaderCache {
 public:
  ReaderCache(size_t kept, uint64_t bytes_kept) : kept_(kept), bytes_kept_(bytes_kept) {}

  // The entry under `key`, now the most recently used; nullptr when none.
  Entry* find(const std::string& key) {
    const auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.order);
    return &it->second.entry;
  }
  bool contains(const std::string& key) const { return slots_.count(key) != 0; }
  // Keeps `entry` under `key` in place of what was there, counted as
  // `bytes`, then drops the least recently used past the caps (the new one
  // too when it alone passes the bytes' cap).
  void keep(const std::string& key, Entry entry, uint64_t bytes) {
    erase(key);
    order_.push_front(key);
    slots_.emplace(key, Slot{std::move(entry), bytes, order_.begin()});
    bytes_ += bytes;
    while (!order_.empty() && (slots_.size() > kept_ || bytes_ > bytes_kept_)) erase(order_.back());
  }
  void erase(const std::string& key) {
    const auto it = slots_.find(key);
    if (it == slots_.end()) return;
    bytes_ -= it->second.bytes;
    order_.erase(it->second.order);
    slots_.erase(it);
  }
  // The readers kept now, and the container bytes they hold.
  size_t size() const { return slots_.size(); }
  uint64_t bytes() const { return bytes_; }

 private:
  struct Slot {
    Entry entry;
    uint64_t bytes;
    std::list<std::string>::iterator order;
  };
  size_t kept_;
  uint64_t bytes_kept_;
  std::unordered_map<std::string, Slot> slots_;
  std::list<std::string> order_;  // most recently used first
  uint64_t bytes_ = 0;
};

}  // namespace qv5::s3
