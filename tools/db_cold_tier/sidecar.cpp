#include "tools/db_cold_tier/sidecar.hpp"

#include "core/errors.hpp"
#include "core/program.hpp"
#include "core/schema_sidecar.hpp"
#include "engine/schema_seal.hpp"

namespace qv5::db_cold_tier {

std::optional<Json> load_schema(const std::string& qv5_path) {
  std::optional<Json> schema = qv5::load_schema(qv5_path);
  if (!schema || !schema->is_object()) return schema;
  // Runs write every container with its trailer: one without has lost it,
  // and it is the container that is named, not the sidecar sealed to it.
  if (schema->contains(SIDECAR_SEAL) && !declared_digest_hex(qv5_path))
    throw InvalidFile(qv5_path + ": " + NOT_A_VALID_CONTAINER);
  check_schema_seal(*schema, qv5_path, qv5_path);
  return schema;
}

void seal_sidecar(Json& sidecar, const std::string& qv5_path) { seal_schema_to(sidecar, qv5_path); }

}  // namespace qv5::db_cold_tier
