// LosslessVCF: the encoder and the registration as "vcf".
#include <algorithm>
#include <array>
#include <unordered_map>

#include "codecs/vcf_codec/vcf_codec.hpp"
#include "core/lines.hpp"
#include "core/varint.hpp"

namespace qv5 {

namespace {

// Calls fn(index, column) for every tab-separated column of `line`.
template <class F>
void for_each_column(BytesView line, F&& fn) {
  size_t start = 0, index = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    fn(index++, line.substr(start, tab == BytesView::npos ? BytesView::npos : tab - start));
    if (tab == BytesView::npos) return;
    start = tab + 1;
  }
}

size_t column_count(BytesView line) {
  return static_cast<size_t>(std::count(line.begin(), line.end(), '\t')) + 1;
}

// Sample cell values in first-seen order with their counts.
struct CellCounter {
  std::unordered_map<BytesView, uint32_t> index;  // views into the lines
  std::vector<BytesView> values;
  std::vector<uint64_t> counts;

  void count(BytesView v) {
    // Neighbouring cells mostly repeat one value: skip the hash for a repeat.
    if (!values.empty() && v == values[last]) {
      ++counts[last];
      return;
    }
    auto [it, fresh] = index.try_emplace(v, static_cast<uint32_t>(values.size()));
    if (fresh) {
      values.push_back(v);
      counts.push_back(0);
    }
    last = it->second;
    ++counts[last];
  }

 private:
  uint32_t last = 0;
};

}  // namespace

bool is_canonical_pos(BytesView pos) {
  if (pos.empty() || pos.size() > 19) return false;
  if (pos[0] == '0') return pos.size() == 1;
  for (char c : pos)
    if (c < '0' || c > '9') return false;
  // 19 digits may still pass INT64_MAX.
  return pos.size() < 19 || pos <= "9223372036854775807";
}

EncodeResult LosslessVCF::encode(const std::string& path, std::optional<int64_t> max_lines) {
  return encode_file_lines(*this, path, max_lines);
}

LinesResult LosslessVCF::encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) {
  // First pass: classify and count the sample cells. Columns are not kept;
  // the second pass splits the structured lines again, so memory stays at
  // the lines plus one entry per distinct cell value.
  std::vector<char> structured(lines.size(), 0);
  std::optional<size_t> nsamp;
  CellCounter counter;
  bool pos_delta = true;
  int64_t n_structured = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const BytesView line = lines[i];
    if ((!line.empty() && line[0] == '#') || line.find('\t') == BytesView::npos) continue;
    const size_t cols = column_count(line);
    if (cols <= FIXED) continue;
    if (!nsamp) nsamp = cols - FIXED;
    if (cols - FIXED != *nsamp) continue;
    structured[i] = 1;
    ++n_structured;
    for_each_column(line, [&](size_t c, BytesView v) {
      if (c >= FIXED) counter.count(v);
      else if (c == POS_COL && pos_delta) pos_delta = is_canonical_pos(v);
    });
  }

  // The reference token: the most frequent value, the first counted on a tie.
  const size_t nvalues = counter.values.size();
  size_t ref_index = 0;
  for (size_t k = 1; k < nvalues; ++k)
    if (counter.counts[k] > counter.counts[ref_index]) ref_index = k;
  const BytesView ref_tok = nvalues ? counter.values[ref_index] : BytesView("0|0");
  // The vocabulary: the other values by falling count, ties in first-seen order.
  std::vector<uint32_t> order;
  for (size_t k = 0; k < nvalues; ++k)
    if (k != ref_index) order.push_back(static_cast<uint32_t>(k));
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return counter.counts[a] > counter.counts[b]; });
  constexpr uint32_t NOT_IN_VOCAB = UINT32_MAX;
  std::vector<uint32_t> vocab_id(nvalues, NOT_IN_VOCAB);
  for (size_t id = 0; id < order.size(); ++id) vocab_id[order[id]] = static_cast<uint32_t>(id);

  // Second pass: emit.
  Bytes flags, gt, pos_deltas;
  flags.reserve(lines.size());
  std::array<JoinedWriter, FIXED> columns;
  JoinedWriter verbatim;
  int64_t prev_pos = 0;
  std::vector<std::pair<size_t, uint32_t>> cells;  // (sample index, vocabulary id)
  for (size_t i = 0; i < lines.size(); ++i) {
    const BytesView line = lines[i];
    if (!structured[i]) {
      flags.push_back('\x00');
      verbatim.add(line);
      continue;
    }
    flags.push_back('\x01');
    cells.clear();
    for_each_column(line, [&](size_t c, BytesView v) {
      if (c >= FIXED) {
        if (v != ref_tok) cells.emplace_back(c - FIXED, vocab_id[counter.index.find(v)->second]);
      } else if (c == POS_COL && pos_delta) {
        int64_t pos = 0;
        for (char d : v) pos = pos * 10 + (d - '0');  // canonical and within int64
        put_signed_varint(pos_deltas, i128(pos) - prev_pos);
        prev_pos = pos;
      } else {
        columns[c].add(v);
      }
    });
    put_varint(gt, cells.size());
    size_t prev = 0;
    for (const auto& [index, id] : cells) {
      put_varint(gt, index - prev);
      put_varint(gt, id);
      prev = index;
    }
  }

  Bytes meta = encode_varint(lines.size());
  meta.push_back(trailing_nl ? '\x01' : '\x00');
  put_varint(meta, nsamp.value_or(0));
  meta.push_back(pos_delta ? '\x01' : '\x00');
  put_varint(meta, ref_tok.size());
  meta.append(ref_tok);
  put_varint(meta, order.size());
  for (uint32_t k : order) {
    put_varint(meta, counter.values[k].size());
    meta.append(counter.values[k]);
  }

  LinesResult r;
  r.streams.set("meta", std::move(meta));
  r.streams.set("flags", std::move(flags));
  for (size_t c = 0; c < FIXED; ++c)
    r.streams.set(COLUMN_STREAMS[c], c == POS_COL && pos_delta ? std::move(pos_deltas) : std::move(columns[c].data));
  r.streams.set("gt", std::move(gt));
  r.streams.set("verbatim", std::move(verbatim.data));
  r.stats.set("lines", static_cast<int64_t>(lines.size()));
  r.stats.set("structured", n_structured);
  r.stats.set("verbatim", static_cast<int64_t>(lines.size()) - n_structured);
  r.stats.set("samples", static_cast<int64_t>(nsamp.value_or(0)));
  r.stats.set("vocab", static_cast<int64_t>(order.size()));
  return r;
}

QV5_REGISTER_CODEC("vcf", [](const CodecOptions&) -> std::unique_ptr<Codec> {
  return std::make_unique<LosslessVCF>();
})

}  // namespace qv5
