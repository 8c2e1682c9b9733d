#include "tools/db_cold_tier/archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "core/record_chain.hpp"
#include "core/schema_sidecar.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "core/value.hpp"
#include "engine/qv5.hpp"
#include "tools/db_cold_tier/catalog.hpp"
#include "tools/db_cold_tier/ledger.hpp"

namespace qv5::db_cold_tier {

namespace {

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

// The digest in a container's integrity trailer, or nullopt when the file
// has none (shorter than a trailer, or not ending in its magic).
std::optional<Bytes> trailer_digest(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(path);
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) throw_os_error(path);
  if (size < static_cast<off_t>(INTEG_LEN)) return std::nullopt;
  Bytes tail(INTEG_LEN, '\0');
  const ssize_t got = ::pread(fd.get(), tail.data(), INTEG_LEN, size - static_cast<off_t>(INTEG_LEN));
  if (got != static_cast<ssize_t>(INTEG_LEN)) return std::nullopt;
  return detail::split_integrity(tail).digest;
}

// Why a DELETE from `table` could not be rolled back, or nullopt when it
// can: the middle of the refusal, and the advice after it. A run's DELETE
// takes effect only at its commit, after its intent line; that is what
// lets the next run know that a run which died before that line deleted
// nothing. MyISAM, Aria, MEMORY and the like remove each row as the
// statement reaches it, so a run stopped during or after its DELETE would
// leave rows in no table and no recorded archive. SQLite and PostgreSQL
// roll back every table; on MySQL and MariaDB the server says, per engine,
// whether it supports transactions. Asked in the connection's open
// transaction, which it leaves open.
struct NoRollback {
  std::string why, advice;
};
std::optional<NoRollback> no_rollback(Connection& conn, const Relation& rel) {
  if (!is_mysql(conn)) return std::nullopt;
  const std::string& table = rel.name;
  const Dialect dialect = dialect_for(conn);
  std::vector<std::vector<DbValue>> rows;
  std::unique_ptr<Cursor> cur = conn.cursor();
  cur->execute("SELECT t.TABLE_NAME, t.ENGINE, e.TRANSACTIONS FROM information_schema.TABLES t LEFT JOIN "
               "information_schema.ENGINES e ON e.ENGINE = t.ENGINE WHERE t.TABLE_SCHEMA = " + dialect.ph() +
                   " AND t.TABLE_NAME = " + dialect.ph(),
               {db_text(rel.schema), db_text(table)});
  for (std::vector<std::vector<DbValue>> got; !(got = cur->fetchmany(100)).empty();)
    for (auto& row : got) rows.push_back(std::move(row));
  // The catalog compares names without regard to case; the table is the
  // one of exactly that name (or the only one, where the server folds
  // names to lower case).
  const std::vector<DbValue>* found = nullptr;
  for (const std::vector<DbValue>& row : rows)
    if (row.size() == 3 && text_form(row[0]) == table) found = &row;
  if (!found && rows.size() == 1 && rows[0].size() == 3) found = &rows[0];
  if (!found)
    return NoRollback{"the server lists no table of that name in the connection's database, so nothing says it can "
                      "roll back a DELETE", ""};
  const std::string engine = text_form((*found)[1]);
  if (text_form((*found)[2]) == "YES") return std::nullopt;
  if (engine.empty())
    return NoRollback{"the server names no engine for it (a view has none), so nothing says it can roll back a DELETE",
                      " (archive it without --delete)"};
  return NoRollback{"its engine, " + engine + ", cannot roll back",
                    " (archive it without --delete, or move it to an engine that rolls back, such as InnoDB)"};
}

// Whether the header of a SQLite trigger's CREATE statement (up to the ON
// before its table) names DELETE as its event. Quoted names and comments
// are skipped, so a trigger named "delete_log" or one whose body deletes
// does not count; a header that does not read to its ON counts.
bool sqlite_trigger_on_delete(const std::string& sql) {
  const auto upper = [](std::string w) {
    for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return w;
  };
  const auto in_word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
  };
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '"' || c == '`' || c == '\'' || c == '[') {
      const char close = c == '[' ? ']' : c;
      const size_t end = sql.find(close, i + 1);
      if (end == std::string::npos) return true;
      i = end + 1;
    } else if (sql.compare(i, 2, "--") == 0) {
      const size_t end = sql.find('\n', i);
      if (end == std::string::npos) return true;
      i = end + 1;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const size_t end = sql.find("*/", i + 2);
      if (end == std::string::npos) return true;
      i = end + 2;
    } else if (in_word(c)) {
      size_t end = i;
      while (end < sql.size() && in_word(sql[end])) ++end;
      const std::string word = upper(sql.substr(i, end - i));
      if (word == "ON") return false;
      if (word == "DELETE") return true;
      i = end;
    } else {
      ++i;
    }
  }
  return true;
}

// What else a DELETE from `table` would change: the foreign keys of tables
// that cascade into it or set their columns (ON DELETE CASCADE, SET NULL,
// SET DEFAULT), triggers on DELETE and PostgreSQL's rules on DELETE, each
// named for the refusal. Rows such a DELETE changes outside the table are
// in no archive, and a rule or trigger that deletes in its place would make
// the run's count disagree for a reason it could not name. On PostgreSQL
// the DELETE also reaches every partition and inheritance child, however
// deep: the keys that reference them and their row triggers act as the
// table's own (their statement triggers and rules do not fire for a DELETE
// of the parent), and a child's columns that the parent lacks are deleted
// with its rows while the export holds only the parent's. Asked in the
// connection's open transaction, which it leaves open. MySQL and MariaDB
// list only the triggers and the referencing tables the connection's user
// has privileges on: catalog_blind_spots says what that leaves unseen.
std::vector<std::string> delete_reaches(Connection& conn, const Relation& rel) {
  const std::string& table = rel.name;
  const Dialect dialect = dialect_for(conn);
  const std::string ph = dialect.ph();
  const std::string driver = conn.driver_name();
  std::vector<std::string> found;
  if (driver == POSTGRES_DRIVER) {
    // A key or trigger made on a partitioned table is cloned onto each
    // partition (conparentid, tgparentid): it is named once, where it was
    // made.
    // A relation as the refusal names it: by its name where it shares the
    // table's schema, else schema-qualified (the session's search_path is
    // empty, so the server's own text form would qualify every one).
    const auto shown = [](const std::string& oid) {
      return "(SELECT CASE WHEN x.relnamespace = (SELECT relnamespace FROM pg_catalog.pg_class WHERE oid = "
             "$1::pg_catalog.oid) THEN pg_catalog.quote_ident(x.relname) ELSE pg_catalog.quote_ident(y.nspname) || "
             "'.' || pg_catalog.quote_ident(x.relname) END FROM pg_catalog.pg_class x JOIN pg_catalog.pg_namespace y "
             "ON y.oid = x.relnamespace WHERE x.oid = " + oid + ")";
    };
    const auto rows = catalog_rows(
        conn,
        "SELECT * FROM (WITH RECURSIVE tree(rel, top) AS (SELECT $1::pg_catalog.oid, true UNION SELECT i.inhrelid, "
        "false FROM pg_catalog.pg_inherits i JOIN tree ON i.inhparent = "
            "tree.rel) "
        "SELECT 'column', a.attname, '', '', " + shown("tree.rel") + ", k.relispartition FROM tree JOIN pg_catalog.pg_class k ON "
        "k.oid = tree.rel JOIN pg_catalog.pg_attribute a ON a.attrelid = tree.rel WHERE NOT tree.top AND a.attnum > 0 AND NOT "
        "a.attisdropped AND NOT EXISTS (SELECT 1 FROM tree r JOIN pg_catalog.pg_attribute b ON b.attrelid = r.rel WHERE r.top "
        "AND b.attname = a.attname AND b.attnum > 0 AND NOT b.attisdropped) "
        "UNION ALL SELECT 'fk', c.conname, " + shown("c.conrelid") + ", CASE c.confdeltype WHEN 'c' THEN 'CASCADE' "
        "WHEN 'n' THEN 'SET NULL' ELSE 'SET DEFAULT' END, CASE WHEN tree.top THEN '' ELSE " + shown("tree.rel") + " "
        "END, k.relispartition FROM tree JOIN pg_catalog.pg_class k ON k.oid = tree.rel JOIN pg_catalog.pg_constraint c ON c.confrelid = "
        "tree.rel WHERE c.contype = 'f' AND c.confdeltype IN ('c', 'n', 'd') AND NOT EXISTS (SELECT 1 FROM "
        "pg_catalog.pg_constraint p JOIN tree u ON p.confrelid = u.rel WHERE p.oid = c.conparentid) "
        "UNION ALL SELECT 'trigger', t.tgname, '', '', CASE WHEN tree.top THEN '' ELSE " + shown("tree.rel") + " END, "
        "k.relispartition FROM tree JOIN pg_catalog.pg_class k ON k.oid = tree.rel JOIN pg_catalog.pg_trigger t ON t.tgrelid = tree.rel "
        "WHERE NOT t.tgisinternal AND (t.tgtype::int & 8) <> 0 AND (tree.top OR (t.tgtype::int & 1) <> 0) AND NOT "
        "EXISTS (SELECT 1 FROM pg_catalog.pg_trigger p JOIN tree u ON p.tgrelid = u.rel WHERE p.oid = t.tgparentid) "
        "UNION ALL SELECT 'rule', r.rulename, '', '', '', false FROM tree JOIN pg_catalog.pg_rewrite r ON r.ev_class = tree.rel "
        "WHERE tree.top AND r.ev_type = '4' "
        "UNION ALL SELECT 'relation', k.relkind::text, " + shown("tree.rel") + ", '', CASE WHEN tree.top THEN '' ELSE "
        "" + shown("tree.rel") + " END, k.relispartition FROM tree JOIN pg_catalog.pg_class k ON k.oid = tree.rel WHERE "
        "k.relkind IN ('v', 'f')) AS reach ORDER BY 1, 5, 2",
        {db_int(rel.oid)});
    for (const auto& r : rows) {
      if (r.size() < 6) continue;
      // The partition or inheritance child it is on; empty for the table.
      const std::string child =
          r[4].empty() ? "" : (r[5] == "true" ? "the partition " : "the inheritance child ") + r[4];
      if (r[0] == "relation") {
        // Not a table whose rows are here: a view deletes from the tables
        // it reads, whose other columns and whose own reach the export and
        // the questions above do not cover; a foreign table's DELETE is
        // done by another server, whose catalog this one does not show.
        // (The server itself refuses a DELETE from the other kinds.)
        const std::string kind = r[1] == "v" ? "view" : "foreign table";
        const std::string why =
            r[1] == "v" ? " whose DELETE deletes from the tables it reads" : " whose DELETE acts on another server";
        found.push_back(child.empty() ? "the " + kind + " " + r[2] + " itself," + why : child + ", a " + kind + why);
        continue;
      }
      if (r[0] == "column") found.push_back("the column " + r[1] + " of " + child);
      else if (r[0] == "fk")
        found.push_back("the foreign key " + r[1] + " of " + r[2] + (child.empty() ? "" : " referencing " + child) +
                        " (ON DELETE " + r[3] + ")");
      else if (child.empty()) found.push_back("the " + r[0] + " " + r[1] + " on DELETE");
      else found.push_back("the trigger " + r[1] + " of " + child + " on DELETE");
    }
  } else if (is_mysql(conn)) {
    const auto rows = catalog_rows(
        conn,
        "SELECT 'fk', CONSTRAINT_NAME, IF(CONSTRAINT_SCHEMA = " + ph + ", TABLE_NAME, CONCAT(CONSTRAINT_SCHEMA, '.', "
        "TABLE_NAME)), DELETE_RULE FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE UNIQUE_CONSTRAINT_SCHEMA = " +
            ph + " AND REFERENCED_TABLE_NAME = " + ph + " AND DELETE_RULE IN ('CASCADE', 'SET NULL', "
        "'SET DEFAULT') UNION ALL SELECT 'trigger', TRIGGER_NAME, '', '' FROM information_schema.TRIGGERS WHERE "
        "EVENT_OBJECT_SCHEMA = " + ph + " AND EVENT_OBJECT_TABLE = " + ph + " AND EVENT_MANIPULATION = 'DELETE' "
        "ORDER BY 1, 2",
        {db_text(rel.schema), db_text(rel.schema), db_text(table), db_text(rel.schema), db_text(table)});
    for (const auto& r : rows) {
      if (r.size() < 4) continue;
      if (r[0] == "fk") found.push_back("the foreign key " + r[1] + " of " + r[2] + " (ON DELETE " + r[3] + ")");
      else found.push_back("the trigger " + r[1] + " on DELETE");
    }
  } else if (driver == SQLITE_DRIVER) {
    for (const auto& r : catalog_rows(conn,
                                      "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = " +
                                          ph + " COLLATE NOCASE ORDER BY name",
                                      {db_text(table)}))
      if (r.size() == 2 && sqlite_trigger_on_delete(r[1])) found.push_back("the trigger " + r[0] + " on DELETE");
    // A foreign key acts only on a connection that enforces them.
    const auto enforced = catalog_rows(conn, "PRAGMA foreign_keys", {});
    if (!enforced.empty() && !enforced[0].empty() && enforced[0][0] == "1")
      for (const auto& r : catalog_rows(
               conn,
               "SELECT m.name, f.on_delete FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f WHERE "
               "m.type = 'table' AND f.\"table\" = " + ph + " COLLATE NOCASE AND f.on_delete IN ('CASCADE', "
               "'SET NULL', 'SET DEFAULT') GROUP BY m.name, f.id ORDER BY m.name, f.id",
               {db_text(table)}))
        if (r.size() == 2) found.push_back("a foreign key of " + r[0] + " (ON DELETE " + r[1] + ")");
  }
  return found;
}

// One line of SHOW GRANTS read as (privileges, database, table): "*" for
// every database or table; nullopt for a line of another kind (a role, a
// routine, a proxy) or of a grantee not among `grantees`. A privilege with
// a column list is one on those columns alone and is left out.
struct Grant {
  std::vector<std::string> privileges;
  std::string db, table;
};
std::optional<Grant> parse_grant(const std::string& line, const std::vector<std::string>& grantees) {
  if (line.rfind("GRANT ", 0) != 0) return std::nullopt;
  Grant g;
  size_t i = 6;
  std::string privilege;
  bool columns = false, quoted = false;
  const auto close = [&] {
    const size_t b = privilege.find_first_not_of(' '), e = privilege.find_last_not_of(' ');
    if (b != std::string::npos && privilege.find('(') == std::string::npos)
      g.privileges.push_back(privilege.substr(b, e - b + 1));
    privilege.clear();
  };
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (columns) {
      // A column list: its names quoted, so a bracket or comma inside one
      // ends nothing.
      if (c == '`') quoted = !quoted;
      else if (c == ')' && !quoted) columns = false;
      privilege += c;
      continue;
    }
    if (c == '`') return std::nullopt;  // a role's name: no privilege list
    if (line.compare(i, 4, " ON ") == 0) break;
    if (c == ',') {
      close();
      continue;
    }
    columns = c == '(';
    privilege += c;
  }
  if (i >= line.size()) return std::nullopt;
  close();
  i += 4;
  // `name` (a backquote inside doubled), or *.
  const auto name = [&](std::string& out) {
    if (i < line.size() && line[i] == '*') {
      out = "*";
      ++i;
      return true;
    }
    if (i >= line.size() || line[i] != '`') return false;
    for (++i; i < line.size(); ++i) {
      if (line[i] != '`') out += line[i];
      else if (i + 1 < line.size() && line[i + 1] == '`') out += line[++i];
      else return ++i, true;
    }
    return false;
  };
  if (!name(g.db) || i >= line.size() || line[i] != '.' || (++i, !name(g.table))) return std::nullopt;
  for (const std::string& grantee : grantees) {
    const std::string to = " TO " + grantee;
    if (line.compare(i, to.size(), to) == 0 && (i + to.size() == line.size() || line[i + to.size()] == ' ')) return g;
  }
  return std::nullopt;
}

// What the catalog this connection's user may read on MySQL and MariaDB
// cannot show of what a DELETE from `table` reaches, each said for the
// refusal with the grant that would show it; empty when it shows all. The
// catalog shows a table's foreign keys only to an account with a privilege
// on that table besides SELECT (MariaDB hides them from SELECT alone), and
// a table's triggers only with the TRIGGER privilege on it (MySQL; MariaDB
// also shows them for INSERT, UPDATE or DELETE). A key that cascades from
// the table may belong to any table of any database, so only such a
// privilege on *.* shows every one. Grants to the account itself count: a
// role's privileges, enabled or not, and grants the catalog does not list
// under this account are not read, and refuse rather than guess. Asked in
// the connection's open transaction, which it leaves open.
struct BlindSpot {
  std::string unseen, grant;
};
std::vector<BlindSpot> catalog_blind_spots(Connection& conn, const Relation& rel) {
  const std::string& table = rel.name;
  const auto who = catalog_rows(conn, "SELECT CURRENT_USER(), DATABASE()", {});
  // The account as SHOW GRANTS names it: `user`@`host`, or with single
  // quotes (older MySQL), a quote inside doubled.
  std::vector<std::string> grantees;
  std::string db;
  if (!who.empty() && who[0].size() == 2) {
    const std::string& account = who[0][0];
    const size_t at = account.rfind('@');
    for (const char q : {'`', '\''}) {
      const auto quoted = [q](const std::string& name) {
        std::string out(1, q);
        for (const char c : name) out += c == q ? std::string(2, q) : std::string(1, c);
        return out + q;
      };
      if (at != std::string::npos)
        grantees.push_back(quoted(account.substr(0, at)) + "@" + quoted(account.substr(at + 1)));
    }
    db = who[0][1];
  }
  static const std::set<std::string> shows_keys{"ALL PRIVILEGES", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP",
                                                "REFERENCES", "INDEX", "ALTER", "CREATE VIEW", "SHOW VIEW",
                                                "TRIGGER", "DELETE HISTORY"};
  bool keys = false, triggers = false;
  if (!grantees.empty() && !db.empty())
    for (const auto& row : catalog_rows(conn, "SHOW GRANTS", {})) {
      if (row.empty()) continue;
      const std::optional<Grant> g = parse_grant(row[0], grantees);
      if (!g) continue;
      const bool everywhere = g->db == "*" && g->table == "*";
      const bool here = everywhere || (g->db == db && (g->table == "*" || g->table == table));
      for (const std::string& p : g->privileges) {
        keys = keys || (everywhere && shows_keys.count(p) > 0);
        triggers = triggers || (here && (p == "TRIGGER" || p == "ALL PRIVILEGES"));
      }
    }
  std::vector<BlindSpot> blind;
  if (!keys)
    blind.push_back({"every foreign key that could cascade from it (this user is granted, in its own name, no "
                     "privilege besides SELECT on *.*)", "REFERENCES ON *.*"});
  if (!triggers)
    blind.push_back({"its triggers (this user is granted, in its own name, no TRIGGER privilege on it)",
                     "TRIGGER ON " + (db.empty() ? std::string() : db + ".") + table});
  return blind;
}

// The refusal of a DELETE the server does not allow this connection.
RequestRefused delete_denied(const std::string& table, const DatabaseError& e) {
  return RequestRefused("not deleting from " + table + ": the server refuses this connection a DELETE on it (" +
                        std::string(e.what()) + "); nothing done (archive it without --delete, or grant DELETE on "
                        "it)");
}

// Refuses (RequestRefused) a DELETE from `table` that could not be rolled
// back, that would change rows outside the table, that the server would
// not allow this connection, or whose reach the catalog does not show the
// connection's user: each in one sentence, nothing deleted. Runs in the
// connection's open transaction and leaves it open: the archive run asks
// after its SELECT, whose locks keep the table's engine, triggers, rules
// and the keys that reference it as they are until its commit (on
// PostgreSQL those of its partitions and inheritance children too, which
// its LOCK TABLE reaches).
void refuse_unsafe_delete(Connection& conn, const Relation& rel) {
  const std::string& table = rel.name;
  const std::string head = "not deleting from " + table + ": ";
  if (const std::optional<NoRollback> no = no_rollback(conn, rel))
    throw RequestRefused(head + no->why + ", so a run stopped during its DELETE could lose rows; nothing done" +
                         no->advice);
  const std::vector<std::string> reaches = delete_reaches(conn, rel);
  if (!reaches.empty()) {
    std::string names;
    for (size_t i = 0; i < reaches.size(); ++i)
      names += (i == 0 ? "" : i + 1 == reaches.size() ? " and " : ", ") + reaches[i];
    throw RequestRefused(head + "its DELETE would reach beyond the archived rows through " + names +
                         ", and no archive would hold what it changes there; nothing done (archive it without "
                         "--delete)");
  }
  // A DELETE of no row asks the server whether this connection may delete
  // here at all, before anything is placed beside the archives. SQLite has
  // no grants, and there it would wait for another connection's write.
  if (conn.driver_name() == SQLITE_DRIVER) return;
  try {
    conn.cursor()->execute("DELETE FROM " + rel.sql + " WHERE 1 = 0", {});
  } catch (const DatabaseError& e) {
    throw delete_denied(table, e);
  }
  // What the catalog does not show is no proof that nothing is there.
  if (!is_mysql(conn)) return;
  const std::vector<BlindSpot> blind = catalog_blind_spots(conn, rel);
  if (blind.empty()) return;
  std::string unseen, grants;
  for (size_t i = 0; i < blind.size(); ++i) {
    unseen += (i == 0 ? "" : " nor ") + blind[i].unseen;
    grants += (i == 0 ? "" : " and ") + blind[i].grant;
  }
  throw RequestRefused(head + "the catalog this connection's user may read does not show " + unseen +
                       ", so nothing says what else its DELETE would reach; nothing done (archive it without "
                       "--delete, or grant the user " + grants + ")");
}

// The same, asked in a transaction of its own, which it ends: before the
// directory lock, so a table that refuses is refused before anything is
// made. The run asks again under its SELECT's locks.
void refuse_unsafe_delete_now(Connection& conn, const Relation& rel) {
  ReadTransaction txn(conn);
  refuse_unsafe_delete(conn, rel);
}

constexpr const char* WORK_DIR = ".db_cold_tier_work";
// The mark a run leaves in the work folder it makes, as it makes it: a
// folder at the work folder's name without it is no run's, nor is
// anything in it, whatever the directory's ledger says of earlier runs.
// Anyone who may write the folder could put an empty file there, so the
// mark holds a token drawn by the run, and the run records, before it
// makes the mark, a "work" line in the ledger naming the folder (its inode)
// and the token's SHA-256: a folder is a run's only where it is the one the
// ledger's last "work" line names and its mark holds that line's token.
// Runs into a folder follow one another (DirectoryLock) and each settles
// what the one before left before it makes its own, so only the last line
// can name a folder still standing. Ledgers of builds before the mark held
// a token have no such line: a folder they left is named and left alone.
//
// After the token's line the mark records each file the run makes in the
// folder, one JSON line each, before the file has a name there: {"name",
// "dev", "ino", "btime_ns"}, the file's identity as made (its device,
// inode and birth time; null where the file system keeps none). Only a
// file whose name a line records with the identity it still has is the
// run's: a file put in the folder by anyone else, at a name the run uses
// or not, is no run's. Where the file system cannot make a file without a
// name, a line naming the file alone comes before it is made by its name,
// and one with its identity once made; a file whose line holds no
// identity is no run's either (it may be a user's, put there after the
// run died). Marks of builds before these lines hold the token alone: what
// such a run left is named and left alone.
constexpr const char* WORK_MARK = ".made-by-db_cold_tier";
constexpr const char* WORK_ACTION = "work";
constexpr size_t WORK_TOKEN_BYTES = 16;
// A run's mark holds its token and a line per file it makes: a handful of
// lines. A larger file at the mark's name is no run's.
constexpr size_t WORK_MARK_MAX_BYTES = 1 << 16;

std::string text_member(const Json& rec, const char* key) {
  const Json* v = json_member(rec, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// What the ledger's last "work" line says of the folder it names.
struct WorkRecord {
  uint64_t ino = 0;
  std::string token_sha256;
};

std::optional<WorkRecord> last_work_record(const std::string& out_dir) {
  std::optional<WorkRecord> last;
  read_ledger(out_dir, [&](size_t, Json* rec) {
    if (!rec || text_member(*rec, "action") != WORK_ACTION) return;
    const Json* ino = json_member(*rec, "folder_ino");
    const std::string sha = text_member(*rec, "mark_sha256");
    if (ino && ino->is_number_unsigned() && !sha.empty()) last = WorkRecord{ino->get<uint64_t>(), sha};
    else last.reset();
  });
  return last;
}

// A file of the work folder as a run made it: device, inode and birth
// time. Whatever is written into the file since leaves it the same file;
// another file put at its name is another, though the file system gave it
// the same inode number once the first was removed (its birth time
// differs).
struct EntryIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::optional<int64_t> btime_ns;  // where the file system keeps it

  // Whether `now` is this file: a birth time recorded has to be there.
  bool same(const EntryIdentity& now) const {
    return dev == now.dev && ino == now.ino && (!btime_ns || btime_ns == now.btime_ns);
  }
};

// The identity of the regular file at `path` under `dir_fd` (AT_EMPTY_PATH
// with "" for the descriptor itself), a link not followed; nullopt for
// anything else or what cannot be looked at.
std::optional<EntryIdentity> identity_at(int dir_fd, const char* path, int flags) {
  struct statx stx {};
  if (::statx(dir_fd, path, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0 ||
      !S_ISREG(stx.stx_mode))
    return std::nullopt;
  EntryIdentity id;
  id.dev = static_cast<uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
  id.ino = stx.stx_ino;
  if (stx.stx_mask & STATX_BTIME)
    id.btime_ns = static_cast<int64_t>(stx.stx_btime.tv_sec) * 1000000000 + stx.stx_btime.tv_nsec;
  return id;
}

// The files a run's mark records, by name: the identity each was made
// with, nullopt for one whose line names it alone.
using MarkEntries = std::map<std::string, std::optional<EntryIdentity>>;

// The line of the mark that records `name` (with `id` once made).
std::string mark_line(const std::string& name, const std::optional<EntryIdentity>& id) {
  Json line = Json::object();
  line["name"] = name;
  if (id) {
    line["dev"] = id->dev;
    line["ino"] = id->ino;
    line["btime_ns"] = id->btime_ns ? Json(*id->btime_ns) : Json(nullptr);
  }
  return json_dumps(line) + "\n";
}

// The files the lines after the token record: the last line of a name
// counts (one naming it alone comes before it is made again by its name).
// A line that is not such a record records nothing.
MarkEntries mark_entries(std::string_view lines) {
  MarkEntries entries;
  while (!lines.empty()) {
    const size_t nl = lines.find('\n');
    const std::string_view line = lines.substr(0, nl);
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
    Json rec;
    try {
      rec = json_loads(line);
    } catch (const Error&) {
      continue;  // a line cut short by the run's death
    }
    if (!rec.is_object()) continue;
    const std::string name = text_member(rec, "name");
    if (name.empty() || name == "." || name == ".." || name == WORK_MARK || name.find('/') != std::string::npos)
      continue;
    const Json* dev = json_member(rec, "dev");
    const Json* ino = json_member(rec, "ino");
    const Json* btime = json_member(rec, "btime_ns");
    if (!dev && !ino) {
      entries[name] = std::nullopt;
      continue;
    }
    if (!dev || !ino || !dev->is_number_unsigned() || !ino->is_number_unsigned() || !btime ||
        !(btime->is_null() || btime->is_number_integer()))
      continue;
    EntryIdentity id{dev->get<uint64_t>(), ino->get<uint64_t>(), std::nullopt};
    if (!btime->is_null()) id.btime_ns = btime->get<int64_t>();
    entries[name] = id;
  }
  return entries;
}

// The files recorded by the mark of the work folder at `work` (whose
// status is `st`), when it is the folder the ledger's last "work" line
// names and its mark holds that line's token; nullopt when it is not, with
// `why` taking what the run knows of it, the clause that follows the
// folder in the sentence naming what it holds. A mark left empty (a run of
// an earlier build stopped as it wrote it) counts only in a folder that
// holds nothing else. Nothing here says who wrote a mark that does not
// count: one copied from another folder, one edited, one a user made.
std::optional<MarkEntries> bound_to_ledger(const std::string& out_dir, const std::string& work,
                                           const struct stat& st, bool only_mark, std::string& why) {
  const std::optional<WorkRecord> rec = last_work_record(out_dir);
  if (!rec) {
    struct stat lst;
    why = ::lstat(ledger_path(out_dir).c_str(), &lst) != 0 && errno == ENOENT
              ? ", in an archive folder that has no ledger (" + std::string(LEDGER) + ")"
              : ", whose mark no line of the folder's ledger names";
    return std::nullopt;
  }
  if (rec->ino != static_cast<uint64_t>(st.st_ino)) {
    why = " that is not the one the ledger's last run recorded making (the folder or its mark may have been "
          "copied)";
    return std::nullopt;
  }
  why = ", whose mark does not hold the token the ledger's last run recorded for this folder (the mark may have "
        "been copied from another folder or edited)";
  const std::string mark = path_join(work, WORK_MARK);
  const UniqueFd fd(::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text(WORK_MARK_MAX_BYTES + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > WORK_MARK_MAX_BYTES) return std::nullopt;
  text.resize(got);
  if (text.empty()) return only_mark ? std::optional<MarkEntries>(MarkEntries{}) : std::nullopt;
  const size_t nl = text.find('\n');
  const std::string token = text.substr(0, nl);
  if (token.size() != 2 * WORK_TOKEN_BYTES || sha256_hex(token) != rec->token_sha256) return std::nullopt;
  why.clear();
  return nl == std::string::npos ? MarkEntries{} : mark_entries(std::string_view(text).substr(nl + 1));
}

// A fresh token for a run's mark, as hex.
std::string work_token() {
  std::random_device random;
  Bytes raw;
  while (raw.size() < WORK_TOKEN_BYTES) {
    const unsigned v = random();
    for (int i = 0; i < 4 && raw.size() < WORK_TOKEN_BYTES; ++i) raw += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return hex_encode(raw);
}

// Ends the process at once at the named step of `stop_at`, leaving
// everything as a kill would: no destructor, no signal clean-up, no commit.
void stop_point(const std::string& stop_at, const std::string& step) {
  if (stop_at.empty() || stop_at != step) return;
  const std::string msg = "db_cold_tier: stopped at " + step + "\n";
  [[maybe_unused]] const ssize_t n = ::write(2, msg.data(), msg.size());
  ::_exit(137);
}

void stop_point(const ArchiveOptions& options, const char* step) { stop_point(options.stop_at, step); }

// An exclusive lock on the archive directory for the whole run: runs into
// one directory follow one another, so what a run finds unrecorded there
// was left by one that is dead. Released when the process ends, however.
class DirectoryLock {
 public:
  DirectoryLock(const std::string& dir, const std::function<void(const std::string&)>& log)
      : fd_(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() < 0) throw_os_error(dir);
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK) throw_os_error(dir);
    log("  waiting for another archive run in " + dir);
    while (::flock(fd_.get(), LOCK_EX) != 0)
      if (errno != EINTR) throw_os_error(dir);
  }

 private:
  UniqueFd fd_;
};

// Whether a file of the runs' in `out_dir` may be of `uid`: this
// process's, or the folder owner's, to whom a run gives what it writes
// there (a run as root in another user's folder leaves them its files,
// and either's next run settles what a killed one left).
std::function<bool(uid_t)> run_uids(const std::string& out_dir) {
  struct stat st;
  const uid_t owner = ::stat(out_dir.empty() ? "." : out_dir.c_str(), &st) == 0 ? st.st_uid : ::geteuid();
  return [owner](uid_t uid) { return uid == ::geteuid() || uid == owner; };
}

// What a dead run left in the work directory of `out_dir`, looked at under
// the directory lock (so no run is working there): the sentences naming
// each entry that is no run's (anything its run's mark does not record
// with the identity it has now: a user's file, whatever its name, a
// folder, a link, anything in a folder without a run's mark), and in
// `ours` the others.
std::vector<std::string> work_dir_strangers(const std::string& out_dir, std::vector<std::string>* ours = nullptr) {
  const std::string work = path_join(out_dir, WORK_DIR);
  const std::function<bool(uid_t)> run_uid = run_uids(out_dir);
  struct stat st;
  if (::lstat(work.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    throw_os_error(work);
  }
  // A run as root makes the folder root's and gives it away at once: one
  // killed in between leaves it root's, and empty, where the folder owner
  // may not look (clear_work_dir removes it only while it is empty).
  // A run makes a folder there, and gives it to the folder's owner; a
  // folder of anyone else may be the work of a run of theirs, which this
  // run cannot tell.
  if (!S_ISDIR(st.st_mode))
    return {work + ": stands at the name of the runs' work folder, and is no folder, so no run made it"};
  const std::string not_a_runs = work + ": stands at the name of the runs' work folder, and is owned by neither this "
                                        "user nor the folder's owner, so nothing shows that a run made it";
  if (!(run_uid(st.st_uid) || st.st_uid == 0)) return {not_a_runs};
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(work.c_str());
    if (!dir && errno == EACCES && !run_uid(st.st_uid)) return {};
    if (!dir) throw_os_error(work);
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  if (names.empty()) return {};
  if (!run_uid(st.st_uid)) return {not_a_runs};
  const std::string mark = path_join(work, WORK_MARK);
  struct stat mst;
  const bool marked = ::lstat(mark.c_str(), &mst) == 0 && S_ISREG(mst.st_mode) && run_uid(mst.st_uid);
  // A run marks its folder before it makes anything there: in a folder
  // without a mark that counts, nothing shows which run, if any, made an
  // entry, and the sentence says what the run knows of the folder.
  // What stands at the mark's name and does not count is said as it is:
  // the run cannot tell whose it was.
  std::string unbound = " that holds no run's mark";
  if (!marked && ::lstat(mark.c_str(), &mst) == 0)
    unbound = S_ISLNK(mst.st_mode)   ? ", whose mark is a symbolic link, not a file a run makes"
              : !S_ISREG(mst.st_mode) ? ", whose mark is no file, not one a run makes"
                                      : ", whose mark is owned by neither this user nor the folder's owner";
  const std::optional<MarkEntries> recorded =
      marked ? bound_to_ledger(out_dir, work, st, names.size() == 1, unbound) : std::nullopt;
  std::vector<std::string> foreign;
  for (const std::string& name : names) {
    const std::string path = path_join(work, name);
    if (recorded && name == WORK_MARK) continue;
    if (!recorded) {
      foreign.push_back(path + ": is in a folder at the name of the runs' work folder" + unbound +
                        ", so nothing shows that a run made it");
      continue;
    }
    const auto it = recorded->find(name);
    const std::optional<EntryIdentity> now = identity_at(AT_FDCWD, path.c_str(), 0);
    if (it != recorded->end() && it->second && now && it->second->same(*now)) {
      if (ours) ours->push_back(path);
    } else if (it != recorded->end() && it->second) {
      // The mark records another file at the name: the run's own, replaced
      // since, or a line a user added; either way not this file.
      foreign.push_back(path + ": is in the runs' work folder, and is not the file its mark records at that name");
    } else if (it != recorded->end()) {
      foreign.push_back(path + ": is in the runs' work folder at a name its mark records without the identity of a "
                               "file made there, so nothing shows that a run made it");
    } else {
      foreign.push_back(path + ": is in the runs' work folder, and its mark records no file at that name");
    }
  }
  std::sort(foreign.begin(), foreign.end());
  return foreign;
}

// Removes the work directory a dead run left, entry by entry, when all it
// holds is what its run recorded making (work_dir_strangers); otherwise
// removes nothing and returns the sentences naming what is not. An empty
// folder is a run's killed before its mark.
std::vector<std::string> clear_work_dir(const std::string& out_dir) {
  std::vector<std::string> ours;
  std::vector<std::string> foreign = work_dir_strangers(out_dir, &ours);
  if (!foreign.empty()) return foreign;
  for (const std::string& path : ours) ::unlink(path.c_str());
  const std::string work = path_join(out_dir, WORK_DIR);
  ::unlink(path_join(work, WORK_MARK).c_str());
  if (::rmdir(work.c_str()) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST)
      return {work + ": holds entries that were not there when this run looked at the runs' work folder, so "
                     "nothing shows that a run made them"};
    if (errno != ENOENT) throw_os_error(work);
  }
  return {};
}

// Refuses the run, naming what no record of this tool names at a name it
// uses (one clause each): it stays as it is, and nothing is done.
[[noreturn]] void refuse_foreign(const std::vector<std::string>& sentences) {
  std::string text;
  for (const std::string& s : sentences) text += (text.empty() ? "" : "; ") + s;
  throw RequestRefused(text + (sentences.size() == 1
                                   ? "; left as it is and nothing done (move it away once you know what it holds)"
                                   : "; left as they are and nothing done (move them away once you know what they "
                                     "hold)"));
}

// Whether an open with O_TMPFILE failed because the file system (or the
// kernel) cannot make a file without a name.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// The run's scratch directory inside the archive directory: the export, the
// container while it is checked and its decoded copy. The run makes it
// afresh (the settling before it has removed one a dead run left, or
// refused it), and at its end removes only the files it made there, each
// while it is still the file made (device, inode), then the folder once
// empty: anything else found there stays, as it is no run's. A signal
// removes the files the run made, and leaves the empty folder to the next
// run.
//
// Every file here is the folder owner's, with no wider bits than the rows
// it holds may be read with (0600 at most), from the moment it has a name
// until the run removes it: a run as root killed at any step leaves the
// owner files their own next run settles, and nobody else can read. Each
// is recorded in the mark before it is named (see WORK_MARK), so the next
// run settles exactly what this one made.
class WorkDir {
 public:
  // A file the run made here: `path` to read it by, `through` for a writer
  // (the engine) to write into it as made, never replacing it with another.
  struct File {
    std::string path;
    std::string through;
    int fd = -1;  // the run's, open until the WorkDir ends
  };

  // `described`: the bits of the file what the run writes here holds rows
  // of (the database file, the container decoded); nothing here is
  // readable by more than may read it. `stop_at`: a step to end the
  // process at (ArchiveOptions::stop_at).
  WorkDir(const std::string& out_dir, mode_t described, std::string stop_at = "")
      : path_(path_join(out_dir, WORK_DIR)), stop_at_(std::move(stop_at)) {
    // The folder and its files are the archive folder's owner's, as the
    // archives are: a run as root in another user's folder leaves nothing
    // there that its owner cannot settle, nor rows anyone else can read.
    struct stat dst;
    if (::stat(out_dir.empty() ? "." : out_dir.c_str(), &dst) != 0) throw_os_error(out_dir);
    owner_ = FileOwner::of(dst);
    owner_.mode &= described;
    if (::mkdir(path_.c_str(), 0700) != 0) {
      if (errno != EEXIST) throw_os_error(path_);
      if (const std::vector<std::string> foreign = clear_work_dir(out_dir); !foreign.empty()) refuse_foreign(foreign);
      if (::mkdir(path_.c_str(), 0700) != 0) throw_os_error(path_);
    }
    stop_point(stop_at_, "work-folder");
    struct stat folder;
    dir_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_.get() < 0 || ::fstat(dir_.get(), &folder) != 0) throw_os_error(path_);
    static_cast<void>(give_owner(dir_.get(), FileOwner{owner_.uid, owner_.gid, 0700}, path_));
    // The ledger names the folder and the token before the mark holds it,
    // so a mark that counts is always one a line names (see WORK_MARK).
    const std::string token = work_token();
    Json rec = Json::object();
    rec["action"] = WORK_ACTION;
    rec["folder_ino"] = static_cast<uint64_t>(folder.st_ino);
    rec["mark_sha256"] = sha256_hex(token);
    rec["ts"] = static_cast<int64_t>(std::time(nullptr));
    append_ledger(out_dir, rec, described);
    stop_point(stop_at_, "work-line");
    // Marked as a run's before anything goes in: what a killed run leaves
    // here is then known for a run's by the next one. The mark enters the
    // folder whole and the owner's; a signal takes it with the run's files,
    // leaving the folder empty.
    const std::string mark = path_join(path_, WORK_MARK);
    signals_.emplace_back(mark);
    mark_ = make_file(WORK_MARK, token + "\n");
  }
  ~WorkDir() {
    for (const Made& m : made_) {
      const std::optional<EntryIdentity> now = identity_at(AT_FDCWD, m.path.c_str(), 0);
      if (now && m.id.same(*now)) ::unlink(m.path.c_str());
    }
    const std::optional<EntryIdentity> now = identity_at(AT_FDCWD, mark_.path.c_str(), 0);
    if (now && mark_.id.same(*now)) ::unlink(mark_.path.c_str());
    ::rmdir(path_.c_str());
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  // Makes the empty file `name` of the run, recorded in the mark before
  // it is named; `kind` names its steps for stop_at ("KIND-recorded": its
  // line written, not yet named; "KIND-made": named, nothing written). It
  // is removed at the end, and on a signal from now on.
  File make(const std::string& name, const std::string& kind) {
    const std::string p = path_join(path_, name);
    Made m = make_file(name, "", kind);
    signals_.emplace_back(p);
    stop_point(stop_at_, kind + "-made");
    File f{p, "/proc/self/fd/" + std::to_string(m.fd.get()), m.fd.get()};
    made_.push_back(std::move(m));
    return f;
  }
  const FileOwner& owner() const { return owner_; }

 private:
  struct Made {
    std::string path;
    EntryIdentity id;
    UniqueFd fd;
  };

  // Appends a line to the mark, whole.
  void record(const std::string& line) { write_all(mark_.fd.get(), line, mark_.path); }

  // Makes `name` in the folder holding `text`, the owner's with the bits
  // the rows allow (0600 at most), and only then names it: made without a
  // name, recorded (but for the mark itself), and linked in. Where the file
  // system cannot make a file without a name, its name is recorded first
  // and its identity once made.
  Made make_file(const std::string& name, const std::string& text, const std::string& kind = "") {
    const bool is_mark = kind.empty();
    const std::string p = path_join(path_, name);
    const FileOwner given{owner_.uid, owner_.gid, static_cast<mode_t>(owner_.mode & 0600)};
    Made m{p, {}, UniqueFd(::openat(dir_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600))};
    const bool unnamed = m.fd.get() >= 0;
    if (!unnamed) {
      if (!no_unnamed_files(errno)) throw_os_error(p);
      if (!is_mark) {
        record(mark_line(name, std::nullopt));
        stop_point(stop_at_, kind + "-recorded");
      }
      m.fd = UniqueFd(::openat(dir_.get(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (m.fd.get() < 0) throw_os_error(p);
    }
    write_all(m.fd.get(), text, p);
    static_cast<void>(give_owner(m.fd.get(), given, p));
    const std::optional<EntryIdentity> id = identity_at(m.fd.get(), "", AT_EMPTY_PATH);
    if (!id) throw_os_error(EINVAL, p);
    m.id = *id;
    if (!is_mark) record(mark_line(name, m.id));
    if (unnamed) {
      if (!is_mark) stop_point(stop_at_, kind + "-recorded");
      const std::string self = "/proc/self/fd/" + std::to_string(m.fd.get());
      if (::linkat(AT_FDCWD, self.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int err = errno;
        struct stat there;
        if (err == EEXIST && ::fstatat(dir_.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
          throw NameTaken(stands_at(p, there));
        throw_os_error(err, p);
      }
    }
    return m;
  }

  std::string path_;
  std::string stop_at_;
  FileOwner owner_;
  UniqueFd dir_;
  Made mark_{};
  std::vector<Made> made_;
  std::vector<SignalCleanup> signals_;
};

// The read and write bits of the container at `path`, for the work file
// that decodes it (0600 where it cannot be looked at).
mode_t read_bits(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0666 : 0600;
}

// What a decode into a work file reports, as the engine reports one into
// a named output: the engine wrote through the file's descriptor, so its
// own line would name the descriptor, not the file.
void decompress_reported(const EngineOps& engine, const std::string& container, const WorkDir::File& out) {
  const bool quiet_here = QuietReports::active();
  {
    const QuietReports quiet;
    engine.decompress(container, out.through, detail::MAX_BACKEND_OUT);
  }
  if (quiet_here) return;
  const UniqueFd in(::open(container.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) throw_os_error(container);
  unsigned char id = 0;
  Bytes tail(INTEG_MAGIC.size(), '\0');
  const bool read_id = ::pread(in.get(), &id, 1, 4) == 1;
  const bool trailed = st.st_size >= 36 &&
                       ::pread(in.get(), tail.data(), tail.size(), st.st_size - off_t(tail.size())) ==
                           ssize_t(tail.size()) &&
                       tail == INTEG_MAGIC;
  const std::string* domain = read_id ? ID_DOMAIN.find(id) : nullptr;
  const std::string label = id == RAW_ID ? "raw" : domain ? *domain : "qcolumnar";
  struct stat made;
  if (::fstat(out.fd, &made) != 0) throw_os_error(out.path);
  out_line("[" + label + "] decompressed -> " + escape_controls(out.path) + " (" +
           group_digits(static_cast<int64_t>(made.st_size)) + " bytes)");
  out_line(trailed ? "  integrity: SHA-256 verified (decode == original)" : "  (no integrity hash in file)");
}

// What the container at `path` holds, decoded into a file of the archive
// directory's work folder; `reported` where the road shows its decode's
// report lines (a look-up shows none). `stop_at` as ArchiveOptions::stop_at.
Bytes decoded_in_work(const std::string& out_dir, const std::string& path, const EngineOps& engine,
                      const std::string& stop_at = "", bool reported = false) {
  WorkDir work(out_dir, read_bits(path), stop_at);
  const WorkDir::File chk = work.make("settle.chk", "settle-check");
  if (reported) {
    decompress_reported(engine, path, chk);
  } else {
    const QuietReports quiet;
    engine.decompress(path, chk.through, detail::MAX_BACKEND_OUT);
  }
  return read_file(chk.path);
}

// The records of an export, each with its "\n": a line break inside quotes
// belongs to the field (every quote in a field is doubled, so the quote
// count decides).
std::vector<std::string> split_records(std::string_view text) {
  std::vector<std::string> records;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    else if (text[i] == '\n' && !quoted) {
      records.emplace_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) records.emplace_back(text.substr(start));
  return records;
}

// The fields of one record as a CSV reader gives them.
std::vector<std::string> split_fields(std::string_view record) {
  if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < record.size(); ++i) {
    const char c = record[i];
    if (quoted) {
      if (c == '"' && i + 1 < record.size() && record[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// The columns that name a row of the table: its primary key, else a unique
// key whose columns all refuse NULL (a unique key lets rows with a NULL in
// it repeat), from no expression or partial index. Empty when the table has
// none, or the catalog cannot say: its rows are then told apart only as
// whole rows (a watermark need not be unique, so it names no row).
std::vector<std::string> key_columns(Connection& conn, const Relation& rel) {
  const std::string& table = rel.name;
  const Dialect dialect = dialect_for(conn);
  const std::string driver = conn.driver_name();
  // Each query gives (index, column, 1 when the column may name rows), each
  // index's columns in order and the primary key's first.
  std::vector<std::pair<std::string, std::vector<DbValue>>> queries;
  if (driver == POSTGRES_DRIVER) {
    queries.push_back(
        {"SELECT c.relname, a.attname, CASE WHEN i.indisprimary OR (a.attnotnull AND i.indpred IS NULL AND "
         "i.indexprs IS NULL) THEN 1 ELSE 0 END FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid = "
         "i.indexrelid JOIN pg_catalog.pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) WHERE "
         "i.indrelid = $1::pg_catalog.oid AND i.indisunique AND i.indisvalid ORDER BY i.indisprimary DESC, "
         "c.relname, pg_catalog.array_position(i.indkey::pg_catalog.int2[], a.attnum)",
         {db_int(rel.oid)}});
  } else if (driver == MYSQL_DRIVER || driver == MYSQL_FALLBACK_DRIVER || driver == MYSQL_EXTERNAL_DRIVER) {
    queries.push_back(
        {"SELECT INDEX_NAME, COLUMN_NAME, CASE WHEN NULLABLE = 'YES' OR COLUMN_NAME IS NULL THEN 0 ELSE 1 END FROM "
         "information_schema.STATISTICS WHERE TABLE_SCHEMA = " + dialect.ph() + " AND TABLE_NAME = " +
             dialect.ph() + " AND NON_UNIQUE = 0 ORDER BY INDEX_NAME = 'PRIMARY' DESC, INDEX_NAME, SEQ_IN_INDEX",
         {db_text(rel.schema), db_text(table)}});
  } else if (driver == SQLITE_DRIVER) {
    queries.push_back({"SELECT 'pk', name, 1 FROM pragma_table_info(" + dialect.ph() + ") WHERE pk > 0 ORDER BY pk",
                       {db_text(table)}});
    queries.push_back(
        {"SELECT il.name, ii.name, CASE WHEN ii.cid >= 0 AND ti.\"notnull\" = 1 THEN 1 ELSE 0 END FROM "
         "pragma_index_list(" + dialect.ph() + ") AS il JOIN pragma_index_info(il.name) AS ii LEFT JOIN "
         "pragma_table_info(" + dialect.ph() + ") AS ti ON ti.name = ii.name WHERE il.\"unique\" = 1 AND "
         "il.partial = 0 AND il.origin <> 'pk' ORDER BY il.name, ii.seqno",
         {db_text(table), db_text(table)}});
  }
  for (const auto& [sql, params] : queries) {
    std::vector<std::vector<DbValue>> rows;
    try {
      ReadTransaction txn(conn);
      std::unique_ptr<Cursor> cur = conn.cursor();
      cur->execute(sql, params);
      while (true) {
        std::vector<std::vector<DbValue>> got = cur->fetchmany(1000);
        if (got.empty()) break;
        for (auto& row : got) rows.push_back(std::move(row));
      }
    } catch (const DatabaseError&) {
      return {};  // no catalog to ask: whole rows tell them apart
    }
    std::string index;
    std::vector<std::string> columns;
    bool usable = true;
    for (size_t i = 0; i <= rows.size(); ++i) {
      const bool same = i < rows.size() && rows[i].size() >= 3 && text_form(rows[i][0]) == index;
      if (!same && !index.empty() && usable && !columns.empty()) return columns;
      if (i == rows.size()) break;
      if (rows[i].size() < 3) continue;
      if (!same) {
        index = text_form(rows[i][0]);
        columns.clear();
        usable = true;
      }
      const std::string column = text_form(rows[i][1]);
      if (column.empty() || text_form(rows[i][2]) != "1") usable = false;
      columns.push_back(column);
    }
  }
  return {};
}

// What tells the rows of a table apart: its key columns, or (without one)
// the whole row, each row counted as often as it stands.
struct RowIdentity {
  std::string table;
  // How statements name the table.
  std::string sql;
  std::vector<std::string> keys;
  bool whole_rows() const { return keys.empty(); }
  // How rows are matched, for messages.
  std::string by() const {
    if (!whole_rows()) {
      std::string text;
      for (size_t i = 0; i < keys.size(); ++i) text += (i ? ", " : "") + keys[i];
      return "by key (" + text + ")";
    }
    return "as whole rows (" + table + " has no primary or unique key)";
  }
};

// The columns that name rows, as an unsettled record keeps them: an empty
// list where whole rows are matched.
Json key_json(const RowIdentity& identity) {
  Json key = Json::array();
  for (const std::string& column : identity.keys) key.push_back(column);
  return key;
}

// A row's identity as one text: each cell its length, ":" and its text, a
// NULL "N" (so no two tuples of cells give the same text). Where NULL and
// the empty text were written alike, a NULL is the empty text.
std::string identity_text(const std::vector<std::optional<std::string>>& cells, NullForm form) {
  std::string k;
  for (const std::optional<std::string>& c : cells) {
    if (!c && form == NullForm::distinct) k += 'N';
    else k += std::to_string(c ? c->size() : 0) + ":" + c.value_or("");
  }
  return k;
}

// The same identity as written where NULL and the empty text look alike.
std::string legacy_identity(const std::string& id) {
  std::string out;
  for (size_t i = 0; i < id.size();) {
    if (id[i] == 'N') {
      out += "0:";
      ++i;
      continue;
    }
    const size_t colon = id.find(':', i);
    if (colon == std::string::npos) return out + id.substr(i);
    const size_t len = std::stoull(id.substr(i, colon - i));
    out += id.substr(i, colon + 1 + len - i);
    i = colon + 1 + len;
  }
  return out;
}

// The cells of one export record as the export wrote them: nullopt for the
// empty unquoted field (a NULL, where NULL is told apart).
std::vector<std::optional<std::string>> split_cells(std::string_view record) {
  if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
  std::vector<std::optional<std::string>> cells;
  std::string cell;
  bool quoted = false, was_quoted = false;
  const auto close = [&] {
    if (cell.empty() && !was_quoted) cells.emplace_back(std::nullopt);
    else cells.emplace_back(std::move(cell));
    cell.clear();
    was_quoted = false;
  };
  for (size_t i = 0; i < record.size(); ++i) {
    const char c = record[i];
    if (quoted) {
      if (c == '"' && i + 1 < record.size() && record[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = was_quoted = true;
    } else if (c == ',') {
      close();
    } else {
      cell += c;
    }
  }
  close();
  return cells;
}

// A value of the table as the export writes it: a NULL (or another value
// with an empty text form) the empty unquoted field, a text as it is.
std::optional<std::string> export_cell(const DbValue& v) {
  std::string text = text_form(v);
  if (text.empty() && !std::holds_alternative<std::string>(v)) return std::nullopt;
  return text;
}

std::string comma_list(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  return text;
}

// The positions of `keys` among the columns a container's sidecar names;
// nullopt without a sidecar that names each of them.
std::optional<std::vector<size_t>> key_positions(const std::optional<Json>& schema,
                                                 const std::vector<std::string>& keys) {
  const Json* columns = schema && schema->is_object() ? json_member(*schema, "columns") : nullptr;
  if (keys.empty() || !columns || !columns->is_array()) return std::nullopt;
  std::vector<size_t> at;
  for (const std::string& key : keys) {
    for (size_t i = 0; i < columns->size(); ++i) {
      const Json& c = (*columns)[i];
      const Json* cname = c.is_object() ? json_member(c, "name") : nullptr;
      if (cname && cname->is_string() && cname->get<std::string>() == key) {
        at.push_back(i);
        break;
      }
    }
  }
  if (at.size() != keys.size()) return std::nullopt;
  return at;
}

using IdentityCounts = std::unordered_map<std::string, size_t>;

// The rows of one container by identity.
struct ContainerRows {
  IdentityCounts held;  // identity -> how many of its rows have it
  size_t rows = 0;
  // Of `rows`, those whose key holds a NULL (SQLite lets NULL into a
  // primary key that is not INTEGER): a NULL names no row, so they are in
  // no identity of `held`.
  size_t null_keys = 0;
  NullForm form = NullForm::distinct;
  std::vector<std::string> columns;  // as its sidecar names them
};

// The rows a container holds, decoded in the archive directory's work
// directory; nullopt when its sidecar does not name its columns (or the key
// columns), or a record does not have them.
std::optional<ContainerRows> container_rows(const std::string& path, const std::optional<Json>& schema,
                                            const RowIdentity& identity, const std::string& out_dir,
                                            const EngineOps& engine) {
  ContainerRows c;
  const Json* columns = schema && schema->is_object() ? json_member(*schema, "columns") : nullptr;
  if (!columns || !columns->is_array() || columns->empty()) return std::nullopt;
  for (const Json& entry : *columns) {
    const Json* name = entry.is_object() ? json_member(entry, "name") : nullptr;
    if (!name || !name->is_string()) return std::nullopt;
    c.columns.push_back(name->get<std::string>());
  }
  const Json* form = json_member(*schema, NULL_FORM_KEY);
  c.form = form && form->is_string() && form->get<std::string>() == NULL_FORM_UNQUOTED_EMPTY ? NullForm::distinct
                                                                                               : NullForm::legacy;
  std::optional<std::vector<size_t>> at;
  if (!identity.whole_rows()) {
    at = key_positions(schema, identity.keys);
    if (!at) return std::nullopt;
  }
  const Bytes text = decoded_in_work(out_dir, path, engine);
  for (const std::string& record : split_records(text)) {
    std::vector<std::optional<std::string>> cells = split_cells(record);
    if (at) {
      // An empty unquoted cell is a NULL (where the container wrote NULL
      // and the empty text alike, either): no row has that key.
      std::vector<std::optional<std::string>> key;
      bool null_key = false;
      for (const size_t i : *at) {
        if (i >= cells.size()) return std::nullopt;
        null_key = null_key || !cells[i];
        key.emplace_back(cells[i]);
      }
      if (null_key) {
        ++c.null_keys;
        ++c.rows;
        continue;
      }
      cells = std::move(key);
    } else if (cells.size() != c.columns.size()) {
      return std::nullopt;
    }
    ++c.held[identity_text(cells, at ? NullForm::legacy : c.form)];
    ++c.rows;
  }
  return c;
}

// Of the container's rows, those the table holds now, by identity, each
// counted at most as often as both hold it; nullopt when the table lacks a
// column the identity reads.
std::optional<IdentityCounts> rows_in_table(Connection& conn, const RowIdentity& identity, const ContainerRows& c,
                                            int64_t batch) {
  const Dialect dialect = dialect_for(conn);
  std::string sql = "SELECT ";
  if (identity.whole_rows()) {
    sql += "*";
  } else {
    for (size_t i = 0; i < identity.keys.size(); ++i) sql += (i ? ", " : "") + dialect.ident(identity.keys[i]);
  }
  sql += " FROM " + identity.sql;
  ReadTransaction txn(conn);
  std::unique_ptr<Cursor> cur = conn.cursor();
  cur->execute(sql, {});
  // The container's columns among the table's, by name.
  std::vector<size_t> at;
  if (identity.whole_rows()) {
    const std::vector<ColumnDescription>& d = cur->description();
    for (const std::string& name : c.columns) {
      size_t i = 0;
      while (i < d.size() && d[i].name != name) ++i;
      if (i == d.size()) return std::nullopt;
      at.push_back(i);
    }
  }
  IdentityCounts left = c.held, found;
  size_t matched = 0;
  while (matched < c.rows - c.null_keys) {
    const std::vector<std::vector<DbValue>> rows = cur->fetchmany(batch);
    if (rows.empty()) break;
    for (const std::vector<DbValue>& row : rows) {
      std::vector<std::optional<std::string>> cells;
      if (identity.whole_rows()) {
        for (const size_t i : at) cells.push_back(i < row.size() ? export_cell(row[i]) : std::nullopt);
      } else {
        // A row whose key holds a NULL is named by nothing.
        if (std::any_of(row.begin(), row.end(),
                        [](const DbValue& v) { return std::holds_alternative<std::monostate>(v); }))
          continue;
        for (const DbValue& v : row) cells.emplace_back(text_form(v));
      }
      std::string k = identity_text(cells, identity.whole_rows() ? c.form : NullForm::legacy);
      const auto it = left.find(k);
      if (it == left.end() || it->second == 0) continue;
      --it->second;
      ++found[std::move(k)];
      ++matched;
    }
  }
  return found;
}

// Of the rows a container holds, how many are still rows of the table (by
// key, where a row updated since still counts and a late row with a key of
// its own does not; as whole rows where the table has no key). `usable` is
// false when they cannot be looked up: the container lacks a key column,
// the table a column of the container, or a row of it has a NULL key.
struct KeyPresence {
  size_t present = 0, total = 0;
  bool usable = true;
  RowIdentity identity;
  ContainerRows rows;
  IdentityCounts found;  // of rows.held, those in the table
  // Why its rows cannot be looked up, for messages.
  std::string unusable() const {
    std::string text = "its rows cannot be looked up in " + identity.table + " " + identity.by();
    if (rows.null_keys)
      text += ": " + group_digits(int64_t(rows.null_keys)) + " of them have a NULL key, which names no row";
    return text;
  }
};

KeyPresence key_presence(Connection& conn, const Relation& rel, const std::string& path,
                         const std::optional<Json>& schema, const std::string& out_dir, const EngineOps& engine,
                         int64_t batch) {
  KeyPresence p;
  p.identity = RowIdentity{rel.name, rel.sql, key_columns(conn, rel)};
  std::optional<ContainerRows> rows = container_rows(path, schema, p.identity, out_dir, engine);
  if (!rows) {
    p.usable = false;
    return p;
  }
  p.rows = std::move(*rows);
  p.total = p.rows.rows;
  // Such a row may stand in the table, or may have been deleted and
  // another with a NULL key written since: nothing can tell.
  if (p.rows.null_keys) {
    p.usable = false;
    return p;
  }
  std::optional<IdentityCounts> found = rows_in_table(conn, p.identity, p.rows, batch);
  if (!found) {
    p.usable = false;
    return p;
  }
  p.found = std::move(*found);
  for (const auto& [k, n] : p.found) p.present += n;
  return p;
}

// What a person may do with an unsettled container, in words that fit what
// the run that set it aside found in the table ("in_table": how many of its
// rows were there, null when they cannot be looked up; records of older
// versions lack it). `--keep` records it beside the table and the other
// archives, so it is offered only where that reads no row twice, and
// `resolve` checks again; `--drop` is offered only beside what to do should
// its rows exist nowhere else.
std::string resolve_advice(const Json& rec, const std::string& out_dir, const std::string& table,
                           const std::string& name) {
  const std::string command = "db_cold_tier resolve --out " + out_dir + " --table " + table + " --qv5 " + name;
  const std::string decoded =
      "qv5 decompress " + path_join(path_join(out_dir, UNSETTLED_DIR), name) + " gives all its rows";
  const Json* in_table = json_member(rec, "in_table");
  const bool counted = in_table && in_table->is_number_integer();
  const int64_t present = counted ? in_table->get<int64_t>() : 0;
  const Json* rows = json_member(rec, "rows");
  const int64_t total = rows && rows->is_number_integer() ? rows->get<int64_t>() : 0;
  // Which rows a run that deleted them left only in the container. Its
  // DELETE took all of them at once, so rows of the table that match some
  // were written since: every one of its rows is only there. Without a key
  // all of them go back; by key, those whose key no row of the table has,
  // while a row under one of its keys now is the application's, perhaps
  // with other content, so its own version is saved apart. Records of
  // older versions do not say how rows were matched.
  const Json* key = json_member(rec, "key");
  const bool whole_rows = key && key->is_array() && key->empty();
  std::string key_text;
  if (key && key->is_array())
    for (const Json& k : *key)
      key_text += (key_text.empty() ? "" : ", ") + (k.is_string() ? k.get<std::string>() : json_dumps(k));
  const auto put_back = [&](const std::string& them) {
    if (whole_rows)
      return "all " + group_digits(total) + " of its rows are only there (the " + group_digits(present) +
             " alike found in " + table + " were written since): put all " + group_digits(total) + " back in " + table +
             " before you drop it";
    if (!key_text.empty() && present >= total)
      return "all " + group_digits(total) + " of its rows are only there (the rows of " + table +
             " under their keys were written since, perhaps with other content): save them from the decoded copy "
             "before you drop it";
    if (!key_text.empty())
      return "all " + group_digits(total) + " of its rows are only there: put the " + group_digits(total - present) +
             " whose key (" + key_text + ") no row of " + table + " has back in " + table +
             (present > 0 ? ", and save the " + group_digits(present) + " whose key a row of " + table +
                                " now holds (written since, perhaps with other content) from the decoded copy,"
                          : std::string()) +
             " before you drop it";
    return them + " only there: put them back in " + table + " before you drop it";
  };
  if (counted && present > 0 && present >= total && (whole_rows || !key_text.empty()))
    return "--keep is refused, as all " + group_digits(total) + " of its rows are in " + table +
           " and would be read twice (" + decoded + "); if its run never deleted them (" +
           (whole_rows ? "they are the rows alike in " + table
                       : "the rows of " + table + " under their keys are its own, changed or not") +
           "), run: " + command + " --drop; if it did and the application wrote " +
           (whole_rows ? "the same rows" : "rows under the same keys") + " again, " + put_back("");
  if (counted && present > 0)
    return "--keep is refused, as " + std::to_string(present) + " of its rows are in " + table +
           " and would be read twice (" + decoded + "); if the application deleted the other " +
           (total > present ? group_digits(total - present) : std::string("ones")) + ", run: " + command +
           " --drop; if its run did, " + put_back("they are");
  if (in_table && in_table->is_null())
    return "--keep is refused, as its rows cannot be looked up in " + table +
           " to show that none would be read twice (" + decoded + "); if they are in " + table +
           " or the application deleted them, run: " + command +
           " --drop; if its run deleted them, they are only there: put them back in " + table +
           " before you drop it";
  const std::string keep_when = " (its run deleted the rows and they are only there; refused should any of its "
                                "rows be in " + table + " or an archive)";
  if (counted)
    return "once you know, run: " + command + " --keep --dsn DSN" + keep_when +
           " or --drop (the application deleted or changed its rows)";
  return "once you know, run: " + command + " --keep --dsn DSN" + keep_when + " or --drop (its rows are in " + table +
         ", or were deleted on purpose)";
}

// The container path whose sidecar is `sidecar`.
std::string sidecar_base(const std::string& sidecar) {
  return sidecar.substr(0, sidecar.size() - std::string_view(SIDECAR_SUFFIX).size());
}

// Refuses (ValueError, nothing changed) to record the unsettled container
// `name` at `path` as an archive when any of its rows is a row of the table
// or of a recorded archive (by key, or as whole rows where the table has
// none): queries would read that row twice, or bring back one deleted
// since. Rows that cannot be looked up refuse too.
void refuse_keep_over_other_rows(Connection& conn, const std::string& out_dir, const Relation& rel,
                                 const std::string& table, const std::string& name, const std::string& path,
                                 const std::optional<Json>& schema) {
  const EngineOps& engine = default_engine_ops();
  const KeyPresence p = key_presence(conn, rel, path, schema, out_dir, engine, 100000);
  const std::string tail = "; nothing changed (qv5 decompress " + path + " gives its rows; --drop removes it)";
  if (!p.usable)
    throw ValueError(name + " not kept: " + p.unusable() + ", so nothing shows that keeping it reads no row twice" +
                     tail);
  // What no other place holds yet, each place taking each row once.
  IdentityCounts left = p.rows.held;
  for (const auto& [k, n] : p.found) left[k] -= n;
  std::vector<std::string> places;
  if (p.present) places.push_back(std::to_string(p.present) + " in the table " + table);
  size_t listed = 0;
  for (const std::string& other : archived_names(out_dir, table)) {
    const std::string other_path = path_join(out_dir, other);
    if (other == name || !path_exists(other_path)) continue;
    // An archive without the key columns, or of other columns (the table's
    // columns changed since), holds no row by this identity.
    const std::optional<ContainerRows> theirs = container_rows(other_path, load_schema(other_path), p.identity,
                                                               out_dir, engine);
    if (!theirs || (p.identity.whole_rows() && theirs->columns != p.rows.columns)) continue;
    // Written with NULL and the empty text alike, on either side: compared so.
    const bool alike = theirs->form != p.rows.form;
    IdentityCounts avail;
    for (const auto& [k, n] : theirs->held) avail[alike ? legacy_identity(k) : k] += n;
    IdentityCounts avail_left = avail;
    size_t n = 0;
    for (auto& [k, held] : p.rows.held) {
      const std::string their_k = alike ? legacy_identity(k) : k;
      const auto it = avail.find(their_k);
      if (it == avail.end()) continue;
      const size_t here = std::min(held, it->second);
      it->second -= here;
      n += here;
      size_t& still = left[k];
      size_t& free = avail_left[their_k];
      const size_t take = std::min(still, free);
      still -= take;
      free -= take;
    }
    if (!n) continue;
    if (++listed <= 5) places.push_back(std::to_string(n) + " in the archive " + other);
  }
  size_t elsewhere = p.total;
  for (const auto& [k, n] : left) elsewhere -= n;
  if (elsewhere == 0) return;
  if (listed > 5) places.push_back("and more in " + std::to_string(listed - 5) + " other archive(s)");
  throw ValueError(name + " not kept: " + std::to_string(elsewhere) + " of its " + std::to_string(p.total) +
                   " rows are already elsewhere " + p.identity.by() + ": " + comma_list(places) +
                   "; keeping it would read them twice" + tail);
}

// Settles what dead runs left in the archive directory for `table` (see
// archive.hpp). Runs under the directory lock.
class Settlement {
 public:
  Settlement(Connection& conn, const Relation& rel, const std::string& watermark, const std::string& out_dir,
             const ArchiveOptions& options, const std::function<void(const std::string&)>& log)
      : conn_(conn), rel_(rel), table_(rel.name), watermark_(watermark), out_dir_(out_dir), options_(options),
        log_(log) {}

  // Closes this run's own container once its transaction is rolled back
  // before any intent line: by the same rule as a dead run's.
  void close_own_run(const std::string& name, const Json& placing) {
    for (const std::string& archived : archived_names(out_dir_, table_)) recorded_.insert(archived);
    settle_no_intent(name, placing);
  }

  void run() {
    // The last record naming each container of the table, and the
    // containers some record made archives (those are never removed).
    // Whole records only for those a run settles; of a container never
    // made an archive, the last action, which tells one in the folder that
    // a line names from one none does. An archive's last record needs no
    // keeping: `recorded_` names it.
    std::map<std::string, Json> last;
    read_ledger(out_dir_, [&](size_t, Json* rec) {
      if (!rec) return;
      const std::string name = text_member(*rec, "qv5");
      if (text_member(*rec, "table") != table_ || name.empty()) return;
      const std::string action = text_member(*rec, "action");
      if (action == "archived" || action == "recovered") recorded_.insert(name);
      if (action == "placing" || action == "archiving") seals_[name] = text_member(*rec, RECORD_SIDECAR_SEAL);
      if (action == "archiving" || action == "placing") {
        last[name] = std::move(*rec);
      } else if (recorded_.count(name)) {
        last.erase(name);
      } else {
        Json said = Json::object();
        said["action"] = action;
        last[name] = std::move(said);
      }
    });
    // Before anything is done: a name a run uses holds a run's work or
    // nothing. What no line names there (a user's file, a container an
    // earlier version left or whose ledger was lost, an entry of the work
    // folder no run writes) is no run's to settle, remove or replace.
    refuse_what_no_line_names(last);
    remove_scratch();
    for (const auto& [name, rec] : last) {
      if (!is_archive_name(name, table_)) continue;
      const std::string action = text_member(rec, "action");
      if (action == "archiving") settle_intent(name, rec);
      else if (action == "placing") settle_placing(name, rec);
    }
    // Completes a move aside that a dead run began (its sidecar may stand
    // in the directory without its container).
    for (const Json& rec : unsettled_records(out_dir_, table_)) set_aside(text_member(rec, "qv5"));
    // A sidecar a dead run left without its container (it writes the
    // sidecar first, and settling removes the container first).
    for (const std::string& name : entries()) {
      const std::optional<std::string> container = sidecar_of(name);
      if (container && is_archive_name(*container, table_) && !recorded_.count(*container) &&
          last.count(*container) && !path_exists(path_join(out_dir_, *container)))
        remove_quietly(path_join(out_dir_, name));
    }
    // Every run says what waits for a person, until it is resolved.
    for (const Json& rec : unsettled_records(out_dir_, table_)) {
      const std::string name = text_member(rec, "qv5");
      set_aside(name);
      log_("  UNSETTLED " + name + " [" + text_form(from_json(rec.value("wm_low", Json(nullptr)))) + ".." +
           text_form(from_json(rec.value("wm_high", Json(nullptr)))) + "]: " + text_member(rec, "reason") +
           ". Kept in " + path_join(out_dir_, UNSETTLED_DIR) + ", out of queries and status; " +
           resolve_advice(rec, out_dir_, table_, name));
    }
  }

 private:
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(out_dir_.empty() ? "." : out_dir_.c_str());
    if (!dir) throw_os_error(out_dir_);
    while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  // The container a sidecar's name is that of, if it is one.
  static std::optional<std::string> sidecar_of(const std::string& name) {
    const size_t n = std::string_view(SIDECAR_SUFFIX).size();
    if (name.size() <= n || name.compare(name.size() - n, std::string::npos, SIDECAR_SUFFIX) != 0)
      return std::nullopt;
    return name.substr(0, name.size() - n);
  }

  // Refuses the run (status 2) when a name the table's runs use holds what
  // no ledger line names: a container, or a sidecar without its container
  // (or whose seal is not the one its line records), at an archive name of
  // the table; an export or check file an earlier version kept beside the
  // containers; an entry of the work folder no run writes. A folder
  // without its ledger holds no archive a run can vouch for.
  void refuse_what_no_line_names(const std::map<std::string, Json>& last) {
    std::vector<std::string> foreign = work_dir_strangers(out_dir_);
    const bool no_ledger = !path_exists(ledger_path(out_dir_));
    const std::string unnamed = no_ledger ? ": stands at an archive's name of " + table_ + ", and the folder has no "
                                                "ledger (" + std::string(LEDGER) + ") to name it"
                                          : ": stands at an archive's name of " + table_ +
                                                ", and no line of the folder's ledger names it";
    for (const std::string& name : entries()) {
      const std::string path = path_join(out_dir_, name);
      if (is_archive_name(name, table_)) {
        const auto it = last.find(name);
        const std::string action = it == last.end() ? "" : text_member(it->second, "action");
        // One whose run was closed had its container removed first: what
        // stands there since is someone else's.
        if (!recorded_.count(name) && (action.empty() || action == "abandoned"))
          foreign.push_back(path + unnamed);
      } else if (const std::optional<std::string> container = sidecar_of(name);
                 container && is_archive_name(*container, table_)) {
        if (!recorded_.count(*container) && !path_exists(path_join(out_dir_, *container)) &&
            (!last.count(*container) || !sealed_as_recorded(path, *container)))
          foreign.push_back(path + unnamed);
      } else if (name.size() > 4 && (name.ends_with(".csv") || name.ends_with(".chk")) &&
                 is_archive_name(name.substr(0, name.size() - 4) + ".qv5", table_)) {
        foreign.push_back(path + ": stands at the name of an export an earlier version kept beside its archives, "
                                 "and no ledger line names it");
      }
    }
    if (!foreign.empty()) refuse_foreign(foreign);
  }

  // Whether the sidecar at `path` carries the seal the placing line of
  // `container` records (a line without one: any).
  bool sealed_as_recorded(const std::string& path, const std::string& container) const {
    const auto it = seals_.find(container);
    if (it == seals_.end() || it->second.empty()) return true;
    try {
      const Json sidecar = json_loads(read_file(path));
      const Json* seal = json_member(sidecar, SIDECAR_SEAL);
      return seal && seal->is_string() && seal->get<std::string>() == it->second;
    } catch (const Error&) {
      return false;
    }
  }

  // The work folder a dead run left (what no run wrote there was refused
  // before): each of its entries, then the folder.
  void remove_scratch() {
    if (const std::vector<std::string> foreign = clear_work_dir(out_dir_); !foreign.empty()) refuse_foreign(foreign);
  }

  // Of the rows the container holds, how many are still rows of the table
  // (see KeyPresence).
  KeyPresence keys_present(const std::string& path) {
    return key_presence(conn_, rel_, path, load_schema(path), out_dir_, options_.engine, options_.batch);
  }

  // Only the server's word gives `committed` or `rolled_back` (see judge).
  enum class Outcome { committed, rolled_back, unknown };
  struct Verdict {
    Outcome outcome;
    std::string reason;
    // Of an unknown outcome: how many of its rows the table holds,
    // or nullopt when they cannot be looked up.
    std::optional<size_t> in_table = std::nullopt;
    // The columns that name its rows (none: whole rows), as its record keeps
    // them.
    Json key = nullptr;
  };

  // What the server says of the dead run's transaction, when the intent
  // names one and the server can still tell (PostgreSQL keeps the commit
  // status of recent transactions). A session whose client was killed ends
  // when the server notices the closed socket, so "in progress" is waited
  // out for a while. Where the server has forgotten the transaction,
  // `forgotten` says so.
  std::optional<Verdict> ask_server(const std::string& name, const Json& intent, std::string& forgotten) {
    const Json* txid = json_member(intent, "txid");
    if (conn_.driver_name() != POSTGRES_DRIVER || !txid || !txid->is_number_integer()) return std::nullopt;
    const int64_t id = txid->get<int64_t>();
    const Dialect dialect = dialect_for(conn_);
    for (int attempt = 0; attempt < 600; ++attempt) {
      std::optional<std::string> status;
      try {
        ReadTransaction txn(conn_);
        std::unique_ptr<Cursor> cur = conn_.cursor();
        cur->execute("SELECT pg_catalog.txid_status(" + dialect.ph() + ")", {db_int(id)});
        const std::vector<std::vector<DbValue>> rows = cur->fetchmany(1);
        if (rows.empty() || rows[0].empty() || std::holds_alternative<std::monostate>(rows[0][0])) {
          forgotten = "the server no longer knows whether its transaction " + std::to_string(id) + " committed";
          return std::nullopt;
        }
        status = text_form(rows[0][0]);
      } catch (const DatabaseError&) {
        return std::nullopt;  // a transaction id this server never gave out
      }
      if (*status == "committed")
        return Verdict{Outcome::committed, "the server reports its transaction " + std::to_string(id) + " committed"};
      if (*status == "aborted")
        return Verdict{Outcome::rolled_back,
                       "the server reports its transaction " + std::to_string(id) + " rolled back"};
      ::usleep(50000);
    }
    throw RuntimeError("the run that wrote " + name + " is still running on the server (transaction " +
                       std::to_string(id) + "); nothing done, run again once it has ended");
  }

  // Whether the dead run's DELETE committed; its "archiving" line shows the
  // DELETE was issued. This is the one place that decides it, for every
  // database and kind of key: only the server's word makes the container
  // an archive or removes it. The table cannot tell: after a committed
  // DELETE the application may write rows under the same keys, or the same
  // rows, again (a replay, a backfill), and the table then holds what a
  // DELETE that never committed leaves; rows gone may have been deleted
  // since. What it holds only describes the container to the person who
  // decides.
  Verdict judge(const std::string& name, const Json& intent, const std::string& path) {
    std::string forgotten;
    if (std::optional<Verdict> v = ask_server(name, intent, forgotten)) return *v;
    Verdict v = table_holds(path);
    if (!forgotten.empty()) v.reason = forgotten + "; " + v.reason;
    return v;
  }

  // An unknown outcome, said by what the table holds of the container's
  // rows.
  Verdict table_holds(const std::string& path) {
    const KeyPresence p = keys_present(path);
    const std::string by = p.identity.by();
    const Json key = key_json(p.identity);
    if (!p.usable)
      return {Outcome::unknown, p.unusable() + "; whether its DELETE committed, the database cannot say",
              std::nullopt, key};
    if (p.present == p.total) {
      const std::string again = p.identity.whole_rows() ? "the same rows" : "rows under the same keys";
      return {Outcome::unknown,
              "all " + group_digits(int64_t(p.total)) + " of its rows are in " + table_ + " " + by +
                  ": its DELETE never committed, or it committed and the application wrote " + again +
                  " again since (a replay or backfill), and the database cannot say which",
              p.present, key};
    }
    // Without a key a row changed since reads as one gone.
    const std::string gone = p.identity.whole_rows() ? "deleted or changed" : "deleted";
    if (p.present == 0)
      return {Outcome::unknown, "none of its " + group_digits(int64_t(p.total)) + " rows are in " + table_ + " " +
                                    by + ": its DELETE committed, or they were " + gone +
                                    " since, and the database cannot say which",
              size_t(0), key};
    return {Outcome::unknown,
            group_digits(int64_t(p.present)) + " of its " + group_digits(int64_t(p.total)) + " rows are in " +
                table_ + " " + by + ": its DELETE never committed and the other " +
                group_digits(int64_t(p.total - p.present)) + " were " + gone +
                " since, or it committed and those were written back since, and the database cannot say which",
            p.present, key};
  }

  // The container first: a run killed between the two leaves a sidecar
  // without its container, which the next run removes, never a container
  // without the sidecar its ledger line says was written (refused).
  // Each only while it is what the run's line names: the container with
  // its sidecar sealed to it by the seal the line records, the sidecar
  // alone by that seal. Anything else at those names is no run's, and the
  // run stops naming it.
  void remove_container(const std::string& name) {
    const std::string path = path_join(out_dir_, name);
    const std::string sidecar = path + SIDECAR_SUFFIX;
    if (path_exists(path)) {
      bool own = false;
      try {
        own = load_schema(path).has_value();
      } catch (const Error&) {
      }
      if (!own)
        refuse_foreign({path + ": stands at the name a ledger line gives its run's container, but its sidecar is "
                               "not sealed to it as that line records, so it is not the container the run placed"});
      remove_quietly(path);
    }
    if (path_exists(sidecar) && sealed_as_recorded(sidecar, name)) remove_quietly(sidecar);
  }

  void append_abandoned(const std::string& name, const Json& intent) {
    Json rec = Json::object();
    rec["table"] = table_;
    rec["watermark"] = intent.contains("watermark") ? intent["watermark"] : Json(nullptr);
    rec["action"] = "abandoned";
    rec["qv5"] = name;
    rec["ts"] = static_cast<int64_t>(std::time(nullptr));
    append_ledger(out_dir_, rec, options_.rows_mode);
  }

  // A dead run's "placing" line without a later one. Its DELETE came only
  // after its container was placed; where it was placed and the table
  // cannot roll back a DELETE now, nothing says it could then (a run of an
  // earlier version asked before it waited for the directory lock, and the
  // table may have changed engine meanwhile), so a DELETE it began may have
  // removed rows at once: it is settled as a container no line names.
  void settle_placing(const std::string& name, const Json& placing) {
    if (path_exists(path_join(out_dir_, name)) && !recorded_.count(name)) {
      std::optional<NoRollback> no;
      {
        ReadTransaction txn(conn_);
        no = no_rollback(conn_, rel_);
      }
      if (no) {
        // Removed (all its rows in the table): its line is closed, so no
        // later run settles it as one that deleted nothing.
        if (settle_unnamed(name, "its run ended before it wrote its intent line, but " + table_ +
                                     " cannot roll back a DELETE (" + no->why + "), so a DELETE its run began may "
                                     "have removed rows at once",
                           "its run wrote no intent line", text_member(placing, "watermark")))
          append_abandoned(name, placing);
        return;
      }
    }
    settle_no_intent(name, placing);
  }

  // A run whose last line is its "placing" one wrote no intent line, and a
  // run commits its DELETE only after that line (and deletes only from a
  // table that rolls back a DELETE not committed): it deleted no row,
  // whatever the table holds now. Its container is no archive and goes,
  // unless an earlier record made the same container one.
  void settle_no_intent(const std::string& name, const Json& placing) {
    const std::string path = path_join(out_dir_, name);
    const bool placed = path_exists(path);
    const bool archive = recorded_.count(name) > 0;
    if (!archive) remove_container(name);
    stop_point(options_, "settle-removed");
    append_abandoned(name, placing);
    log_("  settled " + name + ": its run ended before it wrote the intent line that precedes its commit, so it "
         "deleted no row; " + (archive ? std::string("already an archive, it stays")
                                       : placed ? "container removed" : "no container of it was left"));
  }

  void settle_intent(const std::string& name, const Json& intent) {
    const std::string path = path_join(out_dir_, name);
    const Json* low = json_member(intent, "wm_low");
    const Json* high = json_member(intent, "wm_high");
    if (!low || !high) throw KeyError("wm_low");
    const std::pair<DbValue, DbValue> range{from_json(*low), from_json(*high)};
    const std::string watermark = text_member(intent, "watermark");
    if (!path_exists(path)) {
      // Only settling removes a container (as below, once the server said
      // its run rolled back, dying before its "abandoned" line): the rows
      // are in the table. A container gone otherwise cannot be recovered
      // here.
      const bool rows_left = any_in_range(watermark, range);
      append_abandoned(name, intent);
      if (rows_left) log_("  settled " + name + ": its run never deleted the rows; they stay in " + table_);
      else
        log_("  WARNING: " + name + " of an unfinished run is missing and no rows of its range [" +
             text_form(range.first) + ".." + text_form(range.second) + "] are in " + table_ +
             "; nothing could be recorded");
      return;
    }
    const Verdict v = judge(name, intent, path);
    if (v.outcome == Outcome::rolled_back) {
      // A container that an earlier record made an archive (the same rows
      // again, by another watermark column) stays.
      if (!recorded_.count(name)) remove_container(name);
      stop_point(options_, "settle-removed");
      append_abandoned(name, intent);
      log_("  settled " + name + ": its run never deleted the rows (" + v.reason + "); they stay in " + table_ +
           ", container removed");
      return;
    }
    if (v.outcome == Outcome::committed) {
      Json rec = intent;
      rec.erase("chain");
      rec["action"] = "archived";
      append_ledger(out_dir_, rec, options_.rows_mode);
      log_("  settled " + name + ": its run deleted the rows before it died (" + v.reason + "); recorded");
      return;
    }
    if (recorded_.count(name)) {
      // Already an archive by an earlier record: it stays one, whatever the
      // dead run did.
      append_abandoned(name, intent);
      log_("  settled " + name + ": already an archive; the unfinished run over it is closed");
      return;
    }
    // Neither recorded nor removed: the container goes aside, out of
    // queries and the cursor, until a person says what the run did.
    Json rec = intent;
    rec.erase("chain");
    rec["action"] = "unsettled";
    rec["reason"] = v.reason;
    rec["in_table"] = v.in_table ? Json(static_cast<uint64_t>(*v.in_table)) : Json(nullptr);
    if (!v.key.is_null()) rec["key"] = v.key;
    rec["ts"] = static_cast<int64_t>(std::time(nullptr));
    append_ledger(out_dir_, rec, options_.rows_mode);
    stop_point(options_, "unsettled");
    set_aside(name);
  }

  // Moves a container the ledger calls unsettled, and its sidecar, into the
  // unsettled directory (also completing a move a dead run began).
  void set_aside(const std::string& name) {
    const std::string aside = path_join(out_dir_, UNSETTLED_DIR);
    make_folders(aside, 0755);
    for (const std::string& file : {name + SIDECAR_SUFFIX, name}) {
      const std::string from = path_join(out_dir_, file), to = path_join(aside, file);
      // One already aside is never replaced: it may hold the only copy of
      // its rows.
      if (!path_exists(from) || path_exists(to)) continue;
      if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error(from);
    }
  }

  bool any_in_range(const std::string& watermark, const std::pair<DbValue, DbValue>& range) {
    const Dialect dialect = dialect_for(conn_);
    const std::string wq = dialect.ident(watermark);
    ReadTransaction txn(conn_);
    const std::string order = order_schema_of(conn_, rel_, watermark);
    std::unique_ptr<Cursor> cur = conn_.cursor();
    cur->execute("SELECT 1 FROM " + rel_.sql + " WHERE " + wq + compare_op(dialect, order, ">=") + dialect.ph() +
                     " AND " + wq + compare_op(dialect, order, "<=") + dialect.ph(),
                 {range.first, range.second});
    return !cur->fetchmany(1).empty();
  }

  // A container no line names. A run names its container in the ledger
  // before it places it, so this one was left by an earlier version (which
  // may have written its first line only after its DELETE, or deleted from
  // a table that cannot roll back) or the ledger lost lines (a copy of the
  // directory made without its hidden files): whether its run deleted its
  // rows, nothing here can say (see archive.hpp).
  // `why` says why nothing here knows, `said` the same in short for the
  // line of a removal; `watermark_column` is the column its rows were cut
  // by. True when the container was removed, false when it was set aside.
  bool settle_unnamed(const std::string& name, const std::string& why, const std::string& said,
                      const std::string& watermark_column) {
    const std::string path = path_join(out_dir_, name);
    const std::optional<Json> schema = load_schema(path);
    if (!schema) {
      remove_container(name);
      log_("  removed " + name + ": " + said + ", and it has no sidecar (a run writes the sidecar before it places "
           "its container)");
      return true;
    }
    // By key: a row updated since the container was made is still the
    // table's row.
    const KeyPresence p = keys_present(path);
    if (p.usable && p.present == p.total) {
      remove_container(name);
      log_("  removed " + name + ": " + said + ", and all its rows are in " + table_ + " " + p.identity.by());
      return true;
    }
    // Rows gone: the application deleted them, and the container is no
    // archive; or its run did, and it holds the only copy. Neither
    // recorded nor removed.
    const std::string gone = p.identity.whole_rows() ? "deleted or changed" : "deleted";
    const std::string which = ", or its run deleted them and they are only there, and nothing here can say which";
    std::string reason;
    if (!p.usable)
      reason = why + "; " + p.unusable();
    else if (p.present == 0)
      reason = why + "; none of its " + group_digits(int64_t(p.total)) + " rows are in " + table_ + " " +
               p.identity.by() + ": the application " + gone + " them" + which;
    else
      reason = why + "; " + group_digits(int64_t(p.total - p.present)) + " of its " +
               group_digits(int64_t(p.total)) + " rows are not in " + table_ + " " + p.identity.by() +
               ": the application " + gone + " them" + which;
    const Bytes text = decoded_in_work(out_dir_, path, options_.engine, options_.stop_at, true);
    const std::vector<std::string> all = split_records(text);
    Json low = nullptr, high = nullptr;
    const Json* columns = json_member(*schema, "columns");
    std::string watermark;
    if (columns && columns->is_array() && !all.empty() && !watermark_column.empty()) {
      for (size_t i = 0; i < columns->size(); ++i) {
        const Json& c = (*columns)[i];
        const Json* cname = c.is_object() ? json_member(c, "name") : nullptr;
        if (!cname || !cname->is_string() || cname->get<std::string>() != watermark_column) continue;
        const std::vector<std::string> first = split_fields(all.front()), last_f = split_fields(all.back());
        if (i < first.size() && i < last_f.size()) {
          low = first[i];
          high = last_f[i];
          watermark = watermark_column;
        }
      }
    }
    // What `resolve --keep` records, should a person find it an archive.
    const std::optional<uint64_t> size = file_size(path);
    Json rec = Json::object();
    rec["table"] = table_;
    rec["watermark"] = watermark.empty() ? Json(nullptr) : Json(watermark);
    rec["action"] = "unsettled";
    rec["rows"] = static_cast<int64_t>(all.size());
    rec["wm_low"] = low;
    rec["wm_high"] = high;
    rec["csv_bytes"] = static_cast<uint64_t>(text.size());
    rec["qv5_bytes"] = size.value_or(0);
    rec["ratio"] = std::strtod(
        format_fixed(double(text.size()) / double(std::max<uint64_t>(size.value_or(1), 1)), 3).c_str(), nullptr);
    rec["qv5"] = name;
    rec["sha256"] = sha256_hex(text);
    rec["reason"] = reason;
    rec["in_table"] = p.usable ? Json(static_cast<uint64_t>(p.present)) : Json(nullptr);
    rec["key"] = key_json(p.identity);
    rec["ts"] = static_cast<int64_t>(std::time(nullptr));
    append_ledger(out_dir_, rec, options_.rows_mode);
    stop_point(options_, "unsettled");
    set_aside(name);
    return false;
  }

  std::set<std::string> recorded_;
  // The sidecar seal each container's placing (or intent) line records.
  std::map<std::string, std::string> seals_;
  Connection& conn_;
  const Relation& rel_;
  const std::string& table_;
  const std::string& watermark_;
  const std::string& out_dir_;
  const ArchiveOptions& options_;
  const std::function<void(const std::string&)>& log_;
};

// The container names of `table` that unsettled containers hold: those the
// ledger calls unsettled, and any file waiting in the unsettled directory.
std::set<std::string> held_names(const std::string& out_dir, const std::string& table) {
  std::set<std::string> held;
  for (const Json& rec : unsettled_records(out_dir, table)) held.insert(text_member(rec, "qv5"));
  const std::string aside = path_join(out_dir, UNSETTLED_DIR);
  if (DIR* dir = ::opendir(aside.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      const std::string_view suffix = SIDECAR_SUFFIX;
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
      if (is_archive_name(name, table)) held.insert(name);
    }
    ::closedir(dir);
  }
  return held;
}

}  // namespace

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_line(const std::vector<DbValue>& row, NullForm form) {
  std::string line;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) line += ',';
    const std::string* text = std::get_if<std::string>(&row[i]);
    if (form == NullForm::distinct && text && text->empty()) line += "\"\"";
    else line += csv_field(text_form(row[i]));
  }
  if (form == NullForm::legacy && row.size() == 1 && line.empty()) line = "\"\"";
  line += '\n';
  return line;
}

std::string archive_stamp(const std::string& table, const DbValue& low, const DbValue& high, unsigned again) {
  std::string key = table + ":" + text_form(low) + ":" + text_form(high);
  if (again > 0) key += "#" + std::to_string(again);
  return sha1_hex(key).substr(0, 12);
}

Json archive(Connection& conn, const std::string& table, const std::string& watermark,
             const DbValue& before, const std::string& out_dir, const ArchiveOptions& options) {
  // A batch below 1 would fetch nothing and report a full table as empty.
  if (options.batch < 1) throw ValueError("batch must be at least 1");
  const auto log = [&](const std::string& line) {
    if (options.log) options.log(line);
    else out_line(line);
  };

  const Dialect dialect = dialect_for(conn);
  // Names that cannot be quoted end the run before any statement.
  dialect.ident(table);
  dialect.ident(watermark);
  // The name becomes part of file names: "/" would write outside out_dir.
  const auto check_file_name = [](const std::string& name) {
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
      throw ValueError("table name cannot be used in a file name: " + py_repr_str(name));
  };
  check_file_name(table);
  // A ledger that does not hold ends the run before the database is asked
  // anything.
  bool filed_as_given = false;
  read_ledger(out_dir, [&](size_t, Json* rec) {
    if (rec && text_member(*rec, "table") == table) filed_as_given = true;
  });
  // The table as the catalogue names it. Runs before names were taken so
  // filed a table under the spelling they were given (on a database that
  // ignores letter case): a ledger that holds that spelling keeps it, so
  // its cursor and its dead runs stay this table's.
  Relation rel = resolve_relation(conn, table);
  if (rel.name != table && filed_as_given) rel.name = table;
  check_file_name(rel.name);
  const std::string& tq = rel.sql;
  // The cut-off becomes a value of the watermark column's type before any
  // row is read; one the type cannot hold is refused here.
  Watermark wm;
  DbValue bound;
  {
    ReadTransaction questions(conn);
    wm = learn_watermark(conn, rel, watermark);
    bound = read_cutoff(before, rel.name + "." + wm.name, wm.type);
    // Text orders as text, whatever the bound looks like ('2024-...' lies
    // below '3'): said, with what the bound takes, before anything is done.
    if (wm.type.kind == CutoffKind::text) {
      std::unique_ptr<Cursor> count = conn.cursor();
      count->execute("SELECT COUNT(*) FROM " + tq + " WHERE " + dialect.ident(wm.name) +
                         compare_op(dialect, wm.order_schema, "<") + dialect.ph(),
                     {bound});
      const std::vector<std::vector<DbValue>> got = count->fetchmany(1);
      const std::string n = got.empty() || got[0].empty() ? "0" : text_form(got[0][0]);
      const std::optional<int64_t> rows = parse_py_int64(n);
      log("  " + rel.name + "." + wm.name + " is text (" + wm.type.shown + "), so --before " +
          py_repr_str(text_form(before)) + " compares with it as text: " + (rows ? group_digits(*rows) : n) +
          (rows && *rows == 1 ? " row lies" : " rows lie") + " below it");
    }
  }
  const std::string wq = dialect.ident(wm.name);
  if (options.delete_rows) refuse_unsafe_delete_now(conn, rel);
  make_folders(out_dir);
  const DirectoryLock lock(out_dir, log);
  // A last line the append could not chain to fails now, before the source
  // is read, rather than after the rows are deleted; every line of the run
  // goes onto the ledger read here.
  const HeldLedger ledger_held(out_dir);
  Settlement(conn, rel, wm.name, out_dir, options, log).run();
  const std::optional<Json> low = last_watermark(out_dir, rel.name, wm.name);

  std::string where = wq + compare_op(dialect, wm.order_schema, "<") + dialect.ph();
  std::vector<DbValue> params{bound};
  if (low) {
    where = wq + compare_op(dialect, wm.order_schema, ">") + dialect.ph() + " AND " + where;
    // The cursor is a bound on the same rows: typed as the cut-off is,
    // where the reader reads it (a value the server wrote). One it does not
    // (a BC date, 'infinity') goes as stored, for the server to read.
    DbValue cursor = from_json(*low);
    try {
      cursor = read_cutoff(cursor, rel.name + "." + wm.name, wm.type);
    } catch (const RequestRefused&) {
    }
    params.insert(params.begin(), std::move(cursor));
  }
  ReadTransaction txn(conn);
  if (options.delete_rows) {
    conn.begin_write();
    // PostgreSQL lets a trigger or a referencing key be added to a table
    // that is only read, and reads the catalog in the snapshot of the
    // transaction's first statement: the lock the DELETE takes anyway,
    // taken before that snapshot, keeps them out until the commit, so what
    // the run asks (refuse_unsafe_delete) is what its DELETE meets.
    if (conn.driver_name() == POSTGRES_DRIVER) {
      try {
        conn.cursor()->execute("LOCK TABLE " + tq + " IN ROW EXCLUSIVE MODE", {});
      } catch (const DatabaseError& e) {
        throw delete_denied(rel.name, e);
      }
    }
  }
  // Asked again in the run's transaction (after the lock a deleting run
  // takes on PostgreSQL): the column may have changed type, or an SQLite
  // column taken values of another kind, while this run waited for the
  // directory lock.
  if (const Watermark now = learn_watermark(conn, rel, wm.name); !(now.type == wm.type))
    throw RequestRefused(rel.name + "." + wm.name + " changed from " + wm.type.shown + " to " + now.type.shown +
                         " while this run waited to start; nothing done (run it again)");
  std::unique_ptr<Cursor> cur = conn.cursor();
  cur->execute("SELECT * FROM " + tq + " WHERE " + where + " ORDER BY " + wq, params);
  std::vector<std::string> cols;
  for (const ColumnDescription& d : cur->description()) cols.push_back(d.name);
  size_t wm_i = cols.size();
  for (size_t i = 0; i < cols.size(); ++i)
    if (cols[i] == wm.name) {
      wm_i = i;
      break;
    }
  if (wm_i == cols.size())
    throw ValueError("watermark column " + py_repr_str(wm.name) + " not in the table's columns");

  // Rows arrive in the database's order of the watermark: the first is the
  // low watermark and the last the high one, by the order the next run's
  // "greater than" uses.
  std::string csv;
  int64_t n = 0;
  DbValue wm_lo, wm_hi;
  while (true) {
    const std::vector<std::vector<DbValue>> rows = cur->fetchmany(options.batch);
    if (rows.empty()) break;
    for (const std::vector<DbValue>& row : rows) {
      csv += csv_line(row);
      if (n == 0) wm_lo = row.at(wm_i);
      wm_hi = row.at(wm_i);
      ++n;
    }
  }
  // Asked again under the SELECT's locks (its metadata lock on MySQL and
  // MariaDB): the table may have changed engine, or gained a trigger or a
  // cascading key, while this run waited for the directory lock, and from
  // here to the commit it cannot.
  if (options.delete_rows && n > 0) refuse_unsafe_delete(conn, rel);
  if (n == 0) {
    log("  nothing cold to archive for " + rel.name + " (< " + text_form(before) + ")");
    Json noop = Json::object();
    noop["table"] = rel.name;
    noop["action"] = "noop";
    noop["rows"] = 0;
    return noop;
  }

  // A name an unsettled container holds stays its own until a person
  // resolves it: a run over the same range (the application deleted some
  // of its rows since) takes another.
  const std::set<std::string> held = held_names(out_dir, rel.name);
  std::string stamp = archive_stamp(rel.name, wm_lo, wm_hi);
  for (unsigned again = 1; held.count(rel.name + "__" + stamp + ".qv5"); ++again)
    stamp = archive_stamp(rel.name, wm_lo, wm_hi, again);
  const std::string qv5_name = rel.name + "__" + stamp + ".qv5";
  const std::string qv5_path = path_join(out_dir, qv5_name);
  const std::string csv_sha = sha256_hex(csv);

  // The same stamp as an earlier run: only the same rows may stand in its
  // place, since the earlier container may hold the only copy of rows
  // already deleted from the source.
  const bool existed = path_exists(qv5_path);
  if (existed) {
    const std::optional<Bytes> digest = trailer_digest(qv5_path);
    if (!digest || hex_encode(*digest) != csv_sha)
      throw RuntimeError("archive " + qv5_name + " already holds other rows; nothing written, source left intact");
  }

  WorkDir work(out_dir, options.rows_mode, options.stop_at);
  const uint64_t csv_bytes = csv.size();
  const WorkDir::File export_file = work.make(rel.name + "__" + stamp + ".csv", "export");
  const std::string& csv_path = export_file.path;
  write_all(export_file.fd, csv, csv_path);
  // The export holds the rows from here on: the run keeps no second copy
  // while the engine works.
  std::string().swap(csv);
  stop_point(options, "exported");

  CompressOptions copts;
  copts.preset = 9;
  copts.delimiter = ",";
  copts.quote_aware = true;
  copts.backend = B_XZ;
  copts.keep_queryable = true;
  copts.quiet = true;
  // The engine writes into the files the run made (never a file of its own
  // beside them), so the work folder holds nothing the run did not record.
  const WorkDir::File container_file = work.make(qv5_name, "container");
  const std::string& work_qv5 = container_file.path;
  options.engine.compress("qcolumnar", csv_path, container_file.through, copts);
  stop_point(options, "compressed");
  const WorkDir::File check_file = work.make(rel.name + "__" + stamp + ".chk", "check");
  const std::string& chk_path = check_file.path;
  decompress_reported(options.engine, work_qv5, check_file);
  if (sha256_file(chk_path) != csv_sha) throw RuntimeError("archive failed byte-exact verification; source left intact");
  stop_point(options, "verified");

  Json columns = Json::array();
  for (const std::string& name : cols) {
    Json entry = Json::object();
    entry["name"] = name;
    columns.push_back(entry);
  }
  Json sidecar = Json::object();
  sidecar["columns"] = columns;
  sidecar["rows"] = n;
  sidecar["header"] = false;
  sidecar[NULL_FORM_KEY] = NULL_FORM_UNQUOTED_EMPTY;
  // The names queries answer by are covered by what covers the container:
  // the sidecar is sealed to the container it will stand beside.
  seal_sidecar(sidecar, work_qv5);
  // The run names its container in the ledger before it puts anything
  // beside the archives. From here on nothing but settling removes what it
  // placed, on every way out: a run whose last line is this one wrote no
  // intent line, so it committed no DELETE, and settling removes its
  // container without a person.
  Json placing = Json::object();
  placing["table"] = rel.name;
  placing["watermark"] = wm.name;
  placing["action"] = "placing";
  placing["qv5"] = qv5_name;
  // Its sidecar is sealed: a reader that finds it without a seal refuses it
  // rather than read it as one written before sealing.
  placing[RECORD_SIDECAR_SEALED] = true;
  // And its seal: two archives of equal bytes (the same values under other
  // column names, in another table) take each other's sealed sidecars, and
  // only this line tells which one is this container's.
  placing[RECORD_SIDECAR_SEAL] = sidecar[SIDECAR_SEAL];
  placing["ts"] = static_cast<int64_t>(std::time(nullptr));
  append_ledger(out_dir, placing, options.rows_mode);
  // Until the intent line (or, without --delete, the "archived" one)
  // stands, a failure rolls the transaction back and closes the run as
  // settling closes a dead one; should the rollback fail, the next run does.
  bool closable = true;
  const auto close_on_failure = [&] {
    if (!closable) return;
    try {
      txn.rollback();
      Settlement(conn, rel, wm.name, out_dir, options, log).close_own_run(qv5_name, placing);
    } catch (const std::exception&) {
      // Left as a dead run leaves it: the next run settles it.
    }
  };
  try {
    atomic_write(qv5_path + SIDECAR_SUFFIX, json_dumps(sidecar));
    static_cast<void>(give_owner_at(qv5_path + SIDECAR_SUFFIX, work.owner()));
    stop_point(options, "sidecar");
    // The container enters the directory checked and whole, its sidecar
    // already beside it.
    // It leaves the work folder as an archive: the bits the archives take.
    static_cast<void>(give_owner(container_file.fd, work.owner(), qv5_path));
    if (::rename(work_qv5.c_str(), qv5_path.c_str()) != 0) throw_os_error(qv5_path);
    stop_point(options, "placed");

    const std::optional<uint64_t> qv5_size = file_size(qv5_path);
    if (!qv5_size) throw_os_error(qv5_path);
    const double ratio = std::strtod(
        format_fixed(double(csv_bytes) / double(std::max<uint64_t>(*qv5_size, 1)), 3).c_str(), nullptr);
    Json rec = Json::object();
    rec["table"] = rel.name;
    rec["watermark"] = wm.name;
    rec["action"] = "archived";
    rec["rows"] = n;
    rec["wm_low"] = json_form(wm_lo);
    rec["wm_high"] = json_form(wm_hi);
    rec["before"] = json_form(before);
    rec["csv_bytes"] = csv_bytes;
    rec["qv5_bytes"] = *qv5_size;
    rec["ratio"] = ratio;
    rec["qv5"] = qv5_name;
    rec["deleted_from_source"] = 0;
    rec["sha256"] = csv_sha;
    rec[RECORD_SIDECAR_SEALED] = true;
    rec["ts"] = static_cast<int64_t>(std::time(nullptr));

    int64_t deleted = 0;
    if (options.delete_rows) {
      std::unique_ptr<Cursor> del = conn.cursor();
      del->execute("DELETE FROM " + tq + " WHERE " + where, params);
      deleted = del->rowcount();
      stop_point(options, "deleted");
      // MariaDB lets another table add a key that cascades from this one
      // without waiting for the SELECT's metadata lock: asked once more,
      // before the intent line, so a DELETE that reached further is rolled
      // back with what it cascaded.
      refuse_unsafe_delete(conn, rel);
      // A row that entered the range after the SELECT would be deleted
      // without having been archived.
      if (deleted != n)
        throw RuntimeError("source changed during the run: DELETE matched " + std::to_string(deleted) + " rows, " +
                           std::to_string(n) + " were archived; rolled back, source left intact");
      // The intent, after the DELETE and before its commit: the DELETE
      // takes effect only at the commit, so a run that dies before this
      // line deleted nothing (above), and one that dies after it is
      // settled by what can know whether it committed.
      Json intent = rec;
      intent["action"] = "archiving";
      intent["deleted_from_source"] = n;
      // Where the server keeps the outcome of each transaction, its id lets
      // the next run ask whether this one committed.
      if (conn.driver_name() == POSTGRES_DRIVER) {
        std::unique_ptr<Cursor> id = conn.cursor();
        id->execute("SELECT pg_catalog.txid_current()", {});
        const std::vector<std::vector<DbValue>> got = id->fetchmany(1);
        if (!got.empty() && !got[0].empty())
          if (const auto* v = std::get_if<int64_t>(&got[0][0])) intent["txid"] = *v;
      }
      append_ledger(out_dir, intent, options.rows_mode);
      // The DELETE is committed only once the line that tells the next run
      // what it deleted is there and reads back as written: a line no
      // reader can take would leave the rows only in a container no road
      // could answer from.
      check_last_record(out_dir, intent);
      closable = false;
      stop_point(options, "intent");
      // The commit may take effect or not whatever it reports: the
      // container stays, and the next run settles it against the server.
      txn.commit();
      stop_point(options, "committed");
      rec["deleted_from_source"] = deleted;
    }

    append_ledger(out_dir, rec, options.rows_mode);
    closable = false;
    stop_point(options, "recorded");

    std::string line = "  archived " + group_digits(n) + " rows of " + rel.name + " [" + text_form(wm_lo) + ".." +
                       text_form(wm_hi) + "] -> " + qv5_name + " (" + float_repr(ratio) + "x)";
    if (options.delete_rows) line += "  [deleted " + std::to_string(deleted) + " from source]";
    log(line);
    return rec;
  } catch (...) {
    close_on_failure();
    throw;
  }
}

std::vector<Json> unsettled_records(const std::string& out_dir, const std::string& table) {
  // Only containers whose last record leaves them unsettled are kept.
  std::map<std::string, Json> last;
  read_ledger(out_dir, [&](size_t, Json* rec) {
    if (!rec) return;
    const std::string name = text_member(*rec, "qv5");
    if (text_member(*rec, "table") != table || !is_archive_name(name, table)) return;
    if (text_member(*rec, "action") == "unsettled") last[name] = std::move(*rec);
    else last.erase(name);
  });
  std::vector<Json> out;
  for (auto& [name, rec] : last)
    if (text_member(rec, "action") == "unsettled") out.push_back(std::move(rec));
  return out;
}

Json resolve_unsettled(const std::string& out_dir, const std::string& table, const std::string& name, bool keep,
                       const std::function<void(const std::string&)>& log, Connection* conn) {
  if (keep && !conn)
    throw ValueError("keeping " + py_repr_str(name) + " needs the database of " + py_repr_str(table) +
                     " (--dsn), to check that none of its rows is there; nothing changed");
  const DirectoryLock lock(out_dir, log);
  Json found = nullptr;
  for (Json& rec : unsettled_records(out_dir, table))
    if (text_member(rec, "qv5") == name) found = std::move(rec);
  // The ledger just read, as a whole, is the one this run's lines go onto.
  const HeldLedger ledger_held(out_dir);
  if (found.is_null())
    throw ValueError(py_repr_str(name) + " is no unsettled container of " + py_repr_str(table) + " in " +
                     py_repr_str(out_dir));
  const std::string aside = path_join(out_dir, UNSETTLED_DIR);
  // The container may still stand in the directory when the run that set
  // it aside died before moving it.
  const auto where = [&](const std::string& file) {
    const std::string a = path_join(aside, file);
    return path_exists(a) ? a : path_join(out_dir, file);
  };
  const std::string qv5 = where(name), sidecar = where(name + SIDECAR_SUFFIX);
  if (!path_exists(qv5)) throw_os_error(ENOENT, qv5);
  // The rows it holds may be read by no more than its own bits allow.
  const mode_t described = read_bits(qv5);
  Json rec = found;
  rec.erase("chain");
  rec.erase("reason");
  rec.erase("in_table");
  rec.erase("key");
  rec["ts"] = static_cast<int64_t>(std::time(nullptr));
  if (keep) {
    SidecarNames judged = SidecarNames::vouched;
    // A sidecar in neither place is missing beside the container itself.
    const std::optional<Json> schema = load_schema(path_exists(sidecar) ? sidecar_base(sidecar) : qv5, &judged);
    // The table as the catalogue names it, for the database's questions;
    // the ledger keeps the name its runs filed it under.
    const Relation rel = resolve_relation(*conn, table);
    refuse_keep_over_other_rows(*conn, out_dir, rel, table, name, qv5, schema);
    // The sidecar first: the container never stands in place without it.
    for (const std::string& file : {name + SIDECAR_SUFFIX, name}) {
      const std::string from = where(file), into = path_join(out_dir, file);
      if (from == into || !path_exists(from)) continue;
      if (path_exists(into)) throw ValueError(py_repr_str(file) + " already stands in " + py_repr_str(out_dir));
      if (::rename(from.c_str(), into.c_str()) != 0) throw_os_error(from);
    }
    // Recorded as found afterwards: the archive is read by queries, and the
    // cursor (which later runs have moved on) stays where it is.
    rec["action"] = "recovered";
    append_ledger(out_dir, rec, described);
    log("  resolved " + name + ": recorded as an archive");
    if (judged == SidecarNames::unchecked) log("  -- note: " + unchecked_names_note(name));
  } else {
    rec = Json::object();
    rec["table"] = table;
    rec["watermark"] = found.contains("watermark") ? found["watermark"] : Json(nullptr);
    rec["action"] = "abandoned";
    rec["qv5"] = name;
    rec["ts"] = static_cast<int64_t>(std::time(nullptr));
    append_ledger(out_dir, rec, described);
    remove_quietly(sidecar);
    remove_quietly(qv5);
    log("  resolved " + name + ": container removed");
  }
  ::rmdir(aside.c_str());  // only once empty
  return rec;
}

}  // namespace qv5::db_cold_tier
