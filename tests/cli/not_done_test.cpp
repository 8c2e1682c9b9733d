// Every built program that acts on many files, with each line by which it
// names a file it did not do: a run that meets one such file among good
// ones goes on with the others and ends with status 2 naming it, so that
// `PROGRAM ... && rm -rf SRC` never removes what was not done. Lines that
// only an engine fault or a race brings (the engine's gate refusing, a
// decode of its that does not verify, a file changed meanwhile) are counted
// in the libraries' own tests, where a stand-in engine makes them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>

#include "core/files.hpp"
#include "tests/services/delta/fixtures.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stuck_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/tools/qv5_tier/support.hpp"

namespace qv5 {
namespace {

const std::string BIN = std::string(QV5_BIN_DIR) + "/";

// Runs a program as a process that may read only what the files' modes
// allow it: root's capabilities to read and search past them are dropped,
// so a mode-000 file is unreadable whatever user runs the test and wherever
// the build lies.
test::ProgramResult run_without_read_rights(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> words = test::unprivileged_command(exe, args);
  const std::string program = words.front();
  words.erase(words.begin());
  return test::run_program(program, words);
}

// A table whose one column holds lists: a type no container carries.
std::shared_ptr<arrow::Table> lists() {
  arrow::ListBuilder b(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
  auto& values = static_cast<arrow::Int64Builder&>(*b.value_builder());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(b.Append().ok());
    EXPECT_TRUE(values.Append(i).ok());
  }
  return arrow::Table::Make(arrow::schema({arrow::field("l", arrow::list(arrow::int64()))}), {b.Finish().ValueOrDie()});
}

// A table whose column is required (not nullable): it reads back nullable,
// so its container does not verify.
std::shared_ptr<arrow::Table> required() {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.AppendValues({1, 2, 3}).ok());
  return arrow::Table::Make(arrow::schema({arrow::field("n", arrow::int64(), false)}), {b.Finish().ValueOrDie()});
}

void write_table(const std::string& path, const std::shared_ptr<arrow::Table>& table) {
  auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  EXPECT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out).ok());
  EXPECT_TRUE(out->Close().ok());
}

// What one row's run gave, and how its error names the file not done.
struct Ran {
  test::ProgramResult result;
  std::string path;  // stands for "{path}" in the row's line
  std::string why_not_run;  // set: the machine cannot make the row's file
};

struct Row {
  const char* program;  // as a user runs it, with the file it did not do
  std::string line;     // how the run names that file ("{path}": its path)
  std::string error;    // the last line on standard error
  std::string done;     // what the run says of the good files
  std::function<Ran()> run;
};

// A Delta table of a.parquet, c.parquet and e.parquet, tiered first with
// `tier_first` (none: not), c then made bad by `bad`; the run is `args`
// with the table after its first word. `stuck`: c cannot be removed.
std::function<Ran()> delta(const std::vector<std::string>& tier_first, std::function<void(test::DeltaTable&)> bad,
                           const std::vector<std::string>& args, bool stuck = false) {
  return [=] {
    std::vector<std::string> first = tier_first;
    test::DeltaTable t;
    std::string log;
    for (const char* n : {"a.parquet", "c.parquet", "e.parquet"}) {
      t.parquet(n, test::numbers(n[0] * 100, 40));
      log += test::add(n);
    }
    t.commit("00000000000000000000.json", log);
    if (!first.empty()) {
      first.insert(first.begin() + 1, t.root());
      EXPECT_EQ(test::run_program(BIN + "delta_qv5", first).status, 0);
    }
    bad(t);
    std::vector<std::string> full = args;
    full.insert(full.begin() + 1, t.root());
    Ran ran;
    ran.path = t.path("c.parquet");
    if (!stuck) {
      ran.result = test::run_program(BIN + "delta_qv5", full);
      return ran;
    }
    const test::StuckFile held(ran.path);
    if (!held.works()) ran.why_not_run = held.why_not();
    else ran.result = held.run(BIN + "delta_qv5", full);
    return ran;
  };
}

void not_parquet(test::DeltaTable& t) { write_file(t.path("c.parquet"), read_file(t.path("c.parquet")) + "1234"); }

// A folder of a.parquet, c.parquet (made bad by `bad`) and e.parquet, tiered.
std::function<Ran()> gateway(std::function<void(const std::string&)> bad) {
  return [=] {
    test::TempDir d;
    for (const char* n : {"a.parquet", "c.parquet", "e.parquet"}) write_table(d.path(n), test::numbers(n[0] * 100, 40));
    bad(d.path("c.parquet"));
    Ran ran;
    ran.path = d.path("c.parquet");
    ran.result = test::run_program(BIN + "parquet_cold_gateway", {"tier", d.dir()});
    return ran;
  };
}


// A folder of a.csv, c.csv and e.csv; c.csv unreadable, or one that cannot
// be removed.
std::function<Ran()> folder(const std::string& program, std::vector<std::string> args, bool unreadable) {
  return [=] {
    test::TempDir d;
    std::filesystem::create_directory(d.path("src"));
    for (const char* n : {"a.csv", "c.csv", "e.csv"}) d.write(std::string("src/") + n, "id,v\n1,2\n3,4\n");
    Ran ran;
    ran.path = d.path("src/c.csv");
    std::vector<std::string> full = args;
    for (std::string& a : full)
      if (a == "SRC") a = d.path("src");
      else if (a == "DST") a = d.path("dst");
    if (unreadable) {
      ::chmod(ran.path.c_str(), 0);
      ran.result = run_without_read_rights(BIN + program, full);
      ::chmod(ran.path.c_str(), 0600);
      return ran;
    }
    const test::StuckFile held(ran.path);
    if (!held.immutable()) ran.why_not_run = "the immutable flag cannot be set here";
    else ran.result = held.run(BIN + program, full);
    return ran;
  };
}

// A bucket of logs/a.log, logs/b.log (in an archive storage class, whose
// GET the store refuses) and logs/c.log.
Ran bucket_with_an_archived_object() {
  s3::S3Client client(tier::test::moto_options());
  const std::string bucket = tier::test::make_bucket(client);
  for (const char* k : {"logs/a.log", "logs/b.log", "logs/c.log"}) {
    s3::S3Request r;
    r.http.method = "PUT";
    r.bucket = bucket;
    r.key = k;
    if (std::string(k) == "logs/b.log") r.extra_headers["x-amz-storage-class"] = "GLACIER";
    r.http.body = "2024-01-01T00:00:00Z host app[1]: started\n";
    EXPECT_EQ(client.send(std::move(r)).status, 200);
  }
  const test::TempDir scratch;
  Ran ran;
  ran.path = bucket + "/logs/b.log";
  ran.result = test::run_program(BIN + "qv5-tier", {"--bucket", bucket, "--endpoint", tier::test::moto_url(),
                                                    "--access-key", "AK", "--secret-key", "SK", "--older-than", "0",
                                                    "--once", "--scratch-dir", scratch.dir()});
  return ran;
}

TEST(NotDone, EveryMultiFileProgramCountsAFileItDidNotDoInItsStatus) {
  const auto failed = [](const std::string& what, const std::string& name) {
    return "error: 1 " + what + "(s) failed, each named above with its reason: " + name + "\n";
  };
  const std::string data_c = failed("data file", "c.parquet");
  const Row rows[] = {
      {"delta_qv5 tier: an original that is not Parquet",
       "  !! not tiered: c.parquet (not a readable Parquet file: ", data_c, "== tiered 2 data file(s); 1 data file(s) failed",
       delta({}, not_parquet, {"tier"})},
      {"delta_qv5 tier: a column no container carries", "not tiered: c.parquet: column l is ", data_c,
       "== tiered 2 data file(s); 1 data file(s) failed",
       delta({}, [](test::DeltaTable& t) { t.parquet("c.parquet", lists()); }, {"tier"})},
      {"delta_qv5 tier: a file that does not read back from its container", "  !! VERIFY FAILED, not tiering: c.parquet",
       data_c, "== tiered 2 data file(s); 1 data file(s) failed",
       delta({}, [](test::DeltaTable& t) { t.parquet("c.parquet", required()); }, {"tier"})},
      {"delta_qv5 tier --delete-original: an original that cannot be removed", "  !! not tiered: c.parquet (the original cannot be removed: {path}: ",
       data_c, "== tiered 2 data file(s); 1 data file(s) failed",
       delta({}, [](test::DeltaTable&) {}, {"tier", "--delete-original"}, true)},
      {"delta_qv5 tier --delete-original: a kept original that no longer reads",
       "  !! VERIFY FAILED, original kept: c.parquet (not a readable Parquet file: ", data_c,
       "removed 2 original(s) tiered before; 1 data file(s) failed",
       delta({"tier"}, not_parquet, {"tier", "--delete-original"})},
      {"delta_qv5 tier --delete-original: a kept original that cannot be removed",
       "  !! original kept: c.parquet ({path}: ", data_c, "removed 2 original(s) tiered before; 1 data file(s) failed",
       delta({"tier"}, [](test::DeltaTable&) {}, {"tier", "--delete-original"}, true)},
      {"delta_qv5 rehydrate: a damaged container", "  !! not rehydrated: c.parquet (its container is not a valid ",
       data_c, "== rehydrated 2 data file(s); 1 data file(s) failed",
       delta({"tier", "--delete-original"},
             [](test::DeltaTable& t) { write_file(t.path("c.parquet.qv5"), "QV5 but not a container"); },
             {"rehydrate"})},
      {"delta_qv5 rehydrate: a damaged original kept beside its container",
       "  !! damaged beside its container: c.parquet (not a readable Parquet file: ", data_c,
       "== rehydrated 0 data file(s); 1 data file(s) failed", delta({"tier"}, not_parquet, {"rehydrate"})},
      {"parquet_cold_gateway tier: a file that is not Parquet", "  !! not tiered: c.parquet (not a readable Parquet file: ",
       failed("file", "c.parquet"), "tiered 2 file(s): ",
       gateway([](const std::string& p) { write_file(p, "not Parquet"); })},
      {"parquet_cold_gateway tier: a column no container carries", "not tiered: c.parquet: column l is ",
       failed("file", "c.parquet"), "tiered 2 file(s): ",
       gateway([](const std::string& p) { write_table(p, lists()); })},
      {"parquet_cold_gateway tier: a file that does not read back from its container",
       "  !! VERIFY FAILED, not tiering: {path}", failed("file", "c.parquet"), "tiered 2 file(s): ",
       gateway([](const std::string& p) { write_table(p, required()); })},
      {"qv5_watch --once: a file it cannot read", "  !! not tiered: c.csv ({path}: permission denied)",
       failed("file", "c.csv"), "  tiered e.csv: ", folder("qv5_watch", {"SRC", "--once", "--older-than", "0"}, true)},
      {"qv5_watch --once --delete-original: an original that cannot be removed",
       "  !! not tiered: c.csv (the original cannot be removed: {path}: permission denied)", failed("file", "c.csv"),
       "  tiered e.csv: ",
       folder("qv5_watch", {"SRC", "--once", "--older-than", "0", "--delete-original"}, false)},
      {"qv5-tier --once: an object whose GET the store refuses", "  !! not tiered: logs/b.log (GetObject {path}: 403 ",
       failed("object", "logs/b.log"), "== tiered 2 object(s); 1 object(s) failed", bucket_with_an_archived_object},
      {"qv5_migrate: a file it cannot read", "  !! FAILED {path}: {path}: permission denied", failed("file", "{path}"),
       "  files ok           : 2 / 3   FAILED: 1", folder("qv5_migrate", {"SRC", "DST", "--workers", "2"}, true)},
  };
  std::vector<std::string> not_run;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    const Ran ran = row.run();
    if (!ran.why_not_run.empty()) {
      not_run.push_back(std::string(row.program) + ": " + ran.why_not_run);
      continue;
    }
    const auto with_path = [&](std::string text) {
      for (size_t at; (at = text.find("{path}")) != std::string::npos;) text.replace(at, 6, ran.path);
      return text;
    };
    const test::ProgramResult& r = ran.result;
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(("\n" + r.out).find("\n" + with_path(row.line)), std::string::npos) << with_path(row.line) << "\n" << r.out;
    EXPECT_NE(r.out.find(row.done), std::string::npos) << row.done << "\n" << r.out;
    EXPECT_TRUE(r.err.ends_with(with_path(row.error))) << r.err;
  }
  if (!not_run.empty()) {
    std::string said;
    for (const std::string& n : not_run) said += "\n  " + n;
    GTEST_SKIP() << "rows not run on this machine:" << said;
  }
}

// Every built program that walks a tree, with the line by which it names a
// folder it could not read: the files there were neither seen nor done, so
// a run that meets one goes on with the others and ends with status 2
// naming it, whatever it did with the rest.
TEST(NotDone, EveryTreeProgramCountsAFolderItCouldNotReadInItsStatus) {
  const struct TreeRow {
    const char* program;
    std::vector<std::string> args;  // SRC, DST: the tree and an output folder
    const char* ext;                // of the files the tree holds
    std::string line;               // "{path}": the folder not read
    std::string done;               // what the run says of a good file
  } rows[] = {
      {"qv5_watch", {"SRC", "--once", "--older-than", "0"}, "csv",
       "  !! not scanned (cannot read the directory): {path}: permission denied", "  tiered e.csv: "},
      {"qv5_watch", {"SRC", "--once", "--older-than", "0", "--delete-original"}, "csv",
       "  !! not scanned (cannot read the directory): {path}: permission denied", "  tiered e.csv: "},
      {"qv5_migrate", {"SRC", "DST", "--workers", "2"}, "csv",
       "  !! NOT READ (its files are not migrated): {path}: permission denied", "  files ok           : 2 / 2"},
      {"parquet_cold_gateway", {"tier", "SRC"}, "parquet",
       "  !! not scanned (cannot read the directory): {path}: permission denied", "tiered 2 file(s): "},
  };
  for (const TreeRow& row : rows) {
    SCOPED_TRACE(std::string(row.program) + (row.args.size() > 4 ? " " + row.args.back() : ""));
    test::TempDir d;
    std::filesystem::create_directories(d.path("src/locked"));
    for (const char* n : {"a", "locked/c", "e"}) {
      const std::string p = d.path(std::string("src/") + n + "." + row.ext);
      if (std::string(row.ext) == "parquet") write_table(p, test::numbers(n[0] * 100, 40));
      else write_file(p, "id,v\n1,2\n3,4\n");
    }
    const std::string locked = d.path("src/locked");
    std::vector<std::string> args = row.args;
    for (std::string& a : args)
      if (a == "SRC") a = d.path("src");
      else if (a == "DST") a = d.path("dst");
    ::chmod(locked.c_str(), 0);
    const test::ProgramResult r = run_without_read_rights(BIN + row.program, args);
    ::chmod(locked.c_str(), 0755);
    std::string line = row.line;
    line.replace(line.find("{path}"), 6, locked);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(("\n" + r.out).find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(("\n" + r.out).find("\n" + line + "\n"), ("\n" + r.out).rfind("\n" + line + "\n"))
        << "named once\n" << r.out;
    EXPECT_NE(r.out.find(row.done), std::string::npos) << row.done << "\n" << r.out;
    EXPECT_TRUE(r.err.ends_with("1 folder(s) not read, each named above: " + locked + ": permission denied\n")) << r.err;
    EXPECT_EQ(read_file(d.path(std::string("src/locked/c.") + row.ext)).empty(), false) << "the unread file stays";
  }
}

}  // namespace
}  // namespace qv5
