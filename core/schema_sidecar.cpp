#include "core/schema_sidecar.hpp"

#include "core/files.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"

namespace qv5 {

std::optional<Json> load_schema(const std::string& qv5_path) {
  const std::string path = qv5_path + SIDECAR_SUFFIX;
  if (!path_exists(path)) return std::nullopt;
  // 2^20 characters take at most four bytes each.
  Bytes head = read_head(path, SIDECAR_MAX_CHARS * 4);
  size_t pos = 0, chars = 0;
  while (pos < head.size() && chars < SIDECAR_MAX_CHARS) {
    char32_t cp;
    size_t len;
    if (!utf8_next(head, pos, cp, len)) utf8_decode_strict(head.substr(0, head.size()));
    pos += len;
    ++chars;
  }
  return json_loads(std::string_view(head).substr(0, pos));
}

std::string schema_seal(const Json& sidecar, std::string_view container_digest) {
  Json rest = sidecar;
  if (rest.is_object()) rest.erase(SIDECAR_SEAL);
  // The digest is fixed-length hex, so where it ends and the text begins
  // is never in doubt.
  return sha256_hex(std::string(container_digest) + json_dumps(rest));
}

}  // namespace qv5
