#include "tools/db_cold_tier/query.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/schema_sidecar.hpp"
#include "readers/qv5reader.hpp"
#include "tools/db_cold_tier/archive.hpp"
#include "tools/db_cold_tier/ledger.hpp"

namespace qv5::db_cold_tier {

namespace {

constexpr size_t STAMP_DIGITS = 12;

bool is_archive_name(const std::string& name, const std::string& table) {
  const std::string prefix = table + "__", suffix = ".qv5";
  if (name.size() != prefix.size() + STAMP_DIGITS + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + STAMP_DIGITS; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The column names of one archive: its sidecar's when the sidecar says the
// data has no header row, else the cells of its first row.
std::vector<std::string> archive_names(const std::string& path, const QV5Reader& reader) {
  const std::optional<Json> schema = load_schema(path);
  if (schema && json_truthy(&*schema)) {
    if (!schema->is_object()) throw TypeError("schema sidecar of " + path + " is not a JSON object");
    const Json* header = json_member(*schema, "header");
    if (header && header->is_boolean() && !header->get<bool>()) {
      const Json* columns = json_member(*schema, "columns");
      if (!columns) throw KeyError("columns");
      if (!columns->is_array()) throw TypeError("\"columns\" of " + path + " is not a list");
      std::vector<std::string> names;
      for (const Json& entry : *columns) {
        const Json* name = entry.is_object() ? json_member(entry, "name") : nullptr;
        if (!name) throw KeyError("name");
        names.push_back(name->is_string() ? name->get<std::string>() : json_dumps(*name));
      }
      return names;
    }
  }
  std::vector<std::string> names;
  if (auto cells = reader.column_names())
    for (Bytes& cell : *cells) names.push_back(std::move(cell));
  return names;
}

// The reader of one archive: an export whose sidecar says it has no header
// row has its first row read as data, whatever its cells look like.
ReaderOptions reader_options(const std::string& path) {
  ReaderOptions o;
  const std::optional<Json> schema = load_schema(path);
  const Json* header = schema && schema->is_object() ? json_member(*schema, "header") : nullptr;
  if (header && header->is_boolean() && !header->get<bool>()) o.header = false;
  return o;
}

Json stat_json(const Stats& stats, const char* key) {
  const Value* v = stats.find(key);
  if (!v) return nullptr;
  if (v->is<int64_t>()) return v->as<int64_t>();
  if (v->is<BigInt>()) return v->as<BigInt>().str();
  return nullptr;
}

}  // namespace

std::vector<std::string> archive_paths(const std::string& out_dir, const std::string& table) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(out_dir.empty() ? "." : out_dir.c_str());
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw_os_error(out_dir);
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (is_archive_name(name, table)) names.push_back(name);
  }
  ::closedir(dir);
  // Byte order of UTF-8 is code-point order.
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(path_join(out_dir, name));
  return paths;
}

ArchiveQueryResult query(const std::string& out_dir, const std::string& table, const WhereMap& where,
                         const std::vector<std::string>& select, int64_t limit) {
  ArchiveQueryResult result;
  std::vector<std::string> first_names;
  for (const std::string& path : archive_paths(out_dir, table)) {
    const QV5Reader reader(path, reader_options(path));
    const std::vector<std::string> names = archive_names(path, reader);
    if (first_names.empty()) first_names = names;
    std::map<std::string, int64_t> index;  // a repeated name: its last position
    for (size_t i = 0; i < names.size(); ++i) index[names[i]] = static_cast<int64_t>(i);
    const auto position = [&](const std::string& name) {
      auto it = index.find(name);
      if (it == index.end()) throw KeyError(name);
      return it->second;
    };

    PredicateMap predicates;
    for (const auto& [name, pred] : where) predicates.set(position(name), pred);
    std::optional<std::vector<int64_t>> projection;
    if (!select.empty()) {
      projection.emplace();
      for (const std::string& name : select) projection->push_back(position(name));
    }

    const int64_t room = limit - static_cast<int64_t>(result.rows.size());
    const uint64_t keep = static_cast<uint64_t>(std::max<int64_t>(room, 1));
    QueryResult scanned = reader.scan(predicates, projection, keep);
    Json record = Json::object();
    record["file"] = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    record["matched"] = stat_json(scanned.stats, "matched");
    record["bytes_read"] = stat_json(scanned.stats, "bytes_read");
    record["total_block_bytes"] = stat_json(scanned.stats, "total_block_bytes");
    result.per_file.push_back(record);
    const QcolMeta& meta = reader.meta();
    if (meta.nlines > meta.n_struct) result.unsearchable_lines += meta.nlines - meta.n_struct;

    bool full = false;
    for (Row& row : scanned.rows) {
      result.rows.push_back(std::move(row));
      if (static_cast<int64_t>(result.rows.size()) >= limit) {
        full = true;
        break;
      }
    }
    if (full) break;
  }
  result.columns = select.empty() ? first_names : select;
  return result;
}

}  // namespace qv5::db_cold_tier
