// Delta tiering on a generated table that deltalake writes as 20 data files
// (ints, doubles, a zoned timestamp, low-cardinality and free text):
//   - `tier --delete-original` MB/s of Parquet (conversion, read-back
//     verification, hashing and the ledger included),
//   - the total container bytes next to the Parquet files and to the
//     reference compressors (xz -9, zstd -19, ...) of the Parquet files laid
//     end to end,
//   - `rehydrate` time next to deltalake reading the table before tiering
//     and pyarrow reading its Parquet files.
//
//   bench_delta [ROWS]     (default 200000 rows, about half a minute, scaled
//                           by QV5_BENCH_SIZE; 1000000 for the full point)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/baselines.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "services/delta/delta.hpp"

#include "bench/python_peer.hpp"

namespace {

using namespace qv5;
using bench::python;
using bench::Quiet;

constexpr int kFiles = 20;

// Writes the table as kFiles appends, then times deltalake reading it whole
// and pyarrow reading each of its data files; prints the two times.
const char* const GENERATE =
    "import sys, random, time, pyarrow as pa, pyarrow.parquet as pq\n"
    "from deltalake import DeltaTable, write_deltalake\n"
    "n, files, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]\n"
    "rnd = random.Random(7)\n"
    "cities = ['Oslo', 'Rome', 'Lima', 'Pune', 'Kyiv', 'Oulu', 'Bern', 'Nice']\n"
    "words = ['fast', 'gift, wrapped', 'late', 'fragile', 'express', 'repeat', 'bulk', 'blue \"small\"']\n"
    "key, t = 1000000, 1700000000000000\n"
    "per = n // files\n"
    "for f in range(files):\n"
    "    ids, ts, city, price, qty, note = [], [], [], [], [], []\n"
    "    for i in range(per if f < files - 1 else n - per * (files - 1)):\n"
    "        key += 1 + rnd.randrange(3); t += rnd.randrange(60000000)\n"
    "        ids.append(key); ts.append(t); city.append(cities[rnd.randrange(8)])\n"
    "        price.append(rnd.randrange(100000) / 100.0); qty.append(rnd.randrange(20))\n"
    "        w = words[rnd.randrange(8)]\n"
    "        note.append(w + ' #' + str(rnd.randrange(100000)) if rnd.randrange(4) == 0 else w)\n"
    "    table = pa.table({'id': pa.array(ids, pa.int64()),\n"
    "                      'ts': pa.array(ts, pa.int64()).cast(pa.timestamp('us', tz='UTC')),\n"
    "                      'city': city, 'price': pa.array(price, pa.float64()),\n"
    "                      'qty': pa.array(qty, pa.int32()), 'note': note})\n"
    "    write_deltalake(path, table, mode='append')\n"
    "dt = DeltaTable(path)\n"
    "t0 = time.perf_counter(); dt.to_pyarrow_table(); delta_s = time.perf_counter() - t0\n"
    "t0 = time.perf_counter()\n"
    "for u in dt.file_uris(): pq.read_table(u)\n"
    "print(delta_s, time.perf_counter() - t0, len(dt.file_uris()))\n";

}  // namespace

int main(int argc, char** argv) {
  const long long rows = argc > 1 ? std::atoll(argv[1]) : static_cast<long long>(bench::scaled(200000));
  TempDirectory dir("bench-delta-");
  const std::string table = dir.path() + "/t";
  ProcessResult gen = run_process({python(), "-c", GENERATE, std::to_string(rows), std::to_string(kFiles), table});
  double delta_read = 0, pyarrow_read = 0;
  int files = 0;
  if (gen.status != 0 || std::sscanf(gen.out.c_str(), "%lf %lf %d", &delta_read, &pyarrow_read, &files) != 3) {
    std::fprintf(stderr, "bench_delta: deltalake could not write the table: %s\n", gen.err.c_str());
    return 1;
  }

  Bytes parquet;  // the data files end to end, for the reference compressors
  for (const delta::DataFile& f : delta::active_data_files(table)) parquet += read_file(f.path);

  const auto quiet_log = [](const std::string&) {};
  delta::TierOptions options;
  options.delete_original = true;
  options.log = quiet_log;
  std::vector<Json> records;
  double tier_s = 0, rehydrate_s = 0;
  delta::RehydrateResult back;
  {
    Quiet quiet;
    tier_s = bench::time_it([&] { records = delta::tier_table(table, options); });
    rehydrate_s = bench::time_it([&] { back = delta::rehydrate(table, quiet_log); });
  }
  size_t qv5_bytes = 0;
  int tiered = 0;
  for (const Json& r : records) {
    if (r["action"] != "tiered") continue;
    ++tiered;
    qv5_bytes += r["qv5_bytes"].get<size_t>();
  }

  std::printf("\n== Delta tiering: %lld rows in %d data files, Parquet %zu bytes\n", rows, files, parquet.size());
  std::printf("tiered %d of %d files\n", tiered, files);
  bench::print_header("Parquet data files", parquet.size());
  bench::print_row({"qv5 containers", qv5_bytes, tier_s}, parquet.size());
  for (const auto& m : bench::baselines(parquet)) bench::print_row(m, parquet.size());
  std::printf("tier --delete-original: %.1f MB/s of Parquet (%.2fs; verification, hashing and ledger included)\n",
              parquet.size() / 1e6 / tier_s, tier_s);
  std::printf("rehydrate: %.3fs for %lld files; deltalake reading the table before tiering %.3fs; "
              "pyarrow reading its data files %.3fs\n",
              rehydrate_s, static_cast<long long>(back.files), delta_read, pyarrow_read);
  return 0;
}
