// Bounded-memory encode: the file is read three times line by line (the
// modal template, then counts and column types, then the blocks) and only
// one row group of cells is held at a time; with sinks, a fourth read hands
// on the verbatim lines. The streams equal the in-memory encode's byte for
// byte.
#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>

#include "codecs/queryable_ndjson/qjson_internal.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/value.hpp"

namespace qv5 {

namespace {

// Distinct line templates counted within a bounded table (a frequent-items
// summary): while it has room it counts exactly, in order of first
// occurrence, as the in-memory encode's TemplateCounter does. Once full, a
// new template takes one from every count and enters no slot, and templates
// down to nothing leave; any template on more than 1/(kTemplateSlots + 1) of
// the lines keeps its slot.
class TemplateSlots {
 public:
  static constexpr size_t kTemplateSlots = 4096;
  static constexpr size_t kTemplateBytes = size_t(16) << 20;

  void add(const std::vector<BytesView>& segments) {
    ++line_;
    if (Slot* s = find(segments)) {
      ++s->count;
      return;
    }
    size_t bytes = 0;
    for (BytesView v : segments) bytes += v.size() + sizeof(Bytes);
    if (slots_.size() >= kTemplateSlots || bytes_ + bytes > kTemplateBytes) {
      evicted_ = true;
      std::vector<Slot> kept;
      bytes_ = 0;
      for (Slot& s : slots_) {
        if (--s.count == 0) continue;
        bytes_ += s.bytes;
        kept.push_back(std::move(s));
      }
      slots_ = std::move(kept);
      rehash();
      return;
    }
    slots_.push_back({std::vector<Bytes>(segments.begin(), segments.end()), 1, line_, bytes});
    bytes_ += bytes;
    by_hash_.emplace(hash(segments), slots_.size() - 1);
  }

  bool evicted() const { return evicted_; }

  // Counts the kept templates again, exactly, over a second read.
  void start_exact() {
    for (Slot& s : slots_) {
      s.count = 0;
      s.first = UINT64_MAX;
    }
    line_ = 0;
  }
  void count_exact(const std::vector<BytesView>& segments) {
    ++line_;
    if (Slot* s = find(segments)) {
      if (s->count++ == 0) s->first = line_;
    }
  }

  // The most frequent, the first seen on a tie; one empty segment for none.
  std::vector<Bytes> modal() const {
    const Slot* best = nullptr;
    for (const Slot& s : slots_)
      if (s.count > 0 && (!best || s.count > best->count || (s.count == best->count && s.first < best->first)))
        best = &s;
    return best ? best->segs : std::vector<Bytes>{Bytes()};
  }

 private:
  struct Slot {
    std::vector<Bytes> segs;
    uint64_t count, first;
    size_t bytes;
  };
  static size_t hash(const std::vector<BytesView>& segs) {
    size_t h = segs.size();
    for (BytesView s : segs) h = h * 1000003u ^ std::hash<BytesView>{}(s);
    return h;
  }
  Slot* find(const std::vector<BytesView>& segments) {
    auto [lo, hi] = by_hash_.equal_range(hash(segments));
    for (auto it = lo; it != hi; ++it)
      if (detail::same_template(segments, slots_[it->second].segs)) return &slots_[it->second];
    return nullptr;
  }
  void rehash() {
    by_hash_.clear();
    for (size_t i = 0; i < slots_.size(); ++i) {
      std::vector<BytesView> v(slots_[i].segs.begin(), slots_[i].segs.end());
      by_hash_.emplace(hash(v), i);
    }
  }

  std::vector<Slot> slots_;
  std::unordered_multimap<size_t, size_t> by_hash_;
  size_t bytes_ = 0;
  uint64_t line_ = 0;
  bool evicted_ = false;
};

// The input's lines with a byte-order mark taken off the first, as the
// in-memory encode keeps it apart (QCOL_BOM).
class MarkedLines {
 public:
  MarkedLines(const std::string& path, bool trailing, size_t chunk, bool bom)
      : lines_(path, trailing, chunk), bom_(bom) {}
  bool next(std::string& out) {
    if (!lines_.next(out)) return false;
    if (bom_) out.erase(0, UTF8_BOM.size());
    bom_ = false;
    return true;
  }

 private:
  detail::RealLines lines_;
  bool bom_;
};

}  // namespace

StreamingEncodeResult QueryableJSON::encode_streaming(const std::string& input_path,
                                                      std::optional<int64_t> row_group_arg,
                                                      size_t chunk) {
  return encode_streaming(input_path, row_group_arg, chunk, QjsonStreamSinks{});
}

StreamingEncodeResult QueryableJSON::encode_streaming(const std::string& input_path,
                                                      std::optional<int64_t> row_group_arg,
                                                      size_t chunk, const QjsonStreamSinks& sinks) {
  const bool drain = sinks.row_modes && sinks.verbatim && sinks.blocks;
  uint64_t rg = resolve_row_group(row_group_arg);
  const bool trailing = detail::file_ends_with_newline(input_path);
  const bool bom = read_head(input_path, UTF8_BOM.size()) == UTF8_BOM;
  std::string line;
  SplitLine sl;

  // Pass 1: the modal template, from a table of at most kTemplateSlots
  // templates. Should a file have more shapes than that, the table keeps
  // those that can still be the most frequent (each eviction round takes
  // one from every count), and a second read counts them exactly.
  std::vector<Bytes> modal;
  {
    MarkedLines lines(input_path, trailing, chunk, bom);
    TemplateSlots slots;
    while (lines.next(line)) {
      split_line(line, sl);
      slots.add(sl.segments);
    }
    if (slots.evicted()) {
      slots.start_exact();
      MarkedLines again(input_path, trailing, chunk, bom);
      while (again.next(line)) {
        split_line(line, sl);
        slots.count_exact(sl.segments);
      }
    }
    modal = slots.modal();
  }
  const size_t ncols = modal.size() - 1;

  // Pass 2: counts, column types and the verbatim stream's length.
  uint64_t nlines = 0, n_struct = 0, verbatim_bytes = 0, cell_bytes = 0;
  detail::TypeJudge judge(ncols);
  {
    MarkedLines lines(input_path, trailing, chunk, bom);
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
      for (size_t c = 0; c < ncols; ++c) {
        judge.add(c, sl.cells[c], first);
        cell_bytes += sl.cells[c].size();
      }
    }
  }
  const std::vector<int> coltypes = judge.types(n_struct);
  // With sinks and the default row group, a group of wide rows is cut to
  // about kGroupCells bytes of cells, as it is held and its blocks encoded
  // at once: rows of up to 512 bytes of cells keep the default.
  if (drain && !row_group_arg && row_group == default_row_group && n_struct > 0) {
    constexpr uint64_t kGroupCells = uint64_t(8) << 20;
    rg = std::clamp<uint64_t>(kGroupCells / std::max<uint64_t>(cell_bytes / n_struct, 1), 1, rg);
  }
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
    MarkedLines lines(input_path, trailing, chunk, bom);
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
    MarkedLines lines(input_path, trailing, chunk, bom);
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
                            std::move(blocks), bom},
                           res.streams, res.stats);
  res.stats.set("streaming", Value(true));
  return res;
}

}  // namespace qv5
