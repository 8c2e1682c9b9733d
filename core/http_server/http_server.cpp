#include "core/http_server/http_server.hpp"

#include <openssl/crypto.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>

#include "core/errors.hpp"

namespace qv5::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}


}  // namespace

std::string http_date() { return http_date(::time(nullptr)); }

std::string http_date(time_t when) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm t {};
  ::gmtime_r(&when, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
                months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const {
  return find_header(headers, name);
}

uint64_t Request::read_body(const BodySink& sink) const {
  if (body_reader) return body_reader(sink);
  if (!body.empty()) sink(body);
  return body.size();
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

bool is_loopback_address(const std::string& host) {
  beast::error_code ec;
  const auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // The length is not secret; the content is compared in full either way.
  const std::string_view& shorter = a.size() <= b.size() ? a : b;
  const bool same_size = a.size() == b.size();
  if (shorter.empty()) return same_size;
  const int diff = CRYPTO_memcmp(a.data(), b.data(), shorter.size());
  return same_size && diff == 0;
}

// ---------------------------------------------------------------------------

struct Server::State {
  ServerOptions opt;
  Handler handler;
  Guard guard;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::atomic<size_t> active{0};
  std::mutex log_mutex;

  std::string head_text(int status, const Response& r, bool close = true) const {
    std::string h = opt.protocol + " " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
    h += "Server: " + opt.server_name + "\r\n";
    h += "Date: " + http_date() + "\r\n";
    if (!r.content_type.empty()) h += "Content-Type: " + r.content_type + "\r\n";
    const std::string length = "Content-Length: " + std::to_string(r.payload().size()) + "\r\n";
    if (!r.length_last) h += length;
    for (const auto& [name, value] : r.headers) h += name + ": " + value + "\r\n";
    if (r.length_last) h += length;
    h += close ? "Connection: close\r\n\r\n" : "\r\n";
    return h;
  }

  void log(const std::string& peer, const std::string& method, const std::string& target, int status,
           size_t bytes) {
    if (!opt.log_requests) return;
    std::string line = peer + " \"" + method + " " + target + "\" " + std::to_string(status) + " " +
                       std::to_string(bytes) + "\n";
    std::lock_guard<std::mutex> lock(log_mutex);
    std::cout << line << std::flush;
  }

  void accept_next(const std::shared_ptr<State>& self);
  void serve_connection(tcp::socket sock);
};

namespace {

// Writes all of `head` and then `body` within the time limit, the body from
// where it lies; false when that failed.
bool write_bytes(beast::tcp_stream& stream, std::string_view head, std::string_view body,
                 std::chrono::milliseconds limit) {
  stream.expires_after(limit);
  beast::error_code ec;
  const std::array<asio::const_buffer, 2> bytes{asio::buffer(head), asio::buffer(body)};
  asio::async_write(stream, bytes, [&](beast::error_code e, size_t) { ec = e; });
  auto& ioc = static_cast<asio::io_context&>(stream.get_executor().context());
  ioc.restart();
  ioc.run();
  return !ec;
}

// After the reply, reads and drops what the client still sends (a body that
// was refused unread) for a short while, so that closing the socket with
// unread input does not reset the connection before the reply arrived.
void drain_input(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  auto& ioc = static_cast<asio::io_context&>(stream.get_executor().context());
  stream.expires_after(std::chrono::milliseconds(500));
  char buf[16384];
  size_t total = 0;
  while (total < (size_t(4) << 20)) {
    beast::error_code ec;
    size_t n = 0;
    stream.async_read_some(asio::buffer(buf), [&](beast::error_code e, size_t got) {
      ec = e;
      n = got;
    });
    ioc.restart();
    ioc.run();
    if (ec) break;
    total += n;
  }
}

// Checks every Content-Length line of a request head: its value must be
// ASCII digits with optional blanks (SP, HT) around them. A value of more
// digits than a 64-bit count holds is written back as the largest such count,
// which every body limit refuses. False when a value is malformed.
bool check_lengths(std::string& head) {
  static constexpr std::string_view kName = "content-length";
  size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    const size_t begin = line + 2;
    const size_t end = head.find("\r\n", begin);
    if (end == std::string::npos || end == begin) break;
    line = end;
    const size_t colon = head.find(':', begin);
    if (colon == std::string::npos || colon > end) continue;
    if (!iequals(std::string_view(head).substr(begin, colon - begin), kName)) continue;
    size_t v0 = colon + 1, v1 = end;
    while (v0 < v1 && (head[v0] == ' ' || head[v0] == '\t')) ++v0;
    while (v1 > v0 && (head[v1 - 1] == ' ' || head[v1 - 1] == '\t')) --v1;
    if (v0 == v1) return false;
    for (size_t i = v0; i < v1; ++i)
      if (head[i] < '0' || head[i] > '9') return false;
    size_t first = v0;
    while (first + 1 < v1 && head[first] == '0') ++first;
    if (v1 - first > 19) {
      const std::string most = std::to_string(std::numeric_limits<uint64_t>::max());
      head.replace(v0, v1 - v0, most);
      line = head.find("\r\n", v0);
    }
  }
  return true;
}

using HeadParser = bhttp::request_parser<bhttp::buffer_body>;

// Puts `head` through `parser` (whose limits the caller set) and fills `req`
// from it; the parser then stands where the body begins.
detail::HeadFault read_head(HeadParser& parser, std::string head, Request& req) {
  const bool lengths_ok = check_lengths(head);
  beast::error_code ec;
  parser.put(asio::buffer(head), ec);
  if (!ec && !parser.is_header_done()) ec = bhttp::error::partial_message;
  if (!lengths_ok || ec == bhttp::error::bad_content_length) return detail::HeadFault::bad_length;
  if (ec) return detail::HeadFault::malformed;
  auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (auto len = parser.content_length()) req.content_length = *len;
  return detail::HeadFault::none;
}

bool expects_continue(const Request& req) {
  const auto e = req.header("Expect");
  return e && iequals(*e, "100-continue");
}

}  // namespace

void Server::State::serve_connection(tcp::socket sock) {
  // The connection lives on an io_context of its own, so that its reads and
  // writes have time limits without touching the accept loop.
  asio::io_context cioc;
  beast::error_code ec;
  std::string peer;
  {
    auto ep = sock.remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string();
  }
  const auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) return;
  auto native = sock.release(ec);
  if (ec) return;
  tcp::socket own(cioc);
  own.assign(protocol, native, ec);
  if (ec) {
    ::close(native);
    return;
  }
  beast::tcp_stream stream(std::move(own));
  beast::flat_buffer buffer;  // bytes read past the current request
  auto run_io = [&] {
    cioc.restart();
    cioc.run();
  };

  // One request and its reply; true when the connection stays open for the
  // next one.
  auto serve_one = [&](bool first) -> bool {
  HeadParser parser;
  parser.header_limit(static_cast<uint32_t>(opt.max_header_bytes));
  // No body limit while the head is read, so that the guard answers first;
  // the declared length is checked after it.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());

  Request req;
  req.peer = peer;
  bool body_done = true;  // nothing of a body is left unread on the connection
  bool reusable = false;  // the request allows another on this connection
  auto reply = [&](const Response& r) -> bool {
    log(peer, req.method.empty() ? "-" : req.method, req.target.empty() ? "-" : req.target, r.status,
        r.payload().size());
    // Kept open only after a reply that left nothing unread; a layer error
    // (any reply not made by the handler or the guard) closes.
    const bool keep = reusable && body_done;
    const std::string_view body = req.method == "HEAD" ? std::string_view() : r.payload();
    if (!write_bytes(stream, head_text(r.status, r, !keep), body, opt.write_timeout)) return false;
    if (keep) return true;
    if (body_done) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      drain_input(stream);
    }
    return false;
  };

  // The head, up to its blank line, read whole before the parser sees it so
  // that its lengths can be checked first; the one deadline covers every
  // read of it (on a kept-alive connection the idle time limits the wait
  // for the next request).
  std::string raw(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  size_t head_len = 0;
  stream.expires_after(first || !raw.empty() ? opt.head_timeout : std::min(opt.idle_timeout, opt.head_timeout));
  asio::async_read_until(stream, asio::dynamic_buffer(raw, opt.max_header_bytes), "\r\n\r\n",
                         [&](beast::error_code e, size_t n) {
                           ec = e;
                           head_len = n;
                         });
  run_io();
  if (ec) {
    if (ec == asio::error::not_found) return reply({431, "", ""});
    if (ec == beast::error::timeout || ec == asio::error::eof || ec == asio::error::connection_reset || raw.empty())
      return false;  // a silent or vanished client gets no reply
    return reply({400, "", ""});
  }
  switch (read_head(parser, raw.substr(0, head_len), req)) {
    case detail::HeadFault::bad_length:
      return reply(opt.bad_length_reply);
    case detail::HeadFault::malformed:
      return reply({400, "", ""});
    case detail::HeadFault::none:
      break;
  }
  if (raw.size() > head_len) {
    const size_t rest = raw.size() - head_len;
    buffer.commit(asio::buffer_copy(buffer.prepare(rest), asio::buffer(raw.data() + head_len, rest)));
  }
  auto& msg = parser.get();
  body_done = parser.is_done();

  bool allowed = false;
  for (const auto& m : opt.methods) allowed = allowed || m == req.method;
  if (!allowed) return reply({501, "", ""});

  // HTTP/1.1 keeps the connection unless the client asks to close it.
  reusable = opt.keep_alive && msg.version() >= 11 && msg.keep_alive();
  if (guard) {
    if (auto early = guard(req)) return reply(*early);
  }
  if (req.content_length && *req.content_length > opt.max_body_bytes) {
    reusable = false;
    return reply(opt.too_large_reply);
  }

  // Reads the body into the sink piece by piece, all of it within
  // body_timeout: one deadline for the whole body, so a client that sends a
  // byte now and then cannot hold the connection. Only the first call reads.
  bool body_started = false;
  auto read_body = [&](const BodySink& sink) -> uint64_t {
    if (body_started) return 0;
    body_started = true;
    if (parser.is_done()) return 0;
    if (expects_continue(req) && msg.version() >= 11 &&
        !write_bytes(stream, "HTTP/1.1 100 Continue\r\n\r\n", {}, opt.write_timeout))
      throw BodyError(BodyError::Reason::malformed, "the client went away");
    parser.body_limit(opt.max_body_bytes);
    const auto deadline = std::chrono::steady_clock::now() + opt.body_timeout;
    uint64_t total = 0;
    std::vector<char> piece(64 * 1024);
    while (!parser.is_done()) {
      msg.body().data = piece.data();
      msg.body().size = piece.size();
      msg.body().more = true;
      stream.expires_at(deadline);
      bhttp::async_read_some(stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
      run_io();
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == beast::error::timeout) throw BodyError(BodyError::Reason::timeout, "the request body stalled");
      if (ec == bhttp::error::body_limit) throw BodyError(BodyError::Reason::too_large, "the request body is too large");
      if (ec) throw BodyError(BodyError::Reason::malformed, "the request body ended early or is malformed");
      const size_t got = piece.size() - msg.body().size;
      if (got) {
        total += got;
        sink(std::string_view(piece.data(), got));
      }
    }
    body_done = true;
    return total;
  };
  auto body_failed = [&](const BodyError& e) -> bool {
    body_done = false;
    switch (e.reason()) {
      case BodyError::Reason::timeout: return false;  // the connection was closed on timeout
      case BodyError::Reason::too_large: return reply(opt.too_large_reply);
      case BodyError::Reason::malformed: return reply({400, "", ""});
    }
    return false;
  };

  if (opt.stream_body) {
    req.body_reader = read_body;
  } else {
    try {
      read_body([&](std::string_view piece) { req.body.append(piece); });
    } catch (const BodyError& e) {
      return body_failed(e);
    }
  }

  Response r;
  try {
    r = handler(req);
  } catch (const BodyError& e) {
    return body_failed(e);
  } catch (const std::exception&) {
    r = Response{500, "", ""};
    reusable = false;
  } catch (const ExitRequest&) {
    // A library's request to end the program (the engine's refusal of its
    // own output) ends only this request in a server.
    r = Response{500, "", ""};
    reusable = false;
  }
  // A streamed body the handler left unread stays on the connection.
  if (opt.stream_body && !body_started && !parser.is_done()) body_done = false;
  return reply(r);
  };

  bool first = true;
  while (serve_one(first)) first = false;
}

void Server::State::accept_next(const std::shared_ptr<State>& self) {
  acceptor.async_accept([self](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (!ec) {
      if (self->active.load() >= self->opt.max_connections) {
        // Over the cap: a short 503 without waiting on the client.
        Response busy{503, "", ""};
        std::string bytes = self->head_text(503, busy);
        beast::error_code e;
        sock.non_blocking(true, e);
        asio::write(sock, asio::buffer(bytes), e);
        sock.shutdown(tcp::socket::shutdown_both, e);
        sock.close(e);
        self->log("-", "-", "-", 503, 0);
      } else {
        self->active.fetch_add(1);
        try {
          std::thread([self, s = std::move(sock)]() mutable {
            try {
              self->serve_connection(std::move(s));
            } catch (const std::exception&) {
              // A failure on one connection (out of memory, a throwing guard)
              // ends that connection only.
            } catch (const ExitRequest&) {
            }
            self->active.fetch_sub(1);
          }).detach();
        } catch (const std::system_error&) {
          self->active.fetch_sub(1);  // no thread: the socket closes unanswered
        }
      }
    }
    self->accept_next(self);
  });
}

Server::Server(ServerOptions options, Handler handler, Guard guard) : state_(std::make_shared<State>()) {
  state_->opt = std::move(options);
  state_->handler = std::move(handler);
  state_->guard = std::move(guard);
  beast::error_code ec;
  const auto addr = asio::ip::make_address(state_->opt.host, ec);
  if (ec) throw OSError(EINVAL, "invalid listen address: " + state_->opt.host, true);
  const tcp::endpoint ep(addr, state_->opt.port);
  auto& acc = state_->acceptor;
  auto fail = [&](const beast::error_code& e) {
    throw OSError(e.value(), "cannot listen on " + state_->opt.host + ":" + std::to_string(state_->opt.port) +
                                 ": " + e.message(),
                  true);
  };
  acc.open(ep.protocol(), ec);
  if (ec) fail(ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) fail(ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail(ec);
  state_->port = acc.local_endpoint().port();
}

Server::~Server() { stop(); }

uint16_t Server::port() const { return state_->port; }

std::string Server::address() const {
  beast::error_code ec;
  const auto ep = state_->acceptor.local_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

void Server::run() {
  state_->accept_next(state_);
  state_->ioc.run();
  // Later connection attempts are refused instead of waiting in the backlog;
  // the cancelled accept then lets go of the state it holds.
  beast::error_code ec;
  state_->acceptor.close(ec);
  state_->ioc.restart();
  state_->ioc.poll();
}

void Server::stop() {
  std::weak_ptr<State> weak = state_;
  asio::post(state_->ioc, [weak] {
    if (auto st = weak.lock()) {
      beast::error_code ec;
      st->acceptor.close(ec);
    }
  });
  state_->ioc.stop();
}

namespace detail {

HeadFault parse_request_head(std::string_view head, Request& req) {
  HeadParser parser;
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  Request read;
  const HeadFault fault = read_head(parser, std::string(head), read);
  if (fault == HeadFault::none) req = std::move(read);
  return fault;
}

}  // namespace detail

}  // namespace qv5::http
