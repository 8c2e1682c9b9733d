// Bloom filters over high-cardinality text blocks: FNV-1a double hashing,
// 12 bits per distinct value, K probes.
#include <unordered_set>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/errors.hpp"
#include "core/varint.hpp"

namespace qv5::detail {

namespace {

// Builds, stores and queries Bloom filters for text columns, one per row group and column that
// qualifies. The builder collects a block's distinct values, sizes a filter for them, sets their
// bits and appends a record; the parser turns the records back into filters keyed by row group and
// column. Building and querying share the same hash pair and probe formula, so a change to either
// makes stored filters answer wrongly.
constexpr uint64_t kFnvBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

struct Hashes {
  uint64_t h1, h2;
};

// Setting the low bit keeps the step h2 odd and so never zero; a zero step would put all probes on
// one position.
Hashes hash_pair(BytesView value) {
  return {fnv1a(value, kFnvBasis), fnv1a(value, kFnvPrime) | 1};
}

// Position i for m bits; the sum wraps at 2^64 before the remainder.
inline u128 probe(const Hashes& h, uint64_t i, u128 m) {
  uint64_t sum = h.h1 + i * h.h2;
  return u128(sum) % m;
}

[[noreturn]] void bad_filter() { throw ValueError("qcolumnar bloom: filter shorter than its bit count"); }

}  // namespace

size_t PairHash::operator()(const std::pair<u128, u128>& k) const noexcept {
  // Each 128-bit half of the key is folded to 64 bits. The multiplier below makes order count: (1,
  // 2) mixes to 1000001, (2, 1) to 2000007.
  uint64_t a = static_cast<uint64_t>(k.first) ^ static_cast<uint64_t>(k.first >> 64) * 31;
  uint64_t b = static_cast<uint64_t>(k.second) ^ static_cast<uint64_t>(k.second >> 64) * 31;
  return std::hash<uint64_t>()(a * 1000003u ^ b);
}

uint64_t fnv1a(BytesView data, uint64_t seed) {
  uint64_t h = seed;
  for (char c : data) {
    // Without the cast, a signed char above 0x7F would sign-extend and flip the upper bits of h
    // too.
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

uint64_t bloom_m(uint64_t n) {
  uint64_t m = 12 * n;
  if (m < 64) m = 64;
  // Rounds up to whole bytes: 5 values need 60 bits and get the minimum 64, 33 need 396 and get
  // 400.
  return (m + 7) / 8 * 8;
}

std::vector<uint64_t> bloom_hashes(BytesView value, u128 m) {
  if (m == 0) throw ValueError("qcolumnar bloom: filter of 0 bits");
  Hashes h = hash_pair(value);
  std::vector<uint64_t> out;
  out.reserve(BLOOM_K);
  for (int i = 0; i < BLOOM_K; ++i) out.push_back(static_cast<uint64_t>(probe(h, i, m)));
  return out;
}

Bytes bloom_build(const std::vector<BytesView>& distinct, uint64_t m) {
  Bytes bits(m / 8, '\0');
  if (m == 0) return bits;
  for (BytesView v : distinct) {
    Hashes h = hash_pair(v);
    for (int i = 0; i < BLOOM_K; ++i) {
      uint64_t p = static_cast<uint64_t>(probe(h, i, m));
      // Bits count from the low end of each byte: position 13 is bit 5 of byte 1.
      if ((p >> 3) < bits.size()) bits[p >> 3] = static_cast<char>(bits[p >> 3] | (1 << (p & 7)));
    }
  }
  return bits;
}

bool bloom_maybe(BytesView bits, u128 m, BytesView value) {
  if (m == 0) throw ValueError("qcolumnar bloom: filter of 0 bits");
  Hashes h = hash_pair(value);
  for (int i = 0; i < BLOOM_K; ++i) {
    u128 p = probe(h, i, m);
    u128 byte = p >> 3;
    // A filter may hold fewer bytes than its bit count claims, as the parser clips it to the data
    // left.
    if (byte >= bits.size()) bad_filter();
    // One clear bit proves the value was never added; all bits set only means it may have been.
    if (!(static_cast<unsigned char>(bits[static_cast<size_t>(byte)]) & (1u << static_cast<unsigned>(p & 7))))
      return false;
  }
  return true;
}

Bytes build_bloom_stream(const std::vector<std::vector<BytesView>>& cols,
                         const std::vector<int>& coltypes, uint64_t nrg, uint64_t rg,
                         uint64_t n_struct) {
  std::vector<size_t> text_cols;
  for (size_t c = 0; c < coltypes.size() && c < cols.size(); ++c)
    if (coltypes[c] == T_TEXT) text_cols.push_back(c);
  if (text_cols.empty() || nrg == 0) return {};
  Bytes body;
  uint64_t count = 0;
  std::unordered_set<BytesView> seen;
  std::vector<BytesView> distinct;
  for (uint64_t g = 0; g < nrg; ++g) {
    const uint64_t lo = g * rg;
    // The last row group is cut at the row count: with 1000 rows a group and 2500 rows, group 2
    // covers 2000 to 2500.
    const uint64_t hi = (g + 1) * rg < n_struct ? (g + 1) * rg : n_struct;
    for (size_t c : text_cols) {
      const auto& col = cols[c];
      const size_t a = lo < col.size() ? lo : col.size();
      const size_t b = hi < col.size() ? hi : col.size();
      if (a >= b) continue;
      seen.clear();
      distinct.clear();
      for (size_t i = a; i < b; ++i)
        if (seen.insert(col[i]).second) distinct.push_back(col[i]);
      const uint64_t d = distinct.size();
      const uint64_t r = b - a;
      if (d <= 31) continue;
      // With at least 32 distinct values, a block still needs 40% of its rows distinct: of 1000
      // rows, 400 qualify and 399 do not.
      if (0.4 * static_cast<double>(r) > static_cast<double>(d)) continue;
      const uint64_t m = bloom_m(d);
      put_varint(body, g);
      put_varint(body, c);
      put_varint(body, m);
      body += bloom_build(distinct, m);
      ++count;
    }
  }
  if (count == 0) return {};
  // The count leads the stream but is known only after the loop, hence the separate body.
  Bytes out = encode_varint(count);
  out += body;
  return out;
}

BloomFilters parse_bloom_stream(BytesView blob) {
  BloomFilters out;
  if (blob.empty()) return out;
  auto d = decode_varint(blob, 0);
  const u128 n = d.value;
  size_t pos = d.pos;
  for (u128 i = 0; i < n; ++i) {
    auto g = decode_varint(blob, pos);
    auto c = decode_varint(blob, g.pos);
    auto m = decode_varint(blob, c.pos);
    pos = m.pos;
    const u128 k = m.value / 8;
    const size_t take = k < blob.size() - pos ? static_cast<size_t>(k) : blob.size() - pos;
    out.set({g.value, c.value}, BloomFilter{m.value, blob.substr(pos, take)});
    pos += take;
  }
  return out;
}

}  // namespace qv5::detail
