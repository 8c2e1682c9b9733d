#include "engine/schema_seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/schema_sidecar.hpp"
#include "core/unique_fd.hpp"
#include "engine/qv5.hpp"

namespace qv5 {

std::optional<std::string> declared_digest_hex(const std::string& container) {
  const UniqueFd fd(::open(container.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(container);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(container);
  if (st.st_size < static_cast<off_t>(INTEG_LEN)) return std::nullopt;
  char tail[INTEG_LEN];
  ssize_t n;
  do {
    n = ::pread(fd.get(), tail, INTEG_LEN, st.st_size - static_cast<off_t>(INTEG_LEN));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw_os_error(container);
  if (n != static_cast<ssize_t>(INTEG_LEN) || BytesView(tail + 32, INTEG_MAGIC.size()) != INTEG_MAGIC)
    return std::nullopt;
  return hex_encode(BytesView(tail, 32));
}

void seal_schema_to(Json& schema, const std::string& container) {
  const std::optional<std::string> digest = declared_digest_hex(container);
  if (!digest) throw InvalidFile(container + " declares no digest to seal its sidecar to");
  schema[SIDECAR_SEAL] = schema_seal(schema, *digest);
}

std::string foreign_schema_sentence(const std::string& shown) {
  return "the schema sidecar of " + shown + " does not belong to it: it was changed, or it is another container's";
}

void check_schema_seal(const Json& schema, const std::string& container, const std::string& shown) {
  if (!schema.is_object()) return;
  const auto seal = schema.find(SIDECAR_SEAL);
  if (seal == schema.end()) return;
  const std::optional<std::string> digest = declared_digest_hex(container);
  if (!seal->is_string() || !digest || seal->get_ref<const std::string&>() != schema_seal(schema, *digest))
    throw InvalidFile(foreign_schema_sentence(shown));
}

}  // namespace qv5
