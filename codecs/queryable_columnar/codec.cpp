// The codec object: construction, in-memory encode and decode.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <unordered_map>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/cancel.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/varint.hpp"

namespace qv5 {

namespace detail {

InputLines::InputLines(const std::string& path, std::optional<int64_t> max_lines, char eol)
    : original(read_file(path)) {
  TextLines tl = split_text_lines(original, eol);
  trailing = tl.trailing_newline;
  lines = std::move(tl.lines);
  if (!max_lines) return;
  const int64_t n = static_cast<int64_t>(lines.size());
  const int64_t ml = *max_lines;
  const int64_t keep = ml >= 0 ? std::min(ml, n) : std::max<int64_t>(0, n + ml);
  if (keep == n) return;
  Bytes kept;
  for (int64_t i = 0; i < keep; ++i) {
    if (i) kept.push_back(eol);
    kept.append(lines[static_cast<size_t>(i)]);
  }
  if (trailing) kept.push_back(eol);
  // Re-cut so that the lines point into the bytes that are kept.
  original = std::move(kept);
  lines = split_text_lines(original, eol).lines;
  if (keep == 0) lines.clear();
}

void InputLines::keep_bom_apart() {
  if (lines.empty() || !lines.front().starts_with(UTF8_BOM)) return;
  lines.front().remove_prefix(UTF8_BOM.size());
  bom = true;
}

BytesView VerbatimLines::next(std::string_view codec) {
  if (done_)
    throw IndexError(std::string(codec) +
                     ": row modes ask for more verbatim lines than the stream holds");
  const void* hit = pos_ < s_.size() ? std::memchr(s_.data() + pos_, '\n', s_.size() - pos_) : nullptr;
  const size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - s_.data()) : s_.size();
  BytesView line = s_.substr(pos_, end - pos_);
  if (hit)
    pos_ = end + 1;
  else
    done_ = true;
  return line;
}

Bytes join_cells(std::span<const BytesView> cells) {
  size_t total = cells.empty() ? 0 : cells.size() - 1;
  for (BytesView c : cells) total += c.size();
  Bytes out;
  out.reserve(total);
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(cells[i]);
  }
  return out;
}

void LineModes::verbatim_line(BytesView line) {
  row_modes.push_back(0);
  if (any_verbatim_) verbatim.push_back('\n');
  verbatim.append(line);
  any_verbatim_ = true;
}

std::vector<Bytes> compress_blocks(ThreadPool* pool, size_t nblocks,
                                   const std::function<std::span<const BytesView>(size_t)>& cells_of, int preset,
                                   const std::string& block_backend) {
  // Every block is one task; each builds its own raw payload from the shared
  // (read-only) cells, so only the payloads in flight are held. The pool
  // hands tasks out in order, so the largest go first: a long column block
  // started last would leave the other workers idle.
  std::vector<uint64_t> weight(nblocks, 0);
  for (size_t k = 0; k < nblocks; ++k)
    for (BytesView cell : cells_of(k)) weight[k] += cell.size() + 1;
  std::vector<size_t> order(nblocks);
  for (size_t k = 0; k < nblocks; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return weight[a] > weight[b]; });
  std::vector<Bytes> by_size = map_ordered<Bytes>(pool, nblocks, [&](size_t i) {
    return block_compress(join_cells(cells_of(order[i])), preset, block_backend);
  });
  std::vector<Bytes> done(nblocks);
  for (size_t i = 0; i < nblocks; ++i) done[order[i]] = std::move(by_size[i]);
  return done;
}

EncodedColumns encode_columns(const std::vector<std::vector<BytesView>>& cols, uint64_t rg,
                              uint64_t n_struct, int preset, const std::string& block_backend,
                              bool delimited) {
  EncodedColumns out;
  const size_t ncols = cols.size();
  out.coltypes.resize(ncols);
  const auto last = [&](size_t c) { return delimited && c + 1 == ncols; };
  for (size_t c = 0; c < ncols; ++c) out.coltypes[c] = col_type(cols[c], last(c));
  out.nrg = n_struct && ncols ? (n_struct + rg - 1) / rg : 0;
  auto cells_of = [&](size_t k) {
    const size_t g = k / ncols, c = k % ncols;
    const size_t lo = g * rg, hi = std::min<uint64_t>((g + 1) * rg, n_struct);
    return std::span<const BytesView>(cols[c]).subspan(lo, hi - lo);
  };
  const size_t nblocks = static_cast<size_t>(out.nrg) * ncols;
  std::unique_ptr<ThreadPool> pool = make_pool(nblocks);
  std::vector<Bytes> done = compress_blocks(pool.get(), nblocks, cells_of, preset, block_backend);
  size_t total = 0;
  for (const Bytes& b : done) total += b.size();
  out.blocks.reserve(total);
  for (size_t k = 0; k < done.size(); ++k) {
    append_block(done[k], out.coltypes[k % ncols], cells_of(k), out.index, out.blocks, last(k % ncols));
    Bytes().swap(done[k]);
  }
  return out;
}

Bytes budgeted_block(BytesView blk, DecodeBudget& budget) {
  const uint64_t used = budget.used();
  const uint64_t room = used < budget.limit() ? budget.limit() - used : 0;
  Bytes payload;
  uint8_t codec = 0;
  const BlockStatus st = block_decode(blk, payload, std::min(room, MAX_BLOCK_OUT), &codec);
  if ((st == BlockStatus::xz_ceiling || st == BlockStatus::zstd_ceiling) &&
      room < MAX_BLOCK_OUT)
    budget.fail();
  if (st != BlockStatus::ok) throw ValueError(block_status_message(st, codec));
  budget.charge(payload.size());
  return payload;
}

}  // namespace detail

QueryableColumnar::QueryableColumnar(std::string delimiter, std::optional<int64_t> row_group_arg,
                                     bool bloom_arg, std::string block_backend_arg,
                                     bool quote_aware_arg)
    : delim(std::move(delimiter)),
      row_group(row_group_arg && *row_group_arg != 0 ? *row_group_arg : default_row_group),
      bloom(bloom_arg),
      quote_aware(quote_aware_arg) {
  if (row_group < 0) throw ValueError("qcolumnar: row_group must be positive");
  block_backend = std::move(block_backend_arg);
}

int64_t QueryableColumnar::resolve_row_group(std::optional<int64_t> arg) const {
  int64_t rg = arg && *arg != 0 ? *arg : row_group;
  if (rg <= 0) throw ValueError("qcolumnar: row_group must be positive");
  return rg;
}

std::vector<BytesView> QueryableColumnar::split(BytesView ln) const {
  return quote_aware ? detail::split_quote_aware(ln, delim) : detail::split_naive(ln, delim);
}

EncodeResult QueryableColumnar::encode(const std::string& path, std::optional<int64_t> max_lines) {
  return encode(path, max_lines, std::nullopt);
}

namespace {

// The lines of a text as split_text_lines gives them (a final line end adds
// no empty line; an empty text is one empty line), one at a time, without a
// table of them; a line ends at `eol`.
class LineWalk {
 public:
  explicit LineWalk(BytesView text, char eol)
      : body_(text.substr(0, text.size() - (!text.empty() && text.back() == eol ? 1 : 0))), eol_(eol) {}
  bool next(BytesView& line) {
    if (done_) return false;
    const void* hit = pos_ < body_.size() ? std::memchr(body_.data() + pos_, eol_, body_.size() - pos_) : nullptr;
    const size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - body_.data()) : body_.size();
    line = body_.substr(pos_, end - pos_);
    if (hit)
      pos_ = end + 1;
    else
      done_ = true;
    return true;
  }

 private:
  BytesView body_;
  char eol_;
  size_t pos_ = 0;
  bool done_ = false;
};

// The records of a text in order: each line, or in quote-aware mode the run
// of lines `spans` names (a quoted field holding a line feed), which lie side
// by side in the text and so make one view. `nl` receives its line count.
class RecordWalk {
 public:
  RecordWalk(BytesView text, char eol, const std::vector<std::pair<uint64_t, uint64_t>>& spans)
      : lines_(text, eol), spans_(spans) {}
  bool next(BytesView& rec, size_t& nl) {
    if (!lines_.next(rec)) return false;
    nl = 1;
    const uint64_t at = k_++;
    if (si_ < spans_.size() && spans_[si_].first == at) {
      const uint64_t last = spans_[si_++].second;
      BytesView more;
      while (k_ <= last && lines_.next(more)) {
        rec = BytesView(rec.data(), static_cast<size_t>(more.data() + more.size() - rec.data()));
        ++k_;
        ++nl;
      }
    }
    return true;
  }

 private:
  LineWalk lines_;
  const std::vector<std::pair<uint64_t, uint64_t>>& spans_;
  size_t si_ = 0;
  uint64_t k_ = 0;
};

// The whole-file encode in passes over the text held once, as the streaming
// encode makes them over the file: nothing is kept per row but its mode
// byte, and the cells are gathered a batch of row groups at a time, whose
// blocks compress at once on the pool. A table of every line, record and
// cell came to about 70 bytes a row (1.3 GB for a column of 18 million
// short cells); the streams are the same.
//
// Records end at `eol`; with "\r", none comes back where the file does not
// fit that reading (see cr_record_fits).
std::optional<EncodeResult> encode_in_passes(BytesView text, char eol, bool bom, BytesView d, bool qa, uint64_t rg,
                                             int preset, const std::string& block_backend) {
  const bool cr = eol == '\r';
  const bool trailing = !text.empty() && text.back() == eol;
  // Each pass over the text takes a second or more for a large one: work
  // called off (core/cancel.hpp) stops within it.
  CancelEvery polled;
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  if (qa) {
    detail::MultilineRecords found(d);
    LineWalk lines(text, eol);
    for (BytesView ln; lines.next(ln);) {
      polled.tick();
      found.add(ln);
    }
    spans = found.finish();
  }
  BytesView rec;
  size_t nl = 1;

  // The modal field count, first occurrence winning a tie.
  size_t ncols = 0;
  {
    detail::ModalCount counts;
    RecordWalk recs(text, eol, spans);
    while (recs.next(rec, nl)) {
      polled.tick();
      counts.add(detail::count_cells(rec, d, qa));
    }
    ncols = counts.best();
  }
  auto structured = [&] { return ncols > 0 && detail::count_cells(rec, d, qa) == ncols; };

  // Counts and the columns' types.
  uint64_t entries = 0, n_struct = 0;
  bool escaped = false;
  detail::TypeJudge judge(ncols, true);
  std::vector<Bytes> first;
  {
    RecordWalk recs(text, eol, spans);
    while (recs.next(rec, nl)) {
      polled.tick();
      if (cr && !detail::cr_record_fits(rec, structured(), d, qa)) return std::nullopt;
      if (!structured()) {
        entries += nl;
        continue;
      }
      ++entries;
      escaped = escaped || nl > 1 || (cr && rec.find('\n') != BytesView::npos);
      const bool head = n_struct == 0;
      ++n_struct;
      size_t c = 0;
      detail::for_each_cell(rec, d, qa, [&](BytesView v) {
        if (head) first.emplace_back(v);
        judge.add(c++, v, head);
      });
    }
  }
  const std::vector<int> coltypes = judge.types(n_struct);
  const uint64_t nrg = n_struct && ncols ? (n_struct + rg - 1) / rg : 0;

  // Row modes, verbatim lines, and the blocks a batch of row groups at a
  // time, in grid order (group by group, column by column).
  detail::LineModes modes;
  Bytes index, blocks;
  const std::unique_ptr<ThreadPool> pool = detail::make_pool(static_cast<size_t>(std::min<u128>(u128(nrg) * ncols, SIZE_MAX)));
  // A batch holds at least one row group and ends at the group past these:
  // enough blocks to keep the workers busy, and a bounded set of views.
  constexpr uint64_t kBatchCells = uint64_t(1) << 20, kBatchBytes = uint64_t(32) << 20;
  std::vector<std::vector<BytesView>> cols(ncols);
  std::deque<Bytes> owned;  // escaped cells of the batch
  uint64_t batch_rows = 0, batch_bytes = 0;
  auto flush = [&] {
    if (batch_rows == 0) return;
    const size_t groups = static_cast<size_t>((batch_rows + rg - 1) / rg);
    const size_t nblocks = groups * ncols;
    auto cells_of = [&](size_t k) {
      const size_t g = k / ncols, c = k % ncols;
      const size_t lo = g * rg, hi = std::min<uint64_t>((g + 1) * rg, batch_rows);
      return std::span<const BytesView>(cols[c]).subspan(lo, hi - lo);
    };
    std::vector<Bytes> done = detail::compress_blocks(pool.get(), nblocks, cells_of, preset, block_backend);
    for (size_t k = 0; k < nblocks; ++k) {
      detail::append_block(done[k], coltypes[k % ncols], cells_of(k), index, blocks, k % ncols + 1 == ncols);
      Bytes().swap(done[k]);
    }
    for (auto& col : cols) col.clear();
    owned.clear();
    batch_rows = batch_bytes = 0;
  };
  {
    RecordWalk recs(text, eol, spans);
    while (recs.next(rec, nl)) {
      polled.tick();
      if (structured()) {
        modes.structured();
        size_t c = 0;
        detail::for_each_cell(rec, d, qa, [&](BytesView v) {
          if (escaped && v.find_first_of("\\\n") != BytesView::npos) {
            owned.push_back(detail::escape_cell(v));
            v = owned.back();
          }
          cols[c++].push_back(v);
          batch_bytes += v.size() + 1;
        });
        ++batch_rows;
        if (batch_rows % rg == 0 && (batch_rows * ncols >= kBatchCells || batch_bytes >= kBatchBytes)) flush();
      } else {
        size_t s = 0;
        for (size_t k = 0; k < nl; ++k) {
          const size_t e = k + 1 < nl ? rec.find(eol, s) : rec.size();
          modes.verbatim_line(rec.substr(s, e - s));
          s = e + 1;
        }
      }
    }
    flush();
  }

  EncodeResult res;
  detail::set_layout({entries, trailing, d, ncols, rg, n_struct, nrg, &coltypes, std::move(modes.row_modes),
                      std::move(modes.verbatim), std::move(index), std::move(blocks), true, {},
                      static_cast<uint8_t>((escaped ? QCOL_ESCAPED : 0) | (cr ? QCOL_CR_ENDS : 0) | (bom ? QCOL_BOM : 0)),
                      std::move(first)},
                     res.streams, res.stats);
  res.stats.set("bloom", Value(false));
  return res;
}

}  // namespace

EncodeResult QueryableColumnar::encode(const std::string& path, std::optional<int64_t> max_lines,
                                       std::optional<int64_t> row_group_arg) {
  const uint64_t rg = static_cast<uint64_t>(resolve_row_group(row_group_arg));
  // Blooms are built from whole columns, and a line limit cuts the text
  // first: those keep the encode below, which holds every cell.
  if (!bloom && !max_lines) {
    Bytes original;
    if (!held_input) original = read_file(path);
    const BytesView file = held_input ? BytesView(*held_input) : BytesView(original);
    const BytesView text = without_bom(file);
    const bool bom = text.size() != file.size();
    // A table of lone CR line ends is cut at them where it fits that
    // reading; anything else (mixed line ends) is cut at line feeds.
    std::optional<EncodeResult> res;
    if (record_end_of(text, delim, quote_aware) == '\r')
      res = encode_in_passes(text, '\r', bom, delim, quote_aware, rg, block_preset, block_backend);
    if (!res) res = encode_in_passes(text, '\n', bom, delim, quote_aware, rg, block_preset, block_backend);
    if (held_input)
      res->original_is_held_input = true;
    else
      res->original = std::move(original);
    return std::move(*res);
  }
  // The whole file decides, also under a line limit, so that a limit keeps
  // the rows an encode of the whole file would cut.
  if (record_end_of_file(path, delim, quote_aware) == '\r')
    if (std::optional<EncodeResult> res = encode_lines_at(path, max_lines, rg, '\r')) return std::move(*res);
  return std::move(*encode_lines_at(path, max_lines, rg, '\n'));
}

std::optional<EncodeResult> QueryableColumnar::encode_lines_at(const std::string& path,
                                                               std::optional<int64_t> max_lines, uint64_t rg,
                                                               char eol) {
  const bool cr = eol == '\r';
  EncodeResult res;
  detail::InputLines in(path, max_lines, eol);
  in.keep_bom_apart();
  const bool bom = in.bom;
  const bool trailing = in.trailing;
  const std::vector<BytesView>& lines = in.lines;
  const size_t nlines = lines.size();

  // The records: each line, except that in quote-aware mode the lines of a
  // record whose quoted field holds a line feed make one record. They lie
  // side by side in the input, so the record is one view.
  struct Record {
    BytesView text;
    size_t first = 0, nlines = 1;
  };
  std::vector<Record> records;
  records.reserve(nlines);
  {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    if (quote_aware) {
      detail::MultilineRecords found(delim);
      for (BytesView ln : lines) found.add(ln);
      spans = found.finish();
    }
    size_t si = 0;
    for (size_t i = 0; i < nlines;) {
      if (si < spans.size() && spans[si].first == i) {
        const size_t last = static_cast<size_t>(spans[si++].second);
        const char* a = lines[i].data();
        const char* b = lines[last].data() + lines[last].size();
        records.push_back({BytesView(a, static_cast<size_t>(b - a)), i, last - i + 1});
        i = last + 1;
      } else {
        records.push_back({lines[i], i, 1});
        ++i;
      }
    }
  }

  // Field counts and the modal count (first occurrence wins a tie).
  std::vector<size_t> counts(records.size());
  std::unordered_map<size_t, size_t> freq;
  std::vector<size_t> order;
  for (size_t i = 0; i < records.size(); ++i) {
    counts[i] = detail::count_cells(records[i].text, delim, quote_aware);
    auto [it, fresh] = freq.try_emplace(counts[i], 0);
    if (fresh) order.push_back(counts[i]);
    ++it->second;
  }
  size_t ncols = 0, best = 0;
  for (size_t k : order)
    if (freq[k] > best) {
      best = freq[k];
      ncols = k;
    }

  size_t n_struct = 0;
  bool escaped = false;
  for (size_t i = 0; i < records.size(); ++i) {
    const bool structured = ncols > 0 && counts[i] == ncols;
    if (cr && !detail::cr_record_fits(records[i].text, structured, delim, quote_aware)) return std::nullopt;
    if (structured) {
      ++n_struct;
      escaped = escaped || records[i].nlines > 1 || (cr && records[i].text.find('\n') != BytesView::npos);
    }
  }
  // The cells as read (zone maps and blooms test them) and, in an escaped
  // layout, as the blocks hold them.
  std::vector<std::vector<BytesView>> cols(ncols), stored(escaped ? ncols : 0);
  std::deque<Bytes> owned;
  for (auto& col : cols) col.reserve(n_struct);
  detail::LineModes modes;
  uint64_t entries = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (ncols > 0 && counts[i] == ncols) {
      modes.structured();
      ++entries;
      size_t c = 0;
      detail::for_each_cell(records[i].text, delim, quote_aware, [&](BytesView cell) {
        cols[c].push_back(cell);
        if (escaped) {
          if (cell.find_first_of("\\\n") == BytesView::npos) {
            stored[c].push_back(cell);
          } else {
            owned.push_back(detail::escape_cell(cell));
            stored[c].push_back(owned.back());
          }
        }
        ++c;
      });
    } else {
      for (size_t k = 0; k < records[i].nlines; ++k, ++entries)
        modes.verbatim_line(lines[records[i].first + k]);
    }
  }

  detail::EncodedColumns enc =
      detail::encode_columns(escaped ? stored : cols, rg, n_struct, block_preset, block_backend, true);
  const std::vector<int>& coltypes = enc.coltypes;
  const uint64_t nrg = enc.nrg;
  std::vector<Bytes> first;
  if (n_struct > 0)
    for (const auto& col : cols) first.emplace_back(col.front());
  detail::set_layout({entries, trailing, delim, ncols, rg, n_struct, nrg, &coltypes,
                      std::move(modes.row_modes), std::move(modes.verbatim), std::move(enc.index),
                      std::move(enc.blocks), true, {},
                      static_cast<uint8_t>((escaped ? QCOL_ESCAPED : 0) | (cr ? QCOL_CR_ENDS : 0) | (bom ? QCOL_BOM : 0)),
                      std::move(first)},
                     res.streams, res.stats);
  if (bloom) {
    Bytes b = detail::build_bloom_stream(cols, coltypes, nrg, rg, n_struct);
    if (!b.empty()) res.streams.set("bloom", std::move(b));
  }
  res.stats.set("bloom", Value(bloom));
  res.original = std::move(in.original);  // the views into it are done with
  return res;
}

namespace {

// The number of cells in each column payload of the group whose first
// block is `first`; every column of a group must agree.
size_t rows_of_group(const std::vector<Bytes>& payloads, size_t first, size_t ncols) {
  size_t n0 = 0;
  for (size_t c = 0; c < ncols; ++c) {
    const Bytes& p = payloads[first + c];
    const size_t n = static_cast<size_t>(std::count(p.begin(), p.end(), '\n')) + 1;
    if (c == 0)
      n0 = n;
    else if (n != n0)
      throw ValueError("qcolumnar: inconsistent cell counts within a row group");
  }
  return n0;
}

// Appends the next row of the group whose first block is `first`: each
// column's next cell (from `pos` on), joined by `delim`.
void append_row(Bytes& out, const std::vector<Bytes>& payloads, size_t first, std::vector<size_t>& pos,
                size_t ncols, BytesView delim, bool escaped) {
  for (size_t c = 0; c < ncols; ++c) {
    if (c) out.append(delim);
    const Bytes& p = payloads[first + c];
    size_t& at = pos[first + c];
    const void* hit = std::memchr(p.data() + at, '\n', p.size() - at);
    const size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - p.data()) : p.size();
    if (escaped)
      out += detail::unescape_cell(BytesView(p).substr(at, end - at));
    else
      out.append(p, at, end - at);
    at = end + 1;
  }
}


std::unique_ptr<ThreadPool> decode_pool(size_t tasks) {
  const int64_t workers = detail::decode_workers();
  if (workers < 2 || tasks < 2) return nullptr;
  return std::make_unique<ThreadPool>(static_cast<size_t>(std::min<int64_t>(workers, static_cast<int64_t>(tasks))));
}

}  // namespace

Bytes QueryableColumnar::decode(const StreamMap& streams) {
  const QcolMeta m = parse_meta(streams.at("meta"));
  const std::vector<BlockRecord> recs = parse_index(streams.at("index"), m, *this);
  const BytesView blocks = streams.at("blocks");
  const size_t ncols = static_cast<size_t>(m.ncols);
  const size_t nblocks = ncols ? recs.size() : 0;

  // The blocks are held together while the rows are rebuilt, so they share
  // one budget, and the output counts on top of them.
  DecodeBudget budget(decode_limit);
  const std::unique_ptr<ThreadPool> pool = decode_pool(nblocks);
  const std::vector<Bytes> payloads = map_ordered<Bytes>(pool.get(), nblocks, [&](size_t idx) {
    return detail::budgeted_block(detail::block_bytes(blocks, recs[idx]), budget);
  });

  const size_t ngroups = ncols ? nblocks / ncols : 0;
  std::vector<size_t> group_rows(ngroups);
  size_t total_rows = 0;
  for (size_t g = 0; g < ngroups; ++g) {
    group_rows[g] = rows_of_group(payloads, g * ncols, ncols);
    total_rows += group_rows[g];
  }

  const BytesView verbatim = streams.at("verbatim");
  const BytesView modes = streams.at("row_modes");
  const BytesView delim = m.delim;

  // The output holds the structured rows that row_modes asks for, at most
  // those the blocks give, so the estimate is sized from bytes present; one
  // beyond any sane output is left to growth, where the write itself fails.
  const size_t asked = static_cast<size_t>(std::count(modes.begin(), modes.end(), '\x01'));
  u128 out_size = u128(verbatim.size()) + modes.size() + 1;
  for (const Bytes& p : payloads) out_size += p.size();
  out_size += u128(std::min(asked, total_rows)) * (ncols ? ncols - 1 : 0) * delim.size();
  // A long delimiter is written between every two cells of every row.
  budget.require(u128(std::min(asked, total_rows)) * (ncols ? ncols - 1 : 0) * delim.size());
  Bytes out;
  if (out_size <= (u128(1) << 32) && u128(budget.used()) + out_size <= decode_limit)
    out.reserve(static_cast<size_t>(out_size));

  std::vector<size_t> pos(nblocks, 0);
  size_t g = 0, r = 0, rows_done = 0;
  detail::VerbatimLines verbatim_lines(verbatim);
  const char eol = m.record_end();
  if (m.flags & QCOL_BOM) out.append(UTF8_BOM);
  for (size_t i = 0; i < modes.size(); ++i) {
    if (i) out.push_back(eol);
    if (modes[i] == 1) {
      if (rows_done == total_rows)
        throw IndexError("qcolumnar: row modes ask for more structured rows than the blocks hold");
      while (r == group_rows[g]) {
        ++g;
        r = 0;
      }
      append_row(out, payloads, g * ncols, pos, ncols, delim, (m.flags & QCOL_ESCAPED) != 0);
      ++r;
      ++rows_done;
    } else {
      out.append(verbatim_lines.next("qcolumnar"));
    }
    budget.check_total(u128(budget.used()) + out.size());
  }
  if (m.trailing) out.push_back(eol);
  return out;
}

void QueryableColumnar::decode_to(const StreamMap& streams, const DecodeSink& sink) {
  const QcolMeta m = parse_meta(streams.at("meta"));
  const std::vector<BlockRecord> recs = parse_index(streams.at("index"), m, *this);
  const BytesView blocks = streams.at("blocks");
  const BytesView verbatim = streams.at("verbatim");
  const BytesView modes = streams.at("row_modes");
  const BytesView delim = m.delim;
  const size_t ncols = static_cast<size_t>(m.ncols);
  const size_t ngroups = ncols ? recs.size() / ncols : 0;

  // One row group's columns at a time, loaded when the rows before it are
  // used up; the output goes out in pieces of about FLUSH_AT bytes.
  constexpr size_t FLUSH_AT = size_t(1) << 20;
  const std::unique_ptr<ThreadPool> pool = decode_pool(ncols);
  std::vector<Bytes> payloads;
  std::vector<size_t> pos(ncols, 0);
  size_t next_group = 0, row = 0, rows = 0;
  // What went out so far and the group's blocks held meanwhile stay within
  // the limit together.
  const DecodeBudget whole(decode_limit);
  u128 emitted = 0, held = 0;
  auto load_group = [&] {
    const size_t first = next_group++ * ncols;
    payloads.clear();
    whole.check_total(emitted);
    DecodeBudget group_budget(decode_limit - static_cast<uint64_t>(emitted));
    try {
      payloads = map_ordered<Bytes>(pool.get(), ncols, [&](size_t c) {
        return detail::budgeted_block(detail::block_bytes(blocks, recs[first + c]), group_budget);
      });
    } catch (const DecodeLimitExceeded&) {
      whole.fail();  // the message names the whole decode's limit
    }
    held = group_budget.used();
    rows = rows_of_group(payloads, 0, ncols);
    row = 0;
    std::fill(pos.begin(), pos.end(), 0);
  };

  Bytes out;
  detail::VerbatimLines verbatim_lines(verbatim);
  const char eol = m.record_end();
  if (m.flags & QCOL_BOM) out.append(UTF8_BOM);
  for (size_t i = 0; i < modes.size(); ++i) {
    if (i) out.push_back(eol);
    if (modes[i] == 1) {
      while (row == rows) {
        if (next_group == ngroups)
          throw IndexError("qcolumnar: row modes ask for more structured rows than the blocks hold");
        load_group();
      }
      append_row(out, payloads, 0, pos, ncols, delim, (m.flags & QCOL_ESCAPED) != 0);
      ++row;
    } else {
      out.append(verbatim_lines.next("qcolumnar"));
    }
    whole.check_total(emitted + held + out.size());
    if (out.size() >= FLUSH_AT) {
      emitted += out.size();
      sink(out);
      out.clear();
    }
  }
  // Groups no row asked for are still checked, as in decode().
  while (next_group < ngroups) load_group();
  if (m.trailing) out.push_back(eol);
  whole.check_total(emitted + out.size());
  sink(out);
}

}  // namespace qv5

QV5_REGISTER_CODEC("qcolumnar", [](const qv5::CodecOptions& o) -> std::unique_ptr<qv5::Codec> {
  auto c = std::make_unique<qv5::QueryableColumnar>(o.delimiter, o.row_group, o.bloom,
                                                    o.block_backend, o.quote_aware);
  return c;
})
