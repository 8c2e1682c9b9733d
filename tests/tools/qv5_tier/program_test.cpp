// The qv5-tier program as a user runs it, against a loopback stand-in that
// records the requests: help, option errors before any request, unsigned
// requests for a key without its secret, and failures reported by status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/numfmt.hpp"
#include "core/sha256.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::tier {
namespace {

// QV5_BIN_DIR has to be defined by the build as something a std::string can be made from. The
// tests start the built program itself as a separate process, so they see just its output, its
// exit status and the requests it sends.
const std::string EXE = std::string(QV5_BIN_DIR) + "/qv5-tier";

using qv5::testing::HttpReply;
using qv5::testing::HttpServer;

// The same reply goes to whatever is asked, whatever the method or path, so the PUT and the DELETE
// of the lock get this listing as their body too.
HttpReply empty_listing(const qv5::testing::HttpRequest&) {
  HttpReply r;
  r.body = "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>";
  return r;
}

// No key from anywhere unless a case sets one.
std::vector<std::string> clean_env(const std::string& missing_file) {
  // Two forms are mixed here: bare names, and one NAME=value pair. Code that merges this list with
  // other settings has to cope with an entry that has no "=". Pointing the credentials file at a
  // path that does not exist keeps the keys of whoever runs the tests out of the result.
  return {"QV5_TIER_ACCESS_KEY", "QV5_TIER_SECRET_KEY", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
          "AWS_SESSION_TOKEN",   "AWS_PROFILE",         "AWS_SHARED_CREDENTIALS_FILE=" + missing_file};
}

// Whether process `pid` has ended within `seconds`, leaving it unreaped.
bool ended_within(pid_t pid, int seconds) {
  // Twenty polls a second, 50 ms apart: 20 seconds gives 400 polls. The time spent in the calls
  // themselves comes on top, so the limit is approximate.
  for (int i = 0; i < seconds * 20; ++i) {
    siginfo_t info{};
    // WNOHANG makes waitid return 0 even when the child is still running, so the return value
    // alone proves nothing. The zeroed info and the si_pid check tell the two apart. WNOWAIT
    // leaves the child to be collected, which the caller's later wait() needs to get the exit
    // status. A failing waitid counts as not ended yet.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    ::usleep(50'000);
  }
  return false;
}

TEST(TierProgram, HelpLeavesTheHiddenOptionOut) {
  const auto r = qv5::test::run_program(EXE, {"--help"});
  EXPECT_EQ(r.status, 0);
  // The option is left out of the help but is still parsed: the table of bad options below passes
  // it "soon" and expects a complaint about the value.
  EXPECT_EQ(r.out.find("--now"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Transparent S3 cold-tiering to QV-5"), std::string::npos);
  EXPECT_NE(r.out.find("age threshold, e.g. 7d / 12h / 30m / 0"), std::string::npos);
  EXPECT_NE(r.out.find("seconds between scans (loop mode)"), std::string::npos);
}

TEST(TierProgram, AKeyWithoutItsSecretSignsNothing) {
  HttpServer srv(empty_listing);
  qv5::test::TempDir dir;
  // The key comes from the command line, and clean_env covers the variables that could supply a
  // secret, so the program holds half a pair.
  const auto r = qv5::test::run_program(
      EXE, {"--bucket", "b", "--endpoint", srv.url(""), "--once", "--access-key", "AKVISIBLE"}, "",
      clean_env(dir.path("none")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "== tiered 0 object(s); reclaimed 0 bytes ==\n");
  // The run's lock made, the locks and the objects listed, the lock removed,
  // each unsigned; nothing tiered, so no ledger request.
  const auto seen = srv.seen();
  // This has to be an ASSERT: the lines below index seen[0] to seen[3] and would read past the end
  // of a shorter list.
  ASSERT_EQ(seen.size(), 4u);
  // No prefix is passed to this run, so nothing follows "prefix-" in the lock's name, and the
  // object listing below has an empty "prefix=".
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "PUT /b/.qv5_tier_locks/prefix-");
  // The slash is escaped as %2F inside the query, while the lock's own path above keeps it bare.
  EXPECT_EQ(seen[1].target, "/b?list-type=2&prefix=.qv5_tier_locks%2F");
  EXPECT_EQ(seen[2].target, "/b?list-type=2&prefix=");
  EXPECT_EQ(seen[3].method + " " + seen[3].target, "DELETE /b/.qv5_tier_locks/prefix-");
  for (const auto& r : seen) EXPECT_FALSE(r.header("authorization")) << r.target;
}

TEST(TierProgram, BadOptionsAndClientFailuresEndBeforeAnyRequest) {
  HttpServer srv(empty_listing);
  qv5::test::TempDir dir;
  // One run of the program: its arguments, the settings that replace those of clean_env, the exit
  // status, and the text that standard error must end with.
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> env;
    int status;
    std::string err;
  };
  const std::string ep = srv.url("");
  // Rows with --interval and no --once check that loop mode also refuses bad values up front
  // instead of starting to scan. The credentials row hands over a folder where a file is expected.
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
      {{"--bucket", "b", "--endpoint", "ftp://127.0.0.1/", "--once"}, {}, 2, "error: ftp://127.0.0.1/ is not an http(s) URL\n"},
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
    // The last word labels a failure, but it is not unique: several rows end in "--once" and two
    // in "7x". The expected message tells those apart.
    SCOPED_TRACE(c.words.back());
    std::vector<std::string> env;
    for (const std::string& kv : clean_env(dir.path("none"))) {
      // For a bare name find gives npos, and substr then keeps the whole entry.
      const std::string name = kv.substr(0, kv.find('='));
      bool replaced = false;
      // rfind at position 0 is a starts-with test, and the added "=" stops a name from matching a
      // longer one that begins the same way. For the credentials row the default
      // AWS_SHARED_CREDENTIALS_FILE entry is dropped and the other six stay, so no variable is
      // given twice.
      for (const std::string& o : c.env) replaced = replaced || o.rfind(name + "=", 0) == 0;
      if (!replaced) env.push_back(kv);
    }
    env.insert(env.end(), c.env.begin(), c.env.end());
    // Without --once the program runs until stopped: these must end alone.
    auto running = qv5::test::start_program(EXE, c.words, "", env);
    // Checked before wait(), so that a program which wrongly starts its loop fails here with a
    // message instead of holding up the test.
    ASSERT_TRUE(ended_within(running.pid(), 20)) << "still running";
    const auto r = running.wait();
    EXPECT_EQ(r.status, c.status);
    // Guards the subtraction below: with a shorter output it would wrap around and substr would
    // throw.
    ASSERT_GE(r.err.size(), c.err.size()) << r.err;
    // Compares the end of the output alone, so text printed ahead of the message is allowed.
    EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
    // The server is shared by all rows and its count is never reset, so one stray request also
    // fails the rows after it.
    EXPECT_EQ(srv.requests(), 0);
  }
}

// A store that lists every object and answers each one's GET in its own
// way, keeping what the agent writes (its lock, archives, ledger) as a
// store does.
class OddStore {
 public:
  // key -> how its GET is answered; "" is the object itself.
  explicit OddStore(std::map<std::string, std::string> kinds)
      : kinds_(std::move(kinds)), server_([this](const qv5::testing::HttpRequest& r) { return reply(r); }) {}
  std::string url() const { return server_.url(""); }
  // The content depends on the key alone. The listing's size and ETag, the GET body and the sizes
  // the test expects therefore agree without the object being stored anywhere.
  static std::string object(const std::string& key) {
    std::string csv = "id,name,score\n";
    // For key a.csv and i = 8 the row is "8,a.csv1,24".
    for (int i = 0; i < 200; ++i) csv += std::to_string(i) + "," + key + std::to_string(i % 7) + "," + std::to_string(i * 3) + "\n";
    return csv;
  }
  // Takes the same mutex as reply(), since the test may ask while the server is answering, and
  // returns a copy that stays valid after the lock is released.
  std::optional<std::string> kept(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = kept_.find(key);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The agent's messages quote the code and text from this body, as in "404 NoSuchKey: ...".
  // Replies with an empty body, such as the 302, are reported by their reason phrase instead.
  static HttpReply xml(int status, const std::string& reason, const std::string& code, const std::string& message) {
    return {status, reason, {{"Content-Type", "application/xml"}},
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + message +
                "</Message></Error>"};
  }
  static std::string etag(const std::string& body) { return "\"" + md5_hex(body) + "\""; }
  // The key is pasted in without XML escaping, so test keys must not contain characters such as
  // "&" or "<".
  static std::string entry(const std::string& key, const std::string& body) {
    return "<Contents><Key>" + key + "</Key><LastModified>2020-01-01T00:00:00.000Z</LastModified><ETag>" +
           etag(body) + "</ETag><Size>" + std::to_string(body.size()) + "</Size></Contents>";
  }

  HttpReply reply(const qv5::testing::HttpRequest& r) {
    // Held for the whole reply. The mutex is not recursive, so nothing called from here may use
    // kept().
    std::lock_guard<std::mutex> lock(mu_);
    const size_t q = r.target.find('?');
    const std::string path = r.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
    if (path == "/b" && query.find("list-type=2") != std::string::npos) {
      // Two listings are told apart: the locks, and everything else. The match stops before the
      // slash because that arrives as %2F.
      const std::string prefix = query.find("prefix=.qv5_tier_locks") != std::string::npos ? ".qv5_tier_locks/" : "";
      std::string body = "<ListBucketResult><Name>b</Name><IsTruncated>false</IsTruncated>";
      if (prefix.empty())
        for (const auto& [key, kind] : kinds_) body += entry(key, object(key));
      // Kept keys show up in the lock listing alone, so archives and the ledger never appear among
      // the objects to tier.
      for (const auto& [key, data] : kept_)
        if (!prefix.empty() && key.starts_with(prefix)) body += entry(key, data);
      return {200, "OK", {{"Content-Type", "application/xml"}}, body + "</ListBucketResult>"};
    }
    // "/b/a.csv" gives "a.csv". The min turns a path shorter than three characters into an empty
    // key, where substr would otherwise throw.
    const std::string key = path.substr(std::min(path.size(), size_t{3}));  // after "/b/"
    if (r.method == "PUT") {
      kept_[key] = r.body;
      return {200, "OK", {{"ETag", etag(r.body)}}, ""};
    }
    if (r.method == "DELETE") {
      // Erasing a key that is not there does nothing and still answers 204, as S3 does.
      kept_.erase(key);
      return {204, "No Content", {}, ""};
    }
    if (const auto it = kinds_.find(key); it != kinds_.end()) {
      const std::string data = object(key);
      const std::string& kind = it->second;
      // HEAD succeeds whatever the kind, so an object's trouble shows at its GET and not before.
      if (r.method == "HEAD" || kind.empty())
        return {200, "OK", {{"ETag", etag(data)}, {"Last-Modified", "Wed, 01 Jan 2020 00:00:00 GMT"}}, data};
      if (kind == "302") return {302, "Found", {{"Location", "/b/" + key}}, ""};
      // Following this would not reach the object: cutting three characters from
      // "/elsewhere/d.csv" leaves a key nobody stored, which ends in the 404 below. A client that
      // followed would thus report a different status than 307.
      if (kind == "307") return {307, "Temporary Redirect", {{"Location", "/elsewhere/" + key}}, ""};
      if (kind == "301")
        return xml(301, "Moved Permanently", "PermanentRedirect",
                   "The bucket you are attempting to access must be addressed using the specified endpoint.");
      if (kind == "404") return xml(404, "Not Found", "NoSuchKey", "The specified key does not exist.");
      if (kind == "403") return xml(403, "Forbidden", "AccessDenied", "Access Denied");
      if (kind == "500") return xml(500, "Internal Server Error", "InternalError", "We encountered an internal error.");
      if (kind == "unsized") {
        HttpReply unsized{200, "OK", {{"ETag", etag(data)}}, data};
        unsized.no_content_length = true;
        return unsized;
      }
      if (kind == "cut") {
        HttpReply cut{200, "OK", {{"ETag", etag(data)}}, data.substr(0, data.size() / 2)};
        // Subtracting the half, rather than halving again, makes the two parts add up to the full
        // size for odd sizes too. For g.csv, 2866 bytes, 1433 are sent and 1433 are missing.
        cut.short_by = data.size() - data.size() / 2;
        return cut;
      }
    }
    if (const auto it = kept_.find(key); it != kept_.end())
      return {200, "OK", {{"ETag", etag(it->second)}}, it->second};
    return xml(404, "Not Found", "NoSuchKey", "The specified key does not exist.");
  }

  std::map<std::string, std::string> kinds_;
  std::mutex mu_;
  std::map<std::string, std::string> kept_;
  // Declared last so that it is built after the maps and the mutex its handler uses, and destroyed
  // before them.
  HttpServer server_;
};

// Each object whose GET does not bring it (a redirect of any kind, "not
// found" for a key the listing named, a refusal, the store's failure, a
// body cut short, or one sent without its length) is named with a sentence
// true of what came, and the scan goes on to the objects after it: the last
// one is tiered, and the run says, in its summary and its status, that not
// everything was.
TEST(TierProgram, AnObjectWhoseGetFailsIsNamedAndTheScanGoesOn) {
  // Names sort in this order, "g.csv" before "g2.csv", and the map lists them so. The one good
  // object comes after all the failures, which is what shows that the scan went on.
  OddStore store({{"a.csv", "302"}, {"b.csv", "404"}, {"c.csv", "301"}, {"d.csv", "307"}, {"e.csv", "403"},
                  {"f.csv", "500"}, {"g.csv", "cut"}, {"g2.csv", "unsized"}, {"h.csv", ""}});
  qv5::test::TempDir dir;
  std::vector<std::string> env = clean_env(dir.path("none"));
  env.push_back("QV5_HTTP_SPEED_TIME=5");
  const auto r = qv5::test::run_program(
      EXE, {"--bucket", "b", "--endpoint", store.url(), "--older-than", "0", "--once", "--scratch-dir", dir.path("scratch")},
      "", env);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  // The first closing parenthesis ends the note on redirects, the second the one opened before
  // "GetObject" in the lines below.
  const std::string redirect = " (a redirect, which the agent does not follow: it reads every object at the store's own address))";
  const std::string g = OddStore::object("g.csv");
  const std::vector<std::string> named = {
      "  !! not tiered: a.csv (GetObject b/a.csv: 302 Found" + redirect,
      "  !! not tiered: b.csv (GetObject b/b.csv: 404 NoSuchKey: The specified key does not exist. (the listing named "
      "it: it was removed since, or the store does not serve what it lists))",
      "  !! not tiered: c.csv (GetObject b/c.csv: 301 PermanentRedirect: The bucket you are attempting to access must "
      "be addressed using the specified endpoint." + redirect,
      "  !! not tiered: d.csv (GetObject b/d.csv: 307 Temporary Redirect" + redirect,
      "  !! not tiered: e.csv (GetObject b/e.csv: 403 AccessDenied: Access Denied)",
      "  !! not tiered: f.csv (GetObject b/f.csv: 500 InternalError: We encountered an internal error. (the store "
      "failed to serve it))",
      "  !! not tiered: g.csv (the server at " + store.url() + "/b/g.csv closed the body short (" +
          group_digits(int64_t(g.size() / 2)) + " of the " + group_digits(int64_t(g.size())) + " bytes it announced))",
      "  !! not tiered: g2.csv (the server at " + store.url() + "/b/g2.csv answered GetObject b/g2.csv with " +
          group_digits(int64_t(OddStore::object("g2.csv").size())) +
          " bytes and no Content-Length, so a body cut short could not be told from the whole object)",
  };
  // The added newline makes the match reach the end of the line, so extra text after the reason
  // fails. The order of the lines is not checked here.
  for (const std::string& line : named) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
  EXPECT_NE(r.out.find("  tiered h.csv: "), std::string::npos) << r.out;
  // Nothing is reclaimed although one object was tiered: the run does not pass --delete-original.
  EXPECT_NE(r.out.find("== tiered 1 object(s); 8 object(s) failed; reclaimed 0 bytes ==\n"), std::string::npos) << r.out;
  // Compared whole, so the names must come in listing order and nothing else may be written to
  // standard error.
  EXPECT_EQ(r.err,
            "error: 8 object(s) failed, each named above with its reason: a.csv, b.csv, c.csv, d.csv, e.csv, f.csv, "
            "g.csv, g2.csv\n");
  // Only the object that came was tiered; nothing was written for the others.
  EXPECT_TRUE(store.kept("h.csv.qv5"));
  for (const char* key : {"a.csv", "b.csv", "c.csv", "d.csv", "e.csv", "f.csv", "g.csv", "g2.csv"})
    EXPECT_FALSE(store.kept(std::string(key) + ".qv5")) << key;
}

}  // namespace
}  // namespace qv5::tier
