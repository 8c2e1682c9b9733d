// A long-running service's scratch space: upload spools, decoded tables and
// half-written cache entries live in a directory of the service's own rather
// than loose in the system temporary directory, so that what a killed run
// left behind can be found and removed by the next one.
//
// Layout: `<area>/run-XXXXXX`, one directory per live process, each held
// under an exclusive flock for the life of its ScratchArea and marked as
// made by it (a file `<area>/.run-XXXXXX` beside it naming the directory's
// device and inode).
// Opening an area takes the area's own lock file (`<area>/.lock`) while it
// removes every marked run directory nobody holds (its process is gone) and
// makes its own, so two processes starting at once never remove each
// other's; anything else named run-* (a user's file or folder, another
// program's) is left as it is. The area is made
// 0700 and must be a real directory of this user: its files are plain
// copies of the data.
#pragma once

#include <mutex>
#include <string>

namespace qv5 {

class ScratchArea {
 public:
  // Creates `area` (and its parents) unless it exists; OSError when it
  // cannot be made or locked, ValueError when it is a link, not a directory,
  // or writable by others.
  explicit ScratchArea(const std::string& area);
  ~ScratchArea();
  ScratchArea(const ScratchArea&) = delete;
  ScratchArea& operator=(const ScratchArea&) = delete;

  // This run's directory: temp files and directories go here.
  const std::string& path() const { return path_; }
  // Makes this run's directory again at its path when something removed or
  // moved it (or the whole area) while the run lives, as a clean-up of
  // scratch space may: the area as the constructor makes it, then the
  // directory, locked again. True when it was made again, false when it
  // stands. OSError when it cannot be made (another file took its name).
  bool restore();
  // The area holding every run's directory.
  const std::string& area() const { return area_; }
  // How many dead runs' directories the constructor removed.
  size_t removed() const { return removed_; }

 private:
  std::string area_;
  std::string path_;
  int lock_fd_ = -1;
  size_t removed_ = 0;
  std::mutex restoring_;
};

// Removes `path` and everything under it, never following a link; missing
// entries are fine, other failures are ignored (best effort clean-up).
void remove_tree_quietly(const std::string& path);

}  // namespace qv5
