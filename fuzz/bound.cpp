// The one reading of a bound in a column's type: a text of any bytes, alone
// and beside a number, on a column of whole numbers, decimals and text.
#include <exception>
#include <string>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "fuzz/support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(qv5::fuzz::input(data + 1, size - 1));
  const int type = data[0] % 3;  // T_TEXT, T_INT, T_DEC
  try {
    (void)qv5::detail::column_bound(qv5::PredValue(text), type, 0);
  } catch (const std::exception&) {
  }
  for (const qv5::Predicate& p : {qv5::Predicate::equals(text), qv5::Predicate::between(text, qv5::BigInt(100000)),
                                  qv5::Predicate::between(qv5::PredValue{}, text)}) {
    qv5::PredicateMap where;
    where.set(0, p);
    try {
      (void)qv5::QueryableColumnar::norm_predicates(where, {type});
    } catch (const std::exception&) {
    }
  }
  return 0;
}
