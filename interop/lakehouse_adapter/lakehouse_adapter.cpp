#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>

#include "core/errors.hpp"
#include "interop/common/arrow_status.hpp"
#include "core/base64.hpp"
#include "core/column_names.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
#include "core/numfmt.hpp"
#include "core/schema_sidecar.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"
#include "core/value.hpp"
#include "engine/qv5.hpp"
#include "engine/schema_seal.hpp"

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

// A type as a reader names it: lists by their element type only
// ("list<string>"), everything else as Arrow writes it.
std::string type_text(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW: {
      const std::string name = type.name();
      return name + "<" + type_text(*type.field(0)->type()) + ">";
    }
    default:
      return type.ToString();
  }
}

// The type a column travels as through the CSV: one the CSV writer writes
// and its reader reads back exactly. View forms go as their plain forms, a
// dictionary as its values, a duration as its count, bytes as hexadecimal
// text (raw bytes could hold anything the text codec does not take); the
// rest as they are. Nested types have no CSV form.
std::shared_ptr<arrow::DataType> carrier(const std::shared_ptr<arrow::DataType>& type, const std::string& column) {
  switch (type->id()) {
    case arrow::Type::DICTIONARY:
      return carrier(static_cast<const arrow::DictionaryType&>(*type).value_type(), column);
    case arrow::Type::STRING_VIEW:
      return arrow::utf8();
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::FIXED_SIZE_BINARY:
    case arrow::Type::BINARY_VIEW:
      return arrow::utf8();
    case arrow::Type::DURATION:
      return arrow::int64();
    case arrow::Type::DECIMAL256:  // the CSV reader converts no 256-bit decimal
      return arrow::utf8();
    case arrow::Type::HALF_FLOAT:  // nor a half float
      return arrow::float32();
    case arrow::Type::NA:
    case arrow::Type::BOOL:
    case arrow::Type::UINT8:
    case arrow::Type::INT8:
    case arrow::Type::UINT16:
    case arrow::Type::INT16:
    case arrow::Type::UINT32:
    case arrow::Type::INT32:
    case arrow::Type::UINT64:
    case arrow::Type::INT64:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::DATE32:
    case arrow::Type::DATE64:
    case arrow::Type::TIMESTAMP:
    case arrow::Type::TIME32:
    case arrow::Type::TIME64:
    case arrow::Type::DECIMAL128:
      return type;
    default:
      throw UnsupportedColumn("column " + column + " is " + type_text(*type));
  }
}

bool bytes_type(arrow::Type::type id) {
  return id == arrow::Type::BINARY || id == arrow::Type::LARGE_BINARY || id == arrow::Type::FIXED_SIZE_BINARY ||
         id == arrow::Type::BINARY_VIEW;
}

std::shared_ptr<arrow::ChunkedArray> cast_to(const std::shared_ptr<arrow::ChunkedArray>& column,
                                             const std::shared_ptr<arrow::DataType>& type) {
  if (column->type()->Equals(*type)) return column;
  init_compute();
  return take(arrow::compute::Cast(arrow::Datum(column), type)).chunked_array();
}

constexpr char kHex[] = "0123456789abcdef";

// Bytes as lower-case hexadecimal text, nulls kept.
std::shared_ptr<arrow::ChunkedArray> bytes_to_hex(const std::shared_ptr<arrow::ChunkedArray>& column) {
  const auto bytes = cast_to(column, arrow::large_binary());
  arrow::LargeStringBuilder out;
  for (const auto& chunk : bytes->chunks()) {
    const auto& a = static_cast<const arrow::LargeBinaryArray&>(*chunk);
    for (int64_t i = 0; i < a.length(); ++i) {
      if (a.IsNull(i)) {
        check(out.AppendNull());
        continue;
      }
      const std::string_view v = a.GetView(i);
      std::string text(v.size() * 2, '0');
      for (size_t k = 0; k < v.size(); ++k) {
        text[2 * k] = kHex[static_cast<unsigned char>(v[k]) >> 4];
        text[2 * k + 1] = kHex[static_cast<unsigned char>(v[k]) & 15];
      }
      check(out.Append(text));
    }
  }
  return std::make_shared<arrow::ChunkedArray>(take(out.Finish()));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  throw ValueError("container: a bytes cell is not hexadecimal text");
}

std::shared_ptr<arrow::ChunkedArray> hex_to_bytes(const std::shared_ptr<arrow::ChunkedArray>& column,
                                                  const std::shared_ptr<arrow::DataType>& type) {
  const auto text = cast_to(column, arrow::large_utf8());
  arrow::LargeBinaryBuilder out;
  for (const auto& chunk : text->chunks()) {
    const auto& a = static_cast<const arrow::LargeStringArray&>(*chunk);
    for (int64_t i = 0; i < a.length(); ++i) {
      if (a.IsNull(i)) {
        check(out.AppendNull());
        continue;
      }
      const std::string_view v = a.GetView(i);
      if (v.size() % 2 != 0) throw ValueError("container: a bytes cell is not hexadecimal text");
      std::string bytes(v.size() / 2, '\0');
      for (size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<char>(hex_digit(v[2 * k]) * 16 + hex_digit(v[2 * k + 1]));
      check(out.Append(bytes));
    }
  }
  return cast_to(std::make_shared<arrow::ChunkedArray>(take(out.Finish())), type);
}

// The column in its carrier type.
std::shared_ptr<arrow::ChunkedArray> to_carrier(const std::shared_ptr<arrow::ChunkedArray>& column) {
  std::shared_ptr<arrow::ChunkedArray> c = column;
  if (c->type()->id() == arrow::Type::DICTIONARY)
    c = cast_to(c, static_cast<const arrow::DictionaryType&>(*c->type()).value_type());
  if (bytes_type(c->type()->id())) return bytes_to_hex(c);
  if (c->type()->id() == arrow::Type::STRING_VIEW) return cast_to(c, arrow::utf8());
  if (c->type()->id() == arrow::Type::DURATION) return cast_to(c, arrow::int64());
  if (c->type()->id() == arrow::Type::DECIMAL256) return cast_to(c, arrow::utf8());
  if (c->type()->id() == arrow::Type::HALF_FLOAT) return cast_to(c, arrow::float32());
  return c;
}

// The column read in its carrier type, back in the type it had.
std::shared_ptr<arrow::ChunkedArray> from_carrier(const std::shared_ptr<arrow::ChunkedArray>& column,
                                                  const std::shared_ptr<arrow::DataType>& type) {
  if (type->id() == arrow::Type::DICTIONARY) {
    const auto& dict = static_cast<const arrow::DictionaryType&>(*type);
    const auto values = from_carrier(column, dict.value_type());
    init_compute();
    const auto encoded = take(arrow::compute::DictionaryEncode(arrow::Datum(values))).chunked_array();
    return cast_to(encoded, type);
  }
  if (bytes_type(type->id())) return hex_to_bytes(column, type);
  return cast_to(column, type);
}

// The original schema, for the way back: Arrow's own serialised form, as
// base64 text.
std::string schema_text(const arrow::Schema& schema) {
  const auto buffer = take(arrow::ipc::SerializeSchema(schema, arrow::default_memory_pool()));
  return base64_encode(BytesView(reinterpret_cast<const char*>(buffer->data()), static_cast<size_t>(buffer->size())));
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
  // The types the sidecar's names alone bring back need nothing more; any
  // other is restored from the original schema, kept whole.
  for (const auto& field : table.schema()->fields()) {
    const auto named = detail::type_from_str(Json(field->type()->ToString()));
    if (!named || !named->Equals(*field->type()) || !carrier(field->type(), field->name())->Equals(*field->type())) {
      doc["arrow_schema"] = schema_text(*table.schema());
      break;
    }
  }
  return doc;
}

std::shared_ptr<arrow::Schema> schema_from_text(const Json& text) {
  if (!text.is_string()) throw TypeError("sidecar: \"arrow_schema\" is not text");
  const std::string& s = text.get_ref<const std::string&>();
  std::optional<Bytes> decoded = base64_decode(s);
  if (!decoded) throw ValueError("sidecar: \"arrow_schema\" is not base64 text");
  const std::string bytes = std::move(*decoded);
  arrow::io::BufferReader reader(std::make_shared<arrow::Buffer>(bytes));
  arrow::ipc::DictionaryMemo memo;
  return take(arrow::ipc::ReadSchema(&reader, &memo));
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

// The name prefix of this process's plain-text copies in the system temp
// directory: "qv5-<pid>-", so a later run can tell a dead run's copy.
std::string temp_prefix() { return "qv5-" + std::to_string(::getpid()) + "-"; }

}  // namespace

void remove_stale_temporaries(const std::string& dir, const std::string& prefix,
                              const std::vector<std::string>& suffixes) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    if (std::none_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) { return name.ends_with(s); }))
      continue;
    // "<prefix><pid>-<random><suffix>": the run that made it is gone when
    // no process has its id.
    size_t at = prefix.size(), end = at;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    if (end == at || end - at > 9 || end >= name.size() || name[end] != '-') continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name.substr(at, end - at)));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    stale.push_back(dir + "/" + name);
  }
  ::closedir(d);
  for (const std::string& path : stale) {
    struct stat st;
    // Only a plain file of this user: never a link, never someone else's.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
  }
}

namespace {

// Once per process: the plain-text copies that dead runs left in the system
// temp directory go.
void remove_stale_copies() {
  static std::once_flag once;
  std::call_once(once, [] { remove_stale_temporaries(temp_dir(), "qv5-", {".parqcsv", ".qv5csv"}); });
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
  // A folder, a missing file, a FIFO or a device is said as what it is (the
  // reader would take a FIFO for a file it cannot seek). Read through the
  // file opened here, and only as it stood at that open: a file written to
  // while it was read gives rows of two versions.
  const InputFile source(path);
  std::string ext = extension(path);
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  try {
    const int fd = ::dup(source.fd());
    if (fd < 0) throw_os_error(path);
    auto file = take(arrow::io::ReadableFile::Open(fd));
    std::shared_ptr<arrow::Table> table;
    if (ext == ".orc") {
      auto reader = take(arrow::adapters::orc::ORCFileReader::Open(file, arrow::default_memory_pool()));
      table = take(reader->Read());
    } else {
      auto reader = take(parquet::arrow::OpenFile(file, arrow::default_memory_pool()));
      table = take(reader->ReadTable());
    }
    source.check();
    return table;
  } catch (const parquet::ParquetException& e) {
    // A reader that fails on what it read may have read a file written to
    // meanwhile: that is what is said (here and below).
    source.check();
    // Readers of damaged files may still throw rather than return a status.
    throw ValueError(e.what());
  } catch (const NotImplementedError& e) {
    source.check();
    // A file that declares what the reader does not read (a damaged footer
    // naming a 3-bit integer) is an input it cannot use, not a fault of
    // the install.
    throw ValueError(e.what());
  } catch (const InputChanged&) {
    throw;
  } catch (const Error&) {
    source.check();
    throw;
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
  // The container comes with its schema sidecar, sealed to the container's
  // digest read back from its name and written beside it: a pipe, a FIFO, a
  // device or standard output holds neither, so such an output is refused
  // before anything is written.
  if (written_through(out))
    throw RequestRefused(out + ": not a regular file: the container's schema sidecar is sealed to it and written "
                         "beside it");
  // The source goes through a temp CSV, so the engine's own check never sees it.
  check_distinct_output(out, {src});
  check_distinct_output(out + SIDECAR_SUFFIX, {src});
  check_output_file(out);
  check_output_file(out + SIDECAR_SUFFIX);
  auto table = detail::read_table(src);
  // Each column to cluster by as the table names it: a name matches its
  // field as on every query road (its letters' case aside).
  std::vector<std::string> cluster_by;
  if (!options.cluster_by.empty()) {
    const std::vector<std::string> fields = table->schema()->field_names();
    ValueList missing;
    for (const auto& name : options.cluster_by) {
      const std::optional<int64_t> at = qv5::detail::answering_position(fields, name);
      if (at)
        cluster_by.push_back(fields[static_cast<size_t>(*at)]);
      else
        missing.push_back(Value(name));
    }
    if (!missing.empty())
      throw ValueError("cluster_by columns not in table: " + py_repr(Value(std::move(missing))));
    table = sort_by(table, cluster_by);
  }
  // Every column in a type the CSV carries, found out before anything is
  // written.
  std::vector<std::shared_ptr<arrow::ChunkedArray>> carried;
  std::vector<std::shared_ptr<arrow::Field>> carried_fields;
  for (int i = 0; i < table->num_columns(); ++i) {
    const auto& field = table->schema()->field(i);
    carried_fields.push_back(arrow::field(field->name(), carrier(field->type(), field->name())));
  }
  for (int i = 0; i < table->num_columns(); ++i) carried.push_back(to_carrier(table->column(i)));
  const auto csv_table = arrow::Table::Make(arrow::schema(carried_fields), carried, table->num_rows());
  {
    remove_stale_copies();
    TempFile csv(".parqcsv", temp_prefix());
    csv.close();
    write_csv(*csv_table, csv.path());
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
  // Sealed to the container, as every tool seals its sidecars: a changed
  // or swapped one is refused by every reader rather than read as names.
  Json sidecar = sidecar_of(*table, cluster_by);
  seal_schema_to(sidecar, out);
  atomic_write(r.schema_path, json_dumps(sidecar));
  auto src_size = file_size(src);
  if (!src_size) throw_os_error(errno, src);
  auto out_size = file_size(out);
  if (!out_size) throw_os_error(errno, out);
  r.source_bytes = *src_size;
  r.qv5 = *out_size;
  r.ratio = r.qv5 == 0 ? 0.0 : double(r.source_bytes) / double(r.qv5);
  return r;
}

SidecarNames check_schema_seal(const Json& schema, const std::string& container, const std::string& shown,
                               bool recorded_sealed) {
  return qv5::check_schema_seal(schema, container, shown, recorded_sealed);
}

std::optional<Json> load_schema(const std::string& qv5_path, bool recorded_sealed, SidecarNames* names,
                                const std::set<std::string>& recorded_seals) {
  std::optional<Json> schema = qv5::load_schema(qv5_path);
  const SidecarNames found = judge_schema(schema, qv5_path, qv5_path, recorded_sealed, recorded_seals);
  if (names) *names = found;
  return schema;
}

void seal_schema(const std::string& qv5_path) {
  std::optional<Json> schema = qv5::load_schema(qv5_path);
  if (!schema || !schema->is_object()) throw InvalidFile(qv5_path + " has no schema sidecar to seal");
  seal_schema_to(*schema, qv5_path);
  atomic_write(qv5_path + SIDECAR_SUFFIX, json_dumps(*schema));
}

std::string from_qv5(const std::string& qv5_path, const std::optional<std::string>& out) {
  std::string csv = out ? *out : qv5_path + ".csv";
  // A CSV that could not be written is refused before the archive is decoded.
  check_output_file(csv);
  decompress(qv5_path, csv);
  return csv;
}

std::shared_ptr<arrow::Table> from_qv5_table(const std::string& qv5_path,
                                             const std::optional<std::string>& out, uint64_t ceiling,
                                             bool recorded_sealed, SidecarNames* names) {
  // The plain-text copy has no name: a run killed at any step leaves
  // nothing of it in the temp directory (the decode writes through the
  // descriptor, with no staged file beside it).
  std::optional<UnnamedTempFile> tmp;
  std::string csv;
  if (out) {
    csv = *out;
  } else {
    remove_stale_copies();
    tmp.emplace();
    csv = tmp->path();
  }
  // The sidecar is judged before anything is decoded, and the one read is
  // the one used.
  const std::optional<Json> schema = load_schema(qv5_path, recorded_sealed, names);
  decompress(qv5_path, csv, ceiling);
  return read_qv5_csv(schema, csv);
}

std::shared_ptr<arrow::Table> read_qv5_csv(const std::string& qv5_path, const std::string& csv) {
  return read_qv5_csv(load_schema(qv5_path), csv);
}

std::shared_ptr<arrow::Table> read_qv5_csv(const std::optional<Json>& schema, const std::string& csv) {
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
  std::shared_ptr<arrow::Schema> original;
  if (schema && truthy(*schema) && schema->is_object() && schema->contains("arrow_schema"))
    original = schema_from_text((*schema)["arrow_schema"]);
  if (original) {
    const Json& columns = member(*schema, "columns");
    if (!columns.is_array() || columns.size() != static_cast<size_t>(original->num_fields()))
      throw ValueError("sidecar: \"columns\" does not match \"arrow_schema\"");
    for (const auto& field : original->fields()) {
      read_options.column_names.push_back(field->name());
      convert_options.column_types[field->name()] = carrier(field->type(), field->name());
    }
  } else if (schema && truthy(*schema)) {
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
  if (!original) return table;
  if (table->num_columns() != original->num_fields())
    throw ValueError("container: " + std::to_string(table->num_columns()) + " columns, the sidecar names " +
                     std::to_string(original->num_fields()));
  std::vector<std::shared_ptr<arrow::ChunkedArray>> columns;
  for (int i = 0; i < original->num_fields(); ++i)
    columns.push_back(from_carrier(table->column(i), original->field(i)->type()));
  return arrow::Table::Make(original, columns, table->num_rows());
}

}  // namespace qv5::lakehouse
