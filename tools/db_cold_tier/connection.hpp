// Database connections of the cold tier: one interface over PostgreSQL,
// MySQL/MariaDB and SQLite, the two SQL details that differ between their
// clients (identifier quote, parameter placeholder), and `connect`, which
// picks the client by the DSN's prefix:
//   postgres:// or postgresql://  libpq, given the whole DSN unchanged
//   mysql://                      MariaDB Connector/C, given host, port, user,
//                                 password and database split from the URL
//   anything else                 SQLite, the DSN without its first
//                                 "sqlite://" being the database file
// PostgreSQL and MySQL live in plug-ins (libdb_cold_tier_pg.so,
// libdb_cold_tier_mysql.so) loaded on the first DSN of their kind, so a
// machine without one client still serves the others.
//
// Every connection runs with autocommit off; its transaction opens with its
// first statement and only commit() makes changes durable. Values are always
// bound as parameters, never written into a statement.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bigint.hpp"
#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"

namespace qv5::db_cold_tier {

// An error the database or its client reported, with the client's message.
class DatabaseError : public Error {
 public:
  explicit DatabaseError(const std::string& msg) : Error(msg) {}
  const char* kind() const noexcept override { return "DatabaseError"; }
};

// A byte string cell (bytea, blob, binary).
struct DbBytes {
  Bytes data;
  bool operator==(const DbBytes&) const = default;
};

// A parameter of a type the other alternatives do not carry: an exact
// decimal, a date, a time of day or a date with a time, as its canonical
// text ("-12.50", "2024-01-01", "10:00:00.5", "2024-01-01 10:00:00" with
// "+05:30" after it where a zone was given). MySQL binds it with its type;
// PostgreSQL takes the text, which the server reads as the type of the
// column it is compared with.
struct DbTyped {
  enum class Type : uint8_t { decimal, date, time, datetime };
  Type type = Type::decimal;
  std::string text;
  bool operator==(const DbTyped&) const = default;
};

// One cell or parameter: null, bool, integer (BigInt beyond 64 bits),
// double, text (UTF-8), bytes or a typed text (parameters only).
using DbValue = std::variant<std::monostate, bool, int64_t, BigInt, double, std::string, DbBytes, DbTyped>;

inline DbValue db_text(std::string s) { return DbValue(std::in_place_type<std::string>, std::move(s)); }
inline DbValue db_int(int64_t v) { return DbValue(std::in_place_type<int64_t>, v); }
inline DbValue db_real(double v) { return DbValue(std::in_place_type<double>, v); }
// A text cell read from `column`; UnicodeDecodeError naming the column when
// the bytes are not UTF-8, with the same message whichever server sent them.
DbValue text_cell(std::string text, const std::string& column);

// The text form of a value in the CSV export, the archive stamp and the log
// line: integers in decimal, doubles in their shortest round-trip form
// ("1e+16", "123.0"), text unchanged, bools "true"/"false", bytes "\x" and
// lower-case hex, null the empty text, a typed text its text.
std::string text_form(const DbValue& v);
// The form kept in the ledger: integers and finite doubles as JSON numbers
// (-0.0 keeps its sign; an integer beyond 64 bits as its text), a double
// JSON has no number for as {"double": "Infinity"}, "-Infinity" or "NaN",
// null as null, everything else as its text form, which the server converts
// when the value comes back as a bound parameter. Every form is JSON that
// any reader takes.
inline constexpr const char* NON_FINITE_KEY = "double";
Json json_form(const DbValue& v);
// A ledger value back as a parameter: numbers as numbers, the tagged
// non-finite doubles as those doubles, text as text, null as null; anything
// else as its JSON text.
DbValue from_json(const Json& j);

struct ColumnDescription {
  std::string name;
};

// Used for one statement at a time; every cursor of a connection works in
// the connection's one transaction.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // Runs one statement; `params` bind in order to the dialect's placeholders.
  virtual void execute(const std::string& sql, const std::vector<DbValue>& params) = 0;
  // After a SELECT: one entry per result column, in order.
  virtual const std::vector<ColumnDescription>& description() const = 0;
  // The next rows, at most `n`; empty once the rows are exhausted.
  virtual std::vector<std::vector<DbValue>> fetchmany(int64_t n) = 0;
  // After a DELETE (or other change): the rows it touched.
  virtual int64_t rowcount() const = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::unique_ptr<Cursor> cursor() = 0;
  virtual void commit() = 0;
  // Undoes the open transaction's changes.
  virtual void rollback() = 0;
  // Opens the transaction as one that will write, before its first read,
  // where the database would otherwise refuse to turn a reading
  // transaction into a writing one while another writer waits (SQLite).
  // Elsewhere nothing: row locks serve.
  virtual void begin_write() {}
  // Ends the connection; uncommitted changes are discarded. Idempotent.
  virtual void close() = 0;
  virtual std::string driver_name() const = 0;
  // The placeholder style the client declares ("qmark", "format", ...).
  virtual std::optional<std::string> paramstyle() const = 0;
};

// Ends a transaction on the caller's connection whatever ends its work,
// rolled back unless committed: a run that read without deleting, or failed,
// and the catalogue's questions must not keep a snapshot or the locks of
// their reads open after them.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& conn) : conn_(conn) {}
  ~ReadTransaction() {
    if (ended_) return;
    try {
      conn_.rollback();
    } catch (const std::exception&) {
      // Nothing was changed: a connection that cannot roll back, already
      // closed or broken, holds nothing of this run.
    }
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  void commit() {
    conn_.commit();
    ended_ = true;
  }
  void rollback() {
    conn_.rollback();
    ended_ = true;
  }

 private:
  Connection& conn_;
  bool ended_ = false;
};

// Driver names. Connector/C is the only MySQL client Debian packages, so
// the fallback slot stays empty; its name, and that of a third client whose
// connections a caller may pass in, still count as MySQL for the dialect.
inline constexpr const char* MYSQL_DRIVER = "mysql";
inline constexpr const char* MYSQL_FALLBACK_DRIVER = "mysql_fallback";
inline constexpr const char* MYSQL_EXTERNAL_DRIVER = "mysql_external";
inline constexpr const char* POSTGRES_DRIVER = "postgresql";
inline constexpr const char* SQLITE_DRIVER = "sqlite3";

inline bool is_mysql(const Connection& conn) {
  const std::string driver = conn.driver_name();
  return driver == MYSQL_DRIVER || driver == MYSQL_FALLBACK_DRIVER || driver == MYSQL_EXTERNAL_DRIVER;
}

// The placeholder and the identifier quote of one connection's SQL.
class Dialect {
 public:
  explicit Dialect(const std::string& paramstyle, std::string quote = "\"");
  const std::string& ph() const { return ph_; }
  const std::string& q() const { return q_; }
  // `name` between two quote characters, unchanged inside (a dotted name is
  // one identifier). ValueError "invalid identifier: 'x'" when it holds the
  // quote character or NUL.
  std::string ident(const std::string& name) const;

 private:
  std::string ph_;
  std::string q_;
};

// The dialect of a connection: the backtick for the MySQL drivers, else the
// double quote; "%s" for the styles "format" and "pyformat", else "?".
Dialect dialect_for(const Connection& conn);

// What a MySQL DSN names. Absent parts stay nullopt; the port is always set.
struct MysqlParams {
  std::optional<std::string> host;
  unsigned port = 3306;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string database;
  // TLS, as the DSN's parameters ask for it (the names and values of
  // MySQL's own clients): `ssl-mode` DISABLED, PREFERRED, REQUIRED,
  // VERIFY_CA or VERIFY_IDENTITY (upper-cased here; empty when not given),
  // and the files `ssl-ca`, `ssl-capath`, `ssl-cert`, `ssl-key`.
  std::string ssl_mode;
  std::optional<std::string> ssl_ca, ssl_capath, ssl_cert, ssl_key;
};

// The TLS a MySQL connection must have: none asked (the client's defaults
// and option files apply), TLS, or TLS whose server certificate is checked
// against the CA and the host name (the client library checks both, so
// VERIFY_CA checks the host name too). `ssl-ca` or `ssl-capath` without
// `ssl-mode` asks for a checked certificate, `ssl-cert` or `ssl-key` alone
// for TLS.
enum class MysqlTls { as_configured, preferred, required, verified };
MysqlTls mysql_tls(const MysqlParams& p);

// Splits "mysql://user:password@host:port/database?name=value&..." by the
// generic URL syntax: user and password percent-decoded, a bracketed IPv6
// host without its brackets, port 3306 when absent or 0, the database the
// path without its leading slashes, the query's parameters percent-decoded.
// Every parameter is one the connection honours (MysqlParams) or the DSN is
// refused (RequestRefused naming it: unknown, given twice, without a value,
// an ssl-mode no client knows); so is a "#" part, which no database reads,
// and a "?" or "#" in the user or password, which must be percent-escaped.
// A port that is not a number is ValueError "invalid port in DSN". No
// message shows the DSN, which may hold a password.
MysqlParams split_mysql_dsn(const std::string& dsn);

// The SQLite file a DSN names: the DSN without its first "sqlite://".
std::string sqlite_path_of(const std::string& dsn);

// "%s" placeholders as libpq's $1, $2, ..., outside double-quoted
// identifiers only (a table named `a%sb` stays as it is).
std::string number_placeholders(const std::string& sql);

// How long a SQLite statement waits for a lock another connection holds
// before it fails, by default.
inline constexpr int64_t DEFAULT_BUSY_TIMEOUT_MS = 30000;

// Opens the connection a DSN names. Client errors pass unchanged; a missing
// plug-in is an ImportError naming the loader's reason. A DSN whose
// parameters the client does not take is refused (RequestRefused) before
// anything connects: PostgreSQL's as libpq reads its URI, MySQL's as
// split_mysql_dsn says. An SQLite DSN must name an existing database file:
// an OSError (ENOENT, EISDIR) otherwise, and nothing is created. `busy_timeout_ms`
// applies to SQLite.
std::unique_ptr<Connection> connect(const std::string& dsn, int64_t busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS);

// The SQLite wrapper on its own (connect uses it for every other DSN). A
// statement waits up to `busy_timeout_ms` for a lock; when the wait runs out
// the DatabaseError names the processes that held a lock on the file.
// Without `create`, a file that is not there or a folder is an OSError
// (ENOENT, EISDIR), and nothing is made.
std::unique_ptr<Connection> open_sqlite(const std::string& path, int64_t busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS,
                                        bool create = true);

// "pid N (command)" for each process holding a POSIX lock on `path` or on
// its -journal, -wal or -shm file, as /proc/locks lists them ("this
// process" for the caller's own); empty when none can be named.
std::vector<std::string> lock_holders(const std::string& path);

// The entry points of the plug-ins: a connection, or null with the client's
// message in `error`. No exception crosses them.
// `refused` is set when the DSN itself is not one the client reads (an
// unknown parameter, a malformed URI), before any connection is tried.
extern "C" {
using PgOpenFn = Connection* (*)(const char* dsn, std::string* error, bool* refused);
using MysqlOpenFn = Connection* (*)(const MysqlParams* params, std::string* error);
}
inline constexpr const char* PG_PLUGIN = "db_cold_tier_pg";
inline constexpr const char* PG_OPEN_SYMBOL = "qv5_db_cold_tier_pg_open";
inline constexpr const char* MYSQL_PLUGIN = "db_cold_tier_mysql";
inline constexpr const char* MYSQL_OPEN_SYMBOL = "qv5_db_cold_tier_mysql_open";

}  // namespace qv5::db_cold_tier
