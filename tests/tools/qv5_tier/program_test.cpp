// The qv5-tier program as a user runs it, against a loopback stand-in that
// records the requests: help, option errors before any request, unsigned
// requests for a key without its secret, and failures reported by status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::tier {
namespace {

const std::string EXE = std::string(QV5_BIN_DIR) + "/qv5-tier";

using qv5::testing::HttpReply;
using qv5::testing::HttpServer;

HttpReply empty_listing(const qv5::testing::HttpRequest&) {
  HttpReply r;
  r.body = "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>";
  return r;
}

// No key from anywhere unless a case sets one.
std::vector<std::string> clean_env(const std::string& missing_file) {
  return {"QV5_TIER_ACCESS_KEY", "QV5_TIER_SECRET_KEY", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
          "AWS_SESSION_TOKEN",   "AWS_PROFILE",         "AWS_SHARED_CREDENTIALS_FILE=" + missing_file};
}

// Whether process `pid` has ended within `seconds`, leaving it unreaped.
bool ended_within(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    ::usleep(50'000);
  }
  return false;
}

TEST(TierProgram, HelpLeavesTheHiddenOptionOut) {
  const auto r = qv5::test::run_program(EXE, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("--now"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Transparent S3 cold-tiering to QV-5"), std::string::npos);
  EXPECT_NE(r.out.find("age threshold, e.g. 7d / 12h / 30m / 0"), std::string::npos);
  EXPECT_NE(r.out.find("seconds between scans (loop mode)"), std::string::npos);
}

TEST(TierProgram, AKeyWithoutItsSecretSignsNothing) {
  HttpServer srv(empty_listing);
  qv5::test::TempDir dir;
  const auto r = qv5::test::run_program(
      EXE, {"--bucket", "b", "--endpoint", srv.url(""), "--once", "--access-key", "AKVISIBLE"}, "",
      clean_env(dir.path("none")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "== tiered 0 object(s); reclaimed 0 bytes ==\n");
  // The run's lock made, the locks and the objects listed, the lock removed,
  // each unsigned; nothing tiered, so no ledger request.
  const auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "PUT /b/.qv5_tier_locks/prefix-");
  EXPECT_EQ(seen[1].target, "/b?list-type=2&prefix=.qv5_tier_locks%2F");
  EXPECT_EQ(seen[2].target, "/b?list-type=2&prefix=");
  EXPECT_EQ(seen[3].method + " " + seen[3].target, "DELETE /b/.qv5_tier_locks/prefix-");
  for (const auto& r : seen) EXPECT_FALSE(r.header("authorization")) << r.target;
}

TEST(TierProgram, BadOptionsAndClientFailuresEndBeforeAnyRequest) {
  HttpServer srv(empty_listing);
  qv5::test::TempDir dir;
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> env;
    int status;
    std::string err;
  };
  const std::string ep = srv.url("");
  const std::vector<Case> cases = {
      {{"--endpoint", ep, "--once"}, {}, 2, "qv5-tier: error: the following arguments are required: --bucket\n"},
      {{"--bucket", "b", "--endpoint", ep, "--interval", "1.5"}, {}, 2,
       "qv5-tier: error: argument --interval: invalid int value: '1.5'\n"},
      {{"--bucket", "b", "--endpoint", ep, "--interval", "-1"}, {}, 2,
       "qv5-tier: error: argument --interval: must be at least 1 second, got -1\n"},
      {{"--bucket", "b", "--endpoint", ep, "--once", "--now", "soon"}, {}, 2,
       "qv5-tier: error: argument --now: invalid float value: 'soon'\n"},
      {{"--bucket", "b", "--endpoint", ep, "--once"}, {"AWS_SHARED_CREDENTIALS_FILE=" + dir.dir()}, 2,
       "error: " + dir.dir() + ": is a folder\n"},
      {{"--bucket", "b", "--endpoint", ep, "--once", "--older-than", "7x"}, {}, 2,
       "qv5-tier: error: argument --older-than: invalid age value: '7x' (seconds, or a number with s, m, h, d or w "
       "after it: 30m, 12h, 7d)\n"},
      {{"--bucket", "b", "--endpoint", ep, "--interval", "1", "--older-than", "7x"}, {}, 2,
       "qv5-tier: error: argument --older-than: invalid age value: '7x' (seconds, or a number with s, m, h, d or w "
       "after it: 30m, 12h, 7d)\n"},
      {{"--bucket", "b", "--endpoint", ep, "--once", "--older-than", "inf"}, {}, 2,
       "qv5-tier: error: argument --older-than: invalid age value: 'inf' (seconds, or a number with s, m, h, d or w "
       "after it: 30m, 12h, 7d)\n"},
      {{"--bucket", "b", "--endpoint", "ftp://127.0.0.1/", "--once"}, {}, 2, "error: the request failed: unknown url type: ftp\n"},
      // A pattern list that would read as no filter, or match nothing.
      {{"--bucket", "b", "--endpoint", ep, "--once", "--delete-original", "--include", ""}, {}, 2,
       "qv5-tier: error: argument --include: the pattern item 1 of '' is refused: it is empty, and an empty pattern "
       "matches no name\n"},
      {{"--bucket", "b", "--endpoint", ep, "--once", "--include", " , "}, {}, 2,
       "qv5-tier: error: argument --include: the pattern item 1 of ' , ' is refused: it is empty, and an empty "
       "pattern matches no name\n"},
      {{"--bucket", "b", "--endpoint", ep, "--once", "--include", "*.csv,,*.log"}, {}, 2,
       "qv5-tier: error: argument --include: the pattern item 2 of '*.csv,,*.log' is refused: it is empty, and an "
       "empty pattern matches no name\n"},
      {{"--bucket", "b", "--endpoint", ep, "--interval", "1", "--include", "["}, {}, 2,
       "qv5-tier: error: argument --include: the pattern '[' of '[' is refused: its \"[\" is never closed by a "
       "\"]\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    std::vector<std::string> env;
    for (const std::string& kv : clean_env(dir.path("none"))) {
      const std::string name = kv.substr(0, kv.find('='));
      bool replaced = false;
      for (const std::string& o : c.env) replaced = replaced || o.rfind(name + "=", 0) == 0;
      if (!replaced) env.push_back(kv);
    }
    env.insert(env.end(), c.env.begin(), c.env.end());
    // Without --once the program runs until stopped: these must end alone.
    auto running = qv5::test::start_program(EXE, c.words, "", env);
    ASSERT_TRUE(ended_within(running.pid(), 20)) << "still running";
    const auto r = running.wait();
    EXPECT_EQ(r.status, c.status);
    ASSERT_GE(r.err.size(), c.err.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(srv.requests(), 0);
  }
}

}  // namespace
}  // namespace qv5::tier
