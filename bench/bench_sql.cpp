// The SQL front end on a generated queryable table: a 1% range query and a
// point query through run_sql, beside (a) zstd -19 of the CSV decoded in full
// and filtered and (b) the sqlite3 command line on the same rows imported
// without an index. Then the catalog over 100 partition files with a query
// that touches two of them.
//
//   bench_sql [MB]     (default 10, or QV5_BENCH_SIZE)
//
// The sqlite3 program comes from the bench set-up (scripts/bench.sh); without
// it that row is left out.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/orders.hpp"
#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "engine/qv5.hpp"
#include "query/catalog.hpp"
#include "query/sql.hpp"

// Turns one generated table into several stored forms (a qcolumnar container, a zstd frame of the
// CSV and, when the program runs, a sqlite3 database) and times the same two queries on each. The
// query bounds, the row count and the partition cuts are all taken from that one table, so the row
// sets can be compared. The same rows are then cut into 100 containers and scanned through the
// catalog. Results are only printed: neither a mismatch nor a slow run changes the exit status.
extern char** environ;

namespace {

using namespace qv5;

using bench::Table;
using bench::generate;

// Steps over `index` commas, then reads digits up to the first other character: "7,1500,x" with
// index 1 gives 1500, and "12.50" would read as 12. The line must hold at least `index` commas,
// and a field that starts with no digit gives 0.
uint64_t field_u64(std::string_view line, int index) {
  size_t pos = 0;
  for (int k = 0; k < index; ++k) pos = line.find(',', pos) + 1;
  uint64_t v = 0;
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') v = v * 10 + uint64_t(line[pos++] - '0');
  return v;
}

// Decodes the zstd frame and keeps the lines whose column `col` lies in [lo, hi].
size_t zstd_filter(const Bytes& frame, int col, uint64_t lo, uint64_t hi) {
  // The frame is decoded again on each call, so every timed query pays for the full decode.
  const Bytes csv = zstd_decompress(frame, uint64_t(1) << 40).data;
  size_t matched = 0;
  size_t pos = csv.find('\n') + 1;  // the header
  while (pos < csv.size()) {
    size_t end = csv.find('\n', pos);
    // A last line without a newline ends at the end of the data; `pos` then lands one past it and
    // the loop stops.
    if (end == std::string::npos) end = csv.size();
    const uint64_t v = field_u64(std::string_view(csv).substr(pos, end - pos), col);
    if (v >= lo && v <= hi) ++matched;
    pos = end + 1;
  }
  return matched;
}

// Runs a program with an argument vector, its output to /dev/null; killed
// after `limit_s` seconds. Returns the exit status (-1 when it did not run).
int run_quiet(const std::vector<std::string>& argv, int limit_s = 1800) {
  std::vector<char*> args;
  // posix_spawnp wants writable char pointers, so they point into this copy, which must not change
  // or go away before the spawn.
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only descriptor 1 is redirected; stderr stays the parent's, so the program's error messages
  // still show.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int ws = 0;
  // Polls every 10 ms, about 100 times a second, so 1800 s allows 180,000 polls. A caller that
  // times this call sees steps of about 10 ms.
  for (int waited = 0;; ++waited) {
    pid_t done = ::waitpid(pid, &ws, WNOHANG);
    if (done == pid) break;
    // The blocking wait after the kill reaps the child, so no zombie is left behind.
    if (waited >= limit_s * 100) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      return -1;
    }
    ::usleep(10000);
  }
  // A child ended by a signal has no exit status and also counts as -1.
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

int64_t stat_of(const Stats& s, const char* key) { return s.at(key).as<int64_t>(); }

// Ratios are relative to the base run: 0.5 s against 0.01 s prints 50.0x. The floors of 1e-9 s and
// 1 byte keep the divisions off zero.
void row(const char* name, double secs, int64_t bytes, double base_secs, int64_t base_bytes) {
  std::printf("  %-30s %9.3f s %16s B   %8.1fx time  %8.1fx bytes\n", name, secs, group_digits(bytes).c_str(),
              secs / std::max(base_secs, 1e-9), double(bytes) / double(std::max<int64_t>(base_bytes, 1)));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = bench::megabytes_arg(argc, argv, 1, bench::bench_size());
  Table t = generate(mb << 20);
  const size_t nrows = t.line_starts.size();
  TempFile src(".csv", "bench_sql");
  src.write(t.csv);
  src.close();
  TempFile qfile(".qv5", "bench_sql");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.preset = 6;
  const double enc = bench::time_it([&] { compress("qcolumnar", src.path(), qfile.path(), o); });
  const int64_t qsize = int64_t(*file_size(qfile.path()));
  std::printf("table %s B (%s rows), qcolumnar container %s B, encoded in %.1f s\n",
              group_digits(int64_t(t.csv.size())).c_str(), group_digits(int64_t(nrows)).c_str(),
              group_digits(qsize).c_str(), enc);

  Bytes zframe;
  const double zenc = bench::time_it([&] { zframe = zstd_compress(t.csv, 19); });
  std::printf("zstd -19 of the CSV %s B in %.1f s\n", group_digits(int64_t(zframe.size())).c_str(), zenc);

  // sqlite3 database without an index, typed columns.
  TempFile db(".sqlite", "bench_sql");
  db.close();
  ::unlink(db.path().c_str());
  // The table is created first, so the import would take the CSV header as a row without --skip 1.
  // Any non-zero status, or a failed spawn, drops the sqlite3 rows.
  bool have_sqlite =
      run_quiet({"sqlite3", db.path(),
                 "CREATE TABLE t(id INTEGER, ts INTEGER, customer TEXT, amount REAL, qty INTEGER);",
                 ".import --csv --skip 1 " + src.path() + " t"}) == 0;
  const int64_t db_size = have_sqlite ? int64_t(file_size(db.path()).value_or(0)) : 0;
  if (!have_sqlite) std::printf("sqlite3 not available: its rows are left out\n");

  const uint64_t span = t.last_ts - t.first_ts;
  // The range starts halfway through the time span and covers a hundredth of it: a span of 1000
  // gives first_ts + 500 to first_ts + 510, both ends included.
  const uint64_t lo = t.first_ts + span / 2, hi = lo + span / 100;
  const uint64_t point = nrows / 2;
  // One condition in three forms: `sql` for run_sql, `sqlite` for table t, and `col` (counted from
  // 0) with `lo` and `hi` for zstd_filter. They must agree or the match counts differ.
  struct Q {
    const char* title;
    std::string sql, sqlite;
    int col;
    uint64_t lo, hi;
  };
  const std::vector<Q> queries = {
      {"1% range on ts", "SELECT id, amount WHERE ts BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi),
       "SELECT id, amount FROM t WHERE ts BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi), 1, lo, hi},
      {"point query on id", "SELECT * WHERE id = " + std::to_string(point),
       "SELECT * FROM t WHERE id = " + std::to_string(point), 0, point, point},
  };
  for (const Q& q : queries) {
    std::printf("\n%s: %s\n", q.title, q.sql.c_str());
    QueryResult r;
    const double ts = bench::time_it([&] { r = run_sql(qfile.path(), q.sql).result; });
    const int64_t read = stat_of(r.stats, "file_bytes_read");
    std::printf("  matched %s rows; run_sql read %s of %s B (%.4f of the file)\n",
                group_digits(stat_of(r.stats, "matched")).c_str(), group_digits(read).c_str(),
                group_digits(qsize).c_str(), double(read) / double(std::max<int64_t>(qsize, 1)));
    std::printf("  %-30s %11s %18s   %14s  %14s\n", "path", "wall", "bytes read", "time / run_sql",
                "bytes / run_sql");
    row("run_sql (range reader)", ts, read, ts, read);
    size_t zm = 0;
    const double tz = bench::time_it([&] { zm = zstd_filter(zframe, q.col, q.lo, q.hi); });
    // The whole frame is charged as bytes read, since the filter decodes all of it.
    row("zstd -19 decode + filter", tz, int64_t(zframe.size()), ts, read);
    if (zm != size_t(stat_of(r.stats, "matched"))) std::printf("  !! zstd filter matched %zu rows\n", zm);
    if (have_sqlite) {
      // The time includes starting the program, and the bytes are the size of the whole database
      // file, not a measured count.
      const double tq = bench::time_it([&] { run_quiet({"sqlite3", db.path(), q.sqlite}); });
      row("sqlite3 (no index)", tq, db_size, ts, read);
    }
  }

  // The catalog: 100 partitions by time, a range that spans the boundary of
  // two of them.
  std::printf("\ncatalog over 100 partition files\n");
  TempDirectory parts("bench_sql_parts_");
  // Rounds down, and the last partition takes the rest: with 1,234 rows, 99 files get 12 rows and
  // the last gets 46.
  const size_t per = nrows / 100;
  // The bytes before the first row are the header line, which each partition needs at its top.
  const std::string header = t.csv.substr(0, t.line_starts[0]);
  CompressOptions po = o;
  po.row_group = 4096;
  double penc = bench::time_it([&] {
    for (size_t k = 0; k < 100; ++k) {
      const size_t a = t.line_starts[k * per];
      const size_t b = k == 99 ? t.csv.size() : t.line_starts[(k + 1) * per];
      char name[32];
      std::snprintf(name, sizeof name, "part%03zu", k);
      const std::string p = parts.path() + "/" + name;
      // The partition's CSV is deleted once compressed, so the catalog's directory ends up with
      // containers only.
      write_file(p + ".csv", header + t.csv.substr(a, b - a));
      compress("qcolumnar", p + ".csv", p + ".qv5", po);
      ::unlink((p + ".csv").c_str());
    }
  });
  std::printf("  100 files written in %.1f s\n", penc);
  // The first row of partition 50. The view may run into later rows, which is harmless because
  // field_u64 stops at the end of the second field.
  const std::string_view at_edge(t.csv.data() + t.line_starts[50 * per], 64);
  const uint64_t edge = field_u64(at_edge, 1);
  // Reaches 1000 either side of that row's ts, so the range takes in the end of partition 49 and
  // the start of partition 50.
  RefPredicates where{{std::string("ts"), Predicate::between(BigInt(int64_t(edge - 1000)), BigInt(int64_t(edge + 1000)))}};
  QueryResult cr;
  double tb = 0, tc = 0;
  // `tb` covers opening the catalog as well as the scan nested in it; `tc` is the scan alone.
  tb = bench::time_it([&] {
    QV5Catalog cat(parts.path());
    tc = bench::time_it([&] { cr = cat.scan(where, std::vector<ColumnRef>{std::string("id"), std::string("ts")}); });
  });
  const Stats& s = cr.stats;
  std::printf("  build + scan %.3f s (scan %.3f s): %s\n", tb, tc, stats_repr(s).c_str());
  std::printf("  files skipped %lld of %lld; read %s of %s B (%.1fx less I/O)\n",
              (long long)stat_of(s, "files_skipped"), (long long)stat_of(s, "files_total"),
              group_digits(stat_of(s, "file_bytes_read")).c_str(), group_digits(stat_of(s, "total_size")).c_str(),
              double(stat_of(s, "total_size")) / double(std::max<int64_t>(stat_of(s, "file_bytes_read"), 1)));
  return 0;
}
