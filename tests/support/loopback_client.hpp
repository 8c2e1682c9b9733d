// A raw TCP client on 127.0.0.1 for server tests: what it sends goes out as
// given, so a test can send any head, stall half-way or never send a body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace qv5::test {

// A loopback port that was free a moment ago, for a program that must be
// told its port before it starts.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A connected loopback socket, closed on scope exit.
class LoopbackClient {
 public:
  // From `source`, a loopback address such as "127.0.0.2", when given.
  explicit LoopbackClient(uint16_t port, const char* source = nullptr) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (source) {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &s.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~LoopbackClient() { ::close(fd_); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  // Sends all of `s`, or as much as the server takes before it closes.
  void send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Ends what this side sends (the server reads end of input).
  void close_write() { ::shutdown(fd_, SHUT_WR); }
  // Resets the connection: the close sends RST instead of FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  }
  // One reply on a connection kept open: the head and as many body bytes as
  // its Content-Length says (none after a HEAD request); what came within
  // `limit` when the reply is cut short.
  std::string read_reply(bool head_request = false,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto more = [&]() -> bool {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
      return true;
    };
    size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return std::exchange(pending_, std::string());
    size_t length = 0;
    const std::string head = pending_.substr(0, head_end);
    const size_t at = head.find("\r\nContent-Length: ");
    if (at != std::string::npos && !head_request) length = std::stoul(head.substr(at + 18));
    while (pending_.size() < head_end + 4 + length)
      if (!more()) return std::exchange(pending_, std::string());
    std::string reply = pending_.substr(0, head_end + 4 + length);
    pending_.erase(0, reply.size());
    return reply;
  }
  // Whether the server ends the connection within `limit` (what it sent
  // first is dropped).
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }
  // Everything until the server closes, or what came within `limit`.
  std::string read_all(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::string out = std::exchange(pending_, std::string());
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string pending_;  // bytes read past the last reply
};

}  // namespace qv5::test
