// The schema sidecar of an archive as this tool reads it. Archive runs seal
// it to its container (engine/schema_seal.hpp), so that the names queries
// answer by are covered by what the container's check covers, and say so in
// the ledger lines that name the container (RECORD_SIDECAR_SEALED).
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "engine/schema_seal.hpp"

namespace qv5::db_cold_tier {

// The sidecar of the container at `qv5_path` (core's load_schema), judged
// by engine's check_schema_seal against the container and against the
// ledger of its archive directory (the folder it stands in, or the one above
// the folder of unsettled containers): InvalidFile when it does not belong
// to the container (a sealed one must match it, and its seal must be one
// that a line naming the container records, where one does), when it
// carries no seal or
// is missing while a ledger line naming the container says it was sealed
// (and no later line abandons the container), or when an unsealed one holds
// what no run wrote. An unsealed one that no line says
// was sealed (written before sealing) is read as before; `names`, when
// given, takes SidecarNames::unchecked for it, and the answer says so.
// Every read of a sidecar in this tool comes here: declared in this
// namespace, it is the load_schema that unqualified calls within it reach.
std::optional<Json> load_schema(const std::string& qv5_path, SidecarNames* names = nullptr);

// Seals `sidecar` to the container at `qv5_path`, which is to stand beside
// it under the same name.
void seal_sidecar(Json& sidecar, const std::string& qv5_path);

}  // namespace qv5::db_cold_tier
