#include "core/http_server/http_server.hpp"

#include <openssl/crypto.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

std::string http_date() {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = ::time(nullptr);
  struct tm t {};
  ::gmtime_r(&now, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
                months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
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

  std::string head_text(int status, const Response& r) const {
    std::string h = "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
    h += "Server: " + opt.server_name + "\r\n";
    h += "Date: " + http_date() + "\r\n";
    if (!r.content_type.empty()) h += "Content-Type: " + r.content_type + "\r\n";
    h += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    h += "Connection: close\r\n\r\n";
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

// Writes one whole reply within the time limit; errors end the connection.
void write_reply(beast::tcp_stream& stream, const std::string& bytes, std::chrono::milliseconds limit) {
  stream.expires_after(limit);
  beast::error_code ec;
  asio::async_write(stream, asio::buffer(bytes), [&](beast::error_code e, size_t) { ec = e; });
  auto& ioc = static_cast<asio::io_context&>(stream.get_executor().context());
  ioc.restart();
  ioc.run();
  if (!ec) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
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
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(opt.max_header_bytes));
  // No body limit while the head is read, so that the guard answers first;
  // the declared length is checked after it.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());

  Request req;
  req.peer = peer;
  auto reply = [&](const Response& r) {
    std::string bytes = head_text(r.status, r) + r.body;
    log(peer, req.method.empty() ? "-" : req.method, req.target.empty() ? "-" : req.target, r.status,
        r.body.size());
    write_reply(stream, bytes, opt.write_timeout);
  };
  auto run_io = [&] {
    cioc.restart();
    cioc.run();
  };

  // The head.
  stream.expires_after(opt.head_timeout);
  bhttp::async_read_header(stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
  run_io();
  if (ec) {
    if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset)
      return;  // a silent or vanished client gets no reply
    if (ec == bhttp::error::header_limit) return reply({431, "", ""});
    if (ec == bhttp::error::bad_content_length) return reply(opt.bad_length_reply);
    return reply({400, "", ""});
  }
  auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  bool allowed = false;
  for (const auto& m : opt.methods) allowed = allowed || m == req.method;
  if (!allowed) return reply({501, "", ""});

  if (guard) {
    if (auto early = guard(req)) return reply(*early);
  }
  if (auto len = parser.content_length(); len && *len > opt.max_body_bytes) return reply({413, "", ""});

  // The body.
  if (!parser.is_done()) {
    parser.body_limit(opt.max_body_bytes);
    stream.expires_after(opt.body_timeout);
    bhttp::async_read(stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
    run_io();
    if (ec) {
      if (ec == beast::error::timeout) return;  // the connection was closed on timeout
      if (ec == bhttp::error::body_limit) return reply({413, "", ""});
      return reply({400, "", ""});
    }
  }
  req.body = std::move(parser.get().body());

  Response r;
  try {
    r = handler(req);
  } catch (const std::exception&) {
    r = Response{500, "", ""};
  }
  reply(r);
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

}  // namespace qv5::http
