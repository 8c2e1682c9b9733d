#include "core/column_names.hpp"

#include <string>
#include <unordered_map>

namespace qv5::detail {

namespace {
char fold_letter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string folded_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = fold_letter(c);
  return out;
}
}  // namespace

bool same_column_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold_letter(a[i]) != fold_letter(b[i])) return false;
  return true;
}

std::vector<Bytes> answering_names(const std::vector<Bytes>& names) {
  // Each name taken (folded) and how many times a later column's name has
  // been made distinct from it.
  std::unordered_map<std::string, uint64_t> taken;
  taken.reserve(names.size());
  std::vector<Bytes> out;
  out.reserve(names.size());
  for (const Bytes& given : names) {
    Bytes name = given;
    if (!name.empty()) {
      std::string key = folded_name(name);
      for (auto it = taken.find(key); it != taken.end(); it = taken.find(key)) {
        const std::string suffix = "_" + std::to_string(++it->second);
        name += suffix;
        key += suffix;
      }
      taken.emplace(std::move(key), 0);
    }
    out.push_back(std::move(name));
  }
  return out;
}

std::optional<int64_t> answering_position(const std::vector<Bytes>& names, std::string_view name) {
  if (name.empty()) return std::nullopt;
  // The answering names differ past their letters' case: one at most is it.
  const std::vector<Bytes> answering = answering_names(names);
  for (size_t i = 0; i < answering.size(); ++i)
    if (same_column_name(answering[i], name)) return static_cast<int64_t>(i);
  return std::nullopt;
}

}  // namespace qv5::detail
