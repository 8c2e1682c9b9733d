// Sealing a schema sidecar (core/schema_sidecar.hpp) to its container, and
// checking that seal: one mechanism for every tool that writes or reads
// sidecars, so that a sidecar changed by hand or by damage, or one beside
// another container, is refused rather than read as the container's names.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"

namespace qv5 {

// The SHA-256 (hex) that the integrity trailer at the end of `container`
// declares, or nullopt when the file ends in none. Reads only the trailer.
std::optional<std::string> declared_digest_hex(const std::string& container);

// Sets the seal of `schema` (a JSON object) to the container at `container`.
// InvalidFile when the container declares no digest to seal to.
void seal_schema_to(Json& schema, const std::string& container);

// What the tools wrote in a sidecar before they sealed them: these members,
// and column entries of a name and a type.
inline constexpr const char* UNSEALED_MEMBERS[] = {"columns", "rows", "header", "null", "cluster_by", "arrow_schema"};
inline constexpr const char* UNSEALED_COLUMN_MEMBERS[] = {"name", "type"};

// Refuses (InvalidFile, a sentence naming `shown`) a sidecar that does not
// belong to the container at `container` (a path or a descriptor's name):
// a sealed one whose seal does not match it (changed since it was written,
// or another container's), or one without a seal that holds what no tool
// wrote before sealing (a member other than UNSEALED_MEMBERS, a column
// entry member other than UNSEALED_COLUMN_MEMBERS), as a seal member whose
// name was changed leaves it. An unsealed sidecar as the tools wrote it is
// read as before: nothing covers it, and archives made before sealing rely
// on it. Nothing is said of one that is no JSON object (its reader says
// what is wrong with it).
void check_schema_seal(const Json& schema, const std::string& container, const std::string& shown);

// The sentence of that refusal.
std::string foreign_schema_sentence(const std::string& shown);

}  // namespace qv5
