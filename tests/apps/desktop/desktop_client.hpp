// A client of the qv5_desktop program for the end-to-end tests: the program
// started on a port of its own choosing, and requests sent over raw
// sockets so that every header (Host, Origin, Content-Length) can be
// anything.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::desktop_client {

inline const std::string kDesktop = std::string(QV5_BIN_DIR) + "/qv5_desktop";

struct Reply {
  int status = 0;
  std::string head, body;
  Json json() const { return json_loads(body); }
  std::string error() const { return json().value("error", std::string("<none>")); }
};

// Sends `bytes` on a new connection and reads until the server closes. The
// wait is generous: a page of a large document takes a minute or more under
// the sanitizers on a loaded machine.
inline Reply send_raw(int port, const std::string& bytes) {
  Reply r;
  test::LoopbackClient client(static_cast<uint16_t>(port));
  if (!client.connected()) return r;
  client.send(bytes);
  const std::string in = client.read_all(std::chrono::milliseconds(600'000));
  const size_t split = in.find("\r\n\r\n");
  r.head = in.substr(0, split);
  r.body = split == std::string::npos ? "" : in.substr(split + 4);
  if (in.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(in.substr(9, 3));
  return r;
}

using Hdrs = std::vector<std::pair<std::string, std::string>>;

// One request with a loopback Host (unless `headers` names one) and a
// Content-Length for the body (unless `headers` names one).
inline Reply request(int port, const std::string& method, const std::string& target, const Hdrs& headers = {},
                     const std::string& body = "") {
  std::string head = method + " " + target + " HTTP/1.1\r\n";
  bool host = false, length = false;
  for (const auto& [k, v] : headers) {
    head += k + ": " + v + "\r\n";
    host = host || k == "Host";
    length = length || k == "Content-Length";
  }
  if (!host) head += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!length && method == "POST") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return send_raw(port, head + "\r\n" + body);
}

// A running qv5_desktop with its port and session token; uploads go to
// `outdir`, its temporary files to `tmp`.
class Desktop {
 public:
  // `extra`: arguments after the defaults; `env`: settings of its own.
  explicit Desktop(const std::vector<std::string>& extra = {}, std::vector<std::string> env = {})
      : program_(kDesktop, args(extra), with_tmp(std::move(env))) {
    banner = program_.line();
    const size_t colon = banner.rfind(':', banner.find("  (auth="));
    if (colon != std::string::npos) port = std::atoi(banner.c_str() + colon + 1);
    const std::string page = request(port, "GET", "/").body;
    const size_t at = page.find("name=\"qv5-session\" content=\"");
    if (at != std::string::npos) session = page.substr(at + 28, 32);
  }
  // The headers a request from the page carries.
  Hdrs from_page(Hdrs more = {}) const {
    more.push_back({"X-QV5-Session", session});
    return more;
  }
  Reply get(const std::string& target, const Hdrs& h = {}) const { return request(port, "GET", target, from_page(h)); }
  Reply post(const std::string& target, const std::string& body, const Hdrs& h = {}) const {
    return request(port, "POST", target, from_page(h), body);
  }
  pid_t pid() const { return program_.pid(); }

  test::TempDir out, tmp;
  std::string banner, session;
  int port = 0;

 private:
  std::vector<std::string> with_tmp(std::vector<std::string> env) const {
    env.push_back("TMPDIR=" + tmp.dir());
    return env;
  }
  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a{"--port", "0", "--no-browser", "--outdir", out.dir()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  test::ServiceProgram program_;
};

}  // namespace qv5::desktop_client
