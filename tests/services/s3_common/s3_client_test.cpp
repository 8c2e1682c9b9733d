// The S3 client without a store: key encoding, signing against the
// published examples and against the verifier for every request it builds,
// ListObjectsV2 documents, and how error answers become S3Error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/input_file.hpp"
#include "core/sha256.hpp"
#include "services/s3_common/s3_client.hpp"
#include "services/s3_common/s3_common.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::s3 {
namespace {

const char* const AK = "AKIAIOSFODNN7EXAMPLE";
const char* const SK = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const char* const EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(S3Client, KeysArePercentEncodedOnce) {
  struct Case {
    std::string key, path, query;
  };
  const std::vector<Case> cases = {
      {"a b", "a%20b", "a%20b"},
      {"x&y=z", "x%26y%3Dz", "x%26y%3Dz"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9", "%C3%A9t%C3%A9"},
      {"~user/-_.", "~user/-_.", "~user%2F-_."},
      {"logs/2026/a+b%", "logs/2026/a%2Bb%25", "logs%2F2026%2Fa%2Bb%25"},
      {"x/../data.csv", "x/../data.csv", "x%2F..%2Fdata.csv"},
      {"a/./b", "a/./b", "a%2F.%2Fb"},
      {"../", "../", "..%2F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uri_encode_path(c.key), c.path) << c.key;
    EXPECT_EQ(uri_encode(c.key), c.query) << c.key;
  }
}

TEST(S3Client, SigningReproducesThePublishedExamples) {
  struct Example {
    std::string path, query;
    bool with_range;
    std::string signed_names, signature;
  };
  const std::vector<Example> examples = {
      {"/test.txt", "", true, "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"/", "lifecycle", false, "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"/", "max-keys=2&prefix=J", false, "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Example& e : examples) {
    HeaderMap h = {{"host", "examplebucket.s3.amazonaws.com"},
                   {"x-amz-content-sha256", EMPTY_SHA},
                   {"x-amz-date", "20130524T000000Z"},
                   {"user-agent", "not signed"}};
    if (e.with_range) h["range"] = "bytes=0-9";
    EXPECT_EQ(sigv4_sign("GET", e.path, e.query, h, AK, SK, "us-east-1"),
              std::string("AWS4-HMAC-SHA256 Credential=") + AK + "/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                  e.signed_names + ", Signature=" + e.signature);
  }
}

// A store stand-in behind the transport hook: answers each operation the
// way S3 does and keeps every request with the body bytes it carried.
struct FakeStore {
  struct Seen {
    HttpRequest request;
    Bytes body;
  };
  std::vector<Seen> seen;

  HttpResponse operator()(const HttpRequest& r) {
    Bytes body = r.body;
    if (r.body_fd >= 0) {
      body.resize(r.body_length);
      EXPECT_EQ(::pread(r.body_fd, body.data(), body.size(), static_cast<off_t>(r.body_offset)),
                static_cast<ssize_t>(body.size()));
    }
    seen.push_back({r, body});
    HttpResponse resp;
    resp.status = 200;
    const std::string q = r.url.find('?') == std::string::npos ? "" : r.url.substr(r.url.find('?') + 1);
    if (r.method == "GET" && q.find("list-type=2") != std::string::npos) {
      resp.body = "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>";
    } else if (r.method == "HEAD") {
      resp.headers = {{"content-length", "5"}, {"etag", "\"e\""}, {"last-modified", "Sun, 13 Dec 2026 17:23:49 GMT"}};
    } else if (r.method == "GET" && r.reply_fd >= 0) {
      EXPECT_EQ(::write(r.reply_fd, "hello", 5), 5);
      resp.headers = {{"content-length", "5"}, {"etag", "\"e\""}};
    } else if (r.method == "GET") {
      resp.body = "ledger";
      resp.headers = {{"etag", "\"l\""}};
    } else if (r.method == "POST" && q == "uploads") {
      resp.body = "<InitiateMultipartUploadResult><UploadId>u/1+=</UploadId></InitiateMultipartUploadResult>";
    } else if (r.method == "PUT" && q.find("partNumber=") != std::string::npos) {
      resp.headers = {{"etag", "\"p\""}};
    } else if (r.method == "POST") {
      resp.body = "<CompleteMultipartUploadResult/>";
    } else if (r.method == "DELETE") {
      resp.status = 204;
    }
    return resp;
  }
};

TEST(S3Client, EveryRequestItBuildsVerifiesAndHashesItsBody) {
  test::TempDir dir;
  const std::string file = dir.write("f", Bytes(2500, 'x') + "tail");
  FakeStore store;
  ClientOptions o;
  o.endpoint = "http://127.0.0.1:9/";
  o.credentials = Credentials{AK, SK, "session-token"};
  o.multipart_threshold = 1000;
  o.part_size = 1000;
  o.transport = [&store](const HttpRequest& r) { return store(r); };
  S3Client c(o);

  const std::string key = "dir/a b&\xc3\xa9~.csv";
  c.list_page("bkt", "dir/a b", "tok/en+=");
  EXPECT_TRUE(c.head("bkt", key));
  EXPECT_EQ(c.get_to_file("bkt", key, dir.path("got")).size, 5u);
  c.put_file(file, "bkt", key);  // three parts
  o.multipart_threshold = 64 << 20;
  S3Client(o).put_file(file, "bkt", key);  // one PUT
  c.delete_object("bkt", key, DeleteTarget{"3/L4k+tJ=0", std::string("\"e\"")});  // a version, conditionally
  EXPECT_EQ(c.get_small("bkt", ".ledger", 100)->etag, "\"l\"");
  c.put_small("bkt", ".ledger", "line\n", PutCondition{std::string("\"l\""), false});
  c.put_small("bkt", ".ledger", "line\n", PutCondition{std::nullopt, true});

  const SigV4Verifier verifier(AK, SK);
  ASSERT_EQ(store.seen.size(), 13u);
  size_t parts = 0;
  for (const FakeStore::Seen& s : store.seen) {
    const std::string& url = s.request.url;
    SCOPED_TRACE(s.request.method + " " + url);
    const size_t q = url.find('?');
    const std::string path_and_more = url.substr(std::string("http://127.0.0.1:9").size());
    const std::string raw_path = path_and_more.substr(0, path_and_more.find('?'));
    const std::string raw_query = q == std::string::npos ? "" : url.substr(q + 1);
    HeaderMap h;
    for (const auto& [name, value] : s.request.headers) h[name] = value;
    const Verdict v = verifier.verify(s.request.method, raw_path, raw_query, h);
    EXPECT_TRUE(v.ok) << v.reason;
    EXPECT_EQ(h["x-amz-content-sha256"], sha256_hex(s.body));
    EXPECT_EQ(h["x-amz-security-token"], "session-token");
    EXPECT_EQ(h["authorization"].find(SK), std::string::npos);
    if (raw_query.find("partNumber=") != std::string::npos) ++parts;
    if (h.count("if-match") || h.count("if-none-match")) {
      EXPECT_NE(h["authorization"].find("if-"), std::string::npos);
    }
    // Every PUT into an object carries its body's checksum, signed; no
    // other request does.
    const bool object_put = s.request.method == "PUT";
    EXPECT_EQ(h.count("x-amz-checksum-sha256"), object_put ? 1u : 0u);
    if (object_put) {
      EXPECT_EQ(h["x-amz-checksum-sha256"], base64_encode(sha256_digest(s.body)));
      EXPECT_EQ(h["x-amz-sdk-checksum-algorithm"], "SHA256");
      EXPECT_NE(h["authorization"].find("x-amz-checksum-sha256;"), std::string::npos);
      EXPECT_NE(h["authorization"].find("x-amz-sdk-checksum-algorithm;"), std::string::npos);
    }
    // A multipart upload declares the algorithm, and its completion lists
    // the checksum of each part.
    if (raw_query == "uploads") {
      EXPECT_EQ(h["x-amz-checksum-algorithm"], "SHA256");
    }
    if (s.request.method == "POST" && raw_query.rfind("uploadId=", 0) == 0) {
      for (const Bytes& part : {Bytes(1000, 'x'), Bytes(500, 'x') + "tail"})
        EXPECT_NE(s.body.find("<ChecksumSHA256>" + base64_encode(sha256_digest(part)) + "</ChecksumSHA256>"),
                  std::string::npos)
            << s.body;
    }
  }
  EXPECT_EQ(parts, 3u);
  EXPECT_EQ(store.seen[0].request.url,
            "http://127.0.0.1:9/bkt?continuation-token=tok%2Fen%2B%3D&list-type=2&prefix=dir%2Fa%20b");
  EXPECT_EQ(store.seen[1].request.url, "http://127.0.0.1:9/bkt/dir/a%20b%26%C3%A9~.csv");
  EXPECT_EQ(store.seen[9].request.method, "DELETE");
  EXPECT_EQ(store.seen[9].request.url, "http://127.0.0.1:9/bkt/dir/a%20b%26%C3%A9~.csv?versionId=3%2FL4k%2BtJ%3D0");
  HeaderMap deleted;
  for (const auto& [name, value] : store.seen[9].request.headers) deleted[name] = value;
  EXPECT_EQ(deleted["if-match"], "\"e\"");
  EXPECT_EQ(read_file(dir.path("got")), "hello");
}

// A file is uploaded only as it stood when it was opened: written to while
// its body is on the way (the store refuses the body for its checksum), or
// between the parts of a multipart upload (each part matches its own
// checksum, the whole is a mix), it is named as changed and no object is
// completed; a FIFO is refused unopened, never sent as an empty object.
TEST(S3Client, AFileIsUploadedOnlyAsItStood) {
  struct Case {
    const char* name;
    uint64_t threshold;
    // The request during whose sending the file is written to, and how the
    // store then answers it.
    const char* during;
    int answer;
  };
  const Case cases[] = {
      {"one PUT, refused for its checksum", 64 << 20, "PUT", 400},
      {"a part refused for its checksum", 1000, "partNumber=2", 400},
      {"a part taken, the next ones from the new bytes", 1000, "partNumber=1", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string file = dir.write("f", Bytes(2500, 'x') + "tail");
    std::vector<std::string> seen;
    ClientOptions o;
    o.endpoint = "http://127.0.0.1:9/";
    o.credentials = Credentials{AK, SK, ""};
    o.multipart_threshold = c.threshold;
    o.part_size = 1000;
    o.transport = [&](const HttpRequest& r) {
      seen.push_back(r.method + " " + r.url.substr(r.url.find('?') == std::string::npos ? r.url.size() : r.url.find('?')));
      HttpResponse resp;
      resp.status = 200;
      const bool during = c.during == std::string("PUT") ? r.method == "PUT" : r.url.find(c.during) != std::string::npos;
      if (during) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_EQ(::pwrite(fd, "yyyy", 4, 10), 4);
        ::close(fd);
        resp.status = c.answer;
        if (c.answer == 400)
          resp.body = "<Error><Code>BadDigest</Code><Message>The SHA256 you specified did not match the calculated "
                      "checksum.</Message></Error>";
      } else if (r.method == "POST" && r.url.ends_with("?uploads")) {
        resp.body = "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>";
      } else if (r.method == "PUT") {
        resp.headers = {{"etag", "\"p\""}};
      } else if (r.method == "DELETE") {
        resp.status = 204;
      }
      return resp;
    };
    try {
      S3Client(o).put_file(file, "bkt", "k");
      ADD_FAILURE() << "uploaded";
    } catch (const InputChanged& e) {
      EXPECT_NE(std::string(e.what()).find(file + " changed while it was"), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    for (const std::string& request : seen) EXPECT_NE(request, "POST ?uploadId=u1") << "completed";
    if (c.threshold == 1000) {
      EXPECT_EQ(seen.back(), "DELETE ?uploadId=u1");  // the parts go
    }
  }

  test::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  ClientOptions o;
  o.endpoint = "http://127.0.0.1:9/";
  o.credentials = Credentials{AK, SK, ""};
  int requests = 0;
  o.transport = [&](const HttpRequest&) {
    ++requests;
    return HttpResponse{};
  };
  try {
    S3Client(o).put_file(dir.path("fifo"), "bkt", "k");
    ADD_FAILURE() << "a FIFO was sent";
  } catch (const OSError& e) {
    EXPECT_NE(std::string(e.what()).find("fifo: not a regular file"), std::string::npos) << e.what();
  }
  EXPECT_EQ(requests, 0);
}

// Keys with dot segments are names, not directions: over a real exchange the
// store sees the very path that was signed, and each key its own object.
TEST(S3Client, DotSegmentKeysReachTheStoreAsSigned) {
  qv5::testing::HttpServer srv([](const qv5::testing::HttpRequest&) { return qv5::testing::HttpReply{}; });
  ClientOptions o;
  o.endpoint = srv.url("/");
  o.credentials = Credentials{AK, SK, ""};
  S3Client c(o);
  const SigV4Verifier verifier(AK, SK);
  for (const std::string key : {"x/../data.csv", "a/./b", "b/x/../../c", "a b/../%2E"}) {
    SCOPED_TRACE(key);
    c.put_small("bkt", key, "body", {});
    const qv5::testing::HttpRequest seen = srv.seen().back();
    EXPECT_EQ(seen.target, "/bkt/" + uri_encode_path(key));
    HeaderMap h(seen.headers.begin(), seen.headers.end());
    const Verdict v = verifier.verify(seen.method, seen.target, "", h);
    EXPECT_TRUE(v.ok) << v.reason;
    EXPECT_EQ(seen.body, "body");
  }
}

// A bucket name becomes the host (AWS) or a path segment (an endpoint), so a
// name outside S3's rule is refused before any request, signed or not, goes out.
TEST(S3Client, BucketNamesFollowTheS3Rule) {
  struct Case {
    std::string bucket;
    bool aws_ok, endpoint_ok;
  };
  const std::vector<Case> cases = {
      {"bkt", true, true},
      {"my-bucket.logs-2026", true, true},
      {"0ab", true, true},
      {std::string(63, 'a'), true, true},
      {"b", false, true},
      {"b1", false, true},
      {std::string(64, 'a'), false, false},
      {"", false, false},
      {"evil.example/", false, false},
      {"evil.example#", false, false},
      {"evil.example:443", false, false},
      {"a/b", false, false},
      {"..", false, false},
      {"-bkt", false, false},
      {"bkt.", false, false},
      {"Bucket", false, false},
      {"bk_t", false, false},
      {"bk t", false, false},
      {"u@evil.example", false, false},
      {"bkt\n", false, false},
  };
  for (const Case& c : cases) {
    for (const bool at_endpoint : {false, true}) {
      SCOPED_TRACE(c.bucket + (at_endpoint ? " at an endpoint" : " on AWS"));
      std::vector<std::string> urls;
      ClientOptions o;
      if (at_endpoint) o.endpoint = "http://127.0.0.1:9/base/";
      o.credentials = Credentials{AK, SK, "session-token"};
      o.transport = [&urls](const HttpRequest& r) {
        urls.push_back(r.url);
        HttpResponse resp;
        resp.status = 200;
        return resp;
      };
      S3Client client(o);
      const bool ok = at_endpoint ? c.endpoint_ok : c.aws_ok;
      if (ok) {
        client.put_small(c.bucket, "k", "x", {});
        ASSERT_EQ(urls.size(), 1u);
        EXPECT_EQ(urls[0], at_endpoint ? "http://127.0.0.1:9/base/" + c.bucket + "/k"
                                       : "https://" + c.bucket + ".s3.us-east-1.amazonaws.com/k");
      } else {
        for (int op = 0; op < 3; ++op) {
          try {
            if (op == 0) client.put_small(c.bucket, "k", "x", {});
            else if (op == 1) client.head(c.bucket, "k");
            else client.list_page(c.bucket, "", "");
            ADD_FAILURE() << "accepted";
          } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("invalid bucket name"), std::string::npos) << e.what();
          }
        }
        EXPECT_TRUE(urls.empty());
      }
    }
  }
}

TEST(S3Client, ListObjectsDocuments) {
  const std::string ns = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
  struct Case {
    std::string doc;
    std::vector<std::string> keys;
    bool truncated;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult" + ns +
           "><Name>b</Name><IsTruncated>true</IsTruncated><Contents><Key>a.csv</Key>"
           "<LastModified>2026-12-13T17:23:49.000Z</LastModified><ETag>&quot;x&quot;</ETag><Size>12</Size></Contents>"
           "<Contents><Key>b.log</Key><LastModified>2026-12-13T17:23:50.000Z</LastModified><Size>0</Size></Contents>"
           "<NextContinuationToken>t/1=</NextContinuationToken></ListBucketResult>",
       {"a.csv", "b.log"}, true, "t/1="},
      {"<ListBucketResult" + ns + "><KeyCount>0</KeyCount><IsTruncated>false</IsTruncated></ListBucketResult>", {},
       false, ""},
      {"<ListBucketResult><Contents><Key>R&amp;D/q&lt;1&gt;.csv</Key></Contents></ListBucketResult>",
       {"R&D/q<1>.csv"}, false, ""},
      {"<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>k</Key></Contents></ListBucketResult>",
       {"k"}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const ListPage page = parse_list_page(c.doc);
    std::vector<std::string> keys;
    for (const ObjectSummary& s : page.contents) keys.push_back(s.key.value_or("?"));
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(page.is_truncated, c.truncated);
    EXPECT_EQ(page.next_token, c.token);
  }
  const ListPage first = parse_list_page(cases[0].doc);
  EXPECT_EQ(first.contents[0].size, 12u);
  EXPECT_EQ(first.contents[0].etag, "\"x\"");
  EXPECT_EQ(first.contents[0].last_modified, "2026-12-13T17:23:49.000Z");
  EXPECT_FALSE(parse_list_page(cases[2].doc).contents[0].last_modified);

  for (const std::string bad : {"", "<ListBucketResult>", "<Error><Code>x</Code></Error>",
                                "<!DOCTYPE l [<!ENTITY a \"aaaa\">]><ListBucketResult><Contents><Key>&a;</Key>"
                                "</Contents></ListBucketResult>",
                                "<ListBucketResult><Contents><Size>-1</Size></Contents></ListBucketResult>"})
    EXPECT_THROW(parse_list_page(bad), ValueError) << bad;

  // A damaged reply (cut anywhere, any byte changed) is a page or a ValueError.
  const std::string& good = cases[0].doc;
  auto parses_or_refuses = [](const std::string& doc) {
    try {
      parse_list_page(doc);
    } catch (const ValueError&) {
    }
  };
  for (size_t cut = 0; cut < good.size(); ++cut) EXPECT_NO_THROW(parses_or_refuses(good.substr(0, cut))) << cut;
  for (size_t i = 0; i < good.size(); ++i)
    for (char c : {'\0', '<', '&', '"', '\xff'}) {
      std::string doc = good;
      doc[i] = c;
      EXPECT_NO_THROW(parses_or_refuses(doc)) << i << " " << int(c);
    }
}

// A ListObjectVersions reply: versions and delete markers in the reply's
// order, with what the bucket agent needs of each, and where to go on.
TEST(S3Client, ListObjectVersionsDocuments) {
  const std::string ns = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
  struct Case {
    std::string doc;
    std::vector<std::string> entries;  // "key version size latest" or "key version marker latest"
    bool truncated;
    std::string key_marker, version_marker;
  };
  const std::vector<Case> cases = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListVersionsResult" + ns +
           "><IsTruncated>true</IsTruncated><Version><ETag>&quot;e1&quot;</ETag><Size>5</Size><Key>a.log</Key>"
           "<VersionId>v2</VersionId><IsLatest>false</IsLatest></Version><DeleteMarker><Key>a.log</Key>"
           "<VersionId>m1</VersionId><IsLatest>true</IsLatest></DeleteMarker><Version><Key>a.log</Key>"
           "<VersionId>null</VersionId><Size>3</Size><IsLatest>false</IsLatest></Version>"
           "<NextKeyMarker>a.log</NextKeyMarker><NextVersionIdMarker>null</NextVersionIdMarker></ListVersionsResult>",
       {"a.log v2 5 0", "a.log m1 marker 1", "a.log null 3 0"}, true, "a.log", "null"},
      {"<ListVersionsResult" + ns + "><IsTruncated>false</IsTruncated></ListVersionsResult>", {}, false, "", ""},
      {"<ListVersionsResult><Version><Key>R&amp;D.csv</Key><VersionId>x</VersionId><IsLatest>true</IsLatest>"
       "</Version></ListVersionsResult>",
       {"R&D.csv x 0 1"}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const VersionPage page = parse_version_page(c.doc);
    std::vector<std::string> entries;
    for (const VersionEntry& v : page.entries)
      entries.push_back(v.key + " " + v.version_id + " " + (v.delete_marker ? "marker" : std::to_string(v.size)) +
                        " " + (v.is_latest ? "1" : "0"));
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(page.is_truncated, c.truncated);
    EXPECT_EQ(page.next_key_marker, c.key_marker);
    EXPECT_EQ(page.next_version_id_marker, c.version_marker);
  }
  EXPECT_EQ(parse_version_page(cases[0].doc).entries[0].etag, "\"e1\"");

  for (const std::string bad : {"", "<ListVersionsResult>", "<ListBucketResult></ListBucketResult>",
                                "<Error><Code>x</Code></Error>",
                                "<!DOCTYPE l [<!ENTITY a \"aaaa\">]><ListVersionsResult><Version><Key>&a;</Key>"
                                "</Version></ListVersionsResult>",
                                "<ListVersionsResult><Version><Size>-1</Size></Version></ListVersionsResult>"})
    EXPECT_THROW(parse_version_page(bad), ValueError) << bad;

  // A damaged reply (cut anywhere, any byte changed) is a page or a ValueError.
  const std::string& good = cases[0].doc;
  auto parses_or_refuses = [](const std::string& doc) {
    try {
      parse_version_page(doc);
    } catch (const ValueError&) {
    }
  };
  for (size_t cut = 0; cut < good.size(); ++cut) EXPECT_NO_THROW(parses_or_refuses(good.substr(0, cut))) << cut;
  for (size_t i = 0; i < good.size(); ++i)
    for (char c : {'\0', '<', '&', '"', '\xff'}) {
      std::string doc = good;
      doc[i] = c;
      EXPECT_NO_THROW(parses_or_refuses(doc)) << i << " " << int(c);
    }
}

TEST(S3Client, ErrorAnswersBecomeS3ErrorsWithoutKeys) {
  struct Case {
    std::string method;
    long status;
    std::string body;
    std::string text;  // "" when the call returns "absent"
  };
  const std::string sig_doc = std::string("<Error><Code>SignatureDoesNotMatch</Code><Message>key ") + AK + " secret " +
                              SK + "</Message><StringToSign>x</StringToSign></Error>";
  const std::vector<Case> cases = {
      {"HEAD", 404, "", ""},
      {"HEAD", 403, "", "HeadObject bkt/k.csv: 403 Forbidden"},
      {"HEAD", 500, "", "HeadObject bkt/k.csv: 500 Internal Server Error"},
      {"GET", 404, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>", ""},
      {"GET", 404, "<Error><Code>NoSuchBucket</Code><Message>no bucket</Message></Error>",
       "GetObject bkt/k.csv: 404 NoSuchBucket: no bucket"},
      {"GET", 403, sig_doc, "GetObject bkt/k.csv: 403 SignatureDoesNotMatch: key *** secret ***"},
      {"GET", 301, "<Error><Code>PermanentRedirect</Code><Message>elsewhere</Message></Error>",
       "GetObject bkt/k.csv: 301 PermanentRedirect: elsewhere"},
      {"PUT", 412, "<Error><Code>PreconditionFailed</Code><Message>At least one of the pre-conditions you "
                   "specified did not hold</Message></Error>",
       "PutObject bkt/k.csv: 412 PreconditionFailed: At least one of the pre-conditions you specified did not hold"},
      {"PUT", 502, "<html>proxy</html>", "PutObject bkt/k.csv: 502 Bad Gateway"},
      // A store's words stay one line and drive no terminal: a line forged
      // after a line break, a C1 control, a message of a page's length.
      {"GET", 403,
       "<Error><Code>AccessDenied</Code><Message>Access\r\n  !! forged line\xC2\x9B" "2J</Message></Error>",
       "GetObject bkt/k.csv: 403 AccessDenied: Access !! forged line\\x9b2J"},
      {"GET", 403, "<Error><Code>AccessDenied</Code><Message>" + std::string(1000, 'm') + "</Message></Error>",
       "GetObject bkt/k.csv: 403 AccessDenied: " + std::string(300, 'm') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    ClientOptions o;
    o.endpoint = "http://127.0.0.1:9";
    o.credentials = Credentials{AK, SK, ""};
    o.transport = [&c](const HttpRequest&) {
      HttpResponse r;
      r.status = c.status;
      r.reason = c.status == 403 ? "Forbidden" : c.status == 500 ? "Internal Server Error" : "Bad Gateway";
      r.body = c.body;
      return r;
    };
    S3Client client(o);
    try {
      if (c.method == "HEAD") {
        EXPECT_FALSE(client.head("bkt", "k.csv"));
      } else if (c.method == "GET") {
        EXPECT_FALSE(client.get_small("bkt", "k.csv", 100));
      } else {
        client.put_small("bkt", "k.csv", "x", {});
      }
      EXPECT_EQ(c.text, "");
    } catch (const S3Error& e) {
      EXPECT_EQ(e.what(), c.text);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_STREQ(e.kind(), "S3Error");
    }
  }
  // A test store's one-letter keys match ordinary words: the store's own
  // are quoted whole, not garbled.
  ClientOptions o;
  o.endpoint = "http://127.0.0.1:9";
  o.credentials = Credentials{"a", "b", ""};
  o.transport = [](const HttpRequest&) {
    HttpResponse r;
    r.status = 404;
    r.reason = "Not Found";
    r.body = "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message></Error>";
    return r;
  };
  try {
    S3Client(o).get_small("bkt", "k.csv", 100);
    ADD_FAILURE() << "no error";
  } catch (const S3Error& e) {
    EXPECT_STREQ(e.what(), "GetObject bkt/k.csv: 404 NoSuchBucket: The specified bucket does not exist");
  }
}

}  // namespace
}  // namespace qv5::s3
