// qv5_desktop: a local web app on 127.0.0.1 that compresses uploaded files
// through the verification gate, builds search pages from them, and answers
// schema and range queries on local containers and, by HTTP range requests,
// on containers in a bucket.
//
// Every request passes, in this order, before any body byte is read:
//   1. the Host guard (403 "bad Host header"): Host must name the loopback
//      interface, which defeats DNS rebinding;
//   2. the Origin guard (403 "bad Origin header"): an Origin other than the
//      server's own, or Sec-Fetch-Site: cross-site, is a page of another site
//      (cross-site request forgery);
//   3. on every route but GET "/" and "/api/mode": in key mode the X-QV5-Key
//      check (401), in dev mode the session token X-QV5-Session (403), which
//      only the page served at "/" knows: a foreign page can neither read it
//      nor send a custom header without a CORS preflight, and no
//      Access-Control-* header is ever sent;
//   4. the declared length against the route's limit (413 "too large"):
//      MAX_QUERY_BODY for /api/query, checked here, and MAX_UPLOAD for the
//      uploads, checked by the server layer (max_body_bytes,
//      too_large_reply); a chunked body is held to the same limits while
//      it is read.
// Uploads stream into private temporary files as they arrive; the connection
// closes after every reply.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_server/http_server.hpp"
#include "core/json.hpp"

namespace qv5::desktop {

// The largest request body the app takes (the uploads).
inline constexpr uint64_t MAX_UPLOAD = uint64_t(1) << 31;
// The largest body of a query request: a few names, bounds and a path, read
// into memory whole, so far below the upload limit.
inline constexpr uint64_t MAX_QUERY_BODY = uint64_t(1) << 20;

// The configuration, set once before the server starts and only read after.
struct Config {
  std::optional<std::string> key;     // --key
  std::optional<std::string> outdir;  // --outdir, as typed
  bool dev = true;                    // no key, or an empty one
  // The server's own port, for the Origin guard.
  uint16_t port = 0;
  // 128 random bits in hex, written into the page; never printed.
  std::string session;
};

// An HTTP status with its JSON body.
struct RouteResult {
  int status = 200;
  Json body;
  // Why a 5xx was answered, for the server's log only (never sent).
  std::string cause{};
};

// The request's headers as the server delivers them (the first one of a name
// counts, names match without regard to case: http::find_header).
using Headers = http::Headers;

// Hands the request body to a sink and returns its length.
using BodySource = std::function<uint64_t(const http::BodySink&)>;

// --- guards ---------------------------------------------------------------

// Whether the Host header names the loopback interface.
bool host_ok(const Headers& headers);
// Whether the request may come from the page: no Origin or the server's own
// (http://127.0.0.1:PORT, http://localhost:PORT, http://[::1]:PORT), and not
// Sec-Fetch-Site: cross-site.
bool origin_ok(const Headers& headers, uint16_t port);
// Whether a keyed route may run: in key mode the X-QV5-Key value equals the
// key; in dev mode always (the session check stands beside it).
bool key_ok(const Headers& headers, const Config& cfg);
// Whether X-QV5-Session carries the session token (dev mode).
bool session_ok(const Headers& headers, const Config& cfg);

// --- request targets -------------------------------------------------------

// The path of a request target: without query, fragment, ";parameters" of the
// last segment and a leading "//authority"; not percent-decoded.
std::string target_path(std::string_view target);
// The query string of a request target ("" when none).
std::string target_query(std::string_view target);
// Every (name, value) of a query string in order, repeats and empty values
// kept ("url" and "url=" are both an empty url): what a request names is
// judged by the route, never dropped here. "+" is a blank and %-escapes are
// UTF-8 (invalid sequences become U+FFFD).
using QueryParams = std::vector<std::pair<std::string, std::string>>;
QueryParams parse_query(std::string_view query);

// --- routes ----------------------------------------------------------------

// What a read route raises when the container it opened or read is damaged
// (damaged_container): answered DAMAGED_CONTAINER_STATUS with
// NOT_A_VALID_CONTAINER, told apart from the request's own errors, which may
// be of the same kinds.
class ContainerDamaged : public Error {
 public:
  // `cause`: what the reader found, for the server's log.
  explicit ContainerDamaged(const std::string& cause) : Error(cause) {}
};

// {"error": message}, the message as UTF-8 text.
Json error_body(const std::string& message);

// The output directory: --outdir as typed, else ~/QV5.
std::string output_dir(const Config& cfg);
// The upload name: X-Filename percent-decoded as UTF-8 when it holds "%"
// (read one byte per character otherwise), cut after its last "/";
// "input.bin" when absent or empty. A name holding NUL or another control
// character, or "." or "..", is a ValueError.
std::string upload_name(const Headers& headers);
// in / out rounded to two places, exact ties to the even hundredth.
double ratio(uint64_t in_bytes, uint64_t out_bytes);

RouteResult api_mode(const Config& cfg);
// Every route that reads a container reads one, named once: a 'path' or a
// 'url' in the query string or the JSON body, or the uploaded body. Two of
// them in any mix (`path=A&path=B`, a url in the query string beside a path
// in the body, a path beside an upload) are refused 400 in one sentence
// naming where each was given; an empty 'path' or 'url' names nothing and is
// refused alike on every route. `params` are the request's query string.
RouteResult api_schema(const QueryParams& params);
RouteResult api_query(std::string_view body, const QueryParams& params = {});
RouteResult api_compress(const BodySource& body, const Headers& headers, const Config& cfg,
                         const QueryParams& params = {});
RouteResult api_page(const BodySource& body, const Headers& headers, const Config& cfg,
                     const QueryParams& params = {});

// --- server ----------------------------------------------------------------

// The page served at "/": the UI built in from ui.html (PAGE), with the
// session token filled in where "@QV5_SESSION@" marks it.
std::string page_html(const Config& cfg);
// One route of the app: a method and a path, what the request makes it
// read, and its handler.
struct Route {
  enum class Reads { nothing, container, upload };
  const char* method;
  const char* path;
  // `container`: a container the request names (a local path or a URL),
  // whose damage is answered DAMAGED_CONTAINER_STATUS.
  Reads reads;
  http::Response (*handle)(const http::Request& req, const Config& cfg);
};
// Every route the app answers; handle() answers any other 404.
const std::vector<Route>& routes();

// The guard and the handler of the server layer.
std::optional<http::Response> guard(const http::Request& req, const Config& cfg);
http::Response handle(const http::Request& req, const Config& cfg);
// The server layer's settings for the app: 127.0.0.1 only, HTTP/1.1,
// streamed bodies up to MAX_UPLOAD.
http::ServerOptions server_options(uint16_t port);

// The program: parses the arguments, binds, prints the banner, opens the
// browser unless --no-browser, and serves until the process is stopped.
int run(int argc, const char* const* argv);

}  // namespace qv5::desktop
