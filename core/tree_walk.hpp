// What a folder-scanning tool needs beyond walk_tree: the links a walk
// meets, and the folders that are another tool's to tier.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/files.hpp"

namespace qv5 {

// walk_tree, telling `link(path, name)` each symbolic link it meets (to a
// file, to a directory, dangling), before the entries of its directory are
// visited: a link to a directory, which the walk neither enters nor visits,
// is told only this way. Links to anything else are visited as walk_tree
// visits them.
void walk_tree_seeing_links(const std::string& root, const WalkVisit& visit,
                            const std::function<void(const std::string& dir, int err)>& unreadable,
                            const WalkListed& listed, const WalkVisit& link);

// The names that mark a folder as a Delta table's: the table's own log, or
// the ledger delta_qv5 keeps at its root. Such a folder, with everything
// below it, is delta_qv5's: a folder-scanning tool that tiered its data
// files would leave the log naming files no Delta reader finds.
inline constexpr std::array<std::string_view, 2> DELTA_TABLE_MARKS = {"_delta_log", ".qv5_delta_ledger.jsonl"};

// Whether anything (a link included) stands at one of DELTA_TABLE_MARKS in
// the folder `dir`.
inline bool delta_table_folder(const std::string& dir) {
  return std::any_of(DELTA_TABLE_MARKS.begin(), DELTA_TABLE_MARKS.end(), [&](std::string_view mark) {
    struct stat st;
    return ::lstat(path_join(dir, std::string(mark)).c_str(), &st) == 0;
  });
}

// The Delta table's folder that `dir` (absolute and normal: the root a
// scan is given) is, or lies in: the nearest of it and the folders above it
// that delta_table_folder takes for one; empty where there is none. A
// scan given a folder inside a table (a partition) walks the table's data
// files as surely as one given the table.
inline std::string delta_table_holding(const std::string& dir) {
  const auto holding = [](std::string at) -> std::string {
    while (!at.empty()) {
      if (delta_table_folder(at)) return at;
      const size_t slash = at.rfind('/');
      if (at == "/" || slash == std::string::npos) break;
      at = slash == 0 ? "/" : at.substr(0, slash);
    }
    return "";
  };
  if (std::string table = holding(dir); !table.empty()) return table;
  // A link to a partition names the folder by another road: the folders
  // above its real place are the ones that hold it.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(dir, ec);
  return ec || real.string() == dir ? std::string() : holding(real.string());
}

}  // namespace qv5
