// File helpers: whole-file reads, temporary files that clean up after
// themselves (also when the process is ended by SIGINT, SIGTERM or SIGHUP),
// and outputs written atomically (temp file in the same directory, checked
// write and close, rename) so a failed operation never leaves partial output.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace qv5 {

// Reads the whole file; OSError on failure. A device (/dev/zero, a terminal)
// is refused before anything is read, since it may never end; pipes and
// FIFOs are read to their end.
Bytes read_file(const std::string& path);
// Reads at most `limit` bytes from the start of the file.
Bytes read_head(const std::string& path, size_t limit);
// Refuses (OSError naming `path`) an opened input that is a device: a source
// that is read to its end must have one. `st` is the descriptor's fstat.
void check_whole_readable(const struct stat& st, const std::string& path);
// Writes all of `data` to the descriptor, resuming after short writes and
// interrupts; OSError naming `path` on failure.
void write_all(int fd, BytesView data, const std::string& path);
// Writes (truncating) without the atomic dance; OSError on failure.
void write_file(const std::string& path, BytesView data);
// Writes `data` to `path` atomically (see OutputFile).
void atomic_write(const std::string& path, BytesView data);
bool path_exists(const std::string& path);
// Where the extension of the path's last component (after the last "/")
// starts: its last ".", provided some character other than "." stands before
// that dot within the component; path.size() when there is none. So
// "a/data.tar.gz" splits before ".gz", while ".data" and "x.d/data" have no
// extension.
size_t extension_start(std::string_view path);
std::optional<uint64_t> file_size(const std::string& path);
// The system temporary directory: $TMPDIR, else /tmp.
std::string temp_dir();
// The process umask, read once while the library loads.
mode_t process_umask();

// Refuses an output that is the same file as one of the inputs (same device
// and inode, so through symlinks and hard links too): SameFileError, before
// anything is read or written. Only a regular output can be clobbered this
// way; inputs that do not exist are left to the reader to report.
void check_distinct_output(const std::string& output, std::initializer_list<std::string_view> inputs);

// Removes a path when the process is ended by SIGINT, SIGTERM or SIGHUP,
// where no destructor runs. The paths sit in a fixed table that the signal
// handler reads without locks or allocation; the handler unlinks them,
// restores the default action and re-raises, so the process still ends by
// the signal. The handlers are installed when the first path is registered,
// and only over the default action (an ignored signal stays ignored, a
// program's own handler stays in place). A path longer than PATH_MAX, or one
// more than the table holds, is not covered. A directory is removed with all
// it holds (entries are never followed through symbolic links).
class SignalCleanup {
 public:
  enum class Kind { file, directory };
  SignalCleanup() = default;
  explicit SignalCleanup(const std::string& path, Kind kind = Kind::file);
  ~SignalCleanup() { disarm(); }
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;
  SignalCleanup(SignalCleanup&& o) noexcept : slot_(o.slot_) { o.slot_ = -1; }
  SignalCleanup& operator=(SignalCleanup&& o) noexcept;
  // The path is no longer removed on a signal.
  void disarm();

 private:
  int slot_ = -1;
};

// Holds SIGINT, SIGTERM and SIGHUP back on this thread (and installs the
// clean-up handlers) for its lifetime: a file created and then registered
// inside one is never left behind by a signal that lands in between. A held
// signal is delivered when the guard ends.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  unsigned char saved_[128];  // the thread's previous signal mask
};

// A temporary file created with mkstemps (mode 0600) in `dir` (default the
// system temporary directory), named prefix + random + suffix. The file is
// removed when the guard goes out of scope unless release() was called, and
// on SIGINT, SIGTERM and SIGHUP while it is held.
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
  SignalCleanup on_signal_;
};

// A temporary directory made with mkdtemp (mode 0700) in `dir` (default the
// system temporary directory), named prefix + random. The directory and
// everything in it are removed when the guard goes out of scope, and on
// SIGINT, SIGTERM and SIGHUP while it is held; failures of that removal are
// ignored.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& prefix = "tmp", const std::string& dir = "");
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  SignalCleanup on_signal_;
};

// An output file being written: opening, writing and committing it report
// every failure against the destination the caller named, never a temp name.
//
// A regular destination, or a missing one, is written to a temp file in its
// directory that replaces it on commit(), so a failed run leaves the old file
// (or nothing) in place:
// - an existing file keeps its permission bits and, where permitted, its
//   owner and group; a new file gets 0666 & ~umask, as any program gives;
// - a symbolic link stays a link: the chain is followed and the file it ends
//   at is replaced (or created, for a dangling link);
// - a file with several hard links is replaced under this name only; its
//   other names keep the old contents. Atomic replacement wins over keeping
//   the links, because writing in place would leave a half-written file on
//   any failure.
// A destination that is not a regular file (/dev/null, a FIFO, a terminal,
// /dev/stdout and other links through /proc) is opened and written through
// as it is, never renamed over; such output cannot be held back on failure.
// A directory is refused at once, before any input is read.
class OutputFile {
 public:
  explicit OutputFile(const std::string& dest);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& o) noexcept;
  const std::string& path() const { return dest_; }
  void write(BytesView data);
  // Closes the file (checked) and gives it its final mode and owner; nothing
  // is visible at the destination yet.
  void close();
  // Closes when still open, then moves the file into place.
  void commit();

 private:
  std::string dest_;    // as the caller named it
  std::string target_;  // the name that is replaced: dest_ with links followed
  std::optional<TempFile> tmp_;            // absent when writing through
  std::optional<struct stat> existing_;    // the file being replaced
  int fd_ = -1;                            // the write-through descriptor
};

// An OutputFile holding all of `data`, closed and ready to commit(): callers
// that report on the output first move it into place after the report.
OutputFile stage_output(const std::string& path, BytesView data);

}  // namespace qv5
