// The folder watcher: keeps a directory tree tiered by turning every file that
// has gone cold (older than a threshold, and of the same size in two scans in
// a row) into a verified container `<file>.qv5` beside it, and records each
// action in an event-chained ledger in the watched root.
//
// Ledger `.qv5_watch_ledger.jsonl`, one event per line, pure ASCII:
//   {"op": OP, "detail": DETAIL, "prev": PREV, "chain": CHAIN, "at": AT}\n
//   at    = UTC "%Y-%m-%dT%H:%M:%SZ" of the append
//   chain = event_chain_hex(prev, op, detail, at)
//   prev  = "genesis" for the first line, else the chain of the line before
// Events: "tier" (detail: the watch record as sorted JSON, with the
// identity of the container it made, "container"), "container-checked"
// (detail: {"container", "file"} as sorted JSON: the identity of a
// container decoded again to its "tier" event's digest), "refused"
// (the candidate's full path + ":gate"), "delete-original" (relative path +
// ":" + digest), "delete-refused" (relative path + ":verify-mismatch", or,
// where the removal itself left the original, ":changed" when it was no
// longer the file fingerprinted, ":open-for-writing" when a process held it
// open for writing, ":refused" when the system refused), "container-removed"
// (relative path + ":verify-mismatch": the container of the file's last
// "tier" event did not decode to its digest and was removed).
// A detail naming a file whose name is not UTF-8 holds that name as
// name_text gives it, in the stored line and in the hashed text alike.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/originals.hpp"
#include "core/record_chain.hpp"
#include "engine/engine_ops.hpp"

namespace qv5::watch {

inline constexpr const char* LEDGER = ".qv5_watch_ledger.jsonl";

// Extensions (lower case) of files that are never tiered: containers,
// general compressors and archives, already-compressed media and documents,
// and Parquet files, which the cold-tier gateway tiers with the schema
// sidecar it serves them by (a container of the watcher's, without one,
// would be a file the gateway cannot answer for).
inline constexpr std::array<std::string_view, 13> SKIP_EXT = {
    ".qv5", ".gz", ".zst", ".xz", ".zip", ".bz2", ".7z", ".png", ".jpg", ".jpeg", ".mp4", ".pdf", ".parquet"};

// What the system's own tools keep is never tiered: turned into containers,
// their files would no longer be what those tools read. A folder holding one
// of these names, and everything below it, is left alone: a table (its
// manifest), a database archive folder (its ledger), a Delta table (the
// tiering ledger, or the table's own log: delta_table_folder, the rule the
// cold-tier gateway keeps too).
inline constexpr std::array<std::string_view, 2> KEPT_FOLDER_MARKS = {"_manifest.json", ".db_cold_tier_ledger.jsonl"};
// Files left alone wherever they are: the tools' ledgers, and files whose
// names end as the tools' sidecars do: the schema sidecar beside a
// container, and the object store's metadata beside each object's container
// (without it the object loses its content type and metadata).
inline constexpr std::array<std::string_view, 4> KEPT_FILES = {LEDGER, ".qv5_delta_ledger.jsonl",
                                                               ".db_cold_tier_ledger.jsonl", ".qv5_tier_ledger.jsonl"};
inline constexpr std::array<std::string_view, 2> KEPT_ENDINGS = {".qv5.schema.json", ".qv5meta"};

// The wall clock the watcher reads: CLOCK_REALTIME with nanoseconds.
using Clock = std::function<struct timespec()>;
struct timespec realtime_now();

class Watcher {
 public:
  // `root` made absolute and normal by its text (links not resolved);
  // `include` read by include_patterns (absent: every file), whose
  // ValueError refuses an empty item or a pattern that matches no name.
  // Touches no file.
  Watcher(const std::string& root, double older_than, const std::optional<std::string>& include = std::nullopt,
          bool delete_original = false, bool dry_run = false);

  std::string root;
  double older;
  std::vector<std::string> include;
  bool delete_original;
  bool dry;
  // The size each path had when a scan last recorded it; never written out.
  std::unordered_map<std::string, uint64_t> sizes;
  // What the last scan found at each candidate it offered:
  // tier() takes a candidate only while device, inode, size and
  // modification time are still these.
  std::unordered_map<std::string, struct stat> approved;
  // The files (device, inode) already said to be held open for writing: a
  // log folder's live log is held for as long as its daemon runs, and a
  // line every scan would say nothing new.
  std::set<std::pair<dev_t, ino_t>> said_not_ready;
  // Originals that settling what a removal cut short put back beside their
  // containers (at their names, or under a ".kept" name when theirs was
  // taken), each with its container: with delete_original, their removal is
  // finished by the scan that finds them (finish), and asked again while
  // not yet ready.
  std::map<std::string, std::string> put_back;
  // Those of them the last candidates() found, to finish in this scan.
  std::vector<std::string> unfinished;
  // A file that stands beside its container and is looked at again by the
  // scan (revisit): with delete_original every one (its removal was refused,
  // cut short or not yet asked for), without only one whose times are not
  // the mark its tiering left on the container (unchanged_since_tiered).
  // A name whose file is no longer one with content (a link, a folder, an
  // empty file, a FIFO) beside its container is looked at too: `now` says
  // what it is.
  struct Revisit {
    std::string path;
    struct stat st {};   // as the walk found it
    bool cold = false;   // old enough, and of the size the scan before found
    const char* now = nullptr;  // "a symbolic link", "a folder", "an empty file", ...; nullptr: a file
    // What stands at the container's name when it is no regular file (a
    // link, a folder, a FIFO): named, never looked into.
    std::optional<struct stat> odd_container;
  };
  std::vector<Revisit> revisits;  // of the last candidates(), in walk order
  std::string lpath;
  // The ledger as this run last read or wrote it: every scan, read and
  // append checks that what stands at lpath is still that file, so the
  // watcher never appends onto a ledger put there, nor starts a new chain
  // where its own was removed or emptied between scans.
  mutable LedgerHold hold;

  // What the ledger says of a file it names (by the text of its `file`):
  // the watch record of its last "tier" event, and the last of "tier",
  // "delete-original", "delete-refused" and "container-removed" naming it
  // since.
  struct Recorded {
    Json tier;
    std::string last;
  };
  // The whole ledger read (a line that does not parse, or lacks a member,
  // is an error naming it); empty when there is none.
  std::map<std::string, Recorded> read_recorded() const;
  // The same, read once per scan on first need.
  const std::map<std::string, Recorded>& recorded();
  mutable std::optional<std::map<std::string, Recorded>> recorded_;

  // Injectable for tests: the engine's three calls and the clock that gives
  // both a scan's "now" and the ledger's time stamps.
  EngineOps engine = default_engine_ops();
  Clock clock = realtime_now;

  // The files to tier in this scan, in walk order (each folder's leftovers
  // of removals cut short settled first, as it is listed, and named:
  // "  PATH: put back at its name, ...", "  !! PATH: ..." for one that
  // could not go back, a failure): a directory's regular
  // files by code point, then its subdirectories' trees in listing order.
  // A symbolic link is never offered nor followed: not a link to a file, not
  // a link to a directory (never entered), and not a file in the tree that
  // a link in the tree names, which would be left dangling. Nothing hidden
  // (a name beginning with "."; below the root, a folder such as ".git" with
  // everything in it), nothing in a folder the system's tools keep
  // (KEPT_FOLDER_MARKS), and no file of theirs (KEPT_FILES, KEPT_ENDINGS) is
  // offered.
  std::vector<std::string> candidates();
  // Whether a file's name matches the --include patterns (every name
  // without them).
  bool included(const std::string& name) const;

  // Tiers one candidate, opened without following a link at its name: one
  // that vanished or is no longer what the scan approved (a link put there
  // since included) is skipped with a line. The ledger's last
  // line is checked first, and a container whose "tier" event cannot be
  // appended is removed again. The engine compresses the file only as it
  // stood when it was fingerprinted (its status then, change time
  // included), and after the compress the file is still that one at its
  // name, or the container goes and nothing is recorded ("  !! not tiered:
  // F (P changed while it was compressed (...); nothing was written)"): the
  // record's sha256 is the digest of what the container holds. Returns the
  // watch record {file, codec, in_bytes, out_bytes, sha256} when a container
  // was written and kept (also when the original was then kept), nothing
  // after a dry run, a refusal of the engine's gate or a container removed
  // by remove_tiered. The original is removed only with delete_original,
  // after the container decoded again matches the digest and the file still
  // is what was fingerprinted (size, modification and change time, inode,
  // device), through remove_original: a file another process holds open
  // for writing stays. With delete_original, a file open for writing (or
  // one of which no one can tell, another user's file whose writers this
  // user may not look into) is not
  // tiered at all ("  !! not yet ready: F (...)", said once for each file
  // while the watcher runs; not a failure, as a file still too young is
  // none, and asked again by the next scan), nor one whose original could not go (a mount
  // point, immutable: "  !! not tiered").
  // A file that cannot be read, that the engine cannot take, or whose
  // original cannot be checked or removed is named on a line with its
  // reason ("  !! not tiered: F (...)", "  !! original KEPT: F (...)") and
  // added to `failures`; the first is left as it was (no container, no
  // event), the second keeps its container, its event and its original.
  // Errors of the ledger and of the machine (a full disk) pass on.
  // `over`: the container the ledger records for the file, which a file
  // changed since it was tiered replaces while it stands as it was
  // checked; without it, a container is put only where nothing stands.
  std::optional<Json> tier(const std::string& p, const std::optional<WalkedFile>& over = std::nullopt);

  // One scan: all candidates first, then the removals to finish and the
  // revisits, then each candidate tiered in order; `failures` then names the
  // files of this scan that failed, and the next scan offers them again.
  // Without `look_again` the revisits wait for the next scan (the first of
  // --once's two, which only learns sizes: each finding is said once).
  std::vector<Json> scan_once(bool look_again = true);
  // Whether the container `c` (its status `cst`) of the file `p` is the
  // very file the ledger last vouched for (the identity recorded by its
  // "tier" or "container-checked" event), while the ledger says the
  // original was kept: only then may a file that looks unchanged be left
  // unread.
  bool vouched(const std::string& p, const struct stat& cst);

  // Looks again at a file beside its container; nothing is done unless the
  // ledger's last "tier" event made that container (its size the one
  // recorded) and no "container-removed" came after it. The file is read
  // (unless its size already differs from the record's) and compared with
  // the record's digest:
  //  - the same: with delete_original its removal is finished (as finish
  //    does, "  finished F: ..."), or named with its reason and counted in
  //    `failures` while it cannot go; without, the container is marked and
  //    later scans leave the file alone unread;
  //  - another: it changed since it was tiered, and is tiered again
  //    through the gate ("  F: changed since it was tiered; tiered again"
  //    and tier()'s lines; its container replaced only by one that passed)
  //    once it is cold and settled; until then it is named ("  F: changed
  //    since it was tiered; tiered again once it has settled", with
  //    delete_original as "  !! original KEPT: F (...)" among `failures`).
  // A file at the name of one whose original the ledger says was deleted is
  // another file: the container, that original's only copy, is never
  // replaced, and the file is named among `failures` ("  !! F: ..."). A
  // container of another size than its record is named the same way.
  // Returns the watch record when the file was tiered again.
  std::optional<Json> revisit(const Revisit& r);
  // Records the "delete-original" event a removal cut short after its
  // unlink could not (settle_removals says it removed the file), unless the
  // ledger has it already; the line says what happened.
  void record_cut_short_removal(const SettledRemoval& s);
  // Finishes the removal of an original put back beside its container: the
  // original goes once the container decodes to its bytes and no process
  // writes to it ("  finished F: original deleted, ..." and a
  // "delete-original" event; "  finished F.kept: original deleted, its
  // container F.qv5 ..." for one put back under a ".kept" name); otherwise
  // it is named as tier() names a kept original, or as not yet ready.
  void finish(const std::string& p);
  std::vector<std::string> failures;  // as the lines named them (paths under the root)
  // The files the last scan settled: tiered (and, with delete_original,
  // their originals removed) or whose removal it finished.
  std::vector<std::string> done;
  // The folders the last scan could not read, as their lines named them
  // ("DIR: permission denied"): their files were neither seen nor done.
  std::vector<std::string> unread;
  // Whether candidates() names each folder it cannot read as it meets it:
  // not in the first of --once's two scans, whose findings the second says.
  bool say_unread = true;

  // The start line, then a scan every `interval` seconds until the process is
  // stopped. A negative interval fails (ValueError) after the first scan.
  void run(int64_t interval);

  // The removal step of tier() and finish(): `container` decoded again
  // must give `sha`, and the original is removed only while it is still the
  // file as it was read (`before`, taken through the open file before the
  // fingerprint: device, inode, size, modification and change time). A
  // container that does not decode to `sha` (or not at all) is removed,
  // with a "container-removed" event after the "delete-refused" one, so
  // that the next scan tiers the file afresh; one the original changed
  // after stays with its event, as the copy of the file it was.
  // A container this run put at its name: a clean-up removes that file and
  // no other (remove_own).
  struct Placed {
    WalkedFile id;
    std::string sha256;  // of the container's own bytes
  };
  // `mine`, the container when this run made it: only such a one is
  // removed when it does not decode to `sha`; an earlier run's is named,
  // with the original, at every run until the user settles them. The
  // original goes only once its container is its owner's (give_owner):
  // where this process cannot give it, the original is kept and said so.
  enum class Removal { deleted, kept, container_removed };
  Removal remove_tiered(const std::string& p, const std::string& container, const struct stat& before,
                        const std::string& sha, const Placed* mine = nullptr);
  // The SHA-256 of what `container` decodes to, through a private temp
  // file; the engine's error when it does not decode.
  std::string decoded_digest(const std::string& container) const;
  // "  !! F: its container F.qv5 does not hold it (WHY); both left as they
  // are (...)", a failure.
  void name_damaged(const std::string& shown, const std::string& why);
  // Why the container `c` does not hold what its file's tier event `then`
  // records, or nothing when it does: it is the very file the ledger last
  // vouched for, or it decodes now to the event's digest. Asked before any
  // line says that a container holds its file.
  std::optional<std::string> container_fault(const std::string& shown, const std::string& c, const Json& then) const;

  // Appends one event to the ledger at this watcher's clock (and to what
  // this scan read of it).
  // `described`: the permission bits of the file the event is about.
  void log(const std::string& op, const std::string& detail, mode_t described = 0666) const;
  // Fails as an append would where the ledger's last line cannot be
  // continued, or where it is not the one this run last read or wrote
  // (hold); writes nothing and makes no ledger.
  void check_held_ledger() const;
  // Applies one event to what the ledger says of its files.
  static void note_event(std::map<std::string, Recorded>& recorded, const std::string& op, const std::string& detail);
  // True when the ledger is absent or its chain is intact, false at the first
  // broken event. A line that does not parse, or lacks a member, is an error.
  bool verify_ledger() const;

  // "qv5_watch: ROOT (older than Ns, every Ns, MODE)".
  std::string start_line(int64_t interval) const;
};

// Whether a file is still the one its container was made from, as far as
// its times tell without reading it: its modification time is the one the
// tiering gave its container, and its status has not changed since the
// container's last did.
bool unchanged_since_tiered(const struct stat& file, const struct stat& container);

// The identity a container is vouched for by in the ledger: device, inode,
// size and change time ("DEV:INO:SIZE:SEC.NSEC"). No one sets a change time
// back: a container written, replaced, renamed over or given other times
// since (`touch -r`) is another.
std::string container_identity(const WalkedFile& c);

// NAME for "NAME.kept" or "NAME.kept-N", the names under which a removal cut
// short puts an original back beside its container when its own name was
// taken meanwhile; "" for any other name.
std::string kept_original_of(const std::string& name);

namespace detail {

// Appends the event (op, detail, at) to the ledger at `lpath`, continuing
// the chain of its last line, under an exclusive lock of the file so that
// two writers cannot both continue the same line. The file is created when
// missing; a link there is refused rather than followed. A last line that is
// not an object with a text "chain" fails (JSONDecodeError, TypeError or
// KeyError) and nothing is written. A new ledger is made 0600; new or not,
// it takes the watched folder's owner and group, and no permission bits
// wider than `described`, those of the file the event is about
// (give_record_owner).
// With `hold`, the ledger is first checked to be the one the run last read
// or wrote, and noted as written (LedgerHold).
void log_event(const std::string& lpath, const std::string& op, const std::string& detail,
               const std::string& at, mode_t described = 0666, LedgerHold* hold = nullptr);

// Fails as log_event would when the ledger's last line cannot be continued;
// writes nothing.
void check_ledger(const std::string& lpath, LedgerHold* hold = nullptr);

// Whether anything stands at the ledger's name: a link there, even one to
// nothing, is no missing ledger but something that is none, which the
// ledger's reader names.
bool ledger_there(const std::string& lpath);

}  // namespace detail

// An age such as "30m", "12h", "7d", "2w" or a plain number of seconds, as
// seconds. ValueError for anything else, "inf" and "nan" included.
double parse_age(std::string_view s);

// The `qv5_watch` command line; returns the exit status.
int watch_main(const std::vector<std::string>& args);

}  // namespace qv5::watch
