// The rules every S3 surface applies to one object request: keys that name
// one object, conditional headers, body digests and user metadata.
#include "services/s3_common/object_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/sha256.hpp"

namespace qv5::s3 {
namespace {

TEST(ObjectKeys, OnlyKeysThatNameOneObjectPass) {
  struct Case {
    std::string key;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a/b", true},         {"fm/report", true},   {"a..b", true},          {"...", true},
      {".hidden", true},     {"a/.b/c", true},      {"caf\xc3\xa9", true},   {"x\xef\xbf\xbf", true},
      {"fm/report/", false}, {"a//b", false},       {"/a", false},           {"a/./b", false},
      {".", false},          {"a/..", false},       {"../a", false},         {"a\xff", false},
      {"a\xc3", false},      {"\xed\xa0\x80", false}, {"a/b//", false},      {"/", false},
      // A file name ends at its first NUL: "a" would be served for it.
      {std::string("a\0b", 3), false}, {std::string("\0", 1), false}, {"a\tb", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(!key_problem(c.key).has_value(), c.ok);
  }
}

TEST(ObjectKeys, RawPercentDecodingKeepsEveryByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a%FFb", "a\xff" "b"}, {"%e2%82%ac", "\xe2\x82\xac"}, {"100%", "100%"}, {"%4", "%4"},
      {"%zz%41", "%zzA"},     {"a+b", "a+b"},                {"%2F", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_raw(in), out) << in;
  // A byte that is not UTF-8 is shown as %XX in an error document.
  EXPECT_NE(xml_error("NoSuchKey", percent_decode_raw("k%FF")).find("<Message>k%FF</Message>"), std::string::npos);
}

TEST(Conditions, HttpDates) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Wed, 29 Feb 2027 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT", std::nullopt},
      // The day of the week is the date's, in every form: another names a
      // date that is not there (1 January 2024 was a Monday).
      {"Mon, 01 Jan 2024 00:00:00 GMT", 1704067200},
      {"Tue, 01 Jan 2024 00:00:00 GMT", std::nullopt},
      {"Sun, 31 Dec 2023 23:59:59 GMT", 1704067199},
      {"Mon, 31 Dec 2023 23:59:59 GMT", std::nullopt},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Monday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Mon Nov  6 08:49:37 1994", std::nullopt},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Thu, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      // A leap second belongs to its own day.
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
  };
  for (const auto& [text, when] : cases) EXPECT_EQ(parse_http_date(text), when) << text;
}

TEST(Conditions, EvaluatedInTheOrderHttpGives) {
  const Validators v{"\"abc\"", 784111777};  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::string before = "Sat, 05 Nov 1994 08:49:37 GMT", same = "Sun, 06 Nov 1994 08:49:37 GMT",
                    after = "Mon, 07 Nov 1994 08:49:37 GMT";
  using P = Precondition;
  struct Case {
    std::string method;
    HeaderMap headers;
    bool exists;
    P expected;
  };
  const std::vector<Case> cases = {
      {"GET", {}, true, P::proceed},
      {"GET", {{"if-match", "\"abc\""}}, true, P::proceed},
      {"GET", {{"if-match", "abc"}}, true, P::proceed},  // unquoted, as S3 takes it
      {"GET", {{"if-match", "\"x\", \"abc\""}}, true, P::proceed},
      {"GET", {{"if-match", "*"}}, true, P::proceed},
      {"GET", {{"if-match", "\"0000\""}}, true, P::failed},
      {"GET", {{"if-match", "W/\"abc\""}}, true, P::failed},  // If-Match compares strongly
      {"PUT", {{"if-match", "*"}}, false, P::failed},
      {"GET", {{"if-none-match", "\"abc\""}}, true, P::not_modified},
      {"HEAD", {{"if-none-match", "W/\"abc\""}}, true, P::not_modified},
      {"GET", {{"if-none-match", "*"}}, true, P::not_modified},
      {"GET", {{"if-none-match", "\"other\""}}, true, P::proceed},
      {"PUT", {{"if-none-match", "*"}}, true, P::failed},
      {"PUT", {{"if-none-match", "*"}}, false, P::proceed},
      {"GET", {{"if-modified-since", same}}, true, P::not_modified},
      {"GET", {{"if-modified-since", after}}, true, P::not_modified},
      {"GET", {{"if-modified-since", before}}, true, P::proceed},
      {"GET", {{"if-modified-since", "yesterday"}}, true, P::proceed},
      {"PUT", {{"if-modified-since", after}}, true, P::proceed},
      {"GET", {{"if-unmodified-since", before}}, true, P::failed},
      {"GET", {{"if-unmodified-since", same}}, true, P::proceed},
      {"HEAD", {{"if-unmodified-since", before}}, true, P::failed},
      // If-Match decides alone over If-Unmodified-Since, If-None-Match over
      // If-Modified-Since.
      {"GET", {{"if-match", "\"abc\""}, {"if-unmodified-since", before}}, true, P::proceed},
      {"GET", {{"if-none-match", "\"other\""}, {"if-modified-since", after}}, true, P::proceed},
      {"GET", {{"if-match", "\"abc\""}, {"if-none-match", "\"abc\""}}, true, P::not_modified},
      {"GET", {{"if-match", "\"no\""}, {"if-none-match", "\"abc\""}}, true, P::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers.begin()->first + ": " + c.headers.begin()->second));
    EXPECT_EQ(evaluate_preconditions(c.method, c.headers, c.exists ? std::optional<Validators>(v) : std::nullopt),
              c.expected);
  }
  // Without a time the date conditions are ignored.
  EXPECT_EQ(evaluate_preconditions("GET", {{"if-modified-since", after}}, Validators{"\"abc\"", std::nullopt}),
            P::proceed);
  const http::Response r = not_modified_reply(v);
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers, (http::Headers{{"ETag", "\"abc\""}, {"Last-Modified", same}}));
  EXPECT_EQ(precondition_failed_reply().status, 412);
}

// A range is served only for the version its If-Range names; a select is
// held to a GET's conditions, 412 where a GET is 304.
TEST(Conditions, IfRangeAndTheConditionsOfAnyRead) {
  // Sun, 06 Nov 1994 08:49:37 GMT, a version its server knows alone in its second.
  const Validators v{"\"abc\"", 784111777, std::nullopt, std::nullopt, true};
  const std::string range = "bytes=5-";
  const struct {
    HeaderMap headers;
    bool range_served;
  } ranges[] = {
      {{{"range", range}}, true},
      {{{"range", range}, {"if-range", "\"abc\""}}, true},
      {{{"range", range}, {"if-range", " \"abc\" "}}, true},
      {{{"range", range}, {"if-range", "abc"}}, true},  // unquoted, as S3 takes tags
      {{{"range", range}, {"if-range", "Sun, 06 Nov 1994 08:49:37 GMT"}}, true},
      // A date is compared as the Last-Modified value the object is served
      // with: another spelling of it, or a weekday that is not the date's,
      // is not that value.
      {{{"range", range}, {"if-range", "Sunday, 06-Nov-94 08:49:37 GMT"}}, false},
      {{{"range", range}, {"if-range", "Sun Nov  6 08:49:37 1994"}}, false},
      {{{"range", range}, {"if-range", "Mon, 06 Nov 1994 08:49:37 GMT"}}, false},
      {{{"range", range}, {"if-range", "Sat, 06 Nov 1994 08:49:37 GMT"}}, false},
      {{{"range", range}, {"if-range", "sun, 06 nov 1994 08:49:37 gmt"}}, false},
      {{{"range", range}, {"if-range", "Sun, 06 Nov 1994 08:49:37 UTC"}}, false},
      {{{"range", range}, {"if-range", "\"abd\""}}, false},
      {{{"range", range}, {"if-range", "W/\"abc\""}}, false},  // compared strongly
      {{{"range", range}, {"if-range", "\"abc"}}, false},
      {{{"range", range}, {"if-range", "\"abc\", \"x\""}}, false},  // one validator, not a list
      {{{"range", range}, {"if-range", "*"}}, false},
      {{{"range", range}, {"if-range", "Sun, 06 Nov 1994 08:49:38 GMT"}}, false},
      {{{"range", range}, {"if-range", "Sat, 05 Nov 1994 08:49:37 GMT"}}, false},
      {{{"range", range}, {"if-range", "a b"}}, false},
      // Sent empty, it names nothing that could hold.
      {{{"range", range}, {"if-range", ""}}, false},
      {{{"range", range}, {"if-range", "  "}}, false},
      {{{"if-range", "\"abc\""}}, false},  // no range to serve
      {{}, false},
  };
  for (const auto& c : ranges) {
    const auto it = c.headers.find("if-range");
    SCOPED_TRACE(it == c.headers.end() ? "(no If-Range)" : it->second);
    const std::optional<std::string_view> served = honoured_range(c.headers, v);
    EXPECT_EQ(served.has_value(), c.range_served);
    if (served) {
      EXPECT_EQ(*served, range);
    }
  }
  // Without a time, a date matches nothing.
  EXPECT_FALSE(honoured_range({{"range", range}, {"if-range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
                              Validators{"\"abc\"", std::nullopt, std::nullopt, std::nullopt, true}));
  // A date names one version only once a second has passed since that
  // version was made, at its exact time: within that second, another version
  // may have been written under the same Last-Modified.
  const HeaderMap by_date = {{"range", range}, {"if-range", "Sun, 06 Nov 1994 08:49:37 GMT"}};
  constexpr int64_t kSecond = 1'000'000'000, kAt = 784111777 * kSecond;
  const struct {
    std::optional<int64_t> made;  // the exact time; nullopt: not known
    int64_t now;
    bool range_served;
  } moments[] = {
      {kAt, kAt, false},                                   // the reply is made in the very moment
      {kAt, kAt + kSecond - 1, false},                     // within the second after
      {kAt, kAt + kSecond, true},                          // a second later
      {kAt + 850'000'000, kAt + kSecond + 700'000'000, false},  // its second is over, a second is not
      {kAt + 850'000'000, kAt + kSecond + 849'999'999, false},
      {kAt + 850'000'000, kAt + kSecond + 850'000'000, true},
      {kAt + 999'999'999, kAt + 2 * kSecond - 2, false},
      {kAt + 999'999'999, kAt + 2 * kSecond - 1, true},
      {kAt, kAt - 60 * kSecond, false},                    // a Last-Modified ahead of the clock
      {kAt, kAt + 86400 * kSecond, true},
      // Without its exact time, the last moment of its second is taken.
      {std::nullopt, kAt + kSecond, false},
      {std::nullopt, kAt + 2 * kSecond - 2, false},
      {std::nullopt, kAt + 2 * kSecond - 1, true},
      // An exact time outside the second of Last-Modified says nothing of it.
      {kAt - 5 * kSecond, kAt + kSecond + 500'000'000, false},
      {kAt + 3 * kSecond, kAt + kSecond + 500'000'000, false},
      {kAt - 5 * kSecond, kAt + 2 * kSecond, true},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE(std::to_string(m.made.value_or(-1)) + " at " + std::to_string(m.now));
    Validators made = v;
    made.modified_ns = m.made;
    EXPECT_EQ(honoured_range(by_date, made, m.now).has_value(), m.range_served);
    // Where the server cannot tell whether another version was made in
    // that second (a file other programs write), the date names none: the
    // range of one could be spliced onto the other.
    made.alone_in_second = false;
    EXPECT_FALSE(honoured_range(by_date, made, m.now).has_value());
  }
  // An entity tag is strong whenever it is sent.
  Validators fresh = v;
  fresh.modified_ns = kAt;
  EXPECT_TRUE(honoured_range({{"range", range}, {"if-range", "\"abc\""}}, fresh, kAt).has_value());
  // A file's time, to the second and exact; whether another version of it
  // shared that second, its writer alone could say.
  const struct timespec mtime = {784111777, 850'000'000};
  EXPECT_EQ(file_validators("\"abc\"", mtime), (Validators{"\"abc\"", 784111777, std::nullopt, kAt + 850'000'000}));
  EXPECT_EQ(file_validators("\"abc\"", std::nullopt), (Validators{"\"abc\"", std::nullopt}));

  using P = Precondition;
  const struct {
    HeaderMap headers;
    P get, select;
  } reads[] = {
      {{}, P::proceed, P::proceed},
      {{{"if-match", "\"abc\""}}, P::proceed, P::proceed},
      {{{"if-match", "\"x\""}}, P::failed, P::failed},
      {{{"if-none-match", "*"}}, P::not_modified, P::failed},
      {{{"if-none-match", "\"abc\""}}, P::not_modified, P::failed},
      {{{"if-modified-since", "Mon, 07 Nov 1994 08:49:37 GMT"}}, P::not_modified, P::failed},
      {{{"if-modified-since", "Sat, 05 Nov 1994 08:49:37 GMT"}}, P::proceed, P::proceed},
      {{{"if-unmodified-since", "Sat, 05 Nov 1994 08:49:37 GMT"}}, P::failed, P::failed},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers.begin()->first + ": " + c.headers.begin()->second);
    EXPECT_EQ(read_preconditions("GET", c.headers, v), c.get);
    EXPECT_EQ(read_preconditions("HEAD", c.headers, v), c.get);
    EXPECT_EQ(read_preconditions("POST", c.headers, v), c.select);
    EXPECT_EQ(names_conditions(c.headers), !c.headers.empty());
  }
}

// What a read names that no service here can honour: refused as S3 refuses it.
TEST(Conditions, CustomerKeysAndAnExpectedOwner) {
  const std::string key = base64_encode(std::string(32, 'k'));
  std::string digest;
  const std::string hex = md5_hex(std::string(32, 'k'));
  for (size_t i = 0; i < hex.size(); i += 2) digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  const std::string md5 = base64_encode(digest);
  const std::string algorithm = "x-amz-server-side-encryption-customer-algorithm";
  const std::string sse_key = "x-amz-server-side-encryption-customer-key";
  const std::string sse_md5 = "x-amz-server-side-encryption-customer-key-md5";
  const struct {
    const char* method;
    HeaderMap headers;
    int status;  // 0: nothing refused
    std::string code;
  } cases[] = {
      {"GET", {}, 0, ""},
      {"GET", {{algorithm, "AES256"}, {sse_key, key}, {sse_md5, md5}}, 400, "InvalidRequest"},
      {"HEAD", {{algorithm, "AES256"}, {sse_key, key}, {sse_md5, md5}}, 400, "InvalidRequest"},
      {"POST", {{algorithm, "AES256"}, {sse_key, key}, {sse_md5, md5}}, 400, "InvalidRequest"},
      {"GET", {{algorithm, "aes256"}, {sse_key, key}, {sse_md5, md5}}, 400, "InvalidArgument"},
      {"GET", {{algorithm, "AES256"}, {sse_key, base64_encode("short")}, {sse_md5, md5}}, 400, "InvalidArgument"},
      {"GET", {{algorithm, "AES256"}, {sse_key, "not base64!"}, {sse_md5, md5}}, 400, "InvalidArgument"},
      {"GET", {{algorithm, "AES256"}, {sse_key, key}, {sse_md5, base64_encode("0123456789abcdef")}}, 400,
       "InvalidArgument"},
      {"GET", {{algorithm, "AES256"}, {sse_key, key}}, 400, "InvalidArgument"},
      {"GET", {{sse_md5, md5}}, 400, "InvalidArgument"},
      {"GET", {{algorithm, ""}}, 400, "InvalidArgument"},
      // An upload's and a delete's customer-key headers are theirs to judge.
      {"PUT", {{algorithm, "AES256"}, {sse_key, key}, {sse_md5, md5}}, 0, ""},
      {"DELETE", {{algorithm, "AES256"}}, 0, ""},
      // An upload's server-side encryption, named on a read.
      {"GET", {{"x-amz-server-side-encryption", "AES256"}}, 400, "InvalidArgument"},
      {"HEAD", {{"x-amz-server-side-encryption", "aws:kms"}}, 400, "InvalidArgument"},
      {"POST", {{"x-amz-server-side-encryption-aws-kms-key-id", "k"}}, 400, "InvalidArgument"},
      {"GET", {{"x-amz-server-side-encryption-context", "e30="}}, 400, "InvalidArgument"},
      {"GET", {{"x-amz-server-side-encryption-bucket-key-enabled", "true"}}, 400, "InvalidArgument"},
      {"GET", {{"x-amz-server-side-encryption", ""}}, 400, "InvalidArgument"},
      {"GET", {{"x-amz-server-side-encryptionx", "AES256"}}, 0, ""},
      {"PUT", {{"x-amz-server-side-encryption", "AES256"}}, 0, ""},
      {"GET", {{"x-amz-expected-bucket-owner", "999999999999"}}, 403, "AccessDenied"},
      {"PUT", {{"x-amz-expected-bucket-owner", "999999999999"}}, 403, "AccessDenied"},
      {"DELETE", {{"x-amz-expected-bucket-owner", ""}}, 403, "AccessDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.headers.empty() ? "" : " " + c.headers.begin()->first));
    const std::optional<HeaderRefusal> got = unhonoured_read_headers(c.method, c.headers);
    EXPECT_EQ(got ? got->status : 0, c.status);
    if (got) {
      EXPECT_EQ(got->code, c.code);
    }
  }
  const std::optional<HeaderRefusal> sse = unhonoured_read_headers("GET", {{"x-amz-server-side-encryption", "AES256"}});
  ASSERT_TRUE(sse);
  EXPECT_EQ(sse->message, "x-amz-server-side-encryption header is not supported for this operation.");
  const http::Response twice = repeated_header_reply("Range");
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(twice.body.find("<Code>InvalidArgument</Code><Message>The header Range is given more than once</Message>"),
            std::string::npos);
}

TEST(Checksums, KnownVectors) {
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc64nvme("123456789"), 0xAE8B14860A799888ull);
  EXPECT_EQ(crc32c(""), 0u);
  // Continued across pieces, as a body streams in.
  EXPECT_EQ(crc32c("6789", crc32c("12345")), 0xE3069283u);
  EXPECT_EQ(crc64nvme("56789", crc64nvme("1234")), 0xAE8B14860A799888ull);
}

// One body against what each header claims; the right value passes, a wrong
// one is BadDigest naming the algorithm, a malformed one (or one named and
// not sent) is refused on the head before any body byte. Each case runs
// with the SHA-256 taken by the checks and taken by the caller.
TEST(Checksums, BodyChecksTable) {
  const std::string body = "hello world\n";
  const std::string named_without_value =
      "x-amz-sdk-checksum-algorithm specified, but no corresponding x-amz-checksum-* or x-amz-trailer headers were "
      "found.";
  struct Case {
    std::string header, value;
    int head_status;   // 0: the head passes
    int body_status;   // 0: the body passes
    std::string code, message;
    HeaderMap more = {};  // other headers sent with it
  };
  const std::vector<Case> cases = {
      {"content-md5", "b1kCrCNwJL3QwXbLkwY9xA==", 0, 0, "", ""},
      {"x-amz-checksum-crc32", "rwg7LQ==", 0, 0, "", ""},
      {"x-amz-checksum-crc32c", "8P9ykg==", 0, 0, "", ""},
      {"x-amz-checksum-crc64nvme", "D3gOhIHSoh8=", 0, 0, "", ""},
      {"x-amz-checksum-sha1", "IlljY7PeQLBvmB+4XYIxLowO1RE=", 0, 0, "", ""},
      {"x-amz-checksum-sha256", "qUiQTy8PR5uPgZdpSzAYSw0u0cHNKh7A+4XSmaGSpEc=", 0, 0, "", ""},
      {"content-md5", "AAAAAAAAAAAAAAAAAAAAAA==", 0, 400, "BadDigest",
       "The Content-MD5 you specified did not match what we received."},
      {"x-amz-checksum-crc32", "AAAAAA==", 0, 400, "BadDigest",
       "The CRC32 you specified did not match the calculated checksum."},
      {"x-amz-checksum-crc32c", "AAAAAA==", 0, 400, "BadDigest",
       "The CRC32C you specified did not match the calculated checksum."},
      {"x-amz-checksum-crc64nvme", "AAAAAAAAAAA=", 0, 400, "BadDigest",
       "The CRC64NVME you specified did not match the calculated checksum."},
      {"x-amz-checksum-sha1", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", 0, 400, "BadDigest",
       "The SHA1 you specified did not match the calculated checksum."},
      {"x-amz-checksum-sha256", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 0, 400, "BadDigest",
       "The SHA256 you specified did not match the calculated checksum."},
      {"content-md5", "not base64", 400, 0, "InvalidDigest", "The Content-MD5 you specified is not valid."},
      {"content-md5", "YWJj", 400, 0, "InvalidDigest", "The Content-MD5 you specified is not valid."},
      {"x-amz-checksum-sha256", "rwg7LQ==", 400, 0, "InvalidRequest",
       "Value for x-amz-checksum-sha256 header is invalid."},
      {"x-amz-checksum-xxhash3", "AAAAAAAAAAA=", 501, 0, "NotImplemented",
       "The checksum x-amz-checksum-xxhash3 is not implemented"},
      {"x-amz-sdk-checksum-algorithm", "MD4", 400, 0, "InvalidRequest",
       "Value for x-amz-sdk-checksum-algorithm header is invalid."},
      {"x-amz-sdk-checksum-algorithm", "crc32", 400, 0, "InvalidRequest", named_without_value},
      {"x-amz-sdk-checksum-algorithm", "SHA256", 400, 0, "InvalidRequest", named_without_value,
       {{"x-amz-checksum-crc32", "rwg7LQ=="}}},
      {"x-amz-sdk-checksum-algorithm", "sha256", 0, 0, "", "",
       {{"x-amz-checksum-sha256", "qUiQTy8PR5uPgZdpSzAYSw0u0cHNKh7A+4XSmaGSpEc="}}},
      {"x-amz-sdk-checksum-algorithm", "SHA256", 0, 400, "BadDigest",
       "The SHA256 you specified did not match the calculated checksum.",
       {{"x-amz-checksum-sha256", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}},
      {"x-amz-checksum-algorithm", "SHA256", 0, 0, "", ""},
      {"x-amz-checksum-algorithm", "XXH", 400, 0, "InvalidRequest", "Value for x-amz-checksum-algorithm header is invalid."},
      {"x-amz-checksum-type", "FULL_OBJECT", 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    for (const bool elsewhere : {false, true}) {
      SCOPED_TRACE(c.header + ": " + c.value + (elsewhere ? ", SHA-256 taken by the caller" : ""));
      HeaderMap headers = c.more;
      headers[c.header] = c.value;
      BodyChecks checks(headers, elsewhere);
      const std::string doc = xml_error(c.code, c.message);
      if (c.head_status) {
        ASSERT_TRUE(checks.head_refusal());
        EXPECT_EQ(checks.head_refusal()->status, c.head_status);
        EXPECT_EQ(checks.head_refusal()->body, doc);
        continue;
      }
      ASSERT_FALSE(checks.head_refusal());
      checks.update(body.substr(0, 5));
      checks.update(body.substr(5));
      const auto verdict = elsewhere ? checks.verify(sha256_digest(body)) : checks.verify();
      if (!c.body_status) {
        EXPECT_FALSE(verdict) << verdict->body;
        continue;
      }
      ASSERT_TRUE(verdict);
      EXPECT_EQ(verdict->status, c.body_status);
      EXPECT_EQ(verdict->body, doc);
    }
  }
  // Taken by the caller, the SHA-256 compared is the caller's, not one of
  // the pieces update() saw.
  BodyChecks checks(HeaderMap{{"x-amz-checksum-sha256", "qUiQTy8PR5uPgZdpSzAYSw0u0cHNKh7A+4XSmaGSpEc="}}, true);
  checks.update(body);
  const auto verdict = checks.verify(sha256_digest("hello world?"));
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->status, 400);
}

TEST(UserMetadata, NamesValuesAndTheLimit) {
  const HeaderMap headers = {{"x-amz-meta-b", " two "}, {"x-amz-meta-a", "one"}, {"x-amz-metadata-directive", "COPY"},
                             {"content-type", "text/csv"}, {"x-amz-meta-", "empty name"}};
  EXPECT_EQ(user_metadata(headers), (std::vector<std::pair<std::string, std::string>>{
                                        {"", "empty name"}, {"a", "one"}, {"b", "two"}}));
  // 2 KB in all, names and values.
  const std::string name = "n";
  EXPECT_FALSE(metadata_refusal({{name, std::string(2047, 'v')}}));
  const auto refused = metadata_refusal({{name, std::string(2048, 'v')}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_NE(refused->body.find("<Code>MetadataTooLarge</Code>"), std::string::npos);
}

// The representation an upload's head carries: a repeated list header is
// one list, and the coding that framed the body is no coding of the object.
TEST(UploadHeaders, RepresentationWithoutTheFramingsCoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, std::optional<std::string>>> encodings = {
      {"gzip", "gzip"},         {"gzip,aws-chunked", "gzip"}, {"AWS-Chunked;q=1, br", "br"},
      {"aws-chunked", std::nullopt}, {" ", std::nullopt},     {"br, gzip", "br, gzip"},
  };
  for (const auto& [sent, kept] : encodings) {
    const Pairs got = representation_headers({{"content-encoding", sent}});
    const Pairs expected = kept ? Pairs{{"Content-Encoding", *kept}} : Pairs{};
    EXPECT_EQ(got, expected) << sent;
  }
  EXPECT_EQ(representation_headers(header_map({{"Expires", "0"}, {"cache-control", "no-cache"},
                                               {"Cache-Control", "max-age=0"}, {"X-Amz-Meta-a", "b"},
                                               {"Content-Language", " en "}})),
            (Pairs{{"Cache-Control", "no-cache,max-age=0"}, {"Content-Language", "en"}, {"Expires", "0"}}));
}

// What boto3 and other clients send by default asks for nothing the store
// does not do; a header given twice is counted whatever its case.
TEST(UploadHeaders, DefaultsPassAndKeptTextFieldsComeOnce) {
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"Expect", "100-continue"}, {"x-amz-sdk-checksum-algorithm", "CRC32"}, {"x-amz-checksum-crc32", "AAAAAA=="},
      {"x-amz-acl", "private"},   {"x-amz-storage-class", "STANDARD"},      {"x-amz-object-lock-legal-hold", "OFF"},
      {"x-amz-server-side-encryption-bucket-key-enabled", "false"},         {"x-amz-request-payer", "requester"},
      {"Content-Type", "text/csv"}, {"x-amz-tagging", ""},                    {"amz-sdk-request", "attempt=1; max=3"},
  };
  const auto refused = upload_header_refusal(header_map(defaults));
  EXPECT_FALSE(refused) << (refused ? refused->body : "");
  // The text fields an upload keeps come once: the server layer refuses a
  // second before the store is asked.
  const std::vector<std::string> single = s3_single_header_names();
  for (const char* name : {"content-disposition", "expires"})
    EXPECT_NE(std::find(single.begin(), single.end(), name), single.end()) << name;
  // Every S3 surface takes HTTP's single fields and these once, an expected
  // owner among them.
  const std::vector<std::string> surface = s3_surface_single_headers();
  for (const char* name : {"Range", "If-Range", "x-amz-expected-bucket-owner", "expires"})
    EXPECT_NE(std::find(surface.begin(), surface.end(), name), surface.end()) << name;
}

}  // namespace
}  // namespace qv5::s3
