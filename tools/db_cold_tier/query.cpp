#include "tools/db_cold_tier/query.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "codecs/queryable_columnar/block_head.hpp"
#include "core/column_types.hpp"
#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/program.hpp"
#include "core/schema_sidecar.hpp"
#include "core/value.hpp"
#include "readers/qv5reader.hpp"
#include "tools/db_cold_tier/archive.hpp"
#include "tools/db_cold_tier/ledger.hpp"

namespace qv5::db_cold_tier {

namespace {

// The column names an archive's sidecar gives when it says the data has no
// header row; nullopt when the names are the cells of its first row.
std::optional<std::vector<std::string>> sidecar_names(const std::string& path, bool& unchecked) {
  SidecarNames judged = SidecarNames::vouched;
  const std::optional<Json> schema = load_schema(path, &judged);
  unchecked = judged == SidecarNames::unchecked;
  if (!schema || !json_truthy(&*schema)) return std::nullopt;
  if (!schema->is_object()) throw TypeError("schema sidecar of " + path + " is not a JSON object");
  const Json* header = json_member(*schema, "header");
  if (!header || !header->is_boolean() || header->get<bool>()) return std::nullopt;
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

// The column names of one archive: its sidecar's, else the cells of its
// first row when that is a header.
std::vector<std::string> archive_names(const std::string& path, const QV5Reader& reader) {
  bool unchecked = false;
  if (std::optional<std::vector<std::string>> names = sidecar_names(path, unchecked)) return std::move(*names);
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

std::optional<PredValue> column_bound(std::string_view literal, int coltype) {
  // The conversion every query road shares, so that an archive answers a
  // literal as the command line, SQL and the services answer it.
  try {
    return detail::column_bound(PredValue(std::string(literal)), coltype, 0);
  } catch (const RequestRefused&) {
    return std::nullopt;
  }
}

namespace {

// What the archives made of one predicate's literals: whether one archive
// took them, and the first literal an archive's column type refused.
struct Reading {
  bool taken = false;
  std::optional<std::string> refused;
  int refused_type = T_TEXT;
};

// `pred` with its text value or bounds read as a column of `coltype` reads
// them (column_bound); nullopt, noted in `reading`, when the type cannot
// take one of them. NaN orders above every number, as in SQL engines: as a
// lower bound it leaves no row (`empty`), as an upper one it is no bound.
std::optional<Predicate> typed_predicate(const Predicate& pred, int coltype, Reading& reading, bool& empty) {
  Predicate out = pred;
  for (PredValue* v : {&out.lo, &out.hi}) {
    const std::string* text = std::get_if<std::string>(v);
    if (!text) continue;
    std::optional<PredValue> bound = column_bound(*text, coltype);
    if (!bound) {
      if (!reading.refused) {
        reading.refused = *text;
        reading.refused_type = coltype;
      }
      return std::nullopt;
    }
    *v = std::move(*bound);
  }
  reading.taken = true;
  if (out.kind == Predicate::Kind::range) {
    const auto is_nan = [](const PredValue& v) {
      const double* d = std::get_if<double>(&v);
      return d && std::isnan(*d);
    };
    if (is_nan(out.lo)) empty = true;
    if (is_nan(out.hi)) out.hi = std::monostate{};
  }
  return out;
}

// The type the cells of a column stored as text hold, NULL (the empty
// unquoted field) left aside: whole numbers, numbers with a fraction, or
// text. A column of numbers with a NULL is stored as text, yet a SQL engine
// reading the export types it as numbers with nulls, and a literal reads as
// one of them. Decodes the column's blocks one at a time, within the decode
// limit.
int cells_type(const QV5Reader& reader, int64_t col) {
  const QcolMeta& m = reader.meta();
  const Bytes* blocks = reader.streams().find("blocks");
  if (reader.kind() != "qcolumnar" || !blocks || col < 0 || static_cast<uint64_t>(col) >= m.ncols) return T_TEXT;
  const bool last = static_cast<uint64_t>(col) + 1 == m.ncols;
  const auto number = [last](BytesView cell) { return detail::parse_float_text(detail::csv_value(cell, last)); };
  // A column of text mostly says so in its first cell, which decodes alone.
  if (m.nrg > 0) {
    const BlockRecord& e = reader.entries().at(static_cast<uint64_t>(col));
    const BytesView stored = detail::block_bytes(*blocks, e);
    Bytes first = detail::block_first_cell(
        e.clen, [&](uint64_t at, uint64_t n) { return Bytes(at < stored.size() ? stored.substr(at, n) : BytesView()); },
        decode_limit_setting());
    if (m.flags & QCOL_ESCAPED) first = detail::unescape_cell(first);
    if (!first.empty() && !number(first)) return T_TEXT;
  }
  DecodeBudget budget(decode_limit_setting());
  bool whole = true, any = false;
  for (uint64_t g = 0; g < m.nrg; ++g) {
    const detail::BlockCells block =
        detail::fetch_block_cells(reader.entries().at(g * m.ncols + static_cast<uint64_t>(col)), {}, *blocks,
                                  (m.flags & QCOL_ESCAPED) != 0, &budget);
    for (BytesView cell : block.cells) {
      if (cell.empty() || (last && cell == "\r")) continue;
      const Bytes value = detail::csv_value(cell, last);
      if (whole && !detail::is_canonical_int(value)) whole = false;
      if (!whole && !number(cell)) return T_TEXT;
      any = true;
    }
  }
  return !any ? T_TEXT : whole ? T_INT : T_DEC;
}

// Whether a predicate's literals read alike on whole numbers, numbers with
// a fraction and text (a plain whole number such as 42, which the reader
// compares as the number on numbers and as written on text): only other
// literals need to know what a column stored as text holds.
bool reads_alike_on_every_type(const Predicate& pred) {
  for (const PredValue* v : {&pred.lo, &pred.hi}) {
    const std::string* text = std::get_if<std::string>(v);
    if (text && !detail::is_canonical_int(*text)) return false;
  }
  return true;
}

// Refuses an archive folder that is missing or no folder, and a table its
// ledger records no run of: either would read as an empty answer.
void require_known_table(const std::string& out_dir, const std::string& table) {
  // A missing or mistyped folder read as one without a ledger would answer
  // as an empty one does.
  check_folder_input(out_dir);
  std::vector<std::string> tables;
  bool known = false;
  read_ledger(out_dir, [&](size_t, Json* rec) {
    const Json* t = rec ? json_member(*rec, "table") : nullptr;
    if (known || !t || !t->is_string()) return;
    if (t->get<std::string>() == table) known = true;
    else if (std::find(tables.begin(), tables.end(), t->get<std::string>()) == tables.end())
      tables.push_back(t->get<std::string>());
  });
  if (known) return;
  std::string sentence = "unknown table " + py_repr_str(table) + ": ";
  if (tables.empty()) throw RequestRefused(sentence + out_dir + " holds no archives");
  sentence += "the tables of " + out_dir + " are ";
  for (size_t i = 0; i < tables.size(); ++i) sentence += (i ? ", " : "") + py_repr_str(tables[i]);
  throw RequestRefused(sentence);
}

// The position among the table's columns of a column as a command line
// writes it, as qv5 sql reads a column: a name in double quotes is a name,
// digits or not; bare digits are a position (refused past the last
// column, saying how a column headed by them is named); any other text a
// name, its letters' case aside. nullopt for a name no column answers to.
std::optional<int64_t> column_at(const std::vector<std::string>& names, const std::string& ref) {
  if (!ref.empty() && ref.front() == '"' && detail::quoted_name_end(std::string_view(ref), 0) == ref.size())
    return detail::answering_position(names, detail::quoted_name(ref));
  // Without names (an archive whose sidecar is missing) no column answers.
  if (ref.empty() || ref.find_first_not_of("0123456789") != std::string::npos || names.empty())
    return detail::answering_position(names, ref);
  const std::optional<std::vector<Bytes>> shown(std::in_place, names.begin(), names.end());
  std::optional<int64_t> at;
  try {
    at = detail::numeric_ref(ref);
  } catch (const ColumnOutOfRange&) {
  }
  detail::check_digits_position(ref, at, shown, names.size());
  if (!at || static_cast<uint64_t>(*at) >= names.size())
    throw RequestRefused("column index " + ref + " out of range (the table has " + std::to_string(names.size()) +
                         (names.size() == 1 ? " column)" : " columns)"));
  return at;
}

}  // namespace

std::vector<std::string> archive_paths(const std::string& out_dir, const std::string& table) {
  std::vector<std::string> paths;
  for (const std::string& name : archived_names(out_dir, table)) paths.push_back(path_join(out_dir, name));
  return paths;
}

ArchiveQueryResult query(const std::string& out_dir, const std::string& table, const WhereMap& asked_where,
                         const std::vector<std::string>& asked_select, int64_t limit) {
  if (limit < 0) throw ValueError("limit must be at least 0");
  require_known_table(out_dir, table);
  refuse_unanswerable_containers(out_dir, table);
  ArchiveQueryResult result;
  const std::vector<std::string> paths = archive_paths(out_dir, table);
  // The table's columns grow (ALTER TABLE ... ADD COLUMN) between runs, so
  // the archives are read by name over the union of their columns, each in
  // the order it is first met: a column an archive lacks reads as NULL
  // there. Only a column that no archive has is unknown.
  std::vector<std::vector<std::string>> names_of;
  std::vector<std::string> all_names;
  {
    std::set<std::string> seen;
    for (const std::string& path : paths) {
      bool unchecked = false;
      std::optional<std::vector<std::string>> names = sidecar_names(path, unchecked);
      // An older archive's unsealed sidecar: nothing covers its names, and
      // the answer says so.
      if (unchecked) result.unchecked_sidecars.push_back(path);
      if (!names)
        guard_invalid_file(path, "QV-5 file",
                           [&] { names = archive_names(path, QV5Reader(path, reader_options(path))); });
      for (const std::string& name : *names)
        if (seen.insert(name).second) all_names.push_back(name);
      names_of.push_back(std::move(*names));
    }
    // Without any archive there is nothing to name a column against: the
    // answer is empty either way.
    if (!paths.empty()) {
      const auto check = [&](const std::string& name) {
        if (column_at(all_names, name)) return;
        // An archive written without a header row is named by its sidecar
        // alone: without it there are no names to hold a column against.
        for (size_t a = 0; a < paths.size(); ++a)
          if (names_of[a].empty() && !path_exists(paths[a] + SIDECAR_SUFFIX))
            throw UnknownColumn(name, "unknown column " + py_repr_str(name) + ": the sidecar that names the columns of " +
                                          paths[a] + " is missing (" + paths[a] + SIDECAR_SUFFIX + ")");
        std::vector<Bytes> shown(all_names.begin(), all_names.end());
        throw UnknownColumn(name, detail::plain_unknown_column(name, shown, 0));
      };
      for (const auto& [name, pred] : asked_where) check(name);
      for (const std::string& name : asked_select) check(name);
    }
  }
  // Each name the user wrote as the column it names: its letters' case
  // aside, as every road resolves a name (DuckDB's rule), so that "ID" reads
  // the column an archive heads "id".
  const auto column_of = [&](const std::string& name) {
    const std::optional<int64_t> at = column_at(all_names, name);
    return at ? all_names[static_cast<size_t>(*at)] : name;
  };
  WhereMap where;
  std::map<std::string, std::string> written;  // column -> the name its condition was given under
  for (const auto& [name, pred] : asked_where) {
    const std::string column = column_of(name);
    if (const auto [it, fresh] = written.emplace(column, name); !fresh)
      throw RequestRefused(py_repr_str(it->second) + " and " + py_repr_str(name) +
                           " name the same column; give its conditions under one name");
    where.set(column, pred);
  }
  std::vector<std::string> select;
  for (const std::string& name : asked_select) select.push_back(column_of(name));
  result.columns = select.empty() ? all_names : select;

  // A limit of 0 asks only for the count.
  bool full = limit == 0;
  std::vector<Reading> readings(where.size());
  const auto read_archive = [&](const std::string& path, size_t a) {
    const QV5Reader reader(path, reader_options(path));
    const std::vector<std::string>& names = names_of[a];
    const bool marks_nulls = nulls_are_unquoted_empty(path);
    std::map<std::string, int64_t> index;  // a repeated name: its last position
    for (size_t i = 0; i < names.size(); ++i) index[names[i]] = static_cast<int64_t>(i);
    const auto position = [&](const std::string& name) -> std::optional<int64_t> {
      const auto it = index.find(name);
      if (it == index.end()) return std::nullopt;
      return it->second;
    };

    // A predicate on a column the archive lacks tests a NULL, which no
    // equality or range holds: none of its rows match. Nor do they where the
    // archive's column cannot take the predicate's literal as its type.
    bool none_match = false;
    PredicateMap predicates;
    std::map<int64_t, int> cell_types;  // columns stored as text: what their cells hold
    size_t k = 0;
    for (const auto& [name, pred] : where) {
      Reading& reading = readings[k++];
      const std::optional<int64_t> at = position(name);
      if (!at) {
        none_match = true;
        continue;
      }
      const std::vector<int>& types = reader.meta().coltypes;
      int coltype = static_cast<size_t>(*at) < types.size() ? types[static_cast<size_t>(*at)] : T_TEXT;
      if (coltype != T_INT && coltype != T_DEC && !reads_alike_on_every_type(pred)) {
        const auto known = cell_types.find(*at);
        coltype = known != cell_types.end() ? known->second : (cell_types[*at] = cells_type(reader, *at));
      }
      bool empty = false;
      std::optional<Predicate> typed = typed_predicate(pred, coltype, reading, empty);
      if (typed && !empty) predicates.set(*at, std::move(*typed));
      else none_match = true;
    }
    // Per result column, its position among the projected cells; nullopt
    // where the archive lacks the column (a NULL).
    std::vector<std::optional<size_t>> cell_of;
    std::optional<std::vector<int64_t>> projection;
    if (full || none_match) {
      // No row is built. Without a predicate a scan reads no column and
      // meets no row: one column is read so that every row is counted.
      projection.emplace();
      if (where.empty() && reader.meta().ncols > 0) projection->push_back(0);
      if (none_match) predicates = PredicateMap();
    } else if (!names.empty() || !select.empty()) {
      projection.emplace();
      for (const std::string& name : result.columns) {
        const std::optional<int64_t> at = position(name);
        cell_of.push_back(at ? std::optional<size_t>(projection->size()) : std::nullopt);
        if (at) projection->push_back(*at);
      }
      // Only columns it lacks: one is read so that its rows are met.
      if (projection->empty() && reader.meta().ncols > 0) projection->push_back(0);
    }

    // Once the limit is reached, an archive is only counted.
    const uint64_t keep = full || none_match ? 0 : static_cast<uint64_t>(limit) - result.rows.size();
    QueryResult scanned = reader.scan(predicates, projection, keep);
    Json record = Json::object();
    record["file"] = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    record["matched"] = none_match ? Json(0) : stat_json(scanned.stats, "matched");
    record["bytes_read"] = none_match ? Json(0) : stat_json(scanned.stats, "bytes_read");
    record["total_block_bytes"] = stat_json(scanned.stats, "total_block_bytes");
    result.per_file.push_back(record);
    if (const Value* m = scanned.stats.find("matched"); !none_match && m && m->is<int64_t>())
      result.matched += static_cast<uint64_t>(m->as<int64_t>());
    const QcolMeta& meta = reader.meta();
    if (meta.nlines > meta.n_struct) result.unsearchable_lines += meta.nlines - meta.n_struct;

    if (full || none_match) return;
    for (Row& cells : scanned.rows) {
      Row row;
      std::vector<bool> nulls;
      if (!projection) {
        // An archive whose columns have no names: its rows as they are.
        row = std::move(cells);
        nulls.assign(row.size(), false);
        if (marks_nulls)
          for (size_t i = 0; i < row.size(); ++i) nulls[i] = row[i].empty();
      } else {
        for (const std::optional<size_t>& at : cell_of) {
          if (!at || *at >= cells.size()) {
            row.emplace_back();
            nulls.push_back(true);
          } else {
            nulls.push_back(marks_nulls && cells[*at].empty());
            row.push_back(std::move(cells[*at]));
          }
        }
      }
      result.nulls.push_back(std::move(nulls));
      result.rows.push_back(std::move(row));
      if (static_cast<int64_t>(result.rows.size()) >= limit) {
        full = true;
        break;
      }
    }
  };
  for (size_t a = 0; a < paths.size(); ++a) {
    // An archive that does not read is named: an answer without its rows
    // would be a smaller one, so there is none.
    guard_invalid_file(paths[a], "QV-5 file", [&] { read_archive(paths[a], a); });
  }
  // A literal that no archive holding its column can take asks for nothing
  // these archives hold: refused, as a SQL engine refuses to convert it.
  size_t k = 0;
  for (const auto& [name, pred] : where) {
    const Reading& reading = readings[k++];
    if (reading.refused && !reading.taken) {
      const bool whole = reading.refused_type == T_INT;
      throw RequestRefused(std::string(pred.kind == Predicate::Kind::eq ? "the value " : "the bound ") +
                           py_repr_str(*reading.refused) + " does not convert to " +
                           (whole ? "a whole number" : "a number") + ", and column " + py_repr_str(name) +
                           (whole ? " holds whole numbers" : " holds numbers"));
    }
  }
  return result;
}

}  // namespace qv5::db_cold_tier
