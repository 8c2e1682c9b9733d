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

// Refuses (InvalidFile, a sentence naming `shown`) a sidecar whose seal
// does not match the container at `container` (a path or a descriptor's
// name): one changed since it was written, or another container's. Nothing
// for a sidecar without a seal, nor for one that is no JSON object (its
// reader says what is wrong with it).
void check_schema_seal(const Json& schema, const std::string& container, const std::string& shown);

// The sentence of that refusal.
std::string foreign_schema_sentence(const std::string& shown);

}  // namespace qv5
