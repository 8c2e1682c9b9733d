// The object store's SQL path on a generated table stored through the store
// (one container, queryable, verified):
//   - a point query, a 1% id range, a text equality and SELECT * LIMIT 10,
//     each run through CloudService::run_sql: median latency, rows, and
//     bytes_read / total_block_bytes (what the zone maps and the projection
//     spared),
//   - the same statements in DuckDB over the CSV (read_csv) and over a
//     Parquet copy DuckDB writes itself.
// No pass/fail: the figures are printed side by side.
//
//   bench_cloud_sql [ROWS]     (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "interop/duckdb/duckdb_bridge.hpp"
#include "services/cloud/cloud_service.hpp"

namespace {

using namespace qv5;

std::string generate(size_t rows) {
  std::mt19937_64 rnd(17);
  static const char* const status[] = {"paid", "shipped", "delivered", "cancelled"};
  std::string s = "id,ts,customer,amount,status\n";
  s.reserve(rows * 48);
  for (size_t i = 0; i < rows; ++i) {
    const uint64_t r = rnd();
    char line[128];
    // One order in ten thousand is refunded: the text equality's rare value.
    const char* st = r % 10000 == 0 ? "refunded" : status[r % 4];
    std::snprintf(line, sizeof line, "%zu,%llu,C%05llu,%llu.%02llu,%s\n", i,
                  (unsigned long long)(1700000000 + i * 3), (unsigned long long)(r >> 20) % 50000,
                  (unsigned long long)(r >> 8) % 100000, (unsigned long long)(r >> 40) % 100, st);
    s += line;
  }
  return s;
}

double median_of(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(bench::time_it(f));
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::string sql_text(const std::string& path) {
  std::string q = "'";
  for (char c : path) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv5;
  using cloud::CloudService;
  using cloud::CloudServiceOptions;
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  TempDirectory dir("qv5bench-cloudsql");
  const std::string csv_path = dir.path() + "/t.csv";
  const std::string parquet_path = dir.path() + "/t.parquet";
  const std::string csv = generate(rows);
  write_file(csv_path, csv);

  CloudServiceOptions o;
  o.limits.max_rows = 100000;
  CloudService service(dir.path() + "/store", o);
  Json meta;
  const double put_s = bench::time_it([&] { meta = service.store.put("t.csv", BytesView(csv)); });
  std::printf("stored %zu rows, %s -> %s bytes (%s) in %.2fs\n", rows, meta["orig_bytes"].dump().c_str(),
              meta["compressed_bytes"].dump().c_str(), meta["codec"].get<std::string>().c_str(), put_s);

  duckdb_bridge::Database duck;
  duckdb_bridge::query_rows(duck.connection(), "COPY (SELECT * FROM read_csv(" + sql_text(csv_path) +
                                                   ")) TO " + sql_text(parquet_path) + " (FORMAT parquet)");

  const size_t mid = rows / 2, lo = rows / 10, hi = lo + rows / 100 - 1;
  struct Statement {
    std::string name, where, select, limit;
  };
  const std::vector<Statement> statements = {
      {"point", "id = " + std::to_string(mid), "*", ""},
      {"1% range", "id BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi), "id, amount", ""},
      {"text equality", "status = 'refunded'", "id, customer", ""},
      {"SELECT * LIMIT 10", "", "*", " LIMIT 10"},
  };
  const int runs = 5;
  std::printf("%-18s %6s %11s %11s %10s %12s %11s %11s\n", "statement", "rows", "duck rows", "run_sql ms",
              "read/total", "duck csv ms", "duck pq ms", "pq/run_sql");
  for (const Statement& s : statements) {
    const std::string tail = (s.where.empty() ? "" : " WHERE " + s.where) + s.limit;
    Json answer;
    const double ours = median_of(runs, [&] { answer = service.run_sql("SELECT " + s.select + " FROM t.csv" + tail); });
    const double read = answer["stats"]["bytes_read"].get<double>();
    const double total = answer["stats"]["total_block_bytes"].get<double>();
    ValueList duck_rows;
    const double over_csv = median_of(runs, [&] {
      duck_rows = duckdb_bridge::query_rows(duck.connection(),
                                            "SELECT " + s.select + " FROM read_csv(" + sql_text(csv_path) + ")" + tail);
    });
    const double over_pq = median_of(runs, [&] {
      duck_rows = duckdb_bridge::query_rows(
          duck.connection(), "SELECT " + s.select + " FROM read_parquet(" + sql_text(parquet_path) + ")" + tail);
    });
    // Without a condition the store's first row is the header line, which
    // DuckDB reads as names: the comparison is of work, not of row sets.
    std::printf("%-18s %6lld %11zu %11.2f %10.4f %12.2f %11.2f %11.2f\n", s.name.c_str(),
                (long long)answer["row_count"].get<int64_t>(), duck_rows.size(), ours * 1e3,
                total > 0 ? read / total : 0.0, over_csv * 1e3, over_pq * 1e3, over_pq / ours);
  }
  return 0;
}
