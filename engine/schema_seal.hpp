// Sealing a schema sidecar (core/schema_sidecar.hpp) to its container, and
// checking that seal: one mechanism for every tool that writes or reads
// sidecars, so that a sidecar changed by hand or by damage, or one beside
// another container, is refused rather than read as the container's names.
#pragma once

#include <optional>
#include <set>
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

// Whether the names of a sidecar that passed check_schema_seal are covered:
// `vouched` for a sealed one (or one that is no JSON object, which its
// reader refuses), `unchecked` for an unsealed one read as an older build
// wrote it, whose names nothing covers.
enum class SidecarNames { vouched, unchecked };

// The one decision on a sidecar read for the container at `container` (a
// path or a descriptor's name), `shown` naming the container in sentences.
// `recorded_sealed` says that the tool's own record of the container (its
// ledger line, written by a build that seals) says its sidecar was sealed.
// Refuses (InvalidFile, a sentence naming the sidecar):
// - a sealed one whose seal does not match the container (changed since it
//   was written, or another container's);
// - one without a seal where the record says it was sealed: a seal deleted
//   leaves nothing else to tell a changed name by;
// - one without a seal that holds what no tool wrote before sealing (a
//   member other than UNSEALED_MEMBERS, a column entry member other than
//   UNSEALED_COLUMN_MEMBERS), as a seal member whose name was changed
//   leaves it.
// An unsealed sidecar as the tools wrote it, with no record saying it was
// sealed, is read as before (archives made before sealing rely on it) and
// is `unchecked`: its reader says so in its answer
// (unchecked_names_note). Nothing is said of one that is no JSON object (its
// reader says what is wrong with it).
SidecarNames check_schema_seal(const Json& schema, const std::string& container, const std::string& shown,
                               bool recorded_sealed);

// check_schema_seal for a sidecar that may be missing (nullopt): a missing
// one where `recorded_sealed` is refused (missing_schema_sentence), as a
// sidecar was written beside the container and its rows carry no names
// without it (they would be read under none, or under the cells of their
// first row); `vouched` for one missing where no record says so.
// `recorded_seals`, when not empty, holds the seals the record says the
// container's sidecar was written with: a seal binds a sidecar to the bytes
// of its container, and two containers of equal bytes (the same values
// under other names) take each other's sidecars, so a sealed one whose seal
// is none of these is refused as another container's.
SidecarNames judge_schema(const std::optional<Json>& schema, const std::string& container, const std::string& shown,
                          bool recorded_sealed, const std::set<std::string>& recorded_seals = {});

// The sentence refusing a container whose sidecar was written and is gone.
std::string missing_schema_sentence(const std::string& shown);

// The member a tool's record of a container carries when this build sealed
// the container's sidecar; a record without it is from an older build.
inline constexpr const char* RECORD_SIDECAR_SEALED = "sidecar_sealed";
// The member of such a record that holds the seal itself, which tells the
// container's sidecar from that of another container of equal bytes (the
// same values under other column names): judge_schema's `recorded_seals`.
inline constexpr const char* RECORD_SIDECAR_SEAL = "sidecar_seal";

// Whether a record (a JSON object) says its container's sidecar was sealed.
bool record_says_sealed(const Json& record);

// The note an answer read through an `unchecked` sidecar carries.
std::string unchecked_names_note(const std::string& shown);

// The sentence of that refusal.
std::string foreign_schema_sentence(const std::string& shown);

}  // namespace qv5
