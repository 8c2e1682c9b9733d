#include "tools/db_cold_tier/archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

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
#include "tools/db_cold_tier/ledger.hpp"

namespace qv5::db_cold_tier {

namespace {

void make_dirs(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw_os_error(ec.value(), dir);
}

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

// Removes the run's scratch files whatever ends the run, and, until the run
// is committed, the container and sidecar it made: a container without its
// sidecar and ledger line would be read by every later query with its first
// row as the column names.
class RunFiles {
 public:
  RunFiles(std::string csv, std::string chk, std::string qv5, bool qv5_existed)
      : csv_(std::move(csv)), chk_(std::move(chk)), qv5_(std::move(qv5)), qv5_existed_(qv5_existed),
        sidecar_existed_(path_exists(qv5_ + SIDECAR_SUFFIX)),
        csv_signal_(csv_), chk_signal_(chk_) {
    // A signal ends the run without destructors: what the run made goes too.
    if (!qv5_existed_) qv5_signal_ = SignalCleanup(qv5_);
    if (!sidecar_existed_) sidecar_signal_ = SignalCleanup(qv5_ + SIDECAR_SUFFIX);
  }
  ~RunFiles() {
    remove_quietly(csv_);
    remove_quietly(chk_);
    if (!committed_) {
      if (!qv5_existed_) remove_quietly(qv5_);
      if (!sidecar_existed_) remove_quietly(qv5_ + SIDECAR_SUFFIX);
    }
  }
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;
  void commit() {
    committed_ = true;
    qv5_signal_.disarm();
    sidecar_signal_.disarm();
  }
  // The container failed its check: it goes even when a run before left it.
  void drop_container() { remove_quietly(qv5_); }

 private:
  std::string csv_, chk_, qv5_;
  bool qv5_existed_, sidecar_existed_;
  bool committed_ = false;
  SignalCleanup csv_signal_, chk_signal_, qv5_signal_, sidecar_signal_;
};

// Ends the run's transaction on the caller's connection whatever ends the
// run: a run that read without deleting, or failed, must not keep a
// snapshot or the locks of its reads open after it.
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

std::string csv_line(const std::vector<DbValue>& row) {
  std::string line;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) line += ',';
    line += csv_field(text_form(row[i]));
  }
  if (row.size() == 1 && line.empty()) line = "\"\"";
  line += '\n';
  return line;
}

std::string archive_stamp(const std::string& table, const DbValue& low, const DbValue& high) {
  return sha1_hex(table + ":" + text_form(low) + ":" + text_form(high)).substr(0, 12);
}

Json archive(Connection& conn, const std::string& table, const std::string& watermark,
             const DbValue& before, const std::string& out_dir, const ArchiveOptions& options) {
  // A batch below 1 would fetch nothing and report a full table as empty.
  if (options.batch < 1) throw ValueError("batch must be at least 1");
  const auto log = [&](const std::string& line) {
    if (options.log) options.log(line);
    else out_line(line);
  };

  make_dirs(out_dir);
  const Dialect dialect = dialect_for(conn);
  const std::string tq = dialect.ident(table);
  const std::string wq = dialect.ident(watermark);
  // The name becomes part of file names: "/" would write outside out_dir.
  if (table.find('/') != std::string::npos || table.find('\0') != std::string::npos)
    throw ValueError("table name cannot be used in a file name: " + py_repr_str(table));
  const std::optional<Json> low = last_watermark(out_dir, table, watermark);
  // A last line the append could not chain to fails now, before the source
  // is read, rather than after the rows are deleted.
  ChainLedger(ledger_path(out_dir)).previous_chain();

  std::string where = wq + " < " + dialect.ph();
  std::vector<DbValue> params{before};
  if (low) {
    where = wq + " > " + dialect.ph() + " AND " + where;
    params.insert(params.begin(), from_json(*low));
  }
  ReadTransaction txn(conn);
  std::unique_ptr<Cursor> cur = conn.cursor();
  cur->execute("SELECT * FROM " + tq + " WHERE " + where + " ORDER BY " + wq, params);
  std::vector<std::string> cols;
  for (const ColumnDescription& d : cur->description()) cols.push_back(d.name);
  size_t wm_i = cols.size();
  for (size_t i = 0; i < cols.size(); ++i)
    if (cols[i] == watermark) {
      wm_i = i;
      break;
    }
  if (wm_i == cols.size())
    throw ValueError("watermark column " + py_repr_str(watermark) + " not in the table's columns");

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
  if (n == 0) {
    log("  nothing cold to archive for " + table + " (< " + text_form(before) + ")");
    Json noop = Json::object();
    noop["table"] = table;
    noop["action"] = "noop";
    noop["rows"] = 0;
    return noop;
  }

  const std::string stamp = archive_stamp(table, wm_lo, wm_hi);
  const std::string qv5_name = table + "__" + stamp + ".qv5";
  const std::string base = path_join(out_dir, table + "__" + stamp);
  const std::string csv_path = base + ".csv", qv5_path = base + ".qv5", chk_path = base + ".chk";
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

  RunFiles files(csv_path, chk_path, qv5_path, existed);
  atomic_write(csv_path, csv);

  CompressOptions copts;
  copts.preset = 9;
  copts.delimiter = ",";
  copts.quote_aware = true;
  copts.backend = B_XZ;
  copts.keep_queryable = true;
  copts.quiet = true;
  options.engine.compress("qcolumnar", csv_path, qv5_path, copts);
  options.engine.decompress(qv5_path, chk_path, detail::MAX_BACKEND_OUT);
  if (sha256_file(chk_path) != csv_sha) {
    files.drop_container();
    throw RuntimeError("archive failed byte-exact verification; source left intact");
  }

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
  atomic_write(qv5_path + SIDECAR_SUFFIX, json_dumps(sidecar));

  int64_t deleted = 0;
  if (options.delete_rows) {
    std::unique_ptr<Cursor> del = conn.cursor();
    del->execute("DELETE FROM " + tq + " WHERE " + where, params);
    deleted = del->rowcount();
    // A row that entered the range after the SELECT would be deleted without
    // having been archived.
    if (deleted != n) {
      txn.rollback();
      throw RuntimeError("source changed during the run: DELETE matched " + std::to_string(deleted) + " rows, " +
                         std::to_string(n) + " were archived; rolled back, source left intact");
    }
    txn.commit();
    files.commit();
  }

  const uint64_t csv_bytes = csv.size();
  const std::optional<uint64_t> qv5_size = file_size(qv5_path);
  if (!qv5_size) throw_os_error(qv5_path);
  const double ratio = std::strtod(
      format_fixed(double(csv_bytes) / double(std::max<uint64_t>(*qv5_size, 1)), 3).c_str(), nullptr);
  Json rec = Json::object();
  rec["table"] = table;
  rec["watermark"] = watermark;
  rec["action"] = "archived";
  rec["rows"] = n;
  rec["wm_low"] = json_form(wm_lo);
  rec["wm_high"] = json_form(wm_hi);
  rec["before"] = json_form(before);
  rec["csv_bytes"] = csv_bytes;
  rec["qv5_bytes"] = *qv5_size;
  rec["ratio"] = ratio;
  rec["qv5"] = qv5_name;
  rec["deleted_from_source"] = deleted;
  rec["sha256"] = csv_sha;
  rec["ts"] = static_cast<int64_t>(std::time(nullptr));
  append_ledger(out_dir, rec);
  // Without a deletion the run is complete once its ledger line stands.
  files.commit();

  std::string line = "  archived " + group_digits(n) + " rows of " + table + " [" + text_form(wm_lo) + ".." +
                     text_form(wm_hi) + "] -> " + qv5_name + " (" + float_repr(ratio) + "x)";
  if (options.delete_rows) line += "  [deleted " + std::to_string(deleted) + " from source]";
  log(line);
  return rec;
}

}  // namespace qv5::db_cold_tier
