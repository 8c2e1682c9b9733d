// Removing an original that a tool has turned into a verified container: one
// function every tool that deletes a local original calls, so that what goes
// is the file that was verified and nothing else, and a removal the world
// refuses is an outcome of that file, not a failure of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"

namespace qv5 {

struct OriginalRemoval {
  enum class Outcome {
    removed,           // the file is gone
    changed,           // not the file that was verified (replaced, written to, gone): left as found
    open_for_writing,  // another process holds it open for writing, or no one can tell: left, not yet ready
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
// caller verified (`verified`: device, inode, type, size, modification and
// change time of what the name led to, links followed, as the caller's read
// took them through the open file at its start) and no process holds it
// open for writing. The change time is compared while the file stands at its
// name (taking it away moves it): a file written to since the read is kept
// whoever put its modification time back ("PATH: changed since it was
// verified, so it was not removed"). From that comparison to the unlink the
// file is held by a read lease where the system grants one, so that a writer
// coming to open it meanwhile waits, and the file goes back to its name for
// it. The file is first taken out of its name (moved into a
// private hidden folder made for it in the same folder, which a mark inside
// names as this removal's and its process's: process id, start time, boot),
// so that nothing can be put at the name and then removed in its place; it
// is then compared with `verified` and asked for writers, and only then
// unlinked. A file that fails either test goes back to its name, never over
// anything put there meanwhile: if the name was taken, it stays under
// "<name>.kept" (".kept-2", ...) and the reason says so. Every errno of the
// removal is an outcome with its sentence; nothing is thrown for the file's
// own reasons. The clean-up signals are held while the file is away from its
// name. A link at `path` is removed as a link (its target stays). `copies`
// are the files that now hold what the original held (its container, the
// container's sidecar): they and their folders are made durable (fsync)
// before the original goes, so that a power loss just after the removal
// cannot take both; one that cannot be is a refusal, the original left.
// `removed`, when given, is called once the file is unlinked and before
// its private folder goes (the caller records the removal there): a run
// that ends before it returned leaves the folder with its mark, from which
// the next run's settle_removals tells that the file was removed. What it
// throws passes on, the folder left for that next run.
OriginalRemoval remove_original(const std::string& path, const WalkedFile& verified,
                                const std::vector<std::string>& copies = {},
                                const std::function<void()>& removed = {});

// A clean-up's removal: removes the file at `path` that this run wrote
// only while it is still that file, as the run knew it when it wrote it
// (`written`: device, inode, type, size, modification and change time, as
// OwnOutput::place_new/place_over return it) and holding the bytes whose
// SHA-256 (hex) is `sha256` (read through a descriptor opened without
// following a link; an empty `sha256` is not compared), taken out of its
// name and compared again at the moment of the unlink (remove_original).
// Anything else at the name (another run's container, a user's file, a
// link) stays as it is, outcome `changed` with its sentence.
OriginalRemoval remove_own(const std::string& path, const WalkedFile& written, const std::string& sha256 = "");

// Whether some process holds the regular file open at `fd` open for writing
// (this process included): nothing when none does, else why the file is not
// to go, a phrase without the path ("open for writing by another process",
// or, where that cannot be told, "cannot tell whether another process holds
// it open for writing (...)"). Asked with a read lease, which the kernel
// refuses while any writer has the file open, wherever that writer runs on
// this machine; where no lease can be taken (another user's file without
// CAP_LEASE, a file system without leases such as NFS), by the descriptors
// listed under /proc/*/fd and the shared writable mappings under
// /proc/*/maps (a writer may close its descriptor and write on through
// one). A process whose descriptors this one may not look
// into (another user's), a process table that hides other users' processes
// or shows another PID namespace's (one in which this process has no entry),
// or one that cannot be read leaves the question open, and an open question
// keeps the file as a writer would. Writers on other machines are seen by
// neither.
std::optional<std::string> open_for_writing(int fd);

// Fails (OSError on `path`, as the removal itself would) when the system
// would refuse to remove the regular file at `path`: its folder on a
// read-only mount or not writable by this process, the file or its folder
// immutable or append-only, a sticky folder and a file of another user, or
// the file a mount point (a bind mount, EBUSY); InvalidFile "PATH: " and
// open_for_writing's phrase when a process holds it so, or that cannot be
// told. Asked before work whose only point is the removal; the removal still
// asks again at its moment.
void check_removable(const std::string& path);

// What a removal cut short (SIGKILL, a power loss) left in a folder, and
// what settling it did.
struct SettledRemoval {
  enum class Outcome {
    put_back,  // the original is at its name again
    kept_as,   // its name was taken meanwhile: the original stands beside it as "<name>.kept" (...)
    stuck,     // still in its private folder: it could not go back (the sentence says why)
    unsure,    // left in its private folder: the removal may still be going on, and this run cannot tell
    not_taken,  // the removal was cut short before it took the file: still at its name
    removed,    // the removal was cut short after it removed the file (`now_at` empty; another file may
                // stand at the name since, which the mark's device, inode and birth time tell apart)
  };
  Outcome outcome = Outcome::put_back;
  std::string name;      // the original's path
  std::string now_at;    // where the original stands now
  std::string sentence;  // one sentence that names it
};

// Settles what removals cut short left in `folder`: each private folder that
// a removal made (its mark says so, and it holds no more than the file the
// mark names; a folder of anyone else, whatever its name, is never touched)
// and whose process is gone (none with its id, one
// started at another time or on another boot, or one killed whose parent
// has not yet waited for it) gives its file back to its
// name, or to a ".kept" name beside it, and goes. A removal that may still
// be going on (its process alive, or one this run cannot see: another PID
// namespace) is left alone; only the second is named (unsure). Folders that earlier
// builds made (no mark: the id of a process that no longer exists, mode
// 0700, one entry) are settled too. Returns what it found, in name order:
// each file put back (or not), and, for a folder that held no file, whether
// its removal had not yet taken the file its mark names or had removed it; nothing is thrown (an unreadable folder holds
// nothing this run can settle). Every run that walks folders calls it for
// each before anything else there; remove_original and check_removable ask
// it too, silently, once per folder and process, for callers that did not.
std::vector<SettledRemoval> settle_removals(const std::string& folder);

// Whether a folder entry's name may be a removal's private folder (what a
// walk passes to settle_removals; a name alone proves nothing).
bool may_hold_removal(std::string_view name);

namespace detail {

// For tests only: called by remove_original at its steps, to widen the
// window between them or end the process there. "before": the caller has
// verified the file, nothing is made yet (`path` is the original's name);
// "marked": its private folder and mark are made, the file is still at its
// name (`path`); "taken": the file is at its private name (`path`), not yet
// compared; "checked": compared, no writer, its copies durable, not yet
// unlinked (`path`: its private name); "removed": unlinked, the caller's
// `removed` not yet called (`path`: the private folder); "recorded": that
// call returned, the folder not yet gone (`path`: the folder); "returned":
// a file the removal did not remove is back at its name (or a ".kept" name
// beside it, `path`), its private folder and mark not yet gone.
using RemovalHook = std::function<void(const std::string& step, const std::string& path)>;
extern RemovalHook removal_hook;

// This process, told apart from any other that has had or will have its id:
// "PID-START-BOOT-PIDNS" (start time in clock ticks after boot, the boot id's
// hex digits, the PID namespace's inode), for a name that says who made it.
std::string process_mark();
// Whether the process such a mark names has ended: true only where this run
// can tell (this boot and PID namespace, the id free or now another
// process's); false where it is running or where it cannot tell (another
// boot's mark may be another machine's, on a folder both share).
bool process_mark_ended(std::string_view mark);

}  // namespace detail

}  // namespace qv5
