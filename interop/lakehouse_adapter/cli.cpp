// The `lakehouse_adapter` command line: `to` SRC [OUT] [--cluster-by A,B] and
// `from` ARCHIVE [OUT].
#include <iostream>

#include "core/argparse.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "core/value.hpp"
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

// Empty pieces are kept, so "a,,b" gives "a", "" and "b", and an empty string gives one empty
// piece. The caller relies on this to notice a missing name.
std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    // On the last piece comma is npos, and the huge count npos - start is cut by substr to the end
    // of the string. After a trailing comma start equals the size, which substr still accepts,
    // giving "".
    parts.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

}  // namespace

// Here argv[0] is the program name and argv[1] the command. Errors thrown by the conversions are
// not caught here, so the caller has to turn them into a status.
int lakehouse_main(const std::vector<std::string>& argv) {
  if (asks_help(argv)) {
    std::cout << DESCRIPTION << std::flush;
    return 0;
  }
  const std::string cmd = argv.size() >= 2 ? argv[1] : "";
  // A command without a source file also ends here, which guarantees that argv.begin() + 2 below
  // stays in range.
  if (argv.size() < 3 || (cmd != "to" && cmd != "from")) {
    std::cout << DESCRIPTION << std::flush;
    return 2;
  }
  // The words each command takes, and no other, before anything is read:
  // `from` has no cluster columns to take.
  argparse::ArgumentParser parser("lakehouse_adapter " + cmd, "", false);
  parser.add_argument("src").metavar(cmd == "to" ? "SRC" : "ARCHIVE");
  parser.add_argument("OUT").nargs(argparse::Nargs::Optional);
  if (cmd == "to") parser.add_argument("--cluster-by").metavar("A,B");
  const argparse::Namespace ns = parser.parse_args(std::vector<std::string>(argv.begin() + 2, argv.end()));
  const std::string& src = ns.str("src");
  const std::optional<std::string> out = ns.opt_str("OUT");
  std::vector<std::string> cluster;
  // Looked up for `from` as well, where the option was never added, so the lookup has to give no
  // value there.
  if (const std::optional<std::string> by = ns.opt_str("cluster_by")) {
    cluster = split_commas(*by);
    // An empty name names no column: said before the table is read.
    for (const std::string& name : cluster)
      if (name.empty()) parser.error("argument --cluster-by: an empty column name in " + py_repr_str(*by));
  }
  if (cmd == "to") {
    ToQv5Options options;
    options.out = out;
    options.cluster_by = cluster;
    // Without OUT the source's extension is replaced: "dir/t.parquet" goes to "dir/t.qv5". The
    // path used comes back in r.out.
    ConversionResult r = to_qv5(src, options);
    // The ratio is source size over archive size, so 1000 bytes stored in 250 print as 4.00x.
    out_line(src + " -> " + r.out + ": " + group_digits(r.rows) + " rows x " + std::to_string(r.cols) +
             " cols  parquet " + group_digits(int64_t(r.source_bytes)) + " -> qv5 " + group_digits(int64_t(r.qv5)) +
             "  (" + format_fixed(r.ratio, 2) + "x)");
    return 0;
  }
  // Without OUT, ".csv" is appended to the whole archive name: "t.qv5" gives "t.qv5.csv". This
  // only decompresses; the sidecar's names and types are not applied.
  std::string csv = from_qv5(src, out);
  out_line(src + " -> " + csv + " (value-exact table CSV)");
  return 0;
}

}  // namespace qv5::lakehouse
