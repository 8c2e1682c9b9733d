#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <new>

#include <arrow/adapters/orc/adapter.h>
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>
#include <arrow/csv/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>

#include "core/errors.hpp"
#include "interop/common/arrow_status.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/schema_sidecar.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"
#include "engine/qv5.hpp"

namespace qv5::lakehouse {

namespace {

using arrow_status::check;
using arrow_status::take;

void init_compute() {
  static std::once_flag once;
  static arrow::Status status;
  std::call_once(once, [] { status = arrow::compute::Initialize(); });
  check(status);
}

std::shared_ptr<arrow::Table> sort_by(const std::shared_ptr<arrow::Table>& table,
                                      const std::vector<std::string>& keys) {
  init_compute();
  std::vector<arrow::compute::SortKey> sort_keys;
  for (const auto& k : keys) sort_keys.emplace_back(k, arrow::compute::SortOrder::Ascending);
  arrow::compute::SortOptions options(sort_keys);
  auto indices = take(arrow::compute::SortIndices(arrow::Datum(table), options));
  auto sorted = take(arrow::compute::Take(arrow::Datum(table), arrow::Datum(indices)));
  return sorted.table();
}

void write_csv(const arrow::Table& table, const std::string& path) {
  auto stream = take(arrow::io::FileOutputStream::Open(path, /*append=*/false));
  auto options = arrow::csv::WriteOptions::Defaults();
  options.include_header = false;
  check(arrow::csv::WriteCSV(table, options, stream.get()));
  check(stream->Close());
}

Json sidecar_of(const arrow::Table& table, const std::vector<std::string>& cluster_by) {
  Json columns = Json::array();
  for (const auto& field : table.schema()->fields()) {
    Json col = Json::object();
    col["name"] = field->name();
    col["type"] = field->type()->ToString();
    columns.push_back(std::move(col));
  }
  Json doc = Json::object();
  doc["columns"] = std::move(columns);
  doc["rows"] = table.num_rows();
  doc["header"] = false;
  doc["cluster_by"] = cluster_by.empty() ? Json(nullptr) : Json(cluster_by);
  return doc;
}

std::string trim_ascii_space(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Python truthiness of a parsed JSON value.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

const Json& member(const Json& obj, const char* key) {
  if (!obj.is_object()) throw TypeError(std::string("sidecar: expected an object holding \"") + key + "\"");
  auto it = obj.find(key);
  if (it == obj.end()) throw KeyError(key);
  return *it;
}

std::string name_of(const Json& col) {
  const Json& name = member(col, "name");
  if (!name.is_string()) throw TypeError("sidecar: a column name is not a string");
  return name.get<std::string>();
}

}  // namespace

namespace detail {

std::string extension(const std::string& path) {
  size_t sep = path.rfind('/');
  size_t start = sep == std::string::npos ? 0 : sep + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < start) return "";
  for (size_t i = start; i < dot; ++i)
    if (path[i] != '.') return path.substr(dot);
  return "";
}

std::string default_archive_path(const std::string& path) {
  return path.substr(0, path.size() - extension(path).size()) + ".qv5";
}

std::shared_ptr<arrow::Table> read_table(const std::string& path) {
  std::string ext = extension(path);
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  try {
    auto file = take(arrow::io::ReadableFile::Open(path));
    if (ext == ".orc") {
      auto reader = take(arrow::adapters::orc::ORCFileReader::Open(file, arrow::default_memory_pool()));
      return take(reader->Read());
    }
    auto reader = take(parquet::arrow::OpenFile(file, arrow::default_memory_pool()));
    return take(reader->ReadTable());
  } catch (const parquet::ParquetException& e) {
    // Readers of damaged files may still throw rather than return a status.
    throw ValueError(e.what());
  }
}

std::shared_ptr<arrow::DataType> type_from_str(const Json& text) {
  if (!text.is_string()) throw TypeError("sidecar: a column type is not a string");
  const std::string& s = text.get_ref<const std::string&>();
  static const std::pair<const char*, std::shared_ptr<arrow::DataType>> table[] = {
      {"int8", arrow::int8()},     {"int16", arrow::int16()},   {"int32", arrow::int32()},
      {"int64", arrow::int64()},   {"uint8", arrow::uint8()},   {"uint16", arrow::uint16()},
      {"uint32", arrow::uint32()}, {"uint64", arrow::uint64()}, {"float", arrow::float32()},
      {"double", arrow::float64()}, {"halffloat", arrow::float16()}, {"string", arrow::utf8()},
      {"large_string", arrow::large_utf8()}, {"bool", arrow::boolean()},
      {"date32[day]", arrow::date32()}, {"date64[ms]", arrow::date64()},
  };
  for (const auto& [name, type] : table)
    if (s == name) return type;
  const std::string_view prefix = "timestamp[";
  if (s.size() < prefix.size() + 1 || s.compare(0, prefix.size(), prefix) != 0 || s.back() != ']')
    return nullptr;
  std::string_view inner(s.data() + prefix.size(), s.size() - prefix.size() - 1);
  size_t comma = inner.find(',');
  std::string unit = trim_ascii_space(inner.substr(0, comma));
  arrow::TimeUnit::type tu;
  if (unit == "s") tu = arrow::TimeUnit::SECOND;
  else if (unit == "ms") tu = arrow::TimeUnit::MILLI;
  else if (unit == "us") tu = arrow::TimeUnit::MICRO;
  else if (unit == "ns") tu = arrow::TimeUnit::NANO;
  else return nullptr;
  // Arrow's CSV writer renders zoned timestamps with a zone designator that
  // its reader refuses for a zone-less type, so the zone stays.
  if (comma != std::string_view::npos) {
    std::string zone = trim_ascii_space(inner.substr(comma + 1));
    if (zone.rfind("tz=", 0) == 0 && zone.size() > 3) return arrow::timestamp(tu, zone.substr(3));
  }
  return arrow::timestamp(tu);
}

}  // namespace detail

ConversionResult to_qv5(const std::string& src, const ToQv5Options& options) {
  const std::string out = options.out ? *options.out : detail::default_archive_path(src);
  // The source goes through a temp CSV, so the engine's own check never sees it.
  check_distinct_output(out, {src});
  check_distinct_output(out + SIDECAR_SUFFIX, {src});
  auto table = detail::read_table(src);
  if (!options.cluster_by.empty()) {
    ValueList missing;
    for (const auto& name : options.cluster_by)
      if (table->schema()->GetAllFieldIndices(name).empty())
        missing.push_back(Value(name));
    if (!missing.empty())
      throw ValueError("cluster_by columns not in table: " + py_repr(Value(std::move(missing))));
    table = sort_by(table, options.cluster_by);
  }
  {
    TempFile csv(".parqcsv");
    csv.close();
    write_csv(*table, csv.path());
    CompressOptions copts;
    copts.preset = 9;
    copts.row_group = options.row_group;
    copts.keep_queryable = true;
    // Arrow quotes every string; splitting on bare commas would make a row
    // whose string holds a comma verbatim and invisible to queries. A string
    // holding a line break keeps its record's lines verbatim (the container
    // cuts cells at line feeds), never a truncated row.
    copts.quote_aware = true;
    compress("qcolumnar", csv.path(), out, copts);
  }
  ConversionResult r;
  r.rows = table->num_rows();
  r.cols = table->num_columns();
  r.out = out;
  r.schema_path = out + SIDECAR_SUFFIX;
  atomic_write(r.schema_path, json_dumps(sidecar_of(*table, options.cluster_by)));
  auto src_size = file_size(src);
  if (!src_size) throw_os_error(errno, src);
  auto out_size = file_size(out);
  if (!out_size) throw_os_error(errno, out);
  r.source_bytes = *src_size;
  r.qv5 = *out_size;
  r.ratio = r.qv5 == 0 ? 0.0 : double(r.source_bytes) / double(r.qv5);
  return r;
}

std::optional<Json> load_schema(const std::string& qv5_path) { return qv5::load_schema(qv5_path); }

std::string from_qv5(const std::string& qv5_path, const std::optional<std::string>& out) {
  std::string csv = out ? *out : qv5_path + ".csv";
  decompress(qv5_path, csv);
  return csv;
}

std::shared_ptr<arrow::Table> from_qv5_table(const std::string& qv5_path,
                                             const std::optional<std::string>& out, uint64_t ceiling) {
  std::optional<TempFile> tmp;
  std::string csv;
  if (out) {
    csv = *out;
  } else {
    tmp.emplace(".qv5csv");
    tmp->close();
    csv = tmp->path();
  }
  decompress(qv5_path, csv, ceiling);

  auto read_options = arrow::csv::ReadOptions::Defaults();
  // The CSV is what write_csv made: a null is an empty unquoted field, an
  // empty string a quoted one, a float NaN the text "nan", and a string may
  // hold line breaks inside its quotes. The reader's defaults would read NaN
  // and "" as null, drop the empty line of an all-null row and end a record
  // at a line break inside quotes.
  auto parse_options = arrow::csv::ParseOptions::Defaults();
  parse_options.newlines_in_values = true;
  parse_options.ignore_empty_lines = false;
  auto convert_options = arrow::csv::ConvertOptions::Defaults();
  convert_options.null_values = {""};
  convert_options.strings_can_be_null = true;
  convert_options.quoted_strings_can_be_null = false;
  std::optional<Json> schema = load_schema(qv5_path);
  if (schema && truthy(*schema)) {
    const Json& doc = *schema;
    auto h = doc.find("header");
    const Json& columns = member(doc, "columns");
    if (!columns.is_array()) throw TypeError("sidecar: \"columns\" is not an array");
    if (h != doc.end() && h->is_boolean() && !h->get<bool>())
      for (const auto& col : columns) read_options.column_names.push_back(name_of(col));
    bool typed = false;
    for (const auto& col : columns) {
      // The database cold tier's sidecars name columns without types: the
      // reader infers them.
      if (col.is_object() && !col.contains("type")) continue;
      typed = true;
      auto type = detail::type_from_str(member(col, "type"));
      if (type) convert_options.column_types[name_of(col)] = type;
    }
    // Untyped sidecars that do not say how NULL is written come from before
    // the cold tier told NULL from the empty text: an empty field there
    // reads as the empty text, as their queries always gave it.
    const auto null_form = doc.find("null");
    const bool nulls_marked = null_form != doc.end() && null_form->is_string() &&
                              null_form->get_ref<const std::string&>() == "unquoted_empty";
    if (!typed && !nulls_marked) convert_options.strings_can_be_null = false;
  }
  auto input = take(arrow::io::ReadableFile::Open(csv));
  auto reader = take(arrow::csv::TableReader::Make(arrow::io::default_io_context(), input, read_options,
                                                   parse_options, convert_options));
  auto table = take(reader->Read());
  check(input->Close());
  return table;
}

}  // namespace qv5::lakehouse
