// Delta Lake tiering: the active data files of a Delta table kept as
// `<file>.qv5` containers (with their schema sidecars), each one verified by
// reading it back before its Parquet file may go, a hash-chained ledger of
// what was tiered, and the offline way back (`rehydrate`). Tiering never
// writes the table's transaction log: it keeps naming the Parquet files,
// which the cold-tier gateways serve by materialising them from the
// containers (a Delta reader cannot read the table while originals are
// deleted). Rehydrate ends with a commit naming the rewritten files.
//
// Files on disk for one active data file P, with C = P + ".qv5":
//   P only: a candidate;  P and C: tiered, original kept;
//   C only: tiered, original deleted;  neither: missing, only reported.
//
// Ledger: `<table>/.qv5_delta_ledger.jsonl`, one line per tiered file, its
// members `path`, `qv5_path`, `action` ("tiered"), `parquet_bytes`,
// `qv5_bytes`, `ratio`, `sha256_parquet`, `sidecar_sealed` (true: the
// sidecar was sealed; lines of older builds lack it), `sidecar_seal` (that
// seal, which tells this container's sidecar from that of another container
// of equal bytes), `ts` and, with a deletion,
// `original_deleted`, then `chain` (see core/record_chain.hpp); and one per
// original that a later run removes, `action` "original_deleted" and the
// same members but `ratio`. A line is on disk before its original goes, and
// is written only once the file system is known to let the original go;
// should the original stay all the same (another process holds it open for
// writing, it was replaced since it was verified, the removal was refused),
// a line {"path", "qv5_path", "action": "original_kept", "reason", "ts"}
// follows.
//
// Only paths that lie under the table root (after normalising) are tiered or
// rehydrated: the log is data, and a path in it that is absolute or climbs
// out with ".." must not make these commands delete or write files
// elsewhere. Such paths are listed, and left alone with a line saying so.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/record_chain.hpp"
#include "services/cold_tier/cold_tier.hpp"

namespace qv5::delta {

using cold_tier::QV5_SUFFIX;
inline constexpr const char* LEDGER_NAME = cold_tier::DELTA_LEDGER_NAME;

// One report line, without its line end.
using LogFn = std::function<void(const std::string&)>;

// An active data file: its absolute, normalised path and the size the table
// log records for it (absent when its add action gives none).
struct DataFile {
  std::string path;
  std::optional<int64_t> size;
  Json add;  // its latest add action as the log holds it
};

// The table's active data files, in the replay's order, from its latest
// checkpoint and the JSON commits after it: every path added and not removed
// again. `table` is made absolute and normal first. FileNotFoundError "not a
// Delta table (no _delta_log): <table>" when it has no log directory.
std::vector<DataFile> active_data_files(const std::string& table);

namespace detail {
// The replay over `table` as given (active_data_files passes it absolute and
// normal). Commit files are the "*.json" entries of `_delta_log` (names
// starting with "." excluded), replayed in path-text order, line by line: a
// non-blank line is one JSON action; an `add` puts its path at the end of the
// active set unless present (a later add updates its size), a `remove` takes
// it out, other actions are ignored. Each log path is percent-decoded once
// (the log holds URIs) and joined onto the table ("/..." stands for itself).
// When the log holds a whole checkpoint ("<v>.checkpoint.parquet", or all
// parts "<v>.checkpoint.<i>.<n>.parquet"), the latest one is read first (its
// add and remove actions in row order, an add's struct taken as the JSON
// action it stands for) and only commits of later versions are replayed, so
// the set is exact after the commits before it were cleaned up. A newer
// checkpoint of a kind not read here (named by a UUID) gives one warning
// line on standard error. Errors: a line that is not JSON, not an object, an
// add or remove without a text path, a file that is not UTF-8, a checkpoint
// that cannot be read (ValueError naming it).
std::vector<DataFile> active_from_log(const std::string& table);
// Whether a regular file stands at `path` itself: a link there, wherever it
// leads, is none (nothing of the table is read through one).
bool is_regular(const std::string& path);
// Whether `path` lies strictly under the directory `root` (both normal).
bool under_root(const std::string& path, const std::string& root);
// A tiered record's ratio: parquet_bytes / max(qv5_bytes, 1) rounded to 3
// decimals, half to even on the quotient's exact binary value.
double tier_ratio(uint64_t parquet_bytes, uint64_t qv5_bytes);
}  // namespace detail

// A data file that one step of a run could not handle, and why, in one
// sentence: it is not what it should be (an original that is not Parquet, a
// damaged container), its decode passes the limit the user set, or it
// cannot be read or written where it stands. Such a file is named on a
// report line, "  !! <what happened>: <name> (<reason>)", left as it was
// (nothing staged, written or recorded for it), and the run goes on with
// the others; a rerun takes it up again. A failure of the machine (no
// memory, a full disk) still ends the run, as it would fail every file
// after it.
struct FailedFile {
  std::string path;    // absolute, as active_data_files gives it
  std::string reason;
};

struct TierOptions {
  bool delete_original = false;  // remove each original once its container verified
  bool dry_run = false;          // change nothing; report what would be tiered
  std::optional<int64_t> row_group;
  LogFn log;                                     // empty: standard output
  std::function<int64_t()> clock;                // empty: the system clock, in whole seconds
};

// Tiers the table's active data files and returns one record per file that
// was tiered, had its kept original removed, failed verification or (in a
// dry run) would be tiered or removed, in handling order. Before any file is
// touched the ledger's last chain is read and what killed runs left in the
// folders of the active files is removed (not in a dry run), so a damaged
// ledger fails the run first; each file's record is then appended and
// fsynced as soon as that file is done, before its original goes. With
// `delete_original`, a file tiered by an earlier run that kept its original
// loses it now, when its container reads back as that file and the file is
// still the one verified (device, inode, size, time); one whose original or
// container no longer reads, or that no longer holds what its container
// holds, is a file that failed (below). A file whose fresh conversion does
// not read back keeps its original whatever the options say, gets a
// "verify_failed" record and no ledger line. A file that cannot be handled
// (see FailedFile), or whose original is to go and cannot (an immutable
// file, a read-only mount: asked before anything is converted or
// recorded), is left as it was, gets a "failed" record with its "reason"
// and no ledger line, and the run goes on with the others. The last report line counts as reclaimed only what the run
// freed, the originals kept by their own sizes, and the files not done
// ("failed", "verify_failed" and "not_tiered" records).
// Other errors (the table's log, the ledger, the machine) end the run;
// files finished before keep their containers and ledger lines.
std::vector<Json> tier_table(const std::string& table, const TierOptions& options = {});

// `table` absolute and normal, then "/" + LEDGER_NAME.
std::string ledger_path(const std::string& table);
// Appends the records to the table's ledger with the record chain, under an
// exclusive lock of the ledger; nothing is created when `records` is empty.
// The ledger takes the table folder's owner and group, and bits no wider
// than those of `described` (a file whose digest the records hold; 0600
// for a new ledger), as give_record_owner gives them. With `hold`, the
// ledger must still be the one the run read (LedgerHold).
void append_ledger(const std::string& table, const std::vector<Json>& records, const std::string& described = "",
                   LedgerHold* hold = nullptr);

struct RehydrateResult {
  int64_t files = 0;         // Parquet files written
  int64_t size_differs = 0;  // of those, the ones whose size is not the log's
  std::optional<int64_t> version;  // the table version committed, if any
  std::vector<FailedFile> failed;  // in handling order
  // Containers read whose sidecar carries no seal and that the ledger does
  // not record as sealed (tiered before sealing): their column names are
  // unchecked, and the command says so.
  std::vector<std::string> unchecked;
};

// Writes back, from its container, every active data file whose Parquet file
// is gone and whose container is present (temp file beside it, renamed into
// place), then commits a new table version that adds each rewritten file
// again with its true size and dataChange false, so Delta readers (which
// take each file's size from the log) read the table again. The commit is
// created exclusively as the next version; a clash with another writer
// re-reads the log and retries. A file written back by a run that ended
// before its commit (it holds what its container gives, the log another
// size) is committed by the next run. A file whose container cannot be
// read back (see FailedFile) is neither written nor committed; the others
// are, and the summary line counts it. An original kept beside its
// container that no longer reads as Parquet, or no longer holds the
// container's table, is named as failed and left as it is (the line says
// how the container brings it back).
RehydrateResult rehydrate(const std::string& table, const LogFn& log = {});

// The `delta_qv5` command line; `args` excludes the program name. A `tier`
// or `rehydrate` run that went past data files it did not do ends as a
// refusal (InvalidFile) naming them.
int delta_main(const std::vector<std::string>& args);

}  // namespace qv5::delta
