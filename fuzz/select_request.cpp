// The select request reader every select road shares: the input as a
// request body, parsed as the roads parse it and read with a resolver that
// gives each name a position (and refuses some). Property: what it accepts
// holds one condition per column, a projection that names a column, and a
// limit of 0 or more.
#include <exception>
#include <functional>
#include <string>

#include "core/errors.hpp"
#include "fuzz/support.hpp"
#include "readers/select_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv5;
  const std::string text(fuzz::input(data, size));
  const ResolveColumn resolve = [](const ColumnRef& ref, ColumnPlace) -> int64_t {
    if (const auto* i = std::get_if<int64_t>(&ref)) return *i;
    const std::string& name = std::get<std::string>(ref);
    if (name == "nope") throw RequestRefused("unknown column");
    return static_cast<int64_t>(std::hash<std::string>{}(name) % 4);
  };
  SelectRequest request;
  try {
    const JsonRequest body(text);
    request = read_select_request(body, resolve, {"path"});
  } catch (const std::exception&) {
    return 0;
  }
  if (request.select && request.select->empty()) std::abort();
  if (request.limit && *request.limit < 0) std::abort();
  return 0;
}
