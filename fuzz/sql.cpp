// The SQL compiler and the statement helpers that read the raw text, and
// the command lines' range form (COL:LO:HI), whose refusal writes a
// statement of the text's own bounds.
#include <exception>

#include "fuzz/support.hpp"
#include "query/sql.hpp"
#include "readers/reader_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv5::BytesView text = qv5::fuzz::input(data, size);
  try {
    qv5::compile_sql(text);
  } catch (const std::exception&) {
  }
  try {
    qv5::detail::select_list_text(text);
  } catch (const std::exception&) {
  }
  try {
    if (const auto range = qv5::detail::colon_range(text)) {
      qv5::detail::check_colon_range(*range, qv5::T_INT);
      qv5::detail::check_colon_range(*range, qv5::T_TEXT);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
