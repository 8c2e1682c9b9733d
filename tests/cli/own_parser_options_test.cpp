// The programs that once read their command lines by position, through the
// real programs: each is given an option it does not know, a word too many,
// `--opt=value`, an option twice, a value of each kind it cannot take and a
// path that is not there. Every refusal is a usage error (status 2, the
// program's "prog: error: ..." line) or the file's own sentence, made before
// anything is read or written; every form it takes is taken as it says.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

#include "core/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

const std::string BIN = QV5_BIN_DIR;

struct Row {
  std::string program;  // under the build's program folder
  std::vector<std::string> args;
  int status;
  // A fragment of standard error; empty: no error line at all.
  std::string err;
};

test::ProgramResult run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  return test::run_program(BIN + "/" + program, args, cwd);
}

std::string shown(const Row& r) {
  std::string s = r.program;
  for (const std::string& a : r.args) s += " [" + a + "]";
  return s;
}

// A small Parquet table: `id` 0..9 written in descending order, `val` a
// word whose order differs from the ids'.
void write_parquet(const std::string& path) {
  arrow::Int64Builder ids;
  arrow::StringBuilder vals;
  for (int i = 9; i >= 0; --i) {
    if (!ids.Append(i).ok() || !vals.Append(std::string(1, static_cast<char>('a' + (i * 7) % 10))).ok())
      throw std::runtime_error("arrow append");
  }
  std::shared_ptr<arrow::Array> a, b;
  if (!ids.Finish(&a).ok() || !vals.Finish(&b).ok()) throw std::runtime_error("arrow finish");
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("val", arrow::utf8())});
  auto table = arrow::Table::Make(schema, {a, b});
  auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  if (!parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 1024).ok())
    throw std::runtime_error("parquet write");
  (void)out->Close();
}

// The inputs every row reads, made with the programs themselves. Outputs a
// refused row names start with "no-": none of them may appear.
class OwnParsers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("qv5-own-parsers-");
    const std::string& d = dir_->dir();
    std::string csv = "id,name,price\n";
    for (int i = 0; i < 30; ++i) csv += std::to_string(i) + ",n" + std::to_string(i % 4) + "," + std::to_string(i) + ".5\n";
    dir_->write("t.csv", csv);
    dir_->write("a.csv", "1,x\n2,y\n3,z\n");
    dir_->write("b.csv", "4,x\n5,y\n");
    std::string y4m = "YUV4MPEG2 W8 H8 F30:1 Cmono\n";
    for (int f = 0; f < 3; ++f) y4m += "FRAME\n" + std::string(64, static_cast<char>(16 * f + 1));
    dir_->write("clip.y4m", y4m);
    dir_->write("col.txt", "1\n2\n3\n4\n100\n");
    write_parquet(dir_->path("t.parquet"));
    std::filesystem::create_directory(dir_->path("no-dir"));
    const std::vector<Row> setup = {
        {"qv5", {"compress", "qcolumnar", "t.csv", "t.qv5", "--keep-queryable"}, 0, ""},
        {"qv5_table", {"tb", "append", "a.csv"}, 0, ""},
        {"qv5", {"media", "build", "clip.y4m", "m.bin"}, 0, ""},
        {"qv5", {"video", "compress", "clip.y4m", "v.qv5v"}, 0, ""},
        {"qv5", {"optimize", "compress", "col.txt", "o.qv5o"}, 0, ""},
        {"lakehouse_adapter", {"to", "t.parquet", "p.qv5"}, 0, ""},
    };
    for (const Row& r : setup) {
      const test::ProgramResult got = run(r.program, r.args, d);
      ASSERT_EQ(got.status, 0) << shown(r) << "\n" << got.out << got.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Runs every row; a refused row leaves none of the outputs it names
  // ("no-..."), nor anything beginning with their names.
  static void check_rows(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      const test::ProgramResult got = run(r.program, r.args, dir_->dir());
      EXPECT_EQ(got.status, r.status) << shown(r) << "\n" << got.out << got.err;
      if (r.err.empty())
        EXPECT_EQ(got.err.find("error"), std::string::npos) << shown(r) << "\n" << got.err;
      else
        EXPECT_NE(got.err.find(r.err), std::string::npos) << shown(r) << "\nstderr: " << got.err;
      if (r.status == 0) continue;
      for (const std::string& a : r.args) {
        if (!a.starts_with("no-") || a.starts_with("no-dir")) continue;
        for (const std::string& name : dir_->entries())
          EXPECT_FALSE(name.starts_with(a)) << name << " was made by " << shown(r);
      }
      for (const std::string& name : test::TempDir::entries_of(dir_->path("no-dir")))
        ADD_FAILURE() << "no-dir/" << name << " was made by " << shown(r);
      EXPECT_FALSE(path_exists(dir_->path("no-dir.npy"))) << shown(r);
    }
  }

  static test::TempDir* dir_;
};

test::TempDir* OwnParsers::dir_ = nullptr;

// Readers that take a container and a request by position.
TEST_F(OwnParsers, ReadersRefuseWordsTheyDoNotTake) {
  check_rows({
      // A WHERE clause given apart from its statement is no longer dropped.
      {"qv5_sql", {"t.qv5", "SELECT id", "WHERE id < 3"}, 2, "qv5_sql: error: unrecognized arguments: WHERE id < 3"},
      {"qv5_sql", {"t.qv5", "SELECT id", "--limit", "3"}, 2, "qv5_sql: error: unrecognized arguments: --limit 3"},
      {"qv5_sql", {"t.qv5", "SELECT *", "--where=id:0:3"}, 2, "qv5_sql: error: unrecognized arguments: --where=id:0:3"},
      {"qv5_sql", {"t.qv5", "--", "SELECT id WHERE id < 3"}, 0, ""},
      // One column by its name and its index: refused, not answered by one.
      {"qv5_sql", {"t.qv5", "SELECT id WHERE id >= 5 AND 0 <= 10"}, 2,
       "error: 'id' and '0' name the same column; give its conditions under one name"},
      {"qv5_sql", {"nosuch.qv5", "SELECT *"}, 2, "error: nosuch.qv5: no such file"},
      {"qv5reader", {"t.qv5", "extra"}, 2, "qv5reader: error: unrecognized arguments: extra"},
      {"qv5reader", {"t.qv5", "--names"}, 2, "qv5reader: error: unrecognized arguments: --names"},
      {"qv5reader", {"nosuch.qv5"}, 2, "error: nosuch.qv5: no such file"},
      {"qv5_duckdb", {"t.qv5", "SELECT count(*) FROM t", "SELECT 1"}, 2,
       "qv5_duckdb: error: unrecognized arguments: SELECT 1"},
      {"qv5_duckdb", {"t.qv5", "--sql", "SELECT 1"}, 2, "qv5_duckdb: error: unrecognized arguments: --sql"},
      {"qv5_duckdb", {"nosuch.qv5"}, 2, "error: nosuch.qv5: no such file"},
      // Refused before any request: port 1 answers nobody.
      {"qv5remote", {"http://127.0.0.1:1/t.qv5", "{}", "{\"0\": [0, 3]}"}, 2,
       "qv5remote: error: unrecognized arguments: {\"0\": [0, 3]}"},
      {"qv5remote", {"http://127.0.0.1:1/t.qv5", "--header", "X: y"}, 2,
       "qv5remote: error: unrecognized arguments: --header"},
      {"qv5remote", {"t.qv5"}, 2, "error: 't.qv5' is not a URL"},
  });
}

TEST_F(OwnParsers, TableTakesOneCsvAndOneRangePerColumn) {
  check_rows({
      {"qv5_table", {"tb", "append", "a.csv", "b.csv"}, 2, "qv5_table: error: unrecognized arguments: b.csv"},
      {"qv5_table", {"tb", "scan", "c0:0:1", "c0:3:3"}, 2,
       "qv5_table: error: a second condition of this kind on 'c0' (give a column one range col:lo:hi)"},
      // The same column by its name and its index: the scan refuses it.
      {"qv5_table", {"tb", "scan", "c0:0:1", "0:3:3"}, 2,
       "error: 'c0' and '0' name the same column; give its conditions under one name"},
      {"qv5_table", {"tb", "scan", "c0:0:1", "c1:x:x"}, 0, ""},
      {"qv5_table", {"tb", "scan", "c0:0"}, 2, "qv5_table: error: argument col:lo:hi: scan takes col:lo:hi"},
      {"qv5_table", {"tb", "stats", "extra"}, 2, "qv5_table: error: unrecognized arguments: extra"},
      {"qv5_table", {"tb", "scan", "--row-group", "5"}, 2, "qv5_table: error: unrecognized arguments: --row-group"},
      {"qv5_table", {"tb", "append", "nosuch.csv"}, 2, "error: nosuch.csv: no such file"},
      {"qv5_table", {"no-tb", "stats", "extra"}, 2, "qv5_table: error: unrecognized arguments: extra"},
      {"qv5_table", {"no-tb", "scan"}, 2, "error: no-tb: no such table"},
  });
  // The two columns' ranges hold together: rows 1 and 2 with c0 <= 2,
  // of which c1 = 'x' keeps row 1.
  const test::ProgramResult both = run("qv5_table", {"tb", "scan", "c0:0:2", "c1:x:x"}, dir_->dir());
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out.rfind("1 rows; ", 0), 0u) << both.out;
}

TEST_F(OwnParsers, LakehouseAdapterTakesItsOptionAsItSays) {
  check_rows({
      {"lakehouse_adapter", {"to", "t.parquet", "no-1.qv5", "--clusterby", "val"}, 2,
       "lakehouse_adapter to: error: unrecognized arguments: --clusterby"},
      {"lakehouse_adapter", {"to", "t.parquet", "no-2.qv5", "extra"}, 2,
       "lakehouse_adapter to: error: unrecognized arguments: extra"},
      {"lakehouse_adapter", {"to", "t.parquet", "no-3.qv5", "--cluster-by"}, 2,
       "lakehouse_adapter to: error: argument --cluster-by: expected one argument"},
      {"lakehouse_adapter", {"from", "p.qv5", "no-5.csv", "--cluster-by", "id"}, 2,
       "lakehouse_adapter from: error: unrecognized arguments: --cluster-by id"},
      {"lakehouse_adapter", {"to", "nosuch.parquet", "no-6.qv5"}, 2, "error: nosuch.parquet: no such file"},
      {"lakehouse_adapter", {"to", "t.parquet", "no-dir"}, 2, "error: no-dir: is a folder"},
      {"lakehouse_adapter", {"to", "t.parquet", "no-dir/none/x.qv5"}, 2, "error: no-dir/none: no such folder"},
      {"lakehouse_adapter", {"to", "t.parquet", "c.qv5", "--cluster-by=val"}, 0, ""},
      {"lakehouse_adapter", {"from", "c.qv5", "c.csv"}, 0, ""},
  });
  // --cluster-by=val sorted the rows by val.
  const Bytes csv = read_file(dir_->path("c.csv"));
  std::vector<std::string> vals;
  for (size_t at = 0; at < csv.size();) {
    const size_t nl = csv.find('\n', at);
    const std::string line = csv.substr(at, nl - at);
    vals.push_back(line.substr(line.find(',') + 1));
    at = nl + 1;
  }
  ASSERT_EQ(vals.size(), 10u) << csv;
  EXPECT_TRUE(std::is_sorted(vals.begin(), vals.end())) << csv;
}

TEST_F(OwnParsers, OptimizeTakesOneBoundAboveZero) {
  check_rows({
      {"qv5", {"optimize", "compress", "col.txt", "no-1.qv5o", "--bound", "0"}, 2,
       "qv5 optimize compress: error: argument --bound: must be above 0, got 0"},
      {"qv5", {"optimize", "compress", "col.txt", "no-2.qv5o", "--bound", "nan"}, 2,
       "qv5 optimize compress: error: argument --bound: must be above 0, got nan"},
      {"qv5", {"optimize", "compress", "col.txt", "no-3.qv5o", "--bound", "1e400"}, 2,
       "qv5 optimize compress: error: argument --bound: must be a finite number, got 1e400"},
      {"qv5", {"optimize", "compress", "col.txt", "no-4.qv5o", "--bound", "abc"}, 2,
       "qv5 optimize compress: error: argument --bound: invalid float value: 'abc'"},
      {"qv5", {"optimize", "compress", "col.txt", "no-6.qv5o", "--bond", "0.25"}, 2,
       "qv5 optimize compress: error: unrecognized arguments: --bond 0.25"},
      {"qv5", {"optimize", "compress", "col.txt", "no-7.qv5o", "extra"}, 2,
       "qv5 optimize compress: error: unrecognized arguments: extra"},
      {"qv5", {"optimize", "decompress", "o.qv5o", "no-8.txt", "--bound", "1"}, 2,
       "qv5 optimize decompress: error: unrecognized arguments: --bound 1"},
      {"qv5", {"optimize", "verify", "o.qv5o", "extra"}, 2, "qv5 optimize verify: error: unrecognized arguments: extra"},
      {"qv5", {"optimize", "compress", "nosuch.txt", "no-9.qv5o"}, 2, "error: nosuch.txt: no such file"},
      {"qv5", {"optimize", "compress", "col.txt", "no-dir"}, 2, "error: no-dir: is a folder"},
      {"qv5", {"optimize", "compress", "col.txt", "no-dir/none/x.qv5o"}, 2, "error: no-dir/none: no such folder"},
      {"qv5-optimize", {"compress", "col.txt", "no-10.qv5o", "--bound", "-0.5"}, 2,
       "qv5-optimize compress: error: argument --bound: must be above 0, got -0.5"},
      {"qv5-optimize", {"verify"}, 2, "qv5-optimize verify: error: the following arguments are required: IN"},
  });
  // --bound=0.25 is --bound 0.25: a bounded container.
  const test::ProgramResult r =
      run("qv5", {"optimize", "compress", "col.txt", "b.qv5o", "--bound=0.25"}, dir_->dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("mode=bounded"), std::string::npos) << r.out;
}

TEST_F(OwnParsers, VideoRefusesWhatItDoesNotTake) {
  check_rows({
      {"qv5", {"video", "decompress", "v.qv5v", "no-1.npy", "--narow"}, 2,
       "qv5 video decompress: error: unrecognized arguments: --narow"},
      {"qv5", {"video", "decompress", "v.qv5v", "no-2.npy", "--narrow=1"}, 2,
       "qv5 video decompress: error: argument --narrow: ignored explicit argument '1'"},
      // A folder is refused, never made "no-dir.npy" beside it.
      {"qv5", {"video", "decompress", "v.qv5v", "no-dir"}, 2, "error: no-dir: is a folder"},
      {"qv5", {"video", "decompress", "v.qv5v", "no-dir/"}, 2, "error: no-dir/: is a folder"},
      {"qv5", {"video", "compress", "clip.y4m", "no-3.qv5v", "--narrow"}, 2,
       "qv5 video compress: error: unrecognized arguments: --narrow"},
      {"qv5", {"video", "compress", "clip.y4m", "no-4.qv5v", "extra"}, 2,
       "qv5 video compress: error: unrecognized arguments: extra"},
      {"qv5", {"video", "compress", "clip.y4m", "no-dir/none/x.qv5v"}, 2, "error: no-dir/none: no such folder"},
      {"qv5", {"video", "verify", "nosuch.qv5v"}, 2, "error: nosuch.qv5v: no such file"},
      {"qv5-video", {"verify", "v.qv5v", "--fast"}, 2, "qv5-video verify: error: unrecognized arguments: --fast"},
      {"qv5-video", {"decompress", "v.qv5v", "n.npy", "--narrow"}, 0, ""},
  });
}

TEST_F(OwnParsers, MediaFrameNumbersAreFrameNumbers) {
  check_rows({
      // Negative frame numbers are no longer counted from the end.
      {"qv5", {"media", "get", "m.bin", "-1", "no-1.png"}, 2,
       "qv5 media get: error: argument I: must not be negative, got -1"},
      {"qv5", {"media", "get", "m.bin", "-20"}, 2, "qv5 media get: error: argument I: must not be negative, got -20"},
      {"qv5", {"media", "query", "m.bin", "similar", "-1"}, 2,
       "qv5 media query: error: argument I: must not be negative, got -1"},
      {"qv5", {"media", "clip", "m.bin", "no-2.bin", "0,-2"}, 2,
       "qv5 media clip: error: argument I,J,...: must not be negative, got -2"},
      {"qv5", {"media", "get", "m.bin", "x"}, 2, "qv5 media get: error: argument I: invalid int value: 'x'"},
      // A frame the file does not hold is refused by redact as by clip.
      {"qv5", {"media", "redact", "m.bin", "no-3.bin", "1,99"}, 2, "error: no frame 99: the file has 3 frames"},
      {"qv5", {"media", "clip", "m.bin", "no-4.bin", "1,99"}, 2, "error: no frame 99: the file has 3 frames"},
      {"qv5", {"media", "get", "m.bin", "3"}, 2, "error: no frame 3: the file has 3 frames"},
      {"qv5", {"media", "info", "m.bin", "extra"}, 2, "qv5 media info: error: unrecognized arguments: extra"},
      {"qv5", {"media", "query", "m.bin", "cuts", "9"}, 2, "qv5 media query: error: unrecognized arguments: 9"},
      {"qv5", {"media", "verify", "m.bin", "--fast"}, 2, "qv5 media verify: error: unrecognized arguments: --fast"},
      {"qv5", {"media", "build", "clip.y4m", "no-5.bin", "0"}, 2,
       "qv5 media build: error: argument EVERY: must be at least 1, got 0"},
      {"qv5", {"media", "query", "m.bin", "motion", "nan"}, 2,
       "qv5 media query: error: argument Z: must be a finite number, got nan"},
      {"qv5", {"media", "query", "m.bin", "time", "0"}, 2,
       "qv5 media query: error: the following arguments are required: T1"},
      {"qv5", {"media", "get", "nosuch.bin", "0"}, 2, "error: nosuch.bin: no such file"},
      {"qv5", {"media", "redact", "m.bin", "no-dir", "1"}, 2, "error: no-dir: is a folder"},
      {"qv5", {"media", "redact", "m.bin", "r.bin", "2,0"}, 0, ""},
      {"qv5", {"media", "query", "m.bin", "motion", "-0.5"}, 0, ""},
  });
}

TEST_F(OwnParsers, PageAndToolServerTakeOnlyTheirWords) {
  check_rows({
      {"qv5_page", {"t.csv", "no-1.html", "--titel", "T"}, 2, "qv5_page: error: unrecognized arguments: --titel"},
      {"qv5_page", {"t.csv", "no-2.html", "--title"}, 2, "qv5_page: error: argument --title: expected one argument"},
      {"qv5_page", {"nosuch.csv", "no-4.html"}, 2, "error: nosuch.csv: no such file"},
      {"qv5_page", {"t.csv", "no-dir"}, 2, "error: no-dir: is a folder"},
      {"qv5_page", {"t.csv", "p.html", "--title=Orders"}, 0, ""},
      {"mcp_server/qv5_mcp", {"extra"}, 2, "qv5_mcp: error: unrecognized arguments: extra"},
      {"mcp_server/qv5_mcp", {"--port", "8000"}, 2, "qv5_mcp: error: unrecognized arguments: --port 8000"},
  });
  EXPECT_NE(read_file(dir_->path("p.html")).find("Orders"), std::string::npos);
}

// A single-valued option given twice is refused by the one option parser,
// as on every program that reads its options through it, rather than the
// later (or the earlier) taken without a word.
TEST_F(OwnParsers, ARepeatedOptionIsRefused) {
  check_rows({
      {"lakehouse_adapter", {"to", "t.parquet", "no-r1.qv5", "--cluster-by", "id", "--cluster-by", "val"}, 2,
       "--cluster-by"},
      {"qv5", {"optimize", "compress", "col.txt", "no-r2.qv5o", "--bound", "0.25", "--bound", "0.5"}, 2, "--bound"},
      {"qv5-optimize", {"compress", "col.txt", "no-r3.qv5o", "--bound=0.25", "--bound", "0"}, 2, "--bound"},
      {"qv5_page", {"t.csv", "no-r4.html", "--title", "A", "--title", "B"}, 2, "--title"},
      {"qv5_page", {"t.csv", "no-r5.html", "--subtitle=A", "--subtitle=B"}, 2, "--subtitle"},
  });
}

}  // namespace
}  // namespace qv5
