// One table of programs and services refusing a column the table lacks: each
// words it "unknown column 'x'; the columns are ..." inside its own envelope
// (an error line and status 2, a JSON error member), naming a header's cells
// or, for a table without a header, the c0, c1, ... every path answers to.
// Beside it, the readers' schemas name a headerless table's columns the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "engine/qv5.hpp"
#include "query/vault.hpp"
#include "services/s3_gateway/s3_gateway.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

// Absolute prefix for the command-line programs run below, joined with "/" and the program's name,
// so a test does not depend on PATH.
const std::string kBin = QV5_BIN_DIR;
// Enough rows that the store's upload keeps each a queryable table.
std::string rows_of(int n) {
  // Row i is "i,user<i%7>", so rows_of(40) runs from "1,user1" through "7,user0" to "40,user5". It
  // writes no header line.
  std::string text;
  for (int i = 1; i <= n; ++i) text += std::to_string(i) + ",user" + std::to_string(i % 7) + "\n";
  return text;
}
// Both tables hold the same 40 rows and differ only in the "id,name" line, so differing column
// names in the answers come from the header alone.
const std::string kNamedCsv = "id,name\n" + rows_of(40);
const std::string kHeaderlessCsv = rows_of(40);
const std::string kNamedList = "unknown column 'nope'; the columns are 'id', 'name'";
const std::string kHeaderlessList = "unknown column 'nope'; the columns are 'c0', 'c1'";

// The object store's program on a fresh root, with the SQL token "t".
class Store {
 public:
  Store() {
    // Port 0 lets the system pick a free port. The number is then known only from the program's
    // first output line, which is why that line is read before any request is made.
    program_.emplace(kBin + "/qv5_cloud", std::vector<std::string>{"serve", root_.path("store"), "--port", "0"},
                     std::vector<std::string>{"QV5_CLOUD_TOKEN=t", "QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY"});
    banner_ = program_->line();
    const size_t at = banner_.find(" at http://127.0.0.1:");
    // The searched text is 21 characters long, so at + 21 is the first digit of the port, and atoi
    // stops at the first character after the number. Without a match port_ stays 0, which the test
    // treats as a failed start.
    if (at != std::string::npos) port_ = std::atoi(banner_.c_str() + at + 21);
  }
  int port() const { return port_; }
  const std::string& banner() const { return banner_; }
  // Status and body of one request.
  std::pair<int, std::string> curl(std::vector<std::string> args) const {
    // The -w format makes curl print a newline and the HTTP status after the body. Splitting at
    // the last newline keeps newlines inside the body: "{...}\n400" becomes status 400 and
    // "{...}". Output without a newline gives status 0.
    args.insert(args.begin(), {"-s", "-o", "-", "-w", "\n%{http_code}"});
    const test::ProgramResult r = test::run_program("/usr/bin/curl", args);
    const size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {0, r.out};
    return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
  }
  std::pair<int, std::string> post(const std::string& path, const std::string& body, bool token) const {
    // The body goes through a scratch file, and --data-binary sends its bytes unchanged.
    // "Content-Type:" with no value removes the form type curl would otherwise add to a POST.
    std::vector<std::string> args = {"-X", "POST", "--data-binary", "@" + scratch_.write("body", body),
                                     "-H", "Content-Type:"};
    if (token) args.insert(args.end(), {"-H", "Authorization: Bearer t"});
    args.push_back(url(path));
    return curl(args);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Members are destroyed in reverse order, so the program object goes before the folders it works
  // on. Keep both folders declared above program_.
  test::TempDir root_{"qv5-unknown-cloud-"}, scratch_{"qv5-unknown-body-"};
  std::optional<test::ServiceProgram> program_;
  std::string banner_;
  int port_ = 0;
};

// The two tables as containers, as uploads to one store and as objects of
// one S3 gateway root.
class UnknownColumns : public ::testing::Test {
 protected:
  // Runs before each test, so every test gets newly compressed containers in its own folders.
  void SetUp() override {
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    for (const char* name : {"named", "headerless"}) {
      // The first letter picks the text: "named" starts with 'n', "headerless" does not. A further
      // table name must respect this test.
      const std::string csv = dir_.write(std::string(name) + ".csv", name[0] == 'n' ? kNamedCsv : kHeaderlessCsv);
      compress("qcolumnar", csv, dir_.path(std::string(name) + ".qv5"), o);
      // The gateway gets a root of its own that holds just the containers, while dir_ also holds
      // the CSV files.
      std::filesystem::copy_file(dir_.path(std::string(name) + ".qv5"), root_.path(std::string(name) + ".qv5"));
    }
  }
  std::string qv5(const std::string& name) const { return dir_.path(name + ".qv5"); }
  std::string csv(const std::string& name) const { return dir_.path(name + ".csv"); }

  test::TempDir dir_{"qv5-unknown-"}, root_{"qv5-unknown-root-"}, cache_{"qv5-unknown-cache-"};
};

// What one program or service answered: its status (exit status or HTTP)
// and its refusal (standard error or the body).
struct Answer {
  int status = -1;
  std::string text;
};

// Each row of the table is a complete call whose answer is compared whole with the expected
// envelope. The store, gateway and HTTP server are set up first because the calls run while the
// table is being built.
TEST_F(UnknownColumns, EveryProgramWordsItOneWayInItsOwnEnvelope) {
  Store store;
  ASSERT_NE(store.port(), 0) << store.banner();
  // The uploads must succeed before the store's rows are built, or those rows would report a
  // missing table and not a missing column. The file name in the URL is the table name used after
  // FROM.
  for (const char* name : {"named", "headerless"})
    ASSERT_EQ(store.curl({"-T", csv(name), store.url(std::string("/qv5/") + name + ".csv")}).first, 200) << name;
  s3::S3GatewayOptions go;
  go.cache_dir = cache_.path("cache");
  s3::S3Gateway gateway(root_.dir(), go);
  // The server's handler holds this by reference, so it must be declared before the server and
  // outlive it.
  const Bytes headerless_bytes = read_file(qv5("headerless"));
  qv5::testing::HttpServer server(
      [&](const qv5::testing::HttpRequest& r) { return qv5::testing::serve_bytes(r, headerless_bytes); });

  // Only the exit status and standard error are kept, so a row says nothing about what a program
  // printed on standard output.
  const auto program = [](const std::string& exe, const std::vector<std::string>& args) {
    const test::ProgramResult r = test::run_program(kBin + "/" + exe, args);
    return Answer{r.status, r.err};
  };
  // Calls the vault's request handler directly in this process, with default options, so neither a
  // socket nor a start-up line is involved.
  const auto vault = [](const std::string& path) {
    http::Request req;
    req.method = "POST";
    req.target = "/query";
    req.body = R"({"sql": "SELECT nope"})";
    const http::Response r = vault::handle(path, vault::VaultOptions{}, req);
    return Answer{r.status, r.body};
  };
  // The SQL endpoint is called with the bearer token, while the select request below is sent
  // without one.
  const auto store_sql = [&](const std::string& name) {
    auto [status, body] = store.post("/sql", "{\"sql\": \"SELECT nope FROM " + name + ".csv\"}", true);
    return Answer{status, body};
  };
  // Here the unknown column stands in the filter, not in the list of selected columns, so the
  // refusal is checked for "where" as well.
  const auto store_select = [&](const std::string& name) {
    auto [status, body] = store.post("/qv5/" + name + ".csv?select", R"({"where": {"nope": [1, 2]}})", false);
    return Answer{status, body};
  };
  // The table is named without its ".qv5" ending. The gateway returns a JSON value, which is
  // turned into text so that it compares like the other answers.
  const auto gateway_select = [&](const std::string& name) {
    auto [status, body] = gateway.select(name, JsonRequest(R"({"select": ["nope"]})"));
    return Answer{status, json_dumps(body)};
  };
  // The two common envelopes: one error line ending in a newline for programs, one object with an
  // "error" member for services. The vault's rows add a "detail" member and so build their own.
  const auto line = [](const std::string& message) { return "error: " + message + "\n"; };
  const auto json = [](const std::string& message) { return json_dumps(Json{{"error", message}}); };

  struct Row {
    const char* path;
    Answer got;
    Answer want;
  };
  // Initialising this array runs every program and request, in order from top to bottom, before
  // the first comparison is made.
  const Row rows[] = {
      {"qv5 sql, no header", program("qv5", {"sql", qv5("headerless"), "SELECT nope"}), {2, line(kHeaderlessList)}},
      {"qv5_sql, no header", program("qv5_sql", {qv5("headerless"), "SELECT nope"}), {2, line(kHeaderlessList)}},
      {"qv5 query", program("qv5", {"query", qv5("named"), "--eq", "nope:1"}), {2, line(kNamedList)}},
      {"qv5 query, no header", program("qv5", {"query", qv5("headerless"), "--select", "nope"}),
       {2, line(kHeaderlessList)}},
      {"qv5remote, no header", program("qv5remote", {server.url("/h.qv5"), R"({"nope": [1, 2]})"}),
       {2, line(kHeaderlessList)}},
      {"qv5_arrow, no header", program("qv5_arrow", {qv5("headerless"), "--to", "ipc", "--columns", "nope"}),
       {2, line(kHeaderlessList)}},
      {"vault", vault(qv5("named")), {400, json_dumps(Json{{"error", "query_failed"}, {"detail", kNamedList}})}},
      {"vault, no header", vault(qv5("headerless")),
       {400, json_dumps(Json{{"error", "query_failed"}, {"detail", kHeaderlessList}})}},
      {"store /sql", store_sql("named"), {400, json(kNamedList)}},
      {"store /sql, no header", store_sql("headerless"), {400, json(kHeaderlessList)}},
      {"store select", store_select("named"), {400, json("bad request: " + kNamedList)}},
      {"store select, no header", store_select("headerless"), {400, json("bad request: " + kHeaderlessList)}},
      {"s3 gateway select", gateway_select("named"), {400, json(kNamedList)}},
      {"s3 gateway select, no header", gateway_select("headerless"), {400, json(kHeaderlessList)}},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run shows each path
  // that differs.
  for (const Row& r : rows) {
    EXPECT_EQ(r.got.status, r.want.status) << r.path;
    EXPECT_EQ(r.got.text, r.want.text) << r.path;
  }
}

TEST_F(UnknownColumns, SchemasNameAHeaderlessTablesColumns) {
  // Captured by reference in the handler below, so it has to outlive the server.
  const Bytes bytes = read_file(qv5("headerless"));
  qv5::testing::HttpServer server([&](const qv5::testing::HttpRequest& r) { return qv5::testing::serve_bytes(r, bytes); });
  // The same container is read once from disk and once over HTTP. With no query argument both
  // programs must succeed and print a schema that has the generated names.
  const struct {
    const char* exe;
    std::string arg;
  } rows[] = {{"qv5reader", qv5("headerless")}, {"qv5remote", server.url("/h.qv5")}};
  for (const auto& r : rows) {
    const test::ProgramResult p = test::run_program(kBin + "/" + r.exe, {r.arg});
    EXPECT_EQ(p.status, 0) << r.exe << " " << p.err;
    EXPECT_NE(p.out.find("'names': ['c0', 'c1']"), std::string::npos) << r.exe << ": " << p.out;
  }
}

}  // namespace
}  // namespace qv5
