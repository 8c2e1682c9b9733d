// The agent tool server's request reader: the input as a session of request
// lines, answered by a server whose tools have the shapes of the real ones
// but run nothing.
#include <exception>
#include <sstream>

#include "fuzz/support.hpp"
#include "mcp_server/protocol.hpp"

namespace {

qv5::mcp::Server& server() {
  using qv5::mcp::Json;
  using qv5::mcp::Param;
  using qv5::mcp::ParamType;
  static qv5::mcp::Server s = [] {
    qv5::mcp::Server srv("qv5", "0");
    srv.add_tool({"compress", "",
                  {Param{"input_path", ParamType::String, std::nullopt},
                   Param{"domain", ParamType::String, Json("auto")},
                   Param{"queryable", ParamType::Boolean, Json(false)}}},
                 [](const Json& a) { return qv5::mcp::ToolResult{a.dump(), false}; });
    srv.add_tool({"fail", "", {}}, [](const Json&) -> qv5::mcp::ToolResult { throw std::runtime_error("failed"); });
    return srv;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(qv5::fuzz::input(data, size)));
  std::ostringstream out;
  // A small line limit, so that the refusal of long lines is reached too.
  server().serve(in, out, 4096);
  return 0;
}
