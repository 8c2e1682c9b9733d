/*
 * Answers JSON-RPC requests that arrive one per line, for tools registered beforehand. The serve
 * loop reads a line, handle_line parses it and picks the method, and the answer goes out encoded
 * on a line of its own before the next line is read, so a long tool call holds up whatever follows
 * it. Bad requests travel as RpcError up to handle_line, which makes them error answers, while a
 * tool's own exception becomes an ordinary result marked isError. The tool list is the state the
 * requests share; no record of initialize is kept, so the other methods work without it.
 */
#include "mcp_server/protocol.hpp"

#include <exception>
#include <istream>
#include <ostream>
#include <utility>

#include "core/errors.hpp"
#include "core/program.hpp"
#include "core/json.hpp"

namespace qv5::mcp {
namespace {

// JSON-RPC 2.0 fixes these values and clients act on them, so they are part of the wire format.
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;

// A request that gets an error answer instead of a result.
struct RpcError {
  int code;
  std::string message;
};

Json error_answer(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Json result_answer(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// These are JSON Schema type names: tools/list sends them and the mistyped-argument message quotes
// them. Whatever is not Boolean counts as a string here and in has_type, so a new ParamType needs
// a case in both.
const char* type_name(ParamType t) { return t == ParamType::Boolean ? "boolean" : "string"; }

bool has_type(const Json& v, ParamType t) {
  return t == ParamType::Boolean ? v.is_boolean() : v.is_string();
}

// Reads one line (without its line end) of at most `limit` bytes. A longer
// line is consumed to its end and reported as too long.
enum class LineRead { Line, TooLong, End };

// The limit is tested only when one more byte has to be stored, so a line of exactly `limit` bytes
// still passes; a trailing '\r' counts towards it. The newline test comes before the too-long
// skip, which is how an oversized line ends and the next one starts clean. A last line without a
// newline is still returned, and End follows on the next call.
LineRead read_line(std::streambuf& in, std::string& line, size_t limit) {
  line.clear();
  bool too_long = false;
  bool any = false;
  for (;;) {
    const int c = in.sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    any = true;
    if (c == '\n') break;
    if (too_long) continue;
    if (line.size() == limit) {
      too_long = true;
      line.clear();
      // Gives the memory back at once, since clear() alone would keep up to `limit` bytes
      // allocated while the rest is skipped.
      line.shrink_to_fit();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!any) return LineRead::End;
  if (too_long) return LineRead::TooLong;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineRead::Line;
}

}  // namespace

Server::Server(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {}

void Server::add_tool(ToolSpec spec, ToolFn fn, RefusedFn refused) {
  tools_.push_back({std::move(spec), std::move(fn), std::move(refused)});
}

// The indent of -1 gives the compact form, and line breaks inside strings are escaped, so a
// message never spans two lines and the framing holds.
std::string Server::encode(const Json& message) {
  // Tool texts are checked UTF-8 already; replacement keeps a stray byte in
  // an error text from ending the session.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json Server::initialize(const Json& params) const {
  if (!params.is_object() || !params.contains("protocolVersion") || !params["protocolVersion"].is_string())
    throw RpcError{INVALID_PARAMS, "Invalid params: initialize needs a protocolVersion string"};
  const std::string asked = params["protocolVersion"].get<std::string>();
  // Starts from the newest revision and changes it only on an exact match: a client asking for
  // "2025-03-26" gets that, one asking for "2024-01-01" gets "2025-11-25".
  std::string version(PROTOCOL_VERSIONS.back());
  for (std::string_view v : PROTOCOL_VERSIONS)
    if (v == asked) version = asked;
  return Json{{"protocolVersion", version},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", name_}, {"version", version_}}}};
}

Json Server::list_tools() const {
  Json tools = Json::array();
  for (const Tool& t : tools_) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const Param& p : t.spec.params) {
      Json prop{{"type", type_name(p.type)}};
      if (!p.choices.empty()) prop["enum"] = p.choices;
      // A parameter is either given a default or listed as required, the same test
      // checked_arguments uses to refuse a missing one.
      if (p.default_value)
        prop["default"] = *p.default_value;
      else
        required.push_back(p.name);
      properties[p.name] = std::move(prop);
    }
    Json schema{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)},
                {"additionalProperties", false}};
    if (!t.spec.together.is_null()) schema["allOf"] = t.spec.together;
    tools.push_back(Json{{"name", t.spec.name}, {"description", t.spec.description}, {"inputSchema", std::move(schema)}});
  }
  return Json{{"tools", std::move(tools)}};
}

// The arguments a call runs with: every parameter of the tool, defaults
// applied, types checked; an unknown, missing or mistyped one is refused.
Json checked_arguments(const ToolSpec& spec, const Json& given) {
  const std::string& name = spec.name;
  for (const auto& [key, value] : given.items()) {
    bool known = false;
    for (const Param& p : spec.params) known = known || p.name == key;
    if (!known) throw RpcError{INVALID_PARAMS, "Invalid params: " + name + " takes no argument '" + key + "'"};
  }
  Json args = Json::object();
  for (const Param& p : spec.params) {
    // Only an absent argument takes its default. One given as null counts as present and fails the
    // type check.
    if (!given.contains(p.name)) {
      if (!p.default_value) throw RpcError{INVALID_PARAMS, "Invalid params: missing required argument '" + p.name + "'"};
      args[p.name] = *p.default_value;
      continue;
    }
    const Json& v = given[p.name];
    if (!has_type(v, p.type))
      throw RpcError{INVALID_PARAMS,
                     "Invalid params: argument '" + p.name + "' must be a " + type_name(p.type)};
    args[p.name] = v;
  }
  return args;
}

void Server::refused(const Json& params) const {
  // handle_line can pass params that nothing has checked yet, so a wrong shape is ignored here
  // instead of raising a second error.
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) return;
  if (!params.contains("arguments") || !params["arguments"].is_object()) return;
  for (const Tool& t : tools_)
    if (t.spec.name == params["name"].get<std::string>() && t.refused) t.refused(params["arguments"]);
}

Json Server::call_tool(const Json& params) const {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
    throw RpcError{INVALID_PARAMS, "Invalid params: tools/call needs a tool name"};
  const std::string name = params["name"].get<std::string>();
  // The search runs to the end, so of two tools added under one name the later one answers.
  const Tool* tool = nullptr;
  for (const Tool& t : tools_)
    if (t.spec.name == name) tool = &t;
  if (!tool) throw RpcError{INVALID_PARAMS, "Unknown tool: " + name};

  Json given = Json::object();
  // Missing and null arguments both count as an empty object, so a tool whose parameters all have
  // defaults can be called without any.
  if (params.contains("arguments") && !params["arguments"].is_null()) {
    given = params["arguments"];
    if (!given.is_object()) throw RpcError{INVALID_PARAMS, "Invalid params: arguments must be an object"};
  }
  Json args = Json::object();
  // Checking stays outside the try block that runs the tool: a refused argument must reach the
  // client as an INVALID_PARAMS error, not as a tool result with isError.
  try {
    args = checked_arguments(tool->spec, given);
  } catch (const RpcError&) {
    refused(params);
    throw;
  }

  std::string text;
  bool failed = false;
  try {
    ToolResult r = tool->fn(args);
    text = std::move(r.text);
    failed = r.failed;
  } catch (const std::exception& e) {
    // The same one sentence a program gives, never an error's kind name.
    text = "error: " + error_sentence(e);
    failed = true;
  }
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", failed}};
}

std::optional<Json> Server::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  Json msg;
  try {
    msg = json_loads(line, JSON_MAX_DEPTH, DuplicateMembers::refuse);
  } catch (const DuplicateMember& e) {
    // Never the last of two without a word: the answer goes to the request
    // (its id read as the text gives it, where it is not the member named
    // twice), an argument named twice as the tool's invalid params.
    Json id = nullptr;
    // The second, lenient parse accepts the repeated member and serves to find the id. If that
    // fails too, or the id is neither a string nor an integer, the answer carries a null id.
    try {
      const Json lenient = json_loads(line);
      if (lenient.is_object() && !(e.parents().empty() && e.key() == "id")) id = lenient.value("id", Json());
      if (!id.is_string() && !id.is_number_integer()) id = nullptr;
    } catch (const JSONDecodeError&) {
    }
    // Matches only a name repeated directly inside params.arguments; a repeat at any other depth
    // is answered as an invalid request below.
    if (e.parents() == std::vector<std::string>{"params", "arguments"}) {
      try {
        const Json lenient = json_loads(line);
        if (lenient.is_object() && lenient.value("method", Json()) == "tools/call" && lenient.contains("params"))
          refused(lenient["params"]);
      } catch (const JSONDecodeError&) {
      }
      return error_answer(id, INVALID_PARAMS, "Invalid params: argument '" + e.key() + "' is given twice");
    }
    return error_answer(id, INVALID_REQUEST, std::string("Invalid Request: ") + e.what());
  } catch (const JSONDecodeError& e) {
    return error_answer(nullptr, PARSE_ERROR, std::string("Parse error: ") + e.what());
  }
  if (!msg.is_object()) return error_answer(nullptr, INVALID_REQUEST, "Invalid Request: not a JSON object");

  const bool has_id = msg.contains("id");
  Json id = has_id ? msg["id"] : Json(nullptr);
  // An explicit null id is refused here, not taken for a notification, and so is a fractional one
  // such as 1.5. The answer's id is null because the given one is unusable.
  if (has_id && !id.is_string() && !id.is_number_integer())
    return error_answer(nullptr, INVALID_REQUEST, "Invalid Request: id must be a string or an integer");
  // Tested before the notification case, so a message with neither id nor method is answered with
  // an error and a null id.
  if (!msg.contains("method")) {
    // A client's answer to a request of ours: this server sends none, so
    // there is nothing to match it with.
    if (has_id && (msg.contains("result") || msg.contains("error"))) return std::nullopt;
    return error_answer(id, INVALID_REQUEST, "Invalid Request: no method");
  }
  if (!has_id) return std::nullopt;  // notifications are never answered
  if (!msg["method"].is_string() || msg.value("jsonrpc", Json()) != "2.0")
    return error_answer(id, INVALID_REQUEST, "Invalid Request: needs \"jsonrpc\": \"2.0\" and a method name");

  const std::string method = msg["method"].get<std::string>();
  const Json params = msg.contains("params") ? msg["params"] : Json::object();
  try {
    if (method == "initialize") return result_answer(id, initialize(params));
    if (method == "ping") return result_answer(id, Json::object());
    if (method == "tools/list") return result_answer(id, list_tools());
    if (method == "tools/call") return result_answer(id, call_tool(params));
    return error_answer(id, METHOD_NOT_FOUND, "Method not found: " + method);
  } catch (const RpcError& e) {
    return error_answer(id, e.code, e.message);
  }
}

// Reads through the stream buffer directly, so the state flags of `in` are neither consulted nor
// set. An oversized line gets its error answer and the session continues.
void Server::serve(std::istream& in, std::ostream& out, size_t max_line) {
  std::streambuf* buf = in.rdbuf();
  if (!buf) return;
  std::string line;
  for (;;) {
    const LineRead r = read_line(*buf, line, max_line);
    if (r == LineRead::End) return;
    std::optional<Json> answer;
    if (r == LineRead::TooLong)
      answer = error_answer(nullptr, PARSE_ERROR,
                            "Parse error: message longer than " + std::to_string(max_line) + " bytes");
    else
      answer = handle_line(line);
    if (!answer) continue;
    out << encode(*answer) << '\n';
    // The client may be waiting for this answer before it sends more, so it cannot stay in the
    // buffer. Flushing also brings a failed write to light for the check that follows.
    out.flush();
    if (!out) return;
  }
}

}  // namespace qv5::mcp
