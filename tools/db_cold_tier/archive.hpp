// The archive run: the rows of one table whose watermark lies above the
// table's cursor and below a cut-off become one verified, queryable
// container in the archive directory; on request they are then deleted from
// the table, and the run is recorded in the directory's ledger.
//
// Files of a run, all in `out_dir`, named by the table name, "__" and the
// archive stamp (the first 12 hex digits of SHA-1 of "table:low:high"):
//   <base>.csv               the export (no header), removed at the end
//   <base>.qv5               the container (qcolumnar, quote-aware, kept
//                            queryable)
//   <base>.chk               the container decoded again, removed at the end
//   <base>.qv5.schema.json   {"columns": [{"name": ...}, ...], "rows": n,
//                            "header": false}
//
// Nothing is deleted from the table before the container has been decoded
// again and matched byte for byte with the export, and the DELETE must
// remove exactly the rows that were exported, or the transaction is rolled
// back. Until the run is committed, a failure leaves no file of its own
// behind; a container that was there before the run is never replaced by
// other rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/json.hpp"
#include "engine/engine_ops.hpp"
#include "tools/db_cold_tier/connection.hpp"

namespace qv5::db_cold_tier {

struct ArchiveOptions {
  bool delete_rows = false;
  int64_t batch = 100000;
  // Receives the run's report line; standard output by default.
  std::function<void(const std::string&)> log;
  EngineOps engine = default_engine_ops();
};

// The CSV line of one row: fields by text_form, quoted (quotes doubled) when
// they hold a comma, a quote, CR or LF; null an empty field; a row whose only
// field is empty written as "" so that it is not an empty line. With "\n".
std::string csv_line(const std::vector<DbValue>& row);

// A text as a field of the export: quoted, quotes doubled, when it holds a
// comma, a quote, CR or LF; as it is otherwise.
std::string csv_field(const std::string& text);

// The archive stamp of a range.
std::string archive_stamp(const std::string& table, const DbValue& low, const DbValue& high);

// Runs one archive. Returns the run record (as appended to the ledger, without
// "chain"), or {"table", "action": "noop", "rows": 0} when the range is empty.
// The engine's refusal (ExitRequest) passes after the clean-up.
Json archive(Connection& conn, const std::string& table, const std::string& watermark,
             const DbValue& before, const std::string& out_dir, const ArchiveOptions& options = {});

}  // namespace qv5::db_cold_tier
