// Database cold tier on a generated events table (id, ts, level, host,
// message) in SQLite, PostgreSQL and MariaDB (the last two started under a
// throwaway directory by scripts/test-services.sh):
//   - archive rows/s per database (export, compress, check, delete, commit),
//   - the archive's size next to xz -9 and zstd -19 of the same CSV export
//     and next to the table's size in the database,
//   - a point query and a 1% range query over the archives next to the same
//     predicate run by sqlite3, psql and mariadb on the source table before
//     the deletion (each client's time includes its start-up and connect).
//   - `status` over a long sound ledger and over files of line ends and of
//     CRs (lines that cannot be records): peak RSS and CPU-seconds, with
//     goals of memory about the file's size at most for the sound ledger
//     and a flat cost for the refusals.
// No pass/fail times: the figures are for reading side by side.
//
//   bench_db_cold_tier [ROWS]     (default 100000 at the quick point, 1000000 at 100)
//   bench_db_cold_tier --ledger-only   (the ledger rows alone)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/process.hpp"
#include "core/record_chain.hpp"
#include "tools/db_cold_tier/db_cold_tier.hpp"

namespace {

using namespace qv5;
using namespace qv5::db_cold_tier;

constexpr int64_t TS0 = 1700000000;

// The events as CSV (no header), ts ascending one to three seconds apart.
std::string generate(size_t rows) {
  static const char* levels[] = {"INFO", "INFO", "INFO", "WARN", "ERROR", "DEBUG"};
  static const char* words[] = {"request served", "cache miss", "retrying upstream", "user login",
                                "disk usage high", "slow query, 1.2s", "session closed", "token refreshed"};
  bench::XorShift rnd;
  std::string csv;
  int64_t ts = TS0;
  for (size_t i = 1; i <= rows; ++i) {
    ts += 1 + int64_t(rnd() % 3);
    const std::string msg = std::string(words[rnd() % 8]) + " id=" + std::to_string(rnd() % 100000);
    csv += std::to_string(i) + "," + std::to_string(ts) + "," + levels[rnd() % 6] + ",web-" +
           std::to_string(rnd() % 40) + "," + csv_field(msg) + "\n";
  }
  return csv;
}

struct Client {
  std::string name;
  std::vector<std::string> argv;  // ends where the SQL goes
};

// Wall time of a client running `sql`, or a negative number on failure.
double client_seconds(const Client& c, const std::string& sql) {
  std::vector<std::string> argv = c.argv;
  argv.push_back(sql);
  const bench::ChildRun r = bench::run_child(argv, {});
  return r.ok ? r.seconds : -1;
}

std::string client_output(const std::vector<std::string>& argv) {
  const ProcessResult r = run_process(argv, ProcessOptions{});
  return r.status == 0 ? r.out : "";
}

struct Target {
  std::string name;
  std::string dsn;
  Client client;
};

void report(const Target& t, const std::string& csv, const std::string& out, size_t rows, uint64_t table_bytes) {
  std::printf("\n== %s: %s rows, export %s bytes, table in the database %s bytes\n", t.name.c_str(),
              group_digits(int64_t(rows)).c_str(), group_digits(int64_t(csv.size())).c_str(),
              group_digits(int64_t(table_bytes)).c_str());

  // Predicates on the source first (before the deletion).
  const int64_t id = int64_t(rows / 2);
  const int64_t span = int64_t(rows) * 2 / 100;  // 1% of the rows: ts grows 2 s per row on average
  const int64_t lo = TS0 + int64_t(rows), hi = lo + span / 2;
  const double point_src = bench::median({client_seconds(t.client, "SELECT * FROM events WHERE id = " + std::to_string(id)),
                                          client_seconds(t.client, "SELECT * FROM events WHERE id = " + std::to_string(id)),
                                          client_seconds(t.client, "SELECT * FROM events WHERE id = " + std::to_string(id))});
  const std::string range_sql =
      "SELECT * FROM events WHERE ts BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi);
  const double range_src = bench::median(
      {client_seconds(t.client, range_sql), client_seconds(t.client, range_sql), client_seconds(t.client, range_sql)});

  auto conn = connect(t.dsn);
  ArchiveOptions o;
  o.delete_rows = true;
  o.log = [](const std::string&) {};
  Json rec;
  const double secs = bench::time_it([&] { rec = archive(*conn, "events", "ts", db_text(std::to_string(TS0 * 2)), out, o); });
  conn->close();
  const uint64_t qv5_bytes = rec["qv5_bytes"].get<uint64_t>();
  std::printf("archive: %.2f s, %s rows/s, deleted %s\n", secs, group_digits(int64_t(double(rows) / secs)).c_str(),
              group_digits(rec["deleted_from_source"].get<int64_t>()).c_str());

  bench::print_header(t.name + " export (CSV)", csv.size());
  bench::print_row({"db_cold_tier archive", qv5_bytes, secs}, csv.size());
  for (const bench::Measure& m : bench::baselines(csv))
    if (m.name.rfind("xz", 0) == 0 || m.name.rfind("zstd", 0) == 0) bench::print_row(m, csv.size());
  std::printf("archive / table in the database: %.3f\n", double(qv5_bytes) / double(std::max<uint64_t>(table_bytes, 1)));

  WhereMap point;
  point.set("id", Predicate::between(BigInt(id), BigInt(id)));
  WhereMap range;
  range.set("ts", Predicate::between(BigInt(lo), BigInt(hi)));
  for (const auto& [name, where, src] : {std::tuple{"point", point, point_src}, std::tuple{"1% range", range, range_src}}) {
    ArchiveQueryResult r;
    std::vector<double> times;
    for (int k = 0; k < 3; ++k) times.push_back(bench::time_it([&] { r = query(out, "events", where, {}, 1 << 30); }));
    uint64_t read = 0, total = 0;
    for (const Json& f : r.per_file) {
      read += f["bytes_read"].get<uint64_t>();
      total += f["total_block_bytes"].get<uint64_t>();
    }
    std::printf("%-9s query: archive %.4f s (%s rows, read %s of %s block bytes), %s on the table %.4f s\n", name,
                bench::median(times), group_digits(int64_t(r.rows.size())).c_str(), group_digits(int64_t(read)).c_str(),
                group_digits(int64_t(total)).c_str(), t.client.name.c_str(), src);
  }
}

// A sound ledger of `lines` archived runs, about 200 bytes a line.
std::string sound_ledger(size_t lines) {
  std::string text, chain;
  for (size_t i = 0; i < lines; ++i) {
    Json r = Json::object();
    r["table"] = "t";
    r["action"] = "archived";
    r["rows"] = 1000;
    r["wm_low"] = static_cast<int64_t>(i * 1000);
    r["wm_high"] = static_cast<int64_t>(i * 1000 + 999);
    r["ratio"] = 12.5;
    char name[32];
    std::snprintf(name, sizeof name, "t__%012zx.qv5", i);
    r["qv5"] = name;
    chain = record_chain(chain, r);
    text += chained_line(r, chain);
  }
  return text;
}

// `db_cold_tier status` over ledgers of the size the run is scaled to: a
// sound one (every line listed), and files of lines that cannot be records.
// Returns false when a run did not end as it should.
bool ledger_rows(const std::string& dir) {
  const size_t lines = bench::scaled(100000);
  const struct {
    std::string name;
    std::function<std::string()> text;
    int status;  // 0: listed, else refused
  } cases[] = {
      {group_digits(int64_t(lines)) + " sound lines", [&] { return sound_ledger(lines); }, 0},
      {group_digits(int64_t(bench::scaled(1000000))) + " line ends",
       [] { return std::string(bench::scaled(1000000), '\n'); }, 2},
      {group_digits(int64_t(bench::scaled(10000000))) + " CRs",
       [] { return std::string(bench::scaled(10000000), '\r'); }, 2},
  };
  std::printf("\n== db_cold_tier status over a ledger\n%-28s %14s %10s %8s %8s %s\n", "ledger", "bytes", "peak MiB",
              "CPU s", "wall s", "ended");
  bool ok = true;
  for (const auto& c : cases) {
    const std::string arc = dir + "/ledger";
    std::filesystem::create_directories(arc);
    const std::string text = c.text();
    write_file(arc + "/" + LEDGER, text);
    const bench::ChildRun r = bench::run_child({bench::own_bin_dir() + "/db_cold_tier", "status", "--out", arc}, {});
    const bool as_it_should = c.status == 0 ? r.ok : (!r.ok && r.seconds > 0);
    ok &= as_it_should;
    std::printf("%-28s %14s %10.1f %8.2f %8.2f %s\n", c.name.c_str(), group_digits(int64_t(text.size())).c_str(),
                r.rss_mib, r.cpu_seconds, r.seconds, r.ok ? "listed" : "refused");
    const double file_mib = double(text.size()) / double(1 << 20);
    // The program's own start-up is a few MiB whatever it reads.
    if (c.status == 0)
      bench::goal("status peak RSS over " + c.name + " (MiB, file " + format_fixed(file_mib, 1) + ")", r.rss_mib,
                  "<=", file_mib + 16);
    else
      bench::goal("status peak RSS refusing " + c.name + " (MiB)", r.rss_mib, "<=", 16);
    std::filesystem::remove_all(arc);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool ledger_only = argc > 1 && std::strcmp(argv[1], "--ledger-only") == 0;
  const size_t rows = argc > 1 && !ledger_only ? std::strtoull(argv[1], nullptr, 10) : bench::scaled(100000);
  char tmpl[] = "/tmp/qv5-bench-db-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const bool ledgers_ok = ledger_rows(dir);
  if (ledger_only) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ledgers_ok ? 0 : 1;
  }
  const std::string csv = generate(rows);
  // The PostgreSQL server runs as its own user, who must reach its directory.
  ::chmod(tmpl, 0755);
  const std::string csv_path = dir + "/events.csv";
  write_file(csv_path, csv);
  const std::string schema = "CREATE TABLE events(id BIGINT PRIMARY KEY, ts BIGINT, level TEXT, host TEXT, message TEXT)";
  int status = ledgers_ok ? 0 : 1;

  // SQLite, loaded through the tier's own connection.
  {
    const std::string db = dir + "/events.db";
    auto conn = open_sqlite(db);
    conn->cursor()->execute(schema, {});
    conn->cursor()->execute("CREATE INDEX events_ts ON events(ts)", {});
    auto ins = conn->cursor();
    size_t start = 0;
    while (start < csv.size()) {
      const size_t end = csv.find('\n', start);
      std::vector<DbValue> values;
      // id, ts, level, host are bare; the message may be quoted.
      std::string_view line(csv.data() + start, end - start);
      for (int f = 0; f < 4; ++f) {
        const size_t comma = line.find(',');
        const std::string cell(line.substr(0, comma));
        values.push_back(f < 2 ? db_int(std::stoll(cell)) : db_text(cell));
        line.remove_prefix(comma + 1);
      }
      std::string msg(line);
      if (!msg.empty() && msg.front() == '"') {
        msg = msg.substr(1, msg.size() - 2);
        for (size_t p; (p = msg.find("\"\"")) != std::string::npos;) msg.erase(p, 1);
      }
      values.push_back(db_text(msg));
      ins->execute("INSERT INTO events VALUES (?, ?, ?, ?, ?)", values);
      start = end + 1;
    }
    conn->commit();
    conn->close();
    const Target t{"SQLite", db, {"sqlite3", {"/usr/bin/sqlite3", db}}};
    report(t, csv, dir + "/arc-sqlite", rows, *file_size(db));
  }

  // The servers, when the service script can start them.
  const std::string services = dir + "/svc";
  const std::string script = std::string(QV5_SOURCE_DIR) + "/scripts/test-services.sh";
  if (run_process({script, "start", services, "pg", "mariadb"}, ProcessOptions{}).status != 0) {
    std::printf("\n(PostgreSQL and MariaDB not measured: %s could not start them)\n", script.c_str());
  } else {
    std::map<std::string, std::string> env;
    std::ifstream in(services + "/services.env");
    for (std::string line; std::getline(in, line);)
      if (line.find('=') != std::string::npos) env[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    const std::string pg = env["QV5_TEST_PG_DSN"];
    const std::vector<std::string> psql{"/usr/bin/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", pg, "-c"};
    const std::vector<std::string> my{"/usr/bin/mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", env["QV5_TEST_MYSQL_PORT"],
                                      "-u", "root", "--local-infile=1", "-N", env["QV5_TEST_MYSQL_DATABASE"], "-e"};
    const auto with = [](std::vector<std::string> argv, const std::string& sql) {
      argv.push_back(sql);
      return argv;
    };
    client_output(with(psql, schema));
    client_output(with(psql, "CREATE INDEX events_ts ON events(ts)"));
    client_output(with(psql, "\\copy events FROM '" + csv_path + "' CSV"));
    client_output(with(psql, "ANALYZE events"));
    const uint64_t pg_bytes = std::strtoull(client_output(with(psql, "SELECT pg_total_relation_size('events')")).c_str(), nullptr, 10);
    report({"PostgreSQL", pg, {"psql", psql}}, csv, dir + "/arc-pg", rows, pg_bytes);

    client_output(with(my, schema + " CHARACTER SET utf8mb4"));
    client_output(with(my, "CREATE INDEX events_ts ON events(ts)"));
    client_output(with(my, "LOAD DATA LOCAL INFILE '" + csv_path +
                               "' INTO TABLE events FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' "
                               "LINES TERMINATED BY '\\n'"));
    client_output(with(my, "ANALYZE TABLE events"));
    const uint64_t my_bytes = std::strtoull(
        client_output(with(my, "SELECT data_length + index_length FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = 'events'"))
            .c_str(),
        nullptr, 10);
    report({"MariaDB", env["QV5_TEST_MYSQL_DSN"], {"mariadb", my}}, csv, dir + "/arc-mariadb", rows, my_bytes);
    if (run_process({script, "stop", services}, ProcessOptions{}).status != 0) status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
