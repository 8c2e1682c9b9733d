// qv5_desktop end to end: the program on 127.0.0.1 and a port of its own
// choosing, driven over raw sockets so that every header (Host, Origin,
// Content-Length) can be anything. The gate refusal runs the same server in
// process with a codec that decodes wrongly.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/desktop.hpp"
#include "apps/page/page.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "readers/qv5reader.hpp"
#include "readers/remote.hpp"
#include "tests/apps/desktop/desktop_client.hpp"
#include "tests/apps/page/long_word_document.hpp"
#include "tests/engine/support.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/layer_refusals.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using namespace desktop_client;

const std::string kQv5 = std::string(QV5_BIN_DIR) + "/qv5";
const std::string kSample = std::string(QV5_SOURCE_DIR) + "/samples/sample.csv";

bool page_builder_present() {
  void* h = dlopen((std::string(QV5_LIB_DIR) + "/libqv5_page.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  return h && dlsym(h, QV5_PAGE_BUILD_SYMBOL);
}

// ---------------------------------------------------------------------------

TEST(Desktop, StartsServesThePageAndTheMode) {
  Desktop dev;
  ASSERT_GT(dev.port, 0) << dev.banner;
  EXPECT_EQ(dev.banner, "QV-5 Desktop at http://127.0.0.1:" + std::to_string(dev.port) + "  (auth=dev/none)");
  EXPECT_EQ(dev.session.size(), 32u);
  const Reply page = request(dev.port, "GET", "/?x=1#f");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(page.body.find("<title>QV-5 Desktop</title>"), std::string::npos);
  const Reply mode = request(dev.port, "GET", "/api/mode?z");
  EXPECT_EQ(mode.head.substr(0, mode.head.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(mode.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(mode.body, "{\"mode\": \"dev (no auth, loopback only)\"}");
  EXPECT_EQ(request(dev.port, "PUT", "/").head.substr(0, 12), "HTTP/1.1 501");
  // What the server refuses before a route has the request is answered as
  // every route answers its errors, on the page's route and the API's.
  for (const std::string target : {"/", "/api/mode"}) {
    for (const test::LayerRefusal& r : test::layer_refusals(target)) {
      SCOPED_TRACE(target + ": " + r.what);
      const test::RawReply got = test::exchange_raw(static_cast<uint16_t>(dev.port), r.request);
      EXPECT_EQ(got.status, r.status) << got.head;
      if (r.bare) {
        EXPECT_TRUE(got.bare()) << got.head;
        continue;
      }
      EXPECT_TRUE(got.has("Content-Type: application/json")) << got.head;
      // A length that is no number keeps the app's own sentence.
      const std::string why = r.own_reply ? "invalid Content-Length" : r.why;
      EXPECT_EQ(got.body, r.head ? "" : json_dumps(Json{{"error", why}}));
    }
  }

  Desktop keyed({"--key", "k"});
  EXPECT_EQ(keyed.banner, "QV-5 Desktop at http://127.0.0.1:" + std::to_string(keyed.port) + "  (auth=key)");
  EXPECT_EQ(request(keyed.port, "GET", "/api/mode").body, "{\"mode\": \"key\"}");
  Desktop empty_key({"--key", ""});
  EXPECT_NE(empty_key.banner.find("(auth=dev/none)"), std::string::npos);
}

TEST(Desktop, BadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--key", "k\xc3\xa9"}, 2, "qv5_desktop: error: argument --key"},
      {{"--port", "abc"}, 2, "qv5_desktop: error: argument --port"},
      // A port no socket has is a usage error, as on every server.
      {{"--port", "70000"}, 2, "qv5_desktop: error: argument --port: must be at most 65535, got 70000"},
      {{"--bogus"}, 2, "qv5_desktop: error: unrecognized arguments"},
  };
  for (const Case& c : cases) {
    const auto r = test::run_program(kDesktop, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A taken port ends the program before the banner.
  Desktop first;
  const auto r = test::run_program(kDesktop, {"--port", std::to_string(first.port), "--no-browser"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error: "), std::string::npos);
}

TEST(Desktop, HostGuard) {
  Desktop d;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:8181", true}, {"localhost", true},         {"LOCALHOST:8181", true},
      {"localhost:1", true},    {" localhost:8181 ", true},  {"[::1]:8181", true},
      {"[::1]", true},          {"[::1", true},              {"::1", true},
      {"[127.0.0.1]:80", true}, {"[::1]x", true},            {"localhost.", false},
      {"127.0.0.1:8181:1", false}, {":8181", false},         {"127.1", false},
      {"0.0.0.0", false},       {"", false},                 {"evil.example:8181", false},
  };
  for (const auto& [host, ok] : cases) {
    for (const std::string target : {"/", "/api/mode"}) {
      const Reply r = request(d.port, "GET", target, {{"Host", host}});
      EXPECT_EQ(r.status, ok ? 200 : 403) << "[" << host << "] " << target;
      if (!ok) {
        EXPECT_EQ(r.body, "{\"error\": \"bad Host header\"}");
      }
    }
  }
  // No Host header at all.
  EXPECT_EQ(send_raw(d.port, "GET / HTTP/1.1\r\n\r\n").status, 403);
}

TEST(Desktop, OriginAndSessionGuards) {
  Desktop d;
  const std::string own = "http://127.0.0.1:" + std::to_string(d.port);
  const std::string q = "{\"path\": \"/no/such.qv5\"}";  // 404 once the guards pass
  const std::string kMissing = "/no/such.qv5: no such file";
  struct Case {
    Hdrs headers;
    bool with_session;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, true, 404, kMissing},
      {{}, false, 403, "missing or invalid session token"},
      {{{"X-QV5-Session", std::string(32, '0')}}, false, 403, "missing or invalid session token"},
      {{{"X-QV5-Key", "anything"}}, false, 403, "missing or invalid session token"},
      {{{"X-QV5-Key", "anything"}}, true, 404, kMissing},
      {{{"Origin", own}}, true, 404, kMissing},
      {{{"Origin", "http://localhost:" + std::to_string(d.port)}}, true, 404, kMissing},
      {{{"Origin", "http://[::1]:" + std::to_string(d.port)}}, true, 404, kMissing},
      {{{"Sec-Fetch-Site", "same-origin"}}, true, 404, kMissing},
      {{{"Origin", "http://evil.example"}}, true, 403, "bad Origin header"},
      {{{"Origin", "http://127.0.0.1:1"}}, true, 403, "bad Origin header"},
      {{{"Origin", "null"}}, true, 403, "bad Origin header"},
      {{{"Sec-Fetch-Site", "cross-site"}}, true, 403, "bad Origin header"},
  };
  for (const Case& c : cases) {
    const Reply r = c.with_session ? d.post("/api/query", q, c.headers) : request(d.port, "POST", "/api/query", c.headers, q);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "-" : c.headers[0].second);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.head.find("Access-Control"), std::string::npos);
  }
  // The Origin guard stands before every route, the page included; the
  // session is asked for on every route but the page and the mode.
  EXPECT_EQ(request(d.port, "GET", "/", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(request(d.port, "GET", "/api/schema?path=x").error(), "missing or invalid session token");
  EXPECT_EQ(request(d.port, "GET", "/nowhere").status, 403);
  EXPECT_EQ(d.get("/nowhere").error(), "not found");
}

TEST(Desktop, KeyMatrix) {
  Desktop d({"--key", "Secret"});
  const std::string q = "{\"path\": \"/no/such.qv5\"}";
  const std::vector<std::pair<Hdrs, int>> cases = {
      {{{"X-QV5-Key", "Secret"}}, 404},
      {{{"x-qv5-key", "Secret"}}, 404},
      {{}, 401},
      {{{"X-QV5-Key", ""}}, 401},
      {{{"X-QV5-Key", "secret"}}, 401},
      {{{"X-QV5-Key", "Secr\xc3\xa9t"}}, 401},
      {{{"X-QV5-Key", "Secre\xe9"}}, 401},
  };
  for (const auto& [h, status] : cases) {
    // Scripts in key mode need no session token.
    const Reply r = request(d.port, "POST", "/api/query", h, q);
    EXPECT_EQ(r.status, status) << (h.empty() ? "-" : h[0].second);
    if (status == 401) {
      EXPECT_EQ(r.body, "{\"error\": \"missing or invalid QV-5 key\"}");
    }
  }
  const Hdrs key{{"X-QV5-Key", "Secret"}};
  EXPECT_EQ(request(d.port, "GET", "/").status, 200);
  EXPECT_EQ(request(d.port, "GET", "/api/mode?x=1").status, 200);
  EXPECT_EQ(request(d.port, "POST", "/api/mode").status, 401);
  EXPECT_EQ(request(d.port, "POST", "/nowhere", {}, "abc").status, 401);
  EXPECT_EQ(request(d.port, "POST", "/nowhere", key, "abc").error(), "not found");
  EXPECT_EQ(request(d.port, "GET", "/api/schema/", key).status, 404);
  EXPECT_EQ(request(d.port, "GET", "/api/schema/").status, 401);
}

TEST(Desktop, ContentLengthIsStrict) {
  Desktop d({"--key", "k"});
  const Hdrs key{{"X-QV5-Key", "k"}};
  struct Case {
    std::string length;
    int status;
    std::string error;
  };
  // Only the head is sent beyond 12 bytes; a refusal must come unread.
  const std::vector<Case> cases = {
      {"12", 404, "not found"},
      {" 12 ", 404, "not found"},
      {"+12", 400, "invalid Content-Length"},
      {"1_2", 400, "invalid Content-Length"},
      {"-1", 400, "invalid Content-Length"},
      {"abc", 400, "invalid Content-Length"},
      {"2147483648", 404, "not found"},
      {"2147483649", 413, "too large"},
      {"1000000000000000000000000000000", 413, "too large"},
  };
  for (const Case& c : cases) {
    Hdrs h = key;
    h.push_back({"Content-Length", c.length});
    const Reply r = request(d.port, "POST", "/nowhere", h, "0123456789ab");
    EXPECT_EQ(r.status, c.status) << c.length;
    EXPECT_EQ(r.error(), c.error) << c.length;
  }
  // The guards answer in the order 403, 401, 413.
  EXPECT_EQ(request(d.port, "POST", "/api/compress", {{"Content-Length", "2147483649"}}).status, 401);
  EXPECT_EQ(request(d.port, "POST", "/api/compress", {{"Host", "evil"}, {"Content-Length", "2147483649"}}).status,
            403);
}

// ---------------------------------------------------------------------------

TEST(Desktop, CompressUploadsAndNames) {
  Desktop d({"--key", "k"});
  const Hdrs key{{"X-QV5-Key", "k"}};
  const std::string csv = read_file(kSample);
  struct Case {
    std::optional<std::string> header;
    int status;
    std::string output;  // file name in the output directory, or the error
  };
  const std::vector<Case> cases = {
      // The same name again gets a free name beside the first.
      {std::nullopt, 200, "input.bin.qv5"},
      {"", 200, "input-1.bin.qv5"},
      {"dir/", 200, "input-2.bin.qv5"},
      {"a/b/data.csv", 200, "data.csv.qv5"},
      {"../../up.csv", 200, "up.csv.qv5"},
      {"%E5%A0%B1%E5%91%8A.csv", 200, "\xe5\xa0\xb1\xe5\x91\x8a.csv.qv5"},
      {"x%2F..%2Fevil.csv", 200, "evil.csv.qv5"},
      {"caf\xe9.csv", 200, "caf\xc3\xa9.csv.qv5"},
      {"100% real.csv", 200, "100% real.csv.qv5"},
      {".", 400, "unsafe upload name in X-Filename"},
      {"..", 400, "unsafe upload name in X-Filename"},
      {"a/..", 400, "unsafe upload name in X-Filename"},
      {"bad%00name.csv", 400, "unsafe upload name in X-Filename"},
      {"bad%0Aname.csv", 400, "unsafe upload name in X-Filename"},
  };
  for (const Case& c : cases) {
    Hdrs h = key;
    if (c.header) h.push_back({"X-Filename", *c.header});
    const Reply r = request(d.port, "POST", "/api/compress", h, csv);
    ASSERT_EQ(r.status, c.status) << c.header.value_or("<absent>") << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.error(), c.output);
      continue;
    }
    const Json j = r.json();
    const std::string out = d.out.path(c.output);
    EXPECT_EQ(j["output"], out);
    EXPECT_EQ(j["codec"], "qcolumnar");
    EXPECT_EQ(j["in_bytes"], csv.size());
    EXPECT_EQ(j["out_bytes"], *file_size(out));
    EXPECT_EQ(j["verified"], true);
    EXPECT_EQ(j["queryable"], true);
    EXPECT_EQ(r.body.find("\"ratio\": " + std::string(j["ratio"].dump())), r.body.find("\"ratio\": "));
  }
  // The container decodes to the upload; nothing is left in the temporary
  // directory; nothing was written outside the output directory.
  const std::string back = d.tmp.path("back.csv");
  ASSERT_EQ(test::run_program(kQv5, {"decompress", d.out.path("data.csv.qv5"), back}).status, 0);
  EXPECT_EQ(read_file(back), csv);
  std::filesystem::remove(back);
  EXPECT_EQ(d.tmp.entries(), std::vector<std::string>{});
  EXPECT_FALSE(path_exists((std::filesystem::path(d.out.dir()).parent_path() / "up.csv.qv5").string()));

  // A symbolic link at the output name (dangling or not) is a taken name:
  // never written through, never replaced.
  const std::string victim = d.tmp.write("victim.txt", "keep me");
  std::filesystem::create_symlink(victim, d.out.path("link.csv.qv5"));
  std::filesystem::create_symlink(d.tmp.path("gone"), d.out.path("link-1.csv.qv5"));
  Hdrs named = key;
  named.push_back({"X-Filename", "link.csv"});
  const Reply linked = request(d.port, "POST", "/api/compress", named, csv);
  EXPECT_EQ(linked.status, 200);
  EXPECT_EQ(linked.json()["output"], d.out.path("link-2.csv.qv5"));
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(d.out.path("link.csv.qv5")));
  EXPECT_TRUE(std::filesystem::is_symlink(d.out.path("link-1.csv.qv5")));
  EXPECT_FALSE(path_exists(d.tmp.path("gone")));
  EXPECT_EQ((std::filesystem::status(d.out.path("link-2.csv.qv5")).permissions() & std::filesystem::perms::owner_read),
            std::filesystem::perms::owner_read);
  std::filesystem::remove(victim);

  // A query string or ";params" still reach the route; a trailing "/" does not.
  Hdrs h = key;
  h.push_back({"X-Filename", "p.txt"});
  EXPECT_EQ(request(d.port, "POST", "/api/compress?x=1", h, "a,b\n1,2\n").status, 200);
  EXPECT_EQ(request(d.port, "POST", "/api/compress;v=1", h, "a,b\n1,2\n").status, 200);
  EXPECT_EQ(request(d.port, "POST", "/api/compress/", h, "a,b\n1,2\n").status, 404);
  // An empty body is compressed like any other file.
  const Reply empty = request(d.port, "POST", "/api/compress", key, "");
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json()["in_bytes"], 0);
}

// A compress reply names the codec its container holds, read from it: the
// raw fallback where the selected codec did not pay (noise, which auto
// gives the log codec), never the codec selected.
TEST(Desktop, ACompressNamesTheCodecItsContainerHolds) {
  Desktop d({"--key", "k"});
  // NDJSON is kept queryable as a table is: the page offers a query on the
  // output.
  std::string ndjson;
  for (int i = 0; i < 3000; ++i)
    ndjson += "{\"id\": " + std::to_string(i) + ", \"k\": \"v" + std::to_string(i % 13) + "\"}\n";
  const struct {
    std::string name, body, codec, output;
    int id;
    bool queryable;
  } rows[] = {
      {"t.csv", test::table_csv(300), "qcolumnar", "t.csv.qv5", 7, true},
      {"noise.log", test::noise_lines(60), "raw", "noise.log.qv5", 255, false},
      {"e.ndjson", ndjson, "qjson", "e.ndjson.qv5", 8, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Reply reply = request(d.port, "POST", "/api/compress", {{"X-QV5-Key", "k"}, {"X-Filename", r.name}}, r.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json j = reply.json();
    EXPECT_EQ(j["codec"], r.codec);
    EXPECT_EQ(j["queryable"], r.queryable);
    const Bytes container = read_file(d.out.path(r.output));
    ASSERT_GT(container.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(container[4]), r.id);
  }
}

TEST(Desktop, SameNameUploadsEachKeepTheirOwnOutput) {
  Desktop d({"--key", "k"});
  std::vector<std::string> bodies;
  for (int k = 0; k < 6; ++k) {
    std::string body = "id,v" + std::to_string(k) + "\n";
    for (int i = 0; i < 4000; ++i) body += std::to_string(i) + "," + std::to_string(i * (k + 3)) + "\n";
    bodies.push_back(std::move(body));
  }
  // Six at once, then one more after them: every reply names its own file,
  // and every file decodes to the upload whose reply named it.
  std::vector<Reply> replies(7);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      replies[i] = request(d.port, "POST", "/api/compress", {{"X-QV5-Key", "k"}, {"X-Filename", "same.log"}}, bodies[i]);
    });
  for (auto& t : threads) t.join();
  replies[6] = request(d.port, "POST", "/api/compress", {{"X-QV5-Key", "k"}, {"X-Filename", "same.log"}}, bodies[0]);
  std::set<std::string> outputs;
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i].status, 200) << replies[i].body;
    const std::string out = replies[i].json()["output"].get<std::string>();
    outputs.insert(out);
    const std::string back = d.tmp.path("back" + std::to_string(i));
    ASSERT_EQ(test::run_program(kQv5, {"decompress", out, back}).status, 0) << out;
    EXPECT_EQ(read_file(back), bodies[i % 6]) << out;
    std::filesystem::remove(back);
  }
  EXPECT_EQ(outputs.size(), 7u);
  EXPECT_EQ(outputs.count(d.out.path("same.log.qv5")), 1u);
  EXPECT_EQ(outputs.count(d.out.path("same-6.log.qv5")), 1u);
  EXPECT_EQ(d.out.entries().size(), 7u);
}

TEST(Desktop, RatioRoundsHalfEven) {
  EXPECT_EQ(desktop::ratio(2000, 1000), 2.0);
  EXPECT_EQ(desktop::ratio(1000, 300), 3.33);
  EXPECT_EQ(desktop::ratio(1000, 8000), 0.12);
  EXPECT_EQ(desktop::ratio(3000, 8000), 0.38);
  Json j = Json::object();
  j["ratio"] = desktop::ratio(2000, 1000);
  EXPECT_EQ(json_dumps(j), "{\"ratio\": 2.0}");
}

// ---------------------------------------------------------------------------

class DesktopQuery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    table_ = test::make_container(*dir_, "t.qv5", test::table_csv(30));
    // The same rows without the header line: columns c0, c1, c2.
    const std::string csv = test::table_csv(30);
    headerless_ = test::make_container(*dir_, "h.qv5", csv.substr(csv.find('\n') + 1));
    dir_->write("plain.txt", "not a container\n");
    // The right magic and codec byte, then garbage: a damaged container.
    dir_->write("damaged.qv5", std::string("QV5\x02\x07\x01\x04meta\x00\xff\x7f", 14));
    std::filesystem::create_directory(dir_->path("folder"));
    ASSERT_EQ(::mkfifo(dir_->path("fifo").c_str(), 0600), 0);
    d_ = new Desktop({"--key", "k"});
  }
  static void TearDownTestSuite() {
    delete d_;
    delete dir_;
  }
  static Reply query(const std::string& body) {
    return request(d_->port, "POST", "/api/query", {{"X-QV5-Key", "k"}}, body);
  }
  static Reply schema(const std::string& qs) {
    return request(d_->port, "GET", "/api/schema?" + qs, {{"X-QV5-Key", "k"}});
  }
  static std::string q(const std::string& path, const std::string& rest) {
    return "{\"path\": \"" + path + "\"" + (rest.empty() ? "" : ", " + rest) + "}";
  }
  static inline test::TempDir* dir_ = nullptr;
  static inline std::string table_, headerless_;
  static inline Desktop* d_ = nullptr;
};

TEST_F(DesktopQuery, Schema) {
  // Two paths name two containers: which one was meant is not guessed.
  const Reply twice = schema("path=" + table_ + "&path=/other");
  EXPECT_EQ(twice.status, 400) << twice.body;
  EXPECT_EQ(twice.json()["error"],
            "the request names more than one container ('path' in the query string, 'path' in the query string): "
            "give one");
  const Reply r = schema("path=" + table_);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_EQ(j["schema"]["kind"], "qcolumnar");
  EXPECT_EQ(j["schema"]["rows"], 30);  // records: the header line is none
  EXPECT_EQ(j["columns"], Json::array({"id", "name", "ts"}));
  EXPECT_EQ(j["remote"], false);
  EXPECT_EQ(r.body.substr(0, 22), "{\"schema\": {\"kind\": \"q");

  const std::vector<std::pair<std::string, std::pair<int, std::string>>> cases = {
      // A path that is no regular file: what it is, as the programs say it.
      {"path=/no/such.qv5", {404, "/no/such.qv5: no such file"}},
      {"path=" + dir_->dir(), {400, dir_->dir() + ": is a folder"}},
      {"path=" + dir_->path("folder"), {400, dir_->path("folder") + ": is a folder"}},
      {"path=" + dir_->path("fifo"), {400, dir_->path("fifo") + ": not a regular file"}},
      {"path=/dev/null", {400, "/dev/null: not a regular file"}},
      {"path=/dev/zero", {400, "/dev/zero: not a regular file"}},
      {"path=" + dir_->path("plain.txt"), {404, detail::not_queryable_message(dir_->path("plain.txt"))}},
      {"path=", {400, "the request's 'path' is empty: it names no container"}},
      {"", {400, "the request has no 'path'"}},
      {"path=" + dir_->path("damaged.qv5"), {500, NOT_A_VALID_CONTAINER}},
  };
  for (const auto& [qs, want] : cases) {
    const Reply e = schema(qs);
    EXPECT_EQ(e.status, want.first) << qs;
    EXPECT_EQ(e.error().substr(0, want.second.size()), want.second) << qs;
    EXPECT_NE(e.error().size(), 0u) << qs;
  }
}

TEST_F(DesktopQuery, BodiesAndLimits) {
  struct Case {
    std::string body;
    int status;
    int rows;              // rows returned (30 unfiltered: the header is no row)
    std::string error;     // prefix of the error
  };
  const std::vector<Case> cases = {
      {q(table_, ""), 200, 30, ""},
      {q(table_, "\"where\": {\"0\": [3, 7]}"), 200, 5, ""},
      {q(table_, "\"where\": {\"id\": [3, 7]}"), 200, 5, ""},
      {q(table_, "\"where\": {\"id\": [3, 7], \"2\": [1040, null]}"), 200, 4, ""},
      {q(table_, "\"where\": {\"0\": [3, 7], \"id\": [1, 2]}"), 400, -1,
       "'0' and 'id' name the same column; give its conditions under one name"},
      {q(table_, "\"where\": {\"nope\": [3, 7]}"), 400, -1, "unknown column 'nope'; the columns are 'id', 'name', 'ts'"},
      // A table without a header answers to c0, c1, c2 and names them so.
      {q(headerless_, "\"where\": {\"c0\": [3, 7]}"), 200, 5, ""},
      {q(headerless_, "\"where\": {\"nope\": [3, 7]}"), 400, -1, "unknown column 'nope'; the columns are 'c0', 'c1', 'c2'"},
      {q(table_, "\"where\": {\"1\": [\"=\", \"n3\"]}"), 200, 4, ""},
      // Two members that reach one column: refused as qv5 sql refuses them,
      // never the later alone.
      {q(table_, "\"where\": {\"id\": [3, 7], \"0\": [1, 1]}"), 400, -1,
       "'id' and '0' name the same column; give its conditions under one name"},
      {q(table_, "\"where\": {\"id\": [3, null], \"0\": [null, 7]}"), 400, -1,
       "'id' and '0' name the same column; give its conditions under one name"},
      {q(table_, "\"where\": {\"--1\": [3, 7]}"), 400, -1, "column '--1' is neither a column number nor a column name"},
      {q(table_, "\"where\": {\"9\": [3, 7]}"), 400, -1, "column index 9 out of range (the table has 3 columns)"},
      {q(table_, "\"where\": {\"0\": 5}"), 400, -1, "bad predicate for '0': [lo,hi] or ['=',v]"},
      {q(table_, "\"where\": {\"0\": {}}"), 400, -1, "bad predicate for '0': [lo,hi] or ['=',v]"},
      {q(table_, "\"where\": {\"0\": []}"), 400, -1, "bad predicate for '0': [lo,hi] or ['=',v]"},
      {q(table_, "\"where\": {\"0\": [\"=\"]}"), 400, -1, "bad predicate for '0': [lo,hi] or ['=',v]"},
      {q(table_, "\"where\": {\"0\": \"ab\"}"), 400, -1, "bad predicate for '0': [lo,hi] or ['=',v]"},
      {q(table_, "\"where\": \"x\""), 400, -1, "'where' must be an object"},
      {q(table_, "\"where\": null"), 200, 30, ""},
      {q(table_, "\"where\": {}, \"select\": [2, 0]"), 200, 30, ""},
      {q(table_, "\"select\": [\"id\"]"), 200, 30, ""},
      {q(table_, "\"select\": [\"nope\"]"), 400, -1, "unknown column 'nope'; the columns are 'id', 'name', 'ts'"},
      {q(table_, "\"limit\": 12.9"), 400, -1, "'limit' must be a whole number of 0 or more, not 12.9"},
      {q(table_, "\"limit\": \"5\""), 200, 5, ""},
      {q(table_, "\"limit\": \" 5 \""), 200, 5, ""},
      // A limit that is no whole number of 0 or more: the field is named.
      {q(table_, "\"limit\": \"\xd9\xa3\""), 400, -1, "'limit' must be a whole number of 0 or more, not \"\xd9\xa3\""},
      {q(table_, "\"limit\": \"x\""), 400, -1, "'limit' must be a whole number of 0 or more, not \"x\""},
      {q(table_, "\"limit\": \"1.5\""), 400, -1, "'limit' must be a whole number of 0 or more, not \"1.5\""},
      {q(table_, "\"limit\": 0"), 200, 0, ""},
      {q(table_, "\"limit\": 100001"), 200, 30, ""},
      {q(table_, "\"limit\": 1e300"), 200, 30, ""},
      {q(table_, "\"limit\": 5.0"), 200, 5, ""},
      {q(table_, "\"limit\": null"), 400, -1, "'limit' must be a whole number of 0 or more, not null"},
      // A body that is not JSON is said so, with where, never with the
      // parser's tag.
      {"not json", 400, -1, "the request body is not valid JSON at line 1, column 2: "},
      {"{\"path\": ", 400, -1, "the request body is not valid JSON at line 1, column 10: "},
      // A number past a double's range is JSON, and a whole number by its
      // digits: past the most a reply holds, as 1e300 is.
      {q(table_, "\"limit\": 1e999"), 200, 30, ""},
      {q(table_, "\"where\": " + std::string(100000, '[') + std::string(100000, ']')), 400, -1,
       "the request body is not valid JSON: nested deeper than 1000 levels"},
      {"[1, 2]", 400, -1, "a select is a JSON object, not [1,2]"},
      {"", 400, -1, "the request has no 'path'"},
      {q("/no/such.qv5", ""), 404, -1, "/no/such.qv5: no such file"},
      {q(dir_->path("folder"), ""), 400, -1, dir_->path("folder") + ": is a folder"},
      {q(dir_->path("fifo"), ""), 400, -1, dir_->path("fifo") + ": not a regular file"},
      {q("/dev/null", ""), 400, -1, "/dev/null: not a regular file"},
      {q("/dev/zero", ""), 400, -1, "/dev/zero: not a regular file"},
      {q(dir_->path("plain.txt"), ""), 404, -1, detail::not_queryable_message(dir_->path("plain.txt"))},
      {q(dir_->path("damaged.qv5"), ""), 500, -1, NOT_A_VALID_CONTAINER},
  };
  for (const Case& c : cases) {
    const Reply r = query(c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.body;
      EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
      EXPECT_EQ(r.error().find("invalid literal for int()"), std::string::npos) << r.error();
      continue;
    }
    const Json j = r.json();
    EXPECT_EQ(j["rows"].size(), size_t(c.rows)) << c.body;
    EXPECT_EQ(j["row_count"], c.rows) << c.body;
    EXPECT_EQ(j["truncated"], j["stats"]["matched"].get<int>() > c.rows) << c.body;
  }
  // Rows in projection order, cells as text; stats as the reader gives them.
  const Json j = query(q(table_, "\"where\": {\"0\": [\"=\", 4]}, \"select\": [2, 0]")).json();
  EXPECT_EQ(j["rows"], Json::parse("[[\"1040\", \"4\"]]"));
  EXPECT_EQ(j["stats"]["matched"], 1);
  EXPECT_TRUE(j["stats"].contains("bytes_read"));
}

TEST_F(DesktopQuery, QueryBodiesAreSmall) {
  // Declared beyond the query limit: refused before a byte of it is read.
  const Reply declared = request(d_->port, "POST", "/api/query",
                                 {{"X-QV5-Key", "k"}, {"Content-Length", std::to_string((1 << 20) + 1)}}, "{}");
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.error(), "too large");
  // A chunked body declares nothing: it is held to the limit as it arrives.
  const std::string chunk(64 * 1024, ' ');
  std::string raw = "POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV5-Key: k\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) raw += "10000\r\n" + chunk + "\r\n";
  raw += "0\r\n\r\n";
  EXPECT_EQ(send_raw(d_->port, raw).status, 413);
  // Up to the limit a query is read and answered.
  const std::string body = q(table_, "\"limit\": 1");
  const Reply padded = query(body + std::string((1 << 20) - body.size(), ' '));
  EXPECT_EQ(padded.status, 200) << padded.body;
}

TEST_F(DesktopQuery, RepliesCountTheLinesNotSearched) {
  // The line with a fourth cell is kept verbatim: the reply says it was not
  // searched, in its stats and in words the page shows.
  const std::string odd = test::make_container(*dir_, "odd.qv5", "id,name,ts\n1,a,101\n2,b,102,x\n3,c,103\n");
  Json j = query(q(odd, "\"where\": {\"id\": [1, 3]}")).json();
  EXPECT_EQ(j["row_count"], 2);
  EXPECT_EQ(j["stats"]["lines"], 4);
  EXPECT_EQ(j["stats"]["lines_not_searched"], 1);
  EXPECT_EQ(j["not_searched"], "1 of 4 lines not searched (stored verbatim)");
  EXPECT_EQ(schema("path=" + odd).json()["schema"]["verbatim"], 1);

  j = query(q(table_, "")).json();
  EXPECT_EQ(j["stats"]["lines_not_searched"], 0);
  EXPECT_FALSE(j.contains("not_searched"));
}

TEST_F(DesktopQuery, RemoteContainers) {
  const std::string data = read_file(table_);
  std::atomic<uint64_t> sent{0};  // the bucket's own count of body bytes
  testing::HttpServer bucket([&](const testing::HttpRequest& req) {
    testing::HttpReply r = req.target == "/t.qv5"
                               ? testing::serve_bytes(req, data)
                               : testing::serve_bytes(req, "this is no container at all, just text that goes on");
    sent += r.body.size();
    return r;
  });
  const Reply s = schema("url=" + bucket.url("/t.qv5"));
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json()["remote"], true);
  EXPECT_EQ(s.json()["schema"]["rows"], 30);
  EXPECT_EQ(s.json()["schema"]["names"], Json::array({"id", "name", "ts"}));
  EXPECT_LE(s.json()["header_bytes_fetched"].get<int>(), 65536);
  // A URL and a path name two containers: neither wins.
  const Reply both = schema("path=/no/such&url=" + bucket.url("/t.qv5"));
  EXPECT_EQ(both.status, 400) << both.body;
  EXPECT_EQ(both.json()["error"],
            "the request names more than one container ('path' in the query string, 'url' in the query string): "
            "give one");

  const uint64_t sent_before = sent, requests_before = static_cast<uint64_t>(bucket.requests());
  const Reply r = query("{\"url\": \"" + bucket.url("/t.qv5") + "\", \"where\": {\"0\": [3, 7]}, \"limit\": 2}");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_EQ(j["row_count"], 2);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["stats"]["matched"], 5);
  // What the reader made, as the bucket counts it: the opening fetch held
  // this small object whole, and no byte travelled twice.
  EXPECT_EQ(j["stats"]["http_bytes_fetched"], sent - sent_before);
  EXPECT_EQ(j["stats"]["http_bytes_fetched"], data.size());
  EXPECT_EQ(j["stats"]["http_requests"], static_cast<uint64_t>(bucket.requests()) - requests_before);
  EXPECT_EQ(j["stats"]["file_bytes"], data.size());
  // A name resolves on a remote container as on a local one.
  const Reply named = query("{\"url\": \"" + bucket.url("/t.qv5") + "\", \"where\": {\"id\": [3, 7]}}");
  EXPECT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.json()["stats"]["matched"], 5);

  // Not a container: not queryable on both routes, said as a local file
  // of the same bytes is.
  const std::string bad = bucket.url("/plain");
  const std::string said = bad + " is no delimited table but lines of text (a log, one column, or too few rows to "
                                 "tell a delimiter), which no query reads: downloaded to FILE, `qv5 compress auto "
                                 "FILE OUT.qv5` stores it verified";
  const Reply bs = schema("url=" + bad);
  EXPECT_EQ(bs.status, 404);
  EXPECT_EQ(bs.error(), said);
  const Reply bq = query("{\"url\": \"" + bad + "\"}");
  EXPECT_EQ(bq.status, 404);
  EXPECT_EQ(bq.error(), said);
}

// What the answer says of its reads is what the server did: a server that
// ignores Range sends the whole object to the first GET, whose length is
// then the file's size (never unknown, never 0), and that GET is counted as
// one answered whole, not as a range-GET.
TEST_F(DesktopQuery, AServerThatIgnoresRangeIsSaidAsItAnswered) {
  const std::string data = read_file(table_);
  struct Case {
    const char* what;
    testing::RangeMode mode;
    Json file_bytes;
    uint64_t whole;
  };
  const std::vector<Case> cases = {
      {"a range server", testing::RangeMode::kHonour, data.size(), 0},
      {"a server that ignores Range", testing::RangeMode::kIgnore, data.size(), 1},
      // "bytes 0-N/*" short of the range asked: the object ends there.
      {"a range server that names no total", testing::RangeMode::kNoTotal, data.size(), 0},
      {"a range server that names no range", testing::RangeMode::kNoContentRange, data.size(), 0},
  };
  const std::string size = group_digits(int64_t(data.size()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::HttpServer bucket([&](const testing::HttpRequest& req) { return testing::serve_bytes(req, data, c.mode); });
    const Reply r = query("{\"url\": \"" + bucket.url("/t.qv5") + "\", \"where\": {\"id\": [3, 7]}}");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = r.json();
    EXPECT_EQ(j["stats"]["matched"], 5);
    EXPECT_EQ(j["stats"]["file_bytes"], c.file_bytes);
    EXPECT_EQ(j["stats"]["http_requests"], static_cast<uint64_t>(bucket.requests()));
    EXPECT_EQ(j["stats"]["http_whole_answers"], c.whole);
    EXPECT_EQ(j["stats"]["http_bytes_fetched"], data.size());
    // Said as qv5remote says it: one GET is one, a whole answer no range-GET.
    EXPECT_EQ(j["fetched"], "fetched " + size + " B over 1 " +
                                (c.whole ? "GET (answered with the whole file: the server ignores Range)"
                                         : "range-GET") +
                                " (file: " + size + " B)");
  }
}

// A request reads one container, named once: two in any mix of the query
// string, the JSON body and an upload are refused on every route in one
// sentence naming where each was given; an empty 'path' or 'url' names
// nothing, alike on the schema and the query.
TEST_F(DesktopQuery, ARequestNamesOneContainer) {
  const std::string data = read_file(table_);
  testing::HttpServer bucket([&](const testing::HttpRequest& req) { return testing::serve_bytes(req, data); });
  const std::string url = bucket.url("/t.qv5"), path = table_;
  const auto two = [](const std::string& first, const std::string& second) {
    return "the request names more than one container (" + first + ", " + second + "): give one";
  };
  const std::string qs = "the query string", body = "the body";
  struct Case {
    const char* what;
    std::string method, target, body;
    int status;
    std::string said;  // the error, or "" for an answer
  };
  const std::vector<Case> cases = {
      {"schema by path", "GET", "/api/schema?path=" + path, "", 200, ""},
      {"schema by url", "GET", "/api/schema?url=" + url, "", 200, ""},
      {"schema, two paths", "GET", "/api/schema?path=" + path + "&path=/x", "", 400,
       two("'path' in " + qs, "'path' in " + qs)},
      {"schema, a url and a path", "GET", "/api/schema?url=" + url + "&path=" + path, "", 400,
       two("'url' in " + qs, "'path' in " + qs)},
      // An empty one is said as empty, also beside another.
      {"schema, an empty url beside a path", "GET", "/api/schema?url=&path=" + path, "", 400,
       "the request's 'url' is empty: it names no container"},
      {"schema, an empty path beside a url", "GET", "/api/schema?url=" + url + "&path=", "", 400,
       "the request's 'path' is empty: it names no container"},
      {"schema, an empty url", "GET", "/api/schema?url=", "", 400, "the request's 'url' is empty: it names no container"},
      {"schema, a bare url", "GET", "/api/schema?url", "", 400, "the request's 'url' is empty: it names no container"},
      {"query by path", "POST", "/api/query", "{\"path\": " + json_dumps(Json(path)) + "}", 200, ""},
      {"query by url", "POST", "/api/query", "{\"url\": " + json_dumps(Json(url)) + "}", 200, ""},
      {"query, a url in the query string and a path in the body", "POST", "/api/query?url=" + url,
       "{\"path\": " + json_dumps(Json(path)) + "}", 400, two("'url' in " + qs, "'path' in " + body)},
      {"query, a path in the query string and a url in the body", "POST", "/api/query?path=" + path,
       "{\"url\": " + json_dumps(Json(url)) + "}", 400, two("'path' in " + qs, "'url' in " + body)},
      {"query, a path in both", "POST", "/api/query?path=" + path, "{\"path\": " + json_dumps(Json(path)) + "}",
       400, two("'path' in " + qs, "'path' in " + body)},
      {"query, a path and a url in the body", "POST", "/api/query",
       "{\"path\": " + json_dumps(Json(path)) + ", \"url\": " + json_dumps(Json(url)) + "}", 400,
       two("'path' in " + body, "'url' in " + body)},
      {"query, an empty url beside a path", "POST", "/api/query",
       "{\"path\": " + json_dumps(Json(path)) + ", \"url\": \"\"}", 400,
       "the request's 'url' is empty: it names no container"},
      {"query, an empty path beside a url", "POST", "/api/query",
       "{\"path\": \"\", \"url\": " + json_dumps(Json(url)) + "}", 400,
       "the request's 'path' is empty: it names no container"},
      {"query, an empty url", "POST", "/api/query", "{\"url\": \"\"}", 400,
       "the request's 'url' is empty: it names no container"},
      {"query, an empty path", "POST", "/api/query", "{\"path\": \"\"}", 400,
       "the request's 'path' is empty: it names no container"},
      {"query, a null url beside a path", "POST", "/api/query",
       "{\"path\": " + json_dumps(Json(path)) + ", \"url\": null}", 200, ""},
      {"query, a url in the query string alone", "POST", "/api/query?url=" + url, "{}", 400,
       "a query request names its container in its body ('path' or 'url'), not in the query string"},
      {"compress, a path beside the upload", "POST", "/api/compress?path=" + path, "id,x\n1,2\n", 400,
       two("'path' in " + qs, "the uploaded body")},
      {"page, a url beside the upload", "POST", "/api/page?url=" + url, "id,x\n1,2\n", 400,
       two("'url' in " + qs, "the uploaded body")},
      {"compress, an empty url beside the upload", "POST", "/api/compress?url=", "id,x\n1,2\n", 400,
       "the request's 'url' is empty: it names no container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = request(d_->port, c.method, c.target, {{"X-QV5-Key", "k"}, {"X-Filename", "up.csv"}}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.said.empty()) {
      EXPECT_EQ(r.error(), c.said);
    }
  }

  // A 'url' is an http(s) URL on every route that takes one: anything else
  // (another scheme, a local file's, no scheme) is the request's fault, said
  // as such, never read as a damaged container; its query string is not
  // shown.
  const std::vector<std::pair<std::string, std::string>> not_http = {
      {"ftp://example.com/t.qv5", "ftp://example.com/t.qv5"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"x", "x"},
      {"s3://bucket/t.qv5?token=secret", "s3://bucket/t.qv5"},
  };
  for (const auto& [given, shown] : not_http) {
    const std::string said = "the request's 'url' (" + shown + ") is not an http(s) URL";
    std::string escaped;  // for a query string
    for (const char c : given) escaped += c == '?' ? "%3F" : c == '=' ? "%3D" : std::string(1, c);
    struct Road {
      std::string method, target, body;
    };
    const std::vector<Road> roads = {
        {"GET", "/api/schema?url=" + escaped, ""},
        {"POST", "/api/query", "{\"url\": " + json_dumps(Json(given)) + "}"},
        {"POST", "/api/page?url=" + escaped, "id,x\n1,2\n"},
        {"POST", "/api/compress?url=" + escaped, "id,x\n1,2\n"},
    };
    for (const Road& road : roads) {
      SCOPED_TRACE(road.method + " " + road.target + " " + road.body);
      const Reply r = request(d_->port, road.method, road.target, {{"X-QV5-Key", "k"}, {"X-Filename", "up.csv"}},
                              road.body);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.error(), said);
    }
  }
}

// The schema of one container is one answer, local or remote: the same
// members, the same schema key for key, the same column names; only where
// it came from and what its opening fetched differ.
TEST_F(DesktopQuery, TheSchemaIsOneShapeOnBothRoads) {
  std::string nd;
  for (int i = 0; i < 40; ++i) nd += "{\"id\": " + std::to_string(i) + ", \"w\": \"x" + std::to_string(i % 3) + "\"}\n";
  const std::string qjson = dir_->path("j.qv5");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.row_group = 10;
  compress("qjson", dir_->write("j.ndjson", nd), qjson, o);
  for (const std::string& local : {table_, headerless_, qjson}) {
    SCOPED_TRACE(local);
    const std::string data = read_file(local);
    testing::HttpServer bucket([&](const testing::HttpRequest& req) { return testing::serve_bytes(req, data); });
    const Reply l = schema("path=" + local), r = schema("url=" + bucket.url("/c.qv5"));
    ASSERT_EQ(l.status, 200) << l.body;
    ASSERT_EQ(r.status, 200) << r.body;
    Json lj = l.json(), rj = r.json();
    EXPECT_EQ(rj["schema"], lj["schema"]);
    EXPECT_EQ(rj["columns"], lj["columns"]);
    EXPECT_EQ(lj["remote"], false);
    EXPECT_EQ(rj["remote"], true);
    EXPECT_EQ(lj["header_bytes_fetched"], nullptr);
    EXPECT_EQ(rj["header_bytes_fetched"], data.size());
    std::vector<std::string> lkeys, rkeys;
    for (auto& [k, v] : lj.items()) lkeys.push_back(k);
    for (auto& [k, v] : rj.items()) rkeys.push_back(k);
    EXPECT_EQ(lkeys, rkeys);
  }
}

// A remote reader refuses what the local road refuses where it holds the
// bytes the local road checks, and says what it did not check where it does
// not: one byte changed late in a block of the first row group, which the
// local road decodes whole for the column names, and a bound that skips
// that row group. A small object comes whole with the first fetch (damage
// refused alike); in a large one only the blocks' fronts travel (the answer
// says so, and carries no rows it vouches for beyond that).
TEST_F(DesktopQuery, ARemoteReaderRefusesWhatItHoldsAndSaysWhatItDidNotCheck) {
  // A small table (30 rows, one object of a few hundred bytes), and a large
  // one whose first row group's text block runs past the first fetch.
  std::string wide = "id,word\n";
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 8000; ++i) {
    std::string word;
    for (int k = 0; k < 4; ++k) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      char part[24];
      std::snprintf(part, sizeof part, "%016llx", static_cast<unsigned long long>(x));
      word += part;
    }
    wide += std::to_string(i) + "," + word + "\n";
  }
  const std::string small = test::make_container(*dir_, "small-damage.qv5", test::table_csv(30), 10);
  const std::string large = test::make_container(*dir_, "large-damage.qv5", wide, 4000);
  // One bit flipped late inside column 1's block of row group 0.
  const auto damaged = [&](const std::string& path) {
    const QV5Reader reader(path);
    const BlockRecord& e = reader.entries().at(1);
    const Bytes block = reader.streams().at("blocks").substr(e.off, e.clen);
    Bytes d = read_file(path);
    const size_t at = d.find(block);
    EXPECT_NE(at, Bytes::npos);
    d[at + block.size() - 20] ^= 0x10;
    return dir_->write(path.substr(path.rfind('/') + 1) + ".bad", d);
  };
  struct Case {
    const char* what;
    std::string local, where;
    int remote_status;  // the local road answers 500
    bool unchecked;     // the remote answer says what it did not check
  };
  const std::vector<Case> cases = {
      {"a small object", damaged(small), R"({"id": [25, 29]})", 500, false},
      {"a large object", damaged(large), R"({"id": [7000, 7010]})", 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = read_file(c.local);
    testing::HttpServer bucket([&](const testing::HttpRequest& req) { return testing::serve_bytes(req, bytes); });
    const std::string url = bucket.url("/d.qv5");
    const Reply ls = schema("path=" + c.local);
    EXPECT_EQ(ls.status, 500) << ls.body;
    EXPECT_EQ(ls.error(), NOT_A_VALID_CONTAINER);
    const Reply lq = query("{\"path\": " + json_dumps(Json(c.local)) + ", \"where\": " + c.where + "}");
    EXPECT_EQ(lq.status, 500) << lq.body;
    for (const Reply& r : {schema("url=" + url), query("{\"url\": \"" + url + "\", \"where\": " + c.where + "}")}) {
      EXPECT_EQ(r.status, c.remote_status) << r.body;
      if (r.status != 200) {
        EXPECT_EQ(r.error(), NOT_A_VALID_CONTAINER);
        continue;
      }
      const Json j = r.json();
      EXPECT_EQ(j.contains("unchecked"), c.unchecked) << r.body;
      if (c.unchecked) {
        EXPECT_EQ(j["unchecked"].get<std::string>().rfind("the first row was read from the fronts of 1 block of row "
                                                          "group 0, whose checks at their ends were not fetched", 0),
                  0u)
            << r.body;
      }
    }
  }
  // The sound large object: the same note, since its checks were not read either.
  const std::string sound = read_file(large);
  testing::HttpServer bucket([&](const testing::HttpRequest& req) { return testing::serve_bytes(req, sound); });
  const Reply r = schema("url=" + bucket.url("/d.qv5"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json().contains("unchecked"));
  // The small sound object is checked whole: nothing to say.
  const std::string tidy = read_file(small);
  testing::HttpServer tidy_bucket([&](const testing::HttpRequest& req) { return testing::serve_bytes(req, tidy); });
  const Reply t = schema("url=" + tidy_bucket.url("/d.qv5"));
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_FALSE(t.json().contains("unchecked")) << t.body;
}

// The page's "Query remote" (a URL) and a local path are one road: one
// table of requests (names and positions in "where" and "select", names the
// file lacks, a container damaged in its first row group or a later one)
// answered alike on both, and the bytes and requests the remote road
// reports are those the bucket's own log shows it served for the request.
TEST_F(DesktopQuery, TheRemoteRoadIsTheLocalRoad) {
  // Values that do not compress, so that the blocks lie past the reader's
  // first fetch and a query fetches some of them.
  std::string csv = "id,word,ts\n";
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 30000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    char word[24];
    std::snprintf(word, sizeof word, "%016llx", static_cast<unsigned long long>(x));
    csv += std::to_string(i) + "," + word + "," + std::to_string(1000 + 10 * i) + "\n";
  }
  const std::string big = test::make_container(*dir_, "big.qv5", csv, 2048);
  const Bytes data = read_file(big);
  ASSERT_GT(data.size(), 3 * detail::HEADER_CHUNK);
  // The same container with one bit changed inside a block: column 1's of
  // row group 0 (whose first cells name the columns), or of row group 3.
  const QV5Reader reader(big);
  const auto damaged_at = [&](size_t group) {
    const BlockRecord& e = reader.entries().at(group * reader.meta().ncols + 1);
    const Bytes block = reader.streams().at("blocks").substr(e.off, e.clen);
    Bytes d = data;
    const size_t at = d.find(block);
    EXPECT_NE(at, Bytes::npos);
    d[at + block.size() / 2] ^= 0x10;
    return d;
  };
  const std::map<std::string, Bytes> objects = {
      {"/big.qv5", data}, {"/first.qv5", damaged_at(0)}, {"/later.qv5", damaged_at(3)}};
  for (const auto& [name, bytes] : objects) dir_->write("served" + name.substr(1), bytes);

  std::mutex mu;
  uint64_t sent = 0, served = 0;  // the bucket's log: body bytes sent, requests answered
  testing::HttpServer bucket([&](const testing::HttpRequest& req) {
    const auto it = objects.find(req.target);
    testing::HttpReply r = it == objects.end() ? testing::HttpReply{404, "Not Found", {}, "", 0, false}
                                               : testing::serve_bytes(req, it->second);
    std::lock_guard<std::mutex> hold(mu);
    sent += r.body.size();
    ++served;
    return r;
  });

  const std::string columns = "the columns are 'id', 'word', 'ts'";
  struct Case {
    const char* what;
    const char* object;
    std::string members;
    int status;
    std::string error;  // the sentence of a refusal
  };
  const Case cases[] = {
      {"a name in where", "/big.qv5", R"("where": {"id": [5000, 5100]})", 200, ""},
      {"a position in where", "/big.qv5", R"("where": {"0": [5000, 5100]})", 200, ""},
      {"names in select", "/big.qv5", R"("where": {"ts": [90000, 90200]}, "select": ["word", "id"])", 200, ""},
      {"positions in select", "/big.qv5", R"("where": {"2": [90000, 90200]}, "select": [1, 0])", 200, ""},
      {"no condition", "/big.qv5", R"("limit": 3)", 200, ""},
      {"a name the file lacks", "/big.qv5", R"("where": {"x": [1, 2]})", 400, "unknown column 'x'; " + columns},
      {"a name the file lacks in select", "/big.qv5", R"("select": ["x"])", 400, "unknown column 'x'; " + columns},
      {"damage in the first row group, by name", "/first.qv5", R"("where": {"word": ["=", "x"]})", 500,
       NOT_A_VALID_CONTAINER},
      {"damage in the first row group, by position", "/first.qv5", R"("where": {"1": ["=", "x"]})", 500,
       NOT_A_VALID_CONTAINER},
      {"damage in a later row group, by name", "/later.qv5", R"("where": {"word": ["=", "x"]})", 500,
       NOT_A_VALID_CONTAINER},
      {"damage in a later row group, no condition", "/later.qv5", R"("select": ["word"])", 500,
       NOT_A_VALID_CONTAINER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string local = dir_->path(std::string("served") + (c.object + 1));
    const Reply l = query("{\"path\": " + json_dumps(Json(local)) + ", " + c.members + "}");
    uint64_t sent_before, served_before;
    {
      std::lock_guard<std::mutex> hold(mu);
      sent_before = sent, served_before = served;
    }
    const Reply r = query("{\"url\": " + json_dumps(Json(bucket.url(c.object))) + ", " + c.members + "}");
    EXPECT_EQ(l.status, c.status) << l.body;
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(l.error(), c.error);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    const Json lj = l.json(), rj = r.json();
    EXPECT_EQ(rj["rows"], lj["rows"]);
    EXPECT_EQ(rj["row_count"], lj["row_count"]);
    EXPECT_EQ(rj["truncated"], lj["truncated"]);
    EXPECT_EQ(rj["stats"]["matched"], lj["stats"]["matched"]);
    std::lock_guard<std::mutex> hold(mu);
    EXPECT_EQ(rj["stats"]["http_bytes_fetched"], sent - sent_before);
    EXPECT_EQ(rj["stats"]["http_requests"], served - served_before);
    EXPECT_EQ(rj["stats"]["file_bytes"], data.size());
  }
}

// ---------------------------------------------------------------------------

// What a road answers for a file it refuses: its status (a program's exit
// status, the desktop's HTTP status, MCP's own 0 with its answer an error),
// its sentence, and the name the sentence gives the file (a URL by URL).
struct RoadAnswer {
  int status = -1;
  std::string error, name;
};

// Every road that reads a file named to it: the query and page commands,
// the remote reader, the desktop by path, by URL and by upload, MCP.
class Roads {
 public:
  explicit Roads(const test::TempDir& t)
      : t_(t), bucket_([this](const testing::HttpRequest& req) { return testing::serve_bytes(req, served_); }) {}

  RoadAnswer ask(const std::string& road, const std::string& path, const std::string& file) {
    RoadAnswer a;
    a.name = file;
    const auto program_error = [](const std::string& err) {
      return err.rfind("error: ", 0) == 0 ? err.substr(7, err.size() - 8) : err;
    };
    const Hdrs key{{"X-QV5-Key", "k"}};
    if (road == "qv5 sql" || road == "qv5 query" || road == "qv5 page") {
      const test::ProgramResult r =
          road == "qv5 sql"     ? test::run_program(kQv5, {"sql", path, "SELECT *"})
          : road == "qv5 query" ? test::run_program(kQv5, {"query", path})
                                : test::run_program(kQv5, {"page", path, t_.path("out.html")});
      // A command line names the file as it was given, so that the
      // commands its sentence names run from there as they stand.
      a.name = path;
      a.status = r.status;
      a.error = program_error(r.err);
    } else if (road == "qv5remote") {
      served_ = read_file(path);
      a.name = bucket_.url("/" + file);
      const test::ProgramResult r = test::run_program(std::string(QV5_BIN_DIR) + "/qv5remote", {a.name});
      a.status = r.status;
      a.error = program_error(r.err);
    } else if (road == "desktop path" || road == "desktop url" || road == "desktop query") {
      const bool url = road != "desktop path";
      if (url) {
        served_ = read_file(path);
        a.name = bucket_.url("/" + file);
      }
      const Reply r = road == "desktop query"
                          ? request(d_.port, "POST", "/api/query", key, "{\"url\": \"" + a.name + "\"}")
                          : request(d_.port, "GET", "/api/schema?" + (url ? "url=" + a.name : "path=" + path), key);
      a.status = r.status;
      a.error = r.error();
    } else if (road == "desktop page") {
      const Reply r = request(d_.port, "POST", "/api/page", {{"X-QV5-Key", "k"}, {"X-Filename", file}}, read_file(path));
      a.status = r.status;
      a.error = r.error();
    } else if (road == "mcp") {
      // MCP names the file as the call resolved it, as its other refusals
      // do.
      a.name = path;
      const std::string calls = t_.write(
          "calls.jsonl", Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                              {"params", {{"name", "qv5_query"}, {"arguments", {{"qv5_path", path}, {"sql", "SELECT *"}}}}}}
                                 .dump() + "\n");
      const int in = ::open(calls.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(in, 0);
      const test::ProgramResult r =
          test::start_program(std::string(QV5_BIN_DIR) + "/mcp_server/qv5_mcp", {}, "", {}, in).wait();
      ::close(in);
      a.status = r.status;
      const Json answer = json_loads(r.out.substr(0, r.out.find('\n')));
      EXPECT_EQ(answer["result"]["isError"], true) << r.out;
      const std::string text = answer["result"]["content"][0]["text"];
      const size_t at = text.find("error: ");
      a.error = at == std::string::npos ? text : text.substr(at + 7, text.find('\n', at) - at - 7);
    } else {
      ADD_FAILURE() << "no road " << road;
    }
    return a;
  }

 private:
  const test::TempDir& t_;
  Desktop d_{{"--key", "k"}};
  std::string served_;
  testing::HttpServer bucket_;
};

// A file a road does not take is said in one sentence per kind of file, the
// same on every road that refuses it (the query commands, the page, the
// desktop's local, remote and upload routes, MCP's query), and the road the
// sentence names takes the file.
TEST(RefusalSentences, OneSentencePerKindOfFileOnEveryRoad) {
  test::TempDir t;
  std::string ndjson, log;
  for (int i = 0; i < 400; ++i) {
    ndjson += R"({"ts": )" + std::to_string(1700000000 + i) + R"(, "user": "u)" + std::to_string(i % 37) + "\"}\n";
    log += "Dec 10 06:55:" + std::to_string(10 + i % 50) + " host kernel: message number " + std::to_string(i) +
           " came in\n";
  }
  const std::string csv = t.write("t.csv", test::table_csv(400));
  const std::string events = t.write("e.ndjson", ndjson);
  const std::string lines = t.write("app.log", log);
  const auto made = [&](const std::vector<std::string>& args) {
    const test::ProgramResult r = test::run_program(kQv5, args);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  made({"compress", "columnar", csv, t.path("col.qv5")});
  // A framed json file names its codec (a small container of it would be
  // the raw fallback, whose codec says nothing of the file's kind).
  made({"compress", "json", events, t.path("json.qv5"), "--stream"});
  made({"compress", "qjson", events, t.path("qj.qv5"), "--keep-queryable"});
  made({"compress", "log", std::string(QV5_SOURCE_DIR) + "/samples/sshd.log", t.path("log.qv5")});
  made({"bundle", t.path("b.qv5"), csv, std::string(QV5_SOURCE_DIR) + "/samples/report.pdf"});
  // An array, which is neither a table nor a document.
  t.write("col.npy", read_file(std::string(QV5_SOURCE_DIR) + "/samples/col.npy"));
  // Bytes that are no text: neither lines of a log nor anything else with
  // a name, and no container.
  std::string noise;
  uint32_t state = 12345;
  for (int i = 0; i < 3000; ++i) {
    state = state * 1103515245u + 12345u;
    noise += static_cast<char>(state >> 24);
  }
  t.write("noise.bin", noise);
  // A table under a container's name, which the page takes by its name,
  // and bytes that are no text under one.
  t.write("table.qv5", read_file(csv));
  t.write("noise.qv5", noise);
  // One JSON object on one line (with its line end, and without): NDJSON of
  // one row, which qjson reads.
  t.write("one.json", "{\"a\": 1, \"b\": \"x\", \"c\": [1, 2, 3]}\n");
  t.write("bare.json", "{\"a\":1}");
  // A table and a log written in Latin-1 (one byte per character, no
  // UTF-8): text all the same, as the engine, the page and `compress auto`
  // read it.
  std::string latin_table = "id,city,val\n", latin_log;
  for (int i = 0; i < 400; ++i) {
    latin_table += std::to_string(i) + ",Z\xfcrich" + std::to_string(i % 7) + "," + std::to_string(i * 3) + "\n";
    latin_log += "Dec 10 06:55:" + std::to_string(10 + i % 50) + " host caf\xe9: message number " + std::to_string(i) +
                 " came in\n";
  }
  const std::string latin_csv = t.write("lat.csv", latin_table);
  t.write("lat.log", latin_log);
  // The same table in UTF-16 (a NUL beside every ASCII character), which
  // the page and `compress auto` take for a table too.
  std::string wide = "\xff\xfe";
  for (const char c : read_file(csv)) wide += std::string(1, c) + '\0';
  t.write("wide.csv", wide);
  // The raw fallback, of NDJSON and of a table: the json codec declines
  // their lines, so the file itself is written (xz of it).
  made({"compress", "json", events, t.path("raw_nd.qv5")});
  made({"compress", "json", csv, t.path("raw_csv.qv5")});
  for (const char* raw : {"raw_nd.qv5", "raw_csv.qv5"})
    ASSERT_EQ(static_cast<unsigned char>(read_file(t.path(raw)).at(4)), 255u) << raw;
  // A pretty-printed JSON document in its own codec: no NDJSON, whatever
  // family its codec's name shares.
  std::string doc = "{\n  \"a\": [\n";
  for (int i = 0; i < 3000; ++i)
    doc += std::string(i ? ",\n" : "") + "    {\n      \"x\": " + std::to_string(i) + ",\n      \"y\": \"v" +
           std::to_string(i * 7) + "\"\n    }";
  t.write("doc.json", doc + "\n  ]\n}\n");
  made({"compress", "jsondoc", t.path("doc.json"), t.path("doc.qv5")});
  const std::string* doc_codec = ID_DOMAIN.find(static_cast<unsigned char>(read_file(t.path("doc.qv5")).at(4)));
  ASSERT_TRUE(doc_codec && *doc_codec == "jsondoc");

  // Each kind's sentence on the roads that answer a query, which speaks of
  // queries alone, and on the roads that build a search page, which speaks
  // of the page: each says what the user can do from the road taken.
  struct Kind {
    std::string file;  // in t
    std::string query_sentence, page_sentence;  // with NAME for the name shown
    std::set<std::string> roads;
  };
  // A file served by a URL is said as the same file on this machine is;
  // a command names it as it stands once downloaded (ARG is NAME locally,
  // FILE for a URL, and THEN says the download).
  const std::set<std::string> every = {"qv5 sql",     "qv5 query",    "qv5 page", "desktop path",
                                       "desktop url", "desktop page", "mcp",      "qv5remote"};
  const std::set<std::string> every_file = {"qv5 sql",      "qv5 query", "qv5 page",    "desktop path",
                                            "desktop page", "mcp",       "desktop url", "qv5remote"};
  std::vector<Kind> kinds = {
      {"col.qv5",
       "NAME holds a table in a columnar container, which answers no query: THEN`qv5 decompress ARG OUT` gives the "
       "table back, which `qv5 compress qcolumnar OUT OUT.qv5 --keep-queryable` makes queryable by `qv5 sql` and "
       "`qv5 query`",
       "NAME holds a table in a columnar container, which the search page does not show: `qv5 decompress NAME OUT` "
       "gives the table back, for `qv5 page OUT` to show",
       every},
      {"e.ndjson",
       "NAME is NDJSON, not a queryable container: THEN`qv5 compress qjson ARG OUT.qv5 --keep-queryable` makes it "
       "queryable by `qv5 sql` and `qv5 query`",
       "NAME is NDJSON, which the search page does not show: `qv5 compress qjson NAME OUT.qv5 --keep-queryable` "
       "makes it queryable by `qv5 sql` and `qv5 query`",
       every_file},
      {"json.qv5",
       "NAME holds NDJSON in a json container, which answers no query: THEN`qv5 decompress ARG OUT` gives the NDJSON "
       "back, which `qv5 compress qjson OUT OUT.qv5 --keep-queryable` makes queryable by `qv5 sql` and `qv5 query`",
       "NAME holds NDJSON in a json container, which the search page does not show: `qv5 decompress NAME OUT` gives "
       "the NDJSON back, which `qv5 compress qjson OUT OUT.qv5 --keep-queryable` makes queryable by `qv5 sql` and "
       "`qv5 query`",
       every},
      {"doc.qv5",
       "NAME holds a JSON document in a jsondoc container, which no query reads: THEN`qv5 decompress ARG OUT` gives "
       "the document back",
       "NAME holds a JSON document in a jsondoc container, which the search page does not show: `qv5 decompress "
       "NAME OUT` gives the document back",
       every},
      {"qj.qv5", "",
       "NAME is a queryable NDJSON (qjson) container, which the search page does not show: query it with `qv5 sql` "
       "or `qv5 query`",
       {"qv5 page", "desktop page"}},
      {"app.log",
       "NAME is no delimited table but lines of text (a log, one column, or too few rows to tell a delimiter), "
       "which no query reads: THEN`qv5 compress auto ARG OUT.qv5` stores it verified",
       "NAME is no delimited table but lines of text (a log, one column, or too few rows to tell a delimiter), "
       "which the search page does not show: `qv5 compress auto NAME OUT.qv5` stores it verified",
       every_file},
      {"log.qv5",
       "NAME holds log lines in a log container, which no query reads: THEN`qv5 decompress ARG OUT` gives them back",
       "NAME holds log lines in a log container, which the search page does not show: `qv5 decompress NAME OUT` "
       "gives them back",
       every},
      {"b.qv5", "NAME is a bundle of files, which no query reads: THEN`qv5 decompress ARG OUT` gives the files back",
       "",
       {"qv5 sql", "qv5 query", "desktop path", "desktop url", "mcp", "qv5remote"}},
      {"col.npy",
       "NAME is not a QV-5 container: queries read a queryable table (qcolumnar) or NDJSON (qjson) container, "
       "which `qv5 compress` makes of a delimited table or of NDJSON",
       "NAME is no file the search page shows: it shows a delimited table, a queryable table (qcolumnar) "
       "container, and PDF and Word documents, alone or in a bundle",
       every_file},
      {"t.csv",
       "NAME is a delimited table, not a queryable container: THEN`qv5 compress auto ARG OUT.qv5 --optimize query "
       "--keep-queryable` makes it queryable by `qv5 sql` and `qv5 query`",
       "", {"qv5 sql", "qv5 query", "desktop path", "desktop url", "mcp", "qv5remote"}},
      {"table.qv5",
       "NAME is a delimited table, not a queryable container: THEN`qv5 compress auto ARG OUT.qv5 --optimize query "
       "--keep-queryable` makes it queryable by `qv5 sql` and `qv5 query`",
       "NAME is a delimited table, not a container: `qv5 page` shows it under a name that does not end in .qv5",
       {"qv5 query", "qv5 page", "desktop url", "desktop page"}},
      {"noise.qv5",
       "NAME is not a QV-5 container: queries read a queryable table (qcolumnar) or NDJSON (qjson) container, "
       "which `qv5 compress` makes of a delimited table or of NDJSON",
       "NAME is no file the search page shows: it shows a delimited table, a queryable table (qcolumnar) "
       "container, and PDF and Word documents, alone or in a bundle",
       every},
      {"one.json",
       "NAME is NDJSON, not a queryable container: THEN`qv5 compress qjson ARG OUT.qv5 --keep-queryable` makes it "
       "queryable by `qv5 sql` and `qv5 query`",
       "NAME is NDJSON, which the search page does not show: `qv5 compress qjson NAME OUT.qv5 --keep-queryable` "
       "makes it queryable by `qv5 sql` and `qv5 query`",
       every_file},
      {"bare.json",
       "NAME is NDJSON, not a queryable container: THEN`qv5 compress qjson ARG OUT.qv5 --keep-queryable` makes it "
       "queryable by `qv5 sql` and `qv5 query`",
       "NAME is NDJSON, which the search page does not show: `qv5 compress qjson NAME OUT.qv5 --keep-queryable` "
       "makes it queryable by `qv5 sql` and `qv5 query`",
       every_file},
      {"lat.csv",
       "NAME is a delimited table, not a queryable container: THEN`qv5 compress auto ARG OUT.qv5 --optimize query "
       "--keep-queryable` makes it queryable by `qv5 sql` and `qv5 query`",
       "", {"qv5 sql", "qv5 query", "desktop path", "desktop url", "mcp", "qv5remote"}},
      // No query could name a column of UTF-16 (its names hold NULs): not
      // called a table on the query roads.
      {"wide.csv",
       "NAME is not a QV-5 container: queries read a queryable table (qcolumnar) or NDJSON (qjson) container, "
       "which `qv5 compress` makes of a delimited table or of NDJSON",
       "", {"qv5 sql", "qv5 query", "desktop path", "desktop url", "mcp", "qv5remote"}},
      {"lat.log",
       "NAME is no delimited table but lines of text (a log, one column, or too few rows to tell a delimiter), "
       "which no query reads: THEN`qv5 compress auto ARG OUT.qv5` stores it verified",
       "NAME is no delimited table but lines of text (a log, one column, or too few rows to tell a delimiter), "
       "which the search page does not show: `qv5 compress auto NAME OUT.qv5` stores it verified",
       every_file},
      {"noise.bin",
       "NAME is not a QV-5 container: queries read a queryable table (qcolumnar) or NDJSON (qjson) container, "
       "which `qv5 compress` makes of a delimited table or of NDJSON",
       "NAME is no file the search page shows: it shows a delimited table, a queryable table (qcolumnar) "
       "container, and PDF and Word documents, alone or in a bundle",
       every_file},
  };
  // A raw container says what works on what it holds, whatever that is:
  // decompress, then compress the file given back (compressing the
  // container itself would only wrap its compressed bytes).
  for (const char* raw : {"raw_nd.qv5", "raw_csv.qv5"})
    kinds.push_back({raw,
                     "NAME holds a file in a raw container, which answers no query: THEN`qv5 decompress ARG OUT` "
                     "gives the file back, which `qv5 compress auto OUT OUT.qv5 --optimize query --keep-queryable` "
                     "makes queryable by `qv5 sql` and `qv5 query` where it is a delimited table or NDJSON",
                     "NAME is no file the search page shows: it shows a delimited table, a queryable table (qcolumnar) "
                     "container, and PDF and Word documents, alone or in a bundle",
                     every});
  const auto said = [](std::string sentence, const std::string& name, bool remote) {
    const auto put = [&](const std::string& mark, const std::string& value) {
      for (size_t at = sentence.find(mark); at != std::string::npos; at = sentence.find(mark, at + value.size()))
        sentence.replace(at, mark.size(), value);
    };
    put("THEN", remote ? "downloaded to FILE, " : "");
    put("ARG", remote ? "FILE" : "NAME");
    put("NAME", name);
    return sentence;
  };

  Roads roads(t);
  for (const Kind& k : kinds) {
    const std::string path = t.path(k.file);
    for (const std::string& road : k.roads) {
      SCOPED_TRACE(k.file + " on " + road);
      const RoadAnswer a = roads.ask(road, path, k.file);
      const std::string& name = a.name;
      const std::string& error = a.error;
      EXPECT_EQ(a.status, road.starts_with("desktop") ? 404 : road == "mcp" ? 0 : 3) << error;
      const bool page = road == "qv5 page" || road == "desktop page";
      const std::string& sentence = page ? k.page_sentence : k.query_sentence;
      // A query's refusal never speaks of the page.
      if (!page) {
        EXPECT_EQ(sentence.find("search page"), std::string::npos);
      }
      EXPECT_EQ(error, said(sentence, name, road == "desktop url" || road == "qv5remote"));
    }
  }

  // The roads the sentences name take the files.
  made({"decompress", t.path("col.qv5"), t.path("col.csv")});
  made({"page", t.path("col.csv"), t.path("col.html")});
  made({"compress", "qcolumnar", t.path("col.csv"), t.path("colq.qv5"), "--keep-queryable"});
  made({"compress", "qjson", events, t.path("OUT.qv5"), "--keep-queryable"});
  made({"compress", "auto", csv, t.path("tq.qv5"), "--optimize", "query", "--keep-queryable"});
  for (const char* queryable : {"colq.qv5", "OUT.qv5", "qj.qv5", "tq.qv5"}) {
    made({"sql", t.path(queryable), "SELECT * WHERE 0 >= 0"});
    made({"query", t.path(queryable)});
  }
  made({"page", t.path("b.qv5"), t.path("b.html")});
  for (const std::string one : {"one", "bare"}) {
    made({"compress", "qjson", t.path(one + ".json"), t.path(one + "j.qv5"), "--keep-queryable"});
    made({"sql", t.path(one + "j.qv5"), "SELECT *"});
  }
  // The Latin-1 table is a table on every road: the page shows it, and the
  // command its sentence names makes a container every query road reads.
  for (const std::string& table : {latin_csv}) {
    made({"page", table, table + ".html"});
    made({"compress", "auto", table, table + ".qv5", "--optimize", "query", "--keep-queryable"});
    const test::ProgramResult r = test::run_program(kQv5, {"info", table + ".qv5"});
    EXPECT_NE(r.out.find("qcolumnar"), std::string::npos) << r.out;
    made({"sql", table + ".qv5", "SELECT * WHERE 0 >= 0"});
  }
  for (const std::string raw : {"raw_nd", "raw_csv"}) {
    made({"decompress", t.path(raw + ".qv5"), t.path(raw + ".back")});
    made({"compress", "auto", t.path(raw + ".back"), t.path(raw + "_q.qv5"), "--optimize", "query", "--keep-queryable"});
    made({"sql", t.path(raw + "_q.qv5"), "SELECT * WHERE 0 >= 0"});
    made({"query", t.path(raw + "_q.qv5")});
  }
}

// A container of a kind no query reads whose layout is damaged (cut short,
// bytes or another container appended, its version byte changed, a framed
// one without the trailer that shows where its frames end) is said as
// damaged on every road, never by its kind, whose sentence names a road
// (decompress) that refuses it. By URL the reader checks what it holds:
// these objects come whole with its first reply. A container whole without
// its trailer is no damage: it is said by its kind, and decompress takes it.
TEST(RefusalSentences, ADamagedContainerIsSaidAsDamagedOnEveryRoad) {
  test::TempDir t;
  std::string ndjson;
  for (int i = 0; i < 400; ++i)
    ndjson += R"({"ts": )" + std::to_string(1700000000 + i) + R"(, "user": "u)" + std::to_string(i % 37) + "\"}\n";
  const std::string csv = t.write("t.csv", test::table_csv(400));
  const std::string events = t.write("e.ndjson", ndjson);
  const auto run = [&](const std::vector<std::string>& args) { return test::run_program(kQv5, args); };
  const auto made = [&](const std::vector<std::string>& args) {
    const test::ProgramResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  made({"compress", "columnar", csv, t.path("col.qv5")});
  made({"compress", "json", events, t.path("framed.qv5"), "--stream"});
  made({"compress", "log", std::string(QV5_SOURCE_DIR) + "/samples/sshd.log", t.path("log.qv5")});
  made({"bundle", t.path("b.qv5"), csv});
  // The json codec declines a table's lines: the raw fallback.
  made({"compress", "json", csv, t.path("raw.qv5")});
  ASSERT_EQ(static_cast<unsigned char>(read_file(t.path("raw.qv5")).at(4)), 255u);

  struct Damage {
    std::string name;
    std::function<Bytes(const Bytes&)> make;
  };
  const std::vector<Damage> damages = {
      {"cut in half", [](const Bytes& b) { return b.substr(0, b.size() / 2); }},
      {"cut to a quarter", [](const Bytes& b) { return b.substr(0, b.size() / 4); }},
      {"cut within its trailer", [](const Bytes& b) { return b.substr(0, b.size() - 2); }},
      {"a byte appended", [](const Bytes& b) { return b + "x"; }},
      {"another container appended", [](const Bytes& b) { return b + b; }},
      {"its version byte changed to a framed file's", [](Bytes b) { return b[3] ^= 0x01, b; }},
      {"its version byte changed to none", [](Bytes b) { return b[3] ^= 0x80, b; }},
      {"a byte changed within its data", [](Bytes b) { return b[b.size() / 2] ^= 0x80, b; }},
  };
  const std::vector<std::string> roads = {"qv5 sql",      "qv5 query",     "qv5 page",     "qv5remote", "desktop path",
                                          "desktop url",  "desktop query", "desktop page", "mcp"};
  Roads ask(t);
  const auto damaged_on_every_road = [&](const std::string& file) {
    // The road a kind's sentence would name refuses it.
    const test::ProgramResult back = run({"decompress", t.path(file), t.path("back")});
    EXPECT_NE(back.status, 0) << back.err;
    for (const std::string& road : roads) {
      // The page reads a bundle's documents alone, each checked as it is
      // read: a bundle damaged in an entry that is no document is not yet
      // refused there.
      if (file == "b-7.qv5" && road.ends_with("page")) continue;
      SCOPED_TRACE(file + " on " + road);
      const RoadAnswer a = ask.ask(road, t.path(file), file);
      const bool desktop = road.starts_with("desktop");
      EXPECT_EQ(a.status, desktop ? 500 : road == "mcp" ? 0 : 2) << a.error;
      // The page names the file and what it did not do.
      EXPECT_EQ(a.error, road == "qv5 page" ? t.path(file) + ": " + NOT_A_VALID_CONTAINER + ": no page is built from it"
                                            : std::string(NOT_A_VALID_CONTAINER));
    }
  };
  for (const char* kind : {"col", "framed", "log", "b", "raw"})
    for (size_t i = 0; i < damages.size(); ++i) {
      SCOPED_TRACE(std::string(kind) + ".qv5 " + damages[i].name);
      const std::string file = std::string(kind) + "-" + std::to_string(i) + ".qv5";
      t.write(file, damages[i].make(read_file(t.path(std::string(kind) + ".qv5"))));
      damaged_on_every_road(file);
    }
  // A framed file's frames end where its trailer shows: without one it is
  // damaged too.
  t.write("framed-bare.qv5", read_file(t.path("framed.qv5")).substr(0, read_file(t.path("framed.qv5")).size() - 36));
  damaged_on_every_road("framed-bare.qv5");
  // Any other container whole without its trailer is what it was: said by
  // its kind, and the command its sentence names gives the file back.
  t.write("bare.qv5", read_file(t.path("col.qv5")).substr(0, read_file(t.path("col.qv5")).size() - 36));
  // Named on a command line by a path through a folder whose name the
  // shell would split, the command runs as it stands from where it was
  // given.
  std::filesystem::create_directory(t.path("data dir"));
  t.write("data dir/bare.qv5", read_file(t.path("bare.qv5")));
  const test::ProgramResult bare = test::run_program(kQv5, {"sql", "data dir/bare.qv5", "SELECT *"}, t.dir());
  EXPECT_EQ(bare.status, 3);
  const std::string command = "qv5 decompress 'data dir/bare.qv5' OUT";
  EXPECT_EQ(bare.err.rfind("error: data dir/bare.qv5 holds a table in a columnar container, which answers no query: `" +
                               command + "` gives the table back", 0), 0u) << bare.err;
  const test::ProgramResult back =
      test::run_program("/bin/sh", {"-c", "\"$0\" " + command.substr(4), kQv5}, t.dir());
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(read_file(t.path("OUT")), read_file(csv));
}

TEST(Desktop, PageUploads) {
  if (!page_builder_present()) GTEST_SKIP() << "libqv5_page.so has no " QV5_PAGE_BUILD_SYMBOL " in this build";
  Desktop d({"--key", "k"});
  const std::string csv = read_file(kSample);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.csv", "report.csv.vendrel.html"},
      {"a/b/sales.csv", "sales.csv.vendrel.html"},
  };
  for (const auto& [name, page] : cases) {
    const Reply r = request(d.port, "POST", "/api/page", {{"X-QV5-Key", "k"}, {"X-Filename", name}}, csv);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = r.json();
    EXPECT_EQ(j["output"], d.out.path(page));
    EXPECT_EQ(j["html_bytes"], *file_size(d.out.path(page)));
    EXPECT_GT(j["archive_bytes"].get<int>(), 0);
    EXPECT_EQ(r.body.find("\"output\""), 1u);
  }
  // The same name again: a page of its own beside the first, which stays.
  const std::string first = read_file(d.out.path("report.csv.vendrel.html"));
  const Reply again = request(d.port, "POST", "/api/page", {{"X-QV5-Key", "k"}, {"X-Filename", "report.csv"}}, csv);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["output"], d.out.path("report-1.csv.vendrel.html"));
  EXPECT_EQ(read_file(d.out.path("report.csv.vendrel.html")), first);
  // A container upload: the page is named after it without ".qv5". Case
  // matters: under ".QV5" its bytes are read as a data file, which holds no
  // table, and no page is written, in the words `qv5 page` gives.
  const std::string container = read_file(test::make_container(d.tmp, "c.qv5", test::table_csv(30)));
  std::filesystem::remove(d.tmp.path("c.qv5"));
  std::filesystem::remove(d.tmp.path("c.qv5.src"));
  const Reply named = request(d.port, "POST", "/api/page", {{"X-QV5-Key", "k"}, {"X-Filename", "report.qv5"}}, container);
  EXPECT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.json()["output"], d.out.path("report.vendrel.html"));
  const Reply upper = request(d.port, "POST", "/api/page", {{"X-QV5-Key", "k"}, {"X-Filename", "report.QV5"}}, container);
  EXPECT_EQ(upper.status, 404) << upper.body;
  EXPECT_EQ(upper.error(),
            "report.QV5 is a queryable table (qcolumnar) container: `qv5 page` shows it under a name ending in .qv5")
      << upper.body;
  EXPECT_FALSE(path_exists(d.out.path("report.QV5.vendrel.html")));
  const Reply dot = request(d.port, "POST", "/api/page", {{"X-QV5-Key", "k"}, {"X-Filename", ".."}}, csv);
  EXPECT_EQ(dot.status, 400);
  // A damaged container is answered as every route answers one (the
  // damaged_container_roads test holds them to it), never with the server's
  // temporary copy of it.
  std::string damaged = container;
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 16; ++i) damaged[i] ^= 0x5a;
  const Reply bad = request(d.port, "POST", "/api/page", {{"X-QV5-Key", "k"}, {"X-Filename", "bad.qv5"}}, damaged);
  EXPECT_EQ(bad.status, 500) << bad.body;
  EXPECT_EQ(bad.error(), NOT_A_VALID_CONTAINER);
  EXPECT_EQ(bad.body.find(d.tmp.dir()), std::string::npos) << bad.body;
  // So is a bundle cut short, whose documents the page would read.
  {
    test::TempDir b;
    const std::string bundle = b.path("docs.qv5");
    ASSERT_EQ(test::run_program(kQv5, {"bundle", bundle, std::string(QV5_SOURCE_DIR) + "/samples/report.pdf"}).status, 0);
    const std::string whole = read_file(bundle);
    const Reply cut = request(d.port, "POST", "/api/page", {{"X-QV5-Key", "k"}, {"X-Filename", "docs.qv5"}},
                              whole.substr(0, whole.size() / 2));
    EXPECT_EQ(cut.status, 500) << cut.body;
    EXPECT_EQ(cut.error(), NOT_A_VALID_CONTAINER);
  }
  // So is a document the page cannot read.
  const Reply text = request(d.port, "POST", "/api/page", {{"X-QV5-Key", "k"}, {"X-Filename", "text.pdf"}},
                             "just text, not a PDF\n");
  EXPECT_EQ(text.status, 400) << text.body;
  EXPECT_EQ(text.error().rfind("'text.pdf' is not a readable PDF", 0), 0u) << text.body;
  EXPECT_EQ(text.body.find(d.tmp.dir()), std::string::npos) << text.body;
  EXPECT_EQ(d.tmp.entries(), std::vector<std::string>{});
}

// A Word document of a few dozen kilobytes whose one run holds 64 MiB of
// text, uploaded for a page: as on the command line, its text reaches disk
// once (the table the page compresses), not once more for a copy.
TEST(Desktop, PageOfAWordDocumentWritesItsTextOnce) {
  if (!page_builder_present()) GTEST_SKIP() << "libqv5_page.so has no " QV5_PAGE_BUILD_SYMBOL " in this build";
  constexpr uint64_t MiB = uint64_t(1) << 20;
  Desktop d({"--key", "k"});
  test::TempDir src;
  const uint64_t declared = test::write_long_word_document(src.path("run.docx")).declared;
  const std::string docx = read_file(src.path("run.docx"));
  ASSERT_LT(docx.size(), MiB);
  const uint64_t before = test::file_bytes_written(std::to_string(d.pid()));
  const Reply r = request(d.port, "POST", "/api/page", {{"X-QV5-Key", "k"}, {"X-Filename", "run.docx"}}, docx);
  ASSERT_EQ(r.status, 200) << r.body;
  const uint64_t page = r.json()["html_bytes"].get<uint64_t>();
  EXPECT_LT(page, MiB);
  const uint64_t written = test::file_bytes_written(std::to_string(d.pid())) - before;
  // The upload, the text's table once, the archive made of it and the page.
  EXPECT_LE(written, docx.size() + declared + 2 * page + 4 * MiB) << written / 1e6 << " MB written";
  EXPECT_EQ(d.tmp.entries(), std::vector<std::string>{});
}

// Under a file-size limit (ulimit -f, prlimit --fsize) an upload whose files
// would pass it is a failure of the server, not of the request: 500, in a
// sentence that shows none of its temporary paths, nothing kept, and the
// app goes on serving.
TEST(Desktop, AFileSizeLimitIsAServerErrorWithoutAPath) {
  Desktop d({"--key", "k"});
  const rlimit files{64 << 10, 64 << 10};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_FSIZE, &files, nullptr), 0);
  std::string big = "id,hex,name\n";
  uint64_t x = 88172645463325252ull;
  for (int i = 0; big.size() < (256u << 10); ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    big += std::to_string(i) + "," + std::to_string(x) + ",n" + std::to_string(i % 7) + "\n";
  }
  std::vector<std::string> routes{"/api/compress"};
  if (page_builder_present()) routes.push_back("/api/page");
  for (const std::string& route : routes) {
    const Reply r = request(d.port, "POST", route, {{"X-QV5-Key", "k"}, {"X-Filename", "big.csv"}}, big);
    EXPECT_EQ(r.status, 500) << route << ": " << r.body;
    EXPECT_EQ(r.error(), "the server could not complete the request (the file size limit was reached); nothing was kept")
        << route;
    EXPECT_EQ(r.body.find(d.tmp.dir()), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("qv5desktop"), std::string::npos) << r.body;
    EXPECT_EQ(d.out.entries(), std::vector<std::string>{}) << route;
    EXPECT_EQ(d.tmp.entries(), std::vector<std::string>{}) << route;
  }
  // A small upload after it is served as ever.
  const Reply small = request(d.port, "POST", "/api/compress", {{"X-QV5-Key", "k"}, {"X-Filename", "s.csv"}},
                              "id,v\n1,2\n3,4\n");
  EXPECT_EQ(small.status, 200) << small.body;
}

// The gate's refusal, forced with a codec that decodes wrongly, is 422 with
// no output and no temporary file left.
TEST(Desktop, GateRefusalIs422) {
  test::TempDir out;
  test::PrivateTmpdir tmp;
  test::ScopedCodec broken("qcolumnar", test::line_codec(test::LineCodec::Fault::flip_at_100));
  desktop::Config cfg;
  cfg.key = "k";
  cfg.dev = false;
  cfg.outdir = out.dir();
  http::Server server(
      desktop::server_options(0), [&](const http::Request& r) { return desktop::handle(r, cfg); },
      [&](const http::Request& r) { return desktop::guard(r, cfg); });
  cfg.port = server.port();
  std::thread serving([&] { server.run(); });
  std::string csv = "id,v\n";
  for (int i = 0; i < 200; ++i) csv += std::to_string(i) + "," + std::to_string(i * 3) + "\n";
  // The engine prints its refusal line here.
  const Reply r = request(server.port(), "POST", "/api/compress", {{"X-QV5-Key", "k"}, {"X-Filename", "g.csv"}}, csv);
  server.stop();
  serving.join();
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "{\"error\": \"verification gate refused this file (no output written)\"}");
  EXPECT_EQ(out.entries(), std::vector<std::string>{});
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv5
