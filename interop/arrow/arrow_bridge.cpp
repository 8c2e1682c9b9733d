#include "interop/arrow/arrow_bridge.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <type_traits>
#include <typeinfo>

#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <arrow/io/interfaces.h>
#include <arrow/util/compression.h>
#include <arrow/ipc/writer.h>

#include "core/argparse.hpp"
#include "core/dynlib.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/numfmt.hpp"
#include "core/process.hpp"
#include "core/program.hpp"
#include "core/unicode.hpp"
#include "engine/qv5.hpp"
#include "interop/common/arrow_status.hpp"
#include "readers/qv5reader.hpp"

#ifndef QV5_DEFAULT_PYTHON
#define QV5_DEFAULT_PYTHON "python3"
#endif

namespace qv5::arrow_bridge {

using arrow_status::check;
using arrow_status::take;

namespace {

// Arrow's output stream over an OutputFile. A failed write keeps this
// system's error, which is rethrown once Arrow has given up.
class OutputFileStream : public arrow::io::OutputStream {
 public:
  explicit OutputFileStream(OutputFile& file) : file_(file) {}
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return pos_; }
  arrow::Status Write(const void* data, int64_t nbytes) override {
    try {
      file_.write(BytesView(static_cast<const char*>(data), static_cast<size_t>(nbytes)));
    } catch (const Error& e) {
      failure_ = std::current_exception();
      return arrow::Status::IOError(e.what());
    }
    pos_ += nbytes;
    return arrow::Status::OK();
  }
  using arrow::io::Writable::Write;

  // Runs one Arrow writer call (a Status, or a Result whose value it
  // returns); a failure of ours wins over Arrow's report.
  template <typename Step>
  auto run(Step&& step) {
    auto r = step();
    if (failure_) std::rethrow_exception(failure_);
    if constexpr (std::is_same_v<decltype(r), arrow::Status>)
      check(r);
    else
      return take(std::move(r));
  }

 private:
  OutputFile& file_;
  int64_t pos_ = 0;
  bool closed_ = false;
  std::exception_ptr failure_;
};

using MakeWriter = std::function<arrow::Result<std::shared_ptr<arrow::ipc::RecordBatchWriter>>(
    arrow::io::OutputStream*, const std::shared_ptr<arrow::Schema>&)>;

// Writes the table through the writer `make` opens, in batches of at most
// `max_chunksize` rows (-1: one batch).
uint64_t write_with(const std::string& path, const std::string& out_path, const ReadOptions& options,
                    const MakeWriter& make, int64_t max_chunksize, Stats* stats) {
  // Writing over the archive itself would lose it.
  check_distinct_output(out_path, {path});
  // The file opens late (below); a place it cannot go is said before the
  // table is read.
  check_output_file(out_path);
  // What went out, counted as it is written: a pipe or a terminal has no
  // size to look up afterwards.
  int64_t written = 0;
  {
    // The output opens once the schema is known: an archive refused before
    // then leaves nothing and is refused as it would be without an output.
    std::optional<OutputFile> out;
    std::optional<OutputFileStream> stream;
    std::shared_ptr<arrow::ipc::RecordBatchWriter> writer;
    auto open = [&](const std::shared_ptr<arrow::Schema>& schema) {
      out.emplace(out_path);
      stream.emplace(*out);
      writer = stream->run([&] { return make(&*stream, schema); });
    };
    // A row group at a time where the reader can hand the table out so:
    // what is held is then one group's blocks and batch, whatever the
    // table's size, not the table.
    const bool batched = duckdb_bridge::read_qv5_batches(
        path, options, open,
        [&](const std::shared_ptr<arrow::RecordBatch>& batch) {
          const int64_t rows = batch->num_rows();
          const int64_t step = max_chunksize > 0 ? max_chunksize : std::max<int64_t>(rows, 1);
          for (int64_t at = 0; at < rows; at += step)
            stream->run([&] { return writer->WriteRecordBatch(*batch->Slice(at, std::min(step, rows - at))); });
        },
        stats);
    if (!batched) {
      ReadResult read = to_arrow(path, options);
      auto table = std::move(read.table);
      if (stats) *stats = std::move(read.stats);
      open(table->schema());
      stream->run([&] { return writer->WriteTable(*table, max_chunksize); });
    }
    stream->run([&] { return writer->Close(); });
    written = stream->run([&] { return stream->Tell(); });
    out->commit();
  }
  return static_cast<uint64_t>(written);
}

PredValue pred_value(const Json& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_object() && v.size() == 1) {
    const auto first = v.begin();
    const std::string& tag = first.key();
    const Json& text = first.value();
    if (text.is_string()) {
      const std::string& s = text.get_ref<const std::string&>();
      if (tag == "str") return s;
      if (tag == "int") {
        if (auto i = parse_py_int(s)) return *i;
      } else if (tag == "float") {
        // A float's own repr (the shortest text that reads back as it,
        // "-9.223372036854776e+18") is the double it names, compared as
        // every path compares a double bound; any other text no double holds
        // ("12345678901234566.5") keeps its exact value.
        if (auto d = parse_py_float(s)) {
          if (float_repr(*d) == s) return *d;
          if (std::optional<PredValue> v = qv5::detail::number_value(s); v && std::holds_alternative<ExactDecimal>(*v))
            return std::move(*v);
          return *d;
        }
      }
    }
  }
  throw TypeError("a predicate value must be None, an int, a float or a str: " + v.dump());
}

ColumnRef column_ref(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      throw IndexError("column index out of range: " + v.dump());
    return v.get<int64_t>();
  }
  throw TypeError("a column reference must be a str or an int: " + v.dump());
}

std::vector<std::string> text_list(const Json& v, const char* what) {
  if (!v.is_array()) throw TypeError(std::string(what) + " must be a list of str");
  std::vector<std::string> out;
  for (const Json& s : v) {
    if (!s.is_string()) throw TypeError(std::string(what) + " must be a list of str");
    out.push_back(s.get<std::string>());
  }
  return out;
}

char* c_text(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Runs a C entry's body; a failure becomes "Kind\nmessage" in *error, and
// an operating-system error "OSError:ERRNO:path\nPATH" (on a path) or
// "OSError:ERRNO\nmessage", so that a caller words it by what happened.
template <typename F>
int c_entry(char** error, F&& body) {
  if (error) *error = nullptr;
  std::string kind, message;
  try {
    body();
    return 0;
  } catch (const UnknownColumn& e) {
    // The package raises the ValueError it always raised for a name it
    // cannot find, with the words every reader gives.
    kind = "ValueError";
    message = e.plain();
  } catch (const Error& e) {
    kind = e.kind();
    message = e.what();
    // Only the plain kind: its subclasses (a URL's, a same-file refusal) say
    // more than an errno.
    if (const auto* os = dynamic_cast<const OSError*>(&e); os && typeid(*os) == typeid(OSError) && os->err() != 0) {
      kind = "OSError:" + std::to_string(os->err()) + (os->path().empty() ? "" : ":path");
      if (!os->path().empty()) message = os->path();
    }
  } catch (const std::bad_alloc&) {
    kind = "MemoryError";
    message = "out of memory";
  } catch (const ExitRequest& e) {
    kind = "SystemExit";
    message = std::to_string(e.status);
  } catch (const std::exception& e) {
    kind = "RuntimeError";
    message = e.what();
  }
  if (error) *error = c_text(kind + "\n" + message);
  return 1;
}

std::string arg_text(const char* s) { return s ? std::string(s) : std::string(); }

void check_chunksize(int64_t max_chunksize) {
  if (max_chunksize < 1) throw ValueError("max_chunksize must be at least 1, got " + std::to_string(max_chunksize));
}

// The table in batches of at most `max_chunksize` rows.
std::shared_ptr<arrow::RecordBatchReader> batch_reader(std::shared_ptr<arrow::Table> table, int64_t max_chunksize) {
  auto reader = std::make_shared<arrow::TableBatchReader>(std::move(table));
  reader->set_chunksize(max_chunksize);
  return reader;
}

}  // namespace

namespace detail {

ReadOptions options_from_json(const std::string& text) {
  ReadOptions o;
  if (text.empty()) return o;
  Json doc = json_loads(text);
  if (!doc.is_object()) throw TypeError("read options must be a JSON object");
  if (auto it = doc.find("columns"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) throw TypeError("columns must be a list");
    o.columns.emplace();
    for (const Json& c : *it) o.columns->push_back(column_ref(c));
  }
  if (auto it = doc.find("where"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) throw TypeError("where must be a list of [column, predicate] pairs");
    for (const Json& kv : *it) {
      if (!kv.is_array() || kv.size() != 2 || !kv[1].is_object())
        throw TypeError("where must be a list of [column, predicate] pairs");
      const Json& p = kv[1];
      Predicate pred;
      if (auto eq = p.find("eq"); eq != p.end() && p.size() == 1) {
        pred = Predicate::equals(pred_value(*eq));
      } else if (auto r = p.find("range"); r != p.end() && p.size() == 1 && r->is_array() && r->size() == 2) {
        pred = Predicate::between(pred_value((*r)[0]), pred_value((*r)[1]));
      } else {
        throw TypeError("a predicate is (lo, hi) or ('=', value)");
      }
      o.where.emplace_back(column_ref(kv[0]), std::move(pred));
    }
  }
  if (auto it = doc.find("names"); it != doc.end() && !it->is_null()) o.names = text_list(*it, "names");
  if (auto it = doc.find("types"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) throw TypeError("types must be a dict of str to str");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) throw TypeError("types must be a dict of str to str");
      o.types.set(k, v.get<std::string>());
    }
  }
  return o;
}

std::string python_dir() {
  const std::string dir = program_dir();
  return dir.empty() ? "" : dir + "/../python";
}

}  // namespace detail

ReadResult to_arrow(const std::string& path, const ReadOptions& options) {
  return duckdb_bridge::read_qv5(path, options);
}

RecordBatches::RecordBatches(std::string path, int64_t max_chunksize, ReadOptions options)
    : path_(std::move(path)), max_chunksize_(max_chunksize), options_(std::move(options)) {
  check_chunksize(max_chunksize_);
}

std::shared_ptr<arrow::RecordBatch> RecordBatches::next() {
  if (!reader_) reader_ = batch_reader(to_arrow(path_, options_).table, max_chunksize_);
  std::shared_ptr<arrow::RecordBatch> batch;
  check(reader_->ReadNext(&batch));
  return batch;
}

RecordBatches batches(const std::string& path, int64_t max_chunksize, const ReadOptions& options) {
  return RecordBatches(path, max_chunksize, options);
}

uint64_t write_ipc(const std::string& path, const std::string& out_path, const ReadOptions& options,
                   Stats* stats) {
  return write_with(
      path, out_path, options,
      [](arrow::io::OutputStream* sink, const std::shared_ptr<arrow::Schema>& schema) {
        return arrow::ipc::MakeStreamWriter(sink, schema);
      },
      -1, stats);
}

uint64_t write_feather(const std::string& path, const std::string& out_path, const ReadOptions& options,
                       Stats* stats) {
  // Feather V2 is the IPC file format; its writer's defaults are LZ4 frame
  // compression where the build has it and 64Ki rows per batch.
  return write_with(
      path, out_path, options,
      [](arrow::io::OutputStream* sink, const std::shared_ptr<arrow::Schema>& schema) {
        auto ipc_options = arrow::ipc::IpcWriteOptions::Defaults();
        if (arrow::util::Codec::IsAvailable(arrow::Compression::LZ4_FRAME))
          ipc_options.codec = take(arrow::util::Codec::Create(arrow::Compression::LZ4_FRAME));
        // A batch is a row group's, whose buffers compress in moments: a
        // pool of threads to compress them side by side would hold more
        // memory (an allocator arena and a compressor each) than it saves
        // time.
        ipc_options.use_threads = false;
        return arrow::ipc::MakeFileWriter(sink, schema, ipc_options);
      },
      int64_t(1) << 16, stats);
}

int arrow_main(const std::vector<std::string>& argv) {
  argparse::ArgumentParser parser("qv5_arrow",
                                  "Bridge an QV-5 queryable archive to the Arrow ecosystem.");
  parser.add_argument("qv5");
  parser.add_argument("--to").choices({"ipc", "feather", "pandas", "polars"}).default_value(std::string("pandas"));
  parser.add_argument("--out").output_file();
  parser.add_argument("--columns").nargs(argparse::Nargs::OneOrMore);
  argparse::Namespace ns =
      parser.parse_args(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  const std::string path = ns.str("qv5");
  const std::string to = ns.str("to");
  const std::optional<std::vector<std::string>> columns = ns.opt_list("columns");
  // A data frame is printed, not written: an output file asked for with
  // it would be left unwritten by a run that ends as done.
  if (to != "ipc" && to != "feather" && ns.opt_str("out"))
    parser.error("argument --out: only --to ipc or --to feather writes a file, and --to is " + to);
  // A folder, a missing file or a FIFO is said as what it is, not as a file
  // that is not queryable.
  check_regular_input(path);

  if (to == "ipc" || to == "feather") {
    ReadOptions options;
    if (columns) options.columns = std::vector<ColumnRef>(columns->begin(), columns->end());
    std::string out = ns.str_or("out", "");
    if (out.empty()) out = path + (to == "ipc" ? ".arrow" : ".feather");
    Stats stats;
    const uint64_t n = to == "ipc" ? write_ipc(path, out, options, &stats) : write_feather(path, out, options, &stats);
    out_line("wrote " + std::to_string(n) + " bytes -> " + out);
    if (auto note = qv5::detail::not_searched_note(stats)) std::cerr << "# " << *note << "\n" << std::flush;
    return 0;
  }

  // Data frames are Python objects: the package's render entry prints the
  // library's own rendering. A file that is not a queryable container is
  // refused here, as the other outputs refuse it, not by the child.
  if (!is_queryable_qv5(path)) {
    qv5::detail::check_damaged_file(path, read_head(path, 5));
    throw NotQueryable(qv5::detail::not_queryable_message(path));
  }
  // So is a column the archive does not have (its schema needs no block).
  if (columns) {
    ReadOptions options;
    options.columns = std::vector<ColumnRef>(columns->begin(), columns->end());
    duckdb_bridge::check_references(path, options);
  }
  const char* env = std::getenv("QV5_PYTHON");
  const std::string python = env && *env ? env : QV5_DEFAULT_PYTHON;
  if (::access(python.c_str(), X_OK) != 0)
    throw RuntimeError("Python is missing: " + python + " cannot be run (set QV5_PYTHON to the venv's python)");
  const std::string pydir = detail::python_dir();
  std::vector<std::string> args = {
      python, "-B", "-c",
      "import sys; sys.path.insert(0, sys.argv[1]); from qv5_arrow.render import main; sys.exit(main(sys.argv[2:]))",
      pydir, path, to};
  if (columns) {
    args.push_back("--columns");
    args.insert(args.end(), columns->begin(), columns->end());
  }
  ProcessResult r = run_process(args);
  std::cout << r.out << std::flush;
  std::cerr << r.err << std::flush;
  if (r.status != 0) throw ExitRequest{1};
  return 0;
}

}  // namespace qv5::arrow_bridge

using namespace qv5;
using namespace qv5::arrow_bridge;

extern "C" int qv5_arrow_stream(const char* path, const char* options_json, int64_t max_chunksize,
                                struct ArrowArrayStream* out, char** stats, char** error) {
  if (stats) *stats = nullptr;
  return c_entry(error, [&] {
    if (!path || !out) throw ValueError("a path and a stream are required");
    check_chunksize(max_chunksize);
    auto r = arrow_bridge::to_arrow(path, arrow_bridge::detail::options_from_json(arg_text(options_json)));
    // The package warns with the same words as every other query path.
    if (auto note = qv5::detail::not_searched_note(r.stats)) r.stats.set("not_searched", *note);
    std::string text = stats_repr(r.stats);
    check(arrow::ExportRecordBatchReader(batch_reader(r.table, max_chunksize), out));
    if (stats) *stats = c_text(text);
  });
}

extern "C" int qv5_arrow_write(const char* path, const char* out_path, const char* format,
                               const char* options_json, uint64_t* size, char** note, char** error) {
  if (note) *note = nullptr;
  return c_entry(error, [&] {
    if (!path || !out_path || !format) throw ValueError("a path, an output path and a format are required");
    const std::string fmt = format;
    if (fmt != "ipc" && fmt != "feather") throw ValueError("unknown format: " + py_repr_str(fmt));
    auto options = arrow_bridge::detail::options_from_json(arg_text(options_json));
    Stats stats;
    uint64_t n = fmt == "ipc" ? arrow_bridge::write_ipc(path, out_path, options, &stats)
                              : arrow_bridge::write_feather(path, out_path, options, &stats);
    if (size) *size = n;
    if (auto text = qv5::detail::not_searched_note(stats); text && note) *note = c_text(*text);
  });
}

extern "C" int qv5_arrow_schema(const char* path, const char* names_json, char** out, char** error) {
  if (out) *out = nullptr;
  return c_entry(error, [&] {
    if (!path) throw ValueError("a path is required");
    std::optional<std::vector<std::string>> names;
    const std::string text = arg_text(names_json);
    if (!text.empty()) {
      Json doc = json_loads(text);
      if (!doc.is_null()) names = text_list(doc, "names");
    }
    const std::string records = duckdb_bridge::schema_text(arrow_bridge::schema_of(path, names), -1);
    if (out) *out = c_text(records);
  });
}
