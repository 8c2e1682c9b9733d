// What the catalogue says of the table an archive run works on and of its
// watermark column, asked before any row is read.
//
// The table is named as the catalogue names it. SQLite matches names
// without regard to letter case, so `--table EV` is its table `ev`, and the
// run files archives and ledger lines under `ev`, where `query --table ev`
// finds them; so do MySQL and MariaDB on a server that folds table names
// (lower_case_table_names). PostgreSQL, and MySQL on a server that keeps
// case, match names exactly, as their SQL does for a quoted name.
// Statements name the table schema-qualified on PostgreSQL and MySQL
// ("public"."ev", `prod`.`ev`), the name resolved once.
//
// On PostgreSQL the name is looked up through the session's search_path
// (where the user keeps the table) by a question that names every
// catalogue object by its schema, and then the session's search_path is
// set to the empty path, as PostgreSQL's dump tool does: every later
// question finds the catalogue's own tables, functions, types and
// operators, never look-alikes that someone who may create objects in a
// schema the path lists first has planted there.
#pragma once

#include <cstdint>
#include <string>

#include "tools/db_cold_tier/connection.hpp"
#include "tools/db_cold_tier/cutoff.hpp"

namespace qv5::db_cold_tier {

struct Relation {
  // As the catalogue names it: file names, ledger lines, messages.
  std::string name;
  // What every statement names it by: quoted, and schema-qualified where
  // the database has schemas.
  std::string sql;
  // PostgreSQL and MySQL: its schema (database).
  std::string schema;
  // PostgreSQL: its oid, by which catalogue questions name it.
  int64_t oid = 0;
};

// The relation (table or view) `table` names on `conn`, as above.
// RequestRefused "the database shows this connection no table 'x'; nothing
// done" when there is none it may see (or, on MySQL, the DSN names no
// database). Runs in a transaction of its own, which it ends; on PostgreSQL
// it commits, to keep the session's pinned search_path.
Relation resolve_relation(Connection& conn, const std::string& table);

struct Watermark {
  // As the catalogue names it.
  std::string name;
  ColumnType type;
  // PostgreSQL: the schema of the operators that order the column's type,
  // where they are not the catalogue's own (citext's stand where its
  // extension was made); empty elsewhere.
  std::string order_schema;
};

// Every row of a catalogue question, each cell in its text form.
std::vector<std::vector<std::string>> catalog_rows(Connection& conn, const std::string& sql,
                                                   const std::vector<DbValue>& params);

// The schema of the operators that order `column` of `rel` (see Watermark),
// asked in the connection's open transaction.
std::string order_schema_of(Connection& conn, const Relation& rel, const std::string& column);

// The operator `op` ("<", ">", "<=", ">=") that compares the watermark with a
// bound, blanks around it: the order its type's default btree operator
// class gives, which ORDER BY follows. Under the session's empty search_path
// an operator outside pg_catalog is named with its schema; found by name
// alone, a citext column would compare as the text it casts to.
std::string compare_op(const Dialect& dialect, const std::string& order_schema, const std::string& op);

// The watermark column of `rel` and the type a cut-off is read as: the
// column's declared type on PostgreSQL and MySQL/MariaDB (a domain's base
// type); on SQLite the kind of value the column holds (its rows' storage
// classes), or, while it holds none, its declared type's affinity (where
// that keeps numbers and text alike, a bound that reads as no number is
// text).
// RequestRefused, in one sentence ending "nothing done", for a column the
// table lacks, a type no cut-off is read as (boolean, bytes, uuid, ...),
// and an SQLite column holding values of more than one kind (numbers and
// text: SQLite orders every number before every text, so no bound selects
// what it means), naming them. Asked in the connection's open transaction,
// which it leaves open.
Watermark learn_watermark(Connection& conn, const Relation& rel, const std::string& column);

}  // namespace qv5::db_cold_tier
