// The SQLite wrapper: "BEGIN" before the first statement (autocommit off;
// "BEGIN IMMEDIATE" for a transaction that says it will write), a busy
// timeout for locks other connections hold,
// qmark placeholders, double-quoted string literals off so that a misspelt
// quoted column is an error rather than a string. Parameters bind as the
// kind they are: a text stays text, which SQLite orders after every number,
// so the archive run types its cut-off by the column (cutoff.hpp) before it
// binds it.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "tools/db_cold_tier/connection.hpp"

namespace qv5::db_cold_tier {

namespace {

class SqliteConnection;

// What a statement's failure says; when it is a lock wait that ran out, also
// how long it waited and who held the lock.
[[noreturn]] void fail(sqlite3* db, int64_t waited_ms = -1) {
  std::string message = sqlite3_errmsg(db);
  if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_BUSY) {
    const char* file = sqlite3_db_filename(db, "main");
    const std::string path = file ? file : "";
    const std::vector<std::string> holders = path.empty() ? std::vector<std::string>{} : lock_holders(path);
    std::string who;
    for (size_t i = 0; i < holders.size(); ++i) who += (i ? ", " : "") + holders[i];
    message += " (";
    if (waited_ms >= 0) message += "waited " + format_fixed(double(waited_ms) / 1000.0, 1) + " s; ";
    message += who.empty() ? std::string("no process holding a lock on it could be named")
                           : "held by " + who;
    message += "; the wait is set by --busy-timeout)";
  }
  throw DatabaseError(message);
}

class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt*& get() { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

void exec_plain(sqlite3* db, const char* sql, int64_t waited_ms) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, waited_ms);
}

class SqliteCursor : public Cursor {
 public:
  explicit SqliteCursor(SqliteConnection& conn) : conn_(conn) {}
  void execute(const std::string& sql, const std::vector<DbValue>& params) override;
  const std::vector<ColumnDescription>& description() const override { return description_; }
  std::vector<std::vector<DbValue>> fetchmany(int64_t n) override;
  int64_t rowcount() const override { return rowcount_; }

 private:
  void step();
  SqliteConnection& conn_;
  Statement stmt_;
  std::vector<ColumnDescription> description_;
  bool has_row_ = false;
  int64_t rowcount_ = -1;
};

class SqliteConnection : public Connection {
 public:
  SqliteConnection(const std::string& path, int64_t busy_timeout_ms, bool create) : busy_ms_(busy_timeout_ms) {
    if (!create) {
      // What is there decides, before SQLite is asked: it would report a
      // missing file and a folder alike ("unable to open database file").
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
      if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
    }
    // No SQLITE_OPEN_URI: the name is a file name, whatever it looks like.
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr);
    if (rc != SQLITE_OK) {
      const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw DatabaseError(message);
    }
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // Another connection's lock is waited for, as a database client should,
    // rather than failing the run at the first statement that meets it.
    sqlite3_busy_timeout(db_, static_cast<int>(std::clamp<int64_t>(busy_ms_, 0, INT32_MAX)));
  }
  ~SqliteConnection() override { close(); }

  std::unique_ptr<Cursor> cursor() override { return std::make_unique<SqliteCursor>(*this); }
  void commit() override {
    if (in_transaction_) exec_plain(live(), "COMMIT", busy_ms_);
    in_transaction_ = false;
  }
  void rollback() override {
    if (in_transaction_) exec_plain(live(), "ROLLBACK", busy_ms_);
    in_transaction_ = false;
  }
  void close() override {
    // Closing with the transaction open discards its changes.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  std::string driver_name() const override { return SQLITE_DRIVER; }
  std::optional<std::string> paramstyle() const override { return "qmark"; }

  sqlite3* live() {
    if (!db_) throw DatabaseError("Cannot operate on a closed database.");
    return db_;
  }
  void begin_once() {
    if (!in_transaction_) exec_plain(live(), "BEGIN", busy_ms_);
    in_transaction_ = true;
  }
  // A deferred transaction that has read cannot take the write lock while
  // another writer waits for its read lock to go (SQLite fails that at once,
  // whatever the timeout): a run that will delete takes the write lock
  // first, waiting its turn.
  void begin_write() override {
    if (!in_transaction_) exec_plain(live(), "BEGIN IMMEDIATE", busy_ms_);
    in_transaction_ = true;
  }
  int64_t busy_ms() const { return busy_ms_; }

 private:
  int64_t busy_ms_;
  sqlite3* db_ = nullptr;
  bool in_transaction_ = false;
};

void SqliteCursor::execute(const std::string& sql, const std::vector<DbValue>& params) {
  sqlite3* db = conn_.live();
  conn_.begin_once();
  Statement fresh;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &fresh.get(), &tail) != SQLITE_OK)
    fail(db, conn_.busy_ms());
  std::swap(stmt_.get(), fresh.get());
  sqlite3_stmt* st = stmt_.get();
  if (!st) throw DatabaseError("empty statement");
  if (static_cast<size_t>(sqlite3_bind_parameter_count(st)) != params.size())
    throw DatabaseError("Incorrect number of bindings supplied. The current statement uses " +
                        std::to_string(sqlite3_bind_parameter_count(st)) + ", and there are " +
                        std::to_string(params.size()) + " supplied.");
  for (size_t i = 0; i < params.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    const DbValue& p = params[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(p)) rc = sqlite3_bind_null(st, at);
    else if (const auto* b = std::get_if<bool>(&p)) rc = sqlite3_bind_int64(st, at, *b ? 1 : 0);
    else if (const auto* iv = std::get_if<int64_t>(&p)) rc = sqlite3_bind_int64(st, at, *iv);
    else if (const auto* d = std::get_if<double>(&p)) rc = sqlite3_bind_double(st, at, *d);
    else if (const auto* bytes = std::get_if<DbBytes>(&p))
      rc = sqlite3_bind_blob64(st, at, bytes->data.data(), bytes->data.size(), SQLITE_TRANSIENT);
    else {
      const std::string text = text_form(p);  // text, a typed text, or an integer beyond 64 bits
      rc = sqlite3_bind_text64(st, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) fail(db);
  }
  description_.clear();
  const int ncols = sqlite3_column_count(st);
  for (int c = 0; c < ncols; ++c) {
    const char* name = sqlite3_column_name(st, c);
    description_.push_back({name ? name : ""});
  }
  rowcount_ = -1;
  step();
  if (ncols == 0) rowcount_ = sqlite3_changes64(db);
}

void SqliteCursor::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) has_row_ = true;
  else if (rc == SQLITE_DONE) has_row_ = false;
  else fail(conn_.live(), conn_.busy_ms());
}

std::vector<std::vector<DbValue>> SqliteCursor::fetchmany(int64_t n) {
  std::vector<std::vector<DbValue>> rows;
  sqlite3_stmt* st = stmt_.get();
  while (has_row_ && static_cast<int64_t>(rows.size()) < n) {
    std::vector<DbValue> row;
    const int ncols = sqlite3_column_count(st);
    for (int c = 0; c < ncols; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: row.push_back(db_int(sqlite3_column_int64(st, c))); break;
        case SQLITE_FLOAT: row.push_back(db_real(sqlite3_column_double(st, c))); break;
        case SQLITE_BLOB: {
          const void* data = sqlite3_column_blob(st, c);
          const int len = sqlite3_column_bytes(st, c);
          row.push_back(DbBytes{Bytes(static_cast<const char*>(data), static_cast<size_t>(len))});
          break;
        }
        case SQLITE_TEXT: {
          const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          row.push_back(text_cell(std::string(data, static_cast<size_t>(sqlite3_column_bytes(st, c))),
                                  description_[size_t(c)].name));
          break;
        }
        default: row.emplace_back(); break;
      }
    }
    rows.push_back(std::move(row));
    step();
  }
  return rows;
}

}  // namespace

std::unique_ptr<Connection> open_sqlite(const std::string& path, int64_t busy_timeout_ms, bool create) {
  return std::make_unique<SqliteConnection>(path, busy_timeout_ms, create);
}

std::vector<std::string> lock_holders(const std::string& path) {
  // The files SQLite locks: the database, and beside it the rollback
  // journal, the write-ahead log and its shared-memory index.
  std::vector<std::pair<dev_t, ino_t>> files;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    struct stat st {};
    if (::stat((path + suffix).c_str(), &st) == 0) files.emplace_back(st.st_dev, st.st_ino);
  }
  std::vector<std::string> holders;
  std::ifstream locks("/proc/locks");
  std::vector<long> seen;
  for (std::string line; std::getline(locks, line);) {
    // "1: POSIX  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line
    // has "->" after the number and holds nothing.
    std::istringstream in(line);
    std::string num, kind, mode, access, where;
    long pid = 0;
    if (!(in >> num >> kind) || kind == "->") continue;
    if (!(in >> mode >> access >> pid >> where)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    bool ours = false;
    for (const auto& [dev, ino] : files)
      if (major == ::major(dev) && minor == ::minor(dev) && inode == ino) ours = true;
    if (!ours || std::find(seen.begin(), seen.end(), pid) != seen.end()) continue;
    seen.push_back(pid);
    if (pid == static_cast<long>(::getpid())) {
      holders.push_back("this process");
      continue;
    }
    std::string comm;
    std::ifstream c("/proc/" + std::to_string(pid) + "/comm");
    std::getline(c, comm);
    holders.push_back("pid " + std::to_string(pid) + (comm.empty() ? "" : " (" + comm + ")"));
  }
  return holders;
}

}  // namespace qv5::db_cold_tier
