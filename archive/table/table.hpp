// Appendable tables: a directory of immutable queryable segments under one
// JSON manifest that also carries a hash-chained log of every change.
//
//   dir/_manifest.json     {created, segments, events, next_id}, written
//                          whole and atomically on every change
//   dir/seg_000000.qv5 ... one queryable columnar container per appended
//                          batch (or per compaction), never rewritten
//
// Each event's `chain` is the SHA-256 of prev|op|detail|at, starting from
// "genesis", so rewriting, reordering or removing a past event shows.
//
// Writers take an exclusive lock on the directory for a whole append or
// compaction (id, segment, manifest, event) and first take over whatever
// another writer saved meanwhile, so concurrent appends all land. A bare
// save refuses (and writes nothing) when the manifest on disk is no longer
// the text this object loaded or last saved. The writer holding the lock
// removes temp files (".qv5-*.tmp") that killed writers left.
// Every road that reads or extends the table (scans, statistics, time
// travel, extraction, compaction, append, attestation) passes the same one
// verified open first (check / open_verified), digests included; a table
// made by the constructor has its manifest from the start, so a folder
// without one is never a table. A count the table answers is the segments'
// own, read from what the open checked, never the manifest's figure.
// Segment names are taken from the manifest only in the exact form
// "seg_" + digits + ".qv5"; anything else is refused before a file is read,
// hashed or deleted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/record_chain.hpp"
#include "readers/reader_common.hpp"

namespace qv5 {

inline constexpr const char* MANIFEST = "_manifest.json";

// The directory that holds this library; append runs the `qv5` program of
// the build or install beside it (HERE/../bin/qv5).
std::string table_here();

// Lines of a batch file: its line feeds, plus one for a last line without.
int64_t _count_rows(const std::string& csv_path);

// "seg_" + id zero-filled to six digits + ".qv5".
std::string segment_file_name(int64_t id);

// Whether the first line of the segment at `path` is its header (names, no
// row), as every reader of the segment judges it.
bool segment_has_header(const std::string& path);

// `name` when it is a segment file name as the table writes it
// ("seg_" digits ".qv5"); ValueError otherwise.
const std::string& checked_segment_name(const std::string& name);

// What the verified open of a table found. Every list is empty and
// `chain_ok` true when the table is sound.
struct TableVerdict {
  // Listed segments whose file is missing, or whose bytes are not what the
  // manifest and the history both recorded for them.
  std::vector<std::string> mismatched;
  // Other faults of the listed segments (one that does not read, a size or
  // a row count other than its record's), as sentences.
  std::vector<std::string> contents;
  bool chain_ok = true;
  // The manifest's list against what its history says the table holds (an
  // entry twice, one left out, one the history never made), and the
  // manifest's own form (a member the table never writes, one it always
  // writes missing), as sentences.
  std::vector<std::string> history;
  // Whether the manifest holds the members the table writes and no other;
  // when not, the open judged nothing else (the lists above hold only that).
  bool form_ok = true;
  // The records the listed segments that read hold, as the scans count
  // them: what the table's row counts answer.
  int64_t rows = 0;
  // Every fault as one sentence naming the table or the segment, in the
  // order found.
  std::vector<std::string> faults;
  bool sound() const { return faults.empty(); }
};

class AppendableTable {
 public:
  explicit AppendableTable(const std::string& directory,
                           std::optional<int64_t> row_group = std::nullopt);

  std::string dir;
  std::optional<int64_t> row_group;
  std::string mpath;
  Json manifest;

  Json _load();
  void _save();
  int64_t _next_id();
  void _chain(const std::string& op, const std::string& detail);
  bool verify_chain() const;

  // Compresses the batch into a new segment and records it; returns the
  // record. Its `rows` are the segment's records as the scans count them: a
  // header line is none, a quoted cell's line breaks add none.
  Json append_csv(const std::string& csv_path, bool header = false);

  // The verified open every road that reads or extends the table passes
  // first: the manifest is on disk and holds the members the table writes
  // and no other, its event chain recomputes, its list is exactly the
  // segments its history holds (once each, in order), and each listed
  // segment exists, reads, and has the size its record says and the sha256
  // its record and its event both recorded. A record's `rows` is the
  // segment's record count, or (written by an older build) the line count
  // of the decoded segment; the counts the table answers are the segment's
  // records either way. A segment checked once is not read again while it
  // stays the same file (device, inode, size, modification time) under the
  // same record. Refuses what is not a table ("not a table: DIR (...)");
  // throws what the manifest's own form gets wrong in a member it reads (a
  // member of another type, a segment name the table never writes).
  TableVerdict check() const;
  // check(), refusing a table that is not sound: InvalidFile with the first
  // fault's sentence.
  void open_verified() const;

  std::vector<std::string> segment_paths() const;
  // segments, rows, bytes, as the open vouches for them: the rows are the
  // records the segments hold, the bytes their sizes.
  Stats stats() const;
  // The segment paths right after event `event_idx` (-1: before the first),
  // every file checked against the digest its event recorded.
  std::vector<std::string> segments_as_of(int64_t event_idx) const;
  // A segment the manifest lists that does not read as a queryable container
  // is an InvalidFile naming it: the table is damaged, not smaller.
  QueryResult scan(const RefPredicates& where = {},
                   const std::optional<std::vector<ColumnRef>>& select = std::nullopt) const;
  QueryResult scan_as_of(int64_t event_idx, const RefPredicates& where = {},
                         const std::optional<std::vector<ColumnRef>>& select = std::nullopt) const;
  // Writes the matching rows to a new queryable container; out, rows, matched.
  Stats extract(const std::string& out_qv5, const RefPredicates& where = {},
                const std::optional<std::vector<ColumnRef>>& select = std::nullopt,
                std::optional<int64_t> as_of = std::nullopt) const;
  // Merges the first `upto` segments (all when absent) into one; the merged
  // record, or nullopt when `upto` is below 2. A later batch's header line
  // that repeats the first batch's is left out. Refused, table unchanged,
  // when the merged segment would not answer every scan as its parts did:
  // the same column count, names and types, the same rows in order, the
  // same kind of values per column and the same lines left unsearched (a
  // header-less batch before a headed one, another header, delimiter or
  // column count, integers joined with decimals or words).
  std::optional<Json> compact(std::optional<int64_t> upto = std::nullopt);
  bool verify_immutable() const;

 private:
  // Under the lock: loads the manifest again when another writer saved since.
  void refresh_locked();
  // _save with the lock already held.
  void save_locked();
  // The manifest text on disk as loaded or last saved; nullopt when there was
  // none.
  std::optional<std::string> disk_text_;
  // Segments the open found sound, by name: what the file was, what its
  // record said then, and the records it holds.
  struct Vouched {
    WalkedFile file;
    std::string sha256;
    int64_t rows = 0, bytes = 0;
    int64_t held = 0;
  };
  mutable std::map<std::string, Vouched> vouched_;
};

// A projection given as one text: its ","-separated names, trimmed.
std::vector<ColumnRef> split_select(const std::string& text);

// The display form {'id': 0, 'file': 'seg_000000.qv5', ...} of a flat record.
std::string record_repr(const Json& record);
// A statistics map as one-line JSON text.
std::string stats_json(const Stats& stats);

}  // namespace qv5
