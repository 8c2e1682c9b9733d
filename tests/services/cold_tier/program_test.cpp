// The built parquet_cold_gateway program: its server answered by curl and a
// raw loopback client, its banner, stop and refusals, and `tier` on bad input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/originals.hpp"
#include "core/sha256.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"
#include "services/cold_tier/cold_tier.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/held_file.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

namespace qv5::cold_tier {
namespace {

using test::TempDir;

const std::string GATEWAY = std::string(QV5_BIN_DIR) + "/parquet_cold_gateway";
const std::string OBJECT = "0123456789";
constexpr time_t OBJECT_TIME = 784111777;
const std::string OBJECT_DATE = "Sun, 06 Nov 1994 08:49:37 GMT";
// The validators every reply of the object names: its MD5 and its file's time.
const std::string ETAG = "ETag: \"781e5e245d69b566979b86e28d23f2c7\"";
const std::string LAST_MODIFIED = "Last-Modified: " + OBJECT_DATE;

// The gateway serving a root that holds the plain file a.parquet, its URL
// and port read from its first line.
class Serving {
 public:
  explicit Serving(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    root_.write("a.parquet", OBJECT);
    // A known time, so that Last-Modified has a fixed text.
    const timespec times[2] = {{OBJECT_TIME, 0}, {OBJECT_TIME, 0}};
    ::utimensat(AT_FDCWD, root_.path("a.parquet").c_str(), times, 0);
    root_.write("bad.parquet.qv5", "QV5 damaged beyond reading");
    ::mkdir(root_.path("sub").c_str(), 0700);
    std::vector<std::string> args = {"serve", root_.dir(), "--port", "0", "--cache", cache_.path("c")};
    args.insert(args.end(), extra.begin(), extra.end());
    program_.emplace(GATEWAY, args, env);
    first_ = program_->line();
    second_ = program_->line();
    const size_t at = first_.rfind(" at http://");
    if (at == std::string::npos) return;  // did not start: port() stays 0
    url_ = first_.substr(at + 4);
    port_ = static_cast<uint16_t>(std::atoi(url_.substr(url_.rfind(':') + 1).c_str()));
  }
  const std::string& url() const { return url_; }
  uint16_t port() const { return port_; }
  const std::string& first() const { return first_; }
  const std::string& second() const { return second_; }
  const TempDir& root() const { return root_; }
  test::ProgramResult stop() { return program_->finish(SIGINT); }
  pid_t pid() const { return program_->pid(); }

 private:
  TempDir root_{"qv5-ct-root-"}, cache_{"qv5-ct-cache-"};
  std::optional<test::ServiceProgram> program_;
  std::string first_, second_, url_;
  uint16_t port_ = 0;
};

// The reply without its Date line, which changes with the clock.
std::string without_date(const std::string& reply) {
  const size_t at = reply.find("\r\nDate: ");
  if (at == std::string::npos) return reply;
  return reply.substr(0, at) + reply.substr(reply.find("\r\n", at + 2));
}

std::string page(int status, const std::string& phrase, const std::string& note = "") {
  const std::string title = std::to_string(status) + " " + phrase;
  return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1>" +
         (note.empty() ? "" : "<p>" + note + "</p>") + "</body></html>\n";
}

std::string head(const std::string& status, const std::vector<std::string>& lines) {
  std::string h = "HTTP/1.0 " + status + "\r\nServer: qv5-coldtier\r\n";
  for (const std::string& l : lines) h += l + "\r\n";
  return h + "Connection: close\r\n\r\n";
}

std::string page_reply(int status, const std::string& phrase, bool with_body, const std::string& note = "") {
  const std::string body = page(status, phrase, note);
  return head(std::to_string(status) + " " + phrase,
              {"Content-Type: text/html;charset=utf-8", "Content-Length: " + std::to_string(body.size())}) +
         (with_body ? body : "");
}

TEST(ColdTierServer, TargetsAndRangesGetTheirReplies) {
  Serving s;
  ASSERT_NE(s.port(), 0) << s.first();
  const std::string whole = head("200 OK", {"Content-Length: 10", "Accept-Ranges: bytes", ETAG, LAST_MODIFIED});
  const std::string not_modified = head("304 Not Modified", {ETAG, LAST_MODIFIED});
  const std::string unsatisfiable =
      head("416 Requested Range Not Satisfiable", {"Content-Range: bytes */10", "Content-Length: 0"});
  struct Case {
    std::string method, target, headers, reply;
  };
  const std::vector<Case> cases = {
      {"GET", "/a.parquet", "", whole + OBJECT},
      {"GET", "///a.parquet", "", whole + OBJECT},
      {"GET", "/a.parquet?x=1", "", whole + OBJECT},
      {"GET", "/sub/a.parquet", "", page_reply(403, "Forbidden", true)},
      {"GET", "/a..b.parquet", "", page_reply(403, "Forbidden", true)},
      {"GET", "/x:y", "", page_reply(403, "Forbidden", true)},
      {"GET", "/a\\b", "", page_reply(403, "Forbidden", true)},
      {"GET", "/a%2Fb.parquet", "", page_reply(404, "Not Found", true)},
      // The root is no object (there is no listing), nor is a directory.
      {"GET", "/", "", page_reply(404, "Not Found", true)},
      {"GET", "/?list-type=2", "", page_reply(404, "Not Found", true)},
      {"HEAD", "/", "", page_reply(404, "Not Found", false)},
      {"GET", "/sub", "", page_reply(404, "Not Found", true)},
      {"GET", "/bad.parquet", "",
       page_reply(500, "Internal Server Error", true, "the object cannot be read back")},
      {"HEAD", "/bad.parquet", "", page_reply(500, "Internal Server Error", false, "the object cannot be read back")},
      {"GET", "/a.parquet", "X-Pad: " + std::string(9000, 'p') + "\r\n",
       page_reply(431, "Request Header Fields Too Large", true, "the request head is too large")},
      {"GET", "/a.parquet", "Range: bytes=0-0\r\n",
       head("206 Partial Content",
            {"Content-Range: bytes 0-0/10", "Accept-Ranges: bytes", ETAG, LAST_MODIFIED, "Content-Length: 1"}) +
           "0"},
      {"GET", "/a.parquet", "Range: bytes=-4\r\n",
       head("206 Partial Content",
            {"Content-Range: bytes 6-9/10", "Accept-Ranges: bytes", ETAG, LAST_MODIFIED, "Content-Length: 4"}) +
           "6789"},
      {"GET", "/a.parquet", "Range: bytes=999999-\r\n", unsatisfiable},
      {"GET", "/a.parquet", "Range: Bytes=0-1\r\n", whole + OBJECT},
      {"GET", "/a.parquet", "Range: items=0-1\r\n", whole + OBJECT},
      {"GET", "/a.parquet", "Range: bytes=0-1,4-5\r\n", page_reply(400, "Bad Request", true, "malformed Range")},
      {"HEAD", "/a.parquet", "", whole},
      {"HEAD", "/a.parquet", "Range: bytes=-4\r\n",
       head("206 Partial Content",
            {"Content-Range: bytes 6-9/10", "Accept-Ranges: bytes", ETAG, LAST_MODIFIED, "Content-Length: 4"})},
      // Conditional requests, as HTTP answers them.
      {"GET", "/a.parquet", "If-None-Match: \"781e5e245d69b566979b86e28d23f2c7\"\r\n", not_modified},
      {"HEAD", "/a.parquet", "If-None-Match: *\r\n", not_modified},
      {"GET", "/a.parquet", "If-None-Match: \"other\"\r\n", whole + OBJECT},
      {"GET", "/a.parquet", "If-Modified-Since: " + OBJECT_DATE + "\r\n", not_modified},
      {"GET", "/a.parquet", "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n", whole + OBJECT},
      {"GET", "/a.parquet", "If-Match: \"781e5e245d69b566979b86e28d23f2c7\"\r\n", whole + OBJECT},
      {"GET", "/a.parquet", "If-Match: \"0000\"\r\n", page_reply(412, "Precondition Failed", true)},
      {"HEAD", "/a.parquet", "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n",
       page_reply(412, "Precondition Failed", false)},
      {"GET", "/a.parquet", "If-Unmodified-Since: " + OBJECT_DATE + "\r\nRange: bytes=0-0\r\n",
       head("206 Partial Content",
            {"Content-Range: bytes 0-0/10", "Accept-Ranges: bytes", ETAG, LAST_MODIFIED, "Content-Length: 1"}) +
           "0"},
      {"HEAD", "/missing.parquet", "", page_reply(404, "Not Found", false)},
      {"HEAD", "/a.parquet", "Range: bytes=999999-\r\n", unsatisfiable},
      {"POST", "/a.parquet", "Content-Length: 0\r\n",
       page_reply(501, "Not Implemented", true, "the method POST is not served here")},
      {"PUT", "/a.parquet", "Content-Length: 0\r\n",
       page_reply(501, "Not Implemented", true, "the method PUT is not served here")},
  };
  for (const Case& c : cases) {
    test::LoopbackClient client(s.port());
    client.send(c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n");
    EXPECT_EQ(without_date(client.read_all()), c.reply) << c.method << " " << c.target << " " << c.headers;
  }
  // The server goes on after the failed request.
  const test::ProgramResult tail =
      test::run_program("/usr/bin/curl", {"-s", "-r", "-8", s.url() + "/a.parquet"});
  EXPECT_EQ(tail.out, "23456789");
  const test::ProgramResult headers = test::run_program("/usr/bin/curl", {"-sI", s.url() + "/a.parquet"});
  EXPECT_EQ(headers.out.substr(0, headers.out.find("\r\n")), "HTTP/1.0 200 OK");
  for (const char* name : {"\r\nServer: ", "\r\nDate: ", "\r\nContent-Length: 10\r\n", "\r\nAccept-Ranges: bytes\r\n"})
    EXPECT_NE(headers.out.find(name), std::string::npos) << name;
  EXPECT_EQ(headers.out.find("Content-Type"), std::string::npos);
  const test::ProgramResult refused =
      test::run_program("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", s.url() + "/sub/a.parquet"});
  EXPECT_EQ(refused.out, "403");

  const test::ProgramResult end = s.stop();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "\nstopped\n");  // no request log
}

TEST(ColdTierProgram, BannerThenStopOnSignal) {
  test::PrivateTmpdir tmp;
  TempDir root;
  const std::string typed = root.dir() + "/./";  // printed as typed, cached under its normal form
  const std::string cache = tmp.dir().dir() + "/qv5_coldtier_cache-" + std::to_string(::geteuid()) + "/" +
                            sha1_hex(root.dir()).substr(0, 16);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    test::ServiceProgram p(GATEWAY, {"serve", typed, "--port", "0"});
    const std::string first = p.line(), second = p.line();
    const std::string prefix = "QV-5 cold-tier gateway serving " + typed + " at http://127.0.0.1:";
    ASSERT_EQ(first.substr(0, prefix.size()), prefix);
    const std::string port = first.substr(prefix.size());
    ASSERT_FALSE(port.empty());
    EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << port;
    EXPECT_NE(port, "0");
    EXPECT_EQ(second, "  e.g.  DuckDB:  SELECT * FROM 'http://127.0.0.1:" + port + "/<name>.parquet';   (cache: " +
                          cache + ")");
    const test::ProgramResult end = p.finish(sig);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.out, "\nstopped\n");
    EXPECT_EQ(end.err, "");
  }
}

// A container's object is decoded on its first request and served from the
// cache after: neither prints a line, so standard output holds the banner
// and the stop line alone.
TEST(ColdTierProgram, NothingIsPrintedPerRequest) {
  Serving s;
  ASSERT_NE(s.port(), 0) << s.first();
  const std::string notes = s.root().write("notes.txt.src", "one line\nanother line\n");
  const test::ProgramResult made =
      test::run_program(std::string(QV5_BIN_DIR) + "/qv5", {"compress", "log", notes, s.root().path("notes.txt.qv5")});
  ASSERT_EQ(made.status, 0) << made.err;
  for (int i = 0; i < 2; ++i) {
    const test::ProgramResult got = test::run_program("/usr/bin/curl", {"-s", s.url() + "/notes.txt"});
    EXPECT_EQ(got.out, "one line\nanother line\n");
  }
  const test::ProgramResult end = s.stop();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "\nstopped\n");
}

// Under a file-size limit (ulimit -f, prlimit --fsize) a request whose
// object would pass it as it is decoded into the cache is answered 500,
// and the gateway goes on serving: the signal that would end it is ignored.
TEST(ColdTierProgram, AFileSizeLimitIsAnAnsweredFailure) {
  Serving s;
  ASSERT_NE(s.port(), 0) << s.first();
  std::string lines;
  for (int i = 0; lines.size() < (256 << 10); ++i) lines += "Dec 13 10:00:00 gw app[" + std::to_string(i) + "]: ok\n";
  const std::string source = s.root().write("big.log.src", lines);
  const test::ProgramResult made =
      test::run_program(std::string(QV5_BIN_DIR) + "/qv5", {"compress", "log", source, s.root().path("big.log.qv5")});
  ASSERT_EQ(made.status, 0) << made.err;
  const rlimit files{64 << 10, 64 << 10};
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_FSIZE, &files, nullptr), 0);
  for (const auto& [target, status] : std::vector<std::pair<std::string, std::string>>{
           {"/big.log", "HTTP/1.0 500 Internal Server Error"}, {"/a.parquet", "HTTP/1.0 200 OK"}}) {
    test::LoopbackClient c(s.port());
    c.send("GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string reply = c.read_all(std::chrono::seconds(60));
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), status) << target;
  }
  const test::ProgramResult end = s.stop();
  EXPECT_EQ(end.status, 0) << end.err;
}

TEST(ColdTierProgram, RefusalsAndUsageErrors) {
  TempDir root, elsewhere;
  test::PrivateTmpdir tmp;
  const std::string link = elsewhere.path("link");
  ASSERT_EQ(::symlink(elsewhere.dir().c_str(), link.c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: a part of standard error
  };
  const std::vector<Case> cases = {
      {{"serve", root.dir(), "--host", "0.0.0.0", "--port", "0"}, 2, "",
       "refusing to bind non-loopback host without credentials\n"},
      {{"serve", root.dir(), "--host", "10.1.2.3", "--port", "0"}, 2, "",
       "refusing to bind non-loopback host without credentials\n"},
      {{"serve", root.dir(), "--port", "0", "--cache", link}, 2, "",
       "cache directory " + link + " is not private to this user; pass --cache\n"},
      {{"serve", root.dir(), "--port", "x"}, 2, "", "parquet_cold_gateway serve: error: argument --port"},
      {{"serve", root.dir(), "--port", "70000"}, 2, "", "argument --port: must be at most 65535, got 70000"},
      {{"tier", root.dir(), "--row-group", "many"}, 2, "", "argument --row-group"},
      {{"serve"}, 2, "", "error: "},
      {{}, 2, "", "error: "},
      // A folder that is not there is refused, not tiered as an empty tree.
      {{"tier", root.path("missing")}, 2, "", "error: " + root.path("missing") + ": no such file\n"},
      {{"serve", root.path("missing"), "--port", "0"}, 2, "", "error: " + root.path("missing") + ": no such file\n"},
      {{"tier", root.dir()}, 0, "tiered 0 file(s): 0 -> 0 B = 0x smaller\n", ""},
  };
  for (const Case& c : cases) {
    const test::ProgramResult r = test::run_program(GATEWAY, c.args, "", {"QV5_COLDTIER_TOKEN"});
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown << r.err;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << r.err;
  }
  // Refused before anything was bound or made.
  EXPECT_EQ(tmp.dir().entries(), std::vector<std::string>{});
}

TEST(ColdTierProgram, TokenGuardsEveryRequest) {
  const std::string token = "s3cret-token-value";
  Serving s({"--host", "0.0.0.0"}, {"QV5_COLDTIER_TOKEN=" + token});
  ASSERT_NE(s.port(), 0) << s.first();
  const std::string body = page(401, "Unauthorized");
  const std::string refused = head("401 Unauthorized", {"Content-Type: text/html;charset=utf-8",
                                                        "Content-Length: " + std::to_string(body.size()),
                                                        "WWW-Authenticate: Bearer"}) + body;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", refused},
      {"Authorization: Bearer wrong\r\n", refused},
      {"Authorization: Bearer " + token + "x\r\n", refused},
      {"Authorization: " + token + "\r\n", refused},
      {"Authorization: Bearer " + token + "\r\n",
       head("200 OK", {"Content-Length: 10", "Accept-Ranges: bytes", ETAG, LAST_MODIFIED}) + OBJECT},
  };
  for (const auto& [auth, reply] : cases) {
    test::LoopbackClient client(s.port());
    client.send("GET /a.parquet HTTP/1.1\r\n" + auth + "\r\n");
    EXPECT_EQ(without_date(client.read_all()), reply) << auth;
  }
  const test::ProgramResult end = s.stop();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ((s.first() + s.second() + end.out + end.err).find(token), std::string::npos);
}

// The tier command's options, each a road of its own ("tier --row-group").
std::set<std::string> tier_roads() {
  std::set<std::string> roads = {"tier"};
  const std::string help = test::run_program(GATEWAY, {"tier", "--help"}).out;
  for (const std::string_view line : split_any_line_ends(help)) {
    if (!line.starts_with("  --")) continue;
    const std::string_view option = line.substr(2, line.find(' ', 2) - 2);
    if (option != "--help") roads.insert("tier " + std::string(option));
  }
  return roads;
}

// The table of `n` rows whose values start at `from`.
std::shared_ptr<arrow::Table> numbers(int64_t from, int64_t n) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  for (int64_t i = 0; i < n; ++i) {
    EXPECT_TRUE(ids.Append(from + i).ok());
    EXPECT_TRUE(names.Append("n" + std::to_string((from + i) % 7)).ok());
  }
  return arrow::Table::Make(arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())}),
                            {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie()});
}

void write_parquet(const std::string& path, const arrow::Table& table) {
  auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  ASSERT_TRUE(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), out).ok());
  ASSERT_TRUE(out->Close().ok());
}

// Every entry under `dir`, hidden ones included, as paths under it, sorted.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.push_back(e.path().lexically_relative(dir).string());  // a link by its own name
  std::sort(out.begin(), out.end());
  return out;
}

// Tiered tables whose container or sidecar was damaged, each asked for
// twice over GET and HEAD: every answer is 500 before any byte of the
// table, and the log names each object once, in a sentence, never per
// request and never by an error kind; the root and a directory are 404.
TEST(ColdTierProgram, RefusedObjectsAreNamedOnceInTheLog) {
  Serving s;
  ASSERT_NE(s.port(), 0) << s.first();
  for (const char* name : {"gone.parquet", "typed.parquet", "cut.parquet", "fine.parquet"})
    write_parquet(s.root().path(name), *numbers(0, 50));
  // The root's plain a.parquet is no Parquet file: named and left, the others tiered.
  test::run_program(GATEWAY, {"tier", s.root().dir()});
  for (const char* name : {"gone.parquet", "typed.parquet", "cut.parquet", "fine.parquet"})
    ASSERT_TRUE(path_exists(s.root().path(name) + ".qv5.schema.json")) << name;
  ASSERT_EQ(::unlink(s.root().path("gone.parquet.qv5.schema.json").c_str()), 0);
  const std::string typed = read_file(s.root().path("typed.parquet.qv5.schema.json"));
  ASSERT_NE(typed.find("\"int64\""), std::string::npos) << typed;
  s.root().write("typed.parquet.qv5.schema.json", typed.substr(0, typed.find("\"int64\"")) + "\"int32\"" +
                                                      typed.substr(typed.find("\"int64\"") + 7));
  const std::string cut = read_file(s.root().path("cut.parquet.qv5"));
  s.root().write("cut.parquet.qv5", cut.substr(0, cut.size() / 2));
  const std::string refused = page_reply(500, "Internal Server Error", true, "the object cannot be read back");
  for (int round = 0; round < 2; ++round) {
    for (const char* key : {"gone.parquet", "typed.parquet", "cut.parquet", "bad.parquet"}) {
      SCOPED_TRACE(key);
      test::LoopbackClient get(s.port());
      get.send(std::string("GET /") + key + " HTTP/1.0\r\n\r\n");
      EXPECT_EQ(without_date(get.read_all()), refused);
      test::LoopbackClient head(s.port());
      head.send(std::string("HEAD /") + key + " HTTP/1.0\r\n\r\n");
      EXPECT_EQ(without_date(head.read_all()),
                page_reply(500, "Internal Server Error", false, "the object cannot be read back"));
    }
  }
  for (const char* target : {"/", "/sub"}) {
    test::LoopbackClient root(s.port());
    root.send(std::string("GET ") + target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(without_date(root.read_all()), page_reply(404, "Not Found", true)) << target;
  }
  const test::ProgramResult fine = test::run_program("/usr/bin/curl", {"-s", "-r", "-4", s.url() + "/fine.parquet"});
  EXPECT_EQ(fine.out, "PAR1");
  const test::ProgramResult end = s.stop();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "\nstopped\n");
  const std::vector<std::string> lines = test::lines_of(end.err);
  ASSERT_EQ(lines.size(), 4u) << end.err;
  std::set<std::string> named;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("error: the object '", 0), 0u) << line;
    named.insert(line.substr(19, line.find('\'', 19) - 19));
    for (const char* kind : {"KeyError", "UnicodeDecodeError", "QV5Error", "IsADirectoryError", "ObjectRefused",
                             "RuntimeError", "ValueError", "InvalidFile"})
      EXPECT_EQ(line.find(kind), std::string::npos) << line;
  }
  EXPECT_EQ(named, (std::set<std::string>{"gone.parquet", "typed.parquet", "cut.parquet", "bad.parquet"}));
  EXPECT_NE(end.err.find("the schema sidecar of gone.parquet.qv5 is missing"), std::string::npos) << end.err;
  EXPECT_NE(end.err.find("the schema sidecar of typed.parquet.qv5 does not belong to it"), std::string::npos)
      << end.err;
}

// Five Parquet files, the one in a subfolder bad: each road tiers the others,
// names the bad one with its reason, ends with status 2 and leaves it as it
// was (no container, sidecar, staging folder or temporary file for it). A
// rerun takes up only that file: nothing is converted twice.
TEST(ColdTierProgram, TierGoesPastOneBadFile) {
  const std::vector<std::string> names = {"a.parquet", "b.parquet", "sub/c.parquet", "d.parquet", "e.parquet"};
  const std::string bad = "sub/c.parquet";
  const struct Case {
    const char* name;
    std::vector<std::string> options;
    std::function<void(const std::string&)> spoil;  // makes the bad file bad
    std::string reason;                             // its start; "ROOT" stands for the root folder
    // What holds the bad file while the runs go (a writer, a mount), from
    // a folder of its own; nullptr when nothing does.
    std::function<std::shared_ptr<void>(const std::string& p, const TempDir& aside)> hold = nullptr;
  } cases[] = {
      {"not Parquet (4 bytes appended)", {},
       [](const std::string& p) { write_file(p, read_file(p) + "1234"); },
       "not a readable Parquet file: Parquet magic bytes not found in footer"},
      {"not Parquet, with --row-group", {"--row-group", "7"},
       [](const std::string& p) { write_file(p, read_file(p) + "1234"); },
       "not a readable Parquet file: Parquet magic bytes not found in footer"},
      {"a page header that does not parse", {},
       [](const std::string& p) {
         std::string bytes = read_file(p);
         bytes.replace(4, 8, std::string(8, '\xff'));
         write_file(p, bytes);
       },
       "not a readable Parquet file: Couldn't deserialize thrift: "},
      {"cut short", {},
       [](const std::string& p) {
         const std::string bytes = read_file(p);
         write_file(p, bytes.substr(0, bytes.size() / 2));
       },
       "not a readable Parquet file: "},
      {"a FIFO", {},
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "ROOT/sub/c.parquet is not a regular file; it is left as it is"},
      {"a dangling link", {},
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::symlink("gone.parquet", p.c_str()), 0);
       },
       "ROOT/sub/c.parquet is a symbolic link; it is left as it is"},
      // Its target is not the run's: neither tiered nor removed, and the
      // link stays.
      {"a link to a Parquet file outside the tree", {}, [](const std::string&) {},
       "ROOT/sub/c.parquet is a symbolic link; it is left as it is",
       [](const std::string& p, const TempDir& aside) -> std::shared_ptr<void> {
         const std::string target = aside.write("theirs.parquet", read_file(p));
         if (::unlink(p.c_str()) != 0 || ::symlink(target.c_str(), p.c_str()) != 0) return nullptr;
         return std::make_shared<int>(0);
       }},
      {"held open for writing by another process", {}, [](const std::string&) {},
       "ROOT/sub/c.parquet: open for writing by another process)",
       [](const std::string& p, const TempDir&) -> std::shared_ptr<void> {
         auto writer = std::make_shared<test::ChildWriter>(p);
         return writer->works() ? writer : nullptr;
       }},
      {"a file mounted over it", {}, [](const std::string&) {},
       "the original cannot be removed: ROOT/sub/c.parquet: busy (a mount point, or held by the system)",
       [](const std::string& p, const TempDir& aside) -> std::shared_ptr<void> {
         auto mount = std::make_shared<test::BindMount>(aside.write("c.parquet", read_file(p)), p);
         return mount->works() ? mount : nullptr;
       }},
  };
  std::vector<std::string> cannot_run;
  std::set<std::string> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    covered.insert("tier");
    for (const std::string& o : c.options)
      if (o.starts_with("--")) covered.insert("tier " + o);
    TempDir root;
    TempDir tmp;
    std::filesystem::create_directory(root.path("sub"));
    for (size_t i = 0; i < names.size(); ++i)
      write_parquet(root.path(names[i]), *numbers(static_cast<int64_t>(i) * 100, 60));
    c.spoil(root.path(bad));
    const TempDir aside;
    const std::shared_ptr<void> held = c.hold ? c.hold(root.path(bad), aside) : nullptr;
    if (c.hold && !held) {
      cannot_run.push_back(c.name);
      continue;
    }
    // A file's bytes; a link's target and the bytes it leads to.
    const auto bad_status = [&] {
      const std::string p = root.path(bad);
      struct stat st, target;
      EXPECT_EQ(::lstat(p.c_str(), &st), 0);
      std::string held = S_ISREG(st.st_mode) ? read_file(p) : std::string();
      if (S_ISLNK(st.st_mode)) {
        held = std::filesystem::read_symlink(p).string() + " -> ";
        if (::stat(p.c_str(), &target) == 0 && S_ISREG(target.st_mode)) held += read_file(p);
      }
      return std::pair(st.st_mode, held);
    };
    const auto bad_before = bad_status();

    std::vector<std::string> args = {"tier", root.dir()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const test::ProgramResult run = test::run_program(GATEWAY, args, "", {"TMPDIR=" + tmp.dir()});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.err, "error: 1 file(s) failed, each named above with its reason: " + bad + "\n");
    std::string reason = c.reason;
    if (const size_t at = reason.find("ROOT"); at != std::string::npos) reason.replace(at, 4, root.dir());
    EXPECT_NE(("\n" + run.out).find("\n  !! not tiered: " + bad + " (" + reason), std::string::npos) << run.out;
    const size_t last = run.out.rfind('\n', run.out.size() - 2);
    const std::string summary = run.out.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_TRUE(summary.starts_with("tiered 4 file(s): ")) << summary;
    EXPECT_TRUE(summary.ends_with("x smaller; 1 file(s) failed\n")) << summary;

    // The others tiered and reading back as they were; the bad one as it
    // was; nothing else anywhere, hidden staging folders included.
    std::vector<std::string> want = {"sub", bad};
    for (const std::string& n : names) {
      if (n == bad) continue;
      want.push_back(n + ".qv5");
      want.push_back(n + ".qv5.schema.json");
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tree(root.dir()), want);
    EXPECT_EQ(bad_status(), bad_before);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == bad || !path_exists(root.path(names[i] + ".qv5"))) continue;
      EXPECT_TRUE(lakehouse::from_qv5_table(root.path(names[i] + ".qv5"))
                      ->Equals(*numbers(static_cast<int64_t>(i) * 100, 60)))
          << names[i];
    }

    // A rerun names the bad file again and converts nothing else.
    std::map<std::string, std::string> containers;
    for (const std::string& n : want)
      if (n.ends_with(".qv5") && path_exists(root.path(n))) containers[n] = read_file(root.path(n));
    const test::ProgramResult again = test::run_program(GATEWAY, args, "", {"TMPDIR=" + tmp.dir()});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, run.err);
    const size_t at = ("\n" + run.out).find("\n  !! not tiered: ");
    const std::string bad_line = at == std::string::npos ? "" : run.out.substr(at, run.out.find('\n', at) + 1 - at);
    EXPECT_EQ(again.out, bad_line + "tiered 0 file(s): 0 -> 0 B = 0x smaller; 1 file(s) failed\n");
    EXPECT_EQ(tree(root.dir()), want);
    for (const auto& [n, bytes] : containers) EXPECT_EQ(read_file(root.path(n)), bytes) << n;
    EXPECT_EQ(bad_status(), bad_before);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  }
  // An option added to tier without a row here fails the table.
  EXPECT_EQ(covered, tier_roads());
  if (!cannot_run.empty()) GTEST_SKIP() << "rows not run on this machine: " << cannot_run.front();
}

// What is not the gateway's to tier in a tree: a link at a Parquet name
// (wherever it leads, a folder too), the file a link in the tree names
// (removing it would leave the link dangling), and a Delta table's folder
// (delta_qv5 tiers it by its log). Each stays as it is; a link and what it
// names are files not done (status 2), a Delta table is said once and
// passed over; the Parquet file beside them is tiered.
TEST(ColdTierProgram, TierLeavesLinksWhatTheyNameAndDeltaTables) {
  const struct Row {
    const char* name;
    std::function<void(const TempDir& root, const TempDir& aside)> make;
    int status;
    std::vector<std::string> said;  // lines of standard output; ROOT stands for the root
  } rows[] = {
      {"a link to a folder at a Parquet name",
       [](const TempDir& root, const TempDir& aside) {
         std::filesystem::create_directory(aside.path("d"));
         ASSERT_EQ(::symlink(aside.path("d").c_str(), root.path("d.parquet").c_str()), 0);
       },
       2, {"  !! not tiered: d.parquet (ROOT/d.parquet is a symbolic link; it is left as it is)"}},
      {"a link at a Parquet name to a Parquet file in the tree",
       [](const TempDir& root, const TempDir&) {
         write_parquet(root.path("real.parquet"), *numbers(500, 40));
         ASSERT_EQ(::symlink("real.parquet", root.path("in.parquet").c_str()), 0);
       },
       2,
       {"  !! not tiered: in.parquet (ROOT/in.parquet is a symbolic link; it is left as it is)",
        "  !! not tiered: real.parquet (in.parquet is a symbolic link to it; it is left as it is)"}},
      {"a link at another name, in a subfolder, to a Parquet file",
       [](const TempDir& root, const TempDir&) {
         write_parquet(root.path("real.parquet"), *numbers(500, 40));
         std::filesystem::create_directory(root.path("sub"));
         ASSERT_EQ(::symlink("../real.parquet", root.path("sub/latest").c_str()), 0);
       },
       2, {"  !! not tiered: real.parquet (sub/latest is a symbolic link to it; it is left as it is)"}},
      {"a Delta table's folder",
       [](const TempDir& root, const TempDir&) {
         std::filesystem::create_directories(root.path("dt/_delta_log"));
         write_file(root.path("dt/_delta_log/00000000000000000000.json"), "{}\n");
         std::filesystem::create_directories(root.path("dt/p=1"));
         write_parquet(root.path("dt/p=1/x.parquet"), *numbers(500, 40));
         write_parquet(root.path("dt/y.parquet"), *numbers(600, 40));
       },
       0, {"  skip (a Delta table, which delta_qv5 tiers): dt"}},
      {"a Delta table known by delta_qv5's ledger",
       [](const TempDir& root, const TempDir&) {
         std::filesystem::create_directories(root.path("dt"));
         write_file(root.path("dt/.qv5_delta_ledger.jsonl"), "");
         write_parquet(root.path("dt/y.parquet"), *numbers(600, 40));
       },
       0, {"  skip (a Delta table, which delta_qv5 tiers): dt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TempDir root, aside;
    write_parquet(root.path("a.parquet"), *numbers(0, 60));
    row.make(root, aside);
    // Everything but a.parquet, as it stands: links by their targets.
    const auto snapshot = [&] {
      std::map<std::string, std::string> out;
      for (const std::string& n : tree(root.dir())) {
        if (n.starts_with("a.parquet")) continue;
        const std::string p = root.path(n);
        if (std::filesystem::is_symlink(p)) out[n] = "-> " + std::filesystem::read_symlink(p).string();
        else if (std::filesystem::is_regular_file(p)) out[n] = read_file(p);
        else out[n] = "folder";
      }
      return out;
    };
    const auto before = snapshot();
    const test::ProgramResult r = test::run_program(GATEWAY, {"tier", root.dir()});
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    for (std::string line : row.said) {
      if (const size_t at = line.find("ROOT"); at != std::string::npos) line.replace(at, 4, root.dir());
      EXPECT_NE(("\n" + r.out).find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_TRUE(std::filesystem::exists(root.path("a.parquet.qv5"))) << r.out;
    EXPECT_EQ(snapshot(), before);
  }
}

// A folder inside a Delta table (a partition) given to tier is the
// table's as surely as the table is: said once, in the sentence the table
// gets, and its data files stay as they are, whether the table is known by
// its log or by delta_qv5's ledger. A folder beside it is tiered.
TEST(ColdTierProgram, TierGivenAFolderInsideADeltaTableLeavesItAlone) {
  for (const char* mark : {"dt/_delta_log/00000000000000000000.json", "dt/.qv5_delta_ledger.jsonl"}) {
    SCOPED_TRACE(mark);
    const TempDir root;
    std::filesystem::create_directories(root.path("dt/_delta_log"));
    write_file(root.path(mark), "");
    std::filesystem::create_directories(root.path("dt/p=1/q=2"));
    write_parquet(root.path("dt/p=1/x.parquet"), *numbers(500, 40));
    write_parquet(root.path("dt/p=1/q=2/y.parquet"), *numbers(600, 40));
    std::filesystem::create_directories(root.path("beside"));
    write_parquet(root.path("beside/z.parquet"), *numbers(700, 40));
    // A link to a partition, given in its place, names the same folder.
    std::filesystem::create_directory_symlink(root.path("dt/p=1"), root.path("part"));
    const auto before = tree(root.path("dt"));
    // Given with a slash at its end, it is the same folder, said once.
    for (const std::string given : {"dt/p=1", "dt/p=1/q=2", "part", "part/q=2", "part/", "dt/p=1//"}) {
      const test::ProgramResult r = test::run_program(GATEWAY, {"tier", root.path(given)});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      const std::string bare = root.path(given.substr(0, given.find_last_not_of('/') + 1));
      EXPECT_EQ(r.out.find("  skip ("), r.out.rfind("  skip (")) << r.out;
      EXPECT_NE(r.out.find("  skip (a Delta table, which delta_qv5 tiers): " + bare + ", in " +
                           std::filesystem::canonical(root.path("dt")).string() + "\n"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(tree(root.path("dt")), before) << given;
    }
    EXPECT_EQ(test::run_program(GATEWAY, {"tier", root.path("beside")}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(root.path("beside/z.parquet.qv5")));
  }
}

// An original replaced between its conversion and its removal: the new file
// stays at its name, the container of the old one goes, the file is named as
// not tiered, and the others are tiered.
TEST(ColdTierProgram, TierKeepsAnOriginalReplacedBeforeItGoes) {
  TempDir root;
  write_parquet(root.path("a.parquet"), *numbers(0, 60));
  write_parquet(root.path("c.parquet"), *numbers(100, 60));
  write_parquet(root.path("new.bin"), *numbers(900, 60));
  const std::string c = root.path("c.parquet");
  qv5::detail::removal_hook = [&](const std::string& step, const std::string& path) {
    if (step == "before" && path == c) std::filesystem::rename(root.path("new.bin"), c);
  };
  TierSummary summary;
  const std::string out = test::capture_stdout([&] { summary = tier_dir_to_qv5(root.dir(), std::nullopt); });
  qv5::detail::removal_hook = nullptr;
  EXPECT_NE(out.find("  !! not tiered: c.parquet (" + c + ": changed since it was verified, so it was not removed)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(summary.failed, std::vector<std::string>{"c.parquet"});
  EXPECT_EQ(summary.files, 1);
  EXPECT_EQ(tree(root.dir()), (std::vector<std::string>{"a.parquet.qv5", "a.parquet.qv5.schema.json", "c.parquet"}));
  EXPECT_TRUE(lakehouse::detail::read_table(c)->Equals(*numbers(900, 60)));
}

// A tier run killed at each step of an original's removal, then a run with
// nothing else to do in that folder: the original a removal took from its
// name is put back first, and named, and tiered in the same run; no private
// folder is left; a folder no removal or conversion made, whatever its name,
// keeps what it holds.
TEST(ColdTierProgram, TierSettlesARemovalCutShortBeforeAnythingElse) {
  for (const char* step : {"marked", "taken", "checked", "removed"}) {
    SCOPED_TRACE(step);
    TempDir root;
    std::filesystem::create_directories(root.path("p"));
    write_parquet(root.path("p/a.parquet"), *numbers(0, 60));
    write_parquet(root.path("c.parquet"), *numbers(100, 60));
    std::filesystem::create_directories(root.path(".qv5-removing-4000000-mine/sub"));
    root.write(".qv5-removing-4000000-mine/notes.txt", "mine");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      qv5::detail::removal_hook = [&](const std::string& at, const std::string& path) {
        if (at == step && path.find("/p/") != std::string::npos) ::_exit(9);
      };
      test::capture_stdout([&] { tier_dir_to_qv5(root.dir(), std::nullopt); });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the run ended at its step";
    // A user's folder named as a conversion's staging folder, of the run
    // that is gone: it holds what no conversion writes.
    const std::string mine = "p/.notes.qv5." + std::to_string(child) + "-mine";
    std::filesystem::create_directories(root.path(mine));
    root.write(mine + "/notes.txt", "mine");

    TempDir tmp;
    const test::ProgramResult r = test::run_program(GATEWAY, {"tier", root.dir()}, "", {"TMPDIR=" + tmp.dir()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string line = root.path("p/a.parquet") + ": put back at its name, from which a removal cut short had taken it\n";
    const bool away = step == std::string("taken") || step == std::string("checked");
    EXPECT_EQ(r.out.find(line) != std::string::npos, away) << r.out;
    EXPECT_EQ(tree(root.dir()),
              (std::vector<std::string>{".qv5-removing-4000000-mine", ".qv5-removing-4000000-mine/notes.txt",
                                        ".qv5-removing-4000000-mine/sub", "c.parquet.qv5", "c.parquet.qv5.schema.json",
                                        "p", mine, mine + "/notes.txt", "p/a.parquet.qv5",
                                        "p/a.parquet.qv5.schema.json"}));
    EXPECT_TRUE(lakehouse::from_qv5_table(root.path("p/a.parquet.qv5"))->Equals(*numbers(0, 60)));
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  }
}

// A file which cannot be removed (another user's file in a sticky folder)
// is named before it is converted: the file stands as it was, no container
// beside it, and the others are tiered.
TEST(ColdTierProgram, TierNamesAFileItCannotRemove) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the files to another user";
  }
  TempDir root;
  TempDir tmp;
  for (const std::string& d : {root.dir(), tmp.dir()}) ::chmod(d.c_str(), 01777);
  const std::vector<std::string> names = {"a.parquet", "c.parquet", "e.parquet"};
  for (size_t i = 0; i < names.size(); ++i)
    write_parquet(root.path(names[i]), *numbers(static_cast<int64_t>(i) * 100, 60));
  // The tier runs without root's powers: the sticky folder and c.parquet
  // are another user's, the other files its own.
  for (const std::string& p : {root.dir(), root.path("c.parquet")}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  const std::string bad_bytes = read_file(root.path("c.parquet"));
  const std::string shown = test::output_as_unprivileged([&] {
    const test::ProgramResult r = test::run_program(GATEWAY, {"tier", root.dir()}, "", {"TMPDIR=" + tmp.dir()});
    std::printf("%d\n%s\x1f%s", r.status, r.out.c_str(), r.err.c_str());
  });
  EXPECT_TRUE(shown.starts_with("2\n")) << shown;
  EXPECT_NE(shown.find("\n  !! not tiered: c.parquet (the original cannot be removed: " + root.path("c.parquet") +
                       ": permission denied)\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\ntiered 2 file(s): "), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\x1f" "error: 1 file(s) failed, each named above with its reason: c.parquet\n"))
      << shown;
  EXPECT_EQ(tree(root.dir()), (std::vector<std::string>{"a.parquet.qv5", "a.parquet.qv5.schema.json", "c.parquet",
                                                        "e.parquet.qv5", "e.parquet.qv5.schema.json"}));
  EXPECT_EQ(read_file(root.path("c.parquet")), bad_bytes);
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

// A folder the run cannot read (the run has no root powers, which read it
// all the same) is named with its path, the rest of the tree is tiered, and
// the run ends with status 2 as for a file not done; one beside a file that
// failed is named after it. A hidden folder is neither entered nor named.
TEST(ColdTierProgram, TierGoesPastAFolderItCannotRead) {
  const std::vector<std::string> names = {"a.parquet", "sub/b.parquet", "z/d.parquet", "z/e.parquet"};
  const struct Case {
    const char* name;
    std::string locked;  // the folder made unreadable, holding c.parquet
    bool bad_file;       // z/e.parquet is no Parquet file
    int status;
    std::string summary_end, err;  // "ROOT" stands for the root
  } cases[] = {
      {"a folder", "locked", false, 2, "x smaller; 1 folder(s) not read\n",
       "error: 1 folder(s) not read, each named above: ROOT/locked: permission denied\n"},
      {"a folder in a subfolder, its files first", "sub/deeper", false, 2, "x smaller; 1 folder(s) not read\n",
       "error: 1 folder(s) not read, each named above: ROOT/sub/deeper: permission denied\n"},
      {"a folder and a file not Parquet", "locked", true, 2, "x smaller; 1 file(s) failed; 1 folder(s) not read\n",
       "error: 1 file(s) failed, each named above with its reason: z/e.parquet; 1 folder(s) not read, each named "
       "above: ROOT/locked: permission denied\n"},
      {"a hidden folder", ".cache", false, 0, "x smaller\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    TempDir tmp;
    for (const char* d : {"sub", "z"}) std::filesystem::create_directory(root.path(d));
    std::filesystem::create_directories(root.path(c.locked));
    for (size_t i = 0; i < names.size(); ++i)
      write_parquet(root.path(names[i]), *numbers(static_cast<int64_t>(i) * 100, 60));
    if (c.bad_file) root.write("z/e.parquet", read_file(root.path("z/e.parquet")) + "1234");
    const std::string hidden = root.path(c.locked + "/c.parquet");
    write_parquet(hidden, *numbers(1000, 60));
    const std::string hidden_bytes = read_file(hidden);
    ASSERT_EQ(::chmod(root.path(c.locked).c_str(), 0), 0);
    const std::vector<std::string> cmd = test::unprivileged_command(GATEWAY, {"tier", root.dir()});
    const test::ProgramResult r =
        test::run_program(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), "", {"TMPDIR=" + tmp.dir()});
    ASSERT_EQ(::chmod(root.path(c.locked).c_str(), 0755), 0);

    const auto rooted = [&](std::string text) {
      for (size_t at; (at = text.find("ROOT")) != std::string::npos;) text.replace(at, 4, root.dir());
      return text;
    };
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, rooted(c.err));
    const std::string line = "  !! not scanned (cannot read the directory): " + root.path(c.locked) + ": permission denied\n";
    if (c.status == 0)
      EXPECT_EQ(r.out.find("not scanned"), std::string::npos) << r.out;
    else
      EXPECT_NE(("\n" + r.out).find("\n" + line), std::string::npos) << r.out;
    const size_t last = r.out.rfind('\n', r.out.size() - 2);
    const std::string summary = r.out.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_TRUE(summary.starts_with(c.bad_file ? "tiered 3 file(s): " : "tiered 4 file(s): ")) << summary;
    EXPECT_TRUE(summary.ends_with(c.summary_end)) << summary;
    // The rest tiered; what the folder holds untouched.
    for (const std::string& n : names) {
      const bool failed = c.bad_file && n == "z/e.parquet";
      EXPECT_EQ(path_exists(root.path(n + ".qv5")), !failed) << n;
      EXPECT_EQ(path_exists(root.path(n)), failed) << n;
    }
    EXPECT_EQ(read_file(hidden), hidden_bytes);
    EXPECT_FALSE(path_exists(hidden + ".qv5"));
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qv5::cold_tier
