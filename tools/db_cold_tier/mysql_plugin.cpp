// The MySQL/MariaDB wrapper over MariaDB Connector/C, built as its own
// plug-in so that only a MySQL DSN needs the client library.
//
// Autocommit is off and the isolation SERIALIZABLE. Every statement is
// prepared on the server and its values bound (integers as LONGLONG,
// unsigned for those between 2^63 and 2^64, doubles as DOUBLE, everything
// else as STRING), never written into the text. Results are read
// unbuffered, one row at a time: integer columns as LONGLONG (the unsigned
// flag kept), FLOAT and DOUBLE as DOUBLE, columns of the binary character
// set as bytes, all others as the server's text (utf8mb4). The server allows
// one open statement per connection, so a new statement frees the previous
// one first.
#include <mysql.h>

#include <cstring>
#include <memory>
#include <optional>

#include "tools/db_cold_tier/connection.hpp"

namespace qv5::db_cold_tier {

namespace {

constexpr unsigned BINARY_CHARSET = 63;

class MysqlConnection;

// The client's message, or its error number where it gives no message.
std::string said(const char* message, unsigned number) {
  if (message && *message) return message;
  return "the MySQL client failed with error " + std::to_string(number) + " and no message";
}

class MysqlCursor : public Cursor {
 public:
  explicit MysqlCursor(MysqlConnection& conn) : conn_(conn) {}
  ~MysqlCursor() override;
  void execute(const std::string& sql, const std::vector<DbValue>& params) override;
  const std::vector<ColumnDescription>& description() const override { return description_; }
  std::vector<std::vector<DbValue>> fetchmany(int64_t n) override;
  int64_t rowcount() const override { return rowcount_; }
  // Called by the connection when it frees this cursor's statement.
  void detach() { stmt_ = nullptr; }

 private:
  [[noreturn]] void fail_stmt();
  MysqlConnection& conn_;
  MYSQL_STMT* stmt_ = nullptr;
  std::vector<ColumnDescription> description_;
  std::vector<enum_field_types> types_;
  std::vector<bool> unsigned_, binary_;
  bool done_ = true;
  int64_t rowcount_ = -1;
};

class MysqlConnection : public Connection {
 public:
  explicit MysqlConnection(MYSQL* db) : db_(db) {}
  ~MysqlConnection() override { close(); }
  std::unique_ptr<Cursor> cursor() override { return std::make_unique<MysqlCursor>(*this); }
  void commit() override {
    release_statement();
    if (mysql_commit(live()) != 0) fail();
  }
  void rollback() override {
    release_statement();
    if (mysql_rollback(live()) != 0) fail();
  }
  void close() override {
    release_statement();
    // Closing without a commit rolls the transaction back on the server.
    if (db_) mysql_close(db_);
    db_ = nullptr;
  }
  std::string driver_name() const override { return MYSQL_DRIVER; }
  std::optional<std::string> paramstyle() const override { return "qmark"; }

  MYSQL* live() {
    if (!db_) throw DatabaseError("connection already closed");
    return db_;
  }
  [[noreturn]] void fail() { throw DatabaseError(said(mysql_error(live()), mysql_errno(live()))); }
  // Frees the statement of whichever cursor holds one, then records the new
  // holder.
  void hand_statement(MysqlCursor* holder, MYSQL_STMT* stmt) {
    release_statement();
    holder_ = holder;
    stmt_ = stmt;
  }
  void forget(MysqlCursor* holder) {
    if (holder_ == holder) release_statement();
  }

 private:
  void release_statement() {
    if (stmt_) mysql_stmt_close(stmt_);
    if (holder_) holder_->detach();
    stmt_ = nullptr;
    holder_ = nullptr;
  }
  MYSQL* db_;
  MysqlCursor* holder_ = nullptr;
  MYSQL_STMT* stmt_ = nullptr;
};

// A BigInt parameter that an unsigned 64-bit integer holds.
std::optional<uint64_t> unsigned_value(const DbValue& p) {
  const auto* big = std::get_if<BigInt>(&p);
  if (!big) return std::nullopt;
  const std::optional<i128> wide = big->to_i128();
  if (!wide || *wide < 0 || *wide > i128(UINT64_MAX)) return std::nullopt;
  return static_cast<uint64_t>(*wide);
}

// A date, time or date-and-time in its canonical text ("2024-01-01",
// "10:00:00.5", "2024-01-01 10:00:00") as the client's time structure;
// the text holds no zone (no MySQL type keeps one).
MYSQL_TIME mysql_time(const DbTyped& t) {
  MYSQL_TIME out;
  std::memset(&out, 0, sizeof out);
  const std::string& s = t.text;
  const auto num = [&](size_t at, size_t n) {
    unsigned v = 0;
    for (size_t k = at; k < at + n && k < s.size(); ++k) v = v * 10 + unsigned(s[k] - '0');
    return v;
  };
  size_t clock = 0;
  if (t.type != DbTyped::Type::time) {
    out.year = num(0, 4);
    out.month = num(5, 2);
    out.day = num(8, 2);
    clock = 11;
  }
  out.time_type = t.type == DbTyped::Type::date   ? MYSQL_TIMESTAMP_DATE
                  : t.type == DbTyped::Type::time ? MYSQL_TIMESTAMP_TIME
                                                  : MYSQL_TIMESTAMP_DATETIME;
  if (t.type == DbTyped::Type::date || clock >= s.size()) return out;
  out.hour = num(clock, 2);
  out.minute = num(clock + 3, 2);
  out.second = num(clock + 6, 2);
  if (clock + 8 < s.size() && s[clock + 8] == '.') {
    std::string frac = s.substr(clock + 9, 6);
    frac.resize(6, '0');
    for (char c : frac) out.second_part = out.second_part * 10 + static_cast<unsigned long>(c - '0');
  }
  return out;
}

MysqlCursor::~MysqlCursor() { conn_.forget(this); }

void MysqlCursor::fail_stmt() { throw DatabaseError(said(mysql_stmt_error(stmt_), mysql_stmt_errno(stmt_))); }

void MysqlCursor::execute(const std::string& sql, const std::vector<DbValue>& params) {
  MYSQL* db = conn_.live();
  MYSQL_STMT* stmt = mysql_stmt_init(db);
  if (!stmt) conn_.fail();
  conn_.hand_statement(this, stmt);
  stmt_ = stmt;
  done_ = true;
  rowcount_ = -1;
  description_.clear();
  if (mysql_stmt_prepare(stmt_, sql.data(), sql.size()) != 0) fail_stmt();
  if (mysql_stmt_param_count(stmt_) != params.size())
    throw DatabaseError("statement takes " + std::to_string(mysql_stmt_param_count(stmt_)) +
                        " parameters, " + std::to_string(params.size()) + " given");
  // Bound buffers live until the statement has run.
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<long long> ints(params.size());
  std::vector<double> reals(params.size());
  std::vector<std::string> texts(params.size());
  std::vector<MYSQL_TIME> times(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const DbValue& p = params[i];
    if (std::holds_alternative<std::monostate>(p)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* iv = std::get_if<int64_t>(&p)) {
      ints[i] = *iv;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (const auto* bv = std::get_if<bool>(&p)) {
      ints[i] = *bv ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (const auto* d = std::get_if<double>(&p)) {
      reals[i] = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &reals[i];
    } else if (const std::optional<uint64_t> u = unsigned_value(p)) {
      // The server compares an integer column with a string as doubles,
      // which cannot tell apart ids near 2^64.
      ints[i] = static_cast<long long>(*u);
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
      b.is_unsigned = 1;
    } else if (const auto* typed = std::get_if<DbTyped>(&p)) {
      if (typed->type == DbTyped::Type::decimal) {
        // Sent as its digits and compared as a decimal, exactly.
        texts[i] = typed->text;
        b.buffer_type = MYSQL_TYPE_NEWDECIMAL;
        b.buffer = texts[i].data();
        b.buffer_length = texts[i].size();
      } else {
        times[i] = mysql_time(*typed);
        b.buffer_type = typed->type == DbTyped::Type::date   ? MYSQL_TYPE_DATE
                        : typed->type == DbTyped::Type::time ? MYSQL_TYPE_TIME
                                                             : MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
      }
    } else {
      const auto* bytes = std::get_if<DbBytes>(&p);
      texts[i] = bytes ? bytes->data : text_form(p);
      b.buffer_type = bytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      b.buffer = texts[i].data();
      b.buffer_length = texts[i].size();
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) fail_stmt();
  if (mysql_stmt_execute(stmt_) != 0) fail_stmt();
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  if (!meta) {
    rowcount_ = static_cast<int64_t>(mysql_stmt_affected_rows(stmt_));
    return;
  }
  const unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  types_.assign(n, MYSQL_TYPE_NULL);
  unsigned_.assign(n, false);
  binary_.assign(n, false);
  for (unsigned c = 0; c < n; ++c) {
    description_.push_back({std::string(fields[c].name, fields[c].name_length)});
    types_[c] = fields[c].type;
    unsigned_[c] = (fields[c].flags & UNSIGNED_FLAG) != 0;
    binary_[c] = fields[c].charsetnr == BINARY_CHARSET;
  }
  mysql_free_result(meta);
  done_ = false;
}

bool is_integer_type(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

bool is_bytes_type(enum_field_types t) {
  return t == MYSQL_TYPE_STRING || t == MYSQL_TYPE_VAR_STRING || t == MYSQL_TYPE_VARCHAR ||
         t == MYSQL_TYPE_BLOB || t == MYSQL_TYPE_TINY_BLOB || t == MYSQL_TYPE_MEDIUM_BLOB ||
         t == MYSQL_TYPE_LONG_BLOB || t == MYSQL_TYPE_BIT;
}

std::vector<std::vector<DbValue>> MysqlCursor::fetchmany(int64_t n) {
  std::vector<std::vector<DbValue>> rows;
  if (done_ || !stmt_ || n <= 0) return rows;
  const size_t ncols = description_.size();
  std::vector<MYSQL_BIND> binds(ncols);
  std::vector<long long> ints(ncols);
  std::vector<double> reals(ncols);
  std::vector<unsigned long> lengths(ncols);
  std::vector<my_bool> nulls(ncols), errors(ncols);
  for (size_t c = 0; c < ncols; ++c) {
    MYSQL_BIND& b = binds[c];
    std::memset(&b, 0, sizeof b);
    b.length = &lengths[c];
    b.is_null = &nulls[c];
    b.error = &errors[c];
    if (is_integer_type(types_[c])) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[c];
      b.is_unsigned = unsigned_[c];
    } else if (types_[c] == MYSQL_TYPE_FLOAT || types_[c] == MYSQL_TYPE_DOUBLE) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &reals[c];
    } else {
      // Length first (an empty buffer), then the cell by fetch_column.
      b.buffer_type = binary_[c] && is_bytes_type(types_[c]) ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      b.buffer = nullptr;
      b.buffer_length = 0;
    }
  }
  if (mysql_stmt_bind_result(stmt_, binds.data()) != 0) fail_stmt();
  while (static_cast<int64_t>(rows.size()) < n) {
    const int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) {
      done_ = true;
      break;
    }
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) fail_stmt();
    std::vector<DbValue> row;
    row.reserve(ncols);
    for (size_t c = 0; c < ncols; ++c) {
      if (nulls[c]) {
        row.emplace_back();
      } else if (binds[c].buffer_type == MYSQL_TYPE_LONGLONG) {
        if (unsigned_[c] && static_cast<unsigned long long>(ints[c]) > static_cast<unsigned long long>(INT64_MAX))
          row.push_back(DbValue(std::in_place_type<BigInt>,
                                BigInt::from_u128(static_cast<unsigned long long>(ints[c]))));
        else
          row.push_back(db_int(ints[c]));
      } else if (binds[c].buffer_type == MYSQL_TYPE_DOUBLE) {
        row.push_back(db_real(reals[c]));
      } else {
        std::string cell(lengths[c], '\0');
        if (lengths[c] > 0) {
          MYSQL_BIND one;
          std::memset(&one, 0, sizeof one);
          unsigned long got = 0;
          one.buffer_type = binds[c].buffer_type;
          one.buffer = cell.data();
          one.buffer_length = cell.size();
          one.length = &got;
          if (mysql_stmt_fetch_column(stmt_, &one, static_cast<unsigned>(c), 0) != 0) fail_stmt();
        }
        if (binds[c].buffer_type == MYSQL_TYPE_BLOB) {
          row.push_back(DbBytes{std::move(cell)});
        } else {
          row.push_back(text_cell(std::move(cell), description_[c].name));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

extern "C" Connection* qv5_db_cold_tier_mysql_open(const MysqlParams* params, std::string* error) {
  try {
    MYSQL* db = mysql_init(nullptr);
    if (!db) {
      *error = "out of memory";
      return nullptr;
    }
    // A password may live in the [client] group of an option file rather
    // than on the command line.
    mysql_options(db, MYSQL_READ_DEFAULT_GROUP, "client");
    const auto c = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
    // TLS as the DSN asks: its files, then whether TLS is a must and the
    // server's certificate checked.
    const MysqlTls tls = mysql_tls(*params);
    if (params->ssl_ca) mysql_optionsv(db, MYSQL_OPT_SSL_CA, params->ssl_ca->c_str());
    if (params->ssl_capath) mysql_optionsv(db, MYSQL_OPT_SSL_CAPATH, params->ssl_capath->c_str());
    if (params->ssl_cert) mysql_optionsv(db, MYSQL_OPT_SSL_CERT, params->ssl_cert->c_str());
    if (params->ssl_key) mysql_optionsv(db, MYSQL_OPT_SSL_KEY, params->ssl_key->c_str());
    const bool must = tls == MysqlTls::required || tls == MysqlTls::verified;
    if (tls == MysqlTls::preferred) mysql_ssl_set(db, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (must) {
      const my_bool on = 1;
      mysql_optionsv(db, MYSQL_OPT_SSL_ENFORCE, &on);
    }
    {
      const my_bool verify = tls == MysqlTls::verified ? 1 : 0;
      if (tls != MysqlTls::as_configured) mysql_optionsv(db, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
    const std::string asked = params->ssl_mode.empty() ? std::string("ssl- parameters") : "ssl-mode=" + params->ssl_mode;
    if (!mysql_real_connect(db, c(params->host), c(params->user), c(params->password),
                            params->database.empty() ? nullptr : params->database.c_str(), params->port,
                            nullptr, 0)) {
      *error = mysql_error(db);
      if (must) *error = "no TLS connection, which the DSN asks for (" + asked + "): " + *error;
      mysql_close(db);
      return nullptr;
    }
    // Asked and not had is refused, never run in the clear: the client
    // library insists on TLS only where it checks the certificate, and lets
    // a server without TLS through otherwise. No statement has run yet, and
    // no authentication it allows sends the password in the clear.
    if (must && !mysql_get_ssl_cipher(db)) {
      *error = "no TLS connection, which the DSN asks for (" + asked + "): the server did not take up TLS";
      mysql_close(db);
      return nullptr;
    }
    // Text cells must arrive as UTF-8 whatever the client's build or an
    // option file picks; the option files are read while connecting, so the
    // character set is set on the open connection.
    // InnoDB's DELETE sees the latest committed rows, not the snapshot the
    // export's SELECT read: under SERIALIZABLE that SELECT takes shared
    // locks on the rows and gaps it reads, so another session's change in
    // the range waits until this transaction ends and the DELETE removes
    // exactly the rows that were archived.
    if (mysql_set_character_set(db, "utf8mb4") != 0 || mysql_autocommit(db, 0) != 0 ||
        mysql_query(db, "SET SESSION TRANSACTION ISOLATION LEVEL SERIALIZABLE") != 0) {
      *error = mysql_error(db);
      mysql_close(db);
      return nullptr;
    }
    return new MysqlConnection(db);
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}

}  // namespace qv5::db_cold_tier
