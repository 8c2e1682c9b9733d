// File helpers: whole-file reads, temporary files that clean up after
// themselves, and atomic writes (temp file in the same directory, checked
// write and close, rename) so a failed operation never leaves partial output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.hpp"

namespace qv5 {

// Reads the whole file; OSError on failure.
Bytes read_file(const std::string& path);
// Reads at most `limit` bytes from the start of the file.
Bytes read_head(const std::string& path, size_t limit);
// Writes all of `data` to the descriptor, resuming after short writes and
// interrupts; OSError naming `path` on failure.
void write_all(int fd, BytesView data, const std::string& path);
// Writes (truncating) without the atomic dance; OSError on failure.
void write_file(const std::string& path, BytesView data);
// Writes `data` to `path` atomically.
void atomic_write(const std::string& path, BytesView data);
bool path_exists(const std::string& path);
std::optional<uint64_t> file_size(const std::string& path);
// The system temporary directory: $TMPDIR, else /tmp.
std::string temp_dir();

// A temporary file created with mkstemps (mode 0600) in `dir` (default the
// system temporary directory), named prefix + random + suffix. The file is
// removed when the guard goes out of scope unless release() was called.
class TempFile {
 public:
  explicit TempFile(const std::string& suffix = "", const std::string& prefix = "qv5",
                    const std::string& dir = "");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& o) noexcept;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Writes all of `data` at the current offset; OSError on failure.
  void write(BytesView data);
  // Closes the descriptor (checked); the file stays until destruction.
  void close();
  // Renames the file to `dest`; afterwards nothing is removed.
  void commit(const std::string& dest);
  // Forget the file: it will not be removed.
  std::string release();

 private:
  std::string path_;
  int fd_ = -1;
  bool owned_ = true;
};

// A temporary directory made with mkdtemp (mode 0700) in `dir` (default the
// system temporary directory), named prefix + random. The directory and
// everything in it are removed when the guard goes out of scope; failures of
// that removal are ignored.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& prefix = "tmp", const std::string& dir = "");
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};


// A temporary file in the directory of `dest`, to be renamed onto `dest`.
// Failing to create it is reported against `dest`, the path the caller knows.
TempFile temp_file_beside(const std::string& dest);

}  // namespace qv5
