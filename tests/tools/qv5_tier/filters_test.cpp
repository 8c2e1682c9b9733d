// The bucket agent's small pieces: thresholds, name filter, LastModified
// texts, credential resolution and the lazy listing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/qv5_tier/support.hpp"
#include "tools/qv5_tier/tier.hpp"

namespace qv5::tier {
namespace {

// Checks both the value and the kind of failure of dur, which turns a text such as 12h into whole
// seconds. Surrounding blanks, a blank before the unit and a capital unit are accepted, and so are
// exponents and negative numbers.
TEST(Tier, DurationTexts) {
  struct Case {
    std::string text;
    int64_t seconds;
  };
  // The unit multiplies before the fraction is cut, so 1.5h is 1.5 * 3600 = 5400. The cut goes
  // toward zero rather than down: 2.9s gives 2 and -2.9 gives -2. A number without a unit counts
  // seconds.
  const std::vector<Case> ok = {
      {"7d", 604800}, {"12h", 43200},   {"30m", 1800}, {"90s", 90},  {"3600", 3600}, {"0", 0},
      {" 7D ", 604800}, {"1.5h", 5400}, {"2.9s", 2},   {"0.5", 0},   {"-1h", -3600}, {"1e3s", 1000},
      {"5 m", 300},   {"2w", 1209600},  {"-2.9", -2},
  };
  for (const Case& c : ok) EXPECT_EQ(dur(c.text), c.seconds) << c.text;

  struct Bad {
    std::string text;
    std::string kind;
  };
  // Text that is no number is a ValueError, and nan counts as such; a number too large for the
  // result is an OverflowError, which includes the infinities. The last row is 2^63, one more than
  // int64_t can hold.
  const std::vector<Bad> bad = {{"", "ValueError"},    {"h", "ValueError"},          {"7x", "ValueError"},
                                {"nan", "ValueError"}, {"inf", "OverflowError"},     {"-infs", "OverflowError"},
                                {"1e30d", "OverflowError"}, {"9223372036854775808", "OverflowError"}};
  for (const Bad& b : bad) {
    try {
      dur(b.text);
      ADD_FAILURE() << b.text << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), b.kind) << b.text;
    }
  }
  EXPECT_STREQ([] {
    try {
      dur("7x");
    } catch (const ValueError& e) {
      // The pointer is read after the lambda has returned, when the exception is gone, so the
      // message is copied into a static string that outlives both. If dur threw nothing, the empty
      // text below would fail the comparison.
      static std::string m;
      m = e.what();
      return m.c_str();
    }
    return "";
  }(), "could not convert string to float: '7x'");
}

TEST(Tier, NameFilter) {
  const std::vector<std::string> defaults = {"*.csv", "*.tsv", "*.log", "*.json", "*.ndjson", "*.jsonl"};
  struct Case {
    std::string key;
    std::vector<std::string> includes;
    bool tier;
  };
  // The exclusions win over the patterns: logs/app.log.gz stays out even with *. They are exact as
  // well: the ledger's name is refused only at the top of the bucket, and .GZ in capitals is not
  // taken for a compressed ending.
  const std::vector<Case> cases = {
      {".qv5_tier_ledger.jsonl", {"*.jsonl"}, false},
      {"logs/.qv5_tier_ledger.jsonl", {"*.jsonl"}, true},
      {"logs/app.log.gz", {}, false},
      {"logs/app.log.gz", {"*"}, false},
      {"a.csv.qv5", {}, false},
      {"a.tar.zst", {}, false},
      {"a.LZ4x", {}, true},
      {"logs/app.LOG", {"*.log"}, false},
      {"data/x.GZ", {}, true},
      {"a/b/c.csv", {"*.csv"}, true},
      {"a/b.csv/c", {"*.csv"}, false},
      {"x.tsv", {"*.csv", "*.tsv"}, true},
      {"dir/", {}, true},
      {"dir/", defaults, false},
      {"data/.hidden.json", defaults, true},
      {"q/r2.csv", {"r[0-9].csv"}, true},
      {"q/rx.csv", {"r[!x].csv"}, false},
      {"no-ending", defaults, false},
  };
  for (const Case& c : cases) EXPECT_EQ(should_tier(c.key, c.includes), c.tier) << c.key;
}

TEST(Tier, LastModifiedTexts) {
  struct Case {
    std::string text;
    double seconds;
  };
  // Two forms are read: a UTC timestamp with an optional fraction, and a plain count of seconds,
  // which may have blanks around it.
  const std::vector<Case> cases = {
      {"1970-01-01T00:01:00Z", 60.0},
      {"1970-01-01T00:01:00.500Z", 60.5},
      {"2026-12-13T17:23:49.000Z", 1797182629.0},
      {"90.5", 90.5},
      {" 12 ", 12.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(epoch(c.text), c.seconds) << c.text;
  // The timestamp form is strict: month 13, a blank in place of the T, and a decimal point with no
  // digits after it are all refused.
  for (const std::string bad : {"x", "", "2026-13-01T00:00:00Z", "2026-12-13 17:23:49Z", "1970-01-01T00:01:00.Z"})
    EXPECT_THROW(epoch(bad), ValueError) << bad;
}

// Sets or removes environment variables for one scope.
class Env {
 public:
  // A null value removes the variable. The old value is copied into a string before the change,
  // because the pointer from getenv need not stay valid after setenv or unsetenv.
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
  }
  // Restores in the order of saving, so a name may appear only once in a list: for a second entry
  // the saved value would be the one this object had set itself, and it would be restored last.
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // An empty optional means the variable was not set at all, which differs from set to an empty
  // text, and is restored by removing it.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Tier, CredentialSources) {
  qv5::test::TempDir dir;
  // The two sections differ in form on purpose of the checks below: the second ends its lines with
  // CRLF, and the expected SK2, SS2 and T2 show that no carriage return or blank may remain in a
  // value.
  const std::string file = dir.write("credentials",
                                     "# shared file\n[default]\naws_access_key_id = DK\naws_secret_access_key=DS\n\n"
                                     "[second]\r\naws_access_key_id=SK2\r\naws_secret_access_key = SS2\r\n"
                                     "aws_session_token = T2\r\n");
  struct Case {
    std::vector<std::string> words;
    std::vector<std::pair<const char*, const char*>> env;
    // No key means that the client is expected to have no credentials; secret and token are then
    // not compared. An empty token means credentials without a session token.
    std::optional<std::string> key, secret, token;
  };
  const char* none = nullptr;
  // Pointing at an absent file keeps credentials of the machine running the test out of the
  // results. It also shows that a file that is not there is no error.
  const std::string missing = dir.path("absent");
  // Option and QV5_TIER variable are combined field by field, the option first. If that leaves the
  // pair incomplete it is dropped whole, and the AWS variables, then the shared file, are tried:
  // OK without a secret gives AK and AS, never OK with AS.
  const std::vector<Case> cases = {
      {{"--access-key", "OK"}, {{"QV5_TIER_SECRET_KEY", "ES"}}, "OK", "ES", ""},
      {{"--access-key", "OK", "--secret-key", "OS"}, {{"QV5_TIER_ACCESS_KEY", "EK"}}, "OK", "OS", ""},
      {{}, {{"QV5_TIER_ACCESS_KEY", "EK"}, {"QV5_TIER_SECRET_KEY", "ES"}}, "EK", "ES", ""},
      // A key alone, from the option or the environment, sets no keys.
      {{"--access-key", "OK"}, {}, std::nullopt, std::nullopt, std::nullopt},
      {{}, {{"QV5_TIER_ACCESS_KEY", "EK"}}, std::nullopt, std::nullopt, std::nullopt},
      {{"--access-key", "OK"}, {{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "AS"}}, "AK", "AS", ""},
      {{}, {{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "AS"}, {"AWS_SESSION_TOKEN", "AT"}}, "AK", "AS",
       "AT"},
      {{}, {{"AWS_SHARED_CREDENTIALS_FILE", file.c_str()}}, "DK", "DS", ""},
      {{}, {{"AWS_SHARED_CREDENTIALS_FILE", file.c_str()}, {"AWS_PROFILE", "second"}}, "SK2", "SS2", "T2"},
      {{}, {{"AWS_SHARED_CREDENTIALS_FILE", file.c_str()}, {"AWS_PROFILE", "third"}}, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& w : c.words) trace += w + " ";
    for (const auto& [n, v] : c.env) trace += std::string(n) + "=" + v + " ";
    SCOPED_TRACE(trace);
    Env clean({{"QV5_TIER_ACCESS_KEY", none}, {"QV5_TIER_SECRET_KEY", none}, {"AWS_ACCESS_KEY_ID", none},
               {"AWS_SECRET_ACCESS_KEY", none}, {"AWS_SESSION_TOKEN", none}, {"AWS_PROFILE", none},
               {"AWS_SHARED_CREDENTIALS_FILE", missing.c_str()}});
    Env set({});
    // These are undone when clean leaves scope, since it saved every name used in the rows. A row
    // with a new variable needs that name in clean's list too, or the value leaks into later rows.
    for (const auto& [n, v] : c.env) ::setenv(n, v, 1);
    argparse::ArgumentParser p("t");
    for (const char* o : {"--endpoint", "--region", "--access-key", "--secret-key"}) p.add_argument(o);
    const s3::S3Client client = make_client(p.parse_args(c.words));
    const auto& creds = client.options().credentials;
    // Must stop the test on a mismatch, because the expected optionals are dereferenced below
    // whenever the client has credentials.
    ASSERT_EQ(creds.has_value(), c.key.has_value());
    if (creds) {
      EXPECT_EQ(creds->access_key, *c.key);
      EXPECT_EQ(creds->secret_key, *c.secret);
      EXPECT_EQ(creds->session_token, *c.token);
    }
  }
  // A credentials file that exists but cannot be read stops the client.
  Env unreadable({{"AWS_SHARED_CREDENTIALS_FILE", dir.dir().c_str()}, {"AWS_ACCESS_KEY_ID", none},
                  {"QV5_TIER_ACCESS_KEY", none}});
  argparse::ArgumentParser p("t");
  for (const char* o : {"--endpoint", "--region", "--access-key", "--secret-key"}) p.add_argument(o);
  // The path names a directory, so it exists but cannot be read as a file; unlike an absent file,
  // this must not pass silently as having no keys.
  EXPECT_THROW(make_client(p.parse_args(std::vector<std::string>{})), OSError);
}

TEST(Tier, RegionFallsBackThroughTheEnvironment) {
  struct Case {
    std::vector<std::string> words;
    // Null removes the variable for the row. The first row sets all three sources to different
    // values, so a wrong order of precedence would show.
    const char *region, *default_region;
    std::string want;
  };
  const std::vector<Case> cases = {{{"--region", "eu-west-1"}, "x", "y", "eu-west-1"},
                                   {{}, "ap-south-1", "y", "ap-south-1"},
                                   {{}, nullptr, "ca-central-1", "ca-central-1"},
                                   {{}, nullptr, nullptr, "us-east-1"}};
  for (const Case& c : cases) {
    Env env({{"AWS_REGION", c.region}, {"AWS_DEFAULT_REGION", c.default_region}});
    argparse::ArgumentParser p("t");
    for (const char* o : {"--endpoint", "--region", "--access-key", "--secret-key"}) p.add_argument(o);
    EXPECT_EQ(make_client(p.parse_args(c.words)).options().region, c.want);
  }
}

// Pages served from memory, to watch when the listing asks for them.
struct Pages : s3::S3Api {
  std::vector<s3::ListPage> pages;
  size_t next = 0;
  // Pages come in script order whatever token is passed. Asking beyond the last one makes at()
  // throw, so a listing that does not stop fails the test.
  s3::ListPage list_page(const std::string&, const std::string&, const std::string&) override {
    return pages.at(next++);
  }
  s3::VersionPage list_versions_page(const std::string&, const std::string&, const std::string&,
                                     const std::string&) override {
    return {};
  }
  std::optional<s3::ObjectHead> head(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<s3::ObjectHead> head_version(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  s3::ObjectHead get_to_file(const std::string&, const std::string&, const std::string&) override { return {}; }
  std::string put_file(const std::string&, const std::string&, const std::string&,
                       const s3::PutCondition& = {}) override {
    return "";
  }
  s3::DeleteOutcome delete_object(const std::string&, const std::string&, const s3::DeleteTarget&) override {
    return {};
  }
  std::optional<s3::SmallObject> get_small(const std::string&, const std::string&, uint64_t) override {
    return std::nullopt;
  }
  s3::PutOutcome put_small(const std::string&, const std::string&, BytesView, const s3::PutCondition&) override {
    return {};
  }
};

// The truncated flag and the token are set independently, so that a contradictory page can be
// built too.
s3::ListPage page(std::vector<std::string> keys, bool truncated, std::string token) {
  s3::ListPage p;
  for (auto& k : keys) p.contents.push_back(s3::ObjectSummary{k, "0", 0, ""});
  p.is_truncated = truncated;
  p.next_token = std::move(token);
  return p;
}

TEST(Tier, ListingIsLazyAndRefusesALoop) {
  Pages fake;
  fake.pages = {page({"a", "b"}, true, "t1"), page({}, true, "t2"), page({"c"}, false, "")};
  test::Watched s3(fake);
  ObjectIter it(s3, "b");
  // Creating the iterator sends no request; the first page is fetched by the first next().
  EXPECT_EQ(s3.total(), 0);
  EXPECT_EQ(it.next()->key, "a");
  EXPECT_EQ(it.next()->key, "b");
  // Both keys came from one page: the second request waits until a key beyond them is wanted.
  EXPECT_EQ(s3.calls["list"], 1);
  EXPECT_EQ(it.next()->key, "c");  // through an empty page
  EXPECT_FALSE(it.next());
  // The end is lasting: a further call gives nothing again and asks for no fourth page, as the
  // three tokens below confirm.
  EXPECT_FALSE(it.next());
  EXPECT_EQ(s3.tokens, (std::vector<std::string>{"", "t1", "t2"}));

  Pages looping;
  // Following this page would mean listing with an empty token, which asks for the first page
  // again without end.
  looping.pages = {page({"a"}, true, "")};
  ObjectIter bad(looping, "b");
  try {
    // The error comes before the key a is handed out, so the page is checked on arrival and not
    // once its keys are used up.
    bad.next();
    ADD_FAILURE() << "a truncated page without a token was followed";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "listing truncated without a continuation token");
  }
}

}  // namespace
}  // namespace qv5::tier
