// The `db_cold_tier` command line: `archive` (one run against a database),
// `query` (over the archives of a table) and `status` (the ledger's runs).
// Errors are not caught here: the program's frame reports them.
#include "tools/db_cold_tier/db_cold_tier.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"
#include "readers/reader_common.hpp"

namespace qv5::db_cold_tier {

namespace {

// A ledger value as the status line shows it: text as it is, numbers in
// their JSON form, a double JSON has no number for as the run's line
// showed it ("-inf").
std::string shown(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains(NON_FINITE_KEY)) return text_form(from_json(v));
  return json_dumps(v);
}

const Json& member(const Json& rec, const char* key) {
  const Json* v = json_member(rec, key);
  if (!v) throw KeyError(key);
  return *v;
}

std::string status_line(const Json& rec) {
  const Json& rows = member(rec, "rows");
  if (!rows.is_number_integer()) throw TypeError("\"rows\" of a ledger record is not an integer");
  const std::string count = rows.is_number_unsigned() ? group_digits(BigInt::from_u128(rows.get<uint64_t>()), 8)
                                                      : group_digits(rows.get<int64_t>(), 8);
  return pad_right_cp(shown(member(rec, "table")), 20) + " [" + shown(member(rec, "wm_low")) + ".." +
         shown(member(rec, "wm_high")) + "]  " + count + " rows  " + shown(member(rec, "ratio")) + "x  " +
         shown(member(rec, "qv5"));
}

void status(const std::string& out_dir) {
  // A missing or mistyped folder read as one without a ledger would answer
  // as an empty one does.
  check_folder_input(out_dir);
  refuse_unanswerable_containers(out_dir, std::nullopt);
  const std::string path = ledger_path(out_dir);
  if (!path_exists(path)) {
    out_line("no archives yet");
    return;
  }
  // Nothing is shown before the whole chain holds: the listing waits here,
  // and of the containers only those whose last record leaves them
  // unsettled (by table, then name), so memory is what the answer holds.
  std::string listing;
  std::map<std::pair<std::string, std::string>, std::string> unsettled;
  // A record status cannot show ends the listing there, after what came
  // before it, as a ledger read to its end first showed it.
  const auto fail_after_listing = [&] {
    if (!listing.empty()) out_line(listing);
  };
  read_ledger(out_dir, [&](size_t number, Json* record) {
    // A blank line is an error here, unlike in the cursor lookup: the
    // listing should show that the ledger was edited.
    if (!record) {
      fail_after_listing();
      throw InvalidFile(path + " line " + std::to_string(number) + " is blank, and no run writes one (the "
                        "ledger was edited)");
    }
    const Json& rec = *record;
    const Json* action = json_member(rec, "action");
    const bool is_action = action && action->is_string();
    // Only what the ledger records as archived is there for queries: an
    // "archiving" line is a run that had not finished.
    if (is_action && (action->get<std::string>() == "archived" || action->get<std::string>() == "recovered")) {
      std::string line;
      try {
        line = status_line(rec);
      } catch (const std::exception&) {
        fail_after_listing();
        throw;
      }
      if (!listing.empty()) listing += '\n';
      listing += line;
    }
    const Json* table = json_member(rec, "table");
    const Json* name = json_member(rec, "qv5");
    if (table && table->is_string() && name && name->is_string()) {
      std::pair<std::string, std::string> key{table->get<std::string>(), name->get<std::string>()};
      if (is_action && action->get<std::string>() == "unsettled")
        unsettled[std::move(key)] = shown(rec.value("reason", Json("")));
      else
        unsettled.erase(key);
    }
  });
  if (!listing.empty()) out_line(listing);
  for (const auto& [key, reason] : unsettled)
    err_line("UNSETTLED " + key.second + " of " + key.first + " (not counted above): " + reason +
             "; see db_cold_tier resolve");
}

// "col=VALUE" (equality) or "col=LO..HI" (a range, either bound empty for
// an open end), the value and the ends read as every command line reads
// them (a number form is that number, any other text a literal); each
// archive reads a literal as its own column's type (query.hpp).
// The column is written as qv5 sql writes one: in double quotes a name
// (digits too, and it may hold '='), bare digits a position; it is kept as
// written and read against the table's columns by the query.
std::pair<std::string, Predicate> parse_where(const std::string& text) {
  const detail::CommandLineColumn col = detail::command_line_column(text, '=');
  const size_t eq = col.sep;
  if (eq == std::string::npos)
    throw RequestRefused("--where " + py_repr_str(text) + " has no '=': give col=VALUE or col=LO..HI");
  const std::string column = text.substr(0, eq);
  if (column.empty()) throw RequestRefused("--where " + py_repr_str(text) + " names no column: give col=VALUE or col=LO..HI");
  const std::string value = text.substr(eq + 1);
  if (std::optional<Predicate> range = detail::dots_range(value)) return {column, std::move(*range)};
  return {column, Predicate::equals(detail::typed_bound(value))};
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) line += ',';
    line += cells[i];
  }
  return line;
}

}  // namespace

std::string query_summary(const ArchiveQueryResult& r, int64_t limit) {
  std::string line = "-- " + std::to_string(r.rows.size());
  const bool cut = r.matched > r.rows.size();
  if (cut) line += " of " + std::to_string(r.matched);
  line += " rows from " + std::to_string(r.per_file.size()) + " archive(s)";
  if (cut)
    line += limit == QUERY_LIMIT ? " (cut by the --limit, " + std::to_string(limit) + " by default)"
                                 : " (cut by --limit " + std::to_string(limit) + ")";
  return line;
}

WhereMap parse_where_options(const std::vector<std::string>& texts) {
  WhereMap where;
  // What each column already has: an equality, a lower and an upper bound.
  struct Given {
    bool eq = false, lo = false, hi = false;
  };
  std::map<std::string, Given> given;
  for (const std::string& text : texts) {
    auto [column, pred] = parse_where(text);
    // Two spellings of one name ("Id", "ID") are one column's conditions.
    for (const auto& [named, had] : where)
      if (qv5::detail::same_column_name(named, column)) column = named;
    const bool eq = pred.kind == Predicate::Kind::eq;
    const bool lo = !eq && !std::holds_alternative<std::monostate>(pred.lo);
    const bool hi = !eq && !std::holds_alternative<std::monostate>(pred.hi);
    Given& had = given[column];
    // Conditions on one column hold together (AND), so a lower bound and
    // an upper one given apart make one range; a second equality or bound
    // of one kind would leave one of them unapplied.
    if (had.eq || (eq && (had.lo || had.hi)) || (lo && had.lo) || (hi && had.hi))
      throw RequestRefused("--where " + py_repr_str(text) + ": a second condition of this kind on " +
                           py_repr_str(column) + " (give a column one = or at most one lower and one upper bound)");
    if (const Predicate* before = where.find(column); before && !eq) {
      // The range so far keeps the bound this one leaves open.
      if (!lo) pred.lo = before->lo;
      if (!hi) pred.hi = before->hi;
    }
    had.eq = had.eq || eq;
    had.lo = had.lo || lo;
    had.hi = had.hi || hi;
    where.set(column, std::move(pred));
  }
  return where;
}

int db_cold_tier_main(const std::vector<std::string>& args) {
  argparse::ArgumentParser parser("db-cold-tier", "auto-tier cold DB rows into queryable QV-5");
  auto& commands = parser.add_subparsers("cmd", true);
  auto& a = commands.add_parser("archive");
  a.add_argument("--dsn").required().help("postgresql://\u2026 | mysql://\u2026 | <sqlite path>");
  a.add_argument("--table").required();
  a.add_argument("--watermark").required().help("monotonic cold-cut column (ts / id)");
  a.add_argument("--before").required().help("archive rows with watermark < this");
  a.add_argument("--out").required().output_folder().help("archive directory");
  a.add_argument("--delete").flag().help("delete archived rows from source");
  a.add_argument("--batch").count().default_value(int64_t(100000));
  a.add_argument("--busy-timeout")
      .decimal()
      .default_value(std::string("30"))
      .help("seconds a SQLite statement waits for another connection's lock (default 30)");
  auto& q = commands.add_parser("query");
  q.add_argument("--out").required().input_folder();
  q.add_argument("--table").required();
  q.add_argument("--where").append().help("col=VALUE  or  col=LO..HI");
  q.add_argument("--select").help("comma-separated columns");
  q.add_argument("--limit")
      .integer()
      .default_value(QUERY_LIMIT)
      .help("rows to print at most (default 50); 0 prints only the count, and the summary line says when the "
            "limit cuts the answer");
  commands.add_parser("status").add_argument("--out").required().input_folder();
  auto& r = commands.add_parser("resolve", "record or remove a container whose run's outcome is unknown");
  r.add_argument("--out").required().input_folder();
  r.add_argument("--table").required();
  r.add_argument("--qv5").required().help("the unsettled container's name");
  r.add_argument("--dsn").help("the table's database, which --keep asks (postgresql://\u2026 | mysql://\u2026 | <sqlite path>)");
  r.add_argument("--busy-timeout")
      .decimal()
      .default_value(std::string("30"))
      .help("seconds a SQLite statement waits for another connection's lock (default 30)");
  r.add_argument("--keep").flag().help(
      "its run deleted the rows: record it as an archive (needs --dsn; refused while any of its rows is in the "
      "table or an archive)");
  r.add_argument("--drop").flag().help("its rows are in the table or were meant to go: remove it");
  const argparse::Namespace ns = parser.parse_args(args);

  const std::string& cmd = ns.str("cmd");
  if (cmd == "archive") {
    ArchiveOptions options;
    options.delete_rows = ns.flag("delete");
    options.batch = ns.integer("batch");
    // The tests end a run at a named step, as a kill there would.
    if (const char* step = std::getenv("QV5_DB_COLD_TIER_STOP_AT")) options.stop_at = step;
    const double busy = ns.opt_decimal("busy_timeout").value_or(30.0);
    if (!(busy >= 0 && busy <= 86400)) a.error("--busy-timeout must be between 0 and 86400 seconds");
    std::unique_ptr<Connection> conn = connect(ns.str("dsn"), static_cast<int64_t>(busy * 1000));
    // The connection closes on every way out, the engine's refusal included;
    // without a commit its transaction is discarded.
    struct Closer {
      Connection& c;
      ~Closer() { c.close(); }
    } closer{*conn};
    if (conn->driver_name() == SQLITE_DRIVER) {
      struct stat st;
      if (::stat(sqlite_path_of(ns.str("dsn")).c_str(), &st) == 0) options.rows_mode = st.st_mode & 0666;
    }
    archive(*conn, ns.str("table"), ns.str("watermark"), db_text(ns.str("before")), ns.str("out"), options);
    return 0;
  }
  if (cmd == "query") {
    if (ns.integer("limit") < 0) q.error("--limit must be at least 0 (0 prints only the count)");
    const WhereMap where = parse_where_options(ns.opt_list("where").value_or(std::vector<std::string>{}));
    std::vector<std::string> select;
    // An empty list names no column: it is no way of asking for all of
    // them, as on the readers.
    if (auto s = ns.opt_str("select"); s && s->empty()) throw RequestRefused("--select '' names no column");
    if (auto s = ns.opt_str("select"); s) select = split_commas(*s);
    ArchiveQueryResult r;
    try {
      r = query(ns.str("out"), ns.str("table"), where, select, ns.integer("limit"));
    } catch (const UnknownColumn& e) {
      // A column no archive has is the request's fault, said as the readers
      // say it.
      throw RequestRefused(e.plain());
    }
    out_line(joined(r.columns));
    for (const Row& row : r.rows) out_line(joined(row));
    err_line(query_summary(r, ns.integer("limit")));
    for (const Json& rec : unsettled_records(ns.str("out"), ns.str("table")))
      err_line("-- note: " + shown(rec.value("qv5", Json(""))) + " is unsettled and not read here (" +
               shown(rec.value("reason", Json(""))) + "); see db_cold_tier resolve");
    for (const std::string& path : r.unchecked_sidecars) err_line("-- note: " + unchecked_names_note(path));
    if (r.unsearchable_lines > 0)
      err_line("-- note: " + std::to_string(r.unsearchable_lines) +
               " line(s) in these archives cannot be searched (fields with line breaks); qv5 decompress "
               "restores them");
    return 0;
  }
  if (cmd == "resolve") {
    if (ns.flag("keep") == ns.flag("drop")) r.error("one of the arguments --keep --drop is required");
    const auto log = [](const std::string& line) { out_line(line); };
    // A refusal (not unsettled, or --keep would read rows twice) changed
    // nothing and is a person's answer, not a fault: said as one.
    const auto refused = [](const ValueError& e) {
      err_line(std::string("error: ") + e.what());
      return 1;
    };
    if (!ns.flag("keep")) {
      try {
        resolve_unsettled(ns.str("out"), ns.str("table"), ns.str("qv5"), false, log);
      } catch (const ValueError& e) {
        return refused(e);
      }
      return 0;
    }
    // Keeping is checked against the table: rows of the container still
    // there, or archived since, would be read twice.
    const std::optional<std::string> dsn = ns.opt_str("dsn");
    if (!dsn || dsn->empty())
      r.error("--keep needs --dsn, the table's database: a container is kept only when none of its rows is there");
    const double busy = ns.opt_decimal("busy_timeout").value_or(30.0);
    if (!(busy >= 0 && busy <= 86400)) r.error("--busy-timeout must be between 0 and 86400 seconds");
    std::unique_ptr<Connection> conn = connect(*dsn, static_cast<int64_t>(busy * 1000));
    struct Closer {
      Connection& c;
      ~Closer() { c.close(); }
    } closer{*conn};
    try {
      resolve_unsettled(ns.str("out"), ns.str("table"), ns.str("qv5"), true, log, conn.get());
    } catch (const InvalidFile&) {
      // A file that does not hold (its sidecar refused) is no person's
      // answer: status 2, as every road that reads it gives.
      throw;
    } catch (const ValueError& e) {
      return refused(e);
    }
    return 0;
  }
  status(ns.str("out"));
  return 0;
}

}  // namespace qv5::db_cold_tier
