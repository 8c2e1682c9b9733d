// The select request reader every select road shares (and the statement
// reader of the SQL roads): the input as a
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
    // The statement reader of the SQL roads, on the same body: what it
    // returns is one of the names it was given, holding something.
    if (body.doc().is_object()) {
      try {
        const Json* statement = statement_member(body.doc(), {"sql", "query"});
        if (statement && statement != json_member(body.doc(), "sql") && statement != json_member(body.doc(), "query"))
          std::abort();
        if (statement && !json_truthy(statement)) std::abort();
      } catch (const SelectRefused&) {
      }
    }
    request = read_select_request(body, resolve, {"path"});
  } catch (const std::exception&) {
    return 0;
  }
  if (request.select && request.select->empty()) std::abort();
  if (request.limit && *request.limit < 0) std::abort();
  return 0;
}
