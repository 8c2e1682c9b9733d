// Outputs written over existing files, links and non-regular files; the
// same-file refusal; whole-file reads of devices; temp files on signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/sha256.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using Names = std::vector<std::string>;

class OutputFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path(name); }
  struct stat lstat_of(const std::string& p) const {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  mode_t mode_of(const std::string& p) const { return lstat_of(p).st_mode & 07777; }
  bool is_link(const std::string& p) const { return S_ISLNK(lstat_of(p).st_mode); }

  test::TempDir dir_;
};

TEST_F(OutputFiles, ExistingFileKeepsModeAndOwnerNewFileGetsTheUmaskedDefault) {
  const std::string out = path("out");
  for (mode_t m : {0600, 0640, 0750, 0604}) {
    write_file(out, "old");
    ASSERT_EQ(::chmod(out.c_str(), m), 0);
    atomic_write(out, "new");
    EXPECT_EQ(read_file(out), "new");
    EXPECT_EQ(mode_of(out), m);
  }
  const mode_t um = ::umask(0);
  ::umask(um);
  EXPECT_EQ(process_umask(), um);
  atomic_write(path("fresh"), "x");
  EXPECT_EQ(mode_of(path("fresh")), 0666 & ~um);
  EXPECT_EQ(dir_.entries(), (Names{"fresh", "out"}));  // no temp file left beside them

  if (::geteuid() != 0) return;  // keeping another user's ownership needs privilege
  ASSERT_EQ(::chown(out.c_str(), 4321, 4322), 0);
  atomic_write(out, "owned");
  EXPECT_EQ(lstat_of(out).st_uid, 4321u);
  EXPECT_EQ(lstat_of(out).st_gid, 4322u);
}

TEST_F(OutputFiles, ChosenModeAppliesToNewFilesOnlyAndIsNotMasked) {
  const mode_t um = ::umask(0077);
  stage_output(path("private"), "x", 0600).commit();
  stage_output(path("shared"), "x", 0644).commit();  // the umask would make it 0600
  write_file(path("kept"), "old");
  ASSERT_EQ(::chmod(path("kept").c_str(), 0640), 0);
  stage_output(path("kept"), "new", 0600).commit();
  ::umask(um);
  EXPECT_EQ(mode_of(path("private")), 0600u);
  EXPECT_EQ(mode_of(path("shared")), 0644u);
  EXPECT_EQ(mode_of(path("kept")), 0640u);
}

TEST(Paths, RelpathLexical) {
  struct Case {
    const char* path;
    const char* start;
    const char* out;
  } cases[] = {
      {"/a/b/c", "/a", "b/c"},   {"/a/b", "/a/b", "."},      {"/a", "/a/b/c", "../.."},
      {"/x/y", "/a/b", "../../x/y"}, {"/a/./b//c/", "/a/b", "c"}, {"/", "/a", ".."},
      {"/ab", "/a", "../ab"},    {"/a/../b", "/", "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(relpath_lexical(c.path, c.start), c.out) << c.path << " " << c.start;
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(relpath_lexical(cwd + "/q/r"), "q/r");
  EXPECT_EQ(relpath_lexical("q", cwd + "/q/r"), "..");
  // Joined as the tools name files inside a folder they were given.
  EXPECT_EQ(path_join("out", "x"), "out/x");
  EXPECT_EQ(path_join("out/", "x"), "out/x");
  EXPECT_EQ(path_join("/", "x"), "/x");
  EXPECT_EQ(path_join("", "x"), "x");
}

// The walk every folder-scanning tool shares: files by name before the
// subdirectories, depth first; links to directories neither entered nor
// visited, links to files and dangling ones visited; the walk stops when told
// and names what it could not list.
TEST(Paths, WalkTree) {
  test::TempDir dir;
  const std::string root = dir.path("root");
  for (const char* d : {"root/b", "root/a", "root/a/deep", "outside"})
    std::filesystem::create_directories(dir.path(d));
  for (const char* f : {"root/z.txt", "root/m.txt", "root/b/1", "root/a/2", "root/a/deep/3", "outside/x"})
    write_file(dir.path(f), "x");
  ASSERT_EQ(::symlink(dir.path("outside").c_str(), dir.path("root/to_dir").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path("outside/x").c_str(), dir.path("root/to_file").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path("nowhere").c_str(), dir.path("root/dangling").c_str()), 0);

  Names seen, unreadable;
  auto failed = [&](const std::string& d, int err) { unreadable.push_back(d + " " + std::to_string(err)); };
  walk_tree(root, [&](const std::string& path, const std::string& name) {
    EXPECT_EQ(path, root + "/" + relpath_lexical(path, root));
    EXPECT_EQ(path.substr(path.size() - name.size()), name);
    seen.push_back(relpath_lexical(path, root));
    return true;
  }, failed);
  // Subdirectories come in listing order, so only their own contents are
  // compared in place.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(Names(seen.begin(), seen.begin() + 4), (Names{"dangling", "m.txt", "to_file", "z.txt"}));
  std::sort(seen.begin() + 4, seen.end());
  EXPECT_EQ(Names(seen.begin() + 4, seen.end()), (Names{"a/2", "a/deep/3", "b/1"}));
  EXPECT_TRUE(unreadable.empty());

  seen.clear();
  walk_tree(root, [&](const std::string& path, const std::string&) {
    seen.push_back(path);
    return seen.size() < 2;
  }, failed);
  EXPECT_EQ(seen.size(), 2u);

  walk_tree(dir.path("missing"), [](const std::string&, const std::string&) { return true; }, failed);
  EXPECT_EQ(unreadable, Names{dir.path("missing") + " " + std::to_string(ENOENT)});

  // A root given as a link is walked; a subdirectory that became a link
  // after its parent was listed (here: while the parent's files are
  // visited) is not entered, and says so.
  unreadable.clear();
  seen.clear();
  ASSERT_EQ(::symlink(root.c_str(), dir.path("root_link").c_str()), 0);
  walk_tree(dir.path("root_link"), [&](const std::string& path, const std::string& name) {
    seen.push_back(relpath_lexical(path, dir.path("root_link")));
    if (name == "z.txt") {
      std::filesystem::rename(dir.path("root/b"), dir.path("b_moved"));
      EXPECT_EQ(::symlink(dir.path("outside").c_str(), dir.path("root/b").c_str()), 0);
    }
    return true;
  }, failed);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Names{"a/2", "a/deep/3", "dangling", "m.txt", "to_file", "z.txt"}));
  EXPECT_EQ(unreadable, Names{dir.path("root_link") + "/b " + std::to_string(ENOTDIR)});
}

TEST_F(OutputFiles, LinksStayLinksAndTheirTargetIsReplaced) {
  // A chain of relative links to a 0600 file.
  write_file(path("target"), "T");
  ASSERT_EQ(::chmod(path("target").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
  ASSERT_EQ(::symlink("link", path("link2").c_str()), 0);
  atomic_write(path("link2"), "through the chain");
  EXPECT_TRUE(is_link(path("link2")));
  EXPECT_TRUE(is_link(path("link")));
  EXPECT_EQ(read_file(path("target")), "through the chain");
  EXPECT_EQ(mode_of(path("target")), 0600u);

  // A dangling link gets its target created, in the target's directory.
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("sub/made", path("dangling").c_str()), 0);
  atomic_write(path("dangling"), "created");
  EXPECT_TRUE(is_link(path("dangling")));
  EXPECT_EQ(read_file(path("sub/made")), "created");
  EXPECT_EQ(test::TempDir::entries_of(path("sub")), (Names{"made"}));

  // A hard-linked file is replaced under the written name only.
  write_file(path("a"), "old");
  ASSERT_EQ(::link(path("a").c_str(), path("b").c_str()), 0);
  atomic_write(path("a"), "new");
  EXPECT_EQ(read_file(path("a")), "new");
  EXPECT_EQ(read_file(path("b")), "old");
  EXPECT_EQ(dir_.entries(), (Names{"a", "b", "dangling", "link", "link2", "sub", "target"}));
}

TEST_F(OutputFiles, NonRegularDestinationsAreWrittenThroughNeverReplaced) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("fifo", path("to-fifo").c_str()), 0);
  for (const std::string name : {"fifo", "to-fifo"}) {
    SCOPED_TRACE(name);
    Bytes got;
    std::thread reader([&] { got = read_file(path("fifo")); });
    atomic_write(path(name), "through " + name);
    reader.join();
    EXPECT_EQ(got, "through " + name);
    EXPECT_TRUE(S_ISFIFO(lstat_of(path("fifo")).st_mode));
  }
  EXPECT_TRUE(is_link(path("to-fifo")));
  EXPECT_EQ(dir_.entries(), (Names{"fifo", "to-fifo"}));

  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  EXPECT_EQ(test::error_of([&] { OutputFile o(path("d")); }),
            "IsADirectoryError: [Errno 21] Is a directory: '" + path("d") + "'");
}

TEST_F(OutputFiles, StagedOutputAppearsOnlyOnCommit) {
  const std::string out = path("out");
  write_file(out, "old");
  {
    OutputFile staged = stage_output(out, "new");
    EXPECT_EQ(read_file(out), "old");
  }  // dropped: the old file stays, the temp file goes
  EXPECT_EQ(read_file(out), "old");
  EXPECT_EQ(dir_.entries(), (Names{"out"}));
  OutputFile staged = stage_output(out, "new");
  staged.commit();
  EXPECT_EQ(read_file(out), "new");
  EXPECT_EQ(dir_.entries(), (Names{"out"}));
}

// A write that fails on a full disk (here: past the file size limit) names
// the output the caller asked for, not the hidden temp file.
TEST_F(OutputFiles, WriteErrorNamesTheDestination) {
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string out = path("big.out");
  std::string error = test::error_of([&] { atomic_write(out, Bytes(100000, 'x')); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error, "OSError: [Errno 27] File too large: '" + out + "'");
  EXPECT_EQ(dir_.entries(), Names{});
}

TEST_F(OutputFiles, OutputThatIsAnInputIsRefused) {
  write_file(path("a"), "A");
  write_file(path("b"), "B");
  ASSERT_EQ(::symlink("a", path("la").c_str()), 0);
  ASSERT_EQ(::link(path("a").c_str(), path("ha").c_str()), 0);
  struct Case {
    std::string output;
    std::vector<std::string> inputs;
    bool refused;
  } cases[] = {
      {"a", {"a"}, true},        {"la", {"a"}, true},  {"a", {"la"}, true},
      {"ha", {"a"}, true},       {"a", {"b", "a"}, true}, {"b", {"a"}, false},
      {"missing", {"a"}, false}, {"a", {"missing"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string out = path(c.output);
    std::vector<std::string> ins;
    for (const auto& i : c.inputs) ins.push_back(path(i));
    const std::string err = test::error_of([&] {
      if (ins.size() == 1) check_distinct_output(out, {ins[0]});
      else check_distinct_output(out, {ins[0], ins[1]});
    });
    EXPECT_EQ(err, c.refused ? "SameFileError: output '" + out + "' is the same file as input '" +
                                   ins.back() + "'"
                             : "no error");
  }
  // Absent optional inputs are passed as empty names.
  EXPECT_NO_THROW(check_distinct_output(path("a"), {"", path("b")}));
}

TEST_F(OutputFiles, OpenDirectoryWritesWhereItWasOpenedNeverThroughLinks) {
  ASSERT_EQ(::mkdir(path("out").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0777), 0);
  OpenDirectory out(path("out"));
  // The name is moved away and a link put in its place after opening: what
  // is made still lands in the directory that was opened.
  ASSERT_EQ(::rename(path("out").c_str(), path("moved").c_str()), 0);
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("out").c_str()), 0);
  OpenDirectory sub = out.subdirectory("sub", true);
  OutputFile f(sub, "f.txt", "out/sub/f.txt");
  f.write("data");
  f.commit();
  EXPECT_EQ(read_file(path("moved/sub/f.txt")), "data");
  EXPECT_EQ(test::TempDir::entries_of(path("elsewhere")), Names{});

  // A link is never followed: not on the way, and not at the destination,
  // which is replaced as a name instead.
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("moved/link").c_str()), 0);
  EXPECT_EQ(test::error_of([&] { out.subdirectory("link", true); }),
            "OSError: [Errno 40] Too many levels of symbolic links: '" + path("out") + "/link'");
  write_file(path("elsewhere/target"), "keep");
  ASSERT_EQ(::symlink(path("elsewhere/target").c_str(), path("moved/sub/l.txt").c_str()), 0);
  OutputFile over(sub, "l.txt", "l.txt");
  over.write("new");
  over.commit();
  EXPECT_EQ(read_file(path("elsewhere/target")), "keep");
  EXPECT_FALSE(is_link(path("moved/sub/l.txt")));
  EXPECT_EQ(read_file(path("moved/sub/l.txt")), "new");
  // A file in the way of a directory, and a directory in the way of a file.
  EXPECT_EQ(test::error_of([&] { sub.subdirectory("f.txt", false); }),
            "NotADirectoryError: [Errno 20] Not a directory: '" + path("out") + "/sub/f.txt'");
  EXPECT_EQ(test::error_of([&] { OutputFile o(out, "sub", "x/sub"); }),
            "IsADirectoryError: [Errno 21] Is a directory: 'x/sub'");
  // Dropped before commit: no temp file stays.
  { OutputFile dropped(sub, "g.txt", "g.txt"); dropped.write("x"); }
  EXPECT_EQ(test::TempDir::entries_of(path("moved/sub")), (Names{"f.txt", "l.txt"}));
}

TEST(Files, ExtensionStartFollowsTheLastComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"data.csv", "data"},        {"data.tar.gz", "data.tar"}, {"backup.old/data", "backup.old/data"},
      {".data", ".data"},          {"..data.x", "..data"},       {"a.", "a"},
      {"...", "..."},              {"dir/.bashrc", "dir/.bashrc"}, {"", ""}};
  for (const auto& [path, root] : cases) EXPECT_EQ(std::string(path).substr(0, extension_start(path)), root) << path;
}

TEST(Files, AbspathNormalWorksOnTheTextAlone) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b", "/a/b"},         {"/a//b///", "/a/b"},   {"/a/./b/.", "/a/b"},  {"/a/b/../c", "/a/c"},
      {"/../..", "/"},          {"/", "/"},             {"//x", "/x"},         {"/a/b/../../..", "/"},
      {"", cwd},                {".", cwd},             {"x/", cwd + "/x"},    {"x/../y", cwd + "/y"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(abspath_normal(in), out) << in;
}

TEST(Files, Sha1HexMatchesTheStandardVectors) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Files, DevicesAreNotReadWhole) {
  if (!path_exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
  EXPECT_EQ(test::error_of([] { read_file("/dev/zero"); }),
            "OSError: '/dev/zero' is a device, not a file: it cannot be read to its end");
  EXPECT_EQ(read_head("/dev/zero", 5), Bytes(5, '\0'));  // a bounded read is fine
}

// The death tests fork: each child leaves a temp file and a staged output
// behind it when a signal ends it, unless the signal handler removes them.
TEST(TempFilesDeathTest, RemovedWhenASignalEndsTheProcess) {
  test::TempDir out_dir;  // made before TMPDIR moves, so it lies elsewhere
  test::PrivateTmpdir tmp;
  // SIGPIPE: a reader that went away; SIGXFSZ: past `ulimit -f`.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          TempFile t(".csv", "qv5extract");
          t.write("rows");
          // A work directory with files and a sub-directory of its own.
          TempDirectory scratch("qv5bench");
          atomic_write(scratch.path() + "/input.csv", "a,b\n");
          ::mkdir((scratch.path() + "/segments").c_str(), 0700);
          atomic_write(scratch.path() + "/segments/0001.qv5", "seg");
          OutputFile o(out_dir.path("out"));
          o.write("partial");
          // A work directory goes too once its temp files are gone.
          TempDirectory work("qv5region");
          TempFile inside(".vcf", "decoded", work.path());
          OutputFile staged(work.path() + "/out.vcf");
          staged.write("x");
          std::raise(sig);
        },
        ::testing::KilledBySignal(sig), "");
    EXPECT_EQ(tmp.entries(), Names{});
    EXPECT_EQ(out_dir.entries(), Names{});
  }
  // A committed output is no longer the handler's to remove.
  EXPECT_EXIT(
      {
        atomic_write(out_dir.path("done"), "kept");
        std::raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(read_file(out_dir.path("done")), "kept");
}

// An unnamed temporary file is never in its directory, not even while it is
// written through an output or read back by its path, so a process killed
// by SIGKILL at any moment leaves nothing there.
TEST(TempFilesDeathTest, AnUnnamedFileIsNeverInItsDirectory) {
  test::PrivateTmpdir tmp;
  EXPECT_EXIT(
      {
        UnnamedTempFile f;
        OutputFile out(f.path());
        out.write("a,b\n1,2\n");
        out.commit();
        const bool ok = read_file(f.path()) == "a,b\n1,2\n" && test::TempDir::entries_of(tmp.dir().dir()).empty();
        if (ok) std::raise(SIGKILL);
        std::_Exit(1);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(tmp.entries(), Names{});
}

}  // namespace
}  // namespace qv5
