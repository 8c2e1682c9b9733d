// The refusals the shared HTTP layer makes before a service has a request,
// as raw requests on one route, so that each service's test checks that
// every one reaches that route in the route's own form.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/loopback_client.hpp"

namespace qv5::test {

struct LayerRefusal {
  const char* what;
  std::string request;
  int status;
  std::string why;      // the layer's sentence
  std::string s3_code;  // the code of the S3 error document it becomes
  bool head = false;    // a HEAD request: the reply carries no body
  // A refusal the services answer with a reply of their own
  // (ServerOptions::bad_length_reply), not with the layer's sentence.
  bool own_reply = false;
  // A HEAD whose request line the layer cannot read: its method unread,
  // the reply carries no body and states none.
  bool bare = false;
};

// Each of the layer's refusals of a request for `target` (a path, with a
// query if need be).
inline std::vector<LayerRefusal> layer_refusals(const std::string& target) {
  const std::string malformed = "the request head is malformed";
  const std::string too_large = "the request head is too large";
  std::string many;
  for (int i = 0; many.size() < 400 * 1024; ++i) many += "X-Field-" + std::to_string(i) + ": value\r\n";
  return {
      {"an HTTP version the server does not speak", "GET " + target + " HTTP/9.9\r\n\r\n", 400, malformed,
       "InvalidRequest"},
      {"a word after the version", "POST " + target + " HTTP/1.1 extra\r\nContent-Length: 0\r\n\r\n", 400,
       malformed, "InvalidRequest"},
      {"a HEAD in HTTP/2's spelling", "HEAD " + target + " HTTP/2\r\n\r\n", 400, malformed, "InvalidRequest", true},
      {"a field line of 200 KB", "GET " + target + " HTTP/1.1\r\nX-Long: " + std::string(200 * 1024, 'a') +
                                      "\r\n\r\n",
       431, too_large, "RequestHeaderSectionTooLarge"},
      {"400 KB of fields", "GET " + target + " HTTP/1.1\r\n" + many + "\r\n", 431, too_large,
       "RequestHeaderSectionTooLarge"},
      {"a HEAD with a head too large", "HEAD " + target + " HTTP/1.1\r\n" + many + "\r\n", 431, too_large,
       "RequestHeaderSectionTooLarge", true},
      {"a Content-Length that is no number", "GET " + target + " HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400,
       "the request's Content-Length is not one whole number of bytes", "InvalidArgument", false, true},
      {"a coding under the chunked", "POST " + target + " HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       501, "the request body's transfer coding is not one this server can undo", "NotImplemented"},
      {"a method no service serves", "PATCH " + target + " HTTP/1.1\r\n\r\n", 501,
       "the method PATCH is not served here", "NotImplemented"},
      {"a HEAD whose request line is too long", "HEAD " + target + std::string(200 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
       431, too_large, "", true, false, true},
      {"a HEAD with a tab after it", "HEAD\t" + target + " HTTP/1.1\r\n\r\n", 400, malformed, "", true, false, true},
      {"a HEAD with a NUL in its line", "HEAD " + target + std::string(1, '\0') + " HTTP/1.1\r\n\r\n", 400,
       malformed, "", true, false, true},
      {"a HEAD with two spaces after it", "HEAD  " + target + " HTTP/1.1\r\n\r\n", 400, malformed, "", true, false,
       true},
  };
}

// A whole reply as the server sent it before closing.
struct RawReply {
  int status = 0;
  std::string head;  // the status line and fields, each line ending in CRLF
  std::string body;

  // Whether the head carries this field line ("Name: value").
  bool has(const std::string& field) const { return head.find("\r\n" + field + "\r\n") != std::string::npos; }
  // Whether it carries no body and states none, with no Content-Type.
  bool bare() const {
    return has("Content-Length: 0") && head.find("\r\nContent-Type:") == std::string::npos && body.empty();
  }
};

// Sends `request` on a connection of its own and reads until the server
// closes it.
inline RawReply exchange_raw(uint16_t port, const std::string& request) {
  LoopbackClient client(port);
  client.send(request);
  const std::string raw = client.read_all(std::chrono::seconds(60));
  RawReply r;
  const size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  r.head = raw.substr(0, end + 2);
  r.body = raw.substr(end + 4);
  return r;
}

}  // namespace qv5::test
