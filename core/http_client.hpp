// A small HTTP client over libcurl for range reads and downloads.
//
// Only http and https are spoken (also after redirects); a connection must
// be taken in time and every transfer must keep a least rate, so no server
// keeps a reader waiting for hours. Redirects are followed here, not by
// libcurl, so that the caller's headers (tokens, keys, cookies of any name)
// reach only the origin of the URL asked for: once a redirect leaves that
// origin (scheme, host and port), only the per-hop headers (Range,
// User-Agent, the conditions of a ranged read) are sent. Failures raise
// URLError (transport), HTTPError (a status outside 2xx) or ServerFault (a
// server that broke what was asked of it: a body cut short, no answer, the
// deadline passed, a redirect to another scheme, a reply that gives one of
// the headers read by their one value -- Content-Range, Content-Length,
// ETag, Last-Modified -- twice), whose sentence names the server. URLs shown in messages go through redact_url so passwords and
// signed query strings never reach a log or a terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/errors.hpp"

namespace qv5 {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The URL without user-info, query string and fragment.
std::string redact_url(std::string_view url);
// The lower-cased scheme ("http"), or "" when the URL has none.
std::string url_scheme(std::string_view url);
// The path of the URL (no query or fragment), "/" when empty.
std::string url_path(std::string_view url);
// ValueError "unknown url type: '<url>'" without a scheme; UnknownURLType
// "<url> is not an http(s) URL" for a scheme other than http/https;
// RequestRefused "<url> is no URL the client can read (it names no host)"
// for one with an empty host (curl would read "http:///x" as host "x").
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

// The least rate of a transfer, as curl's --speed-limit and --speed-time:
// QV5_HTTP_SPEED_LIMIT bytes a second (default 1024) kept up over every
// QV5_HTTP_SPEED_TIME seconds (default 60, 1 to 86400). A value that cannot
// be honoured is a SettingError, checked when a program starts.
long http_speed_limit_setting();
long http_speed_time_setting();

struct HttpOptions {
  long connect_timeout_s = 30;
  // The deadline of every transfer: it fails (ServerFault, a deadline) once
  // fewer than low_speed_limit bytes a second have moved for
  // low_speed_time_s seconds together, so a server that sends a few bytes a
  // second is given up within that time, never waited on for hours.
  long low_speed_limit = http_speed_limit_setting();
  long low_speed_time_s = http_speed_time_setting();
  // The setting low_speed_time_s came from, named in the deadline's
  // sentence as the one to change.
  const char* low_speed_time_setting = "QV5_HTTP_SPEED_TIME";
  bool follow_redirects = true;
  long max_redirects = 10;
};

// While one lives on a thread, every transfer that thread starts asks
// `stop` before it starts and about once a second while it runs, and ends
// with TransferStopped once it says true: a service sets one around a
// request's work, tied to whether the request's client is still there, so
// that a client that has gone frees what its request holds within a second.
// Scopes nest; the inner one holds until it ends.
class StopTransfersWhen {
 public:
  explicit StopTransfersWhen(std::function<bool()> stop);
  ~StopTransfersWhen();
  StopTransfersWhen(const StopTransfersWhen&) = delete;
  StopTransfersWhen& operator=(const StopTransfersWhen&) = delete;

 private:
  std::function<bool()> outer_;
};

// A transfer ended because its thread's StopTransfersWhen said so.
class TransferStopped : public URLError {
 public:
  TransferStopped() : URLError("the transfer was stopped: whoever asked for it has gone") {}
};

// A URL of a scheme the client does not speak, as the caller gave it: the
// request's own fault, unlike a server's redirect to such a URL.
class UnknownURLType : public URLError {
 public:
  using URLError::URLError;
};

// A reply with an error status, as this client raises it: an HTTPError
// that names where the reply came from, as shown to a person (no
// user-info or query): the URL that answered, and the one asked, which
// differs where a redirect led elsewhere. Every road's sentence for it
// (error_sentence) names them.
class HTTPRefusal : public HTTPError {
 public:
  HTTPRefusal(HTTPError error, std::string url, std::string asked_url)
      : HTTPError(std::move(error)), url_(std::move(url)), asked_url_(std::move(asked_url)) {}
  const std::string& url() const { return url_; }
  const std::string& asked_url() const { return asked_url_; }

 private:
  std::string url_, asked_url_;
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
  const std::string& reason() const;
  const HttpHeaders& headers() const;  // of the final response; names lower-cased
  std::optional<std::string> header(std::string_view name) const;
  std::optional<uint64_t> content_length() const;
  // Up to n bytes; an empty result means the body is complete.
  Bytes read(size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a Content-Encoding on an answer is a coding the server chose (a
// request that asked for identity refuses it: the bytes would not be the
// resource's) or part of what is stored (S3 keeps an object's
// Content-Encoding as metadata and serves its bytes as stored).
enum class ContentCoding { refused, stored };

// The answer to a GET of a whole resource (no Range sent): only a 200 is
// the resource. A 206 (part of it), a 204 (nothing) or any other 2xx, and a
// content coding that was not asked for, are the server's fault: a
// ServerFault naming `url` (shown without user-info or query) and what came.
void check_whole_answer(long status, const std::string& reason, const HttpHeaders& headers, const std::string& url,
                        ContentCoding coding = ContentCoding::refused);

// One object read by byte ranges, each answer held to its request and to
// the version of the object the first answer came from.
//
// Every answer must be a 206 whose Content-Range names the bytes asked for
// (fewer only where the object ends) and the object's length, with no
// content coding and one range; a 200 is taken only for a range from 0
// that holds the whole object (a server that ignores Range, on an object
// that fits in one read). The first answer fixes the version: its ETag,
// Last-Modified and length. Every later request carries If-Match with that
// ETag (a strong one), else If-Unmodified-Since with that Last-Modified, and
// every later answer must carry the same ETag, Last-Modified and length
// where it names them, and an answer that names no length of its own (no
// Content-Range, or a total of "*") must bring what the range holds of the
// length an earlier one named; a 412 is the object changed. Anything else
// is a ServerFault naming the URL: "changed" for another version, "answer"
// for the rest. An object whose server names neither ETag nor Last-Modified is
// pinned by its length alone.
class RangedObject {
 public:
  RangedObject(std::string url, HttpHeaders headers, HttpOptions options);

  // The `length` bytes from `start` (fewer at the object's end): one GET
  // with "Range: bytes=S-E" and the pin's conditions, which go with the
  // range wherever a redirect leads; the caller's headers stay with the
  // URL's origin (any Range among them is dropped). An error status is an
  // HTTPError, as http_get raises it.
  Bytes read(uint64_t start, uint64_t length);

  // The object's length, once an answer told it (a Content-Range, or a
  // 200 that brought the whole object).
  std::optional<uint64_t> size() const { return size_; }
  // The reads a server answered with the whole object (200) rather than
  // the range asked for.
  uint64_t whole_answers() const { return whole_answers_; }

 private:
  [[noreturn]] void fault(const std::string& what) const;
  [[noreturn]] void changed(const std::string& what) const;
  void check(const HttpResponse& r, uint64_t start, uint64_t length);
  void pin(const HttpResponse& r);

  std::string url_;
  HttpHeaders headers_;
  HttpOptions options_;
  bool pinned_ = false;
  std::string etag_, last_modified_;
  std::optional<uint64_t> size_;
  uint64_t whole_answers_ = 0;
};

}  // namespace qv5
