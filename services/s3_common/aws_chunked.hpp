// S3's aws-chunked body framing, as S3 SDKs send an upload today: the
// payload cut into chunks, each "<hex size>\r\n<bytes>\r\n" (signed:
// "<hex size>;chunk-signature=<64 hex>\r\n<bytes>\r\n", each signature
// chaining from the one before, the first from the request's own), a last
// chunk of size 0, then, for the "-TRAILER" kinds, trailer fields
// ("x-amz-checksum-crc32:<base64>\r\n", signed ones closed by
// "x-amz-trailer-signature:<64 hex>\r\n") and an empty line. The kind is
// named by x-amz-content-sha256 (STREAMING-UNSIGNED-PAYLOAD-TRAILER,
// STREAMING-AWS4-HMAC-SHA256-PAYLOAD, STREAMING-AWS4-HMAC-SHA256-PAYLOAD-
// TRAILER) and the payload's length by x-amz-decoded-content-length.
//
// A body is read as its framing says, or refused before anything is
// stored: a store that took the framing for the object's bytes would keep
// "5\r\nhello\r\n0\r\n..." where "hello" was sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/http_server/http_server.hpp"
#include "core/sha256.hpp"
#include "services/s3_common/s3_common.hpp"

namespace qv5::s3 {

// A body refused for its framing, as the S3 error it is answered with.
class FramingRefused : public Error {
 public:
  FramingRefused(int status, std::string code, const std::string& message)
      : Error(message), status_(status), code_(std::move(code)) {}
  const char* kind() const noexcept override { return "FramingRefused"; }
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  // The S3 error document with that status and code.
  http::Response reply() const;

 private:
  int status_;
  std::string code_;
};

// How a request body is framed, as its head says.
struct BodyFraming {
  bool aws_chunked = false;
  bool signed_chunks = false;  // chunk signatures chain from the request's
  bool trailer = false;        // a trailer section follows the last chunk
  uint64_t decoded_length = 0;  // x-amz-decoded-content-length
};

// Whether one item of a Content-Encoding list is the aws-chunked coding,
// whatever its case, parameters and blanks ("aws-chunked;q=1", " AWS-CHUNKED").
bool is_aws_chunked_coding(std::string_view item);

// Whether the head names the aws-chunked framing at all: a
// STREAMING-* x-amz-content-sha256, an aws-chunked Content-Encoding
// (in any case, with or without parameters) or x-amz-decoded-content-length.
bool names_aws_chunked(const HeaderMap& headers);

// The framing of a body, from its head (names lower case, as header_map
// gives them), or the reply that refuses it before any body byte is read:
// - the marker is read whatever its case; one of another signing scheme
//   (STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD, sigv4a) is 501 NotImplemented;
// - an aws-chunked Content-Encoding or x-amz-decoded-content-length beside
//   a marker that names no streaming body is 400 InvalidRequest: the body's
//   framing and what its digest claims would disagree;
// - a streaming marker without x-amz-decoded-content-length is 411
//   MissingContentLength, one that is not a decimal number 400
//   InvalidArgument, one above `max_decoded` 413 EntityTooLarge;
// - x-amz-trailer beside a streaming marker without "-TRAILER" is 400
//   InvalidRequest (its body has no place for one).
// A body that names none of it is plain (aws_chunked false).
std::variant<BodyFraming, http::Response> read_framing(const HeaderMap& headers, uint64_t max_decoded);

// What the chunk signatures of a signed body chain from: the request's own
// signature (the seed), its x-amz-date, its credential scope
// ("date/region/service/aws4_request") and the key derived for that scope.
struct ChunkSigning {
  std::string seed;
  std::string amz_date;
  std::string scope;
  Bytes key;
};

// The signing of a request `verifier` has accepted, under its secret;
// nullopt when its Authorization header or x-amz-date does not parse.
std::optional<ChunkSigning> chunk_signing(const SigV4Verifier& verifier, const HeaderMap& headers);

// The signature of one chunk whose bytes hash to `data_sha256` (hex), after
// the signature `previous`; and of a trailer section whose fields, each
// written "name:value\n" in order, hash to `trailer_sha256`.
std::string chunk_signature(const ChunkSigning& s, std::string_view previous, std::string_view data_sha256);
std::string trailer_signature(const ChunkSigning& s, std::string_view previous, std::string_view trailer_sha256);

// Reads an aws-chunked body as it arrives and hands on its payload. Memory
// is one line at a time (a chunk line of at most MAX_LINE bytes, a trailer
// of at most MAX_TRAILER bytes), whatever the chunks' sizes. The payload
// may never pass the declared length. Every fault is a FramingRefused:
// framing that does not parse 400 InvalidRequest ("IncompleteBody" where the
// payload is shorter or longer than declared), a trailer field that does not
// parse 400 MalformedTrailerError, a chunk or trailer signature that differs
// 403 SignatureDoesNotMatch. A payload piece may reach the sink before its
// chunk's signature is checked: the caller stores nothing until finish().
class AwsChunkedDecoder {
 public:
  static constexpr size_t MAX_LINE = 4096;
  static constexpr size_t MAX_TRAILER = 16384;
  using Sink = std::function<void(std::string_view)>;
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // `signing` is needed for a signed body whose signatures are checked; a
  // store without keys passes none and reads the signatures as framing.
  AwsChunkedDecoder(const BodyFraming& framing, std::optional<ChunkSigning> signing);

  void feed(std::string_view bytes, const Sink& payload);
  // The body has ended: its framing must be whole and its payload as long
  // as declared.
  void finish();
  // The trailer fields (lower-case name, value with blanks at its ends
  // dropped) in order, without x-amz-trailer-signature.
  const Fields& trailers() const { return trailers_; }

 private:
  enum class State { size_line, data, data_end, trailer, done };
  void size_line(std::string_view line);
  void trailer_line(std::string_view line);
  void chunk_signed(std::string_view data_sha256);

  BodyFraming framing_;
  std::optional<ChunkSigning> signing_;
  State state_ = State::size_line;
  std::string line_;        // the line being read
  uint64_t left_ = 0;       // bytes of the current chunk still to come
  uint64_t payload_ = 0;    // payload bytes handed on
  std::string claimed_;     // the current chunk's signature
  std::string previous_;    // the last signature checked
  std::unique_ptr<Sha256> hash_;  // of the current chunk's bytes, when signed
  size_t trailer_bytes_ = 0;
  std::string trailer_text_;  // the fields as signed
  Fields trailers_;
  bool trailer_signed_ = false;
};

}  // namespace qv5::s3
