// The forwarding subcommands: each hands the words after its name to the
// entry point of an engine library loaded on demand.
//
// Engines, like every library loaded on demand, are loaded by absolute path
// from the library directory next to the program (<prefix>/lib/qv5, then
// <prefix>/lib), never by a bare name that the loader would resolve through
// the working directory or an inherited LD_LIBRARY_PATH (core/dynlib.hpp).
#include "cli/cli.hpp"
#include "core/engine_entry.hpp"
#include "core/dynlib.hpp"
#include "engine/qv5.hpp"

namespace qv5::cli {

namespace {

struct Engine {
  const char* cmd;
  const char* library;
  const char* missing;  // the error line up to the loader's text
};

// In the order the dispatch tests them.
constexpr Engine kEngines[] = {
    {"vendrel-ai", "qv5_vendrel_ai", "error: the Vendrel AI engine is not installed in this build ("},
    {"optimize", "qv5_optimize", "error: the optimize engine is not installed in this build ("},
    {"video", "qv5_video", "error: the video engine is not installed in this build ("},
    {"audit", "qv5_audit", "error: the compressibility-audit engine is not installed in this build ("},
    {"media", "qv5_media", "error: the media-container engine is not installed in this build ("},
    {"condition-monitor", "qv5_condition_monitor",
     "error: the condition-monitoring engine is not installed in this build ("},
    {"risk-tape", "qv5_risktape", "error: the risk-tape engine is not installed in this build ("},
    {"evidence-capsule", "qv5_evidence_capsule",
     "error: the evidence-capsule engine is not installed in this build ("},
    {"vault", "qv5_vault", "error: the vault self-host module is not available ("},
};

using EntryFn = int (*)(int, const char* const*);

}  // namespace

std::optional<int> forward_to_engine(const std::string& cmd, const std::vector<std::string>& rest) {
  for (const Engine& e : kEngines) {
    if (cmd != e.cmd) continue;
    std::string why;
    auto entry = reinterpret_cast<EntryFn>(load_library_symbol(e.library, QV5_ENGINE_ENTRY_SYMBOL, why));
    if (!entry) {
      err_line(std::string(e.missing) + why + ")");
      return 1;
    }
    std::vector<const char*> argv;
    argv.reserve(rest.size() + 1);
    for (const std::string& w : rest) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return entry(static_cast<int>(rest.size()), argv.data());
  }
  return std::nullopt;
}

void* more_symbol(const char* symbol, const std::string& what) {
  std::string why;
  void* sym = load_library_symbol("qv5_cli_more", symbol, why);
  if (!sym) throw ModuleUnavailable(what + " needs the module qv5_cli_more, which cannot be loaded (" + why + ")");
  return sym;
}

void run_more_command(const std::string& cmd, const argparse::Namespace& ns, const Prepared& prep) {
  auto run = reinterpret_cast<MoreRunFn>(more_symbol(QV5_CLI_MORE_RUN_SYMBOL, "the " + cmd + " command"));
  if (run(cmd, ns, prep) != 0) throw ValueError("no such command: " + cmd);
}

int cli_migrate(const std::string& src, const std::string& dst, std::optional<int64_t> workers) {
  std::string why;
  auto entry = reinterpret_cast<EntryFn>(load_library_symbol("qv5_migrate", "qv5_migrate_main", why));
  if (!entry) {
    err_line("error: the migrate module is not available (" + why + ")");
    return 1;
  }
  std::vector<std::string> words{"qv5_migrate", src, dst};
  if (workers && *workers != 0) {
    words.push_back("--workers");
    words.push_back(std::to_string(*workers));
  }
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  return entry(static_cast<int>(words.size()), argv.data());
}

}  // namespace qv5::cli
