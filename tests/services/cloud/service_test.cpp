// The object store service in process on 127.0.0.1, spoken to through a raw
// loopback client: the route table's refusals, objects with ranges and HEAD
// over one kept-alive connection, bodies that are chunked, oversized or cut
// short, engine failures, and the statistics route.
#include "services/cloud/cloud_service.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"
#include "services/s3_common/listing.hpp"
#include "tests/support/aws_chunked_body.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/layer_refusals.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::cloud {
namespace {

using test::LoopbackClient;

constexpr uint64_t LIMIT = 1 << 20;

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// How many lines of `log` begin with `start`.
size_t count_lines(const std::string& log, const std::string& start) {
  size_t n = 0;
  for (size_t at = 0; at < log.size();) {
    const size_t end = std::min(log.find('\n', at), log.size());
    if (log.compare(at, start.size(), start) == 0) ++n;
    at = end + 1;
  }
  return n;
}
std::string body_of(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}
// The header lines after Server and Date, which carry no fixed text.
std::string headers_of(const std::string& reply) {
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  const size_t date = head.find("\r\nDate: ");
  if (date == std::string::npos) return head;
  const size_t next = head.find("\r\n", date + 2);
  return next == std::string::npos ? "" : head.substr(next + 2);
}
std::string error_doc(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
         "</Message></Error>";
}
const std::string TRAILING_SLASH = "Object key ends in '/': a folder marker is not an object in this store";
const std::string EMPTY_SEGMENT = "Object key has an empty segment (a leading '/' or '//')";
const std::string DOT_SEGMENT = "Object key has a '.' or '..' segment";
const std::string NOT_UTF8 = "Object key is not UTF-8 text";
const std::string PRECONDITION = "At least one of the pre-conditions you specified did not hold";
// The value of one header line of a reply, or "" when it has none.
std::string header_value(const std::string& reply, const std::string& name) {
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + 4 + name.size();
  return head.substr(from, head.find("\r\n", from) - from);
}
std::string put_request(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "PUT " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" +
         body;
}

class Service : public ::testing::Test {
 protected:
  void start(CloudServiceOptions o = {}) {
    o.limits.max_put_bytes = LIMIT;
    svc_ = std::make_unique<CloudService>(root_.dir(), o);
    svc_->start();
  }
  void TearDown() override {
    if (svc_) svc_->stop();
    // Every upload's and every read's scratch is gone once it is answered;
    // nothing ever goes to the system temporary directory.
    if (svc_) {
      EXPECT_EQ(test::TempDir::entries_of(svc_->store.scratch_dir()), std::vector<std::string>{});
    }
    std::vector<std::string> left;
    for (const std::string& e : tmp_.entries())
      if (tmp_.dir().path(e) != root_.dir()) left.push_back(e);
    EXPECT_EQ(left, std::vector<std::string>{});
  }
  // One request on a connection of its own.
  std::string exchange(const std::string& raw) const {
    LoopbackClient c(svc_->port);
    c.send(raw);
    return c.read_reply(raw.rfind("HEAD ", 0) == 0);
  }

  test::PrivateTmpdir tmp_;
  test::TempDir root_{"qv5-cloud-svc-"};
  std::unique_ptr<CloudService> svc_;
};

TEST_F(Service, RouteTableRefusals) {
  start();
  struct Case {
    std::string request, status, body;
  };
  const std::string big = std::to_string(LIMIT + 1);
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", "404 Not Found", error_doc("NoSuchBucket", "")},
      {"GET /Qv5/a.csv HTTP/1.1\r\n\r\n", "404 Not Found", error_doc("NoSuchBucket", "Qv5")},
      {"GET /%3Cb%3E&/x HTTP/1.1\r\n\r\n", "404 Not Found", error_doc("NoSuchBucket", "&lt;b&gt;&amp;")},
      {"GET /_qv5 HTTP/1.1\r\n\r\n", "404 Not Found", error_doc("NoSuchBucket", "_qv5")},
      {"GET /_qv5/ticker?x=1 HTTP/1.1\r\n\r\n", "404 Not Found", error_doc("NoSuchKey", "/_qv5/ticker")},
      {"GET /qv5/a/../b HTTP/1.1\r\n\r\n", "400 Bad Request", error_doc("InvalidArgument", DOT_SEGMENT)},
      // Keys the file system would merge with another key are refused.
      {"PUT /qv5/fm/report/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "400 Bad Request",
       error_doc("InvalidArgument", TRAILING_SLASH)},
      {"PUT /qv5/a//b HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "400 Bad Request",
       error_doc("InvalidArgument", EMPTY_SEGMENT)},
      {"PUT /qv5//b HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "400 Bad Request",
       error_doc("InvalidArgument", EMPTY_SEGMENT)},
      {"PUT /qv5/a/./b HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "400 Bad Request",
       error_doc("InvalidArgument", DOT_SEGMENT)},
      {"PUT /qv5/k%FF HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "400 Bad Request",
       error_doc("InvalidArgument", NOT_UTF8)},
      {"GET /qv5/a/b/ HTTP/1.1\r\n\r\n", "400 Bad Request", error_doc("InvalidArgument", TRAILING_SLASH)},
      {"DELETE /qv5/./a HTTP/1.1\r\n\r\n", "400 Bad Request", error_doc("InvalidArgument", DOT_SEGMENT)},
      {"HEAD /qv5/k%C3 HTTP/1.1\r\n\r\n", "400 Bad Request", ""},
      // A byte XML cannot carry is written as %XX, never as U+FFFD.
      {"GET /q%FFv/x HTTP/1.1\r\n\r\n", "404 Not Found", error_doc("NoSuchBucket", "q%FFv")},
      {"DELETE /qv5/x%00y HTTP/1.1\r\n\r\n", "400 Bad Request",
       error_doc("InvalidArgument", "Object key holds a NUL byte, which no file name can hold")},
      {"GET /qv5/a:b HTTP/1.1\r\n\r\n", "403 Forbidden", error_doc("AccessDenied", "invalid key")},
      {"GET /qv5/missing.csv HTTP/1.1\r\n\r\n", "404 Not Found", error_doc("NoSuchKey", "missing.csv")},
      {"POST /qv5/t.csv HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "405 Method Not Allowed",
       error_doc("MethodNotAllowed", "POST")},
      {"DELETE /qv5/never HTTP/1.1\r\n\r\n", "204 No Content", ""},
      {"GET /qv5?location HTTP/1.1\r\n\r\n", "200 OK",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint "
       "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">us-east-1</LocationConstraint>"},
      {"GET /qv5/?max-keys=1.5 HTTP/1.1\r\n\r\n", "400 Bad Request",
       error_doc("InvalidArgument", "Provided max-keys not an integer or within integer range")},
      // Never an empty page that is not truncated: a pager would stop there.
      {"GET /qv5/?list-type=2&max-keys=-1 HTTP/1.1\r\n\r\n", "400 Bad Request",
       error_doc("InvalidArgument", "Provided max-keys not an integer or within integer range")},
      // A listing parameter given twice asks for two listings.
      {"GET /qv5?list-type=2&prefix=dir/&prefix=t HTTP/1.1\r\n\r\n", "400 Bad Request",
       error_doc("InvalidArgument", "The query parameter prefix is given more than once")},
      {"HEAD /qv5?max-keys=2&max-keys=5 HTTP/1.1\r\n\r\n", "400 Bad Request", ""},
      {"GET /qv5 HTTP/1.1\r\n\r\n", "200 OK",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
       "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n<Name>qv5</Name>\n<Prefix></Prefix>\n"
       "<Marker></Marker>\n<MaxKeys>1000</MaxKeys>\n<IsTruncated>false</IsTruncated>\n</ListBucketResult>"},
      {"PUT /qv5 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "501 Not Implemented",
       error_doc("NotImplemented", "PUT on the bucket is not implemented")},
      {"DELETE /qv5/ HTTP/1.1\r\n\r\n", "501 Not Implemented",
       error_doc("NotImplemented", "DELETE on the bucket is not implemented")},
      {"GET /qv5/%00%FF%3C HTTP/1.1\r\n\r\n", "400 Bad Request", error_doc("InvalidArgument", NOT_UTF8)},
      {"GET /qv5/a%FF%01b HTTP/1.1\r\n\r\n", "400 Bad Request", error_doc("InvalidArgument", NOT_UTF8)},
      {"GET /qv5/x%EF%BF%BF HTTP/1.1\r\n\r\n", "404 Not Found", error_doc("NoSuchKey", "x%EF%BF%BF")},
      {"PATCH /qv5/x HTTP/1.1\r\n\r\n", "501 Not Implemented",
       error_doc("NotImplemented", "the method PATCH is not served here")},
      {"PUT /qv5/x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "400 Bad Request",
       error_doc("InvalidArgument", "content-length")},
      {"PUT /qv5/x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400 Bad Request",
       error_doc("InvalidArgument", "content-length")},
      {"PUT /qv5/x HTTP/1.1\r\nContent-Length: " + big + "\r\n\r\n", "413 Request Entity Too Large",
       error_doc("EntityTooLarge", "body")},
      {"POST /qv5/x?select HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "413 Request Entity Too Large",
       error_doc("EntityTooLarge", "body")},
      {"POST /_qv5/stats HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + std::string(LIMIT + 1, 'x') +
           "\r\n0\r\n\r\n",
       "405 Method Not Allowed", error_doc("MethodNotAllowed", "POST")},
  };
  for (const Case& c : cases) {
    const std::string reply = exchange(c.request);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 " + c.status) << c.request.substr(0, 50);
    EXPECT_EQ(body_of(reply), c.body) << c.request.substr(0, 50);
  }
  EXPECT_EQ(svc_->store.list_keys(), std::vector<std::string>{});
}

// A PUT's reply names the codec the stored container holds: the raw
// fallback where the selected codec did not pay (noise, for which auto
// selects the log codec), as the container's own codec byte says.
TEST_F(Service, APutNamesTheCodecItsContainerHolds) {
  start();
  std::string table = "id,name\n";
  for (int i = 0; i < 400; ++i) table += std::to_string(i) + ",n" + std::to_string(i % 7) + "\n";
  const struct {
    std::string key, body, codec;
    int id;
  } rows[] = {
      {"t.csv", table, "qcolumnar", 7},
      {"noise.log", test::noise_lines(60), "raw", 255},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    const std::string reply = exchange(put_request("/qv5/" + r.key, r.body));
    ASSERT_EQ(status_line(reply), "HTTP/1.1 200 OK") << reply;
    EXPECT_EQ(header_value(reply, "x-qv5-codec"), r.codec);
    const Bytes container = read_file(svc_->store.path(r.key));
    ASSERT_GT(container.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(container[4]), r.id);
  }
}

TEST_F(Service, ObjectsOverOneConnection) {
  start();
  std::string data;
  while (data.size() < LIMIT) data += "id,name\n1,alpha\n2,beta\n";
  data.resize(LIMIT);  // exactly the limit is admitted
  const std::string etag = "\"" + sha256_hex(data).substr(0, 32) + "\"";
  const std::string n = std::to_string(LIMIT);
  LoopbackClient c(svc_->port);

  c.send(put_request("/qv5/d/t.csv", data, "Content-Type: text/csv\r\n"));
  const std::string put = c.read_reply();
  ASSERT_EQ(status_line(put), "HTTP/1.1 200 OK") << put;
  const Json m = *svc_->store.meta("d/t.csv");
  EXPECT_EQ(headers_of(put), "Content-Type: application/xml\r\nContent-Length: 0\r\nETag: " + etag +
                                 "\r\nx-qv5-codec: " + m["codec"].get<std::string>() +
                                 "\r\nx-qv5-original-bytes: " + n + "\r\nx-qv5-compressed-bytes: " +
                                 m["compressed_bytes"].dump() + "\r\nx-qv5-ratio: " + m["ratio"].dump());
  const std::string common = "ETag: " + etag + "\r\nAccept-Ranges: bytes\r\nx-qv5-compressed-bytes: " +
                             m["compressed_bytes"].dump() +
                             "\r\nLast-Modified: " + http::http_date(m["ts"].get<time_t>());

  struct Case {
    std::string method, range, status, headers, body;
  };
  const std::string last = std::to_string(LIMIT - 1);
  const std::string unsatisfiable = "Content-Type: application/xml\r\nContent-Length: " +
                                    std::to_string(error_doc("InvalidRange", "unsatisfiable").size()) +
                                    "\r\nContent-Range: bytes */" + n;
  const std::vector<Case> cases = {
      {"GET", "", "200 OK", "Content-Type: text/csv\r\nContent-Length: " + n + "\r\n" + common, data},
      {"HEAD", "", "200 OK", "Content-Type: text/csv\r\nContent-Length: " + n + "\r\n" + common, ""},
      {"GET", "bytes=0-0", "206 Partial Content",
       "Content-Type: text/csv\r\nContent-Length: 1\r\n" + common + "\r\nContent-Range: bytes 0-0/" + n, "i"},
      {"GET", "bytes=-5", "206 Partial Content",
       "Content-Type: text/csv\r\nContent-Length: 5\r\n" + common + "\r\nContent-Range: bytes " +
           std::to_string(LIMIT - 5) + "-" + last + "/" + n,
       data.substr(LIMIT - 5)},
      {"GET", "bytes=" + n + "-", "416 Requested Range Not Satisfiable", unsatisfiable, error_doc("InvalidRange", "unsatisfiable")},
      {"HEAD", "bytes=5-3", "416 Requested Range Not Satisfiable", unsatisfiable, ""},
      {"GET", "bytes=abc", "400 Bad Request",
       "Content-Type: application/xml\r\nContent-Length: " +
           std::to_string(error_doc("InvalidRange", "malformed Range").size()),
       error_doc("InvalidRange", "malformed Range")},
      {"GET", "Bytes=0-1", "200 OK", "Content-Type: text/csv\r\nContent-Length: " + n + "\r\n" + common, data},
  };
  int64_t gets = 0, served = 0;
  for (const Case& k : cases) {
    const std::string range = k.range.empty() ? "" : "Range: " + k.range + "\r\n";
    c.send(k.method + " /qv5/d/t.csv HTTP/1.1\r\n" + range + "\r\n");
    const std::string reply = c.read_reply(k.method == "HEAD");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 " + k.status) << k.method << " " << k.range;
    EXPECT_EQ(headers_of(reply), k.headers) << k.method << " " << k.range;
    EXPECT_EQ(body_of(reply), k.body) << k.method << " " << k.range;
    if (k.status.rfind("20", 0) == 0) {  // only answered reads count
      ++gets;
      const size_t at = k.headers.find("Content-Length: ") + 16;
      served += std::stoll(k.headers.substr(at, k.headers.find("\r\n", at) - at));
    }
  }
  c.send("GET /_qv5/stats HTTP/1.1\r\n\r\n");
  const Json stats = json_loads(body_of(c.read_reply()));
  std::vector<std::string> names;
  for (const auto& [k, v] : stats.items()) names.push_back(k);
  std::vector<std::string> expected(COUNTER_NAMES.begin(), COUNTER_NAMES.end());
  for (const char* extra : {"objects", "uptime_s", "pushdown_bytes_saved"}) expected.push_back(extra);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(stats["puts"], 1);
  EXPECT_EQ(stats["gets"], gets);
  EXPECT_EQ(stats["bytes_served"], served);
  EXPECT_EQ(stats["orig_bytes_in"], LIMIT);
  EXPECT_EQ(stats["objects"], 1);

  c.send("DELETE /qv5/d/t.csv HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(c.read_reply()), "HTTP/1.1 204 No Content");
  c.send("GET /qv5/d/t.csv HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(c.read_reply()), error_doc("NoSuchKey", "d/t.csv"));
}

// A chunked upload is stored whole; one that grows past the limit or is cut
// short is never stored.
TEST_F(Service, BodiesWithoutALengthOrCutShort) {
  start();
  const std::string data = "a,b\n1,2\n3,4\n";
  std::string chunked = "PUT /qv5/c.csv HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < data.size(); at += 5) {
    const std::string piece = data.substr(at, 5);
    chunked += std::to_string(piece.size()) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  EXPECT_EQ(status_line(exchange(chunked)), "HTTP/1.1 200 OK");
  EXPECT_EQ(svc_->store.get("c.csv"), data);

  const std::string over = "PUT /qv5/c.csv HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
                           std::string(LIMIT + 1, 'x') + "\r\n0\r\n\r\n";
  EXPECT_EQ(status_line(exchange(over)), "HTTP/1.1 413 Request Entity Too Large");

  LoopbackClient cut(svc_->port);
  cut.send("PUT /qv5/c.csv HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'y'));
  cut.close_write();
  cut.read_all();  // the server has given up on the body
  EXPECT_EQ(svc_->store.get("c.csv"), data);
  EXPECT_EQ(svc_->store.stats().at("puts"), 1);
}

// The engine's failures end their request with an answer; the service goes on.
TEST_F(Service, EngineFailuresAreAnswered) {
  CloudServiceOptions o;
  o.engine.compress = [](const std::string&, const std::string& in, const std::string&,
                         const CompressOptions&) -> uint64_t {
    if (read_file(in) == "refuse") throw ExitRequest{2};
    throw QV5Error("cannot encode");
  };
  start(o);
  EXPECT_EQ(body_of(exchange(put_request("/qv5/a", "refuse"))),
            error_doc("VerifyFailed", "compressed object failed byte-exact verification"));
  EXPECT_EQ(status_line(exchange(put_request("/qv5/a", "other"))), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(exchange("GET /qv5/a HTTP/1.1\r\n\r\n")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(svc_->store.stats().at("puts"), 0);
}

// The real engine, except that an upload of "first" holds its compress slot
// until released.
class HeldCompress {
 public:
  void install(CloudServiceOptions& o) {
    o.engine.compress = [this](const std::string& domain, const std::string& in, const std::string& out,
                               const CompressOptions& co) -> uint64_t {
      if (read_file(in) == "first") {
        std::unique_lock<std::mutex> hold(lock_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(hold, [&] { return release_; });
      }
      return qv5::compress(domain, in, out, co);
    };
  }
  void wait_entered() {
    std::unique_lock<std::mutex> hold(lock_);
    cv_.wait(hold, [&] { return entered_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      release_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool entered_ = false, release_ = false;
};

// Encodes beyond the worker count wait for a slot, then get 503 SlowDown;
// nothing is stored for a refused upload. Reads have slots of their own: a
// HEAD, a GET and a range GET answer while every compress slot is held, and
// a read's slot is free by the time its client has the whole reply.
TEST_F(Service, CompressBeyondTheWorkersSlowsDownAndReadsGoOn) {
  HeldCompress held;
  CloudServiceOptions o;
  o.limits.workers = 1;
  o.limits.work_wait_seconds = 0;
  held.install(o);
  start(o);
  std::string rows = "id,city,amount\n";
  for (int i = 0; rows.size() < 200000; ++i) rows += std::to_string(i) + ",Oslo," + std::to_string(i * 7 % 1000) + "\n";
  ASSERT_EQ(status_line(exchange(put_request("/qv5/t.csv", rows))), "HTTP/1.1 200 OK");

  std::string first;
  std::thread slow([&] { first = exchange(put_request("/qv5/a", "first")); });
  held.wait_entered();
  const std::string busy = exchange(put_request("/qv5/b", "second"));
  EXPECT_EQ(status_line(busy), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body_of(busy), error_doc("SlowDown", "the store is busy; please retry"));
  const std::string head = exchange("HEAD /qv5/t.csv HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(rows.size()) + "\r\n"), std::string::npos) << head;
  // Back to back on one decode slot, without a wait for it.
  for (int i = 0; i < 3; ++i) {
    const std::string whole = exchange("GET /qv5/t.csv HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(whole), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(whole), rows);
    const std::string part = exchange("GET /qv5/t.csv HTTP/1.1\r\nRange: bytes=100-199\r\n\r\n");
    EXPECT_EQ(status_line(part), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(body_of(part), rows.substr(100, 100));
  }
  held.release();
  slow.join();
  EXPECT_EQ(status_line(first), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(exchange("GET /qv5/a HTTP/1.1\r\n\r\n")), "first");
  EXPECT_EQ(status_line(exchange("GET /qv5/b HTTP/1.1\r\n\r\n")), "HTTP/1.1 404 Not Found");
}

// Every refusal the server layer makes before a route has the request
// reaches each of the store's route families in its form: /sql as its JSON
// error, every other route as S3's error document with S3's code for the
// fault; a HEAD is told its length and gets no body. Every worker busy
// too. A 405 names what its route allows.
TEST_F(Service, TheLayersRefusalsTakeEachRoutesForm) {
  HeldCompress held;
  CloudServiceOptions o;
  held.install(o);
  // One work slot, so that an upload whose compress waits holds it.
  ::setenv("QV5_HTTP_MAX_ACTIVE_REQUESTS", "1", 1);
  start(o);
  ::unsetenv("QV5_HTTP_MAX_ACTIVE_REQUESTS");
  const auto port = static_cast<uint16_t>(svc_->port);
  auto check = [&](const test::RawReply& got, bool sql, const std::string& form, bool head) {
    EXPECT_TRUE(got.has(std::string("Content-Type: ") + (sql ? "application/json" : "application/xml"))) << got.head;
    EXPECT_TRUE(got.has("Content-Length: " + std::to_string(form.size()))) << got.head;
    EXPECT_EQ(got.body, head ? "" : form);
  };
  for (const std::string target : {"/sql", "/qv5/t.csv", "/qv5?list-type=2", "/_qv5/stats"}) {
    const bool sql = target == "/sql";
    for (const test::LayerRefusal& r : test::layer_refusals(target)) {
      SCOPED_TRACE(target + ": " + r.what);
      const test::RawReply got = test::exchange_raw(port, r.request);
      EXPECT_EQ(got.status, r.status) << got.head;
      if (r.bare) {
        EXPECT_TRUE(got.bare()) << got.head;
        continue;
      }
      // A length that is no number keeps the S3 routes' own document.
      const std::string form = sql           ? json_dumps(Json{{"error", r.why}})
                               : r.own_reply ? error_doc(r.s3_code, "content-length")
                                             : error_doc(r.s3_code, r.why);
      check(got, sql, form, r.head);
    }
  }

  // A body broken in its chunks, once the route reads it.
  const test::RawReply broken = test::exchange_raw(
      port, "POST /qv5/t.csv?select HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(broken.status, 400) << broken.head;
  check(broken, false, error_doc("IncompleteBody", "the request body ended early or is malformed"), false);

  std::string first;
  std::thread slow([&] { first = exchange(put_request("/qv5/a", "first")); });
  held.wait_entered();
  const std::string busy = "every worker is busy; please retry";
  // `/sql` answers a method not its own on its head, before any worker is
  // asked for: its busy reply is a statement's.
  for (const std::string target : {"/sql", "/qv5/t.csv"}) {
    for (const std::string method : {"GET", "HEAD"}) {
      if (target == "/sql" && method == "HEAD") continue;
      const std::string asked = target == "/sql" ? "POST" : method;
      SCOPED_TRACE(asked + " " + target);
      const test::RawReply got = test::exchange_raw(
          port, asked + " " + target + " HTTP/1.1\r\n" + (asked == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n");
      EXPECT_EQ(got.status, 503) << got.head;
      const bool sql = target == "/sql";
      check(got, sql, sql ? json_dumps(Json{{"error", busy}}) : error_doc("SlowDown", busy), method == "HEAD");
      if (!sql) {
        EXPECT_TRUE(got.has("Retry-After: 1")) << got.head;
      }
    }
  }
  held.release();
  slow.join();
  EXPECT_EQ(status_line(first), "HTTP/1.1 200 OK");

  const std::string sql_get = exchange("GET /sql HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(sql_get), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(header_value(sql_get, "Allow"), "POST");
  EXPECT_EQ(body_of(sql_get), json_dumps(Json{{"error", "POST /sql"}}));
  const std::string key_post = exchange("POST /qv5/a HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(status_line(key_post), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(header_value(key_post, "Allow"), "GET, HEAD, PUT, DELETE");
}

// A PUT whose condition does not hold, or whose key clashes with another,
// needs no compress: it is answered while every compress slot is held (with
// no wait allowed, a PUT that took its turn for a slot would get 503).
TEST_F(Service, WritesRefusedWithoutACompressSlot) {
  HeldCompress held;
  CloudServiceOptions o;
  o.limits.workers = 1;
  o.limits.work_wait_seconds = 0;
  held.install(o);
  start(o);
  ASSERT_EQ(status_line(exchange(put_request("/qv5/c/obj", "one"))), "HTTP/1.1 200 OK");
  std::string first;
  std::thread slow([&] { first = exchange(put_request("/qv5/a", "first")); });
  held.wait_entered();
  const std::string tag_one = "\"" + sha256_hex("one").substr(0, 32) + "\"";
  const std::string failed = error_doc("PreconditionFailed", PRECONDITION);
  struct Case {
    std::string key, condition, status, body;
  };
  for (const Case& c : std::vector<Case>{
           {"c/obj", "If-None-Match: *", "412 Precondition Failed", failed},
           {"c/obj", "If-None-Match: " + tag_one, "412 Precondition Failed", failed},
           {"c/obj", "If-Match: \"0000\"", "412 Precondition Failed", failed},
           {"c/obj", "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT", "412 Precondition Failed", failed},
           {"c/missing", "If-Match: *", "404 Not Found", error_doc("NoSuchKey", "c/missing")},
           {"c/obj.qv5/x", "", "409 Conflict",
            error_doc("KeyConflict",
                      "The key cannot be kept apart from the store's other keys: a folder of the key is an object")},
           // A condition that holds needs the compress: it takes its turn.
           {"c/obj", "If-Match: " + tag_one, "503 Service Unavailable",
            error_doc("SlowDown", "the store is busy; please retry")},
       }) {
    SCOPED_TRACE(c.key + " " + c.condition);
    const std::string reply =
        exchange(put_request("/qv5/" + c.key, "two", c.condition.empty() ? "" : c.condition + "\r\n"));
    EXPECT_EQ(status_line(reply), "HTTP/1.1 " + c.status);
    EXPECT_EQ(body_of(reply), c.body);
  }
  held.release();
  slow.join();
  EXPECT_EQ(status_line(first), "HTTP/1.1 200 OK");
  EXPECT_EQ(svc_->store.get("c/obj"), "one");
  EXPECT_EQ(svc_->store.list_keys(), (std::vector<std::string>{"a", "c/obj"}));
}

// A container placed under the root as the store lays one out: the raw
// fallback with its payload stored as it is (so a flipped byte decodes to
// wrong bytes rather than failing) or in another back end, and a sidecar
// that states `data`.
void place_stored(const std::string& root, const std::string& key, const std::string& data,
                  std::optional<size_t> flip = std::nullopt, int backend = B_STORED) {
  Bytes blob(MAGIC);
  blob.push_back(static_cast<char>(RAW_ID));
  blob.push_back(static_cast<char>(backend));
  blob += backend == B_STORED ? Bytes(data) : detail::backend_compress(data, backend, 1);
  Bytes file = detail::append_integrity(blob, data);
  if (flip) file[6 + *flip] ^= 0x20;
  write_file(root + "/" + key + ".qv5", file);
  Json m = Json::object();
  m["key"] = key;
  m["content_type"] = "text/plain";
  m["orig_bytes"] = data.size();
  m["compressed_bytes"] = file.size();
  m["ratio"] = 1.0;
  m["sha256"] = sha256_hex(data);
  m["codec"] = "log";
  m["ts"] = 1700000000;
  write_file(root + "/" + key + ".qv5meta", json_dumps(m));
}

std::string log_lines(size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i)
    s += "Dec 13 10:" + std::to_string(10 + i % 50) + ":00 gw sshd[" + std::to_string(1000 + i % 977) +
         "]: Accepted publickey for deploy from 10.0.0." + std::to_string(i % 256) + " port " +
         std::to_string(1024 + i) + " ssh2\n";
  return s;
}

// Ranges cut from an object handed out in pieces of a MiB: within the first
// piece, across a piece boundary, the last byte, suffixes and open ends, the
// whole; on a container of streams (a PUT of a table) and on a raw one.
TEST_F(Service, RangesOfAnObjectDecodedInPieces) {
  start();
  const std::string big = log_lines((size_t(5) << 19) + 123);  // 2.5 MiB and a bit: three pieces
  place_stored(root_.dir(), "big.log", big);
  std::string table = "id,city,amount\n";
  for (int i = 0; table.size() < 300000; ++i) table += std::to_string(i) + ",Lima," + std::to_string(i % 977) + "\n";
  ASSERT_EQ(status_line(exchange(put_request("/qv5/t.csv", table))), "HTTP/1.1 200 OK");
  const uint64_t mib = uint64_t(1) << 20;
  struct Case {
    std::string range;
    uint64_t first, last;  // within an object of `n` bytes; last == UINT64_MAX: n - 1
  };
  const std::vector<Case> cases = {
      {"bytes=0-0", 0, 0},
      {"bytes=10-4095", 10, 4095},
      {"bytes=1048570-1048580", mib - 6, mib + 4},
      {"bytes=1048576-2097152", mib, 2 * mib},
      {"bytes=1000-", 1000, UINT64_MAX},
      {"bytes=-7", UINT64_MAX, UINT64_MAX},
      {"bytes=0-", 0, UINT64_MAX},
      {"bytes=5-99999999", 5, UINT64_MAX},
  };
  for (const auto& [key, data] : {std::pair<std::string, const std::string&>{"big.log", big}, {"t.csv", table}}) {
    const uint64_t n = data.size();
    LoopbackClient c(svc_->port);
    for (const Case& k : cases) {
      const uint64_t last = k.last == UINT64_MAX ? n - 1 : std::min(k.last, n - 1);
      const uint64_t first = k.first == UINT64_MAX ? n - 7 : k.first;
      if (first >= n) continue;
      c.send("GET /qv5/" + key + " HTTP/1.1\r\nRange: " + k.range + "\r\n\r\n");
      const std::string reply = c.read_reply();
      EXPECT_EQ(status_line(reply), "HTTP/1.1 206 Partial Content") << key << " " << k.range;
      EXPECT_NE(reply.find("\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                           std::to_string(n) + "\r\n"),
                std::string::npos)
          << key << " " << k.range;
      EXPECT_TRUE(body_of(reply) == data.substr(first, last - first + 1)) << key << " " << k.range;
    }
    // The connection goes on after every range, cut short or not.
    c.send("GET /qv5/" + key + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(body_of(c.read_reply()) == data) << key;
  }
}

// A container whose decode does not give the bytes its digest names, the
// damage early or late in a large object: it is settled before any status,
// so HEAD, GET and a range answer 500 and no client is handed a status that
// promises a body it will not get.
TEST_F(Service, ACorruptContainerIsRefusedBeforeAnyStatus) {
  start();
  std::string table = "id,city,amount\n";
  for (int i = 0; table.size() < 100000; ++i) table += std::to_string(i) + ",Kyiv," + std::to_string(i % 501) + "\n";
  ASSERT_EQ(status_line(exchange(put_request("/qv5/t.csv", table))), "HTTP/1.1 200 OK");
  {
    // Trailer and sidecar name another body; the streams decode as stored.
    const std::string other = sha256_hex("another body");
    const std::string container = root_.dir() + "/t.csv.qv5";
    Bytes file = read_file(container);
    file.replace(file.size() - INTEG_LEN, 32, sha256_digest("another body"));
    write_file(container, file);
    Json m = *svc_->store.sidecar("t.csv");
    m["sha256"] = other;
    write_file(root_.dir() + "/t.csv.qv5meta", json_dumps(m));
  }
  const std::string big = log_lines((size_t(3) << 19) + 5);
  place_stored(root_.dir(), "small.log", "one line\n", 3);
  place_stored(root_.dir(), "early.log", big, 10);
  place_stored(root_.dir(), "late.log", big, big.size() - 2);
  struct Case {
    std::string key;
    size_t length;
  };
  const std::vector<Case> cases = {
      {"t.csv", table.size()}, {"small.log", 9}, {"early.log", big.size()}, {"late.log", big.size()}};
  const std::string error = error_doc("InternalError", "We encountered an internal error. Please try again.");
  for (const Case& k : cases) {
    // Asked first by HEAD, then by GET, then by a range: one answer.
    const std::string head = exchange("HEAD /qv5/" + k.key + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(head), "HTTP/1.1 500 Internal Server Error") << k.key;
    for (const std::string extra : {"", "Range: bytes=0-9\r\n"}) {
      LoopbackClient c(svc_->port);
      c.send("GET /qv5/" + k.key + " HTTP/1.1\r\nConnection: close\r\n" + extra + "\r\n");
      const std::string reply = c.read_all(std::chrono::seconds(60));  // until the server closes
      EXPECT_EQ(status_line(reply), "HTTP/1.1 500 Internal Server Error") << k.key << " " << extra;
      EXPECT_EQ(body_of(reply), error) << k.key << " " << extra;
      EXPECT_EQ(reply.find("\r\nContent-Length: " + std::to_string(k.length) + "\r\n"), std::string::npos) << k.key;
    }
  }
  // Asked first by GET: the same.
  place_stored(root_.dir(), "again.log", big, big.size() - 2);
  EXPECT_EQ(status_line(exchange("GET /qv5/again.log HTTP/1.1\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(status_line(exchange("HEAD /qv5/again.log HTTP/1.1\r\n\r\n")), "HTTP/1.1 500 Internal Server Error");
}

// A container beside a sidecar that describes another object (a container
// copied over this one; a kill between a rewrite's container and sidecar):
// GET, HEAD, a condition and the listing all describe the container, the
// one object there is, and nothing of the other object's sidecar is served.
TEST_F(Service, AContainerAndAnotherObjectsSidecarAreOneObject) {
  start();
  std::string a = "id,city\n", b = "id,city,amount\n";
  for (int i = 0; i < 3000; ++i) a += std::to_string(i) + ",Lima\n";
  for (int i = 0; i < 5000; ++i) b += std::to_string(i) + ",Oslo," + std::to_string(i % 97) + "\n";
  const std::string etag_b = "\"" + sha256_hex(b).substr(0, 32) + "\"";
  struct Case {
    const char* name;
    std::function<void()> make;  // leaves "k.csv" as container b beside a's sidecar
  };
  const std::string put_a = put_request("/qv5/k.csv", a, "Content-Type: text/csv\r\nx-amz-meta-owner: ana\r\n");
  const std::vector<Case> cases = {
      {"copied over",
       [&] {
         ASSERT_EQ(status_line(exchange(put_a)), "HTTP/1.1 200 OK");
         ASSERT_EQ(status_line(exchange(put_request("/qv5/other.csv", b))), "HTTP/1.1 200 OK");
         write_file(root_.dir() + "/k.csv.qv5", read_file(root_.dir() + "/other.csv.qv5"));
       }},
      {"rewrite stopped before its sidecar",
       [&] {
         ASSERT_EQ(status_line(exchange(put_a)), "HTTP/1.1 200 OK");
         const Bytes old_sidecar = read_file(root_.dir() + "/k.csv.qv5meta");
         ASSERT_EQ(status_line(exchange(put_request("/qv5/k.csv", b))), "HTTP/1.1 200 OK");
         write_file(root_.dir() + "/k.csv.qv5meta", old_sidecar);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string get = exchange("GET /qv5/k.csv HTTP/1.1\r\n\r\n");
    const std::string head = exchange("HEAD /qv5/k.csv HTTP/1.1\r\n\r\n");
    for (const std::string& reply : {get, head}) {
      EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
      EXPECT_EQ(header_value(reply, "ETag"), etag_b);
      EXPECT_EQ(header_value(reply, "Content-Length"), std::to_string(b.size()));
      EXPECT_EQ(header_value(reply, "x-amz-meta-owner"), "");
      EXPECT_EQ(header_value(reply, "Content-Type"), "application/octet-stream");
    }
    EXPECT_TRUE(body_of(get) == b);
    const std::string listing = body_of(exchange("GET /qv5?prefix=k.csv HTTP/1.1\r\n\r\n"));
    EXPECT_NE(listing.find("<Key>k.csv</Key>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("<ETag>&quot;" + sha256_hex(b).substr(0, 32) + "&quot;</ETag><Size>" +
                           std::to_string(b.size()) + "</Size>"),
              std::string::npos)
        << listing;
    // A condition on the sidecar's tag no longer holds; on the container's it does.
    EXPECT_EQ(status_line(exchange("GET /qv5/k.csv HTTP/1.1\r\nIf-None-Match: " + etag_b + "\r\n\r\n")),
              "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(status_line(exchange("HEAD /qv5/k.csv HTTP/1.1\r\nIf-Match: \"" + sha256_hex(a).substr(0, 32) +
                                   "\"\r\n\r\n")),
              "HTTP/1.1 412 Precondition Failed");
    EXPECT_EQ(status_line(exchange("DELETE /qv5/k.csv HTTP/1.1\r\n\r\n")), "HTTP/1.1 204 No Content");
  }
}

// A container whose trailer was damaged is never served, and one without a
// trailer is checked against the digest its sidecar records: either way a
// refusal is an error reply before any byte, never a 200 whose body goes
// unchecked. One whose sidecar agrees is served whole.
TEST_F(Service, ADamagedOrMissingTrailerNeverSwitchesTheCheckOff) {
  start();
  std::string table = "id,city,amount\n";
  for (int i = 0; table.size() < 100000; ++i) table += std::to_string(i) + ",Oslo," + std::to_string(i % 733) + "\n";
  ASSERT_EQ(status_line(exchange(put_request("/qv5/t.csv", table))), "HTTP/1.1 200 OK");
  const std::string lines = log_lines(300000);
  place_stored(root_.dir(), "x.log", lines, std::nullopt, B_XZ);
  place_stored(root_.dir(), "s.log", lines);
  struct Variant {
    std::string name;
    std::function<void(Bytes&, Json&)> change;  // the container's bytes and the sidecar
    bool served;
  };
  const std::vector<Variant> variants = {
      {"marker damaged", [](Bytes& f, Json&) { f.back() ^= 0x01; }, false},
      {"marker zeroed", [](Bytes& f, Json&) { f.replace(f.size() - 4, 4, 4, '\0'); }, false},
      {"no trailer", [](Bytes& f, Json&) { f.resize(f.size() - INTEG_LEN); }, true},
      {"no trailer, another digest recorded",
       [](Bytes& f, Json& m) {
         f.resize(f.size() - INTEG_LEN);
         m["sha256"] = sha256_hex("another body");
       },
       false},
  };
  for (const auto& [key, data] : {std::pair<std::string, const std::string&>{"t.csv", table},
                                  {"x.log", lines},
                                  {"s.log", lines}}) {
    const std::string container = root_.dir() + "/" + key + ".qv5", sidecar = root_.dir() + "/" + key + ".qv5meta";
    const Bytes file = read_file(container);
    const Bytes meta = read_file(sidecar);
    for (const Variant& v : variants) {
      SCOPED_TRACE(key + ": " + v.name);
      Bytes f = file;
      Json m = json_loads(meta);
      v.change(f, m);
      write_file(container, f);
      write_file(sidecar, json_dumps(m));
      for (const std::string method : {"GET", "HEAD"}) {
        LoopbackClient c(svc_->port);
        c.send(method + " /qv5/" + key + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        const std::string reply = c.read_all(std::chrono::seconds(60));
        if (v.served) {
          EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << method;
          EXPECT_EQ(header_value(reply, "Content-Length"), std::to_string(data.size())) << method;
          EXPECT_TRUE(body_of(reply) == (method == "GET" ? data : "")) << method;
        } else {
          EXPECT_EQ(status_line(reply), "HTTP/1.1 500 Internal Server Error") << method;
          if (method == "GET") {
            EXPECT_EQ(body_of(reply),
                      error_doc("InternalError", "We encountered an internal error. Please try again."));
          }
        }
      }
    }
    write_file(container, file);
    write_file(sidecar, meta);
  }
}

// An object that cannot be read back does not take the listing down: every
// good object is listed, the bad one is left out and named once in the log,
// and it gets one account on every road: GET, HEAD and conditional reads
// answer 500 as the decode does, never 304 from a sidecar it does not match.
TEST_F(Service, ADamagedObjectIsLeftOutOfListingsAndAnsweredAlike) {
  start();
  std::string table = "id,city\n";
  for (int i = 0; i < 2000; ++i) table += std::to_string(i) + ",Lima\n";
  for (const char* key : {"a.csv", "c.csv", "d.csv"})
    ASSERT_EQ(status_line(exchange(put_request(std::string("/qv5/") + key, table + key))), "HTTP/1.1 200 OK");
  // No sidecar, and a container that does not decode (a partial copy).
  const Bytes whole = read_file(root_.dir() + "/c.csv.qv5");
  write_file(root_.dir() + "/b.csv.qv5", whole.substr(0, whole.size() / 2));
  // A container whose trailer is cut, beside another object's sidecar.
  const Bytes d = read_file(root_.dir() + "/d.csv.qv5");
  write_file(root_.dir() + "/d.csv.qv5", d.substr(0, d.size() - INTEG_LEN));
  write_file(root_.dir() + "/d.csv.qv5meta", read_file(root_.dir() + "/a.csv.qv5meta"));
  const std::string etag_a = "\"" + sha256_hex(table + "a.csv").substr(0, 32) + "\"";

  testing::internal::CaptureStderr();
  std::vector<std::string> listings;
  for (const char* target : {"/qv5", "/qv5?list-type=2", "/qv5?prefix=d"}) {
    const std::string reply = exchange(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << target;
    listings.push_back(body_of(reply));
  }
  std::vector<std::string> statuses;
  for (const std::string& head : std::vector<std::string>{
           "GET /qv5/d.csv HTTP/1.1\r\n", "HEAD /qv5/d.csv HTTP/1.1\r\n",
        "GET /qv5/d.csv HTTP/1.1\r\nIf-None-Match: " + etag_a + "\r\n",
        "HEAD /qv5/d.csv HTTP/1.1\r\nIf-Match: " + etag_a + "\r\n", "GET /qv5/b.csv HTTP/1.1\r\n",
        "GET /qv5/b.csv HTTP/1.1\r\nIf-None-Match: \"x\"\r\n"})
    statuses.push_back(status_line(exchange(head + "Connection: close\r\n\r\n")));
  const std::string log = testing::internal::GetCapturedStderr();

  for (const std::string& listing : {listings[0], listings[1]}) {
    EXPECT_NE(listing.find("<Key>a.csv</Key>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("<Key>c.csv</Key>"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("<Key>b.csv</Key>"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("<Key>d.csv</Key>"), std::string::npos) << listing;
  }
  EXPECT_NE(listings[1].find("<KeyCount>2</KeyCount>"), std::string::npos) << listings[1];
  EXPECT_EQ(listings[2].find("<Contents>"), std::string::npos) << listings[2];
  EXPECT_EQ(statuses, std::vector<std::string>(6, "HTTP/1.1 500 Internal Server Error"));
  // Named once each, however many listings and requests met them, in the
  // store's words: the log holds those two lines and nothing else.
  EXPECT_EQ(count_lines(log, "error: the object 'b.csv' cannot be read back: "), 1u) << log;
  EXPECT_EQ(count_lines(log, "error: the object 'd.csv' cannot be read back: "), 1u) << log;
  EXPECT_EQ(count_lines(log, ""), 2u) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  // What was found goes with the file: a new upload under the key is listed.
  ASSERT_EQ(status_line(exchange(put_request("/qv5/b.csv", table))), "HTTP/1.1 200 OK");
  const std::string relisted = body_of(exchange("GET /qv5?prefix=b HTTP/1.1\r\n\r\n"));
  EXPECT_NE(relisted.find("<Key>b.csv</Key>"), std::string::npos) << relisted;
}

// Containers placed by hand under names no key maps to ("a:b", and one
// that does not decode, "c:d") are no objects: neither listed nor counted,
// and their GET refuses the key. A damaged object under a good key is left
// out of the listing and, once found, out of the count: the listing, GET
// and the statistics give one account.
TEST_F(Service, NamesNoKeyMapsToAreNoObjects) {
  start();
  std::string table = "id,city\n";
  for (int i = 0; i < 500; ++i) table += std::to_string(i) + ",Quito\n";
  for (const char* key : {"x.csv", "y.csv", "z.csv"})
    ASSERT_EQ(status_line(exchange(put_request(std::string("/qv5/") + key, table + key))), "HTTP/1.1 200 OK");
  const Bytes sound = read_file(root_.dir() + "/x.csv.qv5");
  write_file(root_.dir() + "/a:b.qv5", sound);
  write_file(root_.dir() + "/c:d.qv5", sound.substr(0, sound.size() / 2));
  write_file(root_.dir() + "/z.csv.qv5", sound.substr(0, sound.size() / 2));

  testing::internal::CaptureStderr();
  const std::string listing = body_of(exchange("GET /qv5?list-type=2 HTTP/1.1\r\n\r\n"));
  const std::string stats = body_of(exchange("GET /_qv5/stats HTTP/1.1\r\n\r\n"));
  std::vector<std::string> statuses;
  for (const char* target : {"/qv5/a:b", "/qv5/a%3Ab", "/qv5/c:d", "/qv5/z.csv", "/qv5/x.csv"})
    statuses.push_back(status_line(exchange(std::string("GET ") + target + " HTTP/1.1\r\nConnection: close\r\n\r\n")));
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_NE(listing.find("<KeyCount>2</KeyCount>"), std::string::npos) << listing;
  for (const char* key : {"a:b", "c:d", "z.csv"}) EXPECT_EQ(listing.find(std::string("<Key>") + key), std::string::npos) << listing;
  EXPECT_EQ(listing.find("1970-01-01"), std::string::npos) << listing;
  EXPECT_EQ(json_loads(stats)["objects"], 2) << stats;
  EXPECT_EQ(statuses, (std::vector<std::string>{"HTTP/1.1 403 Forbidden", "HTTP/1.1 403 Forbidden",
                                                "HTTP/1.1 403 Forbidden", "HTTP/1.1 500 Internal Server Error",
                                                "HTTP/1.1 200 OK"}));
  EXPECT_EQ(count_lines(log, "error: the object 'z.csv' cannot be read back: "), 1u) << log;
  EXPECT_EQ(count_lines(log, ""), 1u) << log;
}

// A framed stream file of `chunks` as raw stored frames under `key`, its
// trailer and its own sidecar intact; with `flip`, one byte of the last
// frame's chunk is changed after both were made, so the file's layout is
// whole and only the digest of all the frames tells.
void place_framed(const std::string& root, const std::string& key, const std::vector<std::string>& chunks,
                  bool flip = false) {
  Bytes blob(MAGIC_STREAM);
  blob.push_back(static_cast<char>(CODEC_ID.at("log")));
  put_varint(blob, 1000);
  std::string data;
  for (const std::string& chunk : chunks) {
    put_varint(blob, chunk.size() + 2);
    blob += Bytes{'\x01', static_cast<char>(B_STORED)};
    blob += chunk;
    data += chunk;
  }
  Bytes file = detail::append_integrity(blob, data);
  if (flip) file[file.size() - INTEG_LEN - 7] ^= 0x20;
  write_file(root + "/" + key + ".qv5", file);
  Json m = Json::object();
  m["key"] = key;
  m["content_type"] = "text/plain";
  m["orig_bytes"] = data.size();
  m["compressed_bytes"] = file.size();
  m["ratio"] = 1.0;
  m["sha256"] = sha256_hex(data);
  m["codec"] = "log";
  m["ts"] = 1700000000;
  write_file(root + "/" + key + ".qv5meta", json_dumps(m));
}

// A framed object is decoded to its end before its status goes out: one
// whose last frame was damaged is a 500 on a GET and on a range, never a
// 200 or 206 whose body is then cut; an intact one is served whole and in
// ranges.
TEST_F(Service, AFramedObjectIsSettledBeforeItsStatus) {
  start();
  const std::string lines = log_lines((size_t(3) << 19) + 77);  // 1.5 MiB: two pieces
  const std::vector<std::string> chunks = {lines.substr(0, 700000), lines.substr(700000)};
  place_framed(root_.dir(), "whole.log", chunks);
  place_framed(root_.dir(), "bad.log", chunks, true);
  struct Case {
    std::string key, head, status, body;
  };
  const std::string error = error_doc("InternalError", "We encountered an internal error. Please try again.");
  const std::vector<Case> cases = {
      {"whole.log", "", "HTTP/1.1 200 OK", lines},
      {"whole.log", "Range: bytes=10-109\r\n", "HTTP/1.1 206 Partial Content", lines.substr(10, 100)},
      {"whole.log", "Range: bytes=699990-700009\r\n", "HTTP/1.1 206 Partial Content", lines.substr(699990, 20)},
      {"bad.log", "", "HTTP/1.1 500 Internal Server Error", error},
      {"bad.log", "Range: bytes=0-9\r\n", "HTTP/1.1 500 Internal Server Error", error},
      {"bad.log", "Range: bytes=-5\r\n", "HTTP/1.1 500 Internal Server Error", error},
  };
  for (const Case& c : cases) {
    LoopbackClient client(svc_->port);
    client.send("GET /qv5/" + c.key + " HTTP/1.1\r\nConnection: close\r\n" + c.head + "\r\n");
    const std::string reply = client.read_all(std::chrono::seconds(60));
    EXPECT_EQ(status_line(reply), c.status) << c.key << " " << c.head;
    EXPECT_TRUE(body_of(reply) == c.body) << c.key << " " << c.head << ": " << body_of(reply).size() << " bytes";
  }
}

// A container whose header no decode accepts, beside its own intact
// sidecar (its digests agree), has one account on every road: left out of
// listings with one warning, and HEAD, a condition, GET and a range answer
// 500 as its GET does, never 200 or 304 from the sidecar.
TEST_F(Service, AContainerWithADamagedHeaderHasOneAccount) {
  start();
  std::string table = "id,city\n";
  for (int i = 0; i < 2000; ++i) table += std::to_string(i) + ",Lima\n";
  const std::string etag = "\"" + sha256_hex(table).substr(0, 32) + "\"";
  struct Variant {
    std::string key;
    size_t at;
    char value;
  };
  const std::vector<Variant> variants = {
      {"magic.csv", 0, 'q'},          // the magic
      {"version.csv", 3, '\x07'},     // the magic's format byte
      {"codec.csv", 4, '\x7e'},       // a codec id no codec has
  };
  for (const Variant& v : variants) {
    ASSERT_EQ(status_line(exchange(put_request("/qv5/" + v.key, table))), "HTTP/1.1 200 OK");
    Bytes file = read_file(root_.dir() + "/" + v.key + ".qv5");
    file[v.at] = v.value;
    write_file(root_.dir() + "/" + v.key + ".qv5", file);
  }
  ASSERT_EQ(status_line(exchange(put_request("/qv5/sound.csv", table))), "HTTP/1.1 200 OK");

  testing::internal::CaptureStderr();
  const std::string listing = body_of(exchange("GET /qv5 HTTP/1.1\r\n\r\n"));
  std::vector<std::string> statuses;
  for (const Variant& v : variants) {
    for (const std::string& head : std::vector<std::string>{
             "HEAD /qv5/" + v.key + " HTTP/1.1\r\n",
             "GET /qv5/" + v.key + " HTTP/1.1\r\nIf-None-Match: " + etag + "\r\n",
             "HEAD /qv5/" + v.key + " HTTP/1.1\r\nIf-Match: " + etag + "\r\n",
             "GET /qv5/" + v.key + " HTTP/1.1\r\n",
             "GET /qv5/" + v.key + " HTTP/1.1\r\nRange: bytes=0-9\r\n"})
      statuses.push_back(v.key + ": " + status_line(exchange(head + "Connection: close\r\n\r\n")));
  }
  const std::string second = body_of(exchange("GET /qv5 HTTP/1.1\r\n\r\n"));
  const std::string log = testing::internal::GetCapturedStderr();

  std::vector<std::string> expected;
  for (const Variant& v : variants)
    for (int i = 0; i < 5; ++i) expected.push_back(v.key + ": HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(statuses, expected);
  for (const std::string& l : {listing, second}) {
    EXPECT_NE(l.find("<Key>sound.csv</Key>"), std::string::npos) << l;
    for (const Variant& v : variants) EXPECT_EQ(l.find("<Key>" + v.key + "</Key>"), std::string::npos) << l;
  }
  for (const Variant& v : variants)
    EXPECT_EQ(count_lines(log, "error: the object '" + v.key + "' cannot be read back: "), 1u) << log;
  EXPECT_EQ(count_lines(log, ""), variants.size()) << log;
}

// What a decode found wrong with an object is kept with its file: once one
// request found it (before its status, or as it was sent), a GET, a HEAD,
// a condition and a range of it answer 500 without decoding it again (the
// container is opened once, to read it, never a second time to decode).
TEST_F(Service, ARefusalIsKeptWithTheFile) {
  start();
  const std::string lines = log_lines(300000);
  place_framed(root_.dir(), "framed.log", {lines.substr(0, 100000), lines.substr(100000)}, true);
  place_stored(root_.dir(), "stored.log", lines, 1000);  // answered 200 and cut as it is sent
  {
    // A container of streams whose trailer and sidecar name another body.
    std::string table = "id,city,amount\n";
    for (int i = 0; table.size() < 100000; ++i) table += std::to_string(i) + ",Kyiv," + std::to_string(i % 501) + "\n";
    ASSERT_EQ(status_line(exchange(put_request("/qv5/t.csv", table))), "HTTP/1.1 200 OK");
    const std::string container = root_.dir() + "/t.csv.qv5";
    Bytes file = read_file(container);
    file.replace(file.size() - INTEG_LEN, 32, sha256_digest("another body"));
    write_file(container, file);
    Json m = *svc_->store.sidecar("t.csv");
    m["sha256"] = sha256_hex("another body");
    write_file(root_.dir() + "/t.csv.qv5meta", json_dumps(m));
  }
  for (const std::string key : {"framed.log", "stored.log", "t.csv"}) {
    SCOPED_TRACE(key);
    const std::string container = root_.dir() + "/" + key + ".qv5";
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Reads are watched too, so that two opens in a row are not merged
    // into one event: a request reads the container's ends between them.
    ASSERT_GE(::inotify_add_watch(watch, container.c_str(), IN_OPEN | IN_ACCESS), 0);
    auto opens = [&] {
      int n = 0;
      alignas(inotify_event) char buf[4096];
      for (ssize_t got; (got = ::read(watch, buf, sizeof buf)) > 0;)
        for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(sizeof(inotify_event)) +
                                             reinterpret_cast<const inotify_event*>(buf + at)->len)
          if (reinterpret_cast<const inotify_event*>(buf + at)->mask & IN_OPEN) ++n;
      return n;
    };
    {
      LoopbackClient c(svc_->port);
      c.send("GET /qv5/" + key + " HTTP/1.1\r\nConnection: close\r\n\r\n");
      const std::string reply = c.read_all(std::chrono::seconds(60));
      EXPECT_LT(body_of(reply).size(), lines.size());
    }
    EXPECT_GT(opens(), 1) << "the first GET decodes";
    for (const std::string& head : std::vector<std::string>{
             "GET /qv5/" + key + " HTTP/1.1\r\n", "HEAD /qv5/" + key + " HTTP/1.1\r\n",
             "GET /qv5/" + key + " HTTP/1.1\r\nRange: bytes=100-199\r\n",
             "GET /qv5/" + key + " HTTP/1.1\r\nIf-None-Match: \"x\"\r\n"}) {
      EXPECT_EQ(status_line(exchange(head + "Connection: close\r\n\r\n")), "HTTP/1.1 500 Internal Server Error")
          << head;
      EXPECT_EQ(opens(), 1) << head;
    }
    ::close(watch);
  }
  // The listing follows what the GETs found.
  testing::internal::CaptureStderr();
  const std::string listing = body_of(exchange("GET /qv5 HTTP/1.1\r\n\r\n"));
  const std::string again = body_of(exchange("GET /qv5 HTTP/1.1\r\n\r\n"));
  const std::string log = testing::internal::GetCapturedStderr();
  for (const std::string key : {"framed.log", "stored.log", "t.csv"}) {
    EXPECT_EQ(listing.find("<Key>" + key + "</Key>"), std::string::npos) << listing;
    EXPECT_EQ(again.find("<Key>" + key + "</Key>"), std::string::npos) << again;
  }
  // The GETs above named each object already: the listings name none again.
  EXPECT_EQ(log, "");
}

// A read takes what it needs of the object (validators for its conditions,
// size, digest, metadata, the decode's ceiling) from one reading of the
// sidecar.
TEST_F(Service, AReadOpensTheSidecarOnce) {
  start();
  std::string table = "id,city,amount\n";
  for (int i = 0; table.size() < 50000; ++i) table += std::to_string(i) + ",Riga," + std::to_string(i % 97) + "\n";
  ASSERT_EQ(status_line(exchange(put_request("/qv5/t.csv", table, "x-amz-meta-owner: ana\r\n"))), "HTTP/1.1 200 OK");
  const std::string etag = "\"" + sha256_hex(table).substr(0, 32) + "\"";
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (root_.dir() + "/t.csv.qv5meta").c_str(), IN_OPEN), 0);
  // Opens of the sidecar since the last call; each was queued before the
  // reply that followed it went out.
  auto opens = [&] {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(watch, buf, sizeof buf)) > 0;)
      for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(sizeof(inotify_event)) +
                                           reinterpret_cast<const inotify_event*>(buf + at)->len)
        ++n;
    return n;
  };
  for (const std::string& head : std::vector<std::string>{"GET /qv5/t.csv HTTP/1.1\r\nIf-Match: " + etag + "\r\n",
                                                         "GET /qv5/t.csv HTTP/1.1\r\nRange: bytes=10-20\r\n",
                                                         "HEAD /qv5/t.csv HTTP/1.1\r\nIf-None-Match: \"other\"\r\n"}) {
    const std::string reply = exchange(head + "\r\n");
    EXPECT_EQ(status_line(reply).substr(0, 11), "HTTP/1.1 20") << head;
    EXPECT_EQ(header_value(reply, "x-amz-meta-owner"), "ana") << head;
    EXPECT_EQ(opens(), 1) << head;
  }
  ::close(watch);
}

// What one damage does to a stored object, and the roads that read it, in
// one table each: every road gives the account a decode of the container
// gives, whichever road asks first. A damaged object is left out of the
// listing and answered 500 by every other road, before any status that
// would promise a body; a sidecar whose size is wrong while its digest
// holds states the size the decode gives, and the object is served whole.
TEST_F(Service, EveryRoadGivesTheObjectsOneAccount) {
  start();
  std::string table = "id,city,amount\n";
  for (int i = 0; i < 3000; ++i) table += std::to_string(i) + ",Lima," + std::to_string(i % 977) + "\n";
  const std::string lines = log_lines(120000);
  struct Kind {
    std::string ext, data;
  };
  const std::vector<Kind> kinds = {{".csv", table}, {".log", lines}};
  // Another codec id that the store knows, after the object's own.
  auto other_id = [](int id) {
    for (auto it = ID_DOMAIN.begin(); it != ID_DOMAIN.end(); ++it)
      if (it->first == id) return std::next(it) == ID_DOMAIN.end() ? ID_DOMAIN.begin()->first : std::next(it)->first;
    return ID_DOMAIN.begin()->first;
  };
  struct Damage {
    std::string name;
    std::function<void(Bytes& container, Json& sidecar)> apply;
    bool refused;  // false: served whole, as its intact twin
  };
  const std::vector<Damage> damages = {
      {"codec", [&](Bytes& f, Json&) { f[4] = static_cast<char>(other_id(static_cast<unsigned char>(f[4]))); }, true},
      {"format", [](Bytes& f, Json&) { f[3] = f[3] == '\x02' ? '\x03' : '\x02'; }, true},
      {"payload", [](Bytes& f, Json&) { f[5 + (f.size() - 5 - INTEG_LEN) / 2] ^= 0x55; }, true},
      {"appended", [](Bytes& f, Json&) { f += "appended bytes"; }, true},
      {"sidecar-size", [](Bytes&, Json& m) { m["orig_bytes"] = m["orig_bytes"].get<uint64_t>() + 7; }, false},
  };

  // One answer as the test compares it: the status line, then what the
  // road states of the object, with the key's own name taken out.
  const std::string iso_now = http::http_date(::time(nullptr) - 3600 * 24 * 365 * 10);
  struct Road {
    ObjectRoad road;
    std::string name;
    std::function<std::string(const std::string& key, const std::string& etag)> ask;
  };
  auto send = [&](const std::string& raw) {
    LoopbackClient c(svc_->port);
    c.send(raw);
    return c.read_all(std::chrono::seconds(60));
  };
  auto plain = [&](const std::string& reply, const std::string& key) {
    // A long body by its size and digest, so that a failure stays readable.
    const std::string body = body_of(reply);
    const std::string length = header_value(reply, "Content-Length");
    std::string out = status_line(reply) + "|" + (length == std::to_string(body.size()) ? "whole" : length) + "|" +
                      header_value(reply, "ETag") + "|" +
                      (body.size() > 600 ? std::to_string(body.size()) + " bytes " + sha256_hex(body) : body);
    for (size_t at; (at = out.find(key)) != std::string::npos;) out.replace(at, key.size(), "KEY");
    return out;
  };
  auto get = [&](const std::string& key, const std::string& extra) {
    return plain(send("GET /qv5/" + key + " HTTP/1.1\r\nConnection: close\r\n" + extra + "\r\n"), key);
  };
  auto post = [&](const std::string& target, const std::string& body, const std::string& key) {
    return plain(send("POST " + target + " HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body),
                 key);
  };
  const std::vector<Road> roads = {
      {ObjectRoad::listing, "listing",
       [&](const std::string& key, const std::string&) {
         const std::string reply = send("GET /qv5?list-type=2&prefix=" + key + " HTTP/1.1\r\nConnection: close\r\n\r\n");
         const std::string body = body_of(reply);
         const size_t at = body.find("<Contents>");
         std::string listed = at == std::string::npos ? "not listed" : body.substr(at, body.find("</Contents>") - at);
         // The time is the write's; the rest is what the listing claims.
         const size_t t = listed.find("<LastModified>");
         if (t != std::string::npos) listed.erase(t, listed.find("</LastModified>") - t);
         for (size_t k; (k = listed.find(key)) != std::string::npos;) listed.replace(k, key.size(), "KEY");
         return status_line(reply) + "|" + listed;
       }},
      {ObjectRoad::head, "HEAD",
       [&](const std::string& key, const std::string&) {
         return plain(send("HEAD /qv5/" + key + " HTTP/1.1\r\nConnection: close\r\n\r\n"), key);
       }},
      {ObjectRoad::head, "HEAD If-Match",
       [&](const std::string& key, const std::string& etag) {
         return plain(send("HEAD /qv5/" + key + " HTTP/1.1\r\nConnection: close\r\nIf-Match: " + etag + "\r\n\r\n"),
                      key);
       }},
      {ObjectRoad::get, "GET If-None-Match",
       [&](const std::string& key, const std::string& etag) { return get(key, "If-None-Match: " + etag + "\r\n"); }},
      {ObjectRoad::get, "GET If-Match",
       [&](const std::string& key, const std::string& etag) { return get(key, "If-Match: " + etag + "\r\n"); }},
      {ObjectRoad::get, "GET If-Modified-Since",
       [&](const std::string& key, const std::string&) { return get(key, "If-Modified-Since: " + iso_now + "\r\n"); }},
      {ObjectRoad::get, "GET range",
       [&](const std::string& key, const std::string&) { return get(key, "Range: bytes=100-199\r\n"); }},
      {ObjectRoad::get, "GET", [&](const std::string& key, const std::string&) { return get(key, ""); }},
      {ObjectRoad::select, "select",
       [&](const std::string& key, const std::string&) {
         return post("/qv5/" + key + "?select", R"({"where": {"id": [10, 14]}, "limit": 10})", key);
       }},
      {ObjectRoad::sql, "/sql",
       [&](const std::string& key, const std::string&) {
         return post("/sql", R"({"sql": "SELECT * FROM \")" + key + R"(\" WHERE id BETWEEN 10 AND 14"})", key);
       }},
  };
  // Every road that reads an object has a row.
  for (ObjectRoad r : OBJECT_ROADS)
    EXPECT_TRUE(std::any_of(roads.begin(), roads.end(), [&](const Road& row) { return row.road == r; }))
        << "a road without a row: " << static_cast<int>(r);
  const size_t get_row = roads.size() - 3;
  ASSERT_EQ(roads[get_row].name, "GET");

  // The orders the roads are asked in: GET first, and GET last.
  std::vector<std::vector<size_t>> orders(2);
  orders[0].push_back(get_row);
  for (size_t i = 0; i < roads.size(); ++i)
    if (i != get_row) {
      orders[0].push_back(i);
      orders[1].push_back(i);
    }
  orders[1].push_back(get_row);

  testing::internal::CaptureStderr();
  for (const Kind& kind : kinds) {
    const std::string twin = "twin" + kind.ext;
    ASSERT_EQ(status_line(exchange(put_request("/qv5/" + twin, kind.data))), "HTTP/1.1 200 OK");
    const std::string etag = "\"" + sha256_hex(kind.data).substr(0, 32) + "\"";
    std::vector<std::string> sound;
    for (const Road& r : roads) sound.push_back(r.ask(twin, etag));
    for (const Damage& d : damages) {
      for (size_t order = 0; order < orders.size(); ++order) {
        const std::string key = d.name + "-" + std::to_string(order) + kind.ext;
        ASSERT_EQ(status_line(exchange(put_request("/qv5/" + key, kind.data))), "HTTP/1.1 200 OK");
        Bytes container = read_file(root_.dir() + "/" + key + ".qv5");
        Json sidecar = json_loads(read_file(root_.dir() + "/" + key + ".qv5meta"));
        d.apply(container, sidecar);
        write_file(root_.dir() + "/" + key + ".qv5", container);
        write_file(root_.dir() + "/" + key + ".qv5meta", json_dumps(sidecar));
        for (size_t i : orders[order]) {
          const Road& r = roads[i];
          SCOPED_TRACE(key + " " + r.name);
          const std::string answer = r.ask(key, etag);
          if (!d.refused) {
            EXPECT_EQ(answer, sound[i]);
          } else if (r.road == ObjectRoad::listing) {
            EXPECT_EQ(answer, "HTTP/1.1 200 OK|not listed");
          } else {
            EXPECT_EQ(answer.substr(0, answer.find('|')), "HTTP/1.1 500 Internal Server Error") << answer;
          }
        }
      }
    }
  }
  testing::internal::GetCapturedStderr();
}

// A write's condition is asked of the same account: on an object the store
// cannot read back, a conditional PUT or DELETE is refused 500 and changes
// nothing, whatever its sidecar's tag; a plain PUT replaces the object.
TEST_F(Service, AWriteConditionAsksTheSameAccount) {
  start();
  const std::string lines = log_lines(50000);
  const std::string etag = "\"" + sha256_hex(lines).substr(0, 32) + "\"";
  ASSERT_EQ(status_line(exchange(put_request("/qv5/w.log", lines))), "HTTP/1.1 200 OK");
  const std::string container = root_.dir() + "/w.log.qv5";
  Bytes damaged = read_file(container);
  damaged[5 + (damaged.size() - 5 - INTEG_LEN) / 2] ^= 0x55;
  write_file(container, damaged);
  testing::internal::CaptureStderr();
  for (const std::string& request : {put_request("/qv5/w.log", "new\n", "If-Match: " + etag + "\r\n"),
                                     put_request("/qv5/w.log", "new\n", "If-None-Match: \"other\"\r\n"),
                                     std::string("DELETE /qv5/w.log HTTP/1.1\r\nIf-Match: " + etag + "\r\n\r\n")}) {
    EXPECT_EQ(status_line(exchange(request)), "HTTP/1.1 500 Internal Server Error") << request;
    EXPECT_TRUE(read_file(container) == damaged) << request;
  }
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(status_line(exchange(put_request("/qv5/w.log", "new\n"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(exchange("GET /qv5/w.log HTTP/1.1\r\n\r\n")), "new\n");
}

// Objects a listing leaves out take none of its page's places: every page
// of a bucket where damaged objects lie among sound ones is full until the
// last, and the pages together list every sound object once.
TEST_F(Service, ObjectsLeftOutTakeNoPlaceOnAPage) {
  start();
  std::vector<std::string> sound;
  for (int i = 0; i < 30; ++i) {
    const std::string key = "k" + std::to_string(100 + i);
    ASSERT_EQ(status_line(exchange(put_request("/qv5/" + key, "object " + key + "\n"))), "HTTP/1.1 200 OK");
    if (i % 3 == 0 || (i >= 12 && i < 21)) {
      Bytes f = read_file(root_.dir() + "/" + key + ".qv5");
      f += "appended";
      write_file(root_.dir() + "/" + key + ".qv5", f);
    } else {
      sound.push_back(key);
    }
  }
  testing::internal::CaptureStderr();
  for (const int per_page : {1, 2, 7}) {
    SCOPED_TRACE(per_page);
    std::vector<std::string> listed;
    std::string token;
    for (int page = 0; page < 40; ++page) {
      const std::string body = body_of(exchange("GET /qv5?list-type=2&max-keys=" + std::to_string(per_page) +
                                                (token.empty() ? "" : "&continuation-token=" + token) +
                                                " HTTP/1.1\r\n\r\n"));
      size_t count = 0;
      for (size_t at = 0; (at = body.find("<Key>", at)) != std::string::npos; ++count) {
        at += 5;
        listed.push_back(body.substr(at, body.find("</Key>", at) - at));
      }
      const bool truncated = body.find("<IsTruncated>true</IsTruncated>") != std::string::npos;
      EXPECT_NE(body.find("<KeyCount>" + std::to_string(count) + "</KeyCount>"), std::string::npos) << body;
      if (!truncated) {
        EXPECT_LE(count, static_cast<size_t>(per_page));
        break;
      }
      EXPECT_EQ(count, static_cast<size_t>(per_page)) << body;
      const size_t t = body.find("<NextContinuationToken>");
      ASSERT_NE(t, std::string::npos);
      token = body.substr(t + 23, body.find("</NextContinuationToken>") - t - 23);
    }
    EXPECT_EQ(listed, sound);
  }
  testing::internal::GetCapturedStderr();
}

// ListObjectsV2 pages over HTTP against the same request answered over
// every key the store holds at that moment (s3::list_page over a list the
// test keeps): prefixes, delimiters and their common prefixes, start-after,
// keys whose bytes sort otherwise than their path components, and PUT and
// DELETE between pages. The store hands the service only the keys a page
// needs; the pages must be those of the whole list.
TEST_F(Service, ListingPagesMatchTheWholeList) {
  start();
  std::set<std::string> keys;
  const auto put = [&](const std::string& key) {
    ASSERT_EQ(status_line(exchange(put_request("/qv5/" + key, "object " + key + "\n"))), "HTTP/1.1 200 OK") << key;
    keys.insert(key);
  };
  const auto remove = [&](const std::string& key) {
    ASSERT_EQ(status_line(exchange("DELETE /qv5/" + key + " HTTP/1.1\r\n\r\n")), "HTTP/1.1 204 No Content") << key;
    keys.erase(key);
  };
  for (const char* key : {"a", "a-b", "a.b", "a/b", "a/b-c", "a/b/c", "a/b0", "a0", "b/x/1", "b/x/2", "b/y", "c",
                          "p/2026/01/p1", "p/2026/02/p2", "p/2026/02/p3", "p/index", "p/z"})
    put(key);
  // Between pages: keys put and removed.
  struct Change {
    std::vector<std::string> put, remove;
  };
  struct Case {
    std::string prefix, delimiter, start_after;
    int max_keys;
    std::map<int, Change> after_page;
  };
  const std::vector<Case> cases = {
      {"", "", "", 3, {}},
      {"", "/", "", 2, {}},
      {"a", "/", "", 1, {}},
      {"a/", "/", "", 1, {}},
      {"p/", "/", "", 1, {}},
      {"p/2026/", "/", "", 1, {}},
      {"", "/", "a/b", 2, {}},
      {"a/b", "", "a/b-c", 1, {}},
      {"b/", "/", "b/x/1", 5, {}},
      {"", "", "", 4, {{0, {{"a/b/d", "zz"}, {"a0"}}}, {2, {{"a/a", "b/x/0", "b/x/3"}, {"b/y"}}}}},
      {"", "/", "", 1, {{1, {{"a/new/k", "bb/k"}, {"c"}}}, {3, {{"b0", "d/e"}, {"a/b/d"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.delimiter + " " + c.start_after + " " + std::to_string(c.max_keys));
    std::optional<std::string> after = c.start_after.empty() ? std::nullopt : std::optional(c.start_after);
    std::string token;
    for (int page = 0;; ++page) {
      ASSERT_LT(page, 100);
      const std::string body =
          body_of(exchange("GET /qv5?list-type=2&max-keys=" + std::to_string(c.max_keys) + "&prefix=" + c.prefix +
                           "&delimiter=" + c.delimiter +
                           (token.empty() ? c.start_after.empty() ? "" : "&start-after=" + c.start_after
                                          : "&continuation-token=" + token) +
                           " HTTP/1.1\r\n\r\n"));
      s3::ListRequest r;
      r.v2 = true;
      r.prefix = c.prefix;
      r.delimiter = c.delimiter;
      r.max_keys = c.max_keys;
      r.resume_after = after;
      const std::vector<std::string> all(keys.begin(), keys.end());
      const s3::BucketPage want = s3::list_page(all, r);
      std::vector<std::string> listed, common;
      for (size_t at = 0; (at = body.find("<Key>", at)) != std::string::npos;) {
        at += 5;
        listed.push_back(body.substr(at, body.find("</Key>", at) - at));
      }
      for (size_t at = 0; (at = body.find("<CommonPrefixes><Prefix>", at)) != std::string::npos;) {
        at += 24;
        common.push_back(body.substr(at, body.find("</Prefix>", at) - at));
      }
      std::vector<std::string> want_keys;
      for (const size_t i : want.keys) want_keys.push_back(all[i]);
      ASSERT_EQ(listed, want_keys) << "page " << page << "\n" << body;
      ASSERT_EQ(common, want.common_prefixes) << "page " << page << "\n" << body;
      const bool truncated = body.find("<IsTruncated>true</IsTruncated>") != std::string::npos;
      ASSERT_EQ(truncated, want.truncated) << "page " << page << "\n" << body;
      if (!truncated) break;
      const size_t t = body.find("<NextContinuationToken>");
      ASSERT_NE(t, std::string::npos);
      token = body.substr(t + 23, body.find("</NextContinuationToken>") - t - 23);
      after = want.last;
      if (const auto change = c.after_page.find(page); change != c.after_page.end()) {
        for (const std::string& key : change->second.put) put(key);
        for (const std::string& key : change->second.remove) remove(key);
      }
    }
  }
}

// With keys, an unsigned upload is refused on its head: no 100 Continue, no
// body read, nothing stored; the statistics route needs no signature but a
// loopback peer.
TEST_F(Service, SignaturesAndLoopbackPeers) {
  CloudServiceOptions o;
  o.access_key = "AK";
  o.secret_key = "SK";
  start(o);
  LoopbackClient c(svc_->port);
  c.send("PUT /qv5/x HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  const std::string reply = c.read_reply();
  EXPECT_EQ(status_line(reply), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(body_of(reply), error_doc("AccessDenied", "missing SigV4 Authorization header"));
  EXPECT_EQ(status_line(exchange("GET /_qv5/stats HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  // The store's own routes, which no signature guards, refuse a method not
  // theirs on its head too: a body sent there is never read into the
  // store's upload space, and no 100 Continue asks for it.
  const struct {
    const char* head;
    const char* status;
    const char* allow;
  } own_routes[] = {
      {"PUT /sql HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "POST"},
      {"DELETE /sql HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "POST"},
      {"PUT /_qv5/stats HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "GET, HEAD"},
      {"POST /_qv5/stats HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "GET, HEAD"},
  };
  for (const auto& r : own_routes) {
    LoopbackClient own(svc_->port);
    own.send(r.head);
    const std::string answer = own.read_reply();
    EXPECT_EQ(status_line(answer), r.status) << r.head;
    EXPECT_EQ(header_value(answer, "Allow"), r.allow) << r.head;
  }
  const std::string streaming =
      "x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\nAuthorization: AWS4-HMAC-SHA256 x\r\n";
  EXPECT_EQ(status_line(exchange(put_request("/qv5/x", "abc", streaming))), "HTTP/1.1 403 Forbidden");
  // A pre-signed URL carries its signature in the query string: refused.
  const std::string presigned =
      "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F20250101%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Date=20250101T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature=" +
      std::string(64, '0');
  for (const std::string& request : {"GET /qv5/x" + presigned + " HTTP/1.1\r\n\r\n",
                                     put_request("/qv5/x" + presigned, "abc")}) {
    const std::string answer = exchange(request);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 403 Forbidden") << request;
    EXPECT_EQ(body_of(answer), error_doc("AccessDenied", "missing SigV4 Authorization header")) << request;
  }

  for (const char* path : {"/_qv5/stats", "/_qv5/ticker"}) {
    http::Request req;
    req.method = "GET";
    req.target = path;
    req.peer = "10.0.0.1";
    // Refused on the head, and by the route as well.
    const auto refused = svc_->admit(req);
    ASSERT_TRUE(refused) << path;
    for (const http::Response& r : {*refused, svc_->handle(req)}) {
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.body, error_doc("AccessDenied", "ticker is loopback-only")) << path;
    }
  }
  EXPECT_EQ(svc_->store.list_keys(), std::vector<std::string>{});
}

// ------------------------------------------------------------ body framing

// The test's own rendering of S3's streamed-body signing: each chunk's
// signature chains from the one before, the first from the request's.
struct ChunkSigner {
  std::string amz_date = "20250101T000000Z";
  std::string scope = "20250101/us-east-1/s3/aws4_request";
  std::string previous;  // the request's signature to begin with
  Bytes key = [] {
    Bytes k = hmac_sha256("AWS4SK", "20250101");
    k = hmac_sha256(k, "us-east-1");
    k = hmac_sha256(k, "s3");
    return hmac_sha256(k, "aws4_request");
  }();
  std::string next(const std::string& kind, const std::string& tail) {
    previous = hex_encode(
        hmac_sha256(key, kind + "\n" + amz_date + "\n" + scope + "\n" + previous + "\n" + tail));
    return previous;
  }
  std::string chunk(const std::string& data) {
    return next("AWS4-HMAC-SHA256-PAYLOAD", sha256_hex("") + "\n" + sha256_hex(data));
  }
};
const double FRAMING_CLOCK = 1735689600;  // 2025-01-01T00:00:00Z

// An aws-chunked body: `payload` in chunks of `size` bytes, signed when a
// signer is given (`spoil` changes the signature of chunk number `spoil`),
// then the trailer lines, and a trailer signature when `sign_trailer`.
std::string aws_chunked(const std::string& payload, size_t size, ChunkSigner* signer = nullptr,
                        const std::vector<std::string>& trailer = {}, bool sign_trailer = false, int spoil = -1) {
  std::function<std::string(int, const std::string&)> extension;
  std::function<std::string(const std::string&)> trailer_signature;
  if (signer) {
    extension = [=](int n, const std::string& data) {
      std::string sig = signer->chunk(data);
      if (n == spoil) sig[0] = sig[0] == '0' ? '1' : '0';
      return "chunk-signature=" + sig;
    };
    if (sign_trailer)
      trailer_signature = [=](const std::string& canonical) {
        return signer->next("AWS4-HMAC-SHA256-TRAILER", sha256_hex(canonical));
      };
  }
  return test::aws_chunked_body(payload, size, extension, trailer, trailer_signature);
}

// A PUT of a framed body, signed (as the SDKs sign a streamed upload) when
// `signer` is given: its seed is the request's own signature.
std::string framed_put(const std::string& key, const std::string& marker, const std::string& payload,
                       const std::function<std::string(ChunkSigner*)>& body, const std::string& extra,
                       bool sign = false, const std::string& trailer_names = "") {
  s3::HeaderMap h{{"host", "127.0.0.1"},
                  {"x-amz-content-sha256", marker},
                  {"x-amz-date", "20250101T000000Z"},
                  {"x-amz-decoded-content-length", std::to_string(payload.size())}};
  if (!trailer_names.empty()) h["x-amz-trailer"] = trailer_names;
  ChunkSigner signer;
  std::string head = "PUT /qv5/" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-amz-content-sha256: " + marker +
                     "\r\nx-amz-date: 20250101T000000Z\r\nx-amz-decoded-content-length: " +
                     std::to_string(payload.size()) + "\r\n";
  if (!trailer_names.empty()) head += "x-amz-trailer: " + trailer_names + "\r\n";
  if (sign) {
    const std::string auth = s3::sigv4_sign("PUT", "/qv5/" + key, "", h, "AK", "SK", "us-east-1");
    signer.previous = auth.substr(auth.find("Signature=") + 10);
    head += "Authorization: " + auth + "\r\n";
  }
  const std::string framed = body(sign ? &signer : nullptr);
  return head + extra + "Content-Length: " + std::to_string(framed.size()) + "\r\n\r\n" + framed;
}

// The same framed body sent with HTTP's chunked coding around it.
std::string http_chunked(const std::string& head_without_length, const std::string& body,
                         const std::string& trailer = "") {
  std::string out = head_without_length + "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 7) {
    const std::string piece = body.substr(at, 7);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", piece.size());
    out += std::string(hex) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n" + trailer + "\r\n";
}

// Every framing a client sends a body in, against a store without keys and
// one with: the payload stored exactly, or a refusal with nothing stored.
TEST_F(Service, BodiesAreReadInTheirFraming) {
  const std::string payload = "hello world\n";
  // Its digests, as a client states them.
  const std::string crc32 = "x-amz-checksum-crc32:rwg7LQ==", crc32c = "x-amz-checksum-crc32c:8P9ykg==";
  const std::string sha256 = "x-amz-checksum-sha256:qUiQTy8PR5uPgZdpSzAYSw0u0cHNKh7A+4XSmaGSpEc=";
  const std::string md5 = "Content-MD5:b1kCrCNwJL3QwXbLkwY9xA==";
  const std::string wrong_crc32 = "x-amz-checksum-crc32:NhCmhg==";  // of "hello"
  const std::string unsigned_trailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
  const std::string signed_plain = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
  const std::string signed_trailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
  const std::string ce = "Content-Encoding: aws-chunked\r\n";
  auto chunks = [&](std::vector<std::string> trailer = {}, bool sign_trailer = false, int spoil = -1) {
    return [=](ChunkSigner* s) { return aws_chunked(payload, 5, s, trailer, sign_trailer, spoil); };
  };
  struct Case {
    std::string name;
    bool keys;            // the store has a key pair
    std::string key;
    std::string request;
    std::string status;   // "" for 200 with the payload stored
    std::string code;
  };
  std::vector<Case> cases;
  // One case under a key of its own (a signature covers the key).
  auto add = [&](const std::string& name, bool keys, const std::function<std::string(const std::string&)>& request,
                 const std::string& status = "", const std::string& code = "") {
    const std::string key = "f" + std::to_string(cases.size());
    cases.push_back({name, keys, key, request(key), status, code});
  };
  auto put = [](const std::string& key) { return "PUT /qv5/" + key + " HTTP/1.1\r\n"; };
  auto framed = [&](const std::string& marker, const std::function<std::string(ChunkSigner*)>& body,
                    const std::string& extra = "", bool sign = false, const std::string& trailer_names = "",
                    const std::string& declared = "") {
    return [=](const std::string& key) {
      return framed_put(key, marker, declared.empty() ? payload : declared, body, extra, sign, trailer_names);
    };
  };
  const std::string announce = "x-amz-checksum-crc32";
  // The SDKs' default upload over https: unsigned chunks, a CRC32 trailer.
  add("unsigned, trailer right", false, framed(unsigned_trailer, chunks({crc32}), ce, false, announce));
  add("unsigned, sha256 trailer", false, framed(unsigned_trailer, chunks({sha256}), ce, false, "x-amz-checksum-sha256"));
  add("unsigned, crc32c trailer", false, framed(unsigned_trailer, chunks({crc32c}), ce, false, "x-amz-checksum-crc32c"));
  add("unsigned, trailer wrong", false, framed(unsigned_trailer, chunks({wrong_crc32}), ce, false, announce),
      "400 Bad Request", "BadDigest");
  add("marker in lower case", false, framed("streaming-unsigned-payload-trailer", chunks({crc32}), ce, false, announce));
  add("marker in lower case, trailer wrong", false,
      framed("streaming-unsigned-payload-trailer", chunks({wrong_crc32}), ce, false, announce), "400 Bad Request",
      "BadDigest");
  add("coding with a parameter", false,
      framed(unsigned_trailer, chunks({crc32}), "Content-Encoding: aws-chunked;q=1\r\n", false, announce));
  add("coding among others", false, framed(unsigned_trailer, chunks(), "Content-Encoding: gzip, AWS-Chunked\r\n"));
  add("no coding, the marker says", false, framed(unsigned_trailer, chunks({crc32}), "", false, announce));
  add("trailer not announced", false, framed(unsigned_trailer, chunks({crc32}), ce), "400 Bad Request",
      "InvalidRequest");
  add("trailer announced, not sent", false, framed(unsigned_trailer, chunks(), ce, false, announce),
      "400 Bad Request", "InvalidRequest");
  add("other trailer than announced", false, framed(unsigned_trailer, chunks({sha256}), ce, false, announce),
      "400 Bad Request", "InvalidRequest");
  add("decoded length above the payload", false, framed(unsigned_trailer, chunks(), ce, false, "", payload + "x"),
      "400 Bad Request", "IncompleteBody");
  add("decoded length below the payload", false, framed(unsigned_trailer, chunks(), ce, false, "", "hello"),
      "400 Bad Request", "IncompleteBody");
  add("chunk runs past its size", false,
      framed(unsigned_trailer, [](ChunkSigner*) { return std::string("5\r\nhello world\n\r\n0\r\n\r\n"); }, ce),
      "400 Bad Request", "InvalidRequest");
  add("no decoded length", false, [&](const std::string& key) {
    return put(key) + "x-amz-content-sha256: " + unsigned_trailer + "\r\n" + ce +
           "Content-Length: 10\r\n\r\n5\r\nhello\r\n";
  }, "411 Length Required", "MissingContentLength");
  add("coding without a marker", false, [&](const std::string& key) {
    return put(key) + ce + "x-amz-decoded-content-length: 5\r\nContent-Length: 15\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  }, "400 Bad Request", "InvalidRequest");
  add("another signing scheme", false, framed("STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", chunks(), ce),
      "501 Not Implemented", "NotImplemented");
  add("aws-chunked inside HTTP chunked", false, [&](const std::string& key) {
    const std::string r = framed_put(key, unsigned_trailer, payload, chunks({crc32}), ce, false, announce);
    return http_chunked(r.substr(0, r.find("Content-Length: ")), r.substr(r.find("\r\n\r\n") + 4));
  });
  // Signed chunks: a store without keys reads the signatures as framing.
  add("signed, no keys", false, framed(signed_plain, chunks(), ce, true));
  add("signed", true, framed(signed_plain, chunks(), ce, true));
  add("signed, marker in lower case", true, framed("streaming-aws4-hmac-sha256-payload", chunks(), ce, true));
  add("signed, a chunk signature wrong", true, framed(signed_plain, chunks({}, false, 1), ce, true), "403 Forbidden",
      "SignatureDoesNotMatch");
  add("signed, the last chunk's signature wrong", true, framed(signed_plain, chunks({}, false, 3), ce, true),
      "403 Forbidden", "SignatureDoesNotMatch");
  add("signed, other bytes than signed", true, [&](const std::string& key) {
    std::string r = framed_put(key, signed_plain, payload, chunks(), ce, true);
    r.replace(r.find(" worl"), 5, " Worl");  // a chunk's bytes
    return r;
  }, "403 Forbidden", "SignatureDoesNotMatch");
  add("signed trailer", true, framed(signed_trailer, chunks({crc32}, true), ce, true, announce));
  add("signed trailer, checksum wrong", true, framed(signed_trailer, chunks({wrong_crc32}, true), ce, true, announce),
      "400 Bad Request", "BadDigest");
  add("signed trailer, signature wrong", true,
      framed(signed_trailer, [&](ChunkSigner* s) {
        std::string body = aws_chunked(payload, 5, s, {crc32}, true);
        const size_t at = body.find("x-amz-trailer-signature:") + 24;
        body[at] = body[at] == '0' ? '1' : '0';
        return body;
      }, ce, true, announce),
      "403 Forbidden", "SignatureDoesNotMatch");
  add("signed trailer, unsigned", true, framed(signed_trailer, chunks({crc32}, false), ce, true, announce),
      "403 Forbidden", "SignatureDoesNotMatch");
  // HTTP/1.1 chunked with a trailer that names a checksum.
  const std::string trailer_head = "Trailer: x-amz-checksum-crc32\r\n";
  add("HTTP trailer right", false,
      [&](const std::string& key) { return http_chunked(put(key) + trailer_head, payload, crc32 + "\r\n"); });
  add("HTTP trailer wrong", false, [&](const std::string& key) {
    return http_chunked(put(key) + trailer_head, "hellX", wrong_crc32 + "\r\n");
  }, "400 Bad Request", "BadDigest");
  add("HTTP Content-MD5 trailer wrong", false, [&](const std::string& key) {
    return http_chunked(put(key) + "Trailer: Content-MD5\r\n", "hellX", "Content-MD5: XUFAKrxLKna5cZ2REBfFkg==\r\n");
  }, "400 Bad Request", "BadDigest");
  add("HTTP Content-MD5 trailer right", false, [&](const std::string& key) {
    return http_chunked(put(key) + "Trailer: Content-MD5\r\n", payload, md5 + "\r\n");
  });
  add("HTTP trailer announced by x-amz-trailer", false, [&](const std::string& key) {
    return http_chunked(put(key) + "x-amz-trailer: x-amz-checksum-crc32\r\n", payload, crc32 + "\r\n");
  });
  add("HTTP trailer not announced", false,
      [&](const std::string& key) { return http_chunked(put(key), payload, crc32 + "\r\n"); }, "400 Bad Request",
      "InvalidRequest");
  add("HTTP trailer announced, not sent", false,
      [&](const std::string& key) { return http_chunked(put(key) + trailer_head, payload); }, "400 Bad Request",
      "InvalidRequest");
  add("a trailer promised to a body with a length", false, [&](const std::string& key) {
    return put_request("/qv5/" + key, payload, "x-amz-trailer: x-amz-checksum-crc32\r\n");
  }, "400 Bad Request", "InvalidRequest");
  add("HTTP trailer wrong, signed UNSIGNED-PAYLOAD", true, [&](const std::string& key) {
    const s3::HeaderMap h{
        {"host", "127.0.0.1"}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"x-amz-date", "20250101T000000Z"}};
    return http_chunked(put(key) + "Host: 127.0.0.1\r\nx-amz-content-sha256: UNSIGNED-PAYLOAD\r\n"
                                   "x-amz-date: 20250101T000000Z\r\n" + trailer_head + "Authorization: " +
                            s3::sigv4_sign("PUT", "/qv5/" + key, "", h, "AK", "SK", "us-east-1") + "\r\n",
                        "hellX", wrong_crc32 + "\r\n");
  }, "400 Bad Request", "BadDigest");
  // The payload digest a head claims, with keys or without.
  add("payload digest right", false, [&](const std::string& key) {
    return put_request("/qv5/" + key, payload, "x-amz-content-sha256: " + sha256_hex(payload) + "\r\n");
  });
  add("payload digest of other bytes", false, [&](const std::string& key) {
    return put_request("/qv5/" + key, payload, "x-amz-content-sha256: " + sha256_hex("hello") + "\r\n");
  }, "403 Forbidden", "AccessDenied");
  add("payload digest not a digest", false,
      [&](const std::string& key) { return put_request("/qv5/" + key, payload, "x-amz-content-sha256: zzz\r\n"); },
      "403 Forbidden", "AccessDenied");
  // A body that would run until the connection closes.
  add("neither length nor chunking", false, [&](const std::string& key) { return put(key) + "\r\n" + payload; },
      "411 Length Required", "MissingContentLength");
  test::TempDir keyed_root{"qv5-cloud-keyed-"};
  std::unique_ptr<CloudService> keyed;
  {
    CloudServiceOptions o;
    o.access_key = "AK";
    o.secret_key = "SK";
    o.clock = [] { return FRAMING_CLOCK; };
    o.limits.max_put_bytes = LIMIT;
    keyed = std::make_unique<CloudService>(keyed_root.dir(), o);
    keyed->start();
  }
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudService& svc = c.keys ? *keyed : *svc_;
    LoopbackClient conn(svc.port);
    conn.send(c.request);
    const std::string reply = conn.read_reply();
    if (c.status.empty()) {
      EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << body_of(reply);
      EXPECT_EQ(svc.store.get(c.key), payload);
    } else {
      EXPECT_EQ(status_line(reply), "HTTP/1.1 " + c.status);
      EXPECT_NE(body_of(reply).find("<Code>" + c.code + "</Code>"), std::string::npos) << body_of(reply);
      EXPECT_EQ(svc.store.get(c.key), std::nullopt);
    }
  }
  keyed->stop();
  EXPECT_EQ(test::TempDir::entries_of(keyed->store.scratch_dir()), std::vector<std::string>{});
}

// A log of `bytes` bytes shaped like a server's: what the store takes
// seconds to compress.
std::string server_log(size_t bytes) {
  std::string out;
  uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  static const char* const users[] = {"root", "admin", "oracle", "git", "ubuntu", "test", "postgres", "ana"};
  while (out.size() < bytes) {
    const uint64_t r = next();
    char line[200];
    std::snprintf(line, sizeof line,
                  "Dec %2u %02u:%02u:%02u host sshd[%u]: Failed password for invalid user %s from %u.%u.%u.%u port "
                  "%u ssh2\n",
                  unsigned(r % 28 + 1), unsigned(r >> 8 & 15), unsigned((r >> 12) % 60), unsigned(r >> 20 & 31),
                  unsigned(r >> 24 & 65535), users[r >> 40 & 7], unsigned(r >> 44 & 255), unsigned(r >> 52 & 255),
                  unsigned(r >> 5 & 255), unsigned(r >> 33 & 255), unsigned(r >> 17 & 65535));
    out += line;
  }
  return out;
}

// A client that leaves while its upload is compressed takes the work with
// it: the compress stops, nothing is stored, the scratch goes.
TEST_F(Service, AClientThatLeavesStopsItsCompress) {
  CloudServiceOptions o;
  o.limits.max_put_bytes = 64 << 20;
  CloudService svc(root_.dir() + "/gone", o);
  svc.start();
  const std::string body = server_log(24 << 20);
  std::optional<LoopbackClient> c(std::in_place, svc.port);
  c->send(put_request("/qv5/big.log", body));
  // The whole body is in: its compress is under way.
  auto upload_in = [&]() -> std::optional<uint64_t> {
    for (const std::string& e : test::TempDir::entries_of(svc.store.scratch_dir()))
      if (e.rfind("upload-", 0) == 0) return file_size(svc.store.scratch_dir() + "/" + e + "/in");
    return std::nullopt;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (upload_in() != body.size() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(upload_in(), body.size());
  c.reset();  // closed, as a client whose read time-out fired closes it
  // The work ends (no upload left in the scratch) without the object.
  while (upload_in() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(upload_in(), std::nullopt);
  EXPECT_EQ(svc.store.get("big.log"), std::nullopt);
  EXPECT_EQ(svc.store.stats().at("puts"), 0);
  svc.stop();
}

// Requests the store does not implement are refused on the head (no 100
// Continue, no body read) and change nothing: the object keeps its bytes and
// no other key appears.
TEST_F(Service, UnimplementedRequestsChangeNothing) {
  start();
  const std::string data = "id,v\n1,a\n2,b\n";
  ASSERT_EQ(status_line(exchange(put_request("/qv5/d/src.csv", data))), "HTTP/1.1 200 OK");
  struct Case {
    std::string method, target, headers, body, operation;
  };
  const std::string tagging = "<Tagging><TagSet><Tag><Key>k</Key><Value>v</Value></Tag></TagSet></Tagging>";
  const std::vector<Case> cases = {
      {"PUT", "/qv5/d/dst.csv", "x-amz-copy-source: /qv5/d/src.csv\r\n", "", "CopyObject"},
      {"PUT", "/qv5/d/src.csv", "x-amz-copy-source: qv5/d/src.csv\r\nx-amz-metadata-directive: REPLACE\r\n", "",
       "CopyObject"},
      {"PUT", "/qv5/d/src.csv?tagging", "", tagging, "PutObjectTagging"},
      {"PUT", "/qv5/d/src.csv?acl", "x-amz-acl: private\r\n", "", "PutObjectAcl"},
      {"DELETE", "/qv5/d/src.csv?tagging", "", "", "DeleteObjectTagging"},
      {"GET", "/qv5/d/src.csv?tagging", "", "", "GetObjectTagging"},
      {"DELETE", "/qv5/d/src.csv?versionId=1", "", "", "DeleteObjectVersion"},
      {"POST", "/qv5?delete", "", "<Delete><Object><Key>d/src.csv</Key></Object></Delete>", "DeleteObjects"},
      {"POST", "/qv5/d/src.csv?uploads", "", "", "CreateMultipartUpload"},
      {"PUT", "/qv5/d/src.csv?partNumber=1&uploadId=x", "", "part", "UploadPart"},
      {"POST", "/qv5/d/src.csv?restore", "", "<RestoreRequest/>", "RestoreObject"},
      {"PUT", "/qv5", "", "<CreateBucketConfiguration/>", "PUT on the bucket"},
      {"DELETE", "/qv5/", "", "", "DELETE on the bucket"},
      // Only an upload reads an aws-chunked body in its framing.
      {"POST", "/qv5/d/src.csv?select", "Content-Encoding: aws-chunked;q=1\r\n", "4\r\nabcd\r\n0\r\n\r\n",
       "An aws-chunked upload"},
      {"POST", "/qv5/d/src.csv?select", "x-amz-content-sha256: streaming-unsigned-payload-trailer\r\n",
       "4\r\nabcd\r\n0\r\nx-amz-checksum-crc32:AAAAAA==\r\n\r\n", "An aws-chunked upload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    LoopbackClient conn(svc_->port);
    // Announced but not sent: a reply proves nothing waited for the body.
    conn.send(c.method + " " + c.target + " HTTP/1.1\r\nContent-Length: " + std::to_string(c.body.size()) +
              "\r\nExpect: 100-continue\r\n" + c.headers + "\r\n");
    const std::string reply = conn.read_reply();
    EXPECT_EQ(status_line(reply), "HTTP/1.1 501 Not Implemented");
    EXPECT_EQ(body_of(reply), error_doc("NotImplemented", c.operation + " is not implemented"));
    EXPECT_EQ(svc_->store.get("d/src.csv"), data);
    EXPECT_EQ(svc_->store.list_keys(), std::vector<std::string>{"d/src.csv"});
  }
  EXPECT_EQ(svc_->store.stats().at("puts"), 1);
  EXPECT_EQ(svc_->store.stats().at("deletes"), 0);
}

// A key the file system cannot name is refused before its body is read, and
// the object of the same name stays; one that just fits is stored.
TEST_F(Service, KeysTheFileSystemCannotHoldAreRefused) {
  start();
  const std::string fits = std::string(247, 'k');  // + ".qv5meta" is 255 bytes
  ASSERT_EQ(status_line(exchange(put_request("/qv5/" + fits, "first"))), "HTTP/1.1 200 OK");
  const std::string too_long = error_doc("KeyTooLongError", "A segment of the key is too long for the store's file system");
  struct Case {
    std::string key, body;
  };
  for (const Case& c : std::vector<Case>{{std::string(248, 'k'), too_long},
                                        {std::string(251, 'k'), too_long},
                                        {std::string(256, 'd') + "/x", too_long},
                                        {std::string(1025, 'a'), error_doc("KeyTooLongError", "Your key is too long")}}) {
    SCOPED_TRACE(c.key.size());
    LoopbackClient conn(svc_->port);
    conn.send("PUT /qv5/" + c.key + " HTTP/1.1\r\nContent-Length: 6\r\nExpect: 100-continue\r\n\r\n");
    const std::string reply = conn.read_reply();
    EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(reply), c.body);
  }
  EXPECT_EQ(svc_->store.get(fits), "first");
  EXPECT_EQ(svc_->store.list_keys(), std::vector<std::string>{fits});
}

// Two different keys never reach one object: the folder marker of a key is
// refused and the key keeps its bytes; a key that would need a folder where
// an object's file stands is a conflict; a byte that is not UTF-8 is never
// stored under U+FFFD.
TEST_F(Service, KeysStayApart) {
  start();
  const std::string log = "Jan 1 00:00:01 host sshd[1]: Accepted publickey for ana\n";
  ASSERT_EQ(status_line(exchange(put_request("/qv5/fm/report", log))), "HTTP/1.1 200 OK");
  struct Case {
    std::string target, status, body;
  };
  const std::string conflict_folder =
      error_doc("KeyConflict", "The key cannot be kept apart from the store's other keys: a folder of the key is an object");
  const std::string conflict_name = error_doc(
      "KeyConflict", "The key cannot be kept apart from the store's other keys: the key names a folder of other keys");
  ASSERT_EQ(status_line(exchange(put_request("/qv5/d.qv5/inner", "inner"))), "HTTP/1.1 200 OK");
  for (const Case& c : std::vector<Case>{
           {"/qv5/fm/report/", "400 Bad Request", error_doc("InvalidArgument", TRAILING_SLASH)},
           {"/qv5/fm//report", "400 Bad Request", error_doc("InvalidArgument", EMPTY_SEGMENT)},
           {"/qv5/fm/./report", "400 Bad Request", error_doc("InvalidArgument", DOT_SEGMENT)},
           {"/qv5/fm/report%FF", "400 Bad Request", error_doc("InvalidArgument", NOT_UTF8)},
           {"/qv5/fm/report.qv5/x", "409 Conflict", conflict_folder},
           {"/qv5/d", "409 Conflict", conflict_name},
       }) {
    SCOPED_TRACE(c.target);
    const std::string reply = exchange(put_request(c.target, ""));
    EXPECT_EQ(status_line(reply), "HTTP/1.1 " + c.status);
    EXPECT_EQ(body_of(reply), c.body);
  }
  EXPECT_EQ(svc_->store.get("fm/report"), log);
  EXPECT_EQ(svc_->store.list_keys(), (std::vector<std::string>{"d.qv5/inner", "fm/report"}));
  EXPECT_EQ(body_of(exchange("GET /qv5/fm/report%EF%BF%BD HTTP/1.1\r\n\r\n")),
            error_doc("NoSuchKey", "fm/report\xef\xbf\xbd"));
}

// PUT's If-None-Match and If-Match: a condition that does not hold stores
// nothing.
TEST_F(Service, ConditionalWrites) {
  start();
  ASSERT_EQ(status_line(exchange(put_request("/qv5/c/obj", "one"))), "HTTP/1.1 200 OK");
  const std::string tag_one = "\"" + sha256_hex("one").substr(0, 32) + "\"";
  struct Case {
    std::string key, condition, body, status, reply_body;
  };
  const std::string failed = error_doc("PreconditionFailed", PRECONDITION);
  const std::vector<Case> cases = {
      {"c/obj", "If-None-Match: *", "two", "412 Precondition Failed", failed},
      {"c/obj", "If-Match: \"0000\"", "two", "412 Precondition Failed", failed},
      {"c/obj", "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT", "two", "412 Precondition Failed", failed},
      {"c/obj", "If-None-Match: " + tag_one, "two", "412 Precondition Failed", failed},
      {"c/missing", "If-Match: *", "new", "404 Not Found", error_doc("NoSuchKey", "c/missing")},
      {"c/missing", "If-Match: " + tag_one, "new", "404 Not Found", error_doc("NoSuchKey", "c/missing")},
      {"c/obj", "If-Match: " + tag_one, "two", "200 OK", ""},
      {"c/obj", "If-Match: " + tag_one, "three", "412 Precondition Failed", failed},  // the tag moved on
      {"c/fresh", "If-None-Match: *", "fresh", "200 OK", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.condition);
    const std::string reply = exchange(put_request("/qv5/" + c.key, c.body, c.condition + "\r\n"));
    EXPECT_EQ(status_line(reply), "HTTP/1.1 " + c.status);
    EXPECT_EQ(body_of(reply), c.reply_body);
  }
  EXPECT_EQ(svc_->store.get("c/obj"), "two");
  EXPECT_EQ(svc_->store.get("c/fresh"), "fresh");
  EXPECT_EQ(svc_->store.list_keys(), (std::vector<std::string>{"c/fresh", "c/obj"}));

  // A conditional delete removes only the object it names.
  const std::string tag_two = "\"" + sha256_hex("two").substr(0, 32) + "\"";
  for (const Case& c : std::vector<Case>{
           {"c/obj", "If-Match: " + tag_one, "", "412 Precondition Failed", failed},
           {"c/gone", "If-Match: " + tag_one, "", "404 Not Found", error_doc("NoSuchKey", "c/gone")},
           {"c/obj", "If-Match: " + tag_two, "", "204 No Content", ""},
       }) {
    SCOPED_TRACE("DELETE " + c.key + " " + c.condition);
    const std::string reply = exchange("DELETE /qv5/" + c.key + " HTTP/1.1\r\n" + c.condition + "\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 " + c.status);
    EXPECT_EQ(body_of(reply), c.reply_body);
  }
  EXPECT_EQ(svc_->store.list_keys(), (std::vector<std::string>{"c/fresh"}));

  // Racing creators of one key: exactly one wins, whatever the order.
  std::vector<std::string> statuses(4);
  std::vector<std::thread> racers;
  for (size_t i = 0; i < statuses.size(); ++i)
    racers.emplace_back([&, i] {
      statuses[i] = status_line(exchange(put_request("/qv5/c/race", "racer " + std::to_string(i), "If-None-Match: *\r\n")));
    });
  for (std::thread& t : racers) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "HTTP/1.1 200 OK"), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "HTTP/1.1 412 Precondition Failed"), 3);
}

// GET and HEAD answer If-None-Match and If-Modified-Since with 304,
// If-Match and If-Unmodified-Since with 412, as HTTP says.
TEST_F(Service, ConditionalReads) {
  start();
  ASSERT_EQ(status_line(exchange(put_request("/qv5/r.csv", "a,b\n1,2\n"))), "HTTP/1.1 200 OK");
  const std::string tag = "\"" + sha256_hex("a,b\n1,2\n").substr(0, 32) + "\"";
  const time_t ts = svc_->store.meta("r.csv")->at("ts").get<time_t>();
  const std::string at = http::http_date(ts), before = http::http_date(ts - 1);
  struct Case {
    std::string condition, status;
  };
  const std::vector<Case> cases = {
      {"If-None-Match: " + tag, "304 Not Modified"},
      {"If-None-Match: \"other\", " + tag, "304 Not Modified"},
      {"If-None-Match: *", "304 Not Modified"},
      {"If-None-Match: \"other\"", "200 OK"},
      {"If-Modified-Since: " + at, "304 Not Modified"},
      {"If-Modified-Since: " + before, "200 OK"},
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + at, "200 OK"},
      {"If-Match: " + tag, "200 OK"},
      {"If-Match: \"0000\"", "412 Precondition Failed"},
      {"If-Unmodified-Since: " + before, "412 Precondition Failed"},
      {"If-Unmodified-Since: " + at, "200 OK"},
      {"If-Match: " + tag + "\r\nIf-Unmodified-Since: " + before, "200 OK"},
  };
  for (const char* method : {"GET", "HEAD"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.condition);
      const std::string reply = exchange(std::string(method) + " /qv5/r.csv HTTP/1.1\r\n" + c.condition + "\r\n\r\n");
      EXPECT_EQ(status_line(reply), "HTTP/1.1 " + c.status);
      if (c.status[0] == '3') {
        EXPECT_EQ(body_of(reply), "");
        EXPECT_EQ(header_value(reply, "Content-Length"), "");  // a 304 states no length
        EXPECT_EQ(header_value(reply, "ETag"), tag);
        EXPECT_EQ(header_value(reply, "Last-Modified"), at);
      } else if (c.status[0] == '4' && std::string(method) == "GET") {
        EXPECT_EQ(body_of(reply), error_doc("PreconditionFailed", PRECONDITION));
      } else if (c.status[0] == '2' && std::string(method) == "GET") {
        EXPECT_EQ(body_of(reply), "a,b\n1,2\n");
      }
    }
  }
}

// User metadata is kept with the object and returned on GET and HEAD; more
// than 2 KB of it, or a digest that is not a digest, is refused before the
// body is read; a digest that does not match the body stores nothing.
TEST_F(Service, MetadataAndDigests) {
  start();
  const std::string body = "hello world\n";
  ASSERT_EQ(status_line(exchange(put_request("/qv5/m.txt", body,
                                             "x-amz-meta-Owner: ana\r\nx-amz-meta-project: q v 5\r\n"))),
            "HTTP/1.1 200 OK");
  for (const char* method : {"GET", "HEAD"}) {
    const std::string reply = exchange(std::string(method) + " /qv5/m.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(header_value(reply, "x-amz-meta-owner"), "ana") << method;
    EXPECT_EQ(header_value(reply, "x-amz-meta-project"), "q v 5") << method;
  }

  struct Case {
    std::string headers, status, reply_body;
    bool head_only;  // refused before the body is read
  };
  const std::vector<Case> cases = {
      {"x-amz-meta-big: " + std::string(2048, 'v') + "\r\n", "400 Bad Request", "", true},
      {"Content-MD5: xyz\r\n", "400 Bad Request",
       error_doc("InvalidDigest", "The Content-MD5 you specified is not valid."), true},
      {"x-amz-checksum-crc32: AAAA\r\n", "400 Bad Request",
       error_doc("InvalidRequest", "Value for x-amz-checksum-crc32 header is invalid."), true},
      // A checksum named and not sent would go unchecked.
      {"x-amz-sdk-checksum-algorithm: SHA256\r\n", "400 Bad Request",
       error_doc("InvalidRequest", "x-amz-sdk-checksum-algorithm specified, but no corresponding x-amz-checksum-* or "
                                   "x-amz-trailer headers were found."),
       true},
      {"Content-MD5: AAAAAAAAAAAAAAAAAAAAAA==\r\n", "400 Bad Request",
       error_doc("BadDigest", "The Content-MD5 you specified did not match what we received."), false},
      {"x-amz-checksum-sha256: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n", "400 Bad Request",
       error_doc("BadDigest", "The SHA256 you specified did not match the calculated checksum."), false},
      {"x-amz-checksum-crc32c: AAAAAA==\r\nx-amz-sdk-checksum-algorithm: CRC32C\r\n", "400 Bad Request",
       error_doc("BadDigest", "The CRC32C you specified did not match the calculated checksum."), false},
      {"x-amz-checksum-crc64nvme: AAAAAAAAAAA=\r\n", "400 Bad Request",
       error_doc("BadDigest", "The CRC64NVME you specified did not match the calculated checksum."), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.substr(0, 40));
    LoopbackClient conn(svc_->port);
    const std::string head = "PUT /qv5/m.txt HTTP/1.1\r\nContent-Length: 6\r\nExpect: 100-continue\r\n" + c.headers + "\r\n";
    conn.send(head);
    std::string reply = conn.read_reply();
    if (!c.head_only) {
      ASSERT_EQ(status_line(reply), "HTTP/1.1 100 Continue");
      conn.send("other\n");
      reply = conn.read_reply();
    }
    EXPECT_EQ(status_line(reply), "HTTP/1.1 " + c.status);
    if (!c.reply_body.empty()) {
      EXPECT_EQ(body_of(reply), c.reply_body);
    } else {
      EXPECT_NE(body_of(reply).find("<Code>MetadataTooLarge</Code>"), std::string::npos);
    }
    EXPECT_EQ(svc_->store.get("m.txt"), body);
  }
  // Every digest S3 defines, right, is accepted together.
  const std::string all =
      "Content-MD5: b1kCrCNwJL3QwXbLkwY9xA==\r\nx-amz-checksum-crc32: rwg7LQ==\r\nx-amz-checksum-crc32c: 8P9ykg==\r\n"
      "x-amz-checksum-crc64nvme: D3gOhIHSoh8=\r\nx-amz-checksum-sha1: IlljY7PeQLBvmB+4XYIxLowO1RE=\r\n"
      "x-amz-checksum-sha256: qUiQTy8PR5uPgZdpSzAYSw0u0cHNKh7A+4XSmaGSpEc=\r\nx-amz-sdk-checksum-algorithm: SHA256\r\n";
  EXPECT_EQ(status_line(exchange(put_request("/qv5/sum.txt", body, all))), "HTTP/1.1 200 OK");
  EXPECT_EQ(svc_->store.get("sum.txt"), body);
  EXPECT_EQ(svc_->store.stats().at("puts"), 2);
}

// What an upload asks beyond its bytes: the representation headers are kept
// with the object, across a restart too, and given back on GET and HEAD
// (the defaults clients send beside them pass); anything else the store
// does not do is refused on the head, whatever the body's framing, before
// the body is asked for, the old object kept byte for byte.
TEST_F(Service, UploadHeadersAreKeptOrRefused) {
  start();
  const std::string old_body = "line 1\n";
  ASSERT_EQ(status_line(exchange(put_request("/qv5/u/app.js", old_body, "Content-Type: text/javascript\r\n"))),
            "HTTP/1.1 200 OK");
  const std::string sidecar = read_file(root_.dir() + "/u/app.js.qv5meta");
  // A key of 32 bytes and its MD5, as SSE-C sends them.
  const std::string key = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=", key_md5 = "mT2HRsMGJ5IX5C+0rreZ8Q==";
  const std::string sse_c = "x-amz-server-side-encryption-customer-algorithm: AES256\r\n";
  struct Refused {
    std::string headers, status, code;
  };
  const std::string unimplemented = "501 Not Implemented", bad = "400 Bad Request";
  const std::vector<Refused> rows = {
      {"x-amz-write-offset-bytes: 7\r\n", unimplemented, "NotImplemented"},
      {"x-amz-write-offset-bytes: 0\r\n", unimplemented, "NotImplemented"},
      {"x-amz-write-offset-bytes: -1\r\n", bad, "InvalidArgument"},
      {"x-amz-object-lock-mode: COMPLIANCE\r\nx-amz-object-lock-retain-until-date: 2030-01-01T00:00:00Z\r\n",
       unimplemented, "NotImplemented"},
      {"x-amz-object-lock-retain-until-date: 2030-01-01T00:00:00.000+01:00\r\n", unimplemented, "NotImplemented"},
      {"x-amz-object-lock-mode: FOREVER\r\n", bad, "InvalidArgument"},
      {"x-amz-object-lock-retain-until-date: next year\r\n", bad, "InvalidArgument"},
      {"x-amz-object-lock-legal-hold: ON\r\n", unimplemented, "NotImplemented"},
      {"x-amz-object-lock-legal-hold: on\r\n", bad, "InvalidArgument"},
      {"x-amz-object-lock-event-hold-duration-days: 30\r\n", unimplemented, "NotImplemented"},
      {sse_c + "x-amz-server-side-encryption-customer-key: " + key +
           "\r\nx-amz-server-side-encryption-customer-key-MD5: " + key_md5 + "\r\n",
       unimplemented, "NotImplemented"},
      {sse_c + "x-amz-server-side-encryption-customer-key: " + key +
           "\r\nx-amz-server-side-encryption-customer-key-MD5: AAAAAAAAAAAAAAAAAAAAAA==\r\n",
       bad, "InvalidArgument"},
      {sse_c, bad, "InvalidArgument"},
      {"x-amz-server-side-encryption-customer-key: " + key + "\r\n", bad, "InvalidArgument"},
      {"x-amz-server-side-encryption: aws:kms\r\nx-amz-server-side-encryption-aws-kms-key-id: k1\r\n", unimplemented,
       "NotImplemented"},
      {"x-amz-server-side-encryption: AES256\r\n", unimplemented, "NotImplemented"},
      {"x-amz-server-side-encryption-aws-kms-key-id: k1\r\n", unimplemented, "NotImplemented"},
      {"x-amz-server-side-encryption-context: e30=\r\n", unimplemented, "NotImplemented"},
      {"x-amz-server-side-encryption: rot13\r\n", bad, "InvalidArgument"},
      {"x-amz-tagging: team=a&tier=b\r\n", unimplemented, "NotImplemented"},
      {"x-amz-acl: public-read\r\n", unimplemented, "NotImplemented"},
      {"x-amz-acl: bucket-owner-full-control\r\n", unimplemented, "NotImplemented"},
      {"x-amz-acl: everyone\r\n", bad, "InvalidArgument"},
      {"x-amz-grant-read: id=someone\r\n", unimplemented, "NotImplemented"},
      {"X-Amz-Grant-Full-Control: id=someone\r\n", unimplemented, "NotImplemented"},
      {"x-amz-storage-class: GLACIER\r\n", unimplemented, "NotImplemented"},
      {"x-amz-storage-class: COLD\r\n", bad, "InvalidStorageClass"},
      {"x-amz-website-redirect-location: /other.html\r\n", unimplemented, "NotImplemented"},
      {"x-amz-website-redirect-location: other.html\r\n", bad, "InvalidArgument"},
      {"Content-Type: text/plain\r\ncontent-type: text/html\r\n", bad, "InvalidArgument"},
      {"Content-Disposition: inline\r\nContent-Disposition: attachment\r\n", bad, "InvalidArgument"},
      {"Expires: Thu, 01 Dec 2094 16:00:00 GMT\r\nExpires: 0\r\n", bad, "InvalidArgument"},
  };
  // Each body framing's head; the body itself is never sent.
  const std::vector<std::string> framings = {
      "Content-Length: 7\r\n",
      "Transfer-Encoding: chunked\r\n",
      "Content-Length: 47\r\nContent-Encoding: aws-chunked\r\n"
      "x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\nx-amz-decoded-content-length: 7\r\n"
      "x-amz-trailer: x-amz-checksum-crc32\r\n",
  };
  for (const Refused& row : rows) {
    for (const std::string& framing : framings) {
      SCOPED_TRACE(row.headers + framing);
      LoopbackClient conn(svc_->port);
      conn.send("PUT /qv5/u/app.js HTTP/1.1\r\nExpect: 100-continue\r\n" + framing + row.headers + "\r\n");
      const std::string reply = conn.read_reply();
      EXPECT_EQ(status_line(reply), "HTTP/1.1 " + row.status);
      EXPECT_NE(body_of(reply).find("<Code>" + row.code + "</Code>"), std::string::npos) << body_of(reply);
    }
  }
  EXPECT_EQ(svc_->store.get("u/app.js"), old_body);
  EXPECT_EQ(read_file(root_.dir() + "/u/app.js.qv5meta"), sidecar);
  EXPECT_EQ(svc_->store.list_keys(), std::vector<std::string>{"u/app.js"});
  EXPECT_EQ(svc_->store.stats().at("puts"), 1);
  // An object stored without them gives none back.
  EXPECT_EQ(header_value(exchange("GET /qv5/u/app.js HTTP/1.1\r\n\r\n"), "Cache-Control"), "");

  // Kept: sent plainly and over aws-chunked, whose coding goes with its
  // framing; the defaults S3 clients send (a private ACL, the standard
  // class, no legal hold) ask for nothing more.
  const std::string representation =
      "Cache-Control: max-age=60\r\nCache-Control: public\r\nContent-Disposition: attachment; filename=\"app.js\"\r\n"
      "Content-Language: en, de\r\nExpires: Thu, 01 Dec 2094 16:00:00 GMT\r\nContent-Type: text/javascript\r\n"
      "x-amz-acl: private\r\nx-amz-storage-class: STANDARD\r\nx-amz-object-lock-legal-hold: OFF\r\n";
  const std::string payload = "hello world\n";
  ASSERT_EQ(status_line(exchange(put_request("/qv5/u/app.js", payload, "Content-Encoding: gzip\r\n" + representation))),
            "HTTP/1.1 200 OK");
  ASSERT_EQ(status_line(exchange(framed_put(
                "u/framed.js", "STREAMING-UNSIGNED-PAYLOAD-TRAILER", payload,
                [&](ChunkSigner*) { return aws_chunked(payload, 5, nullptr, {"x-amz-checksum-crc32:rwg7LQ=="}); },
                "Content-Encoding: gzip,aws-chunked\r\n" + representation, false, "x-amz-checksum-crc32"))),
            "HTTP/1.1 200 OK");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Cache-Control", "max-age=60,public"},
      {"Content-Disposition", "attachment; filename=\"app.js\""},
      {"Content-Encoding", "gzip"},
      {"Content-Language", "en, de"},
      {"Expires", "Thu, 01 Dec 2094 16:00:00 GMT"},
      {"Content-Type", "text/javascript"},
  };
  const std::string tag = "\"" + sha256_hex(payload).substr(0, 32) + "\"";
  for (int run = 0; run < 2; ++run) {
    for (const char* key_name : {"u/app.js", "u/framed.js"}) {
      for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(std::string(method) + " " + key_name + (run ? " after a restart" : ""));
        const std::string reply = exchange(std::string(method) + " /qv5/" + key_name + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
        for (const auto& [name, value] : expected) EXPECT_EQ(header_value(reply, name), value) << name;
        if (std::string(method) == "GET") {
          EXPECT_EQ(body_of(reply), payload);
        }
      }
      // A cache told "not modified" keeps its copy by the object's rules.
      const std::string unchanged = exchange("GET /qv5/" + std::string(key_name) + " HTTP/1.1\r\nIf-None-Match: " +
                                             tag + "\r\n\r\n");
      EXPECT_EQ(status_line(unchanged), "HTTP/1.1 304 Not Modified");
      EXPECT_EQ(header_value(unchanged, "Cache-Control"), "max-age=60,public");
      EXPECT_EQ(header_value(unchanged, "Expires"), "Thu, 01 Dec 2094 16:00:00 GMT");
    }
    svc_->stop();
    svc_.reset();
    start();
  }
}

// A DELETE's size and time conditions hold as If-Match does: 412 with the
// object kept where they do not, 400 where they are no size or no date,
// 404 on a key with no object; the delete goes ahead where they hold.
TEST_F(Service, DeleteSizeAndTimeConditions) {
  start();
  ASSERT_EQ(status_line(exchange(put_request("/qv5/c/obj", "one"))), "HTTP/1.1 200 OK");
  const time_t ts = svc_->store.meta("c/obj")->at("ts").get<time_t>();
  const std::string at = http::http_date(ts), before = http::http_date(ts - 1);
  const std::string tag = "\"" + sha256_hex("one").substr(0, 32) + "\"";
  struct Case {
    std::string key, conditions, status, code;
  };
  const std::string failed = "412 Precondition Failed", bad = "400 Bad Request";
  const std::vector<Case> cases = {
      {"c/obj", "x-amz-if-match-size: 4", failed, "PreconditionFailed"},
      {"c/obj", "x-amz-if-match-size: 0", failed, "PreconditionFailed"},
      {"c/obj", "x-amz-if-match-last-modified-time: " + before, failed, "PreconditionFailed"},
      {"c/obj", "x-amz-if-match-size: 3\r\nx-amz-if-match-last-modified-time: " + before, failed,
       "PreconditionFailed"},
      {"c/obj", "x-amz-if-match-size: 3\r\nIf-Match: \"0000\"", failed, "PreconditionFailed"},
      {"c/obj", "If-Match: " + tag + "\r\nx-amz-if-match-size: 2", failed, "PreconditionFailed"},
      {"c/obj", "x-amz-if-match-size: three", bad, "InvalidArgument"},
      {"c/obj", "x-amz-if-match-size: -3", bad, "InvalidArgument"},
      {"c/obj", "x-amz-if-match-size: 3\r\nx-amz-if-match-size: 3", bad, "InvalidArgument"},
      {"c/obj", "x-amz-if-match-size: 99999999999999999999999", bad, "InvalidArgument"},
      {"c/obj", "x-amz-if-match-last-modified-time: yesterday", bad, "InvalidArgument"},
      {"c/obj", "x-amz-if-match-last-modified-time: " + std::to_string(ts), bad, "InvalidArgument"},
      {"c/gone", "x-amz-if-match-size: 3", "404 Not Found", "NoSuchKey"},
      {"c/gone", "x-amz-if-match-last-modified-time: " + at, "404 Not Found", "NoSuchKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.conditions);
    const std::string reply = exchange("DELETE /qv5/" + c.key + " HTTP/1.1\r\n" + c.conditions + "\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 " + c.status);
    EXPECT_NE(body_of(reply).find("<Code>" + c.code + "</Code>"), std::string::npos) << body_of(reply);
    EXPECT_EQ(svc_->store.get("c/obj"), "one");
  }
  EXPECT_EQ(svc_->store.stats().at("deletes"), 0);
  const std::string reply = exchange("DELETE /qv5/c/obj HTTP/1.1\r\nx-amz-if-match-size: 3\r\n"
                                     "x-amz-if-match-last-modified-time: " + at + "\r\nIf-Match: " + tag + "\r\n\r\n");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 204 No Content");
  EXPECT_EQ(svc_->store.list_keys(), std::vector<std::string>{});
}

// Failures no route expects are S3 documents that name no file.
TEST(CloudFailures, RepliesNameNoPath) {
  struct Case {
    int err, status;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{ENOSPC, 507, "InsufficientStorage"},
                                        {EDQUOT, 507, "InsufficientStorage"},
                                        {ENAMETOOLONG, 400, "KeyTooLongError"},
                                        {EMFILE, 503, "SlowDown"},
                                        {EIO, 500, "InternalError"}}) {
    const http::Response r = s3::failure_reply(OSError(c.err, "/secret/root/.scratch/in"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find("<Code>" + c.code + "</Code>"), std::string::npos);
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
    EXPECT_EQ(r.content_type, "application/xml");
  }
  const http::Response r = s3::failure_reply(QV5Error("/secret/x: bad"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

TEST(CloudServiceStart, LoopbackRule) {
  test::TempDir root("qv5-cloud-start-");
  struct Case {
    std::string host;
    bool keys, token, starts;
  };
  // 192.0.2.1 is never bound here: a refusal must come before binding.
  for (const Case& c : std::vector<Case>{{"127.0.0.1", false, false, true},
                                        {"::1", false, false, true},
                                        {"0.0.0.0", true, false, false},
                                        {"192.0.2.1", false, true, false},
                                        {"127.0.0.2", false, false, false},
                                        {"LOCALHOST", false, false, false}}) {
    CloudServiceOptions o;
    o.host = c.host;
    if (c.keys) o.access_key = "AK", o.secret_key = "SK";
    if (c.token) o.sql_token = "tok";
    CloudService svc(root.dir(), o);
    if (c.starts) {
      EXPECT_NE(svc.start().find(":" + std::to_string(svc.port)), std::string::npos) << c.host;
      svc.stop();
    } else {
      try {
        svc.start();
        ADD_FAILURE() << c.host;
      } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "refusing to bind non-loopback host without credentials") << c.host;
      }
    }
  }
  CloudServiceOptions half;
  half.access_key = "AK";
  try {
    CloudService svc(root.dir() + "/never", half);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "access_key and secret_key must be set together");
  }
  EXPECT_FALSE(path_exists(root.dir() + "/never"));
}

}  // namespace
}  // namespace qv5::cloud
