// What every S3 surface here decides about one object request: whether its
// key names one object, whether its conditional headers hold, whether the
// body it sent is the body it described (Content-MD5, x-amz-checksum-*),
// and the user metadata (x-amz-meta-*) it carries.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/http_server/http_server.hpp"
#include "services/s3_common/s3_common.hpp"

namespace qv5::s3 {

// ------------------------------------------------------------------ keys

// A request path's %XX escapes as the bytes they denote, nothing replaced:
// a byte that is not UTF-8 stays that byte, so it can be refused (or shown
// as "%XX" in an error document) rather than merged into U+FFFD. A "%"
// without two hex digits after it stays, as does every other byte.
std::string percent_decode_raw(std::string_view text);

// Why a (decoded, non-empty) object key cannot be kept apart from another
// key, or nullopt when it can: a trailing "/", an empty segment (a leading
// "/" or "//"), a "." or ".." segment, or bytes that are not UTF-8. The
// answer is the message of a 400 InvalidArgument.
std::optional<std::string> key_problem(std::string_view key);

// --------------------------------------------------------- conditions

// What a resource has to compare conditional headers against: its entity
// tag as sent (quoted), its modification time in seconds, when it has
// one (without, the date conditions are ignored), and its size in bytes,
// when known (without, a DELETE's size condition is ignored). `modified_ns`
// is the exact moment of that modification (nanoseconds since the epoch),
// as the stat of the file the reply is served from gives it: whether a date
// still names one version depends on it (honoured_range). Where it is not
// known, or lies outside the second of `last_modified`, the last moment of
// that second is taken, the latest the version can have been made.
//
// `alone_in_second` says the server knows that no other version of the
// object was made within the second of `last_modified` (a store that writes
// every version can record it as it writes one); without that knowledge a
// date cannot tell this version from another of the same second, so it
// names none of them (honoured_range).
struct Validators {
  std::string etag;
  std::optional<int64_t> last_modified;
  std::optional<uint64_t> size = std::nullopt;
  std::optional<int64_t> modified_ns = std::nullopt;
  bool alone_in_second = false;
  bool operator==(const Validators&) const = default;
};

// A time as nanoseconds since the epoch (saturated at the ends of int64).
int64_t nanoseconds(const struct timespec& t);

// The validators of a resource served from a file: its entity tag, and the
// file's modification time (st_mtim, from the stat of the very file the
// reply is made from) to the second and exact; no time when there is none.
// The file is written by other programs, so whether another version came
// within its second is not known (alone_in_second stays false).
Validators file_validators(std::string etag, const std::optional<struct timespec>& modified);

enum class Precondition {
  proceed,       // every condition holds (or none was sent)
  not_modified,  // 304: GET or HEAD, If-None-Match or If-Modified-Since false
  failed,        // 412: If-Match or If-Unmodified-Since false, or
                 // If-None-Match false on a method other than GET and HEAD
};

// The conditional headers of a request evaluated in the order HTTP gives
// (If-Match, else If-Unmodified-Since; then If-None-Match, else, on GET and
// HEAD, If-Modified-Since). `current` is nullopt when there is no object:
// If-Match then fails and If-None-Match holds. If-Match compares entity tags
// strongly, If-None-Match weakly; "*" matches any existing object; a tag
// sent without quotes counts as the quoted one (as S3 takes it). A date
// that is not an HTTP date leaves its header ignored. A DELETE also holds
// x-amz-if-match-size and x-amz-if-match-last-modified-time: the object's
// size and modification time (to the second) must be those, else it fails
// (with no object too); delete_condition_refusal has refused malformed
// ones before.
Precondition evaluate_preconditions(std::string_view method, const HeaderMap& headers,
                                    const std::optional<Validators>& current);

// The 400 InvalidArgument a DELETE's size or time condition earns when it
// is not a whole number of bytes or not an HTTP date (it could hold for no
// object); nullopt when both are absent or well formed.
std::optional<http::Response> delete_condition_refusal(const HeaderMap& headers);

// The conditions of a read of the object: GET and HEAD, and a select,
// which reads it as a GET does and is held to the same conditions by this
// one function. A select's reply is no representation of the object that a
// cache could keep, so where a GET would be 304 a select is 412, as HTTP
// answers If-None-Match on a method other than GET and HEAD.
Precondition read_preconditions(std::string_view method, const HeaderMap& headers, const Validators& current);

// The Range a read serves: the header's value, unless If-Range names a
// validator the object no longer has, in which case the whole object is sent
// (200), as HTTP defines If-Range: an entity tag compared strongly (a weak
// tag never matches; one sent without quotes counts as the quoted one, as S3
// takes tags), or a date that is exactly the Last-Modified the object is
// served with (an IMF-fixdate, its weekday the date's: a date in another
// form, or one with a wrong weekday, is not that value) and is a strong
// validator: the server knows no other version was made within that second
// (Validators::alone_in_second), and the object was modified, at its exact
// time (modified_ns), at least one second before `now_ns` (the moment of
// the reply, nanoseconds since the epoch; the clock's when not given). Two
// versions made within one second share their Last-Modified, so a range
// sent on such a date could splice one onto the other: where the server
// cannot tell (files other programs write), a date never holds and the
// whole object is sent. A value that is neither, an empty one among them,
// matches nothing. nullopt when no range is to be served.
std::optional<std::string_view> honoured_range(const HeaderMap& headers, const Validators& current,
                                               std::optional<int64_t> now_ns = std::nullopt);

// A read of an object that names what none of these services can confirm or
// honour, refused before the object is looked at (status, S3 error code and
// message, which a plain HTTP service shows in its own form):
// - x-amz-expected-bucket-owner, on any request: no bucket here has an
//   account that could be compared with it (403 AccessDenied, as S3 answers
//   an owner that is not the bucket's);
// - the server-side encryption headers of an upload (x-amz-server-side-
//   encryption, -aws-kms-key-id, -context, and the rest of that family but
//   the customer key's) on GET, HEAD and a select: a read names no
//   encryption, and S3 refuses them there (400 InvalidArgument "NAME header
//   is not supported for this operation.");
// - the customer-key (SSE-C) headers x-amz-server-side-encryption-customer-*
//   on GET, HEAD and a select: no object here is stored under a customer
//   key, so, as S3 answers for such an object, a well-formed key is 400
//   InvalidRequest "The encryption parameters are not applicable to this
//   object.", and a key S3 would refuse on its own (one of the three
//   missing, an algorithm other than AES256, a key that is not 32 bytes of
//   base64, an MD5 that is not the key's) 400 InvalidArgument naming the
//   fault. An upload's headers are the upload's to judge.
struct HeaderRefusal {
  int status = 400;
  std::string code;
  std::string message;
};
std::optional<HeaderRefusal> unhonoured_read_headers(std::string_view method, const HeaderMap& headers);

// The header fields an S3 request may carry once (beside HTTP's own,
// http::ServerOptions::single_header_names): the payload's hash and date of
// its signature, the decoded length of an aws-chunked body, the expected
// owner, the customer-key headers, and the text fields an upload keeps
// (Content-Disposition, Expires: two would name two values, of which the
// store could keep only one).
std::vector<std::string> s3_single_header_names();
// What every service that answers S3 clients takes once (a second is
// refused 400 before the request is looked at, whatever it names): HTTP's
// single fields and the ones above. An owner or a key given twice names two,
// of which none can be said to be the one meant.
std::vector<std::string> s3_surface_single_headers();

// An HTTP date in any of its three forms ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994") as seconds
// since the epoch; nullopt for anything else, a day of the week that is not
// the date's among them (which of the two was meant cannot be told).
std::optional<int64_t> parse_http_date(std::string_view text);

// The S3 answers to a precondition that did not hold: 304 with the object's
// ETag and Last-Modified and no body; 412 PreconditionFailed.
http::Response not_modified_reply(const Validators& v);
http::Response precondition_failed_reply();
// Whether a request names any of the four conditions above (a read that
// must find its validators only for them can skip the work otherwise).
bool names_conditions(const HeaderMap& headers);
// The S3 answer of a read (GET, HEAD, select) whose conditions do not hold
// (read_preconditions): 304 or 412; nullopt when the read goes ahead.
std::optional<http::Response> read_condition_reply(std::string_view method, const HeaderMap& headers,
                                                   const Validators& current);

// ---------------------------------------------------------- checksums

// CRC-32C (Castagnoli) and CRC-64/NVME of a run of bytes, continued from
// `crc` (0 to start): CRC-32C("123456789") = 0xE3069283,
// CRC-64/NVME("123456789") = 0xAE8B14860A799888.
uint32_t crc32c(std::string_view data, uint32_t crc = 0);
uint64_t crc64nvme(std::string_view data, uint64_t crc = 0);

// The digests a request's head asks to be checked against its body, taken
// while the body streams in: in headers (Content-MD5, x-amz-checksum-*) and
// announced as trailers (x-amz-trailer, HTTP's Trailer) to come after the
// body. Made from the head alone: a malformed Content-MD5 is 400
// InvalidDigest, a malformed x-amz-checksum-* value 400 InvalidRequest, an
// x-amz-checksum-* of an algorithm not listed here 501 NotImplemented (it
// would go unchecked), an unknown x-amz-sdk-checksum-algorithm or
// x-amz-checksum-algorithm 400 InvalidRequest, and so is an
// x-amz-sdk-checksum-algorithm whose x-amz-checksum-* is neither sent nor
// announced, x-amz-trailer naming anything but a checksum, and a checksum
// trailer announced for a body whose framing carries none (neither HTTP
// chunked nor an aws-chunked kind with "-TRAILER"), before any body byte
// is read (head_refusal). After the body, take_trailers() reads what the
// trailer brought, and verify() answers 400 BadDigest when one of the
// digests, sent in a header or a trailer, differs.
//
// A caller that takes the body's SHA-256 anyway says so
// (`sha256_elsewhere`): update() then leaves that digest out and verify()
// is handed it.
class BodyChecks {
 public:
  explicit BodyChecks(const HeaderMap& headers, bool sha256_elsewhere = false);
  ~BodyChecks();
  BodyChecks(BodyChecks&&) noexcept;
  BodyChecks& operator=(BodyChecks&&) noexcept;

  // The refusal the head alone earns, or nullopt.
  const std::optional<http::Response>& head_refusal() const { return refusal_; }
  // Whether any digest is to be taken.
  bool any() const;
  void update(std::string_view piece);
  // The trailer fields that came after the body (names in any case): each
  // checksum announced must come once, well formed (400 InvalidRequest,
  // InvalidDigest for Content-MD5), and a checksum or other x-amz-* field
  // that was not announced is 400 InvalidRequest, since it went unchecked
  // or would be dropped. Other fields are HTTP's and pass. nullopt when
  // the trailer is what the head announced.
  std::optional<http::Response> take_trailers(const std::vector<std::pair<std::string, std::string>>& fields);
  // nullopt when every claimed digest equals the body's; else the 400
  // BadDigest reply naming the first that does not. `sha256` is the body's
  // SHA-256 (32 bytes) when it was taken elsewhere.
  std::optional<http::Response> verify(BytesView sha256 = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::optional<http::Response> refusal_;
};

// The digests a request names for a body read whole (a select's, a POST's),
// checked as BodyChecks checks an upload's: those in its head and those its
// trailer brought (`trailers`, Request::trailers()). nullopt when each
// holds, else the refusal (the head's own, a trailer's, or 400 BadDigest).
// Every service that takes such a body asks it, so a body that differs
// from what its client sent is never run as another request.
std::optional<http::Response> whole_body_refusal(const HeaderMap& headers,
                                                 const std::vector<std::pair<std::string, std::string>>& trailers,
                                                 std::string_view body);

// ------------------------------------------------ what an upload asks

// The headers that say how an object's bytes are to be served, beside
// Content-Type: kept with the object and given back on GET and HEAD, in
// this order, under these names.
inline constexpr std::array<std::string_view, 5> REPRESENTATION_HEADERS = {
    "Cache-Control", "Content-Disposition", "Content-Encoding", "Content-Language", "Expires"};

// The representation headers of an upload's head as (name as above, value)
// pairs, values as received with blanks at the ends dropped; a repeated list
// header (Cache-Control, Content-Encoding, Content-Language) is one list.
// Content-Encoding loses the aws-chunked coding, which framed the body and
// is no coding of the object's bytes (nothing is kept when it was the only
// one).
std::vector<std::pair<std::string, std::string>> representation_headers(const HeaderMap& headers);

// What the head of a request that creates an object asks beyond its bytes,
// its type, its user metadata and its representation, which a store that
// keeps only those cannot honour: an append at an offset, Object Lock
// (a mode, a retention date, a legal hold ON, an event hold), server-side encryption of
// any kind (S3-managed, KMS, a customer's key), tagging, an ACL other than
// "private" or any grant, a storage class other than STANDARD, a website
// redirect. Such a head is refused 501 NotImplemented, one whose value for
// any of them is malformed 400 (InvalidArgument; InvalidStorageClass for
// an unknown class), all before any body byte is read (Content-Type,
// Content-Disposition or Expires given twice is refused before, by the
// server layer's single fields). nullopt when nothing is asked that the
// store does not do (the defaults S3 clients send among it:
// "x-amz-acl: private", "x-amz-storage-class: STANDARD", Expect,
// checksums).
std::optional<http::Response> upload_header_refusal(const HeaderMap& headers);

// The 400 InvalidArgument a set of customer-key headers
// (x-amz-server-side-encryption-customer-algorithm, -key, -key-MD5) earns
// when it is not one AES256 key of 32 bytes with its MD5, as S3 checks
// them; nullopt when none is sent or the set is well formed.
std::optional<http::Response> customer_key_problem(const HeaderMap& headers);

// 400 InvalidArgument "The header NAME is given more than once".
http::Response repeated_header_reply(std::string_view name);

// ----------------------------------------------------------- metadata

// S3's limit on the user metadata of one object: names (without the
// "x-amz-meta-" prefix) and values, in bytes.
inline constexpr size_t MAX_USER_METADATA_BYTES = 2048;

// The x-amz-meta-* headers of a request as (lower-case name without the
// prefix, value) pairs sorted by name, values as received (one byte per
// character) with blanks at the ends dropped.
std::vector<std::pair<std::string, std::string>> user_metadata(const HeaderMap& headers);
// 400 MetadataTooLarge when the metadata is over the limit, else nullopt.
std::optional<http::Response> metadata_refusal(const std::vector<std::pair<std::string, std::string>>& meta);

}  // namespace qv5::s3
