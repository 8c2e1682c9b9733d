// Bulk migration: every data file under a source tree becomes a verified
// container under a destination tree that mirrors it, encoded on a pool of
// worker threads or processes (parallelism across files, each encode
// single-threaded inside), with progress lines, a summary, a time projection
// and an optional JSON manifest.
//
// Result record of one file (key order is the manifest's):
//   success  {"src", "dst", "codec", "orig", "qv5", "sec", "ok": true}
//   failure  {"src", "ok": false, "err", "sec"}
//   changed  {"src", "ok": false, "err", "sec", "changed": true}  (the file's
//            size, time or identity moved during its encode; no container)
//   skipped  {"src", "ok": false, "err", "sec", "skipped": true}  (another
//            file than the walk found stood at the name when it was opened)
//   driver   {"src", "ok": false, "err"}   (timeout, or no result at all)
// Texts in a record are the bytes as they came (file names need not be
// UTF-8); the manifest writes them through name_text.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "engine/engine_ops.hpp"

namespace qv5::migrate {

// The extensions selected when none are given, in the order messages list them.
extern const std::vector<std::string> DEFAULT_EXTS;

// Gives QV5_ENCODE_WORKERS the default "1" when it is unset, so that each
// encode stays on its own worker and the pool is the only parallelism. Runs
// before the first encode.
void startup();

struct Job {
  std::string src;       // the source file
  std::string dst;       // the container to write
  std::string codec;     // "auto" or a codec name
  std::string optimize;  // auto-selection policy, read only for "auto"
  // What the walk found at `src`: the file opened must be that one, or the
  // job is skipped. Unset: whatever regular file is there.
  std::optional<WalkedFile> scanned = std::nullopt;
  // The destination folder `dst` lies under: the folders between are made
  // from it one at a time, never through a link. Empty: `dst`'s folder is
  // made as its path says.
  std::string dst_root = "";
  // The source folder `dst_root` mirrors: each folder made between takes
  // the owner and mode of the source folder it mirrors (mirror_folder).
  std::string src_root = "";
};

// Wall-clock seconds (fractional). Tests put in a clock of their own.
using Clock = std::function<double()>;
double wall_clock();

// Called with a job's source just before it is opened (tests change the
// file there, as another process could between the walk and the open).
using BeforeOpen = std::function<void(const std::string& src)>;

// What the driver runs on: the engine and the clock.
struct Environment {
  EngineOps ops = default_engine_ops();
  Clock clock = wall_clock;
  BeforeOpen before_open;
};

namespace detail {

// Gives the folder open at `fd` (named `shown`), which this run made to
// mirror the source folder `source`, that folder's owner, group and mode, as
// a copy of a file takes its original's: nothing private in the source is
// readable by more users in the destination. A run that is not root keeps
// its own rights in it (it writes the containers there); where it may not
// give the owner, the group's bits go as give_owner takes them. Nothing is
// done where `source` is no folder.
void mirror_owner(int fd, const std::string& source, const std::string& shown);

// The files under `src` whose lower-cased names (ASCII letters only) end in
// one of `exts` (every file when empty), skipping names ending in ".qv5";
// links to directories are neither entered nor listed. A directory that
// cannot be read drops only its subtree, and its error ("DIR: permission
// denied", error_sentence's words) is
// added to `unread` when given. A selected entry that is not a regular
// file (FIFO, socket, device), a dangling link, or a link that resolves
// outside the tree is left out, as "PATH (why)" in `skipped` when given;
// every other name the selection passes over (outside `exts`, or a ".qv5"
// file) as "PATH (why)" in `unselected` when given, so that whatever the
// walk saw and did not take is named.
// Paths are `src` as typed joined with the names, sorted by byte order.
std::vector<std::string> walk(const std::string& src, const std::vector<std::string>& exts,
                              std::vector<std::string>* unread = nullptr,
                              std::vector<std::string>* skipped = nullptr,
                              std::vector<std::string>* unselected = nullptr);

// walk, with the identity of each file as it was found.
std::vector<std::pair<std::string, WalkedFile>> walk_files(const std::string& src, const std::vector<std::string>& exts,
                                                       std::vector<std::string>* unread = nullptr,
                                                       std::vector<std::string>* skipped = nullptr,
                                                       std::vector<std::string>* unselected = nullptr);

// Encodes one file; every failure of the encode becomes a failure record.
// The container is written under a private name in its folder and put at
// `dst` only where nothing stands: a file there (a user's, an earlier
// run's), a link or a folder is never replaced nor written through, and
// the record is a failure naming it; so is a link among the folders
// between `dst_root` and it. The container takes the source's owner, group
// and read and write bits (where this process may give them).
// The source is opened without following a link at its name (an approved
// link is resolved once and its end opened the same way) and without
// blocking; when it is not the file the walk found (job.scanned), nothing
// is encoded and the record is a skip:
//   {"src", "ok": false, "err", "sec", "skipped": true}
Json encode_one(const Job& job, const EngineOps& ops = default_engine_ops(), const Clock& clock = wall_clock,
                const BeforeOpen& before_open = {});

// The folder a path names its file in ("." for a bare name).
std::string folder_of(const std::string& path);

// 1536 -> "1.5 KB" (base 1024, one decimal, up to TB).
std::string human(double n);
// 42 -> "42s", 90 -> "1.5 min", 5400 -> "1.5 h", 172800 -> "2.0 days".
std::string fmt_dur(double sec);
// printf's %g: six significant digits, no trailing zeros.
std::string fmt_g(double v);

}  // namespace detail

// The program: `argv` starts with the program name. Ends with ExitRequest{1}
// when no file matches and {2} on a usage error; other errors propagate.
void migrate_main(const std::vector<std::string>& argv, const Environment& env = {});

}  // namespace qv5::migrate

// The entry point that `qv5 migrate` loads: argv with the program name. Runs
// the start-up step, then the program; nothing is thrown across it. An error
// prints "Kind: message" on standard error and gives status 1.
extern "C" int qv5_migrate_main(int argc, const char* const* argv);
