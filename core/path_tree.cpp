/*
 * Interns paths one atom at a time; looking up an unknown path creates its nodes.
 */
#include "core/path_tree.hpp"

namespace qv5 {

void PathTree::reset() {
  children_.clear();
  size_ = 1;
}

uint32_t PathTree::atom_child(uint32_t parent, std::string_view atom) {
  // The id's fixed-width bytes come first, so parent and atom cannot run together.
  key_.assign(reinterpret_cast<const char*>(&parent), sizeof parent);
  key_.append(atom);
  auto [it, added] = children_.try_emplace(key_, size_);
  if (added) ++size_;
  return it->second;
}

uint32_t PathTree::child(uint32_t parent, std::string_view key) {
  uint32_t node = parent;
  for (;;) {
    const size_t slash = key.find('/');
    node = atom_child(node, key.substr(0, slash));
    if (slash == std::string_view::npos) return node;
    key.remove_prefix(slash + 1);
  }
}

uint32_t PathTree::node(std::string_view path) {
  // "/" is not the root: it leaves an empty key, hence an empty atom below it.
  return path.empty() ? ROOT : child(ROOT, path.substr(1));
}

}  // namespace qv5
