// One table of select requests through every road that takes one (the
// desktop app's /api/query, the object store's ?select, the S3 gateway's
// ?select= and, its "where" alone, qv5remote's predicates), each a real
// program on 127.0.0.1: a member the request does not take, one given
// twice, a member of another type, a column named twice, an empty
// projection and a limit that is no whole number of 0 or more are each
// refused with 400 (status 2) and one sentence, the same on every road.
// Beside it, the other request readers and command lines refuse what is
// theirs of the same faults: a member or argument given twice (/sql, the
// vault, the MCP tools), a second condition on one column (qv5 query), an
// empty projection (qv5_arrow --columns), a negative limit (/sql's LIMIT,
// the listings' max-keys).
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "engine/qv5.hpp"
#include "query/vault.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

const std::string kBin = QV5_BIN_DIR;

// A service program started on port 0; its port read from the banner.
class Service {
 public:
  Service(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : program_(kBin + "/" + exe, args, env) {
    banner_ = program_.line();
    const size_t at = banner_.find("http://127.0.0.1:");
    if (at != std::string::npos) port_ = std::atoi(banner_.c_str() + at + 17);
  }
  int port() const { return port_; }
  const std::string& banner() const { return banner_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  test::ServiceProgram program_;
  std::string banner_;
  int port_ = 0;
};

struct Answer {
  int status = -1;  // HTTP status or exit status
  std::string text;  // the body, or standard error
};

// One request through curl; the body from a file, so every byte goes as written.
Answer curl(const test::TempDir& scratch, const std::string& method, const std::string& url,
            const std::optional<std::string>& body, const std::vector<std::string>& headers = {}) {
  std::vector<std::string> args = {"-s", "-o", "-", "-w", "\n%{http_code}", "-X", method};
  if (body) args.insert(args.end(), {"--data-binary", "@" + scratch.write("body", *body), "-H", "Content-Type:"});
  for (const std::string& h : headers) args.insert(args.end(), {"-H", h});
  args.push_back(url);
  const test::ProgramResult r = test::run_program("/usr/bin/curl", args);
  const size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {0, r.out};
  return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
}

std::string error_json(const std::string& sentence) { return json_dumps(Json{{"error", sentence}}); }

class SelectRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string csv = "id,name\n";
    for (int i = 0; i < 40; ++i) csv += std::to_string(i) + ",user" + std::to_string(i % 7) + "\n";
    csv_ = dir_.write("t.csv", csv);
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    compress("qcolumnar", csv_, dir_.path("t.qv5"), o);
    std::filesystem::copy_file(dir_.path("t.qv5"), root_.path("t.csv.qv5"));
  }
  std::string qv5() const { return dir_.path("t.qv5"); }
  // A statement posted to the vault's /query over the container.
  Answer vault_query(const std::string& body) const {
    http::Request req;
    req.method = "POST";
    req.target = "/query";
    req.body = body;
    const http::Response r = vault::handle(qv5(), vault::VaultOptions{}, req);
    return Answer{r.status, r.body};
  }

  // Every road a select body reaches, each started as a user starts it:
  // the desktop, the store, the gateway over the root, and a range server
  // holding the container for the desktop's and qv5remote's `url`.
  struct Services {
    explicit Services(const SelectRequests& t)
        : desktop("qv5_desktop", {"--port", "0", "--no-browser", "--key", "k", "--outdir", t.dir_.path("out")}),
          store("qv5_cloud", {"serve", t.store_.path("root"), "--port", "0"},
                {"QV5_CLOUD_TOKEN", "QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY"}),
          gateway("s3_read_gateway", {"serve", t.root_.dir(), "--port", "0", "--cache", t.cache_.path("cache")},
                  {"QV5_S3_ACCESS_KEY", "QV5_S3_SECRET_KEY"}),
          bytes(read_file(t.qv5())),
          server([this](const qv5::testing::HttpRequest& r) { return qv5::testing::serve_bytes(r, bytes); }) {}
    // Each service answers, and the store holds t.csv.
    void started(const SelectRequests& t) const {
      ASSERT_NE(desktop.port(), 0) << desktop.banner();
      ASSERT_NE(store.port(), 0) << store.banner();
      ASSERT_NE(gateway.port(), 0) << gateway.banner();
      ASSERT_EQ(curl(t.scratch_, "PUT", store.url("/qv5/t.csv"), read_file(t.csv_)).status, 200);
    }
    Service desktop, store, gateway;
    Bytes bytes;
    qv5::testing::HttpServer server;
  };

  test::TempDir dir_{"qv5-select-"}, root_{"qv5-select-root-"}, cache_{"qv5-select-cache-"},
      store_{"qv5-select-store-"}, scratch_{"qv5-select-body-"};
  std::string csv_;
};

TEST_F(SelectRequests, EveryRoadRefusesWhatASelectDoesNotSay) {
  Services services(*this);
  ASSERT_NO_FATAL_FAILURE(services.started(*this));
  const Service& desktop = services.desktop;
  const Service& store = services.store;
  const Service& gateway = services.gateway;
  const qv5::testing::HttpServer& server = services.server;

  // Each road as a user reaches it, with its own envelope around the one
  // sentence; `takes` is what a road lists after an unknown member.
  struct Road {
    const char* name;
    std::string takes;
    std::function<Answer(const std::string& members)> ask;  // the request's members (inside the braces)
    std::function<Answer(const std::string& raw)> ask_raw;  // a whole body
    std::function<std::string(const std::string& sentence)> envelope;
  };
  const std::string select_takes = "'where', 'select', 'limit'";
  const auto desktop_raw = [&](const std::string& raw) {
    return curl(scratch_, "POST", desktop.url("/api/query"), raw, {"X-QV5-Key: k"});
  };
  const auto store_raw = [&](const std::string& raw) {
    return curl(scratch_, "POST", store.url("/qv5/t.csv?select"), raw);
  };
  const auto gateway_raw = [&](const std::string& raw) {
    return curl(scratch_, "POST", gateway.url("/qv5/t.csv?select="), raw);
  };
  const std::string path_member = json_dumps(Json{{"path", qv5()}});
  const Road roads[] = {
      {"desktop /api/query", select_takes + ", 'path', 'url'",
       [&](const std::string& m) {
         return desktop_raw(path_member.substr(0, path_member.size() - 1) + (m.empty() ? "" : ", " + m) + "}");
       },
       desktop_raw, error_json},
      {"store ?select", select_takes, [&](const std::string& m) { return store_raw("{" + m + "}"); }, store_raw,
       [](const std::string& s) { return error_json("bad request: " + s); }},
      {"s3 gateway ?select=", select_takes, [&](const std::string& m) { return gateway_raw("{" + m + "}"); },
       gateway_raw, error_json},
  };

  const std::string second_id = "'id' and '0' name the same column; give its conditions under one name";
  const std::string where_type = "'where' must be an object of column: [lo,hi] or ['=',v], not ";
  const std::string limit_type = "'limit' must be a whole number of 0 or more, not ";
  struct Case {
    const char* fault;
    std::string members;   // the request's members; "" with `raw`
    std::string sentence;  // "TAKES" stands for the road's list of members
    std::optional<std::string> raw = std::nullopt;  // a whole body that is no object
    // qv5remote's predicates for the same fault in "where", and its sentence.
    std::optional<std::string> predicates = std::nullopt;
    std::string remote_sentence = "";
  };
  const Case cases[] = {
      {"misspelled where", R"("wher": {"id": [0, 3]})", "unknown member 'wher'; a select takes TAKES"},
      {"misspelled limit", R"("limt": 5)", "unknown member 'limt'; a select takes TAKES"},
      {"duplicated limit", R"("limit": 1, "limit": 5)", "'limit' is given twice"},
      {"duplicated column", R"("where": {"id": [0, 3], "id": [5, 6]})", "'id' is given twice in 'where'",
       std::nullopt, R"({"id": [0, 3], "id": [5, 6]})", "PREDICATES_JSON: 'id' is given twice"},
      {"a column by its name and its number", R"("where": {"id": [0, 3], "0": [5, 6]})", second_id, std::nullopt,
       R"({"id": [0, 3], "0": [5, 6]})", second_id},
      {"where 0", R"("where": 0)", where_type + "0", std::nullopt, "0",
       "PREDICATES_JSON must be an object of column: [lo,hi] or ['=',v], not 0"},
      {"where []", R"("where": [])", where_type + "[]", std::nullopt, "[]",
       "PREDICATES_JSON must be an object of column: [lo,hi] or ['=',v], not []"},
      {"where \"\"", R"("where": "")", where_type + "\"\"", std::nullopt, "\"\"",
       "PREDICATES_JSON must be an object of column: [lo,hi] or ['=',v], not \"\""},
      {"where false", R"("where": false)", where_type + "false", std::nullopt, "false",
       "PREDICATES_JSON must be an object of column: [lo,hi] or ['=',v], not false"},
      {"a condition that is no pair", R"("where": {"id": 5})", "bad predicate for 'id': [lo,hi] or ['=',v]",
       std::nullopt, R"({"id": 5})", "bad predicate for 'id': [lo,hi] or ['=',v]"},
      {"select 0", R"("select": 0)", "'select' must be a list of column names or positions, not 0"},
      {"an empty projection", R"("select": [])", "'select' names no column; leave it out (or null) for every column"},
      {"limit -1", R"("limit": -1)", limit_type + "-1"},
      {"limit true", R"("limit": true)", limit_type + "true"},
      {"limit 1.9", R"("limit": 1.9)", limit_type + "1.9"},
      // A limit is judged by its digits, not by the double they round to.
      {"limit 2.0000000000000001", R"("limit": 2.0000000000000001)", limit_type + "2.0000000000000001"},
      {"limit 1e-400", R"("limit": 1e-400)", limit_type + "1e-400"},
      {"limit -1e-400", R"("limit": -1e-400)", limit_type + "-1e-400"},
      {"a body that is no object", "", "a select is a JSON object, not [1]", std::string("[1]")},
  };
  for (const Road& road : roads) {
    for (const Case& c : cases) {
      std::string want = c.sentence;
      if (const size_t at = want.find("TAKES"); at != std::string::npos) want.replace(at, 5, road.takes);
      const Answer got = c.raw ? road.ask_raw(*c.raw) : road.ask(c.members);
      EXPECT_EQ(got.status, 400) << road.name << ", " << c.fault << ": " << got.text;
      EXPECT_EQ(got.text, road.envelope(want)) << road.name << ", " << c.fault;
    }
    // What a select says is answered: no filter, every column, a range.
    const Answer open = road.ask(R"("where": null, "select": null, "limit": 2)");
    ASSERT_EQ(open.status, 200) << road.name << ": " << open.text;
    EXPECT_EQ(json_loads(open.text)["row_count"], 2) << road.name;
    const Answer range = road.ask(R"("where": {"id": [3, 5]}, "select": [0])");
    ASSERT_EQ(range.status, 200) << road.name << ": " << range.text;
    EXPECT_EQ(json_loads(range.text)["row_count"], 3) << road.name;
    // Whole numbers in any spelling, one past a double's range too, are
    // limits; past a road's most they are capped.
    const std::pair<const char*, int> whole[] = {{"2.0", 2},   {"2E0", 2},   {"20e-1", 2},
                                                 {"\" 2 \"", 2}, {"1e400", 40}, {"99999999999999999999999", 40}};
    for (const auto& [limit, rows] : whole) {
      const Answer got = road.ask(std::string(R"("limit": )") + limit);
      EXPECT_EQ(got.status, 200) << road.name << ", limit " << limit << ": " << got.text;
      if (got.status == 200) {
        EXPECT_EQ(json_loads(got.text)["row_count"], rows) << road.name << ", limit " << limit;
      }
    }
  }
  for (const Case& c : cases) {
    if (!c.predicates) continue;
    const test::ProgramResult r = test::run_program(kBin + "/qv5remote", {server.url("/t.qv5"), *c.predicates});
    EXPECT_EQ(r.status, 2) << "qv5remote, " << c.fault << ": " << r.out;
    EXPECT_EQ(r.err, "error: " + c.remote_sentence + "\n") << "qv5remote, " << c.fault;
    EXPECT_EQ(r.out, "") << "qv5remote, " << c.fault;
  }
  // An empty argument (an unset shell variable) is no predicate map: an
  // empty request body may stand for {}, an argument given empty does not.
  const test::ProgramResult empty = test::run_program(kBin + "/qv5remote", {server.url("/t.qv5"), ""});
  EXPECT_EQ(empty.status, 2) << "qv5remote, an empty argument: " << empty.out;
  EXPECT_EQ(empty.err.rfind("error: PREDICATES_JSON is not valid JSON at line 1, column 1: ", 0), 0u) << empty.err;
  EXPECT_EQ(empty.out, "") << "qv5remote, an empty argument";
}

// One select reader in fact: the same body gets the same answer on the
// desktop (a local path and a URL), the store and the gateway: names in
// "where" and in "select", positions, a body without members, and a name
// the table does not have (refused in one sentence, inside each road's
// envelope).
TEST_F(SelectRequests, EveryRoadAnswersOneSelectAlike) {
  Services services(*this);
  ASSERT_NO_FATAL_FAILURE(services.started(*this));
  const Service& desktop = services.desktop;
  const Service& store = services.store;
  const Service& gateway = services.gateway;
  const qv5::testing::HttpServer& server = services.server;

  struct Road {
    const char* name;
    std::function<Answer(const std::string& body)> ask;  // a whole body
    std::string own;  // the road's own members, before the select's
    std::function<std::string(const std::string& sentence)> envelope;
  };
  const auto desktop_ask = [&](const std::string& body) {
    return curl(scratch_, "POST", desktop.url("/api/query"), body, {"X-QV5-Key: k"});
  };
  const Road roads[] = {
      {"desktop /api/query (path)", desktop_ask, json_dumps(Json{{"path", qv5()}}), error_json},
      {"desktop /api/query (url)", desktop_ask, json_dumps(Json{{"url", server.url("/t.qv5")}}), error_json},
      {"store ?select", [&](const std::string& body) { return curl(scratch_, "POST", store.url("/qv5/t.csv?select"), body); },
       "", [](const std::string& s) { return error_json("bad request: " + s); }},
      {"s3 gateway ?select=",
       [&](const std::string& body) { return curl(scratch_, "POST", gateway.url("/qv5/t.csv?select="), body); }, "",
       error_json},
  };
  // The body with the road's own members first.
  const auto body_of = [](const Road& road, const std::string& members) {
    if (road.own.empty()) return "{" + members + "}";
    return road.own.substr(0, road.own.size() - 1) + (members.empty() ? "" : ", " + members) + "}";
  };
  struct Case {
    const char* what;
    std::string members;
    int status;
    Json rows;             // the rows answered (status 200)
    std::string sentence;  // the refusal (status 400)
  };
  const Case cases[] = {
      {"names in select and where", R"("where": {"name": ["=", "user3"]}, "select": ["name", "id"])", 200,
       Json::array({Json::array({"user3", "3"}), Json::array({"user3", "10"}), Json::array({"user3", "17"}),
                    Json::array({"user3", "24"}), Json::array({"user3", "31"}), Json::array({"user3", "38"})}),
       ""},
      {"positions", R"("where": {"0": [3, 5]}, "select": [1, "0"])", 200,
       Json::array({Json::array({"user3", "3"}), Json::array({"user4", "4"}), Json::array({"user5", "5"})}), ""},
      {"no member", "", 200, Json(), ""},
      {"a name the table lacks in select", R"("select": ["nope"])", 400, Json(),
       "unknown column 'nope'; the columns are 'id', 'name'"},
      {"a name the table lacks in where", R"("where": {"nope": [1, 2]})", 400, Json(),
       "unknown column 'nope'; the columns are 'id', 'name'"},
  };
  for (const Case& c : cases)
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(road.name) + ", " + c.what);
      const Answer got = road.ask(body_of(road, c.members));
      ASSERT_EQ(got.status, c.status) << got.text;
      if (c.status != 200) {
        EXPECT_EQ(got.text, road.envelope(c.sentence));
        continue;
      }
      const Json j = json_loads(got.text);
      if (c.rows.is_null()) {
        EXPECT_EQ(j["row_count"], 40);
      } else {
        EXPECT_EQ(j["rows"], c.rows);
      }
    }
  // An empty body is the request without members, where the container is
  // the request's address; the desktop's is named in its body, which it
  // then lacks.
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const Answer got = road.ask("");
    if (road.own.empty()) {
      ASSERT_EQ(got.status, 200) << got.text;
      EXPECT_EQ(json_loads(got.text)["row_count"], 40);
    } else {
      EXPECT_EQ(got.status, 400) << got.text;
      EXPECT_EQ(got.text, error_json("the request has no 'path'"));
    }
  }
}

TEST_F(SelectRequests, EveryOtherReaderRefusesAMemberGivenTwiceAndANegativeLimit) {
  Service store("qv5_cloud", {"serve", store_.path("root"), "--port", "0"},
                {"QV5_CLOUD_TOKEN", "QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY"});
  ASSERT_NE(store.port(), 0) << store.banner();
  ASSERT_EQ(curl(scratch_, "PUT", store.url("/qv5/t.csv"), read_file(csv_)).status, 200);
  Service gateway("s3_read_gateway", {"serve", root_.dir(), "--port", "0", "--cache", cache_.path("cache")},
                  {"QV5_S3_ACCESS_KEY", "QV5_S3_SECRET_KEY"});
  ASSERT_NE(gateway.port(), 0) << gateway.banner();

  const auto vault = [&](const std::string& body) { return vault_query(body); };
  const auto program = [&](const std::string& exe, const std::vector<std::string>& args) {
    const test::ProgramResult r = test::run_program(kBin + "/" + exe, args, dir_.dir());
    return Answer{r.status, r.err};
  };
  // One MCP call: the server's one answer line.
  const auto mcp = [&](const std::string& arguments) {
    const std::string line =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"qv5_query","arguments":)" + arguments +
        "}}\n";
    const UniqueFd in(::open(scratch_.write("mcp", line).c_str(), O_RDONLY | O_CLOEXEC));
    const test::ProgramResult r =
        test::start_program(kBin + "/mcp_server/qv5_mcp", {}, dir_.dir(), {}, in.get()).wait();
    const Json answer = r.out.empty() ? Json() : json_loads(r.out.substr(0, r.out.find('\n')));
    return Answer{answer.contains("error") ? answer["error"]["code"].get<int>() : 0,
                  answer.contains("error") ? answer["error"]["message"].get<std::string>() : r.out};
  };
  const std::string bad_max_keys =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InvalidArgument</Code><Message>Provided max-keys "
      "not an integer or within integer range</Message></Error>";
  const std::string t = qv5();

  struct Row {
    const char* road;
    Answer got;
    Answer want;
  };
  const Row rows[] = {
      {"store /sql, sql twice",
       curl(scratch_, "POST", store.url("/sql"), R"({"sql": "SELECT * FROM t.csv", "sql": "SELECT id FROM t.csv"})"),
       {400, error_json("body must be {\"sql\": \"...\"}: 'sql' is given twice")}},
      {"store /sql, LIMIT -1", curl(scratch_, "POST", store.url("/sql"), R"({"sql": "SELECT * FROM t.csv LIMIT -1"})"),
       {400, error_json("LIMIT must be 0 or more, not '-1'")}},
      {"vault, sql twice", vault(R"({"sql": "SELECT *", "sql": "SELECT id"})"),
       {400, json_dumps(Json{{"error", "invalid_body"}, {"detail", "'sql' is given twice"}})}},
      {"vault, sql and query", vault(R"({"sql": "SELECT *", "query": "SELECT id"})"),
       {400, json_dumps(Json{{"error", "invalid_body"}, {"detail", "give the statement as 'sql' or as 'query', not both"}})}},
      {"mcp, sql twice", mcp(R"({"qv5_path": ")" + t + R"(", "sql": "SELECT *", "sql": "SELECT id"})"),
       {-32602, "Invalid params: argument 'sql' is given twice"}},
      {"mcp, qv5_path twice", mcp(R"({"qv5_path": "a.qv5", "qv5_path": ")" + t + R"(", "sql": "SELECT *"})"),
       {-32602, "Invalid params: argument 'qv5_path' is given twice"}},
      {"qv5 query, one column twice", program("qv5", {"query", t, "--where", "id:0:3", "--where", "id:5:6"}),
       {2, "error: a second condition of this kind on 'id' (give a column one = or at most one lower and one upper "
           "bound)\n"}},
      {"qv5 query, --eq beside --where", program("qv5", {"query", t, "--eq", "0:4", "--where", "id:0:3"}),
       {2, "error: 'id' and '0' name the same column; give its conditions under one name\n"}},
      {"qv5_arrow, --columns naming none", program("qv5_arrow", {t, "--to", "ipc", "--out", dir_.path("o.arrow"), "--columns"}),
       {2, "usage: qv5_arrow [-h] [--to {ipc,feather,pandas,polars}] [--out OUT]\n"
           "                 [--columns COLUMNS [COLUMNS ...]]\n"
           "                 qv5\n"
           "qv5_arrow: error: argument --columns: expected at least one argument\n"}},
      {"store listing, max-keys -1", curl(scratch_, "GET", store.url("/qv5?list-type=2&max-keys=-1"), std::nullopt),
       {400, bad_max_keys}},
      {"s3 gateway listing, max-keys -1",
       curl(scratch_, "GET", gateway.url("/qv5?list-type=2&max-keys=-1"), std::nullopt), {400, bad_max_keys}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.got.status, r.want.status) << r.road << ": " << r.got.text;
    EXPECT_EQ(r.got.text, r.want.text) << r.road;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path("o.arrow")));
}

// A request reads one container with one statement: a body or a query that
// names two containers (a local path and a URL, a path twice), or a member
// its road does not take (the vault's "limit", "offset", "mode", "SQL"),
// is refused 400 naming it, never read as one of them or passed over.
TEST_F(SelectRequests, EveryRoadRefusesASecondTargetAndAMemberItDoesNotTake) {
  Service desktop("qv5_desktop", {"--port", "0", "--no-browser", "--key", "k", "--outdir", dir_.path("out")});
  ASSERT_NE(desktop.port(), 0) << desktop.banner();
  Service store("qv5_cloud", {"serve", store_.path("root"), "--port", "0"},
                {"QV5_CLOUD_TOKEN", "QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY"});
  ASSERT_NE(store.port(), 0) << store.banner();
  ASSERT_EQ(curl(scratch_, "PUT", store.url("/qv5/t.csv"), read_file(csv_)).status, 200);
  const Bytes bytes = read_file(qv5());
  const qv5::testing::HttpServer server(
      [&bytes](const qv5::testing::HttpRequest& r) { return qv5::testing::serve_bytes(r, bytes); });

  const auto vault = [&](const std::string& body) { return vault_query(body); };
  const auto vault_refused = [](const std::string& detail) {
    return Answer{400, json_dumps(Json{{"error", "invalid_body"}, {"detail", detail}})};
  };
  const auto query = [&](const std::string& body) {
    return curl(scratch_, "POST", desktop.url("/api/query"), body, {"X-QV5-Key: k"});
  };
  const auto schema = [&](const std::string& query_string) {
    return curl(scratch_, "GET", desktop.url("/api/schema?" + query_string), std::nullopt, {"X-QV5-Key: k"});
  };
  const std::string path = json_dumps(qv5()), url = json_dumps(server.url("/t.qv5"));
  const std::string path_q = "path=" + qv5(), url_q = "url=" + server.url("/t.qv5");
  // One sentence for every mix, naming where each container was given.
  const auto two = [](const std::string& first, const std::string& second) {
    return "the request names more than one container (" + first + ", " + second + "): give one";
  };
  const std::string both = two("'path' in the body", "'url' in the body");
  const std::string qs = " in the query string";
  const std::string statement = "unknown member 'MEMBER'; a statement takes 'sql', 'query'";
  const auto vault_member = [&](const std::string& member) {
    std::string sentence = statement;
    sentence.replace(sentence.find("MEMBER"), 6, member);
    return vault_refused(sentence);
  };

  struct Row {
    const char* road;
    Answer got;
    Answer want;
  };
  const Row rows[] = {
      {"desktop /api/query, a path and a URL", query("{\"path\": " + path + ", \"url\": " + url + "}"),
       {400, error_json(both)}},
      {"desktop /api/query, a URL and a path, a filter beside",
       query("{\"url\": " + url + ", \"where\": {\"id\": [0, 3]}, \"path\": " + path + "}"),
       {400, error_json(two("'url' in the body", "'path' in the body"))}},
      {"desktop /api/schema, a path twice", schema(path_q + "&" + path_q),
       {400, error_json(two("'path'" + qs, "'path'" + qs))}},
      {"desktop /api/schema, another path second", schema(path_q + "&path=" + dir_.path("other.qv5")),
       {400, error_json(two("'path'" + qs, "'path'" + qs))}},
      {"desktop /api/schema, a URL twice", schema(url_q + "&" + url_q), {400, error_json(two("'url'" + qs, "'url'" + qs))}},
      {"desktop /api/schema, a path and a URL", schema(path_q + "&" + url_q),
       {400, error_json(two("'path'" + qs, "'url'" + qs))}},
      {"desktop /api/schema, a parameter it does not take", schema(path_q + "&columns=id"),
       {400, error_json("unknown parameter 'columns'; a schema request takes 'path', 'url'")}},
      {"vault, limit 0", vault(R"({"sql": "SELECT *", "limit": 0})"), vault_member("limit")},
      {"vault, offset", vault(R"({"sql": "SELECT *", "offset": 10})"), vault_member("offset")},
      {"vault, mode", vault(R"({"sql": "SELECT *", "mode": "rows"})"), vault_member("mode")},
      {"vault, SQL beside sql", vault(R"({"sql": "SELECT *", "SQL": "SELECT id"})"), vault_member("SQL")},
      {"vault, SQL alone", vault(R"({"SQL": "SELECT *"})"), vault_member("SQL")},
      {"store /sql, limit beside sql",
       curl(scratch_, "POST", store.url("/sql"), R"({"sql": "SELECT * FROM t.csv", "limit": 0})"),
       {400, error_json("body must be {\"sql\": \"...\"}: unknown member 'limit'; a statement takes 'sql'")}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.got.status, r.want.status) << r.road << ": " << r.got.text;
    EXPECT_EQ(r.got.text, r.want.text) << r.road;
  }
  // What names one container and one statement is answered.
  EXPECT_EQ(query("{\"path\": " + path + ", \"url\": null}").status, 200);
  EXPECT_EQ(query("{\"url\": " + url + "}").status, 200);
  EXPECT_EQ(schema(path_q).status, 200);
  EXPECT_EQ(schema(url_q).status, 200);
  EXPECT_EQ(vault(R"({"sql": "SELECT *"})").status, 200);
  EXPECT_EQ(vault(R"({"query": "SELECT *"})").status, 200);
}

}  // namespace
}  // namespace qv5
