// The built qv5_migrate program: a real tree in both modes, the manifest,
// the container modes, and the refusals with their statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/tools/qv5_migrate/estate_tree.hpp"

namespace qv5 {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The tests start the built programs from QV5_BIN_DIR as separate processes, so the programs have
// to be built before this binary runs; only exit statuses, printed text and files on disk are
// checked.
const std::string MIGRATE = std::string(QV5_BIN_DIR) + "/qv5_migrate";
const std::string QV5 = std::string(QV5_BIN_DIR) + "/qv5";
const std::string SAMPLES = std::string(QV5_SOURCE_DIR) + "/samples";

// Gives each test its own small source tree: two files that the default extensions take and one
// that they do not. The counts expected below, 2 / 2 migrated and 1 of 3 left out, follow from
// these three files, so adding a file here changes them. The two taken files get different
// explicit modes, so a container's mode can be traced to its own source whatever the umask is.
class MigrateProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t_.path("src/logs"));
    fs::copy_file(SAMPLES + "/sample.csv", t_.path("src/sample.csv"));
    fs::copy_file(SAMPLES + "/sshd.log", t_.path("src/logs/sshd.log"));
    t_.write("src/notes.md", "x\n");
    ::chmod(t_.path("src/sample.csv").c_str(), 0600);
    ::chmod(t_.path("src/logs/sshd.log").c_str(), 0644);
  }
  TempDir t_;
};

TEST_F(MigrateProgram, MigratesATreeInBothModes) {
  for (const std::string mode : {"thread", "process"}) {
    SCOPED_TRACE(mode);
    // Each mode gets its own destination and manifest: a container already at the name is never
    // replaced, so a shared destination would spoil the second pass.
    const std::string dst = t_.path("dst-" + mode), manifest = t_.path("m-" + mode + ".json");
    const test::ProgramResult r =
        test::run_program(MIGRATE, {t_.path("src"), dst, "--workers", "2", "--mode", mode, "--manifest", manifest});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The header counts only the selected files, hence 2 although the tree holds 3. Codec and
    // optimize are not passed, so the line also pins their defaults.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "migrating 2 files  src=" + t_.path("src") + " -> dst=" + dst +
                                                      "  mode=" + mode + " workers=2 codec=auto optimize=query");
    // Only the counters are matched, not the file names beside them, because two workers may
    // finish in either order.
    EXPECT_NE(r.out.find("\n  [1/2] "), std::string::npos);
    EXPECT_NE(r.out.find("\n  [2/2] "), std::string::npos);
    EXPECT_NE(r.out.find("\n=== migration summary ===\n  files ok           : 2 / 2\n"), std::string::npos) << r.out;
    // The projected time depends on the machine's speed, so the check stops at the label.
    EXPECT_NE(r.out.find("\n  >> project 600 TB on THIS machine : "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  manifest -> " + manifest + "\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(manifest));
    for (const char* f : {"sample.csv", "logs/sshd.log"}) {
      // The same output path serves both files in both modes, so decompress has to replace what
      // the previous round left there.
      const std::string back = t_.path("back");
      const test::ProgramResult d = test::run_program(QV5, {"decompress", dst + "/" + f + ".qv5", back});
      ASSERT_EQ(d.status, 0) << d.err;
      EXPECT_EQ(read_file(back), read_file(t_.path("src/") + f)) << f;
    }
    // Each container as private as its source.
    struct stat st;
    // The mask 07777 drops the file type bits from st_mode and keeps the permission bits. With
    // 0600 expected here and 0644 below, one fixed mode for all containers could not pass.
    ASSERT_EQ(::stat((dst + "/sample.csv.qv5").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dst + "/logs/sshd.log.qv5").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(dst + "/notes.md.qv5"));
    EXPECT_NE(r.out.find("\n  left out           : 1 of 3 files found, not migrated\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  left out " + t_.path("src/notes.md") + " (outside the extensions)\n"),
              std::string::npos)
        << r.out;
  }
}

// `--optimize query` (the default) keeps a file searchable where a
// queryable codec reads it, NDJSON as a table, and the run says "searchable"
// only of the containers that answer queries: a log stays in its own codec
// and is counted apart.
TEST(MigrateProgramSearchable, WhatTheRunCallsSearchableAnswersQueries) {
  // The rows are computed, so every run sees the same bytes: user repeats after 37 values, and ms
  // is (i * 7919) % 1000, which gives 0, 919, 838 for the first three rows.
  std::string ndjson;
  for (int i = 0; i < 3000; ++i)
    ndjson += "{\"ts\": " + std::to_string(1700000000 + i) + ", \"user\": \"u" + std::to_string(i % 37) +
              "\", \"ms\": " + std::to_string(i * 7919 % 1000) + "}\n";
  struct Case {
    const char* what;
    std::vector<std::string> files;  // under SAMPLES, or "events.ndjson"
    std::string searchable;          // the summary's line
    // True only when every container of the case is queryable; its negation also decides whether
    // the manifest must hold a "queryable": false entry.
    bool still;                      // "and still searchable"
  };
  const std::vector<Case> cases = {
      {"a table and NDJSON", {"sample.csv", "events.ndjson"}, "2 of 2", true},
      {"a table, NDJSON and a log", {"sample.csv", "events.ndjson", "sshd.log"}, "2 of 3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    fs::create_directories(t.path("src"));
    for (const std::string& f : c.files) {
      if (f == "events.ndjson")
        t.write("src/events.ndjson", ndjson);
      else
        fs::copy_file(SAMPLES + "/" + f, t.path("src/" + f));
    }
    const std::string dst = t.path("dst"), manifest = t.path("m.json");
    const test::ProgramResult r = test::run_program(MIGRATE, {t.path("src"), dst, "--manifest", manifest});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  searchable         : " + c.searchable +
                         " containers queryable in place (qv5 query, qv5 sql)\n"),
              std::string::npos)
        << r.out;
    // Comparing two bools checks both directions: the phrase must appear when all containers are
    // queryable and must be absent as soon as one is not.
    EXPECT_EQ(r.out.find("and still searchable") != std::string::npos, c.still) << r.out;
    const std::string m = read_file(manifest);
    // Every container the manifest calls queryable answers a query, and
    // every other is refused as not queryable.
    for (const std::string& f : c.files) {
      // The log is the one file in these cases without a queryable container; another such file
      // added to the cases must be excluded here too.
      const bool queryable = f != "sshd.log";
      // The condition holds for every row and names no column, so the same query fits each table
      // whatever its header.
      const test::ProgramResult q = test::run_program(QV5, {"sql", dst + "/" + f + ".qv5", "SELECT * WHERE 0 >= 0"});
      EXPECT_EQ(q.status, queryable ? 0 : 3) << f << ": " << q.err;
    }
    EXPECT_NE(m.find("\"codec\": \"qjson\""), std::string::npos) << m;
    EXPECT_NE(m.find("\"queryable\": true"), std::string::npos) << m;
    EXPECT_EQ(m.find("\"queryable\": false") != std::string::npos, !c.still) << m;
  }
}

// What a run leaves out and how it ends: the files outside the extensions
// are counted and named and the run succeeds; a folder it cannot read (run
// without root's powers, which read it all the same) is named and the run,
// having migrated the rest, ends with status 2, so `&& rm -rf SRC` stops.
TEST(MigrateProgramTree, LeftOutFilesAndFoldersNotRead) {
  const struct Case {
    std::string name;
    bool locked;
    int status;
    std::string err;  // "SRC" stands for the source
  } cases[] = {
      {"the estate", false, 0, ""},
      {"the estate with a folder it cannot read", true, 2,
       "error: 1 folder(s) not read, each named above: SRC/logs/old: permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const test::EstateTree tree = test::write_estate(t, "src");
    const std::string src = t.path("src"), dst = t.path("dst");
    // The extra app.log would be a ninth match if the folder could be read. The expected counts
    // stay at 8 and 15 of 23 in both cases, which shows that its contents are not counted.
    if (c.locked) {
      fs::create_directories(src + "/logs/old");
      t.write("src/logs/old/app.log", "old lines\n");
      ::chmod((src + "/logs/old").c_str(), 0);
    }
    // The helper returns a whole command line: the first element is the program to start and the
    // rest are its arguments.
    const std::vector<std::string> cmd = test::unprivileged_command(MIGRATE, {src, dst, "--workers", "2"});
    const test::ProgramResult r = test::run_program(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()));
    // Access is restored right after the run, before any check, so that the tree can be listed and
    // removed again.
    if (c.locked) ::chmod((src + "/logs/old").c_str(), 0755);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string err = c.err;
    // The temporary path is known only at run time, so it is put in place of the marker here. An
    // empty expectation has no marker and stays empty, which demands a silent standard error.
    if (const size_t at = err.find("SRC"); at != std::string::npos) err.replace(at, 3, src);
    EXPECT_EQ(r.err, err);
    EXPECT_NE(r.out.find("\n  files ok           : 8 / 8\n  left out           : 15 of 23 files found, not "
                         "migrated\n"),
              std::string::npos)
        << r.out;
    for (const std::string& f : tree.left_out)
      EXPECT_NE(r.out.find("\n  left out " + src + "/" + f + " (outside the extensions)\n"), std::string::npos) << f;
    for (const std::string& f : tree.taken) EXPECT_TRUE(fs::exists(dst + "/" + f + ".qv5")) << f;
    if (c.locked) {
      EXPECT_NE(r.out.find("\n  folders not read   : 1 (their files are not counted)\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\n  !! NOT READ (its files are not migrated): " + src + "/logs/old: permission denied\n"),
                std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(r.out.find("not read"), std::string::npos) << r.out;
    }
  }
}

TEST_F(MigrateProgram, RefusalsAndStatuses) {
  const std::string src = t_.path("src"), dst = t_.path("dst");
  // Status 1 means valid arguments that select nothing, status 2 a command line that is refused.
  // The message shows md5 as .md5, so the missing dot is added, while CSV keeps its case and
  // misses sample.csv because only file names are lower-cased.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;          // exact
    std::string err_start;    // start of standard error
  } cases[] = {
      {{src, dst, "--ext", "md5"}, 1, "", "error: no matching files under " + src + " (extensions: .md5)\n"},
      {{src, dst, "--ext", "CSV"}, 1, "", "error: no matching files under " + src + " (extensions: .CSV)\n"},
      {{src, dst, "--workers", "0"}, 2, "", "usage: qv5_migrate "},
      {{src}, 2, "", "usage: qv5_migrate "},
      {{src, dst, "--mode", "fork"}, 2, "", "usage: qv5_migrate "},
      {{src, dst, "--workers", "two"}, 2, "", "usage: qv5_migrate "},
      {{src, dst, "--timeout", "soon"}, 2, "", "usage: qv5_migrate "},
      {{src, dst, "--optimize", "speed"}, 2, "", "usage: qv5_migrate "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const test::ProgramResult r = test::run_program(MIGRATE, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // rfind with position 0 can match only at the very start, so this is a prefix test: the usage
    // cases pin just the first words, the other two their full message.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    // All cases share this destination, so a refusal that created it would make the later cases
    // fail as well.
    EXPECT_FALSE(fs::exists(dst));
  }
  // Help that was asked for goes to standard output with status 0, unlike the usage text of a
  // refusal, which goes to standard error with status 2.
  const test::ProgramResult help = test::run_program(MIGRATE, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Bulk parallel migration of a data estate to QV-5."), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("per-file timeout (s)"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace qv5
