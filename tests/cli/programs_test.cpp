// What every built program does with --help, the status every query
// command gives a file that is not a queryable container, and the status
// every program gives a file it cannot read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

namespace fs = std::filesystem;

const std::string BIN = QV5_BIN_DIR;

// Every program of the build, by path.
std::vector<std::string> built_programs() { return test::built_program_paths(BIN); }

TEST(Programs, EveryProgramAnswersHelpWithItsUsage) {
  const std::vector<std::string> programs = built_programs();
  std::set<std::string> names;
  for (const std::string& p : programs) names.insert(fs::path(p).filename().string());
  // The glob found the programs, the positional ones included.
  for (const char* must : {"qv5", "qv5reader", "qv5remote", "qv5_sql", "qv5_page", "qv5_table", "qv5-optimize",
                           "qv5-video", "columnar_codec_harness", "json_derive_codec_harness",
                           "json_shred_codec_harness", "log_template_codec_harness", "osm_codec_harness",
                           "osm_columnar_codec_harness", "sshd_log_codec_harness", "qv5_mcp"})
    EXPECT_TRUE(names.count(must)) << must;
  test::TempDir cwd;
  for (const std::string& p : programs) {
    for (const char* flag : {"--help", "-h"}) {
      const test::ProgramResult r = test::run_program(p, {flag}, cwd.dir());
      EXPECT_EQ(r.status, 0) << p << " " << flag << "\n" << r.err;
      EXPECT_NE(r.out, "") << p << " " << flag;
      EXPECT_EQ(r.err, "") << p << " " << flag;
    }
    EXPECT_TRUE(fs::is_empty(cwd.dir())) << p << " left files behind";
  }
}

TEST(Programs, EveryQv5SubcommandAnswersHelp) {
  const test::ProgramResult top = test::run_program(BIN + "/qv5", {"--help"});
  ASSERT_EQ(top.status, 0);
  // "usage: qv5 [-h] [--version] {compress,decompress,...} ..."
  const size_t open = top.out.find('{'), close = top.out.find('}');
  ASSERT_NE(open, std::string::npos) << top.out;
  std::vector<std::vector<std::string>> commands;
  std::string list = top.out.substr(open + 1, close - open - 1);
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    word.erase(std::remove_if(word.begin(), word.end(), [](char c) { return c == ' ' || c == '\n'; }), word.end());
    commands.push_back({word, "--help"});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  ASSERT_GE(commands.size(), 10u) << top.out;
  // Operations of the commands that take one: each prints its own usage,
  // the words it was asked about.
  for (const char* op : {"build", "info", "query", "get", "clip", "verify"}) commands.push_back({"media", op, "--help"});
  for (const char* op : {"compress", "decompress", "verify"}) commands.push_back({"video", op, "--help"});
  commands.push_back({"optimize", "compress", "--help"});
  commands.push_back({"vault", "serve", "--help"});
  test::TempDir cwd;
  for (const auto& words : commands) {
    std::string shown;
    for (const std::string& w : words) shown += " " + w;
    const test::ProgramResult r = test::run_program(BIN + "/qv5", words, cwd.dir());
    EXPECT_EQ(r.status, 0) << "qv5" << shown << "\n" << r.err;
    EXPECT_NE(r.out.find("usage"), std::string::npos) << "qv5" << shown << "\n" << r.out;
    EXPECT_EQ(r.err, "") << "qv5" << shown;
    if (words.size() == 3) {
      const std::string own = words[0] + " " + words[1];
      const size_t at = r.out.find(own);
      EXPECT_NE(at, std::string::npos) << "qv5" << shown << "\n" << r.out;
      // The first usage line is the operation's, not another's.
      EXPECT_LT(at, r.out.find('\n')) << "qv5" << shown << "\n" << r.out;
    }
  }
  EXPECT_TRUE(fs::is_empty(cwd.dir()));

  // The stand-alone programs of those commands answer the same way.
  const std::vector<std::vector<std::string>> standalone = {
      {"qv5-video", "compress", "--help"},      {"qv5-video", "decompress", "--help"},
      {"qv5-video", "verify", "--help"},        {"qv5-optimize", "compress", "--help"},
      {"qv5-optimize", "decompress", "--help"}, {"qv5-optimize", "verify", "--help"},
  };
  for (const auto& words : standalone) {
    const test::ProgramResult r =
        test::run_program(BIN + "/" + words[0], std::vector<std::string>(words.begin() + 1, words.end()), cwd.dir());
    EXPECT_EQ(r.status, 0) << words[0] << " " << words[1] << "\n" << r.err;
    EXPECT_NE(r.out.find(words[1]), std::string::npos) << words[0] << " " << words[1] << "\n" << r.out;
    EXPECT_LT(r.out.find(words[1]), r.out.find('\n')) << words[0] << " " << words[1] << "\n" << r.out;
    EXPECT_EQ(r.err, "") << words[0] << " " << words[1];
  }
  EXPECT_TRUE(fs::is_empty(cwd.dir()));
}

// One status, 3, wherever a query meets a file that is not a queryable
// container, with a line on standard error that says so.
TEST(Programs, NotAQueryableContainerIsStatus3Everywhere) {
  test::TempDir dir;
  dir.write("plain.qv5", "just some text\n");
  const std::vector<std::vector<std::string>> runs = {
      {"qv5", "query", "plain.qv5"},
      {"qv5", "query", "plain.qv5", "--eq", "0:x"},
      {"qv5", "sql", "plain.qv5", "SELECT *"},
      {"qv5", "page", "plain.qv5", "out.html"},
      {"qv5", "arrow", "plain.qv5"},
      {"qv5", "vault", "serve", "plain.qv5", "--port", "0"},
      {"qv5_arrow", "plain.qv5"},
      {"qv5_duckdb", "plain.qv5"},
      {"qv5reader", "plain.qv5"},
      {"qv5_sql", "plain.qv5", "SELECT *"},
  };
  for (const auto& words : runs) {
    std::string shown;
    for (const std::string& w : words) shown += w + " ";
    if (!fs::exists(BIN + "/" + words[0])) {
      ADD_FAILURE() << words[0] << " is not built";
      continue;
    }
    const test::ProgramResult r =
        test::run_program(BIN + "/" + words[0], std::vector<std::string>(words.begin() + 1, words.end()), dir.dir());
    EXPECT_EQ(r.status, 3) << shown << "\n" << r.out << r.err;
    // The one sentence of what the file is: lines of text, which no query reads.
    const std::string said = r.out + r.err;
    EXPECT_TRUE(said.find("plain.qv5 is no delimited table but lines of text") != std::string::npos ||
                said.find("queryable") != std::string::npos)
        << shown << "\n" << said;
  }
  EXPECT_FALSE(fs::exists(dir.path("out.html")));
  EXPECT_FALSE(fs::exists(dir.path("plain.qv5.arrow")));
}

// One status, 2, and one sentence on standard error wherever a program
// meets a file of its own kind that is damaged, cut short or of another
// kind: never a failure of the program's own (1) or the name of what went
// wrong inside it.
TEST(Programs, AnInvalidFileIsStatus2Everywhere) {
  test::TempDir dir;
  // Six small luma frames, a column of integers, a table.
  std::string y4m = "YUV4MPEG2 W16 H16 F30:1 Ip A1:1 Cmono\n";
  for (int f = 0; f < 6; ++f) {
    y4m += "FRAME\n";
    for (int i = 0; i < 256; ++i) y4m += static_cast<char>((i % 16 + i / 16 + 3 * f) % 256);
  }
  dir.write("v.y4m", y4m);
  std::string column, table = "id,name,score\n";
  for (int i = 0; i < 1000; ++i) column += std::to_string(3 * i + i % 7) + "\n";
  for (int i = 0; i < 300; ++i) table += std::to_string(i) + ",n" + std::to_string(i % 13) + "," + std::to_string(i * 7 % 101) + "\n";
  dir.write("a.txt", column);
  dir.write("t.csv", table);
  const std::vector<std::vector<std::string>> makes = {
      {"qv5", "media", "build", "v.y4m", "m.qv5m"},  {"qv5", "video", "compress", "v.y4m", "v.qv5v"},
      {"qv5", "optimize", "compress", "a.txt", "a.qv5o"}, {"qv5_bundle", "create", "b.qv5", "t.csv"},
      {"qv5", "compress", "columnar", "t.csv", "t.qv5"},
  };
  for (const auto& words : makes) {
    const test::ProgramResult r =
        test::run_program(BIN + "/" + words[0], std::vector<std::string>(words.begin() + 1, words.end()), dir.dir());
    ASSERT_EQ(r.status, 0) << words[1] << " " << words[2] << "\n" << r.err;
  }
  // Damaged copies: one byte flipped in the middle, the first half only.
  for (const char* name : {"m.qv5m", "v.qv5v", "a.qv5o", "b.qv5", "t.qv5"}) {
    const Bytes good = read_file(dir.path(name));
    Bytes flipped = good;
    flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x5a);
    dir.write(std::string("flip-") + name, flipped);
    dir.write(std::string("cut-") + name, good.substr(0, good.size() / 2));
  }
  struct Case {
    std::vector<std::string> words;
    bool sentence;  // a line "error: ..." on standard error (else a report on standard output)
  } const cases[] = {
      {{"qv5", "media", "verify", "cut-m.qv5m"}, true},
      {{"qv5", "media", "verify", "v.qv5v"}, true},
      {{"qv5", "media", "verify", "a.qv5o"}, true},
      {{"qv5", "media", "info", "cut-m.qv5m"}, true},
      {{"qv5", "media", "verify", "flip-m.qv5m"}, false},
      {{"qv5", "video", "verify", "flip-v.qv5v"}, true},
      {{"qv5", "video", "verify", "cut-v.qv5v"}, true},
      {{"qv5", "video", "verify", "a.qv5o"}, true},
      {{"qv5", "video", "decompress", "flip-v.qv5v", "out.npy"}, true},
      {{"qv5-video", "verify", "cut-v.qv5v"}, true},
      {{"qv5", "optimize", "verify", "flip-a.qv5o"}, true},
      {{"qv5", "optimize", "verify", "cut-a.qv5o"}, true},
      {{"qv5", "optimize", "decompress", "v.qv5v", "out.txt"}, true},
      {{"qv5-optimize", "verify", "cut-a.qv5o"}, true},
      {{"qv5_bundle", "verify", "flip-b.qv5"}, true},
      {{"qv5_bundle", "verify", "cut-b.qv5"}, true},
      {{"qv5_bundle", "verify", "t.qv5"}, true},
      // A cut container is as invalid as one with a flipped byte.
      {{"qv5", "integrity", "cut-t.qv5"}, true},
      {{"qv5", "integrity", "flip-t.qv5"}, true},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += w + " ";
    const test::ProgramResult r =
        test::run_program(BIN + "/" + c.words[0], std::vector<std::string>(c.words.begin() + 1, c.words.end()), dir.dir());
    EXPECT_EQ(r.status, 2) << shown << "\n" << r.out << r.err;
    if (c.sentence) {
      EXPECT_TRUE(r.err.starts_with("error: ") || r.err.find(": INTEGRITY FAIL") != std::string::npos)
          << shown << "\n" << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << "\n" << r.err;
    }
    if (c.words[0] == "qv5_bundle") continue;  // bundles give the reason as `qv5 decompress` words it
    for (const char* inner : {"AssertionError", "KeyError", "StructError", "LZMAError", "IndexError"}) {
      EXPECT_EQ(r.err.find(inner), std::string::npos) << shown << "\n" << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(dir.path("out.npy")));
  EXPECT_FALSE(fs::exists(dir.path("out.txt")));
}

// The names of what went wrong inside a program, which no refusal shows.
const char* const kInnerNames[] = {"ValueError", "QV5Error", "SqlError", "IndexError", "KeyError",
                                   "UnicodeDecodeError", "LZMAError", "StructError", "AssertionError",
                                   "URLError", "HTTPError", "NotADirectoryError", "RequestRefused",
                                   "invalid literal for int()"};

// Whether `err` is one line "error: <sentence>" without an inner name.
::testing::AssertionResult one_sentence(const std::string& err) {
  if (!err.starts_with("error: ") || std::count(err.begin(), err.end(), '\n') != 1)
    return ::testing::AssertionFailure() << "not one \"error: \" line: " << err;
  for (const char* inner : kInnerNames)
    if (err.find(inner) != std::string::npos) return ::testing::AssertionFailure() << "names " << inner << ": " << err;
  return ::testing::AssertionSuccess();
}

// One form wherever a program refuses a request as given or meets an input
// it cannot take: status 2 and one line "error: <sentence>" on standard
// error, never a failure of the program's own (1) or the name of what went
// wrong inside it; a text bound compares as text, a column that is not there
// is refused.
TEST(Programs, ARefusedRequestOrInputIsStatus2InOneSentence) {
  test::TempDir dir;
  std::string table = "id,name,score\n";
  for (int i = 0; i < 300; ++i) table += std::to_string(i) + ",n" + std::to_string(i % 13) + "," + std::to_string(i * 7 % 101) + "\n";
  dir.write("t.csv", table);
  std::string y4m = "YUV4MPEG2 W16 H16 F30:1 Ip A1:1 Cmono\n";
  for (int f = 0; f < 6; ++f) {
    y4m += "FRAME\n";
    for (int i = 0; i < 256; ++i) y4m += static_cast<char>((i * 7 + f * 31) % 256);
  }
  dir.write("v.y4m", y4m);
  dir.write("bad.y4m", "not frames\n");
  dir.write("bad.npy", "not an array");
  dir.write("bad.txt", "1\n2\nseven\n");
  const std::vector<std::vector<std::string>> makes = {
      {"qv5", "compress", "qcolumnar", "t.csv", "t.qv5", "--keep-queryable"},
      {"qv5", "media", "build", "v.y4m", "m.qv5m"},
      {"qv5_bundle", "create", "b.qv5", "t.csv"},
      {"qv5_table", "tbl", "append", "t.csv"},
  };
  for (const auto& words : makes) {
    const test::ProgramResult r =
        test::run_program(BIN + "/" + words[0], std::vector<std::string>(words.begin() + 1, words.end()), dir.dir());
    ASSERT_EQ(r.status, 0) << words[1] << " " << words[2] << "\n" << r.err;
  }
  // A media container whose last frame's bytes are damaged, a bundle cut
  // short and one with a byte changed in its middle.
  Bytes media = read_file(dir.path("m.qv5m"));
  const Bytes bundle = read_file(dir.path("b.qv5"));
  Bytes flipped = bundle;
  flipped[bundle.size() / 2] = static_cast<char>(flipped[bundle.size() / 2] ^ 0x5a);
  dir.write("flip-b.qv5", flipped);
  dir.write("cut-b.qv5", bundle.substr(0, bundle.size() / 2));

  // The table over HTTP range requests, for qv5remote.
  const Bytes served = read_file(dir.path("t.qv5"));
  qv5::testing::HttpServer server(
      [&](const qv5::testing::HttpRequest& r) { return qv5::testing::serve_bytes(r, served); });
  const std::string url = server.url("/t.qv5");
  struct Case {
    std::vector<std::string> words;
    std::string err;  // the whole of standard error; empty: one sentence of any words
  } const cases[] = {
      {{"qv5remote", url, R"({"--5": [1, 2]})"}, "error: column '--5' is neither a column number nor a column name\n"},
      {{"qv5remote", url, R"({"99999999999999999999": [1, 2]})"}, ""},
      {{"qv5_sql", "t.qv5", "SELECT 99"}, "error: column index 99 out of range (the table has 3 columns)\n"},
      {{"qv5", "query", "t.qv5", "--limit", "-1"}, "error: --limit must not be negative, got -1\n"},
      {{"qv5", "query", "t.qv5", "--where=--5:1:2"},
       "error: column '--5' is neither a column number nor a column name\n"},
      {{"qv5", "query", "t.qv5", "--select", "99"}, "error: column index 99 out of range (the table has 3 columns)\n"},
      {{"qv5", "sql", "t.qv5", "SELEC id"}, ""},
      {{"qv5_sql", "t.qv5", "SELECT id WHERE id BETWEEN 1"}, ""},
      {{"qv5", "video", "compress", "bad.y4m", "v.qv5v"}, ""},
      {{"qv5", "video", "compress", "bad.npy", "v.qv5v"}, ""},
      {{"qv5-video", "compress", "bad.y4m", "v.qv5v"}, ""},
      {{"qv5", "optimize", "compress", "bad.txt", "a.qv5o"}, ""},
      {{"qv5-optimize", "compress", "bad.txt", "a.qv5o"}, ""},
      {{"qv5", "optimize", "compress", "t.csv", "a.qv5o"}, ""},
      {{"qv5_bundle", "list", "cut-b.qv5"}, ""},
      {{"qv5_table", "tbl", "scan", "nope:1:2"},
       "error: unknown column 'nope'; the columns are 'id', 'name', 'score'\n"},
      {{"qv5_table", "tbl", "scan", "7:1:2"}, "error: column index 7 out of range (the table has 3 columns)\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += w + " ";
    const test::ProgramResult r =
        test::run_program(BIN + "/" + c.words[0], std::vector<std::string>(c.words.begin() + 1, c.words.end()), dir.dir());
    EXPECT_EQ(r.status, 2) << shown << "\n" << r.out << r.err;
    EXPECT_TRUE(one_sentence(r.err)) << shown;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << shown;
    }
  }
  for (const char* out : {"v.qv5v", "a.qv5o"}) EXPECT_FALSE(fs::exists(dir.path(out))) << out;

  // A text bound on a text column compares as text.
  const test::ProgramResult text = test::run_program(BIN + "/qv5_table", {"tbl", "scan", "name:n1:n11"}, dir.dir());
  EXPECT_EQ(text.status, 0) << text.err;
  int want = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "n" + std::to_string(i % 13);
    want += name >= "n1" && name <= "n11";
  }
  EXPECT_TRUE(text.out.starts_with(std::to_string(want) + " rows; ")) << text.out;

  // A bundle has no trailer of its own: its manifest's digest of each entry
  // and each entry's own trailer are checked, as qv5_bundle verify checks
  // them, and no entry is written anywhere (the temporary directory stays
  // empty). A bundle with a changed byte, or cut short, is an invalid file.
  const std::string tmp = dir.path("tmp");
  fs::create_directory(tmp);
  const struct {
    const char* name;
    int status;
    std::string out_end, err;
  } bundles[] = {
      {"b.qv5", 0, "b.qv5: integrity OK  (1 entries byte-exact, each against its sha256)\n", ""},
      {"flip-b.qv5", 2, "", "flip-b.qv5: INTEGRITY FAIL \u2014 file is corrupt or not decodable ("},
      {"cut-b.qv5", 2, "", "cut-b.qv5: INTEGRITY FAIL \u2014 file is corrupt or not decodable ("},
  };
  for (const auto& c : bundles) {
    const test::ProgramResult r = test::run_program(BIN + "/qv5", {"integrity", c.name}, dir.dir(), {"TMPDIR=" + tmp});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(c.out_end)) << c.name << ": " << r.out;
    EXPECT_TRUE(c.err.empty() ? r.err.empty() : r.err.starts_with(c.err)) << c.name << ": " << r.err;
    EXPECT_TRUE(fs::is_empty(tmp)) << c.name;
    const test::ProgramResult v = test::run_program(BIN + "/qv5_bundle", {"verify", c.name}, dir.dir(), {"TMPDIR=" + tmp});
    EXPECT_EQ(v.status, c.status) << c.name << ": " << v.out << v.err;
    EXPECT_TRUE(fs::is_empty(tmp)) << c.name;
  }

  // Every frame of a media container whose frame bytes changed: each
  // answer is the frame, or the file refused in one sentence.
  bool refused = false;
  for (size_t at = media.size() - 64; at < media.size() - 48; ++at) {
    Bytes bad = media;
    bad[at] = static_cast<char>(bad[at] ^ 0x20);
    dir.write("bad.qv5m", bad);
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"media", "get", "bad.qv5m", "5"}, {"media", "clip", "bad.qv5m", "c.qv5m", "0"}}) {
      const test::ProgramResult r = test::run_program(BIN + "/qv5", words, dir.dir());
      if (r.status == 0) continue;
      refused = true;
      EXPECT_EQ(r.status, 2) << words[1] << " " << at << "\n" << r.err;
      EXPECT_TRUE(one_sentence(r.err)) << words[1] << " " << at;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(fs::exists(dir.path("c.qv5m")));
}

// Every reader program on a small table with one byte changed, at every
// offset: the rows of the sound file, or status 2 and one sentence.
TEST(Programs, EveryReaderRefusesADamagedTableInOneSentence) {
  test::TempDir dir;
  std::string table = "id,level,msg\n";
  for (int i = 0; i < 60; ++i)
    table += std::to_string(1000 + i) + "," + (i % 5 ? "INFO" : "WARN") + ",blk_" + std::to_string(7919 * i) + " served\n";
  dir.write("t.csv", table);
  // zstd blocks in a zstd stream set, as the small files of a table or a
  // live store are.
  const test::ProgramResult made = test::run_program(
      BIN + "/qv5",
      {"compress", "qcolumnar", "t.csv", "t.qv5", "--keep-queryable", "--backend", "zstd", "--block-backend", "zstd"},
      dir.dir());
  ASSERT_EQ(made.status, 0) << made.err;
  const Bytes good = read_file(dir.path("t.qv5"));
  const std::vector<std::vector<std::string>> runs = {
      {"qv5", "sql", "d.qv5", "SELECT * WHERE id >= 1010"},
      {"qv5_sql", "d.qv5", "SELECT level WHERE id >= 1010"},
      {"qv5", "query", "d.qv5", "--where", "id:1010:"},
      {"qv5reader", "d.qv5"},
      {"qv5_arrow", "d.qv5", "--to", "ipc", "--out", "d.arrow"},
  };
  for (size_t at = 0; at < good.size(); ++at) {
    Bytes bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x04);
    dir.write("d.qv5", bad);
    for (const auto& words : runs) {
      const test::ProgramResult r =
          test::run_program(BIN + "/" + words[0], std::vector<std::string>(words.begin() + 1, words.end()), dir.dir());
      // A changed kind byte makes it another kind of file: not queryable.
      if (r.status == 0 || r.status == 3) continue;
      EXPECT_EQ(r.status, 2) << words[0] << " at " << at << "\n" << r.err;
      EXPECT_TRUE(one_sentence(r.err)) << words[0] << " at " << at;
    }
  }
}

// A $TMPDIR that is missing or not a directory is passed over for the
// system's: every command works as it does without one.
TEST(Programs, AnUnusableTmpdirIsPassedOver) {
  test::TempDir dir;
  dir.write("not-a-dir", "x");
  const std::string sshd = std::string(QV5_SOURCE_DIR) + "/samples/sshd.log";
  for (const std::string& tmpdir : {dir.path("missing"), dir.path("not-a-dir")}) {
    const test::ProgramResult r = test::run_program(BIN + "/qv5", {"compress", "auto", sshd, "o.qv5"}, dir.dir(),
                                                    {"TMPDIR=" + tmpdir});
    EXPECT_EQ(r.status, 0) << tmpdir << "\n" << r.err;
    const test::ProgramResult back =
        test::run_program(BIN + "/qv5", {"decompress", "o.qv5", "back.log"}, dir.dir(), {"TMPDIR=" + tmpdir});
    EXPECT_EQ(back.status, 0) << tmpdir << "\n" << back.err;
    EXPECT_EQ(read_file(dir.path("back.log")), read_file(sshd));
    fs::remove(dir.path("o.qv5"));
    fs::remove(dir.path("back.log"));
  }
}

}  // namespace
}  // namespace qv5
