// An insertion-ordered map. Assigning to a key that is already present keeps
// the key at its first position and replaces the value, which is how stream
// maps, statistics and predicate maps behave everywhere in the system.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace qv5 {

template <class K, class V, class Hash = std::hash<K>>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> init) {
    for (auto& kv : init) set(kv.first, kv.second);
  }

  // Inserts or replaces; a replaced key keeps its position.
  V& set(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      items_[it->second].second = std::move(value);
      return items_[it->second].second;
    }
    index_.emplace(key, items_.size());
    items_.emplace_back(key, std::move(value));
    return items_.back().second;
  }

  V& operator[](const K& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return items_[it->second].second;
    return set(key, V{});
  }

  // Lookup that throws KeyError for a missing key.
  const V& at(const K& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) throw_missing(key);
    return items_[it->second].second;
  }
  V& at(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) throw_missing(key);
    return items_[it->second].second;
  }

  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(const K& key) const { return index_.count(key) != 0; }

  // Removes a key; later keys move up one position.
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    size_t pos = it->second;
    index_.erase(it);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pos));
    for (auto& kv : index_)
      if (kv.second > pos) --kv.second;
    return true;
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() {
    items_.clear();
    index_.clear();
  }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const value_type& front() const { return items_.front(); }
  const value_type& back() const { return items_.back(); }

  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(items_.size());
    for (auto& kv : items_) out.push_back(kv.first);
    return out;
  }

  bool operator==(const OrderedMap& o) const { return items_ == o.items_; }

 private:
  [[noreturn]] static void throw_missing(const K& key) {
    if constexpr (std::is_convertible_v<K, std::string>) {
      throw KeyError(std::string(key));
    } else {
      throw KeyError(std::to_string(key));
    }
  }

  std::vector<value_type> items_;
  std::unordered_map<K, size_t, Hash> index_;
};

}  // namespace qv5
