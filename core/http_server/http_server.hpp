// The HTTP server layer that every service shares.
//
// One I/O thread (the one in run()) accepts connections and does every read
// and write asynchronously, so a connection that is idle, slow or half-sent
// costs a socket and a buffer, never a thread or a work slot. Only a request
// being handled takes one of `max_active_requests` work slots: its handler
// runs on a thread of its own; a request that finds every slot busy gets 503.
// Open connections are capped in total and per client address. At a cap, a
// new connection is admitted by closing one that holds no request in
// progress: one waiting for a head (just accepted, kept alive between
// requests, or a head not yet complete), from the same address at the cap
// per address and from any at the total cap, the one that has waited
// longest first; one whose request bytes are already in is spared. Only
// when every such connection is working (its head is in: a body being read,
// a handler running, a reply being written) does the new one get a short 503
// and is closed at once. So idle or slow clients cannot shut out a client
// that sends a request, even when all share one address (loopback).
//
// A request's head is read under a size limit (431) and two time limits,
// one for the whole head and one for a pause between its bytes (the
// connection is closed). Then the guard sees method, target and headers
// before any body byte is read and may answer at once (auth, method, path,
// declared length); it runs on the I/O thread and must not block. A declared
// body above `max_body_bytes` gets 413 without being read. The body is read
// under its own pair of limits (all of it, and a pause), so a client that
// trickles bytes is cut off as well. A chunked body's chunk lines and
// trailer are read within a bounded buffer (a line or trailer that does
// not fit is a malformed body, 400); its trailer fields go to
// Request::trailers. It is read whole before the handler
// runs or, with `stream_body`, handed to the handler through
// Request::read_body piece by piece into a sink of its own (a file), so that
// it is never held whole. A streamed request's handler runs once the head is
// in; read_body gives its work slot back while it waits for body bytes (64
// KiB at a time, or the rest), and takes one again, waiting for it if need
// be, before the sink runs. So a handler must not hold, across read_body, a
// lock that other handlers wait for; and a trickling body costs its handler
// a waiting thread, but no slot. The handler then answers, and the
// connection closes after the reply unless `keep_alive` keeps it for the next
// request.
//
// Content-Length is read strictly: ASCII digits with blanks around them and
// nothing else (no sign, no underscore), since lenient lengths are a form of
// request smuggling; anything else gets `bad_length_reply`. A length of more
// digits than 64 bits hold is above every limit and gets 413 like any other
// oversized body. Transfer-Encoding is read as strictly: a request body is
// framed by "chunked" alone (in any case); chunked missing, not last or
// given twice, or Transfer-Encoding in an HTTP/1.0 request, is 400, and
// another coding under the chunked ("gzip, chunked") 501, each closing the
// connection with the body unread.
//
// Replies carry the status line of `protocol` with the reason phrase,
// Server, Date, Content-Type (when the response names one), Content-Length
// (never on a 304, which has no body),
// the response's own header lines and "Connection: close". A reply to HEAD
// states the length of the body its handler built and carries none. A body
// made while it is sent (Response::stream) states its length up front, goes
// out a piece at a time from the handler's thread, and is cut short, the
// connection closed, when its producer fails. A
// malformed request gets 400 and a method outside `methods` 501, with an
// empty body unless the service answers them in its route's form
// (refusal_form); but a request whose request line could not be read gets
// no body and states none unless that line visibly starts with a method
// other than HEAD, since a HEAD's client would take a body for the next
// reply. A client that announced "Expect: 100-continue" gets the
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
  // pieces come as they arrive (at most 64 KiB each; the whole body within
  // body_timeout), only the first call reads, and it must be made before
  // the handler returns; otherwise `body` is handed over at once. Throws
  // BodyError when the body cannot be read whole.
  uint64_t read_body(const BodySink& sink) const;

  // Whether the client has gone: it closed the connection (its end of the
  // stream, as a client that gave up does), reset it, or the server closed
  // it. A long handler asks now and then and stops its work when it is true,
  // since nobody will read the answer. Cheap (one poll of the socket); false
  // for a request that was not made by the server (a test's, a library's).
  bool client_gone() const { return gone_probe ? gone_probe() : false; }

  // The trailer fields of a chunked body (name and value, in arrival
  // order), once read_body has returned; none for a body sent with a
  // length. A handler that reads what a trailer says (a checksum) takes it
  // from here: the fields are not among `headers`.
  Headers trailers() const { return trailer_reader ? trailer_reader() : Headers{}; }

  // Set by the server.
  std::function<uint64_t(const BodySink&)> body_reader;
  std::function<bool()> gone_probe;
  std::function<Headers()> trailer_reader;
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
  // A body made while it is sent (a decode handed out in pieces), so that it
  // is never held whole: with `stream` set, the head goes out with
  // Content-Length `stream_length`, then `stream` runs on the handler's
  // thread (still holding its work slot) and writes the body through the
  // writer it is given, which returns once its piece is sent and throws
  // StreamAborted when the client is gone or stalls past write_timeout. The
  // piece that completes the body is kept back until `stream` has returned:
  // then `stream` (with whatever it captured) is destroyed and the work slot
  // given back, and only then does that piece go out, so a client that has
  // the whole body finds the slots of its request free. If `stream` throws,
  // or writes other than `stream_length` bytes, the connection is cut at
  // once: the client sees a body shorter than its length, never a complete
  // one (a failure after the last byte included). A reply to HEAD does not
  // run it.
  std::function<void(const std::function<void(std::string_view)>&)> stream{};
  uint64_t stream_length = 0;
  // Why a 5xx reply was made (the error a handler caught), for the server's
  // log only: never sent.
  std::string cause{};
  // The handler has told this failure on standard error itself (once for
  // the thing that failed, not once per request): the server adds no line.
  bool cause_told = false;

  // The bytes the reply carries (none for a streamed body).
  std::string_view payload() const { return shared_body ? body_view : std::string_view(body); }
  // The Content-Length the reply states.
  uint64_t body_length() const { return stream ? stream_length : payload().size(); }
};

// A streamed reply's piece could not be sent: the client went away, stalled
// or the server stopped.
class StreamAborted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The refusals the layer makes of its own, before a handler has the
// request, each of which a service may answer in its route's form
// (ServerOptions::refusal_form).
enum class Refusal {
  head_too_large,   // 431: the head does not fit max_header_bytes
  bad_head,         // 400: a head that cannot be read or is not HTTP
  bad_length,       // bad_length_reply: a Content-Length that is no number
  unknown_coding,   // 501: a transfer coding under the chunked
  repeated_header,  // repeated_header_reply: one of single_headers twice
  method,           // 501: a method outside `methods`
  body_too_large,   // too_large_reply: a body above max_body_bytes
  bad_body,         // 400: a body that ended early or broke its framing
  busy,             // 503: every work slot is taken
};

struct ServerOptions {
  std::string host = "127.0.0.1";  // a numeric IPv4 or IPv6 address
  uint16_t port = 0;                // 0 picks a free port; see Server::port()
  // Requests handled at once (a handler running); waiting for a head or a
  // body does not count.
  size_t max_active_requests = 64;
  // Open connections, in all and from one client address; kept below the
  // process's open-file limit (raised to its hard limit when a server is
  // made). Environment: QV5_HTTP_MAX_CONNECTIONS,
  // QV5_HTTP_MAX_CONNECTIONS_PER_ADDRESS and QV5_HTTP_MAX_ACTIVE_REQUESTS
  // override these three when set.
  size_t max_open_connections = 4096;
  size_t max_connections_per_address = 256;
  size_t max_header_bytes = 8 * 1024;
  size_t max_body_bytes = 1024 * 1024;
  // Each for the whole head, body or reply.
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  // The longest pause between bytes of a head or a body
  // (QV5_HTTP_HEAD_STALL_SECONDS, QV5_HTTP_BODY_STALL_SECONDS override).
  std::chrono::milliseconds head_stall_timeout{10'000};
  std::chrono::milliseconds body_stall_timeout{30'000};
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
  // counts against the connection caps, not against max_active_requests.
  bool keep_alive = false;
  std::chrono::milliseconds idle_timeout{5'000};
  // The reply to a Content-Length that is not a non-negative decimal number.
  Response bad_length_reply{400, "", ""};
  // The reply to a declared body above max_body_bytes, when the guard let it
  // pass.
  Response too_large_reply{413, "", ""};
  // Header fields that name one value, so that a request sending one of
  // them twice says two things (two ranges, two bodies' types, two
  // credentials) and is refused before the guard sees it (names in any
  // case; single_header_names() by default). A service adds the fields of its
  // own protocol.
  std::vector<std::string> single_headers = single_header_names();
  // The reply to a request that sends one of `single_headers` more than
  // once, given that field's name as the table writes it; by default 400
  // with the sentence "the header NAME is given more than once".
  std::function<Response(std::string_view name)> repeated_header_reply{};
  // The form of every refusal the layer makes itself, before the handler
  // has the request (the replies above, and the bare ones for a head it
  // cannot read or that is too large, a coding under the chunked, a method
  // it does not serve, a body broken in its framing, every work slot
  // taken): given the request as far as its head was read, which refusal
  // it is, its status and a sentence saying why, a service answers it in
  // the form of the route the request names, so that a route that answers
  // its own errors in its own form answers these in it too; nullopt keeps
  // the layer's reply. The request's method and target are there whenever
  // its request line came whole, even one the layer refuses (an unknown
  // HTTP version, a word too many) or in a head too large: they are then
  // its first two words, enough to name the route; its fields only once
  // the whole head could be read. It runs on the server's own thread and
  // does no work.
  std::function<std::optional<Response>(const Request& req, Refusal refusal, int status, const std::string& why)>
      refusal_form{};

  // The header fields HTTP defines as holding one value (not a list a
  // client may split over lines, as If-Match and If-None-Match are):
  // Host, Content-Length, Content-Type, Content-MD5, Authorization, Range,
  // If-Range, If-Modified-Since, If-Unmodified-Since, Origin.
  static std::vector<std::string> single_header_names();
};

// Every 500, and every other 5xx whose response names a cause, leaves one
// line on standard error, unless its handler told it (`cause_told`): `error: 500 for "METHOD /path" from PEER: cause`
// (the query string left out: it may carry a signature). A handler's
// exception gives the cause ("Kind: message"). A server made while $TMPDIR
// (or every temporary directory) is unusable says so on standard error when
// it is made, since requests that need a temporary file go elsewhere or fail.

// An error as a cause for the log: "Kind: message" for the project's errors.
std::string failure_cause(const std::exception& e);

// Sees the request head (body still unread); an answer here ends the request.
using Guard = std::function<std::optional<Response>(const Request&)>;
// Answers a whole request. Exceptions, and an ExitRequest, become 500 with an
// empty body, except BodyError (above).
using Handler = std::function<Response(const Request&)>;

class Server {
 public:
  // Binds and listens at once; an address or port that cannot be bound is an
  // OSError, a QV5_HTTP_* setting that is not a positive whole number (of
  // seconds up to a day for the stall limits) a SettingError.
  Server(ServerOptions options, Handler handler, Guard guard = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound.
  uint16_t port() const;
  // The address actually bound ("127.0.0.1" by default).
  std::string address() const;
  // Serves until stop(); then closes every connection and returns without
  // waiting for handlers still running (their replies are dropped).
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

// The first of `names` (any case) that `headers` carry more than once, as
// `names` writes it; nullopt when each comes at most once.
std::optional<std::string> repeated_header(const Headers& headers, const std::vector<std::string>& names);

namespace detail {
// How a request head failed: a Content-Length that is not a plain decimal
// number (bad_length_reply), a transfer coding other than chunked under the
// chunked (501), or anything else that is not a well-formed head (400),
// a Transfer-Encoding whose last coding is not chunked among them.
enum class HeadFault { none, bad_length, malformed, unknown_coding };
// Reads a request head, its bytes up to and including the blank line, as the
// server does: method, target, headers and declared length go into `req`,
// which is left untouched on a fault.
HeadFault parse_request_head(std::string_view head, Request& req);
}  // namespace detail

}  // namespace qv5::http
