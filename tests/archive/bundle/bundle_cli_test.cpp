// The `qv5_bundle` program and the `qv5 bundle` / `qv5 decompress` commands,
// run as built, with TMPDIR pointed at a directory that must stay empty.
#include <filesystem>

#include "core/sha256.hpp"
#include "tests/archive/bundle/support.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;

namespace qv5 {
namespace {

// Starts the two built programs as child processes and checks their exit status, both output
// streams and the files they leave. The fixture puts a table and a log into a scratch directory
// before each test, and run() starts a program there, so file names in arguments and messages stay
// relative. TMPDIR points at a second directory, which TearDown requires to be empty. Several
// tests also call the library in this process, either to build input bundles or to get the records
// from which the expected text is made.
const std::string kBundle = QV5_BIN_DIR "/qv5_bundle";
const std::string kQv5 = QV5_BIN_DIR "/qv5";

class BundleCli : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.path("t.csv"), test::small_csv());
    write_file(dir_.path("app.log"), test::short_log());
  }
  // Runs after failing command lines as well as good ones, so a temporary file left behind on an
  // error path fails the test that caused it.
  void TearDown() override { EXPECT_TRUE(tmp_.entries().empty()); }

  // The child works in dir_, which is why a test can pass "b.qv5" as an argument and then look for
  // the result at path("b.qv5").
  test::ProgramResult run(const std::string& exe, const std::vector<std::string>& args) {
    return test::run_program(exe, args, dir_.dir(), {"TMPDIR=" + tmp_.dir()});
  }
  std::string path(const std::string& name) const { return dir_.path(name); }

  test::TempDir dir_;
  // Kept apart from dir_, because inputs and outputs made there on purpose would otherwise count
  // as leftovers.
  test::TempDir tmp_{"qv5-bundle-tmpdir-"};
};

TEST_F(BundleCli, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    // Empty means that only the start of the usage text is checked for that case.
    std::string err_tail;
  } cases[] = {
      {{}, "qv5_bundle: error: the following arguments are required: cmd\n"},
      {{"create", "o.qv5"}, "qv5_bundle create: error: the following arguments are required: inputs\n"},
      {{"list"}, "qv5_bundle list: error: the following arguments are required: bundle\n"},
      {{"-C", "x", "extract", "b.qv5"}, ""},
      {{"verify", "b.qv5", "extra"}, "qv5_bundle: error: unrecognized arguments: extra\n"},
      {{"pack", "b.qv5"}, ""},
  };
  for (const Case& c : cases) {
    // The first case has no arguments, so args[0] may not be read there.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto r = run(kBundle, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the very start, which makes this a prefix test; the
    // whole of stderr is shown on failure.
    EXPECT_EQ(r.err.rfind("usage: qv5_bundle", 0), 0u) << r.err;
    if (!c.err_tail.empty()) {
      EXPECT_TRUE(r.err.ends_with(c.err_tail)) << r.err;
    }
  }
  // The "create o.qv5" case names an output but no inputs, so the refusal has to come before the
  // output is opened.
  EXPECT_FALSE(path_exists(path("o.qv5")));
  auto q = run(kQv5, {"bundle", "o.qv5"});
  EXPECT_EQ(q.status, 2);
  EXPECT_TRUE(q.err.ends_with("qv5 bundle: error: the following arguments are required: inputs\n"));
}

TEST_F(BundleCli, CreateListExtractVerify) {
  auto c = run(kBundle, {"create", "b.qv5", "t.csv", "app.log"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  // The records read through the library supply the sizes and codecs expected below, so no
  // compressed size is written into the test.
  const auto recs = bundle::list_entries(path("b.qv5"));
  ASSERT_EQ(recs.size(), 2u);
  auto lines = test::lines_of(c.out);
  // One line for each of the two entries, then the total.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  + t.csv: " + group_digits(recs[0].size) + " -> " + group_digits(recs[0].qv5_bytes) +
                          " B (qcolumnar)");
  EXPECT_EQ(lines[2].rfind("bundle: 2 entries, " + group_digits(recs[0].size + recs[1].size) + " -> ", 0), 0u);

  auto l = run(kBundle, {"list", "b.qv5"});
  EXPECT_EQ(l.status, 0);
  // The layout is the name padded to 40 columns, the size in 12, the stored size in 10, then the
  // codec. For "t.csv" that is 5 characters and 35 spaces. The subtraction is unsigned, so a name
  // used here must not be longer than 40 characters.
  std::string expected;
  for (const auto& r : recs)
    expected += r.name + std::string(40 - r.name.size(), ' ') + " " + group_digits(r.size, 12) + " -> " +
                group_digits(r.qv5_bytes, 10) + " B  " + r.codec + "\n";
  EXPECT_EQ(l.out, expected);
  // Pins the columns independently of the loop above: one space, 12 digits' width and one space
  // make the 14 characters after the name.
  EXPECT_EQ(l.out.substr(40, 14), " " + group_digits(recs[0].size, 12) + " ");

  // -C and --outdir after the positionals; one entry alone.
  auto x = run(kBundle, {"extract", "b.qv5", "t.csv", "-C", "x"});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(read_file(path("x/t.csv")), test::small_csv());
  EXPECT_FALSE(path_exists(path("x/app.log")));
  EXPECT_TRUE(test::lines_of(x.out).back().starts_with("  = t.csv ("));
  auto all = run(kBundle, {"extract", "--outdir", "y", "b.qv5"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(read_file(path("y/app.log")), test::short_log());
  // Three lines for each of two entries: two from the decompression and the "  = " line that
  // follows them.
  EXPECT_EQ(test::lines_of(all.out).size(), 6u);
  // Without -C the output directory is the current one, which shows as "./" in the printed path.
  auto here = run(kBundle, {"extract", "b.qv5", "app.log"});
  EXPECT_EQ(here.status, 0);
  EXPECT_TRUE(here.out.starts_with("[raw] decompressed -> ./app.log ("));

  auto v = run(kBundle, {"verify", "b.qv5"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(test::lines_of(v.out).back(), "OK: 2 entries byte-exact");
  // Two decompression lines for each entry and the verdict; verify prints no "  = " lines.
  EXPECT_EQ(test::lines_of(v.out).size(), 5u);
}

TEST_F(BundleCli, ControlCharactersInNamesAreEscapedInReports) {
  // Printed as it stands, the line break in this name would put text that looks like verify's
  // verdict on a line of its own, and the escape character would reach the terminal.
  write_file(path("a\nOK: 9 entries byte-exact\x1b[2J.csv"), test::small_csv());
  auto c = run(kBundle, {"create", "b.qv5", "a\nOK: 9 entries byte-exact\x1b[2J.csv"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(c.out.starts_with("  + a\\nOK: 9 entries byte-exact\\x1b[2J.csv: ")) << c.out;
  auto l = run(kBundle, {"list", "b.qv5"});
  // One entry must stay one line, which holds only if the line break in its name is escaped.
  EXPECT_EQ(test::lines_of(l.out).size(), 1u) << l.out;
  EXPECT_TRUE(l.out.starts_with("a\\nOK: 9 entries byte-exact\\x1b[2J.csv ")) << l.out;
  auto x = run(kBundle, {"extract", "b.qv5", "-C", "x"});
  EXPECT_EQ(x.status, 0) << x.err;
  for (const std::string& line : test::lines_of(x.out)) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_EQ(test::lines_of(x.out).size(), 3u) << x.out;
}

TEST_F(BundleCli, ErrorsEndWithOneSentence) {
  bundle::create(path("empty.qv5"), {}, true);
  write_file(path("plain.qv5"), test::stored_container("x"));
  write_file(path("evil.qv5"), test::named_bundle({"../evil.txt"}, "x"));
  // Both streams are compared whole, so an extra sentence, a usage text or a stray progress line
  // fails the case.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"list", "empty.qv5"}, 0, "", ""},
      {{"verify", "empty.qv5"}, 0, "OK: 0 entries byte-exact\n", ""},
      {{"list", "plain.qv5"}, 2, "", "error: plain.qv5: not a valid QV-5 bundle (it is damaged, cut short or another kind of file)\n"},
      // Verify refuses a file it cannot read as extract does.
      {{"verify", "plain.qv5"}, 2, "", "error: not a valid QV-5 file ('plain.qv5' is not an QV-5 bundle)\n"},
      {{"extract", "empty.qv5", "nope", "-C", "out"}, 2, "", "error: no entry named 'nope'\n"},
      {{"extract", "evil.qv5", "-C", "out2"},
       2,
       "",
       "error: not a valid QV-5 file (unsafe entry path '../evil.txt')\n"},
      {{"create", "c.qv5", "missing.csv"}, 2, "", "error: missing.csv: no such file\n"},
      {{"list", "missing.qv5"}, 2, "", "error: missing.qv5: no such file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = run(kBundle, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(path("out")));  // made before the name was looked up, and taken back
  // From "out2" the name "../evil.txt" leads to this path, in the directory above.
  EXPECT_FALSE(path_exists(path("evil.txt")));
  EXPECT_FALSE(path_exists(path("c.qv5")));
}

TEST_F(BundleCli, Qv5BundleAndDecompress) {
  // The old contents show whether a run that fails on its second input has touched an output that
  // already existed.
  write_file(path("b.qv5"), "old");
  auto bad = run(kQv5, {"bundle", "b.qv5", "t.csv", "missing.log"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "error: missing.log: no such file\n");
  EXPECT_EQ(bad.out.find("bundle written"), std::string::npos);
  EXPECT_EQ(read_file(path("b.qv5")), "old");

  fs::create_directories(path("sub"));
  // Shares its file name with the first input; the entry is told apart by its folder, as
  // "sub/t.csv", so the two can go into one bundle.
  write_file(path("sub/t.csv"), test::small_csv(30));
  auto ok = run(kQv5, {"bundle", "b.qv5", "t.csv", "app.log", "sub/t.csv"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  auto lines = test::lines_of(ok.out);
  // Three entries, the total and the closing line that `qv5 bundle` adds; `qv5_bundle create` ends
  // with the total.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with("  + t.csv: "));
  EXPECT_TRUE(lines[1].starts_with("  + app.log: "));
  EXPECT_TRUE(lines[2].starts_with("  + sub/t.csv: "));
  EXPECT_TRUE(lines[3].starts_with("bundle: 3 entries, "));
  EXPECT_EQ(lines[4], "bundle written: b.qv5 (3 entries)");

  auto d = run(kQv5, {"decompress", "b.qv5", "outdir"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(test::lines_of(d.out).back(), "[bundle] extracted 3 entries -> outdir");
  EXPECT_EQ(read_file(path("outdir/t.csv")), test::small_csv());
  EXPECT_EQ(read_file(path("outdir/app.log")), test::short_log());
  EXPECT_EQ(read_file(path("outdir/sub/t.csv")), test::small_csv(30));

  write_file(path("evil.qv5"), test::named_bundle({"../escaped.txt"}, "x"));
  auto e = run(kQv5, {"decompress", "evil.qv5", "o"});
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.err, "error: not a valid QV-5 file (QV5Error: unsafe entry path '../escaped.txt')\n");
  EXPECT_FALSE(path_exists(path("escaped.txt")));
}

// A bundle whose last entry is damaged: both programs refuse it with the
// same words (`qv5 decompress` in its own fixed form, which names the kind)
// and status, having taken back every file and directory they
// made, and nothing that was there before.
TEST_F(BundleCli, ARefusedExtractionLeavesNothingItMade) {
  // The bundle holds them in the order a, c, b, so the damaged one comes last, when files and new
  // directories have already been made.
  const Bytes a = "alpha\n", c = "gamma\n", b = "beta\n";
  // Describes the undamaged data. For the damaged entry the digest is still that of "beta\n", and
  // only the length is taken from the container, which the change of one byte leaves as it was.
  auto rec = [](const std::string& name, BytesView data, const Bytes& inner) {
    return bundle::EntryRecord{name, static_cast<int64_t>(data.size()), sha256_hex(data), "log",
                               static_cast<int64_t>(inner.size())};
  };
  const Bytes ia = test::stored_container(a), ic = test::stored_container(c);
  Bytes ib = test::stored_container(b);
  ib[6] = 'A';  // the stored bytes no longer match the inner trailer
  write_file(path("bad.qv5"), test::bundle_bytes({ia, ic, ib}, {rec("a.txt", a, ia), rec("new/dir/c.txt", c, ic),
                                                              rec("sub/b.txt", b, ib)}));
  // The closing parenthesis ends the one that each program opens in its own prefix.
  const std::string reason =
      "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded "
      "SHA-256 (corrupt file or tampered output); output discarded)\n";
  const std::string refusal = "error: not a valid QV-5 file (" + reason;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    // The top directory to inspect afterwards. For "fresh/deeper" that is "fresh", since the run
    // makes both levels and has to remove both.
    std::string outdir;
  } cases[] = {
      {kQv5, {"decompress", "bad.qv5", "fresh"}, "fresh"},
      {kBundle, {"extract", "bad.qv5", "-C", "fresh/deeper"}, "fresh"},
      {kQv5, {"decompress", "bad.qv5", "kept"}, "kept"},
      {kBundle, {"extract", "bad.qv5", "-C", "kept"}, "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args[0] + " " + c.args.back());
    // Built anew for each case, so that one program's leftovers cannot be taken for the other's.
    // "fresh" needs no such reset, as it must be gone after its own case.
    fs::remove_all(path("kept"));
    fs::create_directories(path("kept/sub"));
    write_file(path("kept/old.txt"), "old\n");
    auto r = run(c.program, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.program == kQv5 ? "error: not a valid QV-5 file (QV5Error: " + reason : refusal);
    // The first two entries were written and verified before the third failed.
    EXPECT_NE(r.out.find("  = new/dir/c.txt (6 B, sha256 verified)"), std::string::npos) << r.out;
    if (c.outdir == "fresh") {
      EXPECT_FALSE(fs::exists(path("fresh")));
    } else {
      EXPECT_EQ(test::TempDir::entries_of(path("kept")), (std::vector<std::string>{"old.txt", "sub"}));
      // The last entry goes into this folder, which was there and empty before the run; it must be
      // emptied again but not removed.
      EXPECT_TRUE(fs::is_empty(path("kept/sub")));
      EXPECT_EQ(read_file(path("kept/old.txt")), "old\n");
    }
  }
}

}  // namespace
}  // namespace qv5
