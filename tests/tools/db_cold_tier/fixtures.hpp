// Shared pieces of the cold tier's tests: SQLite tables built through the
// tier's own wrapper, a connection that records what is sent through it, and
// an engine whose calls a test can change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/db_cold_tier/db_cold_tier.hpp"

namespace qv5::db_cold_tier::test {

// Runs each statement on the SQLite file and commits.
inline void sqlite_exec(const std::string& path, const std::vector<std::string>& statements) {
  auto conn = open_sqlite(path);
  for (const std::string& sql : statements) conn->cursor()->execute(sql, {});
  conn->commit();
  conn->close();
}

// Every row of a query on the SQLite file, cells as their text form
// ("<null>" for null).
inline std::vector<std::string> sqlite_rows(const std::string& path, const std::string& sql) {
  auto conn = open_sqlite(path);
  auto cur = conn->cursor();
  cur->execute(sql, {});
  std::vector<std::string> out;
  for (const auto& row : cur->fetchmany(1 << 30)) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i)
      line += (i ? "|" : "") + (std::holds_alternative<std::monostate>(row[i]) ? "<null>" : text_form(row[i]));
    out.push_back(line);
  }
  conn->close();
  return out;
}

struct Sent {
  std::string sql;
  std::vector<std::string> params;  // each as "kind:text"
  bool operator==(const Sent&) const = default;
};

inline std::string param_text(const DbValue& v) {
  static const char* kinds[] = {"null", "bool", "int", "bigint", "double", "text", "bytes"};
  return std::string(kinds[v.index()]) + ":" + text_form(v);
}

// A connection over another one that records every statement, commit and
// rollback on the way through.
class RecordingConnection : public Connection {
 public:
  explicit RecordingConnection(Connection& inner) : inner_(inner) {}
  std::vector<Sent> sent;
  int commits = 0, rollbacks = 0;

  std::unique_ptr<Cursor> cursor() override {
    struct Recorder : Cursor {
      RecordingConnection& owner;
      std::unique_ptr<Cursor> inner;
      Recorder(RecordingConnection& o, std::unique_ptr<Cursor> c) : owner(o), inner(std::move(c)) {}
      void execute(const std::string& sql, const std::vector<DbValue>& params) override {
        Sent s{sql, {}};
        for (const DbValue& p : params) s.params.push_back(param_text(p));
        owner.sent.push_back(s);
        inner->execute(sql, params);
      }
      const std::vector<ColumnDescription>& description() const override { return inner->description(); }
      std::vector<std::vector<DbValue>> fetchmany(int64_t n) override { return inner->fetchmany(n); }
      int64_t rowcount() const override { return inner->rowcount(); }
    };
    return std::make_unique<Recorder>(*this, inner_.cursor());
  }
  void commit() override {
    ++commits;
    inner_.commit();
  }
  void rollback() override {
    ++rollbacks;
    inner_.rollback();
  }
  void close() override { inner_.close(); }
  std::string driver_name() const override { return inner_.driver_name(); }
  std::optional<std::string> paramstyle() const override { return inner_.paramstyle(); }

 private:
  Connection& inner_;
};

// Options whose log lines land in `lines`.
inline ArchiveOptions logging_to(std::vector<std::string>& lines) {
  ArchiveOptions o;
  o.log = [&lines](const std::string& line) { lines.push_back(line); };
  return o;
}

}  // namespace qv5::db_cold_tier::test
