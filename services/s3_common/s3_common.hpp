// Pieces every S3-speaking service shares: AWS Signature Version 4
// verification of header-signed requests, the S3 XML error document, the
// cell decoder of select answers, the query-string split and the rule for
// which bind hosts count as loopback.
//
// SigV4. Only the Authorization-header form is verified; a request signed in
// its query string has no such header and is refused as unsigned. The
// verifier never reads the body: it signs with the client's own
// x-amz-content-sha256 (UNSIGNED-PAYLOAD when absent), and comparing that
// claim with the body is the caller's job. Checks run in this order and the
// first failing one names the reason:
//   1 "missing SigV4 Authorization header"
//   2 "malformed Authorization header"
//   3 "unknown access key"
//   4 "missing or malformed x-amz-date"
//   5 "request time too far from server time"  (more than 900 s either way)
//   6 "signed header 'name' absent from request"
//   7 "signature mismatch"
// The canonical request is hashed as the bytes received (a UTF-8 header value
// stays the bytes the client hashed), as the signer hashes it. Keys and
// signatures are compared in constant time; one holding a byte outside ASCII
// is never accepted.
#pragma once

#include <cstdint>
#include <functional>
#include <exception>
#include <initializer_list>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/http_server/http_server.hpp"

namespace qv5::s3 {

// Seconds a request's x-amz-date may lie from the server clock.
inline constexpr int64_t CLOCK_SKEW = 900;

// Header name (lower case) -> value, one value per name.
using HeaderMap = std::map<std::string, std::string>;

struct Verdict {
  bool ok = false;
  std::string reason;  // "ok" when accepted
};

class SigV4Verifier {
 public:
  // Seconds since the Unix epoch, with fractions.
  using Clock = std::function<double()>;

  // Without a clock the wall clock is used.
  SigV4Verifier(std::string access_key, std::string secret_key, Clock clock = {});

  const std::string& access_key() const { return access_key_; }
  // The key a scope's strings to sign are signed with, under this
  // verifier's secret (for the chunk signatures of a streamed body).
  std::string scope_key(std::string_view scope_date, std::string_view region, std::string_view service) const;

  // `raw_path` and `raw_query` exactly as received (still percent-encoded),
  // split at the target's first "?".
  Verdict verify(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                 const HeaderMap& headers) const;

 private:
  std::string access_key_;
  std::string secret_key_;
  Clock clock_;
};

// The request's headers by lower-case name; the values of a repeated name
// joined by "," in arrival order (as the signature, the payload check and the
// Range read them: a repeated payload hash or Range never passes as one).
HeaderMap header_map(const std::vector<std::pair<std::string, std::string>>& headers);

// Whether the body's SHA-256 (`actual`, lower-case hex) is what the request's
// x-amz-content-sha256 claims: an absent or empty claim and
// "UNSIGNED-PAYLOAD" claim nothing; any other value must equal `actual`
// exactly (compared in constant time).
bool payload_hash_ok(const HeaderMap& headers, std::string_view actual);

// The canonical query string: pairs split at "&" (empty pieces dropped) and
// the first "=", sorted by name then value, joined again; nothing is decoded
// or re-encoded.
std::string canonical_query(std::string_view raw_query);

// The signature of `string_to_sign` under the key chain of `secret` and the
// scope: 64 lower-case hexadecimal digits.
std::string sigv4_signature(std::string_view secret, std::string_view scope_date, std::string_view region,
                            std::string_view service, std::string_view string_to_sign);

// Signs a header-signed request: returns the Authorization value. `headers`
// (lower-case names) must hold host, x-amz-date ("20130524T000000Z") and
// x-amz-content-sha256; the signed headers are those three, every other
// x-amz-* header, range and every if-* header (content-length, content-type
// and the like are left out, so a proxy may rewrite them). `raw_path` and
// `raw_query` are the exact texts sent, already percent-encoded.
std::string sigv4_sign(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                       const HeaderMap& headers, std::string_view access_key, std::string_view secret_key,
                       std::string_view region, std::string_view service = "s3");

namespace detail {
// Header text as the S3 rules read it: blanks (SP, HT) at the ends dropped;
// ASCII letters compared and lowered without regard to case.
std::string_view trim_blanks(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);
// The fields of an "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=...,
// Signature=..." value by name; empty when it names another scheme.
std::map<std::string, std::string, std::less<>> authorization_fields(std::string_view auth);
// The key a scope's strings to sign are signed with (32 bytes).
std::string signing_key(std::string_view secret, std::string_view scope_date, std::string_view region,
                        std::string_view service);
// The canonical request that signer and verifier hash: method, path,
// canonical query, the canonical header block (one "name:value" line per
// signed header), the signed names and the payload hash.
std::string canonical_request(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                              std::string_view canonical_headers, std::string_view signed_names,
                              std::string_view payload_hash);
// One header value as signed: its bytes as received, ASCII blanks at the
// ends trimmed and inner runs folded to one space; bytes above 0x7F (UTF-8
// text) are never blanks.
std::string fold_space(std::string_view v);
}  // namespace detail

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;", CR -> "&#13;"; quotes stay.
// A byte XML 1.0 cannot carry (a control character other than tab, LF and
// CR, a byte of no valid UTF-8 sequence, U+FFFE and U+FFFF) is written as
// "%XX", so the document always parses.
std::string xml_escape(std::string_view text);

// The S3 error document: the XML declaration, then on a second line
// <Error><Code>..</Code><Message>..</Message></Error>, both texts escaped.
std::string xml_error(std::string_view code, std::string_view message);

// One raw delimited cell as a client sees it: a cell wrapped in double
// quotes loses them and each doubled quote inside becomes one.
std::string csv_cell(std::string_view raw);

// A decimal integer with blanks around it and one optional sign, clamped
// to [lo, hi] (however many digits it has); nullopt for anything else.
std::optional<int64_t> clamped_int(std::string_view text, int64_t lo, int64_t hi);

// A query string as name -> value: split at "&", empty pieces skipped, each
// at its first "=", a later name replacing an earlier one; nothing decoded.
std::map<std::string, std::string> split_query(std::string_view raw_query);

inline constexpr const char* XML_DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
inline constexpr const char* S3_NS = "http://s3.amazonaws.com/doc/2006-03-01/";

// A reply with its content type (XML unless said).
http::Response reply(int status, std::string body, std::string ctype = "application/xml");
// A reply carrying the S3 error document.
http::Response s3_error(int status, std::string_view code, std::string_view message);
// 405 MethodNotAllowed with the Allow field naming the methods the target
// takes ("GET, HEAD"), which HTTP requires of every 405.
http::Response method_not_allowed(std::string_view message, std::string_view allow);
// Seconds since the epoch as S3 writes times: "2024-03-01T12:34:56.000Z".
std::string iso_time(int64_t seconds);

// The server settings every S3 service shares: HTTP/1.1 with keep-alive,
// GET HEAD POST PUT DELETE (others 501), no request log, a malformed
// Content-Length answered 400 InvalidArgument "content-length", and every
// other refusal the server layer makes itself as layer_refusal() answers
// it; the host "localhost" binds the loopback address.
http::ServerOptions server_options(const std::string& host, uint16_t port, const std::string& server_name);

// A refusal the server layer makes before the service has the request, as
// the S3 error document its clients parse, with the code S3 gives the same
// fault and the layer's status and sentence: a head too large 431
// RequestHeaderSectionTooLarge, a head that is not HTTP 400 InvalidRequest,
// a transfer coding or a method the server cannot serve 501
// NotImplemented, a body that ended early or broke its framing 400
// IncompleteBody, every worker busy 503 SlowDown (with Retry-After).
// nullopt for the refusals each service answers with a document of its own
// (a Content-Length that is no number, a field given twice, a body too
// large).
std::optional<http::Response> layer_refusal(http::Refusal refusal, int status, const std::string& why);

// A server serving on a thread of its own.
class ServerThread {
 public:
  ServerThread() = default;
  ~ServerThread() { stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  // Binds (bind errors pass out) and serves; returns the port bound.
  uint16_t start(http::ServerOptions options, http::Handler handler, http::Guard guard = {});
  // Ends the accept loop and waits for it; nothing when not running.
  void stop();

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// The reply to a failure no route expects, an S3 error document that names
// no file: the disk or its scratch space full 507 InsufficientStorage, a
// name too long 400 KeyTooLongError, descriptors or memory exhausted 503
// SlowDown, anything else 500 InternalError.
http::Response failure_reply(const std::exception& e);
// Whether a failure is one the client can act on (the first three above).
bool actionable_failure(const std::exception& e);

// Requests no S3 service here implements, refused on the head before any
// body byte is read so that none of them runs as a plain GET, PUT or DELETE:
// x-amz-copy-source (CopyObject, UploadPartCopy), a sub-resource parameter
// (is_sub_resource) other than those in `served`, and, unless the caller
// reads bodies in their framing (`reads_bodies`: aws_chunked.hpp and HTTP
// trailers), an aws-chunked body (names_aws_chunked: whatever the case of
// the marker or the parameters of the coding), whose chunk framing would
// otherwise be stored as the object's bytes, and x-amz-trailer. The reply
// is 501 NotImplemented naming the operation; nullopt when the request is
// none of these.
std::optional<http::Response> refuse_unimplemented(const http::Request& req,
                                                   std::initializer_list<std::string_view> served = {},
                                                   bool reads_bodies = false);

// Where a request's path names its object: after the bucket's segment
// ("/bucket/key", as S3 addresses one), or the whole path is the key (a
// service without buckets: the cold-tier gateway).
enum class ObjectPath { after_bucket, whole };
// What refuse_unimplemented refuses, as the words before "is not
// implemented" (the operation, "GetObjectVersion", "CopyObject", ...), for
// a service that answers in a form of its own; nullopt when the request is
// none of those.
std::optional<std::string> unimplemented_operation(const http::Request& req,
                                                   std::initializer_list<std::string_view> served = {},
                                                   bool reads_bodies = false,
                                                   ObjectPath object_path = ObjectPath::after_bucket);

// Whether S3 reads a query parameter of this (decoded) name as a
// sub-resource or an operation switch: acl, tagging, delete, uploads,
// uploadId, partNumber, versionId, versioning, ... and response-*.
bool is_sub_resource(std::string_view name);

// The bind hosts that need no credentials: exactly "127.0.0.1", "localhost"
// and "::1", compared as texts.
bool is_loopback_host(std::string_view host);

}  // namespace qv5::s3
