// The Arrow bridge: a queryable archive handed to the Arrow ecosystem. Every
// operation decodes through `read_qv5` (projection and filter pushdown) and
// converts the one table it returns: lazy record batches, an Arrow IPC stream
// file, a Feather file, and an Arrow C stream that the `qv5_arrow` Python
// package imports for pyarrow, pandas and Polars without a copy.
//
// Files are written beside their destination and renamed into place, so a
// failed decode or write leaves neither a partial file nor a clobbered old
// one; the size returned is that of the renamed file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "interop/duckdb/duckdb_bridge.hpp"

namespace qv5::arrow_bridge {

using duckdb_bridge::ReadOptions;
using duckdb_bridge::ReadResult;
using duckdb_bridge::schema_of;

// The decoded table and the scan statistics.
ReadResult to_arrow(const std::string& path, const ReadOptions& options = {});

// Record batches of at most `max_chunksize` rows, in row order. Nothing is
// decoded before the first call of next(), which reports the decode's errors.
class RecordBatches {
 public:
  // ValueError when max_chunksize is below 1.
  RecordBatches(std::string path, int64_t max_chunksize = 65536, ReadOptions options = {});
  // The next batch, or nullptr after the last row.
  std::shared_ptr<arrow::RecordBatch> next();

 private:
  std::string path_;
  int64_t max_chunksize_;
  ReadOptions options_;
  std::shared_ptr<arrow::RecordBatchReader> reader_;
};

RecordBatches batches(const std::string& path, int64_t max_chunksize = 65536, const ReadOptions& options = {});

// Writes the table as an Arrow IPC stream (schema, batches, end-of-stream
// marker) and returns the file's size; `stats` receives the scan statistics.
uint64_t write_ipc(const std::string& path, const std::string& out_path, const ReadOptions& options = {},
                   Stats* stats = nullptr);
// Writes the table with Arrow's Feather writer at its defaults and returns
// the file's size; `stats` receives the scan statistics.
uint64_t write_feather(const std::string& path, const std::string& out_path,
                       const ReadOptions& options = {}, Stats* stats = nullptr);

// The `qv5_arrow` program; `argv` includes the program name.
int arrow_main(const std::vector<std::string>& argv);

namespace detail {
// The read options of a JSON text (the Python package's form):
// {"columns": [ref, ...] | null, "where": [[ref, pred], ...], "names": [...] | null,
//  "types": {name: word}}; a ref is a string or an integer, a pred
// {"eq": v} or {"range": [lo, hi]}, a value null, {"int": "digits"},
// {"float": "repr"} or {"str": "text"}. Empty text: every option absent.
ReadOptions options_from_json(const std::string& text);
// The Python package's directory for this build (beside the library directory).
std::string python_dir();
}  // namespace detail

}  // namespace qv5::arrow_bridge

// The C entries of libqv5_arrow.so, for the Python package and the `qv5`
// program's arrow command (both load the library at run time). Each returns 0
// on success; on failure it returns 1 and sets *error to a malloc'd text
// "Kind\nmessage" (the error kind, a line feed, the message), to be released
// with free(). An operating-system error reads "OSError:ERRNO:path\nPATH"
// when it names a path and "OSError:ERRNO\nmessage" otherwise.
extern "C" {
struct ArrowArrayStream;
// The decoded table as a C stream of batches of at most max_chunksize rows;
// *stats (malloc'd) receives the scan statistics in display form, plus
// "not_searched" with the count of lines left out when the archive keeps some
// verbatim.
int qv5_arrow_stream(const char* path, const char* options_json, int64_t max_chunksize,
                     struct ArrowArrayStream* out, char** stats, char** error);
// write_ipc ("ipc") or write_feather ("feather"); *size receives the size,
// *note (malloc'd, or null when every line was read) the count of lines the
// file leaves out because the archive keeps them verbatim.
int qv5_arrow_write(const char* path, const char* out_path, const char* format, const char* options_json,
                    uint64_t* size, char** note, char** error);
// schema_of as a JSON list of records; names_json a JSON list or empty.
int qv5_arrow_schema(const char* path, const char* names_json, char** out, char** error);
}
