// What the `qv5` program loads: the common commands map only the libraries
// they use (the loader's own report, LD_DEBUG=files, names every object it
// maps, those opened later included), and a command whose module is missing
// says what is missing instead of failing some other way.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace qv5 {
namespace {

const std::string kQv5 = QV5_BIN_DIR "/qv5";

class Startup : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs qv5 with `args` and returns the base names of the shared objects
  // the loader mapped into it; the run itself must succeed.
  std::set<std::string> loaded_by(const std::vector<std::string>& args) {
    const std::string report = path("ld");
    const test::ProgramResult r =
        test::run_program(kQv5, args, dir_, {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + report});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string file = entry.path().filename();
      if (file.rfind("ld.", 0) != 0) continue;
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        const size_t at = line.find("file=");
        if (at == std::string::npos || line.find("generating link map") == std::string::npos) continue;
        const std::string object = line.substr(at + 5, line.find(' ', at) - at - 5);
        names.insert(fs::path(object).filename());
      }
      fs::remove(entry.path());
    }
    return names;
  }

  test::TempDir tmp_{"qv5startup"};
  const std::string dir_ = tmp_.dir();
};

bool has_prefix(const std::set<std::string>& names, const std::string& prefix) {
  for (const std::string& n : names)
    if (n.rfind(prefix, 0) == 0) return true;
  return false;
}

// Failed logins with varied users, addresses, ports and times, so that the
// sshd codec's container beats the raw form.
std::string sshd_lines(int n) {
  static const char* const users[] = {"admin", "root", "test", "oracle", "guest", "user", "ftp", "postgres"};
  std::string s;
  uint64_t x = 12345;
  auto two = [](uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  for (int i = 0; i < n; ++i) {
    x = (x * 1103515245 + 12345) % (uint64_t(1) << 31);
    s += "Dec " + std::to_string(10 + i / 300) + " " + two((x >> 3) % 24) + ":" + two((x >> 8) % 60) + ":" +
         two((x >> 14) % 60) + " LabSZ sshd[" + std::to_string(20000 + x % 9000) +
         "]: Failed password for invalid user " + users[(x >> 5) % 8] + " from " +
         std::to_string((x >> 9) % 223 + 1) + "." + std::to_string((x >> 11) % 256) + "." +
         std::to_string((x >> 17) % 256) + "." + std::to_string((x >> 2) % 256) + " port " +
         std::to_string(1024 + (x >> 7) % 60000) + " ssh2\n";
  }
  return s;
}

TEST_F(Startup, CommonCommandsMapOnlyTheLibrariesTheyUse) {
  write_file(path("auth.log"), sshd_lines(600));
  write_file(path("tiny.log"), sshd_lines(3));
  ASSERT_EQ(test::run_program(kQv5, {"compress", "ssh", "auth.log", "auth.qv5"}, dir_).status, 0);
  ASSERT_EQ(test::run_program(kQv5, {"compress", "auto", "tiny.log", "tiny.qv5"}, dir_).status, 0);

  // Libraries no compress or decompress of a log needs: the other codecs, the
  // DICOM toolkit and image codecs, libcurl and its TLS stack, ICU, OpenSSL,
  // the query readers, the SQL front end, bundles, the other compressors.
  const std::vector<std::string> never = {
      "libdicom_codec", "libcolumnar_codec", "libqueryable_columnar", "libqueryable_ndjson",
      "libjson_", "libosm_", "libvcf_codec", "libmulti_template_ndjson", "libdcm", "libopenjp2",
      "libcharls", "libcurl", "libssl", "libgnutls", "libkrb5", "libldap", "libicu", "libcrypto",
      "libqv5reader", "libqv5_rangereader", "libqv5_sql", "libqv5_bundle", "libqv5_cli_more", "libqv5_curl",
      "libbz2", "libbrotli", "libz.so"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> needs;  // loaded on first use, for this run
    std::vector<std::string> skips;  // codecs this run must not load
  } cases[] = {
      {{"--help"}, {}, {"libsshd_log_codec", "liblog_template_codec"}},
      {{"decompress", "tiny.qv5", "tiny.back"}, {}, {"libsshd_log_codec", "liblog_template_codec"}},
      {{"decompress", "auth.qv5", "auth.back"}, {"libsshd_log_codec"}, {"liblog_template_codec"}},
      {{"compress", "ssh", "auth.log", "again.qv5"}, {"libsshd_log_codec"}, {"liblog_template_codec"}},
  };
  for (const Case& c : cases) {
    const std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    const std::set<std::string> names = loaded_by(c.args);
    EXPECT_TRUE(has_prefix(names, "libqv5_core")) << what;
    for (const std::string& lib : never) EXPECT_FALSE(has_prefix(names, lib)) << what << " loaded " << lib;
    for (const std::string& lib : c.needs) EXPECT_TRUE(has_prefix(names, lib)) << what << " did not load " << lib;
    for (const std::string& lib : c.skips) EXPECT_FALSE(has_prefix(names, lib)) << what << " loaded " << lib;
  }
  EXPECT_EQ(read_file(path("auth.back")), sshd_lines(600));
  EXPECT_EQ(read_file(path("tiny.back")), sshd_lines(3));
}

// The program beside an empty library directory: the engine and the codecs
// still come from the build's (its run path), the program's own modules are
// looked for beside it only, never in the working directory.
TEST_F(Startup, AMissingModuleIsNamedAndTheCommonCommandsStillRun) {
  fs::create_directories(path("prefix/bin"));
  fs::create_directories(path("prefix/lib"));
  const std::string moved = path("prefix/bin/qv5");
  fs::copy_file(kQv5, moved);
  // A module of the same name in the working directory is never taken.
  fs::copy_file(QV5_LIB_DIR "/libqv5_cli_more.so", path("libqv5_cli_more.so"));
  write_file(path("auth.log"), sshd_lines(200));
  test::ProgramResult r = test::run_program(moved, {"compress", "ssh", "auth.log", "auth.qv5"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  r = test::run_program(moved, {"decompress", "auth.qv5", "auth.back"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("auth.back")), sshd_lines(200));

  struct Case {
    std::vector<std::string> args;
    std::string needs;  // what the message says needs the module
  } cases[] = {
      {{"info", "auth.qv5"}, "the info command"},
      {{"sql", "auth.qv5", "SELECT 1"}, "the sql command"},
      {{"bundle", "b.qv5", "auth.log"}, "the bundle command"},
      {{"compress", "columnar", "auth.log", "c.qv5", "--delim", "\\N{COMMA}"}, "a character name in \\N{...}"},
  };
  for (const Case& c : cases) {
    r = test::run_program(moved, c.args, dir_);
    EXPECT_EQ(r.status, 1) << c.args.front();
    EXPECT_NE(r.err.find(c.needs + " needs the module qv5_cli_more, which cannot be loaded ("), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("prefix/bin/../lib/"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.args.front();
  }
  EXPECT_FALSE(fs::exists(path("b.qv5")));
  EXPECT_FALSE(fs::exists(path("c.qv5")));
}

}  // namespace
}  // namespace qv5
