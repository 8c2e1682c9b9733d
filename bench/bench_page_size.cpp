// The search page's size on a generated orders table: the page file that
// build writes (archive and decoder in base64, the template around them)
// next to the source CSV compressed whole by xz -9, zstd -19, brotli, bzip2
// and gzip -9, the sizes the page would be compared with when shared as a
// file. Also the archive alone and what the page adds to it. No sizes pass or
// fail.
//
//   bench_page_size [MB]     (default 10, or QV5_BENCH_SIZE)
#include <cstdio>
#include <string>

#include "apps/page/page.hpp"
#include "bench/baselines.hpp"
#include "bench/orders.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"

int main(int argc, char** argv) {
  using namespace qv5;
  const size_t mb = bench::megabytes_arg(argc, argv, 1, bench::bench_size());
  const bench::Table table = bench::generate(mb << 20);
  const std::string& csv = table.csv;

  TempDirectory dir("bench_page_size_");
  const std::string src = dir.path() + "/orders.csv", out = dir.path() + "/orders.html";
  write_file(src, csv);
  page::PageResult r;
  const double secs = bench::time_it([&] { r = page::build(src, out); });

  bench::print_header("Search page of a " + std::to_string(mb) + " MB orders table", csv.size());
  bench::print_row({"page (.html)", r.html_bytes, secs}, csv.size());
  bench::print_row({"  its archive (.qv5)", r.archive_bytes, secs}, csv.size());
  for (const bench::Measure& m : bench::baselines(csv)) bench::print_row(m, csv.size());
  std::printf("page = archive + %s B (base64 of archive and decoder, template); %s x the archive\n",
              group_digits(static_cast<int64_t>(r.html_bytes - r.archive_bytes)).c_str(),
              format_fixed(static_cast<double>(r.html_bytes) / static_cast<double>(r.archive_bytes), 2).c_str());
  return 0;
}
