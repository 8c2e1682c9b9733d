// The entry points of the module qv5_cli_more: the commands of the qv5
// program that need the query readers, the SQL front end, bundles or the
// other compressors, and the character names of --delim (ICU). The program
// loads the module when one of these runs, so compress, decompress and
// --help start without those libraries.
#include <unicode/uchar.h>

#include <type_traits>

#include "archive/bundle/bundle.hpp"
#include "cli/cli.hpp"
#include "engine/qv5.hpp"

extern "C" int qv5_cli_more_run(const std::string& cmd, const qv5::argparse::Namespace& ns,
                                const qv5::cli::Prepared& prep);
extern "C" long qv5_cli_more_char_from_name(const char* name);
extern "C" void qv5_cli_more_check_bundle(const std::string& path, uint64_t ceiling, std::string* summary);
static_assert(std::is_same_v<decltype(&qv5_cli_more_run), qv5::cli::MoreRunFn>);
static_assert(std::is_same_v<decltype(&qv5_cli_more_char_from_name), qv5::cli::CharFromNameFn>);
static_assert(std::is_same_v<decltype(&qv5_cli_more_check_bundle), qv5::cli::CheckBundleFn>);

extern "C" void qv5_cli_more_check_bundle(const std::string& path, uint64_t ceiling, std::string* summary) {
  *summary = qv5::bundle::check(path, ceiling);
}

extern "C" int qv5_cli_more_run(const std::string& cmd, const qv5::argparse::Namespace& ns,
                                const qv5::cli::Prepared& prep) {
  using namespace qv5::cli;
  if (cmd == "bench") {
    bench(ns.str("domain"), ns.str("input"), ns.opt_str("templates"), preset_of(ns), ns.opt_int("max_lines"),
          prep.delimiter, qv5::detail::quote_aware_for(ns.str("domain"), ns.str("input"), prep.quote_aware));
  } else if (cmd == "query") {
    cmd_query(ns, prep);
  } else if (cmd == "sql") {
    cmd_sql(ns, prep);
  } else if (cmd == "info") {
    cli_info(ns.str("input"));
  } else if (cmd == "page") {
    cmd_page(ns);
  } else if (cmd == "bundle") {
    const std::vector<std::string>& inputs = ns.list("inputs");
    qv5::bundle::create(ns.str("output"), inputs);
    out_line("bundle written: " + ns.str("output") + " (" + std::to_string(inputs.size()) + " entries)");
  } else {
    return -1;
  }
  return 0;
}

extern "C" long qv5_cli_more_char_from_name(const char* name) {
  for (UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
    UErrorCode err = U_ZERO_ERROR;
    UChar32 c = u_charFromName(choice, name, &err);
    if (U_SUCCESS(err) && c >= 0) return c;
  }
  return -1;
}
