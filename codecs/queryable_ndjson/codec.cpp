// The codec object: construction, in-memory encode, the directory parsers and
// decode.
#include <algorithm>
#include <cstring>
#include <functional>

#include "codecs/queryable_ndjson/qjson_internal.hpp"
#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "core/varint.hpp"

namespace qv5 {

namespace detail {

namespace {

size_t hash_segments(const std::vector<BytesView>& segs) {
  size_t h = segs.size();
  for (BytesView s : segs) h = h * 1000003u ^ std::hash<BytesView>{}(s);
  return h;
}

// Length-prefixed items: the layout of `template` and `paths`.
Bytes put_items(const std::vector<Bytes>& items) {
  Bytes out;
  put_varint(out, items.size());
  for (const Bytes& it : items) {
    put_varint(out, it.size());
    out += it;
  }
  return out;
}

uint64_t meta_count(u128 v) {
  if (v > UINT64_MAX) throw ValueError("qjson meta: count out of range");
  return static_cast<uint64_t>(v);
}

}  // namespace

size_t TemplateCounter::add(const std::vector<BytesView>& segments) {
  const size_t h = hash_segments(segments);
  auto [lo, hi] = by_hash_.equal_range(h);
  for (auto it = lo; it != hi; ++it) {
    if (same_template(segments, templates_[it->second])) {
      ++counts_[it->second];
      return it->second;
    }
  }
  const size_t id = templates_.size();
  templates_.emplace_back(segments.begin(), segments.end());
  counts_.push_back(1);
  by_hash_.emplace(h, id);
  return id;
}

size_t TemplateCounter::modal_id() const {
  size_t best = SIZE_MAX;
  for (size_t i = 0; i < counts_.size(); ++i)
    if (best == SIZE_MAX || counts_[i] > counts_[best]) best = i;
  return best;
}

std::vector<Bytes> TemplateCounter::modal() const {
  const size_t id = modal_id();
  if (id == SIZE_MAX) return {Bytes()};
  return templates_[id];
}

bool same_template(const std::vector<BytesView>& segments, const std::vector<Bytes>& modal) {
  if (segments.size() != modal.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i)
    if (segments[i] != modal[i]) return false;
  return true;
}

void set_qjson_layout(QjsonParts&& p, StreamMap& streams, Stats& stats) {
  const std::vector<Bytes>& modal = *p.modal;
  const uint64_t ncols = modal.size() - 1;
  std::vector<Bytes> names;
  names.reserve(ncols);
  for (size_t c = 0; c < ncols; ++c) names.push_back(column_name(modal[c], c));
  LayoutParts lp{p.nlines, p.trailing, BytesView(), ncols, p.rg, p.n_struct, p.nrg, p.coltypes,
                 std::move(p.row_modes), std::move(p.verbatim), std::move(p.index),
                 std::move(p.blocks), false, {}};
  // Only a file that opens with a mark grows, by the flags byte.
  lp.flags = p.bom ? QCOL_BOM : 0;
  lp.after_meta.emplace_back("template", put_items(modal));
  lp.after_meta.emplace_back("paths", put_items(names));
  set_layout(std::move(lp), streams, stats);
  ValueList fields;
  for (const Bytes& n : names) fields.emplace_back(latin1_to_utf8(n));
  stats.set("fields", Value(std::move(fields)));
}

}  // namespace detail

QueryableJSON::QueryableJSON(std::optional<int64_t> row_group_arg)
    : row_group(row_group_arg && *row_group_arg != 0 ? *row_group_arg : default_row_group) {}

uint64_t QueryableJSON::resolve_row_group(std::optional<int64_t> arg) const {
  const int64_t rg = arg && *arg != 0 ? *arg : row_group;
  if (rg <= 0) throw ValueError("qjson: row_group must be positive");
  return static_cast<uint64_t>(rg);
}

EncodeResult QueryableJSON::encode(const std::string& path, std::optional<int64_t> max_lines) {
  return encode(path, max_lines, std::nullopt);
}

EncodeResult QueryableJSON::encode(const std::string& path, std::optional<int64_t> max_lines,
                                   std::optional<int64_t> row_group_arg) {
  const uint64_t rg = resolve_row_group(row_group_arg);
  detail::InputLines in(path, max_lines);
  in.keep_bom_apart();
  const std::vector<BytesView>& lines = in.lines;
  const size_t nlines = lines.size();

  // Templates are counted first; the cells are taken in a second split of
  // the structured lines only, so no line's split is held meanwhile.
  detail::TemplateCounter counter;
  std::vector<uint32_t> tid(nlines);
  SplitLine sl;
  for (size_t i = 0; i < nlines; ++i) {
    split_line(lines[i], sl);
    tid[i] = static_cast<uint32_t>(counter.add(sl.segments));
  }
  const std::vector<Bytes> modal = counter.modal();
  const size_t ncols = modal.size() - 1;
  const size_t modal_id = counter.modal_id();

  detail::LineModes modes;
  std::vector<std::vector<BytesView>> cols(ncols);
  uint64_t n_struct = 0;
  for (size_t i = 0; i < nlines; ++i) {
    if (ncols > 0 && tid[i] == modal_id) {
      modes.structured();
      ++n_struct;
      split_line(lines[i], sl);
      for (size_t c = 0; c < ncols; ++c) cols[c].push_back(sl.cells[c]);
    } else {
      modes.verbatim_line(lines[i]);
    }
  }

  detail::EncodedColumns enc =
      detail::encode_columns(cols, rg, n_struct, block_preset, block_backend);
  EncodeResult res;
  detail::set_qjson_layout({nlines, in.trailing, &modal, rg, n_struct, enc.nrg, &enc.coltypes,
                            std::move(modes.row_modes), std::move(modes.verbatim),
                            std::move(enc.index), std::move(enc.blocks), in.bom},
                           res.streams, res.stats);
  res.original = std::move(in.original);  // the views into it are done with
  return res;
}

// ---------------------------------------------------------------- parsers

QcolMeta QueryableJSON::parse_meta(BytesView meta) {
  QcolMeta m;
  auto d = decode_varint(meta, 0);
  m.nlines = detail::meta_count(d.value);
  size_t pos = d.pos;
  if (pos >= meta.size()) throw IndexError("index out of range");
  m.trailing = static_cast<unsigned char>(meta[pos++]);
  u128 vals[4];
  for (auto& v : vals) {
    d = decode_varint(meta, pos);
    v = d.value;
    pos = d.pos;
  }
  m.ncols = detail::meta_count(vals[0]);
  m.rg = detail::meta_count(vals[1]);
  m.n_struct = detail::meta_count(vals[2]);
  m.nrg = detail::meta_count(vals[3]);
  const size_t ntypes = static_cast<size_t>(std::min<u128>(vals[0], meta.size() - pos));
  for (size_t c = 0; c < ntypes; ++c) m.coltypes.push_back(static_cast<unsigned char>(meta[pos + c]));
  // Earlier builds wrote nothing after the types, and their readers pass
  // over what lies there; the one flag this layout knows is QCOL_BOM.
  if (pos + ntypes < meta.size()) m.flags = static_cast<uint8_t>(meta[pos + ntypes]) & QCOL_BOM;
  return m;
}

std::vector<Bytes> QueryableJSON::parse_template(BytesView tmpl) {
  auto d = decode_varint(tmpl, 0);
  size_t pos = d.pos;
  std::vector<Bytes> out;
  // Each item needs at least its length byte, so the loop ends with the
  // stream whatever count it claims.
  for (u128 i = 0; i < d.value; ++i) {
    auto len = decode_varint(tmpl, pos);
    pos = len.pos;
    const size_t take = static_cast<size_t>(std::min<u128>(len.value, tmpl.size() - pos));
    out.emplace_back(tmpl.substr(pos, take));
    pos += take;  // a length past the end leaves pos there: the next read fails
  }
  return out;
}

std::vector<Bytes> QueryableJSON::parse_paths(BytesView paths) {
  if (paths.empty()) return {};
  return parse_template(paths);
}

std::vector<BlockRecord> QueryableJSON::parse_index(BytesView index, const QcolMeta& m, const Codec& limits) {
  return detail::parse_index_entries(index, m, "qjson", limits);
}

std::vector<Bytes> QueryableJSON::field_names(const StreamMap& streams) const {
  const Bytes* p = streams.find("paths");
  return parse_paths(p ? BytesView(*p) : BytesView());
}

std::vector<Bytes> QueryableJSON::field_paths(const StreamMap& streams) const {
  std::vector<Bytes> names = field_names(streams);
  const Bytes* t = streams.find("template");
  if (!t || names.empty()) return names;
  return detail::column_paths(parse_template(*t), names);
}

// ---------------------------------------------------------------- decode

Bytes QueryableJSON::decode(const StreamMap& streams) {
  Bytes out;
  decode_to(streams, [&](BytesView piece) { out.append(piece); });
  return out;
}

namespace {

// The row modes from one buffer.
class ViewModes {
 public:
  explicit ViewModes(BytesView s) : s_(s) {}
  bool next(uint8_t& m) {
    if (i_ == s_.size()) return false;
    m = static_cast<uint8_t>(s_[i_++]);
    return true;
  }

 private:
  BytesView s_;
  size_t i_ = 0;
};

// The row modes from pieces.
class PieceModes {
 public:
  explicit PieceModes(const std::function<Bytes()>& next) : next_(next) {}
  bool next(uint8_t& m) {
    while (i_ == cur_.size()) {
      if (end_ || (cur_ = next_()).empty()) {
        end_ = true;
        return false;
      }
      i_ = 0;
    }
    m = static_cast<uint8_t>(cur_[i_++]);
    return true;
  }

 private:
  const std::function<Bytes()>& next_;
  Bytes cur_;
  size_t i_ = 0;
  bool end_ = false;
};

// The verbatim lines from pieces, as VerbatimLines gives them from one
// buffer: a line is held until its "\n" (or the stream's end) has come.
class PieceLines {
 public:
  explicit PieceLines(const std::function<Bytes()>& next) : next_(next) {}
  BytesView next(std::string_view codec) {
    if (done_)
      throw IndexError(std::string(codec) + ": row modes ask for more verbatim lines than the stream holds");
    size_t from = pos_;
    while (true) {
      const void* hit = from < buf_.size() ? std::memchr(buf_.data() + from, '\n', buf_.size() - from) : nullptr;
      if (hit) {
        const size_t end = static_cast<size_t>(static_cast<const char*>(hit) - buf_.data());
        const BytesView line = BytesView(buf_).substr(pos_, end - pos_);
        pos_ = end + 1;
        return line;
      }
      Bytes more = end_ ? Bytes() : next_();
      if (more.empty()) {
        end_ = done_ = true;
        return BytesView(buf_).substr(pos_);
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      from = buf_.size();
      buf_ += more;
    }
  }

 private:
  const std::function<Bytes()>& next_;
  Bytes buf_;
  size_t pos_ = 0;
  bool end_ = false, done_ = false;
};

// The decode of both forms: `block_of(record, hold)` gives a block's stored
// bytes (in `hold` when it had to read them).
template <class Modes, class Lines, class BlockOf>
void decode_core(const QcolMeta& m, const std::vector<Bytes>& tmpl, const std::vector<BlockRecord>& recs,
                 Modes& modes, Lines& verbatim_lines, BlockOf&& block_of, uint64_t decode_limit,
                 const DecodeSink& sink) {
  const size_t ncols = static_cast<size_t>(m.ncols);
  const size_t ngroups = ncols ? recs.size() / ncols : 0;

  // One row group's cells at a time, loaded when the rows before it are
  // used up; the output goes out in pieces of about FLUSH_AT bytes. The
  // budget counts what went out, what is waiting in `out` and the group's
  // cells held meanwhile; each row repeats the whole template, so a row is
  // checked before it is built.
  constexpr size_t FLUSH_AT = size_t(1) << 20;
  DecodeBudget budget(decode_limit);
  size_t tmpl_bytes = 0;
  for (const Bytes& t : tmpl) tmpl_bytes += t.size();
  u128 emitted = 0, cell_bytes = 0;
  std::vector<detail::BlockCells> cols;
  size_t next_group = 0, row = 0, rows = 0;
  auto load_group = [&] {
    const size_t g = next_group++;
    cols.clear();
    cell_bytes = 0;
    for (size_t c = 0; c < ncols; ++c) {
      // Every cell of a block is output, so the blocks of a group share
      // what is left of the budget.
      budget.check_total(emitted + cell_bytes);
      const uint64_t room = decode_limit - static_cast<uint64_t>(emitted + cell_bytes);
      Bytes hold;
      const BytesView blk = block_of(recs[g * ncols + c], hold);
      Bytes payload;
      uint8_t codec = 0;
      const detail::BlockStatus st =
          detail::block_decode(blk, payload, std::min<uint64_t>(room, detail::MAX_BLOCK_OUT), &codec);
      if ((st == detail::BlockStatus::xz_ceiling || st == detail::BlockStatus::zstd_ceiling) &&
          room < detail::MAX_BLOCK_OUT)
        budget.fail();
      if (st != detail::BlockStatus::ok) throw ValueError(detail::block_status_message(st, codec));
      cell_bytes += payload.size();
      cols.push_back(detail::split_block_cells(std::move(payload)));
      // The cells' views are held with the group; they count too.
      cell_bytes += u128(cols.back().cells.size()) * sizeof(BytesView);
    }
    const size_t n = cols.front().cells.size();
    for (const auto& col : cols)
      if (col.cells.size() != n) throw ValueError("qjson: inconsistent cell counts within a row group");
    if (n > 0 && tmpl.size() < ncols + 1) throw IndexError("list index out of range");
    row = 0;
    rows = n;
  };

  Bytes out;
  // The mark opens the file; no line holds it.
  if (m.flags & QCOL_BOM) out.append(UTF8_BOM);
  uint8_t mode = 0;
  for (size_t i = 0; modes.next(mode); ++i) {
    if (i) out.push_back('\n');
    if (mode == 1) {
      while (row == rows) {
        if (next_group == ngroups)
          throw IndexError("qjson: row modes ask for more structured rows than the blocks hold");
        load_group();
      }
      budget.check_total(emitted + out.size() + cell_bytes + tmpl_bytes);
      for (size_t c = 0; c < ncols; ++c) {
        out += tmpl[c];
        out += cols[c].cells[row];
      }
      out += tmpl[ncols];
      ++row;
    } else {
      out.append(verbatim_lines.next("qjson"));
    }
    if (out.size() >= FLUSH_AT) {
      budget.check_total(emitted + out.size());
      emitted += out.size();
      sink(out);
      out.clear();
    }
  }
  // Groups no row asked for are still checked, as a damaged file must fail
  // the same way however its rows are taken.
  while (next_group < ngroups) load_group();
  if (m.trailing) out.push_back('\n');
  budget.check_total(emitted + out.size());
  sink(out);
}

}  // namespace

void QueryableJSON::decode_to(const StreamMap& streams, const DecodeSink& sink) {
  const QcolMeta m = parse_meta(streams.at("meta"));
  const std::vector<Bytes> tmpl = parse_template(streams.at("template"));
  const std::vector<BlockRecord> recs = parse_index(streams.at("index"), m, *this);
  const BytesView blocks = streams.at("blocks");
  const BytesView verbatim = streams.at("verbatim");
  ViewModes modes(streams.at("row_modes"));
  detail::VerbatimLines lines(verbatim);
  decode_core(m, tmpl, recs, modes, lines,
              [&](const BlockRecord& r, Bytes&) { return detail::block_bytes(blocks, r); }, decode_limit, sink);
}

void QueryableJSON::decode_to(const StreamMap& small, const QjsonStreamSources& sources,
                              const DecodeSink& sink) {
  const QcolMeta m = parse_meta(small.at("meta"));
  const std::vector<Bytes> tmpl = parse_template(small.at("template"));
  const std::vector<BlockRecord> recs = parse_index(small.at("index"), m, *this);
  PieceModes modes(sources.row_modes);
  PieceLines lines(sources.verbatim);
  decode_core(m, tmpl, recs, modes, lines,
              [&](const BlockRecord& r, Bytes& hold) { return BytesView(hold = sources.read_block(r.off, r.clen)); },
              decode_limit, sink);
}

}  // namespace qv5

QV5_REGISTER_CODEC("qjson", [](const qv5::CodecOptions& o) -> std::unique_ptr<qv5::Codec> {
  return std::make_unique<qv5::QueryableJSON>(o.row_group);
})
