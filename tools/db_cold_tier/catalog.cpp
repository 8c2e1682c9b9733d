#include "tools/db_cold_tier/catalog.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/value.hpp"

namespace qv5::db_cold_tier {

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Of the names a catalogue gave for `wanted` (compared without regard to
// case), the one spelt exactly so, else the only one when `folds`.
std::optional<std::string> pick(const std::vector<std::vector<std::string>>& rows, const std::string& wanted,
                                bool folds) {
  for (const auto& r : rows)
    if (!r.empty() && r[0] == wanted) return r[0];
  if (folds && rows.size() == 1 && !rows[0].empty() && lower_ascii(rows[0][0]) == lower_ascii(wanted))
    return rows[0][0];
  return std::nullopt;
}

// A server's catalogue lists only what the connection's user may see: the
// refusals say what the connection was shown, never that nothing is there.
[[noreturn]] void no_table(const std::string& table, const std::string& why = "") {
  throw RequestRefused("the database shows this connection no table " + py_repr_str(table) + why + "; nothing done");
}

[[noreturn]] void no_column(const Relation& rel, const std::string& column) {
  throw RequestRefused(rel.name + " shows this connection no column " + py_repr_str(column) + "; nothing done");
}

[[noreturn]] void not_a_watermark(const std::string& column, const std::string& shown) {
  throw RequestRefused(column + " (" + shown +
                       ") cannot be a watermark: a cut-off is read only for a column of numbers, text, dates or "
                       "times; nothing done");
}

// SQLite's affinity of a declared type, by its rules: INT, then CHAR, CLOB
// or TEXT, then BLOB or no type, then REAL, FLOA or DOUB, else NUMERIC.
enum class Affinity { integer, text, blob, real, numeric };
Affinity affinity_of(const std::string& declared) {
  std::string up = declared;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto has = [&](const char* w) { return up.find(w) != std::string::npos; };
  if (has("INT")) return Affinity::integer;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::text;
  if (has("BLOB") || up.empty()) return Affinity::blob;
  if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::real;
  return Affinity::numeric;
}

// The kind of value of an SQLite storage class: SQLite orders numbers
// (integer and real alike) before text, and text before blobs.
std::string storage_group(const std::string& cls) { return cls == "integer" || cls == "real" ? "number" : cls; }

Watermark sqlite_watermark(Connection& conn, const Relation& rel, const std::string& column) {
  const Dialect dialect = dialect_for(conn);
  const auto found = catalog_rows(conn,
                             "SELECT name, type FROM pragma_table_info(" + dialect.ph() + ") WHERE name = " +
                                 dialect.ph() + " COLLATE NOCASE",
                             {db_text(rel.name), db_text(column)});
  const std::optional<std::string> name = pick(found, column, true);
  if (!name) no_column(rel, column);
  std::string declared;
  for (const auto& r : found)
    if (r.size() == 2 && r[0] == *name) declared = r[1];
  const Affinity affinity = affinity_of(declared);

  // The lowest and the highest value's storage class: every number sorts
  // before every text and every text before every blob, so the two differ
  // in kind exactly when the column holds more than one. Asked apart, so
  // that an index on the column answers each from one end.
  const std::string wq = dialect.ident(*name);
  const auto end_class = [&](const char* end) {
    const auto r = catalog_rows(conn, "SELECT typeof(" + std::string(end) + "(" + wq + ")) FROM " + rel.sql, {});
    const std::string cls = r.empty() || r[0].empty() ? std::string() : r[0][0];
    return cls == "null" ? std::string() : cls;
  };
  const std::string low = end_class("min"), high = end_class("max");
  const std::string column_name = rel.name + "." + *name;
  if (storage_group(low) != storage_group(high)) {
    std::vector<std::string> kinds;
    for (const auto& r : catalog_rows(conn, "SELECT DISTINCT typeof(" + wq + ") FROM " + rel.sql + " WHERE " + wq +
                                           " IS NOT NULL",
                                 {}))
      if (!r.empty()) kinds.push_back(r[0]);
    static const std::vector<std::string> order{"integer", "real", "text", "blob"};
    std::sort(kinds.begin(), kinds.end(), [&](const std::string& a, const std::string& b) {
      return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
    });
    std::string list;
    for (size_t i = 0; i < kinds.size(); ++i)
      list += (i == 0 ? "" : i + 1 == kinds.size() ? " and " : ", ") + kinds[i];
    throw RequestRefused(column_name + " holds " + list +
                         " values, which SQLite orders by kind before value (every number before every text, every "
                         "text before every blob), so no --before selects what it means; nothing done");
  }

  // What the values are, where the declared type does not say it.
  const std::string group = storage_group(low);
  ColumnType type;
  std::string shown = declared.empty() ? std::string("no declared type") : lower_ascii(declared);
  const bool says_numbers = affinity == Affinity::integer || affinity == Affinity::real;
  if (group == "number") {
    if (affinity == Affinity::integer) {
      type = integer_type(shown, 64);
    } else {
      type.kind = CutoffKind::real;
      type.whole_as_integer = affinity != Affinity::real;
      if (!says_numbers) shown += ", holding numbers";
    }
  } else if (group == "text") {
    type.kind = CutoffKind::text;
    if (affinity != Affinity::text) shown += ", holding text";
  } else if (group == "blob") {
    not_a_watermark(column_name, shown + ", holding blobs");
  } else if (affinity == Affinity::integer) {
    type = integer_type(shown, 64);
  } else if (affinity == Affinity::real) {
    type.kind = CutoffKind::real;
  } else if (affinity == Affinity::text) {
    type.kind = CutoffKind::text;
  } else {
    // NUMERIC affinity (DATETIME, DATE, NUMERIC, ...) and none keep text
    // that reads as no number as text: ISO dates beside epoch seconds. With
    // no value there yet, the bound is what it says; the rows that come
    // tell the next run.
    type.kind = CutoffKind::real;
    type.whole_as_integer = true;
    type.or_text = true;
  }
  type.shown = shown;
  return Watermark{*name, type, {}};
}

// The schema of the operators of the default btree operator class of type
// `type_oid`, where that is not pg_catalog.
std::string pg_order_schema(Connection& conn, const std::string& type_oid) {
  const auto found = catalog_rows(
      conn,
      "SELECT n.nspname FROM pg_catalog.pg_opclass c JOIN pg_catalog.pg_am m ON m.oid = c.opcmethod JOIN "
      "pg_catalog.pg_amop a ON a.amopfamily = c.opcfamily AND a.amoplefttype = c.opcintype AND a.amoprighttype = "
      "c.opcintype AND a.amopstrategy = 1 JOIN pg_catalog.pg_operator o ON o.oid = a.amopopr JOIN "
      "pg_catalog.pg_namespace n ON n.oid = o.oprnamespace WHERE m.amname = 'btree' AND c.opcdefault AND "
      "c.opcintype = $1::pg_catalog.oid",
      {db_text(type_oid)});
  if (found.empty() || found[0].empty() || found[0][0] == "pg_catalog") return "";
  return found[0][0];
}

// PostgreSQL's type, by the oid of the column's (base) type.
constexpr int64_t PG_INT8 = 20, PG_INT2 = 21, PG_INT4 = 23, PG_FLOAT4 = 700, PG_FLOAT8 = 701, PG_NUMERIC = 1700,
                  PG_DATE = 1082, PG_TIME = 1083, PG_TIMESTAMP = 1114, PG_TIMESTAMPTZ = 1184, PG_TIMETZ = 1266;

// The column `column` of `rel`: its name, its type as shown, and what its
// type is built on, through every domain over a domain down to the base
// type: that type's oid and category, and the type modifier the nearest
// domain that has one gives (else the column's own). Empty when the table
// shows no such column. (Asked as a SELECT: the driver reads rows only
// from one.)
std::vector<std::string> pg_column(Connection& conn, const Relation& rel, const std::string& column) {
  const auto found = catalog_rows(
      conn,
      "SELECT * FROM (WITH RECURSIVE col AS (SELECT a.attname, a.atttypid, a.atttypmod FROM pg_catalog.pg_attribute a WHERE "
      "a.attrelid = $1::pg_catalog.oid AND a.attname = $2 AND a.attnum > 0 AND NOT a.attisdropped), "
      "chain(depth, oid, typtype, base, typmod, category) AS (SELECT 0, t.oid, t.typtype, t.typbasetype, "
      "t.typtypmod, t.typcategory FROM col JOIN pg_catalog.pg_type t ON t.oid = col.atttypid UNION ALL SELECT "
      "c.depth + 1, t.oid, t.typtype, t.typbasetype, t.typtypmod, t.typcategory FROM chain c JOIN "
      "pg_catalog.pg_type t ON t.oid = c.base WHERE c.typtype = 'd') "
      "SELECT col.attname, pg_catalog.format_type(col.atttypid, col.atttypmod), b.oid, b.category, "
      "COALESCE((SELECT c.typmod FROM chain c WHERE c.typtype = 'd' AND c.typmod <> -1 ORDER BY c.depth LIMIT 1), "
      "col.atttypmod) FROM col JOIN chain b ON b.typtype <> 'd') AS found",
      {db_int(rel.oid), db_text(column)});
  return found.empty() || found[0].size() != 5 ? std::vector<std::string>{} : found[0];
}

Watermark pg_watermark(Connection& conn, const Relation& rel, const std::string& column) {
  const std::vector<std::string> r = pg_column(conn, rel, column);
  if (r.empty()) no_column(rel, column);
  const std::string column_name = rel.name + "." + r[0];
  const std::string& shown = r[1];
  const int64_t oid = parse_py_int64(r[2]).value_or(0);
  const int64_t typmod = parse_py_int64(r[4]).value_or(-1);
  ColumnType type;
  type.shown = shown;
  if (oid == PG_INT2) type = integer_type(shown, 16);
  else if (oid == PG_INT4) type = integer_type(shown, 32);
  else if (oid == PG_INT8) type = integer_type(shown, 64);
  else if (oid == PG_FLOAT4 || oid == PG_FLOAT8) {
    type.kind = CutoffKind::real;
    type.single = oid == PG_FLOAT4;
  } else if (oid == PG_NUMERIC) {
    type.kind = CutoffKind::decimal;
    // typmod: (precision << 16 | scale) + 4, the scale an 11-bit signed
    // field; -1 for no precision.
    if (typmod >= 4) {
      const int64_t packed = typmod - 4;
      const int64_t precision = (packed >> 16) & 0xffff;
      const int64_t scale = ((packed & 0x7ff) ^ 1024) - 1024;
      type.int_digits = static_cast<int>(std::max<int64_t>(precision - scale, 0));
    }
  } else if (oid == PG_DATE) {
    type.kind = CutoffKind::date;
  } else if (oid == PG_TIME || oid == PG_TIMETZ) {
    type.kind = CutoffKind::time;
    type.zone = oid == PG_TIMETZ;
  } else if (oid == PG_TIMESTAMP || oid == PG_TIMESTAMPTZ) {
    type.kind = CutoffKind::timestamp;
    type.zone = oid == PG_TIMESTAMPTZ;
  } else if (r[3] == "S") {
    type.kind = CutoffKind::text;  // text, varchar, char, name, citext, ...
  } else {
    not_a_watermark(column_name, shown);
  }
  return Watermark{r[0], type, pg_order_schema(conn, r[2])};
}

Watermark mysql_watermark(Connection& conn, const Relation& rel, const std::string& column) {
  const auto found = catalog_rows(conn,
                             "SELECT COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, NUMERIC_PRECISION, NUMERIC_SCALE FROM "
                             "information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND COLUMN_NAME = ?",
                             {db_text(rel.schema), db_text(rel.name), db_text(column)});
  // Column names never tell letter case apart on MySQL and MariaDB.
  const std::optional<std::string> name = pick(found, column, true);
  if (!name) no_column(rel, column);
  std::vector<std::string> r;
  for (const auto& row : found)
    if (row.size() == 5 && row[0] == *name) r = row;
  const std::string column_name = rel.name + "." + *name;
  const std::string data = lower_ascii(r[1]);
  const std::string shown = lower_ascii(r[2]);
  const bool is_unsigned = shown.find("unsigned") != std::string::npos;
  ColumnType type;
  type.shown = shown;
  if (data == "tinyint") type = integer_type(shown, 8, is_unsigned);
  else if (data == "smallint") type = integer_type(shown, 16, is_unsigned);
  else if (data == "mediumint") type = integer_type(shown, 24, is_unsigned);
  else if (data == "int" || data == "integer") type = integer_type(shown, 32, is_unsigned);
  else if (data == "bigint") type = integer_type(shown, 64, is_unsigned);
  else if (data == "year") {
    type = integer_type(shown, 16);
    type.min = BigInt(1901);
    type.max = BigInt(2155);
  } else if (data == "float" || data == "double" || data == "real") {
    type.kind = CutoffKind::real;
    type.single = data == "float";
  } else if (data == "decimal" || data == "numeric") {
    type.kind = CutoffKind::decimal;
    const std::optional<int64_t> precision = parse_py_int64(r[3]), scale = parse_py_int64(r[4]);
    if (precision && scale) type.int_digits = static_cast<int>(std::max<int64_t>(*precision - *scale, 0));
  } else if (data == "char" || data == "varchar" || data == "tinytext" || data == "text" || data == "mediumtext" ||
             data == "longtext") {
    type.kind = CutoffKind::text;
  } else if (data == "date") {
    type.kind = CutoffKind::date;
  } else if (data == "time") {
    type.kind = CutoffKind::time;
  } else if (data == "datetime" || data == "timestamp") {
    type.kind = CutoffKind::timestamp;
  } else {
    not_a_watermark(column_name, shown);
  }
  return Watermark{*name, type, {}};
}

}  // namespace

Relation resolve_relation(Connection& conn, const std::string& table) {
  const Dialect dialect = dialect_for(conn);
  ReadTransaction questions(conn);
  Relation rel;
  if (conn.driver_name() == POSTGRES_DRIVER) {
    // Named by its schema, and compared by pg_catalog's own operator: the
    // session's search_path still stands here, and finds the user's table.
    const auto found = catalog_rows(
        conn,
        "SELECT c.oid, n.nspname, c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid "
        "OPERATOR(pg_catalog.=) c.relnamespace WHERE c.oid OPERATOR(pg_catalog.=) pg_catalog.to_regclass($1)",
        {db_text(dialect.ident(table))});
    if (found.empty() || found[0].size() != 3) no_table(table, " (PostgreSQL matches a name with its letter case)");
    rel.oid = parse_py_int64(found[0][0]).value_or(0);
    rel.schema = found[0][1];
    rel.name = found[0][2];
    rel.sql = dialect.ident(rel.schema) + "." + dialect.ident(rel.name);
    catalog_rows(conn, "SELECT pg_catalog.set_config('search_path', '', false)", {});
    questions.commit();
    return rel;
  }
  if (is_mysql(conn)) {
    const auto who = catalog_rows(conn, "SELECT DATABASE(), @@lower_case_table_names", {});
    if (who.empty() || who[0].size() != 2 || who[0][0].empty())
      no_table(table, " (the DSN names no database to look in)");
    rel.schema = who[0][0];
    const bool folds = who[0][1] != "0";
    const auto found = catalog_rows(conn,
                               "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
                               "TABLE_NAME = ?",
                               {db_text(rel.schema), db_text(table)});
    const std::optional<std::string> name = pick(found, table, folds);
    if (!name) no_table(table, folds ? "" : " (this server matches table names with their letter case)");
    rel.name = *name;
    rel.sql = dialect.ident(rel.schema) + "." + dialect.ident(rel.name);
    return rel;
  }
  const auto found = catalog_rows(conn,
                             "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND name = " +
                                 dialect.ph() + " COLLATE NOCASE",
                             {db_text(table)});
  const std::optional<std::string> name = pick(found, table, true);
  if (!name) no_table(table);
  rel.name = *name;
  rel.sql = dialect.ident(rel.name);
  return rel;
}

std::string order_schema_of(Connection& conn, const Relation& rel, const std::string& column) {
  if (conn.driver_name() != POSTGRES_DRIVER) return "";
  const std::vector<std::string> r = pg_column(conn, rel, column);
  return r.empty() ? "" : pg_order_schema(conn, r[2]);
}

std::string compare_op(const Dialect& dialect, const std::string& order_schema, const std::string& op) {
  if (order_schema.empty()) return " " + op + " ";
  return " OPERATOR(" + dialect.ident(order_schema) + "." + op + ") ";
}

Watermark learn_watermark(Connection& conn, const Relation& rel, const std::string& column) {
  if (conn.driver_name() == POSTGRES_DRIVER) return pg_watermark(conn, rel, column);
  if (is_mysql(conn)) return mysql_watermark(conn, rel, column);
  return sqlite_watermark(conn, rel, column);
}

std::vector<std::vector<std::string>> catalog_rows(Connection& conn, const std::string& sql,
                                                   const std::vector<DbValue>& params) {
  std::unique_ptr<Cursor> cur = conn.cursor();
  cur->execute(sql, params);
  std::vector<std::vector<std::string>> rows;
  for (std::vector<std::vector<DbValue>> got; !(got = cur->fetchmany(100)).empty();)
    for (const std::vector<DbValue>& row : got) {
      std::vector<std::string> cells;
      for (const DbValue& v : row) cells.push_back(text_form(v));
      rows.push_back(std::move(cells));
    }
  return rows;
}

}  // namespace qv5::db_cold_tier
