// Append-only JSON-lines ledgers whose records are chained by SHA-256, so an
// edited, removed or reordered line breaks every chain value after it.
//
// Line layout, one record per line:
//   body   = json_dumps(record, sort_keys)       (the record without "chain")
//   chain  = sha256_hex(previous chain + body)   (64 lower-case hex digits)
//   line   = json_dumps(record + {"chain": chain}) + "\n"
// The stored line keeps the record's own member order with "chain" last. The
// previous chain of a record is the "chain" member of the last line of the
// ledger that holds anything besides white space, or "" when there is none.
// Both texts are pure ASCII (", " and ": " separators, \u escapes).
//
// The chain is not keyed: it shows edits that do not recompute it, not a
// writer who does.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/sha256.hpp"

namespace qv5 {

// The chain value of one event of an event-chained ledger: the lower-case
// hexadecimal SHA-256 of prev "|" op "|" detail "|" at. The fields are joined
// as they are, so a "|" inside one is hashed like any other character.
std::string event_chain_hex(const std::string& prev, const std::string& op, const std::string& detail,
                            const std::string& at);

// The "prev" of the first event of an event-chained ledger.
inline constexpr const char* CHAIN_GENESIS = "genesis";

// One event of an event-chained ledger, its members in their stored order:
// {"op", "detail", "prev", "chain", "at"}, chain = event_chain_hex(...).
Json chained_event(const std::string& prev, const std::string& op, const std::string& detail,
                   const std::string& at);

// Which line of a ledger counts as its last: the last one holding anything
// besides white space, or the last one as split_any_line_ends gives it (a
// blank one included, for the caller to refuse).
enum class LastLine { Filled, AsWritten };

// What one run last read or wrote at its ledger's name, so that a run that
// reads its ledger and appends to it later (a watcher between scans, a tool
// between the files it tiers) writes only onto that very file: one that was
// replaced since (another device or inode), removed, cut, emptied, grown by
// lines the run did not write, or whose bytes changed (its last line or any
// line before it, at the same size) is named and never written through,
// and no new chain is started in its place. Held by the run, as its tree
// lock is; nothing is known before its first read.
//
// A look costs the file's status and its last line. The bytes are bound
// only when the run is about to write its first line: under the lock, the
// whole file is read once into a running SHA-256, which then goes on over
// each append's own bytes (never read again), beside the file's change
// time. A run that writes nothing (a dry run, one with nothing to do) reads
// no more than the last line, and a change before its first write shows
// only in the size or the last line; the ledger's own verification reads
// every line. From the first write on, a check reads the file again only
// when its change time moved since the run's last note: a chmod or a touch
// costs one reading and no alarm, a change of content is refused.
//
// The run's note after its own write is made from what it wrote, with the
// file's status taken as soon as the write returns, before the write is
// made durable: a change while it is (a slow disk) moves the change time
// and is refused by the next check. Two limits stay, which only the
// ledger's verification sees: a change in the instant between the run's
// last look and its write, or between its write and the status taken after
// it, is taken for the run's own (the change time cannot say whether one
// write or two moved it, and a process woken by the write itself, through
// inotify, can run in that instant before the run does); and on a file system that stamps change times by
// a coarse clock tick (ramfs, older kernels), a change in the very tick of
// the run's last note keeps the change time and shows only in the size or
// the last line.
class LedgerHold {
 public:
  LedgerHold();
  ~LedgerHold();
  LedgerHold(LedgerHold&&) noexcept;
  LedgerHold& operator=(LedgerHold&&) noexcept;

  // Refuses (InvalidFile, naming `path`) what stands open at `fd` (-1:
  // nothing stands at the name) when it is not what this run last noted.
  // A name that held nothing then may hold an empty file now (the run's own
  // making, as an append makes it), nothing more. Once the bytes are bound,
  // a change time that moved over the same bytes is noted, so it costs one
  // reading.
  void check(const std::string& path, int fd);
  // Notes what stands open at `fd` (-1: nothing) as this run's ledger: its
  // first read, which takes the file's status and last line.
  void note(const std::string& path, int fd);
  // Under the lock, after check found the file open at `fd` to be this
  // run's and before the run writes to it: reads the whole file into the
  // digest when the run has not yet done so.
  void bind(const std::string& path, int fd);
  // Right before the run writes `fd`, still under the lock: checks again
  // when the file's status moved since the last check.
  void recheck(const std::string& path, int fd);
  // Notes `text`, which this run has just written to the end of the file
  // open at `fd`, where `before` bytes stood: the status is taken now, the
  // size and last line come from what was written, the digest goes on over
  // `text`. A size other than `before` plus `text` is left for the next
  // check to name.
  void note_written(const std::string& path, int fd, off_t before, std::string_view text);
  bool known() const { return known_; }
  // Once the run has read its ledger: checks what stands at `path` now, as
  // open_held_ledger does, before anything is given or made there.
  void check_at(const std::string& path);

 private:
  bool known_ = false;
  bool present_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  struct timespec ctime_ {};
  std::string last_;              // the last line as written, its line end excluded
  std::unique_ptr<Sha256> read_;  // of the file's first size_ bytes, once bound (null before)
};

// Opens what stands at the ledger's name as open_ledger does (-1 when
// nothing does) and checks it against `hold`; notes it there when nothing
// is known yet. The descriptor is the caller's.
int open_held_ledger(const std::string& path, LedgerHold& hold);

// Appends to the ledger file at `path` the text that `make` builds from its
// last line (nullopt when it holds none). The file is opened without
// following a link at its name (a link there is refused: anyone who can write
// beside the ledger could otherwise aim a privileged writer's appends, and
// the file's creation, at any path), created 0666 & ~umask when missing, and
// held under an exclusive flock from reading its last line to the end of the
// write, so writers at once keep one unbroken chain. Only the tail is read,
// back from the end as far as that line. Nothing is written when `make`
// throws or returns nothing; a write that fails leaves the file cut back to
// what it held, since a piece of a line would make every later append fail.
// A last line without a line end gets one first, in the same write, so the
// new text always starts a line of its own. The file is fsynced before the
// call returns.
// With a `hold` the run's first read took (open_held_ledger), the file is
// first checked against it, under the lock (a ledger it knew is never made
// afresh), its bytes bound there (LedgerHold::bind), checked again right
// before the write when its status moved, and noted once written, before
// the fsync; a hold not yet taken is ignored.
void append_after_last_line(const std::string& path, LastLine rule,
                            const std::function<std::string(std::optional<std::string_view> last)>& make,
                            LedgerHold* hold = nullptr);

namespace detail {

// For tests only: called by the ledger hold and append_after_last_line at
// their steps. "bound": the hold read the whole file to bind its bytes
// (before the run's first write); "reread": a check read it again, its
// change time having moved; "checked": the file was checked and the text
// made, not yet written; "written": written and noted, not yet made
// durable.
using LedgerHook = std::function<void(const std::string& step, const std::string& path)>;
extern LedgerHook ledger_hook;

}  // namespace detail

// A time in UTC as "%Y-%m-%dT%H:%M:%SZ" (whole seconds), the stamp of ledger
// events and records; utc_now_text() is the current time.
std::string utc_time_text(std::time_t t);
std::string utc_now_text();

// The chain value of `record` following `previous`.
std::string record_chain(const std::string& previous, const Json& record);

// The stored line of `record` with its chain value, "\n" included.
std::string chained_line(const Json& record, const std::string& chain);

// The chain value of the last line of `text` holding anything besides white
// space, or "" when no line does. UnicodeDecodeError when `text` is not
// UTF-8, JSONDecodeError when that line does not parse, TypeError when it is
// not an object or its "chain" is not text, KeyError when it has no "chain".
std::string last_chain(std::string_view text);

// Opens the ledger at `path` for for_each_ledger_line, the descriptor for the
// caller to close: OSError for a link at the name (never read through, as
// no append writes through one), for a folder,
// and for a FIFO, socket or device, which no writer leaves at a ledger's
// name and which could not be read to an end (a FIFO's open would wait for a
// writer that never comes).
int open_ledger(const std::string& path);

// Reads the ledger open at `fd` (named `path` in errors) from where it
// stands to its end, one line at a time, with lines split as
// split_any_line_ends splits them: `each` gets each line's number (from 1)
// and text without its line end, in order, as soon as the line is whole, so
// memory holds one line and a read's worth of bytes however long the ledger
// is; the read ends early when `each` returns false. With `utf8`,
// UnicodeDecodeError, its position counted in the file, at the first line
// that is not UTF-8 (a line after it is never read); without, the lines as
// read, for a reader whose parser names what it refuses. OSError when a read
// fails.
void for_each_ledger_line(int fd, const std::string& path,
                          const std::function<bool(size_t number, std::string_view line)>& each, bool utf8 = true);

// Why a line of a chained ledger does not hold.
enum class ChainFault {
  NotJson,    // `cause` holds the parser's error
  NotObject,
  NoChain,    // no "chain" member, or one that is not text
  WrongChain  // its record and the chain before give another chain value
};

// One line of a chained-record ledger as read_chained_ledger meets it:
// `record` is null for a blank line (nothing besides white space), else the
// line's record, its "chain" member included, whose chain holds.
struct ChainedLine {
  size_t number = 0;
  Json* record = nullptr;  // the reader's own: `each` may move it out
};

// Reads the chained-record ledger open at `fd` (see the layout above) with
// for_each_ledger_line, checking each record's chain as it is read: `each`
// gets every line in order, a record once its chain is found to hold;
// `broken` gets the first line that does not hold (its number, the fault,
// and for NotJson the parser's error) and throws the reader's own refusal
// (InvalidFile if it returns). Nothing after a line that does not hold is
// read. A reader that answers only for a whole ledger keeps what it needs
// from `each` and answers once this returns. Returns the last chain value
// ("" for a ledger without a record). for_each_ledger_line's errors.
std::string read_chained_ledger(int fd, const std::string& path, const std::function<void(const ChainedLine&)>& each,
                                const std::function<void(size_t number, ChainFault fault,
                                                         const std::exception_ptr& cause)>& broken);

// A ledger file at `path`, appended one batch of records at a time.
class ChainLedger {
 public:
  explicit ChainLedger(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The chain value the next line would follow, read as append reads it:
  // from the file's last line holding anything, back from its end, so a
  // long ledger costs that line ("" when the file does not exist or holds
  // no such line). last_chain's errors for a bad last line (a byte that is
  // not UTF-8 before it is not looked at); OSError as append's for a link
  // at the name, and for a FIFO or a device.
  // With `hold`, checked against it (and noted when nothing was known).
  std::string previous_chain(LedgerHold* hold = nullptr) const;

  // Appends the records in order and returns the last chain value (the
  // previous one when `records` is empty, in which case the file is neither
  // opened nor created). The file is created (0666 & ~umask) when missing and
  // held under an exclusive flock while its last chain is read and the lines
  // are written, so runs appending at once keep one unbroken chain
  // (append_after_last_line: a link at the name is refused, a failed write
  // leaves the file as it was, the file is fsynced before the call returns).
  // Nothing is written when the last line is bad (last_chain's errors).
  // With `hold`, as append_after_last_line holds it.
  std::string append(const std::vector<Json>& records, LedgerHold* hold = nullptr) const;

 private:
  std::string path_;
};

}  // namespace qv5
