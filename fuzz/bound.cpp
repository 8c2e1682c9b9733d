// The one reading of a bound in a column's type: a text of any bytes, alone
// and beside a number, on a column of whole numbers, decimals and text, and
// on one of dates, timestamps and timestamps with a zone (the bound's cast,
// the value a cell holds, the judgement of a column of such values).
#include <exception>
#include <string>
#include <vector>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "fuzz/support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(qv5::fuzz::input(data + 1, size - 1));
  const int pick = data[0] % 6;
  const int type = pick < 3 ? pick : qv5::T_TEXT;  // T_TEXT, T_INT, T_DEC
  static const qv5::TimeKind kKinds[] = {qv5::TimeKind::date, qv5::TimeKind::timestamp,
                                         qv5::TimeKind::timestamptz};
  const std::vector<qv5::TimeKind> times = {pick < 3 ? qv5::TimeKind::none : kKinds[pick - 3]};
  try {
    (void)qv5::detail::column_bound(qv5::PredValue(text), type, 0);
  } catch (const std::exception&) {
  }
  for (const qv5::TimeKind kind : kKinds) {
    try {
      (void)qv5::detail::time_bound(qv5::PredValue(text), kind, 0);
    } catch (const std::exception&) {
    }
    (void)qv5::detail::time_value(text, kind);
  }
  // The text's lines as a column's values, in order.
  qv5::detail::TimeJudge judge;
  for (size_t at = 0; at <= text.size();) {
    const size_t nl = std::min(text.find('\n', at), text.size());
    if (nl > at) judge.add(std::string_view(text).substr(at, nl - at));
    at = nl + 1;
  }
  (void)judge.kind();
  for (const qv5::Predicate& p : {qv5::Predicate::equals(text), qv5::Predicate::between(text, qv5::BigInt(100000)),
                                  qv5::Predicate::between(qv5::PredValue{}, text)}) {
    qv5::PredicateMap where;
    where.set(0, p);
    try {
      (void)qv5::QueryableColumnar::norm_predicates(where, {type}, times);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
