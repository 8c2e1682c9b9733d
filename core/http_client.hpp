// A small HTTP client over libcurl for range reads and downloads.
//
// Only http and https are spoken (also after redirects); connections time out
// instead of hanging. Redirects are followed here, not by libcurl, so that the
// caller's headers (tokens, keys, cookies of any name) reach only the origin
// of the URL asked for: once a redirect leaves that origin (scheme, host and
// port), only the per-hop headers (Range, User-Agent) are sent. Failures
// raise URLError (transport) or HTTPError (a status outside 2xx). URLs shown
// in messages go through redact_url so passwords and signed query strings
// never reach a log or a terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"

namespace qv5 {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The URL without user-info, query string and fragment.
std::string redact_url(std::string_view url);
// The lower-cased scheme ("http"), or "" when the URL has none.
std::string url_scheme(std::string_view url);
// The path of the URL (no query or fragment), "/" when empty.
std::string url_path(std::string_view url);
// ValueError "unknown url type: '<url>'" without a scheme; URLError
// "<urlopen error unknown url type: ftp>" for a scheme other than http/https.
void check_http_url(const std::string& url);
// "scheme://host:port" of a URL, lower-cased, with the scheme's default port
// filled in; "" when the URL does not parse.
std::string url_origin(const std::string& url);

// The code and message of an S3 error document (<Error> with <Code> and
// <Message>), which S3 and the stores that speak its protocol send with a
// refusal, entities decoded. The code is empty when `body` is no such
// document or its code is no name. An HTTPError carries them, hidden of the
// request's secrets and fit to be shown.
struct ErrorDocument {
  std::string code, message;
};
ErrorDocument error_document(BytesView body);

// A server's words (an error's code or message) as a piece of a report: one
// line of valid UTF-8 without a control byte that could drive a terminal,
// at most 300 bytes of it, a cut said so.
std::string shown_server_words(std::string_view text);

struct HttpOptions {
  long connect_timeout_s = 30;
  // The transfer fails when less than one byte a second arrives this long.
  long low_speed_time_s = 60;
  bool follow_redirects = true;
  long max_redirects = 10;
};

struct HttpResponse {
  long status = 0;
  std::string reason;
  HttpHeaders headers;  // of the final response; names lower-cased
  Bytes body;
  // Body bytes the server sent beyond max_body (the transfer was cut there).
  bool truncated = false;
  std::optional<std::string> header(std::string_view name) const;
};

// One GET. `headers` go to the URL's origin only; `hop_headers` go with every
// request, also after a redirect to another origin. At most `max_body` body
// bytes are kept and the transfer stops once more arrive, so a server that
// ignores Range cannot push a whole object.
HttpResponse http_get(const std::string& url, const HttpHeaders& headers,
                      std::optional<uint64_t> max_body = std::nullopt,
                      const HttpOptions& opts = {}, const HttpHeaders& hop_headers = {});

// One POST of `body` with the given Content-Type. Redirects are not followed
// (a POST is never re-sent elsewhere); the whole exchange must end within
// `total_timeout_s`. A reply body longer than `max_body` is a URLError, never
// a cut-off body. URLError / HTTPError as for http_get.
HttpResponse http_post(const std::string& url, BytesView body, const std::string& content_type,
                       uint64_t max_body, long total_timeout_s, const HttpOptions& opts = {});

// One request of any method, for clients that speak a protocol over HTTP
// (S3): the caller reads the status itself, so an error reply is an answer,
// not an exception. No redirect is followed: a 3xx is returned as it came.
struct HttpRequest {
  std::string method = "GET";  // HEAD asks for no reply body
  std::string url;
  HttpHeaders headers;
  // The request body: `body` from memory, or, when body_fd >= 0,
  // body_length bytes of that descriptor from body_offset (read with pread,
  // so one descriptor serves several requests). A file that yields fewer
  // bytes than announced fails the exchange.
  Bytes body;
  int body_fd = -1;
  uint64_t body_offset = 0;
  uint64_t body_length = 0;
  // The body of a 2xx reply goes to reply_fd when it is >= 0; every other
  // reply body is kept in memory. A body kept in memory longer than
  // max_reply fails the exchange (URLError), never a cut-off body.
  int reply_fd = -1;
  uint64_t max_reply = 16u << 20;
  HttpOptions opts;
};

// Sends `request` once. Transport failures (connection, time-out, a body
// cut short either way, a write to reply_fd that fails) raise URLError, or
// OSError for the descriptor; any status is returned. TLS peers are always
// verified. Reply header names are lower-cased.
HttpResponse http_exchange(const HttpRequest& request);

// A pull download: the body is read piece by piece while the transfer runs,
// with a bounded buffer. A body shorter than its Content-Length, or a dropped
// connection, is an error, never a quiet end of data. Headers as for http_get.
class HttpStream {
 public:
  HttpStream(const std::string& url, const HttpHeaders& headers, const HttpOptions& opts = {},
             const HttpHeaders& hop_headers = {});
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  long status() const;
  std::optional<std::string> header(std::string_view name) const;
  std::optional<uint64_t> content_length() const;
  // Up to n bytes; an empty result means the body is complete.
  Bytes read(size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv5
