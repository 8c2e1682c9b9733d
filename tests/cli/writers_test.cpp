// Every program that writes a container, over input that compresses very
// well (still frames, a constant column, one row over and over): what it
// writes, the reader a user runs reads at the default settings, or it
// refuses in one sentence with status 2 and writes nothing. A program or an
// operation added without a row, or without a place in the lists of those
// that write through the engine's compress or write no container, fails the
// completeness check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/page/wasm/qv5_block.h"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

namespace fs = std::filesystem;

const std::string BIN = QV5_BIN_DIR;

// At the default settings: no decode limit of the user's own.
const std::vector<std::string> kDefaults = {"QV5_DECODE_LIMIT_MB"};

// Placeholders in a row's words: IN the input, SRC a container of the kind
// the writer reads (the clip, redact and page roads), OUT what the writer
// writes, TABLE a table folder, DIR a folder a reader writes into, DEC a file
// a reader writes, ARCHIVE the archive a page embeds (as the page's
// "Download .qv5" hands it out) and PAGE the page's own block decoder.
struct Road {
  std::string program;                          // under the program directory
  std::vector<std::string> write;               // the writer's words
  std::string input;                            // the fixture IN (and standard input) names
  std::vector<std::vector<std::string>> reads;  // each reader: its program, then its words
  // A very compressible input may be refused here, as no form its reader
  // takes at the default settings exists (a table's segment must be
  // queryable); everywhere else the writer must write.
  bool may_refuse = false;
  bool input_on_stdin = false;
};

const std::vector<Road>& roads() {
  static const std::vector<Road> r = {
      // Containers that declare their output (frames, values): the streams
      // may inflate as far as that output allows.
      {"qv5", {"video", "compress", "IN", "OUT"}, "still.y4m",
       {{"qv5", "video", "verify", "OUT"}, {"qv5", "video", "decompress", "OUT", "DEC.npy"}}},
      {"qv5-video", {"compress", "IN", "OUT"}, "still.y4m",
       {{"qv5-video", "verify", "OUT"}, {"qv5-video", "decompress", "OUT", "DEC.npy"}}},
      {"qv5", {"optimize", "compress", "IN", "OUT"}, "zeros.bin",
       {{"qv5", "optimize", "verify", "OUT"}, {"qv5", "optimize", "decompress", "OUT", "DEC.npy"}}},
      {"qv5-optimize", {"compress", "IN", "OUT"}, "zeros.bin", {{"qv5-optimize", "verify", "OUT"}}},
      // Media containers: the index and the frames' own PNGs.
      {"qv5", {"media", "build", "IN", "OUT"}, "still.y4m",
       {{"qv5", "media", "verify", "OUT"}, {"qv5", "media", "export", "OUT", "DEC.gif", "0,39"}}},
      {"qv5", {"media", "clip", "SRC", "OUT", "0,1,39"}, "still.qv5m",
       {{"qv5", "media", "verify", "OUT"}, {"qv5", "media", "export", "OUT", "DEC.gif", "0,2"}}},
      {"qv5", {"media", "redact", "SRC", "OUT", "0,1"}, "still.qv5m",
       {{"qv5", "media", "verify", "OUT"}, {"qv5", "media", "export", "OUT", "DEC.gif", "0,2"}}},
      // Bundles: the engine's containers inside a stream set of their own.
      {"qv5_bundle", {"create", "OUT", "IN", "zeros.bin"}, "rep.csv",
       {{"qv5_bundle", "verify", "OUT"}, {"qv5_bundle", "extract", "OUT", "-C", "DIR"}, {"qv5", "decompress", "OUT", "DIR"}}},
      {"qv5", {"bundle", "OUT", "IN"}, "rep.csv", {{"qv5_bundle", "verify", "OUT"}}},
      // Pages: the archive is read by the page's decoder and, handed out, by
      // the command line.
      {"qv5", {"page", "IN", "OUT"}, "rep.csv", {{"PAGE"}, {"qv5", "decompress", "ARCHIVE", "DEC"}}},
      {"qv5_page", {"IN", "OUT"}, "rep.csv", {{"PAGE"}, {"qv5", "decompress", "ARCHIVE", "DEC"}}},
      {"qv5", {"page", "SRC", "OUT"}, "rep.qv5", {{"PAGE"}, {"qv5", "decompress", "ARCHIVE", "DEC"}}},
      // Tables: each batch a queryable segment.
      {"qv5_table", {"TABLE", "append", "IN"}, "rep.csv", {{"qv5_table", "TABLE", "scan"}}},
      {"qv5_live", {"--row-group", "100000000", "--batch-lines", "100000000", "TABLE"}, "live.csv",
       {{"qv5_table", "TABLE", "scan"}}, true, true},
      // The engine's compress, whose gate every program below passes.
      {"qv5", {"compress", "auto", "IN", "OUT"}, "zeros.bin",
       {{"qv5", "decompress", "OUT", "DEC"}, {"qv5", "integrity", "OUT"}}},
      {"qv5", {"compress", "qcolumnar", "IN", "OUT", "--keep-queryable"}, "rep.csv",
       {{"qv5", "decompress", "OUT", "DEC"}, {"qv5", "query", "OUT", "--limit", "1"}}},
      {"qv5", {"query", "SRC", "--where", "ts:0:5", "--extract", "OUT"}, "rep.qv5",
       {{"qv5", "decompress", "OUT", "DEC"}}},
  };
  return r;
}

// Programs whose containers are made by the engine's compress (in process or
// by running `qv5 compress`): its gate decodes each one as a decompress at
// the default settings does before anything is written, and falls back to
// the raw form, or refuses, where the structured one would be refused.
const std::set<std::string> kThroughCompress = {
    "qv5_migrate", "lakehouse_adapter", "delta_qv5", "db_cold_tier", "parquet_cold_gateway", "qv5-tier",
    "qv5_watch",   "qv5_cloud",         "qv5_desktop", "qv5_mcp",
};
// Programs that write no container: readers, services that serve what is
// stored, codec harnesses, reports.
const std::set<std::string> kNoContainer = {
    "qv5reader", "qv5remote", "qv5_sql", "qv5_duckdb", "qv5_arrow", "s3_read_gateway", "qv5_attest", "qv5_doctor",
    "columnar_codec_harness", "json_derive_codec_harness", "json_shred_codec_harness",
    "log_template_codec_harness", "sshd_log_codec_harness", "osm_codec_harness", "osm_columnar_codec_harness",
};

// The commands of `qv5` outside the rows: through the engine's compress,
// forwarded to an engine this build does not hold, or writing no container.
const std::set<std::string> kQv5ThroughCompress = {"migrate", "fetch"};
const std::set<std::string> kQv5Forwarded = {"vendrel-ai", "condition-monitor", "risk-tape", "evidence-capsule"};
const std::set<std::string> kQv5NoContainer = {"decompress", "verify", "bench", "sql", "info", "arrow",
                                               "integrity", "audit", "vault"};
// Operations that write no container: a decode to NPY, the stored PNG of a
// frame, a GIF, a listing, a check.
const std::set<std::string> kOpsNoContainer = {
    "video decompress", "video verify", "optimize decompress", "optimize verify", "media info", "media query",
    "media get", "media export", "media verify", "qv5_bundle list", "qv5_bundle extract", "qv5_bundle verify"};

// Every program of the build, by name.
std::set<std::string> built_programs() {
  std::set<std::string> out;
  for (const std::string& p : test::built_program_paths(BIN)) out.insert(fs::path(p).filename().string());
  return out;
}

// The words parted by `sep` between the first `open` of a usage text and
// the next `close`.
std::vector<std::string> listed(const std::string& text, char open, char close, char sep) {
  const size_t a = text.find(open);
  const size_t b = text.find(close, a == std::string::npos ? 0 : a + 1);
  std::vector<std::string> out;
  if (a == std::string::npos || b == std::string::npos) return out;
  const std::string list = text.substr(a + 1, b - a - 1);
  for (size_t start = 0;;) {
    const size_t end = list.find(sep, start);
    std::string w = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    w.erase(std::remove_if(w.begin(), w.end(), [](char c) { return c == ' ' || c == '\n'; }), w.end());
    if (!w.empty()) out.push_back(w);
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The names a row covers: its program, and for `qv5` its command and, where
// the command has operations, "command operation".
std::set<std::string> covered() {
  std::set<std::string> out;
  for (const Road& r : roads()) {
    out.insert(r.program);
    const std::string& first = r.write[0];
    if (r.program == "qv5") {
      out.insert(first);
      if (r.write.size() > 1) out.insert(first + " " + r.write[1]);
    } else if (r.program == "qv5-video" || r.program == "qv5-optimize") {
      out.insert(r.program.substr(4) + " " + first);
    } else {
      out.insert(r.program + " " + first);
    }
  }
  return out;
}

TEST(WriterRows, EveryProgramAndOperationThatWritesAContainerHasOne) {
  const std::set<std::string> rows = covered();
  for (const std::string& name : built_programs()) {
    const int places = rows.count(name) + kThroughCompress.count(name) + kNoContainer.count(name);
    EXPECT_EQ(places, 1) << name << " is in " << places << " of the rows and lists";
  }
  const test::ProgramResult top = test::run_program(BIN + "/qv5", {"--help"});
  ASSERT_EQ(top.status, 0);
  const std::vector<std::string> commands = listed(top.out, '{', '}', ',');
  ASSERT_GE(commands.size(), 10u) << top.out;
  for (const std::string& c : commands) {
    const int places = rows.count(c) + kQv5ThroughCompress.count(c) + kQv5Forwarded.count(c) + kQv5NoContainer.count(c);
    EXPECT_EQ(places, 1) << "qv5 " << c << " is in " << places << " of the rows and lists";
  }
  // The operations of the commands whose containers are their own.
  std::vector<std::string> ops;
  // "usage: qv5 media build|info|...|verify ..."
  const test::ProgramResult media = test::run_program(BIN + "/qv5", {"media"});
  const size_t at = media.err.find("media ");
  ASSERT_NE(at, std::string::npos) << media.err;
  for (const std::string& op : listed(media.err.substr(at + 5), ' ', ' ', '|')) ops.push_back("media " + op);
  ASSERT_GE(ops.size(), 8u) << media.err;
  for (const char* cmd : {"video", "optimize"})
    for (const char* op : {"compress", "decompress", "verify"}) ops.push_back(std::string(cmd) + " " + op);
  const test::ProgramResult bundle = test::run_program(BIN + "/qv5_bundle", {"--help"});
  for (const std::string& op : listed(bundle.out, '{', '}', ',')) ops.push_back("qv5_bundle " + op);
  for (const std::string& op : ops) {
    const int places = rows.count(op) + kOpsNoContainer.count(op);
    EXPECT_EQ(places, 1) << op << " is in " << places << " of the rows and lists";
  }
}

// The fixtures, made once: each compresses by thousands of times.
class Writers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("qv5-writers-");
    // 40 grey frames of 1024 x 1024, a gradient shifted a pixel a frame:
    // 42 MB of samples in a few hundred bytes.
    {
      TempFile f(".y4m", "still", dir_->dir());
      f.write("YUV4MPEG2 W1024 H1024 F25:1 Ip A1:1 Cmono\n");
      Bytes frame(size_t(1024) * 1024, '\0');
      for (int k = 0; k < 40; ++k) {
        for (size_t y = 0; y < 1024; ++y)
          for (size_t x = 0; x < 1024; ++x) frame[y * 1024 + x] = static_cast<char>((x + k) & 0xFF);
        f.write("FRAME\n");
        f.write(frame);
      }
      f.close();
      f.commit(path("still.y4m"));
    }
    // A constant column of 34 million values.
    write_file(path("zeros.bin"), Bytes(34000000, '\0'));
    // One row over and over, and one short value over and over.
    {
      Bytes csv = "ts,name,val\n";
      for (int i = 0; i < 2000000; ++i) csv += "1,alpha,2\n";
      write_file(path("rep.csv"), csv);
    }
    {
      Bytes live;
      live.reserve(100000000);
      for (int i = 0; i < 50000000; ++i) live += "7\n";
      write_file(path("live.csv"), live);
    }
    // Containers of the kinds the clip, redact and page roads read.
    const test::ProgramResult m =
        test::run_program(BIN + "/qv5", {"media", "build", "still.y4m", "still.qv5m"}, dir_->dir(), kDefaults);
    ASSERT_EQ(m.status, 0) << m.err;
    const test::ProgramResult q = test::run_program(
        BIN + "/qv5", {"compress", "qcolumnar", "rep.csv", "rep.qv5", "--keep-queryable"}, dir_->dir(), kDefaults);
    ASSERT_EQ(q.status, 0) << q.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return dir_->path(name); }

  static test::TempDir* dir_;
};

test::TempDir* Writers::dir_ = nullptr;

// The archive a page embeds: the base64 text of its archive element.
Bytes page_archive(const std::string& html) {
  const size_t element = html.find("<script id=\"archive\"");
  if (element == std::string::npos) return {};
  const size_t a = html.find('>', element) + 1;
  const size_t b = html.find('<', a);
  return base64_decode(std::string_view(html).substr(a, b - a)).value_or(Bytes());
}

// What the page's decoder makes of `archive` as the page searches it: ""
// when it opens it and decodes every block of every column to its cells,
// else why not.
std::string page_reads(const Bytes& archive) {
  auto* copy = static_cast<uint8_t*>(std::malloc(archive.size() + 1));
  std::memcpy(copy, archive.data(), archive.size());
  if (qv5fs_put("/t.qv5", copy, static_cast<uint32_t>(archive.size())) != 0) return "not stored";
  const int h = qv5q_open("/t.qv5");
  if (h <= 0) return "not opened";
  std::string why;
  for (int g = 0; why.empty() && g < qv5q_nrowgroups(h); ++g) {
    const int rows = qv5q_rows_in_group(h, g);
    std::vector<uint32_t> offs(static_cast<size_t>(rows) + 1);
    for (int c = 0; why.empty() && c < qv5q_ncols(h); ++c) {
      uint32_t need = 0;
      int r = qv5q_decode_text(h, g, c, offs.data(), rows + 1, nullptr, 0, &need);
      std::vector<uint8_t> text(need);
      if (r == QV5Q_EROOM) r = qv5q_decode_text(h, g, c, offs.data(), rows + 1, text.data(), int(need), &need);
      if (r != rows) why = "block " + std::to_string(g) + "/" + std::to_string(c) + ": " + std::to_string(r);
    }
  }
  qv5q_close(h);
  qv5fs_put("/t.qv5", nullptr, 0);
  return why;
}

TEST_F(Writers, WhatEachWriterWritesItsReaderReadsAtTheDefaults) {
  for (const Road& road : roads()) {
    const std::string out = path("out.bin"), table = path("table");
    const auto word = [&](const std::string& w) {
      if (w == "IN") return road.input;
      if (w == "SRC") return road.input;
      if (w == "OUT") return out;
      if (w == "TABLE") return table;
      if (w == "DIR") return path("dir");
      if (w == "DEC" || w.starts_with("DEC.")) return path(w);
      if (w == "ARCHIVE") return path("archive.qv5");
      return w;
    };
    std::vector<std::string> args;
    std::string shown = road.program;
    for (const std::string& w : road.write) {
      args.push_back(word(w));
      shown += " " + args.back();
    }
    SCOPED_TRACE(shown);
    int in = -1;
    if (road.input_on_stdin) in = ::open(path(road.input).c_str(), O_RDONLY | O_CLOEXEC);
    const test::ProgramResult w = test::start_program(BIN + "/" + road.program, args, dir_->dir(), kDefaults, in).wait();
    if (in >= 0) ::close(in);

    // What the writer left: its output file, or the table's segments.
    bool wrote = fs::exists(out);
    if (fs::exists(table))
      for (const auto& e : fs::directory_iterator(table)) wrote = wrote || e.path().extension() == ".qv5";

    if (w.status == 2 && road.may_refuse) {
      EXPECT_FALSE(wrote) << "a refused write left its output";
      EXPECT_EQ(w.err.rfind("error: ", 0), 0u) << w.err;
      EXPECT_EQ(std::count(w.err.begin(), w.err.end(), '\n'), 1) << "not one sentence:\n" << w.err;
    } else if (w.status != 0) {
      ADD_FAILURE() << "status " << w.status << "\n" << w.out << w.err;
    } else {
      EXPECT_TRUE(wrote);
      if (road.reads[0][0] == "PAGE") {
        const Bytes archive = page_archive(read_file(out));
        EXPECT_FALSE(archive.empty()) << "no archive in the page";
        write_file(path("archive.qv5"), archive);
      }
      for (const auto& read : road.reads) {
        if (read[0] == "PAGE") {
          EXPECT_EQ(page_reads(read_file(path("archive.qv5"))), "") << "the page's decoder";
          continue;
        }
        std::vector<std::string> rargs;
        std::string rshown = read[0];
        for (size_t i = 1; i < read.size(); ++i) {
          rargs.push_back(word(read[i]));
          rshown += " " + rargs.back();
        }
        const test::ProgramResult r = test::run_program(BIN + "/" + read[0], rargs, dir_->dir(), kDefaults);
        EXPECT_EQ(r.status, 0) << rshown << "\n" << r.out << r.err;
      }
    }
    // Everything a row made goes before the next.
    for (const auto& e : fs::directory_iterator(dir_->dir())) {
      const std::string name = e.path().filename().string();
      if (name == "out.bin" || name == "table" || name == "dir" || name == "archive.qv5" || name.starts_with("DEC"))
        fs::remove_all(e.path());
    }
  }
}

// A large input is mapped rather than read, and the codec's streams are
// handed back to the system while the raw container encodes, read back
// into their place after. A log of five lines of 14 MiB that each hold a
// 0x00 (so kept verbatim: a verbatim stream as long as the input) takes the
// road where the raw container goes first and the structured one is
// encoded after it from the streams read back; the file written decodes to
// the input.
TEST_F(Writers, ALargeInputAndItsStreamsComeBackWholeAfterEachEncode) {
  const std::string in = path("one-line.log"), out = path("one-line.qv5"), back = path("one-line.back");
  Bytes data;
  for (int i = 0; i < 5; ++i) data += Bytes(1, '\0') + Bytes(size_t(14) << 20, 'a') + "\n";
  write_file(in, data);
  const test::ProgramResult c = test::run_program(BIN + "/qv5", {"compress", "log", in, out});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("ran whole, after the raw one"), std::string::npos) << c.out;
  const test::ProgramResult d = test::run_program(BIN + "/qv5", {"decompress", out, back});
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_TRUE(read_file(back) == data);
  for (const std::string& f : {in, out, back}) fs::remove(f);
}

}  // namespace
}  // namespace qv5
