// End-to-end tests of the `qv5` program: each case spawns the built binary and
// checks its exit status, both output streams and the files it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "engine/qv5.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace qv5 {
namespace {

const std::string kQv5 = QV5_BIN_DIR "/qv5";

using Outcome = test::ProgramResult;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// A scratch directory per test, removed afterwards.
class Cli : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs `exe` with `args` in the scratch directory; `env` entries are added
  // to the environment.
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::string& exe = kQv5) {
    return test::run_program(exe, args, dir_, env);
  }

  // A small table with typed columns; `sep` between cells.
  std::string table(char sep, int rows = 300) {
    std::string s = std::string("id") + sep + "name" + sep + "price" + sep + "day\n";
    for (int i = 0; i < rows; ++i)
      s += std::to_string(i) + sep + "item" + std::to_string(i * 7 % 13) + sep +
           std::to_string(100 + i * 37 % 900) + "." + std::to_string(i % 10) + "5" + sep +
           "2024-03-" + std::to_string(10 + i % 18) + "\n";
    return s;
  }

  test::TempDir tmp_{"qv5clitest"};
  const std::string dir_ = tmp_.dir();
};

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// ------------------------------------------------------------ usage and help

TEST_F(Cli, UsageErrorsHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact stdout, or "*" for "not checked"
    std::string err;  // a piece of stderr ("" = stderr must be empty)
  } cases[] = {
      {{"--version"}, 0, "QV-5 0.2.3\n", ""},
      {{}, 2, "", "qv5: error: the following arguments are required: cmd"},
      {{"--preset", "3", "compress", "ssh", "a", "b"}, 2, "", "qv5: error: argument cmd: invalid choice: '3'"},
      {{"frobnicate"}, 2, "", "qv5: error: argument cmd: invalid choice: 'frobnicate'"},
      {{"verify", "auto", "x"}, 2, "", "qv5 verify: error: argument domain: invalid choice: 'auto'"},
      {{"bench", "auto", "x"}, 2, "", "qv5 bench: error: argument domain: invalid choice: 'auto'"},
      {{"compress", "ssh", "a"}, 2, "", "qv5 compress: error: the following arguments are required: output"},
      {{"compress", "ssh", "a", "b", "--preset", "1.5"}, 2, "", "argument --preset: invalid int value: '1.5'"},
      {{"compress", "ssh", "a", "b", "--max-lines", "x"}, 2, "", "argument --max-lines: invalid int value: 'x'"},
      {{"compress", "ssh", "a", "b", "--backend", "gz"}, 2, "", "argument --backend: invalid choice: 'gz'"},
      {{"compress", "ssh", "a", "b", "extra"}, 2, "", "qv5: error: unrecognized arguments: extra"},
      {{"fetch", "http://x", "o", "auto", "--quoted"}, 2, "", "unrecognized arguments: --quoted"},
      {{"query", "in", "--where", "-1:0:5"}, 2, "", "argument --where: expected one argument"},
      {{"bundle", "out"}, 2, "", "qv5 bundle: error: the following arguments are required: inputs"},
      {{"integrity"}, 2, "", "qv5 integrity: error: the following arguments are required: input"},
      {{"audit", "--json"}, 2, "", "qv5: error: unrecognized arguments: --json"},
      {{"compress", "-h"}, 0, "*", ""},
      {{"audit", "-h"}, 0, "*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out != "*") {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.rfind("usage: qv5", 0), 0u) << r.err;
      EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    }
  }
  Outcome help = run({"compress", "--help"});
  EXPECT_EQ(help.out.rfind("usage: qv5 compress [-h]", 0), 0u);
  EXPECT_TRUE(contains(help.out, "costs a few % of ratio")) << help.out;
  Outcome top = run({"-h"});
  EXPECT_TRUE(contains(top.out, "QV-5 structure-aware lossless compression"));
  EXPECT_TRUE(contains(top.out, "    info                show codec, schema, row-groups")) << top.out;
}

// A report that cannot be written must not end with status 0.
TEST_F(Cli, UnwritableStandardOutputIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  spit(path("t.csv"), table(','));
  ASSERT_EQ(run({"compress", "columnar", "t.csv", "m4"}).status, 0);
  for (std::string cmd : {std::string("--version"), std::string("compress -h"), std::string("info m4")}) {
    SCOPED_TRACE(cmd);
    Outcome r = run({"-c", "exec '" + kQv5 + "' " + cmd + " >/dev/full"}, {}, "/bin/sh");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: cannot write to standard output\n");
  }
  // Started with standard output closed: the report is dropped, the work is
  // done and the output file holds nothing but the container.
  Outcome closed = run({"-c", "exec '" + kQv5 + "' compress columnar t.csv t.qv5 >&-"}, {}, "/bin/sh");
  EXPECT_EQ(closed.status, 0) << closed.err;
  ASSERT_EQ(run({"decompress", "t.qv5", "back.csv"}).status, 0);
  EXPECT_EQ(slurp(path("back.csv")), table(','));
}

TEST_F(Cli, MigrateRunsTheModuleInProcessOrSaysItIsMissing) {
  fs::create_directories(path("src/sub"));
  spit(path("src/t.csv"), table(','));
  spit(path("src/sub/u.csv"), table(','));
  Outcome r = run({"migrate", "src", "dst", "--workers", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "migrating 2 files  src=src -> dst=dst  mode=thread workers=2 codec=auto optimize=query");
  EXPECT_TRUE(contains(r.out, "  files ok           : 2 / 2\n")) << r.out;
  ASSERT_EQ(run({"decompress", "dst/sub/u.csv.qv5", "back.csv"}).status, 0);
  EXPECT_EQ(slurp(path("back.csv")), table(','));
  // A count of 0 is refused at the parse, as the driver refuses it, rather
  // than run with another count; nothing is made.
  Outcome none = run({"migrate", "src", "dst0", "--workers", "0"});
  EXPECT_EQ(none.status, 2) << none.err;
  EXPECT_TRUE(contains(none.err, "qv5 migrate: error: argument --workers: must be at least 1, got 0\n")) << none.err;
  EXPECT_FALSE(fs::exists(path("dst0")));

  // An install tree without the module.
  fs::create_directories(path("inst/bin"));
  fs::copy_file(kQv5, path("inst/bin/qv5"));
  Outcome missing = run({"migrate", "src", "dst2"}, {}, path("inst/bin/qv5"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err.rfind("error: the migrate module is not available (", 0), 0u) << missing.err;
  EXPECT_FALSE(fs::exists(path("dst2")));
}

// ------------------------------------------------------------ compress family

TEST_F(Cli, CompressAutoRoundTripInfoIntegrity) {
  const std::string csv = table(',');
  spit(path("t.csv"), csv);
  Outcome c = run({"compress", "auto", "t.csv", "t.qv5"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out.substr(0, c.out.find('\n')),
            "[auto] selected codec: columnar  (delimiter=',')  [--optimize size]");
  ASSERT_TRUE(path_exists(path("t.qv5")));

  Outcome d = run({"decompress", "t.qv5", "back.csv"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(slurp(path("back.csv")), csv);
  EXPECT_TRUE(contains(d.out, "  integrity: SHA-256 verified (decode == original)\n"));

  const std::string size = std::to_string(fs::file_size(path("t.qv5")));
  Outcome i = run({"info", "t.qv5"});
  EXPECT_EQ(i.status, 0);
  EXPECT_EQ(i.err, "");
  std::string grouped = size.size() > 3 ? size.substr(0, size.size() - 3) + "," + size.substr(size.size() - 3) : size;
  EXPECT_EQ(i.out, "file        : t.qv5  (" + grouped + " bytes)\n"
                   "format      : container\n"
                   "codec       : columnar (4)\n"
                   "integrity   : SHA-256 trailer present\n"
                   "queryable   : no (decompress to reconstruct the original)\n");

  Outcome g = run({"integrity", "t.qv5"});
  EXPECT_EQ(g.status, 0) << g.err;
  EXPECT_TRUE(contains(g.out, "t.qv5: integrity OK  (sha256 " + sha256_hex(csv).substr(0, 16) +
                                  "\u2026, byte-for-byte)\n"))
      << g.out;
  EXPECT_EQ(g.err, "");

  Outcome v = run({"verify", "columnar", "t.csv"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(contains(v.out, "[columnar] t.csv: original=")) << v.out;
}

// The report says what was written: a raw fallback chosen over the selected
// codec is named, and a list of thousands of field names is cut to a count.
TEST_F(Cli, CompressReportsSayWhatWasWritten) {
  // Text without structure: the raw fallback is smaller than any codec's.
  std::string noise;
  uint32_t x = 12345;
  for (int line = 0; line < 60; ++line) {
    for (int i = 0; i < 70; ++i) {
      x = x * 1103515245u + 12345u;
      noise.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(x >> 16) % 64]);
    }
    noise.push_back('\n');
  }
  spit(path("noise.txt"), noise);
  Outcome r = run({"compress", "auto", "noise.txt", "noise.qv5"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(static_cast<unsigned char>(slurp(path("noise.qv5"))[4]), 255u);
  const std::string domain = r.out.substr(23, r.out.find(' ', 23) - 23);  // "[auto] selected codec: X"
  EXPECT_TRUE(contains(r.out, "[auto] written: the raw fallback (codec id 255), smaller than the " + domain +
                                  " encoding\n"))
      << r.out;
  spit(path("t0.csv"), table(','));
  Outcome t = run({"compress", "auto", "t0.csv", "t0.qv5"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_FALSE(contains(t.out, "[auto] written:")) << t.out;

  std::string wide = "{";
  for (int i = 0; i < 30; ++i) wide += std::string(i ? "," : "") + "\"f" + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}\n";
  spit(path("wide.ndjson"), wide + wide);
  Outcome w = run({"compress", "qjson", "wide.ndjson", "wide.qv5", "--keep-queryable"});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_TRUE(contains(w.out, "'f18', 'f19', ... 10 more (30 in all)]")) << w.out;
  EXPECT_FALSE(contains(w.out, "'f20'")) << w.out;
}

// `--optimize query` keeps a file queryable wherever a queryable codec reads
// it, NDJSON as a table; a file none reads is said to answer no query, and
// the default policy chooses as it always did.
TEST_F(Cli, OptimizeQueryTakesTheQueryableCodecThatReadsTheFile) {
  std::string ndjson;
  for (int i = 0; i < 3000; ++i)
    ndjson += "{\"id\": " + std::to_string(i) + ", \"k\": \"v" + std::to_string(i % 13) + "\", \"x\": " +
              std::to_string(i * 3) + "}\n";
  spit(path("e.ndjson"), ndjson);
  spit(path("one.json"), "{\"a\": 1, \"b\": \"x\"}\n");
  spit(path("t.csv"), table(','));
  std::string log;
  for (int i = 0; i < 400; ++i)
    log += "Dec 10 06:55:" + std::to_string(10 + i % 50) + " host kernel: message number " + std::to_string(i) +
           " came in\n";
  spit(path("app.log"), log);
  const std::string none = "[auto] no queryable codec reads this file";
  struct Case {
    std::string input;
    std::vector<std::string> flags;
    std::string selected;  // the codec the selection line names
    bool queryable;        // the container written answers a query
  } cases[] = {
      {"e.ndjson", {"--optimize", "query", "--keep-queryable"}, "qjson", true},
      {"e.ndjson", {"--optimize", "query", "--keep-queryable", "--stream"}, "qjson", true},
      {"one.json", {"--optimize", "query", "--keep-queryable"}, "qjson", true},
      {"t.csv", {"--optimize", "query", "--keep-queryable"}, "qcolumnar  (delimiter=',')", true},
      {"app.log", {"--optimize", "query"}, "log", false},
      {"app.log", {"--optimize", "query", "--stream"}, "log", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + ::testing::PrintToString(c.flags));
    std::filesystem::remove(path("o.qv5"));
    std::vector<std::string> args = {"compress", "auto", c.input, "o.qv5"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("[auto] selected codec: " + c.selected + "  [--optimize query]\n", 0), 0u) << r.out;
    EXPECT_EQ(run({"sql", "o.qv5", "SELECT *"}).status, c.queryable ? 0 : 3);
    // Said only where it is so, naming what was written.
    const std::string written = static_cast<unsigned char>(slurp(path("o.qv5"))[4]) == 255 ? "raw" : c.selected;
    EXPECT_EQ(contains(r.out, none + " (qcolumnar reads a delimited table, qjson NDJSON): the " + written +
                                  " container written answers no query\n"),
              !c.queryable)
        << r.out;
  }
  // The default policy is the size contest, which never takes qjson: its
  // choice and its container stay what they were.
  const Outcome size = run({"compress", "auto", "e.ndjson", "s.qv5"});
  ASSERT_EQ(size.status, 0) << size.err;
  EXPECT_FALSE(contains(size.out, "selected codec: qjson")) << size.out;
  EXPECT_FALSE(contains(size.out, none)) << size.out;
  const Outcome sized = run({"compress", "auto", "e.ndjson", "s2.qv5", "--optimize", "size"});
  ASSERT_EQ(sized.status, 0) << sized.err;
  EXPECT_EQ(size.out.substr(0, size.out.find("  [--optimize")), sized.out.substr(0, sized.out.find("  [--optimize")));
  EXPECT_EQ(slurp(path("s.qv5")), slurp(path("s2.qv5")));
}

TEST_F(Cli, StreamedCompressRoundTrip) {
  const std::string csv = table(',', 500);
  spit(path("t.csv"), csv);
  Outcome c = run({"compress", "columnar", "t.csv", "t.qv5", "--stream", "--chunk-lines", "120"});
  ASSERT_EQ(c.status, 0) << c.err;
  Outcome i = run({"info", "t.qv5"});
  EXPECT_TRUE(contains(i.out, "format      : framed/streaming\ncodec       : columnar (4)\n")) << i.out;
  Outcome g = run({"integrity", "t.qv5"});
  EXPECT_EQ(g.status, 0) << g.err;
  EXPECT_TRUE(contains(g.out, "[columnar/stream] decompressed (" + group_digits(static_cast<int64_t>(csv.size())) +
                                  " bytes, hashed, nothing written)\n"))
      << g.out;
  Outcome d = run({"decompress", "t.qv5", "back.csv"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(slurp(path("back.csv")), csv);
}

// With the zstd back end a preset from 10 up is the zstd level itself (a
// preset below 10 leaves it at 3), on the whole-file and the streaming road.
TEST_F(Cli, ZstdLevelsComeFromThePreset) {
  const std::string csv = table(',', 3000);
  spit(path("t.csv"), csv);
  for (const std::vector<std::string>& road : {std::vector<std::string>{}, {"--stream"}}) {
    std::map<std::string, std::string> written;
    for (const std::string preset : {"1", "9", "19"}) {
      std::vector<std::string> args = {"compress", "columnar", "t.csv", "z" + preset + ".qv5", "--backend", "zstd",
                                       "--preset", preset};
      args.insert(args.end(), road.begin(), road.end());
      Outcome c = run(args);
      ASSERT_EQ(c.status, 0) << preset << ": " << c.err;
      ASSERT_EQ(run({"decompress", "z" + preset + ".qv5", "back.csv"}).status, 0) << preset;
      EXPECT_EQ(slurp(path("back.csv")), csv) << preset;
      written[preset] = slurp(path("z" + preset + ".qv5"));
    }
    EXPECT_EQ(written["1"], written["9"]) << "a preset below 10 is no zstd level";
    EXPECT_LT(written["19"].size(), written["9"].size()) << "level 19 against level 3";
  }
}

// Settings that the run cannot honour are said on stderr, and a bad
// environment setting is named as such, not taken for a damaged file.
TEST_F(Cli, SettingsThatCannotApply) {
  spit(path("t.csv"), table(',', 100));
  Outcome s = run({"compress", "qcolumnar", "t.csv", "s.qv5", "--stream", "--bloom"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.err, "warning: --bloom is ignored with --stream: the streaming encode writes no bloom filters\n");
  Outcome plain = run({"compress", "qcolumnar", "t.csv", "p.qv5", "--stream"});
  EXPECT_EQ(plain.err, "");

  ASSERT_EQ(run({"compress", "qcolumnar", "t.csv", "q.qv5", "--keep-queryable"}).status, 0);
  const std::string want =
      "error: QV5_DECODE_WORKERS='many' is not a whole number of worker threads from 1 to 256\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"decompress", "q.qv5", "back.csv"}, {"query", "q.qv5"}}) {
    Outcome r = run(args, {"QV5_DECODE_WORKERS=many"});
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, want) << args[0];
  }
  EXPECT_FALSE(path_exists(path("back.csv")));
}

TEST_F(Cli, AutoSelectionDelimiterReplacesDelimOption) {
  const std::string tsv = table('\t');
  spit(path("t.tsv"), tsv);
  Outcome c = run({"compress", "auto", "t.tsv", "t.qv5", "--delim", ";", "--optimize", "size"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(contains(c.out, "  (delimiter='\\t')  [--optimize size]\n")) << c.out;
  Outcome d = run({"decompress", "t.qv5", "back.tsv"});
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(slurp(path("back.tsv")), tsv);
}

TEST_F(Cli, CompressFailuresLeaveNoOutput) {
  spit(path("t.csv"), table(','));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a piece of stderr
  } cases[] = {
      {{"compress", "columnar", "missing.csv", "o.qv5"}, 2, "error: missing.csv: no such file"},
      {{"compress", "columnar", "t.csv", "o.qv5", "--delim", "\\x4"}, 2, "error: 'unicodeescape' codec"},
      {{"compress", "columnar", "missing.csv", "o.qv5", "--delim", "\\"}, 2, "error: 'unicodeescape' codec"},
      {{"verify", "columnar", "missing.csv", "--delim", "\\N{NO SUCH NAME}"}, 2, "unknown Unicode character name"},
      {{"bench", "columnar", "missing.csv", "--delim", "\\U00110000"}, 2, "illegal Unicode character"},
      {{"compress", "embed", "t.csv", "o.qv5"}, 1, "error: "},
      {{"compress", "qjson2", "t.csv", "o.qv5", "--stream"}, 2, "does not support streaming"},
      {{"fetch", "http://127.0.0.1:9/x.csv", "o.qv5"}, 1, "error: could not open http://127.0.0.1:9/x.csv ("},
      {{"compress", "columnar", ".", "o.qv5"}, 2, "error: .: is a folder"},
      {{"compress", "columnar", "/dev/zero", "o.qv5"}, 2, "error: '/dev/zero' is a device"},
      {{"compress", "columnar", "/dev/zero", "o.qv5", "--stream"}, 2, "error: '/dev/zero' is a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    EXPECT_FALSE(path_exists(path("o.qv5")));
  }
}

// ------------------------------------------------------------ decompress

TEST_F(Cli, DecompressRefusesDamagedContainers) {
  spit(path("t.csv"), table(','));
  ASSERT_EQ(run({"compress", "columnar", "t.csv", "t.qv5"}).status, 0);
  const std::string good = slurp(path("t.qv5"));
  const std::string trailer_only = good.substr(good.size() - 36);
  struct Case {
    std::string name;
    std::string bytes;
    std::string err;  // exact stderr
  } cases[] = {
      {"text", "hello world\n", "error: not a valid QV-5 file (QV5Error: not an QV-5 file (bad magic b'hell'))\n"},
      {"short", "QV5", "error: not a valid QV-5 file (QV5Error: not an QV-5 file (only 3 bytes))\n"},
      {"trailer", trailer_only, "error: not a valid QV-5 file (QV5Error: not an QV-5 file (only 0 bytes))\n"},
      {"unknown-id", std::string("QV5\x02\x63", 5) + trailer_only,
       "error: not a valid QV-5 file (QV5Error: unknown codec id 99)\n"},
      {"raw-short", std::string("QV5\x02\xff", 5) + trailer_only,
       "error: not a valid QV-5 file (QV5Error: truncated raw container)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path(c.name), c.bytes);
    Outcome r = run({"decompress", c.name, "out"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(path_exists(path("out")));
  }
  Outcome missing = run({"decompress", "nope.qv5", "out"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "error: nope.qv5: no such file\n");

  // Truncations and flipped bytes anywhere end in a clean refusal (never a
  // crash), and a refused run leaves no output behind.
  for (size_t cut : {size_t(5), size_t(6), good.size() / 2, good.size() - 37}) {
    spit(path("cut.qv5"), good.substr(0, cut));
    Outcome r = run({"decompress", "cut.qv5", "out"});
    EXPECT_TRUE(r.status == 2) << cut << " " << r.status << r.err;
    EXPECT_FALSE(path_exists(path("out")));
  }
  for (size_t pos = 4; pos < good.size(); pos += std::max<size_t>(1, good.size() / 23)) {
    std::string bad = good;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x5A);
    spit(path("flip.qv5"), bad);
    Outcome r = run({"decompress", "flip.qv5", "out"});
    EXPECT_TRUE(r.status == 1 || r.status == 2) << pos << " " << r.status << r.err;
    if (r.status != 0) {
      EXPECT_FALSE(path_exists(path("out"))) << pos;
    }
    fs::remove(path("out"));
  }
  // Without its last byte the trailer is no trailer, but bytes still follow
  // the stream set: a trailer was there and was cut, so the file is refused
  // rather than decoded unverified.
  spit(path("cut.qv5"), good.substr(0, good.size() - 1));
  Outcome r = run({"decompress", "cut.qv5", "out"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "a damaged trailer")) << r.err;
  EXPECT_FALSE(path_exists(path("out")));
}

// ------------------------------------------------------------ queryable

TEST_F(Cli, QuotedDelimitersAreSplitQuoteAwareWhenTheHeadHoldsQuotes) {
  // Half the rows hold a comma inside quotes: split plainly, they are kept
  // verbatim and no query sees them.
  std::string csv = "id,name,city\n";
  for (int i = 0; i < 20; ++i)
    csv += std::to_string(i) + (i % 2 ? ",\"Smith, J" + std::to_string(i) + "\"" : ",plain") + ",Oslo\n";
  spit(path("q.csv"), csv);
  // Quotes only past the sampled head: plain splitting, as before.
  std::string late = "id,name,city\n";
  for (int i = 0; i < 5400; ++i) late += "1,plain,Oslo\n";  // 70,200 bytes
  late += "2,\"Smith, J\",Rome\n";
  spit(path("late.csv"), late);

  struct Case {
    std::vector<std::string> args;
    std::string rows;  // the "rows" line of qv5 info: records, the header never
  } cases[] = {
      {{"compress", "qcolumnar", "q.csv", "o.qv5", "--keep-queryable"}, "20  (structured 20)"},
      {{"compress", "qcolumnar", "q.csv", "o.qv5", "--keep-queryable", "--quoted"}, "20  (structured 20)"},
      {{"compress", "qcolumnar", "q.csv", "o.qv5", "--keep-queryable", "--no-quoted"}, "20  (structured 10)"},
      {{"compress", "qcolumnar", "q.csv", "o.qv5", "--stream"}, "20  (structured 20)"},
      {{"compress", "qcolumnar", "q.csv", "o.qv5", "--stream", "--no-quoted"}, "20  (structured 10)"},
      {{"compress", "auto", "q.csv", "o.qv5", "--optimize", "query", "--keep-queryable"}, "20  (structured 20)"},
      {{"compress", "qcolumnar", "late.csv", "o.qv5", "--keep-queryable"}, "5,401  (structured 5,400)"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path("o.qv5"));
    Outcome r = run(c.args);
    ASSERT_EQ(r.status, 0) << c.args.back() << r.err;
    Outcome i = run({"info", "o.qv5"});
    EXPECT_TRUE(contains(i.out, "queryable   : yes (qcolumnar)\nrows        : " + c.rows + "\n"))
        << ::testing::PrintToString(c.args) << i.out;
    // The compress report counts the same rows.
    std::string counts = c.rows;
    std::erase(counts, ',');
    const size_t gap = counts.find("  (structured ");
    const std::string stats = "'rows': " + counts.substr(0, gap) + ", 'structured': " +
                              counts.substr(gap + 14, counts.size() - gap - 15) + ",";
    EXPECT_TRUE(contains(r.out, stats)) << ::testing::PrintToString(c.args) << r.out;
    Outcome d = run({"decompress", "o.qv5", "back.csv"});
    EXPECT_EQ(slurp(path("back.csv")), slurp(path(c.args[2])));
  }

  Outcome both = run({"compress", "qcolumnar", "q.csv", "o.qv5", "--quoted", "--no-quoted"});
  EXPECT_EQ(both.status, 2);
  EXPECT_TRUE(contains(both.err, "error: argument --no-quoted: not allowed with argument --quoted")) << both.err;
  // The refusal speaks for the subcommand that takes the options, as the
  // parser's own do, after that subcommand's usage.
  const std::vector<std::vector<std::string>> conflicts = {
      {"compress", "qcolumnar", "q.csv", "o.qv5", "--quoted", "--no-quoted"},
      {"verify", "qcolumnar", "q.csv", "--no-quoted", "--quoted"},
      {"bench", "qcolumnar", "q.csv", "--quoted", "--no-quoted"},
  };
  for (const auto& args : conflicts) {
    SCOPED_TRACE(args[0]);
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("usage: qv5 " + args[0] + " ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nqv5 " + args[0] + ": error: argument --no-quoted: not allowed with argument --quoted\n"))
        << r.err;
  }
}

TEST_F(Cli, QueryableContainerInfoAndQuery) {
  spit(path("t.csv"), table(','));
  Outcome c = run({"compress", "qcolumnar", "t.csv", "q.qv5", "--row-group", "100", "--keep-queryable"});
  ASSERT_EQ(c.status, 0) << c.err;
  Outcome i = run({"info", "q.qv5"});
  EXPECT_EQ(i.status, 0);
  EXPECT_TRUE(contains(i.out, "codec       : qcolumnar (7)\n"
                              "integrity   : SHA-256 trailer present\n"
                              "queryable   : yes (qcolumnar)\n"
                              "rows        : 300  (structured 300)\n"
                              "verbatim    : 0 (every line is searched)\n"
                              "columns     : 4   row-groups: 4 (size 100)\n"
                              "coltypes    : c0:int, c1:"))
      << i.out;

  Outcome q = run({"query", "q.qv5", "--where", "0:10:14", "--select", "name"});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.out, "item5\nitem12\nitem6\nitem0\nitem7\n");
  EXPECT_EQ(q.err.rfind("# matched 5 rows | scanned 1/4 row-groups (skipped 3)", 0), 0u) << q.err;

  for (std::string extract : {std::string(""), std::string("--extract=")}) {
    std::vector<std::string> args = {"query", "q.qv5", "--region", "chr1:100-200"};
    if (!extract.empty()) args.push_back(extract);
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: --region requires --extract OUT.qv5\n");
  }
  ASSERT_EQ(run({"compress", "columnar", "t.csv", "plain.qv5"}).status, 0);
  Outcome nq = run({"query", "plain.qv5"});
  EXPECT_EQ(nq.status, 3);
  EXPECT_EQ(nq.err.rfind("error: plain.qv5 holds a table in a columnar container, which answers no query", 0), 0u)
      << nq.err;

  // A stream set cut short: refused as its decoders refuse it, before any
  // line is reported.
  const std::string good = slurp(path("q.qv5"));
  spit(path("bad.qv5"), good.substr(0, 12) + good.substr(good.size() - 36));
  Outcome b = run({"info", "bad.qv5"});
  EXPECT_EQ(b.status, 2);
  EXPECT_EQ(b.out, "");
  EXPECT_EQ(b.err, std::string("error: bad.qv5: ") + NOT_A_VALID_CONTAINER + "\n");
  // Streams whose headers read but whose schema does not: the four header
  // lines, then the failure named.
  const size_t meta = good.find("meta");
  ASSERT_NE(meta, std::string::npos);
  std::string schema_bad = good;
  schema_bad[meta + 9] = static_cast<char>(schema_bad[meta + 9] ^ 0x55);
  spit(path("bad2.qv5"), schema_bad);
  Outcome b2 = run({"info", "bad2.qv5"});
  EXPECT_EQ(b2.status, 2);
  EXPECT_TRUE(contains(b2.out, "integrity   : SHA-256 trailer present\n"
                               "queryable   : yes, but schema read failed\n"))
      << b2.out;
  EXPECT_EQ(b2.err, std::string("error: bad2.qv5: ") + NOT_A_VALID_CONTAINER + "\n");
}

// ------------------------------------------------------------ info

TEST_F(Cli, InfoReportsHeaderFacts) {
  const std::string trailer = std::string(32, '\x11') + std::string("\xA1\x53\x36\x01", 4);
  spit(path("t.csv"), table(','));
  ASSERT_EQ(run({"compress", "columnar", "t.csv", "t.qv5"}).status, 0);
  const std::string good = slurp(path("t.qv5"));
  auto with_byte = [](std::string b, size_t at, char c) {
    b[at] = c;
    return b;
  };
  // A file whose header, trailer or layout its decoders refuse is refused
  // the same way (refused: no lines, the readers' sentence, status 2).
  struct Case {
    std::string name;
    std::string bytes;
    std::string lines_2_to_5;  // after the "file" line; empty: refused
  } cases[] = {
      {"raw", std::string("QV5\x02\xff\x03\x02xx", 9) + trailer,
       "format      : container\ncodec       : raw (255)\nintegrity   : SHA-256 trailer present\n"
       "queryable   : no (decompress to reconstruct the original)\n"},
      // A framed file without a frame: nothing vouches for its codec id.
      {"stream", std::string("QV5\x03\x03\x01", 6) + trailer,
       "format      : framed/streaming\ncodec       : raw (no frame uses a codec, so none is named)\n"
       "integrity   : SHA-256 trailer present\nqueryable   : no (decompress to reconstruct the original)\n"},
      {"qjson2", std::string("QV5\x02\x0b\x00", 6),
       "format      : container\ncodec       : qjson2 (11)\nintegrity   : none\n"
       "queryable   : no (decompress to reconstruct the original)\n"},
      {"columnar", good,
       "format      : container\ncodec       : columnar (4)\nintegrity   : SHA-256 trailer present\n"
       "queryable   : no (decompress to reconstruct the original)\n"},
      // No codec id, an unknown one, a stream set no raw payload reads as.
      {"magic4", std::string("QV5\x02", 4), ""},
      {"magic40", std::string("QV5\x02", 4) + trailer, ""},
      {"qjson2 without its streams", std::string("QV5\x02\x0b", 5), ""},
      {"codec id 77", with_byte(good, 4, 77), ""},
      {"codec id 0xFF", with_byte(good, 4, '\xff'), ""},
      {"a raw payload of no xz", std::string("QV5\x02\xff\x00xx", 8) + trailer, ""},
      {"a framed file of codec id 0xFF", std::string("QV5\x03\xff\x01", 6) + trailer, ""},
      // A bundle without the manifest that vouches for its entries.
      {"bundle without a manifest", std::string("QV5\x02\x0c\x00", 6), ""},
      // A trailer that does not read: its marker changed, cut, a byte after.
      {"trailer marker changed", with_byte(good, good.size() - 1, '\x02'), ""},
      {"trailer cut", good.substr(0, good.size() - 10), ""},
      {"a byte after the trailer", good + "X", ""},
      // A stored original cut: its length tells.
      {"stored raw cut", std::string("QV5\x02\xff\x03\x05xx", 9) + trailer, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path("f"), c.bytes);
    Outcome r = run({"info", "f"});
    if (c.lines_2_to_5.empty()) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string("error: f: ") + NOT_A_VALID_CONTAINER + "\n");
      continue;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "file        : f  (" + group_digits(static_cast<int64_t>(c.bytes.size())) + " bytes)\n" +
                         c.lines_2_to_5);
  }
  // A framed stream file naming a queryable codec is no queryable file, and
  // decompress reads it: info shows it as such, not as a file it refuses.
  // Without its trailer nothing shows where its frames end: both say it
  // cannot be checked, with the status of a file without a trailer.
  spit(path("q7"), std::string("QV5\x03\x07\x01", 6));
  Outcome q = run({"info", "q7"});
  EXPECT_EQ(q.status, 1) << q.err;
  EXPECT_TRUE(contains(q.out, "codec       : raw (no frame uses a codec, so none is named)\n"
                              "integrity   : none (" + std::string(STREAM_END_UNSEEN) + ")\n"
                              "queryable   : no (decompress to reconstruct the original)\n"))
      << q.out;
  EXPECT_EQ(q.err, "");
  EXPECT_EQ(run({"decompress", "q7", "q7.out"}).status, 1);
  spit(path("q7t"), detail::append_integrity(std::string("QV5\x03\x07\x01", 6), ""));
  q = run({"info", "q7t"});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_TRUE(contains(q.out, "integrity   : SHA-256 trailer present\n")) << q.out;
  EXPECT_EQ(run({"decompress", "q7t", "q7.out"}).status, 0);

  for (std::string bytes : {std::string(""), std::string("QV"), std::string("hello world")}) {
    spit(path("not"), bytes);
    Outcome r = run({"info", "not"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "not: not an QV-5 file\n");
  }
  fs::create_directory(path("adir"));
  for (const auto& [p, what] : {std::pair<std::string, std::string>{"missing", "no such file"}, {"adir", "is a folder"}}) {
    Outcome r = run({"info", p});
    EXPECT_EQ(r.status, 2) << p;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + p + ": " + what + "\n");
  }
}

// Every kind of file the system writes is named by `qv5 info` as what it
// is, and what the report shows is what a check covers: a bundle by its
// manifest, a raw container as raw, a framed stream file by the codec that
// reads its frames (a codec id that no frame uses, or one moved to another
// codec, is not shown as the file's codec), the containers of the media,
// video and optimize engines by their magic. `decompress` and `integrity`
// name a framed file's decoder alike, and a damaged bundle's FAIL line says
// what failed without the name of an error's kind.
TEST_F(Cli, InfoNamesEveryKindByWhatCoversIt) {
  std::string y4m = "YUV4MPEG2 W16 H16 F30:1 Ip A1:1 Cmono\n";
  for (int f = 0; f < 4; ++f) {
    y4m += "FRAME\n";
    for (int i = 0; i < 256; ++i) y4m += static_cast<char>((i % 16 + i / 16 + 3 * f) % 256);
  }
  spit(path("v.y4m"), y4m);
  std::string column, log;
  for (int i = 0; i < 500; ++i) column += std::to_string(3 * i + i % 7) + "\n";
  for (int i = 0; i < 20000; ++i)
    log += "2024-01-0" + std::to_string(1 + i % 9) + " 12:" + std::to_string(10 + i % 50) + ":" +
           std::to_string(10 + i * 7 % 50) + " INFO worker-" + std::to_string(i % 7) + " handled request id=" +
           std::to_string(i * 31) + " in " + std::to_string(i % 97) + " ms\n";
  spit(path("a.txt"), column);
  spit(path("t.csv"), table(','));
  spit(path("app.log"), log);
  spit(path("one.log"), "Jan  1 00:00:01 host sshd[1]: x\n");
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"media", "build", "v.y4m", "m.qv5m"},
           {"video", "compress", "v.y4m", "v.qv5v"},
           {"optimize", "compress", "a.txt", "a.qv5o"},
           {"bundle", "b.qv5", "t.csv", "a.txt"},
           {"compress", "log", "app.log", "app.qv5", "--stream"},
           {"compress", "log", "one.log", "one.qv5", "--stream"},
       }) {
    const Outcome r = run(words);
    ASSERT_EQ(r.status, 0) << words[0] << " " << words[1] << "\n" << r.err;
  }
  // The codec id byte of the framed files moved from log (3) to osm (2).
  for (const char* name : {"app.qv5", "one.qv5"}) {
    std::string moved = slurp(path(name));
    moved[4] = '\x02';
    spit(path(std::string("moved-") + name), moved);
  }
  // A bundle damaged in an entry keeps the manifest that info reads (as a
  // container damaged in a payload keeps its layout): integrity tells.
  std::string damaged = slurp(path("b.qv5"));
  spit(path("cut-b.qv5"), damaged.substr(0, damaged.size() / 2));
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
  spit(path("flip-b.qv5"), damaged);

  const std::string trailer = "SHA-256 trailer present";
  const std::string not_queryable = "no (decompress to reconstruct the original)";
  const struct {
    const char* file;
    std::string format, codec, integrity, queryable;  // empty format: refused as damaged
  } cases[] = {
      {"b.qv5", "bundle", "bundle (12)", "a SHA-256 per entry in the manifest, and each entry's own trailer",
       "no (decompress extracts its 2 entries)"},
      {"cut-b.qv5", "", "", "", ""},
      {"app.qv5", "framed/streaming", "log (3)", trailer, not_queryable},
      {"one.qv5", "framed/streaming", "raw (no frame uses a codec, so none is named)", trailer,
       not_queryable},
      {"moved-one.qv5", "framed/streaming", "raw (no frame uses a codec, so none is named)",
       trailer, not_queryable},
      {"moved-app.qv5", "", "", "", ""},
      {"m.qv5m", "media container", "media",
       "a SHA-256 per frame, over every frame and over the index (qv5 media verify checks them)",
       "no (qv5 media info, query and get read it)"},
      {"v.qv5v", "video container", "video",
       "SHA-256 over the container and every decoded sample (qv5 video verify checks it)",
       "no (qv5 video decompress rebuilds the frames)"},
      {"a.qv5o", "numeric container", "optimize",
       "SHA-256 over the container and every decoded value (qv5 optimize verify checks it)",
       "no (qv5 optimize decompress rebuilds the column)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome r = run({"info", c.file});
    if (c.format.empty()) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string("error: ") + c.file + ": " + NOT_A_VALID_CONTAINER + "\n");
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("file        : ") + c.file + "  (" +
                         group_digits(static_cast<int64_t>(slurp(path(c.file)).size())) + " bytes)\n" +
                         "format      : " + c.format + "\ncodec       : " + c.codec + "\nintegrity   : " +
                         c.integrity + "\nqueryable   : " + c.queryable + "\n");
  }
  // decompress and integrity name a framed file's decoder as info does.
  for (const auto& [file, label] : {std::pair<std::string, std::string>{"app.qv5", "[log/stream]"},
                                    {"one.qv5", "[raw/stream]"},
                                    {"moved-one.qv5", "[raw/stream]"}}) {
    SCOPED_TRACE(file);
    const Outcome d = run({"decompress", file, "out.log"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(d.out.starts_with(label + " decompressed -> out.log\n")) << d.out;
    const Outcome i = run({"integrity", file});
    EXPECT_EQ(i.status, 0) << i.err;
    EXPECT_TRUE(i.out.starts_with(label + " decompressed (")) << i.out;
  }
  for (const char* args : {"decompress", "integrity"}) {
    const Outcome r = args == std::string("decompress") ? run({"decompress", "moved-app.qv5", "out2.log"})
                                                        : run({"integrity", "moved-app.qv5"});
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out.find("[osm/stream]"), std::string::npos) << args << ": " << r.out;
  }
  EXPECT_FALSE(fs::exists(path("out2.log")));
  // A media container whose magic was damaged is no video container.
  std::string media = slurp(path("m.qv5m"));
  media[5] = 'E';
  spit(path("magic-m.qv5m"), media);
  const Outcome magic = run({"info", "magic-m.qv5m"});
  EXPECT_EQ(magic.status, 2);
  EXPECT_EQ(magic.out, "");
  EXPECT_EQ(magic.err, "magic-m.qv5m: not an QV-5 file\n");
  // A damaged bundle's verdict says what failed, in words.
  const Outcome bad = run({"integrity", "flip-b.qv5"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "flip-b.qv5: INTEGRITY FAIL \u2014 file is corrupt or not decodable (its manifest or an entry "
                     "does not read back as the manifest records it)\n");
}

// ------------------------------------------------------------ integrity

TEST_F(Cli, IntegrityVerdicts) {
  const std::string csv = table(',');
  spit(path("t.csv"), csv);
  ASSERT_EQ(run({"compress", "columnar", "t.csv", "t.qv5"}).status, 0);
  const std::string good = slurp(path("t.qv5"));
  std::string digest_flipped = good;
  digest_flipped[good.size() - 36] = static_cast<char>(digest_flipped[good.size() - 36] ^ 1);
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string out_piece;
    std::string err;
  } cases[] = {
      // A file cut short is invalid, as one with a flipped byte is; only a
      // container that decodes without a trailer cannot be verified.
      {"empty", "", 2, "", "empty: INTEGRITY FAIL \u2014 file is corrupt or not decodable (QV5Error)\n"},
      {"notrailer", good.substr(0, good.size() - 1), 2, "",
       "notrailer: INTEGRITY FAIL \u2014 file is corrupt or not decodable (QV5Error)\n"},
      {"half", good.substr(0, good.size() / 2), 2, "", "half: INTEGRITY FAIL \u2014 file is corrupt or not decodable ("},
      {"trailerless", good.substr(0, good.size() - 36), 1, "trailerless: no integrity trailer (cannot verify)\n", ""},
      {"only36", good.substr(good.size() - 36), 2, "",
       "only36: INTEGRITY FAIL \u2014 file is corrupt or not decodable (QV5Error)\n"},
      // Another kind of file is refused on its header, as info refuses it,
      // whatever its tail holds.
      {"badmagic", "hello" + good.substr(good.size() - 36), 2, "", "badmagic: not an QV-5 file\n"},
      {"plain", std::string(100, 'x'), 2, "", "plain: not an QV-5 file\n"},
      {"magicnotrailer", good.substr(0, good.size() - 36) + "x", 2, "",
       "magicnotrailer: INTEGRITY FAIL \u2014 file is corrupt or not decodable (QV5Error)\n"},
      {"digest", digest_flipped, 2, "",
       "digest: INTEGRITY FAIL \u2014 file is corrupt or not decodable (QV5Error)\n"},
  };
  // The command's temporary file goes to a private TMPDIR, which must end empty.
  fs::create_directory(path("tmp"));
  const std::vector<std::string> env = {"TMPDIR=" + path("tmp")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path(c.name), c.bytes);
    Outcome r = run({"integrity", c.name}, env);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 1) {
      EXPECT_EQ(r.out, c.out_piece);
    } else {
      EXPECT_TRUE(contains(r.out, c.out_piece)) << r.out;
    }
    if (c.err.ends_with("(")) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(fs::is_empty(path("tmp")));
  }
  Outcome ok = run({"integrity", "t.qv5"}, env);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "[columnar] decompressed (" + group_digits(static_cast<int64_t>(csv.size())) +
                        " bytes, hashed, nothing written)\n  integrity: SHA-256 verified (decode == original)\n"
                        "t.qv5: integrity OK  (sha256 " + sha256_hex(csv).substr(0, 16) + "\u2026, byte-for-byte)\n");
  EXPECT_TRUE(fs::is_empty(path("tmp")));
  Outcome missing = run({"integrity", "missing"}, env);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
}

// ------------------------------------------------------------ bench

TEST_F(Cli, BenchTable) {
  spit(path("t.csv"), table(','));
  Outcome r = run({"bench", "columnar", "t.csv", "--max-lines", "1000", "--backend", "zstd"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::stringstream ss(r.out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "=== QV-5 bench: columnar / t.csv (1,000 lines) ===");
  EXPECT_EQ(lines[2], "original: " + [&] {
    std::string n = std::to_string(table(',').size());
    return n.substr(0, n.size() - 3) + "," + n.substr(n.size() - 3);
  }() + " bytes   |   QV-5 lossless verified: True");
  EXPECT_EQ(lines[3], "method                               size    ratio   vs QV-5");
  EXPECT_EQ(lines[4], std::string(62, '-'));
  int qv5_rows = 0;
  size_t qv5 = 0, xz = 0;
  for (size_t i = 5; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_EQ(l.size(), 60u) << l;
    const std::string size_text = l.substr(27, 14);
    std::string digits;
    for (char ch : size_text)
      if (ch >= '0' && ch <= '9') digits.push_back(ch);
    if (l.rfind("QV-5 (structure-aware)", 0) == 0) {
      ++qv5_rows;
      EXPECT_EQ(l.substr(51), "       --");
      qv5 = std::stoul(digits);
    }
    if (l.rfind("xz/lzma -9", 0) == 0) xz = std::stoul(digits);
  }
  EXPECT_EQ(qv5_rows, 1);
  EXPECT_LE(qv5, xz + 5);
  Outcome full = run({"bench", "columnar", "t.csv"});
  EXPECT_TRUE(contains(full.out, "=== QV-5 bench: columnar / t.csv (full) ===\n"));
}

// ------------------------------------------------------------ faulty codec

TEST_F(Cli, FaultyCodecIsRefusedEverywhere) {
  const std::vector<std::string> env = {"LD_PRELOAD=" STUB_CODEC_PATH,
                                        "ASAN_OPTIONS=verify_asan_link_order=0"};
  spit(path("in.txt"), "some input bytes\n");
  spit(path("err.txt"), "QV5ERR and more\n");

  Outcome c = run({"compress", "embed", "in.txt", "o.qv5"}, env);
  EXPECT_EQ(c.status, 2) << c.err;
  EXPECT_TRUE(contains(c.out, "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n")) << c.out;
  EXPECT_FALSE(path_exists(path("o.qv5")));

  Outcome e = run({"compress", "embed", "err.txt", "o.qv5"}, env);
  EXPECT_EQ(e.status, 4) << e.err;
  EXPECT_EQ(e.err, "error: stub refusal\n");
  EXPECT_FALSE(path_exists(path("o.qv5")));

  Outcome v = run({"verify", "embed", "in.txt"}, env);
  EXPECT_EQ(v.status, 2);
  EXPECT_TRUE(contains(v.out, "LOSSLESS=False\n")) << v.out;

  Outcome b = run({"bench", "embed", "in.txt"}, env);
  EXPECT_EQ(b.status, 1);
  EXPECT_EQ(b.out, "");
  EXPECT_EQ(b.err, "QV-5 not lossless -- aborting bench\n");
}

// A codec library outside the program is bound by path on its domain's first
// use: from the "qv5" directory beside the engine library, never from the
// working directory.
TEST_F(Cli, CodecLibraryIsLoadedOnFirstUse) {
  // A private install tree: lib/libqv5.so (found first through the library
  // path) and, once placed, lib/qv5/libembed_codec.so.
  fs::create_directories(path("inst/lib/qv5"));
  fs::copy_file(QV5_LIB_DIR "/libqv5.so", path("inst/lib/libqv5.so"));
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + path("inst/lib")};
  spit(path("in.txt"), "embedded input bytes\n");
  // A library in the working directory is never looked at.
  fs::copy_file(STUB_EMBED_PATH, path("libembed_codec.so"));

  Outcome absent = run({"compress", "embed", "in.txt", "o.qv5"}, env);
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err,
            "error: codec for domain 'embed' is not available: its library embed_codec is not "
            "part of this build\n");
  EXPECT_FALSE(path_exists(path("o.qv5")));

  fs::copy_file(STUB_EMBED_PATH, path("inst/lib/qv5/libembed_codec.so"));
  Outcome c = run({"verify", "embed", "in.txt"}, env);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(contains(c.out, "LOSSLESS=True\n")) << c.out;
  // Without the private tree the program's own library directory has no such codec.
  EXPECT_EQ(run({"verify", "embed", "in.txt"}).status, 1);
}

// ------------------------------------------------------------ fetch

TEST_F(Cli, FetchStallsSettingsAndCodecErrors) {
  // A server that accepts and never answers: the timeout (set low for the
  // test) ends the attempt, and nothing is left behind. The sentence names
  // the setting that gave the time, the one to change.
  for (const std::string setting : {"QV5_FETCH_TIMEOUT", "QV5_HTTP_SPEED_TIME"}) {
    qv5::testing::StallServer stall;
    Outcome r = run({"fetch", stall.url("/x.csv"), "o.qv5"}, {setting + "=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: the server at " + stall.url("/x.csv") +
                         " sent less than 1,024 bytes a second for 1 second (QV5_HTTP_SPEED_LIMIT, " + setting +
                         ")\n");
    EXPECT_EQ(stall.accepted(), 1u);
  }
  for (const char* bad : {"0", "soon", "", "86401"}) {
    Outcome r = run({"fetch", "http://127.0.0.1:9/x.csv", "o.qv5"}, {std::string("QV5_FETCH_TIMEOUT=") + bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.err, std::string("error: QV5_FETCH_TIMEOUT='") + bad +
                         "' is not a whole number of seconds from 1 to 86400\n");
  }
  // A codec that refuses the download: "error: <message>", status 4.
  qv5::testing::HttpServer server([](const qv5::testing::HttpRequest&) {
    qv5::testing::HttpReply r;
    r.body = "QV5ERR and more\n";
    return r;
  });
  Outcome e = run({"fetch", server.url("/x.bin"), "o.qv5", "embed"},
                  {"LD_PRELOAD=" STUB_CODEC_PATH, "ASAN_OPTIONS=verify_asan_link_order=0"});
  EXPECT_EQ(e.status, 4) << e.err;
  EXPECT_EQ(e.err, "error: stub refusal\n");
  EXPECT_FALSE(path_exists(path("o.qv5")));
  EXPECT_FALSE(path_exists(path("o.qv5.rawtmp")));
}

// ------------------------------------------------------------ forwarding

TEST_F(Cli, ForwardingToEngines) {
  // Without engines: the documented message naming the engine, status 1.
  struct Missing {
    std::string cmd, start;
  } missing[] = {
      {"audit", "error: the compressibility-audit engine is not installed in this build ("},
      {"condition-monitor", "error: the condition-monitoring engine is not installed in this build ("},
      {"risk-tape", "error: the risk-tape engine is not installed in this build ("},
  };
  for (const Missing& m : missing) {
    Outcome r = run({m.cmd, "x"});
    EXPECT_EQ(r.status, 1) << m.cmd;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(m.start, 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 2), ")\n");
  }

  // A private install tree: bin/qv5 and lib/qv5/libqv5_audit.so (the stub).
  fs::create_directories(path("inst/bin"));
  fs::create_directories(path("inst/lib/qv5"));
  fs::copy_file(kQv5, path("inst/bin/qv5"));
  fs::copy_file(STUB_ENGINE_PATH, path("inst/lib/qv5/libqv5_audit.so"));
  fs::copy_file(STUB_ENGINE_PATH, path("inst/lib/libqv5_media.so"));
  const std::string exe = path("inst/bin/qv5");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"audit", "a.csv", "--json", "-h"}, "argc=3\n[a.csv]\n[--json]\n[-h]\nterminated=1\n"},
      {{"audit", "--", "x"}, "argc=2\n[--]\n[x]\nterminated=1\n"},
      {{"media"}, "argc=0\nterminated=1\n"},
      {{"media", "clip", "-5", "--to=3"}, "argc=3\n[clip]\n[-5]\n[--to=3]\nterminated=1\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args, {}, exe);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // A library without the entry point counts as not installed.
  fs::copy_file(STUB_CODEC_PATH, path("inst/lib/qv5/libqv5_video.so"));
  Outcome bad = run({"video"}, {}, exe);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("error: the video engine is not installed in this build (", 0), 0u) << bad.err;
}

}  // namespace
}  // namespace qv5
