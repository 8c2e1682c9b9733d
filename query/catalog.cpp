#include "query/catalog.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include <gmpxx.h>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "readers/reader_common.hpp"

namespace qv5 {

namespace {

// The "*.qv5" files of a directory, hidden names left out, sorted by bytes.
// A directory that cannot be listed lists nothing.
std::vector<std::string> list_directory(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  const std::string prefix = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
  while (const dirent* ent = ::readdir(d.get())) {
    const char* name = ent->d_name;
    if (name[0] == '.') continue;
    if (::fnmatch("*.qv5", name, 0) == 0) out.push_back(prefix + name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The paths a shell pattern matches, sorted by bytes (glob sorts by locale).
std::vector<std::string> list_pattern(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  if (rc == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  if (rc == GLOB_NOSPACE) throw std::bad_alloc();
  std::sort(out.begin(), out.end());
  return out;
}

// Three-way comparison of two numbers by their exact values; nullopt when
// either is NaN.
std::optional<int> compare(const CatalogNumber& a, const CatalogNumber& b) {
  // An exact decimal against an integer by its exact value, against a
  // double by its nearest double, as the reader's test compares it.
  if (const auto* xa = std::get_if<ExactDecimal>(&a)) {
    if (const auto* ib = std::get_if<BigInt>(&b)) return -xa->compare(*ib);
    return compare(CatalogNumber(xa->nearest()), b);
  }
  if (std::holds_alternative<ExactDecimal>(b)) {
    std::optional<int> r = compare(b, a);
    if (r) *r = -*r;
    return r;
  }
  if (const auto* da = std::get_if<double>(&a)) {
    if (std::isnan(*da)) return std::nullopt;
    if (const auto* db = std::get_if<double>(&b)) {
      if (std::isnan(*db)) return std::nullopt;
      return *da < *db ? -1 : (*da > *db ? 1 : 0);
    }
    std::optional<int> r = compare(b, a);
    if (r) *r = -*r;
    return r;
  }
  const BigInt& ia = std::get<BigInt>(a);
  if (const auto* ib = std::get_if<BigInt>(&b)) return ia < *ib ? -1 : (ia == *ib ? 0 : 1);
  const double db = std::get<double>(b);
  if (std::isnan(db)) return std::nullopt;
  if (std::isinf(db)) return db > 0 ? -1 : 1;
  const int c = mpz_cmp_d(ia.to_mpz().get_mpz_t(), db);  // exact
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool less(const CatalogNumber& a, const CatalogNumber& b) {
  std::optional<int> c = compare(a, b);
  return c && *c < 0;
}

}  // namespace

namespace detail {

std::optional<CatalogNumber> num(const PredValue& x) {
  if (const auto* i = std::get_if<BigInt>(&x)) return CatalogNumber(*i);
  if (const auto* d = std::get_if<double>(&x)) return CatalogNumber(*d);
  if (const auto* e = std::get_if<ExactDecimal>(&x)) return CatalogNumber(*e);
  const auto* s = std::get_if<std::string>(&x);
  if (!s) return std::nullopt;
  std::string_view t = *s;
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  // An integer text stays an exact integer; a double would round it.
  if (std::optional<BigInt> i = parse_py_int(t)) return CatalogNumber(std::move(*i));
  if (!parse_py_float(t)) return std::nullopt;
  if (std::optional<PredValue> v = number_value(t)) {
    if (auto* e = std::get_if<ExactDecimal>(&*v)) return CatalogNumber(std::move(*e));
    if (auto* i = std::get_if<BigInt>(&*v)) return CatalogNumber(std::move(*i));
  }
  return CatalogNumber(*parse_py_float(t));
}

}  // namespace detail

QV5Catalog::QV5Catalog(const std::string& files) {
  struct stat st{};
  if (::stat(files.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) load(list_directory(files));
  else load(list_pattern(files));
}

QV5Catalog::QV5Catalog(const std::vector<std::string>& paths) { load(paths); }

void QV5Catalog::load(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::unique_ptr<RangeReader> reader;
    try {
      reader = std::make_unique<RangeReader>(path);
    } catch (const NotQueryable&) {
      continue;  // not a queryable container: not part of the data set
    }
    const QcolMeta& m = reader->meta();
    const std::vector<BlockRecord>& idx = reader->entries();
    CatalogEntry e;
    e.path = path;
    e.kind = reader->kind();
    e.ncols = m.ncols;
    e.coltypes = m.coltypes;
    e.rows = m.nlines;
    e.verbatim = detail::verbatim_lines(m);
    e.paths = reader->field_paths();
    e.size = reader->file_size();
    std::optional<std::vector<Bytes>> names = reader->column_names();
    // A first row that is a row may hold a whole number written otherwise
    // than in canonical digits ("0x10", "-05"), which no zone map holds.
    std::optional<std::vector<Bytes>> first;
    if (!names && e.kind == "qcolumnar") first = reader->header_cells();
    for (uint64_t c = 0; c < m.ncols && c < m.coltypes.size(); ++c) {
      const int type = m.coltypes[c];
      if (type != T_INT && type != T_DEC) continue;
      std::optional<ColumnBounds> b;
      for (uint64_t g = 0; g < m.nrg; ++g) {
        const uint64_t k = g * m.ncols + c;
        if (k >= idx.size()) break;
        const BlockRecord& r = idx[k];
        CatalogNumber lo, hi;
        if (r.zone == ZoneKind::integer) {
          lo = BigInt::from_i128(r.imin);
          hi = BigInt::from_i128(r.imax);
        } else if (r.zone == ZoneKind::decimal) {
          lo = r.dmin;
          hi = r.dmax;
        } else {
          if (g == 0) break;  // no zone map: no bounds for the column
          continue;
        }
        if (!b) {
          b = ColumnBounds{lo, hi};
          continue;
        }
        if (less(lo, b->min)) b->min = lo;
        if (less(b->max, hi)) b->max = hi;
      }
      if (b && type == T_INT && first && c < first->size()) {
        const BytesView v = detail::typed_cell((*first)[c], c + 1 == m.ncols);
        if (const std::optional<BigInt> x = detail::is_canonical_int(v) ? std::nullopt : detail::whole_number(v)) {
          const CatalogNumber n(*x);
          if (less(n, b->min)) b->min = n;
          if (less(b->max, n)) b->max = n;
        }
      }
      if (b) e.bounds.emplace(static_cast<int64_t>(c), *b);
    }
    if (names) e.names = std::move(*names);
    reader->close();
    entries.push_back(std::move(e));
  }
}

std::optional<int64_t> QV5Catalog::idx(const CatalogEntry& e, const ColumnRef& col) {
  // The readers' resolution order: a number, a name, then "c" + a column number.
  if (std::optional<int64_t> n = detail::direct_ref(col)) return n;
  return name_idx(e, std::get<std::string>(col));
}

std::optional<int64_t> QV5Catalog::name_idx(const CatalogEntry& e, const std::string& name) {
  if (!e.names.empty())
    if (std::optional<int64_t> i = detail::name_position(e.names, name, e.paths)) return i;
  return detail::generated_position(name, e.ncols);
}

bool QV5Catalog::file_can_match(const CatalogEntry& e, const RefPredicates& where) {
  // Every bound in its column's type first, as the file's own scan reads
  // it: one that converts to no value of its column is refused, never passed
  // over with the file.
  std::vector<std::pair<std::optional<int64_t>, Predicate>> typed;
  for (const auto& [col, given] : where) {
    std::optional<int64_t> c = idx(e, col);
    Predicate pred = given;
    if (c && *c >= 0 && static_cast<uint64_t>(*c) < e.coltypes.size()) {
      const int type = e.coltypes[static_cast<size_t>(*c)];
      pred.lo = detail::column_bound(given.lo, type, *c);
      if (given.kind == Predicate::Kind::range) pred.hi = detail::column_bound(given.hi, type, *c);
    }
    typed.emplace_back(c, std::move(pred));
  }
  for (const auto& [c, given] : typed) {
    if (!c) return false;  // the file has no such column
    auto b = e.bounds.find(*c);
    if (b == e.bounds.end()) continue;
    const ColumnBounds& bd = b->second;
    Predicate pred = given;
    if (e.coltypes.at(static_cast<size_t>(*c)) == T_DEC) {
      // A decimal column's bounds are doubles, which hold a cell that reads
      // as a whole number rounded, while the scan compares that number
      // exactly: rounding keeps order, so the file is ruled out only by the
      // bounds' own doubles. A strict bound stays strict only where it is
      // its double below 2^53, past which a whole number's double may equal it.
      for (auto [v, excl] : {std::pair{&pred.lo, &pred.lo_excl}, std::pair{&pred.hi, &pred.hi_excl}}) {
        std::optional<CatalogNumber> n = detail::num(*v);
        if (!n) continue;
        double d = 0.0;
        if (const auto* i = std::get_if<BigInt>(&*n)) d = i->to_double();
        else if (const auto* x = std::get_if<ExactDecimal>(&*n)) d = x->nearest(), *excl = false;
        else d = std::get<double>(*n);
        if (!(std::fabs(d) < 9007199254740992.0)) *excl = false;
        *v = d;
      }
    }
    if (pred.kind == Predicate::Kind::range) {
      std::optional<CatalogNumber> lo = detail::num(pred.lo), hi = detail::num(pred.hi);
      // A half-open range never skips a file, not even on its closed side.
      // A strict bound also rules out the file bound it equals.
      const auto below = [](const CatalogNumber& a, const CatalogNumber& b, bool strict) {
        const std::optional<int> c = compare(a, b);
        return c && (*c < 0 || (strict && *c == 0));
      };
      if (lo && hi && (below(bd.max, *lo, pred.lo_excl) || below(*hi, bd.min, pred.hi_excl))) return false;
    } else {
      std::optional<CatalogNumber> v = detail::num(pred.lo);
      if (v && (less(bd.max, *v) || less(*v, bd.min))) return false;
    }
  }
  return true;
}

QueryResult QV5Catalog::scan(const RefPredicates& where,
                             const std::optional<std::vector<ColumnRef>>& select) const {
  int64_t total_size = 0, scanned = 0, skipped = 0, bytes_read = 0, matched = 0;
  for (const CatalogEntry& e : entries) total_size += static_cast<int64_t>(e.size);
  QueryResult out;
  auto stat_int = [](const Stats& s, const char* key) -> int64_t {
    const Value& v = s.at(key);
    if (v.is<int64_t>()) return v.as<int64_t>();
    if (v.is<BigInt>()) return v.as<BigInt>().to_int64().value_or(0);
    return 0;
  };
  for (const CatalogEntry& e : entries) {
    if (!file_can_match(e, where)) {
      ++skipped;
      continue;
    }
    QueryResult r;
    {
      RangeReader reader(e.path);
      r = reader.scan(where, select);
    }
    for (Row& row : r.rows) out.rows.push_back(std::move(row));
    ++scanned;
    bytes_read += stat_int(r.stats, "file_bytes_read");
    matched += stat_int(r.stats, "matched");
  }
  out.stats.set("files_total", Value(static_cast<int64_t>(entries.size())));
  out.stats.set("files_scanned", Value(scanned));
  out.stats.set("files_skipped", Value(skipped));
  out.stats.set("file_bytes_read", Value(bytes_read));
  out.stats.set("total_size", Value(total_size));
  out.stats.set("matched", Value(matched));
  uint64_t lines = 0, not_searched = 0;
  for (const CatalogEntry& e : entries) {
    lines += e.rows;
    not_searched += e.verbatim;
  }
  out.stats.set("lines", Value(lines));
  out.stats.set("lines_not_searched", Value(not_searched));
  return out;
}

Stats QV5Catalog::schema() const {
  Stats s;
  if (entries.empty()) return s;
  const CatalogEntry& first = entries.front();
  int64_t total_rows = 0;
  for (const CatalogEntry& e : entries) total_rows += static_cast<int64_t>(e.rows);
  ValueList names;
  for (const Bytes& n : first.names) names.emplace_back(n);
  s.set("files", Value(static_cast<int64_t>(entries.size())));
  s.set("kind", Value(first.kind));
  s.set("columns", Value(static_cast<int64_t>(first.ncols)));
  s.set("names", Value(std::move(names)));
  s.set("total_rows", Value(total_rows));
  return s;
}

}  // namespace qv5
