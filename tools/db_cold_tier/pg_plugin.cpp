// The PostgreSQL wrapper over libpq, built as its own plug-in so that only a
// PostgreSQL DSN needs libpq.
//
// The transaction opens with "BEGIN ISOLATION LEVEL REPEATABLE READ": the
// DELETE of an archive run then sees the rows its SELECT exported and not a
// row committed in between, which a plain READ COMMITTED transaction would
// delete without its having been archived.
//
// A SELECT runs as a server-side cursor (DECLARE ... NO SCROLL CURSOR) read by
// FETCH FORWARD n, so the client never holds more than one batch. Parameters
// go as untyped text and the server converts them. Values come back as text:
// int2/int4/int8 become integers, float4/float8 doubles, bool a bool, every
// other type (numeric, dates, times, uuid, json, bytea's hex) the server's
// text unchanged.
#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "core/numfmt.hpp"
#include "tools/db_cold_tier/connection.hpp"

namespace qv5::db_cold_tier {

namespace {

constexpr Oid BOOLOID = 16, INT8OID = 20, INT2OID = 21, INT4OID = 23, FLOAT4OID = 700, FLOAT8OID = 701;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

std::string message_of(PGconn* conn) {
  std::string m = PQerrorMessage(conn);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

bool is_select(const std::string& sql) {
  size_t i = sql.find_first_not_of(" \t\r\n");
  if (i == std::string::npos || sql.size() - i < 6) return false;
  std::string head = sql.substr(i, 6);
  for (char& c : head) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return head == "SELECT" && (sql.size() - i == 6 || !(std::isalnum(static_cast<unsigned char>(sql[i + 6])) || sql[i + 6] == '_'));
}

class PgConnection;

class PgCursor : public Cursor {
 public:
  explicit PgCursor(PgConnection& conn) : conn_(conn) {}
  void execute(const std::string& sql, const std::vector<DbValue>& params) override;
  const std::vector<ColumnDescription>& description() const override { return description_; }
  std::vector<std::vector<DbValue>> fetchmany(int64_t n) override;
  int64_t rowcount() const override { return rowcount_; }

 private:
  PgConnection& conn_;
  std::string portal_;
  std::vector<ColumnDescription> description_;
  std::vector<Oid> types_;
  int64_t rowcount_ = -1;
};

class PgConnection : public Connection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  ~PgConnection() override { close(); }
  std::unique_ptr<Cursor> cursor() override { return std::make_unique<PgCursor>(*this); }
  void commit() override {
    if (in_transaction_) run("COMMIT");
    in_transaction_ = false;
  }
  void rollback() override {
    if (in_transaction_) run("ROLLBACK");
    in_transaction_ = false;
  }
  void close() override {
    // Ending the session without COMMIT discards the transaction.
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }
  std::string driver_name() const override { return POSTGRES_DRIVER; }
  std::optional<std::string> paramstyle() const override { return "format"; }

  PGconn* live() {
    if (!conn_) throw DatabaseError("connection already closed");
    return conn_;
  }
  void begin_once() {
    if (!in_transaction_) run("BEGIN ISOLATION LEVEL REPEATABLE READ");
    in_transaction_ = true;
  }
  // Runs a statement without parameters; returns its result when it
  // succeeded.
  Result run(const std::string& sql) { return check(PQexec(live(), sql.c_str())); }
  Result check(PGresult* raw) {
    Result r(raw);
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw DatabaseError(message_of(live()));
    return r;
  }
  std::string next_portal() { return portals_++ == 0 ? "qv5c" : "qv5c" + std::to_string(portals_); }

 private:
  PGconn* conn_;
  bool in_transaction_ = false;
  int portals_ = 0;
};

void PgCursor::execute(const std::string& sql, const std::vector<DbValue>& params) {
  conn_.begin_once();
  std::vector<std::string> texts;
  std::vector<const char*> values;
  texts.reserve(params.size());
  for (const DbValue& p : params) texts.push_back(text_form(p));
  for (size_t i = 0; i < params.size(); ++i)
    values.push_back(std::holds_alternative<std::monostate>(params[i]) ? nullptr : texts[i].c_str());
  std::string statement = number_placeholders(sql);
  const bool select = is_select(sql);
  if (select) {
    portal_ = conn_.next_portal();
    statement = "DECLARE " + portal_ + " NO SCROLL CURSOR FOR " + statement;
  }
  // Untyped parameters (no type OIDs): the server infers each from its use.
  Result r = conn_.check(PQexecParams(conn_.live(), statement.c_str(), static_cast<int>(values.size()),
                                      nullptr, values.data(), nullptr, nullptr, 0));
  description_.clear();
  types_.clear();
  rowcount_ = -1;
  if (select) {
    Result d = conn_.check(PQdescribePortal(conn_.live(), portal_.c_str()));
    for (int c = 0; c < PQnfields(d.get()); ++c) {
      description_.push_back({PQfname(d.get(), c)});
      types_.push_back(PQftype(d.get(), c));
    }
  } else {
    const char* tuples = PQcmdTuples(r.get());
    rowcount_ = tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : -1;
  }
}

std::vector<std::vector<DbValue>> PgCursor::fetchmany(int64_t n) {
  std::vector<std::vector<DbValue>> rows;
  if (portal_.empty() || n <= 0) return rows;
  Result r = conn_.run("FETCH FORWARD " + std::to_string(n) + " FROM " + portal_);
  const int nrows = PQntuples(r.get()), ncols = PQnfields(r.get());
  rows.reserve(static_cast<size_t>(nrows));
  for (int i = 0; i < nrows; ++i) {
    std::vector<DbValue> row;
    row.reserve(static_cast<size_t>(ncols));
    for (int c = 0; c < ncols; ++c) {
      if (PQgetisnull(r.get(), i, c)) {
        row.emplace_back();
        continue;
      }
      std::string text(PQgetvalue(r.get(), i, c), static_cast<size_t>(PQgetlength(r.get(), i, c)));
      const Oid type = c < static_cast<int>(types_.size()) ? types_[size_t(c)] : 0;
      if (type == INT2OID || type == INT4OID || type == INT8OID) {
        auto v = parse_py_int64(text);
        if (!v) throw DatabaseError("integer column " + description_[size_t(c)].name + " returned " + text);
        row.push_back(db_int(*v));
      } else if (type == FLOAT4OID || type == FLOAT8OID) {
        // "Infinity" and "NaN" as the server spells them; strtod reads both.
        row.push_back(db_real(std::strtod(text.c_str(), nullptr)));
      } else if (type == BOOLOID) {
        row.push_back(DbValue(std::in_place_type<bool>, text == "t"));
      } else {
        row.push_back(text_cell(std::move(text), description_[size_t(c)].name));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

extern "C" Connection* qv5_db_cold_tier_pg_open(const char* dsn, std::string* error, bool* refused) {
  try {
    // libpq's own reading of the URI, before it connects: a parameter it
    // does not know, or a malformed URI, refuses the DSN by name.
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(dsn, &parse_error);
    if (!options) {
      *error = parse_error ? parse_error : "out of memory";
      while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
      *refused = parse_error != nullptr;
      PQfreemem(parse_error);
      return nullptr;
    }
    PQconninfoFree(options);
    PGconn* conn = PQconnectdb(dsn);
    if (!conn) {
      *error = "out of memory";
      return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
      *error = message_of(conn);
      PQfinish(conn);
      return nullptr;
    }
    return new PgConnection(conn);
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}

}  // namespace qv5::db_cold_tier
