// The tree walk, the per-file encode (with a scripted engine and with the
// real one) and the size and duration texts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <new>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/program.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/qv5_migrate/migrate.hpp"

namespace qv5::migrate {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Every encode of this binary stays on its own thread, as in the program.
const bool kStarted = (startup(), true);

std::vector<std::string> keys_of(const Json& r) {
  std::vector<std::string> out;
  for (auto it = r.begin(); it != r.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(MigrateWalk, SelectsSortsAndSkips) {
  TempDir t;
  for (const char* name : {"a.csv", "B.CSV", "c.qv5", "d.QV5", "e.csv.qv5", "notes.md", ".csv", "\xff.csv"})
    t.write(name, "x\n");
  fs::create_directories(t.path("data/b-c"));
  fs::create_directories(t.path("data/b"));
  t.write("data/b-c/x.csv", "x\n");
  t.write("data/b/x.csv", "x\n");
  // A link to a directory is neither entered nor listed; a link to a file is.
  fs::create_directory_symlink(t.path("data"), t.path("linkdir"));
  fs::create_symlink(t.path("a.csv"), t.path("flink.csv"));
  // An unreadable directory drops only itself (root reads it all the same).
  fs::create_directories(t.path("locked"));
  t.write("locked/z.csv", "x\n");
  ::chmod(t.path("locked").c_str(), 0);
  const bool root = ::geteuid() == 0;

  const std::string d = t.dir();
  std::vector<std::string> csv = {d + "/.csv",          d + "/B.CSV",          d + "/a.csv",
                                  d + "/data/b-c/x.csv", d + "/data/b/x.csv", d + "/flink.csv"};
  std::vector<std::string> all = {d + "/.csv",          d + "/B.CSV",          d + "/a.csv",     d + "/d.QV5",
                                  d + "/data/b-c/x.csv", d + "/data/b/x.csv", d + "/flink.csv", d + "/notes.md"};
  if (root) {
    csv.push_back(d + "/locked/z.csv");
    all.insert(all.end() - 1, d + "/locked/z.csv");
  }
  csv.push_back(d + "/\xff.csv");
  all.push_back(d + "/\xff.csv");
  struct Case {
    std::string src;
    std::vector<std::string> exts;
    std::vector<std::string> want;
  } cases[] = {
      {d, DEFAULT_EXTS, csv},
      {d, {}, all},
      {d, {".CSV"}, {}},  // only the names are lower-cased
      {d + "/data/", {".csv"}, {d + "/data/b-c/x.csv", d + "/data/b/x.csv"}},
      {d + "/missing", {}, {}},
      {d + "/a.csv", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src + " " + std::to_string(c.exts.size()));
    EXPECT_EQ(detail::walk(c.src, c.exts), c.want);
  }
  ::chmod(t.path("locked").c_str(), 0700);
}

// Only regular files of the tree are migrated: a FIFO would hang a worker,
// a link leading out of the tree would copy outside data into the
// destination. Each is left out with its reason.
TEST(MigrateWalk, LeavesOutWhatIsNoFileOfTheTree) {
  TempDir t, outside;
  const std::string secret = outside.write("passwd.txt", "root:x:0:0\n");
  const std::string d = t.dir();
  t.write("a.csv", "x\n");
  fs::create_directories(t.path("sub"));
  t.write("sub/in.csv", "y\n");
  ASSERT_EQ(::mkfifo(t.path("b.csv").c_str(), 0600), 0);
  fs::create_symlink(secret, t.path("passwd_link.txt"));
  fs::create_symlink("../" + fs::path(outside.dir()).filename().string() + "/passwd.txt", t.path("rel_out.txt"));
  fs::create_symlink("sub/in.csv", t.path("in_link.csv"));
  fs::create_symlink("sub/../a.csv", t.path("a_link.csv"));
  fs::create_symlink(t.path("missing.csv"), t.path("dangling.csv"));
  std::vector<std::string> skipped;
  EXPECT_EQ(detail::walk(d, DEFAULT_EXTS, nullptr, &skipped),
            (std::vector<std::string>{d + "/a.csv", d + "/a_link.csv", d + "/in_link.csv", d + "/sub/in.csv"}));
  const std::vector<std::string> want = {
      d + "/b.csv (not a regular file)",
      d + "/dangling.csv (dangling link)",
      d + "/passwd_link.txt (link leads outside the tree)",
  };
  std::vector<std::string> expected = want;
  // The relative link leaves the tree only when both folders share a parent.
  if (fs::path(outside.dir()).parent_path() == fs::path(d).parent_path())
    expected.push_back(d + "/rel_out.txt (link leads outside the tree)");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(skipped, expected);
}

TEST(MigrateText, HumanAndDuration) {
  const std::pair<double, const char*> sizes[] = {
      {0, "0.0 B"},          {1023, "1023.0 B"}, {1024, "1.0 KB"},      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {2251799813685248.0, "2048.0 TB"}, {-2048, "-2.0 KB"}, {512.5, "512.5 B"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(detail::human(n), want) << n;
  const std::pair<double, const char*> durations[] = {
      {0, "0s"},         {0.5, "0s"},        {89.4, "89s"},       {89.6, "90s"},       {90, "1.5 min"},
      {5399, "90.0 min"}, {5400, "1.5 h"}, {172799, "48.0 h"}, {172800, "2.0 days"},
  };
  for (const auto& [s, want] : durations) EXPECT_EQ(detail::fmt_dur(s), want) << s;
  const std::pair<double, const char*> gs[] = {{600, "600"}, {1.5, "1.5"}, {1e6, "1e+06"}, {0, "0"}, {0.5, "0.5"}};
  for (const auto& [v, want] : gs) EXPECT_EQ(detail::fmt_g(v), want) << v;
}

// A scripted engine: what compress was asked, and what it does.
struct Script {
  std::function<uint64_t(const std::string&, const std::string&, const std::string&, const CompressOptions&)> compress;
  EngineOps ops() const {
    EngineOps o;
    o.auto_select = [](const std::string&, const std::string&) { return Selection{"columnar", "\t"}; };
    o.compress = compress;
    return o;
  }
};

TEST(MigrateEncode, FailuresBecomeRecords) {
  TempDir t;
  const std::string src = t.write("a.csv", "a,b\n1,2\n");
  const std::string refused_dst = t.path("out/x/y/a.csv.qv5");
  struct Case {
    std::string name;
    std::string src, dst;
    std::function<uint64_t()> compress;
    std::string err_start;
  } cases[] = {
      {"gate refusal", src, refused_dst,
       [] {
         out_line("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
         throw ExitRequest{2};
         return uint64_t(0);
       },
       "exit 2"},
      // Reasons in the words every program gives, never an error's kind.
      {"engine error", src, t.path("out/b.qv5"), []() -> uint64_t { throw QV5Error("truncated stream"); },
       "truncated stream"},
      {"empty message", src, t.path("out/c.qv5"), []() -> uint64_t { throw QV5Error(""); },
       "the input is damaged, cut short or another kind of file"},
      {"out of memory", src, t.path("out/d.qv5"), []() -> uint64_t { throw std::bad_alloc(); }, "out of memory"},
      {"vanished source", t.path("gone.csv"), t.path("out/e.qv5"), [] { return uint64_t(1); },
       t.path("gone.csv") + ": no such file"},
      {"file where a directory is needed", src, src + "/f.qv5", [] { return uint64_t(1); },
       src + ": not a folder (or a part of the path is not one)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.compress = [&](const std::string&, const std::string&, const std::string&, const CompressOptions&) {
      return c.compress();
    };
    Json r;
    // The codec is named, so the vanished source fails on its own stat.
    const std::string out = test::capture_stdout([&] { r = detail::encode_one({c.src, c.dst, "log", "query"}, s.ops()); });
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"src", "ok", "err", "sec"}));
    EXPECT_EQ(r["src"], c.src);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["err"], c.err_start);
    if (c.err_start == "exit 2") {
      EXPECT_EQ(r["err"], "exit 2");
      EXPECT_EQ(out, "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
      EXPECT_TRUE(fs::is_directory(t.path("out/x/y")));
      EXPECT_FALSE(fs::exists(c.dst));
    }
  }
  // With "auto", a source that cannot be read fails in the selection.
  Json r = detail::encode_one({t.path("gone.csv"), t.path("out/g.qv5"), "auto", "query"});
  EXPECT_EQ(r["err"], t.path("gone.csv") + ": no such file");
}

TEST(MigrateEncode, AsksTheEngineForWhatTheJobSays) {
  TempDir t;
  const std::string src = t.write("a.tsv", "a\tb\n1\t2\n");
  ::chmod(src.c_str(), 0751);
  struct Case {
    std::string codec, optimize, domain, delimiter;
  } cases[] = {
      {"auto", "size", "columnar", "\t"},  // from the selection
      {"columnar", "query", "columnar", ","},  // named: "," whatever the file holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    std::string seen_domain, seen_optimize;
    CompressOptions seen;
    EngineOps ops;
    ops.auto_select = [&](const std::string&, const std::string& optimize) {
      seen_optimize = optimize;
      return Selection{"columnar", "\t"};
    };
    ops.compress = [&](const std::string& domain, const std::string&, const std::string& dst,
                       const CompressOptions& o) {
      seen_domain = domain;
      seen = o;
      write_file(dst, "container");
      return uint64_t(9);
    };
    double now = 10;
    // Each case its own destination: a container already at the name is
    // never replaced.
    const Json r =
        detail::encode_one({src, t.path("o-" + c.codec + "/a.tsv.qv5"), c.codec, c.optimize}, ops, [&] { return now += 0.25; });
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"src", "dst", "codec", "orig", "qv5", "queryable", "sec", "ok"}));
    EXPECT_EQ(r["codec"], c.domain);
    EXPECT_EQ(r["orig"], 8);
    EXPECT_EQ(r["qv5"], 9);
    EXPECT_EQ(r["sec"], 0.25);
    EXPECT_EQ(seen_domain, c.domain);
    EXPECT_EQ(seen.delimiter, c.delimiter);
    EXPECT_TRUE(seen.quiet);
    // The source's read and write bits, nothing else.
    EXPECT_EQ(seen.new_file_mode, mode_t(0640));
    EXPECT_EQ(seen_optimize, c.codec == "auto" ? c.optimize : "");
  }
}

TEST(MigrateEncode, RealEngine) {
  TempDir t;
  std::string tsv = "id\tname\tprice\n";
  for (int i = 0; i < 400; ++i) tsv += std::to_string(i) + "\titem" + std::to_string(i % 7) + "\t" + std::to_string(i * 3) + ".5\n";
  const std::string src = t.write("t.tsv", tsv);
  ::chmod(src.c_str(), 0600);
  // A named codec takes "," as the delimiter, so this TSV is one column.
  const Json r = detail::encode_one({src, t.path("out/t.tsv.qv5"), "columnar", "query"});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The record names the codec the container holds: the raw fallback, which
  // the columnar encoding of that one column did not beat.
  EXPECT_EQ(r["codec"], "raw");
  EXPECT_EQ(static_cast<unsigned char>(read_file(t.path("out/t.tsv.qv5"))[4]), 255);
  EXPECT_EQ(r["orig"], tsv.size());
  EXPECT_EQ(r["qv5"], fs::file_size(t.path("out/t.tsv.qv5")));
  // Private data stays private, whatever the umask would give a new file.
  struct stat st;
  ASSERT_EQ(::stat(t.path("out/t.tsv.qv5").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  test::capture_stdout([&] { decompress(t.path("out/t.tsv.qv5"), t.path("back.tsv")); });
  EXPECT_EQ(read_file(t.path("back.tsv")), tsv);
}

// The file is encoded only when it is a regular file when opened (without
// blocking); one that changed while it was encoded is reported changed, and
// its container is not kept.
TEST(MigrateEncode, FifosFailAndChangedFilesAreReportedChanged) {
  TempDir t;
  const std::string fifo = t.path("f.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Script s;
  s.compress = [](const std::string&, const std::string& in, const std::string& out, const CompressOptions&) {
    write_file(out, "q");
    write_file(in, read_file(in) + "grown\n");  // a writer appends meanwhile
    return uint64_t(1);
  };
  const Json f = detail::encode_one({fifo, t.path("out/f.qv5"), "log", "query"}, s.ops());
  EXPECT_EQ(f["ok"], false);
  EXPECT_EQ(f["err"], "not a regular file");
  const std::string src = t.write("a.csv", "a,b\n1,2\n");
  const std::string dst = t.path("out/a.csv.qv5");
  const Json r = detail::encode_one({src, dst, "log", "query"}, s.ops());
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"src", "ok", "err", "sec", "changed"}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["err"], "changed while it was being migrated");
  EXPECT_EQ(r["changed"], true);
  EXPECT_FALSE(path_exists(dst));
}

// A file selected by the walk and replaced before it is opened (by a link
// to a file outside the tree, another file, a FIFO) is skipped with its
// reason: nothing of the new file reaches a container.
TEST(MigrateEncode, OpensOnlyWhatTheWalkFound) {
  const struct {
    const char* name;
    const char* file;  // the selected name
    std::function<void(const std::string& src, const std::string& outside)> swap;
    bool skipped;
  } cases[] = {
      {"unchanged", "a.csv", [](const std::string&, const std::string&) {}, false},
      {"link in the tree, unchanged", "link.csv", [](const std::string&, const std::string&) {}, false},
      {"swapped for a link outside the tree", "a.csv",
       [](const std::string& src, const std::string& outside) {
         fs::remove(src);
         fs::create_symlink(outside, src);
       },
       true},
      {"link re-pointed outside the tree", "link.csv",
       [](const std::string& src, const std::string& outside) {
         fs::remove(src);
         fs::create_symlink(outside, src);
       },
       true},
      {"swapped for another file", "a.csv",
       [](const std::string& src, const std::string&) {
         write_file(src + ".new", "other,rows\n");
         fs::rename(src + ".new", src);
       },
       true},
      // What a new file on the freed inode looks like: the same device,
      // inode and type, another size and modification time.
      {"rewritten in place", "a.csv",
       [](const std::string& src, const std::string&) {
         struct stat st;
         ASSERT_EQ(::stat(src.c_str(), &st), 0);
         write_file(src, "x\n");
         struct stat now;
         ASSERT_EQ(::stat(src.c_str(), &now), 0);
         ASSERT_EQ(now.st_ino, st.st_ino);
       },
       true},
      {"swapped for a FIFO", "a.csv",
       [](const std::string& src, const std::string&) {
         fs::remove(src);
         ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t, out;
    const std::string outside = out.write("passwd.csv", "root:x:0:0\n");
    t.write("a.csv", "a,b\n1,2\n");
    fs::create_symlink("a.csv", t.path("link.csv"));
    Job job;
    for (const auto& [path, id] : detail::walk_files(t.dir(), DEFAULT_EXTS))
      if (path == t.path(c.file)) job = {path, out.path("c.qv5"), "log", "query", id};
    ASSERT_EQ(job.src, t.path(c.file));
    EngineOps ops;
    ops.compress = [](const std::string&, const std::string& in, const std::string& dst, const CompressOptions&) {
      write_file(dst, read_file(in));
      return uint64_t(1);
    };
    const Json r = detail::encode_one(job, ops, wall_clock,
                                      [&](const std::string& src) { c.swap(src, outside); });
    if (c.skipped) {
      EXPECT_EQ(keys_of(r), (std::vector<std::string>{"src", "ok", "err", "sec", "skipped"}));
      EXPECT_EQ(r["err"], "replaced since the scan");
      EXPECT_FALSE(path_exists(out.path("c.qv5")));
    } else {
      EXPECT_EQ(r["ok"], true) << r.dump();
      EXPECT_EQ(read_file(out.path("c.qv5")), "a,b\n1,2\n");
    }
  }
}

}  // namespace
}  // namespace qv5::migrate
