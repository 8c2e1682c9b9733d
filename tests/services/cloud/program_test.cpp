// The built qv5_cloud program: its banner, its start-up refusals, the limits
// read from the environment, and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::cloud {
namespace {

const std::string CLOUD = std::string(QV5_BIN_DIR) + "/qv5_cloud";

// The environment of a run: no key, token or limit inherited.
std::vector<std::string> clean_env(std::vector<std::string> env) {
  for (const char* name : {"QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY", "QV5_CLOUD_TOKEN",
                           "QV5_CLOUD_MAX_PUT_MB", "QV5_CLOUD_MAX_ROWS"}) {
    bool set = false;
    for (const std::string& e : env) set = set || e.rfind(std::string(name) + "=", 0) == 0;
    if (!set) env.push_back(name);
  }
  return env;
}

uint16_t port_of(const std::string& banner) {
  const size_t at = banner.find(" at http://");
  const size_t colon = banner.find(':', banner.find("://", at) + 3);
  return static_cast<uint16_t>(std::atoi(banner.c_str() + colon + 1));
}

TEST(CloudProgram, BannerLabelsAndStop) {
  test::TempDir dir("qv5-cloud-prog-");
  struct Case {
    std::vector<std::string> env;
    std::string labels;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "(S3 auth=OFF (loopback only), SQL auth=OFF)"},
           {{"QV5_CLOUD_ACCESS_KEY=AK", "QV5_CLOUD_SECRET_KEY=SK", "QV5_CLOUD_TOKEN=tok"}, "(S3 auth=SigV4, SQL auth=bearer)"},
           {{"QV5_CLOUD_ACCESS_KEY=", "QV5_CLOUD_SECRET_KEY="}, "(S3 auth=OFF (loopback only), SQL auth=OFF)"}}) {
    test::ServiceProgram p(CLOUD, {"serve", dir.path("s"), "--port", "0", "--bucket", "b1"}, clean_env(c.env));
    const std::string first = p.line();
    EXPECT_EQ(first.substr(0, first.find(" at ")), "QV-5 cloud: bucket 'b1' over " + dir.path("s"));
    EXPECT_EQ(first.substr(first.find(" (S3")), " " + c.labels);
    EXPECT_EQ(first.find(" at http://127.0.0.1:" + std::to_string(port_of(first)) + " "), first.find(" at "));
    EXPECT_EQ(p.line(), "  PUT  s3://b1/<key>   (writes land compressed+verified)");
    EXPECT_EQ(p.line(), "  POST /sql  {\"sql\": \"SELECT ... FROM <key> WHERE ... LIMIT ...\"}");
    const test::ProgramResult r = p.finish(SIGINT);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nstopped\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CloudProgram, StartUpRefusals) {
  test::TempDir dir("qv5-cloud-prog-");
  struct Case {
    std::vector<std::string> args, env;
    int status;
    std::string err;  // a line of standard error
  };
  const std::string root = dir.path("store");
  for (const Case& c : std::vector<Case>{
           {{"serve", root}, {"QV5_CLOUD_ACCESS_KEY=AK"}, 2, "access_key and secret_key must be set together"},
           {{"serve", root, "--secret-key", "SK"}, {}, 2, "access_key and secret_key must be set together"},
           {{"serve", root},
            {"QV5_CLOUD_MAX_ROWS=abc"},
            2,
            "QV5_CLOUD_MAX_ROWS='abc' is not a whole number of rows from 1 to 9223372036854775807"},
           {{"serve", root},
            {"QV5_CLOUD_MAX_PUT_MB="},
            2,
            "QV5_CLOUD_MAX_PUT_MB='' is not a whole number of megabytes from 1 to 8796093022208"},
           {{"serve", root, "--host", "0.0.0.0"},
            {"QV5_CLOUD_ACCESS_KEY=AK", "QV5_CLOUD_SECRET_KEY=SK"},
            2,
            "refusing to bind non-loopback host without credentials"},
           {{"serve"}, {}, 2, "qv5-cloud serve: error: the following arguments are required: root"},
           {{"serve", root, "--port", "x"}, {}, 2, "invalid int value: 'x'"},
       }) {
    const test::ProgramResult r = test::run_program(CLOUD, c.args, "", clean_env(c.env));
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.err;
    // Only the refusal at bind time comes after the store is made.
    if (c.err.rfind("refusing", 0) == 0) {
      std::filesystem::remove_all(root);
    } else {
      EXPECT_FALSE(path_exists(root)) << c.err;
    }
  }
}

// A start of the program: what it said and its status once it ended by
// itself, or, when it serves (its banner came), once SIGKILL ended it.
test::ProgramResult start_once(const std::vector<std::string>& args) {
  test::ServiceProgram p(CLOUD, args, clean_env({}));
  const std::string banner = p.line();
  test::ProgramResult r = p.finish(banner.empty() ? 0 : SIGKILL);
  if (!banner.empty()) r.out = banner + "\n" + r.out;
  return r;
}

// One store per root: a second `serve` over a root in use (by its path or
// through a link) ends with status 2 naming the first, so a conditional
// write can no longer pass in two processes at once: of two uploads of one
// key with If-None-Match: *, however they are sent, one is stored and the
// other refused. Once the first is killed (SIGKILL: the kernel drops its
// lock), a new one starts over the root.
TEST(CloudProgram, OneStorePerRoot) {
  test::TempDir dir("qv5-cloud-prog-");
  const std::string root = dir.path("s"), link = dir.path("link");
  ASSERT_EQ(::symlink(root.c_str(), link.c_str()), 0);
  const std::vector<std::string> serve = {"serve", root, "--port", "0"};
  auto first = std::make_unique<test::ServiceProgram>(CLOUD, serve, clean_env({}));
  const uint16_t port = port_of(first->line());
  auto holder = [](const test::ServiceProgram& p, uint16_t at) {
    return "(pid " + std::to_string(p.pid()) + ", http://127.0.0.1:" + std::to_string(at) + ")";
  };
  for (const std::string& r : {root, link}) {
    const test::ProgramResult second = start_once({"serve", r, "--port", "0"});
    EXPECT_EQ(second.status, 2) << r;
    EXPECT_EQ(second.out, "") << r;
    EXPECT_EQ(second.err, "error: " + r + " is served by another qv5_cloud " + holder(*first, port) +
                              "; one store per root\n");
  }

  // Every store that would start over the root takes its share of the
  // writers.
  std::vector<uint16_t> ports = {port};
  test::ServiceProgram second(CLOUD, serve, clean_env({}));
  if (const std::string banner = second.line(); !banner.empty()) ports.push_back(port_of(banner));
  for (int i = 0; i < 60; ++i) {
    const std::string key = "race" + std::to_string(i) + ".csv";
    std::string status[2];
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&, w] {
        const std::string body = "id,writer\n1," + std::to_string(w) + "\n";
        test::LoopbackClient c(ports[static_cast<size_t>(w) % ports.size()]);
        c.send("PUT /qv5/" + key + " HTTP/1.1\r\nConnection: close\r\nIf-None-Match: *\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
        const std::string reply = c.read_all(std::chrono::seconds(60));
        status[w] = reply.substr(0, reply.find("\r\n"));
      });
    for (std::thread& t : writers) t.join();
    std::vector<std::string> got = {status[0], status[1]};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 412 Precondition Failed"})) << key;
  }

  first->finish(SIGKILL);
  first.reset();
  test::ServiceProgram next(CLOUD, serve, clean_env({}));
  const std::string banner = next.line();
  ASSERT_EQ(banner.rfind("QV-5 cloud: bucket 'qv5' over " + root + " at ", 0), 0u) << banner;
  const test::ProgramResult refused = start_once(serve);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "error: " + root + " is served by another qv5_cloud " + holder(next, port_of(banner)) +
                             "; one store per root\n");
  EXPECT_EQ(next.finish(SIGINT).status, 0);
}

TEST(CloudProgram, PutLimitFromTheEnvironment) {
  test::TempDir dir("qv5-cloud-prog-");
  test::ServiceProgram p(CLOUD, {"serve", dir.path("s"), "--port", "0"}, clean_env({"QV5_CLOUD_MAX_PUT_MB=1"}));
  const uint16_t port = port_of(p.line());
  for (const auto& [length, status] : std::vector<std::pair<std::string, std::string>>{
           {"1048577", "HTTP/1.1 413 Request Entity Too Large"}, {"0", "HTTP/1.1 200 OK"}}) {
    test::LoopbackClient c(port);
    c.send("PUT /qv5/x HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n");
    const std::string reply = c.read_reply();
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), status) << length;
  }
  EXPECT_EQ(p.finish(SIGINT).status, 0);
}

// Under a file-size limit (ulimit -f, prlimit --fsize) a PUT whose files
// would pass it is answered 500 with nothing stored, and the service goes
// on serving: the signal that would end it is ignored.
TEST(CloudProgram, AFileSizeLimitIsAnAnsweredFailure) {
  test::TempDir dir("qv5-cloud-prog-");
  test::ServiceProgram p(CLOUD, {"serve", dir.path("s"), "--port", "0"}, clean_env({}));
  const uint16_t port = port_of(p.line());
  const rlimit files{64 << 10, 64 << 10};
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_FSIZE, &files, nullptr), 0);
  std::string big;
  for (int i = 0; big.size() < (256 << 10); ++i) big += std::to_string(i * 7919) + ",row" + std::to_string(i) + "\n";
  struct Case {
    std::string request, status;
  };
  const std::string close = "Connection: close\r\n";
  for (const Case& k : std::vector<Case>{
           {"PUT /qv5/big.csv HTTP/1.1\r\n" + close + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
            "HTTP/1.1 500 Internal Server Error"},
           {"PUT /qv5/small.csv HTTP/1.1\r\n" + close + "Content-Length: 8\r\n\r\nid\n1\n2\n3\n", "HTTP/1.1 200 OK"},
           {"GET /qv5/small.csv HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 200 OK"},
           {"GET /qv5/big.csv HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 404 Not Found"},
       }) {
    test::LoopbackClient c(port);
    c.send(k.request);
    const std::string reply = c.read_all(std::chrono::seconds(60));
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), k.status) << k.request.substr(0, 30);
  }
  const test::ProgramResult r = p.finish(SIGINT);
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace qv5::cloud
