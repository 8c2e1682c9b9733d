#include "readers/select_request.hpp"

#include <cmath>
#include <limits>

#include "core/numfmt.hpp"
#include "core/value.hpp"

namespace qv5 {

namespace {

constexpr std::string_view kMembers[] = {"where", "select", "limit"};
constexpr const char* kConditionForms = "[lo,hi] or ['=',v]";

// A value as the request wrote it, cut short where it is long: enough to
// find it in the request.
std::string shown(const Json& v, const JsonWithNumbers& numbers) {
  constexpr size_t kShown = 40;
  std::string text;
  if (const std::string* digits = numbers.number_text(v))
    text = *digits;
  else
    text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > kShown) {
    size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

PredValue bound(const Json& v, const std::string& ref, const JsonWithNumbers& numbers) {
  if (v.is_array() || v.is_object())
    throw SelectRefused("bad predicate for " + py_repr_str(detail::cell_text(ref)) + ": a bound is null, a number, " +
                        "a text or a boolean, not " + shown(v, numbers));
  return detail::json_pred_value(v, numbers);
}

ColumnRef select_item(const Json& item, const JsonWithNumbers& numbers) {
  if (item.is_string()) return item.get<std::string>();
  if (item.is_number_integer() && !item.is_number_unsigned()) return item.get<int64_t>();
  if (item.is_number_unsigned() && item.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(item.get<uint64_t>());
  throw SelectRefused("a 'select' item is a column name or position, not " + shown(item, numbers));
}

constexpr int64_t kMost = std::numeric_limits<int64_t>::max();

// The whole number of 0 or more that a JSON number's text says, or nullopt
// when it says a fraction or a negative number. Read from the digits, not
// from the double they round to: 2.0000000000000001 and 1e-400 are no whole
// numbers, though their doubles are; 1e400 is one, though no double holds it.
// Past 64 bits it is the largest.
std::optional<int64_t> whole_number(std::string_view t) {
  size_t i = 0;
  const bool negative = i < t.size() && t[i] == '-';
  if (negative) ++i;
  std::string digits;     // the significand's digits, leading zeros dropped
  int64_t exponent = 0;   // the value is digits * 10^exponent
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
    if (!digits.empty() || t[i] != '0') digits += t[i];
  if (i < t.size() && t[i] == '.')
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (!digits.empty() || t[i] != '0') digits += t[i];
      --exponent;
    }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool down = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    // Held far past any digit count a body can carry, so the sum stays exact
    // enough to tell a fraction from a whole number.
    constexpr int64_t kFar = int64_t(1) << 40;
    int64_t e = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) e = std::min<int64_t>(e * 10 + (t[i] - '0'), kFar);
    exponent += down ? -e : e;
  }
  if (digits.empty()) return 0;  // a zero, whatever its sign or exponent
  while (digits.back() == '0') digits.pop_back(), ++exponent;
  if (exponent < 0 || negative) return std::nullopt;
  if (static_cast<int64_t>(digits.size()) + exponent > 19) return kMost;
  digits.append(static_cast<size_t>(exponent), '0');
  uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<uint64_t>(c - '0');  // at most 19 digits: no overflow
  return static_cast<int64_t>(std::min<uint64_t>(n, uint64_t(kMost)));
}

// A whole number of 0 or more: an integer, a number with nothing after its
// point (2.0), or a text holding one; past 64 bits it is the largest, which
// every road's own most then caps.
int64_t limit_of(const Json& v, const JsonWithNumbers& numbers) {
  const auto refuse = [&] {
    return SelectRefused("'limit' must be a whole number of 0 or more, not " + shown(v, numbers));
  };
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), uint64_t(kMost)));
  if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) throw refuse();
    return v.get<int64_t>();
  }
  if (const std::string* text = v.is_number_float() ? numbers.number_text(v) : nullptr) {
    const std::optional<int64_t> n = whole_number(*text);
    if (!n) throw refuse();
    return *n;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || std::trunc(d) != d) throw refuse();
    return d >= 9.2e18 ? kMost : static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    const std::optional<BigInt> n = ascii ? parse_py_int(s) : std::nullopt;
    if (!n || n->sign() < 0) throw refuse();
    return n->to_int64().value_or(kMost);
  }
  throw refuse();
}

}  // namespace

PredicateMap read_where(const Json& where, const JsonWithNumbers& numbers, const ResolveColumn& resolve,
                        std::string_view named) {
  detail::ConditionSet out;
  if (where.is_null()) return out.take();
  if (!where.is_object())
    throw SelectRefused(std::string(named) + " must be an object of column: " + kConditionForms + ", not " +
                        shown(where, numbers));
  for (const auto& [ref, cond] : where.items()) {
    if (!cond.is_array() || cond.size() != 2)
      throw SelectRefused("bad predicate for " + py_repr_str(detail::cell_text(ref)) + ": " + kConditionForms);
    Predicate pred = cond[0].is_string() && cond[0].get_ref<const std::string&>() == "="
                         ? Predicate::equals(bound(cond[1], ref, numbers))
                         : Predicate::between(bound(cond[0], ref, numbers), bound(cond[1], ref, numbers));
    out.add(resolve(ColumnRef(ref), ColumnPlace::where), std::move(pred), ref);
  }
  return out.take();
}

SelectRefused unknown_member(std::string_view noun, std::string_view name, std::string_view request,
                             std::initializer_list<std::initializer_list<std::string_view>> takes) {
  std::string listed;
  for (const auto& names : takes)
    for (std::string_view m : names) listed += (listed.empty() ? "'" : ", '") + std::string(m) + "'";
  return SelectRefused("unknown " + std::string(noun) + " " + py_repr_str(detail::cell_text(std::string(name))) +
                       "; " + std::string(request) + " takes " + listed);
}

const Json* statement_member(const Json& body, std::initializer_list<std::string_view> names) {
  const Json* given = nullptr;
  std::string_view given_name;
  for (const auto& [name, value] : body.items()) {
    bool known = false;
    for (std::string_view m : names) known = known || name == m;
    if (!known) throw unknown_member("member", name, "a statement", {names});
  }
  for (std::string_view m : names) {
    const Json* v = json_member(body, std::string(m).c_str());
    if (!json_truthy(v)) continue;
    if (given)
      throw SelectRefused("give the statement as '" + std::string(given_name) + "' or as '" + std::string(m) +
                          "', not both");
    given = v;
    given_name = m;
  }
  return given;
}

SelectRequest read_select_request(const JsonWithNumbers& body, const ResolveColumn& resolve,
                                  std::initializer_list<std::string_view> own) {
  const Json& req = body.doc();
  if (!req.is_object()) throw SelectRefused("a select is a JSON object, not " + shown(req, body));
  for (const auto& [name, value] : req.items()) {
    bool known = false;
    for (std::string_view m : kMembers) known = known || name == m;
    for (std::string_view m : own) known = known || name == m;
    if (!known) throw unknown_member("member", name, "a select", {{kMembers[0], kMembers[1], kMembers[2]}, own});
  }

  SelectRequest out;
  if (const Json* w = json_member(req, "where")) out.where = read_where(*w, body, resolve);
  if (const Json* s = json_member(req, "select"); s && !s->is_null()) {
    if (!s->is_array())
      throw SelectRefused("'select' must be a list of column names or positions, not " + shown(*s, body));
    if (s->empty()) throw SelectRefused("'select' names no column; leave it out (or null) for every column");
    out.select.emplace();
    for (const Json& item : *s) out.select->push_back(resolve(select_item(item, body), ColumnPlace::select));
  }
  if (const Json* l = json_member(req, "limit")) out.limit = limit_of(*l, body);
  return out;
}

}  // namespace qv5
