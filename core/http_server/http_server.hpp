// The HTTP server layer that every service shares.
//
// One accept loop; each connection gets a thread of its own, at most
// `max_connections` at once (beyond that: 503 and close). A request's head is
// read under a size limit (431) and a time limit (the connection is closed);
// then the guard sees method, target and headers before any body byte is
// read and may answer at once (auth, method, path, declared length). A
// declared body above `max_body_bytes` gets 413 without being read. The body
// is read under its own time limit (each limit covers the whole head or
// body, not each read, so a client trickling bytes is cut off as well), either whole before the handler runs or,
// with `stream_body`, by the handler itself through Request::read_body, piece
// by piece into a sink of its own (a file), so that it is never held whole.
// The handler then answers, and the connection closes after the reply
// unless `keep_alive` keeps it for the next request.
//
// Content-Length is read strictly: ASCII digits with blanks around them and
// nothing else (no sign, no underscore), since lenient lengths are a form of
// request smuggling; anything else gets `bad_length_reply`. A length of more
// digits than 64 bits hold is above every limit and gets 413 like any other
// oversized body.
//
// Replies carry the status line of `protocol` with the reason phrase,
// Server, Date, Content-Type (when the response names one), Content-Length,
// the response's own header lines and "Connection: close". A reply to HEAD
// states the length of the body its handler built and carries none. A
// malformed request gets 400 and a method outside `methods` 501, with an
// empty body. A client that announced "Expect: 100-continue" gets the
// interim 100 answer when its body is about to be read.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv5::http {

// Receives a request body piece by piece, in order.
using BodySink = std::function<void(std::string_view)>;

// A request body that could not be read whole: the client stalled past the
// body time limit, the connection ended early, the chunked framing was bad,
// or a chunked body grew beyond `max_body_bytes`. Handlers that catch errors
// must let it pass: the layer then answers (413, 400) or closes the
// connection unanswered (a stall).
class BodyError : public std::runtime_error {
 public:
  enum class Reason { timeout, too_large, malformed };
  BodyError(Reason reason, const std::string& message) : std::runtime_error(message), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// A request's header fields, name and value, in arrival order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first field of that name (case-insensitive), or nullopt.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query string, as sent
  Headers headers;     // in arrival order
  std::string body;    // the whole body; stays empty with ServerOptions::stream_body
  std::string peer;    // the client's address
  // The declared Content-Length; nullopt when absent (no body, or chunked).
  std::optional<uint64_t> content_length;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;

  // Hands the body to `sink` and returns its length. With stream_body the
  // pieces come as they arrive (the whole body within body_timeout), and
  // only the first call reads; otherwise `body` is handed over at once.
  // Throws BodyError when the body cannot be read whole.
  uint64_t read_body(const BodySink& sink) const;

  // Set by the server.
  std::function<uint64_t(const BodySink&)> body_reader;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";  // no Content-Type header when empty
  std::string body;
  // Further header lines, written in this order after Content-Length, or
  // before it with `length_last`.
  Headers headers{};
  bool length_last = false;
  // A body that lives elsewhere (a cached object shared with other requests):
  // when `shared_body` is set, `body_view` (bytes it keeps alive) is sent
  // instead of `body`, without a copy.
  std::shared_ptr<const void> shared_body{};
  std::string_view body_view{};

  // The bytes the reply carries.
  std::string_view payload() const { return shared_body ? body_view : std::string_view(body); }
};

struct ServerOptions {
  std::string host = "127.0.0.1";  // a numeric IPv4 or IPv6 address
  uint16_t port = 0;                // 0 picks a free port; see Server::port()
  size_t max_connections = 64;
  size_t max_header_bytes = 8 * 1024;
  size_t max_body_bytes = 1024 * 1024;
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  std::vector<std::string> methods = {"GET", "POST"};
  std::string server_name = "qv5";
  bool log_requests = false;  // one line per request on stdout
  // The handler reads the body itself (Request::read_body) instead of the
  // server reading it whole first.
  bool stream_body = false;
  // The version named in the status line of every reply.
  std::string protocol = "HTTP/1.0";
  // HTTP/1.1 persistent connections: after a reply that left nothing of the
  // request unread, an HTTP/1.1 client that did not ask to close gets the
  // next request read from the same connection, waiting at most
  // `idle_timeout` for it to begin. "Connection: close" is sent only on the
  // reply after which the connection closes (the client asked, an HTTP/1.0
  // client, a body left unread, a layer error). A kept-alive connection
  // holds its slot of max_connections.
  bool keep_alive = false;
  std::chrono::milliseconds idle_timeout{5'000};
  // The reply to a Content-Length that is not a non-negative decimal number.
  Response bad_length_reply{400, "", ""};
  // The reply to a declared body above max_body_bytes, when the guard let it
  // pass.
  Response too_large_reply{413, "", ""};
};

// Sees the request head (body still unread); an answer here ends the request.
using Guard = std::function<std::optional<Response>(const Request&)>;
// Answers a whole request. Exceptions, and an ExitRequest, become 500 with an
// empty body, except BodyError (above).
using Handler = std::function<Response(const Request&)>;

class Server {
 public:
  // Binds and listens at once; an address or port that cannot be bound is an
  // OSError.
  Server(ServerOptions options, Handler handler, Guard guard = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound.
  uint16_t port() const;
  // The address actually bound ("127.0.0.1" by default).
  std::string address() const;
  // Accepts connections until stop(); returns then without waiting for
  // requests in flight.
  void run();
  // Ends the accept loop; callable from any thread (and before run()).
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The standard reason phrase of a status ("OK", "Not Found"; "" if unknown).
std::string_view reason_phrase(int status);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date();
// A time in seconds since the epoch as an HTTP date.
std::string http_date(time_t when);

// True for a numeric loopback address (127.0.0.0/8, ::1).
bool is_loopback_address(const std::string& host);

// Compares two secrets in time independent of where they differ.
bool constant_time_equals(std::string_view a, std::string_view b);

namespace detail {
// How a request head failed: a Content-Length that is not a plain decimal
// number (bad_length_reply), or anything else that is not a well-formed head
// (400).
enum class HeadFault { none, bad_length, malformed };
// Reads a request head, its bytes up to and including the blank line, as the
// server does: method, target, headers and declared length go into `req`,
// which is left untouched on a fault.
HeadFault parse_request_head(std::string_view head, Request& req);
}  // namespace detail

}  // namespace qv5::http
