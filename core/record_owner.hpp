// Who owns a record a tool keeps about a folder's files (its ledger).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qv5 {

// A record a tool keeps in a folder about the files there (its ledger, at
// `path`), created 0600 where it is missing, opened without following a
// link: it takes the folder's owner and group, whose files it describes
// (a run by root in another user's folder leaves the owner's next run a
// ledger it can append to), and no permission bits wider than it has nor
// than `described`, the bits of a file it describes (its digests say what
// that file holds). Given as give_owner gives, the same result; nothing
// is changed where all is so already, nor where the record is another
// user's and this process is not root. A link (OSError ELOOP) or anything
// but a regular file at `path` is refused, as open_record says.
std::optional<std::string> give_record_owner(const std::string& path, mode_t described = 0666);

// Opens the record at `path` with `flags` (never following a link, never
// waiting on a FIFO; made with `create_mode` under O_CREAT), the
// descriptor the caller's. Every road that reads, appends to or gives away
// a ledger opens it here, so what stands at its name and is no ledger is
// said in one sentence whichever road meets it: a link "PATH is a symbolic
// link, which is not read as a ledger" (OSError ELOOP), a folder "PATH: is a
// folder", a FIFO, socket or device "PATH: not a regular file" (ENODEV).
int open_record(const std::string& path, int flags, mode_t create_mode = 0600);

}  // namespace qv5
