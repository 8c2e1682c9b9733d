#include "tools/db_cold_tier/sidecar.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "core/errors.hpp"
#include "core/program.hpp"
#include "core/schema_sidecar.hpp"
#include "engine/schema_seal.hpp"

namespace qv5::db_cold_tier {

namespace {

bool written_by_a_run(std::string_view member) {
  return std::find(std::begin(SIDECAR_MEMBERS), std::end(SIDECAR_MEMBERS), member) != std::end(SIDECAR_MEMBERS);
}

// Whether an unsealed sidecar holds only what runs wrote before they sealed
// them. Entries of the wrong kind are left to the readers, which say what
// is wrong with them.
bool as_runs_wrote_it(const Json& schema) {
  for (const auto& [name, value] : schema.items())
    if (!written_by_a_run(name)) return false;
  const auto columns = schema.find("columns");
  if (columns == schema.end() || !columns->is_array()) return true;
  for (const Json& entry : *columns)
    if (entry.is_object())
      for (const auto& [name, value] : entry.items())
        if (name != "name") return false;
  return true;
}

}  // namespace

std::optional<Json> load_schema(const std::string& qv5_path) {
  std::optional<Json> schema = qv5::load_schema(qv5_path);
  if (!schema || !schema->is_object()) return schema;
  if (schema->contains(SIDECAR_SEAL)) {
    // Runs write every container with its trailer: one without has lost
    // it, and it is the container that is named, not the sidecar.
    if (!declared_digest_hex(qv5_path)) throw InvalidFile(qv5_path + ": " + NOT_A_VALID_CONTAINER);
    check_schema_seal(*schema, qv5_path, qv5_path);
  }
  else if (!as_runs_wrote_it(*schema))
    throw InvalidFile(foreign_schema_sentence(qv5_path));
  return schema;
}

void seal_sidecar(Json& sidecar, const std::string& qv5_path) { seal_schema_to(sidecar, qv5_path); }

}  // namespace qv5::db_cold_tier
