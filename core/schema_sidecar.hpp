// The schema sidecar of an archive: a JSON file named by the archive's path
// followed by ".schema.json", written beside it by the tools that make
// archives from tables (column names, and types where the source had them).
#pragma once

#include <cstddef>
#include <string_view>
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

// The member that binds a sidecar to its container: the SHA-256 (hex) of
// the digest the container's trailer declares (hex) followed by the
// sidecar's own text without this member (json_dumps). A sidecar is
// covered by what its container covers through it: another container's
// sidecar, or one whose content changed, no longer matches. Sidecars
// written without it (before tiering sealed them, or by other tools) carry
// no such promise.
inline constexpr const char* SIDECAR_SEAL = "seal";

// The seal of `sidecar` (its SIDECAR_SEAL member, if any, left out) for a
// container whose trailer declares `container_digest` (hex).
std::string schema_seal(const Json& sidecar, std::string_view container_digest);

}  // namespace qv5
