// Scratch directories for tests: a fresh directory under the temporary
// directory that is removed with everything in it when the guard goes, and a
// guard that points TMPDIR at such a directory so leftovers show.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/files.hpp"

namespace qv5::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qv5-test-") {
    std::string tmpl = temp_dir() + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    dir_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Writes `data` to the entry `name` and returns its path.
  std::string write(const std::string& name, BytesView data) const {
    std::string p = path(name);
    write_file(p, data);
    return p;
  }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const { return entries_of(dir_); }
  // Names of the entries in any directory, sorted.
  static std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string dir_;
};

// A temporary file holding `data`, removed when the returned guard goes.
inline TempFile temp_file_with(BytesView data, const std::string& suffix, const std::string& prefix) {
  TempFile f(suffix, prefix);
  f.write(data);
  f.close();
  return f;
}

// Points TMPDIR at a private directory while alive, then restores the old
// value (or its absence).
class PrivateTmpdir {
 public:
  PrivateTmpdir() {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.dir().c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  PrivateTmpdir(const PrivateTmpdir&) = delete;
  PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;

  const TempDir& dir() const { return dir_; }
  // What was left in the directory.
  std::vector<std::string> entries() const { return dir_.entries(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

}  // namespace qv5::test
