// The archive run: the rows of one table whose watermark lies above the
// table's cursor and below a cut-off become one verified, queryable
// container in the archive directory; on request they are then deleted from
// the table, and the run is recorded in the directory's ledger.
//
// Files of a run, named by the table name (as the catalogue names it), "__"
// and the archive stamp (the first 12 hex digits of SHA-1 of
// "table:low:high", or of "table:low:high#n" when an unsettled container
// holds that name: a person may still record it, so its name is never
// reused):
//   <work>/<base>.csv        the export (no header)
//   <work>/<base>.qv5        the container while it is made and checked
//   <work>/<base>.chk        the container decoded again
//   <base>.qv5.schema.json   {"columns": [{"name": ...}, ...], "rows": n,
//                            "header": false, "null": "unquoted_empty"}
//   <base>.qv5               the container (qcolumnar, quote-aware, kept
//                            queryable), moved in once checked
// where <work> is the directory ".db_cold_tier_work" inside `out_dir`,
// removed at the end of every run. Its mark records each file the run
// makes there before the file is named, with the file's identity as made,
// and each file is the directory owner's, 0600 at most, from then on; the
// engine writes into those files, never a file of its own there. A NULL is
// written as the empty unquoted field and an empty text as "" (the
// sidecar's "null" says so; sidecars of older archives lack it, and their
// empty fields stand for either).
//
// Nothing is deleted from the table before the container has been decoded
// again and matched byte for byte with the export, and the DELETE must
// remove exactly the rows that were exported, or the transaction is rolled
// back. A run deletes only from a table that rolls back a DELETE not
// committed (SQLite and PostgreSQL always do; on MySQL and MariaDB the
// server says whether the table's engine supports transactions), whose
// DELETE changes no row beyond those it archived (no key of a table that
// cascades from it or sets NULL or a default, no trigger or rule on
// DELETE) and that the server lets the connection delete from: otherwise
// `delete_rows` is refused (RequestRefused) in one sentence naming why,
// nothing deleted. It is asked before anything is made, again in the run's
// transaction after its SELECT (whose locks keep the engine, triggers and
// rules as they are until the commit; on PostgreSQL a lock taken before
// the transaction's snapshot keeps out new referencing keys too), and once
// more after its DELETE, before its intent line (MariaDB lets another
// table add a key that cascades without waiting for the run: such a DELETE
// is rolled back). Every run writes a "placing" line naming its container
// before it puts the sidecar and the container beside the archives; with
// --delete it writes an "archiving" line (its intent) after its DELETE and
// before its commit, and the "archived" line after the commit; without,
// only the "archived" line. Until that line stands the container is no
// archive (query and status read only what the ledger names). From the
// "placing" line on, only settling (below) removes what the run placed:
// no signal clean-up does, and a run that fails before its intent line
// rolls back and closes itself by the same rule.
//
// A run holds an exclusive lock on `out_dir` from start to end, so runs
// into one directory follow one another, and first settles what a dead one
// left there for its table (a kill at any step leaves every row exactly
// once, in the table or in an archive, after the next run):
// - the work directory is removed when all it holds is what its run's
//   mark records making there, each still the file made; anything else
//   there (a user's file, whatever its name) is named and the run refused,
//   nothing done;
// - a "placing" line without a later line for its container: its run
//   wrote no intent line, so it never committed a DELETE, and the rows it
//   exported were deleted by no run. The container goes (unless an earlier
//   record made it an archive) and an "abandoned" line closes the run,
//   whatever the table holds. Where the container was placed and the table
//   cannot roll back a DELETE now, nothing says a DELETE its run began was
//   rolled back (an earlier version asked the engine only before its lock
//   wait): it is settled as a container no line names (below);
// - an "archiving" line without a later line for its container: its run
//   issued its DELETE, and only the server can say whether it committed
//   (below). Committed: the "archived" line is written for it. Rolled
//   back: the container goes and an "abandoned" line closes the intent.
//   Otherwise it is set aside unsettled (below), whatever the table holds;
// - a container of the table that no line names: a run names its container
//   before it places it, so an earlier version left it (one that wrote its
//   first line only after its DELETE) or the ledger lost lines (a copy of
//   the directory made without its hidden files), and nothing here can say
//   whether its run deleted its rows. Without a sidecar it is removed.
//   Otherwise the whole table is searched for its rows (below): all there,
//   it is removed. Any missing may have been deleted by the application or
//   by its run, and may exist nowhere else, so it is set aside unsettled
//   (below) for a person, never recorded on a guess;
// - a sidecar without its container is removed.
//
// Whether the dead run's DELETE committed only the server can say: on
// PostgreSQL the intent names the run's transaction and the server says
// whether it committed. Elsewhere, or once the server no longer remembers
// the transaction, nothing can, for any kind of key: rows under the same
// keys, or the same rows, written again after a committed DELETE (a replay,
// a backfill) leave the table as a DELETE that never committed does, and
// rows gone may have been deleted since. The table is then searched for the
// container's rows only to say what it holds. A row is found by what
// identifies it: the table's primary key, else a unique key whose columns
// refuse NULL (so a row updated since still counts as there), else, where
// the table has neither, the whole row, each counted as often as it stands
// (a late row at an archived watermark is no archived row; a row changed
// since reads as gone). A NULL in a key (SQLite lets NULL into a primary
// key that is not INTEGER) names no row: a container holding such a row
// cannot be looked up, and a row of the table with one matches none. The
// container goes aside into ".db_cold_tier_unsettled" with an
// "unsettled" line; queries, status and the cursor leave it out, and every
// run names it until `resolve_unsettled` (the `resolve` command) records
// it as an archive or removes it. The line's "in_table" says how many of its
// rows the table held (null when they cannot be looked up): only with none
// does the run offer `resolve --keep`, which checks again, and it offers
// `--drop` only beside which rows to put back should they exist nowhere
// else (its "key" names the columns rows were matched by, none for whole
// rows: a run deletes all its rows at once, so rows in the table that match
// its rows were written since. Without a key every row it holds goes back;
// by key, those whose key no row of the table has go back, and the others,
// whose keys the application's rows hold now, are saved apart from the
// decoded container).
//
// For tests of the above, ArchiveOptions::stop_at ends the process with
// status 137 (no clean-up, as a kill would) at a named step.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/json.hpp"
#include "engine/engine_ops.hpp"
#include "tools/db_cold_tier/connection.hpp"
#include "tools/db_cold_tier/sidecar.hpp"

namespace qv5::db_cold_tier {

struct ArchiveOptions {
  bool delete_rows = false;
  int64_t batch = 100000;
  // Receives the run's report line; standard output by default.
  std::function<void(const std::string&)> log;
  EngineOps engine = default_engine_ops();
  // A step at which the process ends at once: in the work folder
  // "work-folder" (made, not yet given its owner), "work-line" (the ledger
  // names it, no mark yet), and for each file it makes there (KIND
  // "export", "container", "check", "settle-check") "KIND-recorded" (the
  // mark records it, no name yet) and "KIND-made" (named, nothing written);
  // then "exported", "compressed",
  // "verified", "sidecar" (after the "placing" line and the sidecar),
  // "placed", "deleted", "intent", "committed", "recorded", "unsettled"
  // (after an "unsettled" line, before its container moves aside),
  // "settle-removed" (after settling removed a container whose run never
  // committed, before its "abandoned" line). Empty: none. The command line
  // takes it from QV5_DB_COLD_TIER_STOP_AT.
  std::string stop_at;
  // The permission bits of the file the rows come from (a SQLite
  // database): what the run writes of them (its archives, its work files)
  // is readable by no more than may read that file. 0666 for a server's.
  mode_t rows_mode = 0666;
};

// The sidecar member that says how NULL is written, and its one value.
inline constexpr const char* NULL_FORM_KEY = "null";
inline constexpr const char* NULL_FORM_UNQUOTED_EMPTY = "unquoted_empty";

// How a NULL and an empty text are written: apart (NULL the empty unquoted
// field, the empty text ""), or both as the empty field, as archives made
// before NULL was told apart hold them.
enum class NullForm { distinct, legacy };

// The CSV line of one row: fields by text_form, quoted (quotes doubled) when
// they hold a comma, a quote, CR or LF. NullForm::distinct: NULL the empty
// unquoted field, the empty text "" (a row of one NULL is an empty line).
// NullForm::legacy: both an empty field, and a row whose only field is
// empty written as "". With "\n".
std::string csv_line(const std::vector<DbValue>& row, NullForm form = NullForm::distinct);

// A text as a field of the export: quoted, quotes doubled, when it holds a
// comma, a quote, CR or LF; as it is otherwise.
std::string csv_field(const std::string& text);

// The archive stamp of a range; `again` > 0 gives the range's other stamps
// ("#again" appended to the hashed text), for when an unsettled container
// holds the first.
std::string archive_stamp(const std::string& table, const DbValue& low, const DbValue& high, unsigned again = 0);

// Runs one archive. Returns the run record (as appended to the ledger, without
// "chain"), or {"table", "action": "noop", "rows": 0} when the range is empty.
// The engine's refusal (ExitRequest) passes after the clean-up.
// RequestRefused, nothing deleted, for `delete_rows` on a table whose
// DELETE could not be rolled back, would change other rows or is not
// allowed (see above).
//
// Before any row is read, the table and the watermark column are named as
// the catalogue names them (catalog.hpp: files, ledger lines and the record
// use those names) and `before` becomes a value of the column's type
// (cutoff.hpp), bound as that type in the SELECT and the DELETE, as is the
// cursor; `before` is recorded as given. RequestRefused, nothing done, for
// a table or column that is not there, a cut-off the column cannot hold,
// and a column no cut-off is read as. On a text column the first line
// logged says that the cut-off compares as text and how many rows lie
// below it.
Json archive(Connection& conn, const std::string& table, const std::string& watermark,
             const DbValue& before, const std::string& out_dir, const ArchiveOptions& options = {});

// The last records of the table's containers that are unsettled (see above),
// in name order.
std::vector<Json> unsettled_records(const std::string& out_dir, const std::string& table);

// Resolves an unsettled container: `keep` (its run's DELETE committed) moves
// it back and records it "recovered", an archive for queries; otherwise (its
// rows are in the table, or were deleted on purpose) it is removed with an
// "abandoned" line. ValueError when `name` is not unsettled. Returns the
// record written.
//
// `keep` asks `conn` (the table's database; required) and reads the
// table's recorded archives first: when any row of the container is in the
// table or in one of them (by key, or as whole rows where the table has no
// primary or unique key; see above), or its rows cannot be looked up,
// recording it would read rows twice, so it refuses (ValueError naming how
// many rows and where) and changes nothing.
Json resolve_unsettled(const std::string& out_dir, const std::string& table, const std::string& name, bool keep,
                       const std::function<void(const std::string&)>& log, Connection* conn = nullptr);

}  // namespace qv5::db_cold_tier
