// The schema sidecar of an archive: a JSON file named by the archive's path
// followed by ".schema.json", written beside it by the tools that make
// archives from tables (column names, and types where the source had them).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace qv5 {

inline constexpr const char* SIDECAR_SUFFIX = ".schema.json";
// The most characters of a sidecar that are read.
inline constexpr size_t SIDECAR_MAX_CHARS = size_t(1) << 20;

// The parsed sidecar of `qv5_path`, or nullopt when none exists. At most the
// first 2^20 characters are read (a text cut there does not parse); the
// content's shape is not checked.
std::optional<Json> load_schema(const std::string& qv5_path);

}  // namespace qv5
