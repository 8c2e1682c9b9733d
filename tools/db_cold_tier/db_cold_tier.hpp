// The database cold tier: cold rows of a PostgreSQL, MySQL/MariaDB or SQLite
// table move into verified, queryable containers (archive.hpp), recorded in
// a hash-chained ledger (ledger.hpp) and queried in place (query.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/db_cold_tier/archive.hpp"
#include "tools/db_cold_tier/connection.hpp"
#include "tools/db_cold_tier/ledger.hpp"
#include "tools/db_cold_tier/query.hpp"

namespace qv5::db_cold_tier {

// The `--where` texts of a query as its predicate map, in order. Texts on
// one column hold together: a lower bound and an upper one make one range;
// a second equality, or a second bound of one kind, is refused
// (RequestRefused "a second condition of this kind on 'id' ..."), as `qv5
// sql` refuses it. "col=VALUE" is an equality,
// "col=LO..HI" a range, an empty bound open; the value and bounds stay texts,
// read per archive as its column's type (query.hpp). RequestRefused for a
// text without "=" or with nothing before it.
WhereMap parse_where_options(const std::vector<std::string>& texts);

// The rows `query` prints when --limit is not given.
inline constexpr int64_t QUERY_LIMIT = 50;

// The summary line of a query printed with `limit`: "-- N rows from M
// archive(s)", or, when the limit cut the answer, "-- N of T rows from M
// archive(s) (cut by ...)".
std::string query_summary(const ArchiveQueryResult& r, int64_t limit);

// The command line (arguments after the program name); returns the status.
int db_cold_tier_main(const std::vector<std::string>& args);

}  // namespace qv5::db_cold_tier
