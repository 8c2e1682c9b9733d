// The `qv5` program: its option parser, the dispatch over the subcommands and
// the bodies of the commands that live here (compress, decompress, verify,
// info, integrity, bench and the engine forwarding subcommands).
//
// Exit statuses: 0 success; 1 an engine that cannot be loaded, a file without
// integrity trailer (integrity) and every failure no command handles; 2 a
// usage error, an unreadable container, a reconstruction mismatch, a file that
// is no container (info), an integrity failure; 3 a source the page command
// cannot search; 4 a QV5Error while compressing. A forwarding subcommand ends with its engine's status.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/program.hpp"

namespace qv5::cli {

// The full parser of the program, with every subcommand and option.
std::unique_ptr<argparse::ArgumentParser> build_parser();

// Parses `args` (the words after the program name) and runs one subcommand.
// Returns the exit status; help, usage errors and commands that end the
// program throw ExitRequest. Failures no command handles propagate.
int run(const std::vector<std::string>& args);

// The values shared by compress, verify and bench (and the extract paths of
// query and sql): the escape-decoded delimiter, the quote choice (none
// without --quoted or --no-quoted), the backend.
struct Prepared {
  std::string delimiter = ",";
  std::optional<bool> quote_aware;
  int backend = 0;  // B_XZ
};
Prepared prepare(const argparse::Namespace& ns);
// The refusal of --templates beside a codec that reads none.
inline std::string templates_refusal(const std::string& domain) {
  return "argument --templates: only the ssh codec reads templates, and the codec is " + domain;
}
// The --preset value as an int; ValueError when it does not fit.
inline int preset_of(const argparse::Namespace& ns) {
  int64_t p = ns.integer("preset");
  // The parser sets no range; the back ends refuse what they cannot use, so
  // only keep a huge value from wrapping into a valid one.
  if (p < INT32_MIN || p > INT32_MAX) throw ValueError("preset out of range: " + std::to_string(p));
  return static_cast<int>(p);
}

// Runs one of the commands that live in the module qv5_cli_more (bench,
// query, sql, info, page, bundle), loading it from the program's library
// directory; ModuleUnavailable naming the module when it cannot be loaded.
void run_more_command(const std::string& cmd, const argparse::Namespace& ns, const Prepared& prep);
// The module's entry points.
#define QV5_CLI_MORE_RUN_SYMBOL "qv5_cli_more_run"
#define QV5_CLI_MORE_CHAR_SYMBOL "qv5_cli_more_char_from_name"
using MoreRunFn = int (*)(const std::string& cmd, const argparse::Namespace& ns, const Prepared& prep);
using CharFromNameFn = long (*)(const char* name);
#define QV5_CLI_MORE_CHECK_BUNDLE_SYMBOL "qv5_cli_more_check_bundle"
// bundle::check: every entry of a bundle checked, nothing written; its
// summary goes to `summary` (a C-linkage function returns no C++ type).
using CheckBundleFn = void (*)(const std::string& path, uint64_t ceiling, std::string* summary);
// The address of `symbol` in the module; ModuleUnavailable saying what needs
// it (`what`) and why it cannot be loaded.
void* more_symbol(const char* symbol, const std::string& what);

// Command bodies. Those of bench, query, sql, info and page are in the
// module.
void cmd_compress(argparse::Namespace& ns, Prepared& prep);
void cmd_decompress(const argparse::Namespace& ns);
void cmd_verify(const argparse::Namespace& ns, const Prepared& prep);
void cmd_query(const argparse::Namespace& ns, const Prepared& prep);
void cmd_sql(const argparse::Namespace& ns, const Prepared& prep);
void cli_info(const std::string& path);
// Loads the Arrow bridge and writes the container as an IPC stream or a
// Feather file; every failure (the load included) propagates.
void cmd_arrow(const argparse::Namespace& ns);
void cli_integrity(const std::string& path);
void bench(const std::string& domain, const std::string& input_path,
           const std::optional<std::string>& template_csv, int preset,
           std::optional<int64_t> max_lines, const std::string& delimiter, bool quote_aware);

// page: builds a search page through the page builder library loaded on
// demand. An input named *.qv5 that is neither queryable nor a bundle, and a
// build that fails as not queryable or without searchable text, end with an
// "error: " line and status 3.
void cmd_page(const argparse::Namespace& ns);

// The forwarding subcommands: runs the engine of `cmd` with `rest` and
// returns its status, or 1 after an error line when it cannot be loaded.
// Returns nullopt when `cmd` is no forwarding subcommand.
std::optional<int> forward_to_engine(const std::string& cmd, const std::vector<std::string>& rest);

// migrate: runs the bulk migration library, loaded on demand, in this
// process with "qv5_migrate", `src`, `dst` and "--workers N" when a count
// other than 0 is given; 1 after an error line when it cannot be loaded.
int cli_migrate(const std::string& src, const std::string& dst, std::optional<int64_t> workers);

using qv5::err_line;
using qv5::out_line;

}  // namespace qv5::cli
