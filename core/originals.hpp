// Removing an original that a tool has turned into a verified container: one
// function every tool that deletes a local original calls, so that what goes
// is the file that was verified and nothing else, and a removal the world
// refuses is an outcome of that file, not a failure of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/files.hpp"

namespace qv5 {

struct OriginalRemoval {
  enum class Outcome {
    removed,           // the file is gone
    changed,           // not the file that was verified (replaced, written to, gone): left as found
    open_for_writing,  // another process holds it open for writing: left, not yet ready
    refused,           // the system refused the removal (a mount point, immutable, read-only...): left
  };
  Outcome outcome = Outcome::removed;
  // Why the original stays, one sentence that names its path; empty when it
  // was removed.
  std::string reason;
  // What the removal gave back to the file system: the file's size, or 0
  // where the file lives on under another name (a hard link) or the name
  // was a link.
  uint64_t freed = 0;

  bool removed() const { return outcome == Outcome::removed; }
};

// Removes the original at `path` if, and only if, it is still the file the
// caller verified (`verified`: device, inode, type, size and modification
// time of what the name led to, links followed) and no process holds it
// open for writing. The file is first taken out of its name (renamed to a
// private hidden name in the same folder), so that nothing can be put at the
// name and then removed in its place; it is then compared with `verified`
// and asked for writers, and only then unlinked. A file that fails either
// test goes back to its name, never over anything put there meanwhile: if
// the name was taken, it stays under "<name>.kept" (".kept-2", ...) and the
// reason says so. Every errno of the removal is an outcome with its
// sentence; nothing is thrown for the file's own reasons. The clean-up
// signals are held while the file is away from its name. A link at `path`
// is removed as a link (its target stays). `copies` are the files that now
// hold what the original held (its container, the container's sidecar):
// they and their folders are made durable (fsync) before the original goes,
// so that a power loss just after the removal cannot take both; one that
// cannot be is a refusal, the original left.
OriginalRemoval remove_original(const std::string& path, const WalkedFile& verified,
                                const std::vector<std::string>& copies = {});

// Whether some process holds the regular file open at `fd` open for writing
// (this process included). Asked with a read lease, which the kernel refuses
// while any writer has the file open, wherever that writer runs on this
// machine; where no lease can be taken (another user's file without
// CAP_LEASE, a file system without leases such as NFS), by the descriptors
// listed under /proc/*/fd, which shows only the processes this one may
// look into and none on other machines.
bool open_for_writing(int fd);

// Fails (OSError on `path`, as the removal itself would) when the system
// would refuse to remove the regular file at `path`: its folder on a
// read-only mount or not writable by this process, the file or its folder
// immutable or append-only, a sticky folder and a file of another user, or
// the file a mount point (a bind mount, EBUSY); InvalidFile "PATH: open for
// writing by another process" when a process holds it so. Asked before work
// whose only point is the removal; the removal still asks again at its
// moment.
void check_removable(const std::string& path);

namespace detail {

// For tests only: called by remove_original at its steps, to widen the
// window between them. "before": the caller has verified the file, nothing
// is renamed yet (`path` is the original's name); "taken": the file is at
// its private name (`path`), not yet compared.
using RemovalHook = std::function<void(const std::string& step, const std::string& path)>;
extern RemovalHook removal_hook;

}  // namespace detail

}  // namespace qv5
