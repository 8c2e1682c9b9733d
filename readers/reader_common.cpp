#include "readers/reader_common.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "codecs/queryable_columnar/block_head.hpp"
#include "codecs/queryable_ndjson/queryable_ndjson.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "core/unicode.hpp"
#include "engine/qv5.hpp"

namespace qv5::detail {

std::optional<std::string> queryable_kind(int codec_id) {
  if (codec_id == CODEC_ID.at("qcolumnar")) return std::string("qcolumnar");
  if (codec_id == CODEC_ID.at("qjson")) return std::string("qjson");
  return std::nullopt;
}

namespace {

// A queryable codec class seen through QueryCodec; only qjson has names.
template <class C>
class QueryCodecOf final : public QueryCodec {
 public:
  QueryCodecOf(uint64_t decode_limit, std::optional<uint64_t> container_bytes) {
    // The tables built from the streams stay within what the streams could
    // inflate to, as in a decompress of the same file.
    if (container_bytes)
      limit_to_container(codec_, *container_bytes, decode_limit);
    else
      codec_.decode_limit = decode_limit;
  }
  QcolMeta parse_meta(BytesView meta) const override { return C::parse_meta(meta); }
  std::vector<BlockRecord> parse_index(BytesView index, const QcolMeta& meta, uint64_t blocks_len) const override {
    std::vector<BlockRecord> entries = C::parse_index(index, meta, codec_);
    // The blocks are written one after another and fill their stream: a
    // stream longer or shorter than the last block's end has a damaged
    // length, and what is reported of it would be wrong.
    u128 end = 0;
    for (const BlockRecord& e : entries) end = std::max(end, u128(e.off) + e.clen);
    if (end != blocks_len)
      throw QV5Error("damaged container: its blocks stream holds " + std::to_string(blocks_len) +
                     " bytes but its index places the blocks in " +
                     (end > UINT64_MAX ? std::string("more than that") : std::to_string(static_cast<uint64_t>(end))));
    return entries;
  }
  std::vector<Bytes> field_names(const StreamMap& streams) const override {
    if constexpr (std::is_same_v<C, QueryableJSON>)
      return codec_.field_names(streams);
    else
      return {};
  }
  std::vector<Bytes> field_paths(const StreamMap& streams) const override {
    if constexpr (std::is_same_v<C, QueryableJSON>)
      return codec_.field_paths(streams);
    else
      return {};
  }
  QueryResult query(const StreamMap& streams, const PredicateMap& predicates,
                    const std::optional<std::vector<int64_t>>& projection,
                    const ReadBlock& read_block, std::optional<uint64_t> keep,
                    std::optional<bool> header, const FirstCell& first_row) const override {
    if constexpr (std::is_same_v<C, QueryableColumnar>)
      return codec_.query(streams, predicates, projection, read_block, keep, header, first_row);
    else
      return codec_.query(streams, predicates, projection, read_block, keep);
  }

 private:
  C codec_;
};

}  // namespace

std::unique_ptr<QueryCodec> make_query_codec(const std::string& kind, uint64_t decode_limit,
                                             std::optional<uint64_t> container_bytes) {
  if (kind == "qcolumnar") return std::make_unique<QueryCodecOf<QueryableColumnar>>(decode_limit, container_bytes);
  if (kind == "qjson") return std::make_unique<QueryCodecOf<QueryableJSON>>(decode_limit, container_bytes);
  throw CodecUnavailable("codec for domain '" + kind + "' is not available");
}

void check_damaged_head(BytesView head, uint64_t size, BytesView tail) {
  const BytesView magic = head.substr(0, MAGIC.size());
  if (magic == MAGIC || magic == MAGIC_STREAM) {
    // A container's magic before a codec id no writer gives is a damaged
    // container, whatever closes it: the decoders' words.
    if (head.size() > MAGIC.size()) {
      const int id = byte_at(head, MAGIC.size());
      const bool known = ID_DOMAIN.find(id) != nullptr ||
                         (magic == MAGIC && (id == RAW_ID || id == qv5::detail::BUNDLE_CODEC_ID));
      if (!known) throw QV5Error("unknown codec id " + std::to_string(id));
    }
    return;
  }
  // The magic with its version byte alone changed to one no text holds,
  // before a codec id a writer gives: a container (a bundle too, which no
  // trailer closes), not a file of another kind.
  if (head.size() > MAGIC.size() && head.substr(0, 3) == MAGIC.substr(0, 3)) {
    const auto v = static_cast<unsigned char>(head[3]);
    const int id = byte_at(head, MAGIC.size());
    const bool text = (v >= 0x20 && v < 0x7F) || v == '\t' || v == '\n' || v == '\r';
    if (!text && (ID_DOMAIN.find(id) != nullptr || id == RAW_ID || id == qv5::detail::BUNDLE_CODEC_ID))
      throw QV5Error("damaged container: its version byte is " + std::to_string(v));
  }
  if (size >= INTEG_LEN && tail.size() >= INTEG_MAGIC.size() &&
      tail.substr(tail.size() - INTEG_MAGIC.size()) == INTEG_MAGIC)
    throw QV5Error("damaged container: its head is no container's, yet an integrity trailer closes it");
}

void check_stream_set(const std::string& kind, const std::vector<std::string>& names, const StreamSetEnd& where) {
  struct Layout {
    const char* kind;
    std::vector<std::string> needed, optional;
  };
  static const Layout kLayouts[] = {
      {"qcolumnar", {"meta", "row_modes", "verbatim", "index", "blocks"}, {"bloom"}},
      {"qjson", {"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"}, {}},
  };
  const Layout* layout = nullptr;
  for (const Layout& l : kLayouts)
    if (kind == l.kind) layout = &l;
  if (!layout) throw CodecUnavailable("codec for domain '" + kind + "' is not available");
  const auto among = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  for (const std::string& name : names)
    if (!among(layout->needed, name) && !among(layout->optional, name))
      throw QV5Error("damaged container: its " + kind + " stream set holds an unknown stream " +
                     py_repr_str(cell_text(name)));
  for (const std::string& name : layout->needed)
    if (!among(names, name))
      throw QV5Error("damaged container: its " + kind + " stream set lacks the '" + name + "' stream");
  check_stream_set_end(where.end, where.size, where.tail);
}

namespace {
const char* json_type(const Json& j) {
  if (j.is_boolean()) return "bool";
  if (j.is_number_integer() || j.is_number_unsigned()) return "int";
  if (j.is_number_float()) return "float";
  if (j.is_string()) return "str";
  if (j.is_array()) return "list";
  if (j.is_object()) return "dict";
  return "NoneType";
}
}  // namespace

PredValue json_pred_value(const Json& j) {
  if (j.is_null()) return std::monostate{};
  // A boolean is the text its cells hold.
  if (j.is_boolean()) return std::string(j.get<bool>() ? "true" : "false");
  // Unsigned first: every unsigned value also counts as an integer, and one
  // above the int64 range would wrap to a negative bound.
  if (j.is_number_unsigned()) return BigInt::from_u128(j.get<uint64_t>());
  if (j.is_number_integer()) return BigInt(j.get<int64_t>());
  if (j.is_number_float()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  throw TypeError(std::string("a predicate bound cannot be a ") + json_type(j));
}

PredValue json_pred_value(const Json& j, const JsonWithNumbers& from) {
  // A JSON number is a number whatever its form: with an exponent too it
  // keeps its exact value (1.8446744073709551700e19 is no 2^64), as the
  // same text typed on a command line converts on a column of whole numbers.
  if (const std::string* text = j.is_number_float() ? from.number_text(j) : nullptr)
    if (std::optional<PredValue> v = number_value(*text)) return std::move(*v);
  return json_pred_value(j);
}

PredValue typed_bound(std::string_view text) {
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  const size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const size_t int_digits = i - int_start;
  bool point = false;
  if (int_digits > 0 && i < text.size() && text[i] == '.') {
    const size_t frac_start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    point = i > frac_start;
    if (!point) return std::string(text);
  }
  if (int_digits == 0 || i != text.size()) return std::string(text);
  if (!point) {
    if (std::optional<BigInt> v = BigInt::from_decimal(text)) return std::move(*v);
  } else if (std::optional<PredValue> v = number_value(text)) {
    // Exact where no double holds the value, as a SQL number literal is.
    return std::move(*v);
  }
  return std::string(text);
}

PredValue command_line_end(std::string_view text) {
  if (text.empty()) return std::monostate{};
  return typed_bound(text);
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Whether the ':' at `k` of a bound text reads as the colon of a time of
// day: one or two digits before it (at the start, after a blank, a 'T' or
// another colon of the time), exactly two after it, then the end or what
// may follow minutes in a time (seconds, a fraction, a zone).
bool time_colon(std::string_view b, size_t k) {
  size_t s = k;
  while (s > 0 && digit(b[s - 1]) && k - s < 3) --s;
  if (k - s < 1 || k - s > 2) return false;
  if (s > 0 && b[s - 1] != ' ' && b[s - 1] != 'T' && b[s - 1] != ':') return false;
  if (k + 3 > b.size()) return false;
  if (!digit(b[k + 1]) || !digit(b[k + 2])) return false;
  if (k + 3 == b.size()) return true;
  const char n = b[k + 3];
  return n == ':' || n == '.' || n == ' ' || n == '+' || n == '-' || n == 'Z' || n == 'z';
}

// Whether a text may be one end of a range one of whose ends holds a time
// of day: at most the two colons of hours, minutes and seconds, each a time
// of day's, and not a bare number (no time of day, date or timestamp is one).
bool whole_bound(std::string_view b) {
  if (b.find_first_not_of("0123456789") == std::string_view::npos || std::count(b.begin(), b.end(), ':') > 2)
    return false;
  for (size_t k = b.find(':'); k != std::string_view::npos; k = b.find(':', k + 1))
    if (!time_colon(b, k)) return false;
  return true;
}

// A bound as a SQL literal: its quotes doubled.
std::string sql_literal(std::string_view bound) {
  std::string out = "'";
  for (char c : cell_text(std::string(bound))) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A column reference as a SQL statement names it: a plain name or a
// position as it is, any other name (digits too, where `named`) in double
// quotes (a quote doubled).
std::string sql_column(std::string_view ref, bool named) {
  const std::string text = cell_text(std::string(ref));
  bool plain = !text.empty() && !digit(text[0]);
  bool digits = !text.empty();
  for (char c : text) {
    const bool word = digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    plain = plain && word;
    digits = digits && digit(c);
  }
  if (plain || (digits && !named)) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The one refusal of a range whose colon may belong to a bound.
std::string colon_sentence(std::string_view text, const std::string& hint) {
  return py_repr_str(cell_text(std::string(text))) +
         " holds a ':' in a bound, which COL:LO:HI cannot carry (it splits at every ':'); write a time of day in "
         "qv5 sql, as WHERE " + hint;
}

// The statements a range of more than two colons may have meant, each with
// the user's own ends: a low end (the high one empty) with >=, a high end
// with <=, both with both. Where both ends are given, the ends are those of
// every split whose every colon reads as a time of day's (every split where
// none does), since which colon parts the ends is not the tool's to guess.
std::string colon_hint(const std::string& col, std::string_view ends) {
  if (ends.front() == ':') return col + " <= " + sql_literal(ends.substr(1));
  if (ends.back() == ':') return col + " >= " + sql_literal(ends.substr(0, ends.size() - 1));
  std::vector<std::string> readings, every;
  // The whole text one time of day ("t:10:30:00"): a bound, no range.
  if (whole_bound(ends))
    readings.push_back(col + " = " + sql_literal(ends) + " (or >=, <=)");
  for (size_t k = ends.find(':'); k != std::string_view::npos; k = ends.find(':', k + 1)) {
    const std::string_view lo = ends.substr(0, k), hi = ends.substr(k + 1);
    std::string both = col + " >= " + sql_literal(lo) + " AND " + col + " <= " + sql_literal(hi);
    if (whole_bound(lo) && whole_bound(hi)) readings.push_back(both);
    every.push_back(std::move(both));
  }
  std::string hint;
  for (const std::string& r : readings.empty() ? every : readings) hint += (hint.empty() ? "" : " or WHERE ") + r;
  return hint;
}

}  // namespace

CommandLineColumn command_line_column(std::string_view text, char sep) {
  if (!text.empty() && text.front() == '"') {
    const size_t end = quoted_name_end(text, 0);
    if (end > 0 && end < text.size() && text[end] == sep) return {quoted_name(text.substr(0, end)), true, end};
  }
  return {std::string(text.substr(0, std::min(text.find(sep), text.size()))), false, text.find(sep)};
}

std::optional<ColonRange> colon_range(std::string_view text) {
  const CommandLineColumn column = command_line_column(text, ':');
  const size_t a = column.sep;
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = text.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string col = sql_column(column.text, column.named);
  const std::string_view ends = text.substr(a + 1);
  // A third colon belongs to a bound (a time of day), which this form cannot
  // carry: where it would split is a guess, so the range is refused.
  if (text.find(':', b + 1) != std::string_view::npos) throw RequestRefused(colon_sentence(text, colon_hint(col, ends)));
  ColonRange r{column.text,
               Predicate::between(command_line_end(text.substr(a + 1, b - a - 1)),
                                  command_line_end(text.substr(b + 1))),
               std::nullopt, column.named};
  // Two colons whose second reads as a time of day's ("t:10:30", "ts:2024-01-31
  // 10:00") are a column and a time as much as a range. Ends that are not both
  // numbers cannot be the range a column of numbers takes, and are a bound
  // split in two on any other; two numbers are that range on a column stored
  // as numbers alone (check_colon_range).
  if (time_colon(ends, b - a - 1)) {
    const auto number_or_open = [](const PredValue& v) { return !std::holds_alternative<std::string>(v); };
    const std::string hint = col + " = " + sql_literal(ends) + " (or >=, <=)";
    if (!number_or_open(r.pred.lo) || !number_or_open(r.pred.hi)) throw RequestRefused(colon_sentence(text, hint));
    r.unless_numbers = colon_sentence(text, hint + ", or for the numbers WHERE " + col + " BETWEEN " +
                                                std::string(text.substr(a + 1, b - a - 1)) + " AND " +
                                                std::string(text.substr(b + 1)));
  }
  return r;
}

void check_colon_range(const ColonRange& r, int coltype) {
  if (r.unless_numbers && coltype != T_INT && coltype != T_DEC) throw RequestRefused(*r.unless_numbers);
}

std::string quoted_name(std::string_view token) {
  std::string out;
  const std::string_view inner = token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string_view();
  for (size_t k = 0; k < inner.size(); ++k) {
    out.push_back(inner[k]);
    if (inner[k] == '"' && k + 1 < inner.size() && inner[k + 1] == '"') ++k;
  }
  return out;
}

std::optional<Predicate> dots_range(std::string_view text) {
  const size_t dots = text.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  return Predicate::between(command_line_end(text.substr(0, dots)), command_line_end(text.substr(dots + 2)));
}

// The elements of a value taken as a sequence: an array's items, a text's
// characters, an object's keys.
std::vector<Json> json_elements(const Json& v) {
  std::vector<Json> out;
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(e);
  } else if (v.is_string()) {
    std::u32string cps = utf8_decode_strict(v.get_ref<const std::string&>());
    for (char32_t cp : cps) out.emplace_back(utf8_encode(std::u32string_view(&cp, 1)));
  } else if (v.is_object()) {
    for (const auto& kv : v.items()) out.emplace_back(kv.key());
  } else {
    throw TypeError(std::string("'") + json_type(v) + "' object is not iterable");
  }
  return out;
}

void ConditionSet::add(int64_t col, Predicate pred, const std::string& ref) {
  Predicate* had = where_.find(col);
  if (!had) {
    where_.set(col, std::move(pred));
    first_ref_.emplace_back(col, ref);
    return;
  }
  // Two spellings of one name ("Id", "ID") are one name; a name and a
  // position are not.
  for (const auto& [c, first] : first_ref_)
    if (c == col && !same_column_name(first, ref))
      throw RequestRefused(py_repr_str(cell_text(first)) + " and " + py_repr_str(cell_text(ref)) +
                           " name the same column; give its conditions under one name");
  const auto open = [](const PredValue& v) { return std::holds_alternative<std::monostate>(v); };
  // What a condition bounds: an equality both ends and more; a range the
  // ends it gives, or both when it gives none.
  const auto ends = [&](const Predicate& p) -> std::pair<bool, bool> {
    if (p.kind == Predicate::Kind::eq) return {true, true};
    if (open(p.lo) && open(p.hi)) return {true, true};
    return {!open(p.lo), !open(p.hi)};
  };
  const auto [had_lo, had_hi] = ends(*had);
  const auto [sets_lo, sets_hi] = ends(pred);
  if (had->kind == Predicate::Kind::eq || pred.kind == Predicate::Kind::eq || (had_lo && sets_lo) ||
      (had_hi && sets_hi))
    throw RequestRefused("a second condition of this kind on " + py_repr_str(cell_text(ref)) +
                         " (give a column one = or at most one lower and one upper bound)");
  // One lower and one upper bound: the range from the one to the other.
  if (sets_lo) {
    had->lo = std::move(pred.lo);
    had->lo_excl = pred.lo_excl;
  } else {
    had->hi = std::move(pred.hi);
    had->hi_excl = pred.hi_excl;
  }
}

std::string ref_text(const ColumnRef& ref) {
  if (const auto* i = std::get_if<int64_t>(&ref)) return std::to_string(*i);
  return std::get<std::string>(ref);
}

std::optional<int64_t> numeric_ref(std::string_view text) {
  size_t dashes = 0;
  while (dashes < text.size() && text[dashes] == '-') ++dashes;
  std::string_view digits = text.substr(dashes);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  if (dashes > 1)
    throw BadColumnReference("invalid literal for int() with base 10: " + py_repr_str(cell_text(text)),
                             "column " + py_repr_str(cell_text(text)) + " is neither a column number nor a column name");
  // Leading zeros are fine ("007" is 7); anything past int64 is no column.
  uint64_t v = 0;
  for (char c : digits) {
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (uint64_t(std::numeric_limits<int64_t>::max()) - d) / 10)
      throw ColumnOutOfRange("column index " + std::string(text) + " out of range");
    v = v * 10 + d;
  }
  return dashes ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

std::optional<int64_t> direct_ref(const ColumnRef& ref) {
  if (const auto* i = std::get_if<int64_t>(&ref)) return *i;
  return numeric_ref(std::get<std::string>(ref));
}

void check_digits_position(std::string_view text, std::optional<int64_t> position,
                           const std::optional<std::vector<Bytes>>& names, uint64_t ncols) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return;
  if (position && *position >= 0 && static_cast<uint64_t>(*position) < ncols) return;
  if (!names || !answering_position(*names, text)) return;
  const std::string t(text);
  throw RequestRefused("column index " + t + " out of range (the table has " + std::to_string(ncols) +
                       (ncols == 1 ? " column)" : " columns)") + "; bare digits are a position: the column headed " +
                       t + " is written in double quotes, \"" + t + "\"");
}

std::optional<int64_t> name_position(const std::optional<std::vector<Bytes>>& names,
                                     std::string_view name,
                                     const std::optional<std::vector<Bytes>>& paths) {
  if (!names) return std::nullopt;
  if (paths) return field_position(*names, *paths, name);
  return answering_position(*names, name);
}

std::vector<Bytes> generated_names(uint64_t ncols) {
  std::vector<Bytes> names;
  names.reserve(ncols);
  for (uint64_t i = 0; i < ncols; ++i) names.push_back("c" + std::to_string(i));
  return names;
}

std::optional<int64_t> generated_position(std::string_view text, uint64_t ncols) {
  if (text.size() < 2 || (text[0] != 'c' && text[0] != 'C')) return std::nullopt;
  uint64_t v = 0;
  for (size_t k = 1; k < text.size(); ++k) {
    const char ch = text[k];
    // Past the last column, or past what an index can hold: no column.
    if (ch < '0' || ch > '9' || v >= ncols || v > uint64_t(std::numeric_limits<int64_t>::max()) / 10)
      return std::nullopt;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  if (v >= ncols || v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<int64_t> field_position(const std::vector<Bytes>& names,
                                      const std::vector<Bytes>& paths, std::string_view name) {
  // A path answers as a header's name does: two that differ only in their
  // letters' case (keys "a" and "A") answer to a and A_1, as DuckDB's
  // read_json names them. One path held twice (a key repeated in its
  // object, which read_json refuses) tells its fields apart by index only.
  const std::vector<Bytes> answering = answering_names(paths);
  std::vector<size_t> candidates;
  for (size_t i = 0; i < answering.size() && candidates.empty(); ++i)
    if (!name.empty() && same_column_name(answering[i], name))
      for (size_t j = 0; j < paths.size(); ++j)
        if (paths[j] == paths[i]) candidates.push_back(j);
  if (candidates.empty())
    for (size_t i = 0; i < names.size(); ++i)
      if (same_column_name(names[i], name)) candidates.push_back(i);
  if (candidates.size() <= 1) return candidates.empty() ? std::nullopt : std::optional<int64_t>(candidates.front());
  // Offer the paths that name exactly one of the candidates.
  std::unordered_map<BytesView, size_t> uses;
  for (const Bytes& p : paths) ++uses[p];
  std::vector<std::string> offer;
  for (size_t i : candidates)
    if (i < paths.size() && !same_column_name(paths[i], name) && uses[paths[i]] == 1)
      offer.push_back(cell_text(paths[i]));
  std::string msg = "ambiguous column " + py_repr_str(cell_text(name)) + ": use ";
  for (size_t k = 0; k < offer.size(); ++k)
    msg += (k == 0 ? "" : k + 1 == offer.size() ? " or " : ", ") + offer[k];
  msg += offer.empty() ? "an index" : ", or an index";
  throw KeyError(msg);
}

namespace {
std::string not_searched_text(const BigInt& not_searched, const BigInt& lines) {
  return group_digits(not_searched) + " of " + group_digits(lines) +
         " lines not searched (stored verbatim)";
}
}  // namespace

std::string not_searched_message(uint64_t not_searched, uint64_t lines) {
  return not_searched_text(BigInt::from_u128(not_searched), BigInt::from_u128(lines));
}

std::optional<std::string> not_searched_note(const Stats& stats) {
  auto count = [&](const char* key) -> BigInt {
    const Value* v = stats.find(key);
    if (v && v->is<int64_t>()) return BigInt(v->as<int64_t>());
    if (v && v->is<BigInt>()) return v->as<BigInt>();
    return BigInt(0);
  };
  const BigInt n = count("lines_not_searched");
  if (n.sign() <= 0) return std::nullopt;
  return not_searched_text(n, count("lines"));
}

ValueDict schema_dict(const std::string& kind, const QcolMeta& meta, const std::optional<std::vector<Bytes>>& names,
                      const std::vector<Bytes>& fields, uint64_t block_bytes) {
  const bool qjson = kind == "qjson";
  const uint64_t header = !qjson && names && meta.n_struct > 0 ? 1 : 0;
  ValueDict d;
  d.set("kind", kind);
  d.set("rows", Value(meta.nlines - header));
  d.set("structured", Value(meta.n_struct - header));
  d.set("verbatim", Value(verbatim_lines(meta)));
  d.set("columns", Value(meta.ncols));
  ValueList types;
  for (int code : meta.coltypes) types.emplace_back(type_word(code));
  d.set("coltypes", Value(std::move(types)));
  d.set("row_groups", Value(meta.nrg));
  d.set("row_group", Value(meta.rg));
  d.set("compressed_block_bytes", Value(block_bytes));
  if (qjson) {
    d.set("fields", cells_value(fields));
  } else {
    d.set("delimiter", cell_text(meta.delim));
    d.set("names", cells_value(names ? *names : generated_names(meta.ncols)));
  }
  return d;
}

std::string fetched_text(uint64_t bytes, uint64_t requests, uint64_t whole_answers,
                         std::optional<uint64_t> file_size) {
  std::string out = "fetched " + group_digits(BigInt::from_u128(bytes)) + " B over " + std::to_string(requests);
  if (whole_answers == 0)
    out += requests == 1 ? " range-GET" : " range-GETs";
  else
    out += std::string(requests == 1 ? " GET" : " GETs") + " (" +
           (whole_answers == requests ? std::string(requests == 1 ? "answered" : "all answered")
                                      : std::to_string(whole_answers) + " answered") +
           " with the whole file: the server ignores Range)";
  out += file_size ? " (file: " + group_digits(BigInt::from_u128(*file_size)) + " B)" : " (file size unknown)";
  return out;
}

std::optional<std::string> fetched_note(const Stats& stats) {
  const auto count = [&](const char* key) -> std::optional<uint64_t> {
    const Value* v = stats.find(key);
    if (v && v->is<int64_t>() && v->as<int64_t>() >= 0) return static_cast<uint64_t>(v->as<int64_t>());
    if (v && v->is<BigInt>())
      if (const auto small = v->as<BigInt>().to_int64(); small && *small >= 0) return static_cast<uint64_t>(*small);
    return std::nullopt;
  };
  const std::optional<uint64_t> bytes = count("http_bytes_fetched"), requests = count("http_requests");
  if (!bytes || !requests) return std::nullopt;
  return fetched_text(*bytes, *requests, count("http_whole_answers").value_or(0), count("file_bytes"));
}

void check_column(int64_t col, uint64_t ncols) {
  if (col < 0 || static_cast<uint64_t>(col) >= ncols)
    throw ColumnOutOfRange("column index " + std::to_string(col) + " out of range (the table has " +
                     std::to_string(ncols) + (ncols == 1 ? " column)" : " columns)"));
}

void check_columns(const PredicateMap& where, const std::optional<std::vector<int64_t>>& select,
                   const QcolMeta& meta) {
  for (const auto& kv : where) check_column(kv.first, meta.ncols);
  if (select)
    for (int64_t c : *select) check_column(c, meta.ncols);
  // Every bound read in its column's type, as the scan will read it, so a
  // bound that converts to no value of the column (or a text beside a
  // number on a text column) is refused before anything is read.
  for (const auto& [col, pred] : where) {
    if (static_cast<uint64_t>(col) >= meta.coltypes.size()) continue;
    PredicateMap one;
    one.set(col, pred);
    (void)QueryableColumnar::norm_predicates(one, meta.coltypes);
  }
}

Bytes first_cell(BytesView raw) {
  size_t nl = raw.find('\n');
  return Bytes(nl == BytesView::npos ? raw : raw.substr(0, nl));
}

std::optional<std::vector<Bytes>> names_of_header(const std::vector<Bytes>& cells,
                                                  const std::vector<int>& coltypes,
                                                  const ColumnTypeOf& type) {
  if (!first_row_is_header(coltypes, cells, type)) return std::nullopt;
  std::vector<Bytes> names;
  names.reserve(cells.size());
  for (size_t c = 0; c < cells.size(); ++c) names.push_back(first_row_value(cells[c], c, cells.size()));
  return names;
}

const Bytes& FirstRow::cell(size_t c, const QcolMeta& meta, const std::vector<BlockRecord>& entries,
                            const Read& read, uint64_t decode_limit, bool whole) {
  if (meta.nrg == 0 || c >= meta.ncols) throw IndexError("list index out of range");
  if (cells_.size() != meta.ncols) cells_.assign(meta.ncols, std::nullopt);
  std::optional<Bytes>& slot = cells_[c];
  if (!slot) {
    const BlockRecord& e = entries.at(c);
    Bytes head = block_first_cell(
        e.clen, [&](uint64_t at, uint64_t n) { return read(e.off, at, n); }, decode_limit,
        whole ? std::max<uint64_t>(e.clen, 1) : 1024);
    slot = meta.flags & QCOL_ESCAPED ? unescape_cell(head) : std::move(head);
  }
  return *slot;
}

std::optional<std::vector<Bytes>> FirstRow::cells(const QcolMeta& meta, const std::vector<BlockRecord>& entries,
                                                  const Read& read, uint64_t decode_limit) {
  if (meta.nrg == 0 || meta.ncols == 0) return std::nullopt;
  std::vector<Bytes> out;
  out.reserve(meta.ncols);
  for (size_t c = 0; c < meta.ncols; ++c) out.push_back(cell(c, meta, entries, read, decode_limit));
  return out;
}

bool FirstRow::is_header(const QcolMeta& meta, const std::vector<BlockRecord>& entries, const Read& read,
                         uint64_t decode_limit, const std::vector<size_t>& whole) {
  if (meta.nrg == 0 || meta.ncols == 0) return false;
  // The cells and the columns the rule asks for, and no other.
  return first_row_is_header(
      meta.coltypes,
      [&](size_t c) { return cell(c, meta, entries, read, decode_limit, std::binary_search(whole.begin(), whole.end(), c)); },
      column_types(meta, entries, read, decode_limit));
}

ColumnTypeOf FirstRow::column_types(const QcolMeta& meta, const std::vector<BlockRecord>& entries, const Read& read,
                                    uint64_t decode_limit) {
  return [&meta, &entries, read, decode_limit](size_t c, std::optional<BytesView> first) {
    return column_type(
        meta, entries, c, [&](size_t bi, uint64_t at, uint64_t n) { return read(entries.at(bi).off, at, n); },
        decode_limit, first);
  };
}

ColumnTimeKind FirstRow::time_kinds(const QcolMeta& meta, const std::vector<BlockRecord>& entries, const Read& read,
                                    uint64_t decode_limit) {
  return [&meta, &entries, read, decode_limit](size_t c) {
    return column_time_kind(
        meta, entries, c, [&](size_t bi, uint64_t at, uint64_t n) { return read(entries.at(bi).off, at, n); },
        decode_limit);
  };
}

Bytes HeldBlocks::take(uint64_t off, uint64_t at, uint64_t n, bool keep, const Fetch& fetch) {
  Bytes out;
  if (n == 0) return out;
  // The held start of the block: its own bytes, else what the window holds
  // of it (a caller never asks past the block's end).
  auto it = std::find_if(starts_.begin(), starts_.end(), [off](const auto& h) { return h.first == off; });
  if (it == starts_.end()) {
    // A piece read on its own from inside a held block (the front of a
    // block decoded line by line, then its rest) comes from that block.
    const auto in = std::find_if(starts_.begin(), starts_.end(), [off](const auto& h) {
      return h.first < off && off - h.first < h.second.size();
    });
    if (in != starts_.end()) return take(in->first, off - in->first + at, n, keep, fetch);
  }
  const BytesView held = it != starts_.end() ? BytesView(it->second)
                         : off < window_.size() ? BytesView(window_).substr(static_cast<size_t>(off))
                                                : BytesView();
  if (at < held.size()) out = Bytes(held.substr(static_cast<size_t>(at), static_cast<size_t>(std::min<uint64_t>(n, held.size() - at))));
  if (out.size() == n) return out;
  const uint64_t from = at + out.size();
  Bytes more = fetch(off + from, n - out.size());
  if (keep && from == held.size() && held_bytes_ + held.size() + more.size() <= MAX_HELD) {
    if (it == starts_.end()) {
      held_bytes_ += held.size();
      starts_.emplace_back(off, Bytes(held));
      it = starts_.end() - 1;
    }
    it->second += more;
    held_bytes_ += more.size();
  }
  out += more;
  return out;
}

std::optional<BytesView> HeldBlocks::whole(uint64_t off, uint64_t len) const {
  for (const auto& [start, bytes] : starts_)
    if (start <= off && off - start <= bytes.size() && bytes.size() - (off - start) >= len)
      return BytesView(bytes).substr(static_cast<size_t>(off - start), static_cast<size_t>(len));
  if (off <= window_.size() && window_.size() - off >= len)
    return BytesView(window_).substr(static_cast<size_t>(off), static_cast<size_t>(len));
  return std::nullopt;
}

bool first_group_may_match(const PredicateMap& where, const QcolMeta& meta,
                           const std::vector<BlockRecord>& entries, const FirstCell& first) {
  if (meta.nrg == 0 || meta.ncols == 0) return false;
  const NormPredicates norm = QueryableColumnar::norm_predicates(where, meta.coltypes);
  std::vector<size_t> ruled;
  for (const auto& [col, mt] : norm) {
    if (!zone_rules_out(mt, entries.at(static_cast<size_t>(col)))) continue;
    if (!first || meta.n_struct == 0 || meta.coltypes.at(static_cast<size_t>(col)) != T_INT) return false;
    ruled.push_back(static_cast<size_t>(col));
  }
  return ruled.empty() || first_row_may_match(norm, ruled, meta.ncols, first);
}

Bytes cell_value(BytesView cell, bool json) {
  if (!json) return csv_value(cell);
  if (!cell.empty() && cell.front() == '"')
    if (std::optional<Bytes> v = json_string_value(cell)) return std::move(*v);
  return Bytes(cell);
}

std::string cell_text(BytesView cell) {
  return utf8_valid(cell) ? std::string(cell) : latin1_to_utf8(cell);
}

Json stats_json(const Stats& stats) {
  Json out = Json::object();
  for (const auto& [k, v] : stats) {
    if (v.is<bool>())
      out[k] = v.as<bool>();
    else if (v.is<int64_t>())
      out[k] = v.as<int64_t>();
    else if (v.is<double>())
      out[k] = v.as<double>();
    else if (v.is<std::string>())
      out[k] = cell_text(v.as<std::string>());
    else if (v.is_none())
      out[k] = nullptr;
    else
      out[k] = py_repr(v);
  }
  return out;
}

Value cells_value(const std::vector<Bytes>& cells) {
  ValueList items;
  items.reserve(cells.size());
  for (const auto& c : cells) items.emplace_back(cell_text(c));
  return Value(std::move(items));
}

Value row_value(const Row& row) {
  ValueTuple t;
  t.items.reserve(row.size());
  for (const auto& c : row) t.items.emplace_back(cell_text(c));
  return Value(std::move(t));
}

std::string unknown_column_message(const std::string& ref,
                                   const std::optional<std::vector<Bytes>>& names) {
  std::string msg = "unknown column/field " + py_repr_str(cell_text(ref));
  if (!names) return msg;
  msg += "; available: ";
  msg += names->empty() ? std::string("use integer indices") : py_repr(cells_value(*names));
  return msg;
}

std::string plain_unknown_column(const std::string& ref, const std::optional<std::vector<Bytes>>& names,
                                 uint64_t ncols) {
  std::string msg = "unknown column " + py_repr_str(cell_text(ref));
  if (names && !names->empty()) {
    msg += "; the columns are ";
    for (size_t i = 0; i < names->size(); ++i) msg += (i ? ", " : "") + py_repr_str(cell_text((*names)[i]));
  } else if (ncols > 0) {
    // A table without a header answers to c0, c1, ... on every path, so
    // those are the names it has.
    msg += "; the columns are ";
    for (uint64_t i = 0; i < ncols; ++i) msg += (i ? ", 'c" : "'c") + std::to_string(i) + "'";
  } else {
    msg += "; the container has no columns";
  }
  return msg;
}

const char* type_word(int code) {
  if (code == T_INT) return "int";
  if (code == T_DEC) return "dec";
  return "text";
}

}  // namespace qv5::detail

namespace qv5 {

namespace {
template <class... Kinds>
bool one_of(const std::exception& e) {
  return ((dynamic_cast<const Kinds*>(&e) != nullptr) || ...);
}
}  // namespace

bool damaged_container(const std::exception& e) {
  if (one_of<UnknownColumn, ColumnOutOfRange, BadColumnReference, IndexRefused, DecodeLimitExceeded,
             RemoteNotQueryable>(e))
    return false;
  return one_of<ValueError, IndexError, KeyError, EOFError, LZMAError, StructError>(e);
}

int reader_statuses(const std::function<int()>& body,
                    const std::function<std::string(const std::string& error)>& not_queryable) {
  // A damaged file is an invalid file (status 2), whatever part of it the
  // read stopped at, said in one sentence; the limit's refusal keeps its
  // own words.
  const auto invalid = [](const Error&) {
    err_line(std::string("error: ") + NOT_A_VALID_CONTAINER);
    return 2;
  };
  try {
    return body();
  } catch (const NotQueryable& e) {
    err_line("error: " + not_queryable(e.what()));
    return 3;
  } catch (const UnknownColumn& e) {
    err_line("error: " + e.plain());
    return 2;
  } catch (const RequestRefused& e) {
    err_line(std::string("error: ") + e.what());
    return 2;
  } catch (const BadColumnReference& e) {
    err_line("error: " + e.plain());
    return 2;
  } catch (const ColumnOutOfRange& e) {
    err_line(std::string("error: ") + e.what());
    return 2;
  } catch (const DecodeLimitExceeded&) {
    throw;
  } catch (const InvalidFile& e) {  // already a sentence naming the file
    err_line(std::string("error: ") + e.what());
    return 2;
  } catch (const ValueError& e) {  // QV5Error and UnicodeDecodeError included
    return invalid(e);
  } catch (const IndexError& e) {
    return invalid(e);
  } catch (const KeyError& e) {
    return invalid(e);
  } catch (const EOFError& e) {
    return invalid(e);
  } catch (const LZMAError& e) {
    return invalid(e);
  }
}

int run_reader_program(const std::function<int()>& body,
                       const std::function<std::string(const std::string& error)>& not_queryable) {
  ExitStyle style;
  style.prefix = "error: ";
  return run_main([&] { return reader_statuses(body, not_queryable); }, style);
}

}  // namespace qv5
