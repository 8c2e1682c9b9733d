// Value paths of JSON codecs as nodes of a tree, so that equal path texts
// meet in one node without the path text ever being built.
//
// A path is "" (the top-level value) or "/" atom "/" atom ...; a member with
// key k extends its parent's path by "/" + k, an array element by "/*". Since
// a key may hold "/" (or be "*"), a key is split at every "/" into atoms, and
// two places get one node exactly when their path texts are equal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv5 {

class PathTree {
 public:
  static constexpr uint32_t ROOT = 0;

  PathTree() { reset(); }
  // Forgets every node but the root.
  void reset();
  // The node of the path of `parent` followed by "/" and `key`.
  uint32_t child(uint32_t parent, std::string_view key);
  // The node of an array element of `parent` (its path followed by "/*").
  uint32_t element(uint32_t parent) { return child(parent, "*"); }
  // The node of a whole path text ("" or starting with "/").
  uint32_t node(std::string_view path);
  // Nodes so far; ids run from 0 to size() - 1 in order of creation.
  size_t size() const { return size_; }

 private:
  uint32_t atom_child(uint32_t parent, std::string_view atom);

  std::unordered_map<std::string, uint32_t> children_;  // parent id bytes + atom
  std::string key_;
  uint32_t size_ = 1;
};

}  // namespace qv5
