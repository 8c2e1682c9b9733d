// The Delta log replay, over a log anyone who can write to the table can
// edit. The input is cut at each "\x00" into the table's commit files, in
// order. Property: every active path the tools accept (one that lies under
// the table root by under_root) is normal, starts with the root and a "/",
// and holds no "." or ".." component.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "fuzz/support.hpp"
#include "services/delta/delta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (qv5::fuzz::init(), true);
  static_cast<void>(ready);
  std::string_view in = qv5::fuzz::input(data, size);
  const std::string table = qv5::fuzz::work_dir() + "/table";
  const std::string log = table + "/_delta_log";
  std::error_code ec;
  std::filesystem::remove_all(table, ec);
  std::filesystem::create_directories(log);
  for (int version = 0; version < 64; ++version) {
    const size_t cut = in.find('\0');
    char name[32];
    std::snprintf(name, sizeof name, "/%020d.json", version);
    qv5::write_file(log + name, in.substr(0, cut));
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 1);
  }
  try {
    const std::string root = qv5::abspath_normal(table);
    for (const qv5::delta::DataFile& f : qv5::delta::detail::active_from_log(root)) {
      if (!qv5::delta::detail::under_root(f.path, root)) continue;
      if (qv5::abspath_normal(f.path) != f.path) std::abort();
      if (f.path.compare(0, root.size() + 1, root + "/") != 0) std::abort();
      const std::string rest = f.path.substr(root.size());
      if (rest.find("/../") != std::string::npos || rest.ends_with("/..") || rest.find("/./") != std::string::npos ||
          rest.ends_with("/.") || rest.find("//") != std::string::npos)
        std::abort();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
