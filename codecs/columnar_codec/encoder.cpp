// The columnar encoder: header vote, rows to columns, typing with trial
// compressions, and the ten streams.
#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "codecs/columnar_codec/columnar_codec.hpp"
#include "codecs/columnar_codec/columnar_internal.hpp"
#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/settings.hpp"
#include "core/lines.hpp"
#include "core/thread_pool.hpp"
#include "core/varint.hpp"

namespace qv5 {

EncodeResult ColumnarDelimited::encode(const std::string& path, std::optional<int64_t> max_lines) {
  return encode_file_lines(*this, path, max_lines);
}

namespace {

bool numish(BytesView v) { return is_canonical_int(v) || is_fixed_decimal(v); }

struct ParsedLine {
  bool structured = false;
  std::vector<BytesView> vals;
  std::vector<uint8_t> flags;
};

// The trial compressions dominate encoding time; they are independent, so
// they run on a small pool: QV5_ENCODE_WORKERS threads, at most 4 as each xz
// preset-6 encoder holds about 94 MiB. Null with one worker: the trials then
// run on the calling thread.
ThreadPool* trial_pool() {
  static const size_t n = std::min<size_t>(encode_workers_setting(), 4);
  static ThreadPool pool(n);
  return n > 1 ? &pool : nullptr;
}

// A column's chosen chunk, and the alternative that a trial weighs against it.
struct ColumnPlan {
  uint8_t type = T_TEXT;
  Bytes chunk;
  uint8_t alt_type = T_TEXT;
  std::optional<Bytes> alt;
};

Bytes text_chunk(const std::vector<BytesView>& col) {
  size_t total = col.size();
  for (auto v : col) total += v.size();
  Bytes out;
  out.reserve(total);
  for (size_t i = 0; i < col.size(); ++i) {
    if (i) out.push_back('\n');
    out += col[i];
  }
  return out;
}

// Numbers of the values that pass `is_num`, or nullopt when a delta between
// them would not fit the 10-byte varint reader (the decoder could never take
// the column back, so it must go as text).
template <class IsNum, class ToNum>
std::optional<std::vector<BigInt>> numeric_values(const std::vector<BytesView>& col, IsNum is_num,
                                                  ToNum to_num) {
  std::vector<BigInt> nums;
  nums.reserve(col.size());
  for (auto v : col)
    if (is_num(v)) nums.push_back(to_num(v));
  if (!detail::deltas_fit(nums)) return std::nullopt;
  return nums;
}

}  // namespace

LinesResult ColumnarDelimited::encode_lines(const std::vector<BytesView>& lines,
                                            bool trailing_newline) {
  const BytesView delim(delim_);
  std::deque<std::string> arena;  // unescaped quoted contents
  std::string scratch;

  // Header vote over the first three lines.
  std::vector<ParsedLine> head(std::min<size_t>(3, lines.size()));
  for (size_t i = 0; i < head.size(); ++i)
    head[i].structured = detail::split_row(lines[i], delim, quote_aware_, head[i].vals,
                                           head[i].flags, arena, scratch);
  bool has_header = false;
  if (lines.size() > 2 && head[0].structured && head[1].structured && head[2].structured) {
    size_t m = std::min({head[0].vals.size(), head[1].vals.size(), head[2].vals.size()});
    for (size_t j = 0; j < m; ++j) {
      if (!numish(head[0].vals[j]) && numish(head[1].vals[j]) && numish(head[2].vals[j])) {
        has_header = true;
        break;
      }
    }
  }

  // Rows to columns.
  Bytes row_modes, fieldcounts;
  std::vector<BytesView> verbatim;
  std::vector<std::vector<BytesView>> cols;
  std::vector<std::vector<uint8_t>> colflags;
  const size_t first = has_header ? 1 : 0;
  const size_t nrows = lines.size() - first;
  row_modes.reserve(nrows);
  ParsedLine cur;
  for (size_t r = first; r < lines.size(); ++r) {
    const ParsedLine* pl;
    if (r < head.size()) {
      pl = &head[r];
    } else {
      cur.structured =
          detail::split_row(lines[r], delim, quote_aware_, cur.vals, cur.flags, arena, scratch);
      pl = &cur;
    }
    if (!pl->structured) {
      row_modes.push_back(0);
      verbatim.push_back(lines[r]);
      continue;
    }
    row_modes.push_back(1);
    put_varint(fieldcounts, pl->vals.size());
    for (size_t i = 0; i < pl->vals.size(); ++i) {
      if (i == cols.size()) {
        cols.emplace_back();
        colflags.emplace_back();
      }
      cols[i].push_back(pl->vals[i]);
      colflags[i].push_back(pl->flags[i]);
    }
  }
  const size_t ncols = cols.size();

  Bytes meta;
  put_varint(meta, nrows);
  meta.push_back(trailing_newline ? 1 : 0);
  meta.push_back(has_header ? 1 : 0);
  put_varint(meta, delim.size());
  meta += delim;
  put_varint(meta, ncols);

  auto derivations = detect_derivations(cols);
  std::unordered_map<size_t, size_t> derived_at;
  for (size_t i = 0; i < derivations.size(); ++i) derived_at[derivations[i].first] = i;

  Bytes coltypes, col_index, values, quotemodes, quotebits;
  int64_t n_int = 0, n_dec = 0, n_numexc = 0, n_derived = 0, n_dict = 0;
  const bool trials = ncols <= 512;
  std::vector<ColumnPlan> plans(ncols);
  for (size_t k = 0; k < ncols; ++k) {
    const auto& col = cols[k];
    ColumnPlan& plan = plans[k];
    uint8_t& type = plan.type;
    Bytes& chunk = plan.chunk;
    bool typed = false;
    if (auto it = derived_at.find(k); it != derived_at.end()) {
      const auto& d = derivations[it->second].second;
      type = T_DERIVED;
      chunk = enc_derived(d.source, d.mapvals);
      ++n_derived;
      typed = true;
    }
    if (!typed) {
      const size_t n = col.size();
      size_t n_int_full = 0;
      // Fractional digit counts in order of first occurrence, with their tallies.
      std::vector<std::pair<size_t, size_t>> digit_counts;
      bool any_dec = false;
      for (auto v : col) {
        if (is_canonical_int(v)) {
          ++n_int_full;
        } else if (is_fixed_decimal(v)) {
          any_dec = true;
          size_t dd = dec_digits(v);
          auto f = std::find_if(digit_counts.begin(), digit_counts.end(),
                                [&](const auto& e) { return e.first == dd; });
          if (f == digit_counts.end())
            digit_counts.emplace_back(dd, 1);
          else
            ++f->second;
        }
      }
      size_t D = 0, n_dec_uniform = 0;
      if (any_dec) {
        size_t best = 0;
        for (const auto& [dd, cnt] : digit_counts)
          if (cnt > best) {
            best = cnt;
            D = dd;
          }
        for (auto v : col)
          if (dec_digits(v) == D && detail::is_scalable_decimal(v)) ++n_dec_uniform;
      }
      auto to_int = [](BytesView v) { return detail::int_value(v); };
      auto to_scaled = [](BytesView v) { return ColumnarDelimited::scale(v); };
      auto is_dec_d = [&](BytesView v) {
        return detail::is_scalable_decimal(v) && dec_digits(v) == D;
      };
      // Numeric types need D to fit its byte and every delta to fit the
      // reader; otherwise the column falls through to the text rule.
      if (n_int_full == n) {
        if (auto nums = numeric_values(col, is_canonical_int, to_int)) {
          type = T_INT;
          chunk = detail::enc_int_nums(*nums);
          if (n >= 16 && trials) {
            // The minimum itself must be readable back as one signed varint.
            auto shuf = std::min_element(nums->begin(), nums->end());
            if (detail::fits_reader(*shuf)) {
              if (auto sc = detail::enc_shuf_nums(*nums)) {
                plan.alt_type = T_SHUF;
                plan.alt = std::move(*sc);
              }
            }
          }
          ++n_int;
          typed = true;
        }
      } else if (n_dec_uniform == n && n > 0) {
        if (D <= 255) {
          if (auto nums = numeric_values(col, is_dec_d, to_scaled)) {
            type = T_DEC;
            chunk.assign(1, static_cast<char>(D));
            chunk += detail::enc_int_nums(*nums);
            ++n_dec;
            typed = true;
          }
        }
      } else if (n_dec_uniform >= n_int_full && 2 * n_dec_uniform >= n && n_dec_uniform > 0) {
        if (D <= 255 && numeric_values(col, is_dec_d, to_scaled)) {
          type = T_NUMEXC;
          chunk = enc_numexc(col, 1, static_cast<int>(D));
          ++n_numexc;
          typed = true;
        }
      } else if (2 * n_int_full >= n && n_int_full > 0) {
        if (numeric_values(col, is_canonical_int, to_int)) {
          type = T_NUMEXC;
          chunk = enc_numexc(col, 0, 0);
          ++n_numexc;
          typed = true;
        }
      }
      if (!typed) {
        type = T_TEXT;
        chunk = text_chunk(col);
        if (trials) {
          std::unordered_set<BytesView> distinct;
          for (auto v : col) {
            distinct.insert(v);
            if (2 * distinct.size() >= n) break;  // no longer below n/2
          }
          const size_t card = distinct.size();
          if (card > 1 && 2 * card < n) {
            plan.alt_type = T_DICT;
            plan.alt = enc_dict(col);
          }
        }
      }
    }
  }

  // Trials: the alternative wins only when it compresses strictly smaller.
  std::vector<BytesView> trial_inputs;
  for (const auto& plan : plans) {
    if (!plan.alt) continue;
    trial_inputs.push_back(plan.chunk);
    trial_inputs.push_back(*plan.alt);
  }
  std::vector<size_t> sizes = map_ordered<size_t>(
      trial_inputs.size() > 1 ? trial_pool() : nullptr, trial_inputs.size(),
      [&](size_t i) {
        // Weighed with the back end the streams will go to: a zstd container
        // is chosen for speed, and xz trials would cost it most of its time.
        return zstd_level > 0 ? zstd_compress(trial_inputs[i], zstd_level).size()
                              : xz_compress(trial_inputs[i], 6).size();
      });
  size_t next_trial = 0;
  for (size_t k = 0; k < ncols; ++k) {
    ColumnPlan& plan = plans[k];
    if (plan.alt) {
      if (sizes[next_trial + 1] < sizes[next_trial]) {
        plan.type = plan.alt_type;
        plan.chunk = std::move(*plan.alt);
        if (plan.type == T_DICT) ++n_dict;
      }
      next_trial += 2;
    }
    coltypes.push_back(static_cast<char>(plan.type));
    put_varint(col_index, plan.chunk.size());
    values += plan.chunk;
    plan.chunk = Bytes();
    plan.alt.reset();
    detail::emit_quotemode(colflags[k], quotemodes, quotebits);
  }

  Bytes verb;
  for (size_t i = 0; i < verbatim.size(); ++i) {
    if (i) verb.push_back('\n');
    verb += verbatim[i];
  }

  LinesResult res;
  res.streams.set("meta", std::move(meta));
  res.streams.set("row_modes", std::move(row_modes));
  res.streams.set("fieldcounts", std::move(fieldcounts));
  res.streams.set("coltypes", std::move(coltypes));
  res.streams.set("col_index", std::move(col_index));
  res.streams.set("values", std::move(values));
  res.streams.set("quotemodes", std::move(quotemodes));
  res.streams.set("quotebits", std::move(quotebits));
  res.streams.set("verbatim", std::move(verb));
  res.streams.set("header", has_header ? Bytes(lines[0]) : Bytes());

  const int64_t rows = static_cast<int64_t>(nrows);
  const int64_t nverb = static_cast<int64_t>(verbatim.size());
  const int64_t cols_n = static_cast<int64_t>(ncols);
  res.stats.set("rows", rows);
  res.stats.set("structured", rows - nverb);
  res.stats.set("verbatim", nverb);
  res.stats.set("columns", cols_n);
  res.stats.set("int_cols", n_int);
  res.stats.set("dec_cols", n_dec);
  res.stats.set("numexc_cols", n_numexc);
  res.stats.set("derived_cols", n_derived);
  res.stats.set("dict_cols", n_dict);
  res.stats.set("text_cols", cols_n - n_int - n_dec - n_numexc - n_derived - n_dict);
  return res;
}

}  // namespace qv5
