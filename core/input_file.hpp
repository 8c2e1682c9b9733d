// A file read whole, vouched for only as it stood.
//
// A road that reads an input to turn it into something that vouches for it
// (a container and its digest, a page, a bundle entry, a converted table)
// would otherwise seal whatever its reads happened to see: a file written to
// while it was read gives some bytes from before the write and some from
// after, a file that never existed. As tar does, such a change is told by the
// file's status through the open file: its device, inode, size, modification
// time and change time at the end of the reads equal those at the open, or
// nothing is vouched for. The change time moves with every write, truncation,
// rename, link or unlink of the file, and nobody can set it back, so a
// rewrite whose modification time was put back (rsync --inplace -t,
// touch -r) shows as well.
//
// Every road that reads a file whole holds an InputFile from before its first
// read to after its last and calls check() before it writes anything.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"

namespace qv5 {

// The input changed while a road read it: nothing was written. Its text
// names the file and the change: "in.log changed while it was compressed
// (cut from 40,000,000 to 20,000,000 B); nothing was written".
class InputChanged : public ValueError {
 public:
  InputChanged(const std::string& path, const std::string& change);
};

// How the file now (`now`, through the open file, and `named`, what its name
// leads to now or nullopt when it leads nowhere) differs from `was`, in a few
// words ("grew from 8,000,000 to 8,100,000 B", "written to in place",
// "replaced by another file at its name", ...); nullopt when it does not.
std::optional<std::string> change_from(const WalkedFile& was, const struct stat& now,
                                       const std::optional<struct stat>& named);

// The one check: InputChanged when the file open at `fd` (read by the name
// `path`) is no longer as it stood in `was`: its status through the open
// file differs, or its name now leads to another file or nowhere. Roads
// that hold their own descriptor call it as InputFile::check() does.
void check_as_read(int fd, const std::string& path, const WalkedFile& was);

class InputFile {
 public:
  // Opens `path` for reading, without blocking and with links followed. A
  // folder, a FIFO, a socket or a device is refused as check_regular_input
  // refuses it: such an input has no status that says it is unchanged, and
  // a FIFO would hold the read for a writer that may never come. `as_read`
  // is the status an earlier read of the same file took (a sample, a
  // fingerprint): the file opened must still be that one, unchanged
  // (InputChanged otherwise), so that what was read then and what is read
  // now are one file.
  explicit InputFile(const std::string& path, const std::optional<WalkedFile>& as_read = std::nullopt);
  // The same for a road that also reads pipes as streams (read once, nothing
  // to compare): nullopt where `path` is not a regular file or cannot be
  // opened, which the road's own reader then reports. `as_read` as above: a
  // file that was regular when it was read and is now not, or gone, changed.
  static std::optional<InputFile> if_regular(const std::string& path,
                                             const std::optional<WalkedFile>& as_read = std::nullopt);

  ~InputFile();
  InputFile(InputFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_), opened_(o.opened_) { o.fd_ = -1; }
  InputFile& operator=(InputFile&& o) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // The file's status at the open (its change time included).
  const WalkedFile& opened() const { return opened_; }
  uint64_t size() const { return static_cast<uint64_t>(opened_.size); }

  // Reads the whole file through the open file, from its start, and checks
  // it (check()).
  Bytes read_all() const;
  // Throws InputChanged when the file is no longer as it stood at the open:
  // its status through the open file differs, or its name now leads to
  // another file or nowhere.
  void check() const;

 private:
  InputFile(std::string path, int fd, const WalkedFile& opened)
      : path_(std::move(path)), fd_(fd), opened_(opened) {}
  std::string path_;
  int fd_ = -1;
  WalkedFile opened_;
};

// The whole of the regular file at `path`, read and checked through one
// InputFile.
Bytes read_input_file(const std::string& path);

}  // namespace qv5
