// Predicate normalisation and the pruning query.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "codecs/queryable_columnar/block_head.hpp"
#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"

namespace qv5 {

namespace {

// How much of the decoded front of a column's first block may show a value
// that is no date or time before the block is read whole instead.

[[noreturn]] void column_out_of_range(int64_t col) {
  throw IndexError("qcolumnar: column index " + std::to_string(col) + " out of range");
}

// A bound as a number: integers and doubles as they are, a text when it
// reads as one other than NaN (a text column's 'nan' is a word, compared as
// text); nullopt for null and any other text.
std::optional<PredValue> as_number(const PredValue& v) {
  if (std::holds_alternative<BigInt>(v) || std::holds_alternative<double>(v) ||
      std::holds_alternative<ExactDecimal>(v))
    return v;
  if (auto s = std::get_if<std::string>(&v)) {
    std::optional<PredValue> n = detail::number_value(*s);
    if (const double* d = n ? std::get_if<double>(&*n) : nullptr; d && std::isnan(*d)) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

bool is_nan(const PredValue& v) {
  const double* d = std::get_if<double>(&v);
  return d && std::isnan(*d);
}

// A numeric bound as an integer bound, rounded towards the inside of the
// range (a lower bound up, an upper bound down) so that 1.5 lies between 1
// and 2; an infinite bound stays infinite and NaN is open.
IntBound int_bound(const PredValue& num, bool lower) {
  if (auto b = std::get_if<BigInt>(&num)) return IntBound::of(*b);
  if (auto x = std::get_if<ExactDecimal>(&num)) return IntBound::of(lower ? x->ceil() : x->floor());
  const double d = std::get<double>(num);
  if (std::isnan(d)) return lower ? IntBound::neg_inf() : IntBound::pos_inf();
  if (std::isinf(d)) return d > 0 ? IntBound::pos_inf() : IntBound::neg_inf();
  const double r = lower ? std::ceil(d) : std::floor(d);
  if (r >= -9.2e18 && r <= 9.2e18) return IntBound::of(BigInt(static_cast<int64_t>(r)));
  return IntBound::of(BigInt(mpz_class(r)));
}

// Whether a number bound is a whole number (a strict bound on integers then
// moves by one).
bool integral_bound(const PredValue& num) {
  if (std::holds_alternative<BigInt>(num)) return true;
  if (auto x = std::get_if<ExactDecimal>(&num)) return x->integral();
  const double d = std::get<double>(num);
  return std::isfinite(d) && d == std::floor(d);
}

double to_double(const PredValue& num) {
  if (auto d = std::get_if<double>(&num)) return *d;
  if (auto x = std::get_if<ExactDecimal>(&num)) return x->nearest();
  return std::get<BigInt>(num).to_double();  // beyond the doubles: infinite
}

Bytes text_form(const PredValue& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto b = std::get_if<BigInt>(&v)) return b->str();
  if (auto x = std::get_if<ExactDecimal>(&v)) return x->text();
  return float_repr(std::get<double>(v));
}

// A bound as a refusal shows it: a text quoted, a number as written.
std::string text_form_shown(const PredValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return py_repr_str(utf8_valid(*s) ? *s : latin1_to_utf8(*s));
  return text_form(v);
}

// The stored form of a value in double quotes, its quotes doubled.
Bytes quoted_form(BytesView v) {
  Bytes out = "\"";
  for (char ch : v) {
    out.push_back(ch);
    if (ch == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

// -1 when x < bound, 0 when equal, 1 when above.
int cmp_bound(const BigInt& x, const IntBound& b) {
  if (b.inf != 0) return -b.inf;
  return x < b.v ? -1 : (x == b.v ? 0 : 1);
}

}  // namespace

namespace detail {

// Whether a number bound orders every whole number below 2^53 as its
// double does, so that comparing exactly or as doubles gives one answer. A
// double below 2^53 that is no whole number has no whole number between it
// and the bound it rounds (that one would be nearer), so only a bound whose
// double is whole and not the bound itself, or that reaches 2^53, differs.
bool bound_double_safe(const PredValue& num) {
  const double d = to_double(num);
  if (std::isnan(d)) return true;  // NaN is settled apart from the values
  if (!(std::fabs(d) < 0x1p53)) return false;
  if (d != std::floor(d)) return true;
  if (!integral_bound(num)) return false;
  const BigInt whole(static_cast<int64_t>(d));
  if (auto b = std::get_if<BigInt>(&num)) return *b == whole;
  if (auto x = std::get_if<ExactDecimal>(&num)) return x->floor() == whole;
  return true;
}

double literal_double(const PredValue& num) {
  const BigInt* b = std::get_if<BigInt>(&num);
  const std::optional<i128> v = b && !b->to_int64() ? b->to_i128() : std::nullopt;
  if (!v) return to_double(num);
  const int64_t upper = static_cast<int64_t>(*v >> 64);
  const uint64_t lower = static_cast<uint64_t>(*v);
  if (upper == -1) return -static_cast<double>(UINT64_MAX - lower) - 1;
  return static_cast<double>(lower) + static_cast<double>(upper) * 18446744073709551616.0;
}

bool zone_rules_out(const Matcher& mt, const BlockRecord& r) {
  // A dual matcher may compare as text, which no zone map orders.
  if (mt.dual) return false;
  if (mt.kind == Matcher::Kind::range && r.zone == ZoneKind::integer) {
    const BigInt zmin = BigInt::from_i128(r.imin), zmax = BigInt::from_i128(r.imax);
    return cmp_bound(zmax, mt.lo) < 0 || cmp_bound(zmin, mt.hi) > 0;
  }
  // A cell that reads as a whole number compares by its exact value, which
  // the map holds rounded to a double: rounding keeps order, so the map rules
  // out only what lies past the bounds' own doubles (a strict bound's step to
  // the next double taken back).
  if (mt.kind == Matcher::Kind::frange && r.zone == ZoneKind::decimal)
    return r.dmax < std::nextafter(mt.flo, -HUGE_VAL) || r.dmin > std::nextafter(mt.fhi, HUGE_VAL);
  // Whole numbers compared by their doubles (a column with one past 64
  // bits): the doubles of the zone's ends bound theirs alike.
  if (mt.kind == Matcher::Kind::frange && mt.doubles && r.zone == ZoneKind::integer)
    return static_cast<double>(r.imax) < std::nextafter(mt.flo, -HUGE_VAL) ||
           static_cast<double>(r.imin) > std::nextafter(mt.fhi, HUGE_VAL);
  return false;
}

bool first_row_may_match(const NormPredicates& norm, const std::vector<size_t>& ruled, uint64_t ncols,
                         const FirstCell& cell) {
  for (size_t c : ruled) {
    const Matcher* mt = norm.find(static_cast<int64_t>(c));
    if (!mt) return false;
    const Bytes stored = cell(c);
    const BytesView v = typed_cell(stored, c + 1 == ncols);
    // A canonical cell is in the zone map that rules the group out.
    if (is_canonical_int(v) || !QueryableColumnar::matcher_accepts(*mt, v, true)) return false;
  }
  return true;
}

BlockCells split_block_cells(Bytes payload, bool escaped) {
  BlockCells out;
  out.payload = std::make_unique<Bytes>(std::move(payload));
  BytesView p = *out.payload;
  size_t s = 0;
  while (true) {
    const void* hit = s < p.size() ? std::memchr(p.data() + s, '\n', p.size() - s) : nullptr;
    if (!hit) break;
    size_t e = static_cast<size_t>(static_cast<const char*>(hit) - p.data());
    out.cells.push_back(p.substr(s, e - s));
    s = e + 1;
  }
  out.cells.push_back(p.substr(s));
  if (escaped) unescape_cells(*out.payload, out.cells);
  return out;
}

BytesView block_bytes(BytesView blocks, const BlockRecord& r) {
  return r.off < blocks.size() ? blocks.substr(r.off, r.clen) : BytesView();
}

BlockCells fetch_block_cells(const BlockRecord& r, const ReadBlock& read_block, BytesView blocks,
                             bool escaped, DecodeBudget* budget) {
  Bytes held;
  const BytesView blk = read_block ? BytesView(held = read_block(r.off, r.clen)) : block_bytes(blocks, r);
  return split_block_cells(budget ? budgeted_block(blk, *budget) : block_decompress(blk), escaped);
}

ColumnPlan plan_columns(const std::optional<std::vector<int64_t>>& projection,
                        const NormPredicates& norm, uint64_t ncols, std::string_view codec) {
  ColumnPlan plan;
  if (projection) {
    for (int64_t c : *projection) {
      if (c < 0 || static_cast<uint64_t>(c) >= ncols)
        throw IndexError(std::string(codec) + ": column index " + std::to_string(c) +
                         " out of range");
      plan.proj.push_back(static_cast<size_t>(c));
    }
  } else {
    for (size_t c = 0; c < ncols; ++c) plan.proj.push_back(c);
  }
  plan.needed = plan.proj;
  for (const auto& kv : norm) plan.needed.push_back(static_cast<size_t>(kv.first));
  std::sort(plan.needed.begin(), plan.needed.end());
  plan.needed.erase(std::unique(plan.needed.begin(), plan.needed.end()), plan.needed.end());
  return plan;
}

uint64_t verbatim_lines(const QcolMeta& m) { return m.nlines > m.n_struct ? m.nlines - m.n_struct : 0; }

void set_scan_stats(Stats& stats, uint64_t scanned, uint64_t total_groups, uint64_t blocks_read,
                    u128 bytes_read, uint64_t total_block_bytes, uint64_t matched,
                    const QcolMeta& m) {
  const uint64_t br = bytes_read > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bytes_read);
  stats.set("groups_scanned", Value(static_cast<unsigned long>(scanned)));
  stats.set("total_groups", Value(static_cast<unsigned long>(total_groups)));
  stats.set("groups_skipped", Value(static_cast<unsigned long>(total_groups - scanned)));
  stats.set("blocks_read", Value(static_cast<unsigned long>(blocks_read)));
  stats.set("bytes_read", Value(static_cast<unsigned long>(br)));
  stats.set("total_block_bytes", Value(static_cast<unsigned long>(total_block_bytes)));
  stats.set("matched", Value(static_cast<unsigned long>(matched)));
  stats.set("lines", Value(static_cast<unsigned long>(m.nlines)));
  stats.set("lines_not_searched", Value(static_cast<unsigned long>(verbatim_lines(m))));
}

}  // namespace detail

namespace {

// A text bound that reads as a number other than NaN: on a column of
// numbers it compares as that number, on a column of text as text.
bool numeric_text(const PredValue& v, const std::optional<PredValue>& num) {
  if (!std::holds_alternative<std::string>(v) || !num) return false;
  const double* d = std::get_if<double>(&*num);
  return !(d && std::isnan(*d));
}

}  // namespace

NormPredicates QueryableColumnar::norm_predicates(const PredicateMap& predicates,
                                                  const std::vector<int>& coltypes,
                                                  const std::vector<TimeKind>& times) {
  NormPredicates out;
  for (const auto& [col, p] : predicates) {
    // Negative indices would name another column's blocks: refused.
    if (col < 0 || static_cast<uint64_t>(col) >= coltypes.size()) column_out_of_range(col);
    const int ct = coltypes[static_cast<size_t>(col)];
    const bool stored_text = ct != T_INT && ct != T_DEC;
    const bool bounded = !std::holds_alternative<std::monostate>(p.lo) ||
                         (p.kind == Predicate::Kind::range && !std::holds_alternative<std::monostate>(p.hi));
    const TimeKind tk = static_cast<size_t>(col) < times.size() ? times[static_cast<size_t>(col)] : TimeKind::none;
    if (stored_text && bounded && tk != TimeKind::none) {
      // A column of dates or times: each bound in its unit, compared with
      // each value's (a strict bound moves by one unit).
      const PredValue lo = detail::time_bound(p.lo, tk, col);
      const PredValue hi = p.kind == Predicate::Kind::eq ? lo : detail::time_bound(p.hi, tk, col);
      Matcher mt;
      mt.time = tk;
      if (std::holds_alternative<std::monostate>(lo) && p.kind == Predicate::Kind::eq) {
        mt.kind = Matcher::Kind::nothing;
      } else {
        mt.kind = Matcher::Kind::range;
        const auto end = [](const PredValue& v, bool lower, bool strict) {
          if (std::holds_alternative<std::monostate>(v)) return lower ? IntBound::neg_inf() : IntBound::pos_inf();
          const BigInt& b = std::get<BigInt>(v);
          return IntBound::of(strict ? (lower ? b + BigInt(1) : b - BigInt(1)) : b);
        };
        const bool eq = p.kind == Predicate::Kind::eq;
        mt.lo = end(lo, true, !eq && p.lo_excl);
        mt.hi = end(hi, false, !eq && p.hi_excl);
        // Every value is a 64-bit integer: a bound past them on its own
        // side leaves none, one past them on the other side is open.
        const auto as64 = [](const IntBound& b) -> int64_t {
          if (b.inf != 0) return b.inf < 0 ? INT64_MIN : INT64_MAX;
          if (const std::optional<int64_t> v = b.v.to_int64()) return *v;
          return b.v.sign() < 0 ? INT64_MIN : INT64_MAX;
        };
        mt.time_lo = as64(mt.lo);
        mt.time_hi = as64(mt.hi);
        const bool lo_past = mt.lo.inf == 0 && !mt.lo.v.to_int64() && mt.lo.v.sign() > 0;
        const bool hi_past = mt.hi.inf == 0 && !mt.hi.v.to_int64() && mt.hi.v.sign() < 0;
        if (lo_past || hi_past) mt.kind = Matcher::Kind::nothing;
      }
      out.set(col, std::move(mt));
      continue;
    }
    // Each bound in the column's type on its own, so a text bound never
    // turns a number bound beside it into text; the text as written is kept
    // in `p` for the text form of a dual matcher.
    const PredValue lo = detail::column_bound(p.lo, ct, col);
    const PredValue hi = p.kind == Predicate::Kind::eq ? PredValue{} : detail::column_bound(p.hi, ct, col);
    Matcher mt;
    if (p.kind == Predicate::Kind::eq) {
      const std::optional<PredValue> num = as_number(lo);
      if (std::holds_alternative<std::monostate>(lo) || is_nan(lo)) {
        mt.kind = Matcher::Kind::nothing;  // nothing equals null or NaN
      } else if (num && ct == T_INT) {
        // ceil(v) .. floor(v): empty for a value that is not integral.
        mt.kind = Matcher::Kind::range;
        mt.lo = int_bound(*num, true);
        mt.hi = int_bound(*num, false);
      } else if (num && ct == T_DEC) {
        // A number as a SQL engine holds its literal, a text as its cast.
        mt.kind = Matcher::Kind::frange;
        mt.flo = mt.fhi = std::holds_alternative<std::string>(p.lo) ? to_double(*num) : detail::literal_double(*num);
        mt.lo = int_bound(*num, true);
        mt.hi = int_bound(*num, false);
      } else if (num && (numeric_text(p.lo, num) || !std::holds_alternative<std::string>(lo))) {
        // A text column: a number bound compares numerically, as a range
        // from the value to itself does (a cell that is no number matches
        // nothing); a text bound only when the values are all numbers.
        mt.kind = Matcher::Kind::range;
        mt.lo = int_bound(*num, true);
        mt.hi = int_bound(*num, false);
        mt.flo = mt.fhi = to_double(*num);
      } else {
        // A text on a number column compares as text: no number equals it.
        mt.kind = Matcher::Kind::eq_text;
        mt.s = text_form(lo);
      }
      if (ct != T_INT && mt.kind != Matcher::Kind::eq_text && numeric_text(p.lo, num)) {
        mt.dual = mt.dual_eq = true;
        mt.s = std::get<std::string>(p.lo);
      }
      mt.double_safe = !num || detail::bound_double_safe(*num);
      mt.time_check = stored_text && bounded;
      out.set(col, std::move(mt));
      continue;
    }
    const bool lo_open = std::holds_alternative<std::monostate>(lo);
    const bool hi_open = std::holds_alternative<std::monostate>(hi);
    const std::optional<PredValue> nlo = lo_open ? std::nullopt : as_number(lo);
    const std::optional<PredValue> nhi = hi_open ? std::nullopt : as_number(hi);
    if (lo_open && hi_open && ct != T_INT && ct != T_DEC) {
      // A range without a bound holds every value, whatever it looks like:
      // on a column of text every cell but a null (an empty field, JSON
      // null), as on a column of numbers every number.
      mt.kind = Matcher::Kind::trange;
      out.set(col, std::move(mt));
      continue;
    }
    mt.time_check = stored_text && bounded;
    if (is_nan(lo)) {
      // Nothing but NaN lies at or above NaN, and no cell compared as a
      // number is NaN; NaN above is no bound at all.
      mt.kind = Matcher::Kind::nothing;
      out.set(col, std::move(mt));
      continue;
    }
    if ((!lo_open && !nlo) || (!hi_open && !nhi)) {
      // A text bound on a text column: the range compares texts. A number
      // bound beside it would have to compare as text too, an answer the
      // request never meant, so the pair is refused (as SQL refuses it).
      for (const PredValue* b : {&lo, &hi})
        if (!std::holds_alternative<std::monostate>(*b) && !std::holds_alternative<std::string>(*b))
          throw RequestRefused("the bounds " + text_form_shown(lo) + " and " + text_form_shown(hi) +
                               " mix a text and a number, and column " + std::to_string(col) +
                               " holds text; give both as text or both as numbers");
      mt.kind = Matcher::Kind::trange;
      if (!lo_open) mt.tlo = text_form(lo);
      if (!hi_open) mt.thi = text_form(hi);
      mt.tlo_excl = p.lo_excl;
      mt.thi_excl = p.hi_excl;
      out.set(col, std::move(mt));
      continue;
    }
    // A strict bound, number or text read as a number, is settled here, where
    // its exact value is still known: past a whole number on integers, to
    // the next double on values read as doubles.
    const bool lo_excl = !lo_open && p.lo_excl;
    const bool hi_excl = !hi_open && p.hi_excl;
    if (ct == T_DEC) {
      // A NaN upper bound excludes nothing, like an absent one: every
      // number lies below NaN.
      mt.kind = Matcher::Kind::frange;
      const auto as_double = [](const PredValue& given, const PredValue& num) {
        return std::holds_alternative<std::string>(given) ? to_double(num) : detail::literal_double(num);
      };
      mt.flo = lo_open ? -HUGE_VAL : as_double(p.lo, *nlo);
      mt.fhi = hi_open ? HUGE_VAL : as_double(p.hi, *nhi);
      if (std::isnan(mt.flo)) mt.flo = -HUGE_VAL;
      if (std::isnan(mt.fhi)) mt.fhi = HUGE_VAL;
      if (lo_excl) mt.flo = std::nextafter(mt.flo, HUGE_VAL);
      if (hi_excl) mt.fhi = std::nextafter(mt.fhi, -HUGE_VAL);
      // A cell that reads as a whole number compares exactly (matcher_accepts).
      mt.lo = lo_open ? IntBound::neg_inf() : int_bound(*nlo, true);
      mt.hi = hi_open ? IntBound::pos_inf() : int_bound(*nhi, false);
      if (lo_excl && mt.lo.inf == 0 && integral_bound(*nlo)) mt.lo.v = mt.lo.v + BigInt(1);
      if (hi_excl && mt.hi.inf == 0 && integral_bound(*nhi)) mt.hi.v = mt.hi.v - BigInt(1);
    } else {
      mt.kind = Matcher::Kind::range;
      mt.lo = lo_open ? IntBound::neg_inf() : int_bound(*nlo, true);
      mt.hi = hi_open ? IntBound::pos_inf() : int_bound(*nhi, false);
      if (lo_excl && mt.lo.inf == 0 && integral_bound(*nlo)) mt.lo.v = mt.lo.v + BigInt(1);
      if (hi_excl && mt.hi.inf == 0 && integral_bound(*nhi)) mt.hi.v = mt.hi.v - BigInt(1);
      // A text column's decimal cells compare with the bounds as written.
      mt.flo = lo_open ? -HUGE_VAL : to_double(*nlo);
      mt.fhi = hi_open ? HUGE_VAL : to_double(*nhi);
      if (std::isnan(mt.flo)) mt.flo = -HUGE_VAL;
      if (std::isnan(mt.fhi)) mt.fhi = HUGE_VAL;
      if (lo_excl) mt.flo = std::nextafter(mt.flo, HUGE_VAL);
      if (hi_excl) mt.fhi = std::nextafter(mt.fhi, -HUGE_VAL);
    }
    mt.double_safe = (!nlo || detail::bound_double_safe(*nlo)) && (!nhi || detail::bound_double_safe(*nhi));
    // Bounds all written as text: on a column that may be text they also
    // keep their text form.
    const bool all_text = (lo_open || numeric_text(p.lo, nlo)) && (hi_open || numeric_text(p.hi, nhi)) &&
                          !(lo_open && hi_open);
    if (ct != T_INT && all_text) {
      mt.dual = true;
      if (!lo_open) mt.tlo = std::get<std::string>(p.lo);
      if (!hi_open) mt.thi = std::get<std::string>(p.hi);
      mt.tlo_excl = p.lo_excl;
      mt.thi_excl = p.hi_excl;
    }
    out.set(col, std::move(mt));
  }
  return out;
}

namespace {

// The text forms of a matcher on one value.
bool text_accepts(const Matcher& mt, BytesView v) {
  if (mt.kind == Matcher::Kind::eq_text || (mt.dual && mt.dual_eq)) return v == mt.s;
  return (!mt.tlo || (mt.tlo_excl ? v > *mt.tlo : v >= *mt.tlo)) &&
         (!mt.thi || (mt.thi_excl ? v < *mt.thi : v <= *mt.thi));
}

}  // namespace

bool QueryableColumnar::matcher_accepts(const Matcher& mt, BytesView cell, bool int_col, bool csv) {
  if (!csv) {
    // A JSON cell: null equals nothing, a string is its decoded text, any
    // other value its JSON text.
    if (mt.kind == Matcher::Kind::nothing || cell == "null") return false;
    const bool text_test = mt.dual || mt.kind == Matcher::Kind::eq_text || mt.kind == Matcher::Kind::trange;
    if (!cell.empty() && cell.front() == '"') {
      const std::optional<Bytes> v = detail::json_string_value(cell);
      if (text_test && v) return text_accepts(mt, *v);
      // A number bound compares numerically with a string that holds a
      // number, as with a text column's cell.
      if (!text_test) return v && v->find('"') == Bytes::npos && matcher_accepts(mt, *v, false, true);
    }
    if (mt.kind == Matcher::Kind::eq_text || mt.kind == Matcher::Kind::trange) return text_accepts(mt, cell);
  }
  if (mt.time != TimeKind::none) {
    if (mt.kind != Matcher::Kind::range) return false;
    const std::optional<int64_t> t = detail::time_value(csv ? detail::csv_value(cell) : Bytes(cell), mt.time);
    return t && *t >= mt.time_lo && *t <= mt.time_hi;
  }
  switch (mt.kind) {
    case Matcher::Kind::range: {
      std::optional<BigInt> x;
      if (int_col) {
        // Below the first row every cell is canonical; the first row's cell,
        // where it is a row, is the whole number a reader reads ("0x10").
        if (detail::is_canonical_int(cell)) x = BigInt::from_decimal(cell);
        else if (csv) x = detail::whole_number(cell);
      } else {
        // A text column (one with empty cells, say) holds numbers of any
        // kind: integers compare exactly, other numbers as doubles.
        x = detail::lenient_int(csv ? detail::unquote(cell) : cell);
        if (!x && csv) x = detail::whole_number(cell);
        if (!x && csv) {
          const std::optional<double> d = detail::as_float(cell);
          return d && !std::isnan(*d) && *d >= mt.flo && *d <= mt.fhi;
        }
      }
      return x && cmp_bound(*x, mt.lo) >= 0 && cmp_bound(*x, mt.hi) <= 0;
    }
    case Matcher::Kind::frange: {
      // A cell that reads as a whole number (in quotes, blanks around it) is
      // that number, compared exactly, as a CSV reader types a column of
      // them: rounded to a double, 2^53 + 1 would equal 2^53. On a column
      // the reader types DOUBLE it is the double the reader holds.
      if (csv && !mt.doubles)
        if (const std::optional<BigInt> x = detail::whole_number(cell))
          return cmp_bound(*x, mt.lo) >= 0 && cmp_bound(*x, mt.hi) <= 0;
      // NaN is in no range, as the zone maps have it.
      auto x = detail::as_float(cell);
      return x && !std::isnan(*x) && *x >= mt.flo && *x <= mt.fhi;
    }
    case Matcher::Kind::eq_text:
      return text_accepts(mt, detail::csv_value(cell));
    case Matcher::Kind::trange:
      // Without a bound (a range open at both ends) only a null, the empty
      // field, is left out.
      if (!mt.tlo && !mt.thi) return !cell.empty();
      return text_accepts(mt, detail::csv_value(cell));
    case Matcher::Kind::nothing:
      return false;
  }
  return false;
}

QueryResult QueryableColumnar::query(const StreamMap& streams, const PredicateMap& predicates,
                                     const std::optional<std::vector<int64_t>>& projection,
                                     const ReadBlock& read_block, std::optional<uint64_t> keep,
                                     std::optional<bool> header,
                                     const std::function<Bytes(size_t col)>& first_row) const {
  uint64_t matched = 0;
  const QcolMeta m = parse_meta(streams.at("meta"));
  const std::vector<BlockRecord> recs = parse_index(streams.at("index"), m, *this);
  const uint64_t ncols = m.ncols;
  // Whole numbers with one past 64 bits among them (the zone maps hold it)
  // are DOUBLE to a CSV reader: the bounds read as on decimals, and every
  // value compares by its double.
  std::vector<int> types = m.coltypes;
  for (size_t c = 0; c < ncols && c < types.size(); ++c)
    if (types[c] == T_INT && !detail::zones_within(m, recs, c, 0x1p63)) types[c] = T_DEC;
  NormPredicates norm = norm_predicates(predicates, types);
  for (auto& [col, mt] : norm)
    if (types[static_cast<size_t>(col)] != m.coltypes[static_cast<size_t>(col)]) {
      mt.resolve_dual(false);
      mt.doubles = true;
    }
  const Bytes* blocks_stream = streams.find("blocks");
  const BytesView blocks = blocks_stream ? BytesView(*blocks_stream) : BytesView();
  const bool escaped = (m.flags & QCOL_ESCAPED) != 0;
  // Every decoded block is held until the rows are made: together they stay
  // within the decode limit.
  DecodeBudget budget(decode_limit);

  // A bound on a column stored as text compares as a date or a time where
  // a CSV reader types the column so, which only its values tell. Row group
  // 0's block of the column is decoded from its front first, as far as its
  // first value that is neither (a word, a number): that settles the column
  // as it is, as it does for most text columns after a line or two, and
  // costs a bloom-pruned lookup no more than that head of the block. A
  // column whose first values are all dates (or nulls) is read whole once
  // its head has shown that much, so a column of dates decodes no more than
  // that head twice, and is judged on every value below. The first row is
  // left out here, since it may be the header.
  std::map<size_t, detail::BlockCells> early;  // block index -> its cells, read before the plan
  std::map<size_t, Bytes> heads;               // block index -> the stored bytes of its front, read so

  // A number bound on a column stored as text or as decimals compares as a
  // CSV reader types the column: as doubles where it holds numbers with a
  // decimal or a whole number past 64 bits among them (DOUBLE), exactly
  // otherwise. Only the column's values tell, so it is typed whole, read in
  // every row group; asked only where the answer can turn on it: a bound
  // that a double does not hold as it is, or values that may reach 2^53
  // (a text column's, which no zone map bounds, and decimals whose zone
  // maps say so). A text column whose head settles it as text is no more.
  std::vector<size_t> double_cols;
  for (const auto& [col, mt] : norm) {
    const size_t c = static_cast<size_t>(col);
    const int ct = m.coltypes[c];
    if (ct == T_INT || (mt.kind != Matcher::Kind::range && mt.kind != Matcher::Kind::frange)) continue;
    if (!mt.double_safe || ct != T_DEC || !detail::zones_within(m, recs, c, 0x1p53)) double_cols.push_back(c);
  }
  const auto block_piece = [&](size_t bi) {
    return [&, bi](uint64_t at, uint64_t n) -> Bytes {
      if (read_block) return read_block(recs[bi].off + at, n);
      const BytesView b = detail::block_bytes(blocks, recs[bi]);
      return at < b.size() ? Bytes(b.substr(at, n)) : Bytes();
    };
  };
  for (auto& [col, mt] : norm) {
    if (!mt.time_check) continue;
    if (m.nrg == 0 || ncols == 0) {
      mt.time_check = false;
      continue;
    }
    const size_t c = static_cast<size_t>(col);
    detail::TimeJudge judge;
    detail::CsvColumnJudge numbers;
    size_t row = 0;
    uint64_t seen = 0;
    const detail::BlockPieceRead piece = block_piece(c);
    Bytes stored = detail::block_head_lines(recs[c].clen, piece, decode_limit, [&](BytesView line) {
      seen += line.size() + 1;
      if (row++ == 0) return false;
      const Bytes cell = escaped ? detail::unescape_cell(line) : Bytes(line);
      const Bytes v = detail::csv_value(cell, c + 1 == ncols);
      if (!v.empty()) {
        judge.add(v);
        numbers.add(v);
      }
      return judge.hopeless() || seen >= detail::TIME_HEAD;
    });
    if (numbers.settled_text()) std::erase(double_cols, c);
    if (judge.hopeless()) {
      mt.time_check = false;
      heads.emplace(c, std::move(stored));
      continue;
    }
    if (stored.size() < recs[c].clen) stored += piece(stored.size(), recs[c].clen - stored.size());
    early.emplace(c, detail::split_block_cells(detail::budgeted_block(stored, budget), escaped));
  }

  // A dual matcher is settled by the whole column's values, and so is a
  // column that may hold dates: its column is read in every row group, also
  // in one the other predicates rule out, and it prunes none.
  std::vector<size_t> dual_cols = double_cols, time_cols;
  for (const auto& [col, mt] : norm) {
    if (mt.dual || mt.time_check) dual_cols.push_back(static_cast<size_t>(col));
    if (mt.time_check) time_cols.push_back(static_cast<size_t>(col));
  }
  std::sort(dual_cols.begin(), dual_cols.end());
  dual_cols.erase(std::unique(dual_cols.begin(), dual_cols.end()), dual_cols.end());

  const detail::ColumnPlan cp = detail::plan_columns(projection, norm, ncols, "qcolumnar");
  const std::vector<size_t>& proj = cp.proj;
  const std::vector<size_t>& needed = cp.needed;

  const Bytes* bloom_stream = streams.find("bloom");
  const detail::BloomFilters blooms =
      detail::parse_bloom_stream(bloom_stream ? BytesView(*bloom_stream) : BytesView());

  // Prune. Without columns there is nothing to test or read in any group.
  // `groups` holds every group read, ascending; `tested` says which of them
  // survived and have their rows tested (the others are read only for the
  // columns of dual matchers).
  std::vector<uint64_t> groups;
  std::vector<bool> tested;
  uint64_t scanned = ncols == 0 ? m.nrg : 0;
  // The first row of group 0, where it may be a row, is in no zone map of
  // a column stored as integers unless it is canonical: its cell is asked
  // for only where such a map alone would rule the group out. The caller's
  // cells, else the front of the block: decoded from the blocks in hand, or
  // read through `read_block` and counted as read.
  std::map<size_t, Bytes> first_cells;
  const auto first_cell = [&](size_t c) -> Bytes {
    if (first_row) return first_row(c);
    if (const auto it = first_cells.find(c); it != first_cells.end()) return it->second;
    Bytes cell;
    if (!read_block) {
      cell = detail::block_first_cell(recs[c].clen, block_piece(c), decode_limit);
      if (escaped) cell = detail::unescape_cell(cell);
    } else {
      Bytes stored = detail::block_head_lines(recs[c].clen, block_piece(c), decode_limit, [&](BytesView line) {
        cell = escaped ? detail::unescape_cell(line) : Bytes(line);
        return true;
      });
      heads.emplace(c, std::move(stored));
    }
    return first_cells[c] = std::move(cell);
  };
  const bool first_may_be_row = m.n_struct > 0 && header != true;
  if (ncols > 0) {
    for (uint64_t g = 0; g < m.nrg; ++g) {
      bool out = false;
      std::vector<size_t> ruled;
      for (const auto& [col, mt] : norm) {
        const BlockRecord& r = recs[g * ncols + static_cast<uint64_t>(col)];
        if (mt.kind == Matcher::Kind::eq_text && !mt.time_check) {
          // A copy of the binding: clang before 16 cannot capture one.
          const uint64_t column = static_cast<uint64_t>(col);
          const detail::BloomFilter* f = blooms.find({g, column});
          auto maybe = [&](const Bytes& v) {
            return detail::bloom_maybe(f->bits, f->m, v) ||
                   (column + 1 == ncols && detail::bloom_maybe(f->bits, f->m, v + "\r"));
          };
          // A cell holds its value as it is or in double quotes.
          if (f && !maybe(mt.s) && !maybe(quoted_form(mt.s))) out = true;
        } else {
          out = detail::zone_rules_out(mt, r);
          if (out && g == 0 && first_may_be_row && m.coltypes[static_cast<size_t>(col)] == T_INT) {
            ruled.push_back(static_cast<size_t>(col));
            out = false;
            continue;
          }
        }
        if (out) break;
      }
      if (!out && !ruled.empty()) out = !detail::first_row_may_match(norm, ruled, ncols, first_cell);
      if (!out || !dual_cols.empty()) {
        groups.push_back(g);
        tested.push_back(!out);
      }
    }
    scanned = static_cast<uint64_t>(std::count(tested.begin(), tested.end(), true));
  }

  // Whether the first row is the header takes the first cells of the number
  // columns: group 0, when it is read, reads them too.
  std::vector<size_t> first_needed = needed, first_judged = dual_cols;
  const bool reads_first = !groups.empty() && groups.front() == 0 && m.n_struct > 0 && !needed.empty();
  if (reads_first && !header) {
    for (size_t c = 0; c < ncols; ++c)
      if (m.coltypes[c] == T_INT || m.coltypes[c] == T_DEC) {
        first_needed.push_back(c);
        first_judged.push_back(c);
      }
    for (std::vector<size_t>* v : {&first_needed, &first_judged}) {
      std::sort(v->begin(), v->end());
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
  }
  auto cols_of = [&](size_t gi) -> const std::vector<size_t>& {
    if (tested[gi]) return groups[gi] == 0 ? first_needed : needed;
    return groups[gi] == 0 ? first_judged : dual_cols;
  };

  // Read plan: groups ascending, their columns ascending. A block read
  // early is read once and counted once, whether the plan takes it or not.
  std::vector<size_t> plan;
  u128 bytes_read = 0;
  for (size_t gi = 0; gi < groups.size(); ++gi)
    for (size_t c : cols_of(gi)) {
      plan.push_back(static_cast<size_t>(groups[gi] * ncols + c));
      bytes_read += recs[plan.back()].clen;
    }
  uint64_t blocks_read = plan.size();
  for (const auto& [bi, cells] : early)
    if (!std::binary_search(plan.begin(), plan.end(), bi)) {
      bytes_read += recs[bi].clen;
      ++blocks_read;
    }
  for (const auto& [bi, head] : heads)
    if (!std::binary_search(plan.begin(), plan.end(), bi)) {
      bytes_read += head.size();
      ++blocks_read;
    }

  const int64_t workers = detail::decode_workers();
  auto fetch = [&](size_t i) {
    // Each early block is taken by the one plan entry that names it; a
    // block whose front was read reads only the rest.
    if (const auto it = early.find(plan[i]); it != early.end()) return std::move(it->second);
    if (const auto it = heads.find(plan[i]); it != heads.end()) {
      Bytes whole = std::move(it->second);
      if (whole.size() < recs[plan[i]].clen)
        whole += block_piece(plan[i])(whole.size(), recs[plan[i]].clen - whole.size());
      return detail::split_block_cells(detail::budgeted_block(whole, budget), escaped);
    }
    return detail::fetch_block_cells(recs[plan[i]], read_block, blocks, escaped, &budget);
  };
  std::vector<detail::BlockCells> decoded;
  if (!read_block && workers >= 2 && plan.size() >= 2) {
    ThreadPool pool(static_cast<size_t>(std::min<int64_t>(workers, static_cast<int64_t>(plan.size()))));
    decoded = pool.map<detail::BlockCells>(plan.size(), fetch);
  } else {
    decoded = map_ordered<detail::BlockCells>(nullptr, plan.size(), fetch);
  }

  // The cells of each group's columns. The CR of a CR LF line end closes
  // the line, not its last cell: no test sees it and no row returns it.
  std::vector<std::vector<const std::vector<BytesView>*>> group_cells(groups.size());
  std::vector<size_t> group_rows(groups.size(), 0);
  size_t k = 0;
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    group_cells[gi].assign(ncols ? ncols : 1, nullptr);
    size_t n = 0;
    const std::vector<size_t>& cols = cols_of(gi);
    for (size_t j = 0; j < cols.size(); ++j, ++k) {
      if (cols[j] + 1 == ncols)
        for (BytesView& cell : decoded[k].cells)
          if (!cell.empty() && cell.back() == '\r') cell.remove_suffix(1);
      group_cells[gi][cols[j]] = &decoded[k].cells;
      if (j == 0)
        n = decoded[k].cells.size();
      else if (decoded[k].cells.size() != n)
        throw ValueError("qcolumnar: inconsistent cell counts within a row group");
    }
    group_rows[gi] = needed.empty() ? 0 : n;  // the header test's columns make no rows
  }
  // Whether the first row of group 0 is the header, and no row.
  bool skip_first = false;
  if (!groups.empty() && groups.front() == 0 && reads_first && group_rows[0] > 0) {
    if (header) {
      skip_first = *header;
    } else {
      // The cells of the columns read anyway come from their blocks; the
      // rule asks for the others only where the answer turns on them.
      const auto piece = [&](size_t bi, uint64_t at, uint64_t n) { return block_piece(bi)(at, n); };
      skip_first = detail::first_row_is_header(
          m.coltypes,
          [&](size_t c) -> Bytes {
            if (group_cells[0][c]) return Bytes((*group_cells[0][c])[0]);
            const Bytes cell = detail::block_first_cell(
                recs[c].clen, [&](uint64_t at, uint64_t n) { return piece(c, at, n); }, decode_limit);
            return escaped ? detail::unescape_cell(cell) : cell;
          },
          [&](size_t c, std::optional<BytesView> first) {
            return detail::column_type(m, recs, c, piece, decode_limit, first);
          });
    }
  }
  // A column judged dates or times compares every bound on it as such;
  // one that is neither keeps the matcher it has.
  if (!time_cols.empty()) {
    std::vector<TimeKind> times(ncols, TimeKind::none);
    bool any = false;
    for (size_t c : time_cols) {
      detail::TimeJudge judge;
      // Typed on the rows below the first, as column_time_kind types it: a
      // first row that is no header fits the kind.
      for (size_t gi = 0; gi < groups.size() && !judge.hopeless(); ++gi)
        for (size_t r = groups[gi] == 0 && m.n_struct >= 2 ? 1 : 0; r < group_rows[gi] && !judge.hopeless(); ++r) {
          const Bytes v = detail::csv_value((*group_cells[gi][c])[r]);
          if (!v.empty()) judge.add(v);
        }
      times[c] = judge.kind();
      any = any || times[c] != TimeKind::none;
    }
    if (any) {
      const NormPredicates typed = norm_predicates(predicates, m.coltypes, times);
      for (size_t c : time_cols)
        if (times[c] != TimeKind::none) norm.set(static_cast<int64_t>(c), *typed.find(static_cast<int64_t>(c)));
    }
  }
  // A column the reader types DOUBLE takes its bounds as doubles, read as
  // on a column stored as decimals (a text that is no number refused, as
  // the reader's cast refuses it); a column of dates or times is not one.
  for (size_t c : double_cols) {
    Matcher* mt = norm.find(static_cast<int64_t>(c));
    if (mt->time != TimeKind::none) continue;
    detail::CsvColumnJudge judge;
    for (size_t gi = 0; gi < groups.size() && !judge.settled_text(); ++gi)
      for (size_t r = gi == 0 && skip_first ? 1 : 0; r < group_rows[gi] && !judge.settled_text(); ++r) {
        const Bytes v = detail::csv_value((*group_cells[gi][c])[r]);
        if (!v.empty()) judge.add(v);
      }
    if (!judge.doubles()) continue;
    PredicateMap one;
    one.set(static_cast<int64_t>(c), *predicates.find(static_cast<int64_t>(c)));
    std::vector<int> as_decimals = m.coltypes;
    as_decimals[c] = T_DEC;
    Matcher typed = *norm_predicates(one, as_decimals).find(static_cast<int64_t>(c));
    typed.resolve_dual(false);
    typed.doubles = true;
    *mt = std::move(typed);
  }
  // A dual matcher compares as a number when every value of its column (an
  // empty cell is a null) reads as one, as a CSV reader types the column
  // (CsvColumnJudge), else as text.
  for (auto& [col, mt] : norm) {
    if (!mt.dual) continue;
    const size_t c = static_cast<size_t>(col);
    detail::CsvColumnJudge judge;
    for (size_t gi = 0; gi < groups.size() && !judge.settled_text(); ++gi)
      for (size_t r = gi == 0 && skip_first ? 1 : 0; r < group_rows[gi] && !judge.settled_text(); ++r) {
        const Bytes v = detail::csv_value((*group_cells[gi][c])[r]);
        if (!v.empty()) judge.add(v);
      }
    mt.resolve_dual(!judge.numbers());
  }

  // Exact row test and projection.
  QueryResult res;
  std::vector<bool> int_col(ncols, false);
  for (size_t c = 0; c < ncols; ++c) int_col[c] = m.coltypes[c] == T_INT;
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    if (!tested[gi]) continue;
    const std::vector<const std::vector<BytesView>*>& col_cells = group_cells[gi];
    const size_t n = group_rows[gi];
    size_t r = gi == 0 && skip_first ? 1 : 0;
    for (; r < n; ++r) {
      bool ok = true;
      for (const auto& [col, mt] : norm) {
        const size_t c = static_cast<size_t>(col);
        const BytesView cell = (*col_cells[c])[r];
        ok = matcher_accepts(mt, cell, int_col[c]);
        if (!ok) break;
      }
      if (!ok) continue;
      if (++matched > keep.value_or(UINT64_MAX)) continue;
      Row row;
      row.reserve(proj.size());
      for (size_t c : proj) row.emplace_back((*col_cells[c])[r]);
      res.rows.push_back(std::move(row));
    }
  }

  detail::set_scan_stats(res.stats, scanned, m.nrg, blocks_read, bytes_read, blocks.size(), matched, m);
  return res;
}

}  // namespace qv5
