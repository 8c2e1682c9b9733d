// The built s3_read_gateway program: its start-up lines and refusals, the
// layer's admission of bodies and methods, HEAD parity and the counters,
// seen through a raw loopback client.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "services/s3_common/s3_common.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::s3 {
namespace {

using test::TempDir;

// The build supplies QV5_BIN_DIR as a macro; wrapping it in std::string lets the program name be
// appended whether or not the macro is a bare literal.
const std::string GATEWAY = std::string(QV5_BIN_DIR) + "/s3_read_gateway";

// The gateway over a root holding the 10-byte plain object ten.bin, its
// port read from its first line.
class Serving {
 public:
  // Starts the program and learns its port from its own output. `extra` follows the default
  // arguments, and the bare credential names follow the caller's `env` entries;
  // StartUpLinesAndStop expects values given there to still take effect. A start that prints no
  // address leaves port_ at 0, so each test asserts on the port before sending anything.
  explicit Serving(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    root_.write("ten.bin", "0123456789");
    // Port 0 makes the system pick a free port, so tests running side by side don't collide; the
    // real number is known only from the first line.
    std::vector<std::string> args = {"serve", root_.dir(), "--port", "0", "--cache", cache_.path("c")};
    args.insert(args.end(), extra.begin(), extra.end());
    env.push_back("QV5_S3_ACCESS_KEY");
    env.push_back("QV5_S3_SECRET_KEY");
    std::vector<std::string> full = env;
    program_.emplace(GATEWAY, args, full);
    // These two reads consume the start-up lines in the order printed, so stop() later returns
    // only what was written after them.
    first_ = program_->line();
    second_ = program_->line();
    // Searching from the end finds the address itself even if the root directory's path, printed
    // earlier in the line, held the same text.
    const size_t at = first_.rfind(" at http://");
    if (at == std::string::npos) return;
    const std::string url = first_.substr(at + 4);
    port_ = static_cast<uint16_t>(std::atoi(url.substr(url.rfind(':') + 1).c_str()));
  }
  uint16_t port() const { return port_; }
  const std::string& first() const { return first_; }
  const std::string& second() const { return second_; }
  const TempDir& root() const { return root_; }
  test::ProgramResult stop() { return program_->finish(SIGINT); }

  // One request on a connection of its own, which the client asks to close.
  std::string exchange(std::string raw) const {
    // The header goes right after the request line, so it works for requests with no headers of
    // their own: "GET /a HTTP/1.1\r\n\r\n" becomes the request line, Connection: close, then the
    // blank line. `raw` must contain a CRLF.
    raw.insert(raw.find("\r\n") + 2, "Connection: close\r\n");
    test::LoopbackClient c(port_);
    c.send(raw);
    return c.read_all();
  }

 private:
  // Declared before program_, so both directories are destroyed after it and outlive the process
  // that uses them.
  TempDir root_{"qv5-s3p-root-"}, cache_{"qv5-s3p-cache-"};
  // Optional because the arguments must be assembled in the constructor body before the process
  // can be started.
  std::optional<test::ServiceProgram> program_;
  std::string first_, second_;
  uint16_t port_ = 0;
};

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
// Returns everything after the first blank line, so further replies on the same connection would
// show up in the result. A reply with no blank line gives an empty string, the same as an empty
// body.
std::string body_of(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}
std::string head_of(const std::string& reply) {
  std::string h = reply.substr(0, reply.find("\r\n\r\n"));
  // Without the Date and Last-Modified lines, which change with the clock.
  for (const char* name : {"\r\nDate: ", "\r\nLast-Modified: "}) {
    // The leading CRLF in each name ties the match to the start of a header line.
    const size_t at = h.find(name);
    // Cuts from the CRLF before the name up to the CRLF ending that line, so its neighbours stay
    // separated by exactly one. This relies on another header following, since the block's final
    // CRLF was already removed; here the Connection line comes last.
    if (at != std::string::npos) h = h.substr(0, at) + h.substr(h.find("\r\n", at + 2));
  }
  return h;
}

TEST(S3GatewayProgram, StartUpLinesAndStop) {
  Serving s({}, {"QV5_S3_ACCESS_KEY=AK", "QV5_S3_SECRET_KEY=SK"});
  ASSERT_NE(s.port(), 0) << s.first();
  const std::string port = std::to_string(s.port());
  EXPECT_EQ(s.first(), "QV-5 S3 gateway: bucket 'qv5' over " + s.root().dir() + " at http://127.0.0.1:" + port +
                           " (auth=SigV4)");
  // The keys are printed as literal dots, so the line can be shown without revealing AK or SK.
  EXPECT_EQ(s.second(), "  DuckDB: CREATE SECRET (TYPE S3, KEY_ID ..., SECRET ..., ENDPOINT '127.0.0.1:" + port +
                            "', USE_SSL false, URL_STYLE 'path');");
  // With credentials set, even a read of an existing object is refused when it carries no
  // signature.
  EXPECT_EQ(body_of(s.exchange("GET /qv5/ten.bin HTTP/1.1\r\nHost: x\r\n\r\n")),
            xml_error("AccessDenied", "missing SigV4 Authorization header"));
  const test::ProgramResult r = s.stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\nstopped\n");
  EXPECT_EQ(r.out.find("SK"), std::string::npos);
}

TEST(S3GatewayProgram, RefusalsAtStartUp) {
  TempDir root;
  struct Case {
    std::vector<std::string> args, env;
    int status;
    std::string err;
  };
  // The first two rows each supply half of the key pair, once by flag and once by environment, so
  // both sources must pass the same check. The "--port x" row comes after the default "--port 0",
  // so a later bad value must still be rejected.
  const std::vector<Case> cases = {
      {{"--access-key", "AK"}, {}, 2, "access_key and secret_key must be set together"},
      {{}, {"QV5_S3_SECRET_KEY=SK"}, 2, "access_key and secret_key must be set together"},
      {{"--host", "0.0.0.0"}, {}, 2, "refusing to bind non-loopback host without credentials"},
      {{"--port", "x"}, {}, 2, "usage:"},
      {{"--verbose"}, {}, 2, "usage:"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"serve", root.dir(), "--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = {"QV5_S3_ACCESS_KEY", "QV5_S3_SECRET_KEY"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const test::ProgramResult r = test::run_program(GATEWAY, args, "", env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Nothing on standard output means the refusal came before the address line was announced.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(test::run_program(GATEWAY, {}).status, 2);
}

TEST(S3GatewayProgram, AdmissionBeforeAnyBodyByte) {
  Serving s;
  ASSERT_NE(s.port(), 0) << s.first();
  EXPECT_NE(s.first().find("(auth=OFF (anonymous, loopback only))"), std::string::npos);
  const std::string read_only = xml_error("MethodNotAllowed", "this gateway is a read-only cold tier");
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  // Content-Length must be plain digits: letters and either sign give 400. 1048577 is one byte
  // over the 1 MiB cap and is sent with no body, so the 413 must come from the header alone. The
  // small chunked select passes admission and fails later with 409, because ten.bin is a plain
  // object. The xselect row shows that the parameter name must match whole: it is answered with
  // the object, not treated as a select.
  const std::vector<Case> cases = {
      {"PUT /qv5/x HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 405 Method Not Allowed", read_only},
      {"DELETE /qv5/ten.bin HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", read_only},
      {"POST /qv5/ten.bin HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 405 Method Not Allowed", read_only},
      {"POST /qv5/ten.bin?select HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request",
       xml_error("InvalidArgument", "content-length")},
      {"POST /qv5/ten.bin?select HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       xml_error("InvalidArgument", "content-length")},
      {"POST /qv5/ten.bin?select HTTP/1.1\r\nContent-Length: +5\r\n\r\n", "HTTP/1.1 400 Bad Request",
       xml_error("InvalidArgument", "content-length")},
      {"POST /qv5/ten.bin?select HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "HTTP/1.1 413 Request Entity Too Large",
       xml_error("EntityTooLarge", "select body")},
      {"POST /qv5/ten.bin?select HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 409 Conflict", R"({"error": "object is not backed by a queryable QV-5 file"})"},
      {"POST /qv5/ten.bin?xselect=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "0123456789"},
      {"OPTIONS /qv5/ten.bin HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented",
       xml_error("NotImplemented", "the method OPTIONS is not served here")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string reply = s.exchange(c.request);
    EXPECT_EQ(status_line(reply), c.status);
    EXPECT_EQ(body_of(reply), c.body);
  }
  // A chunked select body beyond the cap is refused as well.
  std::string big = "POST /qv5/ten.bin?select HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(65536, ' ');
  // Hex 10000 is 65536 bytes, so 17 chunks total 1114112, while 16 would be exactly 1048576. No
  // single chunk exceeds the cap and no length is declared, so the total has to be tallied as
  // chunks arrive.
  for (int i = 0; i < 17; ++i) big += "10000\r\n" + chunk + "\r\n";
  big += "0\r\n\r\n";
  EXPECT_EQ(status_line(s.exchange(big)), "HTTP/1.1 413 Request Entity Too Large");
  // Refusals moved no counter; the xselect read did.
  const std::string stats = body_of(s.exchange("GET /_qv5/stats HTTP/1.1\r\n\r\n"));
  EXPECT_NE(stats.find("\"objects_served\": 1, \"bytes_served\": 10, \"selects\": 0"), std::string::npos) << stats;
}

TEST(S3GatewayProgram, HeadMirrorsGet) {
  Serving s;
  ASSERT_NE(s.port(), 0) << s.first();
  // The three cases are the whole object, a range inside it, and a range starting past its 10
  // bytes, so success, partial and unsatisfiable replies are all compared.
  for (const std::string& extra : {std::string(), std::string("Range: bytes=2-5\r\n"), std::string("Range: bytes=20-\r\n")}) {
    SCOPED_TRACE(extra);
    const std::string get = s.exchange("GET /qv5/ten.bin HTTP/1.1\r\n" + extra + "\r\n");
    const std::string head = s.exchange("HEAD /qv5/ten.bin HTTP/1.1\r\n" + extra + "\r\n");
    EXPECT_EQ(head_of(head), head_of(get));
    EXPECT_EQ(body_of(head), "");
  }
  const std::string get = s.exchange("GET /qv5/ten.bin HTTP/1.1\r\nRange: bytes=2-5\r\n\r\n");
  // The range is inclusive, so 2-5 is 4 bytes, while the ETag is still the MD5 of all 10 bytes.
  EXPECT_EQ(head_of(get), "HTTP/1.1 206 Partial Content\r\nServer: qv5-s3\r\nContent-Type: binary/octet-stream\r\n"
                          "Content-Length: 4\r\nETag: \"" + md5_hex("0123456789") +
                              "\"\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 2-5/10\r\nConnection: close");
  EXPECT_EQ(body_of(get), "2345");
  const std::string missing = s.exchange("HEAD /qv5/nothing HTTP/1.1\r\n\r\n");
  // The HEAD reply announces the size of the error document although it sends none of it.
  EXPECT_NE(missing.find("Content-Length: " + std::to_string(xml_error("NoSuchKey", "nothing").size())),
            std::string::npos);
  EXPECT_EQ(body_of(missing), "");
  const std::string stats = body_of(s.exchange("GET /_qv5/stats HTTP/1.1\r\n\r\n"));
  // Three GETs and three HEADs answered with the object (2 of 6 were 416).
  EXPECT_NE(stats.find("\"objects_served\": 5, \"bytes_served\": 32,"), std::string::npos) << stats;
}

// A damaged container is a 500 before any byte of it, on every request;
// the log names it once (a sentence, no error kinds), never per request.
TEST(S3GatewayProgram, DamagedContainerIsRefusedAndNamedOnceInTheLog) {
  Serving s;
  ASSERT_NE(s.port(), 0) << s.first();
  // Written while the program is already running, so the store must notice files added after
  // start-up. The .qv5 suffix is not part of the key: the object is requested as bad.bin.
  s.root().write("bad.bin.qv5", "QV5 damaged beyond reading");
  const std::string refusal = xml_error("InternalError", "the object cannot be read back");
  // The repeated target and the variant with a query must get the same refusal, and they give the
  // log chances to repeat itself.
  for (const char* target : {"/qv5/bad.bin", "/qv5/bad.bin", "/qv5/bad.bin?x=1"}) {
    SCOPED_TRACE(target);
    const std::string reply = s.exchange(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(body_of(reply), refusal);
  }
  const std::string select = s.exchange("POST /qv5/bad.bin?select HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(status_line(select), "HTTP/1.1 500 Internal Server Error");
  // Select errors are JSON, whereas the same failure on a GET is XML.
  EXPECT_EQ(body_of(select), R"({"error": "the object cannot be read back"})");
  // Left out of the listing, as the store leaves such objects out.
  const std::string listing = s.exchange("GET /qv5?list-type=2 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(listing), "HTTP/1.1 200 OK");
  EXPECT_EQ(listing.find("bad.bin"), std::string::npos) << listing;
  EXPECT_NE(listing.find("<Key>ten.bin</Key>"), std::string::npos) << listing;
  EXPECT_EQ(body_of(s.exchange("GET /qv5/ten.bin HTTP/1.1\r\n\r\n")), "0123456789");
  const test::ProgramResult end = s.stop();
  // Comparing the whole of standard error, not searching it, makes a second mention fail the test
  // after three GETs, a select and a listing. The quoted magic is the first four bytes of the file
  // written above.
  EXPECT_EQ(end.err, "error: the object 'bad.bin' cannot be read back: not an QV-5 file (bad magic b'QV5 ')\n");
}

TEST(S3GatewayProgram, KeptAliveConnections) {
  Serving s;
  ASSERT_NE(s.port(), 0) << s.first();
  {
    // Two GETs on one connection, the second asking to close.
    test::LoopbackClient c(s.port());
    // Both requests are sent before anything is read, so the second may already be waiting while
    // the first is answered.
    c.send("GET /qv5/ten.bin HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n");
    c.send("GET /qv5/ten.bin HTTP/1.1\r\nRange: bytes=8-9\r\nConnection: close\r\n\r\n");
    const std::string both = c.read_all();
    // Starting at 1 skips the first reply's own status line at position 0.
    const size_t second = both.find("HTTP/1.1 206", 1);
    ASSERT_NE(second, std::string::npos) << both;
    const std::string one = both.substr(0, second), two = both.substr(second);
    EXPECT_EQ(one.find("Connection: close"), std::string::npos) << one;
    EXPECT_EQ(body_of(one), "01");
    EXPECT_NE(two.find("Connection: close"), std::string::npos);
    EXPECT_EQ(body_of(two), "89");
  }
  {
    // A refused body is never read as the next request: 405, then the
    // connection closes.
    test::LoopbackClient c(s.port());
    // The refused body is itself a well-formed GET, and another follows it; if either were parsed
    // as a request, a second status line would appear in the output.
    c.send("PUT /qv5/x HTTP/1.1\r\nContent-Length: 36\r\n\r\nGET /qv5/ten.bin HTTP/1.1\r\n\r\n");
    c.send("GET /qv5/ten.bin HTTP/1.1\r\n\r\n");
    const std::string all = c.read_all();
    EXPECT_EQ(status_line(all), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_NE(all.find("Connection: close"), std::string::npos);
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
  }
  {
    // An HTTP/1.0 client is answered once.
    test::LoopbackClient c(s.port());
    c.send("GET /qv5/ten.bin HTTP/1.0\r\n\r\nGET /qv5/ten.bin HTTP/1.0\r\n\r\n");
    const std::string all = c.read_all();
    // body_of keeps everything after the first header block, so this equality also proves that no
    // second reply followed.
    EXPECT_EQ(body_of(all), "0123456789");
    EXPECT_NE(all.find("Connection: close"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv5::s3
