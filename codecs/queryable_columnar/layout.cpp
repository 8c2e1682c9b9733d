// The self-describing parts of the layout: meta, index and zone maps.
#include <algorithm>
#include <bit>
#include <cstring>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/varint.hpp"

namespace qv5 {

// Writes and reads back the streams that describe a columnar layout, and computes the minimum and
// maximum stored for integer and decimal blocks. On encode, append_block adds one index entry and
// one block at a time, and set_layout then files all the streams and fills in the statistics. On
// decode, parse_meta must run first, because its column count, group count and type bytes tell
// parse_index how to walk the index. Index entries carry no offset, type or separator, so writer
// and reader must agree on field order and on grid order, group by group and column by column.
static_assert(std::endian::native == std::endian::little, "zone maps store doubles as-is");

namespace {

// Varints decode to 128 bits here, so a wide count is refused instead of narrowed: 2^64 would
// otherwise turn into 0.
uint64_t meta_count(u128 v) {
  if (v > UINT64_MAX) throw ValueError("qcolumnar meta: count out of range");
  return static_cast<uint64_t>(v);
}

double get_f64le(BytesView b, size_t pos) {
  double d;
  // Copied bytewise because a zone map can start at any offset, aligned or not. The caller checks
  // that eight bytes are there.
  std::memcpy(&d, b.data() + pos, sizeof d);
  return d;
}

void put_f64le(Bytes& out, double d) {
  char raw[sizeof d];
  std::memcpy(raw, &d, sizeof d);
  out.append(raw, sizeof d);
}

// Parses a canonical integer of at most 38 digits.
i128 small_canonical(BytesView v) {
  // The view must not be empty, since its first byte is read at once. 38 digits reach at most
  // 10^38 - 1, which is below 2^127, so the sum cannot overflow; "-120" builds 1, 12, 120 and is
  // then negated.
  bool neg = v[0] == '-';
  i128 x = 0;
  for (size_t i = neg ? 1 : 0; i < v.size(); ++i) x = x * 10 + (v[i] - '0');
  return neg ? -x : x;
}

}  // namespace

const char* Matcher::tag() const {
  switch (kind) {
    case Kind::range: return "range";
    case Kind::frange: return "frange";
    case Kind::eq_text: return "eq_text";
    case Kind::trange: return "trange";
    case Kind::nothing: return "nothing";
  }
  return "range";
}

// Settles a matcher that may be read in two ways: as text it becomes an equality or a text range,
// otherwise it keeps the kind it has. Clearing `dual` first makes a second call do nothing.
void Matcher::resolve_dual(bool as_text) {
  if (!dual) return;
  dual = false;
  if (as_text) kind = dual_eq ? Kind::eq_text : Kind::trange;
}

QcolMeta QueryableColumnar::parse_meta(BytesView meta) {
  QcolMeta m;
  auto d = decode_varint(meta, 0);
  m.nlines = meta_count(d.value);
  size_t pos = d.pos;
  if (pos >= meta.size()) throw ValueError("qcolumnar meta truncated");
  m.trailing = static_cast<unsigned char>(meta[pos++]);
  d = decode_varint(meta, pos);
  pos = d.pos;
  // Compared in 128 bits and before the narrowing below, so a huge stored length is not cut down
  // to one that seems to fit.
  if (u128(pos) + d.value > meta.size()) throw ValueError("qcolumnar meta delimiter truncated");
  const size_t dlen = static_cast<size_t>(d.value);
  m.delim.assign(meta.data() + pos, dlen);
  pos += dlen;
  // In stored order: column count, row group size, structured rows, row groups. build_meta writes
  // them in the same order.
  u128 vals[4];
  for (auto& v : vals) {
    d = decode_varint(meta, pos);
    v = d.value;
    pos = d.pos;
  }
  // Each column has one type byte, so the bytes left bound the column count. This must come before
  // the reserve and the unchecked reads below.
  if (vals[0] > meta.size() - pos) throw ValueError("qcolumnar meta: column-type table truncated");
  m.ncols = static_cast<uint64_t>(vals[0]);
  m.rg = meta_count(vals[1]);
  m.n_struct = meta_count(vals[2]);
  m.nrg = meta_count(vals[3]);
  m.coltypes.reserve(m.ncols);
  for (uint64_t c = 0; c < m.ncols; ++c) m.coltypes.push_back(static_cast<unsigned char>(meta[pos + c]));
  // The flags byte is there only when some flag is set, so a meta that ends with the type table
  // leaves the flags untouched.
  if (pos + m.ncols < meta.size()) m.flags = static_cast<uint8_t>(meta[pos + m.ncols]);
  return m;
}

std::vector<BlockRecord> QueryableColumnar::parse_index(BytesView index, const QcolMeta& m, const Codec& limits) {
  // The product of two 64-bit counts fits 128 bits, so the test below cannot be passed by wrapping
  // round.
  const u128 nblocks = u128(m.nrg) * m.ncols;
  if (nblocks > index.size()) throw ValueError("qcolumnar index: block grid exceeds index size");
  return detail::parse_index_entries(index, m, "qcolumnar", limits);
}

namespace detail {

std::vector<BlockRecord> parse_index_entries(BytesView index, const QcolMeta& m,
                                             std::string_view codec, const Codec& limits) {
  std::vector<BlockRecord> out;
  if (m.nrg == 0 || m.ncols == 0) return out;  // also for ncols 0 with any group count
  // Every entry takes at least one byte, so the index bounds how many
  // records the walk can make before it ends or fails: all of them are
  // reserved here, and only once the table fits the limits. A run of zero
  // bytes is a grid of one-byte entries, each a record many times its size.
  const u128 records = std::min<u128>(u128(m.nrg) * m.ncols, index.size());
  // The refusal names the bound that holds: the container's size where it
  // is below the limit, else the limit.
  const u128 table = records * sizeof(BlockRecord);
  if (table > limits.table_limit && limits.table_limit < limits.decode_limit)
    throw StreamAllowanceExceeded(limits.table_limit, limits.container_bytes);
  if (table > limits.decode_limit) throw DecodeLimitExceeded(limits.decode_limit);
  out.reserve(static_cast<size_t>(records));
  size_t pos = 0;
  u128 running = 0;
  for (uint64_t g = 0; g < m.nrg; ++g) {
    for (uint64_t c = 0; c < m.ncols; ++c) {
      BlockRecord r;
      auto d = decode_varint(index, pos);
      pos = d.pos;
      // Both values are tested before they are narrowed. Offsets are the sum of the lengths before
      // them: lengths 10, 7 and 5 give offsets 0, 10 and 17.
      if (d.value > UINT64_MAX || running > UINT64_MAX)
        throw ValueError(std::string(codec) + " index: block length out of range");
      r.off = static_cast<uint64_t>(running);
      r.clen = static_cast<uint64_t>(d.value);
      if (c >= m.coltypes.size()) throw IndexError("list index out of range");
      const int ct = m.coltypes[c];
      if (ct == T_INT) {
        auto lo = decode_signed_varint(index, pos);
        auto hi = decode_signed_varint(index, lo.pos);
        pos = hi.pos;
        r.zone = ZoneKind::integer;
        r.imin = lo.value;
        r.imax = hi.value;
      } else if (ct == T_DEC) {
        // get_f64le does no bounds check, so room for both doubles is established here.
        if (pos + 16 > index.size())
          throw ValueError(std::string(codec) + " index: decimal zone map truncated");
        r.zone = ZoneKind::decimal;
        r.dmin = get_f64le(index, pos);
        r.dmax = get_f64le(index, pos + 8);
        pos += 16;
      }
      running += d.value;
      out.push_back(r);
    }
  }
  return out;
}

// The `meta` stream: the counts, the delimiter and one type byte per column.
static Bytes build_meta(uint64_t nlines, bool trailing, const BytesView* delim, uint64_t ncols,
                        uint64_t rg, uint64_t n_struct, uint64_t nrg,
                        const std::vector<int>& coltypes, uint8_t flags) {
  Bytes meta;
  put_varint(meta, nlines);
  meta.push_back(trailing ? 1 : 0);
  // Without a delimiter even its length is left out, and parse_meta, which expects one, cannot
  // read such a meta.
  if (delim) {
    put_varint(meta, delim->size());
    meta += *delim;
  }
  put_varint(meta, ncols);
  put_varint(meta, rg);
  put_varint(meta, n_struct);
  put_varint(meta, nrg);
  for (int t : coltypes) meta.push_back(static_cast<char>(t));
  if (flags) meta.push_back(static_cast<char>(flags));
  return meta;
}

void set_layout(LayoutParts&& p, StreamMap& streams, Stats& stats) {
  streams.set("meta", build_meta(p.nlines, p.trailing, p.has_delim ? &p.delim : nullptr, p.ncols,
                                 p.rg, p.n_struct, p.nrg, *p.coltypes, p.flags));
  for (auto& [name, bytes] : p.after_meta) streams.set(name, std::move(bytes));
  streams.set("row_modes", std::move(p.row_modes));
  streams.set("verbatim", std::move(p.verbatim));
  streams.set("index", std::move(p.index));
  streams.set("blocks", std::move(p.blocks));
  bool named = false;
  // The header test reads the meta back through parse_meta, so a layout that passes its first row
  // must also have a delimiter.
  if (p.n_struct > 0 && !p.first.empty()) {
    const QcolMeta m = QueryableColumnar::parse_meta(streams.at("meta"));
    const QueryableColumnar limits;
    std::optional<std::vector<BlockRecord>> entries;
    named = first_row_is_header(m.coltypes, p.first, [&](size_t c, std::optional<BytesView> first) {
      // The index is parsed at the first request for a column's type and reused for later columns.
      // It is read from the stream because `p.index` has been moved from.
      if (!entries) entries = QueryableColumnar::parse_index(streams.at("index"), m, limits);
      return column_type(streams.at("blocks"), m, *entries, c, limits.decode_limit, first);
    });
  }
  // A header counts as neither a row nor a structured row. With 101 lines, 100 of them structured
  // and a header, the figures are 100 rows, 99 structured and 1 verbatim.
  const uint64_t header = named ? 1 : 0;
  stats.set("rows", Value(static_cast<unsigned long>(p.nlines - header)));
  stats.set("structured", Value(static_cast<unsigned long>(p.n_struct - header)));
  stats.set("verbatim", Value(static_cast<unsigned long>(p.nlines - p.n_struct)));
  stats.set("columns", Value(static_cast<unsigned long>(p.ncols)));
  stats.set("row_groups", Value(static_cast<unsigned long>(p.nrg)));
  stats.set("row_group", Value(static_cast<unsigned long>(p.rg)));
}

void append_block(BytesView blk, int coltype, std::span<const BytesView> cells, Bytes& index,
                  Bytes& blocks, bool last) {
  // The length goes before the zone map, as parse_index_entries reads them. Calls must follow grid
  // order, since a block's place is known only from the lengths before it.
  put_varint(index, blk.size());
  encode_zonemap(coltype, cells, index, last);
  blocks += blk;
}

// Column types other than integer and decimal add nothing to the index, and the parser likewise
// reads no bounds for them.
void encode_zonemap(int coltype, std::span<const BytesView> vals, Bytes& index, bool last) {
  if (coltype == T_INT) {
    // Cells of up to 38 digits fit i128; longer ones go through BigInt.
    bool have_small = false, have_big = false;
    i128 smin = 0, smax = 0;
    BigInt bmin, bmax;
    for (BytesView cell : vals) {
      const BytesView v = typed_cell(cell, last);
      // Cells that are not canonical integers are passed over, so the bounds say nothing about
      // them.
      if (!is_canonical_int(v)) continue;
      // The size includes a minus sign, so a negative number of 38 digits already takes the BigInt
      // path.
      if (v.size() <= 38) {
        i128 x = small_canonical(v);
        if (!have_small) {
          // Both bounds start at the first value, so a later one can lie below the minimum or
          // above the maximum but not both: 5, -3, 9 ends as -3 and 9.
          smin = smax = x;
          have_small = true;
        } else if (x < smin) {
          smin = x;
        } else if (x > smax) {
          smax = x;
        }
      } else {
        BigInt x = *BigInt::from_decimal(v);
        if (!have_big) {
          bmin = bmax = x;
          have_big = true;
        } else if (x < bmin) {
          bmin = x;
        } else if (x > bmax) {
          bmax = x;
        }
      }
    }
    if (!have_big) {
      put_signed_varint(index, smin);  // 0 and 0 when nothing counted
      put_signed_varint(index, smax);
      return;
    }
    // The two ranges are merged, or the short cells could fall outside the stored bounds. With
    // cells 7 and 10^39, the minimum drops from 10^39 to 7 and the maximum stays.
    if (have_small) {
      BigInt a = BigInt::from_i128(smin), b = BigInt::from_i128(smax);
      if (a < bmin) bmin = a;
      if (b > bmax) bmax = b;
    }
    index += encode_signed_varint(bmin);
    index += encode_signed_varint(bmax);
    return;
  }
  if (coltype == T_DEC) {
    bool have = false;
    double lo = 0.0, hi = 0.0;
    for (BytesView v : vals) {
      auto x = as_float(typed_cell(v, last));
      if (!x) continue;
      if (!have) {
        lo = hi = *x;
        have = true;
      } else {
        // Strict tests: ties keep the earlier value, NaN after the first is
        // passed over, a NaN first stays in both bounds.
        if (*x < lo) lo = *x;
        if (*x > hi) hi = *x;
      }
    }
    // Written even when no cell parsed, then as 0.0 and 0.0, because the reader takes 16 bytes for
    // every decimal block.
    put_f64le(index, lo);
    put_f64le(index, hi);
  }
}

}  // namespace detail
}  // namespace qv5
