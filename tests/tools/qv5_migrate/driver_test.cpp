// The driver as a library: a scripted engine and a clock that moves only
// when the driver reads it, so the whole transcript is fixed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/program.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/tools/qv5_migrate/estate_tree.hpp"
#include "tools/qv5_migrate/migrate.hpp"

namespace qv5::migrate {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const bool kStarted = (startup(), true);

// Seconds that advance by one on each read from the thread that made the
// clock (the driver's); a worker reads the time without moving it.
Clock driver_clock() {
  auto t = std::make_shared<std::atomic<int>>(0);
  const std::thread::id driver = std::this_thread::get_id();
  return [t, driver] { return double(std::this_thread::get_id() == driver ? ++*t : t->load()); };
}

// An engine that writes a small container (a tenth of the input, in bytes
// counted) and refuses or fails the files the test names.
EngineOps scripted(std::function<void(const std::string& src)> before = nullptr) {
  EngineOps ops;
  ops.auto_select = [](const std::string&, const std::string&) { return Selection{"log", std::nullopt}; };
  ops.compress = [before](const std::string&, const std::string& src, const std::string& dst, const CompressOptions&) {
    if (before) before(src);
    const uint64_t n = *file_size(src) / 10;
    write_file(dst, std::string(n, 'q'));
    return n;
  };
  return ops;
}

// Standard output, then "refused: SENTENCE" when the run ended as a
// refusal naming the files that failed.
std::string run(const std::vector<std::string>& argv, const Environment& env) {
  return test::capture_stdout([&] {
    try {
      migrate_main(argv, env);
    } catch (const InvalidFile& e) {
      std::printf("refused: %s\n", e.what());
    }
  });
}

std::string progress(int i, int n, const std::string& name, const std::string& status, const std::string& rate) {
  return "  [" + std::to_string(i) + "/" + std::to_string(n) + "] " + name + std::string(40 - name.size(), ' ') + " " +
         status + "  | " + rate + " MB/s agg\n";
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = t_.path("src");
    fs::create_directories(src_ + "/sub");
    t_.write("src/a.csv", "refused\n");
    t_.write("src/b.csv", std::string(3'000'000, 'b'));
    t_.write("src/sub/c.csv", std::string(1'000'000, 'c'));
    t_.write("src/skip.md", "not selected\n");
  }
  TempDir t_;
  std::string src_;
};

TEST_F(Driver, TranscriptWithOneRefusalAndTheManifest) {
  Environment env;
  env.ops = scripted([](const std::string& src) {
    if (src.ends_with("a.csv")) {
      out_line("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
      throw ExitRequest{2};
    }
  });
  env.clock = driver_clock();
  const std::string dst = t_.path("dst"), manifest = t_.path("m.json");
  const std::string out = run({"qv5_migrate", src_, dst, "--workers", "1", "--manifest", manifest}, env);
  // Driver clock: start 1, the three collections 2, 3, 4, the wall 5.
  EXPECT_EQ(out,
            "migrating 3 files  src=" + src_ + " -> dst=" + dst +
                "  mode=thread workers=1 codec=auto optimize=query\n"
                "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n" +
                progress(1, 3, "a.csv", "FAIL: exit 2", "0.0") + progress(2, 3, "b.csv", "ok", "1.5") +
                progress(3, 3, "c.csv", "ok", "1.3") +
                "\n=== migration summary ===\n"
                "  files ok           : 2 / 3   FAILED: 1\n"
                "  left out           : 1 of 4 files found, not migrated\n"
                "  original           : 3.8 MB\n"
                "  QV-5               : 390.6 KB   (10.0x smaller)\n"
                "  searchable         : 0 of 2 containers queryable in place (qv5 query, qv5 sql)\n"
                "  wall-clock         : 4s\n"
                "  aggregate encode   : 1.0 MB/s  (1.0 MB/s/core x 1, thread)\n"
                "  >> project 600 TB on THIS machine : 6944.4 days\n"
                "     ...across  5 machines like this   : 1388.9 days\n"
                "     ...across 10 machines like this   : 694.4 days\n"
                "     ...across 20 machines like this   : 347.2 days\n"
                "  >> at 10.0x, 600 TB -> 60 TB stored (540 TB saved)\n"
                "  !! FAILED " + src_ + "/a.csv: exit 2\n"
                "  left out " + src_ + "/skip.md (outside the extensions)\n"
                "  manifest -> " + manifest + "\n"
                "refused: 1 file(s) failed, each named above with its reason: " + src_ + "/a.csv\n");
  EXPECT_EQ(read_file(dst + "/sub/c.csv.qv5").size(), 100'000u);
  EXPECT_FALSE(fs::exists(dst + "/a.csv.qv5"));

  // Python's json reads it back: member order, "failed" a number, and the
  // records in completion order with their own key orders.
  const test::ProgramResult py = test::run_program(
      QV5_PYTHON3,
      {"-c",
       "import json,sys; m=json.load(open(sys.argv[1])); print(list(m)); print(type(m['failed']).__name__, "
       "m['failed'], m['ok'], m['mode'], m['workers'], m['wall'], m['agg_mbps'], m['ratio']); "
       "[print(list(r), r['src'].rsplit('/',1)[1]) for r in m['results']]; "
       "print([x.rsplit('/',1)[1] for x in m['left_out']])",
       manifest});
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out,
            "['wall', 'agg_mbps', 'ratio', 'ok', 'failed', 'mode', 'workers', 'results', 'left_out']\n"
            "int 1 2 thread 1 4.0 1.0 10.0\n"
            "['src', 'ok', 'err', 'sec'] a.csv\n"
            "['src', 'dst', 'codec', 'orig', 'qv5', 'queryable', 'sec', 'ok'] b.csv\n"
            "['src', 'dst', 'codec', 'orig', 'qv5', 'queryable', 'sec', 'ok'] c.csv\n"
            "['skip.md (outside the extensions)']\n");
  // The layout: one member per line, one blank per level.
  const std::string text = read_file(manifest);
  EXPECT_EQ(text.substr(0, 8), "{\n \"wall");
  EXPECT_NE(text.find("\n \"results\": [\n  {\n   \"src\": "), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST_F(Driver, ProjectionAndFailureEdges) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    EngineOps ops;
    std::vector<std::string> lines;    // must appear
    std::vector<std::string> absent;   // must not
  } cases[] = {
      {"zero terabytes", {"--project-tb", "0"}, scripted(),
       {"  >> project 0 TB on THIS machine : 0s\n", "     ...across 20 machines like this   : 0s\n",
        "  >> at 10.0x, 0 TB -> 0 TB stored (0 TB saved)\n"},
       {"FAILED", "still searchable"}},
      // A bound with a fraction, far beyond what a failing file takes even
      // under a sanitizer on a loaded machine.
      {"every file fails",
       {"--timeout", "300.5"},
       scripted([](const std::string&) { throw QV5Error("bad input"); }),
       {"  files ok           : 0 / 3   FAILED: 3\n", "  original           : 0.0 B\n",
        "  QV-5               : 0.0 B   (0.0x smaller)\n",
        "  aggregate encode   : 0.0 MB/s  (0.0 MB/s/core x 2, thread)\n",
        "  !! FAILED " + src_ + "/sub/c.csv: bad input\n",
        "refused: 3 file(s) failed, each named above with its reason: "},
       {">> project", ">> at"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env;
    env.ops = c.ops;
    env.clock = driver_clock();
    std::vector<std::string> argv = {"qv5_migrate", src_, t_.path("dst-" + c.name), "--workers", "2"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    const std::string out = run(argv, env);
    for (const std::string& l : c.lines) EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    for (const std::string& l : c.absent) EXPECT_EQ(out.find(l), std::string::npos) << l << "\n" << out;
  }
}

TEST_F(Driver, RefusalsOfTheRun) {
  Environment env;
  env.ops = scripted();
  env.clock = driver_clock();
  const std::string dst = t_.path("dst");
  // No worker: refused with the argument errors, before anything is read
  // or printed.
  std::string err;
  int refused = 0;
  ::testing::internal::CaptureStderr();
  std::string out = test::capture_stdout([&] {
    try {
      migrate_main({"qv5_migrate", src_, dst, "--workers", "0"}, env);
    } catch (const ExitRequest& x) {
      refused = x.status;
    }
  });
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(err.starts_with("usage: qv5_migrate ")) << err;
  EXPECT_TRUE(err.ends_with("\nqv5_migrate: error: argument --workers: must be at least 1, got 0\n")) << err;
  EXPECT_FALSE(fs::exists(dst));

  // Extension lists as typed: a dot put in front, nothing trimmed or folded.
  const struct {
    std::string ext, shown;
  } exts[] = {
      {"", ".csv, .tsv, .log, .json, .ndjson, .jsonl, .txt, .vcf"},
      {"csv,.tsv", ".csv, .tsv"},
      {"csv,", ".csv, ."},
      {" csv", ". csv"},
      {"CSV", ".CSV"},
  };
  TempDir empty;
  for (const auto& e : exts) {
    SCOPED_TRACE(e.ext);
    int status = 0;
    // The reason is an error's: on standard error, nothing on standard output.
    ::testing::internal::CaptureStderr();
    out = test::capture_stdout([&] {
      try {
        migrate_main({"qv5_migrate", e.ext == "CSV" ? src_ : empty.dir(), dst, "--ext=" + e.ext}, env);
      } catch (const ExitRequest& x) {
        status = x.status;
      }
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "error: no matching files under " + (e.ext == "CSV" ? src_ : empty.dir()) + " (extensions: " +
                       e.shown + ")\n");
  }
  EXPECT_FALSE(fs::exists(dst));

  // A destination or a manifest that could not be written where it stands:
  // refused with the argument errors, before any file is worked on (a
  // manifest may go straight into the destination the run makes).
  t_.write("plain", "x");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } places[] = {
      {{src_, dst, "--manifest", t_.path("no/such/dir/m.json")},
       "argument --manifest: " + t_.path("no/such/dir") + ": no such folder"},
      {{src_, dst, "--manifest", t_.dir()}, "argument --manifest: " + t_.dir() + ": is a folder"},
      {{src_, dst, "--manifest", t_.path("plain/m.json")}, "argument --manifest: " + t_.path("plain") + ": not a folder"},
      {{src_, t_.path("plain/dst")}, "argument dst: " + t_.path("plain") + ": not a folder"},
      {{src_, t_.path("plain")}, "argument dst: " + t_.path("plain") + ": not a folder"},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.error);
    std::vector<std::string> argv{"qv5_migrate"};
    argv.insert(argv.end(), p.args.begin(), p.args.end());
    int status = 0;
    ::testing::internal::CaptureStderr();
    out = test::capture_stdout([&] {
      try {
        migrate_main(argv, env);
      } catch (const ExitRequest& x) {
        status = x.status;
      }
    });
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(err.ends_with("\nqv5_migrate: error: " + p.error + "\n")) << err;
    EXPECT_FALSE(fs::exists(dst));
  }
  // A manifest in the destination the run makes is written there.
  out = run({"qv5_migrate", src_, dst, "--manifest", dst + "/m.json"}, env);
  EXPECT_NE(out.find("  manifest -> " + dst + "/m.json\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(dst + "/m.json"));

  // A manifest that names a source: the report comes first, then the error;
  // no manifest, and never one in place of a source.
  out = test::capture_stdout([&] {
    err = test::error_of([&] { migrate_main({"qv5_migrate", src_, t_.path("dst2"), "--manifest", src_ + "/b.csv"}, env); });
  });
  EXPECT_EQ(err.rfind("SameFileError: ", 0), 0u) << err;
  EXPECT_NE(out.find("=== migration summary ==="), std::string::npos);
  EXPECT_EQ(out.find("manifest ->"), std::string::npos);
  EXPECT_FALSE(fs::exists(t_.path("no")));
  EXPECT_EQ(read_file(src_ + "/b.csv"), std::string(3'000'000, 'b'));
}

// A FIFO put at the manifest's name while the files are worked on is
// refused at once, as the check before the work refuses one: the run ends
// naming it, never waiting for a reader, and the FIFO stays. (A reader is
// opened only after a long wait, so that a run that waits ends all the
// same, and the row fails.)
TEST_F(Driver, AFifoPutAtTheManifestsNameDuringTheRunIsRefusedAtOnce) {
  const std::string manifest = t_.path("m.json");
  Environment env;
  env.ops = scripted([&](const std::string&) {
    struct stat st;
    if (::lstat(manifest.c_str(), &st) != 0) {
      ASSERT_EQ(::mkfifo(manifest.c_str(), 0644), 0);
    }
  });
  env.clock = driver_clock();
  std::mutex m;
  std::condition_variable cv;
  bool done = false, waited = false;
  int reader = -1;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) return;
    waited = true;
    reader = ::open(manifest.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  });
  std::string err;
  const std::string out = test::capture_stdout([&] {
    err = test::error_of(
        [&] { migrate_main({"qv5_migrate", src_, t_.path("dst"), "--workers", "1", "--manifest", manifest}, env); });
  });
  {
    const std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  if (reader >= 0) ::close(reader);
  EXPECT_FALSE(waited) << "the run waited for a reader of the FIFO";
  EXPECT_EQ(err, "OSError: " + manifest + " is not a regular file");
  EXPECT_NE(out.find("=== migration summary ==="), std::string::npos) << out;
  EXPECT_EQ(out.find("manifest ->"), std::string::npos) << out;
  struct stat st {};
  ASSERT_EQ(::lstat(manifest.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(Driver, NamesThatAreNotUtf8) {
  t_.write("src/\xff\xfe.csv", "odd name\n");
  Environment env;
  env.ops = scripted();
  const std::string manifest = t_.path("m.json");
  const std::string out = run({"qv5_migrate", src_, t_.path("dst"), "--manifest", manifest}, env);
  // The progress line shows the name's bytes; the manifest escapes them.
  EXPECT_NE(out.find("] \xff\xfe.csv "), std::string::npos) << out;
  EXPECT_NE(read_file(manifest).find("/\\\\xff\\\\xfe.csv\""), std::string::npos) << read_file(manifest);
  EXPECT_TRUE(fs::exists(t_.path("dst/\xff\xfe.csv.qv5")));
}

// A directory that cannot be read leaves its files out: the run migrates
// the rest, says so, and ends as a refusal naming it, so that `&& rm -rf
// SRC` does not run. Alone, or beside a file that failed.
TEST_F(Driver, NamesTheDirectoriesItCouldNotRead) {
  fs::create_directories(src_ + "/locked");
  t_.write("src/locked/d.csv", "unseen\n");
  fs::create_directories(src_ + "/sub/locked too");
  t_.write("src/sub/locked too/e.csv", "unseen\n");
  fs::create_directories(t_.path("out"));
  const std::string unread = src_ + "/locked: permission denied; " + src_ + "/sub/locked too: permission denied";
  const struct Case {
    std::string name;
    bool failing;
    std::string files_ok, refusal;
  } cases[] = {
      {"two folders", false, "  files ok           : 3 / 3\n",
       "refused: 2 folder(s) not read, each named above: " + unread + "\n"},
      {"two folders and a failed file", true, "  files ok           : 2 / 3   FAILED: 1\n",
       "refused: 1 file(s) failed, each named above with its reason: " + src_ +
           "/a.csv; 2 folder(s) not read, each named above: " + unread + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = t_.path("out/dst-" + std::to_string(c.failing));
    for (const char* d : {"/locked", "/sub/locked too"}) ::chmod((src_ + d).c_str(), 0);
    const std::string out = test::output_as_unprivileged([&] {
      Environment env;
      env.ops = scripted([&](const std::string& src) {
        if (c.failing && src.ends_with("/a.csv")) throw QV5Error("bad input");
      });
      std::cout << run({"qv5_migrate", src_, dst, "--workers", "1"}, env);
    });
    for (const char* d : {"/locked", "/sub/locked too"}) ::chmod((src_ + d).c_str(), 0755);
    EXPECT_NE(out.find(c.files_ok), std::string::npos) << out;
    EXPECT_NE(out.find("  folders not read   : 2 (their files are not counted)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  !! NOT READ (its files are not migrated): " + src_ + "/locked: permission denied\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n  !! NOT READ (its files are not migrated): " + src_ +
                       "/sub/locked too: permission denied\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with(c.refusal)) << out;
    EXPECT_TRUE(fs::exists(dst + "/sub/c.csv.qv5"));
    EXPECT_FALSE(fs::exists(dst + "/locked"));
    EXPECT_FALSE(fs::exists(dst + "/sub/locked too"));
  }
}

// Every file of the source the run did not migrate is counted on one line
// and named (the walk's odd entries before the header, a file replaced
// since the walk with its skip line, the ones outside the extensions after
// the summary: as many as a screen takes, and every one in the manifest).
// None of them fails the run: the selection is the user's.
TEST(MigrateDriver, EveryFileLeftOutIsCountedAndNamed) {
  const struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool manifest;
    std::vector<std::string> lines;  // must appear
    size_t named_in_summary;         // "  left out PATH (why)" lines
  } cases[] = {
      {"the estate",
       {},
       true,
       {"  files ok           : 8 / 8\n", "  left out           : 15 of 23 files found, not migrated\n",
        "/logs/app.log.1 (outside the extensions)\n", "/sales/_delta_log/00000000000000000000.crc (outside",
        "/sales/part-0000a.snappy.parquet (outside the extensions)\n", "/events/_SUCCESS (outside"},
       15},
      {"the estate, --ext csv",
       {"--ext", "csv"},
       false,
       {"  files ok           : 1 / 1\n", "  left out           : 22 of 23 files found, not migrated\n",
        "  ... and 2 more left out (--manifest lists every one)\n"},
       20},
      {"the estate, --ext csv, a manifest",
       {"--ext", "csv"},
       true,
       {"  left out           : 22 of 23 files found, not migrated\n",
        "  ... and 2 more left out, listed in the manifest\n"},
       20},
      {"a container, a FIFO, a dangling link and a file replaced after the walk",
       {},
       true,
       {"  files ok           : 1 / 2   skipped: 1\n", "  left out           : 4 of 5 files found, not migrated\n",
        "/b.csv.qv5 (a .qv5 file)\n", "/c.csv (not a regular file)\n", "/d.csv (dangling link)\n",
        "/e.csv (replaced since the scan)\n"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string src = t.path("src"), dst = t.path("dst"), manifest = t.path("m.json");
    Environment env;
    env.ops = scripted();
    env.clock = driver_clock();
    if (c.name.starts_with("the estate")) {
      test::write_estate(t, "src");
    } else {
      fs::create_directories(src);
      t.write("src/a.csv", "a\n");
      t.write("src/b.csv.qv5", "an old container\n");
      ASSERT_EQ(::mkfifo((src + "/c.csv").c_str(), 0600), 0);
      fs::create_symlink(src + "/gone.csv", src + "/d.csv");
      t.write("src/e.csv", "e\n");
      env.before_open = [&](const std::string& path) {
        if (path.ends_with("/e.csv")) fs::rename(t.write("new.csv", "another e\n"), path);
      };
    }
    std::vector<std::string> argv = {"qv5_migrate", src, dst, "--workers", "2"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    if (c.manifest) argv.insert(argv.end(), {"--manifest", manifest});
    const std::string out = run(argv, env);
    EXPECT_EQ(out.find("refused: "), std::string::npos) << out;
    for (const std::string& l : c.lines) EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    size_t named = 0;
    for (size_t at = out.find("\n  left out /"); at != std::string::npos; at = out.find("\n  left out /", at + 1))
      ++named;
    EXPECT_EQ(named, c.named_in_summary) << out;

    // Every file of the source is in the destination, or named on standard
    // output or in the manifest.
    const std::string listed = out + (c.manifest ? read_file(manifest) : "");
    size_t seen = 0;
    for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink()) continue;
      ++seen;
      const std::string path = it->path().string();
      if (fs::exists(dst + path.substr(src.size()) + ".qv5")) continue;
      const bool named_in_listing = c.manifest || !c.name.starts_with("the estate, --ext")
                                        ? listed.find(path + " (") != std::string::npos
                                        : true;  // past the bound without a manifest: counted only
      EXPECT_TRUE(named_in_listing) << path << "\n" << out;
    }
    EXPECT_EQ(seen, c.name.starts_with("the estate") ? 23u : 5u);
  }
}

// A file that runs past its bound gets the timeout record and the run goes
// on; in process mode the worker is ended and leaves no unfinished output.
// The bound is generous (a worker started under a sanitizer on a loaded
// machine finishes a small file well inside it), and the slow file outlasts
// it by waiting on the run itself, never on a clock: in process mode until
// it is ended, in thread mode until the driver has collected every file's
// record, its own timeout record among them.
TEST_F(Driver, Timeouts) {
  for (const std::string mode : {"thread", "process"}) {
    SCOPED_TRACE(mode);
    const std::string dst = t_.path("dst-" + mode), pid_file = t_.path("pid-" + mode);
    Environment env;
    env.ops = scripted();
    // The driver reads its clock once at the start and once per record
    // collected; the workers' reads are not counted.
    const auto collected = std::make_shared<std::atomic<int>>(-1);
    const std::thread::id driver = std::this_thread::get_id();
    env.clock = [collected, driver] {
      if (std::this_thread::get_id() == driver) ++*collected;
      return wall_clock();
    };
    env.ops.compress = [&, mode](const std::string&, const std::string& src, const std::string& out,
                                 const CompressOptions&) -> uint64_t {
      if (src.ends_with("b.csv")) {
        write_file(pid_file, std::to_string(::getpid()));
        // An output being written when the worker is stopped.
        OutputFile partial(out);
        partial.write("partial");
        // A backstop only: a run that never times the file out fails the
        // expectations below instead of hanging.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (std::chrono::steady_clock::now() < give_up && (mode == "process" || collected->load() < 3))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        partial.commit();
        return 7;
      }
      if (mode == "process" && src.ends_with("a.csv")) ::raise(SIGKILL);  // no record at all
      write_file(out, "q");
      return 1;
    };
    const std::string out = run({"qv5_migrate", src_, dst, "--workers", "3", "--mode", mode, "--timeout", "5",
                                 "--manifest", t_.path("m-" + mode + ".json")},
                                env);
    EXPECT_NE(out.find(" b.csv" + std::string(35, ' ') + " FAIL: timeout >5s  | "), std::string::npos) << out;
    EXPECT_NE(out.find(" c.csv" + std::string(35, ' ') + " ok  | "), std::string::npos) << out;
    EXPECT_NE(out.find("  !! FAILED " + src_ + "/b.csv: timeout >5s\n"), std::string::npos) << out;
    const std::string manifest = read_file(t_.path("m-" + mode + ".json"));
    EXPECT_NE(manifest.find("\"ok\": false,\n   \"err\": \"timeout >5s\"\n  }"), std::string::npos) << manifest;
    if (mode == "process") {
      EXPECT_NE(out.find("  !! FAILED " + src_ +
                         "/a.csv: the worker ended without a result (signal 9)\n"),
                std::string::npos)
          << out;
      const pid_t pid = std::atoi(read_file(pid_file).c_str());
      ASSERT_GT(pid, 0);
      EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped
      EXPECT_EQ(TempDir::entries_of(dst), (std::vector<std::string>{"sub"}));
    } else {
      // The thread was waited for; its late output stays, its record is dropped.
      EXPECT_NE(out.find("  files ok           : 2 / 3   FAILED: 1\n"), std::string::npos) << out;
    }
  }
}

// Many files on many threads through the real engine: every container
// decodes to its source (the sanitizer build checks the engine's sharing).
// A file swapped for a link to a file outside the tree after the walk is
// skipped with a line, counted apart from the failures, in both modes.
TEST_F(Driver, FileSwappedAfterTheWalkIsSkipped) {
  for (const char* mode : {"thread", "process"}) {
    SCOPED_TRACE(mode);
    TempDir outside;
    const std::string secret = outside.write("passwd", "root:x:0:0\n");
    const std::string dst = t_.path(std::string("dst-") + mode);
    Environment env;
    env.ops = scripted();
    env.clock = driver_clock();
    env.before_open = [&](const std::string& src) {
      if (!src.ends_with("/b.csv")) return;
      fs::rename(src, src + ".moved");
      fs::create_symlink(secret, src);
    };
    const std::string out = run({"qv5_migrate", src_, dst, "--workers", "1", "--mode", mode}, env);
    EXPECT_NE(out.find(progress(2, 3, "b.csv", "skipped: replaced since the scan", "0.0")), std::string::npos) << out;
    EXPECT_NE(out.find("  files ok           : 2 / 3   skipped: 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  skipped " + src_ + "/b.csv (replaced since the scan)\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dst + "/b.csv.qv5"));
    fs::remove(src_ + "/b.csv");
    fs::rename(src_ + "/b.csv.moved", src_ + "/b.csv");
  }
}

TEST(MigrateDriver, ManyFilesOnManyThreads) {
  TempDir t;
  for (int i = 0; i < 40; ++i) {
    std::string text;
    if (i % 2) {
      text = "id,name,value\n";
      for (int r = 0; r < 200 + i; ++r) text += std::to_string(r) + ",n" + std::to_string(r * i % 17) + "," + std::to_string(r * 1.5) + "\n";
      fs::create_directories(t.path("src/d" + std::to_string(i % 4)));
      t.write("src/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".csv", text);
    } else {
      for (int r = 0; r < 150 + i; ++r) text += "2024-01-0" + std::to_string(r % 9 + 1) + " host" + std::to_string(r % 3) + " event " + std::to_string(r * i) + " done\n";
      fs::create_directories(t.path("src/d" + std::to_string(i % 4)));
      t.write("src/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".log", text);
    }
  }
  const std::string out = run({"qv5_migrate", t.path("src"), t.path("dst"), "--workers", "8"}, {});
  EXPECT_NE(out.find("  files ok           : 40 / 40\n"), std::string::npos) << out;
  int checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(t.path("src"))) {
    if (!e.is_regular_file()) continue;
    const std::string rel = e.path().string().substr(t.path("src").size());
    test::capture_stdout([&] { decompress(t.path("dst") + rel + ".qv5", t.path("back")); });
    EXPECT_EQ(read_file(t.path("back")), read_file(e.path().string())) << rel;
    ++checked;
  }
  EXPECT_EQ(checked, 40);
}

}  // namespace
}  // namespace qv5::migrate
