#include "core/http_server/http_server.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/settings.hpp"

namespace qv5::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string failure_cause(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->describe();
  return e.what();
}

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

std::vector<std::string> ServerOptions::single_header_names() {
  return {"Host",  "Content-Length", "Content-Type",      "Content-MD5",         "Authorization",
          "Range", "If-Range",       "If-Modified-Since", "If-Unmodified-Since", "Origin"};
}

std::optional<std::string> repeated_header(const Headers& headers, const std::vector<std::string>& names) {
  // A head holds few fields (its size is bounded): a count per name is cheap.
  for (const std::string& name : names) {
    int seen = 0;
    for (const auto& field : headers)
      if (iequals(field.first, name) && ++seen > 1) return name;
  }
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
    case 507: return "Insufficient Storage";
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

namespace {

using Clock = std::chrono::steady_clock;

// When read_body has nothing to hand over, it waits without a work slot until
// this much of the body has come (or the rest of it); pieces reach the sink
// at most this large.
constexpr size_t kBodyPiece = 64 * 1024;
// Body bytes read ahead of a streaming handler, at most.
constexpr size_t kReadAhead = 4 * kBodyPiece;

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

// Transfer-Encoding, read as strictly as Content-Length: where the body
// ends must be what this server and every hop before it agree on, or the
// bytes after one hop's idea of the end are read by the other as a next
// request. A request body is framed by chunked alone: chunked missing or not
// last leaves its length unknown (a server that read none would take the
// body for the next request), chunked twice is no framing, an HTTP/1.0
// message cannot carry it, and each is malformed; a coding under the
// chunked (gzip, chunked) is one this server cannot undo, and is refused
// rather than taken for the bytes it covers.
detail::HeadFault transfer_coding_fault(const HeadParser& parser) {
  const auto& msg = parser.get();
  std::vector<std::string_view> codings;
  bool named = false;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    named = true;
    std::string_view rest(f.value().data(), f.value().size());
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!named) return detail::HeadFault::none;
  if (msg.version() < 11 || codings.empty() || !parser.chunked() || !iequals(codings.back(), "chunked"))
    return detail::HeadFault::malformed;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    std::string_view name = codings[i].substr(0, codings[i].find(';'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (iequals(name, "chunked")) return detail::HeadFault::malformed;
  }
  return codings.size() > 1 ? detail::HeadFault::unknown_coding : detail::HeadFault::none;
}

// Puts `head` through `parser` (whose limits the caller set) and fills `req`
// from it; the parser then stands where the body begins. On a fault `req`
// holds what could be read: the method and target once the request line
// was (the parser reads it before any field), the fields once the whole
// head was, so that a refusal can be answered in the form its route uses.
detail::HeadFault read_head(HeadParser& parser, std::string head, Request& req) {
  const bool lengths_ok = check_lengths(head);
  beast::error_code ec;
  parser.put(asio::buffer(head), ec);
  if (!ec && !parser.is_header_done()) ec = bhttp::error::partial_message;
  auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  if (!ec)
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (!lengths_ok || ec == bhttp::error::bad_content_length) return detail::HeadFault::bad_length;
  if (ec) return detail::HeadFault::malformed;
  if (const auto fault = transfer_coding_fault(parser); fault != detail::HeadFault::none) return fault;
  if (auto len = parser.content_length()) req.content_length = *len;
  return detail::HeadFault::none;
}

bool is_token_char(char c) {
  static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) || kTokenMarks.find(c) != std::string_view::npos;
}

// Whether a request whose request line could not be read (`raw`, its head
// as far as it came) may be a HEAD: it is unless the line visibly starts
// with another method, a token ended by a blank. Its client may then read
// a body after the reply's head as the start of the next reply.
bool may_be_head(std::string_view raw) {
  size_t n = 0;
  while (n < raw.size() && is_token_char(raw[n])) ++n;
  if (n == 0 || n == raw.size() || (raw[n] != ' ' && raw[n] != '\t' && raw[n] != '\0')) return true;
  return raw.substr(0, n) == "HEAD";
}

// The method and target of a head the parser refused (an unknown HTTP
// version, a word too many in its request line) or could not take (too
// large): the first two words of its request line, when that line came
// whole and they can be a method (a token) and a target (visible
// characters). They choose only the form of the refusal.
void route_of_unread_head(std::string_view raw, Request& req) {
  const size_t eol = raw.find("\r\n");
  if (eol == std::string_view::npos) return;
  const std::string_view line = raw.substr(0, eol);
  const size_t gap = line.find(' ');
  if (gap == std::string_view::npos || gap == 0) return;
  const std::string_view method = line.substr(0, gap);
  const std::string_view rest = line.substr(gap + 1);
  const std::string_view target = rest.substr(0, rest.find(' '));
  if (target.empty()) return;
  for (const char c : method)
    if (!is_token_char(c)) return;
  for (const char c : target)
    if (c <= ' ' || c >= 0x7f) return;
  req.method = std::string(method);
  req.target = std::string(target);
}

bool expects_continue(const Request& req) {
  const auto e = req.header("Expect");
  return e && iequals(*e, "100-continue");
}

// The work slots: requests being handled, at most `limit` at once. A request
// that arrives when all are taken is refused; a handler that gave its slot
// back to wait for body bytes waits for one again, ahead of new requests.
class WorkSlots {
 public:
  explicit WorkSlots(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}
  bool try_take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (used_ >= limit_ || waiting_ > 0) return false;
    ++used_;
    return true;
  }
  void take() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return used_ < limit_; });
    --waiting_;
    ++used_;
  }
  void give() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --used_;
    }
    cv_.notify_one();
  }

 private:
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
  size_t waiting_ = 0;
};

// A streamed body between the I/O thread, which reads it, and the handler's
// thread, which takes it through read_body.
struct BodyChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;  // read, not yet taken
  bool done = false;    // the whole body has been read
  std::optional<BodyError::Reason> error;
  Headers trailers;        // a chunked body's, once it is done
  bool paused = false;     // the reader stopped with kReadAhead bytes pending
  bool abandoned = false;  // the handler has finished: read no further
  // The handler's thread only:
  bool started = false;  // read_body was called
  bool holding = false;  // the request holds a work slot

  bool ready(bool whole) const {
    return done || error || (!whole && pending.size() >= kBodyPiece);
  }
};

const char* body_error_text(BodyError::Reason reason) {
  switch (reason) {
    case BodyError::Reason::timeout: return "the request body stalled";
    case BodyError::Reason::too_large: return "the request body is too large";
    case BodyError::Reason::malformed: return "the request body ended early or is malformed";
  }
  return "the request body could not be read";
}

size_t env_count(const char* name, const char* unit, size_t fallback) {
  return static_cast<size_t>(count_setting(name, unit, static_cast<int64_t>(fallback)));
}

void apply_environment(ServerOptions& o) {
  o.max_open_connections = env_count("QV5_HTTP_MAX_CONNECTIONS", "connections", o.max_open_connections);
  o.max_connections_per_address =
      env_count("QV5_HTTP_MAX_CONNECTIONS_PER_ADDRESS", "connections", o.max_connections_per_address);
  o.max_active_requests = env_count("QV5_HTTP_MAX_ACTIVE_REQUESTS", "requests", o.max_active_requests);
  const auto seconds = [](const char* name, std::chrono::milliseconds fallback) -> std::chrono::milliseconds {
    if (const std::optional<std::chrono::seconds> s = seconds_setting(name)) return *s;
    return fallback;
  };
  o.head_stall_timeout = seconds("QV5_HTTP_HEAD_STALL_SECONDS", o.head_stall_timeout);
  o.body_stall_timeout = seconds("QV5_HTTP_BODY_STALL_SECONDS", o.body_stall_timeout);
}

// Every service reads these when it starts serving; checked when the
// program starts, before anything else.
const SettingCheck kConnectionSettingsChecked([] {
  ServerOptions o;
  apply_environment(o);
});

// Raises the soft open-file limit to the hard one (once per process) and
// returns the soft limit then in force.
size_t open_file_limit() {
  static const size_t limit = [] {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return size_t(1024);
    if (rl.rlim_cur < rl.rlim_max) {
      struct rlimit raised = rl;
      raised.rlim_cur = rl.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (rlim_t(1) << 30)) return size_t(1) << 30;
    return static_cast<size_t>(rl.rlim_cur);
  }();
  return limit;
}

}  // namespace

// A streamed reply between the handler's thread, which makes its body, and
// the I/O thread, which sends it: the head first, then one piece at a time.
struct ReplyStream {
  std::mutex mu;
  std::condition_variable cv;
  bool active = false;   // the handler made a streamed body for this request
  bool ready = false;    // the head went out
  bool busy = false;     // a piece is being sent
  bool failed = false;   // the client is gone: send nothing more
  bool keep = false;     // the connection may be kept once the body is out

  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    active = ready = busy = failed = keep = false;
  }
  void fail() {
    {
      std::lock_guard<std::mutex> lock(mu);
      failed = true;
    }
    cv.notify_all();
  }
};

class Connection;

struct ServerCore {
  ServerOptions opt;
  Handler handler;
  Guard guard;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_pause{ioc};
  uint16_t port = 0;
  size_t connection_cap = 0;  // max_open_connections within the file limit
  std::unique_ptr<WorkSlots> slots;
  std::mutex log_mutex;

  // Open connections, guarded by `mu`. A connection that holds no request
  // in progress (it waits for a head: just accepted, kept alive after a
  // reply, or a head not yet complete) is "waiting", ordered by when it began
  // to wait; at a cap the longest-waiting one gives way to a new connection.
  using WaitOrder = std::set<std::pair<uint64_t, uint64_t>>;  // (since, id)
  struct Open {
    std::weak_ptr<Connection> conn;
    std::string peer;
    uint64_t waiting_since = 0;  // 0: a request is in progress
  };
  struct Address {
    size_t count = 0;
    WaitOrder waiting;
  };
  std::mutex mu;
  bool stopped = false;  // run() has ended: nothing more is posted to ioc
  size_t open = 0;
  std::map<std::string, Address> per_address;
  WaitOrder waiting;
  uint64_t next_id = 0;
  uint64_t next_wait = 0;
  std::map<uint64_t, Open> live;

  std::string head_text(int status, const Response& r, bool close = true) const {
    std::string h = opt.protocol + " " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
    h += "Server: " + opt.server_name + "\r\n";
    h += "Date: " + http_date() + "\r\n";
    if (!r.content_type.empty()) h += "Content-Type: " + r.content_type + "\r\n";
    // A 304 names no length: one there would have to be the length of the
    // 200 reply it stands in for.
    const std::string length =
        status == 304 ? std::string() : "Content-Length: " + std::to_string(r.body_length()) + "\r\n";
    if (!r.length_last) h += length;
    for (const auto& [name, value] : r.headers) h += name + ": " + value + "\r\n";
    if (r.length_last) h += length;
    h += close ? "Connection: close\r\n\r\n" : "\r\n";
    return h;
  }

  // The cause of a failure the service answered, on standard error whether
  // requests are logged or not.
  void log_failure(const std::string& peer, const std::string& method, const std::string& target,
                   const Response& r) {
    if (r.status < 500 || r.cause_told || (r.status != 500 && r.cause.empty())) return;
    log_error(std::to_string(r.status) + " for", peer, method, target,
              r.cause.empty() ? std::string("(the handler gave no cause)") : r.cause);
  }
  // `what` happened to the request, for `cause`.
  void log_error(const std::string& what, const std::string& peer, const std::string& method,
                 const std::string& target, const std::string& cause) {
    const std::string path = target.substr(0, target.find('?'));
    std::string line = "error: " + what + " \"" + method + " " + path + "\" from " + peer + ": " + cause;
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    line += "\n";
    std::lock_guard<std::mutex> lock(log_mutex);
    std::cout << std::flush;
    std::cerr << line << std::flush;
  }

  void log(const std::string& peer, const std::string& method, const std::string& target, int status,
           size_t bytes) {
    if (!opt.log_requests) return;
    std::string line = peer + " \"" + method + " " + target + "\" " + std::to_string(status) + " " +
                       std::to_string(bytes) + "\n";
    std::lock_guard<std::mutex> lock(log_mutex);
    std::cout << line << std::flush;
  }

  // Runs `fn` on the I/O thread, unless the server has stopped.
  template <class Fn>
  void post(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mu);
    if (!stopped) asio::post(ioc, std::forward<Fn>(fn));
  }

  void accept_next(const std::shared_ptr<ServerCore>& self);
  void admit(const std::shared_ptr<ServerCore>& self, tcp::socket sock);
  // Marks a connection as waiting for a head (from now) or as holding a
  // request in progress.
  void set_waiting(uint64_t id, bool waiting_now) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = live.find(id);
    if (it == live.end()) return;
    unmark_waiting(it->first, it->second);
    if (waiting_now) {
      it->second.waiting_since = ++next_wait;
      waiting.emplace(it->second.waiting_since, id);
      per_address[it->second.peer].waiting.emplace(it->second.waiting_since, id);
    }
  }
  // With `mu` held.
  void unmark_waiting(uint64_t id, Open& c) {
    if (c.waiting_since == 0) return;
    waiting.erase({c.waiting_since, id});
    auto a = per_address.find(c.peer);
    if (a != per_address.end()) a->second.waiting.erase({c.waiting_since, id});
    c.waiting_since = 0;
  }
  // Stops counting a connection (closed, or given way to a new one); with
  // `mu` held. Address entries are left for the caller to prune.
  void uncount(std::map<uint64_t, Open>::iterator it) {
    unmark_waiting(it->first, it->second);
    --open;
    --per_address[it->second.peer].count;
    live.erase(it);
  }
  void prune(const std::string& peer) {
    auto a = per_address.find(peer);
    if (a != per_address.end() && a->second.count == 0 && a->second.waiting.empty()) per_address.erase(a);
  }
  void forget(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = live.find(id);
    if (it == live.end()) return;  // it gave way to a new connection
    const std::string peer = it->second.peer;
    uncount(it);
    prune(peer);
  }
  // Makes room for one more connection from `peer` under both caps by
  // closing connections that wait for a head, the longest-waiting first:
  // from `peer` at the cap per address, from anyone at the total cap. False
  // when every connection that would have to give way holds a request in
  // progress. With `mu` held; what gave way goes to `closing`, to be closed
  // once `mu` is released (`held` keeps alive what was looked at).
  bool make_room(const std::string& peer, std::vector<std::shared_ptr<Connection>>& closing,
                 std::vector<std::shared_ptr<Connection>>& held);
  void close_all();
};

struct Server::State : ServerCore {};

// One client connection, driven on the I/O thread; its handler runs on a
// thread of its own.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerCore> core, tcp::socket sock, std::string peer, uint64_t id)
      : core_(std::move(core)), opt_(core_->opt), stream_(std::move(sock)), peer_(std::move(peer)), id_(id) {}
  ~Connection() { core_->forget(id_); }

  void start() { next_request(); }

  // Whether the client has sent bytes the server has not read yet (its
  // request may be on the way in).
  bool has_unread_input() const {
    beast::error_code ec;
    const size_t n = stream_.socket().available(ec);
    return !ec && n > 0;
  }

  // Closes a connection that waits for a head so that a new one can be
  // admitted; nothing is in progress on it, so nothing is answered.
  void give_way() {
    close_socket();
  }

  // Whether the client has ended its side of the connection (or reset it),
  // asked from a handler's thread while the I/O thread may be using the
  // socket: only the descriptor is polled, under the lock that every close
  // takes, so it is never another connection's reused descriptor.
  bool peer_gone() {
    std::lock_guard<std::mutex> lock(close_mu_);
    if (closed_) return true;
    pollfd p{stream_.socket().native_handle(), POLLIN | POLLRDHUP, 0};
    if (p.fd < 0) return true;
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    // Readable without RDHUP: bytes of a body or of a next request, or an
    // end of stream on a kernel that does not report RDHUP.
    char c;
    return ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // The server stops: the connection closes, a handler waiting for body
  // bytes gets a BodyError.
  void shut() {
    close_socket();
    reply_stream_.fail();
    if (channel_) {
      {
        std::lock_guard<std::mutex> lock(channel_->mu);
        if (!channel_->done && !channel_->error) channel_->error = BodyError::Reason::timeout;
        channel_->abandoned = true;
      }
      channel_->cv.notify_all();
    }
  }

 private:
  void close_socket() {
    std::lock_guard<std::mutex> lock(close_mu_);
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  // What the handler's thread hands back.
  struct Outcome {
    Response response;
    std::optional<BodyError::Reason> body_error;
  };

  void next_request() {
    parser_ = std::make_unique<HeadParser>();
    parser_->header_limit(static_cast<uint32_t>(opt_.max_header_bytes));
    // No body limit while the head is read, so that the guard answers
    // first; the declared length is checked after it.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    req_ = Request{};
    req_.peer = peer_;
    body_done_ = true;
    reusable_ = reusable_fault_ = false;
    dispatched_ = handled_ = reading_ = false;
    reply_stream_.reset();
    channel_.reset();
    outcome_.reset();
    raw_.assign(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    // A kept-alive connection waits at most idle_timeout for the next
    // request to begin; the head's own limits run from its first byte.
    awaiting_ = !first_ && raw_.empty();
    first_ = false;
    core_->set_waiting(id_, true);
    const auto now = Clock::now();
    head_deadline_ = now + (awaiting_ ? std::min(opt_.idle_timeout, opt_.head_timeout) : opt_.head_timeout);
    scan_head(0);
  }

  void scan_head(size_t from) {
    const size_t end = raw_.find("\r\n\r\n", from);
    if (end != std::string::npos && end + 4 <= opt_.max_header_bytes) return on_head(end + 4);
    if (raw_.size() >= opt_.max_header_bytes)
      return refuse(Refusal::head_too_large, {431, "", ""}, "the request head is too large");
    const auto now = Clock::now();
    stream_.expires_at(awaiting_ ? head_deadline_ : std::min(head_deadline_, now + opt_.head_stall_timeout));
    const size_t room = std::min(head_piece_.size(), opt_.max_header_bytes - raw_.size());
    stream_.async_read_some(asio::buffer(head_piece_.data(), room),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->on_head_bytes(ec, n);
                            });
  }

  void on_head_bytes(beast::error_code ec, size_t n) {
    if (ec) {
      // A silent or vanished client gets no reply.
      if (ec == beast::error::timeout || ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted || raw_.empty())
        return;
      return refuse(Refusal::bad_head, {400, "", ""}, "the request head could not be read");
    }
    if (awaiting_) {
      awaiting_ = false;
      head_deadline_ = Clock::now() + opt_.head_timeout;
    }
    const size_t from = raw_.size() < 3 ? 0 : raw_.size() - 3;
    raw_.append(head_piece_.data(), n);
    scan_head(from);
  }

  void on_head(size_t head_len) {
    core_->set_waiting(id_, false);
    switch (read_head(*parser_, raw_.substr(0, head_len), req_)) {
      case detail::HeadFault::bad_length:
        return refuse(Refusal::bad_length, opt_.bad_length_reply,
                      "the request's Content-Length is not one whole number of bytes");
      case detail::HeadFault::malformed:
        return refuse(Refusal::bad_head, {400, "", ""}, "the request head is malformed");
      case detail::HeadFault::unknown_coding:
        return refuse(Refusal::unknown_coding, {501, "", ""},
                      "the request body's transfer coding is not one this server can undo");
      case detail::HeadFault::none: break;
    }
    if (raw_.size() > head_len) {
      const size_t rest = raw_.size() - head_len;
      buffer_.commit(asio::buffer_copy(buffer_.prepare(rest), asio::buffer(raw_.data() + head_len, rest)));
    }
    raw_.clear();
    auto& msg = parser_->get();
    body_done_ = parser_->is_done();
    // Which of two values was meant is not for the server to guess: a
    // second Range or Authorization would be read by one part of a service
    // and not by another.
    if (const auto twice = repeated_header(req_.headers, opt_.single_headers)) {
      reusable_ = false;
      const std::string why = "the header " + *twice + " is given more than once";
      if (opt_.repeated_header_reply)
        return refuse(Refusal::repeated_header, opt_.repeated_header_reply(*twice), why);
      return refuse(Refusal::repeated_header, {400, "text/plain; charset=utf-8", why + "\n"}, why);
    }

    bool allowed = false;
    for (const auto& m : opt_.methods) allowed = allowed || m == req_.method;
    if (!allowed)
      return refuse(Refusal::method, {501, "", ""}, "the method " + req_.method + " is not served here");

    // HTTP/1.1 keeps the connection unless the client asks to close it.
    reusable_ = opt_.keep_alive && msg.version() >= 11 && msg.keep_alive();
    if (core_->guard) {
      std::optional<Response> early;
      try {
        early = core_->guard(req_);
      } catch (...) {
        return;  // a guard that fails ends the connection unanswered
      }
      if (early) return reply(*early);
    }
    if (req_.content_length && *req_.content_length > opt_.max_body_bytes) {
      reusable_ = false;
      return refuse(Refusal::body_too_large, opt_.too_large_reply,
                    body_error_text(BodyError::Reason::too_large));
    }
    if (parser_->is_done()) return dispatch();
    channel_ = std::make_shared<BodyChannel>();
    parser_->body_limit(opt_.max_body_bytes);
    // A streamed body is read when the handler asks for it.
    if (opt_.stream_body) return dispatch();
    begin_body();
  }

  // Starts reading the body: the interim answer first if the client waits
  // for it.
  void begin_body() {
    if (handled_) return;
    body_deadline_ = Clock::now() + opt_.body_timeout;
    if (expects_continue(req_) && parser_->get().version() >= 11) {
      interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(opt_.write_timeout);
      asio::async_write(stream_, asio::buffer(interim_), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) return self->pump();
        // The client went away: nothing to answer.
        {
          std::lock_guard<std::mutex> lock(self->channel_->mu);
          self->channel_->error = BodyError::Reason::malformed;
        }
        self->channel_->cv.notify_all();
      });
      return;
    }
    pump();
  }

  // Reads the next piece of the body unless enough is waiting, the handler
  // is done, or the body is complete.
  void pump() {
    if (reading_ || handled_) return;
    {
      std::lock_guard<std::mutex> lock(channel_->mu);
      if (channel_->abandoned || channel_->done || channel_->error) return;
      if (opt_.stream_body && channel_->pending.size() >= kReadAhead) {
        channel_->paused = true;
        return;
      }
    }
    reading_ = true;
    if (body_piece_.empty()) body_piece_.resize(kBodyPiece);
    auto& body = parser_->get().body();
    body.data = body_piece_.data();
    body.size = body_piece_.size();
    body.more = true;
    // One deadline for the whole body, so that a client that sends a byte
    // now and then cannot hold the connection, and a shorter one per pause.
    stream_.expires_at(std::min(body_deadline_, Clock::now() + opt_.body_stall_timeout));
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->on_body_bytes(ec);
    });
  }

  void on_body_bytes(beast::error_code ec) {
    reading_ = false;
    if (ec == bhttp::error::need_buffer) ec = {};
    const size_t got = body_piece_.size() - parser_->get().body().size;
    bool ready = false;
    {
      std::lock_guard<std::mutex> lock(channel_->mu);
      channel_->pending.append(body_piece_.data(), got);
      if (!ec && parser_->is_done()) {
        channel_->done = true;
        // The parser adds a chunked body's trailer fields after the head's.
        size_t at = 0;
        for (const auto& f : parser_->get())
          if (at++ >= req_.headers.size()) channel_->trailers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      if (ec && !(handled_ && ec == asio::error::operation_aborted)) {
        // A timeout, or the server stopping, closes the connection unanswered.
        if (ec == beast::error::timeout || ec == asio::error::operation_aborted)
          channel_->error = BodyError::Reason::timeout;
        else if (ec == bhttp::error::body_limit) channel_->error = BodyError::Reason::too_large;
        else channel_->error = BodyError::Reason::malformed;
      }
      ready = channel_->ready(!opt_.stream_body);
    }
    if (ready) channel_->cv.notify_all();
    if (handled_) return finish();
    if (!dispatched_) {
      std::optional<BodyError::Reason> error;
      {
        std::lock_guard<std::mutex> lock(channel_->mu);
        error = channel_->error;
      }
      if (error) return body_failed(*error);
      if (ready) return dispatch();
    }
    pump();
  }

  // Hands the request to a handler thread, if a work slot is free.
  void dispatch() {
    dispatched_ = true;
    if (channel_) {
      if (opt_.stream_body) {
        std::weak_ptr<Connection> weak = weak_from_this();
        std::shared_ptr<ServerCore> core = core_;
        std::shared_ptr<BodyChannel> ch = channel_;
        req_.body_reader = [weak, core, ch](const BodySink& sink) { return read_streamed(weak, *core, *ch, sink); };
        req_.trailer_reader = [ch] {
          std::lock_guard<std::mutex> lock(ch->mu);
          return ch->done ? ch->trailers : Headers{};
        };
      } else {
        req_.body = std::move(channel_->pending);
        channel_->pending.clear();
        req_.trailer_reader = [trailers = std::move(channel_->trailers)] { return trailers; };
      }
    }
    {
      std::weak_ptr<Connection> weak = weak_from_this();
      req_.gone_probe = [weak] {
        const std::shared_ptr<Connection> self = weak.lock();
        return !self || self->peer_gone();
      };
    }
    if (!core_->slots->try_take()) return refuse_busy();
    if (channel_) channel_->holding = true;
    try {
      std::thread([self = shared_from_this()] { self->handle(); }).detach();
    } catch (const std::system_error&) {
      core_->slots->give();
      return refuse_busy();
    }
  }

  void refuse_busy() {
    reusable_ = false;
    if (channel_) {
      std::lock_guard<std::mutex> lock(channel_->mu);
      channel_->abandoned = true;
      body_done_ = channel_->done;
    }
    refuse(Refusal::busy, {503, "", ""}, "every worker is busy; please retry");
  }

  // On the handler's thread.
  void handle() {
    auto out = std::make_shared<Outcome>();
    std::function<void(const std::function<void(std::string_view)>&)> producer;
    try {
      out->response = core_->handler(req_);
      if (out->response.stream) {
        // The head states the length; a reply to HEAD sends no body.
        if (req_.method != "HEAD") producer = std::move(out->response.stream);
        out->response.stream = [](const std::function<void(std::string_view)>&) {};
      }
    } catch (const BodyError& e) {
      out->body_error = e.reason();
    } catch (const std::exception& e) {
      out->response = Response{500, "", ""};
      out->response.cause = failure_cause(e);
      out->body_error.reset();
      reusable_fault_ = true;
    } catch (const ExitRequest& e) {
      // A library's request to end the program (the engine's refusal of its
      // own output) ends only this request in a server.
      out->response = Response{500, "", ""};
      out->response.cause = "the request's work ended with status " + std::to_string(e.status);
      reusable_fault_ = true;
    }
    const bool holding = !channel_ || channel_->holding;
    if (producer && !out->body_error) {
      {
        std::lock_guard<std::mutex> lock(reply_stream_.mu);
        reply_stream_.active = true;
      }
      core_->post([self = shared_from_this(), out] { self->on_handled(std::move(*out)); });
      std::string last;
      bool whole = send_stream(producer, out->response.stream_length, last);
      // What the producer holds (a decode, a slot of the service's own) and
      // the work slot go before the last piece is handed to the socket: a
      // client that has the whole body finds them free for its next request.
      producer = nullptr;
      if (holding) core_->slots->give();
      if (whole && !last.empty()) whole = send_piece(last);
      core_->post([self = shared_from_this(), whole] { self->stream_sent(whole); });
      return;
    }
    producer = nullptr;
    if (holding) core_->slots->give();
    core_->post([self = shared_from_this(), out] { self->on_handled(std::move(*out)); });
  }

  // Waits, on the handler's thread, until the reply stream is no longer
  // `busy` (or the head is out, with `head`); false when it failed. The
  // server stopping ends the wait too.
  bool await_stream(bool head) {
    std::unique_lock<std::mutex> lock(reply_stream_.mu);
    while (true) {
      if (reply_stream_.failed) return false;
      if (head ? reply_stream_.ready : !reply_stream_.busy) return true;
      if (reply_stream_.cv.wait_for(lock, std::chrono::milliseconds(200)) == std::cv_status::timeout) {
        lock.unlock();
        bool stopped = false;
        {
          std::lock_guard<std::mutex> core_lock(core_->mu);
          stopped = core_->stopped;
        }
        lock.lock();
        if (stopped) reply_stream_.failed = true;
      }
    }
  }

  // Runs a streamed reply's producer once its head is out, each piece sent
  // before the next is made, except the piece that completes `length`: it
  // is kept in `last` for the caller to send once the producer has returned,
  // so a producer that fails after its last byte still leaves the body
  // short. True when it wrote exactly `length` bytes.
  bool send_stream(const std::function<void(const std::function<void(std::string_view)>&)>& producer,
                   uint64_t length, std::string& last) {
    if (!await_stream(true)) return false;
    uint64_t sent = 0;
    const auto writer = [&](std::string_view piece) {
      if (piece.empty()) return;
      if (piece.size() > length - sent) throw StreamAborted("a streamed body ran past its stated length");
      if (piece.size() == length - sent) {
        last.assign(piece);
      } else if (!send_piece(piece)) {
        throw StreamAborted("the client is gone");
      }
      sent += piece.size();
    };
    try {
      producer(writer);
    } catch (const StreamAborted&) {
      return false;  // the client's doing
    } catch (const std::exception& e) {
      core_->log_error("the reply was cut short for", peer_.empty() ? "-" : peer_, req_.method, req_.target,
                       failure_cause(e));
      return false;
    } catch (const ExitRequest& e) {
      core_->log_error("the reply was cut short for", peer_.empty() ? "-" : peer_, req_.method, req_.target,
                       "the request's work ended with status " + std::to_string(e.status));
      return false;
    }
    return sent == length;
  }

  // Sends one piece of a streamed body from the handler's thread and waits
  // until it is out; false when the client is gone.
  bool send_piece(std::string_view piece) {
    {
      std::lock_guard<std::mutex> lock(reply_stream_.mu);
      if (reply_stream_.failed) return false;
      reply_stream_.busy = true;
    }
    core_->post([self = shared_from_this(), piece] { self->write_piece(piece); });
    return await_stream(false);
  }

  // On the I/O thread: one piece of a streamed body, which the handler's
  // thread keeps alive until it is sent.
  void write_piece(std::string_view piece) {
    stream_.expires_after(opt_.write_timeout);
    asio::async_write(stream_, asio::buffer(piece.data(), piece.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        {
                          std::lock_guard<std::mutex> lock(self->reply_stream_.mu);
                          self->reply_stream_.busy = false;
                          if (ec) self->reply_stream_.failed = true;
                        }
                        self->reply_stream_.cv.notify_all();
                      });
  }

  // On the I/O thread, after a streamed body: the connection goes on as
  // after any reply when the body went out whole, and is cut otherwise so
  // that the client sees it end short of its length.
  void stream_sent(bool whole) {
    bool keep = false, failed = false;
    {
      std::lock_guard<std::mutex> lock(reply_stream_.mu);
      keep = reply_stream_.keep;
      failed = reply_stream_.failed;
    }
    if (!whole || failed) return close_socket();
    if (keep) return next_request();
    if (body_done_) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    drain(0);
  }

  // Request::read_body of a streamed request, on the handler's thread.
  static uint64_t read_streamed(const std::weak_ptr<Connection>& weak, ServerCore& core, BodyChannel& ch,
                                const BodySink& sink) {
    if (ch.started) return 0;
    ch.started = true;
    if (auto conn = weak.lock()) core.post([conn] { conn->begin_body(); });
    uint64_t total = 0;
    std::unique_lock<std::mutex> lock(ch.mu);
    while (true) {
      if (ch.pending.empty() && !ch.done && !ch.error) {
        // Nothing to work on: wait for bytes without a work slot.
        const bool gave = ch.holding;
        if (gave) {
          core.slots->give();
          ch.holding = false;
        }
        ch.cv.wait(lock, [&] { return ch.ready(false); });
        if (gave) {
          lock.unlock();
          core.slots->take();
          ch.holding = true;
          lock.lock();
        }
        continue;
      }
      std::string got = std::move(ch.pending);
      ch.pending.clear();
      const bool resume = std::exchange(ch.paused, false);
      const bool done = ch.done;
      const auto error = ch.error;
      lock.unlock();
      if (resume)
        if (auto conn = weak.lock()) core.post([conn] { conn->pump(); });
      for (size_t at = 0; at < got.size(); at += kBodyPiece)
        sink(std::string_view(got).substr(at, kBodyPiece));
      total += got.size();
      if (got.empty()) {
        if (error) throw BodyError(*error, body_error_text(*error));
        if (done) return total;
      }
      lock.lock();
    }
  }

  void on_handled(Outcome out) {
    handled_ = true;
    outcome_ = std::move(out);
    if (channel_) {
      std::lock_guard<std::mutex> lock(channel_->mu);
      channel_->abandoned = true;
    }
    if (reading_) {
      // The reply waits until the read ahead has stopped.
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    finish();
  }

  void finish() {
    Outcome out = std::move(*outcome_);
    outcome_.reset();
    if (out.body_error) return body_failed(*out.body_error);
    if (reusable_fault_) reusable_ = false;
    if (channel_) {
      // A body not read to its end stays on the connection.
      std::lock_guard<std::mutex> lock(channel_->mu);
      body_done_ = channel_->done;
    }
    reply(std::move(out.response));
  }

  void body_failed(BodyError::Reason reason) {
    body_done_ = false;
    switch (reason) {
      case BodyError::Reason::timeout: return;  // the connection closes unanswered
      case BodyError::Reason::too_large:
        return refuse(Refusal::body_too_large, opt_.too_large_reply, body_error_text(reason));
      case BodyError::Reason::malformed: return refuse(Refusal::bad_body, {400, "", ""}, body_error_text(reason));
    }
  }

  // A refusal of the layer's own: in the form the service gives the
  // request's route (ServerOptions::refusal_form), else `plain`. A head the
  // parser refused or never read still names its route when its request
  // line came whole.
  void refuse(Refusal refusal, Response plain, const std::string& why) {
    if (opt_.refusal_form) {
      if (req_.method.empty() && req_.target.empty()) route_of_unread_head(raw_, req_);
      if (std::optional<Response> formed = opt_.refusal_form(req_, refusal, plain.status, why))
        return reply(std::move(*formed));
    }
    reply(std::move(plain));
  }

  void reply(Response r) {
    // A request whose method was never read and may be a HEAD gets no body
    // and states none (a refusal of the layer's, so the connection closes).
    if (req_.method.empty() && may_be_head(raw_)) {
      Response bare{r.status, "", ""};
      bare.headers = std::move(r.headers);
      bare.length_last = r.length_last;
      bare.cause = std::move(r.cause);
      bare.cause_told = r.cause_told;
      r = std::move(bare);
    }
    core_->log(peer_, req_.method.empty() ? "-" : req_.method, req_.target.empty() ? "-" : req_.target, r.status,
               r.body_length());
    core_->log_failure(peer_.empty() ? "-" : peer_, req_.method.empty() ? "-" : req_.method,
                       req_.target.empty() ? "-" : req_.target, r);
    // Kept open only after a reply that left nothing unread; a layer error
    // (any reply not made by the handler or the guard) closes.
    const bool keep = reusable_ && body_done_;
    out_ = std::move(r);
    out_head_ = core_->head_text(out_.status, out_, !keep);
    bool streaming = false, orphaned = false;
    {
      std::lock_guard<std::mutex> lock(reply_stream_.mu);
      streaming = reply_stream_.active && out_.stream;
      // A layer's answer in place of the handler's has no body to stream.
      orphaned = reply_stream_.active && !streaming;
      if (orphaned) reply_stream_.failed = true;
    }
    if (orphaned) reply_stream_.cv.notify_all();
    const std::string_view body = req_.method == "HEAD" ? std::string_view() : out_.payload();
    const std::array<asio::const_buffer, 2> bytes{asio::buffer(out_head_), asio::buffer(body.data(), body.size())};
    stream_.expires_after(opt_.write_timeout);
    asio::async_write(stream_, bytes, [self = shared_from_this(), keep, streaming](beast::error_code ec, size_t) {
      self->out_ = Response{};
      if (streaming) {
        // The body follows from the handler's thread (stream_sent ends it).
        {
          std::lock_guard<std::mutex> lock(self->reply_stream_.mu);
          if (ec) self->reply_stream_.failed = true;
          self->reply_stream_.ready = true;
          self->reply_stream_.keep = keep;
        }
        self->reply_stream_.cv.notify_all();
        return;
      }
      if (ec) return;
      if (keep) return self->next_request();
      if (self->body_done_) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->drain(0);
    });
  }

  // After the reply, reads and drops what the client still sends (a body
  // that was refused unread) for a short while, so that closing the socket
  // with unread input does not reset the connection before the reply
  // arrived.
  void drain(size_t total) {
    if (total == 0) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.expires_after(std::chrono::milliseconds(500));
    }
    if (total >= (size_t(4) << 20)) return;
    if (body_piece_.empty()) body_piece_.resize(kBodyPiece);
    stream_.async_read_some(asio::buffer(body_piece_), [self = shared_from_this(), total](beast::error_code ec,
                                                                                         size_t n) {
      if (!ec) self->drain(total + n);
    });
  }

  std::shared_ptr<ServerCore> core_;
  const ServerOptions& opt_;
  beast::tcp_stream stream_;
  const std::string peer_;
  const uint64_t id_;
  // Bytes read past the current request's head: a body's next piece, or a
  // chunk line or trailer the parser needs whole, which may not grow it
  // past its limit.
  beast::flat_buffer buffer_{opt_.max_header_bytes + 2 * kBodyPiece};
  std::array<char, 4096> head_piece_{};
  std::vector<char> body_piece_;  // made when a body is first read

  // The current request.
  std::unique_ptr<HeadParser> parser_;
  Request req_;
  std::string raw_;  // its head as read so far
  bool first_ = true;
  bool awaiting_ = false;  // no byte of the next request yet
  Clock::time_point head_deadline_, body_deadline_;
  bool body_done_ = true;  // nothing of a body is left unread on the connection
  bool reusable_ = false;  // the request allows another on this connection
  bool reusable_fault_ = false;  // the handler failed: the connection closes
  bool dispatched_ = false, handled_ = false, reading_ = false;
  std::shared_ptr<BodyChannel> channel_;
  ReplyStream reply_stream_;
  // Taken by every close of the socket and by peer_gone().
  std::mutex close_mu_;
  bool closed_ = false;
  std::optional<Outcome> outcome_;
  std::string interim_;
  std::string out_head_;
  Response out_;
};

bool ServerCore::make_room(const std::string& peer, std::vector<std::shared_ptr<Connection>>& closing,
                           std::vector<std::shared_ptr<Connection>>& held) {
  while (true) {
    const auto a = per_address.find(peer);
    const bool address_full = a != per_address.end() && a->second.count >= opt.max_connections_per_address;
    if (!address_full && open < connection_cap) return true;
    const WaitOrder& order = address_full ? a->second.waiting : waiting;
    auto victim = live.end();
    for (const auto& [since, id] : order) {
      auto it = live.find(id);
      if (it == live.end()) continue;
      auto conn = it->second.conn.lock();
      // One whose request bytes are already in is about to be busy.
      if (conn && conn->has_unread_input()) {
        held.push_back(std::move(conn));
        continue;
      }
      if (conn) closing.push_back(std::move(conn));
      victim = it;
      break;
    }
    if (victim == live.end()) return false;
    const std::string victim_peer = victim->second.peer;
    uncount(victim);
    if (victim_peer != peer) prune(victim_peer);
  }
}

void ServerCore::admit(const std::shared_ptr<ServerCore>& self, tcp::socket sock) {
  beast::error_code ec;
  std::string peer;
  if (auto ep = sock.remote_endpoint(ec); !ec) peer = ep.address().to_string();
  uint64_t id = 0;
  bool over = false;
  std::vector<std::shared_ptr<Connection>> closing, held;
  {
    std::lock_guard<std::mutex> lock(mu);
    over = !make_room(peer, closing, held);
    if (over) {
      prune(peer);
    } else {
      ++open;
      ++per_address[peer].count;
      id = ++next_id;
      live[id].peer = peer;
    }
  }
  // Closed outside the lock: a connection's last owner may be here, and its
  // destructor takes the lock.
  for (auto& c : closing) c->give_way();
  closing.clear();
  held.clear();
  if (over) {
    // Every connection in the way is working: a short 503 without waiting on
    // the client, and closed.
    Response busy{503, "", ""};
    const std::string bytes = head_text(503, busy);
    sock.non_blocking(true, ec);
    asio::write(sock, asio::buffer(bytes), ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    log(peer.empty() ? "-" : peer, "-", "-", 503, 0);
    return;
  }
  std::shared_ptr<Connection> conn;
  try {
    conn = std::make_shared<Connection>(self, std::move(sock), peer, id);
  } catch (const std::exception&) {
    forget(id);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = live.find(id); it != live.end()) it->second.conn = conn;
  }
  conn->start();
}

void ServerCore::accept_next(const std::shared_ptr<ServerCore>& self) {
  acceptor.async_accept([self](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec.value() == ENFILE) {
      // Out of file descriptors: the connection stays in the backlog until
      // one is free; try again shortly rather than spin.
      self->accept_pause.expires_after(std::chrono::milliseconds(50));
      self->accept_pause.async_wait([self](beast::error_code e) {
        if (!e) self->accept_next(self);
      });
      return;
    }
    if (!ec) self->admit(self, std::move(sock));
    self->accept_next(self);
  });
}

void ServerCore::close_all() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
    for (auto& [id, c] : live)
      if (auto conn = c.conn.lock()) conns.push_back(std::move(conn));
  }
  for (auto& c : conns) c->shut();
}

Server::Server(ServerOptions options, Handler handler, Guard guard) : state_(std::make_shared<State>()) {
  // A write past the file-size limit (ulimit -f) then fails with EFBIG and
  // its request is answered as a failure; by default the signal would end
  // the service and every request it serves. Programs it starts begin with
  // the default action again (run_program).
  ::signal(SIGXFSZ, SIG_IGN);
  apply_environment(options);
  if (const auto problem = temp_dir_problem()) {
    std::cout << std::flush;
    std::cerr << "note: " << *problem << std::endl;
  }
  state_->opt = std::move(options);
  state_->handler = std::move(handler);
  state_->guard = std::move(guard);
  state_->slots = std::make_unique<WorkSlots>(state_->opt.max_active_requests);
  // Room for the files that handlers open besides the sockets.
  const size_t files = open_file_limit();
  const size_t spare = files > 512 ? 256 : files / 2;
  state_->connection_cap = std::max<size_t>(1, std::min(state_->opt.max_open_connections, files - spare));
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
  std::shared_ptr<ServerCore> core = state_;
  core->accept_next(core);
  core->ioc.run();
  // Later connection attempts are refused instead of waiting in the backlog;
  // open connections close, and the cancelled operations let go of what
  // they hold.
  beast::error_code ec;
  core->acceptor.close(ec);
  core->accept_pause.cancel();
  core->close_all();
  core->ioc.restart();
  core->ioc.poll();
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
