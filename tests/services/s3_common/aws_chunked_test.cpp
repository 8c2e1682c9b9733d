// S3's aws-chunked framing: the chunk signatures of AWS's published example,
// a body read in any slicing, every one-byte change refused, and what the
// head must say of a streamed body.
#include "services/s3_common/aws_chunked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/escape.hpp"
#include "core/sha256.hpp"
#include "tests/support/aws_chunked_body.hpp"

namespace qv5::s3 {
namespace {

// AWS's example of a signed, chunked PUT: 66560 bytes of 'a' in a chunk of
// 64 KiB and one of 1 KiB, under the documentation's example keys.
constexpr const char* EXAMPLE_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* EXAMPLE_SEED = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";

HeaderMap example_head() {
  return {{"host", "s3.amazonaws.com"},
          {"x-amz-date", "20130524T000000Z"},
          {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
          {"authorization",
           "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
           "SignedHeaders=content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;"
           "x-amz-decoded-content-length;x-amz-storage-class,Signature=" + std::string(EXAMPLE_SEED)},
          {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
          {"content-encoding", "aws-chunked"},
          {"x-amz-decoded-content-length", "66560"},
          {"content-length", "66824"}};
}

SigV4Verifier example_verifier() {
  return SigV4Verifier("AKIAIOSFODNN7EXAMPLE", EXAMPLE_SECRET, [] { return 1369353600.0; });
}

TEST(AwsChunked, ChunkSignaturesOfTheExample) {
  const HeaderMap head = example_head();
  const SigV4Verifier verifier = example_verifier();
  ASSERT_TRUE(verifier.verify("PUT", "/examplebucket/chunkObject.txt", "", head).ok);
  const std::optional<ChunkSigning> s = chunk_signing(verifier, head);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->seed, EXAMPLE_SEED);
  const std::string first = chunk_signature(*s, s->seed, sha256_hex(std::string(65536, 'a')));
  EXPECT_EQ(first, "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648");
  const std::string second = chunk_signature(*s, first, sha256_hex(std::string(1024, 'a')));
  EXPECT_EQ(second, "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497");
  EXPECT_EQ(chunk_signature(*s, second, sha256_hex("")),
            "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9");
}

// A signed body with a signed trailer, made with the functions under test
// (their values are pinned by the example above).
std::string signed_body(const ChunkSigning& s, const std::string& payload, size_t size,
                        const std::vector<std::string>& trailer) {
  std::string previous = s.seed;
  return test::aws_chunked_body(
      payload, size,
      [&](int, const std::string& data) {
        previous = chunk_signature(s, previous, sha256_hex(data));
        return "chunk-signature=" + previous;
      },
      trailer, [&](const std::string& canonical) { return trailer_signature(s, previous, sha256_hex(canonical)); });
}

struct Decoded {
  std::string payload;
  AwsChunkedDecoder::Fields trailers;
};

// The body fed in pieces of `piece` bytes.
Decoded decode(const BodyFraming& f, const std::optional<ChunkSigning>& s, const std::string& body, size_t piece) {
  AwsChunkedDecoder d(f, s);
  Decoded out;
  for (size_t at = 0; at < body.size(); at += piece)
    d.feed(std::string_view(body).substr(at, piece), [&](std::string_view p) { out.payload.append(p); });
  d.finish();
  out.trailers = d.trailers();
  return out;
}

TEST(AwsChunked, AnySlicingGivesThePayloadAndEveryChangeIsRefused) {
  const HeaderMap head = example_head();
  const std::optional<ChunkSigning> s = chunk_signing(example_verifier(), head);
  ASSERT_TRUE(s);
  const std::string payload = "line one\nline two\nthe last line, longer than one chunk\n";
  const std::vector<std::string> trailer = {"x-amz-checksum-crc32:AAAAAA=="};
  const std::string body = signed_body(*s, payload, 16, trailer);
  BodyFraming f;
  f.aws_chunked = f.signed_chunks = f.trailer = true;
  f.decoded_length = payload.size();
  for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(64), body.size()}) {
    const Decoded d = decode(f, s, body, piece);
    EXPECT_EQ(d.payload, payload) << piece;
    EXPECT_EQ(d.trailers, (AwsChunkedDecoder::Fields{{"x-amz-checksum-crc32", "AAAAAA=="}})) << piece;
  }
  // A store without keys reads the same framing without the signatures.
  EXPECT_EQ(decode(f, std::nullopt, body, 5).payload, payload);

  // Every byte changed, every cut and an extension: refused, never a crash
  // and never another payload or trailer taken for the one signed.
  auto refused = [&](const std::string& b) {
    try {
      decode(f, s, b, 3);
      return false;
    } catch (const FramingRefused&) {
      return true;
    }
  };
  for (size_t i = 0; i < body.size(); ++i) {
    std::string b = body;
    b[i] = static_cast<char>(b[i] ^ 0x01);
    EXPECT_TRUE(refused(b)) << "byte " << i;
  }
  for (size_t n = 0; n < body.size(); ++n) EXPECT_TRUE(refused(body.substr(0, n))) << "cut at " << n;
  EXPECT_TRUE(refused(body + "x"));
}

TEST(AwsChunked, WhatTheHeadMustSay) {
  struct Case {
    HeaderMap headers;
    int status;  // 0: accepted
    bool aws_chunked, signed_chunks, trailer;
  };
  const std::string sixty_four_bits = "18446744073709551616";
  const std::vector<Case> cases = {
      {{}, 0, false, false, false},
      {{{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"content-encoding", "gzip"}}, 0, false, false, false},
      {{{"x-amz-content-sha256", "Streaming-Unsigned-Payload-Trailer"}, {"x-amz-decoded-content-length", "5"}},
       0, true, false, true},
      {{{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}, {"x-amz-decoded-content-length", " 7 "}},
       0, true, true, false},
      {{{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"},
        {"x-amz-decoded-content-length", "0"}},
       0, true, true, true},
      {{{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"}}, 411, false, false, false},
      {{{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"}, {"x-amz-decoded-content-length", "-1"}},
       400, false, false, false},
      {{{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"}, {"x-amz-decoded-content-length", "1001"}},
       413, false, false, false},
      {{{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
        {"x-amz-decoded-content-length", sixty_four_bits}},
       413, false, false, false},
      {{{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}, {"x-amz-decoded-content-length", "5"},
        {"x-amz-trailer", "x-amz-checksum-crc32"}},
       400, false, false, false},
      {{{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD"}, {"x-amz-decoded-content-length", "5"}}, 501,
       false, false, false},
      {{{"content-encoding", "aws-chunked"}}, 400, false, false, false},
      {{{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"x-amz-decoded-content-length", "5"}}, 400, false, false,
       false},
  };
  for (const Case& c : cases) {
    const auto got = read_framing(c.headers, 1000);
    std::string shown;
    for (const auto& [k, v] : c.headers) shown += k + ": " + v + "; ";
    SCOPED_TRACE(shown);
    if (c.status) {
      ASSERT_TRUE(std::holds_alternative<http::Response>(got));
      EXPECT_EQ(std::get<http::Response>(got).status, c.status);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<BodyFraming>(got));
    const BodyFraming& f = std::get<BodyFraming>(got);
    EXPECT_EQ(f.aws_chunked, c.aws_chunked);
    EXPECT_EQ(f.signed_chunks, c.signed_chunks);
    EXPECT_EQ(f.trailer, c.trailer);
    EXPECT_EQ(names_aws_chunked(c.headers), c.aws_chunked);
  }
}

}  // namespace
}  // namespace qv5::s3
