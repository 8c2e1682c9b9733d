// SigV4 verification against the published S3 examples, the refusal order
// on damaged headers, the clock window, and the shared S3 text helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "core/http_server/http_server.hpp"
#include "services/s3_common/s3_common.hpp"

namespace qv5::s3 {
namespace {

const char* const AK = "AKIAIOSFODNN7EXAMPLE";
const char* const SK = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const char* const EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr double T_2013_05_24 = 1369353600.0;  // 20130524T000000Z

std::string auth(const std::string& signed_headers, const std::string& signature) {
  return std::string("AWS4-HMAC-SHA256 Credential=") + AK + "/20130524/us-east-1/s3/aws4_request,SignedHeaders=" +
         signed_headers + ",Signature=" + signature;
}

HeaderMap example_headers() {
  return {{"host", "examplebucket.s3.amazonaws.com"},
          {"x-amz-content-sha256", EMPTY_SHA},
          {"x-amz-date", "20130524T000000Z"}};
}

SigV4Verifier verifier(double now = T_2013_05_24) {
  return SigV4Verifier(AK, SK, [now] { return now; });
}

struct Example {
  std::string path, query;
  bool with_range;
  std::string signature;
};

const std::vector<Example>& examples() {
  static const std::vector<Example> all = {
      {"/test.txt", "", true, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"/", "lifecycle", false, "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"/", "max-keys=2&prefix=J", false, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  return all;
}

HeaderMap signed_example(const Example& e, const std::string& signature) {
  HeaderMap h = example_headers();
  std::string names = "host;x-amz-content-sha256;x-amz-date";
  if (e.with_range) {
    h["range"] = "bytes=0-9";
    names = "host;range;x-amz-content-sha256;x-amz-date";
  }
  h["authorization"] = auth(names, signature);
  return h;
}

TEST(SigV4, PublishedExamplesVerifyAndOneChangedByteDoesNot) {
  for (const Example& e : examples()) {
    SCOPED_TRACE(e.path + "?" + e.query);
    const Verdict ok = verifier().verify("GET", e.path, e.query, signed_example(e, e.signature));
    EXPECT_TRUE(ok.ok) << ok.reason;
    EXPECT_EQ(ok.reason, "ok");

    std::string bad_sig = e.signature;
    bad_sig[10] = bad_sig[10] == '0' ? '1' : '0';
    EXPECT_EQ(verifier().verify("GET", e.path, e.query, signed_example(e, bad_sig)).reason, "signature mismatch");
    // The same signature over a different request.
    EXPECT_EQ(verifier().verify("HEAD", e.path, e.query, signed_example(e, e.signature)).reason,
              "signature mismatch");
    HeaderMap h = signed_example(e, e.signature);
    h["host"] = "examplebucket.s3.amazonaws.con";
    EXPECT_EQ(verifier().verify("GET", e.path, e.query, h).reason, "signature mismatch");
  }
}

TEST(SigV4, UpperCaseSignatureAndOtherSecretAreMismatches) {
  const Example& e = examples()[1];
  std::string upper = e.signature;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verifier().verify("GET", e.path, e.query, signed_example(e, upper)).reason, "signature mismatch");
  SigV4Verifier other(AK, "another secret", [] { return T_2013_05_24; });
  EXPECT_EQ(other.verify("GET", e.path, e.query, signed_example(e, e.signature)).reason, "signature mismatch");
  // A signature or a configured key outside ASCII is never accepted.
  EXPECT_EQ(verifier().verify("GET", e.path, e.query, signed_example(e, e.signature + "\xc3\xa9")).reason,
            "signature mismatch");
  SigV4Verifier odd_key("AKIAIOSFODNN7EXAMPL\xc3\xa9", SK, [] { return T_2013_05_24; });
  HeaderMap h = signed_example(e, e.signature);
  EXPECT_EQ(odd_key.verify("GET", e.path, e.query, h).reason, "unknown access key");
}

TEST(SigV4, DamagedHeadersAreRefusedInOrder) {
  const std::string sig = examples()[1].signature;
  const std::string names = "host;x-amz-content-sha256;x-amz-date";
  const std::string cred = std::string("Credential=") + AK + "/20130524/us-east-1/s3/aws4_request";
  struct Case {
    std::string authorization;
    HeaderMap changes;  // applied over the example headers; an empty value removes the header
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", {}, "missing SigV4 Authorization header"},
      {"AWS4-HMAC-SHA256", {}, "missing SigV4 Authorization header"},
      {"aws4-hmac-sha256 " + cred + ",SignedHeaders=" + names + ",Signature=" + sig, {},
       "missing SigV4 Authorization header"},
      {"Bearer x", {}, "missing SigV4 Authorization header"},
      {"AWS4-HMAC-SHA256 " + cred + ",SignedHeaders=" + names, {}, "malformed Authorization header"},
      {"AWS4-HMAC-SHA256 credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,SignedHeaders=" +
           names + ",Signature=" + sig,
       {}, "malformed Authorization header"},
      {"AWS4-HMAC-SHA256 Credential =AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,SignedHeaders=" +
           names + ",Signature=" + sig,
       {}, "malformed Authorization header"},
      {"AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/aws4_request,SignedHeaders=" + names +
           ",Signature=" + sig,
       {}, "malformed Authorization header"},
      {"AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/x/aws4_request,SignedHeaders=" +
           names + ",Signature=" + sig,
       {}, "malformed Authorization header"},
      {"AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/AWS4_REQUEST,SignedHeaders=" +
           names + ",Signature=" + sig,
       {}, "unknown access key"},
      {"AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLF/20130524/us-east-1/s3/aws4_request,SignedHeaders=" +
           names + ",Signature=" + sig,
       {}, "unknown access key"},
      {auth(names, sig), {{"x-amz-date", ""}}, "missing or malformed x-amz-date"},
      {auth(names, sig), {{"x-amz-date", "2013-05-24T00:00:00Z"}}, "missing or malformed x-amz-date"},
      {auth(names, sig), {{"x-amz-date", "20130524T000000+0000"}}, "missing or malformed x-amz-date"},
      {auth(names, sig), {{"x-amz-date", "20130230T000000Z"}}, "missing or malformed x-amz-date"},
      {auth(names, sig), {{"x-amz-date", "20130524T000060Z"}}, "missing or malformed x-amz-date"},
      {auth(names, sig), {{"x-amz-date", "20130524T010000Z"}}, "request time too far from server time"},
      {auth("Host;x-amz-content-sha256;x-amz-date", sig), {}, "signed header 'Host' absent from request"},
      {auth("host;x-amz-meta-a;x-amz-date", sig), {}, "signed header 'x-amz-meta-a' absent from request"},
      {auth("host;x-amz-date;x-amz-content-sha256", sig), {}, "signature mismatch"},
      // Fields in another order, separated by ", ", still verify.
      {"AWS4-HMAC-SHA256 Signature=" + sig + ", SignedHeaders=" + names + ", " + cred, {}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    HeaderMap h = example_headers();
    if (!c.authorization.empty()) h["authorization"] = c.authorization;
    for (const auto& [name, value] : c.changes) {
      if (value.empty())
        h.erase(name);
      else
        h[name] = value;
    }
    EXPECT_EQ(verifier().verify("GET", "/", "lifecycle", h).reason, c.reason);
  }
}

TEST(SigV4, ClockWindowIsNineHundredSecondsBothWays) {
  const Example& e = examples()[1];
  const HeaderMap h = signed_example(e, e.signature);
  for (double d : {900.0, -900.0}) EXPECT_TRUE(verifier(T_2013_05_24 + d).verify("GET", "/", "lifecycle", h).ok);
  for (double d : {901.0, -901.0})
    EXPECT_EQ(verifier(T_2013_05_24 + d).verify("GET", "/", "lifecycle", h).reason,
              "request time too far from server time");
}

TEST(SigV4, HeaderValuesFoldAndPayloadHashDefaults) {
  // A signature made by this module over folded values verifies against the
  // unfolded ones; a missing payload header signs UNSIGNED-PAYLOAD.
  const std::string canonical =
      "GET\n/k\n\nhost:h\nx-amz-date:20130524T000000Z\nx-amz-meta-a:one two\n\n"
      "host;x-amz-date;x-amz-meta-a\nUNSIGNED-PAYLOAD";
  const std::string sts = "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/eu-west-9/s3/aws4_request\n" +
                          sha256_hex(canonical);
  const std::string sig = sigv4_signature(SK, "20130524", "eu-west-9", "s3", sts);
  HeaderMap h = {{"host", "h"},
                 {"x-amz-date", "20130524T000000Z"},
                 {"x-amz-meta-a", "  one \t  two  "},
                 {"authorization", std::string("AWS4-HMAC-SHA256 Credential=") + AK +
                                       "/20130524/eu-west-9/s3/aws4_request,SignedHeaders=host;x-amz-date;"
                                       "x-amz-meta-a,Signature=" + sig}};
  EXPECT_EQ(verifier().verify("GET", "/k", "", h).reason, "ok");
  h["x-amz-content-sha256"] = EMPTY_SHA;
  EXPECT_EQ(verifier().verify("GET", "/k", "", h).reason, "signature mismatch");
}

// What the signer signs, the verifier accepts, whatever bytes the values
// hold; and the canonical value is the bytes received, trimmed, with inner
// runs of blanks folded.
TEST(SigV4, SignerAndVerifierAgreeOnEveryHeaderValue) {
  const std::vector<std::string> values = {
      "cafe", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "  two   inner  ", "\tTab\tsep\t", "",
      "a\xc2\xa0" "b",  // U+00A0 is a character, not a blank
      "\xc2\x85", "\xff\xfe raw", "\"quoted,\" and; more", "x,y",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    // Repeated names reach the signature as one comma-joined value.
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"Host", "h"},           {"x-amz-date", "20130524T000000Z"}, {"x-amz-content-sha256", EMPTY_SHA},
        {"x-amz-meta-note", v},  {"X-Amz-Meta-Twice", "one"},        {"x-amz-meta-twice", v}};
    HeaderMap h = header_map(sent);
    EXPECT_EQ(h.at("x-amz-meta-twice"), "one," + v);
    h["authorization"] = sigv4_sign("PUT", "/b/k", "x=1", h, AK, SK, "us-east-1");
    EXPECT_EQ(verifier().verify("PUT", "/b/k", "x=1", h).reason, "ok");
    h["x-amz-meta-note"] = v + "!";
    EXPECT_EQ(verifier().verify("PUT", "/b/k", "x=1", h).reason, "signature mismatch");
  }
  const std::vector<std::pair<std::string, std::string>> folds = {
      {"  a  b  ", "a b"}, {"\t a \t b\t", "a b"}, {"", ""}, {"   ", ""},
      {"caf\xc3\xa9  au   lait", "caf\xc3\xa9 au lait"}, {"\xc2\xa0x\xc2\x85", "\xc2\xa0x\xc2\x85"},
  };
  for (const auto& [in, out] : folds) EXPECT_EQ(detail::fold_space(in), out) << in;
}

// Requests no service here implements: refused on the head, naming the
// operation, whatever the method.
TEST(S3Guard, UnimplementedRequestsAreRefused) {
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string operation;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"PUT", "/b/dst", {{"X-Amz-Copy-Source", "/b/src"}}, "CopyObject"},
      {"PUT", "/b/dst?partNumber=1&uploadId=u", {{"x-amz-copy-source", "b/src"}}, "UploadPartCopy"},
      {"PUT", "/b/k?tagging", {}, "PutObjectTagging"},
      {"GET", "/b/k?tagging", {}, "GetObjectTagging"},
      {"DELETE", "/b/k?tagging", {}, "DeleteObjectTagging"},
      {"PUT", "/b/k?acl", {}, "PutObjectAcl"},
      {"GET", "/b/k?acl=", {}, "GetObjectAcl"},
      {"POST", "/b?delete", {}, "DeleteObjects"},
      {"POST", "/b/?delete=", {}, "DeleteObjects"},
      {"POST", "/b/k?uploads", {}, "CreateMultipartUpload"},
      {"PUT", "/b/k?partNumber=2&uploadId=x", {}, "UploadPart"},
      {"POST", "/b/k?uploadId=x", {}, "CompleteMultipartUpload"},
      {"DELETE", "/b/k?uploadId=x", {}, "AbortMultipartUpload"},
      {"GET", "/b/k?versionId=3", {}, "GetObjectVersion"},
      {"DELETE", "/b/k?versionId=3", {}, "DeleteObjectVersion"},
      {"GET", "/b?versioning", {}, "GetBucketVersioning"},
      {"GET", "/b?versions", {}, "ListObjectVersions"},
      {"PUT", "/b?policy", {}, "PutBucketPolicy"},
      {"PUT", "/b?cors", {}, "PutBucketCors"},
      {"PUT", "/b?lifecycle", {}, "PutBucketLifecycle"},
      {"PUT", "/b/k?retention", {}, "PutObjectRetention"},
      {"PUT", "/b/k?legal-hold", {}, "PutObjectLegalHold"},
      {"POST", "/b/k?restore", {}, "RestoreObject"},
      {"GET", "/b/k?torrent", {}, "GetObjectTorrent"},
      {"PUT", "/b?website", {}, "PutBucketWebsite"},
      {"PUT", "/b?notification", {}, "PutBucketNotification"},
      {"PUT", "/b?encryption", {}, "PutBucketEncryption"},
      {"PUT", "/b?object-lock", {}, "PutBucketObjectLockConfiguration"},
      {"GET", "/b/k?attributes", {}, "GetObjectAttributes"},
      {"GET", "/b/k?x=1&%74agging", {}, "GetObjectTagging"},
      {"GET", "/b/k?response-content-type=text/html", {}, "GetObject with response-content-type"},
      {"POST", "/b/k?select&select-type=2", {}, "SelectObjectContent"},
      {"PUT", "/b/k", {{"Content-Encoding", "gzip, aws-chunked"}}, "An aws-chunked upload"},
      {"PUT", "/b/k", {{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"}}, "An aws-chunked upload"},
      {"PUT", "/b/k", {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}}, "An aws-chunked upload"},
      {"PUT", "/b/k", {{"x-amz-decoded-content-length", "5"}}, "An aws-chunked upload"},
      // Whatever the case of the marker and the parameters of the coding.
      {"PUT", "/b/k", {{"x-amz-content-sha256", "streaming-unsigned-payload-trailer"}}, "An aws-chunked upload"},
      {"PUT", "/b/k", {{"Content-Encoding", "aws-chunked;q=1"}}, "An aws-chunked upload"},
      {"PUT", "/b/k", {{"content-encoding", "AWS-Chunked ; x=y, gzip"}}, "An aws-chunked upload"},
      // A checksum sent as a trailer, which only an aws-chunked body carries:
      // on a plain body it would never come, and go unchecked.
      {"PUT", "/b/k", {{"x-amz-trailer", "x-amz-checksum-sha256"}},
       "A checksum sent as a trailer (x-amz-trailer: x-amz-checksum-sha256)"},
      {"PUT", "/b/k", {{"X-Amz-Trailer", "x-amz-checksum-crc32"}, {"x-amz-sdk-checksum-algorithm", "CRC32"}},
       "A checksum sent as a trailer (x-amz-trailer: x-amz-checksum-crc32)"},
      // Served: plain requests, listing parameters, location, select.
      {"PUT", "/b/k", {{"Content-Encoding", "gzip"}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}}, ""},
      {"GET", "/b/k", {}, ""},
      {"GET", "/b?list-type=2&prefix=a&delimiter=%2F&continuation-token=x&start-after=y&encoding-type=url", {}, ""},
      {"GET", "/b?location", {}, ""},
      {"POST", "/b/k?select", {}, ""},
      {"GET", "/b/acl", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::Request req;
    req.method = c.method;
    req.target = c.target;
    req.headers = c.headers;
    const auto refused = refuse_unimplemented(req);
    if (c.operation.empty()) {
      EXPECT_FALSE(refused);
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 501);
    EXPECT_EQ(refused->body, xml_error("NotImplemented", c.operation + " is not implemented"));
  }
  http::Request served;
  served.method = "GET";
  served.target = "/b/k?tagging";
  EXPECT_FALSE(refuse_unimplemented(served, {"tagging"}));
  // A service that reads bodies in their framing takes these.
  http::Request framed;
  framed.method = "PUT";
  framed.target = "/b/k";
  framed.headers = {{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
                    {"x-amz-trailer", "x-amz-checksum-crc32"}};
  EXPECT_FALSE(refuse_unimplemented(framed, {}, true));
}

// Every document stays XML 1.0: bytes it cannot carry are written as %XX.
TEST(S3Text, XmlEscapeKeepsDocumentsWellFormed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x01\x1f\x7f", "%01%1F\x7f"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr&#13;"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
      {"\xff", "%FF"},
      {"a\xc3", "a%C3"},
      {"\xc0\xaf", "%C0%AF"},                  // overlong
      {"\xed\xa0\x80", "%ED%A0%80"},          // a surrogate
      {"\xef\xbf\xbe\xef\xbf\xbf", "%EF%BF%BE%EF%BF%BF"},  // U+FFFE, U+FFFF
      {"\xf4\x90\x80\x80", "%F4%90%80%80"},  // above U+10FFFF
      {"<&>\"'", "&lt;&amp;&gt;\"'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
}

TEST(S3Text, CanonicalQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"location", "location="},
      {"prefix=b&list-type=2", "list-type=2&prefix=b"},
      {"&&", ""},
      {"select&select-type=2", "select=&select-type=2"},
      {"a=x&a-b=y", "a=x&a-b=y"},
      {"b=2&&a=1&", "a=1&b=2"},
      {"a=2&a=1", "a=1&a=2"},
      {"p=a%2Fb&q=%20", "p=a%2Fb&q=%20"},
      {"x=1=2", "x=1=2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_query(in), out) << in;
}

TEST(S3Text, XmlErrorAndCsvCell) {
  EXPECT_EQ(xml_error("NoSuchKey", "a<b & \"c\">"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code><Message>a&lt;b &amp; "
            "\"c\"&gt;</Message></Error>");
  const std::vector<std::pair<std::string, std::string>> cells = {
      {"\"S1\"", "S1"}, {"\"a\"\"b\"", "a\"b"}, {"\"\"", ""},           {"\"", "\""},
      {"abc", "abc"},   {"\"a", "\"a"},        {"\"a\"\"\"\"b\"", "a\"\"b"}, {"\"a\"b\"", "a\"b"},
  };
  for (const auto& [raw, value] : cells) EXPECT_EQ(csv_cell(raw), value) << raw;
}

TEST(S3Text, QueryMapAndLoopbackHosts) {
  const auto q = split_query("a=1&&b&a=2&c=x=y");
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.at("a"), "2");
  EXPECT_EQ(q.at("b"), "");
  EXPECT_EQ(q.at("c"), "x=y");
  for (const char* h : {"127.0.0.1", "localhost", "::1"}) EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"LOCALHOST", "127.0.0.2", "[::1]", "0.0.0.0", ""}) EXPECT_FALSE(is_loopback_host(h)) << h;
}

}  // namespace
}  // namespace qv5::s3
