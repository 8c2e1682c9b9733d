// The files of a table as the table tests read and change them by hand.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "archive/table/table.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"

namespace qv5::test {

inline Json load_manifest(const std::string& dir) { return json_loads(read_file(dir + "/" + MANIFEST)); }

inline void save_manifest(const std::string& dir, const Json& m) {
  write_file(dir + "/" + MANIFEST, json_dumps(m, {.indent = 2}));
}

// Every entry under `dir` with the digest of its bytes ("<dir>" for a
// folder): what a refused road must leave. Empty when there is no `dir`.
inline std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out[e.path().filename().string()] =
        e.is_regular_file() ? sha256_hex(read_file(e.path().string())) : std::string("<dir>");
  return out;
}

}  // namespace qv5::test
