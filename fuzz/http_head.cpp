// The HTTP server's request head reader. The server hands it the bytes up to
// and including the first blank line, at most max_header_bytes of them.
#include "core/http_server/http_server.hpp"
#include "fuzz/support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv5::http::ServerOptions defaults;
  std::string head(qv5::fuzz::input(data, size));
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) head += "\r\n\r\n";
  else head.resize(end + 4);
  if (head.size() > defaults.max_header_bytes) return 0;
  qv5::http::Request req;
  if (qv5::http::detail::parse_request_head(head, req) == qv5::http::detail::HeadFault::none) {
    // What guards and handlers read first.
    req.header("Content-Type");
    req.header("Authorization");
  }
  return 0;
}
