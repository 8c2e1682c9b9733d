/*
 * Binds a JSON sidecar to its container through the digest held in the container's trailer.
 * Sealing stores a value computed from the schema and that digest; checking reads the digest
 * again, recomputes the value and compares the two. judge_schema wraps that check, adding the
 * missing sidecar and the seals a record lists. Refusals are thrown as InvalidFile, while failures
 * to open or read the container go through throw_os_error.
 */
#include "engine/schema_seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>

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
  // Keeps the pread offset below from going negative; a file too short for a trailer declares no
  // digest.
  if (st.st_size < static_cast<off_t>(INTEG_LEN)) return std::nullopt;
  char tail[INTEG_LEN];
  ssize_t n;
  do {
    n = ::pread(fd.get(), tail, INTEG_LEN, st.st_size - static_cast<off_t>(INTEG_LEN));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw_os_error(container);
  // The length is tested first, so a file that shrank after fstat counts as having no trailer and
  // unfilled bytes of tail are not compared. The digest fills bytes 0 to 31 and the magic starts
  // at byte 32.
  if (n != static_cast<ssize_t>(INTEG_LEN) || BytesView(tail + 32, INTEG_MAGIC.size()) != INTEG_MAGIC)
    return std::nullopt;
  return hex_encode(BytesView(tail, 32));
}

void seal_schema_to(Json& schema, const std::string& container) {
  const std::optional<std::string> digest = declared_digest_hex(container);
  if (!digest) throw InvalidFile(container + " declares no digest to seal its sidecar to");
  // The right side is evaluated before operator[] adds the member, so a first seal is computed
  // over a schema without one. The check later passes the schema with its seal in place, and
  // relies on schema_seal giving the same value for both.
  schema[SIDECAR_SEAL] = schema_seal(schema, *digest);
}

std::string foreign_schema_sentence(const std::string& shown) {
  return "the schema sidecar of " + shown + " does not belong to it: it was changed, or it is another container's";
}

namespace {

template <size_t N>
bool one_of(const char* const (&names)[N], std::string_view name) {
  // Comparing with a string_view matches the characters, not the pointers.
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Whether an unsealed sidecar holds only what tools wrote before sealing.
// Entries of the wrong kind are left to the readers.
bool as_tools_wrote_it(const Json& schema) {
  for (const auto& [name, value] : schema.items())
    if (!one_of(UNSEALED_MEMBERS, name)) return false;
  const auto columns = schema.find("columns");
  if (columns == schema.end() || !columns->is_array()) return true;
  // An entry {"name": "a", "type": "int", "x": 1} fails at "x", while an entry that is a bare
  // string is passed over.
  for (const Json& entry : *columns)
    if (entry.is_object())
      for (const auto& [name, value] : entry.items())
        if (!one_of(UNSEALED_COLUMN_MEMBERS, name)) return false;
  return true;
}

}  // namespace

SidecarNames check_schema_seal(const Json& schema, const std::string& container, const std::string& shown,
                               bool recorded_sealed) {
  if (!schema.is_object()) return SidecarNames::vouched;
  const auto seal = schema.find(SIDECAR_SEAL);
  if (seal == schema.end()) {
    if (recorded_sealed)
      throw InvalidFile("the schema sidecar of " + shown + " carries no seal, while the record of " + shown +
                        " says it was sealed: it was changed, and its column names cannot be trusted");
    if (!as_tools_wrote_it(schema)) throw InvalidFile(foreign_schema_sentence(shown));
    return SidecarNames::unchecked;
  }
  const std::optional<std::string> digest = declared_digest_hex(container);
  // The order matters: get_ref needs a string and *digest needs a value, so both are tested before
  // use.
  if (!seal->is_string() || !digest || seal->get_ref<const std::string&>() != schema_seal(schema, *digest))
    throw InvalidFile(foreign_schema_sentence(shown));
  return SidecarNames::vouched;
}

SidecarNames judge_schema(const std::optional<Json>& schema, const std::string& container, const std::string& shown,
                          bool recorded_sealed, const std::set<std::string>& recorded_seals) {
  if (schema) {
    const SidecarNames found = check_schema_seal(*schema, container, shown, recorded_sealed);
    const auto seal = schema->is_object() ? schema->find(SIDECAR_SEAL) : schema->end();
    // The get is sure of a string, since check_schema_seal has already refused any other kind of
    // seal. An unsealed sidecar skips this test and stays unchecked.
    if (!recorded_seals.empty() && seal != schema->end() && !recorded_seals.count(seal->get<std::string>()))
      throw InvalidFile(foreign_schema_sentence(shown));
    return found;
  }
  if (recorded_sealed) throw InvalidFile(missing_schema_sentence(shown));
  return SidecarNames::vouched;
}

std::string missing_schema_sentence(const std::string& shown) {
  return "the schema sidecar of " + shown + " is missing (" + shown + SIDECAR_SUFFIX +
         "): it was written beside it, and without it its column names cannot be read";
}

bool record_says_sealed(const Json& record) {
  if (!record.is_object()) return false;
  const auto it = record.find(RECORD_SIDECAR_SEALED);
  // Only a JSON true counts: the string "true" or the number 1 reads as not sealed.
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

std::string unchecked_names_note(const std::string& shown) {
  return "the schema sidecar of " + shown +
         " carries no seal (written before sidecars were sealed): its column names are unchecked";
}

}  // namespace qv5
