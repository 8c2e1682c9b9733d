// Every road that opens a bundle, run as built, over the same bundles: one
// with a byte appended, one with a second bundle appended, one that holds a
// name twice. Bytes after the stream set are refused on every road, in the
// road's own frame around one sentence; no road writes one entry over
// another; the roads that write bundles refuse a name twice. A program or a
// subcommand that reaches bundles without a row here fails the test.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "core/sha256.hpp"
#include "tests/archive/bundle/support.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;

namespace qv5 {
namespace {

const std::string kBin = QV5_BIN_DIR;
const std::string kLib = QV5_LIB_DIR;
const std::string kPdf = std::string(QV5_SOURCE_DIR) + "/tests/data/page/three_pages.pdf";

// A road that reads a bundle: "{}" in its arguments stands for the bundle,
// "{out}" for an output path that must stay absent when the road refuses.
struct Road {
  std::string program;  // under the program directory
  std::vector<std::string> args;
  // What the road says on standard error when it refuses `file` for
  // `reason`, the reader's sentence.
  std::function<std::string(const std::string& file, const std::string& reason)> refusal;
  // Whether the road reads the entries by their names, so that two entries
  // under one name are refused; the others answer for both (a listing shows
  // both records, a page reads each document under a name of its own).
  bool by_name = true;
};

std::string not_valid(const std::string&, const std::string& reason) {
  return "error: not a valid QV-5 file (" + reason + ")\n";
}

std::string page_damaged(const std::string& file, const std::string&) {
  return "error: " + file + ": not a valid QV-5 file (it is damaged, cut short or another kind of file): no page is "
                            "built from it\n";
}

const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"qv5_bundle",
       {"list", "{}"},
       [](const std::string& file, const std::string&) {
         return "error: " + file + ": not a valid QV-5 bundle (it is damaged, cut short or another kind of file)\n";
       },
       /*by_name=*/false},
      {"qv5_bundle", {"extract", "{}", "-C", "{out}"}, not_valid},
      {"qv5_bundle", {"verify", "{}"}, not_valid},
      {"qv5",
       {"decompress", "{}", "{out}"},
       [](const std::string&, const std::string& reason) {
         return "error: not a valid QV-5 file (QV5Error: " + reason + ")\n";
       }},
      {"qv5",
       {"integrity", "{}"},
       [](const std::string& file, const std::string&) {
         return file + ": INTEGRITY FAIL \u2014 file is corrupt or not decodable (its manifest or an entry does not "
                       "read back as the manifest records it)\n";
       }},
      // The page says a damaged bundle as it says every damaged container.
      {"qv5", {"page", "{}", "{out}"}, page_damaged, /*by_name=*/false},
      {"qv5_page", {"{}", "{out}"}, page_damaged, /*by_name=*/false},
  };
  return all;
}

// The roads that write a bundle, given their output and inputs.
struct Writer {
  std::string program;
  std::vector<std::string> words;  // before the output
};
const Writer kWriters[] = {{"qv5_bundle", {"create"}}, {"qv5", {"bundle"}}};

// What reaches bundles without being a road of its own, and why.
const std::map<std::string, std::string> kNoRoad = {
    // qv5 subcommands
    {"qv5 compress", "a bundle given is bytes to compress, never opened"},
    {"qv5 verify", "checks a compression of its input, a bundle is bytes to it"},
    {"qv5 bench", "compresses its input, a bundle is bytes to it"},
    {"qv5 query", "refuses a bundle by its codec id before reading it"},
    {"qv5 sql", "refuses a bundle by its codec id before reading it"},
    {"qv5 info", "shows the header alone and vouches for nothing inside"},
    {"qv5 arrow", "refuses a bundle as not queryable before reading it"},
    {"qv5 migrate", "migrates folders of originals, never opens a container"},
    {"qv5 vendrel-ai", "an optional engine of its own"},
    {"qv5 audit", "an optional engine of its own"},
    {"qv5 media", "reads media containers only"},
    {"qv5 optimize", "reads .qv5o columns only"},
    {"qv5 video", "reads video containers only"},
    {"qv5 fetch", "compresses what it fetches"},
    {"qv5 condition-monitor", "an optional engine of its own"},
    {"qv5 risk-tape", "an optional engine of its own"},
    {"qv5 evidence-capsule", "an optional engine of its own"},
    {"qv5 vault", "reads its own vault files"},
    // programs that load a bundle-reading library
    {"qv5_desktop", "its page upload is qv5_page's build: the qv5_page row"},
};

// The subcommands a program lists in its usage line ("{a,b,c}").
std::vector<std::string> subcommands(const std::string& program) {
  const test::ProgramResult help = test::run_program(kBin + "/" + program, {"--help"});
  const size_t open = help.out.find('{'), close = help.out.find('}', open);
  if (help.status != 0 || open == std::string::npos || close == std::string::npos) {
    ADD_FAILURE() << program << " --help shows no subcommands: " << help.out << help.err;
    return {};
  }
  std::vector<std::string> out;
  const std::string list = help.out.substr(open + 1, close - open - 1);
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// The programs of the build that name a library reading bundles (linked or
// loaded by name): the bundle library, and the libraries that use it.
std::set<std::string> programs_reaching_bundles() {
  const std::vector<std::string> libraries = {"qv5_bundle", "qv5_page", "qv5_cli_more"};
  for (const std::string& lib : libraries)
    EXPECT_TRUE(fs::exists(kLib + "/lib" + lib + ".so")) << lib;
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(kBin)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.ends_with("_tests") || name.find('.') != std::string::npos) continue;
    if ((e.status().permissions() & fs::perms::owner_exec) == fs::perms::none) continue;
    const Bytes bytes = read_file(e.path().string());
    for (const std::string& lib : libraries)
      if (bytes.find(lib) != std::string::npos) out.insert(fs::relative(e.path(), kBin).string());
  }
  return out;
}

class BundleRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(kPdf, path("m.pdf"));
    write_file(path("t.csv"), test::small_csv(40));
    test::ScopedCwd cwd(dir_.dir());
    test::capture_stdout([] { bundle::create("sound.qv5", {"m.pdf", "t.csv"}, true); });
  }
  void TearDown() override { EXPECT_TRUE(tmp_.entries().empty()); }

  test::ProgramResult run(const std::string& program, const std::vector<std::string>& args) {
    return test::run_program(kBin + "/" + program, args, dir_.dir(), {"TMPDIR=" + tmp_.dir()});
  }
  std::string path(const std::string& name) const { return dir_.path(name); }

  test::TempDir dir_;
  test::TempDir tmp_{"qv5-bundle-tmpdir-"};
};

TEST_F(BundleRoads, EveryRoadRefusesAppendedBytesAndWritesNoEntryOverAnother) {
  const Bytes sound = read_file(path("sound.qv5"));
  const Bytes pdf = read_file(path("m.pdf"));
  const Bytes other = pdf + "% a second revision\n";  // still a PDF, other bytes
  const Bytes inner_a = test::stored_container(pdf), inner_b = test::stored_container(other);
  auto rec = [](BytesView data, const Bytes& inner) {
    return bundle::EntryRecord{"m.pdf", static_cast<int64_t>(data.size()), sha256_hex(data), "log",
                               static_cast<int64_t>(inner.size())};
  };
  struct Case {
    std::string name, file;
    Bytes bytes;
    std::string reason;  // empty: every road answers with status 0
    bool read_by_name = false;  // refused only by the roads that read by name
  } cases[] = {
      {"sound", "sound.qv5", sound, ""},
      {"a byte appended", "plus1.qv5", sound + "X", "corrupt bundle: 1 byte follows its data"},
      {"a second bundle appended", "plus2.qv5", sound + sound,
       "corrupt bundle: " + std::to_string(sound.size()) + " bytes follow its data"},
      {"a name twice", "dup.qv5", test::bundle_bytes({inner_a, inner_b}, {rec(pdf, inner_a), rec(other, inner_b)}),
       "two entries are named 'm.pdf': extracting both would write one over the other", true},
  };

  std::set<std::string> covered;
  for (const Road& road : roads()) {
    covered.insert(road.program + " " + road.args[0]);
    for (const Case& c : cases) {
      std::vector<std::string> args;
      for (const std::string& a : road.args) args.push_back(a == "{}" ? c.file : a == "{out}" ? "out" : a);
      SCOPED_TRACE(road.program + " " + road.args[0] + ": " + c.name);
      write_file(path(c.file), c.bytes);
      const test::ProgramResult r = run(road.program, args);
      const bool refused = !c.reason.empty() && (!c.read_by_name || road.by_name);
      if (!refused) {
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.read_by_name && road.args[0] == "list") {
          // Both records are shown: the listing hides nothing.
          EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
        }
      } else {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, road.refusal(c.file, c.reason));
        EXPECT_FALSE(fs::exists(path("out")));
      }
      fs::remove_all(path("out"));
      fs::remove(path(c.file));
    }
  }

  // The roads that write a bundle refuse a name twice, naming both inputs,
  // and write nothing.
  // Outside the working directory, each is named by its file name.
  const test::TempDir sources;
  fs::create_directories(sources.path("dA"));
  fs::create_directories(sources.path("dB"));
  const std::string da = sources.write("dA/d.csv", "id,v\n1,a\n2,b\n"), db = sources.write("dB/d.csv", "id,v\n3,c\n4,d\n");
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.program + " " + w.words[0]);
    covered.insert(w.program + " " + w.words[0]);
    std::vector<std::string> args = w.words;
    for (const std::string& a : {std::string("new.qv5"), da, db}) args.push_back(a);
    const test::ProgramResult r = run(w.program, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: cannot bundle " + py_repr_str(da) + " and " + py_repr_str(db) +
                         " together: both would be named 'd.csv' in the bundle\n");
    EXPECT_FALSE(fs::exists(path("new.qv5")));
  }

  // Every subcommand of the two programs and every program that reaches a
  // bundle-reading library has a row, or says why it needs none.
  auto has_row = [&](const std::string& road) {
    EXPECT_TRUE(covered.count(road) || kNoRoad.count(road)) << road << " opens bundles without a row";
  };
  for (const std::string& program : {std::string("qv5_bundle"), std::string("qv5")})
    for (const std::string& cmd : subcommands(program)) has_row(program + " " + cmd);
  std::set<std::string> programs;
  for (const std::string& road : covered) programs.insert(road.substr(0, road.find(' ')));
  for (const std::string& program : programs_reaching_bundles())
    EXPECT_TRUE(programs.count(program) || kNoRoad.count(program)) << program << " reaches bundles without a row";
}

}  // namespace
}  // namespace qv5
