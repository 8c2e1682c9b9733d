// The `lakehouse_adapter` command line: `to` SRC [OUT] [--cluster-by A,B] and
// `from` ARCHIVE [OUT].
#include <iostream>

#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"

namespace qv5::lakehouse {

namespace {

const char* const DESCRIPTION =
    "lakehouse_adapter: re-encode a Parquet or ORC file into a queryable columnar\n"
    "container (smaller than Parquet with zstd, queryable in place, value-exact) and back.\n"
    "\n"
    "The contract is value-exact, not byte-exact Parquet: a Parquet file's page\n"
    "compression and footer cannot be reproduced bit for bit, so the table is rendered\n"
    "to a deterministic CSV, which the container reproduces byte for byte, and the Arrow\n"
    "schema is stored beside it (<archive>.schema.json) so the table can be rebuilt with\n"
    "its column types. Floating-point columns travel as their exact text rendering.\n"
    "\n"
    "usage:\n"
    "  lakehouse_adapter to table.parquet table.qv5 [--cluster-by a,b]\n"
    "  lakehouse_adapter from table.qv5 table.csv        # the value-exact CSV\n";

std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

}  // namespace

int lakehouse_main(const std::vector<std::string>& argv_in) {
  std::vector<std::string> argv = argv_in;
  if (argv.size() >= 2 && (argv[1] == "-h" || argv[1] == "--help")) {
    std::cout << DESCRIPTION << std::flush;
    return 0;
  }
  if (argv.size() < 3) {
    std::cout << DESCRIPTION << std::flush;
    return 2;
  }
  const std::string cmd = argv[1];
  const std::string src = argv[2];
  std::vector<std::string> cluster;
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--cluster-by") {
      cluster = split_commas(argv[i + 1]);
      argv.erase(argv.begin() + i, argv.begin() + i + 2);
      break;
    }
  }
  std::optional<std::string> out;
  if (argv.size() > 3) out = argv[3];
  if (cmd == "to") {
    ToQv5Options options;
    options.out = out;
    options.cluster_by = cluster;
    ConversionResult r = to_qv5(src, options);
    out_line(src + " -> " + r.out + ": " + group_digits(r.rows) + " rows x " + std::to_string(r.cols) +
             " cols  parquet " + group_digits(int64_t(r.source_bytes)) + " -> qv5 " + group_digits(int64_t(r.qv5)) +
             "  (" + format_fixed(r.ratio, 2) + "x)");
    return 0;
  }
  if (cmd == "from") {
    std::string csv = from_qv5(src, out);
    out_line(src + " -> " + csv + " (value-exact table CSV)");
    return 0;
  }
  std::cout << DESCRIPTION << std::flush;
  return 2;
}

}  // namespace qv5::lakehouse
