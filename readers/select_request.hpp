// A select request, read one way by every road that takes one: the desktop
// app's POST /api/query, the object store's and the S3 gateway's
// POST ...?select, and (its "where" alone) qv5remote's predicates.
//
//   {"where":  {REF: [LO, HI] | ["=", VALUE], ...},   no filter when absent, null or {}
//    "select": [REF, ...],                            every column when absent or null
//    "limit":  N}                                     the road's default when absent
//
// A REF names a column: a text (a name, or a position in decimal digits),
// or in "select" also a whole number. LO and HI are null (an open end), a
// number, a text or a boolean (compared as the text its cells hold); a
// number keeps the digits of its text. N is a whole number of 0 or more, or
// a text holding one; a road caps it at its own most.
//
// Anything else is refused before any block is read, with one sentence
// (SelectRefused): a member the request does not take ("unknown member
// 'wher'; a select takes 'where', 'select', 'limit'"), a body that is no
// object, a "where" that is no object, a condition that is not one of the two
// forms, a bound that is a list or an object, a "select" that is no list or
// names no column, an item that is no column reference, a limit that is
// negative, fractional, a boolean or null. A member given twice is refused
// by the parse (JsonRequest), and two references that reach one column
// (a name and its position) by ConditionSet, as every road takes conditions.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "readers/reader_common.hpp"

namespace qv5 {

// A select request refused as given; what() is the sentence.
class SelectRefused : public RequestRefused {
 public:
  using RequestRefused::RequestRefused;
};

// Where a column reference stands in the request.
enum class ColumnPlace { where, select };

// Turns a column reference into its position, as the road resolves names
// (an unknown one is the road's refusal, thrown from here).
using ResolveColumn = std::function<int64_t(const ColumnRef& ref, ColumnPlace place)>;

struct SelectRequest {
  PredicateMap where;
  // The projection's positions in order; nullopt: every column.
  std::optional<std::vector<int64_t>> select;
  // nullopt: the road's default.
  std::optional<int64_t> limit;
};

// Reads the request of `body` (parsed by JsonRequest), in this order: the
// members, then "where" one member at a time (its condition's shape, then
// its column through `resolve`, then whether a condition on that column
// came before it), then "select" item by item, then "limit"; the first
// fault found is the one refused. `own` names the road's own members beside
// "where", "select" and "limit" (the desktop's "path" and "url"), which it
// reads itself.
SelectRequest read_select_request(const JsonWithNumbers& body, const ResolveColumn& resolve,
                                  std::initializer_list<std::string_view> own = {});

// The refusal of a member (or parameter) a request does not take: "unknown
// member 'wher'; a select takes 'where', 'select', 'limit'", where `noun` is
// "member" and `request` "a select", and the names are those listed.
SelectRefused unknown_member(std::string_view noun, std::string_view name, std::string_view request,
                             std::initializer_list<std::initializer_list<std::string_view>> takes);

// The statement of a SQL road's JSON body: the object store's POST /sql
// ({"sql": "..."}) and the vault's POST /query, which also takes the
// statement as "query". `names` are the members that may hold it, the
// statement's own name first. A member not among them ("limit", "mode",
// "SQL") would be passed over, and a statement under two of its names
// would be one of two; both are refused (SelectRefused: "unknown member
// 'limit'; a statement takes 'sql'", "give the statement as 'sql' or as
// 'query', not both"). The member holding the statement is returned (an
// empty text, null, false or 0 counting as not given), or nullptr when
// none does. `body` is an object.
const Json* statement_member(const Json& body, std::initializer_list<std::string_view> names);

// A "where" object alone, read as the select's member is; `numbers` is the
// document it belongs to, `named` how a refusal names the value.
PredicateMap read_where(const Json& where, const JsonWithNumbers& numbers, const ResolveColumn& resolve,
                        std::string_view named = "'where'");

}  // namespace qv5
