// Lakehouse adapter on a generated table (ints, a zoned timestamp, decimals,
// low-cardinality and free text with commas), written by Arrow as zstd
// Parquet:
//   - archive size next to the Parquet file and to xz -9 / zstd -19 (and the
//     other reference compressors) of the table's CSV,
//   - to_qv5 MB/s (of the rendered CSV),
//   - the typed read-back (from_qv5_table) time next to Arrow reading the
//     Parquet file, as a ratio.
//
//   bench_interop [ROWS]     (default 100000; 10x, 100x with QV5_BENCH_SIZE)
#include <cstdio>
#include <cstdlib>
#include <string>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "bench/baselines.hpp"
#include "core/files.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"

namespace {

using namespace qv5;

// Unwraps an Arrow result, or prints its status and ends the process with exit code 1, so callers
// carry no error paths. The value may be taken unchecked because the test above it has passed, and
// the move hands it over without a copy.
template <typename T>
T ok(arrow::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.status().ToString().c_str());
    std::exit(1);
  }
  return std::move(r).ValueUnsafe();
}

void check(const arrow::Status& st) {
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.ToString().c_str());
    std::exit(1);
  }
}

// Builds the table column by column: each pass of the loop appends exactly one entry, value or
// null, to every builder, which keeps the columns equal in length as a table requires.
std::shared_ptr<arrow::Table> generate(int64_t rows) {
  static const char* cities[] = {"Oslo", "Rome", "Lima", "Pune", "Kyiv", "Oulu", "Bern", "Nice"};
  static const char* words[] = {"fast", "gift, wrapped", "late", "fragile", "express", "",
                                "repeat", "bulk", "blue \"small\"", "return", "priority"};
  arrow::Int64Builder id;
  arrow::TimestampBuilder ts(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), arrow::default_memory_pool());
  arrow::StringBuilder city, note;
  arrow::DoubleBuilder price;
  arrow::Int32Builder qty;
  bench::XorShift rnd;
  // Both counters only grow. The id rises by 1 to 3, so ids are unique with small gaps; the time
  // is in microseconds, as the builder's unit says, so a step stays below 60 seconds.
  int64_t key = 1000000, t = 1700000000000000;
  for (int64_t i = 0; i < rows; ++i) {
    key += 1 + int64_t(rnd() % 3);
    t += int64_t(rnd() % 60000000);
    check(id.Append(key));
    check(ts.Append(t));
    check(city.Append(cities[rnd() % 8]));
    // Whole cents divided by 100: a draw of 12345 becomes 123.45, so no price needs more than two
    // decimals.
    check(price.Append(double(rnd() % 100000) / 100.0));
    // About one quantity in 50 is null, which makes this the one column with missing values.
    if (rnd() % 50 == 0) check(qty.AppendNull()); else check(qty.Append(int32_t(rnd() % 20)));
    // The word list holds a comma, double quotes and an empty string, so the rendered CSV has to
    // quote some notes. A quarter also get a number, and the empty word then becomes a text such
    // as " #123".
    std::string n = words[rnd() % 11];
    if (rnd() % 4 == 0) n += " #" + std::to_string(rnd() % 100000);
    check(note.Append(n));
  }
  // Field order must match the array order passed to Table::Make below. The time field takes its
  // type from the builder, so unit and zone cannot drift apart.
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("ts", ts.type()),
                               arrow::field("city", arrow::utf8()), arrow::field("price", arrow::float64()),
                               arrow::field("qty", arrow::int32()), arrow::field("note", arrow::utf8())});
  return arrow::Table::Make(schema, {ok(id.Finish()), ok(ts.Finish()), ok(city.Finish()),
                                     ok(price.Finish()), ok(qty.Finish()), ok(note.Finish())});
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : static_cast<int64_t>(qv5::bench::scaled(100000));
  TempDirectory dir("bench-interop-");
  const std::string parquet_path = dir.path() + "/t.parquet";
  {
    // The block drops the source table and the output stream before anything is timed.
    auto table = generate(rows);
    auto out = ok(arrow::io::FileOutputStream::Open(parquet_path));
    auto props = parquet::WriterProperties::Builder().compression(parquet::Compression::ZSTD)->build();
    // 1 << 20 caps the rows of a row group: 100000 rows fit in one, while 10,000,000 rows need
    // ten.
    check(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 1 << 20, props));
    // Closing is checked too, since a write error may surface only here, and the file must be
    // complete before it is read back.
    check(out->Close());
  }
  lakehouse::ConversionResult r;
  double to_s = bench::time_it([&] { r = lakehouse::to_qv5(parquet_path); });
  std::string csv_path = lakehouse::from_qv5(r.out, dir.path() + "/t.csv");
  Bytes csv = read_file(csv_path);

  std::shared_ptr<arrow::Table> back;
  double back_s = bench::time_it([&] { back = lakehouse::from_qv5_table(r.out); });
  double pq_s = bench::time_it([&] { back = lakehouse::detail::read_table(parquet_path); });

  std::printf("\n== lakehouse adapter: %lld rows, CSV %zu bytes\n", (long long)rows, csv.size());
  bench::print_header("table CSV", csv.size());
  // The Parquet write above is not timed, hence the 0 in the seconds field.
  bench::print_row({"parquet (zstd)", size_t(r.source_bytes), 0}, csv.size());
  bench::print_row({"qv5 archive", size_t(r.qv5), to_s}, csv.size());
  for (const auto& m : bench::baselines(csv)) bench::print_row(m, csv.size());
  // MB here means 1e6 bytes: 8,000,000 bytes of CSV in 0.5 s print as 16.0 MB/s. A size ratio
  // below 1 means the archive is smaller than the Parquet file.
  std::printf("to_qv5: %.1f MB/s of CSV (%.2fs); archive/parquet size %.3f\n",
              csv.size() / 1e6 / to_s, to_s, double(r.qv5) / double(r.source_bytes));
  std::printf("typed read-back %.3fs vs Arrow reading the Parquet file %.3fs: %.2fx\n", back_s, pq_s,
              back_s / pq_s);
  return 0;
}
