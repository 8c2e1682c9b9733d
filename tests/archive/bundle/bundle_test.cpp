// The bundle library: the file format and its reader, creation with the real
// codecs, extraction with path confinement, verification, subsets, and a
// mutation loop over a real bundle.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/input_file.hpp"
#include "core/program.hpp"
#include "tests/archive/bundle/support.hpp"
#include "tests/support/capture.hpp"

namespace fs = std::filesystem;

namespace qv5 {
namespace {

using bundle::EntryRecord;
using test::ScopedCwd;
using test::TempDir;
using test::vi;

// Drives the bundle library in this process, on bundles put together byte by byte and on ones it
// creates itself. error_of runs a call with stdout captured and returns the text of the expected
// exception, while another type passes through to fail the test. tree lists what a directory
// holds, so a test can show that a refused call left nothing new. Many tests enter their scratch
// directory first, which keeps names in messages relative, and those that hold a PrivateTmpdir
// check that it stays empty. FaultyCodec and EveryDomain stand in for the real codecs where an
// encoding has to go wrong.
template <class E, class F>
std::string error_of(F&& f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (const E& e) {
    testing::internal::GetCapturedStdout();
    return e.what();
  } catch (...) {
    // The capture has to end on this path too: googletest allows one stdout capture at a time, so
    // a later CaptureStdout would abort the program.
    testing::internal::GetCapturedStdout();
    throw;
  }
  testing::internal::GetCapturedStdout();
  // Comes after the capture has ended, so the report is not swallowed with the output. It does not
  // stop the test; the empty string returned next also fails a comparison with a message.
  ADD_FAILURE() << "no error raised";
  return "";
}

// Gives files and directories alike, relative to dir: one file dir/b.txt yields "dir" and
// "dir/b.txt". The sort is needed because directory iteration has no fixed order.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// ------------------------------------------------------------ file and reader

TEST(BundleFile, HandBuiltOneEntryBundleListsAndExtracts) {
  TempDir dir;
  test::PrivateTmpdir tmp;
  const Bytes data = "hello\n";
  // A complete container of its own, with its own trailer; the bundle carries it as one stream.
  const Bytes inner = test::stored_container(data);
  const std::string manifest =
      "[{\"name\": \"hello.txt\", \"size\": 6, \"sha256\": \"" + sha256_hex(data) +
      "\", \"codec\": \"log\", \"qv5_bytes\": " + std::to_string(inner.size()) + "}]";
  // The manifest is compressed here while the entry is stored as it is, so one file covers both
  // ways of holding a stream.
  const Bytes xz = qv5::detail::backend_compress(manifest, B_XZ, 9);
  // After the magic and the kind byte comes the number of streams. Each stream is then a name
  // length, the name, a byte for how it is held, a payload length and the payload. That byte is 2
  // for bytes put in unchanged and 0 for the xz output. The lengths 2 and 8 are those of "e0" and
  // "manifest".
  const Bytes file = Bytes(MAGIC) + '\x0C' + vi(2) + vi(2) + "e0" + '\x02' + vi(inner.size()) + inner +
                     vi(8) + "manifest" + '\x00' + vi(xz.size()) + xz;
  const std::string path = dir.write("one.qv5", file);

  auto opened = bundle::detail::open(path);
  // The keys come back in file order, with the manifest after the entry.
  EXPECT_EQ(opened.streams.keys(), (std::vector<std::string>{"e0", "manifest"}));
  EXPECT_EQ(opened.streams.at("manifest"), manifest);
  EXPECT_EQ(bundle::list_entries(path),
            (std::vector<EntryRecord>{{"hello.txt", 6, sha256_hex(data), "log",
                                       static_cast<int64_t>(inner.size())}}));

  std::vector<std::string> written;
  const std::string out = test::capture_stdout([&] { written = bundle::extract(path, dir.path("out")); });
  EXPECT_EQ(out, "[raw] decompressed -> " + dir.path("out/hello.txt") +
                     " (6 bytes)\n  integrity: SHA-256 verified (decode == original)\n"
                     "  = hello.txt (6 B, sha256 verified)\n");
  // The returned path is the output directory as given, a slash and the entry name.
  EXPECT_EQ(written, std::vector<std::string>{dir.path("out") + "/hello.txt"});
  EXPECT_EQ(read_file(dir.path("out/hello.txt")), data);
  // Creation writes the same manifest text for the same record.
  EXPECT_EQ(bundle::detail::manifest_text(bundle::list_entries(path)), manifest);
  // No records still make a valid JSON list, which is what an empty bundle carries.
  EXPECT_EQ(bundle::detail::manifest_text({}), "[]");
  // Text outside ASCII is written as JSON escapes. The four bytes F0 9F 98 80 are U+1F600, which
  // is beyond 16 bits and so becomes the pair d83d de00; the quote in the name gets a backslash.
  EXPECT_EQ(bundle::detail::manifest_text({{"d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80\"", 1, "ab", "qjson", 2}}),
            "[{\"name\": \"d\\u00e9j\\u00e0/\\ud83d\\ude00\\\"\", \"size\": 1, \"sha256\": \"ab\", "
            "\"codec\": \"qjson\", \"qv5_bytes\": 2}]");
  EXPECT_TRUE(tmp.entries().empty());
}

TEST(BundleFile, FilesThatAreNotBundlesAreRefused) {
  TempDir dir;
  test::PrivateTmpdir tmp;
  // The name doubles as the file name. The cases go from an empty file and a bare magic to
  // well-formed files of another kind.
  struct Case {
    std::string name;
    Bytes bytes;
  } cases[] = {
      {"container", test::stored_container("abc")},
      {"stream", Bytes(MAGIC_STREAM) + '\x0C' + vi(1)},
      {"empty", ""},
      {"magic", Bytes(MAGIC)},
      {"it's", Bytes("QV5\x02\x0B", 5) + vi(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(c.name, c.bytes);
    // Built with py_repr_str rather than fixed quotes, because the file name "it's" contains a
    // quote itself.
    const std::string msg = py_repr_str(path) + " is not an QV-5 bundle";
    EXPECT_EQ(error_of<QV5Error>([&] { bundle::list_entries(path); }), msg);
    // The kind of file has to be settled before the output directory is made, as the check on
    // "never" below shows.
    EXPECT_EQ(error_of<QV5Error>([&] { bundle::extract(path, dir.path("never")); }), msg);
    EXPECT_EQ(error_of<QV5Error>([&] { bundle::verify(path); }), msg);
    EXPECT_FALSE(path_exists(dir.path("never")));
  }
  {
    // The path is quoted as given: a relative path stays relative.
    ScopedCwd cwd(dir.dir());
    EXPECT_EQ(error_of<QV5Error>([&] { bundle::list_entries("magic"); }), "'magic' is not an QV-5 bundle");
  }
  // A stream set without a manifest, a manifest that is not JSON, one that is
  // not a list, a record without its keys, a missing file.
  const Bytes header = Bytes(MAGIC) + '\x0C';
  // Wraps the text in a sound set of one stream, with the length taken from the text, so that only
  // the manifest's content can be the reason for a refusal.
  auto with_manifest = [&](const Bytes& text) {
    return header + vi(1) + vi(8) + "manifest" + '\x02' + vi(text.size()) + text;
  };
  EXPECT_THROW(bundle::list_entries(dir.write("nm", header + vi(1) + vi(2) + "e0" + '\x02' + vi(0))), QV5Error);
  // Text that does not parse keeps the JSON error type. Text that parses but has the wrong shape,
  // as in the next two cases, is a QV5Error.
  EXPECT_THROW(bundle::list_entries(dir.write("nj", with_manifest("[{"))), JSONDecodeError);
  EXPECT_THROW(bundle::list_entries(dir.write("nl", with_manifest("{}"))), QV5Error);
  EXPECT_THROW(bundle::list_entries(dir.write("nk", with_manifest("[{\"name\": \"a\"}]"))), QV5Error);
  // A file that cannot be opened is an OSError, not a statement about its format.
  EXPECT_THROW(bundle::list_entries(dir.path("missing")), OSError);
  // The header promises 200 streams and the file ends there. The count is held against the input
  // size, so the refusal names the count and not a first stream that is absent.
  EXPECT_EQ(error_of<QV5Error>([&] { bundle::list_entries(dir.write("cut", header + vi(200))); }),
            "stream count exceeds input size");
  EXPECT_TRUE(tmp.entries().empty());
}

// Nothing covers bytes after the stream set: a bundle with more is refused by
// every read, before anything is written, in one sentence.
TEST(BundleFile, BytesAfterTheStreamSetAreRefusedByEveryRead) {
  TempDir dir;
  test::PrivateTmpdir tmp;
  ScopedCwd cwd(dir.dir());
  // Both bundles are valid as they stand, which the end of the test confirms, so the appended
  // bytes are the sole cause of the refusals.
  const Bytes sound = test::named_bundle({"a.txt"}, "alpha\n");
  const Bytes empty = test::bundle_bytes({}, {});
  struct Case {
    std::string name;
    Bytes bytes;
    // Names the exact number of extra bytes, with the singular for one: "1 byte follows" but "36
    // bytes follow".
    std::string message;
  } cases[] = {
      {"a byte appended", sound + "X", "corrupt bundle: 1 byte follows its data"},
      {"a zero byte appended", sound + '\0', "corrupt bundle: 1 byte follows its data"},
      {"a second bundle appended", sound + test::named_bundle({"b.txt"}, "beta\n"),
       "corrupt bundle: " + std::to_string(test::named_bundle({"b.txt"}, "beta\n").size()) + " bytes follow its data"},
      {"the same bundle twice", sound + sound, "corrupt bundle: " + std::to_string(sound.size()) + " bytes follow its data"},
      // What a trailer writer would add: still not the bundle that was written.
      {"a trailer appended", qv5::detail::append_integrity(sound, sound), "corrupt bundle: 36 bytes follow its data"},
      {"an empty bundle and a byte", empty + "X", "corrupt bundle: 1 byte follows its data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("b.qv5", c.bytes);
    EXPECT_EQ(error_of<QV5Error>([&] { bundle::list_entries("b.qv5"); }), c.message);
    EXPECT_EQ(error_of<QV5Error>([&] { bundle::extract("b.qv5", "out"); }), c.message);
    EXPECT_EQ(error_of<QV5Error>([&] { bundle::check("b.qv5"); }), c.message);
    EXPECT_EQ(error_of<QV5Error>([&] { decompress("b.qv5", "out"); }), c.message);
    EXPECT_EQ(error_of<QV5Error>([&] { bundle::subset("b.qv5", "s.qv5", {int64_t(0)}, true); }), c.message);
    // Neither "out" nor "s.qv5" may exist after the five calls, so each of them refuses before it
    // creates its output.
    EXPECT_EQ(tree("."), std::vector<std::string>{"b.qv5"});
  }
  // The sound ones read.
  write_file("b.qv5", sound);
  EXPECT_EQ(bundle::list_entries("b.qv5").size(), 1u);
  write_file("b.qv5", empty);
  EXPECT_EQ(bundle::check("b.qv5"), "0 entries byte-exact");
  EXPECT_TRUE(tmp.entries().empty());
}

// ------------------------------------------------------------ creation

TEST(BundleCreate, RoundTripKeepsQueryableAndRawFallbackEntries) {
  TempDir dir;
  test::PrivateTmpdir tmp;
  ScopedCwd cwd(dir.dir());
  const Bytes csv = test::small_csv(), log = test::short_log();
  write_file("t.csv", csv);
  write_file("app.log", log);
  // The same bytes as t.csv under another name, for comparing the two records below.
  write_file("u.csv", csv);
  write_file("empty.txt", "");
  // An empty file goes to the log codec, when this build has it.
  const bool with_empty = test::has_codec("log");
  std::vector<std::string> inputs{"t.csv", "app.log", "u.csv"};
  if (with_empty) inputs.push_back("empty.txt");

  std::vector<EntryRecord> recs;
  const std::string out = test::capture_stdout([&] { recs = bundle::create("b.qv5", inputs); });
  ASSERT_EQ(recs.size(), inputs.size());
  const auto opened = bundle::detail::open("b.qv5");
  // Entry streams are called "e" and their position in the input list, and the manifest comes
  // after the last of them.
  std::vector<std::string> keys{"e0", "e1", "e2"};
  if (with_empty) keys.push_back("e3");
  keys.push_back("manifest");
  EXPECT_EQ(opened.streams.keys(), keys);
  EXPECT_EQ(opened.streams.at("manifest"), bundle::detail::manifest_text(recs));
  // With the line above, this ties three things together: the records create returns, the text
  // stored in the file and what a later read gives back.
  EXPECT_EQ(bundle::list_entries("b.qv5"), recs);

  // The table stays queryable inside the bundle; the short log takes the
  // raw fallback while its record names the codec auto-selection chose.
  EXPECT_EQ(recs[0].name, "t.csv");
  EXPECT_EQ(recs[0].codec, "qcolumnar");
  // The fifth byte of an entry's container tells which codec made it: 7 for this table, 0xFF for
  // the log below.
  EXPECT_EQ(opened.streams.at("e0")[4], '\x07');
  EXPECT_EQ(recs[1].name, "app.log");
  EXPECT_EQ(opened.streams.at("e1")[4], '\xFF');
  // Whichever log codec wins the bake-off on this build.
  EXPECT_EQ(recs[1].codec, auto_select("app.log").domain);
  // The same bytes make the same record under their own name.
  EXPECT_EQ(recs[2].name, "u.csv");
  // Puts the first name into the third record, so the comparison covers the four other fields:
  // size, digest, codec and stored length.
  EXPECT_EQ((EntryRecord{"t.csv", recs[2].size, recs[2].sha256, recs[2].codec, recs[2].qv5_bytes}), recs[0]);
  if (with_empty) {
    EXPECT_EQ(recs[3].size, 0);
    EXPECT_EQ(recs[3].sha256, sha256_hex(""));
  }
  // qv5_bytes counts the entry's container as it is once read out of the bundle, not the space its
  // stream takes in the file.
  for (size_t i = 0; i < recs.size(); ++i)
    EXPECT_EQ(recs[i].qv5_bytes, static_cast<int64_t>(opened.streams.at("e" + std::to_string(i)).size()));

  // The total on the left adds up the original sizes. The figure on the right is the size of the
  // bundle file, manifest and stream headers included, so it is not the sum of the qv5_bytes shown
  // above it.
  int64_t total = 0;
  std::string expected;
  for (const EntryRecord& r : recs) {
    expected += "  + " + r.name + ": " + group_digits(r.size) + " -> " + group_digits(r.qv5_bytes) + " B (" +
                r.codec + ")\n";
    total += r.size;
  }
  expected += "bundle: " + std::to_string(recs.size()) + " entries, " + group_digits(total) + " -> " +
              group_digits(static_cast<int64_t>(*file_size("b.qv5"))) + " B\n";
  EXPECT_EQ(out, expected);

  std::vector<std::string> written;
  test::capture_stdout([&] { written = bundle::extract("b.qv5", "x"); });
  std::vector<std::string> dests{"x/t.csv", "x/app.log", "x/u.csv"};
  if (with_empty) dests.push_back("x/empty.txt");
  // Paths are returned in the order of the records.
  EXPECT_EQ(written, dests);
  EXPECT_EQ(read_file("x/t.csv"), csv);
  EXPECT_EQ(read_file("x/app.log"), log);
  EXPECT_EQ(read_file("x/u.csv"), csv);
  if (with_empty) {
    EXPECT_EQ(read_file("x/empty.txt"), "");
  }

  // The engine hands a bundle to the library's extraction.
  EXPECT_EQ(test::lines_of(test::capture_stdout([&] { decompress("b.qv5", "y"); })).back(),
            "[bundle] extracted " + std::to_string(recs.size()) + " entries -> y");
  EXPECT_EQ(read_file("y/app.log"), log);

  // An empty input list is accepted and gives a bundle that holds just the manifest.
  const std::string empty_out = test::capture_stdout([&] { bundle::create("e.qv5", {}); });
  EXPECT_EQ(empty_out, "bundle: 0 entries, 0 -> " + std::to_string(*file_size("e.qv5")) + " B\n");
  EXPECT_EQ(bundle::detail::open("e.qv5").streams.keys(), std::vector<std::string>{"manifest"});
  // Quiet drops the total as well as the entry lines.
  EXPECT_EQ(test::capture_stdout([&] { bundle::create("q.qv5", {"app.log"}, /*quiet=*/true); }), "");
  EXPECT_TRUE(tmp.entries().empty());
}

TEST(BundleCreate, EntryNamesFollowTheWorkingDirectory) {
  TempDir dir;
  test::PrivateTmpdir tmp;
  // "w" becomes the working directory and "x" lies beside it, so the cases have inputs on both
  // sides of that border.
  fs::create_directories(dir.path("w/sub"));
  fs::create_directories(dir.path("x"));
  write_file(dir.path("w/d.txt"), test::sshd_log(2, 1));
  write_file(dir.path("w/sub/c.txt"), test::sshd_log(2, 2));
  write_file(dir.path("x/b.csv"), test::small_csv(20));
  ScopedCwd cwd(dir.path("w"));
  // Below the working directory an entry is named by its path from there, with "." and ".."
  // resolved: "sub/../d.txt" becomes "d.txt", and the absolute path of w/sub/c.txt becomes
  // "sub/c.txt". An input elsewhere keeps its file name alone.
  struct Case {
    std::string input, name;
  } cases[] = {
      {"./d.txt", "d.txt"},
      {"../x/b.csv", "b.csv"},
      {dir.path("w/sub/c.txt"), "sub/c.txt"},
      {"sub/../d.txt", "d.txt"},
      {dir.path("x/b.csv"), "b.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The output is the same file each time, so a bundle already there is replaced without
    // complaint.
    EXPECT_EQ(bundle::create("n.qv5", {c.input}, true).at(0).name, c.name);
  }
  EXPECT_TRUE(tmp.entries().empty());
}

// Two inputs that would share an entry name would come back as one file: the
// pair is refused, naming both, before anything is compressed or written.
TEST(BundleCreate, ANameTwiceIsRefusedNamingBothInputs) {
  TempDir dir;
  test::PrivateTmpdir tmp;
  fs::create_directories(dir.path("w/sub"));
  fs::create_directories(dir.path("dA"));
  fs::create_directories(dir.path("dB"));
  // The two files differ in their rows, so keeping one of them would lose data.
  write_file(dir.path("dA/d.csv"), "id,v\n1,a\n2,b\n");
  write_file(dir.path("dB/d.csv"), "id,v\n3,c\n4,d\n");
  write_file(dir.path("w/t.csv"), test::small_csv(20));
  write_file(dir.path("w/app.log"), test::short_log());
  write_file(dir.path("w/out.qv5"), "old");
  ScopedCwd cwd(dir.path("w"));
  struct Case {
    std::vector<std::string> inputs;
    // The inputs as they were typed, since the message quotes them that way, and then the entry
    // name they share.
    std::string first, second, name;
  } cases[] = {
      // Outside the working directory an entry is named by its file name.
      {{"../dA/d.csv", "../dB/d.csv"}, "../dA/d.csv", "../dB/d.csv", "d.csv"},
      {{"t.csv", "t.csv"}, "t.csv", "t.csv", "t.csv"},
      {{"t.csv", "app.log", "./t.csv"}, "t.csv", "./t.csv", "t.csv"},
      {{"app.log", "sub/../app.log"}, "app.log", "sub/../app.log", "app.log"},
      {{dir.path("w/t.csv"), "t.csv"}, dir.path("w/t.csv"), "t.csv", "t.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputs.back());
    std::string message;
    // error_of is of no use here because it throws the captured text away, and this test has to
    // show that there was none.
    const std::string out = test::capture_stdout([&] {
      try {
        bundle::create("out.qv5", c.inputs);
      } catch (const QV5Error& e) {
        message = e.what();
      }
    });
    EXPECT_EQ(message, "cannot bundle " + py_repr_str(c.first) + " and " + py_repr_str(c.second) +
                           " together: both would be named " + py_repr_str(c.name) + " in the bundle");
    EXPECT_EQ(out, "");  // no entry was compressed
    EXPECT_EQ(read_file("out.qv5"), "old");
    // The old output is still there and no partly written file stands beside it.
    EXPECT_EQ(tree("."), (std::vector<std::string>{"app.log", "out.qv5", "sub", "t.csv"}));
  }
  // Names of their own: the same bytes twice are two entries.
  write_file("sub/t.csv", read_file("t.csv"));
  EXPECT_EQ(bundle::create("out.qv5", {"../dA/d.csv", "t.csv", "sub/t.csv"}, true).size(), 3u);
  EXPECT_TRUE(tmp.entries().empty());
}

// A codec that encodes the file faithfully but appends to it meanwhile, or
// one whose decode gets the bytes wrong.
struct FaultyCodec : Codec {
  // Chooses between the two failures. True lets the input grow and decodes correctly; false leaves
  // the input alone and makes decode add a "?".
  bool grow_input = false;
  EncodeResult encode(const std::string& path, std::optional<int64_t>) override {
    EncodeResult r;
    r.original = read_file(path);
    // The bytes were read just above, so the encoding agrees with the old contents and decodes to
    // them; the change shows only when the file itself is looked at again. Other inputs are left
    // alone, so "ok.txt" passes before "grow.txt" is refused.
    if (grow_input && path.ends_with("grow.txt")) write_file(path, r.original + "!");
    r.streams.set("x", r.original);
    return r;
  }
  Bytes decode(const StreamMap& s) override { return grow_input ? s.at("x") : s.at("x") + "?"; }
};

// Puts the faulty codec under every domain the automatic choice can return.
struct EveryDomain {
  explicit EveryDomain(bool grow) {
    // Which codec the automatic choice takes depends on the file, so replacing a single domain
    // might leave the real codec in use.
    for (const auto& [domain, id] : CODEC_ID)
      guards.push_back(std::make_unique<test::ScopedCodec>(domain, [grow](const CodecOptions&) {
        auto c = std::make_unique<FaultyCodec>();
        // The flag is captured by value because this function is called later, when the
        // constructor and its parameter are gone.
        c->grow_input = grow;
        return std::unique_ptr<Codec>(std::move(c));
      }));
  }
  // The replacements are held as long as this object lives, which is why the tests create it in a
  // block of its own. Through the pointers the guards keep their addresses while the vector grows.
  std::vector<std::unique_ptr<test::ScopedCodec>> guards;
};

TEST(BundleCreate, RefusedRunsWriteNothingAndLeaveNoTempFile) {
  TempDir dir;
  test::PrivateTmpdir tmp;
  ScopedCwd cwd(dir.dir());
  write_file("ok.txt", test::sshd_log(2));
  // A lone E9 byte is Latin-1, not UTF-8, so this is a valid file name on Linux but not a valid
  // entry name.
  write_file("caf\xE9.txt", "latin\n");
  write_file("grow.txt", "grows\n");
  fs::create_directories("adir");
  write_file("out.qv5", "old");

  // A good input goes first, so the refusal concerns the second one. Only OSError is turned into
  // text; another exception type escapes and fails the test.
  auto fnf = [&](const std::string& input) {
    try {
      bundle::create("out.qv5", {"ok.txt", input}, true);
    } catch (const OSError& e) {
      return error_sentence(e);
    }
    return std::string("no error");
  };
  EXPECT_EQ(fnf("adir"), "adir: is a folder");
  EXPECT_EQ(fnf("missing.txt"), "missing.txt: no such file");
  // It exists and can be opened, yet has no fixed size or contents, so existence alone does not
  // qualify an input.
  EXPECT_EQ(fnf("/dev/null"), "/dev/null: not a regular file");
  EXPECT_EQ(error_of<QV5Error>([&] { bundle::create("out.qv5", {"ok.txt", "caf\xE9.txt"}, true); }),
            "cannot bundle b'caf\\xe9.txt': its entry name b'caf\\xe9.txt' is not valid UTF-8");
  {
    EveryDomain grow(true);
    // "grows\n" is 6 bytes and the codec adds one "!", hence the 6 and 7 in the message.
    EXPECT_EQ(error_of<InputChanged>([&] { bundle::create("out.qv5", {"ok.txt", "grow.txt"}, true); }),
              "grow.txt changed while it was compressed (grew from 6 B to 7 B); nothing was written");
  }
  {
    EveryDomain broken(false);
    // A value that no expected exit uses, so the check below also fails when no ExitRequest is
    // thrown.
    int status = -1;
    const std::string out = test::capture_stdout([&] {
      try {
        bundle::create("out.qv5", {"ok.txt"}, true);
      } catch (const ExitRequest& e) {
        status = e.status;
      }
    });
    EXPECT_EQ(status, 2);
    // The run was asked to be quiet, yet this report is printed all the same.
    EXPECT_NE(out.find("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch"), std::string::npos);
  }
  // Holds after all the refusals above, since each of them was given the same output path.
  EXPECT_EQ(read_file("out.qv5"), "old");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.dir())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"adir", "caf\xE9.txt", "grow.txt", "ok.txt", "out.qv5"}));
  EXPECT_TRUE(tmp.entries().empty());
}

// ------------------------------------------------------------ extraction

TEST(BundleExtract, UnsafeNamesAreRefusedAndNothingLandsOutside) {
  TempDir dir;
  test::PrivateTmpdir tmp;
  const std::string out = dir.path("out"), outside = dir.path("outside");
  // Two real directories and four links: to a directory outside, to a file outside that does not
  // exist, to a directory inside and to a file inside.
  fs::create_directories(out + "/real");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, out + "/link");
  // The target is absent, so a test that follows links would find nothing at out/f, while a write
  // through it would create a file outside.
  fs::create_symlink(outside + "/target", out + "/f");
  fs::create_directory_symlink(out + "/real", out + "/inner");
  // A link to a file inside the output directory is not written through
  // either: its target keeps its bytes.
  write_file(out + "/real/kept.txt", "kept\n");
  fs::create_symlink(out + "/real/kept.txt", out + "/f.txt");

  // The list covers names that climb out, names that stand for no file, an absolute path elsewhere
  // and names that pass through or end at a link.
  for (const std::string& name : {std::string("../b"), std::string("a/../../b"), std::string(""),
                                  std::string("."), outside + "/abs", std::string("link/x.txt"),
                                  std::string("link/../../outside/y"), std::string("f"),
                                  std::string("inner/../../outside/z"), std::string("inner/d.txt"),
                                  std::string("f.txt")}) {
    SCOPED_TRACE(name);
    const std::string b = dir.write("u.qv5", test::named_bundle({name}, "data\n"));
    // A link at the destination is named in the refusal.
    const std::map<std::string, std::string> links = {
        {"link/x.txt", "link"}, {"f", "f"}, {"inner/d.txt", "inner"}, {"f.txt", "f.txt"}};
    // Names not in the map are refused for their text alone. "link/../../outside/y" is one of
    // them: its first \"..\" cancels "link", the second leaves the output directory, so the
    // message mentions no link.
    const auto link = links.find(name);
    EXPECT_EQ(error_of<QV5Error>([&] { bundle::extract(b, out); }),
              "unsafe entry path " + py_repr_str(name) +
                  (link == links.end() ? "" : ": " + py_repr_str(out + "/" + link->second) + " is a symbolic link"));
    // Checked after each name, so a stray file is reported under the name that caused it.
    EXPECT_TRUE(fs::is_empty(outside));
  }
  EXPECT_EQ(read_file(out + "/real/kept.txt"), "kept\n");
  // Where "inner/d.txt" would have landed. The link is refused although its target lies inside the
  // output directory.
  EXPECT_FALSE(path_exists(out + "/real/d.txt"));

  // Accepted: a name that stays inside lexically, an absolute name inside,
  // an output directory written with a trailing separator, an existing
  // file (replaced).
  write_file(out + "/old.txt", "old contents, longer\n");
  // dest is the path reported to the caller and lands is the file that gets written. They differ
  // for "a/../b.csv", which is reported with its ".." but written to out/b.csv.
  struct Ok {
    std::string outdir, name, dest, lands;
  } oks[] = {
      {out, "a/../b.csv", out + "/a/../b.csv", out + "/b.csv"},
      {out, out + "/abs/in.txt", out + "/abs/in.txt", out + "/abs/in.txt"},
      {out + "/", "c.txt", out + "/c.txt", out + "/c.txt"},
      {out, "old.txt", out + "/old.txt", out + "/old.txt"},
      {"/", dir.path("rooted.txt"), dir.path("rooted.txt"), dir.path("rooted.txt")},
  };
  for (const Ok& ok : oks) {
    SCOPED_TRACE(ok.name);
    const std::string b = dir.write("s.qv5", test::named_bundle({ok.name}, "safe\n"));
    std::vector<std::string> written;
    // With "/" as output directory an absolute name counts as inside it, and the returned path
    // must not begin with two slashes.
    test::capture_stdout([&] { written = bundle::extract(b, ok.outdir, std::nullopt, true); });
    EXPECT_EQ(written, std::vector<std::string>{ok.dest});
    EXPECT_EQ(read_file(ok.lands), "safe\n");
  }
  EXPECT_FALSE(path_exists(out + "/a"));  // a name with ".." makes no detour directory
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(tmp.entries().empty());
}

TEST(BundleExtract, ChecksSelectionAndFailures) {
  TempDir dir;
  test::PrivateTmpdir tmp;
  const Bytes a = "alpha\n", b = "beta\n";
  auto rec = [](const std::string& name, BytesView data, const Bytes& inner) {
    return EntryRecord{name, static_cast<int64_t>(data.size()), sha256_hex(data), "log",
                       static_cast<int64_t>(inner.size())};
  };
  const Bytes ia = test::stored_container(a), ib = test::stored_container(b);
  // "b.txt" and "dir/b.txt" hold the same data under the same file name, so only a comparison of
  // the whole name can tell them apart.
  const std::string good = dir.write(
      "g.qv5", test::bundle_bytes({ia, ib, ia, ib}, {rec("a.txt", a, ia), rec("b.txt", b, ib),
                                                    rec("c.txt", a, ia), rec("dir/b.txt", b, ib)}));

  // Selection by name: the record with that name, compared exactly; quiet
  // drops only the "  = " line.
  std::vector<std::string> written;
  std::string out = test::capture_stdout([&] { written = bundle::extract(good, dir.path("o1"), "b.txt"); });
  EXPECT_EQ(written, std::vector<std::string>{dir.path("o1") + "/b.txt"});
  // Two lines from the decompression and the "  = " line; the quiet call below gives two.
  EXPECT_EQ(test::lines_of(out).size(), 3u);
  out = test::capture_stdout([&] { written = bundle::extract(good, dir.path("o1"), "dir/b.txt", true); });
  EXPECT_EQ(written, std::vector<std::string>{dir.path("o1") + "/dir/b.txt"});
  EXPECT_EQ(test::lines_of(out).size(), 2u);
  // The two calls share one output directory, and it holds just the two chosen entries and the
  // folder one of them needs.
  EXPECT_EQ(tree(dir.path("o1")), (std::vector<std::string>{"b.txt", "dir", "dir/b.txt"}));

  // An absent name: the output directory is made, nothing else.
  EXPECT_EQ(error_of<KeyError>([&] { bundle::extract(good, dir.path("o2"), "zz"); }),
            "\"no entry named 'zz'\"");
  // The directory it made for the entry it could not find is gone again.
  EXPECT_FALSE(fs::exists(dir.path("o2")));

  // The cases fail at different checks. In the first the container decodes properly but the record
  // describes other data; in the second the entry is itself a bundle; in the third the container's
  // own trailer does not match its bytes.
  struct Bad {
    std::string name;
    Bytes file;
    std::string message;
  } bads[] = {
      {"tampered sha", test::bundle_bytes({ia}, {rec("a.txt", b, ia)}),
       "entry 'a.txt' failed manifest sha256"},
      {"nested bundle", test::bundle_bytes({Bytes(MAGIC) + '\x0C' + vi(0)}, {rec("a.txt", a, ia)}),
       "entry 'a.txt' holds a nested bundle"},
      {"inner trailer", test::bundle_bytes({test::stored_container(a).replace(6, 1, "A")}, {rec("a.txt", a, ia)}),
       "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered "
       "output); output discarded"},
  };
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.name);
    const std::string path = dir.write("bad.qv5", bad.file);
    EXPECT_EQ(error_of<QV5Error>([&] { bundle::extract(path, dir.path("o3")); }), bad.message);
    EXPECT_FALSE(path_exists(dir.path("o3/a.txt")));
  }
  // A record without its entry stream.
  const std::string short_b = dir.write("short.qv5", test::bundle_bytes({ia}, {rec("a.txt", a, ia), rec("c.txt", a, ia)}));
  // The manifest has two records and the bundle one entry stream. The first entry comes out, then
  // the stream named in the message is not found.
  EXPECT_EQ(error_of<KeyError>([&] { bundle::extract(short_b, dir.path("o4"), std::nullopt, true); }), "'e1'");
  EXPECT_FALSE(path_exists(dir.path("o4")));  // nor do the entries written before
  EXPECT_TRUE(tmp.entries().empty());
}

TEST(BundleExtract, NeverReplacesTheBundleItself) {
  TempDir dir;
  // The entry has the bundle's own file name, so extracting next to the bundle aims at the file
  // being read.
  const std::string b = dir.write("self.qv5", test::named_bundle({"self.qv5"}, "data\n"));
  const Bytes before = read_file(b);
  try {
    bundle::extract(b, dir.dir(), std::nullopt, true);
    FAIL() << "no error";
  } catch (const SameFileError& e) {
    EXPECT_EQ(std::string(e.what()), "output " + py_repr_str(dir.dir() + "/self.qv5") +
                                         " is the same file as input " + py_repr_str(b));
  }
  EXPECT_EQ(read_file(b), before);
  // Creation: the output is one of the inputs.
  write_file(dir.path("in.txt"), "x\n");
  // Replacing the output would destroy the one copy of the input, so the comparison must come
  // before anything is written.
  EXPECT_THROW(bundle::create(dir.path("in.txt"), {dir.path("in.txt")}, true), SameFileError);
  EXPECT_EQ(read_file(dir.path("in.txt")), "x\n");
}

// A bundle written before names had to differ (or by hand) may hold two
// entries that land on one file. No read writes one over the other: the run
// is refused before anything is made, naming the entry; the other entries,
// and a name that lands alone, still come out.
TEST(BundleExtract, TwoEntriesForOneFileAreRefusedBeforeAnythingIsMade) {
  TempDir dir;
  test::PrivateTmpdir tmp;
  ScopedCwd cwd(dir.dir());
  // The first two are equally long but differ in content, so reading a file back tells which entry
  // it came from.
  const Bytes a = "id,v\n1,a\n2,b\n", b = "id,v\n3,c\n4,d\n", c = "other\n";
  auto rec = [](const std::string& name, BytesView data, const Bytes& inner) {
    return EntryRecord{name, static_cast<int64_t>(data.size()), sha256_hex(data), "log",
                       static_cast<int64_t>(inner.size())};
  };
  const Bytes ia = test::stored_container(a), ib = test::stored_container(b), ic = test::stored_container(c);
  const std::string twice = "extracting both would write one over the other";
  struct Case {
    std::string first, second, message;
    // Left empty for pairs with equal names, where neither can be asked for alone.
    std::string lands;  // where the second one lands alone
  } cases[] = {
      {"d.csv", "d.csv", "two entries are named 'd.csv': " + twice, ""},
      {"sub/d.csv", "sub/d.csv", "two entries are named 'sub/d.csv': " + twice, ""},
      {"a/../d.csv", "d.csv", "entries 'a/../d.csv' and 'd.csv' are written to the same file: " + twice, "d.csv"},
      {"./d.csv", "d.csv", "entries './d.csv' and 'd.csv' are written to the same file: " + twice, "d.csv"},
      {"sub/d.csv", "sub//d.csv", "entries 'sub/d.csv' and 'sub//d.csv' are written to the same file: " + twice,
       "sub/d.csv"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.first + " / " + k.second);
    // Another entry lies between the two, so the clash has to be found among all the records and
    // not just between neighbours.
    write_file("dup.qv5", test::bundle_bytes({ia, ic, ib}, {rec(k.first, a, ia), rec("other.txt", c, ic),
                                                           rec(k.second, b, ib)}));
    // Every road that writes or vouches for the entries by their names.
    EXPECT_EQ(error_of<QV5Error>([&] { bundle::extract("dup.qv5", "out"); }), k.message);
    EXPECT_EQ(error_of<QV5Error>([&] { decompress("dup.qv5", "out"); }), k.message);
    EXPECT_EQ(error_of<QV5Error>([&] { bundle::verify("dup.qv5"); }), k.message);
    if (k.first == k.second) {
      // Asked for by that name, both would come: refused as well.
      EXPECT_EQ(error_of<QV5Error>([&] { bundle::extract("dup.qv5", "out", k.first); }), k.message);
      // A position names its entry by its name: the subset takes neither,
      // never the other entry's bytes in its place.
      EXPECT_EQ(error_of<QV5Error>([&] { bundle::subset("dup.qv5", "s.qv5", {int64_t(0)}, true); }), k.message);
    } else {
      // The names differ as text although they lead to one file, so asking for the second selects
      // a single record, and its bytes are the ones found.
      test::capture_stdout([&] { bundle::extract("dup.qv5", "one", k.second, true); });
      EXPECT_EQ(read_file("one/" + k.lands), b);
      fs::remove_all("one");
    }
    // No output directory and no subset file may remain from the refused calls.
    EXPECT_EQ(tree("."), std::vector<std::string>{"dup.qv5"});
    // The names that land alone still come out, and list shows every record.
    test::capture_stdout([&] { bundle::extract("dup.qv5", "out", "other.txt", true); });
    EXPECT_EQ(read_file("out/other.txt"), c);
    fs::remove_all("out");
    // Listing writes nothing, so the clash is no reason for it to refuse.
    EXPECT_EQ(bundle::list_entries("dup.qv5").size(), 3u);
  }
  // An output directory that was already there keeps what it held.
  fs::create_directories("kept");
  write_file("kept/d.csv", "mine\n");
  write_file("dup.qv5", test::bundle_bytes({ia, ib}, {rec("d.csv", a, ia), rec("d.csv", b, ib)}));
  EXPECT_THROW(bundle::extract("dup.qv5", "kept"), QV5Error);
  // The folder was not made by this run, so the refusal must leave both it and its file as they
  // were.
  EXPECT_EQ(tree("kept"), std::vector<std::string>{"d.csv"});
  EXPECT_EQ(read_file("kept/d.csv"), "mine\n");
  EXPECT_TRUE(tmp.entries().empty());
}

// ------------------------------------------------------------ verify and subset

TEST(BundleVerifySubset, DotDotNamesAsExtractionWritesThem) {
  TempDir dir;
  test::PrivateTmpdir tmp;
  ScopedCwd cwd(dir.dir());
  // The name climbs out of "a" again and stays inside the output directory, so extraction accepts
  // it.
  write_file("src.qv5", test::named_bundle({"a/../b.csv"}, "x,y\n1,2\n"));
  std::vector<std::string> names;
  test::capture_stdout([&] { names = bundle::subset("src.qv5", "sub.qv5", {int64_t(0)}, true); });
  // The returned names are those of the source bundle, while the new bundle records the resolved
  // name, as the listing below shows.
  EXPECT_EQ(names, std::vector<std::string>{"a/../b.csv"});
  const auto listed = bundle::list_entries("sub.qv5");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "b.csv");
  EXPECT_EQ(listed[0].sha256, sha256_hex("x,y\n1,2\n"));
  EXPECT_TRUE(tmp.entries().empty());
}


TEST(BundleVerifySubset, VerifyAndSelectors) {
  TempDir dir;
  test::PrivateTmpdir tmp;
  ScopedCwd cwd(dir.dir());
  write_file("a.txt", test::sshd_log(2, 1));
  write_file("b.txt", test::sshd_log(2, 2));
  write_file("c.txt", test::sshd_log(2, 3));
  test::capture_stdout([&] { bundle::create("src.qv5", {"a.txt", "b.txt", "c.txt"}, true); });
  test::capture_stdout([&] { bundle::create("empty.qv5", {}, true); });

  // The result pairs the verdict with a sentence; with no entries to check the verdict is true.
  EXPECT_EQ(bundle::verify("empty.qv5"), std::make_pair(true, std::string("0 entries byte-exact")));
  std::pair<bool, std::string> v;
  const std::string out = test::capture_stdout([&] { v = bundle::verify("src.qv5"); });
  EXPECT_EQ(v, std::make_pair(true, std::string("3 entries byte-exact")));
  EXPECT_EQ(test::lines_of(out).size(), 6u);  // the engine's two lines per entry, no "  = " line

  std::vector<std::string> names;
  // Numbers are positions, and negative ones count from the end: with three entries, -1 is
  // position 2, "c.txt".
  test::capture_stdout([&] { names = bundle::subset("src.qv5", "sub.qv5", {int64_t(0), int64_t(-1)}, true); });
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "c.txt"}));
  auto listed = bundle::list_entries("sub.qv5");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "a.txt");
  // The digest is compared as well as the name, to show that the right entry's bytes came along.
  EXPECT_EQ(listed[1].sha256, sha256_hex(test::sshd_log(2, 3)));

  test::capture_stdout([&] { names = bundle::subset("src.qv5", "one.qv5", {int64_t(1)}, true); });
  EXPECT_EQ(names, std::vector<std::string>{"b.txt"});
  // The text "1" is a name, which no entry carries.
  EXPECT_EQ(error_of<KeyError>([&] { bundle::subset("src.qv5", "no.qv5", {std::string("1")}, true); }),
            "\"no entry named '1'\"");
  // The selector is resolved before the output is written, so an unknown name leaves no file.
  EXPECT_FALSE(path_exists("no.qv5"));
  EXPECT_TRUE(tmp.entries().empty());
  // An entry chosen twice would be two entries under one name.
  EXPECT_TRUE(error_of<QV5Error>([&] { bundle::subset("src.qv5", "no.qv5", {int64_t(1), std::string("b.txt")}, true); })
                  .ends_with(" together: both would be named 'b.txt' in the bundle"));
  EXPECT_FALSE(path_exists("no.qv5"));
  EXPECT_TRUE(tmp.entries().empty());
  // With three entries the valid positions run from -3 to 2, so these are the first ones beyond
  // each end. The valid 0 in front of them must not lead to a partial subset.
  for (int64_t k : {int64_t(3), int64_t(-4)})
    EXPECT_EQ(error_of<IndexError>([&] { bundle::subset("src.qv5", "no.qv5", {int64_t(0), k}, true); }),
              "list index out of range");
  EXPECT_FALSE(path_exists("no.qv5"));
  EXPECT_TRUE(tmp.entries().empty());
}

// ------------------------------------------------------------ damaged bundles

TEST(BundleMutation, DamagedBundlesEndInALibraryError) {
  TempDir dir;
  test::PrivateTmpdir tmp;
  ScopedCwd cwd(dir.dir());
  write_file("t.csv", test::small_csv(60));
  write_file("app.log", test::short_log());
  test::capture_stdout([&] { bundle::create("good.qv5", {"t.csv", "app.log"}, true); });
  const Bytes good = read_file("good.qv5");
  // Used with at() below: a file under a name that is not in the map throws and fails the test,
  // just as wrong contents do.
  const std::map<std::string, Bytes> originals{{"t.csv", read_file("t.csv")}, {"app.log", read_file("app.log")}};

  size_t errors = 0, runs = 0;
  for (const Bytes& m : test::mutated_copies(good, 11, 3, "tail")) {
    ++runs;
    write_file("m.qv5", m);
    try {
      bundle::list_entries("m.qv5");
    } catch (const Error&) {
    }
    // Captured by hand because either result is acceptable here, whereas error_of reports a
    // failure when nothing is thrown.
    testing::internal::CaptureStdout();
    try {
      bundle::extract("m.qv5", "out", std::nullopt, true);
    } catch (const Error&) {
      ++errors;
    }
    testing::internal::GetCapturedStdout();
    // Whatever was written is exact and inside the output directory.
    if (path_exists("out")) {
      // Extraction that fails half-way and extraction that succeeds are held to the same rule for
      // the files found.
      for (const std::string& f : tree("out")) EXPECT_EQ(read_file("out/" + f), originals.at(f)) << f;
    }
    // Removed after each copy, so files from one round are not judged as the output of the next.
    fs::remove_all("out");
    // Stops at the first stray file, since it would still be there and fail every later round as
    // well.
    ASSERT_EQ(tree("."), (std::vector<std::string>{"app.log", "good.qv5", "m.qv5", "t.csv"}));
    ASSERT_TRUE(tmp.entries().empty());
  }
  // Guards against a loop that passes because hardly any copy was refused. The division rounds
  // down, so of 7 copies at least 4 must fail; a copy that still extracts is accepted if its files
  // are exact.
  EXPECT_GT(errors, runs / 2);
}

}  // namespace
}  // namespace qv5
