// The shared HTTP server layer, driven through raw sockets so that a client
// can misbehave on purpose: stall, send oversized heads, declare big bodies.
#include "core/http_server/http_server.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/loopback_client.hpp"

namespace qv5::http {
namespace {

using namespace std::chrono_literals;

using Client = test::LoopbackClient;

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string body_of(const std::string& reply) {
  auto p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

// A server on its own thread, stopped and joined at scope exit.
class Running {
 public:
  Running(ServerOptions o, Handler h, Guard g = {}) : server_(std::move(o), std::move(h), std::move(g)) {
    thread_ = std::thread([this] { server_.run(); });
  }
  ~Running() {
    server_.stop();
    thread_.join();
  }
  uint16_t port() const { return server_.port(); }
  Server& server() { return server_; }

 private:
  Server server_;
  std::thread thread_;
};

ServerOptions quick_options() {
  ServerOptions o;
  o.head_timeout = 1000ms;
  o.body_timeout = 1000ms;
  o.max_body_bytes = 1000;
  return o;
}

Response echo(const Request& r) {
  return {200, "text/plain", r.method + " " + r.target + " [" + r.body + "] " + r.header("x-tag").value_or("-")};
}

TEST(HttpServer, AnswersAndRefusesBeforeTheHandler) {
  Running srv(quick_options(), echo);
  ASSERT_NE(srv.port(), 0);
  struct Case {
    std::string request, status, body;
  };
  const std::string big_header = "X-Pad: " + std::string(9 * 1024, 'a') + "\r\n";
  const std::vector<Case> cases = {
      {"GET /a?b=1 HTTP/1.1\r\nX-Tag: t1\r\n\r\n", "HTTP/1.0 200 OK", "GET /a?b=1 [] t1"},
      {"POST /p HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.0 200 OK", "POST /p [hello] -"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.0 200 OK",
       "POST /p [abc] -"},
      {"GET / HTTP/1.1\r\n" + big_header + "\r\n", "HTTP/1.0 431 Request Header Fields Too Large", ""},
      {"this is not http\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented", ""},
      {"BREW / HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented", ""},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.0 413 Request Entity Too Large", ""},
      // A body whose end this server and a hop before it could see apart:
      // its bytes must never be read as the next request.
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\nabc", "HTTP/1.0 400 Bad Request", ""},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.0 400 Bad Request",
       ""},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.0 400 Bad Request", ""},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.0 400 Bad Request", ""},
      {"POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.0 501 Not Implemented", ""},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.0 200 OK",
       "POST /p [abc] -"},
  };
  for (const Case& c : cases) {
    Client cl(srv.port());
    ASSERT_TRUE(cl.connected());
    cl.send(c.request);
    const std::string reply = cl.read_all();
    EXPECT_EQ(status_line(reply), c.status) << c.request.substr(0, 40);
    EXPECT_EQ(body_of(reply), c.body) << c.request.substr(0, 40);
    EXPECT_NE(reply.find("\r\nServer: qv5\r\n"), std::string::npos);
    EXPECT_NE(reply.find("\r\nDate: "), std::string::npos);
    EXPECT_NE(reply.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
  }
}

// A chunked body's trailer fields reach the handler apart from the head's,
// whether the body is read whole first or streamed; a chunk line or trailer
// too long for the read buffer is a malformed body, never a growing one.
TEST(HttpServer, TrailersOfAChunkedBody) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    ServerOptions o = quick_options();
    o.stream_body = stream;
    o.max_body_bytes = 1 << 20;
    Running srv(o, [](const Request& r) {
      std::string body;
      r.read_body([&](std::string_view piece) { body.append(piece); });
      std::string shown = body + " |";
      for (const auto& [name, value] : r.trailers()) shown += " " + name + "=" + value;
      shown += " | " + std::to_string(r.headers.size());
      return Response{200, "text/plain", shown};
    });
    struct Case {
      std::string request, status, body;
    };
    const std::vector<Case> cases = {
        {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: x-amz-checksum-crc32\r\n\r\n"
         "5\r\nhello\r\n0\r\nx-amz-checksum-crc32: NhCmhg==\r\nContent-MD5:XUFAKrxLKna5cZ2REBfFkg==\r\n\r\n",
         "HTTP/1.0 200 OK", "hello | x-amz-checksum-crc32=NhCmhg== Content-MD5=XUFAKrxLKna5cZ2REBfFkg== | 2"},
        {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.0 200 OK",
         "hello | | 1"},
        {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.0 200 OK", "hello | | 1"},
        {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nx-pad: " +
             std::string(300 << 10, 'p') + "\r\n\r\n",
         "HTTP/1.0 400 Bad Request", ""},
        {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(300 << 10, 'e') +
             "\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.0 400 Bad Request", ""},
    };
    for (const Case& c : cases) {
      Client cl(srv.port());
      cl.send(c.request);
      const std::string reply = cl.read_all();
      EXPECT_EQ(status_line(reply), c.status) << c.request.substr(0, 60);
      EXPECT_EQ(body_of(reply), c.body) << c.request.substr(0, 60);
    }
  }
}

// A failed handler ends its own request with 500, whatever it threw, and the
// server goes on serving: a library's request to end the program included.
// Each 500 leaves a line naming its cause on standard error, the client
// being told nothing of it.
TEST(HttpServer, HandlerFailuresEndOnlyTheirRequest) {
  testing::internal::CaptureStderr();
  {
    Running srv(quick_options(), [](const Request& r) -> Response {
      if (r.target.starts_with("/error")) throw ValueError("boom");
      if (r.target == "/exit") throw ExitRequest{2};
      if (r.target == "/made") {
        Response made{500, "text/plain", "sorry"};
        made.cause = "the disk said no";
        return made;
      }
      if (r.target == "/told") {
        // The handler named this failure itself (once for what failed).
        Response told{500, "text/plain", "sorry"};
        told.cause = "already said";
        told.cause_told = true;
        return told;
      }
      if (r.target == "/busy") return {503, "", ""};
      return echo(r);
    });
    for (const char* target : {"/error?sig=secret", "/exit", "/made", "/told"}) {
      Client cl(srv.port());
      cl.send(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
      const std::string reply = cl.read_all();
      EXPECT_EQ(status_line(reply), "HTTP/1.0 500 Internal Server Error") << target;
      EXPECT_EQ(reply.find("boom"), std::string::npos);
    }
    Client busy(srv.port());
    busy.send("GET /busy HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(busy.read_all()), "HTTP/1.0 503 Service Unavailable");
    Client after(srv.port());
    after.send("GET /ok HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(after.read_all()), "GET /ok [] -");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: 500 for \"GET /error\" from 127.0.0.1: ValueError: boom\n"), std::string::npos) << err;
  EXPECT_NE(err.find("error: 500 for \"GET /exit\" from 127.0.0.1: the request's work ended with status 2\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("error: 500 for \"GET /made\" from 127.0.0.1: the disk said no\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  EXPECT_EQ(err.find("/busy"), std::string::npos) << err;
  EXPECT_EQ(err.find("/ok"), std::string::npos) << err;
  EXPECT_EQ(err.find("/told"), std::string::npos) << err;
}

TEST(HttpServer, OversizedDeclaredBodyIsRefusedUnread) {
  std::atomic<int> handled{0};
  Running srv(quick_options(), [&](const Request& r) {
    ++handled;
    return echo(r);
  });
  Client cl(srv.port());
  // Only the head goes out; the answer must come without the body.
  cl.send("POST /p HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
  const std::string reply = cl.read_all(3000ms);
  EXPECT_EQ(status_line(reply), "HTTP/1.0 413 Request Entity Too Large");
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServer, ContentLengthIsReadStrictly) {
  // The guard sees a length that is too big to count as the largest count.
  Guard guard = [](const Request& r) -> std::optional<Response> {
    if (r.content_length && *r.content_length == std::numeric_limits<uint64_t>::max())
      return Response{413, "text/plain", "huge"};
    return std::nullopt;
  };
  Running srv(quick_options(), echo, guard);
  struct Case {
    std::string length, status, body;
  };
  const std::vector<Case> cases = {
      {" 2 ", "HTTP/1.0 200 OK", "POST /p [ok] -"},
      {"0002", "HTTP/1.0 200 OK", "POST /p [ok] -"},
      {"+2", "HTTP/1.0 400 Bad Request", ""},
      {"-2", "HTTP/1.0 400 Bad Request", ""},
      {"1_2", "HTTP/1.0 400 Bad Request", ""},
      {"2,2", "HTTP/1.0 400 Bad Request", ""},
      {"", "HTTP/1.0 400 Bad Request", ""},
      {"1000000000000000000000000000000", "HTTP/1.0 413 Request Entity Too Large", "huge"},
      {"18446744073709551616", "HTTP/1.0 413 Request Entity Too Large", "huge"},
  };
  for (const Case& c : cases) {
    Client cl(srv.port());
    cl.send("POST /p HTTP/1.1\r\nContent-Length:" + c.length + "\r\n\r\nok");
    const std::string reply = cl.read_all();
    EXPECT_EQ(status_line(reply), c.status) << c.length;
    EXPECT_EQ(body_of(reply), c.body) << c.length;
  }
}

// A field that holds one value, sent twice, says two things: refused before
// the guard or the handler sees either, whatever the case of its name; a
// list field split over lines, and a service's own fields, pass as the
// service's table says.
TEST(HttpServer, AFieldThatHoldsOneValueSentTwiceIsRefused) {
  bool guarded = false;
  Guard guard = [&guarded](const Request&) -> std::optional<Response> {
    guarded = true;
    return std::nullopt;
  };
  ServerOptions plain = quick_options();
  ServerOptions own = quick_options();
  own.single_headers.push_back("x-tag");
  own.repeated_header_reply = [](std::string_view name) {
    return Response{400, "text/plain", "twice: " + std::string(name)};
  };
  struct Case {
    std::string fields;
    bool own_table;
    std::string status, body;
  };
  const std::string refused = "HTTP/1.0 400 Bad Request";
  const std::vector<Case> cases = {
      {"Range: bytes=0-1\r\nRange: bytes=2-3\r\n", false, refused, "the header Range is given more than once\n"},
      {"range: bytes=0-1\r\nRANGE: bytes=0-1\r\n", false, refused, "the header Range is given more than once\n"},
      {"If-Range: \"a\"\r\nIf-Range: \"a\"\r\n", false, refused, "the header If-Range is given more than once\n"},
      {"Authorization: a\r\nAuthorization: b\r\n", false, refused,
       "the header Authorization is given more than once\n"},
      {"Content-Type: a/b\r\nContent-Type: c/d\r\n", false, refused,
       "the header Content-Type is given more than once\n"},
      {"If-Unmodified-Since: x\r\nIf-Unmodified-Since: y\r\n", false, refused,
       "the header If-Unmodified-Since is given more than once\n"},
      {"Host: a\r\nHost: b\r\n", false, refused, ""},  // the parser's own refusal
      {"Range: bytes=0-1\r\nRange: bytes=2-3\r\n", true, refused, "twice: Range"},
      {"x-tag: 1\r\nx-tag: 2\r\n", true, refused, "twice: x-tag"},
      {"x-tag: 1\r\nx-tag: 2\r\n", false, "HTTP/1.0 200 OK", "GET /p [] 1"},
      {"If-Match: \"a\"\r\nIf-Match: \"b\"\r\n", false, "HTTP/1.0 200 OK", "GET /p [] -"},
      {"Range: bytes=0-1\r\nIf-Range: \"a\"\r\n", false, "HTTP/1.0 200 OK", "GET /p [] -"},
  };
  for (const Case& c : cases) {
    Running srv(c.own_table ? own : plain, echo, guard);
    guarded = false;
    Client cl(srv.port());
    cl.send("GET /p HTTP/1.1\r\n" + c.fields + "\r\n");
    const std::string reply = cl.read_all();
    EXPECT_EQ(status_line(reply), c.status) << c.fields;
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(reply), c.body) << c.fields;
    }
    EXPECT_EQ(guarded, c.status != refused) << c.fields;
  }
}

TEST(HttpServer, StreamedBodyReachesTheSinkInPieces) {
  ServerOptions o = quick_options();
  o.stream_body = true;
  o.max_body_bytes = 1 << 20;
  o.protocol = "HTTP/1.1";
  // Shared with the handler: the stalled request's handler may still take
  // its bytes after the test has ended.
  const auto pieces = std::make_shared<std::atomic<int>>(0);
  Running srv(o, [pieces](const Request& r) {
    std::string got;
    const uint64_t n = r.read_body([&](std::string_view p) {
      ++*pieces;
      got.append(p);
    });
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.read_body([](std::string_view) { ADD_FAILURE() << "read twice"; }), 0u);
    return Response{200, "text/plain", std::to_string(n) + ":" + got.substr(0, 3) + got.substr(got.size() - 3)};
  });
  const std::string data = "abc" + std::string(300'000, 'x') + "xyz";
  {
    Client cl(srv.port());
    cl.send("POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n");
    // The interim answer comes before any body byte was sent.
    std::string interim;
    while (interim.find("\r\n\r\n") == std::string::npos) {
      const std::string more = cl.read_all(300ms);
      if (more.empty()) break;
      interim += more;
    }
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    cl.send(data);
    const std::string reply = cl.read_all();
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(reply), "300006:abcxyz");
    EXPECT_GT(pieces->load(), 1);
  }
  // A body that stalls half-way ends the request unanswered.
  Client stall(srv.port());
  stall.send("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(stall.read_all(5000ms), "");
}

// A body made while it is sent goes out whole with the length its head
// states, and the connection goes on; a producer that fails, writes less or
// more is cut short and the connection closed, so the client never holds a
// complete body; HEAD never runs the producer; a client that leaves stops it.
TEST(HttpServer, StreamedRepliesGoOutWholeOrCutShort) {
  ServerOptions o = quick_options();
  o.protocol = "HTTP/1.1";
  o.keep_alive = true;
  o.methods = {"GET", "HEAD"};
  const std::string piece(100000, 'p');
  std::atomic<int> runs{0};
  std::mutex mu;
  std::condition_variable cv;
  bool left = false;
  Running srv(o, [&](const Request& r) {
    Response resp{200, "text/plain", ""};
    resp.stream_length = r.target == "/endless" ? uint64_t(1) << 40 : 3 * piece.size();
    resp.stream = [&, target = r.target](const std::function<void(std::string_view)>& write) {
      ++runs;
      if (target == "/endless") {
        try {
          while (true) write(piece);
        } catch (const StreamAborted&) {
          // Told under the lock: the test's locals may go once it sees this.
          std::lock_guard<std::mutex> hold(mu);
          left = true;
          cv.notify_all();
        }
        return;
      }
      write(piece);
      write(piece);
      if (target == "/fail") throw std::runtime_error("the decode failed");
      if (target == "/long") write(piece + "x");
      if (target != "/short") write(piece);
    };
    return resp;
  });
  const std::string whole = piece + piece + piece;
  {
    Client cl(srv.port());
    for (int i = 0; i < 2; ++i) {
      cl.send("GET /ok HTTP/1.1\r\n\r\n");
      const std::string reply = cl.read_reply();
      EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
      EXPECT_NE(reply.find("\r\nContent-Length: 300000\r\n"), std::string::npos);
      EXPECT_TRUE(body_of(reply) == whole);
    }
    const int before = runs;
    cl.send("HEAD /ok HTTP/1.1\r\n\r\n");
    const std::string head = cl.read_reply(true);
    EXPECT_NE(head.find("\r\nContent-Length: 300000\r\n"), std::string::npos);
    EXPECT_EQ(runs, before);
  }
  for (const char* target : {"/fail", "/short", "/long"}) {
    Client cl(srv.port());
    cl.send(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
    const std::string reply = cl.read_all();  // until the server closes
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << target;
    EXPECT_NE(reply.find("\r\nContent-Length: 300000\r\n"), std::string::npos) << target;
    EXPECT_LT(body_of(reply).size(), whole.size()) << target;
  }
  {
    Client cl(srv.port());
    cl.send("GET /endless HTTP/1.1\r\n\r\n");
    cl.read_reply(false, 200ms);  // the head and some of the body
  }
  std::unique_lock<std::mutex> hold(mu);
  EXPECT_TRUE(cv.wait_for(hold, 20s, [&] { return left; }));
}

TEST(HttpServer, GuardSeesTheHeadBeforeTheBody) {
  std::atomic<int> handled{0};
  Guard guard = [](const Request& r) -> std::optional<Response> {
    if (constant_time_equals(r.header("Authorization").value_or(""), "Bearer s3cret")) return std::nullopt;
    return Response{401, "application/json", "{\"error\": \"unauthorized\"}"};
  };
  Running srv(quick_options(), [&](const Request& r) {
    ++handled;
    return echo(r);
  }, guard);
  {
    // The body is never sent; the guard must answer on the head alone.
    Client cl(srv.port());
    cl.send("POST /p HTTP/1.1\r\nContent-Length: 10\r\nAuthorization: Bearer wrong\r\n\r\n");
    const std::string reply = cl.read_all(3000ms);
    EXPECT_EQ(status_line(reply), "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(body_of(reply), "{\"error\": \"unauthorized\"}");
  }
  EXPECT_EQ(handled.load(), 0);
  Client cl(srv.port());
  cl.send("POST /p HTTP/1.1\r\nContent-Length: 2\r\nAuthorization: Bearer s3cret\r\n\r\nok");
  EXPECT_EQ(body_of(cl.read_all()), "POST /p [ok] -");
}

TEST(HttpServer, StalledClientsAreCutOffAndOthersServed) {
  Running srv(quick_options(), echo);
  Client head_stall(srv.port());
  head_stall.send("GET / HTTP/1.1\r\nX-Tag:");
  Client body_stall(srv.port());
  body_stall.send("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  // Meanwhile another client is served at once.
  {
    Client cl(srv.port());
    cl.send("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(cl.read_all()), "HTTP/1.0 200 OK");
  }
  // Both stalled connections are closed after their time limit, unanswered.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(head_stall.read_all(10'000ms), "");
  EXPECT_EQ(body_stall.read_all(10'000ms), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 9000ms);
}

// The head and the body each have one deadline, not one per read: a client
// that sends a byte now and then, each well within the limit, is still cut
// off once the whole head or body has taken longer, and so cannot hold its
// connection slot for as long as it likes.
TEST(HttpServer, TricklingClientsMeetOneDeadlinePerHeadAndBody) {
  std::atomic<int> handled{0};
  Running srv(quick_options(), [&](const Request& r) {
    ++handled;
    return echo(r);
  });
  const std::string head = "POST /p HTTP/1.1\r\nContent-Length: 40\r\n\r\n";
  const std::string body(40, 'b');
  // 40 bytes, 50 ms apart: 2 s in all against limits of 1 s.
  auto trickle = [](Client& cl, const std::string& bytes) {
    for (char c : bytes) {
      cl.send(std::string(1, c));
      std::this_thread::sleep_for(50ms);
    }
  };
  std::string head_reply = "unset", body_reply = "unset";
  std::thread slow_head([&] {
    Client cl(srv.port());
    trickle(cl, head.substr(0, 40));
    cl.send(head.substr(40) + body);
    head_reply = cl.read_all(3000ms);
  });
  std::thread slow_body([&] {
    Client cl(srv.port());
    cl.send(head);
    trickle(cl, body);
    body_reply = cl.read_all(3000ms);
  });
  slow_head.join();
  slow_body.join();
  EXPECT_EQ(head_reply, "");
  EXPECT_EQ(body_reply, "");
  EXPECT_EQ(handled.load(), 0);
  // A client that sends at once is served.
  Client cl(srv.port());
  cl.send(head + body);
  EXPECT_EQ(body_of(cl.read_all()), "POST /p [" + body + "] -");
}

// Beyond either cap on open connections, in all or from one address, while
// every open connection is working (its head in, its body being read), a new
// connection gets a short 503 and is closed at once; those already open are
// served as usual.
TEST(HttpServer, ConnectionsBeyondTheCapsAreRefusedWhileAllWork) {
  struct Case {
    size_t total, per_address;
  };
  for (const Case c : {Case{2, 100}, Case{100, 2}}) {
    ServerOptions o = quick_options();
    o.max_open_connections = c.total;
    o.max_connections_per_address = c.per_address;
    o.head_timeout = o.body_timeout = 5000ms;
    o.head_stall_timeout = o.body_stall_timeout = 5000ms;
    Running srv(o, echo);
    Client a(srv.port()), b(srv.port());
    a.send("POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\na");
    b.send("POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nb");
    std::this_thread::sleep_for(200ms);  // lets the server take both in
    Client c3(srv.port());
    EXPECT_EQ(status_line(c3.read_all(3000ms)), "HTTP/1.0 503 Service Unavailable") << c.total;
    a.send("bc");
    b.send("bc");
    EXPECT_EQ(body_of(a.read_all()), "POST /a [abc] -") << c.total;
    EXPECT_EQ(body_of(b.read_all()), "POST /b [bbc] -") << c.total;
  }
}

// At a cap, connections that hold no request in progress give way to a new
// one, the one that has waited longest for a head first: one that never
// sent a byte, one whose head is half-sent, one kept alive after its reply.
// At the cap per address only that address's connections give way; at the
// total cap anyone's. A connection whose body is being read is never
// closed, and every new client is answered (all from 127.0.0.1, as local
// clients of a service on loopback are).
TEST(HttpServer, WaitingConnectionsGiveWayToNewOnesAtTheCaps) {
  struct Case {
    size_t total, per_address;
    std::vector<std::string> give_way;  // in order, one per new client
  };
  const std::vector<Case> cases = {
      {100, 4, {"fresh", "head", "kept", "new0"}},
      {5, 100, {"other", "fresh", "head", "kept"}},
  };
  for (const Case& c : cases) {
    ServerOptions o = quick_options();
    o.max_open_connections = c.total;
    o.max_connections_per_address = c.per_address;
    o.head_timeout = o.body_timeout = 20'000ms;
    o.head_stall_timeout = o.body_stall_timeout = 20'000ms;
    o.keep_alive = true;
    o.protocol = "HTTP/1.1";
    Running srv(o, echo);
    std::map<std::string, std::unique_ptr<Client>> open;
    const auto connect = [&](const std::string& name, const char* source = nullptr) -> Client& {
      open[name] = std::make_unique<Client>(srv.port(), source);
      std::this_thread::sleep_for(50ms);  // taken in in this order
      return *open[name];
    };
    connect("other", "127.0.0.2");
    connect("fresh");
    connect("head").send("GET /h HTTP/1.1\r\n");
    Client& kept = connect("kept");
    kept.send("GET /k HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(kept.read_reply()), "GET /k [] -");
    connect("body").send("POST /b HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc");
    std::this_thread::sleep_for(200ms);
    for (size_t i = 0; i < c.give_way.size(); ++i) {
      const std::string name = "new" + std::to_string(i);
      Client& cl = connect(name);
      cl.send("GET /" + name + " HTTP/1.1\r\n\r\n");
      EXPECT_EQ(body_of(cl.read_reply()), "GET /" + name + " [] -") << c.total << " " << name;
      EXPECT_TRUE(open.at(c.give_way[i])->closed_by_server()) << c.total << " " << c.give_way[i];
      open.erase(c.give_way[i]);
    }
    // What stayed open is served: the body in progress completes, a waiting
    // connection from the other address sends its request.
    open.at("body")->send("def");
    EXPECT_EQ(body_of(open.at("body")->read_reply()), "POST /b [abcdef] -") << c.total;
    if (open.count("other")) {
      open.at("other")->send("GET /o HTTP/1.1\r\n\r\n");
      EXPECT_EQ(body_of(open.at("other")->read_reply()), "GET /o [] -") << c.total;
    }
  }
}

// Sends `bytes` one at a time to every client in turn, `gap` apart per round,
// until `stop` is set or the bytes run out.
void trickle(std::vector<std::unique_ptr<Client>>& clients, const std::string& bytes,
             std::chrono::milliseconds gap, const std::atomic<bool>& stop) {
  for (size_t i = 0; i < bytes.size() && !stop; ++i) {
    for (auto& c : clients) c->send(std::string(1, bytes[i]));
    for (auto waited = 0ms; waited < gap && !stop; waited += 10ms) std::this_thread::sleep_for(10ms);
  }
}

// Connections that are idle (fresh or kept alive after a request), or that
// trickle a head or a body, hold no work slot: with more of them open than
// there are slots, a new client is answered at once, with bodies read whole
// first or streamed to the handler.
TEST(HttpServer, IdleAndSlowClientsHoldNoWorkSlot) {
  for (const bool streamed : {false, true}) {
    ServerOptions o = quick_options();
    o.max_active_requests = 8;
    o.head_timeout = o.body_timeout = 20'000ms;
    o.stream_body = streamed;
    o.keep_alive = true;
    o.protocol = "HTTP/1.1";
    o.max_body_bytes = 1 << 20;
    Running srv(o, [](const Request& r) {
      uint64_t n = r.read_body([](std::string_view) {});
      return Response{200, "text/plain", r.target + " " + std::to_string(n)};
    });
    std::vector<std::unique_ptr<Client>> idle, kept, heads, bodies;
    // More idle connections than the default number of work slots.
    for (int i = 0; i < 72; ++i) idle.push_back(std::make_unique<Client>(srv.port()));
    for (int i = 0; i < 8; ++i) {
      kept.push_back(std::make_unique<Client>(srv.port()));
      kept.back()->send("GET /k HTTP/1.1\r\n\r\n");
      EXPECT_EQ(body_of(kept.back()->read_reply()), "/k 0");
    }
    for (int i = 0; i < 8; ++i) {
      heads.push_back(std::make_unique<Client>(srv.port()));
      heads.back()->send("GET /h HTTP/1.1\r\nX-Tag: ");
      bodies.push_back(std::make_unique<Client>(srv.port()));
      bodies.back()->send("POST /b HTTP/1.1\r\nContent-Length: 500000\r\n\r\nabc");
    }
    std::atomic<bool> stop{false};
    std::thread head_trickle([&] { trickle(heads, std::string(200, 'h'), 100ms, stop); });
    std::thread body_trickle([&] { trickle(bodies, std::string(200, 'b'), 100ms, stop); });
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      Client cl(srv.port());
      cl.send("GET /new HTTP/1.1\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(body_of(cl.read_all(5000ms)), "/new 0") << streamed;
      // Far above what an answer takes; a lock-out waits for a time limit.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms) << streamed;
    }
    stop = true;
    head_trickle.join();
    body_trickle.join();
  }
}

// Only requests being handled count against max_active_requests: one more
// gets 503 while they run. A streamed body's handler gives its slot back
// while it waits for body bytes, and takes one again when they come.
TEST(HttpServer, WorkSlotsAreHeldOnlyWhileHandling) {
  ServerOptions o = quick_options();
  o.max_active_requests = 1;
  o.stream_body = true;
  o.max_body_bytes = 1 << 20;
  o.head_timeout = o.body_timeout = 20'000ms;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  Running srv(o, [&](const Request& r) {
    if (r.target == "/block") {
      std::unique_lock<std::mutex> lock(mu);
      ++blocked;
      cv.wait(lock, [&] { return release; });
    }
    const uint64_t n = r.read_body([](std::string_view) {});
    return Response{200, "text/plain", r.target + " " + std::to_string(n)};
  });
  {
    // A handler at work holds the only slot: another request gets 503.
    Client busy(srv.port());
    busy.send("GET /block HTTP/1.1\r\n\r\n");
    while (blocked.load() == 0) std::this_thread::sleep_for(5ms);
    Client other(srv.port());
    other.send("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(other.read_all()), "HTTP/1.0 503 Service Unavailable");
    {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    cv.notify_all();
    EXPECT_EQ(body_of(busy.read_all()), "/block 0");
  }
  // More than a piece of the body, then a pause: the handler has started
  // and waits for the rest without the slot.
  const std::string body(200'000, 'z');
  Client upload(srv.port());
  upload.send("POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body.substr(0, 100'000));
  std::this_thread::sleep_for(300ms);
  {
    Client cl(srv.port());
    cl.send("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(cl.read_all()), "/x 0");
  }
  upload.send(body.substr(100'000));
  EXPECT_EQ(body_of(upload.read_all()), "/up 200000");
}

// A handler learns that its client has gone (closed, or reset), and one
// whose client waits, with the next request's bytes already sent, or with a
// body still unread, does not think so.
TEST(HttpServer, HandlersLearnThatTheirClientHasGone) {
  ServerOptions o = quick_options();
  o.head_timeout = o.body_timeout = 20'000ms;
  o.keep_alive = true;
  std::atomic<int> started{0}, saw_gone{0};
  std::atomic<bool> stay_checked{false};
  Running srv(o, [&](const Request& r) {
    ++started;
    if (r.target == "/stay") {
      // Asked repeatedly while the client waits: never gone.
      for (int i = 0; i < 20; ++i) {
        if (r.client_gone()) return Response{500, "text/plain", "gone?"};
        std::this_thread::sleep_for(10ms);
      }
      stay_checked = true;
      return Response{200, "text/plain", "stayed"};
    }
    // Waits (bounded, so that a fault fails the test instead of hanging it)
    // until the client is seen gone.
    for (int i = 0; i < 2000 && !r.client_gone(); ++i) std::this_thread::sleep_for(5ms);
    if (r.client_gone()) ++saw_gone;
    return Response{200, "text/plain", "late"};
  });
  EXPECT_FALSE(Request{}.client_gone());
  {
    Client c(srv.port());
    c.send("GET /stay HTTP/1.1\r\n\r\nGET /stay HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(c.read_reply()), "stayed");
    EXPECT_EQ(body_of(c.read_reply()), "stayed");
  }
  EXPECT_TRUE(stay_checked.load());
  {
    // A request with a body the handler never reads.
    Client c(srv.port());
    c.send("POST /stay HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde");
    EXPECT_EQ(body_of(c.read_reply()), "stayed");
  }
  for (const bool reset : {false, true}) {
    const int before = saw_gone.load();
    const int begun = started.load();
    {
      Client c(srv.port());
      c.send("GET /wait HTTP/1.1\r\n\r\n");
      while (started.load() == begun) std::this_thread::sleep_for(5ms);
      if (reset) c.reset();
    }
    for (int i = 0; i < 2000 && saw_gone.load() == before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(saw_gone.load(), before + 1) << (reset ? "reset" : "closed");
  }
}

// A pause between bytes longer than the stall limit closes the connection
// unanswered, long before the whole-head and whole-body limits; bytes that
// keep coming within it are read to the end.
TEST(HttpServer, StallLimitsCutOffPausedClients) {
  for (const bool streamed : {false, true}) {
    ServerOptions o = quick_options();
    o.head_timeout = o.body_timeout = 30'000ms;
    o.head_stall_timeout = o.body_stall_timeout = 400ms;
    o.stream_body = streamed;
    Running srv(o, [](const Request& r) {
      std::string got;
      r.read_body([&](std::string_view p) { got.append(p); });
      return Response{200, "text/plain", got};
    });
    const auto t0 = std::chrono::steady_clock::now();
    Client head(srv.port()), body(srv.port());
    head.send("GET / HTTP/1.1\r\nX-Tag:");
    body.send("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_EQ(head.read_all(10'000ms), "") << streamed;
    EXPECT_EQ(body.read_all(10'000ms), "") << streamed;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8000ms) << streamed;
    // 10 body bytes 100 ms apart: each pause within the limit.
    Client steady(srv.port());
    steady.send("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
    for (char c : std::string("0123456789")) {
      std::this_thread::sleep_for(100ms);
      steady.send(std::string(1, c));
    }
    EXPECT_EQ(body_of(steady.read_all()), "0123456789") << streamed;
  }
}

// The connection settings can be given in the environment; a value that is
// not a positive number stops the server from starting.
TEST(HttpServer, ConnectionSettingsFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"QV5_HTTP_MAX_CONNECTIONS", "1", true},          {"QV5_HTTP_MAX_CONNECTIONS", "0", false},
      {"QV5_HTTP_MAX_CONNECTIONS_PER_ADDRESS", "x", false}, {"QV5_HTTP_MAX_ACTIVE_REQUESTS", "-3", false},
      {"QV5_HTTP_HEAD_STALL_SECONDS", "2", true},       {"QV5_HTTP_BODY_STALL_SECONDS", "1.5", false},
  };
  for (const Case& c : cases) {
    ::setenv(c.name, c.value, 1);
    if (c.ok) {
      EXPECT_NO_THROW(Server(quick_options(), echo)) << c.name << "=" << c.value;
    } else {
      EXPECT_THROW(Server(quick_options(), echo), SettingError) << c.name << "=" << c.value;
    }
    ::unsetenv(c.name);
  }
  // One connection at most: while it works (its body being read), the
  // second is closed at once.
  ::setenv("QV5_HTTP_MAX_CONNECTIONS", "1", 1);
  ServerOptions o = quick_options();
  o.body_timeout = o.body_stall_timeout = 5000ms;
  Running srv(o, echo);
  ::unsetenv("QV5_HTTP_MAX_CONNECTIONS");
  Client a(srv.port());
  a.send("POST /a HTTP/1.1\r\nContent-Length: 1\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  Client b(srv.port());
  EXPECT_EQ(status_line(b.read_all(3000ms)), "HTTP/1.0 503 Service Unavailable");
  a.send("x");
  EXPECT_EQ(body_of(a.read_all()), "POST /a [x] -");
}

TEST(HttpServer, BindsLoopbackByDefaultAndStops) {
  Server server(quick_options(), echo);
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.address(), "127.0.0.1");
  std::thread t([&] { server.run(); });
  {
    Client cl(server.port());
    ASSERT_TRUE(cl.connected());
    cl.send("GET /h HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(cl.read_all()), "GET /h [] -");
  }
  server.stop();
  t.join();  // run() returns after stop()
  EXPECT_TRUE(is_loopback_address("127.0.0.1"));
  EXPECT_TRUE(is_loopback_address("::1"));
  EXPECT_FALSE(is_loopback_address("0.0.0.0"));
  EXPECT_FALSE(is_loopback_address("localhost"));
  EXPECT_THROW(Server(ServerOptions{.host = "not-an-address"}, echo), std::exception);
  // A port that is taken cannot be bound twice.
  Server first(quick_options(), echo);
  ServerOptions again = quick_options();
  again.port = first.port();
  EXPECT_THROW(Server(again, echo), std::exception);
}

TEST(HttpServer, LogsOneLinePerRequestWhenAsked) {
  ServerOptions o = quick_options();
  o.log_requests = true;
  const std::string out = test::capture_stdout([&] {
    Running srv(o, echo);
    for (const char* req : {"GET /one HTTP/1.1\r\n\r\n", "PUT /two HTTP/1.1\r\n\r\n"}) {
      Client cl(srv.port());
      cl.send(req);
      cl.read_all();
    }
  });
  EXPECT_EQ(out, "127.0.0.1 \"GET /one\" 200 13\n127.0.0.1 \"PUT /two\" 501 0\n");
}

// The name of a refusal, as the form in the tests below writes it.
std::string refusal_name(Refusal refusal) {
  switch (refusal) {
    case Refusal::head_too_large: return "head_too_large";
    case Refusal::bad_head: return "bad_head";
    case Refusal::bad_length: return "bad_length";
    case Refusal::unknown_coding: return "unknown_coding";
    case Refusal::repeated_header: return "repeated_header";
    case Refusal::method: return "method";
    case Refusal::body_too_large: return "body_too_large";
    case Refusal::bad_body: return "bad_body";
    case Refusal::busy: return "busy";
  }
  return "?";
}

// A form for the routes under /form: method, target, which refusal, why.
std::optional<Response> form_of_form_routes(const Request& req, Refusal refusal, int status,
                                            const std::string& why) {
  if (req.target.rfind("/form", 0) != 0) return std::nullopt;
  return Response{status, "text/x-form", req.method + " " + req.target + " " + refusal_name(refusal) + ": " + why};
}

// A route that answers its errors in a form of its own gets the layer's own
// refusals, made before its handler runs, in that form: each reaches the
// service's refusal_form with the request's method and target, which
// refusal it is, its status and a sentence; a route the service leaves to
// the layer gets the plain reply. A request line the parser refuses (an
// unknown version, a word too many) or a head too large to parse still
// names its route, when its request line came whole; a HEAD gets no body.
TEST(HttpServer, TheLayersRefusalsTakeTheFormOfTheRoute) {
  ServerOptions o = quick_options();
  o.methods = {"GET", "POST", "PUT"};
  o.refusal_form = form_of_form_routes;
  Running srv(o, echo);
  struct Case {
    std::string request, status, body;
  };
  const std::string twice = "the header Range is given more than once";
  const std::string large = "the request body is too large";
  const std::string malformed = "the request head is malformed";
  const std::string too_large = "the request head is too large";
  std::string many;
  for (int i = 0; many.size() < 16 * 1024; ++i) many += "X-F" + std::to_string(i) + ": v\r\n";
  const std::string long_line = "X-Long: " + std::string(9 * 1024, 'a') + "\r\n";
  const std::vector<Case> cases = {
      {"GET /form HTTP/1.1\r\nRange: bytes=0-1\r\nRange: bytes=2-3\r\n\r\n", "400 Bad Request",
       "GET /form repeated_header: " + twice},
      {"GET /other HTTP/1.1\r\nRange: bytes=0-1\r\nRange: bytes=2-3\r\n\r\n", "400 Bad Request", twice + "\n"},
      {"PUT /form?x=1 HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501 Not Implemented",
       "PUT /form?x=1 unknown_coding: the request body's transfer coding is not one this server can undo"},
      {"PUT /other HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501 Not Implemented", ""},
      {"POST /form HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", "400 Bad Request",
       "POST /form bad_length: the request's Content-Length is not one whole number of bytes"},
      {"GET /form HTTP/1.1\r\nNo colon here\r\n\r\n", "400 Bad Request", "GET /form bad_head: " + malformed},
      {"PATCH /form HTTP/1.1\r\n\r\n", "501 Not Implemented", "PATCH /form method: the method PATCH is not served here"},
      {"POST /form HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", "413 Request Entity Too Large",
       "POST /form body_too_large: " + large},
      {"POST /form HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'x') +
           "\r\n0\r\n\r\n",
       "413 Request Entity Too Large", "POST /form body_too_large: " + large},
      {"POST /form HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400 Bad Request",
       "POST /form bad_body: the request body ended early or is malformed"},
      // Request lines the parser refuses, and heads it never reads.
      {"GET /form HTTP/9.9\r\n\r\n", "400 Bad Request", "GET /form bad_head: " + malformed},
      {"GET /other HTTP/9.9\r\n\r\n", "400 Bad Request", ""},
      {"POST /form?q HTTP/1.1 extra\r\n\r\n", "400 Bad Request", "POST /form?q bad_head: " + malformed},
      {"GET /form\r\n\r\n", "400 Bad Request", "GET /form bad_head: " + malformed},
      {"GET /form HTTP/1.1\r\n" + long_line + "\r\n", "431 Request Header Fields Too Large",
       "GET /form head_too_large: " + too_large},
      {"GET /form HTTP/1.1\r\n" + many + "\r\n", "431 Request Header Fields Too Large",
       "GET /form head_too_large: " + too_large},
      {"GET /other HTTP/1.1\r\n" + many + "\r\n", "431 Request Header Fields Too Large", ""},
      // No whole request line, or words that cannot be a method and a
      // target: no route is named.
      {"GET /form" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\n\r\n", "431 Request Header Fields Too Large", ""},
      {"GE(T /form HTTP/9.9\r\n\r\n", "400 Bad Request", ""},
      {"GET /fo\x01rm HTTP/9.9\r\n\r\n", "400 Bad Request", ""},
      {"GET  /form HTTP/9.9\r\n\r\n", "400 Bad Request", ""},
  };
  for (const Case& c : cases) {
    Client cl(srv.port());
    cl.send(c.request);
    const std::string reply = cl.read_all();
    EXPECT_EQ(status_line(reply), "HTTP/1.0 " + c.status) << c.request.substr(0, 60);
    EXPECT_EQ(body_of(reply), c.body) << c.request.substr(0, 60);
  }
  // A HEAD is told how long the formed reply is, and gets no body.
  for (const std::string& request : {std::string("HEAD /form HTTP/1.1\r\n\r\n"),
                                     std::string("HEAD /form HTTP/2\r\n\r\n"),
                                     "HEAD /form HTTP/1.1\r\n" + many + "\r\n"}) {
    Client cl(srv.port());
    cl.send(request);
    const std::string reply = cl.read_all();
    EXPECT_NE(reply.find("\r\nContent-Type: text/x-form\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
    EXPECT_EQ(body_of(reply), "") << request.substr(0, 30);
  }
}

// A request line the layer cannot read may be a HEAD's: unless it visibly
// starts with another method, its refusal, formed or not, carries no body
// and states none, since a HEAD's client would read a body as the start of
// the next reply. A line that starts with another method keeps the form.
TEST(HttpServer, ARefusalOfAnUnreadLineCarriesNoBodyUnlessItIsNoHead) {
  ServerOptions o = quick_options();
  o.refusal_form = [](const Request&, Refusal, int status, const std::string& why) -> std::optional<Response> {
    Response r{status, "text/x-form", "formed: " + why};
    r.headers = {{"X-Formed", "yes"}};
    return r;
  };
  Running srv(o, echo);
  const std::string long_target = "/x" + std::string(9 * 1024, 'a');
  struct Case {
    std::string request, status;
    bool bare;
  };
  const std::string bad = "400 Bad Request", large = "431 Request Header Fields Too Large";
  const std::vector<Case> cases = {
      {"HEAD " + long_target + " HTTP/1.1\r\n\r\n", large, true},
      {"HEAD\t/x HTTP/1.1\r\n\r\n", bad, true},
      {"HEAD /x" + std::string(1, '\0') + "y HTTP/1.1\r\n\r\n", bad, true},
      {"HEAD" + std::string(1, '\0') + "/x HTTP/1.1\r\n\r\n", bad, true},
      {"HEAD  /x HTTP/1.1\r\n\r\n", bad, true},
      // No method can be told: a word that never ends, or a mark in it.
      {std::string(9 * 1024, 'H') + "\r\n\r\n", large, true},
      {"GE(T /x HTTP/1.1\r\n\r\n", bad, true},
      {"\x01 /x HTTP/1.1\r\n\r\n", bad, true},
      // Another method, even one that begins with HEAD's letters.
      {"GET " + long_target + " HTTP/1.1\r\n\r\n", large, false},
      {"GET\t/x HTTP/1.1\r\n\r\n", bad, false},
      {"GET  /x HTTP/1.1\r\n\r\n", bad, false},
      {"HEADS  /x HTTP/1.1\r\n\r\n", bad, false},
  };
  for (const Case& c : cases) {
    Client cl(srv.port());
    cl.send(c.request);
    const std::string reply = cl.read_all();
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    EXPECT_EQ(status_line(reply), "HTTP/1.0 " + c.status) << c.request.substr(0, 30);
    EXPECT_NE(head.find("\r\nX-Formed: yes\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    if (c.bare) {
      EXPECT_NE(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
      EXPECT_EQ(body_of(reply), "") << c.request.substr(0, 30);
    } else {
      EXPECT_NE(head.find("\r\nContent-Type: text/x-form\r\n"), std::string::npos) << head;
      EXPECT_EQ(body_of(reply).rfind("formed: ", 0), 0u) << c.request.substr(0, 30);
    }
  }
}

// Every work slot taken: the request that finds none is refused in its
// route's form too.
TEST(HttpServer, ABusyRefusalTakesTheFormOfTheRoute) {
  ServerOptions o = quick_options();
  o.max_active_requests = 1;
  o.head_timeout = o.body_timeout = 20'000ms;
  o.refusal_form = form_of_form_routes;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, blocked = false;
  Running srv(o, [&](const Request& r) {
    if (r.target == "/block") {
      std::unique_lock<std::mutex> lock(mu);
      blocked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return Response{200, "text/plain", r.target};
  });
  Client holder(srv.port());
  holder.send("GET /block HTTP/1.1\r\n\r\n");
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return blocked; });
  }
  for (const char* target : {"/form/x", "/other"}) {
    Client cl(srv.port());
    cl.send(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
    const std::string reply = cl.read_all();
    EXPECT_EQ(status_line(reply), "HTTP/1.0 503 Service Unavailable");
    EXPECT_EQ(body_of(reply), target == std::string("/other") ? ""
                                                              : "GET /form/x busy: every worker is busy; please retry");
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(body_of(holder.read_all()), "/block");
}

TEST(HttpServer, RequestHeadReader) {
  using detail::HeadFault;
  struct Case {
    std::string head;
    HeadFault fault;
    std::string method, target;
    size_t headers;
    std::optional<uint64_t> length;
  };
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  const std::vector<Case> cases = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n", HeadFault::none, "GET", "/a?b=1", 2, std::nullopt},
      {"POST /q HTTP/1.0\r\nContent-Length: 0012\r\n\r\n", HeadFault::none, "POST", "/q", 1, 12},
      {"POST /q HTTP/1.1\r\ncontent-length: 99999999999999999999999\r\n\r\n", HeadFault::none, "POST", "/q",
       1, most},
      {"POST /q HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", HeadFault::bad_length, "", "", 0, std::nullopt},
      {"POST /q HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HeadFault::bad_length, "", "",
       0, std::nullopt},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", HeadFault::malformed, "", "", 0, std::nullopt},
      {"GET / HTTP/9\r\n\r\n", HeadFault::malformed, "", "", 0, std::nullopt},
      {"\r\n\r\n", HeadFault::malformed, "", "", 0, std::nullopt},
      {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadFault::none, "PUT", "/", 1, std::nullopt},
      {"PUT / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", HeadFault::malformed, "", "", 0, std::nullopt},
      {"PUT / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", HeadFault::malformed, "", "", 0, std::nullopt},
      {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked;x=1\r\n\r\n", HeadFault::malformed, "", "", 0, std::nullopt},
      {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", HeadFault::malformed,
       "", "", 0, std::nullopt},
      {"PUT / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", HeadFault::unknown_coding,
       "", "", 0, std::nullopt},
      {"PUT / HTTP/1.1\r\nTransfer-Encoding: x-custom , chunked\r\n\r\n", HeadFault::unknown_coding, "", "", 0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    Request req;
    EXPECT_EQ(detail::parse_request_head(c.head, req), c.fault) << c.head;
    EXPECT_EQ(req.method, c.method) << c.head;
    EXPECT_EQ(req.target, c.target) << c.head;
    EXPECT_EQ(req.headers.size(), c.headers) << c.head;
    EXPECT_EQ(req.content_length, c.length) << c.head;
  }
}

// The reply without its Date line, which changes with the clock.
std::string without_date(const std::string& reply) {
  const size_t at = reply.find("\r\nDate: ");
  if (at == std::string::npos) return reply;
  return reply.substr(0, at) + reply.substr(reply.find("\r\n", at + 2));
}

TEST(HttpServer, HeaderLinesInTheirOrderAndHeadWithoutBody) {
  ServerOptions o = quick_options();
  o.methods = {"GET", "HEAD"};
  auto shared = std::make_shared<const std::string>("0123456789");
  Running srv(o, [shared](const Request& r) {
    Response out{200, "", "whole"};
    if (r.target == "/typed") out = Response{404, "text/html", "<p>gone</p>"};
    if (r.target == "/last") {
      out = Response{206, "", "ab"};
      out.headers = {{"Content-Range", "bytes 0-1/5"}, {"Accept-Ranges", "bytes"}};
      out.length_last = true;
    }
    if (r.target == "/first") out.headers = {{"Accept-Ranges", "bytes"}, {"X-Two", "2"}};
    if (r.target == "/shared") {
      out.shared_body = shared;
      out.body_view = std::string_view(*shared).substr(3, 4);
    }
    return out;
  });
  struct Case {
    std::string method, target, reply;
  };
  const std::string tail = "Connection: close\r\n\r\n";
  const std::vector<Case> cases = {
      {"GET", "/plain", "HTTP/1.0 200 OK\r\nServer: qv5\r\nContent-Length: 5\r\n" + tail + "whole"},
      {"HEAD", "/plain", "HTTP/1.0 200 OK\r\nServer: qv5\r\nContent-Length: 5\r\n" + tail},
      {"GET", "/first",
       "HTTP/1.0 200 OK\r\nServer: qv5\r\nContent-Length: 5\r\nAccept-Ranges: bytes\r\nX-Two: 2\r\n" + tail +
           "whole"},
      {"GET", "/last",
       "HTTP/1.0 206 Partial Content\r\nServer: qv5\r\nContent-Range: bytes 0-1/5\r\nAccept-Ranges: bytes\r\n"
       "Content-Length: 2\r\n" + tail + "ab"},
      {"HEAD", "/last",
       "HTTP/1.0 206 Partial Content\r\nServer: qv5\r\nContent-Range: bytes 0-1/5\r\nAccept-Ranges: bytes\r\n"
       "Content-Length: 2\r\n" + tail},
      {"HEAD", "/typed",
       "HTTP/1.0 404 Not Found\r\nServer: qv5\r\nContent-Type: text/html\r\nContent-Length: 11\r\n" + tail},
      {"GET", "/shared", "HTTP/1.0 200 OK\r\nServer: qv5\r\nContent-Length: 4\r\n" + tail + "3456"},
  };
  for (const Case& c : cases) {
    Client cl(srv.port());
    cl.send(c.method + " " + c.target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(without_date(cl.read_all()), c.reply) << c.method << " " << c.target;
  }
}

TEST(HttpServer, Helpers) {
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
  EXPECT_FALSE(constant_time_equals("", "a"));
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(431), "Request Header Fields Too Large");
}

}  // namespace
}  // namespace qv5::http
