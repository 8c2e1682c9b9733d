// The ledger of an archive directory: ".db_cold_tier_ledger.jsonl", one JSON
// record per archive run that archived rows, each chained by SHA-256 to the
// one before (core/record_chain.hpp). The stored line keeps the record's
// member order with "chain" last; the chained text has its keys sorted.
//
// Lines end at LF, CR or CRLF; a line that is empty after stripping white
// space is blank and skipped by both readers here.
//
// Every reader of the ledger (the cursor, the archive run's settling,
// query, status, resolve) reads it through `read_ledger`, which recomputes
// the chain as it reads; each answers once the whole chain holds: a line
// changed, removed or put in refuses the ledger, naming the line, before any
// of it is used. One flipped
// bit in an "archived" line would otherwise hide that archive from queries
// and from status, or move the cursor and archive rows twice.
//
// Actions of the records:
//   "archiving"  a run with --delete is about to delete the rows its
//                container holds (written before the DELETE)
//   "archived"   the container is complete and its rows are out of the
//                table (with --delete) or were copied (without): written
//                after the commit
//   "abandoned"  the "archiving" run before it did not delete its rows; its
//                container is gone
//   "recovered"  an unsettled container a person resolved as an archive
//                (earlier versions also wrote it for a container no line
//                named whose rows were gone from the table)
//   "unsettled"  the "archiving" run before it died and nothing can tell
//                whether its DELETE committed, or a container no line named
//                lacks rows that are gone from the table: it waits in
//                ".db_cold_tier_unsettled" for a person ("reason" says why),
//                and no run reuses its name
//   "work"       a run made the work folder ("folder_ino") and its mark,
//                which holds a token whose SHA-256 is "mark_sha256": no
//                table, no container; every reader here passes over it
// A line that names a container this build wrote carries
// "sidecar_sealed": true (engine/schema_seal.hpp): its sidecar was sealed,
// and is refused without its seal. Lines of older builds lack it.
// An archive exists for `query` and `status` once a record names its
// container as "archived" or "recovered", and stays one: no run removes a
// container the ledger has recorded.
//
// The watermark cursor of a table and column is the `wm_high` of the last
// record of theirs with action "archived". Each run selects only rows above
// the previous cursor in the database's own order of the column, so the last
// record holds the highest value; comparing the stored values here instead
// would rank by JSON type or code point ("9.5" above "10.0") and disagree
// with the database's order, re-archiving rows.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace qv5::db_cold_tier {

inline constexpr const char* LEDGER = ".db_cold_tier_ledger.jsonl";
// The folder inside the archive directory where unsettled containers wait.
inline constexpr const char* UNSETTLED_DIR = ".db_cold_tier_unsettled";

// `out_dir` and LEDGER joined by one slash (none added after a trailing
// slash; the bare name for an empty directory).
std::string ledger_path(const std::string& out_dir);

// The lines of ledger text split at LF, CR or CRLF (a final line ending
// adds no empty line). UnicodeDecodeError when the text is not UTF-8.
std::vector<std::string_view> ledger_lines(std::string_view text);

// Reads the ledger of `out_dir` line by line and checks its chain as it is
// read: `each` gets every line in order, its number (from 1, lines split by
// ledger_lines) and its record (null for a blank line), a record once its
// chain holds (`each` may move it out). The first line that does not hold (not a JSON object,
// without a text "chain", or a chain that its record and the line before do
// not give) is refused at once (InvalidFile naming the ledger and the line)
// and nothing after it is read; UnicodeDecodeError at the first line that is
// not UTF-8. A road answers only once this returns, so nothing is answered
// from a ledger that does not hold; memory is what `each` keeps and one line.
// False, without a call, when the ledger does not exist.
bool read_ledger(const std::string& out_dir, const std::function<void(size_t number, Json* record)>& each);

// The watermark cursor, or nullopt without a counting record (or when the
// last one holds null). A ledger that does not hold (read_ledger) and
// a counting record without `wm_high` are errors.
std::optional<Json> last_watermark(const std::string& out_dir, const std::string& table,
                                   const std::string& watermark);

// Every record of the ledger, in order, blank lines skipped; empty when
// the ledger does not exist. A ledger that does not hold is an error
// (read_ledger).
std::vector<Json> ledger_records(const std::string& out_dir);

// Whether `name` is a container name a run of `table` writes: table + "__"
// + 12 lower-case hex digits + ".qv5".
bool is_archive_name(const std::string& name, const std::string& table);

// The containers of `table` that exist for queries (see above), sorted in
// code-point order. Names that are not container names of the table are
// left out, so a ledger line cannot point a query outside the directory.
std::vector<std::string> archived_names(const std::string& out_dir, const std::string& table);

// Fails (InvalidFile naming the ledger and the containers) where an answer
// read from the ledger would leave a container's rows out unsaid: a
// container of `table` (of any table without one) stands in `out_dir` and no
// ledger line names it (a run names its container before it places it, so
// lines were lost: a ledger cut at a line's end, or put back from an older
// copy, still chains; or an earlier version left it), or its last line is
// its run's "archiving" one while no run holds the folder's lock (the run
// ended between its DELETE and its "archived" line, or the ledger lost its
// last lines). Asked by the roads that answer from the ledger (query,
// status); the archive run settles such a container instead.
void refuse_unanswerable_containers(const std::string& out_dir, const std::optional<std::string>& table);

// Appends `rec` (no "chain" member) with its chain value, under an exclusive
// lock of the file from reading the previous chain to the end of the write,
// so two runs appending at once still chain one after the other. A record
// whose JSON text would not read back as that same text (a value JSON has
// no form for) is a ValueError, and nothing is written. The ledger holds
// digests and watermarks of rows: it is left readable by no more than
// `described`, the bits of the file they come from (the database file, or
// a container made from it), allow.
// While a run holds its folder's ledger (a HeldLedger of that folder
// stands), the ledger must still be the one the run read: one replaced,
// removed, emptied or changed since is named (InvalidFile) and never
// written to or started afresh.
void append_ledger(const std::string& out_dir, const Json& rec, mode_t described);

// A run's hold on the ledger of `out_dir`, from its first read (the last
// line checked to be one an append can continue, as previous_chain checks
// it) to the end of the run: every append_ledger meanwhile goes onto that
// very file (LedgerHold). Taken under the folder's lock.
class HeldLedger {
 public:
  explicit HeldLedger(const std::string& out_dir);
  ~HeldLedger();
  HeldLedger(const HeldLedger&) = delete;
  HeldLedger& operator=(const HeldLedger&) = delete;

 private:
  std::string path_;
  bool first_ = false;  // the outermost hold of that ledger in this process
};

// Reads the whole ledger back (its chain checked, read_ledger) and fails
// (InvalidFile) unless its last record is `rec`, value for value as its JSON
// text gives them. A run that deletes rows asks it of its intent line before
// it commits the DELETE.
void check_last_record(const std::string& out_dir, const Json& rec);

}  // namespace qv5::db_cold_tier
