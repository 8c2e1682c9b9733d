// The DuckDB and Arrow bridges on a generated table (a sorted id, a decimal
// price, a city, a note), compressed as a queryable archive and, typed, as a
// zstd Parquet file:
//   - read_qv5 with a 1% range filter on the id next to a full decode: block
//     bytes decompressed and time, and next to pyarrow reading the Parquet
//     file with the same filter;
//   - write_feather MB/s (of the Feather file);
//   - a DuckDB aggregate over attach_qv5 next to the same query over the
//     Parquet file (DuckDB's own reader).
// Ratios only; nothing passes or fails on time.
//
//   bench_bridges [MB]     (default 10, or QV5_BENCH_SIZE: megabytes of CSV)
#include <cstdio>
#include <cstdlib>
#include <string>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "bench/baselines.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/value.hpp"
#include "engine/qv5.hpp"
#include "interop/arrow/arrow_bridge.hpp"
#include "interop/duckdb/duckdb_bridge.hpp"

#ifndef QV5_BENCH_PYTHON
#define QV5_BENCH_PYTHON "/opt/qv5-deps/venv/bin/python"
#endif

namespace {

using namespace qv5;
namespace db = qv5::duckdb_bridge;

void check(const arrow::Status& st) {
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.ToString().c_str());
    std::exit(1);
  }
}

int64_t stat_int(const Stats& s, const char* key) {
  const Value* v = s.find(key);
  return v && v->is<int64_t>() ? v->as<int64_t>() : -1;
}

// The CSV of `target` bytes; returns the number of rows.
int64_t generate(const std::string& path, size_t target) {
  static const char* cities[] = {"Oslo", "Rome", "Lima", "Pune", "Kyiv", "Oulu", "Bern", "Nice"};
  static const char* words[] = {"fast", "late", "fragile", "express", "repeat", "bulk", "return"};
  bench::XorShift rnd;
  std::string csv;
  csv.reserve(target + 128);
  int64_t rows = 0, id = 1000000;
  while (csv.size() < target) {
    id += 1 + int64_t(rnd() % 3);
    csv += std::to_string(id) + "," + std::to_string(rnd() % 100000 / 100) + "." +
           std::to_string(10 + rnd() % 90) + "," + cities[rnd() % 8] + "," + words[rnd() % 7] + " #" +
           std::to_string(rnd() % 100000) + "\n";
    ++rows;
  }
  write_file(path, csv);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = bench::megabytes_arg(argc, argv, 1, bench::bench_size());
  TempDirectory dir("bench-bridges-");
  const std::string csv = dir.path() + "/t.csv", archive = dir.path() + "/t.qv5",
                    parquet_path = dir.path() + "/t.parquet", feather = dir.path() + "/t.feather";
  const int64_t rows = generate(csv, mb << 20);
  CompressOptions co;
  co.quiet = true;
  co.keep_queryable = true;
  double compress_s = bench::time_it([&] { compress("qcolumnar", csv, archive, co); });
  std::printf("\n== bridges: %lld rows, CSV %zu MB, archive %llu bytes (compressed in %.1fs)\n",
              (long long)rows, mb, (unsigned long long)*file_size(archive), compress_s);

  // Full decode, then a 1% range of the sorted id.
  db::ReadResult full;
  double full_s = bench::time_it([&] { full = db::read_qv5(archive); });
  auto ids = std::static_pointer_cast<arrow::Int64Array>(full.table->column(0)->chunk(0));
  const int64_t lo = ids->Value(rows / 2), hi = ids->Value(rows / 2 + rows / 100);
  db::ReadOptions ranged;
  ranged.where = {{ColumnRef("c0"), Predicate::between(BigInt(lo), BigInt(hi))}};
  db::ReadResult part;
  double part_s = bench::time_it([&] { part = db::read_qv5(archive, ranged); });
  const int64_t full_bytes = stat_int(full.stats, "bytes_read"), part_bytes = stat_int(part.stats, "bytes_read");
  std::printf("read_qv5 full: %.3fs, %lld block bytes; 1%% range: %.3fs, %lld block bytes, %lld rows\n", full_s,
              (long long)full_bytes, part_s, (long long)part_bytes, (long long)part.table->num_rows());
  std::printf("  range/full: time %.3f, bytes decompressed %.3f\n", part_s / full_s,
              double(part_bytes) / double(full_bytes));

  {
    auto out = arrow::io::FileOutputStream::Open(parquet_path);
    check(out.status());
    auto props = parquet::WriterProperties::Builder().compression(parquet::Compression::ZSTD)->build();
    check(parquet::arrow::WriteTable(*full.table, arrow::default_memory_pool(), *out, 1 << 20, props));
    check((*out)->Close());
  }
  std::printf("parquet (zstd): %llu bytes; archive/parquet size %.3f\n", (unsigned long long)*file_size(parquet_path),
              double(*file_size(archive)) / double(*file_size(parquet_path)));

  // pyarrow with the same filter, timed inside Python on a second read (its
  // start-up and lazy imports excluded).
  const char* script =
      "import sys, time, pyarrow.parquet as pq\n"
      "lo, hi = int(sys.argv[2]), int(sys.argv[3])\n"
      "pq.read_table(sys.argv[1], filters=[('c0', '>=', lo), ('c0', '<=', hi)])\n"
      "t = time.perf_counter()\n"
      "r = pq.read_table(sys.argv[1], filters=[('c0', '>=', lo), ('c0', '<=', hi)])\n"
      "print(time.perf_counter() - t, r.num_rows)\n";
  const char* env_py = std::getenv("QV5_PYTHON");
  try {
    ProcessResult pr = run_process({env_py && *env_py ? env_py : QV5_BENCH_PYTHON, "-c", script, parquet_path,
                                    std::to_string(lo), std::to_string(hi)});
    double py_s = 0;
    long long py_rows = 0;
    if (pr.status == 0 && std::sscanf(pr.out.c_str(), "%lf %lld", &py_s, &py_rows) == 2)
      std::printf("pyarrow filtered Parquet read: %.3fs, %lld rows; read_qv5 range / pyarrow: %.2fx\n", py_s,
                  py_rows, part_s / py_s);
    else
      std::printf("pyarrow filtered Parquet read: not measured (%s)\n", pr.err.c_str());
  } catch (const Error& e) {
    std::printf("pyarrow filtered Parquet read: not measured (%s)\n", e.what());
  }

  uint64_t fbytes = 0;
  double feather_s = bench::time_it([&] { fbytes = arrow_bridge::write_feather(archive, feather); });
  std::printf("write_feather: %llu bytes in %.3fs (decode included): %.1f MB/s\n", (unsigned long long)fbytes,
              feather_s, fbytes / 1e6 / feather_s);

  db::Database duck;
  const std::string agg = "SELECT c2, count(*), round(avg(c1), 6), max(c0) FROM %s GROUP BY c2 ORDER BY c2";
  auto sql_for = [&](const std::string& rel) {
    std::string q = agg;
    q.replace(q.find("%s"), 2, rel);
    return q;
  };
  std::string quoted = "'";
  for (char c : parquet_path) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  quoted += "'";
  ValueList a, b;
  double attach_s = bench::time_it([&] { db::attach_qv5(duck.connection(), "t", archive); });
  double q_attached = bench::time_it([&] { a = db::query_rows(duck.connection(), sql_for("t")); });
  double q_parquet = bench::time_it([&] { b = db::query_rows(duck.connection(), sql_for("read_parquet(" + quoted + ")")); });
  std::printf("DuckDB aggregate: attach_qv5 %.3fs + query %.3fs; over the Parquet file %.3fs; "
              "(attach+query)/parquet %.2fx, query alone %.2fx; same result: %s\n",
              attach_s, q_attached, q_parquet, (attach_s + q_attached) / q_parquet, q_attached / q_parquet,
              py_repr(Value(a)) == py_repr(Value(b)) ? "yes" : "NO");
  return 0;
}
