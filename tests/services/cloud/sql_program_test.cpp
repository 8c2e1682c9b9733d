// The /sql and select endpoints of the built qv5_cloud program, driven by
// curl: the bearer token and body matrices, the answers' member order, the
// select request's members, and what the statistics route counts.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "services/s3_common/s3_common.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::cloud {
namespace {

const std::string CLOUD = std::string(QV5_BIN_DIR) + "/qv5_cloud";
const std::string SAMPLE = std::string(QV5_SOURCE_DIR) + "/samples/sample.csv";

struct Reply {
  int status = 0;
  std::string type;
  std::string body;
};

std::vector<std::string> keys_of(const std::string& doc) {
  const Json parsed = json_loads(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

// The program with the token "T0k3n" over a fresh root, holding sample.csv,
// the mixed-type table t.csv and the log sshd.log (not queryable).
class Cloud {
 public:
  // `env`: more changes to the program's environment.
  explicit Cloud(const std::vector<std::string>& env = {}) {
    std::vector<std::string> changes{"QV5_CLOUD_TOKEN=T0k3n", "QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY",
                                     "QV5_CLOUD_MAX_ROWS"};
    changes.insert(changes.end(), env.begin(), env.end());
    program_.emplace(CLOUD, std::vector<std::string>{"serve", root_.path("store"), "--port", "0"}, changes);
    banner_ = program_->line();
    const size_t at = banner_.find(" at http://127.0.0.1:");
    if (at != std::string::npos) port_ = std::atoi(banner_.c_str() + at + 21);
    upload("sample.csv", SAMPLE);
    upload("t.csv", scratch_.write("t.csv", "id,v\n1,7\n2,12.5\n3,n/a\n4,10\n"));
    upload("sshd.log", std::string(QV5_SOURCE_DIR) + "/samples/sshd.log");
  }
  ~Cloud() { program_->finish(SIGINT); }
  // Stops the program: its status and what it wrote.
  test::ProgramResult stop() { return program_->finish(SIGINT); }

  int port() const { return port_; }
  // A file put under the store's root by hand, as `key` names it.
  void place(const std::string& key, const std::string& bytes) const { root_.write("store/" + key + ".qv5", bytes); }
  // The container of `key` as stored.
  std::string stored(const std::string& key) const { return read_file(root_.path("store/" + key + ".qv5")); }
  // A file of the test's own, for uploads.
  std::string scratch_file(const std::string& name, const std::string& bytes) { return scratch_.write(name, bytes); }
  const std::string& banner() const { return banner_; }

  void upload(const std::string& key, const std::string& file) {
    const Reply r = curl({"-T", file, url("/qv5/" + key)});
    EXPECT_EQ(r.status, 200) << key << " " << r.body;
  }
  // A POST of exactly `body` (kept in a file, so any bytes go) with the
  // extra header lines.
  Reply post(const std::string& path, const std::string& body, const std::vector<std::string>& headers = {}) {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", "@" + scratch_.write("body", body),
                                     "-H", "Content-Type:"};
    for (const std::string& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back(url(path));
    return curl(args);
  }
  Reply sql(const std::string& statement) {
    return post("/sql", json_dumps(Json{{"sql", statement}}), {"Authorization: Bearer T0k3n"});
  }
  Reply get(const std::string& path) { return curl({url(path)}); }

 private:
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  static Reply curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", "-o", "-", "-w", "\n%{http_code} %{content_type}"});
    const test::ProgramResult r = test::run_program("/usr/bin/curl", args);
    Reply out;
    const size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) return out;
    out.body = r.out.substr(0, nl);
    out.status = std::atoi(r.out.c_str() + nl + 1);
    const size_t sp = r.out.find(' ', nl);
    if (sp != std::string::npos) out.type = r.out.substr(sp + 1);
    return out;
  }

  test::TempDir root_{"qv5-cloud-sqlp-"}, scratch_{"qv5-cloud-sqlp-body-"};
  std::optional<test::ServiceProgram> program_;
  std::string banner_;
  int port_ = 0;
};

const char* const kStatement = "{\"sql\": \"SELECT order_id, total FROM sample.csv WHERE quantity >= 4 AND total > 1000 LIMIT 2\"}";

TEST(CloudSqlProgram, TokenBeforeBodyAndBodyBeforeStatement) {
  Cloud c;
  ASSERT_NE(c.port(), 0) << c.banner();
  EXPECT_NE(c.banner().find("(S3 auth=OFF (loopback only), SQL auth=bearer)"), std::string::npos) << c.banner();
  const std::string denied = "{\"error\": \"missing or invalid bearer token\"}";
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  const std::vector<Case> tokens = {
      {{}, kStatement, 401},
      {{"Authorization: Bearer T0k3m"}, kStatement, 401},
      {{"Authorization: bearer T0k3n"}, kStatement, 401},
      {{"Authorization: Bearer  T0k3n"}, kStatement, 401},
      {{"Authorization: Bearer T0k3n0"}, kStatement, 401},
      {{"Authorization: T0k3n"}, kStatement, 401},
      {{"Authorization: Bearer T0k3m"}, "not json", 401},
      {{"Authorization: Bearer T0k3n"}, kStatement, 200},
  };
  for (const Case& t : tokens) {
    const Reply r = c.post("/sql", t.body, t.headers);
    EXPECT_EQ(r.status, t.status) << (t.headers.empty() ? "no header" : t.headers[0]);
    EXPECT_EQ(r.type, "application/json");
    if (t.status == 401) {
      EXPECT_EQ(r.body, denied);
    }
  }

  const std::string bad_body = "{\"error\": \"body must be {\\\"sql\\\": \\\"...\\\"}\"}";
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"", bad_body},
      {"{}", bad_body},
      {"[\"SELECT * FROM t.csv\"]", bad_body},
      {"null", bad_body},
      {"{\"sql\": 5}", bad_body},
      {"{\"sql\": null}", bad_body},
      {"SELECT * FROM t.csv", bad_body},
      {"{\"sql\": \"SELECT * FROM t.csv\xFF\"}", bad_body},
      // UTF-16 with its byte order mark: only UTF-8 is read.
      {std::string("\xFF\xFE{\0}\0", 6), bad_body},
      {"{\"sql\": \"\"}", "{\"error\": \"query must start with SELECT\"}"},
      {"{\"sql\": \"SELECT * FROM nothing.csv\"}", "{\"error\": \"object 'nothing.csv' not found or not queryable\"}"},
      {"{\"sql\": \"SELECT * FROM sshd.log\"}", "{\"error\": \"object 'sshd.log' not found or not queryable\"}"},
      {"{\"sql\": \"SELECT nope FROM t.csv\"}", "{\"error\": \"unknown column 'nope'; the columns are 'id', 'v'\"}"},
      {"{\"sql\": \"SELECT * FROM t.csv WHERE id = 1 OR id = 2\"}",
       "{\"error\": \"unexpected trailing tokens near 'OR'\"}"},
      // A key the store refuses: no details leave the service.
      {"{\"sql\": \"SELECT * FROM \\\"a/../t.csv\\\"\"}", "{\"error\": \"internal error\"}"},
  };
  for (const auto& [body, answer] : bodies) {
    const Reply r = c.post("/sql", body, {"Authorization: Bearer T0k3n"});
    EXPECT_EQ(r.body, answer) << body;
    EXPECT_EQ(r.status, answer == "{\"error\": \"internal error\"}" ? 500 : 400) << body;
  }
  // A number past a double's range is valid JSON: a body holding one is
  // read, and the member that holds it, which the statement does not take,
  // is named, never passed over.
  const Reply plain = c.post("/sql", kStatement, {"Authorization: Bearer T0k3n"});
  ASSERT_EQ(plain.status, 200) << plain.body;
  const std::string statement(kStatement);
  for (const std::string member : {"\"limit\": 1e400", "\"limit\": -1E400", "\"x\": [1e999, {\"y\": 2e308}]"}) {
    const std::string body = statement.substr(0, statement.size() - 1) + ", " + member + "}";
    const Reply r = c.post("/sql", body, {"Authorization: Bearer T0k3n"});
    EXPECT_EQ(r.status, 400) << body << ": " << r.body;
    const std::string name = member.substr(1, member.find('"', 1) - 1);
    EXPECT_EQ(r.body, "{\"error\": \"body must be {\\\"sql\\\": \\\"...\\\"}: unknown member '" + name +
                          "'; a statement takes 'sql'\"}")
        << body;
  }
  // A damaged container: the store's error stays inside, on both paths.
  c.place("bad.csv", std::string("QV5\x02\x07\xff\xff\xff", 8));
  const Reply damaged = c.sql("SELECT * FROM bad.csv");
  EXPECT_EQ(damaged.status, 500);
  EXPECT_EQ(damaged.body, "{\"error\": \"internal error\"}");
  EXPECT_EQ(c.post("/qv5/bad.csv?select", "{}").status, 500);
  // One whose header and names read well but whose later blocks are
  // damaged: the same answer, never a 400 that blames the statement. Two row groups
  // of hashes, each column of them a zstd block; the second group's is
  // damaged (the first holds the names, which the open reads).
  std::string hashes = "id,h\n";
  for (int i = 0; i < 20000; ++i) hashes += std::to_string(i) + "," + sha256_hex(std::to_string(i)) + "\n";
  c.upload("blocks.csv", c.scratch_file("blocks.csv", hashes));
  std::string container = c.stored("blocks.csv");
  const size_t frame = container.rfind("\x28\xb5\x2f\xfd");
  ASSERT_NE(frame, std::string::npos);
  ASSERT_NE(container.find("\x28\xb5\x2f\xfd"), frame);
  for (size_t at = frame + 20; at < frame + 60 && at < container.size(); ++at) container[at] ^= 0x55;
  c.place("blocks.csv", container);
  const Reply scan = c.sql("SELECT h FROM blocks.csv WHERE id >= 0");
  EXPECT_EQ(scan.status, 500) << scan.body;
  EXPECT_EQ(scan.body, "{\"error\": \"internal error\"}");
  const Reply select = c.post("/qv5/blocks.csv?select", "{\"select\": [\"h\"]}");
  EXPECT_EQ(select.status, 500) << select.body;
  EXPECT_EQ(select.body, "{\"error\": \"internal error\"}");
  // The object is refused before the request is looked at, as its GET
  // refuses it: a request with faults of its own gets the same answer.
  EXPECT_EQ(c.sql("SELECT \"7\" FROM blocks.csv").body, "{\"error\": \"internal error\"}");
  EXPECT_EQ(c.post("/qv5/blocks.csv?select", "{\"select\": [7]}").body, "{\"error\": \"internal error\"}");
  EXPECT_EQ(c.get("/qv5/blocks.csv").status, 500);
  for (const char* path : {"/sql", "/sql?x=1"}) {
    const Reply r = c.get(path);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "{\"error\": \"POST /sql\"}");
  }
  // What the client is not told, the service's log says: a 500 of the
  // service's own leaves a line naming its cause, an object that cannot be
  // read back one line in all, whichever roads met it.
  const test::ProgramResult done = c.stop();
  auto lines = [&](const std::string& start) {
    size_t n = 0;
    for (size_t at = 0; (at = done.err.find(start, at)) != std::string::npos; ++at) n += at == 0 || done.err[at - 1] == '\n';
    return n;
  };
  EXPECT_EQ(lines("error: 500 for \"POST /sql\" from 127.0.0.1: "), 1u) << done.err;
  EXPECT_EQ(lines("error: 500 for "), 1u) << done.err;
  EXPECT_EQ(lines("error: the object 'bad.csv' cannot be read back: "), 1u) << done.err;
  EXPECT_EQ(lines("error: the object 'blocks.csv' cannot be read back: corrupt zstd block\n"), 1u) << done.err;
  EXPECT_EQ(lines("error: "), 3u) << done.err;
}

// /sql answers its errors in its JSON form everywhere, those refused before
// its handler runs too (a field given twice, a length, a coding, a method or
// a body the server cannot take), with the status the other routes give
// them; an S3 route keeps S3's form.
TEST(CloudSqlProgram, RefusalsBeforeTheStatementAreInItsForm) {
  Cloud c;
  ASSERT_NE(c.port(), 0) << c.banner();
  const std::string token = "Authorization: Bearer T0k3n\r\n";
  const std::string statement(kStatement);
  auto post = [&](const std::string& fields, const std::string& body) {
    return "POST /sql HTTP/1.1\r\n" + token + fields + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string chunked = "POST /sql HTTP/1.1\r\n" + token + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string large(1024 * 1024 + 1, ' ');
  auto twice = [](const std::string& name) { return "the header " + name + " is given more than once"; };
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string error;  // the JSON "error" member
  };
  const std::vector<Case> cases = {
      {"two owners", post("x-amz-expected-bucket-owner: 1\r\nx-amz-expected-bucket-owner: 2\r\n", statement),
       400, twice("x-amz-expected-bucket-owner")},
      {"the same owner twice", post("x-amz-expected-bucket-owner: 1\r\nX-Amz-Expected-Bucket-Owner: 1\r\n", statement),
       400, twice("x-amz-expected-bucket-owner")},
      {"two tokens", post(token, statement), 400, twice("Authorization")},
      {"two types", post("Content-Type: application/json\r\nContent-Type: text/plain\r\n", statement), 400,
       twice("Content-Type")},
      {"two If-Unmodified-Since", post("If-Unmodified-Since: x\r\nIf-Unmodified-Since: y\r\n", statement), 400,
       twice("If-Unmodified-Since")},
      {"two customer keys", post("x-amz-server-side-encryption-customer-key: a\r\n"
                                 "x-amz-server-side-encryption-customer-key: b\r\n",
                                 statement),
       400, twice("x-amz-server-side-encryption-customer-key")},
      {"two ranges on GET", "GET /sql HTTP/1.1\r\nRange: bytes=0-1\r\nRange: bytes=2-3\r\n\r\n", 400, twice("Range")},
      {"a length that is no number", "POST /sql HTTP/1.1\r\n" + token + "Content-Length: abc\r\n\r\n", 400,
       "the request's Content-Length is not one whole number of bytes"},
      {"a coding under the chunked", "POST /sql HTTP/1.1\r\n" + token + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       501, "the request body's transfer coding is not one this server can undo"},
      {"a method the store does not serve", "PATCH /sql HTTP/1.1\r\n\r\n", 501,
       "the method PATCH is not served here"},
      {"a declared body over 1 MiB", post("", large), 413, "the request body is too large"},
      {"a chunked body over 1 MiB", chunked + "100001\r\n" + large + "\r\n0\r\n\r\n", 413,
       "the request body is too large"},
      {"a chunked body broken", chunked + "zz\r\n", 400, "the request body ended early or is malformed"},
      {"a head with a line that is no field", "POST /sql HTTP/1.1\r\nNo colon here\r\n\r\n", 400,
       "the request head is malformed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    test::LoopbackClient client(static_cast<uint16_t>(c.port()));
    client.send(k.request);
    const std::string reply = client.read_all(std::chrono::seconds(60));
    ASSERT_GE(reply.size(), 12u) << reply;
    EXPECT_EQ(std::atoi(reply.c_str() + 9), k.status) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reply.substr(0, 200);
    const size_t head_end = reply.find("\r\n\r\n");
    EXPECT_EQ(head_end == std::string::npos ? "" : reply.substr(head_end + 4), json_dumps(Json{{"error", k.error}}));
  }
  // The S3 routes keep S3's form for the same refusal, and the store serves on.
  test::LoopbackClient s3(static_cast<uint16_t>(c.port()));
  s3.send("GET /qv5/t.csv HTTP/1.1\r\nRange: bytes=0-1\r\nRange: bytes=2-3\r\n\r\n");
  const std::string refused = s3.read_all(std::chrono::seconds(60));
  EXPECT_NE(refused.find("<Code>InvalidArgument</Code><Message>The header Range is given more than once</Message>"),
            std::string::npos)
      << refused;
  EXPECT_EQ(c.sql("SELECT id FROM t.csv WHERE id = 1").status, 200);
}

// A $TMPDIR that cannot be used: the service says so when it starts and
// keeps temporary files in the system's directory, so uploads of every
// shape are taken.
TEST(CloudSqlProgram, AnUnusableTmpdirIsSaidAtStartAndPassedOver) {
  test::TempDir elsewhere;
  Cloud c({"TMPDIR=" + elsewhere.path("missing")});  // its uploads (sshd.log among them) must succeed
  ASSERT_NE(c.port(), 0) << c.banner();
  EXPECT_EQ(c.sql("SELECT * FROM t.csv").status, 200);
  const test::ProgramResult done = c.stop();
  EXPECT_NE(done.err.find("note: $TMPDIR " + elsewhere.path("missing") +
                          " (No such file or directory) is not a usable directory; temporary files go to /tmp\n"),
            std::string::npos)
      << done.err;
  EXPECT_EQ(done.err.find("error: "), std::string::npos) << done.err;
}

TEST(CloudSqlProgram, AnswersAndWhatIsCounted) {
  Cloud c;
  ASSERT_NE(c.port(), 0) << c.banner();
  const Reply ok = c.post("/sql?ignored=1", kStatement, {"Authorization: Bearer T0k3n"});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body.substr(0, ok.body.find(", \"stats\"")),
            "{\"columns\": [\"order_id\", \"total\"], \"rows\": [[\"100013\", \"1245.00\"], [\"100026\", "
            "\"1796.00\"]], \"row_count\": 2, \"object\": \"sample.csv\"");
  EXPECT_EQ(keys_of(ok.body), (std::vector<std::string>{"columns", "rows", "row_count", "object", "stats"}));
  EXPECT_EQ(json_loads(c.sql("SELECT order_id FROM sample.csv WHERE quantity >= 4 AND total > 1000").body)["row_count"],
            16);
  const std::string mixed = "{\"columns\": [\"id\"], \"rows\": [[\"1\"], [\"2\"], [\"4\"]], \"row_count\": 3";
  EXPECT_EQ(c.sql("SELECT id FROM t.csv WHERE v > 5").body.substr(0, mixed.size()), mixed);
  EXPECT_EQ(c.sql("SELECT * FROM t.csv WHERE v <> 1").status, 400);
  EXPECT_EQ(c.post("/sql", kStatement).status, 401);
  // Selects count nowhere.
  EXPECT_EQ(c.post("/qv5/t.csv?select", "{}").status, 200);

  const Json stats = json_loads(c.get("/_qv5/stats").body);
  EXPECT_EQ(stats["sql"], 3);
  EXPECT_EQ(stats["sql_rows"], 2 + 16 + 3);
  EXPECT_GT(stats["pushdown_bytes_saved"].get<int64_t>(), 0);
}

TEST(CloudSqlProgram, SelectRequests) {
  Cloud c;
  ASSERT_NE(c.port(), 0) << c.banner();
  test::TempDir dir;
  c.upload("huge.csv", dir.write("huge.csv", "k,v\na,1\nb,10000000000000000000\nc,5\n"));
  c.upload("crlf.csv", dir.write("crlf.csv", "id,msg\r\n1,hello\r\n2,\"bye, now\"\r\n"));
  struct Case {
    std::string key, body;
    int status;
    std::string answer;  // the whole body, or its start when it ends in "..."
  };
  const std::string malformed = s3::xml_error("MalformedJSON", "select body");
  const std::vector<Case> cases = {
      // The object first: 409 whatever the body.
      {"nothing.csv", "not json", 409, "{\"error\": \"object is not a queryable QV-5\"}"},
      {"sshd.log", "{}", 409, "{\"error\": \"object is not a queryable QV-5\"}"},
      {"t.csv", "not json", 400, malformed},
      {"t.csv", "{\"a\": ", 400, malformed},
      {"t.csv", "[1]", 400, "{\"error\": \"bad request: a select is a JSON object, not [1]\"}"},
      {"t.csv", "{\"where\": [1]}", 400,
       "{\"error\": \"bad request: 'where' must be an object of column: [lo,hi] or ['=',v], not [1]\"}"},
      {"t.csv", "{\"where\": {\"v\": 5}}", 400, "{\"error\": \"bad request: bad predicate for 'v': [lo,hi] or ['=',v]\"}"},
      {"t.csv", "{\"where\": {\"v\": []}}", 400, "{\"error\": \"bad request: bad predicate for 'v'..."},
      {"t.csv", "{\"where\": {\"v\": [\"=\"]}}", 400, "{\"error\": \"bad request: bad predicate for 'v'..."},
      {"t.csv", "{\"where\": {\"nope\": [1, 2]}}", 400,
       "{\"error\": \"bad request: unknown column 'nope'; the columns are 'id', 'v'\"}"},
      {"t.csv", "{\"select\": \"id\"}", 400,
       "{\"error\": \"bad request: 'select' must be a list of column names or positions, not \\\"id\\\"\"}"},
      {"t.csv", "{\"select\": {\"id\": 1}}", 400, "{\"error\": \"bad request: 'select' must be..."},
      {"t.csv", "{\"select\": [[0]]}", 400,
       "{\"error\": \"bad request: a 'select' item is a column name or position, not [0]\"}"},
      {"t.csv", "{\"select\": [\"--1\"]}", 400,
       "{\"error\": \"bad request: column reference '--1' is neither a name nor a position\"}"},
      {"t.csv", "{\"select\": [\"-1\"]}", 400, "{\"error\": \"bad request: column position '-1' is negative\"}"},
      {"t.csv", "{\"select\": [-1]}", 400, "{\"error\": \"bad request: column position -1 is negative\"}"},
      {"t.csv", "{\"limit\": null}", 400,
       "{\"error\": \"bad request: 'limit' must be a whole number of 0 or more, not null\"}"},
      {"t.csv", "{\"limit\": \"2x\"}", 400,
       "{\"error\": \"bad request: 'limit' must be a whole number of 0 or more, not \\\"2x\\\"\"}"},
      {"t.csv", "{\"where\": {\"id\": [1, 2, 3]}}", 400,
       "{\"error\": \"bad request: bad predicate for 'id': [lo,hi] or ['=',v]\"}"},
      // A text bound that is no number on an integer column is refused,
      // as DuckDB refuses the conversion; a quoted number converts.
      {"t.csv", "{\"where\": {\"id\": [\"x\", null]}}", 400,
       "{\"error\": \"query error: the bound 'x' is not a number, and column 0 holds whole numbers\"}"},
      {"t.csv", "{\"where\": {\"id\": [\"1\", \"1\"]}, \"select\": [\"id\"]}", 200,
       "{\"columns\": [\"id\"], \"rows\": [[\"1\"]], \"row_count\": 1..."},
      {"t.csv", "{\"select\": [9]}", 400, "{\"error\": \"query error: column index 9 out of range..."},
      // Limits: a text, a whole number written with a point, zero.
      {"t.csv", "{\"select\": [\"id\"], \"limit\": \" 2 \"}", 200,
       "{\"columns\": [\"id\"], \"rows\": [[\"1\"], [\"2\"]], \"row_count\": 2, \"truncated\": true, \"stats\"..."},
      {"t.csv", "{\"select\": [\"id\"], \"limit\": 1.0}", 200,
       "{\"columns\": [\"id\"], \"rows\": [[\"1\"]], \"row_count\": 1, \"truncated\": true..."},
      {"t.csv", "{\"where\": {\"id\": [\"=\", 9]}, \"limit\": 0}", 200,
       "{\"columns\": [\"id\", \"v\"], \"rows\": [], \"row_count\": 0, \"truncated\": false..."},
      // References: a name, a digit position, an integer; "where" on "0".
      {"t.csv", "{\"where\": {\"0\": [2, 3]}, \"select\": [1, \"0\", \"v\"]}", 200,
       "{\"columns\": [\"v\", \"id\", \"v\"], \"rows\": [[\"12.5\", \"2\", \"12.5\"], [\"n/a\", \"3\", \"n/a\"]], "
       "\"row_count\": 2, \"truncated\": false..."},
      {"sample.csv", "{\"where\": {\"quantity\": [4, 100]}, \"select\": [\"order_id\"], \"limit\": 2}", 200,
       "{\"columns\": [\"order_id\"], \"rows\": [[\"100001\"], [\"100011\"]], \"row_count\": 2, \"truncated\": "
       "true..."},
      // A bound above the int64 range stays that large.
      {"huge.csv", "{\"where\": {\"v\": [18446744073709551615, null]}}", 200,
       "{\"columns\": [\"k\", \"v\"], \"rows\": [], \"row_count\": 0..."},
      {"huge.csv", "{\"where\": {\"v\": [9223372036854775808, null]}}", 200,
       "{\"columns\": [\"k\", \"v\"], \"rows\": [[\"b\", \"10000000000000000000\"]], \"row_count\": 1..."},
      // The CR of a CR LF line is no part of the last cell.
      {"crlf.csv", "{\"where\": {\"msg\": [\"=\", \"bye, now\"]}, \"select\": [\"msg\", \"id\"]}", 200,
       "{\"columns\": [\"msg\", \"id\"], \"rows\": [[\"bye, now\", \"2\"]], \"row_count\": 1..."},
      {"crlf.csv", "{\"where\": {\"id\": [1, 1]}}", 200,
       "{\"columns\": [\"id\", \"msg\"], \"rows\": [[\"1\", \"hello\"]], \"row_count\": 1..."},
  };
  for (const Case& t : cases) {
    const Reply r = c.post("/qv5/" + t.key + "?select", t.body);
    EXPECT_EQ(r.status, t.status) << t.key << " " << t.body << " -> " << r.body;
    if (t.answer.size() > 3 && t.answer.substr(t.answer.size() - 3) == "...")
      EXPECT_EQ(r.body.substr(0, t.answer.size() - 3), t.answer.substr(0, t.answer.size() - 3)) << t.body;
    else
      EXPECT_EQ(r.body, t.answer) << t.body;
    EXPECT_EQ(r.type, t.answer == malformed ? "application/xml" : "application/json") << t.body;
  }

  const Reply all = c.post("/qv5/sample.csv?select", "{\"where\": {\"quantity\": [4, 100]}}");
  EXPECT_EQ(keys_of(all.body), (std::vector<std::string>{"columns", "rows", "row_count", "truncated", "stats"}));
  EXPECT_EQ(json_loads(all.body)["stats"]["matched"], 91);
}

TEST(CloudSqlProgram, SelectBuildsOnlyTheRowsItReturns) {
  Cloud c;
  ASSERT_NE(c.port(), 0) << c.banner();
  test::TempDir dir;
  std::string csv = "i,x\n";
  for (int i = 0; i < 199999; ++i) csv += std::to_string(i) + "," + "abcdefg"[i % 7] + "\n";
  c.upload("big.csv", dir.write("big.csv", csv));
  const Json a = json_loads(c.post("/qv5/big.csv?select", "").body);
  EXPECT_EQ(a["row_count"], 1000);
  EXPECT_EQ(a["truncated"], true);
  EXPECT_EQ(a["stats"]["matched"], 199999);  // the header is no row
  EXPECT_EQ(a["rows"][999], Json::array({"999", "f"}));
}

}  // namespace
}  // namespace qv5::cloud
