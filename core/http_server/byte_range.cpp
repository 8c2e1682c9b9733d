#include "core/http_server/byte_range.hpp"

#include <string>

namespace qv5::http {

namespace {

using i128 = __int128;

// Beyond any 64-bit entity length, and far enough from the limits of i128
// that `total - n` and friends cannot overflow.
constexpr i128 kHuge = i128(1) << 100;

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One number of a range: blanks around, one optional sign, ASCII digits.
// Saturates at +-kHuge, which still compares as the number it stands for.
i128 range_number(std::string_view part) {
  std::string_view s = part;
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw ValueError("invalid literal for int() with base 10: '" + std::string(part) + "'");
  i128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw ValueError("invalid literal for int() with base 10: '" + std::string(part) + "'");
    if (v < kHuge) v = v * 10 + (c - '0');
  }
  if (v > kHuge) v = kHuge;
  return negative ? -v : v;
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> parse_byte_range(std::optional<std::string_view> rng, uint64_t total) {
  constexpr std::string_view kUnit = "bytes=";
  if (!rng || rng->empty() || rng->substr(0, kUnit.size()) != kUnit) return std::nullopt;
  const std::string_view span = rng->substr(kUnit.size());
  const size_t dash = span.find('-');
  const std::string_view s = span.substr(0, dash);
  const std::string_view e = dash == std::string_view::npos ? std::string_view() : span.substr(dash + 1);
  const i128 size = total;

  i128 start, end;
  if (s.empty()) {
    const i128 n = range_number(e);
    if (n <= 0) throw ValueError("suffix length must be positive");
    start = size - n > 0 ? size - n : 0;
    end = size - 1;
  } else {
    start = range_number(s);
    end = e.empty() ? size - 1 : range_number(e);
  }
  if (end > size - 1) end = size - 1;
  if (start < 0 || start > end || start >= size) throw RangeNotSatisfiable();
  return std::make_pair(static_cast<uint64_t>(start), static_cast<uint64_t>(end));
}

}  // namespace qv5::http
