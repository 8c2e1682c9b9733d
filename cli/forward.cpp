// The forwarding subcommands: each hands the words after its name to the
// entry point of an engine library loaded on demand.
//
// Engines are loaded by absolute path from the library directory next to the
// program (<prefix>/lib/qv5, then <prefix>/lib), never by a bare name that
// the loader would resolve through the working directory or an inherited
// LD_LIBRARY_PATH.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "cli/cli.hpp"
#include "cli/engine_entry.hpp"
#include "core/files.hpp"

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

void* load_symbol(const std::string& library, const char* symbol, std::string& why) {
  const std::string dir = program_dir();
  if (dir.empty()) {
    why = "cannot locate the program's library directory";
    return nullptr;
  }
  const std::string file = "lib" + library + ".so";
  const std::string candidates[] = {dir + "/../lib/qv5/" + file, dir + "/../lib/" + file};
  const std::string* chosen = &candidates[0];
  for (const std::string& c : candidates)
    if (::access(c.c_str(), F_OK) == 0) {
      chosen = &c;
      break;
    }
  void* handle = dlopen(chosen->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    why = e ? e : "cannot load " + *chosen;
    return nullptr;
  }
  dlerror();
  void* sym = dlsym(handle, symbol);
  if (!sym) {
    const char* e = dlerror();
    why = e ? e : *chosen + ": no entry point " + symbol;
    return nullptr;
  }
  // The library stays loaded until the process ends.
  return sym;
}


std::optional<int> forward_to_engine(const std::string& cmd, const std::vector<std::string>& rest) {
  for (const Engine& e : kEngines) {
    if (cmd != e.cmd) continue;
    std::string why;
    auto entry = reinterpret_cast<EntryFn>(load_symbol(e.library, QV5_ENGINE_ENTRY_SYMBOL, why));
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

}  // namespace qv5::cli
