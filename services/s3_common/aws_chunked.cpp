/*
 * Works out from a request's headers whether its body is aws-chunked, then strips that framing as
 * the bytes arrive. read_framing yields a BodyFraming or an error reply, chunk_signing collects
 * the key and seed for signature checks, and the decoder is built from both. feed runs a state
 * machine from size line to data to closing CRLF and back, until a chunk of size 0 leads to the
 * trailer and an empty line ends it. Signatures chain through previous_, so chunks are checked in
 * order. finish must follow the last feed, as only it notices a body cut short.
 */
#include "services/s3_common/aws_chunked.hpp"

#include <algorithm>

#include "core/escape.hpp"
#include "core/sha256.hpp"

namespace qv5::s3 {

namespace {

// The SHA-256 of no bytes, as the chunk string to sign carries it.
constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using detail::trim_blanks;

std::string lowered(std::string_view s) { return detail::ascii_lower(s); }

bool iequals(std::string_view a, std::string_view b) { return detail::ascii_iequals(a, b); }

// The view refers to the string inside the map, so the map must outlive it.
std::optional<std::string_view> header(const HeaderMap& headers, const char* name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return trim_blanks(it->second);
}

// Whether a Content-Encoding value names aws-chunked among its codings,
// whatever their case and parameters ("aws-chunked;q=1", "gzip,AWS-CHUNKED").
bool encoding_names_aws_chunked(std::string_view value) {
  while (true) {
    const size_t comma = value.find(',');
    // With no comma left, substr takes the whole rest, so the last item is tested before the loop
    // gives up.
    if (is_aws_chunked_coding(value.substr(0, comma))) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Tests the prefix alone, so a streaming kind that read_framing does not support still counts as
// streaming and gets its 501 instead of passing as a plain body.
bool streaming_marker(std::string_view marker) {
  return marker.size() >= 10 && iequals(marker.substr(0, 10), "STREAMING-");
}

bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A header or trailer field name: RFC 9110 token characters.
bool token(std::string_view s) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

[[noreturn]] void refuse(int status, const char* code, const std::string& message) {
  throw FramingRefused(status, code, message);
}

[[noreturn]] void malformed(const std::string& why) {
  refuse(400, "InvalidRequest", "The aws-chunked body is malformed: " + why);
}

}  // namespace

http::Response FramingRefused::reply() const { return s3_error(status_, code_, what()); }

bool is_aws_chunked_coding(std::string_view item) {
  return iequals(trim_blanks(item.substr(0, item.find(';'))), "aws-chunked");
}

bool names_aws_chunked(const HeaderMap& headers) {
  if (const auto marker = header(headers, "x-amz-content-sha256"); marker && streaming_marker(*marker)) return true;
  if (const auto enc = header(headers, "content-encoding"); enc && encoding_names_aws_chunked(*enc)) return true;
  return headers.count("x-amz-decoded-content-length") != 0;
}

std::variant<BodyFraming, http::Response> read_framing(const HeaderMap& headers, uint64_t max_decoded) {
  BodyFraming f;
  const std::string_view marker = header(headers, "x-amz-content-sha256").value_or("");
  if (!streaming_marker(marker)) {
    const auto enc = header(headers, "content-encoding");
    if ((enc && encoding_names_aws_chunked(*enc)) || headers.count("x-amz-decoded-content-length"))
      return s3_error(400, "InvalidRequest",
                      "An aws-chunked body needs x-amz-content-sha256 to name its kind "
                      "(STREAMING-UNSIGNED-PAYLOAD-TRAILER or STREAMING-AWS4-HMAC-SHA256-PAYLOAD[-TRAILER])");
    return f;
  }
  if (iequals(marker, "STREAMING-UNSIGNED-PAYLOAD-TRAILER")) {
    f.trailer = true;
  } else if (iequals(marker, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD")) {
    f.signed_chunks = true;
  } else if (iequals(marker, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER")) {
    f.signed_chunks = f.trailer = true;
  } else {
    return s3_error(501, "NotImplemented",
                    "An aws-chunked upload signed as " + std::string(marker) + " is not implemented");
  }
  f.aws_chunked = true;
  const auto decoded = header(headers, "x-amz-decoded-content-length");
  if (!decoded || decoded->empty())
    return s3_error(411, "MissingContentLength", "An aws-chunked upload needs x-amz-decoded-content-length");
  if (!std::all_of(decoded->begin(), decoded->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return s3_error(400, "InvalidArgument", "x-amz-decoded-content-length is not a number of bytes");
  // Leading zeros go first so that the digit count reflects the size: "0005" becomes "5" and "000"
  // becomes "0". The 19 digits allowed at most stay below 2^64, so stoull cannot overflow.
  std::string_view digits = *decoded;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // More digits than 64 bits hold is above every limit.
  if (digits.size() > 19) return s3_error(413, "EntityTooLarge", "body");
  f.decoded_length = std::stoull(std::string(digits));
  if (f.decoded_length > max_decoded) return s3_error(413, "EntityTooLarge", "body");
  if (!f.trailer && header(headers, "x-amz-trailer").value_or("").size())
    return s3_error(400, "InvalidRequest",
                    "x-amz-trailer names a trailer, but the body's kind (" + std::string(marker) + ") carries none");
  return f;
}

std::optional<ChunkSigning> chunk_signing(const SigV4Verifier& verifier, const HeaderMap& headers) {
  const auto auth = headers.find("authorization");
  const auto date = headers.find("x-amz-date");
  if (auth == headers.end() || date == headers.end()) return std::nullopt;
  const auto fields = detail::authorization_fields(auth->second);
  const auto cred = fields.find("Credential");
  const auto sig = fields.find("Signature");
  if (cred == fields.end() || sig == fields.end()) return std::nullopt;
  // access-key/date/region/service/aws4_request
  std::vector<std::string_view> parts;
  std::string_view rest = cred->second;
  // Splits the credential at each slash: "AK/d/r/s3/aws4_request" gives five parts and the scope
  // "d/r/s3/aws4_request". An access key holding a slash would give six, hence nullopt.
  while (true) {
    const size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != 5) return std::nullopt;
  ChunkSigning s;
  s.seed = sig->second;
  s.amz_date = date->second;
  s.scope = std::string(parts[1]) + "/" + std::string(parts[2]) + "/" + std::string(parts[3]) + "/aws4_request";
  s.key = verifier.scope_key(parts[1], parts[2], parts[3]);
  return s;
}

// The order of the lines is fixed by the signing scheme. Because `previous` is part of the signed
// text, a chunk that is moved, dropped or repeated no longer matches.
std::string chunk_signature(const ChunkSigning& s, std::string_view previous, std::string_view data_sha256) {
  std::string to_sign = "AWS4-HMAC-SHA256-PAYLOAD\n";
  to_sign.append(s.amz_date).append("\n").append(s.scope).append("\n").append(previous).append("\n");
  to_sign.append(EMPTY_SHA256).append("\n").append(data_sha256);
  return hex_encode(hmac_sha256(s.key, to_sign));
}

std::string trailer_signature(const ChunkSigning& s, std::string_view previous, std::string_view trailer_sha256) {
  std::string to_sign = "AWS4-HMAC-SHA256-TRAILER\n";
  to_sign.append(s.amz_date).append("\n").append(s.scope).append("\n").append(previous).append("\n");
  to_sign.append(trailer_sha256);
  return hex_encode(hmac_sha256(s.key, to_sign));
}

// signing_ is set only for a signed body whose caller passed a key. A signed body without one must
// still carry well-formed signatures, but they are not compared.
AwsChunkedDecoder::AwsChunkedDecoder(const BodyFraming& framing, std::optional<ChunkSigning> signing)
    : framing_(framing), signing_(framing.signed_chunks ? std::move(signing) : std::nullopt) {
  if (signing_) previous_ = signing_->seed;
}

// Input may be split anywhere, even inside a CRLF: line_, left_ and state_ carry the unfinished
// part over to the next call.
void AwsChunkedDecoder::feed(std::string_view bytes, const Sink& payload) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::size_line:
      case State::trailer: {
        const size_t nl = bytes.find('\n');
        const size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
        // Checked before the append, so a line that never ends cannot grow line_ past the limit.
        if (state_ == State::size_line && line_.size() + take > MAX_LINE)
          malformed("a chunk line longer than " + std::to_string(MAX_LINE) + " bytes");
        // trailer_bytes_ adds up over the whole section, line ends included, so many short fields
        // reach the limit just as one long field does.
        if (state_ == State::trailer && trailer_bytes_ + take > MAX_TRAILER)
          refuse(400, "MalformedTrailerError",
                 "The trailer of the aws-chunked body is longer than " + std::to_string(MAX_TRAILER) + " bytes");
        if (state_ == State::trailer) trailer_bytes_ += take;
        line_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        // No newline yet means that all of the input was taken, so the loop ends and the next feed
        // continues this line.
        if (line_.back() != '\n') break;
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') malformed("a line that does not end in CRLF");
        // Copied because line_ is cleared before the handler runs; the data_end state later
        // expects to find it empty.
        const std::string line = line_.substr(0, line_.size() - 2);
        line_.clear();
        if (state_ == State::size_line)
          size_line(line);
        else
          trailer_line(line);
        break;
      }
      case State::data: {
        // Takes no more than the current chunk still needs: with left_ at 10 and 4 bytes at hand,
        // 4 go to the sink and 6 remain.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
        const std::string_view piece = bytes.substr(0, n);
        if (hash_) hash_->update(piece);
        payload(piece);
        left_ -= n;
        bytes.remove_prefix(n);
        if (left_ == 0) state_ = State::data_end;
        break;
      }
      case State::data_end: {
        // line_ collects the two bytes after the chunk's data, which may come in separate calls.
        // For a chunk of size 5 sent as "hello!", they would be "!" and CR, and the body is
        // refused.
        const size_t n = std::min<size_t>(2 - line_.size(), bytes.size());
        line_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (line_.size() < 2) break;
        if (line_ != "\r\n") malformed("a chunk's bytes run past its size");
        line_.clear();
        // The hash is complete only now, so the signature is checked after the sink has already
        // had every piece of this chunk.
        if (hash_) {
          chunk_signed(hex_encode(hash_->digest()));
          hash_.reset();
        } else if (framing_.signed_chunks) {
          previous_ = claimed_;
        }
        state_ = State::size_line;
        break;
      }
      case State::done: malformed("bytes follow its last chunk and trailer");
    }
  }
}

void AwsChunkedDecoder::size_line(std::string_view line) {
  const size_t semi = line.find(';');
  const std::string_view hex = line.substr(0, semi);
  // Sixteen hex digits fill 64 bits exactly, so the loop below cannot overflow; "1a" gives 1 * 16
  // + 10 = 26.
  if (hex.empty() || hex.size() > 16 || !std::all_of(hex.begin(), hex.end(), [](char c) { return hex_value(c) >= 0; }))
    malformed("a chunk size that is not a hexadecimal number");
  uint64_t size = 0;
  for (char c : hex) size = size * 16 + static_cast<uint64_t>(hex_value(c));
  if (framing_.signed_chunks) {
    static constexpr std::string_view EXT = "chunk-signature=";
    const std::string_view ext = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    // The min keeps the start within ext, since substr throws when it begins past the end. A short
    // extension then fails the comparison below and gets the proper refusal.
    const std::string_view sig = ext.substr(std::min(ext.size(), EXT.size()));
    if (ext.substr(0, EXT.size()) != EXT || sig.size() != 64 || !lower_hex(sig))
      malformed("a chunk of a signed body without its chunk-signature");
    claimed_ = sig;
  } else if (semi != std::string_view::npos) {
    malformed("a chunk of an unsigned body carries an extension");
  }
  // Compared by subtraction because payload_ + size could wrap around. payload_ never exceeds
  // decoded_length, so the difference cannot go below zero: with 10 declared and 6 counted, a
  // chunk of 5 is refused.
  if (size > framing_.decoded_length - payload_)
    refuse(400, "IncompleteBody",
           "The aws-chunked body holds more than its x-amz-decoded-content-length of " +
               std::to_string(framing_.decoded_length) + " bytes");
  // Counted from the size line, before the bytes arrive. finish therefore also needs the done
  // state to know that they came.
  payload_ += size;
  if (size > 0) {
    left_ = size;
    state_ = State::data;
    if (signing_) hash_ = std::make_unique<Sha256>();
    return;
  }
  // The last chunk has no data to pass through the data states, so its signature is checked here,
  // against the hash of no bytes.
  if (signing_)
    chunk_signed(EMPTY_SHA256);
  else if (framing_.signed_chunks)
    previous_ = claimed_;
  // Entered for kinds without a trailer too, since the closing empty line is read in this state.
  state_ = State::trailer;
}

void AwsChunkedDecoder::chunk_signed(std::string_view data_sha256) {
  const std::string expected = chunk_signature(*signing_, previous_, data_sha256);
  if (!http::constant_time_equals(expected, claimed_))
    refuse(403, "SignatureDoesNotMatch", "The chunk signature of the aws-chunked body does not match");
  // Moves on only after a match; the next chunk, or the trailer, is signed over this value.
  previous_ = claimed_;
}

void AwsChunkedDecoder::trailer_line(std::string_view line) {
  if (line.empty()) {
    // Without this check, a sender could leave out the signature line and have unsigned trailer
    // fields accepted.
    if (signing_ && framing_.trailer && !trailer_signed_)
      refuse(403, "SignatureDoesNotMatch", "The trailer of the signed aws-chunked body carries no x-amz-trailer-signature");
    state_ = State::done;
    return;
  }
  if (!framing_.trailer)
    malformed("a trailer after a body whose x-amz-content-sha256 names none");
  // The signature covers only the fields before it, so nothing but the empty line may follow.
  if (trailer_signed_)
    refuse(400, "MalformedTrailerError", "A trailer field follows x-amz-trailer-signature");
  const size_t colon = line.find(':');
  const std::string_view raw_name = line.substr(0, colon);
  if (colon == std::string_view::npos || !token(raw_name))
    refuse(400, "MalformedTrailerError", "A trailer line of the aws-chunked body is no header field");
  const std::string name = lowered(raw_name);
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (name == "x-amz-trailer-signature") {
    if (!framing_.signed_chunks)
      refuse(400, "MalformedTrailerError", "An unsigned aws-chunked body carries x-amz-trailer-signature");
    if (signing_) {
      // By now previous_ holds the signature of the last chunk, which the trailer's signature
      // chains from.
      const std::string expected = trailer_signature(*signing_, previous_, sha256_hex(trailer_text_));
      if (!http::constant_time_equals(expected, value))
        refuse(403, "SignatureDoesNotMatch", "The trailer signature of the aws-chunked body does not match");
    }
    trailer_signed_ = true;
    return;
  }
  // Signed in normalised form, whatever the sender's case and blanks: "X-Amz-Checksum-Crc32: abc"
  // is added as "x-amz-checksum-crc32:abc" and a newline.
  trailer_text_.append(name).append(":").append(value).append("\n");
  trailers_.emplace_back(name, std::string(value));
}

void AwsChunkedDecoder::finish() {
  if (state_ != State::done)
    refuse(400, "IncompleteBody", "The aws-chunked body ended before its last chunk and trailer");
  // size_line has already refused any excess, so a difference here means that the payload is too
  // short.
  if (payload_ != framing_.decoded_length)
    refuse(400, "IncompleteBody",
           "The aws-chunked body holds " + std::to_string(payload_) + " bytes; its x-amz-decoded-content-length says " +
               std::to_string(framing_.decoded_length));
}

}  // namespace qv5::s3
