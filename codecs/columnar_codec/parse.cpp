// Row parsing and re-serialization, value patterns and quote streams.
#include <algorithm>

#include "codecs/columnar_codec/columnar_codec.hpp"
#include "codecs/columnar_codec/columnar_internal.hpp"
#include "core/errors.hpp"

namespace qv5 {

namespace {
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Accepts just the text that printing an integer would give, so a match can become a number and be
// printed back unchanged: "0", "42" and "-7" pass, while "", "-", "-0", "007" and "+5" fail.
// Length is not limited, so a match may exceed 64 bits and whoever converts it has to check the
// range.
bool is_canonical_int(BytesView v) {
  size_t i = 0, n = v.size();
  if (n == 0) return false;
  if (v[0] == '0') return n == 1;
  if (v[0] == '-') i = 1;
  if (i >= n || v[i] < '1' || v[i] > '9') return false;
  for (++i; i < n; ++i)
    if (!is_digit(v[i])) return false;
  return true;
}

// Takes an optional '-', an integer part without extra leading zeros, a point and at least one
// digit: "-12.50" and "0.0" pass, while "5", ".5", "1." and "01.5" fail. Trailing zeros pass too,
// so the number of decimals matters when the text is rebuilt.
bool is_fixed_decimal(BytesView v) {
  size_t i = 0, n = v.size();
  if (i < n && v[i] == '-') ++i;
  if (i >= n) return false;
  if (v[i] == '0') {
    ++i;
  } else if (v[i] >= '1' && v[i] <= '9') {
    while (i < n && is_digit(v[i])) ++i;
  } else {
    return false;
  }
  if (i >= n || v[i] != '.') return false;
  ++i;
  if (i >= n) return false;
  for (; i < n; ++i)
    if (!is_digit(v[i])) return false;
  return true;
}

namespace detail {

// Expects text that already passed is_fixed_decimal; taken alone it also returns true for a bare
// "-".
bool is_negative_zero_decimal(BytesView v) {
  if (v.empty() || v[0] != '-') return false;
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] != '0' && v[i] != '.') return false;
  return true;
}

// "-0.00" has the right shape, but held as an integer it would become 0 and lose its minus sign.
bool is_scalable_decimal(BytesView v) { return is_fixed_decimal(v) && !is_negative_zero_decimal(v); }

namespace {

// Quote-aware parse of one line into views. Contents with doubled quotes are
// unescaped into `arena`.
bool parse_quoted(BytesView line, BytesView delim, std::vector<BytesView>& vals,
                  std::vector<uint8_t>& flags, std::deque<std::string>& arena) {
  const size_t n = line.size();
  // Only a one-character delimiter can ever match a single character.
  const bool one = delim.size() == 1;
  // With an empty or longer delimiter is_delim matches nowhere, so an unquoted line becomes a
  // single field.
  const char dc = one ? delim[0] : 0;
  auto is_delim = [&](size_t p) { return one && line[p] == dc; };
  size_t i = 0;
  while (true) {
    if (i < n && line[i] == '"') {
      size_t j = i + 1;
      const size_t start = j;
      bool doubled = false;
      while (true) {
        if (j >= n) return false;  // unterminated quoted field
        if (line[j] == '"') {
          if (j + 1 < n && line[j + 1] == '"') {
            doubled = true;
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      // Here j is one past the closing quote, hence the extra -1: for the line "ab",c start is 1
      // and j is 4, which gives the two characters ab.
      BytesView raw = line.substr(start, j - 1 - start);
      if (doubled) {
        std::string un;
        un.reserve(raw.size());
        for (size_t k = 0; k < raw.size(); ++k) {
          un.push_back(raw[k]);
          if (raw[k] == '"') ++k;  // the second quote of a pair
        }
        // A deque does not move its elements on push_back, so views into earlier arena strings
        // stay valid; a vector could move them and leave vals dangling.
        arena.push_back(std::move(un));
        vals.push_back(arena.back());
      } else {
        vals.push_back(raw);
      }
      flags.push_back(1);
      i = j;
      if (i >= n) return true;
      if (!is_delim(i)) return false;  // text after a closing quote
      ++i;
      // A delimiter that ends the line opens one last empty, unquoted field, so the row joins back
      // with its final delimiter.
      if (i >= n) {
        vals.push_back(BytesView());
        flags.push_back(0);
        return true;
      }
    } else {
      size_t j = i;
      while (j < n && !is_delim(j)) {
        if (line[j] == '"') return false;  // quote inside an unquoted field
        ++j;
      }
      vals.push_back(line.substr(i, j - i));
      flags.push_back(0);
      if (j >= n) return true;
      i = j + 1;
      if (i >= n) {
        vals.push_back(BytesView());
        flags.push_back(0);
        return true;
      }
    }
  }
}

}  // namespace

// Undoes the parse when the flags are the ones it gave. An unquoted field is written as it stands,
// even if it contains a quote or the delimiter.
void append_row(Bytes& out, const BytesView* vals, const uint8_t* flags, size_t n,
                BytesView delim) {
  for (size_t i = 0; i < n; ++i) {
    if (i) out += delim;
    if (!flags[i]) {
      out += vals[i];
      continue;
    }
    out.push_back('"');
    BytesView v = vals[i];
    size_t p = 0;
    while (true) {
      size_t q = v.find('"', p);
      if (q == BytesView::npos) {
        out += v.substr(p);
        break;
      }
      // The copied run includes the quote that was found and the push adds its twin: a"b goes out
      // as a"" and then b.
      out += v.substr(p, q + 1 - p);
      out.push_back('"');
      p = q + 1;
    }
    out.push_back('"');
  }
}

// The views in vals point into line or arena, so both must outlive them. The arena is not cleared
// on entry, which lets several rows share it; a failed row cuts it back to its old size, so vals
// must not be read after false.
bool split_row(BytesView line, BytesView delim, bool quote_aware, std::vector<BytesView>& vals,
               std::vector<uint8_t>& flags, std::deque<std::string>& arena, std::string& scratch) {
  vals.clear();
  flags.clear();
  if (!quote_aware) {
    // An empty needle would match at p without moving on, and the loop below would not end.
    if (delim.empty()) throw ValueError("empty separator");
    size_t p = 0;
    while (true) {
      size_t q = line.find(delim, p);
      if (q == BytesView::npos) break;
      vals.push_back(line.substr(p, q - p));
      p = q + delim.size();
    }
    vals.push_back(line.substr(p));
    flags.assign(vals.size(), 0);
    return true;
  }
  size_t arena_before = arena.size();
  if (!parse_quoted(line, delim, vals, flags, arena)) {
    arena.resize(arena_before);
    return false;
  }
  // A row is structured only when it re-serializes to exactly itself.
  scratch.clear();
  append_row(scratch, vals.data(), flags.data(), vals.size(), delim);
  if (scratch != line) {
    arena.resize(arena_before);
    return false;
  }
  return true;
}

// Adds one mode byte per row: 0 when no field is quoted (also for an empty row), 1 when all are, 2
// for a mix. Just the mix adds a bitmap, and its length is not written here, so a reader needs the
// field count.
void emit_quotemode(const std::vector<uint8_t>& flags, Bytes& modes, Bytes& bits) {
  size_t quoted = 0;
  for (uint8_t f : flags) quoted += f != 0;
  if (quoted == 0) {
    modes.push_back(0);
    return;
  }
  if (quoted == flags.size()) {
    modes.push_back(1);
    return;
  }
  modes.push_back(2);
  size_t base = bits.size();
  // Each bitmap starts on a fresh byte and fills from the lowest bit: flags 1, 0, 1 give the byte
  // 5, and ten fields take two bytes.
  bits.append((flags.size() + 7) / 8, '\0');
  for (size_t k = 0; k < flags.size(); ++k)
    if (flags[k]) bits[base + k / 8] = static_cast<char>(bits[base + k / 8] | (1 << (k % 8)));
}

}  // namespace detail

// Unlike split_row, this does not check that the fields write back to the same line. Contents are
// copied because the arena ends with the call.
std::optional<std::vector<CsvField>> parse_csv_line(BytesView line, BytesView delim) {
  std::vector<BytesView> vals;
  std::vector<uint8_t> flags;
  std::deque<std::string> arena;
  if (!detail::parse_quoted(line, delim, vals, flags, arena)) return std::nullopt;
  std::vector<CsvField> out;
  out.reserve(vals.size());
  for (size_t i = 0; i < vals.size(); ++i) out.push_back({std::string(vals[i]), flags[i] != 0});
  return out;
}

ColumnarDelimited::ColumnarDelimited(std::string delimiter, bool quote_aware)
    : delim_(std::move(delimiter)), quote_aware_(quote_aware) {}

std::optional<ColumnarDelimited::Row> ColumnarDelimited::parse_row(BytesView line) const {
  std::vector<BytesView> vals;
  std::vector<uint8_t> flags;
  std::deque<std::string> arena;
  std::string scratch;
  if (!detail::split_row(line, delim_, quote_aware_, vals, flags, arena, scratch))
    return std::nullopt;
  Row r;
  // Copies the text while line and the local arena are still there to back the views.
  r.contents.assign(vals.begin(), vals.end());
  r.flags = std::move(flags);
  return r;
}

std::string ColumnarDelimited::serialize_row(const std::vector<std::string>& contents,
                                             const std::vector<uint8_t>& flags) const {
  // Surplus entries in the longer of the two vectors are ignored.
  size_t n = std::min(contents.size(), flags.size());
  std::vector<BytesView> vals(contents.begin(), contents.begin() + static_cast<std::ptrdiff_t>(n));
  std::string out;
  detail::append_row(out, vals.data(), flags.data(), n, delim_);
  return out;
}

}  // namespace qv5
