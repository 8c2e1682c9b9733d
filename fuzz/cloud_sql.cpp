// The object store's SQL subset. The first line of the input is the tail of
// "SELECT * FROM o WHERE ", the other lines are the cells of the one column
// every name resolves to (the first is its header). Property: the reader's
// test of what the statement pushes down keeps every cell the exact test of
// the statement keeps, so no row the statement selects is skipped.
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/column_types.hpp"
#include "fuzz/support.hpp"
#include "services/cloud/sql_subset.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv5;
  const std::string text(fuzz::input(data, size));
  const size_t nl = std::min(text.find('\n'), text.size());
  cloud::ParsedSql stmt;
  try {
    stmt = cloud::parse_sql("SELECT * FROM o WHERE " + text.substr(0, nl));
  } catch (const std::exception&) {
    return 0;
  }
  std::vector<std::string> cells;
  size_t at = nl + 1;
  while (at < text.size() && cells.size() < 64) {
    const size_t end = std::min(text.find('\n', at), text.size());
    cells.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (cells.size() < 2) return 0;
  std::vector<BytesView> views(cells.begin(), cells.end());
  const int coltype = qv5::detail::col_type(std::span<const BytesView>(views));

  std::vector<cloud::Condition> pushed;
  for (const cloud::Condition& c : stmt.conditions)
    if (cloud::detail::pushable(c, coltype)) pushed.push_back(c);
  NormPredicates norm;
  try {
    const PredicateMap where =
        cloud::detail::predicate_map(cloud::detail::compile_pushdown(pushed, [](const std::string&) { return 0; }));
    norm = QueryableColumnar::norm_predicates(where, {coltype});
  } catch (const std::exception&) {
    return 0;
  }
  const Matcher* m = norm.find(0);
  if (!m) return 0;
  for (size_t i = 1; i < cells.size(); ++i) {
    bool keep = true;
    for (const cloud::Condition& c : stmt.conditions) keep = keep && cloud::detail::exact_ok(cells[i], c.op, c.value);
    if (keep && !QueryableColumnar::matcher_accepts(*m, cells[i], coltype == T_INT)) std::abort();
  }
  return 0;
}
