// Bounded-memory encode: the file is read three times line by line (the
// modal template, then counts and column types, then the blocks) and only
// one row group of cells is held at a time; with sinks, a fourth read hands
// on the verbatim lines. The streams equal the in-memory encode's byte for
// byte.
#include <algorithm>
#include <memory>

#include "codecs/queryable_ndjson/qjson_internal.hpp"
#include "core/value.hpp"

namespace qv5 {

StreamingEncodeResult QueryableJSON::encode_streaming(const std::string& input_path,
                                                      std::optional<int64_t> row_group_arg,
                                                      size_t chunk) {
  return encode_streaming(input_path, row_group_arg, chunk, QjsonStreamSinks{});
}

StreamingEncodeResult QueryableJSON::encode_streaming(const std::string& input_path,
                                                      std::optional<int64_t> row_group_arg,
                                                      size_t chunk, const QjsonStreamSinks& sinks) {
  const bool drain = sinks.row_modes && sinks.verbatim && sinks.blocks;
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

  // Pass 2: counts, column types and the verbatim stream's length.
  uint64_t nlines = 0, n_struct = 0, verbatim_bytes = 0;
  detail::TypeJudge judge(ncols);
  {
    detail::RealLines lines(input_path, trailing, chunk);
    auto verbatim = [&] { verbatim_bytes += line.size() + (nlines - n_struct > 1 ? 1 : 0); };
    while (lines.next(line)) {
      ++nlines;
      if (ncols == 0) {
        verbatim();
        continue;
      }
      split_line(line, sl);
      if (!detail::same_template(sl.segments, modal)) {
        verbatim();
        continue;
      }
      const bool first = n_struct == 0;
      ++n_struct;
      for (size_t c = 0; c < ncols; ++c) judge.add(c, sl.cells[c], first);
    }
  }
  const std::vector<int> coltypes = judge.types(n_struct);
  const uint64_t nrg = n_struct ? (n_struct + rg - 1) / rg : 0;

  // Pass 3: row modes, verbatim lines and one row group of cells at a time.
  // With sinks, what has gathered goes out once it reaches a piece's size,
  // and the verbatim lines wait for a fourth pass of their own, so that
  // their encoder never runs beside the row group and its block encoders.
  const size_t piece_size = std::max<size_t>(sinks.piece, 1);
  auto out = std::make_unique<detail::GroupWriter>(coltypes, rg, block_preset, block_backend);
  std::vector<bool> is_struct;  // per line, for the fourth pass
  auto hand_on = [&](bool all) {
    for (auto [bytes, to] : {std::pair{&out->row_modes, &sinks.row_modes}, std::pair{&out->blocks, &sinks.blocks}}) {
      if (bytes->size() >= (all ? 1 : piece_size)) {
        (*to)(*bytes);
        bytes->clear();
      }
    }
  };
  if (sinks.sizes) sinks.sizes(nlines, verbatim_bytes);
  {
    detail::RealLines lines(input_path, trailing, chunk);
    while (lines.next(line)) {
      if (ncols > 0) split_line(line, sl);
      const bool structured = ncols > 0 && detail::same_template(sl.segments, modal);
      if (structured) {
        for (size_t c = 0; c < ncols; ++c) out->add(c, sl.cells[c]);
        out->end_row();
      } else {
        out->verbatim_line(line);
      }
      if (drain) {
        is_struct.push_back(structured);
        out->verbatim.clear();
        hand_on(false);
      }
    }
    out->finish();
    if (drain) hand_on(true);
  }
  Bytes row_modes = std::move(out->row_modes), verbatim = std::move(out->verbatim);
  Bytes index = std::move(out->index), blocks = std::move(out->blocks);
  out.reset();

  // Pass 4 (with sinks): the verbatim lines, joined by "\n".
  if (drain) {
    detail::RealLines lines(input_path, trailing, chunk);
    Bytes piece;
    bool first = true;
    for (size_t i = 0; lines.next(line); ++i) {
      if (i >= is_struct.size()) throw ValueError("qjson: the input changed while it was being read");
      if (is_struct[i]) continue;
      if (!first) piece.push_back('\n');
      first = false;
      piece += line;
      if (piece.size() >= piece_size) {
        sinks.verbatim(piece);
        piece.clear();
      }
    }
    if (!piece.empty()) sinks.verbatim(piece);
  }

  StreamingEncodeResult res;
  detail::set_qjson_layout({nlines, trailing, &modal, rg, n_struct, nrg, &coltypes,
                            std::move(row_modes), std::move(verbatim), std::move(index),
                            std::move(blocks)},
                           res.streams, res.stats);
  res.stats.set("streaming", Value(true));
  return res;
}

}  // namespace qv5
