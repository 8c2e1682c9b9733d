// An aws-chunked body as the object store reads it: whatever its bytes, the
// decoder ends in a payload or a refusal without a crash, never hands on
// more than the declared length, gives the same verdict and payload however
// the body is sliced, and its trailer is judged by the body checks. Input:
// one byte of flags (1 signed, 2 with a trailer, 4 signatures checked), the
// declared length in decimal and a line feed, then the body.
#include <optional>
#include <string>

#include "fuzz/support.hpp"
#include "services/s3_common/aws_chunked.hpp"
#include "services/s3_common/object_rules.hpp"

namespace {

struct Outcome {
  bool refused = false;
  std::string payload;
  qv5::s3::AwsChunkedDecoder::Fields trailers;
};

Outcome decode(const qv5::s3::BodyFraming& f, const std::optional<qv5::s3::ChunkSigning>& s, std::string_view body,
               size_t piece) {
  Outcome out;
  try {
    qv5::s3::AwsChunkedDecoder d(f, s);
    for (size_t at = 0; at < body.size(); at += piece)
      d.feed(body.substr(at, piece), [&](std::string_view p) {
        out.payload.append(p);
        if (out.payload.size() > f.decoded_length) std::abort();
      });
    d.finish();
    out.trailers = d.trailers();
  } catch (const qv5::s3::FramingRefused&) {
    out.refused = true;
    out.payload.clear();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qv5::fuzz::input(data, size);
  if (text.empty()) return 0;
  const unsigned flags = static_cast<unsigned char>(text[0]);
  const size_t nl = text.find('\n', 1);
  if (nl == std::string_view::npos || nl - 1 > 12) return 0;
  qv5::s3::BodyFraming f;
  f.aws_chunked = true;
  f.signed_chunks = flags & 1;
  f.trailer = flags & 2;
  for (char c : text.substr(1, nl - 1)) {
    if (c < '0' || c > '9') return 0;
    f.decoded_length = f.decoded_length * 10 + static_cast<uint64_t>(c - '0');
  }
  std::optional<qv5::s3::ChunkSigning> signing;
  if (flags & 4) {
    signing.emplace();
    signing->seed = std::string(64, '0');
    signing->amz_date = "20250101T000000Z";
    signing->scope = "20250101/us-east-1/s3/aws4_request";
    signing->key = std::string(32, 'k');
  }
  const std::string_view body = text.substr(nl + 1);
  const Outcome whole = decode(f, signing, body, body.size() + 1);
  const Outcome bytewise = decode(f, signing, body, 1);
  const Outcome sevens = decode(f, signing, body, 7);
  for (const Outcome* o : {&bytewise, &sevens})
    if (o->refused != whole.refused || o->payload != whole.payload || o->trailers != whole.trailers) std::abort();
  if (!whole.refused && whole.payload.size() != f.decoded_length) std::abort();
  if (!whole.refused) {
    qv5::s3::BodyChecks checks({{"x-amz-trailer", "x-amz-checksum-crc32"},
                                {"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"}});
    checks.update(whole.payload);
    (void)checks.take_trailers(whole.trailers);
    (void)checks.verify();
  }
  return 0;
}
