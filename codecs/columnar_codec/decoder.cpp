// The columnar decoder. It runs on untrusted streams: every read is bounds
// checked (single reads past the end raise IndexError, byte ranges are cut at
// the end of their stream) and nothing is reserved from a count in the data.
#include <charconv>
#include <deque>
#include <unordered_map>

#include "codecs/columnar_codec/columnar_codec.hpp"
#include "codecs/columnar_codec/columnar_internal.hpp"
#include "core/errors.hpp"
#include "core/lines.hpp"
#include "core/varint.hpp"

namespace qv5 {

namespace {

// A running sum of deltas: int64 while it fits, exact beyond.
class Sum {
 public:
  void add(i128 d) {
    if (!big_) {
      i128 t = i128(small_) + d;
      if (t >= INT64_MIN && t <= INT64_MAX) {
        small_ = static_cast<int64_t>(t);
        return;
      }
      big_ = true;
      b_ = BigInt::from_i128(t);
      return;
    }
    b_ += BigInt::from_i128(d);
  }
  // Appends the canonical decimal text, or the fixed-point form with d digits.
  void append(std::string& out, size_t d) const {
    char buf[24];
    std::string_view digits;
    bool neg;
    std::string tmp;
    if (!big_) {
      uint64_t mag = small_ < 0 ? 0 - static_cast<uint64_t>(small_) : static_cast<uint64_t>(small_);
      auto r = std::to_chars(buf, buf + sizeof buf, mag);
      digits = std::string_view(buf, static_cast<size_t>(r.ptr - buf));
      neg = small_ < 0;
    } else {
      tmp = b_.str();
      neg = tmp[0] == '-';
      digits = std::string_view(tmp).substr(neg ? 1 : 0);
    }
    if (d == 0) {
      if (neg) out.push_back('-');
      out += digits;
    } else {
      detail::append_fixed(out, neg, digits, d);
    }
  }

 private:
  bool big_ = false;
  int64_t small_ = 0;
  BigInt b_;
};

// One decoded column. Values are views into the streams or into `arena`
// (numbers rendered as text); the builder keeps arena offsets until the column
// is complete, since the arena may move while it grows.
struct Column {
  std::string arena;
  std::vector<BytesView> vals;
  std::vector<uint8_t> flags;
};

class ColumnBuilder {
 public:
  // `expected`: about how many values the column holds, bounded by the
  // bytes of a stream (never a count read from one); room for them is made
  // at once instead of by doubling, which cost a third of a decode.
  ColumnBuilder(Column& c, size_t expected) : c_(c) { items_.reserve(expected); }
  void view(BytesView v) { items_.push_back({v.data(), 0, v.size()}); }
  void number(const Sum& s, size_t d) {
    size_t off = c_.arena.size();
    s.append(c_.arena, d);
    items_.push_back({nullptr, off, c_.arena.size() - off});
  }
  void text(std::string_view s) {
    size_t off = c_.arena.size();
    c_.arena += s;
    items_.push_back({nullptr, off, s.size()});
  }
  void finish() {
    c_.vals.reserve(items_.size());
    const char* arena = c_.arena.data();
    for (const auto& it : items_) c_.vals.emplace_back(it.data ? it.data : arena + it.off, it.len);
  }

 private:
  // A view (data set) or a range of the arena (data null), whose bytes may
  // still move while it grows.
  struct Item {
    const char* data;
    size_t off, len;
  };
  Column& c_;
  std::vector<Item> items_;
};

bool bit_at(BytesView bitmap, size_t i) {
  if (i / 8 >= bitmap.size()) throw IndexError("index out of range");
  return (static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8)) & 1;
}

[[noreturn]] void out_of_range() { throw IndexError("list index out of range"); }

}  // namespace

Bytes ColumnarDelimited::decode(const StreamMap& streams) {
  Bytes out;
  decode_to(streams, [&](BytesView piece) { out.append(piece); });
  return out;
}

void ColumnarDelimited::decode_to(const StreamMap& streams, const DecodeSink& sink) {
  ByteCursor meta(streams.at("meta"));
  const u128 nrows = meta.varint();
  const bool trailing = meta.byte() != 0;
  const bool has_header = meta.byte() != 0;
  const u128 dlen = meta.varint();
  delim_ = std::string(meta.take_clipped(dlen));
  const u128 ncols = meta.varint();

  const BytesView coltypes = streams.at("coltypes");
  ByteCursor col_index(streams.at("col_index"));
  ByteCursor values(streams.at("values"));
  const BytesView quotemodes = streams.at("quotemodes");
  ByteCursor quotebits(streams.at("quotebits"));
  const BytesView row_modes = streams.at("row_modes");
  const BytesView verbatim = streams.at("verbatim");
  ByteCursor fieldcounts(streams.at("fieldcounts"));

  // A column never holds more values than there are rows, and the rows are
  // bounded by `row_modes`; columns that would generate values from nothing
  // (byte planes of width 0) are held to this.
  const u128 row_limit = std::min<u128>(nrows, row_modes.size());

  // A derived or dictionary column holds a view for every value however few
  // bytes it took, so what the columns hold counts against the budget, and
  // the output on top of it.
  const DecodeBudget budget(decode_limit);
  u128 held = 0;
  std::deque<Column> cols;
  for (u128 k = 0; k < ncols; ++k) {
    // Every column reads its length from col_index, which bounds this loop.
    const u128 clen = col_index.varint();
    ByteCursor p(values.take_clipped(clen));
    if (k >= coltypes.size()) throw IndexError("index out of range");
    const uint8_t type = static_cast<uint8_t>(coltypes[static_cast<size_t>(k)]);
    Column& col = cols.emplace_back();
    // A column holds at most one value per row; the rows are bounded by
    // row_modes' bytes.
    ColumnBuilder b(col, static_cast<size_t>(row_limit));
    switch (type) {
      case T_INT:
      case T_DEC: {
        size_t d = 0;
        if (type == T_DEC) {
          d = p.byte();
          if (d == 0) throw QV5Error("decimal column without fractional digits");
        }
        Sum s;
        while (!p.at_end()) {
          s.add(p.signed_varint());
          b.number(s, d);
        }
        break;
      }
      case T_NUMEXC: {
        // Subtype 0 holds integers, 1 decimals; nothing else is ever written.
        const uint8_t subtype = p.byte();
        if (subtype > 1) throw QV5Error("unknown numeric column subtype");
        size_t d = subtype == 1 ? p.byte() : 0;
        if (subtype == 1 && d == 0) throw QV5Error("decimal column without fractional digits");
        const u128 n = p.varint();
        BytesView bitmap = p.take_clipped((n + 7) / 8);
        const u128 e = p.varint();
        std::vector<BytesView> exc;
        for (u128 i = 0; i < e; ++i) exc.push_back(p.take_clipped(p.varint()));
        Sum s;
        size_t next_exc = 0;
        for (u128 i = 0; i < n; ++i) {
          if (bit_at(bitmap, static_cast<size_t>(i))) {
            s.add(p.signed_varint());
            b.number(s, d);
          } else {
            if (next_exc >= exc.size()) out_of_range();
            b.view(exc[next_exc++]);
          }
        }
        break;
      }
      case T_SHUF: {
        const u128 n = p.varint();
        const i128 mn = p.signed_varint();
        const size_t w = p.byte();
        if (n > row_limit)
          throw QV5Error("byte-shuffled column holds more values than rows");
        const size_t nn = static_cast<size_t>(n);
        BytesView planes = p.take_clipped(u128(w) * n);
        if (w <= 8) {
          for (size_t i = 0; i < nn; ++i) {
            uint64_t off = 0;
            for (size_t q = 0; q < w; ++q) {
              size_t at = q * nn + i;
              if (at >= planes.size()) throw IndexError("index out of range");
              off |= uint64_t(static_cast<unsigned char>(planes[at])) << (8 * q);
            }
            Sum s;
            s.add(mn);
            s.add(static_cast<i128>(off));
            b.number(s, 0);
          }
        } else {
          std::vector<unsigned char> buf(w);
          const BigInt base = BigInt::from_i128(mn);
          for (size_t i = 0; i < nn; ++i) {
            for (size_t q = 0; q < w; ++q) {
              size_t at = q * nn + i;
              if (at >= planes.size()) throw IndexError("index out of range");
              buf[q] = static_cast<unsigned char>(planes[at]);
            }
            mpz_class off;
            mpz_import(off.get_mpz_t(), w, -1, 1, 0, 0, buf.data());
            b.text((base + BigInt(off)).str());
          }
        }
        break;
      }
      case T_DICT: {
        const u128 n = p.varint();
        const u128 k2 = p.varint();
        std::vector<BytesView> entries;
        for (u128 i = 0; i < k2; ++i) entries.push_back(p.take_clipped(p.varint()));
        for (u128 i = 0; i < n; ++i) {
          u128 idx = p.varint();
          if (idx >= entries.size()) out_of_range();
          b.view(entries[static_cast<size_t>(idx)]);
        }
        break;
      }
      case T_DERIVED: {
        const u128 a = p.varint();
        const u128 k2 = p.varint();
        std::vector<BytesView> mapvals;
        for (u128 i = 0; i < k2; ++i) mapvals.push_back(p.take_clipped(p.varint()));
        if (a >= k) out_of_range();
        const Column& src = cols[static_cast<size_t>(a)];
        if (src.vals.size() > row_limit)
          throw QV5Error("derived column holds more values than rows");
        std::unordered_map<BytesView, size_t> given;
        for (BytesView v : src.vals) {
          auto [it, fresh] = given.try_emplace(v, given.size());
          if (it->second >= mapvals.size()) out_of_range();
          b.view(mapvals[it->second]);
        }
        break;
      }
      default: {
        std::vector<BytesView> parts;
        split_at_newlines(p.buffer(), parts);
        for (auto v : parts) b.view(v);
        break;
      }
    }
    b.finish();

    // Quoted flags.
    const size_t m = col.vals.size();
    const uint8_t mode = k < quotemodes.size() ? static_cast<uint8_t>(quotemodes[static_cast<size_t>(k)]) : 0;
    if (mode == 0 || mode == 1) {
      col.flags.assign(m, mode);
    } else {
      BytesView bm = quotebits.take_clipped((u128(m) + 7) / 8);
      col.flags.resize(m);
      for (size_t i = 0; i < m; ++i) {
        col.flags[i] = bit_at(bm, i);
      }
    }
    held += sizeof(Column) + col.arena.size() + u128(m) * (sizeof(BytesView) + 1);
    budget.check_total(held);
  }

  std::vector<BytesView> verb_lines;
  split_at_newlines(verbatim, verb_lines);

  // The rows go out in pieces of about FLUSH_AT bytes; what went out, what
  // waits in `out` and what the columns hold stay within the budget.
  constexpr size_t FLUSH_AT = size_t(1) << 20;
  Bytes out;
  u128 emitted = 0;
  auto flush = [&] {
    emitted += out.size();
    sink(out);
    out.clear();
  };
  bool first = true;
  if (has_header) {
    out += streams.at("header");
    first = false;
  }
  std::vector<size_t> cursors(cols.size(), 0);
  std::vector<BytesView> fv;
  std::vector<uint8_t> ff;
  size_t vbi = 0;
  const BytesView delim(delim_);
  for (u128 r = 0; r < nrows; ++r) {
    if (r >= row_modes.size()) throw IndexError("index out of range");
    if (!first) out.push_back('\n');
    first = false;
    if (row_modes[static_cast<size_t>(r)] == 0) {
      if (vbi >= verb_lines.size()) out_of_range();
      out += verb_lines[vbi++];
    } else {
      const u128 nf = fieldcounts.varint();
      if (nf > cols.size()) out_of_range();
      fv.clear();
      ff.clear();
      for (size_t i = 0; i < static_cast<size_t>(nf); ++i) {
        const Column& c = cols[i];
        size_t& cur = cursors[i];
        if (cur >= c.vals.size()) out_of_range();
        fv.push_back(c.vals[cur]);
        ff.push_back(c.flags[cur]);
        ++cur;
      }
      detail::append_row(out, fv.data(), ff.data(), fv.size(), delim);
    }
    budget.check_total(held + emitted + out.size());
    if (out.size() >= FLUSH_AT) flush();
  }
  if (trailing) out.push_back('\n');
  if (!out.empty()) flush();
}

}  // namespace qv5
