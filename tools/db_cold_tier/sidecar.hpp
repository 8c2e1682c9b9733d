// The schema sidecar of an archive as this tool reads it. Archive runs seal
// it to its container (engine/schema_seal.hpp), so that the names queries
// answer by are covered by what the container's check covers.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"

namespace qv5::db_cold_tier {

// The sidecar of the container at `qv5_path` (core's load_schema), refused
// (InvalidFile) when it does not belong to the container, as every tool
// refuses one (engine/schema_seal.hpp): a sealed one must match it; one
// without a seal, as runs wrote them before sealing, is read as before
// unless it holds what no run wrote. Every read of a sidecar in this tool
// comes here: declared in this namespace, it is the load_schema that
// unqualified calls within it reach.
std::optional<Json> load_schema(const std::string& qv5_path);

// Seals `sidecar` to the container at `qv5_path`, which is to stand beside
// it under the same name.
void seal_sidecar(Json& sidecar, const std::string& qv5_path);

}  // namespace qv5::db_cold_tier
