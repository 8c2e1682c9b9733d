#include "tools/db_cold_tier/sidecar.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "core/errors.hpp"
#include "core/program.hpp"
#include "core/schema_sidecar.hpp"
#include "tools/db_cold_tier/ledger.hpp"

namespace qv5::db_cold_tier {

namespace {

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string last_part(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names of the containers whose sidecar a ledger line says was sealed,
// each with the seals the lines record (RECORD_SIDECAR_SEAL) for it.
// Kept per ledger file identity (device, inode, size, change time), so that
// a query over many archives reads and checks the chain once, and an
// appended or replaced ledger is read afresh.
std::map<std::string, std::set<std::string>> sealed_names(const std::string& out_dir) {
  struct stat st {};
  if (::stat(ledger_path(out_dir).c_str(), &st) != 0) return {};
  using Identity = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;
  const Identity id{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                    st.st_ctim.tv_nsec};
  static std::mutex lock;
  static std::map<std::string, std::pair<Identity, std::map<std::string, std::set<std::string>>>> known;
  {
    const std::lock_guard<std::mutex> hold(lock);
    const auto it = known.find(out_dir);
    if (it != known.end() && it->second.first == id) return it->second.second;
  }
  std::map<std::string, std::set<std::string>> names;
  read_ledger(out_dir, [&](size_t, Json* record) {
    if (!record) return;
    const Json& rec = *record;
    const auto qv5 = rec.find("qv5");
    if (qv5 == rec.end() || !qv5->is_string()) return;
    if (record_says_sealed(rec)) {
      std::set<std::string>& seals = names[qv5->get<std::string>()];
      const auto seal = rec.find(RECORD_SIDECAR_SEAL);
      if (seal != rec.end() && seal->is_string()) seals.insert(seal->get<std::string>());
    }
    // An abandoned container is no archive, whatever its sidecar: settling
    // removes it, sidecar first, and a run killed between the two leaves
    // it without one.
    else if (rec.value("action", Json()) == "abandoned") names.erase(qv5->get<std::string>());
  });
  const std::lock_guard<std::mutex> hold(lock);
  known[out_dir] = {id, names};
  return names;
}

}  // namespace

std::optional<Json> load_schema(const std::string& qv5_path, SidecarNames* names) {
  if (names) *names = SidecarNames::vouched;
  std::optional<Json> schema = qv5::load_schema(qv5_path);
  if (schema && !schema->is_object()) return schema;
  // Runs write every container with its trailer: one without has lost it,
  // and it is the container that is named, not the sidecar sealed to it.
  if (schema && schema->contains(SIDECAR_SEAL) && !declared_digest_hex(qv5_path))
    throw InvalidFile(qv5_path + ": " + NOT_A_VALID_CONTAINER);
  // The ledger names containers by their names in the directory, so its
  // record holds wherever the directory is moved or copied.
  std::string out_dir = parent_of(qv5_path);
  if (last_part(out_dir) == UNSETTLED_DIR) out_dir = parent_of(out_dir);
  const std::map<std::string, std::set<std::string>> sealed = sealed_names(out_dir);
  const auto recorded = sealed.find(last_part(qv5_path));
  // A sidecar missing where a run of this build wrote one is refused like
  // one that lost its seal: the archive's rows carry no names of their own.
  const SidecarNames found = judge_schema(schema, qv5_path, qv5_path, recorded != sealed.end(),
                                          recorded != sealed.end() ? recorded->second : std::set<std::string>{});
  if (names) *names = found;
  return schema;
}

void seal_sidecar(Json& sidecar, const std::string& qv5_path) { seal_schema_to(sidecar, qv5_path); }

}  // namespace qv5::db_cold_tier
