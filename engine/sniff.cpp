// Structural sniffing and automatic codec selection.
//
// Everything here looks at the head of a file (see sniff_head: its first 64
// KiB, or its first lines where those are longer, decoded as UTF-8 with
// replacement) and never at the rest; counts and limits on text are in code
// points. The bake-off encodes at most a 4 MiB slice per candidate
// (see auto_slice), and most choices are made on an eighth of it (see
// kFirstTrialShare).
#include <algorithm>
#include <future>
#include <utility>

#include "core/cancel.hpp"
#include "core/lines.hpp"
#include "core/sniff_delimiter.hpp"
#include "core/unicode.hpp"
#include "engine/family_of_bytes.hpp"
#include "engine/internal.hpp"
#include "engine/searchable.hpp"

namespace qv5 {

namespace detail {

namespace {

bool json_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool hex_digit(char32_t c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `s` is exactly one JSON value with optional surrounding white
// space, in the dialect of the usual dynamic-language reader: NaN, Infinity
// and -Infinity are numbers, \u escapes may be lone surrogates, control
// characters inside strings are refused. Iterative, so nesting depth costs
// one byte of stack vector per level and never recursion.
class JsonAcceptor {
 public:
  explicit JsonAcceptor(std::u32string_view s) : s_(s) {}

  bool accept() {
    std::vector<char> stack;
    for (;;) {
      // A value is expected here.
      skip_space();
      if (i_ >= s_.size()) return false;
      char32_t c = s_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        skip_space();
        char32_t close = c == '{' ? '}' : ']';
        if (i_ < s_.size() && s_[i_] == close) {
          ++i_;
        } else {
          stack.push_back(static_cast<char>(c));
          if (c == '{' && !member_key()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (!scalar()) {
        return false;
      }
      // After a value: close containers or move to the next item.
      for (;;) {
        skip_space();
        if (stack.empty()) return i_ == s_.size();
        if (i_ >= s_.size()) return false;
        char32_t d = s_[i_++];
        char top = stack.back();
        if (d == ',') {
          if (top == '{') {
            skip_space();
            if (!member_key()) return false;
          }
          break;
        }
        if ((top == '{' && d == '}') || (top == '[' && d == ']')) {
          stack.pop_back();
          continue;
        }
        return false;
      }
    }
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && json_space(s_[i_])) ++i_;
  }

  // A key, white space and the colon; the value follows.
  bool member_key() {
    if (i_ >= s_.size() || s_[i_] != '"' || !string()) return false;
    skip_space();
    if (i_ >= s_.size() || s_[i_] != ':') return false;
    ++i_;
    return true;
  }

  bool string() {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      char32_t c = s_[i_++];
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      char32_t e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_)
          if (i_ >= s_.size() || !hex_digit(s_[i_])) return false;
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                 e != 'r' && e != 't') {
        return false;
      }
    }
    return false;
  }

  bool literal(std::u32string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool scalar() {
    if (literal(U"true") || literal(U"false") || literal(U"null") || literal(U"NaN") ||
        literal(U"Infinity") || literal(U"-Infinity"))
      return true;
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !ascii_digit(s_[i_])) {
      i_ = start;
      return false;
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && ascii_digit(s_[i_])) ++i_;
    }
    // A fraction or exponent without digits ends the number before it; what
    // is left then fails as unexpected text.
    if (i_ + 1 < s_.size() && s_[i_] == '.' && ascii_digit(s_[i_ + 1])) {
      i_ += 2;
      while (i_ < s_.size() && ascii_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t j = i_ + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && ascii_digit(s_[j])) {
        while (j < s_.size() && ascii_digit(s_[j])) ++j;
        i_ = j;
      }
    }
    return true;
  }

  std::u32string_view s_;
  size_t i_ = 0;
};

constexpr size_t KEY_WINDOW = 8192;
constexpr size_t KEY_MAX = 60;

// Whether `"[^"\n]{1,60}"\s*:` matches wholly inside `window`.
bool has_quoted_key(std::u32string_view window) {
  const size_t n = window.size();
  for (size_t i = 0; i < n; ++i) {
    if (window[i] != '"') continue;
    size_t j = i + 1;
    while (j < n && j - i - 1 <= KEY_MAX && window[j] != '"' && window[j] != '\n') ++j;
    const size_t len = j - i - 1;
    if (j >= n || window[j] != '"' || len < 1 || len > KEY_MAX) continue;
    size_t k = j + 1;
    while (k < n && is_space_cp(window[k])) ++k;
    if (k < n && window[k] == ':') return true;
  }
  return false;
}

bool starts_with(std::u32string_view s, std::u32string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_blank(std::u32string_view line) { return lstrip_cp(line).empty(); }

std::vector<std::u32string_view> non_blank_lines(std::u32string_view text, size_t limit) {
  std::vector<std::u32string_view> out;
  for (auto line : splitlines_cp(text)) {
    if (out.size() >= limit) break;
    if (!is_blank(line)) out.push_back(line);
  }
  return out;
}

// The family of a file from its head bytes.
Family family_of_head(BytesView head, bool npy_is_embed = true) {
  if (head.size() > 131 && head.substr(128, 4) == "DICM") return {"dicom", std::nullopt};
  if (npy_is_embed && head.substr(0, 6) == BytesView("\x93NUMPY", 6)) return {"embed", std::nullopt};
  const std::u32string text = utf8_decode_replace(head);
  const std::u32string_view stripped = lstrip_cp(text);
  if (starts_with(stripped, U"##fileformat=VCF")) return {"vcf", std::nullopt};
  // A byte-order mark opening the file is no part of the JSON after it.
  const std::u32string_view json =
      !text.empty() && text.front() == U'\uFEFF' ? lstrip_cp(std::u32string_view(text).substr(1)) : stripped;
  if (json.empty() || json[0] == '{' || json[0] == '[') {
    if (looks_like_json(json)) return {ndjson_like(non_blank_lines(json, 5)) ? "ndjson" : "jsondoc", std::nullopt};
  }
  if (auto d = detect_delim(text)) return {"table", d};
  return {"log", std::nullopt};
}

}  // namespace

Family family_of_bytes(BytesView head) { return family_of_head(head); }

std::u32string head_text(const std::string& path) { return utf8_decode_replace(sniff_head(path).bytes); }

std::optional<size_t> sniff_extent(BytesView bytes, bool whole) {
  if (whole && bytes.size() <= HEAD_BYTES) return bytes.size();
  if (bytes.size() < HEAD_BYTES) return std::nullopt;
  // A CR LF pair is one line end, counted at its LF; a CR the bytes end on
  // is told only by the byte after it.
  const size_t scan = std::min(bytes.size(), LONG_HEAD_BYTES);
  size_t ends = 0;
  for (size_t at = bytes.find_first_of("\r\n"); at < scan; at = bytes.find_first_of("\r\n", at + 1)) {
    if (bytes[at] == '\r') {
      if (at + 1 == bytes.size() && !whole) return std::nullopt;
      if (at + 1 < bytes.size() && bytes[at + 1] == '\n') continue;
    }
    if (++ends == SNIFF_LINES) return at < HEAD_BYTES ? HEAD_BYTES : at + 1;
  }
  if (bytes.size() >= LONG_HEAD_BYTES) return LONG_HEAD_BYTES;
  if (whole) return bytes.size();
  return std::nullopt;
}

SniffHead sniff_head(const std::function<Bytes(size_t, bool&)>& first) {
  for (size_t want = HEAD_BYTES;; want = std::min(2 * want, LONG_HEAD_BYTES)) {
    bool ends = false;
    Bytes got = first(want, ends);
    // Fewer bytes than asked for are all there are.
    const bool whole = ends || got.size() < want;
    if (const std::optional<size_t> n = sniff_extent(got, whole)) {
      SniffHead head;
      head.whole = whole && *n == got.size();
      got.resize(*n);
      head.bytes = std::move(got);
      return head;
    }
  }
}

SniffHead sniff_head(const std::string& path) {
  return sniff_head([&](size_t n, bool& ends) {
    // One byte past what is asked tells whether the file ends there.
    Bytes got = read_head(path, n + 1);
    ends = got.size() <= n;
    if (!ends) got.resize(n);
    return got;
  });
}

// Every path that sniffs a table (auto, the store's uploads, the page,
// bundles, the bucket agent, the watcher, migration) comes through here.
std::optional<std::string> detect_delim(std::u32string_view sample_text) {
  return sniff_delimiter(sample_text);
}

bool looks_like_json(std::u32string_view stripped) {
  if (JsonAcceptor(stripped).accept()) return true;
  return has_quoted_key(stripped.substr(0, KEY_WINDOW));
}

bool ndjson_like(const std::vector<std::u32string_view>& head_lines) {
  if (head_lines.size() < 2) return false;
  for (auto line : head_lines) {
    auto s = lstrip_cp(line);
    if (s.empty() || s[0] != '{') return false;
  }
  return true;
}

namespace {

// `text` cut before its last record end within `cap` bytes when it is
// longer than that, at `cap` itself when there is none past its first byte.
// The record end is the one every queryable encode cuts the text at
// (record_end_of): a lone CR in a table of lone CR line ends, whose quoted
// cells may hold line feeds, else a line feed.
BytesView newline_cut(BytesView text, size_t cap, BytesView delim = {}, bool quote_aware = false) {
  if (text.size() <= cap) return text;
  const char eol = record_end_of(without_bom(text), delim, quote_aware);
  const size_t p = cap == 0 ? BytesView::npos : text.substr(0, cap).rfind(eol);
  return text.substr(0, (p != BytesView::npos && p > 0) ? p : cap);
}

TempFile slice_file(BytesView bytes) {
  TempFile tmp(".qv5autosel", "qv5");
  tmp.write(bytes);
  tmp.close();
  return tmp;
}

}  // namespace

TempFile newline_slice_to_tmp(const std::string& path, size_t cap) {
  // One byte past the cap tells whether the file is longer than it.
  return slice_file(newline_cut(read_head(path, cap + 1), cap));
}

namespace {

// The raw container a raw candidate at the trials' preset would write,
// chosen as the engine chooses it.
uint64_t raw_trial_size(BytesView original) {
  PayloadOptions po;
  po.covered = true;
  return MAGIC.size() + 2 + encode_payloads({original}, B_XZ, 6, nullptr, nullptr, po)[0].payload.size();
}

// One trial at xz -6: the structured container's size, and the raw
// fallback's when the codec's original is not `slice` (whose raw size the
// caller computes once for every candidate).
std::optional<TrialParts> trial_parts(const std::string& domain, const std::string& path,
                                      const std::optional<std::string>& delimiter,
                                      std::optional<BytesView> slice) {
  try {
    CodecOptions opts;
    opts.delimiter = delimiter && !delimiter->empty() ? *delimiter : ",";
    std::unique_ptr<Codec> codec = make_codec(domain, opts);
    EncodeResult enc = codec->encode(path, std::nullopt);
    // Written as a compress would write the set.
    MemoryBudget budget(encode_memory_budget());
    TrialParts t;
    t.structured =
        MAGIC.size() + 1 +
        pack_streams(enc.streams, 6, B_XZ, codec->stored_streams(), &budget, nullptr, !is_queryable_domain(domain))
            .blob.size();
    if (!slice || enc.original != *slice) t.raw = raw_trial_size(enc.original);
    return t;
  } catch (const std::exception&) {
    // Any failure only drops the candidate; a request to exit passes.
    return std::nullopt;
  }
}

}  // namespace

std::optional<uint64_t> trial_size(const std::string& domain, const std::string& path,
                                   const std::optional<std::string>& delimiter) {
  const std::optional<TrialParts> t = trial_parts(domain, path, delimiter, std::nullopt);
  if (!t) return std::nullopt;
  return std::min(t->structured, *t->raw);
}

Selection choose(std::vector<Trial> trials, const std::vector<Selection>& candidates) {
  if (trials.empty()) return candidates.front();
  std::stable_sort(trials.begin(), trials.end(), [](const Trial& a, const Trial& b) {
    return a.size != b.size ? a.size < b.size : a.domain < b.domain;
  });
  const double limit = static_cast<double>(trials.front().size) * 1.1;
  for (const Trial& t : trials)
    if (t.domain == "qcolumnar" && static_cast<double>(t.size) <= limit) return {t.domain, t.delimiter};
  return {trials.front().domain, trials.front().delimiter};
}

Selection choose_from(const std::vector<std::optional<TrialParts>>& parts, std::optional<uint64_t> raw,
                      const std::vector<Selection>& candidates) {
  std::vector<Trial> trials;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!parts[i] || !(parts[i]->raw || raw)) continue;
    const uint64_t r = parts[i]->raw ? *parts[i]->raw : *raw;
    trials.push_back({std::min(parts[i]->structured, r), candidates[i].domain, candidates[i].delimiter});
  }
  return choose(std::move(trials), candidates);
}

Rerun rerun_after_first(const std::vector<std::optional<TrialParts>>& parts, std::optional<uint64_t> raw,
                        const std::vector<Selection>& candidates) {
  const Selection chosen = choose_from(parts, raw, candidates);
  // Whether one size, made the margin larger or smaller, changes the choice.
  auto sways = [&](auto&& scaled) {
    for (const double f : {1.0 + kTrialMargin, 1.0 / (1.0 + kTrialMargin)}) {
      std::vector<std::optional<TrialParts>> p = parts;
      std::optional<uint64_t> r = raw;
      scaled(p, r, f);
      if (!(choose_from(p, r, candidates) == chosen)) return true;
    }
    return false;
  };
  auto scale = [](uint64_t v, double f) { return static_cast<uint64_t>(static_cast<double>(v) * f); };
  Rerun out;
  const bool raw_shared = raw && *raw != UINT64_MAX;
  // In play: a candidate whose trial and raw size both came.
  auto in_play = [&](size_t i) { return parts[i] && (parts[i]->raw || raw); };
  if (raw_shared && sways([&](auto&, std::optional<uint64_t>& r, double f) { r = scale(*r, f); })) {
    // The raw size caps every trial that shares it: all of them again.
    for (size_t i = 0; i < candidates.size(); ++i)
      if (in_play(i)) out.candidates.push_back(i);
    out.raw = true;
    return out;
  }
  std::vector<bool> again(candidates.size(), false);
  bool open = false;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!in_play(i)) continue;
    again[i] =
        sways([&](auto& p, std::optional<uint64_t>&, double f) { p[i]->structured = scale(p[i]->structured, f); }) ||
        (parts[i]->raw && sways([&](auto& p, std::optional<uint64_t>&, double f) { p[i]->raw = scale(*p[i]->raw, f); }));
    open = open || again[i];
  }
  if (!open) return out;
  // The choice and the smallest trial it was measured against run again
  // too, whether or not their own sizes were near: the contenders are
  // judged against them.
  size_t smallest = SIZE_MAX;
  uint64_t smallest_size = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!in_play(i)) continue;
    const uint64_t t = std::min(parts[i]->structured, parts[i]->raw ? *parts[i]->raw : *raw);
    if (candidates[i] == chosen) again[i] = true;
    if (smallest == SIZE_MAX || t < smallest_size ||
        (t == smallest_size && candidates[i].domain < candidates[smallest].domain)) {
      smallest = i;
      smallest_size = t;
    }
  }
  again[smallest] = true;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!again[i]) continue;
    out.candidates.push_back(i);
    // The slice's raw size comes again where it could cap this trial on the
    // whole slice.
    if (raw_shared && !parts[i]->raw &&
        static_cast<double>(*raw) < static_cast<double>(parts[i]->structured) * (1.0 + kTrialMargin))
      out.raw = true;
  }
  return out;
}

namespace {

// One round of the bake-off on `slice`: the trials of `which` candidates,
// beside the slice's raw container when `with_raw`.
struct Round {
  std::vector<std::optional<TrialParts>> parts;
  std::optional<uint64_t> raw;
};

Round run_round(BytesView slice, const std::vector<Selection>& candidates, const std::vector<size_t>& which,
                bool with_raw) {
  // The slice is a piece of the input as it is: it waits in a file without
  // a name, gone however the run ends, a SIGKILL included.
  UnnamedTempFile file;
  file.write(slice);
  // The trials are independent: they run at once, beside the one raw
  // candidate they share, which is the slice's single stream whatever the
  // worker count, so the choice is that of a serial run.
  std::future<uint64_t> raw_future;
  if (with_raw) raw_future = std::async(std::launch::async, carry_cancel([&] { return raw_trial_size(slice); }));
  Round round;
  round.parts.resize(candidates.size());
  ThreadPool pool(which.size());
  std::vector<std::optional<TrialParts>> got = pool.map<std::optional<TrialParts>>(which.size(), [&](size_t k) {
    const Selection& c = candidates[which[k]];
    return trial_parts(c.domain, file.path(), c.delimiter, slice);
  });
  for (size_t k = 0; k < which.size(); ++k) round.parts[which[k]] = std::move(got[k]);
  if (with_raw) {
    // A failed raw candidate drops the trials that share it.
    try {
      round.raw = raw_future.get();
    } catch (const std::exception&) {
      round.raw.reset();
    }
  }
  return round;
}

}  // namespace

}  // namespace detail

namespace {

// The family of a file and the head it was judged on.
Family family_of_file(const std::string& path, Bytes& head, bool npy_is_embed = true) {
  head = detail::sniff_head(path).bytes;
  return detail::family_of_head(head, npy_is_embed);
}

}  // namespace

Family detect_family(const std::string& path) {
  Bytes head;
  return family_of_file(path, head);
}

Selection auto_select(const std::string& path, const std::string& optimize) {
  // The head is read once and serves both the family and the sshd test.
  Bytes head;
  Family fam = family_of_file(path, head);
  // The embed codec belongs to an optional engine: without it an NPY array
  // is just bytes, and goes where any other file of its shape goes.
  if (fam.family == "embed" && !codec_available("embed")) fam = family_of_file(path, head, false);
  const std::string& f = fam.family;
  if (f == "vcf" || f == "jsondoc" || f == "dicom" || f == "embed") return {f, std::nullopt};

  std::vector<Selection> candidates;
  if (f == "ndjson") {
    candidates = {{"json", std::nullopt}, {"jsondoc", std::nullopt}};
  } else if (f == "table") {
    // A log whose lines happen to share a delimiter looks like a table, so
    // the log codec joins the bake-off too; a table it does not beat by more
    // than a tenth stays with qcolumnar.
    candidates = {{"columnar", fam.delimiter}, {"qcolumnar", fam.delimiter}, {"log", std::nullopt}};
  } else {
    candidates = {{"log", std::nullopt}};
    // ASCII never takes part in a replaced sequence, so searching the bytes
    // finds exactly the occurrences in the decoded head text.
    if (BytesView(head).find("sshd[") != BytesView::npos) candidates.push_back({"ssh", std::nullopt});
  }
  // OSM XML: the element codec joins the bake-off, also when tab-indented
  // elements made the head look like a table.
  if ((f == "table" || f == "log") && BytesView(head).find("<osm") != BytesView::npos)
    candidates.push_back({"osm", std::nullopt});
  if (optimize == "query") {
    for (const char* queryable : {"qcolumnar", "qjson"})
      for (const auto& c : candidates)
        if (c.domain == queryable) return c;
  }
  if (candidates.size() == 1) return candidates.front();

  const size_t cap = detail::auto_slice(file_size(path).value_or(detail::AUTO_SLICE));
  // One byte past the cap tells whether the file is longer than it.
  const Bytes head_slice = read_head(path, cap + 1);
  // A table's slices end where its records end, quoted as its encodes will
  // read it (the rule of detail::quote_aware_for).
  const std::string delim = fam.delimiter.value_or("");
  const bool quoted = !delim.empty() && BytesView(head).find('"') != BytesView::npos;
  const BytesView whole = detail::newline_cut(head_slice, cap, delim, quoted);
  const size_t first_cap = std::max(cap / detail::kFirstTrialShare, detail::kFirstTrialMin);
  const BytesView first = detail::newline_cut(whole, first_cap, delim, quoted);
  std::vector<size_t> all(candidates.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  detail::Round round = detail::run_round(first, candidates, all, true);
  if (first.size() == whole.size()) return detail::choose_from(round.parts, round.raw, candidates);
  const detail::Rerun again = detail::rerun_after_first(round.parts, round.raw, candidates);
  if (again.candidates.empty()) return detail::choose_from(round.parts, round.raw, candidates);
  const Selection first_choice = detail::choose_from(round.parts, round.raw, candidates);
  round = detail::run_round(whole, candidates, again.candidates, again.raw);
  // The raw size not measured again is never the smaller: it was far from
  // every candidate that ran again.
  if (!again.raw) round.raw = UINT64_MAX;
  // Should every trial of the second round fail, the first round's choice
  // stands.
  bool any = false;
  for (size_t i : again.candidates) any = any || (round.parts[i] && (round.parts[i]->raw || round.raw));
  return any ? detail::choose_from(round.parts, round.raw, candidates) : first_choice;
}

namespace detail {

bool one_object_line(BytesView head) {
  if (head.size() > LONG_HEAD_BYTES) return false;
  BytesView t(head);
  if (t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
  const size_t first = t.find_first_not_of(" \t\r\n");
  if (first == BytesView::npos) return false;
  t = t.substr(first, t.find_last_not_of(" \t\r\n") + 1 - first);
  return t.front() == '{' && t.back() == '}' && t.find('\n') == BytesView::npos;
}

namespace {

Family queryable_family(BytesView head, bool whole) {
  const Family fam = family_of_head(head);
  if (fam.family == "jsondoc" && whole && one_object_line(head)) return {"ndjson", std::nullopt};
  return fam;
}

}  // namespace

std::string queryable_family_of_bytes(BytesView head, bool whole) { return queryable_family(head, whole).family; }

}  // namespace detail

std::optional<Selection> queryable_selection(const std::string& path) {
  const detail::SniffHead head = detail::sniff_head(path);
  const Family fam = detail::queryable_family(head.bytes, head.whole);
  if (fam.family == "table") return Selection{"qcolumnar", fam.delimiter};
  if (fam.family == "ndjson") return Selection{"qjson", std::nullopt};
  return std::nullopt;
}

Selection searchable_choice(const std::string& path, const Selection& chosen) {
  if (chosen.domain == "qcolumnar" || chosen.domain == "qjson") return chosen;
  return queryable_selection(path).value_or(chosen);
}

Selection searchable_select(const std::string& path) {
  // The queryable codec is asked first: NDJSON then runs no bake-off whose
  // winner would be thrown away.
  if (std::optional<Selection> queryable = queryable_selection(path)) return *queryable;
  return auto_select(path, "query");
}

}  // namespace qv5
