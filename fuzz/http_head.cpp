// The HTTP server's request head reader, its check of the fields a head may
// carry once, and the Range header reader of the services that serve byte
// ranges. The server hands the head reader the bytes
// up to and including the first blank line, at most max_header_bytes of them.
#include <strings.h>

#include <cstdlib>
#include <exception>
#include <limits>

#include "core/http_server/byte_range.hpp"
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
  if (qv5::http::detail::parse_request_head(head, req) != qv5::http::detail::HeadFault::none) return 0;
  // A field named once is never called repeated, and one named twice is.
  if (const auto twice = qv5::http::repeated_header(req.headers, defaults.single_headers)) {
    int seen = 0;
    for (const auto& field : req.headers) seen += strcasecmp(field.first.c_str(), twice->c_str()) == 0;
    if (seen < 2) std::abort();
    return 0;
  }
  const auto range = req.header("Range");
  for (const uint64_t total : {uint64_t{0}, uint64_t{1000}, std::numeric_limits<uint64_t>::max()}) {
    try {
      // A span that is read must lie inside the entity.
      if (const auto span = qv5::http::parse_byte_range(range, total))
        if (span->first > span->second || span->second >= total) std::abort();
    } catch (const std::exception&) {
    }
  }
  return 0;
}
