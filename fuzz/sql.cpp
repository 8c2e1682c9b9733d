// The SQL compiler and the statement helpers that read the raw text, the
// command lines' range form (COL:LO:HI), whose refusal writes a statement
// of the text's own bounds, and a column name resolved among a header's
// names (the text's lines), made distinct as DuckDB names them.
#include <exception>
#include <vector>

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
  try {
    std::vector<qv5::Bytes> names;
    size_t at = 0;
    for (size_t nl = text.find('\n'); nl != qv5::BytesView::npos; at = nl + 1, nl = text.find('\n', at))
      names.emplace_back(text.substr(at, nl - at));
    const std::vector<qv5::Bytes> answering = qv5::detail::answering_names(names);
    if (answering.size() != names.size()) __builtin_trap();
    // Each answering name finds its own column (a few of them: each lookup
    // reads the whole header).
    for (size_t i = 0; i < answering.size() && i < 16; ++i)
      if (!answering[i].empty() && qv5::detail::answering_position(names, answering[i]) != static_cast<int64_t>(i))
        __builtin_trap();
    qv5::detail::answering_position(names, text.substr(at));
  } catch (const std::exception&) {
  }
  return 0;
}
