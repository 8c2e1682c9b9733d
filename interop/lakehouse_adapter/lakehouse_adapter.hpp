// The lakehouse adapter: a Parquet or ORC file becomes a queryable columnar
// archive plus a one-line JSON schema sidecar, and back.
//
// The contract is value-exact, not byte-exact: the table is rendered by
// Arrow's CSV writer (no header) and that CSV is what the archive reproduces
// byte for byte; the sidecar `<archive>.schema.json` keeps the column names
// and Arrow type texts so the typed table can be rebuilt.
//
// Arrow failures surface as this system's error kinds carrying Arrow's
// message; the engine's refusal to trust its output (ExitRequest{2}) passes
// through after the temporary CSV is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "engine/schema_seal.hpp"

namespace qv5::lakehouse {

// A column of a type a CSV round trip cannot carry (lists, structs, maps,
// unions, intervals): "column NAME is TYPE". Raised before anything is
// written.
class UnsupportedColumn : public ValueError {
 public:
  using ValueError::ValueError;
};

// Removes from `dir` the plain files of this user named
// "<prefix><pid>-<anything><suffix>" (one of `suffixes`) whose process is
// gone: the temporaries of runs that were killed. The conversions clear the
// system temp directory of their own ("qv5-<pid>-*.parqcsv", ".qv5csv")
// once per process.
void remove_stale_temporaries(const std::string& dir, const std::string& prefix,
                              const std::vector<std::string>& suffixes);

struct ToQv5Options {
  std::optional<std::string> out;        // default: src with its extension replaced by ".qv5"
  std::optional<int64_t> row_group;      // default: the queryable codec's own
  std::vector<std::string> cluster_by;   // empty: keep the source's row order
};

struct ConversionResult {
  int64_t rows = 0;
  int64_t cols = 0;
  uint64_t source_bytes = 0;
  uint64_t qv5 = 0;       // archive size on disk
  double ratio = 0;       // source_bytes / qv5, 0 for an empty archive
  std::string out;
  std::string schema_path;
};

// Converts `src` (Parquet, or ORC by its ".orc" extension) into an archive and
// its sidecar.
ConversionResult to_qv5(const std::string& src, const ToQv5Options& options = {});

// core's load_schema (core/schema_sidecar.hpp), held to the container at
// `qv5_path` by engine's judge_schema: a sealed one that does not match
// (another container's, or changed since), or an unsealed or missing one
// where `recorded_sealed` (the tool's record of the container says its
// sidecar was sealed), or a sealed one whose seal is none of
// `recorded_seals` (when given: the seals the record says it was written
// with), is an InvalidFile. `names`, when given, takes whether the names
// are covered (SidecarNames::unchecked for an older unsealed sidecar, which
// the caller's answer then notes; vouched without a sidecar).
std::optional<Json> load_schema(const std::string& qv5_path, bool recorded_sealed = false,
                                SidecarNames* names = nullptr, const std::set<std::string>& recorded_seals = {});
// The same check of a sidecar already read against the container at
// `container` (a path or a descriptor's name).
SidecarNames check_schema_seal(const Json& schema, const std::string& container, const std::string& shown,
                               bool recorded_sealed = false);
// Seals the sidecar of the container at `qv5_path` to it (SIDECAR_SEAL),
// rewriting the sidecar in one piece. InvalidFile when the container has no
// trailer or no sidecar.
void seal_schema(const std::string& qv5_path);

// Decompresses the archive into its value-exact CSV at `out` (default
// `qv5_path` + ".csv") and returns that path.
std::string from_qv5(const std::string& qv5_path, const std::optional<std::string>& out = {});

// The typed table: the CSV read back with the sidecar's names and types,
// value for value (NaN stays NaN, a null string stays null and "" stays "",
// an all-null row stays a row, a string keeps its line breaks). Columns
// without a type in the sidecar (the database cold tier's) are inferred;
// NULL is the empty unquoted field, unless an untyped sidecar lacks
// "null": "unquoted_empty", where an empty field is the empty text. The CSV
// stays only when `out` names it. The archive may decode to at most
// `ceiling` bytes; a service reading archives from elsewhere passes
// decode_limit_setting().
// `recorded_sealed` and `names` as for load_schema.
std::shared_ptr<arrow::Table> from_qv5_table(const std::string& qv5_path,
                                             const std::optional<std::string>& out = {},
                                             uint64_t ceiling = DEFAULT_DECODE_LIMIT, bool recorded_sealed = false,
                                             SidecarNames* names = nullptr);
// The second half of from_qv5_table: the typed table from `csv`, the
// original that `qv5_path` already decoded to, read with the sidecar found
// beside `qv5_path`.
std::shared_ptr<arrow::Table> read_qv5_csv(const std::string& qv5_path, const std::string& csv);
// The same with the sidecar already read (nullopt: none), so that what was
// checked is what is used.
std::shared_ptr<arrow::Table> read_qv5_csv(const std::optional<Json>& schema, const std::string& csv);

// The `lakehouse_adapter` command line; `argv` includes the program name.
int lakehouse_main(const std::vector<std::string>& argv);

namespace detail {
// The whole Parquet (or ORC) file as one table.
std::shared_ptr<arrow::Table> read_table(const std::string& path);
// The Arrow type of a sidecar type text, or nullptr when it has none (the CSV
// reader then infers the column). TypeError when `text` is not a string.
std::shared_ptr<arrow::DataType> type_from_str(const Json& text);
// `path` with its extension (from the last dot of the last component, not a
// leading one) replaced by ".qv5".
std::string default_archive_path(const std::string& path);
// The extension of `path` as above ("" when it has none).
std::string extension(const std::string& path);
}  // namespace detail

}  // namespace qv5::lakehouse
