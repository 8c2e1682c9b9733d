// Bounded-memory encode: the file is read three times line by line (the
// modal template, then counts and column types, then the blocks) and only
// one row group of cells is held at a time. The streams equal the in-memory
// encode's byte for byte.
#include "codecs/queryable_ndjson/qjson_internal.hpp"
#include "core/value.hpp"

namespace qv5 {

StreamingEncodeResult QueryableJSON::encode_streaming(const std::string& input_path,
                                                      std::optional<int64_t> row_group_arg,
                                                      size_t chunk) {
  const uint64_t rg = resolve_row_group(row_group_arg);
  const bool trailing = detail::file_ends_with_newline(input_path);
  std::string line;
  SplitLine sl;

  // Pass 1: the modal template.
  std::vector<Bytes> modal;
  {
    detail::TemplateCounter counter;
    detail::RealLines lines(input_path, trailing, chunk);
    while (lines.next(line)) {
      split_line(line, sl);
      counter.add(sl.segments);
    }
    modal = counter.modal();
  }
  const size_t ncols = modal.size() - 1;

  // Pass 2: counts and column types.
  uint64_t nlines = 0, n_struct = 0;
  detail::TypeJudge judge(ncols);
  {
    detail::RealLines lines(input_path, trailing, chunk);
    while (lines.next(line)) {
      ++nlines;
      if (ncols == 0) continue;
      split_line(line, sl);
      if (!detail::same_template(sl.segments, modal)) continue;
      const bool first = n_struct == 0;
      ++n_struct;
      for (size_t c = 0; c < ncols; ++c) judge.add(c, sl.cells[c], first);
    }
  }
  const std::vector<int> coltypes = judge.types(n_struct);
  const uint64_t nrg = n_struct ? (n_struct + rg - 1) / rg : 0;

  // Pass 3: row modes, verbatim lines and one row group of cells at a time.
  detail::GroupWriter out(coltypes, rg, block_preset, block_backend);
  {
    detail::RealLines lines(input_path, trailing, chunk);
    while (lines.next(line)) {
      if (ncols > 0) split_line(line, sl);
      if (ncols > 0 && detail::same_template(sl.segments, modal)) {
        for (size_t c = 0; c < ncols; ++c) out.add(c, sl.cells[c]);
        out.end_row();
      } else {
        out.verbatim_line(line);
      }
    }
    out.finish();
  }

  StreamingEncodeResult res;
  detail::set_qjson_layout({nlines, trailing, &modal, rg, n_struct, nrg, &coltypes,
                            std::move(out.row_modes), std::move(out.verbatim),
                            std::move(out.index), std::move(out.blocks)},
                           res.streams, res.stats);
  res.stats.set("streaming", Value(true));
  return res;
}

}  // namespace qv5
