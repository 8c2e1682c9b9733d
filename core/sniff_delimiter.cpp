#include "core/sniff_delimiter.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <vector>

#include "core/unicode.hpp"

namespace qv5 {

namespace {

constexpr char32_t DELIM_CANDIDATES[] = {',', '\t', ';', '|'};
constexpr size_t N_CANDIDATES = std::size(DELIM_CANDIDATES);
constexpr size_t SNIFF_RECORDS = 200;

// Per record, how often each candidate stands outside quoted fields.
using CandidateCounts = std::array<size_t, N_CANDIDATES>;

size_t candidate_index(char32_t c) {
  for (size_t k = 0; k < N_CANDIDATES; ++k)
    if (DELIM_CANDIDATES[k] == c) return k;
  return N_CANDIDATES;
}

// The non-blank records of the sample, read as a CSV reader reads them: a
// quote opens a field at the start of a record or right after a candidate
// delimiter, a doubled quote inside stands for one, and a line break inside
// a quoted field belongs to the field. Outside quotes a record ends at any
// line break. A record still open where the sample stops was cut by the
// sample's end and is not counted; `open_at_end` tells so.
std::vector<CandidateCounts> quoted_records(std::u32string_view s, bool& open_at_end) {
  std::vector<CandidateCounts> out;
  CandidateCounts cur{};
  bool blank = true, quoted = false, cell_start = true;
  auto end_record = [&] {
    if (!blank) out.push_back(cur);
    cur = {};
    blank = true;
    cell_start = true;
  };
  for (size_t i = 0; i < s.size() && out.size() < SNIFF_RECORDS; ++i) {
    const char32_t c = s[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') ++i;
        else quoted = false;
      }
      continue;
    }
    if (is_linebreak_cp(c)) {
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      end_record();
      continue;
    }
    if (c == '"' && cell_start) {
      quoted = true;
      blank = false;
      cell_start = false;
      continue;
    }
    const size_t k = candidate_index(c);
    if (k < N_CANDIDATES) {
      ++cur[k];
      cell_start = true;
    } else {
      cell_start = false;
    }
    if (!is_space_cp(c)) blank = false;
  }
  open_at_end = quoted;
  if (!quoted && out.size() < SNIFF_RECORDS) end_record();
  return out;
}

// Every candidate counted on the sample's non-blank physical lines, quotes
// or not.
std::vector<CandidateCounts> plain_lines(std::u32string_view s) {
  std::vector<CandidateCounts> out;
  for (auto line : splitlines_cp(s)) {
    if (out.size() >= SNIFF_RECORDS) break;
    if (lstrip_cp(line).empty()) continue;
    CandidateCounts cur{};
    for (char32_t c : line) {
      const size_t k = candidate_index(c);
      if (k < N_CANDIDATES) ++cur[k];
    }
    out.push_back(cur);
  }
  return out;
}

}  // namespace

std::optional<std::string> sniff_delimiter(std::u32string_view sample_text) {
  // Delimiters inside quoted fields say nothing about the columns: a record
  // whose quoted cells hold tabs and line breaks must not vote for the tab.
  // Only a quote left open with too few records before it (a stray quote,
  // not a CSV) falls back to counting physical lines.
  bool open_at_end = false;
  std::vector<CandidateCounts> records = quoted_records(sample_text, open_at_end);
  if (records.size() < 3 && open_at_end) records = plain_lines(sample_text);
  if (records.size() < 3) return std::nullopt;
  std::optional<std::string> best;
  double best_score = 0.0;
  // (count value, records having it) in order of first appearance.
  std::vector<std::pair<size_t, size_t>> freq;
  for (size_t k = 0; k < N_CANDIDATES; ++k) {
    bool any = false;
    for (const CandidateCounts& r : records) any = any || r[k] > 0;
    if (!any) continue;
    freq.clear();
    for (const CandidateCounts& r : records) {
      const size_t v = r[k];
      auto it = std::find_if(freq.begin(), freq.end(), [v](const auto& p) { return p.first == v; });
      if (it == freq.end()) freq.emplace_back(v, 1);
      else ++it->second;
    }
    auto mode = freq.front();
    for (const auto& p : freq)
      if (p.second > mode.second) mode = p;
    if (mode.first == 0) continue;
    const double score =
        (static_cast<double>(mode.second) / static_cast<double>(records.size())) *
        static_cast<double>(mode.first);
    if (score > best_score) {
      best_score = score;
      best = std::string(1, static_cast<char>(DELIM_CANDIDATES[k]));
    }
  }
  return best;
}


}  // namespace qv5
