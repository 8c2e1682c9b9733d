// The programs of the build, for tests that hold a rule over every one of
// them and fail when a program is added without a row.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv5::test {

// The paths of every executable in the program directory `bin` and its
// subdirectories, test binaries and libraries left out.
inline std::vector<std::string> built_program_paths(const std::string& bin) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(bin)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.ends_with("_tests") || name.ends_with(".so") || name.find('.') != std::string::npos) continue;
    if ((e.status().permissions() & fs::perms::owner_exec) == fs::perms::none) continue;
    out.push_back(e.path().string());
  }
  return out;
}

}  // namespace qv5::test
