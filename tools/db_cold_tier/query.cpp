#include "tools/db_cold_tier/query.hpp"

#include <algorithm>
#include <map>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/schema_sidecar.hpp"
#include "readers/qv5reader.hpp"
#include "tools/db_cold_tier/archive.hpp"
#include "tools/db_cold_tier/ledger.hpp"

namespace qv5::db_cold_tier {

namespace {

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

// Whether the archive's sidecar says a NULL is the empty unquoted field
// (and an empty text the quoted one); in archives without that note both
// were written as the empty field and read back as the empty text.
bool nulls_are_unquoted_empty(const std::string& path) {
  const std::optional<Json> schema = load_schema(path);
  const Json* form = schema && schema->is_object() ? json_member(*schema, NULL_FORM_KEY) : nullptr;
  return form && form->is_string() && form->get<std::string>() == NULL_FORM_UNQUOTED_EMPTY;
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
  std::vector<std::string> paths;
  for (const std::string& name : archived_names(out_dir, table)) paths.push_back(path_join(out_dir, name));
  return paths;
}

ArchiveQueryResult query(const std::string& out_dir, const std::string& table, const WhereMap& where,
                         const std::vector<std::string>& select, int64_t limit) {
  if (limit < 0) throw ValueError("limit must be at least 0");
  ArchiveQueryResult result;
  std::vector<std::string> first_names;
  // A limit of 0 asks only for the count.
  bool full = limit == 0;
  for (const std::string& path : archive_paths(out_dir, table)) {
    const QV5Reader reader(path, reader_options(path));
    const std::vector<std::string> names = archive_names(path, reader);
    const bool marks_nulls = nulls_are_unquoted_empty(path);
    if (first_names.empty()) first_names = names;
    std::map<std::string, int64_t> index;  // a repeated name: its last position
    for (size_t i = 0; i < names.size(); ++i) index[names[i]] = static_cast<int64_t>(i);
    const auto position = [&](const std::string& name) {
      auto it = index.find(name);
      if (it == index.end()) throw KeyError(name);
      return it->second;
    };

    PredicateMap predicates;
    // The first archive is read as under any limit: a column it lacks is
    // an error.
    if (full && (limit > 0 || !result.per_file.empty())) {
      // Only counted: an archive that lacks a column of the predicate (the
      // table's columns changed) leaves the count a lower bound, where
      // before the limit it would be an error.
      bool known = true;
      for (const auto& [name, pred] : where) {
        if (!index.count(name)) known = false;
        else predicates.set(position(name), pred);
      }
      if (!known) {
        result.matched_complete = false;
        continue;
      }
    } else {
      for (const auto& [name, pred] : where) predicates.set(position(name), pred);
    }
    std::optional<std::vector<int64_t>> projection;
    if (full) {
      // No row is built. Without a predicate a scan reads no column and
      // meets no row: one column is read so that every row is counted.
      projection.emplace();
      if (where.empty() && reader.meta().ncols > 0) projection->push_back(0);
    } else if (!select.empty()) {
      projection.emplace();
      for (const std::string& name : select) projection->push_back(position(name));
    }

    // Once the limit is reached, an archive is only counted.
    const uint64_t keep = full ? 0 : static_cast<uint64_t>(limit) - result.rows.size();
    QueryResult scanned = reader.scan(predicates, projection, keep);
    Json record = Json::object();
    record["file"] = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    record["matched"] = stat_json(scanned.stats, "matched");
    record["bytes_read"] = stat_json(scanned.stats, "bytes_read");
    record["total_block_bytes"] = stat_json(scanned.stats, "total_block_bytes");
    result.per_file.push_back(record);
    if (const Value* m = scanned.stats.find("matched"); m && m->is<int64_t>())
      result.matched += static_cast<uint64_t>(m->as<int64_t>());
    const QcolMeta& meta = reader.meta();
    if (meta.nlines > meta.n_struct) result.unsearchable_lines += meta.nlines - meta.n_struct;

    if (full) continue;
    for (Row& row : scanned.rows) {
      std::vector<bool> nulls(row.size(), false);
      if (marks_nulls)
        for (size_t i = 0; i < row.size(); ++i) nulls[i] = row[i].empty();
      result.nulls.push_back(std::move(nulls));
      result.rows.push_back(std::move(row));
      if (static_cast<int64_t>(result.rows.size()) >= limit) {
        full = true;
        break;
      }
    }
  }
  result.columns = select.empty() ? first_names : select;
  return result;
}

}  // namespace qv5::db_cold_tier
