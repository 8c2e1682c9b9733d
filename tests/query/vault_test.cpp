// The query vault end to end: `qv5 vault serve` on 127.0.0.1 and a free port,
// driven with the curl program.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "query/sql.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

const std::string kQv5 = std::string(QV5_BIN_DIR) + "/qv5";
const std::string kCurl = "/usr/bin/curl";

using test::free_port;

// A running `qv5 vault ...`; killed at scope exit if still running.
class Vault : public test::ServiceProgram {
 public:
  // with_command is static because it runs before the base class is constructed. It puts "vault"
  // in front, so {"serve", path} runs as `qv5 vault serve path`.
  Vault(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : ServiceProgram(kQv5, with_command(args), env) {}

 private:
  static std::vector<std::string> with_command(std::vector<std::string> args) {
    args.insert(args.begin(), "vault");
    return args;
  }
};

// curl's whole reply (headers included when `head`) for one request.
std::string curl(int port, const std::string& path, const std::vector<std::string>& extra = {}, bool head = false) {
  // The 20 second limit turns a vault that never answers into a failed test instead of a hang.
  // curl exits with 0 for an HTTP error status too, so the status check below only catches
  // transport failures.
  std::vector<std::string> args{"-sS", "--max-time", "20"};
  if (head) args.push_back("-i");
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const auto r = test::run_program(kCurl, args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string post(int port, const std::string& body, const std::vector<std::string>& extra = {}) {
  // --data-binary makes curl send a POST. A body starting with '@' would be taken as a file name,
  // so bodies passed here must not begin with that character.
  std::vector<std::string> args{"--data-binary", body};
  args.insert(args.end(), extra.begin(), extra.end());
  return curl(port, "/query", args);
}

// id,name,ts rows: id = i, name = "n<i%7>" except an empty name at id 5,
// ts = 100 + i.
std::string table(int rows) {
  // Since ts is id + 100, match counts can be worked out by hand: table(300) has ts 100 to 399, so
  // "ts > 150" matches 151 to 399, which is 249 rows. The empty name at id 5 lets the tests check
  // an empty cell.
  std::string s = "id,name,ts\n";
  for (int i = 0; i < rows; ++i)
    s += std::to_string(i) + "," + (i == 5 ? "" : "n" + std::to_string(i % 7)) + "," + std::to_string(100 + i) +
         "\n";
  return s;
}

// One container is built for the whole suite and shared by its tests, so a test that changes or
// removes the served file has to work on a copy.
class VaultService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::access(kCurl.c_str(), X_OK), 0) << "the vault tests need the curl program (scripts/install-deps.sh)";
    dir_ = new test::TempDir;
    container_ = test::make_container(*dir_, "t.qv5", table(300), 50);
  }
  static void TearDownTestSuite() {
    // Deleting is harmless if set-up stopped before creating the folder, since the pointer is then
    // still null.
    delete dir_;
    dir_ = nullptr;
  }
  // Starts the vault on a free port and waits for its start-up line.
  static int start(Vault& v, int port, const std::string& expect_path) {
    // Requests should follow this call: a connection tried before the vault listens would be
    // refused. The comparison also fixes the exact wording, with the path as given on the command
    // line.
    EXPECT_EQ(v.line(), "QV-5 Vault self-host: serving " + expect_path + " on :" + std::to_string(port));
    return port;
  }
  static inline test::TempDir* dir_ = nullptr;
  static inline std::string container_;
};

TEST_F(VaultService, EndpointsInAggregatesMode) {
  const int port = free_port();
  Vault v({"serve", container_, "--port", std::to_string(port)});
  start(v, port, container_);

  // Headers are requested here, so the status line is what precedes the first CRLF and the body
  // starts 4 characters after the position of the blank line's "\r\n\r\n". The body {"ok": true}
  // has 12 characters, matching Content-Length.
  const std::string health = curl(port, "/health", {}, true);
  EXPECT_EQ(health.substr(0, health.find("\r\n")), "HTTP/1.0 200 OK");
  EXPECT_NE(health.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(health.find("\r\nContent-Length: 12\r\n"), std::string::npos);
  EXPECT_NE(health.find("\r\nServer: "), std::string::npos);
  EXPECT_NE(health.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(health.substr(health.find("\r\n\r\n") + 4), "{\"ok\": true}");

  const std::string not_found = "{\"error\": \"not_found\"}";
  // Paths must match exactly, so a trailing slash or a query string is enough for a 404. "/query"
  // is in the list because these are GET requests and it answers only to POST.
  for (const char* path : {"/query", "/", "/health/", "/health?x=1"}) {
    EXPECT_EQ(curl(port, path), not_found) << path;
    EXPECT_NE(curl(port, path, {}, true).find("HTTP/1.0 404 Not Found"), std::string::npos) << path;
  }
  EXPECT_EQ(curl(port, "/health", {"-X", "POST"}), not_found);

  const std::string invalid = "{\"error\": \"invalid_body\"}";
  const std::string required = "{\"error\": \"sql required\"}";
  // The expected replies show the order of the checks. A body that is not a JSON object is
  // invalid, and so is an unknown member. Empty, null, false or 0 in both "sql" and "query" counts
  // as no statement. Any other value that is not text, such as 7, fails as a query.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-X", "POST"}, required},  // no Content-Length, no body
      {{"-X", "POST", "-H", "Content-Length: abc"}, invalid},
      {{"-X", "POST", "-H", "Content-Length: -3"}, invalid},
      {{"--data-binary", "{not json"}, invalid},
      {{"--data-binary", "[1, 2]"}, invalid},
      {{"--data-binary", "\"SELECT *\""}, invalid},
      {{"--data-binary", "{}"}, required},
      {{"--data-binary", "{\"sql\": \"\", \"query\": 0}"}, required},
      {{"--data-binary", "{\"sql\": null, \"query\": false}"}, required},
      // A number past a double's range is valid JSON: the body is read, and
      // a member the vault does not take is named.
      {{"--data-binary", "{\"limit\": 1e400}"},
       "{\"error\": \"invalid_body\", \"detail\": \"unknown member 'limit'; a statement takes 'sql', 'query'\"}"},
      {{"--data-binary", "{\"sql\": -1E400}"},
       "{\"error\": \"query_failed\", \"detail\": \"the statement must be text\"}"},
      {{"--data-binary", "{\"sql\": 7}"},
       "{\"error\": \"query_failed\", \"detail\": \"the statement must be text\"}"},
      {{"--data-binary", "{\"sql\": \"DELETE everything\"}"},
       "{\"error\": \"query_failed\", \"detail\": \"query must start with SELECT at position 0; " +
           std::string(detail::SQL_GRAMMAR) + "\"}"},
      {{"--data-binary", "{\"sql\": \"SELECT nope WHERE ts > 1\"}"},
       "{\"error\": \"query_failed\", \"detail\": \"unknown column 'nope'; the columns are 'id', 'name', 'ts'\"}"},
  };
  // All cases go to the same running vault, so a bad request must not stop it from answering the
  // next. The last curl argument, usually the body, labels a failure.
  for (const auto& [args, want] : cases) EXPECT_EQ(curl(port, "/query", args), want) << args.back();

  // After the failures, a good query; "query" stands in for an empty "sql".
  const std::string agg = post(port, "{\"sql\": \"\", \"query\": \"SELECT * WHERE ts > 150\"}");
  const std::string prefix = "{\"ok\": true, \"mode\": \"aggregates\", \"matched\": 249, \"io_x\": ";
  ASSERT_EQ(agg.substr(0, prefix.size()), prefix) << agg;
  // Cuts off the known prefix and the closing brace, leaving just the number's text.
  const std::string io_x = agg.substr(prefix.size(), agg.size() - prefix.size() - 1);
  EXPECT_EQ(agg.back(), '}');
  ASSERT_NE(io_x.find('.'), std::string::npos) << io_x;
  // From the point to the end there must be 2 characters, the point and one digit: in "12.3" the
  // size 4 less the position 2 gives 2.
  EXPECT_EQ(io_x.size() - io_x.find('.'), 2u) << io_x;  // one decimal
  EXPECT_GE(std::stod(io_x), 1.0);
  // A selective query reads less, so it saves more.
  const std::string point = post(port, "{\"sql\": \"SELECT * WHERE ts = 120\"}");
  // The 8 skipped characters are "io_x" with its quotes, the colon and the space. stod then reads
  // the number and stops at the closing brace.
  const std::string io_point = point.substr(point.find("\"io_x\": ") + 8);
  EXPECT_NE(point.find("\"matched\": 1,"), std::string::npos) << point;
  EXPECT_GT(std::stod(io_point), std::stod(io_x)) << point;

  // The token of another vault means nothing here, and a body over the
  // limit is refused.
  const std::string big = "{\"sql\": \"SELECT *\", \"pad\": \"" + std::string(70 * 1024, 'x') + "\"}";
  EXPECT_NE(curl(port, "/query", {"--data-binary", big}, true).find("HTTP/1.0 413"), std::string::npos);

  // Stopping by SIGINT is a normal end with status 0. The start-up line was already taken by
  // start(), so the output compared here is what came after it.
  const auto r = v.finish(SIGINT);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");  // nothing per request
  EXPECT_EQ(r.err, "");
}

TEST_F(VaultService, RowsModeIsChosenByTheServer) {
  const int port = free_port();
  {
    // With a limit of 0 rows the reply still gives the full count: "rows" is empty, "matched" is
    // 249 and "truncated" is true. The block ends this vault before the second one starts.
    Vault v({"serve", container_, "--port", std::to_string(port), "--mode", "rows", "--max-rows", "0"});
    start(v, port, container_);
    // A request that asks for another policy is refused, never answered as
    // if it had been honoured.
    EXPECT_EQ(post(port, "{\"sql\": \"SELECT id WHERE ts > 150\", \"mode\": \"aggregates\"}"),
              "{\"error\": \"invalid_body\", \"detail\": \"unknown member 'mode'; a statement takes 'sql', "
              "'query'\"}");
    EXPECT_EQ(post(port, "{\"sql\": \"SELECT id WHERE ts > 150\"}"),
              "{\"ok\": true, \"mode\": \"rows\", \"rows\": [], \"matched\": 249, \"truncated\": true}");
    EXPECT_EQ(v.finish(SIGTERM).status, 0);
  }
  const int port2 = free_port();
  Vault v({"serve", container_, "--port", std::to_string(port2), "--mode", "rows", "--max-rows", "3"});
  start(v, port2, container_);
  EXPECT_EQ(post(port2, "{\"sql\": \"SELECT id, name, ts WHERE id BETWEEN 4 AND 200\", \"max_rows\": 500}"),
            "{\"error\": \"invalid_body\", \"detail\": \"unknown member 'max_rows'; a statement takes 'sql', "
            "'query'\"}");
  // BETWEEN includes both ends, so ids 4 to 200 are 197 matches, of which the first three are
  // returned. The limit cuts the rows but never the count.
  EXPECT_EQ(post(port2, "{\"sql\": \"SELECT id, name, ts WHERE id BETWEEN 4 AND 200\"}"),
            "{\"ok\": true, \"mode\": \"rows\", \"rows\": [[\"4\", \"n4\", \"104\"], [\"5\", \"\", \"105\"], "
            "[\"6\", \"n6\", \"106\"]], \"matched\": 197, \"truncated\": true}");
  // An empty cell comes back as an empty string inside its row, distinct from an empty list of
  // rows. One match is under the limit of 3, so "truncated" is false.
  EXPECT_EQ(post(port2, "{\"sql\": \"SELECT name WHERE id = 5\"}"),
            "{\"ok\": true, \"mode\": \"rows\", \"rows\": [[\"\"]], \"matched\": 1, \"truncated\": false}");
  EXPECT_EQ(v.finish(SIGINT).status, 0);

  // Rows carry values as a CSV reader gives them: quotes removed, doubled
  // quotes undone, a line break inside a quoted field kept.
  const std::string quoted =
      test::make_container(*dir_, "quoted.qv5", "k,v\n1,\"a,b\"\n2,\"c\"\"d\"\n3,plain\n4,\"x\ny\"\n", 50);
  const int port3 = free_port();
  Vault q({"serve", quoted, "--port", std::to_string(port3), "--mode", "rows"});
  start(q, port3, quoted);
  EXPECT_EQ(post(port3, "{\"sql\": \"SELECT v\"}"),
            "{\"ok\": true, \"mode\": \"rows\", \"rows\": [[\"a,b\"], [\"c\\\"d\"], [\"plain\"], [\"x\\ny\"]], "
            "\"matched\": 4, \"truncated\": false}");
  EXPECT_EQ(q.finish(SIGINT).status, 0);
}

TEST_F(VaultService, RepliesCountTheLinesNotSearched) {
  // The line with a fourth cell is kept verbatim: no statement reaches it.
  const std::string odd = test::make_container(*dir_, "odd.qv5", "id,name,ts\n1,a,101\n2,b,102,x\n3,c,103\n", 50);
  const std::string note = ", \"not_searched\": \"1 of 4 lines not searched (stored verbatim)\"}";
  // Both modes must report the skipped line, since either count would otherwise look complete.
  for (const char* mode : {"aggregates", "rows"}) {
    SCOPED_TRACE(mode);
    const int port = free_port();
    Vault v({"serve", odd, "--port", std::to_string(port), "--mode", mode});
    start(v, port, odd);
    const std::string reply = post(port, "{\"sql\": \"SELECT id WHERE ts >= 101\"}");
    EXPECT_NE(reply.find("\"matched\": 2"), std::string::npos) << reply;
    // Without this check a reply shorter than the note would make the unsigned subtraction below
    // wrap round, and substr would throw.
    ASSERT_GE(reply.size(), note.size()) << reply;
    EXPECT_EQ(reply.substr(reply.size() - note.size()), note) << reply;
    EXPECT_EQ(v.finish(SIGINT).status, 0);
  }
  // A container without such lines carries no such field (the replies above
  // on t.qv5 are compared whole).
}

// The served file taken away after the start (removed, a folder or a FIFO
// in its place): the vault's failure, a server error whose detail says what
// happened to the file as the programs say it, never an errno's text.
TEST_F(VaultService, AServedFileGoneIsTheVaultsFailureInOneSentence) {
  // Works on a copy because the cases remove the file, and the suite's shared container is needed
  // by the other tests.
  const std::string served = dir_->path("served.qv5");
  std::filesystem::copy_file(container_, served);
  const int port = free_port();
  Vault v({"serve", served, "--port", std::to_string(port)});
  start(v, port, served);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string detail;
  };
  // The order matters, as each step starts from what the one before left: the file is removed, a
  // folder is made at the free path, then the empty folder is removed and a FIFO takes its place.
  const std::vector<Case> cases = {
      {"removed", [&] { std::filesystem::remove(served); }, served + ": no such file"},
      {"a folder", [&] { std::filesystem::create_directory(served); }, served + ": is a folder"},
      {"a FIFO", [&] { std::filesystem::remove(served); ASSERT_EQ(::mkfifo(served.c_str(), 0600), 0); },
       served + ": not a regular file"},
  };
  // Opening a FIFO for reading normally blocks until a writer appears, so the vault has to
  // recognise it first. If it did not, curl's time limit would fail the case.
  for (const Case& c : cases) {
    c.make();
    const std::string reply = curl(port, "/query", {"--data-binary", "{\"sql\": \"SELECT * WHERE ts > 150\"}"}, true);
    // The status is 500, not the 400 of a bad statement, because the request itself is valid and
    // the fault lies with the served file.
    EXPECT_NE(reply.find("HTTP/1.0 500 "), std::string::npos) << c.name << ": " << reply;
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, "{\"error\": \"query_failed\", \"detail\": \"" + c.detail + "\"}") << c.name;
  }
  std::filesystem::remove(served);
  // The same process must answer again once the file is back at its path, without a restart.
  std::filesystem::copy_file(container_, served);
  EXPECT_NE(post(port, "{\"sql\": \"SELECT * WHERE ts > 150\"}").find("\"matched\": 249"), std::string::npos);
  const auto r = v.finish(SIGINT);
  EXPECT_EQ(r.status, 0);
  // The log names each failure's cause.
  EXPECT_NE((r.out + r.err).find("500 for \"POST /query\""), std::string::npos) << r.out << r.err;
  // The folder is shared by the whole suite, so the copy is taken away again.
  std::filesystem::remove(served);
}

TEST_F(VaultService, OtherAddressesNeedAToken) {
  {
    Vault v({"serve", container_, "--port", std::to_string(free_port()), "--host", "0.0.0.0"},
            {"QV5_VAULT_TOKEN"});
    // With 0 in place of a signal number, the process is expected to end by itself: listening
    // beyond loopback without a token must fail at start-up, with the variable's name in the
    // error.
    const auto r = v.finish(0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: "), std::string::npos);
    EXPECT_NE(r.err.find("QV5_VAULT_TOKEN"), std::string::npos);
  }
  const std::string token = "t0ken-s3cret";
  const int port = free_port();
  Vault v({"serve", container_, "--port", std::to_string(port), "--host", "0.0.0.0"},
          {"QV5_VAULT_TOKEN=" + token});
  start(v, port, container_);
  // Once a token is set, even the health check needs it. The 401 body is the same for a missing
  // and for a wrong token.
  const std::string unauthorized = "{\"error\": \"unauthorized\"}";
  EXPECT_EQ(curl(port, "/health"), unauthorized);
  EXPECT_NE(curl(port, "/health", {}, true).find("HTTP/1.0 401 Unauthorized"), std::string::npos);
  EXPECT_EQ(curl(port, "/health", {"-H", "Authorization: Bearer wrong"}), unauthorized);
  // The right token with one more character must be refused, which a comparison of only the
  // leading part would let through.
  EXPECT_EQ(post(port, "{\"sql\": \"SELECT *\"}", {"-H", "Authorization: Bearer " + token + "x"}), unauthorized);
  EXPECT_EQ(curl(port, "/health", {"-H", "Authorization: Bearer " + token}), "{\"ok\": true}");
  EXPECT_NE(post(port, "{\"sql\": \"SELECT * WHERE id = 3\"}", {"-H", "Authorization: Bearer " + token})
                .find("\"matched\": 1,"),
            std::string::npos);
  const auto r = v.finish(SIGINT);
  EXPECT_EQ(r.status, 0);
  // Checked after both refused and accepted requests, so the token must appear in neither the
  // start-up output nor anything logged later.
  EXPECT_EQ(r.out.find(token), std::string::npos);
  EXPECT_EQ(r.err.find(token), std::string::npos);
}

TEST_F(VaultService, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // An empty string means the stream is not checked, not that it must be empty.
    std::string out_has, err_has;
  };
  const std::string csv = dir_->write("data.csv", table(10));
  // The statuses differ by cause: 0 for help, 1 for a missing subcommand or an address that cannot
  // be used, 2 for bad arguments or a missing file, 3 for a file that is not queryable. That last
  // message is expected on standard output, unlike the other errors.
  const std::vector<Case> cases = {
      {{"vault"}, 1, "usage: qv5 vault [-h] {serve} ...", ""},
      {{"vault", "-h"}, 0, "usage: qv5 vault", ""},
      {{"vault", "serve", "-h"}, 0, "usage: qv5 vault serve", ""},
      {{"vault", "serve", csv},
       3,
       "error: container is not a queryable .qv5 (compress with keep_queryable=True / --optimize query)\n",
       ""},
      {{"vault", "serve", dir_->path("missing.qv5")}, 2, "", "error: " + dir_->path("missing.qv5") + ": no such file"},
      {{"vault", "serve"}, 2, "", "qv5 vault serve: error: "},
      {{"vault", "serve", container_, "--port", "abc"}, 2, "", "qv5 vault serve: error: "},
      {{"vault", "serve", container_, "--max-rows", "-1"}, 2, "", "qv5 vault serve: error: "},
      {{"vault", "serve", container_, "--mode", "all"}, 2, "", "qv5 vault serve: error: "},
      {{"vault", "serve", container_, "--bogus"}, 2, "", "error: "},
      {{"vault", "serve", container_, "--host", "not-an-address"}, 1, "", "error: "},
  };
  for (const Case& c : cases) {
    // run_program returns when the program has ended, so every case must exit by itself. One that
    // began to serve would keep the test waiting.
    const auto r = test::run_program(kQv5, c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.out << r.err;
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
  }
  // A port already taken: an error, no start-up line.
  const int port = free_port();
  Vault first({"serve", container_, "--port", std::to_string(port)});
  // Waiting for the first vault's line makes sure it holds the port before the second one tries to
  // take it.
  start(first, port, container_);
  const auto r = test::run_program(kQv5, {"vault", "serve", container_, "--port", std::to_string(port)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error: "), std::string::npos);
}

}  // namespace
}  // namespace qv5
