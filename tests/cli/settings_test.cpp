// Every setting the manuals name that holds a number or a URL, at each kind
// of value a program cannot honour, in every program that reads it: the
// program stops at start with status 2 and one line that names the setting
// and the value, before it reads its command line or touches anything. A
// service never starts to fail each request instead.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

namespace fs = std::filesystem;

const std::string BIN = QV5_BIN_DIR;

// What a program does with `env`: its status, output and errors. A service
// that starts anyway (its first line out) is stopped, with the status of a
// kill.
test::ProgramResult run_with(const std::string& exe, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  test::ServiceProgram p(exe, args, env);
  const std::string first = p.line();
  test::ProgramResult r = p.finish(first.empty() ? 0 : SIGKILL);
  r.out = first + (first.empty() ? "" : "\n") + r.out;
  return r;
}

// A whole-number setting and the values it cannot take.
struct Whole {
  const char* name;
  const char* unit;
  const char* range;  // "from LO to HI", as the refusal says it
  std::vector<std::string> bad;
};

// The values no whole-number setting takes: empty, a word, a fraction, an
// exponent form, the non-finite words, a number past 64 bits, a byte that
// is no text.
const std::vector<std::string> kNotWhole = {"", "abc", "2.5", "1e3", "nan", "inf", "-inf", "99999999999999999999",
                                            "4\xff"};

std::vector<std::string> with(std::vector<std::string> more) {
  std::vector<std::string> all = kNotWhole;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

std::string refusal(const std::string& name, const std::string& value, const std::string& what) {
  // The value as the programs quote it: single quotes, a byte that is no
  // text written \xNN.
  std::string shown;
  for (unsigned char c : value) {
    if (c >= 0x80) {
      const char* hex = "0123456789abcdef";
      shown += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return "error: " + name + "='" + shown + "' is not " + what + "\n";
}

// The settings every program reads: the engine's and the codecs' worker
// counts and the decode limit.
const std::vector<Whole> kEveryProgram = {
    {"QV5_ENCODE_WORKERS", "worker threads", "from 1 to 256", with({"0", "-1", "257"})},
    {"QV5_DECODE_WORKERS", "worker threads", "from 1 to 256", with({"0", "-4", "1000"})},
    {"QV5_DECODE_LIMIT_MB", "megabytes", "from 1 to 8796093022208", with({"0", "-1", "8796093022209"})},
    // The least rate of every HTTP transfer.
    {"QV5_HTTP_SPEED_LIMIT", "bytes a second", "from 1 to 2147483647", with({"0", "2147483648"})},
    {"QV5_HTTP_SPEED_TIME", "seconds", "from 1 to 86400", with({"0", "86401"})},
};

// Arguments under which each program would go on to work (a service to
// serve) were the setting taken; anything else gets a file that is not
// there. Paths lie in `dir`.
std::vector<std::string> args_for(const std::string& program, const std::string& dir) {
  if (program == "qv5_desktop") return {"--port", "0", "--no-browser", "--outdir", dir + "/out"};
  if (program == "qv5_cloud" || program == "s3_read_gateway" || program == "parquet_cold_gateway")
    return {"serve", dir + "/root", "--port", "0"};
  if (program == "qv5_mcp") return {};
  if (program == "qv5") return {"compress", "log", dir + "/in.log", dir + "/out.qv5"};
  return {dir + "/in.log"};
}

TEST(Settings, EveryProgramRefusesAnEngineSettingItCannotHonourAtStart) {
  const std::vector<std::string> programs = test::built_program_paths(BIN);
  std::set<std::string> names;
  for (const std::string& p : programs) names.insert(fs::path(p).filename().string());
  // The desktop app, the store and the agent tool server used to start and
  // fail every request; the log codec's harness took a bad worker count as
  // its default.
  for (const char* must : {"qv5", "qv5_desktop", "qv5_cloud", "qv5_mcp", "log_template_codec_harness", "qv5_sql",
                           "qv5reader", "qv5remote", "s3_read_gateway", "parquet_cold_gateway"})
    ASSERT_TRUE(names.count(must)) << must;
  test::TempDir dir;
  for (const std::string& exe : programs) {
    const std::string program = fs::path(exe).filename().string();
    for (const Whole& s : kEveryProgram)
      for (const std::string& value : s.bad) {
        SCOPED_TRACE(program + " with " + s.name + "='" + value + "'");
        const test::ProgramResult r = run_with(exe, args_for(program, dir.dir()), {std::string(s.name) + "=" + value});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refusal(s.name, value, std::string("a whole number of ") + s.unit + " " + s.range));
      }
    EXPECT_TRUE(fs::is_empty(dir.dir())) << program << " left files behind";
  }
}

// Settings that some programs read, each in every program that reads it.
TEST(Settings, EachServiceAndCommandRefusesItsOwnSettingsAtStart) {
  test::TempDir dir;
  dir.write("in.log", "one line\n");
  const std::string root = dir.path("root");
  const std::vector<std::string> cloud = {BIN + "/qv5_cloud", "serve", root, "--port", "0"};
  // Every service of the shared HTTP layer.
  const std::vector<std::vector<std::string>> services = {
      cloud,
      {BIN + "/s3_read_gateway", "serve", root, "--port", "0"},
      {BIN + "/parquet_cold_gateway", "serve", root, "--port", "0"},
      {BIN + "/qv5_desktop", "--port", "0", "--no-browser", "--outdir", dir.path("out")},
      {BIN + "/qv5", "vault", "serve", dir.path("in.log"), "--port", "0"},
  };
  struct Case {
    Whole setting;
    std::vector<std::vector<std::string>> runs;
  };
  const std::vector<Case> cases = {
      // The store answered every query with no rows at -1, refused every
      // PUT with 413 at -1, and took 0 slots as the default.
      {{"QV5_CLOUD_MAX_ROWS", "rows", "from 1 to 9223372036854775807", with({"0", "-1"})}, {cloud}},
      {{"QV5_CLOUD_MAX_PUT_MB", "megabytes", "from 1 to 8796093022208", with({"0", "-1", "8796093022209"})},
       {cloud}},
      {{"QV5_CLOUD_WORKERS", "compress slots", "from 1 to 9223372036854775807", with({"0", "-2"})}, {cloud}},
      {{"QV5_CLOUD_WORK_WAIT_SECONDS", "seconds", "from 0 to 86400", with({"-1", "86401"})}, {cloud}},
      {{"QV5_HTTP_MAX_CONNECTIONS", "connections", "from 1 to 9223372036854775807", with({"0", "-3"})}, services},
      {{"QV5_HTTP_MAX_CONNECTIONS_PER_ADDRESS", "connections", "from 1 to 9223372036854775807", with({"0"})},
       services},
      {{"QV5_HTTP_MAX_ACTIVE_REQUESTS", "requests", "from 1 to 9223372036854775807", with({"0", "-1"})}, services},
      // A stall limit past a day used to be taken as a day.
      {{"QV5_HTTP_HEAD_STALL_SECONDS", "seconds", "from 1 to 86400", with({"0", "86401"})}, services},
      {{"QV5_HTTP_BODY_STALL_SECONDS", "seconds", "from 1 to 86400", with({"0", "-30", "86401"})}, services},
      {{"QV5_FETCH_TIMEOUT", "seconds", "from 1 to 86400", with({"0", "86401"})},
       {{BIN + "/qv5", "fetch", "http://127.0.0.1:9/x.csv", dir.path("o.qv5")},
        {BIN + "/qv5", "info", dir.path("in.log")}}},
  };
  for (const Case& c : cases)
    for (const auto& run : c.runs)
      for (const std::string& value : c.setting.bad) {
        SCOPED_TRACE(fs::path(run[0]).filename().string() + " " + run[1] + " with " + c.setting.name + "='" + value +
                     "'");
        const test::ProgramResult r = run_with(run[0], std::vector<std::string>(run.begin() + 1, run.end()),
                                               {std::string(c.setting.name) + "=" + value});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refusal(c.setting.name, value,
                                 std::string("a whole number of ") + c.setting.unit + " " + c.setting.range));
      }

  // The authority of a time stamp: an http or https URL, refused before
  // the attestation's work when the run asks for one. A URL with no host
  // (past its user part), a port that is no port, an unclosed address in
  // brackets or a blank or control character anywhere used to pass, and the
  // request failed only after the work, as a bad URL. The refusal shows the
  // URL without its user part or query.
  const std::pair<std::string, std::string> urls[] = {
      {"", ""},
      {"ftp://tsa.example/", "ftp://tsa.example/"},
      {"tsa.example", "tsa.example"},
      {"http://", "http://"},
      {"https:///x", "https:///x"},
      {"http://u:secret@", "http://"},
      {"http://@/", "http:///"},
      {"http://?x", "http://"},
      {"http://:80/", "http://:80/"},
      {"http://127.0.0.1:abc/", "http://127.0.0.1:abc/"},
      {"http://127.0.0.1:99999/", "http://127.0.0.1:99999/"},
      {"http://[::1/", "http://[::1/"},
      {"http://tsa example/", "http://tsa example/"},
      {"http://127.0.0.1:9/ ", "http://127.0.0.1:9/ "},
      {"http://127.0.0.1:9/\n", "http://127.0.0.1:9/\\n"},
  };
  for (const auto& [value, shown] : urls) {
    SCOPED_TRACE("QV5_TSA_URL='" + value + "'");
    const test::ProgramResult r =
        test::run_program(BIN + "/qv5_attest", {dir.path("table"), "--timestamp"}, "", {"QV5_TSA_URL=" + value});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal("QV5_TSA_URL", shown, "an http or https URL"));
  }
  // URLs an authority may well answer at pass the check: the run goes on to
  // find no table.
  for (const std::string value : {"http://u@127.0.0.1:9/", "HTTPS://tsa.example", "http://[::1]:9/tsa",
                                  "http://127.0.0.1:/", "https://tsa.example/a%20b?q=1#f"}) {
    SCOPED_TRACE("QV5_TSA_URL='" + value + "'");
    const test::ProgramResult r =
        test::run_program(BIN + "/qv5_attest", {dir.path("table"), "--timestamp"}, "", {"QV5_TSA_URL=" + value});
    EXPECT_EQ(r.err.find("QV5_TSA_URL"), std::string::npos) << r.err;
    EXPECT_NE(r.status, 0);
  }
  EXPECT_EQ(test::TempDir::entries_of(dir.dir()), std::vector<std::string>{"in.log"});

  // Values the settings take as they say: blanks, a sign and `_` between
  // digits as int() reads them, no wait at all for a slot.
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"QV5_CLOUD_WORK_WAIT_SECONDS=0", "QV5_CLOUD_MAX_ROWS= +1_000 "},
        {"QV5_ENCODE_WORKERS=256", "QV5_DECODE_WORKERS=1", "QV5_DECODE_LIMIT_MB=8796093022208"},
        {"QV5_HTTP_HEAD_STALL_SECONDS=86400", "QV5_CLOUD_MAX_PUT_MB=1"}}) {
    test::ServiceProgram p(cloud[0], std::vector<std::string>(cloud.begin() + 1, cloud.end()), env);
    const std::string first = p.line();
    EXPECT_EQ(first.rfind("QV-5 cloud: bucket 'qv5' over ", 0), 0u) << env[0] << "\n" << p.finish(SIGKILL).err;
  }
}

}  // namespace
}  // namespace qv5
