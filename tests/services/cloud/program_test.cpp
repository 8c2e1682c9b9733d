// The built qv5_cloud program: its banner, its start-up refusals, the limits
// read from the environment, and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>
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
           {{"serve", root}, {"QV5_CLOUD_MAX_ROWS=abc"}, 2, "invalid literal for int() with base 10: 'abc'"},
           {{"serve", root}, {"QV5_CLOUD_MAX_PUT_MB="}, 2, "invalid literal for int() with base 10: ''"},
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
