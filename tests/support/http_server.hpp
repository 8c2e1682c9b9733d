// A loopback HTTP/1.1 server for client tests: binds 127.0.0.1 on an
// ephemeral port, serves each connection on its own thread, and counts the
// requests it saw. Handlers return a reply; `serve_bytes` builds one for a
// byte string with optional Range support.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv5::testing {

// Bytes read from a connection are parsed into an HttpRequest, the test's handler turns that into
// an HttpReply, and the connection's worker writes it back and loops for the next request on the
// same socket. The accept thread, the workers and the test's own thread share the worker list and
// the request log under one mutex; the stop flag and the counter are atomics. The handler runs
// outside that mutex, so parallel connections can call it at the same time and it must guard any
// state it keeps. StallServer stands apart: it parses nothing and only holds the sockets it
// accepts.
struct HttpRequest {
  std::string method;
  std::string target;  // path with query
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  // `name` must be given in lower case, since serve() stores the keys that way. An absent header
  // gives nullopt, an empty one "".
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// serve() writes Content-Length and Connection itself, so a handler leaves both out of `headers`,
// which go out in order and unmerged.
struct HttpReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announce body.size() + extra in Content-Length, then close early.
  size_t short_by = 0;
  bool no_content_length = false;
  // Body bytes a second when set: the head goes at once, then the body a
  // byte at a time, as a server that trickles sends it (until the client
  // leaves or the server stops).
  int body_rate = 0;
};

enum class RangeMode { kHonour, kIgnore, kNoTotal, kNoContentRange };

// Reply for `data` at a request, honouring a "Range: bytes=a-b" header
// according to `mode`.
inline HttpReply serve_bytes(const HttpRequest& req, const std::string& data,
                             RangeMode mode = RangeMode::kHonour,
                             const std::string& content_type = "application/octet-stream") {
  HttpReply r;
  r.headers.push_back({"Content-Type", content_type});
  auto range = req.header("range");
  if (!range || mode == RangeMode::kIgnore) {
    r.body = data;
    return r;
  }
  unsigned long long a = 0, b = 0;
  // Both ends must be present: "bytes=5-" matches one number only and gets 416. So does any range
  // on empty data, which also keeps the size() - 1 below from wrapping.
  if (std::sscanf(range->c_str(), "bytes=%llu-%llu", &a, &b) != 2 || a >= data.size()) {
    r.status = 416;
    r.reason = "Range Not Satisfiable";
    return r;
  }
  // Both ends are inclusive. For 10 bytes of data, "bytes=4-99" is cut to 4-9, giving 6 bytes and
  // "bytes 4-9/10".
  if (b >= data.size()) b = data.size() - 1;
  r.status = 206;
  r.reason = "Partial Content";
  r.body = data.substr(a, b - a + 1);
  if (mode == RangeMode::kHonour)
    r.headers.push_back({"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) +
                                              "/" + std::to_string(data.size())});
  else if (mode == RangeMode::kNoTotal)
    r.headers.push_back(
        {"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/*"});
  return r;
}

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit HttpServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("test server cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and port_ is set; a throw above leaves no thread to
    // join.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~HttpServer() {
    // Set before the shutdown that wakes accept(), so that accept_loop() takes the failure as its
    // end and does not retry.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Once the acceptor is gone no worker can be added, so the swap below gets them all.
    acceptor_.join();
    // Joined outside the lock: a worker still answering a request takes it
    // to record what it saw.
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_.load(); }
  // Returns a copy, as workers may append while the caller reads.
  std::vector<HttpRequest> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool send_all(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a write to a client that has left into an error return; SIGPIPE would
      // end the test process. A partial send continues from `off`.
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void serve(int c) {
    // Lives across requests: bytes received past the end of one request begin the next.
    std::string buf;
    char tmp[65536];
    while (true) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(tmp, static_cast<size_t>(n));
      }
      HttpRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t le = head.find("\r\n");
      std::string line = head.substr(0, le);
      // The target lies between the first and the last space: "GET /a?x=1 HTTP/1.1" has them at 3
      // and 10, giving "/a?x=1".
      size_t s1 = line.find(' '), s2 = line.rfind(' ');
      req.method = line.substr(0, s1);
      req.target = line.substr(s1 + 1, s2 - s1 - 1);
      size_t pos = le == std::string::npos ? head.size() : le + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
          std::string k = h.substr(0, colon);
          for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          size_t v = colon + 1;
          while (v < h.size() && h[v] == ' ') ++v;
          // A repeated header name overwrites the earlier value.
          req.headers[k] = h.substr(v);
        }
        pos = e + 2;
      }
      size_t clen = 0;
      // Without a Content-Length the request is taken to have no body.
      if (auto cl = req.header("content-length")) clen = std::stoul(*cl);
      while (buf.size() < clen) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, clen);
      buf.erase(0, std::min(clen, buf.size()));
      // Counted and logged before the handler runs, so a client that has its reply finds the
      // request in requests() and seen().
      ++requests_;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(req);
      }
      HttpReply r = handler_(req);
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
      for (auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
      if (!r.no_content_length)
        out += "Content-Length: " + std::to_string(r.body.size() + r.short_by) + "\r\n";
      // Closing is what shows the client that a short body is cut off, or where a body without a
      // length ends.
      bool close_after = r.short_by > 0 || r.no_content_length || r.body_rate > 0;
      out += close_after ? "Connection: close\r\n\r\n" : "\r\n";
      if (r.body_rate > 0) {
        send_all(c, out);
        for (size_t i = 0; i < r.body.size() && !stop_; ++i) {
          // A rate of 20 pauses 50 ms before each byte. stop_ is checked between bytes, so
          // destruction need not wait for the whole body.
          std::this_thread::sleep_for(std::chrono::milliseconds(1000 / r.body_rate));
          if (!send_all(c, r.body.substr(i, 1))) break;
        }
        break;
      }
      // A HEAD reply still announces the body's length but carries no body.
      if (req.method != "HEAD") out += r.body;
      if (!send_all(c, out) || close_after) break;
    }
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  // Guards workers_ and seen_; mutable so that the const seen() can lock it.
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<HttpRequest> seen_;
};

// A loopback server that accepts every connection and never answers: what a
// client meets when a server hangs. Connections stay open until destruction.
class StallServer {
 public:
  StallServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("test server cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The destructor's shutdown makes accept() fail, which ends the thread.
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~StallServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // After the join nothing else adds to held_, so the loop needs no lock.
    acceptor_.join();
    for (int c : held_) ::close(c);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Can lag behind the clients: the kernel completes a connection from the listen queue before
  // accept() returns it.
  size_t accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> held_;
};

}  // namespace qv5::testing
