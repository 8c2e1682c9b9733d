// The pruning query: one pass over the row groups, each pruned by its zone
// maps or fetched (only the needed columns, once each), tested and
// projected before the next.
#include "codecs/queryable_ndjson/queryable_ndjson.hpp"
#include "core/errors.hpp"

namespace qv5 {

QueryResult QueryableJSON::query(const StreamMap& streams, const PredicateMap& predicates,
                                 const std::optional<std::vector<int64_t>>& projection,
                                 const ReadBlock& read_block, std::optional<uint64_t> keep) const {
  uint64_t matched = 0;
  const QcolMeta m = parse_meta(streams.at("meta"));
  const std::vector<BlockRecord> recs = parse_index(streams.at("index"), m, *this);
  const Bytes* blocks_stream = streams.find("blocks");
  const BytesView blocks = blocks_stream ? BytesView(*blocks_stream) : BytesView();

  // Negative keys would name another column's blocks: refused, like any key
  // outside the table.
  for (const auto& kv : predicates)
    if (kv.first < 0 || static_cast<uint64_t>(kv.first) >= m.ncols)
      throw IndexError("qjson: column index " + std::to_string(kv.first) + " out of range");
  const NormPredicates norm = QueryableColumnar::norm_predicates(predicates, m.coltypes);
  // Without a row group there is nothing to read, and a damaged column count
  // must not size the list of all columns.
  const detail::ColumnPlan cp = m.nrg || projection
                                    ? detail::plan_columns(projection, norm, m.ncols, "qjson")
                                    : detail::ColumnPlan{};
  const uint64_t ncols = m.ncols;

  QueryResult res;
  uint64_t scanned = 0, blocks_read = 0;
  u128 bytes_read = 0;
  std::vector<const std::vector<BytesView>*> col_cells(cp.needed.empty() ? 0 : cp.needed.back() + 1);
  // A group without columns (a damaged meta) has nothing to prune or test.
  const uint64_t groups = ncols ? m.nrg : 0;
  for (uint64_t g = 0; g < groups; ++g) {
    bool skip = false;
    for (const auto& [col, mt] : norm)
      if ((skip = detail::zone_rules_out(mt, recs[g * ncols + static_cast<uint64_t>(col)]))) break;
    if (skip) continue;
    ++scanned;

    // One row group's blocks are held at a time, within the decode limit.
    DecodeBudget budget(decode_limit);
    std::vector<detail::BlockCells> fetched;
    fetched.reserve(cp.needed.size());
    for (size_t c : cp.needed) {
      const BlockRecord& r = recs[g * ncols + c];
      bytes_read += r.clen;
      ++blocks_read;
      fetched.push_back(detail::fetch_block_cells(r, read_block, blocks, false, &budget));
      col_cells[c] = &fetched.back().cells;
    }
    const size_t n = fetched.empty() ? 0 : fetched.front().cells.size();
    for (const auto& f : fetched)
      if (f.cells.size() != n) throw ValueError("qjson: inconsistent cell counts within a row group");

    for (size_t r = 0; r < n; ++r) {
      bool ok = true;
      for (const auto& [col, mt] : norm) {
        const size_t c = static_cast<size_t>(col);
        if (!(ok = QueryableColumnar::matcher_accepts(mt, (*col_cells[c])[r], m.coltypes[c] == T_INT, false)))
          break;
      }
      if (!ok) continue;
      if (++matched > keep.value_or(UINT64_MAX)) continue;
      Row row;
      row.reserve(cp.proj.size());
      for (size_t c : cp.proj) row.emplace_back((*col_cells[c])[r]);
      res.rows.push_back(std::move(row));
    }
  }
  detail::set_scan_stats(res.stats, ncols ? scanned : m.nrg, m.nrg, blocks_read, bytes_read,
                         blocks.size(), matched, m);
  return res;
}

}  // namespace qv5
