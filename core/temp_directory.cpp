/*
 * Creates a uniquely named directory and deletes it with its contents when the owning object dies.
 */
#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"

namespace qv5 {

TempDirectory::TempDirectory(const std::string& prefix, const std::string& dir) {
  std::string tmpl = (dir.empty() ? temp_dir() : dir) + "/" + prefix + "XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  SignalHold hold;  // registered before a signal can end the process
  if (!::mkdtemp(buf.data())) throw_os_error(tmpl);
  path_.assign(buf.data());
  on_signal_ = SignalCleanup(path_, /*directory=*/true);
}

TempDirectory::~TempDirectory() {
  // Removal errors are dropped: a filesystem_error leaving a destructor would terminate the
  // process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qv5
