// The SQL compiler and the statement helpers that read the raw text.
#include <exception>

#include "fuzz/support.hpp"
#include "query/sql.hpp"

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
  return 0;
}
