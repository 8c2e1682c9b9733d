// How a user's column name finds its column, on every road that takes one:
// as DuckDB binds an identifier, quoted or not, over the names its
// read_csv and read_json give a file's columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace qv5::detail {

// Whether two column names are one name as SQL reads an identifier, quoted
// or not: the letters A-Z and a-z alike, every other byte as it is (DuckDB
// folds no other letter).
bool same_column_name(std::string_view a, std::string_view b);

// The names a table's columns answer to, as DuckDB's read_csv and read_json
// name them: a name an earlier column already answers to (its letters' case
// aside) takes "_" and that name's next count, itself made distinct the same
// way ("a,A,a" answers to a, A_1, a_2; "a,a_1,a" to a, a_1, a_1_1). An
// empty name stays empty: it names nothing.
std::vector<Bytes> answering_names(const std::vector<Bytes>& names);

// The first column whose answering name is `name` (same_column_name), or
// nullopt. Every road that takes a user's column name resolves it here, so
// "ID" names the column headed "id" as it does in DuckDB.
std::optional<int64_t> answering_position(const std::vector<Bytes>& names, std::string_view name);

}  // namespace qv5::detail
