// A Model Context Protocol server over a pair of byte streams.
//
// Framing: one JSON-RPC 2.0 message per line, UTF-8, in both directions; a
// line longer than MAX_LINE bytes is refused without being parsed. The output
// stream carries protocol messages only.
//
// Methods: "initialize" (server name, the tools capability, the negotiated
// protocol version), "ping", "tools/list" and "tools/call". Every message
// without an id is a notification and gets no answer, whatever its method.
// Errors: -32700 a line that is not JSON (or is too long), -32600 a message
// that is not a request, -32601 an unknown method, -32602 bad parameters (an
// unknown tool, a missing or mistyped argument, an argument the tool does not
// take). A tool that fails answers its call with isError true and the error's
// text; the session goes on.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv5::mcp {

using Json = nlohmann::ordered_json;

inline constexpr size_t MAX_LINE = size_t(16) << 20;
// The revisions of the initialize handshake that this server speaks, oldest
// first; a client asking for another one is offered the newest.
inline constexpr std::array<std::string_view, 4> PROTOCOL_VERSIONS{
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

enum class ParamType { String, Boolean };

struct Param {
  std::string name;
  ParamType type;
  // A parameter without a default is required.
  std::optional<Json> default_value;
  // Every value the tool takes, listed in the schema as its "enum"; empty
  // for any value of the type.
  std::vector<std::string> choices = {};
};

struct ToolSpec {
  std::string name;
  std::string description;
  std::vector<Param> params;
  // What the schema says of the parameters together (its "allOf"), such as
  // the values one parameter may take while another has a given value;
  // null for nothing.
  Json together = nullptr;
};

// What a call answers: its text, and whether the work it ran failed (the
// answer's "isError").
struct ToolResult {
  std::string text;
  bool failed = false;
};

// Called with an object holding every parameter of the tool, defaults
// applied and types checked. Returns the call's text and outcome; an
// exception fails the call.
using ToolFn = std::function<ToolResult(const Json& args)>;

// Called with the arguments as the client gave them when a call is refused
// before its tool runs (an unknown, missing or mistyped argument), so the
// tool can let go of what a peer waits on (a FIFO's reader at its output).
using RefusedFn = std::function<void(const Json& given)>;

class Server {
 public:
  Server(std::string name, std::string version);

  // Tools are listed in the order they were added.
  void add_tool(ToolSpec spec, ToolFn fn, RefusedFn refused = nullptr);

  // The answer to one line, or none (a notification, a client's response,
  // a blank line).
  std::optional<Json> handle_line(std::string_view line);

  // Answers every line of `in` on `out` until the input ends or the output
  // fails.
  void serve(std::istream& in, std::ostream& out, size_t max_line = MAX_LINE);

  // The line form of a message (no line end).
  static std::string encode(const Json& message);

 private:
  struct Tool {
    ToolSpec spec;
    ToolFn fn;
    RefusedFn refused;
  };

  Json initialize(const Json& params) const;
  Json list_tools() const;
  Json call_tool(const Json& params) const;
  // Lets the tool a refused tools/call names release what it holds for a
  // peer (`params` as the client gave them).
  void refused(const Json& params) const;

  std::string name_, version_;
  std::vector<Tool> tools_;
};

}  // namespace qv5::mcp
