#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/program.hpp"
#include "tests/support/http_server.hpp"

namespace qv5 {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using testing::RangeMode;
using testing::serve_bytes;

std::string testing_lower(std::string s);

TEST(HttpClient, RedactsCredentialsAndQuery) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:pw@host:8443/b/k.qv5?X-Amz-Signature=abc#f", "https://host:8443/b/k.qv5"},
      {"http://host/a", "http://host/a"},
      {"http://u@h", "http://h"},
      {"no-scheme?x=1", "no-scheme"},
  };
  for (auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out);
  EXPECT_EQ(url_path("http://h/a/b.csv.gz?q=1"), "/a/b.csv.gz");
  EXPECT_EQ(url_path("http://h"), "/");
}

TEST(HttpClient, OnlyHttpAndHttps) {
  EXPECT_THROW(check_http_url("file:///etc/passwd"), UnknownURLType);
  EXPECT_THROW(check_http_url("ftp://h/x"), UnknownURLType);
  // Named as given, the one sentence of every road.
  try {
    check_http_url("ftp://u:pw@h/x?token=t");
    ADD_FAILURE();
  } catch (const UnknownURLType& e) {
    EXPECT_EQ(error_sentence(e), "ftp://h/x is not an http(s) URL");
  }
  try {
    check_http_url("example.com/x?token=secret");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown url type: 'example.com/x'");
  }
  EXPECT_NO_THROW(check_http_url("HTTPS://h/x"));
}

TEST(HttpClient, RangeGetAndStatusErrors) {
  std::string data = "0123456789abcdef";
  HttpServer srv([&](const HttpRequest& r) -> HttpReply {
    if (r.target.rfind("/missing", 0) == 0) return {404, "Not Found", {}, "nope"};
    if (r.target == "/ignore") return serve_bytes(r, data, RangeMode::kIgnore);
    if (r.target == "/moved") return {302, "Found", {{"Location", "/f"}}, ""};
    return serve_bytes(r, data);
  });
  auto resp = http_get(srv.url("/f"), {{"Range", "bytes=2-5"}});
  EXPECT_EQ(resp.status, 206);
  EXPECT_EQ(resp.body, "2345");
  EXPECT_EQ(*resp.header("Content-Range"), "bytes 2-5/16");
  // A server that ignores Range cannot push more than the caller asked for.
  auto capped = http_get(srv.url("/ignore"), {{"Range", "bytes=2-5"}}, 4);
  EXPECT_EQ(capped.body, "0123");
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(http_get(srv.url("/moved"), {}).body, data);
  try {
    http_get(srv.url("/missing?sig=1"), {});
    ADD_FAILURE();
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.code(), 404);
    EXPECT_STREQ(e.what(), "HTTP Error 404: Not Found");
  }
}

// A refusal says why in the server's own words: the code and message of an
// S3 error document (what a bucket answers a request it refuses) come with
// the status on every road of the client, read from at most the first 64
// KiB of the body, decoded, and shown without the URL's or the caller's
// secrets and without a terminal's control bytes. A body that is no such
// document adds nothing: the status line speaks.
TEST(HttpClient, RefusalsQuoteTheServersCodeAndMessage) {
  const auto doc = [](const std::string& code, const std::string& message, const std::string& more = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
           "</Message>" + more + "<RequestId>4442587FB7D0A2F9</RequestId></Error>";
  };
  // The URL as shown: no user-info, no query.
  const auto forbidden = [](const std::string& shown) { return "the server at " + shown + " answered HTTP 403 (Forbidden)"; };
  struct Case {
    std::string name;
    std::string body;
    std::string words;  // what follows the status in the sentence
  };
  const std::vector<Case> cases = {
      {"a bucket's refusal", doc("AccessDenied", "Request has expired"), ": AccessDenied: Request has expired"},
      {"entities", doc("InvalidArgument", "a &lt;b&gt; &amp; &quot;c&quot; &#233;&#x41;"),
       ": InvalidArgument: a <b> & \"c\" \xC3\xA9""A"},
      {"no message", "<Error><Code>NoSuchKey</Code></Error>", ": NoSuchKey"},
      {"secrets quoted back",
       doc("SignatureDoesNotMatch", "signature SIGNATURE0123456789 password pa55word token BEARER-TOKEN-42"),
       ": SignatureDoesNotMatch: signature *** password *** token ***"},
      {"control bytes", doc("AccessDenied", "red\x1b[31m\r\nforged line\xC2\x9B" "2J"),
       ": AccessDenied: red\\x1b[31m forged line\\x9b2J"},
      {"a message past its room", doc("AccessDenied", std::string(1000, 'm')),
       ": AccessDenied: " + std::string(300, 'm') + "..."},
      {"a body past the room of an error body", doc("AccessDenied", "Access Denied", std::string(8 << 20, ' ')),
       ": AccessDenied: Access Denied"},
      {"a proxy's page", "<html><body><h1>403 Forbidden</h1></body></html>", ""},
      {"a code that is no name", doc("Access<b>Denied</b>", "no"), ""},
      {"a document of another kind", "<Fault><Code>X</Code><Message>m</Message></Fault>", ""},
      {"an empty body", "", ""},
  };
  HttpServer srv([&](const HttpRequest& r) -> HttpReply {
    const std::string path = r.target.substr(0, r.target.find('?'));
    return {403, "Forbidden", {{"Content-Type", "application/xml"}}, cases.at(std::stoul(path.substr(1))).body};
  });
  const std::string userinfo = "http://reader:pa55word@127.0.0.1:" + std::to_string(srv.port());
  const HttpHeaders token = {{"Authorization", "Bearer BEARER-TOKEN-42"}};
  struct Road {
    std::string name;
    std::function<void(const std::string&)> call;
  };
  const std::vector<Road> roads = {
      {"a GET", [&](const std::string& u) { http_get(u, token); }},
      {"a range GET", [&](const std::string& u) { http_get(u, token, 4); }},
      {"a stream", [&](const std::string& u) { HttpStream s(u, token); }},
      {"a POST", [&](const std::string& u) { http_post(u, "q", "text/plain", 1 << 20, 60); }},
  };
  for (const Road& road : roads) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(road.name + ", " + c.name);
      // A POST carries no caller's header to hide.
      if (road.name == "a POST" && c.name == "secrets quoted back") continue;
      try {
        road.call(userinfo + "/" + std::to_string(i) + "?X-Amz-Signature=SIGNATURE0123456789&x=1");
        ADD_FAILURE() << "no error";
      } catch (const HTTPError& e) {
        EXPECT_EQ(e.code(), 403);
        EXPECT_EQ(error_sentence(e), forbidden(srv.url("/" + std::to_string(i))) + c.words);
      }
    }
  }
  try {
    http_get(srv.url("/0"), {});
    ADD_FAILURE() << "no error";
  } catch (const HTTPError& e) {
    EXPECT_STREQ(e.what(), "HTTP Error 403: Forbidden (AccessDenied: Request has expired)");
  }

  // A redirect that names no Location (S3's answer from another region's
  // endpoint) is a refusal too, in its own words, its body read as far as
  // an error body is.
  HttpServer moved([&](const HttpRequest&) -> HttpReply {
    return {301, "Moved Permanently", {{"Content-Type", "application/xml"}},
            doc("PermanentRedirect", "The bucket you are attempting to access must be addressed using the "
                                     "specified endpoint.", std::string(1 << 20, ' '))};
  });
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name + ", a redirect without a Location");
    try {
      road.call(moved.url("/b/k.csv"));
      ADD_FAILURE() << "no error";
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.code(), 301);
      EXPECT_EQ(error_sentence(e), "the server at " + moved.url("/b/k.csv") +
                                       " answered HTTP 301 (Moved Permanently): PermanentRedirect: The bucket "
                                       "you are attempting to access must be addressed using the specified endpoint.");
    }
  }
}

TEST(HttpClient, RedirectsKeepCallerHeadersWithTheirOrigin) {
  // Two origins on the loopback interface: another port is another origin.
  std::string back_to;
  HttpServer other([&](const HttpRequest& r) -> HttpReply {
    if (r.target == "/back") return {302, "Found", {{"Location", back_to}}, ""};
    return serve_bytes(r, "payload");
  });
  HttpServer srv([&](const HttpRequest& r) -> HttpReply {
    if (r.target == "/away") return {307, "Temporary Redirect", {{"Location", other.url("/f")}}, ""};
    if (r.target == "/round") return {302, "Found", {{"Location", other.url("/back")}}, ""};
    if (r.target == "/local") return {301, "Moved Permanently", {{"Location", "/f"}}, ""};
    // A redirect's body is read no further than a refusal's: it is followed.
    if (r.target == "/long") return {302, "Found", {{"Location", "/f"}}, std::string(1 << 20, 'x')};
    if (r.target == "/loop") return {302, "Found", {{"Location", "/loop"}}, ""};
    if (r.target == "/ftp") return {302, "Found", {{"Location", "ftp://127.0.0.1/x"}}, ""};
    return serve_bytes(r, "payload");
  });
  back_to = srv.url("/home");
  const HttpHeaders caller{{"X-Api-Key", "k"}, {"Authorization", "Bearer t"}};
  const HttpHeaders hop{{"Range", "bytes=0-2"}};
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "HttpStream" : "http_get");
    auto get = [&](const std::string& path) {
      if (!stream) return http_get(srv.url(path), caller, std::nullopt, {}, hop).body;
      HttpStream s(srv.url(path), caller, {}, hop);
      return s.read(100);
    };
    size_t before = other.seen().size();
    EXPECT_EQ(get("/away"), "pay");
    // Leaving the origin drops the caller's headers for good, also on the way back.
    EXPECT_EQ(get("/round"), "pay");
    auto seen = other.seen();
    ASSERT_EQ(seen.size(), before + 2);
    for (size_t i = before; i < seen.size(); ++i) {
      EXPECT_FALSE(seen[i].header("x-api-key")) << seen[i].target;
      EXPECT_FALSE(seen[i].header("authorization")) << seen[i].target;
      EXPECT_EQ(seen[i].header("range"), "bytes=0-2");
    }
    EXPECT_EQ(srv.seen().back().target, "/home");
    EXPECT_FALSE(srv.seen().back().header("x-api-key"));
    EXPECT_EQ(get("/local"), "pay");
    EXPECT_EQ(srv.seen().back().header("x-api-key"), "k");
    EXPECT_EQ(get("/long"), "pay");
    EXPECT_THROW(get("/loop"), URLError);
    // A redirect to a scheme not spoken is the server's doing.
    EXPECT_THROW(get("/ftp"), ServerFault);
  }
}

TEST(HttpClient, StreamReadsWholeBodyAndRefusesShortOne) {
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  HttpServer srv([&](const HttpRequest& r) -> HttpReply {
    if (r.target == "/short") {
      HttpReply h;
      h.body = "partial";
      h.short_by = 100;
      return h;
    }
    return serve_bytes(r, big, RangeMode::kHonour, "text/csv");
  });
  HttpStream s(srv.url("/big"), {{"User-Agent", "qv5-test"}});
  EXPECT_EQ(s.status(), 200);
  EXPECT_EQ(*s.content_length(), big.size());
  EXPECT_EQ(*s.header("content-type"), "text/csv");
  std::string got;
  while (true) {
    Bytes part = s.read(100000);
    if (part.empty()) break;
    got += part;
  }
  EXPECT_EQ(got, big);

  HttpStream sh(srv.url("/short"), {});
  EXPECT_THROW(
      {
        while (!sh.read(1 << 16).empty()) {
        }
      },
      URLError);
}

TEST(HttpClient, ConnectionRefusedIsUrlError) {
  int port;
  {
    HttpServer srv([](const HttpRequest&) { return HttpReply{}; });
    port = srv.port();
  }
  EXPECT_THROW(http_get("http://127.0.0.1:" + std::to_string(port) + "/x", {}), URLError);
}

// A read of bytes 100-199 of a 1,000-byte object, after a first read that
// pinned its ETag, Last-Modified and length, against each way a server can
// answer it.
TEST(RangedObject, EachAnswerIsHeldToItsRangeAndToTheFirstVersion) {
  const std::string data = [] {
    std::string d;
    for (int i = 0; i < 1000; ++i) d += static_cast<char>('a' + i % 26);
    return d;
  }();
  using Hdrs = std::vector<std::pair<std::string, std::string>>;
  const Hdrs pinned{{"ETag", "\"e1\""}, {"Last-Modified", "Mon, 01 Jan 2024 10:00:00 GMT"}};
  const auto part = [&](const std::string& range, size_t from, size_t n, Hdrs more = {}) {
    Hdrs h = pinned;
    if (!range.empty()) h.push_back({"Content-Range", range});
    h.insert(h.end(), more.begin(), more.end());
    return HttpReply{206, "Partial Content", h, data.substr(from, n)};
  };
  struct Case {
    const char* what;
    HttpReply second;
    uint64_t start, length;
    std::string said;  // "" when the answer is taken
  };
  const std::string changed = "the object at URL changed while it was read (";
  const std::vector<Case> cases = {
      {"the range asked", part("bytes 100-199/1000", 100, 100), 100, 100, ""},
      {"the object's end", part("bytes 900-999/1000", 900, 100), 900, 200, ""},
      {"no total", part("bytes 100-199/*", 100, 100), 100, 100, ""},
      {"no Content-Range at all", part("", 100, 100), 100, 100, ""},
      {"short of the end", part("bytes 100-149/1000", 100, 50), 100, 100,
       "the server at URL answered bytes 100-149/1000 (50 bytes) to a request for bytes 100-199"},
      {"other bytes", part("bytes 101-200/1000", 101, 100), 100, 100,
       "the server at URL answered bytes 101-200/1000 (100 bytes) to a request for bytes 100-199"},
      {"a range its body does not fill", part("bytes 100-199/1000", 100, 60), 100, 100,
       "the server at URL answered bytes 100-199/1000 (60 bytes) to a request for bytes 100-199"},
      {"no range named", part("bytes */1000", 100, 100), 100, 100,
       "the server at URL answered bytes 100-199 with a Content-Range that names no range: bytes */1000"},
      {"several ranges", part("", 100, 100, {{"Content-Type", "multipart/byteranges; boundary=x"}}), 100, 100,
       "the server at URL answered several ranges to a request for bytes 100-199"},
      {"another length", part("bytes 100-199/2000", 100, 100), 100, 100,
       changed + "its length was 1,000 bytes, then 2,000); nothing was taken from the new version: ask again"},
      {"another ETag", {206, "Partial Content", {{"ETag", "\"e2\""}, {"Content-Range", "bytes 100-199/1000"}},
                        data.substr(100, 100)}, 100, 100, changed + "its ETag was \"e1\", then \"e2\")"},
      {"If-Match refused", {412, "Precondition Failed", {}, ""}, 100, 100,
       changed + "the server refused If-Match: \"e1\")"},
      {"the whole object", {200, "OK", pinned, data}, 100, 100,
       "the server at URL ignored the Range header (it answered 200 with the whole object to a request for bytes "
       "100-199)"},
      {"nothing", {204, "No Content", pinned, ""}, 100, 100,
       "the server at URL answered 204 No Content to a request for bytes 100-199"},
      {"a coding", part("bytes 100-199/1000", 100, 100, {{"Content-Encoding", "br"}}), 100, 100,
       "the server at URL sent bytes 100-199 encoded (Content-Encoding: br), where the stored bytes were asked for"},
      // Without a total or a range named, the length the first answer gave
      // still says how many bytes the range holds.
      {"no total, short of the end", part("bytes 100-149/*", 100, 50), 100, 100,
       "the server at URL answered bytes 100-149/* (50 bytes) to a request for bytes 100-199 of the 1,000-byte "
       "object"},
      {"no Content-Range, short of the end", part("", 100, 50), 100, 100,
       "the server at URL answered 50 bytes, naming no range, to a request for bytes 100-199 of the 1,000-byte "
       "object"},
      {"no Content-Range, past the end", part("", 900, 100), 950, 100,
       "the server at URL answered 100 bytes, naming no range, to a request for bytes 950-1049 of the 1,000-byte "
       "object"},
      {"the whole object, of another length", {200, "OK", pinned, data.substr(0, 900)}, 0, 1000,
       changed + "its length was 1,000 bytes, then 900)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int n = 0;
    HttpServer srv([&](const HttpRequest& r) -> HttpReply {
      if (n++ == 0) {
        HttpReply first = serve_bytes(r, data);
        first.headers.insert(first.headers.end(), pinned.begin(), pinned.end());
        return first;
      }
      return c.second;
    });
    const std::string url = srv.url("/o");
    RangedObject object(url, {{"Range", "bytes=5-6"}, {"X-Key", "k"}}, {});
    EXPECT_EQ(object.read(0, 100), data.substr(0, 100));
    EXPECT_EQ(object.size(), 1000u);
    try {
      const Bytes got = object.read(c.start, c.length);
      EXPECT_EQ(c.said, "") << "taken";
      EXPECT_EQ(got, c.second.body);
    } catch (const ServerFault& e) {
      std::string said = c.said;
      said.replace(said.find("URL"), 3, url);
      EXPECT_EQ(e.reason().substr(0, said.size()), said);
      EXPECT_EQ(e.fault(), said.find("changed") != std::string::npos ? ServerFault::Fault::changed
                                                                       : ServerFault::Fault::answer);
    }
    // The first request asks for the range alone; every later one for the
    // version the first answer named, with the caller's range replaced.
    const auto seen = srv.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("range"), "bytes=0-99");
    EXPECT_FALSE(seen[0].header("if-match"));
    EXPECT_EQ(seen[1].header("range"), "bytes=" + std::to_string(c.start) + "-" + std::to_string(c.start + c.length - 1));
    EXPECT_EQ(seen[1].header("if-match"), "\"e1\"");
    EXPECT_EQ(seen[1].header("x-key"), "k");
  }

  // A weak ETag cannot be matched: the date pins the version instead.
  HttpServer weak([&](const HttpRequest& r) {
    HttpReply h = serve_bytes(r, data);
    h.headers.push_back({"ETag", "W/\"e1\""});
    h.headers.push_back({"Last-Modified", "Mon, 01 Jan 2024 10:00:00 GMT"});
    return h;
  });
  RangedObject object(weak.url("/o"), {}, {});
  object.read(0, 10);
  object.read(10, 10);
  EXPECT_FALSE(weak.seen()[1].header("if-match"));
  EXPECT_EQ(weak.seen()[1].header("if-unmodified-since"), "Mon, 01 Jan 2024 10:00:00 GMT");
}

TEST(HttpClient, OnlyA200IsTheWholeResource) {
  struct Case {
    long status;
    std::string reason;
    HttpHeaders headers;
    ContentCoding coding;
    std::string said;  // "" when taken
  };
  const std::string at = "the server at http://h/x ";
  const std::vector<Case> cases = {
      {200, "OK", {}, ContentCoding::refused, ""},
      {200, "OK", {{"content-encoding", "identity"}}, ContentCoding::refused, ""},
      {200, "OK", {{"content-encoding", "gzip"}}, ContentCoding::stored, ""},
      {200, "OK", {{"content-encoding", "gzip"}}, ContentCoding::refused,
       at + "sent the body encoded (Content-Encoding: gzip), where only identity was accepted"},
      {206, "Partial Content", {{"content-range", "bytes 0-9/20"}}, ContentCoding::stored,
       at + "answered 206 Partial Content (Content-Range: bytes 0-9/20), a part, where the whole resource was asked "
            "for"},
      // A 200 that names a part of the resource with its Content-Range is a
      // part, as a 206 is; one that names the whole of it is the resource.
      {200, "OK", {{"content-range", "bytes 0-9/20"}}, ContentCoding::stored,
       at + "answered 200 OK (Content-Range: bytes 0-9/20), a part, where the whole resource was asked for"},
      {200, "OK", {{"content-range", "bytes 0-19/20"}, {"content-length", "10"}}, ContentCoding::refused,
       at + "answered 200 OK (Content-Range: bytes 0-19/20), a part, where the whole resource was asked for"},
      {200, "OK", {{"content-range", "bytes */20"}}, ContentCoding::refused,
       at + "answered 200 OK (Content-Range: bytes */20), a part, where the whole resource was asked for"},
      {200, "OK", {{"content-range", "bytes 0-19/20"}, {"content-length", "20"}}, ContentCoding::refused, ""},
      {204, "No Content", {}, ContentCoding::refused,
       at + "answered 204 No Content: it sent nothing, where the whole resource was asked for"},
      {203, "", {}, ContentCoding::refused, at + "answered 203, not the resource that was asked for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    try {
      check_whole_answer(c.status, c.reason, c.headers, "http://u:p@h/x?sig=s", c.coding);
      EXPECT_EQ(c.said, "");
    } catch (const ServerFault& e) {
      EXPECT_EQ(e.reason(), c.said);
    }
  }
}

// Every road of the client, each asking `url` once. Each rule of what a
// server may answer is checked on all of them through this one list, so a
// road added here is held to every such rule.
struct ClientRoad {
  const char* name;
  std::function<void()> ask;
};

std::vector<ClientRoad> client_roads(const std::string& url) {
  return {
      {"http_get", [url] { http_get(url, {}); }},
      {"HttpStream", [url] { HttpStream s(url, {}); }},
      {"RangedObject", [url] { RangedObject(url, {}, {}).read(0, 1000); }},
      {"http_post", [url] { http_post(url, "x", "text/plain", 100000, 60); }},
      {"http_exchange", [url] {
         qv5::HttpRequest req;
         req.url = url;
         http_exchange(req);
       }},
  };
}

// Asks `url` on every road of the client: each must refuse the answer as
// the server's fault, in the sentence `said`.
void expect_server_fault_on_every_road(const std::string& url, const std::string& said) {
  for (const ClientRoad& road : client_roads(url)) {
    SCOPED_TRACE(road.name);
    try {
      road.ask();
      ADD_FAILURE() << "answered";
    } catch (const ServerFault& e) {
      EXPECT_EQ(e.reason(), said);
      EXPECT_EQ(e.fault(), ServerFault::Fault::answer);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "refused as " << e.what();
    }
  }
}

// A URL the client cannot read asks no server: it is the caller's to mend,
// said naming it on every road, never as a failed request or a server's.
TEST(HttpClient, AUrlTheClientCannotReadIsTheCallers) {
  const std::string malformed = "URL using bad/illegal format or missing URL";
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"http://", malformed},
      {"http://a b/x.qv5", malformed},
      {"http://[zz/x.qv5", malformed},
      {"https://", malformed},
      // curl alone would ask host "x.qv5" for these.
      {"http:///x.qv5", "it names no host"},
      {"https:///x.qv5", "it names no host"},
      {"http://:8080/x.qv5", malformed},
  };
  for (const auto& [url, why] : urls) {
    for (const ClientRoad& road : client_roads(url)) {
      SCOPED_TRACE(url + " on " + road.name);
      try {
        road.ask();
        ADD_FAILURE() << "answered";
      } catch (const URLError& e) {
        ADD_FAILURE() << "said as a failed request: " << e.what();
      } catch (const RequestRefused& e) {
        EXPECT_EQ(std::string(e.what()), url + " is no URL the client can read (" + why + ")");
      }
    }
  }
}

// A redirect to another scheme is the server's doing, said naming where it
// led (without user-info or query string, its control bytes escaped) and
// its scheme with the article it is read with.
TEST(HttpClient, ARedirectToAnotherSchemeNamesItsTarget) {
  struct Target {
    std::string sent, said;
  };
  const std::vector<Target> targets = {
      {"ftp://127.0.0.1/x", "ftp://127.0.0.1/x, an ftp address"},
      {"sftp://u:pw@h/x?token=t", "sftp://h/x, an sftp address"},
      {"gopher://h/x", "gopher://h/x, a gopher address"},
      {"irc://h/x", "irc://h/x, an irc address"},
      {"ftp://h/\x1b[31mRED", "ftp://h/\\x1b[31mRED, an ftp address"},
  };
  std::string to;
  HttpServer srv([&](const HttpRequest&) -> HttpReply { return {302, "Found", {{"Location", to}}, ""}; });
  for (const auto& [target, said] : targets) {
    to = target;
    const std::string url = srv.url("/moved");
    for (const ClientRoad& road : client_roads(url)) {
      const std::string name = road.name;
      if (name == "http_post" || name == "http_exchange") continue;
      SCOPED_TRACE(target + " on " + name);
      try {
        road.ask();
        ADD_FAILURE() << "answered";
      } catch (const ServerFault& e) {
        EXPECT_EQ(e.reason(), "the server at " + url + " redirected to " + said +
                                  ", which is not followed (unknown url type)");
      } catch (const std::exception& e) {
        ADD_FAILURE() << "refused as " << e.what();
      }
    }
  }
}

// A redirect to a URL the client cannot read is the server's doing, as a
// redirect to another scheme is: the caller gave a good URL.
TEST(HttpClient, ARedirectToAUrlTheClientCannotReadIsTheServers) {
  struct Target {
    std::string sent, shown, why;
  };
  const std::vector<Target> targets = {
      {"http://a b/x.qv5", "http://a b/x.qv5", "URL using bad/illegal format or missing URL"},
      {"http://[::1/x", "http://[::1/x", "URL using bad/illegal format or missing URL"},
      {"http://", "http://", "URL using bad/illegal format or missing URL"},
      {"http:///x.qv5", "http:///x.qv5", "it names no host"},
      // The server's words are shown with their control bytes escaped: they
      // could drive the terminal the sentence is printed on.
      {"http://h/\x1b[31mRED x", "http://h/\\x1b[31mRED x", "URL using bad/illegal format or missing URL"},
  };
  std::string to;
  HttpServer srv([&](const HttpRequest&) -> HttpReply { return {302, "Found", {{"Location", to}}, ""}; });
  for (const auto& [target, shown, why] : targets) {
    to = target;
    const std::string url = srv.url("/moved");
    const std::string said =
        "the server at " + url + " redirected to " + shown + ", which is no URL the client can read (" + why + ")";
    for (const ClientRoad& road : client_roads(url)) {
      // Only these roads follow redirects.
      const std::string name = road.name;
      if (name == "http_post" || name == "http_exchange") continue;
      SCOPED_TRACE(target + " on " + name);
      try {
        road.ask();
        ADD_FAILURE() << "answered";
      } catch (const ServerFault& e) {
        EXPECT_EQ(e.reason(), said);
        EXPECT_EQ(e.fault(), ServerFault::Fault::answer);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "refused as " << e.what();
      }
    }
  }
}

// Headers past what the client holds (one line too long, or too many bytes
// of them in all) are the server's fault, said as the server's on every kind
// of request and whatever status the answer gave (a redirect, a refusal),
// never as this machine running out of memory, a failed request or a bare
// redirect.
TEST(HttpClient, HeadersPastWhatTheClientHoldsAreTheServersFault) {
  struct Fault {
    const char* name;
    std::function<void(HttpReply&)> add;
    std::string said;  // after "the server at URL"
  };
  const std::vector<Fault> faults = {
      {"a 1 MB header line",
       [](HttpReply& r) { r.headers.push_back({"X-Padding", std::string(size_t(1) << 20, 'p')}); },
       " sent a header line longer than 102,399 bytes (its line end counted)"},
      {"40,000 short header lines",
       [](HttpReply& r) {
         for (int i = 0; i < 40000; ++i) r.headers.push_back({"X-" + std::to_string(i), "v"});
       },
       " sent more than 307,200 bytes of headers in one answer"},
  };
  struct Status {
    int code;
    const char* reason;
  };
  const std::vector<Status> statuses = {{200, "OK"}, {302, "Found"}, {404, "Not Found"}};
  for (const Fault& f : faults) {
    for (const Status& st : statuses) {
      SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(st.code));
      HttpServer srv([&](const HttpRequest&) {
        HttpReply r;
        r.status = st.code;
        r.reason = st.reason;
        // A redirect that would lead to an answer that is fine.
        if (st.code == 302) r.headers.push_back({"Location", "/fine"});
        f.add(r);
        r.body = "hello";
        return r;
      });
      const std::string url = srv.url("/o");
      expect_server_fault_on_every_road(url, "the server at " + url + f.said);
    }
  }
}

// The longest header line the client holds is the one its sentence names:
// a line of that many bytes, its CRLF counted, is read; one byte more is the
// server's fault, on every road.
TEST(HttpClient, TheHeaderLineLimitIsTheOneItsSentenceNames) {
  const std::string said = " sent a header line longer than 102,399 bytes (its line end counted)";
  // "X-Padding: " and the CRLF around the value.
  const size_t around = 11 + 2;
  for (const size_t line : {size_t{102398}, size_t{102399}, size_t{102400}, size_t{102401}}) {
    SCOPED_TRACE(line);
    HttpServer srv([&](const HttpRequest&) {
      HttpReply r;
      r.headers.push_back({"X-Padding", std::string(line - around, 'p')});
      r.body = "hello";
      return r;
    });
    const std::string url = srv.url("/o");
    if (line > 102399) {
      expect_server_fault_on_every_road(url, "the server at " + url + said);
      continue;
    }
    for (const ClientRoad& road : client_roads(url)) {
      SCOPED_TRACE(road.name);
      EXPECT_NO_THROW(road.ask());
    }
  }
  // So is the most it holds of headers in all, the status line and the
  // blank line that ends them counted.
  for (const size_t total : {size_t{307199}, size_t{307200}, size_t{307201}}) {
    SCOPED_TRACE(total);
    HttpServer srv([&](const HttpRequest&) {
      HttpReply r;
      // "HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n" and the blank line
      // come with every answer; lines of 1,000 bytes and the rest make up
      // the others.
      size_t left = total - 17 - 19 - 2;
      for (int i = 0; left > 0; ++i) {
        const size_t line = left >= 1000 + 12 ? 1000 : left;
        char name[16];
        std::snprintf(name, sizeof name, "X-%05d", i);
        r.headers.push_back({name, std::string(line - 11, 'v')});
        left -= line;
      }
      r.body = "hello";
      return r;
    });
    const std::string url = srv.url("/o");
    if (total > 307200) {
      expect_server_fault_on_every_road(url, "the server at " + url + " sent more than 307,200 bytes of headers in one answer");
      continue;
    }
    for (const ClientRoad& road : client_roads(url)) {
      SCOPED_TRACE(road.name);
      EXPECT_NO_THROW(road.ask());
    }
  }
}

// A refusal names the URL that answered it on every road that raises it,
// whatever its kind (not there, gone, denied, the server's own failure), in
// one sentence: the status and its words, and what an S3 error document
// said. Where a redirect led elsewhere, the URL asked is named beside it.
// http_exchange hands every status to its caller as an answer.
TEST(HttpClient, ARefusalNamesTheUrlOnEveryRoad) {
  struct Case {
    int status;
    std::string reason;  // the status line's words as the server sends them
    std::string body;
    std::string said;  // after "the server at URL answered "
  };
  const std::string denied = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  const std::vector<Case> cases = {
      {404, "Not Found", "nope", "HTTP 404 (Not Found)"},
      {410, "Gone", "", "HTTP 410 (Gone)"},
      {401, "Unauthorized", "<html>log in</html>", "HTTP 401 (Unauthorized)"},
      {403, "Forbidden", "", "HTTP 403 (Forbidden)"},
      {403, "Forbidden", denied, "HTTP 403 (Forbidden): AccessDenied: Access Denied"},
      {500, "Internal Server Error", "oops", "HTTP 500 (Internal Server Error)"},
      {503, "Service Unavailable", "", "HTTP 503 (Service Unavailable)"},
      {418, "I'm a teapot", "", "HTTP 418 (I'm a teapot)"},
      // No words on the status line: the status's own; words that would
      // drive a terminal: shown, not obeyed.
      {404, "", "", "HTTP 404 (Not Found)"},
      {404, "Not\x1b[2JFound", "", "HTTP 404 (Not\\x1b[2JFound)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.reason);
    HttpServer srv([&](const HttpRequest& r) -> HttpReply {
      if (r.target.rfind("/moved", 0) == 0) return {302, "Found", {{"Location", "/there"}}, ""};
      return {c.status, c.reason, {}, c.body};
    });
    const std::string asked = "http://u:secret@127.0.0.1:" + std::to_string(srv.port()) + "/o?sig=SIG0123456789";
    for (const ClientRoad& road : client_roads(asked)) {
      SCOPED_TRACE(road.name);
      if (std::string(road.name) == "http_exchange") {
        qv5::HttpRequest req;
        req.url = asked;
        EXPECT_EQ(http_exchange(req).status, c.status);
        continue;
      }
      try {
        road.ask();
        ADD_FAILURE() << "answered";
      } catch (const HTTPError& e) {
        EXPECT_EQ(e.code(), c.status);
        EXPECT_EQ(error_sentence(e), "the server at " + srv.url("/o") + " answered " + c.said);
      }
    }
    // A redirect that leads to the refusal: both URLs named, each as shown.
    const std::string moved = "http://u:secret@127.0.0.1:" + std::to_string(srv.port()) + "/moved?sig=SIG0123456789";
    for (const ClientRoad& road : client_roads(moved)) {
      const std::string name = road.name;
      // These two follow no redirect.
      if (name == "http_exchange" || name == "http_post") continue;
      SCOPED_TRACE(name + " redirected");
      try {
        road.ask();
        ADD_FAILURE() << "answered";
      } catch (const HTTPError& e) {
        EXPECT_EQ(error_sentence(e), "the server at " + srv.url("/there") + " (where " + srv.url("/moved") +
                                         " redirected) answered " + c.said);
      }
    }
  }
}

// An object's size is what an answer told: a Content-Range's total, or the
// length of the whole object a server that ignores Range sent, which is then
// counted as such, not as a range.
TEST(RangedObject, TheSizeIsWhatAnAnswerTold) {
  const std::string data(1000, 'd');
  struct Case {
    const char* what;
    RangeMode mode;
    std::optional<uint64_t> size;
    uint64_t whole;
  };
  const std::vector<Case> cases = {
      {"a Content-Range with its total", RangeMode::kHonour, 1000, 0},
      {"the whole object for a range", RangeMode::kIgnore, 1000, 1},
      // "bytes 0-999/*" for bytes 0-4095: the object ends at its last byte.
      {"a short Content-Range without a total", RangeMode::kNoTotal, 1000, 0},
      // 1,000 bytes, naming no range, for 4,096: its Content-Length ends it.
      {"a short answer naming no range", RangeMode::kNoContentRange, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpServer srv([&](const HttpRequest& req) { return serve_bytes(req, data, c.mode); });
    RangedObject object(srv.url("/o"), {}, {});
    EXPECT_EQ(object.read(0, 4096).size(), 1000u);
    EXPECT_EQ(object.size(), c.size);
    EXPECT_EQ(object.whole_answers(), c.whole);
  }
  // A range answered in full names no end: without a total the size stays
  // unknown, never 0.
  HttpServer srv([&](const HttpRequest& req) { return serve_bytes(req, data, RangeMode::kNoTotal); });
  RangedObject object(srv.url("/o"), {}, {});
  EXPECT_EQ(object.read(0, 100).size(), 100u);
  EXPECT_EQ(object.size(), std::nullopt);
}

// A reply that gives a header read by its one value twice (the bytes it
// holds, its length, its version) says two things: the server's fault on
// every road, never taken at the first.
TEST(HttpClient, AHeaderGivenTwiceIsTheServersFault) {
  const std::string data(1000, 'd');
  struct Twice {
    const char* name;
    std::string first, second;
  };
  const std::vector<Twice> headers = {
      {"Content-Range", "bytes 0-999/1000", "bytes 0-499/1000"},
      {"ETag", "\"v1\"", "\"v2\""},
      {"Last-Modified", "Mon, 01 Jan 2024 10:00:00 GMT", "Tue, 02 Jan 2024 10:00:00 GMT"},
      // The server layer writes one of its own.
      {"Content-Length", "", "1000"},
      // The same value twice is still two.
      {"ETag", "\"v1\"", "\"v1\""},
  };
  for (const Twice& h : headers) {
    SCOPED_TRACE(std::string(h.name) + ": " + h.first + ", " + h.second);
    HttpServer srv([&](const HttpRequest& req) {
      HttpReply r = serve_bytes(req, data);
      // The header as the server would give it once, then the second.
      for (auto it = r.headers.begin(); it != r.headers.end();)
        it = testing_lower(it->first) == testing_lower(h.name) ? r.headers.erase(it) : it + 1;
      if (!h.first.empty()) r.headers.push_back({h.name, h.first});
      r.headers.push_back({h.name, h.second});
      return r;
    });
    const std::string url = srv.url("/o");
    const std::string first = h.first.empty() ? "1000" : h.first;
    const std::string said = "the server at " + url + " sent " + h.name + " twice in one answer (" + first +
                             ", then " + h.second + "), where it holds one value";
    expect_server_fault_on_every_road(url, said);
  }
}

// A thread's transfers stop once its predicate says so, before they start
// or while a server keeps them waiting; the scope ends with the thread's
// earlier predicate back.
TEST(HttpClient, TransfersStopWhenTheirThreadSaysSo) {
  qv5::testing::StallServer stall;
  {
    const StopTransfersWhen stop([] { return true; });
    EXPECT_THROW(http_get(stall.url("/x"), {}), TransferStopped);
    EXPECT_EQ(stall.accepted(), 0u);
  }
  std::atomic<bool> gone{false};
  std::thread leave([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gone = true;
  });
  {
    const StopTransfersWhen stop([&] { return gone.load(); });
    EXPECT_THROW(http_get(stall.url("/x"), {}), TransferStopped);
    EXPECT_THROW(HttpStream(stall.url("/x"), {}), TransferStopped);
  }
  leave.join();
  EXPECT_EQ(stall.accepted(), 1u);
  // Without a scope nothing stops: the deadline ends the wait.
  HttpOptions o;
  o.low_speed_time_s = 1;
  EXPECT_THROW(http_get(stall.url("/x"), {}, std::nullopt, o), ServerFault);
}

std::string testing_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The general exchange: a body from a slice of a file, the reply into a
// descriptor only when it succeeded, no redirects, and every short or
// oversized transfer an error rather than a quiet partial answer.
TEST(HttpExchange, BodiesRepliesAndRefusals) {
  HttpServer srv([](const HttpRequest& req) {
    HttpReply r;
    if (req.target == "/echo") {
      r.body = req.method + ":" + req.body;
      r.headers.push_back({"X-Mixed-Case", "v"});
    } else if (req.target == "/moved") {
      r.status = 301;
      r.reason = "Moved Permanently";
      r.headers.push_back({"Location", "/echo"});
    } else if (req.target == "/missing") {
      r.status = 404;
      r.reason = "Not Found";
      r.body = "<Error/>";
    } else if (req.target == "/big") {
      r.body = std::string(5000, 'b');
    }
    return r;
  });
  char tmpl[] = "/tmp/qv5-exchange-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::unlink(tmpl);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);

  qv5::HttpRequest put;
  put.method = "PUT";
  put.url = srv.url("/echo");
  put.body_fd = fd;
  put.body_offset = 3;
  put.body_length = 4;
  HttpResponse r = http_exchange(put);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PUT:3456");
  EXPECT_EQ(r.header("x-mixed-case"), "v");
  for (const auto& [name, value] : r.headers)
    EXPECT_EQ(name, testing_lower(name));

  qv5::HttpRequest post;
  post.method = "POST";
  post.url = srv.url("/echo");
  post.body = "in memory";
  EXPECT_EQ(http_exchange(post).body, "POST:in memory");

  // A file that holds fewer bytes than announced fails the request.
  put.body_offset = 8;
  EXPECT_THROW(http_exchange(put), Error);

  // A redirect is an answer, not a second request.
  qv5::HttpRequest get;
  get.url = srv.url("/moved");
  EXPECT_EQ(http_exchange(get).status, 301);
  for (const HttpRequest& seen : srv.seen()) EXPECT_FALSE(seen.method == "GET" && seen.target == "/echo");

  // reply_fd takes a 2xx body only; an error body stays in memory.
  char out_tmpl[] = "/tmp/qv5-exchange-out-XXXXXX";
  const int out = ::mkstemp(out_tmpl);
  ASSERT_GE(out, 0);
  ::unlink(out_tmpl);
  get.reply_fd = out;
  get.url = srv.url("/missing");
  r = http_exchange(get);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "<Error/>");
  get.url = srv.url("/big");
  r = http_exchange(get);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(::lseek(out, 0, SEEK_END), 5000);

  get.reply_fd = -1;
  get.max_reply = 4999;
  EXPECT_THROW(http_exchange(get), URLError);
  get.max_reply = 5000;
  EXPECT_EQ(http_exchange(get).body.size(), 5000u);

  qv5::HttpRequest head;
  head.method = "HEAD";
  head.url = srv.url("/big");
  r = http_exchange(head);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-length"), "5000");
  ::close(fd);
  ::close(out);
}

// The path leaves as given: dot segments and encoded bytes are the
// caller's (a signed S3 key), never rewritten into another path.
TEST(HttpExchange, SendsThePathAsGiven) {
  HttpServer srv([](const HttpRequest&) { return HttpReply{}; });
  const std::vector<std::string> paths = {"/a/../b", "/a/./b", "/b/x/../../c.csv", "/a/%2E%2E/b", "/a/..",
                                          "/./b?q=1"};
  for (const std::string& path : paths) {
    qv5::HttpRequest get;
    get.url = srv.url(path);
    EXPECT_EQ(http_exchange(get).status, 200) << path;
    ASSERT_FALSE(srv.seen().empty());
    EXPECT_EQ(srv.seen().back().target, path);
  }
}

}  // namespace
}  // namespace qv5
