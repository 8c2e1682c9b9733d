// Column chunk encoders: integers, decimals, numbers with exceptions,
// dictionaries, byte planes and derived columns.
#include <algorithm>
#include <unordered_map>

#include "codecs/columnar_codec/columnar_codec.hpp"
#include "codecs/columnar_codec/columnar_internal.hpp"
#include "core/errors.hpp"
#include "core/varint.hpp"

namespace qv5 {

namespace detail {

// Throws on text that is not a decimal integer, so a value wrongly routed to an integer encoder
// stops the encoding instead of being stored as some other number.
BigInt int_value(BytesView canonical) {
  auto v = BigInt::from_decimal(canonical);
  if (!v) throw ValueError("invalid literal for int() with base 10");
  return *v;
}

bool fits_reader(const BigInt& d) {
  if (d.is_small()) return true;
  auto v = d.to_i128();
  // Zigzag sends v >= 0 to 2v and v < 0 to -2v - 1, so the 2^70 bound becomes the half-open range
  // [-2^69, 2^69): -2^69 maps to 2^70 - 1 and fits, 2^69 maps to 2^70 and does not.
  const i128 lim = i128(1) << 69;
  return v && *v >= -lim && *v < lim;
}

bool deltas_fit(const std::vector<BigInt>& nums) {
  BigInt prev(0);
  for (const auto& x : nums) {
    // Two small values fit int64, so their difference needs at most 65 bits and is within the
    // limit; only larger pairs pay for a big subtraction.
    if (!(x.is_small() && prev.is_small()) && !fits_reader(x - prev)) return false;
    prev = x;
  }
  return true;
}

void put_signed(Bytes& out, const BigInt& v) {
  if (auto s = v.to_int64()) {
    put_signed_varint(out, *s);
  } else {
    out += encode_signed_varint(v);
  }
}

void put_delta(Bytes& out, const BigInt& x, const BigInt& prev) {
  if (auto a = x.to_int64()) {
    if (auto b = prev.to_int64()) {
      // Widened before subtracting because the difference of two int64 values can overflow int64,
      // as INT64_MAX - (-1) does.
      put_signed_varint(out, i128(*a) - i128(*b));
      return;
    }
  }
  put_signed(out, x - prev);
}

// The values 100, 103, 101 give the deltas 100, 3, -2, written as the varints 200, 6, 3. Nothing
// here tests the reader's range; deltas_fit does that separately.
Bytes enc_int_nums(const std::vector<BigInt>& nums) {
  Bytes out;
  BigInt prev(0);
  for (const auto& x : nums) {
    put_delta(out, x, prev);
    prev = x;
  }
  return out;
}

std::optional<Bytes> enc_shuf_nums(const std::vector<BigInt>& nums) {
  const size_t n = nums.size();
  if (n == 0) return std::nullopt;
  BigInt mn = nums[0], mx = nums[0];
  for (const auto& x : nums) {
    if (x < mn) mn = x;
    if (mx < x) mx = x;
  }
  BigInt range = mx - mn;
  // Bytes needed for the largest offset: values 1000 to 1300 have range 300, which is 9 bits, so W
  // is 2. A constant column has range 0 and still gets one plane.
  size_t w = std::max<size_t>(1, (range.bit_length() + 7) / 8);
  // The width is stored in a single byte.
  if (w > 255) return std::nullopt;
  Bytes out;
  put_varint(out, n);
  put_signed(out, mn);
  out.push_back(static_cast<char>(w));
  const size_t base = out.size();
  out.append(w * n, '\0');
  // Taken only after the append, which may move the buffer; nothing may be appended to out while
  // this pointer is in use.
  char* planes = out.data() + base;
  // With both extremes small, every value between them fits int64 too, so the unchecked to_int64
  // dereferences below hold, and each offset fits 64 unsigned bits.
  if (w <= 8 && mn.is_small() && mx.is_small()) {
    const i128 m = *mn.to_int64();
    for (size_t i = 0; i < n; ++i) {
      uint64_t off = static_cast<uint64_t>(i128(*nums[i].to_int64()) - m);
      // Byte p of value i lands at p * n + i: offset 300 (0x012C) puts 0x2C in plane 0 and 0x01 in
      // plane 1.
      for (size_t p = 0; p < w; ++p) planes[p * n + i] = static_cast<char>((off >> (8 * p)) & 0xFF);
    }
  } else {
    const mpz_class m = mn.to_mpz();
    std::vector<unsigned char> buf(w);
    for (size_t i = 0; i < n; ++i) {
      mpz_class off = nums[i].to_mpz() - m;
      size_t count = 0;
      // mpz_export writes just the significant bytes, least significant first, and none for zero,
      // so the previous value's bytes must be cleared. Planes past count keep the zeros they were
      // filled with.
      std::fill(buf.begin(), buf.end(), 0);
      mpz_export(buf.data(), &count, -1, 1, 0, 0, off.get_mpz_t());
      for (size_t p = 0; p < count && p < w; ++p) planes[p * n + i] = static_cast<char>(buf[p]);
    }
  }
  return out;
}

void append_fixed(std::string& out, bool neg, std::string_view digits, size_t d) {
  if (neg) out.push_back('-');
  // Too few digits for an integer part: "5" with d = 2 becomes "0.05", while "1250" takes the path
  // below and becomes "12.50".
  if (digits.size() <= d) {
    out.push_back('0');
    out.push_back('.');
    out.append(d - digits.size(), '0');
    out += digits;
    return;
  }
  out += digits.substr(0, digits.size() - d);
  out.push_back('.');
  out += digits.substr(digits.size() - d);
}

}  // namespace detail

std::string fmt_fixed(const BigInt& n, int d) {
  std::string digits = n.str();
  bool neg = !digits.empty() && digits[0] == '-';
  if (neg) digits.erase(0, 1);
  std::string out;
  detail::append_fixed(out, neg, digits, d < 0 ? 0 : static_cast<size_t>(d));
  return out;
}

size_t dec_digits(BytesView v) {
  size_t p = v.find('.');
  return p == BytesView::npos ? 0 : v.size() - p - 1;
}

// Drops the point and reads the remaining digits as one integer, so "-12.50" gives -1250. The
// number of fractional digits is lost here and has to be kept by the caller.
BigInt ColumnarDelimited::scale(BytesView v) {
  bool neg = !v.empty() && v[0] == '-';
  char small[20];
  size_t k = 0;
  std::string big;
  for (size_t i = neg ? 1 : 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '.') continue;
    if (c < '0' || c > '9') throw ValueError("invalid literal for int() with base 10");
    if (k < sizeof small) {
      small[k++] = c;
    } else {
      if (big.empty()) big.assign(small, k);
      big.push_back(c);
    }
  }
  if (k == 0) throw ValueError("invalid literal for int() with base 10: ''");
  // Eighteen digits stay below 10^18 and cannot overflow int64. Leading zeros count towards the
  // length, which at worst sends a small number down the slower path.
  if (big.empty() && k <= 18) {
    int64_t x = 0;
    for (size_t i = 0; i < k; ++i) x = x * 10 + (small[i] - '0');
    return BigInt(neg ? -x : x);
  }
  // The explicit base 10 matters: with base detection, GMP would read digits with a leading zero
  // as octal.
  BigInt r(mpz_class(big.empty() ? std::string(small, k) : big, 10));
  return neg ? -r : r;
}

Bytes ColumnarDelimited::enc_int(const std::vector<BytesView>& col) {
  std::vector<BigInt> nums;
  nums.reserve(col.size());
  for (auto v : col) nums.push_back(detail::int_value(v));
  return detail::enc_int_nums(nums);
}

// Each value must have exactly D fractional digits, which is not checked: "1.5" under D = 2 would
// scale to 15 and read back as "0.15".
Bytes ColumnarDelimited::enc_dec(const std::vector<BytesView>& col, int D) {
  if (D < 0 || D > 255) throw ValueError("byte must be in range(0, 256)");
  Bytes out(1, static_cast<char>(D));
  BigInt prev(0);
  for (auto v : col) {
    BigInt x = scale(v);
    detail::put_delta(out, x, prev);
    prev = std::move(x);
  }
  return out;
}

// For the integer subtype, "7", "NA", "9" gives the bitmap 101 in binary (5), one exception "NA",
// then the deltas 7 and 2.
Bytes ColumnarDelimited::enc_numexc(const std::vector<BytesView>& col, int subtype, int D) {
  auto is_num = [&](BytesView v) {
    if (subtype == 0) return is_canonical_int(v);
    return detail::is_scalable_decimal(v) && dec_digits(v) == static_cast<size_t>(D);
  };
  Bytes out(1, static_cast<char>(subtype));
  if (subtype == 1) {
    if (D < 0 || D > 255) throw ValueError("byte must be in range(0, 256)");
    out.push_back(static_cast<char>(D));
  }
  const size_t n = col.size();
  put_varint(out, n);
  // Kept as an index, not a pointer, because out grows while the later passes read the bitmap back
  // to tell numbers from exceptions.
  const size_t bm = out.size();
  out.append((n + 7) / 8, '\0');
  size_t exceptions = 0;
  for (size_t i = 0; i < n; ++i) {
    if (is_num(col[i]))
      out[bm + i / 8] = static_cast<char>(out[bm + i / 8] | (1 << (i % 8)));
    else
      ++exceptions;
  }
  put_varint(out, exceptions);
  for (size_t i = 0; i < n; ++i) {
    if (out[bm + i / 8] & (1 << (i % 8))) continue;
    put_varint(out, col[i].size());
    out += col[i];
  }
  BigInt prev(0);
  for (size_t i = 0; i < n; ++i) {
    // Exceptions leave prev untouched, so each delta is against the last numeric value, not the
    // last row.
    if (!(out[bm + i / 8] & (1 << (i % 8)))) continue;
    BigInt x = subtype == 0 ? detail::int_value(col[i]) : scale(col[i]);
    detail::put_delta(out, x, prev);
    prev = std::move(x);
  }
  return out;
}

// Entries are numbered by first occurrence: "b", "a", "b" stores the entries "b", "a" and the
// positions 0, 1, 0.
Bytes ColumnarDelimited::enc_dict(const std::vector<BytesView>& col) {
  std::unordered_map<BytesView, uint32_t> pos;
  std::vector<BytesView> entries;
  std::vector<uint32_t> idx;
  idx.reserve(col.size());
  for (auto v : col) {
    auto [it, fresh] = pos.try_emplace(v, static_cast<uint32_t>(entries.size()));
    if (fresh) entries.push_back(v);
    idx.push_back(it->second);
  }
  Bytes out;
  put_varint(out, col.size());
  put_varint(out, entries.size());
  for (auto e : entries) {
    put_varint(out, e.size());
    out += e;
  }
  for (uint32_t i : idx) put_varint(out, i);
  return out;
}

Bytes ColumnarDelimited::enc_shuf(const std::vector<BytesView>& col) {
  std::vector<BigInt> nums;
  nums.reserve(col.size());
  for (auto v : col) nums.push_back(detail::int_value(v));
  // An empty result has two causes, no values or a width above 255 bytes, and each gets its own
  // error.
  auto out = detail::enc_shuf_nums(nums);
  if (!out) {
    if (nums.empty()) throw ValueError("byte-shuffled column without values");
    throw ValueError("byte must be in range(0, 256)");
  }
  return std::move(*out);
}

std::vector<std::pair<size_t, ColumnarDelimited::Derivation>> ColumnarDelimited::detect_derivations(
    const std::vector<std::vector<BytesView>>& columns) {
  std::vector<std::pair<size_t, Derivation>> result;
  const size_t ncols = columns.size();
  if (ncols < 2 || ncols > 256) return result;
  const size_t nrows = columns[0].size();
  if (nrows < 8) return result;
  // The dependency test pairs values by row index, so a column that lacks some rows rules out the
  // whole table.
  for (const auto& c : columns)
    if (c.size() != nrows) return result;
  // The cap stays at 64 below 6,500 rows and then grows as one percent: 50,000 rows allow 500.
  const size_t cap = std::max<size_t>(64, nrows / 100);

  // Only columns of at most `cap` distinct values can take part (a derived
  // column never has more values than its determinant), so counting stops at
  // cap + 1; such columns get dense value ids for the dependency tests.
  struct ColInfo {
    size_t card = 0;  // saturates at cap + 1
    std::vector<uint32_t> ids;
    std::vector<BytesView> distinct;
  };
  std::vector<ColInfo> info(ncols);
  for (size_t k = 0; k < ncols; ++k) {
    std::unordered_map<BytesView, uint32_t> seen;
    auto& ci = info[k];
    ci.ids.reserve(nrows);
    for (auto v : columns[k]) {
      auto [it, fresh] = seen.try_emplace(v, static_cast<uint32_t>(ci.distinct.size()));
      if (fresh) {
        ci.distinct.push_back(v);
        if (ci.distinct.size() > cap) break;
      }
      ci.ids.push_back(it->second);
    }
    ci.card = ci.distinct.size();
    // The early break left ids covering only part of the rows, so they are discarded.
    if (ci.card > cap) {
      ci.ids.clear();
      ci.ids.shrink_to_fit();
    }
  }
  std::vector<size_t> determinants;
  for (size_t k = 0; k < ncols; ++k)
    if (info[k].card <= cap && info[k].card > 1) determinants.push_back(k);

  std::vector<int64_t> map;
  for (size_t b = 0; b < ncols; ++b) {
    const auto& cb = info[b];
    if (cb.card <= 1) continue;
    for (size_t a : determinants) {
      const auto& ca = info[a];
      // Requiring a < b lets the source column be rebuilt first. A column over the cap also fails
      // here, since determinants are within it, so its emptied ids are never read.
      if (a >= b || ca.card < cb.card) continue;
      // Maps each value id of a to the one value id of b seen with it, -1 until first met; a
      // second, different partner disproves the dependency.
      map.assign(ca.card, -1);
      bool ok = true;
      for (size_t i = 0; i < nrows; ++i) {
        int64_t& m = map[ca.ids[i]];
        if (m < 0) {
          m = cb.ids[i];
        } else if (m != cb.ids[i]) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      Derivation d{a, {}};
      d.mapvals.reserve(ca.card);
      // No -1 remains, because every id of a came from some row and the loop visited them all. Ids
      // follow first occurrence, which gives mapvals the order the format needs.
      for (int64_t m : map) d.mapvals.push_back(cb.distinct[static_cast<size_t>(m)]);
      result.emplace_back(b, std::move(d));
      // The lowest-numbered determinant wins, so a column gets at most one derivation.
      break;
    }
  }
  return result;
}

// The source's own values are not written, so position alone links each entry to its source value;
// mapvals must keep the order detect_derivations gave it.
Bytes ColumnarDelimited::enc_derived(size_t a, const std::vector<BytesView>& mapvals) {
  Bytes out;
  put_varint(out, a);
  put_varint(out, mapvals.size());
  for (auto v : mapvals) {
    put_varint(out, v.size());
    out += v;
  }
  return out;
}

}  // namespace qv5
