// One run per tree: a run that tiers, migrates or deletes files in a folder
// holds that folder for the whole run, so that no second run, of the same
// tool or of another, acts on the same files at the same time (one run's
// clean-up would otherwise remove what the other just made, the only copy).
//
// The lock is the kernel's flock on the folder itself (as a table's and an
// archive run's are), taken exclusively, and shared on every folder above
// it, each opened without following a link. So two runs on one folder, by
// whatever path or link reaches it, exclude each other; a run on /a and one
// on /a/b exclude each other (the first holds /a exclusively, the second
// asks for it shared); runs on /a/b and /a/c do not. A process that ends,
// however it ends, lets go. Nothing is written into the tree.
//
// Every lock is asked top down (the folders above first, then the folder),
// so runs that wait never wait for each other in a circle. A folder above
// the root that this process may not open (no read permission) is passed
// over: a run on it goes unnoticed. Locks are per open of the folder: a
// process holding a tree and asking for a nested one is refused as another
// process would be.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/unique_fd.hpp"

namespace qv5 {

// Another run holds the tree, or a tree above or inside it: its sentence
// names the folder and the holder ("pid N, PROGRAM"). A refusal: status 2.
class TreeInUse : public ValueError {
 public:
  using ValueError::ValueError;
};

class TreeLock {
 public:
  enum class Wait {
    no,   // another run holding it ends this one at once: TreeInUse
    yes,  // this run waits for it, after telling `waiting` once
  };
  // Holds the folder `root` (links followed: the folder the user named)
  // until destruction. OSError when `root` cannot be opened as a folder or
  // its file system cannot lock; TreeInUse when another run holds it and
  // `wait` is no. `waiting`, with Wait::yes, is told one sentence naming
  // the holder before the wait ("waiting for ...").
  explicit TreeLock(const std::string& root, Wait wait = Wait::no,
                    const std::function<void(const std::string&)>& waiting = {});
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;
  TreeLock(TreeLock&&) noexcept = default;

  // The folder as the kernel names it (links resolved).
  const std::string& real_path() const { return real_; }

 private:
  std::string real_;
  std::vector<UniqueFd> above_;  // shared, nearest the file system's root first
  UniqueFd root_;                // exclusive
};

// Who holds a flock on the folder open at `fd` ("pid N, PROGRAM" for each,
// joined with "; "), as /proc/locks tells: "" when no holder can be named
// (another PID namespace's, or /proc unreadable). `exclusive_only` names
// only the holders of exclusive locks.
std::string tree_lock_holders(int fd, bool exclusive_only = false);

}  // namespace qv5
