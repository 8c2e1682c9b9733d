#include "interop/duckdb/duckdb_bridge.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iostream>

#include <arrow/api.h>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/numfmt.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"
#include "interop/common/arrow_status.hpp"
#include "readers/qv5reader.hpp"

namespace qv5::duckdb_bridge {

using arrow_status::check;
using arrow_status::take;

namespace {

// The Arrow type a column becomes: DuckDB holds Date as DATE and Timestamp
// as TIMESTAMP, as its read_csv types such a column, so that its own
// comparisons are those of dates and times.
enum class Target { Int, Double, String, Date, Timestamp };

Target target_of(const std::string& word) {
  if (word == "int") return Target::Int;
  if (word == "double" || word == "float") return Target::Double;
  return Target::String;
}

const char* duckdb_type_of(const std::string& qv5_type) {
  return qv5_type == "int" ? "BIGINT" : qv5_type == "dec" ? "DOUBLE" : "VARCHAR";
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string shown(BytesView cell) { return py_repr_str(qv5::detail::cell_text(cell)); }

// One column's cells as the table takes them; nullopt is null.
using Cells = std::vector<std::optional<Bytes>>;

// One column's values and the type a CSV or JSON reader gives the column:
// a number type only when every value reads as a number that reads back as
// what the file says (value_kind: "081109" stays text), integers as
// integers.
struct ColumnValues {
  Cells cells;
  Target target = Target::String;
  // A text column whose values are all whole numbers, some past 64 bits:
  // DuckDB holds it as HUGEINT, so that it compares as numbers, exactly, as
  // every other road compares it.
  bool huge = false;
};

// The name of the field metadata that asks DuckDB to hold a text column as
// HUGEINT.
constexpr const char* kDuckType = "qv5.duckdb_type";

// The digits of a whole number that HUGEINT holds: a canonical integer of up
// to 38 digits, with the blanks before it that a CSV reader passes over, as
// every other road reads it; none for any other value. A CSV reader holds
// such a number as a double, which takes no blank after its digits: a
// column with one is text to it, and to every road.
std::optional<BytesView> huge_int(BytesView v) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  const size_t digits = v.size() - (!v.empty() && v.front() == '-' ? 1 : 0);
  if (digits > 38 || !qv5::detail::is_canonical_int(v)) return std::nullopt;
  return v;
}

// The values of one column. A delimited archive's cells are the values a
// CSV reader gives (`last` for the archive's last column, whose cells may
// end in the CR of a CR LF line end), an empty cell null. An NDJSON
// archive's cells are JSON values: a string is its decoded text (and makes
// the column text), null is null, any other value its JSON text.
ColumnValues column_values(const std::vector<Row>& rows, size_t pos, bool last, bool csv, TimeKind time) {
  ColumnValues out;
  out.cells.reserve(rows.size());
  qv5::detail::KindJudge judge;
  qv5::detail::CsvColumnJudge csv_judge;
  bool text = false, whole = true, any = false;
  for (const Row& r : rows) {
    BytesView raw = r[pos];
    if (!csv) {
      if (raw == "null") {
        out.cells.emplace_back(std::nullopt);
      } else if (std::optional<Bytes> v = raw.empty() || raw.front() != '"' ? std::nullopt
                                                                            : qv5::detail::json_string_value(raw)) {
        text = true;
        out.cells.emplace_back(std::move(*v));
      } else {
        if (!text) judge.add(raw);
        whole = whole && huge_int(raw).has_value();
        any = true;
        out.cells.emplace_back(Bytes(raw));
      }
      continue;
    }
    if (last && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.empty()) {
      out.cells.emplace_back(std::nullopt);
      continue;
    }
    Bytes v = qv5::detail::csv_value(raw);
    // A quoted empty cell is null too, as read_csv reads it and as the
    // query's judgement skips it.
    if (v.empty()) {
      out.cells.emplace_back(std::nullopt);
      continue;
    }
    // The column is typed as the query judges it (CsvColumnJudge, and
    // `time`, column_time_kind, for a column of dates or times).
    csv_judge.add(v);
    whole = whole && huge_int(v).has_value();
    any = true;
    out.cells.emplace_back(std::move(v));
  }
  if (csv && csv_judge.past64()) {
    // Whole numbers alone that HUGEINT holds are held exactly; beside
    // decimals, or past 38 digits, they are doubles, as read_csv holds them.
    const bool numbers = csv_judge.numbers();
    out.huge = numbers && whole;
    out.target = numbers && !whole ? Target::Double : Target::String;
    return out;
  }
  const qv5::detail::ValueKind kind = text ? qv5::detail::ValueKind::text : csv ? csv_judge.others().kind() : judge.kind();
  out.huge = !text && any && whole && kind == qv5::detail::ValueKind::text;
  out.target = kind == qv5::detail::ValueKind::integer   ? Target::Int
               : kind == qv5::detail::ValueKind::decimal ? Target::Double
                                                         : Target::String;
  if (csv && out.target == Target::String && !out.huge) {
    switch (time) {
      case TimeKind::date: out.target = Target::Date; break;
      case TimeKind::timestamp: out.target = Target::Timestamp; break;
      default: break;  // timestamps with a zone, and dates read by a detected format, stay text
    }
  }
  return out;
}

// A value of a column of dates or times; ValueError for one the kind does
// not take. DuckDB's infinities are its own: a date's is the largest day.
int64_t time_cell(const Bytes& v, TimeKind kind) {
  const std::optional<int64_t> t = qv5::detail::time_value(v, kind);
  if (!t) throw ValueError("not a date or time: " + shown(v));
  if (kind == TimeKind::date && (*t == INT64_MAX || *t == -INT64_MAX)) return *t > 0 ? INT32_MAX : -INT32_MAX;
  return *t;
}

std::shared_ptr<arrow::Array> convert(const Cells& cells, Target target) {
  const int64_t n = static_cast<int64_t>(cells.size());
  switch (target) {
    case Target::Int: {
      arrow::Int64Builder b;
      check(b.Reserve(n));
      for (const auto& c : cells) {
        if (c)
          b.UnsafeAppend(detail::int_cell(*c));
        else
          b.UnsafeAppendNull();
      }
      return take(b.Finish());
    }
    case Target::Double: {
      arrow::DoubleBuilder b;
      check(b.Reserve(n));
      for (const auto& c : cells) {
        if (c)
          b.UnsafeAppend(detail::float_cell(*c));
        else
          b.UnsafeAppendNull();
      }
      return take(b.Finish());
    }
    case Target::Date: {
      arrow::Date32Builder b;
      check(b.Reserve(n));
      for (const auto& c : cells) {
        if (c)
          b.UnsafeAppend(static_cast<int32_t>(time_cell(*c, TimeKind::date)));
        else
          b.UnsafeAppendNull();
      }
      return take(b.Finish());
    }
    case Target::Timestamp: {
      arrow::TimestampBuilder b(arrow::timestamp(arrow::TimeUnit::MICRO), arrow::default_memory_pool());
      check(b.Reserve(n));
      for (const auto& c : cells) {
        if (c)
          b.UnsafeAppend(time_cell(*c, TimeKind::timestamp));
        else
          b.UnsafeAppendNull();
      }
      return take(b.Finish());
    }
    case Target::String:
      break;
  }
  arrow::StringBuilder b;
  check(b.Reserve(n));
  int64_t bytes = 0;
  for (const auto& c : cells) bytes += c ? static_cast<int64_t>(c->size()) : 0;
  check(b.ReserveData(bytes));
  for (const auto& c : cells) {
    if (!c)
      check(b.AppendNull());
    else if (utf8_valid(*c))
      check(b.Append(*c));
    else
      check(b.Append(latin1_to_utf8(*c)));
  }
  return take(b.Finish());
}

// One statement run on a connection, its result released on destruction
// (a failed statement's too).
class Result {
 public:
  Result(duckdb_connection con, const std::string& sql) : ok_(duckdb_query(con, sql.c_str(), &res_) != DuckDBError) {}
  ~Result() { duckdb_destroy_result(&res_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  bool ok() const { return ok_; }
  // A failed statement is a RuntimeError with DuckDB's message.
  void check() {
    if (ok_) return;
    const char* e = duckdb_result_error(&res_);
    throw RuntimeError(e ? e : "query failed");
  }
  duckdb_result* get() { return &res_; }

 private:
  duckdb_result res_;
  bool ok_;
};

// Runs one statement whose result is not needed.
void exec(duckdb_connection con, const std::string& sql) { Result(con, sql).check(); }

class Appender {
 public:
  Appender(duckdb_connection con, const std::string& table) {
    if (duckdb_appender_create_ext(con, "temp", "main", table.c_str(), &app_) == DuckDBError) fail();
  }
  ~Appender() { duckdb_appender_destroy(&app_); }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  void append(duckdb_data_chunk chunk) {
    if (duckdb_append_data_chunk(app_, chunk) == DuckDBError) fail();
  }
  void close() {
    if (duckdb_appender_close(app_) == DuckDBError) fail();
  }

 private:
  [[noreturn]] void fail() {
    const char* e = app_ ? duckdb_appender_error(app_) : nullptr;
    throw RuntimeError(e ? e : "cannot append to the table");
  }
  duckdb_appender app_ = nullptr;
};

class DataChunk {
 public:
  explicit DataChunk(const std::vector<DUCKDB_TYPE>& ids) {
    for (DUCKDB_TYPE id : ids) types_.push_back(duckdb_create_logical_type(id));
    chunk_ = duckdb_create_data_chunk(types_.data(), types_.size());
  }
  ~DataChunk() {
    duckdb_destroy_data_chunk(&chunk_);
    for (auto& t : types_) duckdb_destroy_logical_type(&t);
  }
  DataChunk(const DataChunk&) = delete;
  DataChunk& operator=(const DataChunk&) = delete;
  duckdb_data_chunk get() const { return chunk_; }

 private:
  std::vector<duckdb_logical_type> types_;
  duckdb_data_chunk chunk_ = nullptr;
};

void fill_table(duckdb_connection con, const std::string& name, const arrow::Table& table) {
  const int ncols = table.num_columns();
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  std::vector<DUCKDB_TYPE> ids;
  for (int c = 0; c < ncols; ++c) {
    const auto& col = table.column(c);
    arrays.push_back(col->num_chunks() == 1 ? col->chunk(0)
                                            : take(arrow::Concatenate(col->chunks())));
    const auto id = col->type()->id();
    ids.push_back(id == arrow::Type::INT64       ? DUCKDB_TYPE_BIGINT
                  : id == arrow::Type::DOUBLE    ? DUCKDB_TYPE_DOUBLE
                  : id == arrow::Type::DATE32    ? DUCKDB_TYPE_DATE
                  : id == arrow::Type::TIMESTAMP ? DUCKDB_TYPE_TIMESTAMP
                                                 : DUCKDB_TYPE_VARCHAR);
  }
  Appender app(con, name);
  DataChunk chunk(ids);
  const int64_t rows = table.num_rows();
  const int64_t cap = static_cast<int64_t>(duckdb_vector_size());
  for (int64_t off = 0; off < rows; off += cap) {
    const int64_t len = std::min(cap, rows - off);
    duckdb_data_chunk_reset(chunk.get());
    for (int c = 0; c < ncols; ++c) {
      duckdb_vector vec = duckdb_data_chunk_get_vector(chunk.get(), static_cast<idx_t>(c));
      if (arrays[c]->null_count() > 0) {
        // The reset chunk's mask is rebuilt for every slice of rows.
        duckdb_vector_ensure_validity_writable(vec);
        uint64_t* validity = duckdb_vector_get_validity(vec);
        for (int64_t i = 0; i < len; ++i) {
          if (arrays[c]->IsNull(off + i))
            duckdb_validity_set_row_invalid(validity, static_cast<idx_t>(i));
          else
            duckdb_validity_set_row_valid(validity, static_cast<idx_t>(i));
        }
      }
      if (ids[c] == DUCKDB_TYPE_BIGINT) {
        const auto& a = static_cast<const arrow::Int64Array&>(*arrays[c]);
        std::memcpy(duckdb_vector_get_data(vec), a.raw_values() + off, size_t(len) * sizeof(int64_t));
      } else if (ids[c] == DUCKDB_TYPE_DOUBLE) {
        const auto& a = static_cast<const arrow::DoubleArray&>(*arrays[c]);
        std::memcpy(duckdb_vector_get_data(vec), a.raw_values() + off, size_t(len) * sizeof(double));
      } else if (ids[c] == DUCKDB_TYPE_DATE) {
        // Days from 1970-01-01, as both hold them.
        const auto& a = static_cast<const arrow::Date32Array&>(*arrays[c]);
        std::memcpy(duckdb_vector_get_data(vec), a.raw_values() + off, size_t(len) * sizeof(int32_t));
      } else if (ids[c] == DUCKDB_TYPE_TIMESTAMP) {
        // Microseconds from 1970-01-01 00:00:00, as both hold them.
        const auto& a = static_cast<const arrow::TimestampArray&>(*arrays[c]);
        std::memcpy(duckdb_vector_get_data(vec), a.raw_values() + off, size_t(len) * sizeof(int64_t));
      } else {
        const auto& a = static_cast<const arrow::StringArray&>(*arrays[c]);
        for (int64_t i = 0; i < len; ++i) {
          std::string_view v = a.GetView(off + i);
          duckdb_vector_assign_string_element_len(vec, static_cast<idx_t>(i), v.data(), v.size());
        }
      }
    }
    duckdb_data_chunk_set_size(chunk.get(), static_cast<idx_t>(len));
    app.append(chunk.get());
  }
  app.close();
}

Value cell_value(duckdb_result* res, idx_t col, idx_t row) {
  if (duckdb_value_is_null(res, col, row)) return Value();
  switch (duckdb_column_type(res, col)) {
    case DUCKDB_TYPE_BOOLEAN:
      return Value(duckdb_value_boolean(res, col, row));
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
      return Value(static_cast<int64_t>(duckdb_value_int64(res, col, row)));
    case DUCKDB_TYPE_UBIGINT:
      return Value(static_cast<unsigned long>(duckdb_value_uint64(res, col, row)));
    case DUCKDB_TYPE_HUGEINT: {
      duckdb_hugeint h = duckdb_value_hugeint(res, col, row);
      return Value(BigInt::from_i128((i128(h.upper) << 64) | i128(h.lower)));
    }
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
      return Value(duckdb_value_double(res, col, row));
    default:
      break;
  }
  char* text = duckdb_value_varchar(res, col, row);
  if (!text) return Value();
  std::string s(text);
  duckdb_free(text);
  return Value(utf8_sanitize(s));
}

}  // namespace

namespace detail {

int64_t resolve(const ColumnRef& col, const std::vector<std::string>& names, bool named) {
  if (const auto* i = std::get_if<int64_t>(&col)) return *i;
  const std::string& name = std::get<std::string>(col);
  const std::optional<int64_t> at = qv5::detail::answering_position(names, name);
  if (!at) {
    std::optional<std::vector<Bytes>> shown;
    if (named) shown.emplace(names.begin(), names.end());
    throw UnknownColumn(name, qv5::detail::plain_unknown_column(name, shown, names.size()));
  }
  return *at;
}

std::vector<std::string> name_list(const std::optional<std::vector<std::string>>& names, uint64_t ncols,
                                   const std::optional<std::vector<Bytes>>& own) {
  if (names && !names->empty()) return *names;
  std::vector<std::string> out;
  for (uint64_t i = 0; i < ncols; ++i) {
    std::string name = own && i < own->size() ? qv5::detail::cell_text((*own)[i]) : std::string();
    // A column without a name is named by its position.
    if (name.empty() || name.find('\0') != std::string::npos) name = "c" + std::to_string(i);
    out.push_back(std::move(name));
  }
  // One whose name an earlier column has, its letters' case aside, is
  // named as DuckDB's read_csv names it ("a,A" is a, A_1): DuckDB takes no
  // two columns whose names differ only in case.
  return qv5::detail::answering_names(out);
}

// The type `types` asks for the column `name`, its key compared as every
// column name is (same_column_name); nullptr when it asks none.
const std::string* asked_type(const OrderedMap<std::string, std::string>& types, const std::string& name) {
  if (const std::string* exact = types.find(name)) return exact;
  for (const auto& [key, word] : types)
    if (qv5::detail::same_column_name(key, name)) return &word;
  return nullptr;
}

int64_t int_cell(BytesView cell) {
  std::string_view t = strip_latin1(cell);
  // The common case, plain digits that cannot overflow, without the general
  // parser's allocations.
  size_t p = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (t.size() > p && t.size() - p <= 18 &&
      std::all_of(t.begin() + static_cast<std::ptrdiff_t>(p), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t v = 0;
    for (size_t i = p; i < t.size(); ++i) v = v * 10 + (t[i] - '0');
    return t[0] == '-' ? -v : v;
  }
  std::optional<BigInt> v = is_ascii(t) ? parse_py_int(t) : std::nullopt;
  // A CSV value read_csv types as a whole number: "0x10", "0b101".
  if (!v) v = qv5::detail::whole_number(cell);
  if (!v) throw ValueError("invalid literal for int() with base 10: " + shown(cell));
  std::optional<int64_t> i = v->to_int64();
  if (!i) throw ValueError("integer out of the signed 64-bit range: " + shown(cell));
  return *i;
}

double float_cell(BytesView cell) {
  std::string_view t = strip_latin1(cell);
  const bool plain = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-';
  });
  if (plain) {
    double d = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec == std::errc() && end == t.data() + t.size()) return d;
  }
  std::optional<double> d = is_ascii(t) ? parse_py_float(t) : std::nullopt;
  if (!d) throw ValueError("could not convert string to float: " + shown(cell));
  return *d;
}

std::string quote_identifier(const std::string& name) {
  if (name.find('\0') != std::string::npos) throw ValueError("a relation or column name must not hold NUL");
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace detail

namespace {

// The options' references as column indices, against the archive's name
// list.
struct Resolved {
  std::vector<std::string> names;
  std::optional<std::vector<int64_t>> select;
  PredicateMap where;
};

Resolved resolve_options(const QV5Reader& reader, const ReadOptions& options) {
  const uint64_t ncols = reader.meta().ncols;
  const std::optional<std::vector<Bytes>> own = reader.column_names();
  Resolved r;
  r.names = detail::name_list(options.names, ncols, own);
  // A table without a header names its columns by position only.
  const bool named = (options.names && !options.names->empty()) || (own && !own->empty());
  if (options.columns) {
    r.select.emplace();
    for (const ColumnRef& c : *options.columns) r.select->push_back(detail::resolve(c, r.names, named));
  }
  for (const auto& [key, pred] : options.where) r.where.set(detail::resolve(key, r.names, named), pred);
  qv5::detail::check_columns(r.where, r.select, reader.meta());
  return r;
}

// read_qv5 on an open archive.
ReadResult read_open(const QV5Reader& reader, const ReadOptions& options) {
  const uint64_t ncols = reader.meta().ncols;
  Resolved resolved = resolve_options(reader, options);
  const std::vector<std::string>& names = resolved.names;
  const std::optional<std::vector<int64_t>>& select = resolved.select;
  const PredicateMap& where = resolved.where;

  std::vector<int64_t> out_cols;
  if (select) {
    out_cols = *select;
  } else {
    for (uint64_t i = 0; i < ncols; ++i) out_cols.push_back(static_cast<int64_t>(i));
  }
  for (int64_t ci : out_cols)
    if (static_cast<uint64_t>(ci) >= names.size())
      throw IndexError("list index out of range: column " + std::to_string(ci) + " has no name (" +
                       std::to_string(names.size()) + " names given)");

  QueryResult scanned = reader.scan(where, select);
  for (const Row& r : scanned.rows)
    if (r.size() != out_cols.size()) throw QV5Error("the scan returned a row of the wrong width");
  // A column's type is the whole column's, as a reader of the file types it,
  // never that of the rows a filter leaves.
  std::optional<QueryResult> whole;
  if (!where.empty()) {
    whole = reader.scan({}, select);
    for (const Row& r : whole->rows)
      if (r.size() != out_cols.size()) throw QV5Error("the scan returned a row of the wrong width");
  }

  OrderedMap<std::string, std::pair<std::shared_ptr<arrow::Field>, std::shared_ptr<arrow::Array>>> result;
  for (size_t j = 0; j < out_cols.size(); ++j) {
    const int64_t ci = out_cols[j];
    const std::string& name = names[static_cast<size_t>(ci)];
    const std::string* asked = detail::asked_type(options.types, name);
    const bool csv = reader.kind() == "qcolumnar";
    const bool last = static_cast<uint64_t>(ci) + 1 == ncols;
    // Dates and times as every road types them: on the rows below the
    // first, whatever a filter leaves.
    const TimeKind time = csv ? reader.time_kind(ci) : TimeKind::none;
    ColumnValues values = column_values(scanned.rows, j, last, csv, time);
    const Cells& cells = values.cells;
    const ColumnValues* judged = &values;
    std::optional<ColumnValues> whole_values;
    if (whole) judged = &whole_values.emplace(column_values(whole->rows, j, last, csv, time));
    const Target target = asked && !asked->empty() ? target_of(*asked) : judged->target;
    const bool huge = !(asked && !asked->empty()) && judged->huge;
    std::shared_ptr<arrow::Array> array;
    // A column DuckDB is to hold as HUGEINT gets the digits alone.
    if (huge && target == Target::String)
      for (std::optional<Bytes>& cell : values.cells)
        if (cell) *cell = Bytes(*huge_int(*cell));
    try {
      array = convert(cells, target);
    } catch (const ValueError&) {
      // The archive types a column from its cells (an NDJSON archive from a
      // sample of them); a column whose cells do not all read as that type
      // is text. A type the caller asked for is kept or fails.
      if (asked && !asked->empty()) throw;
      array = convert(cells, Target::String);
    }
    std::shared_ptr<arrow::Field> field = arrow::field(name, array->type());
    if (huge && target == Target::String)
      field = field->WithMetadata(arrow::key_value_metadata({kDuckType}, {"HUGEINT"}));
    result.set(name, {field, array});
  }
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, fa] : result) {
    fields.push_back(fa.first);
    arrays.push_back(fa.second);
  }
  ReadResult out;
  out.table = arrow::Table::Make(arrow::schema(fields), arrays,
                                 arrays.empty() ? 0 : static_cast<int64_t>(scanned.rows.size()));
  out.stats = std::move(scanned.stats);
  return out;
}

// One qjson cell as read_open takes it: null, a string's decoded text
// (`text` set) or the JSON text itself.
struct JsonCell {
  bool null = false;
  bool text = false;
  std::optional<Bytes> decoded;
  BytesView value;
};
JsonCell json_cell(BytesView raw) {
  JsonCell c;
  if (raw == "null") {
    c.null = true;
    return c;
  }
  if (!raw.empty() && raw.front() == '"') c.decoded = qv5::detail::json_string_value(raw);
  c.text = c.decoded.has_value();
  c.value = c.decoded ? BytesView(*c.decoded) : raw;
  return c;
}

// What the first pass learns of one output column, as column_values and
// convert judge it over the whole column.
struct ColumnJudge {
  qv5::detail::KindJudge judge;
  bool text = false;
  bool ints = true, floats = true;  // every value so far converts
  void add(BytesView raw) {
    const JsonCell c = json_cell(raw);
    if (c.null) return;
    if (c.text) text = true;
    if (text) return;
    judge.add(c.value);
    try {
      if (ints) detail::int_cell(c.value);
    } catch (const ValueError&) {
      ints = false;
    }
    try {
      if (floats) detail::float_cell(c.value);
    } catch (const ValueError&) {
      floats = false;
    }
  }
  Target target() const {
    const qv5::detail::ValueKind kind = text ? qv5::detail::ValueKind::text : judge.kind();
    if (kind == qv5::detail::ValueKind::integer) return ints ? Target::Int : Target::String;
    if (kind == qv5::detail::ValueKind::decimal) return floats ? Target::Double : Target::String;
    return Target::String;
  }
};

// convert of one block's cells, taken as read_open takes them.
std::shared_ptr<arrow::Array> convert_cells(const std::vector<BytesView>& cells, Target target) {
  const int64_t n = static_cast<int64_t>(cells.size());
  switch (target) {
    case Target::Int: {
      arrow::Int64Builder b;
      check(b.Reserve(n));
      for (BytesView raw : cells) {
        const JsonCell c = json_cell(raw);
        if (c.null)
          b.UnsafeAppendNull();
        else
          b.UnsafeAppend(detail::int_cell(c.value));
      }
      return take(b.Finish());
    }
    case Target::Double: {
      arrow::DoubleBuilder b;
      check(b.Reserve(n));
      for (BytesView raw : cells) {
        const JsonCell c = json_cell(raw);
        if (c.null)
          b.UnsafeAppendNull();
        else
          b.UnsafeAppend(detail::float_cell(c.value));
      }
      return take(b.Finish());
    }
    case Target::String:
    case Target::Date:  // an NDJSON archive's strings stay text
    case Target::Timestamp:
      break;
  }
  arrow::StringBuilder b;
  check(b.Reserve(n));
  for (BytesView raw : cells) {
    const JsonCell c = json_cell(raw);
    if (c.null)
      check(b.AppendNull());
    else if (utf8_valid(c.value))
      check(b.Append(c.value.data(), static_cast<int64_t>(c.value.size())));
    else
      check(b.Append(latin1_to_utf8(c.value)));
  }
  return take(b.Finish());
}

// The DuckDB type of a table's field.
std::string duck_type(const arrow::Field& f) {
  if (f.HasMetadata())
    if (auto v = f.metadata()->Get(kDuckType); v.ok()) return *v;
  const auto id = f.type()->id();
  if (id == arrow::Type::DATE32) return "DATE";
  if (id == arrow::Type::TIMESTAMP) return "TIMESTAMP";
  return id == arrow::Type::INT64 ? "BIGINT" : id == arrow::Type::DOUBLE ? "DOUBLE" : "VARCHAR";
}

// attach_qv5 of a decoded table; `relation` is `name` quoted.
Stats register_table(duckdb_connection con, const std::string& name, const std::string& relation, ReadResult r) {
  const arrow::Schema& schema = *r.table->schema();
  if (schema.num_fields() == 0) throw ValueError("a table without columns cannot be registered with DuckDB");
  std::string create = "CREATE OR REPLACE TEMP TABLE " + relation + " (";
  for (int c = 0; c < schema.num_fields(); ++c) {
    const auto id = schema.field(c)->type()->id();
    create += (c ? ", " : "") + detail::quote_identifier(schema.field(c)->name()) + " " +
              (id == arrow::Type::INT64       ? "BIGINT"
               : id == arrow::Type::DOUBLE    ? "DOUBLE"
               : id == arrow::Type::DATE32    ? "DATE"
               : id == arrow::Type::TIMESTAMP ? "TIMESTAMP"
                                              : "VARCHAR");
  }
  create += ")";
  // In a transaction of its own when the connection has none open, so a
  // failure leaves the previous relation of that name in place.
  const bool own = Result(con, "BEGIN TRANSACTION").ok();
  try {
    exec(con, create);
    fill_table(con, name, *r.table);
    for (int c = 0; c < schema.num_fields(); ++c)
      if (duck_type(*schema.field(c)) == "HUGEINT")
        exec(con, "ALTER TABLE " + relation + " ALTER COLUMN " + detail::quote_identifier(schema.field(c)->name()) +
                      " SET DATA TYPE HUGEINT");
    if (own) exec(con, "COMMIT");
  } catch (...) {
    if (own) Result rollback(con, "ROLLBACK");  // its own failure changes nothing
    throw;
  }
  return std::move(r.stats);
}

// schema_of an open archive.
std::vector<ColumnRecord> records_of(const QV5Reader& reader, const std::optional<std::vector<std::string>>& names) {
  const QcolMeta& meta = reader.meta();
  const uint64_t ncols = meta.ncols;
  const std::vector<int>& coltypes = meta.coltypes;
  const std::vector<std::string> list =
      detail::name_list(names, ncols, names && !names->empty() ? std::nullopt : reader.column_names());
  std::vector<ColumnRecord> out;
  for (uint64_t i = 0; i < ncols; ++i) {
    if (i >= list.size())
      throw IndexError("list index out of range: " + std::to_string(list.size()) + " names for " +
                       std::to_string(ncols) + " columns");
    std::string word = qv5::detail::type_word(coltypes.at(i));
    out.push_back({list[i], word, duckdb_type_of(word)});
  }
  return out;
}

}  // namespace

ReadResult read_qv5(const std::string& path, const ReadOptions& options) {
  return read_open(QV5Reader(path), options);
}

bool read_qv5_batches(const std::string& path, const ReadOptions& options,
                      const std::function<void(const std::shared_ptr<arrow::Schema>&)>& schema,
                      const std::function<void(const std::shared_ptr<arrow::RecordBatch>&)>& batch, Stats* stats) {
  const QV5Reader reader(path);
  if (reader.kind() != "qjson" || !options.where.empty()) return false;
  const QcolMeta& m = reader.meta();
  const uint64_t ncols = m.ncols;
  const Resolved resolved = resolve_options(reader, options);
  const std::vector<std::string>& names = resolved.names;
  std::vector<int64_t> out_cols;
  if (resolved.select) {
    out_cols = *resolved.select;
  } else {
    for (uint64_t i = 0; i < ncols; ++i) out_cols.push_back(static_cast<int64_t>(i));
  }
  for (int64_t ci : out_cols)
    if (static_cast<uint64_t>(ci) >= names.size())
      throw IndexError("list index out of range: column " + std::to_string(ci) + " has no name (" +
                       std::to_string(names.size()) + " names given)");
  // The scan's plan: without a row group there is nothing to read, and a
  // damaged column count must not size the list of all columns.
  const qv5::detail::ColumnPlan cp = m.nrg || resolved.select
                                         ? qv5::detail::plan_columns(resolved.select, {}, ncols, "qjson")
                                         : qv5::detail::ColumnPlan{};
  const std::vector<BlockRecord>& recs = reader.entries();
  const Bytes* blocks_stream = reader.streams().find("blocks");
  const BytesView blocks = blocks_stream ? BytesView(*blocks_stream) : BytesView();
  const uint64_t groups = ncols ? m.nrg : 0;
  // One row group's blocks of the needed columns, as the scan holds them:
  // within the decode limit, of one cell count.
  auto fetch_group = [&](uint64_t g) {
    DecodeBudget budget(decode_limit_setting());
    std::vector<qv5::detail::BlockCells> fetched(cp.needed.empty() ? 0 : cp.needed.back() + 1);
    size_t n = 0;
    bool first = true;
    for (size_t c : cp.needed) {
      fetched[c] = qv5::detail::fetch_block_cells(recs.at(g * ncols + c), nullptr, blocks, false, &budget);
      if (!first && fetched[c].cells.size() != n) throw ValueError("qjson: inconsistent cell counts within a row group");
      n = fetched[c].cells.size();
      first = false;
    }
    return fetched;
  };
  // A column's name appears once, with the last column of that name, at
  // its first place (as the whole table's ordered map keeps it).
  std::vector<std::string> field_names;
  std::vector<size_t> field_col;  // index into out_cols
  for (size_t j = 0; j < out_cols.size(); ++j) {
    const std::string& name = names[static_cast<size_t>(out_cols[j])];
    const auto at = std::find(field_names.begin(), field_names.end(), name);
    if (at == field_names.end()) {
      field_names.push_back(name);
      field_col.push_back(j);
    } else {
      field_col[static_cast<size_t>(at - field_names.begin())] = j;
    }
  }
  // First pass: every column typed from all its values, as a reader of the
  // file types it, before any batch is made.
  std::vector<Target> targets(field_names.size(), Target::String);
  {
    std::vector<ColumnJudge> judges(field_names.size());
    for (uint64_t g = 0; g < groups; ++g) {
      const auto fetched = fetch_group(g);
      for (size_t f = 0; f < field_names.size(); ++f)
        for (BytesView raw : fetched[static_cast<size_t>(out_cols[field_col[f]])].cells) judges[f].add(raw);
    }
    for (size_t f = 0; f < field_names.size(); ++f) {
      const std::string* asked = detail::asked_type(options.types, field_names[f]);
      targets[f] = asked && !asked->empty() ? target_of(*asked) : judges[f].target();
    }
  }
  arrow::FieldVector fields;
  for (size_t f = 0; f < field_names.size(); ++f)
    fields.push_back(arrow::field(field_names[f], targets[f] == Target::Int      ? arrow::int64()
                                                  : targets[f] == Target::Double ? arrow::float64()
                                                                                 : arrow::utf8()));
  const auto table_schema = arrow::schema(fields);
  schema(table_schema);
  // Second pass: a batch per row group.
  uint64_t rows = 0, blocks_read = 0;
  u128 bytes_read = 0;
  for (uint64_t g = 0; g < groups; ++g) {
    const auto fetched = fetch_group(g);
    for (size_t c : cp.needed) {
      bytes_read += recs.at(g * ncols + c).clen;
      ++blocks_read;
    }
    const size_t n = cp.needed.empty() ? 0 : fetched[cp.needed.front()].cells.size();
    rows += n;
    if (fields.empty()) continue;
    arrow::ArrayVector arrays;
    for (size_t f = 0; f < field_names.size(); ++f)
      arrays.push_back(convert_cells(fetched[static_cast<size_t>(out_cols[field_col[f]])].cells, targets[f]));
    batch(arrow::RecordBatch::Make(table_schema, static_cast<int64_t>(n), arrays));
  }
  if (stats) qv5::detail::set_scan_stats(*stats, m.nrg, m.nrg, blocks_read, bytes_read, blocks.size(), rows, m);
  return true;
}

void check_references(const std::string& path, const ReadOptions& options) {
  resolve_options(QV5Reader(path), options);
}

Stats attach_qv5(duckdb_connection con, const std::string& name, const std::string& path,
                 const ReadOptions& options) {
  const std::string relation = detail::quote_identifier(name);
  return register_table(con, name, relation, read_qv5(path, options));
}

std::vector<ColumnRecord> schema_of(const std::string& path, const std::optional<std::vector<std::string>>& names) {
  return records_of(QV5Reader(path), names);
}

std::string schema_text(const std::vector<ColumnRecord>& records, int indent) {
  Json doc = Json::array();
  for (const ColumnRecord& r : records) {
    Json rec = Json::object();
    rec["name"] = utf8_sanitize(r.name);
    rec["qv5_type"] = r.qv5_type;
    rec["duckdb_type"] = r.duckdb_type;
    doc.push_back(std::move(rec));
  }
  JsonDumpsOptions o;
  o.indent = indent;
  return json_dumps(doc, o);
}

Database::Database() {
  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) == DuckDBError) throw RuntimeError("cannot create a DuckDB configuration");
  // Nothing is fetched from the network or loaded behind the caller's back.
  duckdb_set_config(config, "autoinstall_known_extensions", "false");
  duckdb_set_config(config, "autoload_known_extensions", "false");
  char* err = nullptr;
  const bool failed = duckdb_open_ext(nullptr, &db_, config, &err) == DuckDBError;
  duckdb_destroy_config(&config);
  if (failed) {
    std::string msg = err ? err : "cannot open a DuckDB database";
    if (err) duckdb_free(err);
    throw RuntimeError(msg);
  }
  if (duckdb_connect(db_, &con_) == DuckDBError) {
    duckdb_close(&db_);
    throw RuntimeError("cannot connect to the DuckDB database");
  }
}

Database::~Database() {
  duckdb_disconnect(&con_);
  duckdb_close(&db_);
}

ValueList query_rows(duckdb_connection con, const std::string& sql) {
  if (sql.find('\0') != std::string::npos) throw ValueError("the SQL text must not hold NUL");
  Result res(con, sql);
  res.check();
  ValueList rows;
  const idx_t ncols = duckdb_column_count(res.get());
  const idx_t nrows = duckdb_row_count(res.get());
  for (idx_t r = 0; r < nrows; ++r) {
    ValueTuple t;
    for (idx_t c = 0; c < ncols; ++c) t.items.push_back(cell_value(res.get(), c, r));
    rows.emplace_back(std::move(t));
  }
  return rows;
}

int duckdb_main(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    std::cout << "usage: qv5_duckdb <file.qv5> [SQL]\n";
    return 2;
  }
  // The archive is read once for the schema and the table.
  auto reader = std::make_unique<QV5Reader>(argv[1]);
  std::vector<ColumnRecord> records = records_of(*reader, std::nullopt);
  Database db;
  ReadResult table = read_open(*reader, {});
  reader.reset();
  // The types the table holds: a column the archive stores as numbers whose
  // values would not read back as written is text.
  const arrow::Schema& fields = *table.table->schema();
  for (size_t i = 0; i < records.size() && i < static_cast<size_t>(fields.num_fields()); ++i)
    records[i].duckdb_type = duck_type(*fields.field(static_cast<int>(i)));
  std::cout << "schema: " << schema_text(records) << "\n" << std::flush;
  if (auto note = qv5::detail::not_searched_note(table.stats)) std::cerr << "# " << *note << "\n" << std::flush;
  register_table(db.connection(), "t", detail::quote_identifier("t"), std::move(table));
  const std::string sql = argv.size() > 2 ? argv[2] : "SELECT count(*) FROM t";
  std::cout << py_repr(Value(query_rows(db.connection(), sql))) << "\n";
  return 0;
}

}  // namespace qv5::duckdb_bridge
