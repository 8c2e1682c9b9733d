#include "readers/query_command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "readers/qv5reader.hpp"
#include "readers/range_reader.hpp"

namespace qv5 {

namespace detail {

std::vector<std::string> split_all(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace detail

namespace {

BigInt stat_int(const Stats& stats, const std::string& key) {
  const Value& v = stats.at(key);
  if (v.is<int64_t>()) return BigInt(v.as<int64_t>());
  if (v.is<BigInt>()) return v.as<BigInt>();
  throw TypeError("statistic " + py_repr_str(key) + " is not an integer");
}

void out_write(std::FILE* f, BytesView s) {
  if (!s.empty() && std::fwrite(s.data(), 1, s.size(), f) != s.size())
    throw OSError(errno, "cannot write the query output", true);
}

// "error: <text>" on standard error, then the command ends with status 2.
[[noreturn]] void fail_with_status_2(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "error: %s\n", text.c_str());
  throw ExitRequest{2};
}

// The I/O figures are every byte read from the file (opening, names,
// blocks) against the file's size.
std::string stats_line(const Stats& s) {
  BigInt total = stat_int(s, "file_size");
  BigInt read = stat_int(s, "file_bytes_read");
  double factor = total.to_double() / std::max(read.to_double(), 1.0);
  return "# matched " + group_digits(stat_int(s, "matched")) + " rows | scanned " +
         stat_int(s, "groups_scanned").str() + "/" + stat_int(s, "total_groups").str() +
         " row-groups (skipped " + stat_int(s, "groups_skipped").str() + ") | read " +
         group_digits(read) + "/" + group_digits(total) + " B (" +
         format_fixed(factor, 0) + "x less I/O than full decode)\n";
}

// A column reference as the reader resolves it: an index, a digit text,
// else a name; an unknown name lists the names there are. A name written in
// double quotes (`named`) is a name, digits or not, as qv5 sql reads one.
int64_t resolve_ref(RangeReader& reader, const std::string& ref, bool named = false) {
  if (named) return reader.resolve_name(ref);
  // Digits that stand for no column, where a column is headed by them, are
  // refused saying how that column is named.
  try {
    const int64_t col = reader.resolve(ColumnRef(ref));
    detail::check_digits_position(ref, col, reader.column_names(), reader.meta().ncols);
    return col;
  } catch (const BadColumnReference& e) {
    // Digits after more than one "-" ("--5"): no number and no name.
    throw RequestRefused(e.plain());
  } catch (const ColumnOutOfRange&) {
    detail::check_digits_position(ref, std::nullopt, reader.column_names(), reader.meta().ncols);
    throw;
  }
}

}  // namespace

QueryResult query(const std::string& input_path, const QueryOptions& o) {
  const bool extracting = o.extract && !o.extract->empty();
  if (extracting) check_distinct_output(*o.extract, {input_path});
  // The limit only bounds printing; an extraction writes every row.
  if (o.limit < 0 && !extracting) throw RequestRefused("--limit must not be negative, got " + std::to_string(o.limit));
  // Read by ranges: the stream headers and small streams, the first cells
  // when a column is named, and the blocks the scan needs.
  std::optional<RangeReader> reader;
  try {
    reader.emplace(input_path);
  } catch (const NotQueryable&) {
    // The status every query command gives a file that is not queryable.
    std::fflush(stdout);
    const std::string said = detail::not_queryable_message(input_path, detail::Road::query, detail::Naming::as_given);
    std::fprintf(stderr, "error: %s\n", said.c_str());
    throw ExitRequest{3};
  }

  PredicateMap where;
  std::optional<std::vector<int64_t>> projection;
  try {
    // Conditions on one column meet as qv5 sql's do: "--where ts:5: --where
    // ts::9" is one range; a second of a kind is refused.
    detail::ConditionSet conditions;
    for (const auto& w : o.where.value_or(std::vector<std::string>{})) {
      // An empty bound is open ("ts::5" is ts up to 5).
      auto range = detail::colon_range(w);
      if (!range)
        fail_with_status_2("--where " + py_repr_str(w) +
                           " is not COL:LO:HI (a column and two bounds, either of which may be empty)");
      const int64_t col = resolve_ref(*reader, range->col, range->named);
      const std::vector<int>& types = reader->meta().coltypes;
      if (col >= 0 && static_cast<uint64_t>(col) < types.size())
        detail::check_colon_range(*range, types[static_cast<size_t>(col)]);
      conditions.add(col, std::move(range->pred), range->col);
    }
    for (const auto& e : o.eq.value_or(std::vector<std::string>{})) {
      const detail::CommandLineColumn column = detail::command_line_column(e, ':');
      if (column.sep == std::string::npos) fail_with_status_2("--eq " + py_repr_str(e) + " is not COL:VALUE");
      conditions.add(resolve_ref(*reader, column.text, column.named),
                     Predicate::equals(detail::typed_bound(e.substr(column.sep + 1))), column.text);
    }
    where = conditions.take();
    // An empty list names no column: it is no way of asking for all of them.
    if (o.select && o.select->empty()) throw RequestRefused("--select '' names no column");
    if (o.select) {
      projection.emplace();
      for (const auto& part : detail::split_all(*o.select, ',')) {
        // A part wholly in double quotes is a name, digits or not.
        const bool named = !part.empty() && part.front() == '"' &&
                           detail::quoted_name_end(std::string_view(part), 0) == part.size();
        projection->push_back(named ? resolve_ref(*reader, detail::quoted_name(part), true) : resolve_ref(*reader, part));
      }
    }
    // A column number past the table's columns is refused here, before
    // any block is read.
    detail::check_columns(where, projection, reader->meta());
  } catch (const UnknownColumn& e) {
    fail_with_status_2(e.plain());
  } catch (const KeyError& e) {
    // An ambiguous name: the message itself, not its repr.
    fail_with_status_2(e.key());
  } catch (const IndexError& e) {
    fail_with_status_2(e.what());
  } catch (const RequestRefused& e) {
    fail_with_status_2(e.what());
  }

  RefPredicates refs;
  for (const auto& [col, pred] : where) refs.emplace_back(ColumnRef(col), pred);
  std::optional<std::vector<ColumnRef>> select;
  if (projection) select.emplace(projection->begin(), projection->end());
  QueryResult r = reader->scan(refs, select);

  if (extracting) {
    // The header is no record, so no scan returns it; the extract starts
    // with it, each name as the source line holds it, and its lines end as
    // the source's do (scans drop the CR of a CR LF line end).
    const bool qcol = reader->kind() == "qcolumnar";
    const detail::ExtractSource source = detail::extract_source(*reader);
    const std::optional<std::vector<Bytes>>& names = source.header;
    std::optional<std::vector<Bytes>> header;
    if (names && projection && !projection->empty()) {
      header.emplace();
      for (int64_t c : *projection) header->push_back(names->at(static_cast<size_t>(c)));
    } else if (names) {
      header = names;
    } else if (!qcol && !r.rows.empty()) {
      header.emplace();
      for (size_t i = 0; i < r.rows.front().size(); ++i) header->push_back("c" + std::to_string(i));
    }
    detail::extract_rows(*o.extract, header, r.rows, o.backend, 9, source.delimiter, source.line_end, source.bom);
    std::string line = "extracted " + group_digits(static_cast<int64_t>(r.rows.size())) +
                       " matching rows -> " + *o.extract +
                       "  (a new verified, queryable .qv5 \xE2\x80\x94 source never rehydrated)\n";
    out_write(report_stream(), line);
  } else {
    size_t shown = std::min<size_t>(r.rows.size(), static_cast<size_t>(o.limit));
    std::string buf;
    for (size_t i = 0; i < shown; ++i) {
      const Row& row = r.rows[i];
      for (size_t c = 0; c < row.size(); ++c) {
        if (c) buf.push_back(',');
        buf += row[c];
      }
      buf.push_back('\n');
      if (buf.size() >= (1u << 20)) {
        out_write(stdout, buf);
        buf.clear();
      }
    }
    if (r.rows.size() > static_cast<size_t>(o.limit))
      buf += "... (" + group_digits(static_cast<int64_t>(r.rows.size())) + " rows total; showing " +
             std::to_string(o.limit) + ")\n";
    out_write(stdout, buf);
  }
  std::fflush(stdout);
  std::string line = stats_line(r.stats);
  if (auto note = detail::not_searched_note(r.stats)) line += "# " + *note + "\n";
  std::fputs(line.c_str(), stderr);
  return r;
}

namespace detail {

namespace {

// How the extract's text is split back into cells.
struct Layout {
  Bytes delim;
  bool quote_aware = false;
};

// Whether every record, its cells joined by `delim`, splits back into the
// same cells.
bool splits_back(const std::vector<Bytes>& header, const std::vector<Row>& rows,
                 const Bytes& delim, bool quote_aware) {
  Bytes line;
  auto same = [&](const std::vector<Bytes>& cells) {
    if (cells.empty()) return true;  // an empty line, read back as no cells
    line.clear();
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) line += delim;
      line += cells[i];
    }
    size_t i = 0;
    bool equal = detail::count_cells(line, delim, quote_aware) == cells.size();
    if (equal)
      detail::for_each_cell(line, delim, quote_aware, [&](BytesView c) { equal = equal && c == cells[i++]; });
    return equal;
  };
  if (!same(header)) return false;
  for (const Row& row : rows)
    if (!same(row)) return false;
  return true;
}

// Whether every line break of `cell` (a byte of `breaks`) lies inside the
// quoted field it opens with, where a quote-aware reading keeps it in the
// record.
bool breaks_inside_quotes(BytesView cell, const char* breaks) {
  size_t close = 0;  // one past the closing quote
  if (!cell.empty() && cell.front() == '"') {
    for (size_t i = 1; i < cell.size(); ++i) {
      if (cell[i] != '"') continue;
      if (i + 1 < cell.size() && cell[i + 1] == '"') {
        ++i;
        continue;
      }
      close = i + 1;
      break;
    }
  }
  return cell.find_first_of(breaks, close) == BytesView::npos;
}

Layout choose_layout(const std::vector<Bytes>& header, const std::vector<Row>& rows,
                     const Bytes& delimiter, const Bytes& line_end) {
  // A record of the source whose quoted field holds a line break is written
  // as the source held it; only a quote-aware reading keeps it one record.
  // Where the records end with a lone CR, a CR breaks a record as well.
  const char* line_breaks = line_end == "\r" ? "\r\n" : "\n";
  bool breaks = false;
  auto scan = [&](const std::vector<Bytes>& cells, const char* what) {
    for (const Bytes& c : cells) {
      if (c.find_first_of(line_breaks) == Bytes::npos) continue;
      if (!breaks_inside_quotes(c, line_breaks))
        throw ValueError(std::string("cannot extract ") + what + " that holds a line feed outside quotes");
      breaks = true;
    }
  };
  scan(header, "a column name");
  for (const Row& row : rows) scan(row, "a cell");
  std::vector<Bytes> candidates{delimiter};
  for (const char* d : {",", "\t", "|", ";", "\x1f"})
    if (d != delimiter) candidates.emplace_back(d);
  for (const Bytes& d : candidates) {
    if (d.empty()) continue;
    for (bool quote_aware : {false, true})
      if ((quote_aware || !breaks) && splits_back(header, rows, d, quote_aware)) return {d, quote_aware};
  }
  throw ValueError("cannot extract these cells: they hold every delimiter tried");
}

}  // namespace

ExtractSource extract_source(RangeReader& reader) {
  ExtractSource out;
  if (reader.kind() != "qcolumnar") {
    out.header = reader.column_names();
    return out;
  }
  out.delimiter = reader.meta().delim;
  // The first row as stored: a CR before its line end marks a CR LF table,
  // header or not (scans drop that CR from the cells they return).
  std::optional<std::vector<Bytes>> first = reader.header_cells();
  if (first && !first->empty() && !first->back().empty() && first->back().back() == '\r') {
    first->back().pop_back();
    out.line_end = "\r\n";
  }
  // A table of lone CR line ends keeps them.
  if (reader.meta().flags & QCOL_CR_ENDS) out.line_end = "\r";
  // So does one that opens with a byte-order mark, which no cell holds.
  out.bom = (reader.meta().flags & QCOL_BOM) != 0;
  if (reader.column_names()) out.header = std::move(first);
  return out;
}

void extract_rows(const std::string& out_path, const std::optional<std::vector<Bytes>>& header,
                  const std::vector<Row>& rows, int backend, int preset, const Bytes& delimiter,
                  const Bytes& line_end, bool bom) {
  const Layout layout = choose_layout(header.value_or(std::vector<Bytes>{}), rows, delimiter, line_end);
  // The rows wait as a table in a file without a name: it goes with the
  // descriptor on every way out, a SIGKILL included.
  UnnamedTempFile tmp;
  {
    Bytes buf;
    if (bom) buf.append(UTF8_BOM);
    auto record = [&](const std::vector<Bytes>& cells) {
      for (size_t i = 0; i < cells.size(); ++i) {
        if (i) buf += layout.delim;
        buf += cells[i];
      }
      buf += line_end;
      if (buf.size() >= (1u << 20)) {
        tmp.write(buf);
        buf.clear();
      }
    };
    if (header) record(*header);
    for (const auto& row : rows) record(row);
    tmp.write(buf);
  }
  CompressOptions opts;
  opts.preset = preset;
  opts.delimiter = layout.delim;
  opts.quote_aware = layout.quote_aware;
  opts.backend = backend;
  opts.keep_queryable = true;
  opts.label = "extracted-rows.csv";
  compress("qcolumnar", tmp.path(), out_path, opts);
}

}  // namespace detail
}  // namespace qv5
