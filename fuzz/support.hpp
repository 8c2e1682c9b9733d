// What every fuzz target shares: quiet standard output, and the input handed
// to readers that take a path, written to one file per process.
//
// A target returns normally when the code under test throws a std::exception
// (every program maps those to an error line and a status): only crashes,
// sanitizer reports, time-outs and memory beyond the fuzzer's limits count
// as findings.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/files.hpp"

namespace qv5::fuzz {

// The bytes of one fuzzer input.
inline BytesView input(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Set up once per process: standard output goes to /dev/null (the readers
// print reports that would drown the fuzzer's own lines), and stream sets
// decode on the calling thread, which runs an input ten times faster than
// starting decode workers for it.
inline void init(bool quiet = true) {
  ::setenv("QV5_DECODE_WORKERS", "1", 0);
  if (!quiet) return;
  const int fd = ::open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
}

// A private directory for this process under $TMPDIR, removed at exit (a
// crash leaves it for the reproducer). The path is never freed, so that the
// exit handler can still read it.
inline const std::string& work_dir() {
  static const std::string* dir = [] {
    auto* path = new std::string(temp_dir() + "/qv5fuzz.XXXXXX");
    if (!::mkdtemp(path->data())) std::abort();
    return path;
  }();
  static const bool cleanup = [] {
    return std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    }) == 0;
  }();
  (void)cleanup;
  return *dir;
}

// Writes `data` to "<work dir>/input<suffix>" and returns that path.
inline std::string input_file(BytesView data, const std::string& suffix = "") {
  const std::string path = work_dir() + "/input" + suffix;
  write_file(path, data);
  return path;
}

}  // namespace qv5::fuzz
